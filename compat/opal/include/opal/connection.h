// Connections: one party of a call, made by an endpoint.
//
// Life of a connection (phases in order): set-up 1, alerting 2, connected 3,
// established 4, releasing 5, released 6.
//
//   outgoing call, this connection is party A:
//     endpoint MakeConnection -> OnIncomingConnection (the manager routes and
//     makes party B) -> OpalCall::OnSetUp -> party B's SetUpConnection
//   party B: SetUpConnection, then its protocol reports OnAlerting and
//     OnConnected; the call passes them on to party A as SetAlerting and
//     SetConnected.
//   answering: when a party connects, the call's connect step gives every
//     other party still waiting for an answer AnsweringCall(AnswerCallNow)
//     followed by SetConnected. This is who answers an auto-answered incoming
//     call: the PC side accepts and connects, and OpalCall::OnConnected
//     delivers AnsweringCall(AnswerCallNow) and SetConnected to the incoming
//     (network) connection.
//   media: once connected, the call opens a source stream on each party and
//     a matching sink on the other, each pair joined by a media patch.
//     OnOpenMediaStream appends the stream; a connected connection holding a
//     source and a sink becomes established and runs OnEstablished.
//   clearing: Release(reason) records the reason (the first one recorded
//     wins), enters releasing and runs OnReleased on a thread of its own
//     ("OnRelease:%x"); OnReleased closes the streams, the endpoint drops the
//     connection, the call releases the other parties with the same reason,
//     and the last connection's release runs OnClearedCall.
//
// Connections are safe objects: they are deleted only after the endpoint has
// dropped them and the last safe reference has gone.
#pragma once

#include <ptlib/threadsafety.h>

#include <opal/mediafmt.h>
#include <opal/mediastrm.h>
#include <ptlib/notifier.h>
#include <ptlib/ptime.h>
#include <ptlib/safecoll.h>
#include <ptlib/thread.h>

#include <atomic>
#include <vector>

class OpalCall;
class OpalEndPoint;
class OpalManager;
class OpalMediaPatch;

// The streams of a connection. The connection owns them. Thread-safe.
class OpalMediaStreamList : public PObject {
  PCLASSINFO(OpalMediaStreamList, PObject)

 public:
  PINDEX GetSize() const;
  bool IsEmpty() const { return GetSize() == 0; }
  // The i-th stream or nullptr.
  OpalMediaStream* GetAt(PINDEX i) const;
  OpalMediaStream* operator[](PINDEX i) const { return GetAt(i); }
  void Append(OpalMediaStream* stream);
  bool Remove(OpalMediaStream* stream);
  // The stream of that session and direction, or nullptr.
  OpalMediaStream* Find(unsigned sessionID, bool source) const;
  bool HasSourceAndSink() const;
  std::vector<OpalMediaStream*> Snapshot() const;
  // Empties the list, handing the streams to the caller.
  std::vector<OpalMediaStream*> TakeAll();

 private:
  mutable PMutex m_mutex;
  std::vector<OpalMediaStream*> m_streams TSA_GUARDED_BY(m_mutex);
};

class OpalConnection : public PSafeObject {
  PCLASSINFO(OpalConnection, PSafeObject)

 public:
  enum Phases {
    UninitialisedPhase,
    SetUpPhase,
    AlertingPhase,
    ConnectedPhase,
    EstablishedPhase,
    ReleasingPhase,
    ReleasedPhase,
    NumPhases
  };

