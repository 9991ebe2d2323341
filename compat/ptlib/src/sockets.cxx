// IPv4 addresses and UDP sockets over BSD sockets.
#include <ptlib/sockets.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// ---------------------------------------------------------------- Address

PIPSocket::Address::Address() : value(0), valid(false) {}

PIPSocket::Address::Address(const char* dotted) : value(0), valid(false)
{
  in_addr parsed{};
  if (dotted != nullptr && inet_pton(AF_INET, dotted, &parsed) == 1) {
    value = parsed.s_addr;
    valid = true;
  }
}

PIPSocket::Address::Address(const std::string& dotted) : Address(dotted.c_str()) {}

// b1 becomes the top byte: 192, 168, 1, 2 gives 0xC0A80102, which htonl turns into the network
// order that value is kept in.
PIPSocket::Address::Address(uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4)
    : value(htonl((uint32_t(b1) << 24) | (uint32_t(b2) << 16) | (uint32_t(b3) << 8) | b4)), valid(true)
{}

PIPSocket::Address::Address(const in_addr& addr) : value(addr.s_addr), valid(true) {}

PIPSocket::Address PIPSocket::Address::FromNetworkOrder(uint32_t networkValue)
{
  in_addr a{};
  a.s_addr = networkValue;
  return Address(a);
}

PIPSocket::Address PIPSocket::Address::GetAny()
{
  return Address(0, 0, 0, 0);
}
PIPSocket::Address PIPSocket::Address::GetLoopback()
{
  return Address(127, 0, 0, 1);
}

bool PIPSocket::Address::IsLoopback() const
{
  return valid && (GetHostOrder() >> 24) == 127;
}

uint32_t PIPSocket::Address::GetHostOrder() const
{
  return ntohl(value);
}

uint8_t PIPSocket::Address::operator[](int index) const
{
  if (index < 0 || index > 3)
    return 0;
  return uint8_t(GetHostOrder() >> (8 * (3 - index)));
}

std::string PIPSocket::Address::AsString() const
{
  if (!valid)
    return std::string();
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = value;
  if (inet_ntop(AF_INET, &a, text, sizeof(text)) == nullptr)
    return std::string();
  return text;
}

in_addr PIPSocket::Address::AsInAddr() const
{
  in_addr a{};
  a.s_addr = value;
  return a;
}

bool PIPSocket::Address::operator<(const Address& other) const
{
  if (valid != other.valid)
    return !valid;
  return GetHostOrder() < other.GetHostOrder();
}

std::ostream& operator<<(std::ostream& stream, const PIPSocket::Address& address)
{
  return stream << address.AsString();
}

// Dotted text is taken as it is, without a lookup; anything else goes to the resolver, which can
// block. The address is written only when the result is true.
bool PIPSocket::GetHostAddress(const std::string& host, Address& address)
{
  if (host.empty())
    return false;
  Address dotted(host);
  if (dotted.IsValid()) {
    address = dotted;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr)
    return false;
  bool found = false;
  for (addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin{};
      std::memcpy(&sin, entry->ai_addr, sizeof(sin));
      address = Address(sin.sin_addr);
      found = true;
      break;
    }
  }
  // The loop leaves by break, not return, so that the list is released on success too.
  freeaddrinfo(result);
  return found;
}

// ---------------------------------------------------------------- PUDPSocket

PUDPSocket::PUDPSocket(uint16_t port) : handle(-1), requestedPort(port), lastReadCount(0), lastWriteCount(0)
{
  for (auto& e : errors)
    e.store(0);
}

PUDPSocket::~PUDPSocket()
{
  Close();
}

// Each result also lands in LastGeneralError, which therefore holds the newest one. After a failed
// WriteTo and a good ReadFrom, LastWriteError still has its code while LastGeneralError is back to
// 0.
void PUDPSocket::SetError(ErrorGroup group, int number)
{
  errors[group].store(number);
  errors[LastGeneralError].store(number);
}

// An open socket is closed first. Port 0 falls back to the port given to the constructor; if that
// is 0 too, the system picks a free one, which GetPort then reports. An invalid bindAddress binds
// to all interfaces.
bool PUDPSocket::Listen(const Address& bindAddress, unsigned /*queueSize*/, uint16_t port, Reusability /*reuse*/)
{
  if (IsOpen())
    Close();
  if (port == 0)
    port = requestedPort;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetError(LastGeneralError, errno);
    return false;
  }
  // Deliberately no SO_REUSEADDR: see the header.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = bindAddress.IsValid() ? bindAddress.GetNetworkOrder() : htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    // errno is saved before the close below, which may change it.
    SetError(LastGeneralError, errno);
    ::close(fd);
    return false;
  }
  // Stored only once the bind has succeeded, so other calls never pick up a half-prepared
  // descriptor.
  handle.store(fd);
  SetError(LastGeneralError, 0);
  return true;
}

// Holds the descriptor open for the length of one call. Every method that uses the descriptor
// keeps one of these in scope until its last system call is done, because Close waits for users to
// reach zero before it releases the number for reuse.
class PUDPSocket::InUse {
 public:
  explicit InUse(const PUDPSocket& socket) : socket(socket)
  {
    // Counting must come before the load. In the other order Close could swap the handle and find
    // users at zero in between, then close a descriptor this call is about to use.
    socket.users.fetch_add(1);
    fd = socket.handle.load();
  }
  ~InUse() { socket.users.fetch_sub(1); }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

  int fd;

 private:
  const PUDPSocket& socket;
};

// The exchange lets just one of several concurrent callers do the closing; the others get -1 and
// return false. It must not be called while the same thread holds an InUse on this socket, as it
// would wait for its own count.
bool PUDPSocket::Close()
{
  int fd = handle.exchange(-1);
  if (fd < 0)
    return false;
  ::shutdown(fd, SHUT_RDWR);  // wakes a read blocked on it
  // A call that counted itself before the exchange may still use fd; one
  // that counts itself after it sees no descriptor.
  while (users.load() != 0)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ::close(fd);
  return true;
}

