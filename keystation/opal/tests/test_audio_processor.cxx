// The audio processor of an IAX2 call: talkers to tracks, the saturated mix,
// track pooling, short payloads, and the IAX2 audio media streams.
#include "miniFrameSender.h"

#include <mediaengine/audioProcessor.h>
#include <mediaengine/pelmarinMediaStream.h>

#include <codecs/g722Transcoder.h>
#include <codecs/linearTranscoder.h>
#include <codecs/pcmFormats.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <vector>

using mediatest::IvpPayload;

namespace {

// These two constants describe the same packet: 20 frames of 1 ms at 16 kHz are 320 samples, which
// at two bytes each make 640 bytes. Change them together; the tests also write the 320 out by
// hand.
constexpr int kFramesPerPacket = 20;  // 20 ms of 1 ms linear frames
constexpr int kPacketBytes = 640;

// Sets the packet size on a local copy, so the option reaches the processor under test through its
// constructor argument.
OpalMediaFormat Linear()
{
  OpalMediaFormat format = GetOpalLinear256();
  format.SetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption(), kFramesPerPacket);
  return format;
}

// Records what processors and streams report to their connection. The pointer lists are for
// comparing addresses only: an entry in deleted must not be dereferenced. A host has to outlive
// the objects built on it, because they call back into it while being destroyed; hence each test
// declares it first.
class TestHost : public PelmarinMediaHost {
 public:
  int GetCallKind() const override { return kind; }
  void OnAudioProcessorCreated(PelmarinAudioProcessor* p) override { created.push_back(p); }
  void OnAudioProcessorDeleted(PelmarinAudioProcessor* p) override { deleted.push_back(p); }
  // Takes ownership of the packet and keeps it in sent, so a test can inspect the bytes after the
  // call. The lock covers the append only; the tests read the list directly.
  void PutSoundPacketToNetwork(std::unique_ptr<PBYTEArray> packet) override
  {
    TsaLockGuard guard(mutex);
    sent.push_back(std::move(packet));
  }
  int kind = 0;
  std::vector<PelmarinAudioProcessor*> created, deleted;
  TsaMutex mutex;
  std::vector<std::unique_ptr<PBYTEArray>> sent;
};

// One call's frames: a shared 8-bit counter, a packet count per talker.
class Feeder {
 public:
  explicit Feeder(PelmarinAudioProcessor& p) : processor(p) {}
  void Send(uint64_t talker, const std::vector<int16_t>& samples)
  {
    SendPayload(talker, IvpPayload(talker, mediatest::Samples(samples)));
  }
  void SendPayload(uint64_t talker, const PBYTEArray& media)
  {
    // A talker's map entry starts at zero and is incremented before use, so its first packet has
    // stamp 1.
    const uint16_t stamp = ++stamps[talker];
    // The counter is shared by all talkers and wraps from 255 to 0 through the mask, so the call
    // arrives as one unbroken sequence whoever is speaking.
    processor.ProcessIncomingAudioFrame(mediatest::Frame(counter++ & 0xFF, stamp, media));
  }
  PelmarinAudioProcessor& processor;
  int counter = 0;
  std::map<uint64_t, uint16_t> stamps;
};

// Reads size bytes, which should be even, and returns them as samples. The 0xEE fill and the
// length of -1 are markers: silence in the result proves that ReadData wrote zeros, and a length
// of 0 proves that it set the length.
std::vector<int16_t> ReadMix(PelmarinAudioProcessor& processor, PINDEX size, PINDEX& length)
{
  std::vector<BYTE> buffer(static_cast<size_t>(size), 0xEE);
  length = -1;
  EXPECT_TRUE(processor.ReadData(buffer.data(), size, length));
  std::vector<int16_t> samples(static_cast<size_t>(size) / 2);
  std::memcpy(samples.data(), buffer.data(), samples.size() * 2);
  return samples;
}

}  // namespace

