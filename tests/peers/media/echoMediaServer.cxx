#include <peers/echoMediaServer.h>

#include <mediaengine/loopEndpoint.h>
#include <mediaengine/mediaPatch.h>
#include <mediaengine/pelmarinOpalManager.h>

#include <codecs/pcmFormats.h>
#include <iax2/calls/iax2MediaStream.h>
#include <ivp/ivpFrameManip.h>

#include <opal/call.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>

namespace peers {

namespace {

// The IAX2 stream's jitter buffer answers a read at once, with nothing when
// no packet is due. Such an empty read must not reach the decoder (it would
// conceal a lost frame and upset its state, and bury the echo in silence):
// the patch waits for the next packet, for 200 ms at most.
class Patch : public XambOpalMediaPatch {
 public:
  using XambOpalMediaPatch::XambOpalMediaPatch;
  void FilterFrame(RTP_DataFrame& frame, const OpalMediaFormat& format) override
  {
    OpalMediaStream& source = GetSource();
    if (dynamic_cast<OpalXambIAX2MediaStream*>(&source) != nullptr && format == source.GetMediaFormat()) {
      for (int wait = 0; frame.GetPayloadSize() == 0 && wait < 100; ++wait) {
        PThread::Sleep(PTimeInterval(2));
        frame.SetPayloadSize(source.GetDataSize());
        if (!source.ReadPacket(frame))
          break;
      }
    }
    XambOpalMediaPatch::FilterFrame(frame, format);
  }
};

}  // namespace

// Hands the established and released IAX2 calls to the data endpoint, as the
// panel's manager does. Every audio payload on the network starts with the
// IVP header: the patches read with room for it, take it off the decoded
// samples before the loop-back queue and put the talker's header back in
// front of the echoed samples before they are encoded.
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
  OpalMediaPatch* CreateMediaPatch(OpalMediaStream& source) override
  {
    auto* patch = new Patch(source);
    if (dynamic_cast<OpalXambIAX2MediaStream*>(&source) != nullptr) {
      source.SetDataSize(source.GetDataSize() + kIvpPayloadHeaderSize);
      patch->AddFilter(PNotifier([this](PObject& frame, INT) {
                         auto& data = static_cast<RTP_DataFrame&>(frame);
                         XambIvpFrameManip header;
                         if (!header.StripHeader(data))
                           return;
                         talker = header.GetUserId();
                       }),
                       GetOpalPCM16KHZ());
    } else if (dynamic_cast<LoopMediaStream*>(&source) != nullptr) {
      // The loop-back queue answers at once (silence when empty): the echo
      // is sent in real time, one packet per its length of samples.
      auto next = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
      patch->AddFilter(PNotifier([this, next](PObject& frame, INT) {
                         auto& data = static_cast<RTP_DataFrame&>(frame);
                         *next += std::chrono::microseconds(data.GetPayloadSize() * 1000 / 32);  // 16 kHz, 16 bits
                         std::this_thread::sleep_until(*next);
                         XambIvpFrameManip header;
                         header.SetUserId(talker);
                         header.AddHeader(data);
                       }),
                       GetOpalPCM16KHZ());
    }
    return patch;
  }
  explicit Manager(std::unique_ptr<Iax2DataEndpoint> endpoint)
      : data(endpoint != nullptr ? std::move(endpoint) : std::make_unique<Iax2DataEndpoint>())
  {}
  void OnEstablished(OpalConnection& connection) override
  {
    if (auto* iax2 = dynamic_cast<XambIAX2Connection*>(&connection))
      data->OnEstablished(iax2);
    OpalManager::OnEstablished(connection);
  }
  void OnReleased(OpalConnection& connection) override
  {
    if (auto* iax2 = dynamic_cast<XambIAX2Connection*>(&connection))
      data->OnReleased(iax2);
    OpalManager::OnReleased(connection);
  }
  std::unique_ptr<Iax2DataEndpoint> data;
  std::atomic<uint64_t> talker{0};  // the user id of the last received payload
};

// The IAX2 endpoint with its candidate keys from the key source, when one
// is set.
class EchoMediaServer::Endpoint : public XambIAX2EndPoint {
 public:
  using XambIAX2EndPoint::XambIAX2EndPoint;
  ~Endpoint() override { Shutdown(); }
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
  // No prefill: a standing queue of it would delay every echo.
  new LoopEndpoint(*manager, "lo", 0);
  iax->SetBuiltInMediaKey(mediaKey);
  iax->SetEncryptionRequired(true);
  iax->SetListenPort(0);
  manager->AddRouteEntry("iax2:.* = lo:<da>");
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
  if (!manager->SetUpCall("lo:echo", iax2Party, token))
    return PString();
  return token;
}

}  // namespace peers
