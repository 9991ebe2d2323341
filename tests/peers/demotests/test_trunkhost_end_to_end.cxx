// The panel program and the real trunk host end to end: "keystation --uitxt"
// runs in a program folder of its own (the build's programs linked in as
// "keystation" and "trunkhost/trunkhost", the test CA as "cacert.pem") with
// a user folder of its own, and starts, lists, uses, stops and restarts the
// trunk host as a person types the text panel's commands, and runs the
// trunk host commands in sequences, each on a panel of its own, all at
// once. The trunk host uses the file back end; both ini files name one free
// control port.
#include "demoProcesses.h"

#include <message/kxMessages.h>
#include <nubra/CNubraC.h>
#include <xamb/xambProtocol.h>

#include <peers/loginPeer.h>
#include <peers/mediaPeer.h>
#include <peers/serverPeers.h>
#include <peers/xambScript.h>
#include <testsupport/childProcess.h>
#include <testsupport/soapPeers.h>
#include <testsupport/sourceFolder.h>
#include <testsupport/trunkhostSettings.h>
#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kEndToEndHost = "127.0.0.2";
constexpr const char* kEndToEndSecret = "trunk-e2e-secret";
constexpr int kInputs = 3;
constexpr int kOutputs = 2;
// Longer than the restart rule's 25 s of errors plus a poll and a start.
constexpr int kRestartMs = 60000;

