// Starting programs with posix_spawn and reaping them by their process ids.
#include <platform/process.h>

#include <ptlib/tsamutex.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace PlatformOS {
namespace {

// The started children not reaped yet. A child's id stays ours until
// waitpid has collected it, so an id in this set never names a stranger.
class ChildTable {
 public:
  void Add(pid_t pid)
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    m_children.insert(pid);
  }
  bool Contains(pid_t pid)
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    return m_children.count(pid) != 0;
  }
  // Reaps pid when it has ended (or waits for it with block); true when it
  // was ours and is gone now.
  bool Reap(pid_t pid, bool block)
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    if (m_children.count(pid) == 0)
      return false;
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == pid || (done < 0 && errno == ECHILD)) {
      m_children.erase(pid);
      return true;
    }
    return false;
  }
  std::set<pid_t> Snapshot()
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    return m_children;
  }

 private:
  TsaMutex m_lock;
  std::set<pid_t> m_children TSA_GUARDED_BY(m_lock);
};

ChildTable& Children()
{
  static ChildTable table;
  return table;
}

std::string ExeOf(pid_t pid)
{
  char buffer[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
  if (n <= 0)
    return {};
  std::string exe(buffer, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  return exe;
}

}  // namespace

pid_t StartProgram(const std::string& path, const std::vector<std::string>& argv, int* error)
{
  if (error != nullptr)
    *error = 0;
  if (path.empty() || argv.empty()) {
    if (error != nullptr)
      *error = EINVAL;
    return 0;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  // Standard streams on /dev/null; every other descriptor closed.
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // No blocked signals and default dispositions in the child.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int result = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, args.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    if (error != nullptr)
      *error = result;
    return 0;
  }
  Children().Add(pid);
  return pid;
}

void ReapStartedPrograms()
{
  for (pid_t pid : Children().Snapshot())
    Children().Reap(pid, false);
}

bool IsStartedProgramRunning(pid_t pid)
{
  if (pid <= 0 || !Children().Contains(pid))
    return false;
  return !Children().Reap(pid, false);
}

bool AnyStartedProgramRunning()
{
  for (const pid_t pid : Children().Snapshot())
    if (!Children().Reap(pid, false))
      return true;
  return false;
}

bool EndStartedProgram(pid_t pid, const std::string& exePath, unsigned graceMs)
{
  if (!IsStartedProgramRunning(pid) || ExeOf(pid) != exePath)
    return false;
  // At once: a program that runs its own stop on SIGTERM could still hold
  // what its successor needs (its ports) when the caller starts that one.
  ::kill(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (!Children().Reap(pid, false)) {
    if (std::chrono::steady_clock::now() >= deadline)
      break;  // left to ReapStartedPrograms
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace PlatformOS
