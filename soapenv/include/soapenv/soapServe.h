// Serving the requests of one connection, as both SOAP services do: the
// runtime's request loop with these changes, so that every request that reaches
// the server is answered at once rather than after the receive time-out.
//
// - A request's body is read whole once its header is taken, before the
//   runtime's XML reader sees any of it (SoapBodyReader): its chunks and
//   its gzip or deflate coding are undone, it is bounded by the size limit
//   (the header's bytes counted in), and its envelope's texts and shape are
//   judged and prepared (SoapPrepareXmlText). The runtime then reads the
//   prepared body, so reads stop where the body ends instead of waiting for
//   bytes that never come.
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
//   with a client fault, and its connection closes. So does one whose
//   Content-Length is no length (not decimal digits: "-1") or whose
//   Content-Length lines differ, with 400, and one whose transfer coding is
//   not chunked alone (the runtime would read "gzip, chunked" as plain
//   bytes), with 501 naming it. "Expect: 100-continue"
//   (as the runtime reads it) is answered only for a request that is taken,
//   once its header has ended.
// - A body without a declared length (chunks, or a compressed body that
//   inflates) that passes the size limit gets 413 too; chunks or compressed
//   data that do not decode get 400 (a chunk-size line that is not one
//   alone, a chunk line or the trailer past its limit, bytes after the
//   compressed data, a compressed stream without its end); an envelope
//   whose shape passes the limits, whose markup could be read in another
//   way, or that is not the part the runtime would take gets a client fault
//   naming the element or the construct (HTTP 500, logged at level 2); one
//   with a text that would change is refused once its token is judged
//   (SoapRefuseTextsNotCarried). A header line longer than the runtime takes (8,192
//   bytes with its line end), or a header that alone passes the size limit,
//   gets 431; a first line longer than it takes (2,048 bytes with its line
//   end), or a target whose URL with its host passes 1 KiB, 414 (431 when
//   the Host line alone passes it); a content
//   coding other than gzip (or x-gzip), deflate or identity, or more than
//   one, 415 naming it. Each closes the connection without an operation
//   run.
// - A body that did not come whole (short of its declared length, or of
//   its last chunk and trailer, when the client closes, stays silent past
//   the receive time-out or is cut off by the stop's bound) is never
//   applied: its connection closes without an answer (logged at level 4).
// - The size limit applies to a request's bytes as they came: the
//   prepared body, which the runtime reads and counts, may be longer (a
//   '>' is written as "&gt;"), and the limit is lifted for it.
// Every other failed request gets the runtime's own fault, as before, also
// when the client has closed its sending side after its request (it still
// reads: only a connection with an error, or closed both ways, is taken
// for gone).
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
// The fault strings of a request refused by its header's size (431): one
// line longer than the runtime takes, or a header that alone passes the
// size limit; and of a body whose chunks or compressed data do not decode
// (400).
constexpr const char* kSoapFaultHeaderLineTooLong = "Request header line is longer than the server takes";
constexpr const char* kSoapFaultHeaderTooLarge = "Request header is larger than the server takes";
constexpr const char* kSoapFaultRequestNotDecoded = "Request body's chunks or compressed data do not decode";
// The fault string of a request whose first line or target is longer than
// the runtime takes (414), and the start of one whose content coding is not
// taken (415), which the coding follows as the header names it.
constexpr const char* kSoapFaultRequestLineTooLong = "Request line is longer than the server takes";
constexpr const char* kSoapFaultCodingNotTaken = "Request body's content coding is not taken: ";
// The fault string of a request whose Host line leaves its URL no room
// (431); the starts of those of a request whose Content-Length is no
// length, or whose Content-Length lines differ (400), and of one whose
// transfer coding is not chunked alone (501), each followed by the values
// as the header names them.
constexpr const char* kSoapFaultHostLineTooLong = "Request header's Host line is longer than the server takes";
constexpr const char* kSoapFaultLengthNotNumber = "Request's Content-Length is not a length: ";
constexpr const char* kSoapFaultLengthsDiffer = "Request's Content-Length lines differ: ";
constexpr const char* kSoapFaultTransferCodingNotTaken = "Request body's transfer coding is not taken: ";

