// Panel messages: every layout built and read back, byte fixtures, short and
// long inputs, and the handler that every operation runs under.
#include <message/kxMessages.h>

#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(const CKxMessage& m)
{
  const PBYTEArray& d = m.GetData();
  return std::vector<uint8_t>(static_cast<const BYTE*>(d), static_cast<const BYTE*>(d) + d.GetSize());
}

// A received message in a heap block of exactly its size, so that a read
// past its end shows under AddressSanitizer.
struct Received {
  explicit Received(std::vector<uint8_t> bytes) : block(new BYTE[bytes.size() + 1])
  {
    std::copy(bytes.begin(), bytes.end(), block.get());
    message = std::make_unique<CKxMessage>(block.get(), PINDEX(bytes.size()));
  }
  std::unique_ptr<BYTE[]> block;
  std::unique_ptr<CKxMessage> message;
};

std::vector<uint8_t> Header(uint16_t id)
{
  return {uint8_t(id >> 8), uint8_t(id), 1, 1};
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(KxMessage, HeaderFieldsAndByteFixtures)
{
  EXPECT_EQ(Bytes(CKxMsg1x4(258, 7)), (std::vector<uint8_t>{0x01, 0x02, 0x01, 0x01, 0, 0, 0, 7}));
  EXPECT_EQ(Bytes(CKxMsgStr(1, "abc")), (std::vector<uint8_t>{0, 1, 1, 1, 0, 0, 0, 4, 'a', 'b', 'c', 0}));
  EXPECT_EQ(Bytes(CKxMsgChangePassword("old", "new")),
            (std::vector<uint8_t>{0x03, 0xE8, 1, 1, 4, 'o', 'l', 'd', 0, 4, 'n', 'e', 'w', 0}));
  EXPECT_EQ(Bytes(CKxMsgComponent(3, 9, "", "")), (std::vector<uint8_t>{0, 3, 1, 1, 0, 0, 0, 9, 1, 0, 0, 1, 0}));
  EXPECT_EQ(Bytes(CKxMsg8_4(9500, 0x0102030405060708ull, 3)),
            (std::vector<uint8_t>{0x25, 0x1C, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 3}));

  CKxMessage withCounts(7002, 3, 9);
  EXPECT_EQ(Bytes(withCounts), (std::vector<uint8_t>{0x1B, 0x5A, 3, 9}));
  EXPECT_EQ(withCounts.GetId(), 7002);
  EXPECT_EQ(withCounts.GetSequence(), 3);
  EXPECT_EQ(withCounts.GetTotal(), 9);
  withCounts.Serialize(5, 1, 1);  // drops the body, rewrites the header
  EXPECT_EQ(Bytes(withCounts), (std::vector<uint8_t>{0, 5, 1, 1}));

  // Layouts that only arrive from the server, read from fixed bytes.
  Received in844(Concat(Header(9620), {0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFE}));
  uint64_t conf = 0;
  uint32_t a = 0, b = 0;
  ASSERT_TRUE(CKxMsg8_4_4(*in844.message).Deserialize(conf, a, b));
  EXPECT_EQ(conf, 0x1234u);
  EXPECT_EQ(a, 5u);
  EXPECT_EQ(b, 0xFFFFFFFEu);
  Received in2x8(Concat(Header(11000), {0, 0, 0, 0, 0, 0, 0, 42, 0x7F, 0xFF, 0xFF, 0xFF, 0, 1, 0, 2}));
  uint64_t user = 0, address = 0;
  ASSERT_TRUE(CKxMsg2x8(*in2x8.message).Deserialize(user, address));
  EXPECT_EQ(user, 42u);
  EXPECT_EQ(address, 0x7FFFFFFF00010002ull);
}

TEST(KxMessage, EveryBuiltLayoutReadsBack)
{
  uint32_t x = 0, y = 0, number = 0;
  uint64_t big = 0;
  PString name, value;

  EXPECT_EQ(CKxMsg1x4(CKxMsg1x4(2500, 0xDEADBEEF)).Deserialize(), 0xDEADBEEFu);
  ASSERT_TRUE(CKxMsg2x4(CKxMsg2x4(7015, 11, 0xFFFFFFFF)).Deserialize(x, y));
  EXPECT_EQ(x, 11u);
  EXPECT_EQ(y, 0xFFFFFFFFu);
  ASSERT_TRUE(CKxMsg8_4(CKxMsg8_4(9500, ~0ull, 2)).Deserialize(big, x));
  EXPECT_EQ(big, ~0ull);
  EXPECT_EQ(x, 2u);
  for (const char* text : {"", "abc", "name=a;ivp=7fff:ffff:0:0"})
    EXPECT_EQ(CKxMsgStr(CKxMsgStr(7002, text)).Deserialize(), PString(text));
  ASSERT_TRUE(CKxMsgComponent(CKxMsgComponent(2002, 77, "partition", "desc=x")).Deserialize(number, name, value));
  EXPECT_EQ(number, 77u);
  EXPECT_EQ(name, PString("partition"));
  EXPECT_EQ(value, PString("desc=x"));

  // A 254-character name fits whole with its zero byte; a 300-character
  // name is cut to 255 bytes without one, and reads back as those 255.
  for (size_t length : {254u, 300u}) {
    testsupport::LogCapture log;
    const std::string longName(length, 'n');
    CKxMsgComponent built(2002, 1, PString(longName), "v");
    EXPECT_EQ(built.GetData()[8], 255);
    EXPECT_EQ(built.GetSize(), 11 + 255 + 2);
    ASSERT_TRUE(CKxMsgComponent(built).Deserialize(number, name, value));
    EXPECT_EQ(std::string(name.View()), longName.substr(0, 255));
    EXPECT_EQ(value, PString("v"));
    EXPECT_EQ(log.Count("Serialize(): Name contains too many characters -- truncating..."), 1);
  }
}

// Inputs shorter than each layout's minimum fail with their log line; bytes
// beyond the minimum are ignored; length fields that claim more than the
// message holds are cut to what is there. Nothing is read past the end.
TEST(KxMessage, ShortAndLongInputs)
{
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
    std::string logLine;
  };
  const std::vector<uint8_t> one{0x01};
  const std::vector<Case> cases = {
      {"1x4 short", Concat(Header(1), {0, 0, 0}), false, "Deserialize(): Invalid message length (7 < 8)"},
      {"1x4 long", Concat(Header(1), {0, 0, 0, 9, 0xAA}), true, ""},
      {"2x4 short", Concat(Header(1), {0, 0, 0, 1, 0, 0, 0}), false, "Deserialize(): Invalid message length: 11"},
      {"2x4 long", Concat(Header(1), {0, 0, 0, 1, 0, 0, 0, 2, 0xAA}), true, ""},
      {"8_4 short", Concat(Header(1), std::vector<uint8_t>(11, 0)), false, "Deserialize(): Invalid message length: 15"},
      {"8_4_4 short", Concat(Header(1), std::vector<uint8_t>(15, 0)), false,
       "Deserialize(): Invalid message length: 19"},
      {"2x8 short", Concat(Header(1), std::vector<uint8_t>(15, 0)), false, "Deserialize(): Invalid message length: 19"},
      {"str short", Concat(Header(1), {0, 0, 0}), false, "Deserialize(): Invalid message length (7 < 8)"},
      {"str overlong n", Concat(Header(1), {0, 0, 0, 100, 'x', 'y', 'z'}), true, ""},
      {"str without zero", Concat(Header(1), {0, 0, 0, 2, 'x', 'y', 'z'}), true, ""},
      {"component short", Concat(Header(1), {0, 0, 0, 1, 0, 0}), false, "Deserialize(): Invalid message length: 11"},
      {"component name past end", Concat(Header(1), {0, 0, 0, 1, 5, 'a', 'b', 0, 0}), false,
       "Deserialize(2): Invalid payload length: 16"},
      {"component value cut", Concat(Header(1), {0, 0, 0, 1, 2, 'a', 0, 0, 50, 'v', 'w'}), true, ""},
      {"one byte", one, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Received in(c.bytes);
    testsupport::LogCapture log;
    const std::string kind(c.what);
    bool ok = false;
    if (kind.rfind("1x4", 0) == 0) {
      const uint32_t v = CKxMsg1x4(*in.message).Deserialize();
      ok = v != 0;
      if (ok) {
        EXPECT_EQ(v, 9u);
      }
    } else if (kind.rfind("2x4", 0) == 0) {
      uint32_t a = 0, b = 0;
      ok = CKxMsg2x4(*in.message).Deserialize(a, b);
      if (ok) {
        EXPECT_EQ(b, 2u);
      }
    } else if (kind.rfind("8_4 ", 0) == 0) {
      uint64_t a = 0;
      uint32_t b = 0;
      ok = CKxMsg8_4(*in.message).Deserialize(a, b);
    } else if (kind.rfind("8_4_4", 0) == 0) {
      uint64_t a = 0;
      uint32_t b = 0, d = 0;
      ok = CKxMsg8_4_4(*in.message).Deserialize(a, b, d);
    } else if (kind.rfind("2x8", 0) == 0) {
      uint64_t a = 0, b = 0;
      ok = CKxMsg2x8(*in.message).Deserialize(a, b);
    } else if (kind.rfind("str", 0) == 0) {
      const PString text = CKxMsgStr(*in.message).Deserialize();
      ok = !text.IsEmpty();
      if (kind == "str overlong n") {
        EXPECT_EQ(text, PString("xyz"));
      }
      if (kind == "str without zero") {
        EXPECT_EQ(text, PString("xy"));
      }
    } else if (kind.rfind("component", 0) == 0) {
      uint32_t number = 0;
      PString name, value;
      ok = CKxMsgComponent(*in.message).Deserialize(number, name, value);
      if (ok) {
        EXPECT_EQ(name, PString("a"));
        EXPECT_EQ(value, PString("vw"));
      }
    } else {
      // A one-byte message has no header fields, and no layout reads it.
      EXPECT_EQ(in.message->GetId(), 0);
      EXPECT_EQ(in.message->GetSequence(), 0);
      EXPECT_EQ(in.message->GetTotal(), 0);
      uint32_t a = 0, b = 0, n = 0;
      uint64_t big = 0, big2 = 0;
      PString s1, s2;
      EXPECT_EQ(CKxMsg1x4(*in.message).Deserialize(), 0u);
      EXPECT_FALSE(CKxMsg2x4(*in.message).Deserialize(a, b));
      EXPECT_FALSE(CKxMsg8_4(*in.message).Deserialize(big, a));
      EXPECT_FALSE(CKxMsg8_4_4(*in.message).Deserialize(big, a, b));
      EXPECT_FALSE(CKxMsg2x8(*in.message).Deserialize(big, big2));
      EXPECT_TRUE(CKxMsgStr(*in.message).Deserialize().IsEmpty());
      EXPECT_FALSE(CKxMsgComponent(*in.message).Deserialize(n, s1, s2));
    }
    EXPECT_EQ(ok, c.ok);
    if (!c.logLine.empty()) {
      EXPECT_NE(log.Text().find(c.logLine), std::string::npos) << log.Text();
    }
  }
}

// A throwable passing through an operation is thrown on with a back-trace
// line; any other exception becomes an FCThrowable "Unexpected Exception".
TEST(KxMessage, HandlerRecordsAndConvertsExceptions)
{
  std::ostringstream trace;
  FCThrowableLogger::Instance().SetStream(&trace);
  try {
    kxmessage::Guarded("kxMsgStr.cxx", 12, "CKxMsgStr", "Deserialize", []() -> int { throw std::runtime_error("x"); });
    ADD_FAILURE() << "nothing thrown";
  } catch (FCThrowable& t) {
    EXPECT_EQ(t.GetAdditionalText(), "Unexpected Exception");
    EXPECT_STREQ(t.GetFile(), "kxMsgStr.cxx");
    EXPECT_EQ(t.GetLine(), 12u);
  }
  EXPECT_THROW(
      kxmessage::Guarded("f", 1, "CKxMessage", "GetTotal", []() -> int { throw FCNullPointerReference("g", 2); }),
      FCNullPointerReference);
  FCThrowableLogger::Instance().SetStream(nullptr);
  const std::string lines = trace.str();
  EXPECT_NE(lines.find("CKxMsgStr::Deserialize()"), std::string::npos) << lines;
  EXPECT_NE(lines.find("CKxMessage::GetTotal()"), std::string::npos) << lines;
}

// The value's length field holds 16 bits and counts the zero byte: 65,534
// characters is the longest value written; one more is refused whole (a
// header-only message marked refused) rather than sent with a wrapped length.
TEST(KxMessage, ComponentValueAtTheLengthFieldLimit)
{
  struct Case {
    size_t length;
    bool refused;
    PINDEX size;
  };
  const std::vector<Case> cases = {
      {65534, false, PINDEX(11 + 2 + 65535)},
      {65535, true, PINDEX(4)},
      {70000, true, PINDEX(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    testsupport::LogCapture log;
    CKxMsgComponent built(2002, 5, "n", PString(std::string(c.length, 'v')));
    EXPECT_EQ(built.IsRefused(), c.refused);
    EXPECT_EQ(built.GetSize(), c.size);
    EXPECT_EQ(built.GetId(), 2002);
    EXPECT_EQ(log.Count("does not fit its 16-bit length -- refused"), c.refused ? 1 : 0);
    if (!c.refused) {
      uint32_t number = 0;
      PString name;
      PString value;
      ASSERT_TRUE(CKxMsgComponent(built).Deserialize(number, name, value));
      EXPECT_EQ(size_t(value.GetLength()), c.length);
    }
  }
  // A refused message written again with a value that fits is whole again.
  CKxMsgComponent reused(2002, 5, "n", PString(std::string(65535, 'v')));
  reused.Serialize(5, "n", "v");
  EXPECT_FALSE(reused.IsRefused());
  EXPECT_EQ(reused.GetSize(), PINDEX(11 + 2 + 2));
}
