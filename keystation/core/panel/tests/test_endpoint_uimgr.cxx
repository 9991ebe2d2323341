// The panel data endpoint and the UI manager: what each callback or request
// becomes at the core object or in the settings.
#include "recordingCore.h"

#include <keystation/panel/panelDataEndPoint.h>
#include <keystation/panel/panelUIMgr.h>

#include <marvenor/marvenordataconnection.h>
#include <xamb/connection/xambdataconnection.h>

#include <gui/RecordingPanelUI.h>
#include <testsupport/detachedIax2Connection.h>

#include <basekit/fcThread.h>
#include <ptlib/sound.h>

#include <gtest/gtest.h>

#include <functional>

using paneltest::CallLog;
using paneltest::CoreFixture;
using paneltest::RecordingCore;

namespace {

// The endpoint's own requests, recorded instead of looked up.
class ResetRecordingEndpoint : public CPanelDataEndPoint {
 public:
  // The log is held by reference and belongs to the fixture, so it must outlive the endpoint.
  ResetRecordingEndpoint(CSoftPanel* core, CallLog& log) : CPanelDataEndPoint(core), m_log(log) {}
  // The base version is not called: the request ends here as one log entry, such as
  // "SetPanelReset(qnt-data,0)". This lets a test see what the endpoint asks of itself, which
  // would not show up as a call on the core.
  void SetPanelReset(const PString& token, int reset) override
  {
    m_log.Add(paneltest::Call("SetPanelReset", token, reset));
  }

 private:
  CallLog& m_log;
};

// Puts a real data endpoint and a real UI manager on one RecordingCore. A test calls either of
// them directly and then compares the log with the core operations it expects. Requests that end
// in the settings are checked on the fixture's config instead, which the core was given by
// pointer.
class EndpointAndUi : public CoreFixture {
 protected:
  // The order matters: the base fixture comes first because the setup borrows its config and
  // media, then the core, and last the endpoint and the manager, which take the core's pointer in
  // their constructors.
  void SetUp() override
  {
    SetAppState(APP_STARTING);
    CoreFixture::SetUp();
    CSoftPanelSetup setup;
    setup.config = &config;
    setup.media = media;
    setup.deletion = PThread::NoAutoDeleteThread;
    // The endpoint and the manager get the core by pointer, so it is not installed as the panel
    // core that IPanelCore::Current() hands out.
    setup.installPanelCore = false;
    // The core member takes ownership on the next line. The plain pointer stays beside it because
    // tests set fields of RecordingCore itself, such as idleMs and qntDataToken. It must not be
    // deleted or used after core is reset.
    recording = new RecordingCore(std::move(setup), calls);
    core.reset(recording);
    endpoint = std::make_unique<ResetRecordingEndpoint>(recording, calls);
    manager = std::make_unique<CPanelUIMgr>(recording);
  }
  // Reverse of SetUp: the manager and the endpoint were built on the core's plain pointer, so they
  // go while the core still exists, and the base fixture cleans up last.
  void TearDown() override
  {
    manager.reset();
    endpoint.reset();
    CoreFixture::TearDown();
  }

  // Shared by the recording core and the endpoint. Tests compare the whole list, so an extra call,
  // a missing one or a wrong order fails as surely as a wrong argument.
  CallLog calls;
  RecordingCore* recording = nullptr;
  std::unique_ptr<ResetRecordingEndpoint> endpoint;
  std::unique_ptr<CPanelUIMgr> manager;
};

// The UI manager with the recording GUI, which makes a key for every
// conference the model asks it for; the private list is read back under its
// lock.
class KeyMakingUIMgr : public CPanelUIMgr {
 public:
  using CPanelUIMgr::CPanelUIMgr;
  // Stores the GUI twice: in m_pPanelUI, through which the base class reaches it, and in m_gui,
  // which keeps the recording type so that tests can set hooks and count calls.
  CPanelUI* CreatePanelUI(int) override
  {
    m_gui = new CRecordingPanelUI();
    m_pPanelUI = m_gui;
    return m_pPanelUI;
  }
  // Valid only between Create, which leads to CreatePanelUI, and Release. Before Create the
  // pointer is null and this would dereference it.
  CRecordingPanelUI& Gui() { return *m_gui; }
  // "name/permission" of the conference's private key; empty when none.
  std::string PrivateKey(uint64_t conferenceId)
  {
    // Held until the function returns. The result string is built before the lock is destroyed, so
    // the key's text and permission are both read under the lock and the key pointer is not used
    // after it.
    FCMutexLock lock(m_hPrivateConfs);
    const CKeyItem* key = FindConf(m_lPrivateConfs, conferenceId);
    return key == nullptr ? std::string() : std::string(key->GetText()) + "/" + std::to_string(key->GetPermissions());
  }

