// Captures what the logger writes while a test runs: the logger writes each
// line at once (not through its writer thread) to standard error, which is
// captured; every level is on unless a mask is given.
#pragma once

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

class LogCapture {
 public:
  explicit LogCapture(unsigned levelMask = 0xFFFFFFFFu) : previous(FCLogger::Instance().GetLevel())
  {
    // Lines written at once go to the standard-error dialog.
    if (!FCAbstractThrowableDialogFactory::Exists()) {
      static auto* factory = new FCThrowableDialogFactory<FCStdErrThrowableDialog>;
      factory->MakeCurrent();
    }
    FCLogger::Instance().SetNonThreaded();
    FCLogger::Instance().SetLevel(levelMask);
    testing::internal::CaptureStderr();
  }
  ~LogCapture()
  {
    if (!taken)
      Take();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // What was logged; ends the capture.
  std::string Take()
  {
    if (taken)
      return text;
    taken = true;
    text = testing::internal::GetCapturedStderr();
    FCLogger::Instance().SetLevel(previous);
    return text;
  }

  // How many lines hold the text (ends the capture).
  int Count(const std::string& needle)
  {
    const std::string all = Take();
    int n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size()))
      ++n;
    return n;
  }

 private:
  unsigned previous;
  bool taken = false;
  std::string text;
};

}  // namespace testsupport
