// CSoftPanel: the panel program's application core. One object per process
// (Instance()) owns the log-ins, the calls' tokens, the timers, the ringers,
// the trunk host's control client and the UI manager; its own thread (Main)
// is the core thread that checks the single instance, applies the options
// and runs the GUI thread.
//
// It is the media engine's panel core (IPanelCore, installed on construction
// and withdrawn first in the destructor) and the configuration's sound-channel
// buffer updater. The UI manager and the data endpoint reach it through the
// virtual operations below; a test builds it through CSoftPanelSetup with
// recording collaborators.
//
// Threads: GUI requests on the GUI thread; data-path callbacks on the HDLC
// thread of their connection; engine reports on OPAL's threads; log-in
// results on the log-in client's thread; the device poll on the scheduler
// thread; the trunk host poll on its own thread, which its timer (on the
// scheduler thread) only wakes; the watch of the started trunk host process
// on its own thread; the two PTLib log-in timers and the device switch timer
// on PTLib's timer thread.
//
// Locks: the channel-connection list and the interface list each behind
// their own lock; the strings shared between threads behind one lock held
// only to copy them; the UI manager's lock held only to read or replace it
// and count the forwards through it in progress; the trunk host watch's lock
// held while a watch is stopped, joined and started.
// No core lock is held while the core calls the GUI, the data endpoint or
// one of the control client's direct calls; requests are queued with the
// control client under the channel-connection lock (queuing does not block).
// The UI manager is deleted only once the forwards through it in progress
// have returned (UIForward).
#pragma once

#include <keystation/panel/channelConnections.h>
#include <keystation/panel/interfaceList.h>
#include <keystation/panel/panelMediaEngine.h>
#include <keystation/panel/softpanelTask.h>

#include <mediaengine/panelCore.h>
#include <keystation/config.h>
#include <interface/dataconnection.h>
#include <interface/qntNetworkConfiguration.h>
#include <panelmodel/PanelTypes.h>
#include <panelmodel/SharedTypes.h>
#include <panelmodel/channelitem.h>

#include <basekit/fcGlobals.h>
#include <basekit/fcSearchList.h>
#include <basekit/fcThread.h>
#include <basekit/fcTimer.h>
#include <ptlib/array.h>
#include <ptlib/args.h>
#include <ptlib/notifier.h>
#include <ptlib/pstring.h>
#include <ptlib/ptime.h>
#include <ptlib/syncpoint.h>
#include <ptlib/thread.h>
#include <ptlib/timer.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

class CUIApi;
class CRingerManager;
class TrunkhostIF;
class sclientLogin;
class qclientLogin;
class CSoftpanelResult;
class CStatusResult;

// The process-wide application state.
enum AppState : int { APP_STARTING = 301, APP_EXITING = 304, APP_RUNNING = 305 };
int GetAppState();
void SetAppState(int state);

// The panel modes chosen by the command line.
enum PanelMode : int {
  PANEL_MODE_UITXT = 0,
  PANEL_MODE_MV1 = 1,
  PANEL_MODE_TOVRI = 2,
  PANEL_MODE_XAMB = 3,
  PANEL_MODE_IVT = 4
};

// The collaborators and periods of a core object. The defaults are the
// program's; tests replace what they record.
struct CSoftPanelSetup {
  // The settings; null: PelmarinConfig::Instance().
  PelmarinConfig* config = nullptr;
  // The media engine; null: the process's call manager.
  std::shared_ptr<IPanelMediaEngine> media;
  // Makes the UI manager on the GUI thread; empty: a CPanelUIMgr.
  std::function<CUIApi*()> makeUIManager;
  // Makes and frees the trunk host's control client; empty: the program's.
  std::function<TrunkhostIF*()> makeTrunkhost;
  std::function<void(TrunkhostIF*)> destroyTrunkhost;
  // The device poll's period.
  unsigned devicePollMs = 3000;
  // The trunk host poll's period, and how long nothing but SOAP errors may
  // arrive before the trunk host is started again.
  unsigned trunkhostPollMs = 2000;
  unsigned soapRestartMs = 25000;
  // The clock of the restart rule in milliseconds; empty: the monotonic clock.
  std::function<int64_t()> nowMs;
  // Makes the descriptor that wakes the trunk host's watch (an eventfd's
  // kind: readable once written); empty: an eventfd. A negative answer is a
  // descriptor that could not be made: the watch then looks for its stop
  // every trunkhostWatchPollMs.
  std::function<int()> makeTrunkhostWatchWake;
  unsigned trunkhostWatchPollMs = 200;
  // Whether the object becomes the media engine's panel core.
  bool installPanelCore = true;
  // Whether the scheduler thread (process-wide, started once) is started.
  bool startScheduler = true;
  // Whether the object deletes itself when its thread's Main returns.
  PThread::AutoDeleteFlag deletion = PThread::AutoDeleteThread;
  // How long the GUI thread waits between ending the GUI and releasing it.
  // (The UI manager is deleted only once the forwards through it that are
  // in progress have returned; calls into the GUI object itself are waited
  // for by its release.)
  unsigned guiReleaseDelayMs = 500;
  // The standard input and output of the core thread (options, prompt).
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  // The command line's arguments after the program name.
  PStringArray argv;
  // The single-instance check: true when this copy may run on. Empty: no
  // check.
  std::function<bool()> instanceLock;
  // Called as the very last step of the destructor with the exit code (see
  // CSoftPanel::GetExitCode); the object is gone afterwards.
  std::function<void(int exitCode)> onDestroyed;
};

