// Sound channels: the driver registry, forwarding to the device channel,
// Abort waking a waiting read, and playing WAV files converted to the
// channel's format; WAV files read and written through libsndfile.
#include <ptclib/pwavfile.h>
#include <ptlib/sound.h>
#include <ptlib/tsamutex.h>
#include <testsupport/wavBytes.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// A device that keeps what is played and blocks reads until Abort.
class MemoryDevice : public PSoundChannel {
 public:
  // Only records what was asked for, so that a test can see which values PSoundChannel passed on.
  bool Open(const PString& device, Directions dir, unsigned ch, unsigned rate, unsigned bits) override
  {
    name = device;
    activeDirection = dir;
    channels = ch;
    sampleRate = rate;
    (void)bits;
    open = true;
    return true;
  }
  bool IsOpen() const override { return open; }
  PString GetName() const override { return name; }
  bool Close() override
  {
    open = false;
    return true;
  }
  // Never delivers data: it sleeps until Abort sets the flag, then reports Interrupted with a
  // count of 0. The flag is cleared on entry, so an Abort that came before the read has no effect
  // on it. The predicate keeps a spurious wake-up from ending the wait.
  bool Read(void*, PINDEX) override
  {
    TsaUniqueLock<TsaMutex> lock(mutex);
    aborted = false;
    waiting = true;
    wake.wait(lock, [this] { return aborted; });
    waiting = false;
    m_lastReadCount = 0;
    return SetErrorValues(Interrupted, 0, LastReadError);
  }
  // The length is in bytes and the samples are 16 bits wide, so 8 bytes add 4 samples. The lock is
  // needed because PlayFile can write from a thread of its own while a test looks at the result.
  bool Write(const void* buf, PINDEX len) override
  {
    TsaLockGuard lock(mutex);
    const int16_t* s = static_cast<const int16_t*>(buf);
    played.insert(played.end(), s, s + len / 2);
    m_lastWriteCount = len;
    return true;
  }
  bool Abort() override
  {
    TsaLockGuard lock(mutex);
    // Set under the mutex before notifying, so a reader between testing the flag and falling
    // asleep cannot miss it.
    aborted = true;
    wake.notify_all();
    return true;
  }
  unsigned GetChannels() const override { return channels; }
  unsigned GetSampleRate() const override { return sampleRate; }
  bool SetVolume(unsigned v) override
  {
    volume = v;
    return true;
  }
  bool GetVolume(unsigned& v) override
  {
    v = volume;
    return true;
  }
  // Read sets waiting under this mutex and gives the mutex up only inside the wait, so true means
  // the reader can already be woken by Abort.
  bool IsWaiting()
  {
    TsaLockGuard lock(mutex);
    return waiting;
  }
  // Returns a copy made under the lock, which the caller can examine while playing goes on.
  std::vector<int16_t> Played()
  {
    TsaLockGuard lock(mutex);
    return played;
  }

  PString name;
  bool open = false;
  unsigned channels = 1, sampleRate = 8000, volume = 0;
  // Guards aborted, waiting and played; the settings above are used without it.
  TsaMutex mutex;
  std::condition_variable wake;
  bool aborted = false, waiting = false;
  std::vector<int16_t> played;
};

// A driver with a fixed device list that is the same for players and recorders. Its fields are
// public so that a test can change them after registration.
class MemoryDriver : public PSoundChannelDriver {
 public:
  MemoryDriver(const char* driverName, PStringArray devices, PString defaultDevice)
      : driverName(driverName), devices(devices), defaultDevice(defaultDevice)
  {}
  PString GetDriverName() const override { return driverName; }
  PStringArray GetDeviceNames(int) override { return devices; }
  PString GetDefaultDevice(int) override { return defaultDevice; }
  // The driver never deletes the device; it only remembers the newest one in last, so that tests
  // can look inside it. Each further open replaces that pointer, so a test takes it right after
  // opening its channel.
  PSoundChannel* CreateDeviceChannel() override
  {
    last = new MemoryDevice;
    return last;
  }
  PString driverName;
  PStringArray devices;
  PString defaultDevice;
  MemoryDevice* last = nullptr;
};

// A temporary file removed at the end of the test.
struct TempFile {
  explicit TempFile(const char* suffix)
  {
    // mkstemp writes the unique part over the six X's, so this has to be a writable array.
    char pattern[] = "/tmp/ks_wavXXXXXX";
    int fd = mkstemp(pattern);
    close(fd);
    std::remove(pattern);
    // The suffixed name is a different file from the one just removed, and does not exist until a
    // test writes it.
    path = std::string(pattern) + suffix;
  }
  ~TempFile() { std::remove(path.c_str()); }
  std::string path;
};

