// PTimer, PTimer::Tick and notifiers of the compact PTLib layer.
#include <ptlib/syncpoint.h>
#include <ptlib/thread.h>
#include <ptlib/timer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Receives timer callbacks through the notifier declaration macros.
class Receiver : public PObject {
  PCLASSINFO(Receiver, PObject);

 public:
  Receiver() { timer.SetNotifier(PCREATE_NOTIFIER(OnTimeout)); }
  // Members are destroyed in reverse order, so firedSignal and the atomics go before timer does.
  // Stopping here waits for a running callback, which would otherwise touch members that are
  // already gone.
  ~Receiver() override { timer.Stop(); }

  PDECLARE_NOTIFIER(PTimer, Receiver, OnTimeout);

  PTimer timer;
  std::atomic<int> fired{0};
  std::atomic<unsigned> callbackThread{0};
  std::atomic<bool> stopInside{false};
  std::atomic<bool> sourceWasTimer{false};
  PSyncPoint firedSignal;
};

void Receiver::OnTimeout(PTimer& source, INT)
{
  sourceWasTimer = &source == &timer;
  callbackThread = PThread::GetCurrentThreadId();
  ++fired;
  if (stopInside)
    source.Stop();  // must neither deadlock nor fire again
  // Signalled last, so that a test woken by Wait finds the values above stored and a Stop made in
  // here already done.
  firedSignal.Signal();
}

TEST(PtlibBTimer, OneShotFiresOnceOnTheTimerThread)
{
  Receiver r;
  EXPECT_FALSE(r.timer.IsRunning());
  // 60 seconds is far beyond the wait below, so a signal within 5 seconds shows that the second
  // assignment replaced this interval.
  r.timer = PTimeInterval(0, 60);
  EXPECT_TRUE(r.timer.IsRunning());
  r.timer = 20;  // restarts it with the shorter interval
  ASSERT_TRUE(r.firedSignal.Wait(PTimeInterval(5000)));
  EXPECT_TRUE(r.sourceWasTimer.load());
  EXPECT_NE(r.callbackThread.load(), PThread::GetCurrentThreadId());
  // The first Wait used up the signal. Another one within 80 ms, four times the interval, would
  // mean that the one-shot timer had fired again.
  EXPECT_FALSE(r.firedSignal.Wait(PTimeInterval(80)));
  EXPECT_EQ(r.fired.load(), 1);
  EXPECT_FALSE(r.timer.IsRunning());
}

TEST(PtlibBTimer, ZeroIntervalDoesNotRun)
{
  // Zero means "not running" however it is given: by the constructor, by Reset, or as the period
  // of a repeating timer.
  PTimer t(0);
  EXPECT_FALSE(t.IsRunning());
  t.Reset();
  EXPECT_FALSE(t.IsRunning());
  t.RunContinuous(0);
  EXPECT_FALSE(t.IsRunning());
}

TEST(PtlibBTimer, RepeatingFiresUntilStopped)
{
  Receiver r;
  r.timer.RunContinuous(PTimeInterval(5));
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(r.firedSignal.Wait(PTimeInterval(5000)));
  EXPECT_TRUE(r.timer.IsRunning());
  EXPECT_TRUE(r.timer.IsRepeating());
  r.timer.Stop();
  // Read only after Stop has returned: a callback that was still running is then finished and
  // counted. The sleep below covers eight periods of 5 ms.
  int count = r.fired.load();
  EXPECT_FALSE(r.timer.IsRunning());
  PThread::Sleep(40);
  EXPECT_EQ(r.fired.load(), count) << "fired after Stop returned";
}

TEST(PtlibBTimer, StopFromInsideOwnCallback)
{
  Receiver r;
  r.stopInside = true;
  r.timer.RunContinuous(PTimeInterval(5));
  ASSERT_TRUE(r.firedSignal.Wait(PTimeInterval(5000)));
  // 60 ms covers twelve periods, so a timer that survived its own Stop would show up here.
  EXPECT_FALSE(r.firedSignal.Wait(PTimeInterval(60)));
  EXPECT_EQ(r.fired.load(), 1);
  EXPECT_FALSE(r.timer.IsRunning());
}

