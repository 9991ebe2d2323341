// Threads and locks of the foundation library: FCMutex (recursive),
// FCSyncPoint (counting wake-up point), FCThread (plain function thread),
// FCWaitableTimer (drift-free periodic sleeper).
#pragma once

#include <basekit/fcCMutex.h>

#include <ptlib/threadsafety.h>
#include <ptlib/tsamutex.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>

// A recursive lock. Wait/Signal are Lock/Unlock through the virtual table,
// so a derived class that overrides Lock/Unlock is honoured.
class TSA_CAPABILITY("mutex") FCMutex {
 public:
  FCMutex() = default;
  virtual ~FCMutex() = default;
  FCMutex(const FCMutex&) = delete;
  FCMutex& operator=(const FCMutex&) = delete;

  virtual int Lock() TSA_ACQUIRE() TSA_NO_ANALYSIS
  {
    m_cs.lock();
    return 1;
  }
  virtual int Unlock() TSA_RELEASE() TSA_NO_ANALYSIS
  {
    m_cs.unlock();
    return 1;
  }
  virtual int Wait() TSA_ACQUIRE() { return Lock(); }
  virtual int Signal() TSA_RELEASE() { return Unlock(); }

  // BasicLockable, so std::lock_guard / std::unique_lock work on it (but
  // only FCMutexLock is seen by the thread-safety analysis).
  void lock() TSA_ACQUIRE() { Lock(); }
  void unlock() TSA_RELEASE() { Unlock(); }

 protected:
  TsaRecursiveMutex m_cs;
};

// Holds an FCMutex for the life of the object.
class TSA_SCOPED_CAPABILITY FCMutexLock {
 public:
  explicit FCMutexLock(FCMutex& mutex) TSA_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~FCMutexLock() TSA_RELEASE() { m_mutex.Unlock(); }
  FCMutexLock(const FCMutexLock&) = delete;
  FCMutexLock& operator=(const FCMutexLock&) = delete;

 private:
  FCMutex& m_mutex;
};

// Counting wake-up point: each Signal releases exactly one Wait, whether the
// Signal comes before or after the Wait. Lock/Unlock guard the count.
class FCSyncPoint : public FCMutex {
 public:
  FCSyncPoint() = default;
  ~FCSyncPoint() override = default;

  // Not lock operations: the count is taken and given under the lock.
  int Wait() override TSA_NO_ANALYSIS;
  int Signal() override TSA_NO_ANALYSIS;
  // Waits at most `milliseconds`; 1 when a signal was taken, 0 on time-out.
  int TimedWait(unsigned milliseconds);
  int GetCount();

 private:
  int m_count TSA_GUARDED_BY(m_cs) = 0;
  std::condition_variable_any m_event;
};

// Thin thread wrapper around one plain function with one argument.
class FCThread {
 public:
  typedef void* (*Routine)(void*);

  FCThread() = default;
  // Waits for a thread still held to end (stopping it is the owner's work,
  // by flag + wake, before the wrapper goes): no thread ever runs on after
  // the object that started it. Only a thread destroying its own wrapper
  // lets itself go, as it can touch nothing of the wrapper afterwards.
  ~FCThread();
  FCThread(const FCThread&) = delete;
  FCThread& operator=(const FCThread&) = delete;

  void SetInitialStackSize(unsigned bytes) { m_stackSize = bytes; }
  // Starts routine(argument) on a new thread; 1 when started, else 0. A
  // thread started before and still held is waited for first.
  int New(Routine routine, void* argument);
  // Waits for the thread to end; 1 (also when there is no thread), 0 on failure.
  int Wait();
  bool HasThread() const { return m_hasThread; }

  static void* ThreadFunctionWithCleanUp(void* startBlock);

 private:
  pthread_t m_handle{};
  bool m_hasThread = false;
  unsigned m_stackSize = 0;
  Routine m_routine = nullptr;
  void* m_argument = nullptr;
};

// Periodic timer: ticks spaced by the period measured from the previous due
// time, not from the wake-up, so lateness does not accumulate.
class FCWaitableTimer {
 public:
  FCWaitableTimer() = default;
  virtual ~FCWaitableTimer() = default;

  // 0 on success, -1 on failure.
  int Start(unsigned microseconds);
  // Sleeps until the next due time, then advances it by one period.
  int Wait();

  uint64_t GetDueTime() const { return m_due; }  // 100 ns units, monotonic
  int32_t GetPeriod() const { return m_period; }  // 100 ns units

 private:
  bool m_started = false;
  uint64_t m_due = 0;  // absolute due time in 100-nanosecond units
  int32_t m_period = 0;  // 100-nanosecond units
};

// Kernel thread id of the calling thread (as shown in log lines).
uint32_t FCGetThreadId();
