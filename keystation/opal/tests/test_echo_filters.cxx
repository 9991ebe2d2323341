// The echo-cancelling and preprocessing filters: the playback queue's
// synchronisation rules, muting and voice detection, the echo they remove
// from a captured signal, and resets from the playback thread while the
// capture thread cancels.
#include <mediaengine/xambFilters.h>
#include <testsupport/audioSignals.h>

#include <ptlib/trace.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

constexpr unsigned kRate = 16000;
constexpr PINDEX kFrameBytes = 640;
constexpr size_t kFrame = 320;

XambFilters::Settings EchoSettings(unsigned delay = 60)
{
  XambFilters::Settings s;
  s.echoTail = 128;
  s.delay = delay;
  return s;
}

RTP_DataFrame Frame(const int16_t* samples, PINDEX bytes)
{
  RTP_DataFrame frame(bytes);
  if (bytes > 0 && samples != nullptr)
    std::memcpy(frame.GetPayloadPtr(), samples, size_t(bytes));
  return frame;
}

// Near end, far end and the echo of the far end, one frame at a time: the
// echo is the far end 40 ms later at half level with two weaker reflections.
struct EchoScene {
  explicit EchoScene(size_t frames)
      : far(SpeechLike(kRate, frames * kFrame, 3, 10000)), nearEnd(frames * kFrame, 0), mic(frames * kFrame)
  {
    // Near-end speech from 8 s to 10 s.
    const std::vector<int16_t> talk = SpeechLike(kRate, 2 * kRate, 7, 6000);
    if (nearEnd.size() >= 10 * kRate)
      std::copy(talk.begin(), talk.end(), nearEnd.begin() + 8 * kRate);
    const int taps[3] = {640, 688, 816};
    const double gains[3] = {0.5, 0.25, 0.12};
    for (size_t t = 0; t < mic.size(); ++t) {
      double v = nearEnd[t];
      for (int q = 0; q < 3; ++q)
        if (t >= size_t(taps[q]))
          v += gains[q] * far[t - taps[q]];
      mic[t] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
  }
  bool NearAround(size_t k) const
  {
    for (size_t j = k > 3 ? k - 3 : 0; j <= k + 3 && (j + 1) * kFrame <= nearEnd.size(); ++j)
      if (Energy(nearEnd.data() + j * kFrame, kFrame) > 0)
        return true;
    return false;
  }
  // ERLE over far-end-only frames after five seconds of convergence.
  double Erle(const std::vector<int16_t>& out) const
  {
    double in = 0, left = 0;
    for (size_t k = 250; (k + 1) * kFrame <= out.size(); ++k)
      if (!NearAround(k) && Energy(far.data() + k * kFrame, kFrame) > kFrame * 300.0 * 300.0) {
        in += Energy(mic.data() + k * kFrame, kFrame);
        left += Energy(out.data() + k * kFrame, kFrame);
      }
    return Db(in / std::max(left, 1.0));
  }
  std::vector<int16_t> far, nearEnd, mic;
};

}  // namespace

TEST(XambFilters, NoEchoCancellerWithoutTailOrDelay)
{
  for (auto [tail, delay] : {std::pair{0u, 60u}, std::pair{128u, 0u}}) {
    XambFilters::Settings s;
    s.echoTail = tail;
    s.delay = delay;
    s.denoise = true;
    XambFilters filters(s);
    EXPECT_FALSE(filters.HasEchoCanceller());
    EXPECT_TRUE(filters.HasPreprocessor());
    EXPECT_EQ(filters.GetDelayBuffers(), 0);
    std::vector<int16_t> tone = ToneSamples(kRate, 500, kFrame, 8000);
    RTP_DataFrame played = Frame(tone.data(), kFrameBytes);
    filters.GetSendHandler()(played, 0);
    EXPECT_EQ(filters.GetQueuedFrames(), 0);
    RTP_DataFrame captured = Frame(tone.data(), kFrameBytes);
    filters.GetReceiveHandler()(captured, 0);
    EXPECT_EQ(captured.GetPayloadSize(), kFrameBytes);  // preprocessed, kept
  }
}