TEST(PtlibBTimer, StopFromOtherThreadWaitsForRunningCallback)
{
  PTimer timer;
  PSyncPoint entered;
  std::atomic<bool> callbackRunning{false};
  std::atomic<bool> sawRunningAfterStop{false};
  timer.SetNotifier(PNotifier([&](PObject&, INT) {
    // The flag is true from before the signal until after the sleep. The test calls Stop inside
    // that window, so reading false afterwards means that Stop waited for the callback to end.
    callbackRunning = true;
    entered.Signal();
    PThread::Sleep(50);  // a slow callback
    callbackRunning = false;
  }));
  timer = 1;
  ASSERT_TRUE(entered.Wait(PTimeInterval(5000)));
  timer.Stop();
  sawRunningAfterStop = callbackRunning.load();
  EXPECT_FALSE(sawRunningAfterStop.load());
}

TEST(PtlibBTimer, DeleteOwnerFromInsideCallback)
{
  struct Owner {
    PTimer timer;
  };
  auto* owner = new Owner;
  PSyncPoint done;
  // The closure is used once more after the delete, to reach done, so the notifier being called
  // has to outlive the timer that held it. done belongs to the test and not to Owner for the same
  // reason.
  owner->timer.SetNotifier(PNotifier([&done, owner](PObject&, INT) {
    delete owner;  // destroys the timer that is calling us
    done.Signal();
  }));
  // Repeating, so that another firing would be due soon after the delete; a second run would
  // delete the owner twice.
  owner->timer.RunContinuous(PTimeInterval(2));
  ASSERT_TRUE(done.Wait(PTimeInterval(5000)));
  EXPECT_FALSE(done.Wait(PTimeInterval(30)));  // ASan catches any use after the delete
}

TEST(PtlibBTimer, HalfOfManyEqualTimersStoppedLeavesOtherHalf)
{
  const int kTimers = 200;
  std::vector<std::unique_ptr<PTimer>> timers;
  // Sized once and never grown: atomics cannot be moved, and the callbacks hold a reference to
  // this vector.
  std::vector<std::atomic<int>> counts(kTimers);
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(std::make_unique<PTimer>());
    timers.back()->SetNotifier(PNotifier([&counts, i](PObject&, INT) { ++counts[i]; }));
  }
  // Started in one loop with the same interval: many share one due time.
  for (auto& t : timers)
    t->RunContinuous(PTimeInterval(10));
  // Even indexes are stopped and odd ones go on. Removing one timer must not take along others
  // that share its due time.
  for (int i = 0; i < kTimers; i += 2)
    timers[i]->Stop();
  for (int i = 0; i < kTimers; ++i)
    EXPECT_EQ(timers[i]->IsRunning(), i % 2 == 1) << i;

  // A timer may have fired before its Stop, so a stopped count need not be zero. Each is compared
  // with its own value taken here.
  std::vector<int> stoppedCounts(kTimers);
  for (int i = 0; i < kTimers; i += 2)
    stoppedCounts[i] = counts[i].load();
  // Wait until every running timer has fired at least twice.
  for (int round = 0; round < 500; ++round) {
    // At most 500 rounds of 10 ms, about 5 seconds, so a timer that stopped firing fails the check
    // below and does not hang the test.
    bool all = true;
    for (int i = 1; i < kTimers; i += 2)
      all = all && counts[i].load() >= 2;
    if (all)
      break;
    PThread::Sleep(10);
  }
  for (int i = 0; i < kTimers; ++i) {
    if (i % 2 == 1)
      EXPECT_GE(counts[i].load(), 2) << "running timer " << i << " stopped firing";
    else
      EXPECT_EQ(counts[i].load(), stoppedCounts[i]) << "stopped timer " << i << " fired";
  }
  timers.clear();  // destruction stops the rest
}

