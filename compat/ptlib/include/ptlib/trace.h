// Diagnostic trace: PTRACE(level, streamed arguments) writes one line to the
// trace file (or stderr) when level <= the current trace level.
//
//   PTrace::Initialise(4, "trace.log", PTrace::Timestamp | PTrace::Thread);
//   PTRACE(3, "Call\tstarted " << token);
//
// Lines are formatted in a per-thread buffer and written whole under one
// lock, so lines from several threads never interleave. The arguments are
// not evaluated when the level is not traced.
//
// A program with a log of its own installs a sink (SetSink): every traced
// line then goes to the sink as its level, source place and text, and the
// log writes it in its own line format. A stream or file chosen explicitly
// (SetStream, Initialise with a file name) takes precedence over the sink.
#pragma once

#include <ostream>
#include <string>

class PTrace {
 public:
  enum Options {
    Blocks = 1,  // PTRACE_BLOCK entry/exit lines
    DateAndTime = 2,  // local date and time
    Timestamp = 4,  // seconds since tracing started, with milliseconds
    Thread = 8,  // thread id
    TraceLevel = 16,  // the line's level
    FileAndLine = 32,  // source file and line
    ThreadAddress = 64,  // accepted for compatibility (same as Thread here)
    AppendToFile = 128,  // append instead of truncating the trace file
    GMTTime = 256,  // DateAndTime in UTC
    SystemLogStream = 32768  // accepted for compatibility; writes to stderr
  };

  // Sets level, output (nullptr, "" or "stderr" -> stderr; "stdout" -> stdout;
  // else a file) and options. A file that cannot be opened leaves stderr in
  // use and reports that on stderr.
  static void Initialise(unsigned level, const char* filename = nullptr,
                         unsigned options = Timestamp | Thread | Blocks);
  static void SetLevel(unsigned level);
  static unsigned GetLevel();
  static bool CanTrace(unsigned level);
  static void SetOptions(unsigned options);
  static void ClearOptions(unsigned options);
  static unsigned GetOptions();
  // Routes output to strm (not owned; nullptr -> the sink, else stderr).
  static void SetStream(std::ostream* strm);
  // Receives each traced line's text (without the trace's own time, thread
  // and level fields) when no stream or file was chosen; nullptr removes it.
  using Sink = void (*)(unsigned level, const char* fileName, int lineNum, const std::string& text);
  static void SetSink(Sink sink);
  // Flushes and closes a trace file; output returns to stderr.
  static void Cleanup();

  // Used by PTRACE: Begin gives a buffer for one line, End writes it out.
  static std::ostream& Begin(unsigned level, const char* fileName, int lineNum);
  static std::ostream& End(std::ostream& strm);

  // Writes entry and exit lines for a scope (option Blocks, level 1).
  class Block {
   public:
    Block(const char* fileName, int lineNum, const char* traceName);
    ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

   private:
    const char* m_file;
    int m_line;
    const char* m_name;
  };
};

#define PTRACE(level, ...)                                                     \
  do {                                                                         \
    if (PTrace::CanTrace(level)) {                                             \
      std::ostream& ptrace_strm_ = PTrace::Begin((level), __FILE__, __LINE__); \
      ptrace_strm_ << __VA_ARGS__;                                             \
      PTrace::End(ptrace_strm_);                                               \
    }                                                                          \
  } while (0)

#define PTRACE_IF(level, cond, ...)                                            \
  do {                                                                         \
    if (PTrace::CanTrace(level) && (cond)) {                                   \
      std::ostream& ptrace_strm_ = PTrace::Begin((level), __FILE__, __LINE__); \
      ptrace_strm_ << __VA_ARGS__;                                             \
      PTrace::End(ptrace_strm_);                                               \
    }                                                                          \
  } while (0)

#define PTRACE_PARAM(param) param
#define PTRACE_BLOCK(name) PTrace::Block ptrace_block_(__FILE__, __LINE__, name)
#define PTRACE_LINE() PTRACE(1, __FILE__ << '(' << __LINE__ << ')')
