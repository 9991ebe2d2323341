// The worker's side of the control client: one service call per task, its
// answer turned into a result, every failure into a SOAP-error result.
#include "nubraClientCore.h"

#include <basekit/fcLogger.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace {

// Dotted IPv4 text for an address: unchanged when it is one already, else
// the host name resolved; empty when it cannot be resolved.
std::string DottedAddress(const PString& address, const char* what)
{
  // The text is copied into a std::string because both inet_pton and getaddrinfo want a terminated
  // C string, and the copy can be returned as it stands.
  const std::string text(address);
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) == 1)
    return text;
  // Asking for AF_INET alone is what makes the cast to sockaddr_in and the INET_ADDRSTRLEN buffer
  // below correct. The socket type keeps the lookup from listing the same address once per type.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An empty address is refused before the resolver is asked. A failed lookup leaves no list
  // behind, so this way out has nothing to free.
  if (text.empty() || ::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    FCLOG(2, "[NUBRA][TRUNKHOST] Cannot resolve the " << what << " server address '" << text << "'");
    return std::string();
  }
  // Only the first address found is used, even if the name has several. It must be turned into
  // text before freeaddrinfo, since ai_addr points into the list. The return builds a std::string
  // from this buffer, so no pointer to the stack gets out.
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, dotted, sizeof dotted);
  ::freeaddrinfo(found);
  FCLOG(8, "[NUBRA][TRUNKHOST] ERROR:Failed to Convert " << what << " address " << dotted);
  return dotted;
}

}  // namespace

// Runs one task on the worker and picks its handler by kind. The task is only borrowed: nothing
// here deletes it or keeps the pointer after returning. Outcomes go back through AddResult and
// AddSoapError.
void CNubraClient::Core::ProcessTask(CSoftpanelTask* task)
{
  FCLOG(16, "[NUBRA][TRUNKHOST]ProcessTask");
  if (task == nullptr) {
    FCLOG(2, "[NUBRA][TRUNKHOST]TASK NULL !!");
    return;
  }
  // The casts below are unchecked, so a task's m_kind must match the class it was made as. A plain
  // CSoftpanelTask carrying the kind of a CreateConnection task would be read as members it does
  // not have. A new kind with its own data needs its class and its case added together.
  switch (task->m_kind) {
    case TaskType_Nubra_Setup:
      if (SetupNubra()) {
        FCLOG(8, "[NUBRA][TRUNKHOST] SetupNubra Success !");
        AddResult(std::make_unique<CSoftpanelResult>(ResultType_Nubra_Initialized));
      } else {
        FCLOG(2, "[NUBRA][TRUNKHOST] FAILED to Initialize NUBRA (soap connection)");
        // Cleared before the error is queued, so whoever takes that error out finds the flag
        // already down.
        m_running = false;
        // SetupNubra gives only a bool, so there is no call status to pass on. The handlers that
        // report a raw status do so only when it is not 0, which keeps this 0 apart from theirs.
        AddSoapError(0);
      }
      break;
    case TaskType_Nubra_GetVersion:
      ProcessVersion();
      break;
    case TaskType_Nubra_GetStatus:
      ProcessStatus();
      break;
    case TaskType_Nubra_StopTrunkhost:
      ProcessStop();
      break;
    case TaskType_Nubra_GetInterfaceInformation:
      ProcessInterfaceInformation(static_cast<const CInterfaceInfoTask&>(*task));
      break;
    case TaskType_Nubra_CreateConnection:
      ProcessCreateConnection(static_cast<const CCreateConnectionTask&>(*task));
      break;
    case TaskType_Nubra_UpdateChannel:
      ProcessUpdateChannel(static_cast<const CUpdateChannelTask&>(*task));
      break;
    case TaskType_Nubra_GetConnectionStatus:
      // The tasks that need a single number carry it in the base class as m_first: a connection id
      // here, a transaction number for the last audio device.
      ProcessConnectionStatus(task->m_first);
      break;
    case TaskType_Nubra_DestroyConnection:
      ProcessDestroyConnection(task->m_first);
      break;
    case TaskType_Nubra_GetLastAudioDeviceSelection:
      ProcessLastAudioDevice(task->m_first);
      break;
    case TaskType_Nubra_GetStatistics:
      ProcessStatistics(task->m_first);
      break;
    case TaskType_Nubra_UpdateConference:
      // Takes the whole task because it needs three of the base members: m_first, m_second and
      // m_conferenceId.
      ProcessUpdateConference(*task);
      break;
    case TaskType_Nubra_SetConfiguration:
      ProcessConfiguration(static_cast<const CSendConfigurationTask&>(*task));
      break;
    case TaskType_Nubra_DestroyAllConnections:
      ProcessDestroyAll();
      break;
    case TaskType_Nubra_GetAllConnections:
      ProcessAllConnections();
      break;
    case TaskType_Nubra_GetAllConnectionStatus:
      ProcessAllConnectionStatus();
      break;
    default:
      // An unknown kind is only logged. No result is queued for it, so a caller waiting for one
      // would get nothing.
      FCLOG(2, "[NUBRA][TRUNKHOST]ProcessTask unknown task kind " << task->m_kind);
      break;
  }
}

