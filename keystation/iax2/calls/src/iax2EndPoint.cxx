/*
 * Runs the IAX2 side of an OPAL manager: it owns the UDP socket and the objects that read and
 * write it, makes and accepts calls, and finds the call a received datagram belongs to. Initialise
 * has to succeed before frames flow, and Shutdown ends the endpoint for good.
 * ProcessReceivedEthernetFrames looks up a route, decrypts and parses the frame once, then hands
 * it to its call, the special packet handler, the transmitter or NewIncomingConnection. Routes are
 * guarded by routeMutex and the token maps by tokenTableMutex; OnReleased clears a connection out
 * of both.
 */
#include <iax2/calls/iax2EndPoint.h>

#include <algorithm>
#include <chrono>

#include <iax2/calls/iax2Connection.h>
#include <iax2/calls/iax2ConnectionProcessor.h>
#include <iax2/calls/iax2IndependentProcessor.h>
#include <iax2/calls/iax2CallsLog.h>
#include <iax2/calls/iax2Party.h>
#include <iax2/calls/iax2Receiver.h>
#include <iax2/calls/iax2Transmit.h>

#include <iax2/iax2AuthData.h>
#include <iax2/iax2Encryption.h>

#include <opal/call.h>
#include <opal/manager.h>

#include <ptlib/random.h>
#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <basekit/fcRedact.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <iomanip>
#include <sstream>

XambIAX2EndPoint::XambIAX2EndPoint(OpalManager& m)
    : OpalEndPoint(m, "iax2", 1),
      nextCallNumber(1),
      localUserName("xambiax2"),
      localNumber("1234"),
      lossProtectionLevel(0),
      encryptionRequired(true),
      callsEstablished(0),
      listenPort(4569),
      typeOfService(-1),
      noResponseTime(60000)
{
  // Created here but not yet running: Initialise resumes it once the socket and the other threads
  // exist. Its pointer also tells whether the endpoint has been shut down, as Shutdown resets it
  // and Initialise refuses to start without it.
  specialPacketHandler = std::make_unique<XambIAX2IndependentProcessor>(*this);
  specialPacketHandler->SetSpecialPackets(true);
  specialPacketHandler->SetCallToken("Special packet handler");
  IAXLOG(64, "XambIAX2\tCreated endpoint.");
}

XambIAX2EndPoint::~XambIAX2EndPoint()
{
  Shutdown();
  IAXLOG(16, "Endpoint\tDESTRUCTOR of XambIAX2 endpoint has Finished.");
}

// Raises the count that Shutdown waits on. It has to be paired with one ConnectionDestroyed, or
// Shutdown sits out its whole time limit.
void XambIAX2EndPoint::ConnectionCreated()
{
  TsaLockGuard lock(liveMutex);
  ++liveConnections;
}

void XambIAX2EndPoint::ConnectionDestroyed()
{
  // Notified under the lock: once the lock is released, Shutdown may return
  // and the endpoint go, so nothing of it is touched after that.
  TsaLockGuard lock(liveMutex);
  --liveConnections;
  liveChanged.notify_all();
}

void XambIAX2EndPoint::Shutdown()
{
  // A second call, such as the destructor's after an explicit Shutdown, finds the handler gone and
  // returns at once.
  if (specialPacketHandler == nullptr)
    return;
  // The routes let their connections go, so that the connections not
  // released by now can still be deleted once they are.
  std::unordered_map<PUInt64, std::shared_ptr<const CallRoute>> dropped;
  {
    TsaLockGuard lock(routeMutex);
    // Swapped out so that the routes' connection references are dropped after routeMutex is
    // released, not while it is held.
    dropped.swap(routes);
  }
  dropped.clear();
  // Connections cleared just before go first: their processors still use
  // this endpoint. They are deleted here as soon as nobody references them
  // (not left to the sweeper's next round, nor to the endpoint's base part
  // once this part has gone). Bounded, so a connection someone never lets
  // go cannot hold the shutdown for ever.
  int left = 0;
  // The wait goes in slices of at most 10 ms, because a connection that is merely unreferenced
  // needs another GarbageCollection round before it is deleted and the count can fall. Collection
  // runs before liveMutex is taken, since a deleted connection is counted off in
  // ConnectionDestroyed, which takes the same mutex. After 10 seconds the remaining count is
  // logged and the shutdown goes on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    GarbageCollection();
    TsaUniqueLock<TsaMutex> lock(liveMutex);
    const auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    if (liveChanged.wait_until(lock, next, [this]() TSA_REQUIRES(liveMutex) { return liveConnections == 0; }) ||
        std::chrono::steady_clock::now() >= deadline) {
      left = liveConnections;
      break;
    }
  }
  if (left != 0)
    IAXLOG(2, "Endpoint\t" << left << " connections still exist at shutdown");
  IAXLOG(16, "Endpoint\tIaxEndPoint destructor. Terminate the  transmitter, receiver, and incoming frame handler.");
  // The receiver goes first, so that no new frame is passed to the special packet handler or the
  // transmitter while they are taken down. The socket goes last, as the receiver and the
  // transmitter were both built with a reference to it.
  receiver.reset();
  specialPacketHandler->Wakeup();
  specialPacketHandler.reset();  // terminates and waits for its thread
  // Stopped before the pointer goes: a frame's retry timer may still be
  // calling WakeTransmitter() until then.
  if (transmitter != nullptr)
    transmitter->Stop();
  transmitter.reset();
  socket.reset();
}

void XambIAX2EndPoint::HoldNetworkReceive(bool held)
{
  // Remembered as well as passed on, so a hold set before Initialise, or kept across a second
  // Initialise, also applies to the receiver created there.
  receiveHeld = held;
  if (receiver != nullptr)
    receiver->SetHeld(held);
}

