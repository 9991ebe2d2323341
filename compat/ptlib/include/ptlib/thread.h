// Threads in the PTLib shape, on POSIX threads.
//
// A PThread is created suspended; Resume starts Main on a new thread.
// Restart runs Main again once it has ended. Terminate never kills: it only
// records the request (subclasses end Main by their own flags), so a thread
// always leaves Main on its own. An auto-delete thread deletes its object when
// Main returns; any other thread is waited for by WaitForTermination or, at
// the latest, by its destructor.
//
// Names: a name may hold one printf-style integer directive ("IAX2Proc:%08x",
// "Framer:%0x"); it is filled with the thread's kernel id when the thread
// starts. The full name is kept for logs; the operating system only takes 15
// bytes, so only that copy is cut short.
//
// Stack sizes are hints: a thread gets at least 1 MiB (normally the platform
// default, which is larger).
#pragma once

#include <ptlib/notifier.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>
#include <ptlib/ptime.h>
#include <ptlib/tsamutex.h>

#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <string>

class PThread : public PObject {
  PCLASSINFO(PThread, PObject);

 public:
  enum Priority { LowestPriority, LowPriority, NormalPriority, HighPriority, HighestPriority, NumPriorities };

  enum AutoDeleteFlag {
    AutoDeleteThread,  // the object deletes itself when Main returns
    NoAutoDeleteThread  // the owner deletes it (after WaitForTermination)
  };

  explicit PThread(PINDEX stackSize, AutoDeleteFlag deletion = AutoDeleteThread, Priority priority = NormalPriority,
                   const PString& threadName = PString());
  // Waits for a thread that is still running (never kills it).
  ~PThread() override;
  PThread(const PThread&) = delete;
  PThread& operator=(const PThread&) = delete;

  void PrintOn(std::ostream& strm) const override;  // the thread name

  // The body of the thread.
  virtual void Main() = 0;

  // Starts a suspended thread; does nothing to a thread that runs or ended.
  virtual void Resume();
  // Suspend(false) is Resume(). Suspending a running thread is not supported:
  // it is refused and logged (threads stop by their own flags).
  virtual void Suspend(bool susp = true);
  // Runs Main again after it ended (or for the first time). Does nothing
  // while Main is still running.
  virtual void Restart();
  // Records that the thread should end; never interrupts it. Subclasses end
  // Main by their own flags and may override this to set them.
  virtual void Terminate();
  // True when Terminate was called since the last start.
  bool IsTerminationRequested() const;
  // True when Main is not running (never started, or ended).
  virtual bool IsTerminated() const;
  // True until the thread is started for the first time.
  virtual bool IsSuspended() const;

  // Waits until Main has ended (returns at once for a thread never started,
  // and when called by the thread itself).
  void WaitForTermination() const;
  // As above, at most the given time; true when the thread has ended.
  bool WaitForTermination(const PTimeInterval& maxWait) const;

  // Priorities map onto the Linux nice value of the thread, relative to the
  // process's own; a refusal by the system is logged, never fatal.
  virtual void SetPriority(Priority priority);
  virtual Priority GetPriority() const;

  // With AutoDeleteThread on a thread whose Main has already returned, the
  // object is deleted at once (after its thread is joined): the caller gives
  // it up either way.
  virtual void SetAutoDelete(AutoDeleteFlag deletion = AutoDeleteThread);
  void SetNoAutoDelete() { SetAutoDelete(NoAutoDeleteThread); }
  bool IsAutoDelete() const;

  // The full name (pattern filled in once the thread runs).
  virtual PString GetThreadName() const;
  // A new name or name pattern; applied to the running thread at once.
  virtual void SetThreadName(const PString& name);

  // Kernel thread id of this thread (0 while it is not running).
  unsigned GetThreadId() const;
  // Kernel thread id (gettid) of the calling thread.
  static unsigned GetCurrentThreadId();

  // The PThread of the calling thread. Threads not created through PThread
  // (the main thread, library threads) get a stand-in object of their own.
  static PThread* Current();

  // Creates and starts a thread that calls notifier(thread, parameter).
  // With AutoDeleteThread the returned pointer is only valid while it runs.
  static PThread* Create(const PNotifier& notifier, INT parameter = 0, AutoDeleteFlag deletion = AutoDeleteThread,
                         Priority priority = NormalPriority, const PString& threadName = PString(),
                         PINDEX stackSize = 65536);

  static void Sleep(const PTimeInterval& delay);
  static void Yield();

  // Fills the first integer directive of a name pattern with id ("%%" gives "%").
  static PString FormatName(const PString& pattern, unsigned id);

 protected:
  // For the stand-in objects of threads not made by PThread.
  struct ExternalTag {};
  explicit PThread(ExternalTag);

 private:
  enum class State { NotStarted, Running, Finished };

  static void* StartRoutine(void* arg);
  void StartLocked(TsaUniqueLock<TsaMutex>& lock) TSA_REQUIRES(m_mutex);
  void JoinIfNeeded();
  void ApplyPriority(unsigned tid, Priority priority) const;
  void ApplyOsName(pthread_t handle, const std::string& name) const;

  mutable TsaMutex m_mutex;
  mutable std::condition_variable m_stateChanged;
  mutable TsaMutex m_joinMutex;  // serialises pthread_join of m_handle

  State m_state TSA_GUARDED_BY(m_mutex) = State::NotStarted;
  bool m_terminateRequested TSA_GUARDED_BY(m_mutex) = false;
  bool m_joinable = false;  // guarded by m_mutex and m_joinMutex
  bool m_external = false;
  AutoDeleteFlag m_autoDelete TSA_GUARDED_BY(m_mutex);
  Priority m_priority TSA_GUARDED_BY(m_mutex);
  std::string m_namePattern TSA_GUARDED_BY(m_mutex);
  std::string m_name TSA_GUARDED_BY(m_mutex);
  unsigned m_tid TSA_GUARDED_BY(m_mutex) = 0;
  mutable unsigned m_waiters TSA_GUARDED_BY(m_mutex) = 0;  // threads in WaitForTermination
  size_t m_stackSize;
  pthread_t m_handle TSA_GUARDED_BY(m_mutex){};
};
