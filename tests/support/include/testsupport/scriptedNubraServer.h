// A trunk host's control service for tests, on 127.0.0.1: the operations it
// serves answer with scripted values (recognisable defaults, many of them
// echoing the request) and scripted statuses, and every call they receive is
// recorded with its token and arguments. A call can be held (stalled) until
// the test releases it, which keeps a client's worker busy in its call.
//
// Served by default: GetVersion, GetStatus, CreateConnection,
// CreateConnectionNoAuth, DestroyConnection, GetAllConnectionStatus,
// UpdateConference, GetConferenceStatus, GetStatistics, SetConfiguration,
// SetAudioGains, GetGlobalConfiguration and GetAllConnections; Serve or
// SetStatus adds the others. An operation not served keeps the base
// behaviour and is neither counted nor recorded.
//
// The tokens are still checked by the base first: a request with a wrong
// token reaches no operation.
#pragma once

#include <nubra/CNubraS.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

class ScriptedNubraServer : public CNubraS {
 public:
  // One call that reached a served operation. The token and the text
  // arguments read "(null)" when they were absent.
  struct Call {
    std::string operation;
    std::string token;
    std::vector<std::string> arguments;
  };

  // What the served operations answer. An unset optional text is sent as
  // an absent element.
  struct Answers {
    std::optional<std::string> versionName = "2_7_1_1_win32";
    int majorVersion = 2;
    int minorVersion = 7;
    std::optional<std::string> versionInfo = "version info";
    // GetStatus
    int transactionNbr = 11;
    int status = 12;
    int interfaceNbr = 13;
    int newInterface = 1;
    // GetInterfaceInformation
    int transactionValid = 1;
    int interfaceValid = 1;
    std::optional<std::string> hostApiName = "ALSA";
    std::optional<std::string> deviceLabel = "USB Audio";
    int inputNbr = 2;
    int outputNbr = 4;
    // CreateConnection: the sum of the two ports unless set
    std::optional<int> conId;
    // GetConnectionStatus
    int connectionStatus = 3;
    int inputsConnected = 1;
    int inputDeviceId = 5;
    int inputPort = 6;
    int outputsConnected = 2;
    int outputDeviceId = 7;
    int outputPort = 8;
    // GetAllConnectionStatus: that many records (ids 100, 101, ...)
    int connections = 2;
    // GetLastAudioDeviceSelection
    int devicesValid = 1;
    int inputInterfaceIndex = 9;
    std::optional<std::string> inputHostApiName = "ALSA";
    std::optional<std::string> inputDeviceLabel = "Headset In";
    int inputNbrPorts = 1;
    int outputInterfaceIndex = 10;
    std::optional<std::string> outputHostApiName = "JACK";
    std::optional<std::string> outputDeviceLabel = "Headset Out";
    int outputNbrPorts = 2;
    std::optional<std::string> audioDeviceInfo = "last";
    // GetAllConnections: a text of that many characters
    size_t listSize = 64;
    // DestroyAllConnections, StopTrunkhost
    int destroyAllResult = 4;
    int stopResult = 0;
  };

  // Accepts time out quickly, so a test's server stops at once.
  static SoapServerSettings QuickSettings();

  explicit ScriptedNubraServer(const SoapServerSettings& settings = QuickSettings());
  // Releases a held call, then stops serving.
  ~ScriptedNubraServer() override;

  // Starts on 127.0.0.1 and an ephemeral port; the port, or 0.
  int StartLocal();

  // Changes the answers.
  void Script(const std::function<void(Answers&)>& change);
  // The status an operation returns from now on; it is served from then on.
  void SetStatus(const std::string& operation, int status);
  void Serve(const std::string& operation);
  // Serves every operation that carries a token.
  void ServeAll();

  // Holds every call of the operation (all served operations for "") until
  // Release; WaitHeld waits (at most ms) until a call is being held.
  void Stall(const std::string& operation);
  bool WaitHeld(int ms = 5000);
  void Release();

  std::vector<Call> Calls() const;
  std::vector<Call> CallsOf(const std::string& operation) const;
  void ClearCalls();
  // The password of the last CreateConnection ("(null)" when absent).
  std::string LastPassword() const;

  // Calls served so far.
  std::atomic<int> calls{0};

  // The file transfer's current software file.
  void SetCurrentFile(const std::string& path);

