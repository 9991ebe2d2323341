/*
 * Runs the receiving half of an HDLC link on its own thread. Main reads bytes from the packetizer
 * and feeds them to the deframer, which hands frames back through OnDeframed; OnReceiveFrame drops
 * those with a bad checksum and sorts the rest by type. Replies and acknowledgements go to the
 * framer, message payloads to the channel. The linked flag ties these together: it decides whether
 * silence counts towards a disconnect and whether a SABME starts a new link. Start must run before
 * Main reads anything, and Stop before Join.
 */
#include <hdlc/link/hdlcframer.h>
#include <hdlc/link/hdlcprocessor.h>

#include <interface/datachannel.h>
#include <interface/packetizer.h>

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>

using namespace hdlc;

// The packetizer and framer are held by reference, so both must outlive the thread. The channel
// may be null: frames are then still numbered and acknowledged, but not delivered.
CHdlcProcessor::CHdlcProcessor(CPacketizer& packetizer, CHdlcFramer& framer, CDataChannel* channel)
    : PThread(StackSize, NoAutoDeleteThread, HighPriority, "HdlcProc:%0x"),
      m_packetizer(packetizer),
      m_framer(framer),
      m_channel(channel),
      m_readBuffer(size_t(ReadBufferSize))
{}

CHdlcProcessor::~CHdlcProcessor()
{
  // The thread uses members of this object, so it has to end before they are destroyed.
  Stop();
  Join();
  FCLOG(16, "[HDLC_PROC] Destroyed");
}

bool CHdlcProcessor::Start()
{
  // Set before the signal: a thread released from m_startSignal with the flag still false would
  // leave its loop at once.
  m_running = true;
  m_linked = false;
  if (IsSuspended())
    Resume();
  else if (IsTerminated())
    Restart();
  m_startSignal.Signal();
  return true;
}

void CHdlcProcessor::Stop()
{
  m_running = false;
  // Both signals are needed, since the thread may be waiting for its start or sitting in Pause. A
  // read in progress is not interrupted; Main checks the flag when it returns.
  m_startSignal.Signal();
  m_wake.Signal();
}

void CHdlcProcessor::Join()
{
  WaitForTermination();
}

void CHdlcProcessor::SetNetworkTimeout(int readPeriods)
{
  // Counts empty reads, not milliseconds. With 3, the third empty read on a linked connection
  // triggers the disconnect.
  m_networkTimeout = readPeriods;
}

void CHdlcProcessor::SetLinked(bool linked)
{
  m_linked = linked;
}

void CHdlcProcessor::OnReset()
{
  if (m_channel != nullptr)
    m_channel->OnReset();
}

void CHdlcProcessor::Pause(unsigned milliseconds)
{
  m_wake.Wait(PTimeInterval(milliseconds));
}

void CHdlcProcessor::Main()
{
  FCLOG(8, "[HDLC_PROC] Main(): Thread starting...");
  m_startSignal.Wait();
  m_packetizer.SetReadTimeout(PTimeInterval(ReadTimeoutMs));
  // Drops any partial frame left from an earlier run of the thread.
  m_deframer.Reset();
  int emptyReads = 0;
  while (m_running) {
    const int n = m_packetizer.Recv(m_readBuffer.data(), ReadBufferSize);
    if (!m_running)
      break;
    // Without a link, silence is normal and is not counted. The pause keeps a failing read from
    // spinning the loop.
    if (n < 0 || (n == 0 && !m_linked)) {
      FCLOG(16, "[HDLC_PROC] Idle");
      Pause(IdlePauseMs);
      continue;
    }
    if (n == 0) {
      FCLOG(16, "[HDLC_PROC] Main(): m_pPacketizer->Recv() timed out");
      if (++emptyReads >= m_networkTimeout) {
        FCLOG(4, "[HDLC_PROC] Main(): inactive for too long, resetting framer");
        m_framer.OnDisconnected();
        // Later silence now counts as idle, and the peer's next SABME is handled as a new link.
        m_linked = false;
        emptyReads = 0;
      }
      continue;
    }
    emptyReads = 0;
    m_deframer.Feed(m_readBuffer.data(), size_t(n > ReadBufferSize ? ReadBufferSize : n), *this);
  }
  FCLOG(8, "[HDLC_PROC] Main(): Thread stopped.");
}

void CHdlcProcessor::OnDeframed(const uint8_t* bytes, size_t length)
{
  // Whatever the channel does with a frame runs here: a throwable that
  // escapes it loses that frame only.
  try {
    OnReceiveFrame(std::make_unique<CHdlcFrame>(bytes, PINDEX(length)));
  } catch (FCThrowable& t) {
    FCThrowableHandler::Instance().HandleThrowable(t);
  } catch (...) {
    FCThrowable unexpected(__FILE__, __LINE__, "OnReceiveFrame");
    unexpected << "Unexpected Exception";
    FCThrowableHandler::Instance().HandleThrowable(unexpected);
  }
}

