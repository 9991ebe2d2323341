// Private helpers of the opal library.
#pragma once

#include <ptlib/mutex.h>

#include <ptlib/trace.h>

// Guards every link between a media stream and a patch (a stream's patch
// pointer and the patch's sink list membership). Taken before a patch's own
// lock, never after it.
PMutex& OpalPatchLinkMutex();
