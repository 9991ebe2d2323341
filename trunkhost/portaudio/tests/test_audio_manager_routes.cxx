// The route rules shared by every audio back end, over a manager whose
// streams open and close without a device (duplex devices included), and
// the hand-over of route changes to a stream's callback.
#include <trunkhost/portaudio/trunkhostAudioManager.h>

#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include "audioManagerTestSupport.h"

#include <thread>

namespace {

using audiotest::Report;
using audiotest::TakeReports;

// Streams that open at once and close at once: the logic alone.
class LogicManager : public TrunkhostAudioManager {
 public:
  LogicManager()
      : TrunkhostAudioManager(new AudioStreamConfig(this), new AudioStreamConfig(this), new AudioStreamConfig(this))
  {}
  ~LogicManager() override { ShutDownStreams(); }

  bool Route(uint64_t token, int32_t device, int32_t port, bool playback, int32_t level, bool duplex)
  {
    FCMutexLock route(m_routeLock);
    return SetConnectionAudioRouteCommon(token, 0, 112, device, port, playback, level, FindEntry(token), 4, 4, duplex);
  }
  bool OpenStream(int32_t, int32_t direction, int32_t device, double rate, int32_t frames) override
  {
    audiotest::OpenWithoutDevice(Config(direction), direction, device, rate, frames,
                                 direction == StreamDirection_Playback ? 0 : 4,
                                 direction == StreamDirection_Capture ? 0 : 4);
    opened.push_back(direction);
    return true;
  }
  bool CloseStream(int32_t direction) override
  {
    Config(direction).ResetStreamConfig();
    closed.push_back(direction);
    return true;
  }
  AudioStreamConfig& Config(int32_t direction)
  {
    return direction == StreamDirection_Capture ? CaptureConfig()
        : direction == StreamDirection_Playback ? PlaybackConfig()
                                                : DuplexConfig();
  }

  std::vector<int32_t> opened;
  std::vector<int32_t> closed;
};

class AudioManagerRoutesTest : public audiotest::SettingsFolder {
 protected:
  void SetUp() override
  {
    audiotest::SettingsFolder::SetUp();
    for (int i = 0; i < 4; ++i) {
      aps.push_back(ivpmedia_direct_ap_create());
      ASSERT_TRUE(manager.RegisterIvpConnection(uint64_t(i + 1), aps.back(), 0, 0));
    }
  }
  void TearDown() override
  {
    manager.ClearAllRoutes();
    for (ivpmedia_direct_ap* ap : aps)
      ivpmedia_direct_ap_destroy(ap);
    audiotest::SettingsFolder::TearDown();
  }

  LogicManager manager;
  std::vector<ivpmedia_direct_ap*> aps;
};

TEST_F(AudioManagerRoutesTest, RouteRulesAndTheirReports)
{
  const struct Step {
    uint64_t token;
    int32_t device, port;
    bool playback;
    int32_t level;
    bool duplex;
    bool result;
    std::vector<Report> reports;
  } steps[] = {
      // Playback-only device 2: the first route opens, a second connection joins.
      {1, 2, 1, true, 100, false, true, {}},
      {2, 2, 0, true, 1, false, true, {}},
      {1, 2, 3, true, 100, false, false, {{10, 34, 3}}},
      {3, 5, 2, true, 100, false, false, {{10, 32, 4}}},
      {3, 7, 0, false, 100, true, false, {{10, 32, 1}}},
      // Capture-only device 3 beside it.
      {3, 3, 0, false, 100, false, true, {}},
      {3, 3, 1, false, 100, false, false, {{10, 34, 4}}},
      {4, 6, 1, false, 100, false, false, {{10, 32, 6}}},
      // Removing: an empty port answers false; the last route closes.
      {1, 2, 3, true, 0, false, false, {}},
      {1, 2, 1, true, 0, false, true, {}},
      {2, 2, 0, true, -5, false, true, {}},
      {3, 3, 0, false, 0, false, true, {}},
      // Duplex device 7.
      {1, 7, 0, true, 100, true, true, {}},
      {1, 7, 1, true, 100, true, false, {{10, 34, 1}}},
      {1, 7, 0, false, 100, true, true, {}},
      {1, 7, 2, false, 100, true, false, {{10, 34, 2}}},
      {2, 8, 0, true, 100, true, false, {{10, 32, 2}}},
      {2, 2, 0, true, 100, false, false, {{10, 32, 3}}},
      {2, 3, 0, false, 100, false, false, {{10, 32, 5}}},
      // A port holding another connection is taken over.
      {2, 7, 0, true, 100, true, true, {}},
  };
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(manager.Route(s.token, s.device, s.port, s.playback, s.level, s.duplex), s.result) << "step " << i;
    EXPECT_EQ(TakeReports(), s.reports) << "step " << i;
    ++i;
  }
  EXPECT_EQ(manager.opened, (std::vector<int32_t>{2, 1, 3}));
  EXPECT_EQ(manager.closed, (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(manager.DuplexConfig().pendingOutput[0], manager.FindEntry(2));
  EXPECT_EQ(manager.DuplexConfig().pendingInput[0], manager.FindEntry(1));

  // Closing or waiting for clean-up: refused without touching the tables.
  manager.DuplexConfig().cleanUpPending.store(true);
  EXPECT_FALSE(manager.Route(3, 7, 3, true, 100, true));
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{10, 31, 1}}));
  EXPECT_EQ(manager.DuplexConfig().pendingOutput[3], nullptr);
  manager.DuplexConfig().cleanUpPending.store(false);

  // Registration twice is refused and reported.
  EXPECT_FALSE(manager.RegisterIvpConnection(1, aps[0], 0, 0));
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{3, 11, 0}}));
}

