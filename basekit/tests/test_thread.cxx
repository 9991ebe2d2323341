// Locks, the counting sync point, thread wrapper, waitable timer and message queue.
#include "basekit_test_util.h"

#include <basekit/fcMsgQ.h>
#include <basekit/fcThread.h>

#include <atomic>
#include <future>

TEST(CMutex, RecursiveAndNullHandles)
{
  fc_c_mutex_t* m = fc_c_mutex_create();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(fc_c_mutex_lock(m), 0);
  EXPECT_EQ(fc_c_mutex_lock(m), 0);  // recursive for its owner
  std::atomic<bool> got{false};
  std::thread other([&] {
    fc_c_mutex_lock(m);
    got = true;
    fc_c_mutex_unlock(m);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  EXPECT_EQ(fc_c_mutex_unlock(m), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(got.load());  // still held once
  EXPECT_EQ(fc_c_mutex_unlock(m), 0);
  other.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(fc_c_mutex_destroy(m), 0);
  EXPECT_EQ(fc_c_mutex_lock(nullptr), -1);
  EXPECT_EQ(fc_c_mutex_unlock(nullptr), -1);
  EXPECT_EQ(fc_c_mutex_destroy(nullptr), -1);
}

TEST(Mutex, WaitAndSignalGoThroughLockAndUnlock)
{
  struct Counting : FCMutex {
    int locks = 0, unlocks = 0;
    int Lock() override
    {
      ++locks;
      return FCMutex::Lock();
    }
    int Unlock() override
    {
      ++unlocks;
      return FCMutex::Unlock();
    }
  } m;
  EXPECT_EQ(m.Wait(), 1);
  EXPECT_EQ(m.Wait(), 1);
  EXPECT_EQ(m.Signal(), 1);
  EXPECT_EQ(m.Signal(), 1);
  EXPECT_EQ(m.locks, 2);
  EXPECT_EQ(m.unlocks, 2);
}

TEST(SyncPoint, EachSignalReleasesExactlyOneWait)
{
  FCSyncPoint sp;
  sp.Signal();
  sp.Signal();
  EXPECT_EQ(sp.Wait(), 1);
  EXPECT_EQ(sp.Wait(), 1);
  EXPECT_EQ(sp.TimedWait(20), 0);  // a third blocks: no signal left
  // A signal from another thread releases a blocked Wait.
  std::promise<void> waiting;
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    waiting.set_value();
    sp.Wait();
    released = true;
  });
  waiting.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(released.load());
  sp.Signal();
  waiter.join();
  EXPECT_TRUE(released.load());
  EXPECT_EQ(sp.GetCount(), 0);

  // N signals from several threads release exactly N waits.
  const int kWaiters = 4, kEach = 50;
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        sp.Wait();
        ++passed;
      }
    });
  std::vector<std::thread> signallers;
  for (int i = 0; i < 2; ++i)
    signallers.emplace_back([&] {
      for (int j = 0; j < kWaiters * kEach / 2; ++j)
        sp.Signal();
    });
  for (auto& t : signallers)
    t.join();
  for (auto& t : waiters)
    t.join();
  EXPECT_EQ(passed.load(), kWaiters * kEach);
  EXPECT_EQ(sp.GetCount(), 0);
}

namespace {
void* Twice(void* arg)
{
  int* v = static_cast<int*>(arg);
  *v *= 2;
  return arg;
}
}  // namespace

TEST(Thread, NewRunsTheRoutineAndWaitJoins)
{
  FCThread none;
  EXPECT_EQ(none.Wait(), 1);
  FCThread t;
  int value = 21;
  t.SetInitialStackSize(10000);  // below 1 MiB: raised to 1 MiB
  ASSERT_EQ(t.New(&Twice, &value), 1);
  EXPECT_EQ(t.Wait(), 1);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(t.Wait(), 1);
  EXPECT_EQ(t.New(nullptr, nullptr), 0);

  // The wrapper may go away at once: it waits for the routine to end.
  std::atomic<int> ran{0};
  {
    FCThread shortLived;
    ASSERT_EQ(shortLived.New(
                  [](void* arg) -> void* {
                    ++*static_cast<std::atomic<int>*>(arg);
                    return nullptr;
                  },
                  &ran),
              1);
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST(WaitableTimer, TicksDoNotDriftAfterALateWakeUp)
{
  FCWaitableTimer timer;
  ASSERT_EQ(timer.Start(8000), 0);
  EXPECT_EQ(timer.GetPeriod(), 80000);
  uint64_t first = timer.GetDueTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // late
  auto before = std::chrono::steady_clock::now();
  timer.Wait();  // due already: returns at once
  timer.Wait();  // still behind (first + 8 ms): at once
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(8));
  EXPECT_EQ(timer.GetDueTime(), first + 2 * 80000);
  timer.Wait();
  EXPECT_EQ(timer.GetDueTime(), first + 3 * 80000);
  EXPECT_EQ(timer.Start(300000000), -1);  // outside the 32-bit period
}

TEST(MsgQ, SendReceiveTimeoutsAndClose)
{
  std::unique_ptr<FCMsgQ> q(new FCMsgQImpl);
  char buf[200];
  timeval zero{0, 0};
  EXPECT_EQ(q->Send("x", 1, 0), -1);  // not created yet
  EXPECT_EQ(q->Recv(buf, sizeof(buf), 0, &zero), -1);
  EXPECT_EQ(q->Create(7), 1);
  EXPECT_EQ(q->GetMaxMessages(), 1073741823);
  EXPECT_EQ(q->Recv(buf, sizeof(buf), 0, &zero), -1);  // empty: one look

  unsigned char big[100];
  for (int i = 0; i < 100; ++i)
    big[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(q->Send(big, 100, 0), 1);
  EXPECT_EQ(q->Send("second", 7, 0), 1);
  unsigned char small[10];
  EXPECT_EQ(q->Recv(small, sizeof(small), 0, &zero), 0);  // queued: at once
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(small[i], i);
  EXPECT_EQ(q->RecvWait(buf, sizeof(buf), 0), 0);  // the rest of the first is gone
  EXPECT_STREQ(buf, "second");

  timeval shortWait{0, 30000};
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(q->Recv(buf, sizeof(buf), 0, &shortWait), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(29));

  // A receiver waiting on another thread gets a message sent later, and a
  // waiting RecvWait returns -1 when the queue is closed.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    q->Send("late", 5, 0);
  });
  timeval second{1, 0};
  EXPECT_EQ(q->Recv(buf, sizeof(buf), 0, &second), 0);
  EXPECT_STREQ(buf, "late");
  sender.join();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    q->Close();
  });
  EXPECT_EQ(q->RecvWait(buf, sizeof(buf), 0), -1);
  closer.join();
  EXPECT_EQ(q->Send("x", 1, 0), -1);
  EXPECT_EQ(q->Create(0), 1);  // open again
  EXPECT_EQ(q->Send("y", 2, 0), 1);
  EXPECT_EQ(q->Recv(buf, sizeof(buf), 0, &zero), 0);
  EXPECT_EQ(q->Send(nullptr, 5, 0), -1);
}
