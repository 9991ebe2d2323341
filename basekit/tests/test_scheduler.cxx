// Scheduler: admission order, high and low passes, the low-priority budget,
// removal, periodic actions. The clock is a fake the tests advance, and the
// test thread is the scheduler thread (it calls RunOnce itself).
#include "basekit_test_util.h"

#include <basekit/fcScheduler.h>
#include <basekit/fcTimer.h>

#include <stdexcept>

#include <string>
#include <vector>

namespace {

// Time in microseconds that moves when Advance is called and stands still otherwise, so budgets
// and periods come out the same on any machine.
std::atomic<uint64_t> g_now{1000000000ull};
uint64_t FakeNow()
{
  return g_now.load();
}
void Advance(uint64_t us)
{
  g_now.fetch_add(us);
}

// Names of the actions in the order they ran. It is shared by the tests in this group, so SetUp
// clears it and a test may clear it between passes.
std::vector<std::string> g_trace;
int g_tick = 0;  // RunOnce calls made through Tick()

// An action that notes each run and whose cost, answer and side effects the test chooses.
// Constructing one registers it with the scheduler, so it must outlive its stay in the lists or be
// created with autoDelete set. The default answer of 1 keeps it registered, and 0 asks for
// removal.
class Recorder : public FCAction {
 public:
  Recorder(const char* name, Priority priority, int sequence, int autoDelete = 0, uint64_t cost = 0, int result = 1,
           bool* destroyed = nullptr)
      : FCAction(name, 1, priority, sequence, autoDelete), m_cost(cost), m_result(result), m_destroyed(destroyed)
  {}
  ~Recorder() override
  {
    if (m_destroyed)
      *m_destroyed = true;
  }
  // Due once per tick unless always due: a zero-cost action that is always
  // due would keep the low pass busy until the budget runs out.
  int IsDue() override { return alwaysDue || m_lastTick != g_tick; }
  // The tick is noted first, so the action stops being due for the rest of the pass. The hook
  // comes last: if it throws, the trace and the cost have already been recorded.
  int Run() override
  {
    m_lastTick = g_tick;
    g_trace.push_back(static_cast<const char*>(GetActionName()));
    Advance(m_cost);
    if (hook)
      hook();
    return m_result;
  }
  std::function<void()> hook;
  bool alwaysDue = false;

 private:
  // Starts at -1, a tick that cannot occur, so a new action is due in the first pass that admits
  // it.
  int m_lastTick = -1;
  uint64_t m_cost;
  int m_result;
  // Points outside the object, so a test can see that the action was deleted without touching
  // freed memory.
  bool* m_destroyed;
};

std::vector<std::string> Names(const std::vector<FCAction*>& list)
{
  std::vector<std::string> names;
  for (FCAction* a : list)
    names.push_back(static_cast<const char*>(a->GetActionName()));
  return names;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    FCClock::SetSource(&FakeNow);
    bktest::InitFramework(m_dir);
    g_trace.clear();
  }
  // The scheduler is a single object shared by all tests, so any action left in its lists would
  // run in the next test. Both lists are emptied before the fake clock is taken away.
  void TearDown() override
  {
    FCScheduler& s = FCScheduler::Instance();
    for (FCAction* a : s.GetHighPriorityActions())
      s.DeregisterActionImmediately(a);
    for (FCAction* a : s.GetLowPriorityActions())
      s.DeregisterActionImmediately(a);
    FCClock::SetSource(nullptr);
  }
  FCScheduler& S() { return FCScheduler::Instance(); }
  // The tick number goes up before the pass, which makes each Recorder due once more.
  void RunOnce()
  {
    ++g_tick;
    S().RunOnce();
  }
  bktest::TempDir m_dir;
};

}  // namespace

