// The WAV endpoint: files play in a loop, parties name the play and record
// files, record files stay inside the allowed folders, and the program's
// "PCM-16KHZ" file format.
#include "localCallFixture.h"

#include <mediaengine/wavEndpoint.h>
#include <mediaengine/wavFileFormat.h>
#include <mediaengine/wavMediaStream.h>

#include <keystation/config.h>

#include <testsupport/soapPeers.h>
#include <testsupport/waitFor.h>
#include <testsupport/wavBytes.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using testsupport::WaitFor;
namespace fs = std::filesystem;

namespace {

// Sample i holds i + 1, so a value tells its place in the file, the jump from n back to 1 marks a
// loop, and 0 (silence) never occurs. Keep n at 32767 or less, or the cast wraps; the longest ramp
// here is 4410.
std::vector<int16_t> WavRamp(size_t n)
{
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<int16_t>(i + 1);
  return s;
}

void WriteWav(const std::string& path, unsigned rate, const std::vector<int16_t>& samples, bool extraChunks = false)
{
  // The stream is a temporary, so the file is flushed and closed before the function returns and
  // can be opened at once.
  std::ofstream(path, std::ios::binary) << testsupport::WavBytes(rate, 1, samples, extraChunks);
}

std::string ReadAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t Le(const std::string& b, size_t at, int bytes)
{
  uint32_t v = 0;
  // Runs from the highest byte down: 80 3E 00 00 gives 0, 0, 0x3E, then 0x3E80 = 16000. Without
  // the uint8_t cast a byte such as 0x80 could be sign-extended and fill the upper bits.
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | uint8_t(b[at + size_t(i)]);
  return v;
}

// The stream over a play file, unpaced.
std::unique_ptr<WavMediaStream> PlayStream(const std::string& path)
{
  auto stream = std::make_unique<WavMediaStream>(GetOpalPCM16KHZ(), 1, true, new PWAVFile(path.c_str()));
  stream->SetReadPacing(0);
  // An ASSERT cannot be used in a function that returns a value, so a failed open is recorded and
  // the stream is returned all the same.
  EXPECT_TRUE(stream->Open());
  return stream;
}

struct WavFixture : testing::Test {
  testsupport::LogCapture log;  // every level, as users run it when tracing
  testsupport::TempFolder dir;
  localcall::Audio audio;
  localcall::Manager manager;
  localcall::PcEndPoint* pc = new localcall::PcEndPoint(manager, audio);
  WavEndpoint* wav = new WavEndpoint(manager);

  std::string Path(const std::string& name) const { return dir.File(name); }
  void SetUp() override
  {
    fs::create_directories(Path("sounds"));
    // Only the subfolder is allowed, which leaves the temporary folder itself as a place where
    // recording must be refused.
    wav->SetRecordFolders({PString(Path("sounds"))});
  }
  // Runs a call to party until the stand-in has heard `frames` frames.
  void Play(const std::string& party, size_t frames)
  {
    // Taken before the call starts, so the last wait sees this call's clearing and not that of an
    // earlier one.
    const int cleared = manager.cleared;
    PString token;
    ASSERT_TRUE(manager.SetUpCall("pc:dev", party, token)) << party;
    // The frame count runs on across calls, so `frames` is a total: callers add what they need to
    // the count they read before. A failed ASSERT leaves only this function; the calling test
    // carries on.
    ASSERT_TRUE(WaitFor([&] { return audio.FrameCount() >= frames; })) << party;
    manager.ClearCall(token);
    ASSERT_TRUE(WaitFor([&] { return manager.cleared > cleared; })) << party;
  }
};

}  // namespace

