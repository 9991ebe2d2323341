/*
 * Holds a participant's side of its conference links and of its server, and reports status changes
 * through a hook. TearDownRelationships first has the registry delete the links, whose destructors
 * call back RemoveConference, and then leaves the server. The registry runs it before it drops the
 * participant from its own list.
 */
#include <trunkhost/presence/ivpParticipant.h>
#include <trunkhost/presence/ivpPresence.h>

#include "presenceLog.h"

#include <basekit/fcGlobals.h>

namespace {
constexpr const char* kSource = "../src/presence/ivpParticipant";
}  // namespace

using presence_detail::IdOf;

CIvpParticipant::CIvpParticipant()
{
  m_conferenceLinks.DisallowDeleteObjects();
}

PObject::Comparison CIvpParticipant::Compare(const PObject& obj) const
{
  const CIvpParticipant* other = dynamic_cast<const CIvpParticipant*>(&obj);
  if (!PAssert(other != nullptr, PInvalidCast))
    return GreaterThan;
  // Participants are ordered by address and not by id, which lets the registry search its list
  // with a temporary key object whose id is 0.
  return GetIVPAddress().Compare(other->GetIVPAddress());
}

PBoolean CIvpParticipant::TearDownRelationships()
{
  PRESENCE_LOG(16, "TearDownRelationships() participantname=" << FCEscapeControls(GetName().View()));
  CIVPPresence* presence = CIVPPresence::Instance();
  while (!m_conferenceLinks.IsEmpty()) {
    CIvpParticipantConfLink* link = m_conferenceLinks.GetAt(0);
    if (presence != nullptr)
      presence->DeleteParticipantConfLink(link);
    // A link the registry does not hold is only detached, so the loop ends.
    if (m_conferenceLinks.GetAt(0) == link)
      RemoveConference(link);
  }
  CIvpServer* server = GetServer();
  if (server != nullptr) {
    PRESENCE_LOG(8, "TearDownRelationships() removing server pointer");
    server->RemoveParticipant(this);
    SetServer(nullptr);
  } else {
    PRESENCE_LOG(8, "TearDownRelationships() NO pointer to any server set");
  }
  return true;
}

void CIvpParticipant::SetStatus(uint32_t status)
{
  PRESENCE_LOG(16, "SetStatus(): " << FCGlobals::GetUserStatusStr(status) << "(" << status << ")");
  // Setting the same status again raises no hook.
  if (GetStatus() == status)
    return;
  SetStatusValue(status);
  OnStatusChanged();
}

void CIvpParticipant::AddConference(CIvpParticipantConfLink* link)
{
  if (link == nullptr)
    return;
  PRESENCE_LOG(16, "CIvpParticipant::AddConference(" << IdOf(link->GetConference()) << ")");
  m_conferenceLinks.Append(link);
  OnConferenceLinkAdded(link);
}

void CIvpParticipant::RemoveConference(CIvpParticipantConfLink* link)
{
  if (link == nullptr)
    return;
  PRESENCE_LOG(16, "CIvpParticipant::RemoveConference(" << IdOf(link->GetConference()) << ")");
  // The hook runs while the link is still listed, unlike CIvpConference::RemoveParticipant, which
  // removes first and calls its hook afterwards.
  OnConferenceLinkRemoval(link);
  m_conferenceLinks.Remove(link);
}
