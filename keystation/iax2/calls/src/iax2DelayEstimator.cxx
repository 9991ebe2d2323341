/*
 * Tracks how unevenly packets arrive and derives from that a jitter target in milliseconds.
 * Observe compares a packet with the one before it, may raise the target, and gathers what
 * LowerIfSettled needs to bring it down after a calm spell. TakeSamples reports and clears
 * statistics kept alongside, which have no influence on the target.
 */
#include <iax2/calls/iax2DelayEstimator.h>

#include <iax2/calls/iax2CallsLog.h>

#include <algorithm>

XambIAX2DelayEstimator::XambIAX2DelayEstimator(const XambIAX2JitterConfig& c) : config(c), target(c.minJitter) {}

void XambIAX2DelayEstimator::Observe(int64_t timestamp, int64_t arrivalTick, uint32_t currentJitter, int64_t now)
{
  if (referenceStamp != 0 && referenceTick != 0) {
    int64_t doubled = 0;
    // A packet older than the reference, or one that arrived before it,
    // gives no sample.
    if (!(timestamp < referenceStamp || arrivalTick < referenceTick)) {
      // Stamps 20 apart with arrivals 35 apart give 15; an early packet counts the same once the
      // sign is dropped.
      int64_t sample = (arrivalTick - referenceTick) + (referenceStamp - timestamp);
      if (sample < 0)
        sample = -sample;
      if (uint64_t(sample) > sampleMax) {
        sampleMax = uint32_t(std::min<int64_t>(sample, UINT32_MAX));
        if (sample > config.traceSampleAboveMs) {
          IAXLOG(8,
                 "         currentElement->tick =  " << arrivalTick << "\n                lastWriteTick = -"
                                                     << referenceTick << "\n           lastWriteTimestamp = +"
                                                     << referenceStamp << "\ncurrentElement->fullTimestamp = -"
                                                     << timestamp);
        }
      }
      sampleSum += uint64_t(sample);
      ++sampleCount;
      doubled = 2 * sample;
    }
    // With raisePercent 80 and currentJitter 100 the limit is 80: a sample of 41 (doubled 82)
    // exceeds it, one of 40 does not.
    if (doubled > int64_t(currentJitter) * config.raisePercent / 100) {
      target = currentJitter;
      RestartSettling(now);
    } else {
      largestDoubled = std::max(largestDoubled, doubled);
      ++settlingSamples;
      if (doubled > int64_t(target) * config.raisePercent / 100)
        target = uint32_t(std::min<int64_t>(doubled * 100 / config.raisePercent, config.maxJitter));
    }
  }
  referenceStamp = timestamp;
  referenceTick = arrivalTick;
}

void XambIAX2DelayEstimator::RestartSettling(int64_t now)
{
  settlingSince = now;
  settlingSamples = 0;
  largestDoubled = 0;
}

void XambIAX2DelayEstimator::LowerIfSettled(int64_t now)
{
  if (now - settlingSince <= config.lowerAfterMs || settlingSamples < config.lowerAfterSamples)
    return;
  // raisePercent must not be zero. With raisePercent 80, largestDoubled 40 and target 200 this
  // gives 50, but the floor of half the target makes it 100, so the target comes down in steps.
  int64_t lowered = largestDoubled * 100 / config.raisePercent;
  lowered = std::max<int64_t>(lowered, target / 2);
  lowered = std::max<int64_t>(lowered, config.minJitter);
  target = uint32_t(lowered);
  RestartSettling(now);
}

unsigned XambIAX2DelayEstimator::AverageMicroseconds() const
{
  // Samples are in milliseconds, so 3 and 4 average to 7 * 1000 / 2 = 3500 microseconds.
  return sampleCount == 0 ? 0 : unsigned(sampleSum * 1000 / sampleCount);
}

void XambIAX2DelayEstimator::TakeSamples(unsigned& averageMicroseconds, unsigned& maximumMilliseconds)
{
  averageMicroseconds = AverageMicroseconds();
  maximumMilliseconds = sampleMax;
  sampleSum = 0;
  sampleCount = 0;
  sampleMax = 0;
}
