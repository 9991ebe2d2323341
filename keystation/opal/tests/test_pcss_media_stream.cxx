// The PC-sound media stream on a scripted channel: paused reads and writes,
// silence, pending buffer counts, device failures, and replacing the channel
// while a read waits in it.
#include <mediaengine/panelCore.h>
#include <mediaengine/pelmarinPcssConnection.h>
#include <mediaengine/soundChannel.h>

#include <codecs/pcmFormats.h>
#include <testsupport/waitFor.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace {

// A channel whose reads and writes succeed, fail, or wait until aborted.
class ScriptedChannel : public IVirtualVoiceChannel {
 public:
  explicit ScriptedChannel(std::atomic<int>* deleted = nullptr) : deleted(deleted) {}
  ~ScriptedChannel() override
  {
    if (deleted != nullptr)
      ++*deleted;
  }
  bool IsOpen() const override { return !closed; }
  bool Close() override
  {
    closed = true;
    return true;
  }
  bool Read(void* buffer, PINDEX length) override
  {
    ++reads;
    if (blockReads) {
      TsaUniqueLock<TsaMutex> lock(mutex);
      inRead = true;
      wake.wait(lock, [this] { return aborted; });
      inRead = false;
      m_lastReadCount = 0;
      return false;
    }
    if (failReads)
      return false;
    std::memset(buffer, 0x11, static_cast<size_t>(length));
    m_lastReadCount = length;
    return true;
  }
  bool Write(const void* data, PINDEX length) override
  {
    if (failWrites)
      return false;
    TsaLockGuard lock(mutex);
    const auto* bytes = static_cast<const BYTE*>(data);
    written.emplace_back(bytes, bytes + length);
    m_lastWriteCount = length;
    return true;
  }
  bool Abort() override
  {
    TsaLockGuard lock(mutex);
    aborted = true;
    wake.notify_all();
    return true;
  }
  bool SetBuffers(PINDEX size, PINDEX count) override
  {
    TsaLockGuard lock(mutex);
    buffers.emplace_back(size, count);
    return true;
  }
  bool GetVolumeStatistics(int&, int&, int&) override { return false; }
  bool SetAudioDetection(bool) override { return false; }

  std::vector<std::vector<BYTE>> Written()
  {
    TsaLockGuard lock(mutex);
    return written;
  }
  std::vector<std::pair<PINDEX, PINDEX>> Buffers()
  {
    TsaLockGuard lock(mutex);
    return buffers;
  }
  bool InRead()
  {
    TsaLockGuard lock(mutex);
    return inRead;
  }

  std::atomic<bool> failReads{false}, failWrites{false}, blockReads{false}, closed{false};
  std::atomic<int> reads{0};

 private:
  std::atomic<int>* deleted;
  TsaMutex mutex;
  std::condition_variable wake;
  bool aborted = false, inRead = false;
  std::vector<std::vector<BYTE>> written;
  std::vector<std::pair<PINDEX, PINDEX>> buffers;
};

class StreamRecordingCore : public IPanelCore {
 public:
  void AudioDeviceIssue(int code, int flag) override
  {
    TsaLockGuard lock(mutex);
    issues.emplace_back(code, flag);
  }
  std::vector<std::pair<int, int>> Issues()
  {
    TsaLockGuard lock(mutex);
    return issues;
  }

 private:
  TsaMutex mutex;
  std::vector<std::pair<int, int>> issues;
};

class PcssStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { IPanelCore::Install(&core); }
  void TearDown() override { IPanelCore::Install(nullptr); }

  std::unique_ptr<CPelmarinPcssMediaStream> Make(bool isSource, ScriptedChannel* channel, PINDEX buffers = 3)
  {
    auto stream = std::make_unique<CPelmarinPcssMediaStream>(GetOpalPCM16KHZ(), 1, isSource, buffers, channel);
    stream->SetPauseMs(20, 10);
    EXPECT_TRUE(stream->Open());
    return stream;
  }

  StreamRecordingCore core;
};

}  // namespace

TEST_F(PcssStreamTest, PausedReadsGiveTimedSilenceAndPendingBuffersReachTheNextRead)
{
  auto* channel = new ScriptedChannel;
  auto source = Make(true, channel);
  EXPECT_EQ(source->GetDataSize(), 640);
  EXPECT_EQ(channel->Buffers().back(), std::make_pair(PINDEX(640), PINDEX(3)));

  std::vector<BYTE> buffer(640, 0xAA);
  PINDEX length = -1;
  source->SetPaused(true);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(source->ReadData(buffer.data(), 640, length));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
  EXPECT_EQ(length, 0);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 640);
  EXPECT_EQ(channel->reads, 0);  // the device is left alone

  // A count of 0 changes nothing; 4 reaches the channel once, on the read.
  source->SetPaused(false);
  source->UpdateSoundChannelBuffer(0);
  source->UpdateSoundChannelBuffer(4);
  const size_t before = channel->Buffers().size();
  ASSERT_TRUE(source->ReadData(buffer.data(), 640, length));
  ASSERT_TRUE(source->ReadData(buffer.data(), 640, length));
  EXPECT_EQ(length, 640);
  ASSERT_EQ(channel->Buffers().size(), before + 1);
  EXPECT_EQ(channel->Buffers().back(), std::make_pair(PINDEX(640), PINDEX(4)));

  // A failed read pauses the stream quietly: the patch goes on, nothing is reported.
  channel->failReads = true;
  EXPECT_TRUE(source->ReadData(buffer.data(), 640, length));
  EXPECT_TRUE(source->IsPaused());
  EXPECT_TRUE(source->HasDeviceIssue());
  EXPECT_TRUE(core.Issues().empty());

  // A running source refuses writes; a closed stream ends its patch.
  source->SetPaused(false);
  PINDEX written = 0;
  EXPECT_FALSE(source->WriteData(buffer.data(), 640, written));
  source->Close();
  EXPECT_FALSE(source->ReadData(buffer.data(), 640, length));
}

