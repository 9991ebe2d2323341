// What the trunk-host control client's worker makes of the answers: one
// object per answer, kept in the result list until the panel's poll takes it
// (GetNextNubraResult hands it over; the caller owns it). Texts are copied
// out of the answer, so a result outlives the SOAP client's next call; an
// absent text in an answer reads as empty.
#pragma once

#include <ptlib/pstring.h>

#include <vector>

namespace nubra {
struct ns__nubra_shortconnectionstatusresponse_t;
}

enum SoftpanelResultType {
  ResultType_Nubra_Initialized = 0,
  ResultType_Nubra_GetVersion = 1,
  ResultType_Nubra_GetStatus = 2,
  ResultType_Nubra_TrunkhostStopped = 4,
  ResultType_Nubra_GetInterfaceInformation = 5,
  ResultType_Nubra_CreateConnection = 6,
  ResultType_Nubra_GetConnectionStatus = 7,
  ResultType_Nubra_GetLastAudioDeviceSelection = 8,
  ResultType_Nubra_SoapError = 10,
  ResultType_Nubra_GetAllConnections = 11,
  ResultType_Nubra_GetAllConnectionStatus = 12,
};

// A result of any kind. For a SOAP error the code is the failing status or
// the task kind, and second the channel id of a failed CreateConnection; a
// created connection carries its id as the code and the channel id as second.
class CSoftpanelResult {
 public:
  explicit CSoftpanelResult(int kind, int code = 0, int second = 0) : m_kind(kind), m_code(code), m_second(second) {}
  virtual ~CSoftpanelResult() = default;
  CSoftpanelResult(const CSoftpanelResult&) = delete;
  CSoftpanelResult& operator=(const CSoftpanelResult&) = delete;

  int m_kind;
  int m_code;
  int m_second;
};

// A failed call, as the worker reports it (code and second as above).
// Unanswered: its request went out and no answer of the trunk host came
// back (a time-out, a connection that ended or failed first), so the trunk
// host may have carried it out; else the trunk host refused it (a fault)
// or nothing was sent.
class CSoapErrorResult : public CSoftpanelResult {
 public:
  CSoapErrorResult(int code, int second, bool unanswered)
      : CSoftpanelResult(ResultType_Nubra_SoapError, code, second), m_unanswered(unanswered)
  {}

  bool m_unanswered;
};

class CVersionResult : public CSoftpanelResult {
 public:
  CVersionResult(int majorVersion, int minorVersion, const char* versionName);

  int m_majorVersion;
  int m_minorVersion;
  PString m_versionName;
};

class CStatusResult : public CSoftpanelResult {
 public:
  CStatusResult(int transactNbr, int status, int interfaceCount, int newInterface)
      : CSoftpanelResult(ResultType_Nubra_GetStatus),
        m_transactNbr(transactNbr),
        m_status(status),
        m_interfaceCount(interfaceCount),
        m_newInterface(newInterface)
  {}

  int m_transactNbr;
  int m_status;
  int m_interfaceCount;
  int m_newInterface;
};

class CInterfaceInfoResult : public CSoftpanelResult {
 public:
  CInterfaceInfoResult(int interfaceIndex, int valid, const char* hostApiName, const char* deviceLabel, int inputCount,
                       int outputCount);

  int m_interfaceIndex;
  int m_valid;
  PString m_hostApiName;
  PString m_deviceLabel;
  int m_inputCount;
  int m_outputCount;
};

class CConnectionStatusResult : public CSoftpanelResult {
 public:
  CConnectionStatusResult(int conId, int status, int inputsConnected, int inputDeviceId, int inputPort,
                          int outputsConnected, int outputDeviceId, int outputPort)
      : CSoftpanelResult(ResultType_Nubra_GetConnectionStatus),
        m_conId(conId),
        m_status(status),
        m_inputsConnected(inputsConnected),
        m_inputDeviceId(inputDeviceId),
        m_inputPort(inputPort),
        m_outputsConnected(outputsConnected),
        m_outputDeviceId(outputDeviceId),
        m_outputPort(outputPort)
  {}

  int m_conId;
  int m_status;
  int m_inputsConnected;
  int m_inputDeviceId;
  int m_inputPort;
  int m_outputsConnected;
  int m_outputDeviceId;
  int m_outputPort;
};

// One side (input or output) of the last audio-device selection.
struct LastAudioDevice {
  int interfaceIndex = 0;
  PString hostApiName;
  PString deviceLabel;
  int portCount = 0;
};

class CLastAudioDevResult : public CSoftpanelResult {
 public:
  CLastAudioDevResult(int transactionValid, int devicesValid, const LastAudioDevice& input,
                      const LastAudioDevice& output, const char* optionText);

  int m_transactionValid;
  int m_devicesValid;
  LastAudioDevice m_input;
  LastAudioDevice m_output;
  PString m_optionText;
};

class CTrunkhostAllConnectionsResult : public CSoftpanelResult {
 public:
  CTrunkhostAllConnectionsResult() : CSoftpanelResult(ResultType_Nubra_GetAllConnections) {}
};

class CTrunkhostAllConnectionStatusResult : public CSoftpanelResult {
 public:
  struct Status {
    int conId;
    int status;
    int inputsConnected;
    int outputsConnected;
  };

  // From the service's array answer: the records there are, in order (none
  // when the items are missing or the count is not positive).
  CTrunkhostAllConnectionStatusResult(int count, const nubra::ns__nubra_shortconnectionstatusresponse_t* items);

  int m_count;
  std::vector<Status> m_statuses;
};

// Text of an answer's string member: empty for an absent one.
PString AnswerText(const char* text);
