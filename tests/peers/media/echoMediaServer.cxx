#include <peers/echoMediaServer.h>
#include <peers/heldFrameQueue.h>

#include <mediaengine/instantAnswerConnection.h>
#include <mediaengine/pelmarinOpalManager.h>

#include <iax2/calls/iax2AudioSink.h>
#include <iax2/calls/iax2MediaStream.h>
#include <iax2/iax2MiniFrame.h>

#include <opal/call.h>
#include <opal/endpoint.h>
#include <opal/mediastrm.h>
#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <basekit/fcLogger.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace peers {

namespace {

using Clock = HeldFrameQueue::Clock;

// Room for any audio payload one datagram carries.
constexpr PINDEX kMaxPayload = 1500;

// The time one packet of the format plays: its frame time by its frames per
// packet (20 ms when the format does not say).
Clock::duration PacketTime(const OpalMediaFormat& format)
{
  const unsigned rate = format.GetClockRate();
  const unsigned frameMs = rate >= 1000 ? format.GetFrameTime() / (rate / 1000) : 0;
  const long perPacket = std::max(format.GetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption(), 1), 1L);
  const unsigned ms = frameMs * static_cast<unsigned>(perPacket);
  return std::chrono::milliseconds(ms > 0 ? ms : 20);
}

// Reads one payload of a queue into a read of the patch; false once the
// queue is closed.
bool ReadQueued(HeldFrameQueue& queue, BYTE* data, PINDEX size, PINDEX& length)
{
  std::vector<uint8_t> payload;
  if (!queue.Pop(payload))
    return false;
  length = std::min<PINDEX>(size, static_cast<PINDEX>(payload.size()));
  if (length > 0)
    std::memcpy(data, payload.data(), static_cast<size_t>(length));
  return true;
}

// The received audio of a call, in place of the IAX2 stream's jitter
// buffer: the connection's audio sink, which holds every received payload
// (IVP header and coded audio as they came) for the jitter minimum and hands
// it to the patch at the call's packet time.
class HeldAudioSource : public OpalMediaStream, public XambIAX2AudioSink {
  PCLASSINFO(HeldAudioSource, OpalMediaStream)

 public:
  HeldAudioSource(const OpalMediaFormat& format, unsigned sessionID, XambIAX2Connection& owner, Clock::duration hold)
      : OpalMediaStream(format, sessionID, true), queue(hold, PacketTime(format)), connection(&owner)
  {
    OpalMediaStream::SetDataSize(kMaxPayload);
  }
  ~HeldAudioSource() override { Detach(); }

  bool Open() override
  {
    if (!OpalMediaStream::Open())
      return false;
    TsaLockGuard lock(connectionLock);
    if (connection != nullptr)
      connection->SetAudioSink(this);
    return true;
  }
  bool Close() override
  {
    Detach();
    return OpalMediaStream::Close();
  }
  // Withdraws from the connection (after a delivery in progress) and ends
  // the reads; nothing reaches the stream afterwards.
  void Detach()
  {
    XambIAX2Connection* owner = nullptr;
    {
      TsaLockGuard lock(connectionLock);
      owner = connection;
      connection = nullptr;
    }
    if (owner != nullptr)
      owner->RemoveAudioSink(this);
    queue.Close();
  }

  bool ReadData(BYTE* data, PINDEX size, PINDEX& length) override
  {
    if (const char* refused = SourceReadRefusal(*this, length)) {
      PTRACE(4, "EchoMedia\t" << refused);
      return false;
    }
    return ReadQueued(queue, data, size, length);
  }
  bool SetDataSize(PINDEX size) override { return OpalMediaStream::SetDataSize(std::max(size, kMaxPayload)); }
  bool IsSynchronous() const override { return true; }  // the queue paces the reads

  void WriteAudioFrame(std::unique_ptr<XambIAX2MiniFrame> frame) override
  {
    const Clock::time_point arrival = Clock::now();
    if (frame == nullptr || frame->GetMediaDataSize() <= 0)
      return;  // nothing to echo
    const PINDEX size = frame->GetMediaDataSize();
    if (size > kMaxPayload) {
      PTRACE(2, "EchoMedia\tAudio payload of " << size << " bytes dropped");
      return;
    }
    queue.Push(frame->GetMediaDataPointer(), static_cast<size_t>(size), arrival);
  }
  XambIAX2ReceiveStatistics GetReceiveStatistics() override
  {
    XambIAX2ReceiveStatistics statistics;
    statistics.aux1 = static_cast<uint32_t>(queue.Dropped());
    return statistics;
  }