TEST(WavMediaStream, PlaybackLoopsWhereverTheDataEnds)
{
  testsupport::TempFolder dir;
  struct Case {
    size_t samples;
    bool extraChunks;
  };
  // 320 samples fill one read of 640 bytes.
  const Case cases[] = {{3 * 320, true}, {3 * 320, false}, {2 * 320 + 100, true}, {100, false}};
  // The lengths end the data exactly on a read (960), inside one (740) and before the first is
  // full (100).
  for (const Case& c : cases) {
    const std::string path = dir.File("loop.wav");
    const std::vector<int16_t> data = WavRamp(c.samples);
    WriteWav(path, 16000, data, c.extraChunks);
    auto stream = PlayStream(path);
    std::vector<int16_t> heard;
    std::vector<int16_t> buffer(320);
    for (int i = 0; i < 12; ++i) {
      PINDEX length = 0;
      ASSERT_TRUE(stream->ReadData(reinterpret_cast<BYTE*>(buffer.data()), 640, length))
          << c.samples << " samples, read " << i;
      // A read may come back short where the data ends, but an empty one fails: the loop must
      // restart without a gap.
      ASSERT_GT(length, 0);
      heard.insert(heard.end(), buffer.begin(), buffer.begin() + length / 2);
    }
    // With 740 samples, heard[740] is compared with data[0], so it must be 1 again.
    for (size_t i = 0; i < heard.size(); ++i)
      ASSERT_EQ(heard[i], data[i % data.size()]) << c.samples << " samples, at " << i;
  }
}

TEST(WavMediaStream, CloseDuringReadsTakesTheFileAwayAndLaterReadsAreSilence)
{
  testsupport::TempFolder dir;
  const std::string path = dir.File("close.wav");
  WriteWav(path, 16000, WavRamp(2 * 320 + 7));
  auto stream = PlayStream(path);

  std::atomic<int> reads{0};
  std::atomic<bool> failed{false};
  std::thread reader([&] {
    std::vector<BYTE> buffer(640);
    for (int i = 0; i < 2000; ++i) {
      PINDEX length = 0;
      // Noted in a flag and checked after the join; a read that overlaps Close must succeed too.
      if (!stream->ReadData(buffer.data(), 640, length))
        failed = true;
      ++reads;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return reads > 20; }));
  EXPECT_TRUE(stream->Close());
  reader.join();
  EXPECT_FALSE(failed);

  // Filled with a non-zero pattern, so 640 zero bytes afterwards prove that the read wrote silence
  // and did not just leave the buffer alone.
  std::vector<BYTE> buffer(640, 0x55);
  PINDEX length = 0;
  ASSERT_TRUE(stream->ReadData(buffer.data(), 640, length));
  EXPECT_EQ(length, 640);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 640);
  PINDEX written = 0;
  EXPECT_TRUE(stream->WriteData(buffer.data(), 640, written));
}

TEST(PWAVFileFormatPCM16KHZ, RegisteredUnderTagAndNameAndWritesPlainPcmHeaders)
{
  RegisterPCM16KHZWavFormat();
  // 2 is the key in the factory only; the header written below carries tag 1.
  std::unique_ptr<PWAVFileFormat> byTag(PWAVFileFormatByFormatFactory::CreateInstance(2));
  std::unique_ptr<PWAVFileFormat> byName(PWAVFileFormatByIDFactory::CreateInstance("PCM-16KHZ"));
  ASSERT_NE(byTag, nullptr);
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(byTag->GetFormatString(), "PCM-16KHZ");
  EXPECT_EQ(byName->GetFormat(), 2u);
  EXPECT_EQ(byName->GetDescription(), "PCM 16KHZ");

  testsupport::TempFolder dir;
  const std::string path = dir.File("out.wav");
  const std::vector<int16_t> samples = WavRamp(50);
  {
    // The inner block destroys the file object before the bytes are read back, so the header's
    // lengths are final by then.
    PWAVFile out("PCM-16KHZ", path.c_str(), PWAVFile::WriteOnly);
    ASSERT_TRUE(out.IsOpen());
    ASSERT_TRUE(out.Write(samples.data(), 100));
    EXPECT_EQ(out.GetLastWriteCount(), 100);
  }
  const std::string bytes = ReadAll(path);
  // 44 bytes is the smallest plain PCM header: 12 for RIFF/WAVE, 8 + 16 for the fmt chunk and 8
  // for the data chunk's id and length.
  ASSERT_GE(bytes.size(), 44u);
  const size_t fmt = bytes.find("fmt ");
  ASSERT_NE(fmt, std::string::npos);
  EXPECT_EQ(Le(bytes, fmt + 4, 4), 16u);  // chunk length
  EXPECT_EQ(Le(bytes, fmt + 8, 2), 1u);  // tag: plain PCM
  EXPECT_EQ(Le(bytes, fmt + 10, 2), 1u);  // channels
  EXPECT_EQ(Le(bytes, fmt + 12, 4), 16000u);
  // Bytes per second: 16000 samples of 2 bytes.
  EXPECT_EQ(Le(bytes, fmt + 16, 4), 32000u);
  EXPECT_EQ(Le(bytes, fmt + 20, 2), 2u);  // block align
  EXPECT_EQ(Le(bytes, fmt + 22, 2), 16u);
  const size_t data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  EXPECT_EQ(Le(bytes, data + 4, 4), 100u);
  EXPECT_EQ(Le(bytes, data + 8, 2), 1u);
}

