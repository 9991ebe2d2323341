/*
 * Runs a program as a child process with its standard streams on pipes or a pseudo-terminal,
 * collects what it writes, and finds free ports for such programs. Start prepares everything,
 * forks, learns over a pipe whether the exec worked, and then starts a thread in ReadLoop. That
 * thread and the waiting calls both gather output and the exit status under m_lock, and the thread
 * wakes the waiters through m_changed. Input has its own lock, so a Send blocked on a full pipe
 * does not stop the output from being read. m_seen marks how far WaitForAll and ReadLine have
 * consumed the output; the other readers leave it alone.
 */
#include <testsupport/childProcess.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Setting fd to -1 makes a second call harmless, so clean-up paths can call this for descriptors
// that were never opened.
void CloseFd(int& fd)
{
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

// Without '=' the find gives npos and the whole entry is the name: "A=b=c" and "A" both give "A".
std::string NameOf(const std::string& entry)
{
  return entry.substr(0, entry.find('='));
}

// The inherited environment without what options set, remove or drop, then
// what they set.
std::vector<std::string> Environment(const ChildProcess::Options& options)
{
  std::vector<std::string> merged;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    // Entries of drop are prefixes of the whole "NAME=value" text: "LC_" drops LC_ALL and LC_CTYPE
    // alike.
    const bool dropped = std::any_of(options.drop.begin(), options.drop.end(),
                                     [&](const std::string& prefix) { return entry.rfind(prefix, 0) == 0; });
    const bool set = std::any_of(options.env.begin(), options.env.end(),
                                 [&](const std::string& e) { return NameOf(e) == NameOf(entry); });
    if (!dropped && !set)
      merged.push_back(entry);
  }
  // An option without '=' has already removed its variable in the loop above and adds nothing
  // here; "NAME=" sets it to an empty value.
  for (const std::string& entry : options.env)
    if (entry.find('=') != std::string::npos)
      merged.push_back(entry);
  return merged;
}

// A name without a slash looked up on PATH; as it stands when not found
// (the start then fails).
std::string ProgramPath(const std::string& name)
{
  if (name.find('/') != std::string::npos)
    return name;
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= folders.size();) {
    // The last folder has no ':' after it, so npos is cut to the length; at then becomes length +
    // 1 and ends the loop. Empty folders, as in "/bin::/usr/bin", are skipped.
    const size_t end = std::min(folders.find(':', at), folders.size());
    const std::string candidate = folders.substr(at, end - at) + "/" + name;
    if (end > at && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    at = end + 1;
  }
  return name;
}

// The pointers lead into the strings of texts, which must stay alive and unchanged until the exec.
// The closing null is the end mark execve needs.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
  std::vector<char*> pointers;
  for (std::string& text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child between fork and exec: reports errno on the start's pipe
// and ends.
[[noreturn]] void FailStart(int report)
{
  // Copied first, since the write may change errno. The child leaves by _exit so that it runs none
  // of the parent's exit handlers and flushes none of its copied stdio buffers.
  const int error = errno;
  if (::write(report, &error, sizeof error) < 0) {
    // the parent learns of the failure from the exit alone
  }
  ::_exit(127);
}

// Whether fd has something to read (or its end) now.
bool Readable(int fd)
{
  pollfd ready{fd, POLLIN, 0};
  // A hang-up counts as ready too, so the read that follows returns at once with the end instead
  // of blocking.
  return ::poll(&ready, 1, 0) > 0;
}

}  // namespace