 private:
  CRecordingPanelUI* m_gui = nullptr;
};

// One callback and the single log entry it should leave. The call takes the base type, so the
// generic lambdas choose among the overloads that CPanelDataEndPoint declares, for example the
// short and long forms of OnReceiveRole.
struct Row {
  const char* name;
  std::function<void(CPanelDataEndPoint&)> call;
  std::string expected;  // empty: nothing reaches the core
};

}  // namespace

// Most rows check that arguments arrive in order, but some pin a change. OnDisconnected becomes
// HangupCurrentCall, OnReceiveAuthentication swaps its two ids (42, 88 arrives as 88, 42), and the
// old OnReceiveAvailableChannel fills the two values it lacks with 0 and an empty text. Callbacks
// with an empty expectation must leave the core alone.
TEST_F(EndpointAndUi, EachCallbackReachesItsCoreOperation)
{
  // This array, the text and the network data are captured by reference in the rows below, so they
  // have to stay in scope until the loop has run.
  const unsigned char bytes[4] = {1, 2, 3, 4};
  // The array holds three units with its terminating zero. The row passes the length 2, which
  // counts the characters only.
  const char16_t text[] = u"ab";
  QntNetworkConfigurationData network{};
  const Row rows[] = {
      {"OnPanelTypeRequest", [](auto& e) { e.OnPanelTypeRequest(); }, ""},
      {"OnDialStopped", [](auto& e) { e.OnDialStopped("t"); }, "SetDialStopped(t)"},
      {"OnDialStarted", [](auto& e) { e.OnDialStarted("t"); }, "SetDialStarted(t)"},
      {"OnVolume", [](auto& e) { e.OnVolume("t", 2, 9); }, "SetVolume(t,2,9)"},
      {"OnConnected", [](auto& e) { e.OnConnected("t"); }, "SetConnected(t)"},
      {"OnDisconnected", [](auto& e) { e.OnDisconnected("t"); }, "HangupCurrentCall(t)"},
      {"OnSetCurrentPage", [](auto& e) { e.OnSetCurrentPage(3, 0); }, ""},
      {"OnReceivePartition old", [](auto& e) { e.OnReceivePartition("t", 5); }, "ReceivePartition(t,5)"},
      {"OnReceivePartition", [](auto& e) { e.OnReceivePartition("t", 1, "n", "d", 1, 2); },
       "ReceivePartition(t,1,n,d,1,2)"},
      {"OnReceiveRole old", [](auto& e) { e.OnReceiveRole("t", 5); }, "ReceiveRole(t,5)"},
      {"OnReceiveRole", [](auto& e) { e.OnReceiveRole("t", 1, "n", "d", 1, 2); }, "ReceiveRole(t,1,n,d,1,2)"},
      {"OnReceiveConf none", [](auto& e) { e.OnReceiveConf("t", 4); }, "ReceiveConf(t,4)"},
      {"OnReceiveConf", [](auto& e) { e.OnReceiveConf("t", 77, "Conf", "C", 1, 3, 1, 2); },
       "ReceiveConf(t,77,Conf,C,1,3,1,2)"},
      {"OnReceiveContactGroup none", [](auto& e) { e.OnReceiveContactGroup("t", 4); }, "ReceiveContactGroup(t,4)"},
      {"OnReceiveContactGroup", [](auto& e) { e.OnReceiveContactGroup("t", 1, 9, "G", 1, 1); },
       "ReceiveContactGroup(t,1,9,G,1,1)"},
      {"OnReceiveContact none", [](auto& e) { e.OnReceiveContact("t", 4); }, "ReceiveContact(t,4)"},
      {"OnReceiveContact", [](auto& e) { e.OnReceiveContact("t", 1, 5, 9, 2, 88, "x", 1, 1); },
       "ReceiveContact(t,1,5,9,2,88,x,1,1)"},
      {"OnReceiveConfUpdate", [](auto& e) { e.OnReceiveConfUpdate("t", 77, 3); }, "ReceiveConfUpdate(t,77,3)"},
      {"OnReceiveDialExtensionResponse", [](auto& e) { e.OnReceiveDialExtensionResponse("t", 2); },
       "ReceiveDialExtensionResponse(t,2)"},
      {"OnReceiveContactFound", [](auto& e) { e.OnReceiveContactFound("t", 5, "n", "f", 1, 1); },
       "ReceiveContactFound(t,5,n,f,1,1)"},
      {"OnReceiveResponse", [](auto& e) { e.OnReceiveResponse("t", 12, 0); }, "ivpResponse(t,12,0)"},
      {"OnReceiveStatusUpdate", [](auto& e) { e.OnReceiveStatusUpdate("t", 5, 2, 88, 1, 1, 1); },
       "ReceiveStatusUpdate(t,5,2,88,1,1,1)"},
      {"OnReceiveAuthentication", [](auto& e) { e.OnReceiveAuthentication("t", 42, 88, 1, 1); },
       "ReceiveAuthentication(t,88,42,1,1)"},
      {"OnReceiveInvite", [](auto& e) { e.OnReceiveInvite("t", 1, "bob", 77, 88, 1, 1); },
       "ReceiveInvite(t,1,bob,77,88,1,1)"},
      {"OnReceiveChatMsg", [](auto& e) { e.OnReceiveChatMsg("t", 5, "bob", "hi", 88, 1, 1); },
       "ReceiveChatMsg(t,5,bob,hi,88,1,1)"},
      {"OnReceivePreferences", [](auto& e) { e.OnReceivePreferences("t", "p"); }, "ReceivePreferences(t,p)"},
      {"OnReceiveForceDisconnect", [](auto& e) { e.OnReceiveForceDisconnect("t", "r", "p"); },
       "ReceiveForceDisconnect(t,r,p)"},
      {"OnReceiveConfParticipant", [](auto& e) { e.OnReceiveConfParticipant("t", 0, 77, 5, 2, "n", 1, 1); },
       "ReceiveConfParticipant(t,0,77,5,2,n,1,1)"},
      {"OnReceiveChangePw", [](auto& e) { e.OnReceiveChangePw("t", RESPONSE_RESULT_FAILURE); }, "ReceiveChangePw(t,2)"},
      {"OnReceiveContactICMode", [](auto& e) { e.OnReceiveContactICMode("t", 5, 1, 1, 1); },
       "ReceiveContactICMode(t,5,1,1,1)"},
      {"OnReceiveContactIFBMode", [](auto& e) { e.OnReceiveContactIFBMode("t", 5, 1, 1, 1); },
       "ReceiveContactIFBMode(t,5,1,1,1)"},
      {"OnReceiveAltCredentials", [](auto& e) { e.OnReceiveAltCredentials("t", 1, "h", "u", "p", "x", 1, 1); },
       "ReceiveAltCredentials(t,1,h,u,p,x,1,1)"},
      {"OnReceiveChannelStatusUpdate",
       [](auto& e) { e.OnReceiveChannelStatusUpdate("t", 5, 2, 88, 3, "m", 1, 2, 1, 1); },
       "ReceiveChannelStatus(t,5,2,88,3,m,1,2,1,1)"},
      {"OnReceiveAvailableChannel old", [](auto& e) { e.OnReceiveAvailableChannel("t", 1, 5, "d", 2, "x", 1, 1); },
       "ReceiveAvailableChannel(t,1,5,d,2,0,,x,1,1)"},
      {"OnReceiveAvailableChannel", [](auto& e) { e.OnReceiveAvailableChannel("t", 1, 5, "d", 2, 3, "m", "x", 1, 1); },
       "ReceiveAvailableChannel(t,1,5,d,2,3,m,x,1,1)"},
      {"OnReceiveChannelContact",
       [](auto& e) {
         // The fourteen arguments arrive in the same order but under another operation name,
         // ReceiveObservedChannel. The permission is an enum here and is expected as its number,
         // 2.
         e.OnReceiveChannelContact("t", 1, 5, "d", "k", static_cast<FCGlobals::permission_t>(2), 3, 88, 4, "m", 1, 2, 1,
                                   1);
       },
       "ReceiveObservedChannel(t,1,5,d,k,2,3,88,4,m,1,2,1,1)"},
      {"OnReceiveChannelConfiguration",
       [](auto& e) { e.OnReceiveChannelConfiguration("t", 1, 5, "l", "pw", "d", "k", 1, 2, 1, 1, 1); },
       "ReceiveChannelConfiguration(t,1,5,l,pw,d,k,1,2,1,1,1)"},
      {"OnReceiveChannelConference",
       [](auto& e) { e.OnReceiveChannelConference("t", 1, 5, 77, "n", static_cast<FCGlobals::permission_t>(2), 1, 1); },
       "ReceiveChannelConf(t,1,5,77,n,2,1,1)"},
      {"OnReceiveChannelConfigurationDeleted", [](auto& e) { e.OnReceiveChannelConfigurationDeleted("t", 2, 1); },
       "ReceiveChannelConfigurationDeleted(t,2,1)"},
      {"OnQntHandleNetworkConfigurationData", [&network](auto& e) { e.OnQntHandleNetworkConfigurationData(&network); },
       "QntHandleNetworkConfigurationData(1)"},
      {"OnQntHandleTextDataUnicode", [](auto& e) { e.OnQntHandleTextDataUnicode(3, PString("k")); },
       "QntHandleTextDataUnicode(3,k)"},
      {"OnQntHandleTextDataUnicode wide", [&text](auto& e) { e.OnQntHandleTextDataUnicode(3, text, 2); },
       "QntHandleTextDataUnicode(3,text,2)"},
      {"OnQntHandleIndicationData", [](auto& e) { e.OnQntHandleIndicationData(1, 2, 3, 4, 5, 6); },
       "QntHandleIndicationData(1,2,3,4,5,6)"},
      {"OnQntHandleMultiPotPos", [&bytes](auto& e) { e.OnQntHandleMultiPotPos(1, 2, 3, 4, bytes); },
       "QntHandleMultiPotPos(1,2,3,4,bytes)"},
  };
  for (const Row& row : rows) {
    // Each row is judged on its own calls; without this, the entries of earlier rows would still
    // be in the list.
    calls.Clear();
    row.call(*endpoint);
    // An empty expectation has to become an empty list. A list holding one empty string would not
    // equal a log without entries.
    const std::vector<std::string> expected =
        row.expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.expected};
    EXPECT_EQ(expected, calls.Calls()) << row.name;
  }
}