void CNubraClient::Core::ProcessVersion()
{
  // The pattern of the handlers with an answer: the answer lives inside the lambda, so the result
  // must be built there, while the SOAP lock is still held. Only the return code leaves the
  // lambda.
  const int status = WithSoap([&](CNubraC& soap) {
    m_versionresponse answer{};
    const int rc = soap.GetVersion(AccessToken(), &answer);
    if (rc == 0)
      AddResult(std::make_unique<CVersionResult>(answer.majorVersion, answer.minorVersion, answer.versionName));
    return rc;
  });
  // Covers two cases: a nonzero code from the service call, and the -1 that WithSoap returns
  // without running the lambda when there is no client.
  if (status != 0) {
    FCLOG(2, "[NUBRA][TRUNKHOST] GetVersion->soap Error:" << status);
    // The code here is the raw call status, as in the status, stop and interface handlers. The
    // later handlers pass their task kind instead, so a reader of CSoapErrorResult has to expect
    // both.
    AddSoapError(status);
  }
}

void CNubraClient::Core::ProcessStatus()
{
  const int status = WithSoap([&](CNubraC& soap) {
    m_statusresponse answer{};
    const int rc = soap.GetStatus(AccessToken(), &answer);
    if (rc == 0)
      AddResult(std::make_unique<CStatusResult>(answer.transaction_nbr, answer.status, answer.interfaceNbr,
                                                answer.newInterface));
    return rc;
  });
  if (status != 0) {
    FCLOG(2, "[NUBRA][TRUNKHOST] GetStatus->soap Error:" << status);
    AddSoapError(status);
  }
}

void CNubraClient::Core::ProcessStop()
{
  const int status = WithSoap([&](CNubraC& soap) {
    int result = 0;
    return soap.StopTrunkhost(AccessToken(), &result);
  });
  if (status != 0) {
    FCLOG(2, "[NUBRA][TRUNKHOST] StopTrunkhost->soap Error:" << status);
    AddSoapError(status);
    // Without this return a failed stop would queue the error and then also the stopped result.
    return;
  }
  AddResult(std::make_unique<CSoftpanelResult>(ResultType_Nubra_TrunkhostStopped));
}

