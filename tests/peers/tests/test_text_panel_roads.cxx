// The text panel on pipes in front of a real panel core, the program's UI
// manager and the process's media engine, against the log-in peer over
// verified TLS, the media peer and a scripted trunk-host control service:
// what a person meets typing at it. A second log-in is refused and the
// session stays; log-outs and log-ins in turn keep one live call; refused
// log-ins and a log-in time-out are told in words and logged off, so no
// log-in timer is left; commands that need a session are refused before a
// log-in while the trunk host commands work; ports that cannot carry a
// channel are refused with nothing sent to the trunk host; a trunk host
// connection the core would not make, a second one, and a disconnect
// without one are refused with the reason, with nothing sent to the core.
#include <keystation/panel/nubraClient.h>
#include <keystation/panel/panelDataEndPoint.h>
#include <keystation/panel/panelUIMgr.h>
#include <keystation/panel/softPanel.h>
#include <keystation/panel/trunkhostFactory.h>

#include <gui/SoftPanelUI.h>
#include <scriptedTrunkhost.h>
#include <mediaengine/pelmarinOpalManager.h>
#include <peers/matrixPeer.h>
#include <peers/serverPeers.h>
#include <peers/xambScript.h>
#include <testsupport/enginePanel.h>
#include <testsupport/scriptedNubraServer.h>
#include <testsupport/soapPeers.h>
#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kTextSecret = "text-road-secret";
constexpr const char* kTextHost = "127.0.0.4";

const bool g_textPanelData = [] {
  CPelmarinOpalManager::SetDataEndpointFactory([] { return new CPanelDataEndPoint(); });
  return true;
}();

// The program's UI manager with the text panel on the test's pipes.
class PipedPanelManager : public CPanelUIMgr {
 public:
  static inline int nextInput = -1;
  static inline int nextOutput = -1;
  static inline std::chrono::milliseconds nextMatrixEndWait{10000};
  explicit PipedPanelManager(CSoftPanel& core) : CPanelUIMgr(&core) {}
  CPanelUI* CreatePanelUI(int) override
  {
    m_pPanelUI = new CSoftPanelUI(nextInput, nextOutput, nextMatrixEndWait);
    return m_pPanelUI;
  }
};

// The lines the text panel prints, read as they come.
class PanelLines {
 public:
  explicit PanelLines(int fd) : m_fd(fd) {}

  // Waits for the line after the last one waited for (a guard against a
  // hang only); lines are whole lines, or a line's beginning when prefix.
  bool WaitFor(const std::string& line, bool prefix = false, std::chrono::seconds wait = std::chrono::seconds(30))
  {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      for (size_t i = m_checked; i < m_lines.size(); ++i) {
        if (m_lines[i] == line || (prefix && m_lines[i].rfind(line, 0) == 0)) {
          m_checked = i + 1;
          return true;
        }
      }
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      ReadSome(100);
    }
  }
  // Waits for each of the lines after the last one waited for, in any
  // order (the core's error report and the call's end come on two paths).
  bool WaitForAll(const std::vector<std::string>& lines, std::chrono::seconds wait = std::chrono::seconds(30))
  {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      size_t last = m_checked;
      bool all = true;
      for (const std::string& line : lines) {
        const auto found = std::find(m_lines.begin() + static_cast<std::ptrdiff_t>(m_checked), m_lines.end(), line);
        if (found == m_lines.end()) {
          all = false;
          break;
        }
        last = std::max(last, static_cast<size_t>(found - m_lines.begin()) + 1);
      }
      if (all) {
        m_checked = last;
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      ReadSome(100);
    }
  }
  // Reads what has come within the time.
  void Drain(int ms)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline)
      ReadSome(20);
  }
  size_t CountContaining(const std::string& piece) const
  {
    return size_t(std::count_if(m_lines.begin(), m_lines.end(),
                                [&](const std::string& l) { return l.find(piece) != std::string::npos; }));
  }
  std::string All() const
  {
    std::string all;
    for (const std::string& line : m_lines)
      all += line + "\n";
    return all;
  }

 private:
  void ReadSome(int ms)
  {
    pollfd pfd{m_fd, POLLIN, 0};
    if (poll(&pfd, 1, ms) <= 0)
      return;
    char buffer[4096];
    const ssize_t n = read(m_fd, buffer, sizeof buffer);
    if (n <= 0)
      return;
    m_partial.append(buffer, static_cast<size_t>(n));
    size_t eol;
    while ((eol = m_partial.find('\n')) != std::string::npos) {
      m_lines.push_back(m_partial.substr(0, eol));
      m_partial.erase(0, eol + 1);
    }
  }

  int m_fd;
  std::string m_partial;
  std::vector<std::string> m_lines;
  size_t m_checked = 0;
};

