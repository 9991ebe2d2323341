// Cooperative scheduler, actions, periodic actions and the adaptive sleeper.
#include <basekit/fcScheduler.h>
#include <basekit/fcLogger.h>
#include <ptlib/tsamutex.h>

#include <cerrno>
#include <ctime>

// ------------------------------------------------------------------ FCClock

namespace {
// Null selects the monotonic system clock in NowMicroseconds.
std::atomic<FCClock::Source> g_clockSource{nullptr};

const char* const kSchedulerSource = "../src/basekit/fcScheduler";
}  // namespace

uint64_t FCClock::MonotonicMicroseconds()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t FCClock::NowMicroseconds()
{
  // The acquire pairs with the release in SetSource, so data written before a source was installed
  // is visible when that source is called.
  Source source = g_clockSource.load(std::memory_order_acquire);
  return source != nullptr ? source() : MonotonicMicroseconds();
}

void FCClock::SetSource(Source source)
{
  g_clockSource.store(source, std::memory_order_release);
}

PTime FCClock::Now()
{
  return PTime::FromMicroseconds(static_cast<PInt64>(NowMicroseconds()));
}

// ------------------------------------------------------------------ FCAction

FCAction::FCAction(const PString& name, int registerNow, Priority priority, int executionSequence, int autoDelete)
    : m_name(name), m_autoDelete(autoDelete), m_priority(priority), m_sequence(executionSequence)
{
  ResetClock();
  if (registerNow) {
    FCScheduler::Instance().RegisterAction(this);
    m_sequenceChanged.store(0);
    m_suspended.store(0);
  }
}

FCAction::~FCAction()
{
  // An action destroyed while still registered is taken out of the waiting
  // line or its list. (A derived part is gone by now: owners on other
  // threads call FCScheduler::RemoveAction first, see the header.)
  if (m_registered.load())
    FCScheduler::Instance().RemoveAction(this);
}

void FCAction::PrintOn(std::ostream& strm) const
{
  strm << static_cast<const char*>(m_name);
}

void FCAction::Register()
{
  // This only queues the action; the scheduler puts it into a priority list at the start of a
  // later pass.
  FCScheduler::Instance().RegisterAction(this);
  // GarbageCollector moves actions whose sequence flag is set. Clearing the flag here keeps it
  // from moving the same action again after every pass. Registering also lifts a suspension.
  m_sequenceChanged.store(0);
  m_suspended.store(0);
}

int FCAction::DeregisterImmediately()
{
  return FCScheduler::Instance().DeregisterActionImmediately(this);
}

void FCAction::SetExecutionSequence(int sequence)
{
  int old = m_sequence.exchange(sequence);
  // The list is not reordered here. The flag makes GarbageCollector take the action out and
  // register it anew, and Admit then inserts it by its new number. Setting the same number again
  // causes no move.
  if (old != sequence)
    m_sequenceChanged.store(1);
}

void FCAction::ResetClock()
{
  // The minimum starts at 1000000000 microseconds, or 1000 seconds, so that the first shorter run
  // replaces it.
  m_min = 1000000000ull;
  m_max = 0;
  m_clockStart = 0;
  m_total = 0;
  m_count = 0;
}

void FCAction::StartClock()
{
  m_clockStart = FCClock::NowMicroseconds();
}

void FCAction::StopClock()
{
  // StartClock must come first, since after ResetClock the start is 0 and the whole clock reading
  // would count as elapsed time.
  uint64_t elapsed = FCClock::NowMicroseconds() - m_clockStart;
  if (elapsed > m_max)
    m_max = elapsed;
  if (elapsed < m_min)
    m_min = elapsed;
  m_total += elapsed;
  ++m_count;
}

// ---------------------------------------------------------- FCPeriodicAction

FCPeriodicAction::FCPeriodicAction(const PString& name, int registerNow, const PTimeInterval& period, Priority priority,
                                   int executionSequence, int autoDelete)
    : FCAction(name, 0, priority, executionSequence, autoDelete)
{
  // The base constructor is given 0 for registerNow, so registration waits until the period and
  // the first due time are set. Otherwise a scheduler on another thread could ask IsDue before
  // there is a deadline to compare.
  SetTimePeriod(period);
  if (registerNow)
    Register();
}

