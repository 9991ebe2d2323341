// The core object built with recording collaborators: its timers, its
// forwards, its place as the media engine's panel core and the application
// state rule.
#include "coreRecorders.h"

#include <keystation/panel/panelDataEndPoint.h>
#include <keystation/panel/panelOptions.h>
#include <keystation/panel/soundPlayer.h>

#include <gui/RecordingPanelUI.h>
#include <testsupport/soapPeers.h>
#include <testsupport/waitFor.h>

#include <ptlib/args.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using paneltest::CoreFixture;
using paneltest::RecordingUIManager;
using testsupport::WaitFor;

namespace {

class CoreObject : public CoreFixture {
 protected:
  void SetUp() override
  {
    SetAppState(APP_STARTING);
    CoreFixture::SetUp();
  }

  // Runs the GUI thread (through Start) until the recording UI manager's
  // StartUI is reached; EndGui lets it finish.
  void StartGui(std::vector<std::string> options = {"--uitxt"})
  {
    m_gui = std::thread([this, options] {
      PStringArray list;
      for (const auto& o : options)
        list.AppendString(o.c_str());
      PArgList args;
      args.SetArgs(list);
      args.Parse(
          "c-console.1-mv1.2-tovri.3-xamb.4-ivt.t-uitxt.-demo.d-device:l-list-device.a-alsa.o-oss.-h323test:h-help.");
      core->Start(args);
    });
    ASSERT_TRUE(WaitFor([this] { return uiManager.load() != nullptr; }));
    uiManager.load()->WaitUntilRunning();
  }
  void EndGui()
  {
    uiManager.load()->EndGui();
    m_gui.join();
  }

  std::thread m_gui;
};

}  // namespace

TEST_F(CoreObject, DevicePollRunsOnTheSchedulerAndFirstFindsNoChange)
{
  MakeCore(20);
  ASSERT_TRUE(WaitFor([this] { return core->GetDevicePollCount() >= 3; }));
  EXPECT_EQ(0, core->GetDeviceChangeCount());
  EXPECT_TRUE(core->LastPollOnScheduler());
  lister.Set({"Speaker A", "Speaker B"}, {"Mic A"});
  ASSERT_TRUE(WaitFor([this] { return core->GetDeviceChangeCount() == 1; }));
  const int polls = core->GetDevicePollCount();
  ASSERT_TRUE(WaitFor([&] { return core->GetDevicePollCount() >= polls + 2; }));
  EXPECT_EQ(1, core->GetDeviceChangeCount()) << "a change is reported once";
}

TEST_F(CoreObject, TheDefaultDevicePollPeriodIs3000Ms)
{
  EXPECT_EQ(3000u, CSoftPanelSetup().devicePollMs);
}

TEST_F(CoreObject, ForwardsReachTheUiOnlyWhileNotExiting)
{
  MakeCore();
  StartGui();
  EXPECT_EQ(APP_RUNNING, GetAppState());
  core->SetDialStarted("t1");
  core->SetVolume("t1", 2, 7);
  SetAppState(APP_EXITING);
  core->SetDialStarted("t2");
  core->SetDialStopped("t2");
  core->SetVolume("t2", 1, 1);
  core->SetDisconnecting("t2");
  EndGui();
  const std::vector<std::string> expected = {"Create(0)", "SetDialStarted(t1)", "SetVolume(t1,2,7)", "StartUI ended",
                                             "UI manager deleted"};
  EXPECT_EQ(expected, ui.Calls());
  EXPECT_EQ(PANEL_MODE_UITXT, core->GetPanelMode());
}

// A forward that entered the UI manager before the GUI ended keeps it: the
// GUI thread deletes it only once that forward has returned, and no forward
// reaches it meanwhile.
TEST_F(CoreObject, TheUiManagerOutlivesTheForwardsInProgress)
{
  MakeCore();
  StartGui();
  RecordingUIManager& manager = *uiManager.load();
  manager.HoldVolume();
  std::thread forward([this] { core->SetVolume("t1", 1, 5); });
  manager.WaitUntilVolumeHeld();
  manager.EndGui();
  // The GUI thread has let the manager go and waits for the forward.
  ASSERT_TRUE(WaitFor([this] { return core->GetUIManager() == nullptr; }));
  core->SetVolume("t2", 1, 6);
  const std::vector<std::string> waiting = ui.Calls();
  EXPECT_EQ(0, std::count(waiting.begin(), waiting.end(), "UI manager deleted"));
  manager.LetVolumeGo();
  forward.join();
  m_gui.join();
  const std::vector<std::string> expected = {"Create(0)", "SetVolume(t1,1,5)", "StartUI ended", "SetVolume returns",
                                             "UI manager deleted"};
  EXPECT_EQ(expected, ui.Calls());
}