class CSoftPanel : public PThread, public IPanelCore, public CSoundChannelBufferUpdater {
  PCLASSINFO(CSoftPanel, PThread);

 public:
  // The process's core object, made on first use with the program's
  // collaborators (not locked: the process main thread makes it first).
  static CSoftPanel* Instance();
  // Whether the process's core object exists.
  static bool HasInstance();
  // Makes the process's core object with setup (once, before Instance()).
  static CSoftPanel* CreateInstance(CSoftPanelSetup setup);
  // Makes core the object Instance() answers (tests; null forgets it).
  static void SetInstance(CSoftPanel* core);

  explicit CSoftPanel(CSoftPanelSetup setup = CSoftPanelSetup());
  ~CSoftPanel() override;

  // ---- process and start-up
  void Main() override;
  virtual void DeleteInstance();
  // Applies the options, runs the GUI thread and waits for it; 0.
  virtual int Start(PArgList& args);
  virtual void GuiThreadMain();
  virtual void UpgradeIniFile();
  // The process id of another running program with that executable file
  // name (ours excluded), 0 when none; ended when kill is non-zero.
  static uint32_t FindProcessByName(const char* name, int kill);
  // Signalled when the object is destroyed.
  PSyncPoint& TerminationSync() { return terminationSync; }
  int GetPanelMode() const { return m_panelMode.load(); }
  int GetNetworkFlag() const { return m_networkFlag.load(); }
  CUIApi* GetUIManager() const;
  // Makes manager the UI manager without running the GUI thread (tests and
  // hosts that run their own GUI); not owned. Returns once the forwards in
  // progress through the one it replaces have returned.
  void AttachUIManager(CUIApi* manager);
  // Closes the interface as a user's close does (a stop signal), from any
  // thread: the GUI ends the way "quit" ends it, and the program's normal
  // end follows (its calls hung up as it exits). A close asked before the
  // GUI runs closes it as soon as it starts. False once the GUI has ended
  // (the end is under way and goes on).
  bool CloseInterface();
  // The program's exit codes besides 0.
  static constexpr int kExitAlreadyRunning = 1;  // another copy holds the single-instance lock
  static constexpr int kExitBadCommandLine = 2;
  // kExitBadCommandLine after a bad command line, kExitAlreadyRunning when
  // another copy runs, else 0.
  int GetExitCode() const { return m_exitCode.load(); }

  // ---- notifier operations
  virtual void QntHandleNetworkConfigurationData(const QntNetworkConfigurationData* data);
  virtual void QntHandleTextDataUnicode(int key, PString text);
  virtual void QntHandleTextDataUnicode(int key, const char16_t* text, unsigned char length);
  virtual void QntHandleIndicationData(unsigned char key, unsigned char page, unsigned char region,
                                       unsigned char fourth, unsigned char fifth, unsigned char value);
  virtual void QntHandleMultiPotPos(unsigned char first, unsigned char second, unsigned char third,
                                    unsigned char fourth, const unsigned char* data);
  PDECLARE_NOTIFIER(PTimer, CSoftPanel, OnIvrLoginTimeOut);
  PDECLARE_NOTIFIER(PTimer, CSoftPanel, OnQntLoginTimeOut);
  PDECLARE_NOTIFIER(PTimer, CSoftPanel, OnDeviceAutoSwitch);
  PDECLARE_NOTIFIER(FCTimer, CSoftPanel, OnDevicePlugged);
  // The trunk host poll's timer: marks a round due and wakes the poll's
  // thread; takes no lock.
  PDECLARE_NOTIFIER(FCTimer, CSoftPanel, OnTrunkhostUpdate);
  // One round of the trunk host poll on the calling thread: the status and
  // connection-status requests, then the results queued so far, in order.
  void PollTrunkhost();

