// bench-link: ks_core ks_testsupport_nubra ks_testsupport_process
//
// The panel core's costs.
//
// The panel program at rest: the CPU an idle `keystation --uitxt` uses over
// a measuring period, against a bare process with as many threads, each
// woken as often as its counterpart in keystation (voluntary and involuntary
// context switches per thread, read from /proc), doing nothing else.
// Goal: keystation / bare <= 2.
//
// The period is 60 s; KS_BENCH_IDLE_SECONDS shortens it.
//
// Control client: requests to a local control service the way the panel
// makes them (queued, taken by the client's worker, the result collected by
// the caller) against the same call made directly on a CNubraC, interleaved
// in one run. Reported: the median of a single request to its result and of
// the direct call (goal: ratio at most 1.5), and the time to drain 50 queued
// GetStatus against 50 direct calls one after the other (goal: ratio at most
// 1.2).
#include <keystation/panel/nubraClient.h>

#include <nubra/CNubraC.h>

#include <testsupport/childProcess.h>
#include <testsupport/scriptedNubraServer.h>

#include "idleProcess.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace controlclient {

double TimeUs(const auto& work)
{
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values)
{
  if (values.empty())
    return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// A control service, the queued client and a direct SOAP client for it.
struct Bench {
  Bench()
  {
    port = server.StartLocal();
    NubraClientSettings settings;
    settings.controlFile = "/nonexistent/control.ini";  // the built-in tokens, as the server's
    client = std::make_unique<CNubraClient>(settings);
    client->Initialize("127.0.0.1", static_cast<uint16_t>(port));
    client->Setup();
    WaitResults(1);
    direct = std::make_unique<CNubraC>(CNubraClient::EndpointText("127.0.0.1", static_cast<uint16_t>(port)), nullptr);
  }

  // Waits for count results and frees them; false when one is an error.
  bool WaitResults(int count)
  {
    bool ok = true;
    for (int taken = 0; taken < count;) {
      if (std::unique_ptr<CSoftpanelResult> result = client->GetNextNubraResult()) {
        ok = ok && result->m_kind != ResultType_Nubra_SoapError;
        ++taken;
      } else {
        std::this_thread::yield();
      }
    }
    return ok;
  }

  bool DirectStatus()
  {
    m_statusresponse status{};
    return direct->GetStatus(token.data(), &status) == 0;
  }

  testsupport::ScriptedNubraServer server;
  int port = 0;
  std::unique_ptr<CNubraClient> client;
  std::unique_ptr<CNubraC> direct;
  std::string token = "placeHolder_Vacant";
};

Bench& TheBench()
{
  static Bench* bench = new Bench();  // lives to the process exit
  return *bench;
}

void Report(benchmark::State& state, const std::vector<double>& queued, const std::vector<double>& direct)
{
  const double q = Median(queued);
  const double d = Median(direct);
  state.counters["queued_median_us"] = q;
  state.counters["direct_median_us"] = d;
  state.counters["ratio"] = d > 0 ? q / d : 0;
}

// One request to its result, against the direct call, alternating which
// goes first.
void BM_ControlClientQueuedVersusDirect(benchmark::State& state)
{
  Bench& b = TheBench();
  std::vector<double> queued, direct;
  bool queuedFirst = true;
  for (auto _ : state) {
    bool ok = true;
    auto queuedCall = [&] {
      queued.push_back(TimeUs([&] { ok = b.client->GetStatus() == 1 && b.WaitResults(1) && ok; }));
    };
    auto directCall = [&] { direct.push_back(TimeUs([&] { ok = b.DirectStatus() && ok; })); };
    if (queuedFirst) {
      queuedCall();
      directCall();
    } else {
      directCall();
      queuedCall();
    }
    queuedFirst = !queuedFirst;
    if (!ok) {
      state.SkipWithError("a call failed");
      break;
    }
    state.SetIterationTime((queued.back() + direct.back()) / 1e6);
  }
  Report(state, queued, direct);
}
BENCHMARK(BM_ControlClientQueuedVersusDirect)->UseManualTime()->Iterations(2000);

// 50 queued GetStatus drained, against 50 direct calls.
void BM_ControlClientDrainFifty(benchmark::State& state)
{
  Bench& b = TheBench();
  std::vector<double> queued, direct;
  for (auto _ : state) {
    bool ok = true;
    queued.push_back(TimeUs([&] {
      for (int i = 0; i < 50; ++i)
        ok = b.client->GetStatus() == 1 && ok;
      ok = b.WaitResults(50) && ok;
    }));
    direct.push_back(TimeUs([&] {
      for (int i = 0; i < 50; ++i)
        ok = b.DirectStatus() && ok;
    }));
    if (!ok) {
      state.SkipWithError("a call failed");
      break;
    }
    state.SetIterationTime((queued.back() + direct.back()) / 1e6);
  }
  Report(state, queued, direct);
}
BENCHMARK(BM_ControlClientDrainFifty)->UseManualTime()->Iterations(100);

}  // namespace controlclient

namespace {

namespace fs = std::filesystem;

int IdleSeconds()
{
  const char* value = std::getenv("KS_BENCH_IDLE_SECONDS");
  const int seconds = value != nullptr ? std::atoi(value) : 60;
  return seconds > 0 ? seconds : 60;
}

using IdleRun = idle::Run;

// Starts keystation --uitxt from a program folder of its own with its own
// HOME and nothing else in its environment, waits until its panel is ready,
// and measures it at rest.
IdleRun MeasureIdleKeystation(int seconds)
{
  IdleRun run;
  char pattern[] = "/tmp/ks_bench_idle_XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  fs::create_directories(root / "prog");
  fs::create_directories(root / "home");
  fs::copy_file(KS_KEYSTATION_PATH, root / "prog" / "keystation");
  {
    testsupport::ChildProcess keystation({.argv = {(root / "prog" / "keystation").string(), "--uitxt"},
                                          .env = {"HOME=" + (root / "home").string()},
                                          .drop = {""},
                                          .stop = testsupport::ChildProcess::Stop::Terminate});
    if (keystation.WaitFor("panel ready", 30000)) {
      // Let start-up settle, then measure.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      run = idle::Measure(keystation.Pid(), seconds);
    }
    keystation.Type("quit");
    keystation.Finish(30000);
  }
  std::error_code error;
  fs::remove_all(root, error);
  return run;
}

void BM_IdleKeystationCpu(benchmark::State& state)
{
  const int seconds = IdleSeconds();
  IdleRun keystation;
  double bare = 0;
  for (auto _ : state) {
    keystation = MeasureIdleKeystation(seconds);
    bare = idle::MeasureBareWakers(keystation.wakeRates, seconds);
  }
  idle::SetCounters(state, keystation, "keystation_cpu_s", bare);
}

}  // namespace

BENCHMARK(BM_IdleKeystationCpu)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
