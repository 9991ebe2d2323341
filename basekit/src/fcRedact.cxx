/*
 * Masks secret values in text while leaving the key names readable. FCRedact scans the text
 * position by position for a known key and replaces what follows, up to a separator, with three
 * asterisks. FCRedactFields first splits the text at semicolons and masks whole fields by the end
 * of their name, then passes the result through FCRedact to catch keys inside the other fields.
 * FCRedactSecret masks a bare value, and an empty one stays empty.
 */
#include <basekit/fcRedact.h>

#include <algorithm>
#include <cctype>

namespace {

const std::string_view kSecretKeys[] = {"mediakey=", "password=", "passwd=", "pwd=", "md5=", "token="};

bool MatchesAt(std::string_view text, size_t pos, std::string_view key)
{
  // The caller keeps pos within text.size(), because the unsigned subtraction would wrap
  // otherwise.
  if (text.size() - pos < key.size())
    return false;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[pos + i]);
    // Just the text is lowered, so entries in the key tables must be lowercase to match.
    if (std::tolower(c) != static_cast<unsigned char>(key[i]))
      return false;
  }
  return true;
}

bool EndsValue(char c)
{
  return c == ';' || c == ':' || c == '&' || c == '@' || std::isspace(static_cast<unsigned char>(c));
}

// Names whose values FCRedactFields masks whole.
const std::string_view kSecretNameEnds[] = {"password", "passwd", "pwd", "mediakey", "md5", "token"};

bool IsSecretName(std::string_view name)
{
  for (std::string_view end : kSecretNameEnds) {
    if (name.size() < end.size())
      continue;
    if (MatchesAt(name, name.size() - end.size(), end))
      return true;
  }
  return false;
}

}  // namespace

std::string FCRedact(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t keyLength = 0;
    for (std::string_view key : kSecretKeys) {
      if (MatchesAt(text, pos, key)) {
        keyLength = key.size();
        break;
      }
    }
    if (keyLength == 0) {
      out += text[pos++];
      continue;
    }
    out.append(text.substr(pos, keyLength));
    pos += keyLength;
    size_t end = pos;
    while (end < text.size() && !EndsValue(text[end]))
      ++end;
    // An empty value gets no mask: "pwd=;x=1" stays as it is, while "pwd=abc;x=1" becomes
    // "pwd=***;x=1".
    if (end > pos)
      out += "***";
    pos = end;
  }
  return out;
}

std::string FCRedactFields(std::string_view text)
{
  std::string masked;
  masked.reserve(text.size());
  size_t begin = 0;
  while (true) {
    const size_t end = std::min(text.find(';', begin), text.size());
    const std::string_view piece = text.substr(begin, end - begin);
    const size_t equals = piece.find('=');
    // Masking the whole field covers values with spaces: "Password=a b" becomes "Password=***",
    // where FCRedact alone would stop at the space.
    if (equals != std::string_view::npos && equals + 1 < piece.size() && IsSecretName(piece.substr(0, equals))) {
      masked.append(piece.substr(0, equals + 1));
      masked += "***";
    } else {
      masked.append(piece);
    }
    if (end >= text.size())
      break;
    masked += ';';
    begin = end + 1;
  }
  return FCRedact(masked);
}

std::string FCRedactSecret(std::string_view secret)
{
  return secret.empty() ? std::string() : std::string("***");
}
