// bench-link: ks_core ks_testsupport_soap qorp OpenSSL::SSL
//
// The server log-in's conference-control step on loopback: Login2IVR until
// the GUI hears the result (the log-in thread, the local address probe, the
// fixed 10 ms pause, TLS and the SOAP exchange), against a bare OpenSSL
// client that connects, handshakes and makes one HTTP exchange of the same
// request to the same server, plus the same fixed 10 ms pause. Reported:
// the median of each, and the ratio (goal: at most 10).
//
// The media call, the data link and the user environment of a whole log-in
// are not part of this step.
#include <keystation/panel/sclientLogin.h>
#include <keystation/panel/softPanel.h>

#include <panelmodel/uiapi.h>
#include <qorp/CQorpLC.h>
#include <qorp/CQorpLS.h>

#include <basekit/fcDigest.h>

#include <testsupport/soapPeers.h>

#include <ptlib/config.h>
#include <ptlib/thread.h>

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class Server : public CQorpLS {
 public:
  Server() : CQorpLS(DefaultSettings()) {}
  ~Server() override { StopServing(); }
  int AuthenticateDrovetUser(char*, char*, char*, char*, int srcCallId, ns__qorpl_authresponse_t* r) override
  {
    r->userStatus = AnswerString("OK");
    r->userId = srcCallId + 1;
    r->drovetVersionStatus = AnswerString("OK");
    r->routerIvpAddress = AnswerString("0000000100000002");
    r->routerInitialKey = AnswerString("00112233445566778899aabbccddeeff");
    return 0;
  }
};

// The GUI's view of the log-in result.
class ResultGui : public CPanelUI {
 public:
  void OnReceiveLoginResult(int, int result, PString, int) override
  {
    std::lock_guard<std::mutex> lock(m);
    last = result;
    ++count;
    cv.notify_all();
  }
  bool WaitFor(int n)
  {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return count >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  int last = 0;
};

class Manager : public CUIApi {
 public:
  CPanelUI* CreatePanelUI(int) override
  {
    gui = new ResultGui();
    m_pPanelUI = gui;
    return gui;
  }
  ResultGui* gui = nullptr;
};

class NoMedia : public IPanelMediaEngine {
 public:
  bool Init(const PString&) override { return true; }
  void ApplyConfigurationChanges() override {}
  void UpdateConfCount(int) override {}
  int GetLocalGain(const PString&, bool) override { return 0; }
  bool SetLocalGain(const PString&, int, bool) override { return true; }
  bool GetLocalVolumeStatistics(const PString&, uint32_t&, uint32_t&, uint32_t&, bool) override { return false; }
  int SetLocalMute(const PString&, bool, bool) override { return 1; }
  DrovetStatistics* GetCallStatistics(const PString&) override { return nullptr; }
  void UpdateSoundChannelBuffer(const PString&, int) override {}
  void StartConfiguredSound(const PString&, int) override {}
  void StopSound() override {}
  void StartLoopBackCall(const PString&, const PString&) override {}
  void StopLoopBackCall() override {}
  void HangupCall(const PString&) override {}
  int GetLastEndReason() const override { return 0; }
  CDataEndPoint* GetDataEndpoint() override { return nullptr; }
};

struct Rig {
  testsupport::TestCertificates certificates;
  testsupport::TempFolder dir;
  Server server;
  int port = 0;
  std::unique_ptr<PConfig> store;
  std::unique_ptr<PelmarinConfig> config;
  std::unique_ptr<CSoftPanel> core;
  Manager manager;

