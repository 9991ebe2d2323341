// The protocol engine of one IAX2 call: places and accepts the call, runs
// the state machine from NEW to HANGUP, acknowledges what must be
// acknowledged, and carries the in-call traffic: audio mini frames with
// redundancy, panel data frames, DTMF, text, the status check with its lag
// measurement, and the per-call statistics.
//
// Locking: the call state, the timing statistics of each direction and the
// redundancy history are small classes that own their state and their lock;
// the audio sink registration has a lock of its own, held by every write to
// the sink and every statistics read from it. The connection is
// never called while any of them is held. Timer callbacks only set a flag
// and wake the processor thread.
#pragma once

#include <ptlib/threadsafety.h>

#include <iax2/calls/iax2AudioSink.h>
#include <iax2/calls/iax2CallHost.h>
#include <iax2/calls/iax2CallState.h>
#include <iax2/calls/iax2JitterBufferCore.h>
#include <iax2/calls/iax2PacketTiming.h>
#include <iax2/calls/iax2Processor.h>
#include <iax2/calls/iax2RedundancyHistory.h>

#include <iax2/iax2FrameList.h>
#include <iax2/iax2SafeStrings.h>

#include <basekit/fcTimer.h>

#include <ptlib/array.h>
#include <ptlib/mutex.h>

#include <atomic>
#include <memory>

class EncryptionInfo;
class AuthenticationData;
class XambIAX2MiniFrame;
class XambIAX2JitterBuffer;
class XambIAX2FullFrameData;

class XambIAX2ConnectionProcessor : public XambIAX2Processor {
  PCLASSINFO(XambIAX2ConnectionProcessor, XambIAX2Processor);

 public:
  // Status bits.
  enum : uint16_t {
    NewAccepted = XambIAX2CallState::NewAccepted,
    RingingSent = XambIAX2CallState::RingingSent,
    Accepted = XambIAX2CallState::Accepted,
    Answered = XambIAX2CallState::Answered,
    Terminating = XambIAX2CallState::Terminating
  };

  explicit XambIAX2ConnectionProcessor(XambIAX2ProcessorHost& endpoint);
  ~XambIAX2ConnectionProcessor() override;

  // Set-up by the connection, in this order.
  void SetAuthenticationData(AuthenticationData* data);  // owned
  void SetEncryptionInfo(EncryptionInfo* info);  // owned, null for a clear call
  void AssignConnection(XambIAX2CallEvents* connection);  // starts the thread

  // No-response time (60 s unless a test shortens it); affects later starts.
  void SetNoResponseTime(const PTimeInterval& time) { noResponseTime = time; }
  // Status check period (10 s unless a test shortens it).
  void SetStatusCheckPeriod(const PTimeInterval& period) { statusCheckPeriod = period; }
  void SetStatusCheckEnabled(bool enabled) { statusCheckEnabled = enabled ? 1 : 0; }
  bool IsStatusCheckEnabled() const { return statusCheckEnabled.load() != 0; }

  // ---- virtual operations
  virtual void Release(int reason);
  virtual void OnReleased();
  virtual bool SetUpConnection();
  virtual void SetAlerting(const PString& callerName);
  // Receive statistics of the audio sink (0 while there is none).
  unsigned GetPacketsLost();  // frames missing for good
  unsigned GetPacketsOutOfOrder();
  unsigned GetPacketsTooLate();
  unsigned GetAuxReceiveCount1();
  unsigned GetAuxReceiveCount2();
  unsigned GetNotReceivedPackets();
  unsigned GetFirstLevelRecoveryRetries();
  virtual unsigned GetSecondLevelRecoveryRetries() { return 0; }
  unsigned GetFirstLevelRecoveredPackets();
  virtual unsigned GetSecondLevelRecoveredPackets() { return 0; }
  virtual unsigned GetRoundTripLag() { return smoothedLag.load(); }
  virtual void ProcessNetworkFrame(std::unique_ptr<XambIAX2FullFrameCng> cng);
  // Counts the frame and hands it to the audio sink (receiver thread).
  void ProcessIncomingAudioFrame(std::unique_ptr<XambIAX2MiniFrame> frame);
  virtual void ProcessIncomingVideoFrame(std::unique_ptr<XambIAX2Frame> frame);
  PDECLARE_NOTIFIER(FCTimer, XambIAX2ConnectionProcessor, OnNoResponseTimeout);
  PDECLARE_NOTIFIER(FCTimer, XambIAX2ConnectionProcessor, OnStatusCheck);

