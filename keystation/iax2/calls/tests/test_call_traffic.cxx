// Traffic in an established IAX2 call over real UDP through a relay: audio
// with redundancy under loss, retransmitted full frames, a silent path, the
// status check with its lag requests, panel data in order (also from several
// writing threads) and without polling, and audio patches that do not spin.
#include <testsupport/relayedCall.h>

#include <iax2/calls/iax2Transmit.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace iax2test;

namespace {

double ProcessCpuSeconds()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double MillisecondsSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Writing threads that together stay at most a given number of packets
// ahead of what the reader reports read, as the data link's window keeps
// its frames. Stopped and joined when destroyed, also when an assertion
// ends the test early.
class WindowedWriters {
 public:
  explicit WindowedWriters(int ahead) : ahead(ahead) {}
  ~WindowedWriters() { Join(); }
  WindowedWriters(const WindowedWriters&) = delete;
  WindowedWriters& operator=(const WindowedWriters&) = delete;

  // count threads, each calling write(writer, i) for i = 0 .. each - 1.
  void Start(int count, int each, const std::function<void(int, int)>& write)
  {
    for (int w = 0; w < count; ++w)
      threads.emplace_back([this, w, each, write] {
        for (int i = 0; i < each && Admit(); ++i)
          write(w, i);
      });
  }
  void Read(int packets)
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      read = packets;
    }
    progressed.notify_all();
  }
  void Join()
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopped = true;
    }
    progressed.notify_all();
    for (auto& t : threads)
      if (t.joinable())
        t.join();
  }

 private:
  bool Admit()
  {
    std::unique_lock<std::mutex> lock(mutex);
    progressed.wait(lock, [this] { return stopped || admitted - read < ahead; });
    if (stopped)
      return false;
    ++admitted;
    return true;
  }

  const int ahead;
  std::mutex mutex;
  std::condition_variable progressed;
  int admitted = 0, read = 0;  // packets
  bool stopped = false;
  std::vector<std::thread> threads;
};

class CallTraffic : public RelayedCallTest {
 protected:
  CallTraffic() : RelayedCallTest(6) {}  // 3 tries
  void BeforeStart() override
  {
    caller.iax->SetLossProtectionLevel(1);  // history of 2: the NEW asks for 1 level
    callee.iax->SetLossProtectionLevel(1);
  }

  void Establish() { RelayedCallTest::Establish(CallString(relay->Port(), kKey)); }

  // The call, and the caller's data sink with the callee's data source.
  void EstablishWithData(XambIAX2DataMediaStream*& sink, XambIAX2DataMediaStream*& source)
  {
    ASSERT_NO_FATAL_FAILURE(Establish());
    ASSERT_NO_FATAL_FAILURE(WaitForDataStreams());
    sink = caller.Connection()->GetDataMediaStream(false);
    source = callee.Connection()->GetDataMediaStream(true);
  }
};

