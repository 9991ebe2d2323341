/*
 * Puts the PC's sound hardware into a call as one of its parties. Setting up, answering and
 * connecting move the connection through its phases, mostly by compare and exchange so that a late
 * event can't push the phase back. For each audio direction the endpoint opens a sound channel and
 * a media stream is built on it; the first such stream of a non-local call also creates the voice
 * filters. When a patch later joins the streams, those filters are attached to it, so the stream
 * has to exist before its patch. Device names and filters each have a mutex of their own, because
 * device switches and mute requests may come from other threads.
 */
#include <mediaengine/panelCore.h>
#include <mediaengine/pelmarinMediaStream.h>
#include <mediaengine/pelmarinPcssConnection.h>
#include <mediaengine/pelmarinPcssEndpoint.h>
#include <mediaengine/soundChannel.h>
#include <mediaengine/xambFilters.h>

#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>
#include <codecs/pcmFormats.h>
#include <ivp/ivpFilter.h>
#include <keystation/config.h>

#include <opal/call.h>
#include <opal/patch.h>
#include <ptlib/trace.h>

#include <cstring>

namespace {
std::string Redacted(const PString& party)
{
  // The view only borrows the string's buffer, so it serves for this call and must not be kept.
  return FCRedact(std::string_view(party.c_str(), static_cast<size_t>(party.GetLength())));
}

// The linear format of the filters for a clock rate.
const OpalMediaFormat& FilterFormat(unsigned clockRate)
{
  if (clockRate == 8000)
    return GetOpalPCM16();
  if (clockRate == 16000)
    return GetOpalPCM16KHZ();
  // Every other rate ends here, so a 48000 Hz stream would get the same format as a 32000 Hz one.
  return GetOpalPCM32KHZ();
}

// The IAX2 connections of the call (index 0 and 1).
std::vector<PSafePtr<OpalConnection>> CallParties(const OpalCall& call)
{
  std::vector<PSafePtr<OpalConnection>> parties;
  for (PINDEX i = 0; i < 2; ++i) {
    // PSafeReference keeps the connection alive without locking it. No type is checked here:
    // callers use dynamic_cast to find the network side. An empty slot is skipped, so a position
    // in the result need not be the index in the call.
    PSafePtr<OpalConnection> c = call.GetConnection(i, PSafeReference);
    if (c != nullptr)
      parties.push_back(c);
  }
  return parties;
}
}  // namespace

bool IsLocalParty(const PString& party)
{
  // Without a colon the whole string counts as the prefix: "pc:Speaker" and "pc" are both local,
  // while "pcx:1" gives "pcx" and is not.
  const PINDEX colon = party.Find(':');
  const PString prefix = colon == P_MAX_INDEX ? party : party.Left(colon);
  return prefix == "pc" || prefix == "lo" || prefix == "wav";
}

CPelmarinPcssConnection::CPelmarinPcssConnection(OpalCall& call, CPelmarinPcssEndpoint& endpoint, const PString& play,
                                                 const PString& record, const PString& token, void* userData)
    : OpalConnection(call, endpoint, token),
      ivpFilter(std::make_shared<XambPCM16IVPFilter>()),
      pcssEndpoint(endpoint),
      playDevice(play),
      recordDevice(record)
{
  // The block is copied byte by byte, so userData must point to at least sizeof callInfo readable
  // bytes. The caller keeps ownership of it.
  if (userData != nullptr)
    std::memcpy(&callInfo, userData, sizeof callInfo);
  FCLOG(8, "[PCSS][CNCT]CPelmarinPcssConnection:: Creating PCSS Connection");
  FCLOG(8, " PCSS][CNCT]\t\t PCSS Conn: pDev='" << play << "', rDev='" << record << "'");
}

CPelmarinPcssConnection::~CPelmarinPcssConnection()
{
  FCLOG(8, "[PCSS][CNCT] destroyed " << *this);
}

