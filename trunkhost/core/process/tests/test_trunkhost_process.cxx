// The trunk host program run as a child process, each in a -w folder of its
// own whose settings give free ports and the file audio back end.
#include <gtest/gtest.h>

#include <testsupport/childProcess.h>
#include <testsupport/soapPeers.h>
#include <testsupport/trunkhostSettings.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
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
/// eleventh cycle, after a pause of its IVP side.
constexpr int kExitWindowMs = 30000;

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
    if (!m_child.Start(Program(), args, env, m_output.Path(), m_output.Path()))
      return -2;
    int code = -1;
    if (!m_child.WaitForExit(kExitWindowMs, code))
      return -1;
    return code;
  }

  TempFolder m_work;
  TempFolder m_output;
  ChildProcess m_child;
};

TEST_F(TrunkhostProcessTest, EndsByKeepAliveWithCodeZero)
{
  WriteIni(m_work.Path(), "[Settings]\ntraceLevel=4\n");
  EXPECT_EQ(Run({"-w", m_work.Path(), "-k2"}), 0);
  EXPECT_EQ(m_child.StandardOutput().find("Usage:"), std::string::npos);
  const std::string log = TempFolder::Read(m_work.File("trunkhost.log"));
  EXPECT_NE(log.find("ProcessTaskList() Shutdown prepared, all tasks cleared, STOP processing"), std::string::npos)
      << log;
}

TEST_F(TrunkhostProcessTest, HelpPrintsTheUsageAndStarts)
{
  WriteIni(m_work.Path(), "[Settings]\ntraceLevel=2\n");
  EXPECT_EQ(Run({"-h", "-k1", "-w", m_work.Path()}), 0);
  EXPECT_EQ(m_child.StandardOutput(), kUsage);
  const std::string log = TempFolder::Read(m_work.File("trunkhost.log"));
  EXPECT_NE(log.find("Trunkhost::Main Starting"), std::string::npos) << log;
}

TEST_F(TrunkhostProcessTest, DevicesAreListedWithoutStarting)
{
  WriteIni(m_work.Path(), "[Settings]\ntraceLevel=2\n");
  EXPECT_EQ(Run({"-d", "-h", "-w", m_work.Path()}), 0);
  const std::string out = m_child.StandardOutput();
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
        child.Start(Program(), args, {"HOME=" + home.Path(), "XDG_CONFIG_HOME="}, m_output.Path(), m_output.Path()));
    int code = -1;
    // Without settings (a missing folder) the ports are the defaults, which
    // another test's process may hold: the program still ends by keep-alive.
    ASSERT_TRUE(child.WaitForExit(kExitWindowMs, code));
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
    ASSERT_TRUE(child.Start(Program(), args, {}, m_output.Path(), m_output.Path()));
    // The settings are logged once the program has started (slow under
    // load); with no time-out it is still running some seconds later.
    std::string log;
    for (int waited = 0; waited < kExitWindowMs && log.find("KeepAlive=0") == std::string::npos; waited += 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      log = TempFolder::Read(work.File("trunkhost.log"));
    }
    EXPECT_NE(log.find("KeepAlive=0"), std::string::npos) << log;
    int code = -1;
    EXPECT_FALSE(child.WaitForExit(4000, code));
  }
}

TEST_F(TrunkhostProcessTest, AFolderThatCannotBeMadeLeavesTheDefaults)
{
  // A file where the folder's parent should be.
  ASSERT_TRUE(TempFolder::Write(m_work.File("blocker"), "x"));
  EXPECT_EQ(Run({"-w", m_work.File("blocker") + "/sub", "-k1"}), 0);
  const std::string err = m_child.StandardError();
  EXPECT_NE(err.find("cannot create folder"), std::string::npos) << err;
  EXPECT_FALSE(TempFolder::Exists(m_work.File("blocker") + "/sub/trunkhost.log"));
}

}  // namespace
