// IPv4 addresses and UDP sockets in the PTLib shape.
//
// PIPSocket::Address is a value type holding one IPv4 address (or nothing,
// when it was built from text that is not an address). PUDPSocket is one
// datagram socket: blocking reads of whole datagrams with the sender's
// address, writes that may come from several threads at once, and the last
// error of each direction kept apart so that a writer cannot overwrite the
// error that a failed read left for the reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

struct in_addr;

class PIPSocket {
 public:
  class Address {
   public:
    // 0.0.0.0, not valid until something is assigned.
    Address();
    // Dotted decimal text ("192.0.2.1"); anything else gives an invalid address.
    Address(const char* dotted);
    Address(const std::string& dotted);
    Address(uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4);
    explicit Address(const in_addr& addr);
    // From a 32-bit value in network byte order.
    static Address FromNetworkOrder(uint32_t value);

    static Address GetAny();  // 0.0.0.0
    static Address GetLoopback();  // 127.0.0.1

    bool IsValid() const { return valid; }
    bool IsAny() const { return valid && value == 0; }
    bool IsLoopback() const;
    // Value in network byte order (0 for an invalid address).
    uint32_t GetNetworkOrder() const { return value; }
    // Value in host byte order, so that 1.2.3.4 is 0x01020304.
    uint32_t GetHostOrder() const;
    uint8_t operator[](int index) const;

    std::string AsString() const;  // "" when invalid
    in_addr AsInAddr() const;

    bool operator==(const Address& other) const { return valid == other.valid && value == other.value; }
    bool operator!=(const Address& other) const { return !(*this == other); }
    bool operator<(const Address& other) const;

   private:
    uint32_t value;  // network byte order
    bool valid;
  };

  // Resolves a host name or dotted text to an IPv4 address (blocking).
  static bool GetHostAddress(const std::string& host, Address& address);
};

std::ostream& operator<<(std::ostream& stream, const PIPSocket::Address& address);

class PUDPSocket : public PIPSocket {
 public:
  enum Reusability { CanReuseAddress, AddressIsExclusive };
  enum ErrorGroup { LastReadError, LastWriteError, LastGeneralError, NumErrorGroups };

  // The port is remembered for Listen when that is given port 0.
  explicit PUDPSocket(uint16_t port = 0);
  ~PUDPSocket();
  PUDPSocket(const PUDPSocket&) = delete;
  PUDPSocket& operator=(const PUDPSocket&) = delete;

  // Opens the socket and binds it. The socket is always bound exclusively,
  // whatever `reuse` says: on Linux a second datagram socket bound with
  // SO_REUSEADDR to a port in use succeeds and takes part of its traffic,
  // so a caller searching for a free port would never move on.
  bool Listen(const Address& bindAddress = Address::GetAny(), unsigned queueSize = 0, uint16_t port = 0,
              Reusability reuse = AddressIsExclusive);
  bool IsOpen() const { return handle.load() >= 0; }
  // Closes the socket. A thread blocked in ReadFrom must have been woken
  // (for instance by a datagram to the socket itself) and joined first.
  bool Close();

  // Blocks until one datagram arrives; copies up to `length` bytes of it and
  // gives its sender. True also for a zero-byte datagram (GetLastReadCount 0).
  bool ReadFrom(void* buffer, int length, Address& address, uint16_t& port);
  // Waits at most `milliseconds` for a datagram; false with error 0 on time-out.
  bool WaitForRead(int milliseconds);
  // Sends one datagram; safe from several threads at once.
  bool WriteTo(const void* buffer, int length, const Address& address, uint16_t port);

  // Bytes of the last datagram read or written (by any thread).
  int GetLastReadCount() const { return lastReadCount.load(); }
  int GetLastWriteCount() const { return lastWriteCount.load(); }

  // The local port bound (after Listen), else the port given to the constructor.
  uint16_t GetPort() const;
  bool GetLocalAddress(Address& address) const;
  bool GetLocalAddress(Address& address, uint16_t& port) const;

  // setsockopt with an integer value, e.g. SetOption(IP_TOS, 0xb8, IPPROTO_IP).
  bool SetOption(int option, int value, int level);
  bool GetOption(int option, int& value, int level) const;

  // errno of the last failed operation of the group (0 after a success).
  int GetErrorNumber(ErrorGroup group = LastGeneralError) const;
  // Text of that error. ECONNREFUSED and ECONNRESET, which Linux reports on
  // a datagram socket after an ICMP port-unreachable, give "Connection reset".
  std::string GetErrorText(ErrorGroup group = LastGeneralError) const;
  static std::string GetErrorText(int errorNumber);

  int GetHandle() const { return handle.load(); }

 private:
  void SetError(ErrorGroup group, int number);

  // Keeps the descriptor from being released while one call uses it.
  class InUse;

  std::atomic<int> handle;
  // Calls using the descriptor now: Close releases it only once they are
  // out (a blocking read is woken by its shutdown first), so no call ever
  // reaches a descriptor that is closed or already reused.
  mutable std::atomic<int> users{0};
  uint16_t requestedPort;
  std::atomic<int> lastReadCount;
  std::atomic<int> lastWriteCount;
  std::atomic<int> errors[NumErrorGroups];
};

std::ostream& operator<<(std::ostream& stream, const PUDPSocket& socket);
