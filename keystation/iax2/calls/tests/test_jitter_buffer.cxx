// The jitter buffer driven by arrival patterns on a virtual clock: play-out
// order, prebuffering, gaps, late and repeated frames, recovery from
// redundancy, overruns and the adaptive delay.
#include <iax2/calls/iax2JitterBufferCore.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// A received audio frame: counter, 16-bit timestamp, media, and the frames
// that its redundancy would let a receiver rebuild (counter -> media).
struct FakeFrame {
  int counter = 0;
  unsigned timestamp = 0;
  std::vector<uint8_t> media;
  std::map<int, std::pair<unsigned, std::vector<uint8_t>>> carries;
  bool tooShort = false;
  static int alive;
  FakeFrame() { ++alive; }
  ~FakeFrame() { --alive; }
};
int FakeFrame::alive = 0;

struct FakeOps {
  static unsigned FrameCounter(const FakeFrame* f) { return f->tooShort ? 0xFFFF : unsigned(f->counter & 0xFF); }
  static unsigned Timestamp16(const FakeFrame* f) { return f->timestamp & 0xFFFF; }
  static int MediaSize(const FakeFrame* f) { return int(f->media.size()); }
  static const uint8_t* Media(const FakeFrame* f) { return f->media.empty() ? nullptr : f->media.data(); }

  // Rebuilds each empty slot whose frame some present frame carries.
  static int Recover(FakeFrame** window, int count, FakeFrame** rebuilt, int maxRebuilt, int index)
  {
    for (int i = 0; i < count; ++i)
      rebuilt[i] = nullptr;
    if (count < 3 || index < 0 || index >= count || window[index] == nullptr)
      return 0;
    if (maxRebuilt <= 0)
      maxRebuilt = count - 1;
    const int base = window[index]->counter & 0xFF;
    int made = 0;
    for (int slot = 0; slot < count && made < maxRebuilt; ++slot) {
      if (window[slot] != nullptr)
        continue;
      const int wanted = (base - (slot - index)) & 0xFF;
      for (int s = 0; s < count; ++s) {
        if (window[s] == nullptr)
          continue;
        auto it = window[s]->carries.find(wanted);
        if (it == window[s]->carries.end())
          continue;
        auto* f = new FakeFrame;
        f->counter = wanted;
        f->timestamp = it->second.first;
        f->media = it->second.second;
        window[slot] = rebuilt[slot] = f;
        ++made;
        break;
      }
    }
    return made;
  }
};

using Buffer = XambIAX2JitterBufferCore<FakeFrame, FakeOps>;

constexpr int kFrameBytes = 4;

// Media of frame n: its number, so play-out order can be read back.
std::vector<uint8_t> MediaOf(int n)
{
  return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}

// A frame of the given counter and timestamp carrying frame n's media.
std::unique_ptr<FakeFrame> FrameOf(int counter, unsigned timestamp, int n)
{
  auto f = std::make_unique<FakeFrame>();
  f->counter = counter;
  f->timestamp = timestamp;
  f->media = MediaOf(n);
  return f;
}

class Harness {
 public:
  explicit Harness(unsigned minJitter = 40, unsigned maxJitter = 200, unsigned frameTime = 20)
      : buffer(minJitter, maxJitter, frameTime, 1, [this] { return now; })
  {
    buffer.Open();
  }

  // Frame n of the sender: counter n mod 256, timestamp n mod 65536,
  // carrying `redundancy` earlier frames.
  void Write(int n, int redundancy = 0)
  {
    auto* f = new FakeFrame;
    f->counter = n & 0xFF;
    f->timestamp = unsigned(n) & 0xFFFF;
    f->media = MediaOf(n);
    for (int r = 1; r <= redundancy && n - r >= firstFrame; ++r)
      f->carries[(n - r) & 0xFF] = {unsigned(n - r) & 0xFFFF, MediaOf(n - r)};
    buffer.WriteData(std::unique_ptr<FakeFrame>(f));
  }

  // Reads `frames` frames' worth; returns the frame numbers handed out.
  std::vector<int> Read(int frames = 1)
  {
    std::vector<uint8_t> out(size_t(frames * kFrameBytes), 0xEE);
    int written = -1;
    EXPECT_TRUE(buffer.ReadData(out.data(), int(out.size()), written));
    std::vector<int> numbers;
    for (int i = 0; i + kFrameBytes <= written; i += kFrameBytes)
      numbers.push_back((out[i] << 24) | (out[i + 1] << 16) | (out[i + 2] << 8) | out[i + 3]);
    lastWritten = written;
    return numbers;
  }

