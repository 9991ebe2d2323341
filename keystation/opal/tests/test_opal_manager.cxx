// The media engine's call manager: its rules (frames per packet, call
// strings, end reasons, sound names, the listen-port search) and the one
// process-wide manager with its endpoints, settings, server calls, per-call
// operations and audio shut-down timer.
//
// The manager is never destroyed: the tests of the one instance share it
// when they run in one process, and each leaves it without calls.
#include "managerFixture.h"

#include <mediaengine/pelmarinOpalManager.h>
#include <mediaengine/pelmarinPcssEndpoint.h>

#include <testsupport/schedulerThread.h>
#include <testsupport/waitFor.h>

#include <keystation/config.h>

#include <opal/call.h>
#include <ptlib/config.h>
#include <ptlib/sockets.h>

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <thread>
#include <vector>

using mediatest::kKey;
using mediatest::ManagerTest;
using mediatest::PointServerAt;
using mediatest::RecordingCore;
using mediatest::Set;
using mediatest::SilentPeer;
using mediatest::TestConfig;
using testsupport::WaitFor;

// ------------------------------------------------------------------ rules

TEST(ManagerRules, FramesPerPacketFollowTheCodecFamily)
{
  struct Case {
    const char* codec;
    int ms;
    int frames;
  };
  // The expected counts are the packet time divided by the codec's frame time, rounded down: 20 ms
  // for SpeexWide, 5 ms for G.722, 1 ms for G.722LL and linear. So 30 ms of SpeexWide gives 30 /
  // 20 = 1 frame, and 20 ms of G.722 gives 4.
  const Case cases[] = {
      {"SpeexWide-27.80k", 20, 1}, {"SpeexWide-27.80k", 40, 2}, {"SpeexWide-27.80k", 30, 1},
      {"G.722-64.00k", 20, 4},     {"G.722LL-64.00k", 16, 16},  {"linear-256.00k", 20, 20},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CPelmarinOpalManager::FramesPerPacket(c.codec, c.ms), c.frames) << c.codec << " " << c.ms;
}

TEST(ManagerRules, EndReasonsGiveTheirLineAndOnlyTwoReachTheUser)
{
  struct Case {
    int reason;
    const char* line;
    const char* error;
  };
  // Reasons 0 and 22, at the two ends of the table, get the same line as 9 and 13: a number
  // without a text of its own falls back to the completed-call line. An empty error means that the
  // user is told nothing.
  const Case cases[] = {
      {1, "Did not accept incoming call from 'B'", ""},
      {2, "Refused incoming call from 'B'", ""},
      {3, "'B' has cleared the call", ""},
      {4, "'B' did not accept your call", ""},
      {5, "'B' did not answer your call", ""},
      {6, "'B' has stopped calling: Media Server May be wrong",
       "Login failed: connection to the Media Server \r Check MEDIA Server address and port"},
      {7, "Call with 'B' ended abnormally", ""},
      {8, "'B'Transport error calling 'B'", ""},
      {9, "'B'Call with 'B' completed", ""},
      {10, "Gatekeeper or registrar could not find user 'B'", ""},
      {11, "Call to 'B' aborted, insufficient bandwidth", ""},
      {12, "Could not find common codec with 'B'", ""},
      {13, "'B'Call with 'B' completed", ""},
      {19, "'B' could not be reached", ""},
      {20, "No phone running for 'B'", ""},
      {21, "'B' is not online", "'B' is not online."},
      {0, "'B'Call with 'B' completed", ""},
      {22, "'B'Call with 'B' completed", ""},
  };
  for (const Case& c : cases) {
    const auto text = CPelmarinOpalManager::DescribeEndReason(c.reason, "B");
    EXPECT_EQ(std::string(text.logLine), c.line) << c.reason;
    EXPECT_EQ(std::string(text.userError), c.error) << c.reason;
  }
}

