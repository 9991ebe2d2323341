// Spacing of the audio packets of one direction of a call, summed over a
// statistics interval: average, largest and smallest gap in milliseconds.
// Owns its state and the lock that guards it; safe from any thread.
#pragma once

#include <ptlib/mutex.h>
#include <ptlib/threadsafety.h>

#include <cstdint>

class XambIAX2PacketTiming {
 public:
  // Results (ms) of the last finished interval, and the running sums.
  struct Timing {
    unsigned avgTime = 0, maxTime = 0, minTime = 0;
    uint64_t total = 0;
    unsigned maximum = 0, minimum = 0xFFFFFFFFu;
    PInt64 lastTick = 0;
  };

  // Packets per interval (at least 2); the running sums start again.
  void SetInterval(unsigned packets);
  // One packet at `now` (ms); `first` for the first packet of the call,
  // which only sets the reference. True when it finished an interval.
  bool AddPacket(PInt64 now, bool first);
  Timing Get() const;

 private:
  mutable PMutex mutex;
  Timing timing TSA_GUARDED_BY(mutex);
  unsigned interval TSA_GUARDED_BY(mutex) = 100;
  unsigned count TSA_GUARDED_BY(mutex) = 0;
};
