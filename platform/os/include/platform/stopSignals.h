// The stop signals of a program (SIGTERM from a service manager or kill,
// SIGINT from a terminal, SIGHUP when the terminal it runs in closes), taken
// on a thread of their own rather than in a signal handler, so that what
// they start may lock and log.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace PlatformOS {

// "SIGTERM", "SIGINT" or "SIGHUP" for a stop signal ("another signal" for
// any other), for log lines.
const char* StopSignalName(int signal);

// Start blocks SIGTERM, SIGINT and SIGHUP in the calling thread, which every
// thread it starts later inherits; so call it before any other thread
// exists. The watching thread then takes each of them and calls the handler
// with the signal and how many stop signals have come so far (1 for the
// first). Stop, or the destructor, ends and joins the watching thread;
// signals that come afterwards stay blocked and pending.
//
// A child process inherits the blocked signals of the thread that starts
// it, and a child with these blocked would never see them (a service
// manager's or a terminal's stop would not reach it): start children of a
// program that watches through PlatformOS::StartProgram (platform/process.h),
// which starts every child with an empty signal mask, never with a plain
// fork and exec.
class StopSignalWatch {
 public:
  using Handler = std::function<void(int signal, int count)>;

  StopSignalWatch() = default;
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

  // False when the signals could not be blocked or the thread not started.
  bool Start(Handler handler);
  void Stop();

 private:
  void Run();

  Handler m_handler;
  std::thread m_thread;
  std::atomic<bool> m_stopping{false};
  int m_count = 0;  // watching thread only
};

}  // namespace PlatformOS