TEST(ManagerRules, CallStringsAndParties)
{
  PelmarinConfig& config = TestConfig();
  // The strings below embed this version with its dots turned into underscores, so another version
  // would fail them all; the assertion stops the test here with the plain cause.
  ASSERT_EQ(std::string(config.GetAboutVersion()), "2.7.1.1_13537");
  config.SetEncryption(ENCRYPTION_AES);
  EXPECT_EQ(std::string(CPelmarinOpalManager::BuildCallString("anna", "0011", 17, 4)),
            "username=client_ivr.anna.2_7_1_1_13537_win32:userid=17:srccallid=4:mediakey=0011");
  // Switching encryption off appends a field and leaves the media key in the string.
  config.SetEncryption(ENCRYPTION_DISABLED);
  EXPECT_EQ(std::string(CPelmarinOpalManager::BuildCallString("anna", "0011", 17, 4)),
            "username=client_ivr.anna.2_7_1_1_13537_win32:userid=17:srccallid=4:mediakey=0011:encryption=off");
  // BuildCallString takes no configuration argument and reads the shared one, so the mode has to
  // be put back for whatever runs next.
  config.SetEncryption(ENCRYPTION_AES);

  // A port other than 0 is appended after a slash. With port 0 the host is used as given, so a
  // port already written into it, as in media.lan:4569, stays.
  EXPECT_EQ(std::string(CPelmarinOpalManager::BuildIax2Party("matrix.lan", 6001, "cs")), "iax2:cs@matrix.lan/6001");
  EXPECT_EQ(std::string(CPelmarinOpalManager::BuildIax2Party("media.lan:4569", 0, "cs")), "iax2:cs@media.lan:4569");
  // No blank after the prefix: the play device must match a listed device.
  EXPECT_EQ(std::string(CPelmarinOpalManager::LocalPartyA("null", "tone")), "pc:null\\tone");
}

TEST(ManagerRules, ConfiguredSoundNamesStayInTheSoundsFolder)
{
  struct Case {
    const char* name;
    bool allowed;
  };
  // A name is judged by where its path ends up, not by the mere presence of "..": a/../ring.wav
  // comes back to the folder, while a/../../x.wav ends one level above it. Absolute paths, names
  // with a colon and names that give no file (empty, "." and "..") are refused.
  const Case cases[] = {
      {"ring.wav", true},      {"alerts/ring.wav", true},
      {"a/../ring.wav", true}, {"", false},
      {"../ring.wav", false},  {"a/../../x.wav", false},
      {"/etc/passwd", false},  {"ring.wav:rec.wav", false},
      {"c:\\ring.wav", false}, {".", false},
      {"..", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CPelmarinOpalManager::IsSoundName(c.name), c.allowed) << "'" << c.name << "'";
}

TEST(ManagerRules, ListenPortSearchSkipsTakenPortsAndEndsAt65535)
{
  testsupport::SchedulerThread::EnsureRunning();
  OpalManager owner;
  // Not deleted here: an OPAL endpoint attaches itself to the manager it is constructed with, and
  // that manager owns it.
  auto* endpoint = new PelmarinEndPoint(owner);
  // A port held by another socket is skipped.
  PUDPSocket taken;
  // Port 0 lets the system pick a free port, and the wildcard address holds it on every IPv4
  // interface, so the endpoint cannot open the same one.
  ASSERT_TRUE(taken.Listen(PIPSocket::Address("0.0.0.0"), 0));
  const WORD busy = taken.GetPort();
  // The search only goes upwards, so there must be at least one port above the busy one.
  ASSERT_LT(busy, 65535);
  // The search starts at the busy port itself, so a result above it shows that the failed attempt
  // was passed over and not taken as the end.
  ASSERT_TRUE(
      CPelmarinOpalManager::SearchListenPort(*endpoint, busy, [](XambIAX2EndPoint& ep) { return ep.Initialise(); }));
  EXPECT_GT(endpoint->GetListenPort(), busy);

  // Nothing opens: every port up to 65535 is tried once, then the search ends.
  int tries = 0;
  std::vector<WORD> tried;
  // The callback stands in for opening the port and refuses each one, noting the port that the
  // search had set on the endpoint. From 65530 to 65535 that makes 65535 - 65530 + 1 = 6 tries.
  // Since a WORD holds no more than 65535, a search without an end check would wrap to 0 and go
  // on.
  EXPECT_FALSE(CPelmarinOpalManager::SearchListenPort(*endpoint, 65530, [&](XambIAX2EndPoint& ep) {
    ++tries;
    tried.push_back(ep.GetListenPort());
    return false;
  }));
  EXPECT_EQ(tries, 6);
  EXPECT_EQ(tried.front(), 65530);
  EXPECT_EQ(tried.back(), 65535);
  endpoint->Shutdown();
}

// ------------------------------------------------------------------ the manager

TEST_F(ManagerTest, OneInstanceEvenWhenFirstAskedFromManyThreads)
{
  // The barrier releases the threads together, so that their calls of Instance overlap. They race
  // for the creation itself only if nothing in the process has asked for the manager before.
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  // Sized before the threads start: each thread writes its own element, and the elements are read
  // after the joins, so no lock is needed.
  std::vector<CPelmarinOpalManager*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[size_t(i)] = CPelmarinOpalManager::Instance();
    });
  for (auto& t : threads)
    t.join();
  manager = seen[0];
  for (CPelmarinOpalManager* m : seen)
    EXPECT_EQ(m, manager);
  std::vector<std::string> prefixes;
  for (OpalEndPoint* ep : manager->GetEndPoints())
    prefixes.push_back(std::string(ep->GetPrefixName()));
  EXPECT_EQ(prefixes, (std::vector<std::string>{"iax2", "pc", "wav", "lo"}));
  EXPECT_TRUE(manager->HasListenPort());
  // A lower bound and not an exact port, because the search moves past ports that other sockets
  // hold.
  EXPECT_GE(manager->GetIax2Endpoint()->GetListenPort(), 6001);
  EXPECT_NE(manager->GetDataEndpoint(), nullptr);
}

