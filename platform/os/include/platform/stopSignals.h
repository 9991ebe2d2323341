// The stop signals of a program (SIGTERM from a service manager or kill,
// SIGINT from a terminal, SIGHUP when the terminal it runs in closes), taken
// on a thread of their own rather than in a signal handler, so that what
// they start may lock and log.
//
// One event often brings several stop signals: a terminal that closes
// sends SIGHUP once or twice (its shell passes its hang-up to its jobs,
// and the kernel hangs up the shell's foreground group as the shell exits,
// milliseconds later, unless the shell took the terminal back first), and
// a Ctrl-C may come with a starter's own stop. So
// the watch tells the handler how each signal arrived: the first stop
// signal; a signal within the one-event window after the first (500 ms by
// default), which belongs to the same event; or a signal after that window,
// which a person sent on purpose to end the program at once. The window
// counts from the first signal only, so a stream of signals does not keep
// it open.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace PlatformOS {

// "SIGTERM", "SIGINT" or "SIGHUP" for a stop signal ("another signal" for
// any other), for log lines.
const char* StopSignalName(int signal);

struct StopSignal {
  enum class Arrival {
    First,  // the first stop signal the watch took
    SameEvent,  // within the one-event window after the first
    Again,  // after that window: sent on purpose, a second time
  };
  int signal = 0;
  Arrival arrival = Arrival::First;
  int count = 0;  // stop signals taken so far, this one included
  std::chrono::milliseconds sinceFirst{0};  // 0 for the first
  int firstSignal = 0;  // the first stop signal taken (this one, for the first)
};

// The steps a program takes for each stop signal before its own, the same
// for every program: a signal sent again, after the one-event window, ends
// the program at once with 128 + the signal, its last line "<program>
// ending at once: signal SIGTERM again, 1200 ms after the first" ("signal
// SIGTERM after SIGINT, 700 ms after the first" when the first was
// another), at any point until its end; one within the window is logged at level 4
// ("<prefix>signal SIGHUP 4 ms after the first stop signal, taken as the
// same stop") and asks nothing more.
class StopSignalEnd {
 public:
  StopSignalEnd(std::string program, std::string logPrefix)
      : m_program(std::move(program)), m_logPrefix(std::move(logPrefix))
  {}

  // True for the first stop signal, which the program acts on.
  bool IsFirstStop(const StopSignal& taken) const;
  // Ends the program at once with 128 + the signal, its last line
  // "<program> ending at once: signal <name> <why>".
  [[noreturn]] void EndAtOnce(const StopSignal& taken, const std::string& why) const;

 private:
  std::string m_program;
  std::string m_logPrefix;
};

// Start blocks SIGTERM, SIGINT and SIGHUP in the calling thread, which every
// thread it starts later inherits; so call it before any other thread
// exists. The watching thread then takes each of them and calls the handler
// with it, its arrival and the time since the first. Stop, or the
// destructor, ends and joins the watching thread; signals that come
// afterwards stay blocked and pending.
//
// A child process inherits the blocked signals of the thread that starts
// it, and a child with these blocked would never see them (a service
// manager's or a terminal's stop would not reach it): start children of a
// program that watches through PlatformOS::StartProgram (platform/process.h),
// which starts every child with an empty signal mask, never with a plain
// fork and exec.
class StopSignalWatch {
 public:
  using Handler = std::function<void(const StopSignal&)>;

  // The largest gap between two stop signals of one event. The two
  // hang-ups of one closed terminal came 0.2 to 8 ms apart with the shell
  // at real-time priority, up to 18 ms on a busy machine, and 4 to 26 ms
  // apart at the demo's panel and trunk host there; a person who repeats a
  // stop on purpose does so after seconds.
  static constexpr std::chrono::milliseconds kOneEventWindow{500};

  StopSignalWatch() = default;
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

  // False when the signals could not be blocked or the thread not started.
  bool Start(Handler handler, std::chrono::milliseconds oneEventWindow = kOneEventWindow);
  void Stop();

 private:
  void Run();

  Handler m_handler;
  std::chrono::milliseconds m_window{kOneEventWindow};
  std::thread m_thread;
  std::atomic<bool> m_stopping{false};
  // watching thread only
  int m_count = 0;
  std::chrono::steady_clock::time_point m_first{};
  int m_firstSignal = 0;
};

}  // namespace PlatformOS
