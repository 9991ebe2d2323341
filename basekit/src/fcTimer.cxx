// Timers on the scheduler: the sorted timer list and its periodic action.
#include <basekit/fcLogger.h>
#include <basekit/fcTimer.h>
#include <ptlib/tsamutex.h>

namespace {
const char* const kTimerSource = "../src/basekit/fcTimer";
// Starting value of a pass's wait and the result for an empty list, about 24.8 days. The timers a
// pass looks at can only lower it.
const int64_t kNoTimerWaitMs = 2147483647;  // 0x7FFFFFFF
}  // namespace

// -------------------------------------------------------------------- FCTimer

FCTimer::FCTimer(long milliseconds, int seconds, int minutes, int hours, int days)
    : PTime(FCClock::Now()), m_list(&FCTimerList::Instance())
{
  m_resetMs.store(PTimeInterval(milliseconds, seconds, minutes, hours, days).GetMilliSeconds());
  // The lock taken here is released inside StartRunning, which is why no guard object is used.
  m_list->m_timerLock.lock();
  StartRunning(1);
}

FCTimer::FCTimer(const PTimeInterval& interval) : PTime(FCClock::Now()), m_list(&FCTimerList::Instance())
{
  m_resetMs.store(interval.GetMilliSeconds());
  m_list->m_timerLock.lock();
  StartRunning(1);
}

FCTimer::~FCTimer()
{
  Stop();
}

// The caller must hold m_timerLock and must not unlock it afterwards, since it is released here on
// the way out. With a reset of 250 ms and now = 1000000, the expiry becomes 1250000 microseconds.
// An interval of 0 gives expiry == now, so the state becomes 0 and the timer, already taken out of
// the list, stays out.
void FCTimer::StartRunning(int oneShot)
{
  m_list->Remove(this);
  int64_t resetMs = m_resetMs.load();
  uint64_t now = FCClock::NowMicroseconds();
  uint64_t expiry = now + (resetMs > 0 ? static_cast<uint64_t>(resetMs) * 1000u : 0);
  m_expiry.store(expiry);
  PTime::operator=(PTime::FromMicroseconds(static_cast<PInt64>(expiry)));
  m_oneShot.store(oneShot);
  // A zero (or negative) interval never starts.
  m_state.store(expiry > now ? 1 : 0);
  if (m_state.load() != 0) {
    m_list->Insert(this);
    FCTimerThread::Instance().Activate();
  }
  m_list->m_timerLock.unlock();
}

void FCTimer::SetInterval(int64_t milliseconds, long seconds, long minutes, long hours, int days)
{
  m_list->m_timerLock.lock();
  m_resetMs.store(PTimeInterval(milliseconds, seconds, minutes, hours, days).GetMilliSeconds());
  StartRunning(m_oneShot.load());
}

void FCTimer::RunContinuous(const PTimeInterval& interval)
{
  m_list->m_timerLock.lock();
  m_resetMs.store(interval.GetMilliSeconds());
  StartRunning(0);
}

// Assigning 0 leaves the timer stopped but, unlike Stop, does not wait for a callback that is
// already running.
FCTimer& FCTimer::operator=(unsigned long milliseconds)
{
  m_list->m_timerLock.lock();
  m_resetMs.store(static_cast<int64_t>(milliseconds));
  StartRunning(m_oneShot.load());
  return *this;
}

FCTimer& FCTimer::operator=(const PTimeInterval& interval)
{
  m_list->m_timerLock.lock();
  m_resetMs.store(interval.GetMilliSeconds());
  StartRunning(m_oneShot.load());
  return *this;
}

void FCTimer::Reset()
{
  m_list->m_timerLock.lock();
  StartRunning(m_oneShot.load());
}

// Locks in the same order as a pass: pass lock, then timer lock. FCTimerList::Process holds the
// pass lock during a callback, so a call from another thread returns only after that callback is
// over. The caller must therefore not hold a lock the callback needs.
void FCTimer::Stop()
{
  TsaLockGuard pass(m_list->m_passLock);
  TsaLockGuard timer(m_list->m_timerLock);
  if (m_state.load() != 0) {
    m_state.store(0);
    m_list->Remove(this);
  }
  // A timer stopped (or destroyed) from its own callback is not looked at
  // again by the pass that fired it.
  if (m_list->m_processing == this)
    m_list->m_processing = nullptr;
}

void FCTimer::SetNotifier(const PNotifier& notifier)
{
  TsaLockGuard timer(m_list->m_timerLock);
  m_notifier = notifier;
}

PNotifier FCTimer::GetNotifier() const
{
  TsaLockGuard timer(m_list->m_timerLock);
  return m_notifier;
}

PTimeInterval FCTimer::GetResetTime() const
{
  return PTimeInterval(m_resetMs.load());
}

bool FCTimer::IsFuture_UsecPrecision() const
{
  return m_expiry.load() > FCClock::NowMicroseconds();
}

void FCTimer::OnTimeout()
{
  // Taken as a copy under the timer lock, which is free again while the callback runs. The
  // callback may thus restart the timer or change its notifier.
  PNotifier notifier = GetNotifier();
  if (notifier.IsNULL())
    return;
  try {
    notifier(*this, IsRunning() ? 1 : 0);
  } catch (...) {
    // A failing callback is reported; the timer thread goes on with the others.
    FCThrowableHandler::Instance().HandleCurrentException("FCTimer::OnTimeout");
  }
}

