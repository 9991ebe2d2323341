// A router on the IVP network that participants sit behind, keyed by its
// IVP address, with the participants it carries and its server group.
#pragma once

#include <message/ivpAddress.h>

#include <ptlib/lists.h>
#include <ptlib/mutex.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <cstdint>

class CIvpParticipant;
class CIvpServerGroup;

class CIvpServer : public PObject {
  PCLASSINFO(CIvpServer, PObject);

 public:
  CIvpServer(const CIvpServer&) = delete;
  CIvpServer& operator=(const CIvpServer&) = delete;
  // Runs TearDownRelationships for a server that still has relations. The
  // registry does that itself before it deletes a server, so that every
  // hook sees a whole server.
  ~CIvpServer() override;

  // Orders by IVP address; another class is an invalid cast (asserted).
  Comparison Compare(const PObject& obj) const override;

  virtual PString GetName() const = 0;
  virtual uint64_t GetId() const = 0;
  // The server's IP text: a host, optionally followed by ":" and a port.
  virtual PString GetIPAddress() const = 0;
  virtual uint16_t GetPort() const = 0;
  virtual IVPAddress GetIVPAddress() const = 0;
  // Only the registry changes the address of a registered server: the
  // sorted server list must be told.
  virtual void SetIVPAddress(const IVPAddress& address) = 0;
  virtual uint32_t IsMarked() const = 0;
  // Both hooks run with the server's lock held.
  virtual void OnParticipantAdded(CIvpParticipant* participant) { (void)participant; }
  virtual void OnParticipantRemoved(CIvpParticipant* participant) { (void)participant; }
  // Inserts in participant order; null changes nothing.
  virtual void AddParticipant(CIvpParticipant* participant);
  // Null changes nothing.
  virtual void RemoveParticipant(CIvpParticipant* participant);
  // Guarded by the server's lock.
  virtual const PSortedList<CIvpParticipant>& GetParticipants() const { return m_participants; }
  virtual void SetServerGroup(CIvpServerGroup* group) { m_serverGroup = group; }
  virtual CIvpServerGroup* GetServerGroup() const { return m_serverGroup; }

  unsigned GetParticipantCount() const;
  // Deletes the participants it still carries through the registry, then
  // leaves its server group.
  void TearDownRelationships();

 protected:
  CIvpServer();

  mutable PMutex m_lock;
  // In participant order; not owned.
  PSortedList<CIvpParticipant> m_participants TSA_GUARDED_BY(m_lock);
  CIvpServerGroup* m_serverGroup = nullptr;
};