  // ---- media engine reports (IPanelCore)
  void AudioDetectionNotify(int flag) override;
  void SetCallEstablished(const PString& token, const PString& partyA, const PString& partyB) override;
  void SetCallCleared(const PString& token, int reason) override;
  void SetDisconnecting(const PString& token) override;
  void ReportErrorToUI(int error, int code, const PString& text) override;
  void AudioDeviceIssue(int code, int loginCheck) override;

  // ---- sound-channel buffers (CSoundChannelBufferUpdater)
  void UpdateIVRSoundChannelBuffer() override;
  void UpdateQntSoundChannelBuffer() override;

  // ---- forwards
  virtual void SetDialStopped(const PString& token);
  virtual void SetDialStarted(const PString& token);
  virtual void SetVolume(const PString& token, int audioLine, int volume);
  virtual void ReceivePartition(const PString& token, int code);
  virtual void ReceivePartition(const PString& token, uint32_t id, const PString& name, const PString& description,
                                int seq, int total);
  virtual void ReceiveRole(const PString& token, int code);
  virtual void ReceiveRole(const PString& token, uint32_t id, const PString& name, const PString& description, int seq,
                           int total);
  virtual int OnGetLocalGain(const PString& token, bool input);
  virtual bool OnGetLocalVolumeStatistics(const PString& token, unsigned int& average, unsigned int& peak,
                                          unsigned int& minimum, bool input);
  virtual DrovetStatistics* GetStatistics(const PString& token);
  virtual void StartWavCall(const PString& device, int index);
  virtual void StopWavCall();
  virtual int GetInterfaceListSize();
  virtual int GetLastMatrixEndReason();
  // One 8-bit character to one wide character.
  static std::u16string ToWide(const PString& text);

  // ---- server log-in and call set-up
  virtual PString Login2IVR(PString user, PString password, int flag);
  virtual void OnSClientLoginResult(int result, PString status, const char* routerInitialKey, int userId,
                                    int callNumber);
  virtual void SetConnected(const PString& connectionToken);
  virtual void ReceiveAuthentication(const PString& token, uint64_t ivpAddress, uint64_t userId, int a, int b);
  virtual void LogOffIVR(const PString& token, int reason);
  virtual void HangupCurrentCall(const PString& token);
  virtual int IsCallIdle();
  virtual uint16_t NextCallNumber();
  PString GetIVRCallToken() const;
  int GetLastLogoffReason() const { return m_lastLogoffReason.load(); }
  // The log-in states and whether the server log-in timer runs.
  int GetIvrLoginState() const { return m_ivrLoginState.load(); }
  int GetQntLoginState() const { return m_qntLoginState.load(); }
  int GetQntCallState() const { return m_qntCallState.load(); }
  bool IsIvrLoginTimerRunning() const { return m_ivrLoginTimer.IsRunning(); }
  // The IVP address of the user given to the media engine at authentication:
  // the user id the panel shows (chat sender, own status).
  uint64_t GetOwnIvpAddress() const { return m_ivpAddress.load(); }
  PString GetServerDataToken() const;
  PString GetMatrixDataToken() const;
  // The log-in clients (tests set their CA file and time-outs).
  sclientLogin& ServerLoginClient() { return *m_ivrLogin; }
  qclientLogin& MatrixLoginClient() { return *m_qntLogin; }
  // ---- matrix log-in
  virtual PString Login2Quintar(int retry);
  virtual void LoginResult(int result, const char* mediaKey, unsigned short channel, PString address1, PString address2,
                           int selector);
  virtual void LogoffQuintar(const PString& token);
  virtual PString GetQntCallToken();
  // The matrix call's data token (empty when there is no matrix call).
  virtual PString GetQntDataToken() const;
  PString GetQntMediaServer() const;
  PString GetQntLoginServer() const;
  PString GetQntLoginName() const;
  int IsQuintarEnable() const { return m_qntCredentials.load(); }
  // The matrix log-in timer's periods: first attempt, retry, after a time-out
  // (20 s, 5 s, 5 s; tests shorten them).
  void SetMatrixLoginPeriods(unsigned firstMs, unsigned retryMs, unsigned afterTimeoutMs);
  // The pause before a cleared call of the core is reported (2 s; tests
  // shorten it).
  void SetCallClearedPause(unsigned ms) { m_callClearedPauseMs = ms; }
  // What the server log-in's first period adds to the media time-out (25 s;
  // tests shorten it).
  void SetServerLoginGrace(unsigned ms) { m_ivrLoginGraceMs = ms; }

