// The demo's matrix controller: a TCP responder for the 56-byte log-in
// exchange and an EchoMediaServer whose calls carry a MatrixController.
//
// The log-in request (56 bytes: 0x0B, 0x35, the user name in 10 bytes, ...)
// is read until 56 bytes, the panel's close or 5 s. A request for the known
// user is answered with byte 0 = 0, byte 1 = 56, address 1 (the peer's host
// and its IAX2 port, or the port given for fail-over tests) and address 2
// (255.255.255.0 unless given); any other user, a short request or one with
// other leading bytes with byte 0 = 0xFF.
//
// Calls in clear are accepted (and encrypted ones under the MD5 of the user
// name followed by the password). Once the link is up the controller sends
// the panel-type request, the key texts and the network configuration
// record (by default the demo's: jitter 60-200 ms, LAN mode). A field
// update record (kind 1, type 0x93) lights its key: an indication record
// (type 135) for that key and region with indication 1 and the value.
#pragma once

#include <peers/echoMediaServer.h>
#include <peers/matrixController.h>

#include <ptlib/tsamutex.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace peers {

struct MatrixPeerSettings {
  std::string user = "matrix";
  std::string password;
  std::string host = "127.0.0.2";  // dotted IPv4; both sockets bind it
  uint16_t jitterMin = 60;
  uint16_t jitterMax = 200;
  BYTE mode = 0;  // 0 LAN, 1 WAN, 2 Internet
  std::vector<std::pair<BYTE, std::string>> keyTexts = {{1, "CAM 1"}, {2, "CAM 2"}, {3, "DIRECTOR"}};
  uint16_t address1Port = 0;  // 0: the peer's IAX2 port
  std::string address2 = "255.255.255.0";
  uint16_t address2Port = 0;
  int requestTimeoutMs = 5000;
  HdlcLinkSettings link;
};

class MatrixPeer {
 public:
  static constexpr size_t kExchangeSize = 56;
  static constexpr BYTE kFieldUpdate = 0x93;
  static constexpr BYTE kIndication = 135;
  static constexpr BYTE kTextUnicode = 169;

  explicit MatrixPeer(const MatrixPeerSettings& settings);
  // Stops the responder's thread, then the calls.
  ~MatrixPeer();
  MatrixPeer(const MatrixPeer&) = delete;
  MatrixPeer& operator=(const MatrixPeer&) = delete;

  // Opens both sockets on the host and free ports.
  bool Start();
  WORD MediaPort() const { return m_media.Port(); }
  uint16_t LoginPort() const { return m_loginPort; }

  MatrixController& Controller() { return *m_controller; }
  EchoMediaServer& Media() { return m_media; }
  // Log-in requests answered (accepted or denied).
  int Exchanges() const { return m_exchanges.load(); }

  // The records of the greeting.
  static Record NetworkConfiguration(uint16_t jitterMin, uint16_t jitterMax, BYTE mode);
  static Record KeyText(BYTE key, const std::string& text);
  static Record Indication(BYTE key, BYTE region, BYTE indication, BYTE value);
  // The reply to a request of the given bytes.
  std::vector<BYTE> Reply(const std::vector<BYTE>& request) const;

 private:
  class LightingController;
  void Serve();
  void Answer(int client);

  const MatrixPeerSettings m_settings;
  MatrixController* m_controller;  // owned by the media server
  EchoMediaServer m_media;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  uint16_t m_loginPort = 0;
  std::thread m_thread;
  std::atomic<int> m_exchanges{0};
};

}  // namespace peers
