// Life cycle of the UI API, conference ids, clearing the server call, the
// defaults of the requests and of a GUI that overrides nothing.
#include "pm_fixture.h"

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const FCGlobals::permission_t kLifecycleTalkListen = static_cast<FCGlobals::permission_t>(2);

// A UI API whose GUI cannot be made.
class NoGuiUIApi : public CUIApi {
 public:
  CPanelUI* CreatePanelUI(int) override { return nullptr; }
};

// Only the requests' defaults: nothing overridden but the factory.
class BareUIApi : public CUIApi {
 public:
  CPanelUI* CreatePanelUI(int) override
  {
    m_pPanelUI = new CPanelUI();
    return m_pPanelUI;
  }
};

}  // namespace

TEST(PanelModelLifecycle, CreateStartReleaseInOrder)
{
  const int destroyedBefore = CRecordingPanelUI::Destroyed();
  {
    TestUIApi api;
    ASSERT_EQ(api.Create(3), 1);
    api.StartUI(nullptr);
    EXPECT_EQ(api.Gui().Calls(), (std::vector<std::string>{"Create()", "Launch(none)"}));
    EXPECT_EQ(api.Gui().GetUIApi(), &api);
    api.AX_SetSize(640, 480);
    EXPECT_EQ(api.Gui().CallsNamed("AX_SetSize"), std::vector<std::string>{"AX_SetSize(640,480)"});
    EXPECT_EQ(api.Release(), 1);
    EXPECT_EQ(api.GetPanelUI(), nullptr);
    EXPECT_EQ(CRecordingPanelUI::Destroyed(), destroyedBefore + 1);
    api.AX_OnClose();  // after Release: nothing to call
    api.SetConnected("x");  // a push without GUI does nothing
  }
  EXPECT_EQ(CRecordingPanelUI::Destroyed(), destroyedBefore + 1);
}

TEST(PanelModelLifecycle, GuiInAHostWindowOutlivesReleaseUntilTheDestructor)
{
  const int destroyedBefore = CRecordingPanelUI::Destroyed();
  {
    TestUIApi api;
    ASSERT_EQ(api.Create(0), 1);
    api.StartUI(reinterpret_cast<PanelWindowHandle>(0x1234));
    EXPECT_EQ(api.Gui().CallsNamed("Launch"), std::vector<std::string>{"Launch(window)"});
    EXPECT_EQ(api.Release(), 1);
    EXPECT_NE(api.GetPanelUI(), nullptr);
    EXPECT_EQ(CRecordingPanelUI::Destroyed(), destroyedBefore);
  }
  EXPECT_EQ(CRecordingPanelUI::Destroyed(), destroyedBefore + 1);
}

TEST(PanelModelLifecycle, CreateFailsWithoutGui)
{
  NoGuiUIApi api;
  EXPECT_EQ(api.Create(0), 0);
  api.StartUI(nullptr);  // only logs
  EXPECT_EQ(api.Release(), 1);
}

TEST(PanelModelLifecycle, ConferenceIds)
{
  TestUIApi api;
  ASSERT_EQ(api.Create(0), 1);
  EXPECT_EQ(api.GetICTalkConfId(0), 1u);
  EXPECT_EQ(api.GetICListenConfId(0), 2u);
  EXPECT_EQ(api.GetICTalkConfId((1ull << 32) + 7), (7ull << 32) | 1);
  api.ReceiveAuthentication("t", "me", 7, 99, 1, 2);
  EXPECT_EQ(api.Gui().CallsNamed("OnReceiveAuthentication"),
            std::vector<std::string>{"OnReceiveAuthentication(t,me,7,99,1,2)"});
  EXPECT_EQ(api.GetICListenConfId(0), (7ull << 32) | 2);
  api.SetUserConfCounter(100);
  EXPECT_EQ(api.GetNewConferenceId(), (7ull << 32) + 110);
  EXPECT_EQ(api.GetNewConferenceId(), (7ull << 32) + 111);
  api.SetUserConfCounter(0xFFFFFFFFu - 9);  // 2^32 - 10: the low half wraps to 0
  EXPECT_EQ(api.GetNewConferenceId(), 7ull << 32);
  api.ReceiveAuthentication("t", "me", (5ull << 32) | 7, 0, 0, 0);  // the high half falls off
  api.SetUserConfCounter(0);
  EXPECT_EQ(api.GetNewConferenceId(), (7ull << 32) | 10);
}