  // ---- preferences, credentials and forced disconnects
  virtual void ReceivePreferences(const PString& token, PString preferences);
  virtual void ReceiveAltCredentials(const PString& token, int command, PString address, PString userName,
                                     PString password, PString extra, int sequence1, int sequence2);
  virtual void ModifyPassword(const PString& token, PString oldPassword, PString newPassword);
  virtual void ReceiveChangePw(const PString& token, CDataConnection::ResponseResult result);
  virtual void ReceiveForceDisconnect(const PString& token, PString reason, PString parameter);

  // ---- sound players
  virtual void PlayNotification(const PString& sound);

  // ---- conferences, talk keys and mute
  virtual void SetConfUpdate(const PString& callToken, uint64_t conferenceId, int state);
  virtual void RequestConfList(const PString& callToken);
  virtual void ReceiveConf(const PString& callToken, uint64_t conferenceId, PString name, PString shortName, int ifb,
                           int permission, int index, int total);
  virtual void ReceiveConf(const PString& callToken, int nInfo);
  virtual void ReceiveConfUpdate(const PString& callToken, uint64_t conferenceId, int state);
  virtual void ReceiveConfParticipant(const PString& callToken, int type, uint64_t conferenceId, uint64_t contactId,
                                      int state, PString name, int index, int total);
  virtual void ForceMute(const PString& callToken, int force);
  virtual bool SetLocalMute(const PString& callToken, bool mute, int input);
  virtual void UpdateConfCount(int count);

  // ---- dial and matrix keys
  virtual void SetStatusChanged(const PString& callToken, int key, int region, int value, PString params);
  virtual void StartDial(const PString& callToken);
  virtual void Dial(const PString& callToken, int digit);
  virtual void StopDial(const PString& callToken);
  virtual void DialExtension(const PString& callToken, PString extension);
  virtual void RequestVolume(const PString& callToken, int line);
  virtual void SetVolumeChanged(const PString& callToken, int line, int volume);
  virtual void SetPanelReset(const PString& callToken);
  virtual void ReceiveDialExtensionResponse(const PString& callToken, int nInfo);

  // ---- invitations, intercom mode and IFB mode
  virtual void SendInvite(const PString& callToken, int command, uint64_t conferenceId, uint64_t ivpDestination,
                          uint32_t contactId, int state);
  virtual void ReceiveInvite(const PString& callToken, int command, PString caller, uint64_t conferenceId,
                             uint64_t ivpAddress, int seq, int total);
  virtual void SetICMode(const PString& callToken, int mode);
  virtual int GetICMode(const PString& callToken);
  virtual void ReceiveContactICMode(const PString& callToken, uint32_t contactId, int mode, int seq, int total);
  virtual void ReceiveContactIFBMode(const PString& callToken, uint32_t contactId, int mode, int seq, int total);
  virtual void SetIFBMode(int mode);

  // ---- contacts, groups, user status, chat and error reports
  virtual void GetContactGroups(const PString& callToken);
  virtual void GetContacts(const PString& callToken);
  virtual void FindContacts(const PString& callToken, PString& query);
  virtual void ModifyContactGroups(const PString& callToken, int groupId, PString groupName, ModifType type);
  virtual void ModifyContact(const PString& callToken, int contactId, int groupId, ModifType type);
  virtual void ModifyContact(const PString& callToken, PString query, ModifType type);
  virtual void GetPreferences(const PString& callToken);
  virtual void SetStatus(const PString& callToken, FCGlobals::clienttype_t clientType, int status);
  virtual void SendChatMsg(const PString& callToken, PString& message, uint64_t ivpDestination, uint64_t contactId);
  virtual void ReceiveContactGroup(const PString& callToken, int type, uint32_t groupId, PString groupName, int seq,
                                   int total);
  virtual void ReceiveContactGroup(const PString& callToken, int nInfo);
  virtual void ReceiveContact(const PString& callToken, int type, uint32_t contactId, uint32_t groupId, int statusId,
                              uint64_t ivpAddress, PString extraParam, int seq, int total);
  virtual void ReceiveContact(const PString& callToken, int nInfo);
  virtual void ReceiveContactFound(const PString& callToken, int userId, PString contactName, PString fullParam,
                                   int seq, int total);
  virtual void ReceiveStatusUpdate(const PString& callToken, uint32_t contactId, int statusId, uint64_t ivpAddress,
                                   int isTalking, int seq, int total);
  virtual void ivpResponse(const PString& callToken, int code, int result);
  virtual void ReceiveChatMsg(const PString& callToken, uint32_t callerId, PString from, PString message,
                              uint64_t ivpAddress, int seq, int total);

