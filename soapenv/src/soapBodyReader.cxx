#include <soapenv/soapBodyReader.h>

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr size_t kReadSize = 65536;
// The longest chunk-size line, and all trailer lines after the last chunk,
// taken in a chunked body.
constexpr size_t kChunkLineLimit = 1024;
constexpr size_t kTrailerLimit = 8192;

bool Blank(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool NameCharacter(char c)
{
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' ||
      static_cast<unsigned char>(c) >= 0x80;
}

// Where the end tag of a SOAP envelope ("</Envelope>", with any prefix)
// ends in text, the tag beginning at or after from; npos when none has.
size_t EnvelopeEnd(std::string_view text, size_t from)
{
  for (size_t at = text.find("Envelope", from); at != std::string_view::npos; at = text.find("Envelope", at + 1)) {
    size_t after = at + 8;
    while (after < text.size() && Blank(text[after]))
      ++after;
    if (after >= text.size() || text[after] != '>')
      continue;
    size_t before = at;
    if (before > 0 && text[before - 1] == ':') {
      --before;
      while (before > 0 && NameCharacter(text[before - 1]))
        --before;
    }
    if (before >= 2 && text.compare(before - 2, 2, "</") == 0)
      return after + 1;
  }
  return std::string_view::npos;
}

// A DIME message begins with a record header of version 1 whose "message
// begins" flag is set, as the runtime recognises one.
bool LooksLikeDime(std::string_view body)
{
  return !body.empty() && (static_cast<unsigned char>(body[0]) & 0xFC) == (SOAP_DIME_VERSION | SOAP_DIME_MB);
}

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
      for (size_t searched = 0;;) {
        if (raw.size() > budget)
          return {Result::TooLarge, {}};
        if (!framing.mime && !LooksLikeDime(raw)) {
          const size_t end = EnvelopeEnd(raw, searched);
          if (end != std::string::npos) {
            at = end;
            break;
          }
          searched = raw.size() > 64 ? raw.size() - 64 : 0;  // a tag split between reads is found whole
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

SoapBodyReader::Outcome SoapBodyReader::Prepare(const Framing& framing, const SoapXmlLimits& limits)
{
  std::string& bytes = m_body.bytes;
  std::string envelope;
  size_t begin = 0;  // where the envelope's bytes begin and end in the body
  size_t end = bytes.size();
  std::string head;  // what comes before the envelope, as it will be written
  if (LooksLikeDime(bytes)) {
    // The first record (and its continuations) carries the envelope; its
    // data length is written anew for the prepared envelope.
    size_t at = 0;
    size_t firstHeader = 0;
    bool chunked = true;
    while (chunked) {
      if (bytes.size() - at < 12)
        return {Result::NotDecoded, {}};
      const size_t header =
          12 + Padded(Big(bytes, at + 2, 2)) + Padded(Big(bytes, at + 4, 2)) + Padded(Big(bytes, at + 6, 2));
      const size_t length = Big(bytes, at + 8, 4);
      if (bytes.size() - at < header || bytes.size() - at - header < length)
        return {Result::NotDecoded, {}};
      if (at == 0)
        firstHeader = header;
      envelope.append(bytes, at + header, length);
      chunked = (bytes[at] & SOAP_DIME_CF) != 0;
      at += header + std::min(Padded(length), bytes.size() - at - header);
    }
    head = bytes.substr(0, firstHeader);
    head[0] = static_cast<char>(head[0] & ~SOAP_DIME_CF);
    end = at;
  } else if (framing.mime && !framing.boundary.empty()) {
    // The first part carries the envelope, between its header's end and
    // the next boundary.
    const std::string delimiter = "--" + framing.boundary;
    const size_t first = bytes.find(delimiter);
    size_t content = first == std::string::npos ? std::string::npos : bytes.find("\n\n", first);
    const size_t crlf = first == std::string::npos ? std::string::npos : bytes.find("\r\n\r\n", first);
    if (crlf != std::string::npos && (content == std::string::npos || crlf < content))
      content = crlf + 4;
    else if (content != std::string::npos)
      content += 2;
    if (content == std::string::npos)
      return {Result::NotDecoded, {}};
    size_t next = bytes.find("\n" + delimiter, content);
    if (next == std::string::npos)
      next = bytes.size();
    else if (next > content && bytes[next - 1] == '\r')
      --next;
    begin = content;
    end = next;
    envelope = bytes.substr(begin, end - begin);
    head = bytes.substr(0, begin);
  } else {
    envelope.swap(bytes);
    end = 0;  // the rest of the body: none
  }
  Outcome outcome;
  outcome.verdict = SoapPrepareXmlText(envelope, limits);
  if (outcome.verdict.refusal == SoapXmlRefusal::Level || outcome.verdict.refusal == SoapXmlRefusal::Attributes) {
    outcome.result = Result::Refused;
    EndBody();
    return outcome;
  }
  // A text that would change leaves the envelope as it came: the owner
  // refuses it (a server once the request's token is judged).
  if (head.empty() && end == 0) {
    bytes.swap(envelope);
  } else {
    if (LooksLikeDime(head)) {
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
