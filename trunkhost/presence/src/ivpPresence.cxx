/*
 * Keeps the process-wide registry of participants, conferences, their links, servers and server
 * groups, and turns logins, joins and server events into changes of these objects. Creation
 * normally starts with a lookup for an object already registered, then calls a New factory method
 * and appends the result under that container's lock. Deleting a link runs its destructor, which
 * detaches it from both ends. Servers are not deleted at once but queued in m_garbage for a
 * scheduler action. Once the registry is closing, lookups by address give null and the factories
 * are no longer called.
 */
#include <trunkhost/presence/ivpPresence.h>

#include "presenceLog.h"

#include <basekit/fcGlobals.h>
#include <basekit/fcThrowable.h>

#include <memory>
#include <sstream>

namespace {
constexpr const char* kSource = "../src/presence/ivpPresence";

// The router of a participant: its address with the lowest 16 bits cleared.
constexpr uint64_t kRouterMask = ~uint64_t{0xffff};
// This value passes IsRouterAddress, since its low 16 bits are zero and bit 16 is set.
// kTopGroupRouter has bits 16 to 31 clear, so that check has to accept it by name.
constexpr uint64_t kDefaultServerAddress = 0x10000;
constexpr uint64_t kTopGroupRouter = 0xffff000000000000ull;

// For steps whose failure is reported as an exception instead of a false result, such as a
// conference that cannot be created during a join. Callers pass their own __LINE__, so the
// exception tells which step failed.
[[noreturn]] void ThrowNullReference(int line)
{
  throw FCNullPointerReference(kSource, static_cast<unsigned long>(line), "");
}

// Status 0 is not listed because ModifyConference treats it as leaving before it asks here. For
// example 3 and 10 are accepted, while 4 is refused.
bool IsJoinStatus(int status)
{
  switch (status) {
    case 1:
    case 2:
    case 3:
    case 10:
    case 11:
      return true;
    default:
      return false;
  }
}

// The first item of the list that satisfies the predicate, searched under the lock.
template <class List, class Pred>
auto FindFirst(PMutex& lock, const List& list, Pred pred) -> decltype(&*list.begin())
{
  // The lock covers the search and is released on return. The pointer stays usable until the
  // object is deleted, so callers should use it at once and not store it.
  PWaitAndSignal guard(lock);
  for (auto& item : list) {
    if (pred(item))
      return &item;
  }
  return nullptr;
}

// Lets the destructor's loops fetch one link at a time without holding the lock while that link is
// deleted. An empty list gives null, which ends such a loop.
template <class List>
auto FirstOf(PMutex& lock, const List& list) -> decltype(list.GetAt(0))
{
  PWaitAndSignal guard(lock);
  return list.GetAt(0);
}

// Takes this very object out of the list without reading it (it may be
// gone already); deletes it when the list owns it. False when absent.
template <class List, class Item>
bool RemoveByIdentity(PMutex& lock, List& list, const Item* item)
{
  PWaitAndSignal guard(lock);
  const PINDEX index = list.GetObjectsIndex(item);
  if (index == P_MAX_INDEX)
    return false;
  list.RemoveAt(index);
  return true;
}

// The group and the server that a group operation names; a missing one is
// logged under the operation's name.
bool FindGroupAndServer(CIVPPresence& presence, const char* operation, uint64_t groupId, uint64_t serverId,
                        CIvpServerGroup*& group, CIvpServer*& server)
{
  // On failure the out parameters may be half filled: with a known group and an unknown server,
  // group is set and server is null. Callers may use them only after a true result.
  group = presence.GetServerGroup(groupId);
  if (group == nullptr) {
    PRESENCE_LOG(4, operation << "() server group NOT found, serverGroupId=" << groupId);
    return false;
  }
  server = presence.GetServerById(serverId);
  if (server == nullptr) {
    PRESENCE_LOG(4, operation << "() server NOT found, serverId=" << serverId);
    return false;
  }
  return true;
}
}  // namespace

using presence_detail::IdOf;

// Set by the constructor. The destructor resets it only while it still points to the registry
// being destroyed.
std::atomic<CIVPPresence*> CIVPPresence::s_instance{nullptr};

// ------------------------------------------------------------ collector

CIVPPresence::GarbageCollector::GarbageCollector(CIVPPresence& presence)
    : FCAction("PresenceGC", 0, LowPriority, -1, 1), m_presence(presence)
{
  // Register() would also resume it.
  FCScheduler::Instance().RegisterAction(this);
}

// One run empties the whole queue. The action then stays suspended until DeleteServer queues
// another server and resumes it.
int CIVPPresence::GarbageCollector::Run()
{
  // Suspended before the collection, so a removal during it resumes the
  // action again.
  Suspend();
  m_presence.CollectGarbage();
  return 1;
}

// ------------------------------------------------------------ life cycle

CIVPPresence::CIVPPresence()
{
  // A server moves from m_servers to m_garbage, and AddServer takes one out just to put it back in
  // order, so removal from either list must not delete it. CollectGarbage takes over ownership
  // when it removes a server from the queue.
  m_servers.DisallowDeleteObjects();
  m_garbage.DisallowDeleteObjects();
  // One registry per process: one made before goes first, with its items.
  delete s_instance.load();
  // Published before the collector is made, because the teardowns that the collector starts look
  // up the registry through Instance().
  s_instance.store(this);
  m_garbageCollector = new GarbageCollector(*this);
}

