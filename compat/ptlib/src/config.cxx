// PConfig on ini files: shared per-file state, parsing and atomic rewriting.
#include <ptlib/config.h>
#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "configSeams.h"

extern char* program_invocation_short_name;

namespace {

bool EqualNoCase(const std::string& a, const std::string& b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool IsBlank(char c)
{
  return c == ' ' || c == '\t';
}

size_t FirstNonBlank(const std::string& s, size_t from = 0)
{
  size_t i = from;
  while (i < s.size() && IsBlank(s[i]))
    ++i;
  return i;
}

// The text without the blanks and tabs before and after it.
std::string Trimmed(const std::string& s)
{
  const size_t start = FirstNonBlank(s);
  size_t end = s.size();
  while (end > start && IsBlank(s[end - 1]))
    --end;
  return s.substr(start, end - start);
}

// One line of a section, with the line end it was read with: a key/value
// pair or any other line. Each is written back as raw, so a line nothing
// changed keeps its bytes (blanks around the key, "=" and the value
// included); a changed value replaces the text from valueStart on.
struct Line {
  bool isValue = false;
  std::string key;  // isValue: without the blanks around it
  std::string value;  // isValue: without the blanks around it
  std::string raw;
  size_t valueStart = 0;  // isValue: where the value begins in raw
  std::string eol;

  void SetValue(const std::string& v)
  {
    raw = raw.substr(0, valueStart) + v;
    value = v;
  }
};

struct Section {
  bool hasHeader = false;  // false only for the lines before the first header
  std::string name;
  std::string headerRaw;
  std::string headerEol;
  std::vector<Line> lines;
};

// Parsed ini file.
//
// Line ends: a line ends at a line feed, and a carriage return just before
// it belongs to the line end; the last line of a file may end without one,
// and a carriage return that ends the file is its line end. Every other
// carriage return is part of its line. Each line keeps the end it was read
// with and is written back with it, so a rewrite reads exactly as the file
// read before, whatever mixture of line ends a person or an older version
// left in it; a line that was last without a line feed gets one when a line
// is added after it. New lines end as the file's lines do (CRLF when any
// line does, else LF).
//
// A UTF-8 byte-order mark that opens the file (several editors write one) is
// no part of the first line: it is read past and written back.
struct IniModel {
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

  std::vector<Section> sections;  // sections[0] is the headerless preamble
  bool crlf = false;
  bool byteOrderMark = false;

  const char* NewEol() const { return crlf ? "\r\n" : "\n"; }

  void Parse(const std::string& text)
  {
    sections.clear();
    sections.emplace_back();
    crlf = text.find("\r\n") != std::string::npos;
    byteOrderMark = text.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0;
    size_t pos = byteOrderMark ? kByteOrderMark.size() : 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? text.size() : end + 1;
      std::string eol = end == std::string::npos ? "" : "\n";
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
        eol.insert(0, "\r");
      }
      ParseLine(line, eol);
    }
  }

  void ParseLine(const std::string& line, const std::string& eol)
  {
    size_t start = FirstNonBlank(line);
    if (start < line.size() && line[start] == '[') {
      size_t close = line.find(']', start + 1);
      if (close != std::string::npos) {
        Section s;
        s.hasHeader = true;
        s.name = line.substr(start + 1, close - start - 1);
        s.headerRaw = line;
        s.headerEol = eol;
        sections.push_back(std::move(s));
        return;
      }
    }
    Line l;
    l.eol = eol;
    l.raw = line;
    const size_t eq = line.find('=');
    const bool comment = start < line.size() && (line[start] == ';' || line[start] == '#');
    if (sections.back().hasHeader && !comment && eq != std::string::npos) {
      l.key = Trimmed(line.substr(0, eq));
      l.isValue = !l.key.empty();
      l.valueStart = FirstNonBlank(line, eq + 1);
      l.value = Trimmed(line.substr(l.valueStart));
    }
    sections.back().lines.push_back(std::move(l));
  }