TEST_F(WavFixture, RecordFilesOnlyInsideTheRecordFolders)
{
  fs::create_directories(Path("sounds/sub"));
  fs::create_directories(Path("elsewhere"));
  // The target must exist for the link below to lead to a real file.
  std::ofstream(Path("elsewhere/target.wav")) << "x";
  fs::create_symlink(Path("elsewhere/target.wav"), Path("sounds/link.wav"));
  fs::create_directory_symlink(Path("elsewhere"), Path("sounds/linked"));
  struct Case {
    std::string file;
    bool allowed;
  };
  const Case cases[] = {
      {Path("sounds/rec.wav"), true},
      {Path("sounds/sub/rec.wav"), true},
      {Path("elsewhere/rec.wav"), false},
      {Path("sounds/../elsewhere/rec.wav"), false},
      {Path("sounds/link.wav"), false},  // a link out of the folder
      {Path("sounds/linked/rec.wav"), false},  // a linked folder
      {Path("sounds/sub"), false},  // a folder
      {Path("sounds"), false},
      {Path("soundsx/rec.wav"), false},  // only a common prefix
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wav->IsRecordFileAllowed(c.file.c_str()), c.allowed) << c.file;

  // Unset, the folders are the program's sounds folder and the data folder.
  PelmarinConfig::Instance().SetProgramFolder(dir.Path().c_str());
  // Created after the program folder is set and never given record folders, so the defaults apply
  // to it.
  WavEndpoint* fresh = new WavEndpoint(manager, "wav2");
  EXPECT_TRUE(fresh->IsRecordFileAllowed(Path("sounds/rec.wav").c_str()));
  EXPECT_FALSE(fresh->IsRecordFileAllowed(Path("rec.wav").c_str()));
}