// May be called again to reopen the socket, for example on another port: the old receiver and
// transmitter are ended first, because they refer to the socket about to be replaced. Returns
// false after Shutdown and when listening fails; in the second case there is no socket, receiver
// or transmitter afterwards.
bool XambIAX2EndPoint::Initialise()
{
  if (specialPacketHandler == nullptr)
    return false;  // shut down
  receiver.reset();
  if (transmitter != nullptr)
    transmitter->Stop();
  transmitter.reset();

  mediaFormats = OpalMediaFormat::GetAllRegisteredMediaFormats();
  // Keeps the formats that have an IAX2 codec bit. The loop runs from the end because RemoveAt
  // moves later entries down, and a forward loop would skip the one after each removal.
  for (PINDEX i = mediaFormats.GetSize(); i-- > 0;)
    if (XambIAX2FullFrameProtocol::GetCodecBitValue(mediaFormats[i].GetName()) == 0)
      mediaFormats.RemoveAt(i);
  IAXLOG(128, "XambIAX2EndPoint\tInitialise()");
  {
    PWaitAndSignal lock(callNumberMutex);
    // Starts anywhere from 1 to 16000, inside the range NewIncomingCallNumber cycles through, so
    // numbering does not begin at the same value on each start.
    nextCallNumber = int32_t(PRandom::Number() % 16000) + 1;
  }

  socket = std::make_unique<PUDPSocket>(listenPort);
  IAXLOG(16, "XambIAX2EndPoint\tCreate Socket " << socket->GetPort());
  if (!socket->Listen(listenAddress, 0, listenPort, PUDPSocket::CanReuseAddress)) {
    IAXLOG(16, "Receiver\tFailed to listen for incoming connections on " << listenAddress << ":" << listenPort);
    IAXLOG(16, "Receiver\tFailed because the socket:::" << socket->GetErrorText());
    socket.reset();
    return false;
  }
  // Read back from the socket: if listenPort was 0, the system picked a free port, and this is
  // where its number becomes known.
  listenPort = socket->GetPort();
  IAXLOG(128, "Receiver\tYES.. Ready for incoming connections on " << listenAddress << ":" << listenPort);
  socket->SetOption(IP_TOS, typeOfService, IPPROTO_IP);
  SizeSocketBuffers();
  // Each thread starts once its object is whole.
  transmitter = std::make_unique<XambIAX2Transmit>(*this, *socket);
  transmitter->Resume();
  receiver = std::make_unique<XambIAX2Receiver>(*this, *socket);
  // Set before the thread is resumed, so that a held receiver does not read a datagram first.
  receiver->SetHeld(receiveHeld);
  IAXLOG(8, "XambIAX2Receiver(): Starting Thread");
  receiver->Resume();
  specialPacketHandler->Resume();
  return true;
}

// A size of zero or less leaves the system's default alone. A refused size is only logged, as the
// socket works without it. The size is read back because the system may grant something else than
// was asked; Linux, for one, caps the value and reports double.
void XambIAX2EndPoint::SizeSocketBuffers()
{
  struct Buffer {
    const char* name;
    int option;
    int asked;
  };
  for (const Buffer& b : {Buffer{"receive", SO_RCVBUF, receiveBufferSize}, Buffer{"send", SO_SNDBUF, sendBufferSize}}) {
    if (b.asked > 0 && !socket->SetOption(b.option, b.asked, SOL_SOCKET))
      IAXLOG(2, "XambIAX2EndPoint\tCould not set the socket's " << b.name << " buffer to " << b.asked << " bytes");
    int granted = 0;
    if (socket->GetOption(b.option, granted, SOL_SOCKET))
      IAXLOG(4,
             "XambIAX2EndPoint\tSocket " << b.name << " buffer: " << granted << " bytes granted (" << b.asked
                                         << " asked)");
  }
}

void XambIAX2EndPoint::SetNetworkTimeout(unsigned seconds)
{
  IAXLOG(8, "XambIAX2EndPoint::SetNetworkTimeout( " << seconds << " )");
  // This is a setting of the frame class, not of this object, so it is not limited to the frames
  // of one endpoint.
  XambIAX2FullFrame::SetNetworkTimeout(int(seconds));
}

void XambIAX2EndPoint::SetPassword(const PString& value)
{
  PWaitAndSignal lock(settingsMutex);
  password = value;
}

void XambIAX2EndPoint::SetBuiltInMediaKey(const PString& hexKey)
{
  PWaitAndSignal lock(settingsMutex);
  builtInMediaKey = hexKey;
}

PString XambIAX2EndPoint::GetLocalUserName() const
{
  PWaitAndSignal lock(settingsMutex);
  return localUserName;
}

PString XambIAX2EndPoint::GetLocalNumber() const
{
  PWaitAndSignal lock(settingsMutex);
  return localNumber;
}

PString XambIAX2EndPoint::GetPassword() const
{
  PWaitAndSignal lock(settingsMutex);
  return password;
}

void XambIAX2EndPoint::SetNextCallNumber(int n)
{
  // Stored as given, without a range check; it is the next number handed out, with 0x4000 then
  // added to it.
  PWaitAndSignal lock(callNumberMutex);
  nextCallNumber = n;
}

// Call numbers for incoming calls run from 1 to 16382 and then start at 1 again: after 16381 comes
// 16382, after that 1. The added 0x4000 puts them in an upper range, so 5 becomes 16389 and 16382
// becomes 32766, which still fits in 15 bits. Numbers are not checked against calls still using
// them after a full round.
int XambIAX2EndPoint::NewIncomingCallNumber()
{
  PWaitAndSignal lock(callNumberMutex);
  const int n = nextCallNumber;
  nextCallNumber = n + 1 >= 16383 ? 1 : n + 1;
  return n | 0x4000;
}

