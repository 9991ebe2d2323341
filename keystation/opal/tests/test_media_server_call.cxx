// Calls of the media engine's manager over loopback UDP: the server call to
// an echoing media server through a recording relay, and calls that the
// panel receives (panel mode 2), which only an incoming media key lets in.
#include "aliasSoundDevices.h"
#include "managerFixture.h"

#include <peers/echoMediaServer.h>

#include <mediaengine/pelmarinPcssConnection.h>

#include <platform/sound/soundDevices.h>
#include <testsupport/audioSignals.h>
#include <testsupport/iax2Loopback.h>
#include <testsupport/udpRelay.h>
#include <testsupport/waitFor.h>

#include <iax2/calls/iax2ConnectionProcessor.h>

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>
#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <opal/call.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

using mediatest::kKey;
using mediatest::ManagerTest;
using mediatest::PointServerAt;
using mediatest::Set;
using mediatest::TestConfig;
using testsupport::WaitFor;

namespace {

bool Contains(const std::vector<uint8_t>& bytes, const std::string& text)
{
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// Every log facility at its highest level, its text kept: the logger's
// lines (through the dialog factory) and PTLib's trace.
class EverythingLogged {
 public:
  EverythingLogged() : factory()
  {
    PTrace::SetStream(&trace);
    PTrace::SetLevel(9999);
    FCTrace::Instance().SetLevel(0xFFFF);
    FCLogger& logger = FCLogger::Instance(0);
    logger.SetNonThreaded();
    logger.SetLevel(0xFFFFFFFFu);
  }
  ~EverythingLogged()
  {
    FCLogger::Instance(0).SetLevel(0u);
    FCTrace::Instance().SetLevel(0);
    PTrace::SetLevel(0);
    PTrace::SetStream(nullptr);
  }
  std::string Text()
  {
    TsaLockGuard lock(Mutex());
    return Captured() + trace.str();
  }

 private:
  class Dialog : public FCThrowableDialog {
   public:
    ~Dialog() override
    {
      TsaLockGuard lock(Mutex());
      Captured() += text.str();
    }
    operator std::ostream&() override { return text; }

   private:
    std::ostringstream text;
  };
  static TsaMutex& Mutex()
  {
    static TsaMutex m;
    return m;
  }
  static std::string& Captured()
  {
    static std::string s;
    return s;
  }

  FCThrowableDialogFactory<Dialog> factory;  // the current factory while it lives
  std::ostringstream trace;
};

}  // namespace

// Echo cancelling off: plain sound channels on the null device. Every log
// facility runs at its highest level and shows neither media key.
TEST_F(ManagerTest, ServerCallRunsEncryptedToTheEchoServerWithItsKeysOffTheWire)
{
  const std::string incomingKey = "ffeeddccbbaa99887766554433221100";
  Set("Advanced", "mediakeyIncoming", incomingKey);
  EverythingLogged logs;
  struct Case {
    const char* family;
    const char* codec;
  };
  const Case cases[] = {{"G.722", "G.722-64.00k"}, {"SpeexWide", "SpeexWide-9.80k"}};
  Set("Audio Config", "echocancel", "false");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    Set("Audio Config", "codecFamily", c.family);
    ASSERT_EQ(std::string(mediatest::TestConfig().GetCodec()), c.codec);
    peers::EchoMediaServer server(kKey);
    ASSERT_TRUE(server.Start());
    testsupport::UdpRelay relay(server.Port());
    PointServerAt(relay.Port());
    core.Clear();

    const PString token = StartServerCall();
    ASSERT_FALSE(token.IsEmpty());
    ASSERT_TRUE(WaitUntilEstablished(token));

    // The NEW named the user and id of the call string, and the call is encrypted.
    PSafePtr<XambIAX2Connection> far = server.Connection();
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(std::string(far->GetProcessor()->GetReceivedUserName()), "client_ivr.anna.2_7_1_1_13537_win32");
    EXPECT_EQ(far->GetProcessor()->GetReceivedUserId(), 17u);
    EXPECT_NE(far->GetProcessor()->GetEncryptionInfo(), nullptr);

    // Audio goes out and comes back; the data link comes up (so its silence
    // time-out never clears the call); the statistics reach the manager.
    ASSERT_TRUE(WaitFor([&] { return far->GetProcessor()->GetAudioFramesReceived() > 50; }, 15000));
    const PString iax2Token = Manager().GetIax2ConnectionToken(token);
    ASSERT_FALSE(iax2Token.IsEmpty());
    PSafePtr<OpalConnection> near = Manager().GetIax2Endpoint()->GetConnectionWithLock(iax2Token, PSafeReference);
    auto* nearIax2 = dynamic_cast<XambIAX2Connection*>(near.GetObject());
    ASSERT_NE(nearIax2, nullptr);
    EXPECT_TRUE(WaitFor([&] { return nearIax2->GetProcessor()->GetAudioFramesReceived() > 50; }, 15000));
    EXPECT_TRUE(WaitFor([&] { return server.IsLinkUp(); }, 15000));
    EXPECT_TRUE(WaitFor(
        [&] {
          DrovetStatistics* s = Manager().GetCallStatistics(token);
          return s != nullptr && s->receivedPackets > 0;
        },
        15000));

    // The core saw party B without the key; no datagram carried the call string.
    const auto established = core.Events("SetCallEstablished(");
    ASSERT_EQ(established.size(), 1u);
    EXPECT_EQ(established[0].find(kKey), std::string::npos);
    EXPECT_NE(established[0].find("mediakey=***"), std::string::npos);
    for (const auto& d : relay.Recorded())
      for (const std::string& secret : {std::string(kKey), std::string("mediakey"), std::string("srccallid")})
        EXPECT_FALSE(Contains(d.bytes, secret)) << secret;

    Manager().Stop(token);
    ASSERT_TRUE(WaitFor([&] { return !Manager().IsCallInProgress() && Manager().GetCallCount() == 0; }, 15000));
    EXPECT_EQ(core.Events("SetCallCleared(" + std::string(token) + ",").size(), 1u);
  }
  const std::string everything = logs.Text();
  EXPECT_GT(everything.size(), 100000u);  // the log sites did write
  EXPECT_NE(everything.find("[OPALMGR] MakeCall() remoteParty=\"iax2:"), std::string::npos);
  EXPECT_NE(everything.find("mediakey=***"), std::string::npos);
  for (std::string secret : {std::string(kKey), incomingKey}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    for (char& ch : secret)
      ch = char(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }
  Set("Advanced", "mediakeyIncoming", "");
}

// Echo cancelling off, the noise filter off for the level check: a 1 kHz
// tone from the microphone goes to the echoing media server and comes back
// to the loudspeaker at its frequency and level.
TEST_F(ManagerTest, ServerCallCarriesAToneOutAndBack)
{
  PlatformSound::RegisterDrivers();
  const std::string tonePath = std::string(TestConfig().GetProgramFolder()) + "/tone1000.raw";
  const double amplitude = 6000;
  const std::vector<int16_t> tone = testsupport::ToneSamples(16000, 1000, 16000, amplitude);
  std::ofstream(tonePath, std::ios::binary)
      .write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * 2));
  aliastest::AliasDriver& aliases = aliastest::AliasDriver::Instance();
  aliases.Add("Tone Mic", PSoundChannel::Recorder, PString("file:" + tonePath));
  aliases.Add("Tone Speaker", PSoundChannel::Player, PlatformSound::NullDeviceName);
  Set("Audio Config", "echocancel", "false");
  CPelmarinPcssConnection::DisableDenoiseForTests(true);
  TestConfig().SelectPlayerSoundDevice("Tone Speaker");
  TestConfig().SelectRecorderSoundDevice("Tone Mic");

  for (const char* family : {"G.722", "SpeexWide"}) {
    SCOPED_TRACE(family);
    Set("Audio Config", "codecFamily", family);
    peers::EchoMediaServer server(kKey);
    ASSERT_TRUE(server.Start());
    PointServerAt(server.Port());
    const PString token = StartServerCall();
    ASSERT_FALSE(token.IsEmpty());
    ASSERT_TRUE(WaitUntilEstablished(token));

    // A second of what the loudspeaker played, once the echo has settled.
    const auto played = [&] { return aliases.PlayedOn("Tone Speaker").size(); };
    const size_t start = played() + 16000;
    ASSERT_TRUE(WaitFor([&] { return played() >= start + 16000; }, 15000));
    const std::vector<int16_t> all = aliases.PlayedOn("Tone Speaker");
    const std::vector<int16_t> heard(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
    const double wanted = amplitude / std::sqrt(2.0);
    const double at1000 = aliastest::ToneRms(heard, 0, heard.size(), 1000);
    EXPECT_NEAR(testsupport::Db(at1000 / wanted), 0, 3) << at1000;
    EXPECT_LT(aliastest::ToneRms(heard, 0, heard.size(), 700), at1000 / 10);
    EXPECT_LT(aliastest::ToneRms(heard, 0, heard.size(), 1400), at1000 / 10);

    Manager().Stop(token);
    ASSERT_TRUE(WaitFor([&] { return !Manager().IsCallInProgress() && Manager().GetCallCount() == 0; }, 15000));
  }
  CPelmarinPcssConnection::DisableDenoiseForTests(false);
  aliases.Clear();
}