int FCPeriodicAction::IsDue()
{
  // This only reads the deadline, so the action stays due until ResetTimePeriod or SetTimePeriod
  // moves it.
  return m_nextDue.load() < FCClock::NowMicroseconds() ? 1 : 0;
}

void FCPeriodicAction::SetTimePeriod(const PTimeInterval& period)
{
  m_periodMs.store(period.GetMilliSeconds());
  // A new period restarts the wait from now instead of adjusting the time already waited.
  ResetTimePeriod();
}

void FCPeriodicAction::ResetTimePeriod()
{
  int64_t ms = m_periodMs.load();
  // With the clock at 5000 and a period of 20 ms, the next due time is 25000 and IsDue first
  // returns 1 at 25001. A zero or negative period makes the action due as soon as the clock moves
  // on.
  uint64_t period = ms > 0 ? static_cast<uint64_t>(ms) * 1000u : 0;
  m_nextDue.store(FCClock::NowMicroseconds() + period);
}

PTimeInterval FCPeriodicAction::GetTimePeriod() const
{
  return PTimeInterval(m_periodMs.load());
}

// ----------------------------------------------------------- FCAdaptiveSleep

namespace {
int64_t CounterNow()
{
  timespec ts;
  // Read directly and not through FCClock, because Sleep hands these values to clock_nanosleep on
  // the same clock. A source installed with SetSource therefore does not change real sleeping.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}
}  // namespace

// One count is one nanosecond. Sleep depends on this when it splits the deadline into seconds and
// nanoseconds.
FCAdaptiveSleep::FCAdaptiveSleep() : m_frequency(1000000000ll) {}

void FCAdaptiveSleep::SetSleepTime(int64_t nanoseconds)
{
  m_nanotime = nanoseconds;
  long double counts = static_cast<long double>(nanoseconds) / 1000000000.0L * static_cast<long double>(m_frequency);
  m_countIv = static_cast<int64_t>(counts);
  m_lastCount = CounterNow();
  // Setting the sleep time also restarts the rhythm: the next deadline is one full interval from
  // now.
  m_nextDeadline = m_lastCount + m_countIv;
  FCLOG_AT(kSchedulerSource, __LINE__, 8,
           "FCAdaptiveSleep::SetSleepTime() High Resolution Counter SUPPORTED frq[Hz]="
               << m_frequency << " m_countIv=" << m_countIv << " (m_nanotime=" << m_nanotime << ")");
}

void FCAdaptiveSleep::Sleep()
{
  m_lastCount = CounterNow();
  // When the deadline has already passed, no sleep takes place and the caller goes on at once.
  if (m_nextDeadline > m_lastCount) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(m_nextDeadline / 1000000000ll);
    ts.tv_nsec = static_cast<long>(m_nextDeadline % 1000000000ll);
    // The deadline is absolute, so a sleep interrupted by a signal can be repeated with the same
    // value without growing longer.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
  // The next deadline builds on the previous one, not on the current time, so small delays do not
  // add up. With deadlines at 8, 16 and 24 ms, work that ends at 19 ms skips the sleep for 16 and
  // then waits for 24, back in step.
  m_nextDeadline += m_countIv;
}

void FCAdaptiveCycleTimer::SetPeriod(unsigned long low, uint64_t period)
{
  uint64_t now = FCClock::NowMicroseconds();
  // The start time takes its upper 32 bits from the current clock and its lower 32 bits from low.
  // With the clock at 0x100000500, low 0x400 and period 0x200, the deadline is 0x100000600.
  m_deadline = ((now & 0xFFFFFFFF00000000ull) | (static_cast<uint64_t>(low) & 0xFFFFFFFFull)) + period;
}

int FCAdaptiveCycleTimer::IsPeriod() const
{
  return FCClock::NowMicroseconds() >= m_deadline ? 1 : 0;
}

// --------------------------------------------------------------- FCScheduler

FCScheduler& FCScheduler::Instance()
{
  // Created on first use and not deleted at program exit, so that actions destroyed late can still
  // reach it from their destructor.
  static FCScheduler* instance = new FCScheduler;
  return *instance;
}

// The scheduler is itself an action but passes 0 for registerNow. Registering would call
// Instance() while the instance is still being constructed.
FCScheduler::FCScheduler() : FCAction("Scheduler", 0, LowPriority, -1, 1)
{
  SetSchedulerIntervalInMs(8);
}

FCScheduler::~FCScheduler()
{
  FinalGarbageCollector();
}

bool FCScheduler::IsSchedulerThread() const
{
  // During a pass only the thread running it qualifies. Between passes the last recorded thread
  // does, and while m_thread is still empty every caller does.
  return m_inPass.load() ? pthread_equal(m_thread.load(), pthread_self()) != 0
                         : (m_thread.load() == pthread_t{} || pthread_equal(m_thread.load(), pthread_self()) != 0);
}

int FCScheduler::SetSchedulerIntervalInMs(int ms)
{
  // The tick is stored in 16 bits, so the interval has to lie between 0 and 65535 ms. The sleeper
  // is then set from the stored value, so both agree.
  m_tick.store(static_cast<uint16_t>(ms));
  m_sleeper.SetSleepTime(static_cast<int64_t>(m_tick.load()) * 1000000ll);
  return 1;
}

int FCScheduler::Run()
{
  m_thread.store(pthread_self());
  // The first deadline counts from the start of the loop.
  m_sleeper.SetSleepTime(static_cast<int64_t>(m_tick.load()) * 1000000ll);
  // The flag is looked at once per round, so a stop takes effect after the current pass and its
  // wait.
  while (m_running.load()) {
    RunOnce();
    WaitForNextActivation();
  }
  return 1;
}

int FCScheduler::RegisterAction(FCAction* action)
{
  if (action == nullptr)
    return 0;
  {
    FCMutexLock guard(m_waitingLock);
    // Arrivals go to a separate line under its own lock, so any thread, or an action in the middle
    // of a pass, can register without disturbing the lists being walked. The line is not searched
    // for duplicates, so an action must be registered once at a time.
    m_waiting.push_back(action);
    action->m_registered.store(1);
  }
  // Set after the action is in the line: a pass that cleared the flag just before then finds it
  // set again next time.
  m_admission.store(1);
  return 1;
}

int FCScheduler::DeregisterAction(FCAction& action)
{
  // Only marks the action, which makes this usable from inside its own Run. Passes skip a marked
  // action until GarbageCollector takes it out.
  action.SetToBeRemoved(1);
  return 1;
}

std::vector<FCAction*> FCScheduler::GetHighPriorityActions()
{
  // The result is a copy, and a caller on another thread waits here until a running pass has
  // ended.
  TsaLockGuard pass(m_passLock);
  return m_high;
}

std::vector<FCAction*> FCScheduler::GetLowPriorityActions()
{
  TsaLockGuard pass(m_passLock);
  return m_low;
}

bool FCScheduler::RemoveFromWaitingLine(FCAction* action)
{
  FCMutexLock guard(m_waitingLock);
  for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
    if (*it == action) {
      m_waiting.erase(it);
      action->m_registered.store(0);
      return true;
    }
  }
  return false;
}

