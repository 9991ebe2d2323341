// The panel program's standard error as a bounded file.
#include <keystation/panel/standardErrorFile.h>

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>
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

// 0 when from is renamed to, else why not.
int RenameError(const std::string& from, const std::string& to)
{
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

CStandardErrorFile::CStandardErrorFile(int fd, Renamer rename)
    : m_fd(fd), m_rename(rename ? std::move(rename) : Renamer(RenameError))
{}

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
  std::string failure;  // why nothing moved, for the log once the lock is free
  {
    TsaLockGuard guard(m_lock);
    struct stat info {};
    if (::fstat(m_fd, &info) != 0 || info.st_size <= m_size)
      return;
    std::vector<int> archivesMoved;
    bool moved = MoveArchivesUp(archivesMoved, failure);
    if (moved) {
      const std::string newest = ArchiveName(m_path, 0);
      if (const int error = m_rename(m_path, newest)) {
        failure = "cannot move " + m_path + " to " + newest + ": " + std::strerror(error);
        MoveArchivesBack(archivesMoved, failure);
        moved = false;
      }
    }
    const int fresh = moved ? OpenAppending(m_path, true) : -1;
    if (fresh >= 0) {
      // Writers on other threads finish on the old file and go on in the new.
      ::dup2(fresh, m_fd);
      ::close(fresh);
      m_moveFailed = false;
      return;
    }
    if (moved) {
      const int error = errno;
      failure = "cannot open " + m_path + ": " + std::strerror(error);
      m_rename(ArchiveName(m_path, 0), m_path);  // the file the descriptor writes goes back
      MoveArchivesBack(archivesMoved, failure);
    }
    // Nowhere to move it: start the same file again.
    if (::ftruncate(m_fd, 0) != 0)
      return;
    // Told once while the moves keep failing: the line goes to this file,
    // whose size is checked again after it.
    if (m_moveFailed)
      failure.clear();
    m_moveFailed = true;
  }
  if (!failure.empty())
    FCLOG(2, "[CStandardErrorFile] " << failure << "; the archives stay as they are and " << m_path << " starts again");
}

bool CStandardErrorFile::MoveArchivesUp(std::vector<int>& moved, std::string& failure)
{
  // The oldest archive goes, each other one moves up a name, and the file
  // becomes .0: .0 is always the newest, whatever an earlier run left. A
  // missing archive has nothing to move; any other failure stops the moves
  // and takes back the ones made, so that no archive is moved onto one that
  // stayed where it was and no name is left empty in between.
  const std::string oldest = ArchiveName(m_path, m_count - 1);
  const int removeError = ::unlink(oldest.c_str()) == 0 ? 0 : errno;
  if (removeError != 0 && removeError != ENOENT) {
    failure = "cannot remove " + oldest + ": " + std::strerror(removeError);
    return false;
  }
  for (int index = m_count - 1; index > 0; --index) {
    const std::string from = ArchiveName(m_path, index - 1);
    const std::string to = ArchiveName(m_path, index);
    const int error = m_rename(from, to);
    if (error == 0) {
      moved.push_back(index);
    } else if (error != ENOENT) {
      failure = "cannot move " + from + " to " + to + ": " + std::strerror(error);
      MoveArchivesBack(moved, failure);
      return false;
    }
  }
  return true;
}

void CStandardErrorFile::MoveArchivesBack(std::vector<int>& moved, std::string& failure)
{
  // The last one moved goes back first: its old name is free.
  for (auto index = moved.rbegin(); index != moved.rend(); ++index) {
    const std::string at = ArchiveName(m_path, *index);
    const std::string was = ArchiveName(m_path, *index - 1);
    if (const int error = m_rename(at, was))
      failure += "; cannot move " + at + " back to " + was + ": " + std::strerror(error);
  }
  moved.clear();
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
