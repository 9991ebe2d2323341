// Media patches: frames through factory transcoders to several sinks.
#include <opal/mediastrm.h>
#include <opal/patch.h>
#include <opal/transcoders.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Each format has 8-byte frames lasting 8 clock units at 8000 Hz, which is 1 ms. Type 127 is
// shared, so several formats can hold it at once.
OpalAudioFormat MakeFormat(const char* name)
{
  return OpalAudioFormat(name, RTP_DataFrame::MaxPayloadType, "", 8, 8, 1, 1, 256, 8000);
}
// A function-local static is needed because the transcoder registrations below use the formats
// during static initialization; calling the function ensures the format exists by then.
const OpalMediaFormat& FmtA()
{
  static const OpalAudioFormat f = MakeFormat("PatchTestA");
  return f;
}
const OpalMediaFormat& FmtB()
{
  static const OpalAudioFormat f = MakeFormat("PatchTestB");
  return f;
}
const OpalMediaFormat& FmtC()
{
  static const OpalAudioFormat f = MakeFormat("PatchTestC");
  return f;
}

// Counts constructions across all tests, so a test must reset it before it relies on the number.
std::atomic<int> transcodersMade{0};

// Passes the payload through unchanged.
class PassThrough : public OpalTranscoder {
 public:
  PassThrough(const OpalMediaFormat& in, const OpalMediaFormat& out) : OpalTranscoder(in, out) { ++transcodersMade; }
  PINDEX GetOptimalDataFrameSize(bool) const override { return 8; }
  // The output must be sized before its pointer is taken and the bytes are copied, as the copy
  // length comes from the input.
  bool Convert(const RTP_DataFrame& input, RTP_DataFrame& output) override
  {
    output.SetPayloadSize(input.GetPayloadSize());
    std::memcpy(output.GetPayloadPtr(), input.GetPayloadPtr(), static_cast<size_t>(input.GetPayloadSize()));
    return true;
  }
};
struct AtoB : PassThrough {
  AtoB() : PassThrough(FmtA(), FmtB()) {}
};
struct BtoC : PassThrough {
  BtoC() : PassThrough(FmtB(), FmtC()) {}
};
// Only A to B and B to C are registered. An A to C path therefore has to be chained through B,
// which the first patch test relies on.
OPAL_REGISTER_TRANSCODER(AtoB, FmtA(), FmtB());
OPAL_REGISTER_TRANSCODER(BtoC, FmtB(), FmtC());

// Produces count numbered 8-byte frames, then ends (the read fails).
// With count < 0 it produces frames until closed.
class NumberSource : public OpalMediaStream {
 public:
  // The data size of 8 has to match the length that RecordingSink accepts and the frame size of
  // the formats.
  NumberSource(const OpalMediaFormat& f, int n) : OpalMediaStream(f, 1, true), count(n) { SetDataSize(8); }
  bool IsSynchronous() const override { return false; }
  bool ReadData(BYTE* data, PINDEX size, PINDEX& length) override
  {
    // A negative count skips the limit, so only closing the stream ends the reads.
    if (!isOpen || (count >= 0 && next >= count))
      return false;
    // Paces the source at about one frame a millisecond, since it reports itself as not
    // synchronous and an endless one would otherwise spin.
    PThread::Sleep(PTimeInterval(1));
    int index = next++;
    // The fill goes first and the index then overwrites the leading bytes. With a 4-byte int,
    // bytes 4 to 7 stay 0xA5, and the sink tests the last one. The size must be at least that of
    // an int.
    std::memset(data, 0xA5, static_cast<size_t>(size));
    std::memcpy(data, &index, sizeof(index));
    length = size;
    return true;
  }
  int count;
  std::atomic<int> next{0};
};

// Records the index of every frame written; fails the write of frame failAt.
class RecordingSink : public OpalMediaStream {
 public:
  // Indices start at 0, so the default of -1 matches no frame and the sink never fails on purpose.
  explicit RecordingSink(const OpalMediaFormat& f, int fail = -1) : OpalMediaStream(f, 1, false), failAt(fail) {}
  bool IsSynchronous() const override { return false; }
  bool WriteData(const BYTE* data, PINDEX length, PINDEX& written) override
  {
    written = 0;
    // The length test comes first so that data[7] is read only when the frame really has 8 bytes.
    if (length != 8 || data[7] != 0xA5)
      return false;  // corrupted frame
    int index;
    std::memcpy(&index, data, sizeof(index));
    // Returns before recording, so the failed index is absent from the list while later frames are
    // still accepted.
    if (index == failAt)
      return false;
    TsaLockGuard guard(mutex);
    received.push_back(index);
    written = length;
    return true;
  }
  // Returns a copy made under the lock, because tests poll it while the patch thread is still
  // appending.
  std::vector<int> Received()
  {
    TsaLockGuard guard(mutex);
    return received;
  }
  int failAt;
  TsaMutex mutex;
  std::vector<int> received;
};

