// Types that appear in the UI interface before the parts that own them
// exist: the result of a server request on the data connection and the
// statistics record of one IAX2 connection.
#pragma once

#include <ptlib/array.h>
#include <ptlib/object.h>

#include <cstdint>

// Result of a server request on the data connection (0 success, 2 failure).
// The data connection class exposes it as its nested ResponseResult type.
enum DataResponseResult : int { RESPONSE_RESULT_SUCCESS = 0, RESPONSE_RESULT_FAILURE = 2 };

// Statistics of one IAX2 connection, handed to the GUI by pointer. All
// fields start at zero.
class DrovetStatistics : public PObject {
 public:
  uint32_t receivedPackets = 0;
  uint32_t sentPackets = 0;
  uint32_t lostFrames = 0;
  uint32_t outOfOrderFrames = 0;
  uint32_t tooLateFrames = 0;
  uint32_t sendIntervalAverage = 0;
  uint32_t sendIntervalMaximum = 0;
  uint32_t sendIntervalMinimum = 0;
  uint32_t receiveIntervalAverage = 0;
  uint32_t receiveIntervalMaximum = 0;
  uint32_t receiveIntervalMinimum = 0;
  uint32_t jitter = 0;
  uint32_t maximumJitter = 0;
  uint32_t gaps = 0;
  uint32_t recoveryRuns = 0;
  uint32_t reserved1 = 0;
  uint32_t recoveredFrames = 0;
  uint32_t reserved2 = 0;
  uint32_t overflowDrops = 0;
  uint32_t spareDrops = 0;
  uint32_t lagTime = 0;
};

// Contact ids on the auto-answer list.
typedef PBaseArray<uint32_t> AutoAnswerContactArray;
