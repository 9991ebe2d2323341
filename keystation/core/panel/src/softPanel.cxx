// The core object: construction, destruction, the core thread, the GUI
// thread, and the forwards with no logic of their own.
#include <keystation/panel/softPanel.h>
#include <keystation/panel/trunkhostIF.h>

#include <keystation/panel/panelOptions.h>
#include <keystation/panel/panelUIMgr.h>
#include <platform/process.h>
#include <keystation/panel/qclientLogin.h>
#include <keystation/panel/sclientLogin.h>
#include <keystation/panel/soundPlayer.h>
#include <keystation/panel/trunkhostFactory.h>

#include <interface/dataendpoint.h>
#include <panelmodel/uiapi.h>

#include <basekit/fcLogger.h>
#include <ptlib/pprocess.h>

#include <cstdlib>
#include <ctime>

namespace {
std::atomic<int> g_appState{APP_STARTING};
std::atomic<CSoftPanel*> g_instance{nullptr};
}  // namespace

int GetAppState()
{
  return g_appState.load();
}

void SetAppState(int state)
{
  g_appState.store(state);
}

// Returns the current core, making one with a default setup if there is none. The pointer is
// stored after the constructor has finished, so code run inside the constructor must not call
// Instance(): it would find null and start building another core.
CSoftPanel* CSoftPanel::Instance()
{
  CSoftPanel* core = g_instance.load();
  if (core == nullptr) {
    core = new CSoftPanel();
    g_instance.store(core);
  }
  return core;
}

// The setup counts when the core is made here; if one already exists, that one is returned
// unchanged and setup is not used.
CSoftPanel* CSoftPanel::CreateInstance(CSoftPanelSetup setup)
{
  CSoftPanel* core = g_instance.load();
  if (core == nullptr) {
    core = new CSoftPanel(std::move(setup));
    g_instance.store(core);
  }
  return core;
}

bool CSoftPanel::HasInstance()
{
  return g_instance.load() != nullptr;
}

void CSoftPanel::SetInstance(CSoftPanel* core)
{
  g_instance.store(core);
}

// The order of the initialisers matters: the PThread base reads setup.deletion before setup is
// moved into m_setup, and m_config and m_media read m_setup, so the header must declare m_setup
// ahead of both. A null config or media in the setup selects the default one.
CSoftPanel::CSoftPanel(CSoftPanelSetup setup)
    : PThread(128000, setup.deletion, NormalPriority, "SFTPANEL:%0x"),
      m_setup(std::move(setup)),
      m_config(m_setup.config != nullptr ? m_setup.config : &PelmarinConfig::Instance()),
      m_media(m_setup.media != nullptr ? m_setup.media : std::make_shared<CPelmarinMediaEngine>())
{
  // The device poll starts from the devices present now, so its first
  // round reports no change.
  m_config->SetLastPlayerSoundDevices(m_config->GetPlayerSoundDevices());
  m_config->SetLastRecorderSoundDevices(m_config->GetRecorderSoundDevices());

  m_ivrLoginTimer.SetNotifier(PCREATE_NOTIFIER(OnIvrLoginTimeOut));
  m_qntLoginTimer.SetNotifier(PCREATE_NOTIFIER(OnQntLoginTimeOut));
  m_deviceSwitchTimer.SetNotifier(PCREATE_NOTIFIER(OnDeviceAutoSwitch));
  m_devicePollTimer.SetNotifier(PCREATE_NOTIFIER(OnDevicePlugged));
  m_trunkhostPollTimer.SetNotifier(PCREATE_NOTIFIER(OnTrunkhostUpdate));
  m_devicePollTimer.RunContinuous(PTimeInterval(m_setup.devicePollMs));
  if (m_trunkhostPollThread.New(&CSoftPanel::TrunkhostPollEntry, this) == 0)
    FCLOG(2, "[CORE]ERROR: the trunk host poll thread failed to start");

  m_inRinger = std::make_unique<CRingerManager>("InRinger", "sounds/bell/ring01.wav", true);
  m_outRinger = std::make_unique<CRingerManager>("OutRinger", "sounds/bell/ringback.wav", false);

  std::srand(static_cast<unsigned>(std::time(nullptr)));
  // Gives a start between 1 and 16383: a remainder of 0 becomes 1, and 16382 becomes 16383.
  // Seeding from the clock above lets the start vary between runs.
  m_callNumber.store(static_cast<uint16_t>(std::rand() % 16383 + 1));

  if (m_setup.startScheduler)
    CSchedulerManager::StartOnce();

  m_pTrunkhost = m_setup.makeTrunkhost ? m_setup.makeTrunkhost() : CreateTrunkhostClient();
  m_ivrLogin = new sclientLogin(m_config->GetVersion(), *this);
  m_qntLogin = new qclientLogin(*this);

  m_config->SetSoundChannelBufferUpdater(this);
  if (m_setup.installPanelCore)
    IPanelCore::Install(this);
  FCLOG(4, "[CORE]CTOR ...leaving");
}