// Builds the expected indices in order: Range(20, 7) gives 0 to 6 and 8 to 19, 19 entries in all.
// The default skip of -1 leaves nothing out.
std::vector<int> Range(int n, int skip = -1)
{
  std::vector<int> v;
  for (int i = 0; i < n; ++i)
    if (i != skip)
      v.push_back(i);
  return v;
}

}  // namespace

TEST(OpalMediaPatch, FramesPassThroughFactoryTranscodersInOrderAndUnchanged)
{
  // Sink 1 takes FmtA as it is, sink 2 needs one transcoder, sink 3 two
  // (A to B to C, as nothing converts A to C directly).
  NumberSource source(FmtA(), 50);
  RecordingSink same(FmtA()), one(FmtB()), two(FmtC());
  for (OpalMediaStream* s : std::vector<OpalMediaStream*>{&source, &same, &one, &two})
    ASSERT_TRUE(s->Open());
  transcodersMade = 0;
  auto* patch = new OpalMediaPatch(source);  // owned by the source from now on
  EXPECT_EQ(source.GetPatch(), patch);
  ASSERT_TRUE(patch->AddSink(&same));
  ASSERT_TRUE(patch->AddSink(&one));
  ASSERT_TRUE(patch->AddSink(&two));
  // The sinks need 0, 1 and 2 transcoders. A total of 3 also shows that the A to B step is not
  // shared between the second and third sink.
  EXPECT_EQ(transcodersMade, 3);
  EXPECT_EQ(patch->GetSinkCount(), 3);
  EXPECT_EQ(two.GetPatch(), patch);

  patch->Start();
  // The arguments are milliseconds, then seconds, so this waits up to 20 seconds;
  // PTimeInterval(20) elsewhere means 20 ms.
  ASSERT_TRUE(patch->WaitForTermination(PTimeInterval(0, 20)));  // the source ran dry
  EXPECT_EQ(same.Received(), Range(50));
  EXPECT_EQ(one.Received(), Range(50));
  EXPECT_EQ(two.Received(), Range(50));
  EXPECT_EQ(patch->GetDroppedFrames(), 0u);
  source.Close();
  EXPECT_EQ(source.GetPatch(), nullptr);
  // Closing the source also detaches the sinks. The patch pointer must not be used after that.
  EXPECT_EQ(two.GetPatch(), nullptr);
}

TEST(OpalMediaPatch, FailingSinkWriteDropsOnlyThatFrame)
{
  NumberSource source(FmtA(), 20);
  RecordingSink failing(FmtB(), 7), healthy(FmtB());
  source.Open();
  failing.Open();
  healthy.Open();
  auto* patch = new OpalMediaPatch(source);
  ASSERT_TRUE(patch->AddSink(&failing));
  ASSERT_TRUE(patch->AddSink(&healthy));
  patch->Start();
  ASSERT_TRUE(patch->WaitForTermination(PTimeInterval(0, 20)));
  EXPECT_EQ(failing.Received(), Range(20, 7));
  EXPECT_EQ(healthy.Received(), Range(20));
  // The drop is counted once for the one sink that failed, though the healthy sink received the
  // same frame.
  EXPECT_EQ(patch->GetDroppedFrames(), 1u);
  source.Close();
}

