// The UI manager: the GUI's requests to the core object and the settings.
#include <keystation/panel/panelUIMgr.h>

#include <keystation/panel/softPanel.h>

#include <keystation/config.h>
#include <gui/SoftPanelUI.h>

#include <basekit/fcLogger.h>
#include <basekit/fcThread.h>
#include <ptlib/sound.h>

#include <string>

namespace {
// Turns the GUI's requests into calls on the core object or into reads and writes of its settings,
// which Config() reaches through m_core. Requests about calls, contacts and channels go to the
// core, while preferences such as devices, codec and jitter go to the settings; a few handlers do
// both. The object itself keeps little: the IFB mode, which OnSetIFBMode stores and
// OnSetOnAirStatus reads, and the conference lists, which OnSetConfUpdate extends under two locks.
// The core has to outlive this object, since m_core is used without a test in nearly every
// request.
PDWORDArray ToDwords(const AutoAnswerContactArray& ids)
{
  PDWORDArray out(ids.GetSize());
  for (PINDEX i = 0; i < ids.GetSize(); ++i)
    out[i] = ids[i];
  return out;
}

// The reverse of ToDwords, needed because the GUI and the settings use different array types. The
// result is a new array, so changes the GUI makes to it reach the settings only through
// OnSetAutoAnswerContacts.
AutoAnswerContactArray FromDwords(const PDWORDArray& ids)
{
  AutoAnswerContactArray out(ids.GetSize());
  for (PINDEX i = 0; i < ids.GetSize(); ++i)
    out[i] = ids[i];
  return out;
}

// A selected device counts as present when the list holds its exact name,
// when the configuration finds a close match, or when the sound system opens
// it by name alone (a file or a tone), as a call's start takes it.
int DeviceExists(PelmarinConfig& config, const PStringArray& list, const PString& name,
                 PSoundChannel::Directions direction)
{
  // The tests run from the exact name to the sound system, and the first success ends them. A tone
  // or file that no device list names can therefore still count as present through
  // IsDeviceHandled.
  return list.Contains(name) || config.FindClosestDeviceId(list, name) != PelmarinConfig::NotFoundIndex ||
      PSoundChannel::IsDeviceHandled(name, direction);
}
}  // namespace

CPanelUIMgr::CPanelUIMgr(CSoftPanel* core) : m_core(core)
{
  // The pointer stays null until CreatePanelUI runs, so it must not be used before that.
  m_pPanelUI = nullptr;
  m_hUIModule = nullptr;
  // Zero counts as no IFB mode: until OnSetIFBMode stores another value, OnSetOnAirStatus sends
  // the user's ordinary online status.
  m_ifbMode.store(0);
}

CPanelUIMgr::~CPanelUIMgr() = default;

// The mode is ignored, so any value gives a CSoftPanelUI. The new object is both kept in
// m_pPanelUI and returned.
CPanelUI* CPanelUIMgr::CreatePanelUI(int /*mode*/)
{
  m_pPanelUI = new CSoftPanelUI();
  return m_pPanelUI;
}

PelmarinConfig& CPanelUIMgr::Config() const
{
  // This is a reference to the core's own settings, not a copy, so a value set by one handler is
  // what the next one reads.
  return m_core->Config();
}

// ---- Requests that do more than pass one call on: a joined conference the
// model does not know, a setting stored beside the core's change, the noise
// filter and the voice detection as one, the hands-free choice with the sound
// devices reloaded, a server port that is not configurable, the trunk host
// flag answered with the interface flag, the channel conferences of all
// channels from the model, the IFB mode kept for the on-air status, the
// description answered with the product name.

void CPanelUIMgr::OnSetConfUpdate(PString const& token, uint64_t conferenceId, int state)
{
  FCLOG(16, "[UIAPI]OnSetConfUpdate( conf:" << conferenceId << ", status:" << state);
  // The core gets the update first and for any state; the early returns below skip only the change
  // to the model.
  m_core->SetConfUpdate(token, conferenceId, state);
  // Only the three joined states go on. Any other state, such as one for leaving, must not create
  // a key for the conference.
  if (state != CON_STATUS_MONITOR && state != CON_STATUS_TALKLISTEN && state != CON_STATUS_TALK)
    return;
  // A conference the user joins is known to the model: one that neither list
  // holds becomes a private key whose permission has the joined state's
  // number (listen only, talk+listen, talk only).
  FCMutexLock publicLock(m_hAllKeys);
  // m_hAllKeys is held from here to the end of the method. A conference found among the public
  // ones needs no private key.
  if (FindConf(m_lPublicConfs, conferenceId) != nullptr)
    return;
  FCLOG(16,
        "[UIAPI]OnSetConfUpdate(): Trying to join an unknown conf(" << conferenceId
                                                                    << ") -- Adding it to list of private confs.");
  FCMutexLock privateLock(m_hPrivateConfs);
  // This second lock is taken while m_hAllKeys is still held, so no other thread using these locks
  // can insert the same conference between the look-ups and InsertKey. Code that needs both must
  // take them in this order, or two threads could block each other.
  if (FindConf(m_lPrivateConfs, conferenceId) != nullptr)
    return;
  const auto permission = static_cast<FCGlobals::permission_t>(state);
  // Only the id and the permission are known at this point, so both texts are filled with
  // "unknown". A null result from InsertKey just means that the success line is not logged.
  if (InsertKey(m_lPrivateConfs, CreateKey(conferenceId, "unknown", "unknown", permission, CONF_MODE_PRIVATE, 0)) !=
      nullptr)
    FCLOG(16,
          "[UIAPI]OnSetConfUpdate(): PRIVATE conference(" << conferenceId
                                                          << ") has been created and inserted into m_lPrivateConfs");
}

