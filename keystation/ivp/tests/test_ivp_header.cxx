// The IVP payload header: its layout, inserting and removing it, short
// payloads, the capture filter's weighted level and its user id changed
// while a patch thread builds headers.
#include <ivp/ivpFilter.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A PCM frame of `samples` samples alternating +level and -level.
RTP_DataFrame PcmFrame(int samples, int16_t level)
{
  RTP_DataFrame frame(samples * 2);
  for (int i = 0; i < samples; ++i) {
    // The alternating sign makes the plain average 0 for an even count, while the mean absolute
    // sample is exactly `level`; a filter that forgot the absolute value would fail.
    const int16_t s = static_cast<int16_t>(i % 2 == 0 ? level : -level);
    std::memcpy(frame.GetPayloadPtr() + 2 * i, &s, 2);
  }
  return frame;
}

// Builds a frame whose payload is exactly these bytes; the copy is skipped for an empty vector,
// whose data() may be null.
RTP_DataFrame Bytes(const std::vector<BYTE>& bytes)
{
  RTP_DataFrame frame(static_cast<PINDEX>(bytes.size()));
  if (!bytes.empty())
    std::memcpy(frame.GetPayloadPtr(), bytes.data(), bytes.size());
  return frame;
}

}  // namespace

TEST(IvpHeader, AddedInFrontBigEndianAndStrippedAgain)
{
  XambPCM16IVPFilter filter;
  filter.SetUserId(0x0102030405060708ull);
  RTP_DataFrame frame = PcmFrame(160, 900);  // 320 bytes
  filter.ReceivedPacket(frame, 0);

  ASSERT_EQ(frame.GetPayloadSize(), 330);
  const BYTE* p = frame.GetPayloadPtr();
  const std::vector<BYTE> header(p, p + 10);
  // First frame: (0 + 0 + 3 * 900) / 6 = 450 = 0x01C2.
  EXPECT_EQ(header, (std::vector<BYTE>{1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0xC2}));
  // The samples behind the header must be the original ones, moved by 10 bytes and otherwise
  // unchanged.
  EXPECT_EQ(0, std::memcmp(p + 10, PcmFrame(160, 900).GetPayloadPtr(), 320));

  XambIvpFrameManip manip;
  ASSERT_TRUE(manip.StripHeader(frame));
  EXPECT_EQ(manip.GetUserId(), 0x0102030405060708ull);
  EXPECT_EQ(manip.GetLevel(), 450);
  ASSERT_EQ(frame.GetPayloadSize(), 320);
  EXPECT_EQ(0, std::memcmp(frame.GetPayloadPtr(), PcmFrame(160, 900).GetPayloadPtr(), 320));
}

TEST(IvpHeader, LevelIsTheWeightedMeanOfTheLastThreeFrames)
{
  struct Case {
    std::vector<int> frameLevels;  // -1: an empty frame
    int headerLevel;  // of the last frame; -1: the last frame stays empty
  };
  // The third case shows that an empty frame takes a slot: the ring holds 300, 0, 300 and gives
  // 200. In the fifth the 100 has already been overwritten, leaving 2000 / 6 = 333. The last
  // checks that full-scale input comes through the weighting unclipped.
  const Case cases[] = {
      {{900}, 450},
      {{600, 300, 0}, 200},
      {{600, 300, -1, 300}, (300 + 0 + 3 * 300) / 6},
      {{600, -1}, -1},
      {{100, 200, 300, 400}, (200 + 2 * 300 + 3 * 400) / 6},
      {{32767, 32767, 32767}, 32767},
  };
  for (const Case& c : cases) {
    // A new filter for each case, since levels left from the previous case would count in the
    // mean.
    XambPCM16IVPFilter filter;
    RTP_DataFrame frame;
    for (int level : c.frameLevels) {
      frame = level < 0 ? RTP_DataFrame(0) : PcmFrame(160, static_cast<int16_t>(level));
      filter.ReceivedPacket(frame, 0);
    }
    if (c.headerLevel < 0) {
      EXPECT_EQ(frame.GetPayloadSize(), 0);
      continue;
    }
    XambIvpFrameManip manip(frame.GetPayloadPtr(), frame.GetPayloadSize());
    EXPECT_EQ(manip.GetLevel(), c.headerLevel) << c.frameLevels.size() << " frames";
    // No user id was set on this filter, so the header carries 0.
    EXPECT_EQ(manip.GetUserId(), 0u);
  }
}