TEST_F(AudioManagerRoutesTest, DeregistrationWaitsForTheCallback)
{
  testsupport::LogCapture log;
  ASSERT_TRUE(manager.Route(1, 2, 0, true, 100, false));
  ASSERT_TRUE(manager.Route(2, 2, 1, true, 100, false));
  AudioStreamConfig& playback = manager.PlaybackConfig();
  playback.TakeRouteChangesOver();
  EXPECT_EQ(playback.activeOutput[0], manager.FindEntry(1));

  // A callback that keeps cycling answers the wait at its next cycle.
  std::atomic<bool> stop{false};
  std::thread callback([&] {
    while (!stop.load()) {
      playback.TakeRouteChangesOver();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  EXPECT_TRUE(manager.InitDeregisterIvpConnection(1, 0));
  stop.store(true);
  callback.join();
  EXPECT_EQ(log.Count("SyncPoint TIMED OUT"), 0);
  EXPECT_EQ(playback.activeOutput[0], nullptr);
  EXPECT_EQ(playback.activeOutput[1], manager.FindEntry(2));
  EXPECT_TRUE(manager.closed.empty());  // another connection remains

  EXPECT_FALSE(manager.FinishDeregisterIvpConnection(2));  // never flagged
  EXPECT_TRUE(manager.FinishDeregisterIvpConnection(1));
  EXPECT_FALSE(manager.FinishDeregisterIvpConnection(1));
  EXPECT_EQ(manager.FindEntry(1), nullptr);

  // Without a callback the wait gives up after 300 ms, and the entry stays
  // until a cycle has taken the change over.
  EXPECT_TRUE(manager.InitDeregisterIvpConnection(2, 0));
  EXPECT_EQ(log.Count("playback stream SyncPoint TIMED OUT"), 1);
  EXPECT_EQ(manager.closed, (std::vector<int32_t>{2}));
  manager.PlaybackConfig().routesChanged.store(true);
  EXPECT_FALSE(manager.FinishDeregisterIvpConnection(2));
  manager.PlaybackConfig().TakeRouteChangesOver();
  EXPECT_TRUE(manager.FinishDeregisterIvpConnection(2));

  EXPECT_FALSE(manager.ClearAllRoutesOfConnection(77, 0));
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{11, 15, 0}}));
}

TEST_F(AudioManagerRoutesTest, CleanUpRecordAndSettingsPassThrough)
{
  ASSERT_TRUE(manager.Route(1, 7, 0, true, 100, true));
  ASSERT_TRUE(manager.Route(2, 7, 1, false, 100, true));
  manager.DuplexConfig().TakeRouteChangesOver();
  ASSERT_TRUE(manager.Route(1, 7, 2, false, 100, true));  // pending only
  AudioStreamCleanUpInfo info;
  info.AddStreamConnections(manager.DuplexConfig());
  EXPECT_EQ(info.firstDeviceNumber, 7);
  EXPECT_EQ(info.secondDeviceNumber, -1);
  // Empty ports count as token 0, once.
  ASSERT_EQ(info.count, 3u);
  EXPECT_EQ(info.tokens[0], 0u);
  EXPECT_EQ(info.tokens[1], 2u);
  EXPECT_EQ(info.tokens[2], 1u);
  info.AddStreamConnections(manager.CaptureConfig());
  EXPECT_EQ(info.secondDeviceNumber, -1);  // a stopped stream has no device

  Settings("codec=32\n[Connection]\nlossProtectionLevel=2\n");
  EXPECT_EQ(manager.GetRecoveryRange(), 18);
  EXPECT_EQ(manager.GetDriverSamplingRate(8000), 48000);
  EXPECT_EQ(manager.GetJbMaximumBuffer(), 64);
  Settings("audioManagerType=2\n");
  EXPECT_EQ(TrunkhostAudioManager::Create(), nullptr);
}

}  // namespace
