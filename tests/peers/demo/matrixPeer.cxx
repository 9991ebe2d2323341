/*
 * Plays the matrix side for a panel: one thread answers fixed-size log-in requests over TCP with
 * two addresses, while a media server carries the link to a controller that sends a greeting and
 * lights keys. The constructor prepares the controller and its greeting, then Start brings up the
 * media server before the log-in listener and its thread. For each client Serve calls Answer,
 * which collects the request and sends what Reply decides. The destructor wakes the thread through
 * a pipe and joins it before closing the descriptors both use.
 */
#include <peers/matrixPeer.h>

#include <peers/peerKeys.h>

#include <message/wireBytes.h>

#include <basekit/fcLogger.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace peers {

namespace {

constexpr uint32_t kKindPanelMessage = 1;
constexpr uint32_t kKindNetworkConfiguration = 3;
constexpr size_t kUserNameSize = 10;

// True only for a numeric IPv4 address; a host name is refused, not looked up. The result is in
// network byte order, so Reply can copy its bytes as they are.
bool Dotted(const std::string& text, in_addr& address)
{
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

// The controller of the demo: the standard fake, lighting each key a field
// update names.
class MatrixPeer::LightingController : public MatrixController {
 public:
  using MatrixController::MatrixController;

 protected:
  // The standard handling runs first; then a field update is answered on the same connection with
  // an indication for its key and region.
  void OnPeerReceive(CDataConnection& connection, const BYTE* bytes, int length) override
  {
    MatrixController::OnPeerReceive(connection, bytes, length);
    WireReader record(bytes, length > 0 ? size_t(length) : 0);
    uint32_t kind = 0;
    BYTE type = 0, key = 0, value = 0, region = 0;
    // The reads run left to right and each moves the position, so their order is the record's
    // layout: 4 + 2 + 1 + 1 + 1 + 5 + 1 = 15 bytes. Any other length or kind is left to the
    // standard handling.
    if (length != 15 || !record.ReadU32(kind) || !record.Skip(2) || !record.ReadU8(type) || kind != kKindPanelMessage ||
        type != kFieldUpdate || !record.ReadU8(key) || !record.ReadU8(value) || !record.Skip(5) ||
        !record.ReadU8(region))
      return;
    FCLOG(4,
          "[PEER][MATRIX]field update: key " << unsigned(key) << ", region " << unsigned(region) << ", value "
                                             << unsigned(value) << ": lit");
    const Record lit = Indication(key, region, 1, value);
    connection.Send(lit.data(), int(lit.size()));
  }
};

Record MatrixPeer::NetworkConfiguration(uint16_t jitterMin, uint16_t jitterMax, BYTE mode)
{
  // The writes below fill it exactly: 4 + 2 + 2 + 2 + 1 + 1 + 4 = 16 bytes.
  Record r(16);
  WireWriter w(r.data(), r.size());
  const bool written = w.WriteU32(kKindNetworkConfiguration) && w.WriteU16(0) && w.WriteU16(jitterMin) &&
      w.WriteU16(jitterMax) && w.WriteU8(0) && w.WriteU8(mode) && w.WriteZeros(4);
  (void)written;  // sized to fit
  return r;
}

Record MatrixPeer::KeyText(BYTE key, const std::string& text)
{
  // The length is sent in one byte, so longer text is cut at 255. The fixed part takes 15 bytes
  // and each character two: "AB" makes a record of 19.
  const size_t length = std::min<size_t>(text.size(), 255);
  Record r(15 + 2 * length);
  WireWriter w(r.data(), r.size());
  bool written = w.WriteU32(kKindPanelMessage) && w.WriteZeros(2) && w.WriteU8(kTextUnicode) && w.WriteU8(0) &&
      w.WriteU8(key) && w.WriteU8(0) && w.WriteU8(0) && w.WriteU16(0) && w.WriteZeros(1) && w.WriteU8(BYTE(length));
  // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9; a signed char would widen to
  // 0xFFE9.
  for (size_t i = 0; i < length; ++i)
    written = written && w.WriteU16(uint16_t(static_cast<unsigned char>(text[i])));
  (void)written;  // sized to fit
  return r;
}

Record MatrixPeer::Indication(BYTE key, BYTE region, BYTE indication, BYTE value)
{
  return MatrixController::PanelMessage(kIndication, {key, 0, 0, indication, region, value});
}

// The media server takes over the controller, and m_controller is just a pointer to it, set while
// m_media is being initialized. That needs m_controller declared ahead of m_media, or its nullptr
// would overwrite the pointer.
MatrixPeer::MatrixPeer(const MatrixPeerSettings& settings)
    : m_settings(settings), m_controller(nullptr), m_media(PString(Md5Hex(settings.user + settings.password)), [&] {
        auto controller = std::make_unique<LightingController>(settings.link);
        m_controller = controller.get();
        return controller;
      }())
{
  std::vector<Record> greeting{MatrixController::PanelMessage(128)};
  for (const auto& [key, text] : settings.keyTexts)
    greeting.push_back(KeyText(key, text));
  greeting.push_back(NetworkConfiguration(settings.jitterMin, settings.jitterMax, settings.mode));
  m_controller->SetGreeting(std::move(greeting));
  m_media.GetIax2Endpoint().SetEncryptionRequired(false);
  m_media.GetIax2Endpoint().SetListenAddress(PIPSocket::Address(settings.host));
  // The echo holds what it sends back for the jitter minimum it gives the panel.
  m_media.SetJitterMinimum(settings.jitterMin);
}

MatrixPeer::~MatrixPeer()
{
  // The thread runs only if Start got to its end. The byte is never read from the pipe, so it
  // stays visible to both polls: it breaks off a request in Answer and then ends Serve.
  if (m_thread.joinable()) {
    const char stop = 1;
    if (::write(m_wake[1], &stop, 1) != 1)
      FCLOG(2, "[PEER][MATRIX]cannot wake the responder");
    m_thread.join();
  }
  for (int fd : {m_listen, m_wake[0], m_wake[1]})
    if (fd >= 0)
      ::close(fd);
}

bool MatrixPeer::Start()
{
  in_addr host{};
  if (!Dotted(m_settings.host, host)) {
    FCLOG(2, "[PEER][MATRIX]host " << m_settings.host << " is not a dotted IPv4 address");
    return false;
  }
  if (!m_media.Start())
    return false;
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // What was opened before a failure is left for the destructor to close.
  if (m_listen < 0 || ::pipe2(m_wake, O_CLOEXEC) != 0)
    return false;
  const int on = 1;
  ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // The port stays 0, so the system picks a free one; getsockname reads it back for m_loginPort,
  // which is set before the thread starts.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = host;
  socklen_t size = sizeof(address);
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(m_listen, 8) != 0 ||
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    FCLOG(2, "[PEER][MATRIX]cannot listen on " << m_settings.host << ": " << std::strerror(errno));
    return false;
  }
  m_loginPort = ntohs(address.sin_port);
  m_thread = std::thread([this] { Serve(); });
  return true;
}

void MatrixPeer::Serve()
{
  for (;;) {
    pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      FCLOG(2, "[PEER][MATRIX]poll failed: " << std::strerror(errno));
      return;
    }
    // Checked before accepting, so a stop wins over a waiting client.
    if (fds[1].revents != 0)
      return;
    const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
      continue;
    Answer(client);
    ::close(client);
  }
}

