// Shared helpers of the basekit tests: a private temporary folder per test
// and a dialog factory that captures what would go to standard error.
#pragma once

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bktest {

class TempDir {
 public:
  TempDir()
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "basekit-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* made = ::mkdtemp(buf.data());
    if (made != nullptr)
      m_path = made;
  }
  ~TempDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::filesystem::path& Path() const { return m_path; }
  std::string File(const std::string& name) const { return (m_path / name).string(); }

 private:
  std::filesystem::path m_path;
};

inline std::string ReadFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

inline std::vector<std::string> ReadLines(const std::string& path)
{
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

// Everything written to dialogs of this factory lands in one buffer.
class CaptureBuffer {
 public:
  static CaptureBuffer& Get()
  {
    static CaptureBuffer* b = new CaptureBuffer;
    return *b;
  }
  void Append(const std::string& s)
  {
    TsaLockGuard g(m_lock);
    m_text += s;
  }
  std::string Take()
  {
    TsaLockGuard g(m_lock);
    std::string s;
    s.swap(m_text);
    return s;
  }
  std::string Peek()
  {
    TsaLockGuard g(m_lock);
    return m_text;
  }

 private:
  TsaMutex m_lock;
  std::string m_text;
};

// Hands every character straight to the capture buffer.
class CaptureStreamBuf : public std::streambuf {
 protected:
  int overflow(int c) override
  {
    if (c != EOF)
      CaptureBuffer::Get().Append(std::string(1, static_cast<char>(c)));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override
  {
    CaptureBuffer::Get().Append(std::string(s, static_cast<size_t>(n)));
    return n;
  }
};

class CaptureDialog : public FCThrowableDialog {
 public:
  CaptureDialog() : m_stream(&m_buf) {}
  operator std::ostream&() override { return m_stream; }

 private:
  CaptureStreamBuf m_buf;
  std::ostream m_stream;
};

// Initialises the error framework with a log in the folder, changes into the
// folder (so a file written to the current folder lands there) and makes the
// capturing dialog factory current.
inline void InitFramework(const TempDir& dir, const std::string& logName = "test.log", int size = 1000000,
                          int count = 2)
{
  if (::chdir(dir.Path().c_str()) != 0)
    ADD_FAILURE() << "chdir failed";
  FCErrorFramework::Instance().Init(1, dir.File(logName).c_str(), 0, size, count, 0);
  // Kept for the whole process: a writer thread may be using it.
  static FCThrowableDialogFactory<CaptureDialog>* factory = new FCThrowableDialogFactory<CaptureDialog>;
  factory->MakeCurrent();
  FCTrace::Instance().Init(1);  // the trace takes its dialog from the factory
  CaptureBuffer::Get().Take();
}

template <typename Pred>
bool WaitFor(Pred pred, int timeoutMs = 5000)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace bktest
