// The media engine's patch thread: frame room for the payload header, the
// slow-read log, failed sink writes and the idle mode.
#include <mediaengine/mediaPatch.h>

#include <testsupport/soapPeers.h>
#include <testsupport/waitFor.h>

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>

#include <opal/mediastrm.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr PINDEX kDataSize = 320;

const OpalMediaFormat& Pcm()
{
  static const OpalAudioFormat f("MediaPatchTestPCM", RTP_DataFrame::MaxPayloadType, "", 16, 160, 1, 1, 256, 8000);
  return f;
}

// Everything the basekit logger writes while a test runs.
class LogText {
 public:
  static LogText& Get()
  {
    static LogText* text = new LogText;  // kept: a late thread may still log
    return *text;
  }
  void Append(const std::string& s)
  {
    TsaLockGuard guard(mutex);
    text += s;
  }
  // Hands over the text gathered so far and empties the store in one locked step, so a test counts
  // just the messages logged since the previous Take.
  std::string Take()
  {
    TsaLockGuard guard(mutex);
    return std::exchange(text, std::string());
  }

 private:
  TsaMutex mutex;
  std::string text;
};

class CapturingDialog : public FCThrowableDialog {
 public:
  // The message reaches LogText when the dialog is destroyed, so it is appended whole and text
  // from two threads cannot mix inside one message.
  ~CapturingDialog() override { LogText::Get().Append(text.str()); }
  operator std::ostream&() override { return text; }

 private:
  std::ostringstream text;
};

int CountOf(const std::string& text, const std::string& what)
{
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Numbered frames of kDataSize bytes; frame slowAt takes 60 ms to read.
// Records the payload room of every frame it is asked to fill.
class NumberSource : public OpalMediaStream {
 public:
  // A negative n makes the source endless. The default slow of -1 matches no frame, since indexes
  // start at 0.
  explicit NumberSource(int n, int slow = -1) : OpalMediaStream(Pcm(), 1, true), count(n), slowAt(slow)
  {
    SetDataSize(kDataSize);
  }
  bool IsSynchronous() const override { return false; }
  bool ReadPacket(RTP_DataFrame& packet) override
  {
    {
      // The room is noted before the base class reads, because that read may change the payload
      // size. The lock ends with this block, so Rooms() does not have to wait out a slow read.
      TsaLockGuard guard(mutex);
      rooms.push_back(packet.GetPayloadSize());
    }
    return OpalMediaStream::ReadPacket(packet);
  }
  bool ReadData(BYTE* data, PINDEX size, PINDEX& length) override
  {
    // Counted before the end check, so the read that fails is included: a source of 12 frames
    // drained to its end shows 13 reads.
    ++reads;
    if (!isOpen || (count >= 0 && next >= count))
      return false;
    const int index = next++;
    // The 1 ms pause also keeps an endless source from spinning.
    PThread::Sleep(PTimeInterval(index == slowAt ? 60 : 1));
    std::memset(data, 0, static_cast<size_t>(size));
    // The index travels in the first four bytes, where the sink picks it up again. Growing the
    // payload at its end leaves it intact.
    std::memcpy(data, &index, sizeof(index));
    length = size;
    return true;
  }
  std::vector<PINDEX> Rooms()
  {
    TsaLockGuard guard(mutex);
    return rooms;
  }
  int count;
  int slowAt;
  std::atomic<int> next{0};
  std::atomic<int> reads{0};
  TsaMutex mutex;
  std::vector<PINDEX> rooms;
};

// Records the index of every frame written; fails the writes of the frames in failing.
class PatchRecordingSink : public OpalMediaStream {
 public:
  explicit PatchRecordingSink(std::vector<int> fail = {}) : OpalMediaStream(Pcm(), 1, false), failing(std::move(fail))
  {}
  bool IsSynchronous() const override { return false; }
  bool WriteData(const BYTE* data, PINDEX length, PINDEX& written) override
  {
    written = 0;
    int index;
    std::memcpy(&index, data, sizeof(index));
    TsaLockGuard guard(mutex);
    // Noted before the failure check, so Sizes() also covers refused frames, while received holds
    // the accepted ones.
    sizes.push_back(length);
    for (int f : failing)
      if (f == index)
        return false;
    received.push_back(index);
    written = length;
    return true;
  }
  // Returns a copy made under the lock, so a test can poll while the patch thread is still
  // writing.
  std::vector<int> Received()
  {
    TsaLockGuard guard(mutex);
    return received;
  }
  std::vector<PINDEX> Sizes()
  {
    TsaLockGuard guard(mutex);
    return sizes;
  }
  std::vector<int> failing;
  TsaMutex mutex;
  std::vector<int> received;
  std::vector<PINDEX> sizes;
};

class MediaPatch : public ::testing::Test {
 protected:
  void SetUp() override
  {
    FCErrorFramework::Instance().Init(0xFFFF, logFile.c_str(), 0, 50000000, 2, 0);
    factory.MakeCurrent();
    FCLogger& logger = FCLogger::Instance(0);
    // The tests take the log right after the patch thread has ended, so messages must be written
    // by the thread that logs them and not queued for later.
    logger.SetNonThreaded();
    logger.SetLevel(0xFFFFFFFFu);
    // Drops whatever the setup or an earlier test left behind, which would upset the message
    // counts.
    LogText::Get().Take();
  }
  void TearDown() override { FCLogger::Instance(0).SetLevel(0u); }

  FCThrowableDialogFactory<CapturingDialog> factory;
  testsupport::TempFolder logFolder;  // removed with the log file after the test
  // Its initialiser calls logFolder, so it must stay declared after it.
  std::string logFile = logFolder.File("media_patch_test.log");
};

}  // namespace

