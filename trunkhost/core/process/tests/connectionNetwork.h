// The network a trunk host's connections reach, for tests of the program:
// the log-in peer (TLS, certificate for 127.0.0.2) and the IVP peer at its
// port number, both in this process on free ports of 127.0.0.2, and the
// trunk host as a child process in a folder of its own (its -w folder and
// its current folder) holding "trunkhost.ini", "cacert.pem", a tone on
// each capture port ("tone<n>.wav") and the recordings of the playback
// ports ("heard<n>.wav"). The test drives it through its
// interface-control service with hand-written envelopes.
#pragma once

#include <peers/ivpPeer.h>
#include <peers/loginPeer.h>
#include <peers/peerKeys.h>

#include <testsupport/audioSignals.h>
#include <testsupport/childProcess.h>
#include <testsupport/soapPeers.h>
#include <testsupport/trunkhostSettings.h>
#include <testsupport/waitFor.h>
#include <testsupport/wavBytes.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace thnet {

using testsupport::HttpExchange;
using testsupport::TempFolder;
using testsupport::XmlText;

constexpr const char* kHost = "127.0.0.2";
constexpr const char* kAccess = "placeHolder_Vacant";
constexpr const char* kConnect = "Spacer";
constexpr const char* kSecret = "network-secret-4f1c";
constexpr const char* kNoLoginKey = "00112233445566778899aabbccddeeff";
constexpr const char* kChannel = "line1";
constexpr const char* kChannelPassword = "line-Pa55:w0rd";
constexpr int kChannelUserId = 300;
constexpr double kToneHz = 700;
constexpr int kDriverRate = 48000;

// Task statuses the service reports.
constexpr int kStatusInCall = 7;
constexpr int kStatusCleared = 9;  // also the end of a connection that may not reconnect

// Bounds of waits for what comes in a few seconds on an idle machine: they
// only decide how long a failure takes to show, so they leave room for two
// loaded cores running sanitizers (where an instrumented program's start
// or end alone has taken many seconds). Start-up until GetVersion answers;
// a connection into its call (a log-in over TLS, the call, the data link);
// audio through the call; the end after a stop.
constexpr int kReadyMs = 120000;
constexpr int kCallMs = 30000;
constexpr int kAudioMs = 30000;
constexpr int kEndMs = 120000;

inline std::string ProgramPath()
{
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/')) + "/trunkhost/trunkhost";
}

/// Polls cond every interval until it holds, at most ms; whether it held.
inline bool Poll(const std::function<bool()>& cond, int ms, int intervalMs = 100)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (cond())
      return true;
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
}

inline std::string Member(const std::string& name, const std::string& value)
{
  return "<" + name + ">" + value + "</" + name + ">";
}

inline std::string Token(const char* token)
{
  return Member("accessToken", token);
}

// The loudest 100 ms of a mono 16-bit WAV file of the driver's rate (RMS),
// and the largest share of the tone's frequency in any 100 ms louder than
// minimumRms.
using Recording = testsupport::ToneMeasure;

inline Recording Measure(const std::string& wav, double hz, double minimumRms)
{
  const size_t data = wav.find("data");
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || data == std::string::npos)
    return Recording();
  std::vector<double> samples;
  for (size_t i = data + 8; i + 1 < wav.size(); i += 2)
    samples.push_back(int16_t(uint16_t(uint8_t(wav[i])) | uint16_t(uint8_t(wav[i + 1]) << 8)));
  return testsupport::MeasureTone(samples, kDriverRate, hz, minimumRms);
}

struct NetworkOptions {
  int encryption = 1;
  int traceLevel = 4;
  bool caFile = true;  // "cacert.pem" in the trunk host's folder
  bool otherHostCertificate = false;  // the log-in peer's certificate names another host
  int maxAutoReconnectTries = -1;
  int autoReconnectIntervalMs = 500;
  int networkTimeoutSeconds = 0;  // 0: the default
  int keepAliveSeconds = 0;
  std::string extraIni;  // whole sections
  int ports = 2;  // capture and playback ports of the file interface
  int channels = 2;  // channel accounts at the log-in peer: ChannelUser(1..)
};