CSoftPanel::~CSoftPanel()
{
  // Withdrawn first, and the engine reports already inside (a call's clear
  // pauses there up to m_callClearedPauseMs) have returned: none reaches a
  // half-destroyed object.
  IPanelCore::Withdraw(this);
  m_config->SetSoundChannelBufferUpdater(nullptr);
  FCLOG(4, "[CORE]CSoftPanel::~CSoftPanel( )");
  SetAppState(APP_EXITING);
  StopTimers();
  FCLOG(4, "[CORE]Deleting Trunkhost");
  TrunkhostIF* client = m_pTrunkhost;
  // The member is cleared before the client is destroyed, so code that tests m_pTrunkhost for
  // null, as StopTrunkhostClient does, is not led to a client already freed.
  m_pTrunkhost = nullptr;
  if (m_setup.destroyTrunkhost)
    m_setup.destroyTrunkhost(client);
  else
    DestroyTrunkhostClient(client);
  FCLOG(4, "[CORE]Deleting IVR Login Client");
  // sclientLogin's destructor joins its thread, and that thread may still report to this core, so
  // it is deleted while the core's members still exist.
  delete m_ivrLogin;
  FCLOG(4, "[CORE]Deleting QNT Login Client");
  delete m_qntLogin;
  FCLOG(4, "[CORE]Done..");
  // If SetInstance has put another core in place, that one stays registered.
  if (g_instance.load() == this)
    g_instance.store(nullptr);
  // Last: whoever waits for the end touches the object no more.
  terminationSync.Signal();
  if (m_setup.onDestroyed) {
    const auto onDestroyed = std::move(m_setup.onDestroyed);
    onDestroyed(m_exitCode.load());
  }
}

void CSoftPanel::StopTimers()
{
  m_devicePollTimer.Stop();
  m_deviceSwitchTimer.Stop();
  StopTrunkhostPoll();
  m_ivrLoginTimer.Stop();
  m_qntLoginTimer.Stop();
}

void CSoftPanel::DeleteInstance()
{
  FCLOG(4, "Deleting CSoftPanel Instance()");
}

