// Whether a text is well-formed UTF-8, the encoding in which both programs
// read, store and send every text: a text that is not is refused with the
// name of the setting or field it came from, never passed on.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The character a well-formed one of FCUtf8CharacterLength's bytes is.
uint32_t FCUtf8Decode(std::string_view character);

// The bytes of a character (U+0000 to U+10FFFF, no surrogate) in UTF-8: how
// many, and the character written after out's end.
size_t FCUtf8Length(uint32_t character);
void FCAppendUtf8(std::string& out, uint32_t character);

// A character as it is named in a refusal: "U+001B", "U+1F600".
std::string FCCharacterName(uint32_t character);

inline bool FCIsUtf8(std::string_view text)
{
  return FCUtf8InvalidAt(text) == std::string_view::npos;
}

// Empty for a well-formed text; otherwise the refusal naming what held it,
// e.g. "[General] masterUserName is not valid UTF-8 (at byte 3)". The text
// itself is never quoted: it may be a secret, and its bytes are not text.
std::string FCUtf8Refusal(std::string_view what, std::string_view text);

// Whether an XML 1.0 text can hold the character: tab, line feed, carriage
// return, U+0020 to U+D7FF, U+E000 to U+FFFD and U+10000 to U+10FFFF. No
// XML text carries another (a reference to one is refused by XML readers).
bool FCXmlCarries(uint32_t character);

// FCUtf8Refusal, and for a well-formed text holding a character no XML text
// carries: "the user name holds U+001B, a character it cannot carry (at
// byte 2)". Empty when the text can travel in an XML text as it is.
std::string FCXmlTextRefusal(std::string_view what, std::string_view text);
