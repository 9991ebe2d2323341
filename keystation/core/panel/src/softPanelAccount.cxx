// The core object's account messages: the preferences, the alternative
// (matrix) credentials, the password change and the forced disconnects.
#include <keystation/panel/softPanel.h>
#include <keystation/panel/trunkhostIF.h>

#include <interface/dataendpoint.h>
#include <panelmodel/uiapi.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>
#include <basekit/fcUtf8.h>

#include <cctype>
#include <string>

namespace {
// The text shown when a password change is confirmed after its time-out.
constexpr const char* kLatePasswordText = "Password has finally been changed...";
}  // namespace

// Gathers the present settings into one request, read anew at each call, so it reflects
// preferences applied just before. The casts narrow the values to the request's field sizes, and
// the switches go as 1 or 0.
TrunkhostConfiguration CSoftPanel::CurrentTrunkhostConfiguration() const
{
  // The master is this user as the media engine knows it; the audio values
  // are the panel's own, so the trunk host's channels sound like the panel.
  TrunkhostConfiguration c;
  c.masterDisplayName = m_config->GetDisplayName();
  c.masterId = static_cast<uint32_t>(m_ivpAddress.load());
  c.encryptionMode = static_cast<uint16_t>(m_config->GetEncryption());
  c.frameDurationMs = static_cast<uint16_t>(m_config->GetCodecFrameSize());
  c.minJitterMs = static_cast<uint16_t>(m_config->GetMinJitter());
  c.maxJitterBufferMs = static_cast<uint16_t>(m_config->GetMaxJitter());
  c.jitterDeleteOnReduce = 1;
  c.codecFamily = static_cast<uint16_t>(m_config->GetCodecType());
  c.samplingRateHz = static_cast<uint16_t>(m_config->GetCodecSampleRate());
  c.redundancyLevel = static_cast<uint16_t>(m_config->GetLossProtectionLevel());
  c.silenceSuppression = m_config->IsVADEnabled() ? 1 : 0;
  c.autoGainControl = m_config->IsTrunkhostAGCEnabled() ? 1 : 0;
  c.noiseFiltering = m_config->IsNoiseFilterEnabled() ? 1 : 0;
  c.echoCancellation = m_config->IsEchoCancelEnabled() ? 1 : 0;
  return c;
}

// Sends the settings in two cases: during a log-in, or when the interface setting has just changed
// and is now enabled. A change to disabled outside a log-in ends in the log line below. Without a
// trunk host client there is just a warning.
void CSoftPanel::ConfigureTrunkhostAfterPreferences(bool loggingIn, bool newInterfaceConfig)
{
  const bool enabled = m_interfaceEnabled.load() != 0;
  if (m_pTrunkhost == nullptr) {
    FCLOG(2, "[CORE] WARNING m_pTrunkhost  NULL, CAN'T setConfiguration");
  } else if (loggingIn || (newInterfaceConfig && enabled)) {
    TrunkhostConfiguration configuration = CurrentTrunkhostConfiguration();
    // The trunk host stores the master's name and passes it on as it is: a
    // name that is not UTF-8 text is left out of the request, so the trunk
    // host keeps the name it holds, and the rest of the settings go.
    const std::string refusal =
        FCUtf8Refusal("the display name (the server's preference dname)", std::string(m_config->GetDisplayName()));
    if (!refusal.empty()) {
      configuration.masterDisplayName.reset();
      FCLOG(2,
            "[CORE] The display name is not sent to the trunk host, which keeps the name it holds: "
                << refusal << "; the other settings are sent");
      std::string told = refusal + ": the trunk host is not given it and keeps the name it holds";
      // A capital for the message shown to the user. told cannot be empty, as text was appended to
      // refusal, and the unsigned char cast keeps toupper within its defined range for bytes above
      // 127.
      told[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(told[0])));
      ReportErrorToUI(0, 1, PString(told));
    }
    FCLOG(4,
          "[Core] m_pTrunkhost->SetConfiguration, MasterName:"
              << (configuration.masterDisplayName ? FCEscapeControls(std::string(*configuration.masterDisplayName))
                                                  : std::string("(none: the trunk host keeps its own)"))
              << ",userId:" << m_ivpAddress.load());
    m_pTrunkhost->SetConfiguration(configuration);
  } else {
    FCLOG(4,
          "[CORE] No configuration to Set for Trunkhost,bLogingIn=" << loggingIn << ", newConfig:" << newInterfaceConfig
                                                                    << ", enabled:" << enabled);
  }
}