TEST(PanelModelLifecycle, ClearingTheServerCallEmptiesTheModel)
{
  TestUIApi api;
  ASSERT_EQ(api.Create(0), 1);
  api.ReceiveAuthentication("t", "me", 7, 0, 0, 0);
  api.ReceiveConf(100, "a", "a", 0, kLifecycleTalkListen, 0, 0);
  api.ReceiveConfUpdate4Drovet("t", 100, CON_STATUS_TALK);
  api.ReceiveConfUpdate4Drovet("t", 555, CON_STATUS_MONITOR);
  api.ReceiveContact("t", MODIF_ADD, 5, 1, 4, 0x55, "uname=a", 0, 0);
  api.ReceiveContactGroup("t", MODIF_ADD, 1, "g", 0, 0);
  api.ReceiveChannelContact("t", 22012, 20, "Line", "L", kLifecycleTalkListen, 4, 0, 0, "", 1, 1, 0, 0);
  api.ReceiveAvailableChannel("t", 1, 30, "Mic", 4, 0, "", "", 0, 0);
  api.ReceiveChannelConfiguration("t", 5, 30, "l", "p", "Mic", "", 1, 0, 0, 0, 0);
  api.SetIfbModeDirect(1);
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(api.ListSize(i), 1) << i;

  api.SetCallCleared("other", 3);  // another call: only the GUI hears of it
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(api.ListSize(i), 1) << i;
  EXPECT_EQ(api.GetUserId(), 7u);

  api.SetCallCleared("IVR", 4);
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(api.ListSize(i), 0) << i;
  EXPECT_EQ(api.GetTalkConfCounter(), 0);
  EXPECT_EQ(api.GetJoinedConfCounter(), 0);
  EXPECT_EQ(api.GetUserId(), 0u);
  EXPECT_EQ(static_cast<int>(api.GetIFBMode()), 0);
  EXPECT_EQ(api.Gui().CallsNamed("OnClearedCall"),
            (std::vector<std::string>{"OnClearedCall(other,3)", "OnClearedCall(IVR,4)"}));
  api.ReceiveConf(100, "a", "a", 0, kLifecycleTalkListen, 0, 0);
  api.SetCallCleared("srv", 1);  // the server call's own token
  EXPECT_EQ(api.ListSize(0), 0);
}

TEST(PanelModelLifecycle, GuiWithoutKeysAcceptsEveryPush)
{
  TestUIApi api(true);  // a plain CPanelUI: no keys
  ASSERT_EQ(api.Create(0), 1);
  api.ReceiveConf(100, "a", "a", 0, kLifecycleTalkListen, 0, 0);
  api.ReceiveConfUpdate4Drovet("t", 100, CON_STATUS_TALK);
  api.ReceiveConfUpdate4Drovet("t", 555, CON_STATUS_TALK);
  api.ReceiveConfParticipant(CONF_PARTICIPANT_LIST, 556, 9, CON_STATUS_TALK, "b", 1, 1);
  api.ReceiveContact("t", MODIF_ADD, 5, 1, 4, 0x55, "uname=a", 0, 0);
  api.ReportErrorToUI(eFCSSDeviceNotFoundAtConnection, 1, "x");
  EXPECT_EQ(api.ListSize(0), 0);
  EXPECT_EQ(api.ListSize(1), 0);
  EXPECT_EQ(api.ListSize(2), 1);
  EXPECT_EQ(api.CreateKey(1, "x", kLifecycleTalkListen), nullptr);
  CPanelUI base;
  EXPECT_EQ(base.Create(&api), 1);
  EXPECT_EQ(base.Launch(nullptr), 1);
  EXPECT_EQ(base.OnCreateKey(1, "a", "b", kLifecycleTalkListen, 0, 0), nullptr);
  base.SetLogoffRequested(true);
  EXPECT_EQ(base.IsLogoffRequested(), 1);
  EXPECT_EQ(api.IsLogOffRequested(), 1);
  base.SetLogoffRequested(false);
  EXPECT_EQ(api.IsLogOffRequested(), 0);
}

