// bench-link: th_nubraserver nubra ks_testsupport_thcommand
//
// The trunk host's interface-control server the way the panel polls it: one
// connection per call through CNubraC, GetStatus and GetConnectionStatus, and
// whole poll rounds (GetStatus, GetAllConnectionStatus, one
// GetConnectionStatus per connection) with 64 connections. The server is
// NUBRAServer over a command interface answering from fixed values (two
// routes, extra data and a last error per connection). The baseline is a
// bare CNubraS subclass answering the same operations with the same values
// from constants. Both run interleaved in one run. Goals: single calls at
// least 0.9x the bare rate with p99 under 5 ms; a poll round at most 1.2x the
// bare round and well under the poll's 2 s.
#include <trunkhost/control/server/nubraServer.h>

#include <nubra/CNubraC.h>

#include <testsupport/recordingCommandIF.h>

#include "benchStats.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kConnections = 64;
constexpr int kFirstId = 1;

char* Text(const char* text)
{
  return const_cast<char*>(text);
}

// Fixed answers without recording: what the manager would answer for 64
// live connections.
class ConstantCommands : public testsupport::RecordingCommandIF {
 public:
  TrunkhostAudioDeviceConfigStatus HasAudioDeviceStatusChanged() override { return {false, false, 1}; }
  bool IsTransactionNumberValid(int t) override { return t == 1; }
  int GetNumberOfAudioDevices(int) override { return 2; }
  int GetConnectionStatus(int id) override { return Known(id) ? 6 : 13; }
  TrunkhostAudioRouteList* GetConnectionAudioRouteList(int t, int id) override
  {
    if (!Known(id))
      return nullptr;
    TrunkhostAudioRouteList* list = TrunkhostAudioRouteList::Create();
    list->Append(TrunkhostAudioRoute::Create(t, 1, id % 8, false, 100));
    list->Append(TrunkhostAudioRoute::Create(t, 1, id % 2, true, 100));
    return list;
  }
  std::string GetConnectionData(int id) override { return Known(id) ? "panel-channel" : ""; }
  std::string GetConnectionLastActionError(int) override { return std::string(); }
  int GetAllConnection(std::string& list) override
  {
    list = m_list;
    return kConnections;
  }

 private:
  static bool Known(int id) { return id >= kFirstId && id < kFirstId + kConnections; }
  const std::string m_list = [] {
    std::string text;
    for (int id = kFirstId; id < kFirstId + kConnections; ++id)
      text += (text.empty() ? "" : ";") + std::to_string(id);
    return text;
  }();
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
    response->nConnectionStatus = 6;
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
      response->item[i].nConnectionStatus = 6;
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
    adapter.Start("127.0.0.1", 0, nullptr, nullptr);
    bare.Start("127.0.0.1", 0, nullptr, nullptr);
    adapterClient = ClientOf(adapter.GetPort());
    bareClient = ClientOf(bare.GetPort());
  }
  ConstantCommands commands;
  NUBRAServer adapter{&commands};
  BareServer bare;
  std::unique_ptr<CNubraC> adapterClient;
  std::unique_ptr<CNubraC> bareClient;
};

Bench& TheBench()
{
  static Bench* bench = new Bench;  // lives until the process ends
  return *bench;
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
        status.nConnectionStatus == 6 && status.nbrOfInputConnected == 1;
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
  std::printf("\nRates, adapter / bare (goal at least 0.9x):\n");
  PrintRatio("GetStatus calls per s", "GetStatus adapter per s", "GetStatus bare per s");
  PrintRatio("GetConnectionStatus calls per s", "GetConnectionStatus adapter per s", "GetConnectionStatus bare per s");
  std::printf("Poll round time, adapter / bare (goal at most 1.2x, well under 2 s):\n");
  PrintRatio("Poll round us", "Poll round adapter us", "Poll round bare us");
  return 0;
}
