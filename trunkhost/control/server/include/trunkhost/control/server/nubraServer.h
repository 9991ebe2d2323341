// NUBRAServer: the trunk host's interface-control server. On the base CNubraS
// (listening socket, serving threads, request decoding, token checks) it
// answers every operation by calls on the command interface it was made
// with, and fills the response from the results: field names, units and
// codes are translated here, option texts composed and parsed, and failures
// reported in the response fields. Only a connection list that does not
// match its count and a negative result of a numbered manager command answer
// a fault (besides the base's token refusals).
//
// Threads: the operations run on the base's serving threads, one at a time
// under the base's operation lock, which guards the status sequence and the
// highest connection id seen. Start, Stop and Wait come from the owner's
// thread.
#pragma once

#include <nubra/CNubraS.h>

#include <cstdint>
#include <string>

class TrunkhostCommandIF;

class NUBRAServer : public CNubraS {
 public:
  /// commandInterface is not owned and must outlive the server.
  explicit NUBRAServer(TrunkhostCommandIF* commandInterface, const SoapServerSettings& settings = SoapServerSettings());
  /// Stops the serving thread and waits for it.
  ~NUBRAServer() override;
  NUBRAServer(const NUBRAServer&) = delete;
  NUBRAServer& operator=(const NUBRAServer&) = delete;

  /// Starts from the trunk host's settings: both tokens, the file transfer
  /// (only with Control/nubraFileTransfer 1: the folder "software" below
  /// programFolder, made with mode 0700), then the listen address and port,
  /// with the key file and its pass phrase only when nubraEncryption is set.
  /// The result is logged; true when the server listens.
  bool StartFromSettings(const std::string& programFolder);

  int GetVersion(char* accessToken, ns__nubra_versionresponse_t* response) override;
  int GetStatus(char* accessToken, ns__nubra_statusresponse_t* response) override;
  int GetStatusWithSequence(char* accessToken, ns__nubra_statuswithsequenceresponse_t* response) override;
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
  /// Applies the settings with their checks; the result carries the code of
  /// the last failed one, in this order: -11 a master-display-name holding a
  /// line end (CR or LF: the name held before stays, the id applies), -3
  /// encryption mode, -4 redundancy level, -10 codec family, -7/-8/-9 a
  /// sampling rate, frame duration or frame size calls cannot use
  /// (CheckConnectionFormat; the codec family, rate and duration in force
  /// then stay), -6 silence mode, -5 nothing stored (no settings file, or
  /// the file could not be written: SettingsNotStored; the values in force
  /// stay what the file holds). The status is always 0.
  int SetConfiguration(char* accessToken, char* masterDisplayName, uint32_t masterId, unsigned short encryptionMode,
                       unsigned short frameDurationMs, unsigned short minJitterMs, unsigned short expectedJitterMs,
                       unsigned short maxJitterBufferMs, unsigned short jitterReduceWaitingPeriod,
                       int jitterDeleteOnReduce, unsigned short codecFamily, unsigned short samplingRateHz,
                       unsigned short redundancyLevel, unsigned short silenceSuppression, int autoGainControl,
                       int noiseFiltering, int echoCancellation, int* result) override;
  /// Sets the result to 0, then has the manager end the process.
  int KillSelf(char* accessToken, int* result) override;
  int SetAudioGains(char* accessToken, int conId, short inputGainDb, short outputGainDb, int* result) override;
  /// Result 0, or -1 when an entry or pair of the string did not parse (what
  /// parsed is applied all the same).
  int SetGlobalConfiguration(char* accessToken, char* configStr, int* result) override;
  int GetGlobalConfiguration(char* accessToken, char* key, char** resultValue) override;
  int GetAllConnections(char* accessToken, char** listOfConnections) override;
  int Command(char* accessToken, int command, char* param, int* result) override;

  /// The current software file inside the file-transfer folder, when the
  /// manager names a bare file; otherwise the empty text (logged).
  PString GetCurrentSoftwareFile() override;
  int GetCurrentSoftwareSize() override;
  PString GetCurrentSoftwareVersionName() override;

 private:
  struct DeviceListStatus {
    int transaction = 0;
    int status = 0;
    int interfaces = 0;
  };
  struct RouteSummary {
    int inputs = 0;
    int inputDevice = -1;
    int inputPort = -1;
    int outputs = 0;
    int outputDevice = -1;
    int outputPort = -1;
  };

  DeviceListStatus ReadDeviceListStatus(const char* operation);
  RouteSummary SummariseRoutes(int conId);
  // A new id is one above every id returned before (ids only grow).
  bool IsNewConnection(int conId);

  TrunkhostCommandIF* const m_commandInterface;
  int32_t m_statusSequence TSA_GUARDED_BY(m_operationLock) = 0;
  int m_highestConnectionId TSA_GUARDED_BY(m_operationLock) = 0;
};
