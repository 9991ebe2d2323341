// The call table: call numbers, routing of received frames to their call, and
// the processor action that destroys a finished call only while releasable.
#include "engineHarness.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ivptest;

TEST(IvpCallTable, CallNumbersFromTheCursor)
{
  struct Case {
    uint64_t clockMs;
    uint16_t first;
  } starts[] = {{123456789, 6789}, {20000, 1}, {9999, 9999}};
  for (const Case& c : starts) {
    UseManualClock(c.clockMs);
    ivp_processor_table* t = ivp_processor_table_create(IVP_CALL_TABLE_SIZE);
    EXPECT_EQ(ivp_processor_table_cursor(), c.first);
    ivp_processor* a = new_ivp_processor(0);
    ivp_processor* b = new_ivp_processor(0);
    EXPECT_EQ(a->callno, c.first);
    EXPECT_EQ(b->callno, c.first == 9999 ? 1 : c.first + 1);  // 9999 wraps to 1
    EXPECT_EQ(new_ivp_processor(b->callno), nullptr);  // a number in use
    ivp_processor_table_destroy(t);
  }

  // 9998 and 9999 in use, the cursor on 9997: it comes next, then 1
  UseManualClock(9997);
  ivp_processor_table* t = ivp_processor_table_create(IVP_CALL_TABLE_SIZE);
  ASSERT_NE(new_ivp_processor(9998), nullptr);
  ASSERT_NE(new_ivp_processor(9999), nullptr);
  EXPECT_EQ(new_ivp_processor(0)->callno, 9997);
  EXPECT_EQ(ivp_processor_table_cursor(), 1);
  // a number taken by hand under the cursor is passed over
  ASSERT_NE(new_ivp_processor(1), nullptr);
  EXPECT_EQ(new_ivp_processor(0)->callno, 2);

  // a full table: the draw fails, and works again once a number is free
  while (new_ivp_processor(0) != nullptr) {
  }
  EXPECT_EQ(ivp_processor_table_cursor(), 0);
  EXPECT_EQ(new_ivp_processor(0), nullptr);
  destroy_ivp_processor(ivp_processor_get(5000));
  EXPECT_EQ(ivp_processor_get(5000), nullptr);
  ivp_processor* again = new_ivp_processor(0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->callno, 5000);
  EXPECT_EQ(new_ivp_processor(-3), nullptr);
  EXPECT_EQ(new_ivp_processor(10000), nullptr);
  ivp_processor_table_destroy(t);
}

TEST(IvpCallTable, FramesReachTheirCallFromItsPeerOnly)
{
  Engine engine;
  const sockaddr_in peer = Loopback(7001);
  const sockaddr_in otherPort = Loopback(7002);
  // an outgoing call, its peer's call number not yet known
  IVPProcessorAction* action = new IVPProcessorAction(nullptr, 0);
  ivp_processor* p = action->GetProcessor();
  p->remote_address = peer;
  p->state = IVP_STATE_NEW;
  const uint16_t callno = p->callno;

  struct Case {
    const char* what;
    sockaddr_in from;
    uint16_t source;
    uint16_t destination;
    bool queued;
  } cases[] = {
      {"from another port", otherPort, 55, callno, false},
      {"first answer of the peer", peer, 55, callno, true},
      {"the peer under another call number", peer, 56, callno, false},
      {"the peer again", peer, 55, callno, true},
      {"the peer naming no call", peer, 55, 0, true},  // found by its key
  };
  for (const Case& c : cases) {
    const uint32_t queued = p->received->count;
    ivp_frame* f = FrameOf(FullFrame(c.source, c.destination, 10, 1, 1, IVP_TYPE_IAX, IVP_IAX_ACK));
    ivp_processor_dispatch_full_frame(ivp_remote_key(c.from, c.source), f, c.from);
    EXPECT_EQ(p->received->count, queued + (c.queued ? 1 : 0)) << c.what;
    EXPECT_EQ(engine.Processors(), 1) << c.what;
  }
  EXPECT_EQ(p->remote_key, ivp_remote_key(peer, 55));
  EXPECT_EQ(ivp_processor_find_by_remote(ivp_remote_key(peer, 55)), p);
  EXPECT_EQ(ivp_remote_key(peer, 55), (uint64_t(0x7F000001) << 32) | (uint64_t(7001) << 16) | 55u);

  // a stray frame of an unknown peer makes a call that ends in the next passes
  ivp_frame* stray = FrameOf(FullFrame(9, 0, 10, 1, 1, IVP_TYPE_IAX, IVP_IAX_ACK));
  ivp_processor_dispatch_full_frame(ivp_remote_key(otherPort, 9), stray, otherPort);
  EXPECT_EQ(engine.Processors(), 2);
  engine.Pass(3);
  EXPECT_EQ(engine.Processors(), 1);
  EXPECT_NE(ivp_processor_get(callno), nullptr);
}

TEST(IvpCallTable, FinishedCallWaitsUntilReleasable)
{
  Engine engine;
  IVPProcessorAction* action = new IVPProcessorAction(nullptr, 0);
  ivp_processor* p = action->GetProcessor();
  const uint16_t callno = p->callno;
  p->state = IVP_STATE_TERMINATED;
  ivp_processor_set_releasable(p, false);  // the media path holds it
  for (int i = 0; i < 8; ++i) {
    engine.Elapse(250, 50);
    ASSERT_EQ(ivp_processor_get(callno), p) << i;
  }
  std::thread media([p] { ivp_processor_set_releasable(p, true); });  // lets go from its own thread
  media.join();
  engine.Pass(3);
  EXPECT_EQ(ivp_processor_get(callno), p);  // asleep until its next 250 ms check
  engine.Elapse(250, 50);
  EXPECT_EQ(ivp_processor_get(callno), nullptr);
}
