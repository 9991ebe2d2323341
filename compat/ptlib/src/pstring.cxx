// PString and friends.
#include <ptlib/pstring.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

inline unsigned char Lower(char c)
{
  return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
}

inline bool IsBlank(char c)
{
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

inline size_t SafeLen(const char* cstr)
{
  return cstr != nullptr ? std::strlen(cstr) : 0;
}

// Leading number in base; reports whether a minus sign came first.
// Saturates at UINT64_MAX; no digits -> ok == false.
struct ParsedNumber {
  uint64_t magnitude = 0;
  bool negative = false;
  bool ok = false;
};

ParsedNumber ParseNumber(std::string_view s, unsigned base)
{
  ParsedNumber r;
  if (base < 2 || base > 36)
    return r;
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i]))
    ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    r.negative = s[i] == '-';
    ++i;
  }
  if (base == 16 && i + 2 < s.size() + 1 && i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
      i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 2])))
    i += 2;
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'z')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      digit = c - 'A' + 10;
    else
      break;
    if (digit >= base)
      break;
    r.ok = true;
    if (r.magnitude > (UINT64_MAX - digit) / base)
      r.magnitude = UINT64_MAX;
    else
      r.magnitude = r.magnitude * base + digit;
  }
  if (!r.ok)
    r.negative = false;
  return r;
}

int64_t ToSigned(const ParsedNumber& n, int64_t minVal, int64_t maxVal)
{
  if (!n.ok)
    return 0;
  if (n.negative) {
    uint64_t limit = static_cast<uint64_t>(-(minVal + 1)) + 1;
    return n.magnitude >= limit ? minVal : -static_cast<int64_t>(n.magnitude);
  }
  return n.magnitude > static_cast<uint64_t>(maxVal) ? maxVal : static_cast<int64_t>(n.magnitude);
}

// A minus sign makes an unsigned reading 0.
uint64_t ToUnsigned(const ParsedNumber& n, uint64_t maxVal)
{
  if (!n.ok || n.negative)
    return 0;
  return n.magnitude > maxVal ? maxVal : n.magnitude;
}

std::string FormatV(const char* fmt, va_list args)
{
  if (fmt == nullptr)
    return std::string();
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (needed <= 0)
    return std::string();
  std::string out(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(static_cast<size_t>(needed));
  return out;
}

std::string IntegerText(long long value, bool isUnsigned, unsigned base)
{
  if (base < 2 || base > 36)
    base = 10;
  unsigned long long mag;
  bool neg = false;
  if (isUnsigned)
    mag = static_cast<unsigned long long>(value);
  else if (value < 0) {
    neg = true;
    mag = 0ULL - static_cast<unsigned long long>(value);
  } else
    mag = static_cast<unsigned long long>(value);
  std::string digits;
  do {
    unsigned d = static_cast<unsigned>(mag % base);
    digits.push_back(static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10));
    mag /= base;
  } while (mag != 0);
  if (neg)
    digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and assignment

PString::PString(const char* cstr) : m_str(cstr != nullptr ? cstr : "") {}

PString::PString(const char* cstr, PINDEX len)
{
  if (cstr != nullptr && len > 0) {
    const void* nul = std::memchr(cstr, '\0', static_cast<size_t>(len));
    size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - cstr) : static_cast<size_t>(len);
    m_str.assign(cstr, n);
  }
}

PString::PString(const std::string& str) : m_str(str.c_str()) {}

PString::PString(std::string_view str)
    : PString(str.data(), static_cast<PINDEX>(std::min<size_t>(str.size(), P_MAX_INDEX)))
{}

PString::PString(char ch)
{
  if (ch != '\0')
    m_str.assign(1, ch);
}
PString::PString(short n) : m_str(std::to_string(n)) {}
PString::PString(unsigned short n) : m_str(std::to_string(n)) {}
PString::PString(int n) : m_str(std::to_string(n)) {}
PString::PString(unsigned n) : m_str(std::to_string(n)) {}
PString::PString(long n) : m_str(std::to_string(n)) {}
PString::PString(unsigned long n) : m_str(std::to_string(n)) {}
PString::PString(long long n) : m_str(std::to_string(n)) {}
PString::PString(unsigned long long n) : m_str(std::to_string(n)) {}

