// The panel program's standard error as a bounded file in its log folder.
//
// The logger writes every line to standard error. A program with a window
// has no console to show them; the text panel's terminal is that window, so
// unless the user asks for the logger console (-c) the process points its
// standard error at a file in the log folder before the logger starts.
// What the descriptor pointed at before (the terminal) is kept, so that the
// program's own messages still reach the user.
//
// The file is bounded: once it has grown past its size the oldest archive
// (<file>.<count - 1>) is removed, each other archive moves up a name
// (.0 to .1 ...), the file becomes <file>.0 and a new one is started, so
// .0 is always the newest archive, also after a restart. CheckSize does
// that and is called after every line the logger writes to standard error
// (BoundLoggerLines). When an archive cannot be removed or moved (other than
// for being missing) nothing more moves and the archives moved up so far go
// back to their names, so no name is left empty for the next move to fill
// with an archive that the move after it would remove: the failure is
// logged (once while it lasts), every archive but a removed oldest one is
// where it was, and the file starts again.
//
// Threads: Redirect before other threads write to the descriptor; CheckSize
// and PrintOnTerminal from any thread (CheckSize under its own lock).
#pragma once

#include <ptlib/tsamutex.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

class CStandardErrorFile {
 public:
  // Renames a file: 0 when done, else the error number.
  using Renamer = std::function<int(const std::string& from, const std::string& to)>;

  // fd: the descriptor to redirect (tests pass one of their own); rename:
  // how files are renamed (rename(2) when empty; tests pass one that fails).
  explicit CStandardErrorFile(int fd = STDERR_FILENO, Renamer rename = {});
  ~CStandardErrorFile();
  CStandardErrorFile(const CStandardErrorFile&) = delete;
  CStandardErrorFile& operator=(const CStandardErrorFile&) = delete;

  // Points the descriptor at path (appended to, made when missing) and keeps
  // a copy of what it pointed at. False when path cannot be opened (Error()
  // says why); the descriptor is then left as it was.
  bool Redirect(const std::string& path, int64_t size, int count);
  bool IsRedirected() const { return m_terminal >= 0; }
  const std::string& Path() const { return m_path; }
  const std::string& Error() const { return m_error; }

  // Moves a file that has grown past its size aside and starts a new one.
  void CheckSize();
  // Has every line the logger writes to standard error (and every throwable
  // dialog) followed by CheckSize. Call after the error framework's Init.
  void BoundLoggerLines();

  // Writes text where the descriptor pointed before Redirect (the
  // descriptor itself while not redirected).
  void PrintOnTerminal(const std::string& text) const;

  // The name of the archive index (0 the newest, count - 1 the oldest).
  static std::string ArchiveName(const std::string& path, int index);

 private:
  // Removes the oldest archive and moves every other one up a name (moved
  // receives the indices moved to, in order); false (failure says why) at
  // the first that cannot be removed or moved, with those moved so far
  // moved back.
  bool MoveArchivesUp(std::vector<int>& moved, std::string& failure) TSA_REQUIRES(m_lock);
  // Moves the archives moved up (moved, in the order of the moves) back to
  // their names, and empties moved; a failure is added to failure.
  void MoveArchivesBack(std::vector<int>& moved, std::string& failure) TSA_REQUIRES(m_lock);

  const int m_fd;
  const Renamer m_rename;
  int m_terminal = -1;  // what m_fd pointed at before Redirect
  std::string m_path;
  std::string m_error;
  int64_t m_size = 0;
  int m_count = 1;
  TsaMutex m_lock;  // one move aside at a time
  bool m_moveFailed TSA_GUARDED_BY(m_lock) = false;  // the last move failed (and was logged)
};
