/*
 * Carries one log-in from a waiting task to its outcome across two threads.
 * SendAuthenticationRequest checks and copies the task's parameters on the caller's thread, marks
 * the task as authenticating and starts ThreadEntry. The new thread makes a client, sends the user
 * or the channel request by connection type, and StoreAnswer or Fail writes the outcome into the
 * task. From the start of the thread until it clears m_busy, the parameters, m_client and m_task
 * belong to it; a later request joins the finished thread before rewriting them.
 */
#include <trunkhost/access/trunkhostLoginClient.h>

#include <trunkhost/trunkhostConfig.h>

#include <qorp/CQorpLC.h>

#include <basekit/fcDigest.h>
#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>
#include <basekit/fcSock.h>
#include <basekit/fcThrowable.h>
#include <basekit/fcUtf8.h>

#include <algorithm>
#include <cstdio>

namespace {

/// The bound of the local-address probe's connect.
constexpr int kProbeTimeoutMs = 3000;

// Building a string from a null pointer is undefined, and the text fields of an answer are null
// until they are filled.
std::string Text(const char* s)
{
  return s != nullptr ? std::string(s) : std::string();
}

void Wipe(std::string& secret)
{
  // clear() alone would leave the old characters in the string's buffer.
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

/// An empty status text, or one of two characters or more beginning "KO".
bool IsDenial(const std::string& status)
{
  // "KO:17" and an empty text are denials; "K" is too short and "OKAY" begins differently, so both
  // count as accepted.
  return status.empty() || (status.size() >= 2 && status[0] == 'K' && status[1] == 'O');
}

std::unique_ptr<CQorpLC> MakeDefaultClient(const char* url, const char* caFile)
{
  return std::make_unique<CQorpLC>(url, caFile);
}

}  // namespace

TrunkhostLoginClient::TrunkhostLoginClient(const char* versionString) : m_versionString(Text(versionString)) {}

TrunkhostLoginClient::~TrunkhostLoginClient()
{
  // The thread works on this object's members, so it must have ended before they are wiped or
  // destroyed.
  JoinThread();
  ClearParams();
}

bool TrunkhostLoginClient::JoinThread()
{
  if (!m_threadStarted)
    return true;
  // Cleared before the wait, so that a thread is waited for once at most, even when the wait
  // fails; later calls then return true.
  m_threadStarted = false;
  return m_loginThread.Wait() != 0;
}

// NoteLoginFailure gets code and reason together, such as "143: no user name", and its answer
// decides whether a line is logged. Only the line depends on that; the status and the code are
// written each time.
void TrunkhostLoginClient::Fail(TrunkhostTask& task, int32_t code, const std::string& reason)
{
  // Logged before the status changes, so whoever sees the failure finds its
  // line.
  if (task.NoteLoginFailure(std::to_string(code) + ": " + reason))
    FCLOG(2,
          "Log-in of connection " << task.GetTaskId() << " ('" << FCEscapeControls(task.GetUserName())
                                  << "') to log-in server " << FCEscapeControls(task.GetLoginServerAddress()) << ":"
                                  << task.GetLoginServerPort() << " failed (" << code
                                  << "): " << FCEscapeControls(reason));
  task.SetTaskStatus(TaskStatus_AuthenticationFailed, code);
}

// ---- task loop -----------------------------------------------------------------

bool TrunkhostLoginClient::SendAuthenticationRequest(TrunkhostTask* task)
{
  FCLOG(16, "SendAuthenticationRequest()");
  // Tested before anything else, because a running thread still uses the parameters and m_task.
  if (m_busy.load()) {
    FCLOG(8, "SendAuthenticationRequest() UNSUCCESSFUL - thread still running");
    return false;
  }
  // The previous thread has finished its work (busy is clear); join it
  // before its parameters are rewritten.
  if (m_threadStarted && !JoinThread())
    FCLOG(4, "SendAuthenticationRequest() FAILED to join login thread");
  if (!RetrieveAuthenticationParams(task))
    return false;
  // The thread holds the task by a counted reference; a task already being
  // removed gives none and is left as it is.
  PSafePtr<TrunkhostTask> held(task, PSafeReference);
  if (held == nullptr) {
    ClearParams();
    FCLOG(8, "SendAuthenticationRequest() UNSUCCESSFUL - task is being removed, taskId=" << task->GetTaskId());
    return false;
  }

  // The flag, m_task and the Authenticating status must be in place before the thread starts: it
  // may finish, write its outcome and clear the flag before New returns. Set afterwards, the flag
  // would stay up for good and the status would overwrite the outcome.
  m_busy.store(true);
  m_task = std::move(held);
  FCLOG(16, "SendAuthenticationRequest() taskId=" << task->GetTaskId());
  task->SetTaskStatus(TaskStatus_Authenticating, kStarted);

  if (m_loginThread.New(&TrunkhostLoginClient::ThreadEntry, this) == 0) {
    FCLOG(4, "SendAuthenticationRequest() FAILED to spawn login thread!");
    // No thread exists that would do the clean-up, so the failure is stored and the task and the
    // flag are released here.
    Fail(*task, kThreadFailed, "the log-in thread could not be started");
    m_task = nullptr;
    m_busy.store(false);
    return false;
  }
  m_threadStarted = true;
  return true;
}

void TrunkhostLoginClient::ClearParams()
{
  Wipe(m_userName);
  Wipe(m_password);
  Wipe(m_loginServerAddress);
  m_loginServerPort = 0;
}

// Copies the parameters after checks in a fixed order: status, address, user name, password,
// UTF-8. The first that does not hold decides the code, so a task with neither address nor user
// name fails with 142. Each refusal leaves the members cleared.
bool TrunkhostLoginClient::RetrieveAuthenticationParams(TrunkhostTask* task)
{
  ClearParams();
  if (task == nullptr)
    return false;
  const int32_t status = task->GetTaskStatus();
  if (status != TaskStatus_ToBeAuthenticated) {
    Fail(*task, kWrongStatus,
         std::string("the connection was not waiting for a log-in (status ") + TrunkhostTask::TaskStatusName(status) +
             ")");
    FCLOG(8,
          "VerifyAuthenticationParams() TaskStatus wrong status=" << TrunkhostTask::TaskStatusName(status) << "("
                                                                  << status << ")");
    return false;
  }
  m_loginServerAddress = task->GetLoginServerAddress();
  if (!task->HasLoginServerAddress() || m_loginServerAddress.empty()) {
    Fail(*task, kNoServerAddress, "no log-in server address");
    FCLOG(8, "VerifyAuthenticationParams() LoginServerAddress is NULL or length==0");
    ClearParams();
    return false;
  }
  m_userName = task->GetUserName();
  if (!task->HasUserName() || m_userName.empty()) {
    Fail(*task, kNoUserName, "no user name");
    FCLOG(8, "VerifyAuthenticationParams() UserName is NULL or length==0");
    ClearParams();
    return false;
  }
  // An empty password is allowed; only one that was not set is refused.
  if (!task->HasPassword()) {
    Fail(*task, kNoPassword, "no password");
    FCLOG(8, "VerifyAuthenticationParams() Password is NULL");
    ClearParams();
    return false;
  }
  m_password = task->GetPassword();
  // The name and a channel's password go to the server as they are, a
  // user's password as the digest of its bytes: each must be UTF-8 text.
  std::string refusal = FCUtf8Refusal("the log-in name (loginName of createconnection)", m_userName);
  if (refusal.empty())
    refusal = FCUtf8Refusal("the password (loginPassword of createconnection)", m_password);
  if (!refusal.empty()) {
    Fail(*task, kNotUtf8, refusal);
    ClearParams();
    return false;
  }
  m_loginServerPort = task->GetLoginServerPort();
  return true;
}

// ---- log-in thread ---------------------------------------------------------------

void* TrunkhostLoginClient::ThreadEntry(void* self)
{
  static_cast<TrunkhostLoginClient*>(self)->LoginThreadProcessing();
  return nullptr;
}

// Runs set-up and request in separate try blocks, so that an exception before the request is
// reported as 135 and one during it as 132. Both paths go on to the clean-up at the end, whose
// order matters.
void TrunkhostLoginClient::LoginThreadProcessing()
{
  TrunkhostTask& task = *m_task;
  FCLOG(8,
        "LoginThreadProcessing('" << FCEscapeControls(m_userName) << "':" << task.GetLocalCallNumber()
                                  << "): taskId=" << task.GetTaskId());
  bool ready = false;
  std::string failure;
  try {
    ready = SetupQorp(failure);
  } catch (FCThrowable& throwable) {
    FCLOG(4, "LoginThreadProcessing() set-up of QORP threw: " << FCEscapeControls(throwable.GetAdditionalText()));
    failure = "the log-in client could not be set up: " + std::string(throwable.GetAdditionalText());
  }
  if (!ready) {
    FCLOG(8, "LoginThreadProcessing() FAILED to setup QORP");
    Fail(task, kSetupFailed, failure);
  } else {
    try {
      switch (task.GetConnectionType()) {
        case ConnectionType_User:
          ProcessUserLogin(task);
          break;
        case ConnectionType_Channel:
          ProcessChannelLogin(task);
          break;
        default:
          Fail(task, kNoProcedure,
               "no log-in procedure for connection type " + std::to_string(task.GetConnectionType()));
          FCLOG(4,
                "LoginThreadProcessing() ERROR: no applicable login procedure for connection type, type="
                    << task.GetConnectionType());
          break;
      }
    } catch (...) {
      // Nothing leaves the thread: the request counts as failed.
      FCLOG(4, "LoginThreadProcessing() request FAILED with an exception");
      FCThrowableHandler::Instance().HandleCurrentException("TrunkhostLoginClient::LoginThreadProcessing");
      Fail(task, kRequestFailed, "the request raised an exception (written to the throwable log)");
    }
  }
  // The client goes first, as the next SetupQorp refuses to work while one is set. m_busy is
  // cleared last: from that moment SendAuthenticationRequest may rewrite the parameters and m_task
  // from its own thread.
  ReleaseQorp();
  // The credentials are not kept past their log-in.
  ClearParams();
  m_task = nullptr;
  m_busy.store(false);
}

bool TrunkhostLoginClient::SetupQorp(std::string& failure)
{
  if (m_client != nullptr) {
    failure = "a log-in client was still set up";
    return false;
  }
  // Opening the file tests that it can be read, not just that it exists.
  std::FILE* probe = std::fopen(m_caFile.c_str(), "r");
  const bool haveCa = probe != nullptr;
  if (probe != nullptr)
    std::fclose(probe);
  FCLOG(8, "SetupQorp() cacertPath = '" << (haveCa ? FCEscapeControls(m_caFile) : std::string("NULL")) << "'");
  // Credentials go only to a server whose certificate is verified.
  if (!haveCa) {
    failure = CQorpLCReason::NoCaFile(m_caFile).Words();
    return false;
  }
  // The scheme is fixed to https, so a factory that wants another one has to ignore this URL.
  const std::string url = "https://" + m_loginServerAddress + ":" + std::to_string(m_loginServerPort);
  try {
    m_client = m_clientFactory ? m_clientFactory(url.c_str(), m_caFile.c_str())
                               : MakeDefaultClient(url.c_str(), m_caFile.c_str());
  } catch (FCThrowable&) {
    FCBACKTRACE("TrunkhostLoginClient", "SetupQorp");
    throw;
  } catch (...) {
    FCBACKTRACE("TrunkhostLoginClient", "SetupQorp");
    // Hands on the original exception while it is still current; the throwable that replaces it
    // says only "Unexpected Exception".
    FCThrowableHandler::Instance().HandleCurrentException("TrunkhostLoginClient::SetupQorp");
    FCThrowable unexpected(__FILE__, __LINE__, "TrunkhostLoginClient::SetupQorp");
    unexpected << "Unexpected Exception";
    throw unexpected;
  }
  if (m_client == nullptr || !m_client->IsUsable()) {
    // An address too long for the client's URL, or a CA file that does not load.
    FCLOG(4, "SetupQorp() client not usable for the log-in server address");
    // The words are read before the reset, since the client holds its last failure. After the
    // reset m_client is null and the next log-in can set up again.
    failure = m_client != nullptr ? m_client->LastFailure().Words() : "the log-in client could not be set up";
    m_client.reset();
    return false;
  }
  FCLOG(16, "SetupQorp() leaving");
  return true;
}

void TrunkhostLoginClient::ReleaseQorp()
{
  if (m_client == nullptr)
    return;
  m_client.reset();
  FCLOG(16, "ReleaseQorp() done");
}

// Turns an answer into the task's final state. The result is looked at before the status: a failed
// request can leave the status empty, which IsDenial would take for a refusal, giving 131 in place
// of 132.
bool TrunkhostLoginClient::StoreAnswer(TrunkhostTask& task, int result, const std::string& status, uint32_t id,
                                       const char* mediaKey)
{
  if (result != 0) {
    Fail(task, kRequestFailed, m_client->LastFailure().Words());
    FCLOG(8,
          "LoginThreadProcessing() "
              << "FAILED to authenticate with QORP-L server (ZRS), "
              << "Result=" << result);
    return false;
  }
  if (IsDenial(status)) {
    Fail(task, kDenied, CQorpLCReason::Denied(status).Words());
    FCLOG(8,
          "LoginThreadProcessing() "
              << "Authentication Denial, statusLength=" << status.size() << ", status=" << FCEscapeControls(status));
    return false;
  }
  // Id and key are stored before the status, so that a reader who sees Authenticated finds both.
  task.SetUserId(id);
  task.SetMediaKey(mediaKey != nullptr ? mediaKey : "");
  // The empty reason replaces the noted one, so the same failure after a success is logged anew.
  task.NoteLoginFailure(std::string());
  task.SetTaskStatus(TaskStatus_Authenticated, kAuthenticated);
  return true;
}

void TrunkhostLoginClient::ProcessUserLogin(TrunkhostTask& task)
{
  // A digest that cannot be computed becomes an empty string and ends the log-in with 134 before
  // anything is sent. An empty password is no such case: it yields the digest of the salt alone.
  std::string digest = FCMd5Hex(TrunkhostConfig::Instance().GetLoginSalt().c_str(), m_password).value_or("");
  if (digest.empty()) {
    Fail(task, kNoProcedure, "the password digest could not be computed");
    FCLOG(4, "LoginThreadProcessing() ERROR: password digest is NULL !!");
    return;
  }
  const std::string localAddress = LocalAddressTowards(m_loginServerAddress, m_loginServerPort);
  const int callNumber = task.GetLocalCallNumber();
  FCLOG(8,
        "LoginThreadProcessing() sending QORP-L (soap) request to authenticate user,"
            << " callNo=" << callNumber << " userName=" << FCEscapeControls(m_userName)
            << " versionString=" << m_versionString << " localAddress=" << localAddress);
  // Zeroed, so that fields the answer does not fill read as null or 0.
  m_authresponse response{};
  std::string user = m_userName, version = m_versionString, local = localAddress;
  const int result =
      m_client->AuthenticateDrovetUser(user.data(), digest.data(), version.data(), local.data(), callNumber, &response);
  // Done before the answer is judged, so the digest is wiped whether the log-in is accepted or
  // not.
  Wipe(digest);
  const std::string status = Text(response.userStatus);
  if (!StoreAnswer(task, result, status, uint32_t(response.userId), response.routerInitialKey))
    return;
  FCLOG(8,
        "LoginThreadProcessing() authenticated, userStatus="
            << FCEscapeControls(status) << ", userId=" << response.userId
            << ", versionStatus=" << FCEscapeControls(Text(response.drovetVersionStatus))
            << ", versionName=" << FCEscapeControls(Text(response.drovetVersionName))
            << ", versionUrl=" << FCEscapeControls(Text(response.drovetVersionUrl))
            << ", addressStatus=" << FCEscapeControls(Text(response.drovetAddressStatus))
            << ", routerIvpAddress=" << FCEscapeControls(Text(response.routerIvpAddress)));
}

// Works as ProcessUserLogin does, but sends the password itself and not a digest, stores the
// channel id as the task's user id, and logs which step of the address probe failed. A failed
// probe does not stop the log-in.
void TrunkhostLoginClient::ProcessChannelLogin(TrunkhostTask& task)
{
  std::string failure;
  const std::string localAddress = LocalAddressTowards(m_loginServerAddress, m_loginServerPort, &failure);
  if (failure == "Open")
    FCLOG(2, "ProcessChannelLogin: Error in Sock.Open");
  else if (failure == "Connect")
    FCLOG(2, "ProcessChannelLogin: Error in Sock.Connect");
  const int callNumber = task.GetLocalCallNumber();
  FCLOG(8,
        "LoginThreadProcessing() sending QORP-L (soap) request to authenticate channel, callNo="
            << callNumber << " userName=" << FCEscapeControls(m_userName) << " versionString=" << m_versionString
            << " localAddress=" << localAddress);
  m_channel_authresponse response{};
  std::string user = m_userName, secret = m_password, version = m_versionString, local = localAddress;
  const int result =
      m_client->AuthenticateChannel(user.data(), secret.data(), version.data(), local.data(), callNumber, &response);
  // A further copy of the password beside m_password, wiped as soon as the call returns.
  Wipe(secret);
  const std::string status = Text(response.status);
  if (!StoreAnswer(task, result, status, uint32_t(response.channelId), response.routerInitialKey))
    return;
  FCLOG(8,
        "LoginThreadProcessing() authenticated, status="
            << FCEscapeControls(status) << ", channelId=" << response.channelId
            << ", routerIvpAddress=" << FCEscapeControls(Text(response.routerIvpAddress)));
}

// ---- helpers -----------------------------------------------------------------------

std::string TrunkhostLoginClient::LocalAddressTowards(const std::string& address, uint16_t port, std::string* failure)
{
  const char* failed = nullptr;
  const std::string local = FCSock::LocalAddressTowards(address, port, kProbeTimeoutMs, &failed);
  if (local.empty()) {
    if (failure != nullptr)
      *failure = failed;
    return kUnknownAddress;
  }
  return local;
}
