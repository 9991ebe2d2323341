/*
 * Joins an OPAL connection to the IAX2 processor that runs the call. OPAL operations such as
 * set-up, answer, release and user input become processor requests, while protocol events reported
 * to this object move the OPAL phase. Initialise must run before the call operations, as they use
 * the processor without testing for it. Two mutexes divide the shared state: formatMutex covers
 * the codec lists and the selected format, dataStreamMutex the data streams. The remote codec list
 * has to be built before ChooseCodec can find a match.
 */
#include <iax2/calls/iax2Connection.h>

#include <iax2/calls/iax2ConnectionProcessor.h>
#include <iax2/calls/iax2EndPoint.h>
#include <iax2/calls/iax2CallsLog.h>
#include <iax2/calls/iax2MediaStream.h>
#include <iax2/calls/iax2Party.h>
#include <iax2/calls/iax2Transmit.h>

#include <iax2/iax2AuthData.h>
#include <iax2/iax2Encryption.h>

#include <opal/call.h>
#include <opal/manager.h>

#include <ptlib/thread.h>

// The no-response timeout is 60 unless userData supplies one. ConnectionCreated is matched by
// ConnectionDestroyed at the end of the destructor.
XambIAX2Connection::XambIAX2Connection(OpalCall& call, XambIAX2EndPoint& ep, const PString& token, void* userData,
                                       const PString& remoteParty)
    : OpalConnection(call, ep, token), iax2Endpoint(ep), remotePartyText(remoteParty), noResponseTimeout(60)
{
  iax2Endpoint.ConnectionCreated();
  // The party text of an outgoing call carries the call's keys: only the
  // processor sees it whole; the name shown and logged is masked.
  SetRemotePartyName(XambIAX2RedactParty(remoteParty));
  if (userData != nullptr) {
    noResponseTimeout = static_cast<const XambIAX2CallUserData*>(userData)->noResponseTimeout;
    IAXLOG(16, "SetNoResponseTimeOut to: " << noResponseTimeout);
  } else {
    IAXLOG(16, "WARNING: XambIAX2Connection with userData NULL");
  }
}

// The order matters: the jitter buffers lose their way back first, then the processor ends, then
// the data streams are detached, and the processor is deleted before the endpoint is told.
XambIAX2Connection::~XambIAX2Connection()
{
  // The audio streams (and their jitter buffers) are deleted by the OPAL
  // base after this destructor: they must not call back into it.
  for (OpalMediaStream* stream : mediaStreams.Snapshot())
    if (auto* audio = dynamic_cast<OpalXambIAX2MediaStream*>(stream))
      if (audio->GetJitterBuffer() != nullptr)
        audio->GetJitterBuffer()->DetachOwner();
  // The processor is null when Initialise was not called.
  if (processor) {
    processor->Terminate();
    // A suspended processor would not reach its end, so it is not waited for. Otherwise one second
    // is allowed, and after the assertion the wait has no limit, because deleting a running
    // processor would leave it using freed memory.
    if (!processor->IsSuspended() && !processor->WaitForTermination(PTimeInterval(1000))) {
      PAssertAlways("List processor failed to terminate");
      processor->WaitForTermination();
    }
  }
  IAXLOG(64, "connection has terminated");
  {
    // Holders of a reference from GetDataMediaStreamRef may keep a stream beyond this object, so
    // the current and the retired streams must let go of the connection here.
    PWaitAndSignal lock(dataStreamMutex);
    for (auto* stream : {&dataSourceStream, &dataSinkStream})
      if (*stream)
        (*stream)->DetachConnection();
    for (auto& stream : retiredDataStreams)
      stream->DetachConnection();
  }
  processor.reset();
  iax2Endpoint.ConnectionDestroyed();  // the endpoint may go from here on
}

