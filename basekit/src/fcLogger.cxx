// The process-wide logger: text and XML instances, filters, writer thread.
#include <basekit/fcLogger.h>
#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iomanip>
#include <semaphore.h>
#include <unistd.h>
#include <thread>

namespace {

// Serialises whole lines on standard error; lives until the process exits.
FCMutex& StdErrMutex()
{
  static FCMutex* m = new FCMutex;
  return *m;
}

FCThrowableDialog* g_dialog = nullptr;  // m_pDialog, guarded by StdErrMutex()

// One filter pair. LoadKeylist hides the pair when flag is "N" and shows it when "Y"; HideAll
// ignores the flag.
struct KeyRow {
  const char* name;
  const char* value;
  const char* flag;
};

// The row with the empty name ends the table for both loops that walk it, so new rows go before
// it.
const KeyRow kKeyTable[] = {
    {"MODULE", "General", "N"},  {"MODULE", "LoggerUTEST", "Y"}, {"MODULE", "IVR", "N"}, {"MYKEY", "My Value1", "Y"},
    {"MYKEY", "My Value2", "Y"}, {"MYKEY", "My Value3", "N"},    {"MODULE", "ABC", "N"}, {"", "", ""},
};

// Reads strings until a null pointer, so each caller must end its variadic list with one. Each
// value gets a leading comma: "a" and "b" give ",a,b", the form FormatXML takes apart again.
std::string JoinValues(const char* first, va_list args)
{
  std::string values;
  for (const char* v = first; v != nullptr; v = va_arg(args, const char*)) {
    values += ',';
    values += v;
  }
  return values;
}

// Empty tokens are left out: "1,,3" gives "1" and "3", and an empty text gives none.
std::vector<std::string> SplitTokens(const std::string& text, char sep)
{
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos)
      end = text.size();
    if (end > start)
      tokens.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

void WriteStdErrPrefix(std::ostream& strm, const char* time, uint32_t tid, const std::string& file, int line, int level)
{
  char buf[32];
  strm << time;
  std::snprintf(buf, sizeof(buf), "TID=0x%08x", tid);
  strm << buf << ' ' << std::setw(24) << std::right << file << std::setw(0) << '(' << std::setw(4) << std::right << line
       << std::setw(0) << ')';
  // Two hex digits of the level's low byte: 2 gives L02, 128 gives L80.
  std::snprintf(buf, sizeof(buf), " L%02x", static_cast<unsigned>(level) & 0xFFu);
  strm << buf;
}

// PTRACE lines reach the log as lines of its own: trace level 0 (assertions)
// is level bit 1, trace level 1 bit 2, and so on up to bit 128.
void WritePTraceLine(unsigned level, const char* file, int line, const std::string& text)
{
  // Level 3 gives 8; levels above 7 share the top bit, so 9 also gives 128.
  const int bit = 1 << (level < 7 ? level : 7);
  FCLogger& logger = FCLogger::Instance(0);
  if (!logger.CanLevelLog(bit))
    return;
  FCLogStreamGuard guard(logger);
  guard.Stream() << text;
  // The typed null pointer ends the variadic list; an untyped 0 might not be passed as a pointer.
  logger.TextLog(file != nullptr ? file : "", line, bit, FC_LOG_MODULE_KEY, "General",
                 static_cast<const char*>(nullptr));
}

// Installed when the library loads, so every PTRACE goes through this log.
[[maybe_unused]] const bool g_ptraceSinkInstalled = (PTrace::SetSink(&WritePTraceLine), true);

}  // namespace

// ------------------------------------------------------------- filter keys

uint64_t encodeFilterKey(const char* name)
{
  // Packs capital letters into 5 bits each, the first letter lowest: "IVR" is 9 + 22 * 32 + 18 *
  // 1024 = 19145. Other characters are skipped without taking a place, so "A_B" and "AB" share one
  // key. Twelve characters at most are looked at, which needs 60 bits and so fits the result.
  uint64_t key = 0;
  if (name == nullptr)
    return 0;
  int taken = 0;
  for (int i = 0; i < 12 && name[i] != '\0'; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      key += static_cast<uint64_t>(c - 'A' + 1) << (5 * taken);
      ++taken;
    }
  }
  return key;
}

