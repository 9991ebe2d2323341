// The Aecora stand-in on echo-loop devices: the call contract, the echo it
// removes, how it holds its play latency down, its errors and the test hook.
#include <aecora/aecora.h>
#include <platform/sound/soundDevices.h>
#include <testsupport/audioSignals.h>
#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace PlatformSound;
using namespace testsupport;

namespace {

constexpr unsigned kRate = 16000;
constexpr size_t kFrame = 320;

class AecoraTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterDrivers(); }

  void SetUp() override { ASSERT_EQ(Aecora_CreateStructures(&init, &status), AECORA_OK); }

  void TearDown() override
  {
    Aecora_FreeAEC(&handle);
    Aecora_FreeStructures(&init, &status);
    for (int c = 0; c < AecoraCallCount; ++c)
      Aecora_TestForceResult(static_cast<AecoraCall>(c), 0, 0);
    RemoveEchoLoop("aecora loop");
  }

  // Puts a frame and takes the cleaned frame that comes with it.
  bool Exchange(AecoraReadEvent* event, const int16_t* far, std::vector<int16_t>& out)
  {
    if (Aecora_PutAudioSamples(handle, 0, far) != AECORA_OK)
      return false;
    for (int tries = 0; tries < 50; ++tries) {
      const int r = Aecora_GetAudioSamples(handle, out.data());
      if (r == AECORA_OK)
        return true;
      if (r != AECORA_NOT_READY)
        return false;
      event->Wait(200);
    }
    return false;
  }

  AecoraInitRecord* init = nullptr;
  AecoraStatusRecord* status = nullptr;
  AecoraHandle handle = nullptr;
};

}  // namespace

