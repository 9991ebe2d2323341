#include <soapenv/soapBodyReader.h>

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace {

constexpr size_t kReadSize = 65536;
// The longest chunk-size line, and all trailer lines after the last chunk,
// taken in a chunked body.
constexpr size_t kChunkLineLimit = 1024;
constexpr size_t kTrailerLimit = 8192;

// Where a SOAP envelope sent without a length ends: at the end tag that
// closes the outermost element, when that element is an envelope
// ("Envelope" with any prefix). Markup is read as the text pass reads it:
// comments, CDATA sections, processing instructions and declarations are
// passed over whole, and so is a quoted attribute value, so an end tag
// written inside one is no end. The search goes on from the last construct
// read whole as more of the body arrives.
class EnvelopeEndSearch {
 public:
  // One past the envelope's end tag in text (what has arrived so far, of
  // which what was searched before is the start), or npos while it has not
  // come.
  size_t Find(std::string_view text)
  {
    for (;;) {
      const size_t open = text.find('<', m_at);
      if (open == std::string_view::npos) {
        m_at = text.size();
        return std::string_view::npos;
      }
      m_at = open;
      const std::string_view rest = text.substr(open);
      const auto startsWith = [&](std::string_view marker) { return rest.substr(0, marker.size()) == marker; };
      const auto endsInside = [&](std::string_view marker) {
        return rest.size() < marker.size() && marker.substr(0, rest.size()) == rest;
      };
      if (endsInside("<!--") || endsInside("<![CDATA["))
        return std::string_view::npos;
      size_t end = std::string_view::npos;  // one past the construct, in text
      if (startsWith("<!--"))
        end = After(text, "-->", open + 4);
      else if (startsWith("<![CDATA["))
        end = After(text, "]]>", open + 9);
      else if (startsWith("<?"))
        end = After(text, "?>", open + 2);
      else if (startsWith("<!"))
        end = DeclarationEnd(text, open + 2);
      else if (const Step step = Tag(text, open); step != Step::GoOn)
        return step == Step::Ended ? m_at : std::string_view::npos;
      else
        continue;  // past the tag
      if (end == std::string_view::npos)
        return end;
      m_at = end;
    }
  }

 private:
  static size_t After(std::string_view text, std::string_view close, size_t from)
  {
    const size_t found = text.find(close, from);
    return found == std::string_view::npos ? found : found + close.size();
  }

  // "<!...>", counting nested '<' and '>'.
  static size_t DeclarationEnd(std::string_view text, size_t from)
  {
    int depth = 1;
    for (size_t at = from; at < text.size(); ++at) {
      if (text[at] == '<')
        ++depth;
      else if (text[at] == '>' && --depth == 0)
        return at + 1;
    }
    return std::string_view::npos;
  }

  enum class Step {
    GoOn,  // a tag read whole, not the envelope's end
    Wait,  // the tag has not come whole
    Ended,  // the envelope's end tag (or an empty envelope): m_at is past it
  };

  // Reads the start or end tag at open.
  Step Tag(std::string_view text, size_t open)
  {
    const bool end = open + 1 < text.size() && text[open + 1] == '/';
    size_t at = open + (end ? 2 : 1);
    const size_t nameStart = at;
    while (at < text.size() && !SoapXmlBlank(text[at]) && text[at] != '/' && text[at] != '>')
      ++at;
    const std::string_view name = text.substr(nameStart, at - nameStart);
    char quote = 0;
    for (; at < text.size(); ++at) {
      if (quote != 0) {
        if (text[at] == quote)
          quote = 0;
      } else if (text[at] == '"' || text[at] == '\'') {
        quote = text[at];
      } else if (text[at] == '>') {
        break;
      }
    }
    if (at >= text.size())
      return Step::Wait;
    m_at = at + 1;
    const size_t colon = name.rfind(':');
    const bool envelope = name.substr(colon == std::string_view::npos ? 0 : colon + 1) == "Envelope";
    if (end) {
      if (m_depth > 0 && --m_depth == 0 && m_envelope)
        return Step::Ended;
    } else {
      if (m_depth == 0)
        m_envelope = envelope;
      if (text[at - 1] != '/')
        ++m_depth;
      else if (m_depth == 0 && m_envelope)
        return Step::Ended;  // an empty envelope
    }
    return Step::GoOn;
  }

  size_t m_at = 0;  // where the next construct may begin
  unsigned m_depth = 0;  // the elements open
  bool m_envelope = false;  // the outermost element is an envelope
};

// MIME headers as the runtime reads them.
namespace mime {

// The runtime's comparison of a key with a name: ASCII letters in either
// case, '-' in the name standing for any character, and the key ending at
// a double quote.
bool KeyIs(std::string_view key, std::string_view name)
{
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  size_t at = 0;
  for (; at < key.size() && key[at] != '"'; ++at) {
    if (at >= name.size())
      return false;
    if (name[at] != '-' && lower(key[at]) != lower(name[at]))
      return false;
  }
  return at == name.size();
}

// The runtime's reading of one key or value of a header line from at (up
// to a separator, quoted or with %XX escapes), at left on the separator.
std::string Decoded(std::string_view line, size_t& at, std::string_view separators)
{
  constexpr size_t kRoom = 2047;  // the runtime's buffer
  const auto separator = [&](char c) { return separators.find(c) != std::string_view::npos; };
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || separator(line[at])))
    ++at;
  std::string out;
  if (at < line.size() && line[at] == '"') {
    for (++at; at < line.size() && line[at] != '"' && out.size() < kRoom; ++at)
      out += line[at];
  } else {
    while (at < line.size() && !separator(line[at]) && out.size() < kRoom) {
      if (line[at] == '%' && at + 2 < line.size()) {
        const auto digit = [](char c) { return c >= 'A' ? (c & 0x7) + 9 : c - '0'; };
        out += static_cast<char>((digit(line[at + 1]) << 4) + digit(line[at + 2]));
        at += 3;
      } else {
        out += line[at++];
      }
    }
  }
  while (at < line.size() && !separator(line[at]))
    ++at;
  return out;
}

