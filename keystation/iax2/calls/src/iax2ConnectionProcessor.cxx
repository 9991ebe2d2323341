/*
 * Runs one IAX2 call: it answers or places the call, exchanges audio, panel data, digits and text,
 * and ends it. Received frames enter through ProcessIncomingIAXFrame, which sorts out mini frames
 * and repeats and hands each full frame to the handler for its type. Requests from other threads
 * and timers are mostly put in a queue or a flag and followed by Wakeup, and ProcessLists then
 * carries them out on the processor thread in a fixed order, with the hangup last. The set-up
 * steps are kept as status bits in state, which decide whether a repeated NEW, ACCEPT, ANSWER or
 * HANGUP is ignored. The connection must be assigned before the thread runs, and sendOrderMutex
 * keeps the ANSWER, the panel data and their sequence numbers in order.
 */
#include <iax2/calls/iax2ConnectionProcessor.h>

#include <iax2/calls/iax2JitterBuffer.h>
#include <iax2/calls/iax2CallsLog.h>
#include <iax2/calls/iax2Party.h>
#include <iax2/calls/iax2Transmit.h>
#include <iax2/iax2Wire.h>

#include <iax2/iax2AuthData.h>
#include <iax2/iax2Encryption.h>
#include <iax2/iax2MiniFrame.h>

#include <ptlib/timer.h>

#include <algorithm>
#include <cctype>
#include <iomanip>

namespace {

// Number of null frames in a row at which ProcessIncomingIAXFrame clears the call. One good frame
// in between starts the count again.
constexpr int kMaxCorruptFrames = 500;

// Millisecond clock for the packet spacing measured by sendTiming and receiveTiming. Both sides
// must use the same clock for their figures to be comparable.
PInt64 NowTick()
{
  return PTimer::Tick().GetMilliSeconds();
}

}  // namespace

// Returns string literals, so the caller must not free the result. A number without a case gives
// "EndedByUnknown" instead of a null pointer, which lets log lines stream the result unchecked.
const char* iax2calls::EndReasonName(int reason)
{
  switch (reason) {
    case EndedByLocalUser:
      return "EndedByLocalUser";
    case EndedByNoAccept:
      return "EndedByNoAccept";
    case EndedByAnswerDenied:
      return "EndedByAnswerDenied";
    case EndedByRemoteUser:
      return "EndedByRemoteUser";
    case EndedByRefusal:
      return "EndedByRefusal";
    case EndedByNoAnswer:
      return "EndedByNoAnswer";
    case EndedByCallerAbort:
      return "EndedByCallerAbort";
    case EndedByTransportFail:
      return "EndedByTransportFail";
    case EndedByConnectFail:
      return "EndedByConnectFail";
    case EndedByCapabilityExchange:
      return "EndedByCapabilityExchange";
    case EndedBySecurityDenial:
      return "EndedBySecurityDenial";
    case EndedByOffline:
      return "EndedByOffline";
    default:
      return "EndedByUnknown";
  }
}

// ------------------------------------------------------------ construction

XambIAX2ConnectionProcessor::XambIAX2ConnectionProcessor(XambIAX2ProcessorHost& ep)
    : XambIAX2Processor(ep),
      connection(nullptr),
      callStartTick(0),
      audioFramesSent(0),
      audioFramesReceived(0),
      videoFramesSent(0),
      videoFramesReceived(0),
      audioCounter(0),
      octetsSent(0),
      octetsReceived(0),
      jitter(0),
      maxJitter(0),
      smoothedLag(0),
      statusCheckEnabled(0),
      statusCheckDue(0),
      statusCheckPeriod(10000),
      noResponseTime(60000),
      noResponseExpired(0),
      firstMediaFrame(1),
      frameDuration(0),
      frameSize(0),
      corruptFrameCount(0),
      chosenCodec(0)
{
  // The notifiers are attached here, before a timer can be started, so that the first expiry
  // already has a target. The timers themselves are started later, by ConnectToRemoteNode, a
  // ringing frame or StatusCheck.
  sequence.SetNumberedFromZero();
  noResponseTimer.SetNotifier(PCREATE_NOTIFIER(OnNoResponseTimeout));
  statusCheckTimer.SetNotifier(PCREATE_NOTIFIER(OnStatusCheck));
  IAXLOG(16, "P_SSL_AES NOT(!!!) defined");
}

// Tears down in a fixed order: timers first, as their callbacks touch this object, then the
// thread, and last the queues that the thread uses. Freeing the queues while the thread still ran
// would let ProcessLists work on deleted entries.
XambIAX2ConnectionProcessor::~XambIAX2ConnectionProcessor()
{
  IAXLOG(32, "XambIAX2ConnectionProcessor DESTRUCTOR entered");
  noResponseTimer.Stop();
  statusCheckTimer.Stop();
  Terminate();
  // A thread that is still suspended was not started by AssignConnection and would not end by
  // itself, so it is not waited for. Otherwise the wait is 10 seconds and then without limit,
  // because the members must not go away under a running thread.
  if (!IsSuspended() && !WaitForTermination(PTimeInterval(10000)))
    WaitForTermination();
  DestroyFrameHistory();
  // The queues hold raw pointers that were released into them, so what is left must be deleted
  // here. Both loops rely on the call taking the entry off its list; otherwise they would not end.
  for (PBYTEArray* p = outgoingData.GetLastEntry(); p != nullptr; p = outgoingData.GetLastEntry())
    delete p;
  for (XambIAX2Frame* f = incomingData.RemoveFirstFrame(); f != nullptr; f = incomingData.RemoveFirstFrame())
    delete f;
  IAXLOG(32, "XambIAX2ConnectionProcessor DESTRUCTOR done");
}

// Takes ownership of data and frees what was held before. A null pointer clears the data, after
// which ConnectToRemoteNode refuses to place a call.
void XambIAX2ConnectionProcessor::SetAuthenticationData(AuthenticationData* data)
{
  authenticationData.reset(data);
  if (data != nullptr)
    SetRemoteSourceCallNumber(data->GetSrcCallNbr() & 0x7FFF);
}

// Takes ownership. While this is null, TransmitFrameNow sends frames as they are; once set, each
// frame passing through there must be encrypted first.
void XambIAX2ConnectionProcessor::SetEncryptionInfo(EncryptionInfo* info)
{
  encryptionInfo.reset(info);
}

// The connection is stored before Resume, so the processor thread finds it from its first pass on.
// Swapping the two lines would let that pass run with a null connection.
void XambIAX2ConnectionProcessor::AssignConnection(XambIAX2CallEvents* conn)
{
  connection = conn;
  Resume();
}

// The lock is needed because the processor thread writes the start tick in ConnectToRemoteNode
// while other threads may ask for it.
PTimeInterval XambIAX2ConnectionProcessor::GetCallStartTick() const
{
  PWaitAndSignal lock(callStartMutex);
  return callStartTick;
}

// Time stamp base for data frames and lag measurement. The cast keeps the low 32 bits, so the
// value starts again from 0 after about 49.7 days; differences taken in uint32_t stay right across
// that point.
uint32_t XambIAX2ConnectionProcessor::MillisecondsSinceCallStart() const
{
  return uint32_t((PTimer::Tick() - GetCallStartTick()).GetMilliSeconds());
}

uint16_t XambIAX2ConnectionProcessor::GetStatus() const
{
  return state.GetStatus();
}

bool XambIAX2ConnectionProcessor::IsAnswerSent() const
{
  return state.IsAnswerSent();
}

bool XambIAX2ConnectionProcessor::AddStatus(uint16_t bits)
{
  return state.AddStatus(bits);
}

// Comes from ieData, which ProcessNetworkFrame fills from the elements of received protocol
// frames. It says nothing useful before the caller's NEW has been handled.
PString XambIAX2ConnectionProcessor::GetReceivedUserName() const
{
  return ieData.userName;
}
uint32_t XambIAX2ConnectionProcessor::GetReceivedUserId() const
{
  return ieData.userId;
}

// The first end reason wins: a connection that already has one is left alone, so a later time-out
// or corrupt frame does not replace the reason the call really ended for.
void XambIAX2ConnectionProcessor::ClearCallGuarded(int reason)
{
  if (connection != nullptr && !connection->HasEndReason())
    connection->ClearCallWithHangup(reason);
}

void XambIAX2ConnectionProcessor::SendStatisticsNotice(int kind)
{
  if (connection != nullptr)
    connection->OnCallStatistics(kind, this);
}

// ------------------------------------------------------------ receiving

