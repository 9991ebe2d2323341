// Gains and the noise filter.
#include <trunkhost/ivpmedia/ivpMediaGain.h>

#include <gtest/gtest.h>

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Frees the gain object however a test leaves its scope, since the create and destroy calls are
// plain functions that do not release anything by themselves.
struct GainDeleter {
  void operator()(ivpmedia_gain* g) const { ivpmedia_gain_destroy(g); }
};
using Gain = std::unique_ptr<ivpmedia_gain, GainDeleter>;

// Pairs of opposite sign show that scaling rounds down rather than towards zero: with factor 3,
// 12000 * 3 / 32768 is about 1.1 and gives 1, while -12000 gives -2. The two extremes show the
// saturation.
const std::vector<int16_t> kSamples = {0, 1, -1, 100, -100, 12000, -12000, 16383, -16384, 32767, -32768};

TEST(IvpMediaGain, FactorsAndScalingTable)
{
  // The factor is 10^(dB/20) * 32767, rounded, where dB is gain plus offset, held to at most 10.
  // So 6 dB gives 1.99526 * 32767 = 65379, and 8 + 4 = 12 dB is cut to 10 and gives 103618.
  const struct {
    int16_t gain, offset;
    int32_t q15;
    std::vector<int16_t> out;  // kSamples scaled
  } cases[] = {
      // -80 dB still has a non-zero factor.
      {-80, 0, 3, {0, 0, -1, 0, -1, 1, -2, 1, -2, 2, -3}},
      // 0 dB leaves the audio bit-exact, even -32768.
      {0, 0, 32767, kSamples},
      {-3, 3, 32767, kSamples},
      // +6 dB: just under twice, saturating at +-32767.
      {6, 0, 65379, {0, 1, -2, 199, -200, 23942, -23943, 32687, -32690, 32767, -32767}},
      // +10 dB is the cap: +20 dB gives the same factor.
      {20, 0, 103618, {0, 3, -4, 316, -317, 32767, -32767, 32767, -32767, 32767, -32767}},
      {8, 4, 103618, {0, 3, -4, 316, -317, 32767, -32767, 32767, -32767, 32767, -32767}},
  };
  for (const auto& c : cases) {
    Gain gain(ivpmedia_gain_create());
    ivpmedia_gain_set_output(gain.get(), c.gain);
    ivpmedia_gain_set_output_offset(gain.get(), c.offset);
    EXPECT_EQ(gain->output.q15.load(), c.q15) << c.gain << "+" << c.offset;
    // Must come before the input setters below: the input still has the 0 dB factor of a new
    // object, which shows that the output setters left it alone.
    EXPECT_EQ(gain->input.q15.load(), 32767) << "the input is apart";
    // Scaling works in place, so each direction needs a fresh copy. The length passed is in bytes,
    // 22 for these 11 samples.
    std::vector<int16_t> samples = kSamples;
    ivpmedia_gain_apply_output(gain.get(), int32_t(samples.size() * 2), samples.data());
    EXPECT_EQ(samples, c.out) << c.gain << "+" << c.offset;

    ivpmedia_gain_set_input(gain.get(), c.gain);
    ivpmedia_gain_set_input_offset(gain.get(), c.offset);
    samples = kSamples;
    ivpmedia_gain_apply_input(gain.get(), int32_t(samples.size() * 2), samples.data());
    EXPECT_EQ(samples, c.out) << "input " << c.gain << "+" << c.offset;
  }
  int32_t q15 = 0;
  int16_t per10000 = 0;
  ivpmedia_gain_factors(0, q15, per10000);
  EXPECT_EQ(per10000, 10000);
  ivpmedia_gain_factors(IVPMEDIA_GAIN_MAX_DB, q15, per10000);
  EXPECT_EQ(per10000, 31622) << "the cap keeps it in 16 bits";
  // Without a gain object the call has to return before it touches the samples, which are null
  // too.
  ivpmedia_gain_apply_output(nullptr, 4, nullptr);
}

// There is nothing to compare here: the test fails only by a crash, a hang or a report from a race
// detector such as ThreadSanitizer.
TEST(IvpMediaGain, SettersRaceWithTheAudioPath)
{
  Gain gain(ivpmedia_gain_create());
  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<int16_t> samples(320, 1000);
    while (!done.load()) {
      ivpmedia_gain_apply_output(gain.get(), 640, samples.data());
      ivpmedia_gain_apply_input(gain.get(), 640, samples.data());
      // Refilled each round because the gains would otherwise pile up on the same samples until
      // they sat at zero or at the limit.
      std::fill(samples.begin(), samples.end(), 1000);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    ivpmedia_gain_set_output(gain.get(), int16_t(i % 20 - 10));
    ivpmedia_gain_set_input_offset(gain.get(), int16_t(i % 7));
  }
  done = true;
  // The thread uses the gain object by reference, so it has to end before that object goes out of
  // scope.
  audio.join();
}

