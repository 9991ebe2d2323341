/*
 * Keeps a conference's two lists of links, one to participants and one to other conferences, and
 * takes them apart on teardown. Adding or removing a link changes the list first and then calls a
 * hook, for participants after the lock is released. TearDownRelationships asks the presence
 * registry to delete the links one by one; a participant link's destructor calls back
 * RemoveParticipant, and that is what shortens the list.
 */
#include <trunkhost/presence/ivpConference.h>
#include <trunkhost/presence/ivpPresence.h>

#include "presenceLog.h"

namespace {
constexpr const char* kSource = "../src/presence/ivpConference";
}  // namespace

using presence_detail::IdOf;

CIvpConference::CIvpConference()
{
  // These lists refer to links that the registry's own lists delete, so taking a link out here
  // must leave the object alive.
  m_participantLinks.DisallowDeleteObjects();
  m_conferenceLinks.DisallowDeleteObjects();
}

PObject::Comparison CIvpConference::Compare(const PObject& obj) const
{
  const CIvpConference* other = dynamic_cast<const CIvpConference*>(&obj);
  if (!PAssert(other != nullptr, PInvalidCast))
    return GreaterThan;
  return presence_detail::CompareIds(GetId(), other->GetId());
}

void CIvpConference::UpdateConfiguration(const PString& name)
{
  PRESENCE_LOG(
      16, "CIvpConference::UpdateConfiguration( id=" << GetId() << " name=" << FCEscapeControls(name.View()) << " )");
  SetName(name);
  OnConfigurationUpdated();
}

void CIvpConference::AddParticipant(CIvpParticipantConfLink* link)
{
  if (link == nullptr)
    return;
  PRESENCE_LOG(16, "AddParticipant(" << IdOf(link->GetParticipant()) << ")");
  {
    PWaitAndSignal lock(m_lock);
    m_participantLinks.Append(link);
  }
  OnParticipantLinkAdded(link);
}

void CIvpConference::RemoveParticipant(CIvpParticipantConfLink* link)
{
  if (link == nullptr)
    return;
  // The link's destructor calls this while its members are still intact, so the log and the hook
  // can read the link, but a hook must not keep the pointer.
  PRESENCE_LOG(16, "RemoveParticipant( " << IdOf(link->GetParticipant()) << " )");
  {
    PWaitAndSignal lock(m_lock);
    m_participantLinks.Remove(link);
  }
  OnParticipantLinkRemoved(link);
}

void CIvpConference::AddConference(CIvpConfConfLink* link)
{
  if (link == nullptr)
    return;
  PRESENCE_LOG(8,
               "CIvpConference::AddConference(): " << IdOf(link->GetConferenceA()) << "< | >"
                                                   << IdOf(link->GetConferenceB()) << ")");
  m_conferenceLinks.Append(link);
  OnConferenceLinkAdded(link);
}

void CIvpConference::RemoveConference(CIvpConfConfLink* link)
{
  if (link == nullptr)
    return;
  PRESENCE_LOG(16,
               "RemoveConference( " << IdOf(link->GetConferenceA()) << "<->" << IdOf(link->GetConferenceB()) << ")");
  m_conferenceLinks.Remove(link);
  OnConferenceLinkRemoved(link);
}

unsigned CIvpConference::GetParticipantCount() const
{
  // The count is a snapshot and may be out of date once the lock is released.
  PWaitAndSignal lock(m_lock);
  return static_cast<unsigned>(m_participantLinks.GetSize());
}

bool CIvpConference::HasNoParticipants() const
{
  PWaitAndSignal lock(m_lock);
  return m_participantLinks.IsEmpty();
}

PBoolean CIvpConference::TearDownRelationships()
{
  PRESENCE_LOG(16, "TearDownRelationships(): id=" << GetId() << " name=" << FCEscapeControls(GetName().View()));
  CIVPPresence* presence = CIVPPresence::Instance();
  while (!m_conferenceLinks.IsEmpty()) {
    CIvpConfConfLink* link = m_conferenceLinks.GetAt(0);
    if (presence != nullptr)
      presence->DeleteConfConfLink(link);
    // A link the registry does not hold is only detached, so the loop ends.
    if (m_conferenceLinks.GetAt(0) == link)
      RemoveConference(link);
  }
  for (;;) {
    CIvpParticipantConfLink* link = nullptr;
    {
      // Not held across the deletion: the registry's link lock comes first.
      PWaitAndSignal lock(m_lock);
      // GetAt gives null for an empty list, which is how this loop ends.
      link = m_participantLinks.GetAt(0);
    }
    if (link == nullptr)
      break;
    if (presence != nullptr)
      presence->DeleteParticipantConfLink(link);
    bool stillFirst = false;
    {
      // The pointer is compared and not dereferenced, because the deletion above has normally
      // freed the link by now.
      PWaitAndSignal lock(m_lock);
      stillFirst = m_participantLinks.GetAt(0) == link;
    }
    if (stillFirst)
      RemoveParticipant(link);
  }
  return true;
}