PString CPelmarinPcssConnection::GetPlayDevice() const
{
  // The copy is made under the lock because SetDevices may replace the name during a device
  // switch.
  PWaitAndSignal m(deviceMutex);
  return playDevice;
}

PString CPelmarinPcssConnection::GetRecordDevice() const
{
  PWaitAndSignal m(deviceMutex);
  return recordDevice;
}

void CPelmarinPcssConnection::SetDevices(const PString& play, const PString& record)
{
  // Only the names change here. Channels that are already open keep their device until the
  // endpoint replaces them, and it reads these names when it opens the new ones.
  PWaitAndSignal m(deviceMutex);
  playDevice = play;
  recordDevice = record;
}

XambFilters* CPelmarinPcssConnection::GetFilters() const
{
  // The lock covers only the read. The raw pointer does not keep the filters alive, unlike the
  // shared pointers that OnPatchMediaStream and SetLocalMute copy.
  PWaitAndSignal m(filtersMutex);
  return filters.get();
}

bool CPelmarinPcssConnection::IsLocalCall() const
{
  // Only party B decides, so the test gives a useful answer only once the call has been routed.
  return IsLocalParty(GetCall().GetPartyB());
}

bool CPelmarinPcssConnection::IsMatrixCall() const
{
  // When both parties are IAX2 connections, the second one counts.
  bool matrix = false;
  for (const PSafePtr<OpalConnection>& party : CallParties(GetCall()))
    if (auto* network = dynamic_cast<PelmarinConnection*>(party.GetObject()))
      matrix = network->GetCallKind() == kMatrixCall;
  return matrix;
}

bool CPelmarinPcssConnection::IsServerCall() const
{
  // This is the remainder: a call with no network connection also counts as a server call if party
  // B has no local prefix.
  return !IsLocalCall() && !IsMatrixCall();
}

void CPelmarinPcssConnection::SetUserId(uint64_t id)
{
  // The id lives in the filter object that the patch notifiers share, so a change also reaches a
  // patch that is already running.
  ivpFilter->SetUserId(id);
}

uint64_t CPelmarinPcssConnection::GetUserId() const
{
  return ivpFilter->GetUserId();
}

IVirtualVoiceChannel* CPelmarinPcssConnection::CreateSoundChannel(const OpalMediaFormat& mediaFormat, bool isSource)
{
  return pcssEndpoint.CreateSoundChannel(*this, mediaFormat, isSource);
}

void CPelmarinPcssConnection::InitiateCall()
{
  phase = SetUpPhase;
  originating = true;
  // A refusal here ends the call as aborted by the caller; a failed set-up of the other side below
  // ends it as not accepted.
  if (!OnIncomingConnection()) {
    Release(EndedByCallerAbort);
    return;
  }
  PTRACE(4, "PCSS\tOutgoing call routed to " << Redacted(GetCall().GetPartyB()) << " for " << *this);
  if (!GetCall().OnSetUp(*this))
    Release(EndedByNoAccept);
}

bool CPelmarinPcssConnection::SetUpConnection()
{
  // The caller's details must be copied before OnShowIncoming, which reports the remote party
  // name.
  PSafePtr<OpalConnection> other = GetCall().GetOtherPartyConnection(*this);
  if (other != nullptr) {
    SetRemotePartyName(other->GetRemotePartyName());
    SetRemoteApplication(other->GetRemoteApplication());
    SetRemotePartyAddress(other->GetRemotePartyAddress());
  }
  PTRACE(4, "PCSS\tSetUpConnection(" << Redacted(GetRemotePartyName()) << ")");
  // The phase has to be alerting before the endpoint is told: with automatic answer OnShowIncoming
  // calls AcceptIncoming at once, and that does nothing in any other phase.
  phase = AlertingPhase;
  OnAlerting();
  pcssEndpoint.OnShowIncoming(*this);
  return true;
}