  // ---- overrides
  void PrintOn(std::ostream& strm) const override;
  bool ProcessIncomingIAXFrame(std::unique_ptr<XambIAX2Frame> frame) override;
  void ReportStatistics() override;
  void SetTxStatisticsInterval(unsigned n) override;
  void SetRxStatisticsInterval(unsigned n) override;
  unsigned GetAudioFramesSent() const override { return audioFramesSent.load(); }
  unsigned GetOctetsSent() const override { return octetsSent.load(); }
  unsigned GetAudioFramesReceived() const override { return audioFramesReceived.load(); }
  unsigned GetOctetsReceived() const override { return octetsReceived.load(); }
  void SendAckFrame(XambIAX2FullFrame* inReplyTo) override;
  void TransmitFrameNow(std::unique_ptr<XambIAX2Frame> frame) override;
  void ProcessLists() override;
  bool IsCallProcessor() const override { return true; }
  PTimeInterval GetCallStartTick() const override;

  // ---- requests from the connection
  void SetConnected();
  void RequestAnswer();
  void Hangup(const PString& cause);
  void OnEstablished(bool originating);
  // Registers the call's audio sink in place of any other (null: none);
  // waits for a write in progress.
  void SetAudioSink(XambIAX2AudioSink* sink);
  // Withdraws the sink if it is the registered one; waits for a write in progress.
  void RemoveAudioSink(XambIAX2AudioSink* sink);
  bool HasAudioSink();
  XambIAX2ReceiveStatistics GetReceiveStatistics();
  void SendSoundMessage(std::unique_ptr<PBYTEArray> packet);
  // Sends one panel data frame: at once on the caller's thread, or, while
  // earlier packets or our ANSWER wait or the processor is ending, through
  // the processor thread's queue. Either way frames leave in call order.
  void QueueDataPacket(std::unique_ptr<PBYTEArray> packet);
  // The oldest panel data frame received, or null.
  std::unique_ptr<XambIAX2FullFrameData> GetReceivedDataPacket();
  void QueueDtmf(const PString& digits);
  void QueueText(const PString& text);
  void StatusCheck(const PTimeInterval& wait);

  // ---- state, for the connection and for tests
  uint16_t GetStatus() const;
  bool IsTerminating() const { return (GetStatus() & Terminating) != 0; }
  bool IsAnswerSent() const;
  uint32_t GetChosenCodec() const { return chosenCodec.load(); }
  EncryptionInfo* GetEncryptionInfo() const { return encryptionInfo.get(); }
  const XambIAX2IeData& GetReceivedIeData() const { return ieData; }
  PString GetReceivedUserName() const;
  uint32_t GetReceivedUserId() const;
  int GetHistoryLength() const;
  unsigned GetFrameDuration() const { return frameDuration.load(); }
  unsigned GetFrameSize() const { return frameSize.load(); }
  unsigned GetCorruptFrameCount() const { return corruptFrameCount.load(); }
  bool IsNoResponseTimerRunning() const { return noResponseTimer.IsRunning(); }
  void InitFrameHistory(int level);
  void DestroyFrameHistory();
  // Lag in ms between our clock and a LAGRP's timestamp, folded in as the
  // processor does for each LAGRP.
  void AddLagSample(uint32_t lag);

  // Timing results (ms) and jitter, read by the statistics report.
  using Timing = XambIAX2PacketTiming::Timing;
  Timing GetSendTiming() const;
  Timing GetReceiveTiming() const;
  unsigned GetJitter() const { return jitter.load(); }
  unsigned GetMaxJitter() const { return maxJitter.load(); }

