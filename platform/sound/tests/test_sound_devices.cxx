// The platform's sound devices: lists and default, real-time pacing and
// Abort, the file and tone devices, echo loops, and PortAudio without
// hardware.
#include <platform/sound/soundDevices.h>

#include <ptclib/pwavfile.h>
#include <ptlib/sound.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <unistd.h>

using namespace PlatformSound;

namespace {

using Clock = std::chrono::steady_clock;

struct TempPath {
  explicit TempPath(const char* suffix)
  {
    char pattern[] = "/tmp/ks_sndXXXXXX";
    int fd = mkstemp(pattern);
    close(fd);
    std::remove(pattern);
    path = std::string(pattern) + suffix;
  }
  ~TempPath() { std::remove(path.c_str()); }
  std::string path;
};

double Rms(const int16_t* s, size_t n)
{
  double sum = 0;
  for (size_t i = 0; i < n; ++i)
    sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(n));
}

class SoundDevices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterDrivers(); }
};

}  // namespace

TEST_F(SoundDevices, TheNullDeviceIsListedAndIsTheDefaultWithoutPortAudioDevices)
{
  for (auto dir : {PSoundChannel::Recorder, PSoundChannel::Player}) {
    const PStringArray names = PSoundChannel::GetDeviceNames(dir);
    EXPECT_TRUE(names.Contains(NullDeviceName));
    EXPECT_FALSE(names.Contains("Null"));
    EXPECT_FALSE(names.Contains("Default"));
    const PStringArray portAudio = PSoundChannel::GetDriversDeviceNames("PortAudio", dir);
    for (PINDEX i = 0; i < portAudio.GetSize(); ++i)
      EXPECT_EQ(names[i], portAudio[i]);  // PortAudio's devices come first
    if (portAudio.IsEmpty()) {
      EXPECT_EQ(PSoundChannel::GetDefaultDevice(dir), NullDeviceName);
    }
  }
  // A name PortAudio does not know opens nothing.
  PSoundChannel missing;
  EXPECT_FALSE(missing.Open("no such card (hw:9,9)", PSoundChannel::Player, 1, 16000));
}

TEST_F(SoundDevices, ReadsAndWritesArePacedInRealTimeAndOpenTwice)
{
  PSoundChannel recorder1(NullDeviceName, PSoundChannel::Recorder, 1, 16000);
  PSoundChannel recorder2(NullDeviceName, PSoundChannel::Recorder, 1, 16000);
  PSoundChannel player1(NullDeviceName, PSoundChannel::Player, 1, 32000);
  PSoundChannel player2(NullDeviceName, PSoundChannel::Player, 1, 32000);
  ASSERT_TRUE(recorder1.IsOpen() && recorder2.IsOpen() && player1.IsOpen() && player2.IsOpen());
  std::vector<int16_t> frame(640, 123);
  const auto start = Clock::now();
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(recorder1.Read(frame.data(), 640));
    EXPECT_EQ(recorder1.GetLastReadCount(), 640);
    EXPECT_EQ(Rms(frame.data(), 320), 0.0);  // silence
    ASSERT_TRUE(player1.Write(frame.data(), 1280));
    EXPECT_EQ(player1.GetLastWriteCount(), 1280);
  }
  // 15 frames of 20 ms cannot come faster than the clock (a lower bound only).
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(280));
  ASSERT_TRUE(recorder2.Read(frame.data(), 640));
  // Volume is kept and reported.
  unsigned volume = 0;
  EXPECT_TRUE(player2.SetVolume(20));
  EXPECT_TRUE(player2.GetVolume(volume));
  EXPECT_EQ(volume, 20u);
}

TEST_F(SoundDevices, AbortAndCloseFromAnotherThreadWakeAWaitingCall)
{
  for (bool close : {false, true}) {
    PSoundChannel recorder(NullDeviceName, PSoundChannel::Recorder, 1, 8000);
    ASSERT_TRUE(recorder.IsOpen());
    std::atomic<bool> reading{false};
    auto reader = std::async(std::launch::async, [&] {
      std::vector<int16_t> tenSeconds(80000);
      reading = true;
      return recorder.Read(tenSeconds.data(), 160000);
    });
    // The call must be waiting, not merely about to start, when it is woken
    // (a loaded machine can start the thread late).
    while (!reading)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (close)
      recorder.Close();
    else
      recorder.Abort();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(reader.get());
    EXPECT_EQ(recorder.GetErrorCode(PChannel::LastReadError), PChannel::Interrupted);
  }
}

