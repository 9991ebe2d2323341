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

// Inflates a gzip or zlib (deflate) stream.
enum class Inflated { Done, TooLarge, NotDecoded };

Inflated Inflate(std::string_view coded, int coding, uint64_t budget, std::string& out)
{
  z_stream stream{};
  if (inflateInit2(&stream, coding == SOAP_ZLIB_GZIP ? 15 + 16 : 15) != Z_OK)
    return Inflated::NotDecoded;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  stream.avail_in = static_cast<uInt>(coded.size());
  Inflated result = Inflated::Done;
  unsigned char piece[kReadSize];
  for (;;) {
    stream.next_out = piece;
    stream.avail_out = sizeof piece;
    const int status = inflate(&stream, Z_NO_FLUSH);
    const size_t made = sizeof piece - stream.avail_out;
    if (out.size() + made > budget) {
      result = Inflated::TooLarge;
      break;
    }
    out.append(reinterpret_cast<const char*>(piece), made);
    if (status == Z_STREAM_END)
      break;
    if (status == Z_BUF_ERROR && stream.avail_in == 0)
      break;  // the data ends early: the reader finds the envelope cut short
    if (status != Z_OK) {
      result = Inflated::NotDecoded;
      break;
    }
  }
  inflateEnd(&stream);
  return result;
}

}  // namespace

bool SoapBodyReader::Pull(struct soap* ctx, Receive receive, std::string& raw)
{
  if (m_pending.size() > m_pendingAt) {
    raw.append(m_pending, m_pendingAt);
    m_pending.clear();
    m_pendingAt = 0;
    return true;
  }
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
  // past the last body and not yet served.
  std::string held(buffered);
  held.append(m_pending, std::min(m_pendingAt, m_pending.size()));
  m_pending = std::move(held);
  m_pendingAt = 0;

  std::string raw;
  std::string coded;  // the body with its transfer coding undone
  size_t at = 0;  // in raw
  const auto pull = [&] { return Pull(ctx, receive, raw); };
  switch (framing.kind) {
    case Framing::Kind::Length:
      if (framing.length > budget)
        return {Result::TooLarge, {}};
      while (raw.size() < framing.length && pull()) {
      }
      at = std::min<size_t>(raw.size(), framing.length);
      coded = raw.substr(0, at);
      break;
    case Framing::Kind::Chunks:
      for (;;) {
        size_t end = raw.find('\n', at);
        while (end == std::string::npos && raw.size() - at <= kChunkLineLimit && pull())
          end = raw.find('\n', at);
        if (end == std::string::npos) {
          if (raw.size() - at > kChunkLineLimit)
            return {Result::NotDecoded, {}};
          break;  // the connection ended: the body is cut short
        }
        const std::string line = raw.substr(at, end - at);
        at = end + 1;
        char* stop = nullptr;
        const unsigned long long size = std::strtoull(line.c_str(), &stop, 16);
        if (stop == line.c_str() || !std::isxdigit(static_cast<unsigned char>(line[0])) ||
            (*stop != '\0' && *stop != ';' && !Blank(*stop)))
          return {Result::NotDecoded, {}};
        if (size == 0) {
          // Trailer lines, up to an empty one.
          size_t trailers = 0;
          for (;;) {
            end = raw.find('\n', at);
            while (end == std::string::npos && raw.size() - at <= kTrailerLimit && pull())
              end = raw.find('\n', at);
            if (end == std::string::npos || (trailers += end + 1 - at) > kTrailerLimit) {
              at = raw.size();
              break;
            }
            const bool empty = end == at || (end == at + 1 && raw[at] == '\r');
            at = end + 1;
            if (empty)
              break;
          }
          break;
        }
        if (size > budget || coded.size() + size > budget)
          return {Result::TooLarge, {}};
        while (raw.size() - at < size + 2 && pull()) {
        }
        const size_t taken = std::min<size_t>(raw.size() - at, size);
        coded.append(raw, at, taken);
        at += taken;
        if (taken < size)
          break;
        if (at < raw.size() && raw[at] == '\r')
          ++at;
        if (at < raw.size() && raw[at] == '\n')
          ++at;
        if (at > kReadSize) {  // what was taken goes
          raw.erase(0, at);
          at = 0;
        }
      }
      break;
    case Framing::Kind::UntilEnd:
      for (size_t searched = 0;;) {
        if (raw.size() > budget)
          return {Result::TooLarge, {}};
        if (framing.coding == SOAP_ZLIB_NONE && !framing.mime && !LooksLikeDime(raw)) {
          const size_t end = EnvelopeEnd(raw, searched);
          if (end != std::string::npos) {
            at = end;
            break;
          }
          searched = raw.size() > 64 ? raw.size() - 64 : 0;  // a tag split between reads is found whole
        }
        if (!pull()) {
          at = raw.size();
          break;
        }
      }
      coded = raw.substr(0, at);
      break;
  }
  if (coded.size() > budget)
    return {Result::TooLarge, {}};
  // What came past the body waits for the next message.
  m_pending = raw.substr(at);
  m_pendingAt = 0;

  if (framing.coding != SOAP_ZLIB_NONE) {
    std::string decoded;
    const Inflated inflated = Inflate(coded, framing.coding, budget, decoded);
    if (inflated != Inflated::Done)
      return {inflated == Inflated::TooLarge ? Result::TooLarge : Result::NotDecoded, {}};
    coded.swap(decoded);
  }
  m_body.bytes.swap(coded);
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
      m_pending.clear();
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
  m_pending.clear();
  m_pendingAt = 0;
}