bool CPanelUIMgr::OnSetLocalGain(PString const& token, int gain, bool input)
{
  // The return value is the core's alone; the output gain is stored even when the core answers
  // false. With gain 7 and input false, 7 goes to the core and the settings; with input true it
  // goes to the core only.
  const bool result = m_core->SetLocalGainChanged(token, gain, input);
  if (!input)
    Config().SetLocalOutputGain(gain);
  return result;
}

bool CPanelUIMgr::OnSetLocalMute(PString const& token, bool mute, int input)
{
  const bool result = m_core->SetLocalMute(token, mute, input);
  // Unlike the gain, the mute is stored for both directions. It is kept per direction and not per
  // token, so the last call muted or unmuted sets what OnIsLocalMute reports.
  Config().SetLocalMute(mute, input != 0);
  return result;
}

int CPanelUIMgr::OnIsNoiseFilterEnabled()
{
  // Both settings have to be on for a 1. If the voice detection alone is switched off elsewhere,
  // the filter reads as disabled even though its own setting is still on.
  return Config().IsNoiseFilterEnabled() && Config().IsVADEnabled() ? 1 : 0;
}

void CPanelUIMgr::OnEnableNoiseFilter(int flag)
{
  // Both settings are written together, so that OnIsNoiseFilterEnabled reads back the value given
  // here.
  Config().EnableNoiseFilter(flag != 0);
  Config().EnableVAD(flag != 0);
}

void CPanelUIMgr::OnSetUseHandsFree(int flag)
{
  // The choice is stored before the reload, so that the reload runs with the new value in place.
  // In the other order the devices could be reloaded for the old choice.
  Config().SetUseHandsFree(flag != 0);
  m_core->ReloadSoundDevice("*");
}

unsigned int CPanelUIMgr::OnGetServerPort()
{
  // OnSetServerPort drops its argument, so a port of 5060 set there still reads back as 0 here.
  return 0;
}

void CPanelUIMgr::OnSetServerPort(unsigned int /*port*/) {}

int CPanelUIMgr::OnIsTrunkhostEnabled()
{
  return m_core->IsInterfaceEnabled();
}

void CPanelUIMgr::OnGetChannelConferences(PString const& token, int all, uint32_t channelId)
{
  // Any nonzero value of all takes the first branch, where channelId plays no part. For a single
  // channel it is the token that goes unused.
  if (all != 0)
    GetAllChannelConferences(token);
  else
    m_core->GetChannelConferences(channelId);
}

void CPanelUIMgr::OnSetIFBMode(FCGlobals::ifbmode_t mode)
{
  // The mode is kept before the core is told. Changing it does not resend the on-air status; the
  // new mode counts at the next OnSetOnAirStatus. The atomic lets the two handlers run on
  // different threads.
  m_ifbMode.store(mode);
  m_core->SetIFBMode(mode);
}

void CPanelUIMgr::OnSetOnAirStatus(int flag)
{
  // The flag is stored as given, whatever the IFB mode, so OnGetOnAirStatus can report on air
  // while the status sent below is the ordinary one.
  Config().SetOnAirStatus(flag != 0);
  // Status 11 needs both the flag and an IFB mode. Flag 1 with mode 2 sends 11; flag 1 with mode
  // 0, or flag 0 with any mode, sends the user's stored online status, which also restores it when
  // going off air.
  const int status = flag != 0 && m_ifbMode.load() != 0 ? 11 : Config().GetOnlineUserStatus();
  m_core->SetStatus(PString(), FCGlobals::CLIENTTYPE_1, status);
}

PString CPanelUIMgr::OnGetProductDesc()
{
  return OnGetProductName();
}

// ---- Requests passed on to the core object or answered from the settings,
// one call or look-up each

int CPanelUIMgr::OnHasConnectionConfigChanged()
{
  // The connection, sound channel and Quintar settings have a changed flag each, and each flag has
  // its own reset handler further down.
  return Config().HasConnectionConfigChanged();
}

int CPanelUIMgr::OnHasSoundChannelConfigChanged()
{
  return Config().HasSoundChannelConfigChanged();
}

