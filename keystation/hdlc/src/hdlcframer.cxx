/*
 * Runs the sending half of the link. Main first repeats SetupStep until the link is up, then moves
 * queued frames to the packetizer and resends the oldest unacknowledged one when it is due. Send
 * either writes on the caller's thread or leaves the message to Main, and the processor's thread
 * enters through the acknowledgement, reset and connect methods. The numbering and the lists of
 * sent frames are shared under the link mutex, and a change Main has to react to is followed by
 * Wake. Start has to come before any traffic, and Stop before Join.
 */
#include <hdlc/link/hdlcframer.h>

#include <interface/datachannel.h>
#include <interface/packetizer.h>

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>

using namespace hdlc;

namespace {

// The sum is computed as an int, so it cannot overflow a BYTE before the remainder wraps it to 0.
BYTE Next(BYTE n)
{
  return BYTE((n + 1) % Modulus);
}

// Runs a channel call on a link thread: a throwable escaping it is handed to
// the throwable handler instead of ending the thread.
template <class Call>
void Guard(const char* operation, Call&& call)
{
  try {
    call();
  } catch (FCThrowable& t) {
    FCThrowableHandler::Instance().HandleThrowable(t);
  } catch (...) {
    // An exception of another type is wrapped, with the name of the channel call, so that the
    // handler still gets an FCThrowable.
    FCThrowable unexpected(__FILE__, __LINE__, operation);
    unexpected << "Unexpected Exception";
    FCThrowableHandler::Instance().HandleThrowable(unexpected);
  }
}

// Moves every frame, in order, to a list that deletes them later: deleting
// a frame stops its timer, which waits for a running timer callback, so it
// is never done under the link mutex.
void MoveFrames(CHdlcFrameList& from, CHdlcFrameList& to)
{
  for (CHdlcFrame* frame = from.RemoveFirstFrame(); frame != nullptr; frame = from.RemoveFirstFrame())
    to.Append(frame);
}

}  // namespace

CHdlcFramer::CHdlcFramer(CPacketizer& packetizer, CDataChannel* channel, const HdlcLinkSettings& settings)
    : PThread(StackSize, NoAutoDeleteThread, HighPriority, "Framer:%0x"),
      m_packetizer(packetizer),
      m_channel(channel),
      m_settings(settings),
      m_idleTimer(0L),
      m_recoveryTimer(0L)
{
  m_idleTimer.SetNotifier(PCREATE_NOTIFIER(OnIdleTimer));
}

CHdlcFramer::~CHdlcFramer()
{
  // The thread must have ended before the timers and lists it uses are taken down.
  Stop();
  Join();
  m_idleTimer.Stop();
  m_recoveryTimer.Stop();
  m_sendQueue.DeleteAll();
  {
    PWaitAndSignal lock(m_linkMutex);
    m_unacked.DeleteAll();
    m_commands.DeleteAll();
  }
  FCLOG(16, "[HDLC_FRAMER] ~CHdlcFramer(): Destroyed");
}

// ------------------------------------------------------------------ lifecycle

bool CHdlcFramer::Start()
{
  // Declared outside the locked block so that the old frames are deleted after the mutex is
  // released.
  CHdlcFrameList gone;
  {
    PWaitAndSignal lock(m_linkMutex);
    // Frames of an earlier run are numbered for a link that is gone.
    ForgetNumbering(gone);
    m_peerResetPending = false;
  }
  // Set before the thread is resumed, because Main leaves its loop as soon as it finds this false.
  // Messages still in the send queue are kept and go out once the link is up.
  m_running = true;
  m_connected = false;
  m_recovering = false;
  m_pollDue = false;
  m_setupFailed = false;
  m_channelToldDown = false;
  m_setupAttempts = 0;
  m_recoveryTimer.Stop();
  RestartIdleTimer();
  Wake();
  // The first start resumes the thread, and a later one restarts it after Main has returned.
  if (IsSuspended())
    Resume();
  else if (IsTerminated())
    Restart();
  return true;
}

void CHdlcFramer::Stop()
{
  // The flag changes before the wake-up. The other way round the thread could wake, find itself
  // still running and go back to an unlimited wait.
  m_running = false;
  Wake();
}

void CHdlcFramer::Join()
{
  // This wakes the thread but does not ask it to end; without an earlier Stop the wait lasts until
  // the thread ends for another reason.
  Wake();
  WaitForTermination();
}

