// Throwables, dialogs, the rotating throwable log, trace and the error framework.
#include <basekit/fcThrowable.h>
#include <ptlib/tsamutex.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>
#include <sys/stat.h>

namespace {

// FCGetStandardThrowText looks texts up by position, not by the id column, so a new text must
// stand at the index equal to its id. Fewer rows than FCThrowIdCount would leave null texts at the
// end.
const struct {
  int id;
  const char* text;
} kStandardThrowTexts[FCThrowIdCount] = {
    {0, "An unknown problem occurred"},
    {1, "An error occurred"},
    {2, "A software error occurred"},
    {3, "A new or malloc failed"},
    {4, "A reference was made through a NULL pointer"},
    {5, "An invalid cast to descendant is required"},
    {6, "An index into an array was negative"},
    {7, "A NULL array element object was accessed"},
    {8, "A Pop() was made of a stack with no elements"},
    {9, "Funtion is not implemented"},
    {10, "Invalid parameter was passed to a function"},
    {11, "Error was returned by Operating System"},
    {12, "Operation attempted when channel not open"},
    {13, "Feature is not supported"},
    {14, "Access through invalid window"},
    {15, "Data verification error"},
    {16, "Invalid pre-condition entering a function"},
    {17, "Invalid post-condition exiting a function"},
    {18, "Invalid invariant condition"},
    {19, "An exception occurred"},
    {20, "Foundation Class Exception"},
    {21, "Error Framework Exception"},
    {22, "Call Control Exception"},
    {23, "Open H323 Exception"},
    {24, "Aculab Exception"},
    {25, "AudioCodes Exception"},
    {26, "Database Exception"},
    {27, "Iterator Out of Bounds"},
};

// Needs a destSize of at least 1, since destSize - 1 would wrap at 0. A null src gives an empty
// string. With an 8-byte dest, a 10-character src keeps its first 7 characters and the terminator.
void CopyCut(char* dest, size_t destSize, const char* src)
{
  if (src == nullptr)
    src = "";
  size_t n = std::strlen(src);
  if (n > destSize - 1)
    n = destSize - 1;
  std::memcpy(dest, src, n);
  dest[n] = '\0';
}

// The name "app.log" with index 2 gives "app.log.2".
std::string ArchiveName(const char* name, int index)
{
  char buf[300];
  std::snprintf(buf, sizeof(buf), "%s.%d", name, index);
  return buf;
}

}  // namespace

const char* FCGetStandardThrowText(int id)
{
  if (id < 0 || id >= FCThrowIdCount)
    return "Unknown throw id";
  return kStandardThrowTexts[id].text;
}