TEST_F(SchedulerTest, AdmissionOrdersBySequenceNegativeLast)
{
  std::vector<std::unique_ptr<Recorder>> actions;
  // Deliberately out of order, with one duplicate: s2a and s2b must keep their order of
  // registration, and -1 sorts behind every real sequence number.
  const struct {
    const char* name;
    int sequence;
  } regs[] = {{"s5", 5}, {"s2a", 2}, {"neg", -1}, {"s2b", 2}, {"s0", 0}};
  // The low actions are registered first, so the high ones leading the trace is due to their
  // priority and not to their age.
  for (auto p : {FCAction::LowPriority, FCAction::HighPriority})
    for (const auto& r : regs)
      actions.emplace_back(
          new Recorder((std::string(r.name) + (p == FCAction::HighPriority ? "H" : "L")).c_str(), p, r.sequence));
  // Five names in two priorities. Registration merely queues an action; the next pass moves it
  // into its list.
  EXPECT_EQ(S().GetWaitingCount(), 10u);
  EXPECT_FALSE(actions[0]->IsSuspended());
  RunOnce();
  EXPECT_EQ(Names(S().GetLowPriorityActions()), (std::vector<std::string>{"s0L", "s2aL", "s2bL", "s5L", "negL"}));
  EXPECT_EQ(Names(S().GetHighPriorityActions()), (std::vector<std::string>{"s0H", "s2aH", "s2bH", "s5H", "negH"}));
  // Every due high action ran once, in list order, before the low pass.
  ASSERT_GE(g_trace.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(g_trace.begin(), g_trace.begin() + 5),
            (std::vector<std::string>{"s0H", "s2aH", "s2bH", "s5H", "negH"}));
  // A later arrival with sequence 3 goes before the first greater or negative one.
  Recorder late("s3L", FCAction::LowPriority, 3);
  RunOnce();
  EXPECT_EQ(Names(S().GetLowPriorityActions()),
            (std::vector<std::string>{"s0L", "s2aL", "s2bL", "s3L", "s5L", "negL"}));
}

TEST_F(SchedulerTest, RegisteredDuringATickRunsInTheNextTick)
{
  Recorder first("first", FCAction::HighPriority, -1);
  std::unique_ptr<Recorder> second;
  // Runs inside the pass, when admission for this tick is already over. The check keeps it from
  // creating another action in the second pass.
  first.hook = [&] {
    if (!second)
      second.reset(new Recorder("second", FCAction::HighPriority, -1));
  };
  RunOnce();
  EXPECT_EQ(g_trace, (std::vector<std::string>{"first"}));
  RunOnce();
  EXPECT_EQ(g_trace, (std::vector<std::string>{"first", "first", "second"}));
}

TEST_F(SchedulerTest, RunAnsweringZeroRemovesAndDeletes)
{
  bool destroyed = false;
  // Nobody keeps the pointer: with autoDelete set the scheduler owns the action and deletes it
  // after the 0 answer.
  new Recorder("once", FCAction::HighPriority, -1, 1, 0, 0, &destroyed);
  RunOnce();  // runs, answers 0, collected at the end of the tick
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(S().GetHighPriorityActions().empty());
  RunOnce();
  EXPECT_EQ(g_trace, (std::vector<std::string>{"once"}));

  // Three marked in one tick go over three ticks; not auto-deleting ones survive.
  Recorder a("a", FCAction::LowPriority, -1), b("b", FCAction::LowPriority, -1), c("c", FCAction::LowPriority, -1);
  RunOnce();
  EXPECT_EQ(S().GetLowPriorityActions().size(), 3u);
  // Three ways to mark an action, all with the same effect: it stops running at once and leaves
  // the list when the collector reaches it, one per pass, so the size goes 3, 2, 1, 0.
  a.Destroy();
  S().DeregisterAction(b);
  c.SetToBeRemoved(1);
  g_trace.clear();
  RunOnce();
  EXPECT_TRUE(g_trace.empty());  // marked actions do not run
  EXPECT_EQ(S().GetLowPriorityActions().size(), 2u);
  RunOnce();
  EXPECT_EQ(S().GetLowPriorityActions().size(), 1u);
  RunOnce();
  EXPECT_EQ(S().GetLowPriorityActions().size(), 0u);
}

