// The service functions that the generated dispatcher calls, one per
// operation, and the serving of one connection.
#include "nubraService.h"

#include <nubraH.h>

#include <soapenv/soapFileService.h>
#include <soapenv/soapServe.h>

#include <basekit/fcLogger.h>

namespace nubra {
// The service's namespace table, as generated from its description.
#include <nubra.nsmap>
}  // namespace nubra

void NubraService::Prepare(CNubraS& server, struct soap* ctx)
{
  // The server stored here as the context's user is what ServerOf later returns, so this must run
  // before a request is dispatched.
  SoapPrepareServing(ctx, &server.m_user, server.m_settings);
  // The context is pointed at this service's own table, which lives in namespace nubra and so does
  // not clash with a global table of the same name.
  soap_set_namespaces(ctx, nubra::namespaces);
  // Strict checking concerns input only, but keep-alive is set for input and output alike, so that
  // one connection can carry several requests.
  soap_set_imode(ctx, SOAP_XML_STRICT | SOAP_IO_KEEPALIVE);
  soap_set_omode(ctx, SOAP_IO_KEEPALIVE);
}

int NubraService::ServeConnection(struct soap* ctx)
{
  // The result is kept before the connection is ended, so the caller gets the outcome of the last
  // request and not that of the closing.
  const int result = SoapServeConnection(ctx, nubra::soap_serve_request);
  SoapEndConnection(ctx);
  return result;
}

// Callers must expect null: Run turns it into status -1, and RunFiles answers with the disabled
// fault.
CNubraS* NubraService::ServerOf(struct soap* ctx)
{
  return SoapServerOf<CNubraS>(ctx);
}

void NubraService::LogWrongToken(bool connectionToken)
{
  FCLOG(2,
        "NUBRA request refused: wrong " << (connectionToken ? "connection access token" : "access token")
                                        << ", nothing done");
}

int NubraService::Result(struct soap* ctx, int status)
{
  // A positive status is not passed on: 3 sends the filled response just as 0 does, and the caller
  // never sees the 3. A status of -5 discards the response and sends a fault with the string "-5".
  if (status >= 0)
    return SOAP_OK;
  FCLOG(2, "GenerateNUBRAReturn:: Returning Fault");
  return SoapStatusFault(ctx, status);
}

