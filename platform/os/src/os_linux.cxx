// Linux specifics: platform type and the program's own folder.
#include <platform/os.h>

#include <climits>
#include <unistd.h>

namespace PlatformOS {

int GetOSType()
{
  return OSTypeLinux;
}

std::string GetProgramFolder()
{
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0)
    return std::string();
  buffer.resize(static_cast<size_t>(n));
  size_t slash = buffer.rfind('/');
  if (slash == std::string::npos)
    return std::string();
  return buffer.substr(0, slash + 1);
}

}  // namespace PlatformOS
