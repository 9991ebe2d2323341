/*
 * Runs the sending side of the link: it numbers, writes, keeps and resends frames, and tracks
 * whether the link is up. Start sends a SABME, which Run repeats until a UA or the peer's own
 * SABME brings the link up. Send only queues a message; Run later passes it through SendFrame to
 * the packetizer and into the window, where it stays until AckTransmittedFrame removes it. Run
 * suspends itself when there is nothing to send or the window is full, and a new message, an
 * acknowledgement or the idle timer resumes it.
 */
#include <trunkhost/hdlc/hdlcFramer.h>

#include <trunkhost/interface/dataChannel.h>
#include <trunkhost/interface/packetizer.h>

#include <basekit/fcLogger.h>
#include <message/frameWire.h>

#include <vector>

namespace trunkhost {

namespace {

constexpr unsigned kPrintLevel = 5;  // trace level of the frame dump (log level 32)
// The framer runs among the high-priority actions, ahead of the IVP
// receiver (5) and transmitter (6): a frame it writes leaves in the same
// pass instead of the next.
constexpr int kFramerSequence = 4;

uint8_t Next(uint8_t n)
{
  return uint8_t((n + 1) % hdlc::Modulus);
}

// Adding the modulus first keeps 0 from going negative: 0 gives 127, just as 127 gives 0 in Next.
uint8_t Previous(uint8_t n)
{
  return uint8_t((n + hdlc::Modulus - 1) % hdlc::Modulus);
}

bool IsSabme(const CHdlcFrame& frame)
{
  return frame.GetFrameType() == hdlc::KindU && frame.GetFunction() == hdlc::FunctionSABME;
}

}  // namespace

CHdlcFramer::CHdlcFramer(CPacketizer* packetizer, CDataChannel* channel, const HdlcLinkParameters& parameters)
    : FCPeriodicAction("HDLCFramer", 0, PTimeInterval(0), HighPriority, kFramerSequence, 1),
      m_parameters(parameters),
      m_pPacketizer(packetizer),
      m_pChannel(channel),
      m_idleMs(parameters.keepAliveMs)
{
  m_idleTimer.SetNotifier(PCREATE_NOTIFIER(OnIdleTimeout));
  Register();
  Suspend();
}

CHdlcFramer::~CHdlcFramer()
{
  m_idleTimer.Stop();
  m_sendQueue.DeleteAll();
  m_window.DeleteAll();
  m_pendingUFrames.DeleteAll();
  FCLOG(8, "~CHdlcFramer: Completed");
}

void CHdlcFramer::RestartIdleTimer()
{
  if (m_pChannel != nullptr)
    m_idleTimer.SetInterval(int64_t(m_idleMs.load()));
}

bool CHdlcFramer::Start()
{
  // Starting at 127 makes Next give 0 both for the first I-frame sent and for the first one
  // expected. The send queue is not touched, so messages queued before Start go out once the link
  // is up.
  m_lastReceived = 127;
  m_lastSent = 127;
  m_bRunning = true;
  m_bLinkUp = false;
  m_bRecovery = false;
  m_setupFailed = false;
  m_setupAttempts = 0;
  EstablishLink();
  Resume();
  return true;
}

void CHdlcFramer::EstablishLink()
{
  RestartIdleTimer();
  auto* sabme = new CHdlcFrame(hdlc::KindU, hdlc::AddressCommand, hdlc::FunctionSABME);
  sabme->SetPollFinal(true);
  FCLOG(8, "CHdlcFramer::Main(1): Attempting to establish communication mode");
  SendFrame(sabme);
  SetTimePeriod(PTimeInterval(m_parameters.setupPeriodMs));
}

void CHdlcFramer::Stop()
{
  OnDisconnected();
  Suspend();
  m_bRunning = false;
}

void CHdlcFramer::Detach()
{
  Suspend();
  m_bRunning = false;
  m_bLinkUp = false;
  m_idleTimer.Stop();
  m_pChannel = nullptr;
  m_pPacketizer = nullptr;
  // Frames awaiting retransmission would only wake a framer that has left.
  m_window.DeleteAll();
  m_pendingUFrames.DeleteAll();
}

// Sends at most one queued frame a pass and resends what is overdue. While the link is down only U
// commands go out from here; queued messages wait.
int CHdlcFramer::Run()
{
  m_runs.fetch_add(1, std::memory_order_relaxed);
  if (!m_bRunning.load() || m_pChannel == nullptr)
    return 1;

  if (!m_bLinkUp.load()) {
    if (!m_setupFailed && m_pendingUFrames.GetSize() == 0) {
      auto* sabme = new CHdlcFrame(hdlc::KindU, hdlc::AddressCommand, hdlc::FunctionSABME);
      sabme->SetPollFinal(true);
      FCLOG(8, "CHdlcFramer::Run - Attempting to establish communication mode");
      SendFrame(sabme);
    }
    // The frame is out of the list while it is resent: when the attempts run out,
    // CountSetupAttempt deletes everything in the list and would otherwise free the frame in use.
    if (CHdlcFrame* pending = m_pendingUFrames.RemoveFirstFrame()) {
      ResendFrame(pending);
      m_pendingUFrames.InsertAt(0, pending);
    }
    if (m_setupFailed)
      Suspend();
    else if (GetTimePeriod().GetMilliSeconds() != int64_t(m_parameters.setupPeriodMs))
      SetTimePeriod(PTimeInterval(m_parameters.setupPeriodMs));
    return 1;
  }

  bool queueEmpty = true;
  // New frames wait while the window is full or recovery lasts. This holds back a queued
  // keep-alive RR too.
  if (!m_bRecovery && m_window.GetSize() < PINDEX(m_parameters.window)) {
    if (CHdlcFrame* next = m_sendQueue.RemoveFirstFrame())
      SendFrame(next);
  }
  queueEmpty = m_sendQueue.GetSize() == 0;

  if (CHdlcFrame* pending = m_pendingUFrames.RemoveFirstFrame()) {
    ResendFrame(pending);
    m_pendingUFrames.InsertAt(0, pending);
  }

  // Only the oldest unacknowledged frame is checked; those behind it get their turn once an
  // acknowledgement has moved it out.
  CHdlcFrame* oldest = nullptr;
  m_window.Lock();
  if (m_window.PList<CHdlcFrame>::GetSize() > 0)
    oldest = m_window.PList<CHdlcFrame>::GetAt(0);
  m_window.Unlock();
  if (oldest != nullptr)
    ResendFrame(oldest);
  if (m_bRecovery) {
    if (GetTimePeriod().GetMilliSeconds() != int64_t(m_parameters.recoveryPeriodMs))
      SetTimePeriod(PTimeInterval(m_parameters.recoveryPeriodMs));
    return 1;
  }
  if (GetTimePeriod().GetMilliSeconds() != 0)
    SetTimePeriod(PTimeInterval(0));
  if (queueEmpty || m_window.GetSize() >= PINDEX(m_parameters.window))
    Suspend();
  // A Send that came in after the queue was looked at resumed the action
  // before the Suspend above; look again so its frame is not left waiting.
  if (m_sendQueue.GetSize() > 0 && m_window.GetSize() < PINDEX(m_parameters.window))
    Resume();
  return 1;
}

int CHdlcFramer::Send(const uint8_t* data, int size)
{
  if (data == nullptr || size <= 0) {
    FCLOG(4, "CHdlcFramer::Send(): empty message refused");
    return -1;
  }
  const size_t worst = hdlc::IFrameWorstCaseSize(data, size_t(size));
  if (worst > framewire::kMaxDataPayload) {
    FCLOG(2,
          "CHdlcFramer::Send(): message of " << size << " bytes could take " << worst
                                             << " bytes as a frame, over the data frame limit of "
                                             << framewire::kMaxDataPayload << "; refused");
    return -1;
  }
  auto* frame = new CHdlcFrame(hdlc::AddressCommand, data, PINDEX(size));
  PINDEX queued = 0;
  bool accepted = false;
  // Count and append share one lock, so concurrent senders cannot both take the last place. With a
  // limit of 1000, a message that finds 1000 frames is accepted as the 1001st, and the next one is
  // refused.
  m_sendQueue.Lock();
  queued = m_sendQueue.PList<CHdlcFrame>::GetSize();
  if (queued <= PINDEX(m_parameters.queueLimit)) {
    m_sendQueue.PList<CHdlcFrame>::Append(frame);
    accepted = true;
  }
  m_sendQueue.Unlock();
  if (!accepted) {
    delete frame;
    FCLOG(4, "CHdlcFramer::queue full, deleting frame");
    return -1;
  }
  if (queued > PINDEX(m_parameters.queueWarning))
    FCLOG(4, "CHdlcFramer::Send queue size getting big:" << queued + 1);
  Resume();
  return size;
}

// Takes ownership of the frame whatever the result: it ends up in the window, among the pending U
// commands, or deleted.
bool CHdlcFramer::SendFrame(CHdlcFrame* frame)
{
  if (frame == nullptr)
    return false;
  switch (frame->GetFrameType()) {
    case hdlc::KindU:
      return OnSendUFrame(frame);
    case hdlc::KindS:
      return OnSendSFrame(frame);
    default:
      return OnSendIFrame(frame);
  }
}

// The acknowledgement names the next frame expected and so confirms those before it. A resent
// I-frame keeps its own number, by which the peer recognises it, but carries a fresh
// acknowledgement.
void CHdlcFramer::InsertSequences(CHdlcFrame* frame, bool resend)
{
  const BYTE type = frame->GetFrameType();
  if (type == hdlc::KindU)
    return;
  const uint8_t ack = Next(m_lastReceived);
  frame->SetAckSequence(ack);
  FCLOG(32, "CHdlcFramer: acknowledging sequence: " << std::hex << unsigned(ack));
  if (type == hdlc::KindI && !resend) {
    m_lastSent = Next(m_lastSent);
    frame->SetSendSequence(m_lastSent);
    FCLOG(32, "CHdlcFramer: new I-Frame sequence: " << std::hex << unsigned(m_lastSent));
  }
}

bool CHdlcFramer::Write(CHdlcFrame* frame)
{
  const BYTE* bytes = nullptr;
  PINDEX length = 0;
  if (m_pPacketizer == nullptr || !frame->Encode(bytes, length))
    return false;
  return m_pPacketizer->Send(bytes, int(length)) == int(length);
}

bool CHdlcFramer::OnSendIFrame(CHdlcFrame* frame)
{
  InsertSequences(frame, false);
  FCLOG(32, "CHdlcFramer: sending I-Frame");
  frame->Print(kPrintLevel);
  if (Write(frame)) {
    frame->StartTimer(this, PTimeInterval(m_parameters.frameTimeoutMs));
    m_window.Append(frame);
    RestartIdleTimer();
    return true;
  }
  FCLOG(2, "CHdlcFramer: Failed to transmit I-Frame");
  delete frame;
  // Gives the number back, so the next I-frame uses it and the peer sees no gap.
  m_lastSent = Previous(m_lastSent);
  return false;
}

bool CHdlcFramer::OnSendSFrame(CHdlcFrame* frame)
{
  InsertSequences(frame, false);
  FCLOG(32, "CHdlcFramer: sending S-Frame");
  frame->Print(kPrintLevel);
  const bool written = Write(frame);
  delete frame;
  if (written) {
    RestartIdleTimer();
    return true;
  }
  FCLOG(2, "CHdlcFramer: Failed to transmit S-Frame");
  return false;
}

// Counts first sends and resends of SABME alike. With 121 allowed, the 122nd request is refused
// and the channel is told of the failure, once, because m_setupFailed stays set until the next
// Start.
bool CHdlcFramer::CountSetupAttempt()
{
  if (m_bLinkUp.load())
    return true;
  if (m_setupAttempts >= m_parameters.setupAttempts) {
    if (!m_setupFailed) {
      m_setupFailed = true;
      FCLOG(2, "CHdlcFramer: no answer to " << m_setupAttempts << " link set-up requests; giving up");
      m_pendingUFrames.DeleteAll();
      Suspend();
      if (m_pChannel != nullptr)
        m_pChannel->OnSetupFailed();
    }
    return false;
  }
  ++m_setupAttempts;
  return true;
}

bool CHdlcFramer::OnSendUFrame(CHdlcFrame* frame)
{
  const bool command = frame->GetAddress() == hdlc::AddressCommand;
  // Only one U command may await its answer, since a UA carries no number to tell which one it
  // answers. Checking this before counting keeps a dropped SABME from using up an attempt.
  if (command && m_pendingUFrames.GetSize() > 0) {
    delete frame;
    return false;
  }
  if (IsSabme(*frame) && command && !CountSetupAttempt()) {
    delete frame;
    return false;
  }
  FCLOG(32, "CHdlcFramer: sending U-Frame");
  frame->Print(kPrintLevel);
  if (!Write(frame)) {
    FCLOG(2, "CHdlcFramer: Failed to transmit U-Frame");
    delete frame;
    return false;
  }
  RestartIdleTimer();
  if (command) {
    frame->StartTimer(this, PTimeInterval(m_parameters.frameTimeoutMs));
    m_pendingUFrames.Append(frame);
  } else {
    delete frame;
  }
  return true;
}

// The caller keeps the frame. True also covers a frame that was not yet due. The first I-frame
// resent starts recovery, which holds back new frames until the window is empty.
bool CHdlcFramer::ResendFrame(CHdlcFrame* frame)
{
  if (frame == nullptr || !frame->IsResendNeeded())
    return true;
  if (IsSabme(*frame) && !CountSetupAttempt())
    return false;
  FCLOG(32, "CHdlcFramer: Resending Frame");
  InsertSequences(frame, true);
  frame->Print(kPrintLevel);
  if (!m_bRecovery && frame->GetFrameType() != hdlc::KindU) {
    m_bRecovery = true;
    FCLOG(8, "CHdlcFramer: entering recovery");
  }
  if (!Write(frame))
    return false;
  frame->StartTimer(this, PTimeInterval(m_parameters.frameTimeoutMs));
  RestartIdleTimer();
  return true;
}

// The received number is the first one the peer still lacks, so frames up to the one before it are
// done. The search goes by position and not by the size of the number, so wrapping does no harm:
// with 126, 127, 0 and 1 in the window and a received 1, last is 0 and the first three leave. A
// number that matches no frame removes nothing.
void CHdlcFramer::AckTransmittedFrame(uint8_t receiveSequence)
{
  const uint8_t last = Previous(uint8_t(receiveSequence % hdlc::Modulus));
  std::vector<CHdlcFrame*> acknowledged;
  bool any = false;
  m_window.Lock();
  const PINDEX count = m_window.PList<CHdlcFrame>::GetSize();
  if (count > 0) {
    any = true;
    for (PINDEX i = count - 1; i >= 0; --i) {
      if (m_window.PList<CHdlcFrame>::GetAt(i)->GetSendSequence() == last) {
        for (PINDEX k = 0; k <= i; ++k)
          acknowledged.push_back(m_window.PList<CHdlcFrame>::RemoveAt(0));
        break;
      }
    }
  }
  const bool emptied = m_window.PList<CHdlcFrame>::GetSize() == 0;
  m_window.Unlock();
  if (!any)
    return;
  FCLOG(32, "Acking - Remote receiver is at " << unsigned(receiveSequence));
  if (!acknowledged.empty())
    FCLOG(32, "Acking " << acknowledged.size() << " frames ");
  for (CHdlcFrame* frame : acknowledged)
    delete frame;
  if (emptied && m_bRecovery) {
    FCLOG(8, "CHdlcFramer: finished recovery");
    m_bRecovery = false;
  }
  Resume();
}

// An RR goes out either way, after m_lastReceived has moved. With 5 received last, a 6 is answered
// with RR 7 and returns true; another 5 is answered with RR 6 and returns false, so a repeat is
// not delivered twice.
bool CHdlcFramer::AckReceivedFrame(uint8_t sendSequence)
{
  const uint8_t expected = Next(m_lastReceived);
  const bool inSequence = sendSequence == expected;
  if (inSequence)
    m_lastReceived = sendSequence;
  else
    FCLOG(16,
          "AckReceivedFrame() FAILURE!! i_expected=" << unsigned(expected) << " i_sequence=" << unsigned(sendSequence));
  SendFrame(new CHdlcFrame(hdlc::KindS, hdlc::AddressResponse, hdlc::FunctionRR));
  return inSequence;
}

void CHdlcFramer::AckUnnumberedFrame()
{
  CHdlcFrame* frame = m_pendingUFrames.RemoveFirstFrame();
  if (frame == nullptr)
    return;
  const bool sabme = IsSabme(*frame);
  delete frame;
  if (sabme) {
    FCLOG(16, "CHdlcFramer: set to extended asynchronous balanced mode");
    OnConnected();
  }
}

// A number that is not in the window is ignored.
void CHdlcFramer::RetransmitFrame(uint8_t sequence)
{
  FCLOG(16, "Asked to retransmit " << unsigned(sequence));
  CHdlcFrame* found = nullptr;
  m_window.Lock();
  for (PINDEX i = 0; i < m_window.PList<CHdlcFrame>::GetSize(); ++i) {
    CHdlcFrame* frame = m_window.PList<CHdlcFrame>::GetAt(i);
    if (frame->GetSendSequence() == sequence) {
      found = frame;
      break;
    }
  }
  m_window.Unlock();
  if (found == nullptr)
    return;
  found->ForceResend();
  FCLOG(16, "\tResending Sequence: " << unsigned(found->GetSendSequence()));
  ResendFrame(found);
}

// Reached by a UA to our SABME or by the peer's SABME. The later of the two finds the link up and
// returns, so the channel is told once.
void CHdlcFramer::OnConnected()
{
  FCLOG(8, "CHdlcFramer: Connected");
  if (m_bLinkUp.load() || m_pChannel == nullptr)
    return;
  SetTimePeriod(PTimeInterval(0));
  m_bLinkUp = true;
  m_setupAttempts = 0;
  Resume();
  m_pChannel->OnConnected();
}

void CHdlcFramer::OnDisconnected()
{
  if (!m_bLinkUp.load())
    return;
  FCLOG(8, "CHdlcFramer: OnDisconnected");
  // Cleared before the channel is told, so that a nested call, for instance through Stop, returns
  // at the check above.
  m_bLinkUp = false;
  if (m_bRunning.load()) {
    SetTimePeriod(PTimeInterval(m_parameters.setupPeriodMs));
  }
  if (m_pChannel != nullptr)
    m_pChannel->OnDisconnected();
}

// Drops the numbered frames, which mean nothing once counting starts from 0 again. The send queue
// stays, as its frames get their numbers only when they are sent.
void CHdlcFramer::OnReset()
{
  FCLOG(8, "CHdlcFramer: Reset");
  m_window.DeleteAll();
  m_pendingUFrames.DeleteAll();
  m_lastReceived = 127;
  m_lastSent = 127;
  m_bRecovery = false;
}

void CHdlcFramer::SetIdleTimeout(unsigned seconds)
{
  SetIdleTimeoutMs(seconds * 1000u);
}

void CHdlcFramer::SetIdleTimeoutMs(unsigned milliseconds)
{
  m_idleMs = milliseconds;
  RestartIdleTimer();
}

void CHdlcFramer::OnIdleTimeout(FCTimer&, INT)
{
  if (m_pChannel == nullptr || !m_bRunning.load())
    return;
  // Queued instead of written here, so that numbering and writing stay with Run. Being a command,
  // the RR makes the peer answer, and that answer restarts this side's inactivity timer.
  m_sendQueue.Append(new CHdlcFrame(hdlc::KindS, hdlc::AddressCommand, hdlc::FunctionRR));
  Resume();
}

}  // namespace trunkhost
