// The log-in peer program: a TLS conference-control server that logs the
// demo users in.
//
//   loginpeer --log FOLDER --key-file PEM --pass-file FILE --secret-file FILE
//             --user NAME:PASSWORD:ID [--user ...] [--salt SALT] [--host 127.0.0.2]
//
// The pass phrase of the key and the shared secret come from files only
// their owner may read. Prints "listening on HOST:PORT" once serving on a
// free port of the host, and ends on SIGTERM or SIGINT.
#include "peerProgram.h"

#include <peers/loginPeer.h>
#include <peers/peerKeys.h>

#include <sys/stat.h>

namespace {

constexpr const char* kProgram = "loginpeer";

bool ParseUser(const std::string& text, peers::LoginPeer::User& user)
{
  const size_t first = text.find(':');
  const size_t last = text.rfind(':');
  if (first == std::string::npos || last == first || first == 0)
    return false;
  user.name = text.substr(0, first);
  user.password = text.substr(first + 1, last - first - 1);
  char* end = nullptr;
  const long id = std::strtol(text.c_str() + last + 1, &end, 10);
  if (end == text.c_str() + last + 1 || *end != '\0' || id <= 0 || id > 0x7FFFFFFF)
    return false;
  user.id = int(id);
  return true;
}

}  // namespace

int main(int argc, char** argv)
{
  const sigset_t stop = peerprogram::BlockStopSignals();
  peerprogram::Options options;
  std::string reason;
  if (!options.Parse(argc, argv, {"log", "key-file", "pass-file", "secret-file", "user", "salt", "host"}, reason))
    return peerprogram::Fail(kProgram, reason);
  const std::string folder = options.Get("log");
  const std::string keyFile = options.Get("key-file");
  if (folder.empty() || keyFile.empty() || options.Get("pass-file").empty() || options.Get("secret-file").empty() ||
      options.All("user").empty())
    return peerprogram::Fail(kProgram, "--log, --key-file, --pass-file, --secret-file and --user are needed");
  std::string passPhrase, secret;
  if (!peers::ReadSecretFile(options.Get("pass-file"), passPhrase, reason) ||
      !peers::ReadSecretFile(options.Get("secret-file"), secret, reason))
    return peerprogram::Fail(kProgram, reason);
  std::vector<peers::LoginPeer::User> users;
  for (const std::string& text : options.All("user")) {
    peers::LoginPeer::User user;
    if (!ParseUser(text, user))
      return peerprogram::Fail(kProgram, "--user takes NAME:PASSWORD:ID with a positive ID");
    users.push_back(user);
  }
  ::mkdir(folder.c_str(), 0700);
  peerprogram::StartLog(folder, kProgram, 0x0F);

  const std::string host = options.Get("host", "127.0.0.2");
  peers::LoginPeer server(secret, users, options.Get("salt", peers::LoginPeer::kDefaultSalt));
  if (server.Start(host.c_str(), 0, keyFile.c_str(), passPhrase.c_str()) == 0)
    return peerprogram::Fail(kProgram, "cannot serve on " + host + " (see " + folder + "/loginpeer.log)");
  peerprogram::AnnounceListening(host, unsigned(server.GetPort()));
  FCLOG(2, "[PEER][LOGIN]serving on " << host << ":" << server.GetPort());
  peerprogram::WaitForStop(stop);
  FCLOG(2, "[PEER][LOGIN]stopping");
  server.Stop();
  server.Wait();
  return 0;
}
