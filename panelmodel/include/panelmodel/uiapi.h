// CUIApi: the panel model and the UI interface in one object.
//
// The panel program derives its UI manager from CUIApi and overrides the
// requests (virtual operations whose defaults below do nothing and answer a
// neutral value). The model's own operations keep seven locked item lists
// and apply the conference, contact, channel and invitation rules, then call
// the GUI object's callbacks.
//
// Locks: one recursive lock per list. Where two are held, the contact lock
// comes before the conference locks and the public-conference lock before
// the private-conference lock. While it holds the conference locks the model
// calls OnForceMute, OnUpdateConfCount, OnSetConfUpdate and CreateKey, and
// the GUI's OnCreateKey and OnUpdateWidget; every lock those take comes after.
//
// GUI object: every call into it is made through a GuiCall, which counts the
// call in progress under m_guiLock and releases that lock before the GUI
// runs. Release (and a Create that replaces the GUI) first refuses new calls,
// then waits until the calls in progress have returned, and only then deletes
// the GUI object. No lock of the model is held while it waits, so a GUI
// callback in progress may call back into the model. Release is never called
// from inside a GUI callback.
#pragma once

#include <panelmodel/enums/PanelEnums.h>
#include <panelmodel/PanelTypes.h>
#include <panelmodel/SharedTypes.h>
#include <panelmodel/channelitem.h>
#include <panelmodel/contactitem.h>
#include <panelmodel/keyitem.h>
#include <panelmodel/panelui.h>

#include <basekit/fcGlobals.h>
#include <basekit/fcSearchList.h>
#include <basekit/fcThread.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <ptlib/tsamutex.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>

class CUIApi {
 public:
  CUIApi();
  virtual ~CUIApi();
  CUIApi(const CUIApi&) = delete;
  CUIApi& operator=(const CUIApi&) = delete;

  // --- life cycle ------------------------------------------------------------
  // Prepares the model and the GUI object and starts the UI message thread;
  // 1 on success, 0 on failure.
  virtual int Create(int mode);
  // Deletes the GUI object (unless it ran in a host window) once the calls
  // into it that other threads have in progress have returned; answers 1.
  virtual int Release();
  // The subclass creates the GUI object, stores it in m_pPanelUI and answers
  // it, or null.
  virtual CPanelUI* CreatePanelUI(int mode) = 0;
  // Creates and launches the GUI; returns when the GUI has closed.
  virtual void StartUI(PanelWindowHandle window);
  void AX_SetSize(int x, int y);
  void AX_OnClose();

  CPanelUI* GetPanelUI() const { return m_pPanelUI; }

  // --- ids and user ----------------------------------------------------------
  virtual uint64_t GetNewConferenceId();
  uint64_t GetICTalkConfId(uint64_t id);
  uint64_t GetICListenConfId(uint64_t id);
  uint64_t GetUserId() const { return m_userId.load(); }
  virtual void ReceiveAuthentication(PString const& token, PString text, uint64_t userId, uint64_t value, int a, int b);
  virtual void SetCallCleared(PString const& token, int reason);

  // --- small accessors ---------------------------------------------------------
  int GetConferenceListSize();
  int GetAvailableChannelListSize(PString const& caller);
  FCGlobals::ifbmode_t GetIFBMode() const { return static_cast<FCGlobals::ifbmode_t>(m_ifbMode.load()); }
  int IsLogOffRequested() const { return m_bLogOffRequested.load(); }
  void SetLogOffRequested(int requested) { m_bLogOffRequested.store(requested); }
  void SetAutoReconnectingStatus(int status) { m_nAutoReconnectingStatus.store(status); }
  int GetTalkConfCounter() const { return m_nTalkConfCounter.load(); }
  int GetJoinedConfCounter() const { return m_nJoinedConfCounter.load(); }

