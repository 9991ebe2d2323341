// The media engine's IAX2 connections: kind-dependent settings, received
// audio frames through the connection processor to the mixed PCM of the
// source stream, receive statistics to the manager, the source stream going
// while frames still arrive, and the one audio sink swapped between the
// jitter buffer and the audio processor during a call.
#include "miniFrameSender.h"

#include <mediaengine/mediaPatch.h>
#include <mediaengine/pelmarinConnection.h>
#include <mediaengine/pelmarinEndPoint.h>
#include <mediaengine/pelmarinMediaStream.h>

#include <testsupport/schedulerThread.h>
#include <testsupport/waitFor.h>

#include <codecs/linearTranscoder.h>

#include <keystation/config.h>

#include <opal/call.h>
#include <opal/manager.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <iax2/calls/iax2JitterBuffer.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using mediatest::IvpPayload;

namespace {

constexpr int kCallFramesPerPacket = 20;
constexpr int kSamples = 320;

// Stands in for the media engine's manager: its patches are the engine's,
// it puts the linear codec first with 20 frames per packet, and it records
// the statistics reports.
class TestManager : public OpalManager, public ICallStatisticsSink {
 public:
  OpalMediaPatch* CreateMediaPatch(OpalMediaStream& source) override { return new XambOpalMediaPatch(source); }
  void AdjustMediaFormats(const OpalConnection& connection, OpalMediaFormatList& formats) const override
  {
    OpalManager::AdjustMediaFormats(connection, formats);
    PStringArray order;
    order.AppendString(GetOpalLinear256().GetName());
    formats.Reorder(order);
    if (auto* iax = dynamic_cast<XambIAX2Connection*>(const_cast<OpalConnection*>(&connection)))
      iax->SetFirstLocalFormatFramesPerPacket(kCallFramesPerPacket);
  }
  void UpdateCallStatistics(int reportKind, const PString& token, XambIAX2ConnectionProcessor& processor) override
  {
    Report r{reportKind,
             std::string(token.c_str()),
             processor.GetAudioFramesReceived(),
             processor.GetPacketsLost(),
             processor.GetNotReceivedPackets(),
             processor.GetFirstLevelRecoveredPackets()};
    TsaLockGuard guard(mutex);
    reports.push_back(r);
  }
  struct Report {
    int kind;
    std::string token;
    unsigned received, lost, notReceived, recovered;
  };
  std::vector<Report> Reports()
  {
    TsaLockGuard guard(mutex);
    return reports;
  }

 private:
  TsaMutex mutex;
  std::vector<Report> reports;
};

class TestEndPoint : public PelmarinEndPoint {
 public:
  using PelmarinEndPoint::PelmarinEndPoint;
  // A connection of a new call, registered as the endpoint's own.
  PSafePtr<PelmarinConnection> Make(void* userData)
  {
    OpalCall* call = manager.NewCall();
    const PString token = "iax2:test" + PString(PString::Signed, ++counter);
    XambIAX2Connection* made = CreateConnection(*call, token, userData, "iax2:peer@127.0.0.1:1", nullptr, nullptr);
    connectionsActive.SetAt(token, made);
    return PSafePtr<PelmarinConnection>(dynamic_cast<PelmarinConnection*>(made), PSafeReference);
  }
  int counter = 0;
};

class MediaCall : public ::testing::Test {
 protected:
  void SetUp() override
  {
    testsupport::SchedulerThread::EnsureRunning();
    endpoint = new TestEndPoint(manager);
    endpoint->SetListenPort(0);
    ASSERT_TRUE(endpoint->Initialise());
  }
  void TearDown() override
  {
    manager.ClearAllCalls();
    EXPECT_TRUE(manager.WaitForAllCallsCleared(PTimeInterval(0, 10)));
    // Hangups to the absent peer are still being retried: their timers end
    // before the endpoint starts to go.
    endpoint->Shutdown();
  }
  // The call's receive stream, as OPAL would make it from the call's codec.
  static std::unique_ptr<PelmarinMediaStream> SourceOf(PelmarinConnection& connection)
  {
    OpalMediaStream* made = connection.CreateMediaStream(GetOpalLinear256(), 1, true);
    auto* stream = dynamic_cast<PelmarinMediaStream*>(made);
    EXPECT_NE(stream, nullptr);
    if (stream != nullptr) {
      EXPECT_TRUE(stream->Open());
    }
    return std::unique_ptr<PelmarinMediaStream>(stream);
  }
  static PelmarinConnectionProcessor& ProcessorOf(PelmarinConnection& connection)
  {
    return dynamic_cast<PelmarinConnectionProcessor&>(*connection.GetProcessor());
  }

