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

void PelmarinConnectionProcessor::OnAudioFrameWithoutSink()
{
  PTRACE(2,
         "PelmarinConnectionProcessor::ProcessIncomingAudioFrame - AudioProcessor NOT (!! yet) available! "
         "Deleting frame");
}

void PelmarinConnectionProcessor::ProcessNetworkFrame(std::unique_ptr<XambIAX2FullFrameCng> cng)
{
  PTRACE(4, "PelmarinConnectionProcessor(XambIAX2FullFrameCng * src)");
  XambIAX2ConnectionProcessor::ProcessNetworkFrame(std::move(cng));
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
    p->SetAudioSink(audioProcessor);
    PTRACE(2, "PelmarinConnection::OnAudioProcessorCreated - AudioProcessor introduced to ConnectionProcessor ");
  } else {
    PTRACE(2,
           "PelmarinConnection::OnAudioProcessorCreated - ERROR: no instance of type  PelmarinConnectionProcessor "
           " available!");
  }
}

void PelmarinConnection::OnAudioProcessorDeleted(PelmarinAudioProcessor* audioProcessor)
{
  if (XambIAX2ConnectionProcessor* p = GetProcessor())
    p->RemoveAudioSink(audioProcessor);
}

void PelmarinConnection::PutSoundPacketToNetwork(std::unique_ptr<PBYTEArray> packet)
{
  XambIAX2Connection::PutSoundPacketToNetwork(std::move(packet));
}
