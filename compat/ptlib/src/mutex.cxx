#include <ptlib/mutex.h>
#include <ptlib/tsamutex.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

// ---------------------------------------------------------------------------
// PMutex

static void InitRecursive(pthread_mutex_t& m)
{
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m, &attr);
  pthread_mutexattr_destroy(&attr);
}

PMutex::PMutex()
{
  InitRecursive(m_mutex);
}

PMutex::PMutex(const PMutex&) : PSync()
{
  InitRecursive(m_mutex);
}

PMutex::~PMutex()
{
  pthread_mutex_destroy(&m_mutex);
}

void PMutex::Wait() TSA_NO_ANALYSIS
{
  int err = pthread_mutex_lock(&m_mutex);
  PAssert(err == 0, POperatingSystemError);
}

bool PMutex::Wait(const PTimeInterval& timeout) TSA_NO_ANALYSIS
{
  if (timeout <= 0)
    return pthread_mutex_trylock(&m_mutex) == 0;
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  PInt64 ms = timeout.GetMilliSeconds();
  deadline.tv_sec += (time_t)(ms / 1000);
  deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_mutex_timedlock(&m_mutex, &deadline) == 0;
}

void PMutex::Signal() TSA_NO_ANALYSIS
{
  int err = pthread_mutex_unlock(&m_mutex);
  PAssert(err == 0, "PMutex::Signal by a thread that does not hold the mutex");
}

bool PMutex::WillBlock() const
{
  if (pthread_mutex_trylock(&m_mutex) != 0)
    return true;
  pthread_mutex_unlock(&m_mutex);
  return false;
}

// ---------------------------------------------------------------------------
// PReadWriteMutex

// m_readers counts the threads holding at least one read lock, the writer
// included when it also reads.

void PReadWriteMutex::StartRead() TSA_NO_ANALYSIS
{
  TsaUniqueLock<TsaMutex> lock(m_mutex);
  Nesting& mine = m_holders[std::this_thread::get_id()];  // std::map: the reference stays valid
  if (mine.writes == 0 && mine.reads == 0) {
    m_changed.wait(lock, [this] { return !m_writerActive && m_waitingWriters == 0; });
  }
  // The writer reading, or a reader reading again, never blocks: otherwise a
  // waiting writer would deadlock against a nested read.
  if (mine.reads++ == 0)
    ++m_readers;
}

void PReadWriteMutex::EndRead() TSA_NO_ANALYSIS
{
  TsaLockGuard lock(m_mutex);
  auto it = m_holders.find(std::this_thread::get_id());
  if (!PAssert(it != m_holders.end() && it->second.reads > 0, "PReadWriteMutex::EndRead without StartRead"))
    return;
  Nesting& mine = it->second;
  if (--mine.reads > 0)
    return;
  --m_readers;
  if (mine.writes == 0)
    m_holders.erase(it);
  m_changed.notify_all();
}

void PReadWriteMutex::StartWrite() TSA_NO_ANALYSIS
{
  TsaUniqueLock<TsaMutex> lock(m_mutex);
  std::thread::id self = std::this_thread::get_id();
  Nesting& mine = m_holders[self];
  if (mine.writes > 0) {
    ++mine.writes;
    return;
  }
  // A reader taking the write lock waits until it is the only reader left.
  // (Two readers doing that at once would wait for each other for ever.)
  unsigned ownReads = mine.reads > 0 ? 1 : 0;
  ++m_waitingWriters;
  m_changed.wait(lock, [this, ownReads] { return !m_writerActive && m_readers == ownReads; });
  --m_waitingWriters;
  m_writerActive = true;
  m_writer = self;
  mine.writes = 1;
}

void PReadWriteMutex::EndWrite() TSA_NO_ANALYSIS
{
  TsaLockGuard lock(m_mutex);
  auto it = m_holders.find(std::this_thread::get_id());
  if (!PAssert(it != m_holders.end() && it->second.writes > 0, "PReadWriteMutex::EndWrite without StartWrite"))
    return;
  Nesting& mine = it->second;
  if (--mine.writes > 0)
    return;
  m_writerActive = false;
  m_writer = std::thread::id();
  if (mine.reads == 0)
    m_holders.erase(it);
  m_changed.notify_all();
}

unsigned PReadWriteMutex::GetReaderCount() const
{
  TsaLockGuard lock(m_mutex);
  return m_readers;
}

bool PReadWriteMutex::IsWriteLocked() const
{
  TsaLockGuard lock(m_mutex);
  return m_writerActive;
}
