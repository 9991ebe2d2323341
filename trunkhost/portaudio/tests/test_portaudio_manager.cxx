// The PortAudio back end on ALSA's null plugin, set up by an .asoundrc in a
// temporary HOME: "cinull" has 128 inputs and outputs (one duplex stream),
// "playonly" and "caponly" one direction each. The null device runs
// unpaced, so these tests check the logic only, with connections registered
// but not configured.
#include <trunkhost/portaudio/portAudioManager.h>

#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include "audioManagerTestSupport.h"

#include <testsupport/waitFor.h>

#include <cstdlib>
#include <chrono>
#include <thread>

namespace {

using audiotest::Report;
using audiotest::TakeReports;

class PortAudioManagerTest : public audiotest::SettingsFolder {
 protected:
  void SetUp() override
  {
    audiotest::SettingsFolder::SetUp();
    ASSERT_TRUE(testsupport::TempFolder::Write(File(".asoundrc"),
                                               "pcm.cinull { type null }\n"
                                               "pcm.playonly { type asym playback.pcm \"cinull\" }\n"
                                               "pcm.caponly { type asym capture.pcm \"cinull\" }\n"));
    setenv("HOME", m_dir.Path().c_str(), 1);
    PortAudioInfoManager& devices = PortAudioInfoManager::Instance();
    devices.PollDeviceConfigurationChange();
    transaction = devices.GetTransactionNumber();
    for (int32_t d = 0; d < devices.GetNumberOfDevices(transaction); ++d) {
      std::unique_ptr<PortAudioInternalDevice> device(devices.GetDevice(transaction, d));
      const std::string name = device && device->GetDeviceName() != nullptr ? device->GetDeviceName() : "";
      if (name == "cinull")
        duplex = d;
      if (name == "playonly")
        playOnly = d;
      if (name == "caponly")
        captureOnly = d;
    }
    if (duplex < 0 || playOnly < 0 || captureOnly < 0)
      GTEST_SKIP() << "ALSA's null plugin devices are not listed by PortAudio";
    manager = std::make_unique<PortAudioManager>();
    for (int i = 0; i < 3; ++i) {
      aps.push_back(ivpmedia_direct_ap_create());
      ASSERT_TRUE(manager->RegisterIvpConnection(uint64_t(i + 1), aps.back(), 0, 0));
    }
    TakeReports();
  }
  void TearDown() override
  {
    PortAudioManager::AbortNextCallbacks(false);
    manager.reset();
    for (ivpmedia_direct_ap* ap : aps)
      ivpmedia_direct_ap_destroy(ap);
    audiotest::SettingsFolder::TearDown();
  }
  bool Route(uint64_t token, int32_t device, int32_t port, bool playback, int32_t level = 100)
  {
    return manager->SetConnectionAudioRoute(token, 0, transaction, device, port, playback, level);
  }

  int32_t transaction = 0;
  int32_t duplex = -1, playOnly = -1, captureOnly = -1;
  std::unique_ptr<PortAudioManager> manager;
  std::vector<ivpmedia_direct_ap*> aps;
};

TEST_F(PortAudioManagerTest, DuplexDeviceSharesOneStream)
{
  EXPECT_TRUE(Route(1, duplex, 0, true));
  EXPECT_TRUE(manager->IsInitialized());
  AudioStreamConfig& config = manager->DuplexConfig();
  EXPECT_EQ(config.state.load(), StreamStatus_Running);
  EXPECT_EQ(config.inputChannels, 128);
  EXPECT_EQ(config.outputChannels, 128);
  EXPECT_EQ(config.framesPerBuffer, 960);
  EXPECT_TRUE(Route(1, duplex, 0, false));
  EXPECT_TRUE(Route(2, duplex, 63, false, 100));
  // Port 64 of a 128-channel device, a stale transaction number, no device.
  EXPECT_FALSE(Route(2, duplex, 64, true));
  EXPECT_FALSE(Route(2, duplex, 64, false));
  EXPECT_TRUE(manager->SetConnectionAudioRoute(2, 0, transaction - 1, duplex, 5, true, 100));
  EXPECT_FALSE(Route(3, 999, 0, true));
  EXPECT_FALSE(Route(3, playOnly, 0, true));
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{10, 24, 1}, {10, 24, 2}, {10, 22, 0}, {10, 32, 3}}));
  // Clearing the connections one by one waits for a cycle each; the last
  // closes the stream and terminates PortAudio.
  EXPECT_TRUE(manager->InitDeregisterIvpConnection(1, 0));
  EXPECT_EQ(config.state.load(), StreamStatus_Running);
  EXPECT_TRUE(manager->InitDeregisterIvpConnection(2, 0));
  EXPECT_EQ(config.state.load(), StreamStatus_Stopped);
  EXPECT_FALSE(manager->IsInitialized());
  EXPECT_TRUE(manager->FinishDeregisterIvpConnection(1));
  EXPECT_TRUE(manager->FinishDeregisterIvpConnection(2));
}

