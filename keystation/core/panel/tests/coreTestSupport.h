// Test support for the panel core: a media engine and a data endpoint that
// record what the core asks of them, a UI manager with the recording GUI,
// a core on a fresh ini in a temporary folder, a conference-control server
// over TLS on 127.0.0.1 with a scripted answer, and a matrix controller's
// TCP responder with a scripted reply.
#pragma once

#include <keystation/panel/softPanel.h>

#include <interface/dataendpoint.h>
#include <panelmodel/uiapi.h>
#include <qorp/CQorpLS.h>

#include <gui/RecordingPanelUI.h>
#include <testsupport/soapPeers.h>
#include <ptlib/config.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace coretest {

// Lines "Name(arg,...)" in order, behind a lock.
class Recorder {
 public:
  void Add(const std::string& line)
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    m_lines.push_back(line);
  }
  std::vector<std::string> Lines() const
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    return m_lines;
  }
  // The lines that begin with prefix.
  std::vector<std::string> Named(const std::string& prefix) const;
  bool WaitForNamed(const std::string& prefix, size_t count, int ms = 10000) const;
  void Clear()
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    m_lines.clear();
  }

 private:
  mutable TsaMutex m_lock;
  std::vector<std::string> m_lines TSA_GUARDED_BY(m_lock);
};

// The requests the core sends through the data endpoint.
class RecordingDataEndpoint : public CDataEndPoint {
 public:
  Recorder log;
  // Runs once a chat is recorded, before SendChatMsg returns (set before use).
  std::function<void()> onChatSent;
  void SetFieldUpdate(const PString& token, int key, int region, int value, const PString& parameters) override;
  void SetConfUpdate(const PString& token, uint64_t conferenceId, uint32_t state) override;
  void SetStartDial(const PString& token) override;
  void SetStopDial(const PString& token) override;
  void SetDial(const PString& token, int digit) override;
  void DialExtension(const PString& token, const PString& extension) override;
  void SetPanelReset(const PString& token, int reset) override;
  void RequestConfList(const PString& token) override;
  void GetContactGroups(const PString& token) override;
  void GetContacts(const PString& token) override;
  void SetStatus(const PString& token, FCGlobals::clienttype_t clientType, uint32_t status, uint32_t inputs,
                 uint32_t outputs) override;
  void SetICMode(const PString& token, int mode) override;
  void SetIFBMode(const PString& token, FCGlobals::ifbmode_t mode) override;
  void GetAltCredentials(const PString& token) override;
  void SendInvite(const PString& token, int command, const PString& sourceUser, uint64_t conferenceId,
                  uint64_t destination) override;
  void SendChatMsg(const PString& token, uint64_t contactId, const PString& userName, const PString& text,
                   uint64_t destination) override;
  void AddChannel2Configuration(const PString& token, uint32_t channelId, int portIndex, int direction, int autoConnect,
                                const PString& extraParameter) override;
  void DeleteChannelFromConfiguration(const PString& token, uint32_t channelId, int port, int direction,
                                      const PString& extraParameter) override;
};

// The media engine: call tokens "call-N", data tokens "data-call-N" (the two
// differ as OPAL's and the IAX2 connection's tokens do).
class RecordingMedia : public IPanelMediaEngine {
 public:
  Recorder log;
  RecordingDataEndpoint data;
  std::atomic<int> lastEndReason{0};
  std::atomic<bool> refuseCalls{false};
  // The thread of the last mute.
  std::atomic<std::thread::id> muteThread{};

  bool Init(const PString&) override { return true; }
  void ApplyConfigurationChanges() override { log.Add("ApplyConfigurationChanges()"); }
  void UpdateConfCount(int count) override { log.Add("UpdateConfCount(" + std::to_string(count) + ")"); }
  int GetLocalGain(const PString&, bool) override { return 0; }
  bool SetLocalGain(const PString& token, int gain, bool input) override;
  bool GetLocalVolumeStatistics(const PString&, uint32_t&, uint32_t&, uint32_t&, bool) override { return false; }
  int SetLocalMute(const PString& token, bool mute, bool input) override;
  DrovetStatistics* GetCallStatistics(const PString&) override { return nullptr; }
  void UpdateSoundChannelBuffer(const PString&, int) override {}
  void StartConfiguredSound(const PString&, int) override {}
  void StopSound() override {}
  void StartLoopBackCall(const PString& record, const PString& play) override;
  void StopLoopBackCall() override { log.Add("StopLoopBackCall()"); }
  void HangupCall(const PString& token) override { log.Add("HangupCall(" + std::string(token) + ")"); }
  int GetLastEndReason() const override { return lastEndReason.load(); }
  CDataEndPoint* GetDataEndpoint() override { return &data; }
  PString InitAndStart(const PString& userName, const PString& mediaKey, uint32_t userId, uint32_t srcCallId,
                       CallInfo* callInfo) override;
  PString MakeCall(const PString& host, unsigned port, const PString& callString, CallInfo* callInfo) override;
  void Stop(const PString& token) override { log.Add("Stop(" + std::string(token) + ")"); }
  PString GetIax2ConnectionToken(const PString& token) override { return "data-" + token; }
  void SetUserId(const PString& token, uint64_t id) override;
  bool HasCall(const PString& token) override;
  int SetAudioDetection(const PString& token, bool on) override;
  void UpdateSoundDevices(const PString& token) override { log.Add("UpdateSoundDevices(" + std::string(token) + ")"); }

 private:
  std::atomic<int> m_calls{0};
  mutable TsaMutex m_lock;
  std::vector<std::string> m_live TSA_GUARDED_BY(m_lock);
};

