// A program run as a child with its standard input and output on pipes, as
// a person at a terminal would use it: lines typed to it, bounded waits for
// texts in its output, its exit code, and a stop by its PID when it still
// runs at the end (TERM then a bounded wait, or KILL).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class InteractiveProcess {
 public:
  enum class Stop {
    Kill,  // SIGKILL, then reaped
    Terminate,  // SIGTERM, then a bounded wait for the exit (the program stops its own children)
  };

  struct Options {
    std::vector<std::string> argv{};  // argv[0] is the program's path
    // "NAME=value" entries added to the inherited environment.
    std::vector<std::string> env{};
    // Inherited entries starting with one of these (e.g. "HOME=", "DEMO_")
    // are left out.
    std::vector<std::string> drop{};
    std::string workingFolder{};  // the current folder when not empty
    std::string errorFile{};  // standard error; /dev/null when empty
    Stop stop = Stop::Kill;
    int stopMs = 30000;  // the wait after SIGTERM
  };

  explicit InteractiveProcess(const Options& options) : m_stop(options.stop), m_stopMs(options.stopMs)
  {
    if (options.argv.empty())
      return;
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
      return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<std::string> args = options.argv;
    std::vector<std::string> environment = options.env;
    for (char** e = environ; *e != nullptr; ++e) {
      const bool dropped = std::any_of(options.drop.begin(), options.drop.end(), [e](const std::string& prefix) {
        return std::strncmp(*e, prefix.c_str(), prefix.size()) == 0;
      });
      if (!dropped)
        environment.emplace_back(*e);
    }
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string errors = options.errorFile.empty() ? "/dev/null" : options.errorFile;
    const std::string folder = options.workingFolder;
    // A test process that is killed (a test time-out) runs no destructor:
    // the program gets the signal its stop mode would send, so a script
    // still stops the peers it started.
    const int onParentDeath = options.stop == Stop::Terminate ? SIGTERM : SIGKILL;
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
      if (::prctl(PR_SET_PDEATHSIG, onParentDeath) != 0 || ::getppid() != parent)
        ::_exit(126);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err >= 0)
        ::dup2(err, 2);
      if (!folder.empty() && ::chdir(folder.c_str()) != 0)
        ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (m_pid < 0) {
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    m_in = in[1];
    m_out = out[0];
  }
  ~InteractiveProcess()
  {
    CloseInput();
    if (m_pid > 0 && !m_done) {
      if (m_stop == Stop::Terminate) {
        ::kill(m_pid, SIGTERM);
        Finish(m_stopMs);
      }
      if (!m_done)
        Kill();
    }
    if (m_out >= 0)
      ::close(m_out);
  }
  InteractiveProcess(const InteractiveProcess&) = delete;
  InteractiveProcess& operator=(const InteractiveProcess&) = delete;

  pid_t Pid() const { return m_pid; }

  /// Writes text as it stands to standard input.
  void Send(const std::string& text)
  {
    if (m_in >= 0 && ::write(m_in, text.data(), text.size()) < 0)
      CloseInput();
  }
  /// Writes line and a line end.
  void Type(const std::string& line) { Send(line + "\n"); }
  void CloseInput()
  {
    if (m_in >= 0)
      ::close(m_in);
    m_in = -1;
  }

  /// Reads the output until text appears after what earlier waits consumed;
  /// consumes up to its end.
  bool WaitFor(const std::string& text, int milliseconds = 60000) { return WaitForAll({text}, milliseconds); }
  /// Reads the output until every text appears after what earlier waits
  /// consumed, in any order (lines printed by different threads); consumes
  /// up to the end of the last one.
  bool WaitForAll(const std::vector<std::string>& texts, int milliseconds = 60000)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      size_t last = m_seen;
      bool all = true;
      for (const std::string& text : texts) {
        const size_t at = m_output.find(text, m_seen);
        all = all && at != std::string::npos;
        if (at != std::string::npos)
          last = std::max(last, at + text.size());
      }
      if (all) {
        m_seen = last;
        return true;
      }
      if (std::chrono::steady_clock::now() > end || !ReadSome(100))
        return false;
    }
  }
  /// Reads the output until text appears anywhere in it; consumes nothing.
  bool WaitForAnywhere(const std::string& text, int milliseconds = 30000)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (m_output.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !ReadSome(100))
        return m_output.find(text) != std::string::npos;
    }
    return true;
  }

  /// The exit code once the program ends within the time (-1 when it did
  /// not, or when a signal ended it), with the output it left.
  int Finish(int milliseconds = 60000)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!m_done) {
      const bool open = ReadSome(20);
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_done = true;
        m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > end)
        return -1;
      if (!open)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // What is left in the pipe; a child of the program may hold it open, so
    // the wait for its end is short.
    const auto drained = std::min(end, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    while (std::chrono::steady_clock::now() < drained && ReadSome(20) && Pending()) {
    }
    return m_exitCode;
  }
  /// Whether the program has ended (and was reaped).
  bool Ended() const { return m_done; }
  /// Ends the program with SIGKILL and reaps it.
  void Kill()
  {
    if (m_pid <= 0 || m_done)
      return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_done = true;
  }

  /// The output from the end of the last text waited for to now, with what
  /// is already in the pipe.
  std::string Since()
  {
    while (ReadSome(0) && Pending()) {
    }
    return m_output.substr(m_seen);
  }
  /// The whole output read so far.
  const std::string& Output() const { return m_output; }

 private:
  bool Pending() const
  {
    pollfd p{m_out, POLLIN, 0};
    return m_out >= 0 && ::poll(&p, 1, 0) > 0;
  }
  // False at the end of the output.
  bool ReadSome(int milliseconds)
  {
    if (m_out < 0)
      return false;
    pollfd p{m_out, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) <= 0)
      return true;
    char buffer[4096];
    const ssize_t n = ::read(m_out, buffer, sizeof(buffer));
    if (n <= 0)
      return false;
    m_output.append(buffer, static_cast<size_t>(n));
    return true;
  }

  Stop m_stop;
  int m_stopMs;
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  bool m_done = false;
  int m_exitCode = -1;
  size_t m_seen = 0;
  std::string m_output;
};

}  // namespace testsupport
