// The panel data link inside real IAX2 calls on loopback: the data
// connection opens on establishment and closes on release, messages flow
// both ways, and a lost link clears the call.
#include <testsupport/iax2DataLoopback.h>
#include <testsupport/soapPeers.h>

#include <iax2/data/iax2Packetizer.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace iax2test;

namespace {

// Numbered("up", 3) gives up0, up1, up2. The texts are distinct and ordered, so comparing whole
// vectors shows a lost, repeated or reordered message.
std::vector<std::string> Numbered(const char* prefix, int n)
{
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i)
    v.push_back(prefix + std::to_string(i));
  return v;
}

HdlcLinkSettings ShortFrameTimer(int ms = 20)
{
  HdlcLinkSettings s;
  s.frameTimeout = PTimeInterval(ms);
  return s;
}

// Two call sides joined through a UDP relay, so a test can silence or disturb the path while both
// ends keep running. Start returns once both sides report the call established; the HDLC link
// comes up separately, which LinksUp waits for.
struct DataCall : ::testing::Test {
  void Start(const HdlcLinkSettings& callerLink = HdlcLinkSettings(),
             const HdlcLinkSettings& calleeLink = HdlcLinkSettings())
  {
    SchedulerThread::EnsureRunning();
    LocalStream::quiet = true;
    caller = std::make_unique<DataCallSide>(callerLink);
    callee = std::make_unique<DataCallSide>(calleeLink);
    ASSERT_TRUE(caller->Start());
    ASSERT_TRUE(callee->Start());
    // The callee gets the same key that the caller puts in its call string below.
    callee->iax->SetBuiltInMediaKey(kKey);
    relay = std::make_unique<UdpRelay>(callee->Port());
    // The caller dials the relay's port, not the callee's, so its traffic passes through the
    // relay.
    ASSERT_TRUE(caller->manager.SetUpCall("pc:*", CallString(relay->Port(), kKey), token));
    ASSERT_TRUE(WaitFor([&] { return caller->Established() && callee->Established(); }));
  }
  bool LinksUp()
  {
    return WaitFor([&] { return caller->data.HasEvent("connected") && callee->data.HasEvent("connected"); }, 10000);
  }
  void TearDown() override
  {
    relay.reset();
    caller.reset();
    callee.reset();
  }
  std::unique_ptr<DataCallSide> caller, callee;
  std::unique_ptr<UdpRelay> relay;
  PString token;
};

}  // namespace

TEST_F(DataCall, OpensOnEstablishmentCarriesMessagesAndClosesOnRelease)
{
  Start();
  ASSERT_TRUE(LinksUp());
  EXPECT_EQ(caller->data.GetConnectionCount(), 1);
  EXPECT_EQ(callee->data.GetConnectionCount(), 1);
  {
    // A second establishment report changes nothing.
    testsupport::LogCapture log(8);
    // The token is already registered, so OnEstablished returns before it creates anything.
    caller->data.OnEstablished(caller->Connection());
    EXPECT_EQ(log.Count("connection already established."), 1);
    EXPECT_EQ(caller->data.GetConnectionCount(), 1);
  }
  const auto up = Numbered("up", 20), down = Numbered("down", 20);
  // Both directions are sent in turn, so each link carries its own messages while it receives the
  // other side's.
  for (size_t i = 0; i < up.size(); ++i) {
    ASSERT_EQ(caller->Send(up[i]), int(up[i].size()));
    ASSERT_EQ(callee->Send(down[i]), int(down[i].size()));
  }
  ASSERT_TRUE(WaitFor([&] { return callee->data.ReceivedCount() == 20 && caller->data.ReceivedCount() == 20; }));
  EXPECT_EQ(callee->data.Received(), up);
  EXPECT_EQ(caller->data.Received(), down);

  // What one data frame cannot carry is refused before it is queued, by the
  // link and by the stream itself.
  EXPECT_EQ(caller->Send(std::string(1452, 'x')), -1);
  PINDEX written = 0;
  // One byte above the limit, the smallest size that must be refused.
  const std::vector<BYTE> big(XambIAX2FullFrameData::MaxPayloadSize + 1, 0x41);
  EXPECT_FALSE(caller->Connection()->GetDataMediaStreamRef(false)->WriteData(big.data(), PINDEX(big.size()), written));

  // Only the caller clears the call; the callee's data connection has to go through the release
  // that reaches it.
  caller->manager.ClearCall(token);
  EXPECT_TRUE(
      WaitFor([&] { return caller->data.GetConnectionCount() == 0 && callee->data.GetConnectionCount() == 0; }));
  // Exactly one event of each kind is expected, so a repeated disconnect report would fail here.
  EXPECT_EQ(caller->data.Events(), (std::vector<std::string>{"connected", "disconnected"}));
  EXPECT_EQ(callee->data.Events(), (std::vector<std::string>{"connected", "disconnected"}));
  {
    // A release for a call that has no data connection is logged and harmless.
    testsupport::LogCapture log(2);
    // This endpoint has never seen a call. The null release is logged and returns before any
    // lookup.
    Iax2DataEndpoint other;
    other.OnReleased(nullptr);
    EXPECT_EQ(other.GetConnectionCount(), 0);
  }
  // Operations on a released token send nothing and do not fail.
  caller->data.GetContacts(token);
}