bool CPelmarinPcssConnection::SetAlerting(const PString& calleeName, bool)
{
  PTRACE(4, "PCSS\tSetAlerting(" << Redacted(calleeName) << ")");
  Phases p = phase;
  // A failed exchange reloads p, so the loop ends as soon as the phase is alerting or later. A
  // call that is already connected or being released is not moved back.
  while (p < AlertingPhase && !phase.compare_exchange_weak(p, AlertingPhase)) {
  }
  SetRemotePartyName(calleeName);
  return pcssEndpoint.OnShowOutgoing(*this);
}

bool CPelmarinPcssConnection::SetConnected()
{
  PTRACE(3, "PCSS\tSetConnected()");
  // Without media the call can only be connected. With a stream open it goes straight on to
  // established.
  if (mediaStreams.IsEmpty()) {
    Phases p = phase;
    while (p < ConnectedPhase && !phase.compare_exchange_weak(p, ConnectedPhase)) {
    }
    return true;
  }
  Phases p = phase;
  while (p < EstablishedPhase) {
    // Only the thread whose exchange succeeds calls OnEstablished, so two threads arriving
    // together do not both report it.
    if (phase.compare_exchange_weak(p, EstablishedPhase)) {
      OnEstablished();
      break;
    }
  }
  return true;
}

void CPelmarinPcssConnection::OnEstablished()
{
  Phases p = phase;
  // SetConnected and AcceptIncoming have already set the phase when they call this, and the loop
  // then does nothing. It raises the phase for callers that have not.
  while (p < EstablishedPhase && !phase.compare_exchange_weak(p, EstablishedPhase)) {
  }
  OpalConnection::OnEstablished();
}

void CPelmarinPcssConnection::AcceptIncoming()
{
  Phases alerting = AlertingPhase;
  // The strong form is needed because there is no loop: a spurious failure would lose the answer.
  // A second accept finds a later phase and returns.
  if (!phase.compare_exchange_strong(alerting, ConnectedPhase))
    return;
  OnConnected();
  Phases connected = ConnectedPhase;
  // OnConnected may have opened streams or moved the phase itself, so the step is taken only from
  // connected, which avoids reporting established twice.
  if (!mediaStreams.IsEmpty() && phase.compare_exchange_strong(connected, EstablishedPhase))
    OnEstablished();
}

void CPelmarinPcssConnection::Release(CallEndReason reason)
{
  FCLOG(8, "CPelmarinPcssConnection::Release " << static_cast<int>(reason));
  if (phase >= ReleasingPhase) {
    PTRACE(3, "OpalCon\tAlready released " << *this);
    return;
  }
  FCLOG(8, "CPelmarinPcssConnection::Releasing " << *this);
  OpalConnection::Release(reason);
}

PString CPelmarinPcssConnection::GetDestinationAddress()
{
  // The endpoint hands its address out once and clears it, so a second call gives an empty string.
  return pcssEndpoint.OnGetDestination(*this);
}

OpalMediaFormatList CPelmarinPcssConnection::GetMediaFormats() const
{
  return pcssEndpoint.GetMediaFormats();
}

bool CPelmarinPcssConnection::OpenSourceMediaStream(const OpalMediaFormatList& mediaFormats, unsigned sessionID)
{
  if (sessionID == OpalMediaFormat::DefaultVideoSessionID)
    return false;  // no video in this program
  return OpalConnection::OpenSourceMediaStream(mediaFormats, sessionID);
}

OpalMediaStream* CPelmarinPcssConnection::OpenSinkMediaStream(OpalMediaStream& source)
{
  if (source.GetSessionID() == OpalMediaFormat::DefaultVideoSessionID)
    return nullptr;
  OpalMediaStream* stream = OpalConnection::OpenSinkMediaStream(source);
  if (stream == nullptr)
    return nullptr;
  int n = 1;
  // A network packet may carry several frames while the sound stream works frame by frame. With 4
  // frames in 1280 bytes, n is 4 and the data size becomes 320. The lower limit of 1 keeps the
  // division valid.
  if (auto* network = dynamic_cast<PelmarinMediaStream*>(&source))
    n = std::max(1, network->GetFramesPerPacket());
  if (auto* pcss = dynamic_cast<CPelmarinPcssMediaStream*>(stream)) {
    pcss->SetFramesPerPacket(n);
    pcss->SetDataSize(source.GetDataSize() / n);
  } else {
    stream->SetDataSize(source.GetDataSize());
  }
  return stream;
}

