// What the SOAP clients and servers of this system share around the gSOAP
// runtime: context preparation, time-outs and resource limits, the accept
// back-off, fault mapping, endpoints, peer addresses and token comparison.
#pragma once

#include <stdsoap2.h>

#include <basekit/fcThread.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// Makes a freshly initialised context safe to use in this process: sends and
// receives never raise SIGPIPE (MSG_NOSIGNAL), and since OpenSSL's writes
// bypass that flag, SIGPIPE is ignored once for the whole process while it
// is still at its default action. The context never falls back to the
// process's standard input and output: the runtime reads and writes them
// whenever it has no connection (an endpoint without a host, a connection
// that is gone), and after this such a read or write fails at once, so a
// call ends with the end-of-file result (-1 for the clients' methods).
// Strings are read and written as UTF-8 (each received character as its
// UTF-8 bytes, each byte of a sent string as it is), in every client's and
// server's context: the caller sends only well-formed UTF-8.
void SoapPrepareContext(struct soap* ctx);

// The runtime's time-out value for a number of milliseconds: whole seconds
// stay seconds, anything else is given in microseconds (negative); 0 or less
// means no time-out.
int SoapTimeout(int milliseconds);

// Time-outs of a client context, in milliseconds.
struct SoapClientTimeouts {
  int connectMs;
  int sendMs;
  int recvMs;
};
void SoapApplyClientTimeouts(struct soap* ctx, const SoapClientTimeouts& timeouts);

// Limits of a serving context. A request larger than recvMaxLength, one that
// nests deeper than maxLevel, or one whose whole transfer takes longer than
// transferTimeoutMs is refused, so no single client can hold a serving
// thread or its memory for long. serveThreads connections are read and
// answered at once; more wait in the listen backlog.
struct SoapServerSettings {
  int serveThreads = 8;
  int acceptTimeoutMs = 1000;
  int recvTimeoutMs = 10000;
  int sendTimeoutMs = 10000;
  int transferTimeoutMs = 10000;  // counted in whole seconds (rounded up)
  uint64_t recvMaxLength = 1u << 20;
  unsigned maxLevel = 32;
  int maxKeepAlive = 100;  // requests on one kept-alive connection
  int backlog = 100;
  int backoffFirstMs = 10;  // pause after the first failed accept
  int backoffMaxMs = 1000;  // longest pause between failing accepts
  // Makes the descriptor through which a stop wakes the serving threads'
  // waits for a request (null: an eventfd). Without one (it returns -1, as
  // when the eventfd cannot be made) those waits look at the stop every
  // stopPollMs.
  std::function<int()> makeStopWake;
  int stopPollMs = 200;
  // A stopping server still answers what was accepted before the stop: it
  // takes the connections waiting in the listen backlog (at most backlog of
  // them), and waits, for at most this long after the stop, for the first
  // request of each connection that has sent none yet.
  int stopGraceMs = 1000;
  // ... and no longer than stopGraceMs + stopFinishMs after the stop for any
  // client: a wait for the rest of a request (on a serving thread or in the
  // backlog) or for a client to take an answer's bytes ends then, whatever
  // the time-outs above allow. A request that has not reached its operation
  // by then (not complete, or complete but still waiting in the backlog or
  // for the operations before it to end) is closed without an answer and
  // never reaches it; bytes already there are
  // still read, and an answer's bytes still sent.
  int stopFinishMs = 1000;
};
void SoapApplyServerSettings(struct soap* ctx, const SoapServerSettings& settings);

// Forgets what is left in the input buffer of a refused request, so the next
// connection starts reading afresh.
void SoapResetInput(struct soap* ctx);

// Frees everything a context holds and initialises it afresh, prepared as
// SoapPrepareContext prepares a new one.
void SoapReinitialise(struct soap* ctx);

// The port a listening socket is bound to, or 0.
int SoapBoundPort(SOAP_SOCKET socket);