bool XambIAX2ConnectionProcessor::ProcessIncomingIAXFrame(std::unique_ptr<XambIAX2Frame> frame)
{
  // A null pointer is how the caller reports a frame that could not be read. The result is false
  // for such a frame and true for a frame that was taken, including a repeat that is dropped.
  if (frame == nullptr) {
    const unsigned count = ++corruptFrameCount;
    IAXLOG(8, "ProcessIncomingIAXFrame() - received corrupt frame, nbr of consec.: " << count);
    // With 499 null frames, one good frame and another 499 null frames the call goes on; the 500th
    // in a row clears it. The count then restarts, so clearing is not asked for again on the very
    // next null frame.
    if (count >= unsigned(kMaxCorruptFrames)) {
      IAXLOG(8,
             "ProcessIncomingIAXFrame() - " << count << " consecutively "
                                            << "corrupted frames -- clearing call...");
      ClearCallGuarded(iax2calls::EndedBySecurityDenial);
      corruptFrameCount = 0;
    }
    return false;
  }
  corruptFrameCount = 0;

  // Mini frames branch off before the sequence check, as they carry no sequence numbers: they are
  // not acknowledged and not checked for repeats.
  if (!frame->IsFullFrame()) {
    IAXLOG(128, "IaxConnection\tIncoming mini frame" << frame->GetFrameId());
    // The cast relies on a frame that is not a full frame being a mini frame. Ownership moves with
    // release, so frame is empty from here on.
    ProcessNetworkFrame(std::unique_ptr<XambIAX2MiniFrame>(static_cast<XambIAX2MiniFrame*>(frame.release())));
    return true;
  }

  auto* full = static_cast<XambIAX2FullFrame*>(frame.get());
  IAXLOG(128, "IaxConnection\tFullFrame incoming frame " << frame->GetFrameId());
  // The transmitter sees the frame before the repeat check, so a repeated frame also gets the
  // chance to clear matching frames there. The pointer is only lent; frame still owns the object.
  if (XambIAX2Transmit* tx = endpoint.GetTransmitter())
    tx->PurgeMatchingFullFrames(full);
  if (!sequence.AppendNewFrame(*full)) {
    // Received and processed before: its ACK was lost (or the datagram came
    // twice). Acknowledged again, not processed again. A panel data frame is
    // neither acknowledged nor resent: its repeat is a datagram that came
    // twice, and is dropped.
    if (full->GetFrameType() == iax2wire::textType && full->GetSubClass() != 0) {
      IAXLOG(32, "Processor\tPanel data frame received before, dropped " << frame->GetFrameId());
      return true;
    }
    IAXLOG(32, "Processor\tFull frame received before, acknowledged again " << frame->GetFrameId());
    SendAckFrame(full);
    return true;
  }
  IAXLOG(128, "sequence numbers are Ok");
  // Counted after the repeat check, so repeats do not show up in the reported number of control
  // frames received.
  ++fullFramesReceived;
  LearnDestCallNumber(full);

  switch (full->GetFrameType()) {
    case iax2wire::dtmfType:
      IAXLOG(8, "Build matching full frame    dtmfType");
      // The typed frame is built from full, while frame keeps owning the generic one until this
      // method returns. The same holds for the other cases below.
      ProcessDtmfFrame(std::make_unique<XambIAX2FullFrameDtmf>(full));
      break;
    case iax2wire::voiceType:
      IAXLOG(8, "No matching full frame can be built, voiceType obsolete!!");
      break;
    case iax2wire::videoType: {
      IAXLOG(8, "Build matching full frame    videoType");
      auto video = std::make_unique<XambIAX2FullFrameVideo>(full);
      // exchange returns the old value and clears it in one step, so the message appears once per
      // call. ProcessDataFrame shares this flag, so whichever medium arrives first uses it up.
      if (firstMediaFrame.exchange(0) != 0)
        IAXLOG(16, "Processor\tReceived first video media frame ");
      IAXLOG(32, "ProcessNetworkFrame(XambIAX2FullFrameVideo * src)");
      // The ACK must be sent before the move on the next line, because the video frame belongs to
      // the callee afterwards.
      SendAckFrame(video.get());
      ProcessIncomingVideoFrame(std::move(video));
      break;
    }
    case iax2wire::controlType:
      IAXLOG(8, "Build matching full frame    controlType");
      ProcessNetworkFrame(std::make_unique<XambIAX2FullFrameSessionControl>(full));
      break;
    case iax2wire::nullType:
      IAXLOG(8, "Build matching full frame    nullType");
      IAXLOG(32, "ProcessNetworkFrame(XambIAX2FullFrameNull * src)");
      break;
    case iax2wire::iax2ProtocolType:
      IAXLOG(16, "Build matching full frame    iax2ProtocolType");
      ProcessNetworkFrame(std::make_unique<XambIAX2FullFrameProtocol>(full));
      break;
    case iax2wire::textType:
      // A text frame with a nonzero subclass is panel data. With subclass 0 it is ordinary text,
      // which is logged and not passed on.
      if (full->GetSubClass() != 0) {
        IAXLOG(64, "Build matching full frame    textDataType");
        ProcessDataFrame(std::make_unique<XambIAX2FullFrameData>(full));
      } else {
        IAXLOG(8, "processing of     textType full frame not yet supported");
      }
      break;
    case iax2wire::imageType:
      IAXLOG(8, "processing of     imageType full frame not yet supported");
      break;
    case iax2wire::htmlType:
      IAXLOG(8, "processing of     htmlType full frame not yet supported");
      break;
    case iax2wire::cngType:
      IAXLOG(8, "Build matching full frame    cngType");
      ProcessNetworkFrame(std::make_unique<XambIAX2FullFrameCng>(full));
      break;
    default:
      IAXLOG(8, "Build matching full frame, Type not understood");
      break;
  }
  return true;
}

// Comfort noise is acknowledged so that the peer stops resending it, but nothing is played or
// passed to the connection.
void XambIAX2ConnectionProcessor::ProcessNetworkFrame(std::unique_ptr<XambIAX2FullFrameCng> cng)
{
  IAXLOG(32, "ProcessNetworkFrame(XambIAX2FullFrameCng * src)");
  SendAckFrame(cng.get());
}

// The digit is the low seven bits of the subclass, so 0x31 is passed on as '1'. The ACK goes out
// first and does not depend on a connection being there.
void XambIAX2ConnectionProcessor::ProcessDtmfFrame(std::unique_ptr<XambIAX2FullFrameDtmf> frame)
{
  SendAckFrame(frame.get());
  const char tone = char(frame->GetSubClass() & 0x7F);
  IAXLOG(2, "Processor\t--> rcvd DTMF: - " << tone << " -");
  if (connection != nullptr)
    connection->OnUserInputTone(tone, 1);
}

// Queues the packet and then tells the connection, which can fetch it with GetReceivedDataPacket.
// No ACK is sent, in line with the rule for panel data in ProcessIncomingIAXFrame.
void XambIAX2ConnectionProcessor::ProcessDataFrame(std::unique_ptr<XambIAX2FullFrameData> frame)
{
  if (firstMediaFrame.exchange(0) != 0)
    IAXLOG(16, "Processor\tReceived first media frame " << frame->GetFrameId());
  IAXLOG(128, "ProcessNetworkFrame(XambIAX2FullFrameTextData * src)" << frame->GetFrameId());
  // The queue holds raw pointers and owns the frame from here. GetReceivedDataPacket or the
  // destructor takes it back, so frame must not be used after this line.
  incomingData.AddNewFrame(frame.release());
  IAXLOG(128, "have " << incomingData.GetEntries() << " pending packets on incoming data queue");
  if (connection != nullptr)
    connection->OnDataFrameQueued();
}

// Collects what the peer says about its codecs and framing and passes it on as one table. Values
// the peer did not send stay 0, which the connection has to read as not stated.
void XambIAX2ConnectionProcessor::TakeRemoteCapability(XambIAX2FullFrameProtocol* frame)
{
  unsigned capability = 0, format = 0;
  frame->GetRemoteCapability(capability, format);
  IAXLOG(32, "Connection\t Remote capabilities are " << capability << "   codec preferred " << format);
  // A frame that names neither capabilities nor a format leaves the connection's present table
  // untouched, instead of replacing it with an empty one.
  if (capability == 0 && format == 0)
    return;
  unsigned rate = 0, maxFrame = 0, frameTime = 0, perPacket = 0;
  const XambIAX2IeList& list = frame->GetIeList();
  for (PINDEX i = 0; i < list.GetSize(); ++i) {
    const XambIAX2Ie* ie = list.GetIeAt(i);
    if (ie == nullptr || !ie->IsValid())
      continue;
    if (ie->GetTypeCode() == XambIAX2IeSamplingRate::typeCode) {
      // The element's bytes hold the rate low byte first.
      uint8_t bytes[2] = {};
      WireWriter w(bytes, sizeof(bytes));
      WireReader r(bytes, sizeof(bytes));
      uint16_t value = 0;
      // The && fixes the order: the element writes its two bytes first, then they are read back
      // low byte first. Bytes 0x40 0x1F give 0x1F40, a rate of 8000. If either step fails, the
      // rate stays as it was.
      if (ie->WriteValue(w) && r.ReadU16LE(value))
        rate = value;
    } else if (ie->GetTypeCode() == XambIAX2IeProvisioning::typeCode) {
      const PBYTEArray& data = static_cast<const XambIAX2IeProvisioning*>(ie)->ReadData();
      WireReader r(static_cast<const BYTE*>(data), static_cast<size_t>(data.GetSize()));
      iax2wire::Framing framing;
      // The three framing values are taken together or not at all, so an element that cannot be
      // read in full does not leave a mix behind.
      if (iax2wire::ReadFraming(r, framing)) {
        maxFrame = framing.maxFrameSize;
        frameTime = framing.frameTime;
        perPacket = framing.framesPerPacket;
      }
    }
  }
  if (connection != nullptr)
    connection->BuildRemoteCapabilityTable(capability, format, rate, maxFrame, frameTime, perPacket);
}

