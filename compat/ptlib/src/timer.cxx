/*
 * Runs every timer in the process from one background thread that sleeps until the earliest due
 * time. Starting a timer puts it in a queue sorted by due time; the thread takes the first entry
 * once it is due, queues a repeating timer again, and calls OnTimeout without holding the lock.
 * The queue and the timers' scheduling fields share the manager's mutex, while each notifier has a
 * mutex of its own. Callbacks run one after another, so a slow one delays all the others.
 */
#include <ptlib/timer.h>
#include <ptlib/tsamutex.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <thread>

namespace {

// Monotonic clock, so setting the system's wall clock neither fires timers early nor holds them
// back.
PInt64 MonotonicMicroseconds()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (PInt64)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

// The timer list, ordered by due time, and the one thread that serves it.
class PTimer::Manager {
 public:
  static Manager& Instance()
  {
    static Manager instance;
    return instance;
  }

  ~Manager()
  {
    {
      TsaLockGuard lock(m_mutex);
      m_stopping = true;
      m_wake.notify_all();
    }
    if (m_thread.joinable()) {
      if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();  // the process is exiting from a timer callback
      else
        m_thread.join();
    }
  }

  void Start(PTimer& timer, const PTimeInterval& interval, bool oneShot)
  {
    TsaLockGuard lock(m_mutex);
    // A timer has at most one queue entry, so a restart first drops the old one.
    Unqueue(timer);
    timer.m_resetTime = interval;
    timer.m_oneShot = oneShot;
    // A zero or negative interval is stored but leaves the timer idle, and a later Reset() then
    // leaves it idle too.
    if (interval <= 0) {
      timer.m_running = false;
      return;
    }
    timer.m_running = true;
    Enqueue(timer, MonotonicMicroseconds() + interval.GetMicroSeconds());
  }

  // With wait set, returns only once a callback of this timer in progress has ended, so the caller
  // must not hold a lock that callback needs. A callback stopping its own timer does not wait, as
  // it would wait for itself forever.
  void Stop(PTimer& timer, bool wait)
  {
    TsaUniqueLock<TsaMutex> lock(m_mutex);
    Unqueue(timer);
    timer.m_running = false;
    if (wait && m_current == &timer && std::this_thread::get_id() != m_threadId) {
      m_callbackDone.wait(lock, [&] { return m_current != &timer; });
    }
  }

  TsaMutex& Mutex() { return m_mutex; }

 private:
  Manager() = default;

  void Enqueue(PTimer& timer, PInt64 due)
  {
    timer.m_due = due;
    // Multimap iterators survive changes to other entries, so Unqueue can erase by position. The
    // position is valid only while m_queued is true.
    timer.m_position = m_queue.emplace(due, &timer);
    timer.m_queued = true;
    // The thread starts with the first queued timer and blocks in Run until the caller releases
    // the mutex.
    if (!m_thread.joinable() && !m_stopping) {
      m_thread = std::thread([this] { Run(); });
    }
    // Only a new first entry shortens the sleep; for a later one the thread wakes in time anyway.
    if (timer.m_position == m_queue.begin())
      m_wake.notify_one();
  }

  void Unqueue(PTimer& timer)
  {
    if (timer.m_queued) {
      m_queue.erase(timer.m_position);
      timer.m_queued = false;
    }
  }

  void Run()
  {
    pthread_setname_np(pthread_self(), "PTimer");
    TsaUniqueLock<TsaMutex> lock(m_mutex);
    m_threadId = std::this_thread::get_id();
    while (!m_stopping) {
      if (m_queue.empty()) {
        m_wake.wait(lock);
        continue;
      }
      auto first = m_queue.begin();
      PInt64 now = MonotonicMicroseconds();
      if (first->first > now) {
        // The wait releases the mutex, so the first entry may be gone or replaced afterwards; the
        // loop looks again instead of trusting it.
        m_wake.wait_for(lock, std::chrono::microseconds(first->first - now));
        continue;
      }
      PTimer* timer = first->second;
      m_queue.erase(first);
      timer->m_queued = false;
      if (timer->m_oneShot) {
        timer->m_running = false;
      } else {
        // Next expiry one period after this one; after a stall, skip the
        // missed expiries instead of firing a burst.
        PInt64 period = timer->m_resetTime.GetMicroSeconds();
        // With a period of 100 ms and a due time of 1000, running at 1030 gives 1100, so lateness
        // does not add up; running at 1250 gives 1350.
        PInt64 next = timer->m_due + period;
        if (next <= now)
          next = now + period;
        // Queued before the callback runs, so a Stop or Start made inside OnTimeout acts on this
        // entry and has the last word.
        Enqueue(*timer, next);
      }
      // Set under the same lock hold that took the timer off the queue, so a waiting Stop finds it
      // either queued or current.
      m_current = timer;
      lock.unlock();
      // The timer may be stopped, restarted or even destroyed by its own
      // callback: it is not touched after OnTimeout returns.
      timer->OnTimeout();
      lock.lock();
      m_current = nullptr;
      m_callbackDone.notify_all();
    }
  }

  TsaMutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_callbackDone;
  std::multimap<PInt64, PTimer*> m_queue;  // due time -> timer
  PTimer* m_current = nullptr;  // timer whose callback runs now
  bool m_stopping = false;
  std::thread::id m_threadId;
  std::thread m_thread;
};

// ---------------------------------------------------------------------------

PTimer::PTimer(long milliseconds, int seconds, int minutes, int hours, int days) : m_manager(Manager::Instance())
{  // the manager outlives every timer
  PTimeInterval interval(milliseconds, seconds, minutes, hours, days);
  if (interval > 0)
    Start(interval, true);
}

PTimer::PTimer(const PTimeInterval& interval) : m_manager(Manager::Instance())
{
  if (interval > 0)
    Start(interval, true);
}

PTimer::~PTimer()
{
  Stop(true);
}

void PTimer::Start(const PTimeInterval& interval, bool oneShot)
{
  m_manager.Start(*this, interval, oneShot);
}

PTimer& PTimer::operator=(DWORD milliseconds)
{
  SetInterval(milliseconds);
  return *this;
}

PTimer& PTimer::operator=(const PTimeInterval& interval)
{
  SetInterval(interval.GetMilliSeconds());
  return *this;
}

void PTimer::SetInterval(PInt64 milliseconds, long seconds, long minutes, long hours, int days)
{
  // The current mode is kept: a new interval on a repeating timer leaves it repeating. The lock
  // ends before Start, which takes the same mutex.
  bool oneShot;
  {
    TsaLockGuard lock(m_manager.Mutex());
    oneShot = m_oneShot;
  }
  Start(PTimeInterval(milliseconds, seconds, minutes, hours, days), oneShot);
}

void PTimer::RunContinuous(const PTimeInterval& period)
{
  Start(period, false);
}

void PTimer::RunOnce(const PTimeInterval& interval)
{
  Start(interval, true);
}

void PTimer::Reset()
{
  PTimeInterval interval;
  bool oneShot;
  {
    TsaLockGuard lock(m_manager.Mutex());
    interval = m_resetTime;
    oneShot = m_oneShot;
  }
  Start(interval, oneShot);
}

void PTimer::Stop(bool wait)
{
  m_manager.Stop(*this, wait);
}

bool PTimer::IsRunning() const
{
  TsaLockGuard lock(m_manager.Mutex());
  return m_running;
}

bool PTimer::IsRepeating() const
{
  TsaLockGuard lock(m_manager.Mutex());
  return !m_oneShot;
}

PTimeInterval PTimer::GetResetTime() const
{
  TsaLockGuard lock(m_manager.Mutex());
  return m_resetTime;
}

PTimeInterval PTimer::GetRemaining() const
{
  TsaLockGuard lock(m_manager.Mutex());
  if (!m_queued)
    return PTimeInterval(0);
  PInt64 left = m_due - MonotonicMicroseconds();
  // Rounded up, so a timer not yet due never shows 0: 1 microsecond left gives 1 ms, 1500 give 2.
  return PTimeInterval(left > 0 ? (left + 999) / 1000 : 0);
}

void PTimer::SetNotifier(const PNotifier& notifier)
{
  TsaLockGuard lock(m_notifierMutex);
  m_notifier = notifier;
}

PNotifier PTimer::GetNotifier() const
{
  TsaLockGuard lock(m_notifierMutex);
  return m_notifier;
}

void PTimer::OnTimeout()
{
  // Works on a copy, so the notifier runs without m_notifierMutex held and may itself call
  // SetNotifier.
  PNotifier notifier = GetNotifier();
  notifier(*this, 0);
}

PTimeInterval PTimer::Tick()
{
  return PTimeInterval(MonotonicMicroseconds() / 1000);
}