  std::string Serialise() const
  {
    std::string out(byteOrderMark ? kByteOrderMark : std::string_view());
    // The line end of the line written last: kept when it is the file's
    // last, given a line feed when another line follows.
    std::string pending;
    bool first = true;
    auto append = [&](const std::string& text, const std::string& eol) {
      if (!first) {
        if (pending.empty())
          pending = NewEol();
        else if (pending.back() != '\n')
          pending += '\n';
        out += pending;
      }
      first = false;
      out += text;
      pending = eol;
    };
    for (const Section& s : sections) {
      if (s.hasHeader)
        append(s.headerRaw.empty() ? "[" + s.name + "]" : s.headerRaw, s.headerEol);
      for (const Line& l : s.lines)
        append(l.raw, l.eol);
    }
    return out + pending;
  }

  Section* FindSection(const std::string& name)
  {
    for (Section& s : sections)
      if (s.hasHeader && EqualNoCase(s.name, name))
        return &s;
    return nullptr;
  }

  Line* FindKey(const std::string& section, const std::string& key)
  {
    // A name may appear in several headers; the first holding the key wins.
    for (Section& s : sections)
      if (s.hasHeader && EqualNoCase(s.name, section))
        for (Line& l : s.lines)
          if (l.isValue && EqualNoCase(l.key, key))
            return &l;
    return nullptr;
  }
};

struct FileId {
  bool exists = false;
  int error = 0;  // why stat failed, when not for a missing file
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};

  bool operator==(const FileId& o) const
  {
    return exists == o.exists && error == o.error && dev == o.dev && ino == o.ino && size == o.size &&
        mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileId StatFile(const std::string& path)
{
  FileId id;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
  } else if (errno != ENOENT) {
    id.error = errno;
  }
  return id;
}

// Reads the whole file into text: empty when it was read, else why not.
std::string ReadWhole(const std::string& path, std::string& text)
{
  text.clear();
  // Not blocking: a FIFO in the file's place must not hold the program.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return std::strerror(errno);
  std::string why;
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    why = std::strerror(errno);
  else if (S_ISDIR(st.st_mode))
    why = "it is a folder";
  else if (!S_ISREG(st.st_mode))
    why = "it is not a regular file";
  char buffer[8192];
  while (why.empty()) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0)
      text.append(buffer, static_cast<size_t>(n));
    else if (n == 0)
      break;
    else if (errno != EINTR)
      why = std::strerror(errno);
  }
  ::close(fd);
  if (!why.empty())
    text.clear();
  return why;
}