  TestManager manager;
  TestEndPoint* endpoint = nullptr;
};

// A talker's sample i of packet k: a different ramp for every talker, loud
// enough that sums saturate now and then.
int16_t Sample(int talker, int k, int i)
{
  const int mult[] = {150, 110, 90};
  const int step[] = {11, 7, 13};
  return static_cast<int16_t>(((k * 37 + i * step[talker] + talker * 101) % 401 - 200) * mult[talker]);
}

int16_t Saturate(int32_t v)
{
  return static_cast<int16_t>(std::clamp<int32_t>(v, -32767, 32767));
}

}  // namespace

TEST_F(MediaCall, KindChoosesJitterRangeLossProtectionAndStatusCheck)
{
  struct Case {
    const char* name;
    bool withUserData;
    int32_t kind;
    uint32_t minJitter, maxJitter;
    int loss;
    bool statusCheck;
  };
  const Case cases[] = {
      {"server call", true, 0, 60, 800, PelmarinConfig::Instance().GetLossProtectionLevel(), true},
      {"matrix call", true, 1, 60, 250, 0, false},
      {"incoming call without user data is a server call", false, 0, 60, 800,
       PelmarinConfig::Instance().GetLossProtectionLevel(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t userData[2] = {c.kind, 30};
    auto connection = endpoint->Make(c.withUserData ? userData : nullptr);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->GetCallKind(), c.kind);
    EXPECT_EQ(connection->GetLossProtectionLevel(), c.loss);
    EXPECT_EQ(ProcessorOf(*connection).IsStatusCheckEnabled(), c.statusCheck);
    auto source = SourceOf(*connection);
    ASSERT_NE(source->GetAudioProcessor(), nullptr);
    EXPECT_EQ(source->GetAudioProcessor()->GetMinJitter(), c.minJitter);
    EXPECT_EQ(source->GetAudioProcessor()->GetMaxJitter(), c.maxJitter);
    // The setter reached the call's codec: 20 frames of 1 ms per packet.
    EXPECT_EQ(source->GetFramesPerPacket(), kCallFramesPerPacket);
    EXPECT_EQ(source->GetDataSize(), 2 * kSamples);
    source.reset();
    connection->Release();
  }
}

TEST_F(MediaCall, FramesBeforeTheSourceStreamAreDroppedButCounted)
{
  int32_t userData[2] = {0, 30};
  auto connection = endpoint->Make(userData);
  ASSERT_NE(connection, nullptr);
  PelmarinConnectionProcessor& processor = ProcessorOf(*connection);
  mediatest::MiniFrameSender sender(1);
  processor.ProcessIncomingAudioFrame(sender.Next(IvpPayload(5, mediatest::Samples({1, 2, 3})), 1));
  processor.ProcessIncomingAudioFrame(sender.Next(IvpPayload(5, {}), 2));  // a bare header still counts
  EXPECT_FALSE(processor.HasAudioSink());
  EXPECT_EQ(processor.GetAudioFramesReceived(), 2u);
  EXPECT_EQ(processor.GetOctetsReceived(), 16u + 10u);
  EXPECT_EQ(processor.GetPacketsLost(), 0u);
  ASSERT_FALSE(manager.Reports().empty());  // the first frame was reported
  EXPECT_EQ(manager.Reports()[0].kind, 0);
  connection->Release();
}

TEST_F(MediaCall, ThreeTalkersWithLossAndReorderingMixExactly)
{
  int32_t userData[2] = {0, 30};
  auto connection = endpoint->Make(userData);
  ASSERT_NE(connection, nullptr);
  PelmarinConnectionProcessor& processor = ProcessorOf(*connection);
  auto source = SourceOf(*connection);
  ASSERT_TRUE(processor.HasAudioSink());

  // One call, one shared counter; every frame carries one redundancy block.
  mediatest::MiniFrameSender sender(1);
  constexpr int kPackets = 150;
  constexpr int kTalkers = 3;
  std::vector<std::vector<std::vector<int16_t>>> signal(kTalkers);
  std::vector<std::unique_ptr<XambIAX2MiniFrame>> frames;  // in counter order
  for (int k = 0; k < kPackets; ++k) {
    for (int t = 0; t < kTalkers; ++t) {
      std::vector<int16_t> samples(kSamples);
      for (int i = 0; i < kSamples; ++i)
        samples[static_cast<size_t>(i)] = Sample(t, k, i);
      signal[static_cast<size_t>(t)].push_back(samples);
      frames.push_back(
          sender.Next(IvpPayload(1000 + static_cast<uint64_t>(t), mediatest::Samples(samples)), uint16_t(k + 1)));
    }
  }
  // Loss and reordering that one redundancy block repairs in full: a lost
  // frame is rebuilt from the next; a pair swapped is rebuilt, then
  // replaced by the late original without a second delivery.
  int lost = 0, swapped = 0;
  std::vector<XambIAX2MiniFrame*> arrivals;
  for (size_t c = 0; c < frames.size(); ++c) {
    if (c > 12 && c % 10 == 3) {
      ++lost;
      continue;
    }
    if (c > 12 && c % 10 == 6 && c + 1 < frames.size()) {
      arrivals.push_back(frames[c + 1].get());
      arrivals.push_back(frames[c].get());
      ++swapped;
      ++c;
      continue;
    }
    arrivals.push_back(frames[c].get());
  }

  // One read per three arrivals, as the receive patch would pace it.
  std::vector<std::vector<int16_t>> mixes;
  std::vector<BYTE> buffer(2 * kSamples);
  size_t next = 0;
  while (next < arrivals.size() || mixes.size() < kPackets + 10) {
    for (int n = 0; n < kTalkers && next < arrivals.size(); ++n, ++next)
      processor.ProcessIncomingAudioFrame(mediatest::Receive(*arrivals[next]));
    PINDEX length = 0;
    ASSERT_TRUE(source->ReadData(buffer.data(), static_cast<PINDEX>(buffer.size()), length));
    std::vector<int16_t> mix(kSamples);
    std::memcpy(mix.data(), buffer.data(), buffer.size());
    mixes.push_back(mix);
  }

  // Each track starts on its own: find the start offsets that explain the mix.
  auto expected = [&](int r, const int offset[kTalkers], int i) {
    int16_t sum = 0;
    for (int t = 0; t < kTalkers; ++t) {
      const int k = r - offset[t];
      const int16_t s = k >= 0 && k < kPackets ? signal[size_t(t)][size_t(k)][size_t(i)] : 0;
      sum = Saturate(int32_t(sum) + s);
    }
    return sum;
  };
  int found[kTalkers] = {-1, -1, -1};
  for (int a = 0; a < 8 && found[0] < 0; ++a)
    for (int b = 0; b < 8 && found[0] < 0; ++b)
      for (int d = 0; d < 8 && found[0] < 0; ++d) {
        const int offset[kTalkers] = {a, b, d};
        bool all = true;
        for (int r = 0; r < static_cast<int>(mixes.size()) && all; ++r)
          for (int i = 0; i < kSamples && all; ++i)
            all = mixes[size_t(r)][size_t(i)] == expected(r, offset, i);
        if (all)
          std::copy(offset, offset + kTalkers, found);
      }
  ASSERT_GE(found[0], 0) << "no alignment reproduces the mix sample for sample";
  bool saturated = false;
  for (const auto& mix : mixes)
    saturated = saturated || std::find(mix.begin(), mix.end(), int16_t(32767)) != mix.end();
  EXPECT_TRUE(saturated);

  EXPECT_EQ(processor.GetAudioFramesReceived(), arrivals.size());
  EXPECT_EQ(processor.GetNotReceivedPackets(), unsigned(lost + swapped));
  EXPECT_EQ(processor.GetFirstLevelRecoveredPackets(), unsigned(lost + swapped));
  EXPECT_EQ(processor.GetPacketsLost(), 0u);
  EXPECT_EQ(processor.GetPacketsOutOfOrder(), unsigned(swapped));
  EXPECT_EQ(processor.GetPacketsTooLate(), 0u);
  EXPECT_EQ(processor.GetAuxReceiveCount1(), 0u);
  EXPECT_EQ(processor.GetAuxReceiveCount2(), 0u);

  // Reported after the first frame and every 100 frames after it.
  const auto reports = manager.Reports();
  ASSERT_EQ(reports.size(), 1 + (arrivals.size() - 1) / 100);
  EXPECT_EQ(reports[0].received, 1u);
  for (size_t i = 1; i < reports.size(); ++i)
    EXPECT_EQ(reports[i].received, 1 + 100 * i);
  EXPECT_EQ(reports[0].token, std::string(connection->GetToken().c_str()));
  source.reset();
  connection->Release();
}

TEST_F(MediaCall, SourceStreamDestroyedWhileFramesStillArrive)
{
  int32_t userData[2] = {0, 30};
  auto connection = endpoint->Make(userData);
  ASSERT_NE(connection, nullptr);
  PelmarinConnectionProcessor& processor = ProcessorOf(*connection);
  for (int round = 0; round < 5; ++round) {
    auto source = SourceOf(*connection);
    std::atomic<bool> running{true};
    std::atomic<int> delivered{0};
    std::thread network([&] {
      mediatest::MiniFrameSender sender(1);
      for (uint16_t k = 1; running; ++k) {
        processor.ProcessIncomingAudioFrame(
            sender.Next(IvpPayload(k % 4, mediatest::Samples(std::vector<int16_t>(kSamples, 5))), k));
        ++delivered;
      }
    });
    std::thread patch([&] {
      std::vector<BYTE> buffer(2 * kSamples);
      PINDEX length;
      while (source->ReadData(buffer.data(), static_cast<PINDEX>(buffer.size()), length))
        std::this_thread::yield();
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return delivered > 50; }));
    source->Close();
    patch.join();
    source.reset();  // withdraws the audio processor while frames keep coming
    EXPECT_FALSE(processor.HasAudioSink());
    const int after = delivered;
    ASSERT_TRUE(testsupport::WaitFor([&] { return delivered > after + 20; }));
    running = false;
    network.join();
  }
  connection->Release();
}

