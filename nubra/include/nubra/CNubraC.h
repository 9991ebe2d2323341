// The interface-control client: a typed, blocking proxy with one method per
// operation. Each call opens one connection, waits within the time-outs,
// sends again a request whose connection was reset (at most three times),
// and turns a fault back into the status the server's operation returned.
//
// Methods return 0 on success; otherwise the server's status from a fault
// (-1234 when the fault carries none), -1 when there is no usable context or
// endpoint (one that is missing, too long, or names no host) or when the
// connection ended or timed out without an answer, or the runtime's own
// positive error code. Nothing is ever read from or written to the
// process's standard input or output.
//
// Strings and arrays of an answer live in the client's context: they stay
// valid until the next call on the same object begins, or the object goes.
// Calls on one object are serialised by its lock.
#pragma once

#include <nubraStub.h>

#include <soapenv/soapFiles.h>
#include <soapenv/soapSupport.h>

#include <basekit/fcThread.h>

#include <cstdint>

typedef nubra::ns__nubra_versionresponse_t m_versionresponse;
typedef nubra::ns__nubra_statusresponse_t m_statusresponse;
typedef nubra::ns__nubra_statuswithsequenceresponse_t m_statuswithsequenceresponse;
typedef nubra::ns__nubra_intinforesponse_t m_intinforesponse;
typedef nubra::ns__nubra_createconnectionresponse_t m_createconnectionresponse;
typedef nubra::ns__nubra_updatechannelresponse_t m_updatechannelresponse;
typedef nubra::ns__nubra_connectionstatusresponse_t m_connectionstatusresponse;
typedef nubra::ns__nubra_shortconnectionstatusresponse_t m_shortconnectionstatusresponse;
typedef nubra::ns__nubra_arrayconnectionstatusresponse_t m_arrayconnectionstatusresponse;
typedef nubra::ns__nubra_updateconferenceresponse_t m_updateconferenceresponse;
typedef nubra::ns__nubra_identifyportresponse_t m_identifyportresponse;
typedef nubra::ns__nubra_conferencestatusresponse_t m_conferencestatusresponse;
typedef nubra::ns__nubra_statisticresponse_t m_statisticresponse;
typedef nubra::ns__nubra_lastaudiodevresponse_t m_lastaudiodevresponse;
typedef nubra::ns__nubra_defaultresponse_t m_defaultresponse;
typedef nubra::ns__nubra_data_t m_data2;
typedef nubra::ns__nubra_arrayofdata_t m_arrayofdata2;
typedef nubra::ns__nubra_arrayofname_t m_arrayofname2;
typedef nubra::ns__nubra_softwarefile_t m_softwarefile2;
typedef nubra::ns__nubra_arraysoftware_t m_arraysoftware2;

class CNubraC {
 public:
  static constexpr SoapClientTimeouts kDefaultTimeouts{6000, 6000, 6000};

  // endpoint: the service URL, or "host:port" (at most 1023 characters);
  // one that is longer, names no host or holds a blank is refused with a
  // log line, and every method returns -1. caFile only chooses a log line:
  // the client speaks plain HTTP.
  CNubraC(const char* endpoint, const char* caFile, const SoapClientTimeouts& timeouts = kDefaultTimeouts);
  ~CNubraC();
  CNubraC(const CNubraC&) = delete;
  CNubraC& operator=(const CNubraC&) = delete;

