/*
 * Supplies the defaults that a transport's packetizer inherits: Open keeps the two texts, the
 * setters keep the time-outs for a subclass to apply, and Close has nothing to end. Recv and Send
 * only log and return 0.
 */
#include <interface/packetizer.h>

#include <basekit/fcLogger.h>

#include <climits>

namespace {
// In milliseconds this is almost 25 days, which stands for no time-out until one is set.
const PTimeInterval kForever(INT_MAX);
}

CPacketizer::CPacketizer() : m_readTimeout(kForever), m_writeTimeout(kForever) {}

CPacketizer::~CPacketizer()
{
  FCLOG(32, "[PKTIZER] Destroyed");
}

bool CPacketizer::Open(const PString& first, const PString& second)
{
  FCLOG(16, "[PKTIZER]Open(): Opening connection");
  m_first = first;
  m_second = second;
  return true;
}

void CPacketizer::Close() {}

void CPacketizer::SetReadTimeout(const PTimeInterval& timeout)
{
  m_readTimeout = timeout;
}

void CPacketizer::SetWriteTimeout(const PTimeInterval& timeout)
{
  m_writeTimeout = timeout;
}

int CPacketizer::Recv(BYTE*, int)
{
  FCLOG(2, "[PKTIZER] default packetizer should not be used");
  return 0;
}

int CPacketizer::Send(const BYTE*, int)
{
  FCLOG(2, "[PKTIZER] default packetizer should not be used");
  return 0;
}

int CPacketizer::GetMaxWriteSize() const
{
  return INT_MAX;
}
