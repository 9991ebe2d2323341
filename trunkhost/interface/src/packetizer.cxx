/*
 * A placeholder packetizer: Open stores the number and name and always succeeds, while Recv and
 * Send move no bytes, log a message and return 0.
 */
#include <trunkhost/interface/packetizer.h>

#include <basekit/fcLogger.h>

namespace trunkhost {

bool CPacketizer::Open(const PString& remoteCallNumber, const PString& userName)
{
  FCLOG(32, "CPacketizer::Open(): Opening connection");
  m_remoteCallNumber = remoteCallNumber;
  m_userName = userName;
  return true;
}

int CPacketizer::Recv(uint8_t*, int)
{
  FCLOG(2, "CPacketizer: default packetizer should not be used");
  return 0;
}

int CPacketizer::Send(const uint8_t*, int)
{
  FCLOG(2, "CPacketizer: default packetizer should not be used");
  return 0;
}

}  // namespace trunkhost