namespace {

// Passes frames on to the sink it wraps and keeps the timestamps of those
// it passed.
class RecordingSink : public XambIAX2AudioSink {
 public:
  explicit RecordingSink(XambIAX2AudioSink& wrapped) : inner(wrapped) {}
  void WriteAudioFrame(std::unique_ptr<XambIAX2MiniFrame> frame) override
  {
    {
      TsaLockGuard guard(mutex);
      stamps.push_back(frame->GetMiniTimeStamp());
    }
    inner.WriteAudioFrame(std::move(frame));
  }
  XambIAX2ReceiveStatistics GetReceiveStatistics() override { return inner.GetReceiveStatistics(); }
  std::vector<int> Stamps()
  {
    TsaLockGuard guard(mutex);
    return stamps;
  }

 private:
  XambIAX2AudioSink& inner;
  TsaMutex mutex;
  std::vector<int> stamps;
};

}  // namespace

// The call's one audio sink changes between the jitter buffer and the audio
// processor while the receiver writes: every frame reaches exactly one of
// them, in order, and statistics reads meanwhile see one sink or the other.
TEST_F(MediaCall, SinkSwappedDuringACallNeitherLosesNorDoublesAFrame)
{
  int32_t userData[2] = {0, 30};
  auto connection = endpoint->Make(userData);
  ASSERT_NE(connection, nullptr);
  PelmarinConnectionProcessor& processor = ProcessorOf(*connection);
  auto source = SourceOf(*connection);
  ASSERT_NE(source->GetAudioProcessor(), nullptr);
  XambIAX2JitterBuffer buffer(nullptr, 60, 800, 20, 1);
  buffer.Open();
  RecordingSink toBuffer(buffer), toProcessor(*source->GetAudioProcessor());
  connection->SetAudioSink(&toProcessor);

  constexpr int kFrames = 2000;
  std::atomic<int> swaps{0};
  std::atomic<bool> writing{true};
  std::thread swapper([&] {
    for (int i = 0; writing; ++i) {
      connection->SetAudioSink(i % 2 == 0 ? static_cast<XambIAX2AudioSink*>(&toBuffer) : &toProcessor);
      (void)processor.GetPacketsLost();
      ++swaps;
      std::this_thread::yield();
    }
  });
  mediatest::MiniFrameSender sender(2);
  for (int k = 1; k <= kFrames; ++k) {
    processor.ProcessIncomingAudioFrame(sender.Next(IvpPayload(3, mediatest::Samples({int16_t(k)})), uint16_t(k)));
    if (k % 100 == 0) {
      // Both sinks take part: the next hundred frames wait for two more swaps.
      const int seen = swaps;
      ASSERT_TRUE(testsupport::WaitFor([&] { return swaps >= seen + 2; }));
    }
  }
  writing = false;
  swapper.join();
  connection->RemoveAudioSink(&toBuffer);
  connection->RemoveAudioSink(&toProcessor);

  const std::vector<int> a = toBuffer.Stamps(), b = toProcessor.Stamps();
  EXPECT_FALSE(a.empty());
  EXPECT_FALSE(b.empty());
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
  std::vector<int> all(a);
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  std::vector<int> sent(kFrames);
  for (int k = 1; k <= kFrames; ++k)
    sent[size_t(k - 1)] = k;
  EXPECT_EQ(all, sent);
  EXPECT_EQ(processor.GetAudioFramesReceived(), unsigned(kFrames));
  source.reset();
  connection->Release();
}

