// The jitter buffer's play-out decision over a real store and estimator:
// prebuffering, held talk spurts, packets dropped when the store is deeper
// than the delay, and the delay following the target.
#include <iax2/calls/iax2PlayoutDecision.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int kBytes = 4;  // media of packet n is n in four bytes

// 'p' stores packet n (timestamp step n) arriving at `at`, 's' the same as
// the start of a talk spurt; 'r' reads `n` packets' room at `at` expecting
// `played` ('z' expects silence); 't' sets the estimator's target to n.
struct PlayoutStep {
  char op;
  int n;
  int64_t at = 0;
  std::vector<int> played = {};
};
std::vector<PlayoutStep> Puts(int from, int to, int64_t at)
{
  std::vector<PlayoutStep> steps;
  for (int n = from; n <= to; ++n)
    steps.push_back({'p', n, at});
  return steps;
}
std::vector<PlayoutStep> Join(std::initializer_list<std::vector<PlayoutStep>> parts)
{
  std::vector<PlayoutStep> all;
  for (const auto& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct PlayoutCase {
  const char* name;
  unsigned maxJitter;  // minJitter is 40
  std::vector<PlayoutStep> steps;
  uint32_t current, target;
  bool prebuffering;
  std::vector<int> left;  // packets still stored
};

TEST(PlayoutDecision, Reads)
{
  const PlayoutCase cases[] = {
      {"empty: silence, and the delay takes the target", 200, {{'t', 100}, {'z', 1, 1000}}, 100, 100, true, {}},
      {"prebuffering holds half the delay",
       200,
       {{'p', 1, 1000}, {'z', 1, 1019}, {'r', 1, 1020, {1}}},
       40,
       40,
       false,
       {}},
      {"a full store ends prebuffering at once, cut to the delay",
       40,
       Join({Puts(1, 9, 1000), {{'r', 1, 1000, {7}}}}),
       40,
       40,
       false,
       {8, 9}},
      {"played in timestamp order", 200, {{'p', 2, 1000}, {'p', 1, 1000}, {'r', 2, 1100, {1, 2}}}, 40, 40, false, {}},
      {"a talk spurt is held half the delay",
       200,
       {{'p', 1, 1000}, {'r', 1, 1020, {1}}, {'s', 2, 1020}, {'z', 1, 1039}, {'r', 1, 1040, {2}}},
       40,
       40,
       false,
       {}},
      {"before the first play: cut to the delay",
       200,
       Join({Puts(1, 11, 1000), {{'r', 1, 1100, {9}}}}),
       40,
       40,
       false,
       {10, 11}},
      {"after it: cut to the largest delay, which becomes the delay",
       200,
       Join({{{'p', 1, 1000}, {'r', 1, 1100, {1}}}, Puts(2, 21, 1100), {{'r', 1, 1200, {11}}}}),
       200,
       200,
       false,
       {12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
      {"target below the delay: the newest go",
       200,
       Join({{{'t', 100}, {'z', 1, 900}, {'t', 40}}, Puts(1, 6, 1000), {{'r', 1, 1100, {1}}}}),
       40,
       40,
       false,
       {2, 3}},
      {"a short store lowers the delay, not below the target",
       200,
       Join({{{'t', 100}, {'z', 1, 900}, {'t', 50}}, Puts(1, 3, 1000), {{'r', 1, 1100, {1}}}}),
       50,
       50,
       false,
       {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const XambIAX2JitterConfig config = XambIAX2JitterConfig::Make(40, c.maxJitter, 20, 1);
    XambIAX2PacketStore store(config);
    XambIAX2DelayEstimator estimator(config);
    XambIAX2PlayoutDecision playout(config);
    for (const PlayoutStep& s : c.steps) {
      if (s.op == 'p' || s.op == 's') {
        const uint8_t media[kBytes] = {0, 0, uint8_t(s.n >> 8), uint8_t(s.n)};
        store.Insert(media, unsigned(s.n), s.at, s.op == 's');
      } else if (s.op == 't') {
        estimator.SetTarget(uint32_t(s.n));
      } else {
        std::vector<uint8_t> out(size_t(s.n * kBytes), 0xEE);
        const int written = playout.Read(store, estimator, out, s.at);
        std::vector<int> played;
        for (int i = 0; i + kBytes <= written; i += kBytes)
          played.push_back((out[size_t(i) + 2] << 8) | out[size_t(i) + 3]);
        EXPECT_EQ(played, s.played) << "read at " << s.at;
        if (s.op == 'z') {
          EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0)) << "read at " << s.at;
        }
      }
    }
    EXPECT_EQ(playout.CurrentJitter(), c.current);
    EXPECT_EQ(estimator.Target(), c.target);
    EXPECT_EQ(playout.Prebuffering(), c.prebuffering);
    std::vector<int64_t> left;
    for (int n : c.left)
      left.push_back(int64_t(n) * 20);
    EXPECT_EQ(store.Timestamps(), left);
  }
}

}  // namespace