TEST(PtlibBTimer, ConcurrentStartStopFromManyThreads)
{
  // Threads start, re-arm and stop shared timers while their callbacks re-arm
  // them too; nothing may fire after the final Stop returned.
  const int kTimers = 8;
  std::vector<std::unique_ptr<PTimer>> timers;
  std::atomic<int> fired{0};
  std::atomic<bool> stopping{false};
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(std::make_unique<PTimer>());
    PTimer* t = timers.back().get();
    // The raw pointer stays valid because the vector keeps its timers until the test ends, after
    // the threads are joined and the timers stopped.
    t->SetNotifier(PNotifier([t, &fired, &stopping](PObject&, INT) {
      ++fired;
      if (!stopping.load() && fired.load() % 3 == 0)
        *t = 1;  // re-armed from its own callback
    }));
  }
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([&, n] {
      for (int round = 0; round < 300; ++round) {
        // Eight timers and four operations make each thread apply one fixed operation to a given
        // timer, and the four threads differ. Timer 0 gets RunContinuous from thread 0, Stop from
        // thread 1, Reset from thread 2 and the assignment from thread 3, so all four compete on
        // every timer.
        PTimer& t = *timers[(n + round) % kTimers];
        switch (round % 4) {
          case 0:
            t.RunContinuous(PTimeInterval(1));
            break;
          case 1:
            t = 2;
            break;
          case 2:
            t.Reset();
            break;
          default:
            t.Stop();
            break;
        }
      }
    });
  }
  for (auto& t : threads)
    t.join();
  // Set once no thread can start a timer any more, which leaves the callbacks as the only source
  // of new starts.
  stopping = true;
  // A callback that was running during the first pass may have re-armed its
  // timer before seeing the flag; the second pass stops that for good.
  for (auto& t : timers)
    t->Stop();
  for (auto& t : timers)
    t->Stop();
  int count = fired.load();
  // The intervals in use are 1 and 2 ms, so 20 ms gives a surviving timer at least ten chances to
  // fire.
  PThread::Sleep(20);
  EXPECT_EQ(fired.load(), count);
  for (auto& t : timers)
    EXPECT_FALSE(t->IsRunning());
}

TEST(PtlibBTimer, RestartKeepsModeAndRemaining)
{
  PTimer t;
  t.RunContinuous(PTimeInterval(0, 60));
  t = 30000;  // new interval, still repeating
  EXPECT_TRUE(t.IsRepeating());
  EXPECT_EQ(t.GetResetTime().GetMilliSeconds(), 30000);
  PTimeInterval left = t.GetRemaining();
  // The lower bound allows a second of delay on a slow machine. The upper one is inclusive, as no
  // whole millisecond may have passed yet.
  EXPECT_GT(left, 29000);
  EXPECT_LE(left, 30000);
  t.Stop();
  EXPECT_EQ(t.GetRemaining().GetMilliSeconds(), 0);
}

TEST(PtlibBTimer, TickIsMonotonicMilliseconds)
{
  PTimeInterval previous = PTimer::Tick();
  for (int i = 0; i < 10000; ++i) {
    PTimeInterval now = PTimer::Tick();
    // Equal readings are fine: many calls fall within one millisecond.
    ASSERT_GE(now, previous);
    previous = now;
  }
  PTimeInterval before = PTimer::Tick();
  PThread::Sleep(20);
  PTimeInterval elapsed = PTimer::Tick() - before;
  // One millisecond of slack below the sleep, and a wide upper bound for a loaded machine.
  EXPECT_GE(elapsed, 19);
  EXPECT_LT(elapsed, 5000);
}

class Target : public PObject {
  PCLASSINFO(Target, PObject);

 public:
  PDECLARE_NOTIFIER(PObject, Target, OnPoke);
  INT lastExtra = 0;
};

void Target::OnPoke(PObject&, INT extra)
{
  lastExtra = extra;
}

class Derived : public Target {
  PCLASSINFO(Derived, Target);

 public:
  // The declared function is virtual: an override receives the call.
  void OnPoke(PObject&, INT extra) override { lastExtra = extra * 2; }
};

TEST(PtlibBNotifier, MacrosLambdasAndComparison)
{
  Target target;
  Derived derived;
  PNotifier n1 = PCREATE_NOTIFIER2(&target, OnPoke);
  // Bound through the base class, yet the call must reach the override, which doubles the 7 to 14.
  PNotifier n2 = PCREATE_NOTIFIER2(static_cast<Target*>(&derived), OnPoke);
  // Stands in as the sender: a notifier takes any PObject, and these handlers ignore it.
  PTimeInterval source;
  n1(source, 7);
  n2(source, 7);
  EXPECT_EQ(target.lastExtra, 7);
  EXPECT_EQ(derived.lastExtra, 14);
  EXPECT_EQ(n1.GetObject(), &target);

  PNotifier empty;
  EXPECT_TRUE(empty.IsNULL());
  empty(source, 1);  // calling an empty notifier does nothing
  PNotifier copy = n1;
  // Equality goes by target and function, so a copy matches while a notifier for another object
  // does not.
  EXPECT_TRUE(copy == n1);
  EXPECT_FALSE(copy == n2);
  INT seen = 0;
  PNotifier lambda([&](PObject&, INT e) { seen = e; });
  lambda(source, -3);
  EXPECT_EQ(seen, -3);
}

}  // namespace
