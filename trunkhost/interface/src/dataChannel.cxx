/*
 * Passes calls both ways between a connection and a packetizer: open and close requests go down to
 * the packetizer, link events and received bytes go up to the connection if there is one.
 * Initialize has to run before Open, which fails without a packetizer. Sending and the two timer
 * settings have no effect at this level.
 */
#include <trunkhost/interface/dataChannel.h>
#include <trunkhost/interface/dataConnection.h>

#include <basekit/fcLogger.h>

namespace trunkhost {

CDataChannel::~CDataChannel() = default;

std::unique_ptr<CPacketizer> CDataChannel::NewPacketizer()
{
  return std::make_unique<CPacketizer>();
}

bool CDataChannel::Initialize()
{
  // A second call replaces the earlier packetizer and frees it.
  m_pPacketizer = NewPacketizer();
  return m_pPacketizer != nullptr;
}

void CDataChannel::Destroy()
{
  m_pPacketizer.reset();
  FCLOG(16, "CDataChannel: Destroyed");
}

bool CDataChannel::Open(const PString& remoteCallNumber, const PString& userName)
{
  FCLOG(32, "CDataChannel::Open(): Opening connection");
  m_remoteCallNumber = remoteCallNumber;
  m_userName = userName;
  // The number and name stay stored even when this returns false, as it does before Initialize and
  // after Destroy.
  return m_pPacketizer != nullptr && m_pPacketizer->Open(remoteCallNumber, userName);
}

void CDataChannel::Close()
{
  if (m_pPacketizer != nullptr)
    m_pPacketizer->Close();
}

void CDataChannel::SetNetworkTimeout(unsigned)
{
  FCLOG(4, "CDataChannel::SetNetworkTimeout - NOT implemented in this class!!!");
}

void CDataChannel::SetKeepAliveTime(unsigned)
{
  FCLOG(4, "CDataChannel::SetKeepAliveTime - NOT implemented in this class!!!");
}

int CDataChannel::Send(const uint8_t*, int)
{
  return 0;
}

void CDataChannel::OnConnected()
{
  FCLOG(8, "CDataChannel::OnConnected");
  if (m_pConnection != nullptr)
    m_pConnection->OnConnected();
}

void CDataChannel::OnDisconnected()
{
  if (m_pConnection != nullptr)
    m_pConnection->OnDisconnected();
}

void CDataChannel::OnSetupFailed()
{
  if (m_pConnection != nullptr)
    m_pConnection->OnSetupFailed();
}

void CDataChannel::OnReset()
{
  if (m_pConnection != nullptr)
    m_pConnection->OnReset();
}

void CDataChannel::OnReceive(const uint8_t* data, int size)
{
  if (m_pConnection != nullptr)
    m_pConnection->OnReceive(data, size);
}

}  // namespace trunkhost
