// Serving the requests of one connection, as both SOAP services do: the
// runtime's request loop with three changes, so that every request that reaches
// the server is answered at once rather than after the receive time-out.
//
// - Reads of a request body stop where its declared length (Content-Length)
//   ends, instead of waiting for bytes that never come.
// - A request the runtime cannot take as SOAP at all (a body that is not XML,
//   or whose first element is no envelope) ends the runtime's first step
//   with a code meaning "send nothing" (the HTTP method's code); a body that
//   ends inside its envelope ends it as a closed connection would. Both are
//   answered with a client fault and their connection closed, where the
//   runtime would send nothing and, on a kept-alive connection, wait for a
//   next request.
// - A request is judged when its header ends, before the runtime allocates
//   or reads any of its body: one whose first line is no request line (a
//   method, a target that is a path, an absolute URL or "*", and HTTP/1.0 or
//   HTTP/1.1; the runtime would take a status line, or a line whose target
//   is a number, for an answer and read the body it claims) gets 400, one
//   whose declared length is over the context's size limit gets 413, each
//   with a client fault, and its connection closes. "Expect: 100-continue"
//   (as the runtime reads it) is answered only for a request that is taken,
//   once its header has ended.
// - A body without a declared length (chunks, or a compressed body that
//   inflates) that passes the size limit gets 413 too, where the runtime
//   would end the read as if the peer had gone and answer nothing; both are
//   logged alike.
// Every other failed request gets the runtime's own fault, as before.
#pragma once

#include <cstdint>

#include <stdsoap2.h>

// The service's dispatcher of one parsed request (its generated
// soap_serve_request).
using SoapRequestDispatcher = int (*)(struct soap*);

// The fault strings of a request that is no SOAP envelope and of one whose
// body ends before its envelope does.
constexpr const char* kSoapFaultNotEnvelope = "Request is not a SOAP envelope";
constexpr const char* kSoapFaultBodyCutShort = "Request body ends inside its envelope";
// The fault strings of a request refused by its header: a first line that
// is no HTTP request line (400), a declared length over the size limit, or a
// body that passes it (413).
constexpr const char* kSoapFaultNotRequest = "Request line is not an HTTP request";
constexpr const char* kSoapFaultRequestTooLarge = "Request is larger than the server takes";

// Serves the requests of one accepted connection (or input stream) on a
// context prepared by SoapPrepareServing: until the peer closes, the
// connection is not kept alive, the keep-alive count is used up, a request
// fails or the server stops (on a context whose user names its serving
// thread: a request read or answered when the stop comes is answered, so is
// the first request of a connection that has sent none yet when it comes
// within the stop's grace, each when it is complete within the stop's bound
// (SoapBoundClientWaits), a wait for a further request ends at once, and
// no further request is read).
// Then the files of an unfinished request go and unread input is
// forgotten; the context still holds the last request's fault for a log
// line, and SoapEndConnection frees it and closes the connection. Returns
// the runtime's result of the last request.
int SoapServeConnection(struct soap* ctx, SoapRequestDispatcher dispatch);

// Makes each request header on a serving context judged when it ends (a
// request line, a length within the size limit, "100 Continue" held back
// until then) and the reads of each request body stop at its declared
// length. The context's user must be a SoapUserData, whose body record keeps
// the runtime's own header parsers and receive function; a second call on
// the same context changes nothing.
void SoapBoundBodyReads(struct soap* ctx);

// The largest answer body a client context takes: an answer whose header
// claims more is refused before a byte of its body is read or room for it
// is made (the runtime would otherwise allocate what the header claims).
inline constexpr uint64_t kSoapClientAnswerLimit = uint64_t(64) << 20;

// Makes each answer header on a client context judged when it ends: a
// declared length (Content-Length) over kSoapClientAnswerLimit ends the
// call with an error (logged) and the connection. The context's user must
// be a SoapUserData, whose body record keeps the runtime's own header
// parser; a second call on the same context changes nothing.
void SoapBoundAnswers(struct soap* ctx);

// Makes the waits for the client on a serving context (for the bytes of a
// request, and for room for the bytes of an answer) end as its server's stop
// bounds them: the stop wakes them, and none lasts past the stop's bound
// (SoapServerSettings::stopFinishMs), whatever the time-outs allow. What
// the bound cuts off ends the connection without a further word: a request
// not read whole by then is not answered and never reaches its operation.
// Call it before SoapBoundBodyReads, whose reads it then serves. The
// context's user must be a SoapUserData; a second call changes nothing.
void SoapBoundClientWaits(struct soap* ctx);

// Makes every answer written on a serving context once its server is
// stopping say that the connection closes (Connection: close), also the
// answer of an operation that was running when the stop came. The context's
// user must be a SoapUserData, whose body record keeps the runtime's own
// writer of the answer's header; a second call changes nothing.
void SoapCloseAnswersWhileStopping(struct soap* ctx);
