// A program run as a child process for a test: its argument vector and
// extra environment, standard output and standard error captured in files,
// a bounded wait for its exit, and a kill by its PID at tear-down (only the
// process it started).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  ChildProcess() = default;
  /// Kills the child (by its PID) when it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Starts program with args (argv[0] is the program) and the environment
  /// with the "NAME=value" entries of env added or replaced; the output
  /// goes to files in outputFolder. The child runs in workingFolder when it
  /// is not empty. False when it could not be started.
  bool Start(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& outputFolder, const std::string& workingFolder = "");
  /// Waits at most ms for the child to end; true with its exit code (128 +
  /// signal when a signal ended it) when it did.
  bool WaitForExit(int ms, int& exitCode);
  /// Whether the child still runs.
  bool IsRunning();
  pid_t Pid() const { return m_pid; }
  std::string StandardOutput() const;
  std::string StandardError() const;

 private:
  pid_t m_pid = -1;
  bool m_reaped = false;
  int m_exitCode = -1;
  std::string m_stdoutPath;
  std::string m_stderrPath;
};

/// A port that was free a moment ago on 127.0.0.1 (SOCK_STREAM or
/// SOCK_DGRAM).
int FreePort(int socketType);

}  // namespace testsupport
