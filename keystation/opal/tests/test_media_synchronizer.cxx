// The media synchroniser's buffer limits, warm-up, resynchronisation and
// render pacing, on channels of the null and file devices; and the queue
// channel's prefill.
#include <mediaengine/mediaSynchronizer.h>
#include <mediaengine/soundChannel.h>
#include <platform/sound/soundDevices.h>

#include <ptclib/pwavfile.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A synchroniser of its own over two plain channels (no shared singletons),
// on a clock the test moves by hand.
class SynchroniserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PlatformSound::RegisterDrivers(); }

  void Open(PINDEX count, const PString& renderDevice = PlatformSound::NullDeviceName)
  {
    ASSERT_TRUE(capture.Open(PlatformSound::NullDeviceName, PSoundChannel::Recorder, 1, 16000, 16));
    ASSERT_TRUE(render.Open(renderDevice, PSoundChannel::Player, 1, 16000, 16));
    render.SetBuffers(640, count);
    capture.SetBuffers(640, count);  // initialises the synchroniser when it can
    sync.Close();
  }

  int Add(int16_t value = 1000)
  {
    std::vector<int16_t> frame(320, value);
    int64_t wait = 0;
    return sync.AddBuffer(frame.data(), 640, wait);
  }

  int Consume()
  {
    const BYTE* reference = nullptr;
    int64_t writeTime = 0;
    bool reset = false;
    return sync.Consume(reference, writeTime, reset);
  }

  // Brings the synchroniser through its warm-up to sync started.
  void WarmUp()
  {
    ASSERT_TRUE(sync.Initialize());
    ASSERT_EQ(Add(), 1);
    ASSERT_EQ(Consume(), 0);
    ASSERT_EQ(Consume(), 3);
    ASSERT_EQ(Consume(), 3);
    ASSERT_EQ(Consume(), 1);
  }

  // Moves the synchroniser's clock on.
  void Advance(int64_t microseconds) { clockNs += uint64_t(microseconds) * 1000u; }

  std::atomic<uint64_t> clockNs{1000000000u};
  CMediaSynchronizer sync{0, [this] { return clockNs.load(); }};
  PPelmarinSoundChannel capture{0, &sync}, render{0, &sync};
};

}  // namespace

TEST_F(SynchroniserTest, BufferSettingsAboveTheRingAreRefused)
{
  Open(24);
  EXPECT_FALSE(sync.Initialize());
  EXPECT_EQ(sync.GetState(), -1);
  EXPECT_EQ(Add(), -1);  // not initialised: frames are refused
  capture.SetBuffers(640, 23);
  EXPECT_TRUE(sync.Initialize());
  EXPECT_EQ(sync.GetState(), 0);
  // 23 frames fit; the 24th finds the ring full.
  for (int i = 0; i < 23; ++i)
    EXPECT_EQ(Add(), 1) << i;
  EXPECT_EQ(Add(), -3);
  EXPECT_EQ(sync.GetPendingRenderCount(), 23);
  // A frame of another size is dropped with a log line, not queued.
  int64_t wait = 0;
  sync.Close();
  sync.Initialize();
  std::vector<int16_t> small(100);
  EXPECT_EQ(sync.AddBuffer(small.data(), 200, wait), 1);
  EXPECT_EQ(sync.GetPendingRenderCount(), 0);
}

TEST_F(SynchroniserTest, WarmUpGivesNothingThenTwoSilencedFramesThenSync)
{
  Open(3);
  ASSERT_TRUE(sync.Initialize());
  // Without any playback nothing comes out.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Consume(), 0);
  ASSERT_EQ(Add(), 1);
  EXPECT_EQ(Consume(), 0);
  const auto before = Clock::now();
  EXPECT_EQ(Consume(), 3);
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(20));  // the warm-up pause (a lower bound)
  EXPECT_EQ(Consume(), 3);
  EXPECT_EQ(Consume(), 1);
}

// After a slow write the synchroniser renders nothing and resynchronises at
// the first Consume after its deadline: one frame period for each playback
// buffer but one from the slow write, and a frame period from each Consume
// that comes earlier.
TEST_F(SynchroniserTest, ASlowWriteThroughRendersNothingThenResynchronises)
{
  for (const PINDEX buffers : {1, 3}) {
    SCOPED_TRACE(buffers);
    Open(buffers);
    WarmUp();
    sync.SetLastWriteTime(20000);
    ASSERT_EQ(Add(), 1);
    const int pending = sync.GetPendingRenderCount();
    EXPECT_EQ(Consume(), 1);  // a silent reference; nothing rendered
    EXPECT_EQ(sync.GetPendingRenderCount(), pending - 1);
    // At the deadline itself: not yet.
    Advance(int64_t(buffers - 1) * 20000);
    ASSERT_EQ(Add(), 1);
    EXPECT_EQ(Consume(), 1);
    Advance(20000 + 1);
    ASSERT_EQ(Add(), 1);
    EXPECT_EQ(Consume(), CMediaSynchronizer::Resynchronise);
    // Back in warm-up.
    EXPECT_EQ(Consume(), 0);
    sync.Close();
  }
}

TEST_F(SynchroniserTest, WithNothingRenderedAheadTwoFramesAreRendered)
{
  char pattern[] = "/tmp/ks_syncXXXXXX";
  close(mkstemp(pattern));
  std::remove(pattern);
  const std::string file = std::string(pattern) + ".wav";
  Open(3, PString("file:" + file));
  WarmUp();  // one frame rendered so far
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Add(), 1);
  sync.SetLastWriteTime(100);
  EXPECT_EQ(Consume(), 1);  // the double write: two frames rendered, one handed out
  EXPECT_EQ(sync.GetPendingRenderCount(), 2);
  render.Close();
  PWAVFile recorded(file.c_str());
  ASSERT_TRUE(recorded.IsOpen());
  EXPECT_EQ(recorded.GetDataLength(), 3 * 640);
  std::remove(file.c_str());
}

TEST(QueueChannel, ReadsSilenceUntilThePrefillIsWrittenThenTheFramesInOrder)
{
  CQueueChannel loop(10);
  std::vector<int16_t> frame(320), out(320, 5);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(loop.Read(out.data(), 640));
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(loop.GetLastReadCount(), 640);
    std::fill(frame.begin(), frame.end(), int16_t(i + 1));
    ASSERT_TRUE(loop.Write(frame.data(), 640));
  }
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(loop.Read(out.data(), 640));
    EXPECT_EQ(out[0], i + 1);
  }
  ASSERT_TRUE(loop.Read(out.data(), 640));
  EXPECT_EQ(out[0], 0);  // empty: silence
  // A longer frame is cut to the read length; emptying keeps the prefill used up.
  std::vector<int16_t> longer(400, 9);
  loop.Write(longer.data(), 800);
  loop.Write(longer.data(), 800);
  loop.Clear();
  EXPECT_EQ(loop.GetQueuedCount(), 0);
  loop.Write(longer.data(), 800);
  ASSERT_TRUE(loop.Read(out.data(), 640));
  EXPECT_EQ(out[319], 9);
}