// A writer thread sends a call's frames every 20 ms with some lost on the
// way; the connection's jitter buffer, registered as its one sink, is read by
// a paced reader: what plays is in order and byte for byte what was sent.
TEST_F(MediaCall, PacedReaderPlaysTheOneSinksFramesInOrderUnderLoss)
{
  int32_t userData[2] = {0, 30};
  auto connection = endpoint->Make(userData);
  ASSERT_NE(connection, nullptr);
  PelmarinConnectionProcessor& processor = ProcessorOf(*connection);
  // A delay well above the 80 ms a rebuilt frame may take (two blocks: up to
  // four frames later), so that scheduling hiccups of a loaded machine do
  // not make a rebuilt frame come after its successors have played.
  XambIAX2JitterBuffer buffer(&*connection, 300, 800, 20, 1);  // registers itself
  ASSERT_TRUE(processor.HasAudioSink());
  buffer.SetEmptyReadWait(20);
  buffer.Open();

  constexpr int kFrames = 150;
  constexpr size_t kBytes = 160;
  auto media = [](int k) {
    std::vector<BYTE> m(kBytes);
    for (size_t i = 0; i < kBytes; ++i)
      m[i] = BYTE(k * 13 + int(i));
    m[0] = BYTE(k >> 8);
    m[1] = BYTE(k);
    return m;
  };
  const std::set<int> lost = {10, 11, 13, 40, 41, 42, 77, 100, 102, 104};
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    mediatest::MiniFrameSender sender(2);
    auto due = std::chrono::steady_clock::now();
    for (int k = 1; k <= kFrames; ++k) {
      const std::vector<BYTE> m = media(k);
      auto frame = sender.Next(PBYTEArray(m.data(), PINDEX(m.size())), uint16_t(k));
      if (lost.count(k) == 0)
        processor.ProcessIncomingAudioFrame(std::move(frame));
      due += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(due);
    }
    writing = false;
  });
  std::vector<int> played;
  int mismatched = 0;
  std::vector<BYTE> block(kBytes);
  auto readDue = std::chrono::steady_clock::now();
  for (int idle = 0; idle < 50;) {
    // Paced like a sound device: one block every 20 ms.
    readDue += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(readDue);
    int written = 0;
    ASSERT_TRUE(buffer.ReadData(block.data(), int(block.size()), written));
    if (written == int(kBytes)) {
      const int k = block[0] << 8 | block[1];
      if (block != media(k))
        ++mismatched;
      played.push_back(k);
    } else if (!writing) {
      ++idle;
    }
  }
  writer.join();
  EXPECT_EQ(mismatched, 0);
  EXPECT_FALSE(played.empty());
  EXPECT_TRUE(std::adjacent_find(played.begin(), played.end(), std::greater_equal<int>()) == played.end())
      << "played out of order or twice";
  buffer.Close();
  connection->Release();
}
