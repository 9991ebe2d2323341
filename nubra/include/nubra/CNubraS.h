// The interface-control server base. On the SOAP server base (a listening
// context, an accepting thread and a few serving threads that read requests
// at once, operations one at a time) it serves plain HTTP and dispatches each
// request to a virtual operation; an operation not overridden answers status
// -1. The operations run under the base's operation lock, never two at once.
//
// Every operation but the file transfer carries an access token: the
// expected connection access token for CreateConnection, the expected access
// token for every other operation. A request whose token differs runs no
// operation and is answered as status -1.
//
// A status of zero or more sends the response the operation filled; a
// negative status sends a receiver fault whose string is the status in
// decimal.
#pragma once

#include <nubraStub.h>

#include <soapenv/soapFiles.h>
#include <soapenv/soapServer.h>
#include <soapenv/soapSupport.h>

#include <ptlib/pstring.h>
#include <ptlib/tsamutex.h>

#include <cstdint>
#include <mutex>
#include <string>

using nubra::ns__nubra_arrayconnectionstatusresponse_t;
using nubra::ns__nubra_arrayofdata_t;
using nubra::ns__nubra_arrayofname_t;
using nubra::ns__nubra_arraysoftware_t;
using nubra::ns__nubra_conferencestatusresponse_t;
using nubra::ns__nubra_connectionstatusresponse_t;
using nubra::ns__nubra_createconnectionresponse_t;
using nubra::ns__nubra_data_t;
using nubra::ns__nubra_defaultresponse_t;
using nubra::ns__nubra_identifyportresponse_t;
using nubra::ns__nubra_intinforesponse_t;
using nubra::ns__nubra_lastaudiodevresponse_t;
using nubra::ns__nubra_shortconnectionstatusresponse_t;
using nubra::ns__nubra_softwarefile_t;
using nubra::ns__nubra_statisticresponse_t;
using nubra::ns__nubra_statusresponse_t;
using nubra::ns__nubra_statuswithsequenceresponse_t;
using nubra::ns__nubra_updatechannelresponse_t;
using nubra::ns__nubra_updateconferenceresponse_t;
using nubra::ns__nubra_versionresponse_t;

// Start, Stop, Wait, GetPort and SetFileTransfer are the base's: Start
// binds host:port and starts the server's threads (1, or 0 on failure);
// keyFile and keyPassword are accepted and not used, the service speaks
// plain HTTP.
class CNubraS : public SoapServer {
 public:
  // The settings hold the time-outs and limits of the serving context.
  explicit CNubraS(const SoapServerSettings& settings = SoapServerSettings());
  ~CNubraS() override;

  // The tokens requests must carry (defaults "placeHolder_Vacant" and
  // "Spacer"). Set them before Start.
  void SetAccessToken(const char* token);
  void SetConnectionAccessToken(const char* token);

