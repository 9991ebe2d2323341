// The call statistics built from the talkers' jitter buffers: talkers that
// send a packet every 20 ms whose datagrams reach the receiving media state
// after set delays, a playback that reads every 20 ms, and the jitter,
// buffer content and playout stops that the statistics then report, for one
// talker and for several (with a track freed after silence), and nothing
// after a reset.
//
// What the figures should be comes from the schedule itself: the jitter of
// a packet is the change of its transit time against the newest packet (by
// sequence) that arrived before it; a buffer that plays starts at its
// pre-buffer target (half the expected-jitter window of 2 x 20 ms, plus one
// packet: two packets held) and plays the oldest packet it holds at every
// read, so its content when a read begins is 20 ms per packet held.
#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include <basekit/fcScheduler.h>

#include <testsupport/ivpEngine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace callstats {

constexpr int kRate = 16000;
constexpr int kPacketMs = 20;
constexpr int kSamples = kRate / 1000 * kPacketMs;
/// Reads begin this long after a packet is sent: later datagrams miss it.
constexpr int kReadOffsetMs = 19;

std::atomic<uint64_t> g_statsNowUs{7000000000};
uint64_t StatsClock()
{
  return g_statsNowUs.load();
}

// The receiving media state and the datagrams in flight to it.
struct PacedNetwork {
  ivpmedia_direct_ap* receiver = nullptr;
  int64_t nowMs = 0;
  struct InFlight {
    int64_t dueMs;
    ivp_frame* frame;
  };
  std::vector<InFlight> inFlight;

  void Deliver()
  {
    for (auto it = inFlight.begin(); it != inFlight.end();) {
      if (it->dueMs <= nowMs) {
        ivpmedia_receive_frame(receiver, it->frame);
        it = inFlight.erase(it);
      } else {
        ++it;
      }
    }
  }
  ~PacedNetwork()
  {
    for (const InFlight& f : inFlight)
      destroy_ivp_frame(f.frame, 3);
  }
};

// One talker: its own media state, sending one packet per 20 ms of a tone;
// each datagram reaches the receiver after the delay set for that packet.
struct PacedTalker {
  PacedNetwork* network = nullptr;
  ivpmedia_direct_ap* ap = nullptr;
  std::vector<int> delaysMs;  ///< one per packet, in sequence
  int firstPacket = 0;  ///< the slot of its first packet
  int sent = 0;
  int64_t delayMs = 0;

  static void Transmit(void* context, ivp_frame* frame)
  {
    auto* t = static_cast<PacedTalker*>(context);
    t->network->inFlight.push_back({t->network->nowMs + t->delayMs, ivpsupport::ReceivedCopy(frame)});
    destroy_ivp_frame(frame, 3);
  }
  void SendIfDue(int slot)
  {
    if (slot < firstPacket || sent >= int(delaysMs.size()))
      return;
    delayMs = delaysMs[size_t(sent)];
    ivp_frame* f = new_ivp_frame(1);
    f->data_offset = IVP_MINI_HEADER_SIZE;
    f->read_offset = 0;
    f->length = IVP_MINI_HEADER_SIZE + kSamples * 2;
    for (int i = 0; i < kSamples; ++i) {
      const int16_t s = int16_t((i % 16) * 500 - 4000);
      std::memcpy(f->data + IVP_MINI_HEADER_SIZE + 2 * i, &s, 2);
    }
    ASSERT_GT(ivpmedia_send_audio(ap, f), 0);
    ++sent;
  }
  /// Arrival time of each packet sent (slot times are 20 ms apart).
  int64_t ArrivalMs(int packet) const { return int64_t(firstPacket + packet) * kPacketMs + delaysMs[size_t(packet)]; }
};

/// What the definitions give for a schedule: every figure as the
/// statistics report it (averages rounded to whole ms).
struct Expected {
  uint64_t jitterSum = 0, jitterCount = 0, jitterMax = 0;
  uint64_t contentSum = 0, contentCount = 0, contentMax = 0;
  uint32_t ranEmpty = 0;

