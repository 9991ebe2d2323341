// The jitter buffer, driven by arrival tables on a clock the test moves.
#include <trunkhost/ivpmedia/ivpMediaJitterBuffer.h>

#include <basekit/fcScheduler.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace {

std::atomic<uint64_t> g_jitterNowUs{1000000000};
uint64_t JitterTestClock()
{
  return g_jitterNowUs.load();
}

constexpr int32_t kDuration = 20;
constexpr int32_t kRatio = 32;  // 16 kHz
constexpr int32_t kPacket = kDuration * kRatio;

struct Event {
  int64_t ms;
  int sequence;  // -1: a read
};

class JitterBufferTest : public testing::Test {
 protected:
  void SetUp() override
  {
    At(0);
    FCClock::SetSource(&JitterTestClock);
  }
  void TearDown() override
  {
    ivpmedia_jb_destroy(jb);
    FCClock::SetSource(nullptr);
  }
  void Create(int32_t min = 0, int32_t exp = 20, int32_t max = 80, int32_t wait = 300)
  {
    jb = ivpmedia_jb_create(min, exp, max, wait, true, kDuration, kRatio);
    ASSERT_NE(jb, nullptr);
  }
  static void At(int64_t ms) { g_jitterNowUs = uint64_t(1000000000 + ms * 1000); }
  // A packet whose samples all hold `value` (and whose level is the value).
  void Put(uint16_t sequence, int16_t value)
  {
    ivp_frame* f = new_ivp_frame(1);
    f->data_offset = IVP_MINI_HEADER_SIZE;
    f->length = IVP_MINI_HEADER_SIZE + kPacket;
    f->data[15] = uint8_t(value >> 8);
    f->data[16] = uint8_t(value);
    for (int i = 0; i < kPacket / 2; ++i)
      std::memcpy(f->data + IVP_MINI_HEADER_SIZE + 2 * i, &value, 2);
    ASSERT_EQ(ivpmedia_jb_put(jb, f, sequence), 0);
  }
  // One packet's worth of mixed audio: the value played, 0 for none.
  int Read()
  {
    std::vector<int16_t> out(kPacket / 2, 0);
    EXPECT_EQ(ivpmedia_jb_read_mix(jb, reinterpret_cast<uint8_t*>(out.data()), kPacket, 10000), kPacket);
    return out[0];
  }

  // Runs the events; the values read, in order.
  std::vector<int> Run(const std::vector<Event>& events)
  {
    std::vector<int> played;
    for (const Event& e : events) {
      At(e.ms);
      if (e.sequence < 0)
        played.push_back(Read());
      else
        Put(uint16_t(e.sequence), int16_t(e.sequence % 30000 + 1));
    }
    return played;
  }

  ivpmedia_jitter_buffer* jb = nullptr;
};

// Steady 20 ms arrivals with a read after each, starting at `sequence`.
std::vector<Event> Steady(int64_t from, int sequence, int count)
{
  std::vector<Event> events;
  for (int i = 0; i < count; ++i) {
    events.push_back({from + i * 20, (sequence + i) % 65536});
    events.push_back({from + i * 20, -1});
  }
  return events;
}

TEST_F(JitterBufferTest, SizesFromTheSettings)
{
  const struct {
    int32_t min, exp, max;
    int32_t expRange, minRange, maxTime, maxDepth;
  } cases[] = {
      {0, 20, 80, 40, 0, 80, 19},  {0, 0, 64, 0, 0, 64, 18},
      {10, 5, 80, 20, 20, 80, 19},  // expected raised to the minimum
      {0, 40, 80, 80, 0, 100, 20},  // maximum raised to 2 * 40 + 20
      {0, 0, 0, 0, 0, 20, 16},
  };
  for (const auto& c : cases) {
    ivpmedia_jitter_buffer* b = ivpmedia_jb_create(c.min, c.exp, c.max, 300, true, kDuration, kRatio);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->expected_jitter_range, c.expRange) << c.min << "/" << c.exp << "/" << c.max;
    EXPECT_EQ(b->min_jitter_range, c.minRange);
    EXPECT_EQ(b->max_bf_time, c.maxTime);
    EXPECT_EQ(b->max_depth, c.maxDepth);
    EXPECT_EQ(b->rx_interval_threshold, 20 * 8191);
    EXPECT_EQ(b->max_audio_gap_allowed, 200);
    EXPECT_EQ(b->packet_media_size, kPacket);
    EXPECT_EQ(b->max_bf_size_tolerance, c.maxTime * kRatio + kPacket);
    EXPECT_TRUE(b->is_pre_buffering);
    ivpmedia_jb_destroy(b);
  }
  EXPECT_EQ(ivpmedia_jb_create(0, 20, 80, 300, true, 0, kRatio), nullptr);
  EXPECT_EQ(ivpmedia_jb_create(0, 20, 80, 300, true, kDuration, 0), nullptr);
  EXPECT_EQ(ivpmedia_jb_create(0, 20, 80, 300, true, -20, kRatio), nullptr);
}

