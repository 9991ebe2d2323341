/*
 * Carries a gSOAP context through its life for clients and servers: prepares it, applies timeouts
 * and limits, clears it between connections, and reads faults, endpoints, peer addresses and
 * tokens. The serving thread's part is built around a stop. Bound() clears the former stop before
 * threads wait. Stop() then records the moment, sets the flag and wakes both the backoff pause and
 * the polls, which watch an eventfd beside the socket. The time still allowed to running
 * connections is worked out from that one moment, and Finish() closes the context once they have
 * ended.
 */
#include <soapenv/soapSupport.h>

#include <soapenv/soapFiles.h>

#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>
#include <ptlib/tsamutex.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Steady time does not jump when the wall clock is set, so a stop moment kept in milliseconds
// stays comparable with later readings.
int64_t SteadyMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::once_flag g_sigpipeOnce;

// Writing to a socket the peer has closed raises SIGPIPE, whose default action ends the process;
// once ignored, the write fails with an error instead. The handling belongs to the whole process,
// hence the single run.
void IgnoreSigpipeWhileDefault()
{
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) != 0)
    return;
  // With SA_SIGINFO the handler is in the other member, so sa_handler alone would not show that
  // one is installed.
  if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0)
    return;  // the program chose its own handling
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

// Without a connection the runtime reads and writes the context's two
// descriptors instead, the process's standard input and output as it sets
// them: a call whose endpoint it reads no host from, or whose connection is
// gone, would write its request, access token included, to the screen and
// read the keyboard as its answer. No descriptor at all makes such a read or
// write fail at once.
void UseNoStandardStreams(struct soap* ctx)
{
  if (ctx == nullptr)
    return;
  ctx->recvfd = -1;
  ctx->sendfd = -1;
}

// The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative and
// pass for control characters.
bool BlankOrControl(char c)
{
  return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
}

bool Sha256(const char* data, size_t size, unsigned char (&digest)[32])
{
  unsigned int length = 0;
  return EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) == 1 && length == sizeof digest;
}

}  // namespace

void SoapPrepareContext(struct soap* ctx)
{
  std::call_once(g_sigpipeOnce, IgnoreSigpipeWhileDefault);
  if (ctx == nullptr)
    return;
  soap_set_mode(ctx, SOAP_C_UTFSTRING);  // strings are read and written as UTF-8
  // Guards each send on its own, so it also holds where the program kept its own SIGPIPE handling.
  ctx->socket_flags = MSG_NOSIGNAL;
  UseNoStandardStreams(ctx);
}

// The runtime reads a positive timeout as seconds, a negative one as microseconds and 0 as no
// limit. So 2000 becomes 2 and 1500 becomes -1500000. Above 2147483 ms the microseconds would
// overflow an int, so 2147484 is cut to 2147 seconds.
int SoapTimeout(int milliseconds)
{
  if (milliseconds <= 0)
    return 0;
  if (milliseconds % 1000 == 0)
    return milliseconds / 1000;
  if (milliseconds > INT_MAX / 1000)
    return milliseconds / 1000;
  return -milliseconds * 1000;
}

void SoapApplyClientTimeouts(struct soap* ctx, const SoapClientTimeouts& timeouts)
{
  ctx->connect_timeout = SoapTimeout(timeouts.connectMs);
  ctx->send_timeout = SoapTimeout(timeouts.sendMs);
  ctx->recv_timeout = SoapTimeout(timeouts.recvMs);
}

// Rounding up keeps a short transfer limit from becoming 0, which means none: 1 ms gives 1 second,
// 1500 ms gives 2. A keep-alive setting of 10 is passed as 9, while 1 or less is passed unchanged.
// The bind flag takes effect in soap_bind, so this has to run before it.
void SoapApplyServerSettings(struct soap* ctx, const SoapServerSettings& settings)
{
  ctx->accept_timeout = SoapTimeout(settings.acceptTimeoutMs);
  ctx->recv_timeout = SoapTimeout(settings.recvTimeoutMs);
  ctx->send_timeout = SoapTimeout(settings.sendTimeoutMs);
  // The runtime measures the whole transfer in seconds only.
  ctx->transfer_timeout = settings.transferTimeoutMs > 0 ? (settings.transferTimeoutMs + 999) / 1000 : 0;
  ctx->recv_maxlength = settings.recvMaxLength;
  ctx->maxlevel = settings.maxLevel;
  // The runtime serves one request more than its keep-alive count.
  ctx->max_keep_alive = settings.maxKeepAlive > 1 ? settings.maxKeepAlive - 1 : settings.maxKeepAlive;
  ctx->bind_flags = SO_REUSEADDR;
}

