/*
 * Owns one data channel and stands between it and the endpoint: requests go down to the channel,
 * link events come up from it. CreateChannel must come before Open and Send, which otherwise
 * return false and 0. An atomic flag records whether the link is up.
 */
#include <trunkhost/interface/dataConnection.h>
#include <trunkhost/interface/dataEndPoint.h>

#include <basekit/fcLogger.h>

namespace trunkhost {

CDataConnection::~CDataConnection()
{
  CDataConnection::Destroy();
}

std::unique_ptr<CDataChannel> CDataConnection::NewChannel()
{
  return std::make_unique<CDataChannel>(this);
}

bool CDataConnection::CreateChannel()
{
  m_pChannel = NewChannel();
  return m_pChannel != nullptr;
}

void CDataConnection::Destroy()
{
  if (m_pChannel == nullptr)
    return;
  m_pChannel->Destroy();
  m_pChannel.reset();
  FCLOG(32, "CDataConnection: Destroyed");
}

bool CDataConnection::Open(const PString& remoteCallNumber, const PString& userName)
{
  FCLOG(32, "CDataConnection::Open(): Opening connection");
  return m_pChannel != nullptr && m_pChannel->Open(remoteCallNumber, userName);
}

void CDataConnection::Close()
{
  if (m_pChannel != nullptr)
    m_pChannel->Close();
}

void CDataConnection::OnReceive(const uint8_t*, int) {}

int CDataConnection::Send(const uint8_t* data, int size)
{
  return m_pChannel != nullptr ? m_pChannel->Send(data, size) : 0;
}

void CDataConnection::SetNetworkTimeout(unsigned seconds)
{
  if (m_pChannel != nullptr)
    m_pChannel->SetNetworkTimeout(seconds);
}

void CDataConnection::SetKeepAliveTime(unsigned seconds)
{
  if (m_pChannel != nullptr)
    m_pChannel->SetKeepAliveTime(seconds);
}

void CDataConnection::OnReset()
{
  // A link that never came up, or was already reset, is not reported. The flag is cleared after
  // the call, so the endpoint must not delete this connection inside it.
  if (m_bConnected.load() && m_pEndPoint != nullptr)
    m_pEndPoint->OnReset(this);
  m_bConnected = false;
}

void CDataConnection::OnConnected()
{
  m_bConnected = true;
  if (m_pEndPoint != nullptr)
    m_pEndPoint->OnConnected(m_token);
}

void CDataConnection::OnDisconnected()
{
  // Reported whatever the flag says, unlike a reset.
  if (m_pEndPoint != nullptr)
    m_pEndPoint->OnDisconnected(m_token);
  m_bConnected = false;
}

void CDataConnection::OnSetupFailed()
{
  FCLOG(4, "CDataConnection: the data link of connection " << m_token << " was never set up");
}

}  // namespace trunkhost
