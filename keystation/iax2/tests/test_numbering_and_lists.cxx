// Sequence numbers, reply matching, frame lists and the retransmission
// timer driven through the frame list as the transmitter does it.
#include "wireTestDoubles.h"

#include <iax2/iax2FrameList.h>

#include <basekit/fcTimer.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

// A received full frame with the given header fields.
std::unique_ptr<XambIAX2FullFrame> Received(int type, int subclass, int oseq, int iseq, uint32_t ts, int source = 34,
                                            int dest = 12)
{
  // The defaults fit the FakeProcessor of these tests, local call 12 with peer 34, as the peer
  // would fill them in: its own number is the source and ours the destination.
  iax2wire::FullHeader h;
  h.sourceCall = uint16_t(source);
  h.destCall = uint16_t(dest);
  h.timestamp = ts;
  h.outSeqNo = uint8_t(oseq);
  h.inSeqNo = uint8_t(iseq);
  h.frameType = uint8_t(type);
  h.subclass = subclass;
  // Fourteen bytes hold one full header and nothing more, so these frames carry no information
  // elements.
  std::vector<uint8_t> bytes(14);
  WireWriter w(bytes.data(), bytes.size());
  iax2wire::WriteFullHeader(w, h);
  // Two steps turn bytes into a usable frame: a generic frame is made first, then that one builds
  // the class its type field asks for. The generic frame is freed on return and the caller owns
  // the typed one.
  std::unique_ptr<XambIAX2Frame> g(ReceivedFrame(bytes));
  std::unique_ptr<XambIAX2Frame> built(g->BuildAppropriateFrameType());
  return std::unique_ptr<XambIAX2FullFrame>(dynamic_cast<XambIAX2FullFrame*>(built.release()));
}

// Finds the in number by numbering a throwaway frame for sending and reading what was put into it.
// Each call therefore uses up an out number too, which matters to a test that also looks at
// OutSeqNo().
int InAfterSending(XambIAX2SequenceNumbers& seq, FakeProcessor& p)
{
  XambIAX2FullFrameSessionControl f(&p, iax2wire::ctlAnswer);
  seq.SequenceForSending(f);
  return f.GetSequenceInfo().InSeqNo();
}

}  // namespace

// The in number is one past the last number received without a gap. The log keeps that last number
// as its base, followed by whatever arrived beyond a gap.
TEST(Iax2Numbering, ReceivedLogAndInSequenceNumber)
{
  FakeProcessor p;
  struct Step {
    int oseq;
    const char* log;
    int in;
  };
  // After 0 and 1, number 3 leaves a gap, so the log reads "1 3" and the in number stays at 2.
  // Repeating 3 changes nothing. When 2 arrives the run closes up to 3, the log shrinks to "3" and
  // the in number jumps to 4. The late 1 lies behind the base and is ignored.
  const Step steps[] = {{0, "0", 1}, {1, "1", 2}, {3, "1 3", 2}, {3, "1 3", 2}, {2, "3", 4}, {1, "3", 4}};
  XambIAX2SequenceNumbers seq;
  EXPECT_EQ(InAfterSending(seq, p), 0);  // empty log
  for (const Step& s : steps) {
    seq.AppendNewFrame(*Received(6, 2, s.oseq, 0, 1));
    EXPECT_EQ(std::string(seq.ReceivedLogAsString().View()), s.log) << s.oseq;
    EXPECT_EQ(InAfterSending(seq, p), s.in) << s.oseq;
  }

  // Number 0 directly follows 255, so the log moves on across the wrap rather than taking 0 for an
  // old frame.
  XambIAX2SequenceNumbers wrap;
  for (int v : {253, 254, 255})
    wrap.AppendNewFrame(*Received(6, 2, v, 0, 1));
  EXPECT_EQ(std::string(wrap.ReceivedLogAsString().View()), "255");
  wrap.AppendNewFrame(*Received(6, 2, 0, 0, 1));
  EXPECT_EQ(std::string(wrap.ReceivedLogAsString().View()), "0");
  EXPECT_EQ(InAfterSending(wrap, p), 1);

  // The two ends of a call number from 0: a frame that overtakes the first
  // is held beyond the gap, and the first is still new when it comes.
  XambIAX2SequenceNumbers call;
  // Without this call the first number to arrive becomes the base, as 10 does further down. With
  // it, a first arrival of 1 leaves 0 missing, so the in number stays 0 until that frame comes and
  // then goes straight to 2.
  call.SetNumberedFromZero();
  EXPECT_TRUE(call.AppendNewFrame(*Received(6, 2, 1, 0, 1)));
  EXPECT_EQ(InAfterSending(call, p), 0);
  EXPECT_TRUE(call.AppendNewFrame(*Received(6, 7, 0, 0, 1)));
  EXPECT_FALSE(call.AppendNewFrame(*Received(6, 7, 0, 0, 1)));
  EXPECT_EQ(std::string(call.ReceivedLogAsString().View()), "1");
  EXPECT_EQ(InAfterSending(call, p), 2);

  // Counted modulo 256, 250 is 240 ahead of 10, more than half the number space, so it is taken as
  // 16 behind and does not enter the log.
  XambIAX2SequenceNumbers older;
  older.AppendNewFrame(*Received(6, 2, 10, 0, 1));
  older.AppendNewFrame(*Received(6, 2, 250, 0, 1));
  EXPECT_EQ(std::string(older.ReceivedLogAsString().View()), "10");

  // Order is circular: from 250 to 3 is 9 steps forward through the wrap, so 250 is the lesser
  // although its plain value is greater.
  XambIAX2FrameIdValue a(250), b(3), c(100), d(101);
  EXPECT_EQ(a.Compare(b), PObject::LessThan);
  EXPECT_EQ(b.Compare(a), PObject::GreaterThan);
  EXPECT_EQ(c.Compare(d), PObject::LessThan);
  EXPECT_EQ(d.Compare(XambIAX2FrameIdValue(101)), PObject::EqualTo);
}