using testsupport::WavBytes;

void WriteFile(const std::string& path, const std::string& bytes)
{
  // The stream is a temporary that is closed at the end of this statement, so the file is complete
  // before a reader opens it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Makes interleaved samples with the same value in every channel of a frame. One second at 8000 Hz
// in stereo gives 8000 frames, which is 16000 samples.
std::vector<int16_t> Tone(unsigned rate, unsigned channels, double hz, double seconds, double amplitude)
{
  const size_t frames = static_cast<size_t>(rate * seconds);
  std::vector<int16_t> out;
  for (size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c)
      out.push_back(static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * i / rate)));
  return out;
}

// Level of the samples from "from" up to but not including "to". The range must not be empty, as
// its length is the divisor; squares are summed as double because they do not fit 16 bits.
double Rms(const std::vector<int16_t>& s, size_t from, size_t to)
{
  double sum = 0;
  for (size_t i = from; i < to; ++i)
    sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(to - from));
}

class SoundChannelTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The lower rank is registered first, so a list that begins with High proves that rank
    // decides, not the order of registration.
    PSoundChannel::RegisterDriver(&low, 1);
    PSoundChannel::RegisterDriver(&high, 10);
  }
  // The registry was given the addresses of two fixture members, so both must be taken out before
  // the fixture is destroyed.
  void TearDown() override
  {
    PSoundChannel::UnregisterDriver(&low);
    PSoundChannel::UnregisterDriver(&high);
  }
  MemoryDriver low{"Low", PStringArray{"quiet one"}, "quiet one"};
  // Has no default device, so although it ranks first the default falls through to Low.
  MemoryDriver high{"High", PStringArray{"card A", "card B"}, PString()};
};

}  // namespace

TEST_F(SoundChannelTest, DevicesAreListedByRankAndTheDefaultIsTheFirstDriverThatHasOne)
{
  EXPECT_EQ(PSoundChannel::GetDriverNames(), (PStringArray{"High", "Low"}));
  EXPECT_EQ(PSoundChannel::GetDeviceNames(PSoundChannel::Player), (PStringArray{"card A", "card B", "quiet one"}));
  EXPECT_EQ(PSoundChannel::GetDriversDeviceNames("Low", PSoundChannel::Recorder), PStringArray{"quiet one"});
  EXPECT_EQ(PSoundChannel::GetDefaultDevice(PSoundChannel::Recorder), "quiet one");
  // Changed after registration and seen by the next call, so the default must be asked for afresh
  // and not remembered.
  high.defaultDevice = "card B";
  EXPECT_EQ(PSoundChannel::GetDefaultDevice(PSoundChannel::Recorder), "card B");
}

TEST_F(SoundChannelTest, OpenMakesTheDeviceChannelOfTheDriverThatHandlesTheName)
{
  PSoundChannel channel;
  EXPECT_FALSE(channel.IsOpen());
  int16_t frame[4] = {1, 2, 3, 4};
  EXPECT_FALSE(channel.Write(frame, sizeof frame));  // not open: refused, nothing crashes
  // A name that no driver handles fails with NotFound, and the same channel object can still be
  // opened afterwards.
  EXPECT_FALSE(channel.Open("no such card", PSoundChannel::Player));
  EXPECT_EQ(channel.GetErrorCode(), PChannel::NotFound);

  ASSERT_TRUE(channel.Open("card B", PSoundChannel::Player, 2, 16000));
  ASSERT_NE(high.last, nullptr);
  // The base channel is the very object the driver made, so the calls below are answered by that
  // device.
  EXPECT_EQ(channel.GetBaseChannel(), high.last);
  EXPECT_EQ(channel.GetName(), "card B");
  EXPECT_EQ(channel.GetChannels(), 2u);
  EXPECT_EQ(channel.GetSampleRate(), 16000u);
  EXPECT_TRUE(channel.Write(frame, sizeof frame));
  EXPECT_EQ(channel.GetLastWriteCount(), 8);
  EXPECT_TRUE(channel.SetVolume(20));
  unsigned volume = 0;
  EXPECT_TRUE(channel.GetVolume(volume));
  EXPECT_EQ(volume, 20u);

  // An empty name opens the default device.
  PSoundChannel byDefault;
  ASSERT_TRUE(byDefault.Open("", PSoundChannel::Recorder));
  EXPECT_EQ(byDefault.GetName(), "quiet one");
}