TEST(OpalMediaPatch, FiltersRunAtTheirStageUnderThePatch)
{
  NumberSource source(FmtA(), 10);
  RecordingSink sink(FmtC());
  source.Open();
  sink.Open();
  auto* patch = new OpalMediaPatch(source);
  ASSERT_TRUE(patch->AddSink(&sink));

  // The filters run on the patch thread while the test owns these counters, hence the atomics.
  std::atomic<int> atA{0}, atB{0}, atC{0}, everywhere{0};
  std::atomic<INT> extra{0};
  patch->AddFilter(PNotifier([&](PObject&, INT e) {
                     ++atA;
                     extra = e;
                   }),
                   FmtA());
  patch->AddFilter(PNotifier([&](PObject& obj, INT) {
                     // A filter may change the frame: mark the intermediate stage.
                     RTP_DataFrame& frame = dynamic_cast<RTP_DataFrame&>(obj);
                     if (frame.GetPayloadSize() == 8)
                       ++atB;
                   }),
                   FmtB());
  patch->AddFilter(PNotifier([&](PObject&, INT) { ++atC; }), FmtC());
  // Without a format the filter runs at every stage: 10 frames through A, B and C give 30 calls.
  patch->AddFilter(PNotifier([&](PObject&, INT) { ++everywhere; }));
  patch->Start();
  ASSERT_TRUE(patch->WaitForTermination(PTimeInterval(0, 20)));
  EXPECT_EQ(atA, 10);
  EXPECT_EQ(atB, 10);
  EXPECT_EQ(atC, 10);
  EXPECT_EQ(everywhere, 30);
  // The integer handed to a filter carries the address of the patch that calls it.
  EXPECT_EQ(extra, reinterpret_cast<INT>(patch));
  EXPECT_EQ(sink.Received(), Range(10));
  source.Close();
}

TEST(OpalMediaPatch, ClosingTheLastSinkEndsThePatchClosingTheSourceStopsIt)
{
  NumberSource source(FmtA(), -1);
  RecordingSink sink1(FmtA()), sink2(FmtA());
  source.Open();
  sink1.Open();
  sink2.Open();
  auto* patch = new OpalMediaPatch(source);
  ASSERT_TRUE(patch->AddSink(&sink1));
  ASSERT_TRUE(patch->AddSink(&sink2));
  patch->Start();
  // Waits for real traffic, so that the sinks are closed while the patch is running and not before
  // its thread has begun.
  while (sink2.Received().size() < 5)
    PThread::Sleep(PTimeInterval(1));

  sink1.Close();
  EXPECT_EQ(patch->GetSinkCount(), 1);
  EXPECT_EQ(sink1.GetPatch(), nullptr);
  EXPECT_FALSE(patch->WaitForTermination(PTimeInterval(20)));  // one sink left: still running
  sink2.Close();
  // Only the thread has ended here; the patch object stays with the source until the source is
  // closed at the end of the test.
  EXPECT_TRUE(patch->WaitForTermination(PTimeInterval(0, 20)));  // none left: ended

  // A second source is stopped by closing it, sinks or not.
  NumberSource endless(FmtA(), -1);
  RecordingSink sink3(FmtB());
  endless.Open();
  sink3.Open();
  auto* patch2 = new OpalMediaPatch(endless);
  ASSERT_TRUE(patch2->AddSink(&sink3));
  patch2->Start();
  while (sink3.Received().size() < 3)
    PThread::Sleep(PTimeInterval(1));
  endless.Close();  // stops and deletes patch2
  EXPECT_EQ(sink3.GetPatch(), nullptr);
  // A thread still running could add several frames during the 20 ms sleep, so an unchanged count
  // shows that Close waited for it to stop.
  size_t got = sink3.Received().size();
  PThread::Sleep(PTimeInterval(20));
  EXPECT_EQ(sink3.Received().size(), got);
  source.Close();
}

TEST(OpalMediaPatch, NoTranscoderMeansNoSink)
{
  // No transcoder is registered from this format, so no chain to A can be built.
  static const OpalAudioFormat lonely = MakeFormat("PatchTestLonely");
  NumberSource source(lonely, 1);
  RecordingSink sink(FmtA());
  source.Open();
  sink.Open();
  auto* patch = new OpalMediaPatch(source);
  // A refused sink must leave no trace: neither the patch nor the sink may keep a link to the
  // other.
  EXPECT_FALSE(patch->AddSink(&sink));
  EXPECT_EQ(patch->GetSinkCount(), 0);
  EXPECT_EQ(sink.GetPatch(), nullptr);
  source.Close();
}

