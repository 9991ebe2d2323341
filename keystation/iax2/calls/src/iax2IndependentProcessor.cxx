/*
 * Runs the IAX2 registration exchange outside any single call: it answers REGAUTH challenges with
 * a REGREL carrying an MD5 result, or with a REGREJ, and acknowledges REGACK and REGREJ. An
 * incoming full frame updates the sequence and remote details, is rebuilt as a protocol frame, and
 * is dispatched by subclass to a handler. Handlers read the information elements that were copied
 * into ieData before the dispatch. A timer started after a successful answer does no sending
 * itself; it sets a flag under registrationMutex and wakes the processor, whose ProcessLists then
 * sends a fresh REGREL.
 */
#include <iax2/calls/iax2IndependentProcessor.h>

#include <iax2/calls/iax2CallsLog.h>
#include <iax2/calls/iax2Transmit.h>
#include <iax2/iax2Wire.h>

#include <memory>

namespace {
// These values are separate bits, since ieData.authMethods is tested as a mask and can offer
// several methods at once: 3 means plain text and MD5 together.
constexpr int authPlainText = 1;
constexpr int authMd5 = 2;
constexpr int authRsa = 4;
}  // namespace

// Only the notifier is attached here. The timer is first given an interval in
// ProcessIaxCmdRegAuth.
XambIAX2IndependentProcessor::XambIAX2IndependentProcessor(XambIAX2ProcessorHost& ep, const PTimeInterval& timeout)
    : XambIAX2Processor(ep), registrationTimeout(timeout), unregisterRequested(0)
{
  registrationTimer.SetNotifier(PCREATE_NOTIFIER(OnRegistrationTimeout));
}

// The timer is stopped before Terminate so that a late timeout does not set the flag and wake a
// processor that is shutting down. The first wait is limited to 10 seconds; after that the wait
// has no limit, unless the thread is suspended and so could not finish by itself.
XambIAX2IndependentProcessor::~XambIAX2IndependentProcessor()
{
  IAXLOG(16, "XambIAX2IndependentProcessor DESTRUCTOR");
  registrationTimer.Stop();
  Terminate();
  if (!WaitForTermination(PTimeInterval(10000)) && !IsSuspended())
    WaitForTermination();
}

bool XambIAX2IndependentProcessor::IsStatusQueryFrame(XambIAX2Frame* frame)
{
  if (frame != nullptr && frame->IsFullFrame()) {
    auto* full = static_cast<XambIAX2FullFrame*>(frame);
    if (full->IsLagRqFrame()) {
      IAXLOG(32, "Special packet of  lagrq to process");
      return true;
    }
    if (full->IsPingFrame()) {
      IAXLOG(32, "Special packet of Ping to process");
      return true;
    }
  }
  IAXLOG(32, "This frame  is not a cmdPing or cmdLagRq");
  return false;
}

// The range test includes both ends and relies on the registration commands having consecutive
// values from cmdRegReq to cmdRegRel. The frame type is checked first because a subclass number
// has a meaning only within its type.
bool XambIAX2IndependentProcessor::IsRegistrationFrame(XambIAX2Frame* frame)
{
  if (frame == nullptr || !frame->IsFullFrame())
    return false;
  auto* full = static_cast<XambIAX2FullFrame*>(frame);
  if (full->GetFrameType() != iax2wire::iax2ProtocolType)
    return false;
  const int sub = full->GetSubClass();
  if (sub >= iax2wire::cmdRegReq && sub <= iax2wire::cmdRegRel) {
    IAXLOG(16, "This frame is part of the registration procedure");
    return true;
  }
  return false;
}