TEST_F(AecoraTest, RemovesTheEchoOfWhatItPlaysAndKeepsTheNearEnd)
{
  // Also when the engine's thread stalls now and then: the capture device
  // keeps what the engine missed while playback starts again from the
  // clock, and the echo must stay within the canceller's tail.
  const struct Case {
    const char* name;
    std::vector<size_t> stallsAt;  // frames at which a capture read returns 150 ms late
  } cases[] = {{"steady", {}}, {"two stalls", {100, 150}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Near-end speech from 5 s to 7 s of every 10 s; far-end speech throughout.
    EchoLoopSettings loop;
    loop.nearEnd.assign(10 * kRate, 0);
    const std::vector<int16_t> talk = SpeechLike(kRate, 2 * kRate, 7, 6000);
    std::copy(talk.begin(), talk.end(), loop.nearEnd.begin() + 5 * kRate);
    auto echoLoop = InstallEchoLoop("aecora loop", loop);

    init->captureDevice = "aecora loop";
    init->renderDevice = "aecora loop";
    ASSERT_EQ(Aecora_InitAEC(&handle, &init, &status), AECORA_OK);
    AecoraReadEvent* event = nullptr;
    ASSERT_EQ(Aecora_GetReadEvent(handle, &event), AECORA_OK);
    ASSERT_NE(event, nullptr);

    // The echo's and the near end's energies, in and out, over the frames
    // exchanged so far: after three seconds of convergence, far-end-only
    // frames, and near-end frames, each away from the edges of the near-end
    // speech (the preprocessor delays its output by part of a frame). Where a
    // stalled thread let the loop's playback run dry the echo path moved; the
    // canceller gets three seconds to converge again.
    struct Stretches {
      double echoIn = 0, echoOut = 0, nearIn = 0, nearOut = 0;
      size_t measured = 0;  // far-end-only frames
      size_t nearFrames = 0;
      size_t breaks = 0;
    };
    std::vector<double> outEnergy;
    // The captured frames dropped before each cleaned frame came: the k-th
    // cleaned frame is that many reads after the k-th capture read.
    std::vector<uint32_t> late;
    auto measure = [&] {
      const std::vector<EchoLoopFrame> reads = echoLoop->CaptureLog(0);
      const std::vector<int64_t> breaks = echoLoop->Discontinuities();
      std::vector<EchoLoopFrame> log;  // the capture read of each cleaned frame
      for (size_t k = 0; k < outEnergy.size() && k + late[k] < reads.size(); ++k)
        log.push_back(reads[k + late[k]]);
      const size_t frames = log.size();
      auto settled = [&](size_t k) {
        for (int64_t at : breaks)
          if (log[k].start >= at && log[k].start < at + 3 * kRate)
            return false;
        return true;
      };
      auto nearAround = [&](size_t k, bool any) {
        for (size_t j = k - 3; j <= k + 3; ++j)
          if ((log[j].nearEnergy > 0) == any)
            return true;
        return false;
      };
      Stretches s;
      s.breaks = breaks.size();
      for (size_t k = 150; k + 3 < frames; ++k) {
        if (!settled(k))
          continue;
        if (!nearAround(k, true) && log[k].echoEnergy > kFrame * 300.0 * 300.0) {
          s.echoIn += log[k].micEnergy;
          s.echoOut += outEnergy[k];
          ++s.measured;
        } else if (!nearAround(k, false)) {
          s.nearIn += log[k].nearEnergy;
          s.nearOut += outEnergy[k];
          ++s.nearFrames;
        }
      }
      return s;
    };

    // 9 s of far-end speech, and on (up to 60 s) until enough settled
    // stretches of both kinds were measured (a second of the near end's
    // speech, not only its first frames after a break): on a loaded machine
    // stalls move the echo path now and then.
    const size_t shortest = 450, longest = 3000;
    const std::vector<int16_t> far = SpeechLike(kRate, longest * kFrame, 3, 10000);
    std::vector<int16_t> out(kFrame);
    Stretches m;
    while (outEnergy.size() < longest) {
      const size_t k = outEnergy.size();
      for (size_t at : c.stallsAt)
        if (k == at)
          echoLoop->StallCapture(150);
      ASSERT_TRUE(Exchange(event, far.data() + k * kFrame, out)) << k;
      outEnergy.push_back(Energy(out.data(), kFrame));
      AecoraStatusRecord now{};
      Aecora_GetStatus(handle, &now);
      late.push_back(now.framesLate);
      if (outEnergy.size() >= shortest && outEnergy.size() % 50 == 0) {
        m = measure();
        if (m.measured >= 50 && m.nearFrames >= 50)
          break;
      }
    }
    const size_t frames = outEnergy.size();
    ASSERT_GE(echoLoop->CaptureLog(0).size(), frames + late.back());
    ASSERT_GE(m.measured, 50u) << m.breaks << " breaks, " << late.back() << " late";
    ASSERT_GE(m.nearFrames, 50u) << m.breaks << " breaks, " << late.back() << " late";
    const double erle = Db(m.echoIn / std::max(m.echoOut, 1.0));
    std::printf(
        "Aecora stand-in, %s: ERLE %.1f dB over far-end-only stretches, near end kept at %.1f dB over %zu "
        "frames\n",
        c.name, erle, Db(m.nearOut / m.nearIn), m.nearFrames);
    EXPECT_GE(erle, 15.0);
    EXPECT_GT(Db(m.nearOut / m.nearIn), -10.0);

    // Every frame put is played, or skipped as a quiet frame of a standing
    // surplus (a stalled test thread that catches up puts frames ahead); on a
    // loaded machine the device thread may still be a few frames behind the
    // last exchange.
    AecoraStatusRecord now{};
    EXPECT_TRUE(WaitFor([&] {
      Aecora_GetStatus(handle, &now);
      return now.framesPlayed + now.framesSkipped >= frames - 2;
    })) << now.framesPlayed
        << " played, " << now.framesSkipped << " skipped";
    EXPECT_EQ(now.state, 1);
    EXPECT_EQ(now.framesDropped, 0u);
    Aecora_FreeAEC(&handle);
    RemoveEchoLoop("aecora loop");
  }
}

TEST_F(AecoraTest, BadArgumentsAndMissingDevicesAreErrors)
{
  // Nothing to take before anything was played; nothing breaks on null input.
  EXPECT_EQ(Aecora_InitAEC(nullptr, &init, &status), AECORA_ERR_ARGUMENT);
  int16_t frame[kFrame] = {};
  EXPECT_EQ(Aecora_GetAudioSamples(nullptr, frame), AECORA_ERR_ARGUMENT);
  EXPECT_EQ(Aecora_PutAudioSamples(nullptr, 0, frame), AECORA_ERR_ARGUMENT);
  Aecora_FreeAEC(nullptr);

  struct Case {
    const char* capture;
    const char* render;
    uint32_t rate, frameMs;
    int result;
  } cases[] = {
      {NullDeviceName, NullDeviceName, 16000, 20, AECORA_OK},
      {NullDeviceName, NullDeviceName, 44100, 20, AECORA_ERR_ARGUMENT},
      {NullDeviceName, NullDeviceName, 16000, 25, AECORA_ERR_ARGUMENT},
      {nullptr, NullDeviceName, 16000, 20, AECORA_ERR_ARGUMENT},
      {"no such device", NullDeviceName, 16000, 20, AECORA_ERR_DEVICE},
      {NullDeviceName, "no such device", 16000, 20, AECORA_ERR_DEVICE},
  };
  for (const Case& c : cases) {
    init->captureDevice = c.capture;
    init->renderDevice = c.render;
    init->sampleRate = c.rate;
    init->frameMs = c.frameMs;
    EXPECT_EQ(Aecora_InitAEC(&handle, &init, &status), c.result) << (c.capture ? c.capture : "null");
    EXPECT_EQ(handle != nullptr, c.result == AECORA_OK);
    if (handle != nullptr) {
      EXPECT_EQ(Aecora_GetAudioSamples(handle, frame), AECORA_NOT_READY);
      EXPECT_EQ(Aecora_PutAudioSamples(handle, 1, frame), AECORA_ERR_ARGUMENT);  // only stream 0
    }
    Aecora_FreeAEC(&handle);
  }
  // An echo tail out of range is limited, with a warning.
  init->captureDevice = init->renderDevice = NullDeviceName;
  init->sampleRate = 16000;
  init->frameMs = 20;
  init->echoTailMs = 5000;
  EXPECT_EQ(Aecora_InitAEC(&handle, &init, &status), AECORA_WARNINGS);
  EXPECT_EQ(status->warnings, 1);
  EXPECT_NE(std::string(status->warningText).find("1024"), std::string::npos);
}

TEST_F(AecoraTest, TheTestHookAnswersAChosenNumberOfCalls)
{
  Aecora_TestForceResult(AecoraCallCreateStructures, 7, 1);
  AecoraInitRecord* i2 = nullptr;
  AecoraStatusRecord* s2 = nullptr;
  EXPECT_EQ(Aecora_CreateStructures(&i2, &s2), 7);
  EXPECT_EQ(i2, nullptr);
  EXPECT_EQ(Aecora_CreateStructures(&i2, &s2), AECORA_OK);  // once only
  Aecora_FreeStructures(&i2, &s2);

  init->captureDevice = init->renderDevice = NullDeviceName;
  ASSERT_EQ(Aecora_InitAEC(&handle, &init, &status), AECORA_OK);
  int16_t frame[kFrame] = {};
  Aecora_TestForceResult(AecoraCallGetAudioSamples, AECORA_NOT_READY, -1);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Aecora_GetAudioSamples(handle, frame), AECORA_NOT_READY);
  Aecora_TestForceResult(AecoraCallGetAudioSamples, 0, 0);
  Aecora_TestForceResult(AecoraCallPutAudioSamples, 9, 2);
  EXPECT_EQ(Aecora_PutAudioSamples(handle, 0, frame), 9);
  EXPECT_EQ(Aecora_PutAudioSamples(handle, 0, frame), 9);
  EXPECT_EQ(Aecora_PutAudioSamples(handle, 0, frame), AECORA_OK);
}