std::string decodeFilterKey(uint64_t key)
{
  // Takes 5 bits at a time from the low end: 19145 gives 9, 22 and 18, hence "IVR". Characters
  // that encodeFilterKey skipped cannot come back. A group of 0 below a higher one reads '@', and
  // groups above 26 read 'Z'.
  std::string out(12, ' ');
  size_t written = 0;
  while (key != 0 && written < 12) {
    unsigned g = static_cast<unsigned>(key & 0x1F);
    out[written++] = g < 27 ? static_cast<char>(64 + g) : 'Z';
    key >>= 5;
  }
  out.resize(written);
  return out;
}

// ---------------------------------------------------------------- LogMessage

LogMessage::LogMessage(const char* file, int line, int level, const std::string& text, LogFilter* filter)
    : m_file(FCStripDirectory(file)), m_line(line), m_level(level), m_text(text), m_filter(filter)
{
  // The stamp is taken when the record is made, so a queued line shows when it was logged and not
  // when it was written. It is cut to the buffer, leaving room for the terminator.
  std::string stamp = FCFormatTimeStamp();
  size_t n = std::min(stamp.size(), sizeof(m_time) - 1);
  std::memcpy(m_time, stamp.data(), n);
  m_time[n] = '\0';
}

// ------------------------------------------------------------------ FCLogger

FCLogger& FCLogger::Instance(int kind)
{
  // Both instances are allocated and not deleted, so code running during static destruction can
  // still log. Any kind other than 1 gives the text instance.
  static FCLogger* text = new FCLogger(OutputText);
  static FCLogger* xml = new FCLogger(OutputXML);
  return kind == 1 ? *xml : *text;
}

// ------------------------------------------------------------ hand-over

// One line composed on a non-blocking thread: what the synchronous path
// would write, with the time and thread of the site.
struct FCHandedOverLine {
  // Held as a pointer and not copied: the name must stay valid until the drain has written the
  // line, as a __FILE__ literal does.
  const char* file;
  int line;
  int level;
  std::string time;
  uint32_t threadId;
  std::string remainder;  // without the static tag (read by the drain)
  std::string keyName;  // a keyed line's filter pair, checked by the drain
  std::string keyValue;
};

namespace {
// Per thread and off at first: a thread logs on the ordinary path until it calls
// SetThreadNonBlocking itself.
thread_local bool t_nonBlocking = false;
}  // namespace

// A bounded ring of line pointers that producers fill and one drain thread
// empties without locks (each cell carries a sequence number telling whose
// turn it is), and the semaphore that wakes the drain.
struct FCLogger::HandOver {
  // For position p, the cell is free when its sequence is p, and filled when it is p + 1. Emptying
  // it sets p plus the capacity, which is the free mark for the next lap. With 8 cells, for
  // example, cell 3 goes from 3 to 4 to 11.
  struct Cell {
    std::atomic<size_t> sequence;
    FCHandedOverLine* line;
  };
  HandOver()
  {
    // Each cell starts as free for the position equal to its index. Relaxed order is enough, as no
    // other thread can see the ring yet.
    for (size_t i = 0; i < kHandOverCapacity; ++i)
      cells[i].sequence.store(i, std::memory_order_relaxed);
    ::sem_init(&wake, 0, 0);
  }
  ~HandOver()
  {
    // Frees lines that were handed over but not drained; the drain must have been joined before.
    while (FCHandedOverLine* line = Pop())
      delete line;
    ::sem_destroy(&wake);
  }
  bool Push(FCHandedOverLine* line)
  {
    size_t position = tail.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells[position % kHandOverCapacity];
      const size_t sequence = cell.sequence.load(std::memory_order_acquire);
      // The difference is signed, so a cell that still holds the previous lap's line gives a
      // negative number and not a huge one.
      const intptr_t turn = intptr_t(sequence) - intptr_t(position);
      if (turn == 0) {
        // Moving tail claims the position for this producer. On failure the exchange reloads
        // position, and the loop tries again with the cell that belongs to it.
        if (tail.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          cell.line = line;
          // The release makes the line pointer visible to the Pop that reads this sequence with
          // acquire, so the pointer must be stored first.
          cell.sequence.store(position + 1, std::memory_order_release);
          return true;
        }
      } else if (turn < 0) {
        return false;  // full
      } else {
        // Another producer has taken this position: start again from the current tail.
        position = tail.load(std::memory_order_relaxed);
      }
    }
  }
  FCHandedOverLine* Pop()
  {
    size_t position = head.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells[position % kHandOverCapacity];
      const size_t sequence = cell.sequence.load(std::memory_order_acquire);
      // A filled cell carries its position plus one, so 0 means that a line is ready and a
      // negative number that none has been published there yet.
      const intptr_t turn = intptr_t(sequence) - intptr_t(position + 1);
      if (turn == 0) {
        if (head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          FCHandedOverLine* line = cell.line;
          // Opens the cell to the producer one lap later. The line has to be read out before this,
          // since that producer may overwrite it at once.
          cell.sequence.store(position + kHandOverCapacity, std::memory_order_release);
          return line;
        }
      } else if (turn < 0) {
        return nullptr;  // empty
      } else {
        position = head.load(std::memory_order_relaxed);
      }
    }
  }

  Cell cells[kHandOverCapacity];
  std::atomic<size_t> head{0};
  std::atomic<size_t> tail{0};
  std::atomic<size_t> done{0};  // lines the drain has finished with
  sem_t wake;
  std::atomic<bool> stop{false};
  TsaMutex threadLock;  // starting and stopping the drain
  std::thread drain;
};

