// The frame pool (global pool, private pools per thread, reference counts,
// histories) and the frame list.
#include "engineHarness.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

int32_t GlobalCount()
{
  return ivp_frame_manager_get_stats().global_count;
}

int32_t ThreadCount()
{
  return ivp_frame_manager_get_stats().thread_count;
}

// Runs f on a new thread (whose private pool starts empty) and waits for it.
template <class F>
void OnFreshThread(F f)
{
  std::thread t(f);
  t.join();
}

}  // namespace

TEST(IvpFramePool, PrivatePoolsMoveFramesInBlocksAndHandThemBackAtThreadEnd)
{
  ivp_frame_manager_create();
  const int32_t start = GlobalCount();
  ASSERT_GE(start, 60);
  const int32_t pools = ivp_frame_manager_get_stats().thread_pools;
  OnFreshThread([&] {
    std::vector<ivp_frame*> frames;
    for (int i = 0; i < 16; ++i)
      frames.push_back(new_ivp_frame(100));
    // the first allocation drew 15 frames, the 16th another 15
    EXPECT_EQ(GlobalCount(), start - 30);
    EXPECT_EQ(ThreadCount(), 14);
    EXPECT_EQ(ivp_frame_location_count(100), 16);
    for (int i = 0; i < 30; ++i)
      frames.push_back(new_ivp_frame(101));
    const int32_t global = GlobalCount();
    int moves = 0;
    for (ivp_frame* f : frames) {
      const int32_t before = ThreadCount();
      EXPECT_EQ(destroy_ivp_frame(f, 501), 0);
      if (before > IVP_FRAME_POOL_HIGH) {
        // a pool holding 36 hands 15 back: 21 left, plus the released frame
        EXPECT_EQ(before, 36);
        EXPECT_EQ(ThreadCount(), 22);
        ++moves;
      } else {
        EXPECT_EQ(ThreadCount(), before + 1);
      }
    }
    EXPECT_EQ(moves, 2);
    EXPECT_EQ(GlobalCount(), global + 30);
    EXPECT_EQ(ivp_frame_location_count(100), 0);
    EXPECT_EQ(ivp_frame_manager_get_stats().thread_pools, pools + 1);
  });
  // the ended thread's frames are back in the global pool
  EXPECT_EQ(GlobalCount(), start);
  EXPECT_EQ(ivp_frame_manager_get_stats().thread_pools, pools);
}

TEST(IvpFramePool, EmptyGlobalPoolMakesFramesAndReportsRarely)
{
  ivp_frame_manager_create();
  if (ivp_frame_manager_get_stats().frames_made != IVP_FRAME_POOL_START)
    GTEST_SKIP() << "the pool ran dry before in this process: the report's rhythm started then";
  std::vector<ivp_frame*> frames;
  int32_t exhaustions = 0;
  while (exhaustions < 450) {
    ivp_frame* f = new_ivp_frame(102);
    ASSERT_NE(f, nullptr);
    frames.push_back(f);
    const ivp_frame_manager_stats s = ivp_frame_manager_get_stats();
    exhaustions = s.frames_made - IVP_FRAME_POOL_START;
    // the first exhaustion is reported, then every 201st
    const int32_t expected = exhaustions == 0 ? 0 : 1 + (exhaustions - 1) / 201;
    ASSERT_EQ(s.exhaustion_reports, expected) << exhaustions;
  }
  EXPECT_EQ(ivp_frame_manager_get_stats().exhaustion_reports, 3);
  for (ivp_frame* f : frames)
    destroy_ivp_frame(f, 502);
}

