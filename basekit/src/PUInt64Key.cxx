/*
 * Gives PUInt64Key its ordering by numeric value and its text form.
 */
#include <basekit/PUInt64Key.h>

#include <ostream>

PObject::Comparison PUInt64Key::Compare(const PObject& obj) const
{
  const PUInt64Key* other = dynamic_cast<const PUInt64Key*>(&obj);
  if (other == nullptr) {
    PAssertFunc("fcDictkeys", __LINE__, GetClass(), PInvalidCast);
    return LessThan;
  }
  // Compared directly: an unsigned difference would wrap and could not show which is less.
  if (m_value < other->m_value)
    return LessThan;
  return m_value > other->m_value ? GreaterThan : EqualTo;
}

void PUInt64Key::PrintOn(std::ostream& strm) const
{
  strm << m_value;
}