/// The log-in name, password and user id of channel account n (from 1).
inline std::string ChannelUser(int n)
{
  return "line" + std::to_string(n);
}
inline std::string ChannelPassword(int n)
{
  return n == 1 ? std::string(kChannelPassword) : "line-" + std::to_string(n) + "-Pa55";
}
inline int ChannelUserId(int n)
{
  return kChannelUserId + n - 1;
}
inline std::vector<peers::LoginPeer::User> ChannelUsers(int count)
{
  std::vector<peers::LoginPeer::User> users;
  for (int n = 1; n <= count; ++n)
    users.push_back({ChannelUser(n), ChannelPassword(n), ChannelUserId(n)});
  return users;
}

// The log-in peer, which can hand out a malformed media key, and keeps the
// log-in names of the channel log-ins it received.
class KeyedLoginPeer : public peers::LoginPeer {
 public:
  using LoginPeer::LoginPeer;
  int AuthenticateChannel(char* username, char* digest, char* version, char* address, int srcCallId,
                          ns__qorpl_channel_authresponse_t* response) override
  {
    {
      std::lock_guard<std::mutex> guard(m_namesLock);
      m_names.push_back(username != nullptr ? username : "(none)");
    }
    const int result = LoginPeer::AuthenticateChannel(username, digest, version, address, srcCallId, response);
    if (result == 0 && malformedKey.load() && response->routerInitialKey != nullptr)
      response->routerInitialKey = AnswerString("not-a-key");
    return result;
  }
  std::vector<std::string> Names() const
  {
    std::lock_guard<std::mutex> guard(m_namesLock);
    return m_names;
  }
  std::atomic<bool> malformedKey{false};

 private:
  mutable std::mutex m_namesLock;
  std::vector<std::string> m_names;
};

class Network {
 public:
  explicit Network(NetworkOptions options = NetworkOptions())
      : m_options(std::move(options)), m_certificates(kHost), m_login(kSecret, ChannelUsers(m_options.channels))
  {}
  ~Network()
  {
    Kill();
    if (m_peer != nullptr)
      m_peer->Stop();
    m_login.Stop();
    m_login.Wait();
  }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  /// The peers up, the trunk host started and answering.
  bool Start(peers::IvpPeerSettings peer = peers::IvpPeerSettings())
  {
    if (!m_certificates.Ok())
      return false;
    const std::string key =
        m_options.otherHostCertificate ? m_certificates.OtherHostKeyFile() : m_certificates.ServerKeyFile();
    m_loginPort =
        m_login.Start(kHost, 0, key.c_str(), testsupport::TestCertificates::PassPhrase()) != 0 ? m_login.GetPort() : 0;
    if (m_loginPort == 0)
      return false;
    peer.secret = kSecret;
    peer.noLoginKey = kNoLoginKey;
    // At the log-in port number on the log-in host, unless the test puts
    // the peer elsewhere (behind a relay on 127.0.0.1).
    if (peer.listenAddress == 0x7F000002 && peer.port == 0)
      peer.port = uint16_t(m_loginPort);
    m_peer = std::make_unique<peers::IvpPeer>(peer);
    if (!m_peer->Start())
      return false;
    if (!WriteFiles())
      return false;
    return StartTrunkhost();
  }

  bool StartTrunkhost()
  {
    m_child = std::make_unique<testsupport::ChildProcess>();
    const std::vector<std::string> args = {ProgramPath(), "-w", m_folder.Path()};
    if (!m_child->Start({.argv = args, .workingFolder = m_folder.Path()}))
      return false;
    return Poll(
        [&] { return m_child->IsRunning() && testsupport::HttpStatus(Ask("nubra-getversion", Token(kAccess))) == 200; },
        kReadyMs, 50);
  }

  /// Ends the trunk host by its PID and reaps it.
  void Kill()
  {
    if (m_child != nullptr)
      m_child->Kill();
  }

  std::string Ask(const std::string& op, const std::string& members)
  {
    return HttpExchange(m_ports.nubra,
                        testsupport::SoapEnvelope("urn:nubra", "<ns:" + op + ">" + members + "</ns:" + op + ">"));
  }

