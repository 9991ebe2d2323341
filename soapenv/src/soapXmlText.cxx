#include <soapenv/soapXmlText.h>

#include <basekit/fcUtf8.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t kNoCharacter = 0x110000;

// The character a well-formed UTF-8 one of one to four bytes is when no
// XML text carries it (NUL, a control character but tab, line feed and
// carriage return, U+FFFE, U+FFFF), else kNoCharacter.
uint32_t NotCarried(std::string_view character)
{
  const uint32_t c = FCUtf8Decode(character);
  return FCXmlCarries(c) ? kNoCharacter : c;
}

bool SameIgnoringCase(std::string_view a, std::string_view b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

class Reader {
 public:
  Reader(std::string_view in, const SoapXmlLimits& limits) : m_in(in), m_limits(limits) { m_out.reserve(in.size()); }

  SoapXmlVerdict Read()
  {
    if (StartsWith("\xEF\xBB\xBF"))
      m_at = 3;  // a byte-order mark: read past
    for (const char* mark : {"\xFF\xFE", "\xFE\xFF"}) {
      if (StartsWith(mark)) {
        Refuse(SoapXmlRefusal::Markup, "the message",
               std::string("is encoded in UTF-16 (its byte-order mark ") + (mark[0] == '\xFF' ? "FF FE" : "FE FF") +
                   "); only UTF-8 is taken");
        return m_verdict;
      }
    }
    while (m_at < m_in.size() && !m_stop) {
      m_mark = m_out.size();
      if (m_in[m_at] == '<')
        Markup();
      else
        TextCharacter(m_text, TextHolder(), Context::Text);
    }
    m_verdict.whole = m_rootEnded;
    if (m_rootEnded)
      m_out.resize(m_rootEnd);  // what follows the outermost element is read, not written
    return m_verdict;
  }

  std::string& Out() { return m_out; }

 private:
  // Where a text's position counts: the element's text, or an attribute's
  // value.
  struct Place {
    size_t bytes = 0;  // bytes of the text so far, as the operation gets it
  };
  // What holds a text: an element (none: the message), and in it an
  // attribute's value.
  struct Holder {
    std::string_view element;
    std::string_view attribute;
  };
  // How a text's characters are read and written: an element's text, a
  // CDATA section (no references in it) or an attribute's value (written
  // between double quotes).
  enum class Context { Text, CData, Value };

  Holder TextHolder() const
  {
    return Holder{m_open.empty() ? std::string_view() : std::string_view(m_open.back()), {}};
  }

  // A text's refusal leaves the rest to be read for a refusal of shape or
  // markup, which then stands instead; any other refusal ends the reading.
  void Refuse(SoapXmlRefusal refusal, std::string what, std::string why)
  {
    const bool text = refusal == SoapXmlRefusal::Text;
    if (m_verdict.Taken() || (!text && m_verdict.refusal == SoapXmlRefusal::Text))
      m_verdict = SoapXmlVerdict{refusal, std::move(what), std::move(why)};
    if (!text)
      m_stop = true;
  }

  // A text's refusal: named by its element (or attribute), else by the
  // message and the byte's offset in it. Only the first is kept.
  void RefuseText(const Holder& holder, const Place& place, std::string_view why)
  {
    if (!m_verdict.Taken())
      return;
    if (holder.element.empty())
      Refuse(SoapXmlRefusal::Text, "the message", std::string(why) + " (at byte " + std::to_string(m_at + 1) + ")");
    else if (holder.attribute.empty())
      Refuse(SoapXmlRefusal::Text, std::string(holder.element),
             std::string(why) + " (at byte " + std::to_string(place.bytes + 1) + ")");
    else
      Refuse(SoapXmlRefusal::Text, "attribute " + std::string(holder.attribute) + " of " + std::string(holder.element),
             std::string(why) + " (at byte " + std::to_string(place.bytes + 1) + ")");
  }

  void NotWellFormed(size_t at)
  {
    Refuse(SoapXmlRefusal::Markup, "the message", "is not well-formed XML (at byte " + std::to_string(at + 1) + ")");
  }

  // The message ends inside the construct being read: it is left out, and
  // the runtime finds the message cut short there.
  void Cut()
  {
    m_out.resize(m_mark);
    m_stop = true;
  }

  // Writes a character of a text as the runtime reads it back as that
  // character. A carriage return (which only a reference names: XML reads
  // one written as it is as a line end) stays a reference, so the text
  // written reads as the same characters to any XML reader.
  void Write(uint32_t c, Context context)
  {
    if (c == '\r')
      m_out += "&#13;";
    else if (c == '&')
      m_out += "&amp;";
    else if (c == '<')
      m_out += "&lt;";
    else if (c == '>')
      m_out += "&gt;";
    else if (c == '"' && context == Context::Value)
      m_out += "&quot;";
    else
      FCAppendUtf8(m_out, c);
  }

  // Reads the character at m_at of a text (an element's, a CDATA section's
  // or an attribute value's) and writes it.
  void TextCharacter(Place& place, const Holder& holder, Context context)
  {
    const char c = m_in[m_at];
    if (c == '&' && context != Context::CData) {
      Reference(place, holder, context);
      return;
    }
    if (c == '\r') {
      // XML's line ends: a carriage return and the line feed after it, or a
      // carriage return alone, are read as one line feed.
      m_at += m_at + 1 < m_in.size() && m_in[m_at + 1] == '\n' ? 2 : 1;
      m_out += '\n';
      ++place.bytes;
      return;
    }
    const size_t length = FCUtf8CharacterLength(m_in.substr(m_at));
    if (length == 0) {
      RefuseText(holder, place, "is not valid UTF-8");
      ++m_at;
      return;
    }
    const std::string_view character = m_in.substr(m_at, length);
    if (const uint32_t refused = NotCarried(character); refused != kNoCharacter) {
      if (m_verdict.Taken())
        RefuseText(holder, place, "holds " + FCCharacterName(refused) + ", a character it cannot carry");
      m_at += length;
      return;
    }
    if (length == 1)
      Write(static_cast<unsigned char>(c), context);
    else
      m_out.append(character);
    m_at += length;
    place.bytes += length;
  }

  // A reference: "&#...;" or "&#x...;" naming a character a text carries,
  // or one of the five entities XML predefines. Any other is refused.
  void Reference(Place& place, const Holder& holder, Context context)
  {
    const size_t start = m_at;
    if (start + 1 < m_in.size() && m_in[start + 1] == '#') {
      CharacterReference(place, holder, context);
      return;
    }
    size_t at = start + 1;
    while (at < m_in.size() && !SoapXmlBlank(m_in[at]) &&
           std::string_view(";&<>\"'/=").find(m_in[at]) == std::string_view::npos)
      ++at;
    if (at >= m_in.size()) {
      Cut();
      return;
    }
    if (m_in[at] != ';' || at == start + 1) {
      RefuseText(holder, place, "holds an '&' that begins no reference");
      m_at = start + 1;
      return;
    }
    const std::string_view entity = m_in.substr(start + 1, at - start - 1);
    const char named = entity == "lt" ? '<'
        : entity == "gt"              ? '>'
        : entity == "amp"             ? '&'
        : entity == "quot"            ? '"'
        : entity == "apos"            ? '\''
                                      : '\0';
    m_at = at + 1;
    if (named == '\0') {
      RefuseText(holder, place, "holds an entity reference that XML does not predefine");
      return;
    }
    Write(static_cast<unsigned char>(named), context);
    ++place.bytes;
  }

  void CharacterReference(Place& place, const Holder& holder, Context context)
  {
    const size_t start = m_at;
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
    if (at >= m_in.size()) {
      Cut();
      return;
    }
    if (at == digitsStart || m_in[at] != ';') {
      RefuseText(holder, place, "holds a character reference that is not one");
      m_at = at;
      return;
    }
    m_at = at + 1;  // past ';'
    if (value >= kNoCharacter || (value >= 0xD800 && value <= 0xDFFF)) {
      RefuseText(holder, place, "is not valid UTF-8");
      return;
    }
    if (!FCXmlCarries(value)) {
      if (m_verdict.Taken())
        RefuseText(holder, place, "holds " + FCCharacterName(value) + ", a character it cannot carry");
      return;
    }
    Write(value, context);
    place.bytes += FCUtf8Length(value);
  }

  bool StartsWith(std::string_view prefix) const { return m_in.substr(m_at, prefix.size()) == prefix; }

  // Whether the message ends in what could still become the marker.
  bool EndsInside(std::string_view marker) const
  {
    const std::string_view rest = m_in.substr(m_at);
    return rest.size() < marker.size() && marker.substr(0, rest.size()) == rest;
  }

  void Markup()
  {
    if (m_rootEnded && !StartsWith("<!--") && !StartsWith("<?") && !EndsInside("<!--")) {
      NotWellFormed(m_at);  // after the outermost element, only comments and instructions
    } else if (EndsInside("<!--") || EndsInside("<![CDATA[")) {
      Cut();
    } else if (StartsWith("<!--")) {
      PassOver("-->", 4);
    } else if (StartsWith("<![CDATA[")) {
      CData();
    } else if (StartsWith("<?")) {
      ProcessingInstruction();
    } else if (StartsWith("<!DOCTYPE")) {
      Refuse(SoapXmlRefusal::Markup, "the message",
             "holds a document type declaration (at byte " + std::to_string(m_at + 1) + ")");
    } else if (StartsWith("<!")) {
      NotWellFormed(m_at);
    } else if (StartsWith("</")) {
      EndTag();
    } else {
      StartTag();
    }
  }

  // A construct read and written as nothing: up to its close, from skip
  // bytes on.
  size_t PassOver(std::string_view close, size_t skip)
  {
    const size_t found = m_in.find(close, m_at + skip);
    if (found == std::string_view::npos) {
      Cut();
      return found;
    }
    const size_t begin = m_at + skip;
    m_at = found + close.size();
    return found - begin;
  }

  // A CDATA section is text of its element, taken as it stands.
  void CData()
  {
    if (m_open.empty()) {
      NotWellFormed(m_at);
      return;
    }
    const size_t end = m_in.find("]]>", m_at + 9);
    if (end == std::string_view::npos) {
      Cut();
      return;
    }
    m_at += 9;
    const Holder holder = TextHolder();
    while (m_at < end)
      TextCharacter(m_text, holder, Context::CData);
    m_at = end + 3;
  }

  // A processing instruction is written as nothing; an XML declaration
  // naming an encoding other than UTF-8 is refused (the runtime would read
  // the message as that encoding).
  void ProcessingInstruction()
  {
    const size_t start = m_at;
    const size_t length = PassOver("?>", 2);
    if (length == std::string_view::npos)
      return;
    const std::string_view content = m_in.substr(start + 2, length);
    size_t targetEnd = 0;
    while (targetEnd < content.size() && !SoapXmlBlank(content[targetEnd]))
      ++targetEnd;
    if (!SameIgnoringCase(content.substr(0, targetEnd), "xml"))
      return;
    const size_t key = content.find("encoding");
    if (key == std::string_view::npos)
      return;
    size_t at = key + 8;
    const auto blanks = [&] {
      while (at < content.size() && SoapXmlBlank(content[at]))
        ++at;
    };
    blanks();
    bool utf8 = false;
    if (at < content.size() && content[at] == '=') {
      ++at;
      blanks();
      if (at < content.size() && (content[at] == '"' || content[at] == '\'')) {
        const size_t close = content.find(content[at], at + 1);
        utf8 = close != std::string_view::npos && SameIgnoringCase(content.substr(at + 1, close - at - 1), "UTF-8");
      }
    }
    if (!utf8)
      Refuse(SoapXmlRefusal::Markup, "the XML declaration", "names an encoding other than UTF-8");
  }

  // Where a name that begins at from ends: at a blank, '/', '>', the
  // message's end, or (for an attribute's name) '='.
  size_t NameEnd(size_t from, bool attribute) const
  {
    size_t at = from;
    while (at < m_in.size() && !SoapXmlBlank(m_in[at]) && m_in[at] != '/' && m_in[at] != '>' &&
           (!attribute || m_in[at] != '='))
      ++at;
    return at;
  }

  // A byte of a name as XML has it: an ASCII letter, '_' or ':', and after
  // the first also a digit, '-' or '.'; any byte of a character outside
  // ASCII. (The runtime would read "<%...>" or "<!...>" as no element.)
  static bool NameCharacter(char c, bool first)
  {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80 ||
        (!first && ((u >= '0' && u <= '9') || u == '-' || u == '.'));
  }

  // Judges the name [from, end): false, refused, when it is empty or holds
  // an ASCII character no name holds; a character no text carries (a name
  // is written into a text that holds its element) is refused as the
  // message's, and reading goes on.
  bool JudgeName(size_t from, size_t end)
  {
    if (from == end) {
      NotWellFormed(from);
      return false;
    }
    for (size_t at = from; at < end;) {
      if (!NameCharacter(m_in[at], at == from)) {
        NotWellFormed(at);
        return false;
      }
      const size_t length = FCUtf8CharacterLength(m_in.substr(at, end - at));
      if (length == 0) {
        if (m_verdict.Taken())
          Refuse(SoapXmlRefusal::Text, "the message", "is not valid UTF-8 (at byte " + std::to_string(at + 1) + ")");
        ++at;
        continue;
      }
      if (const uint32_t refused = NotCarried(m_in.substr(at, length)); refused != kNoCharacter && m_verdict.Taken())
        Refuse(SoapXmlRefusal::Text, "the message",
               "holds " + FCCharacterName(refused) + ", a character it cannot carry (at byte " +
                   std::to_string(at + 1) + ")");
      at += length;
    }
    return true;
  }

  size_t SkipBlanks(size_t at) const
  {
    while (at < m_in.size() && SoapXmlBlank(m_in[at]))
      ++at;
    return at;
  }

  void EndTag()
  {
    const size_t nameStart = m_at + 2;
    const size_t nameEnd = NameEnd(nameStart, false);
    const size_t close = SkipBlanks(nameEnd);
    if (close >= m_in.size()) {
      Cut();
      return;
    }
    if (!JudgeName(nameStart, nameEnd))
      return;
    const std::string_view name = m_in.substr(nameStart, nameEnd - nameStart);
    if (m_in[close] != '>' || m_open.empty() || m_open.back() != name) {
      NotWellFormed(m_at);
      return;
    }
    m_out += "</";
    m_out.append(name);
    m_out += '>';
    m_at = close + 1;
    m_open.pop_back();
    m_text = Place{};  // the element closed: its parent's text follows
    if (m_open.empty())
      EndOfRoot();
  }

  // The outermost element has ended: what follows is judged as text
  // outside every element is, and not written.
  void EndOfRoot()
  {
    m_rootEnded = true;
    m_rootEnd = m_out.size();
  }

  void StartTag()
  {
    const size_t nameStart = m_at + 1;
    const size_t nameEnd = NameEnd(nameStart, false);
    if (nameEnd >= m_in.size()) {
      Cut();
      return;
    }
    if (!JudgeName(nameStart, nameEnd))
      return;
    const std::string name(m_in.substr(nameStart, nameEnd - nameStart));
    if (m_open.size() + 1 > m_limits.maxLevel) {
      Refuse(SoapXmlRefusal::Level, "element " + name,
             "nests more than " + std::to_string(m_limits.maxLevel) + " levels deep");
      return;
    }
    m_out += '<';
    m_out += name;
    unsigned attributes = 0;
    size_t at = nameEnd;
    for (;;) {
      at = SkipBlanks(at);
      if (at >= m_in.size()) {
        Cut();
        return;
      }
      if (m_in[at] == '>') {
        m_out += '>';
        m_at = at + 1;
        m_open.push_back(name);
        m_text = Place{};
        return;
      }
      if (m_in[at] == '/') {
        if (at + 1 >= m_in.size()) {
          Cut();
          return;
        }
        if (m_in[at + 1] != '>') {
          NotWellFormed(at);
          return;
        }
        m_out += "/>";
        m_at = at + 2;
        m_text = Place{};  // the element closed: its parent's text follows
        if (m_open.empty())
          EndOfRoot();
        return;
      }
      const size_t attributeEnd = NameEnd(at, true);
      if (attributeEnd >= m_in.size()) {
        Cut();
        return;
      }
      if (!JudgeName(at, attributeEnd))
        return;
      const std::string_view attribute = m_in.substr(at, attributeEnd - at);
      if (++attributes > m_limits.maxAttributes) {
        Refuse(SoapXmlRefusal::Attributes, "element " + name,
               "carries more than " + std::to_string(m_limits.maxAttributes) +
                   " attributes (namespace declarations included)");
        return;
      }
      at = SkipBlanks(attributeEnd);
      if (at < m_in.size() && m_in[at] == '=')
        at = SkipBlanks(at + 1);
      else if (at < m_in.size()) {
        NotWellFormed(at);  // an attribute without a value
        return;
      }
      if (at >= m_in.size()) {
        Cut();
        return;
      }
      const char quote = m_in[at];
      if (quote != '"' && quote != '\'') {
        NotWellFormed(at);  // an unquoted value
        return;
      }
      m_out += ' ';
      m_out.append(attribute);
      m_out += "=\"";
      m_at = at + 1;
      Place value;
      const Holder holder{name, attribute};
      while (m_at < m_in.size() && m_in[m_at] != quote && !m_stop) {
        if (m_in[m_at] == '<') {
          NotWellFormed(m_at);
          return;
        }
        TextCharacter(value, holder, Context::Value);
      }
      if (m_stop)
        return;
      if (m_at >= m_in.size()) {
        Cut();
        return;
      }
      m_out += '"';
      at = m_at + 1;
    }
  }

  std::string_view m_in;
  const SoapXmlLimits& m_limits;
  std::string m_out;
  size_t m_at = 0;
  size_t m_mark = 0;  // where the construct being read begins in m_out
  bool m_stop = false;  // nothing more is read
  bool m_rootEnded = false;
  size_t m_rootEnd = 0;  // where the outermost element ends in m_out
  std::vector<std::string> m_open;  // the elements open, the innermost last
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