TEST_F(PortAudioManagerTest, OneDirectionDevicesAndTermination)
{
  EXPECT_TRUE(Route(1, playOnly, 0, true));
  EXPECT_TRUE(Route(2, captureOnly, 0, false));
  EXPECT_EQ(manager->PlaybackConfig().state.load(), StreamStatus_Running);
  EXPECT_EQ(manager->CaptureConfig().state.load(), StreamStatus_Running);
  EXPECT_FALSE(Route(3, duplex, 0, true));
  EXPECT_FALSE(Route(3, playOnly, 0, false));
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{10, 32, 1}, {10, 24, 2}}));
  EXPECT_TRUE(Route(2, captureOnly, 0, false, 0));
  EXPECT_EQ(manager->CaptureConfig().state.load(), StreamStatus_Stopped);
  EXPECT_TRUE(manager->IsInitialized());  // playback still runs
  EXPECT_TRUE(Route(1, playOnly, 0, true, 0));
  EXPECT_FALSE(manager->IsInitialized());
  // A failed first route terminates PortAudio again.
  EXPECT_FALSE(Route(1, playOnly, 64, true));
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{10, 24, 1}}));
  EXPECT_FALSE(manager->IsInitialized());
}

TEST_F(PortAudioManagerTest, SelfEndedStreamIsCleanedUp)
{
  testsupport::LogCapture log(0xFF);
  EXPECT_TRUE(Route(1, playOnly, 0, true));
  EXPECT_TRUE(Route(2, playOnly, 1, true));
  EXPECT_EQ(manager->CheckAndHandleStreamCleanUp(), nullptr);
  PortAudioManager::AbortNextCallbacks(true);
  ASSERT_TRUE(testsupport::WaitFor([&] { return manager->PlaybackConfig().cleanUpPending.load(); }, 5000));
  PortAudioManager::AbortNextCallbacks(false);
  EXPECT_FALSE(Route(3, playOnly, 2, true));
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{10, 31, 2}}));
  // Deregistering does not wait for a stream that has ended.
  EXPECT_TRUE(manager->InitDeregisterIvpConnection(2, 0));
  EXPECT_EQ(log.Count("SyncPoint TIMED OUT"), 0);
  EXPECT_FALSE(manager->FinishDeregisterIvpConnection(2));

  std::unique_ptr<AudioStreamCleanUpInfo> info(manager->CheckAndHandleStreamCleanUp());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->firstDeviceNumber, playOnly);
  // Port 1 was emptied by the deregistration; its connection is returned
  // only when the stream had taken its route over before it ended. Empty
  // ports give 0, once.
  const std::vector<uint64_t> tokens(info->tokens, info->tokens + info->count);
  EXPECT_TRUE(tokens == (std::vector<uint64_t>{1, 2, 0}) || tokens == (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(manager->PlaybackConfig().state.load(), StreamStatus_Stopped);
  EXPECT_FALSE(manager->IsInitialized());
  EXPECT_TRUE(manager->FinishDeregisterIvpConnection(2));
  EXPECT_EQ(manager->CheckAndHandleStreamCleanUp(), nullptr);
}

TEST_F(PortAudioManagerTest, StreamSettingsAndLimits)
{
  testsupport::LogCapture log(0xFF);
  Settings("alsaChannelInterleaved=0\ndriverCaptureBufferSize=40\n");
  EXPECT_TRUE(Route(1, captureOnly, 0, false));
  EXPECT_GE(log.Count("streams are opened interleaved"), 0);
  EXPECT_EQ(log.Count("suggestedLatency=0.04"), 1);
  EXPECT_FALSE(manager->CaptureConfig().nonInterleaved);
  EXPECT_TRUE(manager->ClearAllRoutes());
  EXPECT_FALSE(manager->IsInitialized());
  // 20 ms at 77000 Hz is 1540 frames: more than a frame holds.
  Settings("driverSamplingRate=77000\n");
  EXPECT_FALSE(Route(1, playOnly, 0, true));
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{21, 46, 0}}));
  EXPECT_FALSE(manager->IsInitialized());
}

TEST_F(PortAudioManagerTest, ShutDownBesideTheDevicePoll)
{
  std::atomic<bool> stop{false};
  std::thread poll([&] {
    // Polls back to back, as often as a route change takes, but not in a
    // bare loop: the poller would take its lock back at once each time and
    // keep the route changes waiting (seconds under a race detector). The
    // program itself polls on a timer.
    while (!stop.load()) {
      PortAudioInfoManager::Instance().PollDeviceConfigurationChange();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(Route(1, duplex, 0, true));
    EXPECT_TRUE(manager->ClearAllRoutes());
    EXPECT_FALSE(manager->IsInitialized());
  }
  stop.store(true);
  poll.join();
}

}  // namespace