TEST_F(SoundChannelTest, ADeviceIsHandledWhenListedOrOpenedByNameOnly)
{
  // A driver that opens "mem:<anything>" without listing such names.
  struct ByName : MemoryDriver {
    ByName() : MemoryDriver("ByName", PStringArray(), PString()) {}
    // rfind with position 0 matches only at the start, so "mem:take 1" is handled while "mem" is
    // not, lacking the colon.
    bool HandlesDevice(const PString& device, int) override { return std::string(device).rfind("mem:", 0) == 0; }
  } byName;
  PSoundChannel::RegisterDriver(&byName, 5);
  const struct {
    const char* device;
    bool handled;
  } cases[] = {{"card A", true}, {"quiet one", true},     {"mem:take 1", true},
               {"mem", false},   {"no such card", false}, {"", false}};
  for (const auto& c : cases)
    for (auto dir : {PSoundChannel::Player, PSoundChannel::Recorder})
      EXPECT_EQ(PSoundChannel::IsDeviceHandled(c.device, dir), c.handled) << c.device;
  EXPECT_FALSE(PSoundChannel::GetDeviceNames(PSoundChannel::Player).Contains("mem:take 1"));
  // byName is local to this test and unknown to TearDown, so it has to be unregistered here.
  PSoundChannel::UnregisterDriver(&byName);
  EXPECT_FALSE(PSoundChannel::IsDeviceHandled("mem:take 1", PSoundChannel::Player));
}

TEST_F(SoundChannelTest, AbortFromAnotherThreadWakesAWaitingRead)
{
  PSoundChannel channel("card A", PSoundChannel::Recorder, 1, 16000);
  ASSERT_TRUE(channel.IsOpen());
  MemoryDevice* device = high.last;
  auto reader = std::async(std::launch::async, [&] {
    int16_t buf[320];
    const bool ok = channel.Read(buf, sizeof buf);
    return std::make_pair(ok, channel.GetLastReadCount());
  });
  // Read clears the abort flag when it starts, so an Abort sent before the reader is waiting would
  // be lost and the test would hang.
  while (!device->IsWaiting())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(channel.Abort());
  // The read returns (the test would hang otherwise) with nothing read.
  auto [ok, count] = reader.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(channel.GetErrorCode(PChannel::LastReadError), PChannel::Interrupted);
}

TEST_F(SoundChannelTest, PlayFileConvertsRateAndChannels)
{
  TempFile wav(".wav");
  // One second of 500 Hz at 8 kHz stereo.
  WriteFile(wav.path, WavBytes(8000, 2, Tone(8000, 2, 500, 1.0, 8000), false));
  // From 8 kHz stereo these need, in turn, twice the rate folded to mono, no change at all, and
  // six times the rate folded to mono.
  struct Case {
    unsigned channels, rate;
  } cases[] = {{1, 16000}, {2, 8000}, {1, 48000}};
  for (const Case& c : cases) {
    PSoundChannel channel("card A", PSoundChannel::Player, c.channels, c.rate);
    ASSERT_TRUE(channel.IsOpen());
    MemoryDevice* device = high.last;
    EXPECT_TRUE(channel.PlayFile(wav.path.c_str(), true));
    EXPECT_TRUE(channel.HasPlayCompleted());
    const std::vector<int16_t> played = device->Played();
    // The device stores single samples, so dividing by the channels gives frames. One second must
    // give about the channel's rate: 16000 frames, give or take 160.
    const double frames = double(played.size()) / c.channels;
    EXPECT_NEAR(frames, c.rate, c.rate * 0.01) << c.rate;
    // The tone keeps its level (8000 peak is 5657 RMS), away from the edges.
    EXPECT_NEAR(Rms(played, played.size() / 4, played.size() * 3 / 4), 5657, 150) << c.rate;
  }
  // Without waiting: played on a thread of its own.
  PSoundChannel channel("card A", PSoundChannel::Player, 1, 8000);
  EXPECT_TRUE(channel.PlayFile(wav.path.c_str(), false));
  // Playing goes on in another thread, so completion may only be checked after this wait.
  EXPECT_TRUE(channel.WaitForPlayCompletion());
  EXPECT_TRUE(channel.HasPlayCompleted());
  EXPECT_FALSE(channel.PlayFile("/nonexistent/file.wav", true));
}