// The core thread's run: settings upgrade, single-instance check, command line, then Start, which
// holds this thread until the GUI thread has ended. A refused copy and a bad command line leave
// early with their own m_exitCode; the help option leaves early without setting one.
void CSoftPanel::Main()
{
  FCLOG(4, "[CORE]****Sonvera Version = '" << m_config->GetAboutVersion() << "'****");
  UpgradeIniFile();
  // With an advanced ini the check is not made at all, so several copies can run side by side.
  if (!m_config->HasAdvancedIni() && !CheckSingleInstance()) {
    // Refused: another copy runs (it was named to the user).
    m_exitCode.store(kExitAlreadyRunning);
    return;
  }
  static const char* const osNames[] = {"", "[CORE]OS = Windows XP", "[CORE]OS = Windows VISTA or 7",
                                        "[CORE]OS = LINUX", "[CORE]OS = Mac OSX"};
  const int os = m_config->GetOSType();
  if (os >= 1 && os <= 4)
    FCLOG(4, osNames[os]);
  FCLOG(4, "[CORE]Program: " << PlatformOS::GetProgramPath() << ", argc=" << m_setup.argv.GetSize());
  for (PINDEX i = 0; i < m_setup.argv.GetSize(); ++i)
    FCLOG(4, "[CORE]argv[" << i << "]=" << m_setup.argv[i]);

  PArgList args;
  args.SetArgs(m_setup.argv);
  args.Parse(CPanelOptions::Spec());
  if (args.HasParseError()) {
    std::fprintf(m_setup.out, "%s\n", args.GetParseError().c_str());
    CPanelOptions::PrintUsage(m_setup.out);
    FCLOG(2, "[CORE]Bad command line: " << args.GetParseError());
    m_exitCode.store(kExitBadCommandLine);
    return;
  }
  if (args.HasOption("help")) {
    CPanelOptions::PrintUsage(m_setup.out);
    return;
  }
  Start(args);
  if (args.HasOption("console")) {
    std::fputs("Drovet Terminated: Press a key to exit...", m_setup.out);
    std::fflush(m_setup.out);
    int key = 0;
    if (std::fscanf(m_setup.in, "%d", &key) != 1)
      key = 0;
  }
  FCLOG(4, "[CORE]Exiting.. " << (PProcess::IsInitialised() ? PProcess::Current().GetName() : PString("softpanel")));
}

bool CSoftPanel::CheckSingleInstance()
{
  if (m_setup.instanceLock == nullptr)
    return true;
  return m_setup.instanceLock();
}

void CSoftPanel::ApplyModeOptions(PArgList& args)
{
  m_panelMode.store(CPanelOptions::PanelMode(args, m_panelMode.load()));
  if (args.HasOption("demo"))
    m_networkFlag.store(0);
  if (args.HasOption("device"))
    FCLOG(8, "[CORE]Device option read and not used: " << args.GetOptionString("device"));
  if (args.HasOption("alsa")) {
    std::fputs("-a --alsa option ignored: only available on Linux\n", m_setup.out);
    std::fflush(m_setup.out);
  }
  if (args.HasOption("oss")) {
    std::fputs("-o --oss option ignored: only available on Linux\n", m_setup.out);
    std::fflush(m_setup.out);
  }
}

// Runs the GUI on a thread of its own and waits for it, so after a successful start a return means
// the GUI is over. If the thread cannot start, this is logged and the result is 0 as well.
int CSoftPanel::Start(PArgList& args)
{
  FCLOG(4, "[CORE]Start");
  ApplyModeOptions(args);
  m_guiThread.SetInitialStackSize(128000);
  if (m_guiThread.New(&CSoftPanel::GuiThreadEntry, this) == 0)
    FCLOG(2, "[CORE]ERROR: Main thread failed to start\n");
  else
    m_guiThread.Wait();
  FCLOG(4, "[CORE]CDrovet: Done\n");
  return 0;
}

void* CSoftPanel::GuiThreadEntry(void* core)
{
  static_cast<CSoftPanel*>(core)->GuiThreadMain();
  return nullptr;
}