TEST_F(EndpointAndUi, AControllersResetGivesOnePanelResetOnTheMatrixCall)
{
  endpoint->OnMatriceReset();
  EXPECT_TRUE(calls.Calls().empty()) << "no matrix call, nothing sent";
  // The reset is addressed by this token. With it set, the same callback that sent nothing before
  // gives exactly one entry, with the token and a reset value of 0. The log was still empty, so it
  // needs no clearing.
  recording->qntDataToken = "qnt-data";
  endpoint->OnMatriceReset();
  EXPECT_EQ(std::vector<std::string>{"SetPanelReset(qnt-data,0)"}, calls.Calls());
}

TEST_F(EndpointAndUi, CallKindsGiveTheirDataConnections)
{
  // Declared outside the loop so that it outlives every data connection made on it; each of those
  // is deleted at the end of its own iteration.
  iax2test::DetachedIax2Connection call;
  const struct {
    int kind;
    const char* protocol;
  } rows[] = {{0, "server"}, {1, "matrix"}, {2, "none"}};
  for (const auto& row : rows) {
    std::unique_ptr<CDataConnection> made(endpoint->CreateConnectionOfKind(row.kind, "tok", &call.Connection()));
    // Names the result by its dynamic type. A null pointer fails both casts and reaches the "none"
    // case, while "other" makes an unexpected type fail with a readable text.
    const char* protocol = dynamic_cast<CXambDataConnection*>(made.get()) != nullptr ? "server"
        : dynamic_cast<CMarvenorDataConnection*>(made.get()) != nullptr              ? "matrix"
        : made == nullptr                                                            ? "none"
                                                                                     : "other";
    EXPECT_STREQ(row.protocol, protocol) << row.kind;
  }
  // Without a call connection there is nothing to build a data connection on, and the result is
  // null.
  EXPECT_EQ(nullptr, endpoint->CreateConnection("tok", nullptr));
}

