// The service functions that the generated dispatcher calls, one per
// operation, and the serving of one connection.
#include "qorpService.h"

#include <qorpH.h>

#include <soapenv/soapFileService.h>
#include <soapenv/soapServe.h>
#include <soapenv/soapText.h>

#include <initializer_list>

#include <string>

namespace qorp {
// The service's namespace table, as generated from its description.
#include <qorp.nsmap>
}  // namespace qorp

namespace {

// The form with the slash is the name GetAvailableSoftware passes for its list entry, so a client
// asking for that name depends on it being here.
const char* const kCurrentSoftwareAliases[] = {"current.mvb", "/current.mvb"};

}  // namespace

void QorpService::Prepare(CQorpLS& server, struct soap* ctx)
{
  // Stores the server's m_user as the context's user, which is what ServerOf later turns back into
  // a CQorpLS. Without it the operations would find no server.
  SoapPrepareServing(ctx, &server.m_user, server.m_settings);
  soap_set_namespaces(ctx, qorp::namespaces);
}

int QorpService::ServeConnection(struct soap* ctx)
{
  return SoapServeConnection(ctx, qorp::soap_serve_request);
}

CQorpLS* QorpService::ServerOf(struct soap* ctx)
{
  return SoapServerOf<CQorpLS>(ctx);
}

int QorpService::Result(struct soap* ctx, int status)
{
  // The size of a non-negative status is lost here: 0 and 7 both give SOAP_OK, while -3 gives a
  // fault reading "-3".
  return status >= 0 ? SOAP_OK : SoapStatusFault(ctx, status);
}