  int64_t now = 1000;
  int lastWritten = 0;
  int firstFrame = 0;  // the sender's first frame: nothing older is carried
  Buffer buffer;
};

TEST(JitterBuffer, TimestampWrapsWithTheCounter)
{
  Harness h(40, 200, 20);
  h.buffer.WriteData(FrameOf(255, 65535, 1));
  h.buffer.WriteData(FrameOf(0, 0, 2));
  auto stamps = h.buffer.GetStoredTimestamps();
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[1] - stamps[0], 20);
  EXPECT_EQ(h.buffer.GetStatistics().lost, 0u);
  EXPECT_EQ(h.buffer.GetStatistics().outOfOrder, 0u);
}

// Arrival patterns: frame numbers in arrival order (redundancy per frame) and
// what the buffer holds afterwards.
struct ArrivalCase {
  const char* name;
  int redundancy;
  std::vector<int> arrivals;
  std::vector<int> stored;  // frame numbers in stored order
  uint32_t lost, outOfOrder, rebuilt;
};

TEST(JitterBuffer, ArrivalPatterns)
{
  const ArrivalCase cases[] = {
      {"in order", 0, {10, 11, 12, 13}, {10, 11, 12, 13}, 0, 0, 0},
      {"first frame has counter 0", 0, {0, 1, 2}, {0, 1, 2}, 0, 0, 0},
      {"late fills its gap", 0, {10, 12, 11}, {10, 11, 12}, 0, 1, 0},
      {"reordered pairs", 0, {10, 12, 11, 14, 13}, {10, 11, 12, 13, 14}, 0, 2, 0},
      {"repeated counter dropped", 0, {10, 11, 11, 12}, {10, 11, 12}, 0, 0, 0},
      {"duplicate late frame replaces, not stored twice", 0, {10, 11, 12, 11}, {10, 11, 12}, 0, 1, 0},
      {"five steps late is dropped", 0, {10, 11, 12, 13, 14, 15, 10}, {10, 11, 12, 13, 14, 15}, 0, 1, 0},
      {"burst loss counted", 0, {10, 11, 22, 23}, {10, 11, 22, 23}, 10, 0, 0},
      {"redundancy rebuilds a gap", 1, {10, 12}, {10, 11, 12}, 1, 0, 1},
      {"late frame after rebuild is not stored again", 1, {10, 12, 11}, {10, 11, 12}, 1, 1, 1},
      {"two lost, two blocks", 2, {10, 13}, {10, 11, 12, 13}, 2, 0, 2},
      {"burst beyond redundancy", 2, {10, 11, 16, 17}, {10, 11, 14, 15, 16, 17}, 4, 0, 2},
      {"counter wraps", 0, {254, 255, 256, 257}, {254, 255, 256, 257}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Harness h;
      h.firstFrame = *std::min_element(c.arrivals.begin(), c.arrivals.end());
      for (int n : c.arrivals)
        h.Write(n, c.redundancy);
      auto stats = h.buffer.GetStatistics();
      EXPECT_EQ(stats.lost, c.lost);
      EXPECT_EQ(stats.outOfOrder, c.outOfOrder);
      EXPECT_EQ(stats.rebuilt, c.rebuilt);
      EXPECT_EQ(stats.packets, c.stored.size());
      std::vector<int64_t> expectedStamps;
      for (int n : c.stored)
        expectedStamps.push_back(int64_t(n) * 20);
      auto stamps = h.buffer.GetStoredTimestamps();
      ASSERT_EQ(stamps.size(), expectedStamps.size());
      for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_EQ(stamps[i] - stamps[0], expectedStamps[i] - expectedStamps[0]) << i;
      // Play everything out: same order, nothing invented.
      h.now += 1000;
      auto played = h.Read(int(c.stored.size()) + 2);
      EXPECT_EQ(played, c.stored);
    }
    EXPECT_EQ(FakeFrame::alive, 0);
  }
}

