/*
 * Checks, decodes and writes UTF-8, and decides whether a text can be carried in XML.
 * FCUtf8CharacterLength is the strict check the others build on: FCUtf8InvalidAt steps through a
 * text with it, and the refusal functions turn the result into a message. Decoding and appending
 * do no validation, so their callers must pass checked input. An empty refusal string means the
 * text is accepted.
 */
#include <basekit/fcUtf8.h>

#include <cstdint>
#include <cstdio>

namespace {

bool Continues(unsigned char c)
{
  return (c & 0xC0) == 0x80;
}

}  // namespace

size_t FCUtf8CharacterLength(std::string_view text)
{
  if (text.empty())
    return 0;
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80)
    return 1;
  size_t length = 0;
  uint32_t lowest = 0;
  uint32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    lowest = 0x80;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    lowest = 0x800;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    lowest = 0x10000;
    value = lead & 0x07;
  } else {
    return 0;  // a continuation byte, C0 and C1 (always overlong), F5 and above
  }
  // A character cut off at the end of the text counts as invalid, not as incomplete.
  if (text.size() < length)
    return 0;
  for (size_t i = 1; i < length; ++i) {
    if (!Continues(byte(i)))
      return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below 0x800 (overlong); ED A0
  // 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, above the last code point.
  if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  return length;
}

// Takes the length from the size of the view, not from the lead byte, so the view must hold
// exactly one character, as cut by FCUtf8CharacterLength.
uint32_t FCUtf8Decode(std::string_view character)
{
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  if (character.empty())
    return 0;
  const size_t length = character.size() < 5 ? character.size() : 4;
  uint32_t value = static_cast<unsigned char>(character[0]) & kLeadBits[length];
  for (size_t i = 1; i < length; ++i)
    value = (value << 6) | (static_cast<unsigned char>(character[i]) & 0x3F);
  return value;
}

size_t FCUtf8Length(uint32_t character)
{
  return character < 0x80 ? 1 : character < 0x800 ? 2 : character < 0x10000 ? 3 : 4;
}

void FCAppendUtf8(std::string& out, uint32_t character)
{
  const size_t length = FCUtf8Length(character);
  static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  if (length == 1) {
    out += static_cast<char>(character);
    return;
  }
  // The lead byte takes the top bits and the loop adds six bits per byte: U+20AC has length 3 and
  // becomes E2 82 AC.
  out += static_cast<char>(kLead[length] | (character >> (6 * (length - 1))));
  for (size_t i = length - 1; i > 0; --i)
    out += static_cast<char>(0x80 | ((character >> (6 * (i - 1))) & 0x3F));
}

std::string FCCharacterName(uint32_t character)
{
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(character));
  return name;
}

size_t FCUtf8InvalidAt(std::string_view text)
{
  size_t at = 0;
  while (at < text.size()) {
    const size_t length = FCUtf8CharacterLength(text.substr(at));
    if (length == 0)
      return at;
    at += length;
  }
  return std::string_view::npos;
}

std::string FCUtf8Refusal(std::string_view what, std::string_view text)
{
  const size_t at = FCUtf8InvalidAt(text);
  if (at == std::string_view::npos)
    return std::string();
  // The offset counts from 0, the message from 1: a bad second byte is reported as byte 2.
  return std::string(what) + " is not valid UTF-8 (at byte " + std::to_string(at + 1) + ")";
}

bool FCXmlCarries(uint32_t character)
{
  if (character < 0x20)
    return character == '\t' || character == '\n' || character == '\r';
  return character <= 0xD7FF || (character >= 0xE000 && character <= 0xFFFD) ||
      (character >= 0x10000 && character <= 0x10FFFF);
}

std::string FCXmlTextRefusal(std::string_view what, std::string_view text)
{
  std::string refusal = FCUtf8Refusal(what, text);
  if (!refusal.empty())
    return refusal;
  size_t at = 0;
  while (at < text.size()) {
    // Cannot be 0 here because the whole text passed the UTF-8 check above; a 0 would keep the
    // loop from advancing.
    const size_t length = FCUtf8CharacterLength(text.substr(at));
    const uint32_t character = FCUtf8Decode(text.substr(at, length));
    if (!FCXmlCarries(character))
      return std::string(what) + " holds " + FCCharacterName(character) + ", a character it cannot carry (at byte " +
          std::to_string(at + 1) + ")";
    at += length;
  }
  return std::string();
}
