// Timers: one-shot and repeating expiry, order, stop from callbacks and
// other threads, many timers with equal expiry. Most tests use a fake clock
// and run the scheduler on the test thread; the last ones run it on a
// thread of its own with the real clock.
#include "basekit_test_util.h"

#include <basekit/fcTimer.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

std::atomic<uint64_t> g_timerNow{5000000000ull};
uint64_t TimerFakeNow()
{
  return g_timerNow.load();
}
void AdvanceMs(uint64_t ms)
{
  g_timerNow.fetch_add(ms * 1000);
}

struct Fired {
  std::string name;
  INT running;
};

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    FCClock::SetSource(&TimerFakeNow);
    bktest::InitFramework(m_dir);
    // Back in the scheduler, whatever an earlier test in this process did to it.
    FCTimerThread::Instance().Restart();
    Tick();  // admits the timer action
  }
  void TearDown() override { FCClock::SetSource(nullptr); }
  void Tick() { FCScheduler::Instance().RunOnce(); }
  // Advances the clock one millisecond at a time, ticking after each step.
  // The timer action is due once the time until the next expiry has passed
  // (strictly), so on a 1 ms tick a timer fires 1 ms after its expiry.
  void RunFor(int ms)
  {
    for (int i = 0; i < ms; ++i) {
      AdvanceMs(1);
      Tick();
    }
  }
  PNotifier Record(const std::string& name)
  {
    return PNotifier([this, name](PObject&, INT running) { fired.push_back({name, running}); });
  }
  std::vector<Fired> fired;
  bktest::TempDir m_dir;
};

}  // namespace

TEST_F(TimerTest, ZeroIntervalNeverStarts)
{
  FCTimer timer;
  EXPECT_FALSE(timer.IsRunning());
  timer.Reset();
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_FALSE(timer.IsPaused());
  FCTimer zero(PTimeInterval(0));
  EXPECT_FALSE(zero.IsRunning());
}

TEST_F(TimerTest, OneShotFiresOnceWithRunningZero)
{
  FCTimer timer(50);
  timer.SetNotifier(Record("t"));
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_TRUE(timer.IsFuture_UsecPrecision());
  RunFor(50);
  EXPECT_TRUE(fired.empty());
  RunFor(1);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].running, 0);
  EXPECT_FALSE(timer.IsRunning());
  RunFor(200);
  EXPECT_EQ(fired.size(), 1u);
  timer.Reset();  // again with the same interval and mode
  RunFor(51);
  EXPECT_EQ(fired.size(), 2u);
}

TEST_F(TimerTest, RepeatingFiresEveryPeriodUntilStoppedInItsCallback)
{
  FCTimer timer;
  int count = 0;
  timer.SetNotifier(PNotifier([&](PObject& source, INT running) {
    EXPECT_EQ(&source, static_cast<PObject*>(&timer));
    EXPECT_EQ(running, 1);
    if (++count == 3)
      timer.Stop();  // no deadlock, no further expiry
  }));
  timer.RunContinuous(PTimeInterval(100));
  EXPECT_FALSE(timer.IsOneShot());
  // Each expiry is measured from the pass that fired the previous one.
  RunFor(100);
  EXPECT_EQ(count, 0);
  RunFor(1);
  EXPECT_EQ(count, 1);
  RunFor(100);
  EXPECT_EQ(count, 1);
  RunFor(1);
  EXPECT_EQ(count, 2);
  RunFor(101);
  EXPECT_EQ(count, 3);
  EXPECT_FALSE(timer.IsRunning());
  RunFor(500);
  EXPECT_EQ(count, 3);
}

TEST_F(TimerTest, DueTimersFireInExpiryOrderInOnePass)
{
  FCTimer late(30), early(20), middle(25);
  late.SetNotifier(Record("late"));
  early.SetNotifier(Record("early"));
  middle.SetNotifier(Record("middle"));
  Tick();
  AdvanceMs(40);  // all three due before the next pass
  Tick();
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0].name, "early");
  EXPECT_EQ(fired[1].name, "middle");
  EXPECT_EQ(fired[2].name, "late");
}