// Returns false for a null frame or one that is not a full frame, and true for any full frame,
// even one whose type is merely logged. The caller's frame is owned here and freed on return.
bool XambIAX2IndependentProcessor::ProcessIncomingIAXFrame(std::unique_ptr<XambIAX2Frame> frame)
{
  if (frame == nullptr)
    return false;
  if (!frame->IsFullFrame()) {
    IAXLOG(128, "XambIAX2IndependentProcessor\tIncoming frame is NOT a full frame " << frame->GetFrameId());
    return false;
  }
  IAXLOG(128, "XambIAX2IndependentProcessor\tFullFrame incoming frame " << frame->GetFrameId());
  auto* full = static_cast<XambIAX2FullFrame*>(frame.get());
  if (XambIAX2Transmit* tx = endpoint.GetTransmitter())
    tx->PurgeMatchingFullFrames(full);
  sequence.AppendNewFrame(*full);
  IAXLOG(128, "sequence numbers are Ok");
  ++fullFramesReceived;

  {
    // The address, port and call number change under one lock, so code that also takes remoteMutex
    // cannot see a half-updated peer.
    PWaitAndSignal lock(remoteMutex);
    const XambIAX2Remote& from = full->GetRemoteInfo();
    remote.SetRemoteAddress(from.RemoteAddress());
    remote.SetRemotePort(from.RemotePort());
    if (remote.DestCallNumber() == 0)
      IAXLOG(32, "Set Destination call number to " << (from.SourceCallNumber() & 0x7FFF));
    // The peer's source number is our destination number. The mask keeps the 15-bit call number
    // and drops the top bit, so 0x8005 becomes 5.
    remote.SetDestCallNumber(from.SourceCallNumber() & 0x7FFF);
  }

  if (full->GetFrameType() == iax2wire::iax2ProtocolType) {
    IAXLOG(16, "Build matching full frame    iax2ProtocolType");
    // The new frame is handed over for good: ProcessNetworkFrame deletes it, while the original
    // stays with this method.
    ProcessNetworkFrame(new XambIAX2FullFrameProtocol(full));
  } else {
    IAXLOG(16, "XambIAX2IndependentProcessor\t full frame type NOT understood by this processor!");
  }
  return true;
}

// Takes ownership of the frame and deletes it after the switch, so handlers must neither delete it
// nor keep the pointer, and no case may return early.
void XambIAX2IndependentProcessor::ProcessNetworkFrame(XambIAX2FullFrameProtocol* frame)
{
  IAXLOG(16, "ProcessNetworkFrame(XambIAX2FullFrameProtocol * src)");
  // This must come before the switch, because Authenticate reads the offered methods and the
  // challenge from ieData rather than from the frame.
  frame->CopyDataFromIeListTo(ieData);
  const int sub = frame->GetSubClass();
  switch (sub) {
    case iax2wire::cmdPing:
      ProcessIaxCmdPing(frame);
      break;
    case iax2wire::cmdPong:
      ProcessIaxCmdPong(frame);
      break;
    case iax2wire::cmdLagRq:
      ProcessIaxCmdLagRq(frame);
      break;
    case iax2wire::cmdLagRp:
      ProcessIaxCmdLagRp(frame);
      break;
    case iax2wire::cmdRegReq:
      ProcessIaxCmdRegReq(frame);
      break;
    case iax2wire::cmdRegAuth:
      ProcessIaxCmdRegAuth(frame);
      break;
    case iax2wire::cmdRegAck:
      ProcessIaxCmdRegAck(frame);
      break;
    case iax2wire::cmdRegRej:
      ProcessIaxCmdRegRej(frame);
      break;
    case iax2wire::cmdRegRel:
      ProcessIaxCmdRegRel(frame);
      break;
    default:
      if (const iax2wire::ProtocolCommandName* names = iax2wire::FindProtocolCommandName(sub); names != nullptr &&
          (sub == iax2wire::cmdNew || (sub >= iax2wire::cmdAck && sub <= iax2wire::cmdInval) ||
           sub >= iax2wire::cmdVnak))
        IAXLOG(16,
               "XambIAX2IndependentProcessor\t received -- " << names->trace << " -- not supported by this processor");
      break;
  }
  delete frame;
}

