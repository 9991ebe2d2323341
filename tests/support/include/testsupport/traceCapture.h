// Every log facility at its highest level, its text kept while the object
// lives: the logger's lines with every level bit, the error framework's
// trace and PTLib's trace at its highest level (which the logger carries),
// all in a LogCapture's file. One at a time per process; the trace levels it
// found are restored when it goes.
#pragma once

#include <testsupport/soapPeers.h>

#include <string>
#include <vector>

namespace testsupport {

class HighestTraceCapture {
 public:
  HighestTraceCapture();
  ~HighestTraceCapture();
  HighestTraceCapture(const HighestTraceCapture&) = delete;
  HighestTraceCapture& operator=(const HighestTraceCapture&) = delete;

  std::string Text() const { return m_log.Text(); }
  // The given texts that occur in the capture, as given or in upper case
  // (hexadecimal digests and keys are written either way).
  std::vector<std::string> Found(const std::vector<std::string>& secrets) const;

 private:
  const unsigned m_previousTrace;
  const unsigned m_previousPTrace;
  LogCapture m_log;
};

}  // namespace testsupport
