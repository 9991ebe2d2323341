#include <mediaengine/pelmarinConnection.h>
#include <mediaengine/pelmarinEndPoint.h>
#include <mediaengine/pelmarinMediaStream.h>

#include <keystation/config.h>

#include <iax2/iax2MiniFrame.h>
#include <opal/call.h>
#include <opal/manager.h>
#include <ptlib/timer.h>
#include <ptlib/trace.h>

#include <cstring>

// ------------------------------------------------------------ endpoint

PelmarinEndPoint::PelmarinEndPoint(OpalManager& manager) : XambIAX2EndPoint(manager) {}

PelmarinEndPoint::~PelmarinEndPoint()
{
  Shutdown();
}

XambIAX2Connection* PelmarinEndPoint::CreateConnection(OpalCall& call, const PString& token, void* userData,
                                                       const PString& remoteParty, AuthenticationData* authData,
                                                       EncryptionInfo* encryptionInfo)
{
  auto* connection = new PelmarinConnection(call, *this, token, userData, remoteParty);
  connection->Initialise(authData, encryptionInfo);
  return connection;
}

void PelmarinEndPoint::OnCallStatistics(int kind, XambIAX2Connection& connection,
                                        XambIAX2ConnectionProcessor& processor)
{
  PTRACE(3, "Getting statistics for connection: " << connection.GetToken());
  PTRACE(3, "Packet received: " << processor.GetAudioFramesReceived());
  if (auto* sink = dynamic_cast<ICallStatisticsSink*>(&GetManager()))
    sink->UpdateCallStatistics(kind, connection.GetToken(), processor);
}

// ------------------------------------------------------------ connection processor

PelmarinConnectionProcessor::PelmarinConnectionProcessor(XambIAX2ProcessorHost& endpoint)
    : XambIAX2ConnectionProcessor(endpoint)
{}

PelmarinConnectionProcessor::~PelmarinConnectionProcessor() = default;

void PelmarinConnectionProcessor::SetAudioProcessor(PelmarinAudioProcessor* processor)
{
  PWaitAndSignal guard(audioProcessorMutex);
  audioProcessor = processor;
}

void PelmarinConnectionProcessor::RemoveAudioProcessor(PelmarinAudioProcessor* processor)
{
  PWaitAndSignal guard(audioProcessorMutex);
  if (audioProcessor == processor)
    audioProcessor = nullptr;
}

bool PelmarinConnectionProcessor::HasAudioProcessor()
{
  PWaitAndSignal guard(audioProcessorMutex);
  return audioProcessor != nullptr;
}

void PelmarinConnectionProcessor::ProcessIncomingAudioFrame(std::unique_ptr<XambIAX2MiniFrame> frame)
{
  if (frame == nullptr)
    return;
  PTRACE(5, "PelmarinConnectionProcessor::ProcessIncomingAudioFrame - entered frameId = " << frame->GetFrameId());
  const unsigned received = ++audioFramesReceived;
  octetsReceived += static_cast<unsigned>(std::max<PINDEX>(0, frame->GetMediaDataSize()));
  const PInt64 now = PTimer::Tick().GetMilliSeconds();
  bool notice = received == 1;
  if (receiveTiming.AddPacket(now, received == 1)) {
    // There is no per-call jitter buffer: the tracks keep their own.
    jitter = 0;
    maxJitter = 0;
    const Timing t = GetReceiveTiming();
    PTRACE(3,
           "IAX\tReceive statistics:  packets="
               << received << " octets=" << octetsReceived.load() << " lost=" << GetPacketsLost()
               << " tooLate=" << GetPacketsTooLate() << " order=" << GetPacketsOutOfOrder() << " avgTime=" << t.avgTime
               << " maxTime=" << t.maxTime << " minTime=" << t.minTime << " jitter=" << 0 << " maxJitter=" << 0);
    notice = true;
  }
  if (notice)
    SendStatisticsNotice(0);

  PWaitAndSignal guard(audioProcessorMutex);
  if (audioProcessor != nullptr) {
    PTRACE(5, "PelmarinConnectionProcessor::ProcessIncomingAudioFrame - transfering frame to AudioProcessor");
    audioProcessor->ProcessIncomingAudioFrame(std::move(frame));
  } else {
    PTRACE(2,
           "PelmarinConnectionProcessor::ProcessIncomingAudioFrame - AudioProcessor NOT (!! yet) available! "
           "Deleting frame");
  }
}

void PelmarinConnectionProcessor::ProcessNetworkFrame(std::unique_ptr<XambIAX2FullFrameCng> cng)
{
  PTRACE(4, "PelmarinConnectionProcessor(XambIAX2FullFrameCng * src)");
  XambIAX2ConnectionProcessor::ProcessNetworkFrame(std::move(cng));
}

template <typename Get>
unsigned PelmarinConnectionProcessor::Read(Get get)
{
  PWaitAndSignal guard(audioProcessorMutex);
  if (audioProcessor == nullptr)
    return 0;
  return static_cast<unsigned>(get(*audioProcessor));
}

unsigned PelmarinConnectionProcessor::GetPacketsLost()
{
  return Read([](PelmarinAudioProcessor& p) {
    const auto& r = p.GetReintegrator();
    return std::max(0, r.GetGaps() - r.GetRecoveredTotal());
  });
}

unsigned PelmarinConnectionProcessor::GetPacketsOutOfOrder()
{
  return Read([](PelmarinAudioProcessor& p) { return p.GetReintegrator().GetLateFrames(); });
}

