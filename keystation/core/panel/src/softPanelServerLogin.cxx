// The core object's server log-in: the GUI's request, the log-in client's
// result, the server call's events, the log-in timer and the log-off.
#include <keystation/panel/softPanel.h>

#include <keystation/panel/sclientLogin.h>
#include <keystation/panel/soundPlayer.h>

#include <panelmodel/settings/SettingTexts.h>
#include <panelmodel/uiapi.h>

#include <basekit/fcDigest.h>
#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>
#include <basekit/fcUtf8.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {
// Carries the server log-in from the GUI's request to the cleared call. Login2IVR stores the user,
// arms the timer and sends the request; OnSClientLoginResult starts the media call and replaces
// the placeholder token with the real one. SetConnected and SetCallEstablished may then come in
// either order, and together they find the data token and apply the forced mute.
// SetCallEstablished and SetCallCleared also serve the matrix call, told apart by token. Tokens
// and user texts are shared under m_textLock and copied out before calls to the media or UI
// objects.
constexpr const char* kServerToken = "IVR";
constexpr const char* kMatrixToken = "QNT";

// Detail 22: the answer carried no usable media key.
constexpr int kDetailNoKey = 22;
// Reported for every result that is neither authenticated nor denied, whatever detail the status
// carried.
constexpr int kDetailFailure = 18;

// The number after the first ':' of a status ("KO:17"); 0 when none or not
// a number.
int StatusDetail(const PString& status)
{
  const std::string text(status);
  const size_t colon = text.find(':');
  if (colon == std::string::npos)
    return 0;
  const std::string number = text.substr(colon + 1);
  // Nine digits at most always fit an int. "KO:17:2" gives 0, because everything after the first
  // ':' must be digits.
  if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::atoi(number.c_str());
}
}  // namespace

void CSoftPanel::SilenceRingers()
{
  m_inRinger->Silence();
  m_outRinger->Silence();
}

void CSoftPanel::RestartIvrLoginTimer(unsigned ms)
{
  m_ivrLoginTimer.RunOnce(PTimeInterval(static_cast<PInt64>(ms)));
}

PString CSoftPanel::GetServerDataToken() const
{
  TsaLockGuard<TsaMutex> lock(m_textLock);
  return m_ivrDataToken;
}

PString CSoftPanel::GetMatrixDataToken() const
{
  TsaLockGuard<TsaMutex> lock(m_textLock);
  return m_qntDataToken;
}

bool CSoftPanel::ServerAddressUsable(const PString& server) const
{
  // The rule the text panel names an address by before it asks for a log-in.
  return SettingTexts::ServerAddressUsable(std::string(server));
}

