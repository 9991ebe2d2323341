// An unsigned 64-bit number as the key of dictionaries and sorted lists.
#pragma once

#include <ptlib/object.h>

#include <cstdint>

class PUInt64Key : public PObject {
  PCLASSINFO(PUInt64Key, PObject);

 public:
  PUInt64Key(uint64_t value = 0) : m_value(value) {}
  PUInt64Key(const PUInt64Key&) = default;
  PUInt64Key& operator=(const PUInt64Key&) = default;
  PUInt64Key& operator=(uint64_t value)
  {
    m_value = value;
    return *this;
  }

  operator uint64_t() const { return m_value; }
  uint64_t GetValue() const { return m_value; }

  uint64_t operator++() { return ++m_value; }
  uint64_t operator++(int) { return m_value++; }
  uint64_t operator--() { return --m_value; }
  uint64_t operator--(int) { return m_value--; }
  PUInt64Key& operator+=(uint64_t v)
  {
    m_value += v;
    return *this;
  }
  PUInt64Key& operator-=(uint64_t v)
  {
    m_value -= v;
    return *this;
  }

  // The other object must be a PUInt64Key; anything else raises the
  // invalid-cast assertion and orders after this key.
  Comparison Compare(const PObject& obj) const override;
  PINDEX HashFunction() const override { return static_cast<PINDEX>(m_value % 127u); }
  void PrintOn(std::ostream& strm) const override;
  PObject* Clone() const override { return new PUInt64Key(m_value); }

 private:
  uint64_t m_value;
};
