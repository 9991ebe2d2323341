// A message's texts as the runtime's XML reader will take them: judged and
// made readable before the reader sees them, in plain envelopes and in the
// envelope of a DIME or MIME message.
#include <soapenv/soapBodyReader.h>
#include <soapenv/soapXmlText.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

const std::string kEmoji = "\xF0\x9F\x98\x80";

std::string Element(const std::string& text)
{
  return "<e><n>" + text + "</n></e>";
}

TEST(SoapXmlText, ReferencesTheRuntimeWouldCutAreReadWholeAndOthersStay)
{
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"five hexadecimal digits", Element("J&#x1F600;x"), Element("J" + kEmoji + "x")},
      {"six decimal digits", Element("J&#128512;x"), Element("J" + kEmoji + "x")},
      {"leading zeros", Element("J&#x000041;x&#0000000065;"), Element("JAxA")},
      {"the last character", Element("&#x10FFFF;"), Element("\xF4\x8F\xBF\xBF")},
      {"markup stays a reference", Element("&#x00003C;&#0000038;&#x0000009;"), Element("&#60;&#38;&#9;")},
      {"short references stay as written", Element("&#xFC;&#252;&#x2014;&amp;"), Element("&#xFC;&#252;&#x2014;&amp;")},
      {"an attribute's value", "<e a=\"&#x1F600;\" b='&#x000041;'/>", "<e a=\"" + kEmoji + "\" b='A'/>"},
      {"CDATA is taken as it stands", Element("<![CDATA[&#x1F600;]]>"), Element("<![CDATA[&#x1F600;]]>")},
      {"raw UTF-8, blanks and controls other than NUL", Element("\xC3\xBC\t\x01\x7F"), Element("\xC3\xBC\t\x01\x7F")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string xml = c.in;
    const SoapXmlVerdict verdict = SoapPrepareXmlText(xml, SoapXmlLimits{});
    EXPECT_TRUE(verdict.Taken()) << verdict.Fault();
    EXPECT_EQ(xml, c.out);
  }
}