// Our own processes whose program file is path.
std::vector<pid_t> ProcessesOf(const std::string& path)
{
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr)
    return found;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0)
      continue;
    char target[4096];
    const ssize_t n = ::readlink(("/proc/" + std::string(entry->d_name) + "/exe").c_str(), target, sizeof(target) - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
      found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// The one process running path, or 0 (none, or more than one).
pid_t OnlyProcessOf(const std::string& path)
{
  const std::vector<pid_t> pids = ProcessesOf(path);
  return pids.size() == 1 ? pids[0] : 0;
}

// The connections of the trunk host on port (asked over its control
// service with the default access token), or -1.
int ConnectionsAt(int port)
{
  CNubraC client(("http://127.0.0.1:" + std::to_string(port)).c_str(), nullptr);
  std::string access = "placeHolder_Vacant";
  m_arrayconnectionstatusresponse all{};
  if (client.GetAllConnectionStatus(access.data(), &all) != 0)
    return -1;
  return all.__size;
}

void Link(const fs::path& from, const fs::path& to)
{
  fs::create_directories(to.parent_path());
  std::error_code error;
  fs::create_hard_link(from, to, error);
  if (error)
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The program folder and the user folder of one run, under a temporary
// root: "prog" (keystation, trunkhost/trunkhost, cacert.pem unless caFile
// is empty) and "config" (Sonvera/softpanel.ini and Sonvera/trunkhost.ini).
class PanelFolders {
 public:
  PanelFolders(const std::string& caFile, int loginPort, int mediaPort)
  {
    const std::string bin = demotest::BuildTree() + "/bin";
    Link(bin + "/keystation", Prog() / "keystation");
    Link(bin + "/trunkhost/trunkhost", Prog() / "trunkhost" / "trunkhost");
    if (!caFile.empty())
      fs::copy_file(caFile, Prog() / "cacert.pem");
    fs::create_directories(UserFolder());
    const std::string control = "[Control]\nnubraListenPort=" + std::to_string(ports.nubra) + "\n";
    testsupport::TempFolder::Write(
        (UserFolder() / "softpanel.ini").string(),
        "[Settings]\nrecordsounddevice=NullAudio.\nplaysounddevice=NullAudio.\nringsounddevice=NullAudio.\n"
        "[Client Config]\nloginserver=" +
            std::string(kEndToEndHost) + ":" + std::to_string(loginPort) + "\nmediaserver=" + kEndToEndHost + ":" +
            std::to_string(mediaPort) + "\nusemediaip=false\n" + control);
    testsupport::TempFolder::Write(
        (UserFolder() / "trunkhost.ini").string(),
        testsupport::TrunkhostTestIni(ports,
                                      "nbrInputFileChannels=" + std::to_string(kInputs) + "\nnbrOutputFileChannels=" +
                                          std::to_string(kOutputs) + "\n[Settings]\ntraceLevel=7\n"));
  }

  fs::path Prog() const { return fs::path(root.Path()) / "prog"; }
  fs::path Config() const { return fs::path(root.Path()) / "config"; }
  fs::path UserFolder() const { return Config() / "Sonvera"; }
  std::string Trunkhost() const { return (Prog() / "trunkhost" / "trunkhost").string(); }

  testsupport::TempFolder root;
  testsupport::TrunkhostTestPorts ports;
};

// "keystation --uitxt" in the program folder, standard input from the test,
// standard output read by it; its trace lines (its standard error) go to
// softpanelerr.log in its log folder, the program's own messages before
// that to keystation.stderr.
std::unique_ptr<testsupport::ChildProcess> StartPanel(const PanelFolders& folders)
{
  return std::make_unique<testsupport::ChildProcess>(testsupport::ChildProcess::Options{
      .argv = {(folders.Prog() / "keystation").string(), "--uitxt"},
      .env = {"HOME=" + folders.root.Path(), "XDG_CONFIG_HOME=" + folders.Config().string()},
      .workingFolder = folders.Prog().string(),
      .errorFile = folders.root.File("keystation.stderr")});
}

// Peers on 127.0.0.2 (the log-in server over TLS, the media server with
// the data channel's scripted server), the folders, and at tear-down every
// trunk host of the program folder ended by its PID.
class TrunkhostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_EQ("", servers.Start());
    folders = std::make_unique<PanelFolders>(servers.certificates.CaFile(), servers.login.GetPort(), media.Port());
  }
  void TearDown() override
  {
    panel.reset();
    if (folders != nullptr)
      for (pid_t pid : ProcessesOf(folders->Trunkhost())) {
        ::kill(pid, SIGCONT);
        ::kill(pid, SIGKILL);
      }
  }

  // The panel running with its trunk host started, connected and ready.
  void StartPanelAndTrunkhost()
  {
    panel = StartPanel(*folders);
    ASSERT_TRUE(panel->WaitFor("panel ready")) << panel->Output();
    panel->Type("trunkhost start");
    ASSERT_TRUE(panel->WaitFor("trunk host process running")) << panel->Output();
    panel->Type("trunkhost connect");
    ASSERT_TRUE(panel->WaitFor("trunk host status ready (1)")) << panel->Output();
    ASSERT_TRUE(testsupport::WaitFor([&] { return OnlyProcessOf(folders->Trunkhost()) != 0; }));
  }
  // Logs in; the server then sends the configuration of input port 0:
  // channel 300.
  void LogInWithAPortConfiguration()
  {
    panel->Type("login demo demo-Pa55");
    ASSERT_TRUE(panel->WaitFor("authenticated 'demo'")) << panel->Output();
    ASSERT_TRUE(media.Server().Send(peers::InList(
        CKxMsgComponent(xamb::CMD_CHANNEL_CONFIGURATION_LIST, 300,
                        "loginName=line1;loginPassword=line-Pa55;displayName=Line 1;keyname=L1;direction=1;"
                        "portIndex=0;autoConnect=0",
                        "cfg"),
        1, 1)));
    ASSERT_TRUE(panel->WaitFor("input (1) port 0 uses channel 300")) << panel->Output();
  }

  std::string Log(const char* name) const
  {
    return testsupport::TempFolder::Read((folders->UserFolder() / name).string());
  }
  // The lines of both programs' logs about the trunk host's connections,
  // for a failure's message.
  std::string ConnectionLines() const
  {
    std::string lines;
    for (const char* log : {"softpanellog/softpanel.log", "trunkhost.log"}) {
      const std::string text = Log(log);
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(start, end - start);
        for (const char* word : {"Connection", "UpdateChannel", "conId", "Attach", "ERROR"})
          if (line.find(word) != std::string::npos) {
            lines += line + "\n";
            break;
          }
        start = end + 1;
      }
    }
    return lines;
  }

  // The user, and the account of channel 300 the trunk host logs in with.
  peers::ServerPeers servers{kEndToEndHost, kEndToEndSecret, {{"demo", "demo-Pa55", 7}, {"line1", "line-Pa55", 300}}};
  peers::MediaPeer& media = servers.media;
  std::unique_ptr<PanelFolders> folders;
  std::unique_ptr<testsupport::ChildProcess> panel;
};

