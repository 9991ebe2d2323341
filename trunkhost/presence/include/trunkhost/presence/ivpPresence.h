// The process-wide presence registry: who is where on the IVP network.
//
// It keeps servers and server groups, participants behind the servers,
// conferences and the links between a participant and a conference and
// between two conferences. It creates every item through the factories a
// subclass implements, attaches links to both ends, removes items in
// cascades (a participant takes its links, a conference its links, a server
// its participants) and defers the deletion of servers to its collector
// action on the scheduler's thread.
//
// Locks, when nested, are taken in this order (a later one may be taken
// while an earlier one is held, never the reverse):
//   serversLock, participantsLock, participantConfLinksLock, a conference's lock
//   conferencesLock, confConfLinksLock
//   conferencesLock, participantConfLinksLock, a conference's lock
//   participantsLock, a server's lock
//   serversLock, a server's lock
//   serversLock, a server group's lock
// Item hooks run inside these locks and may call back into the registry on
// the same thread: every lock is a re-entrant PMutex.
//
// Lookups return the item without holding a lock afterwards; the pointer is
// valid until the item is deleted. All users run on the IVP thread.
#pragma once

#include <trunkhost/presence/ivpConfConfLink.h>
#include <trunkhost/presence/ivpConference.h>
#include <trunkhost/presence/ivpParticipant.h>
#include <trunkhost/presence/ivpParticipantConfLink.h>
#include <trunkhost/presence/ivpServer.h>
#include <trunkhost/presence/ivpServerGroup.h>

#include <basekit/fcScheduler.h>
#include <message/ivpAddress.h>

#include <ptlib/lists.h>
#include <ptlib/mutex.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <atomic>
#include <cstdint>

class CIVPPresence : public PObject {
  PCLASSINFO(CIVPPresence, PObject);

 public:
  // Deletes the registry's removed servers on the scheduler's thread. It
  // suspends itself after each run; DeleteServer resumes it.
  class GarbageCollector : public FCAction {
    PCLASSINFO(GarbageCollector, FCAction);

   public:
    // "PresenceGC", low priority, last in its list, auto-deleting, always
    // due. Registered suspended, as after a run that found nothing: no pass
    // runs it before the registry is whole.
    explicit GarbageCollector(CIVPPresence& presence);
    ~GarbageCollector() override = default;
    int Run() override;

   private:
    CIVPPresence& m_presence;
  };

  // The registry; a null-pointer assertion (and null) before one was made.
  static CIVPPresence* Instance();

  CIVPPresence(const CIVPPresence&) = delete;
  CIVPPresence& operator=(const CIVPPresence&) = delete;
  // Stops the collector, then deletes every item: servers with their
  // participants first, then the remaining links, participants and
  // conferences, the server groups last.
  ~CIVPPresence() override;

