// The link procedures against a scripted byte-level peer on an in-memory
// transport: what the peer writes, what the link answers, what reaches the
// channel.
#include "hdlcScriptPeer.h"

#include <hdlc/link/hdlcchannel.h>

#include <testsupport/soapPeers.h>

#include <basekit/fcThrowable.h>
#include <ptlib/tsamutex.h>
#include <testsupport/lockTakingTimer.h>
#include <testsupport/memoryLink.h>
#include <testsupport/schedulerThread.h>
#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace hdlc;
using testsupport::WaitFor;
using Strings = std::vector<std::string>;

namespace {

HdlcLinkSettings Quiet()
{
  // No timer fires during a script unless the test wants it to.
  HdlcLinkSettings s;
  s.frameTimeout = PTimeInterval(0, 30);
  s.idlePoll = PTimeInterval(0, 30);
  return s;
}

struct Script : ::testing::Test {
  void Start(const HdlcLinkSettings& settings = Quiet())
  {
    testsupport::SchedulerThread::EnsureRunning();
    link.SetReadPeriodMs(5);
    side = std::make_unique<testsupport::LinkSide>(link.EndA(), settings);
    peer = std::make_unique<ScriptPeer>(link.EndB());
    // The script is often silent: only the silence test counts empty reads.
    side->Channel().SetNetworkTimeout(1000000);
    ASSERT_TRUE(side->Open());
    ASSERT_EQ(peer->Next(), "SABME P");
  }
  // The peer brings the link up with its own SABME.
  void Connect()
  {
    peer->U(FunctionSABME, AddressCommand, true);
    std::string answer;
    while ((answer = peer->Next()) == "SABME P") {
      // resent before our SABME arrived (short frame timers)
    }
    ASSERT_EQ(answer, "UA F");
    ASSERT_TRUE(WaitFor([&] { return side->Framer().IsConnected(); }));
  }
  void TearDown() override
  {
    if (side)
      side->Close();
  }
  testsupport::MemoryLink link;
  std::unique_ptr<testsupport::LinkSide> side;
  std::unique_ptr<ScriptPeer> peer;
};

}  // namespace

// Each step: what the peer writes (or what the side sends), and the frames
// the link answers with.
TEST_F(Script, SetUpNumberingAndAnswers)
{
  Start();
  // An in-sequence I-frame is taken even before the link is up.
  peer->I(0, 0, "early");
  EXPECT_EQ(peer->Next(), "RR resp nr=1");
  // The peer's SABME while not linked resets the link: numbering from 0.
  Connect();
  struct Step {
    std::function<void()> act;
    Strings answers;
  };
  const std::vector<Step> steps = {
      {[&] { side->Send("m1"); }, {"I ns=0 nr=0 m1"}},
      {[&] { peer->I(0, 1, "p1"); }, {"RR resp nr=1"}},
      // A repeated SABME is answered again and changes nothing.
      {[&] { peer->U(FunctionSABME, AddressCommand, false); }, {"UA"}},
      {[&] { side->Send("m2"); }, {"I ns=1 nr=1 m2"}},
      // Out of sequence: not delivered, answered with the expected number.
      {[&] { peer->I(5, 2, "lost"); }, {"RR resp nr=1"}},
      {[&] { peer->I(1, 2, "p2"); }, {"RR resp nr=2"}},
      // A poll is answered with its P bit as F; a response is not answered.
      {[&] { peer->S(FunctionRR, AddressCommand, 2, true); }, {"RR resp F nr=2"}},
      {[&] { peer->S(FunctionRR, AddressResponse, 2, false); }, {}},
      {[&] { peer->S(FunctionRR, AddressCommand, 2, false); }, {"RR resp nr=2"}},
  };
  for (const Step& step : steps) {
    step.act();
    for (const std::string& expected : step.answers)
      EXPECT_EQ(peer->Next(), expected);
  }
  EXPECT_EQ(peer->Next(100), "");
  EXPECT_EQ(side->Received(), (Strings{"early", "p1", "p2"}));
  EXPECT_EQ(side->Events(), (Strings{"connected"}));
  EXPECT_EQ(side->Framer().GetUnacknowledgedCount(), 0);
}

TEST_F(Script, UaAnswersOurSabme)
{
  Start();
  peer->U(FunctionUA, AddressResponse, true);
  ASSERT_TRUE(WaitFor([&] { return side->Framer().IsConnected(); }));
  EXPECT_TRUE(WaitFor([&] { return side->Processor().IsLinked(); }));
  side->Send("x");
  EXPECT_EQ(peer->Next(), "I ns=0 nr=0 x");
  EXPECT_EQ(side->Events(), (Strings{"connected"}));
}

