// The jitter buffer's arrival-delay estimator: samples from consecutive
// packets, the target raised at once and lowered after a settled period.
#include <iax2/calls/iax2DelayEstimator.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// One step: a packet played (stamp, arrival) while the delay is `current`;
// 'f' forgets the reference, 'l' lowers if settled, 't' sets the target.
struct Step {
  char op;
  int64_t stamp = 0, arrival = 0;
  // Two uses by op: for 'o' it is the delay in force when the packet plays, for 't' it carries the
  // new target.
  uint32_t current = 0;
  int64_t now = 0;
};
// The arrival also serves as the time of the observation. The default delay of 100 puts the 80 %
// mark at 80, so doubled samples up to 40 ms stay within it.
Step Play(int64_t stamp, int64_t arrival, uint32_t current = 100)
{
  return {'o', stamp, arrival, current, arrival};
}
Step Forget()
{
  return {'f'};
}
Step Lower(int64_t now)
{
  return {'l', 0, 0, 0, now};
}
Step Target(uint32_t t)
{
  return {'t', 0, 0, t};
}

// `count` packets on time, 20 ms apart, from `start`.
std::vector<Step> Steady(int count, int64_t start)
{
  std::vector<Step> steps;
  // The first packet only sets the reference, so count packets give count - 1 samples, all zero.
  // The table relies on this: 51 packets make the 50 samples that allow lowering, 50 packets make
  // 49 and the target is kept.
  for (int i = 0; i < count; ++i)
    steps.push_back(Play(20 + 20 * i, start + 20 * i));
  return steps;
}

// Takes the steps by value and returns the extended copy, so that a table row can be written as
// one expression.
std::vector<Step> Then(std::vector<Step> steps, std::initializer_list<Step> more)
{
  steps.insert(steps.end(), more);
  return steps;
}

struct EstimatorCase {
  const char* name;
  std::vector<Step> steps;
  uint32_t target;
  // The average is cut to whole microseconds: 50 zero samples and one of 80 ms give 80000 / 51 =
  // 1568.
  unsigned averageMicroseconds, maximumMilliseconds;
};

// A sample is the difference between the arrival gap and the stamp gap. Stamps 20 and 40 arriving
// at 1000 and 1050 give 50 - 20 = 30 ms, and 2 * 30 / 0.8 = 75 is the target. In the row that ends
// at 125, the late packet is played at a delay of 1000 so that its doubled sample of 100 stays
// below 80 % and does not restart the period.
TEST(DelayEstimator, Samples)
{
  // minJitter 40, maxJitter 200; a doubled sample above 80 % moves a delay.
  const EstimatorCase cases[] = {
      {"first packet has nothing to compare with", {Play(20, 1000)}, 40, 0, 0},
      {"on time: a zero sample", {Play(20, 1000), Play(40, 1020)}, 40, 0, 0},
      {"30 ms late raises the target to 60 / 80 %", {Play(20, 1000), Play(40, 1050)}, 75, 30000, 30},
      {"early counts as much as late", {Play(20, 1000), Play(60, 1010)}, 75, 30000, 30},
      {"above 80 % of the delay: the delay is the target", {Play(20, 1000), Play(40, 1050, 60)}, 60, 30000, 30},
      {"raised no further than maxJitter", {Play(20, 1000), Play(40, 1200, 1000)}, 200, 180000, 180},
      {"older than the reference: no sample", {Play(40, 1000), Play(20, 1100)}, 40, 0, 0},
      {"arrived before the reference: no sample", {Play(20, 1000), Play(40, 990)}, 40, 0, 0},
      {"forgotten reference: no sample", {Play(20, 1000), Forget(), Play(40, 1050)}, 40, 0, 0},
      {"average over the samples", {Play(20, 1000), Play(40, 1030), Play(60, 1050)}, 40, 5000, 10},
      {"settled with enough samples: lowered to half", Then(Steady(51, 1000), {Target(200), Lower(5001)}), 100, 0, 0},
      {"lowered no further than minJitter", Then(Steady(51, 1000), {Target(60), Lower(5001)}), 40, 0, 0},
      {"lowered to the largest sample / 80 %",
       Then(Steady(50, 1000), {Play(1020, 2050, 1000), Target(200), Lower(5001)}), 125, 1000, 50},
      {"too few samples: kept", Then(Steady(50, 1000), {Target(200), Lower(5001)}), 200, 0, 0},
      {"a large sample restarts the period", Then(Steady(51, 1000), {Play(1040, 2100), Target(200), Lower(5001)}), 200,
       1568, 80},
      {"too soon: kept", Then(Steady(51, 1000), {Target(200), Lower(5000)}), 200, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new estimator for each case, so no reference, target or sample carries over.
    XambIAX2DelayEstimator estimator(XambIAX2JitterConfig::Make(40, 200, 20, 1));
    for (const Step& s : c.steps) {
      switch (s.op) {
        case 'o':
          estimator.Observe(s.stamp, s.arrival, s.current, s.now);
          break;
        case 'f':
          estimator.ForgetReference();
          break;
        case 'l':
          estimator.LowerIfSettled(s.now);
          break;
        case 't':
          estimator.SetTarget(s.current);
          break;
      }
    }
    EXPECT_EQ(estimator.Target(), c.target);
    // Read before TakeSamples, which clears what it hands out.
    EXPECT_EQ(estimator.AverageMicroseconds(), c.averageMicroseconds);
    // Start at 1 so that an expected 0 must have been written by the call.
    unsigned average = 1, maximum = 1;
    estimator.TakeSamples(average, maximum);
    EXPECT_EQ(average, c.averageMicroseconds);
    EXPECT_EQ(maximum, c.maximumMilliseconds);
    // A second take with no packet in between must find nothing left.
    estimator.TakeSamples(average, maximum);
    EXPECT_EQ(average, 0u);
    EXPECT_EQ(maximum, 0u);
  }
}

}  // namespace
