// Text rules of the settings: number ranges, lists, server addresses, and
// what may be written into the ini file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigText {

// Splits at every character of separators; each separator ends one token, so
// two in a row give an empty token. An empty text gives one empty token.
std::vector<std::string> Split(const std::string& text, const char* separators);

// Leading decimal digits as an unsigned number (blanks before them skipped);
// 0 when there are none. Saturates instead of overflowing.
uint64_t ParseUnsigned(const std::string& text);

// Token index of a range text split at "," and "-", as an unsigned 32-bit
// number; a missing or empty token reads as 0.
unsigned RangeNumber(const std::string& text, size_t index);

// "smaller-larger" after lowering both numbers to limit.
std::string RangeText(unsigned a, unsigned b, unsigned limit);

// The text before the first ":" (all of it when there is none), and after it.
std::string HostPart(const std::string& address);
std::string PortPart(const std::string& address);

// What may be written to the ini file without breaking its line structure.
bool IsSafeValue(const std::string& value);  // no line break, no NUL
bool IsSafeSection(const std::string& name);  // also no "[" or "]", not empty
bool IsSafeKey(const std::string& key);  // also no "=", not blank, first non-blank not "[", ";" or "#"

// Keys whose values are never logged in clear.
bool IsSecretKey(const std::string& key);

}  // namespace ConfigText
