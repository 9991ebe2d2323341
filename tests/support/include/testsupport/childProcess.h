// A program run as a child process for a test, as a person or a starter
// would run it: its argument vector, the test's environment with entries
// set, removed or left out, a working folder, lines typed to its standard
// input, and its standard output and standard error read as they come (or
// all three on a pseudo-terminal of its own). A thread of the object's own
// reads the output, so a program never stalls on a full pipe while the test
// looks elsewhere, and reaps the program once it ends; the test waits, each
// wait with its bound, for texts, for a line or for the end and its exit
// code. At tear-down a program still running is stopped by its PID (only
// the process it started): SIGTERM and a bounded wait, or SIGKILL. It gets
// that signal too when the thread that started it ends first (a test
// process killed by its time-out runs no destructor). A program stopped
// with SIGTERM leads a process group of its own: when it has not ended
// within the wait, SIGKILL goes to that whole group, so what it started
// there does not outlive it.
#pragma once

#include <ptlib/tsamutex.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  enum class Stop {
    Kill,  // SIGKILL, then reaped
    // SIGTERM, then a bounded wait for the end (the program stops its own
    // children), then SIGKILL to the process group it leads
    Terminate,
  };

  struct Options {
    // argv[0] is the program: a path, or a name looked up on PATH.
    std::vector<std::string> argv{};
    // Set in the inherited environment as "NAME=value"; "NAME" alone
    // removes NAME.
    std::vector<std::string> env{};
    // Inherited entries starting with one of these (e.g. "DEMO_") are left
    // out; "" leaves out every inherited entry.
    std::vector<std::string> drop{};
    std::string workingFolder{};  // the test's own when empty
    bool input = true;  // standard input on a pipe the test writes; /dev/null when false
    // Standard error into this file (made or emptied) rather than read by
    // the test.
    std::string errorFile{};
    // Standard input, output and error on a terminal of its own (a
    // pseudo-terminal with echo off, the program leading a session of its
    // own); Output() is then what the terminal shows.
    bool terminal = false;
    Stop stop = Stop::Kill;
    int stopMs = 30000;  // the wait after SIGTERM
  };

  ChildProcess() = default;
  /// Starts at once (Pid() is -1 when it could not be started).
  explicit ChildProcess(const Options& options) { Start(options); }
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Starts the program (once per object); returns once it runs, false
  /// when it could not be started (no such program, a folder or file that
  /// cannot be used).
  bool Start(const Options& options);
  pid_t Pid() const { return m_pid; }
  /// Started and not ended yet.
  bool IsRunning();

  /// Writes text as it stands to standard input; false when it could not.
  bool Send(const std::string& text);
  /// Writes line and a line end.
  bool Type(const std::string& line) { return Send(line + "\n"); }
  void CloseInput();

  /// Waits until text appears in the output after what earlier waits
  /// consumed, and consumes up to its end; false when the output ended or
  /// the time passed first.
  bool WaitFor(const std::string& text, int ms = 60000) { return WaitForAll({text}, ms); }
  /// The same for every one of texts, in any order (lines printed by
  /// different threads); consumes up to the end of the last one.
  bool WaitForAll(const std::vector<std::string>& texts, int ms = 60000);
  /// Waits until text appears anywhere in the output; consumes nothing.
  bool WaitForAnywhere(const std::string& text, int ms = 30000);
  /// The next line of the output after what earlier waits consumed,
  /// without its line end, and consumes it; "" when no whole line came
  /// within the time or before the output ended.
  std::string ReadLine(int ms = 20000);
  /// The output after what earlier waits consumed, up to now.
  std::string Since();
  /// The whole output up to now.
  std::string Output();
  /// The whole standard error up to now (empty with errorFile or terminal).
  std::string ErrorOutput();

  /// The exit code once the program ended within ms (128 + the signal when
  /// a signal ended it), with the output it left; -1 when it did not end.
  int Finish(int ms = 60000);
  /// Sends signal while the program has not been reaped; false otherwise.
  bool SendSignal(int signal);
  /// Ends the program with SIGKILL and reaps it; with Stop::Terminate,
  /// SIGKILL goes to the process group it leads (what it started there).
  void Kill();

 private:
  struct Stream {
    int fd = -1;
    bool ended = true;
    std::string text;
  };

  void ReadLoop();
  void ReadAvailable() TSA_REQUIRES(m_lock);
  bool Reap() TSA_REQUIRES(m_lock);
  // Waits on changes until done() holds or the deadline passes; done()'s
  // last answer.
  template <class Done>
  bool WaitUntil(TsaUniqueLock<TsaMutex>& lock, std::chrono::steady_clock::time_point deadline, Done done)
      TSA_REQUIRES(m_lock);

  Stop m_stop = Stop::Kill;
  bool m_ownGroup = false;  // the program leads a process group of its own
  int m_stopMs = 0;
  bool m_terminal = false;
  // Set by Start, before the reader starts; constant after.
  pid_t m_pid = -1;
  int m_processFd = -1;  // readable once the program ended; -1 where the system has none
  int m_wakeFd = -1;  // wakes the reader to stop

  TsaMutex m_inputLock;
  int m_inputFd TSA_GUARDED_BY(m_inputLock) = -1;

  TsaMutex m_lock;
  std::condition_variable m_changed;  // output read, output ended, program reaped
  Stream m_output TSA_GUARDED_BY(m_lock);
  Stream m_errors TSA_GUARDED_BY(m_lock);
  size_t m_seen TSA_GUARDED_BY(m_lock) = 0;
  bool m_ended TSA_GUARDED_BY(m_lock) = false;
  int m_exitCode TSA_GUARDED_BY(m_lock) = -1;
  bool m_stopping TSA_GUARDED_BY(m_lock) = false;
  std::thread m_reader;
};

/// A port that was free a moment ago on 127.0.0.1 (SOCK_STREAM or
/// SOCK_DGRAM), outside the range the system takes the local ends of
/// connections from.
int FreePort(int socketType);

}  // namespace testsupport