// Yields one outcome per task: a SOAP error when the call fails, else an interface result, even
// when the service marks its answer invalid.
void CNubraClient::Core::ProcessInterfaceInformation(const CInterfaceInfoTask& task)
{
  const int status = WithSoap([&](CNubraC& soap) {
    m_intinforesponse answer{};
    const int rc = soap.GetInterfaceInformation(AccessToken(), task.m_transactNbr, task.m_interfaceIndex, &answer);
    if (rc != 0)
      return rc;
    // An invalid answer is still a completed call, so rc stays 0 and no error follows. For index 7
    // the result is (7, 0, null, null, 0, 0): the index tells the receiver which interface was
    // asked for, and the other answer fields are not read.
    if (answer.bIsValid == 0) {
      FCLOG(8, "----- GetInterfaceInformation Response Invalid ----------------- ");
      AddResult(std::make_unique<CInterfaceInfoResult>(task.m_interfaceIndex, 0, nullptr, nullptr, 0, 0));
    } else {
      AddResult(std::make_unique<CInterfaceInfoResult>(task.m_interfaceIndex, answer.bIsValid, answer.hostApiName,
                                                       answer.deviceLabel, answer.inputNbr, answer.outputNbr));
    }
    return rc;
  });
  if (status != 0) {
    FCLOG(2, "[NUBRA][TRUNKHOST] GetInterfaceInformation->soap Error:" << status);
    AddSoapError(status);
  }
}

void CNubraClient::Core::ProcessCreateConnection(const CCreateConnectionTask& task)
{
  // Both names are resolved before WithSoap takes the lock, so a slow lookup does not hold up
  // other users of the SOAP client.
  std::string login = DottedAddress(task.m_loginServerAddress, "Login");
  std::string media = DottedAddress(task.m_mediaServerAddress, "Media");
  if (login.empty() || media.empty()) {
    // Nothing is sent for a server that cannot be found.
    FCLOG(2, "[NUBRA][TRUNKHOST] CreateConnection->not sent, channel " << task.m_channelId);
    // The channel goes along so the receiver can tell which creation failed. The unanswered flag
    // keeps its default of false, since no request went out.
    AddSoapError(TaskType_Nubra_CreateConnection, task.m_channelId);
    return;
  }
  FCLOG(8, "[NUBRA][TRUNKHOST] CreateConnection, Login Address " << login << ", Media Address " << media);
  // Local copies are needed because the call takes writable char pointers, while the task is
  // const. They are declared outside the lambda so the password can be wiped after the call.
  std::string name(task.m_loginName);
  std::string password(task.m_loginPassword);
  // Channel 12 gives "extraData=12".
  std::string option = "extraData=" + std::to_string(task.m_channelId);
  // A creation whose answer did not come may have been made: the error
  // says so, and the core asks again (the trunk host answers a duplicate
  // with the connection it made).
  bool unanswered = false;
  // This is the one call here made with the connection token; the others use the access token.
  // Whether an answer came is asked inside the lambda, before the lock is released and another
  // request can change it. With no client the lambda does not run, so the flag stays false and the
  // status is -1.
  const int status = WithSoap([&](CNubraC& soap) {
    m_createconnectionresponse answer{};
    const int rc =
        soap.CreateConnection(ConnectionToken(), name.data(), password.data(), login.data(), task.m_loginServerPort,
                              media.data(), task.m_mediaServerPort, option.data(), &answer);
    if (rc == 0)
      AddResult(std::make_unique<CSoftpanelResult>(ResultType_Nubra_CreateConnection, answer.conId, task.m_channelId));
    else
      unanswered = soap.LastRequestUnanswered();
    return rc;
  });
  // Placed ahead of the error check so that success and failure both pass through it, and after
  // the call, which reads the buffer.
  SoapWipe(password);
  if (status != 0) {
    FCLOG(2,
          "[NUBRA][TRUNKHOST] CreateConnection->soap Error:" << status << (unanswered ? " (no answer came back)" : ""));
    AddSoapError(TaskType_Nubra_CreateConnection, task.m_channelId, unanswered);
  }
}

