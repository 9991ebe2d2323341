// One engine calling itself on loopback UDP: call set-up encrypted and in
// clear, text frames both ways, hang-up, refused and dropped NEWs, a deferred
// answer, a lossy relay, the clock's wrap and the secrecy of the log.
#include "engineHarness.h"

#include <testsupport/udpRelay.h>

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

// A key source may derive the key from the caller's call number, which the
// first frame carries in clear even when encrypted.
TEST_P(IvpLoopback, CandidateKeysAreAskedForWithTheCallersNumber)
{
  Engine engine;
  uint16_t out = 0, in = 0;
  ASSERT_TRUE(engine.Connect(GetParam(), &out, &in));
  ASSERT_FALSE(engine.recorder.keyRequestCallers.empty());
  for (uint16_t caller : engine.recorder.keyRequestCallers)
    EXPECT_EQ(caller, out);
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

TEST(IvpLoopbackAnswer, IncomingCallAnsweredLater)
{
  Engine engine;
  engine.recorder.answerNow = 1;  // the application answers later
  const uint16_t out = engine.Call(engine.Parameters(true));
  ASSERT_TRUE(engine.PumpUntil([&] {
    ivp_processor* in = engine.Other(out);
    return in != nullptr && in->state == IVP_STATE_RINGING && ivp_processor_get(out)->state == IVP_STATE_RINGING;
  }));
  ivp_processor* in = engine.Other(out);
  ivp_processor_answer(in, 1);  // deferred: nothing yet
  engine.Pass(5);
  EXPECT_EQ(in->state, IVP_STATE_RINGING);
  ivp_processor_answer(in, 0);
  ASSERT_TRUE(
      engine.PumpUntil([&] { return in->state == IVP_STATE_UP && ivp_processor_get(out)->state == IVP_STATE_UP; }));
  EXPECT_EQ(engine.recorder.calls[in->callno].connected, 1);
  ivp_processor_answer(in, 0);  // no call waits for an answer any more
  EXPECT_EQ(in->state, IVP_STATE_UP);
}

// Through a relay that drops, duplicates and reorders datagrams both ways,
// calls still come up once and end once on both sides.
TEST(IvpLoopbackLossy, LostAndDuplicatedDatagrams)
{
  Engine engine;
  testsupport::UdpRelay relay(engine.port);
  relay.SetLoss(0.3, 0.2, 0.1);
  for (bool encrypted : {true, false}) {
    engine.recorder.calls.clear();
    const uint16_t out = engine.Call(engine.Parameters(encrypted, relay.Port()));
    ASSERT_NE(out, 0);
    auto pump = [&](const std::function<bool()>& done) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done() && std::chrono::steady_clock::now() < end) {
        Advance(5);
        engine.Pass();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      return done();
    };
    ASSERT_TRUE(pump([&] {
      ivp_processor* o = ivp_processor_get(out);
      ivp_processor* i = engine.Other(out);
      return o != nullptr && i != nullptr && o->state == IVP_STATE_UP && i->state == IVP_STATE_UP;
    }));
    const uint16_t in = engine.Other(out)->callno;
    ASSERT_TRUE(ivp_processor_hangup(ivp_processor_get(out), "Local Disconnect", 0));
    ASSERT_TRUE(pump([&] { return engine.Processors() == 0; }));
    for (uint16_t callno : {out, in}) {
      EXPECT_EQ(engine.recorder.calls[callno].connected, 1) << callno;
      EXPECT_EQ(engine.recorder.calls[callno].disconnected, 1) << callno;
    }
    EXPECT_EQ(ivp_transmitter_pending_count(), 0u);
  }
  EXPECT_GT(relay.dropped.load(), 0);
}

// A call set up just below the wrap of the 32-bit millisecond clock keeps
// working across it: nothing is resent or timed out at the wrap.
TEST(IvpLoopbackClock, CallAcrossThe32BitWrap)
{
  Engine engine;
  UseManualClock((uint64_t(1) << 32) - 1500);
  uint16_t out = 0, in = 0;
  ASSERT_TRUE(engine.Connect(true, &out, &in));
  EXPECT_EQ(ivp_transmitter_pending_count(), 0u);
  engine.Elapse(5000, 10);  // across the wrap
  ASSERT_GT(g_nowUs / 1000, uint64_t(1) << 32);
  EXPECT_EQ(ivp_processor_get(out)->state, IVP_STATE_UP);
  EXPECT_EQ(ivp_processor_get(in)->state, IVP_STATE_UP);
  EXPECT_EQ(engine.recorder.calls[out].disconnected + engine.recorder.calls[in].disconnected, 0);
  // a reliable frame sent across the wrap is acknowledged as usual
  ASSERT_TRUE(ivp_processor_hangup(ivp_processor_get(in), "Local Disconnect", 0));
  ASSERT_TRUE(engine.PumpUntil([&] { return engine.Processors() == 0; }));
  EXPECT_EQ(engine.recorder.calls[out].disconnected, 1);
}

// With every log level on, no key, candidate key, key element or text-frame
// payload reaches the log.
TEST(IvpLoopbackLog, SecretsNeverReachTheLog)
{
  Engine engine;
  LogCapture capture(0xFFFFFFFFu);
  engine.recorder.candidateKeys = {kOtherKey, kKey};
  const std::string payload = "password=letmein";
  for (bool encrypted : {true, false}) {
    uint16_t out = 0, in = 0;
    ASSERT_TRUE(engine.Connect(encrypted, &out, &in));
    ivp_processor_send_data(ivp_processor_get(out), reinterpret_cast<const uint8_t*>(payload.data()),
                            int32_t(payload.size()));
    ASSERT_TRUE(engine.PumpUntil([&] { return engine.recorder.calls[in].data.size() == 1; }));
    ivp_processor_hangup(ivp_processor_get(out), "Local Disconnect", 0);
    ASSERT_TRUE(engine.PumpUntil([&] { return engine.Processors() == 0; }));
  }
  // refusals: a wrong key in clear, an unknown key encrypted, a bad key text
  ivp_call_parameters wrong = engine.Parameters(false);
  const char* const unknown = "ffeeddccbbaa99887766554433221100";
  wrong.key = unknown;
  engine.Call(wrong);
  wrong.encryption = 1;
  engine.Call(wrong);
  wrong.key = "2b7e151628aed2a6abf7158809cf4f3x";
  engine.Call(wrong);
  engine.PumpUntil([&] { return engine.Processors() == 0; });
  const std::string log = capture.Text();
  EXPECT_NE(log.find("Received IVP_NEW"), std::string::npos);  // the log was on
  EXPECT_NE(log.find("Received IVP_DATA_TYPE"), std::string::npos);
  for (const std::string& secret : {std::string(kKey), std::string(kOtherKey), std::string(unknown),
                                    std::string("2b7e151628aed2a6abf7158809cf4f3x"), std::string("2B7E151628AED2A6"),
                                    payload, std::string("letmein")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}
