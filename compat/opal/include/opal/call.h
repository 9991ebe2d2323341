// Calls: the connections (parties) that talk to each other, under one
// decimal token given by the manager.
//
// Party B is the destination given to SetUpCall; a destination found by the
// route table is not stored as party B. Party A is filled in by OnSetUp, when
// the first connection asks the call to set up the other party.
//
// The call ends when its last connection is released; its end reason is the
// first reason any of its connections recorded, and OnClearedCall runs once.
#pragma once

#include <ptlib/threadsafety.h>

#include <opal/connection.h>
#include <ptlib/safecoll.h>
#include <ptlib/syncpoint.h>

#include <atomic>
#include <vector>

class OpalManager;

class OpalCall : public PSafeObject {
  PCLASSINFO(OpalCall, PSafeObject)

 public:
  explicit OpalCall(OpalManager& manager);
  ~OpalCall() override;

  void PrintOn(std::ostream& strm) const override;  // "Call[token]"

  // ---- events from the connections (see connection.h for the order)
  // Asks the other parties to set up; false when none could.
  virtual bool OnSetUp(OpalConnection& connection);
  // Tells the other parties (SetAlerting) that this one is ringing.
  virtual void OnAlerting(OpalConnection& connection);
  // Answers the parties waiting for an answer (AnsweringCall(AnswerCallNow)),
  // gives SetConnected to the others, then opens the media once every
  // party is connected.
  virtual bool OnConnected(OpalConnection& connection);
  // Runs the manager's OnEstablishedCall once, when every party is established.
  virtual void OnEstablished(OpalConnection& connection);
  // Removes the connection, releases the other parties with the same reason
  // and, for the last one, ends the call.
  virtual void OnReleased(OpalConnection& connection);
  virtual void OnUserInputString(OpalConnection& connection, const PString& value);

  // Clears every party with the reason; never waits. When sync is given it is
  // signalled once the call has been cleared.
  virtual void Clear(OpalConnection::CallEndReason reason = OpalConnection::EndedByLocalUser,
                     PSyncPoint* sync = nullptr);
  bool IsClearing() const { return isClearing; }

  // ---- media
  // Opens the source stream of the session on connection, a sink on every
  // other party, and the patch between them; then starts the patch.
  virtual bool OpenSourceMediaStreams(OpalConnection& connection, const OpalMediaFormatList& mediaFormats,
                                      unsigned sessionID);
  // Whether media of the session can bypass this process; always false here.
  virtual bool IsMediaBypassPossible(const OpalConnection& connection, unsigned sessionID) const;
  // The formats every other party offers.
  OpalMediaFormatList GetMediaFormats(const OpalConnection& connection, bool includeSpecialFormats = false) const;

  // ---- parties
  // The connection at index (0 party A, 1 party B), locked in the mode given; null when absent.
  PSafePtr<OpalConnection> GetConnection(PINDEX index, PSafetyMode mode = PSafeReadWrite) const;
  // The first party that is not the given one.
  PSafePtr<OpalConnection> GetOtherPartyConnection(const OpalConnection& connection) const;
  PINDEX GetConnectionCount() const;

  OpalManager& GetManager() const { return manager; }
  const PString& GetToken() const { return myToken; }
  PString GetPartyA() const;
  PString GetPartyB() const;
  void SetPartyA(const PString& party);
  void SetPartyB(const PString& party);
  OpalConnection::CallEndReason GetCallEndReason() const { return callEndReason; }
  // Records the reason unless one is recorded already (the first one wins).
  void SetCallEndReason(OpalConnection::CallEndReason reason);
  bool IsEstablished() const { return established; }

 protected:
  friend class OpalConnection;
  friend class OpalManager;
  // Called by the connection's constructor.
  void AddConnection(OpalConnection* connection);
  // Removes it; true when it was the last one.
  bool RemoveConnection(OpalConnection* connection);
  // The parties, each referenced in refs. With onlyReady, parties that their
  // endpoint has not entered yet (still being made on another thread) are
  // left out: they are released at the next set-up step (see Clear).
  std::vector<OpalConnection*> SnapshotReferenced(std::vector<PSafePtr<OpalConnection>>& refs,
                                                  bool onlyReady = false) const;
  // Clears the call once no connection is left.
  void EndCall();
  // A call made by an OpalManager::CallSetUp (SetUpCall's, or an endpoint's
  // for a call from the network) starts inside a set-up bracket that covers
  // the making of its first parties; EndSetUp closes it and finishes a clear
  // that came meanwhile, so that no connection made during the set-up is
  // left behind.
  void EndSetUp();

  OpalManager& manager;
  PString myToken;

  mutable PMutex partyMutex;
  PString partyA TSA_GUARDED_BY(partyMutex);
  PString partyB TSA_GUARDED_BY(partyMutex);

  std::atomic<OpalConnection::CallEndReason> callEndReason{OpalConnection::NumCallEndReasons};
  std::atomic<bool> isClearing{false};
  std::atomic<bool> established{false};
  std::atomic<bool> mediaOpened{false};
  std::atomic<bool> cleared{false};

  mutable PMutex connectionsMutex;
  std::vector<OpalConnection*> connections TSA_GUARDED_BY(connectionsMutex);  // not owned
  std::vector<PSyncPoint*> clearSyncs TSA_GUARDED_BY(connectionsMutex);
  int setUpDepth TSA_GUARDED_BY(connectionsMutex) = 0;

  // Held while the call opens media and while a connection closes its
  // streams, so that no stream or patch goes while it is being joined up.
  PMutex mediaMutex;
};
