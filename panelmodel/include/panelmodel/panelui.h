// CPanelUI: the interface that the GUI implements.
//
// Window operations are called by the UI API to create, show, size and close
// the GUI. Requests are called by the GUI and forward at once to the UI API.
// Callbacks push news to the GUI; each default does nothing (and answers
// null where a result is due), and a GUI overrides those it handles.
//
// Threading: callbacks arrive on whichever thread made the UI API push the
// news, sometimes while that thread holds UI API list locks. A GUI may call
// requests from a callback on the same thread (the locks admit their owner
// again) but must never wait for another thread from inside a callback.
#pragma once

#include <panelmodel/enums/PanelEnums.h>
#include <panelmodel/PanelTypes.h>
#include <panelmodel/SharedTypes.h>
#include <panelmodel/channelitem.h>
#include <panelmodel/contactitem.h>
#include <panelmodel/keyitem.h>

#include <basekit/fcGlobals.h>
#include <basekit/fcSearchList.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <cstdint>

// A declaration by name is enough here, because this header only stores and passes a pointer to
// the class. Code that calls through GetUIApi needs the full definition as well.
class CUIApi;

// The class works in two directions around one stored pointer: the UI API drives the window
// operations and callbacks through virtual dispatch, and the GUI's requests go back through that
// pointer. It has no lock of its own, so a subclass must guard any state that its callbacks share.
// Adding, removing or reordering virtual methods changes the table that calls go through, so a GUI
// library built separately must be rebuilt with this header.
class CPanelUI {
 public:
  CPanelUI();
  // Copies the pointer alone, so both objects then speak to the same UI API. The copy has an
  // address of its own and does not take the first object's place in MessageProcessor, which binds
  // and unbinds a GUI by its address.
  CPanelUI(const CPanelUI& other) = default;
  CPanelUI& operator=(const CPanelUI& other) = default;
  // Virtual, so that deleting a GUI through a CPanelUI pointer runs the subclass destructor too.
  // MessageProcessor holds a plain pointer to the bound GUI; unbind it before destruction, or a
  // queued error report could be delivered to a dead object.
  virtual ~CPanelUI();

  // --- window operations --------------------------------------------------
  // Stores the UI API pointer; non-zero on success.
  virtual int Create(CUIApi* api);
  virtual void AX_SetSize(int x, int y);
  // Runs the GUI in the given parent window; returns when the GUI closes.
  virtual int Launch(PanelWindowHandle window);
  virtual void AX_OnClose();

  // Hands out the stored pointer itself. The const covers the panel only: the caller can still
  // change the UI API through the result.
  CUIApi* GetUIApi() const { return m_pUIApi; }

