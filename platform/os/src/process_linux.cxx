// Process lookup through /proc and the single-instance lock file.
#include <platform/process.h>

#include "processSeams.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace PlatformOS {
namespace {

std::string ReadLink(const std::string& path)
{
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof(buffer) - 1);
  if (n <= 0)
    return {};
  return std::string(buffer, static_cast<size_t>(n));
}

constexpr int kEndBoundMs = 2000;

std::string ReadFileText(const std::string& path)
{
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char buffer[1024];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0)
    text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

std::string Lower(std::string text)
{
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Calls match(pid, exe) for each of the own user's processes but ours, in
// ascending id order, until it answers true; that id, or 0.
template <class Match>
uint32_t FindProcess(Match match)
{
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr)
    return 0;
  const pid_t self = ::getpid();
  const uid_t user = ::getuid();
  uint32_t found = 0;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == 0 || pid > INT_MAX)
      continue;
    if (static_cast<pid_t>(pid) == self)
      continue;
    const std::string base = "/proc/" + std::string(entry->d_name);
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != user)
      continue;
    std::string exe = ReadLink(base + "/exe");
    if (exe.empty())
      continue;
    // A replaced program file reads as "<path> (deleted)".
    static const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    if (match(exe) && (found == 0 || pid < found))
      found = static_cast<uint32_t>(pid);
  }
  ::closedir(dir);
  return found;
}

// The state letter of /proc/.../stat ('?' when it cannot be read: gone).
char StateOf(const std::string& statPath)
{
  const std::string stat = ReadFileText(statPath);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size())
    return '?';
  return stat[close + 2];
}

// True once the process has ended: every one of its threads gone or a
// zombie. Each thread lets go of the shared descriptors (a listening socket
// among them) before it becomes one, and the first thread shows as a zombie
// while others may still be ending.
bool HasEnded(uint32_t pid)
{
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr)
    return true;
  bool ended = true;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    const char state = StateOf(tasks + "/" + entry->d_name + "/stat");
    if (state != 'Z' && state != 'X' && state != 'x' && state != '?') {
      ended = false;
      break;
    }
  }
  ::closedir(dir);
  return ended;
}

// The executable of a process as FindProcess reads it (a replaced program
// file without its " (deleted)" mark); empty when it cannot be read.
std::string ExeOfProcess(uint32_t pid)
{
  std::string exe = ReadLink("/proc/" + std::to_string(pid) + "/exe");
  static const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  return exe;
}

std::atomic<internal::OpenProcessCall>& OpenProcessSlot()
{
  static std::atomic<internal::OpenProcessCall> call{nullptr};
  return call;
}

// A descriptor that stands for the process with the id from now on, even
// after the id goes to another process (-1 and errno when there is none:
// ESRCH for a process that has ended; ENOSYS on a kernel without them,
// EPERM under a sandbox's system-call filter, EMFILE or ENFILE when no
// descriptor is free, and so on).
int OpenProcess(uint32_t pid)
{
  if (const internal::OpenProcessCall call = OpenProcessSlot().load())
    return call(static_cast<pid_t>(pid));
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

bool SignalProcess(int process, int signal)
{
  return ::syscall(SYS_pidfd_send_signal, process, signal, nullptr, 0) == 0;
}

// Waits, until the deadline, for the end of the process a descriptor stands
// for: it reads as ready once every thread of the process has ended.
void AwaitEnd(int process, std::chrono::steady_clock::time_point deadline)
{
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0)
      return;
    struct pollfd ready {
      process, POLLIN, 0
    };
    const int result = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (result > 0 || (result < 0 && errno != EINTR))
      return;
  }
}

// Ends the process found at once (SIGKILL: a stop that its own handler would
// run could outlast the caller's restart) and waits, within a bound, until
// it has ended. The id was read from /proc some time before, and may since
// have gone to another process: the process is opened first, its
// executable checked again (still matching), and the signal sent through
// the descriptor, so it reaches the process checked or none. Returns the id
// of the process ended, or 0 when the process found has ended meanwhile or
// no longer matches.
template <class Match>
uint32_t EndIfAsked(uint32_t pid, bool kill, Match match)
{
  if (pid == 0 || !kill)
    return pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndBoundMs);
  const int process = OpenProcess(pid);
  if (process < 0 && errno == ESRCH)
    return 0;  // it has ended meanwhile
  if (!match(ExeOfProcess(pid))) {
    if (process >= 0)
      ::close(process);
    return 0;
  }
  if (process < 0) {
    // No descriptor for any other reason (a kernel without them, a
    // system-call filter, no descriptor free): the id alone, checked again
    // just before.
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    while (!HasEnded(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pid;
  }
  const bool sent = SignalProcess(process, SIGKILL);
  if (sent)
    AwaitEnd(process, deadline);
  ::close(process);
  return sent ? pid : 0;
}

}  // namespace

void internal::SetOpenProcessCall(OpenProcessCall call)
{
  OpenProcessSlot().store(call);
}

std::string GetProgramPath()
{
  return ReadLink("/proc/self/exe");
}

uint32_t FindProcessByPath(const std::string& exePath, bool kill)
{
  if (exePath.empty())
    return 0;
  const auto matches = [&](const std::string& exe) { return exe == exePath; };
  return EndIfAsked(FindProcess(matches), kill, matches);
}

uint32_t FindProcessByName(const std::string& name, bool kill)
{
  if (name.empty())
    return 0;
  std::string wanted = name;
  if (wanted.find('/') == std::string::npos) {
    const std::string self = GetProgramPath();
    const size_t slash = self.rfind('/');
    if (slash == std::string::npos)
      return 0;
    wanted = self.substr(0, slash + 1) + name;
  }
  const std::string lowered = Lower(wanted);
  const auto matches = [&](const std::string& exe) { return Lower(exe) == lowered; };
  return EndIfAsked(FindProcess(matches), kill, matches);
}

InstanceLock::~InstanceLock()
{
  Release();
}

InstanceLock::Result InstanceLock::Acquire(const std::string& path)
{
  Release();
  m_ownerPid = 0;
  m_error.clear();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    m_error = std::strerror(errno);
    return Result::Unavailable;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      char buffer[32] = {};
      const ssize_t n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
      if (n > 0)
        m_ownerPid = static_cast<pid_t>(std::strtol(buffer, nullptr, 10));
      ::close(fd);
      return Result::HeldByOther;
    }
    m_error = std::strerror(error);
    ::close(fd);
    return Result::Unavailable;
  }
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    m_error = std::strerror(errno);
    ::close(fd);
    return Result::Unavailable;
  }
  m_fd = fd;
  return Result::Acquired;
}

void InstanceLock::Release()
{
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

}  // namespace PlatformOS