class TextPanelRoads : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(g_textPanelData);
    ASSERT_EQ("", servers.Start());
    ASSERT_EQ(pipe(m_in), 0);
    ASSERT_EQ(pipe(m_out), 0);
    lines = std::make_unique<PanelLines>(m_out[0]);
  }

  // The core with the text panel running on its own thread, as the GUI
  // thread runs it; with a trunk-host control client when one is made.
  void Start(testsupport::EnginePanelSettings extra = {}, const testsupport::EngineTrunkhost& trunkhost = {})
  {
    extra.ini = "[Settings]\nrecordsounddevice=NullAudio.\nplaysounddevice=NullAudio.\nringsounddevice=NullAudio.\n" +
        extra.ini;
    extra.loginServer = servers.LoginServer();
    if (extra.mediaServer.empty())
      extra.mediaServer = "server.invalid:" + std::to_string(servers.media.Port());
    extra.caFile = servers.certificates.CaFile();
    PipedPanelManager::nextInput = m_in[0];
    PipedPanelManager::nextOutput = m_out[1];
    panel = std::make_unique<testsupport::EnginePanel<PipedPanelManager>>(dir, extra, trunkhost);
    core = panel->core.get();
    m_gui = std::async(std::launch::async, [this] { panel->ui->StartUI(nullptr); });
    ASSERT_TRUE(lines->WaitFor("panel ready; type 'help' for the commands"));
  }

  void TearDown() override
  {
    if (m_in[1] >= 0)
      close(m_in[1]);
    if (m_gui.valid()) {
      EXPECT_EQ(m_gui.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    if (panel != nullptr) {
      EXPECT_TRUE(panel->Release());
    }
    panel.reset();
    for (int fd : {m_in[0], m_out[0], m_out[1]})
      if (fd >= 0)
        close(fd);
  }

  void Type(const std::string& line)
  {
    const std::string text = line + "\n";
    ASSERT_EQ(write(m_in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Types the line and waits for the answer.
  bool Answer(const std::string& line, const std::string& answer, bool prefix = false)
  {
    Type(line);
    const bool seen = lines->WaitFor(answer, prefix);
    EXPECT_TRUE(seen) << "typed: " << line << "\nwaited for: " << answer << "\n" << lines->All();
    return seen;
  }
  // A log-in as a person types it, to the end of the server's pushes.
  bool LogIn()
  {
    return Answer("login ann ann-Pa55", "log-in requested for ann") &&
        lines->WaitFor("authenticated 'ann' user ", true) &&
        lines->WaitFor("invitation from 'ann' to conference 42 (answer/reject 42)");
  }
  static bool CallsAre(OpalManager& manager, PINDEX count)
  {
    return testsupport::WaitFor([&] { return manager.GetCallCount() == count; }, 20000);
  }

  peers::ServerPeers servers{kTextHost, kTextSecret, {{"ann", "ann-Pa55", 77}}};
  testsupport::TempFolder dir;
  std::unique_ptr<testsupport::EnginePanel<PipedPanelManager>> panel;
  CSoftPanel* core = nullptr;
  std::unique_ptr<PanelLines> lines;

 private:
  int m_in[2] = {-1, -1};
  int m_out[2] = {-1, -1};
  std::future<void> m_gui;
};

// A second log-in while logged in is refused without a request: the live
// call keeps its token, and the log-out then hangs that call up.
TEST_F(TextPanelRoads, SecondLogInIsRefusedAndTheSessionStays)
{
  Start();
  ASSERT_TRUE(LogIn());
  const PString token = core->GetIVRCallToken();
  ASSERT_NE(std::string(token), "IVR");
  ASSERT_TRUE(Answer("login ann ann-Pa55", "already logged in; type 'logout' first"));
  EXPECT_EQ(std::string(core->GetIVRCallToken()), std::string(token));
  EXPECT_EQ(servers.login.Answered(), 1);
  ASSERT_TRUE(Answer("keys", "keys: 2"));
  ASSERT_TRUE(Answer("logout", "log-out requested"));
  ASSERT_TRUE(lines->WaitFor("logged out"));
  EXPECT_TRUE(CallsAre(servers.media.Media().GetManager(), 0));
  EXPECT_TRUE(CPelmarinOpalManager::Instance()->WaitForAllCallsCleared(PTimeInterval(0, 15)));
}

// Log-outs and log-ins in turn, in one process: each log-in brings up
// exactly one call at the media server and each log-out ends it.
TEST_F(TextPanelRoads, LogsOutAndInThreeTimesWithOneLiveCallEach)
{
  Start();
  OpalManager& far = servers.media.Media().GetManager();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(LogIn());
    EXPECT_TRUE(CallsAre(far, 1)) << far.GetCallCount();
    ASSERT_TRUE(Answer("logout", "log-out requested"));
    ASSERT_TRUE(lines->WaitFor("logged out"));
    ASSERT_TRUE(CallsAre(far, 0)) << far.GetCallCount();
    ASSERT_TRUE(CPelmarinOpalManager::Instance()->WaitForAllCallsCleared(PTimeInterval(0, 15)));
    ASSERT_TRUE(Answer("logout", "not logged in"));
  }
  EXPECT_EQ(servers.login.Accepted(), 3);
}

// Refused log-ins are told in words and logged off at once: no log-in timer
// is left to run out, and the next log-in is taken. A name holding a
// character no XML text carries (an escape sequence typed in) is refused
// before anything is sent, naming the character, never as a server out of
// reach.
TEST_F(TextPanelRoads, RefusedLogInsAreToldInWordsAndLeaveNoTimer)
{
  Start();
  const std::string closedPort = "127.0.0.1:1";
  const struct {
    const char* name;
    std::string server;
    std::string login;
    const char* told;
    const char* ended;
    int answered;  // log-ins the server answered
  } cases[] = {
      {"wrong password", servers.LoginServer(), "login ann wrong", "server log-in refused by the server (131, 17)",
       "logged out", 1},
      {"unknown user", servers.LoginServer(), "login nobody ann-Pa55", "server log-in refused by the server (131, 17)",
       "logged out", 1},
      {"no server", closedPort, "login ann ann-Pa55",
       "server log-in failed: server not reachable or its certificate not accepted (132, 18)", "logged out", 0},
      {"a name XML cannot carry", servers.LoginServer(), "login J\x1b[31mX\xc2\x9bY ann-Pa55",
       "log-in not possible (21, 1): Login failed because the user name holds U+001B, a character it cannot carry (at "
       "byte 2).",
       "log-in ended", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PelmarinConfig::Instance().SetLoginServer(PString(c.server));
    const int answered = servers.login.Answered();
    ASSERT_TRUE(Answer(c.login, "log-in requested for ", true));
    ASSERT_TRUE(lines->WaitForAll({c.told, c.ended})) << lines->All();
    EXPECT_EQ(servers.login.Answered(), answered + c.answered);
    EXPECT_FALSE(core->IsIvrLoginTimerRunning());
    EXPECT_EQ(core->GetIvrLoginState(), 0);
    ASSERT_TRUE(Answer("logout", "not logged in"));
  }
  PelmarinConfig::Instance().SetLoginServer(PString(servers.LoginServer()));
  ASSERT_TRUE(LogIn());
  EXPECT_EQ(lines->CountContaining("Login timeout"), 0U);
}

// A log-in server that never answers: the log-in timer runs out first
// (error 9), the panel logs off, and the failure that follows later is told
// without a second time-out; a new log-in is taken.
TEST_F(TextPanelRoads, LogInTimeOutIsLoggedOffOnce)
{
  testsupport::ScriptedHttpPeer silent;
  silent.Script({{testsupport::ScriptedHttpPeer::Kind::Silent, ""}});
  Start();
  PelmarinConfig::Instance().SetLoginServer(PString("127.0.0.1:" + std::to_string(silent.Port())));
  PelmarinConfig::Instance().SetVoipNetworkTimeout(0);
  core->SetServerLoginGrace(300);
  ASSERT_TRUE(Answer("login ann ann-Pa55", "log-in requested for ann"));
  ASSERT_TRUE(lines->WaitFor("log-in timed out during the connection set-up (9, 1): Login timeout"));
  ASSERT_TRUE(lines->WaitFor("logged out"));
  EXPECT_FALSE(core->IsIvrLoginTimerRunning());
  ASSERT_TRUE(lines->WaitFor("server log-in failed: ", true));
  lines->Drain(1000);
  EXPECT_EQ(lines->CountContaining("Login timeout"), 1U) << lines->All();
  EXPECT_FALSE(core->IsIvrLoginTimerRunning());
  ASSERT_TRUE(Answer("logout", "not logged in"));
}

// Without a log-in the session commands are refused and the trunk host
// commands work; logged in, a port the trunk host does not have, or one
// that carries no channel, is refused before anything reaches the trunk
// host's control service, and a port that carries channel 300 is
// connected.
TEST_F(TextPanelRoads, SessionCommandsWaitForALogInAndPortsAreChecked)
{
  testsupport::ScriptedNubraServer control;
  control.Script([](testsupport::ScriptedNubraServer::Answers& a) {
    a.status = 1;
    a.interfaceNbr = 2;
  });
  control.ServeAll();
  const int controlPort = control.StartLocal();
  ASSERT_NE(controlPort, 0);
  testsupport::EnginePanelSettings settings;
  settings.ini = "[Control]\nnubraListenIP=127.0.0.1\nnubraListenPort=" + std::to_string(controlPort) + "\n";
  const std::string controlFile = dir.File("control.ini");
  testsupport::TempFolder::Write(controlFile, "[Control]\n");
  CNubraClient* client = nullptr;
  testsupport::EngineTrunkhost trunkhost;
  trunkhost.make = [&] {
    NubraClientSettings clientSettings;
    clientSettings.controlFile = PString(controlFile);
    clientSettings.stopWaitMs = 300;
    client = new CNubraClient(clientSettings);
    return client;
  };
  trunkhost.destroy = [](TrunkhostIF* made) { DestroyTrunkhostClient(made); };
  Start(settings, trunkhost);

  for (const char* line : {"channels", "connectport 1 1 0", "keys", "talk 42", "chat 8 hi"})
    ASSERT_TRUE(Answer(line, "not logged in")) << line;
  ASSERT_TRUE(Answer(
      "mlogin", "not logged in: log in to the server first (the matrix log-in uses the credentials it hands over)"));
  ASSERT_TRUE(Answer("trunkhost stop", "trunk host not running"));
  ASSERT_TRUE(Answer("trunkhost connect", "trunk host connect requested"));
  // The poll fetches the interfaces.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        core->PollTrunkhost();
        return core->GetInterfaceListSize() == 2;
      },
      20000));
  ASSERT_TRUE(Answer("interfaces", "interfaces: 2"));

  ASSERT_TRUE(LogIn());
  ASSERT_TRUE(Answer("channels", "channel lists requested"));
  ASSERT_TRUE(lines->WaitFor("input (1) port 0 uses channel 300 'Line 1'"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return client->TaskCount() == 0; }, 20000));
  control.ClearCalls();
  const struct {
    const char* line;
    const char* answer;
  } refused[] = {
      {"connectport 5 1 0", "refused: no interface 5 (the trunk host lists 2: type 'interfaces')"},
      {"connectport 1 1 7", "refused: interface 1 has 2 input ports, no input port 7"},
      {"connectport 1 1 1",
       "refused: input port 1 of interface 1 carries no channel (type 'channels' for the configured ports)"},
  };
  for (const auto& c : refused)
    ASSERT_TRUE(Answer(c.line, c.answer)) << c.line;
  ASSERT_TRUE(testsupport::WaitFor([&] { return client->TaskCount() == 0; }, 20000));
  EXPECT_TRUE(control.CallsOf("CreateConnection").empty());
  EXPECT_TRUE(control.CallsOf("UpdateChannel").empty());

  ASSERT_TRUE(Answer("connectport 1 1 0", "connect of input (1) port 0 on interface 1 requested"));
  EXPECT_TRUE(testsupport::WaitFor([&] { return control.CallsOf("CreateConnection").size() == 1; }, 20000));
  ASSERT_TRUE(Answer("trunkhost disconnect", "trunk host disconnect requested"));
}