void FCTimer::Process(int64_t& waitMs)
{
  m_list->m_timerLock.lock();
  // State 0 is stopped, 1 is started, 2 is started and already seen by a pass.
  if (m_state.load() == 1) {
    m_state.store(2);
  } else if (m_state.load() == 0) {
    m_list->Remove(this);
    m_list->m_timerLock.unlock();
    return;
  }
  uint64_t now = FCClock::NowMicroseconds();
  uint64_t expiry = m_expiry.load();
  if (expiry > now) {
    // Rounded up so that the wait does not end before the expiry: 1500 microseconds left give
    // (1500 + 999) / 1000 = 2 ms.
    int64_t remaining = static_cast<int64_t>((expiry - now + 999) / 1000);
    if (remaining < waitMs)
      waitMs = remaining > 0 ? remaining : 1;
    m_list->m_timerLock.unlock();
    return;
  }
  if (m_oneShot.load()) {
    // Cleared before the callback, so a callback that starts the timer again is not undone
    // afterwards.
    m_state.store(0);
    m_list->Remove(this);
    m_list->m_timerLock.unlock();
  } else {
    // The next expiry counts from the current time, not from the old expiry, so a late pass shifts
    // the following ones too.
    StartRunning(0);  // releases the timer lock
    int64_t resetMs = m_resetMs.load();
    if (resetMs < waitMs)
      waitMs = resetMs > 0 ? resetMs : 1;
  }
  OnTimeout();
}

// ---------------------------------------------------------------- FCTimerList

FCTimerList& FCTimerList::Instance()
{
  static FCTimerList* instance = new FCTimerList;
  return *instance;
}

size_t FCTimerList::GetSize()
{
  TsaLockGuard guard(m_listLock);
  return m_timers.size();
}

void FCTimerList::Insert(FCTimer* timer)
{
  TsaLockGuard guard(m_listLock);
  if (timer->m_inList)
    m_timers.erase(timer->m_key);
  // The sequence number keeps keys distinct when two timers expire in the same microsecond. The
  // timer keeps its key because erasing needs the value it was inserted with, even if m_expiry has
  // changed since.
  timer->m_key = FCTimer::Key(timer->m_expiry.load(), m_nextSequence++);
  m_timers.emplace(timer->m_key, timer);
  timer->m_inList = true;
  int size = static_cast<int>(m_timers.size());
  if (size > m_tideMark.load()) {
    m_tideMark.store(size);
    FCLOG_AT(kTimerSource, __LINE__, 16, "Timers tidemark increased to " << size);
  }
}

void FCTimerList::Remove(FCTimer* timer)
{
  TsaLockGuard guard(m_listLock);
  if (timer->m_inList) {
    m_timers.erase(timer->m_key);
    timer->m_inList = false;
  }
}

PTimeInterval FCTimerList::Process()
{
  int64_t waitMs = kNoTimerWaitMs;
  for (;;) {
    // Taken anew in each round, which gives a Stop waiting on another thread a chance to run
    // between two timers.
    TsaLockGuard pass(m_passLock);
    FCTimer* timer = nullptr;
    {
      // Released before the timer is processed: that step takes the timer lock and then the list
      // lock, and holding the list lock here would reverse the order.
      TsaLockGuard list(m_listLock);
      if (m_timers.empty())
        return PTimeInterval(waitMs);
      timer = m_timers.begin()->second;
    }
    m_processing = timer;
    timer->Process(waitMs);
    // Only a timer that still exists and was not stopped in its callback is
    // looked at again.
    bool stillThere = m_processing == timer;
    m_processing = nullptr;
    // A first timer that is not yet due ends the pass, as the rest expire no earlier. A repeating
    // timer that has just fired ends it too; its restart has called Activate. After a finished
    // one-shot the loop goes on with the new first timer.
    if (stillThere && timer->IsRunning())
      return PTimeInterval(waitMs);
  }
}

// -------------------------------------------------------------- FCTimerThread

FCTimerThread& FCTimerThread::Instance()
{
  static FCTimerThread* instance = new FCTimerThread;
  return *instance;
}

// Not auto-deleting: the singleton lives until exit, also after Stop has
// taken it out of the scheduler.
FCTimerThread::FCTimerThread() : FCPeriodicAction("FCTimerThread", 0, PTimeInterval(0), HighPriority, 1, 0)
{
  // Registered once fully constructed, so the scheduler never sees a
  // half-built action.
  Register();
}

void FCTimerThread::Restart()
{
  m_stop.store(0);
  SetToBeRemoved(0);
  if (!m_registered.load())
    Register();
  Activate();
}

int FCTimerThread::Run()
{
  // Cleared before the pass, so a request made while the pass runs is still there for the next
  // IsDue.
  m_activation.store(0);
  PTimeInterval wait = FCTimerList::Instance().Process();
  SetTimePeriod(wait);
  return m_stop.load() ? 0 : 1;
}

int FCTimerThread::IsDue()
{
  // A pending activation overrides the period, which may have been set long before a shorter timer
  // was started.
  if (m_activation.load())
    return 1;
  return FCPeriodicAction::IsDue();
}

void FCTimerThread::Main()
{
  while (!m_stop.load())
    FCTimerList::Instance().Process();
}
