// Log lines of the configuration: every line goes to basekit's logger and, when
// a test installed one, to the configuration's log observer.
#pragma once

#include <basekit/fcLogger.h>

#include <sstream>
#include <string>

namespace ConfigLog {
bool HasObserver();
void Notify(int level, const std::string& text);
}  // namespace ConfigLog

#define CFGLOG(level, text)                          \
  do {                                               \
    FCLOG(level, text);                              \
    if (ConfigLog::HasObserver()) {                  \
      std::ostringstream cfgLogText_;                \
      cfgLogText_ << text;                           \
      ConfigLog::Notify((level), cfgLogText_.str()); \
    }                                                \
  } while (0)
