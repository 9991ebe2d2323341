// Arrays of plain values: PBaseArray<T> and the usual typed arrays, among them
// PBYTEArray. Copies are independent (value semantics). Growing keeps the
// contents and fills new elements with zero. Not thread-safe.
#pragma once

#include <ptlib/object.h>

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <type_traits>
#include <vector>

template <class T>
class PBaseArray : public PObject {
  PCLASSINFO(PBaseArray, PObject)
  static_assert(std::is_trivially_copyable_v<T>, "PBaseArray holds plain values");

 public:
  explicit PBaseArray(PINDEX initialSize = 0) : m_data(initialSize > 0 ? static_cast<size_t>(initialSize) : 0, T()) {}
  PBaseArray(const T* buffer, PINDEX length, bool dynamic = true)
  {
    (void)dynamic;
    if (buffer != nullptr && length > 0)
      m_data.assign(buffer, buffer + length);
  }
  PBaseArray(const PBaseArray&) = default;
  PBaseArray(PBaseArray&&) noexcept = default;
  PBaseArray& operator=(const PBaseArray&) = default;
  PBaseArray& operator=(PBaseArray&&) noexcept = default;
  ~PBaseArray() override = default;

  virtual PINDEX GetSize() const { return static_cast<PINDEX>(m_data.size()); }
  // Changes the number of elements; existing ones are kept, new ones are zero.
  virtual bool SetSize(PINDEX newSize)
  {
    Resize(newSize > 0 ? static_cast<size_t>(newSize) : 0);
    return true;
  }
  bool SetMinSize(PINDEX minSize) { return GetSize() >= minSize ? true : SetSize(minSize); }
  bool IsEmpty() const { return m_data.empty(); }
  void MakeUnique() {}

  // Writable storage of at least minSize elements (grows when needed).
  // nullptr only when the array is empty and minSize is 0.
  T* GetPointer(PINDEX minSize = 1)
  {
    if (minSize > GetSize())
      SetSize(minSize);
    return m_data.empty() ? nullptr : m_data.data();
  }
  operator const T*() const { return m_data.empty() ? nullptr : m_data.data(); }

  // Element or T() when out of range.
  T GetAt(PINDEX index) const { return index >= 0 && static_cast<size_t>(index) < m_data.size() ? m_data[index] : T(); }
  // Stores the element, growing the array when needed; false for a negative index.
  bool SetAt(PINDEX index, T val)
  {
    if (!PAssert(index >= 0, PInvalidArrayIndex))
      return false;
    if (index >= GetSize())
      SetSize(index + 1);
    m_data[index] = val;
    return true;
  }
  T operator[](PINDEX index) const { return GetAt(index); }
  // Writable element; the array grows to hold it. A negative index refers to a
  // scratch element (and logs an assertion) instead of memory out of range.
  T& operator[](PINDEX index)
  {
    if (!PAssert(index >= 0, PInvalidArrayIndex)) {
      static thread_local T scratch;
      scratch = T();
      return scratch;
    }
    if (index >= GetSize())
      SetSize(index + 1);
    return m_data[index];
  }

  // Appends the other array's contents.
  bool Concatenate(const PBaseArray& other)
  {
    m_data.insert(m_data.end(), other.m_data.begin(), other.m_data.end());
    return true;
  }
  // Index of the first element equal to val, P_MAX_INDEX if none.
  PINDEX GetValuesIndex(T val) const
  {
    for (size_t i = 0; i < m_data.size(); ++i)
      if (std::memcmp(&m_data[i], &val, sizeof(T)) == 0)
        return static_cast<PINDEX>(i);
    return P_MAX_INDEX;
  }

  PObject::Comparison Compare(const PObject& obj) const override
  {
    const PBaseArray* other = dynamic_cast<const PBaseArray*>(&obj);
    if (other == nullptr)
      return PObject::Compare(obj);
    size_t n = std::min(m_data.size(), other->m_data.size());
    int r = n == 0 ? 0 : std::memcmp(m_data.data(), other->m_data.data(), n * sizeof(T));
    if (r != 0)
      return r < 0 ? LessThan : GreaterThan;
    return m_data.size() < other->m_data.size() ? LessThan
        : m_data.size() > other->m_data.size()  ? GreaterThan
                                                : EqualTo;
  }
  PObject* Clone() const override { return new PBaseArray(*this); }
  PINDEX HashFunction() const override
  {
    unsigned h = 0;
    const BYTE* p = reinterpret_cast<const BYTE*>(m_data.data());
    for (size_t i = 0; i < m_data.size() * sizeof(T); ++i)
      h = h * 31 + p[i];
    return static_cast<PINDEX>(h % 127);
  }
  // Elements separated by blanks (bytes in two-digit hex).
  void PrintOn(std::ostream& strm) const override
  {
    for (size_t i = 0; i < m_data.size(); ++i) {
      if (i > 0)
        strm << ' ';
      if constexpr (sizeof(T) == 1) {
        std::ios::fmtflags f = strm.flags();
        char fill = strm.fill('0');
        strm << std::hex << std::setw(2) << static_cast<unsigned>(static_cast<BYTE>(m_data[i]));
        strm.fill(fill);
        strm.flags(f);
      } else {
        strm << m_data[i];
      }
    }
  }

 protected:
  std::vector<T> m_data;

 private:
  // Kept out of line: g++ 12 reports false array-bounds warnings when the
  // vector's growth is inlined into a caller that knows the old size.
  [[gnu::noinline]] void Resize(size_t size) { m_data.resize(size, T()); }
};

class PBYTEArray : public PBaseArray<BYTE> {
  PCLASSINFO(PBYTEArray, PBaseArray<BYTE>)

 public:
  using PBaseArray<BYTE>::PBaseArray;
  PBYTEArray() = default;
  PBYTEArray(const PBaseArray<BYTE>& other) : PBaseArray<BYTE>(other) {}
  PObject* Clone() const override { return new PBYTEArray(*this); }
};

typedef PBaseArray<char> PCharArray;
typedef PBaseArray<short> PShortArray;
typedef PBaseArray<int> PIntArray;
typedef PBaseArray<long> PLongArray;
typedef PBaseArray<unsigned short> PWORDArray;
typedef PBaseArray<unsigned> PUnsignedArray;
typedef PBaseArray<DWORD> PDWORDArray;