namespace {

// A channel whose reads block until data comes or it is closed.
class BlockingChannel : public PChannel {
 public:
  bool IsOpen() const override { return open; }
  // Waits until a frame is pending or the channel is closed. Closing wins: frames still pending at
  // that moment are not delivered, and the read reports an error with a count of 0.
  bool Read(void* buf, PINDEX len) override
  {
    TsaUniqueLock<TsaMutex> lock(mutex);
    changed.wait(lock, [this] { return !open || pending > 0; });
    if (!open) {
      m_lastReadCount = 0;
      return SetErrorValues(NotOpen, 0, LastReadError);
    }
    --pending;
    std::memset(buf, 0xA5, static_cast<size_t>(len));
    int index = next++;
    std::memcpy(buf, &index, sizeof(index));
    m_lastReadCount = len;
    return true;
  }
  bool Write(const void*, PINDEX len) override
  {
    m_lastWriteCount = len;
    return open;
  }
  bool Close() override
  {
    TsaLockGuard lock(mutex);
    // The flag changes under the mutex so that a reader cannot test it, miss the notification and
    // then sleep forever.
    open = false;
    changed.notify_all();
    return true;
  }
  void Feed(int frames)
  {
    TsaLockGuard lock(mutex);
    pending += frames;
    changed.notify_all();
  }
  // Atomic because IsOpen and Write read it without taking the mutex.
  std::atomic<bool> open{true};
  TsaMutex mutex;
  std::condition_variable changed;
  int pending = 0;
  int next = 0;
};

class ChannelSource : public OpalRawMediaStream {
 public:
  ChannelSource(const OpalMediaFormat& f, PChannel* chan) : OpalRawMediaStream(f, 1, true, chan, true)
  {
    SetDataSize(8);
  }
  // Reads are paced by the blocking channel itself, so unlike NumberSource this source needs no
  // sleep.
  bool IsSynchronous() const override { return true; }
};

}  // namespace

TEST(OpalMediaPatch, ClosingARawSourceWakesItsBlockedRead)
{
  auto* channel = new BlockingChannel;
  ChannelSource source(FmtA(), channel);  // owns the channel
  RecordingSink sink(FmtA());
  source.Open();
  sink.Open();
  auto* patch = new OpalMediaPatch(source);
  ASSERT_TRUE(patch->AddSink(&sink));
  patch->Start();
  // Allows exactly three reads, indices 0 to 2; the fourth blocks in the channel.
  channel->Feed(3);
  while (sink.Received().size() < 3)
    PThread::Sleep(PTimeInterval(1));
  EXPECT_EQ(sink.Received(), Range(3));
  // The patch thread now waits in the channel; closing the stream must end it.
  PTime start;
  EXPECT_TRUE(source.Close());
  // The wide bound tolerates a slow machine yet still fails if Close only returns after a long
  // timeout.
  EXPECT_LT((PTime() - start).GetMilliSeconds(), 5000);
  // This call needs the channel object to outlive Close, although the stream owns it.
  EXPECT_FALSE(channel->IsOpen());
  EXPECT_EQ(sink.GetPatch(), nullptr);
}

TEST(OpalMediaStream, ReadPacketsAreStampedFromTheCurrentFormat)
{
  OpalNullMediaStream source(OpalPCM16, 1, true);
  ASSERT_TRUE(source.Open());
  ASSERT_TRUE(source.SetDataSize(320));
  RTP_DataFrame frame(320);
  struct Expected {
    RTP_DataFrame::PayloadTypes payloadType;
    DWORD timestamp;
    WORD sequence;
    bool marker;
  };
  // PCM-16: 16 bytes and 8 timestamp units a frame; the marker opens the stream.
  for (const Expected& e :
       {Expected{RTP_DataFrame::MaxPayloadType, 0, 0, true}, Expected{RTP_DataFrame::MaxPayloadType, 160, 1, false}}) {
    ASSERT_TRUE(source.ReadPacket(frame));
    EXPECT_EQ(frame.GetPayloadType(), e.payloadType);
    EXPECT_EQ(frame.GetTimestamp(), e.timestamp);
    EXPECT_EQ(frame.GetSequenceNumber(), e.sequence);
    EXPECT_EQ(frame.GetMarker(), e.marker);
    EXPECT_EQ(frame.GetPayloadSize(), 320);
  }
  // A new format changes the stamping of the reads after it: G.711 takes
  // 8 bytes a frame, so 320 bytes are 40 frames of 8 units.
  ASSERT_TRUE(source.UpdateMediaFormat(OpalG711_ULAW_64K));
  // Sequence and timestamp run on across the change. The first packet here starts at 320, after
  // two PCM-16 packets of 160 units; the new step of 320 shows only in the next one, at 640.
  for (const Expected& e :
       {Expected{RTP_DataFrame::PCMU, 320, 2, false}, Expected{RTP_DataFrame::PCMU, 640, 3, false}}) {
    ASSERT_TRUE(source.ReadPacket(frame));
    EXPECT_EQ(frame.GetPayloadType(), e.payloadType);
    EXPECT_EQ(frame.GetTimestamp(), e.timestamp);
    EXPECT_EQ(frame.GetSequenceNumber(), e.sequence);
  }
}
