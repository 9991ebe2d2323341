#include <iax2/iax2Remote.h>
#include <iax2/iax2Frame.h>

#include "iax2Log.h"

#include <algorithm>
#include <iomanip>
#include <memory>
#include <sstream>

// ================================================================== remote

XambIAX2Remote::XambIAX2Remote()
    : sourceCallNumber(iax2wire::kUnknownCallNumber), destCallNumber(iax2wire::kUnknownCallNumber), remotePort(0)
{}

PUInt64 XambIAX2Remote::GetOrdinalToken() const
{
  PUInt64 token = static_cast<PUInt64>(sourceCallNumber & 0xFFFF);
  token |= static_cast<PUInt64>(remotePort & 0xFFFF) << 16;
  // octet i of the address (the first is the highest of the host-order value) in bits 32 + 8i
  const uint32_t address = remoteAddress.GetHostOrder();
  for (int i = 0; i < 4; ++i)
    token |= static_cast<PUInt64>((address >> (8 * (3 - i))) & 0xFF) << (32 + 8 * i);
  return token;
}

bool XambIAX2Remote::Compare(const XambIAX2Remote& other) const
{
  const char* difference = nullptr;
  if (remoteAddress != other.remoteAddress)
    difference = "comparison of two remotes:  Addresses are different";
  else if (remotePort != other.remotePort)
    difference = "comparison of two remotes:  remote ports are different";
  else if (destCallNumber != other.destCallNumber)
    difference = "comparison of two remotes: Dest call numbers differ";
  else if (sourceCallNumber != other.sourceCallNumber)
    difference = "comparison of two remotes: Source call numbers differ";
  if (difference == nullptr)
    return true;
  IAX2_LOG(32, "Comparison of two remotes: " << std::endl << *this << std::endl << other);
  IAX2_LOG(32, difference);
  return false;
}

bool XambIAX2Remote::MatchIncoming(const XambIAX2Remote& incoming) const
{
  IAX2_LOG(64, "Incoming ethernet frame. Compare" << std::endl << *this << std::endl << incoming);
  if (remoteAddress != incoming.remoteAddress) {
    IAX2_LOG(32, "comparison of two remotes:  Addresses are different");
    return false;
  }
  if (remotePort != incoming.remotePort) {
    IAX2_LOG(32, "comparison of two remotes:  remote ports are different");
    return false;
  }
  if (incoming.destCallNumber == sourceCallNumber || incoming.destCallNumber == iax2wire::kUnknownCallNumber) {
    IAX2_LOG(64, "comparison of two remotes:  They are the same  ");
    return true;
  }
  IAX2_LOG(32, "comparison of two remotes: Local source number differs to incoming dest call number");
  IAX2_LOG(32, " local sourceCallNumber " << sourceCallNumber << "        incoming Dest " << incoming.destCallNumber);
  return false;
}

void XambIAX2Remote::PrintOn(std::ostream& strm) const
{
  strm << "src call number" << sourceCallNumber << "        Dest call number" << destCallNumber
       << "        remote address" << remoteAddress.AsString() << "        Remote port" << remotePort;
}

// ============================================================= frame id value

PObject::Comparison XambIAX2FrameIdValue::Compare(const PObject& obj) const
{
  const XambIAX2FrameIdValue* other = dynamic_cast<const XambIAX2FrameIdValue*>(&obj);
  if (other == nullptr)
    return PObject::Compare(obj);
  const PUInt64 v = value;
  const PUInt64 w = other->value;
  const auto high = [](PUInt64 x) { return x > 224 || (x >> 32) != 0; };
  if (high(v) && w < 32)
    return LessThan;
  if (v < 32 && high(w))
    return GreaterThan;
  if (v < w)
    return LessThan;
  if (v > w)
    return GreaterThan;
  return EqualTo;
}

void XambIAX2FrameIdValue::PrintOn(std::ostream& strm) const
{
  strm << std::setw(8) << (value >> 8) << " --" << std::setw(4) << (value & 0xFF) << std::setw(0);
}

void XambIAX2PacketIdList::PrintOn(std::ostream& strm) const
{
  strm << "Packet Id List Size=" << GetSize();
  for (PINDEX i = 0; i < GetSize(); ++i)
    strm << std::endl << (*this)[i];
}

// ======================================================== sequence numbers

XambIAX2SequenceNumbers::XambIAX2SequenceNumbers() : inSeqNo(0), outSeqNo(0), lastSentTimeStamp(0) {}

