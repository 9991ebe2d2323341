/*
 * Client side of the control service: each remote operation becomes one blocking SOAP call over a
 * single gSOAP context. A method takes m_mutex, then hands Request a lambda that calls the
 * generated stub; Request sends it, resends after a connection reset where allowed, turns a
 * received fault into the status it carries, and manages the context's memory. What a successful
 * answer points to lies in that context and lasts until the next request on the same object, from
 * whichever thread. The file transfers take the same path, but first ask FilesUsable and let
 * shared helpers drive Request through callbacks.
 */
#include <nubra/CNubraC.h>

#include "nubraService.h"

#include <soapenv/soapFileClient.h>
#include <soapenv/soapServe.h>

#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>
#include <ptlib/tsamutex.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Room the file-transfer requests leave for a name and a version.
constexpr size_t kNameBuffer = 132;
constexpr size_t kFolderPrefix = 5;  // what "/tmp/" took of the name's buffer
constexpr int kMaxRetries = 3;

}  // namespace

// A constructor cannot return an error, so a failed set-up leaves an object whose requests answer
// -1: either m_soap stays null or the endpoint is emptied.
CNubraC::CNubraC(const char* endpoint, const char* caFile, const SoapClientTimeouts& timeouts) : m_soap(nullptr)
{
  // Set before the early return below, because GetVersion logs m_endpoint before Request checks
  // the context, so the text must be terminated even when soap_new fails.
  m_endpoint[0] = '\0';
  m_user.owner = this;
  m_user.files = &m_files;
  if (caFile != nullptr)
    FCLOG(16, "CNubraC - set to SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION");
  else
    FCLOG(8, "CNubraC - set to SOAP_SSL_NO_AUTHENTICATION");
  m_soap = soap_new();
  if (m_soap == nullptr)
    return;
  FCLOG(16, "CNubraC - initializing SOAP server('" << FCRedact(endpoint != nullptr ? endpoint : "") << "')");
  SoapPrepareContext(m_soap);
  if (!SoapCopyText(m_endpoint, sizeof m_endpoint, endpoint)) {
    FCLOG(2, "CNubraC - endpoint refused: it is missing or longer than " << sizeof m_endpoint - 1 << " characters");
  } else if (const std::string refusal = SoapEndpointRefusal(m_soap, m_endpoint); !refusal.empty()) {
    FCLOG(2,
          "CNubraC - endpoint '" << FCRedact(m_endpoint) << "' of the trunk host's control server refused: it "
                                 << refusal << "; every call answers -1");
    // The emptied endpoint is the mark Request tests to return -1 without sending. The context is
    // kept, and the destructor frees it as usual.
    m_endpoint[0] = '\0';
  }
  // The context stores just this address, so the object must stay where it is for as long as the
  // context lives.
  m_soap->user = &m_user;
  m_files.Install(m_soap);
  SoapApplyClientTimeouts(m_soap, timeouts);
  SoapBoundAnswers(m_soap);
  // The stubs were generated into the nubra namespace with their own prefix table. The context
  // needs that table to write and match the XML names of this service.
  soap_set_namespaces(m_soap, nubra::namespaces);
}

// Takes no lock, so no other thread may still be inside a call. Answers whose texts still lie in
// the context become invalid here.
CNubraC::~CNubraC()
{
  FCLOG(16, "[NUBRAC]~ Cleaning up Soap");
  if (m_soap != nullptr) {
    // m_files was installed on this context, so its request is ended while the context still
    // exists.
    m_files.EndRequest(true);
    // gSOAP wants this order: soap_destroy deletes the managed C++ objects, soap_end then releases
    // the remaining data, and soap_free drops the context itself.
    soap_destroy(m_soap);
    soap_end(m_soap);
    soap_free(m_soap);
  }
  FCLOG(16, "[NUBRAC]~ Done");
}

