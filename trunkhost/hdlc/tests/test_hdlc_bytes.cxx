// The trunk host's HDLC link at the byte level: received byte streams (one
// side's processor fed payload by payload) with what it delivers and what
// it answers, and the limits of Send.
#include <testsupport/schedulerThread.h>
#include <testsupport/soapPeers.h>
#include <testsupport/trunkhostLink.h>

#include <hdlc/hdlcdeframer.h>
#include <hdlc/hdlcframe.h>
#include <message/frameWire.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using testsupport::OnSchedulerThread;
using testsupport::TrunkhostLinkPair;
using testsupport::WaitFor;
using Bytes = std::vector<uint8_t>;

namespace {

// Copies the encoded bytes, so that they outlive the frame, which is a local in the helpers below.
Bytes Encoded(CHdlcFrame& frame)
{
  const BYTE* bytes = nullptr;
  PINDEX length = 0;
  EXPECT_TRUE(frame.Encode(bytes, length));
  return Bytes(bytes, bytes + length);
}

// An I-frame as the peer would write it: opening flag, address, two control bytes, the text, FCS
// and closing flag. ns is its own number and nr the next one its sender expects.
Bytes IFrame(const std::string& text, uint8_t ns, uint8_t nr = 0)
{
  CHdlcFrame f(hdlc::AddressCommand, reinterpret_cast<const BYTE*>(text.data()), PINDEX(text.size()));
  f.SetSendSequence(ns);
  f.SetAckSequence(nr);
  return Encoded(f);
}

// pf is the poll bit in a command and the final bit in a response.
Bytes Control(uint8_t kind, uint8_t address, uint8_t function, bool pf)
{
  CHdlcFrame f(kind, address, function);
  f.SetPollFinal(pf);
  return Encoded(f);
}

Bytes Join(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What one written payload holds, in short: "UA", "UA F", "RR 0", "I 0/0".
std::string Describe(const Bytes& write)
{
  // Collects a description of each frame found, run together when a write holds more than one.
  struct Sink : CHdlcDeframer::Sink {
    void OnDeframed(const uint8_t* bytes, size_t length) override
    {
      CHdlcFrame f(bytes, PINDEX(length));
      if (!f.CheckFCS()) {
        text += "bad ";
        return;
      }
      const std::string pf = f.GetPollFinal() ? " F" : "";
      if (f.GetFrameType() == hdlc::KindU)
        text += (f.GetFunction() == hdlc::FunctionUA ? "UA" : "U?") + pf;
      else if (f.GetFrameType() == hdlc::KindS)
        text += (f.GetFunction() == hdlc::FunctionRR ? "RR " : "S? ") + std::to_string(f.GetAckSequence()) + pf;
      else
        text += "I " + std::to_string(f.GetSendSequence()) + "/" + std::to_string(f.GetAckSequence());
    }
    void OnLostSynchronisation() override {}
    void OnFrameTooLong() override {}
    std::string text;
  } sink;
  CHdlcDeframer deframer;
  deframer.Feed(write.data(), write.size(), sink);
  return sink.text;
}

class HdlcBytes : public testing::Test {
 protected:
  void SetUp() override { testsupport::SchedulerThread::EnsureRunning(); }
};

}  // namespace

// Side B, not opened, is fed the payloads; its answers go to side A's queue
// (A never opened, so nothing else is written).
TEST_F(HdlcBytes, ReceivedStreams)
{
  const Bytes one = IFrame("one", 0);
  const Bytes two = IFrame("two", 1);
  const Bytes sabmeP = Control(hdlc::KindU, hdlc::AddressCommand, hdlc::FunctionSABME, true);
  Bytes badFcs = one;
  // The third byte from the end lies in the FCS, just before the closing flag; one flipped bit
  // makes the check fail.
  badFcs[badFcs.size() - 3] ^= 0x01;
  // An information field with both special bytes, stuffed on the wire; the
  // split falls right after an escape byte.
  const Bytes special = IFrame(std::string("a\x7E"
                                           "b\x7D"
                                           "c",
                                           5),
                               0);
  // The search starts past the opening flag and finds the escape that stands for the stuffed 0x7E.
  // The head keeps that escape as its last byte, hence the + 1 below.
  size_t escapeAt = 0;
  for (size_t i = 1; i < special.size(); ++i)
    if (special[i] == hdlc::Escape) {
      escapeAt = i;
      break;
    }
  const Bytes specialHead(special.begin(), special.begin() + long(escapeAt) + 1);
  const Bytes specialTail(special.begin() + long(escapeAt) + 1, special.end());
  Bytes stray = one;  // an escape before 'n': both bytes dropped, the FCS fails
  // Index 4 is the first text byte, the 'o', after the flag, the address and two control bytes.
  stray[4] = hdlc::Escape;

  // A frame that runs past 65,536 bytes without a closing flag, in payloads
  // of a data frame's size, then a whole frame.
  std::vector<Bytes> oversized{{hdlc::Flag}};
  // Runs 47 times: 46 payloads make 64,400 bytes and 47 make 65,800, just over the limit.
  for (size_t total = 0; total <= CHdlcDeframer::MaxFrameSize; total += 1400)
    oversized.push_back(Bytes(1400, 'x'));
  // This frame must still be delivered, which shows that reception goes on at the next flag.
  oversized.push_back(one);

  struct Case {
    const char* what;
    std::vector<Bytes> payloads;
    std::vector<std::string> delivered;
    std::vector<std::string> answers;
    // Empty when no log line is checked; otherwise the text must appear exactly once.
    std::string logLine;
  };
  // RR n in the answers names the next number B expects: after "one", numbered 0, that is 1. When
  // "two", numbered 1, comes alone, B still expects 0, so it answers RR 0 and delivers nothing.
  // Damaged frames get no answer at all, while an unknown S command still gets an RR with its poll
  // bit returned as F.
  const std::vector<Case> cases = {
      {"SABME with P", {sabmeP}, {}, {"UA F"}, ""},
      {"SABME without P", {Control(hdlc::KindU, hdlc::AddressCommand, hdlc::FunctionSABME, false)}, {}, {"UA"}, ""},
      {"second SABME still answered",
       {sabmeP, sabmeP},
       {},
       {"UA F", "UA F"},
       "received additional U-frame (U_SABME): IGNORING but sending ACK"},
      {"two frames in one payload", {Join({one, two})}, {"one", "two"}, {"RR 1", "RR 2"}, ""},
      {"frame split over two payloads",
       {Bytes(one.begin(), one.begin() + 4), Bytes(one.begin() + 4, one.end())},
       {"one"},
       {"RR 1"},
       ""},
      {"bytes before the first flag", {Join({{0x11, 0x22, 0x7D}, one})}, {"one"}, {"RR 1"}, ""},
      {"two flags in a row while collecting",
       {Join({one, {hdlc::Flag}, two})},
       {"one", "two"},
       {"RR 1", "RR 2"},
       "warning - lost synchronisation"},
      {"out of sequence", {two}, {}, {"RR 0"}, "AckReceivedFrame() FAILURE!! i_expected=0 i_sequence=1"},
      {"bad FCS", {badFcs}, {}, {}, ""},
      {"too short", {{hdlc::Flag, 0x01, 0x03, 0x00, hdlc::Flag}}, {}, {}, ""},
      {"stray escape", {stray}, {}, {}, ""},
      {"unknown U-frame",
       {Control(hdlc::KindU, hdlc::AddressCommand, 0x43, true)},
       {},
       {},
       "received unhandled U-Frame: 43"},
      {"unknown S-frame command",
       {Control(hdlc::KindS, hdlc::AddressCommand, 0x08, true)},
       {},
       {"RR 0 F"},
       "S-Frame NON-RR - NON-S_REJ received - unhandled"},
      {"reject for no frame in the window",
       {Control(hdlc::KindS, hdlc::AddressCommand, hdlc::FunctionSREJ, false)},
       {},
       {},
       ""},
      {"escape split over two payloads",
       {specialHead, specialTail},
       {std::string("a\x7E"
                    "b\x7D"
                    "c",
                    5)},
       {"RR 1"},
       ""},
      {"empty payload", {Bytes()}, {}, {}, "empty payload dropped"},
      {"frame over 65,536 bytes", oversized, {"one"}, {"RR 1"}, "warning - maximum frame size reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LogCapture log;
    // A new pair for each case, so numbering starts at 0 and nothing delivered or answered carries
    // over.
    TrunkhostLinkPair link;
    for (const Bytes& payload : c.payloads)
      OnSchedulerThread(
          [&] { link.b->Channel()->GetProcessor()->ProcessReceivedBytes(payload.data(), payload.size()); });
    OnSchedulerThread([] {});
    EXPECT_EQ(link.b->Received(), c.delivered);
    std::vector<std::string> answers;
    for (const Bytes& write : link.toA->Sent())
      answers.push_back(Describe(write));
    EXPECT_EQ(answers, c.answers);
    if (!c.logLine.empty()) {
      EXPECT_EQ(log.Count(c.logLine), 1);
    }
  }
}

// A message is refused when its frame could exceed one data frame once
// stuffed, whatever its real stuffing.
TEST_F(HdlcBytes, SendAroundTheDataFrameLimit)
{
  // A plain message of this size reaches the limit exactly once the overhead is added. A flag byte
  // is stuffed into two, so limit / 2 flags still fit and one more does not.
  const size_t limit = framewire::kMaxDataPayload - hdlc::IFrameWorstCaseOverhead;  // plain bytes
  struct Case {
    const char* what;
    Bytes message;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"worst case exactly the limit", Bytes(limit, 'x'), true},
      {"one byte more", Bytes(limit + 1, 'x'), false},
      {"flags that fit only unstuffed", Bytes(limit / 2 + 1, hdlc::Flag), false},
      {"flags that fit stuffed", Bytes(limit / 2, hdlc::Flag), true},
      {"empty", Bytes(), false},
  };
  // Not opened until the cases are done, so accepted messages wait in the queue and Send is judged
  // by size alone.
  TrunkhostLinkPair link;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int result = 0;
    OnSchedulerThread([&] { result = link.a->Send(c.message.data(), int(c.message.size())); });
    EXPECT_EQ(result, c.accepted ? int(c.message.size()) : -1);
  }
  // The accepted ones really fit a data frame once the link sends them.
  link.Open();
  ASSERT_TRUE(link.WaitUp());
  ASSERT_TRUE(WaitFor([&] { return link.b->ReceivedCount() == 2; }));
  for (const Bytes& write : link.toB->Sent())
    EXPECT_LE(write.size(), framewire::kMaxDataPayload);
}

