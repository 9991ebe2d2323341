// A callback written down as "Name(arg,arg,...)": texts as they are,
// bytes and numbers in decimal. The recording endpoints of the protocol
// tests compare their callbacks in this form.
#pragma once

#include <ptlib/pstring.h>

#include <ostream>
#include <sstream>
#include <string>

namespace testsupport {

inline void FormatOne(std::ostream& out, const PString& v)
{
  out << v.View();
}
inline void FormatOne(std::ostream& out, BYTE v)
{
  out << unsigned(v);
}
template <class T>
void FormatOne(std::ostream& out, const T& v)
{
  out << v;
}

// "Name(arg,arg,...)": texts as they are, bytes and numbers in decimal.
template <class... Args>
std::string Format(const char* name, const Args&... args)
{
  std::ostringstream out;
  out << name << "(";
  bool first = true;
  ((out << (first ? "" : ","), FormatOne(out, args), first = false), ...);
  out << ")";
  return out.str();
}

}  // namespace testsupport