  // ---- sound devices, gains, ringing and device switching
  virtual bool SetLocalGainChanged(const PString& callToken, int gain, bool input);
  virtual void SetConfigurationChanged();
  virtual void ReloadSoundDevice(const PString& callToken);
  virtual void StartRingCall(const PString& device, int bellId);
  virtual void StopRingCall();
  virtual void StartLoopBackCall(const PString& input, const PString& output);
  virtual void StopLoopBackCall();
  virtual unsigned long GetLastInputTime();
  virtual unsigned long GetIdleTime();

  // ---- trunk host process control
  virtual int IsTrunkhostStarted();
  virtual FCGlobals::trunkhoststatus_t GetTrunkhostStatus();
  virtual void StartTrunkhost();
  virtual int CreateTrunkhostProcess(const std::u16string& application, const std::u16string& tail);
  virtual void ConnectToTrunkhost();
  virtual void DisconnectFromTrunkhost();
  virtual void StopTrunkhost();
  // A version the server announced: kept in the settings ("Client Config",
  // updateVersion and updateURL); the GUI is told only when both are known.
  virtual void OnNewVersionAvailable(PString versionName, PString url, bool flag);

  // ---- channel connections
  virtual int CreateChannelConnection(uint32_t channelId, PString loginName, PString loginPassword, PString loginServer,
                                      int loginPort, PString mediaServer, int mediaPort);
  virtual int UpdateChannel(uint32_t channelId, int interfaceIndex, int attach, int portIndex, int direction,
                            int volume);
  virtual void OnReceiveChannelConnectionId(uint32_t channelId, int connectionId);
  virtual int UpdateTrunkhostConference(uint32_t channelId, uint64_t conferenceId, int permissions);
  virtual int GetConIdFromChannelId(uint32_t channelId);
  virtual int GetChannelIdFromConId(int connectionId);
  virtual int GetTrunkhostConnectionStep(uint32_t channelId);
  virtual Trunkhost_ConnectionStatus GetChannelConnectionStatus(uint32_t channelId);
  virtual int GetChannelCount(ChannelSelection selection, Trunkhost_ConnectionStatus status);
  virtual int DestroyTrunkhostConnection(uint32_t channelId);
  virtual int DisconnectChannelConnections(uint32_t channelId);
  virtual int CloseAllChannelConnections();
  virtual int RequestTrunkhostConnectionList();
  // Forgets every channel connection (tests start each case afresh).
  void DeleteChannelConnectionsForTest() { DeleteAllChannelConnections(); }
  virtual void OnReceiveAllConnectionStatus(const CSoftpanelResult& result);
  virtual void OnRcvChannelConnectionStatus(const CSoftpanelResult& result);
  virtual void ReceiveEnableInterface(int enable);
  virtual void ConnectPort(int connect, int interfaceIndex, int direction, int portIndex);