// The value of a header line's attribute (the first item named key), as
// the runtime reads it.
std::optional<std::string> Attribute(std::string_view line, std::string_view key)
{
  size_t at = 0;
  while (at < line.size()) {
    const bool named = KeyIs(Decoded(line, at, "=,;"), key);
    std::string value;
    if (at < line.size() && line[at] == '=')
      value = Decoded(line, ++at, ",;");
    if (named)
      return value;
  }
  return std::nullopt;
}

// Whether the runtime takes a part whose id is id for the root a start
// parameter names.
bool RootIs(std::string_view start, std::string_view id)
{
  if (start == id)
    return true;
  if (start.substr(0, 4) == "cid:")
    start.remove_prefix(4);
  if (!id.empty() && id[0] == '<') {
    if (id.size() < 2)
      return false;
    id = id.substr(1, id.size() - 2);
  }
  if (start == id)
    return true;
  size_t at = 0;
  return Decoded(start, at, "") == id;
}

// The runtime's reading of a header line from at: up to CR or LF (a CR
// and the character after it both end it, or a CR and LF), a line that
// goes on after LF with a blank joined to it; false when the bytes end
// first or the line is longer than the runtime takes.
bool Line(std::string_view bytes, size_t& at, std::string& line)
{
  constexpr int kLength = 2048;  // the runtime's buffer
  line.clear();
  int room = kLength;
  int c = 0;
  const auto get = [&] { return at < bytes.size() ? static_cast<unsigned char>(bytes[at++]) : EOF; };
  for (;;) {
    while (room > 1) {
      c = get();
      if (c == '\r' || c == '\n')
        break;
      if (c == EOF)
        return false;
      line += static_cast<char>(c);
      --room;
    }
    if (c != '\n')
      c = get();
    if (c == '\n') {
      if (room == kLength)
        return true;  // an empty line: the header's end
      if (at >= bytes.size() || (bytes[at] != ' ' && bytes[at] != '\t'))
        return true;
    } else if (c == EOF || room <= 1) {
      return false;
    }
  }
}

// A C string's view of a line: up to its first NUL.
std::string_view Text(std::string_view line)
{
  return line.substr(0, line.find('\0'));
}

}  // namespace mime

size_t Padded(size_t length)
{
  return (length + 3) & ~size_t(3);
}