void XambIAX2ConnectionProcessor::ProcessNetworkFrame(std::unique_ptr<XambIAX2FullFrameProtocol> frame)
{
  IAXLOG(32, "ProcessNetworkFrame(XambIAX2FullFrameProtocol * src)");
  const int sub = frame->GetSubClass();
  // Only call set-up frames carry the peer's codecs.
  if (sub == iax2wire::cmdNew || sub == iax2wire::cmdAccept)
    TakeRemoteCapability(frame.get());
  // The handlers below read the caller's name, the protection level and the reject cause from
  // ieData, so the elements have to be copied before the switch.
  frame->CopyDataFromIeListTo(ieData);

  switch (sub) {
    case iax2wire::cmdNew:
      ProcessIaxCmdNew(frame.get());
      break;
    case iax2wire::cmdPing:
      ProcessIaxCmdPing(frame.get());
      break;
    case iax2wire::cmdPong:
      ProcessIaxCmdPong(frame.get());
      break;
    case iax2wire::cmdAck:
      ProcessIaxCmdAck(frame.get());
      break;
    case iax2wire::cmdHangup:
      ProcessIaxCmdHangup(frame.get());
      break;
    case iax2wire::cmdReject:
      ProcessIaxCmdReject(frame.get());
      break;
    case iax2wire::cmdAccept:
      ProcessIaxCmdAccept(frame.get());
      break;
    case iax2wire::cmdAuthReq:
      IAXLOG(16, "XambIAX2ConnectionProcessor\t received -- cmdAuthReq -- authentication through IAX not supported");
      break;
    case iax2wire::cmdAuthRep:
      IAXLOG(16, "XambIAX2ConnectionProcessor\t received -- cmdAuthRep -- authentication through IAX not supported");
      break;
    case iax2wire::cmdInval:
      ProcessIaxCmdInval(frame.get());
      break;
    case iax2wire::cmdLagRq:
      ProcessIaxCmdLagRq(frame.get());
      break;
    case iax2wire::cmdLagRp:
      ProcessCallLagRp(frame.get());
      break;
    default:
      // Commands from cmdRegReq upwards that have a known name are logged. Others are passed over
      // silently, and no reply is sent in either case.
      if (const iax2wire::ProtocolCommandName* names = iax2wire::FindProtocolCommandName(sub);
          names != nullptr && sub >= iax2wire::cmdRegReq)
        IAXLOG(16,
               "XambIAX2ConnectionProcessor\t received -- " << names->trace << " -- not supported by this processor");
      break;
  }
}

void XambIAX2ConnectionProcessor::ProcessNetworkFrame(std::unique_ptr<XambIAX2FullFrameSessionControl> frame)
{
  IAXLOG(32, "ProcessNetworkFrame(XambIAX2FullFrameSessionControl * src)");
  // Acknowledged before the subclass is looked at, so the peer stops resending even when the
  // control code is one that is not acted on here.
  SendAckFrame(frame.get());
  switch (frame->GetSubClass()) {
    case iax2wire::ctlHangup:
      AddStatus(Terminating);
      IAXLOG(8, "Other end has hungup, so exit");
      if (connection != nullptr)
        connection->StartClearCallThread(iax2calls::EndedByLocalUser);
      break;
    case iax2wire::ctlRinging: {
      bool answered;
      {
        // Ringing that arrives after the answer must not restart the timer: the call would
        // otherwise be cleared as unanswered 60 seconds into the conversation.
        answered = (state.GetStatus() & Answered) != 0;
      }
      if (answered) {
        IAXLOG(16, "Recieved ringing after answer");
      } else {
        IAXLOG(16, "Remote is ringing ");
        // Ringing gives the far end a full new waiting period, 60000 ms by default, counted from
        // now and not from the NEW.
        noResponseTimer.Stop();
        noResponseTimer = noResponseTime;
      }
      break;
    }
    case iax2wire::ctlAnswer: {
      IAXLOG(8, "Have received answer packet from remote endpoint ");
      // TakeAnswer checks and records the answer in one step, so OnConnected is not run again for
      // a repeated ANSWER. The remaining outcome is an ANSWER without an ACCEPT before it, which
      // ends the call.
      const XambIAX2CallState::AnswerReceived what = state.TakeAnswer();
      if (what == XambIAX2CallState::AnswerReceived::Second) {
        IAXLOG(8, "Second answer packet received. Ignore it");
      } else if (what == XambIAX2CallState::AnswerReceived::Connect) {
        IAXLOG(8, " Remote node has answered");
        noResponseTimer.Stop();
        IAXLOG(8, "IAX\tCALL con->OnConnected");
        if (connection != nullptr)
          connection->OnConnected();
      } else {
        IAXLOG(8, "Received answer but call has not been accepted before. Hang up");
        ClearCallGuarded(iax2calls::EndedByConnectFail);
      }
      break;
    }
    case iax2wire::ctlKeyRadio:
      if (connection != nullptr)
        connection->OnKeyRadio();
      break;
    case iax2wire::ctlUnkeyRadio:
      if (connection != nullptr)
        connection->OnUnkeyRadio();
      break;
    case 16:
      if (connection != nullptr)
        connection->PauseMediaStreams(true);
      break;
    case 17:
      if (connection != nullptr)
        connection->PauseMediaStreams(false);
      break;
    case 255:
      IAXLOG(32, "We have received a call stop sounds packet ");
      break;
    default:
      break;
  }
}

// ------------------------------------------------------------ call set-up

bool XambIAX2ConnectionProcessor::CodecDecision(XambIAX2FullFrameProtocol* replyTo)
{
  // Asks the connection for a codec and stores it in chosenCodec; 0 stands for none and is also
  // the result without a connection. On 0 the peer gets a REJECT with the cause and the call is
  // cleared, so a caller that sees false must not go on with the set-up.
  const uint16_t codec = connection != nullptr ? connection->ChooseCodec() : 0;
  chosenCodec = codec;
  IAXLOG(16, "Sound have decided on the codec " << std::hex << codec << std::dec);
  if (codec != 0)
    return true;
  auto reject = std::make_unique<XambIAX2FullFrameProtocol>(this, iax2wire::cmdReject, true);
  reject->AppendIe(new XambIAX2IeCause("Unable to negotiate codec"));
  reject->AppendIe(new XambIAX2IeCauseCode(BYTE(58)));
  SendProtocolFrame(std::move(reject));
  // A refused NEW is answered here with INVAL and HANGUP: the processor
  // thread must not send a HANGUP of its own in between.
  if (replyTo != nullptr && replyTo->IsNewFrame())
    AddStatus(Terminating);
  ClearCallGuarded(iax2calls::EndedByCapabilityExchange);
  return false;
}

// Must run after the codec has been chosen, since it reads the selected format. Until it has set
// both values to something other than 0, SendSoundMessage sends no audio.
void XambIAX2ConnectionProcessor::TakeFramingFromSelectedFormat()
{
  const XambIAX2FormatInfo format = connection != nullptr ? connection->GetSelectedFormatInfo() : XambIAX2FormatInfo();
  frameSize = format.maxFrameSize;
  // frameTime counts clock ticks, so 160 ticks at 8000 per second give 160 * 1000 / 8000 = 20 ms.
  // An unknown rate gives 0, which also avoids dividing by zero.
  frameDuration = format.clockRate == 0 ? 0 : format.frameTime * 1000 / format.clockRate;
}