// Serves the requests of one accepted connection (or input stream) on a
// context prepared by SoapPrepareServing: until the peer closes, the
// connection is not kept alive, the keep-alive count is used up, a request
// fails or the server stops (on a context whose user names its serving
// thread: a request read or answered when the stop comes is answered, so is
// the first request of a connection that has sent none yet when it comes
// within the stop's grace, each when it is complete and reaches its
// operation within the stop's bound (SoapBoundClientWaits; past it the
// request is closed without an answer, logged, and not applied), a wait for
// a further request ends at once, and no further request is read).
// Then the files of an unfinished request go and unread input is
// forgotten; the context still holds the last request's fault for a log
// line, and SoapEndConnection frees it and closes the connection. Returns
// the runtime's result of the last request.
int SoapServeConnection(struct soap* ctx, SoapRequestDispatcher dispatch);

// For a request read whole on a serving context, as it reaches its
// operation: true, with a log line, once its server's stop's bound has
// passed (one that waited for the operations before it to end). The
// request is then not applied and its connection closes without an answer
// (it is not kept alive). False on a context without a serving thread.
bool SoapPastTheStopsBound(struct soap* ctx);

// Makes each request header on a serving context judged when it ends (a
// request line, a length within the size limit, "100 Continue" held back
// until then) and each request body read whole and prepared before the
// runtime reads it; a fault goes to a client that closed only its sending
// side. The context's user must be a SoapUserData, whose body record keeps
// the runtime's own header parsers and receive function; a second call on
// the same context changes nothing.
void SoapReadWholeBodies(struct soap* ctx);

// The largest answer body a client context takes: an answer whose header
// claims more is refused before a byte of its body is read or room for it
// is made (the runtime would otherwise allocate what the header claims).
inline constexpr uint64_t kSoapClientAnswerLimit = uint64_t(64) << 20;

// Makes each answer header on a client context judged when it ends: a
// declared length (Content-Length) over kSoapClientAnswerLimit ends the
// call with an error (logged) and the connection, so does a content coding
// a request could not have (SOAP_ZLIB_ERROR). Each answer body is then
// read whole and prepared as a request's is (the limit applies to its
// bytes as they came, not to the prepared body): one that passes the limit ends
// the call with SOAP_EOM, one that did not come whole with SOAP_EOF, one
// that does not decode with SOAP_ZLIB_ERROR,
// one whose envelope is refused with SOAP_UTF_ERROR (a text), SOAP_LEVEL
// (nested too deep), SOAP_OCCURS (too many attributes) or
// SOAP_SYNTAX_ERROR (its markup, or its place in an attachment message),
// each logged at level 2 naming the server and the element. The context's
// user must be a SoapUserData, whose body record keeps the runtime's own
// header parser and receive function; a second call on the same context
// changes nothing.
void SoapBoundAnswers(struct soap* ctx);

// Makes the waits for the client on a serving context (for the bytes of a
// request, and for room for the bytes of an answer) end as its server's stop
// bounds them: the stop wakes them, and none lasts past the stop's bound
// (SoapServerSettings::stopFinishMs), whatever the time-outs allow. What
// the bound cuts off ends the connection without a further word: a request
// not read whole by then is not answered and never reaches its operation.
// Call it before SoapReadWholeBodies, whose reads it then serves. The
// context's user must be a SoapUserData; a second call changes nothing.
void SoapBoundClientWaits(struct soap* ctx);

// Makes every answer written on a serving context once its server is
// stopping say that the connection closes (Connection: close), also the
// answer of an operation that was running when the stop came. The context's
// user must be a SoapUserData, whose body record keeps the runtime's own
// writer of the answer's header; a second call changes nothing.
void SoapCloseAnswersWhileStopping(struct soap* ctx);
