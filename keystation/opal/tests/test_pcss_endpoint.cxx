// The PC-sound endpoint in calls: device choice from the party text, the
// fall-backs of SetSoundDevices, and calls to a far end that plays its own
// tone and keeps what it receives, with echo cancelling on (virtual channels
// over the Aecora stand-in) and off (plain channels, the noise filter): the
// tones both ways, mute of the microphone and of the loudspeaker, switching
// devices mid-call, a device failing in use, StopAudio and StartAudio.
//
// The devices are listed aliases of the test devices: microphones that play
// a tone file in a loop, and loudspeakers on the null device that record
// what they play.
#include "aliasSoundDevices.h"

#include <mediaengine/mediaPatch.h>
#include <mediaengine/panelCore.h>
#include <mediaengine/pelmarinPcssConnection.h>
#include <mediaengine/pelmarinPcssEndpoint.h>
#include <mediaengine/virtualVoiceChannel.h>
#include <mediaengine/xambFilters.h>
#include <platform/sound/soundDevices.h>
#include <testsupport/audioSignals.h>
#include <testsupport/waitFor.h>

#include <codecs/pcmFormats.h>
#include <keystation/config.h>

#include <opal/call.h>
#include <opal/manager.h>
#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>
#include <ptlib/config.h>
#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace testsupport;
using aliastest::AliasDriver;
using aliastest::ToneRms;

namespace {

// ---------------------------------------------------------------- far end

// What the far end received, one vector of samples.
class Collected {
 public:
  void Add(const BYTE* data, PINDEX length)
  {
    TsaLockGuard lock(mutex);
    const auto* s = reinterpret_cast<const int16_t*>(data);
    samples.insert(samples.end(), s, s + length / 2);
  }
  std::vector<int16_t> Samples()
  {
    TsaLockGuard lock(mutex);
    return samples;
  }
  size_t Size()
  {
    TsaLockGuard lock(mutex);
    return samples.size();
  }

 private:
  TsaMutex mutex;
  std::vector<int16_t> samples;
};

class CollectingStream : public OpalMediaStream {
 public:
  CollectingStream(const OpalMediaFormat& format, Collected& into) : OpalMediaStream(format, 1, false), into(into) {}
  bool WriteData(const BYTE* data, PINDEX length, PINDEX& written) override
  {
    written = length;
    if (data != nullptr && length > 0)
      into.Add(data, length);
    return isOpen;
  }
  bool IsSynchronous() const override { return false; }

 private:
  Collected& into;
};

class FarEndPoint;

// The far party: answers at once, sends a 600 Hz tone, keeps what it gets.
class FarConnection : public OpalConnection {
 public:
  FarConnection(OpalCall& call, OpalEndPoint& endpoint, const PString& token, Collected& into)
      : OpalConnection(call, endpoint, token), into(into)
  {}
  bool SetUpConnection() override
  {
    phase = AlertingPhase;
    OnAlerting();
    phase = ConnectedPhase;
    OnConnected();
    return true;
  }
  bool SetAlerting(const PString&, bool) override { return true; }
  bool SetConnected() override
  {
    Phases p = phase;
    while (p < ConnectedPhase && !phase.compare_exchange_weak(p, ConnectedPhase)) {
    }
    return true;
  }
  // Places the call as its first party.
  void Place()
  {
    phase = SetUpPhase;
    originating = true;
    if (!OnIncomingConnection() || !GetCall().OnSetUp(*this))
      Release(EndedByNoAccept);
  }
  OpalMediaFormatList GetMediaFormats() const override { return OpalMediaFormatList(GetOpalPCM16KHZ()); }
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& format, unsigned sessionID, bool isSource) override
  {
    if (!isSource)
      return new CollectingStream(format, into);
    auto* tone = new PSoundChannel("tone:600@-12", PSoundChannel::Recorder, 1, 16000, 16);
    auto* stream = new OpalAudioMediaStream(format, sessionID, true, 3, tone, true);
    stream->SetDataSize(640);
    return stream;
  }

