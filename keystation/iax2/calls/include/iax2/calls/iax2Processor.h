// The thread base of every IAX2 protocol processor: the per-call processor
// and the processor of frames that belong to no call. It holds the remote
// record, the sequence numbers, the values of the last protocol frame's
// elements, the call token and the full-frame counters, and implements the
// sending path they share.
#pragma once

#include <ptlib/threadsafety.h>

#include <iax2/calls/iax2CallHost.h>

#include <iax2/iax2Frame.h>
#include <iax2/iax2Ie.h>
#include <iax2/iax2Remote.h>

#include <ptlib/mutex.h>
#include <ptlib/syncpoint.h>
#include <ptlib/thread.h>

#include <atomic>
#include <memory>
#include <cstdint>

class XambIAX2Processor : public PThread, public XambIAX2FrameProcessor {
  PCLASSINFO(XambIAX2Processor, PThread);

 public:
  explicit XambIAX2Processor(XambIAX2ProcessorHost& endpoint);
  ~XambIAX2Processor() override;

  void PrintOn(std::ostream& strm) const override;
  void Terminate() override;
  void Main() override;

  virtual void Activate();
  // A copy of the remote record (the record itself is shared between threads).
  virtual XambIAX2Remote GetRemote() const;
  virtual XambIAX2SequenceNumbers& GetSequenceNumbers() { return sequence; }
  // Processes one received frame, decrypted and parsed by the endpoint, on
  // the thread that hands it over (null: a frame that did not parse).
  virtual bool ProcessIncomingIAXFrame(std::unique_ptr<XambIAX2Frame> frame) = 0;
  virtual bool MatchesRemote(XambIAX2Frame* frame);
  virtual void ReportStatistics();
  XambIAX2ProcessorHost& GetEndPoint() const { return endpoint; }
  virtual void SetTxStatisticsInterval(unsigned n);
  virtual void SetRxStatisticsInterval(unsigned n);
  virtual unsigned GetAudioFramesSent() const { return 0; }
  virtual unsigned GetOctetsSent() const { return 0; }
  virtual unsigned GetAudioFramesReceived() const { return 0; }
  virtual unsigned GetOctetsReceived() const { return 0; }
  virtual void SendAckFrame(XambIAX2FullFrame* inReplyTo) = 0;
  // Frames to send are owned by the caller until handed over here.
  virtual void SendProtocolFrame(std::unique_ptr<XambIAX2FullFrameProtocol> frame);
  virtual void SendWithSeqIncrease(std::unique_ptr<XambIAX2Frame> frame);
  // Hands a finished frame to the transmitter.
  virtual void TransmitFrameNow(std::unique_ptr<XambIAX2Frame> frame) = 0;
  // The work done on each wake-up of the processor's thread. A subclass
  // stops the thread in its own destructor, so this is never called on a
  // processor being destroyed.
  virtual void ProcessLists() = 0;
  virtual void Wakeup();

  void SetCallToken(const PString& token);
  PString GetCallToken() const override;
  void SetSpecialPackets(bool special) { specialPackets = special ? 1 : 0; }

  void ProcessIaxCmdPing(XambIAX2FullFrameProtocol* ping);
  void ProcessIaxCmdPong(XambIAX2FullFrameProtocol* pong);
  void ProcessIaxCmdLagRq(XambIAX2FullFrameProtocol* lagrq);
  void ProcessIaxCmdLagRp(XambIAX2FullFrameProtocol* lagrp);

  unsigned GetFullFramesSent() const { return fullFramesSent.load(); }
  unsigned GetFullFramesReceived() const { return fullFramesReceived.load(); }
  unsigned GetTxStatisticsInterval() const { return txStatisticsInterval; }
  unsigned GetRxStatisticsInterval() const { return rxStatisticsInterval; }
  bool IsEndRequested() const { return endThread.load() != 0; }

  // XambIAX2FrameProcessor
  XambIAX2FrameEndpoint* GetFrameEndpoint() override { return &endpoint; }
  XambIAX2Remote GetRemoteInfo() const override { return GetRemote(); }
  bool IsCallProcessor() const override { return false; }
  PTimeInterval GetCallStartTick() const override { return PTimeInterval(0); }
  BYTE NextAudioFrameCounter() override { return miniAudioCounter.fetch_add(1); }
  BYTE NextVideoFrameCounter() override { return miniVideoCounter.fetch_add(1); }

 protected:
  // Remote record updates, each under the record's lock.
  void SetRemoteAddressAndPort(const PIPSocket::Address& address, int port);
  void SetRemoteDestCallNumber(int number);
  void SetRemoteSourceCallNumber(int number);
  // Takes the destination call number from a received frame when it is still 0.
  void LearnDestCallNumber(XambIAX2Frame* frame);

  XambIAX2ProcessorHost& endpoint;
  mutable PMutex remoteMutex;
  XambIAX2Remote remote TSA_GUARDED_BY(remoteMutex);
  XambIAX2SequenceNumbers sequence;  // locks itself
  // Held from numbering a full frame to handing it to the transmitter, so
  // that frames sent from different threads (the receiver's replies, the
  // processor's own frames, the panel data stream) leave in the order of
  // their out sequence numbers: the peer takes a number received ahead of a
  // gap as seen, and would drop the earlier frame when it arrives late.
  PMutex sendOrderMutex;
  std::atomic<unsigned> fullFramesSent;
  std::atomic<unsigned> fullFramesReceived;
  XambIAX2IeData ieData;  // receiver thread only
  PSyncPoint activate;
  std::atomic<int> endThread;
  std::atomic<int> specialPackets;
  mutable PMutex callTokenMutex;
  PString callToken TSA_GUARDED_BY(callTokenMutex);
  unsigned txStatisticsInterval;
  unsigned rxStatisticsInterval;
  unsigned txStatisticsCount;
  unsigned rxStatisticsCount;
  std::atomic<BYTE> miniAudioCounter;
  std::atomic<BYTE> miniVideoCounter;
};
