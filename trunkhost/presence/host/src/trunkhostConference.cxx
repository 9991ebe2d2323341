/*
 * Keeps what each member hears of the others in step with the conference's membership links. A new
 * link sets both directions between the joiner and each other member, a removed link takes the
 * leaver's track out of the others' calls, and a changed listener volume renews only that
 * listener's settings. All three walk a copy of the links from Members() and act through
 * CTrunkhostParticipant::SetVolume, where a negative volume removes the track.
 */
#include <trunkhost/presence/host/trunkhostConference.h>

#include <trunkhost/presence/host/trunkhostParticipant.h>
#include <trunkhost/presence/ivpParticipantConfLink.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>

#include <ptlib/mutex.h>

#include <vector>

namespace {

// Membership status 1: the member's own audio is not heard here.
constexpr uint32_t kNotHeardStatus = 1;

CTrunkhostParticipant* TrunkhostParticipant(const CIvpParticipantConfLink* link)
{
  // The cast also gives null for a link without a participant or with one of another class, so
  // callers need just one null test.
  return link != nullptr ? dynamic_cast<CTrunkhostParticipant*>(link->GetParticipant()) : nullptr;
}

// The volume at which the others hear this member: 0 when it is not heard
// here, else the listener's own volume.
int32_t HeardAt(const CIvpParticipantConfLink& talker, int32_t listenerVolume)
{
  return talker.GetStatus() == kNotHeardStatus ? 0 : listenerVolume;
}

}  // namespace

CTrunkhostConference::CTrunkhostConference(uint64_t id, const PString& name) : m_id(id), m_name(name) {}

CTrunkhostConference::~CTrunkhostConference()
{
  FCLOG(16, "~CTrunkhostConference(): confName=" << FCEscapeControls(m_name.View()));
}

void CTrunkhostConference::SetName(const PString& name)
{
  if (m_name != name)
    m_name = name;
}

std::vector<CIvpParticipantConfLink*> CTrunkhostConference::Members()
{
  std::vector<CIvpParticipantConfLink*> members;
  // The lock covers only the copying, so the volume calls run without it. The copied pointers
  // don't keep the links alive: a link must not be deleted while a caller walks the list.
  PWaitAndSignal lock(m_lock);
  members.reserve(static_cast<size_t>(m_participantLinks.GetSize()));
  for (auto& link : m_participantLinks)
    members.push_back(&link);
  return members;
}

void CTrunkhostConference::OnParticipantLinkAdded(CIvpParticipantConfLink* link)
{
  CTrunkhostParticipant* joiner = TrunkhostParticipant(link);
  if (joiner == nullptr)
    return;
  FCLOG(16, "CTrunkhostConference::OnParticipantLinkAdded: confId=" << m_id << " partId=" << joiner->GetId());
  for (CIvpParticipantConfLink* other : Members()) {
    CTrunkhostParticipant* member = TrunkhostParticipant(other);
    if (other == link || member == nullptr)
      continue;
    // The talker's status and the listener's volume decide each direction. With a joiner of status
    // 1 and volume 50 and a member of status 0 and volume 80, the member gets 0 for the joiner and
    // the joiner gets 50 for the member.
    member->SetVolume(joiner, this, HeardAt(*link, other->GetEffectiveVolume()));
    joiner->SetVolume(member, this, HeardAt(*other, link->GetEffectiveVolume()));
  }
}

void CTrunkhostConference::OnParticipantLinkRemoved(CIvpParticipantConfLink* link)
{
  // The link may be in its destructor: only its participant is used.
  CIvpParticipant* leaver = link != nullptr ? link->GetParticipant() : nullptr;
  if (leaver == nullptr)
    return;
  FCLOG(16, "CTrunkhostConference::OnParticipantLinkRemoved: confId=" << m_id << " partId=" << leaver->GetId());
  for (CIvpParticipantConfLink* other : Members()) {
    CTrunkhostParticipant* member = TrunkhostParticipant(other);
    if (other == link || member == nullptr)
      continue;
    // Minus one removes the track, where 0 would keep it as a silent one.
    member->SetVolume(leaver, this, -1);
  }
}

void CTrunkhostConference::OnSetVolume(CIvpParticipantConfLink* link)
{
  CTrunkhostParticipant* listener = TrunkhostParticipant(link);
  if (listener == nullptr)
    return;
  const std::vector<CIvpParticipantConfLink*> members = Members();
  FCLOG(16, "CTrunkhostConference::OnSetVolume looping through " << members.size() << " links in confId=" << m_id);
  for (CIvpParticipantConfLink* other : members) {
    CTrunkhostParticipant* member = TrunkhostParticipant(other);
    if (other == link || member == nullptr)
      continue;
    listener->SetVolume(member, this, HeardAt(*other, link->GetEffectiveVolume()));
  }
}
