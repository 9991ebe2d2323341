// The keys and secrets the demo's far ends share: the media key of a server
// call, which the log-in peer hands to the panel and the media peer derives
// again from the caller's source call number, and the secret files they
// read it from.
#pragma once

#include <string>
#include <string_view>

namespace peers {

// The MD5 of text as 32 lowercase hexadecimal digits.
std::string Md5Hex(std::string_view text);

// The media key of a server call: the MD5 of the shared secret followed by
// the call number in decimal, as 32 lowercase hexadecimal digits.
std::string CallKey(std::string_view secret, int callNumber);

// The first line of a file that holds a secret: false, with the reason,
// when the file does not open, is empty, or may be read or written by
// anyone but its owner (mode bits 077).
bool ReadSecretFile(const std::string& path, std::string& secret, std::string& reason);

}  // namespace peers
