// Virtual voice channels over the real-device handlers, on the null, file
// and tone devices: the factory, direct and threaded modes with up to three
// users, master rules, mixing, users that stall, device switching, rate
// conversion, pacing and Abort.
#include <mediaengine/aecoraSoundChannel.h>
#include <mediaengine/realChannelHandler.h>
#include <mediaengine/virtualVoiceChannel.h>
#include <platform/sound/soundDevices.h>
#include <testsupport/audioSignals.h>

#include <ptclib/pwavfile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace testsupport;

namespace {

constexpr const char* kNull = PlatformSound::NullDeviceName;

struct TempWav {
  TempWav()
  {
    char pattern[] = "/tmp/ks_vvcXXXXXX";
    close(mkstemp(pattern));
    std::remove(pattern);
    path = std::string(pattern) + ".wav";
  }
  ~TempWav() { std::remove(path.c_str()); }
  PString Device() const { return PString("file:" + path); }
  std::vector<int16_t> Samples() const
  {
    PWAVFile file(path.c_str());
    std::vector<int16_t> s(static_cast<size_t>(std::max<int64_t>(0, file.GetDataLength() / 2)));
    if (!s.empty())
      file.Read(s.data(), static_cast<PINDEX>(s.size() * 2));
    return s;
  }
  std::string path;
};

class VirtualChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PlatformSound::RegisterDrivers(); }

  // A virtual channel opened, made master when asked, with 3 device buffers.
  static std::unique_ptr<CVirtualVoiceChannel> Make(const PString& device, PSoundChannel::Directions dir,
                                                    unsigned rate = 16000, bool master = true)
  {
    auto channel = std::make_unique<CVirtualVoiceChannel>(PString(), 1);
    if (!channel->Open(device, dir, 1, rate, 16))
      return nullptr;
    if (master)
      channel->SetMaster(true);
    channel->SetBuffers(640, 3);
    return channel;
  }

  // Kind-1 real channels share the kind's synchroniser: the players stay not
  // ready until a recorder's buffer setting initialises it, so playback tests
  // open one after their players.
  static std::unique_ptr<CVirtualVoiceChannel> ReadyPlayers() { return Make(kNull, PSoundChannel::Recorder); }

  // Reads n frames of 20 ms at the channel's rate; the samples delivered.
  static std::vector<int16_t> ReadFrames(CVirtualVoiceChannel& channel, int n)
  {
    const PINDEX bytes = static_cast<PINDEX>(channel.GetSampleRate() / 50 * 2);
    std::vector<int16_t> all, frame(static_cast<size_t>(bytes / 2));
    for (int i = 0; i < n; ++i)
      if (channel.Read(frame.data(), bytes))
        all.insert(all.end(), frame.begin(), frame.begin() + channel.GetLastReadCount() / 2);
    return all;
  }
};

}  // namespace

TEST_F(VirtualChannelTest, TheFactoryPicksTheChannelByDirectAndKind)
{
  struct Case {
    bool direct;
    int kind;
    int expected;  // 0 virtual, 1 plain, 2 echo-cancelling
  } cases[] = {{false, 0, 0}, {false, 2, 0}, {false, -1, 1}, {true, 2, 2}, {true, 0, 1}, {true, -1, 1}};
  for (const Case& c : cases) {
    std::unique_ptr<IVirtualVoiceChannel> channel(CreateVSoundChannel("partner", c.kind, c.direct));
    const int got = dynamic_cast<PPelmarinSoundChannelAecora*>(channel.get()) != nullptr ? 2
        : dynamic_cast<CVirtualVoiceChannel*>(channel.get()) != nullptr                  ? 0
                                                                                         : 1;
    EXPECT_EQ(got, c.expected) << c.direct << "/" << c.kind;
  }
  // Pass-through operations of a channel that is not open fail; lengths of 0 just wait.
  CVirtualVoiceChannel closed("", 1);
  int a = 0, p = 0, m = 0;
  unsigned volume = 0;
  EXPECT_FALSE(closed.GetVolumeStatistics(a, p, m));
  EXPECT_FALSE(closed.SetVolume(50));
  EXPECT_FALSE(closed.GetVolume(volume));
  EXPECT_FALSE(closed.SetBuffers(640, 3));
  int16_t frame[320];
  EXPECT_FALSE(closed.Read(frame, sizeof frame));
  EXPECT_TRUE(closed.Close());
}