// Creates the processor and hands it the token, authentication, encryption and timeout before
// assigning the connection. The local formats start from the endpoint's list and are then adjusted
// for this connection. The call counts as incoming until SetUpConnection says otherwise.
void XambIAX2Connection::Initialise(AuthenticationData* authenticationData, EncryptionInfo* encryptionInfo)
{
  processor.reset(CreateConnectionProcessor(iax2Endpoint));
  processor->SetCallToken(GetToken());
  processor->SetAuthenticationData(authenticationData);
  processor->SetEncryptionInfo(encryptionInfo);
  processor->SetNoResponseTime(iax2Endpoint.GetNoResponseTime());
  processor->AssignConnection(this);
  originating = false;
  IAXLOG(64, "XambIAX2Connection::Initialise(): initialised, and is ready to run");
  {
    PWaitAndSignal lock(formatMutex);
    iax2Endpoint.CopyLocalMediaFormats(localFormats);
    AdjustMediaFormats(localFormats);
    for (const auto& format : localFormats)
      IAXLOG(16, "Local ordered codecs are " << format);
  }
  phase = SetUpPhase;
}

// The caller owns the result; Initialise puts it straight into the processor pointer.
XambIAX2ConnectionProcessor* XambIAX2Connection::CreateConnectionProcessor(XambIAX2EndPoint& endpoint)
{
  return new XambIAX2ConnectionProcessor(endpoint);
}

// Before Initialise there is no processor, and the OPAL token is used instead.
PString XambIAX2Connection::GetCallToken() const
{
  return processor ? processor->GetCallToken() : GetToken();
}

// ------------------------------------------------------------ OPAL operations

bool XambIAX2Connection::OnIncomingConnection()
{
  phase = SetUpPhase;
  originating = false;
  IAXLOG(16, "XambIAX2Connection::OnIncomingConnection(): We have received a 'cmdNew' packet");
  return OpalConnection::OnIncomingConnection();
}

bool XambIAX2Connection::SetUpConnection()
{
  IAXLOG(64, "XambIAX2Connection\tSetUpConnection() ");
  IAXLOG(16, "XambIAX2Connection\tWe are making a call");
  // Set before the processor starts, since SetConnected and OnEstablished act on which side placed
  // the call.
  originating = true;
  return processor->SetUpConnection();
}

void XambIAX2Connection::OnSetUp()
{
  // The party texts are filled in first, so that the call can already read them in its OnSetUp.
  UpdateRemotePartyTexts();
  IAXLOG(16, "XambIAX2Connection::OnSetUp(): - we are proceeding with this call.");
  GetCall().OnSetUp(*this);
}

void XambIAX2Connection::OnAlerting()
{
  IAXLOG(64, "XambIAX2Connection::OnAlerting()");
  IAXLOG(16, "XambIAX2Connection::OnAlerting(): " << (IsOriginating() ? "Originating" : "Receiving"));
  UpdateRemotePartyTexts();
  // A resent ACCEPT reports alerting again: a call that is past alerting
  // keeps its phase, and OPAL hears of alerting once.
  Phases p = GetPhase();
  if (p >= AlertingPhase)
    return;
  // The phase changes before the base class is told, so a repeat arriving meanwhile stops at the
  // test above.
  phase = AlertingPhase;
  IAXLOG(32, "XambIAX2Connection::OnAlerting(): Phone is ringing at '" << GetRemotePartyName() << "'");
  OpalConnection::OnAlerting();
}

// Sends nothing from here: it logs and reports success, ignoring both arguments.
bool XambIAX2Connection::SetAlerting(const PString&, bool)
{
  IAXLOG(16, "XambIAX2Connection::SetAlerting(): " << *this);
  return true;
}

