// bench-link: ks_testsupport_thlink ks_testsupport_link th_ivpdata th_message th_ivp th_ivpmedia th_core
//
// The trunk host's data link on scheduler actions.
// - CPU per message through one link on the in-memory pair with scheduler
//   passes back to back, against the panel's threaded link on its in-memory
//   pair with the same messages (goal: at most 1.0x the panel's).
// - Messages per pass at the 3 ms pass while the send queue holds any (goal:
//   at least 0.9; one new I-frame per framer run is the ceiling).
// - Send to the far side's OnReceive over a loopback IVP call, in passes of
//   the pass interval measured in the same run (an empty action's
//   wake-to-wake time; goal: median at most 2, p99 at most 4).
// - 64 idle links: the scheduler thread's CPU per second against the same
//   scheduler without links (goal: at most 1.05x).
#include <trunkhost/ivp/ivpConnection.h>
#include <trunkhost/ivp/data/ivpDataConnection.h>
#include <trunkhost/ivp/data/ivpDataEndpoint.h>
#include <trunkhost/ivp/ivpManager.h>
#include <trunkhost/message/dataFrameBuilder.h>
#include <trunkhost/message/kxMsg1x8.h>

#include <testsupport/memoryLink.h>
#include <testsupport/schedulerThread.h>
#include <testsupport/trunkhostLink.h>

#include "benchStats.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using testsupport::OnSchedulerThread;
using testsupport::WaitFor;