TEST(IvpFramePool, ReferencesAndHistory)
{
  ivp_frame* f = new_ivp_frame(103);
  ASSERT_EQ(f->access_count.load(), 1);
  ivp_frame_increase_access_count(f, 104);
  EXPECT_EQ(destroy_ivp_frame(f, 505), 1);  // one reference left
  const int32_t pooled = ThreadCount();
  EXPECT_EQ(destroy_ivp_frame(f, 506), 0);
  EXPECT_EQ(ThreadCount(), pooled + 1);  // back in this thread's pool

  ivptest::LogCapture capture(1u);
  print_ivp_frame_tracking_history(f);
  const std::string log = capture.Text();
  // newest first, releases negated
  const size_t newest = log.find("#0: -506");
  const size_t next = log.find("#1: -505");
  const size_t added = log.find("#2: 104");
  const size_t made = log.find("#3: 103");
  ASSERT_NE(newest, std::string::npos) << log;
  EXPECT_LT(newest, next);
  EXPECT_LT(next, added);
  EXPECT_LT(added, made);
  EXPECT_NE(log.find("(#0 is latest)"), std::string::npos);
}

TEST(IvpFramePool, ReferenceCountErrorsAreFatalInTestBuilds)
{
#ifdef NDEBUG
  GTEST_SKIP() << "release builds log the fault and stop the operation";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ivp_frame* f = new_ivp_frame(105);
        destroy_ivp_frame(f, 507);
        destroy_ivp_frame(f, 508);
      },
      "");
  EXPECT_DEATH(
      {
        ivp_frame* f = new_ivp_frame(105);
        destroy_ivp_frame(f, 507);
        ivp_frame_increase_access_count(f, 106);
      },
      "");
#endif
}

TEST(IvpFrameList, OperationsAndCursor)
{
  ivp_frame_list* list = ivp_frame_list_create();
  ivp_frame* f[6];
  for (int i = 0; i < 6; ++i) {
    f[i] = new_ivp_frame(107);
    EXPECT_EQ(ivp_frame_list_append(list, f[i]), i);
  }
  EXPECT_EQ(ivp_frame_list_append(list, f[2]), -1);  // already in a list
  EXPECT_EQ(list->cursor, f[5]);
  // get by index from the nearest end or the cursor
  for (int index : {0, 5, 3, 2, 4, 1, 3})
    EXPECT_EQ(ivp_frame_list_get(list, index), f[index]) << index;
  EXPECT_EQ(ivp_frame_list_get(list, 6), nullptr);
  EXPECT_EQ(ivp_frame_list_get(list, -1), nullptr);
  // remove: the cursor moves to the frame before
  ASSERT_TRUE(ivp_frame_list_remove(list, f[3]));
  EXPECT_EQ(list->cursor, f[2]);
  EXPECT_EQ(list->cursor_index, 2);
  EXPECT_FALSE(ivp_frame_list_remove(list, f[3]));  // no longer in it
  EXPECT_EQ(ivp_frame_list_get(list, 3), f[4]);
  EXPECT_EQ(ivp_frame_list_take(list, 0), f[0]);  // the oldest
  EXPECT_EQ(list->cursor_index, IVP_FRAME_LIST_NO_CURSOR);
  EXPECT_EQ(list->count, 4u);
  // walk: next from an unset cursor starts at the head, past the tail ends
  std::vector<ivp_frame*> walked;
  for (ivp_frame* x = ivp_frame_list_next(list); x != nullptr; x = ivp_frame_list_next(list))
    walked.push_back(x);
  EXPECT_EQ(walked, (std::vector<ivp_frame*>{f[1], f[2], f[4], f[5]}));
  EXPECT_EQ(list->cursor_index, IVP_FRAME_LIST_NO_CURSOR);
  EXPECT_EQ(ivp_frame_list_first(list), f[1]);
  EXPECT_EQ(ivp_frame_list_get(list, 3), f[5]);
  EXPECT_EQ(ivp_frame_list_get(list, 2), f[4]);
  destroy_ivp_frame(f[0], 509);
  destroy_ivp_frame(f[3], 509);
  ivp_frame_list_release(list, 510);  // releases the four still in it
  EXPECT_EQ(ivp_frame_location_count(107), 0);
}
