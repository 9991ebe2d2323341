// What tests of the process services put in place of a system call that
// cannot be made to fail on purpose.
#pragma once

#include <sys/types.h>

namespace PlatformOS::internal {

// Opens a process descriptor (pidfd_open): the descriptor, or -1 with errno
// set. Null: the system call.
using OpenProcessCall = int (*)(pid_t pid);
void SetOpenProcessCall(OpenProcessCall call);

}  // namespace PlatformOS::internal
