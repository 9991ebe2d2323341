/*
 * These tests run the client singleton with the manager it makes by itself, on the settings the
 * fixture attached. Control goes through Init, which creates the managers, then Start, after which
 * the scheduler polls the audio devices. One test ends with Stop and DeleteInstance, the other
 * with RequestEnd and a bounded wait.
 */
#include "ivpClientFixture.h"

#include <trunkhost/ivp/client/trunkhostIvpClient.h>

#include <trunkhost/ivp/ivpManager.h>
#include <trunkhost/portaudio/portAudioInfoManager.h>
#include <trunkhost/portaudio/trunkhostAudioManager.h>

#include <gtest/gtest.h>

#include <testsupport/waitFor.h>

#include <memory>

namespace {

using testsupport::WaitFor;

using IvpClientTest = ivpclienttest::ClientFixture;

TEST_F(IvpClientTest, RunsTheSchedulerAndPollsTheDevices)
{
  TrunkhostIvpClient& client = TrunkhostIvpClient::Instance();
  client.SetShutdownPauseMs(0);
  client.Init(nullptr, nullptr);
  ASSERT_NE(client.GetAudioManager(), nullptr);  // the file back end
  ASSERT_NE(client.GetIvpManager(), nullptr);
  EXPECT_EQ(client.GetIvpManager()->GetPort(), m_ports.ivp);
  EXPECT_EQ(&IVPManager::Instance(), client.GetIvpManager());

  PortAudioInfoManager& devices = PortAudioInfoManager::Instance();
  // Read before Start, so that a first poll by the new thread cannot slip in ahead of the baseline
  // and leave the wait below with no change to see.
  const int32_t before = devices.GetTransactionNumber();
  client.Start();
  // The refresh action's first run polls at once and finds the file device.
  ASSERT_TRUE(WaitFor([&] { return devices.GetTransactionNumber() != before; }));
  EXPECT_GT(devices.GetNumberOfDevices(devices.GetTransactionNumber()), 0);
  EXPECT_NE(client.AllocateCallNumber(), 0);

  client.Stop();
  TrunkhostIvpClient::DeleteInstance();
  EXPECT_FALSE(TrunkhostIvpClient::HasInstance());
  EXPECT_FALSE(FCScheduler::Instance().IsRunning());
}

TEST_F(IvpClientTest, EndsWithinTheBoundWhenAsked)
{
  TrunkhostIvpClient& client = TrunkhostIvpClient::Instance();
  client.SetShutdownPauseMs(0);
  EXPECT_TRUE(client.WaitForEnd(0));  // never started
  client.Init(nullptr, nullptr);
  client.Start();
  client.RequestEnd();
  // The bound is in milliseconds.
  EXPECT_TRUE(client.WaitForEnd(5000));
  EXPECT_TRUE(client.WaitForEnd(0));  // the end stays seen
}

}  // namespace