  // --- requests (forward to the UI API) ----------------------------------
  virtual PString Login2IVR(PString, PString, int);
  virtual PString Login2Quintar(int);
  virtual void LogoffIVR(PString const&);
  virtual void LogoffQuintar(PString const&);
  virtual void RequestConfList(PString const&);
  virtual void SetConfUpdate(PString const&, uint64_t, int);
  virtual void KeyStatusChanged(PString const&, int, int, int, PString);
  virtual void StartDial(PString const&);
  virtual void Dial(PString const&, int);
  virtual void StopDial(PString const&);
  virtual void DialExtension(PString const&, PString);
  virtual void RequestVolume(PString const&, int);
  virtual void SetVolume(PString const&, int, int);
  virtual bool SetLocalGain(PString const&, int, bool);
  virtual int GetLocalGain(PString const&, bool);
  // Three values come back through the reference arguments besides the bool result, so the caller
  // must supply three unsigned variables of its own.
  virtual bool GetLocalVolumeStatistics(PString const&, unsigned int&, unsigned int&, unsigned int&, bool);
  // Here the bool comes before the int, the reverse of SetLocalGain. The two types convert into
  // each other silently: arguments 5, true given in the SetLocalGain order would arrive as true
  // and 1.
  virtual bool SetLocalMute(PString const&, bool, int);
  virtual bool IsLocalMute(PString const&, int);
  virtual void GetContactGroups(PString const&);
  virtual void GetContacts(PString const&);
  // The second argument is a non-const reference, so it needs a named PString variable, not a
  // literal or temporary, and the caller must allow for its text being changed by the call.
  virtual void FindContacts(PString const&, PString&);
  virtual PString GetLastLoginName();
  virtual int UICanExitNow();
  virtual void ReloadSoundDevice(PString const&, PString const&);
  virtual PStringArray GetPlayerSoundDevices();
  virtual PString GetSelectedPlayerSoundDevice(bool);
  virtual void SetPlayerSoundDevice(PString, bool);
  virtual PStringArray GetRecorderSoundDevices();
  virtual PString GetSelectedRecorderSoundDevice(bool);
  virtual void SetRecorderSoundDevice(PString, bool);
  virtual PString GetSelectedRingDevice(bool);
  virtual void SetRingDevice(PString, bool);
  virtual int SelectedPlayerSoundDeviceExists();
  virtual int SelectedRecorderSoundDeviceExists();
  virtual int SelectedRingDeviceExists();
  virtual PString GetPlayerHandsFreeDevice(bool);
  virtual void SetPlayerHandsFreeDevice(PString, bool);
  virtual PString GetRecorderHandsFreeDevice(bool);
  virtual void SetRecorderHandsFreeDevice(PString, bool);
  virtual void SetUseHandsFree(int);
  virtual int GetUseHandsFree();
  virtual int GetCodecFrameSize();
  virtual void SetCodecFrameSize(int);
  virtual PString GetCodec();
  virtual void SetCodec(PString const&);
  virtual unsigned int GetMaxJitter();
  virtual unsigned int GetMinJitter();
  // Both arguments have one type, so the compiler accepts them in either order; check the order
  // against the definition when adding a call.
  virtual void SetJitterRange(unsigned int, unsigned int);
  virtual int IsMediaIpEnabled();
  virtual void EnableMediaIp(int);
  virtual PString GetLoginServer();
  virtual void SetLoginServer(PString const&);
  virtual PString GetMediaServer();
  virtual void SetMediaServer(PString const&);
  virtual unsigned int GetServerPort();
  virtual void SetServerPort(unsigned int);
  virtual unsigned int GetTraceLevel();
  virtual void SetTraceLevel(unsigned int);
  virtual void SetAutoConnect(int);
  virtual int IsAutoConnect();
  virtual SilenceDetectMode GetSilenceDetectMode();
  virtual void SetSilenceDetectMode(SilenceDetectMode);
  virtual int GetLPLevel();
  virtual void SetLPLevel(int);
  virtual unsigned int GetEchoTail();
  virtual void SetEchoTail(unsigned int);
  virtual int IsEchoCancelEnabled();
  virtual void EnableEchoCancel(int);
  virtual int IsTalkLatchEnabled();
  virtual void EnableTalkLatch(int);
  virtual int IsAGCEnabled();
  virtual void EnableAGC(int);
  virtual int IsNoiseFilterEnabled();
  virtual void EnableNoiseFilter(int);
  virtual void SetEncryption(EncryptionMode);
  virtual EncryptionMode GetEncryption();
  virtual void SetAutoAnswerMode(AutoAnswerMode);
  virtual AutoAnswerMode GetAutoAnswerMode();
  virtual void SetVoipNetworkTimeout(unsigned int);
  virtual unsigned int GetVoipNetworkTimeout();
  virtual void SetSecondaryDeviceAvailable(int);
  // An override must repeat this name letter for letter. Any other spelling declares a new method
  // that calls through CPanelUI do not reach; marking it override makes the compiler catch that.
  virtual int IsSecondayDeviceAvailable();
  virtual void SetPanelReset(PString const&);
  virtual void SetICMode(PString const&, int);
  virtual int GetICMode(PString const&);
  // From here to the end of the requests the methods are not virtual. A subclass method of the
  // same name only hides the one here, and a call through a CPanelUI pointer still runs this
  // class's version.
  int IsAutoAnswerContact(uint32_t);
  void SetConfigurationChanged();
  // This result and that of GetConfigIdleTime are unsigned, so compare them directly instead of
  // testing the sign of their difference: 5 - 10 wraps to 4294967291 with a 32-bit unsigned int.
  unsigned int GetIdleTime();
  unsigned int GetConfigIdleTime();
  int IsAutoLogin();
  void SetAutoLogin(int);
  PString GetPassword();
  void SetPassword(PString);
  void ModifyContactGroups(PString const&, int, PString, ModifType);
  // The number of arguments selects the overload: two numbers before the ModifType pick this one,
  // a single text picks the next. A plain int does not convert to ModifType, so the kind of change
  // must be given as an enumeration value or cast explicitly.
  void ModifyContact(PString const&, int, int, ModifType);
  void ModifyContact(PString const&, PString, ModifType);
  void SetStatus(PString const&, FCGlobals::clienttype_t, int);
  // The command is a plain int, to which an InviteCommand value converts by itself. The two 64-bit
  // arguments side by side are interchangeable to the compiler, so their order needs care at each
  // call.
  void SendInvite(PString const&, int, uint64_t, uint64_t, uint32_t, ConferenceStatus);
  void StartRingCall(PString const&, int);
  void StopRingCall();
  void PlayAudioFile(PString const&);
  void StartLoopBackCall(PString const&, PString const&);
  void StopLoopBackCall();
  void StartWavCall(PString const&, int);
  void StopWavCall();
  // The result points to a live record, not a snapshot. If a refresh falls between reading
  // receivedPackets as 100 and reading lostFrames, the second number belongs to a later moment
  // than the first, so treat a ratio of the two as approximate. Copying the record does not help,
  // since the counters are loaded one by one.
  DrovetStatistics* GetStatistics(PString const&);
  void GetPreferences(PString const&);
  void AddHistory(PString const&, PString const&);
  void ClearHistory(PString const&);
  void ClearChatHistory(PString const&, uint64_t);
  void SetArchiveChat(int);
  int IsArchiveChat();
  void SetAdvancedMode(int);
  int IsAdvancedMode();
  int IsDebugMode();
  void SetBandwidth(int);
  int GetBandwidth();
  PString GetProductUpdateVersion();
  PString GetProductUpdateUrl();
  PString GetProductTitleBar();
  PString GetProductName();
  PString GetProductDesc();
  PString GetManufacturerName();
  PString GetAboutVersion();
  PString GetWebsite();
  PString GetFromConfigFile(PString, PString, PString);
  void SetToConfigFile(PString, PString, PString);
  void ModifyPassword(PString const&, PString, PString);
  int HasConnectionConfigChanged();
  void ResetConfigChangedFlags();
  void ResetSoundChannelConfigChangedFlags();
  int HasSoundChannelConfigChanged();
  PString GetCopyRight();
  int GetIVRSoundChannelBuffer();
  void SetIVRSoundChannelBuffer(int);
  int GetQNTSoundChannelBuffer();
  void SetQNTSoundChannelBuffer(int);
  int IsCodecSimpleMode();
  void SetCodecSimpleMode(int);
  uint64_t GetNewConferenceId();
  uint32_t FindContactIdFromAddress(uint64_t);
  void SetOnlineUserStatus(int);
  int GetOnlineUserStatus();
  PString GetUserDataPath();
  int GetQntFrameSize();
  NetworkType GetQntNetworkType();
  int SetQntNetworkType(NetworkType);
  void ResetQntConfigChangedFlags();
  int HasQntConnectionConfigChanged();
  PString GetQntMediaServer();
  PString GetQntLoginServer();
  PString GetQntLoginName();
  int IsQuintarEnable();
  void GetAvailableChannels(PString const&);
  void GetChannelContacts(PString const&);
  void GetChannelConfigurations(PString const&);
  void GetChannelConferences(PString const&, int, uint32_t);
  void AddChannelToConfiguration(PString const&, uint32_t, int, int, int, PString const&);
  void SetPortAutoConnect(PString const&, int, int, bool);
  void DeleteChannelFromConfiguration(PString const&, uint32_t);
  // The longer form adds two numbers and a text to the channel id, while the form above takes the
  // id alone. Leaving out the extra arguments still compiles and silently selects that other
  // overload.
  void DeleteChannelFromConfiguration(PString const&, uint32_t, int, int, PString const&);
  CChannelItem* GetChannelContactData(uint32_t);
  int IsTrunkhostStarted();
  int IsTrunkhostLocalDisable();
  FCGlobals::trunkhoststatus_t GetTrunkhostStatus();
  void StopTrunkhost();
  void ConnectToTrunkhost();
  void DisconnectFromTrunkhost();
  void RefreshInterfaceInfo(int);
  CChannelItem* GetChannelAvailableData(uint32_t);
  int CreateChannel(uint32_t, PString const&, PString const&, PString const&, int, PString const&, int);
  int UpdateChannel(uint32_t, int, int, int, int, int);
  int GetTrunkhostConnectionStep(uint32_t);
  int UpdateTrunkhostConference(uint32_t, uint64_t, int);
  int DestroyTrunkhostConnection(uint32_t);
  void CloseAllChannelConnections();
  void SetTrunkhostLastSelectedInputDevice(PString const&);
  PString GetTrunkhostLastSelectedInputDevice();
  void SetTrunkhostLastSelectedOutputDevice(PString const&);
  PString GetTrunkhostLastSelectedOutputDevice();
  int GetInterfaceListSize();
  CInterfaceInfo* GetInterfaceInfo(uint32_t);
  void ConnectPort(int, int, int, int);
  void ConnectAllPort(int, int, int, int);
  // Neither argument has a default, so a connection status must be passed even with
  // CHANNEL_SELECTION_ALL.
  int GetChannelCount(ChannelSelection, Trunkhost_ConnectionStatus);
  int IsTrunkhostEnabled();
  int IsInterfaceEnabled();
  // The enumeration names only the value 12, yet its int base lets it carry other numbers. A
  // switch over the result therefore needs a default branch.
  Trunkhost_ConnectionStatus GetChannelConnectionStatus(uint32_t);
  void SetDefaultIFBConf(uint64_t);
  uint64_t GetDefaultIFBConf();
  void SetAutoJoinIFB(int);
  int IsAutoJoinIFB();
  void SetIFBMode(FCGlobals::ifbmode_t);
  void SetOnAirStatus(int);
  int GetOnAirStatus();
  int IsRunningMultipeInstances();
  PString GetMosID();
  void RequestTrunkhostConnectionList();
  LogoffReason GetLastLogoffReason();
  AutoAnswerContactArray GetAutoAnswerContacts();
  PStringArray GetHistory(PString const&);
  PStringArray GetChatHistory(PString const&, uint64_t);
  void SetAutoAnswerContacts(AutoAnswerContactArray);
  // The message text is taken by non-const reference, so pass a variable, and keep a separate copy
  // if the unchanged text is needed after the call.
  void SendChatMsg(PString const&, PString&, uint64_t, uint64_t);
  void StartTrunkhost();
  // On a key, a contact found in neither the participant nor the pending list answers
  // CON_STATUS_IDLE, the same value as a listed member who is idle. Idle alone therefore does not
  // prove that the contact belongs to the conference.
  ConferenceStatus GetStatusOfParticipant(uint64_t confId, uint32_t contactId);
  ConferenceStatus GetStatusOnConference(uint64_t confId);
  // Pair this with UnlockConfList, using the same caller and mode, once reading is done. Finish
  // with the list and its items before unlocking, because another thread may change them
  // afterwards. The walk position is kept in the list itself, so a second walk started inside the
  // first one moves the first one too.
  FCSearchList* GetParticipantListWithLock(PString const& caller, uint64_t confId, PrivacyMode mode);
  FCSearchList* GetParticipantPendingListWithLock(PString const& caller, uint64_t confId, PrivacyMode mode);
  // There is no conference id here: what is released is chosen by the mode, not by the single
  // conference whose list was read. Passing a different mode from the one used to get the list
  // breaks the pairing.
  void UnlockConfList(PString const& caller, PrivacyMode mode);
  uint64_t GetICTalkConfId(uint64_t id);
  uint64_t GetICListenConfId(uint64_t id);
  int GetContactConnectionStatus(uint32_t contactId);
  int GetContactICMode(uint32_t contactId);
  // The contact is returned by value, so changing it does not change the model, and there is no
  // null to signal an unknown id. Use IsInContactList when membership matters.
  CContactItem GetContactData(uint32_t contactId);
  // Copying the key behind the pointer does not copy its people: CKeyItem's copy starts with empty
  // participant lists. Read participants through the list methods above instead.
  CKeyItem* GetConferenceData(uint64_t confId);
  CParticipantItem* GetParticipantData(uint64_t confId, uint32_t contactId);
  // Store the result in a local variable before walking it. Used as a temporary, the list is
  // destroyed at the end of the statement, and a pointer to it taken from the handle is left
  // dangling.
  ContactGroupList GetContactGroupList();
  int GetAvailableChannelListSize(PString const& caller);
  // Starts the walk that GetNextAvailableChannel continues. No position is passed in either call,
  // so call this one first and do not expect the next call to know which item the GUI holds.
  CChannelItem* GetFirstAvailableChannel(PString const& caller);
  CChannelItem* GetNextAvailableChannel(PString const& caller);
  CChannelItem* GetAvailableChannel(PString const& caller, int index);
  // CPortConfigurationItem packs such a pair into one key: direction 1 and port 2 give 0x10002.
  // Its key keeps only the low 8 bits of the port index, so 258 would give the same key as 2.
  CPortConfigurationItem* GetPortConfigurationData(PString const& caller, int direction, int portIndex);
  int GetChannelIndex(uint32_t channelId);
  int IsInContactList(uint32_t contactId);
  int IsInChannelList(uint32_t channelId);
  PStringArray GetIFBConferences();
  FCGlobals::ifbmode_t GetIFBMode();
  void SetAutoReconnectingStatus(int status);
  void SetLogoffRequested(bool requested);
  int IsLogoffRequested();