TEST_F(CoreObject, EngineReportsReachTheCoreOnlyWhileInstalled)
{
  IPanelCore* before = &*IPanelCore::Current();
  MakeCore();
  EXPECT_EQ(static_cast<IPanelCore*>(core.get()), &*IPanelCore::Current());
  core.reset();
  EXPECT_EQ(before, &*IPanelCore::Current());
}

// A call's clear that an engine thread reports while the core is deleted
// (the server call's end pauses inside the core before it goes on): the
// delete waits until the report has returned, and touches nothing after.
TEST_F(CoreObject, DeletingTheCoreWaitsForAClearReportInProgress)
{
  MakeCore();
  core->SetCallClearedPause(300);
  std::atomic<bool> returned{false};
  std::thread release([&] {
    const auto report = IPanelCore::Current();
    report->SetCallCleared("IVR", 3);  // ended by the far end
    returned = true;
  });
  ASSERT_TRUE(WaitFor([] { return IPanelCore::ReportsInProgress() == 1; }, 20000));
  core.reset();
  EXPECT_TRUE(returned) << "the core was deleted while a report was inside it";
  release.join();
  EXPECT_EQ(0, IPanelCore::ReportsInProgress());
}

// Reports nest on one thread: a data link's report hangs a call up through
// the engine, which reports on the same thread. While the outer one is in
// progress the core's deletion begins; the nested report after that does
// not wait for it (it goes to the logging default), and the delete ends
// once the outer report has returned.
TEST_F(CoreObject, AReportNestedInOneInProgressWhileTheCoreIsDeletedNeitherWaitsNorHoldsTheDelete)
{
  MakeCore();
  StartGui();
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> deleted{false};
  media->onHangup = [&](const PString& token) {
    {
      const auto nested = IPanelCore::Current();
      EXPECT_TRUE(nested.Installed());
      nested->SetDisconnecting(token);
      EXPECT_EQ(2, IPanelCore::ReportsInProgress());
    }
    entered = true;
    EXPECT_TRUE(WaitFor([] { return !IPanelCore::Current().Installed(); }, 20000));
    const auto nested = IPanelCore::Current();
    EXPECT_FALSE(nested.Installed());
    nested->SetDisconnecting(token + "-late");
    EXPECT_FALSE(deleted) << "the core was deleted while a report was inside it";
    returned = true;
  };
  CPanelDataEndPoint endpoint;
  std::thread link([&] { endpoint.OnDisconnected("call-9"); });
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }, 20000));
  EndGui();
  core.reset();
  deleted = true;
  EXPECT_TRUE(returned) << "the core was deleted while a report was inside it";
  link.join();
  EXPECT_EQ(0, IPanelCore::ReportsInProgress());
  const std::vector<std::string> calls = ui.Calls();
  EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "SetDisconnecting(call-9)"));
  EXPECT_EQ(0, std::count(calls.begin(), calls.end(), "SetDisconnecting(call-9-late)"));
  EXPECT_EQ(std::vector<std::string>{"HangupCall(call-9)"}, media->log.Calls());
}

TEST_F(CoreObject, FromConfigCallTokenReadsTheStoredGainAndTouchesNoCall)
{
  config.SetLocalInputGain(11);
  config.SetLocalOutputGain(22);
  MakeCore();
  EXPECT_EQ(11, core->OnGetLocalGain("FromConfigCallToken", true));
  EXPECT_EQ(22, core->OnGetLocalGain("FromConfigCallToken", false));
  EXPECT_TRUE(media->log.Calls().empty());
  EXPECT_EQ(42, core->OnGetLocalGain("call-7", true));
  EXPECT_EQ(std::vector<std::string>{"GetLocalGain(call-7,1)"}, media->log.Calls());
}

TEST_F(CoreObject, WavTestCallsWithMinusOneCycleThroughOneTwoThree)
{
  MakeCore();
  for (int i = 0; i < 4; ++i)
    core->StartWavCall("dev", -1);
  core->StartWavCall("dev", 2);  // an explicit index also advances the counter
  core->StartWavCall("dev", -1);
  core->StopWavCall();
  const std::vector<std::string> expected = {"StartConfiguredSound(dev,1)",
                                             "StartConfiguredSound(dev,2)",
                                             "StartConfiguredSound(dev,3)",
                                             "StartConfiguredSound(dev,1)",
                                             "StartConfiguredSound(dev,2)",
                                             "StartConfiguredSound(dev,3)",
                                             "StopSound()"};
  EXPECT_EQ(expected, media->log.Calls());
}

