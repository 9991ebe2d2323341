// The panel data channel over a real IVP call on loopback: link set-up,
// messages both ways, keep-alive, loss through a relay, link loss and the
// set-up limit hanging the call up with reason 21, sends from another
// thread, and a connection kept by a holder after its call was released.
#include "ivpDataCall.h"

#include <trunkhost/ivp/data/ivpDataChannel.h>
#include <trunkhost/message/dataFrameBuilder.h>
#include <trunkhost/message/kxMsg1x8.h>

#include <message/kxMsgStr.h>
#include <testsupport/soapPeers.h>
#include <testsupport/udpRelay.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using ivpdata::DataCall;
using testsupport::WaitFor;

namespace {

std::string FrameText(uint64_t value)
{
  const IVP_DataFrame frame =
      trunkhost::BuildDataFrame(IVPAddress(1), IVPAddress(0x7FFFFFFF00000000ull), trunkhost::CKxMsg1x8(21020, value));
  return std::string(reinterpret_cast<const char*>(static_cast<const BYTE*>(frame)), size_t(frame.GetSize()));
}

int Send(trunkhost::CDataEndPoint& endpoint, uint16_t token, const std::string& bytes)
{
  return endpoint.Send(token, reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
}

trunkhost::HdlcLinkParameters Short()
{
  trunkhost::HdlcLinkParameters p;
  p.keepAliveMs = 200;
  p.inactivityMs = 3000;
  p.frameTimeoutMs = 100;
  p.setupPeriodMs = 20;
  return p;
}

}  // namespace

TEST_F(DataCall, LinkUpMessagesBothWaysAndKeepAlive)
{
  Start(Short());
  IVPConnection* out = Call();
  ASSERT_NE(out, nullptr);
  const uint16_t a = out->GetCallNumber();
  ASSERT_TRUE(WaitFor([&] { return data->endpoint.IsUp(a); }));
  const uint16_t b = AnsweringToken(out);
  ASSERT_NE(b, 0);
  ASSERT_TRUE(WaitFor([&] { return data->endpoint.IsUp(b); }));

  std::vector<std::string> toB, toA;
  for (uint64_t i = 0; i < 40; ++i) {
    toB.push_back(FrameText(i));
    toA.push_back(FrameText(1000 + i));
    EXPECT_EQ(Send(data->endpoint, a, toB.back()), int(toB.back().size()));
    EXPECT_EQ(Send(data->endpoint, b, toA.back()), int(toA.back().size()));
  }
  ASSERT_TRUE(
      WaitFor([&] { return data->endpoint.Received(b).size() == 40 && data->endpoint.Received(a).size() == 40; }));
  EXPECT_EQ(data->endpoint.Received(b), toB);
  EXPECT_EQ(data->endpoint.Received(a), toA);

  // Idle for several keep-alive periods: the link and the call stay up.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(data->Timeouts(a) + data->Timeouts(b), 0);
  EXPECT_FALSE(data->Released(a));
  EXPECT_EQ(manager->GetConnectionCount(), 2u);
}

// Through a relay that loses a fifth of the datagrams each way, and
// duplicates and reorders some, once both links are up: every message
// arrives once and in order.
TEST_F(DataCall, MessagesSurviveLossDuplicationAndReordering)
{
  trunkhost::HdlcLinkParameters p = Short();
  p.inactivityMs = 20000;
  Start(p);
  testsupport::UdpRelay relay(manager->GetPort());
  IVPConnection* out = Call(relay.Port());
  ASSERT_NE(out, nullptr);
  const uint16_t a = out->GetCallNumber();
  ASSERT_TRUE(WaitFor([&] { return data->endpoint.IsUp(a); }));
  const uint16_t b = AnsweringToken(out);
  ASSERT_TRUE(WaitFor([&] { return data->endpoint.IsUp(b); }));
  relay.SetLoss(0.2, 0.05, 0.05);

  constexpr int kCount = 300;
  std::vector<std::string> toB, toA;
  for (int i = 0; i < kCount; ++i) {
    toB.push_back(FrameText(uint64_t(i)));
    toA.push_back(FrameText(uint64_t(100000 + i)));
    ASSERT_GT(Send(data->endpoint, a, toB.back()), 0);
    ASSERT_GT(Send(data->endpoint, b, toA.back()), 0);
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        return data->endpoint.Received(b).size() >= size_t(kCount) &&
            data->endpoint.Received(a).size() >= size_t(kCount);
      },
      60000));
  EXPECT_EQ(data->endpoint.Received(b), toB);
  EXPECT_EQ(data->endpoint.Received(a), toA);
  EXPECT_GT(relay.dropped.load(), 0);
  relay.SetLoss(0, 0, 0);
}

// The link was up; the answering end still answers IVP frames but its HDLC
// side says nothing more: the calling end hangs the call up, reason 21.
TEST_F(DataCall, SilentHdlcPeerHangsTheCallUp)
{
  Start(Short());
  data->networkTimeoutSeconds = 1;  // through the endpoint, as the manager does
  data->answeringKeepAliveSeconds = 3600;
  IVPConnection* out = Call();
  const uint16_t a = out->GetCallNumber();
  ASSERT_TRUE(WaitFor([&] { return data->endpoint.IsUp(a); }));
  const uint16_t b = AnsweringToken(out);
  ASSERT_TRUE(WaitFor([&] { return data->endpoint.IsUp(b); }));
  OnIvpThread([&] { manager->FindConnectionByCallNumber(b)->ClearDataProcessor(); });

  ASSERT_TRUE(WaitFor([&] { return data->Released(a); }, 10000));
  EXPECT_EQ(data->Timeouts(a), 1);
}

