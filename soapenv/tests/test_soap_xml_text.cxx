// A message's texts as the runtime's XML reader will take them: judged and
// written anew before the reader sees them, in plain envelopes and in the
// envelope of a DIME or MIME message, and the end of a body sent without a
// length.
#include <soapenv/soapBodyReader.h>
#include <soapenv/soapXmlText.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string kEmoji = "\xF0\x9F\x98\x80";

std::string Element(const std::string& text)
{
  return "<e><n>" + text + "</n></e>";
}

TEST(SoapXmlText, TextsAreWrittenAsTheCharactersTheyNameAndNothingElse)
{
  const struct {
    const char* what;
    std::string in;
    std::string out;
    bool whole;
  } cases[] = {
      {"five hexadecimal digits", Element("J&#x1F600;x"), Element("J" + kEmoji + "x"), true},
      {"six decimal digits", Element("J&#128512;x"), Element("J" + kEmoji + "x"), true},
      {"leading zeros", Element("J&#x000041;x&#0000000065;"), Element("JAxA"), true},
      {"the last character", Element("&#x10FFFF;"), Element("\xF4\x8F\xBF\xBF"), true},
      {"short references", Element("&#xFC;&#252;&#x2014;"), Element("\xC3\xBC\xC3\xBC\xE2\x80\x94"), true},
      {"markup characters as XML's escapes", Element("&#x00003C;&#0000038;&#62;&#34;&#39;&#x9;"),
       Element("&lt;&amp;&gt;\"'\t"), true},
      {"the five entities", Element("&lt;&gt;&amp;&quot;&apos;"), Element("&lt;&gt;&amp;\"'"), true},
      {"raw UTF-8, blanks and DEL", Element("\xC3\xBC\t\n \x7F"), Element("\xC3\xBC\t\n \x7F"), true},
      // XML's line ends: CR LF and a CR alone are each one LF, wherever a
      // text is; a CR named by a reference stays a CR.
      {"line ends in a text", Element("a\r\nb\rc\n\r\nd\r\r\n"), Element("a\nb\nc\n\nd\n\n"), true},
      {"line ends in CDATA and in a value", "<e a='x\r\ny\rz'><n><![CDATA[p\r\nq\r]]>\r</n></e>",
       "<e a=\"x\ny\nz\"><n>p\nq\n\n</n></e>", true},
      {"a carriage return as a reference", "<e a=\"&#13;\"><n>a&#13;b&#xD;&#x0d;&#13;&#10;</n></e>",
       "<e a=\"&#13;\"><n>a&#13;b&#13;&#13;&#13;\n</n></e>", true},
      {"attribute values between double quotes", "<e a='&#x1F600;' b='&#x000041;\"&apos;' c=\"x'&lt;\"/>",
       "<e a=\"" + kEmoji + "\" b=\"A&quot;'\" c=\"x'&lt;\"/>", true},
      {"CDATA as text", Element("a<![CDATA[&#x1F600;<b>]]>c"), Element("a&amp;#x1F600;&lt;b&gt;c"), true},
      {"tags written anew", "<e  x = \"1\"y='2' ><n\n/></e >", "<e x=\"1\" y=\"2\"><n/></e>", true},
      {"declaration, comments, instructions and what follows the envelope left out",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- c --><e><?pi x?><n>a<!-- b -->c</n></e>\n<!-- "
       "after -->tail &amp; <?pi?>",
       "\n<e><n>ac</n></e>", true},
      {"text before the outermost element stays", "hello <e/>", "hello <e/>", true},
      {"cut inside a reference", "<e><n>ab&#x1F6", "<e><n>ab", false},
      {"cut inside a tag", "<e><n x=\"1", "<e>", false},
      {"cut inside a comment", "<e><!-- ", "<e>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string xml = c.in;
    const SoapXmlVerdict verdict = SoapPrepareXmlText(xml, SoapXmlLimits{});
    EXPECT_TRUE(verdict.Taken()) << verdict.Fault();
    EXPECT_EQ(xml, c.out);
    EXPECT_EQ(verdict.whole, c.whole);
  }
}

TEST(SoapXmlText, WhatTheRuntimeWouldReadAsAnotherOrAShapeOverTheLimitsIsRefusedNamingWhere)
{
  std::string attributes;
  for (int i = 0; i < 4; ++i)
    attributes += " a" + std::to_string(i) + "='v'";
  const std::string entity = "n holds an entity reference that XML does not predefine (at byte 2)";
  const std::string notWellFormed = "the message is not well-formed XML (at byte ";
  const struct {
    const char* what;
    std::string in;
    SoapXmlRefusal refusal;
    std::string fault;
  } cases[] = {
      {"a byte of no UTF-8", Element("ab\xFF"), SoapXmlRefusal::Text, "n is not valid UTF-8 (at byte 3)"},
      {"after a reference, counted as read", Element("&#x1F600;\xC0\xAF"), SoapXmlRefusal::Text,
       "n is not valid UTF-8 (at byte 5)"},
      {"after line ends, counted as read", Element("a\r\nb\r\xFF"), SoapXmlRefusal::Text,
       "n is not valid UTF-8 (at byte 5)"},
      {"past U+10FFFF", Element("&#x110000;"), SoapXmlRefusal::Text, "n is not valid UTF-8 (at byte 1)"},
      {"a surrogate", Element("x&#xDFFF;"), SoapXmlRefusal::Text, "n is not valid UTF-8 (at byte 2)"},
      {"NUL", Element("a&#0;"), SoapXmlRefusal::Text, "n holds U+0000, a character it cannot carry (at byte 2)"},
      {"a NUL byte", Element(std::string("a\0", 2)), SoapXmlRefusal::Text,
       "n holds U+0000, a character it cannot carry (at byte 2)"},
      {"a control character", Element("&#x1B;"), SoapXmlRefusal::Text,
       "n holds U+001B, a character it cannot carry (at byte 1)"},
      {"a raw control character", Element("a\x01"), SoapXmlRefusal::Text,
       "n holds U+0001, a character it cannot carry (at byte 2)"},
      {"U+FFFF", Element("&#xFFFF;"), SoapXmlRefusal::Text, "n holds U+FFFF, a character it cannot carry (at byte 1)"},
      {"a raw U+FFFE", Element("a\xEF\xBF\xBE"), SoapXmlRefusal::Text,
       "n holds U+FFFE, a character it cannot carry (at byte 2)"},
      {"a reference that is not one", Element("&#x12G;"), SoapXmlRefusal::Text,
       "n holds a character reference that is not one (at byte 1)"},
      {"an unknown entity", Element("J&foo;x"), SoapXmlRefusal::Text, entity},
      {"an HTML entity", Element("J&eacute;"), SoapXmlRefusal::Text, entity},
      {"an entity in another case", Element("J&AMP;"), SoapXmlRefusal::Text, entity},
      {"an entity name running on", Element("J&ampx;"), SoapXmlRefusal::Text, entity},
      {"a '&' alone", Element("a & b"), SoapXmlRefusal::Text, "n holds an '&' that begins no reference (at byte 3)"},
      {"in an attribute's value", "<e a='\xFF'/>", SoapXmlRefusal::Text,
       "attribute a of e is not valid UTF-8 (at byte 1)"},
      {"an entity in an attribute's value", "<e a='x&nbsp;'/>", SoapXmlRefusal::Text,
       "attribute a of e holds an entity reference that XML does not predefine (at byte 2)"},
      {"in CDATA", Element("<![CDATA[ab\xFF]]>"), SoapXmlRefusal::Text, "n is not valid UTF-8 (at byte 3)"},
      {"in a name", "<e\xEF\xBF\xBF/>", SoapXmlRefusal::Text,
       "the message holds U+FFFF, a character it cannot carry (at byte 3)"},
      {"a name the runtime would read as no element", "<e><%n>x</%n></e>", SoapXmlRefusal::Markup,
       notWellFormed + "5)"},
      {"a control character in a name", "<e\x01/>", SoapXmlRefusal::Markup, notWellFormed + "3)"},
      {"a document type declaration", "<!DOCTYPE e [<!ENTITY x \"y\">]><e>&x;</e>", SoapXmlRefusal::Markup,
       "the message holds a document type declaration (at byte 1)"},
      {"another encoding declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + Element("\xC3\xBC"),
       SoapXmlRefusal::Markup, "the XML declaration names an encoding other than UTF-8"},
      {"UTF-16, little end first", std::string("\xFF\xFE<\0e\0/\0>\0", 10), SoapXmlRefusal::Markup,
       "the message is encoded in UTF-16 (its byte-order mark FF FE); only UTF-8 is taken"},
      {"UTF-16, big end first", std::string("\xFE\xFF\0<\0e\0/\0>", 10), SoapXmlRefusal::Markup,
       "the message is encoded in UTF-16 (its byte-order mark FE FF); only UTF-8 is taken"},
      {"an unquoted value", "<e a=b/>", SoapXmlRefusal::Markup, notWellFormed + "6)"},
      {"an attribute without a value", "<e a b='1'/>", SoapXmlRefusal::Markup, notWellFormed + "6)"},
      {"'<' in a value", "<e a='<'/>", SoapXmlRefusal::Markup, notWellFormed + "7)"},
      {"an end tag closing another element", Element("x</m>"), SoapXmlRefusal::Markup, notWellFormed + "8)"},
      {"CDATA outside every element", "<![CDATA[x]]><e/>", SoapXmlRefusal::Markup, notWellFormed + "1)"},
      {"a stray declaration", "<e><!ELEMENT e ANY></e>", SoapXmlRefusal::Markup, notWellFormed + "4)"},
      {"a text after the outermost element", "<e/>\n\xFF", SoapXmlRefusal::Text,
       "the message is not valid UTF-8 (at byte 6)"},
      {"an element after the outermost element", "<e/><f/>", SoapXmlRefusal::Markup, notWellFormed + "5)"},
      {"too many attributes", "<e" + attributes + "/>", SoapXmlRefusal::Attributes,
       "element e carries more than 3 attributes (namespace declarations included)"},
      {"too deep", "<a><b><c><d/></c></b></a>", SoapXmlRefusal::Level, "element d nests more than 3 levels deep"},
      {"too deep after a text refused", "<a>\xFF<b><c><d/></c></b></a>", SoapXmlRefusal::Level,
       "element d nests more than 3 levels deep"},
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

SoapBodyReader::Outcome ReadWhole(SoapBodyReader& reader, struct soap* ctx, const std::string& body,
                                  SoapBodyReader::Framing framing)
{
  framing.kind = SoapBodyReader::Framing::Kind::Length;
  framing.length = body.size();
  return reader.Read(ctx, NothingMore, body, framing, 1u << 20, SoapXmlLimits{});
}

// The envelope of a DIME message is written anew and its record's length
// with it; the attachment after it passes as it came, whatever bytes it
// holds. The same for the first part of a MIME message. A message is DIME
// or MIME as its header says, as the runtime takes it, whatever its first
// bytes look like.
TEST(SoapBodyReader, OnlyTheEnvelopeOfAnAttachmentMessageIsPrepared)
{
  struct soap* ctx = soap_new();
  ASSERT_NE(ctx, nullptr);
  const std::string type = "http://schemas.xmlsoap.org/soap/envelope/";
  const std::string attachment = DimeRecord(0x02, "application/octet-stream", std::string("\xFF\x00\xFE&#x1F600;", 13));
  const std::string dime = DimeRecord(0x04, type, Element("&#x1F600;")) + attachment;
  SoapBodyReader::Framing framing;
  framing.dime = true;
  SoapBodyReader reader;
  SoapBodyReader::Outcome outcome = ReadWhole(reader, ctx, dime, framing);
  ASSERT_EQ(outcome.result, SoapBodyReader::Result::Ready);
  EXPECT_TRUE(outcome.verdict.Taken());
  EXPECT_EQ(Served(reader, ctx), DimeRecord(0x04, type, Element(kEmoji)) + attachment);

  const std::string mime = "--B\r\nContent-Type: text/xml\r\n\r\n" + Element("&#x000041;") +
      "\r\n--B\r\nContent-Type: application/octet-stream\r\n\r\n\xFF&#x1F600;\r\n--B--\r\n";
  framing = SoapBodyReader::Framing{};
  framing.mime = true;
  framing.boundary = "B";
  outcome = ReadWhole(reader, ctx, mime, framing);
  ASSERT_EQ(outcome.result, SoapBodyReader::Result::Ready);
  std::string expected = mime;
  expected.replace(expected.find("&#x000041;"), 10, "A");
  EXPECT_EQ(Served(reader, ctx), expected);

  // A text that would change is left as it came, for the owner to refuse.
  const std::string refused = DimeRecord(0x06, type, Element("\xFF"));
  framing = SoapBodyReader::Framing{};
  framing.dime = true;
  outcome = ReadWhole(reader, ctx, refused, framing);
  ASSERT_EQ(outcome.result, SoapBodyReader::Result::Ready);
  EXPECT_EQ(outcome.verdict.Fault(), "n is not valid UTF-8 (at byte 1)");
  EXPECT_EQ(Served(reader, ctx), refused);

  // Bytes that look like DIME in a message whose header says XML are read
  // as XML.
  outcome = ReadWhole(reader, ctx, dime, SoapBodyReader::Framing{});
  ASSERT_EQ(outcome.result, SoapBodyReader::Result::Ready);
  EXPECT_EQ(outcome.verdict.Fault(), "the message holds U+000C, a character it cannot carry (at byte 1)");
  soap_free(ctx);
}

// An envelope sent as DIME chunk records (the first with MB and CF, the
// middle ones with CF, the last with ME, each continuation without a type)
// is joined into one record: its texts written anew, its length the joined
// envelope's, the first's type kept, and the message ending with it when
// the last chunk ends it (the runtime would otherwise read on for another
// record). An attachment after the last chunk stays, and the message then
// ends with the attachment.
TEST(SoapBodyReader, AnEnvelopeInDimeChunkRecordsIsJoinedWithTheLastChunksEnd)
{
  struct soap* ctx = soap_new();
  ASSERT_NE(ctx, nullptr);
  const std::string type = "http://schemas.xmlsoap.org/soap/envelope/";
  const std::string envelope = Element("J&#x1F600;x and more text");
  constexpr uint8_t kMb = 0x04, kMe = 0x02, kCf = 0x01;
  // A record whose type format is unchanged (0x00): a chunk continued.
  const auto continued = [](uint8_t flags, const std::string& data) {
    std::string record = DimeRecord(flags, "", data);
    record[1] = 0;
    return record;
  };
  const std::string attachment = DimeRecord(kMe, "application/octet-stream", "\xFF\x00&#x1F600;");
  const struct {
    const char* what;
    std::vector<size_t> cuts;  // where the envelope is cut into chunks
    bool attached;  // an attachment follows
  } cases[] = {
      {"two chunk records", {7}, false},
      {"three chunk records", {5, 13}, false},
      {"three chunk records, the middle one empty", {9, 9}, false},
      {"two chunk records and an attachment", {11}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body;
    size_t from = 0;
    for (size_t i = 0; i <= c.cuts.size(); ++i) {
      const size_t to = i < c.cuts.size() ? c.cuts[i] : envelope.size();
      const std::string chunk = envelope.substr(from, to - from);
      const bool last = i == c.cuts.size();
      const uint8_t end = last && !c.attached ? kMe : 0;
      body += i == 0 ? DimeRecord(kMb | kCf, type, chunk) : continued(last ? end : kCf, chunk);
      from = to;
    }
    if (c.attached)
      body += attachment;
    SoapBodyReader::Framing framing;
    framing.dime = true;
    SoapBodyReader reader;
    const SoapBodyReader::Outcome outcome = ReadWhole(reader, ctx, body, framing);
    ASSERT_EQ(outcome.result, SoapBodyReader::Result::Ready);
    EXPECT_TRUE(outcome.verdict.Taken()) << outcome.verdict.Fault();
    const std::string joined = Element("J" + kEmoji + "x and more text");
    EXPECT_EQ(Served(reader, ctx),
              DimeRecord(c.attached ? kMb : kMb | kMe, type, joined) + (c.attached ? attachment : ""));
  }
  soap_free(ctx);
}

// The root of a MIME message is the part the runtime takes: the first,
// unless the header's start names another by its Content-ID, which is
// refused, as a root carried as DIME is. An envelope that does not end
// within its part (the runtime would read on into the next) is refused.
TEST(SoapBodyReader, AMimeMessageIsTakenOnlyWithTheRootTheRuntimeTakes)
{
  struct soap* ctx = soap_new();
  ASSERT_NE(ctx, nullptr);
  const std::string envelope = Element("&#x1F600;");
  const auto message = [&](const std::string& firstHeader, const std::string& first) {
    return "preamble\r\n--B \r\n" + firstHeader + "\r\n" + first + "\r\n--B\r\nContent-ID: <second>\r\n\r\n" +
        Element("\xFF") + "\r\n--B--\r\n";
  };
  const std::string rootRefused = "the MIME message names as its root (start) a part that is not its first";
  const struct {
    const char* what;
    std::optional<std::string> start;
    std::string boundary;  // empty: the first line's
    std::string firstHeader;
    std::string first;
    std::string fault;  // empty: taken
  } cases[] = {
      {"no start", std::nullopt, "B", "Content-ID: <other>\r\n", envelope, ""},
      {"start naming the first part", "<root>", "B", "Content-Type: text/xml\r\nContent-Id: <root>\r\n", envelope, ""},
      {"start as a cid: URL", "cid:root", "B", "Content-ID: <root>\r\n", envelope, ""},
      {"a first part without an id", "<second>", "B", "Content-Type: text/xml\r\n", envelope, ""},
      {"the boundary from the first line", std::nullopt, "", "", envelope, ""},
      {"start naming the second part", "<second>", "B", "Content-ID: <first>\r\n", envelope, rootRefused},
      {"start naming a part by a disposition's name", "<second>", "B",
       "Content-Disposition: form-data; name=\"first\"\r\n", envelope, rootRefused},
      {"a root carried as DIME", std::nullopt, "B", "Content-Type: application/dime\r\n", envelope,
       "the MIME message carries its envelope as DIME"},
      {"an envelope running past its part", std::nullopt, "B", "", "<e><n>x",
       "the envelope does not end within its MIME part"},
      {"a boundary the body does not use", std::nullopt, "C", "", envelope,
       "the MIME message does not use the boundary its header names (C)"},
      {"a boundary holding markup the body does not use", std::nullopt, "<C>&", "", envelope,
       "the MIME message does not use the boundary its header names (\\x3cC\\x3e\\x26)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SoapBodyReader::Framing framing;
    framing.mime = true;
    framing.boundary = c.boundary;
    framing.start = c.start;
    SoapBodyReader reader;
    const std::string body = message(c.firstHeader, c.first);
    const SoapBodyReader::Outcome outcome = ReadWhole(reader, ctx, body, framing);
    if (c.fault.empty()) {
      ASSERT_EQ(outcome.result, SoapBodyReader::Result::Ready);
      EXPECT_TRUE(outcome.verdict.Taken()) << outcome.verdict.Fault();
      std::string expected = body;
      expected.replace(expected.find(envelope), envelope.size(), Element(kEmoji));
      EXPECT_EQ(Served(reader, ctx), expected);
    } else {
      EXPECT_EQ(outcome.result, SoapBodyReader::Result::Refused);
      EXPECT_EQ(outcome.verdict.refusal, SoapXmlRefusal::Markup);
      EXPECT_EQ(outcome.verdict.Fault(), c.fault);
    }
  }
  soap_free(ctx);
}

// Sent without a length, a plain body ends at the end tag of its envelope:
// one written in a comment, a CDATA section or a processing instruction, or
// closing an envelope nested in it, is no end, nor is a '>' in an
// attribute's value the end of its tag; what follows the real end waits
// for the next request.
TEST(SoapBodyReader, ABodyWithoutALengthEndsWithItsEnvelope)
{
  struct soap* ctx = soap_new();
  ASSERT_NE(ctx, nullptr);
  const std::string end = "</SOAP-ENV:Envelope>";
  const std::string envelope = "<SOAP-ENV:Envelope><!-- " + end + " --><?pi " + end +
      "?><SOAP-ENV:Body a='>'><n><![CDATA[" + end + "]]></n><x:Envelope/><x:Envelope>y</x:Envelope></SOAP-ENV:Body>" +
      end;
  const std::string next = "POST / HTTP/1.1\r\n";
  SoapBodyReader::Framing framing;
  // Given whole, and in pieces of every size.
  for (size_t piece : {envelope.size() + next.size(), size_t(1), size_t(7), size_t(30)}) {
    SCOPED_TRACE(piece);
    static std::string s_input;
    static size_t s_at;
    static size_t s_piece;
    s_input = envelope + next;
    s_at = 0;
    s_piece = piece;
    const auto pieces = [](struct soap*, char* buffer, size_t size) {
      const size_t n = std::min({size, s_piece, s_input.size() - s_at});
      std::memcpy(buffer, s_input.data() + s_at, n);
      s_at += n;
      return n;
    };
    SoapBodyReader reader;
    const SoapBodyReader::Outcome outcome = reader.Read(ctx, pieces, "", framing, 1u << 20, SoapXmlLimits{});
    ASSERT_EQ(outcome.result, SoapBodyReader::Result::Ready);
    EXPECT_TRUE(outcome.verdict.Taken()) << outcome.verdict.Fault();
    EXPECT_TRUE(outcome.verdict.whole);
    Served(reader, ctx);
    reader.EndBody();
    std::string rest;
    char buffer[64];
    bool pastEnd = false;
    for (size_t n = 0; (n = reader.Serve(ctx, NothingMore, buffer, sizeof buffer, pastEnd)) > 0;)
      rest.append(buffer, n);
    EXPECT_EQ(rest + s_input.substr(s_at), next);
  }
  soap_free(ctx);
}

}  // namespace
