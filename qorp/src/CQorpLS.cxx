/*
 * Runs a TLS SOAP server on top of SoapServer, which receives a table of static hooks for setup,
 * accept events, connections and teardown. Setup initialises SSL, installs the locks that OpenSSL
 * before 1.1 needs, readies the context through QorpService and loads the key. A connection then
 * does its TLS handshake and passes to QorpService, whose dispatcher calls back into the operation
 * methods here. The log-in, status and test methods just return -1, while the file methods
 * delegate to the shared SOAP file helpers. The lock array is process-wide, so it is set up before
 * the SSL context and released when that setup fails.
 */
#include <qorp/CQorpLS.h>

#include "qorpService.h"

#include <soapenv/soapFileService.h>

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <pthread.h>

#include <cstdio>
#include <string>

namespace {

std::string Diagnostics(struct soap* ctx)
{
  return "connect_flags(" + std::to_string(ctx->connect_flags) + "), ssl_flags(" + std::to_string(ctx->ssl_flags) +
      "), errnum(" + std::to_string(ctx->errnum) + "), error(" + std::to_string(ctx->error) + "), encoding(" +
      std::to_string(ctx->encoding) + ")";
}

}  // namespace

SoapServerSettings CQorpLS::DefaultSettings()
{
  SoapServerSettings settings;
  settings.acceptTimeoutMs = 5000;
  settings.recvTimeoutMs = 40000;
  settings.sendTimeoutMs = 40000;
  return settings;
}

// The entries are matched by position. OnServingStarted, OnAcceptTimedOut and OnServingStopped
// have the same signature, so swapping them would still compile.
const SoapServer::Hooks CQorpLS::kHooks = {PrepareServing, ServeConnection,  OnServingStarted, OnAcceptTimedOut,
                                           OnAcceptFailed, OnServingStopped, CryptoLockCleanup};

CQorpLS::CQorpLS(const SoapServerSettings& settings) : SoapServer(settings, kHooks)
{
  // Throwing here means no CQorpLS ever exists with a null m_soap.
  if (m_soap == nullptr)
    throw FCNullPointerReference("src/qorp-l/qorpl-s", 24, "CQorpLS::CQorpLS");
}

CQorpLS::~CQorpLS()
{
  // Serving stops while the CQorpLS part still exists, because the service layer reaches this
  // object as a CQorpLS and calls its operations.
  StopServing();
  FCLOG(8, "~CQorpLS(): Destroyed");
}

bool CQorpLS::PrepareServing(SoapServer& server, struct soap* ctx, const char* keyFile, const char* keyPassword)
{
  // A null key file skips these checks and is passed on as null; a key file without a password is
  // refused.
  if (keyFile != nullptr) {
    if (keyPassword == nullptr) {
      FCLOG(2, "Start(): failed - no password for key file!");
      return false;
    }
    // Opened only to prove that the path is readable, so a wrong path gets its own message instead
    // of a general SSL context failure.
    FILE* key = std::fopen(keyFile, "r");
    if (key == nullptr) {
      FCLOG(2, "Start(): failed - no file under specified key file path: \"" << keyFile << "\"");
      return false;
    }
    std::fclose(key);
  }
  soap_ssl_init();
  if (CryptoLockSetup() != 0) {
    FCLOG(2, "Start(): failed to set up mutex for SSL");
    return false;
  }
  // The downcast holds because kHooks is passed to SoapServer by the CQorpLS constructor.
  QorpService::Prepare(static_cast<CQorpLS&>(server), ctx);
  if (soap_ssl_server_context(ctx, SOAP_SSL_DEFAULT | SOAP_TLSv1_2 | SOAP_TLSv1_3, keyFile, keyPassword, nullptr,
                              nullptr, nullptr, nullptr, "sonvera-l") != SOAP_OK) {
    FCLOG(2,
          "Start(): failed to setup ssl server context - " << SoapFaultStringText(ctx) << " ("
                                                           << SoapFaultDetailText(ctx) << ")");
    // The locks were installed above, so this failure path has to take them down again before
    // reporting false.
    CryptoLockCleanup();
    return false;
  }
  return true;
}

