// Locks, events and semaphores of the compact PTLib layer.
#include <ptlib/mutex.h>
#include <ptlib/syncpoint.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// True when another thread can take the mutex within a short time.
bool OtherThreadCanTake(PMutex& mutex)
{
  bool got = false;
  std::thread t([&] {
    got = mutex.Wait(PTimeInterval(20));
    if (got)
      mutex.Signal();
  });
  t.join();
  return got;
}

TEST(PtlibBMutex, RecursiveHoldAndRelease)
{
  PMutex mutex;
  mutex.Wait();
  mutex.Wait();  // the owner takes it again without blocking
  {
    PWaitAndSignal again(mutex);
    EXPECT_FALSE(mutex.WillBlock());  // not for its owner
  }
  mutex.Signal();
  EXPECT_FALSE(OtherThreadCanTake(mutex)) << "still held once";
  mutex.Signal();
  EXPECT_TRUE(OtherThreadCanTake(mutex));
}

TEST(PtlibBMutex, CopyIsANewUnlockedMutex)
{
  PMutex original;
  original.Wait();
  PMutex copy(original);
  EXPECT_TRUE(OtherThreadCanTake(copy));
  original.Signal();
}

TEST(PtlibBMutex, ExcludesOtherThreads)
{
  PMutex mutex;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 10000; ++n) {
        PWaitAndSignal lock(mutex);
        ++counter;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(PtlibBSyncPoint, SignalBeforeWaitIsKeptAndSignalsFold)
{
  PSyncPoint sync;
  EXPECT_FALSE(sync.Wait(PTimeInterval(0)));  // nothing pending
  sync.Signal();
  sync.Signal();
  sync.Signal();  // folds into the pending one
  EXPECT_TRUE(sync.IsSignalled());
  EXPECT_TRUE(sync.Wait(PTimeInterval(0)));
  EXPECT_FALSE(sync.Wait(PTimeInterval(30))) << "three signals gave more than one wake-up";
}

TEST(PtlibBSyncPoint, SignalWakesBlockedWaiterOnce)
{
  PSyncPoint sync;
  std::atomic<int> woken{0};
  std::thread waiter([&] {
    sync.Wait();
    ++woken;
    if (sync.Wait(PTimeInterval(2000)))
      ++woken;
  });
  sync.Signal();
  // The second wake-up only comes from a second signal after the first was taken.
  while (woken.load() == 0)
    std::this_thread::yield();
  sync.Signal();
  waiter.join();
  EXPECT_EQ(woken.load(), 2);
}

TEST(PtlibBSyncPoint, WaitTimesOut)
{
  PSyncPoint sync;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sync.Wait(PTimeInterval(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

TEST(PtlibBSemaphore, CountsUpToMaximum)
{
  PSemaphore sem(2, 3);
  EXPECT_TRUE(sem.Wait(PTimeInterval(0)));
  EXPECT_TRUE(sem.Wait(PTimeInterval(0)));
  EXPECT_FALSE(sem.Wait(PTimeInterval(0)));
  for (int i = 0; i < 5; ++i)
    sem.Signal();  // capped at 3
  int taken = 0;
  while (sem.Wait(PTimeInterval(0)))
    ++taken;
  EXPECT_EQ(taken, 3);
  EXPECT_TRUE(sem.WillBlock());
}

TEST(PtlibBSemaphore, EachSignalReleasesOneWaiter)
{
  PSemaphore sem(0, 100);
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      sem.Wait();
      ++passed;
    });
  for (int i = 0; i < 4; ++i)
    sem.Signal();
  for (auto& t : waiters)
    t.join();
  EXPECT_EQ(passed.load(), 4);
  EXPECT_TRUE(sem.WillBlock());
}

TEST(PtlibBReadWriteMutex, ReadersShareWriterExcludes)
{
  PReadWriteMutex rw;
  // Two readers inside at the same time: each waits until it sees the other.
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  auto reader = [&] {
    PReadWaitAndSignal lock(rw);
    int now = ++inside;
    int prev = maxInside.load();
    while (prev < now && !maxInside.compare_exchange_weak(prev, now)) {
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (maxInside.load() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    --inside;
  };
  std::thread r1(reader), r2(reader);
  r1.join();
  r2.join();
  EXPECT_EQ(maxInside.load(), 2) << "readers did not run concurrently";

  // Writers exclude everyone: a counter updated non-atomically under the
  // write lock and read under read locks never shows a torn pair.
  long a = 0, b = 0;
  std::atomic<bool> mismatch{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        PWriteWaitAndSignal lock(rw);
        ++a;
        ++b;
      }
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        PReadWaitAndSignal lock(rw);
        if (a != b)
          mismatch = true;
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_FALSE(mismatch.load());
  EXPECT_EQ(a, 4000);
}

TEST(PtlibBReadWriteMutex, WriterMayReadAndNestReadsDoNotBlockOnWaitingWriter)
{
  PReadWriteMutex rw;
  rw.StartWrite();
  rw.StartRead();  // the writer reads
  rw.StartWrite();  // and nests
  rw.EndWrite();
  rw.EndRead();
  rw.EndWrite();
  EXPECT_FALSE(rw.IsWriteLocked());

  // A reader nesting a read while a writer waits must not deadlock.
  rw.StartRead();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    rw.StartWrite();
    wrote = true;
    rw.EndWrite();
  });
  // Give the writer time to queue up behind our read lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rw.StartRead();
  rw.EndRead();
  EXPECT_FALSE(wrote.load());
  rw.EndRead();
  writer.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_EQ(rw.GetReaderCount(), 0u);
}

}  // namespace
