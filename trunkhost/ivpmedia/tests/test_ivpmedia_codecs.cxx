// The resampler and the codec table, with a tone through every codec.
#include <trunkhost/ivpmedia/ivpCodecs.h>

#include <gtest/gtest.h>

#include "mediaTestSignals.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using mediatest::Level;

// `start` counts samples, so a caller passing packet number times packet length gets one unbroken
// sine across packets; a phase jump at each seam would upset codecs and resamplers that carry
// state. The bytes hold 16-bit samples in the machine's own order.
std::vector<uint8_t> Tone(double hz, int rate, int samples, double amplitude = 8000, int start = 0)
{
  std::vector<uint8_t> bytes(size_t(samples) * 2);
  for (int i = 0; i < samples; ++i) {
    const int16_t s = int16_t(amplitude * std::sin(2 * M_PI * hz * (start + i) / rate));
    std::memcpy(&bytes[size_t(i) * 2], &s, 2);
  }
  return bytes;
}

// `n` is a byte count, so 640 gives 320 samples, and an odd last byte is dropped. Copying with
// memcpy lets callers pass an odd address, which a cast to int16_t* would not allow.
std::vector<int16_t> Samples(const uint8_t* bytes, int32_t n)
{
  std::vector<int16_t> s(size_t(n / 2));
  std::memcpy(s.data(), bytes, s.size() * 2);
  return s;
}

TEST(IvpCodecs, CodecIdsAndTable)
{
  // The id packs the family into bits 48-63, the variant into bits 32-47 and the rate, shifted
  // left by 8, into the low half. Family 0x200 with variant 3 therefore gives 0x02000003 as its
  // upper half.
  const uint64_t g722 = ivpcodecs_make_codec_id(16000, IVPCODECS_FAMILY_G722, 0);
  EXPECT_EQ(uint32_t(g722 >> 32), 0x20u << 16);
  EXPECT_EQ(uint32_t(g722), 16000u << 8);
  EXPECT_EQ(ivpcodecs_make_codec_id(16000, 0x200, 3) >> 32, (0x200ull << 16) | 3);
  // A family is found only at its own rates: 0x20 at 16000 but not 8000, and 0x200 up to 32000 but
  // not 48000.
  const struct {
    int rate;
    uint16_t family;
    bool found;
  } cases[] = {
      {8000, 0x40, true},   {16000, 0x40, true},   {24000, 0x40, true},   {32000, 0x40, true},  {48000, 0x40, true},
      {16000, 0x20, true},  {8000, 0x200, true},   {16000, 0x200, true},  {32000, 0x200, true}, {8000, 0x20, false},
      {44100, 0x40, false}, {48000, 0x200, false}, {16000, 0x100, false}, {16000, 0, false},
  };
  for (const auto& c : cases) {
    const ivpcodecs_entry* e = ivpcodecs_find_codec(ivpcodecs_make_codec_id(c.rate, c.family, 0));
    EXPECT_EQ(e != nullptr, c.found) << c.family << "@" << c.rate;
  }
  EXPECT_EQ(ivpcodecs_find_codec(ivpcodecs_make_codec_id(16000, 0x20, 1)), nullptr) << "the variant counts";
}

TEST(IvpCodecs, ResamplerRatesAndTone)
{
  ivpcodecs_resampler* down = ivpcodecs_resampler_create(48000, 16000);
  ASSERT_NE(down, nullptr);
  std::vector<uint8_t> out(3096);
  std::vector<int16_t> last;
  // Each block is 20 ms: 960 samples (1920 bytes) in, 320 samples (640 bytes) out. Only the last
  // block is measured, so that the resampler's start does not count.
  for (int block = 0; block < 5; ++block) {
    const std::vector<uint8_t> in = Tone(1000, 48000, 960, 8000, block * 960);
    ASSERT_EQ(ivpcodecs_resampler_process(down, in.data(), 1920, out.data(), int32_t(out.size())), 640);
    last = Samples(out.data(), 640);
  }
  EXPECT_NEAR(Level(last, 1000, 16000), 8000, 800);
  // 3000 Hz is the third harmonic of the tone, where distortion would show; 400 is 5% of the
  // amplitude.
  EXPECT_LT(Level(last, 3000, 16000), 400);
  EXPECT_EQ(ivpcodecs_resampler_process(down, out.data(), 1920, out.data(), 639), -1) << "capacity below 640";
  ivpcodecs_resampler_destroy(down);

  ivpcodecs_resampler* same = ivpcodecs_resampler_create(16000, 16000);
  ASSERT_NE(same, nullptr);
  ivpcodecs_resampler_destroy(same);

  // The refusals are reported on stdout, so the capture has to begin before the calls and is ended
  // by fetching the text.
  testing::internal::CaptureStdout();
  EXPECT_EQ(ivpcodecs_resampler_create(44100, 16000), nullptr);
  EXPECT_EQ(ivpcodecs_resampler_create(16000, 44100), nullptr);
  EXPECT_EQ(ivpcodecs_resampler_create(0, 16000), nullptr);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_NE(text.find("input sampling rate NOT a multiple of 8000Hz"), std::string::npos);
  EXPECT_NE(text.find("output sampling rate NOT a multiple of 8000Hz"), std::string::npos);
  // Destroying null must simply return.
  ivpcodecs_resampler_destroy(nullptr);
}

