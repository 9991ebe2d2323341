/*
 * Runs threads as objects on top of pthreads, with start, end, join, naming and priority handled
 * here. Resume or Restart creates the system thread, whose start routine records its id, applies
 * name and priority, runs Main and marks the object finished. One mutex guards the state, and a
 * condition variable announces the end to waiters. A finished thread is then either joined later
 * or, if auto-delete is set, detaches and deletes its own object. Threads started elsewhere get a
 * per-thread substitute object on request.
 */
#include <ptlib/thread.h>
#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

// Set only while a thread started here runs Main and its setup; it lets methods recognise a call
// made by the object's own thread.
thread_local PThread* tl_current = nullptr;

// Stand-in PThread for threads not created through PThread.
class PExternalThread : public PThread {
 public:
  PExternalThread() : PThread(ExternalTag{}) {}
  void Main() override {}
};

thread_local std::unique_ptr<PExternalThread> tl_external;

const size_t kMinimumStack = 1024 * 1024;

void LogThreadProblem(const std::string& text)
{
  std::fprintf(stderr, "PThread: %s\n", text.c_str());
  PTRACE(1, "PThread\t" << text);
}

// Nice value of the process when the first thread priority was applied.
int BaseNice()
{
  static const int base = [] {
    // getpriority can properly return -1, so only errno, cleared beforehand, tells a failure.
    errno = 0;
    int n = getpriority(PRIO_PROCESS, (id_t)getpid());
    return errno != 0 ? 0 : n;
  }();
  return base;
}

}  // namespace

// ---------------------------------------------------------------------------

PThread::PThread(PINDEX stackSize, AutoDeleteFlag deletion, Priority priority, const PString& threadName)
    : m_autoDelete(deletion),
      m_priority(priority),
      m_namePattern(threadName.IsEmpty() ? std::string("Thread:%08x") : std::string(threadName)),
      m_stackSize(stackSize > 0 ? (size_t)stackSize : 0)
{
  m_name = m_namePattern;
}

// Describes the calling thread as already running. It keeps the system's name for the thread, or
// makes one from the id; on Linux the main thread is the one whose id equals the process id.
PThread::PThread(ExternalTag) : m_external(true), m_autoDelete(NoAutoDeleteThread), m_priority(NormalPriority)
{
  m_state = State::Running;
  m_tid = GetCurrentThreadId();
  m_handle = pthread_self();
  char buf[64] = {};
  if (pthread_getname_np(m_handle, buf, sizeof(buf)) != 0 || buf[0] == '\0') {
    std::snprintf(buf, sizeof(buf), "%s:%08x", m_tid == (unsigned)getpid() ? "Main" : "External", m_tid);
  }
  m_name = m_namePattern = buf;
  m_stackSize = 0;
}

PThread::~PThread()
{
  // The system thread of an external object was not created here, so it is neither joined nor
  // detached.
  if (m_external)
    return;
  if (tl_current == this) {
    // Main deleted its own object: nobody joins this thread any more.
    LogThreadProblem("thread \"" + std::string(GetThreadName()) + "\" deleted its own object while running");
    TsaLockGuard lock(m_mutex);
    if (m_joinable)
      pthread_detach(m_handle);
    m_joinable = false;
    return;
  }
  {
    TsaLockGuard lock(m_mutex);
    if (m_state == State::Running) {
      LogThreadProblem("object of running thread \"" + m_name + "\" destroyed; waiting for it to end");
    }
  }
  // A thread that was never started passes both calls at once. A finished one still has to be
  // joined to release its system resources.
  WaitForTermination();
  JoinIfNeeded();
}

void PThread::PrintOn(std::ostream& strm) const
{
  strm << GetThreadName();
}

// ---------------------------------------------------------------------------
// Starting and ending

void PThread::Resume()
{
  TsaUniqueLock<TsaMutex> lock(m_mutex);
  if (m_state != State::NotStarted || m_external)
    return;
  StartLocked(lock);
}

// Only a thread that has not started can be resumed here; a running one is never paused, and the
// request is just logged.
void PThread::Suspend(bool susp)
{
  if (!susp) {
    Resume();
    return;
  }
  TsaLockGuard lock(m_mutex);
  if (m_state == State::Running) {
    LogThreadProblem("Suspend of running thread \"" + m_name + "\" refused; threads stop by their own flags");
  }
}

