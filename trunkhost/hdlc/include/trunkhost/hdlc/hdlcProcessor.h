// The receiving side of a data channel's HDLC link. The IVP connection hands
// it each received data frame; it feeds the payload to the shared deframer
// during the call (keeping no pointer to the frame), checks each frame,
// answers SABME with UA, passes acknowledgements to the framer and hands the
// information field of each in-sequence I-frame to the channel. An escape
// split across two payloads is kept.
//
// A timer that every payload restarts detects a silent peer: when it fires
// on a link that is up, the framer is told the link is lost. The action is
// otherwise suspended; it runs only after that timer fired.
//
// A throwable from the channel's OnReceive (and whatever runs behind it)
// goes to the throwable handler: that message is dropped, already
// acknowledged, and the rest of the payload and the link go on.
//
// Threads: the scheduler's thread only. Detach cuts every pointer out of it
// before the channel releases it.
#pragma once

#include <trunkhost/hdlc/hdlcLinkParameters.h>
#include <trunkhost/hdlc/ivpDataProcessorAction.h>

#include <hdlc/hdlcdeframer.h>
#include <hdlc/hdlcframe.h>

#include <basekit/fcTimer.h>

#include <atomic>
#include <cstdint>

namespace trunkhost {

class CDataChannel;
class CHdlcFramer;
class CPacketizer;

class CHdlcProcessor : public IVPDataProcessorAction, private CHdlcDeframer::Sink {
  PCLASSINFO(CHdlcProcessor, IVPDataProcessorAction);

 public:
  /// Registered and suspended.
  CHdlcProcessor(CDataChannel* channel, CPacketizer* packetizer, CHdlcFramer* framer,
                 const HdlcLinkParameters& parameters = HdlcLinkParameters());
  ~CHdlcProcessor() override;

  /// The inactivity check, after the inactivity timer fired.
  int Run() override;
  /// One received data frame: its payload (after the frame's header).
  void OnReceiveData(ivp_frame* frame) override;
  /// Feeds received bytes to the link.
  void ProcessReceivedBytes(const uint8_t* data, size_t length);

  /// Not connected, hunting for a flag, suspended.
  void Start();
  void Stop() { Suspend(); }
  void SetInactivityTimeout(unsigned seconds);
  void SetInactivityTimeoutMs(unsigned milliseconds);

  /// Cuts the channel, framer and IVP connection out, stops the timer and
  /// suspends: before the channel releases the processor.
  void Detach();

  bool IsConnected() const { return m_bConnected; }
  unsigned GetRunCount() const { return m_runs.load(); }

 private:
  PDECLARE_NOTIFIER(FCTimer, CHdlcProcessor, OnInactiveTimeout);

  void OnDeframed(const uint8_t* bytes, size_t length) override;
  void OnLostSynchronisation() override;
  void OnFrameTooLong() override;

  void OnReceiveFrame(CHdlcFrame& frame);
  void OnReceiveUFrame(CHdlcFrame& frame);
  void OnReceiveSFrame(CHdlcFrame& frame);
  void OnReceiveIFrame(CHdlcFrame& frame);
  void Deliver(const uint8_t* data, int size);
  void RestartInactivityTimer();

  CDataChannel* m_pChannel;  // not owned; null once detached
  CPacketizer* m_pPacketizer;  // not owned
  CHdlcFramer* m_pFramer;  // not owned; null once detached
  bool m_bConnected = false;
  CHdlcDeframer m_deframer;
  FCTimer m_inactivityTimer;
  std::atomic<unsigned> m_inactivityMs;
  /// Set when the timer fires, cleared by every restart.
  std::atomic<bool> m_inactivityFired{false};
  std::atomic<unsigned> m_runs{0};
};

}  // namespace trunkhost