  // --- conference keys and status rules ----------------------------------------
  virtual void ReceiveConf(uint64_t id, PString name, PString shortName, int isIFB, FCGlobals::permission_t permission,
                           int index, int count);
  virtual void ReceiveConf(PString name, uint64_t id, PString shortName, int isIFB, FCGlobals::permission_t permission,
                           int index, int count);
  virtual void ReceiveConf(PString const& token, int count);
  virtual void ReceiveConfUpdate4Drovet(PString const& token, uint64_t id, uint32_t status);
  virtual void ReceiveConfUpdate(PString const& token, uint64_t id, uint32_t status);
  virtual void OnRcvUpdateConf(uint64_t id, int value);
  virtual CKeyItem* CreateKey(uint64_t id, PString name, PString shortName, FCGlobals::permission_t permission,
                              PrivacyMode mode, int isIFB);
  virtual CKeyItem* CreateKey(int key, PString text, FCGlobals::permission_t permission);
  virtual void UpdateWidget(CKeyItem* key);
  int HasConferenceAccess(uint64_t id, ConferenceStatus status);
  CKeyItem* GetConferenceData(uint64_t id);
  ConferenceStatus GetStatusOnConference(uint64_t id);
  int IsAnybodyTalking();
  void CheckIFB();
  int IsIFBConfValid(uint64_t id);
  PStringArray GetIFBConferences();

  // --- participants and invitations ------------------------------------------
  virtual void ReceiveConfParticipant(ConfParticipantType type, uint64_t confId, uint64_t participantId,
                                      ConferenceStatus status, PString name, int seq, int total);
  virtual void ReceiveConfParticipant(PString const& token, ConfParticipantType type, uint64_t confId,
                                      uint64_t participantId, ConferenceStatus status, PString name, int seq,
                                      int total);
  virtual void ReceiveInvite(PString const& token, int command, PString caller, uint64_t confId, uint64_t callerAddress,
                             int a, int b);
  CParticipantItem* GetParticipantData(uint64_t confId, uint32_t contactId);
  ConferenceStatus GetStatusOfParticipant(uint64_t confId, uint32_t contactId);
  // Both answer with the conference lock of the mode held (null: no lock
  // held); end the use with UnlockConfList and the same mode.
  FCSearchList* GetParticipantListWithLock(PString const& caller, uint64_t confId, PrivacyMode mode);
  FCSearchList* GetParticipantPendingListWithLock(PString const& caller, uint64_t confId, PrivacyMode mode);
  void UnlockConfList(PString const& caller, PrivacyMode mode);
  void LeaveICConf();

  // --- contacts and groups -------------------------------------------------------
  virtual void ReceiveContactGroup(PString const& token, int modifType, uint32_t groupId, PString name, int a, int b);
  virtual void ReceiveContactGroup(PString const& token, int count);
  ContactGroupList GetContactGroupList();
  virtual void ReceiveContact(PString const& token, int modifType, uint32_t contactId, uint32_t groupId,
                              int connectionStatus, uint64_t address, PString params, int a, int b);
  virtual void ReceiveContact(PString const& token, int count);
  virtual void ReceiveContactFound(PString const& token, int a, PString b, PString c, int d, int e);
  virtual void ReceiveStatusUpdate(PString const& token, uint32_t contactId, int status, uint64_t address, int talking,
                                   int a, int b);
  virtual void ReceiveContactICMode(PString const& token, uint32_t contactId, int mode, int a, int b);
  virtual void ReceiveContactIFBMode(PString const& token, uint32_t contactId, int mode, int a, int b);
  // Answers the contact list with its lock held; end with UnlockContactList.
  FCSearchList* GetContactListWithLock(PString const& caller);
  void UnlockContactList(PString const& caller);
  virtual uint32_t FindContactIdFromAddress(uint64_t address);
  int IsInContactList(uint32_t contactId);
  int GetContactConnectionStatus(uint32_t contactId);
  CContactItem GetContactData(uint32_t contactId);
  int GetContactICMode(uint32_t contactId);
  int GetContactIFBMode(uint32_t contactId);

