// The matrix peer program: the demo's matrix controller, answering the
// 56-byte log-in over TCP and the matrix calls that follow.
//
//   matrixpeer --log FOLDER --user NAME --password-file FILE [--host 127.0.0.2]
//              [--jitter MIN-MAX]
//
// Prints "listening on HOST:PORT" (its TCP log-in port) once both sockets
// are open on free ports of the host, and ends on SIGTERM or SIGINT.
#include "peerProgram.h"

#include <peers/matrixPeer.h>
#include <peers/peerKeys.h>

#include <sys/stat.h>

namespace {

constexpr const char* kProgram = "matrixpeer";

bool ParseJitter(const std::string& text, uint16_t& low, uint16_t& high)
{
  unsigned a = 0, b = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u-%u%c", &a, &b, &tail) != 2 || a > b || b > 65535)
    return false;
  low = uint16_t(a);
  high = uint16_t(b);
  return true;
}

}  // namespace

int main(int argc, char** argv)
{
  const sigset_t stop = peerprogram::BlockStopSignals();
  peerprogram::Options options;
  std::string reason;
  if (!options.Parse(argc, argv, {"log", "user", "password-file", "host", "jitter"}, reason))
    return peerprogram::Fail(kProgram, reason);
  const std::string folder = options.Get("log");
  peers::MatrixPeerSettings settings;
  settings.user = options.Get("user");
  if (folder.empty() || settings.user.empty() || options.Get("password-file").empty())
    return peerprogram::Fail(kProgram, "--log, --user and --password-file are needed");
  if (!peers::ReadSecretFile(options.Get("password-file"), settings.password, reason))
    return peerprogram::Fail(kProgram, reason);
  if (!ParseJitter(options.Get("jitter", "60-200"), settings.jitterMin, settings.jitterMax))
    return peerprogram::Fail(kProgram, "--jitter takes MIN-MAX in milliseconds");
  settings.host = options.Get("host", settings.host);
  ::mkdir(folder.c_str(), 0700);
  peerprogram::StartLog(folder, kProgram, 0x0F);

  peerprogram::Scheduler scheduler;
  peers::MatrixPeer peer(settings);
  if (!peer.Start())
    return peerprogram::Fail(kProgram, "cannot open its sockets on " + settings.host);
  peerprogram::AnnounceListening(settings.host, peer.LoginPort());
  FCLOG(
      2,
      "[PEER][MATRIX]log-in on " << settings.host << ":" << peer.LoginPort() << ", calls on port " << peer.MediaPort());
  peerprogram::WaitForStop(stop);
  FCLOG(2, "[PEER][MATRIX]stopping");
  return 0;
}