size_t FCScheduler::GetWaitingCount()
{
  FCMutexLock guard(m_waitingLock);
  return m_waiting.size();
}

int FCScheduler::FindIndex(const std::vector<FCAction*>& list, const FCAction* action) const
{
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == action)
      return static_cast<int>(i);
  return -1;
}

void FCScheduler::RemoveAt(std::vector<FCAction*>& list, size_t index, bool deleteIt)
{
  FCAction* action = list[index];
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
  int removed = static_cast<int>(index);
  if (&list == &m_high) {
    // Removing an entry before the current one shifts it down, so the index follows. With the
    // current index 3 and entry 1 removed, the same action is now at 2.
    if (m_currentHigh >= 0 && removed < m_currentHigh)
      --m_currentHigh;
  } else {
    if (m_currentLow >= 0 && removed < m_currentLow)
      --m_currentLow;
    // The resume point moves too, otherwise the next low pass would skip one action.
    if (removed < m_lowResume)
      --m_lowResume;
  }
  // Cleared before the delete, so that the FCAction destructor does not call RemoveAction for an
  // entry that is already gone.
  action->m_registered.store(0);
  if (deleteIt)
    delete action;
}

void FCScheduler::ForgetCurrent(std::vector<FCAction*>& list, size_t index)
{
  // The action being run destroyed itself: the pass goes on with the next
  // one and does not touch it again.
  int removed = static_cast<int>(index);
  if (&list == &m_high && removed == m_currentHigh) {
    // Stepping back makes the pass's own step forward land on the successor. If entry 2 destroys
    // itself, the index becomes 1, the old entry 3 slides to 2, and the next step reaches it.
    --m_currentHigh;
    m_currentGone = true;
  } else if (&list == &m_low && removed == m_currentLow) {
    --m_currentLow;
    m_currentGone = true;
  }
}