TEST_F(ManagerTest, InitAppliesTheSettingsAndAddsTheRouteOnce)
{
  Set("Audio Config", "silenceDetect", "Fixed");
  Set("Audio Config", "jitter", "70-500");
  Set("Audio Config", "rtpPorts", "5100-5150");
  Set("Audio Config", "codec", "G.722-64.00k");
  Set("Advanced", "encryptionRequired", "false");
  ASSERT_TRUE(Manager().Init("anna"));
  EXPECT_EQ(std::string(TestConfig().GetUserName()), "anna");
  EXPECT_EQ(Manager().GetMinAudioJitterDelay(), 70u);
  EXPECT_EQ(Manager().GetMaxAudioJitterDelay(), 500u);
  EXPECT_EQ(Manager().GetUDPPortBase(), 5100u);
  EXPECT_EQ(Manager().GetRtpIpPortMax(), 5150u);
  // The one configured codec becomes the whole media format order, so a call has no other format
  // to fall back to.
  ASSERT_EQ(Manager().GetMediaFormatOrder().GetSize(), 1);
  EXPECT_EQ(Manager().GetMediaFormatOrder()[0], TestConfig().GetCodec());
  EXPECT_TRUE(Manager().GetPcssEndpoint()->IsAutoAnswer());
  EXPECT_FALSE(Manager().GetIax2Endpoint()->IsEncryptionRequired());
  auto params = Manager().GetSilenceDetectParams();
  EXPECT_EQ(params.m_mode, OpalSilenceDetector::FixedSilenceDetection);

  // "Disabled" changes only the mode; an empty user name (panel mode 2)
  // empties the stored one; the route is not added twice.
  Set("Audio Config", "silenceDetect", "Disabled");
  // The opposite of the value used for the first Init, so the check below shows that a second Init
  // reads the setting again.
  Set("Advanced", "encryptionRequired", "true");
  ASSERT_TRUE(Manager().Init(""));
  params = Manager().GetSilenceDetectParams();
  EXPECT_EQ(params.m_mode, OpalSilenceDetector::NoSilenceDetection);
  EXPECT_EQ(params.m_signalDeadband, 10u);
  EXPECT_EQ(params.m_silenceDeadband, 400u);
  EXPECT_EQ(params.m_adaptivePeriod, 800u);
  EXPECT_EQ(std::string(TestConfig().GetUserName()), "");
  EXPECT_TRUE(Manager().GetIax2Endpoint()->IsEncryptionRequired());
  const auto routes = Manager().GetRouteTable();
  // Init has run twice by now, and a second copy of the route would make this 2. The route sends a
  // call from any IAX2 party to the PC-sound endpoint, with OPAL putting the dialled address in
  // place of <da>.
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(std::string(routes[0].pattern), "iax2:.*");
  EXPECT_EQ(std::string(routes[0].destination), "pc:<da>");
}

TEST_F(ManagerTest, PlaceholderAddressIsReportedAndNothingStaysInProgress)
{
  // The second attempt matters most: if the first left its in-progress mark behind, the second
  // would be turned away as a further server call, and one error would be reported instead of two.
  for (int attempt = 0; attempt < 2; ++attempt) {
    CallInfo info;
    EXPECT_EQ(std::string(Manager().InitAndStart("anna", "0011", 17, 4, &info)), "");
    EXPECT_FALSE(Manager().IsCallInProgress());
  }
  const auto errors = core.Events("ReportErrorToUI");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0],
            "ReportErrorToUI(21,1,Login failed because the alternate media server has been enabled but the address "
            "has not been set)");
  EXPECT_EQ(Manager().GetCallCount(), 0);
}

