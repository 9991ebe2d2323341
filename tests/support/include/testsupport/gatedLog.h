// A standard-error stand-in for the logger that waits at a gate before it
// takes text: a synchronous log line stuck there holds the logger's stream
// lock until the test opens the gate. What passes is kept for the test.
#pragma once

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>
#include <ptlib/tsamutex.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class GatedLog {
 public:
  static GatedLog& Get()
  {
    static GatedLog* log = new GatedLog;  // writers may outlive a test
    return *log;
  }
  /// Makes the gated dialog factory current (the error framework must have
  /// been initialised).
  static void MakeCurrent();

  void Pass(const char* s, std::streamsize n)
  {
    TsaUniqueLock<TsaMutex> hold(m_lock);
    ++m_waiting;
    m_changed.notify_all();
    m_changed.wait(hold, [this] { return m_open; });
    --m_waiting;
    m_text.append(s, size_t(n));
  }
  void Set(bool open)
  {
    TsaLockGuard hold(m_lock);
    m_open = open;
    m_changed.notify_all();
  }
  bool Waiting()
  {
    TsaLockGuard hold(m_lock);
    return m_waiting > 0;
  }
  std::string Text()
  {
    TsaLockGuard hold(m_lock);
    return m_text;
  }
  std::string Take()
  {
    TsaLockGuard hold(m_lock);
    std::string text;
    text.swap(m_text);
    return text;
  }

  /// Closes the gate and starts a thread whose synchronous log line waits
  /// there holding the stream lock; Release opens the gate and joins it.
  void Hold()
  {
    Set(false);
    m_holder = std::thread([] { FCLOG(2, "[TEST]\tsynchronous"); });
    while (!Waiting())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Release()
  {
    Set(true);
    if (m_holder.joinable())
      m_holder.join();
  }

 private:
  TsaMutex m_lock;
  std::condition_variable m_changed;
  bool m_open = true;
  int m_waiting = 0;
  std::string m_text;
  std::thread m_holder;
};

class GatedStreamBuf : public std::streambuf {
 protected:
  int overflow(int c) override
  {
    if (c != EOF) {
      const char ch = static_cast<char>(c);
      GatedLog::Get().Pass(&ch, 1);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override
  {
    GatedLog::Get().Pass(s, n);
    return n;
  }
};

class GatedDialog : public FCThrowableDialog {
 public:
  GatedDialog() : m_stream(&m_buf) {}
  operator std::ostream&() override { return m_stream; }

 private:
  GatedStreamBuf m_buf;
  std::ostream m_stream;
};

inline void GatedLog::MakeCurrent()
{
  static auto* factory = new FCThrowableDialogFactory<GatedDialog>;  // the current factory
  factory->MakeCurrent();
}

}  // namespace testsupport
