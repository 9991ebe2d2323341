#include <nubra/CNubraS.h>

#include "nubraService.h"

#include <soapenv/soapFileService.h>

#include <basekit/fcLogger.h>

#include <sys/socket.h>
#include <netinet/in.h>

#include <cstdio>
#include <string>

namespace {

const char* const kCurrentSoftwareAlias = "current.mvb";

int BoundPort(SOAP_SOCKET socket)
{
  struct sockaddr_storage address {};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<struct sockaddr*>(&address), &length) != 0)
    return 0;
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<struct sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<struct sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

}  // namespace

CNubraS::CNubraS(const SoapServerSettings& settings)
    : m_soap(soap_new()),
      m_accessToken("placeHolder_Vacant"),
      m_connectionAccessToken("Spacer"),
      m_settings(settings),
      m_backoff(settings.backoffFirstMs, settings.backoffMaxMs)
{
  m_user.owner = this;
  m_user.files = &m_files;
  if (m_soap != nullptr)
    SoapPrepareContext(m_soap);
}

CNubraS::~CNubraS()
{
  if (m_thread.HasThread()) {
    Stop();
    Wait();
  }
  if (m_soap != nullptr) {
    soap_destroy(m_soap);
    soap_end(m_soap);
    soap_free(m_soap);
  }
  SoapWipe(m_accessToken);
  SoapWipe(m_connectionAccessToken);
  FCLOG(8, "~CNubraS(): Destruction complete");
}

int CNubraS::Start(const char* host, int port, const char*, const char*)
{
  if (m_soap == nullptr || m_thread.HasThread())
    return 0;
  soap_destroy(m_soap);
  soap_end(m_soap);
  soap_done(m_soap);
  soap_init(m_soap);
  NubraService::Prepare(*this, m_soap);
  SOAP_SOCKET master = soap_bind(m_soap, host, port, m_settings.backlog);
  if (!soap_valid_socket(master)) {
    FCLOG(2, "Start(): soap_bind error - " << SoapFaultStringText(m_soap));
    return 0;
  }
  m_port = BoundPort(master);
  m_stop = 0;
  m_backoff.Reset();
  if (!m_thread.New(SoapThread, this)) {
    FCLOG(2, "Start(): Soap Thread failed to start");
    return 0;
  }
  return 1;
}

int CNubraS::Stop()
{
  FCLOG(16, "Stop(): stopping");
  m_stop = 1;
  m_backoff.Wake();
  return 1;
}

int CNubraS::Wait()
{
  m_thread.Wait();
  return 1;
}

void* CNubraS::SoapThread(void* server)
{
  if (server != nullptr)
    static_cast<CNubraS*>(server)->SoapProcessing();
  return nullptr;
}

void CNubraS::SoapProcessing()
{
  FCLOG(4, "SoapProcessing(): NUBRA SOAP processing started");
  while (m_stop.load() == 0) {
    SOAP_SOCKET socket = soap_accept(m_soap);
    if (m_stop.load() != 0) {
      if (soap_valid_socket(socket))
        soap_force_closesock(m_soap);
      break;
    }
    if (!soap_valid_socket(socket)) {
      if (m_soap->errnum == 0)
        continue;  // the accept timed out
      // Descriptors running out make accept fail at once: the failure is
      // logged, and the pause before the next attempt keeps the log paced.
      soap_print_fault(m_soap, stderr);
      FCLOG(2, "SoapProcessing(): soap_accept error - " << SoapFaultStringText(m_soap));
      m_backoff.Pause(m_stop);
      continue;
    }
    m_backoff.Reset();
    FCLOG(16, "SoapProcessing(): Accepting IP " << SoapPeerAddress(m_soap));
    NubraService::ServeConnection(*this, m_soap);
  }
  soap_destroy(m_soap);
  soap_end(m_soap);
  soap_done(m_soap);
  m_port = 0;
  FCLOG(4, "SoapProcessing(): NUBRA SOAP processing stopped");
}

void CNubraS::SetAccessToken(const char* token)
{
  std::lock_guard<std::mutex> guard(m_tokenLock);
  SoapWipe(m_accessToken);
  m_accessToken = token != nullptr ? token : "";
}

void CNubraS::SetConnectionAccessToken(const char* token)
{
  std::lock_guard<std::mutex> guard(m_tokenLock);
  SoapWipe(m_connectionAccessToken);
  m_connectionAccessToken = token != nullptr ? token : "";
}

void CNubraS::SetFileTransfer(const SoapFileSettings& settings)
{
  m_files.Configure(settings);
}

bool CNubraS::TokenAccepted(bool connectionToken, const char* token)
{
  std::lock_guard<std::mutex> guard(m_tokenLock);
  return SoapTokenEquals(connectionToken ? m_connectionAccessToken : m_accessToken, token);
}

char* CNubraS::AnswerString(const char* text)
{
  return m_soap != nullptr && text != nullptr ? soap_strdup(m_soap, text) : nullptr;
}

// ---- the operations: the base implements none but Command

int CNubraS::GetVersion(char*, ns__nubra_versionresponse_t*)
{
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
  if (result != nullptr)
    *result = 0;
  return 0;
}

// ---- file transfer

int CNubraS::GetData(struct soap* ctx, const char* name, ns__nubra_data_t* attachment)
{
  bool alias = name != nullptr && std::string(name) == kCurrentSoftwareAlias;
  std::string aliasPath = alias ? std::string(GetCurrentSoftwareFile()) : std::string();
  return SoapOpenAttachment(ctx, m_files, name, alias, aliasPath, GetCurrentSoftwareSize(), attachment);
}

void CNubraS::SaveData(ns__nubra_data_t* attachment, const char* path)
{
  if (attachment == nullptr || path == nullptr)
    return;
  size_t size = attachment->__ptr != nullptr && attachment->__size > 0 ? static_cast<size_t>(attachment->__size) : 0;
  SoapFileTransfer::WriteFile(path, attachment->__ptr, size);
}

int CNubraS::GetAvailableSoftware(struct soap* ctx, char* mySoftwareVersion, ns__nubra_arraysoftware_t* list)
{
  std::string version = SoapSoftwareVersion(GetCurrentSoftwareVersionName());
  list->item = SoapNewArray<ns__nubra_softwarefile_t>(ctx, 1);
  list->__size = list->item != nullptr ? 1 : 0;
  if (list->item == nullptr)
    return 0;
  list->item[0].filename = soap_strdup(ctx, kCurrentSoftwareAlias);
  list->item[0].version = soap_strdup(ctx, version.c_str());
  list->item[0].isCompatible = version == (mySoftwareVersion != nullptr ? mySoftwareVersion : "") ? 1 : 0;
  return 0;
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