void PString::AssignInteger(ConversionType type, long long value, bool isUnsigned, unsigned base)
{
  if (type == Unsigned)
    isUnsigned = true;
  m_str = IntegerText(value, isUnsigned, base);
  m_raw = false;
}

PString::PString(ConversionType type, double value, unsigned places)
{
  if (places > 100)
    places = 100;
  char buf[512];
  if (type == Exponent)
    std::snprintf(buf, sizeof(buf), "%.*e", static_cast<int>(places), value);
  else
    std::snprintf(buf, sizeof(buf), "%.*f", static_cast<int>(places), value);
  m_str = buf;
}

PString::PString(ConversionType type, const char* fmt, ...)
{
  if (type == Printf) {
    va_list args;
    va_start(args, fmt);
    m_str = FormatV(fmt, args);
    va_end(args);
  } else if (fmt != nullptr) {
    m_str = fmt;
  }
  Normalise();
}

PString& PString::operator=(const char* cstr)
{
  m_str = cstr != nullptr ? cstr : "";
  m_raw = false;
  return *this;
}

PString& PString::operator=(const std::string& str)
{
  m_str = str.c_str();
  m_raw = false;
  return *this;
}

PString& PString::operator=(char ch)
{
  m_str.clear();
  if (ch != '\0')
    m_str.assign(1, ch);
  m_raw = false;
  return *this;
}

const PString& PString::Empty()
{
  static const PString empty;
  return empty;
}

// ---------------------------------------------------------------------------
// Buffer access

std::string_view PString::View() const
{
  if (!m_raw)
    return std::string_view(m_str);
  return std::string_view(m_str.c_str());
}

void PString::Normalise()
{
  if (m_raw) {
    m_str.resize(std::strlen(m_str.c_str()));
    m_raw = false;
  }
}

bool PString::SetSize(PINDEX newSize)
{
  if (newSize <= 1) {
    MakeEmpty();
    return true;
  }
  Normalise();
  m_str.resize(static_cast<size_t>(newSize) - 1, '\0');
  m_raw = true;
  return true;
}

char* PString::GetPointer(PINDEX minSize)
{
  if (minSize > 0 && static_cast<size_t>(minSize) > m_str.size())
    m_str.resize(static_cast<size_t>(minSize), '\0');
  m_raw = true;
  return m_str.data();
}

char PString::operator[](PINDEX index) const
{
  std::string_view v = View();
  return index >= 0 && static_cast<size_t>(index) < v.size() ? v[index] : '\0';
}

char& PString::operator[](PINDEX index)
{
  if (!PAssert(index >= 0, PInvalidArrayIndex)) {
    static thread_local char scratch;
    scratch = '\0';
    return scratch;
  }
  if (static_cast<size_t>(index) >= m_str.size())
    m_str.resize(static_cast<size_t>(index) + 1, '\0');
  m_raw = true;
  return m_str[index];
}

// ---------------------------------------------------------------------------
// Concatenation

PString PString::operator+(const PString& str) const
{
  PString r(*this);
  r += str;
  return r;
}
PString PString::operator+(const char* cstr) const
{
  PString r(*this);
  r += cstr;
  return r;
}
PString PString::operator+(char ch) const
{
  PString r(*this);
  r += ch;
  return r;
}
PString operator+(const char* cstr, const PString& str)
{
  PString r(cstr);
  r += str;
  return r;
}
PString operator+(char ch, const PString& str)
{
  PString r(ch);
  r += str;
  return r;
}

PString& PString::operator+=(const PString& str)
{
  std::string_view v = str.View();
  Normalise();
  m_str.append(v.data(), v.size());
  return *this;
}

PString& PString::operator+=(const char* cstr)
{
  Normalise();
  if (cstr != nullptr)
    m_str.append(cstr);
  return *this;
}

PString& PString::operator+=(char ch)
{
  Normalise();
  if (ch != '\0')
    m_str.push_back(ch);
  return *this;
}