// Runs one exchange; the caller must hold m_mutex. Returns 0 on success, -1 without sending when
// the object has no context or endpoint, and otherwise the gSOAP error or the status taken from
// the server's fault. send may run several times, so the lambda must be repeatable with the same
// arguments.
template <class Send>
int CNubraC::Request(bool retry, Send send)
{
  m_lastUnanswered = false;
  if (m_soap == nullptr || m_endpoint[0] == '\0')
    return -1;
  // Frees the previous answer only now, not when it arrived, because the caller was still reading
  // texts and arrays from the context's memory after its call returned. Anything needed longer
  // must be copied before the next request.
  if (m_pendingCleanUp) {
    soap_destroy(m_soap);
    soap_end(m_soap);
    m_pendingCleanUp = false;
  }
  int result = send();
  // Only a connection reset is resent; a timeout or a fault ends the loop at once. With
  // kMaxRetries at 3, a peer that keeps resetting sees four sends: the first, then retries logged
  // as 0, 1 and 2. The lock stays held during the pauses, so other callers of this object wait.
  for (int retries = 0; retry && result != SOAP_OK && m_soap->errnum == ECONNRESET && retries < kMaxRetries;
       ++retries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    FCLOG(2, "CNubraC::DO_SOAP_REQUEST(): Retrying " << retries);
    result = send();
  }
  if (result == SOAP_OK) {
    m_pendingCleanUp = true;
    return 0;
  }
  // Must be worked out before HandleFault, which may overwrite the gSOAP code in result with the
  // server's status.
  m_lastUnanswered = !SoapPeerAnswered(result);
  HandleFault(result);
  // Comes after HandleFault, since the fault texts it reads belong to the context. A failed
  // request leaves nothing for the caller to read, so its memory is released at once and no later
  // clean-up is marked.
  soap_destroy(m_soap);
  soap_end(m_soap);
  return result;
}

// Lets a caller tell a -1 that the server sent from one caused by a lost connection, as gSOAP's
// SOAP_EOF is also -1. The answer concerns the latest request of any thread: the lock is released
// between the call and this query, so threads sharing the object can see each other's outcome.
bool CNubraC::LastRequestUnanswered() const
{
  TsaLockGuard guard(m_mutex);
  return m_lastUnanswered;
}

// Logs the failure and rewrites result in place, but only for a fault received from the peer.
// Transport errors keep their gSOAP code.
void CNubraC::HandleFault(int& result)
{
  FCLOG(16, "CNubraC::HandleFault( " << result << " )");
  if (m_soap == nullptr)
    return;
  if (result == SOAP_EOF)
    FCLOG(2, "CNubraC::HandleFault(): EOF Error - probably timed out! errnum=" << m_soap->errnum);
  FCLOG(16, "CNubraC::HandleFault(): '" << SoapFaultStringText(m_soap) << " -- " << SoapFaultDetailText(m_soap) << "'");
  // The server writes its status as the fault string, so an operation that failed there with -7
  // arrives as "-7" and the caller gets -7 rather than the general gSOAP fault code.
  if (SoapIsReceivedFault(result))
    result = SoapFaultStatus(m_soap, -1234);
}

// The pattern of the operations below: the lock covers the whole exchange, so calls on one object
// run one after another, and the return value tells whether response was filled. Texts in response
// belong to the context; the caller must not free them.
int CNubraC::GetVersion(char* accessToken, m_versionresponse* response)
{
  TsaLockGuard guard(m_mutex);
  FCLOG(8, "GetVersion( ) (Get Trunkhost Version)");
  FCLOG(2, "m_pServer:" << FCRedact(m_endpoint));
  return Request(true,
                 [&] { return nubra::soap_call_ns__nubra_getversion(m_soap, m_endpoint, "", accessToken, response); });
}

int CNubraC::GetStatus(char* accessToken, m_statusresponse* response)
{
  TsaLockGuard guard(m_mutex);
  FCLOG(16, "GetStatus( ) (Get Trunkhost Status)");
  return Request(true,
                 [&] { return nubra::soap_call_ns__nubra_getstatus(m_soap, m_endpoint, "", accessToken, response); });
}

