/*
 * Answers NUBRA SOAP requests with base behaviour that a derived server overrides. The constructor
 * gives SoapServer a hook table, and the static hooks pass context preparation and accepted
 * connections on to NubraService. That layer checks a token through TokenAccepted and then calls
 * the operation on this object, whose status decides between answer and fault. The setters and the
 * check share two tokens, guarded by m_tokenLock. File requests carry no token and reach GetData,
 * SaveData and GetAvailableSoftware instead.
 */
#include <nubra/CNubraS.h>

#include "nubraService.h"

#include <soapenv/soapFileService.h>

#include <basekit/fcLogger.h>
#include <ptlib/tsamutex.h>

#include <cstdio>
#include <string>

namespace {
// GetAvailableSoftware lists the current software under this name and GetData recognises it, so
// both must use the same text.
const char* const kCurrentSoftwareAlias = "current.mvb";
}  // namespace

CNubraS::CNubraS(const SoapServerSettings& settings)
    : SoapServer(settings, kHooks), m_accessToken("placeHolder_Vacant"), m_connectionAccessToken("Spacer")
{}

CNubraS::~CNubraS()
{
  // The stop comes before the wipes because serving reads both tokens through TokenAccepted.
  StopServing();
  SoapWipe(m_accessToken);
  SoapWipe(m_connectionAccessToken);
  FCLOG(8, "~CNubraS(): Destruction complete");
}

// Entries are matched by position, so their order must follow SoapServer::Hooks. The two null
// slots are hooks this class does not supply.
const SoapServer::Hooks CNubraS::kHooks = {PrepareServing, ServeConnection,  OnServingStarted, nullptr,
                                           OnAcceptFailed, OnServingStopped, nullptr};

bool CNubraS::PrepareServing(SoapServer& server, struct soap* ctx, const char*, const char*)
{
  // The cast holds because the CNubraS constructor installs this hook, so the server handed back
  // is a CNubraS.
  NubraService::Prepare(static_cast<CNubraS&>(server), ctx);
  return true;
}

void CNubraS::ServeConnection(SoapServer&, struct soap* ctx)
{
  NubraService::ServeConnection(ctx);
}

void CNubraS::OnServingStarted()
{
  FCLOG(4, "SoapProcessing(): NUBRA SOAP processing started");
}

void CNubraS::OnAcceptFailed(struct soap* ctx)
{
  soap_print_fault(ctx, stderr);
  FCLOG(2, "SoapProcessing(): soap_accept error - " << SoapFaultStringText(ctx));
}

void CNubraS::OnServingStopped()
{
  FCLOG(4, "SoapProcessing(): NUBRA SOAP processing stopped");
}

void CNubraS::SetAccessToken(const char* token)
{
  TsaLockGuard guard(m_tokenLock);
  // The old token is wiped before the assignment, which may switch to a new buffer and leave the
  // old characters in freed memory.
  SoapWipe(m_accessToken);
  // A std::string must not be assigned from a null pointer, so null is stored as an empty token.
  m_accessToken = token != nullptr ? token : "";
}

void CNubraS::SetConnectionAccessToken(const char* token)
{
  TsaLockGuard guard(m_tokenLock);
  SoapWipe(m_connectionAccessToken);
  m_connectionAccessToken = token != nullptr ? token : "";
}

// NubraService::Run calls this before it takes the operation lock, so the comparison needs its own
// lock against a concurrent setter. A token changed afterwards does not stop a request already
// accepted.
bool CNubraS::TokenAccepted(bool connectionToken, const char* token)
{
  TsaLockGuard guard(m_tokenLock);
  return SoapTokenEquals(connectionToken ? m_connectionAccessToken : m_accessToken, token);
}

// ---- the operations: the base implements none but Command

int CNubraS::GetVersion(char*, ns__nubra_versionresponse_t*)
{
  // A negative status makes NubraService::Result send a fault, so the response may stay unfilled.
  // The other defaults returning -1 rely on the same rule.
  return -1;
}

int CNubraS::GetStatus(char*, ns__nubra_statusresponse_t*)
{
  return -1;
}

int CNubraS::GetStatusWithSequence(char*, ns__nubra_statuswithsequenceresponse_t*)
{
  return -1;
}

int CNubraS::GetInterfaceInformation(char*, int, int, ns__nubra_intinforesponse_t*)
{
  return -1;
}

