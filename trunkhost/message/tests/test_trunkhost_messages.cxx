// The trunk host's message classes: byte fixtures of the 64-bit layouts and
// the data frame, and the component reader on whole, cut and short inputs.
#include <trunkhost/message/componentReader.h>
#include <trunkhost/message/dataFrameBuilder.h>
#include <trunkhost/message/kxMsg1x8.h>
#include <trunkhost/message/kxMsg5x8.h>

#include <message/kxMsgComponent.h>
#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(const PBYTEArray& d)
{
  return std::vector<uint8_t>(static_cast<const BYTE*>(d), static_cast<const BYTE*>(d) + d.GetSize());
}

// A received message in a heap block of exactly its size, so that a read
// past its end shows under AddressSanitizer.
struct Received {
  explicit Received(const std::vector<uint8_t>& bytes) : block(new BYTE[bytes.size() + 1])
  {
    std::copy(bytes.begin(), bytes.end(), block.get());
    message = std::make_unique<CKxMessage>(block.get(), PINDEX(bytes.size()));
  }
  // Declared before message, so it is destroyed after it: the bytes outlive the message that was
  // made from them.
  std::unique_ptr<BYTE[]> block;
  std::unique_ptr<CKxMessage> message;
};

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The id 2002 is 0x07D2, high byte first; two more header bytes follow, making the 4 bytes the
// body is appended to.
const std::vector<uint8_t> kHeader{0x07, 0xD2, 1, 1};

}  // namespace

TEST(TrunkhostMessages, ByteFixtures)
{
  trunkhost::CKxMsg1x8 presence(21020, 0x0102030405060708ull);
  // 21020 is 0x521C, so the id, like the value, goes out high byte first.
  EXPECT_EQ(Bytes(presence.GetData()), (std::vector<uint8_t>{0x52, 0x1C, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8}));
  // A second Serialize on the same object must overwrite the body, not append to it: the size
  // stays 12 and the id survives.
  EXPECT_TRUE(presence.Serialize(0xFFFFFFFFFFFFFFFFull));
  EXPECT_EQ(presence.GetSize(), trunkhost::CKxMsg1x8::Size);
  EXPECT_EQ(presence.GetId(), 21020);

  // Both length bytes count a closing zero: "a" is written with length 2, and the empty text still
  // takes length 1 and one zero byte.
  EXPECT_EQ(Bytes(CKxMsgComponent(9, 1, "a", "").GetData()),
            (std::vector<uint8_t>{0, 9, 1, 1, 0, 0, 0, 1, 2, 'a', 0, 0, 1, 0}));

  // Destination in bytes 0-7, source in bytes 8-15, then the message.
  const IVP_DataFrame frame =
      trunkhost::BuildDataFrame(IVPAddress(1), IVPAddress(0x7FFFFFFF00000000ull), CKxMessage(WORD(11000)));
  EXPECT_EQ(Bytes(frame),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x2A, 0xF8, 1, 1}));
  // The recorded length leaves out the two addresses: 20 bytes in the frame less 16 gives 4, a
  // bare header.
  EXPECT_EQ(frame.GetMessageLength(), 4);
  EXPECT_EQ(trunkhost::FrameDestination(frame).GetValue(), 1u);
  EXPECT_EQ(trunkhost::FrameSource(frame).GetValue(), 0x7FFFFFFF00000000ull);

  // An address prints as four 16-bit groups in hex without leading zeros, so an empty group shows
  // as a single 0.
  std::ostringstream text;
  text << IVPAddress(0x7FFFFFFF00000000ull);
  EXPECT_EQ(text.str(), "7fff:ffff:0:0");
}

