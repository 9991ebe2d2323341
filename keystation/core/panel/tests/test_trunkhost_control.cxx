// The core's control of the trunk host: the poll with its status and SOAP
// error rules, the restart timeline, and starting the process (a stand-in
// program at the configured path).
#include "coreTestSupport.h"
#include "scriptedTrunkhost.h"

#include <keystation/panel/panelUIMgr.h>
#include <keystation/panel/trunkhostIF.h>

#include <platform/process.h>

#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using coretest::CoreRig;
using coretest::ScriptedTrunkhost;
const auto kHangGuard = std::chrono::seconds(20);  // only a guard against a hang, never a speed check

std::unique_ptr<CSoftpanelResult> SoapError()
{
  return std::make_unique<CSoftpanelResult>(ResultType_Nubra_SoapError, -1);
}
std::unique_ptr<CSoftpanelResult> Status(int status, int count)
{
  return std::make_unique<CStatusResult>(7, status, count, 0);
}

// A core with the scripted client, a clock the test sets and its program
// path in a temporary folder (a copy of the stand-in program when wanted).
class TrunkhostControl : public ::testing::Test {
 protected:
  TrunkhostControl()
      : rig([this](CSoftPanelSetup& setup) {
          setup.makeTrunkhost = [this] { return &client; };
          setup.nowMs = [this] { return now.load(); };
          setup.trunkhostPollMs = 3600000;
        })
  {
    program = rig.dir.File("trunkhost/trunkhost");
    rig.store->SetString("trunkhost", "path", program.c_str());
  }
  ~TrunkhostControl() override
  {
    // Ends every stand-in this test started (the core leaves it running).
    for (const std::string& path : standIns)
      for (int i = 0; i < 16; ++i) {
        const uint32_t pid = PlatformOS::FindProcessByPath(path, false);
        if (pid == 0 || !PlatformOS::EndStartedProgram(static_cast<pid_t>(pid), path, 2000))
          break;
      }
  }

  // Copies the stand-in program to path (the configured one by default).
  std::string InstallStandIn(std::string path = {})
  {
    if (path.empty())
      path = program;
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(KS_STANDIN_PATH, path, fs::copy_options::overwrite_existing);
    standIns.push_back(path);
    return path;
  }
  // The stand-in's record (bounded wait), then removed for the next start.
  static std::string TakeRecord(const std::string& path)
  {
    const std::string file = path + ".record";
    for (int i = 0; i < 1000 && !fs::exists(file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string text = testsupport::TempFolder::Read(file);
    fs::remove(file);
    return text;
  }
  void Poll() { rig.core->PollTrunkhost(); }
  std::vector<std::string> Gui(const std::string& name) { return rig.Gui().CallsNamed(name); }

  ScriptedTrunkhost client;
  std::atomic<int64_t> now{0};
  CoreRig rig;
  std::string program;
  std::vector<std::string> standIns;
};

TEST_F(TrunkhostControl, ReadyStatusFetchesEachInterfaceWithItsTransactionNumber)
{
  client.Push(Status(1, 3));
  Poll();
  EXPECT_EQ(client.Requests(),
            (std::vector<std::string>{"GetStatus()", "GetInterfaceInformation(7,0)", "GetInterfaceInformation(7,1)",
                                      "GetInterfaceInformation(7,2)"}));
  EXPECT_EQ(rig.core->GetTrunkhostStatus(), FCGlobals::trunkhoststatus_t(1));
  EXPECT_EQ(Gui("OnReceiveTrunkhostStatus"), (std::vector<std::string>{"OnReceiveTrunkhostStatus(1,3,0)"}));

  client.ClearRequests();
  client.Push(Status(0, 2));
  Poll();
  EXPECT_EQ(client.Requests(), (std::vector<std::string>{"GetStatus()"})) << "no interface requests unless ready";
  EXPECT_EQ(rig.core->GetTrunkhostStatus(), FCGlobals::trunkhoststatus_t(0));
}

TEST_F(TrunkhostControl, ResultKindsSetTheStatusTheGuiSees)
{
  const struct {
    const char* name;
    std::function<std::unique_ptr<CSoftpanelResult>()> result;
    int status;
    std::vector<std::string> gui;
  } cases[] = {
      {"initialised", [] { return std::make_unique<CSoftpanelResult>(ResultType_Nubra_Initialized); }, 0, {}},
      {"version", [] { return std::make_unique<CVersionResult>(1, 2, "1.2"); }, 0, {}},
      {"soap error", SoapError, 4, {"OnReceiveTrunkhostStatus(4,0,0)"}},
      {"unknown kind", [] { return std::make_unique<CSoftpanelResult>(3); }, 4, {}},
  };
  for (const auto& c : cases) {
    rig.Gui().Clear();
    client.Push(c.result());
    Poll();
    EXPECT_EQ(rig.core->GetTrunkhostStatus(), FCGlobals::trunkhoststatus_t(c.status)) << c.name;
    EXPECT_EQ(Gui("OnReceiveTrunkhostStatus"), c.gui) << c.name;
  }
}

TEST_F(TrunkhostControl, ExitingStopsDrainingAtTheFirstResult)
{
  client.Push(Status(1, 1));
  client.Push(Status(1, 1));
  SetAppState(APP_EXITING);
  Poll();
  SetAppState(APP_RUNNING);
  EXPECT_EQ(client.Count("GetInterfaceInformation(7,0)"), 0u);
  Poll();
  EXPECT_EQ(client.Count("GetInterfaceInformation(7,0)"), 1u) << "the second result stays queued";
}

// The preferences of a log-in hand the trunk host the panel's own audio
// settings with the display name just received.
TEST_F(TrunkhostControl, PreferencesOfTheLogInConfigureTheTrunkhost)
{
  const PString call = rig.EstablishServerCall();
  rig.config->SetCodecFamily("SpeexWide");
  client.ClearRequests();
  rig.core->ReceivePreferences(call, "dname=Ann;codec=SpeexWide");
  const std::string expected = "SetConfiguration(Ann," +
      std::to_string(static_cast<uint32_t>(rig.core->GetOwnIvpAddress())) + "," +
      std::to_string(rig.config->GetMinJitter()) + "-" + std::to_string(rig.config->GetMaxJitter()) + ",1)";
  EXPECT_EQ(1U, client.Count(expected)) << ::testing::PrintToString(client.Requests());
}

// A display name that is not UTF-8 text is not handed to the trunk host,
// which would store it and pass it on: the configuration goes without it
// (the trunk host keeps the name it holds), so the log-in's codec, duration
// and jitter still reach it, and the screen is told why the name did not.
TEST_F(TrunkhostControl, ADisplayNameThatIsNotUtf8IsLeftOutAndTheRestIsSent)
{
  testsupport::LogCapture capture(2);
  const PString call = rig.EstablishServerCall();
  rig.config->SetCodecFamily("SpeexWide");
  client.ClearRequests();
  rig.Gui().Clear();
  const auto configurations = [&](const std::string& start) {
    const std::vector<std::string> requests = client.Requests();
    return std::count_if(requests.begin(), requests.end(),
                         [&](const std::string& request) { return request.rfind(start, 0) == 0; });
  };
  rig.core->ReceivePreferences(call, "dname=Ren\xE9;codec=SpeexWide");
  EXPECT_EQ(1, configurations("SetConfiguration((kept),")) << ::testing::PrintToString(client.Requests());
  EXPECT_EQ(0, configurations("SetConfiguration(Ren")) << ::testing::PrintToString(client.Requests());
  EXPECT_EQ(1,
            capture.Count("[CORE] The display name is not sent to the trunk host, which keeps the name it holds: the "
                          "display name (the server's preference dname) is not valid UTF-8 (at byte 4); the other "
                          "settings are sent"))
      << capture.Text();
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        return Gui("OnReceiveErrorMessage") ==
            std::vector<std::string>{
                "OnReceiveErrorMessage(0,1,The display name (the server's preference dname) is "
                "not valid UTF-8 (at byte 4): the trunk host is not given it and keeps the name "
                "it holds)"};
      },
      20000))
      << ::testing::PrintToString(Gui("OnReceiveErrorMessage"));
  rig.core->ReceivePreferences(call, "dname=Ren\xC3\xA9;codec=SpeexWide");
  EXPECT_EQ(1, configurations("SetConfiguration(Ren\xC3\xA9,")) << ::testing::PrintToString(client.Requests());
}

