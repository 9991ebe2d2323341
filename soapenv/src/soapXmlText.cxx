#include <soapenv/soapXmlText.h>

#include <basekit/fcUtf8.h>

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t kNoCharacter = 0x110000;
// The runtime reads at most this many characters after '&' as a character
// reference; a longer one is cut there.
constexpr size_t kReferenceWindow = 6;

bool Blank(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void AppendUtf8(std::string& out, uint32_t c)
{
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t Utf8Length(uint32_t c)
{
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// A control character no XML text carries, written or referred to.
bool ControlNoTextCarries(uint32_t c)
{
  return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

std::string CodePoint(uint32_t c)
{
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

class Reader {
 public:
  Reader(std::string_view in, const SoapXmlLimits& limits) : m_in(in), m_limits(limits) { m_out.reserve(in.size()); }

  SoapXmlVerdict Read()
  {
    while (m_at < m_in.size() && m_verdict.Taken()) {
      if (m_in[m_at] == '<')
        Markup();
      else
        TextCharacter(m_text, TextName());
    }
    return m_verdict;
  }

  std::string& Out() { return m_out; }

 private:
  // Where a text's position counts: the element's text, or an attribute's
  // value.
  struct Place {
    size_t bytes = 0;  // bytes of the text so far, as the operation gets it
  };

  const std::string& TextName() const { return m_open.empty() ? m_none : m_open.back(); }

  void Refuse(SoapXmlRefusal refusal, std::string what, std::string why)
  {
    if (m_verdict.Taken())
      m_verdict = SoapXmlVerdict{refusal, std::move(what), std::move(why)};
  }

  // A text's refusal: named by its element (or attribute), else by the
  // message and the byte's offset in it.
  void RefuseText(const std::string& name, const Place& place, const std::string& why)
  {
    if (name.empty())
      Refuse(SoapXmlRefusal::Text, "the message", why + " (at byte " + std::to_string(m_at + 1) + ")");
    else
      Refuse(SoapXmlRefusal::Text, name, why + " (at byte " + std::to_string(place.bytes + 1) + ")");
  }

  // Copies the character at m_at of a text (an element's or an attribute
  // value's), reading a character reference as the runtime should.
  void TextCharacter(Place& place, const std::string& name)
  {
    const char c = m_in[m_at];
    if (c == '&') {
      Reference(place, name);
      return;
    }
    if (c == '\0') {
      RefuseText(name, place, "holds U+0000, a character it cannot carry");
      return;
    }
    const size_t length = FCUtf8CharacterLength(std::string_view(m_in).substr(m_at));
    if (length == 0) {
      RefuseText(name, place, "is not valid UTF-8");
      return;
    }
    m_out.append(m_in, m_at, length);
    m_at += length;
    place.bytes += length;
  }

  // A reference "&#...;" or "&#x...;": read whole, refused when it names no
  // character a text carries, rewritten when the runtime would cut it.
  // Other uses of '&' (an entity such as &amp;) stay for the runtime.
  void Reference(Place& place, const std::string& name)
  {
    const size_t start = m_at;
    if (start + 1 >= m_in.size() || m_in[start + 1] != '#') {
      m_out += '&';
      ++m_at;
      ++place.bytes;
      return;
    }
    const bool hex = start + 2 < m_in.size() && (m_in[start + 2] == 'x' || m_in[start + 2] == 'X');
    size_t at = start + (hex ? 3 : 2);
    const size_t digitsStart = at;
    uint32_t value = 0;
    while (at < m_in.size()) {
      const char d = m_in[at];
      uint32_t digit = 0;
      if (d >= '0' && d <= '9')
        digit = static_cast<uint32_t>(d - '0');
      else if (hex && d >= 'a' && d <= 'f')
        digit = static_cast<uint32_t>(d - 'a' + 10);
      else if (hex && d >= 'A' && d <= 'F')
        digit = static_cast<uint32_t>(d - 'A' + 10);
      else
        break;
      value = value * (hex ? 16 : 10) + digit;
      if (value > 0x10FFFF)
        value = kNoCharacter;  // stays above every character, however many digits follow
      ++at;
    }
    if (at == digitsStart || at >= m_in.size() || m_in[at] != ';') {
      if (at >= m_in.size()) {
        // The message ends inside the reference: the reader finds its end.
        m_out.append(m_in, start, at - start);
        m_at = at;
        return;
      }
      RefuseText(name, place, "holds a character reference that is not one");
      return;
    }
    const size_t end = at + 1;  // past ';'
    if (value == 0 || ControlNoTextCarries(value)) {
      RefuseText(name, place, "holds " + CodePoint(value) + ", a character it cannot carry");
      return;
    }
    if (value >= kNoCharacter || (value >= 0xD800 && value <= 0xDFFF)) {
      RefuseText(name, place, "is not valid UTF-8");
      return;
    }
    const size_t written = end - start - 2;  // between '&' and ';'
    if (written <= kReferenceWindow) {
      m_out.append(m_in, start, end - start);  // the runtime reads it whole
    } else if (value == '<' || value == '&' || value == '>' || value == '"' || value == '\'' || value < 0x20) {
      m_out += "&#" + std::to_string(value) + ";";
    } else {
      AppendUtf8(m_out, value);
    }
    m_at = end;
    place.bytes += Utf8Length(value);
  }

  // Copies markup bytes (names, comments, declarations) up to end, each
  // checked as UTF-8 without a NUL; false (refused) otherwise.
  bool CopyMarkup(size_t end)
  {
    while (m_at < end) {
      const size_t length = m_in[m_at] == '\0' ? 0 : FCUtf8CharacterLength(std::string_view(m_in).substr(m_at));
      if (length == 0) {
        Refuse(SoapXmlRefusal::Text, "the message", "is not valid UTF-8 (at byte " + std::to_string(m_at + 1) + ")");
        return false;
      }
      m_out.append(m_in, m_at, length);
      m_at += length;
    }
    return true;
  }

  // The end of a construct that closes with `close`, or the message's end.
  size_t EndOf(std::string_view close, size_t from) const
  {
    const size_t found = m_in.find(close, from);
    return found == std::string_view::npos ? m_in.size() : found + close.size();
  }

  bool StartsWith(std::string_view prefix) const { return m_in.substr(m_at, prefix.size()) == prefix; }

  void Markup()
  {
    if (StartsWith("<!--")) {
      CopyMarkup(EndOf("-->", m_at + 4));
    } else if (StartsWith("<![CDATA[")) {
      CData();
    } else if (StartsWith("<?")) {
      CopyMarkup(EndOf("?>", m_at + 2));
    } else if (StartsWith("<!")) {
      Declaration();
    } else if (StartsWith("</")) {
      CopyMarkup(EndOf(">", m_at + 2));
      if (!m_open.empty())
        m_open.pop_back();
      m_text = Place{};
    } else {
      StartTag();
    }
  }

  // A CDATA section is text of its element, taken as it stands.
  void CData()
  {
    const size_t end = EndOf("]]>", m_at + 9);
    const size_t contentEnd = end >= m_at + 12 && m_in.compare(end - 3, 3, "]]>") == 0 ? end - 3 : end;
    m_out.append(m_in, m_at, 9);
    m_at += 9;
    const std::string& name = TextName();
    while (m_at < contentEnd && m_verdict.Taken()) {
      if (m_in[m_at] == '&') {  // no reference inside: copied as it is
        m_out += '&';
        ++m_at;
        ++m_text.bytes;
      } else {
        TextCharacter(m_text, name);
      }
    }
    if (m_verdict.Taken())
      CopyMarkup(end);
  }

  // "<!...>", counting nested '<' and '>' as the runtime does.
  void Declaration()
  {
    size_t at = m_at + 2;
    int depth = 1;
    while (at < m_in.size()) {
      if (m_in[at] == '<')
        ++depth;
      else if (m_in[at] == '>' && --depth == 0)
        break;
      ++at;
    }
    CopyMarkup(at < m_in.size() ? at + 1 : at);
  }

  size_t NameEnd(size_t from) const
  {
    size_t at = from;
    while (at < m_in.size() && !Blank(m_in[at]) && m_in[at] != '/' && m_in[at] != '>' && m_in[at] != '=')
      ++at;
    return at;
  }

  void SkipBlanks()
  {
    size_t at = m_at;
    while (at < m_in.size() && Blank(m_in[at]))
      ++at;
    m_out.append(m_in, m_at, at - m_at);
    m_at = at;
  }

  void StartTag()
  {
    m_out += '<';
    ++m_at;
    SkipBlanks();
    const size_t nameStart = m_at;
    const std::string name(m_in.substr(nameStart, NameEnd(nameStart) - nameStart));
    if (!CopyMarkup(NameEnd(nameStart)))
      return;
    if (m_open.size() + 1 > m_limits.maxLevel) {
      Refuse(SoapXmlRefusal::Level, "element " + name,
             "nests more than " + std::to_string(m_limits.maxLevel) + " levels deep");
      return;
    }
    unsigned attributes = 0;
    for (;;) {
      SkipBlanks();
      if (m_at >= m_in.size())
        return;  // cut short: the reader finds the end
      if (m_in[m_at] == '>') {
        m_out += '>';
        ++m_at;
        m_open.push_back(name);
        m_text = Place{};
        return;
      }
      if (m_in[m_at] == '/') {
        m_out += '/';
        ++m_at;
        if (m_at < m_in.size() && m_in[m_at] == '>') {
          m_out += '>';
          ++m_at;
          m_text = Place{};  // the element closed: its parent's text follows
          return;
        }
        continue;
      }
      const size_t attributeEnd = NameEnd(m_at);
      if (attributeEnd == m_at) {  // a stray '=': the reader judges it
        if (!CopyMarkup(m_at + 1))
          return;
        continue;
      }
      const std::string attribute(m_in.substr(m_at, attributeEnd - m_at));
      if (++attributes > m_limits.maxAttributes) {
        Refuse(SoapXmlRefusal::Attributes, "element " + name,
               "carries more than " + std::to_string(m_limits.maxAttributes) +
                   " attributes (namespace declarations included)");
        return;
      }
      if (!CopyMarkup(attributeEnd))
        return;
      SkipBlanks();
      if (m_at >= m_in.size() || m_in[m_at] != '=')
        continue;
      m_out += '=';
      ++m_at;
      SkipBlanks();
      if (m_at >= m_in.size())
        return;
      const char quote = m_in[m_at];
      if (quote != '"' && quote != '\'')
        continue;  // an unquoted value: its characters are read as markup
      m_out += quote;
      ++m_at;
      Place value;
      const std::string valueName = "attribute " + attribute + " of " + name;
      while (m_at < m_in.size() && m_in[m_at] != quote && m_verdict.Taken())
        TextCharacter(value, valueName);
      if (!m_verdict.Taken() || m_at >= m_in.size())
        return;
      m_out += quote;
      ++m_at;
    }
  }

  std::string_view m_in;
  const SoapXmlLimits& m_limits;
  std::string m_out;
  size_t m_at = 0;
  std::vector<std::string> m_open;  // the elements open, the innermost last
  const std::string m_none;  // the name of text outside every element
  Place m_text;  // the text of the innermost open element since its last tag
  SoapXmlVerdict m_verdict;
};

}  // namespace

SoapXmlVerdict SoapPrepareXmlText(std::string& xml, const SoapXmlLimits& limits)
{
  Reader reader(xml, limits);
  SoapXmlVerdict verdict = reader.Read();
  if (verdict.Taken())
    xml.swap(reader.Out());
  return verdict;
}
