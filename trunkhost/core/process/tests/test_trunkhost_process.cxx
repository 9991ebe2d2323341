// The trunk host program run as a child process, each in a -w folder of its
// own whose settings give free ports and the file audio back end.
#include <gtest/gtest.h>

#include <testsupport/childProcess.h>
#include <testsupport/soapPeers.h>
#include <testsupport/trunkhostSettings.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using testsupport::ChildProcess;
using testsupport::TempFolder;

const char* const kUsage =
    "Usage: trunkhostd [OPTIONS] \n"
    "\t-w --workingdir Start using working directory\n"
    "\t-k --keepalive Start using Expected Master keep Alive\n"
    "\t-d -devices Dont Start and list Audio Manager Devices\n"
    "\t-h --help. Dont' Start and print this\n";

/// The program beside this test program: <build tree>/bin/trunkhost/trunkhost.
std::string Program()
{
  char self[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string folder = length > 0 ? std::string(self, size_t(length)) : std::string("./x");
  folder.resize(folder.rfind('/'));
  return folder + "/trunkhost/trunkhost";
}

/// Generous: the program ends by a keep-alive of 1 or 2 s, checked every
/// eleventh cycle, after a pause of its IVP side, in a few seconds on an
/// idle machine; the bound only decides how long a failure takes to show,
/// and leaves room for two loaded cores running sanitizers.
constexpr int kExitWindowMs = 120000;

class TrunkhostProcessTest : public testing::Test {
 protected:
  /// Writes the settings into folder (made when missing).
  static void WriteIni(const std::string& folder, const std::string& extra = "")
  {
    ::mkdir(folder.c_str(), 0700);
    testsupport::TrunkhostTestPorts ports;
    ASSERT_TRUE(TempFolder::Write(folder + "/trunkhost.ini", testsupport::TrunkhostTestIni(ports, extra)));
  }
  /// Runs the program to its end; its exit code, or -1 when it did not end
  /// within the window.
  int Run(const std::vector<std::string>& options, const std::vector<std::string>& env = {})
  {
    std::vector<std::string> args{Program()};
    args.insert(args.end(), options.begin(), options.end());
    if (!m_child.Start({.argv = args, .env = env, .workingFolder = m_cwd.Path()}))
      return -2;
    return m_child.Finish(kExitWindowMs);
  }

  TempFolder m_work;
  TempFolder m_cwd;  // the program's current folder
  ChildProcess m_child;
};

TEST_F(TrunkhostProcessTest, EndsByKeepAliveWithCodeZero)
{
  WriteIni(m_work.Path(), "[Settings]\ntraceLevel=4\n");
  EXPECT_EQ(Run({"-w", m_work.Path(), "-k2"}), 0);
  EXPECT_EQ(m_child.Output().find("Usage:"), std::string::npos);
  const std::string log = TempFolder::Read(m_work.File("trunkhost.log"));
  EXPECT_NE(log.find("ProcessTaskList() Shutdown prepared, all tasks cleared, STOP processing"), std::string::npos)
      << log;
}

TEST_F(TrunkhostProcessTest, HelpPrintsTheUsageAndStarts)
{
  WriteIni(m_work.Path(), "[Settings]\ntraceLevel=2\n");
  EXPECT_EQ(Run({"-h", "-k1", "-w", m_work.Path()}), 0);
  EXPECT_EQ(m_child.Output(), kUsage);
  const std::string log = TempFolder::Read(m_work.File("trunkhost.log"));
  EXPECT_NE(log.find("Trunkhost::Main Starting"), std::string::npos) << log;
}

TEST_F(TrunkhostProcessTest, DevicesAreListedWithoutStarting)
{
  WriteIni(m_work.Path(), "[Settings]\ntraceLevel=2\n");
  EXPECT_EQ(Run({"-d", "-h", "-w", m_work.Path()}), 0);
  const std::string out = m_child.Output();
  EXPECT_NE(out.find("File IO Audio Manager!!"), std::string::npos) << out;
  EXPECT_EQ(out.find("Usage:"), std::string::npos);
  const std::string log = TempFolder::Read(m_work.File("trunkhost.log"));
  EXPECT_EQ(log.find("Trunkhost::Main Starting"), std::string::npos) << log;
}

TEST_F(TrunkhostProcessTest, DefaultFolderUnderTheUserConfigFolder)
{
  struct Case {
    const char* name;
    bool folderExists;
  } cases[] = {{"existing folder", true}, {"missing folder is made", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder home;
    const std::string folder = home.Path() + "/.config/Sonvera";
    if (c.folderExists) {
      ::mkdir((home.Path() + "/.config").c_str(), 0700);
      WriteIni(folder);
    }
    ChildProcess child;
    std::vector<std::string> args{Program(), "-k1"};
    ASSERT_TRUE(
        child.Start({.argv = args, .env = {"HOME=" + home.Path(), "XDG_CONFIG_HOME="}, .workingFolder = m_cwd.Path()}));
    // Without settings (a missing folder) the ports are the defaults, which
    // another test's process may hold: the program still ends by keep-alive.
    const int code = child.Finish(kExitWindowMs);
    ASSERT_NE(code, -1);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(TempFolder::Exists(folder + "/trunkhost.log"));
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.folderExists ? info.st_mode & 0777 : 0700u);
  }
}

TEST_F(TrunkhostProcessTest, BadOptionsAreLoggedAndIgnored)
{
  struct Case {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {
      {"unknown option", {"-x", "-k1"}},
      {"keep-alive not a number ends by shutdown only", {"-kabc"}},
  };
  // Only the first ends by itself; the second has no time-out and is
  // killed at tear-down once it is seen running.
  {
    SCOPED_TRACE(cases[0].name);
    WriteIni(m_work.Path(), "[Settings]\ntraceLevel=2\n");
    std::vector<std::string> options = cases[0].options;
    options.insert(options.end(), {"-w", m_work.Path()});
    EXPECT_EQ(Run(options), 0);
    const std::string log = TempFolder::Read(m_work.File("trunkhost.log"));
    EXPECT_NE(log.find("ignoring options"), std::string::npos) << log;
  }
  {
    SCOPED_TRACE(cases[1].name);
    TempFolder work;
    WriteIni(work.Path(), "[Settings]\ntraceLevel=4\n");
    ChildProcess child;
    std::vector<std::string> args{Program(), "-w", work.Path()};
    args.insert(args.end(), cases[1].options.begin(), cases[1].options.end());
    ASSERT_TRUE(child.Start({.argv = args, .workingFolder = m_cwd.Path()}));
    // The settings are logged once the program has started (slow under
    // load); with no time-out it is still running some seconds later.
    std::string log;
    for (int waited = 0; waited < kExitWindowMs && log.find("KeepAlive=0") == std::string::npos; waited += 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      log = TempFolder::Read(work.File("trunkhost.log"));
    }
    EXPECT_NE(log.find("KeepAlive=0"), std::string::npos) << log;
    // Said at the default levels too, with the text as typed.
    EXPECT_NE(
        log.find("Trace:2\tGeneral Trunkhost::Main keep-alive 'abc' (-k) is not a whole number of seconds above 0: "
                 "no inactivity time-out"),
        std::string::npos)
        << log;
    EXPECT_EQ(child.Finish(4000), -1);
  }
}

/// The local ports of a process's sockets of one kind ("tcp": listening
/// ones, "udp": bound ones), from the system's socket tables and the
/// process's descriptors.
std::set<int> SocketPorts(pid_t pid, const std::string& kind)
{
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fds.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      char target[256] = {};
      const std::string link = fds + "/" + entry->d_name;
      const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
      const std::string text(target, length > 0 ? size_t(length) : 0);
      if (text.rfind("socket:[", 0) == 0)
        inodes.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(dir);
  }
  std::set<int> ports;
  for (const std::string& table : {"/proc/net/" + kind, "/proc/net/" + kind + "6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const bool counts = kind == "tcp" ? state == "0A" : true;
      if (counts && inodes.count(inode) != 0)
        ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

/// A port setting is a number from 0 to 65535: any other value is refused
/// with a level-2 line that names the key and the value, and the service
/// does not listen at all; 0 (any free port) and an empty value (the
/// default) are taken as they always were. The start-up line names where
/// each service listens.
TEST_F(TrunkhostProcessTest, PortSettingsOutsideZeroTo65535AreRefused)
{
  struct Case {
    const char* key;
    const char* value;
    bool refused;
  };
  const Case cases[] = {
      {"nubraListenPort", "99999", true},   {"nubraListenPort", "65536", true}, {"nubraListenPort", "-5", true},
      {"nubraListenPort", "abc", true},     {"nubraListenPort", "0", false},    {"nubraListenPort", "", false},
      {"ivpBaseListenPort", "99999", true}, {"ivpBaseListenPort", "abc", true}, {"ivpBaseListenPort", "0", false},
      {"ivpBaseListenPort", "", false},
  };
  // Every case's program runs at once, each in a folder of its own, until
  // its sockets have been seen; then SIGTERM ends it.
  struct Run {
    TempFolder work;
    testsupport::TrunkhostTestPorts free;
    std::string nubra, ivp;
    ChildProcess child;
    std::set<int> listening;  // the ports its service under test listens on
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const Case& c : cases) {
    const bool control = std::string(c.key) == "nubraListenPort";
    auto run = std::make_unique<Run>();
    run->nubra = control ? c.value : std::to_string(run->free.nubra);
    run->ivp = control ? std::to_string(run->free.ivp) : c.value;
    ASSERT_TRUE(TempFolder::Write(run->work.File("trunkhost.ini"),
                                  "[Control]\nnubraListenPort=" + run->nubra + "\n[Connection]\nivpBaseListenPort=" +
                                      run->ivp + "\n[Audio]\naudioManagerType=1\n"));
    ASSERT_TRUE(run->child.Start({.argv = {Program(), "-w", run->work.Path()}}));
    runs.push_back(std::move(run));
  }
  // While they run: each one's sockets once its start-up line is written
  // (at the default trace level, levels 1 and 2).
  for (size_t i = 0; i < runs.size(); ++i) {
    Run& run = *runs[i];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitWindowMs);
    while (TempFolder::Read(run.work.File("trunkhost.log")).find("Trunkhost listening:") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run.listening = SocketPorts(run.child.Pid(), std::string(cases[i].key) == "nubraListenPort" ? "tcp" : "udp");
    EXPECT_TRUE(run.child.SendSignal(SIGTERM));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    Run& run = *runs[i];
    const std::string key = c.key;
    const bool control = key == "nubraListenPort";
    SCOPED_TRACE(key + "=" + c.value);
    const std::string log = run.work.File("trunkhost.log");
    const std::set<int>& listening = run.listening;
    const int code = run.child.Finish(kExitWindowMs);
    ASSERT_NE(code, -1);
    EXPECT_EQ(code, 0);
    const std::string text = TempFolder::Read(log);
    const size_t at = text.find("Trunkhost listening:");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string started = text.substr(at, text.find('\n', at) - at);
    const std::string refusal = key + " '" + c.value + "' is not a port number from 0 to 65535: " +
        (control ? "the interface-control service is not started" : "no calls");
    EXPECT_EQ(text.find(refusal) != std::string::npos, c.refused) << text;
    const std::string service = control ? "interface-control service " : "IVP calls ";
    if (c.refused) {
      EXPECT_TRUE(listening.empty()) << *listening.begin();
      EXPECT_NE(started.find(service + (control ? "not started" : "not listening")), std::string::npos) << started;
      continue;
    }
    // The other service listens where its setting says.
    const std::string other =
        control ? "IVP calls on port " + run.ivp : "interface-control service on 127.0.0.1:" + run.nubra;
    EXPECT_NE(started.find(other), std::string::npos) << started;
    if (std::string(c.value) == "0") {
      // Any free port, named in the line.
      ASSERT_EQ(listening.size(), 1u);
      const std::string named = control ? "on 127.0.0.1:" : "on port ";
      EXPECT_NE(started.find(service + named + std::to_string(*listening.begin())), std::string::npos) << started;
    } else if (control) {
      // The default, unless another program holds it.
      EXPECT_TRUE(started.find(service + "on 127.0.0.1:8009") != std::string::npos ||
                  text.find("could not listen on 127.0.0.1:8009") != std::string::npos)
          << text;
    } else {
      // The default, or the next free port above it.
      ASSERT_EQ(listening.size(), 1u);
      EXPECT_GE(*listening.begin(), 6001);
      EXPECT_NE(started.find(service + "on port " + std::to_string(*listening.begin())), std::string::npos) << started;
    }
  }
}

/// What reading the settings found is logged at start at level 2, once the
/// log is open: a file that cannot be read (a folder in its place, as a
/// container's bind mount of a missing file makes; a link that loops), keys
/// written twice with the value used (a secret's masked), each copy of a
/// cut-short write removed, another user's copy kept, and each file named
/// as older versions named the copies; a person's own hidden files beside
/// the settings are kept, whatever their names.
TEST_F(TrunkhostProcessTest, WhatReadingTheSettingsFoundIsLoggedAtStart)
{
  enum class InPlace { Settings, Folder, LinkThatLoops };
  struct Case {
    const char* name;
    InPlace inPlace;
    std::string extra;  // after the test's settings
    std::vector<std::string> hidden;  // files made beside the settings
    std::vector<std::string> logged;  // "PATH" stands for the settings file, "FOLDER" for its folder
    std::vector<std::string> gone;  // of hidden: removed
    std::vector<std::string> others = {};  // of hidden: another user's (when the test runs as root)
  };
  const bool asRoot = ::geteuid() == 0;
  const std::string oldShape =
      ": older versions gave this name to the copy a cut-short write of the settings file PATH left, which holds "
      "every setting, secrets included; remove it if it is one";
  const std::string level2 = "Trace:2\tGeneral ";
  const Case cases[] = {
      {"a folder in place of the settings",
       InPlace::Folder,
       "",
       {},
       {level2 +
        "The settings file PATH cannot be read (it is a folder): every setting reads its default, and "
        "no change is stored"},
       {}},
      {"a link that loops in place of the settings",
       InPlace::LinkThatLoops,
       "",
       {},
       {level2 + "The settings file PATH cannot be read (Too many levels of symbolic links)"},
       {}},
      {"keys written twice",
       InPlace::Settings,
       "[Settings]\ntraceLevel=2\ntraceLevel=1\n[Control]\nnubraAccessToken=first-secret\n"
       "nubraAccessToken=second-secret\n",
       {},
       {level2 + "Setting Logger Trace Level to 7",
        level2 +
            "The settings file PATH has [Settings] traceLevel more than once (lines 8, 9): the first is used, "
            "'2'; the others are ignored",
        level2 +
            "The settings file PATH has [Control] nubraAccessToken more than once (lines 11, 12): the first "
            "is used, '***'; the others are ignored"},
       {}},
      {"hidden files beside the settings",
       InPlace::Settings,
       "",
       {".trunkhost.ini.backup", ".trunkhost.ini.bak", ".trunkhost.ini.unfinished-write.Ab12Cd"},
       {level2 +
            "Removed FOLDER/.trunkhost.ini.unfinished-write.Ab12Cd, a copy of the settings file PATH that a write "
            "cut short left",
        level2 + "Kept FOLDER/.trunkhost.ini.backup" + oldShape},
       {".trunkhost.ini.unfinished-write.Ab12Cd"}},
      {"another user's copy beside the settings",
       InPlace::Settings,
       "",
       {".trunkhost.ini.unfinished-write.Th31r5"},
       {asRoot ? level2 +
                "Kept FOLDER/.trunkhost.ini.unfinished-write.Th31r5, a copy of the settings file PATH that a write "
                "cut short left: it belongs to another user (uid 65534), whose copies are not removed; it may hold "
                "every setting, secrets included"
               : level2 + "Removed FOLDER/.trunkhost.ini.unfinished-write.Th31r5"},
       {},
       {".trunkhost.ini.unfinished-write.Th31r5"}},
  };
  // Every case's program runs at once, each in a folder of its own. Those
  // without settings take the default ports, which another program may
  // hold: they end by their keep-alive all the same.
  struct Run {
    TempFolder work;
    ChildProcess child;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const Case& c : cases) {
    auto run = std::make_unique<Run>();
    const std::string ini = run->work.File("trunkhost.ini");
    if (c.inPlace == InPlace::Folder)
      ASSERT_EQ(::mkdir(ini.c_str(), 0700), 0);
    else if (c.inPlace == InPlace::LinkThatLoops)
      ASSERT_EQ(::symlink(ini.c_str(), ini.c_str()), 0);
    else
      ASSERT_TRUE(TempFolder::Write(ini, testsupport::TrunkhostTestIni({}, c.extra)));
    for (const std::string& name : c.hidden)
      ASSERT_TRUE(TempFolder::Write(run->work.File(name), "[Control]\nnubraListenPort=1\n"));
    for (const std::string& name : c.others) {
      if (asRoot) {
        ASSERT_EQ(::chown(run->work.File(name).c_str(), 65534, 65534), 0);
      }
    }
    ASSERT_TRUE(run->child.Start({.argv = {Program(), "-w", run->work.Path(), "-k1"}, .workingFolder = m_cwd.Path()}));
    runs.push_back(std::move(run));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    Run& run = *runs[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run.child.Finish(kExitWindowMs), 0);
    const std::string folder = std::filesystem::canonical(run.work.Path()).string();
    const std::string log = TempFolder::Read(run.work.File("trunkhost.log"));
    for (std::string line : c.logged) {
      for (const auto& [name, value] :
           {std::pair<std::string, std::string>{"PATH", run.work.File("trunkhost.ini")}, {"FOLDER", folder}})
        if (const size_t at = line.find(name); at != std::string::npos)
          line.replace(at, name.size(), value);
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("-secret"), std::string::npos) << log;
    if (!c.others.empty() && !asRoot)
      std::printf("[ SKIPPED  ] %s: the test does not run as root\n", c.name);
    for (const std::string& name : c.hidden) {
      const bool gone = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end() ||
          (!asRoot && std::find(c.others.begin(), c.others.end(), name) != c.others.end());
      EXPECT_EQ(TempFolder::Exists(run.work.File(name)), !gone) << name;
    }
  }
}

TEST_F(TrunkhostProcessTest, AFolderThatCannotBeMadeLeavesTheDefaults)
{
  // A file where the folder's parent should be.
  ASSERT_TRUE(TempFolder::Write(m_work.File("blocker"), "x"));
  EXPECT_EQ(Run({"-w", m_work.File("blocker") + "/sub", "-k1"}), 0);
  const std::string err = m_child.ErrorOutput();
  EXPECT_NE(err.find("cannot create folder"), std::string::npos) << err;
  EXPECT_FALSE(TempFolder::Exists(m_work.File("blocker") + "/sub/trunkhost.log"));
}

// A log file that cannot be opened (its name taken by a folder, which stops
// root too) is named on standard error with the reason; the program runs,
// logging to standard error, and reads its settings.
TEST_F(TrunkhostProcessTest, ALogFileThatCannotBeOpenedIsNamed)
{
  WriteIni(m_work.Path(), "[Settings]\ntraceLevel=2\n");
  ASSERT_EQ(::mkdir(m_work.File("trunkhost.log").c_str(), 0700), 0);
  EXPECT_EQ(Run({"-w", m_work.Path(), "-k1"}), 0);
  const std::string err = m_child.ErrorOutput();
  EXPECT_NE(err.find("trunkhost: cannot open the log file " + m_work.File("trunkhost.log") +
                     ": Is a directory; logging to standard error only"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Setting Logger Trace Level to 7"), std::string::npos) << err;
  EXPECT_NE(err.find("Trunkhost::Main ending"), std::string::npos) << err;
}

}  // namespace
