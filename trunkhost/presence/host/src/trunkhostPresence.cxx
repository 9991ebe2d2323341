/*
 * Supplies the base registry with the trunk host's own item classes and passes requests that
 * arrive with ids on to the matching item. CreateInstance records its registry in g_created so
 * that the next call can delete it, and the destructor clears that record when the registry is
 * deleted by other means. The look-ups cast what they find to the trunk host's classes, so an
 * unknown id and an item of another class both end without effect.
 */
#include <trunkhost/presence/host/trunkhostPresence.h>

#include <trunkhost/presence/host/trunkhostConfConfLink.h>
#include <trunkhost/presence/host/trunkhostConference.h>
#include <trunkhost/presence/host/trunkhostParticipant.h>
#include <trunkhost/presence/host/trunkhostParticipantConfLink.h>
#include <trunkhost/presence/host/trunkhostServer.h>
#include <trunkhost/presence/host/trunkhostServerGroup.h>

#include <atomic>
#include <new>

namespace {

// The registry CreateInstance made last, while it lives.
std::atomic<CTrunkhostPresence*> g_created{nullptr};

}  // namespace

CTrunkhostPresence* CTrunkhostPresence::CreateInstance()
{
  // The registry made before goes first, so a failed allocation leaves none.
  delete g_created.exchange(nullptr);
  CTrunkhostPresence* presence = new (std::nothrow) CTrunkhostPresence;
  // Null is stored too after a failed allocation, so the next call has nothing to delete.
  g_created.store(presence);
  return presence;
}

CTrunkhostPresence::~CTrunkhostPresence()
{
  // Runs while this class's part is still whole; once this destructor ends, virtual calls no
  // longer reach the overrides here.
  StopCollector();
  CTrunkhostPresence* self = this;
  // Clears the record only if it names this registry, so deleting one made without CreateInstance
  // leaves the record alone. During CreateInstance the record is already null and the exchange
  // fails. A failed exchange writes the current value into its first argument, hence the local
  // copy of this.
  g_created.compare_exchange_strong(self, nullptr);
}

CIvpServer* CTrunkhostPresence::NewServerKey(const IVPAddress& address)
{
  // The key has id 0, an empty host and name and the default port, so only its address can be
  // compared.
  return new (std::nothrow) CTrunkhostServer(address);
}

CIvpServer* CTrunkhostPresence::NewServer(uint64_t id, const PString& ip, const IVPAddress& address,
                                          const PString& name)
{
  // The ip text may hold "host:port"; the server's constructor splits it.
  return new (std::nothrow) CTrunkhostServer(id, ip, address, name);
}

CIvpConference* CTrunkhostPresence::NewConference(uint64_t conferenceId, const PString& name)
{
  return new (std::nothrow) CTrunkhostConference(conferenceId, name);
}

CIvpParticipant* CTrunkhostPresence::NewParticipant(uint64_t participantId, const IVPAddress& address,
                                                    CIvpServer* server, uint32_t status)
{
  return new (std::nothrow) CTrunkhostParticipant(participantId, address, server, status);
}

CIvpParticipantConfLink* CTrunkhostPresence::NewParticipantConfLink(CIvpParticipant* participant,
                                                                    CIvpConference* conference)
{
  return new (std::nothrow) CTrunkhostParticipantConfLink(participant, conference);
}

CIvpConfConfLink* CTrunkhostPresence::NewConfConfLink(CIvpConference* conferenceA, CIvpConference* conferenceB)
{
  return new (std::nothrow) CTrunkhostConfConfLink(conferenceA, conferenceB);
}

CIvpServerGroup* CTrunkhostPresence::NewServerGroup(uint64_t groupId)
{
  return new (std::nothrow) CTrunkhostServerGroup(groupId);
}

void CTrunkhostPresence::SetParticipantDataToken(uint64_t participantId, uint16_t token)
{
  // Passes on only the token; the participant looks up the connection itself at each send or
  // volume setting.
  if (auto* participant = dynamic_cast<CTrunkhostParticipant*>(GetParticipant(participantId)))
    participant->SetDataToken(token);
}

void CTrunkhostPresence::RequestConferenceCall(uint64_t participantId, uint64_t conferenceId, int32_t on)
{
  // Both ids must lead to one membership. The cast keeps a null result null, so a single test
  // covers both failures.
  if (auto* link = dynamic_cast<CTrunkhostParticipantConfLink*>(GetParticipantConfLink(participantId, conferenceId)))
    link->RequestConferenceCall(on);
}

void CTrunkhostPresence::RMKConferenceParticipants(uint64_t participantId, uint64_t conferenceId)
{
  if (auto* link = dynamic_cast<CTrunkhostParticipantConfLink*>(GetParticipantConfLink(participantId, conferenceId)))
    link->RMKConferenceParticipants();
}

void CTrunkhostPresence::DeliverUnknownMessage(uint64_t participantId, CKxMessage& message)
{
  // The caller gets no sign of whether the message was delivered.
  if (auto* participant = dynamic_cast<CTrunkhostParticipant*>(GetParticipant(participantId)))
    participant->OnUnknownMessage(message);
}
