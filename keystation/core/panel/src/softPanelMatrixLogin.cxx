// The core object's matrix log-in: the GUI's request, the log-in client's
// result and the matrix call, the log-in timer, the log-off and the
// controller's network configuration.
#include <keystation/panel/softPanel.h>

#include <keystation/panel/qclientLogin.h>
#include <keystation/panel/sclientLogin.h>

#include <panelmodel/uiapi.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <string>

namespace {
// Runs the matrix log-in from the request to the log-off. Login2Quintar checks the stored address,
// arms a timer and passes the request to the log-in client; LoginResult then places the media call
// and stores its token, or reports the failure to the UI. m_qntCallToken, guarded by m_textLock,
// names the call, while m_qntLoginState is 101 as long as a log-in is pending. If the timer fires
// in that state, the stored call is hung up. A changed network configuration logs off the active
// call.
constexpr const char* kMatrixToken = "QNT";

// An empty token and the placeholder "QNT" both mean that there is no matrix call; LoginResult
// stores the real token.
bool IsActiveMatrixToken(const PString& token)
{
  return !token.IsEmpty() && token != kMatrixToken;
}
}  // namespace

// New periods count from the next time the timer is armed; a timer already running keeps its
// interval.
void CSoftPanel::SetMatrixLoginPeriods(unsigned firstMs, unsigned retryMs, unsigned afterTimeoutMs)
{
  m_qntFirstMs = firstMs;
  m_qntRetryMs = retryMs;
  m_qntAfterTimeoutMs = afterTimeoutMs;
}

// Returns the current token when already logged in, otherwise an empty string, even after a
// request was sent: the outcome arrives through LoginResult.
PString CSoftPanel::Login2Quintar(int retry)
{
  PString current;
  {
    TsaLockGuard<TsaMutex> lock(m_textLock);
    current = m_qntCallToken;
  }
  FCLOG(4, "[CORE]Login2Quintar(), IsRetry:" << retry << ", token:" << current);
  m_ivrLogin->JoinThread();
  // The state is checked as well as the token, because LoginResult sets it to 1 before MakeCall
  // has returned a token to store.
  if (IsActiveMatrixToken(current) || m_qntCallState.load() != 0) {
    FCLOG(4, "[CORE]Login2Quintar(): Already logged in!");
    return current;
  }
  std::string name, password, address;
  {
    TsaLockGuard<TsaMutex> lock(m_textLock);
    name = std::string(m_qntUserName);
    password = std::string(m_qntPassword);
    address = std::string(m_qntControllerAddress);
  }
  const size_t colon = address.find(':');
  const char* refusal = nullptr;
  std::string host, portText;
  if (address.empty())
    refusal = "[CORE]Login2Quintar() - no CPU server url";
  else if (colon == std::string::npos)
    refusal = "[CORE]Login2Quintar() - no valid CPU server url, no Port specified";
  else if ((host = address.substr(0, colon)).empty())
    refusal = "[CORE]Login2Quintar() - no CPU server ip address";
  else if ((portText = address.substr(colon + 1)).empty())
    refusal = "[CORE]Login2Quintar() - no CPU server port";
  in_addr parsed{};
  if (refusal == nullptr) {
    // Five digits at most keep atol in range. "host:99999" passes here but fails the range check
    // below, while "host:80a" counts as port 0 and is refused as well.
    const bool digits = portText.size() <= 5 && portText.find_first_not_of("0123456789") == std::string::npos;
    const long port = digits ? std::atol(portText.c_str()) : 0;
    if (port < 1 || port > 65535)
      refusal = "[CORE]Login2Quintar() - the CPU server port is not a number from 1 to 65535";
    else if (inet_pton(AF_INET, host.c_str(), &parsed) != 1)
      refusal = "[CORE]Login2Quintar() - the CPU server address is not a dotted IPv4 address";
  }
  if (refusal != nullptr) {
    FCLOG(2, refusal);
    m_qntLoginTimer.Stop();
    return PString();
  }
  if (m_qntCredentials.load() == 0) {
    m_qntLoginTimer.Stop();
    return PString();
  }
  m_qntLoginTimer.Stop();
  // Set before the timer is armed, since OnQntLoginTimeOut ignores every state but 101.
  m_qntLoginState = 101;
  m_qntLoginTimer.RunOnce(PTimeInterval(static_cast<PInt64>(retry == 0 ? m_qntFirstMs.load() : m_qntRetryMs.load())));
  FCLOG(4, "[CORE]Login2Quintar(): performing login...");
  if (m_qntLogin->IsBusy()) {
    FCLOG(2, "[CORE]SendAuthenticationRequest failed: Quintar Login Client BUSY");
    // A busy client takes the ordinary failure path, so the UI hears of it; the timer armed above
    // keeps running.
    LoginResult(qclientLogin::kBusy, nullptr, 0, PString(), PString(), 1);
  } else {
    m_qntLogin->SendAuthenticationRequest(name.c_str(), password.c_str(), host.c_str(),
                                          static_cast<unsigned short>(std::atol(portText.c_str())));
    FCLOG(4,
          "[CORE]Login2Quintar(): request sent for user:" << FCEscapeControls(name)
                                                          << ", address:" << FCEscapeControls(address));
  }
  // Wipes the local copy only; m_qntPassword still holds the password for a later retry.
  std::fill(password.begin(), password.end(), '\0');
  return PString();
}