int FCScheduler::DeregisterActionImmediately(FCAction* action)
{
  TsaLockGuard pass(m_passLock);
  if (action == nullptr)
    return 0;
  std::vector<FCAction*>* lists[2] = {&m_high, &m_low};
  // The priority may have changed since the action was admitted, so it only decides which list is
  // searched first.
  if (action->GetPriority() != HighPriority)
    std::swap(lists[0], lists[1]);
  for (std::vector<FCAction*>* list : lists) {
    int index = FindIndex(*list, action);
    if (index < 0)
      continue;
    int current = list == &m_high ? m_currentHigh : m_currentLow;
    if (index == current)
      return 0;  // the action being run by the current pass
    // An auto-deleting action is destroyed here, so the caller must not use the pointer after a
    // return of 1.
    RemoveAt(*list, static_cast<size_t>(index), action->IsAutoDeleting() != 0);
    return 1;
  }
  // Reached also for an action that is still in the waiting line, which this method does not
  // search.
  return 0;
}

int FCScheduler::RemoveAction(FCAction* action)
{
  if (action == nullptr)
    return 0;
  // The waiting line is tried first, which needs no wait for a running pass. If Admit has just
  // emptied the line, it holds m_passLock, so the search below starts after the action has reached
  // its list.
  if (RemoveFromWaitingLine(action))
    return 1;
  TsaLockGuard pass(m_passLock);
  for (std::vector<FCAction*>* list : {&m_high, &m_low}) {
    int index = FindIndex(*list, action);
    if (index >= 0) {
      ForgetCurrent(*list, static_cast<size_t>(index));
      // Never deletes, because the owner keeps the action and its destructor may be the caller.
      RemoveAt(*list, static_cast<size_t>(index), false);
      return 1;
    }
  }
  return 0;
}

void FCScheduler::Admit()
{
  std::vector<FCAction*> arrivals;
  {
    FCMutexLock guard(m_waitingLock);
    // Swapping keeps the lock short. Actions registered from now on wait for a later pass.
    arrivals.swap(m_waiting);
  }
  for (size_t i = 0; i < arrivals.size(); ++i) {
    FCLOG_AT(kSchedulerSource, __LINE__, 16,
             "FCScheduler::Run: Adding new Action myActionsWaitingLine size = " << (arrivals.size() - i));
    FCAction* action = arrivals[i];
    std::vector<FCAction*>& list = action->GetPriority() == HighPriority ? m_high : m_low;
    int sequence = action->GetExecutionSequence();
    size_t pos = list.size();
    // Lists run in ascending sequence, equal numbers in order of arrival, negative numbers last.
    // Into 1, 5, -1 a new 3 goes to index 1, a new 5 to index 2, and a new -1 to the end.
    if (sequence >= 0) {
      for (size_t j = 0; j < list.size(); ++j) {
        int other = list[j]->GetExecutionSequence();
        if (other > sequence || other < 0) {
          pos = j;
          break;
        }
      }
    }
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(pos), action);
    // An insertion before the resume point shifts it, so the action whose turn was next keeps its
    // turn.
    if (&list == &m_low && static_cast<int>(pos) < m_lowResume)
      ++m_lowResume;
  }
}