  // ---- channels, interfaces and ports
  virtual void ReceiveChannelStatus(const PString& token, uint32_t channelId, int status, uint64_t ivpAddress,
                                    uint32_t masterId, PString masterDName, int nbrInput, int nbrOutput, int seq,
                                    int total);
  virtual void ReceiveAvailableChannel(const PString& token, int msgCode, uint32_t channelId, PString displayName,
                                       int status, uint32_t masterId, PString masterDName, PString extraParam, int seq,
                                       int total);
  virtual void ReceiveObservedChannel(const PString& token, int msgCode, uint32_t channelId, PString displayName,
                                      PString keyName, FCGlobals::permission_t permission, int status,
                                      uint64_t ivpAddress, uint32_t masterId, PString masterDName, int nbrInput,
                                      int nbrOutput, int seq, int total);
  virtual void ReceiveChannelConf(const PString& token, int operation, uint32_t channelId, uint64_t conferenceId,
                                  PString name, FCGlobals::permission_t permission, int seq, int total);
  virtual void ReceiveChannelConfigurationDeleted(const PString& token, int port, int direction);
  virtual void ReceiveChannelConfiguration(const PString& token, int msgCode, uint32_t channelId, PString loginName,
                                           PString password, PString displayName, PString text, int direction,
                                           int portIndex, int autoConnect, int seq, int total);
  virtual void GetAvailableChannels();
  virtual void GetChannelContacts();
  virtual void GetChannelConfigurations();
  virtual void GetChannelConferences(uint32_t channelId);
  virtual void AddChannelToConfiguration(const PString& token, uint32_t channelId, int port, int direction, int flag,
                                         const PString& text);
  virtual void DeleteChannelFromConfiguration(const PString& token, uint32_t channelId, int port, int direction,
                                              const PString& text);
  virtual void SetPortAutoConnect(const PString& token, int direction, int port, bool autoConnect);
  // The same with the channel configured on the port (0: none): its
  // configuration is sent again with the new flag.
  virtual void SetPortAutoConnect(const PString& token, int direction, int port, bool autoConnect, uint32_t channelId);
  virtual void ConnectAllPort(int first, int interfaceIndex, int direction, int onlyAutoConnect);
  virtual CInterfaceInfo* GetInterfaceInfo(uint32_t interfaceIndex);
  virtual int GetCurrentInterfaceIdx(int direction);
  virtual void StoreInterfaceInfo(const CSoftpanelResult& result);
  virtual int RefreshInterfaceInfo(int interfaceIndex);
  int IsInterfaceEnabled() const { return m_interfaceEnabled.load(); }

  // ---- GUI's account requests
  virtual int UICanExitNow();

  // The configuration and the media engine this object uses.
  PelmarinConfig& Config() const { return *m_config; }
  IPanelMediaEngine& Media() const { return *m_media; }
  // The ringers (never null after construction).
  CRingerManager& IncomingRinger() const { return *m_inRinger; }
  CRingerManager& OutgoingRinger() const { return *m_outRinger; }
  // The WAV test call index counter (0..2).
  int GetWavIndexCounter() const { return m_wavIndexCounter.load(); }
  // Rounds of the device poll, those that found a change, and whether the
  // last round ran on the scheduler thread.
  int GetDevicePollCount() const { return m_devicePolls.load(); }
  int GetDeviceChangeCount() const { return m_deviceChanges.load(); }
  bool LastPollOnScheduler() const { return m_lastPollOnScheduler.load(); }

 protected:
  // One forward through the UI manager in progress: while it lives the UI
  // manager is not deleted (the GUI thread waits for it, as the model waits
  // for its calls into the GUI object). It holds no lock. Empty (false, ==
  // nullptr) when there is no UI manager; the forward is then skipped.
  class UIForward {
   public:
    UIForward(const CSoftPanel& core, bool whileExiting);
    ~UIForward();
    UIForward(const UIForward&) = delete;
    UIForward& operator=(const UIForward&) = delete;
    explicit operator bool() const { return m_ui != nullptr; }
    CUIApi* operator->() const { return m_ui; }
    friend bool operator==(const UIForward& forward, std::nullptr_t) { return forward.m_ui == nullptr; }

   private:
    const CSoftPanel& m_core;
    CUIApi* m_ui;
  };
  // The UI manager while the program is not exiting, else none.
  UIForward ForwardTarget() const { return UIForward(*this, false); }
  // The UI manager even while the program is exiting (until the GUI thread
  // lets it go).
  UIForward UIManager() const { return UIForward(*this, true); }
  // Whether a call token names the matrix or server call (by value).
  bool IsMatrixToken(const PString& token) const;
  static void* GuiThreadEntry(void* core);

