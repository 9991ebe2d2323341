// The matrix log-in client's thread: the 56-byte exchange with the
// controller and the choice of the media server.
#include <keystation/panel/qclientLogin.h>

#include <keystation/panel/softPanel.h>

#include <basekit/fcDigest.h>
#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>
#include <basekit/fcSock.h>
#include <ptlib/thread.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>

namespace {
// OPAL's end reasons after which the other media address is tried.
constexpr int kEndedNoAnswer = 5;
constexpr int kEndedHostOffline = 21;

// Gives two lower-case digits per byte with single spaces between and none at the end: 0x0B, 0x35
// becomes "0b 35". A size of 0 gives an empty string.
std::string HexBytes(const uint8_t* bytes, size_t size)
{
  std::string out;
  char two[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
    if (i + 1 < size)
      out += ' ';
  }
  return out;
}
}  // namespace

// The core is held by reference and is used from the login thread, so it must outlive this object.
qclientLogin::qclientLogin(CSoftPanel& core) : m_core(core) {}

qclientLogin::~qclientLogin()
{
  // The thread reads the password and writes the key, so it has to end before either is
  // overwritten.
  JoinThread();
  std::fill(m_password.begin(), m_password.end(), '\0');
  std::fill(m_mediaKey.begin(), m_mediaKey.end(), '\0');
}

void qclientLogin::JoinThread()
{
  // The exchange lets one caller do the wait; later calls return at once until another thread is
  // started.
  if (!m_threadStarted.exchange(false))
    return;
  if (m_thread.Wait() == 0)
    FCLOG(2, "[QCLIENT]Joining the previous login thread failed");
  PThread::Sleep(10);
}

// True means only that the thread was started; the outcome reaches the core later through Finish.
// A busy client or an empty name or host returns false without calling the core, while a failed
// thread start returns false and also reports kThreadFailed.
bool qclientLogin::SendAuthenticationRequest(const char* name, const char* password, const char* host,
                                             unsigned short port)
{
  if (m_busy.load()) {
    FCLOG(2, "[QCLIENT]WARNING: SendAuthenticationRequest() UNSUCCESSFUL - thread still running");
    return false;
  }
  const std::string nameText = name != nullptr ? name : "";
  const std::string hostText = host != nullptr ? host : "";
  FCLOG(8,
        "[QCLIENT]SendAuthenticationRequest() user:" << FCEscapeControls(nameText) << ", pass:[pass], host:"
                                                     << FCEscapeControls(hostText) << ", port:" << port);
  if (nameText.empty() || hostText.empty()) {
    FCLOG(2,
          "[QCLIENT]RequestAuthorization() -"
          "username and/or password and/or server address of size 0; user:"
              << nameText.size() << ", host:" << hostText.size());
    return false;
  }
  // Finish clears m_busy before it calls the core, so the previous thread may still be running
  // here. Waiting for it keeps the members below from changing under it.
  JoinThread();
  // Set before the thread exists: a quick thread could otherwise finish and clear the flag first,
  // leaving it stuck at true.
  m_busy = true;
  std::fill(m_password.begin(), m_password.end(), '\0');
  m_name = nameText;
  m_password = password != nullptr ? password : "";
  m_host = hostText;
  m_port = port;
  if (m_thread.New(&qclientLogin::ThreadEntry, this) == 0) {
    Finish(kThreadFailed);
    return false;
  }
  // Set only after a successful start, so JoinThread does not wait for a thread that was never
  // created.
  m_threadStarted = true;
  return true;
}

void* qclientLogin::ThreadEntry(void* self)
{
  static_cast<qclientLogin*>(self)->LoginThreadProcessing();
  return nullptr;
}

// Bytes not set here stay zero. The request always has the full message size, whatever the length
// of the name.
bool qclientLogin::BuildRequest(const std::string& name, int networkType, std::array<uint8_t, kMessageSize>& out)
{
  out.fill(0);
  out[0] = 0x0B;
  out[1] = 0x35;
  // The name fills offsets 2 to 11: an 11-character name loses its last character, and a shorter
  // one is padded with zeros.
  for (size_t i = 0; i < 10 && i < name.size(); ++i)
    out[2 + i] = static_cast<uint8_t>(name[i]);
  // Only the two low bits of the type are kept, moved up by one: type 3 gives 6, and type 5 gives
  // 2.
  out[40] = static_cast<uint8_t>((networkType & 3) * 2);
  out[44] = 0x80;
  out[45] = 0x14;
  return true;
}

// Reads six bytes, which the caller must provide: four address octets, then the port with its high
// byte first, so 0x1F 0x90 reads as 8080.
std::string qclientLogin::AddressText(const uint8_t* bytes)
{
  std::ostringstream text;
  // Without the conversion to unsigned, the stream would print each uint8_t as a character.
  text << unsigned(bytes[0]) << '.' << unsigned(bytes[1]) << '.' << unsigned(bytes[2]) << '.' << unsigned(bytes[3])
       << ':' << ((unsigned(bytes[4]) << 8) | bytes[5]);
  return text.str();
}

int qclientLogin::JudgeReply(const uint8_t* bytes, size_t size, Reply& reply)
{
  if (bytes == nullptr || size == 0)
    return kNoReply;
  // Tested before the length, because a denial may be a single 0xFF byte that the minimum size
  // would turn into kNoReply.
  if (bytes[0] == 0xFF)
    return kDenied;
  if (size < kMinimumReply)
    return kNoReply;
  // The two addresses take bytes 2 to 7 and 8 to 13, so kMinimumReply must cover at least 14
  // bytes.
  reply.address1 = AddressText(bytes + 2);
  reply.address2 = AddressText(bytes + 8);
  reply.address2Usable = !(bytes[8] == 255 && bytes[9] == 255 && bytes[10] == 255);
  return kPassed;
}

