/*
 * Turns changes of one participant's membership into messages to its server and new volume
 * settings in the conference. A run of volume changes restarts a timer and is reported once it
 * settles, while a step up from 0 and an unmute are reported at once. The conference is told of
 * each unmuted change without that delay. Messages leave through the participant's SendToServer,
 * so they need its server and data connection.
 */
#include <trunkhost/presence/host/trunkhostParticipantConfLink.h>

#include <trunkhost/message/kxMsg1x8.h>
#include <trunkhost/presence/host/trunkhostConference.h>
#include <trunkhost/presence/host/trunkhostParticipant.h>

#include <basekit/fcLogger.h>
#include <message/kxMsg8_4.h>

CTrunkhostParticipantConfLink::CTrunkhostParticipantConfLink(CIvpParticipant* participant, CIvpConference* conference)
    : CIvpParticipantConfLink(participant, conference), m_volumeStableTimer(kVolumeStableMs)
{
  // Made with its interval, which starts it: it waits for the first change.
  m_volumeStableTimer.Stop();
  m_volumeStableTimer.SetNotifier(
      PNotifier([this](PObject& timer, INT extra) { OnVolumeStableTimeout(timer, extra); }));
}

CTrunkhostParticipantConfLink::~CTrunkhostParticipantConfLink()
{
  // The notifier captures this object, so the timer stops before the members its callback reads
  // are destroyed.
  m_volumeStableTimer.Stop();
}

uint64_t CTrunkhostParticipantConfLink::ConferenceId() const
{
  CIvpConference* conference = GetConference();
  return conference != nullptr ? conference->GetId() : 0;
}

void CTrunkhostParticipantConfLink::SetVolume(uint16_t volume)
{
  FCLOG(8, "CTrunkhostParticipantConfLink::SetVolume :" << volume);
  // Must be worked out before the new value is stored. A change from 0 to 50 is reported at once;
  // 50 to 60, and 60 to 0, wait for the timer.
  const bool becameAudible = GetVolume() == 0 && volume != 0;
  SetVolumeValue(volume);
  // While muted the volume is only stored; neither the server nor the conference hears of it here.
  if (IsMuted() != 0)
    return;
  if (becameAudible)
    ReportVolumeNow(GetVolume());
  else
    m_volumeStableTimer.Reset();
  FCLOG(16, "CTrunkhostParticipantConfLink::SetVolume");
  OnVolumeChanged();
}

void CTrunkhostParticipantConfLink::Unmute()
{
  CIvpParticipantConfLink::Unmute();
  // Reports the stored volume, including changes made while muted: muted at 50 and then set to 70,
  // it reports 70.
  ReportVolumeNow(GetVolume());
}

void CTrunkhostParticipantConfLink::OnStatusChanged()
{
  if (GetStatus() == 0)
    return;
  // Running the joining pass again sets the volumes of each pair anew, now with the changed
  // status.
  if (CIvpConference* conference = GetConference())
    conference->OnParticipantLinkAdded(this);
}

void CTrunkhostParticipantConfLink::OnVolumeChanged()
{
  if (auto* conference = dynamic_cast<CTrunkhostConference*>(GetConference()))
    conference->OnSetVolume(this);
}

PBoolean CTrunkhostParticipantConfLink::SetCallValue(uint32_t call)
{
  m_call = call;
  return true;
}

PBoolean CTrunkhostParticipantConfLink::SetStatusValue(uint32_t status)
{
  m_status = status;
  return true;
}

PBoolean CTrunkhostParticipantConfLink::SetVolumeValue(uint16_t volume)
{
  m_volume = volume;
  return true;
}

PBoolean CTrunkhostParticipantConfLink::SetMuted(uint32_t muted)
{
  m_muted = muted;
  return true;
}

void CTrunkhostParticipantConfLink::RequestConferenceCall(int32_t on)
{
  // Any value other than 0 goes out as 1, so -1 also means on.
  CKxMsg8_4 message(kConferenceCallRequest, ConferenceId(), on != 0 ? 1u : 0u);
  Send(message);
}

void CTrunkhostParticipantConfLink::RMKConferenceParticipants()
{
  FCLOG(16, "CTrunkhostParticipantConfLink::RMKConferenceParticipants");
  trunkhost::CKxMsg1x8 message(kRMKRequest, ConferenceId());
  Send(message);
}

void CTrunkhostParticipantConfLink::OnVolumeStableTimeout(PObject& timer, INT extra)
{
  (void)timer;
  (void)extra;
  FCLOG(16, "CTrunkhostParticipantConfLink::OnVolumeStableTimeout");
  // The mute state is read when the timer fires, so a member muted during the wait is reported
  // with 0.
  SendVolumeReport(IsMuted() != 0 ? 0 : GetVolume());
}

void CTrunkhostParticipantConfLink::ReportVolumeNow(uint16_t volume)
{
  // Cancels a waiting report, which would otherwise follow this one with a needless second
  // message.
  m_volumeStableTimer.Stop();
  SendVolumeReport(volume);
}

void CTrunkhostParticipantConfLink::SendVolumeReport(uint16_t volume)
{
  CKxMsg8_4 message(kVolumeReport, ConferenceId(), volume);
  Send(message);
}

void CTrunkhostParticipantConfLink::Send(CKxMessage& message)
{
  // With no participant, or one of another class, the message is dropped silently.
  if (auto* participant = dynamic_cast<CTrunkhostParticipant*>(GetParticipant()))
    participant->SendToServer(message);
}
