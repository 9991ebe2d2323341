// Regular expressions in the PTLib shape, over std::regex (POSIX extended
// grammar). Header only.
#pragma once

#include <ptlib/pstring.h>

#include <mutex>
#include <regex>
#include <string>

class PRegularExpression : public PObject {
  PCLASSINFO(PRegularExpression, PObject)

 public:
  enum CompileOptions {
    Simple = 0,  // compiled as extended as well; std::regex has no basic grammar we want
    Extended = 1,
    IgnoreCase = 2,
    AnchorNewLine = 4  // accepted for compatibility; matching is on one line anyway
  };

  enum ErrorCodes { NoError = 0, BadPattern, NotCompiled };

  PRegularExpression() = default;
  explicit PRegularExpression(const PString& pattern, int flags = IgnoreCase) { Compile(pattern, flags); }
  PRegularExpression(const PRegularExpression& other) { Compile(other.m_pattern, other.m_flags); }
  PRegularExpression& operator=(const PRegularExpression& other)
  {
    if (this != &other)
      Compile(other.m_pattern, other.m_flags);
    return *this;
  }

  // Compiles the pattern; false (and GetErrorCode() == BadPattern) when it is malformed.
  bool Compile(const PString& pattern, int flags = IgnoreCase)
  {
    m_pattern = pattern;
    m_flags = flags;
    m_error = NotCompiled;
    try {
      auto options = std::regex::extended;
      if (flags & IgnoreCase)
        options |= std::regex::icase;
      // The pattern compiler narrows characters through the locale's ctype
      // facet, which fills its table of narrowed characters as it goes,
      // without a lock: patterns are compiled one at a time.
      std::lock_guard<std::mutex> guard(CompileLock());
      m_regex = std::regex(pattern.c_str(), options);
      m_error = NoError;
    } catch (const std::regex_error&) {
      m_error = BadPattern;
    }
    return m_error == NoError;
  }

  const PString& GetPattern() const { return m_pattern; }
  int GetFlags() const { return m_flags; }
  ErrorCodes GetErrorCode() const { return m_error; }
  bool IsValid() const { return m_error == NoError; }

  // Searches str from offset start; on a match start and len give the match.
  bool Execute(const PString& str, PINDEX& start, PINDEX& len) const
  {
    if (m_error != NoError)
      return false;
    std::string text(str.c_str());
    PINDEX from = start < 0 ? 0 : start;
    if (from > static_cast<PINDEX>(text.size()))
      return false;
    std::smatch match;
    auto begin = text.cbegin() + from;
    if (!std::regex_search(begin, text.cend(), match, m_regex))
      return false;
    start = from + static_cast<PINDEX>(match.position(0));
    len = static_cast<PINDEX>(match.length(0));
    return true;
  }

  // True when anywhere in str matches.
  bool Execute(const PString& str) const
  {
    PINDEX start = 0, len = 0;
    return Execute(str, start, len);
  }

  // True when the whole of str matches.
  bool MatchesAll(const PString& str) const
  {
    return m_error == NoError && std::regex_match(std::string(str.c_str()), m_regex);
  }

  // Escapes every character that has a meaning in an extended expression.
  static PString EscapeString(const PString& str)
  {
    std::string out;
    for (const char* p = str.c_str(); *p != '\0'; ++p) {
      if (std::strchr("\\^$.[]|()?*+{}", *p) != nullptr)
        out += '\\';
      out += *p;
    }
    return PString(out);
  }

  void PrintOn(std::ostream& strm) const override { strm << m_pattern; }

 private:
  static std::mutex& CompileLock()
  {
    static std::mutex lock;
    return lock;
  }

  PString m_pattern;
  int m_flags = IgnoreCase;
  ErrorCodes m_error = NotCompiled;
  std::regex m_regex;
};
