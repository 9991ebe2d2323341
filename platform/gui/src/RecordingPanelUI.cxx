// The recording GUI for tests.
#include <gui/RecordingPanelUI.h>
#include <gui/Utf16Text.h>
#include <ptlib/tsamutex.h>

#include <atomic>

namespace {

std::atomic<int> g_destroyed{0};

}  // namespace

CRecordingPanelUI::CRecordingPanelUI() = default;

CRecordingPanelUI::~CRecordingPanelUI()
{
  ++g_destroyed;
}

int CRecordingPanelUI::Destroyed()
{
  return g_destroyed.load();
}

void CRecordingPanelUI::Add(const std::string& name, const std::string& line)
{
  // The hook runs first, so a test that sees the record knows the hook is done.
  Hook hook;
  {
    TsaLockGuard guard(m_lock);
    hook = m_hook;
  }
  if (hook)
    hook(name);
  {
    TsaLockGuard guard(m_lock);
    m_calls.emplace_back(name, line);
  }
  m_changed.notify_all();
}

std::vector<std::string> CRecordingPanelUI::Calls() const
{
  TsaLockGuard guard(m_lock);
  std::vector<std::string> out;
  for (const auto& call : m_calls)
    out.push_back(call.second);
  return out;
}

std::vector<std::string> CRecordingPanelUI::CallsNamed(const std::string& name) const
{
  TsaLockGuard guard(m_lock);
  std::vector<std::string> out;
  for (const auto& call : m_calls)
    if (call.first == name)
      out.push_back(call.second);
  return out;
}

size_t CRecordingPanelUI::CountNamed(const std::string& name) const
{
  return CallsNamed(name).size();
}

void CRecordingPanelUI::Clear()
{
  TsaLockGuard guard(m_lock);
  m_calls.clear();
}

bool CRecordingPanelUI::WaitFor(const std::string& name, size_t count, std::chrono::milliseconds timeout) const
{
  TsaUniqueLock<TsaMutex> guard(m_lock);
  return m_changed.wait_for(guard, timeout, [&]() TSA_REQUIRES(m_lock) {
    size_t n = 0;
    for (const auto& call : m_calls)
      if (call.first == name)
        ++n;
    return n >= count;
  });
}

void CRecordingPanelUI::SetHook(Hook hook)
{
  TsaLockGuard guard(m_lock);
  m_hook = std::move(hook);
}

int CRecordingPanelUI::Create(CUIApi* api)
{
  CPanelUI::Create(api);
  Record("Create");
  return 1;
}
void CRecordingPanelUI::AX_SetSize(int x, int y)
{
  Record("AX_SetSize", x, y);
}
int CRecordingPanelUI::Launch(PanelWindowHandle window)
{
  Record("Launch", window != nullptr ? "window" : "none");
  return 1;
}
void CRecordingPanelUI::AX_OnClose()
{
  Record("AX_OnClose");
}

