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
#include <string>

namespace {

SoapRequestBody* BodyOf(struct soap* ctx)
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

// Answers a request that the server will not read on: a status line, a
// "Connection: close" header and a short client fault, written directly to
// the connection, since the runtime is still reading the request. The
// connection then ends.
void WriteRefusal(struct soap* ctx, int status, const char* reason, const std::string& fault, int level = 4)
{
  if (SoapRequestBody* body = BodyOf(ctx)) {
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
  SoapRequestBody* body = BodyOf(ctx);
  if (body == nullptr || body->parseHeaderLine == nullptr)
    return SOAP_OK;
  if (!IsRequestLine(ctx->msgbuf))
    body->notRequestLine = true;
  if (key != nullptr && soap_tag_cmp(key, "Content-Length") == 0)
    body->lengthGiven = true;
  if (key != nullptr && soap_tag_cmp(key, "Expect") == 0) {
    if (value != nullptr && soap_tag_cmp(value, "100-continue") == 0)
      body->continueAsked = true;
    return SOAP_OK;
  }
  return body->parseHeaderLine(ctx, key, value);
}

// Whether a request's header says a body follows: a method that carries
// one, with a length that is not 0 or without one (then it is read as it
// comes, as far as its envelope's end). A GET, or a POST whose
// Content-Length is 0, has none to wait for.
bool CarriesBody(const struct soap* ctx, const SoapRequestBody* body)
{
  const bool method =
      ctx->status == SOAP_POST || ctx->status == SOAP_POST_FILE || ctx->status == SOAP_PUT || ctx->status == SOAP_PATCH;
  return method && (ctx->length > 0 || !body->lengthGiven || (ctx->imode & SOAP_IO) == SOAP_IO_CHUNK);
}

// How the body of a message whose header the runtime has just parsed comes,
// and the runtime's own reading of it turned off: the body is read whole,
// decoded and prepared by the reader, which the runtime then reads as plain
// bytes. What the runtime read past the header goes to the reader.
SoapBodyReader::Framing TakeFraming(struct soap* ctx, std::string& buffered)
{
  SoapBodyReader::Framing framing;
  if ((ctx->imode & SOAP_IO) == SOAP_IO_CHUNK) {
    framing.kind = SoapBodyReader::Framing::Kind::Chunks;
  } else if (ctx->length > 0) {
    framing.kind = SoapBodyReader::Framing::Kind::Length;
    framing.length = ctx->length;
  }
  framing.coding = ctx->zlib_in;
  if (ctx->mime.boundary != nullptr) {
    framing.mime = true;
    framing.boundary = ctx->mime.boundary;
  }
  ctx->imode &= ~SOAP_IO;  // no chunks for the runtime to undo
  ctx->zlib_in = SOAP_ZLIB_NONE;  // nor anything to inflate
  if (ctx->buflen > ctx->bufidx)
    buffered.assign(ctx->buf + ctx->bufidx, ctx->buflen - ctx->bufidx);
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

// Reads a request's body whole once its header is taken (the header's bytes
// count toward the size limit): a body over the limit gets 413, chunks or
// compressed data that do not decode 400, an envelope whose shape is over
// the limits a client fault naming the element (logged at level 2); each
// closes the connection, and no operation runs. Otherwise the runtime reads
// the prepared body; a text that would change is noted for the service,
// which refuses the request once its token is judged (SoapRefuseNonUtf8).
int ReadRequestBody(struct soap* ctx, SoapRequestBody* body)
{
  std::string buffered;
  const SoapBodyReader::Framing framing = TakeFraming(ctx, buffered);
  // The bytes the runtime read past the header are received again from the
  // reader, and counted then.
  const uint64_t header = ctx->count > buffered.size() ? ctx->count - buffered.size() : 0;
  ctx->count = header;
  uint64_t budget = UINT64_MAX;
  if (ctx->recv_maxlength > 0)
    budget = ctx->recv_maxlength > header ? ctx->recv_maxlength - header : 0;
  const SoapBodyReader::Outcome outcome =
      body->reader.Read(ctx, body->receive, buffered, framing, budget, XmlLimitsOf(ctx, true));
  switch (outcome.result) {
    case SoapBodyReader::Result::Ready:
      body->textRefused = outcome.verdict;
      break;
    case SoapBodyReader::Result::TooLarge:
      return Refuse(ctx, 413, "Payload Too Large", kSoapFaultRequestTooLarge);
    case SoapBodyReader::Result::NotDecoded:
      return Refuse(ctx, 400, "Bad Request", kSoapFaultNotDecoded);
    case SoapBodyReader::Result::Refused:
      return Refuse(ctx, 500, "Internal Server Error", outcome.verdict.Fault(), 2);
  }
  ctx->length = body->reader.BodySize();  // the runtime reads the prepared body to its end
  return SOAP_OK;
}

// Around the runtime's parser of a request's header. A header line longer
// than the runtime takes, or a header that passes the size limit (with what
// came with it), is refused with 431; a request whose first line is no request line with 400,
// and one whose declared length (Content-Length) is over the context's size
// limit with 413, before the runtime allocates or reads a byte of the body.
// A request that is taken and asked for it gets its "100 Continue" now.
// Then its body is read whole (ReadRequestBody).
int ParseHeader(struct soap* ctx)
{
  SoapRequestBody* body = BodyOf(ctx);
  if (body == nullptr || body->parseHeader == nullptr)
    return SOAP_OK;
  body->continueAsked = false;
  body->notRequestLine = false;
  body->lengthGiven = false;
  const int result = body->parseHeader(ctx);
  if (result == SOAP_HDR)
    return Refuse(ctx, 431, "Request Header Fields Too Large", kSoapFaultHeaderLineTooLong);
  // The runtime stops receiving once the size limit is passed, and takes
  // what it parsed by then for the whole header.
  if (ctx->recv_maxlength > 0 && ctx->count > ctx->recv_maxlength)
    return Refuse(ctx, 431, "Request Header Fields Too Large", kSoapFaultHeaderTooLarge);
  // A connection that ends before a first line has none to judge.
  if (body->notRequestLine || (result != SOAP_EOF && !IsRequestLine(ctx->msgbuf)))
    return Refuse(ctx, 400, "Bad Request", kSoapFaultNotRequest);
  if (ctx->recv_maxlength > 0 && ctx->length > ctx->recv_maxlength)
    return Refuse(ctx, 413, "Payload Too Large", kSoapFaultRequestTooLarge);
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
// body is read whole and prepared as a request's is; an answer whose body
// passes the limit ends the call the same way, one that does not decode or
// whose envelope is refused ends it with the runtime's code for that
// (logged at level 2, naming the element).
int ParseAnswerHeader(struct soap* ctx)
{
  SoapRequestBody* body = BodyOf(ctx);
  if (body == nullptr || body->parseHeader == nullptr)
    return SOAP_OK;
  const int result = body->parseHeader(ctx);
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
  if (result != SOAP_OK || body->receive == nullptr)
    return result;
  std::string buffered;
  const SoapBodyReader::Framing framing = TakeFraming(ctx, buffered);
  const SoapBodyReader::Outcome outcome =
      body->reader.Read(ctx, body->receive, buffered, framing,
                        ctx->recv_maxlength > 0 ? ctx->recv_maxlength : UINT64_MAX, XmlLimitsOf(ctx, false));
  switch (outcome.result) {
    case SoapBodyReader::Result::Ready:
      if (outcome.verdict.Taken()) {
        ctx->length = body->reader.BodySize();
        return SOAP_OK;
      }
      break;
    case SoapBodyReader::Result::TooLarge:
      FCLOG(2,
            "SOAP answer from " << ctx->host << ":" << ctx->port << " refused: its body passes the limit of "
                                << ctx->recv_maxlength << " bytes");
      return refuse(SOAP_EOM);
    case SoapBodyReader::Result::NotDecoded:
      FCLOG(2, "SOAP answer from " << ctx->host << ":" << ctx->port << " refused: " << kSoapFaultNotDecoded);
      return refuse(SOAP_ZLIB_ERROR);
    case SoapBodyReader::Result::Refused:
      break;
  }
  FCLOG(2, "SOAP answer from " << ctx->host << ":" << ctx->port << " refused: " << outcome.verdict.Fault());
  return refuse(outcome.verdict.refusal == SoapXmlRefusal::Text        ? SOAP_UTF_ERROR
                    : outcome.verdict.refusal == SoapXmlRefusal::Level ? SOAP_LEVEL
                                                                       : SOAP_OCCURS);
}

// Before a client sends a request: the last answer's body is over, so the
// next answer is read from the connection.
int Post(struct soap* ctx, const char* endpoint, const char* host, int port, const char* path, const char* action,
         ULONG64 count)
{
  SoapRequestBody* body = BodyOf(ctx);
  if (body == nullptr || body->post == nullptr)
    return SOAP_HTTP_ERROR;
  body->reader.Reset();
  body->textRefused = SoapXmlVerdict{};
  body->cutShort = false;
  return body->post(ctx, endpoint, host, port, path, action, count);
}

// What the runtime receives: the prepared body of the message being read,
// else what was read past the last body, else the connection's bytes. Past
// the body's end the runtime sees the end of its input, and the body is
// marked as cut short.
size_t Receive(struct soap* ctx, char* buffer, size_t size)
{
  SoapRequestBody* body = BodyOf(ctx);
  if (body == nullptr || body->receive == nullptr)
    return 0;
  bool pastEnd = false;
  const size_t received = body->reader.Serve(ctx, body->receive, buffer, size, pastEnd);
  if (pastEnd)
    body->cutShort = true;
  return received;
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
  const SoapRequestBody* body = BodyOf(ctx);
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
  if (SoapRequestBody* body = BodyOf(ctx)) {
    body->reader.EndBody();  // what was read past it stays for the next request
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
  const SoapRequestBody* body = BodyOf(ctx);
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
  SoapRequestBody* body = BodyOf(ctx);
  if (body == nullptr || body->response == nullptr)
    return SOAP_HTTP_ERROR;
  if (Stopping(ServingOf(ctx)))
    ctx->keep_alive = 0;
  return body->response(ctx, status, count);
}

// The receive time-out of a context in milliseconds (negative: none).
int ReceiveTimeoutMs(const struct soap* ctx)
{
  if (ctx->recv_timeout > 0)
    return ctx->recv_timeout >= INT_MAX / 1000 ? INT_MAX : ctx->recv_timeout * 1000;
  if (ctx->recv_timeout < 0)
    return std::max(1, -(ctx->recv_timeout / 1000));
  return -1;
}

// Before a request is read: waits, within the receive time-out, until its
// first bytes are there or the server stops. Bytes the context or its TLS
// session holds already need no wait, nor does input that is no socket.
SoapServingThread::Awaited AwaitRequest(struct soap* ctx, const SoapServingThread* serving)
{
  const SoapRequestBody* body = BodyOf(ctx);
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

// The runtime's request loop, as its generated soap_serve runs it, except
// that every failed request but a real stop gets its fault, and that a
// stopping server reads no further request: the one it reads or answers
// when the stop comes is answered (or, on a connection that has sent none
// yet, the first one that comes within the stop's grace), and the
// connection closes.
int ServeRequests(struct soap* ctx, SoapRequestDispatcher dispatch)
{
  const SoapServingThread* serving = ServingOf(ctx);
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
      if (RefusedByHeader(ctx)) {
        ctx->keep_alive = 0;
        return SOAP_OK;  // answered already; nothing more is read
      }
      if (ctx->error != SOAP_STOP)
        return AnswerFault(ctx);
      soap_closesock(ctx);
      continue;  // answered already; the connection goes on while kept alive
    }
    if (Stopping(serving))
      ctx->keep_alive = 0;  // the answer says the connection closes
    if ((dispatch(ctx) != SOAP_OK || (ctx->fserveloop != nullptr && ctx->fserveloop(ctx) != SOAP_OK)) &&
        ctx->error != SOAP_OK && ctx->error != SOAP_STOP)
      return AnswerFault(ctx);
  } while (ctx->keep_alive != 0 && !Stopping(serving));
  return SOAP_OK;
}

}  // namespace

void SoapBoundBodyReads(struct soap* ctx)
{
  SoapRequestBody* body = BodyOf(ctx);
  if (body == nullptr || ctx->fparse == ParseHeader)
    return;
  body->parseHeader = ctx->fparse;
  body->parseHeaderLine = ctx->fparsehdr;
  body->receive = ctx->frecv;
  ctx->fparse = ParseHeader;
  ctx->fparsehdr = ParseHeaderLine;
  ctx->frecv = Receive;
}

void SoapBoundAnswers(struct soap* ctx)
{
  SoapRequestBody* body = BodyOf(ctx);
  if (body == nullptr || ctx->fparse == ParseAnswerHeader)
    return;
  body->parseHeader = ctx->fparse;
  body->receive = ctx->frecv;
  body->post = ctx->fpost;
  ctx->fparse = ParseAnswerHeader;
  ctx->frecv = Receive;
  ctx->fpost = Post;
  ctx->recv_maxlength = kSoapClientAnswerLimit;
}

void SoapCloseAnswersWhileStopping(struct soap* ctx)
{
  SoapRequestBody* body = BodyOf(ctx);
  if (body == nullptr || ctx->fresponse == Respond)
    return;
  body->response = ctx->fresponse;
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