 protected:
  // Each handler owns the frame it is given.
  void ProcessNetworkFrame(std::unique_ptr<XambIAX2FullFrameProtocol> frame);
  void ProcessNetworkFrame(std::unique_ptr<XambIAX2FullFrameSessionControl> frame);
  void ProcessNetworkFrame(std::unique_ptr<XambIAX2MiniFrame> frame);
  void ProcessDataFrame(std::unique_ptr<XambIAX2FullFrameData> frame);
  void ProcessDtmfFrame(std::unique_ptr<XambIAX2FullFrameDtmf> frame);
  void ProcessIaxCmdNew(XambIAX2FullFrameProtocol* frame);
  void ProcessIaxCmdAck(XambIAX2FullFrameProtocol* frame);
  void ProcessIaxCmdHangup(XambIAX2FullFrameProtocol* frame);
  void ProcessIaxCmdReject(XambIAX2FullFrameProtocol* frame);
  void ProcessIaxCmdAccept(XambIAX2FullFrameProtocol* frame);
  void ProcessIaxCmdInval(XambIAX2FullFrameProtocol* frame);
  void ProcessCallLagRp(XambIAX2FullFrameProtocol* frame);
  void TakeRemoteCapability(XambIAX2FullFrameProtocol* frame);
  bool CodecDecision(XambIAX2FullFrameProtocol* replyTo);
  void TakeFramingFromSelectedFormat();
  void AppendFramingIes(XambIAX2FullFrameProtocol* frame, const XambIAX2FormatInfo& format);
  void ConnectToRemoteNode(const PString& party);
  void SendAndWaitForAck(std::unique_ptr<XambIAX2FullFrame> frame, XambIAX2WaitingForAck::ResponseToAck response);
  void SendAnswerMessageToRemoteNode();
  void SendDataFrame(std::unique_ptr<PBYTEArray> packet);
  void SendDtmf();
  void SendText();
  void SendStatusCheck();
  void SendHangup();
  void ClearCallGuarded(int reason);
  void SendStatisticsNotice(int kind);
  bool AddStatus(uint16_t bits);  // false when all of them were set already
  uint32_t MillisecondsSinceCallStart() const;

  XambIAX2CallEvents* connection;
  // An audio frame arrived while no sink was registered (it is dropped).
  virtual void OnAudioFrameWithoutSink() {}

  PMutex audioSinkMutex;
  XambIAX2AudioSink* audioSink TSA_GUARDED_BY(audioSinkMutex) = nullptr;
  PTimeInterval callStartTick;
  mutable PMutex callStartMutex;

  // In-call counters (Part of the statistics report).
  std::atomic<unsigned> audioFramesSent, audioFramesReceived, videoFramesSent, videoFramesReceived;
  // The stamp of the next audio packet; any writer of audio may take one.
  std::atomic<uint32_t> audioCounter;
  SafeString dtmfChars;
  SafeStrings textStrings;
  SafeStrings callRequests;
  SafeStrings hangupCauses;
  // Panel data waiting for the processor thread: filled and emptied only
  // under sendOrderMutex (QueueDataPacket sends at once when it is empty).
  IAX2SoundList outgoingData;
  XambIAX2FrameList incomingData;
  std::atomic<unsigned> octetsSent, octetsReceived;
  XambIAX2PacketTiming sendTiming, receiveTiming;
  std::atomic<unsigned> jitter, maxJitter;
  std::atomic<unsigned> smoothedLag;
  std::atomic<int> statusCheckEnabled, statusCheckDue;
  FCTimer statusCheckTimer;
  PTimeInterval statusCheckPeriod;

  XambIAX2CallState state;

  FCTimer noResponseTimer;
  PTimeInterval noResponseTime;
  std::atomic<int> noResponseExpired;
  std::atomic<int> firstMediaFrame;
  std::atomic<unsigned> frameDuration, frameSize;
  std::unique_ptr<EncryptionInfo> encryptionInfo;
  std::unique_ptr<AuthenticationData> authenticationData;
  std::atomic<unsigned> corruptFrameCount;
  std::atomic<uint32_t> chosenCodec;

  XambIAX2RedundancyHistory history;
};
