// The jitter buffer core is a template over the frame type; this unit makes
// sure the header stands on its own.
#include <iax2/calls/iax2JitterBufferCore.h>
