// The media peer program: the demo's media server, whose calls carry the
// fake conference server and echo the panel's audio.
//
//   mediapeer --log FOLDER --secret-file FILE [--host 127.0.0.2]
//             [--codec FAMILY] [--display NAME]
//             [--matrix HOST:PORT --matrix-user NAME --matrix-password-file FILE]
//
// Prints "listening on HOST:PORT" once its IAX2 socket is open on a free
// port of the host, and ends on SIGTERM or SIGINT. Its log says when a call
// is established or ends, with the count of calls up, and that count again
// when it stops.
#include "peerProgram.h"

#include <peers/mediaPeer.h>
#include <peers/peerKeys.h>

#include <sys/stat.h>

namespace {

constexpr const char* kProgram = "mediapeer";

}  // namespace

int main(int argc, char** argv)
{
  const sigset_t stop = peerprogram::BlockStopSignals();
  peerprogram::Options options;
  std::string reason;
  if (!options.Parse(
          argc, argv,
          {"log", "secret-file", "host", "codec", "display", "matrix", "matrix-user", "matrix-password-file"}, reason))
    return peerprogram::Fail(kProgram, reason);
  const std::string folder = options.Get("log");
  if (folder.empty() || options.Get("secret-file").empty())
    return peerprogram::Fail(kProgram, "--log and --secret-file are needed");
  peers::MediaPeerSettings settings;
  if (!peers::ReadSecretFile(options.Get("secret-file"), settings.secret, reason))
    return peerprogram::Fail(kProgram, reason);
  settings.matrixAddress = options.Get("matrix");
  if (!settings.matrixAddress.empty()) {
    settings.matrixUser = options.Get("matrix-user");
    if (settings.matrixUser.empty() || options.Get("matrix-password-file").empty())
      return peerprogram::Fail(kProgram, "--matrix needs --matrix-user and --matrix-password-file");
    if (!peers::ReadSecretFile(options.Get("matrix-password-file"), settings.matrixPassword, reason))
      return peerprogram::Fail(kProgram, reason);
  }
  settings.codecFamily = options.Get("codec", settings.codecFamily);
  settings.displayName = options.Get("display", settings.displayName);
  const std::string host = options.Get("host", "127.0.0.2");
  settings.listenAddress = PIPSocket::Address(host);
  if (!settings.listenAddress.IsValid())
    return peerprogram::Fail(kProgram, "--host takes a dotted IPv4 address");
  ::mkdir(folder.c_str(), 0700);
  peerprogram::StartLog(folder, kProgram, 0x0F);

  peerprogram::Scheduler scheduler;
  peers::MediaPeer peer(settings);
  if (!peer.Start())
    return peerprogram::Fail(kProgram, "cannot open the IAX2 socket on " + host);
  peerprogram::AnnounceListening(host, peer.Port());
  FCLOG(2, "[PEER][MEDIA]listening on " << host << ":" << peer.Port());
  peerprogram::WaitForStop(stop);
  FCLOG(2, "[PEER][MEDIA]stopping; calls up: " << peer.Media().CallsUp());
  return 0;
}
