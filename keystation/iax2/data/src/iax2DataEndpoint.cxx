/*
 * Keeps one data connection per call token, driven by two call events. On establishment the
 * connection is made, given its channel and link, registered, and only then opened with the two
 * party names. On release it is looked up by the same token, told of the disconnection, closed and
 * taken off the list. The link settings sit behind their own mutex and are handed out by copy.
 */
#include <iax2/data/iax2DataConnection.h>
#include <iax2/data/iax2DataEndpoint.h>

#include <iax2/calls/iax2Connection.h>

#include <basekit/fcLogger.h>
#include <ptlib/tsamutex.h>

Iax2DataEndpoint::Iax2DataEndpoint(const HdlcLinkSettings& settings) : m_settings(settings) {}

Iax2DataEndpoint::~Iax2DataEndpoint()
{
  FCLOG(16, "Iax2DataEndpoint: Destroyed");
  RemoveAllConnections();
}

void Iax2DataEndpoint::SetLinkSettings(const HdlcLinkSettings& settings)
{
  TsaLockGuard lock(m_settingsMutex);
  m_settings = settings;
}

HdlcLinkSettings Iax2DataEndpoint::GetLinkSettings() const
{
  TsaLockGuard lock(m_settingsMutex);
  return m_settings;
}

CDataConnection* Iax2DataEndpoint::CreateConnection(const PString& token, OpalConnection* call)
{
  // The cast of a null call is null as well, so no call and a call of another kind both give no
  // connection.
  auto* iax2 = dynamic_cast<XambIAX2Connection*>(call);
  return iax2 != nullptr ? new Iax2DataConnection(*this, token, *iax2) : nullptr;
}

void Iax2DataEndpoint::OnEstablished(XambIAX2Connection* iax2)
{
  if (iax2 == nullptr)
    return;
  const PString token = iax2->GetToken();
  FCLOG(16, "Iax2DataEndpoint::OnEstablished(): token('" << token << "')");
  if (HasConnection(token)) {
    FCLOG(8, "Iax2DataEndpoint::OnEstablished(): connection already established.");
    return;
  }
  // Until AddConnection succeeds this pointer is the only hold on the object, so each earlier
  // failure must delete it here.
  CDataConnection* connection = CreateConnection(token, iax2);
  if (connection == nullptr) {
    FCLOG(4, "Iax2DataEndpoint::OnEstablished(): Failed to instantiate new CDataConnection");
    return;
  }
  // A connection that cannot make its channel and link, or whose token is
  // taken meanwhile, is closed and deleted here. It is registered before its
  // link starts, so it can be found from the first link event on.
  const bool made = connection->Create() && connection->GetChannel() != nullptr && connection->GetChannel()->Create();
  if (!made) {
    FCLOG(2, "Iax2DataEndpoint::OnEstablished(): Failed to create the data connection for token(" << token << ")");
    DeleteConnection(connection);
    return;
  }
  if (!AddConnection(connection)) {
    DeleteConnection(connection);
    return;
  }
  if (!connection->Open(iax2->GetRemotePartyName(), iax2->GetLocalPartyName())) {
    FCLOG(2, "Iax2DataEndpoint::OnEstablished(): Failed to open the data connection for token(" << token << ")");
    // The list holds the connection by now, so a failed open takes it out by token instead of
    // calling DeleteConnection.
    m_connections.RemoveAt(token);
    m_connections.DeleteObjectsToBeRemoved();
    return;
  }
  FCLOG(16, "Iax2DataEndpoint::OnEstablished(): Connection established.");
}

void Iax2DataEndpoint::OnReleased(XambIAX2Connection* iax2)
{
  FCLOG(16,
        "Iax2DataEndpoint::OnReleased(): Token = '" << (iax2 != nullptr ? iax2->GetToken() : PString("NULL")) << "'");
  if (iax2 == nullptr)
    return;
  const PString token = iax2->GetToken();
  // OnDisconnected runs under the read-write lock. The pointer is then reduced to a plain
  // reference, so that Close runs without that lock while the object still cannot be destroyed.
  PSafePtr<CDataConnection> connection = GetConnectionWithLock(token, PSafeReadWrite);
  if (connection != nullptr)
    connection->OnDisconnected();
  else
    FCLOG(2, "Iax2DataEndpoint::OnReleased(): Failed to find data connection for token(" << token << ")");
  // The link threads stop now, even while another thread still holds the
  // connection; it is destroyed once the last holder lets it go.
  if (connection != nullptr && connection.SetSafetyMode(PSafeReference))
    connection->Close();
  // This reference has to go first, or the deletion pass below would find the connection still in
  // use and leave it.
  connection.SetNULL();
  FCLOG(16,
        "Iax2DataEndpoint::OnReleased(): Removing connection with token('" << token
                                                                           << "') from list of active connections...");
  m_connections.RemoveAt(token);
  m_connections.DeleteObjectsToBeRemoved();
  FCLOG(16, "Iax2DataEndpoint::OnReleased(): Done!");
}