// Answers a failed operation: a receiver fault whose string is the status in
// decimal. Returns the runtime's result.
int SoapStatusFault(struct soap* ctx, int status);

// Paces accept attempts that fail at once (descriptors exhausted and the
// like): each failure doubles the pause up to a maximum, a success resets
// it. A pause ends early when the server is told to stop.
class SoapAcceptBackoff {
 public:
  SoapAcceptBackoff(int firstMs, int maxMs) : m_firstMs(firstMs), m_maxMs(maxMs) {}
  SoapAcceptBackoff(const SoapAcceptBackoff&) = delete;
  SoapAcceptBackoff& operator=(const SoapAcceptBackoff&) = delete;

  // Waits the next pause, or until stop is non-zero and Wake was called.
  void Pause(const std::atomic<int>& stop);
  void Reset() { m_nextMs = 0; }
  // Wakes a running pause (after the stop flag was set).
  void Wake();
  // Length of the pause the next failure waits, in milliseconds.
  int NextPauseMs() const;

 private:
  const int m_firstMs;
  const int m_maxMs;
  int m_nextMs = 0;  // used by one thread at a time: the one whose turn it is to accept
  TsaMutex m_lock;
  std::condition_variable m_wake;
};

// After a connection was served: frees the memory of its requests, forgets
// unread input and closes it.
void SoapEndConnection(struct soap* ctx);

// The first serving thread of a SOAP server, with the stop flag all its
// threads see, the wake that ends their waits for a request when it is set,
// and the accept back-off of the thread whose turn it is to accept. The
// server binds its context and calls Bound, then Start runs its loop, which
// calls Accept until it answers Stopping and Finish at the end.
class SoapServingThread {
 public:
  enum class Accepted { Connection, TimedOut, Failed, Stopping };
  enum class Awaited { Readable, TimedOut, Stopping };
  // How a wait for a client's bytes, or for room for an answer's, ended.
  enum class ClientWait { Ready, TimedOut, StopBoundPassed };

  explicit SoapServingThread(const SoapServerSettings& settings);
  ~SoapServingThread();
  SoapServingThread(const SoapServingThread&) = delete;
  SoapServingThread& operator=(const SoapServingThread&) = delete;

  // For a context just bound to master, before any thread of the server
  // starts: records the port, clears the stop flag and its wake and resets
  // the back-off.
  void Bound(SOAP_SOCKET master);
  // Starts routine(argument) on the thread; false (logged) when the thread
  // does not start.
  bool Start(FCThread::Routine routine, void* argument);
  // Asks the loop to end; it sees the request at its next accept time-out,
  // or at once during a back-off pause. Every AwaitReadable ends at once
  // (within stopPollMs where the wake-up could not be made).
  void Stop();
  // Waits until the thread has ended (not on the thread itself).
  void Wait() { m_thread.Wait(); }
  bool HasThread() const { return m_thread.HasThread(); }
  int Port() const { return m_port.load(); }
  bool Stopping() const { return m_stop.load() != 0; }

  // One accept on the bound context (or a copy of it), by one thread at a
  // time. A connection accepted as the stop comes is served: its client
  // was accepted before the listening socket closes.
  Accepted Accept(struct soap* ctx);
  // Once stopping, by the one thread that holds the turn: takes a
  // connection already waiting in the listen backlog, without waiting for
  // one; Stopping when none waits.
  Accepted AcceptWaiting(struct soap* ctx);
  // Once stopping: what is left of the stop's grace (stopGraceMs after the
  // stop), in milliseconds, at least 0.
  int GraceLeftMs() const;
  // Once stopping: what is left of the stop's bound (stopGraceMs +
  // stopFinishMs after the stop), in milliseconds, at least 0.
  int64_t StopBoundLeftMs() const;
  // After a failed accept: the next pause of the back-off.
  void PauseAfterFailure() { m_backoff.Pause(m_stop); }
  // On any serving thread: waits until socket has something to read (bytes,
  // its end or an error), the stop is asked for, or timeoutMs pass (negative:
  // no bound). Something to read wins over the stop.
  Awaited AwaitReadable(SOAP_SOCKET socket, int timeoutMs) const;
  // On any serving thread, in the middle of a request or an answer: waits
  // until socket is ready for events (POLLIN or POLLOUT; or has an error),
  // timeoutMs pass (negative: no bound) or, once stopping, the stop's bound
  // passes (stopGraceMs + stopFinishMs after the stop), whichever comes
  // first. The stop wakes the wait to shorten it; ready wins over both.
  ClientWait AwaitClient(SOAP_SOCKET socket, short events, int timeoutMs) const;
  // At the end of the loop: frees the context and closes its socket.
  void Finish(struct soap* ctx);

