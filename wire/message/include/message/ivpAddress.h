// The 64-bit address of a party on the panel data channel: the panel, the
// server at the far end, other panels and contacts. Its text form is four
// 16-bit parts in lowercase hexadecimal, most significant first, joined by
// ":" (7fff:ffff:0:0); 0 is the "no address" value.
#pragma once

#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <cstdint>

class IVPAddress : public PObject {
  PCLASSINFO(IVPAddress, PObject);

 public:
  IVPAddress() = default;
  explicit IVPAddress(uint64_t value) : m_value(value) {}
  /// Reads the value big-endian from the first eight bytes. Fewer bytes
  /// become the most significant ones (the rest 0); more are ignored.
  IVPAddress(PINDEX length, const BYTE* bytes);

  uint64_t GetValue() const { return m_value; }

  /// Sets the value from its text form and returns the address. Text that
  /// does not split into exactly four non-empty parts gives 0; each part is
  /// read as hexadecimal the way strtoul does and keeps its low 16 bits.
  IVPAddress& FromString(const PString& text);
  PString AsString() const;

  /// Unsigned comparison of the values; another class compares as
  /// GreaterThan after an assertion, without being read.
  Comparison Compare(const PObject& obj) const override;
  void PrintOn(std::ostream& strm) const override;

 private:
  uint64_t m_value = 0;
};
