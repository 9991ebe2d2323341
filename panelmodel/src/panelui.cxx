// CPanelUI: window operations, requests forwarding to the UI API, and the
// default (empty) callbacks.
#include <panelmodel/panelui.h>
#include <panelmodel/uiapi.h>

#include <basekit/fcLogger.h>

// Passes panel requests on to one CUIApi object and supplies do-nothing defaults for the callbacks
// that travel the other way. Each request method makes a single call through m_pUIApi on the
// caller's thread and hands back what that call returns, so results, failures and delays all come
// from the API object. The pointer starts as null and is set by Create; no request method tests
// it, so Create must run first with a valid object. Error reports reach a panel by another route:
// MessageProcessor calls OnReceiveErrorMessage from its own thread.
CPanelUI::CPanelUI() : m_pUIApi(nullptr) {}

// The body releases nothing by hand, and m_pUIApi is not deleted here, so the API object's
// lifetime belongs to whoever passed it to Create. A panel registered with MessageProcessor::Init
// must be passed to Unbind before it is destroyed, because the message thread calls through a raw
// pointer.
CPanelUI::~CPanelUI() = default;

// Binds the panel to the API object that later requests go to. A second call simply replaces the
// pointer. The result is 1 whatever is passed, null included, so it tells the caller nothing about
// whether requests can be made.
int CPanelUI::Create(CUIApi* api)
{
  // A plain store without a lock: finish it before another thread issues requests on this panel.
  // The object must stay alive for as long as requests can arrive, since no copy of it is made.
  m_pUIApi = api;
  return 1;
}

// Both sizes are dropped, so calling this on the base class changes no state and resizes nothing.
void CPanelUI::AX_SetSize(int, int) {}

// The window handle is ignored and no window is opened at this level. Callers get the success
// value 1 for any handle, a null one included.
int CPanelUI::Launch(PanelWindowHandle)
{
  return 1;
}

// Closing does not clear m_pUIApi, so requests made after this call still reach the API object.
void CPanelUI::AX_OnClose() {}

// ---------------------------------------------------------------------------
// Requests