std::string FCFormatTimeStamp()
{
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[64];
  // tm_mon counts from 0, so March, stored as 2, prints as 03. time() has whole seconds only, and
  // the milliseconds field is a constant 000.
  std::snprintf(buf, sizeof(buf), "%d/%.2d/%.2d %.2d:%.2d:%.2d.%.3d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, 0);
  return buf;
}

// A forward slash settles it, and backslashes are looked at only when there is none: "a/b\c" gives
// "b\c", while "a\b" gives "b". The result points into path, so it is valid only as long as path
// is.
const char* FCStripDirectory(const char* path)
{
  if (path == nullptr)
    return "";
  const char* slash = std::strrchr(path, '/');
  if (slash != nullptr)
    return slash + 1;
  const char* backslash = std::strrchr(path, '\\');
  if (backslash != nullptr)
    return backslash + 1;
  return path;
}

std::ostream& FCNullStream()
{
  thread_local std::ostream nullStream(nullptr);
  nullStream.clear(std::ios::badbit);
  return nullStream;
}

namespace fclinebuffer {
namespace {
// A per-thread stack of line buffers. Slots are held by pointer, so a reference from Open stays
// valid when the vector grows, and a closed slot is kept for reuse.
struct Buffers {
  std::vector<std::unique_ptr<std::stringstream>> slots;
  size_t depth = 0;
  std::stringstream& Slot(size_t index)
  {
    while (slots.size() <= index)
      slots.push_back(std::make_unique<std::stringstream>());
    return *slots[index];
  }
};
thread_local Buffers t_buffers;

// A reused stream keeps its manipulators, so without this a std::hex or a fill character from one
// line would carry over into the next.
void Reset(std::stringstream& strm)
{
  strm.str(std::string());
  strm.clear();
  strm.flags(std::ios::dec | std::ios::skipws);
  strm.fill(' ');
  strm.precision(6);
  strm.width(0);
}
}  // namespace

// Each Open needs a matching Close on the same thread. Nesting works: if an argument of a message
// logs a line of its own, the outer text stays in slot 0 while the inner one uses slot 1.
std::stringstream& Open()
{
  std::stringstream& strm = t_buffers.Slot(t_buffers.depth++);
  Reset(strm);
  return strm;
}

std::string Close()
{
  // An unmatched Close yields an empty string instead of wrapping depth below zero.
  if (t_buffers.depth == 0)
    return std::string();
  std::stringstream& strm = t_buffers.Slot(--t_buffers.depth);
  std::string text = strm.str();
  Reset(strm);
  return text;
}

// With no line open this still gives slot 0, whose text the next Open wipes.
std::stringstream& Top()
{
  return t_buffers.Slot(t_buffers.depth == 0 ? 0 : t_buffers.depth - 1);
}

bool IsTop(const std::ostream& strm)
{
  return t_buffers.depth != 0 && &strm == t_buffers.slots[t_buffers.depth - 1].get();
}
}  // namespace fclinebuffer

bool FCThrowableNameIs(const char* name, const char* own)
{
  return name != nullptr && std::strcmp(name, own) == 0;
}

// ---------------------------------------------------------------- FCThrowable

FCThrowable::FCThrowable(FCStandardThrowId id, const char* file, unsigned long line, const char* function)
{
  Set(id, file, line, function);
}

FCThrowable::FCThrowable(const char* file, unsigned long line, const char* function)
{
  Set(FCThrowIdUnknown, file, line, function);
}

void FCThrowable::Set(FCStandardThrowId id, const char* file, unsigned long line, const char* function)
{
  m_id = id;
  CopyCut(m_time, sizeof(m_time), FCFormatTimeStamp().c_str());
  m_number = 0;
  CopyCut(m_file, sizeof(m_file), FCStripDirectory(file));
  m_line = line;
  CopyCut(m_function, sizeof(m_function), function);
  try {
    m_text.imbue(std::locale(""));
  } catch (const std::exception&) {
    // an unusable locale setting leaves the classic locale
  }
  // In the classic locale 2.5 then prints as 2.500000.
  m_text.setf(std::ios::fixed, std::ios::floatfield);
}

FCThrowable::FCThrowable(const FCThrowable& other)
{
  *this = other;
}

FCThrowable& FCThrowable::operator=(const FCThrowable& other)
{
  if (this == &other)
    return *this;
  m_id = other.m_id;
  std::memcpy(m_time, other.m_time, sizeof(m_time));
  m_number = other.m_number;
  std::memcpy(m_file, other.m_file, sizeof(m_file));
  m_line = other.m_line;
  std::memcpy(m_function, other.m_function, sizeof(m_function));
  m_text.str(other.m_text.str());
  m_text.imbue(other.m_text.getloc());
  m_text.flags(other.m_text.flags());
  // str() leaves the write position at the start, so without this move text added to the copy
  // would overwrite the copied text.
  m_text.seekp(0, std::ios::end);
  return *this;
}

const char* FCThrowable::GetClass(unsigned) const
{
  return Class();
}

bool FCThrowable::IsClass(const char* name) const
{
  return FCThrowableNameIs(name, Class());
}

bool FCThrowable::IsDescendant(const char* name) const
{
  return FCThrowableNameIs(name, Class());
}

FCThrowable::Comparison FCThrowable::Compare(const FCThrowable& other) const
{
  return CompareObjectMemoryDirect(other);
}

// Compares the stored state member by member, in declaration order, and
// answers at the first difference.
FCThrowable::Comparison FCThrowable::CompareObjectMemoryDirect(const FCThrowable& other) const
{
  auto sign = [](int c) { return c < 0 ? LessThan : (c > 0 ? GreaterThan : EqualTo); };
  if (m_id != other.m_id)
    return m_id < other.m_id ? LessThan : GreaterThan;
  if (int c = std::strcmp(m_time, other.m_time))
    return sign(c);
  if (m_number != other.m_number)
    return m_number < other.m_number ? LessThan : GreaterThan;
  if (int c = std::strcmp(m_file, other.m_file))
    return sign(c);
  if (m_line != other.m_line)
    return m_line < other.m_line ? LessThan : GreaterThan;
  if (int c = std::strcmp(m_function, other.m_function))
    return sign(c);
  return sign(m_text.str().compare(other.m_text.str()));
}

void FCThrowable::PrintOn(std::ostream& strm) const
{
  strm << m_time << std::setw(23) << std::right << m_number << '\t' << std::setw(16) << std::right << m_file
       << std::setw(0) << '(' << m_line << ")\t" << m_function << '\t' << FCGetStandardThrowText(m_id) << ": "
       << m_text.str() << '\n';
}

void FCThrowable::ReadFrom(std::istream&) {}

void FCThrowable::PrintDialogText(std::ostream& strm) const
{
  strm << '\t' << FCGetStandardThrowText(m_id) << ": " << m_text.str() << '\n';
}

std::ostream& operator<<(std::ostream& strm, const FCThrowable& t)
{
  t.PrintOn(strm);
  return strm;
}

std::istream& operator>>(std::istream& strm, FCThrowable& t)
{
  t.ReadFrom(strm);
  return strm;
}

// -------------------------------------------------------------------- dialogs

FCStdErrThrowableDialog::operator std::ostream&()
{
  return std::cerr;
}

std::atomic<FCAbstractThrowableDialogFactory*> FCAbstractThrowableDialogFactory::s_instance{nullptr};

namespace {
// Held while a dialog is made from the current factory and while a factory
// stops being current.
TsaMutex& FactoryUseMutex()
{
  // Never freed, so factories destroyed while the process exits can still lock it.
  static TsaMutex* m = new TsaMutex;
  return *m;
}
}  // namespace

FCAbstractThrowableDialogFactory::FCAbstractThrowableDialogFactory() = default;

FCAbstractThrowableDialogFactory::~FCAbstractThrowableDialogFactory()
{
  Withdraw();
}

void FCAbstractThrowableDialogFactory::MakeCurrent()
{
  TsaLockGuard lock(FactoryUseMutex());
  s_instance.store(this);
}

void FCAbstractThrowableDialogFactory::Withdraw()
{
  TsaLockGuard lock(FactoryUseMutex());
  FCAbstractThrowableDialogFactory* self = this;
  // Clears the pointer only if it still names this factory: once B has replaced A, destroying A
  // leaves B current.
  s_instance.compare_exchange_strong(self, nullptr);
}

// One lock covers both the lookup and the creation, so the factory cannot be withdrawn between
// them. The caller owns the dialog. With no current factory this throws FCErrorFrameworkEx.
FCThrowableDialog* FCAbstractThrowableDialogFactory::CreateCurrentDialog()
{
  TsaLockGuard lock(FactoryUseMutex());
  return Instance().CreateThrowableDialog();
}

FCAbstractThrowableDialogFactory* FCAbstractThrowableDialogFactory::pInstance()
{
  FCAbstractThrowableDialogFactory* f = s_instance.load();
  if (f == nullptr)
    throw FCErrorFrameworkEx(FCThrowIdErrorFrameworkException, "../src/basekit/fcError", __LINE__,
                             "FCAbstractThrowableDialogFactory::Instance")
        << "Factory not instantiated yet";
  return f;
}

FCAbstractThrowableDialogFactory& FCAbstractThrowableDialogFactory::Instance()
{
  return *pInstance();
}

// ------------------------------------------------------------ error framework

FCErrorFramework& FCErrorFramework::Instance()
{
  static FCErrorFramework* instance = new FCErrorFramework;
  return *instance;
}

namespace {
class FCStdErrDialogFactory : public FCThrowableDialogFactory<FCStdErrThrowableDialog> {};
}  // namespace

// The order matters: the logger comes first and stays set up even if the GUI request throws, and a
// factory must be current before FCTrace::Init asks for a dialog.
void FCErrorFramework::Init(unsigned traceLevel, const char* file, int format, int size, int count, int dialog)
{
  FCThrowableLogger::Instance().Init(file, format, size, count);
  if (dialog == FCDialogGUI)
    throw FCErrorFrameworkEx(FCThrowIdErrorFrameworkException, "../src/basekit/fcError", __LINE__,
                             "FCErrorFramework::Init")
        << "GUI Error Dialogs not implemented";
  // The factory lives until the process exits; a later Init makes it the
  // current factory again.
  static FCStdErrDialogFactory* factory = new FCStdErrDialogFactory;
  factory->MakeCurrent();
  FCTrace::Instance().Init(traceLevel);
}

FCThrowableHandler& FCThrowableHandler::Instance()
{
  static FCThrowableHandler* instance = new FCThrowableHandler;
  return *instance;
}

void FCThrowableHandler::HandleThrowable(FCThrowable& t)
{
  // Called from catch handlers: a missing factory only skips the dialog.
  if (FCAbstractThrowableDialogFactory::Exists()) {
    FCThrowableDialog* dialog = nullptr;
    try {
      // The factory may be withdrawn after the Exists test, and this call then throws; the
      // throwable is still logged below.
      dialog = FCAbstractThrowableDialogFactory::CreateCurrentDialog();
    } catch (const FCThrowable&) {
      dialog = nullptr;
    }
    if (dialog != nullptr) {
      t.PrintDialogText(*dialog);
      delete dialog;
    }
  }
  FCThrowableLogger::Instance().Log(t);
}

// Must be called from inside a catch block, because a bare throw with no exception being handled
// terminates the process. An FCThrowable is reported as it stands; anything else is wrapped in an
// FCSoftwareError built with where.
void FCThrowableHandler::HandleCurrentException(const char* where) noexcept
{
  try {
    try {
      throw;
    } catch (FCThrowable& t) {
      HandleThrowable(t);
    } catch (const std::exception& e) {
      FCSoftwareError error(__FILE__, __LINE__, where);
      error.GetAdditionalTextStream() << e.what();
      HandleThrowable(error);
    } catch (...) {
      FCSoftwareError error(__FILE__, __LINE__, where);
      error.GetAdditionalTextStream() << "unknown exception";
      HandleThrowable(error);
    }
  } catch (...) {
    // The report itself failed (no log open, no memory): nothing more to do.
  }
}

// ---------------------------------------------------------- FCThrowableLogger

FCThrowableLogger& FCThrowableLogger::Instance()
{
  static FCThrowableLogger* instance = new FCThrowableLogger;
  return *instance;
}

FCThrowableLogger& FCThrowableLogger::InstanceXML()
{
  static FCThrowableLogger* instance = new FCThrowableLogger;
  return *instance;
}

FCThrowableLogger::~FCThrowableLogger()
{
  if (m_file.is_open())
    m_file.close();
}

std::ostream& FCThrowableLogger::Stream()
{
  return m_stream != nullptr ? *m_stream : FCNullStream();
}

// A null file leaves the logger without a stream, and Log then writes nothing until a stream is
// set.
void FCThrowableLogger::Init(const char* file, int format, int size, int count)
{
  FCMutexLock guard(m_lock);
  m_size = size;
  m_count = count;
  m_format = format;
  m_sysLog = 0;
  m_index = 0;
  m_stream = nullptr;
  if (m_file.is_open())
    m_file.close();
  m_name[0] = '\0';
  if (file == nullptr)
    return;
  CopyCut(m_name, sizeof(m_name), file);
  SetFileStream();
  m_stream = &m_file;
  m_file << "----------->Log Reinitialized Here<-----------" << '\n';
  m_file.flush();
  int index = 0;
  // Picks the first archive that is missing or smaller than size. With count 3, a full app.log.0
  // and no app.log.1, the index is 1; with all three full it comes round to 0, which the next
  // rotation overwrites. A count of 0 skips the loop, and with it the division by count.
  for (int n = 0; n < count; ++n) {
    struct stat st;
    if (::stat(ArchiveName(m_name, index).c_str(), &st) != 0 || st.st_size < size) {
      break;
    }
    index = (index + 1) % count;
  }
  m_index = index;
}

void FCThrowableLogger::SetFileStream()
{
  if (m_file.is_open())
    m_file.close();
  m_file.clear();
  {
    // Opening for both in and out fails on a missing file, so the file is created first; append
    // mode leaves existing content alone.
    std::ofstream create(m_name, std::ios::app);
  }
  m_file.open(m_name, std::ios::in | std::ios::out | std::ios::binary);
  m_file.seekp(0, std::ios::end);
}

void FCThrowableLogger::ClearFileStream()
{
  if (m_file.is_open())
    m_file.close();
  {
    // Opening with trunc is enough to empty the file. m_file is closed before and reopened after,
    // so its write position starts again at 0.
    std::ofstream truncate(m_name, std::ios::out | std::ios::trunc);
  }
  SetFileStream();
  m_stream = &m_file;
}

bool FCThrowableLogger::LogIsFull()
{
  if (m_sysLog)
    return false;
  if (!m_file.is_open())
    return false;
  m_file.flush();
  std::streamoff pos = m_file.tellp();
  // With m_size 1000, position 1000 is not yet full but 1001 is. The check runs between lines, not
  // inside one, so a file can end up larger than the limit.
  return pos > static_cast<std::streamoff>(m_size);
}

void FCThrowableLogger::MoveToNextLog()
{
  // The copy below reads the file by name through a second stream, so buffered text must reach the
  // file first.
  m_file.flush();
  {
    std::ifstream live(m_name, std::ios::in | std::ios::binary);
    std::ofstream archive(ArchiveName(m_name, m_index), std::ios::out | std::ios::trunc | std::ios::binary);
    char block[1000];
    while (live && archive) {
      live.read(block, sizeof(block));
      std::streamsize got = live.gcount();
      if (got <= 0)
        break;
      // The last read may be short, and got holds its true length: 2500 bytes are copied as 1000,
      // 1000 and 500.
      archive.write(block, got);
    }
  }
  // With m_count 3 the index runs 0, 1, 2 and back to 0, so the oldest archive is replaced next.
  m_index = m_count > 0 ? (m_index + 1) % m_count : 0;
}

void FCThrowableLogger::CheckFull()
{
  FCMutexLock guard(m_lock);
  if (m_stream == nullptr)
    return;
  if (LogIsFull()) {
    // The copy must be finished before ClearFileStream empties the live log.
    MoveToNextLog();
    ClearFileStream();
  }
}

void FCThrowableLogger::CheckLogFull()
{
  Instance().CheckFull();
}

void FCThrowableLogger::EnableSysLog()
{
  FCMutexLock guard(m_lock);
  // While this is set, BeginOn and BacktraceLog leave out the time and thread prefix, and
  // LogIsFull answers false, so nothing is rotated.
  m_sysLog = 1;
}

void FCThrowableLogger::DisableSysLog()
{
  FCMutexLock guard(m_lock);
  m_sysLog = 0;
}

// Null selects std::cerr, not silence. The logger does not own the stream, which must outlive its
// use here.
void FCThrowableLogger::SetStream(std::ostream* strm)
{
  FCMutexLock guard(m_lock);
  m_stream = strm != nullptr ? strm : &std::cerr;
}

void FCThrowableLogger::SetFileSize(int size)
{
  FCMutexLock guard(m_lock);
  m_size = size;
}

void FCThrowableLogger::SetFileCount(int count)
{
  FCMutexLock guard(m_lock);
  m_count = count;
  // Keeps the index inside a smaller set: going from 5 files to 3 with the index at 4 restarts at
  // 0.
  if (m_index >= count)
    m_index = 0;
}

std::fstream* FCThrowableLogger::GetLogFilestream()
{
  return &m_file;
}

void FCThrowableLogger::WritePrefix(std::ostream& strm, const char* file, int line)
{
  char tid[16];
  // Eight hex digits, padded with zeros: thread 4660 shows as 00001234.
  std::snprintf(tid, sizeof(tid), "%08x", FCGetThreadId());
  strm << FCFormatTimeStamp() << "ThreadID=0x" << tid << '\t' << std::setw(16) << std::right << FCStripDirectory(file)
       << std::setw(0) << '(' << line << ')';
}

// m_lock is held just to read m_sysLog. The line is then composed in this thread's own buffer, so
// slow formatting does not hold up other threads. EndOn must follow on the same thread to write it
// out.
std::ostream& FCThrowableLogger::BeginOn(unsigned level, const char* file, int line, bool xml)
{
  bool sysLog;
  {
    FCMutexLock guard(m_lock);
    sysLog = m_sysLog != 0;
  }
  std::ostream& strm = fclinebuffer::Open();
  if (!sysLog)
    WritePrefix(strm, file, line);
  // Level 26 gives L:0x1a in the XML form and Trace:26 in the other.
  if (xml)
    strm << "\tL:0x" << std::hex << level << std::dec << '\t';
  else
    strm << "\tTrace:" << level << '\t';
  return strm;
}

std::ostream& FCThrowableLogger::EndOn(std::ostream& strm)
{
  if (!fclinebuffer::IsTop(strm)) {
    // Lock and Stream: the caller wrote finished text to the log's stream.
    strm << '\n';
    strm.flush();
    // This path relies on the caller having locked m_lock before it wrote.
    m_lock.Unlock();
    return strm;
  }
  // The buffer is closed even when there is no stream, so Open stays matched. The finished line
  // goes out in one piece under the lock, so lines from different threads do not mix.
  std::string text = fclinebuffer::Close();
  FCMutexLock guard(m_lock);
  if (m_stream != nullptr) {
    *m_stream << text << '\n';
    m_stream->flush();
  }
  return strm;
}

std::ostream& FCThrowableLogger::Begin(unsigned level, const char* file, int line)
{
  return Instance().BeginOn(level, file, line, false);
}

std::ostream& FCThrowableLogger::End(std::ostream& strm)
{
  return Instance().EndOn(strm);
}

std::ostream& FCThrowableLogger::BeginXML(unsigned level, const char* file, int line)
{
  return InstanceXML().BeginOn(level, file, line, true);
}

std::ostream& FCThrowableLogger::EndXML(std::ostream& strm)
{
  return InstanceXML().EndOn(strm);
}

void FCThrowableLogger::Log(FCThrowable& t)
{
  {
    FCMutexLock guard(m_lock);
    if (m_stream != nullptr) {
      t.PrintOn(*m_stream);
      m_stream->flush();
    }
  }
  // CheckFull locks m_lock itself, so it is called after the guard's scope has ended.
  CheckFull();
}

void FCThrowableLogger::BacktraceLog(const char* file, unsigned long line, const char* className,
                                     const char* methodName)
{
  {
    FCMutexLock guard(m_lock);
    if (m_stream != nullptr) {
      if (!m_sysLog)
        WritePrefix(*m_stream, file, static_cast<int>(line));
      *m_stream << "\tBacktrace\t" << (className ? className : "") << "::" << (methodName ? methodName : "") << "()"
                << '\n';
      m_stream->flush();
    }
  }
  CheckFull();
}

// -------------------------------------------------------------------- FCTrace

static TsaMutex& TraceInstanceMutex()
{
  static TsaMutex* m = new TsaMutex;
  return *m;
}

FCTrace& FCTrace::Instance()
{
  static FCTrace* instance = nullptr;
  TsaLockGuard guard(TraceInstanceMutex());  // _instanceMutex
  if (instance == nullptr)
    instance = new FCTrace;
  return *instance;
}

FCTrace::~FCTrace()
{
  delete m_dialog;
}

void FCTrace::Init(unsigned level)
{
  m_level.store(level);
  // Made before the old dialog is deleted: if no factory is current, the throw leaves the old
  // dialog in place, though the level has already changed.
  FCThrowableDialog* dialog = FCAbstractThrowableDialogFactory::CreateCurrentDialog();
  FCMutexLock guard(m_lock);
  delete m_dialog;
  m_dialog = dialog;
}

std::ostream& FCTrace::Begin(unsigned level, const char* file, int line)
{
  std::ostream& strm = fclinebuffer::Open();
  FCThrowableLogger::Instance().WritePrefix(strm, file, line);
  strm << "\tTrace:" << level << '\t';
  return strm;
}

std::ostream& FCTrace::End(std::ostream& strm)
{
  // Closed before the dialog is looked at, so Begin's Open is matched even when there is no dialog
  // and the text is dropped.
  std::string text = fclinebuffer::Close();
  FCTrace& trace = Instance();
  FCMutexLock guard(trace.m_lock);
  if (trace.m_dialog != nullptr) {
    std::ostream& out = *trace.m_dialog;
    out << text << '\n';
    out.flush();
  }
  return strm;
}

extern "C" void fcprint(unsigned level, const char* file, int line, const char* format, ...)
{
  // Holds 199 characters and the terminator; vsnprintf cuts longer messages. A null format logs an
  // empty message.
  char buffer[200] = {0};
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
  }
  if (!FCTrace::Instance().CanTrace(level))
    return;
  // The message goes out twice, here to the trace dialog and next to the throwable log. Each Begin
  // is finished by its End within one statement, so the two buffers never overlap.
  FCTrace::Begin(level, file, line) << buffer << FCTrace::End;
  FCThrowableLogger::Begin(level, file, line) << buffer << FCThrowableLogger::End;
  // End does not look at the file size, so rotation is triggered here.
  FCThrowableLogger::CheckLogFull();
}