// AnswerCallNow goes to the processor as a request, AnswerCallDenied releases the call, and other
// responses change nothing here. A call that is already releasing, or that cannot be locked,
// ignores the answer.
void XambIAX2Connection::AnsweringCall(AnswerCallResponse response)
{
  IAXLOG(8, "XambIAX2Connection::AnsweringCall(): " << int(response));
  {
    // The lock covers just the phase test and is given up before the processor or Release is
    // called.
    PSafeLockReadWrite lock(*this);
    if (!lock.IsLocked() || GetPhase() >= ReleasingPhase)
      return;
  }
  if (response == AnswerCallNow) {
    processor->RequestAnswer();
  } else if (response == AnswerCallDenied) {
    IAXLOG(2, "XambIAX2Con\tApplication has declined to answer incoming call");
    Release(EndedByAnswerDenied);
  }
}

bool XambIAX2Connection::SetConnected()
{
  IAXLOG(64, "XambIAX2Con\tSetConnected " << *this);
  IAXLOG(16, "XambIAX2Con\tSETCONNECTED " << (IsOriginating() ? " Originating" : "Receiving"));
  // Only a received call is answered from this side, so a call that we placed does not tell the
  // processor.
  if (!IsOriginating())
    processor->SetConnected();
  SetConnectedTime(PTime());
  // With a media stream already open the call goes straight to established; otherwise it stays in
  // ConnectedPhase until OnEstablished is called.
  if (GetMediaStreamCount() == 0) {
    phase = ConnectedPhase;
  } else {
    phase = EstablishedPhase;
    OnEstablished();
  }
  return true;
}

void XambIAX2Connection::OnConnected()
{
  IAXLOG(16,
         "XambIAX2Connection::OnConnected(): " << (IsOriginating() ? "Originating " : "Receiving ")
                                               << " call has been connected");
  // A repeated report, or one that comes after establishment, ends here, so the phase cannot move
  // backwards and the base class is not told again.
  if (GetPhase() >= ConnectedPhase)
    return;
  phase = ConnectedPhase;
  OpalConnection::OnConnected();
}

void XambIAX2Connection::OnEstablished()
{
  phase = EstablishedPhase;
  IAXLOG(16, "XambIAX2Con\t ON ESTABLISHED " << (IsOriginating() ? " Originating" : "Receiving"));
  OpalConnection::OnEstablished();
  processor->OnEstablished(IsOriginating());
}

// The end reason reaches Hangup as a decimal number in text, so reason 3 becomes the string 3. The
// processor is told before the base class begins its own release.
void XambIAX2Connection::Release(CallEndReason reason)
{
  IAXLOG(
      8,
      "XambIAX2Connection::Release( '" << iax2calls::EndReasonName(reason) << "' ): token(" << GetCallToken() << ")");
  processor->Hangup(PString(PString::Signed, int(reason)));
  processor->Release(int(reason));
  OpalConnection::Release(reason);
}

void XambIAX2Connection::OnReleased()
{
  IAXLOG(16, "XambIAX2Connection::OnReleased(): released IAX connection " << *this);
  processor->OnReleased();
  OpalConnection::OnReleased();
}

// OPAL is given the peer's formats, not the local ones. The list stays empty until
// BuildRemoteCapabilityTable or AddRemoteCodecsFromBits has filled it.
OpalMediaFormatList XambIAX2Connection::GetMediaFormats() const
{
  PWaitAndSignal lock(formatMutex);
  return remoteFormats;
}

bool XambIAX2Connection::SendUserInputString(const PString& value)
{
  processor->QueueText(value);
  return true;
}

// The tone is queued as a one-character string, and its duration is ignored.
bool XambIAX2Connection::SendUserInputTone(char tone, unsigned)
{
  processor->QueueDtmf(PString(tone));
  return true;
}

void XambIAX2Connection::OnUserInputTone(char tone, int)
{
  OnUserInputString(PString(tone));
}

void XambIAX2Connection::PauseMediaStreams(bool pause)
{
  for (OpalMediaStream* stream : mediaStreams.Snapshot())
    stream->SetPaused(pause);
}

// Wakes the source stream, the one OPAL reads from. Data may be queued before media is open, so an
// empty slot is ignored.
void XambIAX2Connection::OnDataFrameQueued()
{
  PWaitAndSignal lock(dataStreamMutex);
  if (dataSourceStream)
    dataSourceStream->SignalDataQueued();
}

