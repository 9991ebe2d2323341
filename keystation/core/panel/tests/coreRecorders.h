// Recording collaborators of the core object for the tests: a media engine,
// a UI manager and a device lister, and a fixture that builds a core object
// from them with settings in a temporary ini file.
#pragma once

#include <keystation/panel/panelUIMgr.h>
#include <keystation/panel/softPanel.h>

#include <keystation/config.h>
#include <panelmodel/uiapi.h>

#include <ptlib/config.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace paneltest {

// Records each call as "Name(args)".
class CallLog {
 public:
  // The lock lets several threads record at once; the order of the entries is the order in which
  // they got the lock.
  void Add(const std::string& call)
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    m_calls.push_back(call);
  }
  // Returns a copy made under the lock, so a test can walk through it while other threads go on
  // recording.
  std::vector<std::string> Calls() const
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    return m_calls;
  }
  void Clear()
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    m_calls.clear();
  }

 private:
  mutable TsaMutex m_lock;
  std::vector<std::string> m_calls TSA_GUARDED_BY(m_lock);
};

// Each recorded call is logged first and then answered with a fixed value through the comma
// operator. Some arguments are left out of the text: SetLocalGain("t", 5, true) gives
// "SetLocalGain(t,5)", so a test cannot tell input from output there.
class RecordingMediaEngine : public IPanelMediaEngine {
 public:
  bool Init(const PString& userName) override { return Add("Init(" + std::string(userName) + ")"), true; }
  void ApplyConfigurationChanges() override { Add("ApplyConfigurationChanges()"); }
  void UpdateConfCount(int count) override { Add("UpdateConfCount(" + std::to_string(count) + ")"); }
  // The flag is printed as a number: token "t" with input true gives "GetLocalGain(t,1)". The gain
  // is 42 whatever SetLocalGain was given before.
  int GetLocalGain(const PString& token, bool input) override
  {
    Add("GetLocalGain(" + std::string(token) + "," + std::to_string(input) + ")");
    return 42;
  }
  bool SetLocalGain(const PString& token, int gain, bool /*input*/) override
  {
    return Add("SetLocalGain(" + std::string(token) + "," + std::to_string(gain) + ")"), true;
  }
  // Returns true but leaves the three counters as the caller set them.
  bool GetLocalVolumeStatistics(const PString& token, uint32_t&, uint32_t&, uint32_t&, bool) override
  {
    return Add("GetLocalVolumeStatistics(" + std::string(token) + ")"), true;
  }
  int SetLocalMute(const PString& token, bool, bool) override
  {
    return Add("SetLocalMute(" + std::string(token) + ")"), 1;
  }
  DrovetStatistics* GetCallStatistics(const PString& token) override
  {
    return Add("GetCallStatistics(" + std::string(token) + ")"), nullptr;
  }
  void UpdateSoundChannelBuffer(const PString& token, int level) override
  {
    Add("UpdateSoundChannelBuffer(" + std::string(token) + "," + std::to_string(level) + ")");
  }
  void StartConfiguredSound(const PString& device, int number) override
  {
    Add("StartConfiguredSound(" + std::string(device) + "," + std::to_string(number) + ")");
  }
  void StopSound() override { Add("StopSound()"); }
  void StartLoopBackCall(const PString&, const PString&) override { Add("StartLoopBackCall()"); }
  void StopLoopBackCall() override { Add("StopLoopBackCall()"); }
  // The entry is added before the callback runs, so it stands ahead of whatever the callback
  // causes. The log's lock is free again by then, so the callback may record too.
  void HangupCall(const PString& token) override
  {
    Add("HangupCall(" + std::string(token) + ")");
    if (onHangup)
      onHangup(token);
  }
  int GetLastEndReason() const override { return 0; }
  CDataEndPoint* GetDataEndpoint() override { return nullptr; }

  CallLog log;
  // Runs inside HangupCall (where the engine reports a hang-up on the
  // caller's thread); set before the core is used.
  std::function<void(const PString&)> onHangup;

 private:
  void Add(const std::string& call) { log.Add(call); }
};

// A UI manager that records the model pushes the core forwards, and whose
// StartUI waits until the test lets the GUI end.
class RecordingUIManager : public CPanelUIMgr {
 public:
  // Keeps a reference to the log, which must therefore outlive the manager: even the destructor
  // writes to it.
  explicit RecordingUIManager(CSoftPanel* core, CallLog& log) : CPanelUIMgr(core), m_log(log) {}
  ~RecordingUIManager() override { m_log.Add("UI manager deleted"); }