TEST_F(MediaPatch, RoomForTheHeaderSlowReadLoggedOnceAndAFailedWriteDropsOnlyItsFrame)
{
  // Frames 0 to 11, with frame 4 slow. The sink refuses frames 2 and 3, apart from the slow one,
  // so the two effects can be told apart.
  NumberSource source(12, 4);
  PatchRecordingSink sink({2, 3});
  ASSERT_TRUE(source.Open());
  ASSERT_TRUE(sink.Open());
  auto* patch = new XambOpalMediaPatch(source);  // owned by the source
  ASSERT_TRUE(patch->AddSink(&sink));
  // A filter that grows the frame, as the payload header filter does.
  patch->AddFilter(PNotifier([](PObject& obj, INT) {
    auto& frame = dynamic_cast<RTP_DataFrame&>(obj);
    frame.SetPayloadSize(frame.GetPayloadSize() + 10);
  }));
  patch->Start();
  ASSERT_TRUE(patch->WaitForTermination(PTimeInterval(0, 20)));  // the source ran dry

  // The first read is checked as well, before the filter has run once, so the 10 spare bytes must
  // come from the patch and not from a frame the filter has already grown.
  for (PINDEX room : source.Rooms())
    EXPECT_EQ(room, kDataSize + 10);
  // Frame 4 arriving after two refusals shows that a failed write neither ends the thread nor
  // detaches the sink.
  EXPECT_EQ(sink.Received(), (std::vector<int>{0, 1, 4, 5, 6, 7, 8, 9, 10, 11}));
  for (PINDEX size : sink.Sizes())
    EXPECT_EQ(size, kDataSize + 10);
  EXPECT_EQ(patch->GetDroppedFrames(), 2u);

  const std::string log = LogText::Get().Take();
  EXPECT_EQ(CountOf(log, "MediaPatch: ReadPacket Too Slow"), 1) << log;
  const size_t at = log.find("MediaPatch: ReadPacket Too Slow");
  ASSERT_NE(at, std::string::npos);
  // strtol skips blanks and reads the number that follows the message, in microseconds. The bound
  // of 59000 leaves 1 ms of slack under the 60 ms sleep.
  const long micros = std::strtol(log.c_str() + at + std::strlen("MediaPatch: ReadPacket Too Slow"), nullptr, 10);
  EXPECT_GE(micros, 59000);
  EXPECT_EQ(CountOf(log, "MediaPatch: Thread started >"), 1);
  EXPECT_EQ(CountOf(log, "MediaPatch: Thread ended for "), 1);
  source.Close();
}

TEST_F(MediaPatch, EndsAfterTheNextFrameOnceTheLastSinkIsGone)
{
  // An endless source, so running dry cannot be what ends the thread.
  NumberSource source(-1);
  PatchRecordingSink sink;
  source.Open();
  sink.Open();
  auto* patch = new XambOpalMediaPatch(source);
  ASSERT_TRUE(patch->AddSink(&sink));
  patch->Start();
  // Three delivered frames prove the thread is in its read loop before the sink is taken away.
  ASSERT_TRUE(testsupport::WaitFor([&] { return sink.Received().size() >= 3; }));
  patch->RemoveSink(&sink);
  ASSERT_TRUE(patch->WaitForTermination(PTimeInterval(0, 20)));
  EXPECT_EQ(CountOf(LogText::Get().Take(), "MediaPatch: sinks len == 0 exiting "), 1);
  source.Close();
}

TEST_F(MediaPatch, IdlePatchNeverReadsAndEndsWhenItsLastSinkGoes)
{
  NumberSource source(-1);
  PatchRecordingSink first, second;
  source.Open();
  first.Open();
  second.Open();
  auto* patch = new XambOpalMediaPatch(source);
  ASSERT_TRUE(patch->AddSink(&first));
  ASSERT_TRUE(patch->AddSink(&second));
  // Set before Start, so the thread has no chance to read a frame first.
  patch->SetIdle(true);
  patch->Start();
  // At about 1 ms a frame, a patch that did read would have made dozens of reads by now.
  PThread::Sleep(PTimeInterval(50));
  patch->RemoveSink(&first);
  EXPECT_FALSE(patch->WaitForTermination(PTimeInterval(50)));  // one sink is left
  patch->RemoveSink(&second);
  // Woken by the removal: well within the 20 ms poll plus scheduling.
  EXPECT_TRUE(patch->WaitForTermination(PTimeInterval(0, 5)));
  EXPECT_EQ(source.reads, 0);
  EXPECT_TRUE(source.Rooms().empty());
  const std::string log = LogText::Get().Take();
  // The idle mode ends without the closing message that the first test finds after a reading run.
  EXPECT_EQ(CountOf(log, "MediaPatch: Thread ended for "), 0) << log;
  source.Close();
}
