// CSoftPanelUI: the text-mode GUI for people.
//
// Every callback prints one readable line. Launch reads commands from the
// input (one per line) and turns them into CPanelUI requests; "help" lists
// them. Launch returns on "quit", at the end of the input, or when
// AX_OnClose arrives while it runs.
//
// Threading: callbacks may come on any thread, sometimes while the model
// holds its list locks. They format and print on the calling thread under
// this object's output lock, never call a request while holding it, and
// never wait for the input thread. Each line is written at once with one
// write call, so nothing is left in a buffer when output is a pipe.
#pragma once

#include <panelmodel/panelui.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CSoftPanelUI : public CPanelUI {
 public:
  // Reads commands from inputFd and prints to outputFd (neither is closed).
  explicit CSoftPanelUI(int inputFd = 0, int outputFd = 1);
  ~CSoftPanelUI() override;
  CSoftPanelUI(const CSoftPanelUI&) = delete;
  CSoftPanelUI& operator=(const CSoftPanelUI&) = delete;

  int Create(CUIApi* api) override;
  void AX_SetSize(int x, int y) override;
  int Launch(PanelWindowHandle window) override;
  void AX_OnClose() override;

  // Runs one command line; false when it asks to quit.
  bool HandleCommand(const std::string& line);

  CKeyItem* OnCreateKey(uint64_t confId, PString name, PString shortName, FCGlobals::permission_t permission, int mode,
                        int isIFB) override;
  void OnUpdateVolume(PString const& token, int key, int volume) override;
  void OnUpdateWidget(CKeyItem* key) override;
  void OnRcvUpdateConf(uint64_t confId, int value) override;
  void OnClearedCall(PString const& token, int reason) override;
  void OnDialStopped(PString const& token) override;
  void OnDialStarted(PString const& token) override;
  void OnConnected(PString const& token) override;
  void OnDisconnecting(PString const& token) override;
  void OnMatriceReset(PString const& token) override;
  void OnReceiveConf(PString const& token, int count) override;
  void OnReceiveConf(PString const& token, uint64_t confId, PString name, int isIFB, FCGlobals::permission_t permission,
                     int index, int count) override;
  void OnReceiveConfParticipant(PString const& token, ConfParticipantType type, uint64_t confId, uint64_t participantId,
                                int status, PString name, int seq, int total) override;
  void OnReceiveDialExtensionResponse(PString const& token, int result) override;
  void OnReceiveContactGroup(PString const& token, int count) override;
  void OnReceiveContactGroup(PString const& token, int modifType, uint32_t groupId, PString name, int a,
                             int b) override;
  void OnReceiveContact(PString const& token, int count) override;
  void OnReceiveContact(PString const& token, int modifType, uint32_t contactId, uint32_t groupId, int connectionStatus,
                        uint64_t address, PString params, int a, int b) override;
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
  struct Invitation {
    PString token;
    uint64_t address = 0;
  };

  // Writes one line (a newline is added) under the output lock.
  void Print(const std::string& line);
  void PrintHelp();

  const int m_inputFd;
  const int m_outputFd;
  int m_wakeFd;  // eventfd that ends a running Launch

  std::atomic<int> m_lastTalking{0};
  TsaMutex m_outputLock;  // held only while one line is written
  TsaMutex m_stateLock;  // guards the two tables below; never held across a request
  std::set<uint32_t> m_contactIds;  // contacts announced by the contact callbacks
  std::map<uint64_t, Invitation> m_invitations;  // open invitations by conference id
};