int CNubraC::GetStatusWithSequence(char* accessToken, m_statuswithsequenceresponse* response)
{
  TsaLockGuard guard(m_mutex);
  FCLOG(16, "GetStatusWithSequence( ) (Get Trunkhost Status)");
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_getstatuswithsequence(m_soap, m_endpoint, "", accessToken, response);
  });
}

int CNubraC::GetInterfaceInformation(char* accessToken, int transactNbr, int interfaceIndex,
                                     m_intinforesponse* response)
{
  TsaLockGuard guard(m_mutex);
  FCLOG(16, "GetInterfaceInformation, for interfaceIndex:" << interfaceIndex);
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_getinterfaceinformation(m_soap, m_endpoint, "", accessToken, transactNbr,
                                                              interfaceIndex, response);
  });
}

// The null checks serve the log line only; the stub receives the original pointers, null included.
// The password is left out of the log.
int CNubraC::CreateConnection(char* accessToken, char* loginName, char* loginPassword, char* loginServerAddress,
                              int loginServerPort, char* mediaServerAddress, int mediaServerPort, char* optInfo,
                              m_createconnectionresponse* response)
{
  TsaLockGuard guard(m_mutex);
  FCLOG(16,
        " CreateConnection( uname:'" << FCRedact(loginName != nullptr ? loginName : "") << "', login:'"
                                     << FCRedact(loginServerAddress != nullptr ? loginServerAddress : "") << "',media:'"
                                     << FCRedact(mediaServerAddress != nullptr ? mediaServerAddress : "") << "' )");
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_createconnection(m_soap, m_endpoint, "", accessToken, loginName, loginPassword,
                                                       loginServerAddress, loginServerPort, mediaServerAddress,
                                                       mediaServerPort, optInfo, response);
  });
}

// Checked by the server against the ordinary access token, not the connection token that
// CreateConnection needs.
int CNubraC::CreateConnectionNoAuth(char* accessToken, char* userName, uint32_t userId, char* mediaServerAddress,
                                    int mediaServerPort, char* optInfo, m_createconnectionresponse* response)
{
  TsaLockGuard guard(m_mutex);
  FCLOG(16,
        " CreateConnectionNoAuth( uname:'"
            << FCRedact(userName != nullptr ? userName : "") << "',uid:'" << userId << "',media:'"
            << FCRedact(mediaServerAddress != nullptr ? mediaServerAddress : "") << "' )");
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_createconnection_no_auth(m_soap, m_endpoint, "", accessToken, userName, userId,
                                                               mediaServerAddress, mediaServerPort, optInfo, response);
  });
}

int CNubraC::UpdateChannel(char* accessToken, int transactNbr, int conId, int interfaceIndex, int bAttach,
                           int portIndex, int direction, int volume, char* optInfo, m_updatechannelresponse* response)
{
  TsaLockGuard guard(m_mutex);
  FCLOG(16, "UpdateChannel, for conId:" << conId << ", interfaceIndex:" << interfaceIndex);
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_updatechannel(m_soap, m_endpoint, "", accessToken, transactNbr, conId,
                                                    interfaceIndex, bAttach, portIndex, direction, volume, optInfo,
                                                    response);
  });
}

// Two outcomes come back: the return value says whether the call itself succeeded, while *result
// is the number the operation answered and counts only when the return value is 0.
int CNubraC::DestroyConnection(char* accessToken, int conId, int* result)
{
  TsaLockGuard guard(m_mutex);
  FCLOG(8, "CNubraC::DestroyConnection(): connectionId:" << conId);
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_destroyconnection(m_soap, m_endpoint, "", accessToken, conId, result);
  });
}

int CNubraC::DestroyAllConnections(char* accessToken, int* result)
{
  TsaLockGuard guard(m_mutex);
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_destroyallconnections(m_soap, m_endpoint, "", accessToken, result);
  });
}

int CNubraC::GetConnectionStatus(char* accessToken, int conId, m_connectionstatusresponse* response)
{
  TsaLockGuard guard(m_mutex);
  FCLOG(16, "GetConnectionStatus, for conId:" << conId);
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_getconnectionstatus(m_soap, m_endpoint, "", accessToken, conId, response);
  });
}

