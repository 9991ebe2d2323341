// Whether a text is well-formed UTF-8, the encoding in which both programs
// read, store and send every text: a text that is not is refused with the
// name of the setting or field it came from, never passed on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The offset of the first byte that does not begin a well-formed
// character, or npos when there is none. Well-formed means: each character
// in its shortest form (no overlong sequence such as C0 AF for '/'), no
// UTF-16 surrogate (U+D800 to U+DFFF), nothing above U+10FFFF, and no
// sequence cut short by a byte that does not continue it or by the end of
// the text.
size_t FCUtf8InvalidAt(std::string_view text);

// The length in bytes of the well-formed character that text begins with
// (1 to 4), or 0 when it begins with none (or is empty).
size_t FCUtf8CharacterLength(std::string_view text);

inline bool FCIsUtf8(std::string_view text)
{
  return FCUtf8InvalidAt(text) == std::string_view::npos;
}

// Empty for a well-formed text; otherwise the refusal naming what held it,
// e.g. "[General] masterUserName is not valid UTF-8 (at byte 3)". The text
// itself is never quoted: it may be a secret, and its bytes are not text.
std::string FCUtf8Refusal(std::string_view what, std::string_view text);
