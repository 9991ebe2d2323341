// The transmitter on a real socket with a small endpoint double: mini frames
// go out on the caller's thread, acknowledgements are sent once, a frame
// that must be acknowledged is resent until its answer arrives.
#include <iax2/calls/iax2Transmit.h>
#include <testsupport/iax2Loopback.h>
#include <ptlib/tsamutex.h>
#include <testsupport/lockTakingTimer.h>

#include <iax2/iax2MiniFrame.h>

#include <gtest/gtest.h>

using namespace iax2test;

namespace {

class Endpoint : public XambIAX2FrameEndpoint {
 public:
  bool ConnectionForFrameIsAlive(const XambIAX2Frame&) override { return true; }
  void WakeTransmitter() override
  {
    if (transmitter != nullptr)
      transmitter->Activate();
  }
  void ClearCallOfExpiredFrame(PUInt64, const PString&) override { ++expired; }
  XambIAX2Transmit* transmitter = nullptr;
  std::atomic<int> expired{0};
};

class TransmitProcessor : public XambIAX2FrameProcessor {
 public:
  TransmitProcessor(Endpoint& ep, WORD port) : endpoint(ep)
  {
    remote.SetRemoteAddress(PIPSocket::Address::GetLoopback());
    remote.SetRemotePort(port);
    remote.SetSourceCallNumber(5);
    remote.SetDestCallNumber(9);
  }
  XambIAX2FrameEndpoint* GetFrameEndpoint() override { return &endpoint; }
  XambIAX2Remote GetRemoteInfo() const override { return remote; }
  PString GetCallToken() const override { return "call"; }
  bool IsCallProcessor() const override { return true; }
  PTimeInterval GetCallStartTick() const override { return PTimeInterval(0); }
  BYTE NextAudioFrameCounter() override { return counter++; }
  BYTE NextVideoFrameCounter() override { return counter++; }
  Endpoint& endpoint;
  XambIAX2Remote remote;
  BYTE counter = 0;
};

class Transmit : public ::testing::Test {
 protected:
  void SetUp() override
  {
    SchedulerThread::EnsureRunning();
    XambIAX2FullFrame::SetRetryDelays(PTimeInterval(100), PTimeInterval(100));
    XambIAX2FullFrame::SetNetworkTimeout(20);
    ASSERT_TRUE(socket.Listen(PIPSocket::Address::GetLoopback(), 0, 0));
    ASSERT_TRUE(peer.Listen(PIPSocket::Address::GetLoopback(), 0, 0));
    transmitter = std::make_unique<XambIAX2Transmit>(endpoint, socket);
    transmitter->Resume();
    endpoint.transmitter = transmitter.get();
    processor = std::make_unique<TransmitProcessor>(endpoint, peer.GetPort());
  }
  void TearDown() override
  {
    endpoint.transmitter = nullptr;
    transmitter.reset();
  }
  // The peer's acknowledgement of frame: same timestamp, its out number =
  // our in number.
  std::unique_ptr<XambIAX2FullFrameProtocol> AckFrom(TransmitProcessor& peerSide, XambIAX2FullFrame* frame)
  {
    auto ack = std::make_unique<XambIAX2FullFrameProtocol>(&peerSide, iax2wire::cmdAck, frame, true);
    ack->GetRemoteInfo().SetRemoteAddress(PIPSocket::Address::GetLoopback());
    ack->GetRemoteInfo().SetRemotePort(peer.GetPort());
    ack->GetRemoteInfo().SetDestCallNumber(5);
    return ack;
  }
  // Datagrams that reach the peer within the time.
  int Count(int milliseconds)
  {
    int n = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
      if (!peer.WaitForRead(20))
        continue;
      uint8_t b[1500];
      PIPSocket::Address from;
      WORD port = 0;
      if (peer.ReadFrom(b, sizeof(b), from, port))
        ++n;
    }
    return n;
  }

  Endpoint endpoint;
  PUDPSocket socket, peer;
  std::unique_ptr<XambIAX2Transmit> transmitter;
  std::unique_ptr<TransmitProcessor> processor;
};

