// The parts of a call processor that own their state and lock: the call
// state with its answer handshake, the packet timing of one direction and
// the redundancy history. Each is checked for its results and then driven
// from a few threads at once (ThreadSanitizer in CI sees every access).
#include <iax2/calls/iax2CallState.h>
#include <iax2/iax2MiniFrame.h>
#include <iax2/calls/iax2PacketTiming.h>
#include <iax2/calls/iax2RedundancyHistory.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class Processor : public XambIAX2FrameProcessor {
 public:
  XambIAX2FrameEndpoint* GetFrameEndpoint() override { return nullptr; }
  XambIAX2Remote GetRemoteInfo() const override { return XambIAX2Remote(); }
  PString GetCallToken() const override { return "parts"; }
  bool IsCallProcessor() const override { return true; }
  PTimeInterval GetCallStartTick() const override { return PTimeInterval(); }
  BYTE NextAudioFrameCounter() override { return counter++; }
  BYTE NextVideoFrameCounter() override { return 0; }
  std::atomic<BYTE> counter{0};
};

// Runs body(thread index) on `threads` threads and waits for them.
template <class Body>
void OnThreads(int threads, Body body)
{
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&body, t] { body(t); });
  for (auto& r : running)
    r.join();
}

TEST(CallParts, AnswerIsSentOnceAndConnectsOnce)
{
  for (int round = 0; round < 20; ++round) {
    XambIAX2CallState state;
    std::atomic<int> answersDue{0}, connects{0}, premature{0};
    OnThreads(4, [&](int t) {
      // Each thread plays one of the parties of the handshake, then asks.
      if (t == 0)
        state.RequestAnswer();
      if (t == 1)
        state.SetConnected();
      if (t == 2)
        state.AddStatus(XambIAX2CallState::RingingSent);
      if (t == 3 && state.TakeAnswer() == XambIAX2CallState::AnswerReceived::Premature)
        ++premature;
      for (int i = 0; i < 20; ++i)
        answersDue += state.TakeAnswerDue() ? 1 : 0;
    });
    answersDue += state.TakeAnswerDue() ? 1 : 0;
    EXPECT_EQ(answersDue.load(), 1);
    EXPECT_TRUE(state.IsAnswerSent());
    EXPECT_EQ(premature.load(), 1);  // before Accepted

    state.AddStatus(XambIAX2CallState::Accepted);
    OnThreads(3, [&](int) {
      if (state.TakeAnswer() == XambIAX2CallState::AnswerReceived::Connect)
        ++connects;
    });
    EXPECT_EQ(connects.load(), 1);
    EXPECT_FALSE(state.AddStatus(XambIAX2CallState::Answered));  // set already
  }
}

TEST(CallParts, PacketTimingSumsEachInterval)
{
  XambIAX2PacketTiming timing;
  timing.SetInterval(3);
  const PInt64 ticks[] = {0, 10, 30, 40, 45};
  bool done[5];
  for (int i = 0; i < 5; ++i)
    done[i] = timing.AddPacket(ticks[i], i == 0);
  EXPECT_FALSE(done[2]);
  EXPECT_TRUE(done[3]);  // gaps 10, 20, 10
  EXPECT_FALSE(done[4]);
  const XambIAX2PacketTiming::Timing t = timing.Get();
  EXPECT_EQ(t.avgTime, 13u);
  EXPECT_EQ(t.maxTime, 20u);
  EXPECT_EQ(t.minTime, 10u);
  EXPECT_EQ(t.total, 5u);  // the next interval has begun

  // A sender, a reader of the results and a changer of the interval at once.
  std::atomic<int> intervals{0};
  OnThreads(3, [&](int t) {
    for (int i = 0; i < 2000; ++i) {
      if (t == 0) {
        intervals += timing.AddPacket(100 + i * 20, false) ? 1 : 0;
      } else if (t == 1) {
        const auto r = timing.Get();
        EXPECT_TRUE(r.maxTime == 0 || r.minTime <= r.maxTime);
      } else if (i % 100 == 0) {
        timing.SetInterval(50);
      }
    }
  });
  EXPECT_GT(intervals.load(), 0);
}

TEST(CallParts, RedundancyHistoryCarriesTheLastPacketsAndSurvivesConcurrentUse)
{
  Processor processor;
  XambIAX2RedundancyHistory history;
  auto packet = [](BYTE fill) {
    const std::vector<BYTE> bytes(20, fill);
    return std::make_unique<PBYTEArray>(bytes.data(), PINDEX(bytes.size()));
  };
  // Without a history the frame carries the media alone.
  const PINDEX bare = history.BuildFrame(&processor, packet(1), 1)->GetSize();
  history.Init(7);  // above 5 counts as 5
  EXPECT_EQ(history.GetLength(), 10);
  history.Init(1);  // set up once
  EXPECT_EQ(history.GetLength(), 10);
  history.Clear();
  history.Init(1);
  EXPECT_EQ(history.GetLength(), 2);
  const PINDEX first = history.BuildFrame(&processor, packet(2), 2)->GetSize();
  history.BuildFrame(&processor, packet(3), 3);
  const PINDEX full = history.BuildFrame(&processor, packet(4), 4)->GetSize();
  EXPECT_GE(first, bare);
  EXPECT_GT(full, first);  // two blocks of 20 bytes now ride along

  // Silence: as many silent packets in a row as the history holds.
  EXPECT_TRUE(history.TakeSilentPacket());
  EXPECT_TRUE(history.TakeSilentPacket());
  EXPECT_FALSE(history.TakeSilentPacket());
  history.BuildFrame(&processor, packet(5), 5);  // a packet with audio ends the run
  EXPECT_TRUE(history.TakeSilentPacket());

  // The sending media thread against set-up and tear-down of the history.
  history.Clear();
  history.Init(2);
  OnThreads(3, [&](int t) {
    for (int i = 0; i < 500; ++i) {
      if (t == 0) {
        auto frame = history.BuildFrame(&processor, packet(BYTE(i)), uint16_t(i));
        EXPECT_TRUE(frame->IsBuildOk());
      } else if (t == 1) {
        const int length = history.GetLength();
        EXPECT_TRUE(length == 0 || length == 4);
      } else if (i % 50 == 0) {
        history.Clear();
        history.Init(2);
      }
    }
  });
}

}  // namespace