void CHdlcFramer::Wake()
{
  // A sync point remembers a signal nobody is waiting for, so a wake-up between the checks in Main
  // and its Wait is not lost.
  m_wake.Signal();
}

void CHdlcFramer::Main()
{
  FCLOG(8, "[HDLC_FRAMER] Main(): thread started");
  RestartIdleTimer();
  while (m_running) {
    // The exchange reads and clears the flag in one step, so several expiries before this point
    // make one poll. The poll joins the end of the queue and is numbered when it is written.
    if (m_pollDue.exchange(false)) {
      m_sendQueue.Append(new CHdlcFrame(KindS, AddressCommand, FunctionRR));
      UpdateTideMark(m_sendQueue.GetSize(), false);
    }

    if (!m_connected) {
      if (!SetupStep())
        break;
      // The wait ends early on a wake-up, for example from OnConnected, and the link state is then
      // tested again.
      m_wake.Wait(m_settings.frameTimeout);
      continue;
    }

    // Taken from the queue and written under the link mutex, so that a
    // message Send writes at once cannot overtake it.
    CHdlcFrame* next = nullptr;
    {
      PWaitAndSignal lock(m_linkMutex);
      // With 32 frames unacknowledged, or during a recovery, the queue is left alone.
      // AckTransmittedFrame wakes the thread when this may have changed.
      if (!m_recovering && m_unacked.GetSize() < PINDEX(Window))
        next = m_sendQueue.RemoveFirstFrame();
      if (next != nullptr)
        SendFrame(std::unique_ptr<CHdlcFrame>(next));
    }

    {
      PWaitAndSignal lock(m_linkMutex);
      // OnSendUFrame admits one command at a time, so looking at the first is enough.
      if (m_commands.GetSize() > 0) {
        CHdlcFrame& command = m_commands[0];
        if (command.IsResendNeeded()) {
          FCLOG(8,
                "[HDLC_FRAMER] Main(u)[" << GetThreadName() << "]: "
                                         << "Resending unumbered frame(" << unsigned(command.GetSendSequence())
                                         << ")...");
          ResendFrame(command);
        }
      }
      // Tested again because resending the command may have cleared the running flag. ResendFrame
      // returns at once when the oldest frame is not due, so it can be called on every pass.
      if (m_running && m_connected && m_unacked.GetSize() > 0)
        ResendFrame(m_unacked[0]);
    }

    // After a sent frame the loop goes round without waiting, which drains the queue. The wait has
    // no time limit, so whatever gives the thread work must call Wake.
    if (next == nullptr && m_running)
      m_wake.Wait();
  }
  // The flag tells EndLink to report a failed set-up even though the link was never up.
  EndLink(m_setupFailed);
  FCLOG(8, "[HDLC_FRAMER] Thread Stopped");
}

bool CHdlcFramer::SetupStep()
{
  PWaitAndSignal lock(m_linkMutex);
  // Checked under the link mutex so that no SABME of our own goes out between the peer's reset and
  // OnConnected.
  if (m_peerResetPending || m_connected)
    return true;  // the peer is bringing the link up
  if (m_commands.GetSize() > 0) {
    CHdlcFrame& waiting = m_commands[0];
    if (!waiting.IsResendNeeded())
      return true;
    // The first SABME counts as attempt 1. When the timer of number 121 expires, the set-up ends
    // instead of sending a 122nd.
    if (m_setupAttempts >= MaxSetupAttempts) {
      m_running = false;
      m_setupFailed = true;
      FCLOG(8, "[HDLC_FRAMER] Main(): Max retry of UFRAMES reached, disconnecting...");
      return false;
    }
    ++m_setupAttempts;
    FCLOG(32, "[HDLC_FRAMER] Main(2): Attempting to establish communication mode");
    // A failed resend ends the set-up only if ResendFrame has also cleared the running flag.
    return ResendFrame(waiting) || m_running;
  }
  // No command is waiting on the first attempt, or after a SABME that could not be written; those
  // attempts count too.
  if (m_setupAttempts >= MaxSetupAttempts) {
    m_running = false;
    m_setupFailed = true;
    FCLOG(8, "[HDLC_FRAMER] Main(): Max retry of UFRAMES reached, disconnecting...");
    return false;
  }
  FCLOG(m_setupAttempts == 0 ? 16 : 32,
        "[HDLC_FRAMER] Main(" << (m_setupAttempts == 0 ? 1 : 2) << "): Attempting to establish communication mode");
  ++m_setupAttempts;
  auto sabme = std::make_unique<CHdlcFrame>(KindU, AddressCommand, FunctionSABME);
  sabme->SetPollFinal(true);
  // The result is not needed: a SABME that failed to go out is not kept, so the next step builds a
  // new one.
  OnSendUFrame(std::move(sabme));
  return true;
}