 private:
  Collected& into;
};

class FarEndPoint : public OpalEndPoint {
 public:
  FarEndPoint(OpalManager& manager, Collected& into) : OpalEndPoint(manager, "net", CanTerminateCall), into(into) {}
  bool MakeConnection(OpalCall& call, const PString&, void*) override
  {
    FarConnection* made = Make(call);
    PSafePtr<FarConnection> keep(made, PSafeReference);
    if (call.GetConnection(0, PSafeReference) == made)
      made->Place();
    return true;
  }
  // A connection of this endpoint in the call (its first party when the call has none).
  FarConnection* Make(OpalCall& call)
  {
    const PString token = "net:" + PString(PString::Signed, ++counter);
    auto* connection = new FarConnection(call, *this, token, into);
    connectionsActive.SetAt(token, connection);
    return connection;
  }
  OpalMediaFormatList GetMediaFormats() const override { return OpalMediaFormatList(GetOpalPCM16KHZ()); }

 private:
  Collected& into;
  int counter = 0;
};

class PcssTestManager : public OpalManager, public IAudioShutdownTimer {
 public:
  OpalMediaPatch* CreateMediaPatch(OpalMediaStream& source) override { return new XambOpalMediaPatch(source); }
  void UpdateAudioShutdownTimer(bool) override { ++timerRestarts; }
  std::atomic<int> timerRestarts{0};
};

class RecordingCore : public IPanelCore {
 public:
  void AudioDeviceIssue(int code, int flag) override
  {
    TsaLockGuard lock(mutex);
    codes.push_back(code * 10 + flag);
  }
  // Codes as code * 10 + flag.
  std::vector<int> Codes()
  {
    TsaLockGuard lock(mutex);
    return codes;
  }
  int Count(int code)
  {
    TsaLockGuard lock(mutex);
    return static_cast<int>(std::count_if(codes.begin(), codes.end(), [code](int c) { return c / 10 == code; }));
  }

 private:
  TsaMutex mutex;
  std::vector<int> codes;
};

// A raw 16 kHz tone file for a microphone alias.
std::string ToneFile(const std::string& folder, double hz)
{
  const std::string path = folder + "/tone" + std::to_string(static_cast<int>(hz)) + ".raw";
  const std::vector<int16_t> tone = ToneSamples(16000, hz, 16000, 6000);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * 2));
  return path;
}

class PcssEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    PlatformSound::RegisterDrivers();
    char pattern[] = "/tmp/ks_pcssXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    store = std::make_unique<PConfig>(PString(folder + "/softpanel.ini"), PString("Settings"));
    PelmarinConfig::Instance().SetConfig(store.get());
    AliasDriver& aliases = AliasDriver::Instance();
    aliases.Add("Test Mic", PSoundChannel::Recorder, PString("file:" + ToneFile(folder, 1000)));
    aliases.Add("Test Mic 2", PSoundChannel::Recorder, PString("file:" + ToneFile(folder, 1500)));
    aliases.Add("Test Speaker", PSoundChannel::Player, PlatformSound::NullDeviceName);
    aliases.Add("Test Speaker 2", PSoundChannel::Player, PlatformSound::NullDeviceName);
    IPanelCore::Install(&core);
    manager = std::make_unique<PcssTestManager>();
    far = new FarEndPoint(*manager, collected);
    pcss = new CPelmarinPcssEndpoint(*manager);
    pcss->SetSwitchPauseMs(10);
  }

  void TearDown() override
  {
    manager->ClearAllCalls();
    EXPECT_TRUE(manager->WaitForAllCallsCleared(PTimeInterval(0, 10)));
    manager.reset();
    IPanelCore::Install(nullptr);
    CPelmarinPcssConnection::DisableDenoiseForTests(false);
    AliasDriver::Instance().Clear();
    PelmarinConfig::Instance().SetConfig(nullptr);
    store.reset();
    for (const char* f : {"/softpanel.ini", "/tone1000.raw", "/tone1500.raw"})
      std::remove((folder + f).c_str());
    rmdir(folder.c_str());
  }

  // Selects the devices and the echo setting, and calls the far end.
  PSafePtr<CPelmarinPcssConnection> Call(bool echo, const char* mic = "Test Mic", const char* speaker = "Test Speaker")
  {
    PelmarinConfig& config = PelmarinConfig::Instance();
    config.EnableEchoCancel(echo);
    config.SelectPlayerSoundDevice(speaker);
    config.SelectRecorderSoundDevice(mic);
    EXPECT_TRUE(pcss->SetSoundChannelPlayDevice(speaker));
    EXPECT_TRUE(pcss->SetSoundChannelRecordDevice(mic));
    CallInfo info{0, 45};
    EXPECT_TRUE(manager->SetUpCall("pc:*", "net:far", token, &info));
    PSafePtr<CPelmarinPcssConnection> connection;
    EXPECT_TRUE(WaitFor([&] {
      for (const PString& t : pcss->GetAllConnections()) {
        connection = pcss->GetPCSSConnectionWithLock(t, PSafeReference);
        if (connection != nullptr && connection->GetPhase() == OpalConnection::EstablishedPhase)
          return true;
      }
      return false;
    }));
    return connection;
  }

  // Waits until the far end has n more seconds of audio; what came in them.
  std::vector<int16_t> FarSeconds(double seconds)
  {
    const size_t start = collected.Size();
    const size_t want = static_cast<size_t>(seconds * 16000);
    EXPECT_TRUE(WaitFor([&] { return collected.Size() >= start + want; }, 15000));
    const std::vector<int16_t> all = collected.Samples();
    return std::vector<int16_t>(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
  }
  // Waits until the speaker alias has played n more seconds; what it played in them.
  std::vector<int16_t> PlayedSeconds(const char* speaker, double seconds)
  {
    const size_t start = AliasDriver::Instance().PlayedOn(speaker).size();
    const size_t want = static_cast<size_t>(seconds * 16000);
    EXPECT_TRUE(WaitFor([&] { return AliasDriver::Instance().PlayedOn(speaker).size() >= start + want; }, 15000));
    const std::vector<int16_t> all = AliasDriver::Instance().PlayedOn(speaker);
    return std::vector<int16_t>(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
  }

  std::string folder;
  std::unique_ptr<PConfig> store;
  RecordingCore core;
  Collected collected;
  std::unique_ptr<PcssTestManager> manager;
  FarEndPoint* far = nullptr;
  CPelmarinPcssEndpoint* pcss = nullptr;
  PString token;
};

}  // namespace

TEST_F(PcssEndpointTest, PartyTextChoosesTheDevicesAndTokensCount)
{
  const PStringArray players = PSoundChannel::GetDeviceNames(PSoundChannel::Player);
  const PStringArray recorders = PSoundChannel::GetDeviceNames(PSoundChannel::Recorder);
  ASSERT_GE(players.GetSize(), 2);
  ASSERT_TRUE(pcss->SetSoundChannelPlayDevice("Test Speaker"));
  ASSERT_TRUE(pcss->SetSoundChannelRecordDevice("Test Mic"));
  struct Case {
    const char* party;
    PString play, record;
  };
  const Case cases[] = {
      {"pc:*", "Test Speaker", "Test Mic"},
      {"pc:#2\\#1", players[1], recorders[0]},
      {"pc:#0\\#999", "Test Speaker", "Test Mic"},
      {"pc:#x", "Test Speaker", "Test Mic"},
      {"pc:Test Speaker 2\tTest Mic 2", "Test Speaker 2", "Test Mic 2"},
      {"pc:Test Speaker 2\nTest Mic 2", "Test Speaker 2", "Test Mic 2"},
      {"Test Speaker 2\\Test Mic 2", "Test Speaker 2", "Test Mic 2"},
      {"pc:Nowhere\\Test Mic 2", "Test Speaker", "Test Mic 2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.party);
    OpalCall* call = manager->NewCall();
    // Party B of a call is not set up here: a first party is in place.
    FarConnection* first = far->Make(*call);
    ASSERT_TRUE(pcss->MakeConnection(*call, c.party, nullptr));
    PSafePtr<CPelmarinPcssConnection> made =
        pcss->GetPCSSConnectionWithLock(c.play + "\\" + c.record + ":" + PString(PString::Signed, n++), PSafeReference);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetPlayDevice(), c.play);
    EXPECT_EQ(made->GetRecordDevice(), c.record);
    EXPECT_EQ(made->GetCallKind(), 0);
    EXPECT_EQ(made->GetCallInfo().networkTimeout, 60);
    made->Release();
    first->Release();
  }
}