TEST_F(SchedulerTest, DeregisterImmediately)
{
  Recorder a("a", FCAction::HighPriority, -1), b("b", FCAction::HighPriority, -1), c("c", FCAction::HighPriority, -1);
  // Starting at -1 tells a hook that never ran apart from a refusal, which answers 0.
  int selfResult = -1, otherResult = -1;
  b.hook = [&] {
    selfResult = b.DeregisterImmediately();  // the running action: refused
    // Removing a moves b from position 1 to 0 and c from 2 to 1 while b is still running. A pass
    // that simply stepped its index to 2 would skip c.
    otherResult = S().DeregisterActionImmediately(&a);  // earlier one: removed now
  };
  Recorder waiting("w", FCAction::HighPriority, -1);
  // The immediate removal searches the admitted actions, so one that is still queued is not found
  // and later runs as usual.
  EXPECT_EQ(S().DeregisterActionImmediately(&waiting), 0);  // still waiting
  RunOnce();
  EXPECT_EQ(selfResult, 0);
  EXPECT_EQ(otherResult, 1);
  // c still ran exactly once after the removal shifted the list.
  EXPECT_EQ(g_trace, (std::vector<std::string>{"a", "b", "c", "w"}));
  EXPECT_EQ(Names(S().GetHighPriorityActions()), (std::vector<std::string>{"b", "c", "w"}));
  EXPECT_EQ(S().DeregisterActionImmediately(&a), 0);  // gone already
}

TEST_F(SchedulerTest, SuspendedActionsAreSkipped)
{
  Recorder a("a", FCAction::LowPriority, -1);
  // Suspending leaves the registration in place, so after Resume the action runs without being
  // registered again.
  a.Suspend();
  RunOnce();
  EXPECT_TRUE(g_trace.empty());
  a.Resume();
  RunOnce();
  EXPECT_EQ(g_trace, (std::vector<std::string>{"a"}));
}

TEST_F(SchedulerTest, LowPriorityBudgetAndResumePosition)
{
  // Five always-due low actions that each take 1 ms: the 3 ms budget lets
  // four run per tick (the time is checked before each), and each tick
  // resumes after the last one served.
  std::vector<std::unique_ptr<Recorder>> actions;
  for (const char* n : {"A", "B", "C", "D", "E"}) {
    actions.emplace_back(new Recorder(n, FCAction::LowPriority, -1, 0, 1000));
    actions.back()->alwaysDue = true;
  }
  // The time used is 0, 1, 2 and 3 ms before A, B, C and D. Exactly 3 ms is still within the
  // budget, and the 4 ms before E end the pass.
  RunOnce();
  EXPECT_EQ(g_trace, (std::vector<std::string>{"A", "B", "C", "D"}));
  g_trace.clear();
  RunOnce();
  EXPECT_EQ(g_trace, (std::vector<std::string>{"E", "A", "B", "C"}));
  g_trace.clear();
  // The last action served was C, so the pass starts at D. With 1 ms, D runs at 0 and E at exactly
  // 1 ms, and the 2 ms after that stop it.
  S().SetLowPriorityBudgetInMs(1);
  RunOnce();
  EXPECT_EQ(g_trace, (std::vector<std::string>{"D", "E"}));
  // The budget belongs to the shared scheduler, so it is put back for the tests that follow.
  S().SetLowPriorityBudgetInMs(3);

  // Actions that are not due end the pass after one full cycle.
  for (auto& a : actions)
    a->Suspend();
  g_trace.clear();
  // Nothing runs, so the fake clock stands still and the budget cannot run out. Without the stop
  // after one full cycle this call would never return.
  RunOnce();
  EXPECT_TRUE(g_trace.empty());
}

TEST_F(SchedulerTest, GarbageCollectorMovesChangedActions)
{
  Recorder a("a", FCAction::HighPriority, 1), b("b", FCAction::HighPriority, 2), c("c", FCAction::LowPriority, 4);
  RunOnce();
  b.SetPriority(FCAction::LowPriority);
  RunOnce();  // collector takes b out and registers it again
  EXPECT_EQ(Names(S().GetHighPriorityActions()), (std::vector<std::string>{"a"}));
  RunOnce();  // admitted into the low list before c
  EXPECT_EQ(Names(S().GetLowPriorityActions()), (std::vector<std::string>{"b", "c"}));
  c.SetExecutionSequence(0);
  EXPECT_TRUE(c.IsExecSequenceChanged());
  // A move takes two passes: the first takes c out and queues it again, the second admits it with
  // sequence 0 ahead of b with 2 and clears the changed flag.
  RunOnce();
  RunOnce();
  EXPECT_EQ(Names(S().GetLowPriorityActions()), (std::vector<std::string>{"c", "b"}));
  EXPECT_FALSE(c.IsExecSequenceChanged());
}