// ------------------------------------------------------------------- sending

int CHdlcFramer::Send(const BYTE* bytes, int length)
{
  // An empty message is accepted as long as the pointer is not null.
  if (bytes == nullptr || length < 0)
    return -1;
  // The sequence numbers are filled in later and can change the stuffing, so the largest possible
  // size is compared. A negative limit switches the check off.
  const size_t worst = IFrameWorstCaseSize(bytes, size_t(length));
  const int limit = m_packetizer.GetMaxWriteSize();
  if (limit >= 0 && worst > size_t(limit)) {
    FCLOG(2,
          "[HDLC_FRAMER] Send(): message of " << length << " bytes refused: its frame may take " << worst
                                              << " bytes once stuffed, more than the " << limit
                                              << " one write carries");
    return -1;
  }
  auto frame = std::make_unique<CHdlcFrame>(AddressCommand, bytes, length);
  {
    // Held across both the test and the append, so Main cannot take or number a frame in between.
    PWaitAndSignal lock(m_linkMutex);
    // Nothing waits before it and the window has room: it is numbered and
    // written on this thread, as the framer thread would do next.
    if (m_running && m_connected && !m_peerResetPending && !m_recovering && m_sendQueue.GetSize() == 0 &&
        m_unacked.GetSize() < PINDEX(Window)) {
      OnSendIFrame(std::move(frame));
      return length;
    }
    m_sendQueue.Append(frame.release());
  }
  UpdateTideMark(m_sendQueue.GetSize(), true);
  Wake();
  return length;
}

void CHdlcFramer::UpdateTideMark(PINDEX size, bool fromSend)
{
  PINDEX mark = m_tideMark.load();
  while (size > mark) {
    // A failed exchange loads the current mark, and the loop ends if another thread has already
    // stored one at least as high.
    if (m_tideMark.compare_exchange_weak(mark, size)) {
      if (size > 1000) {
        // Marks from Send are logged at every eleventh size above 1000: 1011 is logged, 1012 is
        // not.
        if (!fromSend)
          FCLOG(32, "[HDLC_FRAMER] OnIdleTimeout(): New Frame list tide mark increased to " << size);
        else if ((size - 1000) % 11 == 0)
          FCLOG(8,
                "[HDLC_FRAMER] Send(" << (m_recovering ? "RECOVERING" : " ") << "): ack(" << GetUnacknowledgedCount()
                                      << ") New Frame list tide mark increased to " << size);
      }
      return;
    }
  }
}

bool CHdlcFramer::SendFrame(std::unique_ptr<CHdlcFrame> frame)
{
  if (frame == nullptr)
    return false;
  switch (frame->GetFrameType()) {
    case KindS:
      return OnSendSFrame(std::move(frame));
    case KindI:
      return OnSendIFrame(std::move(frame));
    default:
      return OnSendUFrame(std::move(frame));
  }
}

bool CHdlcFramer::Transmit(CHdlcFrame& frame)
{
  const BYTE* bytes = nullptr;
  PINDEX length = 0;
  if (!frame.Encode(bytes, length))
    return false;
  frame.Print(5);
  // A partial write counts as a failure. The callers hold the link mutex, which keeps frames from
  // mixing on the line.
  return m_packetizer.Send(bytes, int(length)) == int(length);
}

void CHdlcFramer::RestartIdleTimer()
{
  m_idleTimer = m_settings.idlePoll;
}

// Writes a new frame; a frame without bytes or a failed write is logged in
// the send path's words. True when every byte went out.
bool CHdlcFramer::TransmitNew(CHdlcFrame& frame, char kind, unsigned failLevel)
{
  if (frame.GetLength() == 0) {
    FCLOG(2, "[HDLC_FRAMER] OnSend" << kind << "Frame(): Error -- Frame has no data...");
    frame.Print(1);
    return false;
  }
  if (!Transmit(frame)) {
    FCLOG(failLevel, "[HDLC_FRAMER] OnSend" << kind << "Frame(): Failed to transmit " << kind << "-Frame");
    return false;
  }
  // Reached after a complete write only, so a failed one does not put off the next poll.
  RestartIdleTimer();
  return true;
}