// The first half fills the queue of a link that is not opened. The second fills the window of an
// open link whose acknowledgements are cut off, then lets them through again.
TEST_F(HdlcBytes, QueueLimitAndWindow)
{
  trunkhost::HdlcLinkParameters p;
  // Shorter than the default 500 ms, so that resending, and with it the recovery after the
  // silence, comes sooner.
  p.frameTimeoutMs = 100;
  {
    testsupport::LogCapture log;
    TrunkhostLinkPair link(p);
    const uint8_t byte = 1;
    int accepted = 0, refused = 0;
    // Nothing leaves the queue here. The 1001st message finds 1000 frames, which the limit still
    // allows; the 1002nd finds 1001 and is refused.
    OnSchedulerThread([&] {
      for (int i = 0; i < 1002; ++i)
        (link.a->Send(&byte, 1) == 1 ? accepted : refused)++;
    });
    EXPECT_EQ(accepted, 1001);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(log.Count("CHdlcFramer::queue full, deleting frame"), 1);
  }
  {
    TrunkhostLinkPair link(p);
    link.Open();
    ASSERT_TRUE(link.WaitUp());
    link.toA->SetSilent(true);  // no acknowledgement reaches A
    std::vector<std::string> sent;
    OnSchedulerThread([&] {
      for (int i = 0; i < 40; ++i) {
        sent.push_back("m" + std::to_string(i));
        link.a->Send(reinterpret_cast<const uint8_t*>(sent.back().data()), int(sent.back().size()));
      }
    });
    ASSERT_TRUE(WaitFor([&] { return link.b->ReceivedCount() >= 32; }, 30000));
    // Leaves time for a 33rd message to show up if the window let one through. Resent frames do
    // not count, as B delivers each number once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(link.b->ReceivedCount(), 32u);
    size_t windowed = 0, queued = 0;
    OnSchedulerThread([&] {
      windowed = size_t(link.a->Channel()->GetFramer()->GetWindowCount());
      queued = size_t(link.a->Channel()->GetFramer()->GetQueuedCount());
    });
    EXPECT_EQ(windowed, 32u);
    EXPECT_EQ(queued, 8u);
    EXPECT_EQ(link.b->ReceivedCount(), 32u);
    // B's next RR, the answer to a resent frame, asks for 32 and so confirms frames 0 to 31 at
    // once. The window empties, recovery ends and the last eight messages go out.
    link.toA->SetSilent(false);
    ASSERT_TRUE(WaitFor([&] { return link.b->ReceivedCount() == 40; }));
    EXPECT_EQ(link.b->Received(), sent);
  }
}

// A reset from the peer (its SABME) keeps the messages queued before it.
TEST_F(HdlcBytes, ResetKeepsTheSendQueue)
{
  TrunkhostLinkPair link;
  link.toB->SetSilent(true);  // A's SABME goes unheard
  link.Open(true, false);
  const std::string text = "queued before the link";
  // With the link not up, the message waits in the send queue without a number, which is why the
  // reset below does not drop it.
  OnSchedulerThread([&] { link.a->Send(reinterpret_cast<const uint8_t*>(text.data()), int(text.size())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(link.a->IsConnected());
  link.toB->SetSilent(false);
  link.Open(false, true);  // B's SABME resets A's numbering and brings the link up
  ASSERT_TRUE(link.WaitUp());
  ASSERT_TRUE(WaitFor([&] { return link.b->ReceivedCount() == 1; }));
  // Leaves time for a second delivery to show; the message must arrive exactly once.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(link.b->Received(), (std::vector<std::string>{text}));
}