// With no transmitter the frame is not sent, and it is destroyed when this method returns.
void XambIAX2IndependentProcessor::TransmitFrameNow(std::unique_ptr<XambIAX2Frame> frame)
{
  if (XambIAX2Transmit* tx = endpoint.GetTransmitter())
    tx->SendFrame(std::move(frame));
}

void XambIAX2IndependentProcessor::SendAckFrame(XambIAX2FullFrame* inReplyTo)
{
  IAXLOG(16, "XambIAX2IndependentProcessor\tSend an ack frame in reply");
  IAXLOG(16, "XambIAX2IndependentProcessor\tIn reply to " << *inReplyTo);
  auto ack = std::make_unique<XambIAX2FullFrameProtocol>(this, iax2wire::cmdAck, inReplyTo, true);
  IAXLOG(32, "Sequence for sending is (pre) " << sequence.AsString());
  SendProtocolFrame(std::move(ack));
  IAXLOG(32, "Sequence for sending is (ppost) " << sequence.AsString());
}

void XambIAX2IndependentProcessor::ProcessIaxCmdRegReq(XambIAX2FullFrameProtocol*)
{
  IAXLOG(16, "ProcessIaxCmdRegReq(XambIAX2FullFrameProtocol *src)");
}

void XambIAX2IndependentProcessor::ProcessIaxCmdRegRel(XambIAX2FullFrameProtocol*)
{
  IAXLOG(16, "ProcessIaxCmdRegRel(XambIAX2FullFrameProtocol *src)");
}

void XambIAX2IndependentProcessor::ProcessIaxCmdRegAuth(XambIAX2FullFrameProtocol* frame)
{
  // The panel sends no REGREQ: a challenge is only answered for the media
  // server of a live call; anyone else gets nothing back.
  if (!endpoint.IsLiveCallPeer(frame->GetRemoteAddress(), WORD(frame->GetRemoteInfo().RemotePort()))) {
    IAXLOG(8,
           "ProcessIaxCmdRegAuth: challenge from " << frame->GetRemoteAddress() << ":"
                                                   << frame->GetRemoteInfo().RemotePort()
                                                   << " which is no peer of a call - dropped");
    return;
  }
  // The timer stops only once the peer check has passed, so a dropped challenge leaves a pending
  // timeout running.
  registrationTimer.Stop();
  IAXLOG(16, "ProcessIaxCmdRegAuth(XambIAX2FullFrameProtocol *src)");
  IAXLOG(16, "\t-> received  -REGAUTH-  frame");

  // The reply is built first because Authenticate appends the MD5 result to it. On failure it is
  // discarded and a separate REGREJ is built instead.
  auto regrel = std::make_unique<XambIAX2FullFrameProtocol>(this, iax2wire::cmdRegRel, true);
  if (Authenticate(regrel.get())) {
    regrel->AppendIe(new XambIAX2IeUserName(endpoint.GetLocalUserName()));
    SendProtocolFrame(std::move(regrel));
    // Rearms the timeout for the REGREL just sent. A REGACK or another accepted challenge stops
    // it; if it expires, OnRegistrationTimeout requests a new REGREL.
    registrationTimer = registrationTimeout;
    IAXLOG(16, "\t<- sent  -REGREL-  frame");
    return;
  }
  regrel.reset();
  auto regrej = std::make_unique<XambIAX2FullFrameProtocol>(this, iax2wire::cmdRegRej, true);
  regrej->AppendIe(new XambIAX2IeCause("authentication cannot be processed"));
  regrej->AppendIe(new XambIAX2IeCauseCode(BYTE(58)));
  SendProtocolFrame(std::move(regrej));
  IAXLOG(16, "\t<- sent  -REGREJ-  frame");
}