FCLogger::FCLogger(int outputForm) : m_outputForm(outputForm), m_handOver(std::make_unique<HandOver>()) {}

FCLogger::~FCLogger()
{
  // The queue's writer and the drain both use this object's members, so both are ended before the
  // members are destroyed.
  Stop();
  m_thread.Wait();
  StopHandOver();
}

void FCLogger::SetThreadNonBlocking(bool on)
{
  t_nonBlocking = on;
  // The drain of the text instance is started here, before the thread's next line. Turning the
  // mode off leaves the drain running, for lines already handed over and for other threads.
  if (on)
    Instance(0).StartHandOver();
}

bool FCLogger::IsThreadNonBlocking()
{
  return t_nonBlocking;
}

size_t FCLogger::GetHandOverPending() const
{
  // Taken off the ring is not yet written: a line counts until the drain
  // has written it. The finished count is read first, so it never passes
  // the handed-over count read after it.
  const size_t done = m_handOver->done.load();
  return m_handOver->tail.load() - done;
}

void FCLogger::StartHandOver()
{
  // The lock lets concurrent callers start one drain between them. A drain that StopHandOver has
  // joined is no longer joinable, so it can be started again, with the stop flag cleared first.
  TsaLockGuard hold(m_handOver->threadLock);
  if (m_handOver->drain.joinable())
    return;
  m_handOver->stop.store(false);
  m_handOver->drain = std::thread([this] { HandOverMain(); });
}

void FCLogger::StopHandOver()
{
  TsaLockGuard hold(m_handOver->threadLock);
  if (!m_handOver->drain.joinable())
    return;
  // The flag is set before the post, so the drain sees it after this wake-up. It empties the ring
  // first, so lines handed over before the stop are still written.
  m_handOver->stop.store(true);
  ::sem_post(&m_handOver->wake);
  m_handOver->drain.join();
}

void FCLogger::HandOverMain()
{
  for (;;) {
    while (::sem_wait(&m_handOver->wake) != 0) {
      // interrupted: wait again
    }
    // One wake-up may clear many lines. The posts that belonged to them then find the ring empty,
    // which does no harm.
    while (FCHandedOverLine* line = m_handOver->Pop()) {
      std::unique_ptr<FCHandedOverLine> owned(line);
      try {
        WriteHandedOver(*owned);
      } catch (...) {
        // a line that cannot be written is dropped; the drain goes on
      }
      // Counted for dropped lines too; otherwise GetHandOverPending would not return to 0.
      m_handOver->done.fetch_add(1);
    }
    if (m_handOver->stop.load())
      return;
  }
}

void FCLogger::HandOverLine(const char* file, int line, int level, std::string&& remainder, const char* keyName,
                            const char* keyValue)
{
  // Time and thread id are taken here, on the logging thread, because the drain would supply its
  // own.
  auto* handed = new FCHandedOverLine{
      file, line, level, FCFormatTimeStamp(), FCGetThreadId(), std::move(remainder), keyName, keyValue};
  // A full ring costs the new line, which is counted as dropped; the logging thread does not wait
  // for room.
  if (!m_handOver->Push(handed)) {
    delete handed;
    m_handOverDropped.fetch_add(1);
    return;
  }
  ::sem_post(&m_handOver->wake);
}

