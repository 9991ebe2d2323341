// The framed transcoder base: header through, whole frames, silent frames,
// partial headers and failing frames, with a small test subclass.
#include "codecTestSupport.h"

#include <codecs/framedTranscoder.h>
#include <codecs/pcmFormats.h>

#include <gtest/gtest.h>

using namespace codectest;

namespace {

const OpalAudioFormat& TestCodec()
{
  static const OpalAudioFormat f("FramedTestCodec", static_cast<RTP_DataFrame::PayloadTypes>(35), "T", 4, 16, 1, 1, 256,
                                 16000);
  return f;
}

// 4-byte frames in, 2-byte frames out: the sum and the xor of the bytes;
// a frame starting with 0xFF fails. Silent frames are 0x5A.
class TestTranscoder : public XambOpalFramedTranscoder {
 public:
  TestTranscoder() : XambOpalFramedTranscoder(TestCodec(), GetOpalPCM16KHZ(), 4, 2) {}
  using XambOpalFramedTranscoder::ConvertFrame;
  bool ConvertFrame(const BYTE* in, BYTE* out) override
  {
    if (in[0] == 0xff)
      return false;
    out[0] = static_cast<BYTE>(in[0] + in[1] + in[2] + in[3]);
    out[1] = static_cast<BYTE>(in[0] ^ in[1] ^ in[2] ^ in[3]);
    ++frames;
    return true;
  }
  bool ConvertSilentFrame(BYTE* out) override
  {
    out[0] = out[1] = 0x5a;
    return true;
  }
  int frames = 0;
};

}  // namespace

TEST(FramedTranscoder, HeaderAndWholeFramesPassRemainderIgnored)
{
  const struct {
    const char* name;
    Bytes body;
    Bytes expected;
  } cases[] = {
      {"header only", {}, {}},
      {"one frame", {1, 2, 3, 4}, {10, 4}},
      {"two frames", {1, 2, 3, 4, 5, 6, 7, 8}, {10, 4, 26, 12}},
      {"two and a half frames", {1, 2, 3, 4, 5, 6, 7, 8, 9, 9}, {10, 4, 26, 12}},
      {"less than a frame", {1, 2, 3}, {}},
  };
  for (const auto& c : cases) {
    Driver d(new TestTranscoder);
    ASSERT_TRUE(d.Convert(Concat(Header(0x40), c.body))) << c.name;
    EXPECT_EQ(d.Output(), Concat(Header(0x40), c.expected)) << c.name;
  }
  TestTranscoder t;
  EXPECT_EQ(t.GetOptimalDataFrameSize(true), 4);
  EXPECT_EQ(t.GetOptimalDataFrameSize(false), 2);
}

// A lost payload: one silent frame behind the previous payload's header.
TEST(FramedTranscoder, EmptyInputGivesSilentFrameBehindPreviousHeader)
{
  Driver d(new TestTranscoder);
  ASSERT_TRUE(d.Convert(Concat(Header(0x10), {1, 1, 1, 1, 2, 2, 2, 2})));
  ASSERT_TRUE(d.Convert({}));
  EXPECT_EQ(d.Output(), Concat(Header(0x10), {0x5a, 0x5a}));

  // From a fresh output frame the header positions are zero.
  Driver fresh(new TestTranscoder);
  ASSERT_TRUE(fresh.Convert({}));
  EXPECT_EQ(fresh.Output(), Concat(Bytes(kIvpPayloadHeaderSize, 0), {0x5a, 0x5a}));
}

// 1 to 9 bytes: a header-only output, the missing header bytes zero, never
// what the output frame held before.
TEST(FramedTranscoder, PartialHeaderIsCompletedWithZeros)
{
  for (size_t n = 1; n < kIvpPayloadHeaderSize; ++n) {
    Driver d(new TestTranscoder);
    ASSERT_TRUE(d.Convert(Concat(Header(0x70), {1, 2, 3, 4})));
    Bytes header = Header(0x20);
    Bytes partial(header.begin(), header.begin() + static_cast<long>(n));
    ASSERT_TRUE(d.Convert(partial)) << n;
    Bytes expected = partial;
    expected.resize(kIvpPayloadHeaderSize, 0);
    EXPECT_EQ(d.Output(), expected) << n;
  }
}

TEST(FramedTranscoder, FailingFrameFailsConvertAtOnce)
{
  auto* t = new TestTranscoder;
  Driver d(t);
  EXPECT_FALSE(d.Convert(Concat(Header(0), {1, 2, 3, 4, 0xff, 0, 0, 0, 5, 5, 5, 5})));
  EXPECT_EQ(t->frames, 1);
  Bytes out = d.Output();
  ASSERT_EQ(out.size(), kIvpPayloadHeaderSize + 6);  // sized for three frames
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), Concat(Header(0), {10, 4}));
}