int CNubraS::CreateConnection(char*, char*, char*, char*, int, char*, int, char*, ns__nubra_createconnectionresponse_t*)
{
  return -1;
}

int CNubraS::CreateConnectionNoAuth(char*, char*, uint32_t, char*, int, char*, ns__nubra_createconnectionresponse_t*)
{
  return -1;
}

int CNubraS::UpdateChannel(char*, int, int, int, int, int, int, int, char*, ns__nubra_updatechannelresponse_t*)
{
  return -1;
}

int CNubraS::DestroyConnection(char*, int, int*)
{
  return -1;
}

int CNubraS::DestroyAllConnections(char*, int*)
{
  return -1;
}

int CNubraS::GetConnectionStatus(char*, int, ns__nubra_connectionstatusresponse_t*)
{
  return -1;
}

int CNubraS::GetAllConnectionStatus(char*, ns__nubra_arrayconnectionstatusresponse_t*)
{
  return -1;
}

int CNubraS::UpdateConference(char*, int, uint64_t, int, char*, ns__nubra_updateconferenceresponse_t*)
{
  return -1;
}

int CNubraS::IdentifyPort(char*, int, int, int, int, int, ns__nubra_identifyportresponse_t*)
{
  return -1;
}

int CNubraS::GetConferenceStatus(char*, int, uint64_t, ns__nubra_conferencestatusresponse_t*)
{
  return -1;
}

int CNubraS::StopTrunkhost(char*, int*)
{
  return -1;
}

int CNubraS::GetStatistics(char*, int, ns__nubra_statisticresponse_t*)
{
  return -1;
}

int CNubraS::GetLastAudioDeviceSelection(char*, int, ns__nubra_lastaudiodevresponse_t*)
{
  return -1;
}

int CNubraS::SetConfiguration(char*, char*, uint32_t, unsigned short, unsigned short, unsigned short, unsigned short,
                              unsigned short, unsigned short, int, unsigned short, unsigned short, unsigned short,
                              unsigned short, int, int, int, int*)
{
  return -1;
}

int CNubraS::KillSelf(char*, int*)
{
  return -1;
}

int CNubraS::SetAudioGains(char*, int, short, short, int*)
{
  return -1;
}

int CNubraS::SetGlobalConfiguration(char*, char*, int*)
{
  return -1;
}

int CNubraS::GetGlobalConfiguration(char*, char*, char**)
{
  return -1;
}

int CNubraS::GetAllConnections(char*, char**)
{
  return -1;
}

int CNubraS::Command(char*, int, char*, int* result)
{
  // Status 0 sends a normal answer, with 0 as the result whatever command and parameter came in.
  if (result != nullptr)
    *result = 0;
  return 0;
}

// ---- file transfer

int CNubraS::GetData(struct soap* ctx, const char* name, ns__nubra_data_t* attachment)
{
  // The null test comes first because a std::string cannot be built from a null name. The path is
  // then asked for only when the alias was requested.
  bool alias = name != nullptr && std::string(name) == kCurrentSoftwareAlias;
  std::string aliasPath = alias ? std::string(GetCurrentSoftwareFile()) : std::string();
  SoapFileTransfer* files = SoapFilesOf(ctx);
  if (files == nullptr)
    return -1;
  return SoapOpenAttachment(ctx, *files, name, alias, aliasPath, GetCurrentSoftwareSize(), attachment);
}

void CNubraS::SaveData(ns__nubra_data_t* attachment, const char* path)
{
  SoapWriteAttachment(attachment, path);
}

int CNubraS::GetAvailableSoftware(struct soap* ctx, char* mySoftwareVersion, ns__nubra_arraysoftware_t* list)
{
  std::string version = SoapSoftwareVersion(GetCurrentSoftwareVersionName());
  // A caller that sends no version is compared as if it had sent an empty one.
  bool same = version == (mySoftwareVersion != nullptr ? mySoftwareVersion : "");
  return SoapListCurrentSoftware(ctx, list, kCurrentSoftwareAlias, version, same);
}

PString CNubraS::GetCurrentSoftwareFile()
{
  return PString();
}

int CNubraS::GetCurrentSoftwareSize()
{
  return -1;
}

PString CNubraS::GetCurrentSoftwareVersionName()
{
  return PString();
}
