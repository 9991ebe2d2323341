// bench-link: th_manager th_nubraserver nubra th_control th_core basekit ptlib ks_testsupport_process ks_testsupport_thmanager
//
// The trunk host's interface-control server the way the panel polls it: one
// connection per call through CNubraC, GetStatus and GetConnectionStatus, and
// whole poll rounds (GetStatus, GetAllConnectionStatus, one
// GetConnectionStatus per connection) with 64 connections. The server is the
// manager's own (NUBRAServer over TrunkhostManager, file audio back end, task
// loop running) with 64 connections made through the command interface, each
// with a call in progress and two routes. The baseline is a bare CNubraS
// subclass answering the same operations with the same values from
// constants. Both run interleaved in one run. Goals: single calls at least
// 0.9x the bare rate with p99 under 5 ms; a poll round at most 1.2x the bare
// round and well under the poll's 2 s.
#include <testsupport/childProcess.h>
#include <testsupport/trunkhostManagerLoop.h>

#include <trunkhost/manager/trunkhostManager.h>

#include <trunkhost/trunkhostConfig.h>

#include <nubra/CNubraC.h>
#include <nubra/CNubraS.h>

#include <ptlib/config.h>

#include "benchStats.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kConnections = 64;
constexpr int kFirstId = 1;
constexpr int kCallInProgress = TaskStatus_CallInProgress;

char* Text(const char* text)
{
  return const_cast<char*>(text);
}