int CPanelUIMgr::OnHasQntConnectionConfigChanged()
{
  return Config().HasQntConnectionConfigChanged();
}

int CPanelUIMgr::OnIsQuintarEnable()
{
  return m_core->IsQuintarEnable();
}

PString CPanelUIMgr::OnGetIVRCallToken()
{
  return m_core->GetIVRCallToken();
}

int CPanelUIMgr::OnIsInterfaceEnabled()
{
  return m_core->IsInterfaceEnabled();
}

LogoffReason CPanelUIMgr::OnGetLastLogoffReason()
{
  // The cast does not translate anything, so the numbers of LogoffReason have to stay equal to
  // those the core reports.
  return static_cast<LogoffReason>(m_core->GetLastLogoffReason());
}

PString CPanelUIMgr::OnGetCopyRight()
{
  return Config().GetCopyRight();
}

PString CPanelUIMgr::OnGetManufacturerName()
{
  return Config().GetManufacturerName();
}

PString CPanelUIMgr::OnGetWebsite()
{
  return Config().GetWebsite();
}

PString CPanelUIMgr::OnLogin2IVR(PString a0, PString a1, int a2)
{
  return m_core->Login2IVR(a0, a1, a2);
}

PString CPanelUIMgr::OnLogin2Quintar(int a0)
{
  return m_core->Login2Quintar(a0);
}

void CPanelUIMgr::OnLogoffIVR(PString const& a0)
{
  // The second argument is fixed at 5, so the GUI cannot choose another value for a logoff made
  // through this handler.
  m_core->LogOffIVR(a0, 5);
}

void CPanelUIMgr::OnLogoffQuintar(PString const& a0)
{
  m_core->LogoffQuintar(a0);
}

void CPanelUIMgr::OnRequestConfList(PString const& a0)
{
  m_core->RequestConfList(a0);
}

void CPanelUIMgr::OnKeyStatusChanged(PString const& a0, int a1, int a2, int a3, PString a4)
{
  m_core->SetStatusChanged(a0, a1, a2, a3, a4);
}

void CPanelUIMgr::OnStartDial(PString const& a0)
{
  m_core->StartDial(a0);
}

void CPanelUIMgr::OnDial(PString const& a0, int a1)
{
  m_core->Dial(a0, a1);
}

void CPanelUIMgr::OnStopDial(PString const& a0)
{
  m_core->StopDial(a0);
}

void CPanelUIMgr::OnDialExtension(PString const& a0, PString a1)
{
  m_core->DialExtension(a0, a1);
}

void CPanelUIMgr::OnVolumeChanged(PString const& a0, int a1, int a2)
{
  m_core->SetVolumeChanged(a0, a1, a2);
}

int CPanelUIMgr::OnGetLocalGain(PString const& a0, bool a1)
{
  // The gain is asked of the core by token. It does not come from the output gain that
  // OnSetLocalGain stores in the settings.
  return m_core->OnGetLocalGain(a0, a1);
}

bool CPanelUIMgr::OnGetLocalVolumeStatistics(PString const& a0, unsigned int& a1, unsigned int& a2, unsigned int& a3,
                                             bool a4)
{
  return m_core->OnGetLocalVolumeStatistics(a0, a1, a2, a3, a4);
}

bool CPanelUIMgr::OnIsLocalMute(PString const& /*a0*/, int a1)
{
  // The token is ignored because the settings hold one mute per direction, so any call gets the
  // same answer.
  return Config().IsLocalMute(a1 != 0);
}

void CPanelUIMgr::OnUpdateConfCount(int a0)
{
  m_core->UpdateConfCount(a0);
}

void CPanelUIMgr::OnReloadSoundDevice(PString const& a0, PString const& /*a1*/)
{
  // Only the first argument, the token, reaches the core; the second has no effect.
  m_core->ReloadSoundDevice(a0);
}

void CPanelUIMgr::OnForceMute(PString const& a0, int a1)
{
  m_core->ForceMute(a0, a1);
}

PStringArray CPanelUIMgr::OnGetPlayerSoundDevices()
{
  return Config().GetPlayerSoundDevices();
}

PString CPanelUIMgr::OnGetSelectedPlayerSoundDevice(bool a0)
{
  return Config().GetSelectedPlayerSoundDevice(a0);
}

void CPanelUIMgr::OnSetPlayerSoundDevice(PString a0, bool a1)
{
  Config().SelectPlayerSoundDevice(a0, a1);
}

PString CPanelUIMgr::OnGetSelectedRingDevice(bool a0)
{
  return Config().GetSelectedRingDevice(a0);
}

void CPanelUIMgr::OnSetRingDevice(PString a0, bool a1)
{
  Config().SelectRingDevice(a0, a1);
}

PStringArray CPanelUIMgr::OnGetRecorderSoundDevices()
{
  return Config().GetRecorderSoundDevices();
}