CIVPPresence::~CIVPPresence()
{
  // The order matters. Closing is set first so that hooks run from here on cannot register new
  // objects, and the collector is stopped before the queue is emptied by hand. Links go before
  // participants and conferences, since a link's destructor calls into both of its ends.
  m_closing.store(true);
  StopCollector();
  {
    PWaitAndSignal lock(m_serversLock);
    while (!m_servers.IsEmpty())
      m_garbage.Append(m_servers.RemoveAt(0));
  }
  // The items' teardowns still reach this registry through Instance().
  CollectGarbage();
  // The first link is fetched anew in each round instead of walking the list, because a deletion
  // runs hooks that may remove further links.
  while (CIvpConfConfLink* link = FirstOf(m_confConfLinksLock, m_confConfLinks))
    DeleteConfConfLink(link);
  while (CIvpParticipantConfLink* link = FirstOf(m_participantConfLinksLock, m_participantConfLinks))
    DeleteParticipantConfLink(link);
  {
    PWaitAndSignal lock(m_participantsLock);
    m_participants.RemoveAll();
  }
  {
    PWaitAndSignal lock(m_conferencesLock);
    m_conferences.RemoveAll();
  }
  {
    PWaitAndSignal lock(m_serverGroupsLock);
    m_serverGroups.RemoveAll();
  }
  CIVPPresence* self = this;
  // The exchange does nothing if another registry has been stored meanwhile, so that one stays
  // reachable.
  s_instance.compare_exchange_strong(self, nullptr);
}

void CIVPPresence::StopCollector()
{
  // A null pointer marks the collector as stopped, and DeleteServer then only queues. The action
  // is taken from the scheduler before it is deleted, so the scheduler is not left with a pointer
  // to a dead object.
  if (m_garbageCollector == nullptr)
    return;
  FCScheduler::Instance().RemoveAction(m_garbageCollector);
  delete m_garbageCollector;
  m_garbageCollector = nullptr;
}

CIVPPresence* CIVPPresence::Instance()
{
  CIVPPresence* presence = s_instance.load();
  // A missing registry raises an assertion, but null is still returned if the program goes on.
  // That is why the teardown methods test the result.
  return PAssertNULL(presence);
}

bool CIVPPresence::IsRouterAddress(const IVPAddress& address)
{
  const uint64_t value = address.GetValue();
  // The low 16 bits must be zero and bits 16 to 31 must not all be zero, with one exception. So
  // 0x10000 passes, 0x10001 fails the first test, and 0x100000000 fails the second.
  if ((value & 0xffff) != 0)
    return false;
  return (value & 0xffff0000) != 0 || value == kTopGroupRouter;
}

// ------------------------------------------------------------ participants

PBoolean CIVPPresence::LoginParticipant(const IVPAddress& address, uint64_t id, const PString& name)
{
  PRESENCE_LOG(16, "LoginParticipant( " << address << ", " << id << ", " << FCEscapeControls(name.View()) << " )");
  // The match is by address alone. For an address already registered, the id and name passed in
  // are ignored and the call still succeeds.
  if (GetParticipant(address) != nullptr) {
    PRESENCE_LOG(16, "LoginParticipant(): participant already registered with presence");
    return true;
  }
  PRESENCE_LOG(8, "LoginParticipant( '" << address << "', " << id << " ): Adding participant in presence");
  // Clears the low 16 bits: a participant at 0x2000a0005 belongs to the router at 0x2000a0000.
  IVPAddress router(address.GetValue() & kRouterMask);
  CIvpServer* server = GetServerByAddress(router);
  if (server == nullptr) {
    PRESENCE_LOG(8, "LoginParticipant(): Router(" << router << ") not found, creating a dummy server");
    const uint32_t serverId = static_cast<uint32_t>(m_nextServerId.fetch_add(1));
    // The IP text is empty, so no older server is replaced. ServerOnline may write a different
    // address into router, and the lookup that follows then uses the address under which the
    // server was stored. If that lookup fails too, the participant is created without a server.
    ServerOnline(PString(), &router, PString(), serverId);
    server = GetServerByAddress(router);
  }
  CIvpParticipant* participant = CreateParticipant(id, address, server);
  if (participant == nullptr)
    return false;
  // CreateParticipant has already raised the status hook once. The name is set before the next
  // status change, so the hook for INITIALIZING can read it.
  participant->SetName(name);
  participant->SetStatus(FCGlobals::CLIENT_STATUS_INITIALIZING);
  return true;
}

PBoolean CIVPPresence::LogoutParticipant(const IVPAddress& address)
{
  return ModifyParticipantStatus(address, FCGlobals::CLIENT_STATUS_OFFLINE);
}

PBoolean CIVPPresence::ModifyParticipantStatus(const IVPAddress& address, int status)
{
  PRESENCE_LOG(16, "ModifyParticipantStatus( " << address << ", " << status << " )");
  CIvpParticipant* participant = GetParticipant(address);
  if (participant == nullptr) {
    PRESENCE_LOG(4, "ModifyParticipantStatus(): Participant(" << address << ") is not registered with presence");
    return false;
  }
  // OFFLINE is not kept as a state of a registered participant: it removes the participant, and
  // the pointer must not be used after that.
  if (status == FCGlobals::CLIENT_STATUS_OFFLINE)
    DeleteParticipant(participant);
  else
    participant->SetStatus(static_cast<uint32_t>(status));
  return true;
}