// Yields no key or one; the call number passed in plays no part. With an empty list,
// ProcessReceivedEthernetFrames drops an encrypted frame that belongs to no call.
PStringArray XambIAX2EndPoint::GetCandidateKeys(int)
{
  PStringArray keys;
  PWaitAndSignal lock(settingsMutex);
  if (!builtInMediaKey.IsEmpty())
    keys.AppendString(builtInMediaKey);
  return keys;
}

OpalMediaFormatList XambIAX2EndPoint::GetMediaFormats() const
{
  return mediaFormats;
}

void XambIAX2EndPoint::CopyLocalMediaFormats(OpalMediaFormatList& list) const
{
  for (const auto& format : mediaFormats) {
    IAXLOG(32, "copy local format " << format.GetName());
    list += format;
  }
}

// The order of the list decides: the first format with a codec bit wins, and later ones are not
// looked at. Returns 0 when the list is empty or none of its formats has a bit.
uint16_t XambIAX2EndPoint::GetPreferredCodec(const OpalMediaFormatList& formats) const
{
  IAXLOG(16, "preferred codecs are " << formats);
  for (const auto& format : formats) {
    const uint32_t bit = XambIAX2FullFrameProtocol::GetCodecBitValue(format.GetName());
    if (bit != 0) {
      IAXLOG(16, "EndPoint\tPreferred codec is  " << format.GetName());
      return uint16_t(bit);
    }
  }
  IAXLOG(16, "Preferred codec is empty");
  return 0;
}

uint16_t XambIAX2EndPoint::GetSupportedCodecs(const OpalMediaFormatList& formats) const
{
  IAXLOG(16, "Supported codecs are " << formats);
  // Formats without a codec bit add 0 and so leave the mask unchanged; two formats with bits 0x4
  // and 0x8 give 0xC.
  uint32_t mask = 0;
  for (const auto& format : formats) {
    IAXLOG(16, "Supported codec in opal is " << format.GetName());
    mask |= XambIAX2FullFrameProtocol::GetCodecBitValue(format.GetName());
  }
  IAXLOG(16, "Bitmask of codecs we support is 0x" << std::hex << mask << std::dec);
  return uint16_t(mask);
}

// ------------------------------------------------------------ calls

namespace {

// The key of an outgoing call in the endpoint's index: the peer's address
// and port with our call number, laid out like an ordinal token.
PUInt64 OutgoingCallKey(const PIPSocket::Address& address, int port, int ourCallNumber)
{
  XambIAX2Remote key;
  key.SetRemoteAddress(address);
  key.SetRemotePort(port);
  // The top bit is masked off so that a number gives the same key with or without it: 0x8005 and
  // 0x0005 both become 5. Storing, looking up and erasing all go through here and therefore agree.
  key.SetSourceCallNumber(ourCallNumber & 0x7FFF);
  return key.GetOrdinalToken();
}

}  // namespace

// Records where an outgoing call was sent, so that AddTranslationEntry can recognise the first
// reply. That reply cannot be found by its ordinal token, because the token contains a call number
// the peer has only just chosen. A later call with the same key overwrites the entry.
void XambIAX2EndPoint::OnOutgoingCallAddressed(const XambIAX2Remote& remote, const PString& connectionToken)
{
  const PUInt64 key = OutgoingCallKey(remote.RemoteAddress(), remote.RemotePort(), remote.SourceCallNumber());
  PWaitAndSignal lock(tokenTableMutex);
  outgoingCalls[key] = connectionToken;
}

// authData and encryptionInfo are handed to the new connection, and the callers release their own
// pointers for it. encryptionInfo is null for a clear call. The connection is in no table yet;
// adding it is up to the caller.
XambIAX2Connection* XambIAX2EndPoint::CreateConnection(OpalCall& call, const PString& token, void* userData,
                                                       const PString& remoteParty, AuthenticationData* authData,
                                                       EncryptionInfo* encryptionInfo)
{
  IAXLOG(4, "XambIAX2EndPoint::CreateConnection( call:" << call.GetToken() << ", conn:" << token << " )");
  auto* connection = new XambIAX2Connection(call, *this, token, userData, remoteParty);
  connection->Initialise(authData, encryptionInfo);
  return connection;
}

