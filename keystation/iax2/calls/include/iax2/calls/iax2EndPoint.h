// The OPAL endpoint of the panel's IAX2 variant (prefix "iax2"). It owns the
// UDP socket, the transmitter, the receiver and the processor of frames that
// belong to no call, places outgoing calls from call strings that carry the
// call's keys, routes every received frame to its call, and creates calls
// for received NEW requests under the encryption policy.
//
// Two safety settings: encryptionRequired (true by default: a
// NEW in clear is dropped) and the built-in media key tried on an encrypted
// NEW (empty by default, so no encrypted NEW matches until one is set).
#pragma once

#include <ptlib/threadsafety.h>

#include <iax2/calls/iax2CallHost.h>

#include <opal/endpoint.h>
#include <opal/mediafmt.h>

#include <ptlib/mutex.h>
#include <ptlib/sockets.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

class XambIAX2Connection;
class XambIAX2Receiver;
class XambIAX2Transmit;
class XambIAX2IndependentProcessor;
class XambIAX2ConnectionProcessor;
class AuthenticationData;
class EncryptionInfo;

class XambIAX2EndPoint : public OpalEndPoint, public XambIAX2ProcessorHost {
  PCLASSINFO(XambIAX2EndPoint, OpalEndPoint);

 public:
  explicit XambIAX2EndPoint(OpalManager& manager);
  // Calls Shutdown() first. A class deriving from this one calls Shutdown()
  // first thing in its own destructor, so no thread of the endpoint is
  // inside a virtual call while the derived part goes.
  ~XambIAX2EndPoint() override;

  // Stops and joins the receiver, the processor of frames of no call and
  // the transmitter (in that order), and closes the socket. Called once the
  // calls are cleared; later calls do nothing, and Initialise() fails after.
  void Shutdown();

  // ---- set-up, before any call
  bool Initialise();
  virtual void SetTOS(int value) { typeOfService = value; }
  void SetNetworkTimeout(unsigned seconds);
  void SetPassword(const PString& value);
  void SetListenPort(WORD port) { listenPort = port; }
  // The local address the socket binds (every address unless set).
  void SetListenAddress(const PIPSocket::Address& address) { listenAddress = address; }
  PIPSocket::Address GetListenAddress() const { return listenAddress; }
  // Receive and send buffer sizes asked of the socket, in bytes (4 MiB and
  // 1 MiB unless set): room for the bursts many calls bring. The kernel
  // may grant less; Initialise logs what it granted. 0 keeps its default.
  void SetSocketBufferSizes(int receiveBytes, int sendBytes)
  {
    receiveBufferSize = receiveBytes;
    sendBufferSize = sendBytes;
  }
  int GetReceiveBufferSize() const { return receiveBufferSize; }
  int GetSendBufferSize() const { return sendBufferSize; }
  WORD GetListenPort() const { return listenPort; }
  void SetEncryptionRequired(bool required) { encryptionRequired = required; }
  bool IsEncryptionRequired() const { return encryptionRequired.load(); }
  void SetBuiltInMediaKey(const PString& hexKey);
  void SetLocalUserName(const PString& name)
  {
    PWaitAndSignal lock(settingsMutex);
    localUserName = name;
  }
  void SetLocalNumber(const PString& number)
  {
    PWaitAndSignal lock(settingsMutex);
    localNumber = number;
  }
  void SetLossProtectionLevel(int level) { lossProtectionLevel = level; }
  int GetLossProtectionLevel() const { return lossProtectionLevel.load(); }
  // No-response time of the call processors (60 s unless a test shortens it).
  void SetNoResponseTime(const PTimeInterval& t) { noResponseTime = t; }
  PTimeInterval GetNoResponseTime() const { return noResponseTime; }
  PUDPSocket* GetSocket() const { return socket.get(); }
  // Holds (or releases) the receiver: while held, datagrams from the socket
  // are dropped and only frames handed to IncomingEthernetFrame are
  // processed. For tests and fuzz targets that drive the receive path on
  // their own thread; called, like Initialise and Shutdown, by the owner.
  void HoldNetworkReceive(bool held);
  XambIAX2IndependentProcessor* GetSpecialPacketHandler() const { return specialPacketHandler.get(); }

  // ---- OpalEndPoint
  bool MakeConnection(OpalCall& call, const PString& party, void* userData = nullptr) override;
  OpalMediaFormatList GetMediaFormats() const override;
  void OnEstablished(OpalConnection& connection) override;
  void OnReleased(OpalConnection& connection) override;

  // ---- added operations
  virtual XambIAX2Connection* CreateConnection(OpalCall& call, const PString& token, void* userData,
                                               const PString& remoteParty, AuthenticationData* authData,
                                               EncryptionInfo* encryptionInfo);
  void IncomingEthernetFrame(std::unique_ptr<XambIAX2Frame> frame) override;
  virtual void OnCallStatistics(int kind, XambIAX2Connection& connection, XambIAX2ConnectionProcessor& processor);
  virtual void ProcessReceivedEthernetFrames(std::unique_ptr<XambIAX2Frame> frame);
  // Candidate key texts for an encrypted NEW (the caller owns the list).
  virtual PStringArray GetCandidateKeys(int sourceCallNumber);