bool WriteAll(int fd, const std::string& data)
{
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FormatReal(double value)
{
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  if (res.ec != std::errc())
    return "0";
  return std::string(buf, res.ptr);
}

TsaMutex& DefaultPathMutex()
{
  static TsaMutex* m = new TsaMutex;
  return *m;
}

PString& DefaultPath()
{
  static PString* p = new PString;
  return *p;
}

std::atomic<ptlib_internal::CloseCall>& CloseCallSlot()
{
  static std::atomic<ptlib_internal::CloseCall> call{nullptr};
  return call;
}

int CloseWritten(int fd)
{
  const ptlib_internal::CloseCall call = CloseCallSlot().load();
  return call != nullptr ? call(fd) : ::close(fd);
}

// A write's copy of the file lies beside it under a hidden name: ".", the
// file's name, ".unfinished-write." and the six letters or digits mkstemp
// puts in. The mark keeps a person's own hidden files (".app.ini.backup",
// ".app.ini.bak123") from ever being taken for a copy.
std::filesystem::path FolderOf(const std::string& path)
{
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

std::string CopyPrefix(const std::string& path)
{
  return "." + std::filesystem::path(path).filename().string() + ".unfinished-write.";
}

// The copies of older versions had no mark: ".", the file's name, "." and
// the six letters or digits.
std::string OldCopyPrefix(const std::string& path)
{
  return "." + std::filesystem::path(path).filename().string() + ".";
}

bool IsCopyName(const std::string& name, const std::string& prefix)
{
  constexpr size_t kUnique = 6;
  return name.size() == prefix.size() + kUnique && name.compare(0, prefix.size(), prefix) == 0 &&
      std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Whether the name still stands for the open file fd.
bool NamesOpenFile(const std::string& name, int fd)
{
  struct stat open {
  }, named{};
  return ::fstat(fd, &open) == 0 && ::lstat(name.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
      open.st_ino == named.st_ino;
}

// Whether the file beside the settings has not yet been named by this
// process; it counts as named from now on.
bool FirstNaming(const std::string& copy)
{
  static TsaMutex* mutex = new TsaMutex;
  static auto* named = new std::set<std::string>;
  TsaLockGuard lock(*mutex);
  return named->insert(copy).second;
}

// Removes the copies that writes of the file cut short (a process killed
// while it wrote) left beside it: whole copies of the settings, which may
// hold credentials. A write holds a lock on its copy until the copy has
// replaced the file, so a copy some other process is writing right now is
// locked and kept; only our own user's plain files are touched. Adds the
// path of each copy removed to removed; another user's copies, and plain
// files named as older versions named the copies, go to othersCopies and
// oldCopies, each the first time this process sees it.
void RemoveLeftCopies(const std::string& path, std::vector<std::string>& removed,
                      std::vector<PConfig::KeptCopy>& othersCopies, std::vector<PConfig::KeptCopy>& oldCopies)
{
  const std::filesystem::path dir = FolderOf(path);
  const std::string prefix = CopyPrefix(path);
  const std::string oldPrefix = OldCopyPrefix(path);
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr)
    return;
  while (const dirent* entry = ::readdir(folder)) {
    const bool marked = IsCopyName(entry->d_name, prefix);
    if (!marked && !IsCopyName(entry->d_name, oldPrefix))
      continue;
    const std::string copy = (dir / entry->d_name).string();
    struct stat named {};
    if (::lstat(copy.c_str(), &named) != 0 || !S_ISREG(named.st_mode))
      continue;
    if (!marked || named.st_uid != ::geteuid()) {
      if (FirstNaming(copy))
        (marked ? othersCopies : oldCopies).push_back({copy, static_cast<unsigned>(named.st_uid)});
      continue;
    }
    const int fd = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
      continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && NamesOpenFile(copy, fd) && ::unlink(copy.c_str()) == 0) {
      PTRACE(2, "PConfig\tRemoved \"" << copy << "\", the copy a cut-short write of \"" << path << "\" left");
      removed.push_back(copy);
    }
    ::close(fd);
  }
  ::closedir(folder);
}

// Makes the hidden copy a write goes to and locks it: -1 (errno set) when it
// cannot be made. A copy removed by a start that cleared left copies between
// its making and its locking is made again.
int MakeLockedCopy(const std::string& path, std::string& name)
{
  const std::string tmpl = (FolderOf(path) / CopyPrefix(path)).string() + "XXXXXX";
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::vector<char> buffer(tmpl.begin(), tmpl.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0)
      return -1;
    name = buffer.data();
    // A file system without locks still takes the write: a clearing start
    // then cannot lock the copy either, and keeps it.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (NamesOpenFile(name, fd))
      return fd;
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

void ptlib_internal::SetConfigCloseCall(CloseCall call)
{
  CloseCallSlot().store(call);
}

// ---------------------------------------------------------------------------
// Shared per-file state

struct PConfig::FileState {
  std::string path;
  TsaMutex mutex;  // guards everything below
  IniModel model;
  FileId loaded;  // identity of the file the model was read from / written to
  bool everLoaded = false;
  std::string lastError;  // why the last write failed; empty after one that succeeded
  std::string readError;  // why the file, there, could not be read at the last read
  std::vector<std::string> removedCopies;  // by the first access
  std::vector<PConfig::KeptCopy> otherUsersCopies;  // found by the first access
  std::vector<PConfig::KeptCopy> oldShapeCopies;  // found by the first access
  bool groupDropNamed = false;  // a write could not give its copy the file's group, and said so

  // Rereads the file when it changed on disk since we last saw it, or while
  // it cannot be read (a permission given back changes nothing stat sees).
  // Caller holds mutex.
  void Refresh()
  {
    FileId now = StatFile(path);
    if (everLoaded && now == loaded && readError.empty())
      return;
    if (!everLoaded)
      RemoveLeftCopies(path, removedCopies, otherUsersCopies, oldShapeCopies);
    everLoaded = true;
    loaded = now;
    std::string text;
    std::string why;
    if (now.exists)
      why = ReadWhole(path, text);
    else if (now.error != 0)
      why = std::strerror(now.error);
    if (!why.empty() && why != readError)
      PTRACE(1, "PConfig\tCannot read \"" << path << "\": " << why);
    readError = why;
    model.Parse(text);
  }

  // Gives the written copy fd the file's group and mode (a new file's:
  // 0600). A group the process may not give (not one of its groups) is
  // left as the copy has it, without the group's permissions, which would
  // otherwise go to another group; the first time, a trace line says so.
  // Caller holds mutex.
  bool TakeFileGroupAndMode(int fd)
  {
    struct stat file {
    }, copy{};
    if (::stat(path.c_str(), &file) != 0)
      return ::fchmod(fd, 0600) == 0;
    mode_t mode = file.st_mode & 07777;
    if (::fstat(fd, &copy) != 0)
      return false;
    if (copy.st_gid != file.st_gid && ::fchown(fd, static_cast<uid_t>(-1), file.st_gid) != 0) {
      const int why = errno;
      mode &= ~static_cast<mode_t>(S_IRWXG | S_ISGID);
      if (!groupDropNamed)
        PTRACE(1,
               "PConfig\tWriting \"" << path << "\" drops its group (gid " << file.st_gid
                                     << ") and the group's permissions: " << std::strerror(why));
      groupDropNamed = true;
    }
    return ::fchmod(fd, mode) == 0;
  }

  // Writes the model: a hidden copy in the same folder (locked while it is
  // written), fsync, the file's group and mode, rename over the file, fsync
  // of the folder. False (the reason in lastError) when the file could not
  // be written; the file is then as it was and no copy is left. Caller
  // holds mutex.
  bool Store()
  {
    if (!readError.empty()) {
      lastError = "refused: the file cannot be read (" + readError +
          "), and writing would replace what it holds with this change alone";
      PTRACE(1, "PConfig\tCannot write \"" << path << "\": " << lastError);
      return false;
    }
    std::string name;
    const int fd = MakeLockedCopy(path, name);
    if (fd < 0) {
      lastError = std::string("cannot create a temporary file beside it: ") + std::strerror(errno);
      PTRACE(1, "PConfig\tCannot write \"" << path << "\": " << lastError);
      return false;
    }
    // The error of the first step that fails.
    int err = 0;
    const auto step = [&err](bool done) {
      if (!done && err == 0)
        err = errno != 0 ? errno : EIO;
      return done;
    };
    errno = 0;
    bool ok = step(WriteAll(fd, model.Serialise())) && step(::fsync(fd) == 0);
    // Only a whole copy takes the file's group and mode: one that a write
    // cut short leaves stays 0600, as mkstemp made it.
    if (ok)
      ok = step(TakeFileGroupAndMode(fd));
    // A second descriptor keeps the copy locked after its close, until it
    // has replaced the file or is gone.
    const int lockHolder = ok ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    errno = 0;
    ok = step(CloseWritten(fd) == 0) && ok;
    if (ok)
      ok = step(::rename(name.c_str(), path.c_str()) == 0);
    if (!ok)
      ::unlink(name.c_str());
    if (lockHolder >= 0)
      ::close(lockHolder);
    if (!ok) {
      lastError = std::strerror(err);
      PTRACE(1, "PConfig\tCannot write \"" << path << "\": " << lastError);
      return false;
    }
    const std::filesystem::path dir = FolderOf(path);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    loaded = StatFile(path);
    lastError.clear();
    return true;
  }

  // Writes the model changed from before; when the write fails the model
  // goes back to before, so what reads back is what the file holds. Caller
  // holds mutex.
  bool StoreOrRestore(IniModel before)
  {
    if (Store())
      return true;
    model = std::move(before);
    return false;
  }
};

namespace {

std::shared_ptr<PConfig::FileState> StateFor(const std::string& filename)
{
  static TsaMutex* registryMutex = new TsaMutex;
  static auto* registry = new std::map<std::string, std::weak_ptr<PConfig::FileState>>;

  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(filename, ec), ec);
  std::string key = ec ? filename : p.string();

  TsaLockGuard lock(*registryMutex);
  for (auto it = registry->begin(); it != registry->end();)  // drop stale entries
    it = it->second.expired() ? registry->erase(it) : std::next(it);
  auto& slot = (*registry)[key];
  std::shared_ptr<PConfig::FileState> state = slot.lock();
  if (!state) {
    state = std::make_shared<PConfig::FileState>();
    state->path = key;
    slot = state;
  }
  return state;
}

}  // namespace

// ---------------------------------------------------------------------------
// PConfig

void PConfig::SetDefaultFilePath(const PString& path)
{
  TsaLockGuard lock(DefaultPathMutex());
  DefaultPath() = path;
}

PString PConfig::GetDefaultFilePath()
{
  {
    TsaLockGuard lock(DefaultPathMutex());
    if (!DefaultPath().IsEmpty())
      return DefaultPath();
  }
  std::string dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && *xdg == '/')
    dir = xdg;
  else if (home != nullptr && *home != '\0')
    dir = std::string(home) + "/.config";
  else
    dir = ".";
  const char* prog = program_invocation_short_name;
  return PString(dir + "/" + (prog != nullptr && *prog != '\0' ? prog : "ptlib") + ".ini");
}

PConfig::PConfig(Source src) : PConfig(PString("Options"), src) {}

PConfig::PConfig(const PString& defaultSection, Source)
    : m_filename(GetDefaultFilePath()), m_defaultSection(defaultSection), m_state(StateFor(std::string(m_filename)))
{}

PConfig::PConfig(const PString& filename, const PString& defaultSection)
    : m_filename(filename), m_defaultSection(defaultSection), m_state(StateFor(std::string(filename)))
{}

PConfig::~PConfig() = default;

bool PConfig::IsValidSection(const PString& section)
{
  return section.FindOneOf("\r\n]") == P_MAX_INDEX;
}

bool PConfig::IsValidKey(const PString& key)
{
  std::string k(key);
  if (k.empty() || k.find_first_of("\r\n=") != std::string::npos)
    return false;
  size_t start = FirstNonBlank(k);
  return start < k.size() && k[start] != '[' && k[start] != ';' && k[start] != '#';
}

bool PConfig::IsValidValue(const PString& value)
{
  return value.FindOneOf("\r\n") == P_MAX_INDEX;
}

PStringArray PConfig::GetSections() const
{
  TsaLockGuard lock(m_state->mutex);
  m_state->Refresh();
  PStringArray names;
  std::vector<std::string> seen;
  for (const Section& s : m_state->model.sections) {
    if (!s.hasHeader)
      continue;
    bool dup = std::any_of(seen.begin(), seen.end(), [&](const std::string& n) { return EqualNoCase(n, s.name); });
    if (!dup) {
      seen.push_back(s.name);
      names.AppendString(s.name);
    }
  }
  return names;
}

PStringArray PConfig::GetKeys(const PString& section) const
{
  TsaLockGuard lock(m_state->mutex);
  m_state->Refresh();
  PStringArray keys;
  std::string name(section);
  std::vector<std::string> seen;
  for (const Section& s : m_state->model.sections) {
    if (!s.hasHeader || !EqualNoCase(s.name, name))
      continue;
    for (const Line& l : s.lines) {
      if (!l.isValue)
        continue;
      bool dup = std::any_of(seen.begin(), seen.end(), [&](const std::string& k) { return EqualNoCase(k, l.key); });
      if (!dup) {
        seen.push_back(l.key);
        keys.AppendString(l.key);
      }
    }
  }
  return keys;
}

PStringToString PConfig::GetAllKeyValues(const PString& section) const
{
  TsaLockGuard lock(m_state->mutex);
  m_state->Refresh();
  PStringToString result;
  std::string name(section);
  for (const Section& s : m_state->model.sections) {
    if (!s.hasHeader || !EqualNoCase(s.name, name))
      continue;
    for (const Line& l : s.lines)
      if (l.isValue && !result.Contains(PString(l.key)))
        result.SetAt(PString(l.key), PString(l.value));
  }
  return result;
}

bool PConfig::DeleteSection(const PString& section)
{
  TsaLockGuard lock(m_state->mutex);
  m_state->Refresh();
  std::string name(section);
  IniModel before = m_state->model;
  auto& secs = m_state->model.sections;
  auto newEnd = std::remove_if(secs.begin(), secs.end(),
                               [&](const Section& s) { return s.hasHeader && EqualNoCase(s.name, name); });
  if (newEnd == secs.end())
    return true;
  secs.erase(newEnd, secs.end());
  return m_state->StoreOrRestore(std::move(before));
}

bool PConfig::DeleteKey(const PString& section, const PString& key)
{
  TsaLockGuard lock(m_state->mutex);
  m_state->Refresh();
  const std::string name(section), k = Trimmed(std::string(key));
  IniModel before = m_state->model;
  bool changed = false;
  for (Section& s : m_state->model.sections) {
    if (!s.hasHeader || !EqualNoCase(s.name, name))
      continue;
    auto newEnd = std::remove_if(s.lines.begin(), s.lines.end(),
                                 [&](const Line& l) { return l.isValue && EqualNoCase(l.key, k); });
    if (newEnd != s.lines.end()) {
      s.lines.erase(newEnd, s.lines.end());
      changed = true;
    }
  }
  return !changed || m_state->StoreOrRestore(std::move(before));
}

bool PConfig::HasKey(const PString& section, const PString& key) const
{
  TsaLockGuard lock(m_state->mutex);
  m_state->Refresh();
  return m_state->model.FindKey(std::string(section), Trimmed(std::string(key))) != nullptr;
}

PString PConfig::GetString(const PString& section, const PString& key, const PString& dflt) const
{
  TsaLockGuard lock(m_state->mutex);
  m_state->Refresh();
  const Line* l = m_state->model.FindKey(std::string(section), Trimmed(std::string(key)));
  return l != nullptr ? PString(l->value) : dflt;
}

bool PConfig::SetString(const PString& section, const PString& key, const PString& value)
{
  if (!IsValidSection(section) || !IsValidKey(key) || !IsValidValue(value)) {
    // The value is not logged: it may be a credential.
    PTRACE(1,
           "PConfig\tRefused to write key " << key.ToLiteral() << " in section " << section.ToLiteral() << " of \""
                                            << m_filename << "\": line break or reserved character");
    TsaLockGuard lock(m_state->mutex);
    m_state->lastError = !IsValidSection(section) ? "refused: the section name holds a line break or ']'"
        : !IsValidKey(key) ? "refused: the key is empty, holds a line break or '=', or starts with '[', ';' or '#'"
                           : "refused: the value holds a line break";
    return false;
  }
  TsaLockGuard lock(m_state->mutex);
  m_state->Refresh();
  IniModel& model = m_state->model;
  // Blanks around the key and the value are no part of them, as reading
  // the line takes them.
  const std::string name(section), k = Trimmed(std::string(key)), v = Trimmed(std::string(value));
  IniModel before = model;
  if (Line* l = model.FindKey(name, k)) {
    if (l->value == v)
      return true;
    l->SetValue(v);
  } else {
    Section* s = model.FindSection(name);
    if (s == nullptr) {
      // Separate a new section from the text before it by a blank line.
      Section& last = model.sections.back();
      bool empty = model.sections.size() == 1 && last.lines.empty();
      if (!empty && !(last.lines.size() > 0 && !last.lines.back().isValue && last.lines.back().raw.empty())) {
        Line blank;
        blank.eol = model.NewEol();
        last.lines.push_back(std::move(blank));
      }
      Section fresh;
      fresh.hasHeader = true;
      fresh.name = name;
      fresh.headerEol = model.NewEol();
      model.sections.push_back(std::move(fresh));
      s = &model.sections.back();
    }
    // After the section's last pair, so trailing comments and blanks stay last.
    auto pos = s->lines.end();
    for (auto it = s->lines.begin(); it != s->lines.end(); ++it)
      if (it->isValue)
        pos = it + 1;
    if (pos == s->lines.end() && !s->lines.empty() &&
        !std::any_of(s->lines.begin(), s->lines.end(), [](const Line& x) { return x.isValue; }))
      pos = s->lines.begin();
    Line fresh;
    fresh.isValue = true;
    fresh.key = k;
    fresh.value = v;
    fresh.raw = k + "=" + v;
    fresh.valueStart = k.size() + 1;
    fresh.eol = model.NewEol();
    s->lines.insert(pos, std::move(fresh));
  }
  return m_state->StoreOrRestore(std::move(before));
}

PConfig::FileReport PConfig::GetFileReport() const
{
  TsaLockGuard lock(m_state->mutex);
  m_state->Refresh();
  FileReport report;
  report.readError = m_state->readError;
  report.removedCopies = m_state->removedCopies;
  report.otherUsersCopies = m_state->otherUsersCopies;
  report.oldShapeCopies = m_state->oldShapeCopies;
  // Every key by its section and name (both without regard to case), with
  // the number of each line as the file is written: a header and each line
  // of a section are one line each.
  const auto lower = [](std::string text) {
    for (char& c : text)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::map<std::pair<std::string, std::string>, size_t> seen;
  std::vector<RepeatedKey> keys;
  unsigned number = 0;
  for (const Section& s : m_state->model.sections) {
    if (s.hasHeader)
      ++number;
    for (const Line& l : s.lines) {
      ++number;
      if (!l.isValue)
        continue;
      const auto [at, fresh] = seen.emplace(std::make_pair(lower(s.name), lower(l.key)), keys.size());
      if (fresh)
        keys.push_back({s.name, l.key, l.value, {}});
      keys[at->second].lines.push_back(number);
    }
  }
  for (RepeatedKey& key : keys)
    if (key.lines.size() > 1)
      report.repeatedKeys.push_back(std::move(key));
  return report;
}

PString PConfig::GetLastError() const
{
  TsaLockGuard lock(m_state->mutex);
  return PString(m_state->lastError);
}

bool PConfig::GetBoolean(const PString& section, const PString& key, bool dflt) const
{
  PString value = GetString(section, key, PString());
  if (value.IsEmpty())
    return dflt;
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
  return c == 'T' || c == 'Y' || value.AsInteger() != 0;
}

bool PConfig::SetBoolean(const PString& section, const PString& key, bool value)
{
  return SetString(section, key, value ? "True" : "False");
}

long PConfig::GetInteger(const PString& section, const PString& key, long dflt) const
{
  PString value = GetString(section, key, PString());
  return value.IsEmpty() ? dflt : value.AsInteger();
}

bool PConfig::SetInteger(const PString& section, const PString& key, long value)
{
  return SetString(section, key, PString(value));
}

PInt64 PConfig::GetInt64(const PString& section, const PString& key, PInt64 dflt) const
{
  PString value = GetString(section, key, PString());
  return value.IsEmpty() ? dflt : value.AsInt64();
}

bool PConfig::SetInt64(const PString& section, const PString& key, PInt64 value)
{
  return SetString(section, key, PString(static_cast<long long>(value)));
}

double PConfig::GetReal(const PString& section, const PString& key, double dflt) const
{
  PString value = GetString(section, key, PString());
  return value.IsEmpty() ? dflt : value.AsReal();
}

bool PConfig::SetReal(const PString& section, const PString& key, double value)
{
  return SetString(section, key, PString(FormatReal(value)));
}