void XambIAX2Connection::OnKeyRadio()
{
  IAXLOG(16, "PTT keyed by " << GetRemotePartyName());
}
void XambIAX2Connection::OnUnkeyRadio()
{
  IAXLOG(16, "PTT unkeyed by " << GetRemotePartyName());
}

int XambIAX2Connection::GetLossProtectionLevel()
{
  return iax2Endpoint.GetLossProtectionLevel();
}

void XambIAX2Connection::OnCallStatistics(int kind, XambIAX2ConnectionProcessor* proc)
{
  if (proc != nullptr)
    iax2Endpoint.OnCallStatistics(kind, *this, *proc);
}

// Does nothing before Initialise; unlike the call operations it tests for the processor.
void XambIAX2Connection::SetAudioSink(XambIAX2AudioSink* sink)
{
  if (processor)
    processor->SetAudioSink(sink);
}

void XambIAX2Connection::RemoveAudioSink(XambIAX2AudioSink* sink)
{
  if (processor)
    processor->RemoveAudioSink(sink);
}

// ------------------------------------------------------------ media streams

OpalMediaStream* XambIAX2Connection::CreateMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID,
                                                       bool isSource)
{
  IAXLOG(8, "XambIAX2Connection::CreateMediaStream(): Creating media stream of format(*****)");
  // When media can flow past this connection, a null stream satisfies OPAL and no audio stream is
  // made.
  if (GetCall().IsMediaBypassPossible(*this, sessionID)) {
    IAXLOG(16, "XambIAX2Connection::CreateMediaStream(): Creating NULL media stream");
    return new OpalNullMediaStream(mediaFormat, sessionID, isSource);
  }
  const OpalManager& m = GetEndPoint().GetManager();
  return new OpalXambIAX2MediaStream(mediaFormat, sessionID, isSource, m.GetMinAudioJitterDelay(),
                                     m.GetMaxAudioJitterDelay(), *this);
}

// Opens a data stream beside the OPAL stream, with the same format, session and direction. It is
// opened before it goes into its slot, so other threads do not find it half ready.
bool XambIAX2Connection::OnOpenMediaStream(OpalMediaStream& stream)
{
  const bool source = stream.IsSource();
  IAXLOG(16, "Creating XambIAX2DataMediaStream " << (source ? "source" : "sink"));
  const OpalManager& m = GetEndPoint().GetManager();
  auto created =
      std::make_shared<XambIAX2DataMediaStream>(stream.GetMediaFormat(), stream.GetSessionID(), source,
                                                m.GetMinAudioJitterDelay(), m.GetMaxAudioJitterDelay(), *this);
  created->Open();
  {
    PWaitAndSignal lock(dataStreamMutex);
    auto& slot = source ? dataSourceStream : dataSinkStream;
    // The data path may still hold the old stream: keep it open and alive.
    if (slot)
      retiredDataStreams.push_back(slot);
    slot = created;
  }
  return OpalConnection::OnOpenMediaStream(stream);
}

// Closing either direction closes both data streams. They stay in their slots, so pointers handed
// out earlier still refer to live objects.
void XambIAX2Connection::OnClosedMediaStream(const OpalMediaStream& stream)
{
  {
    PWaitAndSignal lock(dataStreamMutex);
    if (dataSourceStream)
      dataSourceStream->Close();
    if (dataSinkStream)
      dataSinkStream->Close();
  }
  OpalConnection::OnClosedMediaStream(stream);
}

// The caller gets no ownership. Replacing a stream does not delete it, because OnOpenMediaStream
// moves the old one to retiredDataStreams. Null before media has been opened in that direction.
XambIAX2DataMediaStream* XambIAX2Connection::GetDataMediaStream(bool source)
{
  PWaitAndSignal lock(dataStreamMutex);
  return (source ? dataSourceStream : dataSinkStream).get();
}