void PThread::Restart()
{
  TsaUniqueLock<TsaMutex> lock(m_mutex);
  if (m_state == State::Running || m_external)
    return;
  if (m_state == State::Finished) {
    // JoinIfNeeded takes m_mutex itself, so it must be free here. The state can change while it
    // is, hence the second check.
    lock.unlock();
    JoinIfNeeded();
    lock.lock();
    if (m_state != State::Finished)
      return;  // somebody else restarted it meanwhile
  }
  StartLocked(lock);
}

// Must be called with m_mutex held, which the lock parameter stands for.
void PThread::StartLocked(TsaUniqueLock<TsaMutex>& lock)
{
  (void)lock;
  m_state = State::Running;
  m_terminateRequested = false;
  // Zero marks an id not yet known. Until the new thread stores its own, SetPriority and
  // SetThreadName only record their values, and the thread picks them up when it starts.
  m_tid = 0;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t defaultSize = 0;
  pthread_attr_getstacksize(&attr, &defaultSize);
  // A requested size can only enlarge the stack: 64 KiB is raised to 1 MiB, and if the system
  // default is 8 MiB that default stays.
  size_t wanted = std::max(m_stackSize, kMinimumStack);
  if (wanted > defaultSize)
    pthread_attr_setstacksize(&attr, wanted);

  // The new thread first takes m_mutex, which we hold until this returns, so
  // it cannot finish (and maybe delete itself) before m_handle is stored.
  int err = pthread_create(&m_handle, &attr, &PThread::StartRoutine, this);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    LogThreadProblem("could not start thread \"" + m_namePattern + "\": " + std::strerror(err));
    // Finished rather than NotStarted, so that waiters return and Restart can try again.
    m_state = State::Finished;
    m_joinable = false;
    m_stateChanged.notify_all();
    return;
  }
  m_joinable = true;
}

void* PThread::StartRoutine(void* arg)
{
  PThread* thread = static_cast<PThread*>(arg);
  unsigned tid = GetCurrentThreadId();
  std::string name;
  Priority priority;
  {
    TsaLockGuard lock(thread->m_mutex);
    thread->m_tid = tid;
    thread->m_name = std::string(FormatName(thread->m_namePattern, tid));
    name = thread->m_name;
    priority = thread->m_priority;
  }
  tl_current = thread;
  thread->ApplyOsName(pthread_self(), name);
  thread->ApplyPriority(tid, priority);

  thread->Main();

  // Cleared before a possible delete below; otherwise the destructor would take this for Main
  // deleting its own object and log a problem.
  tl_current = nullptr;
  bool autoDelete;
  {
    TsaUniqueLock<TsaMutex> lock(thread->m_mutex);
    thread->m_state = State::Finished;
    autoDelete = thread->m_autoDelete == AutoDeleteThread;
    if (autoDelete) {
      // Nobody will join an auto-delete thread, so it detaches itself. Clearing m_joinable keeps
      // the destructor from trying to join its own thread.
      pthread_detach(pthread_self());
      thread->m_joinable = false;
    }
    thread->m_stateChanged.notify_all();
    if (autoDelete) {
      // Let threads already waiting for our end see it before the object goes.
      thread->m_stateChanged.wait(lock, [thread]() TSA_REQUIRES(thread->m_mutex) { return thread->m_waiters == 0; });
    }
  }
  if (autoDelete)
    delete thread;
  return nullptr;
}

// m_joinMutex lets one caller at a time join, as joining the same handle twice is undefined; the
// next one finds m_joinable false. It is always taken before m_mutex.
void PThread::JoinIfNeeded()
{
  TsaLockGuard joinLock(m_joinMutex);
  pthread_t handle;
  {
    TsaLockGuard lock(m_mutex);
    // An auto-delete thread detaches itself; it is never joined.
    if (!m_joinable || m_autoDelete == AutoDeleteThread)
      return;
    handle = m_handle;
  }
  // Called without m_mutex, because the ending thread needs that mutex to mark itself finished.
  pthread_join(handle, nullptr);
  TsaLockGuard lock(m_mutex);
  m_joinable = false;
}

// Only sets a flag. Main has to check IsTerminationRequested and return by itself; Restart clears
// the flag.
void PThread::Terminate()
{
  TsaLockGuard lock(m_mutex);
  m_terminateRequested = true;
}

bool PThread::IsTerminationRequested() const
{
  TsaLockGuard lock(m_mutex);
  return m_terminateRequested;
}

// Also true for a thread that was never started; IsSuspended tells the two apart.
bool PThread::IsTerminated() const
{
  TsaLockGuard lock(m_mutex);
  return m_state != State::Running;
}

bool PThread::IsSuspended() const
{
  TsaLockGuard lock(m_mutex);
  return m_state == State::NotStarted;
}

