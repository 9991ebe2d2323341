/*
 * Keeps the progress of a call as status bits and flags, together with the one sent frame whose
 * acknowledgement is awaited. ExpectAck records that frame's timestamp and sequence number,
 * replacing an earlier one, and MatchAck compares an arriving ack with them and tells which step
 * it completes. The conditions for answering may come true in different orders; TakeAnswerDue
 * hands the answer out once when they meet. The call state methods lock the mutex, whereas
 * XambIAX2WaitingForAck has no lock of its own and relies on them.
 */
#include <iax2/calls/iax2CallState.h>

#include <iax2/calls/iax2CallsLog.h>
#include <iax2/iax2Frame.h>

void XambIAX2WaitingForAck::Set(XambIAX2FullFrame* frame, ResponseToAck r)
{
  timestamp = frame->GetTimeStamp();
  sequenceNumber = frame->GetSequenceInfo().InSeqNo();
  response = r;
  IAXLOG(32,
         "MatchingAck\tIs looking for " << timestamp << " and " << sequenceNumber << " to do "
                                        << GetResponseAsString(response));
}

// The ack's outgoing number is compared with the incoming number of the frame sent, because the
// two ends count from opposite sides.
bool XambIAX2WaitingForAck::MatchingAck(XambIAX2FullFrame* ack) const
{
  IAXLOG(32, "MatchingAck\tCompare " << timestamp << " and " << sequenceNumber);
  if (ack->GetTimeStamp() != timestamp) {
    IAXLOG(32, "MatchingAck\tTimstamps differ");
    return false;
  }
  if (ack->GetSequenceInfo().OutSeqNo() != sequenceNumber) {
    IAXLOG(32, "MatchingAck\tOut seqnos differ");
    return false;
  }
  return true;
}

void XambIAX2WaitingForAck::ZeroValues()
{
  timestamp = 0;
  sequenceNumber = 0;
}

PString XambIAX2WaitingForAck::GetResponseAsString(int r)
{
  switch (r) {
    case RingingAcked:
      return "Received acknnowledgement of a Ringing message";
    case AcceptAcked:
      return "Received acknnowledgement of a Accept message";
    case AuthRepAcked:
      return "Received acknnowledgement of a AuthRep message";
    case AnswerAcked:
      return "Received acknnowledgement of a Answer message";
    default:
      return PString("Undefined response code of ") + PString(PString::Signed, r);
  }
}

void XambIAX2WaitingForAck::PrintOn(std::ostream& strm) const
{
  strm << "time " << timestamp << "    seq " << sequenceNumber << "     " << GetResponseAsString(response);
}

// ------------------------------------------------------------ call state

uint16_t XambIAX2CallState::GetStatus() const
{
  PWaitAndSignal lock(mutex);
  return status;
}

bool XambIAX2CallState::AddStatus(uint16_t bits)
{
  PWaitAndSignal lock(mutex);
  const bool changed = (status & bits) != bits;
  status = uint16_t(status | bits);
  return changed;
}

// Answered is tested first, so a repeated answer reports Second. An answer before Accepted reports
// Premature and leaves the status unchanged.
XambIAX2CallState::AnswerReceived XambIAX2CallState::TakeAnswer()
{
  PWaitAndSignal lock(mutex);
  if (status & Answered)
    return AnswerReceived::Second;
  if (!(status & Accepted))
    return AnswerReceived::Premature;
  status = uint16_t(status | Answered);
  return AnswerReceived::Connect;
}

void XambIAX2CallState::RequestAnswer()
{
  PWaitAndSignal lock(mutex);
  answerRequested = true;
}

void XambIAX2CallState::SetConnected()
{
  PWaitAndSignal lock(mutex);
  connected = true;
}

bool XambIAX2CallState::IsAnswerSent() const
{
  PWaitAndSignal lock(mutex);
  return answerSent;
}

// Testing and setting answerSent under one lock lets a single caller win, even if two threads find
// the answer due.
bool XambIAX2CallState::TakeAnswerDue()
{
  PWaitAndSignal lock(mutex);
  if (answerSent || !answerRequested || !connected || !(status & RingingSent))
    return false;
  answerSent = true;
  return true;
}

bool XambIAX2CallState::IsAnswerDue() const
{
  PWaitAndSignal lock(mutex);
  return !answerSent && answerRequested && connected && (status & RingingSent) != 0;
}

void XambIAX2CallState::ExpectAck(XambIAX2FullFrame* frame, XambIAX2WaitingForAck::ResponseToAck response)
{
  PWaitAndSignal lock(mutex);
  waitingForAck.Set(frame, response);
}

// response is written even without a match, so the result must be tested first.
bool XambIAX2CallState::MatchAck(XambIAX2FullFrame* ack, XambIAX2WaitingForAck::ResponseToAck& response)
{
  PWaitAndSignal lock(mutex);
  const bool matched = waitingForAck.MatchingAck(ack);
  response = waitingForAck.GetResponse();
  if (matched)
    waitingForAck.ZeroValues();
  return matched;
}
