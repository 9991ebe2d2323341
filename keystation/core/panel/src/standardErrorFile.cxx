// The panel program's standard error as a bounded file.
#include <keystation/panel/standardErrorFile.h>

#include <basekit/fcThrowable.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The file whose size the logger's standard-error lines check.
std::atomic<CStandardErrorFile*> g_bounded{nullptr};

// A standard-error dialog that checks the file's size once its text is out.
class CBoundedStdErrDialog : public FCStdErrThrowableDialog {
 public:
  ~CBoundedStdErrDialog() override
  {
    if (CStandardErrorFile* file = g_bounded.load())
      file->CheckSize();
  }
};

int OpenAppending(const std::string& path, bool truncate)
{
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
}

void WriteAll(int fd, const std::string& text)
{
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

CStandardErrorFile::~CStandardErrorFile()
{
  CStandardErrorFile* self = this;
  g_bounded.compare_exchange_strong(self, nullptr);
  if (m_terminal >= 0)
    ::close(m_terminal);
}

std::string CStandardErrorFile::ArchiveName(const std::string& path, int index)
{
  return path + "." + std::to_string(index);
}

bool CStandardErrorFile::Redirect(const std::string& path, int64_t size, int count)
{
  const int file = OpenAppending(path, false);
  if (file < 0) {
    m_error = std::strerror(errno);
    return false;
  }
  const int terminal = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 3);
  if (terminal < 0 || ::dup2(file, m_fd) < 0) {
    m_error = std::strerror(errno);
    if (terminal >= 0)
      ::close(terminal);
    ::close(file);
    return false;
  }
  ::close(file);
  m_terminal = terminal;
  m_path = path;
  m_size = size;
  m_count = count > 0 ? count : 1;
  return true;
}

void CStandardErrorFile::CheckSize()
{
  if (!IsRedirected())
    return;
  TsaLockGuard guard(m_lock);
  struct stat info {};
  if (::fstat(m_fd, &info) != 0 || info.st_size <= m_size)
    return;
  // The oldest archive goes, each other one moves up a name, and the file
  // becomes .0: .0 is always the newest, whatever an earlier run left.
  ::unlink(ArchiveName(m_path, m_count - 1).c_str());
  for (int index = m_count - 1; index > 0; --index)
    ::rename(ArchiveName(m_path, index - 1).c_str(), ArchiveName(m_path, index).c_str());
  const int fresh = ::rename(m_path.c_str(), ArchiveName(m_path, 0).c_str()) == 0 ? OpenAppending(m_path, true) : -1;
  if (fresh >= 0) {
    // Writers on other threads finish on the old file and go on in the new.
    ::dup2(fresh, m_fd);
    ::close(fresh);
  } else {
    // Nowhere to move it: start the same file again.
    if (::ftruncate(m_fd, 0) != 0)
      return;
  }
}

void CStandardErrorFile::BoundLoggerLines()
{
  // Current from its construction on; it outlives every line (the process
  // ends without destroying it).
  static auto* factory = new FCThrowableDialogFactory<CBoundedStdErrDialog>();
  factory->MakeCurrent();
  g_bounded.store(this);
}

void CStandardErrorFile::PrintOnTerminal(const std::string& text) const
{
  WriteAll(m_terminal >= 0 ? m_terminal : m_fd, text);
}
