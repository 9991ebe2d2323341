// The IVP peer program: the media server of the demo's trunk host channels,
// whose calls carry the fake conference server and echo the audio.
//
//   ivppeer --log FOLDER --secret-file FILE [--host 127.0.0.2] [--port PORT]
//           [--no-login-key-file FILE] [--answer-delay MS]
//
// The shared secret (and the no-log-in key) come from files only their
// owner may read. Prints "listening on HOST:PORT" once its UDP socket is
// open (on the given port, or a free one), and ends on SIGTERM or SIGINT.
#include "peerProgram.h"

#include <peers/ivpPeer.h>
#include <peers/peerKeys.h>

#include <arpa/inet.h>
#include <sys/stat.h>

namespace {

constexpr const char* kProgram = "ivppeer";

// A whole decimal number from low to high.
bool ParseNumber(const std::string& text, long low, long high, long& value)
{
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && end != nullptr && *end == '\0' && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv)
{
  const sigset_t stop = peerprogram::BlockStopSignals();
  peerprogram::Options options;
  std::string reason;
  if (!options.Parse(argc, argv, {"log", "secret-file", "host", "port", "no-login-key-file", "answer-delay"}, reason))
    return peerprogram::Fail(kProgram, reason);
  const std::string folder = options.Get("log");
  if (folder.empty() || options.Get("secret-file").empty())
    return peerprogram::Fail(kProgram, "--log and --secret-file are needed");
  peers::IvpPeerSettings settings;
  if (!peers::ReadSecretFile(options.Get("secret-file"), settings.secret, reason))
    return peerprogram::Fail(kProgram, reason);
  if (!options.Get("no-login-key-file").empty() &&
      !peers::ReadSecretFile(options.Get("no-login-key-file"), settings.noLoginKey, reason))
    return peerprogram::Fail(kProgram, reason);
  const std::string host = options.Get("host", "127.0.0.2");
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1)
    return peerprogram::Fail(kProgram, "--host takes a dotted IPv4 address");
  settings.listenAddress = ntohl(address.s_addr);
  long value = 0;
  if (!ParseNumber(options.Get("port", "0"), 0, 65535, value))
    return peerprogram::Fail(kProgram, "--port takes a number from 0 to 65535");
  settings.port = uint16_t(value);
  if (!ParseNumber(options.Get("answer-delay", "0"), 0, 600000, value))
    return peerprogram::Fail(kProgram, "--answer-delay takes milliseconds from 0 to 600000");
  settings.answerDelayMs = int(value);
  ::mkdir(folder.c_str(), 0700);
  peerprogram::StartLog(folder, kProgram, 0x0F);

  peers::IvpPeer peer(settings);
  if (!peer.Start())
    return peerprogram::Fail(kProgram, "cannot open the UDP socket on " + host + ":" + options.Get("port", "0"));
  peerprogram::AnnounceListening(host, peer.Port());
  FCLOG(2, "[PEER][IVP]listening on " << host << ":" << peer.Port());
  peerprogram::WaitForStop(stop);
  FCLOG(2, "[PEER][IVP]stopping");
  peer.Stop();
  return 0;
}
