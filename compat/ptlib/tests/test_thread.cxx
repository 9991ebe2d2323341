// PThread of the compact PTLib layer.
#include <ptlib/syncpoint.h>
#include <ptlib/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <pthread.h>

namespace {

// Takes PThread objects through their life: created suspended, resumed, waited for, restarted,
// marked for termination, and deleted by the test or by themselves. CountingThread is the probe:
// its Main counts the run and notes the ids and names it sees, which a test reads once
// WaitForTermination has returned. Setting holdUntilReleased before Resume keeps Main running
// until release is signalled. Threads that delete themselves report through counters outside the
// object, because the object cannot be asked once it is gone.
class CountingThread : public PThread {
 public:
  explicit CountingThread(const PString& name = "Counter:%08x")
      : PThread(1000, NoAutoDeleteThread, NormalPriority, name)
  {}
  // Waits here and not in the base class, because Main uses members of this class that are gone by
  // the time a base destructor runs.
  ~CountingThread() override { WaitForTermination(); }

  void Main() override
  {
    ++runs;
    mainTid = GetCurrentThreadId();
    current = PThread::Current();
    seenName = GetThreadName();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    osName = buf;
    if (holdUntilReleased)
      release.Wait();
  }

  std::atomic<int> runs{0};
  std::atomic<unsigned> mainTid{0};
  std::atomic<PThread*> current{nullptr};
  PString seenName;
  PString osName;
  bool holdUntilReleased = false;
  PSyncPoint release;
};

TEST(PtlibBThread, CreatedSuspendedResumeRunsMainOnce)
{
  CountingThread t;
  EXPECT_TRUE(t.IsSuspended());
  // True both before the start and after the end, so IsSuspended is what tells the two apart.
  EXPECT_TRUE(t.IsTerminated());  // nothing runs yet
  PThread::Sleep(20);
  EXPECT_EQ(t.runs.load(), 0);
  t.Resume();
  t.WaitForTermination();
  EXPECT_EQ(t.runs.load(), 1);
  EXPECT_EQ(t.current.load(), &t);
  t.Resume();  // a finished thread is not started again by Resume
  EXPECT_TRUE(t.WaitForTermination(PTimeInterval(1000)));
  EXPECT_EQ(t.runs.load(), 1);
}

TEST(PtlibBThread, RestartRunsMainAgain)
{
  CountingThread t;
  t.Resume();
  t.WaitForTermination();
  unsigned firstTid = t.mainTid.load();
  // Unlike Resume, this starts a finished thread again on the same object.
  t.Restart();
  t.WaitForTermination();
  EXPECT_EQ(t.runs.load(), 2);
  EXPECT_NE(t.mainTid.load(), 0u);
  (void)firstTid;  // the kernel may reuse the id; only the run count matters
}

TEST(PtlibBThread, WaitForTerminationTimesOutWhileRunningTerminateOnlyMarks)
{
  CountingThread t;
  t.holdUntilReleased = true;
  t.Resume();
  EXPECT_FALSE(t.WaitForTermination(PTimeInterval(30)));
  EXPECT_FALSE(t.IsTerminated());
  t.Terminate();  // never kills
  EXPECT_TRUE(t.IsTerminationRequested());
  // Main is still blocked on release. Without the signal below, the destructor of t would wait for
  // ever.
  EXPECT_FALSE(t.WaitForTermination(PTimeInterval(20)));
  t.Restart();  // ignored while running
  t.release.Signal();
  EXPECT_TRUE(t.WaitForTermination(PTimeInterval(5000)));
  EXPECT_TRUE(t.IsTerminated());
  EXPECT_EQ(t.runs.load(), 1);
}

TEST(PtlibBThread, NamePatternFilledWithKernelIdAndKeptInFull)
{
  CountingThread t("VeryLongThreadName:%08x");
  t.Resume();
  t.WaitForTermination();
  char expected[64];
  std::snprintf(expected, sizeof(expected), "VeryLongThreadName:%08x", t.mainTid.load());
  EXPECT_EQ(t.seenName, PString(expected));
  EXPECT_EQ(t.GetThreadName(), PString(expected));
  // Linux keeps at most 15 characters of a thread name, here "VeryLongThreadN", while the object
  // keeps the full text.
  EXPECT_EQ(t.osName, PString(std::string(expected).substr(0, 15)));
}

TEST(PtlibBThread, FormatNameTable)
{
  // An escaped "%%" prints one percent sign and does not use up the single directive, as "100%%
  // %X" shows.
  struct Case {
    const char* pattern;
    unsigned id;
    const char* expected;
  } cases[] = {
      {"IAX2Proc:%08x", 0x1a2b, "IAX2Proc:00001a2b"},
      {"Framer:%0x", 0xbeef, "Framer:beef"},
      {"SFTPANEL:%0x", 0x12, "SFTPANEL:12"},
      {"plain", 5, "plain"},
      {"%d-%x", 42, "42-%x"},  // only the first directive is filled
      {"100%% %X", 0xab, "100% AB"},
      {"%s bad", 7, "%s bad"},  // not an integer directive: left as text
      {"%lx", 0xff, "ff"},
      {"end%", 1, "end%"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PThread::FormatName(c.pattern, c.id), PString(c.expected)) << c.pattern;
}

std::atomic<int> g_autoDeleted{0};

class SelfDeletingThread : public PThread {
 public:
  // Holds only a reference, so the sync point must outlive the thread.
  explicit SelfDeletingThread(PSyncPoint& done) : PThread(10000, PThread::AutoDeleteThread), m_done(done) {}
  ~SelfDeletingThread() override { ++g_autoDeleted; }
  void Main() override { m_done.Signal(); }

 private:
  PSyncPoint& m_done;
};

TEST(PtlibBThread, AutoDeleteThreadDeletesItself)
{
  PSyncPoint done;
  SelfDeletingThread* t = new SelfDeletingThread(done);
  t->Resume();
  ASSERT_TRUE(done.Wait(PTimeInterval(5000)));
  // The signal comes from inside Main, before the object is deleted, so the destructor is polled
  // for up to about 2.5 seconds.
  for (int i = 0; i < 500 && g_autoDeleted.load() == 0; ++i)
    PThread::Sleep(5);
  EXPECT_EQ(g_autoDeleted.load(), 1);  // ASan reports a leak otherwise
}

// An owner that gives up a thread it waited for in vain: the thread ends
// before or after the hand-over, and its object is freed either way.
TEST(PtlibBThread, SetAutoDeleteFreesAThreadThatEndedBeforeOrAfter)
{
  // Works on the test's own variables by reference, so freed can still be read after the object
  // has been deleted.
  class Given : public PThread {
   public:
    Given(PSyncPoint& release, std::atomic<int>& freed)
        : PThread(10000, NoAutoDeleteThread), m_release(release), m_freed(freed)
    {}
    ~Given() override { ++m_freed; }
    void Main() override { m_release.Wait(); }

   private:
    PSyncPoint& m_release;
    std::atomic<int>& m_freed;
  };
  for (const bool endedFirst : {true, false}) {
    SCOPED_TRACE(endedFirst ? "ended before" : "ended after");
    PSyncPoint release;
    std::atomic<int> freed{0};
    Given* thread = new Given(release, freed);
    thread->Resume();
    if (endedFirst) {
      release.Signal();
      ASSERT_TRUE(thread->WaitForTermination(PTimeInterval(5000)));
    }
    // The pointer must not be used after this call. A thread that has already ended has no later
    // moment to free itself, so the call itself has to lead to the deletion; otherwise it happens
    // when Main returns.
    thread->SetAutoDelete(PThread::AutoDeleteThread);
    if (!endedFirst)
      release.Signal();
    for (int i = 0; i < 500 && freed.load() == 0; ++i)
      PThread::Sleep(5);
    EXPECT_EQ(freed.load(), 1);
  }
}

TEST(PtlibBThread, CreateWithNotifierPassesParameter)
{
  std::atomic<INT> seen{0};
  PString name;
  PNotifier notifier([&](PObject& thread, INT param) {
    seen = param;
    name = static_cast<PThread&>(thread).GetThreadName();
  });
  // No Resume follows, so Create must start the thread itself. The caller owns this one and
  // deletes it below.
  PThread* t = PThread::Create(notifier, 77, PThread::NoAutoDeleteThread, PThread::HighestPriority, "Worker");
  t->WaitForTermination();
  EXPECT_EQ(seen.load(), 77);
  EXPECT_EQ(name, PString("Worker"));
  delete t;

  // Auto-delete: the object goes by itself; waiting on it while it runs is safe.
  PSyncPoint go;
  std::atomic<bool> ran{false};
  PThread* a = PThread::Create(PNotifier([&](PObject&, INT) {
    go.Wait();
    ran = true;
  }));
  // The delay lets the wait below begin while the thread is still running; once it has ended, a
  // may already be deleted.
  std::thread releaser([&] {
    PThread::Sleep(20);
    go.Signal();
  });
  a->WaitForTermination();
  EXPECT_TRUE(ran.load());
  releaser.join();
}

TEST(PtlibBThread, CurrentForForeignThreadsAndKernelIds)
{
  PThread* main = PThread::Current();
  ASSERT_NE(main, nullptr);
  // This thread was not started through PThread, yet it gets an object, and the same one at each
  // call.
  EXPECT_EQ(main, PThread::Current());
  EXPECT_EQ(main->GetThreadId(), PThread::GetCurrentThreadId());
  EXPECT_FALSE(main->GetThreadName().IsEmpty());
  unsigned otherId = 0;
  // Only the number is carried out of the thread, so nothing depends on how long its PThread
  // object lives.
  std::thread other([&] { otherId = PThread::Current()->GetThreadId(); });
  other.join();
  EXPECT_NE(otherId, 0u);
  EXPECT_NE(otherId, main->GetThreadId());
}

TEST(PtlibBThread, PrioritiesNeverFatal)
{
  for (int p = PThread::LowestPriority; p < PThread::NumPriorities; ++p) {
    CountingThread t;
    t.SetPriority((PThread::Priority)p);
    t.Resume();
    t.WaitForTermination();
    // Only the stored value and a single normal run are required, not that the system grants the
    // priority.
    EXPECT_EQ(t.GetPriority(), (PThread::Priority)p);
    EXPECT_EQ(t.runs.load(), 1);
  }
}

}  // namespace
