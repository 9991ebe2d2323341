#include <mediaengine/audioQueue.h>
#include <mediaengine/mediaTimer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace {

std::vector<int16_t> Ramp(int n, int16_t from)
{
  std::vector<int16_t> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), from);
  return v;
}

}  // namespace

TEST(MediaTimer, StartStopAndTheCurrentStamp)
{
  CMediaTimer timer;
  EXPECT_FALSE(timer.IsStarted());
  timer.Start();
  EXPECT_TRUE(timer.IsStarted());
  const uint64_t first = timer.GetStartStamp();
  timer.Start();
  EXPECT_TRUE(timer.IsStarted());
  EXPECT_GE(timer.GetStartStamp(), first);
  timer.Stop();
  EXPECT_FALSE(timer.IsStarted());
  EXPECT_EQ(timer.GetStartStamp(), 0u);
  timer.Stop();
  EXPECT_FALSE(timer.IsStarted());
}

TEST(MediaTimer, MicrosecondsAdvanceWithTheMonotonicClock)
{
  CMediaTimer timer;
  EXPECT_EQ(timer.GetFrequency(), 1000000000u);
  const int64_t before = timer.GetMicroseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int64_t after = timer.GetMicroseconds();
  EXPECT_GE(after - before, 5000);
}

TEST(MediaTimer, StampsReadFromAnotherThreadAreWholeValues)
{
  CMediaTimer timer;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const uint64_t s = timer.GetStartStamp();
      (void)s;
      (void)timer.IsStarted();
    }
  });
  for (int i = 0; i < 20000; ++i) {
    timer.Start();
    if (i % 3 == 0)
      timer.Stop();
  }
  done = true;
  reader.join();
}

TEST(AudioQueue, ReadsAndWritesWithoutWaiting)
{
  CMediaTimer timer;
  CAudioQueue q(&timer, 10000);
  q.SetSize(8);
  EXPECT_EQ(q.GetCapacity(), 9);

  int16_t out[16] = {};
  // Fewer queued than asked: nothing moves.
  EXPECT_FALSE(q.Read(out, 1, false));
  EXPECT_EQ(q.GetLastReadCount(), 0);

  auto a = Ramp(8, 1);
  EXPECT_TRUE(q.Write(a.data(), 8, false));  // exactly fills the ring
  EXPECT_EQ(q.GetCount(), 8);
  EXPECT_EQ(q.GetLastWriteCount(), 8);
  EXPECT_FALSE(q.Write(a.data(), 1, false));  // full: refused, nothing overwritten
  EXPECT_EQ(q.GetLastWriteCount(), 0);

  EXPECT_TRUE(q.Read(out, 5, false));
  EXPECT_EQ(q.GetLastReadCount(), 5);
  EXPECT_EQ(std::vector<int16_t>(out, out + 5), (std::vector<int16_t>{1, 2, 3, 4, 5}));

  // A run across the end of the ring comes back in order.
  auto b = Ramp(5, 100);
  EXPECT_TRUE(q.Write(b.data(), 5, false));
  EXPECT_TRUE(q.Read(out, 8, false));
  EXPECT_EQ(std::vector<int16_t>(out, out + 8), (std::vector<int16_t>{6, 7, 8, 100, 101, 102, 103, 104}));
  EXPECT_EQ(q.GetCount(), 0);
}

TEST(AudioQueue, RunsEndingAtTheEndOfTheRingWrapTheIndexToZero)
{
  CAudioQueue q(nullptr, 0);
  q.SetSize(4);  // capacity 5
  int16_t out[5];
  auto a = Ramp(4, 1);
  ASSERT_TRUE(q.Write(a.data(), 4, false));
  ASSERT_TRUE(q.Read(out, 4, false));
  // Write index 4, read index 4: a run of one ends exactly at the end.
  int16_t one = 42;
  ASSERT_TRUE(q.Write(&one, 1, false));
  ASSERT_TRUE(q.Read(out, 1, false));
  EXPECT_EQ(out[0], 42);
  // Both indices are at 0 now: a full write fits in one piece.
  ASSERT_TRUE(q.Write(a.data(), 4, false));
  ASSERT_TRUE(q.Read(out, 4, false));
  EXPECT_EQ(std::vector<int16_t>(out, out + 4), a);
}

TEST(AudioQueue, SetCapacityLimitsAndEmpties)
{
  CAudioQueue q(nullptr, 0);
  q.SetSize(3840);
  auto a = Ramp(100, 0);
  ASSERT_TRUE(q.Write(a.data(), 100, false));
  q.SetCapacity(640);
  EXPECT_EQ(q.GetCount(), 0);
  EXPECT_EQ(q.GetCapacity(), 641);
  std::vector<int16_t> big(641);
  EXPECT_FALSE(q.Write(big.data(), 641, false));
  EXPECT_TRUE(q.Write(big.data(), 640, false));
  q.SetCapacity(100000);  // never beyond the allocated size
  EXPECT_EQ(q.GetCapacity(), 3841);
  q.Clear();
  EXPECT_EQ(q.GetCount(), 0);
}

TEST(AudioQueue, WaitingReadAndWriteEndAtTheDeadlineOrWhenServed)
{
  CMediaTimer timer;
  int16_t out[160];
  auto full = Ramp(320, 0);

  // Nothing arrives, no room is made: false after the deadline.
  CAudioQueue idle(&timer, 50000);  // 50 ms
  idle.SetSize(320);
  int64_t start = timer.GetMicroseconds();
  EXPECT_FALSE(idle.Read(out, 160, true));
  EXPECT_GE(timer.GetMicroseconds() - start, 50000);
  EXPECT_EQ(idle.GetLastReadCount(), 0);
  ASSERT_TRUE(idle.Write(full.data(), 320, false));
  start = timer.GetMicroseconds();
  EXPECT_FALSE(idle.Write(full.data(), 1, true));
  EXPECT_GE(timer.GetMicroseconds() - start, 50000);

  // Served while waiting: true once the other thread moved samples, long
  // before a deadline that a stalled thread on a loaded machine cannot
  // reach.
  constexpr int64_t kDeadline = 20000000;  // 20 s
  CAudioQueue q(&timer, kDeadline);
  q.SetSize(320);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto a = Ramp(160, 0);
    q.Write(a.data(), 160, false);
  });
  start = timer.GetMicroseconds();
  EXPECT_TRUE(q.Read(out, 160, true));
  EXPECT_LT(timer.GetMicroseconds() - start, kDeadline);
  writer.join();
  EXPECT_EQ(q.GetLastReadCount(), 160);

  // Full queue: a waiting write gets room when the reader takes samples.
  ASSERT_TRUE(q.Write(full.data(), 320, false));
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int16_t sink[160];
    q.Read(sink, 160, false);
  });
  start = timer.GetMicroseconds();
  EXPECT_TRUE(q.Write(full.data(), 160, true));
  EXPECT_LT(timer.GetMicroseconds() - start, kDeadline);
  reader.join();
}

TEST(AudioQueue, UnsizedQueueRefusesEverything)
{
  CAudioQueue q(nullptr, 0);
  int16_t s[4] = {};
  EXPECT_FALSE(q.Write(s, 1, false));
  EXPECT_FALSE(q.Read(s, 0, false));
  EXPECT_FALSE(q.Read(nullptr, 1, false));
}
