// Conversions between PString and the byte/standard-string forms the wire code uses.
#pragma once

#include <ptlib/pstring.h>

#include <cstdint>
#include <string>

namespace iax2str {

inline PString FromBytes(const uint8_t* data, size_t n)
{
  if (data == nullptr || n == 0)
    return PString();
  return PString(std::string(reinterpret_cast<const char*>(data), n));
}

inline PString FromStd(const std::string& s)
{
  return PString(s);
}
inline std::string ToStd(const PString& s)
{
  return std::string(s.View());
}
inline size_t Length(const PString& s)
{
  return s.View().size();
}
inline const uint8_t* Bytes(const PString& s)
{
  return reinterpret_cast<const uint8_t*>(s.View().data());
}

}  // namespace iax2str