// A 1 kHz tone through each codec: sizes as the table says, the tone heard
// at about its level, little else.
TEST(IvpCodecs, ToneThroughEveryCodec)
{
  // Every packet is 20 ms, so PCM takes rate / 50 * 2 bytes, such as 640 at 16000, and G.722 a
  // quarter of that, 160. A tolerance of 1 hardly limits PCM, which is compared sample by sample
  // instead.
  const struct {
    uint16_t family;
    int rate;
    int samples;  // per packet
    int coded;  // bytes per packet, 0: any
    double tolerance;
  } cases[] = {
      {0x40, 8000, 160, 320, 1},    {0x40, 16000, 320, 640, 1},  {0x40, 48000, 960, 1920, 1},
      {0x20, 16000, 320, 160, 0.2}, {0x200, 8000, 160, 0, 0.35}, {0x200, 16000, 320, 0, 0.35},
      {0x200, 32000, 640, 0, 0.35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.family) + "@" + std::to_string(c.rate));
    const ivpcodecs_entry* e = ivpcodecs_find_codec(ivpcodecs_make_codec_id(c.rate, c.family, 0));
    ASSERT_NE(e, nullptr);
    void* enc = e->create_encoder();
    void* dec = e->create_decoder();
    ASSERT_NE(enc, nullptr);
    ASSERT_NE(dec, nullptr);
    std::vector<uint8_t> coded(3096), pcm(3096);
    std::vector<int16_t> heard;
    // One encoder and one decoder serve all ten packets, as their state runs from packet to
    // packet; the level is taken from the last one, after they have settled.
    for (int packet = 0; packet < 10; ++packet) {
      // Odd offset: buffers inside frames are not aligned.
      std::vector<uint8_t> in = Tone(1000, c.rate, c.samples, 8000, packet * c.samples);
      // The extra byte in front moves the audio to an odd address, hence data() + 1 and size() - 1
      // below; the coded and decoded buffers are offset likewise.
      in.insert(in.begin(), 0);
      const int32_t n = e->encode(enc, in.data() + 1, int32_t(in.size() - 1), coded.data() + 1, 3000);
      ASSERT_GT(n, 0);
      if (c.coded != 0) {
        EXPECT_EQ(n, c.coded);
      }
      int32_t consumed = 0;
      const int32_t m = e->decode(dec, coded.data() + 1, n, pcm.data() + 1, 3000, &consumed);
      ASSERT_EQ(m, c.samples * 2);
      EXPECT_EQ(consumed, n);
      heard = Samples(pcm.data() + 1, m);
    }
    EXPECT_NEAR(Level(heard, 1000, c.rate), 8000, 8000 * c.tolerance);
    if (c.family == IVPCODECS_FAMILY_PCM) {
      // `heard` holds packet 9, the last, so the expected tone starts at 9 * samples.
      EXPECT_EQ(heard, Samples(Tone(1000, c.rate, c.samples, 8000, 9 * c.samples).data(), c.samples * 2))
          << "PCM is copied as it is";
    }
    e->destroy(enc);
    e->destroy(dec);
  }
}

TEST(IvpCodecs, ErrorsAndSilence)
{
  const ivpcodecs_entry* speex = ivpcodecs_find_codec(ivpcodecs_make_codec_id(16000, 0x200, 0));
  void* enc = speex->create_encoder();
  std::vector<uint8_t> buf(3096), out(3096);
  // A frame at 16000 is 640 bytes. Input of the wrong size gives -2, while an output buffer that
  // is too small gives -1.
  EXPECT_EQ(speex->encode(enc, buf.data(), 639, out.data(), 3000), -2) << "not one frame";
  EXPECT_EQ(speex->encode(enc, buf.data(), 640, out.data(), 2), -1) << "no room";
  speex->destroy(enc);
  void* dec = speex->create_decoder();
  int32_t consumed = 0;
  EXPECT_EQ(speex->decode(dec, buf.data(), 10, out.data(), 639, &consumed), -1);
  speex->destroy(dec);

  const ivpcodecs_entry* g722 = ivpcodecs_find_codec(ivpcodecs_make_codec_id(16000, 0x20, 0));
  dec = g722->create_decoder();
  std::vector<uint8_t> zeros(160, 0);
  // The non-zero fill proves that the decoder wrote the zeros itself.
  std::fill(out.begin(), out.end(), 0x55);
  EXPECT_EQ(g722->decode(dec, zeros.data(), 160, out.data(), 640, &consumed), 640);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 640), std::vector<uint8_t>(640, 0));
  EXPECT_EQ(g722->decode(dec, zeros.data(), 160, out.data(), 639, &consumed), -1);
  g722->destroy(dec);
  enc = g722->create_encoder();
  // 640 bytes of PCM code to 160, so a capacity of 159 is one byte short.
  EXPECT_EQ(g722->encode(enc, buf.data(), 640, out.data(), 159), -1);
  g722->destroy(enc);

  const ivpcodecs_entry* pcm = ivpcodecs_find_codec(ivpcodecs_make_codec_id(8000, 0x40, 0));
  void* p = pcm->create_encoder();
  EXPECT_EQ(pcm->encode(p, buf.data(), 320, out.data(), 319), -1);
  pcm->destroy(p);
}

