// The MD5 text both programs make of two strings (the log-in digest of a
// salt and a password, the matrix media key of a user name and a password,
// the IAX2 answer to a challenge, the IVP candidate keys) and the shape of a
// media key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// MD5 (RFC 1321) of the bytes of `first` followed by the bytes of `second`,
// without separator or terminators, as 32 lowercase hexadecimal digits.
//
// Wiping: both parts go to the digest where they lie (no joined copy is
// made), and the digest bytes and state are wiped before return; the
// returned text is the only copy of the result, and a caller that holds a
// secret in it wipes it after use.
//
// Empty (no text at all, never a digest of zeros) when the digest cannot be
// computed: no memory, or an OpenSSL restricted to algorithms without MD5
// (FIPS mode). `bytes`, when given, receives the 16 digest bytes, all zero
// on failure.
std::optional<std::string> FCMd5Hex(std::string_view first, std::string_view second,
                                    std::array<uint8_t, 16>* bytes = nullptr);

// Whether a text has the shape of a media key: exactly 32 hexadecimal
// digits, either case.
bool FCIsMediaKey(std::string_view text);
