// The PC sound channel: early returns of a channel that is not ready, level
// statistics, the no-audio detector, and the kind-0 path through the media
// synchroniser with an Abort from another thread.
#include <mediaengine/mediaSynchronizer.h>
#include <mediaengine/panelCore.h>
#include <mediaengine/soundChannel.h>
#include <platform/sound/soundDevices.h>
#include <testsupport/audioSignals.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

class ChannelRecordingCore : public IPanelCore {
 public:
  ChannelRecordingCore() { IPanelCore::Install(this); }
  ~ChannelRecordingCore() override { IPanelCore::Install(nullptr); }
  void AudioDetectionNotify(int flag) override
  {
    TsaLockGuard guard(mutex);
    flags.push_back(flag);
  }
  std::vector<int> Flags()
  {
    TsaLockGuard guard(mutex);
    return flags;
  }
  TsaMutex mutex;
  std::vector<int> flags;
};

class SoundChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PlatformSound::RegisterDrivers(); }
};

std::vector<int16_t> Constant(int16_t value, size_t n = 320)
{
  return std::vector<int16_t>(n, value);
}

}  // namespace

TEST_F(SoundChannelTest, AChannelThatIsNotReadyReturnsAtOnceWithoutTouchingTheDevice)
{
  PPelmarinSoundChannel never(5);
  EXPECT_TRUE(never.Close());  // never opened
  PPelmarinSoundChannel channel(5);
  ASSERT_TRUE(channel.Open(PlatformSound::NullDeviceName, PSoundChannel::Recorder, 1, 16000, 16));
  EXPECT_TRUE(channel.IsOpened());
  EXPECT_FALSE(channel.IsReady());
  std::vector<int16_t> buffer = Constant(77);
  EXPECT_TRUE(channel.Read(buffer.data(), 640));
  EXPECT_EQ(channel.GetLastReadCount(), 0);
  EXPECT_EQ(buffer[0], 77);  // untouched
  EXPECT_TRUE(channel.Abort());  // not ready: nothing to reset
  // Once ready, reads reach the device.
  EXPECT_TRUE(channel.SetBuffers(640, 3));
  EXPECT_TRUE(channel.IsReady());
  EXPECT_TRUE(channel.Read(buffer.data(), 640));
  EXPECT_EQ(channel.GetLastReadCount(), 640);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_TRUE(channel.Close());
  EXPECT_FALSE(channel.IsOpened());
}

TEST_F(SoundChannelTest, LevelStatisticsRestartTheirWindowEveryNineteenFrames)
{
  PPelmarinSoundChannel channel(5);
  // Twenty frames of mean 100, then one of mean 400: (100 + 400) / 2.
  for (int i = 0; i < 20; ++i)
    channel.WriteMonitor(Constant(100).data(), 640);
  int average = 0, peak = 0, minimum = 0;
  channel.GetOutputVolumeStatistics(average, peak, minimum);
  EXPECT_EQ(average, 100 * 100 / 32767);
  std::vector<int16_t> mixed = Constant(400);
  channel.WriteMonitor(mixed.data(), 640);
  channel.GetOutputVolumeStatistics(average, peak, minimum);
  EXPECT_EQ(average, 250 * 100 / 32767);
  // Full scale reads 100, half scale 49; the peak and minimum restarted with the 21st frame.
  PPelmarinSoundChannel full(5);
  for (int i = 0; i < 21; ++i)
    full.WriteMonitor(Constant(i < 20 ? 32767 : 16383).data(), 640);
  full.GetOutputVolumeStatistics(average, peak, minimum);
  EXPECT_EQ(peak, 49);
  EXPECT_EQ(minimum, 49);
  PPelmarinSoundChannel top(5);
  top.WriteMonitor(Constant(-32768).data(), 640);
  top.GetOutputVolumeStatistics(average, peak, minimum);
  EXPECT_EQ(peak, 100);
  EXPECT_TRUE(top.GetVolumeStatistics(average, peak, minimum));  // a player reports its output
  EXPECT_EQ(peak, 100);
}