TEST_F(JitterBufferTest, SteadyStreamPlaysInOrderAfterPreBuffering)
{
  Create();
  const std::vector<int> played = Run(Steady(0, 0, 8));
  EXPECT_EQ(played, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7})) << "the second packet starts the play-out";
}

TEST_F(JitterBufferTest, ReverseOrderIsPlayedInSequenceOrder)
{
  Create(0, 20, 200);
  // A steady stream; then four packets arrive at once, newest first.
  std::vector<Event> events = Steady(0, 0, 10);
  for (int seq : {13, 12, 11, 10})
    events.push_back({260, seq});
  for (int i = 0; i < 8; ++i)
    events.push_back({280 + 20 * i, -1});
  std::vector<int> played = Run(events);
  played.erase(std::remove(played.begin(), played.end(), 0), played.end());
  EXPECT_EQ(played, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

TEST_F(JitterBufferTest, SequenceWrapAndBackwardJump)
{
  Create();
  const std::vector<int> played = Run(Steady(0, 65530, 12));
  EXPECT_EQ(played, (std::vector<int>{0, 5531, 5532, 5533, 5534, 5535, 5536, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(jb->is_first_wrap_done);

  ivpmedia_jb_destroy(jb);
  At(0);
  Create();
  Run(Steady(0, 5000, 12));  // latest 5011
  EXPECT_FALSE(jb->is_first_wrap_done);
  const int64_t latest = jb->latest_tx_stamp;
  // Back by less than 4095: an older packet, stamped before the latest.
  At(240);
  Put(uint16_t(5011 - 4094), 9);
  EXPECT_EQ(jb->head->tx_stamp, latest - 4094 * kDuration);
  EXPECT_EQ(jb->latest_tx_stamp, latest);
  // Back by 4095: a wrap forwards.
  At(260);
  Put(uint16_t(5011 - 4095), 9);
  EXPECT_EQ(jb->tail->tx_stamp, latest + int64_t(65536 - 4095) * kDuration);
  EXPECT_EQ(jb->latest_tx_stamp, jb->tail->tx_stamp);
  EXPECT_TRUE(jb->is_first_wrap_done);
}

TEST_F(JitterBufferTest, JitterGrowsTheTargetAndAGapResetsIt)
{
  Create();
  // Bursts of three packets 60 ms apart: 40 ms of jitter at each burst.
  std::vector<Event> events;
  for (int i = 0; i < 21; ++i)
    events.push_back({int64_t(i / 3) * 60, i});
  Run(events);
  EXPECT_GT(jb->target_bf_enlarge_time, jb->expected_jitter_range);
  EXPECT_LE(jb->target_bf_enlarge_time, jb->max_bf_time - jb->min_bf_time);
  EXPECT_EQ(jb->target_bf_enlarge_size, int64_t(jb->target_bf_enlarge_time) * kRatio);
  // A pause of more than 10 packets.
  Run({{420 + 201, 21}});
  EXPECT_EQ(jb->target_bf_enlarge_time, jb->expected_jitter_range);
  EXPECT_EQ(jb->jitter_time_range, 0);
}

TEST_F(JitterBufferTest, SixteenLatePacketsFlushTheBuffer)
{
  Create();
  Run(Steady(0, 100, 10));  // plays up to 108, 109 queued
  ASSERT_FALSE(ivpmedia_jb_is_empty(jb));
  std::vector<Event> late;
  for (int i = 0; i < 15; ++i)
    late.push_back({200, 80 + i});
  Run(late);
  At(200);
  EXPECT_EQ(ivpmedia_jb_peek_level(jb), 110 % 30000) << "15 late ones dropped, the newest stays";
  ASSERT_EQ(jb->current_depth, 1);
  late.clear();
  for (int i = 0; i < 16; ++i)
    late.push_back({200, 60 + i});
  Run(late);
  At(200);
  // Peeking drops the 16 late ones and, at the 16th, the whole queue.
  EXPECT_EQ(ivpmedia_jb_peek_level(jb), -1);
  EXPECT_TRUE(ivpmedia_jb_is_empty(jb));
  EXPECT_EQ(jb->consec_tstamp_err_cnt, 0);
}

TEST_F(JitterBufferTest, SkipAndPartialReads)
{
  Create();
  Run(Steady(0, 0, 3));
  At(60);
  Put(3, 4);
  std::vector<int16_t> half(kPacket / 4, 0);
  EXPECT_EQ(ivpmedia_jb_read_mix(jb, reinterpret_cast<uint8_t*>(half.data()), kPacket / 2, 5000), kPacket / 2);
  EXPECT_EQ(half[0], 1) << "volume 5000 halves the value 3";
  EXPECT_EQ(jb->remaining_size, kPacket / 2);
  EXPECT_EQ(ivpmedia_jb_skip(jb), 1) << "the rest of the block being read";
  EXPECT_EQ(ivpmedia_jb_skip(jb), 1) << "the next block";
  EXPECT_EQ(ivpmedia_jb_skip(jb), 0) << "nothing left";
  // An empty frame marks a silence break.
  ivp_frame* empty = new_ivp_frame(1);
  empty->data_offset = IVP_MINI_HEADER_SIZE;
  empty->length = IVP_MINI_HEADER_SIZE;
  EXPECT_EQ(ivpmedia_jb_put(jb, empty, 4), 0);
  EXPECT_TRUE(jb->is_silence_break);
  EXPECT_EQ(ivpmedia_jb_put(jb, nullptr, 4), -10);
}

// A packet whose stamp is already queued (a duplicated datagram, or a replay
// under a new counter) is dropped as a repeat wherever the queued block
// sits; the block queued first stays. Packets arrive at once, so nothing
// plays meanwhile.
TEST_F(JitterBufferTest, RepeatOfAQueuedStampIsDropped)
{
  constexpr int kRepeat = 999;  // the value the repeat carries
  const struct {
    const char* name;
    std::vector<int> sequences;  // arrival order; the last one is the repeat
    std::vector<int> queued;  // values, oldest first
  } cases[] = {
      {"equal to the head", {10, 11, 12, 10}, {11, 12, 13}},
      {"equal to the tail, an older block queued", {1, 2, 4, 5, 5}, {2, 3, 5, 6}},
      {"equal to a middle block", {10, 11, 12, 11}, {11, 12, 13}},
      {"equal to the only block", {10, 10}, {11}},
      {"equal to a middle block after the sequence wrapped", {65534, 65535, 0, 65535}, {5535, 5536, 1}},
      {"equal to the tail after the sequence wrapped", {65535, 0, 1, 1}, {5536, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    At(0);
    Create();
    for (size_t i = 0; i + 1 < c.sequences.size(); ++i)
      Put(uint16_t(c.sequences[i]), int16_t(c.sequences[i] % 30000 + 1));
    Put(uint16_t(c.sequences.back()), kRepeat);
    EXPECT_EQ(jb->drops->repeats.load(), 1u);
    EXPECT_EQ(jb->current_depth, int(c.queued.size()));
    std::vector<int> queued;
    for (const ivpmedia_jb_block* b = jb->head; b != nullptr; b = b->next) {
      queued.push_back(b->level);
      if (b->next != nullptr)
        EXPECT_EQ(b->next->prev, b);
      else
        EXPECT_EQ(jb->tail, b);
    }
    EXPECT_EQ(queued, c.queued);
    // The queue plays out and empties.
    for (int i = 0; i < 8; ++i) {
      At(20 * (i + 1));
      Read();
    }
    EXPECT_TRUE(ivpmedia_jb_is_empty(jb));
    ivpmedia_jb_destroy(jb);
    jb = nullptr;
  }
}

// The same sequence number once its first block has played is late, as any
// late block: it is dropped before play and counted as late, not as a repeat.
TEST_F(JitterBufferTest, RepeatAfterItsBlockPlayedIsLate)
{
  Create();
  Run({{0, 10}, {0, 11}, {0, -1}});  // 10 plays, 11 stays queued
  ASSERT_EQ(jb->last_out_tx_stamp, jb->head->tx_stamp - kDuration);
  At(10);
  Put(10, 999);
  EXPECT_EQ(jb->drops->repeats.load(), 0u);
  EXPECT_EQ(Run({{20, -1}, {40, -1}}), (std::vector<int>{12, 0}));
  EXPECT_EQ(jb->drops->late.load(), 1u);
  EXPECT_TRUE(ivpmedia_jb_is_empty(jb));
}

TEST_F(JitterBufferTest, MixingSaturates)
{
  Create();
  Run({{0, 29998}, {20, 29999}});
  At(20);
  std::vector<int16_t> out(kPacket / 2, 30000);
  ivpmedia_jb_read_mix(jb, reinterpret_cast<uint8_t*>(out.data()), kPacket, 10000);
  EXPECT_EQ(out[0], 32767);
}

}  // namespace

TEST_F(JitterBufferTest, LevelAndTalkerAreReadOnlyFromAWholeHeader)
{
  struct Case {
    const char* what;
    int32_t dataOffset;
    int32_t length;
    bool header;
  };
  const Case cases[] = {
      {"header and two bytes of samples", IVP_MINI_HEADER_SIZE, IVP_MINI_HEADER_SIZE + 2, true},
      {"samples from byte 7, header one byte short", 7, IVP_MINI_HEADER_SIZE - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Create();
    jb->talker = 99;
    ivp_frame* f = new_ivp_frame(1);
    const uint8_t header[] = {1, 2, 3, 4, 5, 6, 7, 8, 0x12, 0x34};
    std::memcpy(f->data + 7, header, sizeof(header));
    f->data_offset = c.dataOffset;
    f->length = c.length;
    ASSERT_EQ(ivpmedia_jb_put(jb, f, 1), 0);
    EXPECT_EQ(ivpmedia_jb_peek_level(jb), c.header ? 0x1234 : 0);
    EXPECT_EQ(jb->talker, c.header ? 0x0102030405060708ull : 99u);
    ivpmedia_jb_destroy(jb);
    jb = nullptr;
  }
}