TEST(IvpMediaNoiseFilter, SwitchesEachStageOnOrOff)
{
  // A stage switched on alone shows up a flag that reaches the wrong stage; the last row shows
  // that they work together.
  const struct {
    bool denoise, vad, agc;
  } cases[] = {{true, false, false}, {false, true, false}, {false, false, true}, {true, true, true}};
  for (const auto& c : cases) {
    ivpmedia_noise_filter* filter = ivpmedia_noise_filter_create(20, 16000, c.denoise, c.vad, c.agc);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->frame_size, 320);
    // Preset to a value that is neither on nor off, so a query that writes nothing fails the
    // checks below.
    spx_int32_t denoise = -1, vad = -1, agc = -1;
    speex_preprocess_ctl(filter->state, SPEEX_PREPROCESS_GET_DENOISE, &denoise);
    speex_preprocess_ctl(filter->state, SPEEX_PREPROCESS_GET_VAD, &vad);
    speex_preprocess_ctl(filter->state, SPEEX_PREPROCESS_GET_AGC, &agc);
    EXPECT_EQ(denoise, c.denoise ? 1 : 0);
    EXPECT_EQ(vad, 0) << "voice activity is decided from the speech probability";
    EXPECT_EQ(filter->vad, c.vad);
    EXPECT_EQ(agc, c.agc ? 1 : 0);
    std::vector<int16_t> samples(320);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = int16_t(8000 * std::sin(i * 0.2));
    EXPECT_EQ(ivpmedia_noise_filter_run(filter, samples.data()), 640);
    ivpmedia_noise_filter_destroy(filter);
  }
  EXPECT_EQ(ivpmedia_noise_filter_create(20, 0, true, false, false), nullptr) << "rate 0";
  EXPECT_EQ(ivpmedia_noise_filter_create(0, 16000, true, false, false), nullptr) << "duration 0";
  EXPECT_EQ(ivpmedia_noise_filter_run(nullptr, nullptr), -1);
  ivpmedia_noise_filter_destroy(nullptr);
}

// Voice activity detection tells a tone from silence, with a hangover after
// the tone, and nothing reaches standard error on the way (the preprocessor
// prints a warning whenever its own detection is switched).
TEST(IvpMediaNoiseFilter, VoiceActivityWithoutAWarningOnStandardError)
{
  // Capture starts before the filters are made, because the warning could already come while
  // creation sets the stages.
  testing::internal::CaptureStderr();
  ivpmedia_noise_filter* filter = ivpmedia_noise_filter_create(20, 16000, true, true, true);
  ivpmedia_noise_filter* plain = ivpmedia_noise_filter_create(20, 16000, true, false, false);
  ASSERT_NE(filter, nullptr);
  ASSERT_NE(plain, nullptr);
  std::vector<int> decisions;
  std::vector<int16_t> samples(320);
  uint32_t noise = 1;
  for (int k = 0; k < 120; ++k) {
    // Frames 30 to 59 carry the tone, from 600 ms to 1200 ms; the rest hold only noise between -10
    // and 10.
    const bool tone = k >= 30 && k < 60;
    for (size_t i = 0; i < samples.size(); ++i) {
      noise = noise * 1103515245u + 12345u;
      // Time runs on across frames, so the sine has no phase jump at a frame border.
      const double t = double(k * 320 + int(i)) / 16000;
      samples[i] = int16_t((tone ? 8000 * std::sin(2 * M_PI * 440 * t) : 0) + int(noise >> 16) % 21 - 10);
    }
    ivpmedia_noise_filter_run(filter, samples.data());
    ivpmedia_noise_filter_run(plain, samples.data());
    decisions.push_back(filter->speech);
  }
  EXPECT_EQ(plain->speech, -1) << "no detection asked for";
  ivpmedia_noise_filter_destroy(filter);
  ivpmedia_noise_filter_destroy(plain);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find("VAD"), std::string::npos) << printed;
  // Silence while the noise estimate settles, speech through the tone, a
  // hangover of a few frames, then silence again.
  EXPECT_EQ(std::count(decisions.begin() + 10, decisions.begin() + 30, 1), 0);
  EXPECT_EQ(std::count(decisions.begin() + 30, decisions.begin() + 60, 1), 30);
  // Frames 60 to 89 are left unchecked, which allows the hangover up to 600 ms without fixing its
  // length.
  EXPECT_EQ(std::count(decisions.begin() + 90, decisions.end(), 1), 0);
}

}  // namespace