  int Create(int mode) override { return m_log.Add("Create(" + std::to_string(mode) + ")"), 1; }
  int Release() override { return 1; }
  // Marks itself running, wakes WaitUntilRunning and blocks until EndGui. The wait frees m_mutex,
  // without which EndGui could not get in. The inner block ends before the last entry, so that
  // entry is written without m_mutex held.
  void StartUI(PanelWindowHandle) override
  {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_running = true;
      m_changed.notify_all();
      m_changed.wait(lock, [this] { return m_endRequested; });
    }
    m_log.Add("StartUI ended");
  }
  void SetDialStopped(PString const& token) override { m_log.Add("SetDialStopped(" + std::string(token) + ")"); }
  void SetDialStarted(PString const& token) override { m_log.Add("SetDialStarted(" + std::string(token) + ")"); }
  // The call is logged before the hold is looked at, so a held call is already visible in the log.
  // "SetVolume returns" is added only after a hold; its position shows what happened while the
  // call was blocked.
  void SetVolume(PString const& token, int line, int volume) override
  {
    m_log.Add("SetVolume(" + std::string(token) + "," + std::to_string(line) + "," + std::to_string(volume) + ")");
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_holdVolume)
      return;
    m_volumeHeld = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return !m_holdVolume; });
    m_log.Add("SetVolume returns");
  }
  // The next SetVolume waits inside the UI manager until LetVolumeGo.
  void HoldVolume()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdVolume = true;
  }
  // Returns once a SetVolume call is blocked inside the manager. Call HoldVolume first, or no call
  // will raise the flag this waits for.
  void WaitUntilVolumeHeld()
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_volumeHeld; });
  }
  void LetVolumeGo()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdVolume = false;
    m_changed.notify_all();
  }
  void SetDisconnecting(PString const& token) override { m_log.Add("SetDisconnecting(" + std::string(token) + ")"); }

  void WaitUntilRunning()
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_running; });
  }
  // The request stays set, so a StartUI that begins after this call returns without blocking.
  void EndGui()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_endRequested = true;
    m_changed.notify_all();
  }

 private:
  CallLog& m_log;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_running = false;
  bool m_endRequested = false;
  bool m_holdVolume = false;
  bool m_volumeHeld = false;
};

// A device lister whose lists the test sets.
class FixedDeviceLister : public CSoundDeviceLister {
 public:
  PStringArray GetPlayerDeviceNames() override
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    return m_players;
  }
  PStringArray GetRecorderDeviceNames() override
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    return m_recorders;
  }
  void Set(const std::vector<std::string>& players, const std::vector<std::string>& recorders)
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    // A new array replaces the old one, so names from an earlier Set do not stay in the list.
    m_players = PStringArray();
    for (const auto& p : players)
      m_players.AppendString(p.c_str());
    m_recorders = PStringArray();
    for (const auto& r : recorders)
      m_recorders.AppendString(r.c_str());
  }

 private:
  TsaMutex m_lock;
  PStringArray m_players TSA_GUARDED_BY(m_lock);
  PStringArray m_recorders TSA_GUARDED_BY(m_lock);
};

// Settings in a temporary ini file, a fixed device lister, and a core
// object built from recording collaborators (not the process's object).
class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // A writable array, because mkdtemp puts the folder's real name over the X characters in
    // place.
    char pattern[] = "/tmp/ks_core_XXXXXX";
    m_folder = ::mkdtemp(pattern);
    m_ini = std::make_unique<PConfig>(PString((m_folder / "softpanel.ini").string()), "Settings");
    // The configuration is given a plain pointer; m_ini keeps the ownership and TearDown takes the
    // pointer back.
    config.SetConfig(m_ini.get());
    lister.Set({"Speaker A"}, {"Mic A"});
    config.SetSoundDeviceLister(&lister);
  }
  // The core goes first, while the configuration and the lister it was built with are still in
  // place. Only then are the two pointers withdrawn from the configuration.
  void TearDown() override
  {
    core.reset();
    config.SetSoundDeviceLister(nullptr);
    config.SetConfig(nullptr);
    std::error_code error;
    // The overload with an error code does not throw when the folder cannot be removed, so
    // clean-up does not fail a test.
    std::filesystem::remove_all(m_folder, error);
  }

  struct Deleter {
    void operator()(CSoftPanel* core) const { delete core; }
  };

  // A core object; its UI manager (made on the GUI thread) records into ui.
  void MakeCore(unsigned pollMs = 3000)
  {
    CSoftPanelSetup setup;
    setup.config = &config;
    setup.media = media;
    setup.devicePollMs = pollMs;
    // The core belongs to the unique_ptr below, so its thread must not delete it as well.
    setup.deletion = PThread::NoAutoDeleteThread;
    setup.guiReleaseDelayMs = 0;
    // Runs on another thread than the test, hence the atomic pointer. The fixture keeps this
    // pointer only to reach the manager and never deletes through it.
    setup.makeUIManager = [this] {
      auto* manager = new RecordingUIManager(core.get(), ui);
      uiManager.store(manager);
      return manager;
    };
    core.reset(new CSoftPanel(std::move(setup)));
  }

  PelmarinConfig config;
  FixedDeviceLister lister;
  // Shared with the core, so its log can still be read after the core is gone.
  std::shared_ptr<RecordingMediaEngine> media = std::make_shared<RecordingMediaEngine>();
  CallLog ui;
  // Null until the manager has been made; a test has to wait for it before calling
  // WaitUntilRunning or EndGui.
  std::atomic<RecordingUIManager*> uiManager{nullptr};
  std::unique_ptr<CSoftPanel, Deleter> core;

 private:
  std::filesystem::path m_folder;
  std::unique_ptr<PConfig> m_ini;
};

}  // namespace paneltest