// Nobody answers SABME: the calling end gives up after the set number and
// hangs the call up, reason 21.
TEST_F(DataCall, UnansweredSetUpHangsTheCallUp)
{
  trunkhost::HdlcLinkParameters p = Short();
  p.setupAttempts = 6;
  p.frameTimeoutMs = 50;
  Start(p);
  data->answerWithData = false;
  IVPConnection* out = Call();
  const uint16_t a = out->GetCallNumber();
  ASSERT_TRUE(WaitFor([&] { return data->Released(a); }, 10000));
  EXPECT_EQ(data->Timeouts(a), 1);
  EXPECT_FALSE(data->endpoint.IsUp(a));
}

// Messages sent from another thread while the IVP thread sends too.
TEST_F(DataCall, SendFromAnotherThreadWhileMessagesFlow)
{
  Start(Short());
  IVPConnection* out = Call();
  const uint16_t a = out->GetCallNumber();
  ASSERT_TRUE(WaitFor([&] { return data->endpoint.IsUp(a); }));
  const uint16_t b = AnsweringToken(out);
  ASSERT_TRUE(WaitFor([&] { return data->endpoint.IsUp(b); }));

  constexpr int kEach = 100;
  std::thread sender([&] {
    for (int i = 0; i < kEach; ++i)
      EXPECT_GT(Send(data->endpoint, a, FrameText(uint64_t(i))), 0);
  });
  for (int i = 0; i < kEach; ++i)
    OnIvpThread([&] { EXPECT_GT(Send(data->endpoint, b, FrameText(uint64_t(i))), 0); });
  sender.join();
  ASSERT_TRUE(WaitFor(
      [&] {
        return data->endpoint.Received(b).size() == size_t(kEach) && data->endpoint.Received(a).size() == size_t(kEach);
      },
      20000));
}

// A holder keeps the calling end's connection while its call is released:
// the channel is taken apart at once, the holder finds no channel and no
// call, and the released engines and their timers reach nothing.
TEST_F(DataCall, ReleasedWhileAnotherHolderKeepsTheConnection)
{
  trunkhost::HdlcLinkParameters p = Short();
  p.frameTimeoutMs = 30;
  Start(p);
  IVPConnection* out = Call();
  const uint16_t a = out->GetCallNumber();
  ASSERT_TRUE(WaitFor([&] { return data->endpoint.IsUp(a); }));
  const uint16_t b = AnsweringToken(out);
  PSafePtr<trunkhost::CDataConnection> held = data->endpoint.GetConnectionWithLock(a, PSafeReference);
  ASSERT_NE(held, nullptr);
  auto* ivp = dynamic_cast<trunkhost::IvpDataConnection*>(static_cast<trunkhost::CDataConnection*>(held));
  ASSERT_NE(ivp, nullptr);

  // Frames in flight with their timers running when the call goes.
  OnIvpThread([&] { manager->FindConnectionByCallNumber(b)->ClearDataProcessor(); });
  for (int i = 0; i < 5; ++i)
    EXPECT_GT(Send(data->endpoint, a, FrameText(uint64_t(i))), 0);
  EXPECT_TRUE(manager->HangUpConnection(out));
  ASSERT_TRUE(WaitFor([&] { return data->Released(a); }, 10000));

  EXPECT_EQ(data->endpoint.GetConnectionWithLock(a), nullptr);
  EXPECT_EQ(data->endpoint.DownCount(a), 1);  // reported, not hung up again
  EXPECT_EQ(data->Timeouts(a), 0);
  EXPECT_EQ(ivp->GetChannel(), nullptr);
  EXPECT_EQ(ivp->GetIVPConnection(), nullptr);
  const std::string bytes = FrameText(9);
  EXPECT_EQ(ivp->Send(reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size())), 0);
  // Timers that were due would fire now; the engines are gone or detached.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  OnIvpThread([] {});
  held.SetNULL();
  data->endpoint.DeleteRemovedConnections();
}

// Establishing the same call twice keeps one connection; releasing a call
// that never had one removes nothing.
TEST_F(DataCall, EndpointEdgeCases)
{
  Start(Short());
  data->answerWithData = false;
  IVPConnection* out = Call();
  const uint16_t a = out->GetCallNumber();
  ASSERT_TRUE(WaitFor([&] { return data->endpoint.HasConnection(a); }));
  const uint16_t b = AnsweringToken(out);
  testsupport::LogCapture log;
  OnIvpThread([&] {
    data->endpoint.OnEstablished(out);
    data->endpoint.OnReleased(manager->FindConnectionByCallNumber(b));
  });
  EXPECT_EQ(log.Count("IvpDataEndpoint::OnEstablished(): connection already established."), 1);
  EXPECT_EQ(log.Count("IvpDataEndpoint: OnReleased Completed"), 1);
  EXPECT_TRUE(data->endpoint.HasConnection(a));
  EXPECT_EQ(data->endpoint.CreateConnection(5, nullptr), nullptr);
}