 private:
  void ApplyModeOptions(PArgList& args);
  // Makes manager the UI manager and waits until no forward is in progress;
  // answers the one it replaced.
  CUIApi* ReplaceUIManager(CUIApi* manager);
  bool CheckSingleInstance();
  void StopTimers();
  void StopTrunkhostClient();
  // The trunk host poll's thread: runs a round each time the timer marks one
  // due, until StopTrunkhostPoll (which stops the timer, then ends and joins
  // the thread; it holds no lock while it waits).
  static void* TrunkhostPollEntry(void* core);
  void TrunkhostPollMain();
  void StopTrunkhostPoll();
  // Watches the trunk host process we started until it ends (a thread that
  // waits on the process); when it ends while still ours, the started flag
  // is cleared and the GUI told the process is stopped. Starting a watch
  // ends the previous one; StopTrunkhostPoll ends the last. Both set the
  // stop flag and wake the watch through its eventfd; without one (eventfd
  // failed) the watch waits in short rounds and sees the flag.
  void WatchTrunkhost(pid_t pid);
  void StopTrunkhostWatch();
  // Ends the running watch and joins it.
  void EndTrunkhostWatch() TSA_REQUIRES(m_trunkhostWatchLock);
  void TrunkhostWatchMain(pid_t pid, int wake);
  int64_t NowMs() const;
  void HandleTrunkhostResult(const CSoftpanelResult& result);
  void HandleTrunkhostStatus(const CStatusResult& result);
  void HandleSoapError(const CSoftpanelResult& result);
  // Ends a trunk host left from before: the one we started, else one of our
  // user's processes running the program file at fullPath.
  void EndStaleTrunkhost(const std::string& fullPath);
  // The poll's work on the channel connections: status requests for those
  // with a connection id, the creations whose answer did not come asked
  // again, the requested flags cleared after a ready status, and all of
  // them deleted before a restart.
  void RequestChannelConnectionStatuses();
  void AskUnansweredCreationsAgain();
  void ClearChannelConnectionRequests();
  void DeleteAllChannelConnections();
  // Sends the requests that waited for the connection id of channelId.
  void ProcessTask(uint32_t channelId);
  // Puts a channel whose creation failed back to idle, nothing requested,
  // and reports the ports its waiting requests named as not connected.
  void FailChannelCreation(uint32_t channelId, const char* reason);
  // A creation whose answer did not come: the channel keeps waiting for
  // its id, with its requests, and the next poll asks again.
  void AwaitUnansweredCreation(uint32_t channelId);
  // The log-in server and the media server a channel connects to (ports 0
  // when the setting is not a number from 1 to 65535).
  void ServerAddresses(PString& loginHost, int& loginPort, PString& mediaHost, int& mediaPort) const;

  CSoftPanelSetup m_setup;
  PelmarinConfig* m_config;
  std::shared_ptr<IPanelMediaEngine> m_media;

