// IPv4 socket wrapper over BSD sockets.
#include <basekit/fcSock.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Shared by every FCSock in the process, and atomic so that SetHostNameCheck may run while another
// thread is in Listen.
std::atomic<FCSock::HostNameCheck> g_hostCheck{&FCSock::DefaultHostNameCheck};
}

// Answers 1 when the machine's own name resolves to an IPv4 address and 0 otherwise; on 0 Listen
// gives up before it binds.
int FCSock::DefaultHostNameCheck()
{
  char name[256];
  if (gethostname(name, sizeof(name) - 1) != 0)
    return 0;
  // gethostname may leave a name it had to cut without a terminator.
  name[sizeof(name) - 1] = '\0';
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr)
    return 0;
  freeaddrinfo(result);
  return 1;
}

void FCSock::SetHostNameCheck(HostNameCheck check)
{
  g_hostCheck.store(check != nullptr ? check : &FCSock::DefaultHostNameCheck);
}

int FCSock::Open(int udp)
{
  int s = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (s < 0)
    return 0;
  m_socket = s;
  m_kind = udp ? KindDatagram : KindStream;
  m_shutdown = false;
  return 1;
}

// Refuses while a handle is held, which is still so after Shutdown until Close sets m_socket back
// to -1. The descriptor is treated as a stream, and Close will close it.
int FCSock::Attach(int socket)
{
  if (m_socket != -1)
    return 0;
  m_socket = socket;
  m_kind = KindStream;
  m_shutdown = false;
  return 1;
}

// Address and port must already be in network byte order, unlike Listen, which converts: port 80
// is passed as htons(80). Recv reports a sender in the same order, so its values fit here
// unchanged.
int FCSock::Connect(unsigned long address, unsigned short port)
{
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = port;
  to.sin_addr.s_addr = static_cast<in_addr_t>(address);
  if (m_kind == KindDatagram) {
    // No packet is sent: a datagram socket just remembers where Send directs its data.
    m_destination = to;
    return 1;
  }
  return ::connect(m_socket, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 ? 1 : 0;
}

int FCSock::Listen(unsigned long port, uint32_t address)
{
  if (g_hostCheck.load()() == 0)
    return 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = htonl(address);
  if (::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
    return 0;
  if (m_kind == KindStream && ::listen(m_socket, 1) != 0)
    return 0;
  return 1;
}

// Returns a raw descriptor that the caller owns and must close, or hand to another FCSock through
// Attach.
int FCSock::Accept()
{
  if (m_kind != KindStream)
    return -1;
  int s = ::accept(m_socket, nullptr, nullptr);
  return s < 0 ? -1 : s;
}

int FCSock::Send(const unsigned char* data, unsigned long length)
{
  if (m_kind == KindDatagram) {
    ssize_t sent =
        ::sendto(m_socket, data, length, 0, reinterpret_cast<sockaddr*>(&m_destination), sizeof(m_destination));
    if (sent < 0) {
      std::printf("Sendto Failed: %d\n", errno);
      std::fflush(stdout);
      return -1;
    }
    return static_cast<int>(sent);
  }
  // A peer that went away reports -1 instead of raising SIGPIPE.
  ssize_t sent = ::send(m_socket, data, length, MSG_NOSIGNAL);
  return sent < 0 ? -1 : static_cast<int>(sent);
}

// Gives the byte count, 0 when the timeout passes with nothing to read, and -1 on an error. On a
// stream the peer's orderly close also gives -1, so 0 there means a timeout. The sender's address
// is filled in for datagrams only.
int FCSock::Recv(unsigned char* buffer, unsigned long size, struct timeval* timeout, unsigned long* fromAddress,
                 unsigned short* fromPort)
{
  if (m_socket < 0) {
    std::printf("select error\n");
    std::fflush(stdout);
    return -1;
  }
  // poll rather than select: no limit on the descriptor number.
  pollfd p{};
  p.fd = m_socket;
  p.events = POLLIN;
  int waitMs = -1;
  if (timeout != nullptr) {
    // Rounds microseconds up so that a short wait does not become a zero one: 1 s and 500 us give
    // 1000 + 1499 / 1000 = 1001 ms. A null timeout leaves -1, which poll takes as no limit.
    long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    waitMs = ms < 0 ? 0 : (ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms));
  }
  int ready;
  do {
    ready = ::poll(&p, 1, waitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0 || (p.revents & POLLNVAL) != 0) {
    std::printf("select error\n");
    std::fflush(stdout);
    return -1;
  }
  if (ready == 0)
    return 0;
  if ((p.revents & POLLERR) != 0) {
    std::printf("socket error\n");
    std::fflush(stdout);
    return -1;
  }
  if (m_kind == KindDatagram) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    ssize_t got = ::recvfrom(m_socket, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0)
      return -1;
    if (fromAddress != nullptr)
      *fromAddress = from.sin_addr.s_addr;
    if (fromPort != nullptr)
      *fromPort = from.sin_port;
    return static_cast<int>(got);
  }
  ssize_t got = ::recv(m_socket, buffer, size, 0);
  return got <= 0 ? -1 : static_cast<int>(got);
}

// Makes closing a stream wait up to this many seconds for unsent data; 0 drops that data and
// resets the connection.
int FCSock::SetLinger(int seconds)
{
  linger l{};
  l.l_onoff = 1;
  l.l_linger = static_cast<uint16_t>(seconds);
  return ::setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) == 0 ? 1 : 0;
}

