// Where a frame goes or came from (XambIAX2Remote), the 64-bit call token
// derived from it, and the sequence-number record of a call or frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <ptlib/object.h>
#include <ptlib/lists.h>
#include <ptlib/mutex.h>
#include <ptlib/pstring.h>
#include <ptlib/sockets.h>

class XambIAX2FullFrame;

class XambIAX2Remote : public PObject {
  PCLASSINFO(XambIAX2Remote, PObject);

 public:
  XambIAX2Remote();

  int SourceCallNumber() const { return sourceCallNumber; }
  int DestCallNumber() const { return destCallNumber; }
  PIPSocket::Address RemoteAddress() const { return remoteAddress; }
  int RemotePort() const { return remotePort; }
  PIPSocket::Address GetRemoteAddress() const { return remoteAddress; }

  void SetSourceCallNumber(int n) { sourceCallNumber = n; }
  void SetDestCallNumber(int n) { destCallNumber = n; }
  void SetRemoteAddress(const PIPSocket::Address& a) { remoteAddress = a; }
  void SetRemotePort(int p) { remotePort = p; }

  /// Bits 0-15 source call number, 16-31 port, 32-63 the IPv4 octets
  /// (first octet in bits 32-39).
  PUInt64 GetOrdinalToken() const;

  /// True when address, port, destination and source are all equal.
  bool Compare(const XambIAX2Remote& other) const;
  using PObject::Compare;

  /// Called on the remote of a sent frame with that of a received one:
  /// same address and port, and the received destination is our source or 0x7FFF.
  bool MatchIncoming(const XambIAX2Remote& incoming) const;

  void PrintOn(std::ostream& strm) const override;

 protected:
  int sourceCallNumber;
  int destCallNumber;
  PIPSocket::Address remoteAddress;
  int remotePort;
};

/// A received out sequence number in the log of a call.
class XambIAX2FrameIdValue : public PObject {
  PCLASSINFO(XambIAX2FrameIdValue, PObject);

 public:
  explicit XambIAX2FrameIdValue(PUInt64 val = 0) : value(val) {}
  PUInt64 GetPlainValue() const { return value; }
  /// Wrap-aware for 8-bit sequence numbers: above 224 is less than below 32.
  Comparison Compare(const PObject& obj) const override;
  void PrintOn(std::ostream& strm) const override;

 protected:
  PUInt64 value;
};

class XambIAX2PacketIdList : public PSortedList<XambIAX2FrameIdValue> {
  PCLASSINFO(XambIAX2PacketIdList, PSortedList<XambIAX2FrameIdValue>);

 public:
  XambIAX2PacketIdList() { AllowDeleteObjects(); }
  void PrintOn(std::ostream& strm) const override;
};

class XambIAX2SequenceNumbers {
 public:
  XambIAX2SequenceNumbers();
  virtual ~XambIAX2SequenceNumbers() = default;
  virtual void PrintOn(std::ostream& strm) const;

  void ZeroAllValues();
  int InSeqNo() const;
  int OutSeqNo() const;
  void SetInSeqNo(int v);
  void SetOutSeqNo(int v);
  void SetInAndOutSeqNo(int in, int out);
  bool IsSequenceNosZero() const;
  /// out := other's in (the ack echoes the in number of what it acknowledges).
  void SetAckSequenceInfo(const XambIAX2SequenceNumbers& other);
  void CopyContents(const XambIAX2SequenceNumbers& other);
  PString AsString() const;

  /// Records the out sequence number of a received full frame: true the
  /// first time a number is seen (and for an ACK, which takes no number),
  /// false for a frame already received (a resend after a lost ACK, or a
  /// duplicated datagram), which is acknowledged again but not processed again.
  /// A number beyond the newest one received (within half the 8-bit space)
  /// is always new; a gap more than kReceivedWindow numbers behind the
  /// newest is given up, and its number counts as received from then on
  /// (until it is more than half the 8-bit space behind, when it reads as
  /// a number ahead again; one that reads as more than the window ahead
  /// but was sent before the newest, by its timestamp, is still old).
  bool AppendNewFrame(XambIAX2FullFrame& frame);
  static constexpr int kReceivedWindow = 64;
  /// The peer numbers its frames from 0 (the two ends of a call): a frame
  /// that overtakes the first one is held as received beyond a gap, so the
  /// first still counts as new when it arrives. Otherwise the first number
  /// received starts the log.
  void SetNumberedFromZero() { numberedFromZero = true; }
  /// Numbers a full frame just before it goes to the transmitter.
  void SequenceForSending(XambIAX2FullFrame& frame);

  /// Values of the received log, in order (for tests and printing).
  PString ReceivedLogAsString() const;
  PINDEX ReceivedLogSize() const;

 protected:
  mutable PMutex mutex;
  int inSeqNo;
  int outSeqNo;
  int lastSentTimeStamp;
  // Out numbers received: every number up to and including receivedBase
  // (-1 before the first) was processed or its gap given up; receivedAhead
  // holds the numbers received beyond a gap, in order of their distance
  // from the base, the newest last, never more than kReceivedWindow
  // beyond the base. The in number sent back is the one after the base.
  int receivedBase = -1;
  uint32_t newestTimeStamp = 0;  // of the newest frame received
  std::atomic<bool> numberedFromZero{false};
  std::vector<uint8_t> receivedAhead;
};

std::ostream& operator<<(std::ostream& strm, const XambIAX2SequenceNumbers& s);