TEST_F(TimerTest, DestroyedTimerDoesNotFire)
{
  {
    FCTimer timer(10);
    timer.SetNotifier(Record("gone"));
    RunFor(5);
  }
  RunFor(20);
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(FCTimerList::Instance().GetSize(), 0u);
}

TEST_F(TimerTest, EarlierTimerIsSeenOnTheNextTick)
{
  FCTimer slow(1000);
  slow.SetNotifier(Record("slow"));
  RunFor(2);  // the timer action now waits about a second
  FCTimer quick(10);
  quick.SetNotifier(Record("quick"));
  RunFor(11);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].name, "quick");
}

TEST_F(TimerTest, RestartMovesTheExpiry)
{
  FCTimer timer(100);
  timer.SetNotifier(Record("t"));
  RunFor(60);
  timer.Reset();  // expiry now 100 ms from here
  RunFor(100);
  EXPECT_TRUE(fired.empty());
  RunFor(1);
  EXPECT_EQ(fired.size(), 1u);
  timer = 30ul;  // assignment: new interval, same (one-shot) mode
  EXPECT_EQ(timer.GetResetTime().GetMilliSeconds(), 30);
  RunFor(31);
  EXPECT_EQ(fired.size(), 2u);
  timer.SetInterval(0, 1);  // one second
  RunFor(1000);
  EXPECT_EQ(fired.size(), 2u);
  RunFor(1);
  EXPECT_EQ(fired.size(), 3u);
}

TEST_F(TimerTest, ManyEqualTimersHalfStoppedLeaveTheOtherHalf)
{
  const int kTimers = 1000;
  std::vector<int> fires(kTimers, 0);
  std::vector<std::unique_ptr<FCTimer>> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.emplace_back(new FCTimer);
    timers.back()->SetNotifier(PNotifier([&fires, i](PObject&, INT) { ++fires[i]; }));
  }
  for (auto& t : timers)
    *t = 20ul;  // all expire in the same microsecond
  for (int i = 0; i < kTimers; i += 2)
    timers[i]->Stop();
  EXPECT_EQ(FCTimerList::Instance().GetSize(), static_cast<size_t>(kTimers / 2));
  RunFor(25);
  for (int i = 0; i < kTimers; ++i)
    EXPECT_EQ(fires[i], i % 2) << i;
  EXPECT_EQ(FCTimerList::Instance().GetSize(), 0u);
  EXPECT_GE(FCTimerList::Instance().GetTideMark(), kTimers / 2);
  // Destroying in reverse and in between is safe too.
  for (auto& t : timers)
    t->RunContinuous(PTimeInterval(5));
  timers.erase(timers.begin() + 100, timers.begin() + 600);
  RunFor(6);
  EXPECT_EQ(FCTimerList::Instance().GetSize(), static_cast<size_t>(kTimers - 500));
  timers.clear();
  EXPECT_EQ(FCTimerList::Instance().GetSize(), 0u);
}

TEST_F(TimerTest, TimerDeletedInItsOwnCallback)
{
  FCTimer* timer = new FCTimer;
  FCTimer other(5);
  other.SetNotifier(Record("other"));
  timer->SetNotifier(PNotifier([&](PObject&, INT) {
    fired.push_back({"self", 0});
    delete timer;
  }));
  timer->RunContinuous(PTimeInterval(5));
  RunFor(10);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].name, "other");  // started first: same expiry, earlier start
  EXPECT_EQ(fired[1].name, "self");
}

TEST_F(TimerTest, CallbackStartsAndStopsOtherTimers)
{
  FCTimer a(10), b(20), c;
  c.SetNotifier(Record("c"));
  b.SetNotifier(Record("b"));
  a.SetNotifier(PNotifier([&](PObject&, INT) {
    fired.push_back({"a", 0});
    b.Stop();
    c = 5ul;
  }));
  RunFor(30);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].name, "a");
  EXPECT_EQ(fired[1].name, "c");
}

// ------------------------------------------------ real clock, scheduler thread

