/*
 * Names, reads and appends the per-user history and chat files. Each entry takes one physical
 * line: AppendLine replaces line breaks inside the text with Unicode separators before adding the
 * real line feed, and ReadLines splits at line feeds and then turns the separators back. File
 * names pass user and contact through EncodeNamePart, and IsChatFileOf must encode the user the
 * same way to recognise them.
 */
#include <keystation/historyfiles.h>

#include <platform/os.h>

#include <cstdint>

namespace {

const char LineSeparator[] = "\xE2\x80\xA8";  // U+2028, stands for LF
const char ParagraphSeparator[] = "\xE2\x80\xA9";  // U+2029, stands for CR
const char ChatSuffix[] = ".cht";

bool IsDecimal(const std::string& text)
{
  if (text.empty())
    return false;
  for (char c : text)
    if (c < '0' || c > '9')
      return false;
  return true;
}

}  // namespace

std::string CHistoryFiles::EncodeNamePart(const std::string& part)
{
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(part[i]);
    // Separators and a leading dot are escaped so that a name cannot leave its folder or become a
    // hidden file: "a/b" gives "a%2Fb" and ".." gives "%2E.". The percent sign is escaped too, or
    // a literal "%2F" would clash with an encoded slash.
    const bool unsafe = c < 0x20 || c == 0x7f || c == '%' || c == '/' || c == '\\' || (i == 0 && c == '.');
    if (unsafe) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string CHistoryFiles::HistoryFileName(const std::string& userName)
{
  return EncodeNamePart(userName) + ".dat";
}

std::string CHistoryFiles::ChatFileName(const std::string& userName, const std::string& contactId)
{
  return EncodeNamePart(userName) + "-" + EncodeNamePart(contactId) + ChatSuffix;
}

bool CHistoryFiles::IsChatFileOf(const std::string& fileName, const std::string& userName)
{
  const std::string prefix = EncodeNamePart(userName) + "-";
  const size_t suffixLength = sizeof(ChatSuffix) - 1;
  // Demands at least one character for the contact id, so "anna-.cht" fails for "anna" (9 is not
  // more than 5 + 4). It also keeps the subtractions below from wrapping.
  if (fileName.size() <= prefix.size() + suffixLength)
    return false;
  if (fileName.compare(0, prefix.size(), prefix) != 0 ||
      fileName.compare(fileName.size() - suffixLength, suffixLength, ChatSuffix) != 0)
    return false;
  // Only a decimal contact id may follow, so "anna" never takes "anna-4-2.cht" of user "anna-4".
  return IsDecimal(fileName.substr(prefix.size(), fileName.size() - prefix.size() - suffixLength));
}

std::string CHistoryFiles::EscapeLineBreaks(const std::string& text)
{
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      out += LineSeparator;
    else if (c == '\r')
      out += ParagraphSeparator;
    else
      out += c;
  }
  return out;
}

std::string CHistoryFiles::UnescapeLineBreaks(const std::string& text)
{
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Near the end compare sees fewer than three bytes and simply does not match, so a cut-off
    // separator is copied as it is.
    if (text.compare(i, 3, LineSeparator) == 0) {
      out += '\n';
      i += 3;
    } else if (text.compare(i, 3, ParagraphSeparator) == 0) {
      out += '\r';
      i += 3;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string CHistoryFiles::StripTrailingLineEnds(const std::string& text, int* lineFeedsDropped)
{
  std::string out = text;
  int dropped = 0;
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) {
    // Carriage returns are dropped without being counted, so "\r\n\r\n" counts as 2.
    if (out.back() == '\n')
      ++dropped;
    out.pop_back();
  }
  if (lineFeedsDropped != nullptr)
    *lineFeedsDropped = dropped;
  return out;
}

// The time is local, and the text comes last, so semicolons in it do not shift the fields before
// it.
std::string CHistoryFiles::FormatChatLine(std::time_t when, const std::string& sender, const std::string& text)
{
  struct tm local {};
  localtime_r(&when, &local);
  char stamp[64];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d;%H:%M:%S", &local);
  return std::string(stamp) + ";" + sender + ";" + text;
}

std::vector<std::string> CHistoryFiles::ReadLines(const std::string& path)
{
  std::vector<std::string> lines;
  std::vector<uint8_t> bytes;
  // Read first: a file we may read but not write (restored from a backup, say)
  // still gives its lines. Only a file that cannot be read is created.
  if (!PlatformOS::ReadFile(path, bytes)) {
    PlatformOS::TouchFile(path);
    return lines;
  }
  std::string content(bytes.begin(), bytes.end());
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    std::string line = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Breaks inside an entry are stored escaped, so a raw carriage return here belongs to a CRLF
    // line ending.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(UnescapeLineBreaks(line));
    // A last line without a line feed still counts, while a final line feed adds no empty line:
    // "a\r\n\nb" gives "a", "" and "b".
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return lines;
}

bool CHistoryFiles::AppendLine(const std::string& path, const std::string& line)
{
  // Escaping must come before the line feed is added, or the terminator would be escaped as well
  // and entries would run together.
  const std::string record = EscapeLineBreaks(line) + "\n";
  return PlatformOS::AppendToFile(path, record.data(), record.size(), 0600);
}
