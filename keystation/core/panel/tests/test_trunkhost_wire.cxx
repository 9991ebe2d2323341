// The core's control of the trunk host with the real control client over
// HTTP SOAP against a scripted control service on 127.0.0.1 (both tokens
// set): what the poll puts on the wire, the restart rule fed by the errors
// the client really meets (faults, refused connections, answers later than
// its time-out), ending while the service holds a call with a full task
// list, and GUI requests, the poll and port configurations at once at the
// highest trace level.
#include "coreTestSupport.h"

#include <keystation/panel/nubraClient.h>
#include <keystation/panel/panelUIMgr.h>
#include <keystation/panel/trunkhostFactory.h>

#include <basekit/fcThrowable.h>
#include <platform/process.h>
#include <ptlib/trace.h>
#include <testsupport/childProcess.h>
#include <testsupport/scriptedNubraServer.h>
#include <testsupport/soapPeers.h>
#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

using coretest::CoreRig;
using testsupport::LogCapture;
using testsupport::ScriptedHttpPeer;
using testsupport::ScriptedNubraServer;
using testsupport::TempFolder;
using testsupport::WaitFor;

namespace {

const char* const kWireAccess = "wire-access-token-5";
const char* const kWireConnect = "wire-connection-token-6";

std::vector<std::vector<std::string>> ArgumentsOf(const ScriptedNubraServer& server, const std::string& operation)
{
  std::vector<std::vector<std::string>> arguments;
  for (const ScriptedNubraServer::Call& call : server.CallsOf(operation))
    arguments.push_back(call.arguments);
  return arguments;
}

// A core whose control client is the real one, made with the test's
// settings and talking to the scripted service (or to a closed port); the
// clock of the restart rule is the test's; the trunk host's program is a
// stand-in in the core's folder, which the fixture ends at tear-down.
class TrunkhostOverSoap : public ::testing::Test {
 protected:
  TrunkhostOverSoap()
  {
    server.SetAccessToken(kWireAccess);
    server.SetConnectionAccessToken(kWireConnect);
    server.ServeAll();
    port = server.StartLocal();
    TempFolder::Write(
        ControlFile(),
        std::string("[Control]\naccessToken=") + kWireAccess + "\nconnectionToken=" + kWireConnect + "\n");
    settings.controlFile = ControlFile();
    settings.timeouts = SoapClientTimeouts{2000, 2000, 2000};
    settings.stopWaitMs = 300;
  }
  ~TrunkhostOverSoap() override
  {
    server.Release();
    rig.reset();
    for (int i = 0; i < 16 && !program.empty(); ++i) {
      const uint32_t pid = PlatformOS::FindProcessByPath(program, false);
      if (pid == 0 || !PlatformOS::EndStartedProgram(static_cast<pid_t>(pid), program, 2000))
        break;
    }
  }

  std::string ControlFile() const { return folder.File("control.ini"); }

  // Makes the core on the control port and connects it to the trunk host;
  // the connection's own results are handled.
  void Connect(int controlPort)
  {
    rig = std::make_unique<CoreRig>([this](CSoftPanelSetup& setup) {
      setup.makeTrunkhost = [this] {
        client = new CNubraClient(settings);
        return client;
      };
      setup.destroyTrunkhost = [](TrunkhostIF* made) { DestroyTrunkhostClient(made); };
      setup.nowMs = [this] { return now.load(); };
      setup.trunkhostPollMs = 3600000;  // the test polls
    });
    rig->store->SetString("Control", "nubraListenPort", std::to_string(controlPort).c_str());
    rig->store->SetString("Client Config", "loginserver", "127.0.0.1:7001");
    program = rig->dir.File("trunkhost/trunkhost");
    rig->store->SetString("trunkhost", "path", program.c_str());
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file(KS_STANDIN_PATH, program, fs::copy_options::overwrite_existing);
    rig->core->ConnectToTrunkhost();
    ASSERT_TRUE(Idle());
    Poll();
    ASSERT_TRUE(Idle());
  }
  // Every queued request has had its answer (or its error).
  bool Idle()
  {
    return WaitFor([this] { return client->TaskCount() == 0; }, 20000);
  }
  void Poll() { rig->core->PollTrunkhost(); }
  // Port 3 of direction 1 configured for channel 42.
  void ConfigureChannel()
  {
    rig->ui->ReceiveChannelConfiguration("data", 0, 42, "alice", "chan-secret-42", "Alice", "", 1, 3, 0, 1, 1);
  }
  std::vector<std::string> ProcessStatuses() { return rig->Gui().CallsNamed("OnReceiveTrunkhostProcessStatus"); }