// The UI manager: the model with the recording GUI; the model's questions
// and orders that concern the core reach it as the program's manager
// forwards them.
class RecordingUIManager : public CUIApi {
 public:
  explicit RecordingUIManager(CSoftPanel& core) : m_core(core) {}
  CPanelUI* CreatePanelUI(int) override
  {
    m_gui = new CRecordingPanelUI();
    m_pPanelUI = m_gui;
    return m_pPanelUI;
  }
  CRecordingPanelUI& Gui() { return *m_gui; }
  void OnForceMute(PString const& token, int force) override { m_core.ForceMute(token, force); }
  PString OnGetIVRCallToken() override { return m_core.GetIVRCallToken(); }
  int OnGetICMode(PString const& token) override { return m_core.GetICMode(token); }
  void OnSetIFBMode(FCGlobals::ifbmode_t mode) override
  {
    m_ifbMode = mode;
    m_core.SetIFBMode(mode);
  }

 private:
  CSoftPanel& m_core;
  CRecordingPanelUI* m_gui = nullptr;
};

// Device names the configuration lists, changed by the test.
class TestDeviceLister : public CSoundDeviceLister {
 public:
  void Set(const std::vector<std::string>& players, const std::vector<std::string>& recorders);
  PStringArray GetPlayerDeviceNames() override;
  PStringArray GetRecorderDeviceNames() override;

 private:
  TsaMutex m_lock;
  PStringArray m_players TSA_GUARDED_BY(m_lock);
  PStringArray m_recorders TSA_GUARDED_BY(m_lock);
};

// A core object on a fresh ini with the recording collaborators, its UI
// manager attached and running.
class CoreRig {
 public:
  // adjust, when given, changes the core's setup before it is made.
  explicit CoreRig(const std::function<void(CSoftPanelSetup&)>& adjust = {});
  ~CoreRig();
  CoreRig(const CoreRig&) = delete;
  CoreRig& operator=(const CoreRig&) = delete;

  testsupport::TempFolder dir;
  std::unique_ptr<PConfig> store;
  std::unique_ptr<PelmarinConfig> config;
  std::shared_ptr<RecordingMedia> media;
  TestDeviceLister devices;
  std::unique_ptr<CSoftPanel> core;
  std::unique_ptr<RecordingUIManager> ui;

  RecordingDataEndpoint& Data() { return media->data; }
  CRecordingPanelUI& Gui() { return ui->Gui(); }
  // Brings the server call up as the engine and the data path report it:
  // the call token ("call-N") the log-in made.
  // The server call up with its data link; with linkFirst the link reports
  // itself connected before the call reports itself established.
  PString EstablishServerCall(bool linkFirst = false);
};

// The conference-control server over TLS on 127.0.0.1 with a scripted
// answer; it records the digests and call numbers it saw. While held, a
// request is recorded and then waits (at most 20 s) for the release before
// it is answered.
class ScriptedLoginServer : public CQorpLS {
 public:
  struct Answer {
    std::string userStatus = "OK";
    int userId = 77;
    std::string versionStatus = "OK";
    std::string versionName;
    std::string versionUrl;
    std::optional<std::string> routerInitialKey = std::string("00112233445566778899aabbccddeeff");
    // Not 0: the request is refused with a fault carrying this status.
    int faultStatus = 0;
  };
  ScriptedLoginServer();
  ~ScriptedLoginServer() override;
  // The port on 127.0.0.1, or 0.
  int StartLocal(const std::string& keyFile);
  void SetAnswer(const Answer& answer);
  std::vector<std::string> Digests();
  std::vector<std::string> Users();
  std::vector<int> CallNumbers();
  void Hold();
  void Release();
  // Waits (at most 20 s) until count requests have arrived.
  bool WaitForRequests(size_t count);
  int AuthenticateDrovetUser(char* username, char* digest, char* version, char* ipAddress, int srcCallId,
                             ns__qorpl_authresponse_t* response) override;

 private:
  TsaMutex m_lock;
  Answer m_answer TSA_GUARDED_BY(m_lock);
  std::vector<std::string> m_digests TSA_GUARDED_BY(m_lock);
  std::vector<std::string> m_users TSA_GUARDED_BY(m_lock);
  std::vector<int> m_callNumbers TSA_GUARDED_BY(m_lock);
  bool m_held TSA_GUARDED_BY(m_lock) = false;
  std::condition_variable m_changed;
};

// A matrix controller's log-in port on 127.0.0.1: each connection's request
// is read (up to 56 bytes) and recorded, then the reply is written in the
// given pieces, after which the connection closes (or stays silent until
// the client goes, when hold is set).
class MatrixLoginResponder {
 public:
  MatrixLoginResponder();
  ~MatrixLoginResponder();
  MatrixLoginResponder(const MatrixLoginResponder&) = delete;
  MatrixLoginResponder& operator=(const MatrixLoginResponder&) = delete;
  int Port() const { return m_port; }
  void Script(std::vector<std::string> pieces, bool hold = false);
  std::vector<std::string> Requests();

 private:
  void Run();
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_running{true};
  TsaMutex m_lock;
  std::vector<std::string> m_pieces TSA_GUARDED_BY(m_lock);
  bool m_hold TSA_GUARDED_BY(m_lock) = false;
  std::vector<std::string> m_requests TSA_GUARDED_BY(m_lock);
  std::thread m_thread;
};

// A reply of the controller: accepted, both addresses and ports.
std::string MatrixReply(const uint8_t address1[4], uint16_t port1, const uint8_t address2[4], uint16_t port2,
                        size_t size = 56);

}  // namespace coretest
