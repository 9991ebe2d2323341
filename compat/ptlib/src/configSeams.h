// What tests of PConfig put in place of a system call that cannot be made to
// fail on purpose with real files.
#pragma once

namespace ptlib_internal {

// The close of a written copy of a settings file (before it replaces the
// file): called with the descriptor, answers as close does. Null: close.
using CloseCall = int (*)(int fd);
void SetConfigCloseCall(CloseCall call);

}  // namespace ptlib_internal
