// The echo-cancelling sound channel pair and its driver over the Aecora
// stand-in on an echo-loop device: reads wait for the first playback frame,
// unchanged settings keep the canceller, and every failure of the library
// reaches its error path (forced through the stand-in's test hook).
#include <mediaengine/aecoraSoundChannel.h>
#include <platform/sound/soundDevices.h>
#include <testsupport/audioSignals.h>

#include <keystation/config.h>
#include <ptlib/config.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

using namespace testsupport;

namespace {

constexpr const char* kLoop = "aecora channel loop";

class AecoraChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PlatformSound::RegisterDrivers(); }

  void SetUp() override
  {
    char pattern[] = "/tmp/ks_aecchXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    store = std::make_unique<PConfig>(PString(folder + "/softpanel.ini"), PString("Settings"));
    PelmarinConfig::Instance().SetConfig(store.get());
    PlatformSound::EchoLoopSettings settings;
    settings.nearEnd = ToneSamples(16000, 440, 16000, 3000);
    PlatformSound::InstallEchoLoop(kLoop, settings);
  }

  void TearDown() override
  {
    player.reset();
    recorder.reset();
    for (int c = 0; c < AecoraCallCount; ++c)
      Aecora_TestForceResult(static_cast<AecoraCall>(c), 0, 0);
    PlatformSound::RemoveEchoLoop(kLoop);
    PelmarinConfig::Instance().SetConfig(nullptr);
    store.reset();
    std::remove((folder + "/softpanel.ini").c_str());
    rmdir(folder.c_str());
  }

  // The player first (it only opens its utility channel), then the recorder,
  // which initialises the canceller.
  bool OpenPair()
  {
    player = std::make_unique<PPelmarinSoundChannelAecora>(kLoop, 2);
    recorder = std::make_unique<PPelmarinSoundChannelAecora>(kLoop, 2);
    return player->Open(kLoop, PSoundChannel::Player, 1, 16000, 16) &&
        recorder->Open(kLoop, PSoundChannel::Recorder, 1, 16000, 16);
  }

  // Plays frames on another thread while reading n frames; the byte counts read.
  std::vector<PINDEX> Exchange(int n)
  {
    std::atomic<bool> done{false};
    auto writer = std::async(std::launch::async, [&] {
      std::vector<int16_t> far = ToneSamples(16000, 1000, 320, 3000);
      while (!done)
        player->Write(far.data(), 640);
    });
    std::vector<PINDEX> counts;
    int16_t frame[320];
    for (int i = 0; i < n; ++i) {
      recorder->Read(frame, sizeof frame);
      counts.push_back(recorder->GetLastReadCount());
    }
    done = true;
    writer.get();
    return counts;
  }

  std::string folder;
  std::unique_ptr<PConfig> store;
  std::unique_ptr<PPelmarinSoundChannelAecora> player, recorder;
};

}  // namespace

TEST_F(AecoraChannelTest, ReadsWaitForPlaybackAndUnchangedSettingsKeepTheCanceller)
{
  ASSERT_TRUE(OpenPair());
  CAecoraHandler* handler = GetAecoraHandler();
  EXPECT_TRUE(handler->IsInitialised());
  EXPECT_TRUE(recorder->IsReady());
  const unsigned inits = handler->GetInitCount();

  // Nothing played yet: the read returns at once with nothing.
  int16_t frame[320];
  EXPECT_TRUE(recorder->Read(frame, sizeof frame));
  EXPECT_EQ(recorder->GetLastReadCount(), 0);

  // The same buffers again re-readies without a new canceller.
  EXPECT_TRUE(recorder->SetBuffers(640, 3));
  EXPECT_EQ(handler->GetInitCount(), inits);

  // Once playback runs, every read hands out one cleaned 20 ms frame.
  // Reads before the writer thread's first frame (late on a loaded
  // machine) still return at once with nothing; they are not counted.
  const std::vector<PINDEX> counts = Exchange(40);
  auto first = std::find(counts.begin(), counts.end(), PINDEX(640));
  ASSERT_LE(first - counts.begin(), 15);
  const long running = counts.end() - first;
  const long whole = std::count(first, counts.end(), PINDEX(640));
  EXPECT_GE(whole, running - 2);

  // 40 ms frames are another frame length: a new canceller.
  EXPECT_TRUE(recorder->SetBuffers(1280, 3));
  EXPECT_EQ(handler->GetInitCount(), inits + 1);

  // Volume goes to the utility channel, which keeps and reports it.
  EXPECT_TRUE(recorder->SetVolume(35));
  unsigned volume = 0;
  EXPECT_TRUE(recorder->GetVolume(volume));
  EXPECT_EQ(volume, 35u);

  recorder->Close();
  EXPECT_FALSE(handler->IsInitialised());
}