// The server's display name is not UTF-8 (Latin-1 here): the log-in's
// configuration still reaches the trunk host, over a real request, with
// the name's element left out (the trunk host keeps the name it holds; an
// empty name would replace it) and the codec, duration and jitter settings
// as the panel holds them; the screen says why the name was not given.
TEST_F(TextPanelRoads, ADisplayNameThatIsNotUtf8IsToldAndTheRestReachesTheTrunkHost)
{
  peers::MediaPeerSettings mediaSettings = peers::MediaPeerOn(kTextSecret, kTextHost);
  mediaSettings.displayName = "Ren\xE9";
  peers::MediaPeer media(mediaSettings);
  ASSERT_TRUE(media.Start());
  testsupport::ScriptedNubraServer control;
  control.Script([](testsupport::ScriptedNubraServer::Answers& a) { a.status = 1; });
  control.ServeAll();
  const int controlPort = control.StartLocal();
  ASSERT_NE(controlPort, 0);
  testsupport::EnginePanelSettings settings;
  settings.mediaServer = "server.invalid:" + std::to_string(media.Port());
  settings.ini = "[Control]\nnubraListenIP=127.0.0.1\nnubraListenPort=" + std::to_string(controlPort) + "\n";
  const std::string controlFile = dir.File("control.ini");
  testsupport::TempFolder::Write(controlFile, "[Control]\n");
  testsupport::EngineTrunkhost trunkhost;
  trunkhost.make = [&] {
    NubraClientSettings clientSettings;
    clientSettings.controlFile = PString(controlFile);
    clientSettings.stopWaitMs = 300;
    return new CNubraClient(clientSettings);
  };
  trunkhost.destroy = [](TrunkhostIF* made) { DestroyTrunkhostClient(made); };
  Start(settings, trunkhost);
  ASSERT_TRUE(Answer("trunkhost connect", "trunk host connect requested"));
  ASSERT_TRUE(Answer("login ann ann-Pa55", "log-in requested for ann"));
  ASSERT_TRUE(lines->WaitFor("authenticated 'ann' user ", true));
  // The preferences come after the authentication.
  ASSERT_TRUE(
      lines->WaitFor("error (0, 1): The display name (the server's preference dname) is not valid UTF-8 (at "
                     "byte 4): the trunk host is not given it and keeps the name it holds"))
      << lines->All();
  ASSERT_TRUE(testsupport::WaitFor([&] { return !control.CallsOf("SetConfiguration").empty(); }, 20000));
  const std::vector<std::string> sent = control.CallsOf("SetConfiguration").front().arguments;
  ASSERT_EQ(sent.size(), 16U);
  EXPECT_EQ(sent[0], "(null)");  // master-display-name left out
  const PelmarinConfig& config = PelmarinConfig::Instance();
  EXPECT_EQ(sent[3], std::to_string(config.GetCodecFrameSize()));  // frame duration
  EXPECT_EQ(sent[4], std::to_string(config.GetMinJitter()));
  EXPECT_EQ(sent[6], std::to_string(config.GetMaxJitter()));
  EXPECT_EQ(sent[9], std::to_string(config.GetCodecType()));  // codec family
  ASSERT_TRUE(Answer("logout", "log-out requested"));
  ASSERT_TRUE(lines->WaitFor("logged out"));
}

