// Cooperative scheduler: prioritised actions and periodic actions run on the
// one thread that calls FCScheduler::Run (or RunOnce).
#pragma once

#include <ptlib/threadsafety.h>

#include <basekit/fcThread.h>

#include <ptlib/object.h>
#include <ptlib/pstring.h>
#include <ptlib/ptime.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sys/time.h>
#include <vector>

// The clock of the scheduler, its periodic actions and the timers:
// microseconds on CLOCK_MONOTONIC. Tests may install their own source.
namespace FCClock {
typedef uint64_t (*Source)();
uint64_t NowMicroseconds();
uint64_t MonotonicMicroseconds();
// Installs a clock source (nullptr restores the monotonic clock). Install it
// before the scheduler thread runs.
void SetSource(Source source);
// The current clock value as a PTime (microseconds since the clock's origin).
PTime Now();
}  // namespace FCClock

// A unit of work of the scheduler. Destroying a registered action takes it
// out of the scheduler. An owner that destroys an action on a thread other
// than the scheduler's while the scheduler runs calls
// FCScheduler::Instance().RemoveAction(this) first (at the start of its own
// destructor): that waits for the pass in progress, so the action is never
// run half-destroyed. Do not call it while holding a lock that a running
// action may wait for. Likewise a derived action created while the scheduler
// thread runs is constructed with registerNow = 0 and calls Register() at the
// end of its own constructor, so it is never run half-built.
class FCAction : public PObject {
  PCLASSINFO(FCAction, PObject);

 public:
  enum Priority : int { HighPriority = 0, LowPriority = 1 };

  FCAction(const PString& name = "FCAction", int registerNow = 1, Priority priority = LowPriority,
           int executionSequence = -1, int autoDelete = 1);
  ~FCAction() override;

  void PrintOn(std::ostream& strm) const override;

  virtual void PreRun() {}
  // 0 asks the scheduler to remove the action.
  virtual int Run() = 0;
  virtual int IsDue() { return 1; }
  virtual void Register();
  virtual int DeregisterImmediately();
  virtual void SetActionName(const PString& name) { m_name = name; }
  virtual void SetToBeRemoved(int remove) { m_toBeRemoved.store(remove); }
  virtual void SetPriority(Priority priority) { m_priority.store(priority); }
  virtual void SetExecutionSequence(int sequence);
  virtual void Destroy() { SetToBeRemoved(1); }

  const PString& GetActionName() const { return m_name; }
  Priority GetPriority() const { return m_priority.load(); }
  int GetExecutionSequence() const { return m_sequence.load(); }
  int IsExecSequenceChanged() const { return m_sequenceChanged.load(); }
  int IsToBeRemoved() const { return m_toBeRemoved.load(); }
  int IsAutoDeleting() const { return m_autoDelete; }
  void Suspend() { m_suspended.store(1); }
  void Resume() { m_suspended.store(0); }
  int IsSuspended() const { return m_suspended.load(); }

  void ResetClock();
  void StartClock();
  void StopClock();
  uint64_t GetMin() const { return m_min; }
  uint64_t GetMax() const { return m_max; }
  uint64_t GetAverage() const { return m_count == 0 ? 0 : m_total / static_cast<uint64_t>(m_count); }
  int GetStatsCount() const { return m_count; }

 protected:
  friend class FCScheduler;
  void ClearSequenceChanged() { m_sequenceChanged.store(0); }

  PString m_name;
  std::atomic<int> m_toBeRemoved{0};
  std::atomic<int> m_suspended{1};
  int m_autoDelete;
  std::atomic<Priority> m_priority;
  std::atomic<int> m_sequence;
  std::atomic<int> m_sequenceChanged{0};
  uint64_t m_min = 1000000000ull;
  uint64_t m_max = 0;
  uint64_t m_clockStart = 0;
  uint64_t m_total = 0;
  int m_count = 0;
  std::atomic<int> m_registered{0};  // in the waiting line or a list
};

class FCPeriodicAction : public FCAction {
  PCLASSINFO(FCPeriodicAction, FCAction);

 public:
  FCPeriodicAction(const PString& name = "FCPeriodicAction", int registerNow = 1,
                   const PTimeInterval& period = PTimeInterval(0), Priority priority = LowPriority,
                   int executionSequence = -1, int autoDelete = 1);

  void PreRun() override { ResetTimePeriod(); }
  int Run() override { return 1; }
  int IsDue() override;
  virtual void SetTimePeriod(const PTimeInterval& period);
  virtual void ResetTimePeriod();
  PTimeInterval GetTimePeriod() const;
  // The next due time on the scheduler clock, in microseconds.
  uint64_t GetNextDueMicroseconds() const { return m_nextDue.load(); }

