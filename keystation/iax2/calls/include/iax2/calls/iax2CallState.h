// The state of one IAX2 call as its processor sees it: the status bits, the
// answer handshake (asked for, connected, sent) and the frame whose ACK is
// awaited. Owns its state and the lock that guards it; the connection is
// never called while that lock is held.
#pragma once

#include <ptlib/mutex.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>
#include <ptlib/threadsafety.h>

#include <cstdint>

class XambIAX2FullFrame;

class XambIAX2WaitingForAck : public PObject {
  PCLASSINFO(XambIAX2WaitingForAck, PObject);

 public:
  enum ResponseToAck { RingingAcked = 0, AcceptAcked = 1, AuthRepAcked = 2, AnswerAcked = 3 };

  void Set(XambIAX2FullFrame* frame, ResponseToAck response);
  bool MatchingAck(XambIAX2FullFrame* ack) const;
  void ZeroValues();
  ResponseToAck GetResponse() const { return response; }
  void PrintOn(std::ostream& strm) const override;
  static PString GetResponseAsString(int response);

 protected:
  uint32_t timestamp = 0;
  int sequenceNumber = 0;
  ResponseToAck response = RingingAcked;
};

class XambIAX2CallState {
 public:
  // Status bits.
  enum : uint16_t { NewAccepted = 0x01, RingingSent = 0x02, Accepted = 0x10, Answered = 0x40, Terminating = 0x80 };

  uint16_t GetStatus() const;
  // False when all of the bits were set already.
  bool AddStatus(uint16_t bits);

  // An ANSWER from the peer: the second one, the one that connects an
  // accepted call (Answered is set), or one before the call was accepted.
  enum class AnswerReceived { Second, Connect, Premature };
  AnswerReceived TakeAnswer();

  void RequestAnswer();
  void SetConnected();
  bool IsAnswerSent() const;
  // True once, when our ANSWER is due: asked for, connected, ringing sent.
  bool TakeAnswerDue();
  // Whether TakeAnswerDue would answer true now (nothing is taken).
  bool IsAnswerDue() const;

  void ExpectAck(XambIAX2FullFrame* frame, XambIAX2WaitingForAck::ResponseToAck response);
  // True when `ack` acknowledges the frame awaited (which is then
  // forgotten); `response` tells which frame that was.
  bool MatchAck(XambIAX2FullFrame* ack, XambIAX2WaitingForAck::ResponseToAck& response);

 private:
  mutable PMutex mutex;
  uint16_t status TSA_GUARDED_BY(mutex) = 0;
  XambIAX2WaitingForAck waitingForAck TSA_GUARDED_BY(mutex);
  bool answerRequested TSA_GUARDED_BY(mutex) = false;
  bool connected TSA_GUARDED_BY(mutex) = false;
  bool answerSent TSA_GUARDED_BY(mutex) = false;
};