// Returns the placeholder "IVR" when the request is sent or the client is busy, and an empty
// string when the log-in is refused. The real call token is stored later by OnSClientLoginResult.
PString CSoftPanel::Login2IVR(PString user, PString password, int flag)
{
  FCLOG(4, "\n------------\n[CORE]Login2IVR - user: " << FCEscapeControls(user.c_str()) << "\n------------");
  m_lastLogoffReason = LOGOFF_REASON_DEFAULT;
  m_loginFlag = flag;
  PString token;
  {
    // Stored before the checks, so that a refusal can pass this token to SetCallCleared and have
    // the server log-in reset.
    TsaLockGuard<TsaMutex> lock(m_textLock);
    m_ivrCallToken = kServerToken;
    m_userName = user;
    m_password = password;
    token = m_ivrCallToken;
  }
  SilenceRingers();
  m_ivrLoginTimer.Stop();
  // With flag 0 the timer covers the log-in from here on. With any other flag it stays stopped
  // until SetCallEstablished, which looks at m_loginFlag and starts it then.
  if (flag == 0) {
    m_ivrLoginState = 101;
    // A negative timeout is raised to 0 before the cast, which would otherwise turn it into a huge
    // unsigned value. A timeout of 10 with a grace of 5000 arms the timer for 15000 ms.
    const unsigned mediaTimeoutMs = static_cast<unsigned>(std::max(m_config->GetVoipNetworkTimeout(), 0)) * 1000U;
    RestartIvrLoginTimer(mediaTimeoutMs + m_ivrLoginGraceMs.load());
  } else {
    m_ivrLoginState = 0;
  }
  m_config->CheckPreferedDevices();
  const PString server = m_config->GetLoginServer();
  // Matches the placeholder host anywhere in the address, so one with a port appended is caught
  // too.
  if (server.Find(PelmarinConfig::GetPlaceholderServerHost()) != P_MAX_INDEX) {
    FCLOG(2, "[CORE]Login server address has not been set by the user -- notify user and return");
    ReportErrorToUI(21, 1, "Login failed because the login server address has not been set.");
    // Stops the timer armed above and forgets the user name; it also pauses before it tells the
    // UI, so this return is delayed by that pause.
    SetCallCleared(token, 0);
    return PString();
  }
  if (!ServerAddressUsable(server)) {
    FCLOG(2, "[CORE]Login server address has no usable port: " << FCEscapeControls(std::string(server)));
    ReportErrorToUI(21, 1, "Login failed because the login server address has no usable port.");
    SetCallCleared(token, 0);
    return PString();
  }
  const std::string userText(user), passwordText(password), serverText(server);
  // The name goes out as it is, in an XML text, and the password as the
  // digest of its bytes: both must be UTF-8 text that XML carries (no
  // control character but tab and line ends), or the server could never
  // recognise them.
  std::string refusal = FCXmlTextRefusal("the user name", userText);
  // Checked only when the name passed, so the user is told of the first problem alone.
  if (refusal.empty())
    refusal = FCXmlTextRefusal("the password", passwordText);
  if (!refusal.empty()) {
    FCLOG(2, "[CORE]Login refused, nothing sent: " << refusal);
    ReportErrorToUI(21, 1, PString("Login failed because " + refusal + "."));
    SetCallCleared(token, 0);
    return PString();
  }
  if (m_ivrLogin->IsBusy()) {
    FCLOG(2, "[CORE]SendAuthenticationRequest failed: Login Client BUSY");
    return token;
  }
  m_ivrLogin->SendAuthenticationRequest(userText.c_str(), passwordText.c_str(), serverText.c_str());
  FCLOG(4,
        "[CORE]SendAuthenticationRequest sent with username:" << FCEscapeControls(userText) << ", loginServerAddr"
                                                              << FCEscapeControls(serverText));
  return token;
}

void CSoftPanel::OnSClientLoginResult(int result, PString status, const char* routerInitialKey, int userId,
                                      int callNumber)
{
  FCLOG(4, "[CORE]OnSClientLoginResult result:" << result << ", status:" << FCRedactFields(std::string(status)));
  // While the application exits no call is started and the UI hears nothing.
  if (GetAppState() == APP_EXITING)
    return;
  const int detail = StatusDetail(status);
  if (result == sclientLogin::kAuthenticated) {
    if (detail == 14)
      FCLOG(4,
            "[CORE]Login Success -- user has been logged off from "
            "another location:"
                << detail);
    // A key of any other shape counts as none.
    if (routerInitialKey == nullptr || !FCIsMediaKey(routerInitialKey)) {
      FCLOG(2,
            "[CORE] Login: Unable to retrieve encryption key from LoginManager "
            "-- returning (time):"
                << PTime().AsString());
      // The clearing comes first: m_ivrCallToken is back at "IVR" before the UI receives the
      // result with detail 22.
      const PString token = GetIVRCallToken();
      SetCallCleared(token, 0);
      if (const auto ui = ForwardTarget())
        ui->ReceiveLoginResult(0, result, GetIVRCallToken(), kDetailNoKey);
      return;
    }
    CallInfo info;
    info.kind = kServerCall;
    // The call gets 15 seconds more than the configured network timeout: 20 becomes 35.
    info.networkTimeout = m_config->GetVoipNetworkTimeout() + 15;
    PString user;
    {
      TsaLockGuard<TsaMutex> lock(m_textLock);
      user = m_userName;
    }
    const PString token = m_media->InitAndStart(user, routerInitialKey, static_cast<uint32_t>(userId),
                                                static_cast<uint32_t>(callNumber), &info);
    {
      // From here on SetCallEstablished and SetCallCleared recognise the server call by this
      // token.
      TsaLockGuard<TsaMutex> lock(m_textLock);
      m_ivrCallToken = token;
    }
    FCLOG(4, "[CORE] Login: InitAndStart sent, IVRCallToken=" << token);
    if (const auto ui = ForwardTarget())
      ui->ReceiveLoginResult(0, result, token, detail);
    return;
  }
  const auto ui = ForwardTarget();
  if (ui == nullptr)
    return;
  // A denial keeps the server's own detail, so "KO:17" reaches the UI as 17.
  if (result == sclientLogin::kDenied)
    ui->ReceiveLoginResult(0, result, GetIVRCallToken(), detail);
  else
    ui->ReceiveLoginResult(0, result, GetIVRCallToken(), kDetailFailure);
}