int FCSock::SetReuse()
{
  int on = 1;
  ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  return 0;
}

int FCSock::Shutdown()
{
  if (m_socket < 0 || m_shutdown)
    return 0;
  ::shutdown(m_socket, SHUT_RDWR);
  ::close(m_socket);
  m_shutdown = true;  // the handle stays, but it is never closed twice
  return 1;
}

int FCSock::Close()
{
  if (m_socket < 0)
    return 0;
  if (m_shutdown) {
    m_socket = -1;
    m_shutdown = false;
    return 0;  // closed by Shutdown already
  }
  if (::close(m_socket) != 0)
    return 0;
  m_socket = -1;
  return 1;
}

std::string FCSock::GetIP(const char*)
{
  return std::string();
}

// Finds which local address the system uses to reach the peer by making a real TCP connection and
// reading the socket's own end. Only numeric IPv4 text is accepted. An empty result means failure,
// and failedStep is written just then: "Open" if no socket was made, "Connect" for anything else,
// a malformed address included.
std::string FCSock::LocalAddressTowards(const std::string& address, uint16_t port, int timeoutMs,
                                        const char** failedStep)
{
  const char* failed = "Connect";
  std::string local;
  in_addr remote{};
  if (inet_pton(AF_INET, address.c_str(), &remote) == 1) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failed = "Open";
    } else {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr = remote;
      const int rc = ConnectWithin(fd, to, timeoutMs);
      sockaddr_in mine{};
      socklen_t mineLength = sizeof mine;
      char text[INET_ADDRSTRLEN] = {};
      if (rc == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLength) == 0 &&
          inet_ntop(AF_INET, &mine.sin_addr, text, sizeof text) != nullptr)
        local = text;
      ::close(fd);
    }
  }
  if (local.empty() && failedStep != nullptr)
    *failedStep = failed;
  return local;
}

// Returns 0 on success or an errno value. The descriptor stays open and with the caller, and its
// original flags are put back after the attempt.
int FCSock::ConnectWithin(int fd, const sockaddr_in& to, int timeoutMs)
{
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return errno;
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
      pollfd p{fd, POLLOUT, 0};
      int ready = 0;
      for (;;) {
        // Recomputed on every turn so that signals cannot stretch the total wait. The max with 0
        // below keeps a passed deadline from becoming a negative poll timeout, which would wait
        // forever.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
        if (ready >= 0 || errno != EINTR)
          break;
      }
      // A ready socket only says that the attempt has ended; SO_ERROR tells how, with 0 for
      // connected.
      socklen_t length = sizeof error;
      if (ready == 0)
        error = ETIMEDOUT;
      else if (ready < 0)
        error = errno;
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    }
  }
  if (::fcntl(fd, F_SETFL, flags) != 0 && error == 0)
    error = errno;
  return error;
}