OpalMediaStream* CPelmarinPcssConnection::CreateMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID,
                                                            bool isSource)
{
  const OpalCall& call = GetCall();
  FCLOG(4,
        "[PCSS][CNCT(" << this << ")]CreateMediaStream( sessionID:" << sessionID << ", isSource:" << isSource << " )");
  FCLOG(8,
        "[PCSS][CNCT]   token: " << GetToken() << "\n   endpoint: " << GetEndPoint() << "\n   party A: "
                                 << Redacted(call.GetPartyA()) << "\n   party B: " << Redacted(call.GetPartyB())
                                 << "\n   local party: " << Redacted(GetLocalPartyName())
                                 << "\n   remote party: " << Redacted(GetRemotePartyName()));
  if (sessionID != OpalMediaFormat::DefaultAudioSessionID)
    return OpalConnection::CreateMediaStream(mediaFormat, sessionID, isSource);

  const bool local = IsLocalCall();
  FCLOG(8, "[PCSS][CNCT]CreateMediaStream(): Creating Sound Channel");
  IVirtualVoiceChannel* channel = CreateSoundChannel(mediaFormat, isSource);
  // The device is opened before the stream object exists, so a failure needs only the report to
  // the panel and a null result.
  if (channel == nullptr) {
    FCLOG(2, "[PCSS][CNCT]CreateMediaStream(): Can't create Media Stream -- aborting...");
    IPanelCore::Current()->AudioDeviceIssue(IPanelCore::kAudioDeviceMissing, 1);
    return nullptr;
  }
  FCLOG(8, "[PCSS][CNCT]CreateMediaStream(): Creating PCSS Media Stream");
  const bool matrix = IsMatrixCall();
  if (!local && !matrix)
    channel->SetMaster(true);

  PelmarinConfig& config = PelmarinConfig::Instance();
  const bool echo = config.IsEchoCancelEnabled();
  int frameMs, buffers;
  // Frame length and buffer count come from the matrix settings for a matrix call and from the
  // codec and IVR settings otherwise.
  if (matrix) {
    const QuintarConfig quintar = config.GetQuintarConfig();
    frameMs = quintar.GetFrameSize();
    buffers = quintar.GetSoundChannelBufferSize();
  } else {
    frameMs = config.GetCodecFrameSize();
    buffers = config.GetIVRSoundChannelBufferSize();
  }
  FCLOG(8,
        "[PCSS][CNCT]  with parameters:SoundChannelBuffers[" << buffers << "],echoCancel[" << 0 << "],VAD[" << 0
                                                             << "],Denoise[" << (echo ? 0 : 1) << "]");
  auto* stream = new CPelmarinPcssMediaStream(mediaFormat, OpalMediaFormat::DefaultAudioSessionID, isSource, buffers,
                                              channel, true);
  // A new playback stream has to take over a mute that was set while no such stream was open.
  if (!isSource && outputMuted)
    stream->SetMute(true);
  if (!local) {
    PWaitAndSignal m(filtersMutex);
    // Both directions share one filter object, so the stream created first fixes its clock rate
    // and frame length. A local call gets none.
    if (filters == nullptr) {
      XambFilters::Settings settings;
      settings.clockRate = mediaFormat.GetClockRate();
      settings.frameDuration = static_cast<unsigned>(std::max(1, frameMs));
      settings.vad = false;
      settings.agc = false;
      // Noise reduction is switched on only when echo cancelling is off in the configuration.
      settings.denoise = !echo && !denoiseDisabledForTests;
      settings.echoTail = 0;
      settings.delay = 0;
      filters = std::make_shared<XambFilters>(settings);
      PTRACE(1, "CreateMediaStream(): Created XambFilter with DSP Features (AEC,VAR,AGC,NS,...)");
    }
  }
  FCLOG(8, "[PCSS][CNCT]Media Stream Created");
  return stream;
}

