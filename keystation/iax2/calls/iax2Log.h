// Log macro of the IAX2 call layer: the basekit logger's four-step protocol
// (FCLOG) when the logger is part of the build, nothing otherwise.
#pragma once

#if __has_include(<basekit/fcLogger.h>)
#include <basekit/fcLogger.h>
#define IAXLOG(level, text) FCLOG(level, text)
#else
#define IAXLOG(level, text)                                                                        \
    do {                                                                                           \
    } while (0)
#endif