  // The reason a call ended; the value goes on the wire as a hang-up cause.
  enum CallEndReason {
    EndedByLocalUser,  //  0 local party cleared the call
    EndedByNoAccept,  //  1 local party did not accept the call
    EndedByAnswerDenied,  //  2 local party declined to answer
    EndedByRemoteUser,  //  3 remote party cleared the call
    EndedByRefusal,  //  4 remote party refused the call
    EndedByNoAnswer,  //  5 remote party did not answer in time
    EndedByCallerAbort,  //  6 remote party stopped calling
    EndedByTransportFail,  //  7 transport failed
    EndedByConnectFail,  //  8 transport connection failed
    EndedByGatekeeper,  //  9 gatekeeper or registrar cleared the call
    EndedByNoUser,  // 10 no such user
    EndedByNoBandwidth,  // 11 not enough bandwidth
    EndedByCapabilityExchange,  // 12 no common media format
    EndedByCallForwarded,  // 13 call forwarded
    EndedBySecurityDenial,  // 14 security check failed
    EndedByLocalBusy,  // 15 local party busy
    EndedByLocalCongestion,  // 16 local congestion
    EndedByRemoteBusy,  // 17 remote party busy
    EndedByRemoteCongestion,  // 18 remote congestion
    EndedByUnreachable,  // 19 remote party could not be reached
    EndedByNoEndPoint,  // 20 no endpoint running there
    EndedByOffline,  // 21 remote host offline
    EndedByTemporaryFailure,  // 22 temporary failure
    EndedByQ931Cause,  // 23 other protocol cause
    EndedByDurationLimit,  // 24 call time limit reached
    EndedByInvalidConferenceID,  // 25 unknown conference
    NumCallEndReasons,  // 26 not set
    EndedByHostOffline = EndedByOffline
  };

  enum AnswerCallResponse {
    AnswerCallNow,  // 0 answer now
    AnswerCallDenied,  // 1 refuse the call
    AnswerCallPending,  // 2 alert and wait for an answer
    AnswerCallDeferred,  // 3 wait without alerting
    AnswerCallAlertWithMedia,
    AnswerCallDeferredWithMedia,
    NumAnswerCallResponses
  };

  // Registers the connection with its call (as party A when it is the
  // call's first connection) and takes a safe reference to the call.
  OpalConnection(OpalCall& call, OpalEndPoint& endpoint, const PString& token);
  // Closes and deletes the remaining streams and lets go of the call.
  ~OpalConnection() override;

  void PrintOn(std::ostream& strm) const override;  // the token

  // ---- set-up
  // Asks the endpoint, which asks the manager, to route the call (party B).
  virtual bool OnIncomingConnection();
  // Party B: start calling the remote party.
  virtual bool SetUpConnection() = 0;
  virtual bool OnSetUpConnection() { return true; }

  // ---- alerting
  // The remote party is ringing: passes it on (endpoint, manager, call).
  virtual void OnAlerting();
  // Another party of the call is ringing.
  virtual bool SetAlerting(const PString& calleeName, bool withMedia) = 0;

  // ---- answering
  // Asks the endpoint, which asks the manager, how to answer; the base manager answers Now.
  virtual AnswerCallResponse OnAnswerCall(const PString& callerName);
  // The answer for this (incoming) connection. The base releases the call
  // with EndedByAnswerDenied for AnswerCallDenied and does nothing else.
  virtual void AnsweringCall(AnswerCallResponse response);

  // ---- connected / established
  // The remote party answered: passes it on (endpoint, manager, call).
  virtual void OnConnected();
  // Another party of the call answered.
  virtual bool SetConnected() = 0;
  virtual void OnEstablished();

  // ---- clearing
  // Starts clearing the call from this connection (any thread; never waits).
  virtual void ClearCall(CallEndReason reason = EndedByLocalUser);
  // Records the reason, enters releasing and runs OnReleased on an
  // "OnRelease:%x" thread. Does nothing once releasing.
  virtual void Release(CallEndReason reason = EndedByLocalUser);
  // Closes the streams, enters released and tells the endpoint.
  virtual void OnReleased();
  // The body of the release thread: OnReleased, then drops the safe
  // reference that Release took. Derived Release versions start it with
  //   SafeReference();
  //   PThread::Create(PCREATE_NOTIFIER(OnReleaseThreadMain), 0,
  //                   PThread::AutoDeleteThread, PThread::NormalPriority, "OnRelease:%x", 10000);
  PDECLARE_NOTIFIER(PThread, OpalConnection, OnReleaseThreadMain);