  // --- channels, ports and interfaces -------------------------------------------
  void ReceiveAvailableChannel(PString const& token, int msgCode, uint32_t channelId, PString const& displayName,
                               int status, uint32_t masterId, PString const& masterDName, PString const& extraParam,
                               int a, int b);
  void ReceiveChannelContact(PString const& token, int msgCode, uint32_t channelId, PString const& displayName,
                             PString const& keyName, FCGlobals::permission_t permission, int status,
                             uint64_t ivpAddress, uint32_t masterId, PString masterDName, int nbrInput, int nbrOutput,
                             int a, int b);
  void ReceiveChannelStatusUpdate(PString const& token, uint32_t channelId, int status, uint64_t ivpAddress,
                                  uint32_t masterId, PString masterDName, int nbrInput, int nbrOutput, int a, int b);
  void ReceiveChannelConference(PString const& token, int operation, uint32_t channelId, uint64_t confId, PString name,
                                FCGlobals::permission_t permission, int a, int b);
  void ReceiveChannelConfiguration(PString const& token, int msgCode, uint32_t channelId, PString const& loginName,
                                   PString const& password, PString const& displayName, PString const& text,
                                   int direction, int portIndex, int autoConnect, int a, int b);
  void ReceiveChannelConfigurationDeleted(PString const& token, int portIndex, int direction);
  void ReceiveEnableInterface(int enable);
  void ReceiveInterfaceInfo(int a, int b, PString const& hostApi, PString const& label, int inputs, int outputs);
  void ReceiveTrunkhostStatus(FCGlobals::trunkhoststatus_t status, int a, int b);
  void ReceiveTrunkhostProcessStatus(int status);
  int SetPortStatus(int direction, int portIndex, ICPort_Status status, uint32_t channelId);
  ICPort_Status GetPortStatus(int unused, int direction, int portIndex);
  void UpdatePortFromChannelStatus(uint32_t channelId, int direction, ICPort_Status status, int force);
  CPortConfigurationItem* GetPortConfigurationData(PString const& caller, int direction, int portIndex);
  int IsInChannelList(uint32_t channelId);
  // The item itself; the caller holds the list's lock while it uses it.
  CChannelItem* FindChannelContactFromId(uint32_t channelId) TSA_REQUIRES(m_hChannelContacts);
  CChannelItem* FindChannelAvailableFromId(uint32_t channelId) TSA_REQUIRES(m_hAvailableChannels);
  // Whether the available channels hold channelId (takes their lock).
  bool HasAvailableChannel(uint32_t channelId);
  int GetChannelIndex(uint32_t channelId);
  virtual CChannelItem* GetChannelContactData(uint32_t channelId);
  virtual CChannelItem* GetChannelAvailableData(uint32_t channelId);
  CChannelItem* GetAvailableChannel(PString const& caller, int index);
  CChannelItem* GetFirstAvailableChannel(PString const& caller);
  CChannelItem* GetNextAvailableChannel(PString const& caller);
  void JoinChannelConferences(uint32_t channelId);
  void GetAllChannelConferences(PString const& caller);

  // --- matrix panel ------------------------------------------------------------------
  void QntHandleTextDataUnicode(int key, PString text);
  void QntHandleTextDataUnicode(int key, char16_t const* text, unsigned char length);
  void QntHandleIndicationData(unsigned char key, unsigned char page, unsigned char region, unsigned char fourth,
                               unsigned char fifth, unsigned char value);
  void QntHandleMultiPotPos(unsigned char first, unsigned char second, unsigned char third, unsigned char fourth,
                            unsigned char* data);
  void UnlatchQntButtons();
  virtual void SetMatriceReset(PString const& token);
  virtual void ReceiveIvrListener(int count);
  virtual void ReceiveQntListener(int count);

  // --- pushes passed to the GUI ------------------------------------------------------
  virtual void SetConnected(PString const& token);
  virtual void SetDisconnecting(PString const& token);
  virtual void SetDialStarted(PString const& token);
  virtual void SetDialStopped(PString const& token);
  virtual void SetVolume(PString const& token, int key, int volume);
  virtual void ReceivePreferences(PString token, PString preferences);
  virtual void ReceiveChatMsg(PString const& token, uint32_t contactId, PString from, PString text, uint64_t address,
                              int a, int b);
  virtual void ReceiveDialExtensionResponse(PString const& token, int result);
  virtual void ivpResponse(PString const& token, int a, int b);
  virtual void ReceiveChangePw(PString const& token, DataResponseResult result);
  void AudioDeviceIssue(int code);
  void AudioDetectionNotify(bool present);
  void NewVersionAvailable(bool available);
  void ReceiveLoginResult(int kind, int result, PString text, int detail);
  void ReceiveAltCredentials(PString const& token, int command, PString address, PString userName, PString extra, int a,
                             int b);

  // --- error reports (delivered on the UI message thread) ------------------------------
  void ReportErrorToUI(FCStandardErrorId id, int code, PString text);