PString CPanelUI::Login2IVR(PString a0, PString a1, int a2)
{
  // The string that comes back is not stored in the panel. A caller that needs it later has to
  // keep it, as no member here can return it again.
  return m_pUIApi->OnLogin2IVR(a0, a1, a2);
}
PString CPanelUI::Login2Quintar(int a0)
{
  return m_pUIApi->OnLogin2Quintar(a0);
}
void CPanelUI::LogoffIVR(PString const& a0)
{
  m_pUIApi->OnLogoffIVR(a0);
}
void CPanelUI::LogoffQuintar(PString const& a0)
{
  m_pUIApi->OnLogoffQuintar(a0);
}
void CPanelUI::RequestConfList(PString const& a0)
{
  m_pUIApi->OnRequestConfList(a0);
}
void CPanelUI::SetConfUpdate(PString const& a0, uint64_t a1, int a2)
{
  // a1 is 64 bits wide here and in the API call. Holding it in a 32-bit variable on the way would
  // lose the upper half: 4294967297 would arrive as 1.
  m_pUIApi->OnSetConfUpdate(a0, a1, a2);
}
void CPanelUI::KeyStatusChanged(PString const& a0, int a1, int a2, int a3, PString a4)
{
  m_pUIApi->OnKeyStatusChanged(a0, a1, a2, a3, a4);
}
void CPanelUI::StartDial(PString const& a0)
{
  // Logged before the call, so the trace shows the request even when the API call blocks or does
  // not return normally.
  FCLOG(8, "[UI][API]OnStartDial");
  m_pUIApi->OnStartDial(a0);
}
void CPanelUI::Dial(PString const& a0, int a1)
{
  m_pUIApi->OnDial(a0, a1);
}
void CPanelUI::StopDial(PString const& a0)
{
  m_pUIApi->OnStopDial(a0);
}
void CPanelUI::DialExtension(PString const& a0, PString a1)
{
  m_pUIApi->OnDialExtension(a0, a1);
}
void CPanelUI::RequestVolume(PString const& a0, int a1)
{
  m_pUIApi->OnRequestVolume(a0, a1);
}
// Ends in OnVolumeChanged, not in a method named after this one, which matters when searching for
// the receiving side. The two integers keep their order and no range check is made.
void CPanelUI::SetVolume(PString const& a0, int a1, int a2)
{
  m_pUIApi->OnVolumeChanged(a0, a1, a2);
}
// The number comes second and the flag third. Since int and bool convert to each other silently, a
// swapped call still compiles: SetLocalGain(a0, true, 5) would forward a1 = 1 and a2 = true,
// losing the 5.
bool CPanelUI::SetLocalGain(PString const& a0, int a1, bool a2)
{
  return m_pUIApi->OnSetLocalGain(a0, a1, a2);
}
// The flag is the second argument here but the third in SetLocalGain. The int result is returned
// as it comes, with no clamping.
int CPanelUI::GetLocalGain(PString const& a0, bool a1)
{
  return m_pUIApi->OnGetLocalGain(a0, a1);
}
// a1, a2 and a3 are outputs, passed by reference straight to the API. Nothing is written to them
// here, so set them beforehand if they may be read after a false result.
bool CPanelUI::GetLocalVolumeStatistics(PString const& a0, unsigned int& a1, unsigned int& a2, unsigned int& a3,
                                        bool a4)
{
  return m_pUIApi->OnGetLocalVolumeStatistics(a0, a1, a2, a3, a4);
}
// Flag first, number second, the reverse of SetLocalGain. Copying that order compiles but changes
// the values: SetLocalMute(a0, 5, true) forwards a1 = true and a2 = 1.
bool CPanelUI::SetLocalMute(PString const& a0, bool a1, int a2)
{
  return m_pUIApi->OnSetLocalMute(a0, a1, a2);
}
// Takes an int where SetLocalMute has its flag, and that int corresponds in type to the last
// argument of SetLocalMute. Pass the number here, not the mute state.
bool CPanelUI::IsLocalMute(PString const& a0, int a1)
{
  return m_pUIApi->OnIsLocalMute(a0, a1);
}
void CPanelUI::GetContactGroups(PString const& a0)
{
  m_pUIApi->OnGetContactGroups(a0);
}
void CPanelUI::GetContacts(PString const& a0)
{
  FCLOG(4, "GetContacts( )");
  m_pUIApi->OnGetContacts(a0);
}
// a1 is a non-const reference that goes on to the API, so the caller needs a named PString, and
// its content can differ after the call. Pass a copy if the original text is still needed.
void CPanelUI::FindContacts(PString const& a0, PString& a1)
{
  m_pUIApi->OnFindContacts(a0, a1);
}
PString CPanelUI::GetLastLoginName()
{
  return m_pUIApi->OnGetLastLoginName();
}
int CPanelUI::UICanExitNow()
{
  return m_pUIApi->OnUICanExitNow();
}
// Takes two strings, unlike the device setters below, which take a string and a flag. Nothing in
// those setters calls this method, so a caller that wants both effects must make both calls.
void CPanelUI::ReloadSoundDevice(PString const& a0, PString const& a1)
{
  m_pUIApi->OnReloadSoundDevice(a0, a1);
}
PStringArray CPanelUI::GetPlayerSoundDevices()
{
  return m_pUIApi->OnGetPlayerSoundDevices();
}
PString CPanelUI::GetSelectedPlayerSoundDevice(bool a0)
{
  return m_pUIApi->OnGetSelectedPlayerSoundDevice(a0);
}
void CPanelUI::SetPlayerSoundDevice(PString a0, bool a1)
{
  m_pUIApi->OnSetPlayerSoundDevice(a0, a1);
}
PStringArray CPanelUI::GetRecorderSoundDevices()
{
  return m_pUIApi->OnGetRecorderSoundDevices();
}
PString CPanelUI::GetSelectedRecorderSoundDevice(bool a0)
{
  return m_pUIApi->OnGetSelectedRecorderSoundDevice(a0);
}
void CPanelUI::SetRecorderSoundDevice(PString a0, bool a1)
{
  m_pUIApi->OnSetRecorderSoundDevice(a0, a1);
}
PString CPanelUI::GetSelectedRingDevice(bool a0)
{
  return m_pUIApi->OnGetSelectedRingDevice(a0);
}
void CPanelUI::SetRingDevice(PString a0, bool a1)
{
  m_pUIApi->OnSetRingDevice(a0, a1);
}
// Returns the API's int unchanged instead of reducing it to true or false. Test it against zero,
// not against 1.
int CPanelUI::SelectedPlayerSoundDeviceExists()
{
  return m_pUIApi->OnSelectedPlayerSoundDeviceExists();
}
int CPanelUI::SelectedRecorderSoundDeviceExists()
{
  return m_pUIApi->OnSelectedRecorderSoundDeviceExists();
}
int CPanelUI::SelectedRingDeviceExists()
{
  return m_pUIApi->OnSelectedRingDeviceExists();
}
PString CPanelUI::GetPlayerHandsFreeDevice(bool a0)
{
  return m_pUIApi->OnGetPlayerHandsFreeDevice(a0);
}
void CPanelUI::SetPlayerHandsFreeDevice(PString a0, bool a1)
{
  m_pUIApi->OnSetPlayerHandsFreeDevice(a0, a1);
}
PString CPanelUI::GetRecorderHandsFreeDevice(bool a0)
{
  return m_pUIApi->OnGetRecorderHandsFreeDevice(a0);
}
void CPanelUI::SetRecorderHandsFreeDevice(PString a0, bool a1)
{
  m_pUIApi->OnSetRecorderHandsFreeDevice(a0, a1);
}
void CPanelUI::SetUseHandsFree(int a0)
{
  m_pUIApi->OnSetUseHandsFree(a0);
}
int CPanelUI::GetUseHandsFree()
{
  return m_pUIApi->OnGetUseHandsFree();
}
int CPanelUI::GetCodecFrameSize()
{
  return m_pUIApi->OnGetCodecFrameSize();
}
void CPanelUI::SetCodecFrameSize(int a0)
{
  m_pUIApi->OnSetCodecFrameSize(a0);
}
PString CPanelUI::GetCodec()
{
  return m_pUIApi->OnGetCodec();
}
void CPanelUI::SetCodec(PString const& a0)
{
  m_pUIApi->OnSetCodec(a0);
}
unsigned int CPanelUI::GetMaxJitter()
{
  return m_pUIApi->OnGetMaxJitter();
}
// The two limits are read by separate calls with no lock held here, so a SetJitterRange from
// another thread may fall between them and give a pair that was never set together.
unsigned int CPanelUI::GetMinJitter()
{
  return m_pUIApi->OnGetMinJitter();
}
// Neither value is checked and they are not swapped if out of order, so (200, 20) is forwarded
// just like (20, 200). Both are unsigned: a negative int such as -1 turns into 4294967295 before
// it gets here.
void CPanelUI::SetJitterRange(unsigned int a0, unsigned int a1)
{
  m_pUIApi->OnSetJitterRange(a0, a1);
}
int CPanelUI::IsMediaIpEnabled()
{
  return m_pUIApi->OnIsMediaIpEnabled();
}
void CPanelUI::EnableMediaIp(int a0)
{
  m_pUIApi->OnEnableMediaIp(a0);
}
PString CPanelUI::GetLoginServer()
{
  return m_pUIApi->OnGetLoginServer();
}
void CPanelUI::SetLoginServer(PString const& a0)
{
  m_pUIApi->OnSetLoginServer(a0);
}
PString CPanelUI::GetMediaServer()
{
  return m_pUIApi->OnGetMediaServer();
}
void CPanelUI::SetMediaServer(PString const& a0)
{
  m_pUIApi->OnSetMediaServer(a0);
}
unsigned int CPanelUI::GetServerPort()
{
  return m_pUIApi->OnGetServerPort();
}
// No port range is enforced at this level: 70000 is passed on just as 5000 is. Validate input
// before calling.
void CPanelUI::SetServerPort(unsigned int a0)
{
  m_pUIApi->OnSetServerPort(a0);
}
unsigned int CPanelUI::GetTraceLevel()
{
  return m_pUIApi->OnGetTraceLevel();
}
void CPanelUI::SetTraceLevel(unsigned int a0)
{
  m_pUIApi->OnSetTraceLevel(a0);
}
void CPanelUI::SetAutoConnect(int a0)
{
  m_pUIApi->OnSetAutoConnect(a0);
}
int CPanelUI::IsAutoConnect()
{
  return m_pUIApi->OnIsAutoConnect();
}
SilenceDetectMode CPanelUI::GetSilenceDetectMode()
{
  return m_pUIApi->OnGetSilenceDetectMode();
}
void CPanelUI::SetSilenceDetectMode(SilenceDetectMode a0)
{
  m_pUIApi->OnSetSilenceDetectMode(a0);
}
int CPanelUI::GetLPLevel()
{
  return m_pUIApi->OnGetLPLevel();
}
void CPanelUI::SetLPLevel(int a0)
{
  m_pUIApi->OnSetLPLevel(a0);
}
unsigned int CPanelUI::GetEchoTail()
{
  return m_pUIApi->OnGetEchoTail();
}
void CPanelUI::SetEchoTail(unsigned int a0)
{
  m_pUIApi->OnSetEchoTail(a0);
}
int CPanelUI::IsEchoCancelEnabled()
{
  return m_pUIApi->OnIsEchoCancelEnabled();
}
void CPanelUI::EnableEchoCancel(int a0)
{
  m_pUIApi->OnEnableEchoCancel(a0);
}
int CPanelUI::IsTalkLatchEnabled()
{
  return m_pUIApi->OnIsTalkLatchEnabled();
}
void CPanelUI::EnableTalkLatch(int a0)
{
  m_pUIApi->OnEnableTalkLatch(a0);
}
int CPanelUI::IsAGCEnabled()
{
  return m_pUIApi->OnIsAGCEnabled();
}
void CPanelUI::EnableAGC(int a0)
{
  m_pUIApi->OnEnableAGC(a0);
}
int CPanelUI::IsNoiseFilterEnabled()
{
  return m_pUIApi->OnIsNoiseFilterEnabled();
}
void CPanelUI::EnableNoiseFilter(int a0)
{
  m_pUIApi->OnEnableNoiseFilter(a0);
}
void CPanelUI::SetEncryption(EncryptionMode a0)
{
  m_pUIApi->OnSetEncryption(a0);
}
EncryptionMode CPanelUI::GetEncryption()
{
  return m_pUIApi->OnGetEncryption();
}
void CPanelUI::SetAutoAnswerMode(AutoAnswerMode a0)
{
  m_pUIApi->OnSetAutoAnswerMode(a0);
}
AutoAnswerMode CPanelUI::GetAutoAnswerMode()
{
  return m_pUIApi->OnGetAutoAnswerMode();
}
void CPanelUI::SetVoipNetworkTimeout(unsigned int a0)
{
  m_pUIApi->OnSetVoipNetworkTimeout(a0);
}
unsigned int CPanelUI::GetVoipNetworkTimeout()
{
  return m_pUIApi->OnGetVoipNetworkTimeout();
}
void CPanelUI::SetSecondaryDeviceAvailable(int a0)
{
  m_pUIApi->OnSetSecondaryDeviceAvailable(a0);
}
int CPanelUI::IsSecondayDeviceAvailable()
{
  return m_pUIApi->OnIsSecondayDeviceAvailable();
}
void CPanelUI::SetPanelReset(PString const& a0)
{
  m_pUIApi->OnSetPanelReset(a0);
}
void CPanelUI::SetICMode(PString const& a0, int a1)
{
  m_pUIApi->OnSetICMode(a0, a1);
}
int CPanelUI::GetICMode(PString const& a0)
{
  return m_pUIApi->OnGetICMode(a0);
}
int CPanelUI::IsAutoAnswerContact(uint32_t a0)
{
  return m_pUIApi->OnIsAutoAnswerContact(a0);
}
void CPanelUI::SetConfigurationChanged()
{
  m_pUIApi->OnSetConfigurationChanged();
}
unsigned int CPanelUI::GetIdleTime()
{
  return m_pUIApi->OnGetIdleTime();
}
unsigned int CPanelUI::GetConfigIdleTime()
{
  return m_pUIApi->OnGetConfigIdleTime();
}
int CPanelUI::IsAutoLogin()
{
  return m_pUIApi->OnIsAutoLogin();
}
void CPanelUI::SetAutoLogin(int a0)
{
  m_pUIApi->OnSetAutoLogin(a0);
}
PString CPanelUI::GetPassword()
{
  return m_pUIApi->OnGetPassword();
}
void CPanelUI::SetPassword(PString a0)
{
  m_pUIApi->OnSetPassword(a0);
}
void CPanelUI::ModifyContactGroups(PString const& a0, int a1, PString a2, ModifType a3)
{
  m_pUIApi->OnModifyContactGroups(a0, a1, a2, a3);
}
// Overload with two integers, four arguments in all. The argument count picks between this and the
// string overload below, and each goes to the OnModifyContact overload with the same shape, so a
// change to one signature needs its partner in CUIApi changed too.
void CPanelUI::ModifyContact(PString const& a0, int a1, int a2, ModifType a3)
{
  m_pUIApi->OnModifyContact(a0, a1, a2, a3);
}
// Takes a string in place of the two integers. It is not built on the overload above, so logic
// added there does not run for this one.
void CPanelUI::ModifyContact(PString const& a0, PString a1, ModifType a2)
{
  m_pUIApi->OnModifyContact(a0, a1, a2);
}
void CPanelUI::SetStatus(PString const& a0, FCGlobals::clienttype_t a1, int a2)
{
  m_pUIApi->OnSetStatus(a0, a1, a2);
}
// a2 and a3 are both 64-bit and stand side by side, so the compiler cannot notice if they are
// exchanged. Keep their order the same along the whole chain.
void CPanelUI::SendInvite(PString const& a0, int a1, uint64_t a2, uint64_t a3, uint32_t a4, ConferenceStatus a5)
{
  m_pUIApi->OnSendInvite(a0, a1, a2, a3, a4, a5);
}
void CPanelUI::StartRingCall(PString const& a0, int a1)
{
  m_pUIApi->OnStartRingCall(a0, a1);
}
void CPanelUI::StopRingCall()
{
  m_pUIApi->OnStopRingCall();
}
void CPanelUI::PlayAudioFile(PString const& a0)
{
  m_pUIApi->OnPlayAudioFile(a0);
}
void CPanelUI::StartLoopBackCall(PString const& a0, PString const& a1)
{
  m_pUIApi->OnStartLoopBackCall(a0, a1);
}
void CPanelUI::StopLoopBackCall()
{
  m_pUIApi->OnStopLoopBackCall();
}
void CPanelUI::StartWavCall(PString const& a0, int a1)
{
  m_pUIApi->OnStartWavCall(a0, a1);
}
void CPanelUI::StopWavCall()
{
  m_pUIApi->OnStopWavCall();
}
// Hands out the API's raw pointer, null included. The panel neither owns nor frees it, so check it
// before use.
DrovetStatistics* CPanelUI::GetStatistics(PString const& a0)
{
  return m_pUIApi->OnGetStatistics(a0);
}
void CPanelUI::GetPreferences(PString const& a0)
{
  m_pUIApi->OnGetPreferences(a0);
}
void CPanelUI::AddHistory(PString const& a0, PString const& a1)
{
  m_pUIApi->OnAddHistory(a0, a1);
}
void CPanelUI::ClearHistory(PString const& a0)
{
  m_pUIApi->OnClearHistory(a0);
}
void CPanelUI::ClearChatHistory(PString const& a0, uint64_t a1)
{
  m_pUIApi->OnClearChatHistory(a0, a1);
}
void CPanelUI::SetArchiveChat(int a0)
{
  m_pUIApi->OnSetArchiveChat(a0);
}
int CPanelUI::IsArchiveChat()
{
  return m_pUIApi->OnIsArchiveChat();
}
void CPanelUI::SetAdvancedMode(int a0)
{
  m_pUIApi->OnSetAdvancedMode(a0);
}
int CPanelUI::IsAdvancedMode()
{
  return m_pUIApi->OnIsAdvancedMode();
}
int CPanelUI::IsDebugMode()
{
  return m_pUIApi->OnIsDebugMode();
}
void CPanelUI::SetBandwidth(int a0)
{
  m_pUIApi->OnSetBandwidth(a0);
}
int CPanelUI::GetBandwidth()
{
  return m_pUIApi->OnGetBandwidth();
}
PString CPanelUI::GetProductUpdateVersion()
{
  return m_pUIApi->OnGetProductUpdateVersion();
}
PString CPanelUI::GetProductUpdateUrl()
{
  return m_pUIApi->OnGetProductUpdateUrl();
}
PString CPanelUI::GetProductTitleBar()
{
  return m_pUIApi->OnGetProductTitleBar();
}
PString CPanelUI::GetProductName()
{
  return m_pUIApi->OnGetProductName();
}
PString CPanelUI::GetProductDesc()
{
  return m_pUIApi->OnGetProductDesc();
}
PString CPanelUI::GetManufacturerName()
{
  return m_pUIApi->OnGetManufacturerName();
}
PString CPanelUI::GetAboutVersion()
{
  return m_pUIApi->OnGetAboutVersion();
}
PString CPanelUI::GetWebsite()
{
  return m_pUIApi->OnGetWebsite();
}
PString CPanelUI::GetFromConfigFile(PString a0, PString a1, PString a2)
{
  return m_pUIApi->OnGetFromConfigFile(a0, a1, a2);
}
void CPanelUI::SetToConfigFile(PString a0, PString a1, PString a2)
{
  m_pUIApi->OnSetToConfigFile(a0, a1, a2);
}
void CPanelUI::ModifyPassword(PString const& a0, PString a1, PString a2)
{
  m_pUIApi->OnModifyPassword(a0, a1, a2);
}
// Only asks; the panel keeps no flag of its own and does not reset anything after reading. Reading
// and ResetConfigChangedFlags are separate calls with no lock held here, so a change made between
// them may be missed by a caller that handles only what it saw first.
int CPanelUI::HasConnectionConfigChanged()
{
  return m_pUIApi->OnHasConnectionConfigChanged();
}
void CPanelUI::ResetConfigChangedFlags()
{
  m_pUIApi->OnResetConfigChangedFlags();
}
void CPanelUI::ResetSoundChannelConfigChangedFlags()
{
  m_pUIApi->OnResetSoundChannelConfigChangedFlags();
}
// Goes to a different API query from HasConnectionConfigChanged and has its own reset call. A
// caller interested in both kinds of change has to ask twice.
int CPanelUI::HasSoundChannelConfigChanged()
{
  return m_pUIApi->OnHasSoundChannelConfigChanged();
}
PString CPanelUI::GetCopyRight()
{
  return m_pUIApi->OnGetCopyRight();
}
// The API methods behind this pair end in Level, while the panel's names do not. The IVR and QNT
// pairs reach separate API methods, so setting one does not call the setter of the other.
int CPanelUI::GetIVRSoundChannelBuffer()
{
  return m_pUIApi->OnGetIVRSoundChannelBufferLevel();
}
void CPanelUI::SetIVRSoundChannelBuffer(int a0)
{
  m_pUIApi->OnSetIVRSoundChannelBufferLevel(a0);
}
int CPanelUI::GetQNTSoundChannelBuffer()
{
  return m_pUIApi->OnGetQNTSoundChannelBufferLevel();
}
void CPanelUI::SetQNTSoundChannelBuffer(int a0)
{
  m_pUIApi->OnSetQNTSoundChannelBufferLevel(a0);
}
int CPanelUI::IsCodecSimpleMode()
{
  return m_pUIApi->OnIsCodecSimpleMode();
}
void CPanelUI::SetCodecSimpleMode(int a0)
{
  m_pUIApi->OnSetCodecSimpleMode(a0);
}
uint64_t CPanelUI::GetNewConferenceId()
{
  return m_pUIApi->GetNewConferenceId();
}
// Narrows a 64-bit address to a 32-bit contact id by asking the API. A cast is no substitute: it
// would just keep the low 32 bits, making 4294967297 and 1 look the same.
uint32_t CPanelUI::FindContactIdFromAddress(uint64_t a0)
{
  return m_pUIApi->FindContactIdFromAddress(a0);
}
void CPanelUI::SetOnlineUserStatus(int a0)
{
  m_pUIApi->OnSetOnlineUserStatus(a0);
}
int CPanelUI::GetOnlineUserStatus()
{
  return m_pUIApi->OnGetOnlineUserStatus();
}
PString CPanelUI::GetUserDataPath()
{
  return m_pUIApi->OnGetUserDataPath();
}
int CPanelUI::GetQntFrameSize()
{
  return m_pUIApi->OnGetQntFrameSize();
}
NetworkType CPanelUI::GetQntNetworkType()
{
  return m_pUIApi->OnGetQntNetworkType();
}
// Unlike most setters here it returns an int from the API, so a caller can look at the outcome
// instead of assuming that the value was taken.
int CPanelUI::SetQntNetworkType(NetworkType a0)
{
  return m_pUIApi->OnSetQntNetworkType(a0);
}
void CPanelUI::ResetQntConfigChangedFlags()
{
  m_pUIApi->OnResetQntConfigChangedFlags();
}
int CPanelUI::HasQntConnectionConfigChanged()
{
  return m_pUIApi->OnHasQntConnectionConfigChanged();
}
PString CPanelUI::GetQntMediaServer()
{
  return m_pUIApi->OnGetQntMediaServer();
}
PString CPanelUI::GetQntLoginServer()
{
  return m_pUIApi->OnGetQntLoginServer();
}
PString CPanelUI::GetQntLoginName()
{
  return m_pUIApi->OnGetQntLoginName();
}
int CPanelUI::IsQuintarEnable()
{
  return m_pUIApi->OnIsQuintarEnable();
}
void CPanelUI::GetAvailableChannels(PString const& a0)
{
  m_pUIApi->OnGetAvailableChannels(a0);
}
void CPanelUI::GetChannelContacts(PString const& a0)
{
  m_pUIApi->OnGetChannelContacts(a0);
}
void CPanelUI::GetChannelConfigurations(PString const& a0)
{
  m_pUIApi->OnGetChannelConfigurations(a0);
}
void CPanelUI::GetChannelConferences(PString const& a0, int a1, uint32_t a2)
{
  m_pUIApi->OnGetChannelConferences(a0, a1, a2);
}
void CPanelUI::AddChannelToConfiguration(PString const& a0, uint32_t a1, int a2, int a3, int a4, PString const& a5)
{
  m_pUIApi->OnAddChannelToConfiguration(a0, a1, a2, a3, a4, a5);
}
void CPanelUI::SetPortAutoConnect(PString const& a0, int a1, int a2, bool a3)
{
  m_pUIApi->OnSetPortAutoConnect(a0, a1, a2, a3);
}
// Needs just the caller string and a 32-bit number. The longer overload reaches its own API
// overload, so neither passes through the other and a change to both paths must be made twice.
void CPanelUI::DeleteChannelFromConfiguration(PString const& a0, uint32_t a1)
{
  m_pUIApi->OnDeleteChannelFromConfiguration(a0, a1);
}
void CPanelUI::DeleteChannelFromConfiguration(PString const& a0, uint32_t a1, int a2, int a3, PString const& a4)
{
  m_pUIApi->OnDeleteChannelFromConfiguration(a0, a1, a2, a3, a4);
}
// Asks the API through a different lookup from GetChannelAvailableData, though both take a 32-bit
// number and return the same pointer type. An answer from one says nothing about the other; check
// each pointer for null.
CChannelItem* CPanelUI::GetChannelContactData(uint32_t a0)
{
  return m_pUIApi->GetChannelContactData(a0);
}
int CPanelUI::IsTrunkhostStarted()
{
  return m_pUIApi->OnIsTrunkhostStarted();
}
int CPanelUI::IsTrunkhostLocalDisable()
{
  return m_pUIApi->OnIsTrunkhostLocalDisable();
}
FCGlobals::trunkhoststatus_t CPanelUI::GetTrunkhostStatus()
{
  return m_pUIApi->OnGetTrunkhostStatus();
}
void CPanelUI::StopTrunkhost()
{
  m_pUIApi->OnStopTrunkhost();
}
void CPanelUI::ConnectToTrunkhost()
{
  m_pUIApi->OnConnectToTrunkhost();
}
void CPanelUI::DisconnectFromTrunkhost()
{
  m_pUIApi->OnDisconnectFromTrunkhost();
}
void CPanelUI::RefreshInterfaceInfo(int a0)
{
  m_pUIApi->OnRefreshInterfaceInfo(a0);
}
CChannelItem* CPanelUI::GetChannelAvailableData(uint32_t a0)
{
  return m_pUIApi->GetChannelAvailableData(a0);
}
int CPanelUI::CreateChannel(uint32_t a0, PString const& a1, PString const& a2, PString const& a3, int a4,
                            PString const& a5, int a6)
{
  return m_pUIApi->OnCreateChannel(a0, a1, a2, a3, a4, a5, a6);
}
// Five plain integers follow the number, so arguments in the wrong order compile without a
// warning. Compare calls with the CUIApi signature when adding or moving one.
int CPanelUI::UpdateChannel(uint32_t a0, int a1, int a2, int a3, int a4, int a5)
{
  return m_pUIApi->OnUpdateChannel(a0, a1, a2, a3, a4, a5);
}
int CPanelUI::GetTrunkhostConnectionStep(uint32_t a0)
{
  return m_pUIApi->OnGetTrunkhostConnectionStep(a0);
}
int CPanelUI::UpdateTrunkhostConference(uint32_t a0, uint64_t a1, int a2)
{
  return m_pUIApi->OnUpdateTrunkhostConference(a0, a1, a2);
}
int CPanelUI::DestroyTrunkhostConnection(uint32_t a0)
{
  return m_pUIApi->OnDestroyTrunkhostConnection(a0);
}
void CPanelUI::CloseAllChannelConnections()
{
  m_pUIApi->OnCloseAllChannelConnections();
}
void CPanelUI::SetTrunkhostLastSelectedInputDevice(PString const& a0)
{
  m_pUIApi->OnSetTrunkhostLastSelectedInputDevice(a0);
}
PString CPanelUI::GetTrunkhostLastSelectedInputDevice()
{
  return m_pUIApi->OnGetTrunkhostLastSelectedInputDevice();
}
void CPanelUI::SetTrunkhostLastSelectedOutputDevice(PString const& a0)
{
  m_pUIApi->OnSetTrunkhostLastSelectedOutputDevice(a0);
}
PString CPanelUI::GetTrunkhostLastSelectedOutputDevice()
{
  return m_pUIApi->OnGetTrunkhostLastSelectedOutputDevice();
}
int CPanelUI::GetInterfaceListSize()
{
  return m_pUIApi->OnGetInterfaceListSize();
}
// The parameter is unsigned while GetInterfaceListSize returns a signed int. A loop that counts
// down past zero would send 4294967295 instead of -1, and no bounds check stops it here.
CInterfaceInfo* CPanelUI::GetInterfaceInfo(uint32_t a0)
{
  return m_pUIApi->OnGetInterfaceInfo(a0);
}
void CPanelUI::ConnectPort(int a0, int a1, int a2, int a3)
{
  m_pUIApi->OnConnectPort(a0, a1, a2, a3);
}
// Has the same four int parameters as ConnectPort, so a call to the wrong one of the two compiles
// unnoticed. It does not loop over ConnectPort: the API gets one request.
void CPanelUI::ConnectAllPort(int a0, int a1, int a2, int a3)
{
  m_pUIApi->OnConnectAllPort(a0, a1, a2, a3);
}
int CPanelUI::GetChannelCount(ChannelSelection a0, Trunkhost_ConnectionStatus a1)
{
  return m_pUIApi->OnGetChannelCount(a0, a1);
}
int CPanelUI::IsTrunkhostEnabled()
{
  return m_pUIApi->OnIsTrunkhostEnabled();
}
int CPanelUI::IsInterfaceEnabled()
{
  return m_pUIApi->OnIsInterfaceEnabled();
}
Trunkhost_ConnectionStatus CPanelUI::GetChannelConnectionStatus(uint32_t a0)
{
  return m_pUIApi->OnGetChannelConnectionStatus(a0);
}
void CPanelUI::SetDefaultIFBConf(uint64_t a0)
{
  m_pUIApi->OnSetDefaultIFBConf(a0);
}
uint64_t CPanelUI::GetDefaultIFBConf()
{
  return m_pUIApi->OnGetDefaultIFBConf();
}
void CPanelUI::SetAutoJoinIFB(int a0)
{
  m_pUIApi->OnSetAutoJoinIFB(a0);
}
int CPanelUI::IsAutoJoinIFB()
{
  return m_pUIApi->OnIsAutoJoinIFB();
}
void CPanelUI::SetIFBMode(FCGlobals::ifbmode_t a0)
{
  m_pUIApi->OnSetIFBMode(a0);
}
void CPanelUI::SetOnAirStatus(int a0)
{
  m_pUIApi->OnSetOnAirStatus(a0);
}
int CPanelUI::GetOnAirStatus()
{
  return m_pUIApi->OnGetOnAirStatus();
}
int CPanelUI::IsRunningMultipeInstances()
{
  return m_pUIApi->OnIsRunningMultipeInstances();
}
PString CPanelUI::GetMosID()
{
  return m_pUIApi->OnGetMosID();
}
void CPanelUI::RequestTrunkhostConnectionList()
{
  m_pUIApi->OnRequestTrunkhostConnectionList();
}
LogoffReason CPanelUI::GetLastLogoffReason()
{
  return m_pUIApi->OnGetLastLogoffReason();
}
AutoAnswerContactArray CPanelUI::GetAutoAnswerContacts()
{
  return m_pUIApi->OnGetAutoAnswerContacts();
}
PStringArray CPanelUI::GetHistory(PString const& a0)
{
  return m_pUIApi->OnGetHistory(a0);
}
PStringArray CPanelUI::GetChatHistory(PString const& a0, uint64_t a1)
{
  return m_pUIApi->OnGetChatHistory(a0, a1);
}
// Takes a whole array, as GetAutoAnswerContacts returns one; this class has no method that sets a
// single contact.
void CPanelUI::SetAutoAnswerContacts(AutoAnswerContactArray a0)
{
  m_pUIApi->OnSetAutoAnswerContacts(a0);
}
// a1 is a modifiable reference, so a string literal cannot be passed, and the API may alter the
// caller's text. Keep a copy if the message is shown or stored after sending.
void CPanelUI::SendChatMsg(PString const& a0, PString& a1, uint64_t a2, uint64_t a3)
{
  FCLOG(8, "SendChatMsg");
  m_pUIApi->OnSendChatMsg(a0, a1, a2, a3);
}
void CPanelUI::StartTrunkhost()
{
  FCLOG(2, "CPanelUI::StartTrunkhost");
  m_pUIApi->OnStartTrunkhost();
}
// The conference id is 64-bit and the contact id 32-bit, in that order. Swapping them compiles,
// and a conference id of 4294967297 would be cut to contact 1.
ConferenceStatus CPanelUI::GetStatusOfParticipant(uint64_t confId, uint32_t contactId)
{
  return m_pUIApi->GetStatusOfParticipant(confId, contactId);
}
ConferenceStatus CPanelUI::GetStatusOnConference(uint64_t confId)
{
  return m_pUIApi->GetStatusOnConference(confId);
}
// The panel takes no lock itself and releases none on return; that is left to the API and the
// caller. Pair the call with UnlockConfList using the same caller and mode, on early exits as
// well, and do not use the list pointer after that.
FCSearchList* CPanelUI::GetParticipantListWithLock(PString const& caller, uint64_t confId, PrivacyMode mode)
{
  return m_pUIApi->GetParticipantListWithLock(caller, confId, mode);
}
FCSearchList* CPanelUI::GetParticipantPendingListWithLock(PString const& caller, uint64_t confId, PrivacyMode mode)
{
  return m_pUIApi->GetParticipantPendingListWithLock(caller, confId, mode);
}
// Needs the caller and mode handed to the list request, because the panel does not remember them
// and cannot fill them in.
void CPanelUI::UnlockConfList(PString const& caller, PrivacyMode mode)
{
  m_pUIApi->UnlockConfList(caller, mode);
}
uint64_t CPanelUI::GetICTalkConfId(uint64_t id)
{
  return m_pUIApi->GetICTalkConfId(id);
}
uint64_t CPanelUI::GetICListenConfId(uint64_t id)
{
  return m_pUIApi->GetICListenConfId(id);
}
int CPanelUI::GetContactConnectionStatus(uint32_t contactId)
{
  return m_pUIApi->GetContactConnectionStatus(contactId);
}
int CPanelUI::GetContactICMode(uint32_t contactId)
{
  return m_pUIApi->GetContactICMode(contactId);
}
// Returns an object, not a pointer as GetConferenceData and GetParticipantData do, so an unknown
// contact cannot show up as null. Check IsInContactList first if that matters.
CContactItem CPanelUI::GetContactData(uint32_t contactId)
{
  return m_pUIApi->GetContactData(contactId);
}
CKeyItem* CPanelUI::GetConferenceData(uint64_t confId)
{
  return m_pUIApi->GetConferenceData(confId);
}
CParticipantItem* CPanelUI::GetParticipantData(uint64_t confId, uint32_t contactId)
{
  return m_pUIApi->GetParticipantData(confId, contactId);
}
ContactGroupList CPanelUI::GetContactGroupList()
{
  return m_pUIApi->GetContactGroupList();
}
int CPanelUI::GetAvailableChannelListSize(PString const& caller)
{
  return m_pUIApi->GetAvailableChannelListSize(caller);
}
CChannelItem* CPanelUI::GetFirstAvailableChannel(PString const& caller)
{
  return m_pUIApi->GetFirstAvailableChannel(caller);
}
// No position is held in the panel, only the caller string is sent along. Begin with
// GetFirstAvailableChannel, pass the same string throughout, and stop on a null pointer.
CChannelItem* CPanelUI::GetNextAvailableChannel(PString const& caller)
{
  return m_pUIApi->GetNextAvailableChannel(caller);
}
// The index is signed and goes on unchecked. Compare it with GetAvailableChannelListSize for the
// same caller, bearing in mind that the list may change between the two calls.
CChannelItem* CPanelUI::GetAvailableChannel(PString const& caller, int index)
{
  return m_pUIApi->GetAvailableChannel(caller, index);
}
CPortConfigurationItem* CPanelUI::GetPortConfigurationData(PString const& caller, int direction, int portIndex)
{
  return m_pUIApi->GetPortConfigurationData(caller, direction, portIndex);
}
int CPanelUI::GetChannelIndex(uint32_t channelId)
{
  return m_pUIApi->GetChannelIndex(channelId);
}
int CPanelUI::IsInContactList(uint32_t contactId)
{
  return m_pUIApi->IsInContactList(contactId);
}
int CPanelUI::IsInChannelList(uint32_t channelId)
{
  return m_pUIApi->IsInChannelList(channelId);
}
PStringArray CPanelUI::GetIFBConferences()
{
  return m_pUIApi->GetIFBConferences();
}
FCGlobals::ifbmode_t CPanelUI::GetIFBMode()
{
  return m_pUIApi->GetIFBMode();
}
void CPanelUI::SetAutoReconnectingStatus(int status)
{
  m_pUIApi->SetAutoReconnectingStatus(status);
}
void CPanelUI::SetLogoffRequested(bool requested)
{
  // The API takes an int, so true is sent as 1 and false as 0. IsLogoffRequested returns the API's
  // int directly, without turning it back into a bool.
  m_pUIApi->SetLogOffRequested(requested ? 1 : 0);
}
int CPanelUI::IsLogoffRequested()
{
  return m_pUIApi->IsLogOffRequested();
}

