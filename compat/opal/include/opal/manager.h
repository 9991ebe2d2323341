// The call manager: owns the endpoints and the calls, routes incoming calls
// and receives every call event; applications derive from it and override
// the events they care about.
#pragma once

#include <ptlib/threadsafety.h>

#include <codec/silencedetect.h>
#include <opal/call.h>
#include <opal/connection.h>
#include <opal/endpoint.h>
#include <opal/mediafmt.h>
#include <opal/mediastrm.h>
#include <opal/patch.h>
#include <ptlib/pregex.h>
#include <ptlib/safecoll.h>

#include <atomic>
#include <vector>

class OpalManager : public PObject {
  PCLASSINFO(OpalManager, PObject)

 public:
  OpalManager();
  // Clears every call, waits (bounded) until they are gone and deletes the
  // endpoints still attached.
  ~OpalManager() override;
  OpalManager(const OpalManager&) = delete;
  OpalManager& operator=(const OpalManager&) = delete;

  // ---- endpoints (in the order they attached)
  void AttachEndPoint(OpalEndPoint* endpoint);
  void DetachEndPoint(OpalEndPoint* endpoint);
  OpalEndPoint* FindEndPoint(const PString& prefix) const;
  std::vector<OpalEndPoint*> GetEndPoints() const;

  // ---- calls
  // Makes a call from partyA to partyB; token receives the new call's token
  // (also when the set-up failed and the call is being cleared again).
  virtual bool SetUpCall(const PString& partyA, const PString& partyB, PString& token, void* userData = nullptr);
  // Makes a new call object; applications may return their own class. It
  // is not in the call table yet: NewCall enters it.
  virtual OpalCall* CreateCall();
  // Makes a new call through CreateCall and enters it in the call table
  // under its token once it is whole, so no other thread finds a call
  // still under construction. A call a connection is still to join is made
  // through CallSetUp instead.
  OpalCall* NewCall();
  // A new call (NewCall) entered in the call table inside its set-up
  // bracket, and referenced, while this object lives: a clear from another
  // thread meanwhile ends no connection and does not end the call; the end
  // of this object closes the bracket and finishes such a clear. SetUpCall
  // holds one while it makes the parties; an endpoint receiving a call from
  // the network holds one until its first connection is in its table.
  class CallSetUp {
   public:
    explicit CallSetUp(OpalManager& manager);
    ~CallSetUp();
    CallSetUp(const CallSetUp&) = delete;
    CallSetUp& operator=(const CallSetUp&) = delete;
    // The call; null when none was made.
    OpalCall* Get() const { return call; }
    OpalCall* operator->() const { return call; }
    explicit operator bool() const { return call != nullptr; }

   private:
    PSafePtr<OpalCall> call;
  };
  bool HasCall(const PString& token) const;
  PINDEX GetCallCount() const { return activeCalls.GetSize(); }
  PSafePtr<OpalCall> FindCallWithLock(const PString& token, PSafetyMode mode = PSafeReadWrite) const;
  // Clears a call; returns at once (the clearing runs on release threads).
  virtual bool ClearCall(const PString& token, OpalConnection::CallEndReason reason = OpalConnection::EndedByLocalUser,
                         PSyncPoint* sync = nullptr);
  // Clears every call; returns at once. (wait is kept for the interface's sake
  // and ignored; use WaitForAllCallsCleared where a caller must wait.)
  virtual void ClearAllCalls(OpalConnection::CallEndReason reason = OpalConnection::EndedByLocalUser,
                             bool wait = false);
  // Waits until no call is left; false when the time ran out first.
  bool WaitForAllCallsCleared(const PTimeInterval& timeout) const;
  // Deletes, on the calling thread, the calls and every endpoint's
  // connections that were released and are no longer referenced (which the
  // process-wide sweeper otherwise does within its period), and waits for
  // deletions that the sweeper has begun; true when none is left waiting.
  bool GarbageCollection();

  // Finds the endpoint for party's prefix (the text before ':') and asks it.
  virtual bool MakeConnection(OpalCall& call, const PString& party, void* userData = nullptr);

  // ---- call events (the defaults do what OPAL does)
  // A new connection wants a party B: party B of the call, else the route table.
  virtual bool OnIncomingConnection(OpalConnection& connection);
  virtual void OnAlerting(OpalConnection& connection);
  virtual OpalConnection::AnswerCallResponse OnAnswerCall(OpalConnection& connection, const PString& caller);
  virtual void OnConnected(OpalConnection& connection);
  virtual void OnEstablished(OpalConnection& connection);
  virtual void OnEstablishedCall(OpalCall& call);
  virtual void OnReleased(OpalConnection& connection);
  virtual void OnClearedCall(OpalCall& call);
  virtual void AdjustMediaFormats(const OpalConnection& connection, OpalMediaFormatList& mediaFormats) const;
  virtual bool OnOpenMediaStream(OpalConnection& connection, OpalMediaStream& stream);
  virtual void OnClosedMediaStream(const OpalMediaStream& stream);
  virtual OpalMediaPatch* CreateMediaPatch(OpalMediaStream& source);
  virtual void OnUserInputString(OpalConnection& connection, const PString& value);

