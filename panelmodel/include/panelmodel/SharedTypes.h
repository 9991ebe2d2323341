// Types that appear in the UI interface before the parts that own them
// exist: the result of a server request on the data connection and the
// statistics record of one IAX2 connection.
#pragma once

#include <ptlib/array.h>
#include <ptlib/object.h>

#include <atomic>
#include <cstdint>

// Result of a server request on the data connection (0 success, 2 failure).
// The data connection class exposes it as its nested ResponseResult type.
enum DataResponseResult : int { RESPONSE_RESULT_SUCCESS = 0, RESPONSE_RESULT_FAILURE = 2 };

// A counter that one thread refreshes while others read it through a
// pointer: each value is read and written whole, with no ordering between
// values (a reader may see some fields of the next refresh already).
class RelaxedCounter {
 public:
  RelaxedCounter(uint32_t v = 0) : value(v) {}
  RelaxedCounter(const RelaxedCounter& other) : value(other.Load()) {}
  RelaxedCounter& operator=(const RelaxedCounter& other)
  {
    value.store(other.Load(), std::memory_order_relaxed);
    return *this;
  }
  RelaxedCounter& operator=(uint32_t v)
  {
    value.store(v, std::memory_order_relaxed);
    return *this;
  }
  operator uint32_t() const { return Load(); }
  uint32_t Load() const { return value.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> value;
};

// Statistics of one IAX2 connection, handed to the GUI by pointer while the
// call's processor thread refreshes it. All fields start at zero.
class DrovetStatistics : public PObject {
 public:
  RelaxedCounter receivedPackets = 0;
  RelaxedCounter sentPackets = 0;
  RelaxedCounter lostFrames = 0;
  RelaxedCounter outOfOrderFrames = 0;
  RelaxedCounter tooLateFrames = 0;
  RelaxedCounter sendIntervalAverage = 0;
  RelaxedCounter sendIntervalMaximum = 0;
  RelaxedCounter sendIntervalMinimum = 0;
  RelaxedCounter receiveIntervalAverage = 0;
  RelaxedCounter receiveIntervalMaximum = 0;
  RelaxedCounter receiveIntervalMinimum = 0;
  RelaxedCounter jitter = 0;
  RelaxedCounter maximumJitter = 0;
  RelaxedCounter gaps = 0;
  RelaxedCounter recoveryRuns = 0;
  RelaxedCounter reserved1 = 0;
  RelaxedCounter recoveredFrames = 0;
  RelaxedCounter reserved2 = 0;
  RelaxedCounter overflowDrops = 0;
  RelaxedCounter spareDrops = 0;
  RelaxedCounter lagTime = 0;
};

// Contact ids on the auto-answer list.
typedef PBaseArray<uint32_t> AutoAnswerContactArray;