// Carries the GUI from creation to deletion. Create answers non-zero for success, and the state
// becomes APP_RUNNING before StartUI. Once StartUI returns, or if creation failed, the same
// closing steps follow: state APP_EXITING, a pause, close and release the GUI, stop the trunk host
// threads, withdraw the manager and delete it.
void CSoftPanel::GuiThreadMain()
{
  FCLOG(4, "[CORE]CDrovet: Main Thread started\n");
  if (m_panelMode.load() == PANEL_MODE_TOVRI)
    m_media->Init("");
  CUIApi* manager = m_setup.makeUIManager ? m_setup.makeUIManager() : new CPanelUIMgr(this);
  ReplaceUIManager(manager);
  if (manager != nullptr) {
    FCLOG(4, "[CORE]Creating UI");
    if (manager->Create(m_panelMode.load()) != 0) {
      SetAppState(APP_RUNNING);
      // A close asked before the GUI was made (CloseInterface found no GUI
      // to reach) closes it now; the GUI takes it as its Launch starts.
      if (m_closeAsked.load())
        manager->AX_OnClose();
      manager->StartUI(nullptr);
    } else {
      FCLOG(2, "[CORE]ERROR: UI creation failed\n");
    }
  }
  SetAppState(APP_EXITING);
  FCLOG(4, "[CORE]Unload UI Dll and delete UI pointer\n");
  PThread::Sleep(PTimeInterval(m_setup.guiReleaseDelayMs));
  if (manager != nullptr) {
    // The GUI closes its windows while it still exists: Release deletes it,
    // and the UI manager is gone before the core object is destroyed.
    manager->AX_OnClose();
    manager->Release();
  }
  StopTrunkhostPoll();
  FCLOG(4, "[CORE]Stopping the trunk host control thread");
  StopTrunkhostClient();
  FCLOG(4, "[CORE]Delete m_pUIMgr\n");
  // No new forward reaches it; those in progress return first.
  ReplaceUIManager(nullptr);
  delete manager;
  FCLOG(4, "[CORE]CDrovet: Main Thread exiting\n");
}

// Settings with no recorded version get fixed hands-free, jitter and bandwidth values; those with
// a version keep theirs. The version is then written in both cases, so that the reset is not
// repeated once it has been saved.
void CSoftPanel::UpgradeIniFile()
{
  if (m_config->GetIniVersion().IsEmpty()) {
    FCLOG(4, "[CORE]UpgradeIniFile: settings written before versions were recorded");
    m_config->SetUseHandsFree(false);
    m_config->SetJitterRange(60, 800);
    m_config->SetBandwidth(0);
  }
  m_config->SetIniVersion(m_config->GetAboutVersion());
}

uint32_t CSoftPanel::FindProcessByName(const char* name, int kill)
{
  FCLOG(4, "FindProcess for.:" << (name != nullptr ? name : ""));
  if (name == nullptr)
    return 0;
  return PlatformOS::FindProcessByName(name, kill != 0);
}

// A scoped claim on the UI manager: while one with a non-null m_ui lives, ReplaceUIManager does
// not return, so the manager is not deleted under a running call. During APP_EXITING the claim
// stays empty unless whileExiting is set.
CSoftPanel::UIForward::UIForward(const CSoftPanel& core, bool whileExiting) : m_core(core), m_ui(nullptr)
{
  if (!whileExiting && GetAppState() == APP_EXITING)
    return;
  // Reading the pointer and raising the count happen under one lock; done apart, the manager could
  // be replaced and deleted between the two.
  TsaLockGuard guard(m_core.m_uiLock);
  m_ui = m_core.m_pUIMgr;
  if (m_ui != nullptr)
    ++m_core.m_uiForwards;
}

CSoftPanel::UIForward::~UIForward()
{
  // An empty claim was not counted, so it must not lower the count.
  if (m_ui == nullptr)
    return;
  TsaLockGuard guard(m_core.m_uiLock);
  if (--m_core.m_uiForwards == 0)
    m_core.m_uiIdle.notify_all();
}

// Swaps the manager, then waits until m_uiForwards is 0. The swap comes first so that new claims
// get the new manager, or none after null, while older calls run out. The wait gives up the lock,
// which lets ~UIForward lower the count: with two claims alive, the second destructor wakes it. A
// thread must not call this while it holds a claim itself, as it would wait for itself for ever.
CUIApi* CSoftPanel::ReplaceUIManager(CUIApi* manager)
{
  TsaUniqueLock<TsaMutex> lock(m_uiLock);
  CUIApi* previous = m_pUIMgr;
  m_pUIMgr = manager;
  m_uiIdle.wait(lock, [this]() TSA_REQUIRES(m_uiLock) { return m_uiForwards == 0; });
  return previous;
}

// The returned pointer is not counted as a claim, so ReplaceUIManager does not wait for whoever
// still uses it.
CUIApi* CSoftPanel::GetUIManager() const
{
  TsaLockGuard guard(m_uiLock);
  return m_pUIMgr;
}