// A frame replayed under a new counter passes the recovery window but
// repeats a stored timestamp: dropped and counted, the stored one plays once.
TEST(JitterBuffer, ReplayUnderANewCounterIsDropped)
{
  {
    Harness h;
    h.firstFrame = 10;
    for (int n : {10, 11, 12})
      h.Write(n);
    for (unsigned stamp : {12u, 11u}) {
      auto* replay = new FakeFrame;
      replay->counter = 13;
      replay->timestamp = stamp;
      replay->media = MediaOf(99);
      h.buffer.WriteData(std::unique_ptr<FakeFrame>(replay));
    }
    const XambIAX2JitterStatistics stats = h.buffer.GetStatistics();
    EXPECT_EQ(stats.repeats, 1u) << "the second replay repeats the counter as well";
    EXPECT_EQ(stats.packets, 3u);
    h.now += 1000;
    EXPECT_EQ(h.Read(5), (std::vector<int>{10, 11, 12}));
  }
  EXPECT_EQ(FakeFrame::alive, 0);
}

TEST(JitterBuffer, ShortFramesAndEmptyFramesStoreNothing)
{
  Harness h;
  auto* shortFrame = new FakeFrame;
  shortFrame->tooShort = true;
  h.buffer.WriteData(std::unique_ptr<FakeFrame>(shortFrame));
  auto* silent = new FakeFrame;
  silent->counter = 5;
  silent->timestamp = 5;
  h.buffer.WriteData(std::unique_ptr<FakeFrame>(silent));
  EXPECT_EQ(h.buffer.GetStatistics().packets, 0u);
  h.Write(6);
  h.Write(7);
  EXPECT_EQ(h.buffer.GetStatistics().packets, 2u);
  EXPECT_EQ(h.buffer.GetStatistics().lost, 0u);
}

TEST(JitterBuffer, PrebuffersUntilHalfTheDelayHasPassed)
{
  Harness h(40, 200, 20);  // prebuffer for 20 ms
  h.Write(1);
  EXPECT_TRUE(h.buffer.IsPrebuffering());
  EXPECT_TRUE(h.Read().empty());
  EXPECT_EQ(h.lastWritten, 0);
  h.now += 19;
  EXPECT_TRUE(h.Read().empty());
  h.now += 1;
  EXPECT_EQ(h.Read(), std::vector<int>{1});
  EXPECT_FALSE(h.buffer.IsPrebuffering());
  // An empty buffer starts prebuffering again.
  EXPECT_TRUE(h.Read().empty());
  EXPECT_TRUE(h.buffer.IsPrebuffering());
}

TEST(JitterBuffer, PrebufferingEndsWhenMaxPacketsAreStored)
{
  Harness h(1000, 1000, 20);  // maxPackets 201, prebuffer 500 ms
  for (int n = 0; n < 200; ++n)
    h.Write(n);
  EXPECT_TRUE(h.Read().empty());
  EXPECT_TRUE(h.buffer.IsPrebuffering());
  h.Write(200);
  // Prebuffering ends; the first frame still opens a talk spurt and waits
  // until it is half the delay old.
  EXPECT_TRUE(h.Read().empty());
  EXPECT_FALSE(h.buffer.IsPrebuffering());
  h.now += 500;
  EXPECT_FALSE(h.Read().empty());
}

TEST(JitterBuffer, SilenceStartsATalkSpurtThatIsHeldBack)
{
  Harness h(40, 200, 20);
  h.Write(1);
  h.now += 20;
  EXPECT_EQ(h.Read(), std::vector<int>{1});
  auto* silent = new FakeFrame;
  silent->counter = 2;
  silent->timestamp = 2;
  h.buffer.WriteData(std::unique_ptr<FakeFrame>(silent));
  h.Write(3);
  EXPECT_TRUE(h.Read().empty());  // the spurt's first frame is too young
  h.now += 20;
  EXPECT_EQ(h.Read(), std::vector<int>{3});
}

TEST(JitterBuffer, ReadSmallerThanAFrameHandsOutNothing)
{
  Harness h;
  h.Write(1);
  h.now += 100;
  uint8_t out[3] = {7, 7, 7};
  int written = -1;
  EXPECT_TRUE(h.buffer.ReadData(out, sizeof(out), written));
  EXPECT_EQ(written, 0);
  EXPECT_EQ(h.buffer.GetStatistics().packets, 1u);
}

