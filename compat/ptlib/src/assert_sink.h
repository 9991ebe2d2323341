// Where assertion reports go: the trace file when tracing is on, else stderr.
#pragma once

#include <string>

namespace ptlib_internal {
void ReportAssertion(const std::string& text);
}