  TempFolder folder;
  ScriptedNubraServer server;
  int port = 0;
  NubraClientSettings settings;
  std::atomic<int64_t> now{0};
  CNubraClient* client = nullptr;  // owned by the core
  std::unique_ptr<CoreRig> rig;
  std::string program;
};

TEST_F(TrunkhostOverSoap, ThePollAsksAsItsResultsDemand)
{
  ASSERT_NE(port, 0);
  server.Script([](ScriptedNubraServer::Answers& a) {
    a.status = 1;
    a.interfaceNbr = 3;
    a.transactionNbr = 17;
  });
  Connect(port);
  ConfigureChannel();
  server.ClearCalls();

  // A ready status fetches the three interfaces with its transaction
  // number. A poll handles the answers that have arrived, its own status
  // answer among them or not: after two polls at least one ready status has
  // been handled.
  Poll();
  ASSERT_TRUE(Idle());
  Poll();
  ASSERT_TRUE(Idle());
  const std::vector<std::vector<std::string>> fetched = ArgumentsOf(server, "GetInterfaceInformation");
  ASSERT_FALSE(fetched.empty());
  EXPECT_EQ(fetched.size() % 3, 0u);
  for (size_t i = 0; i < fetched.size(); ++i)
    EXPECT_EQ(fetched[i], (std::vector<std::string>{"17", std::to_string(i % 3)})) << i;
  EXPECT_EQ(server.CallsOf("GetStatus").size(), 2u);

  // Created on the service but its id not yet handled: step 1, no status
  // request for it.
  rig->core->ConnectPort(1, 2, 1, 3);
  ASSERT_TRUE(Idle());
  ASSERT_EQ(server.CallsOf("CreateConnection").size(), 1u);
  EXPECT_EQ(server.CallsOf("CreateConnection")[0].token, kWireConnect);
  EXPECT_EQ(server.LastPassword(), "chan-secret-42");
  server.ClearCalls();
  Poll();
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(server.CallsOf("GetConnectionStatus").empty()) << "none at step 1";
  // The id (7001 + 7001 from the service) sends the queued update.
  EXPECT_EQ(ArgumentsOf(server, "UpdateChannel"),
            (std::vector<std::vector<std::string>>{{"17", "14002", "2", "1", "3", "1", "50", ""}}));
  EXPECT_EQ(rig->core->GetConIdFromChannelId(42), 14002);

  server.ClearCalls();
  Poll();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(ArgumentsOf(server, "GetConnectionStatus"), (std::vector<std::vector<std::string>>{{"14002"}}));
  EXPECT_EQ(server.CallsOf("GetStatus").size(), 1u);

  // The service's connection list: the one it has and we do not is adopted
  // and asked for from the next poll on.
  server.Script([](ScriptedNubraServer::Answers& a) { a.connections = 1; });
  rig->core->RequestTrunkhostConnectionList();
  ASSERT_TRUE(Idle());
  Poll();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(rig->core->GetChannelIdFromConId(100), -1);
  server.ClearCalls();
  Poll();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(ArgumentsOf(server, "GetConnectionStatus"), (std::vector<std::vector<std::string>>{{"14002"}, {"100"}}));
  for (const ScriptedNubraServer::Call& call : server.Calls())
    EXPECT_EQ(call.token, kWireAccess) << call.operation;
}

// Each kind of SOAP error the client meets, every 2 s from 0 on: one restart,
// at the first error more than 25 s after the first. A connection list
// answered at 12 s (while the status requests fail) counts as good and
// moves the restart.
TEST_F(TrunkhostOverSoap, RestartRuleOverTheWire)
{
  ASSERT_NE(port, 0);
  const struct {
    const char* name;
    std::function<int()> arrange;  // the control port
    int64_t listAt;
    int64_t until;
    std::vector<int64_t> restarts;
  } cases[] = {
      {"faults",
       [this] {
         server.SetStatus("GetStatus", -7);
         return port;
       },
       -1,
       30000,
       {26000}},
      {"refused connections", [] { return testsupport::FreePort(SOCK_STREAM); }, -1, 30000, {26000}},
      {"answers later than the time-out",
       [this] {
         settings.timeouts = SoapClientTimeouts{300, 300, 300};
         server.Stall("GetStatus");
         return port;
       },
       -1,
       30000,
       {26000}},
      {"a connection list between faults",
       [this] {
         server.SetStatus("GetStatus", -7);
         server.SetStatus("GetConnectionStatus", -7);
         return port;
       },
       12000,
       42000,
       {40000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now.store(0);
    const int controlPort = c.arrange();
    ASSERT_NO_FATAL_FAILURE(Connect(controlPort));
    std::vector<int64_t> restarts;
    size_t started = ProcessStatuses().size();
    for (int64_t t = 0; t <= c.until; t += 2000) {
      // The error of this time is in the results before the poll drains
      // them; the poll's own request is answered by the next time.
      now.store(t);
      client->GetStatus();
      ASSERT_TRUE(Idle());
      Poll();
      if (t == c.listAt)
        rig->core->RequestTrunkhostConnectionList();
      ASSERT_TRUE(Idle());
      const std::vector<std::string> statuses = ProcessStatuses();
      if (statuses.size() > started)
        restarts.push_back(t);
      started = statuses.size();
    }
    EXPECT_EQ(restarts, c.restarts);
    EXPECT_EQ(rig->core->IsTrunkhostStarted(), 1);
    server.Release();
    server.Serve("GetStatus");
    server.SetStatus("GetStatus", 0);
    server.SetStatus("GetConnectionStatus", 0);
    settings.timeouts = SoapClientTimeouts{2000, 2000, 2000};
    rig.reset();
    if (const uint32_t pid = PlatformOS::FindProcessByPath(program, false))
      PlatformOS::EndStartedProgram(static_cast<pid_t>(pid), program, 2000);
  }
}

TEST_F(TrunkhostOverSoap, EndsWithinTheClientsBoundWhileTheServiceHoldsAFullQueue)
{
  ASSERT_NE(port, 0);
  Connect(port);
  ConfigureChannel();
  server.Stall("");
  Poll();
  ASSERT_TRUE(server.WaitHeld());
  for (int i = 0; i < 60 && client->TaskCount() < CNubraClient::kTaskLimit; ++i) {
    rig->core->ConnectPort(1, 2, 1, 3);
    rig->core->DeleteChannelConnectionsForTest();
    Poll();
  }
  ASSERT_GE(client->TaskCount(), CNubraClient::kTaskLimit);

  std::unique_ptr<CoreRig> ending = std::move(rig);
  std::future<void> ended = std::async(std::launch::async, [&ending] { ending.reset(); });
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(server.WaitHeld(0)) << "ended without waiting for the held call";
  server.Release();
}

// A port's connect over the wire, its creation answered late (after the
// client's time-out: the service made the connection), refused with a
// fault, or answered with a negative id. Only the trunk host's own refusals
// show the port not connected, and it stays so; a creation whose answer did
// not come is asked again, the service answers with the connection it
// made, and the port shows what the service then reports.
TEST_F(TrunkhostOverSoap, APortShowsWhatTheTrunkhostDidWhenItsCreationsAnswerIsLateOrARefusal)
{
  ASSERT_NE(port, 0);
  const struct {
    const char* name;
    std::function<void()> arrange;
    size_t creations;  // CreateConnection calls the service served
    int port;  // the port's state at the end
  } cases[] = {
      {"answered after the client's time-out",
       [this] {
         settings.timeouts = SoapClientTimeouts{300, 300, 300};
         server.Stall("CreateConnection");
       },
       2, PORT_STATUS_CONNECTED},
      {"refused with a fault", [this] { server.SetStatus("CreateConnection", -7); }, 1, PORT_STATUS_NOT_CONNECTED},
      {"a negative connection id", [this] { server.Script([](ScriptedNubraServer::Answers& a) { a.conId = -1; }); }, 1,
       PORT_STATUS_NOT_CONNECTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script([](ScriptedNubraServer::Answers& a) {
      a.conId.reset();
      a.connectionStatus = 7;  // in call, the input attached
      a.inputsConnected = 1;
      a.outputsConnected = 0;
    });
    c.arrange();
    ASSERT_NO_FATAL_FAILURE(Connect(port));
    ConfigureChannel();
    server.ClearCalls();
    rig->core->ConnectPort(1, 2, 1, 3);
    // The creation's call has ended (answered, refused or timed out); a
    // held one is let go now, and the service makes the connection.
    ASSERT_TRUE(Idle());
    server.Release();
    for (int poll = 0; poll < 6; ++poll) {
      Poll();
      ASSERT_TRUE(Idle());
    }
    EXPECT_EQ(server.CallsOf("CreateConnection").size(), c.creations);
    EXPECT_EQ(rig->ui->GetPortStatus(0, 1, 3), c.port);
    std::vector<std::string> reports;
    for (const std::string& report : rig->Gui().CallsNamed("OnSetPortStatus"))
      if (report.rfind("OnSetPortStatus(1,3,", 0) == 0)
        reports.push_back(report);
    // Connecting first, then only what the service did.
    const std::string last = "OnSetPortStatus(1,3," + std::to_string(c.port) + ",42)";
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front(), "OnSetPortStatus(1,3,2,42)");
    EXPECT_EQ(reports.back(), last) << ::testing::PrintToString(reports);
    for (size_t i = 1; i < reports.size(); ++i)
      EXPECT_EQ(reports[i], last) << ::testing::PrintToString(reports);
    if (c.port == PORT_STATUS_CONNECTED) {
      EXPECT_EQ(rig->core->GetConIdFromChannelId(42), 14002);
    } else {
      EXPECT_TRUE(server.CallsOf("GetConnectionStatus").empty()) << "no connection to ask about";
    }
    server.SetStatus("CreateConnection", 0);
    settings.timeouts = SoapClientTimeouts{2000, 2000, 2000};
    rig.reset();
  }
}

// A creation answered 503 by a gateway in front of the trunk host (or by
// one that is restarting) got no word of the service: the port stays
// connecting, the next poll asks again through the gateway, the service
// makes the connection and the port shows what the service reports.
TEST_F(TrunkhostOverSoap, ACreationAGatewayAnsweredWith503IsAskedAgain)
{
  ASSERT_NE(port, 0);
  ScriptedHttpPeer gateway;
  const ScriptedHttpPeer::Action forward{ScriptedHttpPeer::Kind::Forward, "", port};
  const ScriptedHttpPeer::Action unavailable{
      ScriptedHttpPeer::Kind::Answer,
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nContent-Length: 7\r\n\r\n<p></p>"};
  gateway.Script({forward});
  server.Script([](ScriptedNubraServer::Answers& a) {
    a.connectionStatus = 7;  // in call, the input attached
    a.inputsConnected = 1;
    a.outputsConnected = 0;
  });
  ASSERT_NO_FATAL_FAILURE(Connect(gateway.Port()));
  ConfigureChannel();
  ASSERT_TRUE(Idle());
  server.ClearCalls();
  const size_t before = gateway.Requests().size();
  // The next connection (the creation's) gets the 503, every later one
  // reaches the service.
  gateway.Script({unavailable, forward});
  rig->core->ConnectPort(1, 2, 1, 3);
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(server.CallsOf("CreateConnection").empty()) << "the gateway answered for the service";
  EXPECT_EQ(rig->ui->GetPortStatus(0, 1, 3), PORT_STATUS_CONNECTING);
  for (int poll = 0; poll < 6; ++poll) {
    Poll();
    ASSERT_TRUE(Idle());
  }
  EXPECT_EQ(server.CallsOf("CreateConnection").size(), 1u);
  EXPECT_EQ(rig->core->GetConIdFromChannelId(42), 14002);
  EXPECT_EQ(rig->ui->GetPortStatus(0, 1, 3), PORT_STATUS_CONNECTED);
  const std::vector<std::string> requests = gateway.Requests();
  ASSERT_GT(requests.size(), before);
  EXPECT_NE(requests[before].find("nubra-createconnection"), std::string::npos) << requests[before];
  size_t creations = 0;
  for (size_t i = before; i < requests.size(); ++i)
    creations += requests[i].find("nubra-createconnection") != std::string::npos ? 1 : 0;
  EXPECT_EQ(creations, 2u) << "asked once more after the 503";
  for (const std::string& report : rig->Gui().CallsNamed("OnSetPortStatus"))
    EXPECT_NE(report, "OnSetPortStatus(1,3,0,42)") << "never shown refused";
}

// A UI manager of the program's kind with the recording GUI.
class WirePortsUIManager : public CPanelUIMgr {
 public:
  using CPanelUIMgr::CPanelUIMgr;
  CPanelUI* CreatePanelUI(int) override { return m_pPanelUI = new CRecordingPanelUI(); }
};

// The lines of the framework's trace, kept for the test (written under the
// trace's lock).
std::ostringstream& FrameworkTraceText()
{
  static std::ostringstream text;
  return text;
}
class KeepingDialog : public FCThrowableDialog {
 public:
  operator std::ostream&() override { return FrameworkTraceText(); }
};

std::string ChannelPassword(uint32_t channel)
{
  return "chan-pw-" + std::to_string(channel) + "-x";
}

TEST_F(TrunkhostOverSoap, GuiRequestsThePollAndPortConfigurationsAtOnceLogNoSecret)
{
  ASSERT_NE(port, 0);
  LogCapture log;
  // The capture set up the framework at its own level: both traces at their
  // highest level from now, their lines kept.
  const unsigned frameworkLevel = FCTrace::Instance().GetLevel();
  const unsigned ptraceLevel = PTrace::GetLevel();
  std::ostringstream ptraceText;
  // Current until the next set-up of the framework makes its own current.
  static auto* keeping = new FCThrowableDialogFactory<KeepingDialog>;
  keeping->MakeCurrent();
  FCTrace::Instance().Init(0xFFFFu);
  PTrace::SetStream(&ptraceText);
  PTrace::SetLevel(0xFFFFu);
  server.Script([](ScriptedNubraServer::Answers& a) {
    a.status = 1;
    a.interfaceNbr = 2;
    a.inputNbr = 4;
    a.outputNbr = 4;
  });
  Connect(port);
  WirePortsUIManager manager(rig->core.get());
  manager.Create(PANEL_MODE_UITXT);
  rig->core->AttachUIManager(&manager);

  constexpr int kRounds = 40;
  std::atomic<bool> polling{true};
  std::thread poll([&] {
    while (polling.load()) {
      Poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread configurations([&] {
    for (int round = 0; round < kRounds; ++round)
      for (uint32_t channel = 41; channel < 45; ++channel) {
        const int portIndex = static_cast<int>(channel - 41);
        rig->core->ReceiveChannelConfiguration("data", 0, channel, "user", ChannelPassword(channel).c_str(), "User", "",
                                               1 + portIndex % 2, portIndex, 1, 1, 1);
        if (round % 8 == 7)
          rig->core->ReceiveChannelConfigurationDeleted("data", portIndex, 1 + portIndex % 2);
      }
  });
  std::thread gui([&] {
    for (int round = 0; round < kRounds; ++round) {
      const int portIndex = round % 4;
      rig->core->ConnectPort(round % 3 == 2 ? 0 : 1, 1, 1 + portIndex % 2, portIndex);
      manager.OnConnectAllPort(0, 1, 1, 1);
      manager.OnAddChannelToConfiguration("t", 41 + static_cast<uint32_t>(portIndex), portIndex, 1, 1, "");
      std::unique_ptr<CInterfaceInfo> info(rig->core->GetInterfaceInfo(1));
      (void)rig->core->GetCurrentInterfaceIdx(1);
      if (round % 10 == 0)
        rig->core->RequestTrunkhostConnectionList();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  configurations.join();
  gui.join();
  // The queue drains once the poll stops adding to it.
  polling.store(false);
  poll.join();
  Poll();
  ASSERT_TRUE(Idle());

  EXPECT_FALSE(server.CallsOf("CreateConnection").empty());
  EXPECT_FALSE(server.CallsOf("UpdateChannel").empty());
  EXPECT_FALSE(server.CallsOf("GetInterfaceInformation").empty());
  rig->core->AttachUIManager(rig->ui.get());
  manager.Release();
  rig.reset();
  PTrace::SetLevel(ptraceLevel);
  PTrace::SetStream(nullptr);
  const std::string traced = FrameworkTraceText().str();
  FCTrace::Instance().SetLevel(frameworkLevel);

  ASSERT_TRUE(LogCapture::WaitForHandedOverLines());
  const std::string text = log.Text() + traced + ptraceText.str();
  EXPECT_NE(log.Text().find("CreateConnection"), std::string::npos);
  std::vector<std::string> secrets = {kWireAccess, kWireConnect};
  for (uint32_t channel = 41; channel < 45; ++channel)
    secrets.push_back(ChannelPassword(channel));
  for (const std::string& secret : secrets)
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
