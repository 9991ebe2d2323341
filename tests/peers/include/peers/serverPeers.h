// The servers a panel logs in to, on one loopback address: the log-in peer
// over TLS with certificates made for that address, and the media peer
// sharing its secret; the foundation scheduler runs for the log-in's timers.
#pragma once

#include <peers/loginPeer.h>
#include <peers/matrixPeer.h>
#include <peers/mediaPeer.h>
#include <testsupport/schedulerThread.h>
#include <testsupport/soapPeers.h>

#include <string>
#include <vector>

namespace peers {

/// The media peer's settings: the secret and the address, the rest built in.
inline MediaPeerSettings MediaPeerOn(const std::string& secret, const char* host)
{
  MediaPeerSettings s;
  s.secret = secret;
  s.listenAddress = PIPSocket::Address(host);
  return s;
}

/// The same, handing over the address and credentials of the matrix
/// controller that logs its users in on loginPort of the host.
inline MediaPeerSettings MediaPeerWithMatrix(const std::string& secret, const char* host,
                                             const MatrixPeerSettings& matrix, uint16_t loginPort)
{
  MediaPeerSettings s = MediaPeerOn(secret, host);
  s.matrixAddress = std::string(host) + ":" + std::to_string(loginPort);
  s.matrixUser = matrix.user;
  s.matrixPassword = matrix.password;
  return s;
}

struct ServerPeers {
  ServerPeers(const char* host, const std::string& secret, std::vector<LoginPeer::User> users)
      : host(host), certificates(host), login(secret, std::move(users)), media(MediaPeerOn(secret, host))
  {}

  /// Starts both peers; what did not start, empty when both run.
  std::string Start()
  {
    if (!certificates.Ok())
      return "no certificates";
    testsupport::SchedulerThread::EnsureRunning();
    if (login.Start(host, 0, certificates.ServerKeyFile().c_str(), testsupport::TestCertificates::PassPhrase()) != 1)
      return "the log-in peer did not start";
    if (!media.Start())
      return "the media peer did not start";
    return "";
  }
  /// The log-in peer's "host:port".
  std::string LoginServer() const { return std::string(host) + ":" + std::to_string(login.GetPort()); }

  const char* host;
  testsupport::TestCertificates certificates;
  LoginPeer login;
  MediaPeer media;
};

}  // namespace peers