  int GetVersion(char* accessToken, ns__nubra_versionresponse_t* response) override;
  int GetStatus(char* accessToken, ns__nubra_statusresponse_t* response) override;
  int GetInterfaceInformation(char* accessToken, int transactNbr, int interfaceIndex,
                              ns__nubra_intinforesponse_t* response) override;
  int CreateConnection(char* accessToken, char* loginName, char* loginPassword, char* loginServerAddress,
                       int loginServerPort, char* mediaServerAddress, int mediaServerPort, char* optInfo,
                       ns__nubra_createconnectionresponse_t* response) override;
  int CreateConnectionNoAuth(char* accessToken, char* userName, uint32_t userId, char* mediaServerAddress,
                             int mediaServerPort, char* optInfo,
                             ns__nubra_createconnectionresponse_t* response) override;
  int UpdateChannel(char* accessToken, int transactNbr, int conId, int interfaceIndex, int bAttach, int portIndex,
                    int direction, int volume, char* optInfo, ns__nubra_updatechannelresponse_t* response) override;
  int DestroyConnection(char* accessToken, int conId, int* result) override;
  int DestroyAllConnections(char* accessToken, int* result) override;
  int GetConnectionStatus(char* accessToken, int conId, ns__nubra_connectionstatusresponse_t* response) override;
  int GetAllConnectionStatus(char* accessToken, ns__nubra_arrayconnectionstatusresponse_t* response) override;
  int UpdateConference(char* accessToken, int conId, uint64_t conferenceId, int permissions, char* optInfo,
                       ns__nubra_updateconferenceresponse_t* response) override;
  int IdentifyPort(char* accessToken, int transactNbr, int interfaceIndex, int portIndex, int direction, int option,
                   ns__nubra_identifyportresponse_t* response) override;
  int GetConferenceStatus(char* accessToken, int conId, uint64_t conferenceId,
                          ns__nubra_conferencestatusresponse_t* response) override;
  int StopTrunkhost(char* accessToken, int* result) override;
  int GetStatistics(char* accessToken, int conId, ns__nubra_statisticresponse_t* response) override;
  int GetLastAudioDeviceSelection(char* accessToken, int transactNbr,
                                  ns__nubra_lastaudiodevresponse_t* response) override;
  int SetConfiguration(char* accessToken, char* masterDisplayName, uint32_t masterId, unsigned short encryptionMode,
                       unsigned short frameDurationMs, unsigned short minJitterMs, unsigned short expectedJitterMs,
                       unsigned short maxJitterBufferMs, unsigned short jitterReduceWaitingPeriod,
                       int jitterDeleteOnReduce, unsigned short codecFamily, unsigned short samplingRateHz,
                       unsigned short redundancyLevel, unsigned short silenceSuppression, int autoGainControl,
                       int noiseFiltering, int echoCancellation, int* result) override;
  int SetAudioGains(char* accessToken, int conId, short inputGainDb, short outputGainDb, int* result) override;
  int GetGlobalConfiguration(char* accessToken, char* key, char** resultValue) override;
  int GetAllConnections(char* accessToken, char** listOfConnections) override;
  PString GetCurrentSoftwareFile() override;
  PString GetCurrentSoftwareVersionName() override;

 private:
  // When the operation is served: records the call, holds it while stalled,
  // and gives the answers to fill in and the status to return.
  bool Begin(const char* operation, const char* token, std::vector<std::string> arguments, Answers& answers,
             int& status);
  char* Text(const std::optional<std::string>& text);

  mutable TsaMutex m_lock;
  std::condition_variable m_changed;
  Answers m_answers TSA_GUARDED_BY(m_lock);
  std::set<std::string> m_served TSA_GUARDED_BY(m_lock);
  std::map<std::string, int> m_statuses TSA_GUARDED_BY(m_lock);
  std::vector<Call> m_calls TSA_GUARDED_BY(m_lock);
  std::set<std::string> m_stalled TSA_GUARDED_BY(m_lock);
  bool m_stallAll TSA_GUARDED_BY(m_lock) = false;
  int m_held TSA_GUARDED_BY(m_lock) = 0;
  bool m_closing TSA_GUARDED_BY(m_lock) = false;
  PString m_currentFile TSA_GUARDED_BY(m_lock);
};

}  // namespace testsupport