// Runs of received numbers (counting on modulo 256 from the first) and
// whether each is new. Frames that are never resent (panel data) leave gaps
// that are never filled: a newer frame is still new, and a repeat is still
// caught.
TEST(Iax2Numbering, ReceivedLogGivesUpOldGapsButNeverANewFrame)
{
  FakeProcessor p;
  // Stands for count consecutive frames starting at first. The value of isNew is what
  // AppendNewFrame must return for each frame of the run, not just for the last.
  struct Run {
    int first, count;
    bool isNew;
    int timeStamp = -1;  // -1: 10 ms after the frame before
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
    const char* log;
    int in;
  };
  // The case numbers are computed from the window so that they stay on its edges if the constant
  // changes. With base 0, a newest number equal to the window still leaves the gap at 1 open; one
  // number further and the gap is given up, so a late 1 counts as old.
  const int window = XambIAX2SequenceNumbers::kReceivedWindow;
  // In the half-space case, 127 and then 128 arrive after 0, which pulls the base up to 128 less
  // the window. Numbers up to 127 less the window are then refused, while those above the base are
  // still new and close the run at 128. In the last case, 10 is 117 ahead of 149 modulo 256 and
  // would pass as new by number alone; its time stamp of 100 against 1500 shows that it is old.
  const Case cases[] = {
      {"gap filled", {{0, 2, true}, {3, 1, true}, {3, 1, false}, {2, 1, true}, {1, 3, false}}, "3", 4},
      {"gap never filled",
       {{0, 1, true}, {2, 199, true}, {150, 1, false}, {200, 1, false}, {73, 1, false}},
       "200",
       201},
      {"gap given up, then late", {{0, 1, true}, {2, window, true}, {1, 1, false}}, "", (window + 2) & 0xFF},
      {"gap kept while the newest is a window beyond the base",
       {{0, 1, true}, {2, window - 1, true}, {1, 1, true}, {window + 1, 1, true}},
       "",
       (window + 2) & 0xFF},
      {"gaps kept within the window",
       {{0, 1, true}, {2, 1, true}, {4, window - 4, true}, {3, 1, true}, {1, 1, true}},
       "",
       window & 0xFF},
      {"wrap with gaps never filled",
       {{250, 1, true}, {252, 4, true}, {1, 100, true}, {251, 1, false}, {0, 1, false}, {100, 1, false}},
       "100",
       101},
      {"newest jumps half the space less one, older gaps given up",
       {{0, 1, true}, {127, 2, true}, {1, 127 - window, false}, {128 - window + 1, window - 2, true}},
       "128",
       129},
      {"half the space ahead is behind", {{0, 1, true}, {128, 1, false}}, "0", 1},
      {"far behind", {{10, 1, true}, {250, 1, false}}, "10", 11},
      {"repeats across the wrap", {{200, 100, true}, {250, 50, false}, {44, 1, true}}, "44", 45},
      {"old frame resent after more than half the space",
       {{0, 150, true}, {10, 1, false, 100}, {150, 1, true}},
       "150",
       151},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XambIAX2SequenceNumbers seq;
    uint32_t time = 0;
    for (const Run& r : c.runs)
      for (int i = 0; i < r.count; ++i) {
        // A run may cross the wrap: first 200 with count 100 gives 200 to 255 and then 0 to 43.
        const int n = (r.first + i) & 0xFF;
        // The clock also advances for a run with a fixed time stamp, so the frames after it are
        // still later than all those before.
        time += 10;
        const uint32_t ts = r.timeStamp >= 0 ? uint32_t(r.timeStamp) : time;
        EXPECT_EQ(seq.AppendNewFrame(*Received(4, 1, n, 0, ts)), r.isNew) << n;
        // Checked after every frame, as the bound must hold while gaps are open too: the base plus
        // at most one entry for each number in the window.
        EXPECT_LE(seq.ReceivedLogSize(), window + 1) << n;
      }
    // The log text is compared only where the case gives one; the in number below is checked for
    // all cases.
    if (*c.log != '\0') {
      EXPECT_EQ(std::string(seq.ReceivedLogAsString().View()), c.log);
    }
    EXPECT_EQ(InAfterSending(seq, p), c.in);
  }
}