void FCScheduler::RunAction(FCAction* action, bool)
{
  // Set by ForgetCurrent when the action destroys itself while running. Once it is true the
  // pointer is dead, which is why it is checked after PreRun and again before the result is used.
  m_currentGone = false;
  int result = 1;
  try {
    action->PreRun();
    if (m_currentGone)
      return;
    result = action->Run();
  } catch (...) {
    // One failing action must not end the scheduler: it is reported and
    // stays registered for its next turn.
    FCThrowableHandler::Instance().HandleCurrentException("FCScheduler::RunAction");
    return;
  }
  // A result of 0 from Run means the action is finished. It is only marked here, since the pass is
  // still walking the list.
  if (!m_currentGone && result == 0)
    DeregisterAction(*action);
}

int FCScheduler::RunOnce()
{
  // Held for the whole pass, including the actions' own code, so other threads that change or read
  // the lists wait until it ends.
  TsaLockGuard pass(m_passLock);
  m_thread.store(pthread_self());
  m_inPass.store(true);
  // Taken before admission and the high pass, so the time those use comes out of the budget for
  // low actions.
  const uint64_t deadline = FCClock::NowMicroseconds() + static_cast<uint64_t>(m_lowBudget.load()) * 1000u;

  if (m_admission.exchange(0))
    Admit();

  // High pass: every due action once, in list order.
  for (m_currentHigh = 0; m_currentHigh < static_cast<int>(m_high.size()); ++m_currentHigh) {
    FCAction* action = m_high[static_cast<size_t>(m_currentHigh)];
    if (!action->IsToBeRemoved() && !action->IsSuspended() && action->IsDue())
      RunAction(action, true);
  }
  m_currentHigh = -1;

  // Low pass: in turn from where the last tick stopped, within the budget.
  int pos = m_lowResume;
  if (pos < 0 || pos >= static_cast<int>(m_low.size()))
    pos = 0;
  int looked = 0;
  while (looked < static_cast<int>(m_low.size())) {
    // The budget is checked between actions; one that is running is not interrupted.
    if (FCClock::NowMicroseconds() > deadline)
      break;
    if (pos >= static_cast<int>(m_low.size()))
      pos = 0;
    m_currentLow = pos;
    FCAction* action = m_low[static_cast<size_t>(pos)];
    if (!action->IsToBeRemoved() && !action->IsSuspended() && action->IsDue()) {
      // The count starts over after each run, so the loop ends when a full round finds nothing due
      // or the budget is spent. An action that stays due can therefore run several times in one
      // pass.
      looked = 0;
      RunAction(action, false);
    } else {
      ++looked;
    }
    // Continues from m_currentLow and not from pos, because the action may have removed entries
    // and shifted the list.
    pos = m_currentLow + 1;
    if (pos >= static_cast<int>(m_low.size()))
      pos = 0;
  }
  m_currentLow = -1;
  m_lowResume = pos;

  // Runs after both current indexes are back at -1, so removals have no walk to correct.
  GarbageCollector();
  m_inPass.store(false);
  return 1;
}

void FCScheduler::GarbageCollector()
{
  // RunOnce already holds this lock when it calls here, so the lock has to be recursive.
  TsaLockGuard pass(m_passLock);
  for (size_t i = 0; i < m_high.size(); ++i) {
    FCAction* action = m_high[i];
    if (action->IsToBeRemoved()) {
      FCLOG_AT(kSchedulerSource, __LINE__, 16,
               "GarbageCollector() removing HIGH prio action " << static_cast<const char*>(action->GetActionName()));
      RemoveAt(m_high, i, action->IsAutoDeleting() != 0);
      // The return after the first hit limits each call to one removal or move and avoids walking
      // on through a changed list. Further candidates wait for later passes, and low actions wait
      // until no high one qualifies.
      return;
    }
    if (action->GetPriority() != HighPriority || action->IsExecSequenceChanged()) {
      // A changed priority or sequence is handled by taking the action out undeleted and
      // registering it again. The next admission then picks the list and position from the current
      // values.
      RemoveAt(m_high, i, false);
      action->Register();
      return;
    }
  }
  for (size_t i = 0; i < m_low.size(); ++i) {
    FCAction* action = m_low[i];
    if (action->IsToBeRemoved()) {
      FCLOG_AT(kSchedulerSource, __LINE__, 16,
               "GarbageCollector() removing LOW prio action " << static_cast<const char*>(action->GetActionName()));
      RemoveAt(m_low, i, action->IsAutoDeleting() != 0);
      return;
    }
    if (action->GetPriority() == HighPriority || action->IsExecSequenceChanged()) {
      RemoveAt(m_low, i, false);
      action->Register();
      return;
    }
  }
}

