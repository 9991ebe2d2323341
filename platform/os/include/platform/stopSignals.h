// The stop signals of a program (SIGTERM from a service manager or kill,
// SIGINT from a terminal), taken on a thread of their own rather than in a
// signal handler, so that what they start may lock and log.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace PlatformOS {

// Start blocks SIGTERM and SIGINT in the calling thread, which every thread
// it starts later inherits; so call it before any other thread exists. The
// watching thread then takes each of them and calls the handler with the
// signal and how many stop signals have come so far (1 for the first).
// Stop, or the destructor, ends and joins the watching thread; signals that
// come afterwards stay blocked and pending.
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