bool XambIAX2EndPoint::MakeConnection(OpalCall& call, const PString& party, void* userData)
{
  IAXLOG(32, "IaxEp\tTry to make iax2 call to " << XambIAX2RedactParty(party));
  IAXLOG(32,
         "IaxEp\tParty A=\"" << XambIAX2RedactParty(call.GetPartyA()) << "\"  and party B=\""
                             << XambIAX2RedactParty(call.GetPartyB()) << "\"");
  // A call that already has a party A came in from elsewhere, so nothing is dialled here and true
  // just lets it go on.
  if (!call.GetPartyA().IsEmpty()) {
    IAXLOG(16, "IaxEp\tWe are receving a call");
    return true;
  }
  const std::vector<PString> parts = XambIAX2SplitRemoteParty(party);
  if (parts[0] != "iax2") {
    IAXLOG(8,
           "XambIAX2EndPoint::MakeConnection(): "
               << "protocol(" << parts[0] << " != iax2");
    return false;
  }
  // Cuts the five characters of "iax2:", so "iax2:bob@host" becomes "bob@host".
  const PString remoteParty = party.Mid(5);

  IAXLOG(16, "OpalMan\tNow do dns resolution of " << parts[3] << " for an iax2 call");
  PIPSocket::Address ip;
  if (!PIPSocket::GetHostAddress(std::string(parts[3].c_str()), ip)) {
    IAXLOG(8, "Could not make a iax2 call to " << parts[3] << " as IP resolution failed");
    return false;
  }

  auto authData = std::make_unique<AuthenticationData>();
  if (!authData->ExtractAuthDataForOutgoingCall(parts[1])) {
    IAXLOG(8,
           "XambIAX2EndPoint::MakeConnection() - FAILED to extract authentication parameters from remote "
           "party string, NO connection created!");
    return false;
  }
  std::unique_ptr<EncryptionInfo> info;
  // The key is checked before a connection exists, so a media key that is not usable hex ends the
  // attempt with nothing to undo.
  if (authData->IsEncryptionEnabled()) {
    info = std::make_unique<EncryptionInfo>();
    if (!info->SetKeyFromHexString(authData->GetMediaKey())) {
      IAXLOG(8, "XambIAX2EndPoint::MakeConnection() - FAILED to setup EncryptionInfo");
      return false;
    }
  }

  // The counter keeps tokens apart when the same host is called twice: the endings are
  // OutgoingCall1, then OutgoingCall2. It goes up for each attempt that gets this far, whether or
  // not the call is ever answered.
  const PString token =
      "iax2:" + PString(ip.AsString()) + "OutgoingCall" + PString(PString::Signed, ++callsEstablished);
  XambIAX2Connection* connection =
      CreateConnection(call, token, userData, remoteParty, authData.release(), info.release());
  if (connection == nullptr) {
    IAXLOG(8, "XambIAX2EndPoint::MakeConnection() - FAILED to instantiate new connection");
    return false;
  }
  IAXLOG(4,
         "XambIAX2EndPoint::MakeConnection(): "
             << "Adding connection with token(" << connection->GetToken() << ") to list of active "
             << "connections...");
  // Has to come before SetUpConnection: a reply is matched by looking the connection up by token,
  // and it would not be found if it arrived before this entry was made.
  connectionsActive.SetAt(connection->GetToken(), connection);
  IAXLOG(16, "XambIAX2EndPoint::MakeConnection(): connectionsActive.GetSize() = " << connectionsActive.GetSize());

  // Dialling starts here only if this connection is the first of its call. Otherwise it is just
  // created and listed.
  PSafePtr<OpalConnection> first = call.GetConnection(0, PSafeReference);
  if (first != nullptr && &*first == connection)
    connection->SetUpConnection();
  return true;
}

void XambIAX2EndPoint::OnEstablished(OpalConnection& connection)
{
  IAXLOG(64, "Endpoint\tOnEstablished for " << connection);
  OpalEndPoint::OnEstablished(connection);
}

void XambIAX2EndPoint::OnReleased(OpalConnection& connection)
{
  IAXLOG(16, "XambIAX2EndPoint::OnReleased(): Releasing conn( '" << connection << "' )");
  auto* iax = dynamic_cast<XambIAX2Connection*>(&connection);
  if (iax != nullptr && iax->GetProcessor() != nullptr) {
    // This is the remote as seen from our side, with our number as source and the peer's as
    // destination. Received frames have these the other way round, which matters for the keys
    // below.
    const XambIAX2Remote r = iax->GetProcessor()->GetRemote();
    PUInt64 key = r.GetOrdinalToken();
    PWaitAndSignal lock(tokenTableMutex);
    if (xambIax2ConnectionsActive.count(key) != 0) {
      IAXLOG(16,
             "XambIAX2EndPoint::OnReleased(): ordinalKey(" << key << ") found "
                                                           << "in xambIax2ConnectionsActive");
    } else {
      IAXLOG(16,
             "XambIAX2EndPoint::OnReleased(): ordinalKey("
                 << key << ") not "
                 << "found in xambIax2ConnectionsActive, trying other key...");
      // Swaps the low 16 bits, where the call number sits, for the peer's number: a key ending in
      // 4005 with destination 0007 (both hex) ends in 0007 afterwards. That is the form of key
      // made from the peer's frames.
      key = (key & ~PUInt64(0xFFFF)) | PUInt64(r.DestCallNumber() & 0xFFFF);
    }
    IAXLOG(8,
           "XambIAX2EndPoint::OnReleased(): Removing connection with ordinalKey("
               << key << ") from xambIax2ConnectionsActive...");
    xambIax2ConnectionsActive.erase(key);
    IAXLOG(4, "XambIAX2EndPoint::OnReleased(DEBUG): xambIax2ConnectionsActive = " << xambIax2ConnectionsActive.size());
    IAXLOG(8, "XambIAX2EndPoint::OnReleased(): Removing translation entry with token(" << key << ")");
    xambIax2TokenTable.erase(key);
    // The token is compared too, since a later call may have taken over this key, and its entry
    // must stay.
    auto outgoing = outgoingCalls.find(OutgoingCallKey(r.RemoteAddress(), r.RemotePort(), r.SourceCallNumber()));
    if (outgoing != outgoingCalls.end() && outgoing->second == iax->GetToken())
      outgoingCalls.erase(outgoing);
  }
  if (iax != nullptr) {
    // Every route to the connection goes; let go of them outside the route
    // lock, as the last reference may go with them.
    std::vector<std::shared_ptr<const CallRoute>> gone;
    // Taken after gone is declared: locals are destroyed in reverse order, so the lock is released
    // before gone drops its references.
    TsaLockGuard routeLock(routeMutex);
    for (auto it = routes.begin(); it != routes.end();) {
      if (it->second->connection == iax) {
        gone.push_back(std::move(it->second));
        it = routes.erase(it);
      } else {
        ++it;
      }
    }
  }
  IAXLOG(16, "XambIAX2EndPoint::OnReleased(): Releasing Opal EndPoint...");
  OpalEndPoint::OnReleased(connection);
  IAXLOG(16, "XambIAX2EndPoint::OnReleased(): --------------------------------------");
  DumpConnectionTables();
}

