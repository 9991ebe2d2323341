// Throwables, the rotating throwable log, trace and the error framework.
#pragma once

#include <ptlib/threadsafety.h>

#include <basekit/fcThread.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iosfwd>
#include <sstream>
#include <string>

enum FCStandardThrowId : int {
  FCThrowIdUnknown = 0,
  FCThrowIdError = 1,
  FCThrowIdSoftwareError = 2,
  FCThrowIdNoMemory = 3,
  FCThrowIdNullPointerReference = 4,
  FCThrowIdInvalidCast = 5,
  FCThrowIdNegativeArrayIndex = 6,
  FCThrowIdNullArrayElement = 7,
  FCThrowIdEmptyStackPop = 8,
  FCThrowIdUnimplementedFunction = 9,
  FCThrowIdInvalidParameter = 10,
  FCThrowIdOperatingSystemError = 11,
  FCThrowIdChannelNotOpen = 12,
  FCThrowIdUnsupportedFeature = 13,
  FCThrowIdInvalidWindow = 14,
  FCThrowIdDataVerification = 15,
  FCThrowIdPreCondition = 16,
  FCThrowIdPostCondition = 17,
  FCThrowIdInvariant = 18,
  FCThrowIdException = 19,
  FCThrowIdFoundationClassException = 20,
  FCThrowIdErrorFrameworkException = 21,
  FCThrowIdCallControlException = 22,
  FCThrowIdOpenH323Exception = 23,
  FCThrowIdAculabException = 24,
  FCThrowIdAudioCodesException = 25,
  FCThrowIdDatabaseException = 26,
  FCThrowIdIteratorOutOfBounds = 27,
  FCThrowIdCount = 28
};

// Standard text of a throw id ("Unknown throw id" outside 0..27).
const char* FCGetStandardThrowText(int id);

// Local time as "%d/%.2d/%.2d %.2d:%.2d:%.2d.%.3d " with milliseconds 000
// (24 characters for four-digit years).
std::string FCFormatTimeStamp();
// File name without its directory (after the last '/', else the last '\\').
const char* FCStripDirectory(const char* path);

class FCThrowable {
 public:
  enum Comparison { LessThan = -1, EqualTo = 0, GreaterThan = 1 };

  FCThrowable(FCStandardThrowId id, const char* file, unsigned long line, const char* function);
  explicit FCThrowable(const char* file = "undefined", unsigned long line = 0, const char* function = "");
  FCThrowable(const FCThrowable& other);
  FCThrowable& operator=(const FCThrowable& other);
  virtual ~FCThrowable() = default;

  virtual FCThrowable* Clone() const { return new FCThrowable(*this); }
  virtual const char* GetClass(unsigned ancestor = 0) const;
  virtual bool IsClass(const char* name) const;
  virtual bool IsDescendant(const char* name) const;
  virtual Comparison Compare(const FCThrowable& other) const;
  virtual Comparison CompareObjectMemoryDirect(const FCThrowable& other) const;
  virtual void PrintOn(std::ostream& strm) const;
  virtual void ReadFrom(std::istream& strm);
  virtual void PrintDialogText(std::ostream& strm) const;

  static const char* Class() { return "FCThrowable"; }

  std::ostringstream& GetAdditionalTextStream() { return m_text; }
  std::string GetAdditionalText() const { return m_text.str(); }
  FCStandardThrowId GetThrowId() const { return m_id; }
  const char* GetStandardText() const { return FCGetStandardThrowText(m_id); }
  const char* GetFile() const { return m_file; }
  unsigned long GetLine() const { return m_line; }
  const char* GetFunction() const { return m_function; }
  const char* GetTimeText() const { return m_time; }
  uint32_t GetNumber() const { return m_number; }
  void SetNumber(uint32_t n) { m_number = n; }