// Takes settings as "key=value;key=value" and applies the three keys it knows, then updates the
// trunk host, the GUI and, during a log-in, asks for the conference list. A running log-in timer
// is what marks a log-in in progress. Unknown keys change nothing here but still reach the GUI in
// the full text.
void CSoftPanel::ReceivePreferences(const PString& token, PString preferences)
{
  FCLOG(4, "[CORE]ReceivePreferences( " << FCRedactFields(std::string(preferences)) << " )");
  bool loggingIn = false;
  if (m_ivrLoginTimer.IsRunning()) {
    // The wait starts again at twice the configured time-out, 30 becoming 60, which leaves time
    // for the conference list requested at the end.
    RestartIvrLoginTimer(2U * static_cast<unsigned>(m_config->GetLoginTimeout()));
    loggingIn = true;
  }
  bool newInterfaceConfig = false;
  const std::string text(preferences);
  size_t start = 0;
  // With "dname=Desk 4;4wconfig=1" the first ';' is at 12, so start becomes 13; the second item
  // runs to the end at 23 and start becomes 24, past the size, which ends the loop. An empty text
  // or a trailing ';' yields an empty item, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty())
      continue;
    const size_t equals = item.find('=');
    // The first '=' divides, so a value may hold more of them. Without one, npos makes the whole
    // item the key and the value is empty.
    const std::string key = item.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : item.substr(equals + 1);
    if (key == "dname") {
      if (m_config->GetDisplayName() != value)
        m_config->SetDisplayName(value);
    } else if (key == "codec") {
      FCLOG(4, "[CORE]Codec Family Supported by server = '" << value << "'");
      FCLOG(4, "[CORE]Codec used by Drovet = '" << m_config->GetCodec() << "'");
      if (m_config->GetCodecFamily() != value) {
        FCLOG(2,
              "[CORE]Warning: Drovet is trying to connect with a wrong codec, forcing a relogin: \nServerCodec="
                  << value << ", ClientCodec=" << m_config->GetCodecFamily());
        m_config->SetCodecFamily(value);
        // The return leaves later items, the trunk host settings and the GUI call undone, while
        // items before this one stay applied.
        LogOffIVR(GetIVRCallToken(), 0);
        return;
      }
    } else if (key == "4wconfig") {
      const int enable = PString(value).AsInteger();
      // Compared before ReceiveEnableInterface gets the value, as afterwards the stored flag may
      // already equal it.
      newInterfaceConfig = enable != m_interfaceEnabled.load();
      ReceiveEnableInterface(enable);
    }
  }
  if (CDataEndPoint* data = m_media->GetDataEndpoint())
    data->GetAltCredentials(GetServerDataToken());
  ConfigureTrunkhostAfterPreferences(loggingIn, newInterfaceConfig);
  if (const auto ui = ForwardTarget())
    ui->ReceivePreferences(token, preferences);
  if (loggingIn) {
    FCLOG(4, "[CORE]Timing Login, Request Conferences");
    RequestConfList(GetIVRCallToken());
  }
}

// Command 1055 stores the name, password and address; another command empties all three, so old
// credentials do not outlast it. They change in one hold of m_textLock, which ends before the GUI
// is called. The password is left out of both the log line and the GUI call.
void CSoftPanel::ReceiveAltCredentials(const PString& token, int command, PString address, PString userName,
                                       PString password, PString extra, int sequence1, int sequence2)
{
  FCLOG(4,
        "[CORE]ReceiveAltCredentials command:" << command << ", address:" << address << ", user:" << userName
                                               << ", extra:" << FCRedactFields(std::string(extra))
                                               << ", seq:" << sequence1 << "/" << sequence2);
  {
    TsaLockGuard<TsaMutex> lock(m_textLock);
    if (command == 1055) {
      m_qntUserName = userName;
      m_qntPassword = password;
      m_qntControllerAddress = address;
    } else {
      m_qntUserName = PString();
      m_qntPassword = PString();
      m_qntControllerAddress = PString();
    }
  }
  if (command == 1055 && password.IsEmpty())
    FCLOG(4, "[CORE]ReceiveAltCredentials passwd==''");
  m_qntCredentials = command == 1055 ? 1 : 0;
  if (const auto ui = ForwardTarget())
    ui->ReceiveAltCredentials(token, command, address, userName, extra, sequence1, sequence2);
}

// The change is timed by the log-in timer, and ReceiveChangePw looks at that timer to tell an
// answer in time from a late one. If the timer is already running for something else, a warning is
// logged and the timer is restarted all the same.
void CSoftPanel::ModifyPassword(const PString& /*token*/, PString oldPassword, PString newPassword)
{
  FCLOG(4, "[CORE]ModifyPassword");
  if (m_ivrLoginTimer.IsRunning())
    FCLOG(2,
          "[CORE]WARNING: Unexpected behavior->Trying to modifyPassword while another 'critical' action (using "
          "the same timeout timer is still running)");
  m_ivrLoginState = 201;
  RestartIvrLoginTimer(static_cast<unsigned>(m_config->GetLoginTimeout()));
  if (CDataEndPoint* data = m_media->GetDataEndpoint())
    data->ModifyPassword(GetServerDataToken(), oldPassword, newPassword);
}

void CSoftPanel::ReceiveChangePw(const PString& token, CDataConnection::ResponseResult result)
{
  FCLOG(4, "[CORE]ReceiveChangePw");
  // A running timer means the answer came in time: it is stopped and the state reset, then the GUI
  // gets the result itself.
  if (m_ivrLoginTimer.IsRunning()) {
    m_ivrLoginTimer.Stop();
    m_ivrLoginState = 0;
    if (const auto ui = ForwardTarget())
      ui->ReceiveChangePw(token, static_cast<DataResponseResult>(result));
    return;
  }
  FCLOG(2, "[CORE]WARNING:Unexpected behavior-> Received the ChangePW response while TimedOut");
  // Queued for the GUI's message thread: this thread carries the data link's
  // acknowledgements and must not wait for the user.
  if (const auto ui = ForwardTarget())
    ui->ReportErrorToUI(static_cast<FCStandardErrorId>(0), 1, kLatePasswordText);
}

// For "codec_change" the parameter is the new codec family: it is stored and the IVR call logged
// off, as on a codec mismatch in ReceivePreferences. Other reasons start no log-off here; they are
// reported as error 15 for "switch_location" and 21 for the rest.
void CSoftPanel::ReceiveForceDisconnect(const PString& token, PString reason, PString parameter)
{
  FCLOG(4, "[CORE]ReceiveForceDisconnect( token:'" << token << "', reason:" << reason << ", param:" << parameter);
  if (reason == "codec_change") {
    m_config->SetCodecFamily(parameter);
    LogOffIVR(GetIVRCallToken(), 0);
  } else if (reason == "switch_location") {
    ReportErrorToUI(15, 1, reason);
  } else {
    ReportErrorToUI(21, 1, reason);
  }
}