TEST(AudioProcessor, FormatFramingAndNoTalker)
{
  TestHost host;
  PelmarinAudioProcessor processor(host, 0, 800, Linear());
  EXPECT_EQ(host.created, std::vector<PelmarinAudioProcessor*>{&processor});
  EXPECT_EQ(processor.GetFramesPerPacket(), kFramesPerPacket);
  EXPECT_EQ(processor.GetFrameDuration(), 1u);
  EXPECT_EQ(processor.GetFrameSize(), 32);
  EXPECT_EQ(processor.GetPooledTrackCount(), 1u);

  PINDEX length;
  // Without a talker the read still succeeds and clears the whole buffer, but reports length 0.
  // Callers can tell silence from mixed audio by the length alone.
  const std::vector<int16_t> mix = ReadMix(processor, kPacketBytes, length);
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(std::all_of(mix.begin(), mix.end(), [](int16_t s) { return s == 0; }));
  // Compares addresses, not values: the codec PCM format of the linear format must be the very
  // same object as the 16 kHz PCM format.
  EXPECT_EQ(&GetCodecPcmFormat(GetOpalLinear256()), &static_cast<const OpalMediaFormat&>(GetOpalPCM16KHZ()));
}

TEST(AudioProcessor, MixSaturatesAfterEachTrackInListOrder)
{
  struct Case {
    std::vector<int16_t> talkers;  // one sample value per talker, in order of first arrival
    int16_t want;
  };
  // The order of talkers matters in the three-talker cases. 30000 + 10000 is cut to 32767, and
  // adding -20000 leaves 12767, whereas one wide sum cut at the end would give 20000.
  const Case cases[] = {
      {{30000, 10000}, 32767},
      {{-30000, -10000}, -32767},  // the floor is -32767
      {{-32768, 0}, -32767},
      {{30000, 10000, -20000}, 12767},  // sat(sat(a + b) + c), not a + b + c
      {{-30000, -10000, 20000}, -12767},
      {{100, 200, 300}, 600},
  };
  for (const Case& c : cases) {
    TestHost host;
    PelmarinAudioProcessor processor(host, 0, 800, Linear());
    Feeder feeder(processor);
    // Each talker gets its own id and so its own track. With a delay of 0, a single packet is
    // enough for the next read to play it.
    for (size_t t = 0; t < c.talkers.size(); ++t)
      feeder.Send(100 + t, std::vector<int16_t>(320, c.talkers[t]));
    PINDEX length;
    const std::vector<int16_t> mix = ReadMix(processor, kPacketBytes, length);
    EXPECT_EQ(length, kPacketBytes);
    EXPECT_EQ(mix.front(), c.want) << c.talkers.size() << " talkers, first " << c.talkers[0];
    EXPECT_EQ(mix.back(), c.want);
  }
}

TEST(AudioProcessor, ShorterFramesAddToTheStartAndOversizeFramesAreSkipped)
{
  TestHost host;
  PelmarinAudioProcessor processor(host, 0, 800, Linear());
  Feeder feeder(processor);
  feeder.Send(1, std::vector<int16_t>(320, 1000));
  // 160 samples are half a packet, so samples 0 to 159 become 1000 + 7 and the rest stay at 1000.
  // The length still covers the longer frame.
  feeder.Send(2, std::vector<int16_t>(160, 7));
  PINDEX length;
  std::vector<int16_t> mix = ReadMix(processor, kPacketBytes, length);
  EXPECT_EQ(length, kPacketBytes);
  EXPECT_EQ(mix[0], 1007);
  EXPECT_EQ(mix[159], 1007);
  EXPECT_EQ(mix[160], 1000);

  // A buffer too small for either talker's frame: both skipped, silence.
  feeder.Send(1, std::vector<int16_t>(320, 1000));
  feeder.Send(2, std::vector<int16_t>(320, 7));
  mix = ReadMix(processor, 320, length);
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(std::all_of(mix.begin(), mix.end(), [](int16_t s) { return s == 0; }));
}

