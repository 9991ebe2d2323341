/*
 * Builds a server from its address text, taking host and port apart once in the constructor and
 * keeping the default port when the port text can't be used.
 */
#include <trunkhost/presence/host/trunkhostServer.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>

#include <ptlib/pstring.h>

#include <cstdlib>

namespace {

// A decimal port from 1 to 65535, else 0.
uint16_t ParsePort(const PString& text)
{
  const std::string digits(static_cast<const char*>(text));
  // Refuses signs and spaces, which strtoul would accept, and the five-digit limit keeps the value
  // far from overflow.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  const unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
  // "70000" passes the digit test but fails here. Zero doubles as the failure value, so the port
  // "0" is refused too.
  return value <= 0xffff ? static_cast<uint16_t>(value) : 0;
}

}  // namespace

CTrunkhostServer::CTrunkhostServer(uint64_t id, const PString& addressText, const IVPAddress& address,
                                   const PString& name)
    : m_id(id), m_ivpAddress(address), m_name(name)
{
  // "host:7000" gives both fields, and "host" leaves the default port. Fields after the second are
  // ignored, and an empty text leaves the host empty.
  const PStringArray fields = addressText.Tokenise(":", false);
  if (fields.GetSize() >= 1)
    m_ipAddress = fields[0];
  if (fields.GetSize() >= 2) {
    const uint16_t port = ParsePort(fields[1]);
    if (port != 0)
      m_port = port;
    else
      FCLOG(4,
            "CTrunkhostServer: port '" << FCEscapeControls(fields[1].View()) << "' of server "
                                       << FCEscapeControls(m_ipAddress.View()) << " is not a port number, using "
                                       << kDefaultPort);
  }
}

CTrunkhostServer::CTrunkhostServer(const IVPAddress& address) : m_ivpAddress(address) {}

CTrunkhostServer::~CTrunkhostServer()
{
  FCLOG(16, "~CTrunkhostServer(): ipAddress=" << FCEscapeControls(m_ipAddress.View()));
}