void CSoftPanel::SetCallEstablished(const PString& token, const PString& partyA, const PString& partyB)
{
  FCLOG(4,
        "[CORE]SetCallEstablished token:" << token << ", A:" << FCRedact(std::string(partyA))
                                          << ", B:" << FCRedact(std::string(partyB)));
  if (GetAppState() == APP_EXITING)
    return;
  // The server call is tested first; a token that matches neither call changes nothing here.
  if (token == GetIVRCallToken()) {
    const PString dataToken = m_media->GetIax2ConnectionToken(token);
    {
      TsaLockGuard<TsaMutex> lock(m_textLock);
      m_ivrDataToken = dataToken;
    }
    // exchange reads and resets the flag in one step, so a mute put off by SetConnected is applied
    // once.
    if (m_ivrMuteWhenEstablished.exchange(false))
      ForceMute(token, 1);
    // Moves to the second phase, loading the user's environment, with twice the log-in timeout.
    // With flag 0 this needs a timer still running: one that has expired or been stopped by a
    // log-off is not started again.
    if (m_ivrLoginTimer.IsRunning() || m_loginFlag.load() != 0) {
      m_ivrLoginState = 102;
      RestartIvrLoginTimer(2U * static_cast<unsigned>(m_config->GetLoginTimeout()));
    }
    return;
  }
  PString matrixToken;
  {
    TsaLockGuard<TsaMutex> lock(m_textLock);
    matrixToken = m_qntCallToken;
  }
  if (token == matrixToken) {
    // LoginResult set 1 when it placed the call; 2 marks it established. Either value makes
    // Login2Quintar refuse a new log-in.
    m_qntCallState = 2;
    if (m_qntMuteWhenEstablished.exchange(false))
      ForceMute(token, 1);
    const PString dataToken = m_media->GetIax2ConnectionToken(token);
    {
      TsaLockGuard<TsaMutex> lock(m_textLock);
      m_qntDataToken = dataToken;
    }
    m_qntLoginTimer.Stop();
  }
}

void CSoftPanel::SetConnected(const PString& connectionToken)
{
  FCLOG(4, "[CORE]SetConnected " << connectionToken);
  if (GetAppState() == APP_EXITING)
    return;
  PString callToken;
  // The data link can come up before the call reports itself established:
  // then the server call's data token is not stored yet, and is asked for.
  bool server = connectionToken == GetServerDataToken();
  if (!server && !connectionToken.IsEmpty()) {
    const PString ivrCall = GetIVRCallToken();
    // The placeholder names no media call, so it is not looked up.
    if (!ivrCall.IsEmpty() && ivrCall != kServerToken && m_media->GetIax2ConnectionToken(ivrCall) == connectionToken) {
      {
        TsaLockGuard<TsaMutex> lock(m_textLock);
        m_ivrDataToken = connectionToken;
      }
      // The match shows that the link came up before SetCallEstablished stored the token, so the
      // mute is left to that method.
      server = true;
      m_ivrMuteWhenEstablished = true;
    }
  }
  if (server) {
    FCLOG(4, "[CORE]SetConnected [IVR]");
    // Without the group list the server connection is not reported to the UI, and no mute is
    // applied.
    if (m_lGroups.Create(FCSearchList::TypeAVL) == 0) {
      FCLOG(2, "[CORE]ERROR: Creating channelConnections / group list\n");
      return;
    }
    callToken = GetIVRCallToken();
  } else {
    // Any connection not recognised as the server's is handled as the matrix one.
    FCLOG(4, "[CORE]SetConnected [QNT]");
    // A token that differs from the stored one means the call is not established yet, so its mute
    // is put off. The comparison comes before the lock below because GetMatrixDataToken takes
    // m_textLock itself.
    if (connectionToken != GetMatrixDataToken())
      m_qntMuteWhenEstablished = true;
    TsaLockGuard<TsaMutex> lock(m_textLock);
    callToken = m_qntCallToken;
  }
  if (const auto ui = ForwardTarget())
    ui->SetConnected(callToken);
  // Muted before its media streams open, a call's data link stops: then the
  // forced mute is applied once the call is established.
  if (!(server ? m_ivrMuteWhenEstablished.load() : m_qntMuteWhenEstablished.load()))
    ForceMute(callToken, 1);
}