TEST_F(TrunkhostControl, ConnectAndDisconnect)
{
  rig.core->ConnectToTrunkhost();
  EXPECT_EQ(client.Requests(), (std::vector<std::string>{"Initialize(127.0.0.1,8009)", "Setup()", "GetVersion()"}));
  client.ClearRequests();
  rig.core->DisconnectFromTrunkhost();
  EXPECT_EQ(client.Requests(), (std::vector<std::string>{"StopTaskThread()"}));
  EXPECT_EQ(rig.core->GetTrunkhostStatus(), FCGlobals::trunkhoststatus_t(2));
  EXPECT_EQ(Gui("OnReceiveTrunkhostStatus"), (std::vector<std::string>{"OnReceiveTrunkhostStatus(2,0,0)"}));

  client.ClearRequests();
  rig.store->SetString("trunkhost", "local_disable", "true");
  rig.core->ConnectToTrunkhost();
  rig.core->DisconnectFromTrunkhost();
  EXPECT_TRUE(client.Requests().empty()) << "locally disabled";
}

// The control address is read as the text panel's check reads it: the
// host goes to the control client as read (blanks around it are no part of
// a setting), so one the client would refuse (no host, an IPv6 address, a
// port or a blank in it) connects nothing and is logged, naming the text.
TEST_F(TrunkhostControl, AControlHostTheClientWouldRefuseConnectsNothing)
{
  testsupport::LogCapture capture(1);
  const struct {
    const char* written;
    const char* told;  // the end of the log line; nullptr: connected
    const char* read = nullptr;  // what is read (and given to the client), when not the text written
    int lines = 1;  // such log lines so far
  } cases[] = {
      {"127.0.0.1 ", nullptr, "127.0.0.1"},
      {" 127.0.0.1", nullptr, "127.0.0.1"},
      {"\t127.0.0.1", nullptr, "127.0.0.1"},
      {"", "' is empty"},
      {" \t ", "' is empty", "", 2},
      {"::1", "' is an IPv6 address, which is not taken"},
      {"[fe80::1%eth0]", "' is an IPv6 address, which is not taken"},
      {"127.0.0.1:8009", "' is not a host name or address"},
      {"trunk host", "' is not a host name or address"},
      {"localhost", nullptr},
      {"127.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.written + "'");
    rig.store->SetString("Control", "nubraListenIP", c.written);
    client.ClearRequests();
    rig.core->ConnectToTrunkhost();
    const std::string read = c.read != nullptr ? c.read : c.written;
    if (c.told == nullptr) {
      EXPECT_EQ(client.Requests(),
                (std::vector<std::string>{"Initialize(" + read + ",8009)", "Setup()", "GetVersion()"}));
      rig.core->DisconnectFromTrunkhost();
      continue;
    }
    EXPECT_TRUE(client.Requests().empty()) << ::testing::PrintToString(client.Requests());
    EXPECT_EQ(c.lines, capture.Count("[CORE]ConnectToTrunkhost: control address '" + read + c.told)) << capture.Text();
  }
}

// The poll's timer only wakes the poll's thread: a disconnection, which
// stops the timer, does not wait for a round whose GUI callback is still in
// progress (a GUI that asks for it while that callback waits on the GUI).
TEST(TrunkhostPollThread, DisconnectDoesNotWaitForARoundInProgress)
{
  ScriptedTrunkhost client;
  CoreRig rig([&client](CSoftPanelSetup& setup) {
    setup.makeTrunkhost = [&client] { return &client; };
    setup.startScheduler = true;  // the poll's timer fires
    setup.trunkhostPollMs = 5;
  });
  client.Push(Status(0, 0));
  std::promise<void> entered;
  std::promise<void> disconnected;
  std::shared_future<void> done = disconnected.get_future().share();
  std::atomic<bool> first{true};
  rig.Gui().SetHook([&entered, &first, done](const std::string& name) {
    if (name != "OnReceiveTrunkhostStatus" || !first.exchange(false))
      return;
    entered.set_value();
    done.wait_for(2 * kHangGuard);  // longer than the test's guard: a wait shows as a failure
  });
  rig.core->ConnectToTrunkhost();
  ASSERT_EQ(entered.get_future().wait_for(kHangGuard), std::future_status::ready) << "no round ran";
  auto disconnect = std::async(std::launch::async, [&rig] { rig.core->DisconnectFromTrunkhost(); });
  const bool returned = disconnect.wait_for(kHangGuard) == std::future_status::ready;
  disconnected.set_value();
  ASSERT_TRUE(returned) << "the disconnection waited for the poll's round";
  EXPECT_EQ(rig.core->GetTrunkhostStatus(), FCGlobals::trunkhoststatus_t(2));
  EXPECT_EQ(client.Count("StopTaskThread()"), 1u);
}

// Results at given times (ms): 'E' a SOAP error, 'G' a good result, 'S'
// the user's start (no result); the times at which the trunk host was
// restarted.
TEST_F(TrunkhostControl, RestartTimeline)
{
  struct Event {
    int64_t at;
    char kind;
  };
  auto every2s = [](int64_t from, int64_t to, int64_t goodAt = -1) {
    std::vector<Event> events;
    for (int64_t t = from; t <= to; t += 2000)
      events.push_back({t, t == goodAt ? 'G' : 'E'});
    return events;
  };
  // Errors past the restart time after the user's stop, then the user's
  // start at 32 s and errors from 34 s while the new one starts up.
  auto stopThenStart = [&every2s] {
    std::vector<Event> events = every2s(0, 30000);
    events.push_back({32000, 'S'});
    for (const Event& e : every2s(34000, 60000))
      events.push_back(e);
    return events;
  };
  const struct {
    const char* name;
    bool started;
    bool userStop;
    std::vector<Event> events;
    std::vector<int64_t> restarts;
  } cases[] = {
      {"errors 10 s apart", true, false, {{0, 'E'}, {10000, 'E'}}, {}},
      {"errors every 2 s", true, false, every2s(0, 30000), {26000}},
      {"a good result resets, flag set", true, false, every2s(0, 40000, 12000), {40000}},
      {"a good result resets, flag clear", false, false, every2s(0, 40000, 12000), {40000}},
      {"after the user's stop", true, true, every2s(0, 30000), {}},
      {"the user's start after a stop counts afresh", true, true, stopThenStart(), {60000}},
  };
  InstallStandIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig local([this](CSoftPanelSetup& setup) {
      setup.makeTrunkhost = [this] { return &client; };
      setup.nowMs = [this] { return now.load(); };
    });
    local.store->SetString("trunkhost", "path", program.c_str());
    if (c.started) {
      local.core->StartTrunkhost();
      ASSERT_EQ(local.core->IsTrunkhostStarted(), 1);
    }
    if (c.userStop)
      local.core->StopTrunkhost();
    std::vector<int64_t> restarts;
    for (const Event& e : c.events) {
      now.store(e.at);
      if (e.kind == 'S') {
        local.core->StartTrunkhost();
        ASSERT_EQ(local.core->IsTrunkhostStarted(), 1);
        continue;
      }
      client.ClearRequests();
      client.Push(e.kind == 'E' ? SoapError() : Status(0, 0));
      local.core->PollTrunkhost();
      if (client.Count("ClearTasks()") != 0)
        restarts.push_back(e.at);
    }
    EXPECT_EQ(restarts, c.restarts);
    if (c.started && !c.userStop) {
      EXPECT_EQ(local.core->IsTrunkhostStarted(), 1) << "started again";
    }
  }
}