CIvpParticipant* CIVPPresence::CreateParticipant(uint64_t participantId, const IVPAddress& address, CIvpServer* server)
{
  PRESENCE_LOG(16, "CreateParticipant( " << participantId << ", " << address << ", " << IdOf(server) << " )");
  // The same id at the same address gives the existing object back, without applying the server
  // argument. The same id at another address deletes the old participant with its links before a
  // new one is made.
  if (CIvpParticipant* existing = GetParticipant(participantId)) {
    if (existing->GetIVPAddress().GetValue() == address.GetValue())
      return existing;
    DeleteParticipant(existing);
  }
  CIvpParticipant* participant =
      IsClosing() ? nullptr : NewParticipant(participantId, address, server, FCGlobals::CLIENT_STATUS_AVAILABLE);
  if (participant == nullptr) {
    PRESENCE_LOG(8, "CreateParticipant(): Failed to instantiate new CIvpParticipant object");
    return nullptr;
  }
  // The server learns of the participant before the registry lists it, so the status hook below
  // runs with both relations in place.
  if (server != nullptr)
    server->AddParticipant(participant);
  PWaitAndSignal lock(m_participantsLock);
  m_participants.Append(participant);
  // The hook runs with m_participantsLock held and after the append, so on this thread it can
  // already find the participant in the registry.
  participant->OnStatusChanged();
  return participant;
}

CIvpParticipant* CIVPPresence::NewParticipantKey(const IVPAddress& address)
{
  // Builds a search key, not a participant to register: Compare looks at the address alone, so id
  // 0 and the missing server do not matter.
  return NewParticipant(0, address, nullptr, FCGlobals::CLIENT_STATUS_OFFLINE);
}

void CIVPPresence::DeleteParticipant(CIvpParticipant* participant)
{
  if (participant == nullptr) {
    PRESENCE_LOG(4, "DeleteParticipant( NULL ): Failed.");
    return;
  }
  PRESENCE_LOG(8, "DeleteParticipant(CIvpParticipant *) id=" << participant->GetId());
  // Done before the teardown, so the status hook still sees the participant with its conference
  // links and its server.
  participant->SetStatus(FCGlobals::CLIENT_STATUS_OFFLINE);
  // Held across the teardown, and RemoveByIdentity takes it again, so the mutex must let one
  // thread lock it more than once.
  PWaitAndSignal lock(m_participantsLock);
  // Checked by identity: a status hook may have deleted it already, and
  // only a registered participant is torn down and deleted.
  if (m_participants.GetObjectsIndex(participant) == P_MAX_INDEX)
    return;
  participant->TearDownRelationships();
  // Searches the list once more instead of reusing the position found above, because hooks of the
  // teardown may have changed the list or removed the participant.
  RemoveByIdentity(m_participantsLock, m_participants, participant);
}

void CIVPPresence::DeleteParticipant(uint64_t participantId)
{
  DeleteParticipant(GetParticipant(participantId));
}

CIvpParticipant* CIVPPresence::GetParticipant(const IVPAddress& address)
{
  PRESENCE_LOG(4, "GetParticipant( " << address << " )");
  if (IsClosing())
    return nullptr;
  std::unique_ptr<CIvpParticipant> key(NewParticipantKey(address));
  if (!key)
    return nullptr;
  PWaitAndSignal lock(m_participantsLock);
  // Without a match GetValuesIndex gives P_MAX_INDEX, for which GetAt returns null.
  return m_participants.GetAt(m_participants.GetValuesIndex(*key));
}

CIvpParticipant* CIVPPresence::GetParticipant(uint64_t participantId)
{
  return FindFirst(m_participantsLock, m_participants,
                   [participantId](const CIvpParticipant& p) { return p.GetId() == participantId; });
}

// ------------------------------------------------------------ conferences

CIvpConference* CIVPPresence::AddConference(uint64_t conferenceId, const PString& name)
{
  PRESENCE_LOG(16, "AddConference( " << conferenceId << ", " << FCEscapeControls(name.View()) << " )");
  // An existing conference keeps its name, whatever name is passed in. ConfigureConference is the
  // way to rename one.
  if (CIvpConference* existing = GetConference(conferenceId)) {
    PRESENCE_LOG(
        16, "AddConference(): Conference('" << FCEscapeControls(name.View()) << "') already exists, returning pointer");
    return existing;
  }
  CIvpConference* conference = IsClosing() ? nullptr : NewConference(conferenceId, name);
  if (conference == nullptr) {
    PRESENCE_LOG(2, "AddConference(): Failed to instantiate new conference(" << conferenceId << ")");
    return nullptr;
  }
  {
    PWaitAndSignal lock(m_conferencesLock);
    m_conferences.Append(conference);
  }
  PRESENCE_LOG(8, "AddConference(): Conference(" << conferenceId << ") added");
  return conference;
}

void CIVPPresence::DeleteConference(CIvpConference* conference)
{
  if (conference == nullptr) {
    PRESENCE_LOG(4, "DeleteConference(): Failed because conf was NULL");
    return;
  }
  PRESENCE_LOG(16, "DeleteConference( " << conference->GetId() << " )");
  PWaitAndSignal lock(m_conferencesLock);
  // The teardown also runs for a persistent conference, which loses its links but stays registered
  // because of the test below.
  conference->TearDownRelationships();
  // Checked by identity: a hook of the teardown may have deleted it already.
  const PINDEX index = m_conferences.GetObjectsIndex(conference);
  if (index != P_MAX_INDEX && conference->IsPersistent() == 0)
    m_conferences.RemoveAt(index);
}

void CIVPPresence::DeleteConference(uint64_t conferenceId)
{
  DeleteConference(GetConference(conferenceId));
}

CIvpConference* CIVPPresence::GetConference(uint64_t conferenceId)
{
  return FindFirst(m_conferencesLock, m_conferences,
                   [conferenceId](const CIvpConference& c) { return c.GetId() == conferenceId; });
}

PBoolean CIVPPresence::ConfigureConference(uint64_t conferenceId, const PString& name)
{
  PRESENCE_LOG(16, "ConfigureConference( " << conferenceId << ", " << FCEscapeControls(name.View()) << " )");
  CIvpConference* conference = AddConference(conferenceId, name);
  if (conference == nullptr)
    return false;
  // Needed for a conference that existed before, whose name AddConference leaves alone. For a new
  // one it sets the same name again and raises the configuration hook, so listeners are told in
  // both cases.
  conference->UpdateConfiguration(name);
  return true;
}