void CPelmarinPcssConnection::OnPatchMediaStream(bool isSource, OpalMediaPatch& patch)
{
  FCLOG(8, "[PCSS][CNCT(" << this << ")]OnPatchMediaStream(): New patch created");
  OpalMediaStream& source = patch.GetSource();
  if (source.GetSessionID() == OpalMediaFormat::DefaultAudioSessionID) {
    const OpalMediaFormat stage = FilterFormat(source.GetMediaFormat().GetClockRate());
    bool network = false;
    for (const PSafePtr<OpalConnection>& party : CallParties(GetCall()))
      if (dynamic_cast<PelmarinConnection*>(party.GetObject()) != nullptr)
        network = true;
    std::shared_ptr<XambFilters> dsp;
    {
      // Copy the pointer under the lock and add the filters without it, so filtersMutex is not
      // held while the patch is changed.
      PWaitAndSignal m(filtersMutex);
      dsp = filters;
    }
    // The notifiers hold the filters: a patch may run a last frame after
    // this connection has gone.
    if (isSource) {
      if (dsp != nullptr)
        patch.AddFilter(PNotifier([dsp](PObject& frame, INT extra) { dsp->GetReceiveHandler()(frame, extra); }), stage);
      // This filter is added to the capture side only, after the voice filters, and only if the
      // call has a network connection.
      if (network) {
        std::shared_ptr<XambPCM16IVPFilter> ivp = ivpFilter;
        patch.AddFilter(PNotifier([ivp](PObject& frame, INT extra) { ivp->GetReceivedNotifier()(frame, extra); }),
                        stage);
      }
    } else if (dsp != nullptr) {
      patch.AddFilter(PNotifier([dsp](PObject& frame, INT extra) { dsp->GetSendHandler()(frame, extra); }), stage);
    }
    if (!network)
      FCLOG(8, "[PCSS][CNCT] PC to PC Patch Fake Disabled");
    FCLOG(8, "[PCSS][CNCT]OnPatchMediaStream(): Filters setup completed");
  }
  // The endpoint is told of patches of every session, not just audio.
  pcssEndpoint.OnPatchMediaStream(*this, isSource, patch);
}

bool CPelmarinPcssConnection::SendUserInputString(const PString& value)
{
  PTRACE(4, "PCSS\tSendUserInputString(" << value << ")");
  return pcssEndpoint.OnShowUserInput(*this, value);
}

bool CPelmarinPcssConnection::SetLocalMute(bool mute, bool input)
{
  std::shared_ptr<XambFilters> dsp;
  {
    PWaitAndSignal m(filtersMutex);
    dsp = filters;
  }
  // There are no filters in a local call or before the first audio stream, and then neither
  // direction can be muted here.
  if (dsp == nullptr)
    return false;
  if (input) {
    FCLOG(8, "[PCSS][CNCT]SetLocalMute SetInputMute(): Filter not null -- muting...");
    dsp->SetReceiveHandlerMute(mute);
    FCLOG(8, "[PCSS][CNCT]SetLocalMute SetReceiveHandlerMute(): Setfilter done");
    return true;
  }
  // The loudspeaker: the playback stream writes silence while muted.
  outputMuted = mute;
  if (auto* sink =
          dynamic_cast<CPelmarinPcssMediaStream*>(GetMediaStream(OpalMediaFormat::DefaultAudioSessionID, false)))
    sink->SetMute(mute);
  FCLOG(8, "[PCSS][CNCT]SetLocalMute SetSendHandlerMute(): Setfilter done");
  return true;
}

// Read only when filters are created; changing it leaves existing filters as they are.
std::atomic<bool> CPelmarinPcssConnection::denoiseDisabledForTests{false};
