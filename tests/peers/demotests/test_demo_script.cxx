// scripts/demo.sh on this build tree: the peers come up on 127.0.0.2 at
// ports of their own (the IVP peer at the log-in peer's port number), the
// panel's folder and settings and the trunk host's point at them and at
// each other, once the panel ends no peer is left running (also when
// signals keep coming while the script stops them), a second demo for a
// running one's folder refuses, the demo takes only a folder it made
// itself, an empty one or a new path, and the demo CA outlives a restart
// while its certificate serves.
#include "demoProcesses.h"

#include <testsupport/childProcess.h>
#include <testsupport/soapPeers.h>
#include <testsupport/sourceFolder.h>
#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using demotest::BuildTree;
using demotest::PeersRunning;

TEST(DemoScript, BringsTheNetworkUpAndDownAroundThePanel)
{
  const std::string source = testsupport::SourceFolder();
  const std::string treePath = BuildTree();
  const char* tree = treePath.c_str();
  demotest::ClearUnmarkedDemoFolder(treePath + "/demo");
  const std::string command = "echo quit | timeout 120 bash " + source + "/scripts/demo.sh " + tree +
      " --null-audio > " + tree + "/demo-test.out 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << testsupport::TempFolder::Read(std::string(tree) + "/demo-test.out");
  EXPECT_EQ(PeersRunning(std::string(tree) + "/bin", std::string(tree) + "/demo/logs"), std::vector<std::string>());

  const std::string demo = std::string(tree) + "/demo";
  const std::string ini = testsupport::TempFolder::Read(demo + "/config/Sonvera/softpanel.ini");
  std::smatch login, media;
  ASSERT_TRUE(std::regex_search(ini, login, std::regex("loginserver=127\\.0\\.0\\.2:([0-9]+)\n"))) << ini;
  ASSERT_TRUE(std::regex_search(ini, media, std::regex("mediaserver=127\\.0\\.0\\.2:([0-9]+)\n"))) << ini;
  EXPECT_NE(login[1], media[1]);
  for (const char* line : {"usemediaip=false\n", "recordsounddevice=NullAudio.\n", "[Quintar Config]\njitter=60-200\n"})
    EXPECT_NE(ini.find(line), std::string::npos) << line;
  for (const char* file : {"/keystation", "/trunkhost/trunkhost", "/cacert.pem", "/sounds/guitar.wav", "/tone1.wav",
                           "/logs/loginpeer.log", "/logs/mediapeer.log", "/logs/matrixpeer.log", "/logs/ivppeer.log"})
    EXPECT_TRUE(testsupport::TempFolder::Exists(demo + file)) << file;
  const std::string ivpOut = testsupport::TempFolder::Read(demo + "/logs/ivppeer.out");
  EXPECT_EQ(ivpOut, "listening on 127.0.0.2:" + std::string(login[1]) + "\n");

  // The trunk host's settings: the file back end with two ports each way,
  // the panel's control port, encrypted calls from a port of its own.
  const std::string trunkhost = testsupport::TempFolder::Read(demo + "/config/Sonvera/trunkhost.ini");
  std::smatch control, panelControl, calls;
  ASSERT_TRUE(std::regex_search(trunkhost, control, std::regex("\n\\[Control\\]\nnubraListenPort=([0-9]+)\n")))
      << trunkhost;
  ASSERT_TRUE(std::regex_search(ini, panelControl, std::regex("\n\\[Control\\]\nnubraListenPort=([0-9]+)\n"))) << ini;
  EXPECT_EQ(control[1], panelControl[1]);
  ASSERT_TRUE(std::regex_search(trunkhost, calls, std::regex("\nivpBaseListenPort=([0-9]+)\n"))) << trunkhost;
  for (const auto* port : {&login, &media})
    EXPECT_NE(calls[1], (*port)[1]);
  for (const char* line : {"\nencryption=1\n", "\naudioManagerType=1\n", "\nnbrInputFileChannels=2\n",
                           "\nnbrOutputFileChannels=2\n", "\ninputFile=tone.wav\n", "\noutputFile=heard.wav\n"})
    EXPECT_NE(trunkhost.find(line), std::string::npos) << line;
  struct stat info {};
  ASSERT_EQ(::stat((demo + "/config/Sonvera/trunkhost.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);

  // The secrets reach no log.
  for (const char* secret : {"/pki/pass", "/pki/secret", "/pki/matrix", "/pki/nologin"}) {
    std::string text = testsupport::TempFolder::Read(demo + secret);
    text = text.substr(0, text.find('\n'));
    ASSERT_EQ(text.size(), 32u);
    for (const char* log : {"/logs/loginpeer.log", "/logs/mediapeer.log", "/logs/matrixpeer.log", "/logs/ivppeer.log"})
      EXPECT_EQ(testsupport::TempFolder::Read(demo + log).find(text), std::string::npos) << secret << " in " << log;
  }
}

// A second demo for a folder a demo runs from refuses, naming the first
// one's PID, and leaves the folder (logs, keys, the panel's lock file) and
// the running network alone.
TEST(DemoScript, ASecondDemoForARunningFolderRefusesAndTouchesNothing)
{
  const std::string tree = BuildTree();
  const std::string demo = tree + "/demo-second-run";
  const std::string script = testsupport::SourceFolder() + "/scripts/demo.sh";
  demotest::ClearUnmarkedDemoFolder(demo);
  testsupport::ChildProcess first({.argv = {"/bin/bash", script, tree, "--null-audio"},
                                   .env = {"DEMO_FOLDER=" + demo},
                                   .drop = {"DEMO_"},
                                   .stop = testsupport::ChildProcess::Stop::Terminate});
  const demotest::DemoStart started = demotest::AwaitDemoPanel(first, demo);
  ASSERT_TRUE(started.ready) << started.steps << first.Output();
  const std::string marker = demo + "/logs/still-here";
  testsupport::TempFolder::Write(marker, "x");

  const std::string output = tree + "/demo-second-run.out";
  const std::string command = "DEMO_FOLDER=" + demo + " timeout 60 bash " + script + " " + tree +
      " --null-audio </dev/null > " + output + " 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));
  const std::string said = testsupport::TempFolder::Read(output);
  EXPECT_NE(said.find("already running from " + demo + " (PID " + std::to_string(first.Pid()) + ")"), std::string::npos)
      << said;
  for (const char* file :
       {"/logs/still-here", "/keystation", "/pki/ca.pem", "/config/Sonvera/keystation.lock", "/.demo.lock"})
    EXPECT_TRUE(testsupport::TempFolder::Exists(demo + file)) << file;
  EXPECT_EQ(PeersRunning(tree + "/bin", demo + "/logs").size(), 4u);

  first.Type("quit");
  EXPECT_EQ(first.Finish(), 0) << first.Output();
  EXPECT_EQ(PeersRunning(tree + "/bin", demo + "/logs"), std::vector<std::string>());
}

// Whatever signal reaches the script, it ends the panel first, as "quit"
// ends it (the panel's stop signal closes it that way), then the demo's
// trunk host, then the peers, and leaves nothing running, the panel's
// input (a terminal, as a person's) still open. Signals that keep coming
// while it stops (Ctrl-C pressed again and again, a caller giving up on a
// slow stop) do not cut that short. SIGTERM to the script alone (the PID
// its "already running" line names) reaches the panel from the script;
// Ctrl-C reaches the whole process group, the panel and its trunk host
// with the script, and each closes by itself. SIGINT to the script alone,
// in a terminal: the panel shows no stop of its own, so it gets SIGTERM
// from the script 2 s later, where a panel that took the terminal's
// signal would be waited for (15 s); the script ends well before that. The trunk host of another
// demo made from the same build, running beside it, is left alone. The
// terminal a busy demo runs in closing (its shell's hang-up and the
// kernel's, 1 ms apart, to the demo's whole process group) stops it the
// same way, the panel and the trunk host hanging up their calls while
// their far ends still run.
TEST(DemoScript, SignalsWhileItStopsLeaveNothingRunning)
{
  const std::string tree = BuildTree();
  const std::string demo = tree + "/demo-signals";
  const std::string neighbour = tree + "/demo-signals-neighbour";
  const std::string panelLog = demo + "/config/Sonvera/softpanellog/softpanel.log";
  // Starts the demo in the folder on a terminal of its own and its trunk
  // host.
  auto start = [&tree](testsupport::ChildProcess& run, const std::string& folder) {
    demotest::ClearUnmarkedDemoFolder(folder);
    ASSERT_TRUE(
        run.Start({.argv = {"/bin/bash", testsupport::SourceFolder() + "/scripts/demo.sh", tree, "--null-audio"},
                   .env = {"DEMO_FOLDER=" + folder},
                   .drop = {"DEMO_"},
                   .terminal = true,
                   .stop = testsupport::ChildProcess::Stop::Terminate}));
    const demotest::DemoStart started = demotest::AwaitDemoPanel(run, folder);
    ASSERT_TRUE(started.ready) << started.steps << run.Output();
    run.Type("trunkhost start");
    ASSERT_TRUE(run.WaitFor("trunk host process running")) << run.Output();
    ASSERT_EQ(demotest::ProgramsRunning(folder + "/trunkhost/trunkhost").size(), 1u);
  };
  // Nothing of the demo runs, though the panel's input is still open.
  auto expectNothingRunning = [&](const std::string& said) {
    EXPECT_EQ(PeersRunning(tree + "/bin", demo + "/logs"), std::vector<std::string>()) << said;
    for (const char* program : {"/trunkhost/trunkhost", "/keystation"})
      EXPECT_EQ(demotest::ProgramsRunning(demo + program), std::vector<std::string>()) << program << "\n" << said;
  };
  testsupport::ChildProcess beside;
  ASSERT_NO_FATAL_FAILURE(start(beside, neighbour));
  // Connected, so its polls keep it past the keep-alive of a lone start.
  beside.Type("trunkhost connect");
  ASSERT_TRUE(beside.WaitFor("trunk host status ready (1)")) << beside.Output();
  const std::vector<std::string> besideTrunkhost = demotest::ProgramsRunning(neighbour + "/trunkhost/trunkhost");
  const struct {
    const char* name;
    int signal;
    bool group;  // the first to the whole process group, as a terminal sends it
    const char* panelTook;  // the stop signal the panel closed on
  } cases[] = {{"SIGTERM to the script", SIGTERM, false, "SIGTERM"},
               {"Ctrl-C", SIGINT, true, "SIGINT"},
               {"SIGINT to the script alone", SIGINT, false, "SIGTERM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ChildProcess run;
    ASSERT_NO_FATAL_FAILURE(start(run, demo));
    const auto sent = std::chrono::steady_clock::now();
    // The demo leads the terminal's session: its process group is its PID.
    if (c.group) {
      ASSERT_EQ(::kill(-run.Pid(), c.signal), 0);
    }
    // A signal every millisecond or so until the script has ended (at most
    // 60 s): bash, when signals keep coming while it waits for a command of
    // its own, may lose track of its children and wait forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int code = -1;
    while (code == -1 && std::chrono::steady_clock::now() < deadline && run.SendSignal(c.signal))
      code = run.Finish(1);
    ASSERT_FALSE(run.IsRunning()) << run.Output();
    const auto stopped = std::chrono::steady_clock::now() - sent;
    const std::string said = "exit status " + std::to_string(code) + " after " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count()) + " ms\n" + run.Output();
    EXPECT_EQ(code, 128 + c.signal) << said;
    expectNothingRunning(said);
    // Short of the 15 s the script would wait for a panel that took the
    // signal itself.
    EXPECT_LT(stopped, std::chrono::seconds(15)) << said;
    // The panel closed on its one stop signal, as at "quit".
    const std::string log = testsupport::TempFolder::Read(panelLog);
    EXPECT_NE(log.find("signal " + std::string(c.panelTook) + ": the interface closes as at quit"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("ending at once"), std::string::npos) << log;
    EXPECT_EQ(demotest::ProgramsRunning(neighbour + "/trunkhost/trunkhost"), besideTrunkhost);
  }
  {
    SCOPED_TRACE("the terminal closed during a busy session");
    testsupport::ChildProcess run;
    ASSERT_NO_FATAL_FAILURE(start(run, demo));
    // Logged in, the matrix call up, talking, a port of the trunk host
    // connected (its call up).
    const std::pair<const char*, const char*> steps[] = {
        {"login demo demo", "key 43 'Announce'"},
        {"mlogin", "matrix key 3 text 'DIRECTOR'"},
        {"talk 42", "key 42 'Studio' talk+listen"},
        {"trunkhost connect", "interface 1 'FileIO' 'File' inputs 2 outputs 2"},
        {"channels", "input (1) port 0 uses channel 300 'Line 1'"},
        {"connectport 1 1 0", "input (1) port 0: connected (1), channel 300"},
    };
    for (const auto& [command, shown] : steps) {
      run.Type(command);
      ASSERT_TRUE(run.WaitFor(shown)) << command << "\n" << run.Output();
    }
    for (int n = 0; n < 2; ++n) {
      if (n > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(run.IsRunning());
      ASSERT_EQ(::kill(-run.Pid(), SIGHUP), 0);
    }
    EXPECT_EQ(run.Finish(60000), 128 + SIGHUP) << run.Output();
    expectNothingRunning(run.Output());
    // The trunk host took the two hang-ups as one stop and hung up its call
    // before the far end stopped; the panel hung up its server call and its
    // matrix call (their peers cleared them: reason 3) before theirs did.
    const std::string log = testsupport::TempFolder::Read(demo + "/config/Sonvera/trunkhost.log");
    EXPECT_NE(log.find("Trunkhost::Main ending: signal SIGHUP"), std::string::npos) << log;
    EXPECT_EQ(log.find("ending at once"), std::string::npos) << log;
    const struct {
      const char* log;
      const char* ended;
      const char* stopping;
    } farEnds[] = {
        {"/logs/ivppeer.log", "\\[PEER\\]\\[IVP\\]call [0-9]+ ended", "[PEER][IVP]stopping"},
        {"/logs/mediapeer.log", "\\[PEER\\]\\[MEDIA\\]call [^ ]+ ended \\(reason 3\\)", "[PEER][MEDIA]stopping"},
        {"/logs/matrixpeer.log", "\\[PEER\\]\\[MEDIA\\]call [^ ]+ ended \\(reason 3\\)", "[PEER][MATRIX]stopping"},
    };
    for (const auto& farEnd : farEnds) {
      const std::string far = testsupport::TempFolder::Read(demo + farEnd.log);
      std::smatch ended;
      ASSERT_TRUE(std::regex_search(far, ended, std::regex(farEnd.ended))) << farEnd.log << "\n" << far;
      EXPECT_LT(size_t(ended.position(0)), far.find(farEnd.stopping)) << far;
    }
    const std::string panel = testsupport::TempFolder::Read(panelLog);
    EXPECT_NE(panel.find("signal SIGHUP: the interface closes as at quit"), std::string::npos) << panel;
    EXPECT_EQ(panel.find("ending at once"), std::string::npos) << panel;
  }
  beside.Type("quit");
  EXPECT_EQ(beside.Finish(), 0) << beside.Output();
  EXPECT_EQ(demotest::ProgramsRunning(neighbour + "/trunkhost/trunkhost"), std::vector<std::string>());
}

// Each entry under the folder (the folder itself first, links not
// followed): its path, type, mode, and its bytes or its link's target.
std::vector<std::string> Snapshot(const std::string& folder)
{
  namespace fs = std::filesystem;
  std::vector<std::string> entries;
  auto add = [&](const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      entries.push_back(path.string() + " missing");
      return;
    }
    std::string what = path.string() + " mode " + std::to_string(info.st_mode);
    if (S_ISREG(info.st_mode))
      what += " bytes '" + testsupport::TempFolder::Read(path.string()) + "'";
    if (S_ISLNK(info.st_mode))
      what += " link to " + fs::read_symlink(path).string();
    entries.push_back(what);
  };
  add(folder);
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error))
    add(entry.path());
  std::sort(entries.begin() + 1, entries.end());
  return entries;
}

// Runs the demo script for the folder with no input; its exit code, and
// what it wrote to its standard output and standard error.
struct ScriptRun {
  int code;
  std::string output;
  std::string errors;
};
ScriptRun RunDemoFor(const std::string& folder)
{
  testsupport::ChildProcess run(
      {.argv = {"/bin/bash", testsupport::SourceFolder() + "/scripts/demo.sh", BuildTree(), "--null-audio"},
       .env = {"DEMO_FOLDER=" + folder},
       .drop = {"DEMO_"},
       .input = false,
       .stop = testsupport::ChildProcess::Stop::Terminate});
  const int code = run.Finish(60000);
  return {code, run.Output(), run.ErrorOutput()};
}

// The demo empties its folder at each start, so it takes only a folder it
// made itself: a folder that holds a person's files, a file and a symbolic
// link (to a folder, and to nothing) in its place are each refused with
// one line naming the path and saying why, before anything is touched:
// the path and what lies beside it are left as they were, and no lock file
// is written beside it.
TEST(DemoScript, RefusesAPathItDidNotMakeAndTouchesNothing)
{
  const struct {
    const char* name;
    std::function<void(const std::string& root, const std::string& demo)> make;
    const char* why;
  } cases[] = {
      {"a folder holding a person's files",
       [](const std::string&, const std::string& demo) {
         std::filesystem::create_directories(demo + "/sub");
         testsupport::TempFolder::Write(demo + "/notes.txt", "notes\n");
         testsupport::TempFolder::Write(demo + "/sub/keep.txt", "x\n");
         ::chmod(demo.c_str(), 0755);
       },
       "it is not empty and has no mark saying the demo made it;"},
      {"a regular file",
       [](const std::string&, const std::string& demo) { testsupport::TempFolder::Write(demo, "a person's text\n"); },
       "it is a file, not a folder;"},
      {"a link to a folder",
       [](const std::string& root, const std::string& demo) {
         std::filesystem::create_directories(root + "/target");
         testsupport::TempFolder::Write(root + "/target/keep.txt", "x\n");
         std::filesystem::create_directory_symlink(root + "/target", demo);
       },
       "it is a symbolic link;"},
      {"a link to nothing",
       [](const std::string& root, const std::string& demo) {
         std::filesystem::create_symlink(root + "/nowhere", demo);
       },
       "it is a symbolic link;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempFolder root;
    const std::string demo = root.File("demo");
    c.make(root.Path(), demo);
    const std::vector<std::string> before = Snapshot(root.Path());
    const ScriptRun run = RunDemoFor(demo + "/");
    EXPECT_EQ(run.code, 1) << run.errors;
    EXPECT_EQ(run.output, "");
    const std::string line = "demo: refusing the demo folder " + demo + ": " + c.why;
    EXPECT_EQ(run.errors.rfind(line, 0), 0u) << run.errors;
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    EXPECT_EQ(Snapshot(root.Path()), before);
  }
}

// A demo folder that cannot be made (a path the system refuses, one under
// a regular file, one in a folder the user may not write) ends the script
// with one line naming the folder and the reason, and nothing else.
TEST(DemoScript, AFolderThatCannotBeMadeIsNamedWithTheReason)
{
  testsupport::TempFolder root;
  testsupport::TempFolder::Write(root.File("file"), "x\n");
  std::filesystem::create_directories(root.File("locked"));
  ::chmod(root.File("locked").c_str(), 0500);
  struct Case {
    const char* name;
    std::string demo;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"under /proc", "/proc/demo-folder-" + std::to_string(::getpid()), "No such file or directory"},
      {"under a regular file", root.File("file") + "/demo", "Not a directory"},
  };
  // The superuser may write into any folder: the system refuses it one.
  if (::geteuid() != 0)
    cases.push_back({"in a folder the user may not write", root.File("locked") + "/demo", "Permission denied"});
  else
    cases.push_back({"in a folder the system keeps", "/sys/demo-folder-" + std::to_string(::getpid()), ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptRun run = RunDemoFor(c.demo);
    EXPECT_EQ(run.code, 1) << run.errors;
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors.rfind("demo: cannot make the demo folder " + c.demo + " (", 0), 0u) << run.errors;
    EXPECT_NE(run.errors.find(std::string(c.reason) + ")\n"), std::string::npos) << run.errors;
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    EXPECT_FALSE(testsupport::TempFolder::Exists(c.demo));
  }
  ::chmod(root.File("locked").c_str(), 0700);
}

// The demo takes an empty folder (its mode kept) and a path that does not
// exist yet (made with its parents, mode 0700), marks each as its own and
// holds its lock inside, writing nothing beside; at the next start its own
// folder is made anew (all but the certificates). The two run side by
// side.
TEST(DemoScript, TakesAnEmptyFolderOrANewPathAndMakesItsOwnAnew)
{
  testsupport::TempFolder root;
  const std::string empty = root.File("empty");
  std::filesystem::create_directories(empty);
  ::chmod(empty.c_str(), 0751);
  const std::string fresh = root.File("new") + "/demo";
  auto quitOnce = [](const std::string& demo) {
    testsupport::ChildProcess run(
        {.argv = {"/bin/bash", testsupport::SourceFolder() + "/scripts/demo.sh", BuildTree(), "--null-audio"},
         .env = {"DEMO_FOLDER=" + demo},
         .drop = {"DEMO_"},
         .stop = testsupport::ChildProcess::Stop::Terminate});
    const demotest::DemoStart started = demotest::AwaitDemoPanel(run, demo);
    ASSERT_TRUE(started.ready) << started.steps << run.Output() << run.ErrorOutput();
    run.Type("quit");
    EXPECT_EQ(run.Finish(), 0) << run.Output() << run.ErrorOutput();
    EXPECT_EQ(PeersRunning(BuildTree() + "/bin", demo + "/logs"), std::vector<std::string>());
  };
  auto mode = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };
  auto expectOwn = [&](const std::string& demo, unsigned folderMode) {
    EXPECT_EQ(mode(demo), folderMode) << demo;
    for (const char* file : {"/.demo-folder", "/.demo.lock", "/keystation", "/pki/ca.pem", "/logs/loginpeer.log"})
      EXPECT_TRUE(testsupport::TempFolder::Exists(demo + file)) << demo << file;
  };
  std::vector<std::future<void>> runs;
  runs.push_back(std::async(std::launch::async, [&] {
    SCOPED_TRACE("an empty folder");
    ASSERT_NO_FATAL_FAILURE(quitOnce(empty));
    expectOwn(empty, 0751);
    const std::string ca = testsupport::TempFolder::Read(empty + "/pki/ca.pem");
    // Made anew at the next start, the certificates kept.
    testsupport::TempFolder::Write(empty + "/stray.txt", "x\n");
    testsupport::TempFolder::Write(empty + "/logs/stray.log", "x\n");
    ASSERT_NO_FATAL_FAILURE(quitOnce(empty));
    expectOwn(empty, 0751);
    for (const char* file : {"/stray.txt", "/logs/stray.log"})
      EXPECT_FALSE(testsupport::TempFolder::Exists(empty + file)) << file;
    EXPECT_EQ(testsupport::TempFolder::Read(empty + "/pki/ca.pem"), ca);
  }));
  runs.push_back(std::async(std::launch::async, [&] {
    SCOPED_TRACE("a new path");
    ASSERT_NO_FATAL_FAILURE(quitOnce(fresh));
    expectOwn(fresh, 0700);
  }));
  for (auto& run : runs)
    run.get();
  // Nothing beside the folders.
  std::vector<std::string> names = root.Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "new"}));
  EXPECT_EQ(std::vector<std::string>{"demo"}, [&] {
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(root.File("new")))
      beside.push_back(entry.path().filename().string());
    return beside;
  }());
}

