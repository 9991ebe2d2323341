/*
 * Blocks SIGTERM, SIGINT and SIGHUP and takes them with sigwait on a thread of its own, which
 * hands the handler ordinary data outside signal context. Start has to run before the program
 * creates other threads, because they inherit the mask and an unblocked thread could take the
 * signal instead. Stop sets a flag, wakes the thread with a signal and joins it, so the handler
 * must not call Stop.
 */
#include <platform/stopSignals.h>

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace PlatformOS {

namespace {

sigset_t StopSignals()
{
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

const char* StopSignalName(int signal)
{
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "another signal";
  }
}

StopSignalWatch::~StopSignalWatch()
{
  Stop();
}

bool StopSignalWatch::Start(Handler handler, std::chrono::milliseconds oneEventWindow)
{
  if (m_thread.joinable())
    return false;
  const sigset_t set = StopSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
    return false;
  m_handler = std::move(handler);
  m_window = oneEventWindow;
  // Reset before the thread exists, so Run never sees values from an earlier watch.
  m_count = 0;
  m_stopping.store(false);
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (...) {
    return false;
  }
  return true;
}

void StopSignalWatch::Stop()
{
  if (!m_thread.joinable())
    return;
  // The watching thread takes this signal itself and sees the flag.
  m_stopping.store(true);
  pthread_kill(m_thread.native_handle(), SIGTERM);
  m_thread.join();
}

void StopSignalWatch::Run()
{
  const sigset_t set = StopSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0)
      continue;
    if (m_stopping.load())
      return;
    const auto now = std::chrono::steady_clock::now();
    StopSignal taken;
    taken.signal = signal;
    taken.count = ++m_count;
    if (taken.count == 1) {
      m_first = now;
      m_firstSignal = signal;
    } else {
      taken.sinceFirst = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_first);
      // Measured from the first signal, not the previous one: with a 500 ms window, 500 ms is
      // still SameEvent, and 500.4 ms is Again although sinceFirst reads 500.
      taken.arrival = now - m_first <= m_window ? StopSignal::Arrival::SameEvent : StopSignal::Arrival::Again;
    }
    taken.firstSignal = m_firstSignal;
    if (m_handler)
      m_handler(taken);
  }
}

}  // namespace PlatformOS