  void AddTalker(const PacedTalker& t, int reads)
  {
    // Jitter: packets in arrival order (ties in sending order), each but
    // the first against the newest packet by sequence that came before it.
    std::vector<int> order(t.delaysMs.size());
    for (size_t i = 0; i < order.size(); ++i)
      order[i] = int(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return t.ArrivalMs(a) < t.ArrivalMs(b); });
    int newest = -1;
    for (int p : order) {
      if (newest >= 0) {
        const int64_t transit = t.delaysMs[size_t(p)], newestTransit = t.delaysMs[size_t(newest)];
        const uint64_t jitter = uint64_t(std::llabs(transit - newestTransit));
        jitterSum += jitter;
        ++jitterCount;
        jitterMax = std::max(jitterMax, jitter);
      }
      newest = std::max(newest, p);
    }
    // Content: the packets held when each read begins; playing starts with
    // two held and takes the oldest at each read, and stops (counted) at a
    // read that finds none.
    int played = 0;
    bool playing = false;
    for (int read = 0; read < reads; ++read) {
      const int64_t at = int64_t(read) * kPacketMs + kReadOffsetMs;
      std::vector<int> held;
      for (int p = played; p < int(t.delaysMs.size()); ++p)
        if (t.ArrivalMs(p) <= at)
          held.push_back(p);
      if (!held.empty()) {
        const uint64_t ms = uint64_t(held.size()) * kPacketMs;
        contentSum += ms;
        ++contentCount;
        contentMax = std::max(contentMax, ms);
      }
      if (!playing && held.size() >= 2)
        playing = true;
      if (playing && held.empty()) {
        playing = false;
        ++ranEmpty;
      }
      if (playing && !held.empty())
        played = held.front() + 1;
    }
  }
  static uint32_t Mean(uint64_t sum, uint64_t count) { return count != 0 ? uint32_t((sum + count / 2) / count) : 0; }
};

class CallStatisticsTest : public testing::Test {
 protected:
  void SetUp() override { FCClock::SetSource(&StatsClock); }
  void TearDown() override
  {
    for (ivpmedia_direct_ap* ap : m_aps)
      ivpmedia_direct_ap_destroy(ap);
    FCClock::SetSource(nullptr);
  }

  ivpmedia_direct_ap* NewAp()
  {
    m_aps.push_back(ivpmedia_direct_ap_create());
    return m_aps.back();
  }
  /// The receiver: jitter buffer minimum 0, expected 20, maximum 80 ms.
  void MakeReceiver()
  {
    network.receiver = NewAp();
    ivpmedia_set_tx_addressing(network.receiver, 0x7F000001, 6002, 43, 999);
    ASSERT_TRUE(
        config_audio_processing(network.receiver, true, kPacketMs, kRate, kRate, 0x40, 0, 0, 20, 80, 300, 1, 0));
  }
  PacedTalker& AddTalker(uint64_t identity, std::vector<int> delays, int firstPacket = 0)
  {
    PacedTalker& t = talkers[identity];
    t.network = &network;
    t.ap = NewAp();
    t.delaysMs = std::move(delays);
    t.firstPacket = firstPacket;
    ivpmedia_set_tx_addressing(t.ap, 0x7F000001, 6001, 42, identity);
    ivpmedia_set_transmit(t.ap, &PacedTalker::Transmit, &t);
    EXPECT_TRUE(config_audio_processing(t.ap, false, kPacketMs, kRate, kRate, 0x40, 0, 0, 0, 0, 0, 0, 0));
    return t;
  }
  /// Runs the schedule millisecond by millisecond from slot 0 until `reads`
  /// reads are done: packets sent on their slots, datagrams delivered when
  /// due, reads 19 ms into each slot.
  void Run(int reads)
  {
    std::vector<uint8_t> played(kSamples * 2);
    const uint64_t startUs = g_statsNowUs.load() + 1000000;
    for (int64_t ms = 0; ms < int64_t(reads) * kPacketMs; ++ms) {
      network.nowMs = ms;
      g_statsNowUs = startUs + uint64_t(ms) * 1000;
      if (ms % kPacketMs == 0)
        for (auto& [identity, talker] : talkers)
          talker.SendIfDue(int(ms / kPacketMs));
      network.Deliver();
      if (ms % kPacketMs == kReadOffsetMs) {
        ASSERT_GE(ivpmedia_read_mixed_audio(network.receiver, played.data(), int32_t(played.size())), 0);
      }
    }
  }
  ivpmedia_statistics Statistics(bool reset)
  {
    ivpmedia_statistics s{};
    EXPECT_EQ(ivpmedia_get_statistics(network.receiver, &s, reset), 0);
    return s;
  }
  static void ExpectFigures(const ivpmedia_statistics& s, const Expected& e)
  {
    // Whole milliseconds: the schedule's own clock has no finer steps.
    EXPECT_NEAR(s.avg_jitter_ms, Expected::Mean(e.jitterSum, e.jitterCount), 1);
    EXPECT_EQ(s.max_jitter_ms, e.jitterMax);
    EXPECT_NEAR(s.avg_buffer_ms, Expected::Mean(e.contentSum, e.contentCount), 1);
    EXPECT_EQ(s.max_buffer_ms, e.contentMax);
    EXPECT_EQ(s.ran_empty, e.ranEmpty);
  }
  static void ExpectNoFigures(const ivpmedia_statistics& s)
  {
    EXPECT_EQ(s.avg_jitter_ms, 0u);
    EXPECT_EQ(s.max_jitter_ms, 0u);
    EXPECT_EQ(s.avg_buffer_ms, 0u);
    EXPECT_EQ(s.max_buffer_ms, 0u);
    EXPECT_EQ(s.ran_empty, 0u);
  }