TEST(JitterBuffer, OverrunsDropTheOldestThenResetAfterTwentyInARow)
{
  Harness h(40, 800, 20);
  ASSERT_EQ(h.buffer.GetMaxPackets(), 161u);
  for (int n = 0; n < 161; ++n)
    h.Write(n);
  EXPECT_EQ(h.buffer.GetStatistics().overrunsTotal, 0u);
  EXPECT_EQ(h.buffer.GetStatistics().packets, 161u);
  h.Write(161);
  EXPECT_EQ(h.buffer.GetStatistics().overrunsTotal, 1u);
  EXPECT_EQ(h.buffer.GetStatistics().packets, 161u);
  EXPECT_EQ(h.buffer.GetStoredTimestamps().front(), 20);  // frame 0 went
  for (int n = 162; n < 181; ++n)
    h.Write(n);
  EXPECT_EQ(h.buffer.GetStatistics().overrunsTotal, 20u);
  EXPECT_EQ(h.buffer.GetStatistics().packets, 161u);
  h.Write(181);  // the 21st in a row empties the buffer
  EXPECT_EQ(h.buffer.GetStatistics().overrunsTotal, 21u);
  EXPECT_EQ(h.buffer.GetStatistics().packets, 1u);
  EXPECT_TRUE(h.buffer.IsPrebuffering());
}

TEST(JitterBuffer, CloseEndsReadsAndLeavesTheBufferUntouched)
{
  Harness h;
  h.Write(1);
  EXPECT_TRUE(h.buffer.IsOpen());
  EXPECT_TRUE(h.buffer.Close());
  EXPECT_FALSE(h.buffer.IsOpen());
  EXPECT_FALSE(h.buffer.Close());
  uint8_t out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  int written = -1;
  EXPECT_FALSE(h.buffer.ReadData(out, sizeof(out), written));
  EXPECT_EQ(written, 0);
  for (uint8_t b : out)
    EXPECT_EQ(b, 9);
  EXPECT_EQ(h.buffer.GetStatistics().packets, 0u);
}

// Sender makes frame n at n * 20 ms; it arrives after delay(n); the reader
// takes one frame every 20 ms. Plays out in order and never invents frames.
struct Simulation {
  explicit Simulation(Harness& harness) : h(harness) {}

  template <class Delay>
  void Run(int from, int to, Delay delay)
  {
    std::multimap<int64_t, int> arrivals;
    for (int n = from; n < to; ++n)
      arrivals.emplace(start + int64_t(n - from) * 20 + delay(n), n);
    const int64_t end = start + int64_t(to - from) * 20 + 400;
    for (int64_t t = start; t < end; ++t) {
      h.now = t;
      while (!arrivals.empty() && arrivals.begin()->first <= t) {
        h.Write(arrivals.begin()->second);
        arrivals.erase(arrivals.begin());
      }
      if ((t - start) % 20 == 10) {
        for (int n : h.Read()) {
          if (n <= lastPlayed)
            ++outOfOrder;
          lastPlayed = n;
          ++played;
        }
      }
    }
    start = end;
  }

  Harness& h;
  int64_t start = 1000;
  int lastPlayed = -1;
  int played = 0;
  int outOfOrder = 0;
};

TEST(JitterBuffer, JitterSamplesAreTakenAndClearedTogether)
{
  Harness h(40, 200, 20);
  h.Write(1);
  h.now += 20;
  EXPECT_EQ(h.Read(), std::vector<int>{1});
  h.now += 30;  // frame 2 comes 30 ms later than its 20 ms spacing
  h.Write(2);
  EXPECT_EQ(h.Read(), std::vector<int>{2});
  EXPECT_EQ(h.buffer.GetCurrentJitter(), 30000u);
  unsigned average = 0, maximum = 0;
  h.buffer.TakeJitterSamples(average, maximum);
  EXPECT_EQ(average, 30000u);
  EXPECT_EQ(maximum, 30u);
  EXPECT_EQ(h.buffer.GetCurrentJitter(), 0u);
  h.buffer.TakeJitterSamples(average, maximum);
  EXPECT_EQ(maximum, 0u);
}