TEST(XambFilters, PlaybackQueueFollowsTheDelayAndResynchronises)
{
  XambFilters filters(EchoSettings(60));  // 60 ms at 20 ms frames: 4 buffers
  ASSERT_TRUE(filters.HasEchoCanceller());
  EXPECT_EQ(filters.GetDelayBuffers(), 4);
  EXPECT_EQ(filters.GetFrameSize(), kFrameBytes);
  std::vector<int16_t> silence(kFrame, 0), tone = ToneSamples(kRate, 700, kFrame, 5000);

  // Wrong sizes: a played frame is refused and resets; an empty one is queued as silence.
  EXPECT_FALSE(filters.PB(reinterpret_cast<const BYTE*>(tone.data()), 100));
  EXPECT_TRUE(filters.PB(nullptr, 0));
  EXPECT_EQ(filters.GetQueuedFrames(), 1);
  // A captured frame of another size resets the canceller and passes unchanged.
  const unsigned resets = filters.GetEchoResets();
  RTP_DataFrame odd = Frame(tone.data(), 100);
  filters.GetReceiveHandler()(odd, 0);
  EXPECT_EQ(std::memcmp(odd.GetPayloadPtr(), tone.data(), 100), 0);
  EXPECT_GT(filters.GetEchoResets(), resets);

  // After a reset cancellation starts once 4 frames are queued (a longer queue is trimmed to 4).
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(filters.PB(reinterpret_cast<const BYTE*>(tone.data()), kFrameBytes));
  EXPECT_EQ(filters.GetQueuedFrames(), 4);  // a fifth frame took the oldest one's place
  std::vector<int16_t> captured = tone;
  EXPECT_EQ(filters.CancelEcho(reinterpret_cast<BYTE*>(captured.data()), kFrameBytes), 1);
  EXPECT_EQ(filters.GetQueuedFrames(), 3);  // one was used

  // Three or more queued: cancel; then a short queue that stays short for more
  // than three captured frames is emptied.
  EXPECT_EQ(filters.CancelEcho(reinterpret_cast<BYTE*>(captured.data()), kFrameBytes), 1);
  EXPECT_EQ(filters.GetQueuedFrames(), 2);
  for (int i = 0; i < 5; ++i)
    filters.CancelEcho(reinterpret_cast<BYTE*>(captured.data()), kFrameBytes);
  EXPECT_EQ(filters.GetQueuedFrames(), 0);
}

TEST(XambFilters, MuteAndVoiceDetectionEmptyTheCapturedFrame)
{
  struct Case {
    bool vad, mute;
    bool loud;
    bool empty;
  } cases[] = {
      {false, false, true, false},
      {false, true, true, true},  // muted: empty even with speech
      {true, false, false, true},  // silence judged by voice detection
  };
  for (const Case& c : cases) {
    XambFilters::Settings s;
    s.vad = c.vad;
    s.denoise = true;
    XambFilters filters(s);
    filters.SetReceiveHandlerMute(c.mute);
    std::vector<int16_t> signal = c.loud ? SpeechLike(kRate, 50 * kFrame, 9, 12000) : std::vector<int16_t>(50 * kFrame);
    PINDEX size = 0;
    for (size_t k = 0; k < 50; ++k) {
      RTP_DataFrame frame = Frame(signal.data() + k * kFrame, kFrameBytes);
      filters.GetReceiveHandler()(frame, 0);
      size = frame.GetPayloadSize();
    }
    EXPECT_EQ(size == 0, c.empty) << c.vad << c.mute << c.loud;
  }
}

// Voice detection passes a tone and empties the silence after it (once a
// short hangover has passed), and nothing reaches standard error on the
// way: the preprocessor prints a warning whenever its own detection is
// switched, in the middle of the text panel's screen.
TEST(XambFilters, VoiceDetectionTellsToneFromSilenceWithoutAWarning)
{
  testing::internal::CaptureStderr();
  std::vector<bool> passed;
  {
    XambFilters::Settings s;
    s.vad = true;
    s.agc = true;
    XambFilters filters(s);
    std::vector<int16_t> signal(120 * kFrame, 0);
    const std::vector<int16_t> tone = ToneSamples(kRate, 440, 30 * kFrame, 8000);
    std::copy(tone.begin(), tone.end(), signal.begin() + 30 * kFrame);
    uint32_t noise = 1;
    for (int16_t& v : signal) {
      noise = noise * 1103515245u + 12345u;
      v = int16_t(v + int(noise >> 16) % 21 - 10);
    }
    for (size_t k = 0; k < 120; ++k) {
      RTP_DataFrame frame = Frame(signal.data() + k * kFrame, kFrameBytes);
      filters.GetReceiveHandler()(frame, 0);
      passed.push_back(frame.GetPayloadSize() == kFrameBytes);
    }
  }
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find("VAD"), std::string::npos) << printed;
  EXPECT_EQ(std::count(passed.begin() + 10, passed.begin() + 30, true), 0);
  EXPECT_EQ(std::count(passed.begin() + 30, passed.begin() + 60, true), 30);
  EXPECT_EQ(std::count(passed.begin() + 90, passed.end(), true), 0);
}

