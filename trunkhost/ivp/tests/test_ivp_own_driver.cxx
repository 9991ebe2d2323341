// A call's own audio driver (no audio back end): the audio processor action
// pumps a memory-backed driver on the IVP thread, loops audio back locally
// and remotely, and pauses and resumes its directions.
#include <testsupport/ivpCallFixture.h>

#include "../../ivpmedia/tests/mediaTestSignals.h"

#include <ptlib/tsamutex.h>

#include <algorithm>
#include <deque>
#include <string>

namespace {

using namespace ivpcall;
using mediatest::Level;

constexpr int kRate = 48000;
constexpr int kSamples = 960;  // 20 ms

// A device in memory: captured frames come from a list the test fills;
// played frames are kept. Playback happens only when the test grants a
// frame, so the test sets the pace of the mixed reads.
class MemoryDriver : public IVPMediaAudioDriver {
 public:
  ~MemoryDriver() override
  {
    Stop();
    for (ivp_frame* f : captured)
      destroy_ivp_frame(f, 501);
  }
  bool OpenInputDevice() override { return true; }
  bool OpenOutputDevice() override { return true; }
  int32_t GetOutputBufferSize() override
  {
    int g = grants.load();
    while (g > 0 && !grants.compare_exchange_weak(g, g - 1)) {
    }
    return g > 0 ? kSamples * 2 : -1;
  }
  ivp_frame* ReadFromDevice() override
  {
    TsaLockGuard hold(lock);
    if (captured.empty())
      return nullptr;
    ivp_frame* f = captured.front();
    captured.pop_front();
    return f;
  }
  int32_t WriteToDevice(ivp_frame* frame) override
  {
    TsaLockGuard hold(lock);
    played.push_back(Samples(frame->data + frame->data_offset, (frame->length - frame->data_offset) / 2));
    destroy_ivp_frame(frame, 502);
    return 1;
  }
  void Capture(ivp_frame* f)
  {
    TsaLockGuard hold(lock);
    captured.push_back(f);
  }
  size_t Played()
  {
    TsaLockGuard hold(lock);
    return played.size();
  }
  std::vector<int16_t> LastPlayed()
  {
    TsaLockGuard hold(lock);
    return played.empty() ? std::vector<int16_t>() : played.back();
  }

  std::atomic<int> grants{0};
  TsaMutex lock;
  std::deque<ivp_frame*> captured;
  std::vector<std::vector<int16_t>> played;
};

TsaMutex g_driversLock;
std::map<IVPConnection*, MemoryDriver*> g_drivers;

class MemoryAudioAction : public IVPAudioProcessorAction {
 public:
  using IVPAudioProcessorAction::IVPAudioProcessorAction;
  IVPMediaAudioDriver* CreateAudioDriver() override { return new MemoryDriver(); }
};

class OwnDriverConnection : public IVPConnection {
 public:
  using IVPConnection::IVPConnection;
  IVPAudioProcessorAction* CreateAudioProcessor(uint8_t ownDriver) override
  {
    return new MemoryAudioAction(this, ownDriver);
  }
  void SetAudioDriver(IVPMediaAudioDriver* driver) override
  {
    TsaLockGuard hold(g_driversLock);
    g_drivers[this] = static_cast<MemoryDriver*>(driver);
  }
};

class OwnDriverManager : public IVPManager {
 public:
  IVPConnection* CreateConnection(IVPProcessorAction* action) override { return new OwnDriverConnection(this, action); }
};

class OwnDriverCall : public CallFixture {
 protected:
  void SetUp() override
  {
    Begin(new OwnDriverManager(), nullptr);
    IVPConnection* placed = nullptr;
    OnIvpThread([&] { placed = manager->MakeCall(Parameters(0x40, 16000, 20, false), 0); });
    ASSERT_NE(placed, nullptr);
    // A connection sets its driver while its audio action starts and lists
    // the action only after that.
    ASSERT_TRUE(WaitFor([&] {
      TsaLockGuard hold(g_driversLock);
      return g_drivers.size() == 2 && std::all_of(g_drivers.begin(), g_drivers.end(), [](const auto& entry) {
               return entry.first->GetAudioProcessorAction() != nullptr;
             });
    }));
    for (auto& [connection, driver] : g_drivers)
      (connection == placed ? out : in) = {connection, driver, connection->GetAudioProcessorAction()};
    for (End* end : {&out, &in})
      ASSERT_TRUE(WaitFor([&] {
        ivpmedia_direct_ap* ap = end->action->GetAudioProcessor();
        return ap->incoming.load() != nullptr && ap->outgoing.load() != nullptr;
      }));
  }
  void TearDown() override
  {
    if (out.connection != nullptr) {
      EXPECT_TRUE(manager->HangUpConnection(out.connection));
      EXPECT_TRUE(WaitFor([&] { return manager->GetConnectionCount() == 0; }));
    }
    CallFixture::TearDown();
    delete manager;
    g_drivers.clear();
  }