TEST_F(DataCall, SilenceClearsTheCallAfterTheNetworkTimeout)
{
  Start();
  ASSERT_TRUE(LinksUp());
  // With a 50 ms idle read time the reads return often during the silence.
  caller->SetIdleReadTime(PTimeInterval(50));
  // Set by token, so it comes after LinksUp, when the caller's connection is registered.
  caller->data.SetNetworkTimeout(caller->Token(), 5);
  testsupport::LogCapture log(8 | 4);
  relay->SetSilent(true);
  ASSERT_TRUE(WaitFor([&] { return caller->data.HasEvent("disconnected"); }, 10000));
  EXPECT_TRUE(WaitFor([&] { return !caller->Established(); }));
  // This text is logged only in the branch that clears the call, so it shows that the link loss
  // ended the call and not the other way round.
  EXPECT_GE(log.Count("Iax2DataConnection::OnDisconnected(): Terminating call with token("), 1);
  EXPECT_GE(log.Count("[HDLC_PROC] Main(): inactive for too long, resetting framer"), 1);
}

TEST_F(DataCall, PeerWithoutDataConnectionIsClearedAfterTheSetUpAttempts)
{
  // Start() is not used here, because makeConnections must be switched off after the callee is
  // built and before the call is set up.
  SchedulerThread::EnsureRunning();
  testsupport::LogCapture log(8);
  // A 5 ms frame timer lets the set-up attempts run out quickly.
  caller = std::make_unique<DataCallSide>(ShortFrameTimer(5));
  callee = std::make_unique<DataCallSide>();
  // The call itself is still answered, but nothing on the callee's side replies to the link
  // set-up.
  callee->data.makeConnections = false;
  ASSERT_TRUE(caller->Start());
  ASSERT_TRUE(callee->Start());
  callee->iax->SetBuiltInMediaKey(kKey);
  relay = std::make_unique<UdpRelay>(callee->Port());
  ASSERT_TRUE(caller->manager.SetUpCall("pc:*", CallString(relay->Port(), kKey), token));
  ASSERT_TRUE(WaitFor([&] { return caller->data.HasEvent("disconnected"); }, 15000));
  EXPECT_TRUE(WaitFor([&] { return caller->manager.WaitForAllCallsCleared(PTimeInterval(0)); }));
  // The link never came up; the release does not report it down again.
  EXPECT_EQ(caller->data.Events(), (std::vector<std::string>{"disconnected"}));
  EXPECT_EQ(log.Count("Max retry of UFRAMES reached"), 1);
  EXPECT_EQ(callee->data.GetConnectionCount(), 0);
}

TEST_F(DataCall, LossyRelayDeliversEveryMessageOnceAndInOrder)
{
  // Both sides use the 20 ms frame timer, so that lost frames are repeated soon and 300 messages
  // each way fit into the wait.
  Start(ShortFrameTimer(), ShortFrameTimer());
  ASSERT_TRUE(LinksUp());
  // Loss starts only after the links are up, so this test covers message transfer and not the link
  // set-up.
  relay->SetLoss(0.2, 0.05, 0.05);
  const auto up = Numbered("up", 300), down = Numbered("down", 300);
  for (size_t i = 0; i < up.size(); ++i) {
    ASSERT_EQ(caller->Send(up[i]), int(up[i].size()));
    ASSERT_EQ(callee->Send(down[i]), int(down[i].size()));
  }
  // The wait uses >= so that a duplicate pushing the count past 300 still ends it; the vector
  // comparisons below then report the duplicate.
  ASSERT_TRUE(
      WaitFor([&] { return callee->data.ReceivedCount() >= 300 && caller->data.ReceivedCount() >= 300; }, 120000))
      << callee->data.ReceivedCount() << " " << caller->data.ReceivedCount();
  EXPECT_EQ(callee->data.Received(), up);
  EXPECT_EQ(caller->data.Received(), down);
  // Proves that the relay really dropped something; without it the test could pass on an
  // undisturbed path.
  EXPECT_GT(relay->dropped.load(), 0);
}
