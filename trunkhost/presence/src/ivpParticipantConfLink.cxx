/*
 * Joins one participant to one conference and carries the state of that pairing: volume, mute
 * flag, status and call flag. Setters store the value and then call a hook; SetVolume does so on
 * every call, status and call changes only when the value differs. The destructor takes the link
 * out of both ends, so deleting the object undoes the pairing.
 */
#include <trunkhost/presence/ivpParticipantConfLink.h>

#include "presenceLog.h"

namespace {
constexpr const char* kSource = "../src/presence/ivpParticipantConfLink";
}  // namespace

using presence_detail::IdOf;

CIvpParticipantConfLink::CIvpParticipantConfLink(CIvpParticipant* participant, CIvpConference* conference)
    : m_participant(participant), m_conference(conference)
{}

CIvpParticipantConfLink::~CIvpParticipantConfLink()
{
  PRESENCE_LOG(16,
               "~CIvpParticipantConfLink(): confName="
                   << FCEscapeControls((m_conference != nullptr ? m_conference->GetName() : PString()).View())
                   << " participant="
                   << FCEscapeControls((m_participant != nullptr ? m_participant->GetName() : PString()).View()));
  // An end that is set must still exist here, so participants and conferences have to shed their
  // links before they are deleted themselves.
  if (m_participant != nullptr)
    m_participant->RemoveConference(this);
  if (m_conference != nullptr)
    m_conference->RemoveParticipant(this);
}

PObject::Comparison CIvpParticipantConfLink::Compare(const PObject& obj) const
{
  const CIvpParticipantConfLink* other = dynamic_cast<const CIvpParticipantConfLink*>(&obj);
  if (!PAssert(other != nullptr, PInvalidCast))
    return GreaterThan;
  return presence_detail::CompareIds(IdOf(m_conference), IdOf(other->m_conference), IdOf(m_participant),
                                     IdOf(other->m_participant));
}

uint16_t CIvpParticipantConfLink::GetEffectiveVolume() const
{
  return IsMuted() != 0 ? 0 : GetVolume();
}

void CIvpParticipantConfLink::SetVolume(uint16_t volume)
{
  PRESENCE_LOG(16,
               "CIvpParticipantConfLink::SetVolume( " << volume << " ) partId=" << IdOf(m_participant)
                                                      << " confId=" << IdOf(m_conference));
  SetVolumeValue(volume);
  OnVolumeChanged();
}

void CIvpParticipantConfLink::Mute()
{
  PRESENCE_LOG(16,
               "CIvpParticipantConfLink::Mute() partId=" << IdOf(m_participant) << " confId=" << IdOf(m_conference));
  // On an unmuted link with volume 80, the hook is raised with volume 0, then the flag is set, and
  // 80 is written back without a hook. The stored volume thus survives for Unmute.
  const uint16_t stored = GetVolume();
  SetVolume(0);
  SetMuted(1);
  SetVolumeValue(stored);
}

void CIvpParticipantConfLink::Unmute()
{
  PRESENCE_LOG(16,
               "CIvpParticipantConfLink::Unmute() partId=" << IdOf(m_participant) << " confId=" << IdOf(m_conference));
  SetMuted(0);
  // Stores the volume it already has, for the sake of the hook: after a mute at 80, listeners are
  // told of 80 again. The flag is cleared first, so GetEffectiveVolume gives 80 inside that hook.
  SetVolume(GetVolume());
}

void CIvpParticipantConfLink::ClearCall()
{
  // Resets the flag without raising OnCallChanged; StopCall adds the hook.
  SetCallValue(0);
}

void CIvpParticipantConfLink::SetStatus(uint32_t status)
{
  PRESENCE_LOG(16,
               "CIvpParticipantConfLink::SetStatus( " << status << " ) partId=" << IdOf(m_participant)
                                                      << " confId=" << IdOf(m_conference));
  if (GetStatus() == status)
    return;
  SetStatusValue(status);
  OnStatusChanged();
}

void CIvpParticipantConfLink::StartCall()
{
  PRESENCE_LOG(
      16, "CIvpParticipantConfLink::StartCall() partId=" << IdOf(m_participant) << " confId=" << IdOf(m_conference));
  if (GetCall() != 0)
    return;
  SetCallValue(1);
  OnCallChanged();
}

void CIvpParticipantConfLink::StopCall()
{
  PRESENCE_LOG(
      16, "CIvpParticipantConfLink::StopCall() partId=" << IdOf(m_participant) << " confId=" << IdOf(m_conference));
  if (GetCall() == 0)
    return;
  ClearCall();
  OnCallChanged();
}

void CIvpParticipantConfLink::ReceiveRMK()
{
  PRESENCE_LOG(
      16, "CIvpParticipantConfLink::ReceiveRMK() partId=" << IdOf(m_participant) << " confId=" << IdOf(m_conference));
  OnRMK();
}