 private:
  HeldFrameQueue queue;
  TsaMutex connectionLock;
  XambIAX2Connection* connection TSA_GUARDED_BY(connectionLock);  // null once detached
};

// The server's IAX2 calls: received audio goes to a HeldAudioSource, held
// for the manager's minimum jitter delay.
class EchoIax2Connection : public XambIAX2Connection {
  PCLASSINFO(EchoIax2Connection, XambIAX2Connection)

 public:
  using XambIAX2Connection::XambIAX2Connection;
  // The held source withdraws while the connection can still take it back.
  ~EchoIax2Connection() override
  {
    for (OpalMediaStream* stream : mediaStreams.Snapshot())
      if (auto* held = dynamic_cast<HeldAudioSource*>(stream))
        held->Detach();
  }
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& format, unsigned sessionID, bool isSource) override
  {
    if (!isSource || sessionID != OpalMediaFormat::DefaultAudioSessionID)
      return XambIAX2Connection::CreateMediaStream(format, sessionID, isSource);
    const Clock::duration hold = std::chrono::milliseconds(GetEndPoint().GetManager().GetMinAudioJitterDelay());
    return new HeldAudioSource(format, sessionID, *this, hold);
  }
};

// The far party of the server's calls ("echo"): what its sink is given, its
// source hands back at once, in the format of the other party, so no codec
// touches the audio.
class EchoPartyStream : public OpalMediaStream {
  PCLASSINFO(EchoPartyStream, OpalMediaStream)

 public:
  EchoPartyStream(const OpalMediaFormat& format, unsigned sessionID, bool isSource,
                  std::shared_ptr<HeldFrameQueue> shared)
      : OpalMediaStream(format, sessionID, isSource), queue(std::move(shared))
  {
    OpalMediaStream::SetDataSize(kMaxPayload);
  }
  ~EchoPartyStream() override { Close(); }

  bool Close() override
  {
    queue->Close();
    return OpalMediaStream::Close();
  }
  bool ReadData(BYTE* data, PINDEX size, PINDEX& length) override
  {
    length = 0;
    return IsSource() && IsOpen() && ReadQueued(*queue, data, size, length);
  }
  bool WriteData(const BYTE* data, PINDEX length, PINDEX& written) override
  {
    written = 0;
    if (IsSource() || !IsOpen())
      return false;
    if (data != nullptr && length > 0)
      queue->Push(data, static_cast<size_t>(length), Clock::now());
    written = length;
    return true;
  }
  bool SetDataSize(PINDEX size) override { return OpalMediaStream::SetDataSize(std::max(size, kMaxPayload)); }
  bool IsSynchronous() const override { return false; }

 private:
  std::shared_ptr<HeldFrameQueue> queue;
};

const InstantAnswerConnection::LogTexts kEchoTexts = {
    "EchoParty: SetUpConnection",
    "EchoParty\tAcceptIncoming()",
    "EchoParty: InitiateCall",
    "EchoParty\tOutgoing call routed to ",
    16,
    "EchoParty: OnIncomingConnection from (",
    "EchoParty: SetAlerting(",
    "EchoParty\tSetConnected()",
    "EchoParty: OnOpenMediaStream",
    "EchoParty: OnRelease",
};

class EchoPartyConnection : public InstantAnswerConnection {
  PCLASSINFO(EchoPartyConnection, InstantAnswerConnection)

