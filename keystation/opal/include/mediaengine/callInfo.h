// The user data of a media-engine call, passed by pointer through the call
// manager's SetUpCall and the endpoints' MakeConnection.
#pragma once

#include <cstdint>

// The kind of a call, the first 32-bit value of its user data.
enum CallKind : int32_t {
  kServerCall = 0,
  kMatrixCall = 1,
};

struct CallInfo {
  int32_t kind = kServerCall;  // a CallKind
  int32_t networkTimeout = 60;  // no-response time-out of the IAX2 connection, seconds
};