TEST_F(SoundDevices, FileAndToneDevicesPlayAndRecord)
{
  TempPath source(".wav"), recording(".wav"), raw(".pcm");
  // A WAV source at 8 kHz; the channel reads it at 16 kHz.
  {
    PWAVFile wav;
    wav.SetSampleRate(8000);
    ASSERT_TRUE(wav.Open(source.path.c_str(), PWAVFile::WriteOnly));
    std::vector<int16_t> tone(8000);
    for (size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 400 * double(i) / 8000));
    ASSERT_TRUE(wav.Write(tone.data(), 16000));
  }
  {
    std::vector<int16_t> ramp = {1, 2, 3, 4, 5};
    std::ofstream(raw.path, std::ios::binary).write(reinterpret_cast<const char*>(ramp.data()), 10);
  }
  struct Case {
    std::string device;
    double rms;  // of the second frame
  } cases[] = {
      {"file:" + source.path, 10000 / std::sqrt(2.0)},
      {"tone:1000", 32767 * std::pow(10, -10 / 20.0) / std::sqrt(2.0)},
      {"tone:1000@-20", 32767 * 0.1 / std::sqrt(2.0)},
  };
  for (const Case& c : cases) {
    PSoundChannel recorder(c.device.c_str(), PSoundChannel::Recorder, 1, 16000);
    ASSERT_TRUE(recorder.IsOpen()) << c.device;
    std::vector<int16_t> frame(320);
    ASSERT_TRUE(recorder.Read(frame.data(), 640));
    ASSERT_TRUE(recorder.Read(frame.data(), 640));
    EXPECT_NEAR(Rms(frame.data(), 320), c.rms, c.rms * 0.03) << c.device;
  }
  // Raw PCM loops in the channel's format.
  PSoundChannel rawRecorder(("file:" + raw.path).c_str(), PSoundChannel::Recorder, 1, 16000);
  int16_t got[7] = {};
  ASSERT_TRUE(rawRecorder.Read(got, sizeof got));
  EXPECT_EQ(std::vector<int16_t>(got, got + 7), (std::vector<int16_t>{1, 2, 3, 4, 5, 1, 2}));
  // Bad names open nothing.
  for (const char* bad : {"tone:", "tone:abc", "tone:9000", "tone:440@+3", "file:", "file:/nonexistent/x.wav"}) {
    PSoundChannel refused;
    EXPECT_FALSE(refused.Open(bad, PSoundChannel::Recorder, 1, 16000)) << bad;
  }

  // Playback records a mono WAV; two channels on one file share it.
  {
    PSoundChannel player1(("file:" + recording.path).c_str(), PSoundChannel::Player, 2, 16000);
    PSoundChannel player2(("file:" + recording.path).c_str(), PSoundChannel::Player, 1, 16000);
    ASSERT_TRUE(player1.IsOpen() && player2.IsOpen());
    std::vector<int16_t> stereo(640, 300);
    ASSERT_TRUE(player1.Write(stereo.data(), 1280));
    std::vector<int16_t> mono(320, -5);
    ASSERT_TRUE(player2.Write(mono.data(), 640));
  }
  PWAVFile back(recording.path.c_str());
  ASSERT_TRUE(back.IsOpen());
  EXPECT_EQ(back.GetChannels(), 1u);
  EXPECT_EQ(back.GetSampleRate(), 16000u);
  EXPECT_EQ(back.GetDataLength(), 1280);
  std::vector<int16_t> recorded(640);
  ASSERT_TRUE(back.Read(recorded.data(), 1280));
  EXPECT_EQ(recorded[0], 300);
  EXPECT_EQ(recorded[639], -5);
}

TEST_F(SoundDevices, AnEchoLoopAddsWhatWasPlayedDelayedAndAttenuated)
{
  EchoLoopSettings settings;
  settings.nearEnd.assign(16000, 100);  // a constant near end
  settings.taps = {{30, 0.5}};
  auto loop = InstallEchoLoop("test loop", settings);
  EXPECT_TRUE(PSoundChannel::GetDeviceNames(PSoundChannel::Recorder).Contains("test loop"));

  PSoundChannel refused;
  EXPECT_FALSE(refused.Open("test loop", PSoundChannel::Player, 1, 8000));  // the loop runs at 16 kHz
  PSoundChannel player("test loop", PSoundChannel::Player, 1, 16000);
  PSoundChannel recorder("test loop", PSoundChannel::Recorder, 1, 16000);
  ASSERT_TRUE(player.IsOpen() && recorder.IsOpen());
  player.SetBuffers(640, 2);

  // Play a constant 2000 while reading: the capture becomes 100 + 1000. A
  // test thread stalled on a loaded machine lets the playback run dry (or
  // the capture fall behind), which breaks the echo path: then the frames go
  // on until ten have been captured clear of the last break (its gap, one
  // buffer and the 30 ms delay: 800 samples).
  std::vector<int16_t> loud(320, 2000), frame(320);
  std::vector<int16_t> levels;
  const auto clearOfBreaks = [&] {
    const std::vector<int64_t> breaks = loop->Discontinuities();
    const std::vector<EchoLoopFrame> log = loop->CaptureLog(0);
    return breaks.empty() || (log.size() >= 10 && log[log.size() - 10].start >= breaks.back() + 800);
  };
  for (int i = 0; i < 30 || (i < 300 && !clearOfBreaks()); ++i) {
    ASSERT_TRUE(player.Write(loud.data(), 640));
    ASSERT_TRUE(recorder.Read(frame.data(), 640));
    levels.push_back(frame[319]);
  }
  const std::vector<int64_t> breaks = loop->Discontinuities();
  EXPECT_TRUE(levels.front() == 100 || levels.front() == 1100) << levels.front();
  EXPECT_EQ(levels.back(), 1100) << breaks.size() << " breaks";
  const std::vector<EchoLoopFrame> log = loop->CaptureLog(0);
  ASSERT_EQ(log.size(), levels.size());
  if (breaks.empty()) {
    EXPECT_EQ(log.back().start - log.front().start, int64_t(log.size() - 1) * 320);
  }
  for (size_t i = log.size() - 10; i + 1 < log.size(); ++i)
    EXPECT_EQ(log[i + 1].start - log[i].start, 320) << i;
  EXPECT_DOUBLE_EQ(log.back().nearEnergy, 320 * 100.0 * 100.0);
  EXPECT_DOUBLE_EQ(log.back().echoEnergy, 320 * 1000.0 * 1000.0) << breaks.size() << " breaks";
  EXPECT_EQ(loop->CaptureChannelsOpened(), 1);

  RemoveEchoLoop("test loop");
  EXPECT_FALSE(PSoundChannel::GetDeviceNames(PSoundChannel::Recorder).Contains("test loop"));
}
