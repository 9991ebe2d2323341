// CPanelUIMgr: the panel program's UI API. The GUI's requests arrive here
// (on the GUI thread) and go to the core object or to the configuration,
// most as one call each; a few also store a setting, add a joined conference
// to the model's lists or answer on their own (those come first in
// panelUIMgr.cxx). It also makes the GUI object: the text GUI in every panel
// mode.
//
// Locks: none of its own; the model's list locks where the model's own
// operations take them, and OnSetConfUpdate takes the public-conference
// lock and then the private-conference lock, as the model does.
#pragma once

#include <panelmodel/uiapi.h>

// Turns the GUI's virtual calls on CUIApi into work on one core object and on the configuration.
// The object's only data member is the core pointer, and Config() hands out the settings, so both
// stay shared with the rest of the program rather than copied here. Answers leave by return value
// or through reference arguments; a void request with no such argument can bring its answer to the
// GUI only by another path, after or outside the call. The core object has to outlive the last
// request, because the pointer is used without ownership.
class CSoftPanel;
// A forward declaration is enough here because the header uses the type only by reference; code
// that calls its members needs the full definition.
class PelmarinConfig;

// Each request overrides a virtual of CUIApi, so a changed parameter or return type must be
// changed there too or the override no longer compiles. The parameters are unnamed, which leaves
// the types as the only check on argument order.
class CPanelUIMgr : public CUIApi {
 public:
  // core: the core object the requests go to (not owned).
  explicit CPanelUIMgr(CSoftPanel* core);
  // Runs also when the object is deleted through a CUIApi pointer, since the base destructor is
  // virtual.
  ~CPanelUIMgr() override;

  // The mode does not select another class of GUI, so a caller must not infer the type of the
  // returned object from the number it passed.
  CPanelUI* CreatePanelUI(int mode) override;