uint32_t Big(std::string_view bytes, size_t at, size_t width)
{
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Where the decoded body goes as its coded bytes come: as they are, or
// through zlib for a gzip or zlib (deflate) stream, the decoded bytes
// bounded by the budget as they are made. A gzip body may hold several
// members one after another (each read in turn); a deflate body holds one
// stream. Bytes after the last stream, or a stream without its end (a
// gzip member without its check and length), do not decode.
class Decoder {
 public:
  enum class Status { Taken, TooLarge, NotDecoded };

  Decoder(int coding, uint64_t budget, std::string& out) : m_coding(coding), m_budget(budget), m_out(out)
  {
    if (m_coding != SOAP_ZLIB_NONE)
      m_open = inflateInit2(&m_stream, m_coding == SOAP_ZLIB_GZIP ? 15 + 16 : 15) == Z_OK;
  }
  ~Decoder()
  {
    if (m_open)
      inflateEnd(&m_stream);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The next coded bytes of the body.
  Status Take(const char* data, size_t size)
  {
    if (m_coding == SOAP_ZLIB_NONE) {
      if (size > m_budget - m_out.size())
        return Status::TooLarge;
      m_out.append(data, size);
      return Status::Taken;
    }
    if (!m_open)
      return Status::NotDecoded;
    if (size == 0)
      return Status::Taken;
    m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    m_stream.avail_in = static_cast<uInt>(size);
    unsigned char piece[kReadSize];
    for (;;) {
      if (m_ended) {
        // Bytes after a stream's end: the next gzip member, or for
        // deflate nothing that decodes.
        if (m_coding != SOAP_ZLIB_GZIP || inflateReset(&m_stream) != Z_OK)
          return Status::NotDecoded;
        m_ended = false;
      }
      m_stream.next_out = piece;
      m_stream.avail_out = sizeof piece;
      const int status = inflate(&m_stream, Z_NO_FLUSH);
      const size_t made = sizeof piece - m_stream.avail_out;
      if (made > m_budget - m_out.size())
        return Status::TooLarge;
      m_out.append(reinterpret_cast<const char*>(piece), made);
      if (status == Z_STREAM_END) {
        m_ended = true;
        if (m_stream.avail_in == 0)
          return Status::Taken;
        continue;
      }
      if (status == Z_BUF_ERROR)
        return Status::Taken;  // nothing more to do until more bytes come
      if (status != Z_OK)
        return Status::NotDecoded;
      if (m_stream.avail_in == 0 && m_stream.avail_out != 0)
        return Status::Taken;
    }
  }

  // At the end of the body: whether its last stream ended.
  bool Whole() const { return m_coding == SOAP_ZLIB_NONE || m_ended; }

 private:
  const int m_coding;
  const uint64_t m_budget;
  std::string& m_out;
  z_stream m_stream{};
  bool m_open = false;
  bool m_ended = false;  // the last stream read has ended
};

// Empties text and gives back its memory: a reader keeps none between
// messages.
void Release(std::string& text)
{
  std::string().swap(text);
}

// Reads a chunk-size line without its line end ("1A", "1a;name=value",
// "5 ;x"): hexadecimal digits, then nothing, or blanks and an extension
// after ';'. False for any other line; a size past what 64 bits hold is
// given as their largest number.
bool ChunkSize(std::string_view line, uint64_t& size)
{
  size_t at = 0;
  size = 0;
  for (; at < line.size() && std::isxdigit(static_cast<unsigned char>(line[at])) != 0; ++at) {
    const char c = line[at];
    const uint64_t digit = static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    size = size > (UINT64_MAX - digit) / 16 ? UINT64_MAX : size * 16 + digit;
  }
  if (at == 0)
    return false;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
    ++at;
  return at == line.size() || line[at] == ';';
}

}  // namespace

std::string SoapHeaderText(std::string_view text)
{
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : text.substr(0, 64)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && std::strchr("<>&\"'", c) == nullptr) {
      out += c;
    } else {
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xF];
    }
  }
  if (text.size() > 64)
    out += "...";
  return out;
}

bool SoapBodyReader::Pull(struct soap* ctx, Receive receive, std::string& raw)
{
  char piece[kReadSize];
  const size_t received = receive(ctx, piece, sizeof piece);
  if (received == 0)
    return false;
  raw.append(piece, received);
  return true;
}