TEST(IvpHeader, ShortPayloadsAreNeverReadPastTheirEnd)
{
  struct Case {
    int size;
    bool header;
    int sizeAfter;
  };
  // The sizes sit on both sides of the 10-byte limit: 9 is emptied without a header, 10 is a bare
  // header that leaves nothing, 11 keeps one byte of data.
  const Case cases[] = {{0, false, 0}, {1, false, 0}, {5, false, 0},   {9, false, 0},
                        {10, true, 0}, {11, true, 1}, {330, true, 320}};
  for (const Case& c : cases) {
    std::vector<BYTE> bytes(static_cast<size_t>(c.size));
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<BYTE>(0xA0 + i);
    // Exactly the bytes given, so a read past them is an overrun.
    std::vector<BYTE> exact(bytes);
    XambIvpFrameManip read;
    EXPECT_EQ(read.ReadHeader(exact.data(), c.size), c.header) << c.size;

    RTP_DataFrame frame = Bytes(bytes);
    XambIvpFrameManip manip;
    // A nonzero id beforehand, so that the 0 expected after a short payload proves that
    // StripHeader resets it.
    manip.SetUserId(99);
    EXPECT_EQ(manip.StripHeader(frame), c.header) << c.size;
    EXPECT_EQ(frame.GetPayloadSize(), c.sizeAfter) << c.size;
    // The bytes count up from 0xA0, so the first eight read big-endian give this id and the next
    // two give level 0xA8A9.
    EXPECT_EQ(manip.GetUserId(), c.header ? 0xA0A1A2A3A4A5A6A7ull : 0u) << c.size;
    EXPECT_EQ(manip.GetLevel(), c.header ? 0xA8A9 : 0) << c.size;
  }
  // The filter's SentPacket takes the header off, and leaves an empty frame alone.
  XambPCM16IVPFilter filter;
  RTP_DataFrame empty(0);
  filter.SentPacket(empty, 0);
  EXPECT_EQ(empty.GetPayloadSize(), 0);
  // Ten bytes are a header with no data behind it, so stripping must leave an empty payload.
  RTP_DataFrame pause = Bytes(std::vector<BYTE>(10, 7));
  filter.SentPacket(pause, 0);
  EXPECT_EQ(pause.GetPayloadSize(), 0);
}

TEST(IvpHeader, LevelOfPayloadsWithoutAWholeSampleIsZero)
{
  XambPCM16IVPFilter filter;
  const BYTE one[1] = {0x7F};
  EXPECT_EQ(filter.GetLevel(one, 1), 0);
  EXPECT_EQ(filter.GetLevel(nullptr, 0), 0);
  const int16_t samples[3] = {-32768, 32767, 1};
  BYTE bytes[7];
  std::memcpy(bytes, samples, 6);
  bytes[6] = 0x55;  // a trailing half sample is not counted
  // Seven bytes hold three whole samples: 65536 / 3 = 21845, rounded down. The -32768 also checks
  // that its magnitude is taken without overflow.
  EXPECT_EQ(filter.GetLevel(bytes, 7), (32768 + 32767 + 1) / 3);
}

TEST(IvpHeader, UserIdChangedWhileHeadersAreBuiltIsNeverMixed)
{
  XambPCM16IVPFilter filter;
  // Each id repeats a single digit, so a value put together from parts of both, such as
  // 0x1111111122222222, equals neither and is counted as bad.
  const uint64_t a = 0x1111111111111111ull, b = 0x2222222222222222ull;
  filter.SetUserId(a);
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; !done; ++i)
      filter.SetUserId(i % 2 == 0 ? b : a);
  });
  int bad = 0;
  for (int i = 0; i < 20000; ++i) {
    // Small frames keep each pass short, so that many headers are built while the setter is
    // running.
    RTP_DataFrame frame = PcmFrame(8, 100);
    filter.ReceivedPacket(frame, 0);
    XambIvpFrameManip manip(frame.GetPayloadPtr(), frame.GetPayloadSize());
    if (manip.GetUserId() != a && manip.GetUserId() != b)
      ++bad;
  }
  // Has to be set before the join: the setter loops until it sees the flag, and join would
  // otherwise wait forever.
  done = true;
  setter.join();
  EXPECT_EQ(bad, 0);
}