void FCLogger::WriteHandedOver(const FCHandedOverLine& line)
{
  // Asked here, because the check takes the filter lock, which the logging thread avoids. A line
  // without a key name is not filtered.
  if (!line.keyName.empty() && !CanShow(line.keyName.c_str(), line.keyValue.c_str()))
    return;
  // The tag is also read here because of the filter lock, so it is the tag at the time of writing.
  const std::string remainder = line.remainder + " " + GetStaticTag();
  std::ostream& strm = fclinebuffer::Open();
  WriteStdErrPrefix(strm, line.time.c_str(), line.threadId, FCStripDirectory(line.file), line.line, line.level);
  try {
    strm << ' ' << remainder << End;
  } catch (...) {
    // no dialog factory: the log file below still gets the line
  }
  FCThrowableLogger::Begin(static_cast<unsigned>(line.level), line.file, line.line)
      << remainder << FCThrowableLogger::End;
  FCThrowableLogger::CheckLogFull();
}

void FCLogger::Init()
{
  // 15 sets bits 0 to 3.
  m_levelMask.store(15);
  {
    // This scope ends before the queue lock is taken, so the two locks are not held together here.
    TsaLockGuard guard(m_filterLock);
    m_staticTag.clear();
    m_hideList.clear();
  }
  // Both shared instances get their output form back, whichever object Init was called on.
  Instance(1).m_outputForm.store(OutputXML);
  Instance(0).m_outputForm.store(OutputText);
  TsaLockGuard guard(m_queueLock);
  m_queue.clear();
}

void FCLogger::SetLevel(int bit, bool on)
{
  // The argument is a bit number, not a mask: 3 switches level 8. Numbers outside 0 to 31 are
  // ignored, because shifting a 32-bit value by them is undefined.
  if (bit < 0 || bit > 31)
    return;
  uint32_t mask = 1u << bit;
  if (on)
    m_levelMask.fetch_or(mask);
  else
    m_levelMask.fetch_and(~mask);
}

void FCLogger::SetStaticTag(const std::string& tag)
{
  TsaLockGuard guard(m_filterLock);
  m_staticTag = tag;
}

void FCLogger::SetStaticTag(const std::string& name, const std::string& value)
{
  SetStaticTag(name + "=" + value);
}

std::string FCLogger::GetStaticTag()
{
  TsaLockGuard guard(m_filterLock);
  return m_staticTag;
}

std::string FCLogger::GetLogFileName()
{
  TsaLockGuard guard(m_filterLock);
  return m_logFileName;
}

void* FCLogger::fcLoggerThread(void* logger)
{
  static_cast<FCLogger*>(logger)->Run();
  return nullptr;
}

void FCLogger::Start()
{
  // Start's own lines go straight to the log, not through the queue the
  // writer may not be draining yet.
  const bool xml = m_outputForm.load() == OutputXML;
  // Applies the level mask but not the hide list, and writes on the calling thread. The record
  // owns the filter made for it.
  auto note = [this, xml](int line, int level, const char* text) {
    if (!CanLevelLog(static_cast<unsigned>(level)))
      return;
    LogMessage record(__FILE__, line, level, text, new LogFilter(FC_LOG_MODULE_KEY, "General"));
    if (xml)
      printXML(&record);
    else
      printText(&record);
  };
  note(__LINE__, 2, "FCLogger::start file");
  bool started = true;
  if (!(m_running.load() && m_threadStarted.load())) {
    if (m_threadStarted.load())
      m_thread.Wait();  // a stopped writer ends within one step
    // Must be set before the thread exists: Run returns after its first step when it finds the
    // flag clear.
    m_running.store(1);
    started = m_thread.New(&FCLogger::fcLoggerThread, this) != 0;
    m_threadStarted.store(started);
  }
  if (started)
    note(__LINE__, 2, "FCLogger::Start() succeeded in starting FCLogger thread");
  else
    note(__LINE__, 1, "FCLogger::Start() failed to start FCLogger thread");
  m_running.store(1);
}

void FCLogger::Stop()
{
  if (!m_running.load())
    return;
  {
    // The flag and the queue change under one lock. pushLog tests the flag again under the same
    // lock, so no record can be added after the clear. Records still waiting are discarded, not
    // written.
    TsaLockGuard guard(m_queueLock);
    m_running.store(0);
    m_queue.clear();
  }
  // The writer returns at the end of its current step; collect it so no
  // finished thread is left behind (it never waits on the caller's locks).
  if (m_threadStarted.load() && m_thread.Wait() == 1)
    m_threadStarted.store(false);
}

size_t FCLogger::GetQueueLength()
{
  TsaLockGuard guard(m_queueLock);
  return m_queue.size();
}