void CSoftPanel::AttachUIManager(CUIApi* manager)
{
  ReplaceUIManager(manager);
}

// Returns false when the program is already exiting. Otherwise it returns true even if no GUI
// exists yet, because GuiThreadMain reads m_closeAsked after Create and closes the GUI then.
bool CSoftPanel::CloseInterface()
{
  // The flag first: the GUI thread reads it once the GUI exists, so a GUI
  // made meanwhile is closed by one side or the other.
  m_closeAsked.store(true);
  if (GetAppState() == APP_EXITING)
    return false;
  if (const auto ui = ForwardTarget())
    ui->AX_OnClose();
  return true;
}

// ---- notifier operations

void CSoftPanel::QntHandleTextDataUnicode(int key, PString text)
{
  if (const auto ui = UIManager())
    ui->QntHandleTextDataUnicode(key, text);
}

void CSoftPanel::QntHandleTextDataUnicode(int key, const char16_t* text, unsigned char length)
{
  if (const auto ui = UIManager())
    ui->QntHandleTextDataUnicode(key, text, length);
}

void CSoftPanel::QntHandleIndicationData(unsigned char key, unsigned char page, unsigned char region,
                                         unsigned char fourth, unsigned char fifth, unsigned char value)
{
  if (const auto ui = UIManager())
    ui->QntHandleIndicationData(key, page, region, fourth, fifth, value);
}

void CSoftPanel::QntHandleMultiPotPos(unsigned char first, unsigned char second, unsigned char third,
                                      unsigned char fourth, const unsigned char* data)
{
  // The model reads the positions only; its signature takes them writable.
  if (const auto ui = UIManager())
    ui->QntHandleMultiPotPos(first, second, third, fourth, const_cast<unsigned char*>(data));
}

// ---- forwards

void CSoftPanel::AudioDetectionNotify(int flag)
{
  if (const auto ui = UIManager())
    ui->AudioDetectionNotify(flag != 0);
}

void CSoftPanel::SetDialStopped(const PString& token)
{
  if (const auto ui = ForwardTarget())
    ui->SetDialStopped(token);
}

void CSoftPanel::SetDialStarted(const PString& token)
{
  if (const auto ui = ForwardTarget())
    ui->SetDialStarted(token);
}

void CSoftPanel::SetVolume(const PString& token, int audioLine, int volume)
{
  if (const auto ui = ForwardTarget())
    ui->SetVolume(token, audioLine, volume);
}

// Both ReceivePartition and both ReceiveRole overloads write a log line and drop their arguments;
// nothing reaches the GUI from them.
void CSoftPanel::ReceivePartition(const PString& /*token*/, int /*code*/)
{
  FCLOG(4, "[CORE]DEPRECATED ReceivePartition");
}

void CSoftPanel::ReceivePartition(const PString& /*token*/, uint32_t /*id*/, const PString& /*name*/,
                                  const PString& /*description*/, int /*seq*/, int /*total*/)
{
  FCLOG(4, "[CORE]DEPRECATED ReceivePartition");
}

void CSoftPanel::ReceiveRole(const PString& /*token*/, int /*code*/)
{
  FCLOG(4, "[CORE]DEPRECATED  ReceiveRole");
}

void CSoftPanel::ReceiveRole(const PString& /*token*/, uint32_t /*id*/, const PString& /*name*/,
                             const PString& /*description*/, int /*seq*/, int /*total*/)
{
  FCLOG(4, "[CORE]DEPRECATED ReceiveRole");
}

// The token "FromConfigCallToken" reads the configured gain instead of a call's. "IVR" is an
// alias, swapped for the current IVR call token here and in the two statistics methods below.
// Other tokens go to the media engine as given.
int CSoftPanel::OnGetLocalGain(const PString& token, bool input)
{
  if (token == "FromConfigCallToken")
    return input ? m_config->GetLocalInputGain() : m_config->GetLocalOutputGain();
  return m_media->GetLocalGain(token == "IVR" ? GetIVRCallToken() : token, input);
}

