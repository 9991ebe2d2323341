// Byte strings: PString, PCaselessString, PStringStream, PStringArray,
// PStringList.
//
// A PString is a NUL-terminated byte string with value semantics. Ordering is
// byte-wise (unsigned) and case-sensitive; PCaselessString orders ignoring
// ASCII case. Numeric conversions never throw: they read the leading number
// and give 0 when there is none.
#pragma once

#include <ptlib/object.h>
#include <ptlib/lists.h>

#include <cstdarg>
#include <initializer_list>
#include <iostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class PStringArray;

#if defined(__GNUC__) || defined(__clang__)
#define PTLIB_PRINTF_FORMAT(fmtPos, argPos) __attribute__((format(printf, fmtPos, argPos)))
#else
#define PTLIB_PRINTF_FORMAT(fmtPos, argPos)
#endif

class PString : public PObject {
  PCLASSINFO(PString, PObject)

 public:
  enum ConversionType { Pascal, Basic, Literal, Signed, Unsigned, Decimal, Exponent, Printf, NumConversionTypes };

  PString() = default;
  PString(const PString&) = default;
  PString(PString&&) noexcept = default;
  ~PString() override = default;
  PString(const char* cstr);
  // At most len bytes, stopping at a NUL.
  PString(const char* cstr, PINDEX len);
  PString(const std::string& str);
  explicit PString(std::string_view str);
  explicit PString(char ch);
  explicit PString(short n);
  explicit PString(unsigned short n);
  explicit PString(int n);
  explicit PString(unsigned n);
  explicit PString(long n);
  explicit PString(unsigned long n);
  explicit PString(long long n);
  explicit PString(unsigned long long n);
  // Signed/Unsigned: integer in the given base (2..36).
  template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
  PString(ConversionType type, I value, unsigned base = 10)
  {
    if constexpr (std::is_signed_v<I>)
      AssignInteger(type, static_cast<long long>(value), false, base);
    else
      AssignInteger(type, static_cast<long long>(value), true, base);
  }
  // Decimal: fixed places; Exponent: scientific with places.
  PString(ConversionType type, double value, unsigned places);
  // Printf: formats the arguments.
  PString(ConversionType type, const char* fmt, ...) PTLIB_PRINTF_FORMAT(3, 4);

  PString& operator=(const PString&) = default;
  PString& operator=(PString&&) noexcept = default;
  PString& operator=(const char* cstr);
  PString& operator=(const std::string& str);
  PString& operator=(char ch);
  PString& operator=(short n) { return *this = PString(n); }
  PString& operator=(unsigned short n) { return *this = PString(n); }
  PString& operator=(int n) { return *this = PString(n); }
  PString& operator=(unsigned n) { return *this = PString(n); }
  PString& operator=(long n) { return *this = PString(n); }
  PString& operator=(unsigned long n) { return *this = PString(n); }
  PString& operator=(long long n) { return *this = PString(n); }
  PString& operator=(unsigned long long n) { return *this = PString(n); }

  static const PString& Empty();

  // Size and contents
  PINDEX GetLength() const { return static_cast<PINDEX>(View().size()); }
  // Buffer size including the terminating NUL.
  PINDEX GetSize() const { return static_cast<PINDEX>(m_str.size() + 1); }
  // Resizes the buffer (newSize includes the NUL); contents up to it are kept.
  bool SetSize(PINDEX newSize);
  bool SetMinSize(PINDEX minSize) { return GetSize() >= minSize ? true : SetSize(minSize); }
  bool IsEmpty() const { return View().empty(); }
  void MakeEmpty()
  {
    m_str.clear();
    m_raw = false;
  }
  // Trims the buffer to the text (after writing through GetPointer).
  void MakeMinimumSize()
  {
    Normalise();
    m_str.shrink_to_fit();
  }
  // As in PTLib: true when the string is NOT empty.
  bool operator!() const { return !IsEmpty(); }

  // Writable buffer of at least minSize bytes; the text ends at the first NUL.
  char* GetPointer(PINDEX minSize = 1);
  operator const char*() const { return m_str.c_str(); }
  const char* c_str() const { return m_str.c_str(); }
  explicit operator std::string() const { return std::string(View()); }
  std::string_view View() const;

