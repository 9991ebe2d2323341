// Starting a program without a shell, its descriptors and standard streams,
// reaping it, and ending it only by the id we started and its path.
#include <platform/process.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class StartProgramTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    char pattern[] = "/tmp/platform_start_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    program = dir / "prog";
    fs::copy_file(KS_STANDIN_PATH, program);
  }
  void TearDown() override
  {
    // Ids already reaped are harmless here: EndStartedProgram returns false for them without
    // sending a signal. This comes before the folder is removed, while the program's path still
    // exists.
    for (pid_t pid : started)
      PlatformOS::EndStartedProgram(pid, program.string(), 100);
    fs::remove_all(dir);
  }
  // The stand-in's record once it is written (bounded wait).
  std::string Record()
  {
    const fs::path file = program.string() + ".record";
    for (int i = 0; i < 1000 && !fs::exists(file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // A zombie keeps its /proc entry, so this turns true only after the child has been reaped.
  static bool Gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

  fs::path dir;
  fs::path program;
  std::vector<pid_t> started;
};

TEST_F(StartProgramTest, ChildGetsItsArgumentsOurFolderAndOnlyNullStreams)
{
  // A descriptor of ours without close-on-exec must not reach the child.
  const int leaked = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // Starts at -1 so that the 0 expected below must have been written by StartProgram.
  int error = -1;
  const pid_t pid = PlatformOS::StartProgram(program.string(), {program.string(), "-k20"}, &error);
  ::close(leaked);
  ASSERT_GT(pid, 0);
  started.push_back(pid);
  EXPECT_EQ(error, 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  const std::string expected = "arg " + program.string() + "\narg -k20\ncwd " + std::string(cwd) +
      "\nfd 0 /dev/null\nfd 1 /dev/null\nfd 2 /dev/null\n";
  EXPECT_EQ(Record(), expected);
  EXPECT_TRUE(PlatformOS::IsStartedProgramRunning(pid));
}

TEST_F(StartProgramTest, FailedStartsReportTheSystemError)
{
  const struct {
    const char* name;
    std::string path;
    int error;
  } cases[] = {
      {"missing", (dir / "none").string(), ENOENT},
      {"not executable", (dir / "plain").string(), EACCES},
  };
  // A new file gets no execute permission, hence EACCES. The temporary stream closes it at the end
  // of this statement, before the start is tried.
  std::ofstream(dir / "plain") << "text";
  for (const auto& c : cases) {
    int error = 0;
    EXPECT_EQ(PlatformOS::StartProgram(c.path, {c.path}, &error), 0) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST_F(StartProgramTest, KilledChildIsReapedAndItsIdForgotten)
{
  // The children of earlier tests in this process have been ended.
  for (int i = 0; i < 1000 && PlatformOS::AnyStartedProgramRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The table of children is shared by the whole process, so a leftover child would falsify the
  // checks below.
  ASSERT_FALSE(PlatformOS::AnyStartedProgramRunning());
  const pid_t pid = PlatformOS::StartProgram(program.string(), {program.string()});
  ASSERT_GT(pid, 0);
  Record();
  EXPECT_TRUE(PlatformOS::AnyStartedProgramRunning());
  ::kill(pid, SIGKILL);
  // Either question reaps it once it has ended.
  for (int i = 0; i < 1000 && PlatformOS::AnyStartedProgramRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(PlatformOS::AnyStartedProgramRunning());
  // Reaping took the id out of the table, so it is now refused like any unknown id, here and in
  // EndStartedProgram.
  EXPECT_FALSE(PlatformOS::IsStartedProgramRunning(pid));
  EXPECT_TRUE(Gone(pid)) << "left a zombie";
  EXPECT_FALSE(PlatformOS::EndStartedProgram(pid, program.string(), 100));
}

TEST_F(StartProgramTest, EndsOnlyOurChildWithTheGivenPath)
{
  const pid_t pid = PlatformOS::StartProgram(program.string(), {program.string()});
  ASSERT_GT(pid, 0);
  started.push_back(pid);
  Record();
  // With the wrong path nothing is signalled, which the next check confirms.
  EXPECT_FALSE(PlatformOS::EndStartedProgram(pid, (dir / "other").string(), 100));
  EXPECT_TRUE(PlatformOS::IsStartedProgramRunning(pid));
  // Our own id is not in the table, so it is refused before any path is compared.
  EXPECT_FALSE(PlatformOS::EndStartedProgram(::getpid(), "/proc/self/exe", 100)) << "not a started child";
  // The 2000 ms are a limit, not a delay: the child is polled every 5 ms and the call returns once
  // it is reaped.
  EXPECT_TRUE(PlatformOS::EndStartedProgram(pid, program.string(), 2000));
  EXPECT_FALSE(PlatformOS::IsStartedProgramRunning(pid));
  EXPECT_TRUE(Gone(pid));
}

}  // namespace