void CQorpLS::OnServingStarted()
{
  FCLOG(8, "CQorpLS::SoapProcessing(): QORP-L SOAP processing started");
}

void CQorpLS::OnAcceptTimedOut()
{
  FCLOG(16, "SoapProcessing(): Timeout -- continuing...");
}

void CQorpLS::OnAcceptFailed(struct soap* ctx)
{
  FCLOG(2, "SoapProcessing(): soap_accept error - " << SoapFaultStringText(ctx));
  FCLOG(4, "SoapProcessing(): Denying IP " << SoapPeerAddress(ctx));
  FCLOG(8, "SoapProcessing(): Error: " << Diagnostics(ctx));
}

void CQorpLS::OnServingStopped()
{
  FCLOG(4, "SoapProcessing(): QORP-L SOAP processing stopped");
}

void CQorpLS::ServeConnection(SoapServer&, struct soap* ctx)
{
  // The handshake comes first, and no request is read unless it succeeds. SOAP_EOF, where the peer
  // went away, is logged briefly; other errors also log the peer and the context state.
  if (soap_ssl_accept(ctx) != SOAP_OK) {
    if (ctx->error == SOAP_EOF) {
      FCLOG(8, "SoapProcessingThread(): Invalid SSL session -- request denied");
    } else {
      FCLOG(16, "SoapProcessingThread(): soap_ssl_accept error \t" << SoapFaultStringText(ctx));
      FCLOG(16, "SoapProcessingThread(): Denying IP " << SoapPeerAddress(ctx));
      FCLOG(16, "SoapProcessingThread(): Error: " << Diagnostics(ctx));
    }
  } else if (QorpService::ServeConnection(ctx) != SOAP_OK) {
    FCLOG(2, "SoapProcessingThread(): qorpl_serve Error : (" << SoapFaultStringText(ctx) << " ) " << Diagnostics(ctx));
  }
  // Reached after a failed handshake, a failed request and a normal end alike, since
  // QorpService::ServeConnection leaves ending the connection to its caller.
  SoapEndConnection(ctx);
}

// ---- the operations: the base implements none of the log-in logic

int CQorpLS::AuthenticateDrovetUser(char*, char*, char*, char*, int, ns__qorpl_authresponse_t*)
{
  // A negative status becomes a receiver fault in QorpService::Result, so the client sees "-1" and
  // the response structure stays untouched.
  return -1;
}

int CQorpLS::AuthenticateChannel(char*, char*, char*, char*, int, ns__qorpl_channel_authresponse_t*)
{
  return -1;
}

int CQorpLS::SetUpdateStatus(char*, int, int*)
{
  return -1;
}

int CQorpLS::Test(char*)
{
  return -1;
}

// ---- file transfer

int CQorpLS::GetData(struct soap* ctx, const char* name, ns__qorpl_data_t* attachment)
{
  // The file path is looked up only for an alias: "/current.mvb" takes it from
  // GetCurrentSoftwareFile, whereas "photo.jpg" goes on with an empty alias path.
  bool alias = QorpIsCurrentSoftwareAlias(name);
  std::string aliasPath = alias ? std::string(GetCurrentSoftwareFile()) : std::string();
  SoapFileTransfer* files = SoapFilesOf(ctx);
  if (files == nullptr)
    return -1;
  return SoapOpenAttachment(ctx, *files, name, alias, aliasPath, GetCurrentSoftwareSize(), attachment);
}

void CQorpLS::SaveData(ns__qorpl_data_t* attachment, const char* path)
{
  SoapWriteAttachment(attachment, path);
}

int CQorpLS::GetAvailableSoftware(struct soap* ctx, char* mySoftwareVersion, ns__qorpl_arraysoftware_t* list)
{
  std::string version = SoapSoftwareVersion(GetCurrentSoftwareVersionName());
  // A null client version compares as an empty text. The match is exact, so "2.1" and "2.10" count
  // as different versions.
  bool same = version == (mySoftwareVersion != nullptr ? mySoftwareVersion : "");
  return SoapListCurrentSoftware(ctx, list, "/current.mvb", version, GetCurrentSoftwareSize() == 0 || same);
}

PString CQorpLS::GetCurrentSoftwareFile()
{
  return PString();
}