// ------------------------------------------------------------ received frames

void XambIAX2EndPoint::IncomingEthernetFrame(std::unique_ptr<XambIAX2Frame> frame)
{
  IAXLOG(32, "XambIAX2EndPoint::IncomingEthernetFrame - got frame id = " << (frame ? frame->GetFrameId() : -1));
  ProcessReceivedEthernetFrames(std::move(frame));
}

// The route returned holds a reference to its connection, so the caller can go on using
// route->connection without the lock, even if OnReleased removes the route from the map meanwhile.
std::shared_ptr<const XambIAX2EndPoint::CallRoute> XambIAX2EndPoint::RouteForFrame(const XambIAX2Frame& frame)
{
  const PUInt64 token = frame.GetOrdinalToken();
  {
    TsaLockGuard lock(routeMutex);
    auto it = routes.find(token);
    if (it != routes.end())
      return it->second;
  }
  IAXLOG(16, "IAXEp\tCould not find matching connection for \"" << token << "\"");
  return nullptr;
}

// Makes frames with this ordinal go to the connection, replacing an earlier route if there is one.
// Returns false, with no route added, when the connection is being removed or has been released.
bool XambIAX2EndPoint::AddRoute(PUInt64 ordinal, XambIAX2Connection& connection)
{
  auto route = std::make_shared<CallRoute>();
  route->reference = PSafePtr<OpalConnection>(&connection, PSafeReference);
  if (route->reference == nullptr)
    return false;  // being removed: its frames find no call
  route->connection = &connection;
  // Declared before the lock so that it is destroyed after the unlock; the old route may hold the
  // last reference to its connection.
  std::shared_ptr<const CallRoute> replaced;
  TsaLockGuard lock(routeMutex);
  // Released (phase set before OnReleased takes this lock to drop its
  // routes): a route added now would never go.
  if (connection.GetPhase() >= OpalConnection::ReleasedPhase)
    return false;
  std::shared_ptr<const CallRoute>& slot = routes[ordinal];
  replaced = std::move(slot);
  slot = std::move(route);
  return true;
}

// Turns the first reply to an outgoing call into a route. The reply names our call number as its
// destination, which finds the call in outgoingCalls; its own ordinal then becomes the key for the
// frames that follow. Only full frames qualify, because IAX2 mini frames carry no destination call
// number. Returns true if a route was added, and the caller then looks it up again.
bool XambIAX2EndPoint::AddTranslationEntry(XambIAX2Frame* frame)
{
  if (!frame->IsFullFrame()) {
    IAXLOG(16, frame->GetOrdinalToken() << " is Not a FullFrame, so dont add a translation entry(return now) ");
    return false;
  }
  // A reply must come from where the NEW went, or another host could take
  // over (or clear) the call: the index is keyed by that address and port.
  const XambIAX2Remote& from = frame->GetRemoteInfo();
  PString connectionToken;
  {
    PWaitAndSignal lock(tokenTableMutex);
    auto it = outgoingCalls.find(OutgoingCallKey(from.RemoteAddress(), from.RemotePort(), from.DestCallNumber()));
    if (it != outgoingCalls.end())
      connectionToken = it->second;
  }
  if (connectionToken.IsEmpty()) {
    IAXLOG(16,
           "IAXEp\tNo outgoing call " << (from.DestCallNumber() & 0x7FFF) << " to " << from.RemoteAddress() << ":"
                                      << from.RemotePort());
    return false;
  }
  // tokenTableMutex has been released by now, so waiting for the connection's read-write lock does
  // not block users of the tables.
  PSafePtr<OpalConnection> connection = GetConnectionWithLock(connectionToken, PSafeReadWrite);
  auto* iax = connection != nullptr ? dynamic_cast<XambIAX2Connection*>(&*connection) : nullptr;
  if (iax == nullptr || iax->GetProcessor() == nullptr || !iax->IsOriginating())
    return false;
  const PUInt64 token = frame->GetOrdinalToken();
  IAXLOG(
      16,
      "Need to add translation for " << iax->GetCall().GetToken() << " (" << token << ") into token translation table");
  {
    PWaitAndSignal lock(tokenTableMutex);
    // The two maps hold different tokens under the same key: this one the token of the OPAL call,
    // the next one that of the connection.
    xambIax2TokenTable[token] = iax->GetCall().GetToken();
    xambIax2ConnectionsActive[token] = iax->GetToken();
  }
  return AddRoute(token, *iax);
}

