// The play-out decision of the jitter buffer: on each read it decides whether
// stored audio may play yet (prebuffering, the start of a talk spurt), which
// packets play, and which are dropped because the store holds more than the
// allowed delay. It owns that delay (the current jitter), moving it towards
// the estimator's target.
//
// Not synchronised: the jitter buffer's lock guards it.
#pragma once

#include <iax2/calls/iax2DelayEstimator.h>
#include <iax2/calls/iax2JitterConfig.h>
#include <iax2/calls/iax2PacketStore.h>

#include <cstdint>
#include <span>

class XambIAX2PlayoutDecision {
 public:
  explicit XambIAX2PlayoutDecision(const XambIAX2JitterConfig& config);

  // Fills `out` with the packets that play now and answers the bytes
  // written; the rest of `out` is left as it was. When nothing may play yet
  // all of `out` is zeroed and the answer is 0.
  int Read(XambIAX2PacketStore& store, XambIAX2DelayEstimator& estimator, std::span<uint8_t> out, int64_t now);

  void StartPrebuffering() { prebuffering = true; }
  bool Prebuffering() const { return prebuffering; }
  uint32_t CurrentJitter() const { return currentJitter; }

 private:
  // Whether the oldest packet may play now.
  bool MayPlay(const XambIAX2PacketStore& store, XambIAX2DelayEstimator& estimator, int64_t now);
  // The first packet of a read is further behind the newest than the delay
  // allows: drops packets from the oldest on and answers the one to play.
  XambIAX2PacketStore::Packet DropTooOld(XambIAX2PacketStore& store, XambIAX2DelayEstimator& estimator,
                                         XambIAX2PacketStore::Packet packet, int64_t newestStamp, int framesNeeded);
  // The target is below the delay: drops the newest packets that lie beyond
  // the target from `stamp`, and takes the target as the delay.
  void ReduceToTarget(XambIAX2PacketStore& store, XambIAX2DelayEstimator& estimator, int64_t stamp, int framesNeeded);

  const XambIAX2JitterConfig config;
  uint32_t currentJitter;
  bool prebuffering = true;
  bool firstWriteDone = false;
};