TEST_F(VirtualChannelTest, OneUserRunsDirectAndMoreUsersRunThreadedUpToThree)
{
  CRealChannelHandler* input = GetRealInputChannel();
  auto first = Make(kNull, PSoundChannel::Recorder);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->IsMaster());
  EXPECT_FALSE(first->HasResampler());  // 16 kHz passes through
  ReadFrames(*first, 3);
  EXPECT_FALSE(input->IsThreading());
  EXPECT_EQ(first->GetPacingMs(), 0);  // the device call itself paced it

  auto second = Make(kNull, PSoundChannel::Recorder, 16000, false);
  auto third = Make(kNull, PSoundChannel::Recorder, 16000, false);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(input->GetUserCount(), 3);
  CVirtualVoiceChannel fourth("", 1);
  EXPECT_FALSE(fourth.Open(kNull, PSoundChannel::Recorder, 1, 16000, 16));  // all three slots are taken
  EXPECT_FALSE(input->UnregisterUser(second->GetUserIndex(), &fourth));  // not its slot

  auto reads = std::async(std::launch::async, [&] { return ReadFrames(*second, 5).size(); });
  EXPECT_EQ(ReadFrames(*first, 5).size(), 5u * 320);
  EXPECT_EQ(reads.get(), 5u * 320);
  EXPECT_TRUE(input->IsThreading());
  EXPECT_EQ(input->GetQueueCapacity(0), 961);  // three frames with several users

  // The master leaves: the lowest remaining index takes over.
  const int secondIndex = second->GetUserIndex();
  first.reset();
  EXPECT_EQ(input->GetMaster(), secondIndex);
  EXPECT_TRUE(second->IsMaster());
  // The last user leaves: the real channel is closed and threading ends.
  second.reset();
  third.reset();
  EXPECT_FALSE(input->HasRealChannel());
  EXPECT_FALSE(input->IsThreading());

  // One user asking for 320-byte frames runs threaded.
  auto single = Make(kNull, PSoundChannel::Recorder);
  int16_t half[160];
  ASSERT_TRUE(single->Read(half, sizeof half));
  EXPECT_TRUE(input->IsThreading());
  EXPECT_EQ(input->GetQueueCapacity(single->GetUserIndex()), 641);
}