// Tries the ordinal among the active connections first, then the call token stored for it, and, if
// there is none, the connection token carried by the frame. The last step serves frames we send,
// whose ordinal need not match one made from the peer's frames.
bool XambIAX2EndPoint::ConnectionForFrameIsAlive(const XambIAX2Frame& frame)
{
  const PUInt64 token = frame.GetOrdinalToken();
  PString callToken;
  {
    PWaitAndSignal lock(tokenTableMutex);
    if (xambIax2ConnectionsActive.count(token) != 0) {
      IAXLOG(8,
             "XambIAX2EndPoint::ConnectionForFrameIsAlive(): "
                 << "xambIax2ConnectionsActive.Contains(" << token << ")");
      return true;
    }
    auto it = xambIax2TokenTable.find(token);
    if (it != xambIax2TokenTable.end())
      callToken = it->second;
  }
  if (callToken.IsEmpty()) {
    // A frame we send carries its processor's call token (the connection
    // token); made only here, as it is text built for the frame.
    const PString textToken = const_cast<XambIAX2Frame&>(frame).GetConnectionToken();
    if (HasConnection(textToken)) {
      IAXLOG(64, "Found \"" << textToken << "\" in the connectionsActive table");
      return true;
    }
    IAXLOG(16,
           "XambIAX2EndPoint::ConnectionForFrameIsAlive(): No matching translation table entry token for '"
               << token << "' or '" << textToken << "'");
    return false;
  }
  // The table stores call tokens, so the manager is asked as well as the endpoint's own connection
  // list.
  if (HasConnection(callToken) || GetManager().HasCall(callToken)) {
    IAXLOG(8, "Found '" << callToken << "' in the connectionsActive table");
    return true;
  }
  IAXLOG(4, "ERR Could not find matching connection for '" << callToken << "' or '" << token << "'");
  return false;
}

void XambIAX2EndPoint::WakeTransmitter()
{
  // There is no transmitter before Initialise, after a failed one, or after Shutdown; the wake-up
  // is then dropped.
  if (transmitter)
    transmitter->Activate();
}

void XambIAX2EndPoint::ClearCallOfExpiredFrame(PUInt64, const PString& connectionToken)
{
  PSafePtr<OpalConnection> connection = GetConnectionWithLock(connectionToken, PSafeReadWrite);
  auto* iax = connection != nullptr ? dynamic_cast<XambIAX2Connection*>(&*connection) : nullptr;
  if (iax == nullptr)
    return;
  // NumCallEndReasons stands for "no reason set yet". A call that is already ending keeps its own
  // reason and is not cleared a second time.
  if (iax->GetCallEndReason() == OpalConnection::NumCallEndReasons) {
    IAXLOG(8, "Endpoint\tFull frame of " << connectionToken << " ran out of tries - clearing the call");
    iax->ClearCall(OpalConnection::EndedByOffline);
  }
}

// Tells whether some call not yet being released has exactly this address and port as its peer. It
// locks the connections one after another, so its cost grows with their number.
bool XambIAX2EndPoint::IsLiveCallPeer(const PIPSocket::Address& address, WORD port)
{
  for (const PString& key : GetAllConnections()) {
    PSafePtr<OpalConnection> connection = GetConnectionWithLock(key, PSafeReadOnly);
    auto* iax = connection != nullptr ? dynamic_cast<XambIAX2Connection*>(&*connection) : nullptr;
    if (iax == nullptr || iax->GetProcessor() == nullptr)
      continue;
    const XambIAX2Remote r = iax->GetProcessor()->GetRemote();
    if (r.RemoteAddress() == address && r.RemotePort() == int(port) && iax->GetPhase() < OpalConnection::ReleasingPhase)
      return true;
  }
  return false;
}

void XambIAX2EndPoint::ProcessReceivedEthernetFrames(std::unique_ptr<XambIAX2Frame> frame)
{
  if (frame == nullptr) {
    IAXLOG(8, "XambIAX2EndPoint::ProcessReceivedEthernetFrames(): Frame was NULL!");
    return;
  }
  IAXLOG(32, "Distrution\tNow try to find a home for " << frame->GetFrameId());
  std::shared_ptr<const CallRoute> route = RouteForFrame(*frame);
  // A full frame without a route may be the first reply to a call of ours; if AddTranslationEntry
  // confirms that, the second lookup finds the new route.
  if (route == nullptr && AddTranslationEntry(frame.get()))
    route = RouteForFrame(*frame);
  XambIAX2Connection* call = route != nullptr ? route->connection : nullptr;

  // The key the datagram is decrypted with: its call's (none for a clear
  // call), or for an encrypted frame of no call the candidate key that
  // opens it, which the NEW it must be then hands to its new call.
  std::unique_ptr<EncryptionInfo> newCallKey;
  const EncryptionInfo* key = nullptr;
  if (call != nullptr) {
    key = call->GetProcessor()->GetEncryptionInfo();
  } else if (frame->IsEncryptedFullFrame()) {
    IAXLOG(8, "Distribution\t Received encrypted frame without matching connection - could be a NEW");
    const PStringArray keys = GetCandidateKeys(frame->GetRemoteInfo().SourceCallNumber());
    newCallKey.reset(keys.IsEmpty() ? nullptr : frame->FindMatchingEncryptionKey(keys));
    if (newCallKey == nullptr) {
      IAXLOG(8, "Distribution\t Haven't found matching key - deleting frame!");
      return;
    }
    key = newCallKey.get();
  }

  // Decrypted and parsed here, once: what goes on is the one typed frame.
  std::unique_ptr<XambIAX2Frame> newFrame(frame->DecryptAndBuildFrame(key));
  frame.reset();
  if (call != nullptr) {
    // A frame that did not decrypt or parse is counted by its call.
    call->IncomingEthernetFrame(std::move(newFrame));
    return;
  }
  if (newFrame == nullptr) {
    IAXLOG(2, "Distribution\t BuildAppropriateFrameType unsuccessful - frame was deleted!");
    return;
  }
  // The key was found by trying candidates, not through a call, so nothing but a NEW is accepted
  // here. The key moves on with the frame and becomes the new call's key.
  if (newCallKey != nullptr) {
    if (!newFrame->IsFullFrame()) {
      IAXLOG(2, "Distribution\t BuildAppropriateFrameType did not return FullFrame - delete frame!");
      return;
    }
    if (!static_cast<XambIAX2FullFrame*>(newFrame.get())->IsNewFrame()) {
      IAXLOG(16, "Distribution\t FullFrame not a NEW - delete frame!");
      return;
    }
    IAXLOG(8, "Distribution\t just decrypted a NEW - initiating connection build");
    NewIncomingConnection(std::move(newFrame), std::move(newCallKey));
    return;
  }

  // From here on the frame is in clear and has no call. The checks run from special to general:
  // status query, ACK, registration, then NEW. What matches none of them is logged and dropped.
  if (XambIAX2IndependentProcessor::IsStatusQueryFrame(newFrame.get())) {
    IAXLOG(2, "Distribution\tthis frame is a  Status Query with no destination call" << newFrame->GetFrameId());
    specialPacketHandler->ProcessIncomingIAXFrame(std::move(newFrame));
    return;
  }
  if (!newFrame->IsFullFrame()) {
    IAXLOG(2, "Distribution\tNO matching connection for incoming ethernet frame Sorry" << newFrame->GetFrameId());
    return;
  }
  auto* full = static_cast<XambIAX2FullFrame*>(newFrame.get());
  if (full->IsAckFrame()) {
    IAXLOG(2, "Distribution\t***** it's an ACK " << newFrame->GetFrameId());
    // An ACK without a call can still answer a full frame the transmitter holds, so it is matched
    // there and goes no further.
    if (transmitter)
      transmitter->PurgeMatchingFullFrames(full);
    return;
  }
  if (full->GetFrameType() != iax2wire::iax2ProtocolType) {
    IAXLOG(2, "Distribution\tNO matching connection for incoming ethernet frame Sorry" << newFrame->GetFrameId());
    return;
  }
  if (XambIAX2IndependentProcessor::IsRegistrationFrame(full)) {
    IAXLOG(2,
           "Distribution\tframe " << newFrame->GetFrameId()
                                  << " belongs to registration procedure and is processed by SpecialPacketHandler");
    specialPacketHandler->ProcessIncomingIAXFrame(std::move(newFrame));
    return;
  }
  if (full->IsNewFrame()) {
    // encryptionRequired starts out true, so a NEW in clear is dropped without an answer unless
    // that setting has been changed.
    if (encryptionRequired) {
      IAXLOG(8, "Distribution\t Encryption Required! Rejected unencrypted incoming connection.");
      return;
    }
    NewIncomingConnection(std::move(newFrame), nullptr);
    return;
  }
  IAXLOG(2, "Distribution\t NO matching connection for incoming ethernet frame Sorry" << newFrame->GetFrameId());
}