  // Character or NUL when out of range.
  char operator[](PINDEX index) const;
  // Writable character; the buffer grows to hold it.
  char& operator[](PINDEX index);

  // Concatenation
  PString operator+(const PString& str) const;
  PString operator+(const char* cstr) const;
  PString operator+(char ch) const;
  friend PString operator+(const char* cstr, const PString& str);
  friend PString operator+(char ch, const PString& str);
  PString& operator+=(const PString& str);
  PString& operator+=(const char* cstr);
  PString& operator+=(char ch);
  // Joins with one blank between, unless either side is empty or already
  // has a blank at the seam.
  PString operator&(const PString& str) const;
  PString operator&(const char* cstr) const;
  PString operator&(char ch) const;
  friend PString operator&(const char* cstr, const PString& str);
  friend PString operator&(char ch, const PString& str);
  PString& operator&=(const PString& str);
  PString& operator&=(const char* cstr);
  PString& operator&=(char ch);

  // Comparison (virtual through InternalCompareChars, so caseless strings work)
  PObject::Comparison Compare(const PObject& obj) const override;
  PObject::Comparison Compare(const char* cstr) const;
  // Compares count bytes from offset with the start of str.
  PObject::Comparison NumCompare(const PString& str, PINDEX count = P_MAX_INDEX, PINDEX offset = 0) const;
  PObject::Comparison NumCompare(const char* cstr, PINDEX count = P_MAX_INDEX, PINDEX offset = 0) const;
  // Equal ignoring ASCII case.
  bool operator*=(const char* cstr) const;
  bool operator*=(const PString& str) const { return *this *= str.c_str(); }

  friend bool operator==(const PString& a, const PString& b) { return a.Compare(b.c_str()) == EqualTo; }
  friend bool operator!=(const PString& a, const PString& b) { return a.Compare(b.c_str()) != EqualTo; }
  friend bool operator<(const PString& a, const PString& b) { return a.Compare(b.c_str()) == LessThan; }
  friend bool operator>(const PString& a, const PString& b) { return a.Compare(b.c_str()) == GreaterThan; }
  friend bool operator<=(const PString& a, const PString& b) { return a.Compare(b.c_str()) != GreaterThan; }
  friend bool operator>=(const PString& a, const PString& b) { return a.Compare(b.c_str()) != LessThan; }
  friend bool operator==(const PString& a, const char* b) { return a.Compare(b) == EqualTo; }
  friend bool operator!=(const PString& a, const char* b) { return a.Compare(b) != EqualTo; }
  friend bool operator<(const PString& a, const char* b) { return a.Compare(b) == LessThan; }
  friend bool operator>(const PString& a, const char* b) { return a.Compare(b) == GreaterThan; }
  friend bool operator<=(const PString& a, const char* b) { return a.Compare(b) != GreaterThan; }
  friend bool operator>=(const PString& a, const char* b) { return a.Compare(b) != LessThan; }
  friend bool operator==(const char* a, const PString& b) { return b.Compare(a) == EqualTo; }
  friend bool operator!=(const char* a, const PString& b) { return b.Compare(a) != EqualTo; }
  friend bool operator<(const char* a, const PString& b) { return b.Compare(a) == GreaterThan; }
  friend bool operator>(const char* a, const PString& b) { return b.Compare(a) == LessThan; }
  friend bool operator<=(const char* a, const PString& b) { return b.Compare(a) != LessThan; }
  friend bool operator>=(const char* a, const PString& b) { return b.Compare(a) != GreaterThan; }

  // Searching; each returns P_MAX_INDEX when not found.
  PINDEX Find(char ch, PINDEX offset = 0) const;
  PINDEX Find(const char* cstr, PINDEX offset = 0) const;
  PINDEX Find(const PString& str, PINDEX offset = 0) const { return Find(str.c_str(), offset); }
  // Last occurrence starting at or before offset.
  PINDEX FindLast(char ch, PINDEX offset = P_MAX_INDEX) const;
  PINDEX FindLast(const char* cstr, PINDEX offset = P_MAX_INDEX) const;
  PINDEX FindLast(const PString& str, PINDEX offset = P_MAX_INDEX) const { return FindLast(str.c_str(), offset); }
  // First character that is (FindOneOf) or is not (FindSpan) in set.
  PINDEX FindOneOf(const char* set, PINDEX offset = 0) const;
  PINDEX FindSpan(const char* set, PINDEX offset = 0) const;

