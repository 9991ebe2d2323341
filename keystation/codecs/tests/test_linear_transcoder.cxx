// Linear transcoders: samples pass unchanged, 1 ms frames.
#include "codecTestSupport.h"

#include <codecs/linearTranscoder.h>

#include <gtest/gtest.h>

using namespace codectest;

TEST(LinearTranscoder, PayloadsPassByteForByteInWholeFrames)
{
  const struct {
    const char* name;
    OpalTranscoder* transcoder;
    size_t frame;
  } cases[] = {
      {"Opal_Linear256_PCM", new Opal_Linear256_PCM, 32},
      {"Opal_PCM_Linear256", new Opal_PCM_Linear256, 32},
      {"Opal_Linear512_PCM", new Opal_Linear512_PCM, 64},
      {"Opal_PCM_Linear512", new Opal_PCM_Linear512, 64},
  };
  for (const auto& c : cases) {
    Driver d(c.transcoder);
    EXPECT_STREQ(d.Get().GetClass(), c.name);
    EXPECT_EQ(d.Get().GetOptimalDataFrameSize(true), static_cast<PINDEX>(c.frame));
    EXPECT_EQ(d.Get().GetOptimalDataFrameSize(false), static_cast<PINDEX>(c.frame));

    Bytes body(20 * c.frame);  // 20 ms
    for (size_t i = 0; i < body.size(); ++i)
      body[i] = static_cast<uint8_t>(i * 7 + 3);
    Bytes payload = Concat(Header(9), body);
    EXPECT_EQ(d.ConvertOrEmpty(payload), payload) << c.name;

    // A byte past the last whole frame is not copied.
    Bytes longer = Concat(payload, {0xab});
    EXPECT_EQ(d.ConvertOrEmpty(longer), payload) << c.name;

    // A lost payload: one frame of zeros behind the last header.
    EXPECT_EQ(d.ConvertOrEmpty({}), Concat(Header(9), Bytes(c.frame, 0))) << c.name;
  }
}

TEST(LinearTranscoder, ThirtyThreeBytesGiveOneFrame)
{
  Driver d(new Opal_Linear256_PCM);
  Bytes body(33, 0x42);
  Bytes out = d.ConvertOrEmpty(Concat(Header(1), body));
  EXPECT_EQ(out, Concat(Header(1), Bytes(32, 0x42)));
}