int FCLogger::Run()
{
  using std::chrono::milliseconds;
  // Sleeps for the idle time, then handles one record per step until the queue is empty, and goes
  // back to idling.
  for (;;) {
    std::this_thread::sleep_for(milliseconds(m_idleMs.load()));
    for (;;) {
      std::this_thread::sleep_for(milliseconds(m_stepMs.load()));
      std::unique_ptr<LogMessage> record;
      {
        // Held just for taking the record: formatting and output run without the queue lock, so
        // threads that log are not held up by them.
        TsaLockGuard guard(m_queueLock);
        if (!m_queue.empty()) {
          record = std::move(m_queue.front());
          m_queue.pop_front();
        }
      }
      if (record) {
        LogFilter* filter = record->m_filter.get();
        // Level and hide list are asked when the record is written, so changes made after it was
        // queued still apply to it.
        if (CanShow(filter->GetKey(), filter->GetValue().c_str()) &&
            CanLevelLog(static_cast<unsigned>(record->m_level))) {
          try {
            if (m_outputForm.load() == OutputXML)
              printXML(record.get());
            else
              printText(record.get());
          } catch (...) {
            // a record that cannot be written is dropped; the writer goes on
          }
        }
      }
      // Tested after the step's work, so a record already taken is finished before the writer
      // ends.
      if (!m_running.load())
        return 1;
      if (!record)
        break;
    }
  }
}

// ------------------------------------------------------------ hand-over

std::ostream& FCLogger::GetStreamLocked()
{
  return fclinebuffer::Open();
}

void FCLogger::UnlockStream()
{
  fclinebuffer::Close();
}

namespace {
// The text composed at the site; the buffer is emptied for the next line.
std::string TakeSiteText()
{
  std::stringstream& strm = fclinebuffer::Top();
  std::string text = strm.str();
  strm.str(std::string());
  strm.clear();
  return text;
}
}  // namespace

void FCLogger::TextLog(const char* file, int line, int level, uint64_t key, const char* value, ...)
{
  // Taken before any decision, so the buffer is empty for the next line whichever path follows.
  std::string text = TakeSiteText();
  if (value == nullptr)
    value = "";
  // A line takes one of three ways: into the queue for the writer thread, into the ring of a
  // non-blocking thread, or straight out on the caller's thread. The extra values are kept on the
  // first way and are not read on the others.
  if (m_threaded.load()) {
    va_list args;
    va_start(args, value);
    const char* first = va_arg(args, const char*);
    std::string values = JoinValues(first, args);
    va_end(args);
    pushLog(file, line, level, text, key, value, values);
  } else if (t_nonBlocking) {
    HandOverLine(file, line, level, std::string(value) + " " + text);
  } else {
    std::string remainder = std::string(value) + " " + text + " " + GetStaticTag();
    WriteNow(file, line, level, remainder);
  }
}

void FCLogger::TextLog(const char* file, int line, int level, const char* keyName, const char* value, ...)
{
  std::string text = TakeSiteText();
  // A null value or key name becomes empty text, because both are turned into std::string below,
  // which must not be given null.
  if (value == nullptr)
    value = "";
  if (keyName == nullptr)
    keyName = "";
  if (m_threaded.load()) {
    va_list args;
    va_start(args, value);
    const char* first = va_arg(args, const char*);
    std::string values = JoinValues(first, args);
    va_end(args);
    pushLog(file, line, level, text, keyName, value, values);
  } else if (t_nonBlocking) {
    // the drain checks the hide list: a non-blocking site never takes the
    // filter lock
    HandOverLine(file, line, level, std::string(keyName) + ":" + value + " " + text, keyName, value);
  } else {
    // The direct path asks the hide list here; queued lines are checked by Run and handed-over
    // ones by WriteHandedOver.
    if (!CanShow(keyName, value))
      return;
    std::string remainder = std::string(keyName) + ":" + value + " " + text + " " + GetStaticTag();
    WriteNow(file, line, level, remainder);
  }
}

void FCLogger::WriteNow(const char* file, int line, int level, const std::string& remainder)
{
  // The line goes to standard error first and then to the log file, each through its own Begin and
  // End. If the first End throws, the exception reaches the caller before the file is written.
  Begin(static_cast<unsigned>(level), file, line) << remainder << End;
  FCThrowableLogger::Begin(static_cast<unsigned>(level), file, line) << remainder << FCThrowableLogger::End;
  FCThrowableLogger::CheckLogFull();
}