TEST_F(SoundChannelTest, NoAudioIsReportedWithThe81stQuietFrameAndRecoveryOnce)
{
  ChannelRecordingCore core;
  PPelmarinSoundChannel channel(5);
  // A frame with exactly nine samples above 25 is quiet.
  std::vector<int16_t> nineLoud = Constant(0);
  std::fill_n(nineLoud.begin(), 9, int16_t(26));

  EXPECT_TRUE(channel.SetAudioDetection(true));
  EXPECT_EQ(core.Flags(), std::vector<int>{1});  // switching on clears any indication
  for (int i = 1; i <= 80; ++i)
    channel.ReadMonitor((i % 2 ? Constant(0) : nineLoud).data(), 640);
  EXPECT_EQ(core.Flags(), std::vector<int>{1});
  channel.ReadMonitor(Constant(0).data(), 640);  // the 81st
  EXPECT_EQ(core.Flags(), (std::vector<int>{1, 0}));
  channel.ReadMonitor(Constant(26).data(), 640);  // 320 samples of 26: loud
  EXPECT_EQ(core.Flags(), (std::vector<int>{1, 0, 1}));
  for (int i = 0; i < 200; ++i)
    channel.ReadMonitor(Constant(0).data(), 640);
  EXPECT_EQ(core.Flags(), (std::vector<int>{1, 0, 1}));  // not again until switched on anew

  // A loud frame while watching ends the watch without a report.
  channel.SetAudioDetection(true);
  for (int i = 0; i < 30; ++i)
    channel.ReadMonitor(Constant(0).data(), 640);
  channel.ReadMonitor(Constant(1000).data(), 640);
  for (int i = 0; i < 100; ++i)
    channel.ReadMonitor(Constant(0).data(), 640);
  EXPECT_EQ(core.Flags(), (std::vector<int>{1, 0, 1, 1}));
  channel.SetAudioDetection(false);
}

TEST_F(SoundChannelTest, KindZeroCouplesPlaybackAndCaptureAndAbortStopsAWaitingRead)
{
  PPelmarinSoundChannel player(0), recorder(0);
  // A player write before the synchroniser is initialised is dropped.
  ASSERT_TRUE(player.Open(PlatformSound::NullDeviceName, PSoundChannel::Player, 1, 16000, 16));
  ASSERT_TRUE(recorder.Open(PlatformSound::NullDeviceName, PSoundChannel::Recorder, 1, 16000, 16));
  player.SetBuffers(640, 3);
  EXPECT_FALSE(player.IsReady());
  std::vector<int16_t> tone = ToneSamples(16000, 440, 320, 8000), frame(320);
  EXPECT_TRUE(player.Write(tone.data(), 640));
  EXPECT_EQ(player.GetLastWriteCount(), 0);
  // The recorder's buffers initialise the synchroniser, which readies both.
  recorder.SetBuffers(640, 3);
  EXPECT_TRUE(recorder.IsReady());
  EXPECT_TRUE(player.IsReady());
  CMediaSynchronizer* sync = GetMediaSynchronizer(0);
  EXPECT_EQ(sync->GetState(), 0);

  // Playback and capture in lock-step on two threads.
  std::atomic<bool> stop{false};
  std::thread playback([&] {
    while (!stop)
      player.Write(tone.data(), 640);
  });
  int delivered = 0;
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(recorder.Read(frame.data(), 640));
    if (recorder.GetLastReadCount() == 640)
      ++delivered;
  }
  EXPECT_GE(delivered, 15);
  stop = true;
  playback.join();

  // With no playback the capture read waits for it; an Abort from another thread ends the wait.
  for (int i = 0; i < 30 && recorder.GetLastReadCount() != 0; ++i)
    recorder.Read(frame.data(), 640);  // what was queued is used up first
  ASSERT_EQ(recorder.GetLastReadCount(), 0);
  auto reader = std::async(std::launch::async, [&] {
    recorder.Read(frame.data(), 640);
    return recorder.GetLastReadCount();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  recorder.Abort();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get(), 0);
  recorder.Close();
  player.Close();
  EXPECT_EQ(sync->GetState(), -1);
}
