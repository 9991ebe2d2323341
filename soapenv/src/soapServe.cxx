#include <soapenv/soapServe.h>

#include <soapenv/soapFiles.h>
#include <soapenv/soapSupport.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace {

SoapRequestBody* BodyOf(struct soap* ctx)
{
  auto* user = static_cast<SoapUserData*>(ctx->user);
  return user != nullptr ? &user->body : nullptr;
}

// After the runtime has parsed a request's header: the body bytes still to
// come are those of the declared length not already in the input buffer.
int ParseHeader(struct soap* ctx)
{
  SoapRequestBody* body = BodyOf(ctx);
  if (body == nullptr || body->parseHeader == nullptr)
    return SOAP_OK;
  const int result = body->parseHeader(ctx);
  body->bounded = result == SOAP_OK && ctx->length > 0 && (ctx->imode & SOAP_IO) != SOAP_IO_CHUNK;
  if (body->bounded) {
    const uint64_t buffered = ctx->buflen > ctx->bufidx ? ctx->buflen - ctx->bufidx : 0;
    body->left = ctx->length > buffered ? ctx->length - buffered : 0;
  }
  return result;
}

// Receives no further than the end of a bounded body: past it the runtime
// sees the end of its input, and the body is marked as cut short.
size_t Receive(struct soap* ctx, char* buffer, size_t size)
{
  SoapRequestBody* body = BodyOf(ctx);
  if (body == nullptr || body->receive == nullptr)
    return 0;
  if (!body->bounded)
    return body->receive(ctx, buffer, size);
  if (body->left == 0) {
    body->cutShort = true;
    return 0;
  }
  const size_t received = body->receive(ctx, buffer, static_cast<size_t>(std::min<uint64_t>(size, body->left)));
  body->left -= received;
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

// Answers a failed request with its fault and ends the connection.
int AnswerFault(struct soap* ctx)
{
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
    body->bounded = false;  // until the next request's header says otherwise
    body->cutShort = false;
  }
}

// Reads a request up to its body's first element (what the runtime's
// soap_begin_serve does, without its fault handling).
int BeginRequest(struct soap* ctx)
{
  ForgetLastBody(ctx);
  soap_begin(ctx);
  if (soap_begin_recv(ctx) != SOAP_OK || soap_envelope_begin_in(ctx) != SOAP_OK || soap_recv_header(ctx) != SOAP_OK ||
      soap_body_begin_in(ctx) != SOAP_OK)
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
  if (serving == nullptr || !soap_valid_socket(ctx->socket) || ctx->bufidx < ctx->buflen || ctx->ahead != 0 ||
      (ctx->ssl != nullptr && SSL_has_pending(ctx->ssl) != 0))
    return SoapServingThread::Awaited::Readable;
  return serving->AwaitReadable(ctx->socket, ReceiveTimeoutMs(ctx));
}

// The runtime's request loop, as its generated soap_serve runs it, except
// that every failed request but a real stop gets its fault, and that a
// stopping server reads no further request: the one it reads or answers
// when the stop comes is answered, and the connection closes.
int ServeRequests(struct soap* ctx, SoapRequestDispatcher dispatch)
{
  const SoapServingThread* serving = ServingOf(ctx);
  ctx->keep_alive = ctx->max_keep_alive + 1;
  do {
    if (ctx->keep_alive > 0 && ctx->max_keep_alive > 0)
      ctx->keep_alive--;
    switch (AwaitRequest(ctx, serving)) {
      case SoapServingThread::Awaited::Readable:
        break;
      case SoapServingThread::Awaited::Stopping:
        ctx->keep_alive = 0;
        return SOAP_OK;  // no request came: the connection closes without one
      case SoapServingThread::Awaited::TimedOut:
        ForgetLastBody(ctx);  // no request came: none was cut short
        ctx->errnum = 0;  // what the runtime's own receive reports then
        ctx->error = SOAP_EOF;
        return AnswerFault(ctx);
    }
    if (BeginRequest(ctx) != SOAP_OK) {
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
  body->receive = ctx->frecv;
  ctx->fparse = ParseHeader;
  ctx->frecv = Receive;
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
