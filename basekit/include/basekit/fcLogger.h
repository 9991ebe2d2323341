// The process-wide logger. A log site composes one line in the calling
// thread's own line buffer (no lock is held while the line's arguments are
// evaluated, so an argument may take any lock or even log itself) and hands
// it over with file, line, level bit and a filter pair; use FCLOG for every
// log line:
//
//   FCLOG(2, "[CORE]\tstarted " << n);
#pragma once

#include <basekit/fcThread.h>
#include <basekit/fcThrowable.h>

#include <ptlib/object.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

class PConfig;

// Packs the capital letters A-Z among the first 12 characters of a name,
// five bits each, the first in the lowest bits ("MODULE" -> 181047789).
uint64_t encodeFilterKey(const char* name);
std::string decodeFilterKey(uint64_t key);

// The packed key of "MODULE", used by every log site.
constexpr uint64_t FC_LOG_MODULE_KEY = 181047789ull;

class LogFilter : public PObject {
  PCLASSINFO(LogFilter, PObject);

 public:
  LogFilter(uint64_t key = 0, const std::string& value = std::string()) : m_key(key), m_value(value) {}
  LogFilter(const LogFilter&) = default;
  LogFilter& operator=(const LogFilter&) = default;

  uint64_t GetKey() const { return m_key; }
  const std::string& GetValue() const { return m_value; }

 private:
  uint64_t m_key;
  std::string m_value;
};

class LogMessage : public PObject {
  PCLASSINFO(LogMessage, PObject);

 public:
  LogMessage(const char* file, int line, int level, const std::string& text, LogFilter* filter);

  std::string m_file;
  int m_line;
  char m_time[25];
  int m_level;
  std::string m_text;
  std::string m_values;
  std::unique_ptr<LogFilter> m_filter;  // a queued record owns its filter
};

class FCLogger : public PObject {
  PCLASSINFO(FCLogger, PObject);

 public:
  enum { OutputText = 0, OutputXML = 1 };

  // Kind 1 is the XML instance, any other value the text instance.
  static FCLogger& Instance(int kind = 0);
  static FCLogger* pInstance(int kind = 0) { return &Instance(kind); }

  virtual int Run();  // the writer loop

  void Init();
  void SetLevel(unsigned mask) { m_levelMask.store(mask, std::memory_order_relaxed); }
  void SetLevel(int bit, bool on);
  unsigned GetLevel() const { return m_levelMask.load(std::memory_order_relaxed); }
  bool CanLevelLog(unsigned bits) const { return (bits & m_levelMask.load(std::memory_order_relaxed)) != 0; }

  void SetThreaded() { m_threaded.store(1); }
  void SetNonThreaded() { m_threaded.store(0); }
  bool IsThreaded() const { return m_threaded.load() != 0; }
  void Start();
  void Stop();
  bool IsRunning() const { return m_running.load() != 0; }

  void SetStaticTag(const std::string& tag);
  void SetStaticTag(const std::string& name, const std::string& value);
  std::string GetStaticTag();
  int getFileSizeBytes() const { return m_fileSize; }
  int getNumberOfFiles() const { return m_numberOfFiles; }
  std::string GetLogFileName();

  // The four-step protocol: CanLevelLog, GetStreamLocked, TextLog, UnlockStream.
  // The stream is the calling thread's line buffer: nothing is locked
  // between GetStreamLocked and UnlockStream (the names are kept for the
  // sites written against them).
  std::ostream& GetStreamLocked();
  void UnlockStream();
  // Hands the stream's text over; further const char* values end with nullptr.
  void TextLog(const char* file, int line, int level, uint64_t key, const char* value, ...);
  void TextLog(const char* file, int line, int level, const char* keyName, const char* value, ...);

  void pushLog(const char* file, int line, int level, const std::string& text, uint64_t key, const char* value,
               const std::string& values);
  void pushLog(const char* file, int line, int level, const std::string& text, const char* keyName, const char* value,
               const std::string& values);
  void pushLog(const char* file, int line, int level, const std::string& text, uint64_t key, const char* value,
               const char* firstValue, ...);
  void pushLog(const char* file, int line, int level, const std::string& text, const char* keyName, const char* value,
               const char* firstValue, ...);

  // Standard-error line prefix (time, thread, file, line, level) in the
  // calling thread's line buffer; the caller writes the rest and ends it
  // with End, which writes the line under the standard-error lock.
  static std::ostream& Begin(unsigned level, const char* file, int line);
  static std::ostream& End(std::ostream& strm);

  void printText(LogMessage* record);
  void printXML(LogMessage* record);
  // The text line of a record as printText writes it (without line end).
  std::string FormatText(const LogMessage& record, uint32_t threadId);
  std::string FormatXML(const LogMessage& record, uint32_t threadId);

  bool CanShow(uint64_t key, const char* value);
  bool CanShow(const char* keyName, const char* value);
  bool HideKey(uint64_t key, const char* value);
  bool HideKey(const char* keyName, const char* value);
  bool ShowKey(uint64_t key, const char* value);
  bool ShowKey(const char* keyName, const char* value);
  bool ShowAll();
  bool HideAll();
  bool LoadKeylist();

  // Reads tracelevel, filtershow, filterhide, filesize, numberfiles and
  // filename from the configuration's default section, then opens the
  // throwable log this instance writes to. A null configuration changes nothing.
  void LoadConfig(PConfig* config);
  // The same from ready values (what LoadConfig reads).
  void ApplyConfig(const std::string& traceLevel, const std::string& filterShow, const std::string& filterHide,
                   int fileSize, int numberFiles, const std::string& fileName);