bool CHdlcFramer::OnSendIFrame(std::unique_ptr<CHdlcFrame> frame)
{
  // The mutex can be taken again by the thread that holds it, which Main and Send rely on. They
  // have also checked the window, which is not tested here.
  PWaitAndSignal lock(m_linkMutex);
  InsertSequences(*frame, false);
  // The lock has been held since the number was given out, so no later frame can carry a higher
  // one when it is taken back.
  if (!TransmitNew(*frame, 'I', 2)) {
    // The message is lost; its number is used again.
    m_lastSent = BYTE((m_lastSent + Modulus - 1) % Modulus);
    return false;
  }
  frame->StartTimer(this, m_settings.frameTimeout);
  // Appending in sending order keeps the oldest frame first, as the resend and acknowledgement
  // code expects.
  m_unacked.Append(frame.release());
  return true;
}

bool CHdlcFramer::OnSendSFrame(std::unique_ptr<CHdlcFrame> frame)
{
  PWaitAndSignal lock(m_linkMutex);
  InsertSequences(*frame, false);
  if (m_recovering)
    FCLOG(16, "[HDLC_FRAMER] OnSendSFrame(" << unsigned(frame->GetAckSequence()) << ")");
  // S frames are not kept: the frame is deleted on return and is not resent by a timer.
  return TransmitNew(*frame, 'S', 8);
}

bool CHdlcFramer::OnSendUFrame(std::unique_ptr<CHdlcFrame> frame)
{
  PWaitAndSignal lock(m_linkMutex);
  // Commands wait for the peer's UA and are resent until then; responses are written and
  // forgotten.
  const bool command = frame->GetAddress() == AddressCommand;
  if (command && m_commands.GetSize() > 0)
    return false;  // one command at a time: this one is dropped
  if (!TransmitNew(*frame, 'U', 2))
    return false;
  if (command) {
    frame->StartTimer(this, m_settings.frameTimeout);
    m_commands.Append(frame.release());
  }
  return true;
}

bool CHdlcFramer::ResendFrame(CHdlcFrame& frame)
{
  PWaitAndSignal lock(m_linkMutex);
  if (!frame.IsResendNeeded())
    return true;
  // The armed flag tells a recovery that has run out of time from an old timer that is simply no
  // longer running.
  if (m_recoveryArmed && !m_recoveryTimer.IsRunning()) {
    FCLOG(8,
          "[HDLC_FRAMER] ResendFrame(): Recovery timer expired for frame - f_seq:" << unsigned(frame.GetSendSequence())
                                                                                   << " -- commanding framer "
                                                                                   << "to stop...");
    // Only the flag is cleared, since the link mutex is held here. Main then leaves its loop and
    // reports the end through EndLink.
    m_running = false;
    return false;
  }
  FCLOG(16,
        "[HDLC_FRAMER] ResendFrame()[" << GetThreadName()
                                       << "]: Resending Frame with f_seq:" << unsigned(frame.GetSendSequence())
                                       << "  a_seq:" << unsigned(frame.GetAckSequence()));
  // The frame keeps its own number, but its acknowledgement is brought up to date with what has
  // arrived since.
  InsertSequences(frame, true);
  // The timer starts on entering the recovery and not on each resend, so the limit covers the
  // whole recovery. U commands do not start one, as the set-up has its own limit on attempts.
  if (!m_recovering && frame.GetFrameType() != KindU) {
    m_recovering = true;
    m_recoveryArmed = true;
    m_recoveryTimer = m_settings.recoveryLimit;
    FCLOG(8,
          "[HDLC_FRAMER] ResendFrame(" << GetThreadName() << "): "
                                       << "Entering recovery for f_seq:" << unsigned(frame.GetSendSequence())
                                       << "  type:" << unsigned(frame.GetFrameType()));
  }
  if (frame.GetLength() == 0) {
    FCLOG(2, "[HDLC_FRAMER] ResendFrame(): Error -- Frame has no data...");
    frame.Print(1);
    return false;
  }
  if (Transmit(frame)) {
    frame.StartTimer(this, m_settings.frameTimeout);
    RestartIdleTimer();
  }
  return true;
}