 protected:
  std::atomic<int64_t> m_periodMs{0};
  std::atomic<uint64_t> m_nextDue{0};
};

// Drift-free periodic sleeper on the monotonic clock.
class FCAdaptiveSleep {
 public:
  FCAdaptiveSleep();
  virtual ~FCAdaptiveSleep() = default;
  void SetSleepTime(int64_t nanoseconds);
  void Sleep();
  int64_t GetSleepTime() const { return m_nanotime; }

 private:
  int64_t m_nanotime = 0;  // sleep period
  int64_t m_frequency = 0;  // counts per second
  int64_t m_lastCount = 0;
  int64_t m_countIv = 0;  // counts per period
  int64_t m_nextDeadline = 0;  // counter value
};

class FCAdaptiveCycleTimer {
 public:
  virtual ~FCAdaptiveCycleTimer() = default;
  void SetPeriod(unsigned long low, uint64_t period);
  int IsPeriod() const;

 private:
  uint64_t m_deadline = 0;
};

class FCScheduler : public FCAction {
  PCLASSINFO(FCScheduler, FCAction);

 public:
  static FCScheduler& Instance();
  static FCScheduler* pInstance() { return &Instance(); }
  ~FCScheduler() override;

  int Run() override;  // the scheduler loop
  virtual int RunOnce();
  virtual void Init() {}
  virtual void Terminate() { m_running.store(0); }
  virtual void WaitForNextActivation() { m_sleeper.Sleep(); }
  virtual int IsReady() { return 0; }
  virtual void SetLowPriorityActive(int active) { m_lowPriorityActive = active; }
  virtual unsigned GetTimeResolutionInMiliseconds() { return m_tick.load(); }
  virtual int SetSchedulerIntervalInMs(int ms);
  virtual void GarbageCollector();
  virtual int RegisterAction(FCAction* action);
  virtual int DeregisterAction(FCAction& action);
  virtual int DeregisterActionImmediately(FCAction* action);
  virtual void FinalGarbageCollector();

  static int GetTimeOfDay(struct timeval* tv, struct timezone* tz);
  void ResetTargetTimer(unsigned long) {}
  int PrintStats();

  // The low-priority budget per tick (3 ms unless changed).
  void SetLowPriorityBudgetInMs(unsigned ms) { m_lowBudget.store(static_cast<uint16_t>(ms)); }
  int IsRunning() const { return m_running.load(); }
  // Re-arms the loop after Terminate (a new Run may follow).
  void Restart() { m_running.store(1); }

  // Snapshots of the two lists (diagnostics and tests).
  std::vector<FCAction*> GetHighPriorityActions();
  std::vector<FCAction*> GetLowPriorityActions();
  size_t GetWaitingCount();
  // Removes a registered action from the waiting line (any thread).
  bool RemoveFromWaitingLine(FCAction* action);
  // Takes an action out of the scheduler without deleting it; any thread.
  // Waits for the pass in progress. 1 when it was registered.
  int RemoveAction(FCAction* action);
  bool IsSchedulerThread() const;

 private:
  friend class FCAction;
  FCScheduler();
  void ForgetCurrent(std::vector<FCAction*>& list, size_t index);
  void Admit();
  void RunAction(FCAction* action, bool high);
  void RemoveAt(std::vector<FCAction*>& list, size_t index, bool deleteIt);
  int FindIndex(const std::vector<FCAction*>& list, const FCAction* action) const;

  std::vector<FCAction*> m_high;  // owned when auto-deleting
  std::vector<FCAction*> m_low;  // owned when auto-deleting
  std::vector<FCAction*> m_waiting TSA_GUARDED_BY(m_waitingLock);
  FCMutex m_waitingLock;
  std::atomic<int> m_admission{1};
  std::atomic<int> m_running{1};
  int m_lowPriorityActive = 0;
  std::atomic<uint16_t> m_tick{8};
  std::atomic<uint16_t> m_lowBudget{3};
  int m_currentHigh = -1;
  int m_currentLow = -1;
  int m_lowResume = 0;
  FCAdaptiveSleep m_sleeper;
  // Held for a whole pass; an action destroyed on another thread waits for it.
  TsaRecursiveMutex m_passLock;
  bool m_currentGone = false;
  std::atomic<pthread_t> m_thread{};
  std::atomic<bool> m_inPass{false};
};
