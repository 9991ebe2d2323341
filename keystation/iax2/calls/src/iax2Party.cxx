/*
 * Breaks a remote party string into its protocol, user, transport, address, port, extension and
 * context, and offers a redacted form of such a string. The split works from the outside in, with
 * each separator cutting the text left over by the one before.
 */
#include <iax2/calls/iax2Party.h>

#include <iax2/iax2AuthData.h>
#include <iax2/calls/iax2CallsLog.h>

namespace {

// Splits at every occurrence of sep, dropping empty pieces.
std::vector<std::string> Pieces(const std::string& text, char sep)
{
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    const std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!piece.empty())
      out.push_back(piece);
    if (at == std::string::npos)
      break;
    start = at + 1;
  }
  return out;
}

}  // namespace

PString XambIAX2RedactParty(const PString& party)
{
  return PString(AuthenticationData::RedactPartyText(std::string(party.c_str())));
}

// Returns seven strings in a fixed order, whatever the input holds. An empty party yields only the
// defaults "iax2" and "UDP", with the port left empty too.
std::vector<PString> XambIAX2SplitRemoteParty(const PString& party)
{
  std::string protocol = "iax2", user, transport = "UDP", address, port, extension, context;

  std::string s = party.c_str();
  if (s.find("iax2:") != std::string::npos)
    s = s.substr(5);

  {
    const auto at = Pieces(s, '@');
    if (at.empty()) {
      s.clear();
    } else {
      // Only the last piece is the host part; the earlier ones are joined again, so "a@b@host"
      // gives the user "a@b".
      for (size_t i = 0; i + 1 < at.size(); ++i) {
        if (i > 0)
          user += "@";
        user += at[i];
      }
      s = at.back();
    }
  }
  if (!s.empty()) {
    const auto dollar = Pieces(s, '$');
    if (dollar.size() == 2) {
      transport = dollar[0];
      s = dollar[1];
    }
  }
  if (!s.empty()) {
    // The two flags remember which field the leftover text belongs to. "host:5000/100+ctx" sets
    // address host, then port 5000, then extension 100 and context ctx. "host/100" has no colon,
    // so the port becomes 4569 and the slash yields the address.
    bool portFollows = false;
    const auto colon = Pieces(s, ':');
    if (colon.size() == 2) {
      address = colon[0];
      s = colon[1];
      portFollows = true;
    } else {
      port = "4569";
    }
    bool extensionFollows = false;
    const auto slash = Pieces(s, '/');
    if (slash.size() == 2) {
      if (portFollows) {
        port = slash[0];
        portFollows = false;
      } else {
        address = slash[0];
      }
      s = slash[1];
      extensionFollows = true;
    } else {
      extension.clear();
    }
    const auto plus = Pieces(s, '+');
    std::string first = plus.empty() ? std::string() : plus[0];
    if (plus.size() == 2)
      context = plus[1];
    else
      context.clear();
    if (portFollows)
      port = first;
    else if (extensionFollows)
      extension = first;
    else
      address = first;
  }

  IAXLOG(16, "Opal\t call protocol          " << protocol);
  IAXLOG(16, "Opal\t destination user       " << AuthenticationData::RedactUserPart(user));
  IAXLOG(16, "Opal\t transport to use       " << transport);
  IAXLOG(16, "Opal\t destination address    " << address);
  IAXLOG(16, "Opal\t destination port       " << port);
  IAXLOG(16, "Opal\t destination extension  " << extension);
  IAXLOG(16, "Opal\t destination context    " << context);
  return {PString(protocol), PString(user),      PString(transport), PString(address),
          PString(port),     PString(extension), PString(context)};
}
