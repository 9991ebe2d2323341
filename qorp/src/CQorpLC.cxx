/*
 * Sends the SOAP calls of the conference-control client over one gSOAP context and turns each
 * outcome into a number for the caller and, for log-ins, a reason in words. The constructor checks
 * the endpoint and sets up TLS; when a step fails the context is dropped and the calls return -1.
 * Log-ins pass through LogIn, which clears the handshake notes, sends, and classifies the result
 * while the context still holds its error. Other calls pass through Request, which frees the
 * previous answer's memory before it sends. The TLS and disconnect callbacks run during a send and
 * write the notes Classify reads afterwards.
 */
#include <qorp/CQorpLC.h>

#include "qorpService.h"

#include <soapenv/soapFileClient.h>
#include <soapenv/soapServe.h>

#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>
#include <ptlib/tsamutex.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Room the requests leave for a file name and a software version.
constexpr size_t kNameBuffer = 260;
// Both sizes count the terminating null: a name may have 259 characters, a version 31.
constexpr size_t kVersionBuffer = 32;

// inet_pton returns 1 only for a complete numeric address of the family asked for, so a DNS name,
// or an address with brackets or a port, does not count. SetUpTls chooses between the IP and the
// DNS check of the certificate by this.
bool IsAddress(const std::string& host)
{
  // Sized for IPv6, the larger of the two families; the parsed bytes are not used.
  unsigned char address[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The slot of a TLS context that names the client it belongs to.
int ClientSlot()
{
  // The static makes the process ask OpenSSL for one index only, so SetUpTls and OnVerify use the
  // same slot for every client.
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// A time-out in milliseconds as a person reads it ("5 s", "300 ms").
std::string Duration(int milliseconds)
{
  // 5000 gives "5 s" and 1500 gives "1500 ms". The test for more than 0 keeps zero as "0 ms",
  // since 0 also divides evenly.
  if (milliseconds > 0 && milliseconds % 1000 == 0)
    return std::to_string(milliseconds / 1000) + " s";
  return std::to_string(milliseconds) + " ms";
}

// A runtime's multi-line error text on one line.
std::string OneLine(std::string text)
{
  for (char& c : text)
    if (c == '\n' || c == '\r')
      c = ' ';
  return text;
}

// Separates a certificate made out to another name from the other verification errors: Classify
// reports the first as NotForServer, the rest as NotTrusted.
bool NamesAnotherHost(int verifyError)
{
  return verifyError == X509_V_ERR_HOSTNAME_MISMATCH || verifyError == X509_V_ERR_IP_ADDRESS_MISMATCH ||
      verifyError == X509_V_ERR_EMAIL_MISMATCH;
}

}  // namespace

namespace qorp {
// The attachment of the single-file answers.
inline ns__qorpl_data_t* SoapAttachmentOf(ns__qorpl_getImageResponse* response)
{
  return &response->image;
}
// The overloads stand in the namespace of the response types, so a template handed either response
// can find the right one by argument-dependent lookup, although the member has a different name in
// each.
inline ns__qorpl_data_t* SoapAttachmentOf(ns__qorpl_getSoftwareFileExResponse* response)
{
  return &response->software;
}
}  // namespace qorp

// Each way out before the end stores its words in m_setupFailure and leaves m_soap null, which is
// how the other methods recognise an unusable client. The endpoint is copied and checked first
// because SetUpTls takes the host from m_endpoint.
CQorpLC::CQorpLC(const char* endpoint, const char* caFile, const CQorpLCOptions& options)
    : m_soap(soap_new()), m_caFile(caFile != nullptr ? caFile : ""), m_options(options)
{
  // The array has no initialiser; this keeps it a valid string when the constructor returns before
  // the copy.
  m_endpoint[0] = '\0';
  // The callbacks get only the runtime's context; its user pointer is set to m_user below. The
  // object cannot be copied, so these addresses hold for as long as it lives.
  m_user.owner = this;
  m_user.files = &m_files;
  if (m_soap == nullptr) {
    m_setupFailure = "no memory for its context";
    return;
  }
  if (!SoapCopyText(m_endpoint, sizeof m_endpoint, endpoint)) {
    FCLOG(2, "CQorpLC::Ctor endpoint refused: it is missing or longer than " << sizeof m_endpoint - 1 << " characters");
    m_setupFailure = "the endpoint is missing or longer than " + std::to_string(sizeof m_endpoint - 1) + " characters";
    DropContext();
    return;
  }
  SoapPrepareContext(m_soap);
  if (const std::string refusal = SoapEndpointRefusal(m_soap, m_endpoint); !refusal.empty()) {
    const std::string shown = FCRedact(m_endpoint);
    FCLOG(2, "CQorpLC::Ctor endpoint '" << shown << "' of the log-in server refused: it " << refusal);
    m_setupFailure = "the log-in server's endpoint '" + shown + "' " + refusal;
    DropContext();
    return;
  }
  std::string scheme, host;
  SoapEndpointParts(m_endpoint, scheme, host);
  if (scheme == "http" && !options.allowHttp) {
    FCLOG(2, "CQorpLC::Ctor refused the plain HTTP endpoint " << FCRedact(m_endpoint));
    m_setupFailure = "a plain HTTP endpoint is refused";
    DropContext();
    return;
  }
  soap_ssl_init();
  // OnVerify must be in place before SetUpTls, because the runtime gives OpenSSL the verify
  // callback while it makes the TLS context.
  m_soap->user = &m_user;
  m_soap->fsslverify = &CQorpLC::OnVerify;
  m_soap->fdisconnect = &CQorpLC::OnDisconnect;
  if (!SetUpTls(caFile, options)) {
    // Copied out now, since DropContext frees the context that holds the text.
    const std::string failure = SoapFaultStringText(m_soap);
    FCLOG(2, "CQorpLC::Ctor failed to setup ssl server context - " << failure);
    m_setupFailure = "TLS set-up failed" + (m_caFile.empty() ? std::string() : " with the CA file " + m_caFile) + ": " +
        OneLine(failure);
    DropContext();
    return;
  }
  m_files.Install(m_soap);
  SoapApplyClientTimeouts(m_soap, options.timeouts);
  SoapBoundAnswers(m_soap);
  soap_set_namespaces(m_soap, qorp::namespaces);
}

CQorpLC::~CQorpLC()
{
  DropContext();
}

// The file work is ended while the context still exists, and the context itself goes last. Setting
// m_soap to null makes a second call return at once, such as the destructor's after a refused
// endpoint.
void CQorpLC::DropContext()
{
  if (m_soap == nullptr)
    return;
  m_files.EndRequest(true);
  soap_destroy(m_soap);
  soap_end(m_soap);
  soap_free(m_soap);
  m_soap = nullptr;
}

// The expected host goes into the verification parameters of the TLS context, so a mismatch
// reaches OnVerify like any other certificate error. With checkHostName false the certificate must
// still verify, but its name is not compared.
bool CQorpLC::SetUpTls(const char* caFile, const CQorpLCOptions& options)
{
  // The host is checked below by OpenSSL itself, which also knows IP
  // addresses among a certificate's names.
  unsigned short flags =
      SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_SSL_SKIP_HOST_CHECK | SOAP_TLSv1_2 | SOAP_TLSv1_3;
  // With a CA file given, the default CAs are left out; otherwise a certificate they vouch for
  // would pass as well.
  if (caFile != nullptr)
    flags |= SOAP_SSL_NO_DEFAULT_CA_PATH;
  if (soap_ssl_client_context(m_soap, flags, nullptr, nullptr, caFile, nullptr, nullptr) != SOAP_OK)
    return false;
  // OnVerify receives only OpenSSL's store, so the client is left on the TLS context, where the
  // callback can find it.
  if (m_soap->ctx == nullptr || SSL_CTX_set_ex_data(m_soap->ctx, ClientSlot(), this) != 1)
    return false;
  if (!options.checkHostName)
    return true;
  std::string scheme, host;
  SSL_CTX* context = m_soap->ctx;
  if (context == nullptr || !SoapEndpointParts(m_endpoint, scheme, host))
    return false;
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
  // A wildcard must fill a whole label: "*.example.org" still works as one, "a*.example.org" does
  // not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (IsAddress(host))
    return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

// Returning ok unchanged keeps OpenSSL's verdict, so a bad certificate still ends the handshake;
// returning 1 for a failure would accept it.
int CQorpLC::OnVerify(int ok, X509_STORE_CTX* store)
{
  if (ok != 0)
    return ok;
  // The way back runs from the store to its connection, then to the TLS context and the pointer in
  // ClientSlot. A missing link loses the note, not the verdict.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self =
      ssl != nullptr ? static_cast<CQorpLC*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ClientSlot())) : nullptr;
  // OpenSSL can report several errors in one handshake. LogIn resets the note before it sends, so
  // X509_V_OK here means none has been noted yet.
  if (self != nullptr && self->m_observed.verifyError == X509_V_OK)
    self->m_observed.verifyError = X509_STORE_CTX_get_error(store);
  return ok;
}

int CQorpLC::OnDisconnect(struct soap* ctx)
{
  auto* self = SoapOwnerOf<CQorpLC>(ctx);
  if (self == nullptr || !soap_valid_socket(ctx->socket))
    return SOAP_OK;
  // Nothing to read now (not even the end of the connection): the server
  // is silent.
  struct pollfd waiting {};
  waiting.fd = ctx->socket;
  waiting.events = POLLIN;
  // A wait of 0 makes poll look without blocking. It returns 0 only when nothing is pending;
  // unread data, a close by the server or a socket error all count as not silent.
  self->m_observed.peerSilent = ::poll(&waiting, 1, 0) == 0;
  // A server that let the request time out is not waited for again: the
  // TLS close sends ours and takes the server's as already received.
  if (self->m_observed.peerSilent && ctx->error != SOAP_OK && ctx->ssl != nullptr)
    SSL_set_shutdown(ctx->ssl, SSL_get_shutdown(ctx->ssl) | SSL_RECEIVED_SHUTDOWN);
  return SOAP_OK;
}

// The order of the tests matters. The certificate note comes before SOAP_SSL_ERROR, because a
// rejected certificate also fails the handshake and would otherwise read as TlsFailed. It must run
// before the context is used again.
CQorpLCReason CQorpLC::Classify(int result) const
{
  using Kind = CQorpLCReason::Kind;
  CQorpLCReason reason;
  reason.caFile = m_caFile;
  reason.missingCaFile = m_options.missingCaFile;
  // The raw result stays as the code unless a branch has a better number: the fault's status, 0
  // for a bare HTTP refusal, or the verification error.
  reason.code = result;
  const int verifyError = m_observed.verifyError;
  if (result == SOAP_OK) {
    reason.kind = Kind::None;
  } else if (result == SOAP_EOF) {
    reason.kind = Kind::NoAnswer;
    // SOAP_EOF stands for a time-out and for a closed connection alike; OnDisconnect's note tells
    // them apart. With recvMs at 5000 and a silent server this reads "no answer within 5 s".
    reason.detail = m_observed.peerSilent ? "no answer within " + Duration(m_options.timeouts.recvMs)
                                          : "it closed the connection without an answer";
  } else if (SoapIsReceivedFault(result)) {
    reason.kind = Kind::Refused;
    reason.code = SoapFaultStatus(m_soap, -123);
    // The fault's string, unless it says no more than its status.
    const std::string text = OneLine(SoapFaultStringText(m_soap));
    // A fault with status -5 and string "-5" leaves the detail empty, so Words says "result -5"
    // and not "result -5: -5".
    if (text != std::to_string(reason.code))
      reason.detail = text;
  } else if (SoapPeerAnswered(result)) {
    // An HTTP client-error status without a fault: the server refused the
    // request as it was sent.
    reason.kind = Kind::Refused;
    // 0 marks a refusal without a fault status, so Words shows the detail alone.
    reason.code = 0;
    reason.detail = "HTTP status " + std::to_string(result);
  } else if (SoapIsHttpStatus(result)) {
    // Any other status without a fault (a gateway's or a restarting
    // server's 5xx, a redirect, a 2xx without an envelope) is no word of
    // the service.
    reason.kind = Kind::NoAnswer;
    reason.detail = "HTTP status " + std::to_string(result) + " in place of the service's answer";
  } else if (verifyError != X509_V_OK) {
    reason.kind = NamesAnotherHost(verifyError) ? Kind::NotForServer : Kind::NotTrusted;
    reason.code = verifyError;
    reason.detail = X509_verify_cert_error_string(verifyError);
  } else if (result == SOAP_SSL_ERROR) {
    reason.kind = Kind::TlsFailed;
    reason.detail = OneLine(SoapFaultStringText(m_soap));
  } else if (result == SOAP_TCP_ERROR && m_soap->errnum != 0) {
    reason.kind = Kind::Unreachable;
    reason.detail = std::strerror(m_soap->errnum);
  } else if (result == SOAP_TCP_ERROR) {
    // Without a system error the runtime gave up waiting ("Timeout") or
    // could not resolve the host.
    const std::string text = OneLine(SoapFaultStringText(m_soap));
    // Leaving off the first letter matches both "Timeout" and "timeout".
    const bool timedOut = text.find("imeout") != std::string::npos || text.find("timed out") != std::string::npos;
    reason.kind = timedOut ? Kind::NoAnswer : Kind::Unreachable;
    // Either the connection or the handshake may have run out of time, so the longer limit is
    // named: 3000 and 5000 give "5 s".
    reason.detail = timedOut ? "no connection or TLS handshake within " +
            Duration(std::max(m_options.timeouts.connectMs, m_options.timeouts.recvMs))
                             : text;
  } else {
    reason.kind = Kind::Failed;
    reason.detail = OneLine(SoapFaultStringText(m_soap));
  }
  return reason;
}

// Without a context LogIn returns before it records anything, so the reason is built from
// m_setupFailure. The caller gets a copy that later log-ins do not change.
CQorpLCReason CQorpLC::LastFailure() const
{
  TsaLockGuard guard(m_mutex);
  if (m_soap == nullptr) {
    CQorpLCReason reason;
    reason.kind = CQorpLCReason::Kind::ClientUnusable;
    reason.code = -1;
    reason.detail = m_setupFailure;
    return reason;
  }
  return m_lastFailure;
}

// The lock is held for the whole exchange, as the context, the notes and m_lastFailure are shared.
// Unlike Request, this does not free the context's memory, so the strings of an earlier log-in
// answer survive it.
template <class Call>
int CQorpLC::LogIn(const char* name, const char* separator, Call call)
{
  TsaLockGuard guard(m_mutex);
  if (m_soap == nullptr)
    return -1;
  // A note left from an earlier handshake would make a later connection error read as a
  // certificate problem.
  m_observed = Observed();
  int result = call();
  // A success is classified too, which sets the reason back to Kind::None.
  m_lastFailure = Classify(result);
  if (result == SOAP_OK)
    return 0;
  if (result == SOAP_EOF) {
    FCLOG(2, "CQorpLC::" << name << separator << "EOF Error - probably timed out!");
    return -1;
  }
  if (SoapIsReceivedFault(result)) {
    FCLOG(2,
          "CQorpLC::" << name << separator << "Error - soap_faultstring: \"" << SoapFaultStringText(m_soap)
                      << "\" soap_faultdetail: \"" << SoapFaultDetailText(m_soap) << "\"");
    return SoapFaultStatus(m_soap, -123);
  }
  FCLOG(2, "CQorpLC::" << name << separator << "DEFAULT case met for result(" << result << ")");
  return result;
}

// LogIn calls the lambda before it returns, under its lock and after its null check, so capturing
// by reference and using m_soap unchecked are both fine here.
int CQorpLC::AuthenticateDrovetUser(char* username, char* hexPaSsmd5Pswd, char* version, char* ipAddress, int srcCallId,
                                    m_authresponse* response)
{
  return LogIn("AuthenticateDrovetUser()", ": ", [&] {
    return qorp::soap_call_ns__qorpl_authenticatedrovetuser(m_soap, m_endpoint, "", username, hexPaSsmd5Pswd, version,
                                                            ipAddress, srcCallId, response);
  });
}

int CQorpLC::AuthenticateChannel(char* username, char* hexPaSsmd5Pswd, char* version, char* ipAddress, int srcCallId,
                                 m_channel_authresponse* response)
{
  return LogIn("AuthenticateChannel()", " ", [&] {
    return qorp::soap_call_ns__qorpl_authenticatechannel(m_soap, m_endpoint, "", username, hexPaSsmd5Pswd, version,
                                                         ipAddress, srcCallId, response);
  });
}

// The caller must hold m_mutex. Whatever earlier answers left in the context is freed before the
// send, so strings still needed must have been copied by then.
template <class Send>
int CQorpLC::Request(Send send)
{
  if (m_soap == nullptr)
    return -1;
  // soap_destroy deletes the managed objects and must come before soap_end, which frees the
  // remaining memory.
  soap_destroy(m_soap);
  soap_end(m_soap);
  int result = send();
  if (result != SOAP_OK)
    HandleFault(result);
  return result;
}

// Changes result only for a received fault. Time-outs and other runtime errors are logged and
// passed on, so callers can get either a server status or a runtime error code.
void CQorpLC::HandleFault(int& result)
{
  FCLOG(16, "CQorpLC::HandleFault( " << result << " )");
  if (m_soap == nullptr)
    return;
  if (result == SOAP_EOF)
    FCLOG(2, "CQorpLC::HandleFault(): EOF Error - probably timed out!");
  FCLOG(2, "CQorpLC::HandleFault(): '" << SoapFaultStringText(m_soap) << " -- " << SoapFaultDetailText(m_soap) << "'");
  if (SoapIsReceivedFault(result))
    result = SoapFaultStatus(m_soap, -1234);
}

// Goes through Request, so a failure here does not change what LastFailure reports.
int CQorpLC::SetUpdateStatus(char* username, int status, int* result)
{
  TsaLockGuard guard(m_mutex);
  FCLOG(8, "SetUpdateStatus");
  return Request(
      [&] { return qorp::soap_call_ns__qorpl_setUpdateStatus(m_soap, m_endpoint, "", username, status, result); });
}

// ---- file transfer

void CQorpLC::SetFileTransfer(const SoapFileSettings& settings)
{
  // The lock keeps the settings from changing while a transfer is under way.
  TsaLockGuard guard(m_mutex);
  m_files.Configure(settings);
}

bool CQorpLC::FilesUsable()
{
  return SoapFilesUsable(m_soap, m_endpoint, m_files, "CQorpLC");
}

// The first lambda sends through Request, which clears the context and maps faults; the second
// makes the call itself. The downloads below add a third, which stores an attachment through
// SaveData.
int CQorpLC::PutData(int count, char** paths, m_arrayofname* storedNames)
{
  TsaLockGuard guard(m_mutex);
  if (!FilesUsable())
    return -1;
  return SoapClientPutData<m_arrayofdata>(
      m_soap, m_files, count, paths, storedNames, [this](auto send) { return Request(send); },
      [this](m_arrayofdata* data, m_arrayofname* names) {
        return qorp::soap_call_ns__qorpl_putData(m_soap, m_endpoint, "", data, names);
      });
}

// Takes no lock itself, as the overload does. The list lives on this stack until the overload
// returns, and its own size is passed on, not count.
int CQorpLC::GetData(int count, char** names)
{
  m_arrayofname list = SoapNameList<m_arrayofname>(count, names);
  return GetData(list.__size, &list);
}

int CQorpLC::GetData(int count, m_arrayofname* names)
{
  TsaLockGuard guard(m_mutex);
  if (!FilesUsable())
    return -1;
  return SoapClientGetData<m_arrayofdata>(
      m_files, count, names, [this](auto send) { return Request(send); },
      [this](m_arrayofname* asked, m_arrayofdata* received) {
        return qorp::soap_call_ns__qorpl_getData(m_soap, m_endpoint, "", asked, received);
      },
      [this](m_data* item, const char* path) { SaveData(item, path); });
}

int CQorpLC::GetImage(char* name)
{
  TsaLockGuard guard(m_mutex);
  if (!FilesUsable())
    return -1;
  // Streaming a null char pointer is undefined, so an empty name is logged instead.
  FCLOG(8, "Getting file " << (name != nullptr ? name : ""));
  return SoapClientGetOne<qorp::ns__qorpl_getImageResponse>(
      m_files, "image", name, name, [this](auto send) { return Request(send); },
      [&](qorp::ns__qorpl_getImageResponse* response) {
        return qorp::soap_call_ns__qorpl_getImage(m_soap, m_endpoint, "", name, response);
      },
      [this](m_data* item, const char* path) { SaveData(item, path); });
}

int CQorpLC::GetSoftwareFile(const char* remoteName, const char* localName)
{
  TsaLockGuard guard(m_mutex);
  if (!FilesUsable())
    return -1;
  if (localName == nullptr)
    localName = remoteName;
  // The null test of remoteName comes first: once it passes, localName is not null either, because
  // it was given remoteName as its default. 259 characters pass, 260 are refused.
  if (remoteName == nullptr || std::strlen(remoteName) >= kNameBuffer || std::strlen(localName) >= kNameBuffer) {
    FCLOG(4, "GetSoftwareFile: name missing or longer than " << kNameBuffer - 1 << " characters");
    return -1;
  }
  FCLOG(8, "Getting file " << remoteName);
  // The generated call takes non-const char pointers, so it gets writable copies, which must
  // outlive the helper's call.
  std::string remote(remoteName);
  std::string local(localName);
  return SoapClientGetOne<qorp::ns__qorpl_getSoftwareFileExResponse>(
      m_files, "file", remoteName, localName, [this](auto send) { return Request(send); },
      [&](qorp::ns__qorpl_getSoftwareFileExResponse* response) {
        return qorp::soap_call_ns__qorpl_getSoftwareFileEx(m_soap, m_endpoint, "", remote.data(), local.data(),
                                                           response);
      },
      [this](m_data* item, const char* path) { SaveData(item, path); });
}

int CQorpLC::GetAvailableSoftware(const char* mySoftwareVersion, m_arraysoftware* list)
{
  TsaLockGuard guard(m_mutex);
  if (!FilesUsable())
    return -1;
  // A version of 32 characters is refused, not cut short. A null version is sent as null, not as
  // an empty string.
  char version[kVersionBuffer] = {0};
  if (mySoftwareVersion != nullptr && !SoapCopyText(version, sizeof version, mySoftwareVersion)) {
    FCLOG(4, "GetAvailableSoftware: version longer than " << kVersionBuffer - 1 << " characters");
    return -1;
  }
  m_arraysoftware answer{};
  int result = SoapFileRequest(
      m_files, [this](auto send) { return Request(send); },
      [&] {
        return qorp::soap_call_ns__qorpl_getAvailableSoftware(
            m_soap, m_endpoint, "", mySoftwareVersion != nullptr ? version : nullptr, &answer);
      });
  // The list is written only on success. The copy is shallow: its items stay in the context's
  // memory, which the next Request frees.
  if (result == 0 && list != nullptr)
    *list = answer;
  return result;
}

// ---- reasons

CQorpLCReason CQorpLCReason::NoCaFile(const std::string& path)
{
  CQorpLCReason reason;
  reason.kind = Kind::NoCaFile;
  reason.detail = path;
  // "ca.pem" looked for from "/opt/app" becomes "/opt/app/ca.pem". An absolute or empty path stays
  // as given, and so does a relative one when getcwd fails.
  if (!path.empty() && path[0] != '/') {
    char folder[4096];
    if (::getcwd(folder, sizeof folder) != nullptr)
      reason.detail = std::string(folder) + "/" + path;
  }
  return reason;
}

// The code keeps its default 0, by which Words tells a status text from a fault.
CQorpLCReason CQorpLCReason::Denied(const std::string& status)
{
  CQorpLCReason reason;
  reason.kind = Kind::Refused;
  reason.detail = status;
  return reason;
}

// operator== compares this text, so fields that a kind does not print, such as caFile for
// Unreachable, do not make two reasons differ. Rewording a case can change what counts as equal.
std::string CQorpLCReason::Words() const
{
  const std::string verification = "TLS verification error " + std::to_string(code) + " (" + detail + ")";
  switch (kind) {
    case Kind::None:
      return "answered";
    case Kind::NoCaFile:
      return "no CA file: " + detail + " not found";
    case Kind::ClientUnusable:
      return "the log-in client could not be set up: " + detail;
    case Kind::Unreachable:
      return "server not reachable: " + detail;
    case Kind::NoAnswer:
      return "server not answering: " + detail;
    case Kind::NotTrusted:
      if (!caFile.empty())
        return "certificate not trusted by the CA file " + caFile + ": " + verification;
      return (missingCaFile.empty() ? std::string() : missingCaFile + " not found and ") +
          "the system CA store does not trust the server: " + verification;
    case Kind::NotForServer:
      return "certificate not valid for the server: " + verification;
    case Kind::TlsFailed:
      return "TLS handshake failed: " + detail;
    // rfind from position 0 is a prefix test: "HTTP status 403" is shown as it is, while "banned"
    // becomes "status 'banned'".
    case Kind::Refused:
      // A fault's status is never 0: a refusing answer's status text, or
      // an HTTP error status, has its text only.
      if (code == 0)
        return "refused by the server with " +
            (detail.rfind("HTTP status ", 0) == 0 ? detail : "status '" + detail + "'");
      return "refused by the server with result " + std::to_string(code) + (detail.empty() ? "" : ": " + detail);
    // The switch has no default, so a compiler can warn about a new kind without words; the last
    // return covers what falls through.
    case Kind::Failed:
      break;
  }
  return "request failed with the runtime's error " + std::to_string(code) + " (" + detail + ")";
}

// The transfer lambdas call this with m_mutex already held, so it takes no lock itself.
int CQorpLC::SaveData(m_data* attachment, const char* path)
{
  return attachment != nullptr ? SoapSaveAttachment(attachment->__ptr, attachment->__size, path) : -1;
}