  // --- requests toward the panel program (defaults do nothing) ------------------------
  virtual PString OnLogin2IVR(PString, PString, int);
  virtual PString OnLogin2Quintar(int);
  virtual void OnLogoffIVR(PString const&);
  virtual void OnLogoffQuintar(PString const&);
  virtual void OnRequestConfList(PString const&);
  virtual void OnSetConfUpdate(PString const&, uint64_t, int);
  virtual void OnKeyStatusChanged(PString const&, int, int, int, PString);
  virtual void OnStartDial(PString const&);
  virtual void OnDial(PString const&, int);
  virtual void OnStopDial(PString const&);
  virtual void OnDialExtension(PString const&, PString);
  virtual void OnVolumeChanged(PString const&, int, int);
  virtual bool OnSetLocalGain(PString const&, int, bool);
  virtual int OnGetLocalGain(PString const&, bool);
  virtual bool OnGetLocalVolumeStatistics(PString const&, unsigned int&, unsigned int&, unsigned int&, bool);
  virtual bool OnSetLocalMute(PString const&, bool, int);
  virtual bool OnIsLocalMute(PString const&, int);
  virtual void OnUpdateConfCount(int);
  virtual void OnReloadSoundDevice(PString const&, PString const&);
  virtual void OnForceMute(PString const&, int);
  virtual PStringArray OnGetPlayerSoundDevices();
  virtual PString OnGetSelectedPlayerSoundDevice(bool);
  virtual void OnSetPlayerSoundDevice(PString, bool);
  virtual PString OnGetSelectedRingDevice(bool);
  virtual void OnSetRingDevice(PString, bool);
  virtual PStringArray OnGetRecorderSoundDevices();
  virtual PString OnGetSelectedRecorderSoundDevice(bool);
  virtual void OnSetRecorderSoundDevice(PString, bool);
  virtual int OnSelectedPlayerSoundDeviceExists();
  virtual int OnSelectedRecorderSoundDeviceExists();
  virtual int OnSelectedRingDeviceExists();
  virtual PString OnGetPlayerHandsFreeDevice(bool);
  virtual void OnSetPlayerHandsFreeDevice(PString, bool);
  virtual PString OnGetRecorderHandsFreeDevice(bool);
  virtual void OnSetRecorderHandsFreeDevice(PString, bool);
  virtual void OnSetUseHandsFree(int);
  virtual int OnGetUseHandsFree();
  virtual PString OnGetCodec();
  virtual void OnSetCodec(PString const&);
  virtual int OnGetCodecFrameSize();
  virtual void OnSetCodecFrameSize(int);
  virtual unsigned int OnGetMaxJitter();
  virtual unsigned int OnGetMinJitter();
  virtual void OnSetJitterRange(unsigned int, unsigned int);
  virtual int OnIsMediaIpEnabled();
  virtual void OnEnableMediaIp(int);
  virtual PString OnGetLoginServer();
  virtual void OnSetLoginServer(PString const&);
  virtual PString OnGetMediaServer();
  virtual void OnSetMediaServer(PString const&);
  virtual unsigned int OnGetServerPort();
  virtual void OnSetServerPort(unsigned int);
  virtual unsigned int OnGetTraceLevel();
  virtual void OnSetTraceLevel(unsigned int);
  virtual void OnSetAutoConnect(int);
  virtual int OnIsAutoConnect();
  virtual SilenceDetectMode OnGetSilenceDetectMode();
  virtual void OnSetSilenceDetectMode(SilenceDetectMode);
  virtual int OnGetLPLevel();
  virtual void OnSetLPLevel(int);
  virtual AutoAnswerMode OnGetAutoAnswerMode();
  virtual void OnSetAutoAnswerMode(AutoAnswerMode);
  virtual void OnSetAutoAnswerContacts(AutoAnswerContactArray);
  virtual AutoAnswerContactArray OnGetAutoAnswerContacts();
  virtual int OnIsAutoAnswerContact(uint32_t);
  virtual unsigned int OnGetEchoTail();
  virtual void OnSetEchoTail(unsigned int);
  virtual int OnIsEchoCancelEnabled();
  virtual void OnEnableEchoCancel(int);
  virtual int OnIsTalkLatchEnabled();
  virtual void OnEnableTalkLatch(int);
  virtual int OnIsAGCEnabled();
  virtual void OnEnableAGC(int);
  virtual int OnIsNoiseFilterEnabled();
  virtual void OnEnableNoiseFilter(int);
  virtual void OnSetEncryption(EncryptionMode);
  virtual EncryptionMode OnGetEncryption();
  virtual void OnSetVoipNetworkTimeout(unsigned int);
  virtual unsigned int OnGetVoipNetworkTimeout();
  virtual PString OnGetLastLoginName();
  virtual unsigned int OnGetIdleTime();
  virtual int OnIsAutoLogin();
  virtual void OnSetAutoLogin(int);
  virtual PString OnGetPassword();
  virtual unsigned int OnGetConfigIdleTime();
  virtual void OnSetAdvancedMode(int);
  virtual int OnIsAdvancedMode();
  virtual int OnIsDebugMode();
  virtual void OnSetBandwidth(int);
  virtual int OnGetBandwidth();
  virtual PString OnGetUserDataPath();
  virtual int OnGetQntFrameSize();
  virtual NetworkType OnGetQntNetworkType();
  virtual int OnSetQntNetworkType(NetworkType);
  virtual int OnHasConnectionConfigChanged();
  virtual void OnResetConfigChangedFlags();
  virtual void OnResetSoundChannelConfigChangedFlags();
  virtual int OnHasSoundChannelConfigChanged();
  virtual PString OnGetCopyRight();
  virtual int OnGetQNTSoundChannelBufferLevel();
  virtual void OnSetQNTSoundChannelBufferLevel(int);
  virtual int OnGetIVRSoundChannelBufferLevel();
  virtual void OnSetIVRSoundChannelBufferLevel(int);
  virtual int OnIsCodecSimpleMode();
  virtual void OnSetCodecSimpleMode(int);
  virtual void OnResetQntConfigChangedFlags();
  virtual int OnHasQntConnectionConfigChanged();
  virtual PString OnGetQntMediaServer();
  virtual PString OnGetQntLoginServer();
  virtual PString OnGetQntLoginName();
  virtual int OnIsQuintarEnable();
  virtual int OnIsTrunkhostLocalDisable();
  virtual void OnSetTrunkhostLastSelectedInputDevice(PString const&);
  virtual PString OnGetTrunkhostLastSelectedInputDevice();
  virtual void OnSetTrunkhostLastSelectedOutputDevice(PString const&);
  virtual PString OnGetTrunkhostLastSelectedOutputDevice();
  virtual void OnSetSecondaryDeviceAvailable(int);
  virtual int OnIsSecondayDeviceAvailable();
  virtual PString OnGetProductUpdateVersion();
  virtual PString OnGetProductUpdateUrl();
  virtual PString OnGetProductTitleBar();
  virtual PString OnGetProductName();
  virtual PString OnGetProductDesc();
  virtual PString OnGetManufacturerName();
  virtual PString OnGetAboutVersion();
  virtual PString OnGetWebsite();
  virtual PString OnGetFromConfigFile(PString, PString, PString);
  virtual void OnSetToConfigFile(PString, PString, PString);
  virtual void OnGetPreferences(PString const&);
  virtual void OnSetStatus(PString const&, FCGlobals::clienttype_t, int);
  virtual void OnSetICMode(PString const&, int);
  virtual void OnSetConfigurationChanged();
  virtual void OnSetPanelReset(PString const&);
  virtual void OnGetContactGroups(PString const&);
  virtual void OnGetContacts(PString const&);
  virtual void OnFindContacts(PString const&, PString&);
  virtual void OnSetPassword(PString);
  virtual void OnModifyContactGroups(PString const&, int, PString, ModifType);
  virtual void OnModifyContact(PString const&, PString, ModifType);
  virtual void OnModifyContact(PString const&, int, int, ModifType);
  virtual void OnSendInvite(PString const&, int, uint64_t, uint64_t, uint32_t, ConferenceStatus);
  virtual void OnSendChatMsg(PString const&, PString&, uint64_t, uint64_t);
  virtual void OnRequestVolume(PString const&, int);
  virtual void OnStartRingCall(PString const&, int);
  virtual void OnStopRingCall();
  virtual void OnPlayAudioFile(PString const&);
  virtual void OnStartLoopBackCall(PString const&, PString const&);
  virtual void OnStopLoopBackCall();
  virtual void OnStartWavCall(PString const&, int);
  virtual void OnStopWavCall();
  virtual PString OnGetIVRCallToken();
  virtual PString OnGetQntCallToken();
  virtual int OnUICanExitNow();
  virtual int OnGetICMode(PString const&);
  virtual void OnSetOnlineUserStatus(int);
  virtual int OnGetOnlineUserStatus();
  virtual DrovetStatistics* OnGetStatistics(PString const&);
  virtual PStringArray OnGetHistory(PString const&);
  virtual void OnAddHistory(PString const&, PString const&);
  virtual void OnClearHistory(PString const&);
  virtual void OnClearChatHistory(PString const&, uint64_t);
  virtual void OnSetArchiveChat(int);
  virtual int OnIsArchiveChat();
  virtual PStringArray OnGetChatHistory(PString const&, uint64_t);
  virtual void OnModifyPassword(PString const&, PString, PString);
  virtual void OnGetAvailableChannels(PString const&);
  virtual void OnGetChannelContacts(PString const&);
  virtual void OnGetChannelConfigurations(PString const&);
  virtual void OnGetChannelConferences(PString const&, int, uint32_t);
  virtual void OnAddChannelToConfiguration(PString const&, uint32_t, int, int, int, PString const&);
  virtual void OnDeleteChannelFromConfiguration(PString const&, uint32_t);
  virtual void OnDeleteChannelFromConfiguration(PString const&, uint32_t, int, int, PString const&);
  virtual int OnDisconnectChannelConnections(PString const&, uint32_t);
  virtual void OnSetPortAutoConnect(PString const&, int, int, bool);
  virtual void OnConnectPort(int, int, int, int);
  virtual void OnConnectAllPort(int, int, int, int);
  virtual int OnCreateChannel(uint32_t, PString const&, PString const&, PString const&, int, PString const&, int);
  virtual int OnUpdateChannel(uint32_t, int, int, int, int, int);
  virtual void OnRefreshInterfaceInfo(int);
  virtual int OnUpdateTrunkhostConference(uint32_t, uint64_t, int);
  virtual int OnDestroyTrunkhostConnection(uint32_t);
  virtual void OnCloseAllChannelConnections();
  virtual int OnGetInterfaceListSize();
  virtual CInterfaceInfo* OnGetInterfaceInfo(uint32_t);
  virtual int OnGetCurrentInterfaceIdx(int);
  virtual int OnGetChannelCount(ChannelSelection, Trunkhost_ConnectionStatus);
  virtual int OnIsTrunkhostEnabled();
  virtual int OnIsInterfaceEnabled();
  virtual Trunkhost_ConnectionStatus OnGetChannelConnectionStatus(uint32_t);
  virtual int OnIsTrunkhostStarted();
  virtual FCGlobals::trunkhoststatus_t OnGetTrunkhostStatus();
  virtual void OnStartTrunkhost();
  virtual void OnStopTrunkhost();
  virtual void OnConnectToTrunkhost();
  virtual int OnGetTrunkhostConnectionStep(uint32_t);
  virtual void OnDisconnectFromTrunkhost();
  virtual void OnRequestTrunkhostConnectionList();
  virtual void OnSetDefaultIFBConf(uint64_t);
  virtual uint64_t OnGetDefaultIFBConf();
  virtual void OnSetAutoJoinIFB(int);
  virtual int OnIsAutoJoinIFB();
  virtual void OnSetIFBMode(FCGlobals::ifbmode_t);
  virtual void OnSetOnAirStatus(int);
  virtual int OnGetOnAirStatus();
  virtual int OnIsRunningMultipeInstances();
  virtual PString OnGetMosID();
  virtual LogoffReason OnGetLastLogoffReason();