// Hanging up closes the call's sound channels under the media threads that
// still read and write them: that ends the streams, it is no failure of the
// devices, so nothing is reported to the core (which would switch devices
// and tell the user), with and without echo cancelling.
TEST_F(ManagerTest, HangingUpTheServerCallReportsNoDeviceFailure)
{
  for (const char* echo : {"true", "false"}) {
    SCOPED_TRACE(echo);
    Set("Audio Config", "echocancel", echo);
    peers::EchoMediaServer server(kKey);
    ASSERT_TRUE(server.Start());
    PointServerAt(server.Port());
    core.Clear();
    const PString token = StartServerCall();
    ASSERT_FALSE(token.IsEmpty());
    ASSERT_TRUE(WaitUntilEstablished(token));
    PSafePtr<XambIAX2Connection> far = server.Connection();
    ASSERT_NE(far, nullptr);
    // Audio flows both ways: the media threads are in the devices.
    ASSERT_TRUE(WaitFor([&] { return far->GetProcessor()->GetAudioFramesReceived() > 25; }, 15000));
    far.SetNULL();
    const auto issuesBefore = core.Events("AudioDeviceIssue(");

    Manager().Stop(token);
    ASSERT_TRUE(WaitFor([&] { return !Manager().IsCallInProgress() && Manager().GetCallCount() == 0; }, 15000));
    ASSERT_EQ(core.Events("SetCallCleared(" + std::string(token) + ",").size(), 1u);
    const auto issues = core.Events("AudioDeviceIssue(");
    EXPECT_EQ(std::vector<std::string>(issues.begin() + static_cast<std::ptrdiff_t>(issuesBefore.size()), issues.end()),
              std::vector<std::string>());
  }
}