TEST(PWAVFile, ReadsPcmWhateverChunksComeBeforeTheData)
{
  TempFile wav(".wav");
  // Includes both ends of the 16-bit range, so clipping or scaling would show. Six samples make
  // the 12 bytes expected below.
  const std::vector<int16_t> samples = {0, 1000, -1000, 32767, -32768, 7};
  for (bool extra : {false, true}) {
    WriteFile(wav.path, WavBytes(16000, 1, samples, extra));
    PWAVFile file(wav.path.c_str());
    ASSERT_TRUE(file.IsOpen()) << extra << " " << file.GetErrorText();
    EXPECT_EQ(file.GetSampleRate(), 16000u);
    EXPECT_EQ(file.GetChannels(), 1u);
    EXPECT_EQ(file.GetSampleSize(), 16u);
    EXPECT_EQ(file.GetFormat(), 1u);
    EXPECT_EQ(file.GetDataLength(), 12);
    std::vector<int16_t> got(8);
    // Asks for 16 bytes where only 12 exist: a short read still succeeds, and the count tells how
    // much arrived.
    ASSERT_TRUE(file.Read(got.data(), 16));
    EXPECT_EQ(file.GetLastReadCount(), 12);
    got.resize(6);
    EXPECT_EQ(got, samples);
    // At the end a read gives nothing; rewinding starts at the first sample.
    EXPECT_FALSE(file.Read(got.data(), 4));
    EXPECT_EQ(file.GetLastReadCount(), 0);
    ASSERT_TRUE(file.SetPosition(0));
    int16_t first[2];
    ASSERT_TRUE(file.Read(first, 4));
    EXPECT_EQ(first[1], 1000);
    // The position counts bytes from the start of the sample data, not samples and not bytes from
    // the start of the file.
    EXPECT_EQ(file.GetPosition(), 4);
  }
}

TEST(PWAVFile, RefusesFilesThatAreNotWholeWavFiles)
{
  TempFile bad(".wav");
  const std::string good = WavBytes(16000, 1, {1, 2, 3, 4}, false);
  // The last entry states its length of 16 because a plain C string would end at the first zero
  // byte, after five characters.
  const std::string cases[] = {
      "",  // empty
      "this is a text file, not sound at all........................",
      good.substr(0, 30),  // cut inside the format chunk
      std::string("RIFF\x10\0\0\0WAVEfmt ", 16),  // header without a format
  };
  for (const std::string& bytes : cases) {
    WriteFile(bad.path, bytes);
    PWAVFile file(bad.path.c_str());
    EXPECT_FALSE(file.IsOpen()) << bytes.size();
    EXPECT_FALSE(file.GetErrorText().IsEmpty());
    int16_t buf[4];
    EXPECT_FALSE(file.Read(buf, sizeof buf));  // nothing opened, nothing read
  }
  // A data chunk cut short gives the samples that are there.
  WriteFile(bad.path, good.substr(0, good.size() - 3));
  // Four samples take 8 bytes; without the last 3, two whole samples and one odd byte remain, and
  // the odd byte is not delivered.
  PWAVFile cut(bad.path.c_str());
  ASSERT_TRUE(cut.IsOpen());
  int16_t buf[4] = {};
  EXPECT_TRUE(cut.Read(buf, sizeof buf));
  EXPECT_EQ(cut.GetLastReadCount(), 2 * 2);
  EXPECT_EQ(buf[1], 2);
}

TEST(PWAVFile, WritesSixteenBitMonoPcmAtTheRateSetBeforeOpen)
{
  TempFile out(".wav");
  const std::vector<int16_t> tone = Tone(32000, 1, 1000, 0.1, 12000);
  {
    // The inner scope destroys the writer before the file is opened again for reading.
    PWAVFile file;
    file.SetSampleRate(32000);
    ASSERT_TRUE(file.Open(out.path.c_str(), PWAVFile::WriteOnly));
    ASSERT_TRUE(file.Write(tone.data(), static_cast<PINDEX>(tone.size() * 2)));
    EXPECT_EQ(file.GetLastWriteCount(), static_cast<PINDEX>(tone.size() * 2));
    int16_t dummy[2];
    EXPECT_FALSE(file.Read(dummy, 4));  // a file being written is not read
  }
  PWAVFile back(out.path.c_str());
  ASSERT_TRUE(back.IsOpen());
  EXPECT_EQ(back.GetSampleRate(), 32000u);
  EXPECT_EQ(back.GetChannels(), 1u);
  // 0.1 seconds at 32000 Hz is 3200 samples, or 6400 bytes.
  EXPECT_EQ(back.GetDataLength(), static_cast<int64_t>(tone.size() * 2));
  std::vector<int16_t> got(tone.size());
  ASSERT_TRUE(back.Read(got.data(), static_cast<PINDEX>(got.size() * 2)));
  EXPECT_EQ(got, tone);
}
