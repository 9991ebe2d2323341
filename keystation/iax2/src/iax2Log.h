// Logging of the IAX2 stack: every line goes through basekit's logger.
#pragma once

#include <basekit/fcLogger.h>

#define IAX2_LOG(level, text) FCLOG(level, text)

// True when lines of the level are written. A per-frame path asks once and
// passes the answer to IAX2_LOG_IF, so its detail lines cost one check a
// frame when they are off.
#define IAX2_LOG_ON(level) (FCLogger::Instance(0).CanLevelLog(level))
#define IAX2_LOG_IF(on, level, text) \
  do {                               \
    if (on)                          \
      IAX2_LOG(level, text);         \
  } while (0)
