// The matrix log-in client: one log-in at a time on a thread of its own.
// The thread sends the controller one 56-byte request over TCP, reads its
// reply (until 56 bytes, the controller's close or the receive time-out),
// picks the media server address (failing over after a call that ended
// with no answer or a host off line), derives the media key (MD5 of user
// name and password; no key, result kNoKey, when the digest cannot be
// computed) and hands exactly one result to the core object (LoginResult).
//
// Threads: SendAuthenticationRequest on the caller's thread (the GUI); the
// log-in thread runs LoginThreadProcessing. The busy flag is the only guard;
// the request's strings are written only while no thread runs. Neither the
// password nor the media key reaches a log.
#pragma once

#include <basekit/fcThread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

class CSoftPanel;

class qclientLogin {
 public:
  enum Result : int {
    kAccepted = 129,
    kThreadFailed = 136,
    kBuildFailed = 146,
    kOpenFailed = 147,
    kConnectFailed = 148,
    kSendFailed = 149,
    kNoReply = 150,
    kDenied = 151,
    kPassed = 153,
    kNoKey = 154,
    kBusy = 155,
  };
  static constexpr size_t kMessageSize = 56;
  // The shortest accepted reply: the denial byte, the size and both addresses.
  static constexpr size_t kMinimumReply = 14;

  explicit qclientLogin(CSoftPanel& core);
  ~qclientLogin();
  qclientLogin(const qclientLogin&) = delete;
  qclientLogin& operator=(const qclientLogin&) = delete;

  bool SendAuthenticationRequest(const char* name, const char* password, const char* host, unsigned short port);
  void LoginThreadProcessing();
  bool IsBusy() const { return m_busy.load(); }
  void JoinThread();
  // The reply's time-out (5 s; tests shorten it).
  void SetReceiveTimeoutMs(int ms) { m_receiveTimeoutMs = ms; }

  // The request for a user name and network type; false when it cannot be
  // built.
  static bool BuildRequest(const std::string& name, int networkType, std::array<uint8_t, kMessageSize>& out);
  // "a.b.c.d:port" of a 4-byte address and a 2-byte big-endian port.
  static std::string AddressText(const uint8_t* bytes);
  // The controller's reply of `size` bytes (at most kMessageSize read):
  // kDenied, kNoReply (too short) or kPassed with both addresses as text and
  // whether address 2 may be failed over to (not 255.255.255.x).
  struct Reply {
    std::string address1;
    std::string address2;
    bool address2Usable = false;
  };
  static int JudgeReply(const uint8_t* bytes, size_t size, Reply& reply);

 private:
  static void* ThreadEntry(void* self);
  int Exchange(std::array<uint8_t, kMessageSize>& reply, size_t& got);
  void Finish(int result);

  CSoftPanel& m_core;
  std::atomic<bool> m_threadStarted{false};
  FCThread m_thread;
  std::atomic<bool> m_busy{false};
  std::atomic<int> m_receiveTimeoutMs{5000};
  std::string m_name;
  std::string m_password;
  std::string m_host;
  unsigned short m_port = 0;
  std::string m_mediaKey;
  std::string m_address1;
  std::string m_address2;
  // 1 selects address 1, 0 address 2; kept from one log-in to the next.
  int m_selector = 1;
};
