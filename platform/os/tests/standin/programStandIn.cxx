// A program that stands in for a started program in tests. It writes a
// record beside its own program file ("<program>.record": its arguments, its
// current folder and each open descriptor with its target), then waits
// until a signal ends it.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

std::string ReadLink(const std::string& path)
{
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof(buffer) - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv)
{
  std::string record;
  for (int i = 0; i < argc; ++i)
    record += "arg " + std::string(argv[i]) + "\n";
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof(cwd)) != nullptr)
    record += "cwd " + std::string(cwd) + "\n";
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds != nullptr) {
    const int own = ::dirfd(fds);
    while (dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
        continue;
      record +=
          "fd " + std::string(entry->d_name) + " " + ReadLink("/proc/self/fd/" + std::string(entry->d_name)) + "\n";
    }
    ::closedir(fds);
  }
  const std::string self = ReadLink("/proc/self/exe");
  const std::string temp = self + ".record.tmp";
  if (std::FILE* out = std::fopen(temp.c_str(), "w")) {
    std::fputs(record.c_str(), out);
    std::fclose(out);
    std::rename(temp.c_str(), (self + ".record").c_str());
  }
  for (;;)
    ::pause();
}