// Drops bytes read ahead but not yet parsed; left in place, they would be taken for the start of
// the next message.
void SoapResetInput(struct soap* ctx)
{
  ctx->bufidx = 0;
  ctx->buflen = 0;
  ctx->ahead = 0;
  if (auto* user = static_cast<SoapUserData*>(ctx->user))
    user->body.reader.Reset();
}

// The predicate is checked before sleeping, so a stop that is already set ends the pause at once,
// and a spurious wake-up does not shorten it.
void SoapAcceptBackoff::Pause(const std::atomic<int>& stop)
{
  m_nextMs = NextPauseMs();
  TsaUniqueLock<TsaMutex> guard(m_lock);
  m_wake.wait_for(guard, std::chrono::milliseconds(m_nextMs), [&stop] { return stop.load() != 0; });
}

// Taking the lock keeps the notification from falling between the pause's look at the flag and its
// sleep. The flag has to be set before this call.
void SoapAcceptBackoff::Wake()
{
  TsaLockGuard guard(m_lock);
  m_wake.notify_all();
}

// Doubles up to the maximum: with 100 first and 1000 at most, the pauses are 100, 200, 400, 800,
// 1000. Comparing with half the maximum avoids an overflow in the doubling.
int SoapAcceptBackoff::NextPauseMs() const
{
  if (m_nextMs <= 0)
    return m_firstMs;
  return m_nextMs >= m_maxMs / 2 ? m_maxMs : m_nextMs * 2;
}

// soap_init puts the runtime's defaults back, so the preparation is repeated here, and timeouts or
// limits have to be applied after this call.
void SoapReinitialise(struct soap* ctx)
{
  soap_destroy(ctx);
  soap_end(ctx);
  soap_done(ctx);
  soap_init(ctx);
  SoapPrepareContext(ctx);
}

// Asks the system, so a bind to port 0 yields the port really chosen. Returns 0 on failure or for
// another address family.
int SoapBoundPort(SOAP_SOCKET socket)
{
  struct sockaddr_storage address {};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<struct sockaddr*>(&address), &length) != 0)
    return 0;
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<struct sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<struct sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

// Sends the status as the fault string, where SoapFaultStatus() can read it back. The text is
// copied into the context because the local buffer is gone before the fault is sent.
int SoapStatusFault(struct soap* ctx, int status)
{
  char text[16];
  std::snprintf(text, sizeof text, "%d", status);
  return soap_receiver_fault(ctx, soap_strdup(ctx, text), nullptr);
}

// Unlike Finish(), leaves the context initialised for another connection. The socket is closed
// even if keep-alive would have held it open.
void SoapEndConnection(struct soap* ctx)
{
  soap_destroy(ctx);
  soap_end(ctx);
  SoapResetInput(ctx);
  if (soap_valid_socket(ctx->socket))
    soap_force_closesock(ctx);
}

// The poll interval is at least 1 ms, since 0 would make the waits spin when there is no wake-up
// descriptor. The object owns the descriptor, including one from makeStopWake, and closes it when
// destroyed.
SoapServingThread::SoapServingThread(const SoapServerSettings& settings)
    : m_wakeFd(settings.makeStopWake ? settings.makeStopWake() : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_stopPollMs(std::max(1, settings.stopPollMs)),
      m_stopGraceMs(std::max(0, settings.stopGraceMs)),
      m_stopFinishMs(std::max(0, settings.stopFinishMs)),
      m_backoff(settings.backoffFirstMs, settings.backoffMaxMs)
{
  if (m_wakeFd < 0)
    FCLOG(2,
          "SoapServingThread(): no stop wake-up (eventfd failed); looks at the stop every " << m_stopPollMs << " ms");
}

SoapServingThread::~SoapServingThread()
{
  if (m_wakeFd >= 0)
    ::close(m_wakeFd);
}

void SoapServingThread::Bound(SOAP_SOCKET master)
{
  m_port = SoapBoundPort(master);
  m_stop = 0;
  // Reading sets the eventfd's count back to zero; otherwise a former stop would end the new waits
  // at once. It is non-blocking, so with nothing to read the call simply fails.
  if (m_wakeFd >= 0) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(m_wakeFd, &count, sizeof count);  // readable no more
  }
  m_backoff.Reset();
}

