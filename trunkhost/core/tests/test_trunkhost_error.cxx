// Recorded device errors, their queue and the device-list status.
#include <trunkhost/trunkhostError.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(TrunkhostErrorTest, CreateKeepsTheValuesAndTheTime)
{
  // Taken on both sides of Create, so the recorded time can be checked as a range without a fake
  // clock.
  const PTime before;
  // The detail has its top bit set to show that it comes back unsigned and whole.
  std::unique_ptr<TrunkhostError> error(TrunkhostError::Create(12, 21, 46, 0xFFFFFFF0u));
  const PTime after;
  EXPECT_EQ(error->GetSource(), 12u);
  EXPECT_EQ(error->GetArea(), 21u);
  EXPECT_EQ(error->GetCode(), 46u);
  EXPECT_EQ(error->GetDetail(), 0xFFFFFFF0u);
  EXPECT_TRUE(error->HasCode());
  EXPECT_GE(error->GetTime().GetTimestamp(), before.GetTimestamp());
  EXPECT_LE(error->GetTime().GetTimestamp(), after.GetTimestamp());
  // A code of 0 means there is none, even though the detail is 7.
  std::unique_ptr<TrunkhostError> none(TrunkhostError::Create(12, 3, 0, 7));
  EXPECT_FALSE(none->HasCode());
}

TEST(TrunkhostErrorTest, QueueIsFirstInFirstOutAndOwnsWhatItHolds)
{
  std::unique_ptr<TrunkhostErrorQueue> queue(TrunkhostErrorQueue::Create());
  EXPECT_TRUE(queue->IsEmpty());
  EXPECT_EQ(queue->Dequeue(), nullptr);
  // A null error is dropped rather than queued, so a null from Dequeue can only mean that the
  // queue is empty.
  queue->Enqueue(nullptr);
  EXPECT_EQ(queue->GetSize(), 0);
  for (uint32_t i = 1; i <= 3; ++i)
    queue->Enqueue(TrunkhostError::Create(12, 10, i, 0));
  EXPECT_EQ(queue->GetSize(), 3);
  // Dequeue hands ownership to the caller, hence the unique_ptr; errors still queued belong to the
  // queue.
  std::unique_ptr<TrunkhostError> first(queue->Dequeue());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetCode(), 1u);
  EXPECT_EQ(queue->GetSize(), 2);
  EXPECT_FALSE(queue->IsEmpty());
  // The two left are deleted with the queue (the sanitizer build checks it).
}

TEST(TrunkhostErrorTest, StatusIsAPlainValue)
{
  const TrunkhostAudioDeviceConfigStatus initial;
  EXPECT_FALSE(initial.errorOccurred);
  EXPECT_FALSE(initial.statusChanged);
  EXPECT_EQ(initial.transactionNumber, 0);
  TrunkhostAudioDeviceConfigStatus status(true, true, 112);
  TrunkhostAudioDeviceConfigStatus copy = status;
  // Changed after the copy was made, to show that the two share nothing.
  status.statusChanged = false;
  EXPECT_TRUE(copy.statusChanged);
  EXPECT_EQ(copy.transactionNumber, 112);
}

}  // namespace