TEST_F(PcssEndpointTest, SetSoundDevicesFallsBackToTheFirstListedDevice)
{
  class Lister : public CSoundDeviceLister {
   public:
    PStringArray GetPlayerDeviceNames() override { return players; }
    PStringArray GetRecorderDeviceNames() override { return recorders; }
    PStringArray players, recorders;
  } lister;
  PelmarinConfig& config = PelmarinConfig::Instance();
  config.SetSoundDeviceLister(&lister);
  config.SelectPlayerSoundDevice("Gone Speaker");
  config.SelectRecorderSoundDevice("Gone Mic");

  // No device at all.
  EXPECT_FALSE(pcss->SetSoundDevices());
  // Players but no recorder: the play device falls back and is stored.
  lister.players.AppendString("Test Speaker 2");
  EXPECT_FALSE(pcss->SetSoundDevices());
  EXPECT_EQ(config.GetSelectedPlayerSoundDevice(false), "Test Speaker 2");
  EXPECT_EQ(pcss->GetSoundChannelPlayDevice(), "Test Speaker 2");
  // Both: the record device falls back too.
  lister.recorders.AppendString("Test Mic 2");
  EXPECT_TRUE(pcss->SetSoundDevices());
  EXPECT_EQ(config.GetSelectedRecorderSoundDevice(false), "Test Mic 2");
  EXPECT_EQ(pcss->GetSoundChannelRecordDevice(), "Test Mic 2");
  config.SetSoundDeviceLister(nullptr);
}

TEST_F(PcssEndpointTest, DestinationIsHandedOutOnce)
{
  OpalCall* call = manager->NewCall();
  FarConnection* first = far->Make(*call);
  ASSERT_TRUE(pcss->MakeConnection(*call, "pc:*", nullptr));
  PSafePtr<CPelmarinPcssConnection> made = pcss->GetPCSSConnectionWithLock(pcss->GetAllConnections()[0]);
  ASSERT_NE(made, nullptr);
  pcss->SetDestinationAddress("net:far");
  EXPECT_EQ(made->GetDestinationAddress(), "net:far");
  EXPECT_EQ(made->GetDestinationAddress(), "");
  // Not established yet: the channel requests do nothing.
  EXPECT_FALSE(pcss->SetLocalGain(*made, 40, true, false));
  EXPECT_EQ(pcss->GetLocalGain(*made, true, false), 0u);
  EXPECT_FALSE(made->SetLocalMute(true, true));  // no filters before the first stream
  made->Release();
  first->Release();
}

