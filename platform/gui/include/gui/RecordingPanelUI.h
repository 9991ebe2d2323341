// A GUI for tests: records every callback with its arguments, and Create,
// Launch and the window operations, as lines "Name(arg,arg,...)".
//
// Like the real GUI it answers a new CKeyItem(confId) from the six-argument
// OnCreateKey (null from the three-argument form), copies what it needs from
// a key during OnUpdateWidget and never keeps the pointer. Launch returns at
// once. A hook, when set, runs in each callback on the calling thread, before
// the record is added and with no recorder lock held, so a test can re-enter
// the model.
#pragma once

#include <panelmodel/panelui.h>
#include <ptlib/tsamutex.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <string>
#include <vector>

class CRecordingPanelUI : public CPanelUI {
 public:
  typedef std::function<void(const std::string& name)> Hook;

  CRecordingPanelUI();
  ~CRecordingPanelUI() override;

  // Everything recorded so far, in order.
  std::vector<std::string> Calls() const;
  // Only the records of callbacks with this name.
  std::vector<std::string> CallsNamed(const std::string& name) const;
  size_t CountNamed(const std::string& name) const;
  void Clear();
  // Waits until `count` records named `name` exist; false on time-out.
  bool WaitFor(const std::string& name, size_t count, std::chrono::milliseconds timeout) const;
  void SetHook(Hook hook);
  // Set by the destructor of any recording GUI: tells a test the object died.
  static int Destroyed();

  int Create(CUIApi* api) override;
  void AX_SetSize(int x, int y) override;
  int Launch(PanelWindowHandle window) override;
  void AX_OnClose() override;

