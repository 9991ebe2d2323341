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
#include <functional>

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

  /// Server-protocol requests: each finds the token's connection, holds it
  /// under its write lock and calls the connection's request of the same
  /// kind with the other arguments unchanged (SetDial calls Dial). False,
  /// logged, when no connection has the token. The dial, volume and panel
  /// reset requests reach connections that leave them empty. A change kind (ivpModifyContactGroups,
  /// ModifyContact) other than add, delete or modify is refused the same
  /// way: false, logged, nothing sent.
  virtual bool SendInvite(uint16_t token, uint32_t cmd, const PString& sourceUser, uint64_t confId, uint64_t destIVP);
  virtual bool SendChatMsg(uint16_t token, uint64_t id, const PString& userName, const PString& message, uint64_t dest);
  virtual bool SetFieldUpdate(uint16_t token, int itemId, int region, int value, const PString& parameters);
  virtual bool SetConfUpdate(uint16_t token, uint64_t confId, int value);
  virtual bool SetStartDial(uint16_t token);
  virtual bool SetStopDial(uint16_t token);
  virtual bool SetDial(uint16_t token, int digit);
  virtual bool DialExtension(uint16_t token, const PString& extension);
  virtual bool RequestVolume(uint16_t token, int line);
  virtual bool SetVolumeChanged(uint16_t token, int line, int volume);
  virtual bool SetPanelReset(uint16_t token, int value);
  virtual bool SelectPartition(uint16_t token, uint32_t partitionId);
  virtual bool SelectRole(uint16_t token, uint32_t roleId);
  virtual bool RequestConfList(uint16_t token);
  virtual bool GetContactGroups(uint16_t token);
  virtual bool ivpModifyContactGroups(uint16_t token, int groupId, const PString& groupName, int kind);
  virtual bool GetContacts(uint16_t token);
  virtual bool FindContacts(uint16_t token, const PString& text);
  virtual bool ModifyContact(uint16_t token, const PString& text, int kind);
  virtual bool ModifyContact(uint16_t token, uint32_t userId, uint32_t groupId, int kind);
  virtual bool SetStatus(uint16_t token, int type, int status, int inputs, int outputs);
  virtual bool SetClientMaster(uint16_t token, uint32_t masterUserId, const PString& text);
  virtual bool SetICMode(uint16_t token, int mode);
  virtual bool SetPTT(uint16_t token, int state);
  virtual bool GetPreferences(uint16_t token);
  virtual bool GetAltCredentials(uint16_t token);
  bool GetChannelContacts(uint16_t token);

 protected:
  /// Runs request on the token's connection under its write lock; false,
  /// logged, when there is none.
  bool WithConnection(uint16_t token, const char* operation, const std::function<void(CDataConnection&)>& request);

  ConnectionDict m_connections;
  TsaMutex m_mutex;
};

}  // namespace trunkhost