// Returns at once for the calling thread's own object, which would otherwise wait for itself, and
// for external threads, whose end is not tracked.
void PThread::WaitForTermination() const
{
  if (tl_current == this || m_external)
    return;
  {
    TsaUniqueLock<TsaMutex> lock(m_mutex);
    // While this count is above zero, an auto-delete thread that has ended holds back deleting the
    // object whose mutex is in use here.
    ++m_waiters;
    m_stateChanged.wait(lock, [this]() TSA_REQUIRES(m_mutex) { return m_state != State::Running; });
    --m_waiters;
    // Wakes the ending thread, which may be waiting for the last waiter to leave.
    m_stateChanged.notify_all();
  }
}

// Returns true if the thread is not running by the deadline. A zero or negative time just checks
// the state. For the thread's own object or an external one the result is false without waiting.
bool PThread::WaitForTermination(const PTimeInterval& maxWait) const
{
  if (tl_current == this || m_external)
    return false;
  TsaUniqueLock<TsaMutex> lock(m_mutex);
  ++m_waiters;
  bool ended;
  if (maxWait <= 0) {
    ended = m_state != State::Running;
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxWait.GetMilliSeconds());
    ended =
        m_stateChanged.wait_until(lock, deadline, [this]() TSA_REQUIRES(m_mutex) { return m_state != State::Running; });
  }
  --m_waiters;
  m_stateChanged.notify_all();
  return ended;
}

// ---------------------------------------------------------------------------
// Priority, auto-delete, names, ids

void PThread::ApplyPriority(unsigned tid, Priority priority) const
{
  static const int kNiceOffset[NumPriorities] = {19, 5, 0, -5, -10};
  static std::atomic<bool> warned{false};
  // To setpriority an id of 0 means the caller, so an unknown id must not get through.
  if (tid == 0 || priority < LowestPriority || priority >= NumPriorities)
    return;
  // Offsets are relative to the process's own nice value. From a base of 10 the lowest priority
  // gives 29, clamped to 19, and the highest gives 0.
  int nice = std::clamp(BaseNice() + kNiceOffset[priority], -20, 19);
  if (setpriority(PRIO_PROCESS, (id_t)tid, nice) != 0) {
    int err = errno;
    std::string text = "could not set thread priority (nice " + std::to_string(nice) + ") of thread " +
        std::to_string(tid) + ": " + std::strerror(err) + "; it keeps its current priority";
    // Said once on stderr (an unprivileged process is refused every time); traced each time.
    if (!warned.exchange(true))
      std::fprintf(stderr, "PThread: %s\n", text.c_str());
    PTRACE(3, "PThread\t" << text);
  }
}

// The value is stored in any state, so a thread not yet started gets it at its start.
void PThread::SetPriority(Priority priority)
{
  unsigned tid;
  {
    TsaLockGuard lock(m_mutex);
    m_priority = priority;
    tid = m_state == State::Running ? m_tid : 0;
  }
  ApplyPriority(tid, priority);
}

PThread::Priority PThread::GetPriority() const
{
  TsaLockGuard lock(m_mutex);
  return m_priority;
}

// May delete the object, so the caller must not use it after setting AutoDeleteThread.
void PThread::SetAutoDelete(AutoDeleteFlag deletion)
{
  {
    TsaLockGuard lock(m_mutex);
    if (m_external)
      return;
    // Main has already returned and the thread did not delete its object:
    // nothing else would, so it goes now. Decided under the lock the
    // ending thread reads the flag under.
    if (deletion != AutoDeleteThread || m_state != State::Finished) {
      m_autoDelete = deletion;
      return;
    }
  }
  // m_autoDelete was not changed on this path, so a thread that was not auto-delete before is
  // still joined by the destructor.
  delete this;
}

bool PThread::IsAutoDelete() const
{
  TsaLockGuard lock(m_mutex);
  return m_autoDelete == AutoDeleteThread;
}

PString PThread::GetThreadName() const
{
  TsaLockGuard lock(m_mutex);
  return PString(m_name);
}

// The text is a pattern, see FormatName. After the thread has finished only the pattern changes,
// and the visible name follows at the next start.
void PThread::SetThreadName(const PString& name)
{
  TsaLockGuard lock(m_mutex);
  m_namePattern = std::string(name);
  if (m_state == State::Running && m_tid != 0) {
    m_name = std::string(FormatName(name, m_tid));
    // Under m_mutex a running thread cannot have ended, so its handle is valid.
    ApplyOsName(m_handle, m_name);
  } else if (m_state == State::NotStarted) {
    m_name = m_namePattern;
  }
}