TEST_F(PcssStreamTest, WritesOfSilenceMuteAndAFailingDevice)
{
  auto* channel = new ScriptedChannel;
  auto sink = Make(false, channel);
  const std::vector<BYTE> data(320, 0x22);
  PINDEX written = 0;

  ASSERT_TRUE(sink->WriteData(nullptr, 0, written));  // no data: one data-size block of zeros
  ASSERT_TRUE(sink->WriteData(data.data(), 320, written));
  EXPECT_EQ(written, 320);
  sink->SetMute(true);
  ASSERT_TRUE(sink->WriteData(data.data(), 320, written));
  EXPECT_EQ(written, 320);
  sink->SetMute(false);
  const auto blocks = channel->Written();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], std::vector<BYTE>(640, 0));
  EXPECT_EQ(blocks[1], data);
  EXPECT_EQ(blocks[2], std::vector<BYTE>(320, 0));  // muted: silence of the same length

  // A failing device pauses the stream and is reported once; later writes
  // wait 20 ms each and leave the device alone until a new channel comes.
  channel->failWrites = true;
  ASSERT_TRUE(sink->WriteData(data.data(), 320, written));
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(sink->IsPaused());
  EXPECT_TRUE(sink->HasDeviceIssue());
  channel->failWrites = false;
  ASSERT_TRUE(sink->WriteData(data.data(), 320, written));
  EXPECT_EQ(channel->Written().size(), 3u);
  EXPECT_EQ(core.Issues(), (std::vector<std::pair<int, int>>{{17, 1}}));

  auto* replacement = new ScriptedChannel;
  sink->SetSoundChannel(replacement);
  EXPECT_FALSE(sink->HasDeviceIssue());
  sink->SetPaused(false);
  ASSERT_TRUE(sink->WriteData(data.data(), 320, written));
  EXPECT_EQ(replacement->Written().size(), 1u);
  EXPECT_EQ(replacement->Buffers().back(), std::make_pair(PINDEX(640), PINDEX(3)));
}

TEST_F(PcssStreamTest, ReplacingTheChannelAbortsAWaitingReadAndDeletesItAfterTheReadLeaves)
{
  std::atomic<int> deleted{0};
  auto* first = new ScriptedChannel(&deleted);
  first->blockReads = true;
  auto source = Make(true, first);
  std::vector<BYTE> buffer(640);
  auto reader = std::async(std::launch::async, [&] {
    PINDEX length = 0;
    return source->ReadData(buffer.data(), 640, length);
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return first->InRead(); }));
  EXPECT_TRUE(source->IsReading());

  source->SetSoundChannel(nullptr);  // aborts the read, closes the channel
  EXPECT_TRUE(reader.get());  // the failed read turned the stream silent
  EXPECT_TRUE(source->IsPaused());
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(source->GetSoundChannel(), nullptr);

  // Without a channel a paused stream still reads silence; once running it stops.
  PINDEX length = 0;
  EXPECT_TRUE(source->ReadData(buffer.data(), 640, length));
  source->SetPaused(false);
  EXPECT_FALSE(source->ReadData(buffer.data(), 640, length));

  auto* second = new ScriptedChannel(&deleted);
  source->SetSoundChannel(second);
  EXPECT_TRUE(source->ReadData(buffer.data(), 640, length));
  EXPECT_EQ(length, 640);
  source.reset();
  EXPECT_EQ(deleted, 2);
}

TEST_F(PcssStreamTest, DataSizeIsAWholeNumberOfFramesPerPacket)
{
  struct Case {
    int frames;
    PINDEX asked;
    PINDEX expected;
  };
  // The connection asks for the network source's data size divided by its
  // frames per packet; the stream multiplies again.
  for (const Case& c : {Case{2, 1282, 1282}, Case{2, 1283, 1282}, Case{1, 640, 640}, Case{4, 2560, 2560}}) {
    SCOPED_TRACE(c.asked);
    auto sink = Make(false, new ScriptedChannel);
    sink->SetFramesPerPacket(c.frames);
    ASSERT_TRUE(sink->SetDataSize(c.asked / c.frames));
    EXPECT_EQ(sink->GetDataSize(), c.expected);
  }
}