// Several requests do not pass straight through. OnReloadSoundDevice drops its second argument,
// OnLogoffIVR adds a 5, the channel requests drop the token, and OnSetUseHandsFree ends as a
// reload for "*". Flags are logged as numbers, so true gives 1 and false gives 0.
TEST_F(EndpointAndUi, FirstGroupRequestsReachTheCore)
{
  const struct {
    const char* name;
    std::function<void(CPanelUIMgr&)> call;
    std::string expected;
  } rows[] = {
      {"OnRequestConfList", [](auto& m) { m.OnRequestConfList("t"); }, "RequestConfList(t)"},
      {"OnKeyStatusChanged", [](auto& m) { m.OnKeyStatusChanged("t", 1, 2, 3, "p"); }, "SetStatusChanged(t,1,2,3,p)"},
      {"OnVolumeChanged", [](auto& m) { m.OnVolumeChanged("t", 1, 5); }, "SetVolumeChanged(t,1,5)"},
      {"OnReloadSoundDevice", [](auto& m) { m.OnReloadSoundDevice("t", "second"); }, "ReloadSoundDevice(t)"},
      {"OnPlayAudioFile", [](auto& m) { m.OnPlayAudioFile("s.wav"); }, "PlayNotification(s.wav)"},
      {"OnLogin2IVR", [](auto& m) { m.OnLogin2IVR("u", "p", 0); }, "Login2IVR(u,p,0)"},
      {"OnLogoffIVR", [](auto& m) { m.OnLogoffIVR("t"); }, "LogOffIVR(t,5)"},
      {"OnStartRingCall", [](auto& m) { m.OnStartRingCall("dev", 2); }, "StartRingCall(dev,2)"},
      {"OnDisconnectChannelConnections", [](auto& m) { m.OnDisconnectChannelConnections("t", 9); },
       "DisconnectChannelConnections(9)"},
      {"OnCreateChannel", [](auto& m) { m.OnCreateChannel(9, "l", "p", "s", 1, "m", 2); },
       "CreateChannelConnection(9,l,p,s,1,m,2)"},
      {"OnConnectPort", [](auto& m) { m.OnConnectPort(1, 2, 3, 4); }, "ConnectPort(1,2,3,4)"},
      {"OnGetChannelConferences one", [](auto& m) { m.OnGetChannelConferences("t", 0, 9); },
       "GetChannelConferences(9)"},
      {"OnSetLocalMute", [](auto& m) { m.OnSetLocalMute("t", true, 1); }, "SetLocalMute(t,1,1)"},
      {"OnSetLocalGain", [](auto& m) { m.OnSetLocalGain("t", 7, false); }, "SetLocalGainChanged(t,7,0)"},
      {"OnSetUseHandsFree", [](auto& m) { m.OnSetUseHandsFree(1); }, "ReloadSoundDevice(*)"},
      {"OnSetIFBMode", [](auto& m) { m.OnSetIFBMode(static_cast<FCGlobals::ifbmode_t>(2)); }, "SetIFBMode(2)"},
  };
  for (const auto& row : rows) {
    calls.Clear();
    row.call(*manager);
    // Every row here expects exactly one call, so the one-element list needs no special case for
    // an empty expectation.
    EXPECT_EQ(std::vector<std::string>{row.expected}, calls.Calls()) << row.name;
  }
}