  // --- callbacks ------------------------------------------------------------
  virtual CKeyItem* OnCreateKey(uint64_t confId, PString name, PString shortName, FCGlobals::permission_t permission,
                                int mode, int isIFB);
  // The overload for a numbered key, told apart from the conference form by its argument count.
  // The default of either form answers null, so code that calls them must accept a null key. A GUI
  // class that overrides only one form hides the other from calls made through that class.
  virtual CKeyItem* OnCreateKey(int key, PString text, FCGlobals::permission_t permission);
  virtual void OnUpdateVolume(PString const& token, int key, int volume);
  // The key belongs to the UI API: read it during the call, never keep it.
  virtual void OnUpdateWidget(CKeyItem* key);
  virtual void OnRcvUpdateConf(uint64_t confId, int value);
  virtual void OnClearedCall(PString const& token, int reason);
  virtual void OnDialStopped(PString const& token);
  virtual void OnDialStarted(PString const& token);
  virtual void OnStopDial(PString const& token);
  virtual void OnPanelTypeRequest(PString const& token);
  virtual void OnConnected(PString const& token);
  virtual void OnDisconnecting(PString const& token);
  virtual void OnMatriceReset(PString const& token);
  virtual void OnReceiveConf(PString const& token, int count);
  // The per-record form: each call carries one conference with its index and the count, whereas
  // the form above carries a count alone. Overriding one does not handle the other.
  virtual void OnReceiveConf(PString const& token, uint64_t confId, PString name, int isIFB,
                             FCGlobals::permission_t permission, int index, int count);
  // The status arrives as an unsigned number and may lie outside the named values. Casting it to
  // ConferenceStatus is still well defined: 9 stays 9, and GetConferenceStatusStr answers
  // "UNKNOWN" for it.
  virtual void OnReceiveConfUpdate(PString const& token, uint64_t confId, uint32_t status);
  // The participant id is 64 bits wide here, while CParticipantItem stores a 32-bit contact id.
  // Narrowing drops the upper half, so 0x100000005 would become 5.
  virtual void OnReceiveConfParticipant(PString const& token, ConfParticipantType type, uint64_t confId,
                                        uint64_t participantId, int status, PString name, int seq, int total);
  virtual void OnReceiveDialExtensionResponse(PString const& token, int result);
  virtual void OnReceiveContactGroup(PString const& token, int count);
  virtual void OnReceiveContactGroup(PString const& token, int modifType, uint32_t groupId, PString name, int a, int b);
  virtual void OnReceiveContact(PString const& token, int count);
  // The modifType is a bare int, so handle numbers outside ModifType as well. ParseContactParams
  // reads contact parameter text: in "k=1;x;k=2=3" the piece x is ignored, the later k wins, and
  // splitting at the first "=" leaves "2=3" as its value.
  virtual void OnReceiveContact(PString const& token, int modifType, uint32_t contactId, uint32_t groupId,
                                int connectionStatus, uint64_t address, PString params, int a, int b);
  virtual void OnReceiveContactFound(PString const& token, int a, PString b, PString c, int d, int e);
  virtual void OnReceiveResponse(PString const& token, int a, int b);
  virtual void OnReceiveStatusUpdate(PString const& token, uint32_t contactId, int status, uint64_t address,
                                     int talking, int a, int b);
  virtual void OnReceiveContactICMode(PString const& token, uint32_t contactId, int mode, int a, int b);
  virtual void OnReceiveAuthentication(PString const& token, PString const& text, uint64_t userId, uint64_t value,
                                       int a, int b);
  // The command is an int that may hold any number. INVITE_AUTO_ACCEPTED reports an acceptance
  // that has already happened, so the GUI should show it and not send a second answer.
  virtual void OnReceiveInvite(PString const& token, int command, PString caller, uint64_t confId,
                               uint64_t callerAddress, int a, int b);
  virtual void OnReceiveChatMsg(PString const& token, uint32_t contactId, PString from, PString text, uint64_t address,
                                int a, int b);
  virtual void OnReceiveUnknownConfStatus(PString const& token, uint64_t confId, uint32_t status);
  virtual void OnAudioDeviceIssue(int code);
  // MessageProcessor delivers queued reports on its own thread, so a GUI toolkit bound to one
  // thread must pass the report on to that thread. The GUI may call back into the model from here,
  // but must not cause its own Unbind: that waits for this very delivery to return and would block
  // forever.
  virtual void OnReceiveErrorMessage(FCStandardErrorId id, int code, PString text);
  virtual void OnContactTalking(uint64_t participantId);
  virtual void OnContactListening(uint64_t participantId);
  virtual void OnReceivePreferences(PString const& token, PString preferences);
  // Success is 0, so testing the result as a truth value reads backwards; compare it with
  // RESPONSE_RESULT_SUCCESS.
  virtual void OnReceiveChangePw(PString const& token, DataResponseResult result);
  virtual void OnReceiveAltCredentials(PString const& token, int command, PString address, PString userName,
                                       PString extra, int a, int b);
  virtual void OnQntHandleTextDataUnicode(int key, PString text);
  // Matrix key text as UTF-16 code units (the matrix sends 16-bit wide
  // characters); length counts code units.
  virtual void OnQntHandleTextDataUnicode(int key, char16_t const* text, unsigned char length);
  // The order is key, page, region, while CKeyItem's full key puts the region highest: region 1,
  // page 2, key 3 give 0x01020003. Convert the region to a 32-bit unsigned type before shifting it
  // by 24, since 128 or more would not fit a signed int.
  virtual void OnQntHandleIndicationData(unsigned char key, unsigned char page, unsigned char region,
                                         unsigned char fourth, unsigned char fifth, unsigned char value);
  virtual void OnUnlatchQntButtons();
  virtual void OnReceiveIvrListener(int count);
  virtual void OnReceiveQntListener(int count);
  virtual void OnReceiveChannelStatusUpdate(PString const& token, uint32_t channelId, int status, uint64_t ivpAddress,
                                            int a, int b);
  virtual void OnReceiveAvailableChannel(PString const& token, int msgCode, uint32_t channelId,
                                         PString const& displayName, int status, PString const& extraParam, int a,
                                         int b);
  // The names passed by reference are only certain to exist during the call, so a GUI that shows
  // them later must keep its own copies.
  virtual void OnReceiveChannelContact(PString const& token, int kind, uint32_t channelId, PString const& displayName,
                                       PString const& keyName, FCGlobals::permission_t permission, int status,
                                       uint64_t ivpAddress, uint32_t masterId, PString masterDName, int nbrInput,
                                       int nbrOutput, int a, int b);
  virtual void OnReceiveChannelConfiguration(PString const& token, int msgCode, uint32_t channelId,
                                             PString const& loginName, PString const& password,
                                             PString const& displayName, PString const& text, int direction,
                                             int portIndex, int autoConnect, int a, int b);
  virtual void OnReceiveChannelConference(PString const& token, int operation, uint32_t channelId, uint64_t confId,
                                          PString name, FCGlobals::permission_t permission, int a, int b);
  // The port index comes before the direction here, the reverse of OnReceiveChannelConfiguration
  // and OnSetPortStatus. Both are ints, so a swap compiles: direction 1 and port 2 make key
  // 0x10002, but swapped they make 0x20001, a different port.
  virtual void OnReceiveChannelConfigurationDeleted(PString const& token, int portIndex, int direction);
  virtual void OnReceiveTrunkhostStatus(FCGlobals::trunkhoststatus_t status, int a, int b);
  virtual void OnReceiveTrunkhostProcessStatus(int status);
  // The index is signed here but unsigned in CInterfaceInfo, so a value of -1 would turn into
  // 4294967295 when stored there.
  virtual void OnReceiveInterfaceInfo(int index, int valid, PString const& hostApi, PString const& label, int inputs,
                                      int outputs);
  virtual void OnReceiveEnableInterface(int enable);
  virtual void OnAudioDetectionNotify(bool present);
  virtual void OnNewVersionAvailable(bool available);
  virtual void OnReceiveLoginResult(int kind, int result, PString text, int detail);
  // Compare the status with PORT_STATUS_CONNECTED instead of testing for non-zero: connecting is 2
  // and disconnecting is 3, and neither means that the port is connected.
  virtual void OnSetPortStatus(int direction, int portIndex, ICPort_Status status, uint32_t channelId);
  virtual void OnAnybodyTalking(int talking);

 protected:
  // Protected, so a subclass can reach the UI API directly. A subclass that overrides Create must
  // still call the base version or set this pointer itself, because the requests need it to
  // forward anything.
  CUIApi* m_pUIApi;
};
