// PTrace: one process-wide trace output.
#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "assert_sink.h"

namespace {

int64_t NowNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct TraceState {
  TsaMutex mutex;  // guards output, file and stream
  // Level, options, sink and chosen are atomics, so the checks made for each trace call need no
  // lock.
  std::atomic<unsigned> level{0};
  std::atomic<unsigned> options{PTrace::Timestamp | PTrace::Thread | PTrace::Blocks};
  std::unique_ptr<std::ofstream> file TSA_GUARDED_BY(mutex);
  std::ostream* stream TSA_GUARDED_BY(mutex) = nullptr;  // nullptr -> std::cerr
  std::atomic<PTrace::Sink> sink{nullptr};
  std::atomic<bool> chosen{false};  // a stream or file was chosen: it wins over the sink
  std::atomic<int64_t> startNs{NowNs()};
};

// Never destroyed: threads may trace while the process exits.
TraceState& State()
{
  // The pointer is static and the object is never deleted, so no exit-time destructor can take the
  // mutex away from a thread still tracing.
  static TraceState* state = new TraceState;
  return *state;
}

struct PendingLine {
  std::ostringstream text;
  unsigned level = 0;
  const char* file = nullptr;
  int line = 0;
  size_t prefix = 0;  // length of the time, level and thread fields
};

// One buffer per nesting depth, so tracing from inside a traced expression works.
thread_local std::vector<std::unique_ptr<PendingLine>> t_lines;
// Number of lines begun and not yet ended on this thread; also the index of the next free buffer
// in t_lines.
thread_local size_t t_depth = 0;

std::ostream& Output(TraceState& s) TSA_REQUIRES(s.mutex)
{
  return s.stream != nullptr ? *s.stream : std::cerr;
}

const char* BaseName(const char* path)
{
  if (path == nullptr)
    return "";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Text and line end go out under one lock hold, so lines from different threads do not mix. The
// flush after each line keeps it from being lost in the buffer if the process dies.
void WriteLine(const std::string& line)
{
  TraceState& s = State();
  TsaLockGuard lock(s.mutex);
  std::ostream& out = Output(s);
  out << line << '\n';
  out.flush();
}

}  // namespace

void PTrace::Initialise(unsigned level, const char* filename, unsigned options)
{
  TraceState& s = State();
  std::unique_ptr<std::ofstream> file;
  std::ostream* stream = nullptr;
  bool failed = false;
  // The name "stderr" opens nothing and leaves stream null, which Output turns into std::cerr. It
  // still counts as a choice below, so it wins over a sink, unlike a null or empty name.
  if (filename != nullptr && *filename != '\0' && std::strcmp(filename, "stderr") != 0) {
    if (std::strcmp(filename, "stdout") == 0) {
      stream = &std::cout;
    } else {
      // Without AppendToFile an existing file is emptied.
      auto mode = std::ios::out | ((options & AppendToFile) != 0 ? std::ios::app : std::ios::trunc);
      file = std::make_unique<std::ofstream>(filename, mode);
      if (!file->is_open()) {
        file.reset();
        failed = true;
      } else {
        stream = file.get();
      }
    }
  }
  {
    // The file was opened before taking the lock, so other threads keep tracing meanwhile. File
    // and stream change together, because stream may point into file.
    TsaLockGuard lock(s.mutex);
    s.file = std::move(file);
    s.stream = stream;
    s.chosen = filename != nullptr && *filename != '\0' && !failed;
    s.level = level;
    s.options = options;
    // Timestamps count from this call, no longer from the first use of the state.
    s.startNs = NowNs();
  }
  if (failed)
    std::cerr << "Could not open trace output file \"" << filename << "\"; tracing to stderr" << std::endl;
}

void PTrace::SetLevel(unsigned level)
{
  State().level = level;
}
unsigned PTrace::GetLevel()
{
  return State().level;
}
bool PTrace::CanTrace(unsigned level)
{
  return level <= State().level.load(std::memory_order_relaxed);
}
void PTrace::SetOptions(unsigned options)
{
  State().options |= options;
}
void PTrace::ClearOptions(unsigned options)
{
  State().options &= ~options;
}
unsigned PTrace::GetOptions()
{
  return State().options;
}

void PTrace::SetStream(std::ostream* strm)
{
  TraceState& s = State();
  TsaLockGuard lock(s.mutex);
  // Redirected before the old file is closed, as the old stream may be that file. The caller keeps
  // ownership of strm, which must stay alive until it is replaced or Cleanup is called.
  s.stream = strm;
  s.file.reset();
  s.chosen = strm != nullptr;
}

void PTrace::SetSink(Sink sink)
{
  State().sink = sink;
}

void PTrace::Cleanup()
{
  TraceState& s = State();
  TsaLockGuard lock(s.mutex);
  if (s.file) {
    s.file->flush();
    s.file.reset();
  }
  s.stream = nullptr;
  s.chosen = false;
}

// Starts a line in this thread's next buffer and writes the enabled prefix fields; the caller adds
// its text and must call End on the same thread. Nothing here checks the level, so callers ask
// CanTrace first.
std::ostream& PTrace::Begin(unsigned level, const char* fileName, int lineNum)
{
  TraceState& s = State();
  // Buffers are held by pointer, so growing the vector for a nested line does not move the outer
  // line's stream, which its caller is still writing to.
  if (t_lines.size() <= t_depth)
    t_lines.push_back(std::make_unique<PendingLine>());
  PendingLine& pending = *t_lines[t_depth];
  pending.level = level;
  pending.file = fileName;
  pending.line = lineNum;
  std::ostringstream& out = pending.text;
  ++t_depth;
  // The buffer is reused, so text, error state and formatting left by the previous line, such as
  // std::hex, are reset.
  out.str(std::string());
  out.clear();
  out.flags(std::ios::dec | std::ios::skipws);
  out.fill(' ');
  out.width(0);
  out.precision(6);

  unsigned options = s.options;
  if ((options & DateAndTime) != 0) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    if ((options & GMTTime) != 0)
      gmtime_r(&t, &tm);
    else
      localtime_r(&t, &tm);
    long ms =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    char buf[64];
    std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &tm);
    out << buf << '.' << std::setw(3) << std::setfill('0') << ms << std::setfill(' ') << '\t';
  }
  if ((options & Timestamp) != 0) {
    int64_t ms = (NowNs() - s.startNs.load()) / 1000000;
    // 12345 ms after the start prints as "    12.345": seconds padded with blanks to six places,
    // milliseconds with zeros to three.
    out << std::setw(6) << ms / 1000 << '.' << std::setw(3) << std::setfill('0') << ms % 1000 << std::setfill(' ')
        << '\t';
  }
  if ((options & TraceLevel) != 0)
    out << level << '\t';
  if ((options & (Thread | ThreadAddress)) != 0)
    out << "TID=0x" << std::hex << std::setw(8) << std::setfill('0')
        << static_cast<unsigned long>(::syscall(SYS_gettid)) << std::dec << std::setfill(' ') << '\t';
  if ((options & FileAndLine) != 0)
    out << BaseName(fileName) << '(' << lineNum << ")\t";
  // Marks where the caller's text starts, so End can cut the prefix off for a sink.
  pending.prefix = out.str().size();
  return out;
}