TEST(PanelModelLifecycle, RequestDefaultsAreNeutral)
{
  BareUIApi api;
  ASSERT_EQ(api.Create(0), 1);
  CPanelUI* gui = api.GetPanelUI();
  gui->Create(&api);
  EXPECT_EQ(gui->GetIdleTime(), 600u);
  EXPECT_EQ(gui->GetConfigIdleTime(), 5u);
  EXPECT_EQ(static_cast<int>(gui->GetQntNetworkType()), 3);
  EXPECT_EQ(gui->IsCodecSimpleMode(), 1);
  EXPECT_EQ(gui->UICanExitNow(), 1);
  EXPECT_EQ(static_cast<int>(gui->GetChannelConnectionStatus(1)), 12);
  EXPECT_EQ(static_cast<int>(gui->GetTrunkhostStatus()), 2);
  EXPECT_EQ(api.OnGetCurrentInterfaceIdx(0), -1);
  EXPECT_EQ(gui->GetTrunkhostConnectionStep(1), -1);
  EXPECT_EQ(static_cast<int>(gui->GetLastLogoffReason()), 6);
  EXPECT_EQ(gui->GetCodec(), PString());
  EXPECT_EQ(gui->GetPlayerSoundDevices().GetSize(), 0);
  EXPECT_EQ(gui->GetStatistics("x"), nullptr);
  EXPECT_EQ(gui->GetInterfaceInfo(1), nullptr);
  EXPECT_FALSE(gui->SetLocalGain("x", 1, true));
  EXPECT_EQ(gui->GetIVRSoundChannelBuffer(), 0);
  EXPECT_EQ(gui->Login2IVR("a", "b", 0), PString());
  EXPECT_EQ(gui->GetAutoAnswerContacts().GetSize(), 0);
  unsigned a = 1, b = 2, c = 3;
  EXPECT_FALSE(gui->GetLocalVolumeStatistics("x", a, b, c, true));
  // Forwarding to the model's own operations.
  EXPECT_EQ(gui->GetICTalkConfId(3), (3ull << 32) | 1);
  EXPECT_EQ(gui->GetNewConferenceId() >> 32, 0u);
  gui->SetAutoReconnectingStatus(1);
  EXPECT_EQ(gui->GetIFBConferences().GetSize(), 0);
}

TEST(PanelModelLifecycle, SecretsInReportsAndContactTextsAreMaskedInTheLog)
{
  // Every log line also goes to the error framework's own log file.
  char dir[] = "/tmp/pm-log-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string logFile = std::string(dir) + "/throwables.log";
  FCErrorFramework::Instance().Init(1, logFile.c_str(), 0, 1000000, 2, 0);
  FCLogger& logger = FCLogger::Instance(0);
  logger.SetNonThreaded();
  logger.SetLevel(0xFFFFFFFFu);
  testing::internal::CaptureStderr();
  {
    TestUIApi api;
    ASSERT_EQ(api.Create(0), 1);
    api.ReportErrorToUI(eFCSSNoError, 1, "log-in refused for password=hunter2");
    api.ReceiveContact("srv", MODIF_ADD, 5, 1, 4, 0, "uname=ann;pwd=swordfish;dname=Ann", 0, 0);
    EXPECT_TRUE(api.Gui().WaitFor("OnReceiveErrorMessage", 1, std::chrono::seconds(10)));
    // The GUI and the model keep the texts as they came.
    EXPECT_EQ(api.GetContactData(5).GetExtraParam(), PString("uname=ann;pwd=swordfish;dname=Ann"));
  }
  std::string log = testing::internal::GetCapturedStderr();
  logger.SetLevel(0u);
  std::ifstream file(logFile);
  std::stringstream fileText;
  fileText << file.rdbuf();
  log += fileText.str();
  std::filesystem::remove_all(dir);
  EXPECT_NE(log.find("password=***"), std::string::npos) << log;
  EXPECT_NE(log.find("pwd=***"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find("swordfish"), std::string::npos);
}