TEST(JitterBuffer, DelayGrowsAfterASpikeAndShrinksWhenItSettles)
{
  Harness h(40, 400, 20);
  Simulation sim(h);
  sim.Run(0, 100, [](int) { return 5; });
  EXPECT_EQ(h.buffer.GetStatistics().currentJitter, 40u);
  // A delay spike: five frames held back, then delivered together.
  sim.Run(100, 200, [](int n) { return (n >= 150 && n < 155) ? 5 + (155 - n) * 20 : 5; });
  const auto grown = h.buffer.GetStatistics();
  EXPECT_GT(grown.currentJitter, 40u);
  EXPECT_LE(grown.currentJitter, 400u);
  // Steady for well over 5 s: the delay comes back down, not below the minimum.
  sim.Run(200, 700, [](int) { return 5; });
  const auto settled = h.buffer.GetStatistics();
  EXPECT_LT(settled.targetJitter, grown.targetJitter);
  EXPECT_LT(settled.currentJitter, grown.currentJitter);
  EXPECT_GE(settled.targetJitter, 40u);
  EXPECT_GT(sim.played, 650);
  EXPECT_EQ(sim.outOfOrder, 0);
}

TEST(JitterBuffer, FrameLaterThanItsSuccessorsIsCountedAndStillPlayed)
{
  Harness h(40, 400, 20);
  Simulation sim(h);
  // Frame 50 comes after 51 and 52 were played: it is stored and played late.
  sim.Run(0, 100, [](int n) { return n == 50 ? 60 : 5; });
  EXPECT_EQ(h.buffer.GetStatistics().outOfOrder, 1u);
  EXPECT_EQ(sim.played, 100);
  EXPECT_EQ(sim.outOfOrder, 1);
}

TEST(JitterBuffer, BurstLossKeepsPlayingInOrder)
{
  Harness h(40, 200, 20);
  Simulation sim(h);
  sim.Run(0, 300, [](int n) { return (n >= 100 && n < 110) ? 100000 : 5; });  // 10 never arrive in time
  EXPECT_GE(h.buffer.GetStatistics().lost, 10u);
  EXPECT_GE(sim.played, 280);
}

TEST(JitterBuffer, EmptyReadSleepsUntilABlockMayPlay)
{
  Harness h(40, 200, 20);  // a delay of 40 ms: a held block plays when 20 ms old
  h.buffer.SetEmptyReadWait(20);
  EXPECT_EQ(h.buffer.EmptyReadWaitAt(h.now), 20);  // nothing stored yet: a packet's time
  h.now = 1000;
  h.Write(1);  // stored at 1000 while the buffer fills: held until 1020
  const struct {
    int64_t now;
    int64_t wait;
  } held[] = {
      {1000, 20},
      {1010, 10},
      {1019, 1},
      // No longer held (a read would play it): the packet rhythm, half a
      // packet late, as with nothing stored.
      {1029, 1},
      {1030, 20},
      {1035, 15},
      {1050, 20},
      {1055, 15},
      {1200, 10},
      {990, 20},  // a clock behind the last store: a packet's time
  };
  for (const auto& c : held)
    EXPECT_EQ(h.buffer.EmptyReadWaitAt(c.now), c.wait) << "at " << c.now;

  // Played at 1020; the read at 1040 finds nothing and the buffer fills
  // again: the next block, due at 1020, is held until 20 ms old, so nothing
  // may play before 1040, then in the packet rhythm.
  h.buffer.SetEmptyReadWait(0);
  h.now = 1020;
  EXPECT_EQ(h.Read(), std::vector<int>{1});
  h.now = 1040;
  EXPECT_TRUE(h.Read().empty());
  h.buffer.SetEmptyReadWait(20);
  const struct {
    int64_t now;
    int64_t wait;
  } refilling[] = {{1030, 10}, {1039, 1}, {1040, 20}, {1045, 15}};
  for (const auto& c : refilling)
    EXPECT_EQ(h.buffer.EmptyReadWaitAt(c.now), c.wait) << "at " << c.now;
}