void CSoftPanel::LoginResult(int result, const char* mediaKey, unsigned short channel, PString address1,
                             PString address2, int selector)
{
  // A pass without a media key counts as a failure, because the call string below cannot be built
  // without the key.
  if (result != qclientLogin::kPassed || mediaKey == nullptr) {
    {
      TsaLockGuard<TsaMutex> lock(m_textLock);
      m_qntMediaServer1 = PString();
    }
    FCLOG(2, "[CORE][QNT]LoginResult: failed with " << result);
    if (const auto ui = ForwardTarget())
      ui->ReceiveLoginResult(1, result, "QNT Login Failed", 0);
    return;
  }
  // Raised before the call is made, so that a second Login2Quintar is turned away while the token
  // is still being obtained.
  m_qntCallState = 1;
  FCLOG(4, "[CORE][QNT]LoginResult: Login successful");
  PString user;
  {
    TsaLockGuard<TsaMutex> lock(m_textLock);
    m_qntMediaServer1 = address1;
    m_qntMediaServer2 = address2;
    user = m_qntUserName;
  }
  PString server = address1;
  if (selector == 0) {
    FCLOG(4, "[CORE][QNT]Using alternate address for Quintar connection");
    server = address2;
  }
  FCLOG(4, "[CORE][QNT]channel:" << channel << ", address 1:" << address1 << ", address 2:" << address2);
  const uint16_t callNumber = NextCallNumber();
  // For user "anna", call number 7 and key K this gives
  // "username=client_ivr.anna:userid=1:srccallid=7:mediakey=K", with ":encryption=off" added when
  // encryption is 0.
  PString callString = "username=client_ivr." + user + ":userid=1:srccallid=" + PString(PString::Unsigned, callNumber) +
      ":mediakey=" + mediaKey;
  if (m_config->GetQuintarConfig().GetEncryption() == 0)
    callString += ":encryption=off";
  CallInfo info;
  info.kind = kMatrixCall;
  info.networkTimeout = m_config->GetQuintarNetworkTimeout();
  // The channel is passed on one higher, so 0 becomes 1; the unsigned sum keeps 65535 from
  // wrapping to 0.
  const PString token = m_media->MakeCall(server, channel + 1U, callString, &info);
  {
    TsaLockGuard<TsaMutex> lock(m_textLock);
    m_qntCallToken = token;
  }
  FCLOG(4, "[CORE][QNT]MakeCall returned token:" << token);
  if (const auto ui = ForwardTarget())
    ui->ReceiveLoginResult(1, result, token, 0);
  m_qntLoginTimer.Stop();
  m_qntLoginState = 0;
}