TEST_F(PcssEndpointTest, IncomingCallsAlertUntilAnsweredUnlessAutoAnswerIsOn)
{
  PelmarinConfig::Instance().EnableEchoCancel(false);
  ASSERT_TRUE(pcss->SetSoundChannelPlayDevice("Test Speaker"));
  ASSERT_TRUE(pcss->SetSoundChannelRecordDevice("Test Mic"));
  for (bool autoAnswer : {false, true}) {
    SCOPED_TRACE(autoAnswer);
    pcss->SetAutoAnswer(autoAnswer);
    ASSERT_TRUE(manager->SetUpCall("net:caller", "pc:*", token));
    PSafePtr<CPelmarinPcssConnection> answered;
    ASSERT_TRUE(WaitFor([&] {
      answered = pcss->GetPCSSConnectionWithLock(pcss->GetIncomingConnectionToken(), PSafeReference);
      return answered != nullptr && answered->GetCall().GetToken() == token;
    }));
    if (!autoAnswer) {
      EXPECT_EQ(answered->GetPhase(), OpalConnection::AlertingPhase);
      EXPECT_EQ(answered->GetMediaStreamCount(), 0);
      pcss->AcceptIncomingConnection(answered->GetToken());
    }
    ASSERT_TRUE(WaitFor([&] { return answered->GetPhase() == OpalConnection::EstablishedPhase; }));
    const std::vector<int16_t> heard = FarSeconds(0.5);
    EXPECT_GT(ToneRms(heard, 0, heard.size(), 1000), 2000);
    manager->ClearCall(token);
    ASSERT_TRUE(manager->WaitForAllCallsCleared(PTimeInterval(0, 10)));
  }
}

TEST_F(PcssEndpointTest, PartyTextsAreRedactedInTheLogs)
{
  const std::string key = "00112233445566778899aabbccddeeff";
  // The error framework takes every log line into its throwable log too.
  FCErrorFramework::Instance().Init(1, (folder + "/throwables.log").c_str(), 0, 1000000, 2, 0);
  std::ostringstream trace;
  PTrace::SetStream(&trace);
  PTrace::SetLevel(10);
  FCLogger& logger = FCLogger::Instance(0);
  logger.SetNonThreaded();
  logger.SetLevel(0xFFFFFFFFu);
  testing::internal::CaptureStderr();
  PelmarinConfig::Instance().EnableEchoCancel(false);
  ASSERT_TRUE(pcss->SetSoundChannelPlayDevice("Test Speaker"));
  ASSERT_TRUE(pcss->SetSoundChannelRecordDevice("Test Mic"));
  ASSERT_TRUE(manager->SetUpCall("pc:*", PString("net:far:username=client_ivr:mediakey=" + key), token));
  EXPECT_TRUE(WaitFor([&] { return collected.Size() > 1600; }));
  manager->ClearCall(token);
  EXPECT_TRUE(manager->WaitForAllCallsCleared(PTimeInterval(0, 10)));
  const std::string log = testing::internal::GetCapturedStderr();
  logger.SetLevel(0u);
  PTrace::SetLevel(0);
  PTrace::SetStream(nullptr);
  EXPECT_NE(log.find("[PCSS][CNCT]"), std::string::npos);  // the log was on
  EXPECT_EQ(log.find(key), std::string::npos);
  EXPECT_NE(trace.str().find("PCSS\t"), std::string::npos);
  EXPECT_EQ(trace.str().find(key), std::string::npos);
  std::ifstream throwables(folder + "/throwables.log");
  const std::string kept((std::istreambuf_iterator<char>(throwables)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept.find(key), std::string::npos);
  std::remove((folder + "/throwables.log").c_str());
}

class PcssCallTest : public PcssEndpointTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PcssCallTest, TonesGoBothWaysAndMuteSilencesEachSide)
{
  const bool echo = GetParam();
  CPelmarinPcssConnection::DisableDenoiseForTests(true);
  PSafePtr<CPelmarinPcssConnection> connection = Call(echo);
  ASSERT_NE(connection, nullptr);

  // Echo on: virtual channels over the echo canceller; off: plain channels
  // and the filter set.
  auto* source = dynamic_cast<CPelmarinPcssMediaStream*>(connection->GetMediaStream(1, true));
  auto* sink = dynamic_cast<CPelmarinPcssMediaStream*>(connection->GetMediaStream(1, false));
  ASSERT_NE(source, nullptr);
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(dynamic_cast<CVirtualVoiceChannel*>(source->GetSoundChannel()) != nullptr, echo);
  EXPECT_EQ(dynamic_cast<CVirtualVoiceChannel*>(sink->GetSoundChannel()) != nullptr, echo);
  ASSERT_NE(connection->GetFilters(), nullptr);
  EXPECT_EQ(core.Count(26), 2);  // one per channel opened
  EXPECT_GE(manager->timerRestarts, 1);