TEST_F(AecoraTest, ABurstsStandingSurplusIsDroppedOnlyWhereItIsQuiet)
{
  // A caller that put a burst ahead (as a writer catching up after a stall
  // does) and then keeps pace: quiet surplus frames go, so playback does not
  // lag the caller by the burst for the rest of the call; sound is never
  // dropped.
  struct Case {
    const char* name;
    double amplitude;
    bool surplusGoes;
  } cases[] = {
      {"quiet", 0, true},
      {"tone", 8000, false},
  };
  init->captureDevice = init->renderDevice = NullDeviceName;
  for (const Case& c : cases) {
    ASSERT_EQ(Aecora_InitAEC(&handle, &init, &status), AECORA_OK) << c.name;
    AecoraReadEvent* event = nullptr;
    ASSERT_EQ(Aecora_GetReadEvent(handle, &event), AECORA_OK);
    const size_t burst = 6, paced = 150;
    const std::vector<int16_t> far = ToneSamples(kRate, 440, (burst + paced) * kFrame, c.amplitude);
    for (size_t k = 0; k < burst; ++k)
      ASSERT_EQ(Aecora_PutAudioSamples(handle, 0, far.data() + k * kFrame), AECORA_OK);
    std::vector<int16_t> out(kFrame);
    for (size_t k = burst; k < burst + paced; ++k)
      ASSERT_TRUE(Exchange(event, far.data() + k * kFrame, out)) << c.name << " " << k;
    AecoraStatusRecord now{};
    Aecora_GetStatus(handle, &now);
    const size_t queued = burst + paced - now.framesPlayed - now.framesSkipped;
    if (c.surplusGoes) {
      // What stays queued: the frame just put and at most two frames of
      // slack for a late caller.
      EXPECT_LE(queued, 3u) << c.name << ": " << now.framesSkipped << " skipped";
    } else {
      EXPECT_EQ(now.framesSkipped, 0u) << c.name;
      // Every frame put is played once the caller stops.
      EXPECT_TRUE(WaitFor([&] {
        Aecora_GetStatus(handle, &now);
        return now.framesPlayed == burst + paced;
      })) << c.name
          << ": " << now.framesPlayed;
    }
    Aecora_FreeAEC(&handle);
  }
}