// A SABME nobody answers is resent each frame-timer period; after 121 the
// framer gives up, ends its thread and tells the channel.
TEST_F(Script, UnansweredSabmeIsResentThenSetUpFails)
{
  HdlcLinkSettings s;
  s.frameTimeout = PTimeInterval(2);
  Start(s);
  int sabmes = 1;
  std::string next;
  while (!(next = peer->Next(500)).empty()) {
    EXPECT_EQ(next, "SABME P");
    ++sabmes;
  }
  EXPECT_EQ(sabmes, int(CHdlcFramer::MaxSetupAttempts));
  ASSERT_TRUE(WaitFor([&] { return side->HasEvent("disconnected"); }));
  EXPECT_FALSE(side->Framer().IsRunning());
  EXPECT_EQ(side->Events(), (Strings{"disconnected"}));
  // Closing still joins the framer that ended by itself.
  side->Close();
  EXPECT_TRUE(side->Framer().IsTerminated());
}

TEST_F(Script, WindowOfThirtyTwoAndAcknowledgements)
{
  Start();
  Connect();
  for (int i = 0; i < 40; ++i)
    side->Send("w" + std::to_string(i));
  for (int i = 0; i < 32; ++i)
    ASSERT_EQ(peer->Next(), "I ns=" + std::to_string(i) + " nr=0 w" + std::to_string(i));
  // 32 unacknowledged: the rest wait in the queue.
  ASSERT_TRUE(WaitFor([&] { return side->Framer().GetQueuedCount() == 8; }));
  EXPECT_EQ(side->Framer().GetUnacknowledgedCount(), 32);
  // An acknowledgement that matches no outstanding frame removes nothing.
  peer->S(FunctionRR, AddressResponse, 100, false);
  peer->S(FunctionRR, AddressResponse, 5, false);  // frames 0-4
  for (int i = 32; i < 37; ++i)
    ASSERT_EQ(peer->Next(), "I ns=" + std::to_string(i) + " nr=0 w" + std::to_string(i));
  EXPECT_EQ(peer->Next(50), "");
  EXPECT_EQ(side->Framer().GetUnacknowledgedCount(), 32);

  // Acknowledge as the frames come, up to N(S) 127; then N(R) 0 acknowledges
  // the last eight (120-127).
  int sent = 37;
  peer->S(FunctionRR, AddressResponse, 37, false);
  for (int i = 40; i < 128; ++i)
    side->Send("w" + std::to_string(i));
  while (sent < 128) {
    const std::string f = peer->Next();
    ASSERT_EQ(f.rfind("I ns=" + std::to_string(sent) + " ", 0), 0u) << f;
    ++sent;
    if (sent <= 120)
      peer->S(FunctionRR, AddressResponse, BYTE(sent), false);
  }
  ASSERT_TRUE(WaitFor([&] { return side->Framer().GetUnacknowledgedCount() == 8; }));
  peer->S(FunctionRR, AddressResponse, 0, false);
  EXPECT_TRUE(WaitFor([&] { return side->Framer().GetUnacknowledgedCount() == 0; }));
  side->Send("wrap");
  EXPECT_EQ(peer->Next(), "I ns=0 nr=0 wrap");
}

// A peer that stops acknowledging: the oldest frame is resent each frame
// period until the recovery limit, then the link is given up.
TEST_F(Script, RecoveryPastItsLimitEndsTheLink)
{
  HdlcLinkSettings s = Quiet();
  s.frameTimeout = PTimeInterval(10);
  s.recoveryLimit = PTimeInterval(150);
  Start(s);
  Connect();
  for (const char* m : {"a", "b", "c"})
    side->Send(m);
  for (const char* expected : {"I ns=0 nr=0 a", "I ns=1 nr=0 b", "I ns=2 nr=0 c"})
    ASSERT_EQ(peer->Next(), expected);
  int resends = 0;
  std::string next;
  while (!(next = peer->Next(500)).empty()) {
    EXPECT_EQ(next, "I ns=0 nr=0 a");  // only the oldest
    ++resends;
  }
  EXPECT_GE(resends, 2);
  ASSERT_TRUE(WaitFor([&] { return side->HasEvent("disconnected"); }));
  EXPECT_FALSE(side->Framer().IsRunning());
  EXPECT_EQ(side->Events(), (Strings{"connected", "disconnected"}));
}

// Recovery ends when the peer acknowledges everything; a selective reject
// resends the frame asked for at once.
TEST_F(Script, RecoveryEndsOnAcknowledgementAndSelectiveRejectResends)
{
  HdlcLinkSettings s = Quiet();
  s.frameTimeout = PTimeInterval(10);
  Start(s);
  Connect();
  side->Send("a");
  side->Send("b");
  ASSERT_EQ(peer->Next(), "I ns=0 nr=0 a");
  ASSERT_EQ(peer->Next(), "I ns=1 nr=0 b");
  ASSERT_EQ(peer->Next(), "I ns=0 nr=0 a");  // resent: recovering
  EXPECT_TRUE(side->Framer().IsRecovering());
  peer->S(FunctionSREJ, AddressCommand, 1, false);  // acknowledges 0, asks for 1
  std::string next;
  while ((next = peer->Next()) == "I ns=0 nr=0 a") {
    // resends that crossed the reject
  }
  ASSERT_EQ(next, "I ns=1 nr=0 b");
  peer->S(FunctionRR, AddressResponse, 2, false);
  ASSERT_TRUE(WaitFor([&] { return !side->Framer().IsRecovering(); }));
  side->Send("c");
  while ((next = peer->Next()).rfind("I ns=1", 0) == 0) {
  }
  EXPECT_EQ(next, "I ns=2 nr=0 c");
}