// Panel mode 2 receives calls: only with an incoming key set are encrypted
// calls let in, answered at once and routed to the PC-sound side.
TEST_F(ManagerTest, IncomingCallsNeedTheIncomingKey)
{
  Set("Audio Config", "echocancel", "false");
  iax2test::CallSide caller;
  ASSERT_TRUE(caller.Start());
  const WORD port = Manager().GetIax2Endpoint()->GetListenPort();
  const PString party = iax2test::CallString(port, kKey, true, 31);

  for (bool withKey : {false, true}) {
    SCOPED_TRACE(withKey ? "with the incoming key" : "without");
    Set("Advanced", "mediakeyIncoming", withKey ? kKey : "");
    ASSERT_TRUE(Manager().Init(""));
    PString token;
    caller.manager.SetUpCall("pc:*", party, token);
    if (withKey) {
      // The incoming call's other party is the PC-sound side (its connection
      // may join the endpoint's list a moment after the caller sees the answer).
      EXPECT_TRUE(WaitFor(
          [&] {
            return caller.Established() && Manager().GetCallCount() == 1 &&
                Manager().GetPcssEndpoint()->GetAllConnections().GetSize() == 1;
          },
          15000))
          << "established " << caller.Established() << ", calls " << Manager().GetCallCount() << ", PC-sound "
          << Manager().GetPcssEndpoint()->GetAllConnections().GetSize();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_EQ(Manager().GetCallCount(), 0);
      EXPECT_FALSE(caller.Established());
    }
    caller.manager.ClearAllCalls();
    ASSERT_TRUE(WaitFor([&] { return caller.manager.GetCallCount() == 0 && Manager().GetCallCount() == 0; }, 15000));
  }
  Set("Advanced", "mediakeyIncoming", "");
  EXPECT_TRUE(Manager().Init(""));
}

// The end of the process with a received call up: ShutdownAtExit returns
// only once the call's connections are deleted. Left to the process-wide
// sweeper, their destructors would run while the process destroys its
// static objects, closing media streams under a lock that is gone. (The
// sweeper's period is made long here so that it cannot do the work.)
// ShutdownAtExit ends the process's media engine for good, so this runs in a
// child process of its own: the tests after it keep theirs.
TEST_F(ManagerTest, ShutdownAtExitDeletesTheClearedConnections)
{
  const auto shutDownWithACallUp = [this]() -> int {
    PSafeCollection::SetSweepInterval(PTimeInterval(0, 60));
    Set("Audio Config", "echocancel", "false");
    Set("Advanced", "mediakeyIncoming", kKey);
    if (!Manager().Init(""))
      return 10;
    iax2test::CallSide caller;
    if (!caller.Start())
      return 11;
    PString token;
    caller.manager.SetUpCall("pc:*", iax2test::CallString(Manager().GetIax2Endpoint()->GetListenPort(), kKey, true, 31),
                             token);
    if (!WaitFor(
            [&] {
              return caller.Established() && Manager().GetCallCount() == 1 &&
                  Manager().GetPcssEndpoint()->GetAllConnections().GetSize() == 1;
            },
            15000))
      return 12;
    std::vector<std::string> connections;
    for (const PString& t : Manager().GetPcssEndpoint()->GetAllConnections())
      connections.emplace_back(t.c_str());
    for (const PString& t : Manager().GetIax2Endpoint()->GetAllConnections())
      connections.emplace_back(t.c_str());
    if (connections.size() != 2)
      return 13;

    std::ostringstream trace;
    PTrace::SetStream(&trace);
    PTrace::SetLevel(4);
    CPelmarinOpalManager::ShutdownAtExit();
    PTrace::SetLevel(0);
    PTrace::SetStream(nullptr);  // no line is written to it after this
    const std::string text = trace.str();
    if (Manager().GetCallCount() != 0)
      return 14;
    for (const std::string& c : connections)
      if (text.find("Destroyed connection " + c + "\n") == std::string::npos) {
        std::fprintf(stderr, "%s left for the sweeper\n", c.c_str());
        return 15;
      }
    return 0;
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int code = shutDownWithACallUp();
        mediatest::ProcessConfigFolder::Remove();  // std::_Exit runs no destructor
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}