  // Let the echo canceller settle, then check both tones.
  FarSeconds(1.5);
  const std::vector<int16_t> heard = FarSeconds(1.0);
  const double wanted = 6000 / std::sqrt(2.0);
  if (echo)  // the canceller's noise suppression takes part of a steady tone
    EXPECT_GT(Db(ToneRms(heard, 0, heard.size(), 1000) / wanted), -12);
  else
    EXPECT_NEAR(Db(ToneRms(heard, 0, heard.size(), 1000) / wanted), 0, 1.5);
  EXPECT_LT(ToneRms(heard, 0, heard.size(), 600), ToneRms(heard, 0, heard.size(), 1000) / 10);
  const std::vector<int16_t> played = PlayedSeconds("Test Speaker", 1.0);
  const double farTone = 32767 * std::pow(10, -12 / 20.0) / std::sqrt(2.0);
  EXPECT_NEAR(Db(ToneRms(played, 0, played.size(), 600) / farTone), 0, 1.5);

  // The microphone muted: the far end gets empty payloads, nothing sounds,
  // once what was on its way has come (more of it on a loaded machine,
  // whose queues have grown; up to 3 s).
  ASSERT_TRUE(connection->SetLocalMute(true, true));
  size_t before = collected.Size();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = collected.Size();
    if (now == before)
      break;
    before = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(collected.Size() - before, 1600u);
  ASSERT_TRUE(connection->SetLocalMute(false, true));
  FarSeconds(0.5);

  // The loudspeaker muted: the device keeps playing, silence, once what was
  // on its way to it has played (up to 3 s of it).
  ASSERT_TRUE(connection->SetLocalMute(true, false));
  bool silent = false;
  for (int i = 0; i < 30 && !silent; ++i) {
    const std::vector<int16_t> piece = PlayedSeconds("Test Speaker", 0.1);
    silent = Rms(piece, 0, piece.size()) < 1.0;
  }
  EXPECT_TRUE(silent) << "3 s after the mute the loudspeaker still sounds";
  const std::vector<int16_t> muted = PlayedSeconds("Test Speaker", 0.5);
  EXPECT_LT(Rms(muted, 0, muted.size()), 1.0);
  ASSERT_TRUE(connection->SetLocalMute(false, false));
  PlayedSeconds("Test Speaker", 0.2);
  const std::vector<int16_t> back = PlayedSeconds("Test Speaker", 0.5);
  EXPECT_GT(ToneRms(back, 0, back.size(), 600), farTone / 2);
}