PString CPanelUIMgr::OnGetSelectedRecorderSoundDevice(bool a0)
{
  return Config().GetSelectedRecorderSoundDevice(a0);
}

void CPanelUIMgr::OnSetRecorderSoundDevice(PString a0, bool a1)
{
  Config().SelectRecorderSoundDevice(a0, a1);
}

int CPanelUIMgr::OnSelectedPlayerSoundDeviceExists()
{
  // The list and the direction have to belong together: here the player list with
  // PSoundChannel::Player, in the recorder's handler the recorder list with
  // PSoundChannel::Recorder.
  return DeviceExists(Config(), Config().GetPlayerSoundDevices(), Config().GetSelectedPlayerSoundDevice(),
                      PSoundChannel::Player);
}

int CPanelUIMgr::OnSelectedRecorderSoundDeviceExists()
{
  return DeviceExists(Config(), Config().GetRecorderSoundDevices(), Config().GetSelectedRecorderSoundDevice(),
                      PSoundChannel::Recorder);
}

int CPanelUIMgr::OnSelectedRingDeviceExists()
{
  // A ring is played, so its device is looked for among the player devices and tested in the
  // player direction.
  return DeviceExists(Config(), Config().GetPlayerSoundDevices(), Config().GetSelectedRingDevice(),
                      PSoundChannel::Player);
}

PString CPanelUIMgr::OnGetPlayerHandsFreeDevice(bool a0)
{
  return Config().GetPlayerHandsFreeDevice(a0);
}

void CPanelUIMgr::OnSetPlayerHandsFreeDevice(PString a0, bool a1)
{
  Config().SetPlayerHandsFreeDevice(a0, a1);
}

PString CPanelUIMgr::OnGetRecorderHandsFreeDevice(bool a0)
{
  return Config().GetRecorderHandsFreeDevice(a0);
}

void CPanelUIMgr::OnSetRecorderHandsFreeDevice(PString a0, bool a1)
{
  Config().SetRecorderHandsFreeDevice(a0, a1);
}

int CPanelUIMgr::OnGetUseHandsFree()
{
  return Config().GetUseHandsFree();
}

PString CPanelUIMgr::OnGetCodec()
{
  return Config().GetCodec();
}

void CPanelUIMgr::OnSetCodec(PString const& a0)
{
  Config().SetCodec(a0);
}

int CPanelUIMgr::OnGetCodecFrameSize()
{
  return Config().GetCodecFrameSize();
}

void CPanelUIMgr::OnSetCodecFrameSize(int a0)
{
  Config().SetCodecFrameSize(a0);
}

unsigned int CPanelUIMgr::OnGetMaxJitter()
{
  return Config().GetMaxJitter();
}

unsigned int CPanelUIMgr::OnGetMinJitter()
{
  return Config().GetMinJitter();
}

void CPanelUIMgr::OnSetJitterRange(unsigned int a0, unsigned int a1)
{
  // Both bounds go to the settings in one call, in the order received, although they are read back
  // one at a time. A caller that changes one bound has to supply the other as well.
  Config().SetJitterRange(a0, a1);
}

int CPanelUIMgr::OnIsMediaIpEnabled()
{
  return Config().IsMediaIpEnabled();
}

void CPanelUIMgr::OnEnableMediaIp(int a0)
{
  Config().EnableMediaIp(a0);
}

PString CPanelUIMgr::OnGetLoginServer()
{
  return Config().GetLoginServer();
}

void CPanelUIMgr::OnSetLoginServer(PString const& a0)
{
  Config().SetLoginServer(a0);
}

PString CPanelUIMgr::OnGetMediaServer()
{
  return Config().GetMediaServer();
}

void CPanelUIMgr::OnSetMediaServer(PString const& a0)
{
  Config().SetMediaServer(a0);
}

unsigned int CPanelUIMgr::OnGetTraceLevel()
{
  return Config().GetTraceLevel();
}

void CPanelUIMgr::OnSetTraceLevel(unsigned int a0)
{
  Config().SetTraceLevel(a0);
}

void CPanelUIMgr::OnSetAutoConnect(int a0)
{
  Config().SetAutoConnect(a0);
}

int CPanelUIMgr::OnIsAutoConnect()
{
  return Config().IsAutoConnect();
}

SilenceDetectMode CPanelUIMgr::OnGetSilenceDetectMode()
{
  return Config().GetSilenceDetectMode();
}

void CPanelUIMgr::OnSetSilenceDetectMode(SilenceDetectMode a0)
{
  Config().SetSilenceDetectMode(a0);
}

int CPanelUIMgr::OnGetLPLevel()
{
  // LP stands for the loss protection level of the settings.
  return Config().GetLossProtectionLevel();
}

void CPanelUIMgr::OnSetLPLevel(int a0)
{
  Config().SetLossProtectionLevel(a0);
}

AutoAnswerMode CPanelUIMgr::OnGetAutoAnswerMode()
{
  return Config().GetAutoAnswerMode();
}

