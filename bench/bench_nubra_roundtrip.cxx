// bench-link: nubra ks_bench_soapecho
//
// Interface-control round trips over loopback the way the panel makes them:
// one connection per call, a version query and a status poll through CNubraC
// to a CNubraS. The baseline is a bare gSOAP server and client built here on
// the same runtime, with the same context flags and the same pattern (one
// serving thread, one request per connection). Reported: calls per second,
// median and 99th percentile of the round trip, and, interleaved in one run,
// the ratio of the two rates (goal: at least 0.9, p99 under 5 ms).
#include <nubra/CNubraC.h>
#include <nubra/CNubraS.h>

#include <benchechoH.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace benchecho {
// The service's namespace table, as generated.
#include <benchecho.nsmap>

int ns__getversion(struct soap* ctx, char*, ns__versionresponse* response)
{
  response->versionName = soap_strdup(ctx, "2_7_1_1_win32");
  response->majorVersion = 2;
  response->minorVersion = 7;
  response->buildType = 1;
  response->buildNumber = 1;
  return SOAP_OK;
}
}  // namespace benchecho

namespace {

char* Text(const char* text)
{
  return const_cast<char*>(text);
}

// The bare server: accept, serve, free, as CNubraS does, with its limits.
class BareServer {
 public:
  BareServer() : m_soap(soap_new())
  {
    SoapPrepareContext(m_soap);
    soap_set_namespaces(m_soap, benchecho::namespaces);
    SoapApplyServerSettings(m_soap, SoapServerSettings());
    soap_set_imode(m_soap, SOAP_XML_STRICT | SOAP_IO_KEEPALIVE);
    soap_set_omode(m_soap, SOAP_IO_KEEPALIVE);
    soap_bind(m_soap, "127.0.0.1", 0, 100);
    struct sockaddr_in address {};
    socklen_t length = sizeof address;
    ::getsockname(m_soap->master, reinterpret_cast<struct sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
      while (!m_stop) {
        if (!soap_valid_socket(soap_accept(m_soap)))
          continue;
        benchecho::soap_serve(m_soap);
        soap_destroy(m_soap);
        soap_end(m_soap);
      }
    });
  }
  ~BareServer()
  {
    m_stop = true;
    m_thread.join();
    soap_destroy(m_soap);
    soap_end(m_soap);
    soap_free(m_soap);
  }
  int Port() const { return m_port; }

 private:
  struct soap* m_soap;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

class BareClient {
 public:
  explicit BareClient(int port) : m_soap(soap_new()), m_url("http://127.0.0.1:" + std::to_string(port))
  {
    SoapPrepareContext(m_soap);
    soap_set_namespaces(m_soap, benchecho::namespaces);
    SoapApplyClientTimeouts(m_soap, CNubraC::kDefaultTimeouts);
  }
  ~BareClient() { soap_free(m_soap); }
  int Call()
  {
    soap_destroy(m_soap);
    soap_end(m_soap);
    benchecho::ns__versionresponse response{};
    return benchecho::soap_call_ns__getversion(m_soap, m_url.c_str(), "", Text("placeHolder_Vacant"), &response);
  }

 private:
  struct soap* m_soap;
  std::string m_url;
};

class Server : public CNubraS {
 public:
  int GetVersion(char*, ns__nubra_versionresponse_t* response) override
  {
    response->versionName = AnswerString("2_7_1_1_win32");
    response->majorVersion = 2;
    response->minorVersion = 7;
    response->buildType = 1;
    response->buildNumber = 1;
    return 0;
  }
  int GetStatus(char*, ns__nubra_statusresponse_t* response) override
  {
    response->transaction_nbr = 1;
    response->interfaceNbr = 2;
    return 0;
  }
};

struct Bench {
  Bench()
  {
    server.Start("127.0.0.1", 0, nullptr, nullptr);
    client = std::make_unique<CNubraC>(("http://127.0.0.1:" + std::to_string(server.GetPort())).c_str(), nullptr);
    bareClient = std::make_unique<BareClient>(bareServer.Port());
  }
  Server server;
  BareServer bareServer;
  std::unique_ptr<CNubraC> client;
  std::unique_ptr<BareClient> bareClient;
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

void Report(benchmark::State& state, const std::string& prefix, std::vector<double>& us)
{
  if (us.empty())
    return;
  double total = 0;
  for (double t : us)
    total += t;
  std::sort(us.begin(), us.end());
  state.counters[prefix + "calls_per_s"] = double(us.size()) / (total / 1e6);
  state.counters[prefix + "p50_us"] = us[us.size() / 2];
  state.counters[prefix + "p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Times each call of one kind; failing calls end the benchmark.
template <class Call>
void RoundTrips(benchmark::State& state, Call call)
{
  std::vector<double> us;
  for (auto _ : state) {
    bool ok = true;
    double t = TimeUs([&] { ok = call(); });
    if (!ok) {
      state.SkipWithError("call failed");
      break;
    }
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  Report(state, "", us);
}

void BM_BareGsoapRoundTrip(benchmark::State& state)
{
  RoundTrips(state, [&] { return TheBench().bareClient->Call() == SOAP_OK; });
}
BENCHMARK(BM_BareGsoapRoundTrip)->UseManualTime()->Iterations(3000);

void BM_NubraGetVersion(benchmark::State& state)
{
  RoundTrips(state, [&] {
    m_versionresponse version{};
    return TheBench().client->GetVersion(Text("placeHolder_Vacant"), &version) == 0;
  });
}
BENCHMARK(BM_NubraGetVersion)->UseManualTime()->Iterations(3000);

void BM_NubraStatusPoll(benchmark::State& state)
{
  RoundTrips(state, [&] {
    m_statusresponse status{};
    return TheBench().client->GetStatus(Text("placeHolder_Vacant"), &status) == 0;
  });
}
BENCHMARK(BM_NubraStatusPoll)->UseManualTime()->Iterations(3000);

// Both in one run, alternating which goes first, so machine load and the
// after-effects of one call fall on both alike.
void BM_NubraVersusBare(benchmark::State& state)
{
  Bench& b = TheBench();
  std::vector<double> bare, nubra;
  bool bareFirst = true;
  for (auto _ : state) {
    auto bareCall = [&] { bare.push_back(TimeUs([&] { b.bareClient->Call(); })); };
    auto nubraCall = [&] {
      m_versionresponse version{};
      nubra.push_back(TimeUs([&] { b.client->GetVersion(Text("placeHolder_Vacant"), &version); }));
    };
    if (bareFirst) {
      bareCall();
      nubraCall();
    } else {
      nubraCall();
      bareCall();
    }
    bareFirst = !bareFirst;
    state.SetIterationTime((bare.back() + nubra.back()) / 1e6);
  }
  Report(state, "bare_", bare);
  Report(state, "nubra_", nubra);
  state.counters["ratio"] = state.counters["nubra_calls_per_s"] / state.counters["bare_calls_per_s"];
}
BENCHMARK(BM_NubraVersusBare)->UseManualTime()->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
