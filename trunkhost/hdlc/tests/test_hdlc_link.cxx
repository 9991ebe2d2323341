// The trunk host's HDLC link between two of its own sides on the running
// scheduler: set-up, messages both ways, keep-alive, idle cost, loss and
// recovery, link loss, the set-up limit, a throwing receiver, and the frame
// dump at the highest trace level.
#include <testsupport/schedulerThread.h>
#include <testsupport/soapPeers.h>
#include <testsupport/trunkhostLink.h>

#include <trunkhost/message/dataFrameBuilder.h>

#include <basekit/fcThrowable.h>
#include <message/kxMsgChangePassword.h>
#include <message/kxMsgStr.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using testsupport::OnSchedulerThread;
using testsupport::TrunkhostLinkPair;
using testsupport::WaitFor;
using trunkhost::HdlcLinkParameters;

namespace {

class HdlcLink : public testing::Test {
 protected:
  void SetUp() override { testsupport::SchedulerThread::EnsureRunning(); }

  static int Send(testsupport::RecordingConnection& side, const std::string& text)
  {
    int result = 0;
    OnSchedulerThread([&] { result = side.Send(reinterpret_cast<const uint8_t*>(text.data()), int(text.size())); });
    return result;
  }
};

}  // namespace

TEST_F(HdlcLink, SetUpMessagesBothWaysAndKeepAlive)
{
  HdlcLinkParameters p;
  p.keepAliveMs = 100;
  p.inactivityMs = 2000;
  TrunkhostLinkPair link(p);
  link.Open();
  ASSERT_TRUE(link.WaitUp());
  EXPECT_EQ(link.a->connected.load(), 1);
  EXPECT_EQ(link.b->connected.load(), 1);

  std::vector<std::string> fromA, fromB;
  for (int i = 0; i < 50; ++i) {
    fromA.push_back("a" + std::to_string(i));
    fromB.push_back("b" + std::to_string(i) + std::string(size_t(i), '~'));
    EXPECT_EQ(Send(*link.a, fromA.back()), int(fromA.back().size()));
    EXPECT_EQ(Send(*link.b, fromB.back()), int(fromB.back().size()));
  }
  ASSERT_TRUE(WaitFor([&] { return link.b->ReceivedCount() == 50 && link.a->ReceivedCount() == 50; }));
  EXPECT_EQ(link.b->Received(), fromA);
  EXPECT_EQ(link.a->Received(), fromB);

  // Idle: RR commands go out each keep-alive period and the link stays up.
  link.toB->ClearSent();
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  int rrCommands = 0;
  for (const auto& write : link.toB->Sent())
    if (write.size() == 7 && write[1] == 0x01 && write[2] == 0x01)
      ++rrCommands;
  EXPECT_GE(rrCommands, 2);
  EXPECT_TRUE(link.a->IsConnected());
  EXPECT_EQ(link.a->disconnected.load(), 0);
}