TEST_F(ManagerTest, OneServerCallAtATimeAndANewOneOnceItEnds)
{
  // A peer that does not answer keeps the call in its set-up, so it is still in progress while the
  // steps below run.
  SilentPeer server;
  PointServerAt(server.Port());
  CallInfo info;
  info.kind = 0;
  info.networkTimeout = 60;
  const PString first = Manager().InitAndStart("anna", kKey, 17, 4, &info);
  ASSERT_FALSE(first.IsEmpty());
  EXPECT_TRUE(Manager().IsCallInProgress());
  // Refused while the first call is in progress; the caller learns of it from the empty token.
  EXPECT_EQ(std::string(Manager().InitAndStart("anna", "0011", 17, 5, &info)), "");

  // A matrix call ending meanwhile keeps its reason and leaves the server call alone.
  CallInfo matrix;
  matrix.kind = 1;
  matrix.networkTimeout = 10;
  // MakeCall is used directly because the rule of one server call at a time sits in InitAndStart.
  // This call therefore runs beside the server call.
  const PString other = Manager().MakeCall("127.0.0.1", server.Port(),
                                           CPelmarinOpalManager::BuildCallString("panel", kKey, 3, 9), &matrix);
  ASSERT_FALSE(other.IsEmpty());
  Manager().ClearCall(other, OpalConnection::EndedByRemoteUser);
  ASSERT_TRUE(WaitFor([&] { return !Manager().HasCall(other); }, 10000));
  EXPECT_EQ(Manager().GetLastEndReason(), int(OpalConnection::EndedByRemoteUser));
  EXPECT_TRUE(Manager().IsCallInProgress());

  Manager().Stop(first);
  // Stop returns before the call is gone, so its end has to be waited for.
  ASSERT_TRUE(WaitFor([&] { return !Manager().IsCallInProgress(); }, 10000));
  // The comma closes the token in the search text; without it, token 1 would also match the event
  // of a token 12.
  EXPECT_EQ(core.Events("SetCallCleared(" + std::string(first) + ",").size(), 1u);
  // A server call whose set-up fails (a key the IAX2 stack refuses) ends
  // before its token is known: the next one is accepted all the same.
  const PString failed = Manager().InitAndStart("anna", "not a key", 17, 6, &info);
  ASSERT_TRUE(WaitFor([&] { return !Manager().IsCallInProgress(); }, 10000));
  // The call's record goes a moment after the call stops being in progress.
  EXPECT_TRUE(WaitFor([&] { return !Manager().HasCall(failed); }, 10000));
  const PString second = Manager().InitAndStart("anna", kKey, 17, 7, &info);
  EXPECT_FALSE(second.IsEmpty());
  EXPECT_NE(second, first);
  EXPECT_TRUE(Manager().HasCall(second));

  // The party reported and logged never shows the key.
  for (const std::string& e : core.Events())
    EXPECT_EQ(e.find(kKey), std::string::npos) << e;
}

TEST_F(ManagerTest, OperationsOnATokenWithoutACallFailQuietly)
{
  for (const char* token : {"99", "LoopBackCallToken"}) {
    SCOPED_TRACE(token);
    // Starting at 1 gives the output arguments defined values; the test checks the refusal and not
    // what is left in them.
    uint32_t a = 1, p = 1, m = 1;
    EXPECT_EQ(Manager().GetLocalGain(token, true), 0);
    EXPECT_FALSE(Manager().SetLocalGain(token, 10, false));
    EXPECT_FALSE(Manager().GetLocalVolumeStatistics(token, a, p, m, true));
    EXPECT_EQ(Manager().SetAudioDetection(token, true), 0);
    EXPECT_EQ(Manager().SetLocalMute(token, true, false), 0);
    EXPECT_EQ(std::string(Manager().GetIax2ConnectionToken(token)), "");
    EXPECT_EQ(Manager().GetCallStatistics(token), nullptr);
    Manager().UpdateSoundChannelBuffer(token, 3);
    Manager().SetUserId(token, 42);
  }
  // Stop of an unknown call tells the core at once; hanging up everything
  // says so too.
  Manager().Stop("99");
  Manager().HangupCall("*");
  // The list is compared whole, so it also shows that none of the operations in the loop above
  // sent the core an event, including the two that return nothing.
  EXPECT_EQ(core.Events(), (std::vector<std::string>{"SetCallCleared(99,0)", "SetDisconnecting(*)"}));
}

