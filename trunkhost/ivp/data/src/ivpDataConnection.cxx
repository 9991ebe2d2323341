/*
 * Ties the data link to the life of its IVP call. While the call is held, a lost or failed link
 * asks it to time out. Once m_releasing is set, the link callbacks leave the call alone, so
 * tearing the channel down cannot hang it up again.
 */
#include <trunkhost/ivp/data/ivpDataChannel.h>
#include <trunkhost/ivp/data/ivpDataConnection.h>

#include <trunkhost/ivp/ivpConnection.h>

#include <basekit/fcLogger.h>

namespace trunkhost {

IvpDataConnection::IvpDataConnection(CDataEndPoint* endPoint, uint16_t token, IVPConnection* call,
                                     const HdlcLinkParameters& parameters)
    : CDataConnection(endPoint, token), m_pIvpConnection(call), m_parameters(parameters)
{}

IvpDataConnection::~IvpDataConnection()
{
  m_releasing = true;
  CDataConnection::Destroy();
}

std::unique_ptr<CDataChannel> IvpDataConnection::NewChannel()
{
  return std::make_unique<IvpDataChannel>(this, m_pIvpConnection, m_parameters);
}

void IvpDataConnection::OnDisconnected()
{
  if (m_releasing) {
    CDataConnection::OnDisconnected();
    return;
  }
  // A link that was never connected is left to OnSetupFailed.
  if (!m_bConnected.load() || m_pIvpConnection == nullptr)
    return;
  FCLOG(4, "IvpDataConnection: data link of connection " << m_token << " lost; hanging the call up");
  m_pIvpConnection->OnNetworkTimeout();
}

void IvpDataConnection::OnSetupFailed()
{
  if (m_releasing || m_pIvpConnection == nullptr)
    return;
  FCLOG(4, "IvpDataConnection: data link of connection " << m_token << " never came up; hanging the call up");
  m_pIvpConnection->OnNetworkTimeout();
}

void IvpDataConnection::ReleaseCall()
{
  // Set before Destroy: otherwise a disconnect reported during teardown would call
  // OnNetworkTimeout on a call already being released.
  m_releasing = true;
  CDataConnection::Destroy();
  m_pIvpConnection = nullptr;
}

}  // namespace trunkhost
