// Process lookup through /proc and the single-instance lock file.
#include <platform/process.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// Ends the process at once (SIGKILL: a stop that its own handler would run
// could outlast the caller's restart) and waits, within a bound, until it
// has ended.
uint32_t EndIfAsked(uint32_t pid, bool kill)
{
  if (pid == 0 || !kill)
    return pid;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndBoundMs);
  while (!HasEnded(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pid;
}

}  // namespace

std::string GetProgramPath()
{
  return ReadLink("/proc/self/exe");
}

uint32_t FindProcessByPath(const std::string& exePath, bool kill)
{
  if (exePath.empty())
    return 0;
  return EndIfAsked(FindProcess([&](const std::string& exe) { return exe == exePath; }), kill);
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
  return EndIfAsked(FindProcess([&](const std::string& exe) { return Lower(exe) == lowered; }), kill);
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
