// The two seams of the IAX2 call layer.
//
// XambIAX2ProcessorHost is what the receiver, the transmitter and the
// processors need of the endpoint that owns the socket and the calls; the
// IAX2 endpoint implements it, and tests use small doubles.
// XambIAX2CallEvents is what a call processor needs of its connection; the
// IAX2 connection implements it.
#pragma once

#include <iax2/iax2Frame.h>
#include <memory>

#include <ptlib/pstring.h>
#include <ptlib/sockets.h>

#include <cstdint>

class XambIAX2Transmit;
class XambIAX2ConnectionProcessor;

// Call end reasons with OPAL's numbering, as they reach the wire in HANGUP causes.
namespace iax2calls {
enum EndReason : int {
  EndedByLocalUser = 0,
  EndedByNoAccept = 1,
  EndedByAnswerDenied = 2,
  EndedByRemoteUser = 3,
  EndedByRefusal = 4,
  EndedByNoAnswer = 5,
  EndedByCallerAbort = 6,
  EndedByTransportFail = 7,
  EndedByConnectFail = 8,
  EndedByCapabilityExchange = 12,
  EndedBySecurityDenial = 14,
  EndedByOffline = 21,
  NumCallEndReasons = 26
};

// OPAL's answers to an incoming call.
enum AnswerResponse : int { AnswerCallNow = 0, AnswerCallDenied = 1, AnswerCallPending = 2, AnswerCallDeferred = 3 };

const char* EndReasonName(int reason);
}  // namespace iax2calls

class XambIAX2ProcessorHost : public XambIAX2FrameEndpoint {
 public:
  ~XambIAX2ProcessorHost() override = default;

  virtual XambIAX2Transmit* GetTransmitter() = 0;
  virtual PString GetLocalUserName() const = 0;
  virtual PString GetLocalNumber() const = 0;
  virtual PString GetPassword() const = 0;
  virtual int NewIncomingCallNumber() = 0;
  // The receiver hands every frame with a readable header here.
  virtual void IncomingEthernetFrame(std::unique_ptr<XambIAX2Frame> frame) = 0;
  // True when address:port is the peer of a live call (a media server the
  // panel talks to); registration challenges from elsewhere are dropped.
  virtual bool IsLiveCallPeer(const PIPSocket::Address& address, WORD port) = 0;
  // An outgoing call's peer address and port are known (remote holds them
  // and our call number): the peer's first replies are looked up by them.
  virtual void OnOutgoingCallAddressed(const XambIAX2Remote& remote, const PString& connectionToken)
  {
    (void)remote;
    (void)connectionToken;
  }
};

// Framing of a media format, as the processor writes it into IEs 41 and 29.
struct XambIAX2FormatInfo {
  PString name;
  unsigned clockRate = 0;
  unsigned maxFrameSize = 0;
  unsigned frameTime = 0;
  unsigned txFramesPerPacket = 1;
  bool valid = false;
};

class XambIAX2CallEvents {
 public:
  virtual ~XambIAX2CallEvents() = default;

  virtual void OnSetUp() = 0;
  virtual int AskAnswerCall(const PString& callerName) = 0;
  // The connection's Release (OPAL's clearing with this reason).
  virtual void ReleaseCall(int reason) = 0;
  virtual void OnAlerting() = 0;
  virtual void OnConnected() = 0;
  // Sets the end reason, queues a HANGUP and clears the call on a thread of its own.
  virtual void ClearCallWithHangup(int reason) = 0;
  // Clears the call on a thread of its own, without setting the reason first.
  virtual void StartClearCallThread(int reason) = 0;
  // True once the call has an end reason (the first one wins).
  virtual bool HasEndReason() const = 0;
  // The party text the outgoing NEW is addressed with ([user@]address[:port]...).
  virtual PString GetPartyTextForNew() const = 0;
  virtual PString GetRemotePartyForLog() const = 0;
  virtual bool IsOriginatingCall() const = 0;

  // Codec negotiation.
  virtual void BuildRemoteCapabilityTable(unsigned capability, unsigned format, unsigned samplingRate,
                                          unsigned frameSize, unsigned frameTime, unsigned framesPerPacket) = 0;
  virtual uint16_t ChooseCodec() = 0;
  virtual XambIAX2FormatInfo GetSelectedFormatInfo() const = 0;
  virtual XambIAX2FormatInfo GetFirstLocalFormatInfo() const = 0;
  virtual uint16_t GetPreferredCodec() = 0;
  virtual uint16_t GetSupportedCodecs() = 0;
  virtual int GetLossProtectionLevel() = 0;

  // In-call notices.
  virtual void OnUserInputTone(char tone, int duration) = 0;
  virtual void PauseMediaStreams(bool pause) = 0;
  virtual void OnKeyRadio() = 0;
  virtual void OnUnkeyRadio() = 0;
  // A received data frame waits in the processor's queue for the data stream.
  virtual void OnDataFrameQueued() = 0;
  virtual void OnCallStatistics(int kind, XambIAX2ConnectionProcessor* processor) = 0;
};