PBoolean CIVPPresence::ChangeConferenceStatus(uint64_t participantId, uint64_t conferenceId, int status)
{
  return ModifyConference(participantId, conferenceId, status);
}

PBoolean CIVPPresence::LeaveConference(uint64_t participantId, uint64_t conferenceId)
{
  return ModifyConference(participantId, conferenceId, 0);
}

PBoolean CIVPPresence::ModifyConference(uint64_t participantId, uint64_t conferenceId, int status)
{
  PRESENCE_LOG(
      8, "CIVPPresence::ModifyConference( u:" << participantId << ", c:" << conferenceId << ", s:" << status << " )");
  // The participant must be registered beforehand for joining and leaving alike, whereas a join
  // creates a missing conference.
  CIvpParticipant* participant = GetParticipant(participantId);
  if (participant == nullptr) {
    PRESENCE_LOG(8,
                 "CIVPPresence::ModifyConference(): Participant(" << participantId
                                                                  << ") is currently not registered with presence");
    return false;
  }
  PRESENCE_LOG(16,
               "CIVPPresence::ModifyConference: Found participant " << FCEscapeControls(participant->GetName().View()));

  if (status == 0) {
    PRESENCE_LOG(16, "CIVPPresence::ModifyConference(): Leaving Conference...");
    if (GetConference(conferenceId) == nullptr) {
      PRESENCE_LOG(8, "CIVPPresence::ModifyConference(): Conference(" << conferenceId << ") not present");
      return false;
    }
    // The result is ignored, so leaving a conference that the participant is not linked to still
    // returns true, as long as the conference exists.
    DeleteParticipantConfLink(participantId, conferenceId);
    // Looked up again because hooks run by the link's removal may have deleted the conference. One
    // that is left without participants is deleted here, unless it is persistent.
    CIvpConference* conference = GetConference(conferenceId);
    if (conference == nullptr)
      PRESENCE_LOG(4, "ModifyConference() conf is NULL, deleted already");
    else if (conference->HasNoParticipants())
      DeleteConference(conferenceId);
    PrintInventory();
    return true;
  }

  if (!IsJoinStatus(status)) {
    PRESENCE_LOG(4,
                 "CIVPPresence::ModifyConference(): Failed to modify conference to "
                     << "unknown status(" << status << ")");
    return false;
  }
  PRESENCE_LOG(16, "CIVPPresence::ModifyConference(): Joining Conference...");
  // The name is used only if the join creates the conference: for a participant named guest it
  // becomes private-guest. Failure here or at the link throws, since participant and status have
  // already been checked.
  if (AddConference(conferenceId, "private-" + participant->GetName()) == nullptr)
    ThrowNullReference(__LINE__);
  CIvpParticipantConfLink* link = CreateParticipantConfLink(participantId, conferenceId);
  if (link == nullptr)
    ThrowNullReference(__LINE__);
  // A repeated join reuses the existing link. Joining with status 1 and then with 2 keeps one link
  // and changes its status.
  link->SetStatus(static_cast<uint32_t>(status));
  PrintInventory();
  return true;
}

// ------------------------------------------------------------ participant-conference links

CIvpParticipantConfLink* CIVPPresence::CreateParticipantConfLink(uint64_t participantId, uint64_t conferenceId)
{
  PRESENCE_LOG(16, "CreateParticipantConfLink( " << participantId << ", " << conferenceId << " )");
  if (CIvpParticipantConfLink* existing = GetParticipantConfLink(participantId, conferenceId)) {
    PRESENCE_LOG(16, "CreateParticipantConfLink(): returning existing participant-conf link...");
    return existing;
  }
  CIvpParticipant* participant = GetParticipant(participantId);
  if (participant == nullptr) {
    PRESENCE_LOG(
        8,
        "CreateParticipantConfLink(): Failed to retrieve participant(" << participantId << ") from IvpParticipantMgr");
    return nullptr;
  }
  CIvpConference* conference = GetConference(conferenceId);
  if (conference == nullptr) {
    PRESENCE_LOG(
        8, "CreateParticipantConfLink(): Failed to retrieve conference(" << conferenceId << ") from IvpConferenceMgr");
    return nullptr;
  }
  CIvpParticipantConfLink* link = IsClosing() ? nullptr : NewParticipantConfLink(participant, conference);
  if (link == nullptr) {
    PRESENCE_LOG(8, "CreateParticipantConfLink(): Failed to instantiate a new CIvpParticipantConfLink object");
    return nullptr;
  }
  // Both ends list the link before the registry does, so the hooks of these two calls run at a
  // time when GetParticipantConfLink cannot find it yet.
  participant->AddConference(link);
  conference->AddParticipant(link);
  {
    PWaitAndSignal lock(m_participantConfLinksLock);
    m_participantConfLinks.Append(link);
  }
  PRESENCE_LOG(16, "CreateParticipantConfLink(): Participant-Conf link creation successfull");
  return link;
}

PBoolean CIVPPresence::DeleteParticipantConfLink(CIvpParticipantConfLink* link)
{
  if (link == nullptr)
    return false;
  PRESENCE_LOG(
      16, "DeleteParticipantConfLink( " << IdOf(link->GetParticipant()) << ", " << IdOf(link->GetConference()) << " )");
  // The hook runs while the link is still attached to both ends. It comes before the search in the
  // list, so it is also raised for a link that the registry does not hold.
  link->OnRemoval();
  // Removal deletes the link, whose destructor detaches it from both ends.
  if (!RemoveByIdentity(m_participantConfLinksLock, m_participantConfLinks, link)) {
    PRESENCE_LOG(4,
                 "DeleteParticipantConfLink(): Failed to remove IvpParticipantConfLink from IVPParticipantConfLinks");
    return false;
  }
  return true;
}

