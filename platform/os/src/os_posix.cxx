// POSIX file primitives and the user's configuration folder.
#include <platform/os.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PlatformOS {

namespace {

// Writes all of data, retrying after interruptions and short writes.
bool WriteAll(int fd, const void* data, size_t length)
{
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    // A short write moves on by what was taken: with 100 bytes left and 60 written, the next round
    // writes the last 40.
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The folder to flush after a rename: "a.conf" gives ".", "/a.conf" gives "/", "/x/y/a.conf" gives
// "/x/y".
std::string DirectoryOf(const std::string& path)
{
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

// Reads errno, so call it right after the failed call, before another one can change it.
void SetError(std::string* error, const char* what)
{
  if (error != nullptr)
    *error = std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::string GetUserConfigFolder()
{
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value is ignored and the lookup goes on to HOME.
  if (xdg != nullptr && xdg[0] == '/')
    return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return std::string(home) + "/.config";
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[4096];
  // A user without an entry gives 0 with found null, hence both tests. pw_dir points into buffer,
  // so it is copied into the result before returning.
  if (::getpwuid_r(::getuid(), &pw, buffer, sizeof(buffer), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return std::string(found->pw_dir) + "/.config";
  return std::string();
}

bool FileExists(const std::string& path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectories(const std::string& path, unsigned mode)
{
  if (path.empty())
    return false;
  if (DirectoryExists(path))
    return true;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Each round takes a prefix one component longer: "/a/b/c" gives "/a", "/a/b", then the whole
    // path once find returns npos, which also ends the loop. Starting at pos + 1 skips a leading
    // "/".
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || DirectoryExists(part))
      continue;
    // EEXIST is let through because another process may have made the folder since the check; if
    // the name is a plain file instead, the final DirectoryExists answers false.
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      return false;
  }
  return DirectoryExists(path);
}

std::string AtomicTempName(const std::string& path)
{
  return path + ".tmp";
}

bool WriteFileAtomic(const std::string& path, const void* data, size_t length, unsigned mode, std::string* error)
{
  const std::string temp = AtomicTempName(path);
  // A temporary file left by an earlier crash is ours to replace.
  ::unlink(temp.c_str());
  // O_EXCL makes the open fail if the name is taken again after the unlink, so nobody else's file
  // is written through.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    SetError(error, "create temporary file");
    return false;
  }
  // The umask may have taken bits from the mode given to open; fchmod sets it exactly.
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
  if (!ok)
    SetError(error, "set file mode");
  if (ok && !WriteAll(fd, data, length)) {
    SetError(error, "write");
    ok = false;
  }
  // The data must be on disk before the rename, or a crash could leave path naming a file with
  // incomplete contents.
  if (ok && ::fsync(fd) != 0) {
    SetError(error, "flush");
    ok = false;
  }
  // The descriptor is closed on failure too, but an earlier error keeps its message.
  if (::close(fd) != 0 && ok) {
    SetError(error, "close");
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    SetError(error, "rename");
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Makes the rename itself last through a crash. By now path holds the new data, so a failure
  // here does not change the result.
  int dirfd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
  return true;
}

bool AppendToFile(const std::string& path, const void* data, size_t length, unsigned mode)
{
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0)
    return false;
  bool ok = WriteAll(fd, data, length);
  if (::close(fd) != 0)
    ok = false;
  return ok;
}

bool TouchFile(const std::string& path, unsigned mode)
{
  // Without O_TRUNC an existing file keeps its contents, and mode applies only to a file created
  // here.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0)
    return false;
  ::close(fd);
  return true;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& out, size_t maxBytes)
{
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = true;
  uint8_t buffer[8192];
  while (out.size() < maxBytes) {
    size_t want = sizeof(buffer);
    // Caps the last read: with maxBytes 10000, a full 8192 is followed by at most 1808. A longer
    // file is cut there and still counts as success.
    if (maxBytes - out.size() < want)
      want = maxBytes - out.size();
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // What was read before the error stays in out.
      ok = false;
      break;
    }
    if (n == 0)
      break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return ok;
}

bool RemoveFile(const std::string& path)
{
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::vector<std::string> ListRegularFiles(const std::string& dir)
{
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return names;
  while (struct dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    struct stat st;
    // Symbolic links are left out even when they lead to a regular file, unlike in FileExists; an
    // entry removed since readdir is skipped.
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      names.push_back(name);
  }
  ::closedir(d);
  return names;
}

}  // namespace PlatformOS