void MatrixPeer::Answer(int client)
{
  std::vector<BYTE> request;
  // One deadline covers the whole request, however many pieces it arrives in.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_settings.requestTimeoutMs);
  while (request.size() < kExchangeSize) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd fds[2] = {{client, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    // The check on left comes first because poll takes a negative timeout as waiting without end.
    // Whatever ends the loop early, the short request still gets a reply, a denial.
    if (left <= 0 || ::poll(fds, 2, int(left)) <= 0 || fds[1].revents != 0)
      break;
    BYTE chunk[kExchangeSize];
    const ssize_t n = ::recv(client, chunk, kExchangeSize - request.size(), 0);
    if (n <= 0)
      break;
    request.insert(request.end(), chunk, chunk + n);
  }
  const std::vector<BYTE> reply = Reply(request);
  ++m_exchanges;
  FCLOG(
      4,
      "[PEER][MATRIX]log-in request of " << request.size() << " bytes: " << (reply[0] == 0xFF ? "denied" : "accepted"));
  // MSG_NOSIGNAL turns a connection closed by the client into an error here instead of a SIGPIPE
  // that could end the process.
  if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size()))
    FCLOG(2, "[PEER][MATRIX]reply not sent whole");
}

std::vector<BYTE> MatrixPeer::Reply(const std::vector<BYTE>& request) const
{
  std::vector<BYTE> reply(kExchangeSize, 0);
  reply[1] = BYTE(kExchangeSize);
  std::string user;
  // The name ends at a zero byte or after ten characters.
  if (request.size() == kExchangeSize)
    for (size_t i = 2; i < 2 + kUserNameSize && request[i] != 0; ++i)
      user += char(request[i]);
  in_addr first{}, second{};
  // The size test guards the indexing after it. The configured name is cut to ten characters too,
  // so "panel-operator" matches a request for "panel-oper".
  const bool known = request.size() == kExchangeSize && request[0] == 0x0B && request[1] == 0x35 &&
      user == m_settings.user.substr(0, kUserNameSize);
  if (!known || !Dotted(m_settings.host, first) || !Dotted(m_settings.address2, second)) {
    reply[0] = 0xFF;
    return reply;
  }
  // Two addresses with their ports, 4 + 2 + 4 + 2 = 12 bytes, behind the two leading bytes; a
  // first port set to 0 stands for the media server's own.
  WireWriter w(reply.data() + 2, 12);
  const uint16_t port1 = m_settings.address1Port != 0 ? m_settings.address1Port : m_media.Port();
  const bool written = w.WriteBytes(reinterpret_cast<const BYTE*>(&first.s_addr), 4) && w.WriteU16(port1) &&
      w.WriteBytes(reinterpret_cast<const BYTE*>(&second.s_addr), 4) && w.WriteU16(m_settings.address2Port);
  (void)written;  // sized to fit
  return reply;
}

}  // namespace peers