// Each check reads the value twice, from the config object and back through the manager's getter.
// A manager that kept a copy of its own, or a getter that read another setting, would fail one of
// the two. Rows with an empty set step only compare a getter with its source.
TEST_F(EndpointAndUi, SecondGroupRequestsReachTheSettings)
{
  const struct {
    const char* name;
    std::function<void(CPanelUIMgr&)> set;
    std::function<bool(CPanelUIMgr&, PelmarinConfig&)> check;
  } rows[] = {
      {"OnSetCodecFrameSize", [](auto& m) { m.OnSetCodecFrameSize(40); },
       [](auto& m, auto& c) { return c.GetCodecFrameSize() == 40 && m.OnGetCodecFrameSize() == 40; }},
      {"OnSetJitterRange", [](auto& m) { m.OnSetJitterRange(80, 400); },
       [](auto& m, auto& c) { return c.GetMinJitter() == 80 && m.OnGetMaxJitter() == 400; }},
      {"OnSetLPLevel", [](auto& m) { m.OnSetLPLevel(2); },
       [](auto& m, auto& c) { return c.GetLossProtectionLevel() == 2 && m.OnGetLPLevel() == 2; }},
      {"OnEnableTalkLatch", [](auto& m) { m.OnEnableTalkLatch(1); },
       [](auto& m, auto& c) { return c.IsTalkLatchEnabled() && m.OnIsTalkLatchEnabled() == 1; }},
      {"OnSetQntNetworkType", [](auto& m) { m.OnSetQntNetworkType(static_cast<NetworkType>(1)); },
       [](auto& m, auto& c) {
         return c.GetQuintarConfig().GetNetworkType() == static_cast<NetworkType>(1) &&
             m.OnGetQntNetworkType() == static_cast<NetworkType>(1);
       }},
      {"OnGetQntFrameSize", [](auto&) {},
       [](auto& m, auto& c) { return m.OnGetQntFrameSize() == c.GetQuintarConfig().GetFrameSize(); }},
      {"OnSetSecondaryDeviceAvailable", [](auto& m) { m.OnSetSecondaryDeviceAvailable(1); },
       [](auto& m, auto& c) { return c.IsSecondaryDeviceAvailable() && m.OnIsSecondayDeviceAvailable() == 1; }},
      {"OnSetIVRSoundChannelBufferLevel", [](auto& m) { m.OnSetIVRSoundChannelBufferLevel(2); },
       [](auto& m, auto& c) {
         return c.GetSoundChannelBufferLevel() == 2 && m.OnGetIVRSoundChannelBufferLevel() == 2;
       }},
      {"OnSetToConfigFile", [](auto& m) { m.OnSetToConfigFile("Sec", "key", "v"); },
       [](auto& m, auto& c) {
         // The fallback passed to both reads is empty, so a key that was never written cannot pass
         // for "v".
         return c.GetFromConfigFile("Sec", "key", "") == "v" && m.OnGetFromConfigFile("Sec", "key", "") == "v";
       }},
      {"OnIsRunningMultipeInstances", [](auto&) {},
       [](auto& m, auto& c) { return m.OnIsRunningMultipeInstances() == (c.HasAdvancedIni() ? 1 : 0); }},
      {"OnGetProductTitleBar", [](auto&) {},
       [](auto& m, auto& c) { return m.OnGetProductTitleBar() == c.GetProductTitle(); }},
  };
  // The config is not reset between rows, so a new row should check only settings that earlier
  // rows leave alone.
  for (const auto& row : rows) {
    row.set(*manager);
    EXPECT_TRUE(row.check(*manager, config)) << row.name;
  }
}

