/*
 * Ties data connections to a peer: received bytes and new links go to the virtual methods of the
 * derived peer, and SendBytes writes to the link that connected last, found by its token.
 */
#include <peers/peerEndpoint.h>

#include <testsupport/waitFor.h>

#include <iax2/calls/iax2Connection.h>
#include <iax2/data/iax2DataConnection.h>
#include <ptlib/tsamutex.h>

namespace peers {

class PeerEndpoint::Connection : public Iax2DataConnection {
 public:
  using Iax2DataConnection::Iax2DataConnection;
  void OnReceive(const BYTE* bytes, int length) override
  {
    // The cast holds because CreateConnection passes the PeerEndpoint itself as the endpoint.
    static_cast<PeerEndpoint&>(GetEndPoint()).OnPeerReceive(*this, bytes, length);
  }
};

CDataConnection* PeerEndpoint::CreateConnection(const PString& token, OpalConnection* call)
{
  auto* iax2 = dynamic_cast<XambIAX2Connection*>(call);
  return iax2 != nullptr ? new Connection(*this, token, *iax2) : nullptr;
}

void PeerEndpoint::OnConnected(const PString& token)
{
  {
    TsaLockGuard lock(m_mutex);
    m_token = token;
  }
  PSafePtr<CDataConnection> connection = GetConnectionWithLock(token, PSafeReference);
  if (connection != nullptr)
    OnLinkUp(*connection);
  // Set after OnLinkUp, so once WaitForLink succeeds the peer's opening messages have already been
  // handed to the connection.
  m_linkUp = true;
}

void PeerEndpoint::OnDisconnected(const PString&)
{
  m_linkUp = false;
}

bool PeerEndpoint::WaitForLink(int ms) const
{
  return testsupport::WaitFor([&] { return IsLinkUp(); }, ms);
}

int PeerEndpoint::SendBytes(const BYTE* bytes, int length)
{
  PString token;
  {
    TsaLockGuard lock(m_mutex);
    token = m_token;
  }
  PSafePtr<CDataConnection> connection = GetConnectionWithLock(token, PSafeReference);
  // Without a connection for the token, as before the first link, the result is -1.
  return connection != nullptr ? connection->Send(bytes, length) : -1;
}

}  // namespace peers
