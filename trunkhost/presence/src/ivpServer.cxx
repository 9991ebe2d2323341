/*
 * Base behaviour of a server entry: it keeps the participants behind it and calls subclass hooks
 * when the list changes. The add and remove hooks run while m_lock is still held. The list only
 * refers to participants, so destruction asks the registry to delete them and then leaves the
 * server group.
 */
#include <trunkhost/presence/ivpPresence.h>
#include <trunkhost/presence/ivpServer.h>
#include <trunkhost/presence/ivpServerGroup.h>

#include "presenceLog.h"

namespace {
constexpr const char* kSource = "../src/presence/ivpServer";
}  // namespace

using presence_detail::IdOf;

CIvpServer::CIvpServer()
{
  m_participants.DisallowDeleteObjects();
}

CIvpServer::~CIvpServer()
{
  // Runs in the base destructor, so the overrides of a derived class are already gone and virtual
  // calls stop at this class.
  TearDownRelationships();
}

PObject::Comparison CIvpServer::Compare(const PObject& obj) const
{
  const CIvpServer* other = dynamic_cast<const CIvpServer*>(&obj);
  if (!PAssert(other != nullptr, PInvalidCast))
    return GreaterThan;
  return GetIVPAddress().Compare(other->GetIVPAddress());
}

void CIvpServer::AddParticipant(CIvpParticipant* participant)
{
  PRESENCE_LOG(16, "AddParticipant( " << IdOf(participant) << " )");
  if (participant == nullptr)
    return;
  PWaitAndSignal lock(m_lock);
  m_participants.Append(participant);
  OnParticipantAdded(participant);
}

void CIvpServer::RemoveParticipant(CIvpParticipant* participant)
{
  if (participant == nullptr) {
    PRESENCE_LOG(16, "RemoveParticipant( NULL )");
    return;
  }
  PRESENCE_LOG(16, "RemoveParticipant( " << participant->GetId() << " )");
  PWaitAndSignal lock(m_lock);
  m_participants.Remove(participant);
  OnParticipantRemoved(participant);
}

unsigned CIvpServer::GetParticipantCount() const
{
  PWaitAndSignal lock(m_lock);
  return static_cast<unsigned>(m_participants.GetSize());
}

void CIvpServer::TearDownRelationships()
{
  // The head is read anew on each pass, since deleting a participant shortens the list. The lock
  // is dropped before the registry call, which comes back into this server.
  for (;;) {
    CIvpParticipant* first = nullptr;
    PINDEX size = 0;
    {
      PWaitAndSignal lock(m_lock);
      first = m_participants.GetAt(0);
      size = m_participants.GetSize();
    }
    if (first == nullptr)
      break;
    PRESENCE_LOG(8, "~CIvpServer() before deleting participant listSize=" << size << " partID=" << first->GetId());
    // The participant's teardown takes it off this server. One that points
    // to another server, or that the registry does not hold, is taken off
    // here by identity alone: it may be gone by now.
    CIVPPresence* presence = CIVPPresence::Instance();
    if (presence != nullptr)
      presence->DeleteParticipant(first);
    {
      PWaitAndSignal lock(m_lock);
      // P_MAX_INDEX means the teardown already took the entry off. Without this step an
      // unregistered participant would stay at the head and the loop would not end.
      PINDEX index = m_participants.GetObjectsIndex(first);
      if (index != P_MAX_INDEX)
        m_participants.RemoveAt(index);
      size = m_participants.GetSize();
    }
    PRESENCE_LOG(8, "~CIvpServer() after deleting participant listSize=" << size);
  }
  if (m_serverGroup != nullptr) {
    CIvpServerGroup* group = m_serverGroup;
    group->RemoveServer(this);
    m_serverGroup = nullptr;
  }
}
