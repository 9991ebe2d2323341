// Per-user call history (".dat") and chat archive (".cht") files.
//
// File names: the user-name and contact parts are encoded so that no name can
// leave the data folder: "%", "/", "\", control characters and a leading "."
// become "%" and two upper-case hex digits; every other byte stays as it is,
// so ordinary names keep their files ("anna" -> "anna.dat", "anna-42.cht").
//
// Lines: a line break inside an archived text is stored as U+2028 (LF) or
// U+2029 (CR) in UTF-8 and turned back when the file is read, so a text can
// never forge a line of its own. Texts without line breaks are stored
// byte-identical, ";" included; a stored U+2028/U+2029 reads back as LF/CR.
#pragma once

#include <ctime>
#include <string>
#include <vector>

class CHistoryFiles {
 public:
  static constexpr const char* TypingMarker = "@@__typing__@@";

  // Encodes one part of a file name as described above.
  static std::string EncodeNamePart(const std::string& part);

  // File names (without folder).
  static std::string HistoryFileName(const std::string& userName);
  static std::string ChatFileName(const std::string& userName, const std::string& contactId);

  // True when fileName is a chat archive of userName with a decimal contact id.
  static bool IsChatFileOf(const std::string& fileName, const std::string& userName);

  static std::string EscapeLineBreaks(const std::string& text);
  static std::string UnescapeLineBreaks(const std::string& text);

  // Drops carriage returns and line feeds at the end; counts the dropped line feeds.
  static std::string StripTrailingLineEnds(const std::string& text, int* lineFeedsDropped = nullptr);

  // "yyyy-MM-dd;hh:mm:ss;sender;text" in local time, text with its line breaks escaped.
  static std::string FormatChatLine(std::time_t when, const std::string& sender, const std::string& text);

  // Reads the lines of a file (creating it empty when missing), accepting LF and
  // CRLF line ends, with escaped line breaks turned back. Empty on failure.
  static std::vector<std::string> ReadLines(const std::string& path);

  // Appends one line (escaped) with its line end in a single append.
  static bool AppendLine(const std::string& path, const std::string& line);
};
