// The echo's queue: when each payload is due (held from its arrival, paced
// after the one before), what a full queue drops, and that closing it ends
// a waiting read.
#include <peers/heldFrameQueue.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using peers::HeldFrameQueue;
using Clock = HeldFrameQueue::Clock;
using std::chrono::milliseconds;

TEST(HeldFrameQueue, EachPayloadIsHeldFromItsArrivalAndPacedAfterThePreviousOne)
{
  struct Case {
    const char* name;
    std::vector<int> arrivals;  // ms
    std::vector<int> due;  // ms
  };
  // Each due time is the arrival plus the 60 ms hold, or later when the previous payload pushes it
  // back, though never past arrival plus 80. In the burst, the second payload comes 18 ms after
  // the first, at 78. The third would be at 96, but it arrived at 2 and is capped at 82.
  const Case cases[] = {
      {"steady packets are each held alone", {0, 20, 40, 60}, {60, 80, 100, 120}},
      {"a burst is spread, no packet held a packet time beyond the hold", {0, 1, 2, 3}, {60, 78, 82, 83}},
      {"a late packet is held from its own arrival", {0, 20, 95, 100}, {60, 80, 155, 173}},
      {"the backlog a burst leaves drains", {0, 1, 20, 40, 60, 80}, {60, 78, 96, 114, 132, 150}},
      {"after a pause the hold starts again", {0, 500}, {60, 560}},
  };
  const Clock::time_point origin = Clock::now() - std::chrono::hours(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new queue for each case, so no due time carries over from the case before.
    HeldFrameQueue queue(milliseconds(60), milliseconds(20));
    ASSERT_EQ(c.arrivals.size(), c.due.size());
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      const uint8_t payload = uint8_t(i);
      EXPECT_EQ(queue.Push(&payload, 1, origin + milliseconds(c.arrivals[i])), origin + milliseconds(c.due[i])) << i;
    }
  }
}

TEST(HeldFrameQueue, PayloadsComeOutWholeAndInOrder)
{
  // With no hold, no pacing and arrivals in the past, every payload is due at once and Pop has
  // nothing to wait for.
  HeldFrameQueue queue(Clock::duration::zero(), Clock::duration::zero());
  // The empty payload must keep its place: Pop returns true for it and hands out zero bytes.
  const std::vector<std::vector<uint8_t>> sent = {{1, 2, 3}, {}, {4}, std::vector<uint8_t>(1400, 9)};
  const Clock::time_point past = Clock::now() - std::chrono::seconds(1);
  for (const auto& payload : sent)
    queue.Push(payload.data(), payload.size(), past);
  for (const auto& payload : sent) {
    std::vector<uint8_t> taken;
    ASSERT_TRUE(queue.Pop(taken));
    EXPECT_EQ(taken, payload);
  }
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(HeldFrameQueue, AFullQueueDropsItsOldestPayload)
{
  HeldFrameQueue queue(Clock::duration::zero(), Clock::duration::zero());
  const Clock::time_point past = Clock::now() - std::chrono::seconds(1);
  // The bytes count up from 0, so two pushes too many cost payloads 0 and 1, and the first one out
  // is 2.
  for (size_t i = 0; i < HeldFrameQueue::kMaxFrames + 2; ++i) {
    const uint8_t payload = uint8_t(i);
    queue.Push(&payload, 1, past);
  }
  EXPECT_EQ(queue.Size(), HeldFrameQueue::kMaxFrames);
  EXPECT_EQ(queue.Dropped(), 2u);
  std::vector<uint8_t> first;
  ASSERT_TRUE(queue.Pop(first));
  EXPECT_EQ(first, std::vector<uint8_t>{2});
}

TEST(HeldFrameQueue, ClosingEndsAWaitingReadAndRefusesMore)
{
  struct Case {
    const char* name;
    bool queued;  // a payload not yet due waits in the queue
  };
  for (const Case c : {Case{"empty", false}, Case{"a payload not yet due", true}}) {
    SCOPED_TRACE(c.name);
    // An hour's hold means that only Close can end the read within the test.
    HeldFrameQueue queue(std::chrono::hours(1), Clock::duration::zero());
    if (c.queued) {
      const uint8_t payload = 1;
      queue.Push(&payload, 1, Clock::now());
    }
    // Starts as true, so the false checked below must come from Pop.
    bool popped = true;
    std::thread reader([&] {
      std::vector<uint8_t> payload;
      popped = queue.Pop(payload);
    });
    // Close may run before or after the reader reaches Pop; the read must end with false in both
    // orders.
    queue.Close();
    reader.join();
    EXPECT_FALSE(popped);
    const uint8_t late = 2;
    // Two hours old against a hold of one hour, this payload would already be due, so a queue that
    // still took it would hand it out below. Size 0 also shows that the payload queued before
    // Close is gone.
    queue.Push(&late, 1, Clock::now() - std::chrono::hours(2));
    EXPECT_EQ(queue.Size(), 0u);
    std::vector<uint8_t> payload;
    EXPECT_FALSE(queue.Pop(payload));
  }
}

}  // namespace
