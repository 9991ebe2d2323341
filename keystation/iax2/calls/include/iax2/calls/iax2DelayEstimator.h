// The arrival-delay estimator of the jitter buffer. Each packet played is
// compared with the one played before it: how much later (or earlier) it
// arrived than its timestamp says is a jitter sample. The samples make the
// figures the call reports, and move the target delay: a large sample raises
// it at once; after a settled period with enough samples it is lowered
// towards the largest recent sample.
//
// Not synchronised: the jitter buffer's lock guards it.
#pragma once

#include <iax2/calls/iax2JitterConfig.h>

#include <cstdint>

class XambIAX2DelayEstimator {
 public:
  explicit XambIAX2DelayEstimator(const XambIAX2JitterConfig& config);

  // A packet is played. Measures it against the previous one (if any) and
  // makes it the reference for the next; `currentJitter` is the delay the
  // play-out allows now.
  void Observe(int64_t timestamp, int64_t arrivalTick, uint32_t currentJitter, int64_t now);

  // The next packet has nothing to be compared with (a new talk spurt,
  // packets dropped in between).
  void ForgetReference() { referenceStamp = referenceTick = 0; }

  // Starts a new settling period: the target stays until it has passed.
  void RestartSettling(int64_t now);

  // Lowers the target once a settled period with enough samples has passed.
  void LowerIfSettled(int64_t now);

  uint32_t Target() const { return target; }
  void SetTarget(uint32_t t) { target = t; }

  // Average sample in microseconds since the last TakeSamples; 0 without one.
  unsigned AverageMicroseconds() const;
  // Reads the average (us) and the largest sample (ms) and clears both.
  void TakeSamples(unsigned& averageMicroseconds, unsigned& maximumMilliseconds);

 private:
  const XambIAX2JitterConfig config;
  uint32_t target;

  int64_t referenceStamp = 0;  // 0: no reference
  int64_t referenceTick = 0;

  uint64_t sampleSum = 0;
  uint32_t sampleCount = 0;
  uint32_t sampleMax = 0;

  int64_t settlingSince = 0;
  int64_t largestDoubled = 0;  // largest doubled sample of this period
  unsigned settlingSamples = 0;
};