PString PString::operator&(const PString& str) const
{
  PString r(*this);
  r &= str;
  return r;
}
PString PString::operator&(const char* cstr) const
{
  PString r(*this);
  r &= cstr;
  return r;
}
PString PString::operator&(char ch) const
{
  PString r(*this);
  r &= ch;
  return r;
}
PString operator&(const char* cstr, const PString& str)
{
  PString r(cstr);
  r &= str;
  return r;
}
PString operator&(char ch, const PString& str)
{
  PString r(ch);
  r &= str;
  return r;
}

PString& PString::operator&=(const char* cstr)
{
  Normalise();
  if (cstr == nullptr || *cstr == '\0')
    return *this;
  if (!m_str.empty() && m_str.back() != ' ' && *cstr != ' ')
    m_str.push_back(' ');
  m_str.append(cstr);
  return *this;
}

PString& PString::operator&=(const PString& str)
{
  PString copy(str);  // str may be *this
  return *this &= copy.c_str();
}

PString& PString::operator&=(char ch)
{
  char buf[2] = {ch, '\0'};
  return *this &= buf;
}

// ---------------------------------------------------------------------------
// Comparison

int PString::InternalCompareChars(const char* a, const char* b, size_t n) const
{
  return n == 0 ? 0 : std::memcmp(a, b, n);
}

PObject::Comparison PString::Compare(const PObject& obj) const
{
  const PString* other = dynamic_cast<const PString*>(&obj);
  if (other == nullptr)
    return PObject::Compare(obj);
  return Compare(other->c_str());
}

PObject::Comparison PString::Compare(const char* cstr) const
{
  std::string_view a = View();
  std::string_view b(cstr != nullptr ? cstr : "");
  int r = InternalCompareChars(a.data(), b.data(), std::min(a.size(), b.size()));
  if (r != 0)
    return r < 0 ? LessThan : GreaterThan;
  return a.size() < b.size() ? LessThan : a.size() > b.size() ? GreaterThan : EqualTo;
}

PObject::Comparison PString::NumCompare(const PString& str, PINDEX count, PINDEX offset) const
{
  return NumCompare(str.c_str(), count, offset);
}

PObject::Comparison PString::NumCompare(const char* cstr, PINDEX count, PINDEX offset) const
{
  if (offset < 0 || count < 0)
    return LessThan;
  std::string_view v = View();
  std::string_view a =
      static_cast<size_t>(offset) < v.size() ? v.substr(static_cast<size_t>(offset)) : std::string_view();
  std::string_view b(cstr != nullptr ? cstr : "");
  size_t n = static_cast<size_t>(count);
  a = a.substr(0, std::min(a.size(), n));
  b = b.substr(0, std::min(b.size(), n));
  int r = InternalCompareChars(a.data(), b.data(), std::min(a.size(), b.size()));
  if (r != 0)
    return r < 0 ? LessThan : GreaterThan;
  return a.size() < b.size() ? LessThan : a.size() > b.size() ? GreaterThan : EqualTo;
}

bool PString::operator*=(const char* cstr) const
{
  std::string_view a = View();
  std::string_view b(cstr != nullptr ? cstr : "");
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i]))
      return false;
  return true;
}

// ---------------------------------------------------------------------------
// Searching

PINDEX PString::FindWith(const char* cstr, PINDEX offset, bool last) const
{
  std::string_view v = View();
  size_t n = SafeLen(cstr);
  if (n == 0 || n > v.size() || offset < 0)
    return P_MAX_INDEX;
  size_t maxStart = v.size() - n;
  if (last) {
    size_t start = std::min(static_cast<size_t>(offset), maxStart);
    for (size_t i = start + 1; i-- > 0;)
      if (InternalCompareChars(v.data() + i, cstr, n) == 0)
        return static_cast<PINDEX>(i);
  } else {
    for (size_t i = static_cast<size_t>(offset); i <= maxStart; ++i)
      if (InternalCompareChars(v.data() + i, cstr, n) == 0)
        return static_cast<PINDEX>(i);
  }
  return P_MAX_INDEX;
}

