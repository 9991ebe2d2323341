// Reads the body of one HTTP message (a request on a serving context, an
// answer on a client's) whole before the runtime's XML reader sees any of
// it: its transfer coding (chunks) and content coding (gzip, each member in
// turn, or deflate) are undone here as its bytes come, the coded and the
// decoded bytes alike bounded by the size the context takes, a body that
// did not come whole is refused, and its SOAP envelope is judged and
// written anew by SoapPrepareXmlText. A message is DIME or MIME as the
// runtime takes it, by its header's Content-Type: the envelope is a DIME
// message's first record (its chunks joined into one record, which ends
// the message when the last chunk does), a MIME message's first part (one whose start
// parameter names another part as its root, or whose root is DIME, is
// refused), and the attachments that follow stay as they came. The runtime
// then reads the prepared body as plain bytes through Serve.
//
// Between bodies, Serve hands on what was read past the last body (the
// start of a next request on a kept-alive connection) before anything new
// is received.
//
// One reader belongs to one context and is used by the thread that uses
// the context; a copy starts empty.
#pragma once

#include <soapenv/soapXmlText.h>

#include <stdsoap2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A text from a message's header for a log line and a fault string: at
// most its first 64 bytes, each byte that is not printable ASCII, and each
// of < > & " ', written as "\x" and two hexadecimal digits.
std::string SoapHeaderText(std::string_view text);

class SoapBodyReader {
 public:
  // The runtime's own receive function of the context.
  using Receive = size_t (*)(struct soap*, char*, size_t);

  // How the message's header says its body comes.
  struct Framing {
    enum class Kind {
      Length,  // Content-Length bytes
      Chunks,  // HTTP chunks
      UntilEnd,  // no length: until the connection ends, or (for a plain
      // envelope) until the envelope's end tag has come
    };
    Kind kind = Kind::UntilEnd;
    uint64_t length = 0;
    int coding = SOAP_ZLIB_NONE;  // SOAP_ZLIB_DEFLATE or SOAP_ZLIB_GZIP: compressed
    bool dime = false;  // a DIME message
    bool mime = false;  // a multipart body; boundary names its parts (empty:
    // its first line does)
    std::string boundary;
    std::optional<std::string> start;  // the root part the header names
  };

  enum class Result {
    Ready,  // Serve hands on the prepared body; a verdict refusing a text
    // leaves the envelope as it came, for the owner to refuse
    TooLarge,  // more than the budget came
    NotDecoded,  // chunks or compressed data that do not decode: a chunk
    // line or the trailer passing its limit, data after the compressed
    // stream, or a stream without its end
    CutShort,  // the input ended (or timed out) before the body did: short
    // of its length, or of its last chunk
    Refused,  // the envelope's shape passes the limits, its markup or its
    // place in an attachment message is not taken, or a MIME message does
    // not use the boundary its header names: verdict says how
  };
  struct Outcome {
    Result result = Result::Ready;
    SoapXmlVerdict verdict;
  };

  SoapBodyReader() = default;
  SoapBodyReader(const SoapBodyReader&) = delete;
  SoapBodyReader& operator=(const SoapBodyReader&) = delete;

  // Once the runtime has parsed a message's header: buffered is what it
  // read past the header. Reads the body (at most budget bytes, coded and
  // decoded alike; a chunk-size line of at most 1 KiB and trailer lines of
  // at most 8 KiB in all, line ends counted in) and prepares it. A body is
  // prepared only when it came whole: its length, its last chunk and
  // trailer, and the end of its compressed stream.
  Outcome Read(struct soap* ctx, Receive receive, std::string_view buffered, const Framing& framing, uint64_t budget,
               const SoapXmlLimits& limits);

  // For the runtime's receive: the prepared body while one is being read (0
  // past its end, with pastEnd set), else what was read past the last body,
  // else what receive brings.
  size_t Serve(struct soap* ctx, Receive receive, char* buffer, size_t size, bool& pastEnd);

  // The body is over (the runtime has read its message to the end, or gave
  // it up): its bytes go, what was read past it stays.
  void EndBody();
  // Forgets everything, what was read past the last body included.
  void Reset();
  // The size of the prepared body.
  size_t BodySize() const { return m_body.bytes.size(); }
  // Whether bytes read past the last body wait to be served.
  bool HoldsInput() const { return !m_body.active && m_pending.size() > m_pendingAt; }

 private:
  struct Body {
    bool active = false;
    std::string bytes;
    size_t served = 0;
  };

  // Appends what arrives next to raw; false when the connection ended or
  // timed out first.
  bool Pull(struct soap* ctx, Receive receive, std::string& raw);
  Outcome Prepare(const Framing& framing, const SoapXmlLimits& limits);

  Body m_body;
  std::string m_pending;  // read past a body, not yet served
  size_t m_pendingAt = 0;
};