  // Editing in place
  // Replaces the first (or every) occurrence of target at or after offset.
  void Replace(const PString& target, const PString& subs, bool all = false, PINDEX offset = 0);
  void Splice(const char* cstr, PINDEX pos, PINDEX len = 0);
  void Delete(PINDEX start, PINDEX len);

  // Sub-strings; ranges past the end are clipped, negative lengths give "".
  PString operator()(PINDEX start, PINDEX end) const;
  PString Left(PINDEX len) const;
  PString Right(PINDEX len) const;
  PString Mid(PINDEX start, PINDEX len = P_MAX_INDEX) const;
  PString LeftTrim() const;
  PString RightTrim() const;
  PString Trim() const;
  PString ToLower() const;
  PString ToUpper() const;
  // C-style quoted literal: "a\tb\n" with \r \n \t \\ \" escaped and other
  // control or non-ASCII bytes as \ooo. Safe to put into a log line.
  PString ToLiteral() const;

  // Splits at any of the separators. onePerSeparator: every separator ends a
  // piece, so empty pieces appear ("a,,b" -> a,"",b; "a," -> a,""). Otherwise
  // runs of separators count as one and no empty piece is produced.
  // An empty string gives an empty array.
  PStringArray Tokenise(const char* separators, bool onePerSeparator = true) const;
  PStringArray Tokenise(const PString& separators, bool onePerSeparator = true) const;
  // Splits into lines at CR, LF or CRLF.
  PStringArray Lines() const;

  // Numbers: optional blanks, optional sign, then digits in base (2..36; base
  // 16 also takes a "0x" prefix). No digits -> 0; out of range -> clamped.
  long AsInteger(unsigned base = 10) const;
  DWORD AsUnsigned(unsigned base = 10) const;
  PInt64 AsInt64(unsigned base = 10) const;
  PUInt64 AsUnsigned64(unsigned base = 10) const;
  double AsReal() const;

  // Appends formatted text (printf syntax).
  PString& sprintf(const char* fmt, ...) PTLIB_PRINTF_FORMAT(2, 3);
  PString& vsprintf(const char* fmt, va_list args);

  PINDEX HashFunction() const override;
  PObject* Clone() const override { return new PString(*this); }
  void PrintOn(std::ostream& strm) const override;
  // Reads one line (without its CR/LF).
  void ReadFrom(std::istream& strm) override;

 protected:
  // Compares n bytes; the caseless class overrides it.
  virtual int InternalCompareChars(const char* a, const char* b, size_t n) const;
  void Normalise();
  void AssignInteger(ConversionType type, long long value, bool isUnsigned, unsigned base);
  PINDEX FindWith(const char* cstr, PINDEX offset, bool last) const;

  // The text is m_str up to its first NUL; m_raw is set after a GetPointer
  // call, when the buffer may hold bytes past the end of the text.
  std::string m_str;
  bool m_raw = false;
};

// printf into a new string.
PString psprintf(const char* fmt, ...) PTLIB_PRINTF_FORMAT(1, 2);
PString pvsprintf(const char* fmt, va_list args);

// A PString whose comparisons, searches and hash ignore ASCII case.
class PCaselessString : public PString {
  PCLASSINFO(PCaselessString, PString)

 public:
  using PString::PString;
  PCaselessString() = default;
  PCaselessString(const PCaselessString&) = default;
  PCaselessString(PCaselessString&&) noexcept = default;
  PCaselessString(const PString& str) : PString(str) {}
  PCaselessString& operator=(const PCaselessString&) = default;
  PCaselessString& operator=(PCaselessString&&) noexcept = default;
  PCaselessString& operator=(const PString& str)
  {
    PString::operator=(str);
    return *this;
  }
  PCaselessString& operator=(const char* cstr)
  {
    PString::operator=(cstr);
    return *this;
  }
  PINDEX HashFunction() const override;
  PObject* Clone() const override { return new PCaselessString(*this); }

 protected:
  int InternalCompareChars(const char* a, const char* b, size_t n) const override;
};

// A PString that is also a stream: output appends to the string, input
// reads it from the start.
class PStringStream : public PString, public std::iostream {
  PCLASSINFO(PStringStream, PString)

