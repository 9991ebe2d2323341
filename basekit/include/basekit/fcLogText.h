// Texts from outside (names, values a request carries) made fit for one log
// line.
#pragma once

#include <string>
#include <string_view>

// The text with each control character written out, so it stays on its
// line and cannot fake another: "\r", "\n", "\t", others as "\x" and two
// hexadecimal digits (0x00 to 0x1f and 0x7f), and a backslash as "\\".
// Every other byte, UTF-8 sequences included, is kept as it is.
std::string FCEscapeControls(std::string_view text);
