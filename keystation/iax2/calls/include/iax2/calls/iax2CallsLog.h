// Log macro of the IAX2 call layer: the basekit logger's four-step protocol.
#pragma once

#include <basekit/fcLogger.h>

#define IAXLOG(level, text) FCLOG(level, text)