 protected:
  // Resets the counters and creates the seven lists anew; 1, or 0 on failure.
  virtual int CreateKeysLists();

  // Both conference locks, public first, as one guard.
  class ConfLocks;

  // The key of a conference in a conference list; the caller holds the
  // list's lock. Null when the list has none.
  static CKeyItem* FindConf(FCSearchList& list, uint64_t confId);
  // Inserts a key from the GUI into a conference list (the caller holds its
  // lock) and answers the key the list holds for that conference: a null
  // key is skipped, and a key for a conference already there is deleted in
  // favour of the one present.
  static CKeyItem* InsertKey(FCSearchList& list, CKeyItem* key);

  // One call into the GUI object in progress: while it lives the GUI object
  // is not deleted. It holds no lock. False when there is no GUI object or
  // the GUI object is being released (the call is then skipped).
  class GuiCall {
   public:
    explicit GuiCall(CUIApi& api);
    ~GuiCall();
    GuiCall(const GuiCall&) = delete;
    GuiCall& operator=(const GuiCall&) = delete;
    explicit operator bool() const { return m_gui != nullptr; }
    CPanelUI* operator->() const { return m_gui; }

   private:
    CUIApi& m_api;
    CPanelUI* m_gui;
  };

  // Set by CreatePanelUI (while no call can reach it, see Create); read by
  // GuiCall under m_guiLock.
  CPanelUI* m_pPanelUI;
  FCSearchList m_lPublicConfs TSA_GUARDED_BY(m_hAllKeys);
  FCSearchList m_lPrivateConfs TSA_GUARDED_BY(m_hPrivateConfs);
  FCSearchList m_lContacts TSA_GUARDED_BY(m_hContacts);
  FCSearchList m_lContactGroups TSA_GUARDED_BY(m_hContactGroups);
  FCSearchList m_lChannelContacts TSA_GUARDED_BY(m_hChannelContacts);
  FCSearchList m_lAvailableChannels TSA_GUARDED_BY(m_hAvailableChannels);
  FCSearchList m_lPortConfigurations TSA_GUARDED_BY(m_hPortConfigurations);
  FCMutex m_hAllKeys;
  FCMutex m_hPrivateConfs;
  FCMutex m_hContacts;
  FCMutex m_hContactGroups;
  FCMutex m_hChannelContacts;
  FCMutex m_hAvailableChannels;
  FCMutex m_hPortConfigurations;
  // Changed under both conference locks; atomic so unlocked reads are clean.
  std::atomic<int> m_nTalkConfCounter{0};
  std::atomic<int> m_nJoinedConfCounter{0};
  std::atomic<uint64_t> m_userId{0};
  std::atomic<uint32_t> m_nUserConfCounter{0};  // unsigned: it wraps by design
  PanelWindowHandle m_hWnd;
  PanelModuleHandle m_hUIModule;
  PStringArray m_ifbConferences TSA_GUARDED_BY(m_hAllKeys);
  std::atomic<int> m_ifbMode{0};
  std::atomic<int> m_bLogOffRequested{0};
  std::atomic<int> m_nAutoReconnectingStatus{0};