  /// A channel connection to the log-in peer and the IVP peer (the media
  /// server is the log-in host and port); its id, or -1.
  int CreateChannel(const std::string& user = kChannel, const std::string& password = kChannelPassword,
                    int mediaPort = 0)
  {
    const std::string port = std::to_string(m_loginPort);
    const std::string answer = Ask("nubra-createconnection",
                                   Token(kConnect) + Member("loginName", user) + Member("loginPassword", password) +
                                       Member("loginServerAddress", kHost) + Member("loginServerPort", port) +
                                       Member("mediaServerAddress", mediaPort != 0 ? "127.0.0.1" : kHost) +
                                       Member("mediaServerPort", mediaPort != 0 ? std::to_string(mediaPort) : port) +
                                       Member("opt-info-str", "connectionType=channel"));
    return Number(XmlText(answer, "conId"));
  }
  int CreateNoAuth(const std::string& user, uint32_t userId)
  {
    const std::string answer =
        Ask("nubra-createconnection-no-auth",
            Token(kAccess) + Member("userName", user) + Member("userId", std::to_string(userId)) +
                Member("mediaServerAddress", kHost) + Member("mediaServerPort", std::to_string(m_loginPort)));
    return Number(XmlText(answer, "conId"));
  }
  bool Destroy(int conId)
  {
    const std::string answer = Ask("nubra-destroyconnection", Token(kAccess) + Member("conId", std::to_string(conId)));
    return XmlText(answer, "result") == "0";
  }
  int Status(int conId)
  {
    return Number(XmlText(Ask("nubra-getconnectionstatus", Token(kAccess) + Member("conId", std::to_string(conId))),
                          "nConnectionStatus"));
  }
  bool WaitForStatus(int conId, int status, int ms = kCallMs)
  {
    return Poll([&] { return Status(conId) == status; }, ms);
  }
  /// A valid transaction number (after the trunk host's first device poll).
  std::string Transaction()
  {
    std::string transaction;
    Poll(
        [&] {
          const std::string t = XmlText(Ask("nubra-getstatus", Token(kAccess)), "transaction-nbr");
          if (t == "0" || t == "(absent)")
            return false;
          transaction = t;
          return true;
        },
        kReadyMs);
    return transaction;
  }
  /// Routes the connection to a port of the file interface (direction 1:
  /// the port's capture into the call, 2: the call into the port's
  /// recording).
  bool Route(int conId, int port, int direction, bool attach = true)
  {
    const std::string answer =
        Ask("nubra-updatechannel",
            Token(kAccess) + Member("transactNbr", Transaction()) + Member("conId", std::to_string(conId)) +
                Member("interfaceIndex", "1") + Member("bAttach", attach ? "1" : "0") +
                Member("portIndex", std::to_string(port)) + Member("direction", std::to_string(direction)) +
                Member("volume", "100"));
    return XmlText(answer, "response") == "1";
  }
  bool UpdateConference(int conId, uint64_t conference, int permissions)
  {
    const std::string answer = Ask("nubra-updateconference",
                                   Token(kAccess) + Member("conId", std::to_string(conId)) +
                                       Member("conferenceId", std::to_string(conference)) +
                                       Member("permissions", std::to_string(permissions)));
    return testsupport::HttpStatus(answer) == 200;
  }

  /// What playback port p (0-based) recorded so far.
  Recording Heard(int port)
  {
    return Measure(TempFolder::Read(m_folder.File("heard" + std::to_string(port + 1) + ".wav")), kToneHz, 300);
  }
  bool WaitForTone(int port, int ms = kAudioMs)
  {
    return Poll([&] { return Heard(port).toneShare > 0.5; }, ms, 250);
  }

  /// Every file the trunk host wrote in its folder but the settings.
  std::string Logs() const
  {
    std::string text;
    for (const std::string& name : m_folder.Names())
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
        text += TempFolder::Read(m_folder.File(name));
    return text + (m_child != nullptr ? m_child->Output() + m_child->ErrorOutput() : std::string());
  }

  /// The trunk host's own log (its trace, once).
  std::string MainLog() const { return TempFolder::Read(m_folder.File("trunkhost.log")); }