void XambIAX2EndPoint::NewIncomingConnection(std::unique_ptr<XambIAX2Frame> frame, std::unique_ptr<EncryptionInfo> info)
{
  const PUInt64 ordinal = frame->GetOrdinalToken();
  const PString textToken = frame->GetConnectionToken();
  IAXLOG(16, "XambIAX2\tWe have received a NEW request from ordinalToken(" << ordinal << ")");
  // A peer repeats its NEW until it is answered. The repeat has the same connection token, so it
  // is dropped here before a call number is used up or a second call is created.
  if (HasConnection(textToken)) {
    IAXLOG(4, "XambIAX2\thave received a duplicate new packet from " << ordinal);
    return;
  }
  auto authData = std::make_unique<AuthenticationData>();
  if (!authData->SetSrcCallNbr(true, NewIncomingCallNumber())) {
    IAXLOG(2, "XambIAX2EndPoint::NewIncomingConnection(): Internal ERROR: generated srcCallNbr could not be set!");
    return;
  }
  IAXLOG(16,
         "XambIAX2EndPoint::NewIncomingConnection(): Creating connection for ordinalToken("
             << ordinal << "), connToken(" << textToken << ")");
  // The call stays in its set-up until this returns: a clear from another
  // thread meanwhile (every call hung up at exit) is finished then, with the
  // connection in the table, and cannot delete the call under it.
  OpalManager::CallSetUp call(GetManager());
  if (!call)
    return;
  XambIAX2Connection* connection =
      CreateConnection(*call.Get(), textToken, nullptr, textToken, authData.release(), info.release());
  if (connection == nullptr) {
    IAXLOG(2,
           "XambIAX2EndPoint::NewIncomingConnection():Failed to create XambIAX2Connection for NEW request from "
               << ordinal);
    call->Clear();
    return;
  }
  // The order matters: the connection must be in this table before GetConnectionWithLock below can
  // find it, and its route is added before the NEW is processed, so that the peer's next frames
  // reach it.
  connectionsActive.SetAt(connection->GetToken(), connection);
  IAXLOG(8, "XambIAX2EndPoint::NewIncomingConnection(): connectionsActive.GetSize() = " << connectionsActive.GetSize());
  {
    PWaitAndSignal lock(tokenTableMutex);
    xambIax2ConnectionsActive[ordinal] = connection->GetToken();
  }
  AddRoute(ordinal, *connection);
  // Held until the end of the method, so the connection stays locked and in existence while it is
  // set up and given its first frame.
  PSafePtr<OpalConnection> locked = GetConnectionWithLock(connection->GetToken(), PSafeReadWrite);
  if (locked == nullptr) {
    IAXLOG(4,
           "XambIAX2EndPoint::NewIncomingConnection(): Failed to retrieve "
               << "XambIAX2Connection PSafePtr");
    return;
  }
  // Comes before the NEW is delivered, so the connection has been told it is an incoming one when
  // it handles that frame.
  connection->OnIncomingConnection();
  connection->IncomingEthernetFrame(std::move(frame));
  DumpConnectionTables();
}

