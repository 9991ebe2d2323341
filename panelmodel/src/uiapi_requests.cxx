// CUIApi: matrix panel pushes, pushes passed to the GUI, error reports and
// the neutral defaults of the requests toward the panel program.
#include <panelmodel/messageprocessor.h>
#include <panelmodel/uiapi.h>

#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>

#include <string>

// ---------------------------------------------------------------------------
// Matrix panel

void CUIApi::QntHandleTextDataUnicode(int key, PString text)
{
  FCLOG(4, "[UIAPI][QNT] QntHandleTextDataUnicode: key:" << key << ", text:" << text);
  // The GuiCall is declared in the condition, so it lives until the forwarded call has returned
  // and is destroyed when the if statement ends. When it tests false the push is dropped: nothing
  // here queues or repeats it. The other pushes to the GUI below follow the same pattern.
  if (GuiCall gui{*this})
    gui->OnQntHandleTextDataUnicode(key, text);
}

// Takes raw UTF-16 units with an explicit count instead of a PString. The count is an unsigned
// char, so one call can describe at most 255 units. Pointer and count go on unchecked, and unlike
// the PString overload this one writes no log line.
void CUIApi::QntHandleTextDataUnicode(int key, char16_t const* text, unsigned char length)
{
  if (GuiCall gui{*this})
    gui->OnQntHandleTextDataUnicode(key, text, length);
}

// Does two independent things with one indication: a single fixed pattern is turned into a mute
// request, then the indication goes to the GUI whether or not it matched. The mute request comes
// first, so the panel program has handled it before the GUI is told.
void CUIApi::QntHandleIndicationData(unsigned char key, unsigned char page, unsigned char region, unsigned char fourth,
                                     unsigned char fifth, unsigned char value)
{
  // The casts make the stream print numbers; an unsigned char would otherwise come out as a raw
  // character.
  FCLOG(8,
        "[UIAPI][QNT] QntHandleIndicationData:key:" << static_cast<int>(key) << ",page:" << static_cast<int>(page)
                                                    << ",region:" << static_cast<int>(region));
  // Only this combination drives the audio. The fourth argument is not tested, so it may hold
  // anything. For example key 28, page 255, region 0, fifth 0 with value 204 requests unmute, the
  // same with value 0 requests mute, and with value 17 it is only logged. With page 1 the whole
  // block is skipped.
  if (key == 28 && page == 255 && region == 0 && fifth == 0) {
    if (value == 204) {
      FCLOG(4, "[UIAPI][QNT]Recv Message to Open Audio (Talking on a Conf)");
      // The second argument is a mute flag, so talking maps to 0 and not talking to 1. The token
      // is fetched anew for each request, so the request goes to whatever call the panel program
      // names at that moment.
      OnForceMute(OnGetQntCallToken(), 0);
    } else if (value == 0) {
      FCLOG(4, "[UIAPI][QNT]Recv Message to Close Audio (Not Talking on a Conf)");
      OnForceMute(OnGetQntCallToken(), 1);
    } else {
      // Any value other than 204 and 0 leaves the mute state alone.
      FCLOG(4,
            "[UIAPI][QNT]Recv QNT Message to do something with Audio level, but value=" << static_cast<int>(value)
                                                                                        << "Not Supported");
    }
  }
  // Kept outside the pattern test so that the GUI also receives indications that have nothing to
  // do with audio, and those with an unsupported value.
  if (GuiCall gui{*this})
    gui->OnQntHandleIndicationData(key, page, region, fourth, fifth, value);
}