  // ---- media
  // The formats this connection offers.
  virtual OpalMediaFormatList GetMediaFormats() const = 0;
  // Lets the endpoint and the manager remove and order formats.
  virtual void AdjustMediaFormats(OpalMediaFormatList& mediaFormats) const;
  // Opens a source stream of the session whose format suits the sink
  // formats given (those of the other party).
  virtual bool OpenSourceMediaStream(const OpalMediaFormatList& mediaFormats, unsigned sessionID);
  // Opens the sink stream that takes the given source's media.
  virtual OpalMediaStream* OpenSinkMediaStream(OpalMediaStream& source);
  // Makes a stream; the base makes a null stream.
  virtual OpalMediaStream* CreateMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource);
  // Asks the endpoint (which asks the manager), appends the stream and, in
  // the connected phase with a source and a sink, enters established.
  virtual bool OnOpenMediaStream(OpalMediaStream& stream);
  virtual void OnClosedMediaStream(const OpalMediaStream& stream);
  // A patch of this connection was made (isSource: it reads this connection's source).
  virtual void OnPatchMediaStream(bool isSource, OpalMediaPatch& patch);
  OpalMediaStream* GetMediaStream(unsigned sessionID, bool source) const
  {
    return mediaStreams.Find(sessionID, source);
  }
  PINDEX GetMediaStreamCount() const { return mediaStreams.GetSize(); }
  // Closes (and deletes) every stream.
  virtual void CloseMediaStreams();

  // ---- user input
  virtual bool SendUserInputString(const PString& value);
  virtual bool SendUserInputTone(char tone, unsigned duration = 0);
  virtual void OnUserInputString(const PString& value);

  // ---- accessors
  OpalCall& GetCall() const { return ownerCall; }
  OpalEndPoint& GetEndPoint() const { return endpoint; }
  const PString& GetToken() const { return callToken; }
  Phases GetPhase() const { return phase; }
  void SetPhase(Phases p) { phase = p; }
  bool IsOriginating() const { return originating; }
  CallEndReason GetCallEndReason() const { return callEndReason; }
  // Records the reason unless one is recorded already (the first one wins);
  // the call takes it too unless it has one.
  void SetCallEndReason(CallEndReason reason);
  virtual PString GetDestinationAddress();

  PString GetLocalPartyName() const;
  void SetLocalPartyName(const PString& name);
  PString GetRemotePartyName() const;
  void SetRemotePartyName(const PString& name);
  PString GetRemotePartyNumber() const;
  void SetRemotePartyNumber(const PString& number);
  PString GetRemotePartyAddress() const;
  void SetRemotePartyAddress(const PString& address);
  PString GetRemotePartyURL() const;
  void SetRemotePartyURL(const PString& url);
  PString GetRemoteApplication() const;
  void SetRemoteApplication(const PString& application);
  PString GetCalledPartyName() const;
  void SetCalledPartyName(const PString& name);
  PString GetCalledPartyNumber() const;
  void SetCalledPartyNumber(const PString& number);
  PString GetDisplayName() const;
  void SetDisplayName(const PString& name);
  PTime GetConnectedTime() const;
  void SetConnectedTime(const PTime& t);
  // The endpoint's prefix, ":" and the local party name.
  PString GetLocalPartyURL() const;

 protected:
  OpalCall& ownerCall;
  OpalEndPoint& endpoint;
  PString callToken;
  std::atomic<Phases> phase{UninitialisedPhase};
  std::atomic<bool> originating{false};
  std::atomic<CallEndReason> callEndReason{NumCallEndReasons};

  // Party texts: guarded by partyMutex (use the accessors from other threads).
  mutable PMutex partyMutex;
  PString localPartyName TSA_GUARDED_BY(partyMutex);
  PString displayName TSA_GUARDED_BY(partyMutex);
  PString remotePartyName TSA_GUARDED_BY(partyMutex);
  PString remotePartyNumber TSA_GUARDED_BY(partyMutex);
  PString remotePartyAddress TSA_GUARDED_BY(partyMutex);
  PString remotePartyURL TSA_GUARDED_BY(partyMutex);
  PString remoteApplication TSA_GUARDED_BY(partyMutex);
  PString calledPartyName TSA_GUARDED_BY(partyMutex);
  PString calledPartyNumber;
  PTime connectedTime;

  OpalMediaStreamList mediaStreams;

 private:
  friend class OpalCall;
  std::atomic<bool> answerNowGiven{false};  // AnswerCallNow already delivered by the call
  bool callReferenced = false;
};