PBoolean CIVPPresence::DeleteParticipantConfLink(uint64_t participantId, uint64_t conferenceId)
{
  // An unknown pair yields a null link, for which the other overload returns false.
  return DeleteParticipantConfLink(GetParticipantConfLink(participantId, conferenceId));
}

CIvpParticipantConfLink* CIVPPresence::GetParticipantConfLink(uint64_t participantId, uint64_t conferenceId)
{
  return FindFirst(m_participantConfLinksLock, m_participantConfLinks,
                   [participantId, conferenceId](const CIvpParticipantConfLink& link) {
                     return IdOf(link.GetParticipant()) == participantId && IdOf(link.GetConference()) == conferenceId;
                   });
}

// The volume and mute calls ignore an unknown pair without telling the caller, while the two
// Incoming methods further down return false for it.
void CIVPPresence::SetParticipantConfVolume(uint64_t participantId, uint64_t conferenceId, uint16_t volume)
{
  PRESENCE_LOG(16, "SetParticipantConfVolume( " << participantId << ", " << conferenceId << ", " << volume << " )");
  if (CIvpParticipantConfLink* link = GetParticipantConfLink(participantId, conferenceId))
    link->SetVolume(volume);
}

void CIVPPresence::MuteParticipantConf(uint64_t participantId, uint64_t conferenceId)
{
  PRESENCE_LOG(16, "MuteParticipantConf( " << participantId << ", " << conferenceId << " )");
  if (CIvpParticipantConfLink* link = GetParticipantConfLink(participantId, conferenceId))
    link->Mute();
}

void CIVPPresence::UnmuteParticipantConf(uint64_t participantId, uint64_t conferenceId)
{
  PRESENCE_LOG(16, "UnmuteParticipantConf( " << participantId << ", " << conferenceId << " )");
  if (CIvpParticipantConfLink* link = GetParticipantConfLink(participantId, conferenceId))
    link->Unmute();
}

PBoolean CIVPPresence::IncomingCallFromParticipant(uint64_t participantId, uint64_t conferenceId, int callSet)
{
  PRESENCE_LOG(
      8,
      "IncomingCallFromParticipant( from u:" << participantId << ", c:" << conferenceId << ", s:" << callSet << " )");
  CIvpParticipantConfLink* link = GetParticipantConfLink(participantId, conferenceId);
  if (link == nullptr) {
    PRESENCE_LOG(8,
                 "IncomingCallFromParticipant(): link(p:" << participantId << "-c:" << conferenceId
                                                          << ") is currently not registered with presence");
    return false;
  }
  // Any nonzero value starts the call. The link drops repeats, so two starts in a row raise one
  // hook.
  if (callSet != 0)
    link->StartCall();
  else
    link->StopCall();
  return true;
}

PBoolean CIVPPresence::IncomingRMKFromParticipant(uint64_t participantId, uint64_t conferenceId)
{
  PRESENCE_LOG(8, "IncomingRMKFromParticipant( from u:" << participantId << ", c:" << conferenceId << " )");
  CIvpParticipantConfLink* link = GetParticipantConfLink(participantId, conferenceId);
  if (link == nullptr) {
    PRESENCE_LOG(8,
                 "IncomingRMKFromParticipant(): link(p:" << participantId << "-c:" << conferenceId
                                                         << ") is currently not registered with presence");
    return false;
  }
  link->ReceiveRMK();
  return true;
}

// ------------------------------------------------------------ conference-conference links

PBoolean CIVPPresence::LinkConferences(uint64_t conferenceA, uint64_t conferenceB)
{
  PRESENCE_LOG(8, "LinkConferences( " << conferenceA << ", " << conferenceB << " )");
  // Missing conferences are created with an empty name, and existing ones keep theirs. Linking the
  // same pair twice in the same order returns the first link, so the call can be repeated.
  if (AddConference(conferenceA, PString()) == nullptr)
    ThrowNullReference(__LINE__);
  if (AddConference(conferenceB, PString()) == nullptr)
    ThrowNullReference(__LINE__);
  if (AddConfConfLink(conferenceA, conferenceB) == nullptr)
    ThrowNullReference(__LINE__);
  return true;
}

PBoolean CIVPPresence::UnlinkConferences(uint64_t conferenceA, uint64_t conferenceB)
{
  PRESENCE_LOG(8, "UnlinkConferences( " << conferenceA << ", " << conferenceB << " )");
  for (uint64_t id : {conferenceA, conferenceB}) {
    if (GetConference(id) == nullptr) {
      PRESENCE_LOG(8, "UnlinkConferences(): Conference(" << id << ") not present");
      return false;
    }
  }
  // Only the link goes. Both conferences stay registered, even if they have no participants.
  return DeleteConfConfLink(conferenceA, conferenceB);
}

CIvpConfConfLink* CIVPPresence::AddConfConfLink(uint64_t conferenceA, uint64_t conferenceB)
{
  PRESENCE_LOG(16, "AddConfConfLink( " << conferenceA << ", " << conferenceB << " )");
  if (CIvpConfConfLink* existing = GetConfConfLink(conferenceA, conferenceB)) {
    PRESENCE_LOG(16, "CIVPPresence::AddConfConfLink(): returning existing conf-conf link...");
    return existing;
  }
  CIvpConference* a = GetConference(conferenceA);
  CIvpConference* b = GetConference(conferenceB);
  // Unlike CreateParticipantConfLink, which returns null, this method throws when an end is
  // missing or the link cannot be made. While the registry is closing, a call for a new pair
  // therefore ends in an exception.
  if (a == nullptr || b == nullptr)
    ThrowNullReference(__LINE__);
  CIvpConfConfLink* link = IsClosing() ? nullptr : NewConfConfLink(a, b);
  if (link == nullptr)
    ThrowNullReference(__LINE__);
  a->AddConference(link);
  b->AddConference(link);
  {
    PWaitAndSignal lock(m_confConfLinksLock);
    m_confConfLinks.Append(link);
  }
  PRESENCE_LOG(8, "AddConfConfLink(): Created Conf-Conf link(" << conferenceA << ", " << conferenceB << ")");
  return link;
}