// Turns a potentiometer report into a mute request and, unlike the indication handler, never
// passes it to the GUI. The unnamed third argument is ignored. No length comes with data, so the
// caller must supply at least three readable bytes whenever the other arguments match the accepted
// report.
void CUIApi::QntHandleMultiPotPos(unsigned char first, unsigned char second, unsigned char, unsigned char fourth,
                                  unsigned char* data)
{
  FCLOG(4, "[UIAPI][QNT] QntHandleMultiPotPos");
  // Reports of another shape are ignored without a further log line. The null test has to stay
  // ahead of the read of data[2] below.
  if (first != 0 || second != 2 || fourth != 6 || data == nullptr)
    return;
  // Only zero or non-zero matters, the level itself is not passed on. A third byte of 0 gives
  // OnForceMute with 1, while 1 and 200 both give OnForceMute with 0. Repeated reports are not
  // filtered, so each accepted one produces a request even if the state stays the same.
  if (data[2] != 0) {
    FCLOG(4, "[UIAPI][QNT]QNT - OnUnMute, value: " << static_cast<int>(data[2]));
    OnForceMute(OnGetQntCallToken(), 0);
  } else {
    FCLOG(4, "[UIAPI][QNT]QNT - OnMute");
    OnForceMute(OnGetQntCallToken(), 1);
  }
}

void CUIApi::UnlatchQntButtons()
{
  FCLOG(4, "[UIAPI][QNT] UnlatchQntButtons()");
  if (GuiCall gui{*this})
    gui->OnUnlatchQntButtons();
}

void CUIApi::SetMatriceReset(PString const& token)
{
  FCLOG(8, "[UIAPI] SetMatriceReset");
  if (GuiCall gui{*this})
    gui->OnMatriceReset(token);
}

// The count is handed on as received, with no range check, so the GUI handler must cope with zero
// or a negative number.
void CUIApi::ReceiveIvrListener(int count)
{
  FCLOG(4, "[UIAPI] ReceiveIvrListener:" << count);
  if (GuiCall gui{*this})
    gui->OnReceiveIvrListener(count);
}

void CUIApi::ReceiveQntListener(int count)
{
  FCLOG(4, "[UIAPI] ReceiveQntListener:" << count);
  if (GuiCall gui{*this})
    gui->OnReceiveQntListener(count);
}

// ---------------------------------------------------------------------------
// Pushes passed to the GUI unchanged

void CUIApi::SetConnected(PString const& token)
{
  FCLOG(8, "[UIAPI] SetConnected( token:" << token);
  if (GuiCall gui{*this})
    gui->OnConnected(token);
}

void CUIApi::SetDisconnecting(PString const& token)
{
  if (GuiCall gui{*this})
    gui->OnDisconnecting(token);
}

void CUIApi::SetDialStarted(PString const& token)
{
  FCLOG(8, "[UIAPI]  SetDialStarted");
  if (GuiCall gui{*this})
    gui->OnDialStarted(token);
}

void CUIApi::SetDialStopped(PString const& token)
{
  FCLOG(8, "CUIApi::SetDialStopped");
  if (GuiCall gui{*this})
    gui->OnDialStopped(token);
}

// Carries a volume from the server to the GUI. It does not call OnVolumeChanged, which runs the
// other way, so a server update is not echoed back as a request from here.
void CUIApi::SetVolume(PString const& token, int key, int volume)
{
  FCLOG(8, "[UIAPI] SetVolume -> Server Update Volume on Key:" << key << "volume:" << volume);
  if (GuiCall gui{*this})
    gui->OnUpdateVolume(token, key, volume);
}

void CUIApi::ReceivePreferences(PString token, PString preferences)
{
  if (GuiCall gui{*this})
    gui->OnReceivePreferences(token, preferences);
}

void CUIApi::ReceiveChatMsg(PString const& token, uint32_t contactId, PString from, PString text, uint64_t address,
                            int a, int b)
{
  if (GuiCall gui{*this})
    gui->OnReceiveChatMsg(token, contactId, from, text, address, a, b);
}

void CUIApi::ReceiveDialExtensionResponse(PString const& token, int result)
{
  if (GuiCall gui{*this})
    gui->OnReceiveDialExtensionResponse(token, result);
}

// Arrives at the GUI under the more general name OnReceiveResponse, with both numbers passed in
// the same order.
void CUIApi::ivpResponse(PString const& token, int a, int b)
{
  if (GuiCall gui{*this})
    gui->OnReceiveResponse(token, a, b);
}

void CUIApi::ReceiveChangePw(PString const& token, DataResponseResult result)
{
  if (GuiCall gui{*this})
    gui->OnReceiveChangePw(token, result);
}

void CUIApi::AudioDeviceIssue(int code)
{
  if (GuiCall gui{*this})
    gui->OnAudioDeviceIssue(code);
}