int CNubraC::GetAllConnectionStatus(char* accessToken, m_arrayconnectionstatusresponse* response)
{
  TsaLockGuard guard(m_mutex);
  FCLOG(16, "GetAllConnectionStatus, for conId:");
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_getallconnectionstatus(m_soap, m_endpoint, "", accessToken, response);
  });
}

int CNubraC::UpdateConference(char* accessToken, int conId, uint64_t conferenceId, int permissions, char* optInfo,
                              m_updateconferenceresponse* response)
{
  TsaLockGuard guard(m_mutex);
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_updateconference(m_soap, m_endpoint, "", accessToken, conId, conferenceId,
                                                       permissions, optInfo, response);
  });
}

int CNubraC::IdentifyPort(char* accessToken, int transactNbr, int interfaceIndex, int portIndex, int direction,
                          int option, m_identifyportresponse* response)
{
  TsaLockGuard guard(m_mutex);
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_identifyport(m_soap, m_endpoint, "", accessToken, transactNbr, interfaceIndex,
                                                   portIndex, direction, option, response);
  });
}

int CNubraC::StopTrunkhost(char* accessToken, int* result)
{
  TsaLockGuard guard(m_mutex);
  return Request(true,
                 [&] { return nubra::soap_call_ns__nubra_stoptrunkhost(m_soap, m_endpoint, "", accessToken, result); });
}

int CNubraC::GetConferenceStatus(char* accessToken, int conId, uint64_t conferenceId,
                                 m_conferencestatusresponse* response)
{
  TsaLockGuard guard(m_mutex);
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_getconferencestatus(m_soap, m_endpoint, "", accessToken, conId, conferenceId,
                                                          response);
  });
}

int CNubraC::GetStatistics(char* accessToken, int conId, m_statisticresponse* response)
{
  TsaLockGuard guard(m_mutex);
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_getstatistics(m_soap, m_endpoint, "", accessToken, conId, response);
  });
}

int CNubraC::GetLastAudioDeviceSelection(char* accessToken, int transactNbr, m_lastaudiodevresponse* response)
{
  TsaLockGuard guard(m_mutex);
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_getlastaudiodeviceselection(m_soap, m_endpoint, "", accessToken, transactNbr,
                                                                  response);
  });
}

// Long runs of arguments share one type, so two swapped ones would still compile; keep the order
// equal to the stub's. samplingRateHz has 16 bits: 48000 fits, whereas a caller's 96000 would be
// cut to 30464.
int CNubraC::SetConfiguration(char* accessToken, char* masterDisplayName, uint32_t masterId,
                              unsigned short encryptionMode, unsigned short frameDurationMs, unsigned short minJitterMs,
                              unsigned short expectedJitterMs, unsigned short maxJitterBufferMs,
                              unsigned short jitterReduceWaitingPeriod, int jitterDeleteOnReduce,
                              unsigned short codecFamily, unsigned short samplingRateHz, unsigned short redundancyLevel,
                              unsigned short silenceSuppression, int autoGainControl, int noiseFiltering,
                              int echoCancellation, int* result)
{
  TsaLockGuard guard(m_mutex);
  FCLOG(16, "SetConfiguration, userName:" << FCRedact(masterDisplayName != nullptr ? masterDisplayName : ""));
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_setconfiguration(
        m_soap, m_endpoint, "", accessToken, masterDisplayName, masterId, encryptionMode, frameDurationMs, minJitterMs,
        expectedJitterMs, maxJitterBufferMs, jitterReduceWaitingPeriod, jitterDeleteOnReduce, codecFamily,
        samplingRateHz, redundancyLevel, silenceSuppression, autoGainControl, noiseFiltering, echoCancellation, result);
  });
}

int CNubraC::KillSelf(char* accessToken, int* result)
{
  TsaLockGuard guard(m_mutex);
  FCLOG(8,
        "KillSelf( "
            << " )");
  return Request(true,
                 [&] { return nubra::soap_call_ns__nubra_killself(m_soap, m_endpoint, "", accessToken, result); });
}

