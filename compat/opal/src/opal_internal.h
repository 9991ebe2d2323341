// Private helpers of the opal library.
#pragma once

#include <ptlib/mutex.h>

#if __has_include(<ptlib/trace.h>)
#include <ptlib/trace.h>
#endif
#ifndef PTRACE
#define PTRACE(level, args) \
  do {                      \
  } while (0)
#endif

// Guards every link between a media stream and a patch (a stream's patch
// pointer and the patch's sink list membership). Taken before a patch's own
// lock, never after it.
PMutex& OpalPatchLinkMutex();