TEST(AudioProcessor, ShortPayloadsReachNoTrackAndABareHeaderIsAPause)
{
  TestHost host;
  PelmarinAudioProcessor processor(host, 0, 800, Linear());
  Feeder feeder(processor);
  // The payload header takes 10 bytes, so these sizes all fall short of it, 9 by a single byte.
  // They are counted and dropped before a track is taken.
  for (int size : {1, 5, 9})
    feeder.SendPayload(0, PBYTEArray(static_cast<PINDEX>(size)));
  EXPECT_EQ(processor.GetShortFrameCount(), 3u);
  EXPECT_EQ(processor.GetActiveTrackCount(), 0u);
  feeder.SendPayload(5, IvpPayload(5, {}));  // exactly the header
  EXPECT_EQ(processor.GetShortFrameCount(), 3u);
  EXPECT_EQ(processor.GetActiveTrackCount(), 1u);
  PINDEX length;
  ReadMix(processor, kPacketBytes, length);
  EXPECT_EQ(length, 0);
}

TEST(AudioProcessor, TracksArePooledAfter500IdleReadsAndReusedFresh)
{
  TestHost host;
  PelmarinAudioProcessor processor(host, 40, 800, Linear());
  Feeder feeder(processor);
  PINDEX length;
  // Talker 1 takes the pooled track; talker 2 finds the pool empty and gets a new one.
  feeder.Send(1, std::vector<int16_t>(320, 1));
  EXPECT_EQ(processor.GetTrackCount(), 1u);
  EXPECT_EQ(processor.GetPooledTrackCount(), 0u);
  feeder.Send(2, std::vector<int16_t>(320, 2));
  EXPECT_EQ(processor.GetTrackCount(), 2u);
  EXPECT_EQ(processor.GetActiveTrackCount(), 2u);

  // Talker 2 keeps talking; talker 1 falls silent.
  int readsUntilPooled = 0;
  // The upper bound only ends the loop if the track is never pooled. Pooling is not tied to one
  // exact read, so the checks below accept 501 to 628 reads.
  for (int i = 0; i < 500 + 128 + 1 && processor.GetActiveTrackCount() == 2; ++i) {
    feeder.Send(2, std::vector<int16_t>(320, 2));
    ReadMix(processor, kPacketBytes, length);
    ++readsUntilPooled;
  }
  EXPECT_EQ(processor.GetActiveTrackCount(), 1u);
  EXPECT_EQ(processor.GetPooledTrackCount(), 1u);
  EXPECT_GT(readsUntilPooled, 500);
  EXPECT_LE(readsUntilPooled, 500 + 128);

  // Talker 3 takes the pooled track, fresh: it buffers 40 ms before playing.
  feeder.Send(3, std::vector<int16_t>(320, 300));
  EXPECT_EQ(processor.GetTrackCount(), 2u);
  EXPECT_EQ(processor.GetPooledTrackCount(), 0u);
  feeder.Send(2, std::vector<int16_t>(320, 2));
  std::vector<int16_t> mix = ReadMix(processor, kPacketBytes, length);
  EXPECT_EQ(mix[0], 2);
  // Two more packets bring talker 3 to 60 ms, past its 40 ms threshold, so the next read adds 300
  // to talker 2's 2.
  for (int i = 0; i < 2; ++i) {
    feeder.Send(3, std::vector<int16_t>(320, 300));
    feeder.Send(2, std::vector<int16_t>(320, 2));
  }
  mix = ReadMix(processor, kPacketBytes, length);
  EXPECT_EQ(mix[0], 302);
}