CKeyItem* CRecordingPanelUI::OnCreateKey(uint64_t confId, PString name, PString shortName,
                                         FCGlobals::permission_t permission, int mode, int isIFB)
{
  Record("OnCreateKey", confId, name, shortName, permission, mode, isIFB);
  return new CKeyItem(confId);
}
CKeyItem* CRecordingPanelUI::OnCreateKey(int key, PString text, FCGlobals::permission_t permission)
{
  Record("OnCreateKey", key, text, permission);
  return nullptr;
}
void CRecordingPanelUI::OnUpdateVolume(PString const& token, int key, int volume)
{
  Record("OnUpdateVolume", token, key, volume);
}
void CRecordingPanelUI::OnUpdateWidget(CKeyItem* key)
{
  if (key == nullptr) {
    Record("OnUpdateWidget", "null");
    return;
  }
  // Copied now: the key belongs to the model.
  Record("OnUpdateWidget", key->GetConferenceId(), key->GetText(), key->GetValue(), key->GetPermissions(),
         key->IsIFB());
}
void CRecordingPanelUI::OnRcvUpdateConf(uint64_t confId, int value)
{
  Record("OnRcvUpdateConf", confId, value);
}
void CRecordingPanelUI::OnClearedCall(PString const& token, int reason)
{
  Record("OnClearedCall", token, reason);
}
void CRecordingPanelUI::OnDialStopped(PString const& token)
{
  Record("OnDialStopped", token);
}
void CRecordingPanelUI::OnDialStarted(PString const& token)
{
  Record("OnDialStarted", token);
}
void CRecordingPanelUI::OnStopDial(PString const& token)
{
  Record("OnStopDial", token);
}
void CRecordingPanelUI::OnPanelTypeRequest(PString const& token)
{
  Record("OnPanelTypeRequest", token);
}
void CRecordingPanelUI::OnConnected(PString const& token)
{
  Record("OnConnected", token);
}
void CRecordingPanelUI::OnDisconnecting(PString const& token)
{
  Record("OnDisconnecting", token);
}
void CRecordingPanelUI::OnMatriceReset(PString const& token)
{
  Record("OnMatriceReset", token);
}
void CRecordingPanelUI::OnReceiveConf(PString const& token, int count)
{
  Record("OnReceiveConf", token, count);
}
void CRecordingPanelUI::OnReceiveConf(PString const& token, uint64_t confId, PString name, int isIFB,
                                      FCGlobals::permission_t permission, int index, int count)
{
  Record("OnReceiveConf", token, confId, name, isIFB, permission, index, count);
}
void CRecordingPanelUI::OnReceiveConfUpdate(PString const& token, uint64_t confId, uint32_t status)
{
  Record("OnReceiveConfUpdate", token, confId, status);
}
void CRecordingPanelUI::OnReceiveConfParticipant(PString const& token, ConfParticipantType type, uint64_t confId,
                                                 uint64_t participantId, int status, PString name, int seq, int total)
{
  Record("OnReceiveConfParticipant", token, type, confId, participantId, status, name, seq, total);
}
void CRecordingPanelUI::OnReceiveDialExtensionResponse(PString const& token, int result)
{
  Record("OnReceiveDialExtensionResponse", token, result);
}
void CRecordingPanelUI::OnReceiveContactGroup(PString const& token, int count)
{
  Record("OnReceiveContactGroup", token, count);
}
void CRecordingPanelUI::OnReceiveContactGroup(PString const& token, int modifType, uint32_t groupId, PString name,
                                              int a, int b)
{
  Record("OnReceiveContactGroup", token, modifType, groupId, name, a, b);
}
void CRecordingPanelUI::OnReceiveContact(PString const& token, int count)
{
  Record("OnReceiveContact", token, count);
}
void CRecordingPanelUI::OnReceiveContact(PString const& token, int modifType, uint32_t contactId, uint32_t groupId,
                                         int connectionStatus, uint64_t address, PString params, int a, int b)
{
  Record("OnReceiveContact", token, modifType, contactId, groupId, connectionStatus, address, params, a, b);
}
void CRecordingPanelUI::OnReceiveContactFound(PString const& token, int a, PString b, PString c, int d, int e)
{
  Record("OnReceiveContactFound", token, a, b, c, d, e);
}
void CRecordingPanelUI::OnReceiveResponse(PString const& token, int a, int b)
{
  Record("OnReceiveResponse", token, a, b);
}
void CRecordingPanelUI::OnReceiveStatusUpdate(PString const& token, uint32_t contactId, int status, uint64_t address,
                                              int talking, int a, int b)
{
  Record("OnReceiveStatusUpdate", token, contactId, status, address, talking, a, b);
}
void CRecordingPanelUI::OnReceiveContactICMode(PString const& token, uint32_t contactId, int mode, int a, int b)
{
  Record("OnReceiveContactICMode", token, contactId, mode, a, b);
}
void CRecordingPanelUI::OnReceiveAuthentication(PString const& token, PString const& text, uint64_t userId,
                                                uint64_t value, int a, int b)
{
  Record("OnReceiveAuthentication", token, text, userId, value, a, b);
}
void CRecordingPanelUI::OnReceiveInvite(PString const& token, int command, PString caller, uint64_t confId,
                                        uint64_t callerAddress, int a, int b)
{
  Record("OnReceiveInvite", token, command, caller, confId, callerAddress, a, b);
}
void CRecordingPanelUI::OnReceiveChatMsg(PString const& token, uint32_t contactId, PString from, PString text,
                                         uint64_t address, int a, int b)
{
  Record("OnReceiveChatMsg", token, contactId, from, text, address, a, b);
}
void CRecordingPanelUI::OnReceiveUnknownConfStatus(PString const& token, uint64_t confId, uint32_t status)
{
  Record("OnReceiveUnknownConfStatus", token, confId, status);
}
void CRecordingPanelUI::OnAudioDeviceIssue(int code)
{
  Record("OnAudioDeviceIssue", code);
}
void CRecordingPanelUI::OnReceiveErrorMessage(FCStandardErrorId id, int code, PString text)
{
  Record("OnReceiveErrorMessage", id, code, text);
}
void CRecordingPanelUI::OnContactTalking(uint64_t participantId)
{
  Record("OnContactTalking", participantId);
}
void CRecordingPanelUI::OnContactListening(uint64_t participantId)
{
  Record("OnContactListening", participantId);
}
void CRecordingPanelUI::OnReceivePreferences(PString const& token, PString preferences)
{
  Record("OnReceivePreferences", token, preferences);
}
void CRecordingPanelUI::OnReceiveChangePw(PString const& token, DataResponseResult result)
{
  Record("OnReceiveChangePw", token, result);
}
void CRecordingPanelUI::OnReceiveAltCredentials(PString const& token, int command, PString address, PString userName,
                                                PString extra, int a, int b)
{
  Record("OnReceiveAltCredentials", token, command, address, userName, extra, a, b);
}
void CRecordingPanelUI::OnQntHandleTextDataUnicode(int key, PString text)
{
  Record("OnQntHandleTextDataUnicode", key, text);
}
void CRecordingPanelUI::OnQntHandleTextDataUnicode(int key, char16_t const* text, unsigned char length)
{
  Record("OnQntHandleTextDataUnicode", key, gui::Utf16ToUtf8(text, length), length);
}
void CRecordingPanelUI::OnQntHandleIndicationData(unsigned char key, unsigned char page, unsigned char region,
                                                  unsigned char fourth, unsigned char fifth, unsigned char value)
{
  Record("OnQntHandleIndicationData", key, page, region, fourth, fifth, value);
}
void CRecordingPanelUI::OnUnlatchQntButtons()
{
  Record("OnUnlatchQntButtons");
}
void CRecordingPanelUI::OnReceiveIvrListener(int count)
{
  Record("OnReceiveIvrListener", count);
}
void CRecordingPanelUI::OnReceiveQntListener(int count)
{
  Record("OnReceiveQntListener", count);
}
void CRecordingPanelUI::OnReceiveChannelStatusUpdate(PString const& token, uint32_t channelId, int status,
                                                     uint64_t ivpAddress, int a, int b)
{
  Record("OnReceiveChannelStatusUpdate", token, channelId, status, ivpAddress, a, b);
}
void CRecordingPanelUI::OnReceiveAvailableChannel(PString const& token, int msgCode, uint32_t channelId,
                                                  PString const& displayName, int status, PString const& extraParam,
                                                  int a, int b)
{
  Record("OnReceiveAvailableChannel", token, msgCode, channelId, displayName, status, extraParam, a, b);
}
void CRecordingPanelUI::OnReceiveChannelContact(PString const& token, int kind, uint32_t channelId,
                                                PString const& displayName, PString const& keyName,
                                                FCGlobals::permission_t permission, int status, uint64_t ivpAddress,
                                                uint32_t masterId, PString masterDName, int nbrInput, int nbrOutput,
                                                int a, int b)
{
  Record("OnReceiveChannelContact", token, kind, channelId, displayName, keyName, permission, status, ivpAddress,
         masterId, masterDName, nbrInput, nbrOutput, a, b);
}
void CRecordingPanelUI::OnReceiveChannelConfiguration(PString const& token, int msgCode, uint32_t channelId,
                                                      PString const& loginName, PString const&,
                                                      PString const& displayName, PString const& text, int direction,
                                                      int portIndex, int autoConnect, int a, int b)
{
  // The password is not recorded.
  Record("OnReceiveChannelConfiguration", token, msgCode, channelId, loginName, displayName, text, direction, portIndex,
         autoConnect, a, b);
}
void CRecordingPanelUI::OnReceiveChannelConference(PString const& token, int operation, uint32_t channelId,
                                                   uint64_t confId, PString name, FCGlobals::permission_t permission,
                                                   int a, int b)
{
  Record("OnReceiveChannelConference", token, operation, channelId, confId, name, permission, a, b);
}
void CRecordingPanelUI::OnReceiveChannelConfigurationDeleted(PString const& token, int portIndex, int direction)
{
  Record("OnReceiveChannelConfigurationDeleted", token, portIndex, direction);
}
void CRecordingPanelUI::OnReceiveTrunkhostStatus(FCGlobals::trunkhoststatus_t status, int a, int b)
{
  Record("OnReceiveTrunkhostStatus", status, a, b);
}
void CRecordingPanelUI::OnReceiveTrunkhostProcessStatus(int status)
{
  Record("OnReceiveTrunkhostProcessStatus", status);
}
void CRecordingPanelUI::OnReceiveInterfaceInfo(int index, int valid, PString const& hostApi, PString const& label,
                                               int inputs, int outputs)
{
  Record("OnReceiveInterfaceInfo", index, valid, hostApi, label, inputs, outputs);
}
void CRecordingPanelUI::OnReceiveEnableInterface(int enable)
{
  Record("OnReceiveEnableInterface", enable);
}
void CRecordingPanelUI::OnAudioDetectionNotify(bool present)
{
  Record("OnAudioDetectionNotify", present);
}
void CRecordingPanelUI::OnNewVersionAvailable(bool available)
{
  Record("OnNewVersionAvailable", available);
}
void CRecordingPanelUI::OnReceiveLoginResult(int kind, int result, PString text, int detail)
{
  Record("OnReceiveLoginResult", kind, result, text, detail);
}
void CRecordingPanelUI::OnSetPortStatus(int direction, int portIndex, ICPort_Status status, uint32_t channelId)
{
  Record("OnSetPortStatus", direction, portIndex, status, channelId);
}
void CRecordingPanelUI::OnAnybodyTalking(int talking)
{
  Record("OnAnybodyTalking", talking);
}