SoapBodyReader::Outcome SoapBodyReader::Read(struct soap* ctx, Receive receive, std::string_view buffered,
                                             const Framing& framing, uint64_t budget, const SoapXmlLimits& limits)
{
  EndBody();
  // What the runtime read past the header comes first, then what was read
  // past the last body and not yet served, then what arrives.
  std::string raw;  // what came, from at on not yet taken
  size_t at = 0;
  const size_t pending = m_pending.size() > m_pendingAt ? m_pending.size() - m_pendingAt : 0;
  raw.reserve(buffered.size() + pending);
  raw.assign(buffered);
  raw.append(m_pending, m_pendingAt, pending);
  Release(m_pending);
  m_pendingAt = 0;
  bool asItCame = false;  // the body is raw up to at, as it came
  std::string decoded;
  Decoder decoder(framing.coding, budget, decoded);
  // Coded bytes taken into the body; each status but Taken ends the read.
  uint64_t coded = 0;
  const auto take = [&](size_t size) {
    if (size > budget - coded)
      return Decoder::Status::TooLarge;
    coded += size;
    const Decoder::Status status = decoder.Take(raw.data() + at, size);
    at += size;
    return status;
  };
  const auto pull = [&] {
    if (at > kReadSize) {  // what was taken goes
      raw.erase(0, at);
      at = 0;
    }
    return Pull(ctx, receive, raw);
  };
  const auto failed = [](Decoder::Status status) {
    return Outcome{status == Decoder::Status::TooLarge ? Result::TooLarge : Result::NotDecoded, {}};
  };
  // Finds the '\n' that ends the line at at, the line (its line end
  // included) at most limit bytes long; npos when it is longer (result
  // NotDecoded) or the input ends first (result CutShort).
  const auto lineEnd = [&](size_t limit, Result& result) {
    size_t end = raw.find('\n', at);
    while (end == std::string::npos && raw.size() - at < limit && pull())
      end = raw.find('\n', at);
    if (end != std::string::npos && end - at < limit)
      return end;
    result = end != std::string::npos || raw.size() - at >= limit ? Result::NotDecoded : Result::CutShort;
    return std::string::npos;
  };
  // A chunk-size line without its line end.
  const auto line = [&](size_t end) {
    return std::string_view(raw).substr(at, end > at && raw[end - 1] == '\r' ? end - 1 - at : end - at);
  };
  switch (framing.kind) {
    case Framing::Kind::Length:
      if (framing.length > budget)
        return {Result::TooLarge, {}};
      if (framing.coding == SOAP_ZLIB_NONE) {
        while (raw.size() < framing.length)
          if (!Pull(ctx, receive, raw))
            return {Result::CutShort, {}};
        at = static_cast<size_t>(framing.length);
        asItCame = true;
        break;
      }
      for (uint64_t left = framing.length;;) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(left, raw.size() - at));
        if (const Decoder::Status status = take(size); status != Decoder::Status::Taken)
          return failed(status);
        left -= size;
        if (left == 0)
          break;
        if (!pull())
          return {Result::CutShort, {}};
      }
      break;
    case Framing::Kind::Chunks:
      for (;;) {
        Result refused = Result::Ready;
        size_t end = lineEnd(kChunkLineLimit, refused);
        if (end == std::string::npos)
          return {refused, {}};
        uint64_t size = 0;
        if (!ChunkSize(line(end), size))
          return {Result::NotDecoded, {}};
        at = end + 1;
        if (size == 0) {
          // Trailer lines, up to an empty one, all within their limit.
          for (size_t trailers = kTrailerLimit;;) {
            end = lineEnd(trailers, refused);
            if (end == std::string::npos)
              return {refused, {}};
            const bool empty = line(end).empty();
            trailers -= end + 1 - at;
            at = end + 1;
            if (empty)
              break;
          }
          break;
        }
        if (size > budget - coded)
          return {Result::TooLarge, {}};
        // The chunk's data, taken as it comes, then its line end.
        for (uint64_t left = size; left > 0;) {
          if (raw.size() == at && !pull())
            return {Result::CutShort, {}};
          const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, raw.size() - at));
          if (const Decoder::Status status = take(piece); status != Decoder::Status::Taken)
            return failed(status);
          left -= piece;
        }
        while (raw.size() - at < 2 && (raw.size() == at || raw[at] == '\r') && pull()) {
        }
        if (raw.size() > at && raw[at] == '\r')
          ++at;
        if (raw.size() == at)
          return {Result::CutShort, {}};
        if (raw[at] != '\n')
          return {Result::NotDecoded, {}};
        ++at;
      }
      break;
    case Framing::Kind::UntilEnd:
      if (framing.coding != SOAP_ZLIB_NONE) {
        // A compressed body, decoded as it comes, until the input ends.
        do {
          if (const Decoder::Status status = take(raw.size() - at); status != Decoder::Status::Taken)
            return failed(status);
        } while (pull());
        break;
      }
      for (EnvelopeEndSearch search;;) {
        if (raw.size() > budget)
          return {Result::TooLarge, {}};
        if (!framing.mime && !framing.dime) {
          const size_t end = search.Find(raw);
          if (end != std::string::npos) {
            at = end;
            break;
          }
        }
        if (!Pull(ctx, receive, raw)) {
          at = raw.size();
          break;
        }
      }
      asItCame = true;
      break;
  }
  if (!decoder.Whole())
    return {Result::NotDecoded, {}};
  // What came past the body waits for the next message.
  if (at < raw.size())
    m_pending.assign(raw, at);
  if (asItCame) {
    raw.resize(at);
    decoded.swap(raw);
  }
  m_body.bytes.swap(decoded);
  return Prepare(framing, limits);
}