TEST(AudioProcessor, ManyTalkersHaveNoLimit)
{
  TestHost host;
  PelmarinAudioProcessor processor(host, 0, 800, Linear());
  Feeder feeder(processor);
  // Each talker contributes a sample value of 1, so the mixed sample equals the number of talkers
  // heard.
  for (int t = 1; t <= 40; ++t)
    feeder.Send(static_cast<uint64_t>(t), std::vector<int16_t>(320, 1));
  EXPECT_EQ(processor.GetActiveTrackCount(), 40u);
  PINDEX length;
  EXPECT_EQ(ReadMix(processor, kPacketBytes, length)[0], 40);
}

TEST(PelmarinMediaStream, SourceMixesSinkSendsAndWrongDirectionsFail)
{
  // The host lives outside the inner block so that it can still record the callback from the
  // source's destructor.
  TestHost host;
  {
    PelmarinMediaStream source(Linear(), 1, true, 0, 800, host);
    PelmarinMediaStream sink(Linear(), 1, false, 0, 800, host);
    ASSERT_NE(source.GetAudioProcessor(), nullptr);
    EXPECT_EQ(sink.GetAudioProcessor(), nullptr);
    EXPECT_EQ(source.GetMediaFormat().GetName(), GetOpalPCM16KHZ().GetName());
    EXPECT_EQ(sink.GetMediaFormat().GetName(), GetOpalLinear256().GetName());
    EXPECT_EQ(source.GetFramesPerPacket(), kFramesPerPacket);
    EXPECT_EQ(source.GetDataSize(), kPacketBytes);
    EXPECT_TRUE(source.IsSynchronous());
    ASSERT_TRUE(source.Open());
    ASSERT_TRUE(sink.Open());

    BYTE data[kPacketBytes];
    PINDEX n = -1;
    EXPECT_FALSE(source.WriteData(data, 10, n));
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(sink.ReadData(data, kPacketBytes, n));

    const BYTE packet[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_TRUE(sink.WriteData(packet, sizeof(packet), n));
    EXPECT_EQ(n, static_cast<PINDEX>(sizeof(packet)));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(std::vector<BYTE>(host.sent[0]->GetPointer(), host.sent[0]->GetPointer() + 12),
              std::vector<BYTE>(packet, packet + 12));

    Feeder feeder(*source.GetAudioProcessor());
    feeder.Send(9, std::vector<int16_t>(320, 99));
    EXPECT_TRUE(source.ReadData(data, kPacketBytes, n));
    EXPECT_EQ(n, kPacketBytes);
    source.Close();
    EXPECT_FALSE(source.ReadData(data, kPacketBytes, n));
  }
  // The source withdrew its processor from the connection when it went.
  ASSERT_EQ(host.created.size(), 1u);
  EXPECT_EQ(host.deleted, host.created);
}

namespace {

// Amplitude of one frequency in 16 kHz samples (Goertzel).
double ToneAmplitude(const std::vector<int16_t>& x, double frequency)
{
  const double w = 2 * M_PI * frequency / 16000.0;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int16_t v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(0.0, power)) / static_cast<double>(x.size());
}

}  // namespace

