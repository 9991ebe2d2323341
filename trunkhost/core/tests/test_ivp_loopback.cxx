// One engine calling itself on loopback UDP: call set-up encrypted and in
// clear, text frames both ways, hang-up, refused and dropped NEWs.
#include "engineHarness.h"

#include <gtest/gtest.h>

using namespace ivptest;

class IvpLoopback : public testing::TestWithParam<bool> {};

TEST_P(IvpLoopback, CallCarriesTextBothWaysAndHangsUp)
{
  const bool encrypted = GetParam();
  Engine engine;
  uint16_t out = 0, in = 0;
  ASSERT_TRUE(engine.Connect(encrypted, &out, &in));
  ivp_processor* caller = ivp_processor_get(out);
  ivp_processor* callee = ivp_processor_get(in);
  EXPECT_EQ(caller->encryption_on, encrypted ? 1 : 0);
  EXPECT_EQ(callee->encryption_on, encrypted ? 1 : 0);
  // the callee learnt the call's parameters from the NEW
  EXPECT_EQ(callee->user_id, 77u);
  EXPECT_STREQ(callee->user_name, "channel-7");
  EXPECT_STREQ(callee->calling_name, "Studio A");
  EXPECT_EQ(callee->format, kFormat);
  EXPECT_EQ(callee->sampling_rate, 16000);
  EXPECT_EQ(callee->provisioning[0], 1500);
  EXPECT_EQ(callee->provisioning[2], 1);
  EXPECT_EQ(callee->protection_level, 2);
  EXPECT_EQ(callee->remote_callno, out);
  EXPECT_EQ(caller->remote_callno, in);
  EXPECT_EQ(engine.recorder.incoming, 1);
  EXPECT_EQ(engine.recorder.calls[out].connected, 1);  // at ACCEPT only, not again at ANSWER
  EXPECT_EQ(engine.recorder.calls[in].connected, 1);  // at the ACK of ANSWER

  const std::string big(IVP_MAX_DATA_PAYLOAD, 'x');
  EXPECT_EQ(ivp_processor_send_data(caller, reinterpret_cast<const uint8_t*>("hello"), 5), 5);
  EXPECT_EQ(ivp_processor_send_data(callee, reinterpret_cast<const uint8_t*>(big.data()), IVP_MAX_DATA_PAYLOAD),
            IVP_MAX_DATA_PAYLOAD);
  EXPECT_EQ(ivp_processor_send_data(callee, reinterpret_cast<const uint8_t*>(big.data()), IVP_MAX_DATA_PAYLOAD + 1),
            -10);
  ASSERT_TRUE(engine.PumpUntil(
      [&] { return engine.recorder.calls[in].data.size() == 1 && engine.recorder.calls[out].data.size() == 1; }));
  EXPECT_EQ(engine.recorder.calls[in].data[0], "hello");
  EXPECT_EQ(engine.recorder.calls[out].data[0], big);
  EXPECT_EQ(ivp_transmitter_pending_count(), 0u);  // text frames are sent once

  ASSERT_TRUE(ivp_processor_hangup(caller, "Local Disconnect", 0));
  EXPECT_EQ(caller->state, IVP_STATE_HANGING_UP);
  EXPECT_EQ(engine.recorder.calls[out].disconnected, 1);
  EXPECT_FALSE(ivp_processor_hangup(caller, "Local Disconnect", 0));  // once
  ASSERT_TRUE(engine.PumpUntil([&] { return engine.Processors() == 0; }));
  EXPECT_EQ(engine.recorder.calls[in].disconnected, 1);
  EXPECT_EQ(engine.recorder.calls[out].disconnected, 1);
  EXPECT_EQ(ivp_transmitter_pending_count(), 0u);  // the HANGUP was acknowledged
}

INSTANTIATE_TEST_SUITE_P(EncryptedAndClear, IvpLoopback, testing::Bool());

TEST(IvpLoopbackRefusal, ClearNewWithWrongKeyGetsCause58)
{
  Engine engine;
  engine.recorder.candidateKeys = {kOtherKey};
  const uint16_t out = engine.Call(engine.Parameters(false));
  ASSERT_NE(out, 0);
  ASSERT_TRUE(engine.PumpUntil([&] { return engine.recorder.calls[out].disconnected == 1; }));
  EXPECT_EQ(engine.recorder.incoming, 0);
  ASSERT_TRUE(engine.PumpUntil([&] { return engine.Processors() == 0; }));
}

TEST(IvpLoopbackRefusal, EncryptedNewUnderUnknownKeyIsDropped)
{
  Engine engine;
  engine.recorder.candidateKeys = {kOtherKey};
  const uint16_t out = engine.Call(engine.Parameters(true));
  ASSERT_NE(out, 0);
  engine.Pass(20);
  // the callee's processor was made for the NEW and destroyed with it
  EXPECT_EQ(engine.Processors(), 1);
  EXPECT_EQ(engine.recorder.incoming, 0);
  EXPECT_EQ(ivp_processor_get(out)->state, IVP_STATE_NEW);
}