TEST_F(Transmit, MiniFrameIsOnTheWireBeforeSendFrameReturns)
{
  PBYTEArray media(20);
  transmitter->SendFrame(std::make_unique<XambIAX2MiniFrame>(processor.get(), media, true, 1, nullptr, nullptr, 0));
  EXPECT_TRUE(peer.WaitForRead(0));
  EXPECT_EQ(transmitter->GetAckingFramesCount(), 0);
  EXPECT_EQ(transmitter->GetSendNowFramesCount(), 0);
}

TEST_F(Transmit, AcknowledgementIsSentOnceAndNeverKept)
{
  XambIAX2FullFrameProtocol request(processor.get(), iax2wire::cmdPing, true);
  transmitter->SendFrame(
      std::make_unique<XambIAX2FullFrameProtocol>(processor.get(), iax2wire::cmdAck, &request, true));
  EXPECT_EQ(Count(400), 1);
  EXPECT_EQ(transmitter->GetAckingFramesCount(), 0);
}

TEST_F(Transmit, FrameIsResentUntilItsAcknowledgementArrives)
{
  auto* frame = new XambIAX2FullFrameProtocol(processor.get(), iax2wire::cmdLagRq);
  frame->WriteIeAsBinaryData();
  TransmitProcessor peerSide(endpoint, socket.GetPort());
  const auto ack = AckFrom(peerSide, frame);
  transmitter->SendFrame(std::unique_ptr<XambIAX2Frame>(frame));
  EXPECT_GE(Count(450), 2);  // the first send and at least one resend

  transmitter->PurgeMatchingFullFrames(ack.get());
  Count(250);  // whatever was already on its way
  EXPECT_EQ(Count(400), 0);
  EXPECT_TRUE(WaitFor([&] { return transmitter->GetAckingFramesCount() == 0; }));
}

TEST_F(Transmit, FrameWhoseTriesRunOutClearsItsCall)
{
  XambIAX2FullFrame::SetNetworkTimeout(2);  // one try after the first send
  auto* frame = new XambIAX2FullFrameProtocol(processor.get(), iax2wire::cmdHangup);
  frame->WriteIeAsBinaryData();
  transmitter->SendFrame(std::unique_ptr<XambIAX2Frame>(frame));
  EXPECT_TRUE(WaitFor([&] { return endpoint.expired.load() == 1; }, 3000));
  EXPECT_TRUE(WaitFor([&] { return transmitter->GetAckingFramesCount() == 0; }));
}

// A frame is written on its sender's thread, which may hold a lock of its
// own that a timer callback takes; marking the frame answered stops its
// timer, which waits for a running timer callback, so it must not happen
// under a lock the sender waits for: the ThreadSanitizer pass reports the
// lock cycle (sender's lock, sending lock, timer pass) if it does.
TEST_F(Transmit, AnsweredFrameIsMarkedWithoutALockASenderWaitsFor)
{
  testsupport::LockTakingTimer timer;
  ASSERT_TRUE(timer.Fired());

  auto* frame = new XambIAX2FullFrameProtocol(processor.get(), iax2wire::cmdLagRq);
  frame->WriteIeAsBinaryData();
  TransmitProcessor peerSide(endpoint, socket.GetPort());
  const auto ack = AckFrom(peerSide, frame);
  {
    TsaLockGuard lock(timer.senders);
    transmitter->SendFrame(std::unique_ptr<XambIAX2Frame>(frame));
  }
  EXPECT_EQ(transmitter->GetAckingFramesCount(), 1);
  transmitter->PurgeMatchingFullFrames(ack.get());
  EXPECT_TRUE(WaitFor([&] { return transmitter->GetAckingFramesCount() == 0; }));
}

// After Stop nothing takes a frame off the lists again: one handed over
// then is neither written nor kept (the leak check sees a kept one).
TEST_F(Transmit, FullFrameHandedOverAfterStopIsDropped)
{
  transmitter->Stop();
  auto* frame = new XambIAX2FullFrameProtocol(processor.get(), iax2wire::cmdLagRq);
  frame->WriteIeAsBinaryData();
  transmitter->SendFrame(std::unique_ptr<XambIAX2Frame>(frame));
  EXPECT_EQ(Count(200), 0);
  EXPECT_EQ(transmitter->GetAckingFramesCount(), 0);
  EXPECT_EQ(transmitter->GetSendNowFramesCount(), 0);
}

}  // namespace