 public:
  PStringStream();
  PStringStream(const PString& str);
  PStringStream(const char* cstr);
  PStringStream(const PStringStream& other);
  ~PStringStream() override;
  PStringStream& operator=(const PStringStream& other);
  PStringStream& operator=(const PString& str);
  PStringStream& operator=(const char* cstr);
  void MakeEmpty();
  using PString::operator!;
  using PString::operator[];

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(PStringStream& owner) : m_owner(owner) {}
    void Rewind() { m_readPos = 0; }

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type underflow() override;
    int_type uflow() override;
    std::streamsize showmanyc() override;

   private:
    PStringStream& m_owner;
    size_t m_readPos = 0;
  };
  void Reset();

  Buffer m_buffer;
};

// Array of strings (value semantics).
class PStringArray : public PObject {
  PCLASSINFO(PStringArray, PObject)

 public:
  using iterator = std::vector<PString>::iterator;
  using const_iterator = std::vector<PString>::const_iterator;

  PStringArray() = default;
  explicit PStringArray(PINDEX initialSize) { SetSize(initialSize); }
  PStringArray(PINDEX count, const char* const* strarr, bool caseless = false);
  PStringArray(const PString& str) { AppendString(str); }
  PStringArray(std::initializer_list<PString> init) : m_items(init) {}
  PStringArray(const std::vector<std::string>& vec);
  PStringArray(const class PStringList& list);

  PINDEX GetSize() const { return static_cast<PINDEX>(m_items.size()); }
  bool SetSize(PINDEX newSize);
  bool IsEmpty() const { return m_items.empty(); }
  // Element, or the empty string when out of range.
  const PString& operator[](PINDEX index) const;
  // Writable element; the array grows to hold it (negative index -> logged, scratch).
  PString& operator[](PINDEX index);
  PString* GetAt(PINDEX index) { return index >= 0 && index < GetSize() ? &m_items[index] : nullptr; }
  const PString* GetAt(PINDEX index) const { return index >= 0 && index < GetSize() ? &m_items[index] : nullptr; }
  // Takes ownership of str (copied, then deleted).
  bool SetAt(PINDEX index, PString* str);
  PINDEX Append(PString* str);
  PINDEX AppendString(const PString& str);
  PStringArray& operator+=(const PString& str)
  {
    AppendString(str);
    return *this;
  }
  PStringArray& operator+=(const PStringArray& other);
  PINDEX GetStringsIndex(const PString& str) const;
  PINDEX GetValuesIndex(const PString& str) const { return GetStringsIndex(str); }
  bool Contains(const PString& str) const { return GetStringsIndex(str) != P_MAX_INDEX; }
  bool RemoveAt(PINDEX index);
  void RemoveAll() { m_items.clear(); }
  std::vector<std::string> ToStdVector() const;

  iterator begin() { return m_items.begin(); }
  iterator end() { return m_items.end(); }
  const_iterator begin() const { return m_items.begin(); }
  const_iterator end() const { return m_items.end(); }

  PObject::Comparison Compare(const PObject& obj) const override;
  PObject* Clone() const override { return new PStringArray(*this); }
  // Elements separated by newlines.
  void PrintOn(std::ostream& strm) const override;

 private:
  std::vector<PString> m_items;
};

// Owning list of strings.
class PStringList : public PList<PString> {
  PCLASSINFO(PStringList, PList<PString>)

 public:
  PStringList() = default;
  PStringList(PINDEX count, const char* const* strarr, bool caseless = false);
  PStringList(const PString& str) { AppendString(str); }
  PStringList(std::initializer_list<PString> init);
  PStringList(const PStringArray& array);
  PStringList(const PStringList&) = default;
  PStringList(PStringList&&) noexcept = default;
  PStringList& operator=(const PStringList&) = default;
  PStringList& operator=(PStringList&&) noexcept = default;

  PINDEX AppendString(const PString& str) { return Append(new PString(str)); }
  // Inserts before the first entry equal to "before" (at the end if none).
  PINDEX InsertString(const PString& before, const PString& str);
  PINDEX GetStringsIndex(const PString& str) const { return GetValuesIndex(str); }
  PStringList& operator+=(const PString& str)
  {
    AppendString(str);
    return *this;
  }
  PStringList& operator+=(const PStringList& other);
  PObject* Clone() const override { return new PStringList(*this); }
};