bool SoapServingThread::Start(FCThread::Routine routine, void* argument)
{
  if (m_thread.New(routine, argument))
    return true;
  FCLOG(2, "Start(): Soap Thread failed to start");
  return false;
}

void SoapServingThread::Stop()
{
  FCLOG(16, "Stop(): stopping");
  // The moment is stored before the flag, so a thread that sees the flag finds a valid bound. A
  // repeated Stop() keeps the first moment and does not extend the time allowed.
  if (m_stop.load() == 0)
    m_stopAtMs = SteadyMs();
  m_stop = 1;
  m_backoff.Wake();
  // The waits poll this descriptor but do not read it, so one write reaches all the threads
  // waiting on it, and those that come later, until Bound() empties it.
  if (m_wakeFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
  }
}

// A negative timeout waits without limit. Data on the socket wins over a stop when both are there,
// and an interrupted poll goes round again with the time left.
SoapServingThread::Awaited SoapServingThread::AwaitReadable(SOAP_SOCKET socket, int timeoutMs) const
{
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    struct pollfd fds[2] = {{socket, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    int waitMs = -1;
    if (timeoutMs >= 0) {
      // Rounding up avoids a busy loop: with 0.4 ms left, poll waits 1 ms instead of returning at
      // once, again and again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      waitMs = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    if (m_wakeFd < 0)  // nothing wakes the wait: short rounds, each looking at the stop
      waitMs = waitMs < 0 ? m_stopPollMs : std::min(waitMs, m_stopPollMs);
    const int ready = ::poll(fds, 2, waitMs);  // a negative descriptor is left out
    if (ready < 0 && errno != EINTR)
      return Awaited::Readable;  // the receive that follows meets the failure
    if (ready > 0 && fds[0].revents != 0)
      return Awaited::Readable;
    if (ready > 0 || m_stop.load() != 0)
      return Awaited::Stopping;
    // The end of a short round is not yet the caller's timeout, so the clock decides.
    if (ready == 0 && timeoutMs >= 0 && std::chrono::steady_clock::now() >= until)
      return Awaited::TimedOut;
  }
}

// A stop does not end this wait, it only limits it. With a grace of 2000 ms, a finish of 3000 ms
// and a stop at 10000, the bound is 15000: a wait begun at 14000 with a 30000 ms timeout returns
// StopBoundPassed at 15000.
SoapServingThread::ClientWait SoapServingThread::AwaitClient(SOAP_SOCKET socket, short events, int timeoutMs) const
{
  const int64_t start = SteadyMs();
  for (;;) {
    const bool stopping = m_stop.load() != 0;
    const int64_t now = SteadyMs();
    int64_t waitMs = timeoutMs < 0 ? -1 : std::max<int64_t>(0, start + timeoutMs - now);
    if (stopping) {
      // The wake-up stays readable once stopping: only the bound is left.
      const int64_t boundLeft = std::max<int64_t>(0, StopBoundAtMs() - now);
      waitMs = waitMs < 0 ? boundLeft : std::min(waitMs, boundLeft);
    } else if (m_wakeFd < 0) {
      waitMs = waitMs < 0 ? m_stopPollMs : std::min<int64_t>(waitMs, m_stopPollMs);
    }
    // Once stopping, the wake-up is left out; being still readable, it would make poll return
    // immediately each round.
    struct pollfd fds[2] = {{socket, events, 0}, {stopping ? -1 : m_wakeFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(waitMs, INT_MAX)));
    if (ready < 0 && errno != EINTR)
      return ClientWait::Ready;  // the receive or send that follows meets the failure
    if (ready > 0 && fds[0].revents != 0)
      return ClientWait::Ready;
    if (ready != 0)
      continue;  // the stop came: the wait goes on within its bound
    const int64_t after = SteadyMs();
    // Looked at before the caller's timeout, so when both have passed the stop bound is reported.
    if (stopping && after >= StopBoundAtMs())
      return ClientWait::StopBoundPassed;
    if (timeoutMs >= 0 && after >= start + timeoutMs)
      return ClientWait::TimedOut;
  }
}

int64_t SoapServingThread::StopBoundAtMs() const
{
  return m_stopAtMs.load() + m_stopGraceMs + m_stopFinishMs;
}

// Before a stop this is the full span of grace and finish; afterwards it shrinks to 0 and never
// goes negative.
int64_t SoapServingThread::StopBoundLeftMs() const
{
  if (m_stop.load() == 0)
    return int64_t(m_stopGraceMs) + m_stopFinishMs;
  return std::max<int64_t>(0, StopBoundAtMs() - SteadyMs());
}

SoapServingThread::Accepted SoapServingThread::Accept(struct soap* ctx)
{
  SOAP_SOCKET socket = soap_accept(ctx);
  if (soap_valid_socket(socket)) {
    m_backoff.Reset();
    return Accepted::Connection;
  }
  // The stop is looked at first, so an accept that failed or timed out during one is not reported
  // as a failure to pause for. Otherwise an errnum of 0 marks the accept timeout.
  if (m_stop.load() != 0)
    return Accepted::Stopping;
  return ctx->errnum == 0 ? Accepted::TimedOut : Accepted::Failed;
}

// Takes a connection already in the backlog and never waits for a new one. An empty backlog and a
// failure both give Stopping, which ends the caller's drain.
SoapServingThread::Accepted SoapServingThread::AcceptWaiting(struct soap* ctx)
{
  if (!soap_valid_socket(ctx->master))
    return Accepted::Stopping;
  struct pollfd waiting {
    ctx->master, POLLIN, 0
  };
  if (::poll(&waiting, 1, 0) <= 0)
    return Accepted::Stopping;
  // A connection waits: the accept takes it at once.
  return soap_valid_socket(soap_accept(ctx)) ? Accepted::Connection : Accepted::Stopping;
}

// With a grace of 2000 ms and a stop 500 ms ago, 1500 is left.
int SoapServingThread::GraceLeftMs() const
{
  if (m_stop.load() == 0)
    return m_stopGraceMs;
  const int64_t left = m_stopAtMs.load() + m_stopGraceMs - SteadyMs();
  return static_cast<int>(std::clamp<int64_t>(left, 0, m_stopGraceMs));
}

// soap_done closes the listening socket too, which frees the port. SoapServer calls this after
// joining its connection threads, and also after a failed start.
void SoapServingThread::Finish(struct soap* ctx)
{
  soap_destroy(ctx);
  soap_end(ctx);
  soap_done(ctx);
  m_port = 0;
}

bool SoapIsReceivedFault(int result)
{
  return result == SOAP_CLI_FAULT || result == SOAP_SVR_FAULT || result == SOAP_FAULT;
}

bool SoapIsHttpStatus(int result)
{
  return result >= 100 && result < 600;
}

// Faults and 4xx statuses count as an answer; 5xx statuses and local errors do not. So 404 gives
// true and 503 false.
bool SoapPeerAnswered(int result)
{
  return SoapIsReceivedFault(result) || (result >= 400 && result < 500);
}

// Text after the number is ignored: "17 busy" gives 17. No number, 0 or a value outside int gives
// noStatus. errno is cleared first because strtol sets it only on an error.
int SoapFaultStatus(struct soap* ctx, int noStatus)
{
  const char* text = soap_fault_string(ctx);
  if (text == nullptr)
    return noStatus;
  while (std::isspace(static_cast<unsigned char>(*text)))
    ++text;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || value == 0 || value < INT_MIN || value > INT_MAX)
    return noStatus;
  return static_cast<int>(value);
}

std::string SoapFaultStringText(struct soap* ctx)
{
  const char* text = soap_fault_string(ctx);
  // Received faults are left out, so that soap_set_fault does not overwrite what the peer sent.
  if (text == nullptr && ctx->error != SOAP_OK && !SoapIsReceivedFault(ctx->error)) {
    soap_set_fault(ctx);  // a local error gets the runtime's own text
    text = soap_fault_string(ctx);
  }
  return text != nullptr ? FCRedact(text) : std::string("no explicit fault string");
}

std::string SoapFaultDetailText(struct soap* ctx)
{
  const char* text = soap_fault_detail(ctx);
  return text != nullptr ? FCRedact(text) : std::string("no details");
}

// Copies the whole text or nothing: a buffer of 8 takes 7 characters, while 8 are refused and
// leave an empty string, not a cut one.
bool SoapCopyText(char* buffer, size_t size, const char* endpoint)
{
  if (size == 0)
    return false;
  buffer[0] = '\0';
  if (endpoint == nullptr)
    return false;
  size_t length = ::strnlen(endpoint, size);
  if (length >= size)
    return false;
  std::memcpy(buffer, endpoint, length + 1);
  return true;
}

// The scheme is lowercased, the host keeps its case. An authority of "user:pw@[::1]:8443" gives
// the host "::1". On false, scheme may already be filled.
bool SoapEndpointParts(const char* endpoint, std::string& scheme, std::string& host)
{
  scheme.clear();
  host.clear();
  if (endpoint == nullptr)
    return false;
  std::string url(endpoint);
  size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0)
    return false;
  scheme = url.substr(0, colon);
  for (char& c : scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = colon + 3;
  // The path is cut off before the search for "@", so one in the path is not taken for the end of
  // a user name. The last "@" counts, as a password may hold one.
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos)
    authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos)
      return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return !host.empty();
}