void CPanelUIMgr::OnSetAutoAnswerMode(AutoAnswerMode a0)
{
  Config().SetAutoAnswerMode(a0);
}

void CPanelUIMgr::OnSetAutoAnswerContacts(AutoAnswerContactArray a0)
{
  // The settings take a PDWORDArray, so the ids are copied one by one in their order; an empty
  // list is passed on as an empty array.
  Config().SetAutoAnswerContacts(ToDwords(a0));
}

AutoAnswerContactArray CPanelUIMgr::OnGetAutoAnswerContacts()
{
  return FromDwords(Config().GetAutoAnswerContacts());
}

int CPanelUIMgr::OnIsAutoAnswerContact(uint32_t a0)
{
  return Config().IsAutoAnswerContact(a0);
}

unsigned int CPanelUIMgr::OnGetEchoTail()
{
  return Config().GetEchoTail();
}

void CPanelUIMgr::OnSetEchoTail(unsigned int a0)
{
  Config().SetEchoTail(a0);
}

int CPanelUIMgr::OnIsEchoCancelEnabled()
{
  return Config().IsEchoCancelEnabled();
}

void CPanelUIMgr::OnEnableEchoCancel(int a0)
{
  Config().EnableEchoCancel(a0);
}

int CPanelUIMgr::OnIsTalkLatchEnabled()
{
  return Config().IsTalkLatchEnabled();
}

void CPanelUIMgr::OnEnableTalkLatch(int a0)
{
  // Any nonzero value counts as on here, whereas handlers such as OnEnableAGC hand their integer
  // over as it is.
  Config().SetTalkLatchEnabled(a0 != 0);
}

int CPanelUIMgr::OnIsAGCEnabled()
{
  return Config().IsAGCEnabled();
}

void CPanelUIMgr::OnEnableAGC(int a0)
{
  Config().EnableAGC(a0);
}

void CPanelUIMgr::OnSetEncryption(EncryptionMode a0)
{
  Config().SetEncryption(a0);
}

EncryptionMode CPanelUIMgr::OnGetEncryption()
{
  return Config().GetEncryption();
}

void CPanelUIMgr::OnSetVoipNetworkTimeout(unsigned int a0)
{
  Config().SetVoipNetworkTimeout(a0);
}

unsigned int CPanelUIMgr::OnGetVoipNetworkTimeout()
{
  return Config().GetVoipNetworkTimeout();
}

PString CPanelUIMgr::OnGetLastLoginName()
{
  // The last login name is simply the user name in the settings; no separate record is read.
  return Config().GetUserName();
}

unsigned int CPanelUIMgr::OnGetIdleTime()
{
  // The integer division turns milliseconds into full minutes and drops the rest: 59999 gives 0
  // and 150000 gives 2.
  return m_core->GetIdleTime() / 60000;
}

int CPanelUIMgr::OnIsAutoLogin()
{
  return Config().IsAutoLogin();
}

void CPanelUIMgr::OnSetAutoLogin(int a0)
{
  Config().SetAutoLogin(a0);
}

PString CPanelUIMgr::OnGetPassword()
{
  return Config().GetPassword();
}

unsigned int CPanelUIMgr::OnGetConfigIdleTime()
{
  // This is the value from the settings, passed on without the division that OnGetIdleTime applies
  // to the core's measured time. Check the units before comparing the two.
  return Config().GetConfigIdleTime();
}

void CPanelUIMgr::OnSetAdvancedMode(int a0)
{
  Config().SetAdvancedMode(a0);
}

int CPanelUIMgr::OnIsAdvancedMode()
{
  return Config().IsAdvancedMode();
}

int CPanelUIMgr::OnIsDebugMode()
{
  return Config().IsDebugMode();
}

void CPanelUIMgr::OnSetBandwidth(int a0)
{
  Config().SetBandwidth(a0);
}

int CPanelUIMgr::OnGetBandwidth()
{
  return Config().GetBandwidth();
}

PString CPanelUIMgr::OnGetUserDataPath()
{
  return Config().GetUserDataPath();
}

int CPanelUIMgr::OnGetQntFrameSize()
{
  // Quintar has its own settings object inside the configuration, so this frame size is
  // independent of the one from OnGetCodecFrameSize.
  return Config().GetQuintarConfig().GetFrameSize();
}

NetworkType CPanelUIMgr::OnGetQntNetworkType()
{
  return Config().GetQuintarConfig().GetNetworkType();
}

int CPanelUIMgr::OnSetQntNetworkType(NetworkType a0)
{
  return Config().GetQuintarConfig().SetNetworkType(a0);
}

void CPanelUIMgr::OnResetConfigChangedFlags()
{
  // Despite the plural in the handler's name, this resets the connection flag only. The sound
  // channel and Quintar flags need their own reset calls.
  Config().ResetConnectionConfigChanged();
}

