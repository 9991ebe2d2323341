// Fixed loss patterns through a call's received audio path (the sender's
// redundancy history, the receiver's parse, the jitter buffer's recovery
// and play-out, read every frame time): which frames play, byte for byte,
// and in time.
#include <testsupport/recoveryRun.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using iax2test::RecoveryRunResult;
using iax2test::RecoveryRunSettings;

constexpr int N = 40;  // the first lost frame of each pattern

std::set<int> Missing(const RecoveryRunResult& r)
{
  std::set<int> missing;
  for (int n = 0; n < r.Frames(); ++n)
    if (!r.playedInTime[size_t(n)])
      missing.insert(n);
  return missing;
}

}  // namespace

// With two redundancy blocks frame n carries n-1 ^ n-2 and n-2 ^ n-4, so a
// lost frame comes back from a frame at most four places later, or
// through a partner at most four places earlier: a window of five frames
// holds both. Four in a row leave the oldest of them with no partner.
TEST(Iax2LossPatterns, FramesThatRedundancyCarriesPlayInTime)
{
  const struct {
    const char* name;
    std::set<int> lost;
    std::set<int> missing;  // not played in time
    uint8_t firstCounter = 0;
    uint16_t firstStamp = 0;
  } cases[] = {
      {"nothing lost", {}, {}},
      {"one", {N}, {}},
      {"two in a row", {N, N + 1}, {}},
      {"N, N+1 lost, N+2 kept, N+3 lost", {N, N + 1, N + 3}, {}},
      {"three in a row", {N, N + 1, N + 2}, {}},
      {"four in a row", {N, N + 1, N + 2, N + 3}, {N}},
      {"every other frame", {N, N + 2, N + 4}, {}},
      {"across the 8-bit counter wrap", {N, N + 1, N + 3}, {}, uint8_t(256 - N - 1)},
      {"across the 16-bit timestamp wrap", {N, N + 1, N + 3}, {}, 0, uint16_t(65536 - N - 2)},
      {"three in a row across the timestamp wrap", {N - 1, N, N + 1}, {}, 0, uint16_t(65536 - N)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryRunSettings s;
    s.frames = 2 * N;
    s.lost = [&](int n) { return c.lost.count(n) != 0; };
    s.firstCounter = c.firstCounter;
    s.firstStamp = c.firstStamp;
    const RecoveryRunResult r = iax2test::RunRecovery(s);
    EXPECT_EQ(r.mismatched, 0);
    EXPECT_EQ(Missing(r), c.missing);
    EXPECT_EQ(int(r.played.size()), r.Frames() - int(c.missing.size()));
  }
}

// The window the buffer is built with decides what comes back: four frames
// cannot hold the partner that "N, N+1 lost, N+2 kept, N+3 lost" needs.
TEST(Iax2LossPatterns, AWindowOfFourForgetsThePartnerFourPlacesAway)
{
  RecoveryRunSettings s;
  s.frames = 2 * N;
  s.lost = [](int n) { return n == N || n == N + 1 || n == N + 3; };
  s.window = 4;
  const RecoveryRunResult narrow = iax2test::RunRecovery(s);
  EXPECT_FALSE(Missing(narrow).empty());
  s.window = 5;
  EXPECT_TRUE(Missing(iax2test::RunRecovery(s)).empty());
}
