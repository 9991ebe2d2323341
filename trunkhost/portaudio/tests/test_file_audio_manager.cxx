// The file audio back end with real files in the current folder: a tone read
// from one file by one connection, carried by the media path to a second
// connection and recorded into another file; wrapping, empty and refused
// inputs, WAV files through libsndfile, failed writes, names, port limits.
#include <trunkhost/portaudio/fileAudioManager.h>

#include <trunkhost/ivpFrame.h>

#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include "audioManagerTestSupport.h"

#include <sndfile.h>

#include <testsupport/waitFor.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <functional>
#include <thread>

namespace {

using audiotest::Heard;
using audiotest::kRate;
using audiotest::Listen;
using audiotest::Report;
using audiotest::Rms;
using audiotest::TakeReports;
using audiotest::Tone;
using audiotest::Wire;

std::string Pcm(const std::vector<int16_t>& samples)
{
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

std::vector<int16_t> Samples(const std::string& bytes, size_t from = 0)
{
  std::vector<int16_t> out(bytes.size() > from ? (bytes.size() - from) / 2 : 0);
  if (!out.empty())
    std::memcpy(out.data(), bytes.data() + from, out.size() * 2);
  return out;
}

void Le32(std::string& s, uint32_t v)
{
  for (int i = 0; i < 4; ++i)
    s.push_back(char((v >> (8 * i)) & 0xFF));
}

// A mono 16-bit WAV file with a chunk of loud bytes between "fmt " and
// "data", written by hand (libsndfile puts nothing there).
std::string WavWithChunkBeforeData(const std::vector<int16_t>& samples)
{
  const std::string data = Pcm(samples);
  const std::string junk(400, char(0x7F));
  std::string s = "RIFF";
  Le32(s, uint32_t(4 + 24 + 8 + junk.size() + 8 + data.size()));
  s += "WAVEfmt ";
  Le32(s, 16);
  s += std::string("\x01\x00\x01\x00", 4);
  Le32(s, kRate);
  Le32(s, kRate * 2);
  s += std::string("\x02\x00\x10\x00", 4);
  s += "LIST";
  Le32(s, uint32_t(junk.size()));
  s += junk;
  s += "data";
  Le32(s, uint32_t(data.size()));
  return s + data;
}

bool WriteWav(const std::string& path, int channels, const std::vector<int16_t>& samples)
{
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr)
    return false;
  if (!samples.empty())
    sf_write_short(f, samples.data(), sf_count_t(samples.size()));
  sf_close(f);
  return true;
}

class FileAudioManagerTest : public audiotest::SettingsFolder {
 protected:
  void TearDown() override
  {
    FileAudioManager::FailNextWrites(0);
    manager.reset();
    for (ivpmedia_direct_ap* ap : {sender, receiver})
      ivpmedia_direct_ap_destroy(ap);
    audiotest::SettingsFolder::TearDown();
  }
  void Start(const std::string& settings)
  {
    Settings(settings);
    manager = std::make_unique<FileAudioManager>();
    ASSERT_TRUE(audiotest::JoinPair(sender, receiver, wire));
    ASSERT_TRUE(manager->RegisterIvpConnection(1, sender, 0, 0));
    ASSERT_TRUE(manager->RegisterIvpConnection(2, receiver, 0, 0));
  }
  bool Route(uint64_t token, int32_t device, int32_t port, bool playback, int32_t level = 100)
  {
    return manager->SetConnectionAudioRoute(token, 0, 112, device, port, playback, level);
  }
  // Capture port 0 into playback port 0 for a while and until `enough`
  // holds (the audio runs in real time: a loaded machine needs longer),
  // then both closed.
  void Loop(int ms, const std::function<bool()>& enough)
  {
    ASSERT_TRUE(Route(1, 1, 0, false));
    ASSERT_TRUE(Route(2, 1, 0, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    EXPECT_TRUE(testsupport::WaitFor(enough, kLoadedMs));
    EXPECT_TRUE(manager->ClearAllRoutes());
  }
  // The size of a file in the folder; 0 when it is missing.
  size_t SizeOf(const std::string& name) { return testsupport::TempFolder::Read(File(name)).size(); }
  // The blocks with sound in a recording whose samples start at byte from:
  // on a loaded machine a stalled thread records silence for a while.
  size_t SoundingBlocks(const std::string& name, size_t from)
  {
    return Listen(Samples(testsupport::TempFolder::Read(File(name)), from)).blocks;
  }
  static constexpr int kLoadedMs = 30000;
  static void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  ivpmedia_direct_ap* sender = ivpmedia_direct_ap_create();
  ivpmedia_direct_ap* receiver = ivpmedia_direct_ap_create();
  Wire wire;
  std::unique_ptr<FileAudioManager> manager;
};

TEST_F(FileAudioManagerTest, ToneFromOneFileIsRecordedIntoAWavFile)
{
  ASSERT_TRUE(testsupport::TempFolder::Write(File("in1.pcm"), Pcm(Tone(kRate, 1000, 8000))));
  Start("nbrInputFileChannels=2\nnbrOutputFileChannels=2\noutputFile=rec.wav\n");
  Loop(1200, [&] { return SizeOf("rec1.wav") >= 44 + 960 * 40 * 2 && SoundingBlocks("rec1.wav", 44) >= 20; });
  EXPECT_EQ(manager->CaptureConfig().state.load(), StreamStatus_Stopped);

  SF_INFO info{};
  SNDFILE* f = sf_open(File("rec1.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.samplerate, kRate);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::vector<int16_t> recorded(size_t(info.frames));
  EXPECT_EQ(sf_read_short(f, recorded.data(), info.frames), info.frames);
  sf_close(f);
  const std::string bytes = testsupport::TempFolder::Read(File("rec1.wav"));
  EXPECT_EQ(bytes.substr(36, 4), "data");  // the audio starts at byte 44
  EXPECT_EQ(int64_t(bytes.size() - 44), info.frames * 2);
  EXPECT_EQ(info.frames % 960, 0);
  ASSERT_GE(info.frames, 960 * 40);
  const Heard heard = Listen(recorded);
  EXPECT_GE(heard.blocks, 20u);
  EXPECT_NEAR(heard.frequency, 1000, 60);
  EXPECT_NEAR(heard.level, 8000 / std::sqrt(2.0), 1500);
}

TEST_F(FileAudioManagerTest, InputsWrapAndAChunkBeforeTheDataIsSkipped)
{
  testsupport::LogCapture log(0xFF);
  // 1.5 cycles of tone: every block wraps once, at a tone period boundary.
  ASSERT_TRUE(testsupport::TempFolder::Write(File("clip1.wav"), WavWithChunkBeforeData(Tone(1440, 1000, 6000))));
  Start("nbrInputFileChannels=2\nnbrOutputFileChannels=2\ninputFile=clip.wav\n");
  Loop(800, [&] {
    return log.Count("End of File Reached") >= 20 && SizeOf("out1.pcm") >= kRate && SoundingBlocks("out1.pcm", 0) >= 10;
  });
  EXPECT_GE(log.Count("End of File Reached"), 20);
  const std::vector<int16_t> recorded = Samples(testsupport::TempFolder::Read(File("out1.pcm")));
  ASSERT_GE(recorded.size(), size_t(kRate / 2));
  const Heard heard = Listen(recorded);
  EXPECT_GE(heard.blocks, 10u);
  EXPECT_NEAR(heard.frequency, 1000, 60);
  EXPECT_NEAR(heard.level, 6000 / std::sqrt(2.0), 1200);  // no 0x7F7F bursts from the chunk
  for (int16_t v : recorded)
    ASSERT_LT(std::abs(v), 20000);
}

TEST_F(FileAudioManagerTest, InputsWithoutAudioOrInTheWrongFormat)
{
  const struct {
    const char* setting;
    const char* file;
    int channels;  // 0: raw bytes, written as they stand
    const char* logged;
  } cases[] = {
      {"", "in1.pcm", 0, "holds no audio"},
      {"inputFile=head.wav\n", "head1.wav", 1, "holds no audio"},
      {"inputFile=st.wav\n", "st1.wav", 2, "is not mono 16-bit at 48000 Hz"},
      {"inputFile=none.pcm\n", "", 0, "-FILE_IO- cannot open the capture file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testsupport::LogCapture log(0xFF);
    if (c.channels == 0 && *c.file != '\0') {
      ASSERT_TRUE(testsupport::TempFolder::Write(File(c.file), ""));
    } else if (c.channels > 0) {
      ASSERT_TRUE(WriteWav(File(c.file), c.channels, Tone(c.channels == 1 ? 0 : 9600, 500, 4000)));
    }
    Start(std::string("nbrInputFileChannels=2\n") + c.setting);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Route(1, 1, 0, false));
    ASSERT_TRUE(testsupport::WaitFor([&] { return log.Count(c.logged) > 0; }));
    Sleep(200);
    EXPECT_TRUE(Route(1, 1, 0, false, 0));
    const auto cycles =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() / 20;
    EXPECT_EQ(manager->CaptureConfig().state.load(), StreamStatus_Stopped);
    // Each 20 ms cycle tries the file once (an empty one wraps once), and
    // the failure is logged once for the streak. The I/O thread has ended:
    // every line it handed over is counted.
    EXPECT_LE(log.Count("End of File Reached"), 2 * cycles + 5) << cycles << " cycles";
    EXPECT_EQ(log.Count(c.logged), 1);
    ivpmedia_statistics sent{};
    ivpmedia_get_statistics(sender, &sent, false);
    EXPECT_EQ(sent.sent, 0u);
    manager.reset();
  }
}

TEST_F(FileAudioManagerTest, AFailedWriteKeepsTheRecordingSoFar)
{
  testsupport::LogCapture log(0xFF);
  ASSERT_TRUE(testsupport::TempFolder::Write(File("in1.pcm"), Pcm(Tone(kRate, 700, 7000))));
  Start("nbrInputFileChannels=2\nnbrOutputFileChannels=2\n");
  ASSERT_TRUE(Route(1, 1, 0, false));
  ASSERT_TRUE(Route(2, 1, 0, true));
  // The recording holds the tone before a write fails (a stalled thread
  // records silence for a while, and the tone takes a while to come
  // through on a loaded machine).
  Sleep(600);
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return SizeOf("out1.pcm") > 960 * 2 * 10 && SoundingBlocks("out1.pcm", 0) >= 5; }, kLoadedMs));
  const std::string before = testsupport::TempFolder::Read(File("out1.pcm"));
  FileAudioManager::FailNextWrites(1);
  Sleep(300);
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        return log.Count("problem writing file!! channelIdx=0") == 1 &&
            SizeOf("out1.pcm") > before.size() + 960 * 2 * 5;
      },
      kLoadedMs));
  EXPECT_TRUE(manager->ClearAllRoutes());
  EXPECT_EQ(log.Count("problem writing file!! channelIdx=0"), 1);
  const std::string after = testsupport::TempFolder::Read(File("out1.pcm"));
  ASSERT_GT(before.size(), 960u * 2 * 10);
  EXPECT_GT(after.size(), before.size() + 960 * 2 * 5);
  EXPECT_EQ(after.compare(0, before.size(), before), 0);
  EXPECT_GE(Listen(Samples(before)).blocks, 5u);
}