void CPanelUIMgr::OnResetSoundChannelConfigChangedFlags()
{
  Config().ResetSoundChannelConfigChanged();
}

int CPanelUIMgr::OnGetQNTSoundChannelBufferLevel()
{
  return Config().GetQuintarConfig().GetSoundChannelBufferLevel();
}

void CPanelUIMgr::OnSetQNTSoundChannelBufferLevel(int a0)
{
  Config().GetQuintarConfig().SetSoundChannelBufferLevel(a0);
}

int CPanelUIMgr::OnGetIVRSoundChannelBufferLevel()
{
  // The IVR level sits directly in the main settings, while the Quintar level is in the Quintar
  // object; setting one leaves the other alone.
  return Config().GetSoundChannelBufferLevel();
}

void CPanelUIMgr::OnSetIVRSoundChannelBufferLevel(int a0)
{
  Config().SetSoundChannelBufferLevel(a0);
}

int CPanelUIMgr::OnIsCodecSimpleMode()
{
  return Config().IsCodecSimpleMode();
}

void CPanelUIMgr::OnSetCodecSimpleMode(int a0)
{
  Config().SetCodecSimpleMode(a0);
}

void CPanelUIMgr::OnResetQntConfigChangedFlags()
{
  Config().ResetQntConnectionConfigChanged();
}

PString CPanelUIMgr::OnGetQntMediaServer()
{
  // The Quintar server and login names are asked of the core, unlike OnGetLoginServer and
  // OnGetMediaServer, which read the settings.
  return m_core->GetQntMediaServer();
}

PString CPanelUIMgr::OnGetQntLoginServer()
{
  return m_core->GetQntLoginServer();
}

PString CPanelUIMgr::OnGetQntLoginName()
{
  return m_core->GetQntLoginName();
}

int CPanelUIMgr::OnIsTrunkhostLocalDisable()
{
  return Config().IsTrunkhostLocalDisable();
}

void CPanelUIMgr::OnSetTrunkhostLastSelectedInputDevice(PString const& a0)
{
  Config().SetTrunkhostLastSelectedInputDevice(a0);
}

PString CPanelUIMgr::OnGetTrunkhostLastSelectedInputDevice()
{
  return Config().GetTrunkhostLastSelectedInputDevice();
}

void CPanelUIMgr::OnSetTrunkhostLastSelectedOutputDevice(PString const& a0)
{
  Config().SetTrunkhostLastSelectedOutputDevice(a0);
}

PString CPanelUIMgr::OnGetTrunkhostLastSelectedOutputDevice()
{
  return Config().GetTrunkhostLastSelectedOutputDevice();
}

void CPanelUIMgr::OnSetSecondaryDeviceAvailable(int a0)
{
  Config().SetSecondaryDeviceAvailable(a0 != 0);
}

int CPanelUIMgr::OnIsSecondayDeviceAvailable()
{
  return Config().IsSecondaryDeviceAvailable();
}

PString CPanelUIMgr::OnGetProductUpdateVersion()
{
  return Config().GetProductUpdateVersion();
}

PString CPanelUIMgr::OnGetProductUpdateUrl()
{
  return Config().GetProductUpdateUrl();
}

PString CPanelUIMgr::OnGetProductTitleBar()
{
  return Config().GetProductTitle();
}

PString CPanelUIMgr::OnGetProductName()
{
  return Config().GetProductName();
}

PString CPanelUIMgr::OnGetAboutVersion()
{
  return Config().GetAboutVersion();
}

PString CPanelUIMgr::OnGetFromConfigFile(PString a0, PString a1, PString a2)
{
  return Config().GetFromConfigFile(a0, a1, a2);
}

void CPanelUIMgr::OnSetToConfigFile(PString a0, PString a1, PString a2)
{
  Config().SetToConfigFile(a0, a1, a2);
}

void CPanelUIMgr::OnGetPreferences(PString const& a0)
{
  m_core->GetPreferences(a0);
}

void CPanelUIMgr::OnSetStatus(PString const& a0, FCGlobals::clienttype_t a1, int a2)
{
  // The status goes to the core but is not stored here. To make it the status that
  // OnSetOnAirStatus falls back to, OnSetOnlineUserStatus has to be called too.
  m_core->SetStatus(a0, a1, a2);
}

void CPanelUIMgr::OnSetICMode(PString const& a0, int a1)
{
  m_core->SetICMode(a0, a1);
}

void CPanelUIMgr::OnSetConfigurationChanged()
{
  m_core->SetConfigurationChanged();
}

void CPanelUIMgr::OnSetPanelReset(PString const& a0)
{
  m_core->SetPanelReset(a0);
}

void CPanelUIMgr::OnGetContactGroups(PString const& a0)
{
  m_core->GetContactGroups(a0);
}

void CPanelUIMgr::OnGetContacts(PString const& a0)
{
  m_core->GetContacts(a0);
}