PBoolean CIVPPresence::DeleteConfConfLink(CIvpConfConfLink* link)
{
  if (link == nullptr) {
    PRESENCE_LOG(4, "DeleteConfConfLink(): No link for Conferences, returning...");
    return false;
  }
  PRESENCE_LOG(16,
               "DeleteConfConfLink( " << IdOf(link->GetConferenceA()) << ", " << IdOf(link->GetConferenceB()) << " )");
  // Raised before the list is searched, while the link still refers to both conferences.
  link->OnRemoval();
  // Removal deletes the link, whose destructor detaches it from both conferences.
  if (!RemoveByIdentity(m_confConfLinksLock, m_confConfLinks, link)) {
    PRESENCE_LOG(4, "DeleteConfConfLink(): Failed to remove IvpConfConfLink from IVPConfConfLinks");
    return false;
  }
  return true;
}

PBoolean CIVPPresence::DeleteConfConfLink(uint64_t conferenceA, uint64_t conferenceB)
{
  PRESENCE_LOG(8, "DeleteConfConfLink( " << conferenceA << ", " << conferenceB << " )");
  return DeleteConfConfLink(GetConfConfLink(conferenceA, conferenceB));
}

CIvpConfConfLink* CIVPPresence::GetConfConfLink(uint64_t conferenceA, uint64_t conferenceB)
{
  return FindFirst(m_confConfLinksLock, m_confConfLinks, [conferenceA, conferenceB](const CIvpConfConfLink& link) {
    // The order of the two ids counts: a link made as (1, 2) is not found as (2, 1). Unlinking
    // must name the conferences in the order used for linking.
    return IdOf(link.GetConferenceA()) == conferenceA && IdOf(link.GetConferenceB()) == conferenceB;
  });
}

// ------------------------------------------------------------ servers

PBoolean CIVPPresence::ServerOnline(const PString& ip, IVPAddress* address, const PString& name, uint32_t id)
{
  if (address == nullptr) {
    PRESENCE_LOG(2, "ServerOnline(): Failed - no IVP address passed in");
    return false;
  }
  PRESENCE_LOG(8,
               "ServerOnline( '" << FCEscapeControls(ip.View()) << "', '" << FCEscapeControls(name.View())
                                 << " id=" << id << " ivp=" << *address << "' )");
  // Id 0 asks for one from the counter. The test below is still needed after this, because the
  // cast keeps the low 32 bits, and a counter value of 0x100000000 would become 0.
  if (id == 0)
    id = static_cast<uint32_t>(NextServerId(ip));
  if (id == 0) {
    PRESENCE_LOG(2, "ServerOnline(): Failed - Server not entered in Database!");
    return false;
  }
  if (ip == "127.0.0.1") {
    PRESENCE_LOG(2, "ServerOnline(): Failed - Cannot enter 127.0.0.1 ad address in Presence!");
    return false;
  }
  // A new registration under a known IP text replaces the old server.
  if (!ip.IsEmpty()) {
    // The old server is only queued for the collector, but it leaves m_servers at once, so
    // AddServer below does not find it by this IP text and makes a new object.
    if (CIvpServer* old = GetServerByIP(ip))
      DeleteServer(old);
  }
  // The generic address is a request to have one chosen. The choice is written through the
  // pointer, so the caller learns it, and on failure the caller gets a default-constructed address
  // instead. The default of 0x10000 passes the router check.
  if (address->GetValue() == GenericServerAddress) {
    const IVPAddress fallback = DefaultServerAddress();
    if (!IsRouterAddress(fallback)) {
      PRESENCE_LOG(2, "ServerOnline(): Failed to aquire server address");
      *address = IVPAddress();
      return false;
    }
    *address = fallback;
  }
  return AddServer(id, ip, *address, name) != nullptr;
}

PBoolean CIVPPresence::ServerOffline(const PString& ip)
{
  PRESENCE_LOG(8, "ServerOffline( " << FCEscapeControls(ip.View()) << " )");
  CIvpServer* server = GetServerByIP(ip);
  if (server == nullptr)
    PRESENCE_LOG(8, "Server Not Found. Removed already?");
  else
    DeleteServer(server);
  // An unknown server also counts as success, because the wanted state is reached already.
  return true;
}