// The trunk host commands, typed in turn with the settings of each row: a
// connect the core would not make (control off here, a control port that
// is not one, a control host the control client would refuse as written), a
// second connect while connected (the connection serves
// every trunk host started meanwhile), and a disconnect or a stop without a
// connection are refused with the reason, and nothing reaches the core; a
// start with control off, or of a program that is not there, says so.
TEST_F(TextPanelRoads, TrunkhostConnectionCommandsTheCoreWouldNotCarryOutAreRefused)
{
  coretest::ScriptedTrunkhost* client = nullptr;
  testsupport::EngineTrunkhost trunkhost;
  trunkhost.make = [&client] {
    client = new coretest::ScriptedTrunkhost();
    return client;
  };
  trunkhost.destroy = [](TrunkhostIF* made) { delete made; };
  Start({}, trunkhost);
  ASSERT_NE(client, nullptr);
  using Requests = std::vector<std::string>;
  const std::string already =
      "trunk host already connected (the connection stays across stop and start); type 'trunkhost disconnect' first";
  auto notAPort = [](const std::string& port) {
    return "trunk host control port '" + port + "' is not a port (1..65535): check [Control] nubraListenPort";
  };
  auto connects = [](const std::string& port) {
    return Requests{"Initialize(127.0.0.1," + port + ")", "Setup()", "GetVersion()"};
  };
  const auto host = [](const std::string& written, const std::string& fault, const std::string& advice) {
    return "trunk host control address '" + written + "' " + fault + ": " + advice;
  };
  const struct {
    const char* localDisable;
    const char* port;
    const char* line;
    std::string answer;
    Requests requests;
    const char* ip = "127.0.0.1";  // [Control] nubraListenIP as written
  } steps[] = {
      {"false", "", "trunkhost disconnect", "trunk host not connected", {}},
      {"true", "", "trunkhost connect", "trunk host control is off here ([trunkhost] local_disable)", {}},
      {"false", "0", "trunkhost connect", notAPort("0"), {}},
      {"false", "70000", "trunkhost connect", notAPort("70000"), {}},
      {"false", "-1", "trunkhost connect", notAPort("-1"), {}},
      {"false", "port", "trunkhost connect", notAPort("port"), {}},
      {"false", "65535x", "trunkhost connect", notAPort("65535x"), {}},
      {"true", "", "trunkhost start", "trunk host control is off here ([trunkhost] local_disable)", {}},
      {"false",
       "",
       "trunkhost start",
       "trunk host not started: its program ([trunkhost] path) is missing or could not be run; the log says which",
       {}},
      {"false", "", "trunkhost stop", "trunk host not running", {}},
      // The host is judged as the control client would get it: as read,
      // without blanks around it.
      {"false",
       "",
       "trunkhost connect",
       host("127.0.0.1 x", "is not a host name or address", "check [Control] nubraListenIP"),
       {},
       "127.0.0.1 x"},
      {"false", "", "trunkhost connect", "trunk host connect requested", connects("8009"), " 127.0.0.1\t"},
      {"false", "", "trunkhost disconnect", "trunk host disconnect requested", {"StopTaskThread()"}},
      {"false",
       "",
       "trunkhost connect",
       host("::1", "is an IPv6 address, which is not taken",
            "set [Control] nubraListenIP to a host name or IPv4 address (127.0.0.1 on this machine)"),
       {},
       "::1"},
      {"false", "", "trunkhost stop", "trunk host not running", {}, "127.0.0.1 "},
      {"false", "", "trunkhost connect", "trunk host connect requested", connects("8009")},
      {"false", "", "trunkhost connect", already, {}},
      {"false", "18009", "trunkhost connect", already, {}},
      {"false", "", "trunkhost disconnect", "trunk host disconnect requested", {"StopTaskThread()"}},
      {"false", "", "trunkhost disconnect", "trunk host not connected", {}},
      {"false", "65535", "trunkhost connect", "trunk host connect requested", connects("65535")},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.line) + " with local_disable=" + step.localDisable + ", port '" + step.port +
                 "', host '" + step.ip + "'");
    PelmarinConfig::Instance().SetToConfigFile("trunkhost", "local_disable", step.localDisable);
    PelmarinConfig::Instance().SetToConfigFile("Control", "nubraListenIP", step.ip);
    PelmarinConfig::Instance().SetToConfigFile("Control", "nubraListenPort", step.port);
    ASSERT_TRUE(Answer(step.line, step.answer));
    // What the core asked, without the polls of its status; a request's line
    // is printed before it is sent, so what it asks may come a little later.
    Requests asked;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      for (std::string& request : client->Take())
        if (request != "GetStatus()")
          asked.push_back(std::move(request));
      if (asked.size() >= step.requests.size() || std::chrono::steady_clock::now() > deadline)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(asked, step.requests);
  }
}

}  // namespace

