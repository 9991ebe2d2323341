// A named group of servers, keyed by its 64-bit id.
#pragma once

#include <ptlib/lists.h>
#include <ptlib/mutex.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <cstdint>

class CIvpServer;

class CIvpServerGroup : public PObject {
  PCLASSINFO(CIvpServerGroup, PObject);

 public:
  CIvpServerGroup(const CIvpServerGroup&) = delete;
  CIvpServerGroup& operator=(const CIvpServerGroup&) = delete;
  // A group destroyed while it still holds servers logs an alert; the
  // servers stay registered and lose their pointer to the group.
  ~CIvpServerGroup() override;

  // Orders by id (unsigned); another class is an invalid cast (asserted).
  Comparison Compare(const PObject& obj) const override;

  // Inserts in server order; null is logged and changes nothing.
  virtual void AddServer(CIvpServer* server);
  // Finds the server by identity only (it may be in its destructor); null
  // is logged and changes nothing.
  virtual void RemoveServer(CIvpServer* server);
  virtual uint64_t GetId() const = 0;
  virtual const PString& GetName() const = 0;
  virtual void SetName(const PString& name) = 0;
  // Both hooks run after the group has released its lock.
  virtual void OnServerAdded(CIvpServer* server) { (void)server; }
  virtual void OnServerRemoved(CIvpServer* server) { (void)server; }

  // Takes every server out of the group and clears its group; returns true.
  PBoolean RemoveAllServers();

 protected:
  CIvpServerGroup();

  // In server order; not owned.
  PSortedList<CIvpServer> m_servers TSA_GUARDED_BY(m_lock);
  mutable PMutex m_lock;
};