// Adds what is known about a format to a NEW or ACCEPT, in the form TakeRemoteCapability reads on
// the other side. Parts that are 0 are left out, and an invalid format adds nothing.
void XambIAX2ConnectionProcessor::AppendFramingIes(XambIAX2FullFrameProtocol* frame, const XambIAX2FormatInfo& format)
{
  if (!format.valid)
    return;
  if (format.clockRate != 0) {
    // The element is built from bytes that hold the rate low byte first.
    uint8_t bytes[2] = {};
    WireWriter w(bytes, sizeof(bytes));
    // 8000 is 0x1F40 and is stored as 0x40 0x1F, the order TakeRemoteCapability expects. The field
    // has 16 bits, so clock rates up to 65535 can be carried.
    if (w.WriteU16LE(uint16_t(format.clockRate)))
      frame->AppendIe(new XambIAX2IeSamplingRate(BYTE(sizeof(bytes)), bytes));
  }
  if (format.maxFrameSize != 0 || format.frameTime != 0) {
    iax2wire::Framing framing;
    framing.maxFrameSize = uint16_t(format.maxFrameSize);
    framing.frameTime = uint16_t(format.frameTime);
    // At least one frame per packet is announced: a count of 0 means it was not set and is sent as
    // 1.
    framing.framesPerPacket = uint16_t(format.txFramesPerPacket == 0 ? 1 : format.txFramesPerPacket);
    uint8_t bytes[iax2wire::kFramingSize] = {};
    WireWriter w(bytes, sizeof(bytes));
    if (iax2wire::WriteFraming(w, framing))
      frame->AppendIe(new XambIAX2IeProvisioning(PBYTEArray(bytes, PINDEX(sizeof(bytes)))));
  }
}

// Takes an incoming call through its set-up in one go: choose a codec, send ACCEPT, send RINGING,
// then ask the application whether to answer. Each step adds its status bit, and the ANSWER itself
// is sent later by ProcessLists.
void XambIAX2ConnectionProcessor::ProcessIaxCmdNew(XambIAX2FullFrameProtocol* frame)
{
  IAXLOG(64, "XambIAX2ConnectionProcessor::ProcessIaxCmdNew(XambIAX2FullFrameProtocol *src)");
  SetRemoteAddressAndPort(frame->GetRemoteAddress(), frame->GetRemoteInfo().RemotePort());

  // Any status bit means that set-up has begun or the call is ending, so a NEW starts a call just
  // once. Running the steps again would send a second ACCEPT and ask the application twice.
  if (GetStatus() != 0) {
    IAXLOG(16,
           "XambIAX2ConnectionProcessor::ProcessIaxCmdNew(): Remote node has sent us "
               << "a second new message. ignore");
    return;
  }
  if (connection != nullptr)
    connection->OnSetUp();

  // CodecDecision has already sent the REJECT and set Terminating. INVAL and HANGUP follow from
  // here, and a hangup cause queued meanwhile is thrown away by SendHangup because of that status.
  if (!CodecDecision(frame)) {
    IAXLOG(2,
           "XambIAX2ConnectionProcessor::ProcessIaxCmdNew(): Remote node sected a "
               << "bad codec, hangup call ");
    SendProtocolFrame(std::make_unique<XambIAX2FullFrameProtocol>(this, iax2wire::cmdInval, frame, true));
    auto hangup = std::make_unique<XambIAX2FullFrameProtocol>(this, iax2wire::cmdHangup, true);
    hangup->AppendIe(new XambIAX2IeCause("No matching codec"));
    IAXLOG(2,
           "XambIAX2ConnectionProcessor::ProcessIaxCmdNew(): Send a hangup frame to "
               << "the remote endpoint as there is no codec available");
    AddStatus(Terminating);
    SendProtocolFrame(std::move(hangup));
    if (connection != nullptr)
      connection->StartClearCallThread(iax2calls::EndedByCapabilityExchange);
    return;
  }

  AddStatus(NewAccepted);
  TakeFramingFromSelectedFormat();
  IAXLOG(16,
         "XambIAX2ConnectionProcessor::ProcessIaxCmdNew(): Codec frame play duration "
             << "is " << frameDuration.load() << " ms, which compressed to " << frameSize.load() << " bytes of data");

  // The level comes from the caller's NEW, so that this side's history is built for the level the
  // caller announced in ConnectToRemoteNode.
  InitFrameHistory(ieData.protectionLevel);
  IAXLOG(16,
         "XambIAX2ConnectionProcessor::ProcessIaxCmdNew(): Loss protection "
             << "initialized to level " << ieData.protectionLevel);
  IAXLOG(16, "XambIAX2ConnectionProcessor::ProcessIaxCmdNew(): Accepting call");

  auto accept = std::make_unique<XambIAX2FullFrameProtocol>(this, iax2wire::cmdAccept);
  accept->AppendIe(new XambIAX2IeFormat(uint32_t(chosenCodec.load())));
  // The extra framing elements are sent just to a peer that gives this calling name; other peers
  // get an ACCEPT with the format alone.
  if (ieData.callingName == "xambiax2" && connection != nullptr)
    AppendFramingIes(accept.get(), connection->GetSelectedFormatInfo());
  SendProtocolFrame(std::move(accept));
  AddStatus(Accepted);

  // This does not block. The expected ACK is noted and ProcessIaxCmdAck picks it up when it
  // arrives.
  SendAndWaitForAck(std::make_unique<XambIAX2FullFrameSessionControl>(this, iax2wire::ctlRinging),
                    XambIAX2WaitingForAck::RingingAcked);
  AddStatus(RingingSent);

  // Without a connection the result is pending, never denied, which is why the denied branch below
  // can use connection without a check. A pending answer does nothing here; RequestAnswer can be
  // called later.
  const int answer =
      connection != nullptr ? connection->AskAnswerCall(ieData.callingName) : int(iax2calls::AnswerCallPending);
  if (answer == iax2calls::AnswerCallNow) {
    RequestAnswer();
  } else if (answer == iax2calls::AnswerCallDenied) {
    IAXLOG(2,
           "XambIAX2ConnectionProcessor::ProcessIaxCmdNew\tApplication has declined "
               << "to answer incoming call");
    connection->ReleaseCall(iax2calls::EndedByAnswerDenied);
  }
}

// Only records that the call is to be answered and wakes the thread. ProcessLists sends the ANSWER
// under sendOrderMutex, so this can be called from a thread that must not send frames itself.
void XambIAX2ConnectionProcessor::RequestAnswer()
{
  {
    state.RequestAnswer();
  }
  Wakeup();
}

// The state is changed before Wakeup, so the pass that follows already sees it.
void XambIAX2ConnectionProcessor::SetConnected()
{
  IAXLOG(16, "XambIAX2ConnectionProcessor::SetConnected()");
  {
    state.SetConnected();
  }
  Wakeup();
}

// ProcessLists calls this while holding sendOrderMutex, and SendAndWaitForAck takes it again, so
// that mutex must let the thread that holds it enter a second time.
void XambIAX2ConnectionProcessor::SendAnswerMessageToRemoteNode()
{
  IAXLOG(8,
         "XambIAX2ConnectionProcessor::SendAnswerMessageToRemoteNode(): Send "
             << "Answer message");
  SendAndWaitForAck(std::make_unique<XambIAX2FullFrameSessionControl>(this, iax2wire::ctlAnswer),
                    XambIAX2WaitingForAck::AnswerAcked);
}

// Sends a full frame and records what its ACK will mean; it returns without waiting. Numbering,
// recording and sending share one lock, so frames leave in the order of their sequence numbers.
void XambIAX2ConnectionProcessor::SendAndWaitForAck(std::unique_ptr<XambIAX2FullFrame> frame,
                                                    XambIAX2WaitingForAck::ResponseToAck response)
{
  PWaitAndSignal order(sendOrderMutex);
  sequence.SequenceForSending(*frame);
  ++fullFramesSent;
  // Recorded before sending, as the ACK may come in on another thread right after the frame has
  // left. The frame must also already have its sequence numbers, and frame is empty after the move
  // below.
  state.ExpectAck(frame.get(), response);
  TransmitFrameNow(std::move(frame));
}

// Looks up the ACK among the replies noted by SendAndWaitForAck. ACKs for other frames find no
// match there and change nothing.
void XambIAX2ConnectionProcessor::ProcessIaxCmdAck(XambIAX2FullFrameProtocol* ack)
{
  IAXLOG(32, "ProcessIaxCmdAck(XambIAX2FullFrameProtocol * /*src*/)");
  XambIAX2WaitingForAck::ResponseToAck response;
  const bool matched = state.MatchAck(ack, response);
  if (matched) {
    if (response == XambIAX2WaitingForAck::RingingAcked) {
      IAXLOG(16,
             "Processor\t Remote node " << (connection ? connection->GetRemotePartyForLog() : PString())
                                        << " knows our phone is ringing");
      // Wakes the thread so that ProcessLists checks again whether an answer is due, now that the
      // peer has confirmed the RINGING.
      Wakeup();
    } else if (response == XambIAX2WaitingForAck::AnswerAcked) {
      IAXLOG(8, "AnswerWasAcked(): Answer message acked by client");
    }
  } else if (response == XambIAX2WaitingForAck::AnswerAcked) {
    IAXLOG(8, "ProcessIaxCmdAck(): Ack packet does not match a pending response");
  }
}