  // ---- services to the stack
  int NewIncomingCallNumber() override;
  bool ConnectionForFrameIsAlive(const XambIAX2Frame& frame) override;
  void WakeTransmitter() override;
  void ClearCallOfExpiredFrame(PUInt64 ordinalToken, const PString& connectionToken) override;
  XambIAX2Transmit* GetTransmitter() override { return transmitter.get(); }
  PString GetLocalUserName() const override;
  PString GetLocalNumber() const override;
  PString GetPassword() const override;
  bool IsLiveCallPeer(const PIPSocket::Address& address, WORD port) override;
  void OnOutgoingCallAddressed(const XambIAX2Remote& remote, const PString& connectionToken) override;

  uint16_t GetPreferredCodec(const OpalMediaFormatList& formats) const;
  uint16_t GetSupportedCodecs(const OpalMediaFormatList& formats) const;
  void CopyLocalMediaFormats(OpalMediaFormatList& list) const;
  void DumpConnectionTables();
  PINDEX GetTranslationCount() const;

  // Sets the counter behind incoming call numbers (for tests of its wrap).
  void SetNextCallNumber(int n);

  // Each connection of this endpoint counts itself in and out; Shutdown
  // waits for the count to reach 0, as a connection's processor thread calls
  // back into this endpoint until the connection is destroyed.
  void ConnectionCreated();
  void ConnectionDestroyed();

 protected:
  // Where the received frames of one call go: the call's connection, held
  // by a reference (not locked) from the moment the call is known until it
  // is released. A frame being handed on holds the route too, so the
  // connection and its processor stay whole while the frame is processed,
  // even when the call ends meanwhile (the processor then drops the frame).
  struct CallRoute {
    PSafePtr<OpalConnection> reference;
    XambIAX2Connection* connection = nullptr;
  };
  // The route of the call a received frame belongs to (one lookup by the
  // frame's ordinal token); null when it belongs to none.
  std::shared_ptr<const CallRoute> RouteForFrame(const XambIAX2Frame& frame);
  // Routes the peer's call `ordinal` to connection; false (no route) when
  // the connection is already being removed.
  bool AddRoute(PUInt64 ordinal, XambIAX2Connection& connection);
  // Asks the socket for the configured buffer sizes and logs the grant.
  void SizeSocketBuffers();
  bool AddTranslationEntry(XambIAX2Frame* frame);
  void NewIncomingConnection(std::unique_ptr<XambIAX2Frame> frame, std::unique_ptr<EncryptionInfo> info);

  std::unique_ptr<PUDPSocket> socket;
  TsaMutex liveMutex;
  std::condition_variable liveChanged;
  int liveConnections TSA_GUARDED_BY(liveMutex) = 0;
  std::unique_ptr<XambIAX2Transmit> transmitter;
  std::unique_ptr<XambIAX2Receiver> receiver;
  std::atomic<bool> receiveHeld{false};
  PMutex callNumberMutex;
  int32_t nextCallNumber TSA_GUARDED_BY(callNumberMutex);
  mutable PMutex settingsMutex;
  PString localUserName TSA_GUARDED_BY(settingsMutex);
  PString localNumber TSA_GUARDED_BY(settingsMutex);
  PString password TSA_GUARDED_BY(settingsMutex);
  PString builtInMediaKey TSA_GUARDED_BY(settingsMutex);
  std::atomic<int32_t> lossProtectionLevel;
  std::atomic<bool> encryptionRequired;
  std::unique_ptr<XambIAX2IndependentProcessor> specialPacketHandler;
  std::atomic<int32_t> callsEstablished;
  OpalMediaFormatList mediaFormats;
  WORD listenPort;
  PIPSocket::Address listenAddress = PIPSocket::Address::GetAny();
  int typeOfService;
  int receiveBufferSize = 4 << 20;
  int sendBufferSize = 1 << 20;
  PTimeInterval noResponseTime;

  // Ordinal token of the peer's call -> connection token (the connection
  // itself stays in connectionsActive, which owns it), and -> call token
  // for outgoing calls. Both guarded by tokenTableMutex.
  mutable PMutex tokenTableMutex;
  std::map<PUInt64, PString> xambIax2ConnectionsActive TSA_GUARDED_BY(tokenTableMutex);
  std::map<PUInt64, PString> xambIax2TokenTable TSA_GUARDED_BY(tokenTableMutex);
  // Outgoing calls by the peer's address and port and our call number ->
  // connection token: where a peer's first reply finds its call.
  std::map<PUInt64, PString> outgoingCalls TSA_GUARDED_BY(tokenTableMutex);
  // Ordinal token of the peer's call -> the call's route, added with the
  // entries of xambIax2ConnectionsActive and dropped when the connection is
  // released (or the endpoint shuts down). Its own lock, held only for a
  // lookup, so the receiver never waits on the token tables.
  TsaMutex routeMutex;
  std::unordered_map<PUInt64, std::shared_ptr<const CallRoute>> routes TSA_GUARDED_BY(routeMutex);
};