void FCLogger::pushLog(const char* file, int line, int level, const std::string& text, uint64_t key, const char* value,
                       const std::string& values)
{
  // A quick test that saves building a record when logging is stopped; the one under the lock
  // decides.
  if (!m_running.load())
    return;
  auto record =
      std::make_unique<LogMessage>(file, line, level, text, new LogFilter(key, value != nullptr ? value : ""));
  record->m_values = values;
  TsaLockGuard guard(m_queueLock);
  if (!m_running.load())
    return;
  // A limit of 0 means no limit. With a limit of 100 and 100 records waiting, the new one is
  // dropped and counted, and the older ones stay.
  size_t limit = m_queueLimit.load();
  if (limit != 0 && m_queue.size() >= limit) {
    m_dropped.fetch_add(1);
    return;
  }
  m_queue.push_back(std::move(record));
}

void FCLogger::pushLog(const char* file, int line, int level, const std::string& text, const char* keyName,
                       const char* value, const std::string& values)
{
  pushLog(file, line, level, text, encodeFilterKey(keyName), value, values);
}

void FCLogger::pushLog(const char* file, int line, int level, const std::string& text, uint64_t key, const char* value,
                       const char* firstValue, ...)
{
  va_list args;
  va_start(args, firstValue);
  std::string values = JoinValues(firstValue, args);
  va_end(args);
  pushLog(file, line, level, text, key, value, values);
}

void FCLogger::pushLog(const char* file, int line, int level, const std::string& text, const char* keyName,
                       const char* value, const char* firstValue, ...)
{
  va_list args;
  va_start(args, firstValue);
  std::string values = JoinValues(firstValue, args);
  va_end(args);
  pushLog(file, line, level, text, encodeFilterKey(keyName), value, values);
}

// --------------------------------------------------------------- writing

std::ostream& FCLogger::Begin(unsigned level, const char* file, int line)
{
  // The line is composed in a buffer of its own, and nothing is output before End. Each Begin
  // therefore needs its End, which closes that buffer.
  std::ostream& strm = fclinebuffer::Open();
  WriteStdErrPrefix(strm, FCFormatTimeStamp().c_str(), FCGetThreadId(), FCStripDirectory(file), line,
                    static_cast<int>(level));
  strm << ' ';
  return strm;
}

std::ostream& FCLogger::End(std::ostream& strm)
{
  // Closed before anything below can throw, so a failed write does not leave the buffer open. The
  // lock then covers output alone, not composing.
  std::string text = fclinebuffer::Close();
  FCMutexLock guard(StdErrMutex());
  // Throws (FCErrorFrameworkEx) to the log site while no factory exists.
  std::unique_ptr<FCThrowableDialog> dialog(FCAbstractThrowableDialogFactory::CreateCurrentDialog());
  g_dialog = dialog.get();
  std::ostream& out = *dialog;
  out << text << '\n';
  out.flush();
  g_dialog = nullptr;
  return strm;
}

std::string FCLogger::FormatText(const LogMessage& record, uint32_t threadId)
{
  std::ostringstream os;
  WriteStdErrPrefix(os, record.m_time, threadId, record.m_file, record.m_line, record.m_level);
  // The key is right-aligned and the value left-aligned, 10 columns each, so the colons line up
  // for short names.
  os << ' ' << std::setw(10) << std::right << decodeFilterKey(record.m_filter->GetKey()) << std::setw(0) << ':'
     << std::setw(10) << std::left << record.m_filter->GetValue() << std::setw(0) << ' ' << record.m_text << ' '
     << record.m_values;
  std::string tag = GetStaticTag();
  if (!tag.empty())
    os << " [" << tag << ']';
  return os.str();
}