void CSoftPanel::OnQntLoginTimeOut(PTimer& timer, INT /*extra*/)
{
  // A success, log-off or cleared call sets the state to 0 and a timeout sets it to 103, so a late
  // firing does nothing.
  if (m_qntLoginState.load() != 101)
    return;
  FCLOG(2,
        "[CORE]Login and conn setup TIMED OUT -- force logoff "
        "and inform user.");
  PString token;
  {
    // The token is taken and emptied under one lock, and the hang-up follows with the lock
    // released.
    TsaLockGuard<TsaMutex> lock(m_textLock);
    token = m_qntCallToken;
    m_qntCallToken = PString();
  }
  HangupCurrentCall(token);
  m_qntLoginState = 103;
  // Re-armed from its own callback: setting a new interval restarts it.
  timer.RunOnce(PTimeInterval(static_cast<PInt64>(m_qntAfterTimeoutMs.load())));
}

PString CSoftPanel::GetQntCallToken()
{
  FCLOG(4, "[CORE]GetQntCallToken");
  TsaLockGuard<TsaMutex> lock(m_textLock);
  return m_qntCallToken;
}

// The argument only affects the log: the stored token decides whether there is a call to stop and
// which one.
void CSoftPanel::LogoffQuintar(const PString& token)
{
  FCLOG(4, "[CORE]LogOff [QNT]");
  m_qntLogin->JoinThread();
  PString current;
  {
    TsaLockGuard<TsaMutex> lock(m_textLock);
    current = m_qntCallToken;
  }
  if (!IsActiveMatrixToken(current)) {
    FCLOG(4, "[CORE]LogoffQuintar(): callToken(" << token << ") passed but no Active Call. Abort ");
    return;
  }
  if (!token.IsEmpty() && token != current)
    FCLOG(4,
          "[CORE]LogoffQuintar(): callToken(" << token << ") passed does not match current One (" << current
                                              << "). Proceed with Current One");
  m_qntLoginTimer.Stop();
  m_qntLoginState = 0;
  if (const auto ui = ForwardTarget())
    ui->UnlatchQntButtons();
  // The stored token and m_qntCallState are not touched here; SetCallCleared resets both.
  m_media->Stop(current);
}

void CSoftPanel::QntHandleNetworkConfigurationData(const QntNetworkConfigurationData* data)
{
  if (data == nullptr)
    return;
  FCLOG(4,
        "[CORE]ReceiveNetworkConfig() channel:" << data->channel << ", jitter:" << data->min_jb << "-" << data->max_jb
                                                << ", codec:" << unsigned(data->codec)
                                                << ", mode:" << unsigned(data->fec_level));
  int frameSize = 20;
  int protection = 0;
  // Mode 0 or 255 gives frame size 16, mode 1 gives 24, and mode 2 gives 40 with loss protection
  // 1. An unknown mode is logged and still applied with the defaults, 20 and 0.
  switch (data->fec_level) {
    case 0:
    case 255:
      frameSize = 16;
      break;
    case 1:
      frameSize = 24;
      break;
    case 2:
      frameSize = 40;
      protection = 1;
      break;
    default:
      FCLOG(2, "[CORE]ReceiveNetworkConfig() - Invalid mode (FEC byte), only LAN(0), WAN(1), INET(2) accepted");
      break;
  }
  QuintarConfig quintar = m_config->GetQuintarConfig();
  bool changed = quintar.SetJitterRange(data->min_jb, data->max_jb);
  // The setter stands left of the || so that it runs even when an earlier one reported a change;
  // the other way round it would be skipped.
  changed = quintar.SetEncryption(ENCRYPTION_DISABLED) || changed;
  changed = quintar.SetLossProtectionLevel(protection) || changed;
  changed = quintar.SetCodecFrameSize(frameSize) || changed;
  if (!changed)
    return;
  FCLOG(4, "[CORE] Quintar Config Changed (after receiving new QNT Network config), reconnect Quintar");
  LogoffQuintar(GetQntCallToken());
}
