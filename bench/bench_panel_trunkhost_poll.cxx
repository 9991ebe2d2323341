// bench-link: ks_core panelui_recording ks_testsupport ks_testsupport_nubra ks_testsupport_soap qorp
//
// The panel core's trunk-host poll (the notifier its poll timer runs) with
// 64 channel connections: the status request and one connection-status
// request per connection queued on the real control client, and the results
// of the previous round (answered by a scripted control service on
// 127.0.0.1 over HTTP SOAP) drained and dispatched to the recording GUI.
//
// Baseline: a bare loop doing the list work of such a poll alone, appending
// and taking as many tasks and results on a PSafeList, with a PSyncPoint
// signal for each task. Goal: poll / bare <= 3.
//
// The same poll with the service holding every call (the worker stuck in
// one, the task list full) against the poll with a responsive service.
// Goal: stalled / responsive <= 1.2 (the poll never waits on the network).
//
// All three are measured interleaved in one run; the ratios are printed at
// the end.
#include "coreTestSupport.h"

#include <keystation/panel/nubraClient.h>
#include <keystation/panel/trunkhostFactory.h>

#include <ptlib/safecoll.h>
#include <ptlib/syncpoint.h>
#include <testsupport/scriptedNubraServer.h>
#include <testsupport/waitFor.h>

#include "benchStats.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kConnections = 64;
const char* const kAccess = "bench-access";
const char* const kConnect = "bench-connect";

