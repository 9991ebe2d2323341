// Redaction of secrets in text that may be logged, shown or returned.
#pragma once

#include <string>
#include <string_view>

// Masks the values of "mediakey=", "password=", "passwd=", "pwd=", "md5=" and
// "token=" (key matched without regard to case; the value runs to the next
// ';', ':', '&', '@', white space or the end) as "***".
std::string FCRedact(std::string_view text);

// For texts of name=value pieces separated by ';' (the panel data
// protocol's texts): masks as "***" the whole value, up to the next ';', of
// every piece whose name ends, in any case, in "password", "passwd", "pwd",
// "mediakey", "md5" or "token"; then masks what FCRedact masks.
std::string FCRedactFields(std::string_view text);

// "***" for a non-empty secret, "" for an empty one.
std::string FCRedactSecret(std::string_view secret);