void PThread::ApplyOsName(pthread_t handle, const std::string& name) const
{
  // Linux takes at most 15 bytes; cut at a character boundary.
  size_t len = std::min<size_t>(name.size(), 15);
  // Steps back over UTF-8 continuation bytes. With 14 ASCII letters and a two-byte character, byte
  // 15 is a continuation, so the cut moves to 14 and drops the whole character.
  while (len > 0 && len < name.size() && ((unsigned char)name[len] & 0xC0) == 0x80)
    --len;
  std::string shortName = name.substr(0, len);
  pthread_setname_np(handle, shortName.c_str());
}

// Fills the thread id into the first integer directive and keeps everything else as text, so a
// name with stray percent signs never reaches snprintf as a format. "Thread:%08x" with id 4660
// gives "Thread:00001234", and "Job %d of %d" with id 77 gives "Job 77 of %d". "%%" becomes a
// single percent sign.
PString PThread::FormatName(const PString& patternText, unsigned id)
{
  const std::string pattern(patternText);
  std::string out;
  bool filled = false;
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    // % [flags] [width] [length] conversion
    size_t j = i + 1;
    std::string spec = "%";
    while (j < pattern.size() && std::strchr("-0+ #", pattern[j]) != nullptr)
      spec += pattern[j++];
    size_t widthStart = j;
    // At most two digits of width are taken; a third is no conversion letter, so "%123d" stays
    // text.
    while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && j - widthStart < 2)
      spec += pattern[j++];
    // Length modifiers are dropped because the id is passed as a plain unsigned int; "%ld" is
    // formatted as "%d".
    while (j < pattern.size() && std::strchr("hlLqjzt", pattern[j]) != nullptr)
      ++j;  // length modifiers
    if (!filled && j < pattern.size() && std::strchr("xXduio", pattern[j]) != nullptr) {
      char conv = pattern[j] == 'i' ? 'd' : pattern[j];
      spec += conv;
      char buf[64];
      // A width can exceed the buffer, in which case snprintf cuts the number field to 63
      // characters.
      std::snprintf(buf, sizeof(buf), spec.c_str(), id);
      out += buf;
      filled = true;
      i = j + 1;
    } else {
      // Not an integer directive (or a second one): kept as text.
      out += '%';
      // Only the percent sign is passed over; the characters after it are copied by the following
      // rounds.
      ++i;
    }
  }
  return PString(out);
}

unsigned PThread::GetThreadId() const
{
  TsaLockGuard lock(m_mutex);
  return m_state == State::Running ? m_tid : 0;
}

unsigned PThread::GetCurrentThreadId()
{
  return (unsigned)gettid();
}

// The substitute object belongs to the calling thread and goes when that thread ends, so callers
// must neither delete it nor keep the pointer longer.
PThread* PThread::Current()
{
  if (tl_current != nullptr)
    return tl_current;
  if (!tl_external)
    tl_external = std::make_unique<PExternalThread>();
  return tl_external.get();
}

void PThread::Sleep(const PTimeInterval& delay)
{
  if (delay <= 0)
    return;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay.GetMilliSeconds()));
}

void PThread::Yield()
{
  sched_yield();
}

// ---------------------------------------------------------------------------
// Threads calling a notifier

namespace {

class PSimpleThread : public PThread {
  PCLASSINFO(PSimpleThread, PThread);

 public:
  PSimpleThread(const PNotifier& notifier, INT parameter, AutoDeleteFlag deletion, Priority priority,
                const PString& name, PINDEX stackSize)
      : PThread(stackSize, deletion, priority, name), m_notifier(notifier), m_parameter(parameter)
  {}
  // Waits here because Main uses m_notifier, which is destroyed before the base destructor gets to
  // wait.
  ~PSimpleThread() override { WaitForTermination(); }
  void Main() override { m_notifier(*this, m_parameter); }

 private:
  PNotifier m_notifier;
  INT m_parameter;
};

}  // namespace

// The thread is already started on return. With AutoDeleteThread it may even have ended and
// deleted the object by then, so the caller must not rely on the pointer.
PThread* PThread::Create(const PNotifier& notifier, INT parameter, AutoDeleteFlag deletion, Priority priority,
                         const PString& threadName, PINDEX stackSize)
{
  PThread* thread = new PSimpleThread(notifier, parameter, deletion, priority, threadName, stackSize);
  thread->Resume();
  return thread;
}