// Real clock from here: a read of an empty buffer sleeps and then answers,
// Close ends a sleeping read, and frames written at the sender's pace by one
// thread are read in order by another that the empty reads pace.
TEST(JitterBuffer, EmptyReadsAnswerAfterTheirSleepAndCloseEndsOne)
{
  Buffer buffer(40, 200, 20, 1);
  buffer.Open();
  buffer.SetEmptyReadWait(20);
  uint8_t out[kFrameBytes];
  int written = -1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(buffer.ReadData(out, sizeof(out), written));
  EXPECT_EQ(written, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));

  buffer.SetEmptyReadWait(600000);  // a sleep of ten minutes, unless closed
  std::atomic<bool> readEnded{false};
  std::thread reader([&] {
    int n = 0;
    EXPECT_FALSE(buffer.ReadData(out, sizeof(out), n));
    readEnded = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(buffer.Close());
  reader.join();
  EXPECT_TRUE(readEnded);
}

// A frame written while a read of the empty buffer sleeps is held back
// (the buffer fills again) when that sleep ends: the same read waits until
// it may play and answers with it, rather than with nothing. Wide margins:
// the read sleeps 300 ms, the frame comes about 20 ms into it and is held
// until it is 400 ms old (half the delay).
TEST(JitterBuffer, FrameWrittenDuringAnEmptyReadPlaysInThatRead)
{
  Buffer buffer(800, 1000, 20, 1);
  buffer.Open();
  buffer.SetEmptyReadWait(300);
  uint8_t out[kFrameBytes] = {};
  int written = 0;
  bool answered = false;
  std::thread reader([&] { answered = buffer.ReadData(out, sizeof(out), written); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  buffer.WriteData(FrameOf(0, 1, 7));
  reader.join();
  EXPECT_TRUE(answered);
  ASSERT_EQ(written, kFrameBytes);
  EXPECT_EQ(std::vector<uint8_t>(out, out + kFrameBytes), MediaOf(7));
}

// A reader waiting for a held frame (half a delay of ten minutes) stops at
// Close instead of sleeping on.
TEST(JitterBuffer, CloseEndsAReadWaitingForAHeldFrame)
{
  Buffer buffer(1200000, 1200000, 20, 1);
  buffer.Open();
  buffer.SetEmptyReadWait(100);
  std::atomic<bool> readEnded{false};
  std::thread reader([&] {
    uint8_t out[kFrameBytes];
    int n = 0;
    while (buffer.ReadData(out, sizeof(out), n)) {
    }
    readEnded = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  buffer.WriteData(FrameOf(0, 1, 7));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(buffer.Close());
  reader.join();
  EXPECT_TRUE(readEnded);
}

TEST(JitterBuffer, PacedReaderPlaysFramesOfAWriterThreadInOrderUnderLoss)
{
  constexpr int kFrames = 60;
  constexpr int kFrameTime = 10;
  Buffer buffer(20, 400, kFrameTime, 1);
  buffer.Open();
  buffer.SetEmptyReadWait(kFrameTime);
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    auto due = std::chrono::steady_clock::now();
    for (int n = 0; n < kFrames; ++n) {
      if (n % 7 != 3 || n + 1 == kFrames) {  // every seventh frame is lost; the next carries it
        auto* f = new FakeFrame;
        f->counter = n;
        f->timestamp = unsigned(n);
        f->media = MediaOf(n);
        for (int r = 1; r <= 2 && n - r >= 0; ++r)
          f->carries[n - r] = {unsigned(n - r), MediaOf(n - r)};
        buffer.WriteData(std::unique_ptr<FakeFrame>(f));
      }
      due += std::chrono::milliseconds(kFrameTime);
      std::this_thread::sleep_until(due);
    }
    writerDone = true;
  });
  std::vector<int> played;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int idleAfterWriter = 0;
  while (idleAfterWriter < 20 && std::chrono::steady_clock::now() < end) {
    uint8_t out[kFrameBytes];
    int written = 0;
    ASSERT_TRUE(buffer.ReadData(out, sizeof(out), written));
    if (written == kFrameBytes)
      played.push_back((out[0] << 24) | (out[1] << 16) | (out[2] << 8) | out[3]);
    else if (writerDone)
      ++idleAfterWriter;
  }
  writer.join();
  ASSERT_FALSE(played.empty());
  EXPECT_TRUE(std::is_sorted(played.begin(), played.end()));
  EXPECT_EQ(std::adjacent_find(played.begin(), played.end()), played.end()) << "a frame played twice";
  EXPECT_EQ(played.back(), kFrames - 1);
  // Lost frames come back from the redundancy of the next; a loaded machine
  // may still make a few too late.
  EXPECT_GE(played.size(), size_t(kFrames * 9 / 10));
}

}  // namespace