namespace {

SoapBodyReader::Outcome RefusedAs(std::string what, std::string why)
{
  SoapBodyReader::Outcome outcome;
  outcome.result = SoapBodyReader::Result::Refused;
  outcome.verdict = SoapXmlVerdict{SoapXmlRefusal::Markup, std::move(what), std::move(why)};
  return outcome;
}

// A MIME message whose body does not use the boundary its header names:
// the runtime would find no part.
SoapBodyReader::Outcome NotUsed(std::string_view boundary)
{
  return RefusedAs("the MIME message", "does not use the boundary its header names (" + SoapHeaderText(boundary) + ")");
}

}  // namespace

SoapBodyReader::Outcome SoapBodyReader::Prepare(const Framing& framing, const SoapXmlLimits& limits)
{
  std::string& bytes = m_body.bytes;
  std::string envelope;
  size_t begin = 0;  // where the envelope's bytes begin and end in the body
  size_t end = bytes.size();
  std::string head;  // what comes before the envelope, as it will be written
  const bool attached = framing.mime || framing.dime;
  if (framing.mime) {
    // The runtime passes over what comes before the first "--", takes that
    // line (after empty ones) for the first boundary and reads the first
    // part's header; the part is the root unless the header's start names
    // another, and it is DIME when the message or the part says so.
    size_t at = bytes.find("--");
    std::string line;
    do {
      if (at == std::string::npos && !framing.boundary.empty())
        return NotUsed(framing.boundary);
      if (at == std::string::npos || !mime::Line(bytes, at, line))
        return {Result::NotDecoded, {}};
    } while (line.empty());
    std::string_view first = mime::Text(line);
    while (!first.empty() && static_cast<unsigned char>(first.back()) <= 32)
      first.remove_suffix(1);
    const std::string boundary = framing.boundary.empty() ? std::string(first.substr(2)) : framing.boundary;
    if (first.substr(2) != boundary)
      return NotUsed(framing.boundary);
    if (!mime::Line(bytes, at, line))
      return {Result::NotDecoded, {}};
    std::optional<std::string> id;
    std::optional<std::string> type;
    for (std::string_view text = mime::Text(line); !text.empty(); text = mime::Text(line)) {
      const size_t colon = text.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view key = text.substr(0, colon);
        std::string_view value = text.substr(colon + 1);
        while (!value.empty() && static_cast<signed char>(value.front()) <= 32)
          value.remove_prefix(1);
        if (mime::KeyIs(key, "Content-ID"))
          id = std::string(value);
        else if (mime::KeyIs(key, "Content-Location"))
          ;
        else if (!id && mime::KeyIs(key, "Content-Disposition"))
          id = mime::Attribute(value, "name");
        else if (mime::KeyIs(key, "Content-Type"))
          type = std::string(value);
      }
      if (!mime::Line(bytes, at, line))
        return {Result::NotDecoded, {}};
    }
    if (framing.start && id && !mime::RootIs(*framing.start, *id))
      return RefusedAs("the MIME message", "names as its root (start) a part that is not its first");
    if (framing.dime || (type && mime::Attribute(*type, "application/dime")))
      return RefusedAs("the MIME message", "carries its envelope as DIME");
    // The envelope runs to the next boundary.
    const std::string delimiter = "\n--" + boundary;
    size_t next = bytes.find(delimiter, at);
    if (next == std::string::npos)
      next = bytes.size();
    else if (next > at && bytes[next - 1] == '\r')
      --next;
    begin = at;
    end = next;
    envelope = bytes.substr(begin, end - begin);
    head = bytes.substr(0, begin);
  } else if (framing.dime) {
    // The first record (and its continuations) carries the envelope; its
    // data length is written anew for the prepared envelope.
    size_t at = 0;
    size_t firstHeader = 0;
    bool chunked = true;
    char lastFlags = 0;
    while (chunked) {
      if (bytes.size() - at < 12 || (static_cast<unsigned char>(bytes[at]) & 0xF8) != SOAP_DIME_VERSION)
        return {Result::NotDecoded, {}};
      const size_t header =
          12 + Padded(Big(bytes, at + 2, 2)) + Padded(Big(bytes, at + 4, 2)) + Padded(Big(bytes, at + 6, 2));
      const size_t length = Big(bytes, at + 8, 4);
      if (bytes.size() - at < header || bytes.size() - at - header < length)
        return {Result::NotDecoded, {}};
      if (at == 0)
        firstHeader = header;
      envelope.append(bytes, at + header, length);
      lastFlags = bytes[at];
      chunked = (bytes[at] & SOAP_DIME_CF) != 0;
      at += header + std::min(Padded(length), bytes.size() - at - header);
    }
    // The joined record keeps the first chunk's header and begins the
    // message as it did; whether the message ends with it is the last
    // chunk's word.
    head = bytes.substr(0, firstHeader);
    head[0] = static_cast<char>((head[0] & ~(SOAP_DIME_CF | SOAP_DIME_ME)) | (lastFlags & SOAP_DIME_ME));
    end = at;
  } else {
    envelope.swap(bytes);
    end = 0;  // the rest of the body: none
  }
  Outcome outcome;
  outcome.verdict = SoapPrepareXmlText(envelope, limits);
  if (outcome.verdict.refusal != SoapXmlRefusal::None && outcome.verdict.refusal != SoapXmlRefusal::Text) {
    outcome.result = Result::Refused;
    EndBody();
    return outcome;
  }
  // In an attachment message the runtime reads on past the envelope's part
  // into what follows: an envelope that does not end within it is refused.
  if (attached && outcome.verdict.Taken() && !outcome.verdict.whole) {
    EndBody();
    return RefusedAs("the envelope",
                     framing.mime ? "does not end within its MIME part" : "does not end within its DIME record");
  }
  // A text that would change leaves the envelope as it came: the owner
  // refuses it (a server once the request's token is judged).
  if (!attached) {
    bytes.swap(envelope);
  } else {
    if (framing.dime) {
      const uint32_t length = static_cast<uint32_t>(envelope.size());
      for (size_t i = 0; i < 4; ++i)
        head[8 + i] = static_cast<char>((length >> (8 * (3 - i))) & 0xFF);
      envelope.append(Padded(envelope.size()) - envelope.size(), '\0');
    }
    std::string rebuilt = std::move(head);
    rebuilt += envelope;
    rebuilt.append(bytes, end, std::string::npos);
    bytes.swap(rebuilt);
  }
  m_body.active = true;
  m_body.served = 0;
  return outcome;
}

size_t SoapBodyReader::Serve(struct soap* ctx, Receive receive, char* buffer, size_t size, bool& pastEnd)
{
  if (m_body.active) {
    const size_t left = m_body.bytes.size() - m_body.served;
    if (left == 0) {
      pastEnd = true;
      return 0;
    }
    const size_t served = std::min(left, size);
    std::memcpy(buffer, m_body.bytes.data() + m_body.served, served);
    m_body.served += served;
    return served;
  }
  if (m_pending.size() > m_pendingAt) {
    const size_t served = std::min(m_pending.size() - m_pendingAt, size);
    std::memcpy(buffer, m_pending.data() + m_pendingAt, served);
    m_pendingAt += served;
    if (m_pendingAt == m_pending.size()) {
      Release(m_pending);
      m_pendingAt = 0;
    }
    return served;
  }
  return receive != nullptr ? receive(ctx, buffer, size) : 0;
}

void SoapBodyReader::EndBody()
{
  m_body = Body{};
}

void SoapBodyReader::Reset()
{
  EndBody();
  Release(m_pending);
  m_pendingAt = 0;
}