void CUIApi::AudioDetectionNotify(bool present)
{
  if (GuiCall gui{*this})
    gui->OnAudioDetectionNotify(present);
}

void CUIApi::NewVersionAvailable(bool available)
{
  if (GuiCall gui{*this})
    gui->OnNewVersionAvailable(available);
}

// Writes no log line, so neither the result nor its text reaches the log from this method.
void CUIApi::ReceiveLoginResult(int kind, int result, PString text, int detail)
{
  if (GuiCall gui{*this})
    gui->OnReceiveLoginResult(kind, result, text, detail);
}

// The address, user name and extra text go straight to the GUI and are not logged here. Keep that
// in mind before adding a trace line like those in the other pushes.
void CUIApi::ReceiveAltCredentials(PString const& token, int command, PString address, PString userName, PString extra,
                                   int a, int b)
{
  if (GuiCall gui{*this})
    gui->OnReceiveAltCredentials(token, command, address, userName, extra, a, b);
}

// ---------------------------------------------------------------------------
// Error reports

void CUIApi::ReportErrorToUI(FCStandardErrorId id, int code, PString text)
{
  // Only the log line gets the text after FCRedact; the message queued below carries the text as
  // it was passed in. The id and code are not logged.
  FCLOG(8, "[UIAPI] CUIApi::ReportErrorToUI: " << FCRedact(text.c_str()));
  // Errors take a different route from the pushes above: they are wrapped in a heap-allocated
  // UIMessage and queued, without testing for a GUI first. This method keeps no pointer to the
  // message and does not delete it, so it must not be touched here once it has been enqueued.
  MessageProcessor::Instance().Enqueue(new UIMessage(id, code, text));
}

// ---------------------------------------------------------------------------
// Requests toward the panel program: the panel program overrides these; the
// defaults do nothing and answer a neutral value.

