// The receiving half of the panel data link, one thread per data channel:
// reads the packetizer, deframes, checks each frame's FCS, answers SABME
// with UA and RR commands with RR, feeds acknowledgements to the framer,
// delivers in-sequence information fields to the channel and then answers
// each I-frame with RR, and declares a linked link down after the network
// time-out's count of empty reads.
//
// Everything the channel does with a received message runs on this thread;
// a throwable escaping it goes to the throwable handler and the thread goes
// on with the next frame.
#pragma once

#include <hdlc/hdlcdeframer.h>
#include <hdlc/hdlcframe.h>

#include <ptlib/syncpoint.h>
#include <ptlib/thread.h>

#include <atomic>
#include <memory>
#include <vector>

class CDataChannel;
class CHdlcFramer;
class CPacketizer;

class CHdlcProcessor : public PThread, private CHdlcDeframer::Sink {
  PCLASSINFO(CHdlcProcessor, PThread);

 public:
  static constexpr PINDEX StackSize = 128000;
  static constexpr int ReadBufferSize = 65536;
  static constexpr int DefaultNetworkTimeout = 10;
  /// Read time-out asked of the packetizer.
  static constexpr unsigned ReadTimeoutMs = 1000;
  /// Pause after a failed read, or an empty one before the link is up.
  static constexpr unsigned IdlePauseMs = 500;

  CHdlcProcessor(CPacketizer& packetizer, CHdlcFramer& framer, CDataChannel* channel);
  ~CHdlcProcessor() override;

  void Main() override;
  /// Running and not linked; starts (or restarts) the thread.
  virtual bool Start();
  virtual void Stop();
  virtual void Join();
  /// Empty reads in a row after which a linked link is declared down.
  virtual void SetNetworkTimeout(int readPeriods);
  virtual void OnReceiveFrame(std::unique_ptr<CHdlcFrame> frame);
  virtual void OnReceiveUFrame(CHdlcFrame& frame);
  virtual void OnReceiveSFrame(CHdlcFrame& frame);
  virtual void OnReceiveIFrame(CHdlcFrame& frame);
  /// Tells the channel the peer reset the link.
  virtual void OnReset();
  virtual void SetLinked(bool linked = true);

  bool IsLinked() const { return m_linked.load(); }
  int GetNetworkTimeout() const { return m_networkTimeout.load(); }

 private:
  void OnDeframed(const uint8_t* bytes, size_t length) override;
  void OnLostSynchronisation() override;
  void OnFrameTooLong() override;
  void Pause(unsigned milliseconds);

  CPacketizer& m_packetizer;
  CHdlcFramer& m_framer;
  CDataChannel* m_channel;  // not owned
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_linked{false};
  std::atomic<int> m_networkTimeout{DefaultNetworkTimeout};
  PSyncPoint m_startSignal;
  PSyncPoint m_wake;
  // Only the processor thread touches these.
  std::vector<BYTE> m_readBuffer;
  CHdlcDeframer m_deframer;
};
