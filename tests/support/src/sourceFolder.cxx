/*
 * Finds the tests' source folder: a non-empty KS_SOURCE_DIR wins, otherwise the configured folder
 * is used.
 */
#include <testsupport/sourceFolder.h>

#include <cstdlib>

namespace testsupport {

std::string SourceFolder()
{
  const char* set = std::getenv("KS_SOURCE_DIR");
  return set != nullptr && *set != '\0' ? std::string(set) : ConfiguredSourceFolder();
}

std::string ConfiguredSourceFolder()
{
  return KS_CONFIGURED_SOURCE_DIR;
}

}  // namespace testsupport
