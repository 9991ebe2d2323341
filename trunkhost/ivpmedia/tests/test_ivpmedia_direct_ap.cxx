// The per-connection media path: tones from one media state to another
// through every codec, the loudest talkers mixed, tracks freed after
// silence, refused configurations, pause, volumes and statistics.
#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include <basekit/fcScheduler.h>

#include <gtest/gtest.h>

#include "mediaTestSignals.h"

#include <testsupport/ivpEngine.h>
#include <testsupport/soapPeers.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using mediatest::Level;

std::atomic<uint64_t> g_nowUs{5000000000};
uint64_t TestClock()
{
  return g_nowUs.load();
}
void Advance(int ms)
{
  g_nowUs += uint64_t(ms) * 1000;
}

// A captured frame of PCM at offset 17: a tone, or a constant.
ivp_frame* Captured(int rate, int samples, double hz, double amplitude, int64_t start)
{
  ivp_frame* f = new_ivp_frame(1);
  f->data_offset = IVP_MINI_HEADER_SIZE;
  f->read_offset = 0;
  f->length = IVP_MINI_HEADER_SIZE + samples * 2;
  for (int i = 0; i < samples; ++i) {
    const int16_t s = int16_t(hz > 0 ? amplitude * std::sin(2 * M_PI * hz * double(start + i) / rate) : amplitude);
    std::memcpy(f->data + IVP_MINI_HEADER_SIZE + 2 * i, &s, 2);
  }
  return f;
}

// A received mini frame holding `bytes`.
ivp_frame* Received(const std::vector<uint8_t>& bytes)
{
  ivp_frame* f = new_ivp_frame(2);
  std::memcpy(f->data, bytes.data(), bytes.size());
  f->length = f->media_length = int32_t(bytes.size());
  f->data_offset = IVP_MINI_HEADER_SIZE;
  f->read_offset = 0;
  return f;
}

// The wire between two media states: every frame sent is copied into a
// fresh frame and received at once, or kept for the test.
struct Wire {
  ivpmedia_direct_ap* to = nullptr;
  std::vector<std::vector<uint8_t>> sent;
  static void Transmit(void* context, ivp_frame* frame)
  {
    auto* w = static_cast<Wire*>(context);
    w->sent.emplace_back(frame->data, frame->data + frame->length);
    if (w->to != nullptr)
      ivpmedia_receive_frame(w->to, ivpsupport::ReceivedCopy(frame));
    destroy_ivp_frame(frame, 3);
  }
};

class DirectApTest : public testing::Test {
 protected:
  void SetUp() override { FCClock::SetSource(&TestClock); }
  void TearDown() override
  {
    for (ivpmedia_direct_ap* ap : aps)
      ivpmedia_direct_ap_destroy(ap);
    FCClock::SetSource(nullptr);
  }
  // A sender (talker identity `id`) wired to the receiver `rx`.
  ivpmedia_direct_ap* Sender(uint64_t id, Wire& wire, int driverRate, int codecRate, uint16_t family, int layers = 0)
  {
    ivpmedia_direct_ap* ap = ivpmedia_direct_ap_create();
    aps.push_back(ap);
    ivpmedia_set_tx_addressing(ap, 0x7F000001, 6001, 42, id);
    ivpmedia_set_transmit(ap, &Wire::Transmit, &wire);
    if (layers > 0) {
      EXPECT_EQ(ivpmedia_config_recovery(ap, layers, (layers * 3 + 3) * 2), 0);
    }
    EXPECT_TRUE(config_audio_processing(ap, false, 20, driverRate, codecRate, family, 0, 0, 0, 0, 0, 0, 0));
    return ap;
  }
  ivpmedia_direct_ap* Receiver(int driverRate, int codecRate, uint16_t family, int layers = 0)
  {
    ivpmedia_direct_ap* ap = ivpmedia_direct_ap_create();
    aps.push_back(ap);
    ivpmedia_set_tx_addressing(ap, 0x7F000001, 6002, 43, 999);
    if (layers > 0) {
      EXPECT_EQ(ivpmedia_config_recovery(ap, layers, (layers * 3 + 3) * 2), 0);
    }
    EXPECT_TRUE(config_audio_processing(ap, true, 20, driverRate, codecRate, family, 0, 0, 20, 80, 300, 1, 0));
    return ap;
  }
  static std::vector<int16_t> Read(ivpmedia_direct_ap* ap, int samples, int32_t* mixed = nullptr)
  {
    std::vector<uint8_t> bytes(size_t(samples) * 2 + 1);
    const int32_t n = ivpmedia_read_mixed_audio(ap, bytes.data() + 1, samples * 2);  // unaligned on purpose
    if (mixed != nullptr)
      *mixed = n;
    std::vector<int16_t> out(static_cast<size_t>(samples), 0);
    std::memcpy(out.data(), bytes.data() + 1, out.size() * 2);
    return out;
  }