void FCScheduler::FinalGarbageCollector()
{
  TsaLockGuard pass(m_passLock);
  std::vector<FCAction*> waiting;
  {
    FCMutexLock guard(m_waitingLock);
    // Emptied first, so the loop works on a private copy and the waiting lock is not held while
    // actions are deleted.
    waiting.swap(m_waiting);
  }
  for (FCAction* action : waiting) {
    const char* name = action->GetActionName();
    // Cleared before any delete, so the destructor does not search the scheduler again. Actions
    // without auto-delete are only released and stay with their owner.
    action->m_registered.store(0);
    if (action->IsAutoDeleting()) {
      FCLOG_AT(kSchedulerSource, __LINE__, 16, "FinalGarbageCollector() remove AND delete WAITING action " << name);
      delete action;
    } else {
      FCLOG_AT(kSchedulerSource, __LINE__, 16, "FinalGarbageCollector() ONLY remove WAITING action " << name);
    }
  }
  struct {
    std::vector<FCAction*>* list;
    const char* deleteText;
    const char* removeText;
  } lists[] = {
      {&m_high, "FinalGarbageCollector() remove AND delete HIGH prio action ",
       "FinalGarbageCollector() ONLY remove HIGH prio action "},
      {&m_low, "FinalGarbageCollector() remove AND delete LOW prio action ",
       "FinalGarbageCollector() ONLY remove LOW prio action "},
  };
  for (auto& entry : lists) {
    std::vector<FCAction*> actions;
    // The member list is empty before any destructor runs, so one that calls back into the
    // scheduler cannot alter the vector being walked.
    actions.swap(*entry.list);
    for (FCAction* action : actions) {
      const char* name = action->GetActionName();
      action->m_registered.store(0);
      if (action->IsAutoDeleting()) {
        FCLOG_AT(kSchedulerSource, __LINE__, 16, entry.deleteText << name);
        delete action;
      } else {
        FCLOG_AT(kSchedulerSource, __LINE__, 16, entry.removeText << name);
      }
    }
  }
}

int FCScheduler::GetTimeOfDay(struct timeval* tv, struct timezone* tz)
{
  if (tv != nullptr) {
    timespec ts;
    // Reads the real-time clock directly, so a source installed in FCClock has no effect on it.
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  if (tz != nullptr) {
    // Fills the global timezone and daylight variables used next. The former counts seconds west
    // of UTC, so 18000 gives 300 minutes.
    tzset();
    tz->tz_minuteswest = static_cast<int>(::timezone / 60);
    tz->tz_dsttime = ::daylight;
  }
  return 0;
}

int FCScheduler::PrintStats()
{
  TsaLockGuard pass(m_passLock);
  auto print = [](const std::vector<FCAction*>& list, const char* tag) {
    for (FCAction* action : list) {
      const char* name = action->GetActionName();
      // Without any measured run the minimum still holds its large starting value, so dashes are
      // printed instead.
      if (action->GetStatsCount() == 0)
        FCLOG_AT(kSchedulerSource, __LINE__, 2, tag << name << "] ---");
      else
        FCLOG_AT(kSchedulerSource, __LINE__, 2,
                 tag << name << "] avg " << action->GetAverage() << " min " << action->GetMin() << " max "
                     << action->GetMax() << " count " << action->GetStatsCount());
      // Resetting after printing makes each report cover just the runs since the previous one.
      action->ResetClock();
    }
  };
  print(m_high, "HPAction [");
  print(m_low, "LPAction [");
  return 1;
}