void XambIAX2ConnectionProcessor::ProcessIaxCmdHangup(XambIAX2FullFrameProtocol* frame)
{
  // AddStatus returns false when the bit was already set. A HANGUP that arrives while the call is
  // ending is therefore dropped without a second clearing.
  if (!AddStatus(Terminating)) {
    IAXLOG(8, "XambIAX2ConnectionProcessor::ProcessIaxCmdHangup(): Call is already terminating...");
    return;
  }
  IAXLOG(16, "XambIAX2ConnectionProcessor::ProcessIaxCmdHangup(XambIAX2FullFrameProtocol *src)");
  SendAckFrame(frame);
  IAXLOG(8,
         "XambIAX2ConnectionProcessor::ProcessIaxCmdHangup(): The remote node ('"
             << (connection ? connection->GetRemotePartyForLog() : PString()) << "') has closed the call");
  if (connection != nullptr)
    connection->StartClearCallThread(iax2calls::EndedByRemoteUser);
}

void XambIAX2ConnectionProcessor::ProcessIaxCmdReject(XambIAX2FullFrameProtocol* frame)
{
  IAXLOG(16, "XambIAX2ConnectionProcessor::ProcessIaxCmdReject(XambIAX2FullFrameProtocol *src)");
  IAXLOG(16, "XambIAX2ConnectionProcessor::ProcessIaxCmdReject(): Cause '" << ieData.cause << "'");
  // Set before the call is cleared: a hangup cause queued from now on is discarded by SendHangup,
  // as the peer has already given up the call.
  AddStatus(Terminating);
  SendAckFrame(frame);
  if (connection != nullptr)
    connection->StartClearCallThread(iax2calls::EndedByRefusal);
}

void XambIAX2ConnectionProcessor::ProcessIaxCmdInval(XambIAX2FullFrameProtocol* frame)
{
  IAXLOG(16, "ProcessIaxCmdInval(XambIAX2FullFrameProtocol *src) " << frame->GetFrameId());
  IAXLOG(16, "ProcessIaxCmdInval(XambIAX2FullFrameProtocol *src) " << frame->GetSequenceInfo().AsString());
  IAXLOG(16, "ProcessIaxCmdInval(XambIAX2FullFrameProtocol *src) " << frame->GetTimeStamp());
  // Only an INVAL with zero sequence numbers and a zero time stamp ends the call. One that carries
  // other values is logged and the call goes on.
  if (frame->GetSequenceInfo().IsSequenceNosZero() && frame->GetTimeStamp() == 0) {
    IAXLOG(16, "ProcessIaxCmdInval - remote end does not like us, and nuked the call");
    ClearCallGuarded(iax2calls::EndedByRemoteUser);
  }
}

void XambIAX2ConnectionProcessor::ProcessIaxCmdAccept(XambIAX2FullFrameProtocol* frame)
{
  IAXLOG(64, "XambIAX2ConnectionProcessor::ProcessIaxCmdAccept(XambIAX2FullFrameProtocol *src)");
  if (connection != nullptr)
    connection->OnAlerting();
  // The far end has reacted, so the wait for it ends. A ringing frame later starts the timer again
  // for the wait until the answer.
  noResponseTimer.Stop();

  // A repeated ACCEPT stops here, before a second codec decision could change the codec or the
  // framing of a running call.
  if (!AddStatus(Accepted)) {
    IAXLOG(16, "XambIAX2ConnectionProcessor::ProcessIaxCmdAccept(): Second accept packet received. Ignore it");
    return;
  }
  SendAckFrame(frame);
  IAXLOG(64, "XambIAX2ConnectionProcessor::ProcessIaxCmdAccept(): Now check codecs");
  if (CodecDecision(frame)) {
    // connection needs no check here: CodecDecision returns true just when a codec was chosen,
    // which takes a connection.
    const XambIAX2FormatInfo format = connection->GetSelectedFormatInfo();
    IAXLOG(32,
           "XambIAX2ConnectionProcessor::ProcessIaxCmdAccept(): The remote endpoint has "
               << "accepted our call on codec " << format.name);
    TakeFramingFromSelectedFormat();
    IAXLOG(16,
           "XambIAX2ConnectionProcessor::ProcessIaxCmdAccept(): Codec frame play duration is "
               << frameDuration.load() << " ms, which compressed to " << frameSize.load() << " bytes of data");
  } else {
    IAXLOG(16,
           "XambIAX2ConnectionProcessor::ProcessIaxCmdAccept(): Remote node "
               << "sected a bad codec, hangup call ");
    if (connection != nullptr)
      connection->ReleaseCall(iax2calls::EndedByLocalUser);
  }
}

// Queues the party and returns true at once, so the result says nothing about whether the call can
// be placed. Address lookup and the NEW follow on the processor thread.
bool XambIAX2ConnectionProcessor::SetUpConnection()
{
  const PString party = connection != nullptr ? connection->GetPartyTextForNew() : PString();
  IAXLOG(32, "IAX\tSet Up Connection to remote node " << XambIAX2RedactParty(party));
  callRequests.AppendString(party);
  Wakeup();
  return true;
}

void XambIAX2ConnectionProcessor::SetAlerting(const PString& callerName)
{
  IAXLOG(64, "XambIAX2ConnectionProcessor::SetAlerting(): From '" << callerName << "'");
}

// Places the call on the processor thread. The authentication data and the connection must be set
// by then. The call is addressed first, then the NEW is filled with codecs, identity, numbers,
// protection level and framing, and last the no-response timer is started.
void XambIAX2ConnectionProcessor::ConnectToRemoteNode(const PString& party)
{
  IAXLOG(32, "Connect to remote node " << XambIAX2RedactParty(party));
  // The split must give at least seven parts. Used here are 1 for the user details, 3 for the
  // address, 4 for the port, 5 for the called number and 6 for the context; the example text
  // logged below has port 4569 and number 100.
  const std::vector<PString> parts = XambIAX2SplitRemoteParty(party);
  const PString& address = parts[3];
  if (address.IsEmpty()) {
    IAXLOG(8, "Opal\tremote node to call is not specified correctly iax2");
    IAXLOG(32, "Opal\tremote node to call is not specified correctly iax2:" << XambIAX2RedactParty(party));
    IAXLOG(16, "Opal\tExample: iax2:username=...:userid=...:srccallid=...:mediakey=...@192.0.2.1:4569/100");
    IAXLOG(16, "Opal\tYou must supply (as a minimum iax2:address)");
    // The user details can hold a media key, as the example above shows, so they are redacted
    // before they reach the log.
    PString supplied = "iax2:" + XambIAX2RedactParty(parts[1]) + "@" + address;
    if (!parts[4].IsEmpty())
      supplied += ":" + parts[4];
    if (!parts[5].IsEmpty())
      supplied += "/" + parts[5];
    IAXLOG(32, "Opal\tYou supplied " << supplied);
    return;
  }
  if (!authenticationData) {
    IAXLOG(16, "ConnectToRemoteNode() - remote node cannot be called due to invalid authenticationData (NULL)");
    return;
  }
  PIPSocket::Address ip;
  // Resolving a name may take a while. It holds up this thread and not the one that called
  // SetUpConnection.
  if (!PIPSocket::GetHostAddress(std::string(address.c_str()), ip)) {
    IAXLOG(2, "Conection\t Failed to make call to " << address);
    return;
  }
  IAXLOG(16, "Resolve " << address << " as ip address " << ip);
  SetRemoteAddressAndPort(ip, int(parts[4].AsUnsigned()));
  // The endpoint learns the address and the call token before the NEW leaves, so it has them when
  // the first reply arrives.
  endpoint.OnOutgoingCallAddressed(GetRemote(), GetCallToken());
  {
    PWaitAndSignal lock(callStartMutex);
    // Zero point for MillisecondsSinceCallStart, and so for data frame time stamps and lag values.
    // It is set before the NEW is built.
    callStartTick = PTimer::Tick();
  }

  auto frame = std::make_unique<XambIAX2FullFrameProtocol>(this, iax2wire::cmdNew);
  IAXLOG(16, "Create full frame protocol to do cmdNew. Just contains data. ");
  frame->AppendIe(new XambIAX2IeVersion());
  frame->AppendIe(new XambIAX2IeFormat(uint32_t(connection->GetPreferredCodec())));
  frame->AppendIe(new XambIAX2IeCapability(uint32_t(connection->GetSupportedCodecs())));
  frame->AppendIe(new XambIAX2IeUserId(authenticationData->GetUserId()));
  frame->AppendIe(new XambIAX2IeUserName(authenticationData->GetUsername()));
  frame->AppendIe(new XambIAX2IeEncKey(authenticationData->GetMediaKey()));
  // Number and name are optional: an empty one is left out of the NEW instead of being sent as an
  // empty element.
  const PString localNumber = endpoint.GetLocalNumber();
  if (!localNumber.IsEmpty())
    frame->AppendIe(new XambIAX2IeCallingNumber(localNumber));
  const PString localName = endpoint.GetLocalUserName();
  if (!localName.IsEmpty())
    frame->AppendIe(new XambIAX2IeCallingName(localName));
  if (!parts[5].IsEmpty()) {
    frame->AppendIe(new XambIAX2IeCalledNumber(parts[5]));
    frame->AppendIe(new XambIAX2IeDnid(parts[5]));
  }
  if (!parts[6].IsEmpty())
    frame->AppendIe(new XambIAX2IeCalledContext(parts[6]));
  const int level = connection->GetLossProtectionLevel();
  InitFrameHistory(level);
  IAXLOG(32, "ConnectToRemoteNode() - loss protection initialized to level " << level);
  // The element holds one byte, so the level is limited first: 300 is sent as 255 and -1 as 0,
  // where a bare cast would give 44 and 255.
  frame->AppendIe(new XambIAX2IeProtectionLevel(BYTE(std::clamp(level, 0, 255))));
  // No codec has been agreed at this point, so the first local format is described. The framing
  // really used is taken from the selected format when the ACCEPT arrives.
  AppendFramingIes(frame.get(), connection->GetFirstLocalFormatInfo());
  IAXLOG(64, "Create full frame protocol to do cmdNew. Finished appending Ies. ");
  SendProtocolFrame(std::move(frame));
  // Started after the NEW has been handed over, so the time spent on the name lookup does not
  // count. ACCEPT and ANSWER stop it.
  noResponseTimer = noResponseTime;
}