// The shared reference may outlast the connection; the destructor detaches the stream in that
// case.
std::shared_ptr<XambIAX2DataMediaStream> XambIAX2Connection::GetDataMediaStreamRef(bool source)
{
  PWaitAndSignal lock(dataStreamMutex);
  return source ? dataSourceStream : dataSinkStream;
}

void XambIAX2Connection::PutSoundPacketToNetwork(std::unique_ptr<PBYTEArray> packet)
{
  processor->SendSoundMessage(std::move(packet));
}

// ------------------------------------------------------------ frames

void XambIAX2Connection::IncomingEthernetFrame(std::unique_ptr<XambIAX2Frame> frame)
{
  IAXLOG(128, "XambIAX2Connection::IncomingEthernetFrame(): Received Frame:" << (frame ? frame->GetFrameId() : -1));
  // While the call is ending, a frame is no longer processed. It serves to purge matching full
  // frames from the transmitter, if there is one, and is freed on return.
  if (processor->IsTerminating()) {
    if (frame == nullptr)
      return;
    IAXLOG(8,
           "XambIAX2Connection::IncomingEthernetFrame(): "
               << "***** incoming frame during termination with ID(" << frame->GetFrameId() << "), token("
               << frame->GetConnectionToken() << ", ordinal('" << frame->GetOrdinalToken() << "')");
    if (XambIAX2Transmit* tx = iax2Endpoint.GetTransmitter())
      tx->PurgeMatchingFullFrames(frame.get());
    return;
  }
  processor->ProcessIncomingIAXFrame(std::move(frame));
}

// ------------------------------------------------------------ clearing

int XambIAX2Connection::AskAnswerCall(const PString& callerName)
{
  return int(OnAnswerCall(callerName));
}

// The number is cast back to the OPAL enum, so it has to be a valid CallEndReason.
void XambIAX2Connection::ReleaseCall(int reason)
{
  Release(CallEndReason(reason));
}

// NumCallEndReasons is the value OPAL holds while no reason has been set.
bool XambIAX2Connection::HasEndReason() const
{
  return GetCallEndReason() != NumCallEndReasons;
}

void XambIAX2Connection::ClearCallWithHangup(int reason)
{
  ClearCall(CallEndReason(reason));
}

// Records the reason and hangs up at once, then leaves the OPAL clearing to another thread, so
// this returns without waiting for the call to be cleared.
void XambIAX2Connection::ClearCall(CallEndReason reason)
{
  IAXLOG(8, "XambIAX2Connection::ClearCall( '" << iax2calls::EndReasonName(reason) << "' )");
  SetCallEndReason(reason);
  processor->Hangup(PString(PString::Signed, int(reason)));
  StartClearCallThread(int(reason), "OnClearCallThread1");
}

// Same as the two-argument form, but drops its result: a caller does not learn that the connection
// was already being removed.
void XambIAX2Connection::StartClearCallThread(int reason)
{
  StartClearCallThread(reason, "OnClearCallThread2");
}

bool XambIAX2Connection::StartClearCallThread(int reason, const char* threadName)
{
  // The thread holds a safe reference, so the sweeper cannot delete the
  // connection before the thread is done with it. A connection that is
  // already being removed gives none: its call is being cleared already.
  PSafePtr<XambIAX2Connection> self(this, PSafeReference);
  if (self == nullptr) {
    IAXLOG(8, "XambIAX2Connection::ClearCall(): connection is being removed, nothing to clear");
    return false;
  }
  // The lambda holds its own copy of the safe pointer, which keeps the connection alive after this
  // function returns. It is mutable so that SetNULL can drop the reference as soon as the work is
  // done, not when the thread object goes.
  PThread::Create(PNotifier([self](PObject& thread, INT why) mutable {
                    self->OnClearCallThread(static_cast<PThread&>(thread), why);
                    self.SetNULL();
                  }),
                  INT(reason), PThread::AutoDeleteThread, PThread::NormalPriority, threadName, 10000);
  return true;
}