unsigned PelmarinConnectionProcessor::GetPacketsTooLate()
{
  return Read([](PelmarinAudioProcessor& p) { return p.GetSumOfLateDrops(); });
}

unsigned PelmarinConnectionProcessor::GetAuxReceiveCount1()
{
  return Read([](PelmarinAudioProcessor& p) { return p.GetSumOfOverflowDrops(); });
}

unsigned PelmarinConnectionProcessor::GetAuxReceiveCount2()
{
  return Read([](PelmarinAudioProcessor& p) { return p.GetSumOfSpareCounter(); });
}

unsigned PelmarinConnectionProcessor::GetNotReceivedPackets()
{
  return Read([](PelmarinAudioProcessor& p) { return std::max(0, p.GetReintegrator().GetGaps()); });
}

unsigned PelmarinConnectionProcessor::GetFirstLevelRecoveryRetries()
{
  return Read([](PelmarinAudioProcessor& p) { return p.GetReintegrator().GetRecoveryRuns(); });
}

unsigned PelmarinConnectionProcessor::GetFirstLevelRecoveredPackets()
{
  return Read([](PelmarinAudioProcessor& p) { return p.GetReintegrator().GetRecoveredTotal(); });
}

// ------------------------------------------------------------ connection

PelmarinConnection::PelmarinConnection(OpalCall& call, PelmarinEndPoint& endpoint, const PString& token, void* userData,
                                       const PString& remoteParty)
    : XambIAX2Connection(call, endpoint, token, userData, remoteParty)
{
  if (userData != nullptr) {
    int32_t value;
    std::memcpy(&value, userData, sizeof(value));
    kind = value;
  } else {
    // The PC-sound party of the same call, if any, knows the kind; an
    // incoming call has none yet and is a server call.
    PSafePtr<OpalConnection> other = call.GetOtherPartyConnection(*this);
    if (auto* pcss = dynamic_cast<IPcssCallKind*>(other.GetObject()))
      kind = pcss->GetCallKind();
  }
}

PelmarinConnection::~PelmarinConnection()
{
  for (OpalMediaStream* stream : mediaStreams.Snapshot())
    if (auto* audio = dynamic_cast<PelmarinMediaStream*>(stream))
      audio->DetachConnection();
}

XambIAX2ConnectionProcessor* PelmarinConnection::CreateConnectionProcessor(XambIAX2EndPoint& endpoint)
{
  PTRACE(2, "PelmarinConnection::CreateConnectionProcessor - entered");
  auto* created = new PelmarinConnectionProcessor(endpoint);
  // Matrix calls get no status check.
  if (kind != kMatrixCall)
    created->SetStatusCheckEnabled(true);
  return created;
}

OpalMediaStream* PelmarinConnection::CreateMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID,
                                                       bool isSource)
{
  PTRACE(2, "PelmarinConnection::CreateMediaStream - entered");
  if (GetCall().IsMediaBypassPossible(*this, sessionID))
    return XambIAX2Connection::CreateMediaStream(mediaFormat, sessionID, isSource);
  unsigned minJitter, maxJitter;
  if (kind == kMatrixCall) {
    QuintarConfig matrix(&PelmarinConfig::Instance());
    minJitter = matrix.GetMinJitter();
    maxJitter = matrix.GetMaxJitter();
  } else {
    minJitter = PelmarinConfig::Instance().GetMinJitter();
    maxJitter = PelmarinConfig::Instance().GetMaxJitter();
  }
  // The call's codec is the first of the ordered list, with the frames per
  // packet the manager set on it.
  OpalMediaFormat format = mediaFormat;
  const OpalMediaFormatList local = GetLocalFormats();
  if (!local.IsEmpty() && local[0].GetName() == format.GetName())
    format = local[0];
  return new PelmarinMediaStream(format, sessionID, isSource, minJitter, maxJitter, *this);
}

int PelmarinConnection::GetLossProtectionLevel()
{
  if (kind == kMatrixCall)
    return QuintarConfig(&PelmarinConfig::Instance()).GetLossProtectionLevel();
  if (kind == kServerCall)
    return PelmarinConfig::Instance().GetLossProtectionLevel();
  return XambIAX2Connection::GetLossProtectionLevel();
}

void PelmarinConnection::OnAudioProcessorCreated(PelmarinAudioProcessor* audioProcessor)
{
  if (auto* p = dynamic_cast<PelmarinConnectionProcessor*>(GetProcessor())) {
    p->SetAudioProcessor(audioProcessor);
    PTRACE(2, "PelmarinConnection::OnAudioProcessorCreated - AudioProcessor introduced to ConnectionProcessor ");
  } else {
    PTRACE(2,
           "PelmarinConnection::OnAudioProcessorCreated - ERROR: no instance of type  PelmarinConnectionProcessor "
           " available!");
  }
}

void PelmarinConnection::OnAudioProcessorDeleted(PelmarinAudioProcessor* audioProcessor)
{
  if (auto* p = dynamic_cast<PelmarinConnectionProcessor*>(GetProcessor()))
    p->RemoveAudioProcessor(audioProcessor);
}

void PelmarinConnection::PutSoundPacketToNetwork(std::unique_ptr<PBYTEArray> packet)
{
  XambIAX2Connection::PutSoundPacketToNetwork(std::move(packet));
}