void XambIAX2SequenceNumbers::PrintOn(std::ostream& strm) const
{
  strm << AsString();
}

std::ostream& operator<<(std::ostream& strm, const XambIAX2SequenceNumbers& s)
{
  s.PrintOn(strm);
  return strm;
}

void XambIAX2SequenceNumbers::ZeroAllValues()
{
  PWaitAndSignal lock(mutex);
  inSeqNo = outSeqNo = lastSentTimeStamp = 0;
}

int XambIAX2SequenceNumbers::InSeqNo() const
{
  PWaitAndSignal lock(mutex);
  return inSeqNo;
}

int XambIAX2SequenceNumbers::OutSeqNo() const
{
  PWaitAndSignal lock(mutex);
  return outSeqNo;
}

void XambIAX2SequenceNumbers::SetInSeqNo(int v)
{
  PWaitAndSignal lock(mutex);
  inSeqNo = v;
}

void XambIAX2SequenceNumbers::SetOutSeqNo(int v)
{
  PWaitAndSignal lock(mutex);
  outSeqNo = v;
}

void XambIAX2SequenceNumbers::SetInAndOutSeqNo(int in, int out)
{
  PWaitAndSignal lock(mutex);
  inSeqNo = in;
  outSeqNo = out;
}

bool XambIAX2SequenceNumbers::IsSequenceNosZero() const
{
  PWaitAndSignal lock(mutex);
  return inSeqNo == 0 && outSeqNo == 0;
}

void XambIAX2SequenceNumbers::SetAckSequenceInfo(const XambIAX2SequenceNumbers& other)
{
  const int otherIn = other.InSeqNo();  // one record's lock at a time
  PWaitAndSignal lock(mutex);
  outSeqNo = otherIn;
}

void XambIAX2SequenceNumbers::CopyContents(const XambIAX2SequenceNumbers& other)
{
  const int otherIn = other.InSeqNo();
  const int otherOut = other.OutSeqNo();
  PWaitAndSignal lock(mutex);
  inSeqNo = otherIn;
  outSeqNo = otherOut;
}

PString XambIAX2SequenceNumbers::AsString() const
{
  PWaitAndSignal lock(mutex);
  std::ostringstream s;
  s << "   in" << inSeqNo << "   out" << outSeqNo;
  return PString(s.str());
}

PString XambIAX2SequenceNumbers::ReceivedLogAsString() const
{
  PWaitAndSignal lock(mutex);
  std::ostringstream s;
  if (receivedBase >= 0)
    s << receivedBase;
  for (uint8_t v : receivedAhead)
    s << ' ' << unsigned(v);
  return PString(s.str());
}

PINDEX XambIAX2SequenceNumbers::ReceivedLogSize() const
{
  PWaitAndSignal lock(mutex);
  return receivedBase < 0 ? 0 : PINDEX(1 + receivedAhead.size());
}