void XambIAX2Connection::OnClearCallThread(PThread&, INT reason)
{
  IAXLOG(8, "OnClearCallThread(): Calling OpalConnection::ClearCall()...");
  // The base class must be named here: this class's own ClearCall would hang up again and start
  // yet another thread.
  OpalConnection::ClearCall(CallEndReason(reason));
}

// Returns the text unmasked, keys included, so it must not reach a log; GetRemotePartyForLog is
// meant for that.
PString XambIAX2Connection::GetPartyTextForNew() const
{
  return remotePartyText;
}

PString XambIAX2Connection::GetRemotePartyForLog() const
{
  return XambIAX2RedactParty(GetRemotePartyName());
}

// Fills in the party details one time: the URL built below is not empty even if its parts are, so
// later calls return at the first test. The split has to yield at least five parts, because
// indexes 3 and 4 are read.
void XambIAX2Connection::UpdateRemotePartyTexts()
{
  if (!GetRemotePartyURL().IsEmpty())
    return;
  const std::vector<PString> parts = XambIAX2SplitRemoteParty(remotePartyText);
  const std::string addressPart = parts[3].c_str();
  const std::string portPart = parts[4].c_str();
  // Cuts off what follows a hyphen, so host-x becomes host. Without a hyphen find returns npos and
  // the text stays whole.
  const PString address = addressPart.substr(0, addressPart.find('-'));
  const PString port = portPart.substr(0, portPart.find('-'));
  const XambIAX2IeData& ie = processor->GetReceivedIeData();
  SetRemotePartyName(ie.callingName + " " + address + ":" + port);
  SetRemotePartyNumber(ie.callingNumber);
  SetRemotePartyURL(ie.callingName + "@UDP$" + address + ":" + port + "/" + ie.callingNumber);
  SetRemoteApplication(PString());
  SetCalledPartyNumber(ie.calledNumber);
  SetCalledPartyName(ie.userName);
}

// ------------------------------------------------------------ codec negotiation

XambIAX2FormatInfo XambIAX2Connection::InfoOf(const OpalMediaFormat& format)
{
  // An invalid format returns this default untouched. Options that a format lacks read as 0,
  // except frames per packet, which reads as 1.
  XambIAX2FormatInfo info;
  if (!format.IsValid())
    return info;
  info.valid = true;
  info.name = format.GetName();
  info.clockRate = unsigned(format.GetOptionInteger(OpalMediaFormat::ClockRateOption(), 0));
  info.maxFrameSize = unsigned(format.GetOptionInteger(OpalMediaFormat::MaxFrameSizeOption(), 0));
  info.frameTime = unsigned(format.GetOptionInteger(OpalMediaFormat::FrameTimeOption(), 0));
  info.txFramesPerPacket = unsigned(format.GetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption(), 1));
  return info;
}

XambIAX2FormatInfo XambIAX2Connection::GetSelectedFormatInfo() const
{
  // Gives the default info until ChooseCodec has succeeded.
  PWaitAndSignal lock(formatMutex);
  return selectedFormat ? InfoOf(*selectedFormat) : XambIAX2FormatInfo();
}

XambIAX2FormatInfo XambIAX2Connection::GetFirstLocalFormatInfo() const
{
  PWaitAndSignal lock(formatMutex);
  return localFormats.IsEmpty() ? XambIAX2FormatInfo() : InfoOf(localFormats[0]);
}

// Changes the entry in the stored list, so ask for the format info again afterwards. False when
// there is no local format or the option is refused.
bool XambIAX2Connection::SetFirstLocalFormatFramesPerPacket(unsigned framesPerPacket)
{
  PWaitAndSignal lock(formatMutex);
  if (localFormats.IsEmpty())
    return false;
  return localFormats[0].SetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption(), long(framesPerPacket));
}