 public:
  EchoPartyConnection(OpalCall& call, OpalEndPoint& endpoint, const PString& token)
      : InstantAnswerConnection(call, endpoint, token, kEchoTexts),
        queue(std::make_shared<HeldFrameQueue>(Clock::duration::zero(), Clock::duration::zero()))
  {}
  // The formats of the call's other party: the audio passes in the format
  // it came in.
  OpalMediaFormatList GetMediaFormats() const override
  {
    PSafePtr<OpalConnection> other = GetCall().GetOtherPartyConnection(*this);
    return other != nullptr ? other->GetMediaFormats() : OpalMediaFormatList();
  }
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& format, unsigned sessionID, bool isSource) override
  {
    if (sessionID != OpalMediaFormat::DefaultAudioSessionID)
      return OpalConnection::CreateMediaStream(format, sessionID, isSource);
    return new EchoPartyStream(format, sessionID, isSource, queue);
  }

 private:
  std::shared_ptr<HeldFrameQueue> queue;  // from the sink to the source
};

class EchoPartyEndpoint : public OpalEndPoint {
  PCLASSINFO(EchoPartyEndpoint, OpalEndPoint)

 public:
  explicit EchoPartyEndpoint(OpalManager& manager) : OpalEndPoint(manager, "echo", CanTerminateCall) {}
  bool MakeConnection(OpalCall& call, const PString& party, void*) override
  {
    const PString token = party + ":" + PString(PString::Signed, ++count);
    auto* connection = new EchoPartyConnection(call, *this, token);
    connectionsActive.SetAt(token, connection);
    if (!call.IsClearing() && call.GetConnection(0, PSafeReference) == connection)
      connection->InitiateCall();
    return true;
  }
  // Each call's formats come from its other party.
  OpalMediaFormatList GetMediaFormats() const override { return OpalMediaFormatList(); }

 private:
  std::atomic<int> count{0};
};

}  // namespace

// Hands the established and released IAX2 calls to the data endpoint, as the
// panel's manager does.
class EchoMediaServer::Manager : public OpalManager {
 public:
  // Packets of as many frames as the panel sends (its rule for the codec at 20 ms).
  void AdjustMediaFormats(const OpalConnection& connection, OpalMediaFormatList& formats) const override
  {
    OpalManager::AdjustMediaFormats(connection, formats);
    auto* iax2 = dynamic_cast<XambIAX2Connection*>(const_cast<OpalConnection*>(&connection));
    if (iax2 == nullptr)
      return;
    const OpalMediaFormatList local = iax2->GetLocalFormats();
    if (!local.IsEmpty())
      iax2->SetFirstLocalFormatFramesPerPacket(
          static_cast<unsigned>(CPelmarinOpalManager::FramesPerPacket(local[0].GetName(), 20)));
  }
  explicit Manager(std::unique_ptr<Iax2DataEndpoint> endpoint)
      : data(endpoint != nullptr ? std::move(endpoint) : std::make_unique<Iax2DataEndpoint>())
  {}
  void OnEstablished(OpalConnection& connection) override
  {
    if (auto* iax2 = dynamic_cast<XambIAX2Connection*>(&connection)) {
      data->OnEstablished(iax2);
      const std::string token = static_cast<const char*>(iax2->GetToken());
      size_t up = 0;
      {
        TsaLockGuard guard(callsLock);
        callsUp.insert(token);
        up = callsUp.size();
      }
      FCLOG(2, "[PEER][MEDIA]call " << token << " established; calls up: " << up);
    }
    OpalManager::OnEstablished(connection);
  }
  void OnReleased(OpalConnection& connection) override
  {
    if (auto* iax2 = dynamic_cast<XambIAX2Connection*>(&connection)) {
      data->OnReleased(iax2);
      const std::string token = static_cast<const char*>(iax2->GetToken());
      bool wasUp = false;
      size_t up = 0;
      {
        TsaLockGuard guard(callsLock);
        wasUp = callsUp.erase(token) != 0;
        up = callsUp.size();
        if (wasUp)
          endReasons.push_back(static_cast<int>(iax2->GetCallEndReason()));
      }
      if (wasUp)
        FCLOG(2,
              "[PEER][MEDIA]call " << token << " ended (reason " << static_cast<int>(iax2->GetCallEndReason())
                                   << "); calls up: " << up);
    }
    OpalManager::OnReleased(connection);
  }
  size_t CallsUp()
  {
    TsaLockGuard guard(callsLock);
    return callsUp.size();
  }
  std::vector<int> EndReasons()
  {
    TsaLockGuard guard(callsLock);
    return endReasons;
  }
  std::unique_ptr<Iax2DataEndpoint> data;