TEST_F(SchedulerTest, PeriodicActionIsDueOncePerPeriodFromItsStart)
{
  struct Periodic : FCPeriodicAction {
    Periodic() : FCPeriodicAction("periodic", 1, PTimeInterval(100), HighPriority) {}
    int Run() override
    {
      starts.push_back(FakeNow());
      Advance(10000);  // takes 10 ms
      return 1;
    }
    std::vector<uint64_t> starts;
  } p;
  const uint64_t t0 = FakeNow();
  for (int ms = 0; ms < 1000; ++ms) {
    RunOnce();
    // Rounds up to the next whole millisecond from the start. After a run the clock is already 10
    // ms further, and one more millisecond is added all the same.
    Advance(1000 - (FakeNow() - t0) % 1000);  // next whole millisecond
  }
  ASSERT_GE(p.starts.size(), 8u);
  // A period is over once more than 100 ms have passed since the last start: the pass at exactly
  // 100 ms is too early, the one at 101 ms runs. Counting from the end of the 10 ms run would give
  // 111 ms instead.
  for (size_t i = 1; i < p.starts.size(); ++i)
    EXPECT_EQ(p.starts[i] - p.starts[i - 1], 101000u) << i;  // 100 ms after the start, first tick past it
  EXPECT_EQ(p.GetTimePeriod().GetMilliSeconds(), 100);
}

TEST_F(SchedulerTest, StatisticsAndPrintStats)
{
  struct Timed : FCAction {
    Timed() : FCAction("timed", 1, HighPriority) {}
    // The measured stretch lies between StartClock and StopClock. The costs are 100, 200 and 300,
    // so the average is 600 / 3 = 200.
    int Run() override
    {
      StartClock();
      Advance(cost);
      cost += 100;
      StopClock();
      return 1;
    }
    uint64_t cost = 100;
  } t;
  Recorder idle("idle", FCAction::LowPriority, -1);
  // A suspended action gathers no measurements, which gives the "---" line for an action without
  // statistics.
  idle.Suspend();
  for (int i = 0; i < 3; ++i)
    RunOnce();
  EXPECT_EQ(t.GetStatsCount(), 3);
  EXPECT_EQ(t.GetMin(), 100u);
  EXPECT_EQ(t.GetMax(), 300u);
  EXPECT_EQ(t.GetAverage(), 200u);
  FCLogger& log = FCLogger::Instance(0);
  log.Init();
  log.SetNonThreaded();
  bktest::CaptureBuffer::Get().Take();
  EXPECT_EQ(S().PrintStats(), 1);
  std::string err = bktest::CaptureBuffer::Get().Take();
  EXPECT_NE(err.find("HPAction [timed] avg 200 min 100 max 300 count 3 \n"), std::string::npos) << err;
  EXPECT_NE(err.find("LPAction [idle] --- \n"), std::string::npos) << err;
  // Printing also resets the figures. The minimum goes back to a large starting value so that the
  // next measurement replaces it.
  EXPECT_EQ(t.GetStatsCount(), 0);
  EXPECT_EQ(t.GetMin(), 1000000000u);
  log.SetThreaded();
}

