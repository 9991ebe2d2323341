// WAV format handlers: the two factories, and files written through a handler.
#include <ptclib/pwavfile.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Registers two test handlers with the WAV format factories and writes files through them. A
// PWAVFile given a handler's name takes its header layout from CreateHeader and passes its data to
// the handler's Write, which counts the calls here. The tests look handlers up by tag and by name,
// read a written file back, and check that unusable formats leave no file behind.
std::atomic<int> handlerWrites{0};

// 8 kHz mono PCM, counting the writes that reach it.
class Pcm8kFormat : public PWAVFileFormat {
 public:
  // The key for the factory lookup only. The header below carries the PCM tag, so a file written
  // through this handler reads back as plain PCM.
  unsigned GetFormat() const override { return 0x7e; }
  PString GetFormatString() const override { return "TEST-8K"; }
  PString GetDescription() const override { return "test 8 kHz"; }
  void CreateHeader(PWAV::FMTChunk& header, PBYTEArray&) override
  {
    header.format = PWAVFile::fmt_PCM;
    header.numChannels = 1;
    header.sampleRate = 8000;
    // 8000 samples of 2 bytes each.
    header.bytesPerSec = 16000;
    header.bytesPerSample = 2;
    header.bitsPerSample = 16;
  }
  bool Write(PWAVFile& file, const void* buf, PINDEX& len) override
  {
    ++handlerWrites;
    return PWAVFileFormat::Write(file, buf, len);
  }
};

// A-law: a layout the files cannot be written in.
class ALawFormat : public Pcm8kFormat {
 public:
  PString GetFormatString() const override { return "TEST-ALAW"; }
  void CreateHeader(PWAV::FMTChunk& header, PBYTEArray& extended) override
  {
    Pcm8kFormat::CreateHeader(header, extended);
    header.format = 6;
    header.bitsPerSample = 8;
  }
};

// Constructing these globals registers the handlers, so they are in place before a test runs. The
// A-law one is registered by name only.
PWAVFileFormatByFormatFactory::Worker<Pcm8kFormat> byTag(0x7e);
PWAVFileFormatByIDFactory::Worker<Pcm8kFormat> byName("TEST-8K");
PWAVFileFormatByIDFactory::Worker<ALawFormat> alawByName("TEST-ALAW");

std::string TempPath()
{
  char pattern[] = "/tmp/ks_wavfmtXXXXXX";
  const int fd = mkstemp(pattern);
  close(fd);
  // Only the unique name is wanted. The placeholder goes, and the returned .wav path has no file
  // yet.
  std::remove(pattern);
  return std::string(pattern) + ".wav";
}

}  // namespace

TEST(PWAVFileFormat, HandlersAreFoundByTagAndByName)
{
  std::unique_ptr<PWAVFileFormat> tagged(PWAVFileFormatByFormatFactory::CreateInstance(0x7e));
  std::unique_ptr<PWAVFileFormat> named(PWAVFileFormatByIDFactory::CreateInstance("TEST-8K"));
  ASSERT_NE(tagged, nullptr);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(tagged->GetFormatString(), "TEST-8K");
  EXPECT_EQ(named->GetFormat(), 0x7eu);
  EXPECT_EQ(PWAVFileFormatByFormatFactory::CreateInstance(0x7d), nullptr);
  EXPECT_EQ(PWAVFileFormatByIDFactory::CreateInstance("NO-SUCH"), nullptr);

  PWAVFile file;
  EXPECT_TRUE(file.SetFormat(0x7eu));
  EXPECT_EQ(file.GetFormatString(), "TEST-8K");
  EXPECT_FALSE(file.SetFormat("NO-SUCH"));
  EXPECT_EQ(file.GetFormatString(), "TEST-8K");  // a failed choice keeps the handler
}

TEST(PWAVFileFormat, FilesAreWrittenInTheHandlersLayoutThroughTheHandler)
{
  const std::string path = TempPath();
  const std::vector<int16_t> samples{100, -200, 300, -400};
  {
    PWAVFile out("TEST-8K", path.c_str(), PWAVFile::WriteOnly);
    ASSERT_TRUE(out.IsOpen()) << out.GetErrorText();
    // Other tests may have counted writes too, so only the difference matters.
    const int before = handlerWrites;
    // Four 16-bit samples make 8 bytes.
    ASSERT_TRUE(out.Write(samples.data(), 8));
    EXPECT_EQ(out.GetLastWriteCount(), 8);
    EXPECT_EQ(handlerWrites, before + 1);
  }
  // The writer's block has ended, so its file is closed before it is opened for reading.
  PWAVFile back(path.c_str());
  ASSERT_TRUE(back.IsOpen());
  EXPECT_EQ(back.GetSampleRate(), 8000u);
  EXPECT_EQ(back.GetChannels(), 1u);
  EXPECT_EQ(back.GetFormat(), 1u);
  std::vector<int16_t> got(4);
  ASSERT_TRUE(back.Read(got.data(), 8));
  EXPECT_EQ(got, samples);
  std::remove(path.c_str());

  // An unknown name or a layout that cannot be written opens nothing.
  for (const char* format : {"NO-SUCH", "TEST-ALAW"}) {
    PWAVFile refused(format, path.c_str(), PWAVFile::WriteOnly);
    EXPECT_FALSE(refused.IsOpen()) << format;
    EXPECT_FALSE(refused.GetErrorText().IsEmpty()) << format;
    // The file was removed above, so finding one here would mean that the refused open had created
    // it.
    EXPECT_NE(access(path.c_str(), F_OK), 0) << format;
  }
}