PINDEX PString::Find(char ch, PINDEX offset) const
{
  char buf[2] = {ch, '\0'};
  return FindWith(buf, offset, false);
}

PINDEX PString::Find(const char* cstr, PINDEX offset) const
{
  return FindWith(cstr, offset, false);
}

PINDEX PString::FindLast(char ch, PINDEX offset) const
{
  char buf[2] = {ch, '\0'};
  return FindWith(buf, offset, true);
}

PINDEX PString::FindLast(const char* cstr, PINDEX offset) const
{
  return FindWith(cstr, offset, true);
}

PINDEX PString::FindOneOf(const char* set, PINDEX offset) const
{
  std::string_view v = View();
  if (set == nullptr || offset < 0)
    return P_MAX_INDEX;
  for (size_t i = static_cast<size_t>(offset); i < v.size(); ++i)
    if (std::strchr(set, v[i]) != nullptr)
      return static_cast<PINDEX>(i);
  return P_MAX_INDEX;
}

PINDEX PString::FindSpan(const char* set, PINDEX offset) const
{
  std::string_view v = View();
  if (offset < 0)
    return P_MAX_INDEX;
  for (size_t i = static_cast<size_t>(offset); i < v.size(); ++i)
    if (set == nullptr || std::strchr(set, v[i]) == nullptr)
      return static_cast<PINDEX>(i);
  return P_MAX_INDEX;
}

// ---------------------------------------------------------------------------
// Editing

void PString::Replace(const PString& target, const PString& subs, bool all, PINDEX offset)
{
  PString what(target), with(subs);  // either may alias *this
  Normalise();
  PINDEX tlen = what.GetLength();
  if (tlen == 0)
    return;
  PINDEX pos = offset < 0 ? 0 : offset;
  while ((pos = Find(what, pos)) != P_MAX_INDEX) {
    m_str.replace(static_cast<size_t>(pos), static_cast<size_t>(tlen), with.c_str());
    if (!all)
      break;
    pos += with.GetLength();
  }
}

void PString::Splice(const char* cstr, PINDEX pos, PINDEX len)
{
  Normalise();
  if (pos < 0)
    pos = 0;
  if (len < 0)
    len = 0;
  size_t p = std::min(static_cast<size_t>(pos), m_str.size());
  size_t l = std::min(static_cast<size_t>(len), m_str.size() - p);
  std::string ins(cstr != nullptr ? cstr : "");
  m_str.replace(p, l, ins);
}

void PString::Delete(PINDEX start, PINDEX len)
{
  Normalise();
  if (start < 0 || len <= 0 || static_cast<size_t>(start) >= m_str.size())
    return;
  m_str.erase(static_cast<size_t>(start), static_cast<size_t>(len));
}

// ---------------------------------------------------------------------------
// Sub-strings

PString PString::Mid(PINDEX start, PINDEX len) const
{
  std::string_view v = View();
  if (len <= 0)
    return PString();
  if (start < 0) {
    // A range starting before the text keeps only its part inside the text.
    long long end = static_cast<long long>(start) + len;
    if (end <= 0)
      return PString();
    len = static_cast<PINDEX>(end);
    start = 0;
  }
  if (static_cast<size_t>(start) >= v.size())
    return PString();
  return PString(v.substr(static_cast<size_t>(start), static_cast<size_t>(len)));
}

PString PString::operator()(PINDEX start, PINDEX end) const
{
  if (end < start || end < 0)
    return PString();
  if (start < 0)
    start = 0;
  long long len = static_cast<long long>(end) - start + 1;
  return Mid(start, len > P_MAX_INDEX ? P_MAX_INDEX : static_cast<PINDEX>(len));
}

PString PString::Left(PINDEX len) const
{
  return len <= 0 ? PString() : Mid(0, len);
}

PString PString::Right(PINDEX len) const
{
  std::string_view v = View();
  if (len <= 0)
    return PString();
  size_t n = std::min(static_cast<size_t>(len), v.size());
  return PString(v.substr(v.size() - n));
}

PString PString::LeftTrim() const
{
  std::string_view v = View();
  size_t i = 0;
  while (i < v.size() && IsBlank(v[i]))
    ++i;
  return PString(v.substr(i));
}