 private:
  // Once stopping: when the stop's bound passes (steady clock, ms).
  int64_t StopBoundAtMs() const;

  FCThread m_thread;
  std::atomic<int> m_stop{0};
  std::atomic<int64_t> m_stopAtMs{0};  // steady clock, when the stop came
  std::atomic<int> m_port{0};
  // Readable from Stop until Bound: wakes every AwaitReadable at once (-1
  // when it could not be made: the waits then look at m_stop every
  // m_stopPollMs).
  const int m_wakeFd;
  const int m_stopPollMs;
  const int m_stopGraceMs;
  const int m_stopFinishMs;
  SoapAcceptBackoff m_backoff;
};

// True for every result with which the runtime reports a received fault.
bool SoapIsReceivedFault(int result);

// True when a failed call's result is the service's own answer: a received
// fault, or an HTTP client-error status (4xx: the request was refused as it
// was sent) without one. False for every other failure: no connection, a
// connection that ended or timed out before an answer, a TLS failure, an
// answer that could not be read, and any other HTTP status without a fault
// (a 5xx or 3xx comes as readily from a proxy, a gateway or a server that
// is restarting as from the service, and a 2xx without an envelope is no
// answer): then the service may or may not have carried the request out.
bool SoapPeerAnswered(int result);

// True when a failed call's result is an HTTP status the answer carried
// without a fault (100 to 599).
bool SoapIsHttpStatus(int result);

// The status a received fault carries: its string read as a decimal integer.
// A fault without a string, or whose string holds no number other than 0,
// gives noStatus, so a fault is never taken for success.
int SoapFaultStatus(struct soap* ctx, int noStatus);

// The fault string and detail of the context for a log line (redacted), with
// "no explicit fault string" and "no details" for absent parts.
std::string SoapFaultStringText(struct soap* ctx);
std::string SoapFaultDetailText(struct soap* ctx);

// Copies a text (an endpoint, a version) into a caller's buffer; one that does not fit
// (with its terminator) is refused and the buffer left empty.
bool SoapCopyText(char* buffer, size_t size, const char* endpoint);

// The scheme ("http", "https") and host of a URL; false when it has none.
bool SoapEndpointParts(const char* endpoint, std::string& scheme, std::string& host);

// Why a client cannot call an endpoint, in words to follow it ("names no
// host", "holds a blank or a control character"), or empty when it can. The
// endpoint is read as the runtime reads it for each call, with a scheme
// ("http://host:port/path") or without ("host:port"): without a host the
// runtime would make no connection at all. A blank or control character
// anywhere is refused too, since the runtime reads a blank as the start of
// another endpoint, tried when the first cannot be reached. ctx is the
// client's context, on which the runtime reads it (the endpoint of its last
// call is forgotten).
std::string SoapEndpointRefusal(struct soap* ctx, const char* endpoint);

// The peer of the current connection as text: dotted for IPv4 (also when
// mapped into IPv6), else the IPv6 form.
std::string SoapPeerAddress(const struct soap* ctx);

// Compares a received token with the expected one in time independent of
// where they differ and of their lengths; a null token compares as empty.
bool SoapTokenEquals(const std::string& expected, const char* given);

// Overwrites a secret before its memory is released.
void SoapWipe(std::string& secret);