// ------------------------------------------------------------ clearing

void XambIAX2ConnectionProcessor::Release(int reason)
{
  // Turns the reason into a decimal number and queues it as the hangup cause, so the peer receives
  // digits; the readable name goes to the log only.
  IAXLOG(16, "XambIAX2ConnectionProcessor\tRelease(" << iax2calls::EndReasonName(reason) << ")");
  Hangup(PString(PString::Signed, reason));
}

// Only queues the cause. SendHangup sends it at the end of the next pass, after the other traffic
// that is waiting.
void XambIAX2ConnectionProcessor::Hangup(const PString& cause)
{
  IAXLOG(8, "XambIAX2ConnectionProcessor::Hangup(): " << cause);
  hangupCauses.AppendString(cause);
  Wakeup();
}

// The timers are stopped before the thread is told to end, so that no later expiry wakes it or
// asks for the call to be cleared again.
void XambIAX2ConnectionProcessor::OnReleased()
{
  IAXLOG(16, "XambIAX2ConnectionProcessor\tOnReleased called");
  noResponseTimer.Stop();
  statusCheckTimer.Stop();
  Terminate();
}

// Ends the processor once a cause is queued. The HANGUP is sent unless the call is already
// terminating, but Terminate is reached either way.
void XambIAX2ConnectionProcessor::SendHangup()
{
  if (hangupCauses.IsEmpty())
    return;
  if (IsTerminating()) {
    IAXLOG(16, "hangup message required. Not sending, cause already have a hangup message in queue");
    // The causes are still taken off the queue, although they are not used, so they are not found
    // again on another pass.
    hangupCauses.GetFirstDeleteAll();
  } else {
    auto hangup = std::make_unique<XambIAX2FullFrameProtocol>(this, iax2wire::cmdHangup, true);
    IAXLOG(16, "Send a hangup frame to the remote endpoint");
    hangup->AppendIe(new XambIAX2IeCause(hangupCauses.GetFirstDeleteAll()));
    SendProtocolFrame(std::move(hangup));
    AddStatus(Terminating);
  }
  Terminate();
}

// Runs as a timer callback, so it just sets a flag and wakes the thread; ProcessLists clears the
// call. The flag is set first, or the woken pass could miss it.
void XambIAX2ConnectionProcessor::OnNoResponseTimeout(FCTimer&, INT)
{
  noResponseExpired = 1;
  Wakeup();
}

// ------------------------------------------------------------ the processor pass

void XambIAX2ConnectionProcessor::ProcessLists()
{
  // Our ANSWER ends the wait for the far end. The timer is stopped outside
  // the send order lock, as stopping waits for a running timer callback and
  // a thread sending panel data may hold locks such a callback takes; once
  // more after the ANSWER went, in case it fell due in between.
  if (state.IsAnswerDue())
    noResponseTimer.Stop();
  bool answered = false;
  {
    // The data queue is emptied under the lock QueueDataPacket looks at it
    // under, so a packet sent at once never overtakes a queued one.
    PWaitAndSignal order(sendOrderMutex);
    // Taken under the lock, so QueueDataPacket sees either an ANSWER still due, and queues its
    // packet, or one that has been sent. Panel data cannot get in front of the ANSWER.
    answered = state.TakeAnswerDue();
    if (answered)
      SendAnswerMessageToRemoteNode();
    // Each entry is taken off the list and owned by a unique_ptr at once, so it is freed even when
    // SendDataFrame drops it.
    for (PBYTEArray* packet = outgoingData.GetLastEntry(); packet != nullptr; packet = outgoingData.GetLastEntry())
      SendDataFrame(std::unique_ptr<PBYTEArray>(packet));
  }
  if (answered)
    noResponseTimer.Stop();

  const PString call = callRequests.GetFirstDeleteAll();
  if (!call.IsEmpty()) {
    IAXLOG(32, "make a call to " << XambIAX2RedactParty(call));
    ConnectToRemoteNode(call);
  }

  // These three return at once when nothing is waiting, so a pass that was woken for something
  // else costs little.
  SendDtmf();
  SendText();
  SendStatusCheck();

  // exchange reads and clears the flag in one step, so one expiry clears the call once, and an
  // expiry that comes in afterwards is kept for the next pass.
  if (noResponseExpired.exchange(0) != 0) {
    IAXLOG(16, "hangup now, as we have had no response from the remote node in the specified time ");
    ClearCallGuarded(iax2calls::EndedByNoAnswer);
  }

  // Comes last, as it ends the processor: what was queued before goes out first, and a cause
  // queued by the time-out above can be sent in the same pass.
  SendHangup();
}

// ------------------------------------------------------------ in-call traffic

int XambIAX2ConnectionProcessor::GetHistoryLength() const
{
  return history.GetLength();
}

void XambIAX2ConnectionProcessor::InitFrameHistory(int level)
{
  history.Init(level);
}

void XambIAX2ConnectionProcessor::DestroyFrameHistory()
{
  history.Clear();
  IAXLOG(32, "XambIAX2ConnectionProcessor::DestroyFrameHistory() - done");
}

// Sends one packet of encoded audio as a mini frame built by the history. It takes the packet in
// any case and drops it without an error when there is no framing yet or the call is ending.
void XambIAX2ConnectionProcessor::SendSoundMessage(std::unique_ptr<PBYTEArray> packet)
{
  if (packet == nullptr)
    return;
  const PINDEX size = packet->GetSize();
  // Counted before any of the checks, so dropped and silent packets use up a number too and leave
  // a gap the receiver can notice. The frame carries the low 16 bits: packet 65536 has stamp 0
  // again.
  const uint32_t stamp = audioCounter++;

  if (frameDuration.load() == 0 || frameSize.load() == 0)
    return;
  // The call's own check that it is live: the processor is told to end as
  // the connection is released, before the endpoint lets the connection go.
  if (IsEndRequested())
    return;
  // An empty packet stands for silence. The history decides whether a frame is still due for it,
  // and such a frame is not counted as audio sent.
  if (size == 0) {
    if (!history.TakeSilentPacket())
      return;
  } else {
    const unsigned sent = ++audioFramesSent;
    octetsSent += unsigned(size);
    // The first packet is marked as such because there is no earlier one to measure its distance
    // from. A notice goes out for that packet and at the end of each interval.
    const bool intervalDone = sendTiming.AddPacket(NowTick(), sent == 1);
    if (sent == 1 || intervalDone)
      SendStatisticsNotice(0);
  }

  IAXLOG(32, "XambIAX2ConnectionProcessor::SendSoundMessage - created miniframe audio");
  std::unique_ptr<XambIAX2MiniFrame> frame = history.BuildFrame(this, std::move(packet), uint16_t(stamp & 0xFFFF));
  frame->SetCallCheckedLive();
  // A frame that could not be built is freed on return. Its number stays used, so the stamps of
  // later packets do not shift.
  if (frame->IsBuildOk())
    SendWithSeqIncrease(std::move(frame));
}