TEST_F(EndpointAndUi, ThirdGroupRules)
{
  // One millisecond short of two minutes: 119999 / 60000 is 1.99, and the result must be 1.
  // Rounding would give 2.
  recording->idleMs = 119999;
  EXPECT_EQ(1u, manager->OnGetIdleTime()) << "whole minutes, truncated";

  // The filter counts as enabled only together with voice activity detection. Here the filter is
  // on and VAD is off, so the manager answers 0; enabling the filter through the manager also
  // turns VAD on, and the answer becomes 1.
  config.EnableNoiseFilter(true);
  config.EnableVAD(false);
  EXPECT_EQ(0, manager->OnIsNoiseFilterEnabled());
  manager->OnEnableNoiseFilter(1);
  EXPECT_TRUE(config.IsVADEnabled());
  EXPECT_EQ(1, manager->OnIsNoiseFilterEnabled());

  // A port stored in the config file does not show through the manager: the answer stays 0.
  config.SetToConfigFile("Settings", "serverport", "4569");
  EXPECT_EQ(0u, manager->OnGetServerPort());

  EXPECT_EQ(manager->OnGetProductName(), manager->OnGetProductDesc());

  // On air before any IFB mode: the last online status, not 11.
  calls.Clear();
  manager->OnSetOnAirStatus(1);
  // The expected status is read from the config instead of being written as a number, so the check
  // follows whatever online status is stored there.
  EXPECT_EQ(std::vector<std::string>{paneltest::Call("SetStatus", "", 1, config.GetOnlineUserStatus())}, calls.Calls());
  // This request logs an entry of its own, SetIFBMode(1), so the log is cleared before the on-air
  // request is repeated. With a mode set, the same request now sends status 11.
  manager->OnSetIFBMode(static_cast<FCGlobals::ifbmode_t>(1));
  calls.Clear();
  manager->OnSetOnAirStatus(1);
  EXPECT_EQ(std::vector<std::string>{"SetStatus(,1,11)"}, calls.Calls());
}