  /// The last lines of the logs, for a failure's message.
  std::string LogTail(size_t lines = 120) const { return Tail(Logs(), lines); }

  /// The log lines holding a piece of text, for a failure's message.
  std::string LogLinesWith(const std::string& piece) const
  {
    std::string found;
    const std::string text = Logs();
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
      const size_t begin = text.rfind('\n', at);
      const size_t end = text.find('\n', at);
      found +=
          text.substr(begin == std::string::npos ? 0 : begin + 1,
                      (end == std::string::npos ? text.size() : end) - (begin == std::string::npos ? 0 : begin + 1)) +
          "\n";
      at = end == std::string::npos ? text.size() : end;
      if (at >= text.size())
        break;
    }
    return found;
  }

  peers::IvpPeer& Peer() { return *m_peer; }
  KeyedLoginPeer& Login() { return m_login; }
  int LoginPort() const { return m_loginPort; }
  const TempFolder& Folder() const { return m_folder; }
  testsupport::ChildProcess& Child() { return *m_child; }
  const testsupport::TrunkhostTestPorts& Ports() const { return m_ports; }

  /// The last lines of a text (all of it when it holds fewer).
  static std::string Tail(const std::string& text, size_t lines)
  {
    size_t at = text.size();
    for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
      at = text.rfind('\n', at - 1);
    return at == std::string::npos || at == 0 ? text : text.substr(at + 1);
  }
  /// What a log holds from offset on (nothing when it is shorter).
  static std::string From(const std::string& log, size_t offset)
  {
    return offset < log.size() ? log.substr(offset) : std::string();
  }

  static int Number(const std::string& text)
  {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    return text.empty() || end == nullptr || *end != '\0' ? -1 : int(value);
  }

 private:
  bool WriteFiles()
  {
    std::string ini = "[Settings]\ntraceLevel=" + std::to_string(m_options.traceLevel) +
        "\n[Control]\nnubraListenPort=" + std::to_string(m_ports.nubra) +
        "\n[Connection]\nivpBaseListenPort=" + std::to_string(m_ports.ivp) +
        "\nencryption=" + std::to_string(m_options.encryption) + "\nnoLoginMediaKey=" + kNoLoginKey +
        "\nmaxAutoReconnectTries=" + std::to_string(m_options.maxAutoReconnectTries) +
        "\nautoReconnectInterval=" + std::to_string(m_options.autoReconnectIntervalMs) + "\n";
    if (m_options.networkTimeoutSeconds > 0)
      ini += "networkTimeout=" + std::to_string(m_options.networkTimeoutSeconds) + "\n";
    if (m_options.keepAliveSeconds > 0)
      ini += "keepAliveTime=" + std::to_string(m_options.keepAliveSeconds) + "\n";
    ini += "[Audio]\naudioManagerType=1\nnbrInputFileChannels=" + std::to_string(m_options.ports) +
        "\nnbrOutputFileChannels=" + std::to_string(m_options.ports) + "\ninputFile=tone.wav\noutputFile=heard.wav\n" +
        m_options.extraIni;
    if (!TempFolder::Write(m_folder.File("trunkhost.ini"), ini))
      return false;
    if (m_options.caFile && !TempFolder::Write(m_folder.File("cacert.pem"), TempFolder::Read(m_certificates.CaFile())))
      return false;
    const std::string tone = testsupport::WavBytes(
        kDriverRate, 1, testsupport::ToneSamples(kDriverRate, kToneHz, size_t(kDriverRate), 6000), false);
    for (int port = 0; port < m_options.ports; ++port)
      if (!TempFolder::Write(m_folder.File("tone" + std::to_string(port + 1) + ".wav"), tone))
        return false;
    return true;
  }

  const NetworkOptions m_options;
  testsupport::TestCertificates m_certificates;
  KeyedLoginPeer m_login;
  int m_loginPort = 0;
  std::unique_ptr<peers::IvpPeer> m_peer;
  TempFolder m_folder;
  testsupport::TrunkhostTestPorts m_ports;
  std::unique_ptr<testsupport::ChildProcess> m_child;
};

}  // namespace thnet