void XambIAX2ConnectionProcessor::ProcessNetworkFrame(std::unique_ptr<XambIAX2MiniFrame> frame)
{
  IAXLOG(32, "ProcessNetworkFrame(XambIAX2MiniFrame * src)");
  // The timestamp reference's high half is never set, so it stays 0.
  frame->SetTimeStampHighWord(0);
  if (frame->IsVideo()) {
    IAXLOG(32, "Incoming mini video frame");
    ProcessIncomingVideoFrame(std::move(frame));
  } else if (frame->IsAudio()) {
    IAXLOG(32, "Incoming mini audio frame");
    ProcessIncomingAudioFrame(std::move(frame));
  } else {
    IAXLOG(2, "ERROR - mini frame is not marked as audio or video");
  }
}

// Counts and times the frame, then hands it to the sink under the lock. Statistics are reported
// after the lock has been released, for the first frame and at each interval's end.
void XambIAX2ConnectionProcessor::ProcessIncomingAudioFrame(std::unique_ptr<XambIAX2MiniFrame> frame)
{
  if (frame == nullptr)
    return;
  IAXLOG(32, "Processor\tPlace audio frame on queue " << frame->GetFrameId());
  const unsigned received = ++audioFramesReceived;
  // A negative size is counted as 0; converted to unsigned it would add a huge amount to the
  // total.
  octetsReceived += unsigned(std::max<PINDEX>(0, frame->GetMediaDataSize()));
  const PInt64 now = NowTick();
  bool notice = received == 1;
  const bool intervalDone = receiveTiming.AddPacket(now, received == 1);

  bool delivered = false;
  {
    // Held while the sink is used, so once RemoveAudioSink has returned, the sink is no longer
    // being written to and can go away.
    PWaitAndSignal lock(audioSinkMutex);
    if (intervalDone) {
      // Without a sink both values stay 0, so the jitter figures return to 0 instead of keeping
      // those of a sink that has been removed.
      unsigned average = 0, maximum = 0;
      if (audioSink != nullptr)
        audioSink->TakeJitterSamples(average, maximum);
      jitter = average;
      maxJitter = maximum;
    }
    if (audioSink != nullptr) {
      audioSink->WriteAudioFrame(std::move(frame));
      delivered = true;
    }
  }
  // Called outside the lock, so the handler may itself set a sink. The frame was not moved in this
  // case and is freed on return.
  if (!delivered)
    OnAudioFrameWithoutSink();
  if (intervalDone) {
    // GetPacketsLost and the other counters below take audioSinkMutex themselves, each with its
    // own snapshot, so this block sits outside the locked part.
    const Timing t = GetReceiveTiming();
    IAXLOG(16,
           "IAX\tReceive statistics:  packets=" << received << " octets=" << octetsReceived.load()
                                                << " lost=" << GetPacketsLost() << " tooLate=" << GetPacketsTooLate()
                                                << " order=" << GetPacketsOutOfOrder() << " avgTime=" << t.avgTime
                                                << " maxTime=" << t.maxTime << " minTime=" << t.minTime
                                                << " jitter=" << jitter.load() << " maxJitter=" << maxJitter.load());
    notice = true;
  }
  if (notice)
    SendStatisticsNotice(0);
}

// The parameter owns the frame, which is freed on return. Video from full frames and from mini
// frames ends up here and is counted alike.
void XambIAX2ConnectionProcessor::ProcessIncomingVideoFrame(std::unique_ptr<XambIAX2Frame>)
{
  IAXLOG(32, "Incoming video frame ignored, cause we don't handle it");
  ++videoFramesReceived;
}

// The sink is borrowed, not owned. Its owner must call RemoveAudioSink before destroying it.
void XambIAX2ConnectionProcessor::SetAudioSink(XambIAX2AudioSink* sink)
{
  PWaitAndSignal lock(audioSinkMutex);
  audioSink = sink;
}

void XambIAX2ConnectionProcessor::RemoveAudioSink(XambIAX2AudioSink* sink)
{
  PWaitAndSignal lock(audioSinkMutex);
  // The comparison protects a newer sink: if B has replaced A, a late removal of A leaves B in
  // place.
  if (audioSink == sink)
    audioSink = nullptr;
}

bool XambIAX2ConnectionProcessor::HasAudioSink()
{
  PWaitAndSignal lock(audioSinkMutex);
  return audioSink != nullptr;
}

// Without a sink the result is a default one, so the getters below need no check. Each of them
// takes a fresh snapshot; use this method directly when several values must belong to the same
// moment.
XambIAX2ReceiveStatistics XambIAX2ConnectionProcessor::GetReceiveStatistics()
{
  PWaitAndSignal lock(audioSinkMutex);
  return audioSink != nullptr ? audioSink->GetReceiveStatistics() : XambIAX2ReceiveStatistics();
}

unsigned XambIAX2ConnectionProcessor::GetPacketsLost()
{
  return GetReceiveStatistics().Lost();
}
unsigned XambIAX2ConnectionProcessor::GetPacketsOutOfOrder()
{
  return GetReceiveStatistics().outOfOrder;
}
unsigned XambIAX2ConnectionProcessor::GetPacketsTooLate()
{
  return GetReceiveStatistics().tooLate;
}
unsigned XambIAX2ConnectionProcessor::GetAuxReceiveCount1()
{
  return GetReceiveStatistics().aux1;
}
unsigned XambIAX2ConnectionProcessor::GetAuxReceiveCount2()
{
  return GetReceiveStatistics().aux2;
}
unsigned XambIAX2ConnectionProcessor::GetNotReceivedPackets()
{
  return GetReceiveStatistics().notReceived;
}
unsigned XambIAX2ConnectionProcessor::GetFirstLevelRecoveryRetries()
{
  return GetReceiveStatistics().recoveryRuns;
}
unsigned XambIAX2ConnectionProcessor::GetFirstLevelRecoveredPackets()
{
  return GetReceiveStatistics().rebuilt;
}

XambIAX2ConnectionProcessor::Timing XambIAX2ConnectionProcessor::GetSendTiming() const
{
  return sendTiming.Get();
}

XambIAX2ConnectionProcessor::Timing XambIAX2ConnectionProcessor::GetReceiveTiming() const
{
  return receiveTiming.Get();
}

// The interval is kept in two places, the base class and the timing object that reports its end,
// and both must be given the new value.
void XambIAX2ConnectionProcessor::SetTxStatisticsInterval(unsigned n)
{
  XambIAX2Processor::SetTxStatisticsInterval(n);
  sendTiming.SetInterval(n);
}

void XambIAX2ConnectionProcessor::SetRxStatisticsInterval(unsigned n)
{
  XambIAX2Processor::SetRxStatisticsInterval(n);
  receiveTiming.SetInterval(n);
}

// ------------------------------------------------------------ panel data, DTMF, text

void XambIAX2ConnectionProcessor::QueueDataPacket(std::unique_ptr<PBYTEArray> packet)
{
  // Hands over one panel data packet, sending it directly when nothing has to go before it. A
  // packet handed over while the processor is ending is queued, and is freed by the destructor if
  // no further pass sends it.
  if (packet == nullptr)
    return;
  {
    PWaitAndSignal order(sendOrderMutex);
    // With no packet queued before it and no ANSWER waiting to go first, the
    // data frame is built and sent on this thread, as the processor thread
    // would do on its next pass.
    if (!IsEndRequested() && outgoingData.GetSize() == 0 && !state.IsAnswerDue()) {
      SendDataFrame(std::move(packet));
      return;
    }
    outgoingData.AddNewEntry(packet.release());  // the list owns what it holds
  }
  Wakeup();
}

// Both callers hold sendOrderMutex, which keeps packets in order. A new caller must hold it as
// well.
void XambIAX2ConnectionProcessor::SendDataFrame(std::unique_ptr<PBYTEArray> packet)
{
  if (packet->GetSize() == 0)
    return;
  IAXLOG(128, "This frame is size " << packet->GetSize());
  auto frame = std::make_unique<XambIAX2FullFrameData>(this, *packet, DWORD(MillisecondsSinceCallStart()));
  packet.reset();
  // A packet that is too large for one frame is dropped whole; it is not split, so the sender has
  // to keep within the size.
  if (!frame->IsBuildOk()) {
    IAXLOG(8, "Processor	Data packet does not fit one data frame - dropped " << frame->GetFrameId());
    return;
  }
  IAXLOG(128, "Send a data frame on " << frame->GetFrameId());
  SendWithSeqIncrease(std::move(frame));
}