  int GetVersion(char* accessToken, m_versionresponse* response);
  int GetStatus(char* accessToken, m_statusresponse* response);
  int GetStatusWithSequence(char* accessToken, m_statuswithsequenceresponse* response);
  int GetInterfaceInformation(char* accessToken, int transactNbr, int interfaceIndex, m_intinforesponse* response);
  int CreateConnection(char* accessToken, char* loginName, char* loginPassword, char* loginServerAddress,
                       int loginServerPort, char* mediaServerAddress, int mediaServerPort, char* optInfo,
                       m_createconnectionresponse* response);
  int CreateConnectionNoAuth(char* accessToken, char* userName, uint32_t userId, char* mediaServerAddress,
                             int mediaServerPort, char* optInfo, m_createconnectionresponse* response);
  int UpdateChannel(char* accessToken, int transactNbr, int conId, int interfaceIndex, int bAttach, int portIndex,
                    int direction, int volume, char* optInfo, m_updatechannelresponse* response);
  int DestroyConnection(char* accessToken, int conId, int* result);
  int DestroyAllConnections(char* accessToken, int* result);
  int GetConnectionStatus(char* accessToken, int conId, m_connectionstatusresponse* response);
  int GetAllConnectionStatus(char* accessToken, m_arrayconnectionstatusresponse* response);
  int UpdateConference(char* accessToken, int conId, uint64_t conferenceId, int permissions, char* optInfo,
                       m_updateconferenceresponse* response);
  int IdentifyPort(char* accessToken, int transactNbr, int interfaceIndex, int portIndex, int direction, int option,
                   m_identifyportresponse* response);
  int StopTrunkhost(char* accessToken, int* result);
  int GetConferenceStatus(char* accessToken, int conId, uint64_t conferenceId, m_conferencestatusresponse* response);
  int GetStatistics(char* accessToken, int conId, m_statisticresponse* response);
  int GetLastAudioDeviceSelection(char* accessToken, int transactNbr, m_lastaudiodevresponse* response);
  int SetConfiguration(char* accessToken, char* masterDisplayName, uint32_t masterId, unsigned short encryptionMode,
                       unsigned short frameDurationMs, unsigned short minJitterMs, unsigned short expectedJitterMs,
                       unsigned short maxJitterBufferMs, unsigned short jitterReduceWaitingPeriod,
                       int jitterDeleteOnReduce, unsigned short codecFamily, unsigned short samplingRateHz,
                       unsigned short redundancyLevel, unsigned short silenceSuppression, int autoGainControl,
                       int noiseFiltering, int echoCancellation, int* result);
  int KillSelf(char* accessToken, int* result);
  int SetAudioGains(char* accessToken, int conId, short inputGainDb, short outputGainDb, int* result);
  int SetGlobalConfiguration(char* accessToken, char* configStr, int* result);
  int GetGlobalConfiguration(char* accessToken, char* key, char** resultValue);
  int GetAllConnections(char* accessToken, char** listOfConnections);
  int Command(char* accessToken, int command, char* param, int* result);

  // After a call that did not return 0: true when its request went out (or
  // was being sent) and no answer of the service came back: no connection,
  // a connection that ended or timed out first, an answer that could not be
  // read, an HTTP status other than 4xx without a fault (a gateway's or a
  // restarting server's 5xx, a redirect). The service may then have carried
  // the request out. False after a fault or an HTTP 4xx (the service's own
  // answer) and when nothing was sent (no usable context or endpoint).
  bool LastRequestUnanswered() const;

  // The file transfer, off unless turned on: uploads read the given local
  // files; downloads are stored as bare names in the configured folder.
  void SetFileTransfer(const SoapFileSettings& settings);
  int PutData(int count, char** paths, m_arrayofname2* storedNames);
  int GetData(int count, char** names);
  int GetData(int count, m_arrayofname2* names);
  int GetImage(char* name);
  int GetSoftwareFile(const char* name);
  int GetAvailableSoftware(const char* mySoftwareVersion, m_arraysoftware2* list);

 protected:
  // Writes an attachment that came inline; the size written or -1.
  int SaveData(m_data2* attachment, const char* path);
  // Maps the result of a failed call (see the class comment).
  void HandleFault(int& result);

 private:
  // Fuzz targets and tests put their own transport on the context.
  friend struct SoapClientAccess;

  template <class Send>
  int Request(bool retry, Send send);
  // The file transfer may run: a context, an endpoint and the setting on.
  bool FilesUsable();

  struct soap* m_soap;
  char m_endpoint[1024];
  mutable FCMutex m_mutex;
  // Guarded by m_mutex, which the public calls hold while the shared file
  // transfer code calls back into Request.
  bool m_pendingCleanUp = false;
  bool m_lastUnanswered = false;
  SoapFileTransfer m_files{SoapFileTransfer::Role::Client};
  SoapUserData m_user;
};