namespace {

// The matrix call lives on the server session: a log-out ends it first (the
// screen says so before "logged out"), so the next log-in's matrix log-in is
// taken and its key lights; the server call ended by the far end ends the
// matrix call too, and "mlogout" then says there is none.
TEST_F(TextPanelRoads, TheMatrixCallEndsWithTheServerSession)
{
  peers::MatrixPeerSettings matrixSettings;
  matrixSettings.password = "mx-Text-Road-7";
  matrixSettings.host = kTextHost;
  peers::MatrixPeer matrix(matrixSettings);
  ASSERT_TRUE(matrix.Start());
  peers::MediaPeer media(peers::MediaPeerWithMatrix(kTextSecret, kTextHost, matrixSettings, matrix.LoginPort()));
  ASSERT_TRUE(media.Start());
  testsupport::EnginePanelSettings panelSettings;
  panelSettings.mediaServer = "server.invalid:" + std::to_string(media.Port());
  Start(panelSettings);
  auto matrixLogIn = [&] {
    // The server hands the matrix credentials over during the log-in.
    const bool done = testsupport::WaitFor([&] { return core->IsQuintarEnable() == 1; }, 20000) &&
        Answer("mlogin", "matrix log-in requested") && lines->WaitFor("matrix log-in accepted (153)") &&
        lines->WaitFor("matrix key 3 text 'DIRECTOR'");
    EXPECT_TRUE(done) << lines->All();
    return done;
  };

  ASSERT_TRUE(LogIn());
  ASSERT_TRUE(matrixLogIn());
  ASSERT_TRUE(Answer("logout", "log-out requested"));
  ASSERT_TRUE(lines->WaitFor("matrix call ended"));
  ASSERT_TRUE(lines->WaitFor("logged out"));
  ASSERT_TRUE(CallsAre(media.Media().GetManager(), 0));
  ASSERT_TRUE(CallsAre(matrix.Media().GetManager(), 0));
  ASSERT_TRUE(Answer("mlogout", "not logged in to the matrix"));

  ASSERT_TRUE(LogIn());
  ASSERT_TRUE(matrixLogIn());
  // The key lights (which may be told before the panel says it sent it).
  Type("mkey 2 1 1");
  ASSERT_TRUE(lines->WaitFor("matrix key 2 page 0 region 1 indication 1")) << lines->All();
  EXPECT_EQ(lines->CountContaining("already logged in to the matrix"), 0U) << lines->All();

  // The server's side ends the call.
  media.Media().GetManager().ClearAllCalls();
  ASSERT_TRUE(lines->WaitFor("matrix call ended"));
  ASSERT_TRUE(lines->WaitFor("logged out: the call to the server ended"));
  ASSERT_TRUE(CallsAre(matrix.Media().GetManager(), 0));
  ASSERT_TRUE(Answer("mlogout", "not logged in to the matrix"));
  ASSERT_TRUE(Answer("logout", "not logged in"));
  EXPECT_TRUE(CPelmarinOpalManager::Instance()->WaitForAllCallsCleared(PTimeInterval(0, 15)));
}

// A matrix call whose end the core reports later than the panel waits for
// it: the panel goes on and asks the core, which has forgotten the call, so
// a key is refused and a matrix log-in is taken; the old call's late report
// then leaves the new call up, whose key lights and whose log-out ends it.
TEST_F(TextPanelRoads, AMatrixCallsLateEndLeavesTheNewerCallUp)
{
  peers::MatrixPeerSettings matrixSettings;
  matrixSettings.password = "mx-Text-Road-8";
  matrixSettings.host = kTextHost;
  peers::MatrixPeer matrix(matrixSettings);
  ASSERT_TRUE(matrix.Start());
  peers::MediaPeer media(peers::MediaPeerWithMatrix(kTextSecret, kTextHost, matrixSettings, matrix.LoginPort()));
  ASSERT_TRUE(media.Start());
  testsupport::EnginePanelSettings panelSettings;
  panelSettings.mediaServer = "server.invalid:" + std::to_string(media.Port());
  // The controller's network record changes nothing: the call ends only
  // when asked to.
  panelSettings.ini = "[Quintar Config]\njitter=60-200\nframeSize=16\nencryption=Disabled\nlossProtectionLevel=0\n";
  PipedPanelManager::nextMatrixEndWait = std::chrono::milliseconds(1000);
  Start(panelSettings);
  PipedPanelManager::nextMatrixEndWait = std::chrono::milliseconds(10000);
  auto matrixLogIn = [&] {
    const bool done = testsupport::WaitFor([&] { return core->IsQuintarEnable() == 1; }, 20000) &&
        Answer("mlogin", "matrix log-in requested") && lines->WaitFor("matrix log-in accepted (153)") &&
        lines->WaitFor("matrix key 3 text 'DIRECTOR'");
    EXPECT_TRUE(done) << lines->All();
    return done;
  };
  ASSERT_TRUE(LogIn());
  ASSERT_TRUE(matrixLogIn());
  const std::string first(core->GetQntCallToken());
  // The end is reported after the panel's wait has run out.
  core->SetCallClearedPause(8000);
  ASSERT_TRUE(Answer("mlogout", "matrix log-out requested"));
  ASSERT_TRUE(lines->WaitFor("the matrix call did not end within 1 s; going on")) << lines->All();
  ASSERT_TRUE(Answer("mkey 2 1 1", "not logged in to the matrix: type 'mlogin' first"));
  core->SetCallClearedPause(0);
  ASSERT_TRUE(matrixLogIn());
  const std::string second(core->GetQntCallToken());
  ASSERT_NE(second, first);
  ASSERT_TRUE(lines->WaitFor("an earlier matrix call has ended; matrix call '" + second + "' stays up"));
  Type("mkey 2 1 1");
  ASSERT_TRUE(lines->WaitFor("matrix key 2 page 0 region 1 indication 1")) << lines->All();
  ASSERT_TRUE(Answer("mlogout", "matrix log-out requested"));
  ASSERT_TRUE(lines->WaitFor("matrix call ended"));
  ASSERT_TRUE(CallsAre(matrix.Media().GetManager(), 0));
  ASSERT_TRUE(Answer("mkey 2 1 1", "not logged in to the matrix: type 'mlogin' first"));
  ASSERT_TRUE(Answer("logout", "log-out requested"));
  ASSERT_TRUE(lines->WaitFor("logged out"));
}

// Keys the model deletes leave the list: an unlisted conference's private
// key goes when it is left (and comes back when it is joined again), and a
// listed conference whose permission becomes "no access" goes too.
TEST_F(TextPanelRoads, KeysTheModelDeletesLeaveTheList)
{
  Start();
  ASSERT_TRUE(LogIn());
  ASSERT_TRUE(Answer("keys", "keys: 2"));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Answer("talk 99", "requested talk+listen on 99"));
    ASSERT_TRUE(lines->WaitFor("key 99 'unknown' talk+listen, permission talk+listen (2)"));
    ASSERT_TRUE(Answer("keys", "keys: 3"));
    ASSERT_TRUE(lines->WaitFor("  99 'unknown' talk+listen, permission talk+listen (2)"));
    ASSERT_TRUE(Answer("leave 99", "requested idle on 99"));
    ASSERT_TRUE(lines->WaitFor("conference 99 unknown, status idle"));
    ASSERT_TRUE(lines->WaitFor("key 99 'unknown' removed: a private conference's key goes when it is left"));
    ASSERT_TRUE(Answer("keys", "keys: 2"));
  }
  EXPECT_EQ(lines->CountContaining("  99 "), 2U) << lines->All();

  // The server takes conference 43 away.
  ASSERT_TRUE(servers.media.Server().Send(
      peers::InList(CKxMsgComponent(xamb::CMD_CONF_LIST, uint32_t(peers::MediaPeer::kTalkOnlyConferenceId),
                                    "name=Announce;keyname=AN;ifb=0;permissions=0;desc=Announcements", "none"),
                    1, 1)));
  ASSERT_TRUE(lines->WaitFor("key 43 'Announce' removed: permission no access (0)"));
  ASSERT_TRUE(Answer("keys", "keys: 1"));
  ASSERT_TRUE(lines->WaitFor("  42 'Studio' idle, permission talk+listen (2)"));
  ASSERT_TRUE(Answer("logout", "log-out requested"));
  ASSERT_TRUE(lines->WaitFor("logged out"));
}

}  // namespace