namespace {
class SchedulerThread {
 public:
  SchedulerThread()
  {
    FCScheduler::Instance().SetSchedulerIntervalInMs(1);
    FCScheduler::Instance().Restart();  // after an earlier Terminate in this process
    FCTimerThread::Instance().Restart();  // after an earlier Stop in this process
    m_thread = std::thread([] { FCScheduler::Instance().Run(); });
  }
  ~SchedulerThread()
  {
    FCScheduler::Instance().Terminate();
    m_thread.join();
  }
  std::thread::id Id() const { return m_thread.get_id(); }

 private:
  std::thread m_thread;
};
}  // namespace

TEST(TimerThreaded, CallbacksRunOnTheSchedulerThread)
{
  bktest::TempDir dir;
  bktest::InitFramework(dir);
  SchedulerThread scheduler;
  TsaMutex lock;
  std::vector<std::thread::id> ids;
  std::atomic<int> count{0};
  FCTimer repeating, oneShot;
  auto note = [&](PObject&, INT) {
    TsaLockGuard g(lock);
    ids.push_back(std::this_thread::get_id());
    ++count;
  };
  repeating.SetNotifier(PNotifier(note));
  oneShot.SetNotifier(PNotifier(note));
  repeating.RunContinuous(PTimeInterval(3));
  oneShot = 5ul;
  ASSERT_TRUE(bktest::WaitFor([&] { return count.load() >= 4; }));
  repeating.Stop();
  TsaLockGuard g(lock);
  for (auto id : ids)
    EXPECT_EQ(id, scheduler.Id());
}

TEST(TimerThreaded, StopFromAnotherThreadWaitsForTheRunningCallback)
{
  bktest::TempDir dir;
  bktest::InitFramework(dir);
  SchedulerThread scheduler;
  std::atomic<bool> inCallback{false}, callbackDone{false};
  std::atomic<int> count{0};
  FCTimer timer;
  timer.SetNotifier(PNotifier([&](PObject&, INT) {
    ++count;
    inCallback = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    callbackDone = true;
  }));
  timer.RunContinuous(PTimeInterval(2));
  ASSERT_TRUE(bktest::WaitFor([&] { return inCallback.load(); }));
  timer.Stop();
  EXPECT_TRUE(callbackDone.load());
  int after = count.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count.load(), after);
  EXPECT_FALSE(timer.IsRunning());
}

TEST(TimerThreaded, StartAndStopFromManyThreads)
{
  bktest::TempDir dir;
  bktest::InitFramework(dir);
  SchedulerThread scheduler;
  std::atomic<int> fired{0};
  const int kThreads = 4, kPer = 50;
  std::vector<std::unique_ptr<FCTimer>> timers;
  for (int i = 0; i < kThreads * kPer; ++i) {
    timers.emplace_back(new FCTimer);
    timers.back()->SetNotifier(PNotifier([&](PObject&, INT) { ++fired; }));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        FCTimer& timer = *timers[static_cast<size_t>(t * kPer + i)];
        timer = 300ul;  // long enough to be stopped before it expires
        if (i % 2 == 0)
          timer.Stop();
      }
    });
  for (auto& th : threads)
    th.join();
  ASSERT_TRUE(bktest::WaitFor([&] { return FCTimerList::Instance().GetSize() == 0u; }));
  EXPECT_EQ(fired.load(), kThreads * kPer / 2);
}

TEST_F(TimerTest, StoppedTimerActionLeavesTheSchedulerButStaysUsable)
{
  FCTimerThread& action = FCTimerThread::Instance();
  action.Stop();
  action.Activate();
  Tick();  // answers 0: marked for removal and collected, never deleted
  Tick();
  for (FCAction* a : FCScheduler::Instance().GetHighPriorityActions())
    EXPECT_NE(a, &action);
  FCTimer timer(10);  // starting a timer still reaches the (idle) action
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_EQ(&FCTimerThread::Instance(), &action);
  EXPECT_STREQ(action.GetActionName(), "FCTimerThread");

  // Restarted, it is back in the scheduler and fires the timer.
  action.Restart();
  Tick();
  const auto high = FCScheduler::Instance().GetHighPriorityActions();
  EXPECT_NE(std::find(high.begin(), high.end(), &action), high.end());
  int fired = 0;
  timer.SetNotifier(PNotifier([&fired](PObject&, INT) { ++fired; }));
  RunFor(12);
  EXPECT_EQ(fired, 1);
}