 private:
  // Looks a channel up by id in a list ordered by name (walks the list).
  static CChannelItem* FindChannelById(FCSearchList& list, uint32_t channelId);
  // Re-inserts a channel whose display name changes, keeping the list ordered.
  static void RenameChannel(FCSearchList& list, CChannelItem* channel, const PString& displayName);
  // Locks the conference list of mode and finds confId in it. The list stays
  // locked when the key is found (UnlockConfList releases it); otherwise
  // nothing is locked and null comes back. Logs under the caller's name.
  CKeyItem* LockConfKey(const char* function, PString const& caller, uint64_t confId, PrivacyMode mode,
                        int notFoundLevel, const char* listName);
  void ApplyForcedMute(const PString& token);
  // The user's status value in a conference key that goes away: lowers the
  // talk and joined counters it held and mutes as a leave does. Callers
  // hold both conference locks.
  void LeaveCountedConference(int value);
  PString ServerToken();
  // Refuses new calls into the GUI object, waits for those in progress and
  // answers the GUI object, which then belongs to the caller (m_pPanelUI is
  // cleared). Calls stay refused until OpenGui.
  CPanelUI* CloseGui();
  // Admits calls into m_pPanelUI again.
  void OpenGui();

  TsaMutex m_guiLock;
  std::condition_variable m_guiIdle;  // a call into the GUI object returned
  int m_guiCalls TSA_GUARDED_BY(m_guiLock) = 0;
  bool m_guiClosed TSA_GUARDED_BY(m_guiLock) = false;
};