CIvpServer* CIVPPresence::AddServer(uint64_t id, const PString& ip, const IVPAddress& address, const PString& name)
{
  PRESENCE_LOG(16,
               "AddServer( " << id << ", " << FCEscapeControls(ip.View()) << ", " << address << ", "
                             << FCEscapeControls(name.View()) << " )");
  if (!ip.IsEmpty()) {
    if (CIvpServer* existing = GetServerByIP(ip)) {
      PRESENCE_LOG(8, "AddServer(): Server('" << FCEscapeControls(ip.View()) << "') already exists.");
      PRESENCE_LOG(8, "AddServer(): Updating IVPAddress to '" << address << "'");
      // The list is sorted by address: the server moves to its new place.
      PWaitAndSignal lock(m_serversLock);
      // The server must be out of the list before its address changes, or the sort order that
      // searches rely on would break. If it was removed between the lookup and the lock, it gets
      // the address but is not listed again. The id and name arguments have no effect in this
      // branch.
      const bool registered = m_servers.Remove(existing);
      existing->SetIVPAddress(address);
      if (registered)
        m_servers.Append(existing);
      return existing;
    }
  }
  CIvpServer* server = IsClosing() ? nullptr : NewServer(id, ip, address, name);
  if (server == nullptr) {
    PRESENCE_LOG(8,
                 "AddServer(): Failed to instantiate new Server( " << id << ", " << FCEscapeControls(ip.View()) << ", "
                                                                   << address << ", " << FCEscapeControls(name.View())
                                                                   << " )");
    return nullptr;
  }
  PWaitAndSignal lock(m_serversLock);
  m_servers.Append(server);
  return server;
}

PBoolean CIVPPresence::DeleteServer(CIvpServer* server)
{
  if (server == nullptr) {
    PRESENCE_LOG(2, "DeleteServer(NULL): NULL pointer to CIvpServer passed in.");
    return false;
  }
  PRESENCE_LOG(16, "DeleteServer( " << server->GetId() << " )");
  // The same lock guards m_servers and m_garbage, so a server moves between them in one step and
  // no other thread that takes the lock sees it in neither list.
  PWaitAndSignal lock(m_serversLock);
  if (!m_servers.Remove(server)) {
    // Removed before and waiting for the collector, or never registered:
    // it is not handed to the collector (again).
    return m_garbage.GetObjectsIndex(server) != P_MAX_INDEX;
  }
  m_garbage.Append(server);
  // The pointer is null once the registry is shutting down; the destructor then empties the queue
  // itself.
  if (m_garbageCollector != nullptr)
    m_garbageCollector->Resume();
  return true;
}

PBoolean CIVPPresence::DeleteServer(const PString& ip)
{
  return DeleteServer(GetServerByIP(ip));
}

PBoolean CIVPPresence::DeleteServer(uint64_t serverId)
{
  return DeleteServer(GetServerById(serverId));
}

void CIVPPresence::CollectGarbage()
{
  PRESENCE_LOG(16, "CollectGarbage()");
  // Held during the teardowns. A hook that deletes another server on this thread takes the lock
  // again and appends to m_garbage, and the loop handles that server too before it ends.
  PWaitAndSignal lock(m_serversLock);
  while (!m_garbage.IsEmpty()) {
    // Out of the list before its teardown, so a collection started by a
    // hook cannot reach it again; its relations go while it is whole.
    std::unique_ptr<CIvpServer> server(m_garbage.RemoveAt(0));
    server->TearDownRelationships();
  }
}

CIvpServer* CIVPPresence::GetServerByAddress(const IVPAddress& address)
{
  if (IsClosing())
    return nullptr;
  // The key is a temporary object that carries the address for the comparison; it is not
  // registered and is freed on return.
  std::unique_ptr<CIvpServer> key(NewServerKey(address));
  if (!key)
    return nullptr;
  PWaitAndSignal lock(m_serversLock);
  return m_servers.GetAt(m_servers.GetValuesIndex(*key));
}

CIvpServer* CIVPPresence::GetServerByIP(const PString& ip)
{
  // Servers made by LoginParticipant have an empty IP text, so an empty argument would match the
  // first of those. ServerOnline and AddServer therefore test for an empty text before they call
  // this.
  return FindFirst(m_serversLock, m_servers, [&ip](const CIvpServer& s) { return s.GetIPAddress() == ip; });
}

CIvpServer* CIVPPresence::GetMarkedServer()
{
  // If several servers are marked, the first in list order is returned.
  return FindFirst(m_serversLock, m_servers, [](const CIvpServer& s) { return s.IsMarked() != 0; });
}

CIvpServer* CIVPPresence::GetServerById(uint64_t serverId)
{
  return FindFirst(m_serversLock, m_servers, [serverId](const CIvpServer& s) { return s.GetId() == serverId; });
}

uint64_t CIVPPresence::NextServerId(const PString& ip)
{
  (void)ip;
  // Gives the value before the increment: a counter at 7 returns 7 and moves to 8.
  // LoginParticipant draws from the same counter, so its servers do not share ids with those
  // numbered here.
  return m_nextServerId.fetch_add(1);
}

IVPAddress CIVPPresence::DefaultServerAddress()
{
  return IVPAddress(kDefaultServerAddress);
}

// ------------------------------------------------------------ server groups

CIvpServerGroup* CIVPPresence::AddServerGroup(uint64_t groupId, const PString& name)
{
  PRESENCE_LOG(4, "AddServerGroup( " << groupId << ", " << FCEscapeControls(name.View()) << " )");
  if (CIvpServerGroup* existing = GetServerGroup(groupId)) {
    PRESENCE_LOG(4, "AddServerGroup() returning existing server group (evtl modified name)");
    // Unlike AddConference, a repeated call renames the existing object.
    existing->SetName(name);
    return existing;
  }
  CIvpServerGroup* group = IsClosing() ? nullptr : NewServerGroup(groupId);
  if (group == nullptr) {
    PRESENCE_LOG(4,
                 "AddServerGroup() creation of server group FAILED, serverGroupId=" << groupId << " serverGroupName="
                                                                                    << FCEscapeControls(name.View()));
    return nullptr;
  }
  group->SetName(name);
  {
    PWaitAndSignal lock(m_serverGroupsLock);
    m_serverGroups.Append(group);
  }
  PRESENCE_LOG(8, "AddServerGroup() server group creation successfull");
  return group;
}

