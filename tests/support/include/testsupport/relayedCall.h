#pragma once
// Two call sides on loopback with a relay in front of the callee (which can
// drop, duplicate or hold datagrams) and full-frame retries shortened so a
// test runs in seconds.

#include <testsupport/iax2Loopback.h>

#include <gtest/gtest.h>

#include <memory>

namespace iax2test {

class RelayedCallTest : public ::testing::Test {
 protected:
  // networkTimeout: the network time-out in seconds (full frames are tried
  // one time for every two seconds of it).
  explicit RelayedCallTest(int networkTimeout) : networkTimeout(networkTimeout) {}

  void SetUp() override
  {
    SchedulerThread::EnsureRunning();
    XambIAX2FullFrame::SetRetryDelays(PTimeInterval(100), PTimeInterval(400));
    XambIAX2FullFrame::SetNetworkTimeout(networkTimeout);
    BeforeStart();
    ASSERT_TRUE(caller.Start());
    ASSERT_TRUE(callee.Start());
    callee.iax->SetBuiltInMediaKey(kKey);
    relay = std::make_unique<UdpRelay>(callee.Port());
  }
  void TearDown() override { relay.reset(); }

  // Settings of either side that must be made before its endpoint starts.
  virtual void BeforeStart() {}

  // Places a call through the relay and waits until both ends have it up.
  void Establish(const PString& callString, int waitMs = 5000)
  {
    PString token;
    ASSERT_TRUE(caller.manager.SetUpCall("pc:*", callString, token));
    ASSERT_TRUE(WaitFor([&] { return caller.Established() && callee.Established(); }, waitMs));
    callToken = token;
  }

  // Waits until the caller's call has its data sink and the callee's its
  // data source.
  void WaitForDataStreams()
  {
    auto c = caller.Connection();
    auto r = callee.Connection();
    ASSERT_TRUE(
        WaitFor([&] { return c->GetDataMediaStream(false) != nullptr && r->GetDataMediaStream(true) != nullptr; }));
  }

  const int networkTimeout;
  CallSide caller, callee;
  std::unique_ptr<UdpRelay> relay;
  PString callToken;
};

}  // namespace iax2test