// Takes one datagram, and a datagram longer than length is cut to fit. The read count is cleared
// first, so it is 0 after a failure; address and port are written only on success.
bool PUDPSocket::ReadFrom(void* buffer, int length, Address& address, uint16_t& port)
{
  lastReadCount.store(0);
  const InUse use(*this);
  const int fd = use.fd;
  if (fd < 0) {
    SetError(LastReadError, EBADF);
    return false;
  }
  if (buffer == nullptr || length < 0) {
    SetError(LastReadError, EINVAL);
    return false;
  }
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    ssize_t got = ::recvfrom(fd, buffer, size_t(length), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) {
      // A signal arriving during the wait is not an error, so the read starts again.
      if (errno == EINTR)
        continue;
      SetError(LastReadError, errno);
      return false;
    }
    address = Address(from.sin_addr);
    port = ntohs(from.sin_port);
    lastReadCount.store(int(got));
    SetError(LastReadError, 0);
    return true;
  }
}

// False means either a timeout or a failure; only a failure sets LastReadError. True means poll
// reported something, which can be an error condition as well as data, so the following ReadFrom
// may still fail. A negative time waits without limit.
bool PUDPSocket::WaitForRead(int milliseconds)
{
  const InUse use(*this);
  const int fd = use.fd;
  if (fd < 0) {
    SetError(LastReadError, EBADF);
    return false;
  }
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  for (;;) {
    int r = ::poll(&p, 1, milliseconds);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0) {
      SetError(LastReadError, errno);
      return false;
    }
    return r > 0;
  }
}

// A length of 0 is allowed, even with a null buffer, and sends an empty datagram. The result is
// true only if the full length was sent.
bool PUDPSocket::WriteTo(const void* buffer, int length, const Address& address, uint16_t port)
{
  lastWriteCount.store(0);
  const InUse use(*this);
  const int fd = use.fd;
  if (fd < 0) {
    SetError(LastWriteError, EBADF);
    return false;
  }
  if ((buffer == nullptr && length > 0) || length < 0 || !address.IsValid()) {
    SetError(LastWriteError, EINVAL);
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address.GetNetworkOrder();
  for (;;) {
    // MSG_NOSIGNAL makes a write on a socket that has been shut down return an error instead of
    // raising SIGPIPE, which would end the process by default.
    ssize_t sent = ::sendto(fd, buffer, size_t(length), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (sent < 0) {
      if (errno == EINTR)
        continue;
      SetError(LastWriteError, errno);
      return false;
    }
    lastWriteCount.store(int(sent));
    SetError(LastWriteError, 0);
    return sent == length;
  }
}

// Asks the system first, because a socket requested with port 0 gets its real number only at bind.
// While closed, the requested port is returned.
uint16_t PUDPSocket::GetPort() const
{
  Address a;
  uint16_t port = 0;
  if (GetLocalAddress(a, port))
    return port;
  return requestedPort;
}

bool PUDPSocket::GetLocalAddress(Address& address) const
{
  uint16_t port = 0;
  return GetLocalAddress(address, port);
}

bool PUDPSocket::GetLocalAddress(Address& address, uint16_t& port) const
{
  const InUse use(*this);
  const int fd = use.fd;
  if (fd < 0)
    return false;
  sockaddr_in sin{};
  socklen_t len = sizeof(sin);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
    return false;
  address = Address(sin.sin_addr);
  port = ntohs(sin.sin_port);
  return true;
}

// Failures go to LastGeneralError; success does not clear an earlier error.
bool PUDPSocket::SetOption(int option, int value, int level)
{
  const InUse use(*this);
  const int fd = use.fd;
  if (fd < 0) {
    SetError(LastGeneralError, EBADF);
    return false;
  }
  if (::setsockopt(fd, level, option, &value, sizeof(value)) != 0) {
    SetError(LastGeneralError, errno);
    return false;
  }
  return true;
}

// Unlike SetOption, a failure here is told only by the result and leaves the stored errors alone.
bool PUDPSocket::GetOption(int option, int& value, int level) const
{
  const InUse use(*this);
  const int fd = use.fd;
  if (fd < 0)
    return false;
  socklen_t len = sizeof(value);
  return ::getsockopt(fd, level, option, &value, &len) == 0;
}

int PUDPSocket::GetErrorNumber(ErrorGroup group) const
{
  if (group < 0 || group >= NumErrorGroups)
    group = LastGeneralError;
  return errors[group].load();
}

std::string PUDPSocket::GetErrorText(ErrorGroup group) const
{
  return GetErrorText(GetErrorNumber(group));
}

// ECONNREFUSED and ECONNRESET share one text, so code that must tell them apart needs
// GetErrorNumber. Zero, meaning no error, gives empty text.
std::string PUDPSocket::GetErrorText(int errorNumber)
{
  switch (errorNumber) {
    case 0:
      return std::string();
    case ECONNREFUSED:
    case ECONNRESET:
      return "Connection reset";
    default:
      break;
  }
  char text[256] = {};
  // GNU strerror_r returns the text, which may or may not be our buffer.
  const char* message = strerror_r(errorNumber, text, sizeof(text));
  return message != nullptr ? std::string(message) : std::string("Error ") + std::to_string(errorNumber);
}

std::ostream& operator<<(std::ostream& stream, const PUDPSocket& socket)
{
  PIPSocket::Address address;
  uint16_t port = 0;
  if (socket.GetLocalAddress(address, port))
    return stream << "udp$" << address << ':' << port;
  return stream << "udp$closed";
}
