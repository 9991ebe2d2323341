// A panel core as the program makes it, for tests and benchmarks that run it
// against real servers: the process's settings on a fresh "softpanel.ini" in
// the caller's folder with the servers the caller names, the process's media
// engine, the core installed as the process's core object with a UI manager
// of the caller's type (made on the core) attached, and the log-in client
// checking the server against the caller's CA, and the trunk host's control
// client the caller makes (none by default). Release (at the latest at
// destruction) logs off, hangs up every call, frees the core and the UI
// manager and detaches the settings.
#pragma once

#include <keystation/config.h>
#include <keystation/panel/sclientLogin.h>
#include <keystation/panel/softPanel.h>
#include <mediaengine/pelmarinOpalManager.h>
#include <panelmodel/uiapi.h>
#include <ptlib/config.h>
#include <testsupport/soapPeers.h>

#include <functional>
#include <memory>
#include <string>

namespace testsupport {

struct EnginePanelSettings {
  std::string ini;  // the text of "softpanel.ini"
  std::string loginServer;  // "host:port"
  std::string mediaServer;  // "host:port"
  bool useMediaIp = false;
  std::string caFile;
};

// The trunk host's control client of the core: made and freed by the
// caller's functions; empty: none.
struct EngineTrunkhost {
  std::function<TrunkhostIF*()> make;
  std::function<void(TrunkhostIF*)> destroy;
};

template <typename UIManager>
class EnginePanel {
 public:
  EnginePanel(const TempFolder& dir, const EnginePanelSettings& settings, const EngineTrunkhost& trunkhost = {})
  {
    TempFolder::Write(dir.File("advanced.ini"), "");
    TempFolder::Write(dir.File("softpanel.ini"), settings.ini);
    m_store = std::make_unique<PConfig>(PString(dir.File("softpanel.ini")), PString("Settings"));
    PelmarinConfig& config = PelmarinConfig::Instance();
    config.SetConfig(m_store.get());
    config.SetProgramFolder(dir.Path() + "/");
    config.CreateUserDataFolders();
    config.SetLoginServer(PString(settings.loginServer));
    config.SetToConfigFile("Client Config", "mediaserver", PString(settings.mediaServer));
    config.SetToConfigFile("Client Config", "usemediaip", settings.useMediaIp ? "true" : "false");

    CSoftPanelSetup setup;
    setup.config = &config;
    setup.startScheduler = false;
    setup.deletion = PThread::NoAutoDeleteThread;
    setup.makeTrunkhost = trunkhost.make ? trunkhost.make : [] { return nullptr; };
    setup.destroyTrunkhost = trunkhost.destroy ? trunkhost.destroy : [](TrunkhostIF*) {};
    setup.devicePollMs = 3600000;
    core = std::make_unique<CSoftPanel>(setup);
    core->SetCallClearedPause(0);
    // The engine's data endpoint reports to the process's core object.
    CSoftPanel::SetInstance(core.get());
    ui = std::make_unique<UIManager>(*core);
    ui->Create(PANEL_MODE_UITXT);
    core->AttachUIManager(ui.get());
    core->ServerLoginClient().SetCaFile(settings.caFile);
    SetAppState(APP_RUNNING);
  }
  ~EnginePanel() { Release(); }
  EnginePanel(const EnginePanel&) = delete;
  EnginePanel& operator=(const EnginePanel&) = delete;

  /// Logs off, hangs up every call, frees the core and the UI manager and
  /// detaches the settings; whether every call was cleared in time.
  bool Release()
  {
    if (core == nullptr)
      return true;
    core->LogOffIVR(core->GetIVRCallToken(), 0);
    CPelmarinOpalManager::Instance()->HangupCall("*");
    const bool cleared = CPelmarinOpalManager::Instance()->WaitForAllCallsCleared(PTimeInterval(0, 15));
    core->AttachUIManager(nullptr);
    CSoftPanel::SetInstance(nullptr);
    core.reset();
    ui->Release();
    ui.reset();
    PelmarinConfig::Instance().SetConfig(nullptr);
    SetAppState(APP_STARTING);
    return cleared;
  }

  std::unique_ptr<CSoftPanel> core;
  std::unique_ptr<UIManager> ui;

 private:
  std::unique_ptr<PConfig> m_store;
};

}  // namespace testsupport