std::string FCLogger::FormatXML(const LogMessage& record, uint32_t threadId)
{
  const std::string& sep = m_separator;
  auto element = [&sep](std::ostream& os, const std::string& name, const std::string& value) {
    os << '<' << name << " value=\"" << value << "\"/>" << sep;
  };
  std::ostringstream os;
  os << "<Trace time:\"" << record.m_time << "\">" << sep;
  std::ostringstream hex;
  hex << "0x" << std::hex << threadId;
  element(os, "Thread", hex.str());
  element(os, "File", record.m_file);
  element(os, "Line", std::to_string(record.m_line));
  std::ostringstream level;
  // In hex: level 16 is written as 10.
  level << std::hex << record.m_level;
  element(os, "Level", level.str());
  element(os, decodeFilterKey(record.m_filter->GetKey()), record.m_filter->GetValue());

  // Extra values of the form name=value become further elements after Message.
  std::string extras = record.m_values;
  std::string tag = GetStaticTag();
  // Joined like one more extra value, so a tag of the form name=value becomes an element of its
  // own.
  if (!tag.empty())
    extras += "," + tag;
  std::string converted;
  size_t pos = 0;
  while (pos < extras.size()) {
    if (extras[pos] != ',') {
      converted += extras[pos++];
      continue;
    }
    size_t next = extras.find(',', pos + 1);
    std::string piece = extras.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    size_t eq = piece.find('=');
    // Each piece closes the element before it and opens its own, leaving the value unclosed; the
    // closing after the loop ends whichever came last. Message "hi" with extras ",a=1,b" gives
    // Message with "hi", then an element a with "1", then a Value element with "b".
    converted += "\"/>" + sep + "<";
    // The first equals sign divides name from value, so "a=b=c" gives a with "b=c". A piece such
    // as "=5" has no name and is kept whole.
    if (eq == std::string::npos || eq == 0)
      converted += "Value value=\"" + piece;  // no name: written as a Value element
    else
      converted += piece.substr(0, eq) + " value=\"" + piece.substr(eq + 1);
    pos = next == std::string::npos ? extras.size() : next;
  }
  os << "<Message value=\"" << record.m_text << converted << "\"/>" << sep << "</Trace>";
  return os.str();
}

// The throwable log is written by its Lock, Stream and End protocol, whose
// End releases the lock from a static function the analysis cannot follow.
void FCLogger::WriteLine(const std::string& line, int level, const std::string& text, bool xml) TSA_NO_ANALYSIS
{
  {
    // Standard error: skipped while no dialog factory exists.
    FCMutexLock guard(StdErrMutex());
    FCThrowableDialog* dialog = nullptr;
    if (FCAbstractThrowableDialogFactory::Exists()) {
      // A dialog that cannot be created costs the standard error copy alone; the line still goes
      // to the log below.
      try {
        dialog = FCAbstractThrowableDialogFactory::CreateCurrentDialog();
      } catch (...) {
        dialog = nullptr;
      }
    }
    if (dialog != nullptr) {
      g_dialog = dialog;
      std::ostream& strm = *dialog;
      strm << line << '\n';
      strm.flush();
      delete g_dialog;
      g_dialog = nullptr;
    }
  }
  if (xml) {
    FCThrowableLogger& log = FCThrowableLogger::InstanceXML();
    log.Lock();
    std::ostream& strm = log.Stream();
    strm << line;
    FCThrowableLogger::EndXML(strm);
    return;
  }
  FCThrowableLogger& log = FCThrowableLogger::Instance();
  log.Lock();
  std::ostream& strm = log.Stream();
  // The system log gets the level and the bare message, without the prefix built for the file.
  if (log.IsSysLog()) {
    strm << 'L' << level << '\t' << text;
    FCThrowableLogger::End(strm);
    return;
  }
  strm << line;
  FCThrowableLogger::End(strm);
  // Runs after End, which has released the log's lock.
  FCThrowableLogger::CheckLogFull();
}

void FCLogger::printText(LogMessage* record)
{
  if (record == nullptr || !record->m_filter)
    return;
  WriteLine(FormatText(*record, FCGetThreadId()), record->m_level, record->m_text, false);
}

void FCLogger::printXML(LogMessage* record)
{
  if (record == nullptr || !record->m_filter)
    return;
  WriteLine(FormatXML(*record, FCGetThreadId()), record->m_level, record->m_text, true);
}

// ---------------------------------------------------------------- filters

bool FCLogger::CanShow(uint64_t key, const char* value)
{
  TsaLockGuard guard(m_filterLock);
  if (value == nullptr)
    value = "";
  // Hides on an exact match of key and value. Names that encode to the same key count as one.
  for (const LogFilter& f : m_hideList)
    if (f.GetKey() == key && f.GetValue() == value)
      return false;
  return true;
}

bool FCLogger::CanShow(const char* keyName, const char* value)
{
  return CanShow(encodeFilterKey(keyName), value);
}

bool FCLogger::HideKey(uint64_t key, const char* value)
{
  TsaLockGuard guard(m_filterLock);
  if (value == nullptr)
    value = "";
  // CanShow takes the filter lock again, so that lock must be recursive. Holding it over both
  // steps keeps each pair in the list once, which ShowKey relies on when it erases a single entry.
  if (!CanShow(key, value))
    return false;
  m_hideList.emplace_back(key, value);
  return true;
}