// Entries are made by AddTranslationEntry for answered outgoing calls; incoming calls are entered
// in the other map and are not counted here.
PINDEX XambIAX2EndPoint::GetTranslationCount() const
{
  PWaitAndSignal lock(tokenTableMutex);
  return PINDEX(xambIax2TokenTable.size());
}

// ------------------------------------------------------------ reports

void XambIAX2EndPoint::OnCallStatistics(int kind, XambIAX2Connection& connection, XambIAX2ConnectionProcessor& p)
{
  IAXLOG(16, "Transmit Stats for : " << connection.GetToken());
  // For a kind other than 0 the heading above is all that gets logged.
  if (kind != 0)
    return;
  const auto tx = p.GetSendTiming();
  const auto rx = p.GetReceiveTiming();
  IAXLOG(16, "\tpacketsSent:        " << p.GetAudioFramesSent());
  IAXLOG(16, "\toctetsSent:         " << p.GetOctetsSent());
  IAXLOG(16, "\taverageSendTime:    " << tx.avgTime);
  IAXLOG(16, "\tmaximumSendTime:    " << tx.maxTime);
  IAXLOG(16, "\tminimumSendTime:    " << tx.minTime);
  IAXLOG(16, "\nReceiveStats:");
  IAXLOG(16, "\tpacketsRecvd:       " << p.GetAudioFramesReceived());
  IAXLOG(16, "\toctetsRcvd:         " << p.GetOctetsReceived());
  IAXLOG(16, "\tpacketsLost:        " << p.GetPacketsLost());
  IAXLOG(16, "\tpacketsOutOfOrder:  " << p.GetPacketsOutOfOrder());
  IAXLOG(16, "\tpacketsTooLate:     " << p.GetPacketsTooLate());
  IAXLOG(16, "\taverageRcvdTime:    " << rx.avgTime);
  IAXLOG(16, "\tmaximumRcvdTime:    " << rx.maxTime);
  IAXLOG(16, "\tminimumRcvdTime:    " << rx.minTime);
  IAXLOG(16, "\taverageJitter(mics):" << p.GetJitter());
  IAXLOG(16, "\tmaxJitter(ms):      " << p.GetMaxJitter());
  IAXLOG(16, "Recovery Stats --------------");
  IAXLOG(16, "\tnot received packets:       " << p.GetNotReceivedPackets());
  IAXLOG(16, "\t1st level recovery retries: " << p.GetFirstLevelRecoveryRetries());
  IAXLOG(16, "\t2nd level recovery retries: " << p.GetSecondLevelRecoveryRetries());
  IAXLOG(16, "\t1st level recovered packets:" << p.GetFirstLevelRecoveredPackets());
  IAXLOG(16, "\t2nd level recovered packets:" << p.GetSecondLevelRecoveredPackets());
  IAXLOG(16,
         "\trecovered packets:          " << (p.GetFirstLevelRecoveredPackets() + p.GetSecondLevelRecoveredPackets()));
  IAXLOG(16, "\tfinally lost packets:       " << p.GetPacketsLost());
  IAXLOG(16, "\tpacket seq out of order:    " << p.GetPacketsOutOfOrder());
}

void XambIAX2EndPoint::DumpConnectionTables()
{
  // Leaves early at low trace levels, because the dump below locks the connections in turn and
  // builds a long text.
  if (PTrace::GetLevel() < 3)
    return;
  const std::string rule(70, '-');
  std::ostringstream s;
  s << ">>====================================================================\n";
  const PStringList tokens = GetAllConnections();
  s << "-------[ connectionsActive(" << tokens.GetSize() << ") ]-------\n";
  if (tokens.IsEmpty())
    s << "    [ NO IAX2 CONNECTIONS ]\n";
  PINDEX index = 0;
  for (const PString& key : tokens) {
    PSafePtr<OpalConnection> connection = GetConnectionWithLock(key, PSafeReadOnly);
    auto* iax = connection != nullptr ? dynamic_cast<XambIAX2Connection*>(&*connection) : nullptr;
    // A connection can disappear between listing the tokens and locking it. It is shown as NULL,
    // and the index still advances, so the numbers keep matching positions in the list.
    if (iax == nullptr || iax->GetProcessor() == nullptr)
      s << "  connectionsActive[X]: NULL!!\n";
    else
      s << "  connectionsActive[" << index << "]: "
        << "token('" << key << "'), user(" << iax->GetProcessor()->GetReceivedUserId() << ":'"
        << iax->GetProcessor()->GetReceivedUserName() << "')\n";
    ++index;
  }
  s << rule << "\n";
  // Taken only after the loop over the connections, so that no connection lock is waited for while
  // the tables are locked.
  PWaitAndSignal lock(tokenTableMutex);
  s << "-------[ xambIax2TokenTable(" << xambIax2TokenTable.size() << ") ]-------\n";
  if (xambIax2TokenTable.empty())
    s << "    [ NO IAX2 CONNECTIONS ]\n";
  index = 0;
  for (const auto& entry : xambIax2TokenTable)
    s << "  xambIax2TokenTable[" << index++ << "]: "
      << "key(" << entry.first << "), data('" << entry.second << "')\n";
  s << rule << "\n";
  s << "-------[ xambIax2ConnectionsActive(" << xambIax2ConnectionsActive.size() << ") ]-------\n";
  if (xambIax2ConnectionsActive.empty())
    s << "    [ NO IAX2 CONNECTIONS ]\n";
  index = 0;
  for (const auto& entry : xambIax2ConnectionsActive)
    s << "  xambIax2ConnectionsActive[" << index++ << "]: "
      << "token(" << entry.second << ")\n";
  s << "====================================================================<<";
  IAXLOG(8, s.str());
}