TEST_F(TrunkhostEndToEnd, StartsListsConnectsAPortAndStopsForGood)
{
  ASSERT_NO_FATAL_FAILURE(StartPanelAndTrunkhost());
  const pid_t first = OnlyProcessOf(folders->Trunkhost());
  ASSERT_NE(first, 0);

  ASSERT_TRUE(panel->WaitFor("interface 1 ")) << panel->Output();
  panel->Type("interfaces");
  ASSERT_TRUE(panel->WaitFor("interfaces: 2")) << panel->Output();
  ASSERT_TRUE(panel->WaitFor("  0 (not valid) ")) << panel->Output();
  ASSERT_TRUE(panel->WaitFor("  1 ")) << panel->Output();
  ASSERT_TRUE(panel->WaitFor(" inputs=" + std::to_string(kInputs) + " outputs=" + std::to_string(kOutputs)))
      << panel->Output();

  ASSERT_NO_FATAL_FAILURE(LogInWithAPortConfiguration());
  panel->Type("connectport 1 1 0");
  ASSERT_TRUE(panel->WaitFor("input (1) port 0: connecting (2), channel 300")) << panel->Output();
  // The update waited in the panel for the connection's id, then reached
  // the trunk host, which attaches the port to the connection (routed once
  // the channel's call is up).
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return Log("trunkhost.log").find(", devIdx=1, portIdx=0, dir=Capture") != std::string::npos; }, 20000))
      << ConnectionLines();
  EXPECT_NE(Log("softpanellog/softpanel.log").find("adding UpdateChannel in the TaskList"), std::string::npos);
  EXPECT_EQ(ConnectionsAt(folders->ports.nubra), 1);

  panel->Type("trunkhost stop");
  ASSERT_TRUE(panel->WaitFor("trunk host stop requested")) << panel->Output();
  EXPECT_TRUE(testsupport::WaitFor([&] { return ProcessesOf(folders->Trunkhost()).empty(); }, 30000));
  // Past the restart rule's time of errors nothing starts it again.
  std::this_thread::sleep_for(std::chrono::milliseconds(kRestartMs / 2));
  EXPECT_TRUE(ProcessesOf(folders->Trunkhost()).empty());
  EXPECT_EQ(panel->Since().find("trunk host process running"), std::string::npos);
  panel->Type("quit");
  EXPECT_EQ(panel->Finish(30000), 0) << panel->Output();
}

TEST_F(TrunkhostEndToEnd, AKilledTrunkhostIsStartedAgain)
{
  ASSERT_NO_FATAL_FAILURE(StartPanelAndTrunkhost());
  const pid_t first = OnlyProcessOf(folders->Trunkhost());
  ASSERT_NE(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The panel sees its process end at once, and its service fail.
  ASSERT_TRUE(panel->WaitFor("trunk host process stopped")) << panel->Output();
  ASSERT_TRUE(panel->WaitFor("trunk host status not answering (4)")) << panel->Output();
  pid_t next = 0;
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        next = OnlyProcessOf(folders->Trunkhost());
        return next != 0 && next != first;
      },
      kRestartMs));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first))) << "reaped";
  ASSERT_TRUE(panel->WaitFor("trunk host status ready (1)", 30000)) << panel->Output();
  panel->Type("quit");
  EXPECT_EQ(panel->Finish(30000), 0) << panel->Output();
}

