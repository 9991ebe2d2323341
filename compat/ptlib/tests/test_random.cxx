// PRandom: seeded sequences repeat, ranges hold their bounds, and the shared
// generator can be used from several threads at once.
#include <ptlib/random.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

TEST(PRandomTest, SameSeedGivesSameSequenceAndOtherSeedDiffers)
{
  PRandom a(1234);
  PRandom b(1234);
  PRandom c(4321);
  std::vector<unsigned> va, vb, vc;
  for (int i = 0; i < 16; ++i) {
    va.push_back(a.Generate());
    vb.push_back(b.Generate());
    vc.push_back(c.Generate());
  }
  EXPECT_EQ(va, vb);
  EXPECT_NE(va, vc);
  a.SetSeed(1234);
  EXPECT_EQ(a.Generate(), va[0]);
}

TEST(PRandomTest, RangesIncludeBothBoundsAndNothingOutside)
{
  PRandom r(7);
  std::set<unsigned> seen;
  for (int i = 0; i < 2000; ++i) {
    unsigned n = r.Generate(3u, 6u);
    ASSERT_GE(n, 3u);
    ASSERT_LE(n, 6u);
    seen.insert(n);
    unsigned m = r.Generate(6u, 3u);  // reversed bounds
    ASSERT_GE(m, 3u);
    ASSERT_LE(m, 6u);
    ASSERT_LE(PRandom::Number(2u), 2u);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(r.Generate(5u, 5u), 5u);
  // The full range does not overflow.
  (void)PRandom::Number(0u, 0xFFFFFFFFu);
}

TEST(PRandomTest, SharedGeneratorFromSeveralThreads)
{
  std::vector<std::thread> threads;
  std::vector<std::set<unsigned>> drawn(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &drawn] {
      for (int i = 0; i < 500; ++i)
        drawn[t].insert(PRandom::Number());
    });
  }
  for (auto& th : threads)
    th.join();
  std::set<unsigned> all;
  for (auto& s : drawn)
    all.insert(s.begin(), s.end());
  // 2000 draws of 32 bits: practically no repeats.
  EXPECT_GT(all.size(), 1990u);
}