TEST_F(WavFixture, PartiesNameThePlayAndRecordFiles)
{
  const std::vector<int16_t> tone = WavRamp(3 * 320);
  WriteWav(Path("play.wav"), 16000, tone);
  const std::string play = Path("play.wav");
  const std::string inside = Path("sounds/rec.wav");
  const std::string outside = Path("rec.wav");
  struct Case {
    std::string party;
    std::string recordedFile;  // empty: nothing recorded anywhere
  };
  const Case cases[] = {
      {"wav:" + play, ""},
      {"wav:" + play + ":" + inside, inside},
      {"wav:" + play + ":" + inside + ":" + Path("c.wav"), ""},  // four parts: no recording
      {"wav:" + play + ":" + outside, ""},  // refused, plays all the same
  };
  for (const Case& c : cases) {
    // Files left by the previous case would otherwise satisfy or spoil the existence checks below.
    fs::remove(inside);
    fs::remove(outside);
    const size_t before = audio.FrameCount();
    Play(c.party, before + 8);
    // The stand-in heard the file from its start, in a loop.
    const std::vector<int16_t> heard = audio.Samples();
    // Skips what earlier cases played, at 320 samples (20 ms at 16 kHz) a frame. The four frames
    // compared are 1280 samples: one pass of the 960-sample file and the first 320 of the next.
    const size_t from = before * 320;
    ASSERT_GE(heard.size(), from + 4 * 320);
    for (size_t i = 0; i < 4 * 320; ++i)
      ASSERT_EQ(heard[from + i], tone[i % tone.size()]) << c.party << " at " << i;

    EXPECT_EQ(fs::exists(outside), false) << c.party;
    if (c.recordedFile.empty()) {
      EXPECT_FALSE(fs::exists(inside)) << c.party;
      continue;
    }
    // The recording holds the stand-in's frames, as 16 kHz PCM.
    PWAVFile recorded(c.recordedFile.c_str());
    ASSERT_TRUE(recorded.IsOpen()) << c.party;
    EXPECT_EQ(recorded.GetSampleRate(), 16000u);
    EXPECT_EQ(recorded.GetFormat(), 1u);
    std::vector<int16_t> samples(size_t(recorded.GetDataLength() / 2));
    ASSERT_GE(samples.size(), 320u) << c.party;
    ASSERT_TRUE(recorded.Read(samples.data(), PINDEX(samples.size() * 2)));
    EXPECT_GT(samples[0], 0);
    // Starting above 0 and never falling also rules out silence between the frames. Equal
    // neighbours are accepted.
    for (size_t i = 1; i < samples.size(); ++i)
      ASSERT_GE(samples[i], samples[i - 1]) << "frames recorded in order, at " << i;
  }
  // Only the party naming the outside file is refused; the one with four parts goes unrecorded
  // without this line.
  EXPECT_EQ(log.Count("Record file refused"), 1);
}

TEST_F(WavFixture, RefusedPartiesAndFilesEndTheCall)
{
  std::ofstream(Path("text.wav")) << "this is no sound file at all, just some text.............";
  struct Case {
    std::string party;
    const char* logged;
  };
  const Case cases[] = {
      {"wav:", "Wrong remote party: wav:"},
      {"wav", "Wrong remote party: wav"},
      {"wav:" + Path("missing.wav"), "cannot play"},
      {"wav:" + Path("text.wav"), "cannot play"},
  };
  int cleared = 0;
  for (const Case& c : cases) {
    // Counted before each call because cases share a text: the second "cannot play" case starts at
    // 1 and must end at 2.
    const int lines = log.Count(c.logged);
    PString token;
    manager.SetUpCall("pc:dev", c.party, token);
    ASSERT_TRUE(WaitFor([&] { return manager.cleared > cleared; })) << c.party;
    ++cleared;
    EXPECT_EQ(log.Count(c.logged), lines + 1) << c.party;
    EXPECT_EQ(manager.established, 0) << c.party;
  }
  EXPECT_EQ(audio.FrameCount(), 0u);
}

TEST_F(WavFixture, TheFilesRateChoosesTheSourceFormat)
{
  struct Case {
    unsigned rate;
    const char* format;
    PINDEX bytes;
  };
  // 640 and 1280 bytes are 20 ms of 16-bit samples at the file's own rate: 32000 / 50 * 2 = 1280.
  // A rate of 44100 gets "PCM-16" with 320 bytes, 20 ms at 8 kHz.
  const Case cases[] = {{16000, "PCM16KHZ", 640}, {32000, "PCM32KHZ", 1280}, {44100, "PCM-16", 320}};
  for (const Case& c : cases) {
    const std::string path = Path("rate" + std::to_string(c.rate) + ".wav");
    WriteWav(path, c.rate, WavRamp(c.rate / 10));
    const size_t before = audio.FrameCount();
    Play("wav:" + path, before + 2);
    const auto frames = audio.Frames();
    // The index `before` is the first frame of this call, as frames of earlier rates stay in the
    // list.
    EXPECT_EQ(frames[before].format, c.format) << c.rate;
    EXPECT_EQ(frames[before].bytes, c.bytes) << c.rate;
  }
}