  // The operations. Texts that an operation puts into its response must stay
  // valid until the answer is sent: AnswerString and AnswerArray allocate
  // them in the current request's memory, freed once the answer is out.
  virtual int GetVersion(char* accessToken, ns__nubra_versionresponse_t* response);
  virtual int GetStatus(char* accessToken, ns__nubra_statusresponse_t* response);
  virtual int GetStatusWithSequence(char* accessToken, ns__nubra_statuswithsequenceresponse_t* response);
  virtual int GetInterfaceInformation(char* accessToken, int transactNbr, int interfaceIndex,
                                      ns__nubra_intinforesponse_t* response);
  virtual int CreateConnection(char* accessToken, char* loginName, char* loginPassword, char* loginServerAddress,
                               int loginServerPort, char* mediaServerAddress, int mediaServerPort, char* optInfo,
                               ns__nubra_createconnectionresponse_t* response);
  virtual int CreateConnectionNoAuth(char* accessToken, char* userName, uint32_t userId, char* mediaServerAddress,
                                     int mediaServerPort, char* optInfo,
                                     ns__nubra_createconnectionresponse_t* response);
  virtual int UpdateChannel(char* accessToken, int transactNbr, int conId, int interfaceIndex, int bAttach,
                            int portIndex, int direction, int volume, char* optInfo,
                            ns__nubra_updatechannelresponse_t* response);
  virtual int DestroyConnection(char* accessToken, int conId, int* result);
  virtual int DestroyAllConnections(char* accessToken, int* result);
  virtual int GetConnectionStatus(char* accessToken, int conId, ns__nubra_connectionstatusresponse_t* response);
  virtual int GetAllConnectionStatus(char* accessToken, ns__nubra_arrayconnectionstatusresponse_t* response);
  virtual int UpdateConference(char* accessToken, int conId, uint64_t conferenceId, int permissions, char* optInfo,
                               ns__nubra_updateconferenceresponse_t* response);
  virtual int IdentifyPort(char* accessToken, int transactNbr, int interfaceIndex, int portIndex, int direction,
                           int option, ns__nubra_identifyportresponse_t* response);
  virtual int GetConferenceStatus(char* accessToken, int conId, uint64_t conferenceId,
                                  ns__nubra_conferencestatusresponse_t* response);
  virtual int StopTrunkhost(char* accessToken, int* result);
  virtual int GetStatistics(char* accessToken, int conId, ns__nubra_statisticresponse_t* response);
  virtual int GetLastAudioDeviceSelection(char* accessToken, int transactNbr,
                                          ns__nubra_lastaudiodevresponse_t* response);
  virtual int SetConfiguration(char* accessToken, char* masterDisplayName, uint32_t masterId,
                               unsigned short encryptionMode, unsigned short frameDurationMs,
                               unsigned short minJitterMs, unsigned short expectedJitterMs,
                               unsigned short maxJitterBufferMs, unsigned short jitterReduceWaitingPeriod,
                               int jitterDeleteOnReduce, unsigned short codecFamily, unsigned short samplingRateHz,
                               unsigned short redundancyLevel, unsigned short silenceSuppression, int autoGainControl,
                               int noiseFiltering, int echoCancellation, int* result);
  virtual int KillSelf(char* accessToken, int* result);
  virtual int SetAudioGains(char* accessToken, int conId, short inputGainDb, short outputGainDb, int* result);
  virtual int SetGlobalConfiguration(char* accessToken, char* configStr, int* result);
  virtual int GetGlobalConfiguration(char* accessToken, char* key, char** resultValue);
  virtual int GetAllConnections(char* accessToken, char** listOfConnections);
  virtual int Command(char* accessToken, int command, char* param, int* result);

  // The file transfer (no token). GetData opens the file a name asks for:
  // "current.mvb" is the current software file, any other name a bare name
  // in the configured folder; 0 or -1. SaveData writes an upload that came
  // inline. GetAvailableSoftware lists the current software; 0.
  virtual int GetData(struct soap* ctx, const char* name, ns__nubra_data_t* attachment);
  virtual void SaveData(ns__nubra_data_t* attachment, const char* path);
  virtual int GetAvailableSoftware(struct soap* ctx, char* mySoftwareVersion, ns__nubra_arraysoftware_t* list);
  virtual PString GetCurrentSoftwareFile();
  virtual int GetCurrentSoftwareSize();
  virtual PString GetCurrentSoftwareVersionName();

 private:
  friend class NubraService;

  static const Hooks kHooks;
  static bool PrepareServing(SoapServer& server, struct soap* ctx, const char* keyFile, const char* keyPassword);
  static void ServeConnection(SoapServer& server, struct soap* ctx);
  static void OnServingStarted();
  static void OnAcceptFailed(struct soap* ctx);
  static void OnServingStopped();
  bool TokenAccepted(bool connectionToken, const char* token);

  TsaMutex m_tokenLock;
  std::string m_accessToken TSA_GUARDED_BY(m_tokenLock);
  std::string m_connectionAccessToken TSA_GUARDED_BY(m_tokenLock);
};
