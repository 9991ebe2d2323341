// The data endpoint: the data connections of the calls, kept in a safe
// dictionary under their 16-bit tokens, and the callbacks through which the
// connections report: the link's state here, the server protocol's through
// XambCallbacks (all empty; subclasses override what they use).
//
// Threads: connections are added and removed on the thread that drives the
// calls; requests look a connection up with its write lock from any thread.
// A removed connection is deleted once nobody holds it, possibly on the safe
// collections' sweeper thread.
#pragma once

#include <trunkhost/interface/dataConnection.h>
#include <trunkhost/interface/xambCallbacks.h>

#include <ptlib/dict.h>
#include <ptlib/object.h>
#include <ptlib/safecoll.h>
#include <ptlib/tsamutex.h>

#include <cstdint>

namespace trunkhost {

class CDataEndPoint : public PObject, public XambCallbacks {
  PCLASSINFO(CDataEndPoint, PObject);

 public:
  class ConnectionDict : public PSafeDictionary<POrdinalKey, CDataConnection> {
   public:
    ~ConnectionDict() override { ShutDownCollection(); }
    void DeleteObject(PObject* object) const override;
  };

  CDataEndPoint() = default;
  ~CDataEndPoint() override;

  virtual CDataConnection* CreateConnection(uint16_t token, void* userData);

  virtual void OnReset(CDataConnection*) {}
  virtual void OnConnected(uint16_t) {}
  virtual void OnDisconnected(uint16_t) {}

  /// The connection of a token, referenced and locked; empty when none.
  PSafePtr<CDataConnection> GetConnectionWithLock(uint16_t token, PSafetyMode mode = PSafeReadWrite) const;
  virtual bool HasConnection(uint16_t token);
  /// Stores the connection, which the endpoint then owns; a duplicate token
  /// is refused (false) and the connection stays the caller's.
  virtual bool AddConnection(CDataConnection* connection);
  virtual void RemoveConnection(CDataConnection* connection);
  virtual void DeleteConnection(CDataConnection* connection);
  /// Deletes the removed connections that nobody holds any more.
  void DeleteRemovedConnections() { m_connections.DeleteObjectsToBeRemoved(); }

  /// Requests: forwarded to the token's connection under its write lock.
  /// A time of 0 seconds or less is ignored.
  virtual void SetNetworkTimeout(uint16_t token, int seconds);
  virtual void SetKeepAliveTime(uint16_t token, int seconds);
  /// Bytes queued on the token's connection; 0 when there is none.
  virtual int Send(uint16_t token, const uint8_t* data, int size);

 protected:
  ConnectionDict m_connections;
  TsaMutex m_mutex;
};

}  // namespace trunkhost