OpalMediaFormatList XambIAX2Connection::GetLocalFormats() const
{
  PWaitAndSignal lock(formatMutex);
  return localFormats;
}

OpalMediaFormatList XambIAX2Connection::GetRemoteFormats() const
{
  PWaitAndSignal lock(formatMutex);
  return remoteFormats;
}

OpalMediaFormat XambIAX2Connection::GetSelectedFormat() const
{
  PWaitAndSignal lock(formatMutex);
  return selectedFormat ? *selectedFormat : OpalMediaFormat();
}

// GetLocalFormats returns the list by value, so formatMutex is no longer held while the endpoint
// works on it.
uint16_t XambIAX2Connection::GetPreferredCodec()
{
  return iax2Endpoint.GetPreferredCodec(GetLocalFormats());
}
uint16_t XambIAX2Connection::GetSupportedCodecs()
{
  return iax2Endpoint.GetSupportedCodecs(GetLocalFormats());
}

// Turns the peer's codec bits into remoteFormats. With sampling rate, frame size and frame time
// known, a registered format must match all three exactly as well as a codec bit; if one of them
// is 0, the bits alone decide.
void XambIAX2Connection::BuildRemoteCapabilityTable(unsigned capability, unsigned format, unsigned samplingRate,
                                                    unsigned frameSize, unsigned frameTime, unsigned framesPerPacket)
{
  IAXLOG(32,
         "XambIAX2Connection\tBuildRemote Capability table for codecs:"
             << "\n   remote cap = " << std::hex << capability << std::dec << "\n       format = " << format
             << "\nsampling rate = " << samplingRate << "\n   frame size = " << frameSize
             << "\n   frame time = " << frameTime << "\n frame packet = " << framesPerPacket);
  if (samplingRate == 0 || frameSize == 0 || frameTime == 0) {
    // Called before formatMutex is taken in this method, because the helper locks it itself.
    AddRemoteCodecsFromBits(capability, format);
    return;
  }
  // A peer that names just one format, without a capability, is treated as supporting that format.
  if (capability == 0)
    capability = format & 0xFFFF;

  OpalMediaFormatList all = OpalMediaFormat::GetAllRegisteredMediaFormats();
  IAXLOG(32, "Trying to find matching codec");
  // Runs from the end, since RemoveAt moves the later entries down. An empty list skips the loop.
  for (PINDEX i = all.GetSize(); i-- > 0;) {
    const OpalMediaFormat& f = all[i];
    const bool keep = (XambIAX2FullFrameProtocol::GetCodecBitValue(f.GetName()) & (capability & 0xFFFF)) != 0 &&
        unsigned(f.GetOptionInteger(OpalMediaFormat::ClockRateOption(), 0)) == samplingRate &&
        unsigned(f.GetOptionInteger(OpalMediaFormat::MaxFrameSizeOption(), 0)) == frameSize &&
        unsigned(f.GetOptionInteger(OpalMediaFormat::FrameTimeOption(), 0)) == frameTime;
    if (!keep)
      all.RemoveAt(i);
  }
  PWaitAndSignal lock(formatMutex);
  for (const auto& f : all)
    remoteFormats += f;
  IAXLOG(32, "Reorder according to codec name");
  // The asterisk is a wildcard, so formats whose names begin with the peer's codec name move to
  // the front, where ChooseCodec looks first.
  if (format != 0)
    remoteFormats.Reorder(PStringArray{XambIAX2FullFrameProtocol::GetCodecName(format) + "*"});
  // Set on the whole remote list, so the peer's packet size is in place whichever format is chosen
  // later.
  for (auto& f : remoteFormats) {
    IAXLOG(16, "Setting Frames per packet for " << f);
    f.SetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption(), long(framesPerPacket));
  }
  IAXLOG(32, "Adjust according what is locally supported");
  AdjustMediaFormats(remoteFormats);
  IAXLOG(16, "Adjusted REMOTE Codecs are " << remoteFormats);
}