int CQorpLS::GetCurrentSoftwareSize()
{
  return -1;
}

PString CQorpLS::GetCurrentSoftwareVersionName()
{
  return PString();
}

// ---- OpenSSL's thread locks

#if OPENSSL_VERSION_NUMBER < 0x10100000L
// OpenSSL before 1.1 needs the program's locks to be used from several
// threads: one mutex per static lock it reports, and dynamic locks on demand.
struct CRYPTO_dynlock_value {
  pthread_mutex_t mutex;
};

namespace {

pthread_mutex_t* g_cryptoLocks = nullptr;

void LockStatic(int mode, int n, const char*, int)
{
  // OpenSSL combines flags in mode, so the lock bit is masked out: lock plus read is 1 | 4 = 5 and
  // locks, unlock plus read is 2 | 4 = 6 and unlocks. Readers and writers take the same exclusive
  // mutex.
  if ((mode & CRYPTO_LOCK) != 0)
    pthread_mutex_lock(&g_cryptoLocks[n]);
  else
    pthread_mutex_unlock(&g_cryptoLocks[n]);
}

unsigned long CurrentThreadId()
{
  // The cast needs a platform where pthread_t is an arithmetic type, as on Linux.
  return static_cast<unsigned long>(pthread_self());
}

CRYPTO_dynlock_value* CreateDynamic(const char*, int)
{
  // The non-throwing form keeps an exception from passing through OpenSSL's C code; null reports
  // the failure instead.
  auto* value = new (std::nothrow) CRYPTO_dynlock_value;
  if (value != nullptr)
    pthread_mutex_init(&value->mutex, nullptr);
  return value;
}

void LockDynamic(int mode, CRYPTO_dynlock_value* value, const char*, int)
{
  if ((mode & CRYPTO_LOCK) != 0)
    pthread_mutex_lock(&value->mutex);
  else
    pthread_mutex_unlock(&value->mutex);
}

void DestroyDynamic(CRYPTO_dynlock_value* value, const char*, int)
{
  pthread_mutex_destroy(&value->mutex);
  delete value;
}

}  // namespace

int CQorpLS::CryptoLockSetup()
{
  // A repeated setup keeps the installed array, as replacing it would lose mutexes that may be
  // held.
  if (g_cryptoLocks != nullptr)
    return 0;
  int count = CRYPTO_num_locks();
  g_cryptoLocks = new (std::nothrow) pthread_mutex_t[count];
  if (g_cryptoLocks == nullptr)
    return SOAP_EOM;
  // Every mutex is ready before the callbacks are installed, because LockStatic indexes the array
  // without any check.
  for (int i = 0; i < count; ++i)
    pthread_mutex_init(&g_cryptoLocks[i], nullptr);
  CRYPTO_set_id_callback(CurrentThreadId);
  CRYPTO_set_locking_callback(LockStatic);
  CRYPTO_set_dynlock_create_callback(CreateDynamic);
  CRYPTO_set_dynlock_lock_callback(LockDynamic);
  CRYPTO_set_dynlock_destroy_callback(DestroyDynamic);
  return 0;
}

void CQorpLS::CryptoLockCleanup()
{
  if (g_cryptoLocks == nullptr)
    return;
  // The reverse of the setup order: OpenSSL lets go of the callbacks before the mutexes they use
  // are destroyed. The null test above makes a second call harmless.
  CRYPTO_set_id_callback(nullptr);
  CRYPTO_set_locking_callback(nullptr);
  CRYPTO_set_dynlock_create_callback(nullptr);
  CRYPTO_set_dynlock_lock_callback(nullptr);
  CRYPTO_set_dynlock_destroy_callback(nullptr);
  for (int i = 0; i < CRYPTO_num_locks(); ++i)
    pthread_mutex_destroy(&g_cryptoLocks[i]);
  delete[] g_cryptoLocks;
  g_cryptoLocks = nullptr;
}
#else
// OpenSSL 1.1 and later lock themselves: nothing to install.
int CQorpLS::CryptoLockSetup()
{
  return 0;
}

// Kept as an empty function so that kHooks and PrepareServing need no version test of their own.
void CQorpLS::CryptoLockCleanup() {}
#endif
