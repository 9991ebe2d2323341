// The core object's sound devices, gains, ringing and device switching.
#include <keystation/panel/softPanel.h>

#include <panelmodel/uiapi.h>

#include <keystation/panel/soundPlayer.h>

#include <basekit/fcLogger.h>
#include <basekit/fcScheduler.h>
#include <gui/InputClock.h>

namespace {
// Whether name is in the list by exact name.
bool Contains(const PStringArray& list, const PString& name)
{
  for (PINDEX i = 0; i < list.GetSize(); ++i)
    if (list[i] == name)
      return true;
  return false;
}
}  // namespace

bool CSoftPanel::SetLocalGainChanged(const PString& callToken, int gain, bool input)
{
  if (input)
    m_config->SetLocalInputGain(gain);
  else
    m_config->SetLocalOutputGain(gain);
  if (callToken == "FromConfigCallToken")
    return true;
  const bool applied = m_media->SetLocalGain(callToken == "IVR" ? GetIVRCallToken() : callToken, gain, input);
  FCLOG(16, "+++++++++++CSoftPanel::SetLocalGainChanged return:" << applied);
  return applied;
}

void CSoftPanel::SetConfigurationChanged()
{
  FCLOG(4, "[CORE]SetConfigurationChanged");
  m_media->ApplyConfigurationChanges();
}

void CSoftPanel::ReloadSoundDevice(const PString& callToken)
{
  FCLOG(4, "[CORE] ReloadSoundDevice, Token:" << callToken);
  if (callToken == "*") {
    FCLOG(4, "[CORE] ReloadSoundDevice for IVR connection");
    ReloadSoundDevice(GetIVRCallToken());
    if (m_qntCredentials.load() != 0) {
      FCLOG(4, "[CORE] OnDeviceAutoSwitch, reloading QNT Devices");
      const PString matrix = GetQntCallToken();
      if (matrix.IsEmpty())
        FCLOG(4, "[CORE] ReloadSoundDevice: no call token on the QNT connection");
      else
        ReloadSoundDevice(matrix);
    }
    return;
  }
  m_deviceCheckPending = 1;
  m_media->UpdateSoundDevices(callToken);
  SetLocalMute(callToken, m_config->IsLocalMute(true), 1);
}

void CSoftPanel::StartRingCall(const PString& device, int bellId)
{
  FCLOG(4, "[CORE]StartRingCall, device:" << device << ",BellId:" << bellId);
  m_inRinger->StartRinging(device);
}

void CSoftPanel::StopRingCall()
{
  FCLOG(4, "[CORE]StopRingCall ");
  m_inRinger->StopRinging();
}

void CSoftPanel::StartLoopBackCall(const PString& input, const PString& output)
{
  FCLOG(4, "[CORE]StartLoopBackCall, input:" << input << ",output:" << output);
  if (m_loopBackActive.load() != 0)
    StopLoopBackCall();
  m_loopBackActive = 1;
  m_media->StartLoopBackCall(input, output);
}

void CSoftPanel::StopLoopBackCall()
{
  FCLOG(4, "[CORE]StopLoopBackCall");
  m_media->StopLoopBackCall();
  m_loopBackActive = 0;
}

unsigned long CSoftPanel::GetLastInputTime()
{
  return static_cast<unsigned long>(PanelInputClock::LastInputMs());
}

unsigned long CSoftPanel::GetIdleTime()
{
  const uint64_t now = PanelInputClock::NowMs();
  const uint64_t last = GetLastInputTime();
  return static_cast<unsigned long>(now > last ? now - last : 0);
}

void CSoftPanel::PlayNotification(const PString& sound)
{
  const PString device =
      m_config->GetUseHandsFree() ? m_config->GetPlayerHandsFreeDevice() : m_config->GetSelectedPlayerSoundDevice();
  // The player ends and frees itself after one play (or after its tries).
  auto* player = new CSoundPlayer("notif");
  player->PlayOnce(sound, device);
}

void CSoftPanel::AudioDeviceIssue(int code, int loginCheck)
{
  FCLOG(4, "[CORE]AudioDeviceIssue: nInfo=" << code << ", loginCheck: " << loginCheck);
  if (loginCheck != 0) {
    if (m_deviceCheckPending.load() == 0)
      return;
    if (code == 16) {
      FCLOG(2, "[CORE]eFCSSDeviceNotFoundAtConnection");
      ReportErrorToUI(16, 1, "Login failed");
      m_ivrLoginTimer.Stop();
      m_qntLoginTimer.Stop();
    } else if (code == 17) {
      FCLOG(4, "Starting Switch device Timer...");
      m_deviceSwitchTimer.RunOnce(PTimeInterval(2000));
    }
    m_deviceCheckPending = 0;
  }
  if (const auto ui = ForwardTarget())
    ui->AudioDeviceIssue(code);
}

