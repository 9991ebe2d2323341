// The user data of a media-engine call, passed by pointer through the call
// manager's SetUpCall and the endpoints' MakeConnection.
#pragma once

#include <cstdint>

struct CallInfo {
  int32_t kind = 0;  // 0 server call, 1 matrix call
  int32_t networkTimeout = 60;  // no-response time-out of the IAX2 connection, seconds
};