namespace {

const std::string kMessage(64, 'm');
constexpr int kMessages = 5000;

double ProcessCpuSeconds()
{
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double ThreadCpuSeconds(clockid_t clock)
{
  timespec ts;
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The scheduler thread's CPU clock.
clockid_t SchedulerCpuClock()
{
  clockid_t clock{};
  OnSchedulerThread([&] { pthread_getcpuclockid(pthread_self(), &clock); });
  return clock;
}

// Counts scheduler passes: a high-priority action due on every pass,
// recording its wake times.
class PassCounter : public FCPeriodicAction {
 public:
  PassCounter() : FCPeriodicAction("BenchPasses", 0, PTimeInterval(0), HighPriority, -1, 1) { Register(); }
  int Run() override
  {
    const uint64_t now =
        uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    if (record.load())
      wakes.push_back(now);
    passes.fetch_add(1);
    return 1;
  }
  std::atomic<bool> record{false};
  std::atomic<uint64_t> passes{0};
  std::vector<uint64_t> wakes;  // scheduler thread while recording
};

// ------------------------------------------------------ over a loopback IVP call

class LatencyConnection : public trunkhost::IvpDataConnection {
 public:
  using IvpDataConnection::IvpDataConnection;
  void OnReceive(const uint8_t*, int) override { received.fetch_add(1); }
  static inline std::atomic<int> received{0};
};

class LatencyEndpoint : public trunkhost::IvpDataEndpoint {
 public:
  trunkhost::CDataConnection* CreateConnection(uint16_t token, void* userData) override
  {
    auto* call = static_cast<IVPConnection*>(userData);
    return call != nullptr ? new LatencyConnection(this, token, call, m_parameters) : nullptr;
  }
  void OnConnected(uint16_t) override { up.fetch_add(1); }
  std::atomic<int> up{0};
};

class LatencyManager : public IVPManager {
 public:
  void OnConnected(IVPConnection* c) override
  {
    IVPManager::OnConnected(c);
    endpoint.OnEstablished(c);
    if (c == outgoing.load())
      token = c->GetCallNumber();
  }
  void OnDisconnected(IVPConnection* c) override
  {
    endpoint.OnReleased(c);
    IVPManager::OnDisconnected(c);
  }
  LatencyEndpoint endpoint;
  std::atomic<IVPConnection*> outgoing{nullptr};
  std::atomic<uint16_t> token{0};
};

void BM_IvpCallSendToReceiveInPasses(benchmark::State& state)
{
  // Runs first, on a scheduler thread of its own that the manager ends; the
  // other benchmarks then run the scheduler on the test support's thread.
  auto* manager = new LatencyManager;
  IVPManager::SetInstance(manager);
  FCScheduler::Instance().Restart();
  if (!manager->Start(nullptr)) {
    state.SkipWithError("IVP manager did not start");
    return;
  }
  FCScheduler::Instance().SetSchedulerIntervalInMs(3);
  std::thread ivp([&] { manager->RunScheduler(); });
  IVPConnectionParameters p;
  p.userName = "bench";
  p.remoteHost = "127.0.0.1";
  p.remotePort = manager->GetPort();
  p.encryption = 1;
  p.key = IVP_DEFAULT_CANDIDATE_KEY;
  p.format = 0x40;
  p.samplingRate = 16000;
  p.provisioning[2] = 20;
  OnSchedulerThread([&] { manager->outgoing = manager->MakeCall(p, 0); });
  WaitFor([&] { return manager->endpoint.up.load() == 2; }, 10000);
  PassCounter* counter = nullptr;
  OnSchedulerThread([&] {
    counter = new PassCounter;
    counter->record = true;
  });
  const IVP_DataFrame frame =
      trunkhost::BuildDataFrame(IVPAddress(1), IVPAddress(0x7FFFFFFF00000000ull), trunkhost::CKxMsg1x8(21020, 1));
  std::vector<double> us;
  for (auto _ : state) {
    const int before = LatencyConnection::received.load();
    const auto start = Clock::now();
    manager->endpoint.Send(manager->token.load(), static_cast<const BYTE*>(frame), int(frame.GetSize()));
    while (LatencyConnection::received.load() == before)
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::vector<double> intervals;
  OnSchedulerThread([&] {
    counter->record = false;
    for (size_t i = 1; i < counter->wakes.size(); ++i)
      intervals.push_back(double(counter->wakes[i] - counter->wakes[i - 1]) / 1000.0);
    counter->Destroy();
  });
  std::sort(intervals.begin(), intervals.end());
  const double pass = intervals.empty() ? 0 : intervals[intervals.size() / 2];
  const Quantiles q = Percentiles(state, us);
  state.counters["pass_us"] = pass;
  state.counters["median_passes"] = pass > 0 ? q.median / pass : 0;
  state.counters["p99_passes"] = pass > 0 ? q.p99 / pass : 0;
  manager->HangUpAllConnections();
  WaitFor([&] { return manager->GetConnectionCount() == 0; }, 10000);
  OnSchedulerThread([] {});
  FCScheduler::Instance().Terminate();
  ivp.join();
  IVPManager::SetInstance(nullptr);
  delete manager;
}
BENCHMARK(BM_IvpCallSendToReceiveInPasses)->Iterations(500)->Unit(benchmark::kMicrosecond);

void EnsureScheduler()
{
  FCScheduler::Instance().Restart();
  testsupport::SchedulerThread::EnsureRunning();
}

void SendAll(testsupport::TrunkhostLinkPair& link, int n)
{
  int sent = 0;
  while (sent < n) {
    OnSchedulerThread([&] {
      for (; sent < n; ++sent)
        if (link.a->Send(reinterpret_cast<const uint8_t*>(kMessage.data()), int(kMessage.size())) < 0)
          break;
    });
    if (sent < n)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void BM_TrunkhostLinkCpuPerMessage(benchmark::State& state)
{
  EnsureScheduler();
  FCScheduler::Instance().SetSchedulerIntervalInMs(0);
  double cpu = 0;
  int64_t messages = 0;
  for (auto _ : state) {
    testsupport::TrunkhostLinkPair link;
    link.Open();
    WaitFor([&] { return link.a->IsConnected() && link.b->IsConnected(); }, 10000);
    const double start = ProcessCpuSeconds();
    SendAll(link, kMessages);
    WaitFor([&] { return link.b->ReceivedCount() >= size_t(kMessages); }, 60000);
    cpu += ProcessCpuSeconds() - start;
    messages += kMessages;
  }
  FCScheduler::Instance().SetSchedulerIntervalInMs(1);
  state.counters["cpu_us_per_message"] = cpu * 1e6 / double(messages);
  RunFigures()["trunkhost_cpu"] = cpu * 1e6 / double(messages);
}
BENCHMARK(BM_TrunkhostLinkCpuPerMessage)->Iterations(3)->Unit(benchmark::kMillisecond);

// Baseline: the panel's threaded link, same messages, one way.
void BM_PanelLinkCpuPerMessage(benchmark::State& state)
{
  double cpu = 0;
  int64_t messages = 0;
  for (auto _ : state) {
    EnsureScheduler();
    testsupport::MemoryLink pipes;
    pipes.SetReadPeriodMs(5);
    testsupport::LinkSide a(pipes.EndA()), b(pipes.EndB());
    a.Open();
    b.Open();
    WaitFor([&] { return a.Framer().IsConnected() && b.Framer().IsConnected(); }, 10000);
    const double start = ProcessCpuSeconds();
    for (int i = 0; i < kMessages; ++i)
      while (a.Send(kMessage) < 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    WaitFor([&] { return b.ReceivedCount() >= size_t(kMessages); }, 60000);
    cpu += ProcessCpuSeconds() - start;
    messages += kMessages;
    a.Close();
    b.Close();
  }
  state.counters["cpu_us_per_message"] = cpu * 1e6 / double(messages);
  RunFigures()["panel_cpu"] = cpu * 1e6 / double(messages);
}
BENCHMARK(BM_PanelLinkCpuPerMessage)->Iterations(3)->Unit(benchmark::kMillisecond);

// At the 3 ms pass: messages delivered per pass while the queue holds any.
void BM_TrunkhostLinkMessagesPerPass(benchmark::State& state)
{
  EnsureScheduler();
  FCScheduler::Instance().SetSchedulerIntervalInMs(3);
  constexpr int n = 300;
  double perPass = 0;
  for (auto _ : state) {
    testsupport::TrunkhostLinkPair link;
    link.Open();
    WaitFor([&] { return link.a->IsConnected() && link.b->IsConnected(); }, 10000);
    PassCounter* counter = nullptr;
    OnSchedulerThread([&] { counter = new PassCounter; });
    uint64_t first = 0;
    OnSchedulerThread([&] {
      for (int i = 0; i < n; ++i)
        link.a->Send(reinterpret_cast<const uint8_t*>(kMessage.data()), int(kMessage.size()));
      first = counter->passes.load();
    });
    // Until the last message has left the queue (the far side has it a
    // pass or two later).
    WaitFor([&] { return link.b->ReceivedCount() >= size_t(n); }, 20000);
    uint64_t passes = 0;
    OnSchedulerThread([&] {
      passes = counter->passes.load() - first;
      counter->Destroy();
    });
    perPass += double(n) / double(passes);
  }
  FCScheduler::Instance().SetSchedulerIntervalInMs(1);
  state.counters["messages_per_pass"] = perPass / double(state.iterations());
}
BENCHMARK(BM_TrunkhostLinkMessagesPerPass)->Iterations(3)->Unit(benchmark::kMillisecond);

// 64 idle links (32 pairs) against none: the scheduler thread's CPU.
void IdleCpu(benchmark::State& state, int pairs, const char* figure)
{
  EnsureScheduler();
  FCScheduler::Instance().SetSchedulerIntervalInMs(3);
  const clockid_t clock = SchedulerCpuClock();
  double cpuPerSecond = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<testsupport::TrunkhostLinkPair>> links;
    for (int i = 0; i < pairs; ++i) {
      links.push_back(std::make_unique<testsupport::TrunkhostLinkPair>());
      links.back()->Open();
    }
    for (auto& link : links) {
      link->WaitUp(10000);
      link->ReleasePumps();  // the links' own actions only
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu0 = ThreadCpuSeconds(clock);
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    cpuPerSecond += (ThreadCpuSeconds(clock) - cpu0) / std::chrono::duration<double>(Clock::now() - wall0).count();
  }
  FCScheduler::Instance().SetSchedulerIntervalInMs(1);
  state.counters["scheduler_cpu_ms_per_s"] = cpuPerSecond * 1000 / double(state.iterations());
  RunFigures()[figure] = cpuPerSecond * 1000 / double(state.iterations());
}
void BM_SchedulerWith64IdleLinks(benchmark::State& state)
{
  IdleCpu(state, 32, "idle_links");
}
void BM_SchedulerWithoutLinks(benchmark::State& state)
{
  IdleCpu(state, 0, "no_links");
}
BENCHMARK(BM_SchedulerWithoutLinks)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SchedulerWith64IdleLinks)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  PrintRatio("CPU per message: trunk host / panel", "trunkhost_cpu", "panel_cpu");
  PrintRatio("Scheduler CPU: 64 idle links / none", "idle_links", "no_links");
  benchmark::Shutdown();
  return 0;
}