  // Number of queued records (not yet written by the writer thread).
  size_t GetQueueLength();
  // Records beyond this many are dropped while the writer lags (0 = no bound).
  void SetQueueLimit(size_t limit) { m_queueLimit.store(limit); }
  uint64_t GetDroppedCount() const { return m_dropped.load(); }
  // Writer pacing: sleep when the queue was empty, sleep before each take.
  void SetWriterPeriods(unsigned idleMs, unsigned stepMs)
  {
    m_idleMs.store(idleMs);
    m_stepMs.store(stepMs);
  }

  static void* fcLoggerThread(void* logger);

  // Hand-over for threads that must never wait (audio threads). On a thread
  // that switches it on, a non-threaded logger does not write the line
  // there: the line, composed in the thread's own buffer, is handed to a
  // bounded ring without waiting (dropped and counted when the ring is
  // full) and a drain thread writes the lines in their order. Other threads
  // keep writing synchronously. Switching it on starts the text instance's
  // drain thread.
  static void SetThreadNonBlocking(bool on);
  static bool IsThreadNonBlocking();
  // Lines dropped because the ring was full.
  uint64_t GetHandOverDropped() const { return m_handOverDropped.load(); }
  // Lines handed over and not yet written.
  size_t GetHandOverPending() const;
  // Capacity of the ring.
  static constexpr size_t kHandOverCapacity = 1024;

  ~FCLogger() override;

 private:
  struct HandOver;
  void StartHandOver();
  void StopHandOver();
  void HandOverMain();
  void HandOverLine(const char* file, int line, int level, std::string&& remainder, const char* keyName = "",
                    const char* keyValue = "");
  void WriteHandedOver(const struct FCHandedOverLine& line);

  explicit FCLogger(int outputForm);
  void WriteLine(const std::string& line, int level, const std::string& text, bool xml);
  void WriteNow(const char* file, int line, int level, const std::string& remainder);

  std::atomic<uint32_t> m_levelMask{0};
  std::vector<LogFilter> m_hideList TSA_GUARDED_BY(m_filterLock);
  std::deque<std::unique_ptr<LogMessage>> m_queue TSA_GUARDED_BY(m_queueLock);
  TsaRecursiveMutex m_queueLock;
  std::string m_logFileName;
  int m_fileSize = 1000000;
  int m_numberOfFiles = 2;
  FCThread m_thread;
  PConfig* m_config = nullptr;
  std::atomic<int32_t> m_running{0};
  std::atomic<uint8_t> m_threaded{1};
  std::atomic<int32_t> m_outputForm{OutputText};
  std::string m_separator = "\n\t";
  std::string m_staticTag TSA_GUARDED_BY(m_filterLock);
  TsaRecursiveMutex m_filterLock;
  std::atomic<size_t> m_queueLimit{100000};
  std::atomic<uint64_t> m_dropped{0};
  std::atomic<bool> m_threadStarted{false};
  std::atomic<unsigned> m_idleMs{10};
  std::atomic<unsigned> m_stepMs{1};
  std::unique_ptr<HandOver> m_handOver;
  std::atomic<uint64_t> m_handOverDropped{0};
};

// Ends the program at once with the exit code, its last line logged at
// level 2 first: the log's writer gets up to half a second to write what it
// holds, and the standard output and error are flushed (not every stream:
// a thread reading the standard input may hold its lock).
[[noreturn]] void FCEndAtOnce(int exitCode, const std::string& lastLine);

// Holds the calling thread's line buffer open for one log site; closed on
// scope exit, also when composing the text throws.
class FCLogStreamGuard {
 public:
  explicit FCLogStreamGuard(FCLogger& logger) : m_logger(logger), m_stream(logger.GetStreamLocked()) {}
  ~FCLogStreamGuard() { m_logger.UnlockStream(); }
  FCLogStreamGuard(const FCLogStreamGuard&) = delete;
  FCLogStreamGuard& operator=(const FCLogStreamGuard&) = delete;
  std::ostream& Stream() { return m_stream; }

 private:
  FCLogger& m_logger;
  std::ostream& m_stream;
};

// One log line at level bit `level` (1, 2, 4, ... 128) with the streamed text.
#define FCLOG(level, text)                                                                                             \
  do {                                                                                                                 \
    FCLogger& fcLogger_ = FCLogger::Instance(0);                                                                       \
    if (fcLogger_.CanLevelLog(level)) {                                                                                \
      FCLogStreamGuard fcLogGuard_(fcLogger_);                                                                         \
      fcLogGuard_.Stream() << text;                                                                                    \
      fcLogger_.TextLog(__FILE__, __LINE__, (level), FC_LOG_MODULE_KEY, "General", static_cast<const char*>(nullptr)); \
    }                                                                                                                  \
  } while (0)

// The same with an explicit source file and line.
#define FCLOG_AT(file, line, level, text)                                                                          \
  do {                                                                                                             \
    FCLogger& fcLogger_ = FCLogger::Instance(0);                                                                   \
    if (fcLogger_.CanLevelLog(level)) {                                                                            \
      FCLogStreamGuard fcLogGuard_(fcLogger_);                                                                     \
      fcLogGuard_.Stream() << text;                                                                                \
      fcLogger_.TextLog((file), (line), (level), FC_LOG_MODULE_KEY, "General", static_cast<const char*>(nullptr)); \
    }                                                                                                              \
  } while (0)