  // ---- routing
  class RouteEntry : public PObject {
    PCLASSINFO(RouteEntry, PObject)

   public:
    RouteEntry(const PString& pattern, const PString& destination);
    void PrintOn(std::ostream& strm) const override;
    PString pattern;
    PString destination;
    PRegularExpression regex;
  };
  // "pattern=destination": calls whose "prefix:address" matches the whole
  // pattern (a regular expression) go to destination, in which "<da>"
  // stands for the destination address. False for a malformed entry.
  bool AddRouteEntry(const PString& entryText);
  bool SetRouteTable(const PStringArray& entries);
  std::vector<RouteEntry> GetRouteTable() const;
  // The destination for a new connection from the route table, or empty.
  virtual PString OnRouteConnection(OpalConnection& connection);
  PString ApplyRouteTable(const PString& source, const PString& destinationAddress) const;

  // ---- settings
  const PString& GetDefaultUserName() const { return defaultUserName; }
  void SetDefaultUserName(const PString& name) { defaultUserName = name; }

  unsigned GetMinAudioJitterDelay() const { return minAudioJitterDelay; }
  unsigned GetMaxAudioJitterDelay() const { return maxAudioJitterDelay; }
  void SetAudioJitterDelay(unsigned minDelay, unsigned maxDelay);

  PStringArray GetMediaFormatOrder() const;
  void SetMediaFormatOrder(const PStringArray& order);
  PStringArray GetMediaFormatMask() const;
  void SetMediaFormatMask(const PStringArray& mask);

  const OpalSilenceDetector::Params& GetSilenceDetectParams() const { return silenceDetectParams; }
  void SetSilenceDetectParams(const OpalSilenceDetector::Params& params) { silenceDetectParams = params; }

  void SetTCPPorts(unsigned tcpBase, unsigned tcpMax);
  unsigned GetTCPPortBase() const { return tcpPorts.base; }
  unsigned GetTCPPortMax() const { return tcpPorts.max; }
  void SetUDPPorts(unsigned udpBase, unsigned udpMax);
  unsigned GetUDPPortBase() const { return udpPorts.base; }
  unsigned GetUDPPortMax() const { return udpPorts.max; }
  void SetRtpIpPorts(unsigned rtpIpBase, unsigned rtpIpMax);
  unsigned GetRtpIpPortBase() const { return rtpIpPorts.base; }
  unsigned GetRtpIpPortMax() const { return rtpIpPorts.max; }
  BYTE GetRtpIpTypeofService() const { return rtpIpTypeofService; }
  void SetRtpIpTypeofService(unsigned tos) { rtpIpTypeofService = static_cast<BYTE>(tos); }

 protected:
  struct PortInfo {
    void Set(unsigned newBase, unsigned newMax, unsigned range, unsigned dflt);
    unsigned base = 0;
    unsigned max = 0;
  };

  PString defaultUserName;
  unsigned minAudioJitterDelay = 50;
  unsigned maxAudioJitterDelay = 250;
  mutable PMutex settingsMutex;
  PStringArray mediaFormatOrder TSA_GUARDED_BY(settingsMutex);
  PStringArray mediaFormatMask TSA_GUARDED_BY(settingsMutex);
  OpalSilenceDetector::Params silenceDetectParams;
  PortInfo tcpPorts;
  PortInfo udpPorts;
  PortInfo rtpIpPorts;
  BYTE rtpIpTypeofService = 0;

  mutable PMutex endpointsMutex;
  std::vector<OpalEndPoint*> endpointList TSA_GUARDED_BY(endpointsMutex);  // owned

  mutable PMutex routeMutex;
  std::vector<RouteEntry> routeTable TSA_GUARDED_BY(routeMutex);

  std::atomic<unsigned> lastCallTokenID{0};
  // The calls by token; owns them (deleted once removed and unreferenced).
  PSafeDictionary<PString, OpalCall> activeCalls;

 private:
  friend class OpalCall;
  friend class OpalConnection;
  std::atomic<int> releaseThreads{0};  // release threads still running
  // Called by the call when its last connection has gone.
  void OnCallCleared(OpalCall& call);
  // True (once) in the constructor of a call made by a CallSetUp on this
  // thread: such a call starts inside its set-up bracket.
  static bool TakeSetUpMark();
  static void EndSetUp(OpalCall& call) { call.EndSetUp(); }
};
