// PObject defaults and the assertion reporter.
#include <ptlib/object.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "assert_sink.h"

namespace {

std::atomic<unsigned> g_assertFailures{0};

const char* const kStandardMessages[PMaxStandardAssertMessage] = {
    "Logic error",
    "Out of memory",
    "Null pointer reference",
    "Invalid cast to non-descendant class",
    "Invalid array index",
    "Invalid array element",
    "Stack empty",
    "Unimplemented function",
    "Invalid parameter",
    "Operating system error",
    "File not open",
    "Feature is not supported",
    "Access through invalid window",
};

}  // namespace

bool PAssertFunc(const char* file, int line, const char* className, const char* msg)
{
  g_assertFailures.fetch_add(1, std::memory_order_relaxed);
  std::ostringstream text;
  text << "Assertion fail: " << (msg != nullptr ? msg : "") << ", file " << (file != nullptr ? file : "?") << ", line "
       << line;
  if (className != nullptr)
    text << ", class " << className;
  ptlib_internal::ReportAssertion(text.str());
  return false;
}

bool PAssertFunc(const char* file, int line, const char* className, PStandardAssertMessage msg)
{
  const char* text = (msg >= 0 && msg < PMaxStandardAssertMessage) ? kStandardMessages[msg] : "Unknown assertion";
  return PAssertFunc(file, line, className, text);
}

unsigned PAssertFailureCount()
{
  return g_assertFailures.load(std::memory_order_relaxed);
}

PObject::Comparison PObject::Compare(const PObject& obj) const
{
  return CompareObjectMemoryDirect(obj);
}

PObject::Comparison PObject::CompareObjectMemoryDirect(const PObject& obj) const
{
  return InternalCompareObjectMemoryDirect(this, &obj, sizeof(PObject));
}

PObject::Comparison PObject::InternalCompareObjectMemoryDirect(const PObject* obj1, const PObject* obj2, size_t size)
{
  if (obj2 == nullptr)
    return LessThan;
  if (obj1 == obj2)
    return EqualTo;
  int r = std::memcmp(static_cast<const void*>(obj1), static_cast<const void*>(obj2), size);
  return r < 0 ? LessThan : r > 0 ? GreaterThan : EqualTo;
}

void PObject::PrintOn(std::ostream& strm) const
{
  strm << GetClass();
}

void PObject::ReadFrom(std::istream&) {}

PObject* PObject::Clone() const
{
  PAssertFunc(__FILE__, __LINE__, GetClass(), PUnimplementedFunction);
  return nullptr;
}
