// The server log-in client's thread: the conference-control request and the
// judgement of its answer.
#include <keystation/panel/sclientLogin.h>

#include <keystation/panel/softPanel.h>

#include <qorp/CQorpLC.h>

#include <basekit/fcDigest.h>
#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>
#include <basekit/fcSock.h>
#include <ptlib/thread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {
constexpr const char* kUnknownAddress = "Unknown Address";

// A bounded TCP connect: the probe never holds the log-in longer.
constexpr int kProbeTimeoutMs = 3000;

// Null becomes an empty string, since building a std::string from a null pointer is undefined
// behaviour.
std::string Text(const char* s)
{
  return s != nullptr ? std::string(s) : std::string();
}

bool BeginsWithKO(const std::string& s)
{
  return s.size() >= 2 && s[0] == 'K' && s[1] == 'O';
}

// Splits "host:port" at the first ':'; false without a usable port.
bool SplitServer(const std::string& server, std::string& host, unsigned& port)
{
  // The first colon divides, so "host:443" gives host and 443, while ":443" and a text with no
  // colon are refused.
  const size_t colon = server.find(':');
  if (colon == std::string::npos || colon == 0)
    return false;
  host = server.substr(0, colon);
  const std::string digits = server.substr(colon + 1);
  // Five digits at most keeps the number well within what strtoul can hold. "70000" and "0" pass
  // here and fail the range test below; host and port are already written by then, so a caller
  // uses them only on true.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = static_cast<unsigned>(std::strtoul(digits.c_str(), nullptr, 10));
  return port >= 1 && port <= 65535;
}
}  // namespace

sclientLogin::sclientLogin(const PString& version, CSoftPanel& core) : m_core(core), m_version(version) {}

sclientLogin::~sclientLogin()
{
  // The thread works on this object's members, so it must have ended before they are wiped and
  // destroyed.
  JoinThread();
  Wipe();
}

void sclientLogin::SetCaFile(const std::string& path)
{
  // The lock lets the path and the factory change during a log-in: LoginThreadProcessing copies
  // both at its start, and a change made after that counts from the next log-in.
  TsaLockGuard<TsaMutex> lock(m_caLock);
  m_caFile = path;
}

void sclientLogin::SetClientFactory(ClientFactory factory)
{
  TsaLockGuard<TsaMutex> lock(m_caLock);
  m_clientFactory = std::move(factory);
}

void sclientLogin::Wipe()
{
  // Overwritten before clear(), because clear() alone resets the length and may leave the
  // characters in the buffer.
  std::fill(m_password.begin(), m_password.end(), '\0');
  m_password.clear();
  std::fill(m_routerInitialKey.begin(), m_routerInitialKey.end(), '\0');
  m_routerInitialKey.clear();
}

void sclientLogin::JoinThread()
{
  if (!m_threadStarted.exchange(false))
    return;
  if (m_thread.Wait() == 0)
    FCLOG(2, "[SCLIENT]Joining the previous login thread failed");
  PThread::Sleep(10);
}

// Starts one log-in without waiting for its outcome, which the login thread hands to the core
// through Deliver. m_busy is the gate: while it is set, a further request is turned down with
// false and no result is delivered for it.
bool sclientLogin::SendAuthenticationRequest(const char* user, const char* password, const char* server)
{
  bool idle = false;
  if (!m_busy.compare_exchange_strong(idle, true)) {
    FCLOG(2, "[SCLIENT]SendAuthenticationRequest() UNSUCCESSFUL - thread still running");
    return false;
  }
  // Deliver clears m_busy and then calls the core, so the old thread may still be finishing here;
  // it is joined before the members are rewritten.
  JoinThread();
  Wipe();
  m_user = Text(user);
  m_password = Text(password);
  m_server = Text(server);
  m_result = kAccepted;
  m_userId = 0;
  m_callNumber = 0;
  m_hasKey = false;
  m_status = PString();
  m_announceVersion = false;
  FCLOG(8,
        "[SCLIENT]SendAuthenticationRequest() user:" << FCEscapeControls(m_user)
                                                     << ", server:" << FCEscapeControls(m_server));
  if (m_thread.New(&sclientLogin::ThreadEntry, this) == 0) {
    FCLOG(2, "[SCLIENT]WARNING: SendAuthenticationRequest() FAILED to spawn login thread!");
    // The core hears of this failure too: Deliver runs on the caller's own thread, before false is
    // returned, with call number 0 and no key.
    m_result = kThreadFailed;
    Deliver();
    return false;
  }
  m_threadStarted = true;
  return true;
}