// Idle links cost no runs of their actions between keep-alives.
TEST_F(HdlcLink, IdleLinksRunNoActionBetweenKeepAlives)
{
  HdlcLinkParameters p;
  p.keepAliveMs = 10000;
  p.inactivityMs = 20000;
  std::vector<std::unique_ptr<TrunkhostLinkPair>> links;
  for (int i = 0; i < 32; ++i) {
    links.push_back(std::make_unique<TrunkhostLinkPair>(p));
    links.back()->Open();
  }
  for (auto& link : links)
    ASSERT_TRUE(link->WaitUp());
  auto runs = [&] {
    unsigned total = 0;
    OnSchedulerThread([&] {
      for (auto& link : links)
        for (auto* side : {link->a.get(), link->b.get()})
          total += side->Channel()->GetFramer()->GetRunCount() + side->Channel()->GetProcessor()->GetRunCount();
    });
    return total;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const unsigned before = runs();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(runs(), before);
}

// A link that was up and hears nothing for the inactivity time is lost.
TEST_F(HdlcLink, SilentPeerEndsTheLink)
{
  HdlcLinkParameters p;
  p.keepAliveMs = 100;
  p.inactivityMs = 400;
  TrunkhostLinkPair link(p);
  link.Open();
  ASSERT_TRUE(link.WaitUp());
  link.toA->SetSilent(true);
  ASSERT_TRUE(WaitFor([&] { return link.a->disconnected.load() == 1; }));
  EXPECT_FALSE(link.a->IsConnected());
}

// A peer that never answers: the set-up is given up after the set number of
// SABME commands; a link that comes up at the last one is kept.
TEST_F(HdlcLink, SetUpLimit)
{
  HdlcLinkParameters p;
  p.frameTimeoutMs = 40;
  p.setupPeriodMs = 10;
  p.setupAttempts = 4;
  {
    TrunkhostLinkPair link(p);
    link.toB->SetSilent(true);
    link.Open(true, false);
    ASSERT_TRUE(WaitFor([&] { return link.a->setupFailed.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(link.toB->Writes(), 4);
    EXPECT_EQ(link.a->setupFailed.load(), 1);
  }
  {
    TrunkhostLinkPair link(p);
    std::atomic<int> sabmes{0};
    // B (not opened, its processor still answers) hears only the fourth SABME.
    link.toB->SetFilter([&](const std::vector<uint8_t>& w) { return w.size() == 6 && w[2] == 0x7F && ++sabmes < 4; });
    link.Open(true, false);
    ASSERT_TRUE(WaitFor([&] { return link.a->IsConnected(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(link.a->setupFailed.load(), 0);
    EXPECT_TRUE(link.a->IsConnected());
  }
}

// A receiver that throws loses that message only: later messages, in the
// same payload or after it, still arrive, and the link stays up.
TEST_F(HdlcLink, ThrowingReceiverDropsOnlyItsMessage)
{
  testsupport::LogCapture log;
  TrunkhostLinkPair link;
  link.b->onReceive = [](const uint8_t* data, int size) {
    if (std::string(reinterpret_cast<const char*>(data), size_t(size)) == "boom") {
      FCThrowable thrown(__FILE__, __LINE__, "OnReceive");
      thrown << "receiver failed";
      throw thrown;
    }
  };
  link.Open();
  ASSERT_TRUE(link.WaitUp());
  for (const char* text : {"one", "boom", "two"})
    EXPECT_GT(Send(*link.a, text), 0);
  ASSERT_TRUE(WaitFor([&] { return link.b->ReceivedCount() == 2; }));
  EXPECT_EQ(link.b->Received(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(link.b->IsConnected());
  EXPECT_EQ(log.Count("a received message raised a throwable; message dropped"), 1);
}

// At the highest trace level the frames are dumped, but the passwords that
// messages 1000, 1055 and 22022 carry appear in no log line and nothing of
// them reaches standard output.
TEST_F(HdlcLink, SecretsStayOutOfTheLogAtTheHighestTraceLevel)
{
  testsupport::LogCapture log;  // sets its own trace level: raised after it
  const unsigned traceLevel = FCTrace::Instance().GetLevel();
  FCTrace::Instance().SetLevel(0xFFFF);
  testing::internal::CaptureStdout();
  {
    TrunkhostLinkPair link;
    link.Open();
    ASSERT_TRUE(link.WaitUp());
    const IVPAddress panel(1), server(0x7FFFFFFF00000000ull);
    const std::vector<IVP_DataFrame> frames = {
        trunkhost::BuildDataFrame(panel, server, CKxMsgChangePassword("MarkerOld1000", "MarkerNew1000")),
        trunkhost::BuildDataFrame(panel, server, CKxMsgStr(1055, "MarkerPass1055")),
        trunkhost::BuildDataFrame(panel, server, CKxMsgStr(22022, "MarkerPass22022")),
    };
    for (const IVP_DataFrame& frame : frames)
      OnSchedulerThread([&] { EXPECT_GT(link.a->Send(static_cast<const BYTE*>(frame), int(frame.GetSize())), 0); });
    ASSERT_TRUE(WaitFor([&] { return link.b->ReceivedCount() == 3; }));
  }
  const std::string out = testing::internal::GetCapturedStdout();
  FCTrace::Instance().SetLevel(traceLevel);
  ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  const std::string text = log.Text();
  EXPECT_NE(text.find("Frame Dump"), std::string::npos);
  for (const char* marker : {"MarkerOld1000", "MarkerNew1000", "MarkerPass1055", "MarkerPass22022"}) {
    EXPECT_EQ(text.find(marker), std::string::npos) << marker;
    EXPECT_EQ(out.find(marker), std::string::npos) << marker;
  }
  EXPECT_EQ(out.find("0x7e"), std::string::npos);
}