namespace nubra {

namespace {

// These name the flag given to Run. Their values must agree with TokenAccepted, where true selects
// the connection access token.
constexpr bool kAccessToken = false;
constexpr bool kConnectionToken = true;

}  // namespace

// The dispatcher finds these functions by name and signature, so both must match the generated
// declarations. The slot captures by reference, which holds because Run calls it before returning.
// Without a text list Run still makes its text check, with a null operation name and no texts.
int ns__nubra_getversion(struct soap* ctx, char* accessToken, ns__nubra_versionresponse_t* response)
{
  return NubraService::Run(ctx, kAccessToken, accessToken,
                           [&](CNubraS& s) { return s.GetVersion(accessToken, response); });
}

int ns__nubra_getstatus(struct soap* ctx, char* accessToken, ns__nubra_statusresponse_t* response)
{
  return NubraService::Run(ctx, kAccessToken, accessToken,
                           [&](CNubraS& s) { return s.GetStatus(accessToken, response); });
}

int ns__nubra_getstatuswithsequence(struct soap* ctx, char* accessToken,
                                    ns__nubra_statuswithsequenceresponse_t* response)
{
  return NubraService::Run(ctx, kAccessToken, accessToken,
                           [&](CNubraS& s) { return s.GetStatusWithSequence(accessToken, response); });
}

int ns__nubra_getinterfaceinformation(struct soap* ctx, char* accessToken, int transactNbr, int interfaceIndex,
                                      ns__nubra_intinforesponse_t* response)
{
  return NubraService::Run(ctx, kAccessToken, accessToken, [&](CNubraS& s) {
    // The numbers are handed on unchecked, so an override has to check the range of interfaceIndex
    // itself.
    return s.GetInterfaceInformation(accessToken, transactNbr, interfaceIndex, response);
  });
}

// This operation is checked against the connection access token, while the other token-carrying
// operations here use the ordinary access token. A caller holding only the latter is refused,
// unless the two are equal.
int ns__nubra_createconnection(struct soap* ctx, char* accessToken, char* loginName, char* loginPassword,
                               char* loginServerAddress, int loginServerPort, char* mediaServerAddress,
                               int mediaServerPort, char* optInfo, ns__nubra_createconnectionresponse_t* response)
{
  // Each text is paired with the element name a fault would report, which can differ from the
  // parameter: optInfo travels as "opt-info-str". The ports are numbers and need no entry. The
  // texts are looked at only after the token is accepted, so a wrong token is reported first.
  return NubraService::Run(ctx, kConnectionToken, accessToken, "nubra-createconnection",
                           {{"loginName", loginName},
                            {"loginPassword", loginPassword},
                            {"loginServerAddress", loginServerAddress},
                            {"mediaServerAddress", mediaServerAddress},
                            {"opt-info-str", optInfo}},
                           [&](CNubraS& s) {
                             return s.CreateConnection(accessToken, loginName, loginPassword, loginServerAddress,
                                                       loginServerPort, mediaServerAddress, mediaServerPort, optInfo,
                                                       response);
                           });
}

int ns__nubra_createconnection_no_auth(struct soap* ctx, char* accessToken, char* userName, unsigned int userId,
                                       char* mediaServerAddress, int mediaServerPort, char* optInfo,
                                       ns__nubra_createconnectionresponse_t* response)
{
  // A new text parameter must be added to this list as well as to the slot, or a malformed value
  // would not be reported under its element name.
  return NubraService::Run(
      ctx, kAccessToken, accessToken, "nubra-createconnection-no-auth",
      {{"userName", userName}, {"mediaServerAddress", mediaServerAddress}, {"opt-info-str", optInfo}}, [&](CNubraS& s) {
        // userId stays unsigned all the way, so 4294967295 arrives as sent and does not turn into
        // -1.
        return s.CreateConnectionNoAuth(accessToken, userName, userId, mediaServerAddress, mediaServerPort, optInfo,
                                        response);
      });
}

int ns__nubra_updatechannel(struct soap* ctx, char* accessToken, int transactNbr, int conId, int interfaceIndex,
                            int bAttach, int portIndex, int direction, int volume, char* optInfo,
                            ns__nubra_updatechannelresponse_t* response)
{
  return NubraService::Run(ctx, kAccessToken, accessToken, "nubra-updatechannel", {{"opt-info-str", optInfo}},
                           [&](CNubraS& s) {
                             // The neighbouring arguments from transactNbr to volume are all int,
                             // so two of them exchanged would still compile. Their order must
                             // follow the declaration of UpdateChannel.
                             return s.UpdateChannel(accessToken, transactNbr, conId, interfaceIndex, bAttach, portIndex,
                                                    direction, volume, optInfo, response);
                           });
}

// Two results are in play: the slot's return value decides between answer and fault, while the int
// behind result is the payload. An override that returns 0 must therefore also have set it.
int ns__nubra_destroyconnection(struct soap* ctx, char* accessToken, int conId, int* result)
{
  return NubraService::Run(ctx, kAccessToken, accessToken,
                           [&](CNubraS& s) { return s.DestroyConnection(accessToken, conId, result); });
}

int ns__nubra_destroyallconnections(struct soap* ctx, char* accessToken, int* result)
{
  return NubraService::Run(ctx, kAccessToken, accessToken,
                           [&](CNubraS& s) { return s.DestroyAllConnections(accessToken, result); });
}

int ns__nubra_getconnectionstatus(struct soap* ctx, char* accessToken, int conId,
                                  ns__nubra_connectionstatusresponse_t* response)
{
  return NubraService::Run(ctx, kAccessToken, accessToken,
                           [&](CNubraS& s) { return s.GetConnectionStatus(accessToken, conId, response); });
}

int ns__nubra_getallconnectionstatus(struct soap* ctx, char* accessToken,
                                     ns__nubra_arrayconnectionstatusresponse_t* response)
{
  // The dispatcher writes the response out after this function has returned. An override must
  // place the array in memory that lasts until then, not in a local variable.
  return NubraService::Run(ctx, kAccessToken, accessToken,
                           [&](CNubraS& s) { return s.GetAllConnectionStatus(accessToken, response); });
}

int ns__nubra_updateconference(struct soap* ctx, char* accessToken, int conId, ULONG64 conferenceId, int permissions,
                               char* optInfo, ns__nubra_updateconferenceresponse_t* response)
{
  // The conference id keeps its full 64 bits on the way to the slot. A value such as
  // 0xFEDCBA9876543210 would be damaged by any narrower or signed step in between.
  return NubraService::Run(
      ctx, kAccessToken, accessToken, "nubra-updateconference", {{"opt-info-str", optInfo}},
      [&](CNubraS& s) { return s.UpdateConference(accessToken, conId, conferenceId, permissions, optInfo, response); });
}

int ns__nubra_identifyport(struct soap* ctx, char* accessToken, int transactNbr, int interfaceIndex, int portIndex,
                           int direction, int option, ns__nubra_identifyportresponse_t* response)
{
  return NubraService::Run(ctx, kAccessToken, accessToken, [&](CNubraS& s) {
    // Five int arguments follow the token, so the compiler cannot notice a wrong order here.
    return s.IdentifyPort(accessToken, transactNbr, interfaceIndex, portIndex, direction, option, response);
  });
}

int ns__nubra_getconferencestatus(struct soap* ctx, char* accessToken, int conId, ULONG64 conferenceId,
                                  ns__nubra_conferencestatusresponse_t* response)
{
  return NubraService::Run(ctx, kAccessToken, accessToken, [&](CNubraS& s) {
    // Exchanging conId and conferenceId would compile and silently cut the 64-bit id down to an
    // int.
    return s.GetConferenceStatus(accessToken, conId, conferenceId, response);
  });
}

int ns__nubra_stoptrunkhost(struct soap* ctx, char* accessToken, int* result)
{
  return NubraService::Run(ctx, kAccessToken, accessToken,
                           [&](CNubraS& s) { return s.StopTrunkhost(accessToken, result); });
}

int ns__nubra_getstatistics(struct soap* ctx, char* accessToken, int conId, ns__nubra_statisticresponse_t* response)
{
  return NubraService::Run(ctx, kAccessToken, accessToken,
                           [&](CNubraS& s) { return s.GetStatistics(accessToken, conId, response); });
}

int ns__nubra_getlastaudiodeviceselection(struct soap* ctx, char* accessToken, int transactNbr,
                                          ns__nubra_lastaudiodevresponse_t* response)
{
  return NubraService::Run(ctx, kAccessToken, accessToken, [&](CNubraS& s) {
    // transactNbr is only passed through. With the base slot the call ends as a fault with the
    // string "-1".
    return s.GetLastAudioDeviceSelection(accessToken, transactNbr, response);
  });
}

int ns__nubra_setconfiguration(struct soap* ctx, char* accessToken, char* masterDisplayName, unsigned int masterId,
                               unsigned short encryptionMode, unsigned short frameDurationMs,
                               unsigned short minJitterMs, unsigned short expectedJitterMs,
                               unsigned short maxJitterBufferMs, unsigned short jitterReduceWaitingPeriod,
                               int jitterDeleteOnReduce, unsigned short codecFamily, unsigned short samplingRateHz,
                               unsigned short redundancyLevel, unsigned short silenceSuppression, int autoGainControl,
                               int noiseFiltering, int echoCancellation, int* result)
{
  return NubraService::Run(ctx, kAccessToken, accessToken, "nubra-setconfiguration",
                           {{"master-display-name", masterDisplayName}}, [&](CNubraS& s) {
                             // unsigned short and int convert into each other without an error, so
                             // this long list must be kept in step with SetConfiguration by hand.
                             // samplingRateHz is an unsigned short and ends at 65535: 48000 fits,
                             // 96000 does not.
                             return s.SetConfiguration(
                                 accessToken, masterDisplayName, masterId, encryptionMode, frameDurationMs, minJitterMs,
                                 expectedJitterMs, maxJitterBufferMs, jitterReduceWaitingPeriod, jitterDeleteOnReduce,
                                 codecFamily, samplingRateHz, redundancyLevel, silenceSuppression, autoGainControl,
                                 noiseFiltering, echoCancellation, result);
                           });
}

int ns__nubra_killself(struct soap* ctx, char* accessToken, int* result)
{
  // The answer is sent only after the slot returns. An override that ended the process inside
  // KillSelf would leave the caller without one.
  return NubraService::Run(ctx, kAccessToken, accessToken, [&](CNubraS& s) { return s.KillSelf(accessToken, result); });
}

int ns__nubra_setaudiogains(struct soap* ctx, char* accessToken, int conId, short inputGainDb, short outputGainDb,
                            int* result)
{
  return NubraService::Run(ctx, kAccessToken, accessToken, [&](CNubraS& s) {
    // Both gains are signed, so attenuation such as -12 passes unchanged. They share a type, and
    // input must stay before output.
    return s.SetAudioGains(accessToken, conId, inputGainDb, outputGainDb, result);
  });
}

int ns__nubra_setglobalconfiguration(struct soap* ctx, char* accessToken, char* configStr, int* result)
{
  // Only the encoding of configStr is checked here; its content is left to the override.
  return NubraService::Run(ctx, kAccessToken, accessToken, "nubra-setglobalconfiguration", {{"config-str", configStr}},
                           [&](CNubraS& s) { return s.SetGlobalConfiguration(accessToken, configStr, result); });
}

int ns__nubra_getglobalconfiguration(struct soap* ctx, char* accessToken, char* key, char** resultValue)
{
  // The slot stores a pointer and not a copy, so the string must outlive the slot until the
  // response has been written. The same applies to GetAllConnections.
  return NubraService::Run(ctx, kAccessToken, accessToken, "nubra-getglobalconfiguration", {{"key", key}},
                           [&](CNubraS& s) { return s.GetGlobalConfiguration(accessToken, key, resultValue); });
}

int ns__nubra_getallconnections(struct soap* ctx, char* accessToken, char** listOfConnections)
{
  return NubraService::Run(ctx, kAccessToken, accessToken,
                           [&](CNubraS& s) { return s.GetAllConnections(accessToken, listOfConnections); });
}

int ns__nubra_command(struct soap* ctx, char* accessToken, int command, char* param, int* result)
{
  // The command number is not interpreted in this layer, so an unknown one is for the override to
  // turn down with a negative status.
  return NubraService::Run(ctx, kAccessToken, accessToken, "nubra-command", {{"param", param}},
                           [&](CNubraS& s) { return s.Command(accessToken, command, param, result); });
}

namespace {

// Runs a file-transfer operation (no token) under the server's operation
// lock, with the connection's file transfer, unless its envelope held a
// text the runtime reads as another, or it got the lock only after the
// stop's bound (SOAP_STOP: closed without an answer).
template <class Slot>
int RunFiles(struct soap* ctx, const char* operationName, Slot slot)
{
  // With no token to check, this comes first, before the server is looked up. The list is empty
  // because the operation passes no texts of its own to be named.
  if (const int refused = SoapRefuseTextsNotCarried(ctx, "NUBRA", operationName, {}); refused != SOAP_OK)
    return refused;
  CNubraS* server = NubraService::ServerOf(ctx);
  SoapFileTransfer* files = SoapFilesOf(ctx);
  // Neither case has an operation status to report, so both are answered with the disabled fault.
  if (server == nullptr || files == nullptr)
    return soap_sender_fault(ctx, kSoapFaultDisabled, nullptr);
  // The object must have a name: a temporary would end with its statement, and the slot would then
  // run without the operation lock.
  SoapServer::Operation operation(*server, ctx);
  if (!operation.Reached())
    return SOAP_STOP;
  // Unlike in Run, the value goes to the dispatcher as it is. A slot must therefore return a
  // runtime code, and one that has an operation status must convert it with Result first.
  return slot(*server, *files);
}

// The return type is deduced, so this definition has to stand before its users. The lambda refers
// to the server and must not outlive it, which holds as it is used within one request.
auto OpenWith(CNubraS& server)
{
  return [&server](struct soap* c, const char* name, ns__nubra_data_t* item) { return server.GetData(c, name, item); };
}

int ServeOneFile(struct soap* ctx, const char* operation, char* name, const char* type, ns__nubra_data_t* attachment)
{
  return RunFiles(ctx, operation, [&](CNubraS& s, SoapFileTransfer& files) {
    // The attachment is a member of the caller's response and is filled in place, so nothing needs
    // copying afterwards.
    return SoapServeGetOne(ctx, files, name, name, type, attachment, OpenWith(s));
  });
}

}  // namespace

int ns__nubra_putData(struct soap* ctx, ns__nubra_arrayofdata_t* data, ns__nubra_arrayofname_t* response)
{
  return RunFiles(ctx, "nubra-putData", [&](CNubraS& s, SoapFileTransfer& files) {
    // SoapServePutData supplies the path for an item, and the callback only writes there through
    // SaveData.
    return SoapServePutData(ctx, files, data, response,
                            [&s](ns__nubra_data_t* item, const char* path) { s.SaveData(item, path); });
  });
}

int ns__nubra_getData(struct soap* ctx, ns__nubra_arrayofname_t* names, ns__nubra_arrayofdata_t* response)
{
  return RunFiles(ctx, "nubra-getData", [&](CNubraS& s, SoapFileTransfer& files) {
    // Opening goes through CNubraS::GetData here too, so a list of names may include the alias for
    // the current software.
    return SoapServeGetData(ctx, files, names, response, OpenWith(s));
  });
}

int ns__nubra_getImage(struct soap* ctx, char* name, ns__nubra_getImageResponse* response)
{
  return ServeOneFile(ctx, "nubra-getImage", name, "image/jpeg", &response->image);
}

int ns__nubra_getSoftwareFile(struct soap* ctx, char* name, ns__nubra_getSoftwareFileResponse* response)
{
  // A request for "current.mvb" is resolved in CNubraS::GetData to the path from
  // GetCurrentSoftwareFile.
  return ServeOneFile(ctx, "nubra-getSoftwareFile", name, "mvb", &response->software);
}

int ns__nubra_getAvailableSoftware(struct soap* ctx, char* mySoftwareVersion, ns__nubra_arraysoftware_t* response)
{
  return RunFiles(ctx, "nubra-getAvailableSoftware", [&](CNubraS& s, SoapFileTransfer& files) {
    // This operation calls the server directly and not through a SoapServe function, so it tests
    // for itself whether file transfer is enabled.
    if (!files.Enabled())
      return soap_sender_fault(ctx, kSoapFaultDisabled, nullptr);
    // The list call returns an operation status, which Result turns into the runtime code RunFiles
    // expects.
    return NubraService::Result(ctx, s.GetAvailableSoftware(ctx, mySoftwareVersion, response));
  });
}

}  // namespace nubra