// Ends the innermost open line of this thread, whichever stream is passed, so Begin and End must
// pair up like brackets. An End without a Begin does nothing.
std::ostream& PTrace::End(std::ostream& strm)
{
  if (t_depth == 0)
    return strm;
  --t_depth;
  const PendingLine& pending = *t_lines[t_depth];
  TraceState& s = State();
  const PTrace::Sink sink = s.sink.load();
  if (sink != nullptr && !s.chosen.load()) {
    // The sink gets the text alone and writes it in its log's own format.
    const std::string text = pending.text.str();
    // The min keeps substr from throwing if the text has become shorter than the prefix. The sink
    // runs without the trace mutex, so several threads may be in it at once.
    sink(pending.level, pending.file, pending.line, text.substr(std::min(pending.prefix, text.size())));
  } else {
    WriteLine(pending.text.str());
  }
  return strm;
}

// Keeps the pointers, not copies: both strings must outlive the block, as literals do.
PTrace::Block::Block(const char* fileName, int lineNum, const char* traceName)
    : m_file(fileName), m_line(lineNum), m_name(traceName != nullptr ? traceName : "")
{
  if ((PTrace::GetOptions() & PTrace::Blocks) != 0 && PTrace::CanTrace(1)) {
    std::ostream& strm = PTrace::Begin(1, m_file, m_line);
    strm << "B-Entry\t" << m_name;
    PTrace::End(strm);
  }
}

PTrace::Block::~Block()
{
  // Checked anew, so changing the level or options inside the block can leave an entry line
  // without its exit line.
  if ((PTrace::GetOptions() & PTrace::Blocks) != 0 && PTrace::CanTrace(1)) {
    std::ostream& strm = PTrace::Begin(1, m_file, m_line);
    strm << "B-Exit\t" << m_name;
    PTrace::End(strm);
  }
}

namespace ptlib_internal {

// Assertions always reach the trace output (stderr unless a file is set).
void ReportAssertion(const std::string& text)
{
  // Level 0 with no source position; the file name is null, which BaseName turns into an empty
  // string.
  std::ostream& strm = PTrace::Begin(0, nullptr, 0);
  strm << text;
  PTrace::End(strm);
}

}  // namespace ptlib_internal