// With bits 1, 2 and 4 for local formats A, B and C, capability 6 selects B and C, and format 4
// then puts C first. Formats already in remoteFormats are skipped and stay ahead of the new ones.
// When both arguments are 0 nothing is added, but the list is still adjusted.
void XambIAX2Connection::AddRemoteCodecsFromBits(unsigned capability, unsigned format)
{
  IAXLOG(64, "XambIAX2Connection\tBuildRemote Capability table for codecs");
  PWaitAndSignal lock(formatMutex);
  if (capability != 0 || format != 0) {
    if (capability == 0)
      capability = format;
    // Fallback: the local formats whose codec bit the peer offers, in
    // local order of preference (the display names of the bits match
    // no registered format, and Speex formats share one payload type).
    OpalMediaFormatList ordered;
    for (const auto& f : localFormats)
      if ((XambIAX2FullFrameProtocol::GetCodecBitValue(f.GetName()) & capability) != 0 &&
          !remoteFormats.HasFormat(f.GetName())) {
        IAXLOG(16, "XambIAX2Connection\tRemote capability says add codec " << f.GetName());
        ordered += f;
      }
    if (format != 0) {
      // The peer's preferred codec first, the rest in local order.
      OpalMediaFormatList preferred, rest;
      for (const auto& f : ordered)
        ((XambIAX2FullFrameProtocol::GetCodecBitValue(f.GetName()) & format) != 0 ? preferred : rest) += f;
      ordered = preferred;
      ordered += rest;
    }
    remoteFormats += ordered;
  }
  for (const auto& f : remoteFormats)
    IAXLOG(16, "Connection\tRemote codec is " << f);
  AdjustMediaFormats(remoteFormats);
  IAXLOG(16, "XambIAX2Connection\tREMOTE Codecs are " << remoteFormats);
}

// The peer's first format wins if the local list has a match for it; otherwise local order
// decides. With local A, B, C and remote D, C, B, first D fails, then A, and B is chosen. Returns
// the codec bit, or 0 with selectedFormat unchanged when nothing matches.
uint16_t XambIAX2Connection::ChooseCodec()
{
  PWaitAndSignal lock(formatMutex);
  IAXLOG(16, "Local capabilities are  " << localFormats);
  IAXLOG(16, "remote capabilities are " << remoteFormats);
  if (remoteFormats.IsEmpty()) {
    IAXLOG(8, "No remote media formats supported. Exit now ");
    return 0;
  }
  if (localFormats.IsEmpty()) {
    IAXLOG(8, "No local media formats supported. Exit now ");
    return 0;
  }
  // Compares payload types, not names, so variants that share one payload type match each other.
  auto matches = [](const OpalMediaFormat& a, const OpalMediaFormat& b) {
    return a.GetPayloadType() == b.GetPayloadType();
  };
  const OpalMediaFormat* chosen = nullptr;
  for (const auto& local : localFormats)
    if (matches(local, remoteFormats[0])) {
      // This points into remoteFormats, which the lock protects until the copy below is made.
      chosen = &remoteFormats[0];
      break;
    }
  for (PINDEX l = 0; chosen == nullptr && l < localFormats.GetSize(); ++l)
    for (const auto& remote : remoteFormats)
      if (matches(localFormats[l], remote)) {
        chosen = &remote;
        break;
      }
  if (chosen == nullptr) {
    IAXLOG(2, "Connection. Failed to select a codec ");
    return 0;
  }
  // Copies the remote entry rather than the local one, so the selection carries the options set
  // for the peer, such as frames per packet.
  selectedFormat = std::make_unique<OpalMediaFormat>(*chosen);
  IAXLOG(8, "Connection\t have selected the codec " << selectedFormat->GetName());
  return uint16_t(XambIAX2FullFrameProtocol::GetCodecBitValue(selectedFormat->GetName()));
}