  struct End {
    IVPConnection* connection = nullptr;
    MemoryDriver* driver = nullptr;
    IVPAudioProcessorAction* action = nullptr;
    ivpmedia_direct_ap* Ap() const { return action->GetAudioProcessor(); }
    uint32_t Received() const
    {
      ivpmedia_statistics s{};
      ivpmedia_get_statistics(Ap(), &s, false);
      return s.received;
    }
    uint32_t Sent() const
    {
      ivpmedia_statistics s{};
      ivpmedia_get_statistics(Ap(), &s, false);
      return s.sent;
    }
    /// One mixed read played (or looped back) by the action.
    void Play() const
    {
      driver->grants = 1;
      ASSERT_TRUE(WaitFor([&] { return driver->grants.load() == 0; }));
    }
  };
  End out, in;

  // Sets a call's loop-back mode and waits for the IVP thread's pass in
  // progress: a pass that read the mode before the change may still take a
  // frame the old way (a captured frame to the network).
  void SetLoopBackMode(const End& end, int32_t mode)
  {
    end.connection->SetLoopBackMode(mode);
    OnIvpThread([] {});
  }
};

TEST_F(OwnDriverCall, DriverRunsOnceAndLocalEchoStaysLocal)
{
  EXPECT_TRUE(out.driver->IsRunning());
  EXPECT_FALSE(out.driver->Start(false));  // already running
  for (int32_t mode : {2, 3}) {
    SCOPED_TRACE(mode);
    SetLoopBackMode(out, mode);
    const size_t before = out.driver->Played();
    const uint32_t sent = out.Sent();
    out.driver->Capture(Tone(kRate, kSamples, 1000, 8000, 0));
    ASSERT_TRUE(WaitFor([&] { return out.driver->Played() > before; }))
        << out.Sent() - sent << " frames went to the network";
    EXPECT_NEAR(Level(out.driver->LastPlayed(), 1000, kRate), 8000, 100);
    EXPECT_EQ(out.Sent(), sent);  // nothing went to the network
  }
  out.connection->SetLoopBackMode(0);
}

TEST_F(OwnDriverCall, RemoteEchoComesBackToTheCaller)
{
  SetLoopBackMode(in, 1);
  for (int i = 0; i < 20; ++i) {
    const uint32_t atIn = in.Received(), atOut = out.Received();
    out.driver->Capture(Tone(kRate, kSamples, 1000, 8000, int64_t(i) * kSamples));
    ASSERT_TRUE(WaitFor([&] { return in.Received() > atIn; })) << i;
    Advance(20);
    in.Play();  // echoed back to the network
    if (i >= 2) {
      ASSERT_TRUE(WaitFor([&] { return out.Received() > atOut; })) << i;
    }
    out.Play();
  }
  EXPECT_NEAR(Level(out.driver->LastPlayed(), 1000, kRate), 8000, 800);
  EXPECT_EQ(in.driver->Played(), 0u);  // the far end echoes; it plays nothing
}

TEST_F(OwnDriverCall, PauseAndResumeDirections)
{
  ivpmedia_direct_ap* ap = out.Ap();
  auto paused = [&] {
    return std::make_pair(ap->incoming.load()->paused.load() != 0, ap->outgoing.load()->paused.load() != 0);
  };
  const struct {
    bool pause;
    int32_t direction;
    bool incoming, outgoing;
  } steps[] = {{true, 5, false, false}, {true, 0, true, false}, {false, 0, false, false}, {true, 1, false, true},
               {true, 2, true, true},   {false, 7, true, true}, {false, 1, true, false},  {false, 2, false, false}};
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.pause ? "pause " : "resume ") + std::to_string(s.direction));
    EXPECT_TRUE(s.pause ? out.action->PauseMedia(s.direction) : out.action->ResumeMedia(s.direction));
    EXPECT_EQ(paused(), std::make_pair(s.incoming, s.outgoing));
  }
  out.connection->PauseMedia(IVP_MEDIA_BOTH);
  EXPECT_EQ(paused(), std::make_pair(true, true));
  out.connection->ResumeMedia(IVP_MEDIA_BOTH);
  EXPECT_EQ(paused(), std::make_pair(false, false));
}

}  // namespace
