// The media audio driver with a memory-backed device, both modes.
#include <trunkhost/ivpmedia/ivpMediaAudioDriver.h>

#include <gtest/gtest.h>

#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include <testsupport/gatedLog.h>
#include <testsupport/soapPeers.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The caller owns the returned frame. Only the first of the two payload bytes is set; it carries n
// as the frame's identity, so numbers must stay within 0 to 255 to be told apart.
ivp_frame* Numbered(int n)
{
  ivp_frame* f = new_ivp_frame(1);
  f->data_offset = IVP_MINI_HEADER_SIZE;
  f->length = IVP_MINI_HEADER_SIZE + 2;
  f->data[IVP_MINI_HEADER_SIZE] = uint8_t(n);
  return f;
}

// A device in memory: captured frames are taken from a list, played frames
// are kept.
class MemoryDriver : public IVPMediaAudioDriver {
 public:
  // Stop has to come first, while the overrides and the members they use still exist. The frames
  // nobody read are still owned by the list and are released afterwards.
  ~MemoryDriver() override
  {
    Stop();
    for (ivp_frame* f : captured)
      destroy_ivp_frame(f, 501);
  }
  // The comma operator counts the attempt even when the open is set to fail, then returns the
  // flag.
  bool OpenInputDevice() override { return ++opened, inputOk; }
  bool OpenOutputDevice() override { return ++opened, outputOk; }
  void CloseInputDevice() override { ++closed; }
  void CloseOutputDevice() override { ++closed; }
  int32_t GetInputBufferSize() override { return 3840; }
  ivp_frame* ReadFromDevice() override
  {
    // In threaded mode the driver's thread takes frames here while the test polls Pending, so both
    // go through the lock.
    TsaLockGuard hold(lock);
    if (captured.empty())
      return nullptr;
    ivp_frame* f = captured.front();
    captured.pop_front();
    return f;
  }
  int32_t WriteToDevice(ivp_frame* frame) override
  {
    TsaLockGuard hold(lock);
    // The number is copied out before the frame is destroyed, since this call takes ownership of
    // it.
    played.push_back(frame->data[IVP_MINI_HEADER_SIZE]);
    destroy_ivp_frame(frame, 502);
    // An arbitrary value that differs from the 1 a queued write returns, so a test can tell which
    // path answered.
    return 7;
  }
  size_t Pending()
  {
    TsaLockGuard hold(lock);
    return captured.size();
  }
  std::vector<int> Played()
  {
    TsaLockGuard hold(lock);
    return played;
  }

  TsaMutex lock;
  std::deque<ivp_frame*> captured;
  std::vector<int> played;
  bool inputOk = true, outputOk = true;
  std::atomic<int> opened{0}, closed{0};
};