 private:
  // The IAX2 calls established and not released yet, by token.
  TsaMutex callsLock;
  std::set<std::string> callsUp TSA_GUARDED_BY(callsLock);
  // The end reasons of the calls that were established, as they ended.
  std::vector<int> endReasons TSA_GUARDED_BY(callsLock);
};

// The IAX2 endpoint with its candidate keys from the key source, when one
// is set.
class EchoMediaServer::Endpoint : public XambIAX2EndPoint {
 public:
  using XambIAX2EndPoint::XambIAX2EndPoint;
  ~Endpoint() override { Shutdown(); }
  XambIAX2Connection* CreateConnection(OpalCall& call, const PString& token, void* userData, const PString& remoteParty,
                                       AuthenticationData* authData, EncryptionInfo* encryptionInfo) override
  {
    auto* connection = new EchoIax2Connection(call, *this, token, userData, remoteParty);
    connection->Initialise(authData, encryptionInfo);
    return connection;
  }
  PStringArray GetCandidateKeys(int sourceCallNumber) override
  {
    if (!keys)
      return XambIAX2EndPoint::GetCandidateKeys(sourceCallNumber);
    return keys(sourceCallNumber);
  }
  KeySource keys;  // set before the endpoint starts
};

EchoMediaServer::EchoMediaServer(const PString& mediaKey, std::unique_ptr<Iax2DataEndpoint> data)
    : manager(std::make_unique<Manager>(std::move(data)))
{
  iax = new Endpoint(*manager);
  new EchoPartyEndpoint(*manager);
  SetJitterMinimum(kDefaultJitterMinimum);
  iax->SetBuiltInMediaKey(mediaKey);
  iax->SetEncryptionRequired(true);
  iax->SetListenPort(0);
  manager->AddRouteEntry("iax2:.* = echo:<da>");
}

EchoMediaServer::~EchoMediaServer()
{
  manager->ClearAllCalls();
  manager->WaitForAllCallsCleared(PTimeInterval(0, 10));
  // Hang-ups still being retried end before the endpoint goes.
  iax->Shutdown();
}

OpalManager& EchoMediaServer::GetManager()
{
  return *manager;
}

Iax2DataEndpoint& EchoMediaServer::GetDataEndpoint()
{
  return *manager->data;
}

size_t EchoMediaServer::CallsUp() const
{
  return manager->CallsUp();
}

std::vector<int> EchoMediaServer::EndReasons() const
{
  return manager->EndReasons();
}

void EchoMediaServer::SetJitterMinimum(unsigned milliseconds)
{
  manager->SetAudioJitterDelay(milliseconds, std::max(milliseconds, manager->GetMaxAudioJitterDelay()));
}

unsigned EchoMediaServer::GetJitterMinimum() const
{
  return manager->GetMinAudioJitterDelay();
}

void EchoMediaServer::SetKeySource(KeySource source)
{
  static_cast<Endpoint*>(iax)->keys = std::move(source);
}

bool EchoMediaServer::Start()
{
  return iax->Initialise();
}

PSafePtr<XambIAX2Connection> EchoMediaServer::Connection() const
{
  for (const PString& token : iax->GetAllConnections()) {
    PSafePtr<OpalConnection> c = iax->GetConnectionWithLock(token, PSafeReference);
    if (auto* x = dynamic_cast<XambIAX2Connection*>(c.GetObject()))
      return PSafePtr<XambIAX2Connection>(x, PSafeReference);
  }
  return PSafePtr<XambIAX2Connection>();
}

bool EchoMediaServer::IsLinkUp() const
{
  PSafePtr<XambIAX2Connection> call = Connection();
  if (call == nullptr)
    return false;
  PSafePtr<CDataConnection> link = manager->data->GetConnectionWithLock(call->GetToken(), PSafeReference);
  return link != nullptr && link->IsConnected();
}

PString EchoMediaServer::Call(const PString& iax2Party)
{
  PString token;
  if (!manager->SetUpCall("echo:call", iax2Party, token))
    return PString();
  return token;
}

}  // namespace peers
