// The sending side of a data channel's HDLC link (extended asynchronous
// balanced mode, numbers modulo 128), as a high-priority scheduler action
// that runs ahead of the IVP receiver and transmitter, so that what it
// writes leaves in the same pass.
// It sets the link up with SABME, queues messages as I-frames, numbers and
// sends them (at most one new frame per run, within the window),
// retransmits a frame whose timer has made it due, and sends a keep-alive RR
// command after a quiet period. A link that never comes up is given up after
// a set number of unanswered SABME commands.
//
// Threads: everything runs on the scheduler's thread except Send, which
// queues an owned copy under the send queue's lock and resumes the action.
// The action suspends itself when it has nothing to do: only Send, a frame
// timer, an acknowledgement or the idle timer wake it. Nothing is logged
// while a list's lock is held.
//
// The channel owns the framer's life through Destroy: Detach first cuts
// every pointer out of it, so a framer awaiting deletion reaches nothing.
#pragma once

#include <trunkhost/hdlc/hdlcLinkParameters.h>

#include <hdlc/hdlcframe.h>

#include <basekit/fcScheduler.h>
#include <basekit/fcTimer.h>

#include <atomic>
#include <cstdint>

namespace trunkhost {

class CDataChannel;
class CPacketizer;

class CHdlcFramer : public FCPeriodicAction, public HdlcFrameSender {
  PCLASSINFO(CHdlcFramer, FCPeriodicAction);

 public:
  /// Registered and suspended.
  CHdlcFramer(CPacketizer* packetizer, CDataChannel* channel,
              const HdlcLinkParameters& parameters = HdlcLinkParameters());
  ~CHdlcFramer() override;

  int Run() override;
  /// Resets the numbering, sends the first SABME and resumes; true.
  bool Start();
  /// Reports a link that is up as lost, suspends, stops running.
  void Stop();
  void Wakeup() { Resume(); }
  void WakeForResend() override { Wakeup(); }

  /// Queues a copy of the message as an I-frame: its size, or -1 when the
  /// queue is full or the frame could exceed one data frame once stuffed.
  int Send(const uint8_t* data, int size);
  /// Sends a frame (owned) by its type; false when it was not written.
  bool SendFrame(CHdlcFrame* frame);

  void OnConnected();
  void OnDisconnected();
  /// Drops the window and pending commands and restarts the numbering; the
  /// send queue stays.
  void OnReset();

  void RetransmitFrame(uint8_t sequence);
  void AckTransmittedFrame(uint8_t receiveSequence);
  /// Answers with RR; true when the I-frame was the next in sequence.
  bool AckReceivedFrame(uint8_t sendSequence);
  void AckUnnumberedFrame();

  void SetIdleTimeout(unsigned seconds);
  void SetIdleTimeoutMs(unsigned milliseconds);

  /// Cuts the channel and packetizer out, stops the timers and suspends:
  /// before the channel releases the framer.
  void Detach();

  bool IsLinkUp() const { return m_bLinkUp.load(); }
  bool IsRunning() const { return m_bRunning.load(); }
  bool IsInRecovery() const { return m_bRecovery; }
  bool HasGivenUp() const { return m_setupFailed; }
  PINDEX GetQueuedCount() const { return m_sendQueue.GetSize(); }
  PINDEX GetWindowCount() const { return m_window.GetSize(); }
  /// Runs of the action so far.
  unsigned GetRunCount() const { return m_runs.load(); }

 private:
  PDECLARE_NOTIFIER(FCTimer, CHdlcFramer, OnIdleTimeout);

  bool OnSendIFrame(CHdlcFrame* frame);
  bool OnSendUFrame(CHdlcFrame* frame);
  bool OnSendSFrame(CHdlcFrame* frame);
  bool ResendFrame(CHdlcFrame* frame);
  void InsertSequences(CHdlcFrame* frame, bool resend);
  void EstablishLink();
  /// Encodes and writes the frame whole; false when not all bytes went.
  bool Write(CHdlcFrame* frame);
  /// Counts a SABME about to go out; false (and the link given up) past
  /// the set-up limit.
  bool CountSetupAttempt();
  void RestartIdleTimer();

  const HdlcLinkParameters m_parameters;
  CPacketizer* m_pPacketizer;  // not owned; null once detached
  CDataChannel* m_pChannel;  // not owned; null once detached
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bLinkUp{false};
  bool m_bRecovery = false;
  bool m_setupFailed = false;
  unsigned m_setupAttempts = 0;
  uint8_t m_lastReceived = 127;
  uint8_t m_lastSent = 127;
  CHdlcFrameList m_sendQueue;
  CHdlcFrameList m_window;
  CHdlcFrameList m_pendingUFrames;
  FCTimer m_idleTimer;
  std::atomic<unsigned> m_idleMs;
  std::atomic<unsigned> m_runs{0};
};

}  // namespace trunkhost
