/*
 * Holds a TCP port open with a server that accepts connections and closes them at once, without
 * reading or writing a byte. Start opens the socket and runs Serve on a thread of its own; Stop
 * just sets a flag, which Serve sees within one poll timeout, and Wait joins the thread and closes
 * the socket. Stop must come before Wait, or the join has nothing to end it.
 */
#include <trunkhost/manager/trunkhostIdleControlServer.h>

#include <basekit/fcLogger.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

TrunkhostIdleControlServer::~TrunkhostIdleControlServer()
{
  Stop();
  Wait();
}

bool TrunkhostIdleControlServer::Start(uint16_t port, const std::string&, const std::string&)
{
  if (m_thread.joinable())
    return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0) {
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    FCLOG(4, "TrunkhostIdleControlServer: cannot listen on port " << port << ", errno=" << error);
    return false;
  }
  m_socket = fd;
  m_stop.store(false);
  // Set before the thread exists, so WaitForEnd cannot mistake a server that is still starting for
  // one that has ended.
  m_running.store(true);
  m_thread = std::thread([this] { Serve(); });
  return true;
}

void TrunkhostIdleControlServer::Serve()
{
  while (!m_stop.load()) {
    pollfd waitFor{m_socket, POLLIN, 0};
    if (::poll(&waitFor, 1, kAcceptTimeoutMs) > 0 && (waitFor.revents & POLLIN) != 0) {
      const int peer = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer >= 0) {
        ::close(peer);
        ++m_accepted;
      }
    }
  }
  m_running.store(false);
  m_ended.Signal();
}

void TrunkhostIdleControlServer::Stop()
{
  m_stop.store(true);
}

bool TrunkhostIdleControlServer::WaitForEnd(unsigned ms)
{
  if (!m_running.load())
    return true;
  if (!m_ended.Wait(PTimeInterval(int64_t(ms))))
    return !m_running.load();
  // Puts back the signal this wait used up, so that a further waiter returns too.
  m_ended.Signal();
  return true;
}

void TrunkhostIdleControlServer::Wait()
{
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
    m_thread.join();
  // Left open while Serve may still poll it, as when the server thread itself calls Wait.
  if (m_socket >= 0 && !m_thread.joinable()) {
    ::close(m_socket);
    m_socket = -1;
  }
}

bool TrunkhostIdleControlServer::IsServerThread() const
{
  return m_thread.get_id() == std::this_thread::get_id();
}
