/*
 * Holds frames in a locked queue and works out which sent ones have been answered, are due to be
 * sent again or can go. Frames enter through AddNewFrame and belong to the list until they are
 * removed. A protocol reply given to DeleteMatchingSendFrame only marks the frames it answers and
 * puts them back. A later GetResendFramesDeleteOldFrames call deletes the marked ones and moves
 * those due for another send to a second list. Outside the destructor, work that may wait on a
 * timer or a call is done after the mutex is released.
 */
#include <iax2/iax2FrameList.h>

#include "iax2Log.h"

#include <vector>

namespace {

// Received protocol subclasses that answer a sent one (38 x 38, mostly false).
struct AnswerTable {
  // The first index is the sent subclass, the second the received one, and the order matters:
  // cmdAuthRep answers cmdAuthReq, but not the other way round. Pairs the constructor does not
  // name stay false.
  bool entry[38][38] = {};
  AnswerTable()
  {
    using namespace iax2wire;
    const auto set = [this](int sent, std::initializer_list<int> answers) {
      for (int a : answers)
        entry[sent][a] = true;
    };
    set(cmdNew, {cmdHangup, cmdReject, cmdAccept, cmdAuthReq});
    set(cmdReject, {cmdHangup});
    set(cmdAccept, {cmdHangup});
    set(cmdAuthReq, {cmdHangup, cmdAuthRep});
    set(cmdAuthRep, {cmdHangup, cmdReject});
    set(cmdRegReq, {cmdRegAuth, cmdRegAck, cmdRegRej});
    set(cmdRegAuth, {cmdRegReq, cmdRegRej, cmdRegRel});
    set(cmdRegAck, {cmdRegRej});
    set(cmdRegRel, {cmdRegAuth, cmdRegAck, cmdRegRej});
  }
};

const AnswerTable& Answers()
{
  // Built on the first call. C++ runs this initialisation once even if several threads arrive
  // together, and the table is constant afterwards, so readers need no lock.
  static const AnswerTable table;
  return table;
}

}  // namespace

bool XambIAX2FrameList::IsAnswerTo(int sentSubclass, int receivedSubclass)
{
  // Both values index the array directly, so a subclass of -1 or 38 must be turned away here. It
  // then simply counts as no answer.
  if (sentSubclass < 0 || sentSubclass >= 38 || receivedSubclass < 0 || receivedSubclass >= 38)
    return false;
  return Answers().entry[sentSubclass][receivedSubclass];
}

namespace {
// A full frame's retransmission timer calls into the whole frame: stop it
// (waiting for a running callback) before any part of the frame goes.
void DeleteFrame(XambIAX2Frame* frame)
{
  if (auto* full = dynamic_cast<XambIAX2FullFrame*>(frame))
    full->MarkDeleteNow();
  delete frame;
}
}  // namespace

XambIAX2FrameList::XambIAX2FrameList()
{
  // Removing a frame now hands it to the caller instead of deleting it. The moves between lists
  // depend on this, and it is why the destructor deletes each frame itself.
  DisallowDeleteObjects();
}

XambIAX2FrameList::~XambIAX2FrameList()
{
  PWaitAndSignal lock(mutex);
  while (GetSize() > 0)
    DeleteFrame(RemoveAt(0));
}

void XambIAX2FrameList::AddNewFrame(XambIAX2Frame* frame)
{
  // A null frame is ignored. Any other frame belongs to the list from here on, so the caller must
  // not delete it.
  if (frame == nullptr)
    return;
  PWaitAndSignal lock(mutex);
  Append(frame);
}

XambIAX2Frame* XambIAX2FrameList::RemoveFirstFrame()
{
  // The empty test and the removal share one lock, so two threads cannot both go for the last
  // frame. The caller owns what is returned.
  PWaitAndSignal lock(mutex);
  if (GetSize() == 0)
    return nullptr;
  return RemoveAt(0);
}

void XambIAX2FrameList::GrabContents(XambIAX2FrameList& other)
{
  // Without this test the loop below would not end, because each frame taken from the front would
  // be appended to the same list again.
  if (&other == this)
    return;
  // Each step locks one list at a time and not both, so two lists grabbing from each other cannot
  // deadlock. A frame in transit is briefly on neither list.
  for (XambIAX2Frame* frame = other.RemoveFirstFrame(); frame != nullptr; frame = other.RemoveFirstFrame())
    AddNewFrame(frame);
}