bool XambIAX2SequenceNumbers::AppendNewFrame(XambIAX2FullFrame& frame)
{
  // An ACK takes no sequence number of its own (its out number is the one
  // the sender's next frame carries), so it never enters the log.
  if (frame.IsAckFrame())
    return true;
  const int received = frame.GetSequenceInfo().OutSeqNo() & 0xFF;
  const uint32_t sent = static_cast<uint32_t>(frame.GetTimeStamp());
  enum { Added, Waiting, Processed } verdict = Added;
  std::string log;
  {
    PWaitAndSignal lock(mutex);
    const auto distance = [this](int v) { return (v - receivedBase) & 0xFF; };
    if (receivedBase < 0 && numberedFromZero && received != 0)
      receivedBase = 255;  // nothing processed yet, 0 is due first
    if (receivedBase < 0) {
      receivedBase = received;
      newestTimeStamp = sent;
    } else {
      const int highest = receivedAhead.empty() ? receivedBase : receivedAhead.back();
      const int beyondHighest = (received - highest) & 0xFF;
      const bool ahead = beyondHighest != 0 && beyondHighest < 128;
      // A frame sent before the newest one (its timestamp is earlier) whose
      // number reads as more than the window ahead is an old frame resent
      // after over half the 8-bit space of newer ones: taken as new, it
      // would give up the frames that really are new.
      const bool cameBack =
          ahead && beyondHighest > kReceivedWindow && static_cast<int32_t>(sent - newestTimeStamp) < 0;
      if (ahead && !cameBack) {
        // Newer than anything received: new, whatever gaps lie behind it.
        // Gaps more than the window behind it are given up (a frame the
        // sender never resends, such as panel data, leaves one for ever),
        // so the base follows the newest frames.
        newestTimeStamp = sent;
        receivedAhead.push_back(uint8_t(received));
        if (distance(received) > kReceivedWindow) {
          receivedBase = (received - kReceivedWindow) & 0xFF;
          std::erase_if(receivedAhead, [&](uint8_t v) { return distance(v) == 0 || distance(v) > kReceivedWindow; });
        }
      } else if (cameBack || distance(received) == 0 || distance(received) > distance(highest)) {
        verdict = Processed;  // at or behind the base: processed, or its gap given up
      } else if (std::find(receivedAhead.begin(), receivedAhead.end(), uint8_t(received)) != receivedAhead.end()) {
        verdict = Waiting;
      } else {
        auto at = std::find_if(receivedAhead.begin(), receivedAhead.end(),
                               [&](uint8_t v) { return distance(v) > distance(received); });
        receivedAhead.insert(at, uint8_t(received));
      }
      while (!receivedAhead.empty() && distance(receivedAhead.front()) == 1) {
        receivedBase = receivedAhead.front();
        receivedAhead.erase(receivedAhead.begin());
      }
    }
    if (FCLogger::Instance(0).CanLevelLog(32)) {
      std::ostringstream s;
      s << receivedBase;
      for (uint8_t v : receivedAhead)
        s << ' ' << unsigned(v);
      log = s.str();
    }
  }
  // Logged once the log's lock is released.
  if (verdict == Waiting)
    IAX2_LOG(32, "SeqNos\tIn queue waiting removal " << received);
  else if (verdict == Processed)
    IAX2_LOG(32, "SeqNos\tHave already processed " << received);
  else
    IAX2_LOG(32, "SeqNos\tAdded " << received);
  IAX2_LOG(32, "SeqNos\tReceived log of sequence numbers is " << log);
  return verdict == Added;
}

void XambIAX2SequenceNumbers::SequenceForSending(XambIAX2FullFrame& frame)
{
  // The frame's own record is read and written outside this record's lock,
  // so that no thread ever holds two sequence-number locks at once.
  const bool ack = frame.IsAckFrame();
  const int ackOut = ack ? frame.GetSequenceInfo().OutSeqNo() : 0;
  const bool voice = frame.GetFrameType() == iax2wire::voiceType;
  const bool keepsTime =
      frame.IsNewFrame() || frame.IsPongFrame() || frame.IsPingFrame() || frame.IsLagRpFrame() || frame.IsLagRqFrame();
  int t = static_cast<int>(frame.GetTimeStamp());
  bool moveTime = false;
  int in = 0;
  int out = 0;
  {
    PWaitAndSignal lock(mutex);
    inSeqNo = receivedBase >= 0 ? (receivedBase + 1) & 0xFF : 0;
    in = inSeqNo;
    IAX2_LOG(32, "SeqNos\tsentreceivedoseqno is " << inSeqNo);
    if (ack)
      IAX2_LOG(32, "SeqNos\tMassage - SequenceForSending(FullFrame &src) ACK Frame");
    else {
      IAX2_LOG(32, "SeqNos\tMassage - SequenceForSending(FullFrame &src) ordinary Frame");
      // Timestamps are 32-bit milliseconds: compared and advanced modulo
      // 2^32, so a call that lasts beyond 2^31 ms keeps its spacing instead
      // of overflowing.
      const uint32_t earliest = static_cast<uint32_t>(lastSentTimeStamp) + 3u;
      if (static_cast<int32_t>(static_cast<uint32_t>(t) - earliest) < 0 && !keepsTime) {
        if (voice)
          IAX2_LOG(32, "Full frame voice with no timestamp adjustment");
        else {
          t = static_cast<int>(earliest);
          moveTime = true;
        }
      }
      if (!voice)
        lastSentTimeStamp = t;
      // Only the low 8 bits reach the wire; wrapping at 2^31 keeps them
      // counting on and never overflows the signed counter.
      out = outSeqNo;
      outSeqNo = static_cast<int>((static_cast<uint32_t>(outSeqNo) + 1u) & 0x7FFFFFFFu);
    }
  }
  if (ack) {
    frame.ModifyFrameHeaderSequenceNumbers(in, ackOut);
    return;
  }
  if (moveTime)
    frame.ModifyFrameTimeStamp(static_cast<DWORD>(t));
  frame.ModifyFrameHeaderSequenceNumbers(in, out);
}