  // ---- the GUI's requests
  PString OnLogin2IVR(PString, PString, int) override;
  // Takes no user name or password, unlike OnLogin2IVR, so what the log-in needs beyond this
  // number has to be held elsewhere before the call.
  PString OnLogin2Quintar(int) override;
  void OnLogoffIVR(PString const&) override;
  void OnLogoffQuintar(PString const&) override;
  void OnRequestConfList(PString const&) override;
  // Takes both conference locks, public before private. A caller that already holds the private
  // one would reverse that order and could deadlock with a thread taking them the usual way.
  void OnSetConfUpdate(PString const&, uint64_t, int) override;
  void OnKeyStatusChanged(PString const&, int, int, int, PString) override;
  void OnStartDial(PString const&) override;
  void OnDial(PString const&, int) override;
  void OnStopDial(PString const&) override;
  void OnDialExtension(PString const&, PString) override;
  void OnVolumeChanged(PString const&, int, int) override;
  // The int comes before the bool here but after it in OnSetLocalMute, and C++ converts between
  // the two silently. Passing (token, true, 5) compiles and arrives as gain 1 with the flag true.
  bool OnSetLocalGain(PString const&, int, bool) override;
  int OnGetLocalGain(PString const&, bool) override;
  // The three unsigned references carry the result out, so the caller supplies variables of
  // exactly that type. The bool return has to be checked before the figures are used.
  bool OnGetLocalVolumeStatistics(PString const&, unsigned int&, unsigned int&, unsigned int&, bool) override;
  // The last argument is an int, while the engine's SetLocalMute takes a bool for its direction;
  // in a plain conversion 0 becomes false and every other value true. A mute also needs the
  // engine's PC-sound endpoint, see HasPcssEndpoint.
  bool OnSetLocalMute(PString const&, bool, int) override;
  bool OnIsLocalMute(PString const&, int) override;
  void OnUpdateConfCount(int) override;
  void OnReloadSoundDevice(PString const&, PString const&) override;
  void OnForceMute(PString const&, int) override;
  PStringArray OnGetPlayerSoundDevices() override;
  PString OnGetSelectedPlayerSoundDevice(bool) override;
  void OnSetPlayerSoundDevice(PString, bool) override;
  PString OnGetSelectedRingDevice(bool) override;
  void OnSetRingDevice(PString, bool) override;
  PStringArray OnGetRecorderSoundDevices() override;
  PString OnGetSelectedRecorderSoundDevice(bool) override;
  void OnSetRecorderSoundDevice(PString, bool) override;
  int OnSelectedPlayerSoundDeviceExists() override;
  int OnSelectedRecorderSoundDeviceExists() override;
  int OnSelectedRingDeviceExists() override;
  PString OnGetPlayerHandsFreeDevice(bool) override;
  void OnSetPlayerHandsFreeDevice(PString, bool) override;
  PString OnGetRecorderHandsFreeDevice(bool) override;
  void OnSetRecorderHandsFreeDevice(PString, bool) override;
  // Switches the use of the hands-free devices separately from naming them, so a device name can
  // be set without this switch being touched.
  void OnSetUseHandsFree(int) override;
  int OnGetUseHandsFree() override;
  PString OnGetCodec() override;
  void OnSetCodec(PString const&) override;
  int OnGetCodecFrameSize() override;
  void OnSetCodecFrameSize(int) override;
  unsigned int OnGetMaxJitter() override;
  unsigned int OnGetMinJitter() override;
  // Sets both ends of the range in one call, though they are read by two. Both arguments have the
  // same type, so a swapped pair compiles.
  void OnSetJitterRange(unsigned int, unsigned int) override;
  int OnIsMediaIpEnabled() override;
  void OnEnableMediaIp(int) override;
  PString OnGetLoginServer() override;
  void OnSetLoginServer(PString const&) override;
  PString OnGetMediaServer() override;
  void OnSetMediaServer(PString const&) override;
  unsigned int OnGetServerPort() override;
  void OnSetServerPort(unsigned int) override;
  unsigned int OnGetTraceLevel() override;
  // Takes the program's own trace level, which differs from PTLib's scale. PelmarinProcess
  // converts such a level with PTraceLevelFor and LoggerMaskFor; the latter sets bits 0 to T, so
  // level 3 gives mask 15.
  void OnSetTraceLevel(unsigned int) override;
  void OnSetAutoConnect(int) override;
  int OnIsAutoConnect() override;
  SilenceDetectMode OnGetSilenceDetectMode() override;
  void OnSetSilenceDetectMode(SilenceDetectMode) override;
  int OnGetLPLevel() override;
  void OnSetLPLevel(int) override;
  AutoAnswerMode OnGetAutoAnswerMode() override;
  void OnSetAutoAnswerMode(AutoAnswerMode) override;
  void OnSetAutoAnswerContacts(AutoAnswerContactArray) override;
  AutoAnswerContactArray OnGetAutoAnswerContacts() override;
  // Answers for one contact number, which spares the caller a walk through the array of
  // OnGetAutoAnswerContacts.
  int OnIsAutoAnswerContact(uint32_t) override;
  unsigned int OnGetEchoTail() override;
  void OnSetEchoTail(unsigned int) override;
  int OnIsEchoCancelEnabled() override;
  void OnEnableEchoCancel(int) override;
  int OnIsTalkLatchEnabled() override;
  void OnEnableTalkLatch(int) override;
  int OnIsAGCEnabled() override;
  void OnEnableAGC(int) override;
  int OnIsNoiseFilterEnabled() override;
  void OnEnableNoiseFilter(int) override;
  void OnSetEncryption(EncryptionMode) override;
  EncryptionMode OnGetEncryption() override;
  void OnSetVoipNetworkTimeout(unsigned int) override;
  unsigned int OnGetVoipNetworkTimeout() override;
  PString OnGetLastLoginName() override;
  unsigned int OnGetIdleTime() override;
  int OnIsAutoLogin() override;
  void OnSetAutoLogin(int) override;
  PString OnGetPassword() override;
  unsigned int OnGetConfigIdleTime() override;
  void OnSetAdvancedMode(int) override;
  int OnIsAdvancedMode() override;
  int OnIsDebugMode() override;
  void OnSetBandwidth(int) override;
  int OnGetBandwidth() override;
  PString OnGetUserDataPath() override;
  int OnGetQntFrameSize() override;
  NetworkType OnGetQntNetworkType() override;
  // Returns an int where setters such as OnSetCodec and OnSetEncryption return nothing.
  int OnSetQntNetworkType(NetworkType) override;
  // Connection, sound-channel and Qnt changes each have their own question and their own reset.
  // Resetting one group is a separate request, so the caller can act on a change before clearing
  // it.
  int OnHasConnectionConfigChanged() override;
  void OnResetConfigChangedFlags() override;
  void OnResetSoundChannelConfigChangedFlags() override;
  int OnHasSoundChannelConfigChanged() override;
  PString OnGetCopyRight() override;
  int OnGetQNTSoundChannelBufferLevel() override;
  void OnSetQNTSoundChannelBufferLevel(int) override;
  int OnGetIVRSoundChannelBufferLevel() override;
  void OnSetIVRSoundChannelBufferLevel(int) override;
  int OnIsCodecSimpleMode() override;
  void OnSetCodecSimpleMode(int) override;
  void OnResetQntConfigChangedFlags() override;
  int OnHasQntConnectionConfigChanged() override;
  PString OnGetQntMediaServer() override;
  PString OnGetQntLoginServer() override;
  PString OnGetQntLoginName() override;
  int OnIsQuintarEnable() override;
  int OnIsTrunkhostLocalDisable() override;
  void OnSetTrunkhostLastSelectedInputDevice(PString const&) override;
  PString OnGetTrunkhostLastSelectedInputDevice() override;
  void OnSetTrunkhostLastSelectedOutputDevice(PString const&) override;
  PString OnGetTrunkhostLastSelectedOutputDevice() override;
  void OnSetSecondaryDeviceAvailable(int) override;
  // The spelling has to match the virtual in CUIApi; correcting it here alone would break the
  // override.
  int OnIsSecondayDeviceAvailable() override;
  PString OnGetProductUpdateVersion() override;
  PString OnGetProductUpdateUrl() override;
  PString OnGetProductTitleBar() override;
  PString OnGetProductName() override;
  PString OnGetProductDesc() override;
  PString OnGetManufacturerName() override;
  PString OnGetAboutVersion() override;
  PString OnGetWebsite() override;
  PString OnGetFromConfigFile(PString, PString, PString) override;
  // Returns nothing, so a caller that must know whether the value was stored has to read it back
  // with OnGetFromConfigFile.
  void OnSetToConfigFile(PString, PString, PString) override;
  // Like OnGetContactGroups and OnGetContacts, this returns void despite its name: it starts a
  // request, and the caller cannot use the data on the next line.
  void OnGetPreferences(PString const&) override;
  void OnSetStatus(PString const&, FCGlobals::clienttype_t, int) override;
  void OnSetICMode(PString const&, int) override;
  void OnSetConfigurationChanged() override;
  void OnSetPanelReset(PString const&) override;
  void OnGetContactGroups(PString const&) override;
  void OnGetContacts(PString const&) override;
  // The second string is a non-const reference, so the caller needs a named PString, not a
  // temporary, and must allow for its text being changed.
  void OnFindContacts(PString const&, PString&) override;
  void OnSetPassword(PString) override;
  void OnModifyContactGroups(PString const&, int, PString, ModifType) override;
  void OnModifyContact(PString const&, PString, ModifType) override;
  // Differs from the overload above by argument count. Both are declared because overriding only
  // one would hide the other from calls made through CPanelUIMgr.
  void OnModifyContact(PString const&, int, int, ModifType) override;
  // The two 64-bit numbers stand side by side with the same type, so the compiler accepts them in
  // either order.
  void OnSendInvite(PString const&, int, uint64_t, uint64_t, uint32_t, ConferenceStatus) override;
  void OnSendChatMsg(PString const&, PString&, uint64_t, uint64_t) override;
  void OnRequestVolume(PString const&, int) override;
  void OnStartRingCall(PString const&, int) override;
  // Takes no token or device, so it cannot single out one sound; the engine's StopSound has the
  // same form.
  void OnStopRingCall() override;
  void OnPlayAudioFile(PString const&) override;
  // The engine's StartLoopBackCall takes the record device first and the play device second. Both
  // are strings, so a swapped pair goes unnoticed until the sound is tried.
  void OnStartLoopBackCall(PString const&, PString const&) override;
  void OnStopLoopBackCall() override;
  void OnStartWavCall(PString const&, int) override;
  void OnStopWavCall() override;
  PString OnGetIVRCallToken() override;
  PString OnGetQntCallToken() override;
  int OnUICanExitNow() override;
  int OnGetICMode(PString const&) override;
  void OnSetOnlineUserStatus(int) override;
  int OnGetOnlineUserStatus() override;
  // Hands out a raw pointer, as the engine's GetCallStatistics does. The type says nothing of
  // ownership or lifetime, so read it at once rather than storing or deleting it.
  DrovetStatistics* OnGetStatistics(PString const&) override;
  PStringArray OnGetHistory(PString const&) override;
  void OnAddHistory(PString const&, PString const&) override;
  void OnClearHistory(PString const&) override;
  // Chat history is addressed by a string and a 64-bit number together, the same pair
  // OnGetChatHistory takes; OnClearHistory works on the string alone.
  void OnClearChatHistory(PString const&, uint64_t) override;
  void OnSetArchiveChat(int) override;
  int OnIsArchiveChat() override;
  PStringArray OnGetChatHistory(PString const&, uint64_t) override;
  void OnModifyPassword(PString const&, PString, PString) override;
  void OnGetAvailableChannels(PString const&) override;
  void OnGetChannelContacts(PString const&) override;
  void OnGetChannelConfigurations(PString const&) override;
  void OnGetChannelConferences(PString const&, int, uint32_t) override;
  void OnAddChannelToConfiguration(PString const&, uint32_t, int, int, int, PString const&) override;
  void OnDeleteChannelFromConfiguration(PString const&, uint32_t) override;
  // The longer form adds two numbers and a string to the channel number. Dropping those arguments
  // still compiles and selects the other overload, with a different scope.
  void OnDeleteChannelFromConfiguration(PString const&, uint32_t, int, int, PString const&) override;
  int OnDisconnectChannelConnections(PString const&, uint32_t) override;
  void OnSetPortAutoConnect(PString const&, int, int, bool) override;
  // Four ints in a row give no protection against a wrong order; OnConnectAllPort has the same
  // list, so a mistyped name compiles as well.
  void OnConnectPort(int, int, int, int) override;
  void OnConnectAllPort(int, int, int, int) override;
  int OnCreateChannel(uint32_t, PString const&, PString const&, PString const&, int, PString const&, int) override;
  int OnUpdateChannel(uint32_t, int, int, int, int, int) override;
  void OnRefreshInterfaceInfo(int) override;
  int OnUpdateTrunkhostConference(uint32_t, uint64_t, int) override;
  int OnDestroyTrunkhostConnection(uint32_t) override;
  void OnCloseAllChannelConnections() override;
  int OnGetInterfaceListSize() override;
  // The argument is unsigned while OnGetCurrentInterfaceIdx returns a signed int. A negative index
  // passed straight on would wrap, -1 becoming 4294967295.
  CInterfaceInfo* OnGetInterfaceInfo(uint32_t) override;
  int OnGetCurrentInterfaceIdx(int) override;
  int OnGetChannelCount(ChannelSelection, Trunkhost_ConnectionStatus) override;
  int OnIsTrunkhostEnabled() override;
  int OnIsInterfaceEnabled() override;
  Trunkhost_ConnectionStatus OnGetChannelConnectionStatus(uint32_t) override;
  int OnIsTrunkhostStarted() override;
  FCGlobals::trunkhoststatus_t OnGetTrunkhostStatus() override;
  void OnStartTrunkhost() override;
  void OnStopTrunkhost() override;
  void OnConnectToTrunkhost() override;
  int OnGetTrunkhostConnectionStep(uint32_t) override;
  void OnDisconnectFromTrunkhost() override;
  void OnRequestTrunkhostConnectionList() override;
  void OnSetDefaultIFBConf(uint64_t) override;
  uint64_t OnGetDefaultIFBConf() override;
  void OnSetAutoJoinIFB(int) override;
  int OnIsAutoJoinIFB() override;
  void OnSetIFBMode(FCGlobals::ifbmode_t) override;
  void OnSetOnAirStatus(int) override;
  int OnGetOnAirStatus() override;
  int OnIsRunningMultipeInstances() override;
  PString OnGetMosID() override;
  LogoffReason OnGetLastLogoffReason() override;

 protected:
  // Returns a modifiable reference from a const method, so getters and setters can share it. Being
  // protected, it is open to derived classes but not to the GUI.
  PelmarinConfig& Config() const;

 private:
  // Has no default value, so any further constructor must set it; a request made through an unset
  // pointer would be undefined behaviour.
  CSoftPanel* m_core;
};