// Gives the caller the next received panel packet and its ownership, or null when the queue is
// empty. The cast relies on incomingData being filled with XambIAX2FullFrameData, as
// ProcessDataFrame does.
std::unique_ptr<XambIAX2FullFrameData> XambIAX2ConnectionProcessor::GetReceivedDataPacket()
{
  XambIAX2Frame* frame = incomingData.RemoveFirstFrame();  // ours from here on
  if (frame == nullptr) {
    IAXLOG(64, "XambIAX2ConnectionProcessor\t NULL data packet on stack ");
    return nullptr;
  }
  IAXLOG(32, "XambIAX2ConnectionProcessor\tSend frame to data media stream " << frame->GetFrameId());
  return std::unique_ptr<XambIAX2FullFrameData>(static_cast<XambIAX2FullFrameData*>(frame));
}

// Queued digits and texts go out on the processor thread, which is woken
// for them: nothing else may wake it for a while.
void XambIAX2ConnectionProcessor::QueueDtmf(const PString& digits)
{
  dtmfChars.Append(digits);
  Wakeup();
}

void XambIAX2ConnectionProcessor::QueueText(const PString& text)
{
  textStrings.AppendString(text);
  Wakeup();
}

// Takes the waiting digits in one go and sends one frame for each, so "12a" goes out as the three
// frames 1, 2 and A.
void XambIAX2ConnectionProcessor::SendDtmf()
{
  if (dtmfChars.IsEmpty())
    return;
  const PString digits = dtmfChars.GetAndDelete();
  IAXLOG(32, "Have " << digits << " DTMF chars to send");
  for (PINDEX i = 0; i < digits.GetLength(); ++i) {
    // toupper is undefined for negative values, and char may be signed, so the character is made
    // unsigned first.
    const char c = char(toupper(static_cast<unsigned char>(digits[i])));
    SendWithSeqIncrease(std::make_unique<XambIAX2FullFrameDtmf>(this, c));
  }
}

// Each queued string becomes one frame. One that is too long is skipped, and those after it are
// still sent.
void XambIAX2ConnectionProcessor::SendText()
{
  if (textStrings.IsEmpty())
    return;
  PStringArray texts;
  textStrings.GetAllDeleteAll(texts);
  IAXLOG(32, "Have " << texts.GetSize() << " text strings to send");
  for (PINDEX i = 0; i < texts.GetSize(); ++i) {
    auto frame = std::make_unique<XambIAX2FullFrameText>(this, texts[i]);
    if (!frame->IsBuildOk()) {
      IAXLOG(8, "Processor\tText does not fit one frame - dropped");
      continue;
    }
    SendWithSeqIncrease(std::move(frame));
  }
}

// ------------------------------------------------------------ keep-alive and lag

void XambIAX2ConnectionProcessor::OnEstablished(bool originating)
{
  IAXLOG(64, "Processor\tStatusCheck timer set to 10 seconds");
  IAXLOG(64, "Processor\tOnEstablished,   Originator = " << originating);
  // With the status check switched off, which is the initial setting, neither the timer nor the
  // first lag request is started.
  if (statusCheckEnabled)
    StatusCheck(statusCheckPeriod);
}

// Starts the timer again and marks a check as due, so the first request goes out at once and
// further ones follow at each period, 10000 ms by default. The flag has to be set before Wakeup
// for the woken pass to see it.
void XambIAX2ConnectionProcessor::StatusCheck(const PTimeInterval& wait)
{
  IAXLOG(64, "Processor\tStatusCheck time. Now set flag to  send a ping and a lagrq packet");
  statusCheckTimer = wait;
  statusCheckDue = 1;
  Wakeup();
}

void XambIAX2ConnectionProcessor::OnStatusCheck(FCTimer&, INT)
{
  StatusCheck(statusCheckPeriod);
}

void XambIAX2ConnectionProcessor::SendStatusCheck()
{
  // The flag is cleared even if the call is terminating and nothing is sent, so a check does not
  // stay pending. Several expiries before one pass lead to a single request.
  if (statusCheckDue.exchange(0) == 0)
    return;
  if (IsTerminating())
    return;
  SendWithSeqIncrease(std::make_unique<XambIAX2FullFrameProtocol>(this, iax2wire::cmdLagRq));
}

void XambIAX2ConnectionProcessor::AddLagSample(uint32_t lag)
{
  const uint32_t old = smoothedLag.load();
  // A falling lag counts for two thirds and a rising one for half: from 90 a sample of 30 gives
  // (90 + 60) / 3 = 50, and from 100 a sample of 200 gives 150. The start value is 0, so a first
  // sample of 80 gives 40.
  smoothedLag = lag < old ? (old + 2 * lag) / 3 : (old + lag) / 2;
}

void XambIAX2ConnectionProcessor::ProcessCallLagRp(XambIAX2FullFrameProtocol* lagrp)
{
  IAXLOG(32, "ProcessIaxCmdLagRp(XambIAX2FullFrameProtocol *src)");
  SendAckFrame(lagrp);
  const uint32_t own = MillisecondsSinceCallStart();
  // The reply carries the time stamp of our own request, so the difference is the round trip.
  // Unsigned arithmetic keeps it right when the clock has wrapped: 5 - 0xFFFFFFFB is 10.
  const uint32_t lag = own - uint32_t(lagrp->GetTimeStamp());
  AddLagSample(lag);
  SendStatisticsNotice(2);
  IAXLOG(32,
         "Process\tRound trip lag time is "
             << "Src Time(" << lagrp->GetTimeStamp() << ")"
             << "My  Time(" << own << ")"
             << "Diff(" << lag << ")");
}

// ------------------------------------------------------------ sending

void XambIAX2ConnectionProcessor::SendAckFrame(XambIAX2FullFrame* inReplyTo)
{
  // The ACK is built from the frame it answers, so inReplyTo must not be null and must still be
  // owned by the caller. Handlers therefore call this before they move a frame on.
  IAXLOG(32, "Processor\tSend an ack frame in reply");
  IAXLOG(32, "Processor\tIn reply to " << *inReplyTo);
  auto ack = std::make_unique<XambIAX2FullFrameProtocol>(this, iax2wire::cmdAck, inReplyTo);
  IAXLOG(32, "Swquence for sending is (pre) " << sequence.AsString());
  SendProtocolFrame(std::move(ack));
  IAXLOG(32, "Sequence for sending is (ppost) " << sequence.AsString());
}

// Last step before the transmitter, so sequence numbers must already be set. A frame that does not
// get sent, for whatever reason, is freed here without a report to the caller.
void XambIAX2ConnectionProcessor::TransmitFrameNow(std::unique_ptr<XambIAX2Frame> frame)
{
  if (frame == nullptr)
    return;
  // If encryption fails the frame is dropped; it is not sent in the clear instead.
  if (encryptionInfo && !frame->EncryptContents(encryptionInfo.get())) {
    IAXLOG(8, "Processor\tEncryption failed. Delete this frame " << frame->GetFrameId());
    return;
  }
  if (XambIAX2Transmit* tx = endpoint.GetTransmitter())
    tx->SendFrame(std::move(frame));
}

// ------------------------------------------------------------ reports

void XambIAX2ConnectionProcessor::PrintOn(std::ostream& strm) const
{
  // The counters are read one after the other without a common lock, so during a call they may
  // belong to slightly different moments.
  strm << "In call with " << (connection ? connection->GetRemotePartyForLog() : PString()) << "   " << GetCallToken()
       << "\n"
       << "  Call has been up for " << std::setw(8) << (PTimer::Tick() - GetCallStartTick()).GetMilliSeconds()
       << " milliseconds\n"
       << "  Control frames sent " << fullFramesSent.load() << "\n"
       << "  Control frames rcvd " << fullFramesReceived.load() << "\n"
       << "  Audio frames sent   " << audioFramesSent.load() << "\n"
       << "  Audio frames rcvd   " << audioFramesReceived.load() << "\n"
       << "  Video frames sent   " << videoFramesSent.load() << "\n"
       << "  Video frames rcvd   " << videoFramesReceived.load() << "\n";
}

// Writes the same counters as PrintOn to the log, without the party and the call token.
void XambIAX2ConnectionProcessor::ReportStatistics()
{
  IAXLOG(8,
         "  Call has been up for " << std::setw(8) << (PTimer::Tick() - GetCallStartTick()).GetMilliSeconds()
                                   << " milliseconds\n"
                                   << "  Control frames sent " << fullFramesSent.load() << "\n"
                                   << "  Control frames rcvd " << fullFramesReceived.load() << "\n"
                                   << "  Audio frames sent   " << audioFramesSent.load() << "\n"
                                   << "  Audio frames rcvd   " << audioFramesReceived.load() << "\n"
                                   << "  Video frames sent   " << videoFramesSent.load() << "\n"
                                   << "  Video frames rcvd   " << videoFramesReceived.load() << "\n");
}