void CPanelUIMgr::OnFindContacts(PString const& a0, PString& a1)
{
  m_core->FindContacts(a0, a1);
}

void CPanelUIMgr::OnSetPassword(PString a0)
{
  // This changes the password in the settings and sends nothing to the core. OnModifyPassword does
  // the reverse, so a caller that wants both has to make both calls.
  Config().SetPassword(a0);
}

void CPanelUIMgr::OnModifyContactGroups(PString const& a0, int a1, PString a2, ModifType a3)
{
  m_core->ModifyContactGroups(a0, a1, a2, a3);
}

void CPanelUIMgr::OnModifyContact(PString const& a0, PString a1, ModifType a2)
{
  m_core->ModifyContact(a0, a1, a2);
}

void CPanelUIMgr::OnModifyContact(PString const& a0, int a1, int a2, ModifType a3)
{
  // This overload identifies its target by two integers, the other by a string; the argument types
  // alone decide which core method runs.
  m_core->ModifyContact(a0, a1, a2, a3);
}

void CPanelUIMgr::OnSendInvite(PString const& a0, int a1, uint64_t a2, uint64_t a3, uint32_t a4, ConferenceStatus a5)
{
  m_core->SendInvite(a0, a1, a2, a3, a4, a5);
}

void CPanelUIMgr::OnSendChatMsg(PString const& a0, PString& a1, uint64_t a2, uint64_t a3)
{
  m_core->SendChatMsg(a0, a1, a2, a3);
}

void CPanelUIMgr::OnRequestVolume(PString const& a0, int a1)
{
  m_core->RequestVolume(a0, a1);
}

void CPanelUIMgr::OnStartRingCall(PString const& a0, int a1)
{
  m_core->StartRingCall(a0, a1);
}

void CPanelUIMgr::OnStopRingCall()
{
  // The stop takes no argument, so it cannot pick out one ring among several; the loopback and wav
  // stops work the same way.
  m_core->StopRingCall();
}

void CPanelUIMgr::OnPlayAudioFile(PString const& a0)
{
  m_core->PlayNotification(a0);
}

void CPanelUIMgr::OnStartLoopBackCall(PString const& a0, PString const& a1)
{
  m_core->StartLoopBackCall(a0, a1);
}

void CPanelUIMgr::OnStopLoopBackCall()
{
  m_core->StopLoopBackCall();
}

void CPanelUIMgr::OnStartWavCall(PString const& a0, int a1)
{
  m_core->StartWavCall(a0, a1);
}

void CPanelUIMgr::OnStopWavCall()
{
  m_core->StopWavCall();
}

PString CPanelUIMgr::OnGetQntCallToken()
{
  return m_core->GetQntCallToken();
}

int CPanelUIMgr::OnUICanExitNow()
{
  return m_core->UICanExitNow();
}

int CPanelUIMgr::OnGetICMode(PString const& a0)
{
  return m_core->GetICMode(a0);
}

void CPanelUIMgr::OnSetOnlineUserStatus(int a0)
{
  // Only the setting changes here and the core is not told. The value goes out when
  // OnSetOnAirStatus next runs without both on-air and IFB mode set.
  Config().SetOnlineUserStatus(a0);
}

int CPanelUIMgr::OnGetOnlineUserStatus()
{
  return Config().GetOnlineUserStatus();
}

DrovetStatistics* CPanelUIMgr::OnGetStatistics(PString const& a0)
{
  return m_core->GetStatistics(a0);
}

PStringArray CPanelUIMgr::OnGetHistory(PString const& a0)
{
  return Config().GetHistory(a0);
}

void CPanelUIMgr::OnAddHistory(PString const& a0, PString const& a1)
{
  Config().AddHistory(a0, a1);
}

void CPanelUIMgr::OnClearHistory(PString const& a0)
{
  Config().ClearHistory(a0);
}

void CPanelUIMgr::OnClearChatHistory(PString const& a0, uint64_t a1)
{
  // The settings take the id as text, so the number is written in decimal: 42 becomes "42".
  // OnGetChatHistory has to convert in the same way, or reading and clearing would refer to
  // different histories.
  Config().ClearChatHistory(a0, PString(std::to_string(a1)));
}

void CPanelUIMgr::OnSetArchiveChat(int a0)
{
  Config().SetArchiveChat(a0);
}

int CPanelUIMgr::OnIsArchiveChat()
{
  return Config().IsArchiveChat();
}

PStringArray CPanelUIMgr::OnGetChatHistory(PString const& a0, uint64_t a1)
{
  return Config().GetChatHistory(a0, PString(std::to_string(a1)));
}

void CPanelUIMgr::OnModifyPassword(PString const& a0, PString a1, PString a2)
{
  m_core->ModifyPassword(a0, a1, a2);
}

void CPanelUIMgr::OnGetAvailableChannels(PString const& /*a0*/)
{
  // The token is ignored in this and the next three handlers, as the core's channel requests take
  // none.
  m_core->GetAvailableChannels();
}

