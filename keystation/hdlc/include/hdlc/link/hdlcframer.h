// The sending half of the panel data link, one thread per data channel:
// brings the link up with SABME, numbers and sends I-frames from a window of
// 32, keeps them until acknowledged, resends the oldest on its timer (which
// starts a recovery that may last at most the recovery limit), and polls an
// idle link with RR. A message sent on a link that is up, with nothing
// queued before it, no recovery running and room in the window, is numbered
// and written at once on the sender's thread; otherwise it waits in the
// queue for the framer thread. The processor (the receiving half) feeds it
// acknowledgements and link events and sends its responses through it.
//
// Set-up: a SABME is resent each time its frame timer expires; after 121
// unanswered SABMEs the set-up is given up, the thread ends and the channel
// is told OnDisconnected. A peer's SABME while not linked resets the
// numbering (the processor calls OnReset) and brings the link up.
//
// Locks: the send queue has its own mutex (Send runs on any thread); one
// link mutex guards the numbering, the unacknowledged and command lists and
// every write to the packetizer, so frames leave numbered in order. The
// framer thread takes a queued message and writes it under the link mutex,
// and Send looks at the queue under it too, so a message written at once
// never overtakes one queued before it. The channel is never called while
// the link mutex is held. Timer notifiers only set flags and wake the
// thread. Nothing waits for the timer thread under the link mutex (deleting
// a frame whose timer ran, stopping a timer): a sender may hold locks of its
// own that a timer callback elsewhere takes.
#pragma once

#include <hdlc/hdlcframe.h>
#include <hdlc/link/hdlcsettings.h>

#include <basekit/fcTimer.h>

#include <ptlib/mutex.h>
#include <ptlib/syncpoint.h>
#include <ptlib/thread.h>

#include <atomic>
#include <memory>

class CDataChannel;
class CPacketizer;

class CHdlcFramer : public PThread, public HdlcFrameSender {
  PCLASSINFO(CHdlcFramer, PThread);

 public:
  static constexpr unsigned Window = 32;
  static constexpr unsigned MaxSetupAttempts = 121;
  static constexpr PINDEX StackSize = 128000;

  CHdlcFramer(CPacketizer& packetizer, CDataChannel* channel, const HdlcLinkSettings& settings = HdlcLinkSettings());
  ~CHdlcFramer() override;

  void Main() override;
  /// Fresh numbering, not connected, the idle timer running; starts (or
  /// restarts) the thread.
  virtual bool Start();
  /// Clears the running flag and wakes the thread.
  virtual void Stop();
  /// Wakes the thread and waits until it has ended.
  virtual void Join();
  virtual void Wake();

  virtual bool OnSendIFrame(std::unique_ptr<CHdlcFrame> frame);
  virtual bool OnSendUFrame(std::unique_ptr<CHdlcFrame> frame);
  virtual bool OnSendSFrame(std::unique_ptr<CHdlcFrame> frame);
  virtual void OnConnected();
  /// The link went down (the processor's silence time-out).
  virtual void OnDisconnected();
  /// The peer reset the link: unacknowledged frames and waiting commands
  /// are dropped and numbering starts from 0; queued messages stay.
  virtual void OnReset();
  /// Sends one message as an I-frame, at once or through the queue (see
  /// above): the length, or -1 (nothing sent) when its stuffed frame could
  /// exceed what the packetizer carries.
  virtual int Send(const BYTE* bytes, int length);
  virtual void RetransmitFrame(BYTE sequence);
  virtual void AckTransmittedFrame(BYTE ackSequence);
  /// True when the I-frame numbered sendSequence is the next expected; an
  /// RR with the next expected number is sent either way.
  virtual bool AckReceivedFrame(BYTE sendSequence);
  /// The first half of AckReceivedFrame: true when the I-frame numbered
  /// sendSequence is the next expected; it is then the last received, and
  /// frames sent from here on acknowledge it.
  virtual bool TakeReceivedFrame(BYTE sendSequence);
  /// The second half: an RR with the next expected number.
  virtual void AcknowledgeReceived();
  virtual void AckUnnumberedFrame();
  virtual bool SendFrame(std::unique_ptr<CHdlcFrame> frame);
  /// Resends a frame whose timer expired (does nothing to one that is not
  /// due); false when the recovery limit has passed (the framer stops) or
  /// the frame has no bytes. The caller holds the link mutex.
  virtual bool ResendFrame(CHdlcFrame& frame);
  virtual void InsertSequences(CHdlcFrame& frame, bool resend);
  virtual void OnIdleTimeout();

  void WakeForResend() override { Wake(); }

  bool IsRunning() const { return m_running.load(); }
  bool IsConnected() const { return m_connected.load(); }
  bool IsRecovering() const { return m_recovering.load(); }
  PINDEX GetUnacknowledgedCount() const
  {
    PWaitAndSignal guard(m_linkMutex);
    return m_unacked.GetSize();
  }
  PINDEX GetQueuedCount() const { return m_sendQueue.GetSize(); }
  unsigned GetSetupAttempts() const { return m_setupAttempts.load(); }
  const HdlcLinkSettings& GetSettings() const { return m_settings; }

 private:
  PDECLARE_NOTIFIER(FCTimer, CHdlcFramer, OnIdleTimer);
  // Sends or resends the SABME while not connected; false once set-up has
  // failed.
  bool SetupStep();
  // Writes an encoded frame; true when every byte went out.
  bool Transmit(CHdlcFrame& frame);
  bool TransmitNew(CHdlcFrame& frame, char kind, unsigned failLevel);
  void RestartIdleTimer();
  void EndLink(bool setupFailed);
  void TellChannel(bool connected);
  void UpdateTideMark(PINDEX size, bool fromSend);
  // Moves every numbered frame (unacknowledged I frames, U commands waiting
  // for their UA) to gone and starts the numbering afresh.
  void ForgetNumbering(CHdlcFrameList& gone) TSA_REQUIRES(m_linkMutex);

  CPacketizer& m_packetizer;
  CDataChannel* m_channel;  // not owned
  const HdlcLinkSettings m_settings;

  std::atomic<bool> m_running{false};
  PSyncPoint m_wake;
  CHdlcFrameList m_sendQueue;  // any thread, own mutex
  mutable PMutex m_linkMutex;  // numbering, the two lists below, packetizer writes
  CHdlcFrameList m_unacked TSA_GUARDED_BY(m_linkMutex);  // oldest first
  CHdlcFrameList m_commands TSA_GUARDED_BY(m_linkMutex);  // U commands waiting for their UA
  BYTE m_lastReceived TSA_GUARDED_BY(m_linkMutex) = 127;
  BYTE m_lastSent TSA_GUARDED_BY(m_linkMutex) = 127;
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_recovering{false};
  bool m_recoveryArmed TSA_GUARDED_BY(m_linkMutex) = false;
  bool m_peerResetPending TSA_GUARDED_BY(m_linkMutex) = false;  // reset by the peer, OnConnected to follow
  std::atomic<bool> m_pollDue{false};
  std::atomic<bool> m_setupFailed{false};
  std::atomic<bool> m_channelToldDown{false};
  std::atomic<unsigned> m_setupAttempts{0};
  std::atomic<PINDEX> m_tideMark{0};
  FCTimer m_idleTimer;
  // Only tested for running, with m_recoveryArmed: started when a recovery
  // starts, left to run out when it ends.
  FCTimer m_recoveryTimer;
};