bool ChildProcess::Start(const Options& options)
{
  // m_pid keeps its value after the program ends, so one object starts at most one program.
  if (m_pid > 0 || options.argv.empty())
    return false;
  m_stop = options.stop;
  // On a terminal the program leads a session, so a group of its own too.
  m_ownGroup = options.stop == Stop::Terminate || options.terminal;
  m_stopMs = options.stopMs;
  m_terminal = options.terminal;
  // Everything the child needs is made before the fork.
  const std::string program = ProgramPath(options.argv[0]);
  std::vector<std::string> args = options.argv;
  std::vector<std::string> environment = Environment(options);
  const std::vector<char*> argv = Pointers(args);
  const std::vector<char*> envp = Pointers(environment);
  const char* folder = options.workingFolder.empty() ? nullptr : options.workingFolder.c_str();

  // The child's ends (0, 1, 2) and ours, all closed on exec.
  int childFds[3] = {-1, -1, -1};
  int input = -1;
  int output = -1;
  int errors = -1;
  bool made = true;
  if (options.terminal) {
    int terminal = -1;
    made = ::openpty(&output, &terminal, nullptr, nullptr, nullptr) == 0;
    if (made) {
      termios mode{};
      if (::tcgetattr(terminal, &mode) == 0) {
        // Without this the terminal would echo the text given to Send back into the collected
        // output.
        mode.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(terminal, TCSANOW, &mode);
      }
      ::fcntl(output, F_SETFD, FD_CLOEXEC);
      ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
      // Input and output get separate descriptors of the same terminal side, so each can be closed
      // by its own owner. The 3 keeps the copy clear of the standard descriptors.
      input = ::fcntl(output, F_DUPFD_CLOEXEC, 3);
      childFds[0] = terminal;
      childFds[1] = ::fcntl(terminal, F_DUPFD_CLOEXEC, 3);
      childFds[2] = ::fcntl(terminal, F_DUPFD_CLOEXEC, 3);
    }
  } else {
    int pipes[2];
    if (options.input && ::pipe2(pipes, O_CLOEXEC) == 0) {
      childFds[0] = pipes[0];
      input = pipes[1];
    } else if (!options.input) {
      childFds[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (::pipe2(pipes, O_CLOEXEC) == 0) {
      output = pipes[0];
      childFds[1] = pipes[1];
    }
    // With an error file, errors stays -1: the stream counts as ended from the start and
    // ErrorOutput gives an empty text.
    if (!options.errorFile.empty()) {
      childFds[2] = ::open(options.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } else if (::pipe2(pipes, O_CLOEXEC) == 0) {
      errors = pipes[0];
      childFds[2] = pipes[1];
    }
  }
  // A failed pipe or open above left -1 in its place, so this one check catches them all; nothing
  // is forked then.
  made = made && std::all_of(std::begin(childFds), std::end(childFds), [](int fd) { return fd >= 0; }) &&
      (!options.input || input >= 0) && output >= 0;
  int report[2] = {-1, -1};
  made = made && ::pipe2(report, O_CLOEXEC) == 0;
  int wake = made ? ::eventfd(0, EFD_CLOEXEC) : -1;
  made = made && wake >= 0;

  // The kernel sends this signal when the thread that forked ends, not just the whole process, so
  // the thread calling Start has to outlive the program.
  const int deathSignal = options.stop == Stop::Terminate ? SIGTERM : SIGKILL;
  // Taken before the fork: if the parent dies before the child's prctl takes effect, no signal
  // would come, but getppid then differs from this value and the child gives up.
  const pid_t parent = ::getpid();
  const bool terminal = options.terminal;
  const bool ownGroup = m_ownGroup;
  const pid_t pid = made ? ::fork() : -1;
  if (pid == 0) {
    // Only calls that are safe after a fork, up to the exec.
    if (::prctl(PR_SET_PDEATHSIG, deathSignal) != 0 || ::getppid() != parent)
      FailStart(report[1]);
    // The order matters: only a session leader without a terminal can take one as its controlling
    // terminal.
    if (terminal && (::setsid() < 0 || ::ioctl(childFds[0], TIOCSCTTY, 0) != 0))
      FailStart(report[1]);
    // Done before the exec, which Start waits for, so the group exists by the time Kill can
    // address it.
    if (!terminal && ownGroup && ::setpgid(0, 0) != 0)
      FailStart(report[1]);
    // dup2 gives a copy without the close-on-exec flag. When the descriptor already has the right
    // number dup2 would change nothing, so the flag is cleared by hand.
    for (int fd = 0; fd < 3; ++fd)
      if (childFds[fd] == fd ? ::fcntl(fd, F_SETFD, 0) < 0 : ::dup2(childFds[fd], fd) < 0)
        FailStart(report[1]);
    if (folder != nullptr && ::chdir(folder) != 0)
      FailStart(report[1]);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve failed, since it does not return otherwise.
    FailStart(report[1]);
  }
  // Our copies of the child's writing ends have to go, or the output would never reach its end
  // after the program closes it.
  for (int& fd : childFds)
    CloseFd(fd);
  // While we held this writing end, the read below could not meet the end of the pipe and would
  // block after a successful exec.
  CloseFd(report[1]);
  // The start's pipe closes at the exec, or carries the error.
  int error = 0;
  // 0 after the read means the exec closed the pipe, so the program runs; a positive count means
  // an error number arrived. A child that failed is reaped here to leave no zombie.
  ssize_t failed = -1;
  if (pid > 0) {
    do {
      failed = ::read(report[0], &error, sizeof error);
    } while (failed < 0 && errno == EINTR);
  }
  CloseFd(report[0]);
  if (pid > 0 && failed != 0) {
    ::waitpid(pid, nullptr, 0);
  }
  if (pid <= 0 || failed != 0) {
    CloseFd(wake);
    CloseFd(input);
    CloseFd(output);
    CloseFd(errors);
    return false;
  }
  m_pid = pid;
  // Gives -1 where the kernel lacks the call; ReadLoop then looks for the end at intervals.
  m_processFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  m_wakeFd = wake;
  {
    TsaLockGuard lock(m_inputLock);
    m_inputFd = input;
  }
  {
    TsaLockGuard lock(m_lock);
    m_output.fd = output;
    m_output.ended = false;
    m_errors.fd = errors;
    m_errors.ended = errors < 0;
  }
  // Started last, because the loop uses the descriptors and the PID set above.
  m_reader = std::thread([this] { ReadLoop(); });
  return true;
}

ChildProcess::~ChildProcess()
{
  if (m_pid > 0) {
    // Closing the input first lets a program that reads to the end of it finish by itself. Then
    // comes SIGTERM with up to m_stopMs of grace if so chosen, and Kill, which does nothing to a
    // program already reaped.
    CloseInput();
    if (m_stop == Stop::Terminate && SendSignal(SIGTERM))
      Finish(m_stopMs);
    Kill();
    {
      TsaLockGuard lock(m_lock);
      m_stopping = true;
    }
    // An eventfd takes an 8-byte count. It is written after m_stopping is set, so the woken reader
    // sees the flag.
    const uint64_t one = 1;
    if (::write(m_wakeFd, &one, sizeof one) < 0) {
      // the reader also stops at its next wake
    }
    // The reader polls the descriptors without the lock, so they may be closed only after it has
    // ended. Joining while holding m_lock would deadlock, as the reader needs it to finish.
    m_reader.join();
  }
  TsaLockGuard lock(m_lock);
  CloseFd(m_output.fd);
  CloseFd(m_errors.fd);
  CloseFd(m_processFd);
  CloseFd(m_wakeFd);
}

void ChildProcess::ReadLoop()
{
  for (;;) {
    // Room for the wake descriptor, two streams and the process descriptor.
    pollfd fds[4] = {{m_wakeFd, POLLIN, 0}};
    nfds_t count = 1;
    bool running;
    {
      TsaLockGuard lock(m_lock);
      if (m_stopping)
        return;
      // An ended stream would be ready at every poll and make the loop spin, so it is left out;
      // the process descriptor is left out after the end for the same reason.
      for (const Stream* stream : {&m_output, &m_errors})
        if (!stream->ended)
          fds[count++] = {stream->fd, POLLIN, 0};
      running = !m_ended;
    }
    if (running && m_processFd >= 0)
      fds[count++] = {m_processFd, POLLIN, 0};
    // Without a process descriptor the end is looked for every 10 ms.
    ::poll(fds, count, running && m_processFd < 0 ? 10 : -1);
    TsaLockGuard lock(m_lock);
    ReadAvailable();
    Reap();
    m_changed.notify_all();
  }
}

// The caller holds m_lock. Each read follows a successful poll, so this takes what is there
// without waiting for more.
void ChildProcess::ReadAvailable()
{
  for (Stream* stream : {&m_output, &m_errors}) {
    char buffer[4096];
    while (!stream->ended && Readable(stream->fd)) {
      const ssize_t n = ::read(stream->fd, buffer, sizeof buffer);
      if (n > 0)
        stream->text.append(buffer, size_t(n));
      else if (n == 0 || errno != EINTR)
        stream->ended = true;  // every writer closed it, or (EIO) nobody holds the terminal any more
    }
  }
}

// The caller holds m_lock. Collects the exit status without blocking and returns whether the
// program has ended; later calls return the stored result, so the PID is not waited for again.
bool ChildProcess::Reap()
{
  if (m_ended || m_pid <= 0)
    return m_ended;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(m_pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  // ECHILD means the status was collected elsewhere; the program counts as ended, with exit code
  // -1.
  if (done == m_pid || (done < 0 && errno == ECHILD)) {
    m_ended = true;
    // As in a shell: exit(3) gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
    m_exitCode = done != m_pid ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return m_ended;
}

// Waits until done() holds or the deadline passes, and returns its last answer. The lock is
// released during each wait, so the reader can add output and notify. After a time-out the output
// is read and tested once more, so text that came at the last moment still counts.
template <class Done>
bool ChildProcess::WaitUntil(TsaUniqueLock<TsaMutex>& lock, Clock::time_point deadline, Done done)
{
  for (;;) {
    ReadAvailable();
    if (done())
      return true;
    if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      ReadAvailable();
      return done();
    }
  }
}

bool ChildProcess::IsRunning()
{
  TsaLockGuard lock(m_lock);
  return m_pid > 0 && !Reap();
}

bool ChildProcess::Send(const std::string& text)
{
  TsaLockGuard lock(m_inputLock);
  if (m_inputFd < 0)
    return false;
  // A program that has closed its input gives EPIPE here, not SIGPIPE.
  sigset_t pipe;
  // The caller's mask is kept and put back at the end, as SIGPIPE may have been blocked before.
  sigset_t before;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &before);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(m_inputFd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    // A pipe may take only part of the text, so the rest is written in further rounds.
    written += size_t(n);
  }
  // The blocked SIGPIPE is still pending on this thread. It is taken out here, without waiting,
  // because restoring the mask would otherwise deliver it.
  if (written < text.size() && errno == EPIPE) {
    const timespec none{};
    ::sigtimedwait(&pipe, nullptr, &none);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return written == text.size();
}

void ChildProcess::CloseInput()
{
  TsaLockGuard lock(m_inputLock);
  CloseFd(m_inputFd);
}

// The texts may come in any order, each searched for from m_seen. Success moves m_seen behind the
// furthest match: with "ab cd" unread, {"cd", "ab"} end at 5 and 2, so it moves on by 5. On
// failure it stays.
bool ChildProcess::WaitForAll(const std::vector<std::string>& texts, int ms)
{
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  TsaUniqueLock lock(m_lock);
  size_t last = m_seen;
  auto found = [&]() TSA_NO_ANALYSIS {
    last = m_seen;
    for (const std::string& text : texts) {
      const size_t at = m_output.text.find(text, m_seen);
      if (at == std::string::npos)
        return false;
      last = std::max(last, at + text.size());
    }
    return true;
  };
  // The wait also stops when the output ends, since nothing more can come; found() is asked again
  // to tell the two cases apart and to set last.
  if (!WaitUntil(lock, deadline, [&]() TSA_NO_ANALYSIS { return found() || m_output.ended; }) || !found())
    return false;
  m_seen = last;
  return true;
}

// Searches the whole output, also what was consumed before, and leaves m_seen where it is.
bool ChildProcess::WaitForAnywhere(const std::string& text, int ms)
{
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  TsaUniqueLock lock(m_lock);
  auto found = [&]() TSA_NO_ANALYSIS { return m_output.text.find(text) != std::string::npos; };
  return WaitUntil(lock, deadline, [&]() TSA_NO_ANALYSIS { return found() || m_output.ended; }) && found();
}

// Gives the next line without its newline. An empty result means an empty line, a time-out or the
// end of the output; an unfinished last line stays unread and shows in Since.
std::string ChildProcess::ReadLine(int ms)
{
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  TsaUniqueLock lock(m_lock);
  auto end = [&]() TSA_NO_ANALYSIS { return m_output.text.find('\n', m_seen); };
  if (!WaitUntil(lock, deadline, [&]() TSA_NO_ANALYSIS { return end() != std::string::npos || m_output.ended; }) ||
      end() == std::string::npos)
    return std::string();
  const size_t at = end();
  std::string line = m_output.text.substr(m_seen, at - m_seen);
  m_seen = at + 1;
  return line;
}

std::string ChildProcess::Since()
{
  TsaLockGuard lock(m_lock);
  ReadAvailable();
  return m_output.text.substr(m_seen);
}

std::string ChildProcess::Output()
{
  TsaLockGuard lock(m_lock);
  ReadAvailable();
  return m_output.text;
}

std::string ChildProcess::ErrorOutput()
{
  TsaLockGuard lock(m_lock);
  ReadAvailable();
  return m_errors.text;
}

int ChildProcess::Finish(int ms)
{
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  TsaUniqueLock lock(m_lock);
  // -1 stands for a program that was not started or did not end in time; it is left running.
  if (m_pid <= 0 || !WaitUntil(lock, deadline, [&]() TSA_NO_ANALYSIS { return Reap(); }))
    return -1;
  // What a program wrote to a pipe is there once it ended; a terminal
  // hands it on a moment later, and ends once nobody holds it.
  if (m_terminal)
    WaitUntil(lock, std::min(deadline, Clock::now() + std::chrono::seconds(1)),
              [&]() TSA_NO_ANALYSIS { return m_output.ended; });
  return m_exitCode;
}

bool ChildProcess::SendSignal(int signal)
{
  TsaLockGuard lock(m_lock);
  // Not reaped yet: the PID is still this program's.
  return m_pid > 0 && !Reap() && ::kill(m_pid, signal) == 0;
}

void ChildProcess::Kill()
{
  TsaLockGuard lock(m_lock);
  if (m_pid <= 0 || Reap())
    return;
  // Not reaped yet, so the group's ID is still the program's.
  if (m_stop == Stop::Terminate && m_ownGroup)
    ::kill(-m_pid, SIGKILL);
  ::kill(m_pid, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait under the lock is normally short. Reaping here
  // also keeps the reader from waiting for the PID again.
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(m_pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  m_ended = true;
  m_exitCode = done != m_pid ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ReadAvailable();
  m_changed.notify_all();
}

namespace {

// Whether the port can be bound on 127.0.0.1 now.
bool PortFree(int socketType, int port)
{
  // The socket is closed again before returning, so the answer holds for this moment and reserves
  // nothing.
  const int fd = ::socket(AF_INET, socketType, 0);
  if (fd < 0)
    return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return free;
}

}  // namespace

int FreePort(int socketType)
{
  // Not from the ephemeral range, whose ports every connection made in the
  // meantime (by this or a test running beside it) may take as its own end:
  // a program told to listen there would fail to bind. Below it, from a
  // place that differs by process and call.
  int low = 32768;
  int high = 60999;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%d %d", &low, &high) != 2) {
      low = 32768;
      high = 60999;
    }
    std::fclose(range);
  }
  // With the usual low of 32768 the search covers 24576 to 32767. When less than 8192 ports lie
  // between 1024 and low, it takes those above high: 60999 gives 61000 to 65535, and 65535 gives a
  // count of 0, which skips the loop.
  const bool below = low - 1024 >= 8192;
  const int first = below ? low - 8192 : high + 1;
  const int count = below ? 8192 : 65536 - first;
  static std::atomic<unsigned> calls{0};
  // The unsigned product wraps around by design and spreads neighbouring PIDs apart; each further
  // call in the process shifts the start by 7919.
  const unsigned start = static_cast<unsigned>(::getpid()) * 2654435761u + calls.fetch_add(1) * 7919u;
  for (int i = 0; count > 0 && i < count; ++i) {
    const int port = first + static_cast<int>((start + static_cast<unsigned>(i)) % static_cast<unsigned>(count));
    if (PortFree(socketType, port))
      return port;
  }
  // None there: one the system picks.
  const int fd = ::socket(AF_INET, socketType, 0);
  if (fd < 0)
    return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The address still has port 0, which asks the system to choose at bind; getsockname then tells
  // which it took. 0 is returned when that fails.
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

}  // namespace testsupport