  Rig()
  {
    port = server.Start("127.0.0.1", 0, certificates.ServerKeyFile().c_str(),
                        testsupport::TestCertificates::PassPhrase()) != 0
        ? server.GetPort()
        : 0;
    store = std::make_unique<PConfig>(PString(dir.File("softpanel.ini")), PString("Settings"));
    config = std::make_unique<PelmarinConfig>();
    config->SetConfig(store.get());
    config->SetLoginServer(PString("127.0.0.1:") + PString(PString::Signed, port));
    CSoftPanelSetup setup;
    setup.config = config.get();
    setup.media = std::make_shared<NoMedia>();
    setup.installPanelCore = false;
    setup.startScheduler = false;
    setup.deletion = PThread::NoAutoDeleteThread;
    setup.makeTrunkhost = [] { return nullptr; };
    setup.destroyTrunkhost = [](TrunkhostIF*) {};
    core = std::make_unique<CSoftPanel>(setup);
    core->ServerLoginClient().SetCaFile(certificates.CaFile());
    manager.Create(PANEL_MODE_UITXT);
    core->AttachUIManager(&manager);
    SetAppState(APP_RUNNING);
  }
  ~Rig()
  {
    core->AttachUIManager(nullptr);
    core.reset();
    manager.Release();
  }
};

Rig& TheRig()
{
  static Rig* rig = new Rig();
  return *rig;
}

// The request the client sends, as bytes of the same size.
std::string Request(int port)
{
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:ns=\"urn:qorpl\"><SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<ns:qorpl-authenticatedrovetuser><username>ann</username>"
      "<hexPaSsmd5Pswd>0123456789abcdef0123456789abcdef</hexPaSsmd5Pswd><version>2.7.1.1</version>"
      "<ipAddress>127.0.0.1</ipAddress><srcCallId>1234</srcCallId></ns:qorpl-authenticatedrovetuser>"
      "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUser-Agent: gSOAP/2.8\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\nSOAPAction: \"\"\r\n\r\n" + body;
}

// One bare exchange: TCP connect, TLS handshake verified against the CA,
// the request, the whole response; false on any failure.
bool BareExchange(SSL_CTX* ctx, int port, const std::string& request)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  SSL* ssl = ok ? SSL_new(ctx) : nullptr;
  if (ssl != nullptr) {
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "127.0.0.1");
    ok = SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0;
    char buffer[4096];
    size_t got = 0;
    for (int n; ok && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;)
      got += static_cast<size_t>(n);
    ok = ok && got > 0;
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  if (fd >= 0)
    ::close(fd);
  return ok;
}

double Median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_PanelLoginStep(benchmark::State& state)
{
  Rig& rig = TheRig();
  if (rig.port == 0) {
    state.SkipWithError("no log-in server");
    return;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, rig.certificates.CaFile().c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const std::string request = Request(rig.port);
  const std::string server = "127.0.0.1:" + std::to_string(rig.port);
  const std::string endpoint = "https://" + server;
  std::vector<double> panel, bare, probe, pause, exchange;
  auto since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  int done = 0;
  for (auto _ : state) {
    // Interleaved: the panel's step, then the bare one.
    auto start = Clock::now();
    rig.core->Login2IVR("ann", "pw", 1);
    if (!rig.manager.gui->WaitFor(++done) || rig.manager.gui->last != 130) {
      state.SkipWithError("log-in failed");
      break;
    }
    panel.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!BareExchange(ctx, rig.port, request)) {
      state.SkipWithError("bare exchange failed");
      break;
    }
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

    // The parts alone.
    start = Clock::now();
    benchmark::DoNotOptimize(sclientLogin::LocalAddressTowards(server));
    probe.push_back(since(start));
    start = Clock::now();
    PThread::Sleep(10);
    pause.push_back(since(start));
    start = Clock::now();
    {
      CQorpLC client(endpoint.c_str(), rig.certificates.CaFile().c_str());
      m_authresponse answer{};
      std::string user = "ann", digest = FCMd5Hex("7qtrelbnz", "pw").value(), version = "2.7.1.1", local = "127.0.0.1";
      if (client.AuthenticateDrovetUser(user.data(), digest.data(), version.data(), local.data(), 1234, &answer) != 0) {
        state.SkipWithError("client exchange failed");
        break;
      }
    }
    exchange.push_back(since(start));
  }
  SSL_CTX_free(ctx);
  const double whole = Median(panel);
  state.counters["panel_median_ms"] = whole;
  state.counters["bare_median_ms"] = Median(bare);
  state.counters["ratio"] = Median(bare) > 0 ? whole / Median(bare) : 0;
  if (whole > 0) {
    state.counters["share_probe"] = Median(probe) / whole;
    state.counters["share_pause"] = Median(pause) / whole;
    state.counters["share_tls_request"] = Median(exchange) / whole;
    state.counters["share_rest"] = 1 - (Median(probe) + Median(pause) + Median(exchange)) / whole;
  }
}
BENCHMARK(BM_PanelLoginStep)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