TEST_F(AecoraChannelTest, FailedInitialisationFailsTheOpenAndOnlyALibraryErrorSwitchesEchoCancellingOff)
{
  // A tail the library limits gives an initialisation with warnings (1).
  struct Case {
    AecoraCall call;
    int result;  // forced once; 0: none
    unsigned tail;
    bool opens;
    bool echoCancelAfter;
  } cases[] = {
      {AecoraCallCreateStructures, AECORA_ERR_MEMORY, 256, false, true},
      {AecoraCallInitAEC, 0, 2000, true, true},
      {AecoraCallInitAEC, AECORA_ERR_ARGUMENT, 256, false, false},
      {AecoraCallGetReadEvent, AECORA_ERR_FAILED, 256, false, true},
  };
  PelmarinConfig& config = PelmarinConfig::Instance();
  for (const Case& c : cases) {
    config.EnableEchoCancel(true);
    config.SetEchoTail(c.tail);
    if (c.result != 0)
      Aecora_TestForceResult(c.call, c.result, 1);
    EXPECT_EQ(OpenPair(), c.opens) << c.call << "/" << c.result;
    EXPECT_EQ(GetAecoraHandler()->IsInitialised(), c.opens) << c.call << "/" << c.result;
    EXPECT_EQ(config.IsEchoCancelEnabled(), c.echoCancelAfter) << c.call << "/" << c.result;
    Aecora_TestForceResult(c.call, 0, 0);
    player.reset();
    recorder.reset();
  }
  config.EnableEchoCancel(true);
  config.SetEchoTail(256);
}

TEST_F(AecoraChannelTest, ReadAndPutFailuresFailTheCallUntilTheNextStart)
{
  ASSERT_TRUE(OpenPair());
  CAecoraHandler* handler = GetAecoraHandler();
  ASSERT_GE(Exchange(3).size(), 3u);
  std::vector<int16_t> far(320, 1000);

  // Refused with 16: dropped silently; any other result fails the write.
  Aecora_TestForceResult(AecoraCallPutAudioSamples, AECORA_NOT_READY, 1);
  EXPECT_TRUE(player->Write(far.data(), 640));
  EXPECT_EQ(player->GetLastWriteCount(), 0);
  Aecora_TestForceResult(AecoraCallPutAudioSamples, AECORA_ERR_FAILED, 1);
  EXPECT_FALSE(player->Write(far.data(), 640));
  EXPECT_EQ(player->GetLastWriteCount(), 0);
  EXPECT_FALSE(handler->HasFailed());  // a failed put does not mark the driver
  EXPECT_TRUE(player->Write(far.data(), 640));
  EXPECT_EQ(player->GetLastWriteCount(), 640);

  // Sixteen ten times without the read event: the read fails with 999 and
  // the driver stays failed for reads and writes until it starts again.
  Aecora_TestForceResult(AecoraCallGetAudioSamples, AECORA_NOT_READY, -1);
  Aecora_TestForceResult(AecoraCallReadEventWait, 0, -1);
  int16_t frame[320];
  EXPECT_FALSE(recorder->Read(frame, sizeof frame));
  EXPECT_EQ(recorder->GetLastReadCount(), 0);
  EXPECT_TRUE(handler->HasFailed());
  EXPECT_FALSE(player->Write(far.data(), 640));
  Aecora_TestForceResult(AecoraCallGetAudioSamples, 0, 0);
  Aecora_TestForceResult(AecoraCallReadEventWait, 0, 0);
  handler->Stop();
  handler->Start();
  EXPECT_FALSE(handler->HasFailed());

  // Any other read result fails the read at once.
  Aecora_TestForceResult(AecoraCallGetAudioSamples, AECORA_ERR_DEVICE, 1);
  EXPECT_FALSE(recorder->Read(frame, sizeof frame));
  EXPECT_TRUE(handler->HasFailed());
  handler->Start();  // running still: nothing changes
  EXPECT_TRUE(handler->HasFailed());
  handler->Stop();
  handler->Start();
  EXPECT_TRUE(player->Write(far.data(), 640));
}