TEST(XambFilters, ConstructorTracePrintsConfiguredValuesWithoutAPreprocessor)
{
  std::ostringstream trace;
  PTrace::SetStream(&trace);
  PTrace::SetLevel(2);
  {
    XambFilters filters(XambFilters::Settings{});
  }
  PTrace::SetLevel(0);
  PTrace::SetStream(nullptr);
  const std::string text = trace.str();
  EXPECT_NE(text.find("agcMaxGain=5"), std::string::npos) << text;
  EXPECT_NE(text.find("noiseSuppress=-15"), std::string::npos);
  EXPECT_NE(text.find("numDelayBuffers=0"), std::string::npos);
}

TEST(EchoFilters, RemoveAtLeastFifteenDecibelsOfEchoAfterConvergence)
{
  const size_t frames = 750;  // 15 s
  const EchoScene scene(frames);

  // The filter wrapper, as the media synchroniser runs it (default settings).
  MVFilterWrapper wrapper(true, true, false, kFrameBytes, kRate, 256, -40, -15, -15, 8000.0f, 30, 12, -40);
  std::vector<int16_t> wrapped(frames * kFrame);
  for (size_t k = 0; k < frames; ++k)
    wrapper.Process(scene.mic.data() + k * kFrame, scene.far.data() + k * kFrame, wrapped.data() + k * kFrame, k == 0);

  // The patch filters, with the played frame 40 ms ahead of its echo.
  XambFilters::Settings s = EchoSettings(40);
  s.echoTail = 256;
  s.denoise = true;
  XambFilters filters(s);
  std::vector<int16_t> filtered(frames * kFrame);
  for (size_t k = 0; k < frames; ++k) {
    RTP_DataFrame played = Frame(scene.far.data() + k * kFrame, kFrameBytes);
    filters.GetSendHandler()(played, 0);
    RTP_DataFrame captured = Frame(scene.mic.data() + k * kFrame, kFrameBytes);
    filters.GetReceiveHandler()(captured, 0);
    if (captured.GetPayloadSize() == kFrameBytes)
      std::memcpy(filtered.data() + k * kFrame, captured.GetPayloadPtr(), size_t(kFrameBytes));
  }
  const double wrapperErle = scene.Erle(wrapped), filterErle = scene.Erle(filtered);
  std::printf("ERLE over far-end-only stretches: filter wrapper %.1f dB, patch filters %.1f dB\n", wrapperErle,
              filterErle);
  EXPECT_GE(wrapperErle, 15.0);
  EXPECT_GE(filterErle, 15.0);
}

TEST(EchoFilters, ResetsFromThePlaybackThreadDuringCancellation)
{
  XambFilters::Settings s = EchoSettings(40);
  s.denoise = true;
  XambFilters filters(s);
  const std::vector<int16_t> far = SpeechLike(kRate, 400 * kFrame, 4, 8000);
  std::atomic<bool> done{false};
  std::atomic<int> played{0};
  std::thread playback([&] {
    // Played frames, every seventh of a wrong size (a reset), and explicit resets.
    for (size_t k = 0; !done; k = (k + 1) % 400, ++played) {
      RTP_DataFrame frame = Frame(far.data() + k * kFrame, k % 7 == 0 ? 100 : kFrameBytes);
      filters.GetSendHandler()(frame, 0);
      if (k % 11 == 0)
        filters.ResetEchoCanceler(true);
      std::this_thread::yield();
    }
  });
  // Capture goes on until the playback thread has had its turns, however
  // late a loaded machine first runs it.
  const auto latest = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (size_t k = 0; k < 400 || (played < 100 && std::chrono::steady_clock::now() < latest); ++k) {
    RTP_DataFrame captured = Frame(far.data() + (k % 400) * kFrame, kFrameBytes);
    filters.GetReceiveHandler()(captured, 0);
  }
  done = true;
  playback.join();
  EXPECT_GT(filters.GetEchoResets(), 0u);
}
