// Mutual exclusion in the PTLib shape.
//
// PMutex is recursive: the thread that holds it may take it again and must
// release it as often as it took it. PReadWriteMutex lets many readers in at
// once and one writer alone; a thread that holds the write lock may also take
// read locks (and nested write locks), and a reader may take further read locks
// even while a writer waits. A reader asking for the write lock waits until
// it is the only reader; two readers doing so at once would wait for ever.
#pragma once

#include <ptlib/object.h>
#include <ptlib/ptime.h>
#include <ptlib/threadsafety.h>
#include <ptlib/tsamutex.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>

// Anything that can be waited for and signalled (mutexes, sync points, semaphores).
class PSync : public PObject {
  PCLASSINFO(PSync, PObject);

 public:
  virtual void Wait() = 0;
  // Wait at most the given time; true when the wait succeeded.
  virtual bool Wait(const PTimeInterval& timeout) = 0;
  virtual void Signal() = 0;

 protected:
  PSync() = default;
  PSync(const PSync&) : PObject() {}
  PSync& operator=(const PSync&) { return *this; }
};

class TSA_CAPABILITY("mutex") PMutex : public PSync {
  PCLASSINFO(PMutex, PSync);

 public:
  PMutex();
  // A copy is a new, unlocked mutex: objects holding a mutex stay copyable.
  PMutex(const PMutex&);
  PMutex& operator=(const PMutex&) { return *this; }
  ~PMutex() override;

  // Block until the mutex is ours.
  void Wait() override TSA_ACQUIRE();
  // Wait at most the given time; true when the mutex is now ours.
  bool Wait(const PTimeInterval& timeout) override TSA_TRY_ACQUIRE(true);
  void Signal() override TSA_RELEASE();
  // True when a Wait would block right now (another thread holds it).
  bool WillBlock() const;
  bool Try() TSA_TRY_ACQUIRE(true) { return Wait(PTimeInterval(0)); }

  // std::lock_guard / std::unique_lock compatible names.
  void Lock() TSA_ACQUIRE() { Wait(); }
  void Unlock() TSA_RELEASE() { Signal(); }
  void lock() TSA_ACQUIRE() { Wait(); }
  void unlock() TSA_RELEASE() { Signal(); }
  bool try_lock() TSA_TRY_ACQUIRE(true) { return Try(); }

 private:
  mutable pthread_mutex_t m_mutex;
};

typedef PMutex PTimedMutex;
typedef PMutex PCriticalSection;

// Holds a PMutex (or any PSync) for the life of the object. With wait
// false the caller holds the mutex already and hands it over.
class TSA_SCOPED_CAPABILITY PWaitAndSignal {
 public:
  explicit PWaitAndSignal(const PMutex& mutex, bool wait = true) TSA_ACQUIRE(mutex)
      : m_mutex(const_cast<PMutex&>(mutex))
  {
    if (wait)
      m_mutex.Wait();
  }
  explicit PWaitAndSignal(const PSync& sync, bool wait = true) : m_mutex(const_cast<PSync&>(sync))
  {
    if (wait)
      m_mutex.Wait();
  }
  ~PWaitAndSignal() TSA_RELEASE() { m_mutex.Signal(); }
  PWaitAndSignal(const PWaitAndSignal&) = delete;
  PWaitAndSignal& operator=(const PWaitAndSignal&) = delete;

 private:
  PSync& m_mutex;
};

class TSA_CAPABILITY("mutex") PReadWriteMutex : public PObject {
  PCLASSINFO(PReadWriteMutex, PObject);

 public:
  PReadWriteMutex() = default;
  PReadWriteMutex(const PReadWriteMutex&) : PObject() {}
  PReadWriteMutex& operator=(const PReadWriteMutex&) { return *this; }
  ~PReadWriteMutex() override = default;

  void StartRead() TSA_ACQUIRE_SHARED();
  void EndRead() TSA_RELEASE_SHARED();
  void StartWrite() TSA_ACQUIRE();
  void EndWrite() TSA_RELEASE();

  // Number of threads currently reading (for diagnostics).
  unsigned GetReaderCount() const;
  bool IsWriteLocked() const;

 private:
  struct Nesting {
    unsigned reads = 0;
    unsigned writes = 0;
  };

  mutable TsaMutex m_mutex;
  std::condition_variable m_changed;
  std::map<std::thread::id, Nesting> m_holders TSA_GUARDED_BY(m_mutex);
  unsigned m_readers = 0;  // threads holding at least one read lock
  unsigned m_waitingWriters = 0;
  bool m_writerActive = false;
  std::thread::id m_writer;
};

class TSA_SCOPED_CAPABILITY PReadWaitAndSignal {
 public:
  explicit PReadWaitAndSignal(const PReadWriteMutex& rw, bool start = true) TSA_ACQUIRE_SHARED(rw)
      : m_rw(const_cast<PReadWriteMutex&>(rw))
  {
    if (start)
      m_rw.StartRead();
  }
  ~PReadWaitAndSignal() TSA_RELEASE() { m_rw.EndRead(); }
  PReadWaitAndSignal(const PReadWaitAndSignal&) = delete;
  PReadWaitAndSignal& operator=(const PReadWaitAndSignal&) = delete;

 private:
  PReadWriteMutex& m_rw;
};

class TSA_SCOPED_CAPABILITY PWriteWaitAndSignal {
 public:
  explicit PWriteWaitAndSignal(const PReadWriteMutex& rw, bool start = true) TSA_ACQUIRE(rw)
      : m_rw(const_cast<PReadWriteMutex&>(rw))
  {
    if (start)
      m_rw.StartWrite();
  }
  ~PWriteWaitAndSignal() TSA_RELEASE() { m_rw.EndWrite(); }
  PWriteWaitAndSignal(const PWriteWaitAndSignal&) = delete;
  PWriteWaitAndSignal& operator=(const PWriteWaitAndSignal&) = delete;

 private:
  PReadWriteMutex& m_rw;
};