// kAccepted says only that the request was sent and the wait is over; got may still be 0 or short,
// and JudgeReply decides what that means.
int qclientLogin::Exchange(std::array<uint8_t, kMessageSize>& reply, size_t& got)
{
  got = 0;
  in_addr address{};
  // inet_pton takes numeric addresses only, so a host name ends here and is not resolved.
  if (inet_pton(AF_INET, m_host.c_str(), &address) != 1 || m_port == 0) {
    FCLOG(2, "[QCLIENT]RequestAuthorization() - the controller address is not a dotted IPv4 address and port");
    return kConnectFailed;
  }
  std::array<uint8_t, kMessageSize> request{};
  if (!BuildRequest(m_name, static_cast<int>(m_core.Config().GetQuintarConfig().GetNetworkType()), request)) {
    FCLOG(2, "[QCLIENT]WARNING: LoginRequest Convertion failed !");
    return kBuildFailed;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    FCLOG(2, "[QCLIENT]ERROR: tcpSock.Open() failed, ioResult:" << errno);
    return kOpenFailed;
  }
  FCLOG(8,
        "[QCLIENT]RequestAuthorization() - connecting to CPU: " << m_host << ":" << m_port
                                                                << ", user:" << FCEscapeControls(m_name));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(m_port);
  to.sin_addr = address;
  // Bounded as the reply is: a controller whose host drops the connection's
  // first packets would hold the log-in (and whoever joins its thread) for
  // the system's two minutes of retries.
  if (const int error = FCSock::ConnectWithin(fd, to, m_receiveTimeoutMs.load()); error != 0) {
    FCLOG(2,
          "[QCLIENT]RequestAuthorization() - connecting to the CPU failed: "
              << error << (error == ETIMEDOUT ? " (no connection within the receive time-out)" : ""));
    ::close(fd);
    return kConnectFailed;
  }
  // MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE. A partial send
  // counts as a failure too.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    FCLOG(2, "[QCLIENT]WARNING: ioResult != 56 )");
    ::close(fd);
    return kSendFailed;
  }
  // Until 56 bytes, the controller's close or the time-out, whichever first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_receiveTimeoutMs.load());
  // TCP may deliver the reply in pieces, say 20 bytes and then 36, so each read continues at
  // offset got.
  while (got < reply.size()) {
    // Recomputed on each pass so that a slow sender cannot stretch the total wait: with 5000 ms
    // allowed and 2000 used, the next poll gets at most 3000.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // A negative time-out would make poll wait without limit, so an expired deadline has to be
    // caught first.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1)
      break;
    const ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return kAccepted;
}

// Every path through here ends in exactly one Finish call, which clears m_busy and gives the core
// its result.
void qclientLogin::LoginThreadProcessing()
{
  std::array<uint8_t, kMessageSize> reply{};
  size_t got = 0;
  const int exchanged = Exchange(reply, got);
  if (exchanged != kAccepted) {
    Finish(exchanged);
    return;
  }
  FCLOG(8, "[QCLIENT]Reply (" << got << " bytes): " << HexBytes(reply.data(), got));
  Reply parsed;
  const int judged = JudgeReply(reply.data(), got, parsed);
  if (judged == kDenied) {
    FCLOG(2, "[QCLIENT]WARNING: RequestAuthorization() - CPU denied user=" << FCEscapeControls(m_name));
    Finish(kDenied);
    return;
  }
  if (judged != kPassed) {
    FCLOG(2, "[QCLIENT]WARNING: ioResult <= 0 (" << got << " bytes)");
    Finish(kNoReply);
    return;
  }
  FCLOG(8, "[QCLIENT]Reply size field:" << unsigned(reply[1]));
  m_address1 = parsed.address1;
  m_address2 = parsed.address2;
  // The selector carries over between log-ins and flips after either end reason: from 0 to 1, and
  // back to 0 if the next attempt ends the same way. It stays put when the second address is
  // unusable.
  const int lastEnd = m_core.GetLastMatrixEndReason();
  if ((lastEnd == kEndedNoAnswer || lastEnd == kEndedHostOffline) && parsed.address2Usable)
    m_selector = m_selector != 0 ? 0 : 1;
  FCLOG(
      8,
      "[QCLIENT]Media server address 1:" << m_address1 << ", address 2:" << m_address2 << ", selector:" << m_selector);
  // No key when the digest cannot be computed.
  m_mediaKey = FCMd5Hex(m_name, m_password).value_or("");
  FCLOG(8, "[QCLIENT]Media key computed for user:" << FCEscapeControls(m_name) << ", pass:**********");
  if (!m_mediaKey.empty()) {
    FCLOG(8, "[QCLIENT]LoginThread Returning: AUTH_QNT_PASSED, inform CORE");
    Finish(kPassed);
  } else {
    FCLOG(2, "[QCLIENT]WARNING: QNT Login returned invalid params");
    Finish(kNoKey);
  }
}

// Runs on the login thread, or on the requester's when the thread could not start. The key is
// passed only with kPassed, and the pointer is good only during the call, since the local copy is
// overwritten afterwards.
void qclientLogin::Finish(int result)
{
  std::string key = m_mediaKey;
  const PString address1 = m_address1, address2 = m_address2;
  const int selector = m_selector;
  std::fill(m_mediaKey.begin(), m_mediaKey.end(), '\0');
  m_mediaKey.clear();
  // Cleared before the core is told, so a new request prompted by the result is not turned away as
  // still running.
  m_busy = false;
  m_core.LoginResult(result, result == kPassed ? key.c_str() : nullptr, 0, address1, address2, selector);
  std::fill(key.begin(), key.end(), '\0');
}
