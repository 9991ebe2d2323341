// The project's source folder, for tests that run its scripts or read its
// files: the folder KS_SOURCE_DIR names when the environment sets it, else
// the one this build tree was configured from, so a test program run by
// hand finds it too.
#pragma once

#include <string>

namespace testsupport {

std::string SourceFolder();

/// The folder this build tree was configured from.
std::string ConfiguredSourceFolder();

}  // namespace testsupport