void CHdlcFramer::InsertSequences(CHdlcFrame& frame, bool resend)
{
  PWaitAndSignal lock(m_linkMutex);
  const BYTE kind = frame.GetFrameType();
  if (kind == KindU)
    return;
  // The acknowledgement names the next frame expected: after receiving 4 it is 5.
  frame.SetAckSequence(Next(m_lastReceived));
  if (kind == KindI && !resend) {
    m_lastSent = Next(m_lastSent);
    frame.SetSendSequence(m_lastSent);
    FCLOG(32, "[HDLC_FRAMER] InsertSequences(): new I-Frame - f_seq = " << unsigned(m_lastSent));
  }
  FCLOG(32,
        "[HDLC_FRAMER] InsertSequences(): f_seq = " << unsigned(frame.GetSendSequence())
                                                    << "a_seq = " << unsigned(frame.GetAckSequence()));
}

// -------------------------------------------------------- from the processor

void CHdlcFramer::AckTransmittedFrame(BYTE ackSequence)
{
  CHdlcFrameList acked;  // deleted once the link mutex is released
  {
    PWaitAndSignal lock(m_linkMutex);
    if (m_unacked.GetSize() == 0)
      return;
    if (m_recovering)
      FCLOG(32, "[HDLC_FRAMER] Acking - Remote receiver is at " << unsigned(ackSequence));
    // An acknowledgement of 5 confirms frame 4 and those before it. Adding Modulus first avoids a
    // negative value for 0.
    const BYTE lastAcked = BYTE((ackSequence + Modulus - 1) % Modulus);
    PINDEX found = P_MAX_INDEX;
    for (PINDEX i = 0; i < m_unacked.PList<CHdlcFrame>::GetSize(); ++i) {
      if (m_unacked[i].GetSendSequence() == lastAcked) {
        found = i;
        break;
      }
    }
    // Frames are removed by position, which also works where the numbers wrap. With 126, 127, 0
    // and 1 waiting, an acknowledgement of 1 finds 0 at index 2 and removes the first three. A
    // number not in the list removes nothing.
    if (found != P_MAX_INDEX) {
      for (PINDEX i = 0; i <= found; ++i) {
        CHdlcFrame* frame = m_unacked.RemoveFirstFrame();
        if (m_recovering)
          FCLOG(16,
                "[HDLC_FRAMER] AckTransmittedFrame(" << unsigned(ackSequence)
                                                     << "): Removing frame: " << unsigned(frame->GetSendSequence()));
        acked.Append(frame);
      }
    }
    // The recovery ends only when no frame is left unacknowledged; until then new messages stay
    // queued.
    if (m_unacked.GetSize() == 0 && m_recovering) {
      m_recoveryArmed = false;  // its timer is left to run out
      m_recovering = false;
      FCLOG(8,
            "[HDLC_FRAMER] AckTransmittedFrame(" << GetThreadName() << "): "
                                                 << "Finished recovery for ack:" << unsigned(ackSequence) << ")");
    }
  }
  Wake();
}

bool CHdlcFramer::AckReceivedFrame(BYTE sendSequence)
{
  const bool inSequence = TakeReceivedFrame(sendSequence);
  AcknowledgeReceived();
  return inSequence;
}

bool CHdlcFramer::TakeReceivedFrame(BYTE sendSequence)
{
  PWaitAndSignal lock(m_linkMutex);
  // If 3 is expected and 5 arrives, the last received number stays at 2, and the next RR asks for
  // 3 again.
  const BYTE expected = Next(m_lastReceived);
  const bool inSequence = sendSequence == expected;
  if (inSequence)
    m_lastReceived = sendSequence;
  else
    FCLOG(16,
          "[HDLC_FRAMER] AckReceivedFrame()[" << GetThreadName() << "]: Waiting for seq " << unsigned(expected)
                                              << " but received seq " << unsigned(sendSequence));
  return inSequence;
}

void CHdlcFramer::AcknowledgeReceived()
{
  // Sent directly and not through the queue, so a full window or a recovery does not hold it back.
  SendFrame(std::make_unique<CHdlcFrame>(KindS, AddressResponse, FunctionRR));
}