// A recording file that cannot be made (its name taken by a folder, which
// stops root too) is named at level 2 with its full path and the reason,
// once while it stays so; the port's route stays and nothing is recorded.
TEST_F(FileAudioManagerTest, ARecordingFileThatCannotBeMadeIsNamed)
{
  const struct {
    const char* setting;
    const char* file;
  } cases[] = {{"", "out1.pcm"}, {"outputFile=rec.wav\n", "rec1.wav"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testsupport::LogCapture log(0xFF);
    ASSERT_EQ(::mkdir(File(c.file).c_str(), 0700), 0);
    Start(std::string("nbrOutputFileChannels=2\n") + c.setting);
    ASSERT_TRUE(Route(2, 1, 0, true));
    const std::string line = "-FILE_IO- cannot make the recording file \"" + FileAudioManager::InCurrentFolder(c.file) +
        "\" of output port 0: ";
    ASSERT_TRUE(testsupport::WaitFor([&] { return log.Count(line) > 0; })) << log.Text();
    Sleep(200);
    EXPECT_TRUE(manager->ClearAllRoutes());
    EXPECT_EQ(log.Count(line), 1);
    EXPECT_EQ(log.Count("Trace:2\tGeneral FilePlaybackThread() -FILE_IO- cannot make the recording file"), 1)
        << log.Text();
    if (std::string(c.file) == "out1.pcm") {
      EXPECT_EQ(log.Count(line + "Is a directory"), 1) << log.Text();
    }
    manager.reset();
    ::rmdir(File(c.file).c_str());
  }
}

// A capture file that cannot be opened (missing, as a capture port's file
// named by inputFile may be) or that is not mono 16-bit at the driver rate is
// named at level 2 with its full path and the reason, once while it stays
// so; the port's route stays and sends nothing.
TEST_F(FileAudioManagerTest, ACaptureFileThatCannotBeUsedIsNamed)
{
  const struct {
    const char* setting;
    const char* file;
    int channels;  // -1: no file
    const char* reason;
  } cases[] = {
      {"", "in1.pcm", -1, ": No such file or directory"},
      {"inputFile=tone.wav\n", "tone1.wav", -1, ": System error : No such file or directory."},
      {"inputFile=st.wav\n", "st1.wav", 2, " is not mono 16-bit at 48000 Hz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testsupport::LogCapture log(0xFF);
    if (c.channels > 0) {
      ASSERT_TRUE(WriteWav(File(c.file), c.channels, Tone(9600, 500, 4000)));
    }
    Start(std::string("nbrInputFileChannels=2\n") + c.setting);
    ASSERT_TRUE(Route(1, 1, 0, false));
    const std::string line = std::string("Trace:2\tGeneral FileCaptureThread() -FILE_IO- ") +
        (c.channels < 0 ? "cannot open the capture file \"" : "the capture file \"") +
        FileAudioManager::InCurrentFolder(c.file) + "\" of input port 0" + c.reason;
    ASSERT_TRUE(testsupport::WaitFor([&] { return log.Count(line) > 0; })) << log.Text();
    Sleep(200);
    EXPECT_TRUE(manager->ClearAllRoutes());
    EXPECT_EQ(log.Count(line), 1) << log.Text();
    ivpmedia_statistics sent{};
    ivpmedia_get_statistics(sender, &sent, false);
    EXPECT_EQ(sent.sent, 0u);
    manager.reset();
    ::unlink(File(c.file).c_str());
  }
}

TEST_F(FileAudioManagerTest, PortsDevicesAndStreamLimits)
{
  testsupport::LogCapture log(0xFF);
  Start("");
  // Defaults: eight inputs, no outputs.
  EXPECT_FALSE(Route(2, 1, 0, true));
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{10, 24, 1}}));
  EXPECT_FALSE(Route(2, 1, 8, false));
  EXPECT_FALSE(Route(2, 1, -1, false));
  EXPECT_FALSE(Route(99, 1, 0, false));
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{10, 24, 2}, {10, 24, 2}, {10, 15, 0}}));
  // Device 8 is not below the eight channels: the open fails quietly.
  EXPECT_FALSE(Route(1, 8, 0, false));
  EXPECT_TRUE(TakeReports().empty());
  manager.reset();

  Start("nbrInputFileChannels=64\nnbrOutputFileChannels=1\n");
  EXPECT_TRUE(Route(1, 1, 63, false));
  EXPECT_FALSE(Route(2, 1, 64, false));
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{10, 24, 2}}));
  EXPECT_FALSE(manager->OpenStream(112, 1, 1, kRate, 960));
  EXPECT_EQ(log.Count("OpenStream() Error: -FILE_IO- File IO thread already started !!"), 1);
  // One output channel: device 1 is not below it, refused without a report.
  const int before = log.Count("OpenStream() -FILE_IO- dir=2");
  EXPECT_FALSE(Route(2, 1, 0, true));
  EXPECT_TRUE(TakeReports().empty());
  EXPECT_EQ(log.Count("OpenStream() -FILE_IO- dir=2"), before + 1);
  EXPECT_EQ(log.Count("FILE_IO- FAILURE"), 0);
  // More frames per buffer than a frame holds, or other directions.
  EXPECT_FALSE(manager->OpenStream(112, 2, 0, kRate, 1540));
  EXPECT_FALSE(manager->OpenStream(112, 3, 0, kRate, 960));
  EXPECT_FALSE(manager->CloseStream(3));
  EXPECT_TRUE(manager->CloseStream(2));  // nothing to close
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{21, 46, 0}, {21, 28, 0}, {22, 28, 0}, {22, 37, 0}}));
  // Removing the last route closes the stream and its files.
  EXPECT_TRUE(Route(1, 1, 63, false, 0));
  EXPECT_EQ(manager->CaptureConfig().state.load(), StreamStatus_Stopped);
  EXPECT_EQ(log.Count("FileCaptureThread() finishes"), 1);
}

TEST_F(FileAudioManagerTest, FileNamesStayInTheCurrentFolder)
{
  testsupport::LogCapture log(0xFF);
  const struct {
    const char* settings;
    bool playback;
    int32_t channel;
    const char* name;
    bool refused;
  } cases[] = {
      {"", false, 2, "in3.pcm", false},
      {"", true, 0, "out1.pcm", false},
      {"inputFile=talk.wav\n", false, 1, "talk2.wav", false},
      {"outputFile=rec\n", true, 0, "rec1.pcm", false},
      {"outputFile=a.b.c\n", true, 0, "a1.b", false},
      {"inputFile=../x\n", false, 0, "in1.pcm", true},
      {"inputFile=/tmp/abs.pcm\n", false, 0, "in1.pcm", true},
      {"outputFile=a/b\n", true, 3, "out4.pcm", true},
  };
  for (const auto& c : cases) {
    Settings(c.settings);
    const int logged = log.Count("is not a plain file name");
    EXPECT_EQ(FileAudioManager::FileName(c.playback, c.channel), c.name) << c.settings;
    EXPECT_EQ(log.Count("is not a plain file name"), logged + (c.refused ? 1 : 0)) << c.settings;
  }
}

}  // namespace