  CKeyItem* OnCreateKey(uint64_t confId, PString name, PString shortName, FCGlobals::permission_t permission, int mode,
                        int isIFB) override;
  CKeyItem* OnCreateKey(int key, PString text, FCGlobals::permission_t permission) override;
  void OnUpdateVolume(PString const& token, int key, int volume) override;
  void OnUpdateWidget(CKeyItem* key) override;
  void OnRcvUpdateConf(uint64_t confId, int value) override;
  void OnClearedCall(PString const& token, int reason) override;
  void OnDialStopped(PString const& token) override;
  void OnDialStarted(PString const& token) override;
  void OnStopDial(PString const& token) override;
  void OnPanelTypeRequest(PString const& token) override;
  void OnConnected(PString const& token) override;
  void OnDisconnecting(PString const& token) override;
  void OnMatriceReset(PString const& token) override;
  void OnReceiveConf(PString const& token, int count) override;
  void OnReceiveConf(PString const& token, uint64_t confId, PString name, int isIFB, FCGlobals::permission_t permission,
                     int index, int count) override;
  void OnReceiveConfUpdate(PString const& token, uint64_t confId, uint32_t status) override;
  void OnReceiveConfParticipant(PString const& token, ConfParticipantType type, uint64_t confId, uint64_t participantId,
                                int status, PString name, int seq, int total) override;
  void OnReceiveDialExtensionResponse(PString const& token, int result) override;
  void OnReceiveContactGroup(PString const& token, int count) override;
  void OnReceiveContactGroup(PString const& token, int modifType, uint32_t groupId, PString name, int a,
                             int b) override;
  void OnReceiveContact(PString const& token, int count) override;
  void OnReceiveContact(PString const& token, int modifType, uint32_t contactId, uint32_t groupId, int connectionStatus,
                        uint64_t address, PString params, int a, int b) override;
  void OnReceiveContactFound(PString const& token, int a, PString b, PString c, int d, int e) override;
  void OnReceiveResponse(PString const& token, int a, int b) override;
  void OnReceiveStatusUpdate(PString const& token, uint32_t contactId, int status, uint64_t address, int talking, int a,
                             int b) override;
  void OnReceiveContactICMode(PString const& token, uint32_t contactId, int mode, int a, int b) override;
  void OnReceiveAuthentication(PString const& token, PString const& text, uint64_t userId, uint64_t value, int a,
                               int b) override;
  void OnReceiveInvite(PString const& token, int command, PString caller, uint64_t confId, uint64_t callerAddress,
                       int a, int b) override;
  void OnReceiveChatMsg(PString const& token, uint32_t contactId, PString from, PString text, uint64_t address, int a,
                        int b) override;
  void OnReceiveUnknownConfStatus(PString const& token, uint64_t confId, uint32_t status) override;
  void OnAudioDeviceIssue(int code) override;
  void OnReceiveErrorMessage(FCStandardErrorId id, int code, PString text) override;
  void OnContactTalking(uint64_t participantId) override;
  void OnContactListening(uint64_t participantId) override;
  void OnReceivePreferences(PString const& token, PString preferences) override;
  void OnReceiveChangePw(PString const& token, DataResponseResult result) override;
  void OnReceiveAltCredentials(PString const& token, int command, PString address, PString userName, PString extra,
                               int a, int b) override;
  void OnQntHandleTextDataUnicode(int key, PString text) override;
  void OnQntHandleTextDataUnicode(int key, char16_t const* text, unsigned char length) override;
  void OnQntHandleIndicationData(unsigned char key, unsigned char page, unsigned char region, unsigned char fourth,
                                 unsigned char fifth, unsigned char value) override;
  void OnUnlatchQntButtons() override;
  void OnReceiveIvrListener(int count) override;
  void OnReceiveQntListener(int count) override;
  void OnReceiveChannelStatusUpdate(PString const& token, uint32_t channelId, int status, uint64_t ivpAddress, int a,
                                    int b) override;
  void OnReceiveAvailableChannel(PString const& token, int msgCode, uint32_t channelId, PString const& displayName,
                                 int status, PString const& extraParam, int a, int b) override;
  void OnReceiveChannelContact(PString const& token, int kind, uint32_t channelId, PString const& displayName,
                               PString const& keyName, FCGlobals::permission_t permission, int status,
                               uint64_t ivpAddress, uint32_t masterId, PString masterDName, int nbrInput, int nbrOutput,
                               int a, int b) override;
  void OnReceiveChannelConfiguration(PString const& token, int msgCode, uint32_t channelId, PString const& loginName,
                                     PString const& password, PString const& displayName, PString const& text,
                                     int direction, int portIndex, int autoConnect, int a, int b) override;
  void OnReceiveChannelConference(PString const& token, int operation, uint32_t channelId, uint64_t confId,
                                  PString name, FCGlobals::permission_t permission, int a, int b) override;
  void OnReceiveChannelConfigurationDeleted(PString const& token, int portIndex, int direction) override;
  void OnReceiveTrunkhostStatus(FCGlobals::trunkhoststatus_t status, int a, int b) override;
  void OnReceiveTrunkhostProcessStatus(int status) override;
  void OnReceiveInterfaceInfo(int index, int valid, PString const& hostApi, PString const& label, int inputs,
                              int outputs) override;
  void OnReceiveEnableInterface(int enable) override;
  void OnAudioDetectionNotify(bool present) override;
  void OnNewVersionAvailable(bool available) override;
  void OnReceiveLoginResult(int kind, int result, PString text, int detail) override;
  void OnSetPortStatus(int direction, int portIndex, ICPort_Status status, uint32_t channelId) override;
  void OnAnybodyTalking(int talking) override;

 private:
  template <class... Args>
  void Record(const char* name, const Args&... args)
  {
    std::ostringstream line;
    line << name << "(";
    int n = 0;
    ((line << (n++ ? "," : "") << Text(args)), ...);
    line << ")";
    Add(name, line.str());
  }
  static std::string Text(const PString& s) { return std::string(s.c_str()); }
  static std::string Text(const char* s) { return s; }
  static std::string Text(const std::string& s) { return s; }
  static std::string Text(bool b) { return b ? "true" : "false"; }
  template <class T>
  static std::string Text(const T& value)
  {
    if constexpr (std::is_enum_v<T>)
      return std::to_string(static_cast<long long>(value));
    else
      return std::to_string(value);
  }
  void Add(const std::string& name, const std::string& line);

  mutable TsaMutex m_lock;
  mutable std::condition_variable m_changed;
  std::vector<std::pair<std::string, std::string>> m_calls TSA_GUARDED_BY(m_lock);
  Hook m_hook TSA_GUARDED_BY(m_lock);
};