TEST(SchedulerClock, GetTimeOfDayIsWallClockUtc)
{
  timeval tv{};
  struct timezone tz {};
  EXPECT_EQ(FCScheduler::GetTimeOfDay(&tv, &tz), 0);
  // Either pointer may be null when the caller has no use for that part.
  EXPECT_EQ(FCScheduler::GetTimeOfDay(nullptr, nullptr), 0);
  time_t now = time(nullptr);
  EXPECT_LE(std::llabs(static_cast<long long>(tv.tv_sec - now)), 2);
  EXPECT_GE(tv.tv_usec, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
}

TEST(SchedulerLoop, RunTicksUntilTerminated)
{
  bktest::TempDir dir;
  bktest::InitFramework(dir);
  FCScheduler& s = FCScheduler::Instance();
  EXPECT_EQ(s.SetSchedulerIntervalInMs(2), 1);
  EXPECT_EQ(s.GetTimeResolutionInMiliseconds(), 2u);
  std::atomic<int> runs{0};
  std::atomic<pthread_t> runner{};
  // Passes 0 so that the base class does not register it, and calls Register in its own
  // constructor body, when both references are bound. Registered earlier, a running scheduler
  // could call Run on a half-built object.
  struct Counter : FCAction {
    Counter(std::atomic<int>& r, std::atomic<pthread_t>& t)
        : FCAction("counter", 0, HighPriority, -1, 0), runs(r), thread(t)
    {
      Register();
    }
    int Run() override
    {
      thread.store(pthread_self());
      return ++runs < 5 ? 1 : 0;
    }
    std::atomic<int>& runs;
    std::atomic<pthread_t>& thread;
  };
  Counter counter(runs, runner);
  // The scheduler may still be marked as terminated by another test, so Restart comes before the
  // loop thread starts.
  s.Restart();
  std::thread loop([&s] { s.Run(); });
  ASSERT_TRUE(bktest::WaitFor([&] { return runs.load() >= 5; }));
  s.Terminate();
  loop.join();
  // The loop may go on ticking between the fifth run and Terminate, so exactly 5 proves that the 0
  // answer really took the action out.
  EXPECT_EQ(runs.load(), 5);  // answered 0 on the fifth run: removed
  s.SetSchedulerIntervalInMs(8);
  EXPECT_FALSE(pthread_equal(runner.load(), pthread_self()));
}

TEST(SchedulerFinal, FinalGarbageCollectorEmptiesEverything)
{
  bktest::TempDir dir;
  bktest::InitFramework(dir);
  FCLogger& log = FCLogger::Instance(0);
  log.Init();
  log.SetNonThreaded();
  log.SetLevel(16u | 2u);
  bool deleted = false;
  // The three actions cover the three fates: this one is admitted and owned by the scheduler, the
  // next is admitted but owned by the test, and the last is still queued.
  new Recorder("auto", FCAction::HighPriority, -1, 1, 0, 1, &deleted);
  Recorder kept("kept", FCAction::LowPriority, -1);
  // This test does not use the fixture, so the tick has to be raised by hand.
  ++g_tick;
  FCScheduler::Instance().RunOnce();
  // Created after the pass, so nothing has admitted it when the final collector runs.
  Recorder waiting("waiting", FCAction::LowPriority, -1);
  bktest::CaptureBuffer::Get().Take();
  FCScheduler::Instance().FinalGarbageCollector();
  EXPECT_TRUE(deleted);
  std::string err = bktest::CaptureBuffer::Get().Take();
  EXPECT_NE(err.find("FinalGarbageCollector() ONLY remove WAITING action waiting"), std::string::npos) << err;
  EXPECT_NE(err.find("FinalGarbageCollector() remove AND delete HIGH prio action auto"), std::string::npos) << err;
  EXPECT_NE(err.find("FinalGarbageCollector() ONLY remove LOW prio action kept"), std::string::npos) << err;
  EXPECT_TRUE(FCScheduler::Instance().GetHighPriorityActions().empty());
  log.SetThreaded();
}

TEST_F(SchedulerTest, ActionDestroyedInItsOwnRun)
{
  struct SelfDeleting : FCAction {
    SelfDeleting() : FCAction("self", 1, HighPriority, -1, 0) {}
    int Run() override
    {
      // The trace is written before the delete, since no member may be touched once the object is
      // gone.
      g_trace.push_back("self");
      delete this;
      return 0;  // not looked at: the action is gone
    }
  };
  Recorder a("a", FCAction::HighPriority, -1);
  new SelfDeleting;
  Recorder c("c", FCAction::HighPriority, -1);
  RunOnce();
  // The action behind the deleted one still runs exactly once in the same pass, although the list
  // shrank under it.
  EXPECT_EQ(g_trace, (std::vector<std::string>{"a", "self", "c"}));
  EXPECT_EQ(Names(S().GetHighPriorityActions()), (std::vector<std::string>{"a", "c"}));
  RunOnce();
  EXPECT_EQ(g_trace, (std::vector<std::string>{"a", "self", "c", "a", "c"}));
}

TEST(SchedulerLoop, ActionDestroyedOnAnotherThreadWhileRunning)
{
  bktest::TempDir dir;
  bktest::InitFramework(dir);
  FCScheduler& s = FCScheduler::Instance();
  s.SetSchedulerIntervalInMs(1);
  s.Restart();
  struct Busy : FCAction {
    // Registered once fully built: the scheduler thread is already running.
    explicit Busy(const char* name) : FCAction(name, 0, HighPriority, -1, 0) { Register(); }
    // The removal has to happen in the most derived destructor: it waits while the object is still
    // a complete Busy. Left to the base class, the wait would come after runs was destroyed, with
    // Run perhaps still using it on the other thread.
    ~Busy() override { FCScheduler::Instance().RemoveAction(this); }
    int Run() override
    {
      ++runs;
      // The pause makes each run long enough for the delete to fall into the middle of one, and
      // the 50 rounds raise the chance further.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return 1;
    }
    std::atomic<int> runs{0};
  };
  std::thread loop([&s] { s.Run(); });
  for (int i = 0; i < 50; ++i) {
    auto* busy = new Busy("busy");
    // A first run proves that the action has been admitted, so the delete meets one in the list
    // and not one still queued.
    ASSERT_TRUE(bktest::WaitFor([&] { return busy->runs.load() > 0; }));
    delete busy;  // waits for the pass, then leaves the list
    for (FCAction* a : s.GetHighPriorityActions())
      EXPECT_STRNE(a->GetActionName(), "busy");
  }
  s.Terminate();
  loop.join();
  s.SetSchedulerIntervalInMs(8);
}

TEST_F(SchedulerTest, ThrowingActionOrTimerCallbackIsReportedAndTheNextPassRuns)
{
  Recorder thrower("thrower", FCAction::HighPriority, 0);
  int throws = 0;
  // The first pass throws one of the library's own exceptions and the second a standard one, so
  // both kinds have to be caught. Recorder notes its run before calling the hook, which is why
  // "thrower" appears in the trace.
  thrower.hook = [&throws] {
    if (throws++ == 0)
      throw FCNullPointerReference(__FILE__, __LINE__, "hook");
    throw std::runtime_error("plain exception");
  };
  Recorder other("other", FCAction::HighPriority, 1);
  RunOnce();
  RunOnce();
  // Both passes ran both actions: the throwing one stays registered.
  EXPECT_EQ(g_trace, (std::vector<std::string>{"thrower", "other", "thrower", "other"}));
  EXPECT_EQ(Names(S().GetHighPriorityActions()), (std::vector<std::string>{"thrower", "other"}));

  // A timer callback that throws leaves the timer list working.
  int fired = 0;
  FCTimer failing, next;
  failing.SetNotifier(PNotifier([](PObject&, INT) { throw FCInvalidParameter(__FILE__, __LINE__, "timer"); }));
  next.SetNotifier(PNotifier([&fired](PObject&, INT) { ++fired; }));
  // Assigning an interval starts the timer. The failing one is due at 5 ms and the other at 10 ms,
  // so after 20 ms one Process call meets both, the throwing one first.
  failing = PTimeInterval(5);
  next = PTimeInterval(10);
  Advance(20000);
  FCTimerList::Instance().Process();
  EXPECT_EQ(fired, 1);

  // The reports are read from the log file in the fixture's directory. Each of the three
  // exceptions thrown above has to have left its own text there.
  const std::string log = bktest::ReadFile(m_dir.File("test.log"));
  EXPECT_NE(log.find("NULL pointer"), std::string::npos) << log;
  EXPECT_NE(log.find("plain exception"), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid parameter"), std::string::npos) << log;
}
