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
  if (text.size() < length)
    return 0;
  for (size_t i = 1; i < length; ++i) {
    if (!Continues(byte(i)))
      return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  return length;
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
    const size_t length = FCUtf8CharacterLength(text.substr(at));
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t character = byte(0) & kLeadBits[length];
    for (size_t i = 1; i < length; ++i)
      character = (character << 6) | (byte(i) & 0x3F);
    if (!FCXmlCarries(character)) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(character));
      return std::string(what) + " holds " + name + ", a character it cannot carry (at byte " + std::to_string(at + 1) +
          ")";
    }
    at += length;
  }
  return std::string();
}
