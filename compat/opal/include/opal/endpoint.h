// Endpoints: the makers of connections of one kind ("iax2", "pc", "wav",
// "lo"). An endpoint attaches itself to its manager when it is constructed
// and detaches when it is destroyed; the manager deletes the endpoints still
// attached when it is destroyed.
#pragma once

#include <opal/connection.h>
#include <opal/mediafmt.h>
#include <ptlib/safecoll.h>

class OpalManager;
class OpalCall;
class OpalMediaPatch;

class OpalEndPoint : public PObject {
  PCLASSINFO(OpalEndPoint, PObject)

 public:
  enum Attributes { HasLineInterface = 1, CanTerminateCall = 2 };

  OpalEndPoint(OpalManager& manager, const PCaselessString& prefix, unsigned attributes);
  ~OpalEndPoint() override;
  OpalEndPoint(const OpalEndPoint&) = delete;
  OpalEndPoint& operator=(const OpalEndPoint&) = delete;

  void PrintOn(std::ostream& strm) const override;  // the prefix

  // Makes the connection for party (the full party text, prefix included).
  virtual bool MakeConnection(OpalCall& call, const PString& party, void* userData = nullptr) = 0;
  // The formats this endpoint's connections offer.
  virtual OpalMediaFormatList GetMediaFormats() const = 0;

  // ---- connection events; each passes on to the manager
  virtual bool OnIncomingConnection(OpalConnection& connection);
  virtual void OnAlerting(OpalConnection& connection);
  virtual OpalConnection::AnswerCallResponse OnAnswerCall(OpalConnection& connection, const PString& caller);
  virtual void OnConnected(OpalConnection& connection);
  virtual void OnEstablished(OpalConnection& connection);
  // Drops the connection from connectionsActive, then tells the manager.
  virtual void OnReleased(OpalConnection& connection);
  virtual void AdjustMediaFormats(const OpalConnection& connection, OpalMediaFormatList& mediaFormats) const;
  virtual bool OnOpenMediaStream(OpalConnection& connection, OpalMediaStream& stream);
  virtual void OnClosedMediaStream(const OpalMediaStream& stream);
  virtual void OnUserInputString(OpalConnection& connection, const PString& value);

  // Releases every connection of this endpoint; never waits.
  virtual void ClearAllCalls(OpalConnection::CallEndReason reason = OpalConnection::EndedByLocalUser);

  PSafePtr<OpalConnection> GetConnectionWithLock(const PString& token, PSafetyMode mode = PSafeReadWrite) const;
  PStringList GetAllConnections() const;
  bool HasConnection(const PString& token) const;
  PINDEX GetConnectionCount() const { return connectionsActive.GetSize(); }
  // Deletes the released connections that are no longer referenced, and
  // waits for deletions the sweeper has begun; true when none is left.
  bool GarbageCollection() { return connectionsActive.DeleteObjectsToBeRemovedAndWait(); }

  OpalManager& GetManager() const { return manager; }
  const PCaselessString& GetPrefixName() const { return prefixName; }
  unsigned GetAttributes() const { return attributeBits; }
  const PString& GetDefaultLocalPartyName() const { return defaultLocalPartyName; }
  void SetDefaultLocalPartyName(const PString& name) { defaultLocalPartyName = name; }

 protected:
  OpalManager& manager;
  PCaselessString prefixName;
  unsigned attributeBits;
  PString defaultLocalPartyName;

  // The connections of this endpoint by token; owns them (they are deleted
  // after removal, once the last safe reference has gone).
  PSafeDictionary<PString, OpalConnection> connectionsActive;
};
