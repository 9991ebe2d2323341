/*
 * Makes a text fit for one log line: well-formed printable characters pass unchanged, while
 * control characters and stray bytes become escapes. FCFirstTextPiece measures and judges one
 * piece at a time, and FCEscapeControls walks the text with it.
 */
#include <basekit/fcLogText.h>

#include <basekit/fcUtf8.h>

FCTextPiece FCFirstTextPiece(std::string_view text)
{
  if (text.empty())
    return {0, true};
  const size_t length = FCUtf8CharacterLength(text);
  if (length == 0)
    return {1, false};  // a byte of no character
  const auto lead = static_cast<unsigned char>(text[0]);
  if (length == 1)
    return {1, lead >= 0x20 && lead != 0x7f};
  // U+0080 to U+009F are C2 80 to C2 9F.
  const bool control = length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
  return {length, !control};
}

std::string FCEscapeControls(std::string_view text)
{
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    // The text is not empty here, so a piece has at least one byte and the loop advances.
    const FCTextPiece piece = FCFirstTextPiece(text.substr(at));
    const std::string_view bytes = text.substr(at, piece.length);
    at += piece.length;
    if (piece.shown) {
      // Doubled, so that a backslash followed by n in the text differs from an escaped line feed.
      if (bytes == "\\")
        out += "\\\\";
      else
        out.append(bytes);
      continue;
    }
    if (bytes == "\r") {
      out += "\\r";
    } else if (bytes == "\n") {
      out += "\\n";
    } else if (bytes == "\t") {
      out += "\\t";
    } else {
      for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0f];
      }
    }
  }
  return out;
}
