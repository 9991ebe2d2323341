// The requests the trunk-host control client queues for its worker: one
// object per request, owned by the task list from the moment it is queued
// until the worker has processed it. Each kind names the service call it
// leads to; the subclasses carry the arguments of the calls with many.
#pragma once

#include <ptlib/pstring.h>

#include <cstdint>
#include <optional>

enum SoftpanelTaskType {
  TaskType_Nubra_Setup = 0,
  TaskType_Nubra_GetVersion = 1,
  TaskType_Nubra_GetStatus = 2,
  TaskType_Nubra_StopTrunkhost = 3,
  TaskType_Nubra_GetInterfaceInformation = 4,
  TaskType_Nubra_CreateConnection = 5,
  TaskType_Nubra_UpdateChannel = 6,
  TaskType_Nubra_GetConnectionStatus = 7,
  TaskType_Nubra_DestroyConnection = 8,
  TaskType_Nubra_GetLastAudioDeviceSelection = 9,
  TaskType_Nubra_GetStatistics = 10,
  TaskType_Nubra_UpdateConference = 11,
  TaskType_Nubra_SetConfiguration = 12,
  TaskType_Nubra_DestroyAllConnections = 13,
  TaskType_Nubra_GetAllConnections = 14,
  TaskType_Nubra_GetAllConnectionStatus = 15,
};

// A task of any kind. first is the connection id or the transaction number
// (by kind), second the permissions and conferenceId the conference of an
// UpdateConference.
class CSoftpanelTask {
 public:
  explicit CSoftpanelTask(int kind, int first = 0, int second = 0, uint64_t conferenceId = 0)
      : m_kind(kind), m_first(first), m_second(second), m_conferenceId(conferenceId)
  {}
  virtual ~CSoftpanelTask() = default;
  CSoftpanelTask(const CSoftpanelTask&) = delete;
  CSoftpanelTask& operator=(const CSoftpanelTask&) = delete;

  int m_kind;
  int m_first;
  int m_second;
  uint64_t m_conferenceId;
};

class CInterfaceInfoTask : public CSoftpanelTask {
 public:
  CInterfaceInfoTask(int transactNbr, int interfaceIndex)
      : CSoftpanelTask(TaskType_Nubra_GetInterfaceInformation),
        m_transactNbr(transactNbr),
        m_interfaceIndex(interfaceIndex)
  {}

  int m_transactNbr;
  int m_interfaceIndex;
};

// The password is kept only until the task is processed and never logged.
class CCreateConnectionTask : public CSoftpanelTask {
 public:
  CCreateConnectionTask(int channelId, const PString& loginName, const PString& loginPassword,
                        const PString& loginServerAddress, int loginServerPort, const PString& mediaServerAddress,
                        int mediaServerPort)
      : CSoftpanelTask(TaskType_Nubra_CreateConnection),
        m_channelId(channelId),
        m_loginName(loginName),
        m_loginPassword(loginPassword),
        m_loginServerAddress(loginServerAddress),
        m_mediaServerAddress(mediaServerAddress),
        m_loginServerPort(loginServerPort),
        m_mediaServerPort(mediaServerPort)
  {}

  int m_channelId;
  PString m_loginName;
  PString m_loginPassword;
  PString m_loginServerAddress;
  PString m_mediaServerAddress;
  int m_loginServerPort;
  int m_mediaServerPort;
};

class CUpdateChannelTask : public CSoftpanelTask {
 public:
  CUpdateChannelTask(int transactNbr, int conId, int interfaceIndex, int attach, int portIndex, int direction,
                     int volume)
      : CSoftpanelTask(TaskType_Nubra_UpdateChannel),
        m_transactNbr(transactNbr),
        m_conId(conId),
        m_interfaceIndex(interfaceIndex),
        m_attach(attach),
        m_portIndex(portIndex),
        m_direction(direction),
        m_volume(volume)
  {}

  int m_transactNbr;
  int m_conId;
  int m_interfaceIndex;
  int m_attach;
  int m_portIndex;
  int m_direction;
  int m_volume;
};

// The media configuration sent to the trunk host, in the order of the
// service's request (the expected jitter and the reduce waiting period are
// filled in when it is sent).
struct TrunkhostConfiguration {
  // Nothing: the request carries no name (its element is left out), and the
  // trunk host keeps the name it holds; an empty name would replace it.
  std::optional<PString> masterDisplayName;
  uint32_t masterId = 0;
  uint16_t encryptionMode = 0;
  uint16_t frameDurationMs = 0;
  uint16_t minJitterMs = 0;
  uint16_t maxJitterBufferMs = 0;
  int32_t jitterDeleteOnReduce = 0;
  uint16_t codecFamily = 0;
  uint16_t samplingRateHz = 0;
  uint16_t redundancyLevel = 0;
  uint16_t silenceSuppression = 0;
  int32_t autoGainControl = 0;
  int32_t noiseFiltering = 0;
  int32_t echoCancellation = 0;
};

class CSendConfigurationTask : public CSoftpanelTask {
 public:
  explicit CSendConfigurationTask(const TrunkhostConfiguration& configuration)
      : CSoftpanelTask(TaskType_Nubra_SetConfiguration), m_configuration(configuration)
  {}

  TrunkhostConfiguration m_configuration;
};