// The script's whole stop ends within the 25 s it promises, so within the
// 30 s a caller such as this test's harness waits after its SIGTERM, even
// with a panel, a trunk host and a peer that hang (stopped, so they take no
// signal but SIGKILL): each gets SIGKILL once its share of the stop has
// passed, and nothing is left running.
TEST(DemoScript, HungProgramsAreKilledWithinTheStopsBound)
{
  const std::string tree = BuildTree();
  const std::string demo = tree + "/demo-hung-panel";
  demotest::ClearUnmarkedDemoFolder(demo);
  testsupport::ChildProcess run(
      {.argv = {"/bin/bash", testsupport::SourceFolder() + "/scripts/demo.sh", tree, "--null-audio"},
       .env = {"DEMO_FOLDER=" + demo},
       .drop = {"DEMO_"},
       .stop = testsupport::ChildProcess::Stop::Terminate});
  const demotest::DemoStart started = demotest::AwaitDemoPanel(run, demo);
  ASSERT_TRUE(started.ready) << started.steps << run.Output();
  run.Type("trunkhost start");
  ASSERT_TRUE(run.WaitFor("trunk host process running")) << run.Output();
  std::vector<std::string> hung = {demotest::ProgramsRunning(demo + "/keystation").at(0),
                                   demotest::ProgramsRunning(demo + "/trunkhost/trunkhost").at(0)};
  for (const std::string& peer : PeersRunning(tree + "/bin", demo + "/logs"))
    if (peer.find("/mediapeer ") != std::string::npos)
      hung.push_back(peer);
  ASSERT_EQ(hung.size(), 3u);
  for (const std::string& program : hung)
    ASSERT_TRUE(demotest::StopProcess(pid_t(std::atoi(program.c_str())))) << program;
  ASSERT_TRUE(run.SendSignal(SIGTERM));
  const int code = run.Finish(30000);
  const std::string said = "exit status " + std::to_string(code) + "\n" + run.Output() + run.ErrorOutput();
  EXPECT_EQ(code, 128 + SIGTERM) << said;
  for (const char* line :
       {"demo: the panel did not end on SIGTERM, killing it", "demo: mediapeer did not stop on SIGTERM, killing it"})
    EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(PeersRunning(tree + "/bin", demo + "/logs"), std::vector<std::string>()) << said;
  for (const char* program : {"/trunkhost/trunkhost", "/keystation"})
    EXPECT_EQ(demotest::ProgramsRunning(demo + program), std::vector<std::string>()) << program << "\n" << said;
}