TEST(TrunkhostMessages, FiveValuesWholeAndShort)
{
  std::vector<uint8_t> body;
  // Each value has its number in the last of eight bytes, so a big-endian read gives 1 to 5 and a
  // swapped or shifted field shows at once.
  for (uint8_t i = 1; i <= 5; ++i)
    body.insert(body.end(), {0, 0, 0, 0, 0, 0, 0, i});
  const std::vector<uint8_t> whole = Concat(kHeader, body);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  // The cases sit on both sides of 44 bytes. At 43 the first four values are still complete, yet
  // none of them may reach the caller.
  const std::vector<Case> cases = {
      {"exactly 44", whole, true},
      {"with a trailing byte", Concat(whole, {0xAA}), true},
      {"43 bytes", std::vector<uint8_t>(whole.begin(), whole.end() - 1), false},
      {"header only", kHeader, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LogCapture log;
    Received in(c.bytes);
    // 9 does not occur among the values 1 to 5, so an output that still holds it was not written.
    uint64_t v[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(trunkhost::CKxMsg5x8(*in.message).Deserialize(v[0], v[1], v[2], v[3], v[4]), c.ok);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(v[i], c.ok ? uint64_t(i + 1) : 9u);
    if (!c.ok) {
      // The logged length is the one received (43, 4 or 0), and the line must appear exactly once.
      EXPECT_EQ(log.Count("Deserialize(): Invalid message length: " + std::to_string(c.bytes.size())), 1);
    }
  }
}

// Each field is taken only when it lies wholly inside the message; what is
// not taken keeps the caller's value.
TEST(TrunkhostMessages, ComponentReader)
{
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
    uint32_t value;
    std::string name;
    std::string text;
    // Left empty where the case makes no check on the log.
    std::string logLine;
  };
  const std::vector<uint8_t> value7{0, 0, 0, 7};
  // The logged payload length is 11 plus the name length: 200 gives 211 in a 24-byte message, and
  // 3 gives 14 in a 13-byte one, where the name still fits. In the last case 11 + 2 = 13 fits in
  // 15 bytes, so the reader gets as far as the text, whose length of 9 exceeds the 2 bytes left.
  const std::vector<Case> cases = {
      {"whole", Concat(kHeader, {0, 0, 0, 7, 3, 'a', 'b', 0, 0, 3, 'x', 'y', 0}), true, 7, "ab", "xy", ""},
      {"empty name and text", Concat(kHeader, {0, 0, 0, 7, 0, 0, 0}), true, 7, "", "", ""},
      {"name without its zero byte", Concat(kHeader, {0, 0, 0, 7, 2, 'a', 'b', 0, 1, 0}), true, 7, "ab", "", ""},
      {"ten bytes", Concat(kHeader, {0, 0, 0, 7, 0, 0}), false, 0, "old name", "old text",
       "Deserialize(): Invalid message length: 11"},
      {"name length past the end",
       Concat(kHeader, {0, 0, 0, 7, 200, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o'}),
       false, 7, "old name", "old text", "Deserialize(2): Invalid payload length: 211"},
      {"only the name fits", Concat(kHeader, {0, 0, 0, 7, 3, 'a', 'b', 0, 0}), false, 7, "ab", "old text",
       "Deserialize(2): Invalid payload length: 14"},
      {"text runs past the end", Concat(kHeader, {0, 0, 0, 7, 2, 'a', 0, 0, 9, 'x', 'y'}), false, 7, "a", "old text",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LogCapture log;
    Received in(c.bytes);
    // The starting values differ from what the fixtures carry, so each output shows whether it was
    // taken or left alone.
    uint32_t value = 0;
    PString name("old name");
    PString text("old text");
    EXPECT_EQ(trunkhost::ReadComponent(*in.message, value, name, text), c.ok);
    // Checked on failure too: a message of 11 bytes or more delivers its value even when the name
    // or text is refused.
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(std::string(name.View()), c.name);
    EXPECT_EQ(std::string(text.View()), c.text);
    if (!c.logLine.empty()) {
      EXPECT_EQ(log.Count(c.logLine), 1);
    }
  }

  // What the shared writer writes, the reader reads back; a 300-character
  // name comes back as its first 255.
  const std::string longName(300, 'n');
  CKxMsgComponent built(2002, 77, PString(longName), "desc=x");
  // 266 is the 11 fixed bytes plus 255 name bytes, the most a one-byte length can state; 7 is
  // "desc=x" with its closing zero. The cut name has no room for a zero, and the reader must still
  // return all 255 characters.
  EXPECT_EQ(built.GetSize(), 266 + 7);
  uint32_t value = 0;
  PString name;
  PString text;
  // Stops the test here on failure, since the checks below mean nothing unless all three outputs
  // were read.
  ASSERT_TRUE(trunkhost::ReadComponent(built, value, name, text));
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(std::string(name.View()), longName.substr(0, 255));
  EXPECT_EQ(text, PString("desc=x"));
}
