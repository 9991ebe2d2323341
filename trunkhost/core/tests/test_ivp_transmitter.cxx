// The transmitter: acknowledgement matching, the retransmission schedule with
// its time-outs (also across the wrap of the 32-bit millisecond clock), and a
// silent peer that never acknowledges.
#include "engineHarness.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ivptest;

namespace {

// One datagram the peer saw, at engine time.
struct Seen {
  uint64_t ms;
  uint8_t type;
  uint8_t subclass;
  bool resent;
  std::vector<uint8_t> bytes;
};

void Collect(int fd, std::vector<Seen>& seen)
{
  std::vector<uint8_t> bytes;
  while (ReadFrom(fd, bytes, 0))
    seen.push_back({g_nowUs / 1000, bytes[12], bytes[13], (bytes[2] & 0x80) != 0, bytes});
}

ivp_frame* Received(const ivp_processor* p, std::vector<uint8_t> bytes)
{
  ivp_frame* f = FrameOf(bytes);
  f->callno = p->callno;
  return f;
}

}  // namespace

TEST(IvpTransmitter, AcknowledgementMatching)
{
  Engine engine;
  uint16_t peerPort = 0;
  const int peer = LoopbackSocket(&peerPort);
  ivp_processor* p = new_ivp_processor(0);
  ivp_processor* other = new_ivp_processor(0);
  for (ivp_processor* x : {p, other}) {
    x->remote_address = Loopback(peerPort);
    x->remote_callno = 50;
  }
  auto sent = [&](ivp_processor* x, uint8_t type, uint8_t subclass) {
    ivp_frame* f = ivp_build_full_frame(x, type, subclass);
    const uint32_t ts = f->timestamp;
    const uint8_t iseq = f->in_seqno;
    ivp_transmitter_queue(f);
    engine.Pass();
    return std::make_pair(ts, iseq);
  };
  const auto ringing = sent(p, IVP_TYPE_CONTROL, IVP_CONTROL_RINGING);
  Advance(5);
  sent(p, IVP_TYPE_IAX, IVP_IAX_NEW);
  Advance(5);
  sent(p, IVP_TYPE_IAX, IVP_IAX_ACCEPT);
  Advance(5);
  const auto ping = sent(p, IVP_TYPE_IAX, IVP_IAX_PING);
  Advance(5);
  const auto hangup = sent(p, IVP_TYPE_IAX, IVP_IAX_HANGUP);
  sent(other, IVP_TYPE_IAX, IVP_IAX_ACCEPT);
  ASSERT_EQ(ivp_transmitter_pending_count(), 6u);

  struct Case {
    const char* what;
    std::vector<uint8_t> received;
    int result;
    uint32_t pendingAfter;
  } cases[] = {
      {"a text frame is no IAX frame", FullFrame(50, p->callno, 1, 0, 0, IVP_TYPE_TEXT, 1), -2, 6},
      {"an ACK of the RINGING (type 4) gives 0",
       FullFrame(50, p->callno, ringing.first, ringing.second, 0, IVP_TYPE_IAX, IVP_IAX_ACK), 0, 5},
      {"an ACK with another timestamp matches nothing; any IAX frame retires the NEW",
       FullFrame(50, p->callno, 999999, ringing.second, 0, IVP_TYPE_IAX, IVP_IAX_ACK), -1, 4},
      {"a PONG answers the PING of its timestamp",
       FullFrame(50, p->callno, ping.first, 0, 0, IVP_TYPE_IAX, IVP_IAX_PONG), IVP_IAX_PING, 3},
      {"a HANGUP acknowledges the ACCEPT", FullFrame(50, p->callno, 1, 0, 0, IVP_TYPE_IAX, IVP_IAX_HANGUP),
       IVP_IAX_ACCEPT, 2},
      {"the ACK of our HANGUP", FullFrame(50, p->callno, hangup.first, hangup.second, 0, IVP_TYPE_IAX, IVP_IAX_ACK),
       IVP_IAX_HANGUP, 1},
  };
  for (const Case& c : cases) {
    ivp_frame* r = Received(p, c.received);
    EXPECT_EQ(ivp_transmitter_match_ack(r), c.result) << c.what;
    EXPECT_EQ(ivp_transmitter_pending_count(), c.pendingAfter) << c.what;
    destroy_ivp_frame(r, 600);
  }
  // the other call's ACCEPT is still there, and goes with its call
  destroy_ivp_processor(other);
  EXPECT_EQ(ivp_transmitter_pending_count(), 0u);
  destroy_ivp_processor(p);
  ::close(peer);
}