template <class F>
double TimeUs(F&& f)
{
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// A core with the real control client against its own scripted service,
// 64 ports configured and connected (connection ids 500..563).
class PollRig {
 public:
  PollRig()
  {
    server.SetAccessToken(kAccess);
    server.SetConnectionAccessToken(kConnect);
    server.ServeAll();
    server.Script([](testsupport::ScriptedNubraServer::Answers& a) {
      a.status = 0;
      a.connectionStatus = 3;
    });
    const int port = server.StartLocal();
    testsupport::TempFolder::Write(
        control.File("control.ini"),
        std::string("[Control]\naccessToken=") + kAccess + "\nconnectionToken=" + kConnect + "\n");
    NubraClientSettings settings;
    settings.controlFile = control.File("control.ini");
    settings.stopWaitMs = 300;
    rig = std::make_unique<coretest::CoreRig>([&](CSoftPanelSetup& setup) {
      setup.makeTrunkhost = [this, settings] {
        client = new CNubraClient(settings);
        return client;
      };
      setup.destroyTrunkhost = [](TrunkhostIF* made) { DestroyTrunkhostClient(made); };
      setup.trunkhostPollMs = 3600000;  // polled by the benchmark
    });
    rig->store->SetString("Control", "nubraListenPort", std::to_string(port).c_str());
    rig->store->SetString("Client Config", "loginserver", "127.0.0.1:7001");
    rig->core->ConnectToTrunkhost();
    for (int i = 0; i < kConnections; ++i) {
      const uint32_t channel = 1000 + static_cast<uint32_t>(i);
      rig->ui->ReceiveChannelConfiguration("data", 0, channel, "user", "pw", "User", "", 1, i, 0, 1, 1);
      server.Script([i](testsupport::ScriptedNubraServer::Answers& a) { a.conId = 500 + i; });
      rig->core->ConnectPort(1, 0, 1, i);
      Idle();
    }
    Poll();  // the ids arrive, the queued updates go
    Idle();
    Poll();
    Idle();
  }

  bool Idle()
  {
    return testsupport::WaitFor([this] { return client->TaskCount() == 0; }, 20000);
  }
  void Poll() { rig->core->PollTrunkhost(); }
  bool Ready() const { return client != nullptr && rig->core->GetConIdFromChannelId(1000 + kConnections - 1) >= 0; }

  testsupport::TempFolder control;
  testsupport::ScriptedNubraServer server;
  CNubraClient* client = nullptr;  // owned by the core
  std::unique_ptr<coretest::CoreRig> rig;
};

// An item of the bare loop's lists.
class Item : public PSafeObject {
  PCLASSINFO(Item, PSafeObject);
};

struct BareLists {
  PSafeList<Item> tasks;
  PSafeList<Item> results;
  PSyncPoint wake;

  // Appends and takes that many tasks (each with a signal) and results.
  void Run(size_t taskCount, size_t resultCount)
  {
    for (size_t i = 0; i < taskCount; ++i) {
      tasks.Append(new Item);
      wake.Signal();
    }
    wake.Wait(PTimeInterval(0));
    for (size_t i = 0; i < taskCount; ++i)
      if (PSafePtr<Item> task = tasks.GetAt(0, PSafeReference))
        tasks.Remove(&*task);
    for (size_t i = 0; i < resultCount; ++i)
      results.Append(new Item);
    for (size_t i = 0; i < resultCount; ++i)
      if (PSafePtr<Item> result = results.GetAt(0, PSafeReference))
        results.Remove(&*result);
  }
};

void BM_TrunkhostPoll(benchmark::State& state)
{
  static PollRig* responsive = new PollRig();  // both live to the process exit
  static PollRig* stalled = [] {
    auto* rig = new PollRig();
    rig->server.Stall("");
    return rig;
  }();
  if (!responsive->Ready() || !stalled->Ready()) {
    state.SkipWithError("the connections were not made");
    return;
  }
  BareLists bare;
  std::vector<double> pollUs, bareUs, stalledUs;
  size_t resultsDrained = 0;
  int round = 0;
  for (auto _ : state) {
    // The previous round's requests answered: their results wait.
    if (!responsive->Idle()) {
      state.SkipWithError("the service did not answer");
      break;
    }
    const size_t results = responsive->client->ResultCount();
    resultsDrained += results;
    const size_t tasks = 1 + kConnections;
    auto pollOnce = [&] { pollUs.push_back(TimeUs([&] { responsive->Poll(); })); };
    auto bareOnce = [&] { bareUs.push_back(TimeUs([&] { bare.Run(tasks, results); })); };
    auto stalledOnce = [&] { stalledUs.push_back(TimeUs([&] { stalled->Poll(); })); };
    switch (round++ % 3) {
      case 0:
        pollOnce();
        bareOnce();
        stalledOnce();
        break;
      case 1:
        bareOnce();
        stalledOnce();
        pollOnce();
        break;
      default:
        stalledOnce();
        pollOnce();
        bareOnce();
        break;
    }
    state.SetIterationTime((pollUs.back() + bareUs.back() + stalledUs.back()) / 1e6);
    if (round % 50 == 0) {
      responsive->rig->Gui().Clear();
      stalled->rig->Gui().Clear();
    }
  }
  const double poll = Percentiles(state, pollUs).median;
  std::sort(bareUs.begin(), bareUs.end());
  std::sort(stalledUs.begin(), stalledUs.end());
  const double bareMedian = bareUs.empty() ? 0 : bareUs[bareUs.size() / 2];
  const double stalledMedian = stalledUs.empty() ? 0 : stalledUs[stalledUs.size() / 2];
  state.counters["bare_median_us"] = bareMedian;
  state.counters["stalled_median_us"] = stalledMedian;
  state.counters["results_per_poll"] = round > 0 ? static_cast<double>(resultsDrained) / round : 0;
  RunFigures()["poll"] = poll;
  RunFigures()["bare"] = bareMedian;
  RunFigures()["stalled"] = stalledMedian;
}
BENCHMARK(BM_TrunkhostPoll)->UseManualTime()->Iterations(300);

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nmedians in microseconds (goal):\n");
  PrintRatio("poll of 64 connections / bare lists (<= 3)", "poll", "bare");
  PrintRatio("poll, stalled / responsive service (<= 1.2)", "stalled", "poll");
  benchmark::Shutdown();
  // The rigs' threads are not ended: the process ends here.
  std::fflush(stdout);
  std::_Exit(0);
}