// Success queues nothing; only a failure is reported, under the task kind.
void CNubraClient::Core::ProcessUpdateChannel(const CUpdateChannelTask& task)
{
  std::string option;
  const int status = WithSoap([&](CNubraC& soap) {
    m_updatechannelresponse answer{};
    return soap.UpdateChannel(AccessToken(), task.m_transactNbr, task.m_conId, task.m_interfaceIndex, task.m_attach,
                              task.m_portIndex, task.m_direction, task.m_volume, option.data(), &answer);
  });
  if (status != 0) {
    FCLOG(2, "[NUBRA][TRUNKHOST] UpdateChannel->soap Error:" << status);
    AddSoapError(TaskType_Nubra_UpdateChannel);
  }
}

// The result takes its connection id from the request, so the receiver can match it to what was
// asked.
void CNubraClient::Core::ProcessConnectionStatus(int conId)
{
  const int status = WithSoap([&](CNubraC& soap) {
    m_connectionstatusresponse answer{};
    const int rc = soap.GetConnectionStatus(AccessToken(), conId, &answer);
    if (rc == 0)
      AddResult(std::make_unique<CConnectionStatusResult>(
          conId, answer.nConnectionStatus, answer.nbrOfInputConnected, answer.inputDeviceId, answer.inputPort,
          answer.nbrOfOutputConnected, answer.outputDeviceId, answer.outputPort));
    return rc;
  });
  if (status != 0) {
    FCLOG(2, "[NUBRA][TRUNKHOST] GetConnectionStatus->soap Error:" << status);
    // Only the task kind is given and the second value stays 0, so this error does not name the
    // connection.
    AddSoapError(TaskType_Nubra_GetConnectionStatus);
  }
}

void CNubraClient::Core::ProcessDestroyConnection(int conId)
{
  // Declared outside the lambda because it is logged after the call. A successful destroy is only
  // logged; no result is queued.
  int result = 0;
  const int status = WithSoap([&](CNubraC& soap) { return soap.DestroyConnection(AccessToken(), conId, &result); });
  if (status != 0) {
    FCLOG(2, "[NUBRA][TRUNKHOST] DestroyConnection->soap Error:" << status);
    AddSoapError(TaskType_Nubra_DestroyConnection);
    return;
  }
  FCLOG(8, "[NUBRA][TRUNKHOST] DestroyConnection sent, result return:" << result);
}

void CNubraClient::Core::ProcessLastAudioDevice(int transactNbr)
{
  const int status = WithSoap([&](CNubraC& soap) {
    m_lastaudiodevresponse answer{};
    const int rc = soap.GetLastAudioDeviceSelection(AccessToken(), transactNbr, &answer);
    if (rc == 0) {
      // Both devices are filled in whatever the validity flags say. The flags travel in the same
      // result, so a reader should check them before using either device.
      LastAudioDevice input{answer.inputInterfaceIndex, AnswerText(answer.inputHostApiName),
                            AnswerText(answer.inputDeviceLabel), answer.inputNbrPorts};
      LastAudioDevice output{answer.outputInterfaceIndex, AnswerText(answer.outputHostApiName),
                             AnswerText(answer.outputDeviceLabel), answer.outputNbrPorts};
      AddResult(std::make_unique<CLastAudioDevResult>(answer.isTransactionValid, answer.isDevicesValid, input, output,
                                                      answer.opt_info_str));
    }
    return rc;
  });
  if (status != 0) {
    FCLOG(2, "[NUBRA][TRUNKHOST] GetLastAudioDeviceSelection->soap Error:" << status);
    AddSoapError(TaskType_Nubra_GetLastAudioDeviceSelection);
  }
}

void CNubraClient::Core::ProcessStatistics(int conId)
{
  const int status = WithSoap([&](CNubraC& soap) {
    m_statisticresponse answer{};
    return soap.GetStatistics(AccessToken(), conId, &answer);
  });
  if (status != 0) {
    FCLOG(2, "[NUBRA][TRUNKHOST] GetStatistics->soap Error:" << status);
    AddSoapError(TaskType_Nubra_GetStatistics);
  }
}