// Joining (listen, talk+listen, talk) a conference that neither model list
// holds makes a private key "unknown" at once, after the core has sent the
// update, with the state's number as its permission; a listed conference
// and any other state leave the lists as they are.
TEST_F(EndpointAndUi, JoiningAnUnlistedConferenceMakesAPrivateKey)
{
  // A manager of its own rather than the fixture's, because the test needs a GUI that answers key
  // requests and access to the private list.
  KeyMakingUIMgr keys(recording);
  ASSERT_EQ(1, keys.Create(PANEL_MODE_UITXT));
  constexpr uint64_t kPublic = 500, kPrivate = 600;
  // Puts 500 in the public list with permission 1. The talk row below must neither change that
  // permission nor add a private key for it.
  keys.ReceiveConf(kPublic, "News", "N", 0, static_cast<FCGlobals::permission_t>(1), 1, 1);
  // Joining the unlisted 600 by listening gives it a private key with permission 1. The last row
  // relies on this: talking there later must leave "unknown/1", not turn it into "unknown/3".
  keys.OnSetConfUpdate("t", kPrivate, CON_STATUS_MONITOR);
  ASSERT_EQ("unknown/1", keys.PrivateKey(kPrivate));
  // What the core had been asked when the GUI was asked for the key.
  std::vector<std::string> coreCallsAtKey;
  // Runs inside the GUI call, in the middle of OnSetConfUpdate, and copies the core's log at that
  // moment. If the key were made before the update was sent, the copy would be empty.
  keys.Gui().SetHook([&](const std::string& name) {
    if (name == "OnCreateKey")
      coreCallsAtKey = calls.Calls();
  });
  const struct {
    const char* name;
    uint64_t conferenceId;
    int state;
    std::string privateKey;  // after the request
  } rows[] = {
      {"listen", 101, CON_STATUS_MONITOR, "unknown/1"},
      {"talk+listen", 102, CON_STATUS_TALKLISTEN, "unknown/2"},
      {"talk", 103, CON_STATUS_TALK, "unknown/3"},
      {"leave", 104, CON_STATUS_IDLE, ""},
      {"inviting", 105, CON_STATUS_INVITING, ""},
      {"talk on a public conference", kPublic, CON_STATUS_TALK, ""},
      {"talk on a private conference", kPrivate, CON_STATUS_TALK, "unknown/1"},
  };
  for (const auto& row : rows) {
    calls.Clear();
    coreCallsAtKey.clear();
    // Forgets the GUI calls of earlier rows; otherwise one key made earlier would count as made in
    // every later row.
    keys.Gui().Clear();
    keys.OnSetConfUpdate("t", row.conferenceId, row.state);
    // Expected for every row: the update goes to the core whether or not a key is made, also when
    // leaving or for a listed conference.
    const std::vector<std::string> sent = {paneltest::Call("SetConfUpdate", "t", row.conferenceId, row.state)};
    EXPECT_EQ(sent, calls.Calls()) << row.name;
    EXPECT_EQ(row.privateKey, keys.PrivateKey(row.conferenceId)) << row.name;
    const bool made = keys.Gui().CountNamed("OnCreateKey") != 0;
    // A new key is expected when the row names one and the conference did not have it already. So
    // 101 to 103 make one, 104, 105 and the public 500 do not, and 600 is left out because its key
    // dates from before the loop.
    EXPECT_EQ(made, row.conferenceId != kPrivate && !row.privateKey.empty()) << row.name;
    if (made) {
      EXPECT_EQ(sent, coreCallsAtKey) << row.name << ": the update goes out before the key is made";
    }
  }
  // GetConferenceData hands over an object that the caller deletes, hence the unique_ptr.
  // Permission 1 shows that the talk request left the public key as it was.
  std::unique_ptr<CKeyItem> news(keys.GetConferenceData(kPublic));
  EXPECT_EQ("News", std::string(news->GetText()));
  EXPECT_EQ(1, news->GetPermissions());
  // The hook refers to local variables of this test, so it is removed before Release works on the
  // GUI.
  keys.Gui().SetHook(nullptr);
  keys.Release();
}