void CSoftPanel::OnDeviceAutoSwitch(PTimer& /*timer*/, INT /*extra*/)
{
  FCLOG(4, "[CORE]OnDeviceAutoSwitch(): Relaoding IVR Devices...");
  ReloadSoundDevice(GetIVRCallToken());
  if (m_qntCredentials.load() != 0) {
    FCLOG(4, "[CORE]OnDeviceAutoSwitch(): Relaoding QNT Devices...");
    ReloadSoundDevice(GetQntCallToken());
  }
  const PString device =
      m_config->GetUseHandsFree() ? m_config->GetPlayerHandsFreeDevice() : m_config->GetSelectedPlayerSoundDevice();
  ReportErrorToUI(17, 1, "Switching to " + device);
  FCLOG(16, "[CORE]OnDeviceAutoSwitch Done");
}

namespace {
// One direction of the device poll: sets the outcome flags and answers the
// preferred device's name.
struct PollOutcome {
  bool preferredPlugged = false;
  bool selectedUnplugged = false;
  bool changed = false;
  PString preferred;
};

void CompareDevices(PelmarinConfig& config, const PStringArray& last, const PStringArray& present,
                    const PString& preferred, const PString& selected, const char* const texts[3], PollOutcome& out)
{
  FCLOG(4, texts[0]);
  bool plugged = !Contains(last, preferred) && Contains(present, preferred);
  if (!plugged)
    plugged = config.FindClosestDeviceId(last, preferred) == PelmarinConfig::NotFoundIndex &&
        config.FindClosestDeviceId(present, preferred) != PelmarinConfig::NotFoundIndex;
  if (plugged) {
    FCLOG(4, texts[1]);
    out.preferredPlugged = true;
    out.preferred = preferred;
  } else if (!Contains(present, selected)) {
    FCLOG(4, texts[2]);
    out.selectedUnplugged = true;
  } else {
    out.changed = true;
  }
}
}  // namespace

void CSoftPanel::OnDevicePlugged(FCTimer& /*timer*/, INT /*extra*/)
{
  FCLOG(32, "[CORE]Checking if device plugged in");
  m_devicePolls.fetch_add(1);
  m_lastPollOnScheduler.store(FCScheduler::Instance().IsSchedulerThread());
  const bool handsFree = m_config->GetUseHandsFree();
  const PStringArray lastPlayers = m_config->GetLastPlayerSoundDevices();
  const PStringArray lastRecorders = m_config->GetLastRecorderSoundDevices();
  const PStringArray players = m_config->GetPlayerSoundDevices();
  const PStringArray recorders = m_config->GetRecorderSoundDevices();
  PollOutcome out;
  static const char* const playTexts[3] = {"[CORE]DeviceTimer->Play Devices have changed",
                                           "[CORE]DeviceTimer-> PrefDevice Plugged in, force utilisation.",
                                           "[CORE]DeviceTimer->Play Device was unplugged."};
  static const char* const recTexts[3] = {"[CORE]DeviceTimer->Rec Devices have changed",
                                          "[CORE]DeviceTimer->Rec PrefDevice Plugged in -> force utilisation.",
                                          "[CORE]DeviceTimer->Rec Device was unplugged."};
  const bool playChanged = players != lastPlayers;
  const bool recChanged = recorders != lastRecorders;
  if (playChanged) {
    CompareDevices(*m_config, lastPlayers, players,
                   handsFree ? m_config->GetPlayerHandsFreeDevice(true) : m_config->GetSelectedPlayerSoundDevice(true),
                   handsFree ? m_config->GetPlayerHandsFreeDevice() : m_config->GetSelectedPlayerSoundDevice(),
                   playTexts, out);
    m_config->SetLastPlayerSoundDevices(players);
  }
  if (recChanged) {
    CompareDevices(
        *m_config, lastRecorders, recorders,
        handsFree ? m_config->GetRecorderHandsFreeDevice(true) : m_config->GetSelectedRecorderSoundDevice(true),
        handsFree ? m_config->GetRecorderHandsFreeDevice() : m_config->GetSelectedRecorderSoundDevice(), recTexts, out);
    m_config->SetLastRecorderSoundDevices(recorders);
  }
  if (!playChanged && !recChanged)
    return;
  m_deviceChanges.fetch_add(1);
  m_config->CheckPreferedDevices();
  if (out.preferredPlugged) {
    ReloadSoundDevice("*");
    ReportErrorToUI(20, 1, "Switching to Preferred device" + out.preferred);
  } else if (out.selectedUnplugged) {
    AudioDeviceIssue(17, 1);
  } else if (out.changed && players.GetSize() > lastPlayers.GetSize()) {
    ReportErrorToUI(20, 1, "New audio devices available");
  }
}
