// Test subclasses of the presence items and registry. They store their
// values the way the trunk host's classes do, record every hook call in a
// journal ("P7.StatusChanged(2)"), count accessor calls, can run a callback
// from chosen hooks (re-entry), and the registry's factories can be told to
// fail. Also: the invariants the registry keeps, and a log capture.
#pragma once

#include <trunkhost/presence/ivpPresence.h>

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace presencetest {

// Hook calls in order; shared by every item (thread-safe).
class Journal {
 public:
  static Journal& Get()
  {
    // Allocated on first use and not freed, so a destructor that records late, even at program
    // exit, still finds a live journal.
    static Journal* journal = new Journal;
    return *journal;
  }
  void Add(const std::string& entry)
  {
    TsaLockGuard g(m_lock);
    m_entries.push_back(entry);
  }
  // Hands out the entries and empties the journal in one step under the lock. An entry added by
  // another thread lands either in this result or in the next one, not in both and not in neither.
  std::vector<std::string> Take()
  {
    TsaLockGuard g(m_lock);
    std::vector<std::string> out;
    out.swap(m_entries);
    return out;
  }

 private:
  TsaMutex m_lock;
  std::vector<std::string> m_entries;
};

inline void Record(const std::string& entry)
{
  Journal::Get().Add(entry);
}

// Every call of a test accessor counts here.
inline std::atomic<long>& AccessorCalls()
{
  static std::atomic<long> calls{0};
  return calls;
}
inline void Count()
{
  // Relaxed order is enough for a plain tally, because no other data is published through this
  // counter.
  AccessorCalls().fetch_add(1, std::memory_order_relaxed);
}

// Callbacks that chosen hooks run after recording (tests that re-enter the
// registry from a hook). Reset by every fixture.
struct Hooks {
  // An empty function means no callback; the hooks test for that before they call.
  std::function<void(CIvpParticipant&)> participantStatusChanged;
  std::function<void(CIvpParticipant&, CIvpParticipantConfLink*)> participantLinkRemoval;
  std::function<void(CIvpServer&, CIvpParticipant*)> serverParticipantRemoved;
};
inline Hooks& CurrentHooks()
{
  static Hooks hooks;
  return hooks;
}

// Reads the id through GetId, so building a journal entry for a test item also raises the accessor
// count. A null item is written as "null".
template <class Item>
std::string Id(const Item* item)
{
  return item == nullptr ? std::string("null") : std::to_string(item->GetId());
}

// A participant that keeps its values in plain fields. Its own tag reads m_id directly and costs
// no accessor count, while the ids of linked items go through Id and do.
class TestParticipant : public CIvpParticipant {
  PCLASSINFO(TestParticipant, CIvpParticipant);

 public:
  // Only stores the server pointer: construction calls no OnServerChanged and does not itself put
  // the participant on the server's list.
  TestParticipant(uint64_t id, const IVPAddress& address, CIvpServer* server, uint32_t status)
      : m_status(status), m_id(id), m_address(address), m_server(server)
  {}
  ~TestParticipant() override
  {
    // Search keys have id 0, so their deletion stays out of the journal.
    if (m_id != 0)
      Record("P" + std::to_string(m_id) + ".Deleted");
  }

  // The comma operator counts the call first and then yields the field.
  uint64_t GetId() const override { return Count(), m_id; }
  IVPAddress GetIVPAddress() const override { return Count(), m_address; }
  CIvpServer* GetServer() const override { return Count(), m_server; }
  void SetServer(CIvpServer* server) override
  {
    // Stored before the hook, so that OnServerChanged already sees the new server through
    // GetServer.
    m_server = server;
    OnServerChanged();
  }
  uint32_t GetStatus() const override { return Count(), m_status; }
  const PString& GetName() const override { return Count(), m_name; }
  PBoolean SetName(const PString& name) override
  {
    if (m_name != name)
      m_name = name;
    return true;
  }
  void OnStatusChanged() override
  {
    // Recorded before the callback, so entries made by registry calls inside the callback follow
    // this one. No member is used after the callback returns.
    Record(Tag() + ".StatusChanged(" + std::to_string(m_status) + ")");
    if (CurrentHooks().participantStatusChanged)
      CurrentHooks().participantStatusChanged(*this);
  }
  void OnConferenceLinkAdded(CIvpParticipantConfLink* link) override
  {
    Record(Tag() + ".LinkAdded(c" + Id(link->GetConference()) + ")");
  }
  void OnConferenceLinkRemoval(CIvpParticipantConfLink* link) override
  {
    // The entry is built from the link first; whatever the callback does to the link no longer
    // alters the record.
    Record(Tag() + ".LinkRemoval(c" + Id(link->GetConference()) + ")");
    if (CurrentHooks().participantLinkRemoval)
      CurrentHooks().participantLinkRemoval(*this, link);
  }
  PBoolean SetStatusValue(uint32_t status) override
  {
    // Only stores the value. OnStatusChanged is not called from here, so a StatusChanged entry in
    // the journal shows that the caller reported the change.
    m_status = status;
    return true;
  }
  PBoolean SetIVPAddress(const IVPAddress& address) override
  {
    m_address = address;
    return true;
  }

  // Gives CheckInvariants the base class's own list, not a copy, so its entries can be compared by
  // address.
  const PList<CIvpParticipantConfLink>& Links() const { return m_conferenceLinks; }

 private:
  std::string Tag() const { return "P" + std::to_string(m_id); }

  uint32_t m_status;
  uint64_t m_id;
  IVPAddress m_address;
  PString m_name;
  CIvpServer* m_server;
};

// A conference that journals both kinds of link: participants by id, as in
// "C3.ParticipantAdded(p7)", and conference links as a pair, as in "C3.ConfLinkAdded(3>5)".
class TestConference : public CIvpConference {
  PCLASSINFO(TestConference, CIvpConference);

 public:
  TestConference(uint64_t id, const PString& name) : m_id(id), m_name(name) {}
  ~TestConference() override { Record(Tag() + ".Deleted"); }

  PString GetName() const override { return Count(), m_name; }
  uint64_t GetId() const override { return Count(), m_id; }
  // Not counted in AccessorCalls, unlike the name and the id.
  uint32_t IsPersistent() const override { return m_persistent; }
  void SetPersistent(uint32_t persistent) override { m_persistent = persistent; }
  void OnConfigurationUpdated() override { Record(Tag() + ".ConfigurationUpdated(" + std::string(m_name) + ")"); }
  void OnParticipantLinkAdded(CIvpParticipantConfLink* link) override
  {
    Record(Tag() + ".ParticipantAdded(p" + Id(link->GetParticipant()) + ")");
  }
  void OnParticipantLinkRemoved(CIvpParticipantConfLink* link) override
  {
    Record(Tag() + ".ParticipantRemoved(p" + Id(link->GetParticipant()) + ")");
  }
  void OnConferenceLinkAdded(CIvpConfConfLink* link) override { Record(Tag() + ".ConfLinkAdded(" + Pair(link) + ")"); }
  void OnConferenceLinkRemoved(CIvpConfConfLink* link) override
  {
    Record(Tag() + ".ConfLinkRemoved(" + Pair(link) + ")");
  }
  void SetName(const PString& name) override
  {
    if (m_name != name)
      m_name = name;
  }

  const PList<CIvpParticipantConfLink>& ParticipantLinks() const { return m_participantLinks; }
  const PList<CIvpConfConfLink>& ConferenceLinks() const { return m_conferenceLinks; }

 private:
  std::string Tag() const { return "C" + std::to_string(m_id); }
  static std::string Pair(const CIvpConfConfLink* link)
  {
    // Keeps the direction: a link with conference 3 as A and 5 as B gives "3>5", the reverse link
    // "5>3".
    return Id(link->GetConferenceA()) + ">" + Id(link->GetConferenceB());
  }

  uint64_t m_id;
  PString m_name;
  uint32_t m_persistent = 0;
};

// A participant's link to a conference. The value setters store and return true without calling a
// hook, so the journal shows only the changes that were reported through the On... methods.
class TestParticipantConfLink : public CIvpParticipantConfLink {
  PCLASSINFO(TestParticipantConfLink, CIvpParticipantConfLink);

 public:
  TestParticipantConfLink(CIvpParticipant* participant, CIvpConference* conference)
      : CIvpParticipantConfLink(participant, conference)
  {}

  uint32_t GetStatus() const override { return Count(), m_status; }
  uint32_t GetCall() const override { return m_call; }
  uint32_t IsMuted() const override { return m_muted; }
  void OnStatusChanged() override { Record(Tag() + ".StatusChanged(" + std::to_string(m_status) + ")"); }
  // The entry carries the result of GetEffectiveVolume(), not the stored m_volume, so compare it
  // with the effective value.
  void OnVolumeChanged() override { Record(Tag() + ".VolumeChanged(" + std::to_string(GetEffectiveVolume()) + ")"); }
  void OnCallChanged() override { Record(Tag() + ".CallChanged(" + std::to_string(m_call) + ")"); }
  void OnRMK() override { Record(Tag() + ".RMK"); }
  void OnRemoval() override { Record(Tag() + ".Removal"); }
  PBoolean SetCallValue(uint32_t call) override
  {
    m_call = call;
    return true;
  }
  PBoolean SetStatusValue(uint32_t status) override
  {
    m_status = status;
    return true;
  }
  uint16_t GetVolume() const override { return m_volume; }
  PBoolean SetVolumeValue(uint16_t volume) override
  {
    m_volume = volume;
    return true;
  }
  PBoolean SetMuted(uint32_t muted) override
  {
    m_muted = muted;
    return true;
  }

 private:
  // Participant 7 in conference 3 gives "L7:3". An end that is null is written as "null", so the
  // tag can also be built for a link without one of its ends. With both ends set, building it adds
  // two accessor calls.
  std::string Tag() const { return "L" + Id(GetParticipant()) + ":" + Id(GetConference()); }

  uint32_t m_status = 0;
  uint32_t m_call = 0;
  uint16_t m_volume = 10000;
  uint32_t m_muted = 0;
};

// A link from one conference to another, tagged like "K3>5". As in the participant link, setting
// the level stores it silently and the hook does the recording.
class TestConfConfLink : public CIvpConfConfLink {
  PCLASSINFO(TestConfConfLink, CIvpConfConfLink);

 public:
  TestConfConfLink(CIvpConference* a, CIvpConference* b) : CIvpConfConfLink(a, b) {}

  int32_t GetIFBDimLevel() const override { return m_level; }
  void OnIFBDimLevelChanged() override { Record(Tag() + ".IFBDimLevelChanged(" + std::to_string(m_level) + ")"); }
  void OnRemoval() override { Record(Tag() + ".Removal"); }
  PBoolean SetIFBDimLevelValue(int32_t level) override
  {
    m_level = level;
    return true;
  }

 private:
  std::string Tag() const { return "K" + Id(GetConferenceA()) + ">" + Id(GetConferenceB()); }

  int32_t m_level = 0;
};

// A server in one of two forms: a full entry, or a search key that has an address but keeps id 0
// and default values elsewhere. The key form is enough for lookups because CIvpServer::Compare
// reads only the address.
class TestServer : public CIvpServer {
  PCLASSINFO(TestServer, CIvpServer);

 public:
  TestServer(uint64_t id, const PString& ip, const IVPAddress& address, const PString& name)
      : m_id(id), m_ip(ip), m_address(address), m_name(name)
  {}
  // A search key: only the address.
  explicit TestServer(const IVPAddress& address) : m_key(true), m_address(address) {}
  // This body runs before the base destructor, so "S4.Deleted" comes before the deletions of
  // participants the server still carried. The overrides here are gone by then, so that teardown
  // adds no ParticipantRemoved entry for this server.
  ~TestServer() override
  {
    if (!m_key)
      Record("S" + std::to_string(m_id) + ".Deleted");
  }

  PString GetName() const override { return Count(), m_name; }
  uint64_t GetId() const override { return Count(), m_id; }
  PString GetIPAddress() const override { return Count(), m_ip; }
  uint16_t GetPort() const override { return 6001; }
  IVPAddress GetIVPAddress() const override { return Count(), m_address; }
  // Changes the field only. The address is what servers are sorted by, so a sorted list that
  // already holds this server is not put in order again by this call.
  void SetIVPAddress(const IVPAddress& address) override { m_address = address; }
  uint32_t IsMarked() const override { return m_marked; }
  void OnParticipantAdded(CIvpParticipant* participant) override
  {
    Record(Tag() + ".ParticipantAdded(p" + Id(participant) + ")");
  }
  void OnParticipantRemoved(CIvpParticipant* participant) override
  {
    // CIvpServer::RemoveParticipant calls this hook inside its locked scope, so the callback below
    // runs with the server's lock held as well.
    Record(Tag() + ".ParticipantRemoved(p" + Id(participant) + ")");
    if (CurrentHooks().serverParticipantRemoved)
      CurrentHooks().serverParticipantRemoved(*this, participant);
  }

  void SetMarked(uint32_t marked) { m_marked = marked; }
  const PSortedList<CIvpParticipant>& Participants() const { return m_participants; }

 private:
  std::string Tag() const { return "S" + std::to_string(m_id); }

  bool m_key = false;
  uint64_t m_id = 0;
  PString m_ip;
  IVPAddress m_address;
  PString m_name;
  uint32_t m_marked = 0;
};

class TestServerGroup : public CIvpServerGroup {
  PCLASSINFO(TestServerGroup, CIvpServerGroup);

 public:
  explicit TestServerGroup(uint64_t id) : m_id(id) {}
  ~TestServerGroup() override { Record("G" + std::to_string(m_id) + ".Deleted"); }

  uint64_t GetId() const override { return Count(), m_id; }
  const PString& GetName() const override { return Count(), m_name; }
  void SetName(const PString& name) override { m_name = name; }
  // A server in its destructor is no TestServer any more: "partial".
  void OnServerAdded(CIvpServer* server) override { Record(Tag() + ".ServerAdded(" + Whole(server) + ")"); }
  void OnServerRemoved(CIvpServer* server) override { Record(Tag() + ".ServerRemoved(" + Whole(server) + ")"); }

  const PSortedList<CIvpServer>& Servers() const { return m_servers; }

 private:
  std::string Tag() const { return "G" + std::to_string(m_id); }
  // While ~CIvpServer runs, the object's type is already CIvpServer, so the cast yields null and
  // GetId is not called on the destroyed part. A whole server with id 4 gives "s4"; a null pointer
  // also gives "partial".
  static std::string Whole(CIvpServer* server)
  {
    const TestServer* s = dynamic_cast<const TestServer*>(server);
    return s == nullptr ? std::string("partial") : "s" + std::to_string(s->GetId());
  }

  uint64_t m_id;
  PString m_name;
};

// Which factories return null.
struct FactoryFailures {
  // The switches are read at the moment a factory is called, so a test can set one between two
  // registry calls and fail just that step.
  bool serverKey = false;
  bool server = false;
  bool conference = false;
  bool participantKey = false;
  bool participant = false;
  bool participantConfLink = false;
  bool confConfLink = false;
  bool serverGroup = false;
};

// A registry whose factories make the test items above, or return null where the matching switch
// in fail is set. It also opens the base containers for reading, by reference and without taking a
// lock.
class TestPresence : public CIVPPresence {
  PCLASSINFO(TestPresence, CIVPPresence);

 public:
  // Stops the collector while this is still a whole TestPresence, before its members and its
  // factory overrides go away.
  ~TestPresence() override { StopCollector(); }

  CIvpServer* NewServerKey(const IVPAddress& address) override
  {
    // Uses the constructor that takes only an address, which marks the object as a key and keeps
    // its deletion out of the journal.
    return fail.serverKey ? nullptr : new TestServer(address);
  }
  CIvpServer* NewServer(uint64_t id, const PString& ip, const IVPAddress& address, const PString& name) override
  {
    return fail.server ? nullptr : new TestServer(id, ip, address, name);
  }
  CIvpConference* NewConference(uint64_t id, const PString& name) override
  {
    return fail.conference ? nullptr : new TestConference(id, name);
  }
  CIvpParticipant* NewParticipantKey(const IVPAddress& address) override
  {
    // The base version makes the key by way of NewParticipant, so a key passes through that
    // override too.
    return fail.participantKey ? nullptr : CIVPPresence::NewParticipantKey(address);
  }
  CIvpParticipant* NewParticipant(uint64_t id, const IVPAddress& address, CIvpServer* server, uint32_t status) override
  {
    // A key is made through NewParticipantKey, which has its own switch.
    if (fail.participant && !(id == 0 && server == nullptr && status == 1))
      return nullptr;
    // With fail.participant set, only the key pattern gets here: id 0, no server and status 1. A
    // call with id 7, no server and status 1 returns null instead.
    return new TestParticipant(id, address, server, status);
  }
  CIvpParticipantConfLink* NewParticipantConfLink(CIvpParticipant* participant, CIvpConference* conference) override
  {
    return fail.participantConfLink ? nullptr : new TestParticipantConfLink(participant, conference);
  }
  CIvpConfConfLink* NewConfConfLink(CIvpConference* a, CIvpConference* b) override
  {
    return fail.confConfLink ? nullptr : new TestConfConfLink(a, b);
  }
  CIvpServerGroup* NewServerGroup(uint64_t id) override { return fail.serverGroup ? nullptr : new TestServerGroup(id); }

  IVPAddress DefaultServerAddress() override
  {
    // Without a value the base class decides. Being optional, the override can also be 0, which
    // then counts as a set address.
    return defaultServerAddress ? IVPAddress(*defaultServerAddress) : CIVPPresence::DefaultServerAddress();
  }
  // Writes the counter directly, with no check against ids that are already in use.
  void SetNextServerId(uint64_t id) { m_nextServerId.store(id); }

  // The registry's containers, for checks.
  const PSortedList<CIvpServer>& Servers() const { return m_servers; }
  // CheckInvariants counts these servers as known, next to the registered ones.
  const PList<CIvpServer>& Garbage() const { return m_garbage; }
  const PSortedList<CIvpConference>& Conferences() const { return m_conferences; }
  const PSortedList<CIvpParticipant>& Participants() const { return m_participants; }
  const PList<CIvpParticipantConfLink>& ParticipantConfLinks() const { return m_participantConfLinks; }
  const PList<CIvpConfConfLink>& ConfConfLinks() const { return m_confConfLinks; }
  const PList<CIvpServerGroup>& ServerGroups() const { return m_serverGroups; }
  GarbageCollector* Collector() const { return m_garbageCollector; }

  FactoryFailures fail;
  std::optional<uint64_t> defaultServerAddress;
};

// Compares addresses, not values, so two different items with equal keys are not mixed up. An item
// listed twice gives 2.
template <class List, class Item>
int Occurrences(const List& list, const Item* item)
{
  int n = 0;
  for (const auto& entry : list)
    n += &entry == item ? 1 : 0;
  return n;
}

template <class List>
bool IsSorted(const List& list)
{
  // A typed null pointer to mark that there is no previous entry yet. The list's begin() stands
  // inside decltype and is not evaluated, so an empty list is fine and counts as sorted.
  const auto* previous = static_cast<decltype(&*list.begin())>(nullptr);
  for (const auto& entry : list) {
    // Equal neighbours pass. Keys 1, 2, 2 are sorted, while 1, 3, 2 fails at the last entry.
    if (previous != nullptr && entry.Compare(*previous) == PObject::LessThan)
      return false;
    previous = &entry;
  }
  return true;
}

// The relations the registry and the items keep together. Empty when they
// hold, else the first one broken.
inline std::string CheckInvariants(const TestPresence& presence)
{
  // The sets hold the items the registry knows, and the checks below look up pointers in them. No
  // lock is taken, so the registry must be at rest during the check. The checks call counted
  // accessors, so a test that measures AccessorCalls must read it beforehand.
  std::set<const CIvpParticipant*> participants;
  for (const auto& p : presence.Participants())
    participants.insert(&p);
  std::set<const CIvpConference*> conferences;
  for (const auto& c : presence.Conferences())
    conferences.insert(&c);
  std::set<const CIvpServer*> servers;
  for (const auto& s : presence.Servers())
    servers.insert(&s);
  // Garbage servers join the set, so a participant or group that still refers to one is not
  // reported as broken.
  for (const auto& s : presence.Garbage())
    servers.insert(&s);
  std::set<const CIvpServerGroup*> groups;
  for (const auto& g : presence.ServerGroups())
    groups.insert(&g);
  std::set<const CIvpParticipantConfLink*> links;
  for (const auto& l : presence.ParticipantConfLinks()) {
    // insert returns false in second for a pointer that is already in the set, which reveals a
    // link listed twice. The sets filled above take a duplicate without a report.
    if (!links.insert(&l).second)
      return "participant link listed twice by the registry";
  }
  std::set<const CIvpConfConfLink*> confLinks;
  for (const auto& l : presence.ConfConfLinks()) {
    if (!confLinks.insert(&l).second)
      return "conference link listed twice by the registry";
  }

  // Just the sorted containers are checked for order; garbage, links and groups are plain lists.
  if (!IsSorted(presence.Servers()) || !IsSorted(presence.Participants()) || !IsSorted(presence.Conferences()))
    return "a sorted list is out of order";

  for (const CIvpParticipantConfLink* link : links) {
    auto* p = dynamic_cast<const TestParticipant*>(link->GetParticipant());
    auto* c = dynamic_cast<const TestConference*>(link->GetConference());
    if (p == nullptr || c == nullptr || !participants.count(p) || !conferences.count(c))
      return "participant link with an end that is not registered";
    // Each end must list the link exactly once: 0 means the end does not know its link, 2 means it
    // was added twice.
    if (Occurrences(p->Links(), link) != 1 || Occurrences(c->ParticipantLinks(), link) != 1)
      return "participant link p" + Id(p) + " c" + Id(c) + " not once in both ends' lists";
  }
  for (const auto& p : presence.Participants()) {
    for (const auto& l : static_cast<const TestParticipant&>(p).Links()) {
      // The reverse direction: a link found at a participant must be registered and must name that
      // same participant. The check above alone would miss a leftover link that the registry has
      // already dropped.
      if (!links.count(&l) || l.GetParticipant() != &p)
        return "participant p" + Id(&p) + " lists a link that is not its registered link";
    }
    const CIvpServer* server = p.GetServer();
    if (server != nullptr) {
      // The lookup comes before the cast and the read of the server's list, so an unknown pointer
      // is reported and not followed. A participant without a server is allowed.
      if (!servers.count(server))
        return "participant p" + Id(&p) + " points to an unknown server";
      if (Occurrences(static_cast<const TestServer*>(server)->Participants(), &p) != 1)
        return "participant p" + Id(&p) + " not once in its server's list";
    }
  }
  for (const auto& c : presence.Conferences()) {
    const auto& tc = static_cast<const TestConference&>(c);
    for (const auto& l : tc.ParticipantLinks()) {
      if (!links.count(&l) || l.GetConference() != &c)
        return "conference c" + Id(&c) + " lists a participant link that is not its registered link";
    }
    for (const auto& l : tc.ConferenceLinks()) {
      // A conference link sits in the lists of both its ends, so this conference may be either A
      // or B.
      if (!confLinks.count(&l) || (l.GetConferenceA() != &c && l.GetConferenceB() != &c))
        return "conference c" + Id(&c) + " lists a conference link that is not its registered link";
    }
  }
  for (const CIvpConfConfLink* link : confLinks) {
    auto* a = dynamic_cast<const TestConference*>(link->GetConferenceA());
    auto* b = dynamic_cast<const TestConference*>(link->GetConferenceB());
    if (a == nullptr || b == nullptr || !conferences.count(a) || !conferences.count(b))
      return "conference link with an end that is not registered";
    // A link from a conference to itself stands in that one list twice, once for each end, so 2 is
    // expected. Between different conferences it stands once in each list.
    const int expected = a == b ? 2 : 1;
    if (Occurrences(a->ConferenceLinks(), link) != expected || Occurrences(b->ConferenceLinks(), link) != expected)
      return "conference link " + Id(a) + ">" + Id(b) + " not in both conferences' lists";
  }
  for (const CIvpServer* server : servers) {
    for (const auto& p : static_cast<const TestServer*>(server)->Participants()) {
      // Completes the participant check from the server's side, for garbage servers as well: a
      // listed participant must be registered and point back to this very server.
      if (!participants.count(&p) || p.GetServer() != server)
        return "server s" + Id(server) + " carries a participant that is not registered behind it";
    }
    const CIvpServerGroup* group = server->GetServerGroup();
    if (group != nullptr) {
      // As with participants and servers, membership is settled before the group is read.
      if (!groups.count(group))
        return "server s" + Id(server) + " points to an unknown group";
      if (Occurrences(static_cast<const TestServerGroup*>(group)->Servers(), server) != 1)
        return "server s" + Id(server) + " not once in its group's list";
    }
  }
  for (const CIvpServerGroup* group : groups) {
    for (const auto& s : static_cast<const TestServerGroup*>(group)->Servers()) {
      // Catches a member left in the group's list after its own group pointer was cleared or
      // changed.
      if (!servers.count(&s) || s.GetServerGroup() != group)
        return "group g" + Id(group) + " lists a server that is not its member";
    }
  }
  return std::string();
}

// Captures the log lines written at the given levels (the logger writes at
// once on the calling thread); restores a silent logger afterwards.
class LogCapture {
 public:
  explicit LogCapture(unsigned mask)
  {
    // Made on first use and kept for the rest of the run, while MakeCurrent is repeated for each
    // capture.
    static FCThrowableDialogFactory<Dialog>* factory = new FCThrowableDialogFactory<Dialog>;
    factory->MakeCurrent();
    // Drops text left over from an earlier capture before the new level lets lines through.
    Buffer().Take();
    FCLogger::Instance(0).SetNonThreaded();
    FCLogger::Instance(0).SetLevel(mask);
  }
  // The former mask is not remembered. If one capture ends inside another, the outer one gets no
  // more lines until SetLevel is called.
  ~LogCapture() { FCLogger::Instance(0).SetLevel(0u); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void SetLevel(unsigned mask) { FCLogger::Instance(0).SetLevel(mask); }
  std::string Take() { return Buffer().Take(); }
  // A line written at the level bit (1 .. 128) that holds the text.
  static bool HasLine(const std::string& log, unsigned level, const std::string& text)
  {
    char tag[8];
    // The level is matched as two hex digits: 16 gives " L10 " and 128 gives " L80 ". That is five
    // characters and the terminator, which fit into the eight bytes.
    std::snprintf(tag, sizeof(tag), " L%02x ", level);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      // Tag and text must stand on the same line; a level from one line and a text from another do
      // not make a match.
      if (line.find(tag) != std::string::npos && line.find(text) != std::string::npos)
        return true;
    }
    return false;
  }
  static size_t CountOf(const std::string& text, const std::string& what)
  {
    size_t n = 0;
    // The search goes on behind the end of each match, so overlaps are not counted: "aaa" holds
    // "aa" once. The searched text must not be empty, as the position would then not advance and
    // the loop would not end.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
      ++n;
    return n;
  }

 private:
  // The collected text behind a lock, so that a thread writing a line and a test taking the text
  // do not meet in the string.
  class Store {
   public:
    void Append(const char* s, size_t n)
    {
      TsaLockGuard g(m_lock);
      m_text.append(s, n);
    }
    std::string Take()
    {
      TsaLockGuard g(m_lock);
      std::string out;
      out.swap(m_text);
      return out;
    }

   private:
    TsaMutex m_lock;
    std::string m_text;
  };
  static Store& Buffer()
  {
    // Not freed, like the journal, so a stream that still writes at program exit has a place to
    // write to.
    static Store* store = new Store;
    return *store;
  }
  // A stream buffer without a buffer of its own: single characters and whole runs go straight to
  // the store, so Take sees them without a flush.
  class Sink : public std::streambuf {
   protected:
    int overflow(int c) override
    {
      if (c != EOF) {
        const char ch = static_cast<char>(c);
        Buffer().Append(&ch, 1);
      }
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
      Buffer().Append(s, static_cast<size_t>(n));
      return n;
    }
  };
  class Dialog : public FCThrowableDialog {
   public:
    Dialog() : m_stream(&m_sink) {}
    operator std::ostream&() override { return m_stream; }

   private:
    // Declared before m_stream, so the sink is built before the stream that points to it and
    // destroyed after it.
    Sink m_sink;
    std::ostream m_stream;
  };
};

// A registry per test, the journal empty, no hook callbacks, no log.
class PresenceFixture : public ::testing::Test {
 protected:
  PresenceFixture()
  {
    // A pass that starts late on a loaded machine must still reach the
    // collector: the low-priority budget is counted in wall time.
    FCScheduler::Instance().SetLowPriorityBudgetInMs(60000);
    // Hooks are shared by the whole program, so callbacks set by an earlier test are dropped
    // before this test's registry exists.
    CurrentHooks() = Hooks();
    presence = new TestPresence;
    // Emptied last, so that neither entries from earlier tests nor any from building the registry
    // show up in this test.
    Journal::Get().Take();
  }
  ~PresenceFixture() override
  {
    // Cleared before the delete, because tearing down the registry may still run hooks, and a
    // callback may refer to locals of the test body that has already ended.
    CurrentHooks() = Hooks();
    delete presence;
  }

  // Log-in with a router of its own (0:1:<router>:0) and the name "u<id>".
  CIvpParticipant* Login(uint64_t id, uint64_t address)
  {
    // EXPECT_TRUE reports a refused log-in but lets the test go on; the result is then whatever
    // the registry finds under the id.
    EXPECT_TRUE(presence->LoginParticipant(IVPAddress(address), id, PString("u" + std::to_string(id))));
    return presence->GetParticipant(id);
  }
  static std::vector<std::string> Journaled() { return Journal::Get().Take(); }

  // Owned by the fixture. A test that deletes the registry itself must set this to null, or the
  // destructor would delete it a second time.
  TestPresence* presence = nullptr;
};

}  // namespace presencetest