TEST_F(CoreObject, ModeOptionsInTheirOrder)
{
  const struct {
    std::vector<std::string> args;
    int mode;
  } rows[] = {{{}, PANEL_MODE_XAMB},
              {{"--uitxt", "--tovri"}, PANEL_MODE_UITXT},
              {{"--ivt", "--mv1"}, PANEL_MODE_IVT},
              {{"-2"}, PANEL_MODE_TOVRI},
              {{"-1", "-3"}, PANEL_MODE_XAMB},
              {{"-4", "-t"}, PANEL_MODE_UITXT}};
  for (const auto& row : rows) {
    PStringArray list;
    for (const auto& a : row.args)
      list.AppendString(a.c_str());
    PArgList args;
    args.SetArgs(list);
    args.Parse(
        "c-console.1-mv1.2-tovri.3-xamb.4-ivt.t-uitxt.-demo.d-device:l-list-device.a-alsa.o-oss.-h323test:h-help.");
    EXPECT_EQ(row.mode, CPanelOptions::PanelMode(args)) << ::testing::PrintToString(row.args);
  }
}

TEST_F(CoreObject, PeerModeInitialisesTheMediaEngineAtOnce)
{
  MakeCore();
  StartGui({"--tovri"});
  EndGui();
  EXPECT_EQ(std::vector<std::string>{"Init()"}, media->log.Calls());
}

TEST_F(CoreObject, SoundChannelBufferUpdatesGoToTheCallsOfTheCore)
{
  testsupport::LogCapture capture;
  MakeCore();
  config.SetSoundChannelBufferLevel(2);
  const int serverCount = config.GetIVRSoundChannelBufferSize();
  ASSERT_NE(2, config.GetQuintarConfig().GetSoundChannelBufferLevel());
  config.GetQuintarConfig().SetSoundChannelBufferLevel(2);
  const int matrixCount = config.GetQuintarConfig().GetSoundChannelBufferSize();
  // No call yet: both tokens are empty.
  const std::vector<std::string> expected = {"UpdateSoundChannelBuffer(," + std::to_string(serverCount) + ")",
                                             "UpdateSoundChannelBuffer(," + std::to_string(matrixCount) + ")"};
  EXPECT_EQ(expected, media->log.Calls());
  EXPECT_EQ(1, capture.Count("[CORE]UpdateIVRSoundChannelBuffer to level:" + std::to_string(serverCount)));
  EXPECT_EQ(1, capture.Count("[CORE]UpdateQntSoundChannelBuffer to level:" + std::to_string(matrixCount)));
}

namespace {

// A UI manager with the recording GUI, whose callbacks and the manager's
// Release go into one log.
class ClosingUIManager : public CPanelUIMgr {
 public:
  ClosingUIManager(CSoftPanel* core, paneltest::CallLog& log) : CPanelUIMgr(core), m_log(log) {}
  CPanelUI* CreatePanelUI(int) override
  {
    auto* gui = new CRecordingPanelUI();
    gui->SetHook([this](const std::string& name) { m_log.Add(name); });
    m_pPanelUI = gui;
    return gui;
  }
  int Release() override
  {
    m_log.Add("Release");
    return CPanelUIMgr::Release();
  }

 private:
  paneltest::CallLog& m_log;
};

// A core object whose recording GUI's close and release go into ui, run
// on the test's own thread.
class CoreObjectClosingGui : public CoreObject {
 protected:
  void MakeCore()
  {
    CSoftPanelSetup setup;
    setup.config = &config;
    setup.media = media;
    setup.deletion = PThread::NoAutoDeleteThread;
    setup.guiReleaseDelayMs = 0;
    setup.makeUIManager = [this] { return new ClosingUIManager(core.get(), ui); };
    core.reset(new CSoftPanel(std::move(setup)));
  }
  // Start with the text panel: the recording GUI's Launch returns at once.
  void Start()
  {
    PStringArray list;
    list.AppendString("--uitxt");
    PArgList args;
    args.SetArgs(list);
    args.Parse(CPanelOptions::Spec());
    core->Start(args);
  }
};

}  // namespace

// The GUI hears AX_OnClose after its Launch has returned and before the UI
// manager releases (deletes) it.
TEST_F(CoreObjectClosingGui, TheGuiIsClosedBeforeItIsReleased)
{
  MakeCore();
  Start();
  const std::vector<std::string> expected = {"Create", "Launch", "AX_OnClose", "Release"};
  EXPECT_EQ(expected, ui.Calls());
}

// A close asked (a stop signal) before the GUI runs reaches it as soon as
// the UI manager has made it, before its Launch; once the GUI has ended, a
// close reaches nothing and says so.
TEST_F(CoreObjectClosingGui, ACloseAskedBeforeTheGuiRunsClosesItAsItStarts)
{
  MakeCore();
  SetAppState(APP_STARTING);  // as in a process whose GUI has not run yet
  EXPECT_TRUE(core->CloseInterface());
  Start();
  const std::vector<std::string> expected = {"AX_OnClose", "Create", "Launch", "AX_OnClose", "Release"};
  EXPECT_EQ(expected, ui.Calls());
  EXPECT_FALSE(core->CloseInterface());
  EXPECT_EQ(expected, ui.Calls());
}

TEST_F(CoreObject, WideTextIsOneCharacterPerByte)
{
  EXPECT_EQ(std::u16string(u"ab\u00e9"), CSoftPanel::ToWide(PString("ab\xe9")));
}
