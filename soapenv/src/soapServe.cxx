#include <soapenv/soapServe.h>

#include <soapenv/soapFiles.h>
#include <soapenv/soapSupport.h>

#include <basekit/fcLogger.h>

#include <openssl/ssl.h>

#include <strings.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

SoapMessageBody* BodyOf(struct soap* ctx)
{
  auto* user = static_cast<SoapUserData*>(ctx->user);
  return user != nullptr ? &user->body : nullptr;
}

// A character of an HTTP token (a method name).
bool IsTokenChar(char c)
{
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// True for a request target: a path ("/..."), an absolute URL (a scheme
// and "://") or "*" (length characters from target).
bool IsRequestTarget(const char* target, size_t length)
{
  if (length == 0)
    return false;
  if (target[0] == '/' || (length == 1 && target[0] == '*'))
    return true;
  if (std::isalpha(static_cast<unsigned char>(target[0])) == 0)
    return false;
  size_t at = 1;
  while (at < length &&
         (std::isalnum(static_cast<unsigned char>(target[at])) != 0 || std::strchr("+-.", target[at]) != nullptr))
    ++at;
  return length - at > 3 && std::strncmp(target + at, "://", 3) == 0;
}

// True for an HTTP request line: a method, one space, a request target, one
// space and "HTTP/1.0" or "HTTP/1.1". A status line ("HTTP/1.1 200 OK") and
// a line whose target is no path or URL ("POST 404", "POST 200 HTTP/1.1")
// are none: the runtime would read their number as an answer's status, and
// the body it claims.
bool IsRequestLine(const char* line)
{
  const char* at = line;
  while (*at != '\0' && IsTokenChar(*at))
    ++at;
  if (at == line || *at != ' ')
    return false;
  const char* target = ++at;
  while (*at > ' ' && *at < 0x7f)
    ++at;
  if (!IsRequestTarget(target, static_cast<size_t>(at - target)) || *at != ' ')
    return false;
  ++at;
  return std::strcmp(at, "HTTP/1.0") == 0 || std::strcmp(at, "HTTP/1.1") == 0;
}

// The content coding a message's header names (its Content-Encoding lines
// joined), as the body reader undoes it: none (no line, or "identity"),
// gzip (also under its old name x-gzip) or deflate. False for any other
// coding, and for more than one named.
bool ContentCoding(std::string_view named, int& coding)
{
  coding = SOAP_ZLIB_NONE;
  int codings = 0;
  for (size_t at = 0; at <= named.size();) {
    const size_t end = std::min(named.find(',', at), named.size());
    std::string_view name = named.substr(at, end - at);
    at = end + 1;
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
      name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
      name.remove_suffix(1);
    const auto is = [name](const char* known) {
      return name.size() == std::strlen(known) && ::strncasecmp(name.data(), known, name.size()) == 0;
    };
    if (name.empty() || is("identity"))
      continue;
    if (++codings > 1)
      return false;
    if (is("gzip") || is("x-gzip"))
      coding = SOAP_ZLIB_GZIP;
    else if (is("deflate"))
      coding = SOAP_ZLIB_DEFLATE;
    else
      return false;
  }
  return true;
}

// Notes a Content-Encoding line of a message's header for the body reader;
// true when the line is one (the runtime does not see it).
bool NoteContentCoding(SoapMessageBody* body, const char* key, const char* value)
{
  if (key == nullptr || soap_tag_cmp(key, "Content-Encoding") != 0)
    return false;
  if (!body->contentCoding.empty())
    body->contentCoding += ", ";
  body->contentCoding += value != nullptr ? value : "";
  return true;
}

// A header line's value without the blanks and tabs around it.
std::string_view Trimmed(std::string_view value)
{
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  return value;
}

// Why a request's Content-Length lines give no one length (a fault
// string), or empty when they give one: a value that is not decimal digits
// (the runtime reads "-1" as the largest length there is), and values that
// differ (the runtime would take one of them and wait for a body of that
// length). The same length written twice is one length.
std::string LengthRefusal(const std::vector<std::string>& lengths)
{
  std::string_view taken;
  for (const std::string& written : lengths) {
    const std::string_view value = Trimmed(written);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
      return std::string(kSoapFaultLengthNotNumber) + SoapHeaderText(value);
    const std::string_view length = value.substr(std::min(value.find_first_not_of('0'), value.size() - 1));
    if (!taken.empty() && length != taken) {
      std::string all;
      for (const std::string& each : lengths)
        all += (all.empty() ? "" : ", ") + std::string(Trimmed(each));
      return std::string(kSoapFaultLengthsDiffer) + SoapHeaderText(all);
    }
    taken = length;
  }
  return {};
}

// Whether a request's Transfer-Encoding lines (their values joined by ",
// ") name the one transfer coding the runtime undoes, chunked, alone, and
// the runtime took it so: with any other it reads the body as plain bytes
// up to a length the header does not give.
bool TransferCodingTaken(const struct soap* ctx, std::string_view named)
{
  int codings = 0;
  bool chunked = false;
  for (size_t at = 0; at <= named.size();) {
    const size_t end = std::min(named.find(',', at), named.size());
    const std::string_view name = Trimmed(named.substr(at, end - at));
    at = end + 1;
    if (name.empty())
      continue;
    ++codings;
    chunked = name.size() == 7 && ::strncasecmp(name.data(), "chunked", 7) == 0;
  }
  return codings == 1 && chunked && (ctx->imode & SOAP_IO) == SOAP_IO_CHUNK;
}

// Whether the runtime's 414 for a request came from its Host line: the
// runtime writes the request's URL from its scheme, the Host line and the
// target, and a Host line that alone leaves no room for the target ("/")
// is a header line longer than the server takes, whatever the target.
bool HostLineTooLong(const struct soap* ctx, size_t hostLength)
{
  const size_t scheme = ctx->ssl != nullptr ? std::strlen("https://") : std::strlen("http://");
  return scheme + hostLength + 1 >= sizeof ctx->endpoint;
}

// Before it sends a fault, the runtime asks whether the client is still
// there, and its own check takes a client that has closed its sending side
// (shutdown, as "nc -N" does after its request) for gone once that close
// has arrived, which races the fault. A client that closed only its side
// still reads: only a
// connection with an error, or closed both ways, is gone. Without a socket
// (an input stream) the runtime's own check stands.
int ClientStillThere(struct soap* ctx)
{
  if (!soap_valid_socket(ctx->socket))
    return soap_poll(ctx);
  struct pollfd socket {
    ctx->socket, POLLOUT, 0
  };
  int ready = 0;
  do
    ready = ::poll(&socket, 1, 0);
  while (ready < 0 && errno == EINTR);
  if (ready < 0 || (socket.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
    return SOAP_EOF;
  return SOAP_OK;
}

// Once a body is prepared: the runtime counts each byte it reads of the
// message against the context's size limit, and the prepared body may be
// longer than the bytes that came (a '>' written as "&gt;", a '"' in a
// value as "&quot;", a '<' or '&' of a CDATA section as "&lt;" or
// "&amp;"). The limit applies to the bytes as they came, which the reader
// has bounded, so for this message it is lifted to what the runtime has
// counted (the header) and the prepared body, until the body is over
// (PutBackLimit).
void LiftLimitForBody(struct soap* ctx, SoapMessageBody* body)
{
  const uint64_t counted = ctx->count + body->reader.BodySize();
  if (ctx->recv_maxlength == 0 || counted <= ctx->recv_maxlength)
    return;
  if (body->liftedLimit == 0)
    body->liftedLimit = ctx->recv_maxlength;
  ctx->recv_maxlength = counted;
}

// The body is over: the context's size limit is as it was.
void PutBackLimit(struct soap* ctx, SoapMessageBody* body)
{
  if (body->liftedLimit == 0)
    return;
  ctx->recv_maxlength = body->liftedLimit;
  body->liftedLimit = 0;
}

// Answers a request that the server will not read on: a status line, a
// "Connection: close" header and a short client fault, written directly to
// the connection, since the runtime is still reading the request. The
// connection then ends.
void WriteRefusal(struct soap* ctx, int status, const char* reason, const std::string& fault, int level = 4)
{
  if (SoapMessageBody* body = BodyOf(ctx)) {
    body->reader.EndBody();
    body->refused = true;
  }
  ctx->keep_alive = 0;
  std::string envelope =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
      "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode><faultstring>";
  envelope += fault;
  envelope += "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(envelope.size()) +
      "\r\nConnection: close\r\n\r\n" + envelope;
  FCLOG(level, "SOAP request from " << SoapPeerAddress(ctx) << " refused with " << status << ": " << fault);
  if (ctx->fsend != nullptr)
    ctx->fsend(ctx, answer.data(), answer.size());  // a peer that is gone misses the answer; the end is the same
}

// Refuses a request by its header: SOAP_STOP tells the runtime that the
// answer is sent and keeps it from reading or making room for the body the
// header claims.
int Refuse(struct soap* ctx, int status, const char* reason, const std::string& fault, int level = 4)
{
  WriteRefusal(ctx, status, reason, fault, level);
  return SOAP_STOP;
}

// True when a request's read ended because its body passed the size limit
// without a declared length that showed it (chunks, or a compressed body
// that inflates past it): the runtime then ends the read as if the peer had
// gone, having counted more than the limit.
bool PassedTheLimit(const struct soap* ctx)
{
  return ctx->error == SOAP_EOF && ctx->recv_maxlength > 0 && ctx->count > ctx->recv_maxlength;
}

// The runtime's parser calls this for each line of a request's header. A
// first line that is no request line is noted (the runtime reads on past a
// "100" status line, so the first line it ends with may be another), and
// every "Expect" line is held back: the runtime would answer one it reads
// as "100-continue" at once, before the header's end shows whether the
// request is taken at all. Key and value are read as the runtime reads them
// (which also takes the key "Expect\"x" and the values "100Xcontinue" and
// "100-continue\"x"), so a request that is taken gets its "100 Continue"
// as before, and no other does.
int ParseHeaderLine(struct soap* ctx, const char* key, const char* value)
{
  SoapMessageBody* body = BodyOf(ctx);
  if (body == nullptr || body->runtime.parseHeaderLine == nullptr)
    return SOAP_OK;
  if (!IsRequestLine(ctx->msgbuf))
    body->notRequestLine = true;
  if (key != nullptr && soap_tag_cmp(key, "Content-Length") == 0) {
    body->lengthGiven = true;
    body->contentLengths.emplace_back(value != nullptr ? value : "");
  }
  if (key != nullptr && soap_tag_cmp(key, "Transfer-Encoding") == 0) {
    if (!body->transferCoding.empty())
      body->transferCoding += ", ";
    body->transferCoding += value != nullptr ? value : "";
  }
  if (key != nullptr && soap_tag_cmp(key, "Host") == 0)
    body->hostLength = value != nullptr ? std::strlen(value) : 0;
  if (NoteContentCoding(body, key, value))
    return SOAP_OK;
  if (key != nullptr && soap_tag_cmp(key, "Expect") == 0) {
    if (value != nullptr && soap_tag_cmp(value, "100-continue") == 0)
      body->continueAsked = true;
    return SOAP_OK;
  }
  return body->runtime.parseHeaderLine(ctx, key, value);
}

// Whether a request's header says a body follows: a method that carries
// one, with a length that is not 0 or without one (then it is read as it
// comes, as far as its envelope's end). A GET, or a POST whose
// Content-Length is 0, has none to wait for.
bool CarriesBody(const struct soap* ctx, const SoapMessageBody* body)
{
  const bool method =
      ctx->status == SOAP_POST || ctx->status == SOAP_POST_FILE || ctx->status == SOAP_PUT || ctx->status == SOAP_PATCH;
  return method && (ctx->length > 0 || !body->lengthGiven || (ctx->imode & SOAP_IO) == SOAP_IO_CHUNK);
}

// How the body of a message whose header the runtime has just parsed comes,
// and the runtime's own reading of it turned off: the body is read whole,
// decoded and prepared by the reader, which the runtime then reads as plain
// bytes. What the runtime read past the header goes to the reader, as a view
// of the context's buffer (which stays as it is while the reader reads).
SoapBodyReader::Framing TakeFraming(struct soap* ctx, std::string_view& buffered)
{
  SoapBodyReader::Framing framing;
  const SoapMessageBody* body = BodyOf(ctx);
  if ((ctx->imode & SOAP_IO) == SOAP_IO_CHUNK) {
    framing.kind = SoapBodyReader::Framing::Kind::Chunks;
  } else if (ctx->length > 0 || (body != nullptr && body->lengthGiven)) {  // a length of 0 too: no body
    framing.kind = SoapBodyReader::Framing::Kind::Length;
    framing.length = ctx->length;
  }
  if (body != nullptr)
    ContentCoding(body->contentCoding, framing.coding);  // a coding not taken was refused with the header
  framing.dime = (ctx->imode & SOAP_ENC_DIME) != 0;
  framing.mime = (ctx->imode & SOAP_ENC_MIME) != 0;
  if (framing.mime && ctx->mime.boundary != nullptr)
    framing.boundary = ctx->mime.boundary;
  if (framing.mime && ctx->mime.start != nullptr)
    framing.start = ctx->mime.start;
  ctx->imode &= ~SOAP_IO;  // no chunks for the runtime to undo
  ctx->zlib_in = SOAP_ZLIB_NONE;  // nor anything to inflate
  if (ctx->buflen > ctx->bufidx)
    buffered = std::string_view(ctx->buf + ctx->bufidx, ctx->buflen - ctx->bufidx);
  ctx->buflen = ctx->bufidx;
  return framing;
}

// The limits of a message's shape on a context: a server's level limit,
// a client's the default.
SoapXmlLimits XmlLimitsOf(const struct soap* ctx, bool serving)
{
  SoapXmlLimits limits;
  if (serving && ctx->maxlevel > 0)
    limits.maxLevel = ctx->maxlevel;
  return limits;
}

// Ends a request whose body did not come whole (short of its length or of
// its last chunk when the client closed, fell silent past the receive
// time-out or was cut off by the stop's bound) without an answer: the
// runtime is told to send nothing, and the connection closes. Logged here,
// or by the stop's own line when the stop cut it off.
int CloseCutShort(struct soap* ctx, SoapMessageBody* body)
{
  body->reader.EndBody();
  body->refused = true;
  ctx->keep_alive = 0;
  const auto* user = static_cast<const SoapUserData*>(ctx->user);
  if (user->waits.cut == SoapClientWaits::Cut::None)
    FCLOG(4,
          "SOAP request from " << SoapPeerAddress(ctx)
                               << " ended before its body did: closed without an answer, nothing done");
  return SOAP_STOP;
}

// Reads a request's body whole once its header is taken (the header's bytes
// count toward the size limit): a body over the limit gets 413, chunks or
// compressed data that do not decode 400, an envelope whose shape is over
// the limits a client fault naming the element (logged at level 2); each
// closes the connection, and no operation runs; so does a body that did not
// come whole, without an answer (CloseCutShort). Otherwise the runtime reads
// the prepared body; a text that would change is noted for the service,
// which refuses the request once its token is judged (SoapRefuseTextsNotCarried).
int ReadRequestBody(struct soap* ctx, SoapMessageBody* body)
{
  std::string_view buffered;
  const SoapBodyReader::Framing framing = TakeFraming(ctx, buffered);
  // The bytes the runtime read past the header are received again from the
  // reader, and counted then.
  const uint64_t header = ctx->count > buffered.size() ? ctx->count - buffered.size() : 0;
  ctx->count = header;
  uint64_t budget = UINT64_MAX;
  if (ctx->recv_maxlength > 0)
    budget = ctx->recv_maxlength > header ? ctx->recv_maxlength - header : 0;
  const SoapBodyReader::Outcome outcome =
      body->reader.Read(ctx, body->runtime.receive, buffered, framing, budget, XmlLimitsOf(ctx, true));
  switch (outcome.result) {
    case SoapBodyReader::Result::Ready:
      body->textRefused = outcome.verdict;
      LiftLimitForBody(ctx, body);
      break;
    case SoapBodyReader::Result::TooLarge:
      return Refuse(ctx, 413, "Payload Too Large", kSoapFaultRequestTooLarge);
    case SoapBodyReader::Result::NotDecoded:
      return Refuse(ctx, 400, "Bad Request", kSoapFaultRequestNotDecoded);
    case SoapBodyReader::Result::Refused:
      return Refuse(ctx, 500, "Internal Server Error", outcome.verdict.Fault(), 2);
    case SoapBodyReader::Result::CutShort:
      return CloseCutShort(ctx, body);
  }
  ctx->length = body->reader.BodySize();  // the runtime reads the prepared body to its end
  return SOAP_OK;
}

// Around the runtime's parser of a request's header. A header line longer
// than the runtime takes, or a header that passes the size limit (with what
// came with it), is refused with 431; a first line or a target longer than
// the runtime takes with 414; a request whose first line is no request
// line with 400,
// one whose declared length (Content-Length) is over the context's size
// limit with 413, and one whose content coding the reader does not undo
// with 415, before the runtime allocates or reads a byte of the body.
// A request that is taken and asked for it gets its "100 Continue" now.
// Then its body is read whole (ReadRequestBody).
int ParseHeader(struct soap* ctx)
{
  SoapMessageBody* body = BodyOf(ctx);
  if (body == nullptr || body->runtime.parseHeader == nullptr)
    return SOAP_OK;
  body->continueAsked = false;
  body->notRequestLine = false;
  body->lengthGiven = false;
  body->contentLengths.clear();
  body->transferCoding.clear();
  body->hostLength = 0;
  body->contentCoding.clear();
  const int result = body->runtime.parseHeader(ctx);
  if (result == SOAP_HDR)
    return Refuse(ctx, 431, "Request Header Fields Too Large", kSoapFaultHeaderLineTooLong);
  // The runtime stops receiving once the size limit is passed, and takes
  // what it parsed by then for the whole header.
  if (ctx->recv_maxlength > 0 && ctx->count > ctx->recv_maxlength)
    return Refuse(ctx, 431, "Request Header Fields Too Large", kSoapFaultHeaderTooLarge);
  // The runtime ends with 414 on a first line longer than it takes, and on
  // a target whose URL (with the host the header names) is; a Host line
  // that alone leaves the URL no room is a header line too long.
  if (result == 414 && !body->notRequestLine && HostLineTooLong(ctx, body->hostLength))
    return Refuse(ctx, 431, "Request Header Fields Too Large", kSoapFaultHostLineTooLong);
  if (result == 414 && !body->notRequestLine)
    return Refuse(ctx, 414, "URI Too Long", kSoapFaultRequestLineTooLong);
  // A connection that ends before a first line has none to judge.
  if (body->notRequestLine || (result != SOAP_EOF && !IsRequestLine(ctx->msgbuf)))
    return Refuse(ctx, 400, "Bad Request", kSoapFaultNotRequest);
  if (const std::string refusal = LengthRefusal(body->contentLengths); !refusal.empty())
    return Refuse(ctx, 400, "Bad Request", refusal);
  if (!body->transferCoding.empty() && !TransferCodingTaken(ctx, body->transferCoding))
    return Refuse(ctx, 501, "Not Implemented",
                  std::string(kSoapFaultTransferCodingNotTaken) + SoapHeaderText(body->transferCoding));
  if (ctx->recv_maxlength > 0 && ctx->length > ctx->recv_maxlength)
    return Refuse(ctx, 413, "Payload Too Large", kSoapFaultRequestTooLarge);
  if (int coding = SOAP_ZLIB_NONE; !ContentCoding(body->contentCoding, coding))
    return Refuse(ctx, 415, "Unsupported Media Type",
                  std::string(kSoapFaultCodingNotTaken) + SoapHeaderText(body->contentCoding));
  if (result == SOAP_OK && body->continueAsked && ctx->fsend != nullptr) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (ctx->fsend(ctx, kContinue, sizeof kContinue - 1) != SOAP_OK) {
      body->refused = true;  // the peer is gone: nothing is read or answered
      ctx->keep_alive = 0;
      return SOAP_STOP;
    }
  }
  if (result != SOAP_OK || !CarriesBody(ctx, body))
    return result;
  return ReadRequestBody(ctx, body);
}

// Around the runtime's parser of an answer's header on a client context. An
// answer whose declared length is over the limit is not read on: the
// runtime is told its body is empty, the connection's reading side is shut
// so nothing more arrives, and the call ends with an error. Otherwise the
// body is read whole and prepared as a request's is (one whose declared
// length is 0 has ended with its header: nothing more is waited for, and
// the call ends as the runtime takes an empty body); an answer whose body
// passes the limit ends the call the same way, one that does not decode or
// whose envelope is refused ends it with the runtime's code for that
// (logged at level 2, naming the element).
int ParseAnswerHeader(struct soap* ctx)
{
  SoapMessageBody* body = BodyOf(ctx);
  if (body == nullptr || body->runtime.parseHeader == nullptr)
    return SOAP_OK;
  body->contentCoding.clear();
  body->lengthGiven = false;
  const int result = body->runtime.parseHeader(ctx);
  const auto refuse = [ctx](int code) {
    ctx->length = 0;
    ctx->keep_alive = 0;
    ctx->status = 0;  // not the answer's status: the call ends with the code below
    if (soap_valid_socket(ctx->socket))
      ::shutdown(ctx->socket, SHUT_RD);
    return code;
  };
  if (ctx->recv_maxlength > 0 && ctx->length > ctx->recv_maxlength) {
    FCLOG(2,
          "SOAP answer from " << ctx->host << ":" << ctx->port << " refused: its header claims " << ctx->length
                              << " bytes, over the limit of " << ctx->recv_maxlength);
    return refuse(SOAP_EOM);
  }
  if (result != SOAP_OK || body->runtime.receive == nullptr)
    return result;
  if (int coding = SOAP_ZLIB_NONE; !ContentCoding(body->contentCoding, coding)) {
    FCLOG(2,
          "SOAP answer from " << ctx->host << ":" << ctx->port
                              << " refused: its content coding is not taken: " << SoapHeaderText(body->contentCoding));
    return refuse(SOAP_ZLIB_ERROR);
  }
  std::string_view buffered;
  const SoapBodyReader::Framing framing = TakeFraming(ctx, buffered);
  const SoapBodyReader::Outcome outcome =
      body->reader.Read(ctx, body->runtime.receive, buffered, framing,
                        ctx->recv_maxlength > 0 ? ctx->recv_maxlength : UINT64_MAX, XmlLimitsOf(ctx, false));
  switch (outcome.result) {
    case SoapBodyReader::Result::Ready:
      if (outcome.verdict.Taken()) {
        ctx->length = body->reader.BodySize();
        LiftLimitForBody(ctx, body);
        return SOAP_OK;
      }
      break;
    case SoapBodyReader::Result::TooLarge:
      FCLOG(2,
            "SOAP answer from " << ctx->host << ":" << ctx->port << " refused: its body passes the limit of "
                                << ctx->recv_maxlength << " bytes");
      return refuse(SOAP_EOM);
    case SoapBodyReader::Result::NotDecoded:
      FCLOG(2,
            "SOAP answer from " << ctx->host << ":" << ctx->port
                                << " refused: its chunks or compressed data do not decode");
      return refuse(SOAP_ZLIB_ERROR);
    case SoapBodyReader::Result::CutShort:
      FCLOG(
          2,
          "SOAP answer from " << ctx->host << ":" << ctx->port << " refused: the connection ended before its body did");
      return refuse(SOAP_EOF);
    case SoapBodyReader::Result::Refused:
      break;
  }
  FCLOG(2, "SOAP answer from " << ctx->host << ":" << ctx->port << " refused: " << outcome.verdict.Fault());
  switch (outcome.verdict.refusal) {
    case SoapXmlRefusal::Level:
      return refuse(SOAP_LEVEL);
    case SoapXmlRefusal::Attributes:
      return refuse(SOAP_OCCURS);
    case SoapXmlRefusal::Markup:
      return refuse(SOAP_SYNTAX_ERROR);
    default:
      return refuse(SOAP_UTF_ERROR);
  }
}

// The runtime's parser calls this for each line of an answer's header: a
// Content-Encoding line is noted for the body reader.
int ParseAnswerHeaderLine(struct soap* ctx, const char* key, const char* value)
{
  SoapMessageBody* body = BodyOf(ctx);
  if (body == nullptr || body->runtime.parseHeaderLine == nullptr)
    return SOAP_OK;
  if (key != nullptr && soap_tag_cmp(key, "Content-Length") == 0)
    body->lengthGiven = true;
  if (NoteContentCoding(body, key, value))
    return SOAP_OK;
  return body->runtime.parseHeaderLine(ctx, key, value);
}

// Before a client sends a request: the last answer's body is over, so the
// next answer is read from the connection.
int Post(struct soap* ctx, const char* endpoint, const char* host, int port, const char* path, const char* action,
         ULONG64 count)
{
  SoapMessageBody* body = BodyOf(ctx);
  if (body == nullptr || body->runtime.post == nullptr)
    return SOAP_HTTP_ERROR;
  body->reader.Reset();
  body->textRefused = SoapXmlVerdict{};
  body->cutShort = false;
  PutBackLimit(ctx, body);
  return body->runtime.post(ctx, endpoint, host, port, path, action, count);
}

// What the runtime receives: the prepared body of the message being read,
// else what was read past the last body, else the connection's bytes. Past
// the body's end the runtime sees the end of its input, and the body is
// marked as cut short. Once a request is refused and answered, nothing:
// the runtime, reading on into what its header promised (the start of a
// MIME or DIME message), finds the input's end instead of waiting for the
// client.
size_t Receive(struct soap* ctx, char* buffer, size_t size)
{
  SoapMessageBody* body = BodyOf(ctx);
  if (body == nullptr || body->runtime.receive == nullptr || body->refused)
    return 0;
  bool pastEnd = false;
  const size_t received = body->reader.Serve(ctx, body->runtime.receive, buffer, size, pastEnd);
  if (pastEnd)
    body->cutShort = true;
  return received;
}

// The runtime has read a message to its end (its envelope and its
// attachments): the prepared body is no longer needed, and its memory goes
// before the operation runs or the client's call returns. What was read
// past it stays for the next message.
int EndOfMessage(struct soap* ctx)
{
  SoapMessageBody* body = BodyOf(ctx);
  if (body == nullptr)
    return SOAP_OK;
  body->reader.EndBody();
  PutBackLimit(ctx, body);
  return body->runtime.finalReceive != nullptr ? body->runtime.finalReceive(ctx) : SOAP_OK;
}

// A request the runtime could not take that still deserves an answer, with
// the fault string it gets (null for none): one that is no envelope (the
// runtime ends with the HTTP method's code, which means "send nothing"), and
// one whose body ended before its envelope did (the runtime takes that for
// a closed connection and sends nothing either).
const char* UnansweredFault(struct soap* ctx)
{
  if (ctx->error > SOAP_STOP)
    return kSoapFaultNotEnvelope;
  const SoapMessageBody* body = BodyOf(ctx);
  if (ctx->error == SOAP_EOF && body != nullptr && body->cutShort)
    return kSoapFaultBodyCutShort;
  return nullptr;
}

// Answers a failed request with its fault and ends the connection. One
// whose body passed the size limit gets 413, as one whose declared length
// does.
int AnswerFault(struct soap* ctx)
{
  if (PassedTheLimit(ctx)) {
    WriteRefusal(ctx, 413, "Payload Too Large", kSoapFaultRequestTooLarge);
    return SOAP_OK;  // answered; nothing more is read
  }
  if (const char* text = UnansweredFault(ctx)) {
    ctx->keep_alive = 0;
    if (ctx->version == 0)
      ctx->version = 1;  // the services speak SOAP 1.1
    soap_sender_fault(ctx, text, nullptr);
  }
  return soap_send_fault(ctx);
}

// Forgets how the last request's body ended, before a new one is read or a
// wait for one is answered: the context serves one connection after another.
void ForgetLastBody(struct soap* ctx)
{
  if (SoapMessageBody* body = BodyOf(ctx)) {
    body->reader.EndBody();  // what was read past it stays for the next request
    PutBackLimit(ctx, body);
    body->textRefused = SoapXmlVerdict{};
    body->cutShort = false;
    body->refused = false;
  }
}

// True when ParseHeader refused the request's header and answered it, or
// found the peer gone (the runtime's soap_begin_recv then ends with SOAP_OK
// or the status the first line gave, not with SOAP_STOP); the context's
// error is then SOAP_STOP.
bool RefusedByHeader(struct soap* ctx)
{
  const SoapMessageBody* body = BodyOf(ctx);
  if (body == nullptr || !body->refused)
    return false;
  ctx->error = SOAP_STOP;
  return true;
}

// Reads a request up to its body's first element (what the runtime's
// soap_begin_serve does, without its fault handling). A request refused by
// its header is read no further.
int BeginRequest(struct soap* ctx)
{
  ForgetLastBody(ctx);
  soap_begin(ctx);
  if (soap_begin_recv(ctx) != SOAP_OK || RefusedByHeader(ctx))
    return RefusedByHeader(ctx) ? SOAP_STOP : ctx->error;
  if (soap_envelope_begin_in(ctx) != SOAP_OK || soap_recv_header(ctx) != SOAP_OK || soap_body_begin_in(ctx) != SOAP_OK)
    return ctx->error;
  return SOAP_OK;
}

const SoapServingThread* ServingOf(struct soap* ctx)
{
  auto* user = static_cast<SoapUserData*>(ctx->user);
  return user != nullptr ? user->serving : nullptr;
}

bool Stopping(const SoapServingThread* serving)
{
  return serving != nullptr && serving->Stopping();
}

// Writes an answer's HTTP header: once the server is stopping, one that says
// the connection closes, whatever the request asked for (the request loop
// reads no further request then).
int Respond(struct soap* ctx, int status, ULONG64 count)
{
  SoapMessageBody* body = BodyOf(ctx);
  if (body == nullptr || body->runtime.response == nullptr)
    return SOAP_HTTP_ERROR;
  if (Stopping(ServingOf(ctx)))
    ctx->keep_alive = 0;
  return body->runtime.response(ctx, status, count);
}

// A time-out in the runtime's units (seconds, or negative microseconds) in
// milliseconds (negative: none).
int TimeoutMs(int runtimeTimeout)
{
  if (runtimeTimeout > 0)
    return runtimeTimeout >= INT_MAX / 1000 ? INT_MAX : runtimeTimeout * 1000;
  if (runtimeTimeout < 0)
    return std::max(1, -(runtimeTimeout / 1000));
  return -1;
}

// The receive time-out of a context in milliseconds (negative: none).
int ReceiveTimeoutMs(const struct soap* ctx)
{
  return TimeoutMs(ctx->recv_timeout);
}

// Before a request is read: waits, within the receive time-out, until its
// first bytes are there or the server stops. Bytes the context or its TLS
// session holds already need no wait, nor does input that is no socket.
SoapServingThread::Awaited AwaitRequest(struct soap* ctx, const SoapServingThread* serving)
{
  const SoapMessageBody* body = BodyOf(ctx);
  if (serving == nullptr || !soap_valid_socket(ctx->socket) || ctx->bufidx < ctx->buflen || ctx->ahead != 0 ||
      (body != nullptr && body->reader.HoldsInput()) || (ctx->ssl != nullptr && SSL_has_pending(ctx->ssl) != 0))
    return SoapServingThread::Awaited::Readable;
  return serving->AwaitReadable(ctx->socket, ReceiveTimeoutMs(ctx));
}

// Once the server stops, on a connection that has sent no request yet:
// waits, within what is left of the stop's grace, for its first bytes.
bool AwaitFirstRequest(struct soap* ctx, const SoapServingThread* serving)
{
  const int leftMs = serving->GraceLeftMs();
  if (leftMs <= 0 || !soap_valid_socket(ctx->socket))
    return false;
  struct pollfd socket {
    ctx->socket, POLLIN, 0
  };
  int ready = 0;
  do
    ready = ::poll(&socket, 1, leftMs);
  while (ready < 0 && errno == EINTR);
  return ready > 0;
}

SoapUserData* UserOf(struct soap* ctx)
{
  return static_cast<SoapUserData*>(ctx->user);
}

// The runtime time-out for a wait of at most boundMs, or of timeoutMs when
// that is shorter (negative: none); a bound of 0 or less gives the shortest
// wait there is, since 0 would mean none at all.
int BoundedTimeout(int timeoutMs, int64_t boundMs)
{
  if (boundMs <= 0)
    return -1;  // one microsecond
  if (timeoutMs >= 0 && timeoutMs <= boundMs)
    return SoapTimeout(timeoutMs);
  return SoapTimeout(static_cast<int>(std::min<int64_t>(boundMs, INT_MAX)));
}

// Runs the runtime's call with a time-out field set to value, then puts the
// field back.
template <class Call>
auto WithTimeout(int& field, int value, Call call)
{
  const int kept = field;
  field = value;
  const auto result = call();
  field = kept;
  return result;
}

// The runtime's bound on a whole transfer, counted from its start in whole
// seconds as the runtime counts it: true once it has passed.
bool TransferTimePassed(const struct soap* ctx)
{
  if (ctx->transfer_timeout == 0 || ctx->start == 0)
    return false;
  const double limit =
      ctx->transfer_timeout > 0 ? double(ctx->transfer_timeout) : -1e-6 * double(ctx->transfer_timeout);
  return std::difftime(std::time(nullptr), static_cast<time_t>(ctx->start)) > limit;
}

// Beneath every read of a request on a serving context: the wait for its
// bytes, which the stop wakes and bounds, then the runtime's own receive.
// A wait the receive time-out ends is handed to the runtime's receive with
// the shortest time-out, so it ends as the runtime ends it; one the stop's
// bound ends returns the end of the input, and the request is cut off.
size_t ReceiveFromClient(struct soap* ctx, char* buffer, size_t size)
{
  SoapUserData* user = UserOf(ctx);
  if (user == nullptr || user->waits.receive == nullptr)
    return 0;
  const auto receive = user->waits.receive;
  const SoapServingThread* serving = user->serving;
  const SOAP_SOCKET socket = soap_valid_socket(ctx->recvsk) ? ctx->recvsk : ctx->socket;
  if (serving == nullptr || ctx->is != nullptr || !soap_valid_socket(socket) ||
      (ctx->ssl != nullptr && SSL_has_pending(ctx->ssl) != 0))
    return receive(ctx, buffer, size);
  const int timeoutMs = TimeoutMs(ctx->recv_timeout);
  switch (serving->AwaitClient(socket, POLLIN, timeoutMs)) {
    case SoapServingThread::ClientWait::Ready:
      break;
    case SoapServingThread::ClientWait::TimedOut:
      return WithTimeout(ctx->recv_timeout, -1, [&] { return receive(ctx, buffer, size); });
    case SoapServingThread::ClientWait::StopBoundPassed:
      user->waits.cut = SoapClientWaits::Cut::Request;
      ctx->errnum = 0;
      return 0;
  }
  if (!serving->Stopping())
    return receive(ctx, buffer, size);
  // A TLS record may need more bytes than those there: the runtime's wait
  // for them gets no more than what is left of the bound.
  return WithTimeout(ctx->recv_timeout, BoundedTimeout(timeoutMs, serving->StopBoundLeftMs()),
                     [&] { return receive(ctx, buffer, size); });
}

// Beneath every write of an answer on a serving context. On a plain
// connection the bytes go out as the runtime sends them (its send time-out
// for each wait for room, its transfer time-out for the whole), each wait
// woken and bounded by the stop; over TLS the runtime sends them, each of
// its waits bounded by what is left of the stop's bound once stopping.
int SendToClient(struct soap* ctx, const char* data, size_t size)
{
  SoapUserData* user = UserOf(ctx);
  if (user == nullptr || user->waits.send == nullptr)
    return SOAP_EOF;
  const auto send = user->waits.send;
  const SoapServingThread* serving = user->serving;
  const SOAP_SOCKET socket = soap_valid_socket(ctx->sendsk) ? ctx->sendsk : ctx->socket;
  if (serving == nullptr || ctx->os != nullptr || !soap_valid_socket(socket))
    return send(ctx, data, size);
  const int timeoutMs = TimeoutMs(ctx->send_timeout);
  if (ctx->ssl != nullptr) {
    if (!serving->Stopping())
      return send(ctx, data, size);
    return WithTimeout(ctx->send_timeout, BoundedTimeout(timeoutMs, serving->StopBoundLeftMs()),
                       [&] { return send(ctx, data, size); });
  }
  ctx->errnum = 0;
  while (size > 0) {
    if (TransferTimePassed(ctx))
      return SOAP_EOF;
    switch (serving->AwaitClient(socket, POLLOUT, timeoutMs)) {
      case SoapServingThread::ClientWait::Ready:
        break;
      case SoapServingThread::ClientWait::TimedOut:
        return SOAP_EOF;
      case SoapServingThread::ClientWait::StopBoundPassed:
        user->waits.cut = SoapClientWaits::Cut::Answer;
        return SOAP_EOF;
    }
    const ssize_t sent = ::send(socket, data, size, ctx->socket_flags | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        continue;
      ctx->errnum = errno;
      return SOAP_EOF;
    }
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return SOAP_OK;
}

// True, with a log line, once the stop's bound has cut the connection's
// request or answer off: the connection then closes without a further word.
// A request cut off never reached its operation, which runs only once its
// request has been read whole.
bool CutOffByTheStop(struct soap* ctx)
{
  SoapUserData* user = UserOf(ctx);
  if (user == nullptr || user->waits.cut == SoapClientWaits::Cut::None)
    return false;
  ctx->keep_alive = 0;
  if (user->waits.cut == SoapClientWaits::Cut::Request)
    FCLOG(4,
          "SOAP request from " << SoapPeerAddress(ctx)
                               << " not complete within the stop's bound: closed without an answer, nothing done");
  else
    FCLOG(4, "SOAP answer to " << SoapPeerAddress(ctx) << " not taken within the stop's bound: connection closed");
  return true;
}

// True, with a log line, once the stop's bound has passed before a request
// read whole reaches its operation (one taken from the listen backlog late
// in a stop, or read past the bound from bytes already there): the request
// is not applied, and its connection closes without an answer.
bool PastTheStopsBound(struct soap* ctx, const SoapServingThread* serving)
{
  if (!Stopping(serving) || serving->StopBoundLeftMs() > 0)
    return false;
  ctx->keep_alive = 0;
  FCLOG(4,
        "SOAP request from " << SoapPeerAddress(ctx)
                             << " reached after the stop's bound: closed without an answer, nothing done");
  return true;
}

// The runtime's request loop, as its generated soap_serve runs it, except
// that every failed request but a real stop gets its fault, and that a
// stopping server reads no further request: the one it reads or answers
// when the stop comes is answered (or, on a connection that has sent none
// yet, the first one that comes within the stop's grace) when it reaches
// its operation within the stop's bound, and the connection closes.
int ServeRequests(struct soap* ctx, SoapRequestDispatcher dispatch)
{
  const SoapServingThread* serving = ServingOf(ctx);
  if (SoapUserData* user = UserOf(ctx))
    user->waits.cut = SoapClientWaits::Cut::None;
  bool first = true;  // no request has come on this connection yet
  ctx->keep_alive = ctx->max_keep_alive + 1;
  do {
    if (ctx->keep_alive > 0 && ctx->max_keep_alive > 0)
      ctx->keep_alive--;
    switch (AwaitRequest(ctx, serving)) {
      case SoapServingThread::Awaited::Readable:
        break;
      case SoapServingThread::Awaited::Stopping:
        // A connection accepted before the stop still gets its first
        // request answered, if it comes within the stop's grace.
        if (first && AwaitFirstRequest(ctx, serving))
          break;
        ctx->keep_alive = 0;
        return SOAP_OK;  // no request came: the connection closes without one
      case SoapServingThread::Awaited::TimedOut:
        ForgetLastBody(ctx);  // no request came: none was cut short
        ctx->errnum = 0;  // what the runtime's own receive reports then
        ctx->error = SOAP_EOF;
        return AnswerFault(ctx);
    }
    first = false;
    if (BeginRequest(ctx) != SOAP_OK) {
      if (CutOffByTheStop(ctx))
        return SOAP_OK;
      if (RefusedByHeader(ctx)) {
        ctx->keep_alive = 0;
        return SOAP_OK;  // answered already; nothing more is read
      }
      if (ctx->error != SOAP_STOP)
        return AnswerFault(ctx);
      soap_closesock(ctx);
      continue;  // answered already; the connection goes on while kept alive
    }
    if (PastTheStopsBound(ctx, serving))
      return SOAP_OK;
    if (Stopping(serving))
      ctx->keep_alive = 0;  // the answer says the connection closes
    if ((dispatch(ctx) != SOAP_OK || (ctx->fserveloop != nullptr && ctx->fserveloop(ctx) != SOAP_OK)) &&
        ctx->error != SOAP_OK && ctx->error != SOAP_STOP)
      return CutOffByTheStop(ctx) ? SOAP_OK : AnswerFault(ctx);
  } while (ctx->keep_alive != 0 && !Stopping(serving));
  return SOAP_OK;
}

}  // namespace

void SoapReadWholeBodies(struct soap* ctx)
{
  SoapMessageBody* body = BodyOf(ctx);
  if (body == nullptr || ctx->fparse == ParseHeader)
    return;
  body->runtime.parseHeader = ctx->fparse;
  body->runtime.parseHeaderLine = ctx->fparsehdr;
  body->runtime.receive = ctx->frecv;
  if (ctx->fpreparefinalrecv != EndOfMessage)
    body->runtime.finalReceive = ctx->fpreparefinalrecv;
  ctx->fparse = ParseHeader;
  ctx->fparsehdr = ParseHeaderLine;
  ctx->frecv = Receive;
  ctx->fpreparefinalrecv = EndOfMessage;
  ctx->fpoll = ClientStillThere;
}

void SoapBoundAnswers(struct soap* ctx)
{
  SoapMessageBody* body = BodyOf(ctx);
  if (body == nullptr || ctx->fparse == ParseAnswerHeader)
    return;
  body->runtime.parseHeader = ctx->fparse;
  body->runtime.parseHeaderLine = ctx->fparsehdr;
  body->runtime.receive = ctx->frecv;
  body->runtime.post = ctx->fpost;
  if (ctx->fpreparefinalrecv != EndOfMessage)
    body->runtime.finalReceive = ctx->fpreparefinalrecv;
  ctx->fparse = ParseAnswerHeader;
  ctx->fparsehdr = ParseAnswerHeaderLine;
  ctx->frecv = Receive;
  ctx->fpreparefinalrecv = EndOfMessage;
  ctx->fpost = Post;
  ctx->recv_maxlength = kSoapClientAnswerLimit;
}

void SoapBoundClientWaits(struct soap* ctx)
{
  SoapUserData* user = UserOf(ctx);
  if (user == nullptr || ctx->frecv == ReceiveFromClient)
    return;
  user->waits.receive = ctx->frecv;
  user->waits.send = ctx->fsend;
  ctx->frecv = ReceiveFromClient;
  ctx->fsend = SendToClient;
}

void SoapCloseAnswersWhileStopping(struct soap* ctx)
{
  SoapMessageBody* body = BodyOf(ctx);
  if (body == nullptr || ctx->fresponse == Respond)
    return;
  body->runtime.response = ctx->fresponse;
  ctx->fresponse = Respond;
}

int SoapServeConnection(struct soap* ctx, SoapRequestDispatcher dispatch)
{
  const int result = ServeRequests(ctx, dispatch);
  if (SoapFileTransfer* files = SoapFilesOf(ctx))
    files->EndRequest(false);  // what a failed request stored goes
  SoapResetInput(ctx);
  return result;
}

bool SoapPastTheStopsBound(struct soap* ctx)
{
  return PastTheStopsBound(ctx, ServingOf(ctx));
}
