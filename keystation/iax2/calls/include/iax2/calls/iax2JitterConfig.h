// The settings and fixed rules of an IAX2 call's jitter buffer, in one
// record shared by its packet store, delay estimator and play-out decision.
// Delays and times are milliseconds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

struct XambIAX2JitterConfig {
  unsigned minJitter = 0;  // the delay never set below this
  unsigned maxJitter = 0;  // nor above this; at least minJitter
  unsigned frameTime = 20;  // play time of one timestamp step; at least 1
  unsigned framesPerPacket = 1;  // kept for reports

  // Frames (by counter) kept to rebuild lost ones from later frames'
  // redundancy: with two blocks, frame N is rebuilt at the latest from frame
  // N + 4, which a window of 5 still holds. Bounded by maxRecoveryWindow.
  int recoveryWindow = 5;
  static constexpr int maxRecoveryWindow = 8;

  // The store holds maxJitter / msPerStoredPacket + 1 packets; a write
  // beyond that is an overrun.
  unsigned msPerStoredPacket = 5;
  // Consecutive overruns that each drop the oldest packet; the next one
  // empties the store.
  unsigned overrunsBeforeReset = 20;
  // Stored audio per packet; longer media is cut to this.
  size_t maxPayload = 1500;

  // A doubled jitter sample above this share of a delay raises it; a raised
  // target is the sample divided by this share.
  int64_t raisePercent = 80;
  // The target is lowered when this much time and this many samples have
  // passed since its last change.
  int64_t lowerAfterMs = 5000;
  unsigned lowerAfterSamples = 50;
  // Samples above this get a detailed trace line.
  int64_t traceSampleAboveMs = 50000;

  // 16-bit timestamps: a step this far ahead after a wrap is a late frame
  // from before the wrap; a step back by less than lateSteps is a late frame,
  // by more a wrap.
  int wrapAheadSteps = 61440;
  int lateSteps = 4095;

  // The configured values with their bounds applied.
  static XambIAX2JitterConfig Make(unsigned minJitter, unsigned maxJitter, unsigned frameTime, unsigned framesPerPacket)
  {
    XambIAX2JitterConfig c;
    c.minJitter = minJitter;
    c.maxJitter = std::max(maxJitter, minJitter);
    c.frameTime = frameTime == 0 ? 1 : frameTime;
    c.framesPerPacket = framesPerPacket;
    return c;
  }

  unsigned MaxPackets() const { return maxJitter / std::max(msPerStoredPacket, 1u) + 1; }
};