// The one control operation here that passes false for retry: a connection reset is reported to
// the caller at once instead of being resent.
int CNubraC::SetAudioGains(char* accessToken, int conId, short inputGainDb, short outputGainDb, int* result)
{
  TsaLockGuard guard(m_mutex);
  int status = Request(false, [&] {
    return nubra::soap_call_ns__nubra_setaudiogains(m_soap, m_endpoint, "", accessToken, conId, inputGainDb,
                                                    outputGainDb, result);
  });
  FCLOG(16, "Result:" << status);
  return status;
}

int CNubraC::SetGlobalConfiguration(char* accessToken, char* configStr, int* result)
{
  TsaLockGuard guard(m_mutex);
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_setglobalconfiguration(m_soap, m_endpoint, "", accessToken, configStr, result);
  });
}

// On success *resultValue points into the context's memory. Copy the text before the next request
// and do not free it.
int CNubraC::GetGlobalConfiguration(char* accessToken, char* key, char** resultValue)
{
  TsaLockGuard guard(m_mutex);
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_getglobalconfiguration(m_soap, m_endpoint, "", accessToken, key, resultValue);
  });
}

// The returned list is owned by the context too, under the same lifetime as the value from
// GetGlobalConfiguration.
int CNubraC::GetAllConnections(char* accessToken, char** listOfConnections)
{
  TsaLockGuard guard(m_mutex);
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_getallconnections(m_soap, m_endpoint, "", accessToken, listOfConnections);
  });
}

int CNubraC::Command(char* accessToken, int command, char* param, int* result)
{
  TsaLockGuard guard(m_mutex);
  return Request(true, [&] {
    return nubra::soap_call_ns__nubra_command(m_soap, m_endpoint, "", accessToken, command, param, result);
  });
}

// ---- file transfer

void CNubraC::SetFileTransfer(const SoapFileSettings& settings)
{
  TsaLockGuard guard(m_mutex);
  m_files.Configure(settings);
}

// The transfers call this first, with m_mutex held, and return -1 when it refuses. They hand
// m_files to the helpers before Request makes its own checks, so the test has to come this early.
bool CNubraC::FilesUsable()
{
  return SoapFilesUsable(m_soap, m_endpoint, m_files, "CNubraC");
}

namespace nubra {
// The attachment of the single-file answers.
inline ns__nubra_data_t* SoapAttachmentOf(ns__nubra_getImageResponse* response)
{
  return &response->image;
}
// Same function name for a response whose member is software instead of image, so one template can
// serve both types. The overloads sit in nubra, beside their argument types, where
// argument-dependent lookup finds them.
inline ns__nubra_data_t* SoapAttachmentOf(ns__nubra_getSoftwareFileResponse* response)
{
  return &response->software;
}
}  // namespace nubra

int CNubraC::PutData(int count, char** paths, m_arrayofname2* storedNames)
{
  TsaLockGuard guard(m_mutex);
  if (!FilesUsable())
    return -1;
  // The helper gets two callbacks: the first routes its send through Request, which adds the
  // clean-up and fault handling, and the second makes the actual stub call. With retry false, a
  // transfer cut by a reset is not sent again.
  return SoapClientPutData<m_arrayofdata2>(
      m_soap, m_files, count, paths, storedNames, [this](auto send) { return Request(false, send); },
      [this](m_arrayofdata2* data, m_arrayofname2* names) {
        return nubra::soap_call_ns__nubra_putData(m_soap, m_endpoint, "", data, names);
      });
}

// Wraps the plain names in the array type of the protocol and leaves the locking to the overload.
// The count passed on is the list's own size, so the two cannot disagree. The list may live on the
// stack because the call returns only after the exchange is over.
int CNubraC::GetData(int count, char** names)
{
  m_arrayofname2 list = SoapNameList<m_arrayofname2>(count, names);
  return GetData(list.__size, &list);
}