PString PString::RightTrim() const
{
  std::string_view v = View();
  size_t n = v.size();
  while (n > 0 && IsBlank(v[n - 1]))
    --n;
  return PString(v.substr(0, n));
}

PString PString::Trim() const
{
  return LeftTrim().RightTrim();
}

PString PString::ToLower() const
{
  PString r(View());
  for (char& c : r.m_str)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

PString PString::ToUpper() const
{
  PString r(View());
  for (char& c : r.m_str)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

PString PString::ToLiteral() const
{
  std::string out = "\"";
  for (char c : View()) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (u < 0x20 || u >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\%03o", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return PString(out);
}

PStringArray PString::Tokenise(const PString& separators, bool onePerSeparator) const
{
  return Tokenise(separators.c_str(), onePerSeparator);
}

PStringArray PString::Tokenise(const char* separators, bool onePerSeparator) const
{
  PStringArray tokens;
  std::string_view v = View();
  if (v.empty())
    return tokens;
  if (separators == nullptr || *separators == '\0') {
    tokens.AppendString(*this);
    return tokens;
  }
  auto isSep = [separators](char c) { return std::strchr(separators, c) != nullptr; };
  if (onePerSeparator) {
    size_t start = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      if (isSep(v[i])) {
        tokens.AppendString(PString(v.substr(start, i - start)));
        start = i + 1;
      }
    }
    tokens.AppendString(PString(v.substr(start)));
  } else {
    size_t i = 0;
    while (i < v.size()) {
      while (i < v.size() && isSep(v[i]))
        ++i;
      size_t start = i;
      while (i < v.size() && !isSep(v[i]))
        ++i;
      if (i > start)
        tokens.AppendString(PString(v.substr(start, i - start)));
    }
  }
  return tokens;
}

PStringArray PString::Lines() const
{
  PStringArray lines;
  std::string_view v = View();
  size_t start = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\r' || v[i] == '\n') {
      lines.AppendString(PString(v.substr(start, i - start)));
      if (v[i] == '\r' && i + 1 < v.size() && v[i + 1] == '\n')
        ++i;
      start = i + 1;
    }
  }
  if (start < v.size())
    lines.AppendString(PString(v.substr(start)));
  return lines;
}

// ---------------------------------------------------------------------------
// Numbers

long PString::AsInteger(unsigned base) const
{
  return static_cast<long>(
      ToSigned(ParseNumber(View(), base), std::numeric_limits<long>::min(), std::numeric_limits<long>::max()));
}

DWORD PString::AsUnsigned(unsigned base) const
{
  return static_cast<DWORD>(ToUnsigned(ParseNumber(View(), base), std::numeric_limits<DWORD>::max()));
}

PInt64 PString::AsInt64(unsigned base) const
{
  return ToSigned(ParseNumber(View(), base), INT64_MIN, INT64_MAX);
}

PUInt64 PString::AsUnsigned64(unsigned base) const
{
  return ToUnsigned(ParseNumber(View(), base), UINT64_MAX);
}

double PString::AsReal() const
{
  std::string text(View());
  const char* p = text.c_str();
  while (IsBlank(*p))
    ++p;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(p, &end);
  if (end == p)
    return 0.0;
  return d;
}

// ---------------------------------------------------------------------------
// Formatting

PString& PString::sprintf(const char* fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  vsprintf(fmt, args);
  va_end(args);
  return *this;
}

PString& PString::vsprintf(const char* fmt, va_list args)
{
  Normalise();
  std::string text = FormatV(fmt, args);
  m_str.append(text.c_str());
  return *this;
}

PString psprintf(const char* fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  PString r = pvsprintf(fmt, args);
  va_end(args);
  return r;
}

PString pvsprintf(const char* fmt, va_list args)
{
  PString r;
  r.vsprintf(fmt, args);
  return r;
}

// ---------------------------------------------------------------------------
// Object support

PINDEX PString::HashFunction() const
{
  uint32_t h = 2166136261u;
  for (char c : View())
    h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return static_cast<PINDEX>(h % 127);
}