void CHdlcFramer::RetransmitFrame(BYTE sequence)
{
  PWaitAndSignal lock(m_linkMutex);
  FCLOG(8, "[HDLC_FRAMER] RetransmitFrame(): Asked to retransmit " << unsigned(sequence));
  for (CHdlcFrame& frame : m_unacked) {
    if (frame.GetSendSequence() == sequence) {
      // Marks the frame as due; otherwise ResendFrame would return without writing it.
      frame.ForceResend();
      FCLOG(8, "\tResending Frame : f_seq = " << unsigned(sequence));
      ResendFrame(frame);
      break;
    }
  }
}

void CHdlcFramer::AckUnnumberedFrame()
{
  // Outlives the locked block, because deleting the command stops its timer. It stays null when a
  // UA arrives with no command waiting.
  std::unique_ptr<CHdlcFrame> command;
  {
    PWaitAndSignal lock(m_linkMutex);
    command.reset(m_commands.RemoveFirstFrame());
  }
  if (command != nullptr && command->GetFunction() == FunctionSABME) {
    FCLOG(16, "[HDLC_FRAMER] AckUnnumberedFrame(): set to extended asynchronous balanced mode");
    OnConnected();
  }
}

void CHdlcFramer::ForgetNumbering(CHdlcFrameList& gone)
{
  MoveFrames(m_unacked, gone);
  MoveFrames(m_commands, gone);
  // 127 is the number before 0, so the first frame in each direction is expected to be 0.
  m_lastReceived = 127;
  m_lastSent = 127;
  m_recoveryArmed = false;
}

void CHdlcFramer::OnReset()
{
  FCLOG(16, "[HDLC_FRAMER] OnReset(): Reset");
  CHdlcFrameList dropped;
  {
    PWaitAndSignal lock(m_linkMutex);
    ForgetNumbering(dropped);  // the recovery timer is left to run out
    m_recovering = false;
    // Until OnConnected clears this, SetupStep sends no SABME and Send queues its messages.
    m_peerResetPending = true;
  }
  m_setupAttempts = 0;
  Wake();
}

void CHdlcFramer::OnConnected()
{
  // Both change under the lock the set-up step reads them under: between
  // the two it would see neither and send a SABME of its own.
  bool wasConnected;
  {
    PWaitAndSignal lock(m_linkMutex);
    m_peerResetPending = false;
    wasConnected = m_connected.exchange(true);
  }
  // A link that was already up, for example one the peer has just reset, is not reported to the
  // channel again.
  if (wasConnected)
    return;
  // Cleared so that the next loss of this link is reported.
  m_channelToldDown = false;
  Wake();
  TellChannel(true);
}

void CHdlcFramer::OnDisconnected()
{
  // The running flag is left alone, so the framer thread goes back to setting up the link.
  EndLink(false);
}

void CHdlcFramer::EndLink(bool setupFailed)
{
  FCLOG(8, "[HDLC_FRAMER] OnDisconnected()");
  {
    PWaitAndSignal lock(m_linkMutex);
    m_recoveryArmed = false;  // its timer is left to run out
  }
  m_recovering = false;
  if (m_channel == nullptr) {
    m_connected = false;
    FCLOG(2, "[HDLC_FRAMER] OnDisconnected(): CDataChannel was NULL!");
    return;
  }
  // A link that was up is reported down once; so is a set-up that failed,
  // unless the channel already heard of the link going down.
  const bool wasConnected = m_connected.exchange(false);
  // The exchange lets one caller report when the processor's thread and the framer thread both end
  // the link. A framer stopped before the link was up, with no failed set-up, reports nothing.
  const bool tell = wasConnected ? !m_channelToldDown.exchange(true) : setupFailed && !m_channelToldDown.exchange(true);
  if (tell) {
    TellChannel(false);
    FCLOG(8, "[HDLC_FRAMER] OnDisconnected(): Done!");
  } else {
    FCLOG(2, "[HDLC_FRAMER] OnDisconnected(): No longer connected!");
  }
}

void CHdlcFramer::TellChannel(bool connected)
{
  if (m_channel == nullptr)
    return;
  if (connected)
    Guard("OnConnected", [this] { m_channel->OnConnected(); });
  else
    Guard("OnDisconnected", [this] { m_channel->OnDisconnected(); });
}

void CHdlcFramer::OnIdleTimer(FCTimer&, INT)
{
  OnIdleTimeout();
}

void CHdlcFramer::OnIdleTimeout()
{
  // Runs on the scheduler's thread: the framer thread queues the poll.
  m_pollDue = true;
  // Comes after the flag is set, so the woken thread finds the poll due.
  Wake();
}