// A demo folder of its own: one start of the demo in it, with a log-in when
// asked, then quit; the certificates it serves lie in <folder>/pki.
class DemoFolder {
 public:
  explicit DemoFolder(const std::string& name) : demo(BuildTree() + "/demo-" + name), pki(demo + "/pki")
  {
    std::filesystem::remove_all(demo);
  }
  ~DemoFolder()
  {
    std::error_code ignored;
    std::filesystem::remove_all(demo, ignored);
  }
  DemoFolder(const DemoFolder&) = delete;
  DemoFolder& operator=(const DemoFolder&) = delete;

  void Start(bool login)
  {
    testsupport::ChildProcess run(
        {.argv = {"/bin/bash", testsupport::SourceFolder() + "/scripts/demo.sh", BuildTree(), "--null-audio"},
         .env = {"DEMO_FOLDER=" + demo},
         .drop = {"DEMO_"},
         .stop = testsupport::ChildProcess::Stop::Terminate});
    const demotest::DemoStart started = demotest::AwaitDemoPanel(run, demo);
    ASSERT_TRUE(started.ready) << started.steps << run.Output();
    if (login) {
      run.Type("login demo demo");
      ASSERT_TRUE(run.WaitFor("authenticated 'demo'")) << run.Output();
    }
    run.Type("quit");
    EXPECT_EQ(run.Finish(), 0) << run.Output();
  }
  std::string CaCert() const { return testsupport::TempFolder::Read(demo + "/cacert.pem"); }