TEST_F(TrunkhostControl, StartRunsTheProgramWithoutAShellAndOnlyNullStreams)
{
  InstallStandIn();
  rig.core->StartTrunkhost();
  EXPECT_EQ(rig.core->IsTrunkhostStarted(), 1);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(
      TakeRecord(program),
      "arg " + program + "\narg -k20\ncwd " + std::string(cwd) + "\nfd 0 /dev/null\nfd 1 /dev/null\nfd 2 /dev/null\n");
  EXPECT_EQ(Gui("OnReceiveTrunkhostProcessStatus"), (std::vector<std::string>{"OnReceiveTrunkhostProcessStatus(1)"}));
}

// A start while ours runs starts nothing; when ours ends, the GUI is told
// without a start or a poll, the process is reaped, the started flag is
// cleared, and the next start starts a new one.
TEST_F(TrunkhostControl, StartWhileStartedReportsWhetherOursStillRuns)
{
  InstallStandIn();
  rig.core->StartTrunkhost();
  TakeRecord(program);
  const uint32_t pid = PlatformOS::FindProcessByPath(program, false);
  ASSERT_NE(pid, 0u);

  rig.core->StartTrunkhost();
  EXPECT_EQ(PlatformOS::FindProcessByPath(program, false), pid) << "neither ended nor started again";
  EXPECT_FALSE(fs::exists(program + ".record"));

  ::kill(static_cast<pid_t>(pid), SIGKILL);
  const std::vector<std::string> ended{"OnReceiveTrunkhostProcessStatus(1)", "OnReceiveTrunkhostProcessStatus(1)",
                                       "OnReceiveTrunkhostProcessStatus(0)"};
  ASSERT_TRUE(testsupport::WaitFor([&] { return Gui("OnReceiveTrunkhostProcessStatus") == ended; }, 20000))
      << ::testing::PrintToString(Gui("OnReceiveTrunkhostProcessStatus"));
  EXPECT_EQ(rig.core->IsTrunkhostStarted(), 0);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "no zombie";

  rig.core->StartTrunkhost();
  EXPECT_EQ(rig.core->IsTrunkhostStarted(), 1);
  EXPECT_FALSE(TakeRecord(program).empty()) << "a new one started";
  EXPECT_EQ(Gui("OnReceiveTrunkhostProcessStatus").size(), 4u);
}