PINDEX XambIAX2FrameList::GetEntries() const
{
  PWaitAndSignal lock(mutex);
  return GetSize();
}

void XambIAX2FrameList::DeleteMatchingSendFrame(XambIAX2FullFrame* reply)
{
  if (reply == nullptr)
    return;
  IAX2_LOG(32, "Look for a frame that has been sent, which is waiting for a reply/ack");
  if (reply->GetFrameType() != iax2wire::iax2ProtocolType) {
    IAX2_LOG(32, "reply is not a protocol frame - cannot have acking function");
    return;
  }
  // Marking a frame dead stops its timer, which waits for a running timer
  // callback: done once the list lock is released. Meanwhile the answered
  // frames are off the list, so nothing deletes them; they come back marked.
  std::vector<XambIAX2FullFrame*> answered;
  bool matched = false;
  {
    PWaitAndSignal lock(mutex);
    for (PINDEX i = 0; i < GetSize() && !matched; ++i) {
      if (!(*this)[i].IsFullFrame())
        continue;
      XambIAX2FullFrame* sent = dynamic_cast<XambIAX2FullFrame*>(&(*this)[i]);
      if (sent == nullptr)
        continue;
      // A frame marked earlier must not use up this reply, which may answer another frame further
      // on.
      if (sent->DeleteFrameNow()) {
        IAX2_LOG(32, "Skip this frame, as it is marked, delete now");
        continue;
      }
      if (!sent->GetRemoteInfo().MatchIncoming(reply->GetRemoteInfo())) {
        IAX2_LOG(32, "XambIAX2FrameList::DeleteMatchingSendFrame(): Mismatch in remote info");
        continue;
      }
      IAX2_LOG(32, "Remotes are the same.. Keep looking for comparison");
      IAX2_LOG(32, "Compare sent " << sent->GetFrameId() << " and  reply" << reply->GetFrameId());

      // A NEW frame needs no matching timestamp or table entry: a protocol reply from the same
      // remote is enough. With zero sequence numbers the search ends here. Otherwise the frame is
      // still collected but the scan goes on, so one reply can collect several frames.
      if (sent->IsNewFrame()) {
        answered.push_back(sent);
        if (sent->GetSequenceInfo().IsSequenceNosZero()) {
          IAX2_LOG(32, " XambIAX2FrameList::DeleteMatchingSendFrame(): First and valid NEW frame acked");
          matched = true;
        } else {
          IAX2_LOG(32, "Non zero sequence nos in the sequence number - look for exact match");
          IAX2_LOG(32, ">> invalid NEW frame deleted - NOT acked");
        }
        continue;
      }
      // This test comes before the timestamp comparison, so a reply with a timestamp of its own
      // still matches, such as cmdRegAck for a sent cmdRegReq.
      if (sent->GetFrameType() == iax2wire::iax2ProtocolType && IsAnswerTo(sent->GetSubClass(), reply->GetSubClass())) {
        IAX2_LOG(32, "protocol frame acked by protocol frame");
        answered.push_back(sent);
        matched = true;
        continue;
      }
      // The lag, ping and ack tests below apply only to a reply that carries the timestamp of the
      // frame it answers.
      if (sent->GetTimeStamp() != reply->GetTimeStamp()) {
        IAX2_LOG(32, "Time stamps differ, so give up on the test");
        continue;
      }
      IAX2_LOG(32, "Time stamps are the same, so check the sequence numbers " << sent->GetFrameId());
      IAX2_LOG(32, "SeqNos\tSent is " << sent->GetSequenceInfo().AsString());
      IAX2_LOG(32, "SeqNos\tRepl is " << reply->GetSequenceInfo().AsString());
      if (reply->IsLagRpFrame() && sent->IsLagRqFrame()) {
        IAX2_LOG(32,
                 "have read a LagRp packet for a LagRq frame  we have sent, delete this LagRq " << sent->GetFrameId());
        answered.push_back(sent);
        matched = true;
        continue;
      }
      if (reply->IsPongFrame() && sent->IsPingFrame()) {
        IAX2_LOG(32, "have read a Pong packet for a PING frame  we have sent: delete the Pong " << sent->GetFrameId());
        answered.push_back(sent);
        matched = true;
        continue;
      }
      // Example: a frame sent with incoming number 3 is answered by an ack with the same timestamp
      // and outgoing number 3. A reply of another kind with these numbers leaves the frame
      // waiting.
      const int sentIn = sent->GetSequenceInfo().InSeqNo();
      const int replyOut = reply->GetSequenceInfo().OutSeqNo();
      if (sentIn == replyOut) {
        IAX2_LOG(32, "Timestamp, and inseqno matches oseqno " << sent->GetFrameId());
        if (reply->IsAckFrame()) {
          IAX2_LOG(32, "have read an ack packet for one we have sent, so delete this one " << sent->GetFrameId());
          answered.push_back(sent);
          matched = true;
        }
        continue;
      }
      IAX2_LOG(32,
               "No match:: sent=" << sent->GetFrameId() << " and reply=" << reply->GetFrameId()
                                  << (reply->IsAckFrame() ? "reply is ack frame " : "reply is not ack frame ")
                                  << "Sequence numbers are:: sentIn" << sentIn << "  rcvdOut" << replyOut);
      IAX2_LOG(32, " sequence " << replyOut << " and " << reply->GetSequenceInfo().InSeqNo() << " are different");
    }
    // The index is looked up afresh for each frame, since every removal shifts the frames behind
    // it.
    for (XambIAX2FullFrame* sent : answered)
      RemoveAt(GetObjectsIndex(sent));
  }
  // The marked frames return at the tail, so their place in the list can change.
  // GetResendFramesDeleteOldFrames deletes them on a later pass.
  for (XambIAX2FullFrame* sent : answered) {
    sent->MarkDeleteNow();
    AddNewFrame(sent);
  }
  if (!matched)
    IAX2_LOG(32, "No match found, so no sent frame will be deleted ");
}