// Works as PutData does, with a third callback that hands a received item and its target path to
// SaveData. Both the names and the count come from the caller and must match.
int CNubraC::GetData(int count, m_arrayofname2* names)
{
  TsaLockGuard guard(m_mutex);
  if (!FilesUsable())
    return -1;
  return SoapClientGetData<m_arrayofdata2>(
      m_files, count, names, [this](auto send) { return Request(false, send); },
      [this](m_arrayofname2* asked, m_arrayofdata2* received) {
        return nubra::soap_call_ns__nubra_getData(m_soap, m_endpoint, "", asked, received);
      },
      [this](m_data2* item, const char* path) { SaveData(item, path); });
}

// The null check protects the log line only; name goes on to the helper and the stub as given.
int CNubraC::GetImage(char* name)
{
  TsaLockGuard guard(m_mutex);
  if (!FilesUsable())
    return -1;
  FCLOG(8, "Getting file " << (name != nullptr ? name : ""));
  return SoapClientGetOne<nubra::ns__nubra_getImageResponse>(
      m_files, "image", name, name, [this](auto send) { return Request(false, send); },
      [&](nubra::ns__nubra_getImageResponse* response) {
        return nubra::soap_call_ns__nubra_getImage(m_soap, m_endpoint, "", name, response);
      },
      [this](m_data2* item, const char* path) { SaveData(item, path); });
}

int CNubraC::GetSoftwareFile(const char* name)
{
  TsaLockGuard guard(m_mutex);
  if (!FilesUsable())
    return -1;
  // The null test must come before strlen. The limit is 126 characters: 126 + 5 is 131, which is
  // below 132 and passes, while 127 + 5 reaches 132 and is refused.
  if (name == nullptr || std::strlen(name) + kFolderPrefix >= kNameBuffer) {
    FCLOG(4, "GetSoftwareFile: name missing or longer than " << kNameBuffer - kFolderPrefix - 1 << " characters");
    return -1;
  }
  FCLOG(8, "Getting file " << name);
  // A writable copy, since name is const and the stub is given a non-const pointer. It outlives
  // the call, which finishes before this method returns.
  std::string requested(name);
  return SoapClientGetOne<nubra::ns__nubra_getSoftwareFileResponse>(
      m_files, "file", name, name, [this](auto send) { return Request(false, send); },
      [&](nubra::ns__nubra_getSoftwareFileResponse* response) {
        return nubra::soap_call_ns__nubra_getSoftwareFile(m_soap, m_endpoint, "", requested.data(), response);
      },
      [this](m_data2* item, const char* path) { SaveData(item, path); });
}

int CNubraC::GetAvailableSoftware(const char* mySoftwareVersion, m_arraysoftware2* list)
{
  TsaLockGuard guard(m_mutex);
  if (!FilesUsable())
    return -1;
  // Holds up to 131 characters and the terminator; a longer version is refused rather than cut. A
  // null version skips the copy and is passed on as null, which keeps it distinct from an empty
  // text.
  char version[kNameBuffer] = {0};
  if (mySoftwareVersion != nullptr && !SoapCopyText(version, sizeof version, mySoftwareVersion)) {
    FCLOG(4, "GetAvailableSoftware: version longer than " << kNameBuffer - 1 << " characters");
    return -1;
  }
  // Received into a local first, so a failed request leaves the caller's list untouched.
  m_arraysoftware2 answer{};
  int result = SoapFileRequest(
      m_files, [this](auto send) { return Request(false, send); },
      [&] {
        return nubra::soap_call_ns__nubra_getAvailableSoftware(
            m_soap, m_endpoint, "", mySoftwareVersion != nullptr ? version : nullptr, &answer);
      });
  // Copies the structure, not the entries behind its pointer: those stay in the context and are
  // gone after the next request. A null list is allowed when only the status matters.
  if (result == 0 && list != nullptr)
    *list = answer;
  return result;
}

// Takes no lock, because the transfers call it while they already hold m_mutex. A null attachment
// gives -1 without touching the path; otherwise the result is that of the write.
int CNubraC::SaveData(m_data2* attachment, const char* path)
{
  return attachment != nullptr ? SoapSaveAttachment(attachment->__ptr, attachment->__size, path) : -1;
}
