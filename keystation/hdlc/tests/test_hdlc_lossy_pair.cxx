// Two links joined by an in-memory transport that loses, duplicates and
// reorders whole writes and splits and joins bytes (never changing one),
// with faults switched on once both sides are connected.
#include <hdlc/link/hdlcchannel.h>

#include <testsupport/soapPeers.h>
#include <testsupport/memoryLink.h>
#include <testsupport/schedulerThread.h>
#include <testsupport/waitFor.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

using testsupport::LinkSide;
using testsupport::WaitFor;

namespace {

HdlcLinkSettings Short()
{
  HdlcLinkSettings s;
  s.frameTimeout = PTimeInterval(20);
  s.idlePoll = PTimeInterval(100);
  return s;
}

struct Pair {
  explicit Pair(const HdlcLinkSettings& s = Short(), unsigned seed = 7)
      : link(seed), a(link.EndA(), s), b(link.EndB(), s)
  {
    testsupport::SchedulerThread::EnsureRunning();
    link.SetReadPeriodMs(5);
    // A second of silence (in read periods) ends a link; resends and polls
    // come well before that.
    a.Channel().SetNetworkTimeout(200);
    b.Channel().SetNetworkTimeout(200);
  }
  bool Up()
  {
    return a.Open() && b.Open() && WaitFor([&] { return a.Framer().IsConnected() && b.Framer().IsConnected(); }, 10000);
  }
  // Both ways lose 10 % of the writes, duplicate and reorder 5 %, and may
  // split and join them.
  void MakeLossy(bool splitAndJoin)
  {
    testsupport::MemoryPipe::Faults faults;
    faults.drop = 0.1;
    faults.duplicate = 0.05;
    faults.reorder = 0.05;
    faults.splitAndJoin = splitAndJoin;
    link.toA->SetFaults(faults);
    link.toB->SetFaults(faults);
  }
  testsupport::MemoryLink link;
  LinkSide a, b;
};

std::vector<std::string> Numbered(const char* prefix, int n)
{
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i)
    v.push_back(prefix + std::to_string(i));
  return v;
}

}  // namespace

TEST(HdlcLossyPair, ThousandMessagesEachWayArriveOnceAndInOrder)
{
  Pair p;
  ASSERT_TRUE(p.Up());
  p.MakeLossy(true);

  const auto fromA = Numbered("a", 1000), fromB = Numbered("b", 1000);
  for (size_t i = 0; i < fromA.size(); ++i) {
    ASSERT_EQ(p.a.Send(fromA[i]), int(fromA[i].size()));
    ASSERT_EQ(p.b.Send(fromB[i]), int(fromB[i].size()));
  }
  ASSERT_TRUE(WaitFor([&] { return p.a.ReceivedCount() >= 1000 && p.b.ReceivedCount() >= 1000; }, 30000))
      << p.a.ReceivedCount() << " " << p.b.ReceivedCount() << " a: running " << p.a.Framer().IsRunning()
      << " connected " << p.a.Framer().IsConnected() << " recovering " << p.a.Framer().IsRecovering() << " unacked "
      << p.a.Framer().GetUnacknowledgedCount() << " queued " << p.a.Framer().GetQueuedCount() << " b: running "
      << p.b.Framer().IsRunning() << " connected " << p.b.Framer().IsConnected() << " recovering "
      << p.b.Framer().IsRecovering() << " unacked " << p.b.Framer().GetUnacknowledgedCount() << " queued "
      << p.b.Framer().GetQueuedCount() << " linked " << p.a.Processor().IsLinked() << p.b.Processor().IsLinked();
  EXPECT_EQ(p.b.Received(), fromA);
  EXPECT_EQ(p.a.Received(), fromB);
  EXPECT_GT(p.link.toB->dropped.load(), 0);
  EXPECT_GT(p.link.toB->duplicated.load(), 0);
  EXPECT_GT(p.link.toB->reordered.load(), 0);
  EXPECT_EQ(p.a.Events(), (std::vector<std::string>{"connected"}));
}

