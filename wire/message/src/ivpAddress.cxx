/*
 * Holds a 64-bit address as one integer, so Compare orders addresses by plain integer comparison.
 * The byte constructor takes the bytes in big-endian order, while FromString and AsString convert
 * between the integer and four colon-separated groups of 16 bits in hexadecimal, highest group
 * first.
 */
#include <message/ivpAddress.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

IVPAddress::IVPAddress(PINDEX length, const BYTE* bytes)
{
  uint64_t value = 0;
  for (PINDEX i = 0; i < 8; ++i) {
    // Bytes that are not there count as zero at the low end: the two bytes 12 34 give
    // 0x1234000000000000.
    const BYTE b = (bytes != nullptr && i < length) ? bytes[i] : 0;
    value = (value << 8) | b;
  }
  m_value = value;
}

IVPAddress& IVPAddress::FromString(const PString& text)
{
  std::vector<std::string> parts;
  std::string piece;
  for (char c : std::string(text.View())) {
    if (c == ':') {
      // Empty pieces are dropped, so "1::2:3:4" still gives four parts.
      if (!piece.empty())
        parts.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty())
    parts.push_back(piece);

  m_value = 0;
  // With any other number of parts the address stays zero.
  if (parts.size() != 4)
    return *this;
  // A part without hexadecimal digits counts as 0, and only the low 16 bits of a longer one are
  // kept: 12345 becomes 0x2345.
  for (const std::string& p : parts)
    m_value = (m_value << 16) | (std::strtoul(p.c_str(), nullptr, 16) & 0xffffu);
  return *this;
}

PString IVPAddress::AsString() const
{
  char text[24];
  std::snprintf(text, sizeof(text), "%x:%x:%x:%x", unsigned((m_value >> 48) & 0xffff),
                unsigned((m_value >> 32) & 0xffff), unsigned((m_value >> 16) & 0xffff), unsigned(m_value & 0xffff));
  return PString(text);
}

PObject::Comparison IVPAddress::Compare(const PObject& obj) const
{
  const IVPAddress* other = dynamic_cast<const IVPAddress*>(&obj);
  if (!PAssert(other != nullptr, PInvalidCast))
    return GreaterThan;
  if (m_value < other->m_value)
    return LessThan;
  return m_value > other->m_value ? GreaterThan : EqualTo;
}

void IVPAddress::PrintOn(std::ostream& strm) const
{
  strm << AsString();
}