TEST(IvpCodecs, SpeexBitRates)
{
  // A frame is 20 ms of the bit rate, rounded up to whole bytes: 11000 / 50 = 220 bits, or 27.5
  // bytes, gives 28. At 48000 the figures equal those for 16000.
  const struct {
    int quality, rate, bits, frameBytes;
  } cases[] = {{5, 8000, 11000, 28}, {8, 16000, 27800, 70}, {10, 32000, 44000, 110}, {8, 48000, 27800, 70}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetSpeexBitRate(c.quality, c.rate), c.bits) << c.rate;
    EXPECT_EQ(GetSpeexFrameSize(c.quality, c.rate), c.frameBytes) << c.rate;
  }
}

}  // namespace

// A talk spurt after a muted panel: while muted, the panel's Speex encoder
// sends its silent frame, coded bytes that are all zero, of the coded frame
// size. The trunk host plays each as silence (a whole frame, every byte
// taken) and leaves its decoder alone, so the first frames of the next
// spurt come out at the tone's level, not faint and rising over several
// frames, at every Speex rate.
TEST(IvpCodecs, SpeexFirstFramesAfterAMuteKeepTheLevel)
{
  const struct {
    int rate;
    int quality;  // the trunk host's encoder settings: the panel's frame size
  } cases[] = {{8000, 5}, {16000, 8}, {32000, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate));
    const ivpcodecs_entry* e = ivpcodecs_find_codec(ivpcodecs_make_codec_id(c.rate, IVPCODECS_FAMILY_SPEEX, 0));
    ASSERT_NE(e, nullptr);
    void* enc = e->create_encoder();
    void* dec = e->create_decoder();
    ASSERT_NE(enc, nullptr);
    ASSERT_NE(dec, nullptr);
    const int samples = c.rate / 50;
    const int32_t frameBytes = GetSpeexFrameSize(c.quality, c.rate);
    std::vector<uint8_t> coded(3096), pcm(3096);
    int t = 0;
    // One 20 ms frame of a 1 kHz tone at -10 dBFS, coded and decoded: its level.
    auto talk = [&] {
      const std::vector<uint8_t> in = Tone(1000, c.rate, samples, 10362, t);
      t += samples;
      const int32_t n = e->encode(enc, in.data(), int32_t(in.size()), coded.data(), 3000);
      // EXPECT is used since ASSERT returns without a value, which a lambda returning double does
      // not allow.
      EXPECT_EQ(n, frameBytes);
      int32_t consumed = 0;
      const int32_t m = e->decode(dec, coded.data(), n, pcm.data(), 3000, &consumed);
      EXPECT_EQ(m, samples * 2);
      // A wrong size yields -1, which fails the level checks below: the logarithm of a negative
      // ratio is NaN, and no comparison with NaN holds.
      return m == samples * 2 ? Level(Samples(pcm.data(), m), 1000, c.rate) : -1.0;
    };
    auto dB = [](double a, double b) { return 20 * std::log10(a / b); };
    double talking = 0;
    for (int i = 0; i < 25; ++i)
      talking = talk();
    // The reference has to be a real tone, or the ratios after the mute would pass against near
    // silence.
    ASSERT_GT(talking, 5000);
    const std::vector<uint8_t> silent(size_t(frameBytes), 0);
    for (int i = 0; i < 25; ++i) {
      t += samples;  // the tone goes on at the muted microphone
      std::fill(pcm.begin(), pcm.end(), 0x55);
      int32_t consumed = 0;
      ASSERT_EQ(e->decode(dec, silent.data(), frameBytes, pcm.data(), 3000, &consumed), samples * 2) << i;
      EXPECT_EQ(consumed, frameBytes) << i;
      EXPECT_EQ(std::count(pcm.begin(), pcm.begin() + samples * 2, 0), samples * 2) << "muted frame " << i;
    }
    for (int i = 0; i < 3; ++i) {
      const double level = talk();
      // -3 dB is a factor of about 0.71: against a talking level of 10000, each of the three
      // frames must exceed roughly 7080.
      EXPECT_GT(dB(level, talking), -3.0) << "frame " << i << " after the mute: " << level << " against " << talking;
    }
    e->destroy(enc);
    e->destroy(dec);
  }
}
