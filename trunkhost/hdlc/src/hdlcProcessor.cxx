/*
 * Takes received payloads apart and acts on each frame. Bytes go from OnReceiveData to the
 * deframer, which calls OnDeframed for a whole frame; one with a good FCS then goes to the handler
 * for its kind. The handlers call the framer to acknowledge, answer, reset or mark the link up,
 * and in-sequence I-frames end in Deliver. Run has a separate task: it declares the link lost
 * after the inactivity timer has fired.
 */
#include <trunkhost/hdlc/hdlcFramer.h>
#include <trunkhost/hdlc/hdlcProcessor.h>

#include <trunkhost/interface/dataChannel.h>

#include <trunkhost/ivpFrame.h>

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>

#include <exception>

namespace trunkhost {

namespace {

constexpr unsigned kPrintLevel = 5;
constexpr unsigned kWakePeriodMs = 100;

}  // namespace

CHdlcProcessor::CHdlcProcessor(CDataChannel* channel, CPacketizer* packetizer, CHdlcFramer* framer,
                               const HdlcLinkParameters& parameters)
    : m_pChannel(channel), m_pPacketizer(packetizer), m_pFramer(framer), m_inactivityMs(parameters.inactivityMs)
{
  m_inactivityTimer.SetNotifier(PCREATE_NOTIFIER(OnInactiveTimeout));
  Register();
  Suspend();
}

CHdlcProcessor::~CHdlcProcessor()
{
  m_inactivityTimer.Stop();
}

void CHdlcProcessor::RestartInactivityTimer()
{
  // Clearing the flag withdraws an expiry that Run has not handled yet when data arrives in
  // between.
  m_inactivityFired = false;
  if (m_pChannel != nullptr)
    m_inactivityTimer.SetInterval(int64_t(m_inactivityMs.load()));
}

void CHdlcProcessor::Start()
{
  m_bConnected = false;
  m_deframer.Reset();
  RestartInactivityTimer();
  Suspend();
}

// A payload that arrives afterwards is ignored, and the timer cannot be armed again, because both
// depend on the channel pointer.
void CHdlcProcessor::Detach()
{
  Suspend();
  m_inactivityTimer.Stop();
  m_pChannel = nullptr;
  m_pPacketizer = nullptr;
  m_pFramer = nullptr;
  m_pIvpConnection = nullptr;
}

void CHdlcProcessor::SetInactivityTimeout(unsigned seconds)
{
  SetInactivityTimeoutMs(seconds * 1000u);
}

void CHdlcProcessor::SetInactivityTimeoutMs(unsigned milliseconds)
{
  m_inactivityMs = milliseconds;
  RestartInactivityTimer();
}

void CHdlcProcessor::OnInactiveTimeout(FCTimer&, INT)
{
  m_inactivityFired = true;
  Resume();
}

int CHdlcProcessor::Run()
{
  m_runs.fetch_add(1, std::memory_order_relaxed);
  if (m_bConnected && m_inactivityFired.load()) {
    FCLOG(8, "CHdlcProcessor::Main() TIMEOUT, inactive for too long, resetting framer");
    // With this cleared, the peer's next SABME counts as a new start and resets the numbering.
    m_bConnected = false;
    if (m_pFramer != nullptr)
      m_pFramer->OnDisconnected();
  }
  Suspend();
  SetTimePeriod(PTimeInterval(kWakePeriodMs));
  return 1;
}

void CHdlcProcessor::OnReceiveData(ivp_frame* frame)
{
  if (frame == nullptr || frame->data == nullptr || frame->data_offset < 0 || frame->length < frame->data_offset ||
      frame->length > frame->capacity) {
    FCLOG(4, "CHdlcProcessor: malformed data frame dropped");
    return;
  }
  // The length includes the header: a length of 112 with a data_offset of 12 leaves 100 payload
  // bytes.
  const size_t length = size_t(frame->length - frame->data_offset);
  ProcessReceivedBytes(frame->data + frame->data_offset, length);
}

void CHdlcProcessor::ProcessReceivedBytes(const uint8_t* data, size_t length)
{
  if (m_pChannel == nullptr)
    return;
  // Comes before the empty check, so even an empty payload counts as a sign of life.
  RestartInactivityTimer();
  if (data == nullptr || length == 0) {
    FCLOG(8, "CHdlcProcessor: empty payload dropped");
    return;
  }
  m_deframer.Feed(data, length, *this);
}

void CHdlcProcessor::OnLostSynchronisation()
{
  FCLOG(8, "CHdlcProcessor::Main(): warning - lost synchronisation");
}

void CHdlcProcessor::OnFrameTooLong()
{
  FCLOG(2, "CHdlcProcessor::Main(): warning - maximum frame size reached");
}

void CHdlcProcessor::OnDeframed(const uint8_t* bytes, size_t length)
{
  // Tested for each frame, since handling an earlier one from the same payload may have led the
  // channel to call Detach.
  if (m_pFramer == nullptr || m_pChannel == nullptr)
    return;
  CHdlcFrame frame(bytes, PINDEX(length));
  OnReceiveFrame(frame);
}

void CHdlcProcessor::OnReceiveFrame(CHdlcFrame& frame)
{
  FCLOG(32, "CHdlcProcessor: Received Frame");
  frame.Print(kPrintLevel);
  // A damaged frame gets no answer, as its address and numbers cannot be relied on; for an
  // I-frame, the sender's frame timer brings it again.
  if (!frame.CheckFCS()) {
    FCLOG(16, "CHdlcProcessor: frame of " << frame.GetLength() << " bytes too short or with a bad FCS dropped");
    return;
  }
  switch (frame.GetFrameType()) {
    case hdlc::KindU:
      OnReceiveUFrame(frame);
      break;
    case hdlc::KindS:
      OnReceiveSFrame(frame);
      break;
    default:
      OnReceiveIFrame(frame);
      break;
  }
}

void CHdlcProcessor::OnReceiveUFrame(CHdlcFrame& frame)
{
  const BYTE kind = frame.GetFunction();
  if (kind == hdlc::FunctionSABME) {
    if (!m_bConnected) {
      FCLOG(16, "CHdlcProcessor: set to extended asynchronous balanced mode");
      // Only a SABME that arrives while not connected resets. A repeat just gets its UA, so that
      // frames already exchanged keep their numbers.
      m_pChannel->OnReset();
      m_pFramer->OnReset();
      m_bConnected = true;
      m_pFramer->OnConnected();
    } else {
      FCLOG(8, "CHdlcProcessor: received additional U-frame (U_SABME): IGNORING but sending ACK");
    }
    // OnConnected reaches the channel, which may have detached this processor.
    if (m_pFramer == nullptr)
      return;
    auto* ua = new CHdlcFrame(hdlc::KindU, hdlc::AddressResponse, hdlc::FunctionUA);
    ua->SetPollFinal(frame.GetPollFinal());
    m_pFramer->SendFrame(ua);
  } else if (kind == hdlc::FunctionUA) {
    m_pFramer->AckUnnumberedFrame();
    m_bConnected = true;
  } else {
    FCLOG(4, "CHdlcProcessor: Warning - received unhandled U-Frame: " << std::hex << unsigned(kind));
  }
}

void CHdlcProcessor::OnReceiveSFrame(CHdlcFrame& frame)
{
  // The acknowledgement is handled first: an SREJ for 5 confirms the frames up to 4 and leaves 5
  // in the window to be resent.
  m_pFramer->AckTransmittedFrame(frame.GetAckSequence());
  const BYTE kind = frame.GetFunction();
  if (frame.GetAddress() == hdlc::AddressCommand) {
    if (kind == hdlc::FunctionSREJ) {
      m_pFramer->RetransmitFrame(frame.GetAckSequence());
    } else {
      // Only commands get an RR back; answering responses as well would keep both ends replying to
      // each other endlessly.
      auto* rr = new CHdlcFrame(hdlc::KindS, hdlc::AddressResponse, hdlc::FunctionRR);
      rr->SetPollFinal(frame.GetPollFinal());
      m_pFramer->SendFrame(rr);
    }
  }
  if (kind != hdlc::FunctionRR && kind != hdlc::FunctionSREJ)
    FCLOG(4, "CHdlcProcessor: S-Frame NON-RR - NON-S_REJ received - unhandled");
}

void CHdlcProcessor::OnReceiveIFrame(CHdlcFrame& frame)
{
  FCLOG(16, "CHdlcProcessor: received I frame");
  m_pFramer->AckTransmittedFrame(frame.GetAckSequence());
  // The RR leaves before delivery, so a slow channel does not delay the acknowledgement.
  if (m_pFramer->AckReceivedFrame(frame.GetSendSequence()))
    Deliver(frame.GetPayload(), int(frame.GetPayloadSize()));
}

void CHdlcProcessor::Deliver(const uint8_t* data, int size)
{
  if (m_pChannel == nullptr)
    return;
  try {
    m_pChannel->OnReceive(data, size);
  } catch (FCThrowable& thrown) {
    FCLOG(2, "CHdlcProcessor: a received message raised a throwable; message dropped");
    FCThrowableHandler::Instance().HandleThrowable(thrown);
  } catch (...) {
    FCLOG(2, "CHdlcProcessor: a received message raised an exception; message dropped");
    FCThrowableHandler::Instance().HandleCurrentException("CHdlcProcessor::OnReceiveIFrame");
  }
}

}  // namespace trunkhost