void CNubraClient::Core::ProcessUpdateConference(const CSoftpanelTask& task)
{
  std::string option;
  const int status = WithSoap([&](CNubraC& soap) {
    m_updateconferenceresponse answer{};
    return soap.UpdateConference(AccessToken(), task.m_first, task.m_conferenceId, task.m_second, option.data(),
                                 &answer);
  });
  if (status != 0) {
    FCLOG(2, "[NUBRA][TRUNKHOST] UpdateConference->soap Error:" << status);
    AddSoapError(TaskType_Nubra_UpdateConference);
    return;
  }
  FCLOG(8, "UpdateConference sent");
}

void CNubraClient::Core::ProcessConfiguration(const CSendConfigurationTask& task)
{
  const TrunkhostConfiguration& c = task.m_configuration;
  // Without a name the request leaves its element out, which the trunk
  // host reads as "keep the name you hold".
  std::string name(c.masterDisplayName.value_or(PString()));
  // The pointer, not the text, separates the two cases: a name that is set but empty still gives a
  // non-null pointer. The string is declared outside the lambda so the pointer stays valid during
  // the call.
  char* const masterName = c.masterDisplayName ? name.data() : nullptr;
  int result = 0;
  const int status = WithSoap([&](CNubraC& soap) {
    return soap.SetConfiguration(AccessToken(), masterName, c.masterId, c.encryptionMode, c.frameDurationMs,
                                 c.minJitterMs, c.minJitterMs, c.maxJitterBufferMs, 200, c.jitterDeleteOnReduce,
                                 c.codecFamily, c.samplingRateHz, c.redundancyLevel, c.silenceSuppression,
                                 c.autoGainControl, c.noiseFiltering, c.echoCancellation, &result);
  });
  if (status != 0) {
    FCLOG(2, "[NUBRA][TRUNKHOST] SetConfiguration->soap Error:" << status);
    AddSoapError(TaskType_Nubra_SetConfiguration);
    return;
  }
  FCLOG(8, "[NUBRA][TRUNKHOST] CSendConfigurationTask sent, result return:" << result);
}

void CNubraClient::Core::ProcessDestroyAll()
{
  // Handled like a single destroy: the returned value is logged, and only a failure is queued.
  int result = 0;
  const int status = WithSoap([&](CNubraC& soap) { return soap.DestroyAllConnections(AccessToken(), &result); });
  if (status != 0) {
    FCLOG(2, "[NUBRA][TRUNKHOST] DestroyAllConnections->soap Error:" << status);
    AddSoapError(TaskType_Nubra_DestroyAllConnections);
    return;
  }
  FCLOG(8, "[NUBRA][TRUNKHOST] DestroyAllConnections sent, result return:" << result);
}

void CNubraClient::Core::ProcessAllConnections()
{
  const int status = WithSoap([&](CNubraC& soap) {
    char* list = nullptr;
    return soap.GetAllConnections(AccessToken(), &list);
  });
  if (status != 0) {
    FCLOG(2, "[NUBRA][TRUNKHOST] GetAllConnections->soap Error:" << status);
    AddSoapError(TaskType_Nubra_GetAllConnections);
    return;
  }
  AddResult(std::make_unique<CTrunkhostAllConnectionsResult>());
}

void CNubraClient::Core::ProcessAllConnectionStatus()
{
  // The answer gives a count and an array. The result is built from both inside the lambda, where
  // the answer still exists.
  const int status = WithSoap([&](CNubraC& soap) {
    m_arrayconnectionstatusresponse answer{};
    const int rc = soap.GetAllConnectionStatus(AccessToken(), &answer);
    if (rc == 0)
      AddResult(std::make_unique<CTrunkhostAllConnectionStatusResult>(answer.__size, answer.item));
    return rc;
  });
  if (status != 0) {
    FCLOG(2, "[NUBRA][TRUNKHOST] GetAllConnectionStatus->soap Error:" << status);
    AddSoapError(TaskType_Nubra_GetAllConnectionStatus);
  }
}