TEST(SoapXmlText, ATextThatWouldChangeOrAShapeOverTheLimitsIsRefusedNamingWhere)
{
  std::string attributes;
  for (int i = 0; i < 4; ++i)
    attributes += " a" + std::to_string(i) + "='v'";
  const struct {
    const char* what;
    std::string in;
    SoapXmlRefusal refusal;
    std::string fault;
  } cases[] = {
      {"a byte of no UTF-8", Element("ab\xFF"), SoapXmlRefusal::Text, "n is not valid UTF-8 (at byte 3)"},
      {"after a reference, counted as read", Element("&#x1F600;\xC0\xAF"), SoapXmlRefusal::Text,
       "n is not valid UTF-8 (at byte 5)"},
      {"past U+10FFFF", Element("&#x110000;"), SoapXmlRefusal::Text, "n is not valid UTF-8 (at byte 1)"},
      {"a surrogate", Element("x&#xDFFF;"), SoapXmlRefusal::Text, "n is not valid UTF-8 (at byte 2)"},
      {"NUL", Element("a&#0;"), SoapXmlRefusal::Text, "n holds U+0000, a character it cannot carry (at byte 2)"},
      {"a NUL byte", Element(std::string("a\0", 2)), SoapXmlRefusal::Text,
       "n holds U+0000, a character it cannot carry (at byte 2)"},
      {"a control character", Element("&#x1B;"), SoapXmlRefusal::Text,
       "n holds U+001B, a character it cannot carry (at byte 1)"},
      {"a reference that is not one", Element("&#x12G;"), SoapXmlRefusal::Text,
       "n holds a character reference that is not one (at byte 1)"},
      {"in an attribute's value", "<e a='\xFF'/>", SoapXmlRefusal::Text,
       "attribute a of e is not valid UTF-8 (at byte 1)"},
      {"in CDATA", Element("<![CDATA[ab\xFF]]>"), SoapXmlRefusal::Text, "n is not valid UTF-8 (at byte 3)"},
      {"in a comment", Element("<!-- \xFF -->"), SoapXmlRefusal::Text, "the message is not valid UTF-8 (at byte 12)"},
      {"too many attributes", "<e" + attributes + "/>", SoapXmlRefusal::Attributes,
       "element e carries more than 3 attributes (namespace declarations included)"},
      {"too deep", "<a><b><c><d/></c></b></a>", SoapXmlRefusal::Level, "element d nests more than 3 levels deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string xml = c.in;
    const SoapXmlVerdict verdict = SoapPrepareXmlText(xml, SoapXmlLimits{3, 3});
    EXPECT_EQ(verdict.refusal, c.refusal);
    EXPECT_EQ(verdict.Fault(), c.fault);
    EXPECT_EQ(xml, c.in) << "a refused message stays as it came";
  }
  std::string within = "<a><b><c x='1' y='2' z='3'/></b></a>";
  EXPECT_TRUE(SoapPrepareXmlText(within, SoapXmlLimits{3, 3}).Taken());
}

size_t NothingMore(struct soap*, char*, size_t)
{
  return 0;
}

std::string Served(SoapBodyReader& reader, struct soap* ctx)
{
  std::string out;
  char buffer[7];  // in small pieces, as the runtime may ask
  bool pastEnd = false;
  for (size_t n = 0; (n = reader.Serve(ctx, NothingMore, buffer, sizeof buffer, pastEnd)) > 0;)
    out.append(buffer, n);
  EXPECT_TRUE(pastEnd);
  return out;
}

std::string Padded(std::string bytes)
{
  bytes.append((4 - bytes.size() % 4) % 4, '\0');
  return bytes;
}

std::string DimeRecord(uint8_t flags, const std::string& type, const std::string& data)
{
  std::string record = {char(0x08 | flags), char(0x20), 0, 0, 0, 0, 0, char(type.size())};
  for (int shift = 24; shift >= 0; shift -= 8)
    record += char((data.size() >> shift) & 0xFF);
  return record + Padded(type) + Padded(data);
}

// The envelope of a DIME message is prepared and its record's length
// written anew; the attachment after it passes as it came, whatever bytes
// it holds. The same for the first part of a MIME message.
TEST(SoapBodyReader, OnlyTheEnvelopeOfAnAttachmentMessageIsPrepared)
{
  struct soap* ctx = soap_new();
  ASSERT_NE(ctx, nullptr);
  const std::string type = "http://schemas.xmlsoap.org/soap/envelope/";
  const std::string attachment = DimeRecord(0x02, "application/octet-stream", std::string("\xFF\x00\xFE&#x1F600;", 13));
  const std::string dime = DimeRecord(0x04, type, Element("&#x1F600;")) + attachment;
  SoapBodyReader::Framing framing;
  framing.kind = SoapBodyReader::Framing::Kind::Length;
  framing.length = dime.size();
  SoapBodyReader reader;
  SoapBodyReader::Outcome outcome = reader.Read(ctx, NothingMore, dime, framing, 1u << 20, SoapXmlLimits{});
  ASSERT_EQ(outcome.result, SoapBodyReader::Result::Ready);
  EXPECT_TRUE(outcome.verdict.Taken());
  EXPECT_EQ(Served(reader, ctx), DimeRecord(0x04, type, Element(kEmoji)) + attachment);

  const std::string mime = "--B\r\nContent-Type: text/xml\r\n\r\n" + Element("&#x000041;") +
      "\r\n--B\r\nContent-Type: application/octet-stream\r\n\r\n\xFF&#x1F600;\r\n--B--\r\n";
  framing.length = mime.size();
  framing.mime = true;
  framing.boundary = "B";
  outcome = reader.Read(ctx, NothingMore, mime, framing, 1u << 20, SoapXmlLimits{});
  ASSERT_EQ(outcome.result, SoapBodyReader::Result::Ready);
  std::string expected = mime;
  expected.replace(expected.find("&#x000041;"), 10, "A");
  EXPECT_EQ(Served(reader, ctx), expected);

  // A text that would change is left as it came, for the owner to refuse.
  const std::string refused = DimeRecord(0x06, type, Element("\xFF"));
  framing.length = refused.size();
  framing.mime = false;
  outcome = reader.Read(ctx, NothingMore, refused, framing, 1u << 20, SoapXmlLimits{});
  ASSERT_EQ(outcome.result, SoapBodyReader::Result::Ready);
  EXPECT_EQ(outcome.verdict.Fault(), "n is not valid UTF-8 (at byte 1)");
  EXPECT_EQ(Served(reader, ctx), refused);
  soap_free(ctx);
}

}  // namespace
