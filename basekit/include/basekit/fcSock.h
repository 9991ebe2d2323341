// Thin wrapper over one IPv4 socket, TCP or UDP, with blocking operations
// and a select-based receive with a time-out.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>
#include <cstdint>
#include <string>

class FCSock {
 public:
  enum { KindNone = -1, KindStream = 1, KindDatagram = 2 };
  // Answers 1 when the machine's host name resolves, else 0. Listen asks it
  // first; tests and special deployments may install their own.
  typedef int (*HostNameCheck)();

  FCSock() = default;
  virtual ~FCSock() = default;  // does not close the socket

  int Open(int udp);
  int Attach(int socket);
  // Address and port in network byte order.
  int Connect(unsigned long address, unsigned short port);
  // Port and address in host byte order; any address unless one is given.
  int Listen(unsigned long port, uint32_t address = INADDR_ANY);
  int Accept();
  int Send(const unsigned char* data, unsigned long length);
  int Recv(unsigned char* buffer, unsigned long size, struct timeval* timeout, unsigned long* fromAddress = nullptr,
           unsigned short* fromPort = nullptr);
  int SetLinger(int seconds);
  int SetReuse();
  int Shutdown();
  int Close();

  int GetHandle() const { return m_socket; }
  int GetKind() const { return m_kind; }
  static std::string GetIP(const char* host);
  // The local IPv4 address (dotted) of a TCP connection to a dotted IPv4
  // address and port, made within timeoutMs and closed at once; empty when
  // none is made. A host name is not looked up. When asked, failedStep names
  // the step that failed: "Open" (no socket) or "Connect".
  static std::string LocalAddressTowards(const std::string& address, uint16_t port, int timeoutMs,
                                         const char** failedStep = nullptr);
  // Connects the stream socket fd to the IPv4 address and port (network
  // byte order in to) within timeoutMs: 0 when connected, else the error
  // (ETIMEDOUT when the time ran out, as when the far end's host drops the
  // connection's first packets). The socket's blocking mode is kept.
  static int ConnectWithin(int fd, const struct sockaddr_in& to, int timeoutMs);

  static void SetHostNameCheck(HostNameCheck check);
  static int DefaultHostNameCheck();

 private:
  int m_kind = KindNone;
  int m_socket = -1;
  bool m_shutdown = false;  // Shutdown closed the descriptor; the handle is kept
  sockaddr_in m_destination{};
};
