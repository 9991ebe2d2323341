// One-shot and repeating timers. All running timers sit in one list sorted by
// expiry; the periodic action FCTimerThread processes it, so every callback
// runs on the thread that runs the scheduler, one at a time.
#pragma once

#include <basekit/fcScheduler.h>

#include <ptlib/notifier.h>
#include <ptlib/ptime.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

class FCTimerList;

// The PTime part holds the expiry on the scheduler clock (FCClock).
class FCTimer : public PTime {
  PCLASSINFO(FCTimer, PTime);

 public:
  explicit FCTimer(long milliseconds = 0, int seconds = 0, int minutes = 0, int hours = 0, int days = 0);
  explicit FCTimer(const PTimeInterval& interval);
  ~FCTimer() override;
  FCTimer(const FCTimer&) = delete;
  FCTimer& operator=(const FCTimer&) = delete;

  // These take the timer lock and StartRunning releases it: the lock passes
  // between calls, which the analysis cannot follow.
  virtual void SetInterval(int64_t milliseconds = 0, long seconds = 0, long minutes = 0, long hours = 0,
                           int days = 0) TSA_NO_ANALYSIS;
  virtual void OnTimeout();

  void SetNotifier(const PNotifier& notifier);
  PNotifier GetNotifier() const;
  PTimeInterval GetResetTime() const;

  void RunContinuous(const PTimeInterval& interval) TSA_NO_ANALYSIS;
  FCTimer& operator=(unsigned long milliseconds) TSA_NO_ANALYSIS;
  FCTimer& operator=(const PTimeInterval& interval) TSA_NO_ANALYSIS;
  void Reset() TSA_NO_ANALYSIS;
  void Stop();

  bool IsRunning() const { return m_state.load() != 0; }
  bool IsPaused() const { return false; }
  bool IsFuture_UsecPrecision() const;
  bool IsOneShot() const { return m_oneShot.load() != 0; }
  // Expiry on the scheduler clock, microseconds.
  uint64_t GetExpiryMicroseconds() const { return m_expiry.load(); }

 private:
  friend class FCTimerList;
  typedef std::pair<uint64_t, uint64_t> Key;  // expiry, start sequence

  void StartRunning(int oneShot) TSA_NO_ANALYSIS;  // timer lock held; released at the end
  // Pass lock held; takes the timer lock and releases it on each path, through
  // StartRunning on one.
  void Process(int64_t& waitMs) TSA_NO_ANALYSIS;

  PNotifier m_notifier;  // guarded by the timer lock
  std::atomic<int64_t> m_resetMs{0};
  std::atomic<int> m_oneShot{1};
  std::atomic<int> m_state{0};  // 0 stopped, 1 started, 2 seen by a pass
  FCTimerList* m_list;
  std::atomic<uint64_t> m_expiry{0};
  Key m_key{0, 0};  // guarded by the list lock
  bool m_inList = false;  // guarded by the list lock
};

class FCTimerList {
 public:
  static FCTimerList& Instance();
  static FCTimerList* pInstance() { return &Instance(); }

  // Fires what is due; answers the time until the next expiry.
  PTimeInterval Process();
  int GetTideMark() const { return m_tideMark.load(); }
  size_t GetSize();

 private:
  friend class FCTimer;
  FCTimerList() = default;
  void Insert(FCTimer* timer);  // list lock taken inside
  void Remove(FCTimer* timer);  // list lock taken inside

  TsaRecursiveMutex m_listLock;
  TsaRecursiveMutex m_timerLock;
  TsaRecursiveMutex m_passLock;
  std::map<FCTimer::Key, FCTimer*> m_timers TSA_GUARDED_BY(m_listLock);
  uint64_t m_nextSequence TSA_GUARDED_BY(m_listLock) = 0;
  FCTimer* m_processing TSA_GUARDED_BY(m_passLock) = nullptr;
  std::atomic<int> m_tideMark{0};
};

class FCTimerThread : public FCPeriodicAction {
  PCLASSINFO(FCTimerThread, FCPeriodicAction);

 public:
  static FCTimerThread& Instance();

  int Run() override;
  int IsDue() override;
  virtual void Main();
  virtual void Start() {}
  virtual void Init() { m_stop.store(0); }
  virtual void Wait() {}
  virtual void Stop() { m_stop.store(1); }
  // Undoes Stop: the action runs again, registered anew with the scheduler
  // once Stop has taken it out (a stop the scheduler has not acted on yet is
  // simply withdrawn).
  void Restart();
  void Activate() { m_activation.store(1); }

 private:
  FCTimerThread();
  std::atomic<int> m_stop{0};
  std::atomic<int> m_activation{0};
};