TEST_F(VirtualChannelTest, PlaybackOfTwoUsersIsMixedWithSaturation)
{
  TempWav out;
  {
    auto a = Make(out.Device(), PSoundChannel::Player);
    auto b = Make(out.Device(), PSoundChannel::Player, 16000, false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    auto recorder = ReadyPlayers();
    auto writer = [](CVirtualVoiceChannel* channel, int16_t value) {
      std::vector<int16_t> frame(320, value);
      for (int i = 0; i < 40; ++i)
        channel->Write(frame.data(), 640);
    };
    auto other = std::async(std::launch::async, writer, b.get(), int16_t(-20000));
    writer(a.get(), -20000);
    other.get();
    auto third = std::async(std::launch::async, writer, b.get(), int16_t(30000));
    writer(a.get(), 25000);
    third.get();
  }
  const std::vector<int16_t> played = out.Samples();
  ASSERT_FALSE(played.empty());
  int lowest = 0, highest = 0;
  for (int16_t s : played) {
    lowest = std::min<int>(lowest, s);
    highest = std::max<int>(highest, s);
  }
  EXPECT_EQ(lowest, -32768);
  EXPECT_EQ(highest, 32767);
}

TEST_F(VirtualChannelTest, AUserThatStallsHoldsUpNoOtherUser)
{
  // Capture: the second user never reads; the first keeps getting frames.
  {
    auto reading = Make("tone:1000", PSoundChannel::Recorder);
    auto idle = Make("tone:1000", PSoundChannel::Recorder, 16000, false);
    ASSERT_NE(reading, nullptr);
    ASSERT_NE(idle, nullptr);
    int16_t one[320];
    idle->Read(one, sizeof one);  // ready once, then never again
    auto reads = std::async(std::launch::async, [&] { return ReadFrames(*reading, 40).size(); });
    ASSERT_EQ(reads.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(reads.get(), 40u * 320);
    // The idle user loses nearly every frame; the reader, paced by sleeps
    // against a real-time device, at most the odd one on a loaded machine.
    const unsigned idleDrops = GetRealInputChannel()->GetDroppedFrames(idle->GetUserIndex());
    EXPECT_GE(idleDrops, 30u);
    EXPECT_LE(GetRealInputChannel()->GetDroppedFrames(reading->GetUserIndex()), idleDrops / 4);
  }
  // Playback: the second user wrote once and stopped; the first is still heard.
  TempWav out;
  unsigned leftOut = 0;
  {
    auto writing = Make(out.Device(), PSoundChannel::Player);
    auto idle = Make(out.Device(), PSoundChannel::Player, 16000, false);
    auto recorder = ReadyPlayers();
    std::vector<int16_t> frame(320, 1234);
    idle->Write(frame.data(), 640);
    auto writes = std::async(std::launch::async, [&] {
      for (int i = 0; i < 40; ++i)
        writing->Write(frame.data(), 640);
    });
    ASSERT_EQ(writes.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    leftOut = GetRealOutputChannel()->GetDroppedFrames(idle->GetUserIndex());
  }
  EXPECT_GT(leftOut, 0u);
  const std::vector<int16_t> played = out.Samples();
  EXPECT_GE(played.size(), 30u * 320);  // most of the first user's 40 frames
}

TEST_F(VirtualChannelTest, OpeningAnotherDeviceSwitchesTheRealChannelMidStream)
{
  auto a = Make(kNull, PSoundChannel::Recorder);
  auto b = Make(kNull, PSoundChannel::Recorder, 16000, false);
  auto quiet = std::async(std::launch::async, [&] { return ReadFrames(*b, 3); });
  const std::vector<int16_t> before = ReadFrames(*a, 3);
  EXPECT_EQ(Rms(quiet.get(), 0, 960), 0.0);
  EXPECT_EQ(Rms(before, 0, 960), 0.0);
  // The master reopens on the tone device: every user now hears the tone.
  ASSERT_TRUE(a->Open("tone:500", PSoundChannel::Recorder, 1, 16000, 16));
  a->SetMaster(true);
  a->SetBuffers(640, 3);
  auto toneForB = std::async(std::launch::async, [&] { return ReadFrames(*b, 5); });
  const std::vector<int16_t> after = ReadFrames(*a, 5);
  EXPECT_GT(Rms(after, 640, after.size()), 1000.0);
  EXPECT_GT(Rms(toneForB.get(), 640, 1600), 1000.0);
}

TEST_F(VirtualChannelTest, OtherRatesAreConvertedWithoutChangingTheLevel)
{
  auto reference = Make("tone:1000@-10", PSoundChannel::Recorder);
  const std::vector<int16_t> base = ReadFrames(*reference, 25);
  const double baseRms = Rms(base, 3200, base.size());
  reference.reset();
  for (unsigned rate : {8000u, 32000u, 48000u}) {
    auto channel = Make("tone:1000@-10", PSoundChannel::Recorder, rate);
    ASSERT_NE(channel, nullptr);
    EXPECT_TRUE(channel->HasResampler());
    const std::vector<int16_t> got = ReadFrames(*channel, 25);
    // A third, twice, three times the device's samples (less the resampler's delay).
    const double expected = 25.0 * rate / 50;
    EXPECT_NEAR(double(got.size()), expected, expected * 0.02) << rate;
    // After the resampler's delay the tone keeps its level.
    EXPECT_NEAR(Db(Rms(got, rate / 5, got.size()) / baseRms) * 2, 0.0, 0.5) << rate;
  }
  // Playback at 48 kHz reaches the 16 kHz device as a third of the samples, at the same level.
  TempWav out;
  {
    auto player = Make(out.Device(), PSoundChannel::Player, 48000);
    auto recorder = ReadyPlayers();
    const std::vector<int16_t> tone = ToneSamples(48000, 1000, 48000, 10362);
    for (size_t at = 0; at + 960 <= tone.size(); at += 960)
      ASSERT_TRUE(player->Write(tone.data() + at, 1920));
    EXPECT_EQ(player->GetLastWriteCount(), 1920);
  }
  const std::vector<int16_t> played = out.Samples();
  EXPECT_NEAR(double(played.size()), 16000.0, 16000 * 0.02);
  EXPECT_NEAR(Db(Rms(played, 3200, played.size()) / baseRms) * 2, 0.0, 0.5);
}

TEST_F(VirtualChannelTest, PacingStaysWithinTwoThirdsToThreeHalvesOfAFrame)
{
  for (unsigned rate : {16000u, 32000u}) {
    auto a = Make(kNull, PSoundChannel::Recorder, rate);
    auto b = Make(kNull, PSoundChannel::Recorder, 16000, false);
    auto other = std::async(std::launch::async, [&] { ReadFrames(*b, 30); });
    const PINDEX bytes = static_cast<PINDEX>(rate / 50 * 2);  // 20 ms
    std::vector<int16_t> frame(static_cast<size_t>(bytes / 2));
    std::vector<int> pacing;
    for (int i = 0; i < 30; ++i) {
      a->Read(frame.data(), bytes);
      pacing.push_back(a->GetPacingMs());
    }
    other.get();
    for (int p : pacing)
      EXPECT_TRUE(p == 0 || p == 13 || p == 20 || p == 30) << rate << ": " << p;
  }
}

TEST_F(VirtualChannelTest, AbortFromAnotherThreadEndsAWaitingRead)
{
  // Without a master the device is never readied: threaded reads wait for data.
  auto a = Make(kNull, PSoundChannel::Recorder, 16000, false);
  auto b = Make(kNull, PSoundChannel::Recorder, 16000, false);
  auto reader = std::async(std::launch::async, [&] {
    int16_t frame[320];
    a->Read(frame, sizeof frame);
    return a->GetLastReadCount();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  b->Abort();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get(), 0);
}
