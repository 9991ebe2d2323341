// Per-talker tracks and the frame reintegrator, driven by scenarios of put
// and read events with a clock the test moves (no sleeping).
#include "miniFrameSender.h"

#include <mediaengine/frameReintegrator.h>
#include <mediaengine/pelmarinTrack.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using mediatest::Frame;
using mediatest::IvpPayload;

namespace {

// Built on the first call and shared after that, so no format object is made during static
// initialisation.
const OpalMediaFormat& Coded()
{
  static const OpalAudioFormat f("TrackTestCoded", RTP_DataFrame::MaxPayloadType, "", 16, 320, 1, 1, 256, 16000);
  return f;
}
// Takes the same parameters as Coded; only the name tells the two ends of the transcoder apart.
const OpalMediaFormat& PcmFormat()
{
  static const OpalAudioFormat f("TrackTestPCM", RTP_DataFrame::MaxPayloadType, "", 16, 320, 1, 1, 256, 16000);
  return f;
}

OpalTranscoder* Decoder(bool failing = false)
{
  return new mediatest::CopyTranscoder(Coded(), PcmFormat(), failing);
}

// A frame of 160 samples whose first sample is the marker and the rest amplitude.
PBYTEArray Voice(int marker, int16_t amplitude = 1000)
{
  std::vector<int16_t> s(160, amplitude);
  // Narrowing to 16 bits makes markers above 32767 negative: stamp 65533 is read back as -3.
  s[0] = static_cast<int16_t>(marker);
  return IvpPayload(42, mediatest::Samples(s));
}

// Delivered counters, in delivery order (highest window slot first).
std::vector<int> Delivered(XambIAX2MiniFrame** out)
{
  std::vector<int> counters;
  // The highest slot holds the oldest frame, so counting down gives rising counters, as in 3, 4,
  // 6. Empty slots are skipped.
  for (int i = PelmarinFrameReintegrator::windowSize - 1; i >= 0; --i)
    if (out[i] != nullptr)
      counters.push_back(out[i]->GetFrameCounter());
  return counters;
}

// Scenario events of one track: a put of packet `stamp` (marker = stamp;
// -1 puts a bare header), an advance of the clock, or a read with the
// marker it must play (0: nothing played).
struct Event {
  char kind;  // 'p' put, 'h' header-only pause, 't' clock += value, 'r' read
  // Run ignores it for 'r'; what a read must play stands in the scenario's own list of markers.
  int value;
};

// Drives one track with a hand-moved clock. Run turns events into puts, clock steps and reads; the
// clock, the frame counter and the track live on between calls, so a later Run carries on where
// the last one stopped.
class TrackDriver {
 public:
  // The detector is off by default: with it, the first loud frame would only seed the threshold
  // and be dropped, which would shift every scenario by a frame.
  TrackDriver(uint32_t minJitter, uint32_t maxJitter, uint32_t frameMs = 20, bool detector = false)
      : track(Decoder(), minJitter, maxJitter, frameMs, 1, detector, [this] { return now; })
  {}
  // Runs the events; returns the markers read (0 where a read gave nothing).
  std::vector<int> Run(const std::vector<Event>& events)
  {
    std::vector<int> played;
    for (const Event& e : events) {
      switch (e.kind) {
        case 'p':
          Put(e.value, Voice(e.value));
          break;
        case 'h':
          Put(e.value, IvpPayload(42, {}));
          break;
        case 't':
          now += static_cast<uint32_t>(e.value);
          break;
        case 'r':
          played.push_back(Read());
          break;
      }
    }
    return played;
  }
  void Put(int stamp, const PBYTEArray& media)
  {
    // The 8-bit frame counter advances by one per put whatever the stamp is, so a stamp left out
    // of a scenario is a hole in the stamps only. The frame dies when Put returns; the track gets
    // it just for the call.
    auto frame = Frame(counter++ & 0xFF, static_cast<uint16_t>(stamp), media);
    track.ProcessIncomingAudioFrame(frame.get());
  }
  // Gives 0 for an empty read, so markers from 1 up tell a played frame from silence.
  int Read()
  {
    BYTE buffer[640];
    PINDEX length = -1;
    if (!track.ReadAudioFrame(buffer, sizeof(buffer), length))
      return 0;
    // 160 samples of 2 bytes each, half of what the buffer can take.
    EXPECT_EQ(length, 320);
    int16_t marker;
    std::memcpy(&marker, buffer, sizeof(marker));
    return marker;
  }