TEST_F(TrunkhostEndToEnd, QuitsWithinItsBoundWhileTheTrunkhostIsStopped)
{
  ASSERT_NO_FATAL_FAILURE(StartPanelAndTrunkhost());
  ASSERT_NO_FATAL_FAILURE(LogInWithAPortConfiguration());
  const pid_t trunkhost = OnlyProcessOf(folders->Trunkhost());
  ASSERT_NE(trunkhost, 0);
  ASSERT_TRUE(demotest::StopProcess(trunkhost));
  for (int i = 0; i < 20; ++i)
    panel->Type("connectport 1 1 0");
  panel->Type("interfaces");
  panel->Type("quit");
  EXPECT_EQ(panel->Finish(30000), 0) << panel->Output();
}

// A port connected while the trunk host is stopped (SIGSTOP): the
// creation's call runs out of time (the control client's 6 s), the trunk
// host, let go on, makes the connection from the request it had taken, and
// the panel, which asks again for a creation whose answer did not come,
// shows the port as the trunk host then reports it: connected, never
// "failed", with the one connection the trunk host made.
TEST_F(TrunkhostEndToEnd, APortConnectedWhileTheTrunkhostIsTooSlowToAnswerComesUp)
{
  // The channel's media server: the IVP peer program on the log-in
  // server's host and port number (the panel's use-media-IP setting is off).
  const std::string secretFile = folders->root.File("secret");
  ASSERT_TRUE(testsupport::TempFolder::Write(secretFile, std::string(kEndToEndSecret) + "\n"));
  ASSERT_EQ(::chmod(secretFile.c_str(), 0600), 0);
  testsupport::ChildProcess ivp(
      {.argv = {demotest::BuildTree() + "/bin/ivppeer", "--log", folders->root.File("ivp"), "--secret-file", secretFile,
                "--host", kEndToEndHost, "--port", std::to_string(servers.login.GetPort())},
       .input = false,
       .stop = testsupport::ChildProcess::Stop::Terminate});
  ASSERT_TRUE(ivp.WaitFor("listening on ")) << ivp.Output();
  ASSERT_NO_FATAL_FAILURE(StartPanelAndTrunkhost());
  ASSERT_TRUE(panel->WaitFor("interface 1 'FileIO' 'File' inputs " + std::to_string(kInputs))) << panel->Output();
  ASSERT_NO_FATAL_FAILURE(LogInWithAPortConfiguration());
  const pid_t trunkhost = OnlyProcessOf(folders->Trunkhost());
  ASSERT_NE(trunkhost, 0);
  ASSERT_TRUE(demotest::StopProcess(trunkhost));
  panel->Type("connectport 1 1 0");
  ASSERT_TRUE(panel->WaitFor("input (1) port 0: connecting (2), channel 300")) << panel->Output();
  const bool timedOut = testsupport::WaitFor(
      [&] { return Log("softpanellog/softpanel.log").find("CreateConnection->soap Error") != std::string::npos; },
      60000);
  ASSERT_EQ(::kill(trunkhost, SIGCONT), 0);
  ASSERT_TRUE(timedOut) << ConnectionLines();
  EXPECT_TRUE(panel->WaitFor("input (1) port 0: connected (1), channel 300", 60000))
      << panel->Output() << ConnectionLines();
  EXPECT_EQ(panel->Output().find("connect of input (1) port 0 failed"), std::string::npos) << panel->Output();
  EXPECT_EQ(ConnectionsAt(folders->ports.nubra), 1);
  panel->Type("quit");
  EXPECT_EQ(panel->Finish(30000), 0) << panel->Output();
}

// ---- the trunk host commands in sequence, each sequence from a fresh panel

constexpr const char* kAlreadyConnected =
    "trunk host already connected (the connection stays across stop and start); type 'trunkhost disconnect' first";
// Longer than the trunk host's keep-alive time (20 s).
constexpr int kPastKeepAliveMs = 25000;
// Longer than the restart rule's time of errors (25 s).
constexpr int kPastRestartRuleMs = 26000;