void* sclientLogin::ThreadEntry(void* self)
{
  static_cast<sclientLogin*>(self)->LoginThreadProcessing();
  return nullptr;
}

std::string sclientLogin::LocalAddressTowards(const std::string& server)
{
  std::string host;
  unsigned port = 0;
  if (!SplitServer(server, host, port))
    return kUnknownAddress;
  const std::string local = FCSock::LocalAddressTowards(host, static_cast<uint16_t>(port), kProbeTimeoutMs);
  return local.empty() ? kUnknownAddress : local;
}

// Body of the login thread: builds the client, digests the password, sends the request and turns
// the answer into m_result, m_status and the key. An unusable client ends it early. Both ways out
// call Deliver, without which m_busy would stay set and block later requests.
void sclientLogin::LoginThreadProcessing()
{
  std::string caFile;
  ClientFactory factory;
  {
    TsaLockGuard<TsaMutex> lock(m_caLock);
    caFile = m_caFile;
    factory = m_clientFactory;
  }
  // Opening the file is the test that it can be read; if that fails, the client gets a null CA
  // path and the options carry the reason.
  std::FILE* probe = std::fopen(caFile.c_str(), "r");
  const bool haveCa = probe != nullptr;
  if (probe != nullptr)
    std::fclose(probe);
  const std::string endpoint = "https://" + m_server;
  FCLOG(8,
        "[SCLIENT]LoginThreadProcessing() endpoint:" << endpoint
                                                     << (haveCa ? ", CA file:" + caFile : ", system CA store"));
  CQorpLCOptions options;
  if (!haveCa)
    options.missingCaFile = CQorpLCReason::NoCaFile(caFile).detail;
  const char* ca = haveCa ? caFile.c_str() : nullptr;
  std::unique_ptr<CQorpLC> client =
      factory ? factory(endpoint.c_str(), ca, options) : std::make_unique<CQorpLC>(endpoint.c_str(), ca, options);
  if (!client->IsUsable()) {
    FCLOG(2, "[SCLIENT]WARNING: LoginThreadProcessing() FAILED to setup QORP");
    LogFailure(kSetupFailed, client->LastFailure().Words());
    m_result = kSetupFailed;
    client.reset();
    Deliver();
    return;
  }
  const std::string localAddress = LocalAddressTowards(m_server);
  m_callNumber = m_core.NextCallNumber();
  // A failed digest becomes an empty string, and then no request is sent.
  std::string digest = FCMd5Hex(std::string(m_core.Config().GetPasswordSalt()), m_password).value_or("");
  if (digest.empty()) {
    FCLOG(2, "[SCLIENT]WARNING: LoginThreadProcessing() ERROR: password digest is NULL !!");
    LogFailure(kDigestFailed, "the password digest could not be computed");
    m_result = kDigestFailed;
  } else {
    FCLOG(8,
          "[SCLIENT]AuthenticateDrovetUser callNumber:" << m_callNumber << ", user:" << FCEscapeControls(m_user)
                                                        << ", version:" << m_version << ", local:" << localAddress);
    m_authresponse answer{};
    // AuthenticateDrovetUser is given writable character pointers, so it gets local copies and the
    // members stay as they were.
    std::string user = m_user, version = m_version, local = localAddress;
    const int rc =
        client->AuthenticateDrovetUser(user.data(), digest.data(), version.data(), local.data(), m_callNumber, &answer);
    if (rc != 0) {
      FCLOG(2,
            "[SCLIENT]WARNING: LoginThreadProcessing() FAILED to authenticate with QORP-L server (ZRS), Result=" << rc);
      // The server's own answer refusing the request (a fault, an HTTP
      // 4xx) is its refusal, as a refusing status is; the request failed
      // when no answer of the service came (time-out, TLS, no connection,
      // a 5xx or a redirect that a gateway or a restarting server gives).
      const CQorpLCReason reason = client->LastFailure();
      m_result = reason.kind == CQorpLCReason::Kind::Refused ? kDenied : kRequestFailed;
      if (m_result == kDenied)
        m_status = PString("KO");
      LogFailure(m_result, reason.Words());
    } else {
      const std::string status = Text(answer.userStatus);
      const std::string versionStatus = Text(answer.drovetVersionStatus);
      const bool versionRefused = BeginsWithKO(versionStatus);
      // A refused version outweighs the user status: "OK" with version status "KO:3" gives kDenied
      // and the status "KO:11". An empty user status counts as a denial too.
      if (status.empty() || status.compare(0, 2, "KO") == 0 || versionRefused) {
        m_result = kDenied;
        m_status = versionRefused ? PString("KO:11") : PString(status);
        LogFailure(kDenied,
                   versionRefused ? "the server refused the program version " + m_version + " (version status '" +
                           versionStatus + "')"
                                  : CQorpLCReason::Denied(status).Words());
      } else {
        m_result = kAuthenticated;
        m_userId = answer.userId;
        m_hasKey = answer.routerInitialKey != nullptr;
        m_routerInitialKey = Text(answer.routerInitialKey);
        m_status = PString(status);
      }
      FCLOG(8,
            "[SCLIENT]Answer userStatus:" << status << ", userId:" << answer.userId << ", versionStatus:"
                                          << versionStatus << ", addressStatus:" << Text(answer.drovetAddressStatus)
                                          << ", routerIvpAddress:" << Text(answer.routerIvpAddress));
      m_newVersionName = PString(Text(answer.drovetVersionName));
      m_newVersionUrl = PString(Text(answer.drovetVersionUrl));
      // A name or a URL alone is enough to announce. A refused version has already been told as
      // the denial, so it is not announced as well.
      m_announceVersion = (!m_newVersionName.IsEmpty() || !m_newVersionUrl.IsEmpty()) && !versionRefused;
    }
  }
  std::fill(digest.begin(), digest.end(), '\0');
  client.reset();
  // Taken before Deliver for the same reason as the copies made there: a new request may start as
  // soon as m_busy clears.
  const bool announce = m_announceVersion;
  const PString name = m_newVersionName, url = m_newVersionUrl;
  Deliver();
  if (announce)
    m_core.OnNewVersionAvailable(name, url, true);
}

void sclientLogin::LogFailure(int result, const std::string& reason) const
{
  FCLOG(2,
        "[SCLIENT]Log-in of '" << FCEscapeControls(m_user) << "' to " << FCEscapeControls(m_server) << " failed ("
                               << result << "): " << FCEscapeControls(reason));
}

void sclientLogin::Deliver()
{
  // Copies first: once busy clears, a new request may rewrite the members.
  const int result = m_result;
  const PString status = m_status;
  const std::string key = m_routerInitialKey;
  const bool hasKey = m_hasKey;
  const int userId = m_userId;
  const int callNumber = m_callNumber;
  m_busy = false;
  // A null key means the answer held none, while an empty one was sent as an empty string. The
  // pointer is into a local, so it is good until Deliver returns.
  m_core.OnSClientLoginResult(result, status, hasKey ? key.c_str() : nullptr, userId, callNumber);
}