  uint32_t now = 1000;
  int counter = 0;
  // Must stay declared after now: members are built in order and the track's clock reads now. That
  // clock also holds this, so a driver must not be copied or moved.
  PelmarinTrack track;
};

// Both ends are included and the clock moves after each put: Puts(1, 4, 20) ends 80 later. With
// tickStep 0 all frames arrive at the same instant.
std::vector<Event> Puts(int from, int to, int tickStep = 0)
{
  std::vector<Event> events;
  for (int s = from; s <= to; ++s) {
    events.push_back({'p', s});
    if (tickStep != 0)
      events.push_back({'t', tickStep});
  }
  return events;
}

std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event>& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(FrameReintegrator, OrderLateFramesDuplicatesAndRecovery)
{
  struct Case {
    const char* name;
    int redundancy;  // blocks per frame
    std::vector<int> arrivals;  // counters in arrival order (all sent in counter order first)
    std::vector<std::vector<int>> delivered;  // per arrival
    // Totals after the last arrival. In the redundancy case the 3 recovered are 3, 4 and 7, and
    // the gap at 7 stays counted although the real 7 comes later; without redundancy the late 7
    // leaves no gap.
    int gaps, late, recovered;
  };
  const Case cases[] = {
      {"5 6 8 then a late 7", 0, {5, 6, 8, 7}, {{5}, {6}, {8}, {7}}, 0, 1, 0},
      {"a rebuilt 7 is replaced by the late one without a second delivery",
       1,
       {5, 6, 8, 7},
       {{5}, {3, 4, 6}, {7, 8}, {}},  // 6 and 5 also rebuild 4 and 3
       1,
       1,
       3},
      {"duplicates are never delivered twice", 0, {5, 6, 6, 5, 7}, {{5}, {6}, {}, {}, {7}}, 0, 1, 0},
      {"too late for the window", 0, {50, 51, 10}, {{50}, {51}, {}}, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mediatest::MiniFrameSender sender(c.redundancy);
    // Indexed by counter, so arrivals must stay below 64. Everything is sent before anything
    // arrives, which lets a case lose, repeat or reorder frames freely.
    std::vector<std::unique_ptr<XambIAX2MiniFrame>> sent;
    for (int i = 0; i < 64; ++i)
      sent.push_back(sender.Next(Voice(i), static_cast<uint16_t>(i)));
    PelmarinFrameReintegrator reintegrator;
    XambIAX2MiniFrame* out[PelmarinFrameReintegrator::windowSize] = {};
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      // The reintegrator takes ownership of what it is given, so each arrival is a fresh copy and
      // the same counter can arrive twice.
      auto copy = mediatest::Receive(*sent[static_cast<size_t>(c.arrivals[i])]);
      ASSERT_TRUE(reintegrator.Reintegrate(std::move(copy), out, PelmarinFrameReintegrator::windowSize));
      EXPECT_EQ(Delivered(out), c.delivered[i]) << "arrival " << i;
      // Without this, pointers from the previous arrival could be counted as delivered again.
      std::fill(std::begin(out), std::end(out), nullptr);
    }
    EXPECT_EQ(reintegrator.GetGaps(), c.gaps);
    EXPECT_EQ(reintegrator.GetLateFrames(), c.late);
    EXPECT_EQ(reintegrator.GetRecoveredTotal(), c.recovered);
  }
}

TEST(FrameReintegrator, JumpOf40OrMoreClearsTheWindowAndBadCallsAreRefused)
{
  PelmarinFrameReintegrator reintegrator;
  XambIAX2MiniFrame* out[PelmarinFrameReintegrator::windowSize] = {};
  for (int c = 0; c < 10; ++c)
    ASSERT_TRUE(reintegrator.Reintegrate(Frame(c, 0, Voice(c)), out, PelmarinFrameReintegrator::windowSize));
  EXPECT_EQ(reintegrator.GetHeldCount(), 10);
  ASSERT_TRUE(reintegrator.Reintegrate(Frame(48, 0, Voice(48)), out, PelmarinFrameReintegrator::windowSize));
  EXPECT_EQ(reintegrator.GetHeldCount(), 2);  // 9 is 39 behind: still held
  std::fill(std::begin(out), std::end(out), nullptr);
  ASSERT_TRUE(reintegrator.Reintegrate(Frame(88, 0, Voice(88)), out, PelmarinFrameReintegrator::windowSize));
  EXPECT_EQ(reintegrator.GetHeldCount(), 1);
  EXPECT_EQ(Delivered(out), std::vector<int>{88});
  // 10 to 47 are missing before 48, which makes 38, and 49 to 87 before 88, which makes 39.
  // Clearing the window does not reset the count.
  EXPECT_EQ(reintegrator.GetGaps(), 38 + 39);

  // Wrap of the 8-bit counter: 250 to 3 is 9 ahead.
  std::fill(std::begin(out), std::end(out), nullptr);
  PelmarinFrameReintegrator wrapping;
  ASSERT_TRUE(wrapping.Reintegrate(Frame(250, 0, Voice(1)), out, PelmarinFrameReintegrator::windowSize));
  ASSERT_TRUE(wrapping.Reintegrate(Frame(3, 0, Voice(2)), out, PelmarinFrameReintegrator::windowSize));
  // The missing ones are 251 to 255 and 0 to 2.
  EXPECT_EQ(wrapping.GetGaps(), 8);

  XambIAX2MiniFrame* small[10] = {};
  // An output array shorter than the window is refused, as is a null one.
  EXPECT_FALSE(wrapping.Reintegrate(Frame(4, 0, Voice(3)), small, 10));
  EXPECT_FALSE(wrapping.Reintegrate(Frame(4, 0, Voice(3)), nullptr, PelmarinFrameReintegrator::windowSize));
}

TEST(TalkerTrack, JitterRangeSwapAndWidening)
{
  struct Case {
    uint32_t minJ, maxJ, frameMs, wantMin, wantMax;
  };
  const Case cases[] = {
      {200, 50, 20, 50, 200},  // swapped
      {60, 60, 20, 60, 60},  // equal: no widening
      {60, 65, 20, 60, 70},  // narrower than half a packet (10)
      {60, 65, 30, 60, 75},  // half of 30 rounded up
      {60, 800, 20, 60, 800}, {60, 61, 0, 60, 61},  // no packet time
  };
  for (const Case& c : cases) {
    // No frame is put, so the track needs neither a decoder nor a test clock.
    PelmarinTrack track(nullptr, c.minJ, c.maxJ, c.frameMs, 1, false);
    EXPECT_EQ(track.GetMinJitter(), c.wantMin) << c.minJ << "/" << c.maxJ << "/" << c.frameMs;
    EXPECT_EQ(track.GetMaxJitter(), c.wantMax) << c.minJ << "/" << c.maxJ << "/" << c.frameMs;
  }
}

TEST(TalkerTrack, ReadScenarios)
{
  struct Case {
    const char* name;
    uint32_t minJ, maxJ;
    std::vector<Event> events;
    std::vector<int> played;
    // Counted over the whole scenario. Frames skipped to reach the play point appear in neither
    // drop counter.
    int lateDrops, overflowDrops, queued;
  };
  // The span is the stamp distance from oldest to newest times the packet time: stamps 1 to 3 span
  // 40 and stay silent, 1 to 4 span 60 and play. In the flush case the 19 late drops are 15 late
  // frames, the 16th, and the queued 2, 3 and 4. In the overflow case 20 frames span 380: 9 go as
  // overflow, leaving 10 to 20 at 200; the read then starts at 17, which is 60 behind 20, so 10 to
  // 16 are passed over uncounted and 18 to 20 remain.
  const Case cases[] = {
      {"nothing plays before the queue spans minJitter",
       60,
       800,
       Puts(1, 3, 20) + std::vector<Event>{{'r', 0}} + Puts(4, 4, 20) + std::vector<Event>{{'r', 0}, {'r', 0}},
       {0, 1, 2},
       0,
       0,
       2},
      {"a missing frame passes in silence when little is queued",
       60,
       800,
       Puts(1, 4, 20) + std::vector<Event>{{'r', 0}} + Puts(6, 7, 20) + std::vector<Event>(5, Event{'r', 0}),
       {1, 2, 3, 4, 0, 6},
       0,
       0,
       1},
      {"a missing frame is skipped at once when enough is queued",
       60,
       800,
       Puts(1, 4, 20) + std::vector<Event>{{'r', 0}} + Puts(6, 12, 20) + std::vector<Event>(5, Event{'r', 0}),
       {1, 2, 3, 4, 6, 7},
       0,
       0,
       5},
      {"late frames are dropped and counted",
       60,
       800,
       Puts(1, 4, 20) + std::vector<Event>{{'r', 0}, {'p', 1}, {'p', 1}, {'p', 1}, {'r', 0}},
       {1, 2},
       3,
       0,
       2},
      {"the 16th late frame in a row flushes the queue",
       60,
       800,
       Puts(1, 4, 20) + std::vector<Event>{{'r', 0}} + std::vector<Event>(16, Event{'p', 1}) +
           std::vector<Event>{{'r', 0}, {'r', 0}},
       {1, 0, 0},
       15 + 1 + 3,
       0,
       0},
      {"a span above maxJitter + P/2 drops the oldest down to maxJitter",
       60,
       200,
       Puts(1, 20) + std::vector<Event>{{'r', 0}},
       {17},
       0,
       9,
       3},
      {"a bare header makes the next frame a spurt start that buffers again",
       60,
       800,
       Puts(1, 4, 20) + std::vector<Event>{{'r', 0}, {'r', 0}, {'r', 0}, {'r', 0}, {'h', 5}} + Puts(6, 7, 20) +
           std::vector<Event>{{'r', 0}} + Puts(8, 9, 20) + std::vector<Event>{{'r', 0}},
       {1, 2, 3, 4, 0, 6},
       0,
       0,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackDriver driver(c.minJ, c.maxJ);
    EXPECT_EQ(driver.Run(c.events), c.played);
    EXPECT_EQ(driver.track.GetLateDrops(), c.lateDrops);
    EXPECT_EQ(driver.track.GetOverflowDrops(), c.overflowDrops);
    EXPECT_EQ(driver.track.GetQueueCount(), c.queued);
  }
}

TEST(TalkerTrack, QueueHoldsAtMost500AndWrappingStampsKeepTheirOrder)
{
  TrackDriver driver(60, 800);
  driver.Run(Puts(1, 501));
  EXPECT_EQ(driver.track.GetQueueCount(), PelmarinTrack::maxQueued);
  // The 501 frames span 10000, far above maxJitter, yet only one is dropped: puts enforce the
  // count limit, while the span limit waits for a read.
  EXPECT_EQ(driver.track.GetOverflowDrops(), 1);

  // The 16-bit stamp wraps from 65535 to 0: play continues in order.
  TrackDriver wrap(100, 800);
  // Six stamps span 5 * 20 = 100, just the minJitter of this track, so the first read already
  // plays.
  std::vector<Event> events;
  for (int s : {65533, 65534, 65535, 0, 1, 2}) {
    events.push_back({'p', s});
    events.push_back({'t', 20});
  }
  events.insert(events.end(), 4, Event{'r', 0});
  EXPECT_EQ(wrap.Run(events), (std::vector<int>{65533 - 65536, 65534 - 65536, 65535 - 65536, 0}));
}

TEST(TalkerTrack, WithoutOrWithAFailingDecoderItStaysSilent)
{
  // The queue must end up empty in both cases, so a talker that cannot be decoded does not pile up
  // frames.
  for (OpalTranscoder* decoder : {static_cast<OpalTranscoder*>(nullptr), Decoder(true)}) {
    PelmarinTrack track(decoder, 0, 800, 20, 1, false);
    for (int s = 1; s < 5; ++s)
      track.ProcessIncomingAudioFrame(Frame(s, static_cast<uint16_t>(s), Voice(s)).get());
    BYTE buffer[640];
    PINDEX length = 0;
    EXPECT_FALSE(track.ReadAudioFrame(buffer, sizeof(buffer), length));
    EXPECT_EQ(track.GetQueueCount(), 0);
  }
  // A decoded frame larger than the reader's buffer is skipped.
  PelmarinTrack track(Decoder(), 0, 800, 20, 1, false);
  track.ProcessIncomingAudioFrame(Frame(1, 1, Voice(1)).get());
  BYTE small[100];
  PINDEX length = 7;
  EXPECT_FALSE(track.ReadAudioFrame(small, sizeof(small), length));
  // A read that gives nothing leaves the caller's length alone, and the oversized frame is used
  // up, not kept for another try.
  EXPECT_EQ(length, 7);
  EXPECT_EQ(track.GetQueueCount(), 0);
}

// The steps share one detector and depend on their order: silence must leave the threshold at 0 so
// that the first loud frame can seed it. That frame is itself judged silent; the next one, at 49
// against 24, counts as talk.
TEST(SilenceDetector, SeedingLevelsAndBadArguments)
{
  auto detector = CreateSilenceDetector(40, 0, 20);
  int level = -1;
  const std::vector<BYTE> quiet = mediatest::Samples(std::vector<int16_t>(160, 0));
  EXPECT_EQ(DetectSilence(detector.get(), quiet.data(), static_cast<int>(quiet.size()), level), 0);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(detector->threshold, 0u);  // a level of 0 seeds nothing

  // 1000 is mu-law 0xCE: logarithmic level 0x31 = 49, so the threshold is 24.
  const std::vector<BYTE> loud = mediatest::Samples(std::vector<int16_t>(160, -1000));
  EXPECT_EQ(DetectSilence(detector.get(), loud.data(), static_cast<int>(loud.size()), level), 0);
  // The level ignores the sign: samples of -1000 give 1000.
  EXPECT_EQ(level, 1000);
  EXPECT_EQ(detector->threshold, 24u);
  // With no signal deadband the next loud frame starts a talk burst.
  EXPECT_EQ(DetectSilence(detector.get(), loud.data(), static_cast<int>(loud.size()), level), 1);

  // One byte holds no whole 16-bit sample: this is valid input with level 0, unlike a length of 0,
  // which is an error.
  const BYTE one = 0x7F;
  EXPECT_EQ(DetectSilence(detector.get(), &one, 1, level), 0);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(DetectSilence(nullptr, loud.data(), 2, level), -1);
  EXPECT_EQ(DetectSilence(detector.get(), nullptr, 2, level), -1);
  EXPECT_EQ(DetectSilence(detector.get(), loud.data(), 0, level), -1);
}

TEST(TalkerTrack, MatrixTrackDropsFramesJudgedSilent)
{
  // Matrix defaults: signal deadband 10 ms is no frame at 20 ms packets.
  TrackDriver driver(60, 250, 20, true);
  // Asserted, since the next lines dereference the detector.
  ASSERT_NE(driver.track.GetSilenceDetector(), nullptr);
  EXPECT_EQ(driver.track.GetSilenceDetector()->adaptivePeriod, 40u);
  EXPECT_EQ(driver.track.GetSilenceDetector()->silenceDeadband, 20u);
  driver.Run(Puts(1, 1));  // seeds the threshold, judged silent
  EXPECT_EQ(driver.track.GetQueueCount(), 0);
  EXPECT_EQ(driver.track.GetSilenceDetector()->threshold, 24u);
  // Same driver, so the threshold seeded by the first frame still holds; this equally loud frame
  // is above it and is queued.
  driver.Run(Puts(2, 2));
  EXPECT_EQ(driver.track.GetQueueCount(), 1);
}
