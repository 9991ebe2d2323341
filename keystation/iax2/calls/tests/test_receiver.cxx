// The receiver on a real socket with an endpoint double: datagrams with a
// readable header are handed over with their arrival time, short ones are
// dropped, a held receiver drops everything, and a socket that keeps failing
// ends the thread by itself.
#include <iax2/calls/iax2Receiver.h>
#include <testsupport/iax2Loopback.h>

#include <gtest/gtest.h>

using namespace iax2test;

namespace {

// Counts the frames handed over and gives fixed answers to everything else. The counters are
// atomic because the receiver's thread raises them while the test's thread polls them.
class Host : public XambIAX2ProcessorHost {
 public:
  bool ConnectionForFrameIsAlive(const XambIAX2Frame&) override { return true; }
  void WakeTransmitter() override {}
  void ClearCallOfExpiredFrame(PUInt64, const PString&) override {}
  XambIAX2Transmit* GetTransmitter() override { return nullptr; }
  PString GetLocalUserName() const override { return "xambiax2"; }
  PString GetLocalNumber() const override { return "1234"; }
  PString GetPassword() const override { return PString(); }
  int NewIncomingCallNumber() override { return 0x4001; }
  bool IsLiveCallPeer(const PIPSocket::Address&, WORD) override { return false; }
  void IncomingEthernetFrame(std::unique_ptr<XambIAX2Frame> frame) override
  {
    // Timestamps are in microseconds, so a frame counts as fresh when it was created less than two
    // seconds ago and not in the future.
    const PInt64 age = PTime().GetTimestamp() - frame->GetCreationTime().GetTimestamp();
    if (age >= 0 && age < 2000000)
      ++fresh;
    // Raised last: a test that sees the awaited number of frames can then rely on `fresh` being up
    // to date too.
    ++frames;
  }
  std::atomic<int> frames{0};
  std::atomic<int> fresh{0};
};

TEST(Receiver, HandsOverFramesAndDropsShortDatagrams)
{
  Host host;
  PUDPSocket socket, sender;
  // Port 0 lets the system choose a free port, which the senders below ask for with GetPort.
  ASSERT_TRUE(socket.Listen(PIPSocket::Address::GetAny(), 0, 0));
  ASSERT_TRUE(sender.Listen(PIPSocket::Address::GetLoopback(), 0, 0));
  {
    XambIAX2Receiver receiver(host, socket);
    receiver.Resume();
    const uint8_t shortOne[3] = {0x80, 1, 0};
    const uint8_t ping[14] = {0x80, 1, 0, 0, 0x80, 1, 0, 0, 0, 5, 0, 0, 6, 2};
    const uint8_t mini[11] = {0, 5, 1, 0, 4, 0, 1, 9, 9, 9, 9};
    // The short datagram goes first, so it is ahead of the two good ones in the socket's queue.
    sender.WriteTo(shortOne, sizeof(shortOne), PIPSocket::Address::GetLoopback(), socket.GetPort());
    sender.WriteTo(ping, sizeof(ping), PIPSocket::Address::GetLoopback(), socket.GetPort());
    sender.WriteTo(mini, sizeof(mini), PIPSocket::Address::GetLoopback(), socket.GetPort());
    ASSERT_TRUE(WaitFor([&] { return host.frames.load() == 2; }));
  }  // the destructor wakes the blocked read and joins
  // Read again after the join, when the thread can no longer change the counts.
  EXPECT_EQ(host.frames.load(), 2);
  EXPECT_EQ(host.fresh.load(), 2);
}

TEST(Receiver, HeldReceiverDropsWhatTheSocketBringsUntilReleased)
{
  Host host;
  PUDPSocket socket, sender;
  ASSERT_TRUE(socket.Listen(PIPSocket::Address::GetAny(), 0, 0));
  ASSERT_TRUE(sender.Listen(PIPSocket::Address::GetLoopback(), 0, 0));
  const uint8_t ping[14] = {0x80, 1, 0, 0, 0x80, 1, 0, 0, 0, 5, 0, 0, 6, 2};
  XambIAX2Receiver receiver(host, socket);
  // Set before the thread starts, so that no datagram can be read while the receiver is not yet
  // held.
  receiver.SetHeld(true);
  receiver.Resume();
  sender.WriteTo(ping, sizeof(ping), PIPSocket::Address::GetLoopback(), socket.GetPort());
  // The count of drops proves that the datagram was read; without this wait, zero frames could
  // just mean that it had not arrived yet.
  ASSERT_TRUE(WaitFor([&] { return receiver.GetHeldDrops() == 1; }));
  EXPECT_EQ(host.frames.load(), 0);

  receiver.SetHeld(false);
  sender.WriteTo(ping, sizeof(ping), PIPSocket::Address::GetLoopback(), socket.GetPort());
  ASSERT_TRUE(WaitFor([&] { return host.frames.load() == 1; }));
  // Still one: the second datagram was not dropped, and the single frame above shows that the
  // first was not kept for later.
  EXPECT_EQ(receiver.GetHeldDrops(), 1u);
}

TEST(Receiver, SocketThatKeepsFailingEndsTheThread)
{
  Host host;
  PUDPSocket socket;
  ASSERT_TRUE(socket.Listen(PIPSocket::Address::GetLoopback(), 0, 0));
  // Set on the class and not on one receiver, so it is in place before the thread runs.
  XambIAX2Receiver::SetFailurePause(PTimeInterval(1));
  XambIAX2Receiver receiver(host, socket);
  receiver.Resume();
  socket.Close();  // every read from now on fails
  // Five seconds is only the upper limit; the wait returns as soon as the thread has ended.
  EXPECT_TRUE(receiver.WaitForTermination(PTimeInterval(5000)));
}

}  // namespace