  virtual PBoolean LoginParticipant(const IVPAddress& address, uint64_t id, const PString& name);
  virtual PBoolean LogoutParticipant(const IVPAddress& address);
  // Status 1 (offline) deletes the participant.
  virtual PBoolean ModifyParticipantStatus(const IVPAddress& address, int status);
  virtual PBoolean ChangeConferenceStatus(uint64_t participantId, uint64_t conferenceId, int status);
  // Status 0 leaves, 1, 2, 3, 10 and 11 join with that status. A join that
  // cannot get its conference or link throws FCNullPointerReference.
  virtual PBoolean ModifyConference(uint64_t participantId, uint64_t conferenceId, int status);
  virtual PBoolean LeaveConference(uint64_t participantId, uint64_t conferenceId);
  virtual void SetParticipantConfVolume(uint64_t participantId, uint64_t conferenceId, uint16_t volume);
  virtual void MuteParticipantConf(uint64_t participantId, uint64_t conferenceId);
  virtual void UnmuteParticipantConf(uint64_t participantId, uint64_t conferenceId);
  virtual PBoolean IncomingCallFromParticipant(uint64_t participantId, uint64_t conferenceId, int callSet);
  virtual PBoolean IncomingRMKFromParticipant(uint64_t participantId, uint64_t conferenceId);
  virtual PBoolean ConfigureConference(uint64_t conferenceId, const PString& name);
  // Throws FCNullPointerReference when a conference or the link cannot be had.
  virtual PBoolean LinkConferences(uint64_t conferenceA, uint64_t conferenceB);
  virtual PBoolean UnlinkConferences(uint64_t conferenceA, uint64_t conferenceB);
  // The caller's address receives the address actually registered.
  virtual PBoolean ServerOnline(const PString& ip, IVPAddress* address, const PString& name, uint32_t id);
  virtual PBoolean ServerOffline(const PString& ip);
  virtual CIvpServerGroup* AddServerGroup(uint64_t groupId, const PString& name);
  virtual PBoolean RemoveServerFromGroup(uint64_t serverId);
  virtual PBoolean JoinServerGroup(uint64_t groupId, uint64_t serverId);
  virtual PBoolean LeaveServerGroup(uint64_t groupId, uint64_t serverId);
  virtual CIvpServer* GetServerByAddress(const IVPAddress& address);
  virtual CIvpServer* GetServerByIP(const PString& ip);
  virtual CIvpServer* GetMarkedServer();
  virtual CIvpConference* GetConference(uint64_t conferenceId);
  virtual CIvpParticipant* GetParticipant(const IVPAddress& address);
  virtual CIvpParticipant* GetParticipant(uint64_t participantId);
  virtual CIvpParticipantConfLink* GetParticipantConfLink(uint64_t participantId, uint64_t conferenceId);
  // A and B in this order.
  virtual CIvpConfConfLink* GetConfConfLink(uint64_t conferenceA, uint64_t conferenceB);
  virtual CIvpServerGroup* GetServerGroup(uint64_t groupId);
  // The next server id, then counts on; the IP text is not used.
  virtual uint64_t NextServerId(const PString& ip);
  // 0:0:1:0.
  virtual IVPAddress DefaultServerAddress();
  // A server registered under the same IP text gets the new address and
  // moves to its place in the sorted list.
  virtual CIvpServer* AddServer(uint64_t id, const PString& ip, const IVPAddress& address, const PString& name);
  // A server that carries only the address, used as a search key; null
  // when it cannot be made.
  virtual CIvpServer* NewServerKey(const IVPAddress& address) = 0;
  virtual CIvpServer* NewServer(uint64_t id, const PString& ip, const IVPAddress& address, const PString& name) = 0;
  virtual CIvpServer* GetServerById(uint64_t serverId);
  virtual PBoolean DeleteServer(const PString& ip);
  // Takes a registered server out of the lookups; the collector deletes it
  // with its participants on its next run.
  virtual PBoolean DeleteServer(CIvpServer* server);
  virtual PBoolean DeleteServer(uint64_t serverId);
  virtual CIvpConference* AddConference(uint64_t conferenceId, const PString& name);
  virtual CIvpConference* NewConference(uint64_t conferenceId, const PString& name) = 0;
  // Tears the links down; a persistent conference stays registered.
  virtual void DeleteConference(CIvpConference* conference);
  virtual void DeleteConference(uint64_t conferenceId);
  virtual CIvpParticipant* CreateParticipant(uint64_t participantId, const IVPAddress& address, CIvpServer* server);
  // NewParticipant(0, address, null, 1): a search key.
  virtual CIvpParticipant* NewParticipantKey(const IVPAddress& address);
  virtual CIvpParticipant* NewParticipant(uint64_t participantId, const IVPAddress& address, CIvpServer* server,
                                          uint32_t status) = 0;
  virtual void DeleteParticipant(CIvpParticipant* participant);
  virtual void DeleteParticipant(uint64_t participantId);
  virtual CIvpParticipantConfLink* CreateParticipantConfLink(uint64_t participantId, uint64_t conferenceId);
  virtual CIvpParticipantConfLink* NewParticipantConfLink(CIvpParticipant* participant, CIvpConference* conference) = 0;
  virtual PBoolean DeleteParticipantConfLink(CIvpParticipantConfLink* link);
  virtual PBoolean DeleteParticipantConfLink(uint64_t participantId, uint64_t conferenceId);
  // Throws FCNullPointerReference when a conference or the link cannot be had.
  virtual CIvpConfConfLink* AddConfConfLink(uint64_t conferenceA, uint64_t conferenceB);
  virtual CIvpConfConfLink* NewConfConfLink(CIvpConference* conferenceA, CIvpConference* conferenceB) = 0;
  virtual PBoolean DeleteConfConfLink(CIvpConfConfLink* link);
  virtual PBoolean DeleteConfConfLink(uint64_t conferenceA, uint64_t conferenceB);
  virtual CIvpServerGroup* NewServerGroup(uint64_t groupId) = 0;
  virtual PBoolean DeleteServerGroup(CIvpServerGroup* group);
  virtual PBoolean DeleteServerGroup(uint64_t groupId);
  // Deletes the removed servers, first to last.
  virtual void CollectGarbage();
  // Logs the whole content at level 16; does nothing while level 16 is off.
  virtual void PrintInventory();

  // The lowest 16 bits are 0, and bits 16 to 31 are not all 0 or the
  // address is ffff:0:0:0.
  static bool IsRouterAddress(const IVPAddress& address);
  // 0:0:0:1, replaced by DefaultServerAddress() on registration.
  static constexpr uint64_t GenericServerAddress = 1;

 protected:
  // Becomes the instance; a registry made before is deleted first. The
  // collector registers with the scheduler at once.
  CIVPPresence();

  // Takes the collector out of the scheduler (waiting for a pass in
  // progress) and deletes it; removed servers then wait for the
  // destructor. A subclass whose registry may be destroyed while the
  // scheduler thread runs calls it first thing in its destructor, so no
  // pass runs the collector against a registry being taken apart.
  void StopCollector();

  // Factories are not called while the registry is being destroyed (the
  // subclass part is gone by then): lookups by address find nothing.
  bool IsClosing() const { return m_closing.load(); }

  std::atomic<uint64_t> m_nextServerId{1};
  // The lists below stay "guarded by" comments: the lookup helpers take a
  // list together with its lock and lock it inside.
  PMutex m_serversLock;
  // By IVP address; not owned; guarded by m_serversLock.
  PSortedList<CIvpServer> m_servers;
  // Removed servers waiting for the collector, which deletes them (each is
  // taken out of the list first); guarded by m_serversLock.
  PList<CIvpServer> m_garbage;
  PMutex m_conferencesLock;
  // By id; owned; guarded by m_conferencesLock.
  PSortedList<CIvpConference> m_conferences;
  PMutex m_participantsLock;
  // By IVP address; owned; guarded by m_participantsLock.
  PSortedList<CIvpParticipant> m_participants;
  PMutex m_participantConfLinksLock;
  // In creation order; owned; guarded by m_participantConfLinksLock.
  PList<CIvpParticipantConfLink> m_participantConfLinks;
  PMutex m_confConfLinksLock;
  // In creation order; owned; guarded by m_confConfLinksLock.
  PList<CIvpConfConfLink> m_confConfLinks;
  PMutex m_serverGroupsLock;
  // In creation order; owned; guarded by m_serverGroupsLock.
  PList<CIvpServerGroup> m_serverGroups;
  GarbageCollector* m_garbageCollector = nullptr;

 private:
  static std::atomic<CIVPPresence*> s_instance;
  std::atomic<bool> m_closing{false};
};