// One command of a sequence: typed (unless empty) once holdMs have passed
// since the previous step, then the lines awaited in any order.
struct Step {
  std::string type;
  std::vector<std::string> lines;
  int holdMs = 0;
  int waitMs = 60000;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

const Step kStart{"trunkhost start", {"trunk host process running"}};
// Ready, and the file interface listed (as a person waits to see it).
const Step kConnect{
    "trunkhost connect",
    {"trunk host status ready (1)",
     "interface 1 'FileIO' 'File' inputs " + std::to_string(kInputs) + " outputs " + std::to_string(kOutputs)}};
const Step kStop{"trunkhost stop", {"trunk host process stopped", "trunk host status not answering (4)"}};
const Step kReady{"", {"trunk host status ready (1)"}};

// Runs one sequence on a panel and a trunk host of its own (no log-in: the
// servers are not needed, their addresses lead nowhere), then checks that
// one trunk host runs, the one the last start started, that the panel's
// polls keep it past its keep-alive time, and that the panel lists its
// file interface.
void RunSequence(const Sequence& sequence)
{
  SCOPED_TRACE(sequence.name);
  PanelFolders folders("", 1, 1);
  struct EndTrunkhosts {
    const PanelFolders& folders;
    ~EndTrunkhosts()
    {
      for (pid_t pid : ProcessesOf(folders.Trunkhost()))
        ::kill(pid, SIGKILL);
    }
  } endTrunkhosts{folders};
  std::unique_ptr<testsupport::ChildProcess> panel = StartPanel(folders);
  ASSERT_TRUE(panel->WaitFor("panel ready")) << panel->Output();
  const std::string trunkhost = folders.Trunkhost();
  pid_t started = 0;  // the trunk host of the last start
  for (const Step& step : sequence.steps) {
    if (step.holdMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(step.holdMs));
    if (!step.type.empty())
      panel->Type(step.type);
    ASSERT_TRUE(panel->WaitForAll(step.lines, step.waitMs)) << "after '" << step.type << "'\n" << panel->Output();
    if (step.type == "trunkhost start") {
      ASSERT_TRUE(testsupport::WaitFor([&] { return (started = OnlyProcessOf(trunkhost)) != 0; }, 20000))
          << ProcessesOf(trunkhost).size() << " trunk hosts";
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kPastKeepAliveMs));
  EXPECT_EQ(ProcessesOf(trunkhost), std::vector<pid_t>{started}) << "the one started last, kept alive by the polls";
  const std::string since = panel->Since();
  for (const char* line :
       {"trunk host process stopped", "trunk host status not answering (4)", "trunk host status disconnected (2)"})
    EXPECT_EQ(since.find(line), std::string::npos) << since;
  panel->Type("interfaces");
  EXPECT_TRUE(panel->WaitForAll(
      {"interfaces: 2",
       "  1 'FileIO' 'File' inputs=" + std::to_string(kInputs) + " outputs=" + std::to_string(kOutputs)},
      20000))
      << panel->Output();
  panel->Type("quit");
  EXPECT_EQ(panel->Finish(30000), 0) << panel->Output();
  const std::string log = testsupport::TempFolder::Read((folders.UserFolder() / "softpanellog/softpanel.log").string());
  EXPECT_EQ(log.find("FAILED to Initialize NUBRA"), std::string::npos);
  EXPECT_EQ(log.find("Continously received SOAP errors"), std::string::npos);
}

// A connection serves every trunk host started while it lasts: a second
// connect before a disconnect is refused with nothing sent, a trunk host
// started after a stop is served at once, the user's start after a stop
// that outlasted the restart rule's time starts exactly one, and one that
// ended by its keep-alive is started and connected again. The sequences
// run at once, each with its own panel, folders and ports.
TEST(TrunkhostSequences, OneConnectionServesEveryTrunkhostStartedWhileItLasts)
{
  const Step refusedConnect{"trunkhost connect", {kAlreadyConnected}};
  Step startAfterTheRulesTime = kStart;
  startAfterTheRulesTime.holdMs = kPastRestartRuleMs;
  const Step keepAliveEnd{"", {"trunk host process stopped"}};
  const Sequence sequences[] = {
      {"start, connect, connect", {kStart, kConnect, refusedConnect}},
      {"start, connect, stop, start", {kStart, kConnect, kStop, kStart, kReady}},
      {"start, connect, stop, start, connect", {kStart, kConnect, kStop, kStart, kReady, refusedConnect}},
      {"start, connect, stop, the restart rule's time, start",
       {kStart, kConnect, kStop, startAfterTheRulesTime, kReady}},
      // The trunk host says "ready" once per change of its devices: to the
      // same one the new connection says "not ready" and keeps the list.
      {"start, connect, disconnect, connect",
       {kStart,
        kConnect,
        {"trunkhost disconnect", {"trunk host status disconnected (2)"}},
        {"trunkhost connect", {"trunk host status not ready (0)"}}}},
      {"start, its keep-alive end, start, connect", {kStart, keepAliveEnd, kStart, kConnect}},
  };
  std::vector<std::thread> runs;
  for (const Sequence& sequence : sequences)
    runs.emplace_back([&sequence] { RunSequence(sequence); });
  for (std::thread& run : runs)
    run.join();
}

// ---- port commands on the demo, each sequence on a demo of its own

constexpr const char* kPortsStopped =
    "refused: the trunk host was stopped (type 'trunkhost start', then wait for its status)";

// One step of a port sequence: a line typed (unless empty), then the texts
// awaited in any order; then check, when set, holds within 20 s.
struct PortStep {
  std::string type;
  std::vector<std::string> texts;
  std::function<bool(int controlPort)> check{};
};

struct PortSequence {
  const char* name;
  std::vector<PortStep> steps;
};

// The trunk host's control port the demo chose, from its panel's settings.
int DemoControlPort(const std::string& demo)
{
  const std::string ini = testsupport::TempFolder::Read(demo + "/config/Sonvera/softpanel.ini");
  const std::string key = "nubraListenPort=";
  const size_t at = ini.find(key);
  return at == std::string::npos ? 0 : std::atoi(ini.c_str() + at + key.size());
}

// Runs scripts/demo.sh (null sound) in a demo folder of its own, logs in,
// starts and connects the trunk host, asks for the channels, then types
// the sequence's steps and quits.
void RunOnTheDemo(const PortSequence& sequence, const std::string& folder)
{
  SCOPED_TRACE(sequence.name);
  const std::string tree = demotest::BuildTree();
  const std::string demo = tree + "/" + folder;
  demotest::ClearUnmarkedDemoFolder(demo);
  testsupport::ChildProcess run(
      {.argv = {"/bin/bash", testsupport::SourceFolder() + "/scripts/demo.sh", tree, "--null-audio"},
       .env = {"DEMO_FOLDER=" + demo},
       .drop = {"DEMO_"},
       .errorFile = demo + ".stderr",
       .stop = testsupport::ChildProcess::Stop::Terminate});
  auto failed = [&](const std::string& after) {
    return "after '" + after + "'\n" + run.Output() +
        testsupport::TempFolder::Read(demo + "/config/Sonvera/softpanellog/softpanelerr.log");
  };
  // The demo makes its certificates and starts four peers first.
  const demotest::DemoStart started = demotest::AwaitDemoPanel(run, demo);
  ASSERT_TRUE(started.ready) << started.steps << failed("");
  const std::vector<PortStep> opening = {
      {"login demo demo", {"authenticated 'demo'"}},
      {"trunkhost start", {"trunk host process running"}},
      {"trunkhost connect", {"trunk host status ready (1)", "interface 1 'FileIO' 'File' inputs 2 outputs 2"}},
      {"channels", {"input (1) port 0 uses channel 300 'Line 1'", "output (2) port 0 uses channel 300 'Line 1'"}},
  };
  int controlPort = 0;
  for (const std::vector<PortStep>* steps : {&opening, &sequence.steps})
    for (const PortStep& step : *steps) {
      if (!step.type.empty())
        run.Type(step.type);
      ASSERT_TRUE(run.WaitForAll(step.texts, 90000)) << failed(step.type);
      if (controlPort == 0)
        controlPort = DemoControlPort(demo);
      if (step.check) {
        EXPECT_TRUE(testsupport::WaitFor([&] { return step.check(controlPort); }, 20000)) << failed(step.type);
      }
    }
  run.Type("quit");
  ASSERT_TRUE(run.WaitFor("bye")) << failed("quit");
  EXPECT_EQ(run.Finish(), 0) << failed("quit");
  EXPECT_EQ(demotest::ProgramsRunning(demo + "/trunkhost/trunkhost"), std::vector<std::string>());
}

// On the demo with its real programs: a port asked for after the trunk
// host's stop is refused with the reason, the trunk host's end names the
// port connection it ended, and once a new trunk host has answered a port
// connects again; a port disconnected after the trunk host's disconnect is
// refused, and disconnected there once connected again;
// a log-out with two ports connected names them as it ends them, the trunk
// host's connection list empties, and after the next log-in a port
// connects again. The sequences run at once, each on a demo of its own.
TEST(PortSequencesOnTheDemo, PortCommandsAndTheirEndsAreToldAsTheyHappen)
{
  const PortStep connectInput{
      "connectport 1 1 0",
      {"connect of input (1) port 0 on interface 1 requested", "input (1) port 0: connected (1), channel 300"}};
  const PortStep connectOutput{
      "connectport 1 2 0",
      {"connect of output (2) port 0 on interface 1 requested", "output (2) port 0: connected (1), channel 300"}};
  const PortSequence sequences[] = {
      {"connectport after the trunk host's stop",
       {connectInput,
        {"trunkhost stop", {"trunk host stop requested"}},
        {"connectport 1 2 0", {kPortsStopped}},
        {"", {"trunk host process stopped", "the trunk host's end ended 1 port connection: input (1) port 0"}},
        {"connectport 1 2 0", {kPortsStopped}},
        {"trunkhost start", {"trunk host process running"}},
        // The new trunk host answers and lists its interfaces; its report
        // of the ports, never connected there, shows nothing new.
        {"", {"trunk host status ready (1)", "interface 1 'FileIO' 'File' inputs 2 outputs 2"}},
        connectOutput}},
      {"disconnectport after the trunk host's disconnect",
       {connectInput,
        {"trunkhost disconnect", {"trunk host status disconnected (2)", "trunk host disconnect requested"}},
        {"disconnectport 1 1 0", {"refused: no trunk host connection (type 'trunkhost connect')"}},
        // The trunk host kept the connection: connected again, the port
        // is disconnected there.
        {"", {}, [](int port) { return ConnectionsAt(port) == 1; }},
        {"trunkhost connect", {"trunk host connect requested"}},
        {"disconnectport 1 1 0",
         {"disconnect of input (1) port 0 on interface 1 requested",
          "input (1) port 0: not connected (0), channel 300"},
         [](int port) { return ConnectionsAt(port) == 0; }}}},
      {"log-out with two ports connected",
       {connectInput,
        connectOutput,
        {"", {}, [](int port) { return ConnectionsAt(port) == 1; }},
        {"logout",
         {"log-out requested", "the log-out ends 2 port connections: input (1) port 0, output (2) port 0",
          "logged out"},
         [](int port) { return ConnectionsAt(port) == 0; }},
        {"login demo demo", {"authenticated 'demo'"}},
        {"channels", {"input (1) port 0 uses channel 300 'Line 1'"}},
        connectInput}},
  };
  std::vector<std::thread> runs;
  int row = 0;
  for (const PortSequence& sequence : sequences)
    runs.emplace_back([&sequence, folder = "demo-ports-" + std::to_string(row++)] { RunOnTheDemo(sequence, folder); });
  for (std::thread& run : runs)
    run.join();
}

// ---- a port connected again soon after its disconnect

// A port disconnected, then connected again 0, 1 and 4 s after the panel
// shows it not connected: the trunk host may not have ended the connection
// the panel asked it to destroy by then. Each time the port comes up
// connected (on a new connection), and the trunk host is left with one
// connection.
TEST_F(TrunkhostEndToEnd, APortConnectedAgainSoonAfterItsDisconnectComesUp)
{
  const std::string secretFile = folders->root.File("secret");
  ASSERT_TRUE(testsupport::TempFolder::Write(secretFile, std::string(kEndToEndSecret) + "\n"));
  ASSERT_EQ(::chmod(secretFile.c_str(), 0600), 0);
  testsupport::ChildProcess ivp(
      {.argv = {demotest::BuildTree() + "/bin/ivppeer", "--log", folders->root.File("ivp"), "--secret-file", secretFile,
                "--host", kEndToEndHost, "--port", std::to_string(servers.login.GetPort())},
       .input = false,
       .stop = testsupport::ChildProcess::Stop::Terminate});
  ASSERT_TRUE(ivp.WaitFor("listening on ")) << ivp.Output();
  ASSERT_NO_FATAL_FAILURE(StartPanelAndTrunkhost());
  ASSERT_TRUE(panel->WaitFor("interface 1 'FileIO' 'File' inputs " + std::to_string(kInputs))) << panel->Output();
  ASSERT_NO_FATAL_FAILURE(LogInWithAPortConfiguration());
  // Channel 300 available to the user: the panel keeps the configuration of
  // a port whose channel is available when its connection ends.
  ASSERT_TRUE(media.Server().Send(peers::InList(
      CKxMsgComponent(xamb::CMD_AVAILABLE_CHANNEL_LIST, 300,
                      "displayName=Line 1;direction=3;status=1;master_id=7;master_dname=op;extraParam=x", "in"),
      1, 1)));
  ASSERT_TRUE(panel->WaitFor("available channel 300 'Line 1'")) << panel->Output();
  const std::string connected = "input (1) port 0: connected (1), channel 300";
  panel->Type("connectport 1 1 0");
  ASSERT_TRUE(panel->WaitFor(connected)) << panel->Output() << ConnectionLines();
  for (const int afterMs : {0, 1000, 4000}) {
    SCOPED_TRACE("connected again " + std::to_string(afterMs) + " ms after the disconnect's report");
    panel->Type("disconnectport 1 1 0");
    ASSERT_TRUE(panel->WaitFor("input (1) port 0: not connected (0), channel 300")) << panel->Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    panel->Type("connectport 1 1 0");
    ASSERT_TRUE(panel->WaitFor("connect of input (1) port 0 on interface 1 requested")) << panel->Output();
    ASSERT_TRUE(panel->WaitFor(connected)) << panel->Output() << ConnectionLines();
    EXPECT_TRUE(testsupport::WaitFor([&] { return ConnectionsAt(folders->ports.nubra) == 1; }, 30000))
        << ConnectionsAt(folders->ports.nubra) << " connections\n"
        << ConnectionLines();
  }
  // At least the connect typed at once came while the old connection was
  // still being destroyed.
  EXPECT_NE(Log("softpanellog/softpanel.log").find("is being destroyed: a new one replaces it"), std::string::npos)
      << ConnectionLines();
  panel->Type("quit");
  EXPECT_EQ(panel->Finish(30000), 0) << panel->Output();
}

// Channel 301, which the demo's server lists as available to the user, on
// output port 1: disconnected, and connected again once the trunk host has
// ended its connection, its port configuration stays and it connects.
TEST(PortSequencesOnTheDemo, TheSecondChannelConnectsAgainAfterItsDisconnect)
{
  const PortStep connect{
      "connectport 1 2 1",
      {"connect of output (2) port 1 on interface 1 requested", "output (2) port 1: connected (1), channel 301"}};
  RunOnTheDemo({"channel 301 disconnected and connected again",
                {{"", {"output (2) port 1 uses channel 301 'Line 2'"}},
                 connect,
                 {"disconnectport 1 2 1",
                  {"disconnect of output (2) port 1 on interface 1 requested",
                   "output (2) port 1: not connected (0), channel 301"},
                  [](int port) { return ConnectionsAt(port) == 0; }},
                 connect}},
               "demo-ports-channel-301");
}

}  // namespace
