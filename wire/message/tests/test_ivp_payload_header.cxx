// The IVP payload header both programs read and write: its bytes, and the
// cursor's refusal of a reader or writer with fewer than 10 bytes left.
#include <message/ivpPayloadHeader.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

const std::vector<uint8_t> kHeaderBytes = {1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0xC2};

}  // namespace

TEST(IvpPayloadHeader, ReadsOnlyAWholeHeader)
{
  struct Case {
    const char* what;
    size_t offset;  // bytes in front of the header (7 in a trunk host mini frame)
    size_t size;  // bytes the reader holds
    bool read;
  };
  const Case cases[] = {
      {"empty", 0, 0, false},
      {"one short", 0, 9, false},
      {"exact", 0, 10, true},
      {"with payload", 0, 11, true},
      {"after a mini-frame header, one short", 7, 16, false},
      {"after a mini-frame header, exact", 7, 17, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes(c.offset, 0xEE);
    bytes.insert(bytes.end(), kHeaderBytes.begin(), kHeaderBytes.end());
    bytes.push_back(0x55);
    // Exactly the bytes given, so a read past them is an overrun.
    const std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + long(c.size));
    WireReader reader(exact.data(), exact.size());
    ASSERT_TRUE(reader.Skip(std::min(c.offset, c.size)));
    IvpPayloadHeader header{77, 5};
    EXPECT_EQ(header.Read(reader), c.read);
    EXPECT_EQ(reader.ok(), c.read);
    EXPECT_EQ(header.userId, c.read ? 0x0102030405060708ull : 77u);
    EXPECT_EQ(header.level, c.read ? 0x01C2 : 5);
    EXPECT_EQ(reader.position(), c.read ? c.offset + 10 : std::min(c.offset, c.size));
  }
}

TEST(IvpPayloadHeader, WritesOnlyIntoRoomForAWholeHeader)
{
  struct Case {
    size_t room;
    bool written;
  };
  for (const Case c : {Case{0, false}, Case{9, false}, Case{10, true}, Case{11, true}}) {
    SCOPED_TRACE(c.room);
    std::vector<uint8_t> buffer(c.room, 0xEE);
    WireWriter writer(buffer.data(), buffer.size());
    EXPECT_EQ((IvpPayloadHeader{0x0102030405060708ull, 0x01C2}.Write(writer)), c.written);
    EXPECT_EQ(writer.ok(), c.written);
    std::vector<uint8_t> expected(c.room, 0xEE);
    if (c.written)
      std::copy(kHeaderBytes.begin(), kHeaderBytes.end(), expected.begin());
    EXPECT_EQ(buffer, expected) << "nothing written without room for all of it";
  }
}