bool CSoftPanel::OnGetLocalVolumeStatistics(const PString& token, unsigned int& average, unsigned int& peak,
                                            unsigned int& minimum, bool input)
{
  const PString call = token == "IVR" ? GetIVRCallToken() : token;
  return m_media->GetLocalVolumeStatistics(call, average, peak, minimum, input);
}

DrovetStatistics* CSoftPanel::GetStatistics(const PString& token)
{
  return m_media->GetCallStatistics(token == "IVR" ? GetIVRCallToken() : token);
}

void CSoftPanel::StartWavCall(const PString& device, int index)
{
  // Every start advances the counter; index -1 takes the next of 1, 2, 3.
  const int counter = m_wavIndexCounter.load();
  const int sound = index == -1 ? counter + 1 : index;
  // With the counter at 2, index -1 plays 3 and the counter wraps to 0, so the next -1 plays 1. A
  // given index moves it too: counter 0 with index 2 plays 2, and a following -1 plays 2 again.
  m_wavIndexCounter.store((counter + 1) % 3);
  m_media->StartConfiguredSound(device, sound);
}

void CSoftPanel::StopWavCall()
{
  m_media->StopSound();
}

int CSoftPanel::GetInterfaceListSize()
{
  return m_interfaces.Size();
}

int CSoftPanel::GetLastMatrixEndReason()
{
  return m_media->GetLastEndReason();
}

// Widens byte by byte without decoding: 0xE9 becomes U+00E9, and the pair 0xC3 0xA9 becomes two
// units. The cast through unsigned char matters where char is signed, since 0xE9 would otherwise
// turn into 0xFFE9.
std::u16string CSoftPanel::ToWide(const PString& text)
{
  std::u16string wide;
  wide.reserve(text.GetLength());
  for (char c : std::string(text))
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return wide;
}

// This getter and the four after it read their text under m_textLock and return it by value, so
// the caller holds no lock afterwards. ReceiveAltCredentials rewrites the log-in name and server
// under the same lock.
PString CSoftPanel::GetIVRCallToken() const
{
  TsaLockGuard<TsaMutex> lock(m_textLock);
  return m_ivrCallToken;
}

PString CSoftPanel::GetQntDataToken() const
{
  TsaLockGuard<TsaMutex> lock(m_textLock);
  return m_qntDataToken;
}

PString CSoftPanel::GetQntMediaServer() const
{
  TsaLockGuard<TsaMutex> lock(m_textLock);
  return m_qntMediaServer1;
}

PString CSoftPanel::GetQntLoginServer() const
{
  TsaLockGuard<TsaMutex> lock(m_textLock);
  return m_qntControllerAddress;
}

PString CSoftPanel::GetQntLoginName() const
{
  TsaLockGuard<TsaMutex> lock(m_textLock);
  return m_qntUserName;
}

void CSoftPanel::UpdateIVRSoundChannelBuffer()
{
  const int count = m_config->GetIVRSoundChannelBufferSize();
  FCLOG(4, "[CORE]UpdateIVRSoundChannelBuffer to level:" << count);
  m_media->UpdateSoundChannelBuffer(GetIVRCallToken(), count);
}

void CSoftPanel::UpdateQntSoundChannelBuffer()
{
  PString token;
  {
    // The lock covers reading the token alone, so it is not held during the media engine call
    // below.
    TsaLockGuard<TsaMutex> lock(m_textLock);
    token = m_qntCallToken;
  }
  const int count = m_config->GetQuintarConfig().GetSoundChannelBufferSize();
  FCLOG(4, "[CORE]UpdateQntSoundChannelBuffer to level:" << count);
  m_media->UpdateSoundChannelBuffer(token, count);
}

void CSoftPanel::StopTrunkhostClient()
{
  // Bounded: a worker still in a call to a hung trunk host is left to end
  // on its own and the client is freed with the core.
  if (m_pTrunkhost == nullptr)
    return;
  m_pTrunkhost->StopTaskThread();
}