void XambIAX2FrameList::GetResendFramesDeleteOldFrames(XambIAX2FrameList& resend)
{
  std::vector<XambIAX2Frame*> toResend;
  std::vector<XambIAX2FullFrame*> toDelete;
  {
    PWaitAndSignal lock(mutex);
    if (GetSize() == 0)
      IAX2_LOG(32, "XambIAX2FrameList::GetResendFramesDeleteOldFrames(): No frames available on the resend list");
    PINDEX i = 0;
    // The index moves on only when a frame stays. After a removal the next frame has slid into
    // position i and would otherwise be skipped.
    while (i < GetSize()) {
      XambIAX2FullFrame* frame = (*this)[i].IsFullFrame() ? dynamic_cast<XambIAX2FullFrame*>(&(*this)[i]) : nullptr;
      if (frame == nullptr) {
        ++i;
        continue;
      }
      frame->ProcessTimeout();
      bool take;
      // While the frame's timer callback runs, a frame marked for deletion stays listed for a
      // later pass, and only an unmarked one due for sending is taken. Outside the callback either
      // flag is enough.
      if (frame->InTimeoutHandler()) {
        if (frame->DeleteFrameNow())
          IAX2_LOG(16,
                   "XambIAX2FrameList::GetResendFramesDeleteOldFrames(): Skipping frame "
                       << frame->GetFrameId() << " because it is currently being timed out within the "
                       << "FCTimer Threadspace");
        take = !frame->DeleteFrameNow() && frame->SendFrameNow();
      } else
        take = frame->DeleteFrameNow() || frame->SendFrameNow();
      if (!take) {
        ++i;
        continue;
      }
      RemoveAt(i);
      // Deletion wins when both flags are set, so such a frame is not sent again.
      if (frame->DeleteFrameNow())
        toDelete.push_back(frame);
      else
        toResend.push_back(frame);
    }
  }
  // Outside the list lock: clearing a call takes the endpoint's locks, and
  // deleting a frame stops its timer.
  for (XambIAX2FullFrame* frame : toDelete) {
    // The call is cleared through the frame, so this has to come before the frame is deleted.
    frame->ClearCallAfterExpiry();
    IAX2_LOG(16, "XambIAX2FrameList::GetResendFramesDeleteOldFrames(): deleting frame " << frame->GetFrameId());
    DeleteFrame(frame);
  }
  for (XambIAX2Frame* frame : toResend)
    resend.AddNewFrame(frame);
}