bool FCLogger::HideKey(const char* keyName, const char* value)
{
  return HideKey(encodeFilterKey(keyName), value);
}

bool FCLogger::ShowKey(uint64_t key, const char* value)
{
  TsaLockGuard guard(m_filterLock);
  if (value == nullptr)
    value = "";
  for (auto it = m_hideList.begin(); it != m_hideList.end(); ++it) {
    if (it->GetKey() == key && it->GetValue() == value) {
      m_hideList.erase(it);
      return true;
    }
  }
  // False tells that the pair was not hidden.
  return false;
}

bool FCLogger::ShowKey(const char* keyName, const char* value)
{
  return ShowKey(encodeFilterKey(keyName), value);
}

bool FCLogger::ShowAll()
{
  TsaLockGuard guard(m_filterLock);
  m_hideList.clear();
  return m_hideList.empty();
}

bool FCLogger::HideAll()
{
  TsaLockGuard guard(m_filterLock);
  // Hides the pairs of the built-in table, not every possible key. The lock held around the loop
  // makes other threads see the whole change at once.
  for (const KeyRow* row = kKeyTable; row->name[0] != '\0'; ++row)
    HideKey(row->name, row->value);
  return !m_hideList.empty();
}

bool FCLogger::LoadKeylist()
{
  TsaLockGuard guard(m_filterLock);
  // Pairs outside the table keep their state. From an empty hide list this leaves the four "N"
  // rows hidden.
  for (const KeyRow* row = kKeyTable; row->name[0] != '\0'; ++row) {
    if (std::strcmp(row->flag, "N") == 0)
      HideKey(row->name, row->value);
    else if (std::strcmp(row->flag, "Y") == 0)
      ShowKey(row->name, row->value);
  }
  return !m_hideList.empty();
}

void FCLogger::ApplyConfig(const std::string& traceLevel, const std::string& filterShow, const std::string& filterHide,
                           int fileSize, int numberFiles, const std::string& fileName)
{
  // Built from nothing, so the text replaces the old mask: "1,2,4" gives 2 + 4 + 16 = 22, and an
  // empty text switches all bits off.
  uint32_t mask = 0;
  for (const std::string& token : SplitTokens(traceLevel, ',')) {
    long bit = std::strtol(token.c_str(), nullptr, 10);  // not a number -> 0
    if (bit >= 0 && bit <= 31)
      mask |= 1u << bit;
  }
  m_levelMask.store(mask);
  auto pairs = [](const std::string& list, const std::function<void(const std::string&, const std::string&)>& f) {
    for (const std::string& token : SplitTokens(list, ',')) {
      size_t eq = token.find('=');
      // "MODULE=IVR" is taken; "MODULE" and "A=B=C" are skipped.
      if (eq == std::string::npos || token.find('=', eq + 1) != std::string::npos)
        continue;  // not exactly two parts
      std::string name = token.substr(0, eq);
      std::string value = token.substr(eq + 1);
      if (name.empty() || value.empty())
        continue;
      f(name, value);
    }
  };
  // Show runs before hide, so a pair named in both lists ends up hidden.
  pairs(filterShow, [this](const std::string& n, const std::string& v) { ShowKey(n.c_str(), v.c_str()); });
  pairs(filterHide, [this](const std::string& n, const std::string& v) { HideKey(n.c_str(), v.c_str()); });
  {
    TsaLockGuard guard(m_filterLock);
    m_fileSize = fileSize;
    m_numberOfFiles = numberFiles;
    m_logFileName = fileName;
  }
  FCThrowableLogger& log =
      m_outputForm.load() == OutputXML ? FCThrowableLogger::InstanceXML() : FCThrowableLogger::Instance();
  log.Init(fileName.c_str(), 0, fileSize, numberFiles);
}

void FCEndAtOnce(int exitCode, const std::string& lastLine)
{
  FCLOG(2, lastLine);
  FCLogger& logger = FCLogger::Instance();
  // Gives the writer thread up to 50 times 10 ms, half a second, to empty the queue, and does not
  // wait when no writer is running.
  for (int i = 0; i < 50 && logger.IsRunning() && logger.GetQueueLength() > 0; ++i)
    ::usleep(10000);
  // _exit runs no destructors and does not flush the C streams, so buffered output has to be
  // flushed first.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(exitCode);
}