// The manager in this process: settings in a temporary folder (free ports,
// the file back end), 64 connections made through the command interface, a
// task step standing in for the call set-up that puts each call in progress
// and applies its queued routes, and the task loop on a thread.
class ManagerUnderBench {
 public:
  ManagerUnderBench()
  {
    char pattern[] = "/tmp/bench_trunkhost_control_XXXXXX";
    m_folder = ::mkdtemp(pattern);
    m_port = testsupport::FreePort(SOCK_STREAM);
    std::ofstream(m_folder + "/trunkhost.ini")
        << "[Control]\nnubraListenPort=" << m_port
        << "\n[Connection]\nivpBaseListenPort=" << testsupport::FreePort(SOCK_DGRAM)
        << "\n[Audio]\naudioManagerType=1\n";
    m_config = std::make_unique<PConfig>(PString(m_folder + "/trunkhost.ini"), PString("Settings"));
    TrunkhostConfig::Instance().Attach(m_config.get());
    TrunkhostManagerSeams seams;
    seams.ivpShutdownPauseMs = 0;
    seams.programFolder = m_folder;
    seams.processTask = [](TrunkhostManager&, TrunkhostTask& task) {
      task.SetTaskStatus(kCallInProgress, TrunkhostTask::kNoResult);
      while (std::unique_ptr<TrunkhostAudioRoute> route = task.DequeueAudioRouteAction())
        task.UpdateCurrentAudioRoutes(std::move(route));
      return true;
    };
    TrunkhostManager::SetSeams(seams);
    TrunkhostManager& manager = TrunkhostManager::Instance();
    TrunkhostCommandIF& commands = manager;
    m_loop = testsupport::StartManagerLoop(manager);
    while (manager.GetCycleCount() < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int transaction = commands.HasAudioDeviceStatusChanged().transactionNumber;
    for (int i = 0; i < kConnections; ++i) {
      const int id =
          commands.CreateConnectionNoAuth(("panel" + std::to_string(i)).c_str(), uint32_t(i + 1), "127.0.0.1", 6001);
      commands.SetConnectionData(id, "panel-channel");
      commands.AttachConnectionToAudioDevice(transaction, id, 1, id % 8, 0);
      commands.AttachConnectionToAudioDevice(transaction, id, 1, id % 2, 1);
    }
    // Every connection has its call and both routes once the loop has
    // stepped them.
    const uint64_t until = manager.GetCycleCount() + 3;
    while (manager.GetCycleCount() < until) {
      manager.WakeUp();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ManagerUnderBench()
  {
    testsupport::StopManagerLoop(m_loop);
    testsupport::DeleteManager();
    TrunkhostConfig::Instance().Attach(nullptr);
    m_config.reset();
    std::remove((m_folder + "/trunkhost.ini").c_str());
    std::remove((m_folder + "/trunkhost.log").c_str());
    ::rmdir(m_folder.c_str());
  }
  int Port() const { return m_port; }

 private:
  std::string m_folder;
  int m_port = 0;
  std::unique_ptr<PConfig> m_config;
  std::thread m_loop;
};

// The bare server: the same answers straight from constants.
class BareServer : public CNubraS {
 public:
  ~BareServer() override
  {
    Stop();
    Wait();
  }
  int GetStatus(char*, ns__nubra_statusresponse_t* response) override
  {
    response->transaction_nbr = 1;
    response->interfaceNbr = 2;
    return 0;
  }
  int GetConnectionStatus(char*, int conId, ns__nubra_connectionstatusresponse_t* response) override
  {
    response->nConnectionStatus = kCallInProgress;
    response->nbrOfInputConnected = 1;
    response->inputDeviceId = 1;
    response->inputPort = conId % 8;
    response->nbrOfOutputConnected = 1;
    response->outputDeviceId = 1;
    response->outputPort = conId % 2;
    response->opt_info_str = AnswerString("extraData=panel-channel");
    return 0;
  }
  int GetAllConnectionStatus(char*, ns__nubra_arrayconnectionstatusresponse_t* response) override
  {
    response->item = AnswerArray<ns__nubra_shortconnectionstatusresponse_t>(kConnections);
    response->__size = response->item != nullptr ? kConnections : 0;
    for (int i = 0; i < response->__size; ++i) {
      response->item[i].conId = kFirstId + i;
      response->item[i].nConnectionStatus = kCallInProgress;
      response->item[i].nbrOfInputConnected = 1;
      response->item[i].nbrOfOutputConnected = 1;
    }
    return 0;
  }
};

std::unique_ptr<CNubraC> ClientOf(int port)
{
  return std::make_unique<CNubraC>(("http://127.0.0.1:" + std::to_string(port)).c_str(), nullptr);
}

struct Bench {
  Bench()
  {
    bare.Start("127.0.0.1", 0, nullptr, nullptr);
    adapterClient = ClientOf(manager.Port());
    bareClient = ClientOf(bare.GetPort());
  }
  ManagerUnderBench manager;
  BareServer bare;
  std::unique_ptr<CNubraC> adapterClient;
  std::unique_ptr<CNubraC> bareClient;
};

std::unique_ptr<Bench>& BenchSlot()
{
  static std::unique_ptr<Bench> bench;
  return bench;
}

Bench& TheBench()
{
  if (BenchSlot() == nullptr)
    BenchSlot() = std::make_unique<Bench>();
  return *BenchSlot();
}

template <class Call>
double TimeUs(Call call)
{
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double Rate(const std::vector<double>& us)
{
  double total = 0;
  for (double t : us)
    total += t;
  return total > 0 ? double(us.size()) / (total / 1e6) : 0;
}

// Times the adapter and the bare server alike, alternating which goes first,
// so machine load falls on both; calls that fail end the benchmark.
template <class Call>
void Interleaved(benchmark::State& state, const std::string& name, Call call)
{
  Bench& b = TheBench();
  std::vector<double> adapter, bare;
  bool bareFirst = true;
  for (auto _ : state) {
    bool ok = true;
    auto one = [&](CNubraC& client, std::vector<double>& into) {
      into.push_back(TimeUs([&] { ok = call(client) && ok; }));
    };
    if (bareFirst) {
      one(*b.bareClient, bare);
      one(*b.adapterClient, adapter);
    } else {
      one(*b.adapterClient, adapter);
      one(*b.bareClient, bare);
    }
    bareFirst = !bareFirst;
    if (!ok) {
      state.SkipWithError("call failed");
      return;
    }
    state.SetIterationTime((adapter.back() + bare.back()) / 1e6);
  }
  const double adapterRate = Rate(adapter);
  const double bareRate = Rate(bare);
  state.counters["adapter_per_s"] = adapterRate;
  state.counters["bare_per_s"] = bareRate;
  const Quantiles bareQ = Percentiles(state, bare);
  state.counters["bare_median_us"] = bareQ.median;
  state.counters["bare_p99_us"] = bareQ.p99;
  // median_us and p99_us: the adapter's.
  Percentiles(state, adapter);
  RunFigures()[name + " adapter per s"] = adapterRate;
  RunFigures()[name + " bare per s"] = bareRate;
  RunFigures()[name + " adapter us"] = adapterRate > 0 ? 1e6 / adapterRate : 0;
  RunFigures()[name + " bare us"] = bareRate > 0 ? 1e6 / bareRate : 0;
}

void BM_GetStatus(benchmark::State& state)
{
  Interleaved(state, "GetStatus", [](CNubraC& client) {
    m_statusresponse status{};
    return client.GetStatus(Text("placeHolder_Vacant"), &status) == 0 && status.interfaceNbr == 2;
  });
}
BENCHMARK(BM_GetStatus)->UseManualTime()->Iterations(2000);

void BM_GetConnectionStatus(benchmark::State& state)
{
  int id = kFirstId;
  Interleaved(state, "GetConnectionStatus", [&](CNubraC& client) {
    m_connectionstatusresponse status{};
    const bool ok = client.GetConnectionStatus(Text("placeHolder_Vacant"), id, &status) == 0 &&
        status.nConnectionStatus == kCallInProgress && status.nbrOfInputConnected == 1 &&
        status.nbrOfOutputConnected == 1;
    id = kFirstId + (id % kConnections);
    return ok;
  });
}
BENCHMARK(BM_GetConnectionStatus)->UseManualTime()->Iterations(2000);

// One poll round as the panel makes it every 2 s.
void BM_PollRound(benchmark::State& state)
{
  Interleaved(state, "Poll round", [](CNubraC& client) {
    m_statusresponse status{};
    if (client.GetStatus(Text("placeHolder_Vacant"), &status) != 0)
      return false;
    m_arrayconnectionstatusresponse all{};
    if (client.GetAllConnectionStatus(Text("placeHolder_Vacant"), &all) != 0 || all.__size != kConnections)
      return false;
    std::vector<int> ids;
    for (int i = 0; i < all.__size; ++i)
      ids.push_back(all.item[i].conId);
    for (int id : ids) {
      m_connectionstatusresponse one{};
      if (client.GetConnectionStatus(Text("placeHolder_Vacant"), id, &one) != 0)
        return false;
    }
    return true;
  });
}
BENCHMARK(BM_PollRound)->UseManualTime()->Iterations(100);

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The manager's threads end before the static destructors run.
  BenchSlot().reset();
  std::printf("\nRates, adapter / bare (goal at least 0.9x):\n");
  PrintRatio("GetStatus calls per s", "GetStatus adapter per s", "GetStatus bare per s");
  PrintRatio("GetConnectionStatus calls per s", "GetConnectionStatus adapter per s", "GetConnectionStatus bare per s");
  std::printf("Poll round time, adapter / bare (goal at most 1.2x, well under 2 s):\n");
  PrintRatio("Poll round us", "Poll round adapter us", "Poll round bare us");
  return 0;
}