TEST(AudioProcessor, ThreeG722TalkersThroughRandomLossKeepTheirTones)
{
  TestHost host;
  OpalMediaFormat g722 = GetOpalG722_64K();
  g722.SetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption(), 4);  // 20 ms
  PelmarinAudioProcessor processor(host, 60, 800, g722);
  ASSERT_EQ(processor.GetFrameSize(), 160);
  std::unique_ptr<OpalTranscoder> encoders[3];  // one per talker: the coder keeps state
  for (auto& encoder : encoders) {
    encoder.reset(OpalTranscoder::Create(GetOpalPCM16KHZ(), GetOpalG722_64K()));
    ASSERT_NE(encoder, nullptr);
  }

  const double tones[] = {400, 1000, 2200};
  // Three tones of 6000 peak at 18000 at most, so the mix never saturates and each tone can be
  // measured separately.
  constexpr double kAmplitude = 6000;
  constexpr int kCycles = 200;
  mediatest::MiniFrameSender sender(2);  // two redundancy blocks
  std::vector<std::unique_ptr<XambIAX2MiniFrame>> sent;
  for (int k = 0; k < kCycles; ++k) {
    for (int t = 0; t < 3; ++t) {
      std::vector<int16_t> pcm(320);
      // The phase runs on from packet to packet through k * 320, since a restart at each packet
      // would add clicks to the spectrum.
      for (int i = 0; i < 320; ++i)
        pcm[size_t(i)] = static_cast<int16_t>(kAmplitude * std::sin(2 * M_PI * tones[t] * (k * 320 + i) / 16000.0));
      // The payload header passes through the encoder along with the audio: 10 + 640 bytes go in
      // and 10 + 160 come out, the 170 checked below.
      PBYTEArray raw = IvpPayload(50 + static_cast<uint64_t>(t), mediatest::Samples(pcm));
      RTP_DataFrame in(raw.GetSize()), coded(2048);
      std::memcpy(in.GetPayloadPtr(), raw.GetPointer(), size_t(raw.GetSize()));
      ASSERT_TRUE(encoders[t]->Convert(in, coded));
      ASSERT_EQ(coded.GetPayloadSize(), 170);
      sent.push_back(sender.Next(PBYTEArray(coded.GetPayloadPtr(), coded.GetPayloadSize()), uint16_t(k + 1)));
    }
  }
  // Random loss (never two in a row) and adjacent swaps, seeded.
  std::mt19937 rng(7);
  // These are borrowed pointers; sent owns the frames and must stay alive and unchanged until the
  // last one is received.
  std::vector<XambIAX2MiniFrame*> arrivals;
  int lost = 0;
  for (size_t c = 0; c < sent.size(); ++c) {
    const int roll = static_cast<int>(rng() % 100);
    // The first seven packets arrive untouched. After that, rolls 0 to 4 drop a packet and 5 to 9
    // swap it with its successor. Both consume two packets, so a drop is followed by an arrival
    // that can carry the redundant copy.
    if (c > 6 && roll < 5) {
      ++lost;
      ++c;  // the next one arrives
      if (c < sent.size())
        arrivals.push_back(sent[c].get());
    } else if (c > 6 && roll < 10 && c + 1 < sent.size()) {
      arrivals.push_back(sent[c + 1].get());
      arrivals.push_back(sent[c].get());
      ++c;
    } else {
      arrivals.push_back(sent[c].get());
    }
  }
  Feeder feeder(processor);
  std::vector<int16_t> mix;
  size_t next = 0;
  // Three arrivals per read match one packet from each talker. Reads continue after the arrivals
  // run out, so the measured window is always filled.
  for (int r = 0; next < arrivals.size() || r < kCycles + 10; ++r) {
    for (int n = 0; n < 3 && next < arrivals.size(); ++n, ++next)
      processor.ProcessIncomingAudioFrame(mediatest::Receive(*arrivals[next]));
    PINDEX length;
    const std::vector<int16_t> frame = ReadMix(processor, kPacketBytes, length);
    // Skips the start-up and keeps 150 reads, 48000 samples or 3 s. Each tone completes whole
    // cycles in that span, so none leaks into another's measurement.
    if (r >= 40 && r < 40 + 150)
      mix.insert(mix.end(), frame.begin(), frame.end());
  }
  for (double f : tones)
    EXPECT_NEAR(ToneAmplitude(mix, f), kAmplitude, kAmplitude * 0.15) << f << " Hz";
  // No talker sends 3000 Hz, so energy there would come from distortion or badly joined frames.
  EXPECT_LT(ToneAmplitude(mix, 3000), kAmplitude * 0.05);
  const PelmarinFrameReintegrator& r = processor.GetReintegrator();
  // Every gap must have been filled from redundancy. The recovered total may exceed the number of
  // lost packets, so only a lower bound is checked.
  EXPECT_EQ(r.GetGaps() - r.GetRecoveredTotal(), 0) << lost << " lost";
  EXPECT_GE(r.GetRecoveredTotal(), lost);
}