  bool operator==(const FCThrowable& o) const { return Compare(o) == EqualTo; }
  bool operator!=(const FCThrowable& o) const { return Compare(o) != EqualTo; }
  bool operator<(const FCThrowable& o) const { return Compare(o) == LessThan; }
  bool operator>(const FCThrowable& o) const { return Compare(o) == GreaterThan; }
  bool operator<=(const FCThrowable& o) const { return Compare(o) != GreaterThan; }
  bool operator>=(const FCThrowable& o) const { return Compare(o) != LessThan; }

  // Appends to the additional text: throw FCThrowable(...) << "text";
  template <typename T>
  FCThrowable& operator<<(const T& value)
  {
    m_text << value;
    return *this;
  }

 protected:
  void Set(FCStandardThrowId id, const char* file, unsigned long line, const char* function);

  FCStandardThrowId m_id = FCThrowIdUnknown;
  char m_time[32] = {0};
  uint32_t m_number = 0;
  char m_file[256] = {0};
  unsigned long m_line = 0;
  char m_function[256] = {0};
  std::ostringstream m_text;
};

std::ostream& operator<<(std::ostream& strm, const FCThrowable& t);
std::istream& operator>>(std::istream& strm, FCThrowable& t);

// Declares the class-information overrides of a throwable family member.
// The constructor without an id uses defaultId (4 for FCNullPointerReference,
// 10 for FCInvalidParameter, 21 for FCErrorFrameworkEx, else 0).
#define FC_THROWABLE_CLASS(cls, base, defaultId)                                                    \
  class cls : public base {                                                                         \
   public:                                                                                          \
    cls(FCStandardThrowId id, const char* file, unsigned long line, const char* function)           \
        : base(id, file, line, function)                                                            \
    {}                                                                                              \
    explicit cls(const char* file = "undefined", unsigned long line = 0, const char* function = "") \
        : base(defaultId, file, line, function)                                                     \
    {}                                                                                              \
    FCThrowable* Clone() const override { return new cls(*this); }                                  \
    const char* GetClass(unsigned ancestor = 0) const override                                      \
    {                                                                                               \
      return ancestor > 0 ? base::GetClass(ancestor - 1) : Class();                                 \
    }                                                                                               \
    bool IsClass(const char* name) const override { return FCThrowableNameIs(name, Class()); }      \
    bool IsDescendant(const char* name) const override                                              \
    {                                                                                               \
      return FCThrowableNameIs(name, Class()) || base::IsDescendant(name);                          \
    }                                                                                               \
    Comparison CompareObjectMemoryDirect(const FCThrowable& other) const override                   \
    {                                                                                               \
      return FCThrowable::CompareObjectMemoryDirect(other);                                         \
    }                                                                                               \
    static const char* Class() { return #cls; }                                                     \
    template <typename T>                                                                           \
    cls& operator<<(const T& value)                                                                 \
    {                                                                                               \
      m_text << value;                                                                              \
      return *this;                                                                                 \
    }                                                                                               \
  }

bool FCThrowableNameIs(const char* name, const char* own);

FC_THROWABLE_CLASS(FCException, FCThrowable, FCThrowIdUnknown);
FC_THROWABLE_CLASS(FCKXFCException, FCException, FCThrowIdUnknown);
FC_THROWABLE_CLASS(FCErrorFrameworkEx, FCKXFCException, FCThrowIdErrorFrameworkException);
FC_THROWABLE_CLASS(FCError, FCThrowable, FCThrowIdUnknown);
FC_THROWABLE_CLASS(FCSoftwareError, FCError, FCThrowIdUnknown);
FC_THROWABLE_CLASS(FCDataCheckError, FCSoftwareError, FCThrowIdUnknown);
FC_THROWABLE_CLASS(FCInvalidParameter, FCDataCheckError, FCThrowIdInvalidParameter);
FC_THROWABLE_CLASS(FCNullPointerReference, FCSoftwareError, FCThrowIdNullPointerReference);

// --------------------------------------------------------------------- dialogs

class FCThrowableDialog {
 public:
  virtual ~FCThrowableDialog() = default;
  virtual operator std::ostream&() = 0;
  std::ostream& Stream() { return *this; }
};

class FCStdErrThrowableDialog : public FCThrowableDialog {
 public:
  operator std::ostream&() override;
};

class FCAbstractThrowableDialogFactory {
 public:
  FCAbstractThrowableDialogFactory();
  virtual ~FCAbstractThrowableDialogFactory();
  virtual FCThrowableDialog* CreateThrowableDialog() = 0;

  // The current factory; throws FCErrorFrameworkEx (id 21) when there is none.
  static FCAbstractThrowableDialogFactory& Instance();
  static FCAbstractThrowableDialogFactory* pInstance();
  static bool Exists() { return s_instance.load() != nullptr; }
  // A new dialog from the current factory, made under the lock a factory's
  // destruction takes, so another thread never uses a factory that is being
  // destroyed. Throws FCErrorFrameworkEx (id 21) when there is none.
  static FCThrowableDialog* CreateCurrentDialog();
  // Makes this factory the current one again.
  void MakeCurrent();

 protected:
  // Stops being the current factory, waiting for a dialog being made from
  // it. A factory calls MakeCurrent at the end of its constructor and
  // Withdraw first thing in its destructor, while it is whole.
  void Withdraw();

 private:
  static std::atomic<FCAbstractThrowableDialogFactory*> s_instance;
};

template <class Dialog>
class FCThrowableDialogFactory : public FCAbstractThrowableDialogFactory {
 public:
  // Current only once whole, and no longer current before it starts to go.
  FCThrowableDialogFactory() { MakeCurrent(); }
  ~FCThrowableDialogFactory() override { Withdraw(); }
  FCThrowableDialog* CreateThrowableDialog() override { return new Dialog; }
};

// -------------------------------------------------------------- error framework

class FCErrorFramework {
 public:
  enum FCLogFormat : int { FCLogFormatText = 0, FCLogFormatXML = 1 };
  enum FCDialogType : int { FCDialogStdErr = 0, FCDialogGUI = 1 };

  static FCErrorFramework& Instance();
  static FCErrorFramework* pInstance() { return &Instance(); }
  virtual ~FCErrorFramework() = default;

  // Opens the text throwable log and creates the standard-error dialog
  // factory; a graphical dialog type (1) throws FCErrorFrameworkEx.
  virtual void Init(unsigned traceLevel, const char* file, int format, int size, int count,
                    int dialog = FCDialogStdErr);
};

class FCThrowableHandler {
 public:
  static FCThrowableHandler& Instance();
  static FCThrowableHandler* pInstance() { return &Instance(); }
  virtual ~FCThrowableHandler() = default;
  // Shows the throwable on a dialog and writes it to the text throwable log.
  void HandleThrowable(FCThrowable& t);
  // For a catch (...) handler: reports the exception being handled as
  // HandleThrowable does (anything that is no throwable as a software error
  // with its text and `where`). Never throws.
  void HandleCurrentException(const char* where) noexcept;
};

// Rotating text file shared by throwables, logger lines, traces and backtraces.
class FCThrowableLogger {
 public:
  FCThrowableLogger() = default;
  virtual bool LogIsFull() TSA_REQUIRES(m_lock);
  virtual void SetFileStream() TSA_REQUIRES(m_lock);
  virtual void ClearFileStream() TSA_REQUIRES(m_lock);
  virtual ~FCThrowableLogger();
  virtual void Init(const char* file, int format, int size, int count);
  virtual void EnableSysLog();
  virtual void DisableSysLog();
  virtual void SetStream(std::ostream* strm);
  virtual void SetFileSize(int size);
  virtual void SetFileCount(int count);
  virtual std::fstream* GetLogFilestream();

  static FCThrowableLogger& Instance();
  static FCThrowableLogger* pInstance() { return &Instance(); }
  static FCThrowableLogger& InstanceXML();
  static FCThrowableLogger* pInstanceXML() { return &InstanceXML(); }

  int GetFileSize() const { return m_size; }
  int GetCurrentFileCount() const { return m_index; }
  int GetFileCount() const { return m_count; }
  const char* GetLogFilename() const { return m_name; }
  bool IsSysLog() const { return m_sysLog != 0; }

  void Log(FCThrowable& t);
  void BacktraceLog(const char* file, unsigned long line, const char* className, const char* methodName);

  static void CheckLogFull();
  // A line composed in the calling thread's line buffer (no lock held while
  // the caller writes its text); End hands it to the log under its lock.
  static std::ostream& Begin(unsigned level, const char* file, int line);
  static std::ostream& End(std::ostream& strm);
  static std::ostream& BeginXML(unsigned level, const char* file, int line);
  static std::ostream& EndXML(std::ostream& strm);

  // The log's own lock and its current stream (a discarding stream when the
  // log is not open); finished text is written between Lock and End (or
  // Unlock). End on this stream ends the line and releases the lock.
  void Lock() TSA_ACQUIRE(m_lock) { m_lock.Lock(); }
  void Unlock() TSA_RELEASE(m_lock) { m_lock.Unlock(); }
  std::ostream& Stream() TSA_REQUIRES(m_lock);
  // Writes time, thread id, file and line (the part before the trace level).
  void WritePrefix(std::ostream& strm, const char* file, int line);

 protected:
  void MoveToNextLog() TSA_REQUIRES(m_lock);
  void CheckFull();
  std::ostream& BeginOn(unsigned level, const char* file, int line, bool xml);
  // Ends a line-buffer line, or (Lock and Stream) releases the lock.
  std::ostream& EndOn(std::ostream& strm) TSA_NO_ANALYSIS;

  char m_name[256] = {0};
  int m_size = 0;
  int m_count = 0;
  int m_index = 0;
  int m_format = 0;
  unsigned char m_sysLog = 0;
  FCMutex m_lock;
  std::ostream* m_stream TSA_GUARDED_BY(m_lock) = nullptr;
  std::fstream m_file TSA_GUARDED_BY(m_lock);
};

class FCTrace {
 public:
  static FCTrace& Instance();
  static FCTrace* pInstance() { return &Instance(); }
  virtual ~FCTrace();

  void Init(unsigned level);
  void SetLevel(unsigned level) { m_level.store(level); }
  unsigned GetLevel() const { return m_level.load(); }
  bool CanTrace(unsigned level) const { return m_level.load() >= level; }

  // The line is composed in the calling thread's line buffer; End writes it
  // to the trace dialog under the trace lock.
  static std::ostream& Begin(unsigned level, const char* file, int line);
  static std::ostream& End(std::ostream& strm);

 private:
  FCTrace() = default;
  std::atomic<unsigned> m_level{0};
  FCMutex m_lock;
  FCThrowableDialog* m_dialog TSA_GUARDED_BY(m_lock) = nullptr;
};

// A stream that discards everything written to it (one per thread).
std::ostream& FCNullStream();

// Per-thread buffers in which log lines are composed while no lock is held;
// only the finished text is handed to an output under that output's lock.
// A log argument that itself logs opens a buffer of its own, one per depth.
namespace fclinebuffer {
// A fresh, empty buffer one level deeper than the innermost open one.
std::stringstream& Open();
// The innermost open buffer's text; the buffer is closed. Empty when none is open.
std::string Close();
// The innermost open buffer (the outermost slot when none is open).
std::stringstream& Top();
// Whether `strm` is the innermost open buffer of the calling thread.
bool IsTop(const std::ostream& strm);
}  // namespace fclinebuffer

extern "C" void fcprint(unsigned level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Writes a backtrace line for the enclosing function.
#define FCBACKTRACE(className, methodName) \
  FCThrowableLogger::Instance().BacktraceLog(__FILE__, __LINE__, className, methodName)