// A sender that never resends, on a path that loses, repeats and reorders
// datagrams, through many wraps of the 8-bit numbers: each frame is new the
// first time it comes and only then.
TEST(Iax2Numbering, ReceivedLogMatchesEveryFrameSeenOnceOnALossyPath)
{
  // A constant seed makes the generator produce the same sequence on every run, so a failure can
  // be repeated.
  std::mt19937 random(42);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  std::vector<int> arrivals;  // frame index in order of arrival
  // 20000 frames take the 8-bit number through 78 full wraps, so a log that confuses one round
  // with the next has many chances to show it.
  for (int i = 0; i < 20000; ++i) {
    if (share(random) < 0.3)
      continue;  // lost, never resent
    arrivals.push_back(i);
    if (share(random) < 0.2)
      arrivals.push_back(i);  // the datagram twice
  }
  // Each swap brings one datagram forward by three places and puts another back by three. One put
  // back can be picked again when the loop reaches its new place, so some arrive much later than
  // three places. Writing the bound as k + 3 also keeps a short list from underflowing.
  for (size_t k = 0; k + 3 < arrivals.size(); ++k)
    if (share(random) < 0.1)
      std::swap(arrivals[k], arrivals[k + 3]);  // overtaken
  XambIAX2SequenceNumbers seq;
  // Frame 0 may be lost or overtaken, so the first arrival must not be taken as the start of the
  // numbering.
  seq.SetNumberedFromZero();
  std::vector<bool> seen(20000, false);
  int wrong = 0;
  for (int i : arrivals) {
    // The wire number repeats every 256 frames, but the time stamp goes on growing by 20 ms a
    // frame and tells the rounds apart.
    const bool isNew = seq.AppendNewFrame(*Received(4, 1, i & 0xFF, 0, uint32_t(i) * 20));
    // The two flags must differ. Both true means a repeat was accepted, both false that a first
    // arrival was refused. Every mismatch is counted, as the increment comes before the
    // comparison, but only the first five are reported.
    if (isNew == seen[size_t(i)] && ++wrong <= 5)
      ADD_FAILURE() << "frame " << i << (isNew ? " taken again" : " dropped");
    seen[size_t(i)] = true;
  }
  EXPECT_EQ(wrong, 0);
}