  PacedNetwork network;
  std::map<uint64_t, PacedTalker> talkers;

 private:
  std::vector<ivpmedia_direct_ap*> m_aps;
};

std::vector<int> Pattern(int packets, const std::vector<int>& cycle, std::map<int, int> exceptions = {})
{
  std::vector<int> delays;
  for (int p = 0; p < packets; ++p)
    delays.push_back(exceptions.count(p) != 0 ? exceptions[p] : cycle[size_t(p) % cycle.size()]);
  return delays;
}

}  // namespace callstats

using callstats::CallStatisticsTest;

TEST_F(CallStatisticsTest, OneTalkerAtSetDelays)
{
  struct Case {
    const char* what;
    std::vector<int> delays;
    uint32_t maxJitter;  // stated for the reader; checked against the model too
  };
  const Case cases[] = {
      {"paced", callstats::Pattern(100, {0}), 0},
      {"0 and 10 ms in turn", callstats::Pattern(100, {0, 10}), 10},
      {"a ramp of 0, 5, 10 and 15 ms", callstats::Pattern(100, {0, 5, 10, 15}), 15},
      {"one datagram 18 ms late", callstats::Pattern(100, {0}, {{40, 18}}), 18},
      {"one datagram 30 ms late, overtaken by the next", callstats::Pattern(100, {0}, {{50, 30}}), 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    talkers.clear();
    ASSERT_NO_FATAL_FAILURE(MakeReceiver());
    const callstats::PacedTalker& t = AddTalker(7, c.delays);
    const int reads = int(c.delays.size()) + 3;  // the last packet played, then the buffer runs empty
    ASSERT_NO_FATAL_FAILURE(Run(reads));
    callstats::Expected e;
    e.AddTalker(t, reads);
    ASSERT_EQ(e.jitterMax, c.maxJitter);
    const ivpmedia_statistics s = Statistics(false);
    EXPECT_EQ(s.received, c.delays.size());
    ExpectFigures(s, e);
    // Once playing, the buffer holds its target: two packets, 40 ms.
    EXPECT_EQ(s.max_buffer_ms, 40u);
    EXPECT_NEAR(s.avg_buffer_ms, 40u, 1);
    EXPECT_EQ(s.ran_empty, 1u);
  }
}

// Three talkers: the worst track's jitter is the maximum, the mean weighs
// each track by its packets, and a track freed after silence still counts
// in the period; a reset leaves nothing.
TEST_F(CallStatisticsTest, TracksCombineAndAResetClearsThem)
{
  ASSERT_NO_FATAL_FAILURE(MakeReceiver());
  network.receiver->track_idle_ms = 1000;
  const callstats::PacedTalker& steady = AddTalker(7, callstats::Pattern(100, {0}));
  const callstats::PacedTalker& jittery = AddTalker(8, callstats::Pattern(50, {0, 15}), 10);
  // Once both are long silent (their tracks are freed when a new talker
  // comes), one packet of a third.
  const int late = 100 + 60;
  const callstats::PacedTalker& third = AddTalker(9, {0}, late);
  const int reads = late + 1;
  ASSERT_NO_FATAL_FAILURE(Run(reads));
  EXPECT_EQ(network.receiver->tracks_in_use.load(), 1);

  callstats::Expected e;
  for (const callstats::PacedTalker* t : {&steady, &jittery, &third})
    e.AddTalker(*t, reads);
  const ivpmedia_statistics s = Statistics(true);
  ExpectFigures(s, e);
  EXPECT_EQ(s.max_jitter_ms, 15u);
  // 49 measurements of 15 ms against 99 of 0 ms (a mean of the tracks' own
  // means would be 7.5 ms).
  EXPECT_EQ(s.avg_jitter_ms, 5u);
  EXPECT_EQ(s.ran_empty, 2u);

  ExpectNoFigures(Statistics(false));
  // The third talker's packet is still held; a read in the new period
  // samples it again.
  std::vector<uint8_t> played(callstats::kSamples * 2);
  ASSERT_GE(ivpmedia_read_mixed_audio(network.receiver, played.data(), int32_t(played.size())), 0);
  const ivpmedia_statistics next = Statistics(false);
  EXPECT_EQ(next.max_buffer_ms, 20u);
  EXPECT_EQ(next.max_jitter_ms, 0u);
}
