// A manager calling itself on loopback: the manager on an ephemeral port,
// the scheduler (the IVP thread) on a thread of its own, the engine's clock
// moved by the test, and an audio back end that records registrations and
// whose audio the test pumps. CTest runs each test in a process of its own,
// but the ThreadSanitizer pass runs a program whole: a test must not rely on
// the engine's process-wide parts starting fresh.
#pragma once

#include <trunkhost/ivp/ivpAudioProcessorAction.h>
#include <trunkhost/ivp/ivpConnection.h>
#include <trunkhost/ivp/ivpManager.h>

#include <trunkhost/ivpmedia/ivpMediaAudioDriver.h>
#include <trunkhost/ivpmedia/ivpMediaAudioDriverManager.h>
#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include <trunkhost/ivpCallTable.h>

#include <basekit/fcScheduler.h>

#include <gtest/gtest.h>

#include <testsupport/ivpEngine.h>
#include <testsupport/waitFor.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ivpcall {

using testsupport::WaitFor;

inline std::atomic<uint64_t> g_nowUs{1000000000};
inline uint64_t TestClock()
{
  return g_nowUs.load();
}
inline void Advance(int ms)
{
  g_nowUs += uint64_t(ms) * 1000;
}

/// A captured frame of PCM at offset 17: a tone.
inline ivp_frame* Tone(int rate, int samples, double hz, double amplitude, int64_t start)
{
  ivp_frame* f = new_ivp_frame(1);
  f->data_offset = IVP_MINI_HEADER_SIZE;
  f->read_offset = 0;
  f->length = IVP_MINI_HEADER_SIZE + samples * 2;
  for (int i = 0; i < samples; ++i) {
    const int16_t s = int16_t(amplitude * std::sin(2 * M_PI * hz * double(start + i) / rate));
    std::memcpy(f->data + IVP_MINI_HEADER_SIZE + 2 * i, &s, 2);
  }
  return f;
}

inline std::vector<int16_t> Samples(const uint8_t* bytes, int32_t count)
{
  std::vector<int16_t> out(size_t(count), 0);
  std::memcpy(out.data(), bytes, size_t(count) * 2);
  return out;
}

/// The audio back end: the base's registration, recorded, with an optional
/// refusal; the test pumps the registered media states under its lock.
class TestAudioManager : public IVPMediaAudioDriverManager {
 public:
  bool RegisterIvpConnection(uint64_t token, ivpmedia_direct_ap* ap, int32_t a, int32_t b) override
  {
    TsaLockGuard hold(lock);
    ++registrations;
    if (refuse || !IVPMediaAudioDriverManager::RegisterIvpConnection(token, ap, a, b))
      return false;
    aps[token] = ap;
    return true;
  }
  bool InitDeregisterIvpConnection(uint64_t token, uint32_t id) override
  {
    TsaLockGuard hold(lock);
    ++deregistrations;
    aps.erase(token);
    return IVPMediaAudioDriverManager::InitDeregisterIvpConnection(token, id);
  }
  bool FinishDeregisterIvpConnection(uint64_t token) override
  {
    ++finishPolls;
    return IVPMediaAudioDriverManager::FinishDeregisterIvpConnection(token);
  }
  int32_t GetDriverSamplingRate(int32_t) override { return 48000; }
  size_t Registered()
  {
    TsaLockGuard hold(lock);
    return aps.size();
  }

  TsaMutex lock;
  std::map<uint64_t, ivpmedia_direct_ap*> aps;
  bool refuse = false;
  std::atomic<int> registrations{0}, deregistrations{0}, finishPolls{0};
};

class CallFixture : public testing::Test {
 protected:
  /// Starts the manager (with or without an audio back end) and the IVP
  /// thread, the engine's clock moved by the test.
  void Begin(IVPManager* m, IVPMediaAudioDriverManager* audio)
  {
    FCClock::SetSource(&TestClock);
    BeginOnTheRealClock(m, audio);
  }
  /// The same with the engine on the real clock, for calls whose ends run in
  /// real time.
  void BeginOnTheRealClock(IVPManager* m, IVPMediaAudioDriverManager* audio)
  {
    manager = m;
    IVPManager::SetInstance(manager);
    FCScheduler::Instance().Restart();
    ASSERT_TRUE(manager->Start(audio));
    FCScheduler::Instance().SetSchedulerIntervalInMs(1);
    ivp = std::thread([this] { manager->RunScheduler(); });
  }
  void TearDown() override
  {
    if (ivp.joinable()) {
      FCScheduler::Instance().Terminate();
      ivp.join();
    }
    IVPManager::SetInstance(nullptr);
    FCClock::SetSource(nullptr);
  }

  /// Hangs up every call, waits until they are gone and lets the IVP thread
  /// run twice, so the released engines are collected before the scheduler
  /// stops.
  void ReleaseAllCalls()
  {
    manager->HangUpAllConnections();
    EXPECT_TRUE(WaitFor([&] { return manager->GetConnectionCount() == 0; }, 10000));
    OnIvpThread([] {});
    OnIvpThread([] {});
  }

  IVPConnectionParameters Parameters(uint16_t family, uint16_t rate, uint16_t v3, bool encrypted, uint8_t level = 0)
  {
    IVPConnectionParameters p;
    p.userId = 77;
    p.userName = "panel7";
    p.remoteHost = "127.0.0.1";
    p.remotePort = manager->GetPort();
    p.encryption = encrypted ? 1 : 0;
    p.key = IVP_DEFAULT_CANDIDATE_KEY;
    p.protectionLevel = level;
    p.callingName = "Studio";
    p.format = family;
    p.samplingRate = rate;
    p.provisioning[2] = v3;
    return p;
  }

  /// Calls on the IVP thread and waits for it.
  template <typename F>
  void OnIvpThread(F fn)
  {
    std::atomic<bool> done{false};
    struct Once : FCAction {
      Once(F& f, std::atomic<bool>& d) : FCAction("TestStep", 0), fn(f), flag(d) { Register(); }
      int Run() override
      {
        fn();
        flag = true;
        return 0;
      }
      F& fn;
      std::atomic<bool>& flag;
    };
    new Once(fn, done);
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  }

  IVPManager* manager = nullptr;
  std::thread ivp;
};

}  // namespace ivpcall