// A call that lasts longer than 2^31 ms (about 25 days, an always-connected
// panel) or sends more than 2^31 full frames: spacing and numbering go on.
TEST(Iax2Numbering, TimestampsAndOutNumbersAcrossTheirWrap)
{
  FakeProcessor p;
  XambIAX2SequenceNumbers seq;
  // The largest positive int has 0xFF as its low byte. The first frame uses it, and the next must
  // go out as 0x00 without the counter turning negative, which the last check of this test
  // confirms.
  seq.SetOutSeqNo(0x7FFFFFFF);
  struct Step {
    uint32_t given;
    uint32_t sent;
    int outOnWire;
  };
  // Spacing has to be judged by the difference modulo 2^32. A signed comparison would see
  // 0x80000010 as far earlier than 0x7FFFFFFE, and an unsigned one would see 0x00000100 as earlier
  // than 0xFFFFFFFF; either would wrongly move a stamp that should be kept.
  const Step steps[] = {
      {0x7FFFFFFEu, 0x7FFFFFFEu, 0xFF},
      {0x7FFFFFFFu, 0x80000001u, 0x00},  // moved to 3 ms after the last one
      {0x80000010u, 0x80000010u, 0x01},  // later: kept
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0x02},
      {0x00000001u, 0x00000002u, 0x03},  // past the 32-bit wrap: 3 ms after 0xFFFFFFFF
      {0x00000100u, 0x00000100u, 0x04},
  };
  for (const Step& step : steps) {
    XambIAX2FullFrameSessionControl f(&p, iax2wire::ctlAnswer);
    f.ModifyFrameTimeStamp(step.given);
    seq.SequenceForSending(f);
    EXPECT_EQ(f.GetTimeStamp(), step.sent) << step.given;
    const std::vector<uint8_t> bytes = FrameBytes(f);
    // Bytes 6 to 9 of a full header are the time stamp, high byte first, and byte 10 is the out
    // number. Checking the bytes shows that the corrected stamp reached the encoded header and not
    // just the frame object.
    EXPECT_EQ(uint32_t(bytes[6]) << 24 | uint32_t(bytes[7]) << 16 | uint32_t(bytes[8]) << 8 | bytes[9], step.sent);
    EXPECT_EQ(bytes[10], step.outOnWire) << step.given;
  }
  EXPECT_GE(seq.OutSeqNo(), 0);
}

TEST(Iax2Numbering, TimestampsAreSpacedExceptForKeepAliveFrames)
{
  FakeProcessor p;
  XambIAX2SequenceNumbers seq;
  XambIAX2FullFrameSessionControl first(&p, iax2wire::ctlRinging);
  first.ModifyFrameTimeStamp(99);
  seq.SequenceForSending(first);
  EXPECT_EQ(first.GetSequenceInfo().OutSeqNo(), 0);

  XambIAX2FullFrameProtocol ping(&p, iax2wire::cmdPing);
  // One millisecond after the previous frame would normally be too close. The ping keeps its stamp
  // of 100 all the same, yet it still takes an out number and still counts as the frame that the
  // next one is spaced from.
  ping.ModifyFrameTimeStamp(100);
  seq.SequenceForSending(ping);
  EXPECT_EQ(ping.GetTimeStamp(), 100u);
  EXPECT_EQ(ping.GetSequenceInfo().OutSeqNo(), 1);

  XambIAX2FullFrameProtocol accept(&p, iax2wire::cmdAccept);
  accept.ModifyFrameTimeStamp(100);
  seq.SequenceForSending(accept);
  EXPECT_EQ(accept.GetTimeStamp(), 103u);  // 3 ms after the ping
  const std::vector<uint8_t> bytes = FrameBytes(accept);
  EXPECT_EQ(bytes[9], 103);
  EXPECT_EQ(bytes[10], 2);

  // an ack keeps its own out number, echoing the frame it acknowledges
  auto received = Received(4, 3, 5, 7, 500);
  XambIAX2FullFrameProtocol ack(&p, iax2wire::cmdAck, received.get());
  seq.SequenceForSending(ack);
  EXPECT_EQ(ack.GetSequenceInfo().OutSeqNo(), 7);
  EXPECT_EQ(ack.GetTimeStamp(), 500u);
  // Ringing, ping and accept took 0, 1 and 2. The ack took none, so the next frame to be numbered
  // gets 3.
  EXPECT_EQ(seq.OutSeqNo(), 3);
}