// A selected device counts as present by its exact name in the list, or when
// the sound system opens it by name alone (as a call's start does); any
// other name is missing, so the GUI can say that a call will use another.
TEST_F(EndpointAndUi, ASelectedDeviceExistsWhenListedOrOpenedByName)
{
  // Opens "byname:..." without listing it, as files and tones are opened.
  struct ByNameDriver : PSoundChannelDriver {
    PString GetDriverName() const override { return "ByNameForTest"; }
    // Lists nothing, so a "byname:" device can be found only through HandlesDevice.
    PStringArray GetDeviceNames(int) override { return PStringArray(); }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The direction is ignored, which lets the same driver serve the player and the recorder row.
    bool HandlesDevice(const PString& device, int) override { return std::string(device).rfind("byname:", 0) == 0; }
    // No channel is ever made, so the existence check must be content with a driver that accepts
    // the name and cannot depend on opening the device.
    PSoundChannel* CreateDeviceChannel() override { return nullptr; }
  } byName;
  // The driver is a local object registered by address, so it must be unregistered before the test
  // returns. The loop uses EXPECT, not ASSERT, so a failed row still reaches that line.
  PSoundChannel::RegisterDriver(&byName, 1);
  lister.Set({"Speaker A", "Speaker B"}, {"Mic A"});
  const struct {
    const char* player;
    const char* recorder;
    // One value covers the player, recorder and ring checks, so both names in a row must be
    // present or both missing. "Speaker" and "Mic" are only beginnings of listed names and count
    // as missing.
    int exists;
  } rows[] = {
      {"Speaker B", "Mic A", 1},
      {"Headset", "Headset Mic", 0},
      {"Speaker", "Mic", 0},
      {"byname:1000", "byname:/tmp/x.wav", 1},
  };
  for (const auto& row : rows) {
    config.SelectPlayerSoundDevice(row.player);
    config.SelectRecorderSoundDevice(row.recorder);
    // The ring device gets the player's name because it is looked up among the playback devices
    // too.
    config.SelectRingDevice(row.player);
    EXPECT_EQ(row.exists, manager->OnSelectedPlayerSoundDeviceExists()) << row.player;
    EXPECT_EQ(row.exists, manager->OnSelectedRecorderSoundDeviceExists()) << row.recorder;
    EXPECT_EQ(row.exists, manager->OnSelectedRingDeviceExists()) << row.player;
  }
  PSoundChannel::UnregisterDriver(&byName);
}