  // ---- members in declaration order
  FCThread m_guiThread;
  // The UI manager and the forwards through it in progress (UIForward).
  mutable TsaMutex m_uiLock;
  mutable std::condition_variable m_uiIdle;  // the last forward in progress returned
  CUIApi* m_pUIMgr TSA_GUARDED_BY(m_uiLock) = nullptr;
  mutable int m_uiForwards TSA_GUARDED_BY(m_uiLock) = 0;
  std::atomic<int> m_panelMode{PANEL_MODE_XAMB};
  std::atomic<int> m_networkFlag{1};
  PSyncPoint terminationSync;
  ChannelConnectionList m_channelConnections;
  // Held from reading a connection's requested ports to reporting its
  // ports (the poll), and from a port's request to its first report
  // (ConnectPort): a status read before a request is never reported after
  // the request's own report. Recursive: a GUI's report handler may ask for
  // a port itself.
  TsaRecursiveMutex m_portReportLock;
  InterfaceList m_interfaces;
  FCSearchList m_lGroups;
  std::atomic<int> m_ivrLoginState{0};
  PTimer m_ivrLoginTimer;
  std::atomic<int> m_qntLoginState{0};
  PTimer m_qntLoginTimer;
  PTimer m_deviceSwitchTimer;
  FCTimer m_devicePollTimer;
  FCTimer m_trunkhostPollTimer;
  std::atomic<bool> m_trunkhostPollDue{false};
  std::atomic<bool> m_trunkhostPollRun{true};
  PSyncPoint m_trunkhostPollWake;
  // Raised by DisconnectFromTrunkhost: a round in progress handles no more
  // results.
  std::atomic<unsigned> m_trunkhostPollGeneration{0};
  FCThread m_trunkhostPollThread;
  std::atomic<int> m_autoConnectPort{-1};
  std::atomic<int> m_iInterfaceCount{0};
  std::atomic<int> m_bAllInterfacesReceived{0};
  std::atomic<int> m_bAutoConnectRequested{0};
  std::unique_ptr<CRingerManager> m_inRinger;
  std::unique_ptr<CRingerManager> m_outRinger;
  sclientLogin* m_ivrLogin = nullptr;
  qclientLogin* m_qntLogin = nullptr;
  std::atomic<int> m_qntCredentials{0};
  std::atomic<int> m_qntCallState{0};
  std::atomic<int> m_ivrForceMute{0};
  // The server call's link came up before the call was established: the
  // microphone's forced mute waits for the call's media.
  std::atomic<bool> m_ivrMuteWhenEstablished{false};
  std::atomic<bool> m_qntMuteWhenEstablished{false};
  std::atomic<int> m_qntForceMute{0};
  std::atomic<int> m_deviceCheckPending{1};
  std::atomic<int> m_eTrunkhostStatus{FCGlobals::trunkhoststatus_t(2)};
  std::atomic<int> m_bTrunkhostStarted{0};
  std::atomic<int> m_interfaceEnabled{0};
  std::atomic<int> m_loopBackActive{0};
  TrunkhostIF* m_pTrunkhost = nullptr;
  std::atomic<int> m_iTrunkhostTransactNbr{-1};
  std::atomic<int> m_loginFlag{0};
  std::atomic<int> m_iSoapErrorCount{0};
  std::atomic<int64_t> m_tFirstSoapError{0};
  // The trunk host we started (0: none) and whether the user stopped it
  // (no restart until the user starts it again).
  std::atomic<pid_t> m_trunkhostPid{0};
  std::atomic<int> m_bTrunkhostUserStopped{0};
  // The watch of the started trunk host, the eventfd that wakes it (-1:
  // none could be made) and the flag that ends it.
  TsaMutex m_trunkhostWatchLock;
  std::thread m_trunkhostWatch TSA_GUARDED_BY(m_trunkhostWatchLock);
  int m_trunkhostWatchWake TSA_GUARDED_BY(m_trunkhostWatchLock) = -1;
  std::atomic<bool> m_trunkhostWatchStop{false};
  std::atomic<uint64_t> m_userId{0};
  std::atomic<int> m_lastLogoffReason{LOGOFF_REASON_DEFAULT};
  std::atomic<int> m_wavIndexCounter{0};
  std::atomic<uint16_t> m_callNumber{1};
  std::atomic<int> m_exitCode{0};
  // Set by CloseInterface; the GUI thread closes a GUI it starts later.
  std::atomic<bool> m_closeAsked{false};
  std::atomic<int> m_devicePolls{0};
  std::atomic<int> m_deviceChanges{0};
  std::atomic<bool> m_lastPollOnScheduler{false};

  // Strings written by one thread and read by others, behind one lock.
  mutable TsaMutex m_textLock;
  PString m_userName TSA_GUARDED_BY(m_textLock);
  PString m_password TSA_GUARDED_BY(m_textLock);
  PString m_ivrCallToken TSA_GUARDED_BY(m_textLock);
  PString m_ivrDataToken TSA_GUARDED_BY(m_textLock);
  PString m_qntUserName TSA_GUARDED_BY(m_textLock);
  PString m_qntPassword TSA_GUARDED_BY(m_textLock);
  PString m_qntControllerAddress TSA_GUARDED_BY(m_textLock);
  PString m_qntCallToken TSA_GUARDED_BY(m_textLock);
  PString m_qntDataToken TSA_GUARDED_BY(m_textLock);
  PString m_qntMediaServer1 TSA_GUARDED_BY(m_textLock);
  PString m_qntMediaServer2 TSA_GUARDED_BY(m_textLock);
  CInterfaceInfo m_interfaceInfo;

  // ---- log-ins, keys and devices
  void SilenceRingers();
  void RestartIvrLoginTimer(unsigned ms);
  void ClearServerLogin();
  bool ServerAddressUsable(const PString& server) const;
  // The audio settings the trunk host is configured with after the preferences.
  TrunkhostConfiguration CurrentTrunkhostConfiguration() const;
  void ConfigureTrunkhostAfterPreferences(bool loggingIn, bool newInterfaceConfig);
  PString TokenOf(const PString& token) const;
  std::atomic<uint64_t> m_ivpAddress{0};
  std::atomic<unsigned> m_callClearedPauseMs{2000};
  std::atomic<unsigned> m_ivrLoginGraceMs{25000};
  std::atomic<unsigned> m_qntFirstMs{20000};
  std::atomic<unsigned> m_qntRetryMs{5000};
  std::atomic<unsigned> m_qntAfterTimeoutMs{5000};
};