TEST_P(PcssCallTest, DevicesSwitchMidCallAndAudioStopsAndStarts)
{
  const bool echo = GetParam();
  CPelmarinPcssConnection::DisableDenoiseForTests(true);
  PSafePtr<CPelmarinPcssConnection> connection = Call(echo);
  ASSERT_NE(connection, nullptr);
  FarSeconds(0.5);

  PelmarinConfig& config = PelmarinConfig::Instance();
  config.SelectPlayerSoundDevice("Test Speaker 2");
  config.SelectRecorderSoundDevice("Test Mic 2");
  pcss->UpdateSoundDevice(*connection);
  EXPECT_EQ(connection->GetPlayDevice(), "Test Speaker 2");
  EXPECT_EQ(connection->GetRecordDevice(), "Test Mic 2");
  FarSeconds(1.5);
  const std::vector<int16_t> heard = FarSeconds(1.0);
  EXPECT_GT(ToneRms(heard, 0, heard.size(), 1500), 10 * ToneRms(heard, 0, heard.size(), 1000));
  const std::vector<int16_t> played = PlayedSeconds("Test Speaker 2", 0.5);
  EXPECT_GT(ToneRms(played, 0, played.size(), 600), 1000);
  EXPECT_EQ(core.Codes().back(), 260);

  // Idle: the devices go, the streams pause; once more does nothing.
  ASSERT_TRUE(pcss->StopAudio());
  ASSERT_TRUE(pcss->StopAudio());
  EXPECT_EQ(core.Count(25), 1);
  auto* source = dynamic_cast<CPelmarinPcssMediaStream*>(connection->GetMediaStream(1, true));
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->IsPaused());
  EXPECT_EQ(source->GetSoundChannel(), nullptr);
  EXPECT_TRUE(pcss->IsAudioStopped());
  // A test request leaves stopped audio alone; any other starts it.
  EXPECT_FALSE(pcss->SetAudioDetection(*connection, true, true));
  EXPECT_TRUE(pcss->IsAudioStopped());
  const size_t stopped = AliasDriver::Instance().PlayedOn("Test Speaker 2").size();
  EXPECT_TRUE(pcss->SetAudioDetection(*connection, true, false));
  EXPECT_FALSE(pcss->IsAudioStopped());
  EXPECT_FALSE(source->IsPaused());
  EXPECT_EQ(core.Codes().back(), 260);
  FarSeconds(1.5);
  const std::vector<int16_t> again = FarSeconds(1.0);
  EXPECT_GT(ToneRms(again, 0, again.size(), 1500), 10 * ToneRms(again, 0, again.size(), 1000));
  EXPECT_GT(AliasDriver::Instance().PlayedOn("Test Speaker 2").size(), stopped + 8000);

  // Gain requests reach the running channels.
  EXPECT_TRUE(pcss->SetLocalGain(*connection, 60, false, false));
  EXPECT_EQ(pcss->GetLocalGain(*connection, false, true), 60u);
  int average = -1, peak = -1, minimum = -1;
  EXPECT_TRUE(pcss->GetLocalVolumeStatistics(*connection, average, peak, minimum, true, true));
  EXPECT_GE(peak, average);
}

INSTANTIATE_TEST_SUITE_P(Echo, PcssCallTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST_F(PcssEndpointTest, PlaybackDeviceFailingInUsePausesTheCallAndIsReported)
{
  // Plain channels: the device's write failure reaches the stream.
  PSafePtr<CPelmarinPcssConnection> connection = Call(false);
  ASSERT_NE(connection, nullptr);
  PlayedSeconds("Test Speaker", 0.3);
  AliasDriver::Instance().SetFailing("Test Speaker", true);
  auto* sink = dynamic_cast<CPelmarinPcssMediaStream*>(connection->GetMediaStream(1, false));
  ASSERT_NE(sink, nullptr);
  ASSERT_TRUE(WaitFor([&] { return core.Count(17) == 1; }));
  EXPECT_TRUE(sink->IsPaused());
  EXPECT_TRUE(sink->HasDeviceIssue());
  EXPECT_EQ(core.Codes().back(), 171);
  // The call goes on: the capture side still sends.
  FarSeconds(0.5);
  EXPECT_EQ(connection->GetPhase(), OpalConnection::EstablishedPhase);

  // Switching to another device mends it.
  AliasDriver::Instance().SetFailing("Test Speaker", false);
  PelmarinConfig::Instance().SelectPlayerSoundDevice("Test Speaker 2");
  pcss->UpdateSoundDevice(*connection);
  EXPECT_FALSE(sink->IsPaused());
  EXPECT_FALSE(sink->HasDeviceIssue());
  PlayedSeconds("Test Speaker 2", 0.5);
  EXPECT_EQ(core.Codes().back(), 260);

  // A device that cannot be opened while switching: 17, both streams stay paused.
  PelmarinConfig::Instance().SelectPlayerSoundDevice("No Such Speaker");
  pcss->UpdateSoundDevice(*connection);
  EXPECT_EQ(core.Codes().back(), 171);
  EXPECT_TRUE(sink->IsPaused());
}