TEST_F(TrunkhostControl, StartsThatStartNothing)
{
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> gui;
  } cases[] = {
      {"locally disabled",
       [this] {
         InstallStandIn();
         rig.store->SetString("trunkhost", "local_disable", "true");
       },
       {}},
      {"missing program file", [] {}, {}},
      {"not executable",
       [this] {
         fs::create_directories(fs::path(program).parent_path());
         testsupport::TempFolder::Write(program, "text");
       },
       {"OnReceiveTrunkhostProcessStatus(0)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(program).parent_path());
    rig.store->SetString("trunkhost", "local_disable", "false");
    rig.Gui().Clear();
    c.arrange();
    rig.core->StartTrunkhost();
    EXPECT_EQ(rig.core->IsTrunkhostStarted(), 0);
    EXPECT_EQ(PlatformOS::FindProcessByPath(program, false), 0u);
    EXPECT_EQ(Gui("OnReceiveTrunkhostProcessStatus"), c.gui);
  }
}

TEST_F(TrunkhostControl, StaleTrunkhostIsEndedButASameNamedOneElsewhereSurvives)
{
  InstallStandIn();
  const std::string elsewhere = InstallStandIn(rig.dir.File("other/trunkhost/trunkhost"));
  const pid_t stale = PlatformOS::StartProgram(program, {program});
  const pid_t other = PlatformOS::StartProgram(elsewhere, {elsewhere});
  ASSERT_GT(stale, 0);
  ASSERT_GT(other, 0);
  TakeRecord(program);
  TakeRecord(elsewhere);

  rig.core->StartTrunkhost();
  for (int i = 0; i < 1000 && PlatformOS::IsStartedProgramRunning(stale); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(PlatformOS::IsStartedProgramRunning(stale));
  EXPECT_TRUE(PlatformOS::IsStartedProgramRunning(other));
  EXPECT_EQ(rig.core->IsTrunkhostStarted(), 1);
  EXPECT_FALSE(TakeRecord(program).empty()) << "a new one started";
}

// The watch of the started trunk host, with its wake-up and without one (an
// eventfd that could not be made): it sees the process end, and the panel's
// exit ends it while the trunk host still runs.
TEST_F(TrunkhostControl, TheWatchSeesTheEndAndEndsWithThePanelWithOrWithoutItsWakeUp)
{
  InstallStandIn();
  for (const bool wakeUp : {true, false}) {
    SCOPED_TRACE(wakeUp ? "eventfd" : "no eventfd");
    auto local = std::make_unique<CoreRig>([this, wakeUp](CSoftPanelSetup& setup) {
      setup.makeTrunkhost = [this] { return &client; };
      setup.nowMs = [this] { return now.load(); };
      if (!wakeUp)
        setup.makeTrunkhostWatchWake = [] { return -1; };
    });
    local->store->SetString("trunkhost", "path", program.c_str());
    local->core->StartTrunkhost();
    ASSERT_EQ(local->core->IsTrunkhostStarted(), 1);
    const pid_t ended = static_cast<pid_t>(PlatformOS::FindProcessByPath(program, false));
    ASSERT_GT(ended, 0);
    ::kill(ended, SIGKILL);
    ASSERT_TRUE(testsupport::WaitFor([&] { return local->core->IsTrunkhostStarted() == 0; }, 20000))
        << "the watch missed the end";

    local->core->StartTrunkhost();
    ASSERT_EQ(local->core->IsTrunkhostStarted(), 1);
    const pid_t running = static_cast<pid_t>(PlatformOS::FindProcessByPath(program, false));
    ASSERT_GT(running, 0);
    auto exit = std::async(std::launch::async, [&local] { local.reset(); });
    const bool exited = exit.wait_for(kHangGuard) == std::future_status::ready;
    if (!exited)
      ::kill(running, SIGKILL);  // lets the exit return
    ASSERT_TRUE(exited) << "the panel's exit waited for the trunk host";
    EXPECT_EQ(PlatformOS::FindProcessByPath(program, false), static_cast<uint32_t>(running)) << "still running";
    EXPECT_TRUE(PlatformOS::EndStartedProgram(running, program));
  }
}

// ---- channel connections

std::unique_ptr<CSoftpanelResult> Created(int conId, uint32_t channelId)
{
  return std::make_unique<CSoftpanelResult>(ResultType_Nubra_CreateConnection, conId, static_cast<int>(channelId));
}
std::unique_ptr<CSoftpanelResult> ConnectionStatus(int conId, int status, int inputs, int outputs)
{
  return std::make_unique<CConnectionStatusResult>(conId, status, inputs, 0, 3, outputs, 0, 3);
}

// Port 3 of direction 1 configured for channel 42; the log-in server is
// login.test:7001 and the media server media.test:7002.
class ChannelConnections : public TrunkhostControl {
 protected:
  ChannelConnections()
  {
    rig.store->SetString("Client Config", "loginserver", "login.test:7001");
    rig.store->SetString("Client Config", "mediaserver", "media.test:7002");
    rig.ui->ReceiveChannelConfiguration("data", 0, kChannel, "alice", "secret", "Alice", "", 1, 3, 0, 1, 1);
  }
  int Port() { return static_cast<int>(rig.ui->GetPortStatus(0, 1, 3)); }
  // ConnectPort, then the connection id 5 arriving through the poll.
  void Connect()
  {
    rig.core->ConnectPort(1, 2, 1, 3);
    client.Push(Created(5, kChannel));
    Poll();
  }
  static constexpr uint32_t kChannel = 42;
};

TEST_F(ChannelConnections, QueuedUpdateIsSentWhenTheIdArrivesAndASecondCreationIsSkipped)
{
  rig.core->ConnectPort(1, 2, 1, 3);
  EXPECT_EQ(client.Requests(), (std::vector<std::string>{"CreateConnection(42,login.test:7001,login.test:7001)"}));
  EXPECT_EQ(rig.core->GetTrunkhostConnectionStep(kChannel), 1);
  EXPECT_EQ(Port(), 2);
  EXPECT_EQ(rig.core->CreateChannelConnection(kChannel, "alice", "secret", "h", 1, "h", 1), 0);

  client.ClearRequests();
  client.Push(Created(5, kChannel));
  Poll();
  EXPECT_EQ(client.Count("UpdateChannel(-1,5,2,1,3,1,50)"), 1u);
  EXPECT_EQ(rig.core->GetTrunkhostConnectionStep(kChannel), 2);
  EXPECT_EQ(rig.core->GetConIdFromChannelId(kChannel), 5);
  EXPECT_EQ(rig.core->GetChannelIdFromConId(5), 42);
  EXPECT_EQ(rig.core->CreateChannelConnection(kChannel, "alice", "secret", "h", 1, "h", 1), 0);
  EXPECT_EQ(client.Count("CreateConnection(42,h:1,h:1)"), 0u);
  EXPECT_EQ(rig.core->GetChannelConnectionStatus(7), Trunkhost_ConnectionStatus(13)) << "no record";
}

// The trunk host passes a channel's credentials on to the log-in server as
// they are: a name or password from the server's port configuration that
// is not UTF-8 text is refused, naming which, with nothing sent; a name
// outside ASCII that is UTF-8 goes out.
TEST_F(ChannelConnections, CredentialsThatAreNotUtf8AreRefusedUnsent)
{
  const struct {
    const char* name;
    const char* password;
    const char* refusal;  // null: sent
  } cases[] = {
      {"J\xFCrgen", "secret",
       "its log-in name (loginName of the server's port configuration) is not valid UTF-8 (at byte 2)"},
      {"alice",
       "s\xE9"
       "cret",
       "its password (loginPassword of the server's port configuration) is not valid UTF-8 (at byte 2)"},
      {"J\xC3\xBCrgen\xE2\x80\x94\xF0\x9F\x98\x80",
       "s\xC3\xA9"
       "cret",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.core->DeleteChannelConnectionsForTest();
    rig.Gui().Clear();
    client.ClearRequests();
    rig.ui->ReceiveChannelConfiguration("data", 0, kChannel, c.name, c.password, "Alice", "", 1, 3, 0, 1, 1);
    rig.core->ConnectPort(1, 2, 1, 3);
    if (c.refusal == nullptr) {
      EXPECT_EQ(client.Requests(), (std::vector<std::string>{"CreateConnection(42,login.test:7001,login.test:7001)"}));
      EXPECT_EQ(Port(), 2);
      continue;
    }
    EXPECT_TRUE(client.Requests().empty()) << ::testing::PrintToString(client.Requests());
    EXPECT_EQ(Port(), 0);
    EXPECT_EQ(rig.core->GetTrunkhostConnectionStep(kChannel), 0);
    ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveErrorMessage", 1, std::chrono::seconds(5)));
    EXPECT_EQ(rig.Gui().CallsNamed("OnReceiveErrorMessage"),
              (std::vector<std::string>{"OnReceiveErrorMessage(29,1,The connection of channel 42 was not made: " +
                                        std::string(c.refusal) + ".)"}));
  }
}

TEST_F(ChannelConnections, ConnectionStatusDrivesThePort)
{
  const struct {
    const char* name;
    bool requested;
    int status;
    int inputs;
    int port;
    int step;
  } cases[] = {
      {"cleared, input requested: connecting, kept", true, 9, 0, 2, 2},
      {"cleared, nothing requested: deleted", false, 9, 0, 0, 0},
      {"in call, input connected and requested", true, 7, 1, 1, 2},
      {"in call, input connected, not requested", false, 7, 1, 3, 2},
      {"in call, nothing connected, requested", true, 7, 0, 2, 2},
      {"authentication failed", true, 4, 0, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.core->DeleteChannelConnectionsForTest();
    Connect();
    if (!c.requested)
      rig.core->DisconnectChannelConnections(kChannel);
    client.Push(ConnectionStatus(5, c.status, c.inputs, 0));
    Poll();
    EXPECT_EQ(Port(), c.port);
    EXPECT_EQ(rig.core->GetTrunkhostConnectionStep(kChannel), c.step);
  }
}

// A poll's status read before the output port's connect, reported while
// the connect runs on another thread (a GUI asks on its own thread): the
// poll's "not connected" for the output never comes after the connect's
// own "connecting", and the output stays requested.
TEST_F(ChannelConnections, APollReadBeforeAConnectIsNeverReportedAfterIt)
{
  rig.ui->ReceiveChannelConfiguration("data", 0, kChannel, "alice", "secret", "Alice", "", 2, 3, 0, 1, 1);
  Connect();  // the input port: connecting, on connection 5
  ASSERT_EQ(Port(), PORT_STATUS_CONNECTING);
  client.Push(ConnectionStatus(5, 7, 1, 0));  // the input connected, nothing on the output
  std::future<void> output;
  // The poll's first report (the input's) starts the output's connect and
  // gives it time to run before the poll reports the output.
  rig.Gui().SetHook([&](const std::string& name) {
    if (name != "OnSetPortStatus" || output.valid())
      return;
    output = std::async(std::launch::async, [this] { rig.core->ConnectPort(1, 2, 2, 3); });
    output.wait_for(std::chrono::milliseconds(300));
  });
  Poll();
  rig.Gui().SetHook(nullptr);
  ASSERT_TRUE(output.valid());
  output.wait();
  EXPECT_EQ(rig.ui->GetPortStatus(0, 2, 3), PORT_STATUS_CONNECTING);
  std::vector<std::string> outputReports;
  for (const std::string& call : Gui("OnSetPortStatus"))
    if (call.rfind("OnSetPortStatus(2,3,", 0) == 0)
      outputReports.push_back(call);
  EXPECT_EQ(outputReports, std::vector<std::string>{"OnSetPortStatus(2,3,2,42)"});
}

TEST_F(ChannelConnections, UnknownConnectionIsAdoptedAndItsStatusRequested)
{
  auto all = std::make_unique<CTrunkhostAllConnectionStatusResult>(0, nullptr);
  all->m_count = 1;
  all->m_statuses.push_back({9, 7, 1, 0});
  client.Push(std::move(all));
  Poll();
  EXPECT_EQ(client.Count("GetConnectionStatus(9)"), 1u);
  EXPECT_EQ(rig.core->GetChannelIdFromConId(9), -1);
  EXPECT_EQ(rig.core->GetTrunkhostConnectionStep(static_cast<uint32_t>(-1)), 2);
}

// A creation the trunk host refused, or that the client could not send,
// shows the port not connected, and so it stays: the channel's record has
// nothing requested and no connection to ask about; a later connect works.
TEST_F(ChannelConnections, FailedCreationIsReportedAndALaterConnectWorks)
{
  const struct {
    const char* name;
    std::function<void(ScriptedTrunkhost&)> fail;
  } cases[] = {
      {"negative connection id", [](ScriptedTrunkhost& c) { c.Push(Created(-1, kChannel)); }},
      {"SOAP error naming the channel",
       [](ScriptedTrunkhost& c) {
         c.Push(std::make_unique<CSoftpanelResult>(ResultType_Nubra_SoapError, 6, static_cast<int>(kChannel)));
       }},
      {"a fault of the trunk host",
       [](ScriptedTrunkhost& c) { c.Push(std::make_unique<CSoapErrorResult>(6, static_cast<int>(kChannel), false)); }},
      {"not queued", [](ScriptedTrunkhost& c) { c.createAnswer.store(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.core->DeleteChannelConnectionsForTest();
    rig.Gui().Clear();
    client.ClearRequests();
    c.fail(client);
    rig.core->ConnectPort(1, 2, 1, 3);
    client.createAnswer.store(1);
    Poll();
    EXPECT_EQ(Port(), 0) << "the queued update is reported";
    EXPECT_EQ(rig.core->GetTrunkhostConnectionStep(kChannel), 0);
    // Later polls neither show the port connecting nor ask about a
    // connection that was never made.
    Poll();
    Poll();
    EXPECT_EQ(Port(), 0);
    EXPECT_EQ(client.Count("GetConnectionStatus(-1)"), 0u);
    EXPECT_EQ(client.Count("CreateConnection(42,login.test:7001,login.test:7001)"), 1u) << "not asked again";
    const std::vector<std::string> reports = Gui("OnSetPortStatus");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), "OnSetPortStatus(1,3,0,42)") << ::testing::PrintToString(reports);
    client.ClearRequests();
    Connect();
    EXPECT_EQ(client.Count("UpdateChannel(-1,5,2,1,3,1,50)"), 1u);
    EXPECT_EQ(Port(), 2);
  }
}

// A creation whose answer did not come (the trunk host too slow to answer
// within the client's time-out) is no refusal: the port stays connecting,
// the next poll asks again (each time until an answer comes), and the
// connection the trunk host then names gets the waiting update; the port
// shows what the trunk host reports.
TEST_F(ChannelConnections, ACreationWhoseAnswerDidNotComeIsAskedAgain)
{
  const std::string create = "CreateConnection(42,login.test:7001,login.test:7001)";
  auto unanswered = [] { return std::make_unique<CSoapErrorResult>(6, static_cast<int>(kChannel), true); };
  rig.core->ConnectPort(1, 2, 1, 3);
  ASSERT_EQ(Port(), 2);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    client.Push(unanswered());
    Poll();
    EXPECT_EQ(Port(), 2);
    EXPECT_EQ(rig.core->GetTrunkhostConnectionStep(kChannel), 1);
    EXPECT_EQ(client.Count(create), static_cast<size_t>(round)) << "asked again at the next poll";
    Poll();
    EXPECT_EQ(client.Count(create), static_cast<size_t>(round + 1));
  }
  // A queue that does not take the request: the poll after tries again.
  client.Push(unanswered());
  Poll();
  client.createAnswer.store(0);
  Poll();
  client.createAnswer.store(1);
  Poll();
  EXPECT_EQ(client.Count(create), 5u);
  EXPECT_EQ(client.Count("GetConnectionStatus(-1)"), 0u);

  client.Push(Created(5, kChannel));
  Poll();
  EXPECT_EQ(client.Count("UpdateChannel(-1,5,2,1,3,1,50)"), 1u);
  client.Push(ConnectionStatus(5, 7, 1, 0));
  Poll();
  EXPECT_EQ(Port(), PORT_STATUS_CONNECTED);
  for (const std::string& report : Gui("OnSetPortStatus"))
    EXPECT_NE(report, "OnSetPortStatus(1,3,0,42)");
  // A late error of the answered creation changes nothing.
  client.Push(unanswered());
  client.Push(std::make_unique<CSoapErrorResult>(6, static_cast<int>(kChannel), false));
  Poll();
  Poll();
  EXPECT_EQ(rig.core->GetTrunkhostConnectionStep(kChannel), 2);
  EXPECT_EQ(client.Count(create), 5u);
}

// A port disconnected by the user: the trunk host reports the connection in
// call with no port, and the panel asks it to destroy the connection. A
// connect of the port before the trunk host reports that connection cleared
// makes a new connection in its place and attaches the port to it, wherever
// the old one's end comes among the new one's reports (or if it never
// comes); the old connection is not asked about again. A port attached to
// the connection being destroyed without a creation is refused, since
// nothing would ever connect it.
TEST_F(ChannelConnections, AConnectWhileTheConnectionIsBeingDestroyedMakesANewOne)
{
  const std::string create = "CreateConnection(42,login.test:7001,login.test:7001)";
  enum class OldEnd { BeforeTheNewId, AfterTheNewId, AfterTheNewConnected, Never };
  const struct {
    const char* name;
    OldEnd end;
    int oldStatus;  // its report: cleared (9) or no longer there (13)
  } cases[] = {
      {"cleared before the new connection's id", OldEnd::BeforeTheNewId, 9},
      {"gone after the new connection's id", OldEnd::AfterTheNewId, 13},
      {"cleared once the new one is connected", OldEnd::AfterTheNewConnected, 9},
      {"no report of its end", OldEnd::Never, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.core->DeleteChannelConnectionsForTest();
    client.ClearRequests();
    Connect();
    client.Push(ConnectionStatus(5, 7, 1, 0));
    Poll();
    ASSERT_EQ(Port(), PORT_STATUS_CONNECTED);
    rig.core->ConnectPort(0, 2, 1, 3);
    EXPECT_EQ(client.Count("UpdateChannel(-1,5,2,0,3,1,50)"), 1u);
    client.Push(ConnectionStatus(5, 7, 0, 0));
    Poll();
    ASSERT_EQ(client.Count("DestroyConnection(5)"), 1u);
    ASSERT_EQ(Port(), PORT_STATUS_NOT_CONNECTED);
    auto oldEnd = [&](OldEnd when) {
      if (c.end != when)
        return;
      client.Push(ConnectionStatus(5, c.oldStatus, 0, 0));
      Poll();
    };

    client.ClearRequests();
    rig.core->ConnectPort(1, 2, 1, 3);
    EXPECT_EQ(client.Count(create), 1u) << ::testing::PrintToString(client.Requests());
    EXPECT_EQ(client.Count("UpdateChannel(-1,5,2,1,3,1,50)"), 0u) << "nothing to the connection going away";
    EXPECT_EQ(Port(), PORT_STATUS_CONNECTING);
    EXPECT_EQ(rig.core->GetTrunkhostConnectionStep(kChannel), 1);
    oldEnd(OldEnd::BeforeTheNewId);
    EXPECT_EQ(Port(), PORT_STATUS_CONNECTING);
    client.Push(Created(6, kChannel));
    Poll();
    EXPECT_EQ(client.Count("UpdateChannel(-1,6,2,1,3,1,50)"), 1u);
    oldEnd(OldEnd::AfterTheNewId);
    EXPECT_EQ(Port(), PORT_STATUS_CONNECTING);
    client.Push(ConnectionStatus(6, 7, 1, 0));
    Poll();
    EXPECT_EQ(Port(), PORT_STATUS_CONNECTED);
    oldEnd(OldEnd::AfterTheNewConnected);
    Poll();
    EXPECT_EQ(Port(), PORT_STATUS_CONNECTED);
    EXPECT_EQ(rig.core->GetConIdFromChannelId(kChannel), 6);
    EXPECT_EQ(client.Count("GetConnectionStatus(5)"), 0u);
    EXPECT_EQ(client.Count("DestroyConnection(6)"), 0u);
    EXPECT_EQ(client.Count(create), 1u);
  }

  // Attached without a creation while the connection is being destroyed.
  rig.core->DeleteChannelConnectionsForTest();
  Connect();
  rig.core->ConnectPort(0, 2, 1, 3);
  client.Push(ConnectionStatus(5, 7, 0, 0));
  Poll();
  client.ClearRequests();
  EXPECT_EQ(rig.core->UpdateChannel(kChannel, 2, 1, 3, 1, 50), 0);
  EXPECT_TRUE(client.Requests().empty()) << ::testing::PrintToString(client.Requests());
  // Its end reported, nothing requested: the record goes.
  client.Push(ConnectionStatus(5, 9, 0, 0));
  Poll();
  EXPECT_EQ(rig.core->GetTrunkhostConnectionStep(kChannel), 0);
}

TEST_F(ChannelConnections, MediaServerChoice)
{
  const struct {
    const char* useMediaIp;
    const char* mediaServer;
    const char* request;
  } cases[] = {
      {"false", "media.test:7002", "CreateConnection(42,login.test:7001,login.test:7001)"},
      {"true", "media.test:7002", "CreateConnection(42,login.test:7001,media.test:7002)"},
      {"true", "", "CreateConnection(42,login.test:7001,login.test:7001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.useMediaIp) + " " + c.mediaServer);
    rig.core->DeleteChannelConnectionsForTest();
    client.ClearRequests();
    rig.store->SetString("Client Config", "usemediaip", c.useMediaIp);
    rig.store->SetString("Client Config", "mediaserver", c.mediaServer);
    rig.core->ConnectPort(1, 2, 1, 3);
    EXPECT_EQ(client.Count(c.request), 1u);
  }
  SCOPED_TRACE("a log-in port that is not a number");
  rig.core->DeleteChannelConnectionsForTest();
  client.ClearRequests();
  rig.store->SetString("Client Config", "loginserver", "login.test:70x1");
  rig.core->ConnectPort(1, 2, 1, 3);
  EXPECT_TRUE(client.Requests().empty());
  EXPECT_EQ(Port(), 0);
}

// ---- interfaces and auto-connect

std::unique_ptr<CSoftpanelResult> Interface(int index, const char* label, int inputs, int outputs)
{
  return std::make_unique<CInterfaceInfoResult>(index, 1, "api", label, inputs, outputs);
}

// A UI manager that records the connect-all requests the core makes.
class ConnectAllRecorder : public coretest::RecordingUIManager {
 public:
  using RecordingUIManager::RecordingUIManager;
  void OnConnectAllPort(int first, int index, int direction, int only) override
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    calls.push_back(std::to_string(first) + "," + std::to_string(index) + "," + std::to_string(direction) + "," +
                    std::to_string(only));
  }
  std::vector<std::string> Calls()
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    return calls;
  }

 private:
  TsaMutex m_lock;
  std::vector<std::string> calls TSA_GUARDED_BY(m_lock);
};

class Interfaces : public TrunkhostControl {
 protected:
  Interfaces() : recorder(*rig.core)
  {
    recorder.Create(PANEL_MODE_UITXT);
    rig.core->AttachUIManager(&recorder);
    rig.store->SetString("trunkhost", "lastSelectedInputDevice", "Mic");
    rig.store->SetString("trunkhost", "lastSelectedOutputDevice", "Speaker");
  }
  ~Interfaces() override
  {
    rig.core->AttachUIManager(rig.ui.get());
    recorder.Release();
  }
  void Configure(int direction, int port, int autoConnect)
  {
    rig.core->ReceiveChannelConfiguration("data", 0, 42, "alice", "secret", "Alice", "", direction, port, autoConnect,
                                          1, 1);
  }
  ConnectAllRecorder recorder;
};

TEST_F(Interfaces, AllReceivedAfterTheLastOneAndEarlyAutoConnectRunsThen)
{
  client.Push(Status(1, 3));
  client.Push(Interface(0, "Invalid", 0, 0));
  Poll();
  Configure(1, 0, 1);
  EXPECT_EQ(rig.core->GetCurrentInterfaceIdx(2), -1) << "not arrived yet";
  client.Push(Interface(1, "Speaker", 0, 2));
  Poll();
  EXPECT_TRUE(recorder.Calls().empty()) << "interface 1 of 3 is not the last";
  client.Push(Interface(2, "Mic", 2, 0));
  Poll();
  EXPECT_EQ(recorder.Calls(), (std::vector<std::string>{"1,1,2,1", "1,2,1,1"}));

  std::unique_ptr<CInterfaceInfo> info(rig.core->GetInterfaceInfo(2));
  EXPECT_EQ(std::string(info->m_deviceLabel), "Mic");
  EXPECT_EQ(info->m_nbrInputs, 2);
  std::unique_ptr<CInterfaceInfo> missing(rig.core->GetInterfaceInfo(9));
  EXPECT_EQ(missing->m_valid, 0);
  EXPECT_EQ(missing->m_nbrInputs + missing->m_nbrOutputs, 0);
}

TEST_F(Interfaces, CurrentInterfaceIsTheLowestWithPortsAndTheLabel)
{
  client.Push(Status(1, 4));
  client.Push(Interface(0, "Mic", 0, 2));
  client.Push(Interface(1, "Mic", 2, 0));
  client.Push(Interface(2, "Mic", 2, 2));
  client.Push(Interface(3, "Speaker", 0, 2));
  Poll();
  const struct {
    int direction;
    int index;
  } cases[] = {{1, 1}, {2, 3}, {0, -1}, {3, -1}};
  for (const auto& c : cases)
    EXPECT_EQ(rig.core->GetCurrentInterfaceIdx(c.direction), c.index) << c.direction;
}

TEST_F(Interfaces, ConfigurationsAfterAllInterfacesConnectTheirPort)
{
  client.Push(Status(1, 2));
  client.Push(Interface(0, "Speaker", 0, 2));
  client.Push(Interface(1, "Mic", 2, 0));
  Poll();
  rig.store->SetString("Client Config", "loginserver", "login.test:7001");
  client.ClearRequests();
  Configure(1, 0, 0);
  EXPECT_EQ(client.Count("CreateConnection(42,login.test:7001,login.test:7001)"), 0u) << "not auto-connect";
  Configure(1, 0, 1);
  EXPECT_EQ(client.Count("CreateConnection(42,login.test:7001,login.test:7001)"), 1u);
  EXPECT_TRUE(recorder.Calls().empty());
}

// ---- port configuration requests of the UI manager

class PortsUIManager : public CPanelUIMgr {
 public:
  using CPanelUIMgr::CPanelUIMgr;
  CPanelUI* CreatePanelUI(int) override { return m_pPanelUI = gui = new CRecordingPanelUI(); }
  CRecordingPanelUI* gui = nullptr;
};

class PortRequests : public TrunkhostControl {
 protected:
  PortRequests() : manager(rig.core.get())
  {
    manager.Create(PANEL_MODE_UITXT);
    rig.core->AttachUIManager(&manager);
    rig.store->SetString("Client Config", "loginserver", "login.test:7001");
    client.Push(Status(1, 1));
    client.Push(Interface(0, "Mic", 2, 0));
    Poll();
  }
  ~PortRequests() override
  {
    rig.core->AttachUIManager(rig.ui.get());
    manager.Release();
  }
  void Configure(uint32_t channel, int port, int autoConnect)
  {
    manager.ReceiveChannelConfiguration("data", 0, channel, "user", "secret", "User", "", 1, port, autoConnect, 1, 1);
  }
  std::vector<std::string> Created()
  {
    std::vector<std::string> created;
    for (const std::string& r : client.Requests())
      if (r.rfind("CreateConnection", 0) == 0)
        created.push_back(r);
    return created;
  }
  PortsUIManager manager;
};

TEST_F(PortRequests, ConnectAllSkipsPortsBeyondTheCountAndThoseNotAutoConnected)
{
  Configure(41, 0, 1);
  Configure(42, 1, 0);
  Configure(43, 2, 1);
  const struct {
    int only;
    std::vector<std::string> created;
  } cases[] = {
      {1, {"CreateConnection(41,login.test:7001,login.test:7001)"}},
      {0,
       {"CreateConnection(41,login.test:7001,login.test:7001)",
        "CreateConnection(42,login.test:7001,login.test:7001)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.only);
    rig.core->DeleteChannelConnectionsForTest();
    client.ClearRequests();
    manager.OnConnectAllPort(1, 0, 1, c.only);
    std::vector<std::string> created;
    for (const std::string& r : client.Requests())
      if (r.rfind("CreateConnection", 0) == 0)
        created.push_back(r);
    EXPECT_EQ(created, c.created);
  }
  client.ClearRequests();
  manager.OnConnectAllPort(1, 5, 1, 0);
  EXPECT_TRUE(client.Requests().empty()) << "an interface not listed is not valid";
}

TEST_F(PortRequests, AddingToAnOccupiedPortDeletesTheOldChannelFirst)
{
  Configure(41, 0, 1);
  const struct {
    int port;
    std::vector<std::string> requests;
  } cases[] = {
      {0, {"DeleteChannelFromConfiguration(,41,0,1,)", "AddChannel2Configuration(,55,0,1,1,)"}},
      {1, {"AddChannel2Configuration(,55,1,1,1,)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    rig.Data().log.Clear();
    manager.OnAddChannelToConfiguration("t", 55, c.port, 1, 1, "");
    EXPECT_EQ(rig.Data().log.Lines(), c.requests);
  }
}

TEST_F(PortRequests, AnotherUsersConnectedChannelIsRefusedWithOneReport)
{
  // Channel 41 is connected (status 2) by another user; 42 is another
  // user's too but free (status 1).
  manager.ReceiveAvailableChannel("t", 1, 41, "Busy", 2, 99, "Bob", "", 1, 2);
  manager.ReceiveAvailableChannel("t", 1, 42, "Free", 1, 99, "Bob", "", 2, 2);
  Configure(41, 0, 1);
  Configure(42, 1, 1);
  rig.core->DeleteChannelConnectionsForTest();
  client.ClearRequests();
  manager.OnConnectAllPort(1, 0, 1, 0);
  EXPECT_EQ(Created(), (std::vector<std::string>{"CreateConnection(42,login.test:7001,login.test:7001)"}));
  ASSERT_TRUE(manager.gui->WaitFor("OnReceiveErrorMessage", 1, std::chrono::seconds(5)));
  EXPECT_EQ(manager.gui->CallsNamed("OnReceiveErrorMessage"),
            (std::vector<std::string>{
                "OnReceiveErrorMessage(29,1,Some Channels could not be connected, used by other users)"}));
}

TEST_F(PortRequests, ThePortTheUserJustChangedIsNotAutoConnected)
{
  rig.store->SetString("trunkhost", "lastSelectedInputDevice", "Mic");
  Configure(41, 0, 1);
  rig.core->DeleteChannelConnectionsForTest();
  rig.Data().log.Clear();
  client.ClearRequests();
  manager.OnSetPortAutoConnect("t", 1, 0, true);
  EXPECT_EQ(
      rig.Data().log.Lines(),
      (std::vector<std::string>{"DeleteChannelFromConfiguration(,41,0,1,)", "AddChannel2Configuration(,41,0,1,1,)"}));
  // The configurations come back: the changed port stays as it is, another
  // auto-connect port connects.
  rig.core->ReceiveChannelConfiguration("data", 0, 41, "user", "secret", "User", "", 1, 0, 1, 1, 2);
  rig.core->ReceiveChannelConfiguration("data", 0, 43, "user", "secret", "User", "", 1, 1, 1, 2, 2);
  EXPECT_EQ(Created(), (std::vector<std::string>{"CreateConnection(43,login.test:7001,login.test:7001)"}));
}

}  // namespace