void CPanelUIMgr::OnGetChannelContacts(PString const& /*a0*/)
{
  m_core->GetChannelContacts();
}

void CPanelUIMgr::OnGetChannelConfigurations(PString const& /*a0*/)
{
  m_core->GetChannelConfigurations();
}

int CPanelUIMgr::OnDisconnectChannelConnections(PString const& /*a0*/, uint32_t a1)
{
  return m_core->DisconnectChannelConnections(a1);
}

void CPanelUIMgr::OnConnectPort(int a0, int a1, int a2, int a3)
{
  m_core->ConnectPort(a0, a1, a2, a3);
}

int CPanelUIMgr::OnCreateChannel(uint32_t a0, PString const& a1, PString const& a2, PString const& a3, int a4,
                                 PString const& a5, int a6)
{
  // The seven values have to stay in this order. Several neighbours share a type, so the compiler
  // would not notice two of them swapped.
  return m_core->CreateChannelConnection(a0, a1, a2, a3, a4, a5, a6);
}

int CPanelUIMgr::OnUpdateChannel(uint32_t a0, int a1, int a2, int a3, int a4, int a5)
{
  return m_core->UpdateChannel(a0, a1, a2, a3, a4, a5);
}

void CPanelUIMgr::OnRefreshInterfaceInfo(int a0)
{
  m_core->RefreshInterfaceInfo(a0);
}

int CPanelUIMgr::OnUpdateTrunkhostConference(uint32_t a0, uint64_t a1, int a2)
{
  return m_core->UpdateTrunkhostConference(a0, a1, a2);
}

int CPanelUIMgr::OnDestroyTrunkhostConnection(uint32_t a0)
{
  return m_core->DestroyTrunkhostConnection(a0);
}

void CPanelUIMgr::OnCloseAllChannelConnections()
{
  m_core->CloseAllChannelConnections();
}

int CPanelUIMgr::OnGetInterfaceListSize()
{
  return m_core->GetInterfaceListSize();
}

CInterfaceInfo* CPanelUIMgr::OnGetInterfaceInfo(uint32_t a0)
{
  return m_core->GetInterfaceInfo(a0);
}

int CPanelUIMgr::OnGetCurrentInterfaceIdx(int a0)
{
  return m_core->GetCurrentInterfaceIdx(a0);
}

int CPanelUIMgr::OnGetChannelCount(ChannelSelection a0, Trunkhost_ConnectionStatus a1)
{
  return m_core->GetChannelCount(a0, a1);
}

Trunkhost_ConnectionStatus CPanelUIMgr::OnGetChannelConnectionStatus(uint32_t a0)
{
  return m_core->GetChannelConnectionStatus(a0);
}

int CPanelUIMgr::OnIsTrunkhostStarted()
{
  return m_core->IsTrunkhostStarted();
}

FCGlobals::trunkhoststatus_t CPanelUIMgr::OnGetTrunkhostStatus()
{
  return m_core->GetTrunkhostStatus();
}

void CPanelUIMgr::OnStartTrunkhost()
{
  m_core->StartTrunkhost();
}

void CPanelUIMgr::OnStopTrunkhost()
{
  m_core->StopTrunkhost();
}

void CPanelUIMgr::OnConnectToTrunkhost()
{
  m_core->ConnectToTrunkhost();
}

int CPanelUIMgr::OnGetTrunkhostConnectionStep(uint32_t a0)
{
  return m_core->GetTrunkhostConnectionStep(a0);
}

void CPanelUIMgr::OnDisconnectFromTrunkhost()
{
  m_core->DisconnectFromTrunkhost();
}

void CPanelUIMgr::OnRequestTrunkhostConnectionList()
{
  m_core->RequestTrunkhostConnectionList();
}

void CPanelUIMgr::OnSetDefaultIFBConf(uint64_t a0)
{
  // The default IFB conference is just stored; neither the core nor m_ifbMode changes, so this
  // does not join it.
  Config().SetDefaultIFBConf(a0);
}

uint64_t CPanelUIMgr::OnGetDefaultIFBConf()
{
  return Config().GetDefaultIFBConf();
}

void CPanelUIMgr::OnSetAutoJoinIFB(int a0)
{
  Config().SetAutoJoinIFB(a0);
}

int CPanelUIMgr::OnIsAutoJoinIFB()
{
  return Config().IsAutoJoinIFB();
}

int CPanelUIMgr::OnGetOnAirStatus()
{
  // This is the flag stored by OnSetOnAirStatus, not the status number that was sent to the core.
  return Config().GetOnAirStatus();
}

int CPanelUIMgr::OnIsRunningMultipeInstances()
{
  // The answer rests on whether the settings have an advanced ini; no running processes are
  // counted here.
  return Config().HasAdvancedIni();
}

PString CPanelUIMgr::OnGetMosID()
{
  return Config().GetMosID();
}