void CHdlcProcessor::OnLostSynchronisation()
{
  FCLOG(8, "[HDLC_PROC] Main(): warning - lost synchronisation");
}

void CHdlcProcessor::OnFrameTooLong()
{
  FCLOG(2, "[HDLC_PROC] Main(): warning - maximum frame size reached");
}

void CHdlcProcessor::OnReceiveFrame(std::unique_ptr<CHdlcFrame> frame)
{
  if (frame == nullptr)
    return;
  FCLOG(32, "[HDLC_PROC] OnReceiveFrame(): Received Frame");
  frame->Print(5);
  // Checked before any field is used, because a damaged sequence number could acknowledge the
  // wrong frames. A rejected frame gets no answer.
  if (!frame->CheckFCS()) {
    FCLOG(8, "[HDLC_PROC] OnReceiveFrame(): Bad CRC, rejecting frame");
    return;
  }
  switch (frame->GetFrameType()) {
    case KindU:
      OnReceiveUFrame(*frame);
      break;
    case KindS:
      OnReceiveSFrame(*frame);
      break;
    default:
      OnReceiveIFrame(*frame);
      break;
  }
}

void CHdlcProcessor::OnReceiveUFrame(CHdlcFrame& frame)
{
  const BYTE function = frame.GetFunction();
  if (function == FunctionSABME) {
    // Kept in a local because SetLinked changes the flag before the second test below. Numbering
    // is reset before the UA goes out, whereas a repeated SABME gets its UA without disturbing the
    // running link.
    const bool newLink = !m_linked;
    if (newLink) {
      FCLOG(16, "[HDLC_PROC] Set to extended asynchronous balanced mode");
      OnReset();
      m_framer.OnReset();
      SetLinked(true);
    } else {
      FCLOG(16, "[HDLC_PROC] Received additional U-frame (U_SABME): IGNORING but sending ACK");
    }
    auto ua = std::make_unique<CHdlcFrame>(KindU, AddressResponse, FunctionUA);
    ua->SetPollFinal(frame.GetPollFinal());
    m_framer.SendFrame(std::move(ua));
    if (newLink)
      m_framer.OnConnected();
  } else if (function == FunctionUA) {
    m_framer.AckUnnumberedFrame();
    SetLinked(true);
  } else {
    FCLOG(4, "[HDLC_PROC] Warning - received unhandled U-Frame: " << std::hex << unsigned(function));
  }
}

void CHdlcProcessor::OnReceiveSFrame(CHdlcFrame& frame)
{
  // Acknowledging comes first, also for SREJ: N(R) 1 acknowledges frame 0, then asks for frame 1
  // again.
  m_framer.AckTransmittedFrame(frame.GetAckSequence());
  const BYTE function = frame.GetFunction();
  // Responses are not answered, otherwise two ends could keep answering each other's RR forever.
  if (frame.GetAddress() == AddressCommand) {
    if (function == FunctionSREJ) {
      m_framer.RetransmitFrame(frame.GetAckSequence());
      return;
    }
    auto rr = std::make_unique<CHdlcFrame>(KindS, AddressResponse, FunctionRR);
    rr->SetPollFinal(frame.GetPollFinal());
    m_framer.SendFrame(std::move(rr));
  }
  if (function != FunctionRR && function != FunctionSREJ)
    FCLOG(4, "[HDLC_PROC] S-Frame NON-RR - NON-S_REJ received - unhandled");
}

void CHdlcProcessor::OnReceiveIFrame(CHdlcFrame& frame)
{
  // The frame is numbered as received before it is delivered, so that an
  // answer the channel sends while handling it acknowledges it. What the
  // frame acknowledges of ours, and our RR, follow the delivery (also when
  // the channel throws): neither holds the message up.
  if (m_framer.TakeReceivedFrame(frame.GetSendSequence()) && m_channel != nullptr) {
    try {
      m_channel->OnReceive(frame.GetPayload(), int(frame.GetPayloadSize()));
    } catch (...) {
      // The throw skips the two calls at the end, so they are made here before OnDeframed reports
      // the exception.
      m_framer.AckTransmittedFrame(frame.GetAckSequence());
      m_framer.AcknowledgeReceived();
      throw;
    }
  }
  // Also reached for a frame that was not taken: if 1 is expected and 5 arrives, nothing is
  // delivered and the RR still says 1.
  m_framer.AckTransmittedFrame(frame.GetAckSequence());
  m_framer.AcknowledgeReceived();
}