TEST_F(CallTraffic, AudioWithRedundancyRecoversLossAndFullFramesSurvive)
{
  caller.iax->SetLossProtectionLevel(2);  // two redundancy blocks
  callee.iax->SetLossProtectionLevel(2);
  Establish();
  auto c = caller.Connection();
  auto r = callee.Connection();
  ASSERT_NE(c, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(c->GetProcessor()->GetHistoryLength(), 4);
  EXPECT_EQ(r->GetProcessor()->GetHistoryLength(), 4);
  ASSERT_TRUE(WaitFor([&] { return r->GetProcessor()->GetAudioFramesReceived() > 20; }));

  relay->SetLoss(0.10, 0.02, 0.02);
  ASSERT_TRUE(WaitFor([&] { return r->GetProcessor()->GetFirstLevelRecoveredPackets() >= 5; }, 15000));
  // Full frames under the same loss: every digit arrives, resent as needed.
  c->SendUserInputTone('1');
  c->SendUserInputTone('2');
  c->SendUserInputString("text");
  c->SendUserInputTone('3');
  c->GetProcessor()->Wakeup();
  ASSERT_TRUE(WaitFor([&] { return callee.manager.Input().size() >= 3; }, 10000));
  // Full frames are handled as they arrive: a resent digit may come later.
  std::string digits = callee.manager.Input();
  std::sort(digits.begin(), digits.end());
  EXPECT_EQ(digits, "123");
  EXPECT_GT(relay->dropped.load(), 0);

  XambIAX2ConnectionProcessor* p = r->GetProcessor();
  EXPECT_GT(p->GetNotReceivedPackets(), 0u);
  EXPECT_GT(p->GetFirstLevelRecoveryRetries(), 0u);
  // Recovery never makes more frames than were missing.
  EXPECT_LE(p->GetFirstLevelRecoveredPackets(), p->GetNotReceivedPackets());
  EXPECT_TRUE(caller.Established());
  EXPECT_TRUE(callee.Established());
}

TEST_F(CallTraffic, SilentPathClearsTheCallOnlyWhenAFullFrameRunsOutOfTries)
{
  Establish();
  // Every set-up frame acknowledged before the path goes silent (a late
  // ACK of the ANSWER would run the callee's ANSWER out of tries).
  ASSERT_TRUE(WaitFor([&] {
    return caller.iax->GetTransmitter()->GetAckingFramesCount() == 0 &&
        callee.iax->GetTransmitter()->GetAckingFramesCount() == 0;
  }));
  relay->SetSilent(true);
  // Idle (audio only, no full frame waiting for an answer): the call stays.
  PThread::Sleep(PTimeInterval(1500));
  EXPECT_TRUE(caller.Established());
  EXPECT_TRUE(callee.Established());
  EXPECT_EQ(caller.manager.GetCallCount(), 1);

  auto c = caller.Connection();
  ASSERT_NE(c, nullptr);
  c->SendUserInputTone('5');
  c->GetProcessor()->Wakeup();
  c = PSafePtr<XambIAX2Connection>();
  // 100 + 400 + 400 ms of tries, then the call is cleared.
  ASSERT_TRUE(WaitFor([&] { return caller.manager.GetCallCount() == 0; }, 8000));
  EXPECT_EQ(callee.manager.GetCallCount(), 1);  // it heard nothing; the data link clears it later
}

TEST_F(CallTraffic, StatusCheckSendsLagRequestsAndTakesTheAnswers)
{
  caller.iax->statusCheck = true;
  Establish();
  ASSERT_TRUE(WaitFor([&] {
    const auto s = Sequence(relay->Recorded(), kKey);
    return std::count(s.begin(), s.end(), ">LAGRQ") >= 3 && std::count(s.begin(), s.end(), "<LAGRP") >= 3;
  }));
  const auto s = Sequence(relay->Recorded(), kKey);
  // The first request goes out when the call is established.
  auto first = std::find(s.begin(), s.end(), ">LAGRQ");
  auto answer = std::find(s.begin(), s.end(), "<ANSWER");
  ASSERT_NE(first, s.end());
  ASSERT_NE(answer, s.end());
  EXPECT_LT(answer - s.begin(), first - s.begin());
  // Each LAGRP is acknowledged; the callee never asks (its check is off).
  EXPECT_EQ(std::count(s.begin(), s.end(), "<LAGRQ"), 0);
}

TEST_F(CallTraffic, PanelDataArrivesInOrder)
{
  XambIAX2DataMediaStream *sink = nullptr, *source = nullptr;
  ASSERT_NO_FATAL_FAILURE(EstablishWithData(sink, source));
  source->SetIdleReadTime(PTimeInterval(100));

  std::string sent;
  for (int i = 0; i < 60; ++i) {
    std::string packet = "packet-" + std::to_string(i) + std::string(size_t(i % 7) * 5, char('a' + i % 26)) + ";";
    PINDEX written = 0;
    ASSERT_TRUE(sink->WriteData(reinterpret_cast<const BYTE*>(packet.data()), PINDEX(packet.size()), written));
    EXPECT_EQ(written, PINDEX(packet.size()));
    sent += packet;
  }
  std::string received;
  BYTE buffer[64];  // smaller than some packets: the rest stays pending
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received.size() < sent.size() && std::chrono::steady_clock::now() < end) {
    PINDEX length = 0;
    ASSERT_TRUE(source->ReadData(buffer, sizeof(buffer), length));
    received.append(reinterpret_cast<const char*>(buffer), size_t(length));
  }
  EXPECT_EQ(received, sent);

  // Reads on a sink and writes on a source fail.
  PINDEX n = 0;
  EXPECT_FALSE(sink->ReadData(buffer, sizeof(buffer), n));
  EXPECT_FALSE(source->WriteData(buffer, 4, n));
}

