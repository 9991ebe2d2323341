/*
 * Parses and builds the small text forms used by settings and decides which names and values fit
 * the ini file's line format. Range reading goes through Split and then ParseUnsigned, while the
 * section and key checks both build on IsSafeValue. The functions keep no state and report bad
 * input through their return value.
 */
#include "configtext.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ConfigText {

std::vector<std::string> Split(const std::string& text, const char* separators)
{
  std::vector<std::string> tokens(1);
  for (char c : text) {
    // strchr also matches the terminator of separators, so without the second test a NUL in the
    // text would split it.
    if (std::strchr(separators, c) != nullptr && c != '\0')
      tokens.emplace_back();
    else
      tokens.back() += c;
  }
  return tokens;
}

uint64_t ParseUnsigned(const std::string& text)
{
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tested before multiplying, because unsigned overflow would wrap unnoticed.
    if (value > (UINT64_MAX - digit) / 10)
      return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

unsigned RangeNumber(const std::string& text, size_t index)
{
  std::vector<std::string> tokens = Split(text, ",-");
  if (index >= tokens.size())
    return 0;
  // Clamped before the cast: 4294967296 gives 4294967295 instead of wrapping to 0.
  return static_cast<unsigned>(std::min<uint64_t>(ParseUnsigned(tokens[index]), UINT32_MAX));
}

std::string RangeText(unsigned a, unsigned b, unsigned limit)
{
  // Limiting comes before ordering: 300 and 20 with limit 250 give "20-250".
  a = std::min(a, limit);
  b = std::min(b, limit);
  return std::to_string(std::min(a, b)) + "-" + std::to_string(std::max(a, b));
}

std::string HostPart(const std::string& address)
{
  return address.substr(0, address.find(':'));
}

std::string PortPart(const std::string& address)
{
  size_t colon = address.find(':');
  // Only the first colon counts, so "host:80:1" gives "80:1".
  return colon == std::string::npos ? std::string() : address.substr(colon + 1);
}

bool IsSafeValue(const std::string& value)
{
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool IsSafeSection(const std::string& name)
{
  return !name.empty() && IsSafeValue(name) && name.find_first_of("[]") == std::string::npos;
}

bool IsSafeKey(const std::string& key)
{
  if (key.empty() || !IsSafeValue(key) || key.find('=') != std::string::npos)
    return false;
  // The reader skips blanks before deciding whether a line is a section header
  // or a comment, so the first non-blank character counts, not the first one.
  const size_t first = key.find_first_not_of(" \t");
  return first != std::string::npos && std::strchr("[;#", key[first]) == nullptr;
}

bool IsSecretKey(const std::string& key)
{
  std::string lower(key);
  // Taking unsigned char matters, since tolower is undefined for negative values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"password", "secret", "token", "filekey", "mediakey"})
    if (lower.find(word) != std::string::npos)
      return true;
  return false;
}

}  // namespace ConfigText
