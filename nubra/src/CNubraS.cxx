#include <nubra/CNubraS.h>

#include "nubraService.h"

#include <soapenv/soapFileService.h>

#include <basekit/fcLogger.h>
#include <ptlib/tsamutex.h>

#include <cstdio>
#include <string>

namespace {
const char* const kCurrentSoftwareAlias = "current.mvb";
}  // namespace

CNubraS::CNubraS(const SoapServerSettings& settings)
    : m_soap(soap_new()),
      m_serving(settings),
      m_accessToken("placeHolder_Vacant"),
      m_connectionAccessToken("Spacer"),
      m_settings(settings)
{
  m_user.owner = this;
  m_user.files = &m_files;
  if (m_soap != nullptr)
    SoapPrepareContext(m_soap);
}

CNubraS::~CNubraS()
{
  if (m_serving.HasThread()) {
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
  if (m_soap == nullptr || m_serving.HasThread())
    return 0;
  SoapReinitialise(m_soap);
  NubraService::Prepare(*this, m_soap);
  SOAP_SOCKET master = soap_bind(m_soap, host, port, m_settings.backlog);
  if (!soap_valid_socket(master)) {
    FCLOG(2, "Start(): soap_bind error - " << SoapFaultStringText(m_soap));
    return 0;
  }
  return m_serving.Start(master, SoapThread, this) ? 1 : 0;
}

int CNubraS::Stop()
{
  m_serving.Stop();
  return 1;
}

int CNubraS::Wait()
{
  m_serving.Wait();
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
  for (;;) {
    SoapServingThread::Accepted accepted = m_serving.Accept(m_soap);
    if (accepted == SoapServingThread::Accepted::Stopping)
      break;
    if (accepted == SoapServingThread::Accepted::TimedOut)
      continue;
    if (accepted == SoapServingThread::Accepted::Failed) {
      // Descriptors running out make accept fail at once: the failure is
      // logged, and the pause before the next attempt keeps the log paced.
      soap_print_fault(m_soap, stderr);
      FCLOG(2, "SoapProcessing(): soap_accept error - " << SoapFaultStringText(m_soap));
      m_serving.PauseAfterFailure();
      continue;
    }
    FCLOG(16, "SoapProcessing(): Accepting IP " << SoapPeerAddress(m_soap));
    NubraService::ServeConnection(*this, m_soap);
  }
  m_serving.Finish(m_soap);
  FCLOG(4, "SoapProcessing(): NUBRA SOAP processing stopped");
}

void CNubraS::SetAccessToken(const char* token)
{
  TsaLockGuard guard(m_tokenLock);
  SoapWipe(m_accessToken);
  m_accessToken = token != nullptr ? token : "";
}

void CNubraS::SetConnectionAccessToken(const char* token)
{
  TsaLockGuard guard(m_tokenLock);
  SoapWipe(m_connectionAccessToken);
  m_connectionAccessToken = token != nullptr ? token : "";
}

void CNubraS::SetFileTransfer(const SoapFileSettings& settings)
{
  m_files.Configure(settings);
}

bool CNubraS::TokenAccepted(bool connectionToken, const char* token)
{
  TsaLockGuard guard(m_tokenLock);
  return SoapTokenEquals(connectionToken ? m_connectionAccessToken : m_accessToken, token);
}

char* CNubraS::AnswerString(const char* text)
{
  return m_request != nullptr && text != nullptr ? soap_strdup(m_request, text) : nullptr;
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
  SoapWriteAttachment(attachment, path);
}

int CNubraS::GetAvailableSoftware(struct soap* ctx, char* mySoftwareVersion, ns__nubra_arraysoftware_t* list)
{
  std::string version = SoapSoftwareVersion(GetCurrentSoftwareVersionName());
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