// Polls for about two seconds at most (400 sleeps of 5 ms). The condition is evaluated once more
// for the result, so it must stay true once reached.
bool WaitFor(const std::function<bool()>& done)
{
  for (int i = 0; i < 400 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

TEST(IvpMediaAudioDriver, BaseCannotStartAndStartsOnce)
{
  IVPMediaAudioDriver base;
  EXPECT_FALSE(base.Start(false));
  EXPECT_FALSE(base.IsRunning());
  EXPECT_EQ(base.ReadFrame(), nullptr);
  EXPECT_EQ(base.GetSamplingRate(16000), 48000);
  EXPECT_EQ(base.GetInputBufferTime(), -1);

  testsupport::LogCapture log;
  MemoryDriver d;
  // 3840 bytes are 1920 16-bit samples, and 1920 / 48000 s is 40 ms.
  EXPECT_EQ(d.GetInputBufferTime(), 40) << "3840 bytes at 48000 Hz";
  EXPECT_TRUE(d.Start(false));
  EXPECT_FALSE(d.Start(false));
  EXPECT_EQ(log.Count("IVPMediaAudioDriver service already started"), 1);
  EXPECT_TRUE(d.Stop());
  // One close for the input and one for the output.
  EXPECT_EQ(d.closed.load(), 2);

  MemoryDriver noOutput;
  noOutput.outputOk = false;
  EXPECT_FALSE(noOutput.Start(true));
  EXPECT_EQ(noOutput.closed.load(), 1) << "the input closed again";
}

TEST(IvpMediaAudioDriver, UnthreadedCallsTheDevice)
{
  MemoryDriver d;
  // Filled before Start, so no lock is needed yet.
  d.captured.push_back(Numbered(1));
  ASSERT_TRUE(d.Start(false));
  ivp_frame* f = d.ReadFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(d.WriteFrame(f), 7) << "the device's result";
  EXPECT_EQ(d.Played(), std::vector<int>{1});
  EXPECT_EQ(d.ReadFrame(), nullptr);
}

TEST(IvpMediaAudioDriver, ThreadedQueuesHoldSeventeen)
{
  testsupport::LogCapture log;
  MemoryDriver d;
  // One frame more than the queue holds, all in place before the thread starts, so exactly one
  // drop is expected.
  for (int n = 1; n <= 18; ++n)
    d.captured.push_back(Numbered(n));
  ASSERT_TRUE(d.Start(true));
  // Both conditions can already hold when frame 18 has left the device but is not yet queued, so
  // the wait for the logged drop must follow before the queue is read.
  ASSERT_TRUE(WaitFor([&] { return d.Pending() == 0 && d.GetReadCount() == 17; }));
  // The drop is logged once the queue's lock is released.
  EXPECT_TRUE(WaitFor([&] { return log.Count("Read overflow") == 1; }));
  std::vector<int> seen;
  while (ivp_frame* f = d.ReadFrame()) {
    seen.push_back(f->data[IVP_MINI_HEADER_SIZE]);
    destroy_ivp_frame(f, 503);
  }
  std::vector<int> expected;
  for (int n = 2; n <= 18; ++n)
    expected.push_back(n);
  EXPECT_EQ(seen, expected) << "the oldest went";

  // Threaded writes return 1 rather than the device's 7, because the driver's thread hands the
  // frames to the device later.
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(d.WriteFrame(Numbered(n)), 1);
  ASSERT_TRUE(WaitFor([&] { return d.Played().size() == 3; }));
  EXPECT_EQ(d.Played(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(d.Stop());
  EXPECT_FALSE(d.IsRunning());
  // Checked without waiting: the devices must already be closed when Stop returns.
  EXPECT_EQ(d.closed.load(), 2) << "the thread closed the devices";
}

// A device whose every captured frame comes with a mixed read of the media
// state, as a back end's callback does; the frames overflow the read queue,
// which the driver thread logs.
class MixingDriver : public IVPMediaAudioDriver {
 public:
  ~MixingDriver() override { Stop(); }
  bool OpenInputDevice() override { return true; }
  bool OpenOutputDevice() override { return true; }
  // Never reports an empty device, and the test never calls ReadFrame, so the read queue fills
  // after 17 frames and overflows from then on.
  ivp_frame* ReadFromDevice() override
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // 1920 bytes are 960 samples, the 20 ms at 48000 Hz that the test configures.
    uint8_t pcm[1920];
    if (ivpmedia_read_mixed_audio(GetAudioProcessor(), pcm, sizeof(pcm)) >= 0)
      ++mixedReads;
    return Numbered(0);
  }
  std::atomic<int> mixedReads{0};
};

TEST(IvpMediaAudioDriver, MixedReadsGoOnWhileTheLogStreamIsHeld)
{
  testsupport::LogCapture log;
  testsupport::GatedLog& gate = testsupport::GatedLog::Get();
  testsupport::GatedLog::MakeCurrent();
  ivpmedia_direct_ap* ap = ivpmedia_direct_ap_create();
  ASSERT_TRUE(config_audio_processing(ap, true, 20, 48000, 16000, 0x40, 0, 0, 20, 80, 300, 1, 0));
  MixingDriver d;
  d.SetAudioProcessor(ap);
  gate.Hold();  // another thread's log line holds the stream
  ASSERT_TRUE(d.Start(true));
  // By the 50th mixed read at least 49 frames have been returned and only 17 fit the queue, so
  // overflows have occurred while the stream was held.
  EXPECT_TRUE(WaitFor([&] { return d.mixedReads.load() >= 50; }));
  // A line that could not be written counts as either pending or dropped, so the sum covers both.
  const uint64_t handed = FCLogger::Instance(0).GetHandOverPending() + FCLogger::Instance(0).GetHandOverDropped();
  EXPECT_GT(handed, 0u) << "the overflow lines wait for the stream";
  gate.Release();
  EXPECT_TRUE(d.Stop());
  EXPECT_TRUE(WaitFor([&] { return FCLogger::Instance(0).GetHandOverPending() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return log.Count("Read overflow") > 0; }));
  // Destroyed only after Stop, because the driver's thread reads mixed audio from it.
  ivpmedia_direct_ap_destroy(ap);
}

}  // namespace