// An empty result means no objection. The context is borrowed for the reading: its endpoint is
// cleared afterwards and its credentials are put back.
std::string SoapEndpointRefusal(struct soap* ctx, const char* endpoint)
{
  if (endpoint == nullptr)
    return "names no host";
  // The runtime takes a blank as the end of one endpoint and the start of
  // the next, tried when the first cannot be reached: what follows a blank
  // is an endpoint of its own, with or without a host. Its own reading
  // names the host of the first.
  const char* blank = std::find_if(endpoint, endpoint + std::strlen(endpoint), BlankOrControl);
  const std::string first(endpoint, blank);
  const char* const userid = ctx->userid;  // a reading of "user:password@" sets them
  const char* const passwd = ctx->passwd;
  soap_set_endpoint(ctx, first.c_str());
  // Copied now, because clearing the endpoint below changes the context's host.
  const std::string host(ctx->host);
  soap_set_endpoint(ctx, nullptr);
  ctx->userid = userid;
  ctx->passwd = passwd;
  if (host.empty())
    return "names no host";
  if (*blank != '\0')
    return "holds a blank or a control character";
  return std::string();
}

std::string SoapPeerAddress(const struct soap* ctx)
{
  char text[INET6_ADDRSTRLEN] = {0};
  const struct sockaddr* peer = &ctx->peer.addr;
  if (peer->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &ctx->peer.in.sin_addr, text, sizeof text);
  } else if (peer->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&ctx->peer.storage);
    // A dual-stack socket reports IPv4 peers as mapped IPv6 addresses; their last four bytes are
    // printed in the usual dotted form. Other families give an empty string.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  }
  return text;
}

// Comparing digests of fixed size in constant time keeps the duration from showing where the
// tokens differ. A null token counts as empty, and a failed digest gives false.
bool SoapTokenEquals(const std::string& expected, const char* given)
{
  if (given == nullptr)
    given = "";
  unsigned char a[32];
  unsigned char b[32];
  bool ok = Sha256(expected.data(), expected.size(), a) && Sha256(given, std::strlen(given), b);
  bool same = ok && CRYPTO_memcmp(a, b, sizeof a) == 0;
  OPENSSL_cleanse(a, sizeof a);
  OPENSSL_cleanse(b, sizeof b);
  return same;
}

// Wiping comes before clear(), which sets the length to 0 and would leave the old bytes in memory.
void SoapWipe(std::string& secret)
{
  if (!secret.empty())
    OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}