  std::vector<ivpmedia_direct_ap*> aps;
};

TEST_F(DirectApTest, ToneThroughEveryCodec)
{
  const struct {
    uint16_t family;
    int codecRate;
    double tolerance;
  } cases[] = {{0x40, 8000, 0.1},  {0x40, 16000, 0.1},  {0x40, 32000, 0.1}, {0x20, 16000, 0.2},
               {0x200, 8000, 0.4}, {0x200, 16000, 0.4}, {0x200, 32000, 0.4}};
  constexpr int kDriver = 48000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.family) + "@" + std::to_string(c.codecRate));
    Wire wire;
    wire.to = Receiver(kDriver, c.codecRate, c.family);
    ivpmedia_direct_ap* tx = Sender(7, wire, kDriver, c.codecRate, c.family);
    std::vector<int16_t> heard;
    int sent = 0;
    for (int i = 0; i < 40; ++i) {
      // 10 ms captured at a time: every second one completes a packet.
      for (int half = 0; half < 2; ++half) {
        const int32_t r = ivpmedia_send_audio(tx, Captured(kDriver, 480, 1000, 8000, (2 * i + half) * 480));
        EXPECT_GE(r, 0);
        sent += r > 0 ? 1 : 0;
      }
      Advance(20);
      heard = Read(wire.to, 960);
    }
    EXPECT_EQ(sent, 40);
    EXPECT_NEAR(Level(heard, 1000, kDriver), 8000, 8000 * c.tolerance);
    EXPECT_LT(Level(heard, 3000, kDriver), 800);
    ivpmedia_statistics stats{};
    ASSERT_EQ(ivpmedia_get_statistics(wire.to, &stats, false), 0);
    EXPECT_EQ(stats.received, 40u);
    ASSERT_EQ(ivpmedia_get_statistics(tx, &stats, true), 0);
    EXPECT_EQ(stats.sent, 40u);
  }
}

TEST_F(DirectApTest, HeaderCountersLevelAndPause)
{
  Wire wire;
  ivpmedia_direct_ap* tx = Sender(0x0102030405060708ull, wire, 16000, 16000, 0x40);
  ivpmedia_set_input_gain(tx, 0);
  for (int i = 0; i < 3; ++i)
    ivpmedia_send_audio(tx, Captured(16000, 320, 0, 600, 0));
  ivpmedia_pause_outgoing(tx);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ivpmedia_send_audio(tx, Captured(16000, 320, 0, 1200, 0)), 0);
  ivpmedia_resume_outgoing(tx);
  ivpmedia_send_audio(tx, Captured(16000, 320, 0, 1200, 0));
  ASSERT_EQ(wire.sent.size(), 4u);
  const std::vector<uint8_t>& first = wire.sent[0];
  EXPECT_EQ((first[0] << 8) | first[1], 42);
  EXPECT_EQ(((first[3] & 0x0F) << 8 | first[4]) + 5, int(first.size()));
  EXPECT_EQ(std::vector<uint8_t>(first.begin() + 7, first.begin() + 15),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ((first[15] << 8) | first[16], 600 * 3 / 6) << "weighted over a window still empty";
  const std::vector<uint8_t>& last = wire.sent[3];
  EXPECT_EQ(last[2], 3) << "the counter does not move while paused";
  EXPECT_EQ((last[5] << 8) | last[6], 5) << "the media sequence keeps time while paused";
  EXPECT_EQ((last[15] << 8) | last[16], 1200) << "levels measured while paused count";
}