CIvpServerGroup* CIVPPresence::GetServerGroup(uint64_t groupId)
{
  PRESENCE_LOG(8, "GetServerGroup( " << groupId << " )");
  return FindFirst(m_serverGroupsLock, m_serverGroups,
                   [groupId](const CIvpServerGroup& g) { return g.GetId() == groupId; });
}

PBoolean CIVPPresence::JoinServerGroup(uint64_t groupId, uint64_t serverId)
{
  PRESENCE_LOG(8, "JoinServerGroup( " << groupId << ", " << serverId << " )");
  CIvpServerGroup* group = nullptr;
  CIvpServer* server = nullptr;
  if (!FindGroupAndServer(*this, "JoinServerGroup", groupId, serverId, group, server))
    return false;
  CIvpServerGroup* current = server->GetServerGroup();
  // Already a member: adding it again would list it twice.
  if (current == group)
    return true;
  // A server belongs to one group at a time, and the membership is kept on both sides: in the
  // group's list and in the server's pointer. The old pair is undone before the new one is made.
  if (current != nullptr) {
    current->RemoveServer(server);
    server->SetServerGroup(nullptr);
  }
  group->AddServer(server);
  server->SetServerGroup(group);
  return true;
}

PBoolean CIVPPresence::LeaveServerGroup(uint64_t groupId, uint64_t serverId)
{
  PRESENCE_LOG(8, "LeaveServerGroup( " << groupId << ", " << serverId << " )");
  CIvpServerGroup* group = nullptr;
  CIvpServer* server = nullptr;
  if (!FindGroupAndServer(*this, "LeaveServerGroup", groupId, serverId, group, server))
    return false;
  group->RemoveServer(server);
  // The server may belong to a different group. If it is in group 5 and the call names group 4,
  // its pointer to 5 is kept, and the call still returns true.
  if (server->GetServerGroup() == group)
    server->SetServerGroup(nullptr);
  return true;
}

PBoolean CIVPPresence::RemoveServerFromGroup(uint64_t serverId)
{
  PRESENCE_LOG(16, "RemoveServerFromGroup( " << serverId << " )");
  CIvpServer* server = GetServerById(serverId);
  CIvpServerGroup* group = server != nullptr ? server->GetServerGroup() : nullptr;
  // False covers both an unknown server and one that is in no group.
  if (group == nullptr)
    return false;
  group->RemoveServer(server);
  server->SetServerGroup(nullptr);
  return true;
}

PBoolean CIVPPresence::DeleteServerGroup(CIvpServerGroup* group)
{
  if (group == nullptr)
    return false;
  PRESENCE_LOG(8, "DeleteServerGroup(CIvpServerServerLink *) serverGroupId=" << group->GetId());
  // Comes before the group leaves the registry's list, because servers hold a pointer to their
  // group that must not outlive it.
  group->RemoveAllServers();
  if (!RemoveByIdentity(m_serverGroupsLock, m_serverGroups, group)) {
    PRESENCE_LOG(4, "DeleteServerGroup(): Failed to remove CIvpServerGroup from list");
    return false;
  }
  return true;
}

PBoolean CIVPPresence::DeleteServerGroup(uint64_t groupId)
{
  PRESENCE_LOG(4, "DeleteServerGroup( " << groupId << " )");
  return DeleteServerGroup(GetServerGroup(groupId));
}

// ------------------------------------------------------------ inventory

void CIVPPresence::PrintInventory()
{
  PRESENCE_LOG(16, "PrintInventory()");
  // The walk costs a pass over every container: only for a line that is written.
  if (!FCLogger::Instance(0).CanLevelLog(16))
    return;
  // The registry's containers are locked one after another and not together, so the text is no
  // single snapshot. A participant listed at the top may have lost its links by the time the link
  // section is written.
  std::ostringstream text;
  text << "\n\nParticipants:";
  {
    PWaitAndSignal lock(m_participantsLock);
    for (const CIvpParticipant& p : m_participants)
      text << "\n\tid=" << p.GetId() << " name=" << FCEscapeControls(p.GetName().View())
           << " ivpAddr=" << p.GetIVPAddress() << " status=" << p.GetStatus();
  }
  text << "\n\nConferences:";
  {
    PWaitAndSignal lock(m_conferencesLock);
    for (const CIvpConference& c : m_conferences)
      text << "\n\tid=" << c.GetId() << " name=" << FCEscapeControls(c.GetName().View())
           << " nParts=" << c.GetParticipantCount();
  }
  text << "\n\nParticipant-Conf Links:";
  {
    PWaitAndSignal lock(m_participantConfLinksLock);
    for (const CIvpParticipantConfLink& link : m_participantConfLinks)
      text << "\n\tpartId=" << IdOf(link.GetParticipant()) << " confId=" << IdOf(link.GetConference())
           << " status=" << link.GetStatus();
  }
  text << "\n\nServers:";
  {
    PWaitAndSignal lock(m_serversLock);
    for (const CIvpServer& s : m_servers) {
      text << "\n\tid=" << s.GetId() << " ivpAddr=" << s.GetIVPAddress()
           << " ip=" << FCEscapeControls(s.GetIPAddress().View()) << " nParts=" << s.GetParticipantCount()
           << " serverGroupId=";
      // The group pointer is read under the servers' lock, and a server without a group prints
      // None.
      if (const CIvpServerGroup* group = s.GetServerGroup())
        text << group->GetId();
      else
        text << "None";
    }
  }
  text << "\n\nServer Groups:";
  {
    PWaitAndSignal lock(m_serverGroupsLock);
    for (const CIvpServerGroup& g : m_serverGroups)
      text << "\n\tid=" << g.GetId() << " name=" << FCEscapeControls(g.GetName().View());
  }
  PRESENCE_LOG(16, "PrintInventory()" << text.str());
}