void PString::PrintOn(std::ostream& strm) const
{
  std::string_view v = View();
  strm.write(v.data(), static_cast<std::streamsize>(v.size()));
}

void PString::ReadFrom(std::istream& strm)
{
  std::string line;
  std::getline(strm, line);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  *this = line;
}

// ---------------------------------------------------------------------------
// PCaselessString

int PCaselessString::InternalCompareChars(const char* a, const char* b, size_t n) const
{
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = Lower(a[i]);
    unsigned char cb = Lower(b[i]);
    if (ca != cb)
      return ca < cb ? -1 : 1;
  }
  return 0;
}

PINDEX PCaselessString::HashFunction() const
{
  uint32_t h = 2166136261u;
  for (char c : View())
    h = (h ^ Lower(c)) * 16777619u;
  return static_cast<PINDEX>(h % 127);
}

// ---------------------------------------------------------------------------
// PStringStream

PStringStream::PStringStream() : std::iostream(nullptr), m_buffer(*this)
{
  rdbuf(&m_buffer);
}

PStringStream::PStringStream(const PString& str) : PString(str), std::iostream(nullptr), m_buffer(*this)
{
  rdbuf(&m_buffer);
}

PStringStream::PStringStream(const char* cstr) : PString(cstr), std::iostream(nullptr), m_buffer(*this)
{
  rdbuf(&m_buffer);
}

PStringStream::PStringStream(const PStringStream& other) : PStringStream(static_cast<const PString&>(other)) {}

PStringStream::~PStringStream() = default;

void PStringStream::Reset()
{
  m_buffer.Rewind();
  clear();
}

PStringStream& PStringStream::operator=(const PStringStream& other)
{
  if (this != &other) {
    PString::operator=(static_cast<const PString&>(other));
    Reset();
  }
  return *this;
}

PStringStream& PStringStream::operator=(const PString& str)
{
  PString::operator=(str);
  Reset();
  return *this;
}

PStringStream& PStringStream::operator=(const char* cstr)
{
  PString::operator=(cstr);
  Reset();
  return *this;
}

void PStringStream::MakeEmpty()
{
  PString::MakeEmpty();
  Reset();
}

PStringStream::Buffer::int_type PStringStream::Buffer::overflow(int_type ch)
{
  if (traits_type::eq_int_type(ch, traits_type::eof()))
    return traits_type::not_eof(ch);
  if (traits_type::to_char_type(ch) == '\0')  // NUL (std::ends) is dropped, as in xsputn
    return ch;
  m_owner.Normalise();
  m_owner.m_str.push_back(traits_type::to_char_type(ch));
  return ch;
}

std::streamsize PStringStream::Buffer::xsputn(const char* s, std::streamsize n)
{
  if (n <= 0)
    return 0;
  m_owner.Normalise();
  // NUL bytes (std::ends) are dropped: a PString cannot hold them.
  for (std::streamsize i = 0; i < n; ++i)
    if (s[i] != '\0')
      m_owner.m_str.push_back(s[i]);
  return n;
}

PStringStream::Buffer::int_type PStringStream::Buffer::underflow()
{
  std::string_view v = m_owner.View();
  if (m_readPos >= v.size())
    return traits_type::eof();
  return traits_type::to_int_type(v[m_readPos]);
}

PStringStream::Buffer::int_type PStringStream::Buffer::uflow()
{
  int_type c = underflow();
  if (!traits_type::eq_int_type(c, traits_type::eof()))
    ++m_readPos;
  return c;
}

std::streamsize PStringStream::Buffer::showmanyc()
{
  std::string_view v = m_owner.View();
  return m_readPos < v.size() ? static_cast<std::streamsize>(v.size() - m_readPos) : -1;
}

// ---------------------------------------------------------------------------
// PStringArray

PStringArray::PStringArray(PINDEX count, const char* const* strarr, bool caseless)
{
  (void)caseless;
  if (strarr == nullptr || count <= 0)
    return;
  for (PINDEX i = 0; i < count; ++i)
    m_items.emplace_back(strarr[i]);
}