// Several threads send at once over a link that loses, duplicates and
// reorders writes. A message goes out at once on its sender's thread or,
// during a recovery or with the window full, waits in the queue for the
// framer thread; either way each thread's messages arrive once and in the
// order it sent them.
TEST(HdlcLossyPair, MessagesOfSeveralSendingThreadsArriveOnceInEachThreadsOrder)
{
  Pair p;
  ASSERT_TRUE(p.Up());
  p.MakeLossy(false);

  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<std::string>> sent;
  for (int t = 0; t < kThreads; ++t)
    sent.push_back(Numbered(("t" + std::to_string(t) + "-").c_str(), kEach));
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&p, &refused, &messages = sent[size_t(t)]] {
      for (size_t i = 0; i < messages.size(); ++i) {
        if (p.a.Send(messages[i]) != int(messages[i].size()))
          ++refused;
        if (i % 4 == 3)  // spread over many resends, recoveries and their ends
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  for (auto& s : senders)
    s.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(WaitFor([&] { return p.b.ReceivedCount() >= size_t(kThreads * kEach); }, 30000))
      << p.b.ReceivedCount() << " recovering " << p.a.Framer().IsRecovering() << " unacked "
      << p.a.Framer().GetUnacknowledgedCount() << " queued " << p.a.Framer().GetQueuedCount();
  ASSERT_TRUE(WaitFor([&] { return p.a.Framer().GetUnacknowledgedCount() == 0; }, 10000));

  std::vector<std::vector<std::string>> got(kThreads);
  for (const auto& m : p.b.Received())
    got[size_t(m[1] - '0')].push_back(m);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(got[size_t(t)], sent[size_t(t)]) << "thread " << t;
  EXPECT_GT(p.link.toB->dropped.load(), 0);
}

TEST(HdlcLossyPair, WindowStallsAtThirtyTwoAndRecovers)
{
  // No new frame goes out during a recovery: the 40 sends must all be made
  // before the first retransmission timer runs out, on a loaded machine too.
  HdlcLinkSettings s = Short();
  s.frameTimeout = PTimeInterval(1000);
  Pair p(s);
  ASSERT_TRUE(p.Up());
  p.a.Channel().SetNetworkTimeout(1000000);
  p.link.toA->SetFilter([](const std::vector<uint8_t>&) { return true; });  // no acknowledgement comes back
  const auto messages = Numbered("w", 40);
  for (const auto& m : messages)
    p.a.Send(m);
  ASSERT_TRUE(WaitFor([&] { return p.a.Framer().GetUnacknowledgedCount() == 32; }, 15000))
      << "unacked " << p.a.Framer().GetUnacknowledgedCount() << " queued " << p.a.Framer().GetQueuedCount()
      << " connected " << p.a.Framer().IsConnected() << " recovering " << p.a.Framer().IsRecovering();
  EXPECT_EQ(p.a.Framer().GetQueuedCount(), 8);
  p.link.toA->SetFilter(nullptr);
  ASSERT_TRUE(WaitFor([&] { return p.b.ReceivedCount() == 40 && p.a.Framer().GetUnacknowledgedCount() == 0; }));
  EXPECT_EQ(p.b.Received(), messages);
}

TEST(HdlcLossyPair, PeerThatStopsAcknowledgingEndsTheLinkAfterTheRecoveryLimit)
{
  HdlcLinkSettings s = Short();
  s.recoveryLimit = PTimeInterval(300);
  Pair p(s);
  ASSERT_TRUE(p.Up());
  p.a.Channel().SetNetworkTimeout(1000000);
  p.link.toA->SetSilent(true);
  testsupport::LogCapture log(8);
  p.a.Send("unanswered");
  ASSERT_TRUE(WaitFor([&] { return p.a.HasEvent("disconnected"); }));
  EXPECT_FALSE(p.a.Framer().IsRunning());
  EXPECT_EQ(log.Count("Recovery timer expired"), 1);
}

TEST(HdlcLossyPair, SilenceEndsTheLinkAfterTheNetworkTimeout)
{
  HdlcLinkSettings s = Short();
  s.idlePoll = PTimeInterval(0, 60);  // no polls: only silence
  Pair p(s);
  ASSERT_TRUE(p.Up());
  p.link.toA->SetSilent(true);
  const int before = p.link.toA->emptyReads.load();
  p.a.Channel().SetNetworkTimeout(5);
  ASSERT_TRUE(WaitFor([&] { return p.a.HasEvent("disconnected"); }));
  // The idle link's reads were already empty before the time-out was set, so
  // fewer than five may follow it here; the exact count is the scripted
  // packetizer's test below.
  EXPECT_GE(p.link.toA->emptyReads.load() - before, 1);
  // The processor tells the framer first and drops its link flag after.
  EXPECT_TRUE(WaitFor([&] { return !p.a.Processor().IsLinked(); }));
}

// The silence count restarts with every byte received: a packetizer that
// answers a fixed script of reads shows after which read the link goes down.
TEST(HdlcProcessor, SilenceCountRestartsWithEveryByte)
{
  struct ScriptedReads : CPacketizer {
    TsaMutex mutex;
    std::deque<std::vector<uint8_t>> reads TSA_GUARDED_BY(mutex);  // an empty entry is an empty read
    std::atomic<int> done{0};
    int Recv(BYTE* buffer, int) override
    {
      TsaLockGuard lock(mutex);
      if (reads.empty())
        return -1;
      const std::vector<uint8_t> r = reads.front();
      reads.pop_front();
      std::copy(r.begin(), r.end(), buffer);
      ++done;
      return int(r.size());
    }
    int Send(const BYTE*, int length) override { return length; }
  };
  struct Events : CDataChannel {
    void OnConnected() override { connectedAt = reads->done.load(); }
    void OnDisconnected() override { disconnectedAt = reads->done.load(); }
    ScriptedReads* reads = nullptr;
    std::atomic<int> connectedAt{-1}, disconnectedAt{-1};
  };
  ScriptedReads reads;
  const std::vector<uint8_t> sabme = {0x7E, 0x01, 0x7F, 0xEF, 0x9D, 0x7E};
  for (const std::vector<uint8_t>& r :
       std::vector<std::vector<uint8_t>>{sabme, {}, {}, {0x00}, {}, {}, {0x00}, {}, {}, {}, {}, {}})
    reads.reads.push_back(r);
  Events channel;
  channel.reads = &reads;
  CHdlcFramer framer(reads, &channel);
  CHdlcProcessor processor(reads, framer, &channel);
  processor.SetNetworkTimeout(3);
  processor.Start();
  ASSERT_TRUE(WaitFor([&] { return channel.disconnectedAt.load() >= 0; }));
  processor.Stop();
  processor.Join();
  EXPECT_EQ(channel.connectedAt.load(), 1);
  EXPECT_EQ(channel.disconnectedAt.load(), 10);  // the third empty read after the last byte
}
