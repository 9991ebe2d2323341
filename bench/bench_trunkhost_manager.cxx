// bench-link: th_manager th_ivpclient th_portaudio th_control th_core platform_os basekit ptlib ks_testsupport_process ks_testsupport_thmanager
// The trunk host's manager in this process, on the file audio back end:
//  - CPU of its threads (task loop, IVP thread, interface-control server) while
//    64 connections made through the command interface idle, against bare
//    threads with the same waits (a 100 ms sync-point wait, a 1 s accept
//    time-out, 3 ms scheduler passes with one 500 ms action);
//  - time from a command to its task's next step, against a bare sync-point
//    signal waking a waiting thread.
// The idle time is 30 s unless KS_BENCH_IDLE_SECONDS says otherwise.
#include <testsupport/childProcess.h>
#include <testsupport/trunkhostManagerLoop.h>

#include <trunkhost/manager/trunkhostManager.h>

#include <trunkhost/trunkhostConfig.h>

#include <basekit/fcScheduler.h>
#include <basekit/fcThread.h>

#include <ptlib/config.h>
#include <ptlib/syncpoint.h>

#include <benchmark/benchmark.h>

#include "benchStats.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int IdleSeconds()
{
  const char* text = std::getenv("KS_BENCH_IDLE_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 30;
  // Text that is not a number reads as 0 in atoi, so "abc", "0" and "-5" all give 30. Callers
  // divide by the result, which is therefore at least 1.
  return seconds > 0 ? seconds : 30;
}

// User plus system time of the whole process, all threads together. For example, 1 s 500000 us of
// user time and 250000 us of system time give 1.75.
double ProcessCpuSeconds()
{
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// Settings in a temporary folder: free ports, the file back end.
struct Settings {
  Settings()
  {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/bench_trunkhost_XXXXXX";
    folder = ::mkdtemp(pattern);
    const std::string ini = folder + "/trunkhost.ini";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // PConfig is given the path.
    std::ofstream(ini) << "[Control]\nnubraListenPort=" << testsupport::FreePort(SOCK_STREAM)
                       << "\n[Connection]\nivpBaseListenPort=" << testsupport::FreePort(SOCK_DGRAM)
                       << "\n[Audio]\naudioManagerType=1\n";
    config = std::make_unique<PConfig>(PString(ini), PString("Settings"));
    TrunkhostConfig::Instance().Attach(config.get());
  }
  ~Settings()
  {
    // The configuration was attached as a raw pointer that this struct owns, so it is detached
    // before the object is destroyed.
    TrunkhostConfig::Instance().Attach(nullptr);
    config.reset();
    // rmdir removes only an empty folder, so the file goes first.
    std::remove((folder + "/trunkhost.ini").c_str());
    ::rmdir(folder.c_str());
  }
  std::string folder;
  std::unique_ptr<PConfig> config;
};

/// The manager with its loop on a thread; the task step records when a task
/// with pending actions is stepped.
struct RunningManager {
  explicit RunningManager(int connections)
  {
    TrunkhostManagerSeams seams;
    seams.ivpShutdownPauseMs = 0;
    // The lambda keeps a pointer to this object and runs on the loop's thread. The object must
    // stay in place until that loop has stopped.
    seams.processTask = [this](TrunkhostManager&, TrunkhostTask& task) {
      // Steps without pending actions leave no time stamp, so an idle pass is not taken for the
      // answer to a command.
      if (task.AreActionsPending()) {
        // Cleared before the queue is drained, so a flag raised during the drain survives to the
        // next step.
        task.ClearActionsPending();
        while (task.DequeueOtherCallAction() != nullptr) {
        }
        stepped.store(Clock::now().time_since_epoch().count());
      }
      return true;
    };
    TrunkhostManager::SetSeams(seams);
    TrunkhostCommandIF& command = TrunkhostManager::Instance();
    for (int i = 0; i < connections; ++i)
      ids.push_back(
          command.CreateConnectionNoAuth(("panel" + std::to_string(i)).c_str(), uint32_t(i + 1), "127.0.0.1", 6001));
    loop = testsupport::StartManagerLoop(TrunkhostManager::Instance());
    // Construction returns only once the loop has completed two cycles, which keeps start-up out
    // of the measurements.
    while (TrunkhostManager::Instance().GetCycleCount() < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~RunningManager()
  {
    // The loop uses the manager, so it is stopped before the manager is deleted.
    testsupport::StopManagerLoop(loop);
    testsupport::DeleteManager();
  }
  std::vector<int> ids;
  std::thread loop;
  // Clock ticks of the last step that had pending actions; 0 means none since the reset. The
  // loop's thread writes it and the benchmark's thread polls it.
  std::atomic<Clock::rep> stepped{0};
};

// ---- idle CPU -------------------------------------------------------------------

void BM_ManagerIdleCpu(benchmark::State& state)
{
  // Declared before the manager so that it is destroyed after it: the configuration stays attached
  // for the manager's whole life.
  Settings settings;
  RunningManager running(64);
  const int seconds = IdleSeconds();
  for (auto _ : state) {
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // 0.6 s of CPU over 30 s gives 2. Several busy threads together can exceed 100.
    const double percent = (ProcessCpuSeconds() - before) / seconds * 100;
    state.counters["cpu_percent_of_core"] = percent;
    RunFigures()["idle cpu manager"] = percent;
  }
}
BENCHMARK(BM_ManagerIdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

/// One 500 ms action on a bare 3 ms pass.
class HalfSecondAction : public FCPeriodicAction {
 public:
  HalfSecondAction() : FCPeriodicAction("BareRefresh", 0, PTimeInterval(500)) { Register(); }
  int Run() override
  {
    ++runs;
    return 1;
  }
  int runs = 0;
};

// Builds the three waiting threads, lets them idle for the same time as the manager, and reads the
// CPU time before teardown begins.
void BM_BareThreadsIdleCpu(benchmark::State& state)
{
  const int seconds = IdleSeconds();
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    PSyncPoint wake;
    std::thread loop([&] {
      while (!stop.load())
        wake.Wait(PTimeInterval(100));
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd, 8);
    std::thread server([&] {
      while (!stop.load()) {
        // Nothing connects here, so each poll sleeps its full second. The thread may notice the
        // stop flag up to a second late, after the measurement.
        pollfd waitFor{fd, POLLIN, 0};
        ::poll(&waitFor, 1, 1000);
      }
    });
    FCScheduler& scheduler = FCScheduler::Instance();
    // The scheduler is shared by the process and each iteration ends by terminating it, so it is
    // restarted before Run.
    scheduler.Restart();
    scheduler.SetSchedulerIntervalInMs(3);
    auto* action = new HalfSecondAction();
    std::thread ivp([&] { scheduler.Run(); });

    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double percent = (ProcessCpuSeconds() - before) / seconds * 100;

    stop.store(true);
    wake.Signal();
    scheduler.Terminate();
    // The scheduler's thread must have ended before the action is removed and deleted, or it could
    // still be running it.
    ivp.join();
    scheduler.RemoveAction(action);
    delete action;
    // Joined before the socket is closed, because the thread polls that descriptor.
    server.join();
    loop.join();
    ::close(fd);
    state.counters["cpu_percent_of_core"] = percent;
    RunFigures()["idle cpu bare"] = percent;
  }
}
BENCHMARK(BM_BareThreadsIdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

// ---- command to next step ----------------------------------------------------------

constexpr int kSamples = 300;

void BM_CommandToNextStep(benchmark::State& state)
{
  Settings settings;
  RunningManager running(64);
  TrunkhostCommandIF& command = TrunkhostManager::Instance();
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      // Let the loop settle into its 100 ms wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Reset before the command is sent. Afterwards, it could wipe out the step's stamp and the
      // wait below would not end.
      running.stepped.store(0);
      const Clock::time_point start = Clock::now();
      // Takes the connections in turn: with 64 of them, sample 64 returns to the first.
      command.RequestContacts(running.ids[size_t(i) % running.ids.size()]);
      // The sample uses the stamp taken inside the step, so a delay in noticing it here does not
      // lengthen the result.
      while (running.stepped.load() == 0)
        std::this_thread::yield();
      us.push_back(
          std::chrono::duration<double, std::micro>(Clock::time_point(Clock::duration(running.stepped.load())) - start)
              .count());
    }
  }
  const Quantiles q = Percentiles(state, us);
  RunFigures()["command step median"] = q.median;
  RunFigures()["command step p99"] = q.p99;
}
BENCHMARK(BM_CommandToNextStep)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BareSyncPointWake(benchmark::State& state)
{
  PSyncPoint wake;
  std::atomic<Clock::rep> woken{0};
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop.load()) {
      wake.Wait(PTimeInterval(100));
      woken.store(Clock::now().time_since_epoch().count());
    }
  });
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // As in the command benchmark, the reset must precede the signal so that it cannot erase the
      // new stamp.
      woken.store(0);
      const Clock::time_point start = Clock::now();
      wake.Signal();
      while (woken.load() == 0)
        std::this_thread::yield();
      us.push_back(
          std::chrono::duration<double, std::micro>(Clock::time_point(Clock::duration(woken.load())) - start).count());
    }
  }
  // Set before the signal, so the woken thread sees it and leaves instead of waiting again.
  stop.store(true);
  wake.Signal();
  waiter.join();
  const Quantiles q = Percentiles(state, us);
  RunFigures()["bare wake median"] = q.median;
  RunFigures()["bare wake p99"] = q.p99;
}
BENCHMARK(BM_BareSyncPointWake)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nManager / bare baseline of this run:\n");
  // The names must match the keys under which the benchmarks stored their figures, and the figures
  // exist only after the run.
  PrintRatio("idle CPU, % of a core", "idle cpu manager", "idle cpu bare");
  PrintRatio("command to next step, median us", "command step median", "bare wake median");
  PrintRatio("command to next step, p99 us", "command step p99", "bare wake p99");
  return 0;
}