class IvpSilentPeer : public testing::TestWithParam<uint64_t> {};

// A call to a peer that never answers, started at a given clock (also just
// below the wrap of the 32-bit millisecond clock): the NEW is resent after
// about 200 ms, 1000 ms and then every 2000 ms, 20 times, and times out at
// about 39 s; the call then hangs up, and its HANGUP, resent as often and
// never acknowledged, ends the call at about 41 s later without a second one.
TEST_P(IvpSilentPeer, RetransmitsOnScheduleAndEndsTheCall)
{
  Engine engine;
  UseManualClock(GetParam());
  uint16_t peerPort = 0;
  const int peer = LoopbackSocket(&peerPort);
  const uint16_t callno = engine.Call(engine.Parameters(false, peerPort));
  ASSERT_NE(callno, 0);
  std::vector<Seen> seen;
  uint64_t disconnectedAt = 0;
  const uint64_t start = g_nowUs / 1000;
  constexpr uint64_t kStep = 10;
  while (ivp_processor_get(callno) != nullptr && g_nowUs / 1000 - start < 100000) {
    engine.Pass();
    Collect(peer, seen);
    if (disconnectedAt == 0 && engine.recorder.calls[callno].disconnected > 0)
      disconnectedAt = g_nowUs / 1000 - start;
    Advance(kStep);
  }
  const uint64_t endedAt = g_nowUs / 1000 - start;
  ASSERT_EQ(ivp_processor_get(callno), nullptr);
  ASSERT_EQ(seen.size(), 42u);
  std::vector<uint64_t> expected = {0, 200, 1000};
  while (expected.size() < 21)
    expected.push_back(expected.back() + 2000);
  for (size_t i = 0; i < 21; ++i) {
    const Seen& s = seen[i];
    EXPECT_EQ(s.subclass, IVP_IAX_NEW) << i;
    EXPECT_EQ(s.resent, i > 0) << i;
    // the scheduler's step delays each resend a little, and the delays add up
    EXPECT_GE(s.ms - start, expected[i]) << i;
    EXPECT_LE(s.ms - start, expected[i] + kStep * (i + 1)) << i;
    // a resend is the stored frame again, with the retransmission flag
    std::vector<uint8_t> first = seen[0].bytes;
    first[2] |= 0x80;
    if (i > 0) {
      EXPECT_EQ(s.bytes, first) << i;
    }
  }
  EXPECT_NEAR(double(disconnectedAt), 39000.0, 400.0);
  EXPECT_EQ(engine.recorder.calls[callno].disconnected, 1);
  for (size_t i = 21; i < 42; ++i) {
    EXPECT_EQ(seen[i].type, IVP_TYPE_IAX);
    EXPECT_EQ(seen[i].subclass, IVP_IAX_HANGUP) << i;
    EXPECT_EQ(seen[i].resent, i > 21) << i;  // one HANGUP and its resends
  }
  EXPECT_NEAR(double(endedAt), 39000.0 + 41000.0, 800.0);
  EXPECT_EQ(ivp_transmitter_pending_count(), 0u);
  ::close(peer);
}

INSTANTIATE_TEST_SUITE_P(Clocks, IvpSilentPeer, testing::Values(uint64_t(5000000), (uint64_t(1) << 32) - 30000));