TEST_F(ManagerTest, RefusedSoundNamesAndUnknownDevicesStartNothing)
{
  // The first name climbs out of the sounds folder and the second holds a colon, which breaks the
  // rule of IsSoundName in two ways. The two calls after them use an unknown device instead, so
  // there it is the device that has to stop the start.
  Set("Settings", "sound1", "../../home/secret.wav");
  Set("Settings", "sound2", "ring.wav:/tmp/record.wav");
  Manager().StartConfiguredSound("null", 1);
  Manager().StartConfiguredSound("null", 2);
  Manager().StartSound("sounds/ring.wav", "no such device");
  Manager().StartLoopBackCall("no such device", "null");
  EXPECT_EQ(Manager().GetCallCount(), 0);
}

TEST_F(ManagerTest, SettingsChangedStopTheServerCallOnlyWhenOneWasStarted)
{
  // Clears changes left by earlier set-up, so that the mark checked below comes from the jitter
  // range alone.
  TestConfig().ResetConnectionConfigChanged();
  TestConfig().SetJitterRange(61, 700);
  ASSERT_NE(TestConfig().HasConnectionConfigChanged(), 0);
  Manager().ApplyConfigurationChanges();
  EXPECT_NE(TestConfig().HasConnectionConfigChanged(), 0);  // no server call: left for the next Init

  SilentPeer server;
  PointServerAt(server.Port());
  CallInfo info;
  const PString token = Manager().InitAndStart("anna", kKey, 17, 4, &info);
  ASSERT_FALSE(token.IsEmpty());
  Manager().ApplyConfigurationChanges();
  // With a server call started, the change is dealt with at once: the mark is cleared by the time
  // the call returns, while the hang-up itself finishes later and is waited for.
  EXPECT_EQ(TestConfig().HasConnectionConfigChanged(), 0);
  EXPECT_TRUE(WaitFor([&] { return !Manager().HasCall(token); }, 10000));
  EXPECT_EQ(core.Events("SetDisconnecting").size(), 1u);
}

TEST_F(ManagerTest, AudioIsPausedAfterTheQuietTimeAndResumedAtOnce)
{
  // The PC-sound side of a server call (whose far end never answers) is what
  // the rule pauses.
  SilentPeer server;
  PointServerAt(server.Port());
  CallInfo info;
  ASSERT_FALSE(Manager().InitAndStart("anna", kKey, 17, 4, &info).IsEmpty());
  // Short enough for the fixed sleeps below to span several periods: 500 ms is more than three of
  // them and 400 ms more than two, so a wrong or repeated pause would have time to show.
  Manager().SetAudioShutdownInterval(PTimeInterval(150));
  CPelmarinPcssEndpoint& pcss = *Manager().GetPcssEndpoint();
  // Counts the core's events with code 25, sent when the audio is paused; code 26, counted further
  // down, goes with its restart.
  auto released = [&] { return core.Events("AudioDeviceIssue(25,").size(); };

  // A count that stays above 0 only restarts the timer.
  Manager().UpdateConfCount(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(released(), 0u);
  EXPECT_FALSE(pcss.IsAudioStopped());

  Manager().UpdateConfCount(0);
  ASSERT_TRUE(WaitFor([&] { return released() == 1; }, 5000));
  EXPECT_TRUE(pcss.IsAudioStopped());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(released(), 1u);  // once, however long it stays quiet

  // Rising from 0 starts the audio again without waiting.
  const size_t restarts = core.Events("AudioDeviceIssue(26,").size();
  Manager().UpdateConfCount(2);
  // Checked without waiting, so the restart has to happen inside UpdateConfCount and not on a
  // timer.
  EXPECT_FALSE(pcss.IsAudioStopped());
  EXPECT_EQ(core.Events("AudioDeviceIssue(26,").size(), restarts + 1);
  EXPECT_EQ(Manager().GetConfCount(), 2);
  Manager().UpdateConfCount(0);
  // The manager outlives this test, so the short period must not stay behind. The second argument
  // of PTimeInterval is in seconds, which makes this 30 seconds, whereas the single 150 above is
  // in milliseconds.
  Manager().SetAudioShutdownInterval(PTimeInterval(0, 30));
  Manager().UpdateAudioShutdownTimer(false);
}
