// IVP data frames: two big-endian addresses and the message after them.
#include <message/ivpDataFrame.h>
#include <message/kxMsg1x4.h>

#include <gtest/gtest.h>

#include <vector>

TEST(IvpDataFrame, AddressesAreBigEndianAndTheMessageFollows)
{
  const CKxMsg1x4 message(258, 7);
  IVP_DataFrame frame(message);
  ASSERT_EQ(frame.GetSize(), 16 + message.GetSize());
  EXPECT_EQ(frame.GetMessageLength(), message.GetSize());
  // A frame built from a message alone keeps its 16 address bytes at zero until the setters fill
  // them.
  for (PINDEX i = 0; i < 16; ++i)
    EXPECT_EQ(frame[i], 0) << i;
  frame.SetSourceAddress(IVPAddress(1));
  frame.SetDestinationAddress(IVPAddress().FromString("7fff:ffff:0:0"));
  // Source in bytes 0 to 7, destination in 8 to 15, then the message: id 258 as 01 02, sequence 1,
  // total 1, and the value 7 in four bytes.
  const std::vector<uint8_t> expected{0, 0, 0, 0, 0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xFF,
                                      0, 0, 0, 0, 1, 2, 1, 1, 0,    0,    0,    7};
  EXPECT_EQ(std::vector<uint8_t>(static_cast<const BYTE*>(frame), static_cast<const BYTE*>(frame) + frame.GetSize()),
            expected);

  // Received bytes round-trip with the same addresses and message.
  IVP_DataFrame received(static_cast<const BYTE*>(frame), frame.GetSize());
  EXPECT_TRUE(received.IsComplete());
  EXPECT_EQ(received.GetSourceAddress().GetValue(), 1u);
  EXPECT_EQ(received.GetDestinationAddress().AsString(), PString("7fff:ffff:0:0"));
  EXPECT_EQ(received.GetMessage(), message.GetData());
  EXPECT_EQ(CKxMsg1x4(received.GetMessage()).Deserialize(), 7u);
  // The destination starts at offset 8, so this raw read must agree with GetDestinationAddress.
  EXPECT_EQ(received.ReadAddressAt(8).GetValue(), 0x7FFFFFFF00000000ull);
}

TEST(IvpDataFrame, ShortFramesCarryNoAddressesOrMessage)
{
  const std::vector<uint8_t> sixteen(16, 0xAB);
  // Sixteen bytes hold both addresses and an empty message, so that frame is complete. At 15 the
  // destination lacks its last byte, and the whole address reads as 0 rather than as a partial
  // value.
  for (PINDEX length : {0, 1, 15, 16}) {
    SCOPED_TRACE(length);
    IVP_DataFrame frame(sixteen.data(), length);
    EXPECT_EQ(frame.IsComplete(), length == 16);
    EXPECT_EQ(frame.GetMessageLength(), 0);
    EXPECT_EQ(frame.GetMessage().GetSize(), 0);
    EXPECT_EQ(frame.GetDestinationAddress().GetValue(), length == 16 ? 0xABABABABABABABABull : 0u);
    frame.SetSourceAddress(IVPAddress(5));  // never written outside the frame
    EXPECT_EQ(frame.GetSize(), length);
  }
}