TEST_F(DirectApTest, RefusedConfigurationsAndSends)
{
  testsupport::LogCapture log;
  ivpmedia_direct_ap* ap = ivpmedia_direct_ap_create();
  aps.push_back(ap);
  const struct {
    const char* name;
    bool incoming;
    int duration, internalRate, externalRate;
    uint16_t family;
  } cases[] = {
      {"no frame duration (NEW without IE 29)", true, 0, 48000, 16000, 0x40},
      {"rate 0", true, 20, 0, 16000, 0x40},
      {"codec rate 0", false, 20, 48000, 0, 0x40},
      {"44100 Hz driver", false, 20, 44100, 16000, 0x40},
      {"44100 Hz driver, incoming", true, 20, 44100, 16000, 0x40},
      {"a block of 1540 frames", false, 33, 48000, 48000, 0x40},
      {"unknown family", true, 20, 16000, 16000, 0x100},
      {"WavPack has no entry", false, 20, 48000, 16000, 256},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(config_audio_processing(ap, c.incoming, c.duration, c.internalRate, c.externalRate, c.family, 0, 0, 20,
                                         80, 300, 1, 0))
        << c.name;
    EXPECT_EQ((c.incoming ? ap->incoming : ap->outgoing).load(), nullptr) << c.name;
  }
  EXPECT_GE(log.Count("direction unconfigured"), 5);
  EXPECT_EQ(ivpmedia_send_audio(ap, nullptr), -120);
  EXPECT_EQ(ivpmedia_send_audio(nullptr, Captured(16000, 320, 0, 1, 0)), -100);
  EXPECT_EQ(ivpmedia_send_audio(ap, Captured(16000, 320, 0, 1, 0)), -10);
  ivpmedia_set_tx_addressing(ap, 1, 2, 3, 4);
  EXPECT_EQ(ivpmedia_send_audio(ap, Captured(16000, 320, 0, 1, 0)), -5);
  EXPECT_EQ(ivpmedia_read_mixed_audio(ap, nullptr, 10), -1);
  uint8_t buf[4];
  EXPECT_EQ(ivpmedia_read_mixed_audio(ap, buf, 4), -1) << "incoming not configured";
  ivpmedia_receive_frame(ap, new_ivp_frame(1));  // released, not kept
  ivpmedia_receive_frame(nullptr, nullptr);

  // PCM at 48 kHz, 20 ms: 1937-byte packets, warned about at set-up.
  EXPECT_TRUE(config_audio_processing(ap, false, 20, 48000, 48000, 0x40, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(log.Count("PCM packets of 1937 bytes exceed a datagram of 1500 bytes"), 1);
}

TEST_F(DirectApTest, RedundantPcmFitsADatagram)
{
  Wire wire;
  ivpmedia_direct_ap* tx = Sender(7, wire, 32000, 32000, 0x40, 1);
  for (int i = 0; i < 6; ++i)
    ivpmedia_send_audio(tx, Captured(32000, 640, 1000, 8000, i * 640));
  ASSERT_EQ(wire.sent.size(), 6u);
  for (const auto& f : wire.sent)
    EXPECT_LE(f.size(), 1500u);
  EXPECT_EQ(wire.sent[0].size(), 1297u) << "1280 bytes of PCM after the header";
  EXPECT_EQ(wire.sent[5][3] >> 4, 0) << "a section of 1280 more bytes does not fit";
}

// Talkers at constant levels; the mix holds the six loudest.
TEST_F(DirectApTest, MixesTheSixLoudestAndFreesSilentTracks)
{
  testsupport::LogCapture log;
  Wire wire;
  wire.to = Receiver(16000, 16000, 0x40);
  std::vector<ivpmedia_direct_ap*> talkers;
  for (int t = 0; t < 7; ++t)
    talkers.push_back(Sender(100 + t, wire, 16000, 16000, 0x40));
  std::vector<int16_t> heard;
  for (int i = 0; i < 10; ++i) {
    for (int t = 0; t < 7; ++t)
      ivpmedia_send_audio(talkers[size_t(t)], Captured(16000, 320, 0, 100 * (1 << t), 0));
    Advance(20);
    heard = Read(wire.to, 320);
  }
  // 200 + 400 + ... + 6400: everyone but the quietest (100).
  EXPECT_EQ(heard[0], 12600);
  EXPECT_EQ(wire.to->tracks_in_use.load(), 7);

  // Up to 25 talkers at once; the 26th is refused.
  for (int t = 0; t < 18; ++t)
    ivpmedia_send_audio(Sender(200 + t, wire, 16000, 16000, 0x40), Captured(16000, 320, 0, 10, 0));
  EXPECT_EQ(wire.to->tracks_in_use.load(), 25);
  ivpmedia_send_audio(Sender(300, wire, 16000, 16000, 0x40), Captured(16000, 320, 0, 10, 0));
  EXPECT_EQ(log.Count("ap: NO new tracks - all in use!! nbr tracks in use: 25"), 1);

  // Silence frees tracks: a new talker is heard.
  wire.to->track_idle_ms = 100;
  for (int i = 0; i < 20; ++i) {
    Advance(20);
    Read(wire.to, 320);
  }
  ivpmedia_direct_ap* late = Sender(400, wire, 16000, 16000, 0x40);
  for (int i = 0; i < 4; ++i) {
    ivpmedia_send_audio(late, Captured(16000, 320, 0, 777, 0));
    Advance(20);
    heard = Read(wire.to, 320);
  }
  EXPECT_EQ(heard[0], 777);
  EXPECT_EQ(wire.to->tracks_in_use.load(), 1);
}

TEST_F(DirectApTest, VolumesPerConference)
{
  Wire wire;
  wire.to = Receiver(16000, 16000, 0x40);
  ivpmedia_direct_ap* tx = Sender(55, wire, 16000, 16000, 0x40);
  ivpmedia_set_user_volume(wire.to, 55, 1, 5000);
  ivpmedia_set_user_volume(wire.to, 55, 2, 2500);
  ivpmedia_set_user_volume(wire.to, 999, 1, 1);  // the own identity: ignored
  std::vector<int16_t> heard;
  for (int i = 0; i < 3; ++i) {
    ivpmedia_send_audio(tx, Captured(16000, 320, 0, 1000, 0));
    Advance(20);
    heard = Read(wire.to, 320);
  }
  EXPECT_EQ(heard[0], 500) << "the largest of the talker's volumes";
  ivpmedia_remove_user_volume(wire.to, 55, 1);
  ivpmedia_send_audio(tx, Captured(16000, 320, 0, 1000, 0));
  Advance(20);
  EXPECT_EQ(Read(wire.to, 320)[0], 250);
  ivpmedia_remove_user_volume(wire.to, 999, 2);  // the own identity: that conference from everyone
  ivpmedia_send_audio(tx, Captured(16000, 320, 0, 1000, 0));
  Advance(20);
  EXPECT_EQ(Read(wire.to, 320)[0], 0);
  EXPECT_EQ(wire.to->volumes.at(55).effective, 0) << "the record stays";
}

// Gains, volumes and pause changed from another thread while audio flows.
TEST_F(DirectApTest, SettersRaceWithTheMediaThreads)
{
  Wire wire;
  wire.to = Receiver(16000, 16000, 0x40, 1);
  ivpmedia_direct_ap* tx = Sender(55, wire, 16000, 16000, 0x40, 1);
  std::atomic<bool> done{false};
  std::thread control([&] {
    for (int i = 0; !done.load(); ++i) {
      ivpmedia_set_output_gain(wire.to, int16_t(i % 12 - 6));
      ivpmedia_set_input_gain(tx, int16_t(i % 7 - 3));
      ivpmedia_set_user_volume(wire.to, 55, uint64_t(i % 3), int16_t(i % 10000));
      if (i % 2 == 0)
        ivpmedia_pause_incoming(wire.to);
      else
        ivpmedia_resume_incoming(wire.to);
      ivpmedia_statistics stats{};
      ivpmedia_get_statistics(tx, &stats, false);
      ivpmedia_get_statistics(wire.to, &stats, i % 5 == 0);
    }
  });
  std::thread playback([&] {
    while (!done.load())
      Read(wire.to, 320);
  });
  for (int i = 0; i < 300; ++i) {
    ivpmedia_send_audio(tx, Captured(16000, 320, 500, 8000, i * 320));
    Advance(20);
  }
  done = true;
  control.join();
  playback.join();
}

}  // namespace

// A call peer repeats an audio frame under a new counter: counters 1-5 carry
// sequence numbers 1, 2, 4, 5, 5, so the last one reaches the jitter buffer
// while an older block is still queued. It is dropped as a repeat, never
// linked a second time, and the stream plays on.
TEST_F(DirectApTest, RepeatedSequenceNumberUnderANewCounterIsDropped)
{
  testsupport::LogCapture log;
  ivpmedia_direct_ap* rx = Receiver(48000, 16000, 0x40, 1);
  const uint16_t sequences[] = {1, 2, 4, 5, 5};
  for (uint8_t counter = 1; counter <= 5; ++counter) {
    const uint16_t sequence = sequences[counter - 1];
    std::vector<uint8_t> datagram = {0x00, 0x2a, counter, 0x02, 0x8c, uint8_t(sequence >> 8), uint8_t(sequence)};
    datagram.resize(657);
    ivpmedia_receive_frame(rx, Received(datagram));
    Read(rx, 960);
  }
  ivpmedia_statistics stats{};
  ASSERT_EQ(ivpmedia_get_statistics(rx, &stats, false), 0);
  EXPECT_EQ(stats.received, 5u);
  EXPECT_EQ(stats.repeats, 1u);
  EXPECT_EQ(log.Count("dropped as a repeat"), 1);
}

// Frames without a codec go to the jitter buffer as they are; a frame that
// carries redundancy stays in the recovery window meanwhile, whole, so that
// a partner arriving later still rebuilds the frame lost before it.
TEST_F(DirectApTest, PassThroughFramesKeepTheirSectionsForRecovery)
{
  Wire wire;
  ivpmedia_direct_ap* tx = Sender(7, wire, 16000, 16000, 0, 1);
  ivpmedia_direct_ap* rx = Receiver(16000, 16000, 0, 1);
  for (int i = 0; i < 5; ++i) {
    ivp_frame* f = Captured(16000, 320, 0, 100 * (i + 1), 0);
    f->media_length = f->length;  // sent as captured: no stage makes a new frame
    ivpmedia_send_audio(tx, f);
  }
  ASSERT_EQ(wire.sent.size(), 5u);
  ASSERT_EQ(wire.sent[4][3] >> 4, 1) << "frame 4 carries frames 3 and 2";
  // Frame 3 is lost; frame 4 arrives before frame 2, its partner.
  for (int i : {0, 1, 4, 2})
    ivpmedia_receive_frame(rx, Received(wire.sent[size_t(i)]));
  ivpmedia_statistics stats{};
  ASSERT_EQ(ivpmedia_get_statistics(rx, &stats, false), 0);
  EXPECT_EQ(stats.rebuilt, 1u);
  EXPECT_EQ(stats.malformed, 0u);
  // Every frame is queued once, the rebuilt one with its audio.
  ASSERT_NE(rx->in_use, nullptr);
  std::vector<int> queued;
  for (const ivpmedia_jb_block* b = rx->in_use->jb->head; b != nullptr; b = b->next) {
    int16_t sample = 0;
    std::memcpy(&sample, b->frame->data + IVP_MINI_HEADER_SIZE, 2);
    queued.push_back(sample);
  }
  EXPECT_EQ(queued, (std::vector<int>{100, 200, 300, 400, 500}));
}

// A mini frame of 16 kHz PCM (one 20 ms packet unless `payload` says
// otherwise); `primary` overrides the primary length of bytes 3-4.
std::vector<uint8_t> Mini(uint8_t counter, uint16_t sequence, int payload = 640, int primary = -1)
{
  std::vector<uint8_t> d(size_t(IVP_MINI_HEADER_SIZE + payload), 1);
  const int length = primary >= 0 ? primary : IVP_MINI_HEADER_SIZE + payload - 5;
  const uint8_t header[] = {
      0x00, 0x2a, counter, uint8_t((length >> 8) & 0x0F), uint8_t(length), uint8_t(sequence >> 8), uint8_t(sequence)};
  std::memcpy(d.data(), header, sizeof(header));
  return d;
}

// Bad input on the receive path: each datagram is dropped with its reason
// counted, nothing is queued twice, and the frames before it still play.
TEST_F(DirectApTest, BadInputIsDroppedAndCounted)
{
  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> datagrams;
    uint32_t malformed, repeats, tooLate;
    int queued;
  } cases[] = {
      {"shorter than a mini frame header", {Mini(1, 1), {0x00, 0x2a, 0x02}}, 1, 0, 0, 1},
      {"a header without audio", {Mini(1, 1), Mini(2, 2, 0)}, 1, 0, 0, 1},
      {"a primary part past the end", {Mini(1, 1), Mini(2, 2, 640, 1000)}, 1, 0, 0, 1},
      {"a primary part shorter than the header", {Mini(1, 1), Mini(2, 2, 640, 5)}, 1, 0, 0, 1},
      {"the same counter twice", {Mini(1, 1), Mini(1, 1)}, 0, 1, 0, 1},
      {"a sequence number again under a new counter", {Mini(1, 1), Mini(2, 2), Mini(3, 2)}, 0, 1, 0, 2},
      {"a counter behind the recovery window", {Mini(20, 1), Mini(2, 2)}, 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ivpmedia_direct_ap* rx = Receiver(16000, 16000, 0x40, 1);
    for (const auto& d : c.datagrams)
      ivpmedia_receive_frame(rx, Received(d));
    ivpmedia_statistics stats{};
    ASSERT_EQ(ivpmedia_get_statistics(rx, &stats, true), 0);
    EXPECT_EQ(stats.received, uint32_t(c.datagrams.size()));
    EXPECT_EQ(stats.malformed, c.malformed);
    EXPECT_EQ(stats.repeats, c.repeats);
    EXPECT_EQ(stats.too_late, c.tooLate);
    ASSERT_NE(rx->in_use, nullptr);
    EXPECT_EQ(rx->in_use->jb->current_depth, c.queued);
    ASSERT_EQ(ivpmedia_get_statistics(rx, &stats, false), 0);
    EXPECT_EQ(stats.malformed + stats.repeats + stats.too_late, 0u) << "cleared by the reset";
  }
}

// A run of drops for one reason is logged once; the next run again.
TEST_F(DirectApTest, EachRunOfDropsIsLoggedOnce)
{
  testsupport::LogCapture log;
  ivpmedia_direct_ap* rx = Receiver(16000, 16000, 0x40, 1);
  for (const auto& d : {Mini(1, 1), Mini(2, 2, 0), Mini(3, 3, 0), Mini(4, 4, 0), Mini(5, 5), Mini(6, 6, 0), Mini(6, 6),
                        Mini(6, 6), Mini(7, 6), Mini(8, 6), Mini(9, 7), Mini(10, 6)})
    ivpmedia_receive_frame(rx, Received(d));
  ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  EXPECT_EQ(log.Count("malformed)"), 2);
  EXPECT_EQ(log.Count("recovery: frame with counter 6 dropped as a repeat (1 repeats)"), 1);
  EXPECT_EQ(log.Count("recovery: frame with counter"), 1) << "the second repeat in a row is not logged";
  // Counter 7 queues the first sequence 6 (counter 6 never held audio);
  // counter 8 repeats it, and counter 10 again after sequence 7 was queued.
  EXPECT_EQ(log.Count("dropped as a repeat, its stamp"), 2);
  ivpmedia_statistics stats{};
  ASSERT_EQ(ivpmedia_get_statistics(rx, &stats, false), 0);
  EXPECT_EQ(stats.malformed, 4u);
  EXPECT_EQ(stats.repeats, 4u);
}
TEST_F(DirectApTest, ReceivedFramesShortOfTheirHeaderOrPrimaryPartAreDropped)
{
  // PCM without a codec: a frame is the 17-byte header, then samples.
  struct Case {
    const char* what;
    int layers;  // 0: no loss recovery
    int32_t length;
    int primaryLength;  // bytes 3-4: the primary part's bytes after byte 4
    const char* dropped;  // the log line, or none when the frame is kept
  };
  const Case cases[] = {
      {"header and one byte", 0, 18, 13, nullptr},
      {"header alone, one short", 0, 17, 12, "shorter than a header with payload"},
      {"header one byte short", 0, 16, 11, "shorter than a header with payload"},
      {"primary part one byte past the frame", 0, 18, 14, "its primary length does not fit the frame"},
      {"primary part ending inside the header", 0, 18, 11, "its primary length does not fit the frame"},
      {"recovery: header and one byte", 1, 18, 13, nullptr},
      {"recovery: no mini-frame header", 1, 7, 2, "no mini-frame header"},
      {"recovery: primary part past the frame", 1, 18, 14, "its primary length does not fit the frame"},
  };
  testsupport::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ivpmedia_direct_ap* rx = Receiver(16000, 16000, 0, c.layers);
    ivp_frame* f = new_ivp_frame(1);
    // call 42, counter 1, the primary length, media sequence 1, talker 7,
    // level 100, one byte of samples
    const std::vector<uint8_t> bytes = {
        0, 42, 1, uint8_t(c.primaryLength >> 8), uint8_t(c.primaryLength), 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 100, 0x55};
    std::memcpy(f->data, bytes.data(), bytes.size());
    f->length = f->media_length = c.length;
    f->data_offset = IVP_MINI_HEADER_SIZE;
    f->read_offset = 0;
    const int before = c.dropped != nullptr ? log.Count(c.dropped) : 0;
    ivpmedia_receive_frame(rx, f);
    EXPECT_EQ(rx->tracks_in_use.load(), c.dropped == nullptr ? 1 : 0);
    if (c.dropped != nullptr) {
      ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
      EXPECT_EQ(log.Count(c.dropped), before + 1);
    }
  }
}