TEST(Iax2FrameLists, RepliesMatchSentFrames)
{
  FakeProcessor p;  // local call 12, peer 34, 192.0.2.5:6001
  struct Case {
    const char* name;
    int sentSub;
    int sentIn;
    uint32_t sentTs;
    int replyType, replySub, replyOut, replyDest;
    uint32_t replyTs;
    bool matched;
  };
  // An ack needs both the time stamp and the number to agree: the sent in number 4 against the
  // reply's out number 4. The lag and ping rows match with 9 against 0, so there the number plays
  // no part. A NEW is answered by a frame with another time stamp, and destination 0x7FFF is
  // accepted as well as our own number 12.
  const Case cases[] = {
      {"new answered by anything", 1, 0, 10, 6, 2, 0, 12, 999, true},
      {"new answered via unknown dest", 1, 0, 10, 6, 2, 0, 0x7FFF, 999, true},
      {"new, other dest", 1, 0, 10, 6, 2, 0, 13, 999, false},
      {"authreq by authrep", 8, 0, 10, 6, 9, 0, 12, 999, true},
      {"authreq by hangup", 8, 0, 10, 6, 5, 0, 12, 999, true},
      {"regreq by regack", 13, 0, 10, 6, 15, 0, 12, 999, true},
      {"ack same time and number", 7, 4, 10, 6, 4, 4, 12, 10, true},
      {"ack other time", 7, 4, 10, 6, 4, 4, 12, 11, false},
      {"ack other number", 7, 4, 10, 6, 4, 5, 12, 10, false},
      {"lagrp for lagrq", 11, 9, 10, 6, 12, 0, 12, 10, true},
      {"pong for ping", 2, 9, 10, 6, 3, 0, 12, 10, true},
      {"not a protocol reply", 7, 4, 10, 4, 4, 4, 12, 10, false},
  };
  for (const Case& c : cases) {
    XambIAX2FrameList list;
    auto* sent = new XambIAX2FullFrameProtocol(&p, c.sentSub);
    sent->ModifyFrameTimeStamp(c.sentTs);
    sent->ModifyFrameHeaderSequenceNumbers(c.sentIn, 0);
    list.AddNewFrame(sent);
    auto reply = Received(c.replyType, c.replySub, c.replyOut, 0, c.replyTs, 34, c.replyDest);
    list.DeleteMatchingSendFrame(reply.get());
    // Matching marks the sent frame and leaves it in the list, so the raw pointer may still be
    // read here.
    EXPECT_EQ(sent->DeleteFrameNow(), c.matched) << c.name;
  }

  // a NEW with non-zero sequence numbers is marked dead but does not count
  // as the match; the search goes on to the next frame
  XambIAX2FrameList list;
  auto* oddNew = new XambIAX2FullFrameProtocol(&p, iax2wire::cmdNew);
  oddNew->ModifyFrameHeaderSequenceNumbers(1, 1);
  auto* accept = new XambIAX2FullFrameProtocol(&p, iax2wire::cmdAccept);
  list.AddNewFrame(oddNew);
  list.AddNewFrame(accept);
  list.DeleteMatchingSendFrame(Received(6, iax2wire::cmdHangup, 0, 0, 1).get());
  EXPECT_TRUE(oddNew->DeleteFrameNow());
  EXPECT_TRUE(accept->DeleteFrameNow());
  // Both frames are marked by now, but they stay listed until GetResendFramesDeleteOldFrames
  // sweeps them out.
  EXPECT_EQ(list.GetEntries(), 2);
}

TEST(Iax2FrameLists, ResendCollectionAndListOperations)
{
  FakeEndpoint endpoint;
  FakeProcessor p(&endpoint);
  XambIAX2FrameList acking;
  auto* dead = new XambIAX2FullFrameProtocol(&p, iax2wire::cmdAccept);
  auto* due = new XambIAX2FullFrameProtocol(&p, iax2wire::cmdAccept);
  auto* waiting = new XambIAX2FullFrameProtocol(&p, iax2wire::cmdAccept);
  // One frame for each outcome of the sweep: the dead one is deleted, the due one moves to the
  // resend list, and the unmarked one stays. The dead pointer must not be used after the sweep.
  dead->MarkDeleteNow();
  due->MarkVnakSendNow();
  acking.AddNewFrame(dead);
  acking.AddNewFrame(due);
  acking.AddNewFrame(waiting);
  // A null frame is not listed; otherwise the count after the sweep would be 2.
  acking.AddNewFrame(nullptr);
  XambIAX2FrameList resend;
  acking.GetResendFramesDeleteOldFrames(resend);
  EXPECT_EQ(acking.GetEntries(), 1);
  EXPECT_EQ(resend.GetEntries(), 1);
  XambIAX2FrameList other;
  // Grabbing appends in list order and moves the frames, so the due one comes out before the
  // waiting one. A frame taken by RemoveFirstFrame belongs to the caller, which is why the test
  // deletes both itself.
  other.GrabContents(resend);
  other.GrabContents(acking);
  EXPECT_EQ(other.GetEntries(), 2);
  EXPECT_EQ(other.RemoveFirstFrame(), due);
  delete due;
  EXPECT_EQ(other.RemoveFirstFrame(), waiting);
  delete waiting;
  EXPECT_EQ(other.RemoveFirstFrame(), nullptr);
  EXPECT_TRUE(endpoint.cleared.empty());
}

