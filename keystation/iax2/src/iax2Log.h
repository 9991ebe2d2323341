// Logging of the IAX2 stack: every line goes through basekit's logger.
#pragma once

#include <basekit/fcLogger.h>

#define IAX2_LOG(level, text) FCLOG(level, text)
