// Texts from outside (names, values a request carries) made fit for one log
// line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The piece a text begins with, as a line shows texts from outside: a
// character, or one byte that begins none. Not shown as it stands: a
// control character (U+0000 to U+001F, U+007F, and the 8-bit ones U+0080
// to U+009F, which a terminal may take as escapes) and a byte of no
// well-formed UTF-8 character. The text panel writes such a piece as '?',
// a log line writes it out (FCEscapeControls): one rule for the screen and
// the logs. Empty text: length 0.
struct FCTextPiece {
  size_t length = 0;
  bool shown = true;
};
FCTextPiece FCFirstTextPiece(std::string_view text);

// The text with each piece FCFirstTextPiece does not show written out, so
// it stays on its line and cannot fake another or move a terminal's
// cursor: "\r", "\n", "\t", each other byte of it as "\x" and two
// hexadecimal digits (ESC as "\x1b", U+009B as "\xc2\x9b", a stray 0xFF as
// "\xff"), and a backslash as "\\". Every other character is kept.
std::string FCEscapeControls(std::string_view text);
