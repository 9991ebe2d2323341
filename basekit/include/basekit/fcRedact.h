// Redaction of secrets in text that may be logged, shown or returned.
#pragma once

#include <string>
#include <string_view>

// Masks the values of "mediakey=", "password=", "pwd=", "md5=" and "token="
// (key matched without regard to case; the value runs to the next ';', ':',
// '&', '@', white space or the end) as "***".
std::string FCRedact(std::string_view text);

// "***" for a non-empty secret, "" for an empty one.
std::string FCRedactSecret(std::string_view secret);
