// Process lookup by executable path and the single-instance lock file.
#include <platform/process.h>

#include "../src/processSeams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Puts two copies of the same program into different folders, so that a lookup by full path can be
// told from one by name. Children are kept in a list for TearDown; a test that reaps one itself
// must take it off, or TearDown could signal an id the system has given to another process.
class ProcessLookup : public ::testing::Test {
 protected:
  void SetUp() override
  {
    char pattern[] = "/tmp/platform_proc_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    for (const char* sub : {"a", "b"}) {
      fs::create_directories(dir / sub);
      // A copy has its own path in /proc/<pid>/exe, so a sleep running elsewhere on the machine
      // does not match.
      fs::copy_file("/bin/sleep", dir / sub / "sleeper");
    }
  }
  void TearDown() override
  {
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
  pid_t Start(const fs::path& program)
  {
    const std::string path = program.string();
    const pid_t pid = ::fork();
    // After a failed exec the child leaves through _exit, so it neither goes on running the tests
    // nor flushes buffers copied from the parent.
    if (pid == 0) {
      // The program ends by itself after 30 seconds, even if the test run dies before TearDown.
      char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
      ::execv(path.c_str(), argv);
      ::_exit(127);
    }
    children.push_back(pid);
    // The child runs the program once /proc shows it.
    for (int i = 0; i < 500; ++i) {
      // With an error code, an unreadable link gives an empty path instead of an exception, and
      // the loop tries again. It waits about 5 seconds at most (500 * 10 ms), then returns the id
      // anyway.
      std::error_code error;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == program)
        break;
      ::usleep(10000);
    }
    return pid;
  }

  fs::path dir;
  std::vector<pid_t> children;
};

}  // namespace

TEST_F(ProcessLookup, FindsOurChildByItsFullPathOnly)
{
  const pid_t a = Start(dir / "a" / "sleeper");
  EXPECT_EQ(static_cast<uint32_t>(a), PlatformOS::FindProcessByPath((dir / "a" / "sleeper").string(), false));
  EXPECT_EQ(0u, PlatformOS::FindProcessByPath((dir / "b" / "sleeper").string(), false)) << "same name elsewhere";
  const pid_t b = Start(dir / "b" / "sleeper");
  EXPECT_EQ(static_cast<uint32_t>(b), PlatformOS::FindProcessByPath((dir / "b" / "sleeper").string(), false));
  // Asked again with both copies running, so the path must decide and not the start order.
  EXPECT_EQ(static_cast<uint32_t>(a), PlatformOS::FindProcessByPath((dir / "a" / "sleeper").string(), false));
  std::string upper = (dir / "a" / "SLEEPER").string();
  EXPECT_EQ(static_cast<uint32_t>(a), PlatformOS::FindProcessByName(upper, false)) << "names ignore case";
  EXPECT_EQ(0u, PlatformOS::FindProcessByPath("", false));
}

TEST_F(ProcessLookup, NeverFindsItself)
{
  // The test itself is running from the path it asks for, so the lookup has to leave out its own
  // process. Another process with the same path may still be found.
  EXPECT_NE(static_cast<uint32_t>(::getpid()), PlatformOS::FindProcessByPath(PlatformOS::GetProgramPath(), false));
}

TEST_F(ProcessLookup, EndsTheProcessWhenAsked)
{
  const pid_t a = Start(dir / "a" / "sleeper");
  EXPECT_EQ(static_cast<uint32_t>(a), PlatformOS::FindProcessByPath((dir / "a" / "sleeper").string(), true));
  // Ended on return (a zombie until reaped), not merely signalled.
  std::ifstream stat("/proc/" + std::to_string(a) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The line looks like "1234 (sleeper) Z ...". The name may itself contain spaces or brackets, so
  // the search is for the last bracket; the state letter stands two places after it.
  const size_t close = line.rfind(')');
  ASSERT_NE(close, std::string::npos) << line;
  EXPECT_EQ(line.substr(close + 2, 1), "Z") << line;
  int status = 0;
  // Comes after the look at /proc, because reaping removes the entry.
  ASSERT_EQ(a, ::waitpid(a, &status, 0));
  children.clear();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGKILL, WTERMSIG(status));
}

namespace {

std::atomic<int> g_openProcessError{0};

// Stands in for the call that opens a process descriptor. A plain function pointer carries no
// state, so the error to report comes from the global.
int OpenProcessFailing(pid_t)
{
  errno = g_openProcessError.load();
  return -1;
}

// The state letter of a process ('?' once it is gone).
char ProcessState(pid_t pid)
{
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  // A missing file leaves the line empty, which gives '?' too.
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

}  // namespace

// A process descriptor that cannot be had (a kernel without them, a
// sandbox's system-call filter, no descriptor free) does not spare the
// process: it is ended by its id. Only ESRCH says it has ended already, and
// then nothing is signalled.
TEST_F(ProcessLookup, EndsTheProcessWhateverKeepsItsDescriptorAway)
{
  const struct {
    int error;
    bool ended;
  } cases[] = {{ENOSYS, true}, {EPERM, true}, {EMFILE, true}, {ENFILE, true}, {ENOMEM, true}, {ESRCH, false}};
  const std::string program = (dir / "a" / "sleeper").string();
  PlatformOS::internal::SetOpenProcessCall(&OpenProcessFailing);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    g_openProcessError.store(c.error);
    // Started anew for each case, since the previous process has been killed and reaped.
    const pid_t pid = Start(program);
    const uint32_t found = PlatformOS::FindProcessByPath(program, true);
    EXPECT_EQ(found, c.ended ? static_cast<uint32_t>(pid) : 0u);
    // In the ESRCH case the process must still be running, which shows that nothing was sent to
    // it; the kill below then ends it. In the other cases it is already a zombie.
    EXPECT_EQ(ProcessState(pid) == 'Z', c.ended) << ProcessState(pid);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    // This child has been reaped, so TearDown must not signal its id.
    children.pop_back();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  // Takes the failing call out again, as the setting outlives this test.
  PlatformOS::internal::SetOpenProcessCall(nullptr);
}

TEST(InstanceLock, HeldOnceWithOurPid)
{
  char pattern[] = "/tmp/platform_lock_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const std::string path = (dir / "keystation.lock").string();
  {
    PlatformOS::InstanceLock first;
    ASSERT_EQ(PlatformOS::InstanceLock::Result::Acquired, first.Acquire(path));
    std::ifstream in(path);
    pid_t stored = 0;
    in >> stored;
    EXPECT_EQ(::getpid(), stored);
    EXPECT_EQ(0600u, static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all));

    PlatformOS::InstanceLock second;
    // The refusal must hold inside one process too, where a plain fcntl record lock would let the
    // second holder in.
    EXPECT_EQ(PlatformOS::InstanceLock::Result::HeldByOther, second.Acquire(path));
    EXPECT_EQ(::getpid(), second.OwnerPid());
    EXPECT_FALSE(second.IsHeld());
  }
  // The block above has destroyed the first holder without a Release, so its destructor must have
  // given up the lock.
  PlatformOS::InstanceLock again;
  EXPECT_EQ(PlatformOS::InstanceLock::Result::Acquired, again.Acquire(path)) << "released with its holder";
  PlatformOS::InstanceLock nowhere;
  // A folder that does not exist is reported apart from a lock held by someone else.
  EXPECT_EQ(PlatformOS::InstanceLock::Result::Unavailable, nowhere.Acquire((dir / "none" / "x.lock").string()));
  EXPECT_FALSE(nowhere.Error().empty());
  again.Release();
  fs::remove_all(dir);
}