void CSoftPanel::ReceiveAuthentication(const PString& token, uint64_t ivpAddress, uint64_t userId, int a, int b)
{
  m_ivpAddress = ivpAddress;
  m_media->SetUserId(token, ivpAddress);
  m_userId = userId;
  PString user;
  {
    TsaLockGuard<TsaMutex> lock(m_textLock);
    user = m_userName;
  }
  FCLOG(4, "[CORE]\n---------------------ReceiveAuthentication for " << FCEscapeControls(std::string(user)));
  // Authentication shows progress, so a running timer starts afresh with twice the log-in timeout.
  // A stopped one stays stopped, and the state is unchanged.
  if (m_ivrLoginTimer.IsRunning())
    RestartIvrLoginTimer(2U * static_cast<unsigned>(m_config->GetLoginTimeout()));
  if (const auto ui = ForwardTarget())
    ui->ReceiveAuthentication(token, user, ivpAddress, userId, a, b);
}

void CSoftPanel::OnIvrLoginTimeOut(PTimer& /*timer*/, INT /*extra*/)
{
  // The state tells which phase ran out: 101 reports error 9, 102 reports error 10, and 201
  // answers a password change with result 3. A firing in another state, such as 0 after a log-off,
  // is ignored.
  switch (m_ivrLoginState.load()) {
    case 101:
      FCLOG(2, "[CORE]login and connection setup TIMED OUT, force logoff and inform the user.");
      ReportErrorToUI(9, 1, "Login timeout");
      break;
    case 102:
      FCLOG(2, "[CORE]loading user environment TIMED OUT, force logoff and inform the user.");
      ReportErrorToUI(10, 1, "Login timeout");
      break;
    case 201:
      FCLOG(2, "[CORE]Change PW took too many times");
      if (const auto ui = ForwardTarget())
        ui->ReceiveChangePw(PString(), static_cast<DataResponseResult>(3));
      break;
    default:
      break;
  }
  // One-shot: the timer has run out; no Stop here, which would wait for
  // this very callback.
}

// Must not run inside OnIvrLoginTimeOut, since stopping the timer waits for that callback to end.
// The call token returns to "IVR" rather than to empty, the value Login2IVR starts from.
void CSoftPanel::ClearServerLogin()
{
  m_ivrLoginTimer.Stop();
  m_ivrLoginState = 0;
  m_userId = 0;
  m_ivpAddress = 0;
  m_ivrMuteWhenEstablished = false;
  TsaLockGuard<TsaMutex> lock(m_textLock);
  m_ivrCallToken = kServerToken;
  m_ivrDataToken = PString();
  m_userName = PString();
}