PStringArray::PStringArray(const std::vector<std::string>& vec)
{
  for (const std::string& s : vec)
    m_items.emplace_back(s);
}

PStringArray::PStringArray(const PStringList& list)
{
  for (const PString& s : list)
    m_items.push_back(s);
}

bool PStringArray::SetSize(PINDEX newSize)
{
  m_items.resize(newSize > 0 ? static_cast<size_t>(newSize) : 0);
  return true;
}

const PString& PStringArray::operator[](PINDEX index) const
{
  return index >= 0 && index < GetSize() ? m_items[index] : PString::Empty();
}

PString& PStringArray::operator[](PINDEX index)
{
  if (!PAssert(index >= 0, PInvalidArrayIndex)) {
    static thread_local PString scratch;
    scratch.MakeEmpty();
    return scratch;
  }
  if (index >= GetSize())
    m_items.resize(static_cast<size_t>(index) + 1);
  return m_items[index];
}

bool PStringArray::SetAt(PINDEX index, PString* str)
{
  if (str == nullptr || index < 0) {
    delete str;
    return false;
  }
  (*this)[index] = *str;
  delete str;
  return true;
}

PINDEX PStringArray::Append(PString* str)
{
  if (str == nullptr)
    return P_MAX_INDEX;
  PINDEX i = AppendString(*str);
  delete str;
  return i;
}

PINDEX PStringArray::AppendString(const PString& str)
{
  m_items.push_back(str);
  return GetSize() - 1;
}

PStringArray& PStringArray::operator+=(const PStringArray& other)
{
  std::vector<PString> copy(other.m_items);
  m_items.insert(m_items.end(), copy.begin(), copy.end());
  return *this;
}

PINDEX PStringArray::GetStringsIndex(const PString& str) const
{
  for (size_t i = 0; i < m_items.size(); ++i)
    if (m_items[i] == str)
      return static_cast<PINDEX>(i);
  return P_MAX_INDEX;
}

bool PStringArray::RemoveAt(PINDEX index)
{
  if (index < 0 || index >= GetSize())
    return false;
  m_items.erase(m_items.begin() + index);
  return true;
}

std::vector<std::string> PStringArray::ToStdVector() const
{
  std::vector<std::string> out;
  out.reserve(m_items.size());
  for (const PString& s : m_items)
    out.emplace_back(s.View());
  return out;
}

PObject::Comparison PStringArray::Compare(const PObject& obj) const
{
  const PStringArray* other = dynamic_cast<const PStringArray*>(&obj);
  if (other == nullptr)
    return PObject::Compare(obj);
  for (size_t i = 0; i < m_items.size() && i < other->m_items.size(); ++i) {
    Comparison c = m_items[i].Compare(other->m_items[i]);
    if (c != EqualTo)
      return c;
  }
  return m_items.size() < other->m_items.size() ? LessThan
      : m_items.size() > other->m_items.size()  ? GreaterThan
                                                : EqualTo;
}

void PStringArray::PrintOn(std::ostream& strm) const
{
  for (size_t i = 0; i < m_items.size(); ++i) {
    if (i > 0)
      strm << '\n';
    strm << m_items[i];
  }
}

// ---------------------------------------------------------------------------
// PStringList

PStringList::PStringList(PINDEX count, const char* const* strarr, bool caseless)
{
  (void)caseless;
  if (strarr == nullptr || count <= 0)
    return;
  for (PINDEX i = 0; i < count; ++i)
    AppendString(strarr[i]);
}

PStringList::PStringList(std::initializer_list<PString> init)
{
  for (const PString& s : init)
    AppendString(s);
}

PStringList::PStringList(const PStringArray& array)
{
  for (const PString& s : array)
    AppendString(s);
}

PINDEX PStringList::InsertString(const PString& before, const PString& str)
{
  PINDEX i = GetValuesIndex(before);
  return InsertAt(i == P_MAX_INDEX ? GetSize() : i, new PString(str));
}

PStringList& PStringList::operator+=(const PStringList& other)
{
  PStringList copy(other);
  for (const PString& s : copy)
    AppendString(s);
  return *this;
}
