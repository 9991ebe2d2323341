// Sound players and ringers on the file sound device: WAV files made by the
// test are played into WAV files the device records.
#include "coreRecorders.h"

#include <keystation/panel/soundPlayer.h>

#include <platform/sound/soundDevices.h>
#include <testsupport/waitFor.h>
#include <testsupport/wavBytes.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

using paneltest::CoreFixture;
using testsupport::WaitFor;

namespace {

namespace fs = std::filesystem;

// A 1 kHz tone of the given length at the given rate.
std::vector<int16_t> Tone(unsigned rate, unsigned ms)
{
  // The division comes first, so the rate should be a multiple of 1000: 8000 Hz for 200 ms gives 8
  // * 200 = 1600 samples.
  std::vector<int16_t> samples(rate / 1000 * ms);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(8000 * std::sin(2 * 3.14159265358979 * 1000.0 * static_cast<double>(i) / rate));
  return samples;
}

// The samples of a 16-bit mono WAV file (the data chunk after a 44-byte header).
std::vector<int16_t> ReadSamples(const fs::path& path)
{
  // A file that does not exist yet reads as empty and gives no samples, which lets a test poll for
  // an output still to be written.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples;
  // Samples are little-endian, low byte first. The unsigned casts stop a low byte of 80 or more
  // from spreading its sign into the high byte, and an odd last byte is ignored.
  for (size_t i = 44; i + 1 < bytes.size(); i += 2)
    samples.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  return samples;
}

// Counts samples clearly above silence. A 1 kHz tone at 8 kHz has eight samples a period, two of
// them at zero, so six in eight count.
size_t Loud(const std::vector<int16_t>& samples)
{
  size_t n = 0;
  for (int16_t s : samples)
    if (std::abs(s) > 1000)
      ++n;
  return n;
}

class Players : public CoreFixture {
 protected:
  void SetUp() override
  {
    CoreFixture::SetUp();
    PlatformSound::RegisterDrivers();
    // mkdtemp writes the unique name into this buffer, so it must be a writable array and not a
    // literal.
    char pattern[] = "/tmp/ks_players_XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  void TearDown() override
  {
    // The core goes first, so that it can start no more players while the live count is awaited.
    core.reset();
    // Self-freeing players end before the next test (and the process).
    EXPECT_TRUE(WaitFor([] { return CSoundPlayer::LiveCount() == 0; }, 20000));
    std::error_code error;
    fs::remove_all(dir, error);
    CoreFixture::TearDown();
  }
  fs::path WriteWav(const std::string& name, unsigned rate, unsigned ms)
  {
    const fs::path path = dir / name;
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a player opens it.
    std::ofstream(path, std::ios::binary) << testsupport::WavBytes(rate, 1, Tone(rate, ms), false);
    return path;
  }
  static PString FileDevice(const fs::path& path) { return PString(("file:" + path.string()).c_str()); }

  fs::path dir;
};

}  // namespace

TEST_F(Players, PlayOncePlaysTheContentAtEitherRate)
{
  const struct {
    unsigned rate;
  } rows[] = {{8000}, {16000}};
  for (const auto& row : rows) {
    const fs::path in = WriteWav("in" + std::to_string(row.rate) + ".wav", row.rate, 200);
    const fs::path out = dir / ("out" + std::to_string(row.rate) + ".wav");
    // The player is on the stack, so it must not delete itself when its thread ends.
    CSoundPlayer player("test", PThread::NoAutoDeleteThread);
    player.PlayOnce(PString(in.string().c_str()), FileDevice(out));
    ASSERT_TRUE(player.WaitForTermination(PTimeInterval(10000))) << row.rate;
    EXPECT_EQ(1, player.GetPlayCount());
    // 200 ms of tone at 8 kHz, the channel's rate, whatever the file's rate.
    const size_t loud = Loud(ReadSamples(out));
    // 1600 samples at 8 kHz hold about 1200 loud ones. A 16 kHz file written without conversion
    // would give about 2800, beyond the upper bound.
    EXPECT_GT(loud, 1000u) << row.rate;
    EXPECT_LT(loud, 1700u) << row.rate;
  }
}

TEST_F(Players, AFailingDeviceEndsAOncePlayer)
{
  const fs::path in = WriteWav("in.wav", 8000, 100);
  CSoundPlayer player("test", PThread::NoAutoDeleteThread);
  player.PlayOnce(PString(in.string().c_str()), "no such device");
  ASSERT_TRUE(player.WaitForTermination(PTimeInterval(20000)));
  // The player gives up after kOnceTries failed attempts, and none of them counts as a play.
  EXPECT_EQ(CSoundPlayer::kOnceTries, player.GetFailureCount());
  EXPECT_FALSE(player.IsAlive());
  EXPECT_EQ(0, player.GetPlayCount());
}

TEST_F(Players, AMissingFileEndsASelfFreeingOncePlayer)
{
  // The player frees itself; the leak checker would report it otherwise.
  auto* player = new CSoundPlayer("notif");
  // The pointer is not used after this call, since the player may already be gone. TearDown waits
  // until no player is left alive.
  player->PlayOnce(PString((dir / "missing.wav").string().c_str()), FileDevice(dir / "out.wav"));
}

// The ringer counts its starts. A start returns true only when it takes the count from 0 to 1, and
// a stop returns true when the count is 0 afterwards, even if it was 0 before. So start, start,
// stop still rings with count 1; silence drops any count to 0 at once.
TEST_F(Players, RingerStartStopAndSilence)
{
  const fs::path in = WriteWav("ring.wav", 8000, 50);
  // Each step: operation, its result, the count after it, whether it rings.
  const struct {
    const char* op;
    bool result;
    int count;
    bool ringing;
  } steps[] = {{"start", true, 1, true},  {"start", false, 2, true},  {"stop", false, 1, true},
               {"stop", true, 0, false},  {"stop", true, 0, false},   {"start", true, 1, true},
               {"start", false, 2, true}, {"start", false, 3, true},  {"silence", true, 0, false},
               {"start", true, 1, true},  {"silence", true, 0, false}};
  CRingerManager ringer("InRinger", PString(in.string().c_str()), true);
  const PString device = FileDevice(dir / "out.wav");
  int index = 0;
  for (const auto& step : steps) {
    // Silence returns nothing, so its rows keep this true.
    bool result = true;
    if (std::string(step.op) == "start")
      result = ringer.StartRinging(device);
    else if (std::string(step.op) == "stop")
      result = ringer.StopRinging();
    else
      ringer.Silence();
    EXPECT_EQ(step.result, result) << "step " << index;
    EXPECT_EQ(step.count, ringer.GetCount()) << "step " << index;
    EXPECT_EQ(step.ringing, ringer.Player().IsPlaying()) << "step " << index;
    ++index;
  }
}

TEST_F(Players, AStopDuringThePauseEndsTheRepeats)
{
  const fs::path in = WriteWav("ring.wav", 8000, 50);
  CSoundPlayer player("OutRinger", PThread::NoAutoDeleteThread);
  player.PlayRepeated(PString(in.string().c_str()), FileDevice(dir / "out.wav"), 2000);
  // The first 50 ms play is over, so the stop below falls into the 2000 ms pause. The later sleep
  // of 2500 ms outlasts that pause, and a repeat that was still pending would show in the count.
  ASSERT_TRUE(WaitFor([&] { return player.GetPlayCount() == 1; }));
  player.StopPlaying();
  const int plays = player.GetPlayCount();
  // Well past the pause: no further play started.
  PThread::Sleep(PTimeInterval(2500));
  EXPECT_EQ(plays, player.GetPlayCount());
  // The player is on the stack, so its thread is told to finish and awaited before the object goes
  // out of scope.
  player.Finish();
  EXPECT_TRUE(player.WaitForTermination(PTimeInterval(10000)));
}

TEST_F(Players, NotificationsGoToTheHandsFreeDeviceWhenHandsFreeIsOn)
{
  const fs::path in = WriteWav("notify.wav", 8000, 100);
  const fs::path handsFree = dir / "handsfree.wav";
  const fs::path speaker = dir / "speaker.wav";
  // The devices are configured before the core is made, but hands-free is switched while it runs,
  // so the choice must be made for each notification.
  config.SetSecondaryDeviceAvailable(true);
  config.SetPlayerHandsFreeDevice(FileDevice(handsFree));
  config.SelectPlayerSoundDevice(FileDevice(speaker));
  MakeCore();
  const struct {
    bool handsFreeOn;
    fs::path expected;
    fs::path other;
  } rows[] = {{true, handsFree, speaker}, {false, speaker, handsFree}};
  for (const auto& row : rows) {
    std::error_code error;
    // Output left by the previous row would satisfy or spoil the checks. The error code absorbs
    // the case of a file that does not exist.
    fs::remove(handsFree, error);
    fs::remove(speaker, error);
    config.SetUseHandsFree(row.handsFreeOn);
    core->PlayNotification(PString(in.string().c_str()));
    // The notification plays in the background, so the file is polled. 100 ms at 8 kHz is 800
    // samples, about 600 of them loud, so more than 500 means nearly the whole tone arrived.
    EXPECT_TRUE(WaitFor([&] { return Loud(ReadSamples(row.expected)) > 500; })) << row.handsFreeOn;
    EXPECT_FALSE(fs::exists(row.other)) << row.handsFreeOn;
  }
}