// ----------------------------------------------------- retransmission timer

namespace {

// Plays the transmitter: whenever a timer callback woke it, collects the
// frames due for resending and sends them again.
struct TransmitterDouble {
  explicit TransmitterDouble(FakeEndpoint& ep) : endpoint(ep)
  {
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // port must be read back with GetPort() afterwards.
    EXPECT_TRUE(sender.Listen(PIPSocket::Address::GetLoopback(), 0, 0));
    EXPECT_TRUE(receiver.Listen(PIPSocket::Address::GetLoopback(), 0, 0));
  }

  void Send(XambIAX2FullFrame* frame)
  {
    // From here on the acking list holds the frame. The caller may look at its pointer only until
    // a sweep deletes it.
    frame->TransmitPacket(sender);
    acking.AddNewFrame(frame);
  }

  // Runs timer passes (this thread plays the scheduler) until done() or time-out.
  template <class Done>
  bool RunUntil(Done done, int seconds = 10)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int seenWakes = 0;
    while (std::chrono::steady_clock::now() < end) {
      // Timer callbacks run inside this call, on the test's own thread. They mark frames and raise
      // the wake count; the sending is done by the code below.
      FCTimerList::Instance().Process();
      if (endpoint.wakes.load() != seenWakes) {
        // The count is noted before the sweep, so a wake that comes during it leads to another
        // sweep on the next round. It starts at 0 in each RunUntil, so a later call begins with a
        // sweep if there was ever a wake.
        seenWakes = endpoint.wakes.load();
        XambIAX2FrameList resend;
        acking.GetResendFramesDeleteOldFrames(resend);
        // Every frame that is sent again goes back to the acking list, or neither a reply nor a
        // later expiry would find it.
        for (XambIAX2Frame* f = resend.RemoveFirstFrame(); f != nullptr; f = resend.RemoveFirstFrame()) {
          f->TransmitPacket(sender);
          acking.AddNewFrame(f);
        }
      }
      if (done())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::vector<std::vector<uint8_t>> Datagrams()
  {
    std::vector<std::vector<uint8_t>> all;
    // Takes whatever is queued and stops after 10 ms of silence. The socket is drained, so each
    // call returns only what came since the last one.
    while (receiver.WaitForRead(10)) {
      std::vector<uint8_t> buf(1500);
      PIPSocket::Address a;
      uint16_t port;
      receiver.ReadFrom(buf.data(), int(buf.size()), a, port);
      buf.resize(size_t(receiver.GetLastReadCount()));
      all.push_back(buf);
    }
    return all;
  }

  FakeEndpoint& endpoint;
  PUDPSocket sender;
  PUDPSocket receiver;
  XambIAX2FrameList acking;
};

// The retry settings are static and shared by all frames of the process. The destructor puts back
// 500 ms, 2000 ms and a budget of 20, so that tests running later do not inherit the short values
// even when an assertion ends this one early.
struct RetrySettings {
  RetrySettings(int budget)
  {
    XambIAX2FullFrame::SetRetryDelays(PTimeInterval(4), PTimeInterval(16));
    XambIAX2FullFrame::SetRetryBudget(budget);
  }
  ~RetrySettings()
  {
    XambIAX2FullFrame::SetRetryDelays(PTimeInterval(500), PTimeInterval(2000));
    XambIAX2FullFrame::SetRetryBudget(20);
  }
};

// Short retry delays and a processor whose frames go from the transmitter
// double to its receiver.
struct RetransmitRig {
  explicit RetransmitRig(int budget) : settings(budget), tx(endpoint), p(&endpoint)
  {
    // The receiver's port is known only once it listens, so the processor's remote address is
    // filled in after tx has been constructed.
    p.remote.SetRemoteAddress(PIPSocket::Address::GetLoopback());
    p.remote.SetRemotePort(tx.receiver.GetPort());
  }
  // The order of these members matters: the settings must apply before any frame exists and be
  // restored last, and the endpoint must outlive the transmitter double that refers to it.
  RetrySettings settings;
  FakeEndpoint endpoint;
  TransmitterDouble tx;
  FakeProcessor p;
};

}  // namespace

TEST(Iax2Retransmission, UnansweredFrameIsResentThenItsCallCleared)
{
  RetransmitRig rig(3);
  FakeEndpoint& endpoint = rig.endpoint;
  TransmitterDouble& tx = rig.tx;
  FakeProcessor& p = rig.p;
  auto* frame = new XambIAX2FullFrameSessionControl(&p, iax2wire::ctlAnswer);
  // The token is read before sending, as the frame is deleted once its tries are used up and its
  // call is cleared.
  const PUInt64 token = frame->GetOrdinalToken();
  tx.Send(frame);
  ASSERT_TRUE(tx.RunUntil([&] { return tx.acking.GetEntries() == 0; }));
  {
    TsaLockGuard lock(endpoint.mutex);
    ASSERT_EQ(endpoint.cleared.size(), 1u);
    EXPECT_EQ(endpoint.cleared[0], token);
    EXPECT_EQ(endpoint.clearedTokens[0], "call-token-1");
  }
  const auto datagrams = tx.Datagrams();
  ASSERT_EQ(datagrams.size(), 4u);  // first try + the budget of 3
  // Byte 2 is the high byte of the destination call, and its top bit marks a retransmission. It
  // must be clear on the first try.
  EXPECT_EQ(datagrams[0][2] & 0x80, 0);
  for (size_t i = 1; i < datagrams.size(); ++i)
    EXPECT_EQ(datagrams[i][2] & 0x80, 0x80) << i;  // R bit on every resend
}

TEST(Iax2Retransmission, AnsweredFrameIsNotResent)
{
  RetransmitRig rig(3);
  FakeEndpoint& endpoint = rig.endpoint;
  TransmitterDouble& tx = rig.tx;
  FakeProcessor& p = rig.p;
  auto* frame = new XambIAX2FullFrameProtocol(&p, iax2wire::cmdAuthReq);
  tx.Send(frame);
  auto reply = Received(6, iax2wire::cmdAuthRep, 0, 0, 1, 34, 12);
  // The frame went to the loopback receiver, so the reply has to come from that same address and
  // port to count as its answer.
  reply->GetRemoteInfo().SetRemoteAddress(PIPSocket::Address::GetLoopback());
  reply->GetRemoteInfo().SetRemotePort(tx.receiver.GetPort());
  tx.acking.DeleteMatchingSendFrame(reply.get());
  // The match itself stops the timer, without waiting for the sweep that deletes the frame.
  EXPECT_FALSE(frame->IsTimerRunning());
  XambIAX2FrameList resend;
  tx.acking.GetResendFramesDeleteOldFrames(resend);
  EXPECT_EQ(tx.acking.GetEntries(), 0);
  EXPECT_EQ(tx.Datagrams().size(), 1u);
  EXPECT_TRUE(endpoint.cleared.empty());
}

TEST(Iax2Retransmission, LagRequestIsResentWithoutLimitUntilItsCallEnds)
{
  RetransmitRig rig(1);
  FakeEndpoint& endpoint = rig.endpoint;
  TransmitterDouble& tx = rig.tx;
  FakeProcessor& p = rig.p;
  auto* lagrq = new XambIAX2FullFrameProtocol(&p, iax2wire::cmdLagRq);
  tx.Send(lagrq);
  int sent = 0;
  // The budget is 1, so an ordinary frame would give up after two datagrams. Reaching six shows
  // that a lag request does not draw on the budget. Each poll drains the socket, hence the running
  // sum.
  ASSERT_TRUE(tx.RunUntil([&] {
    sent += int(tx.Datagrams().size());
    return sent >= 6;
  }));
  EXPECT_TRUE(endpoint.cleared.empty());  // no tries are used up
  // With the call gone the frame is simply dropped. It did not run out of tries, so no call is
  // reported for clearing.
  endpoint.alive = false;  // the call ends
  ASSERT_TRUE(tx.RunUntil([&] { return tx.acking.GetEntries() == 0; }));
  EXPECT_TRUE(endpoint.cleared.empty());
}

TEST(Iax2Retransmission, RetryBudgetFollowsTheNetworkTimeout)
{
  // The budget is half the seconds, rounded down, but at least 1: 30 gives 15, 3 gives 1, and 0 is
  // raised to 1.
  struct {
    int seconds;
    int budget;
  } cases[] = {{30, 15}, {40, 20}, {1, 1}, {0, 1}, {3, 1}, {4, 2}};
  for (auto c : cases) {
    XambIAX2FullFrame::SetNetworkTimeout(c.seconds);
    EXPECT_EQ(XambIAX2FullFrame::GetRetryBudget(), c.budget) << c.seconds;
  }
  // SetNetworkTimeout changed the shared budget, so the default is restored before a new frame is
  // checked against it.
  XambIAX2FullFrame::SetRetryBudget(20);
  XambIAX2FullFrameSessionControl frame(static_cast<XambIAX2FrameProcessor*>(nullptr), 3);
  EXPECT_EQ(frame.GetRetriesLeft(), 20);
  EXPECT_EQ(frame.GetRetryDelay(), PTimeInterval(500));
}

TEST(Iax2Retransmission, TimerCallbacksNeverTakeTheConnectionLock)
{
  // Three threads as in a call: the scheduler runs timer callbacks, the
  // receiver holds the connection lock while it answers frames (which stops
  // their timers), the transmitter resends and clears calls under the
  // connection lock. With callbacks that only mark and wake, this never
  // deadlocks, and calls are only cleared on the transmitter's thread.
  RetrySettings settings(2);
  struct LockingEndpoint : FakeEndpoint {
    void ClearCallOfExpiredFrame(PUInt64 token, const PString& connectionToken) override
    {
      // Fails if a call is cleared from a timer callback or from the receiver, the cases that
      // could block on the connection lock while a timer is being stopped.
      EXPECT_EQ(std::this_thread::get_id(), transmitterThread);
      TsaLockGuard lock(connectionLock);
      FakeEndpoint::ClearCallOfExpiredFrame(token, connectionToken);
    }
    TsaMutex connectionLock;
    std::thread::id transmitterThread;
  } endpoint;
  PUDPSocket socket;
  ASSERT_TRUE(socket.Listen(PIPSocket::Address::GetLoopback(), 0, 0));
  FakeProcessor p(&endpoint);
  p.remote.SetRemoteAddress(PIPSocket::Address::GetLoopback());
  p.remote.SetRemotePort(socket.GetPort());
  // The transmitter and receiver threads both use this list with no lock of the test's own, so the
  // list's internal locking is exercised too.
  XambIAX2FrameList acking;
  std::atomic<bool> running{true};

  std::thread scheduler([&] {
    while (running)
      FCTimerList::Instance().Process();
  });
  std::thread transmitter([&] {
    // Set before the first frame is sent, so it is in place before any call can be cleared.
    endpoint.transmitterThread = std::this_thread::get_id();
    for (int i = 0; i < 300; ++i) {
      auto* f = new XambIAX2FullFrameSessionControl(&p, iax2wire::ctlAnswer);
      f->TransmitPacket(socket);
      acking.AddNewFrame(f);
      XambIAX2FrameList resend;
      acking.GetResendFramesDeleteOldFrames(resend);
      for (XambIAX2Frame* r = resend.RemoveFirstFrame(); r != nullptr; r = resend.RemoveFirstFrame()) {
        r->TransmitPacket(socket);
        acking.AddNewFrame(r);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::thread receiver([&] {
    for (int i = 0; i < 300; ++i) {
      TsaLockGuard lock(endpoint.connectionLock);
      auto reply = Received(6, iax2wire::cmdAck, 0, 0, 0, 34, 12);
      reply->GetRemoteInfo().SetRemoteAddress(PIPSocket::Address::GetLoopback());
      reply->GetRemoteInfo().SetRemotePort(socket.GetPort());
      acking.DeleteMatchingSendFrame(reply.get());  // stops timers while holding the lock
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  transmitter.join();
  receiver.join();
  // let the rest expire: every frame ends answered, deleted or with its call cleared
  endpoint.transmitterThread = std::this_thread::get_id();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (acking.GetEntries() > 0 && std::chrono::steady_clock::now() < end) {
    XambIAX2FrameList resend;
    acking.GetResendFramesDeleteOldFrames(resend);
    for (XambIAX2Frame* r = resend.RemoveFirstFrame(); r != nullptr; r = resend.RemoveFirstFrame()) {
      r->TransmitPacket(socket);
      acking.AddNewFrame(r);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The scheduler has to run until the list is empty, as without timer callbacks the remaining
  // frames would never fall due or expire. It must still be stopped before the objects it works on
  // leave scope.
  running = false;
  scheduler.join();
  EXPECT_EQ(acking.GetEntries(), 0);
}