// A message whose frame could exceed one write once stuffed is refused in
// Send: -1, a log line, nothing queued or written.
TEST_F(Script, SendRefusesWhatCouldNotTravelWhole)
{
  Start();
  Connect();
  const int limit = side->Packetizer().GetMaxWriteSize();
  ASSERT_EQ(limit, 1462);
  const std::string fits(size_t(limit) - IFrameWorstCaseOverhead, 'a');
  EXPECT_EQ(side->Send(fits), int(fits.size()));
  EXPECT_EQ(peer->Next(), "I ns=0 nr=0 " + fits);

  const int writesBefore = side->Packetizer().sends.load();
  testsupport::LogCapture log;
  std::string flagged = fits;
  flagged[7] = char(0x7E);  // fits unstuffed, not stuffed
  for (const std::string& message : {fits + "a", flagged})
    EXPECT_EQ(side->Send(message), -1);
  EXPECT_EQ(log.Count("[HDLC_FRAMER] Send(): message of"), 2);
  EXPECT_EQ(side->Framer().GetQueuedCount(), 0);
  EXPECT_EQ(peer->Next(100), "");
  EXPECT_EQ(side->Packetizer().sends.load(), writesBefore);
}

// A message is delivered before it is answered with RR: an answer the
// channel sends while handling it leaves first and already acknowledges it,
// and what the message acknowledges of ours is taken once it is handled.
TEST_F(Script, AnswerSentWhileHandlingAMessageLeavesBeforeTheRr)
{
  Start();
  std::atomic<PINDEX> unackedWhileHandling{-1};
  side->onReceive = [&](const std::string& m) {
    unackedWhileHandling = side->Framer().GetUnacknowledgedCount();
    side->Send("re:" + m);
  };
  Connect();
  side->Send("m1");
  EXPECT_EQ(peer->Next(), "I ns=0 nr=0 m1");
  peer->I(0, 1, "p1");  // acknowledges m1
  EXPECT_EQ(peer->Next(), "I ns=1 nr=1 re:p1");
  EXPECT_EQ(peer->Next(), "RR resp nr=1");
  EXPECT_EQ(unackedWhileHandling.load(), 1);
  // m1 is acknowledged after the handling; the answer waits for its own.
  ASSERT_TRUE(WaitFor([&] { return side->Framer().GetUnacknowledgedCount() == 1; }));
  peer->I(1, 2, "p2");
  EXPECT_EQ(peer->Next(), "I ns=2 nr=2 re:p2");
  EXPECT_EQ(peer->Next(), "RR resp nr=2");
  peer->S(FunctionRR, AddressResponse, 3, false);
  ASSERT_TRUE(WaitFor([&] { return side->Framer().GetUnacknowledgedCount() == 0; }));
  EXPECT_EQ(peer->Next(100), "");
  EXPECT_EQ(side->Received(), (Strings{"p1", "p2"}));
}

// A sender may hold a lock of its own that a timer callback takes, while
// the processor deletes the frames the peer acknowledges (whose timers ran).
// Deleting a frame waits for a running timer callback, so it must not
// happen under a lock the sender waits for: the ThreadSanitizer pass reports
// the lock cycle (sender's lock, link mutex, timer pass) if it does.
TEST_F(Script, AcknowledgedFramesGoWithoutALockASenderWaitsFor)
{
  Start();
  Connect();
  testsupport::LockTakingTimer timer;
  ASSERT_TRUE(timer.Fired());
  for (BYTE n = 0; n < 3; ++n) {
    {
      TsaLockGuard lock(timer.senders);
      side->Send("m" + std::to_string(n));
    }
    EXPECT_EQ(peer->Next(), "I ns=" + std::to_string(n) + " nr=0 m" + std::to_string(n));
    peer->S(FunctionRR, AddressResponse, BYTE(n + 1), false);
    ASSERT_TRUE(WaitFor([&] { return side->Framer().GetUnacknowledgedCount() == 0; }));
  }
}

// A throwable escaping the delivery of one message loses that message only.
TEST_F(Script, ThrowingDeliveryIsDroppedAndTheThreadGoesOn)
{
  Start();
  side->onReceive = [](const std::string& m) {
    if (m == "boom")
      throw FCNullPointerReference("test", 1);
    if (m == "bang")
      throw 7;
  };
  Connect();
  peer->I(0, 0, "boom");
  peer->I(1, 0, "bang");
  peer->I(2, 0, "ok");
  for (const char* rr : {"RR resp nr=1", "RR resp nr=2", "RR resp nr=3"})
    EXPECT_EQ(peer->Next(), rr);
  ASSERT_TRUE(WaitFor([&] { return side->ReceivedCount() == 1; }));
  EXPECT_EQ(side->Received(), (Strings{"ok"}));
}
