// G.722 and G.722LL transcoders over the codec core.
#include "codecTestSupport.h"

#include <codecs/g722Transcoder.h>
#include <codecs/pcmFormats.h>

#include <gtest/gtest.h>

using namespace codectest;

namespace {

// 20 ms of speech-like 16 kHz audio, k times, each payload with its header.
std::vector<Bytes> PcmPayloads(int k)
{
  std::vector<int16_t> pcm = SpeechLike(320 * static_cast<size_t>(k), 16000, 4);
  std::vector<Bytes> payloads;
  for (int i = 0; i < k; ++i)
    payloads.push_back(Concat(Header(static_cast<uint8_t>(i)),
                              SampleBytes(std::vector<int16_t>(pcm.begin() + 320 * i, pcm.begin() + 320 * (i + 1)))));
  return payloads;
}

Bytes Body(const Bytes& payload)
{
  return Bytes(payload.begin() + kIvpPayloadHeaderSize, payload.end());
}

}  // namespace

TEST(G722Transcoder, FrameSizesAndPayloadSizes)
{
  const struct {
    const char* name;
    OpalTranscoder* transcoder;
    PINDEX in, out;
  } cases[] = {
      {"Opal_G722_PCM", new Opal_G722_PCM, 40, 160},
      {"Opal_PCM_G722", new Opal_PCM_G722, 160, 40},
      {"Opal_G722LL_PCM", new Opal_G722LL_PCM, 8, 32},
      {"Opal_PCM_G722LL", new Opal_PCM_G722LL, 32, 8},
  };
  for (const auto& c : cases) {
    Driver d(c.transcoder);
    EXPECT_STREQ(d.Get().GetClass(), c.name);
    EXPECT_EQ(d.Get().GetOptimalDataFrameSize(true), c.in) << c.name;
    EXPECT_EQ(d.Get().GetOptimalDataFrameSize(false), c.out) << c.name;
    // Four frames in, four frames out, header unchanged.
    Bytes body(static_cast<size_t>(4 * c.in), 0x11);
    ASSERT_TRUE(d.Convert(Concat(Header(0x33), body))) << c.name;
    Bytes out = d.Output();
    ASSERT_EQ(out.size(), kIvpPayloadHeaderSize + 4 * c.out) << c.name;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), Header(0x33)) << c.name;
    // A lost payload: one frame of zeros (zero octets are the silence marker).
    ASSERT_TRUE(d.Convert({})) << c.name;
    out = d.Output();
    ASSERT_EQ(out.size(), kIvpPayloadHeaderSize + c.out) << c.name;
    EXPECT_EQ(Body(out), Bytes(static_cast<size_t>(c.out), 0)) << c.name;
  }
}

// One bit stream, cut into 40 or 8 octets; either decoder decodes either
// stream to the same samples, which are the core's.
TEST(G722Transcoder, FortyAndEightOctetFramesCarryOneStream)
{
  std::vector<Bytes> pcm = PcmPayloads(5);
  Driver enc40(new Opal_PCM_G722), enc8(new Opal_PCM_G722LL);
  G722State core;
  G722ResetEncoder(&core);
  Bytes stream40, stream8, coreStream;
  for (const Bytes& p : pcm) {
    Bytes a = enc40.ConvertOrEmpty(p), b = enc8.ConvertOrEmpty(p);
    ASSERT_EQ(a.size(), kIvpPayloadHeaderSize + 160);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 10), Bytes(p.begin(), p.begin() + 10));
    stream40 = Concat(stream40, Body(a));
    stream8 = Concat(stream8, Body(b));
    std::vector<int16_t> samples = Samples(p, kIvpPayloadHeaderSize);
    Bytes octets(160);
    G722Encode(samples.data(), octets.data(), 320, &core);
    coreStream = Concat(coreStream, octets);
  }
  EXPECT_EQ(stream40, coreStream);
  EXPECT_EQ(stream8, coreStream);

  std::vector<Bytes> decoded;
  for (auto* decoder :
       {static_cast<OpalTranscoder*>(new Opal_G722_PCM), static_cast<OpalTranscoder*>(new Opal_G722LL_PCM)}) {
    Driver d(decoder);
    Bytes all;
    for (size_t i = 0; i < stream40.size(); i += 160)
      all = Concat(all,
                   Body(d.ConvertOrEmpty(Concat(Header(0), Bytes(stream40.begin() + i, stream40.begin() + i + 160)))));
    decoded.push_back(all);
  }
  ASSERT_EQ(decoded[0].size(), 5u * 640);
  EXPECT_EQ(decoded[0], decoded[1]);
}

// A lost payload leaves the decoder's state as it was: what follows decodes
// as if the lost payload had never been sent.
TEST(G722Transcoder, LostPayloadLeavesDecoderStateAsItWas)
{
  std::vector<Bytes> pcm = PcmPayloads(3);
  Driver enc(new Opal_PCM_G722LL);
  std::vector<Bytes> coded;
  for (const Bytes& p : pcm)
    coded.push_back(enc.ConvertOrEmpty(p));

  Driver withLoss(new Opal_G722LL_PCM), without(new Opal_G722LL_PCM);
  withLoss.Convert(coded[0]);
  without.Convert(coded[0]);
  withLoss.Convert({});
  EXPECT_EQ(withLoss.ConvertOrEmpty(coded[2]), without.ConvertOrEmpty(coded[2]));
}