// ---------------------------------------------------------------------------
// Callbacks: the defaults accept every push and do nothing.

CKeyItem* CPanelUI::OnCreateKey(uint64_t, PString, PString, FCGlobals::permission_t, int, int)
{
  // Null means that no key was made. Code that calls this must cope with null unless a derived
  // panel supplies an override that builds the item.
  return nullptr;
}
// Shorter overload of the callback above, with an int first instead of a 64-bit value. A derived
// class that declares only one of the two hides the other by C++ name lookup, so override both or
// add a using declaration.
CKeyItem* CPanelUI::OnCreateKey(int, PString, FCGlobals::permission_t)
{
  return nullptr;
}
void CPanelUI::OnUpdateVolume(PString const&, int, int) {}
// The item pointer is neither kept nor freed by this default, so ownership stays where it was.
void CPanelUI::OnUpdateWidget(CKeyItem*) {}
void CPanelUI::OnRcvUpdateConf(uint64_t, int) {}
void CPanelUI::OnClearedCall(PString const&, int) {}
void CPanelUI::OnDialStopped(PString const&) {}
void CPanelUI::OnDialStarted(PString const&) {}
// Not the target of StopDial, which calls the method of the same name on the CUIApi object.
// Overriding this one therefore does not intercept the panel's own request.
void CPanelUI::OnStopDial(PString const&) {}
void CPanelUI::OnPanelTypeRequest(PString const&) {}
void CPanelUI::OnConnected(PString const&) {}
void CPanelUI::OnDisconnecting(PString const&) {}
void CPanelUI::OnMatriceReset(PString const&) {}
void CPanelUI::OnReceiveConf(PString const&, int) {}
// Separate from the two-argument form above: neither default calls the other, so a panel that
// needs both kinds of notice must handle each.
void CPanelUI::OnReceiveConf(PString const&, uint64_t, PString, int, FCGlobals::permission_t, int, int) {}
void CPanelUI::OnReceiveConfUpdate(PString const&, uint64_t, uint32_t) {}
void CPanelUI::OnReceiveConfParticipant(PString const&, ConfParticipantType, uint64_t, uint64_t, int, PString, int, int)
{}
void CPanelUI::OnReceiveDialExtensionResponse(PString const&, int) {}
void CPanelUI::OnReceiveContactGroup(PString const&, int) {}
void CPanelUI::OnReceiveContactGroup(PString const&, int, uint32_t, PString, int, int) {}
void CPanelUI::OnReceiveContact(PString const&, int) {}
void CPanelUI::OnReceiveContact(PString const&, int, uint32_t, uint32_t, int, uint64_t, PString, int, int) {}
void CPanelUI::OnReceiveContactFound(PString const&, int, PString, PString, int, int) {}
void CPanelUI::OnReceiveResponse(PString const&, int, int) {}
void CPanelUI::OnReceiveStatusUpdate(PString const&, uint32_t, int, uint64_t, int, int, int) {}
void CPanelUI::OnReceiveContactICMode(PString const&, uint32_t, int, int, int) {}
void CPanelUI::OnReceiveAuthentication(PString const&, PString const&, uint64_t, uint64_t, int, int) {}
void CPanelUI::OnReceiveInvite(PString const&, int, PString, uint64_t, uint64_t, int, int) {}
void CPanelUI::OnReceiveChatMsg(PString const&, uint32_t, PString, PString, uint64_t, int, int) {}
void CPanelUI::OnReceiveUnknownConfStatus(PString const&, uint64_t, uint32_t) {}
void CPanelUI::OnAudioDeviceIssue(int) {}
// MessageProcessor::Main calls this on the message thread, one report at a time in queue order,
// with its locks released. An override must pass window work to the GUI thread and must not call
// Unbind for this panel or Stop: both would wait for the very thread they run on. With this empty
// body a report is taken from the queue, ignored and deleted.
void CPanelUI::OnReceiveErrorMessage(FCStandardErrorId, int, PString) {}
void CPanelUI::OnContactTalking(uint64_t) {}
void CPanelUI::OnContactListening(uint64_t) {}
void CPanelUI::OnReceivePreferences(PString const&, PString) {}
void CPanelUI::OnReceiveChangePw(PString const&, DataResponseResult) {}
void CPanelUI::OnReceiveAltCredentials(PString const&, int, PString, PString, PString, int, int) {}
void CPanelUI::OnQntHandleTextDataUnicode(int, PString) {}
// Receives a raw character pointer where the overload above gets a PString. The signature promises
// nothing about how long the buffer lives, so an override that keeps the text should copy it
// before returning. The last argument can hold only 0 to 255.
void CPanelUI::OnQntHandleTextDataUnicode(int, char16_t const*, unsigned char) {}
// Six values of one type arrive with nothing but their position to tell them apart, so an override
// must keep the exact order.
void CPanelUI::OnQntHandleIndicationData(unsigned char, unsigned char, unsigned char, unsigned char, unsigned char,
                                         unsigned char)
{}
void CPanelUI::OnUnlatchQntButtons() {}
void CPanelUI::OnReceiveIvrListener(int) {}
void CPanelUI::OnReceiveQntListener(int) {}
void CPanelUI::OnReceiveChannelStatusUpdate(PString const&, uint32_t, int, uint64_t, int, int) {}
void CPanelUI::OnReceiveAvailableChannel(PString const&, int, uint32_t, PString const&, int, PString const&, int, int)
{}
// Mixes 32-bit and 64-bit values with several plain integers. An override must match each type
// exactly, since a parameter that differs declares a new method and leaves this empty default in
// use; the override keyword makes the compiler report that.
void CPanelUI::OnReceiveChannelContact(PString const&, int, uint32_t, PString const&, PString const&,
                                       FCGlobals::permission_t, int, uint64_t, uint32_t, PString, int, int, int, int)
{}
void CPanelUI::OnReceiveChannelConfiguration(PString const&, int, uint32_t, PString const&, PString const&,
                                             PString const&, PString const&, int, int, int, int, int)
{}
void CPanelUI::OnReceiveChannelConference(PString const&, int, uint32_t, uint64_t, PString, FCGlobals::permission_t,
                                          int, int)
{}
void CPanelUI::OnReceiveChannelConfigurationDeleted(PString const&, int, int) {}
void CPanelUI::OnReceiveTrunkhostStatus(FCGlobals::trunkhoststatus_t, int, int) {}
void CPanelUI::OnReceiveTrunkhostProcessStatus(int) {}
void CPanelUI::OnReceiveInterfaceInfo(int, int, PString const&, PString const&, int, int) {}
void CPanelUI::OnReceiveEnableInterface(int) {}
void CPanelUI::OnAudioDetectionNotify(bool) {}
void CPanelUI::OnNewVersionAvailable(bool) {}
void CPanelUI::OnReceiveLoginResult(int, int, PString, int) {}
void CPanelUI::OnSetPortStatus(int, int, ICPort_Status, uint32_t) {}
// Takes an int, not the bool used by OnAudioDetectionNotify, so an override declared with bool
// would not replace it.
void CPanelUI::OnAnybodyTalking(int) {}