// Panel data written by several threads at once, while each side's status
// check sends lag requests from its processor thread and the receivers
// answer and acknowledge: every full frame leaves in the order of its
// sequence number, whichever thread sends it, so the callee takes every data
// frame (one overtaken on the way would be dropped as seen) and each
// writer's packets come in the order it wrote them. Data frames are sent
// once and never acknowledged; the data link above them keeps at most its
// window of 32 frames unacknowledged, and the writers keep as many ahead of
// the reader: frames written faster than the far end reads them fill a
// socket's receive buffer, and on a loaded machine the kernel drops the
// datagrams beyond it.
TEST_F(CallTraffic, PanelDataOfSeveralWritersArrivesWholeBesideOtherFullFrames)
{
  caller.iax->statusCheck = true;
  callee.iax->statusCheck = true;
  XambIAX2DataMediaStream *sink = nullptr, *source = nullptr;
  ASSERT_NO_FATAL_FAILURE(EstablishWithData(sink, source));
  source->SetIdleReadTime(PTimeInterval(100));

  constexpr int kWriters = 4, kEach = 150;
  std::atomic<int> refused{0};
  WindowedWriters writers(32);
  writers.Start(kWriters, kEach, [sink, &refused](int w, int i) {
    const std::string packet = std::to_string(w) + ":" + std::to_string(i) + ";";
    PINDEX written = 0;
    if (!sink->WriteData(reinterpret_cast<const BYTE*>(packet.data()), PINDEX(packet.size()), written))
      ++refused;
    if (i % 16 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // lets the lag requests in between
  });

  std::vector<std::vector<int>> got(kWriters);
  std::string pending;
  int packets = 0;
  BYTE buffer[256];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (packets < kWriters * kEach && std::chrono::steady_clock::now() < end) {
    PINDEX length = 0;
    ASSERT_TRUE(source->ReadData(buffer, sizeof(buffer), length));
    pending.append(reinterpret_cast<const char*>(buffer), size_t(length));
    for (size_t semicolon = pending.find(';'); semicolon != std::string::npos; semicolon = pending.find(';')) {
      const std::string packet = pending.substr(0, semicolon);
      pending.erase(0, semicolon + 1);
      const size_t colon = packet.find(':');
      ASSERT_NE(colon, std::string::npos) << packet;
      const int w = std::stoi(packet.substr(0, colon));
      ASSERT_TRUE(w >= 0 && w < kWriters) << packet;
      got[size_t(w)].push_back(std::stoi(packet.substr(colon + 1)));
      ++packets;
    }
    writers.Read(packets);
  }
  writers.Join();
  EXPECT_EQ(refused.load(), 0);
  std::vector<int> each(kEach);
  for (int i = 0; i < kEach; ++i)
    each[size_t(i)] = i;
  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(got[size_t(w)], each) << "writer " << w;
  // The lag requests and their answers went on beside the data.
  const auto sequence = Sequence(relay->Recorded(), kKey);
  EXPECT_GT(std::count(sequence.begin(), sequence.end(), ">LAGRQ"), 0);
  EXPECT_GT(std::count(sequence.begin(), sequence.end(), "<LAGRQ"), 0);
}

TEST_F(CallTraffic, IdleDataReadEndsWithAQueuedFrameOrTheIdleTime)
{
  XambIAX2DataMediaStream *sink = nullptr, *source = nullptr;
  ASSERT_NO_FATAL_FAILURE(EstablishWithData(sink, source));
  BYTE buffer[64];

  source->SetIdleReadTime(PTimeInterval(300));
  PINDEX length = 0;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(source->ReadData(buffer, sizeof(buffer), length));
  EXPECT_EQ(length, 0);
  EXPECT_GE(MillisecondsSince(start), 250);

  // A frame that arrives while the read waits ends the wait, long before
  // the idle time.
  source->SetIdleReadTime(PTimeInterval(20000));
  std::thread writer([sink] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PINDEX written = 0;
    sink->WriteData(reinterpret_cast<const BYTE*>("hello"), 5, written);
  });
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(source->ReadData(buffer, sizeof(buffer), length));
  const double waited = MillisecondsSince(start);
  writer.join();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), size_t(length)), "hello");
  EXPECT_LT(waited, 5000);

  // Closing the stream ends a waiting read as well.
  std::thread closer([source] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    source->Close();
  });
  start = std::chrono::steady_clock::now();
  source->ReadData(buffer, sizeof(buffer), length);
  EXPECT_LT(MillisecondsSince(start), 5000);
  closer.join();
}

TEST_F(CallTraffic, AudioPatchesToSinksThatDoNotBlockStayIdle)
{
  // Both sides play into a sink that takes no time: the IAX2 audio source
  // paces the patch. Measured as the process's CPU time, with audio flowing
  // both ways and with none (a patch that spins takes a whole core either
  // way; the bound with audio leaves room for a sanitizer at the highest
  // trace level).
  Establish();
  auto r = callee.Connection();
  ASSERT_TRUE(WaitFor([&] { return r->GetProcessor()->GetAudioFramesReceived() > 20; }));
  struct Phase {
    const char* name;
    bool quiet;
    double bound;
  };
  for (Phase phase : {Phase{"audio both ways", false, 1.5}, Phase{"no audio", true, 0.5}}) {
    LocalStream::SetQuiet(phase.quiet);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu0 = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double share = (ProcessCpuSeconds() - cpu0) / (MillisecondsSince(start) / 1000);
    EXPECT_LT(share, phase.bound) << phase.name << ": CPU share of one core";
  }
  LocalStream::SetQuiet(false);
}

}  // namespace