void CSoftPanel::SetCallCleared(const PString& token, int reason)
{
  FCLOG(4, "[CORE]SetCallCleared token:" << token << ", reason:" << reason);
  // The UI knows the two log-in calls as "IVR" and "QNT", so their real tokens are replaced below;
  // any other token is reported as it came.
  PString reported = token;
  bool ours = false;
  PString matrixToken;
  {
    TsaLockGuard<TsaMutex> lock(m_textLock);
    matrixToken = m_qntCallToken;
  }
  if (token == GetIVRCallToken() || token == kServerToken) {
    ClearServerLogin();
    reported = kServerToken;
    ours = true;
  } else if ((!matrixToken.IsEmpty() && token == matrixToken) || token == kMatrixToken) {
    // An empty token does not reach this branch even when no matrix call is stored, as the
    // condition rules it out.
    m_qntCallState = 0;
    m_qntLoginTimer.Stop();
    m_qntLoginState = 0;
    {
      TsaLockGuard<TsaMutex> lock(m_textLock);
      m_qntCallToken = kMatrixToken;
      m_qntDataToken = PString();
      m_qntMuteWhenEstablished = false;
    }
    reported = kMatrixToken;
    ours = true;
  }
  // Tested after the reset, so the log-in state is cleared on exit as well.
  if (GetAppState() == APP_EXITING) {
    FCLOG(4, "[CORE]SetCallCleared(): App exiting...no message to GUI\n");
    return;
  }
  if (ours) {
    // Blocks the calling thread for the configured pause before the UI is told; m_textLock is not
    // held meanwhile.
    PThread::Sleep(PTimeInterval(m_callClearedPauseMs.load()));
    SilenceRingers();
  }
  if (const auto ui = ForwardTarget())
    ui->SetCallCleared(reported, reason);
}

void CSoftPanel::LogOffIVR(const PString& token, int reason)
{
  m_lastLogoffReason = reason;
  FCLOG(4, "[CORE]LogOff [IVR]");
  // Flag and timer are cleared before the call is stopped: SetCallEstablished needs one of them to
  // arm the timer, so a late event cannot start it again.
  m_loginFlag = 0;
  m_ivrLoginTimer.Stop();
  m_ivrLoginState = 0;
  if (m_loopBackActive.load() != 0)
    StopLoopBackCall();
  SilenceRingers();
  // A caller may pass the placeholder, which is exchanged for the stored token because the media
  // object needs the real call.
  m_media->Stop(token == kServerToken ? GetIVRCallToken() : token);
  // Reason 0 keeps the channel connections and the auto-connect port. For any other reason the
  // connections are closed first and their records dropped afterwards.
  if (reason != 0) {
    CloseAllChannelConnections();
    m_channelConnections.With("ClearChannelConnections", [](ChannelConnectionList::Records& records) {
      records.clear();
      return 0;
    });
    m_autoConnectPort = -1;
  }
}

void CSoftPanel::HangupCurrentCall(const PString& token)
{
  FCLOG(4, "[CORE]HangupCurrentCall " << token);
  m_media->HangupCall(token);
}

// Returns 1 only when neither the server call nor the matrix call exists in the media object, and
// 0 as soon as one does.
int CSoftPanel::IsCallIdle()
{
  FCLOG(4, "[CORE]IsCallIdle");
  PString matrixToken;
  {
    TsaLockGuard<TsaMutex> lock(m_textLock);
    matrixToken = m_qntCallToken;
  }
  return (m_media->HasCall(GetIVRCallToken()) || m_media->HasCall(matrixToken)) ? 0 : 1;
}

int CSoftPanel::UICanExitNow()
{
  return IsCallIdle();
}

// Hands out the current number and stores its successor: 5 is returned and 6 stored, while 16382
// is returned and 1 stored.
uint16_t CSoftPanel::NextCallNumber()
{
  uint16_t current = m_callNumber.load();
  uint16_t next;
  // A failed exchange reloads current, so next is worked out again and two threads cannot take the
  // same step of the counter.
  do {
    next = current >= 16382 ? 1 : static_cast<uint16_t>(current + 1);
  } while (!m_callNumber.compare_exchange_weak(current, next));
  return current;
}

void CSoftPanel::SetDisconnecting(const PString& token)
{
  if (const auto ui = ForwardTarget())
    ui->SetDisconnecting(token);
}

void CSoftPanel::OnNewVersionAvailable(PString versionName, PString url, bool flag)
{
  FCLOG(4, "[CORE]OnNewVersionAvailable version:" << versionName << ", url:" << FCRedact(std::string(url)));
  // Both values are stored even when empty, which overwrites an earlier announcement; the UI is
  // told only when both are present.
  m_config->SetProductUpdateVersion(versionName);
  m_config->SetProductUpdateUrl(url);
  if (versionName.IsEmpty() || url.IsEmpty())
    return;
  if (const auto ui = ForwardTarget())
    ui->NewVersionAvailable(flag);
}
