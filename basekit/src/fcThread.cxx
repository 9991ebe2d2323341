// Threads, locks and the C mutex over POSIX.
#include <basekit/fcThread.h>
#include <ptlib/tsamutex.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <new>
#include <sys/syscall.h>
#include <unistd.h>

struct TSA_CAPABILITY("mutex") fc_c_mutex {
  pthread_mutex_t mutex;
  int valid;
};

extern "C" fc_c_mutex_t* fc_c_mutex_create(void)
{
  // calloc leaves valid at 0, so a failed attribute init needs no further step to mark the mutex
  // as unusable.
  fc_c_mutex_t* h = static_cast<fc_c_mutex_t*>(std::calloc(1, sizeof(fc_c_mutex_t)));
  if (h == nullptr)
    return nullptr;
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) == 0) {
    // A thread may lock again while holding the mutex, and must then unlock it as many times.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    h->valid = pthread_mutex_init(&h->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
  }
  return h;  // a holder without a mutex locks as a no-op
}

extern "C" int fc_c_mutex_lock(fc_c_mutex_t* h) TSA_NO_ANALYSIS
{
  if (h == nullptr)
    return -1;
  if (h->valid)
    pthread_mutex_lock(&h->mutex);
  return 0;
}

extern "C" int fc_c_mutex_unlock(fc_c_mutex_t* h) TSA_NO_ANALYSIS
{
  if (h == nullptr)
    return -1;
  if (h->valid)
    pthread_mutex_unlock(&h->mutex);
  return 0;
}

extern "C" int fc_c_mutex_destroy(fc_c_mutex_t* h)
{
  if (h == nullptr)
    return -1;
  if (h->valid)
    pthread_mutex_destroy(&h->mutex);
  std::free(h);
  return 0;
}

// This is the kernel's thread number, as system tools show it, not the pthread handle.
uint32_t FCGetThreadId()
{
  return static_cast<uint32_t>(::syscall(SYS_gettid));
}

// ---------------------------------------------------------------- FCSyncPoint

int FCSyncPoint::Signal()
{
  {
    TsaLockGuard guard(m_cs);
    ++m_count;
  }
  // Notified after the lock is dropped, so the woken thread does not block on it at once. The
  // count keeps signals that come before any waiter: three Signals let three Waits through.
  m_event.notify_one();
  return 1;
}

int FCSyncPoint::Wait()
{
  TsaUniqueLock<TsaRecursiveMutex> lock(m_cs);
  m_event.wait(lock, [this]() TSA_REQUIRES(m_cs) { return m_count > 0; });
  --m_count;
  return 1;
}

// Returns 0 on a timeout and then consumes no signal.
int FCSyncPoint::TimedWait(unsigned milliseconds)
{
  TsaUniqueLock<TsaRecursiveMutex> lock(m_cs);
  if (!m_event.wait_for(lock, std::chrono::milliseconds(milliseconds),
                        [this]() TSA_REQUIRES(m_cs) { return m_count > 0; }))
    return 0;
  --m_count;
  return 1;
}

int FCSyncPoint::GetCount()
{
  TsaLockGuard guard(m_cs);
  return m_count;
}

// ------------------------------------------------------------------- FCThread

FCThread::~FCThread()
{
  if (!m_hasThread)
    return;
  // A routine may destroy its own wrapper, and a thread cannot join itself, so it is detached. In
  // every other case destruction blocks until the routine returns.
  if (pthread_equal(m_handle, pthread_self()))
    pthread_detach(m_handle);
  else
    pthread_join(m_handle, nullptr);
}

namespace {
// What the new thread runs, handed over on the heap so the wrapper may go
// away before the thread has started.
struct StartBlock {
  FCThread::Routine routine;
  void* argument;
};
}  // namespace

void* FCThread::ThreadFunctionWithCleanUp(void* block)
{
  // Copied and freed before the routine runs, so the block is released even if the routine ends
  // through pthread_exit.
  StartBlock start = *static_cast<StartBlock*>(block);
  delete static_cast<StartBlock*>(block);
  return start.routine(start.argument);
}

int FCThread::New(Routine routine, void* argument)
{
  if (routine == nullptr)
    return 0;
  // A wrapper holds one thread at a time, so starting again first waits for the earlier routine to
  // end.
  if (m_hasThread && Wait() != 1) {
    // Called on the held thread itself: it lets itself go.
    pthread_detach(m_handle);
    m_hasThread = false;
  }
  m_routine = routine;
  m_argument = argument;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return 0;
  if (m_stackSize != 0) {
    // A requested stack below 1 MiB is raised to 1 MiB, so a caller's small
    // figure never leaves a thread short of stack.
    size_t size = m_stackSize < (1u << 20) ? (1u << 20) : m_stackSize;
    pthread_attr_setstacksize(&attr, size);
  }
  StartBlock* block = new StartBlock{routine, argument};
  int rc = pthread_create(&m_handle, &attr, &FCThread::ThreadFunctionWithCleanUp, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the block over, so it still belongs to this call.
    delete block;
    return 0;
  }
  m_hasThread = true;
  return 1;
}

int FCThread::Wait()
{
  if (!m_hasThread)
    return 1;
  if (pthread_equal(m_handle, pthread_self()))
    return 0;  // a thread cannot wait for itself
  if (pthread_join(m_handle, nullptr) != 0)
    return 0;
  // Cleared so that neither the destructor nor a later Wait joins the same handle twice.
  m_hasThread = false;
  return 1;
}

// ------------------------------------------------------------ FCWaitableTimer

static uint64_t MonotonicNow100ns()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

int FCWaitableTimer::Start(unsigned microseconds)
{
  // Counted in units of 100 ns: 20000 us give 200000. The longest period accepted is 214748364 us,
  // about 214 s.
  uint64_t period = static_cast<uint64_t>(microseconds) * 10u;
  if (period > 0x7FFFFFFFu)
    return -1;  // outside the signed 32-bit period
  m_period = static_cast<int32_t>(period);
  m_due = MonotonicNow100ns() + static_cast<uint64_t>(m_period);
  m_started = true;
  return 0;
}

int FCWaitableTimer::Wait()
{
  if (!m_started)
    return 0;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(m_due / 10000000ull);
  ts.tv_nsec = static_cast<long>((m_due % 10000000ull) * 100u);
  // clock_nanosleep returns its error instead of setting errno. The wake time is absolute, so
  // going back to sleep after a signal does not lengthen the wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
  // Steps from the previous due time, not from now, so lateness does not add up: with a 20 ms
  // period, a wait due at 100 ms that returns at 103 is followed by one due at 120. A caller far
  // behind gets immediate returns until it has caught up.
  m_due += static_cast<uint64_t>(m_period);
  return 1;
}
