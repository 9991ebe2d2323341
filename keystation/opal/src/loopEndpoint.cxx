#include <mediaengine/loopEndpoint.h>

#include <basekit/fcLogger.h>
#include <codecs/pcmFormats.h>

#include <opal/call.h>

// ------------------------------------------------------------ endpoint

LoopEndpoint::LoopEndpoint(OpalManager& manager, const PCaselessString& prefix, int prefill)
    : LoopChannelOwner(prefill), OpalEndPoint(manager, prefix, CanTerminateCall)
{
  FCLOG(8, "LoopEndpoint\tCreated endpoint.");
}

LoopEndpoint::~LoopEndpoint()
{
  FCLOG(8, "LoopEndpoint\tDeleted endpoint.");
}

bool LoopEndpoint::MakeConnection(OpalCall& call, const PString& party, void* userData)
{
  const PString token = party + ":" + PString(PString::Signed, connectionCount++);
  const PStringArray parts = party.Tokenise(":");
  PINDEX filled = 0;
  for (PINDEX i = 0; i < parts.GetSize(); ++i)
    filled += parts[i].IsEmpty() ? 0 : 1;
  if (filled < 2) {
    FCLOG(16, "Wrong remote party: " << party);
    return false;
  }
  FCLOG(8, "LoopEndpoint\tMake Connection token: " << token);
  LoopConnection* connection = CreateConnection(call, token, userData);
  if (connection == nullptr)
    return false;
  connectionsActive.SetAt(token, connection);
  if (!call.IsClearing() && call.GetConnection(0, PSafeReference) == connection)
    connection->InitiateCall();
  return true;
}

OpalMediaFormatList LoopEndpoint::GetMediaFormats() const
{
  OpalMediaFormatList list;
  list += GetOpalPCM16KHZ();
  return list;
}

LoopConnection* LoopEndpoint::CreateConnection(OpalCall& call, const PString& token, void*)
{
  return new LoopConnection(call, *this, token);
}

// ------------------------------------------------------------ connection

namespace {
const InstantAnswerConnection::LogTexts loopTexts = {
    "LoopConnection: SetUpConnection",
    "LoopConnection\tAcceptIncoming()",
    "LoopConnection: InitiateCall",
    "LoopConnection\tOutgoing call routed to ",
    16,
    "LoopConnection: OnIncomingConnection from (",
    "LoopConnection: SetAlerting(",
    "LoopConnection\tSetConnected()",
    "LoopConnection: OnOpenMediaStream",
    "LoopConnection: OnRelease",
};
}  // namespace

LoopConnection::LoopConnection(OpalCall& call, LoopEndpoint& ep, const PString& token)
    : InstantAnswerConnection(call, ep, token, loopTexts), loopEndpoint(ep)
{
  FCLOG(8, "LoopConnection: Created audio connection.");
  // Every test starts from an empty queue (the prefill is not restored),
  // emptied before either of its streams exists: the sink's patch may
  // write its first frames before the source stream is made.
  ep.GetLoopChannel()->Clear();
}

LoopConnection::~LoopConnection()
{
  FCLOG(8, "LoopConnection: Deleted Audio connection.");
}

OpalMediaStream* LoopConnection::CreateMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID,
                                                   bool isSource)
{
  FCLOG(4, "LoopConnection: CreateMediaStream; " << (isSource ? "Source" : "Sink"));
  if (sessionID != OpalMediaFormat::DefaultAudioSessionID)
    return OpalConnection::CreateMediaStream(mediaFormat, sessionID, isSource);
  return new LoopMediaStream(mediaFormat, sessionID, isSource, loopEndpoint.GetLoopChannel());
}

void LoopConnection::OnPatchMediaStream(bool, OpalMediaPatch&)
{
  FCLOG(16, "LoopConnection\tNew patch created");
}

OpalMediaFormatList LoopConnection::GetMediaFormats() const
{
  FCLOG(16, "LoopConnection: GetMediaFormat");
  return loopEndpoint.GetMediaFormats();
}

// ------------------------------------------------------------ media stream

LoopMediaStream::LoopMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource,
                                 CQueueChannel* channel)
    : OpalRawMediaStream(mediaFormat, sessionID, isSource, channel, false)
{
  FCLOG(8, "LoopMediaStream: Created.");
  SetDataSize(FrameBytes);
}

LoopMediaStream::~LoopMediaStream()
{
  FCLOG(8, "LoopMediaStream: Dtor " << *this);
}

bool LoopMediaStream::SetDataSize(PINDEX dataSize)
{
  FCLOG(
      8,
      "LoopMediaStream\tAudio " << (IsSource() ? "source" : "sink") << " data size set to  " << dataSize << " bytes.");
  return OpalRawMediaStream::SetDataSize(dataSize);
}

bool LoopMediaStream::ReadData(BYTE* data, PINDEX size, PINDEX& length)
{
  length = 0;
  if (GetChannel() == nullptr)
    return true;
  if (!OpalRawMediaStream::ReadData(data, size, length)) {
    FCLOG(16, "LoopMediaStream: ReadData Failed");
    return false;
  }
  return true;
}

bool LoopMediaStream::WriteData(const BYTE* data, PINDEX length, PINDEX& written)
{
  written = length;
  if (GetChannel() == nullptr)
    return true;
  if (!OpalRawMediaStream::WriteData(data, length, written)) {
    FCLOG(16, "LoopMediaStream: WriteData Failed");
    return false;
  }
  // An empty frame has nothing to queue; any other is queued in full.
  return length <= 0 || data == nullptr || written != 0;
}

bool LoopMediaStream::Close()
{
  FCLOG(8, "LoopMediaStream: Close " << *this);
  return OpalRawMediaStream::Close();
}