// Returns true only when an MD5 result was appended to the reply. MD5 is used whenever its bit is
// set: methods 3 gives 3 & 2 = 2 and takes that branch, while 1, 4 or 5 ends in false. An empty
// password or challenge also fails, with no fallback to another method.
bool XambIAX2IndependentProcessor::Authenticate(XambIAX2FullFrameProtocol* reply)
{
  const int methods = ieData.authMethods;
  if (methods & authRsa)
    IAXLOG(16, "RSA authentication offered by remote peer but NOT supported by local peer");
  if (methods & authMd5) {
    IAXLOG(16, "Processor\tMD5 Authentiction yes, make reply up");
    const PString password = endpoint.GetPassword();
    if (!password.IsEmpty() && !ieData.challenge.IsEmpty()) {
      auto result = std::make_unique<XambIAX2IeMd5Result>(ieData.challenge, password);
      if (!result->IsValid()) {
        IAXLOG(16, "Authenticate \tthe MD5 result cannot be computed");
        return false;
      }
      // Ownership is released only after IsValid has passed; until then the unique_ptr frees the
      // result on an early return.
      reply->AppendIe(result.release());
      IAXLOG(16, "Authenticate \tMD5 Method offered by callee");
      IAXLOG(128, "received challenge: " << ieData.challenge << ", calculated MD5: ***");
      return true;
    }
    IAXLOG(16, "Password or challenge string empty ");
    return false;
  }
  if (methods & authPlainText)
    IAXLOG(16, "Processor\tPlain-text password authentication refused: the password is never sent in clear");
  return false;
}

void XambIAX2IndependentProcessor::ProcessIaxCmdRegAck(XambIAX2FullFrameProtocol* frame)
{
  registrationTimer.Stop();
  IAXLOG(16, "ProcessIaxCmdRegAck(XambIAX2FullFrameProtocol *src)");
  IAXLOG(16, "\t-> received  -REGACK-  frame");
  SendAckFrame(frame);
}

void XambIAX2IndependentProcessor::ProcessIaxCmdRegRej(XambIAX2FullFrameProtocol* frame)
{
  IAXLOG(16, "ProcessIaxCmdRegRej(XambIAX2FullFrameProtocol *src)");
  IAXLOG(16, "\t-> received  -REGREJ-  frame");
  SendAckFrame(frame);
}

void XambIAX2IndependentProcessor::OnRegistrationTimeout(FCTimer&, INT)
{
  {
    PWaitAndSignal lock(registrationMutex);
    unregisterRequested = 1;
  }
  // Called after the lock's scope has closed, so the woken processor does not have to wait for
  // this method to release registrationMutex.
  Wakeup();
}

void XambIAX2IndependentProcessor::ProcessLists()
{
  // The lock is held throughout DoUnRegister, which takes remoteMutex inside it. Code needing both
  // must lock in this same order, or the two can deadlock.
  PWaitAndSignal lock(registrationMutex);
  if (unregisterRequested)
    DoUnRegister();
}

// Must be called with registrationMutex held, as it clears the shared flag. Several timeouts
// before one ProcessLists pass therefore result in a single REGREL. The sequence and call numbers
// are reset before the frame is built, so it opens a new exchange instead of continuing the old
// one.
void XambIAX2IndependentProcessor::DoUnRegister()
{
  unregisterRequested = 0;
  IAXLOG(32, "Processor\tDoUnRegister: Sending RegRel to " << GetRemote().RemoteAddress());
  sequence.ZeroAllValues();
  {
    PWaitAndSignal lock(remoteMutex);
    // Zero marks the peer's call number as unknown; the next incoming full frame fills it in.
    remote.SetDestCallNumber(0);
    remote.SetSourceCallNumber(endpoint.NewIncomingCallNumber() & 0x7FFF);
  }
  auto regrel = std::make_unique<XambIAX2FullFrameProtocol>(this, iax2wire::cmdRegRel, true);
  regrel->AppendIe(new XambIAX2IeUserName(endpoint.GetLocalUserName()));
  SendProtocolFrame(std::move(regrel));
  IAXLOG(16, "\t<- sent  -REGREL-  frame");
}