  const std::string demo;
  const std::string pki;
};

// The demo CA, the server's key, its pass phrase and certificate are kept
// from one start to the next: cacert.pem stays byte for byte, the secrets at
// mode 0600, and the log-in works with them.
void ExpectKeptAcrossAStart()
{
  DemoFolder folder("kept");
  ASSERT_NO_FATAL_FAILURE(folder.Start(false));
  const std::string first = folder.CaCert();
  ASSERT_NE(first.find("BEGIN CERTIFICATE"), std::string::npos) << first;
  ASSERT_NO_FATAL_FAILURE(folder.Start(true));
  EXPECT_EQ(folder.CaCert(), first);
  for (const char* file : {"/ca.key", "/server.key", "/pass", "/server.pem"}) {
    struct stat info {};
    ASSERT_EQ(::stat((folder.pki + file).c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
}

// After a first start, replaces the server's certificate with one from the
// same CA, for the same key, that names address and is valid for days: the
// next start makes a new CA and certificate.
void ExpectMadeAnewAfterForging(const std::string& name, const std::string& address, int days)
{
  DemoFolder folder(name);
  ASSERT_NO_FATAL_FAILURE(folder.Start(false));
  const std::string before = folder.CaCert();
  const std::string forge = "cd " + folder.pki +
      " && openssl req -new -key server.key -passin file:pass -subj /CN=forged -out forged.csr"
      " && printf 'subjectAltName=IP:" +
      address +
      "\\n' > forged.ext && openssl x509 -req -in forged.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days " +
      std::to_string(days) + " -extfile forged.ext -out server.crt > forged.log 2>&1";
  ASSERT_EQ(std::system(forge.c_str()), 0) << testsupport::TempFolder::Read(folder.pki + "/forged.log");
  ASSERT_NO_FATAL_FAILURE(folder.Start(false));
  EXPECT_NE(folder.CaCert(), before);
  EXPECT_EQ(testsupport::TempFolder::Read(folder.pki + "/ca.pem"), folder.CaCert());
}

// The demo CA outlives a restart while its certificate serves; a
// certificate from the same CA and for the same key that names another
// host, or expires within the day, is made anew with its CA. The three run
// side by side, each in a demo folder of its own.
TEST(DemoCertificates, AreKeptWhileTheyServeAndMadeAnewOtherwise)
{
  std::vector<std::future<void>> runs;
  runs.push_back(std::async(std::launch::async, [] { ExpectKeptAcrossAStart(); }));
  runs.push_back(std::async(std::launch::async, [] { ExpectMadeAnewAfterForging("other-host", "127.0.0.3", 30); }));
  runs.push_back(std::async(std::launch::async, [] { ExpectMadeAnewAfterForging("expiring", "127.0.0.2", 1); }));
  for (auto& run : runs)
    run.get();
}

}  // namespace
