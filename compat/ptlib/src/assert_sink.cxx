/*
 * Writes each assertion report to stderr and flushes it immediately.
 */
#include "assert_sink.h"

#include <iostream>

namespace ptlib_internal {

void ReportAssertion(const std::string& text)
{
  std::cerr << text << std::endl;
}

}  // namespace ptlib_internal