namespace qorp {

namespace {

// A text of the request that is not well-formed UTF-8 is answered with a
// client fault naming its element, and the slot does not run.
template <class Slot>
int Run(struct soap* ctx, const char* operation, std::initializer_list<SoapRequestText> texts, Slot slot)
{
  // Texts are checked before the server's lock is requested, so a refused request never waits for
  // a running operation.
  if (const int refused = SoapRefuseTextsNotCarried(ctx, "QORP-L", operation, texts); refused != SOAP_OK)
    return refused;
  CQorpLS* server = QorpService::ServerOf(ctx);
  if (server == nullptr)
    return QorpService::Result(ctx, -1);
  // Result is applied inside the slot, not around Call. SOAP_STOP is a positive code, and Result
  // would turn it into SOAP_OK, so a request that must close unanswered would seem to succeed.
  return QorpService::Call(*server, ctx, [&](CQorpLS& s) { return QorpService::Result(ctx, slot(s)); });
}

// The file operations run only while the transfer is on, under the
// server's operation lock, with the connection's file transfer, unless
// the envelope held a text the runtime reads as another.
template <class Slot>
int RunFiles(struct soap* ctx, const char* operation, Slot slot)
{
  // The list is empty because the file operations name no texts of their own to check.
  if (const int refused = SoapRefuseTextsNotCarried(ctx, "QORP-L", operation, {}); refused != SOAP_OK)
    return refused;
  CQorpLS* server = QorpService::ServerOf(ctx);
  SoapFileTransfer* files = SoapFilesOf(ctx);
  // A missing server and a missing file transfer get the same answer as a disabled transfer.
  if (server == nullptr || files == nullptr)
    return soap_sender_fault(ctx, kSoapFaultDisabled, nullptr);
  // Unlike in Run, the slot's value is returned as a runtime code without passing through Result,
  // so a slot with a plain status must convert it itself.
  return QorpService::Call(*server, ctx, [&](CQorpLS& s) { return slot(s, *files); });
}

auto OpenWith(CQorpLS& server)
{
  // The server is captured by reference, so the returned function is for use within the current
  // operation only. Going through GetData gives the read operations the same alias handling.
  return [&server](struct soap* c, const char* name, ns__qorpl_data_t* item) { return server.GetData(c, name, item); };
}

}  // namespace

int ns__qorpl_authenticatedrovetuser(struct soap* ctx, char* username, char* hexPaSsmd5Pswd, char* version,
                                     char* ipAddress, int srcCallId, ns__qorpl_authresponse_t* response)
{
  // The slot captures by reference, which is sound because Run finishes with it before returning.
  // srcCallId is a number and so is absent from the text list.
  return Run(
      ctx, "qorpl-authenticatedrovetuser",
      {{"username", username}, {"hexPaSsmd5Pswd", hexPaSsmd5Pswd}, {"version", version}, {"ipAddress", ipAddress}},
      [&](CQorpLS& s) {
        return s.AuthenticateDrovetUser(username, hexPaSsmd5Pswd, version, ipAddress, srcCallId, response);
      });
}

int ns__qorpl_authenticatechannel(struct soap* ctx, char* username, char* hexPaSsmd5Pswd, char* version,
                                  char* ipAddress, int srcCallId, ns__qorpl_channel_authresponse_t* response)
{
  return Run(
      ctx, "qorpl-authenticatechannel",
      {{"username", username}, {"hexPaSsmd5Pswd", hexPaSsmd5Pswd}, {"version", version}, {"ipAddress", ipAddress}},
      [&](CQorpLS& s) {
        return s.AuthenticateChannel(username, hexPaSsmd5Pswd, version, ipAddress, srcCallId, response);
      });
}

int ns__qorpl_test(struct soap* ctx, char* string, int* result)
{
  if (const int refused = SoapRefuseTextsNotCarried(ctx, "QORP-L", "qorpl-test", {{"string", string}});
      refused != SOAP_OK)
    return refused;
  CQorpLS* server = QorpService::ServerOf(ctx);
  const auto answer = [&](int status) {
    *result = status;
    // Only -1 becomes a fault here, unlike in Result: if Test returns -2, the reply is a normal
    // one carrying -2. The value is also stored before a fault is chosen.
    return status == -1 ? QorpService::Result(ctx, -1) : SOAP_OK;
  };
  if (server == nullptr)
    return answer(-1);
  // When Call gives up with SOAP_STOP, answer does not run and *result is left unset.
  return QorpService::Call(*server, ctx, [&](CQorpLS& s) { return answer(s.Test(string)); });
}

int ns__qorpl_putData(struct soap* ctx, ns__qorpl_arrayofdata_t* data, ns__qorpl_arrayofname_t* response)
{
  return RunFiles(ctx, "qorpl-putData", [&](CQorpLS& s, SoapFileTransfer& files) {
    // SaveData is handed over as a callback, so the shared helper drives the loop and CQorpLS does
    // the writing, all under the operation lock.
    return SoapServePutData(ctx, files, data, response,
                            [&s](ns__qorpl_data_t* item, const char* path) { s.SaveData(item, path); });
  });
}

int ns__qorpl_getData(struct soap* ctx, ns__qorpl_arrayofname_t* names, ns__qorpl_arrayofdata_t* response)
{
  return RunFiles(ctx, "qorpl-getData", [&](CQorpLS& s, SoapFileTransfer& files) {
    return SoapServeGetData(ctx, files, names, response, OpenWith(s));
  });
}

int ns__qorpl_getImage(struct soap* ctx, char* name, ns__qorpl_getImageResponse* response)
{
  return RunFiles(ctx, "qorpl-getImage", [&](CQorpLS& s, SoapFileTransfer& files) {
    // The same name fills both name arguments; only getSoftwareFileEx can make them differ.
    return SoapServeGetOne(ctx, files, name, name, "image/jpeg", &response->image, OpenWith(s));
  });
}

int ns__qorpl_getSoftwareFile(struct soap* ctx, char* name, ns__qorpl_getSoftwareFileResponse* response)
{
  return RunFiles(ctx, "qorpl-getSoftwareFile", [&](CQorpLS& s, SoapFileTransfer& files) {
    return SoapServeGetOne(ctx, files, name, name, "mvb", &response->software, OpenWith(s));
  });
}

int ns__qorpl_getSoftwareFileEx(struct soap* ctx, char* remotename, char* localname,
                                ns__qorpl_getSoftwareFileExResponse* response)
{
  return RunFiles(ctx, "qorpl-getSoftwareFileEx", [&](CQorpLS& s, SoapFileTransfer& files) {
    // With remotename "/current.mvb", a localname of "new.mvb" is used as the second name, and a
    // null one falls back to "/current.mvb". An empty localname is not null, so it is kept.
    return SoapServeGetOne(ctx, files, remotename, localname != nullptr ? localname : remotename, "mvb",
                           &response->software, OpenWith(s));
  });
}

int ns__qorpl_getAvailableSoftware(struct soap* ctx, char* mySoftwareVersion, ns__qorpl_arraysoftware_t* response)
{
  return RunFiles(ctx, "qorpl-getAvailableSoftware", [&](CQorpLS& s, SoapFileTransfer& files) {
    // Checked here because GetAvailableSoftware receives only the context and not the file
    // transfer, so nothing in the call passes it on.
    if (!files.Enabled())
      return soap_sender_fault(ctx, kSoapFaultDisabled, nullptr);
    // GetAvailableSoftware returns a status, so it needs the conversion that RunFiles leaves out.
    return QorpService::Result(ctx, s.GetAvailableSoftware(ctx, mySoftwareVersion, response));
  });
}

int ns__qorpl_setUpdateStatus(struct soap* ctx, char* username, int status, int* result)
{
  // Two numbers are in play: the slot's return value decides between reply and fault, while the
  // value sent back is whatever the slot wrote to *result.
  return Run(ctx, "qorpl-setUpdateStatus", {{"username", username}},
             [&](CQorpLS& s) { return s.SetUpdateStatus(username, status, result); });
}

}  // namespace qorp

bool QorpIsCurrentSoftwareAlias(const char* name)
{
  // Needed because building a std::string from a null pointer is undefined.
  if (name == nullptr)
    return false;
  for (const char* alias : kCurrentSoftwareAliases)
    if (std::string(name) == alias)
      return true;
  return false;
}