PString CUIApi::OnLogin2IVR(PString, PString, int)
{
  return PString();
}
PString CUIApi::OnLogin2Quintar(int)
{
  return PString();
}
void CUIApi::OnLogoffIVR(PString const&) {}
void CUIApi::OnLogoffQuintar(PString const&) {}
void CUIApi::OnRequestConfList(PString const&) {}
void CUIApi::OnSetConfUpdate(PString const&, uint64_t, int) {}
void CUIApi::OnKeyStatusChanged(PString const&, int, int, int, PString) {}
void CUIApi::OnStartDial(PString const&) {}
void CUIApi::OnDial(PString const&, int) {}
void CUIApi::OnStopDial(PString const&) {}
void CUIApi::OnDialExtension(PString const&, PString) {}
void CUIApi::OnVolumeChanged(PString const&, int, int) {}
// Returns false, so a caller can tell that no gain was applied.
bool CUIApi::OnSetLocalGain(PString const&, int, bool)
{
  return false;
}
int CUIApi::OnGetLocalGain(PString const&, bool)
{
  return 0;
}
// The three reference arguments are left untouched, so a caller must initialise them or read them
// only when the result is true.
bool CUIApi::OnGetLocalVolumeStatistics(PString const&, unsigned int&, unsigned int&, unsigned int&, bool)
{
  return false;
}
bool CUIApi::OnSetLocalMute(PString const&, bool, int)
{
  return false;
}
// The defaults keep no state: this answers false even after OnSetLocalMute was called with true.
// The same holds for the other setter and getter pairs below.
bool CUIApi::OnIsLocalMute(PString const&, int)
{
  return false;
}
void CUIApi::OnUpdateConfCount(int) {}
void CUIApi::OnReloadSoundDevice(PString const&, PString const&) {}
// Target of the mute requests made by QntHandleIndicationData and QntHandleMultiPotPos. Without an
// override those requests have no effect.
void CUIApi::OnForceMute(PString const&, int) {}
PStringArray CUIApi::OnGetPlayerSoundDevices()
{
  return PStringArray();
}
PString CUIApi::OnGetSelectedPlayerSoundDevice(bool)
{
  return PString();
}
void CUIApi::OnSetPlayerSoundDevice(PString, bool) {}
PString CUIApi::OnGetSelectedRingDevice(bool)
{
  return PString();
}
void CUIApi::OnSetRingDevice(PString, bool) {}
PStringArray CUIApi::OnGetRecorderSoundDevices()
{
  return PStringArray();
}
PString CUIApi::OnGetSelectedRecorderSoundDevice(bool)
{
  return PString();
}
void CUIApi::OnSetRecorderSoundDevice(PString, bool) {}
int CUIApi::OnSelectedPlayerSoundDeviceExists()
{
  return 0;
}
int CUIApi::OnSelectedRecorderSoundDeviceExists()
{
  return 0;
}
int CUIApi::OnSelectedRingDeviceExists()
{
  return 0;
}
PString CUIApi::OnGetPlayerHandsFreeDevice(bool)
{
  return PString();
}
void CUIApi::OnSetPlayerHandsFreeDevice(PString, bool) {}
PString CUIApi::OnGetRecorderHandsFreeDevice(bool)
{
  return PString();
}
void CUIApi::OnSetRecorderHandsFreeDevice(PString, bool) {}
void CUIApi::OnSetUseHandsFree(int) {}
int CUIApi::OnGetUseHandsFree()
{
  return 0;
}
PString CUIApi::OnGetCodec()
{
  return PString();
}
void CUIApi::OnSetCodec(PString const&) {}
int CUIApi::OnGetCodecFrameSize()
{
  return 0;
}
void CUIApi::OnSetCodecFrameSize(int) {}
unsigned int CUIApi::OnGetMaxJitter()
{
  return 0;
}
// Together with OnGetMaxJitter this describes an empty range, 0 to 0, whatever was given to
// OnSetJitterRange.
unsigned int CUIApi::OnGetMinJitter()
{
  return 0;
}
void CUIApi::OnSetJitterRange(unsigned int, unsigned int) {}
int CUIApi::OnIsMediaIpEnabled()
{
  return 0;
}
void CUIApi::OnEnableMediaIp(int) {}
PString CUIApi::OnGetLoginServer()
{
  return PString();
}
void CUIApi::OnSetLoginServer(PString const&) {}
PString CUIApi::OnGetMediaServer()
{
  return PString();
}
void CUIApi::OnSetMediaServer(PString const&) {}
unsigned int CUIApi::OnGetServerPort()
{
  return 0;
}
void CUIApi::OnSetServerPort(unsigned int) {}
unsigned int CUIApi::OnGetTraceLevel()
{
  return 0;
}
void CUIApi::OnSetTraceLevel(unsigned int) {}
void CUIApi::OnSetAutoConnect(int) {}
int CUIApi::OnIsAutoConnect()
{
  return 0;
}
// Answers whichever enumerator has the value zero, so reordering the enumeration changes this
// default. The other getters that cast 0 to an enumeration depend on the order in the same way.
SilenceDetectMode CUIApi::OnGetSilenceDetectMode()
{
  return static_cast<SilenceDetectMode>(0);
}
void CUIApi::OnSetSilenceDetectMode(SilenceDetectMode) {}
int CUIApi::OnGetLPLevel()
{
  return 0;
}
void CUIApi::OnSetLPLevel(int) {}
AutoAnswerMode CUIApi::OnGetAutoAnswerMode()
{
  return static_cast<AutoAnswerMode>(0);
}
void CUIApi::OnSetAutoAnswerMode(AutoAnswerMode) {}
void CUIApi::OnSetAutoAnswerContacts(AutoAnswerContactArray) {}
// Returns a new empty array on each call, which agrees with OnIsAutoAnswerContact answering 0 for
// every contact.
AutoAnswerContactArray CUIApi::OnGetAutoAnswerContacts()
{
  return AutoAnswerContactArray();
}
int CUIApi::OnIsAutoAnswerContact(uint32_t)
{
  return 0;
}
unsigned int CUIApi::OnGetEchoTail()
{
  return 0;
}
void CUIApi::OnSetEchoTail(unsigned int) {}
int CUIApi::OnIsEchoCancelEnabled()
{
  return 0;
}
void CUIApi::OnEnableEchoCancel(int) {}
int CUIApi::OnIsTalkLatchEnabled()
{
  return 0;
}
void CUIApi::OnEnableTalkLatch(int) {}
int CUIApi::OnIsAGCEnabled()
{
  return 0;
}
void CUIApi::OnEnableAGC(int) {}
int CUIApi::OnIsNoiseFilterEnabled()
{
  return 0;
}
void CUIApi::OnEnableNoiseFilter(int) {}
void CUIApi::OnSetEncryption(EncryptionMode) {}
EncryptionMode CUIApi::OnGetEncryption()
{
  return static_cast<EncryptionMode>(0);
}
void CUIApi::OnSetVoipNetworkTimeout(unsigned int) {}
unsigned int CUIApi::OnGetVoipNetworkTimeout()
{
  return 0;
}
PString CUIApi::OnGetLastLoginName()
{
  return PString();
}
// One of the few defaults that is not zero or empty: callers get 600 unless the panel program
// overrides it.
unsigned int CUIApi::OnGetIdleTime()
{
  return 600;
}
int CUIApi::OnIsAutoLogin()
{
  return 0;
}
void CUIApi::OnSetAutoLogin(int) {}
PString CUIApi::OnGetPassword()
{
  return PString();
}
// Separate from OnGetIdleTime and with its own non-zero default of 5; overriding one does not
// alter the other.
unsigned int CUIApi::OnGetConfigIdleTime()
{
  return 5;
}
void CUIApi::OnSetAdvancedMode(int) {}
int CUIApi::OnIsAdvancedMode()
{
  return 0;
}
int CUIApi::OnIsDebugMode()
{
  return 0;
}
void CUIApi::OnSetBandwidth(int) {}
int CUIApi::OnGetBandwidth()
{
  return 0;
}
PString CUIApi::OnGetUserDataPath()
{
  return PString();
}
int CUIApi::OnGetQntFrameSize()
{
  return 0;
}
NetworkType CUIApi::OnGetQntNetworkType()
{
  return NETWORK_TYPE_DEFAULT;
}
int CUIApi::OnSetQntNetworkType(NetworkType)
{
  return 0;
}
// Reports no change, so the empty OnResetConfigChangedFlags has nothing to clear. The sound
// channel and QNT pairs work alike.
int CUIApi::OnHasConnectionConfigChanged()
{
  return 0;
}
void CUIApi::OnResetConfigChangedFlags() {}
void CUIApi::OnResetSoundChannelConfigChangedFlags() {}
int CUIApi::OnHasSoundChannelConfigChanged()
{
  return 0;
}
PString CUIApi::OnGetCopyRight()
{
  return PString();
}
int CUIApi::OnGetQNTSoundChannelBufferLevel()
{
  return 0;
}
void CUIApi::OnSetQNTSoundChannelBufferLevel(int) {}
int CUIApi::OnGetIVRSoundChannelBufferLevel()
{
  return 0;
}
void CUIApi::OnSetIVRSoundChannelBufferLevel(int) {}
// Answers 1, unlike most of the yes or no queries here, so simple mode is on until an override
// says otherwise.
int CUIApi::OnIsCodecSimpleMode()
{
  return 1;
}
void CUIApi::OnSetCodecSimpleMode(int) {}
void CUIApi::OnResetQntConfigChangedFlags() {}
int CUIApi::OnHasQntConnectionConfigChanged()
{
  return 0;
}
PString CUIApi::OnGetQntMediaServer()
{
  return PString();
}
PString CUIApi::OnGetQntLoginServer()
{
  return PString();
}
PString CUIApi::OnGetQntLoginName()
{
  return PString();
}
int CUIApi::OnIsQuintarEnable()
{
  return 0;
}
int CUIApi::OnIsTrunkhostLocalDisable()
{
  return 0;
}
void CUIApi::OnSetTrunkhostLastSelectedInputDevice(PString const&) {}
PString CUIApi::OnGetTrunkhostLastSelectedInputDevice()
{
  return PString();
}
void CUIApi::OnSetTrunkhostLastSelectedOutputDevice(PString const&) {}
PString CUIApi::OnGetTrunkhostLastSelectedOutputDevice()
{
  return PString();
}
void CUIApi::OnSetSecondaryDeviceAvailable(int) {}
int CUIApi::OnIsSecondayDeviceAvailable()
{
  return 0;
}
PString CUIApi::OnGetProductUpdateVersion()
{
  return PString();
}
PString CUIApi::OnGetProductUpdateUrl()
{
  return PString();
}
PString CUIApi::OnGetProductTitleBar()
{
  return PString();
}
PString CUIApi::OnGetProductName()
{
  return PString();
}
PString CUIApi::OnGetProductDesc()
{
  return PString();
}
PString CUIApi::OnGetManufacturerName()
{
  return PString();
}
PString CUIApi::OnGetAboutVersion()
{
  return PString();
}
PString CUIApi::OnGetWebsite()
{
  return PString();
}
// None of the three arguments is used, so the result is an empty string whichever entry is asked
// for.
PString CUIApi::OnGetFromConfigFile(PString, PString, PString)
{
  return PString();
}
void CUIApi::OnSetToConfigFile(PString, PString, PString) {}
void CUIApi::OnGetPreferences(PString const&) {}
void CUIApi::OnSetStatus(PString const&, FCGlobals::clienttype_t, int) {}
void CUIApi::OnSetICMode(PString const&, int) {}
void CUIApi::OnSetConfigurationChanged() {}
void CUIApi::OnSetPanelReset(PString const&) {}
void CUIApi::OnGetContactGroups(PString const&) {}
void CUIApi::OnGetContacts(PString const&) {}
// The second argument is a non-const reference that an override may change; this default leaves it
// as it was.
void CUIApi::OnFindContacts(PString const&, PString&) {}
void CUIApi::OnSetPassword(PString) {}
void CUIApi::OnModifyContactGroups(PString const&, int, PString, ModifType) {}
void CUIApi::OnModifyContact(PString const&, PString, ModifType) {}
// Overload told apart by two integers in place of the string. In C++ a derived class that
// overrides only one of the two hides the other from calls made through the derived type.
void CUIApi::OnModifyContact(PString const&, int, int, ModifType) {}
void CUIApi::OnSendInvite(PString const&, int, uint64_t, uint64_t, uint32_t, ConferenceStatus) {}
void CUIApi::OnSendChatMsg(PString const&, PString&, uint64_t, uint64_t) {}
void CUIApi::OnRequestVolume(PString const&, int) {}
void CUIApi::OnStartRingCall(PString const&, int) {}
void CUIApi::OnStopRingCall() {}
void CUIApi::OnPlayAudioFile(PString const&) {}
void CUIApi::OnStartLoopBackCall(PString const&, PString const&) {}
void CUIApi::OnStopLoopBackCall() {}
void CUIApi::OnStartWavCall(PString const&, int) {}
void CUIApi::OnStopWavCall() {}
PString CUIApi::OnGetIVRCallToken()
{
  return PString();
}
// Supplies the token for both mute paths above. The default is an empty string, so a program that
// overrides OnForceMute needs to override this as well to learn which call is meant.
PString CUIApi::OnGetQntCallToken()
{
  return PString();
}
// Answers 1, so the default never holds back an exit.
int CUIApi::OnUICanExitNow()
{
  return 1;
}
int CUIApi::OnGetICMode(PString const&)
{
  return 0;
}
void CUIApi::OnSetOnlineUserStatus(int) {}
int CUIApi::OnGetOnlineUserStatus()
{
  return 0;
}
// Callers must test for null before using the statistics.
DrovetStatistics* CUIApi::OnGetStatistics(PString const&)
{
  return nullptr;
}
PStringArray CUIApi::OnGetHistory(PString const&)
{
  return PStringArray();
}
void CUIApi::OnAddHistory(PString const&, PString const&) {}
void CUIApi::OnClearHistory(PString const&) {}
void CUIApi::OnClearChatHistory(PString const&, uint64_t) {}
void CUIApi::OnSetArchiveChat(int) {}
int CUIApi::OnIsArchiveChat()
{
  return 0;
}
PStringArray CUIApi::OnGetChatHistory(PString const&, uint64_t)
{
  return PStringArray();
}
void CUIApi::OnModifyPassword(PString const&, PString, PString) {}
void CUIApi::OnGetAvailableChannels(PString const&) {}
void CUIApi::OnGetChannelContacts(PString const&) {}
void CUIApi::OnGetChannelConfigurations(PString const&) {}
void CUIApi::OnGetChannelConferences(PString const&, int, uint32_t) {}
void CUIApi::OnAddChannelToConfiguration(PString const&, uint32_t, int, int, int, PString const&) {}
void CUIApi::OnDeleteChannelFromConfiguration(PString const&, uint32_t) {}
void CUIApi::OnDeleteChannelFromConfiguration(PString const&, uint32_t, int, int, PString const&) {}
int CUIApi::OnDisconnectChannelConnections(PString const&, uint32_t)
{
  return 0;
}
void CUIApi::OnSetPortAutoConnect(PString const&, int, int, bool) {}
void CUIApi::OnConnectPort(int, int, int, int) {}
void CUIApi::OnConnectAllPort(int, int, int, int) {}
int CUIApi::OnCreateChannel(uint32_t, PString const&, PString const&, PString const&, int, PString const&, int)
{
  return 0;
}
int CUIApi::OnUpdateChannel(uint32_t, int, int, int, int, int)
{
  return 0;
}
void CUIApi::OnRefreshInterfaceInfo(int) {}
int CUIApi::OnUpdateTrunkhostConference(uint32_t, uint64_t, int)
{
  return 0;
}
int CUIApi::OnDestroyTrunkhostConnection(uint32_t)
{
  return 0;
}
void CUIApi::OnCloseAllChannelConnections() {}
int CUIApi::OnGetInterfaceListSize()
{
  return 0;
}
// Null for every index, in line with OnGetInterfaceListSize answering 0. Callers must check the
// pointer.
CInterfaceInfo* CUIApi::OnGetInterfaceInfo(uint32_t)
{
  return nullptr;
}
// Uses -1 rather than 0 because 0 could be taken for a real index.
int CUIApi::OnGetCurrentInterfaceIdx(int)
{
  return -1;
}
int CUIApi::OnGetChannelCount(ChannelSelection, Trunkhost_ConnectionStatus)
{
  return 0;
}
int CUIApi::OnIsTrunkhostEnabled()
{
  return 0;
}
int CUIApi::OnIsInterfaceEnabled()
{
  return 0;
}
Trunkhost_ConnectionStatus CUIApi::OnGetChannelConnectionStatus(uint32_t)
{
  return TRUNKHOST_CONNECTION_DEFAULT;
}
int CUIApi::OnIsTrunkhostStarted()
{
  return 0;
}
// The default is the enumerator with value 2, not the zero used by the other cast defaults, so
// changes to that enumeration need checking against this line.
FCGlobals::trunkhoststatus_t CUIApi::OnGetTrunkhostStatus()
{
  return static_cast<FCGlobals::trunkhoststatus_t>(2);
}
void CUIApi::OnStartTrunkhost() {}
void CUIApi::OnStopTrunkhost() {}
void CUIApi::OnConnectToTrunkhost() {}
// Here too the default is -1, which keeps it distinct from a step numbered 0.
int CUIApi::OnGetTrunkhostConnectionStep(uint32_t)
{
  return -1;
}
void CUIApi::OnDisconnectFromTrunkhost() {}
void CUIApi::OnRequestTrunkhostConnectionList() {}
void CUIApi::OnSetDefaultIFBConf(uint64_t) {}
uint64_t CUIApi::OnGetDefaultIFBConf()
{
  return 0;
}
void CUIApi::OnSetAutoJoinIFB(int) {}
int CUIApi::OnIsAutoJoinIFB()
{
  return 0;
}
void CUIApi::OnSetIFBMode(FCGlobals::ifbmode_t) {}
void CUIApi::OnSetOnAirStatus(int) {}
int CUIApi::OnGetOnAirStatus()
{
  return 0;
}
int CUIApi::OnIsRunningMultipeInstances()
{
  return 0;
}
PString CUIApi::OnGetMosID()
{
  return PString();
}
LogoffReason CUIApi::OnGetLastLogoffReason()
{
  return LOGOFF_REASON_DEFAULT;
}
