// The panel core's view of the trunk host's control service. Requests that
// the implementation queues return 1 when queued and 0 when refused or
// dropped. The others: Initialize returns 1 when the worker started, else
// 0; StopTaskThread 0; IdentifyPort and StopTrunkhostAndWait 1 when the
// service answered, else 0; GetConferenceStatus 1 when it answered, else -1;
// ClearTasks and ClearResults 1; ReleaseNubra 1 when it released a SOAP
// client, 0 when there was none. This base
// answers 0 to everything, -1 to GetConnectionStatus, GetConferenceStatus
// and StopTrunkhost, and no result; ClearTasks and ClearResults have no body
// here.
#pragma once

#include <keystation/panel/softpanelResult.h>
#include <keystation/panel/softpanelTask.h>

#include <ptlib/pstring.h>

#include <cstdint>
#include <memory>

class TrunkhostIF {
 public:
  TrunkhostIF() = default;
  virtual ~TrunkhostIF();
  TrunkhostIF(const TrunkhostIF&) = delete;
  TrunkhostIF& operator=(const TrunkhostIF&) = delete;

  // Starts the worker serving the service at host:port.
  virtual int Initialize(const char* host, uint16_t port);
  virtual int StopTaskThread();
  virtual int Setup();
  virtual int GetVersion();
  virtual int GetStatus();
  virtual int GetAllConnectionStatus();
  virtual int GetAllConnections();
  virtual int Reserved8();
  virtual int Reserved9();
  virtual int GetInterfaceInformation(int transactNbr, int interfaceIndex);
  virtual int CreateConnection(int channelId, const PString& loginName, const PString& loginPassword,
                               const PString& loginServerAddress, int loginServerPort,
                               const PString& mediaServerAddress, int mediaServerPort);
  virtual int UpdateChannel(int transactNbr, int conId, int interfaceIndex, int attach, int portIndex, int direction,
                            int volume);
  virtual int DestroyConnection(int conId);
  virtual int DestroyAllConnections();
  virtual int GetConnectionStatus(int conId);
  virtual int UpdateConference(int conId, uint64_t conferenceId, int permissions);
  virtual int IdentifyPort(int transactNbr, int interfaceIndex, int portIndex, int direction, int option);
  virtual int GetConferenceStatus(int conId, uint64_t conferenceId);
  virtual int StopTrunkhost();
  virtual int StopTrunkhostAndWait();
  virtual int GetStatistics(int conId);
  virtual int GetLastAudioDeviceSelection(int transactNbr);
  // The oldest waiting result, handed over; null when there is none.
  virtual std::unique_ptr<CSoftpanelResult> GetNextNubraResult();
  virtual int SetConfiguration(const TrunkhostConfiguration& configuration);
  virtual int ClearTasks() = 0;
  virtual int ClearResults() = 0;
  virtual int ReleaseNubra();
};
