// The core object's sound devices, gains, ringing and device switching.
#include <keystation/panel/softPanel.h>

#include <panelmodel/uiapi.h>

#include <keystation/panel/soundPlayer.h>

#include <basekit/fcLogger.h>
#include <basekit/fcScheduler.h>

bool CSoftPanel::SetLocalGainChanged(const PString& /*callToken*/, int /*gain*/, bool /*input*/)
{
  LogNotBuilt("SetLocalGainChanged");
  return false;
}

void CSoftPanel::SetConfigurationChanged()
{
  LogNotBuilt("SetConfigurationChanged");
}

void CSoftPanel::ReloadSoundDevice(const PString& /*callToken*/)
{
  LogNotBuilt("ReloadSoundDevice");
}

void CSoftPanel::StartRingCall(const PString& /*device*/, int /*bellId*/)
{
  LogNotBuilt("StartRingCall");
}

void CSoftPanel::StopRingCall()
{
  LogNotBuilt("StopRingCall");
}

void CSoftPanel::StartLoopBackCall(const PString& /*input*/, const PString& /*output*/)
{
  LogNotBuilt("StartLoopBackCall");
}

void CSoftPanel::StopLoopBackCall()
{
  LogNotBuilt("StopLoopBackCall");
}

unsigned long CSoftPanel::GetLastInputTime()
{
  LogNotBuilt("GetLastInputTime");
  return 0;
}

unsigned long CSoftPanel::GetIdleTime()
{
  LogNotBuilt("GetIdleTime");
  return 0;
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
  FCLOG(4, "[CORE]AudioDeviceIssue: " << code << ", loginCheck: " << loginCheck);
  if (CUIApi* ui = ForwardTarget())
    ui->AudioDeviceIssue(code);
}

void CSoftPanel::OnDeviceAutoSwitch(PTimer& /*timer*/, INT /*extra*/)
{
  LogNotBuilt("OnDeviceAutoSwitch");
}

void CSoftPanel::OnDevicePlugged(FCTimer& /*timer*/, INT /*extra*/)
{
  const PStringArray players = m_config->GetPlayerSoundDevices();
  const PStringArray recorders = m_config->GetRecorderSoundDevices();
  const bool changed =
      players != m_config->GetLastPlayerSoundDevices() || recorders != m_config->GetLastRecorderSoundDevices();
  m_devicePolls.fetch_add(1);
  m_lastPollOnScheduler.store(FCScheduler::Instance().IsSchedulerThread());
  if (!changed) {
    FCLOG(16, "[CORE]OnDevicePlugged: no device change");
    return;
  }
  m_deviceChanges.fetch_add(1);
  FCLOG(4, "[CORE]OnDevicePlugged: the sound devices changed");
  m_config->SetLastPlayerSoundDevices(players);
  m_config->SetLastRecorderSoundDevices(recorders);
}
