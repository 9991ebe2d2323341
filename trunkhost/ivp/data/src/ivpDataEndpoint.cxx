/*
 * Creates and removes the data connection that belongs to each IVP call, using the call number as
 * the key in both directions. OnEstablished builds the connection completely before listing it.
 * OnReleased cuts it off from the call first and only then takes it off the list.
 */
#include <trunkhost/ivp/data/ivpDataConnection.h>
#include <trunkhost/ivp/data/ivpDataEndpoint.h>

#include <trunkhost/ivp/ivpConnection.h>

#include <basekit/fcLogger.h>

namespace trunkhost {

IvpDataEndpoint::~IvpDataEndpoint()
{
  FCLOG(4, "IvpDataEndpoint: Destroyed");
}

CDataConnection* IvpDataEndpoint::CreateConnection(uint16_t token, void* userData)
{
  // The cast is unchecked, so userData must have started as an IVPConnection pointer, as it does
  // in OnEstablished.
  auto* call = static_cast<IVPConnection*>(userData);
  if (call == nullptr)
    return nullptr;
  return new IvpDataConnection(this, token, call, m_parameters);
}

void IvpDataEndpoint::OnEstablished(IVPConnection* call)
{
  if (call == nullptr)
    return;
  const uint16_t token = call->GetCallNumber();
  FCLOG(8, "IvpDataEndpoint::OnEstablished(): token('" << token << "')");
  if (HasConnection(token)) {
    FCLOG(4, "IvpDataEndpoint::OnEstablished(): connection already established.");
    return;
  }
  CDataConnection* connection = CreateConnection(token, call);
  if (connection == nullptr) {
    FCLOG(4, "IvpDataEndpoint::OnEstablished(): Failed to instantiate new CDataConnection");
    return;
  }
  if (connection->CreateChannel())
    connection->GetChannel()->Initialize();
  connection->Open(PString(std::to_string(call->GetRemoteCallNumber())), call->GetUserName());
  // Listed last, so a lookup by token cannot find a half-built connection. If the list refuses it,
  // it is still owned here and is deleted.
  if (!AddConnection(connection))
    delete connection;
  FCLOG(8, "IvpDataEndpoint::OnEstablished(): connection established.");
}

void IvpDataEndpoint::OnReleased(IVPConnection* call)
{
  if (call == nullptr)
    return;
  const uint16_t token = call->GetCallNumber();
  FCLOG(8, "IvpDataEndpoint: OnReleased, token: " << token);
  {
    // The inner scope drops the lock and the reference before the removal below, since a
    // connection still referenced is not deleted by DeleteObjectsToBeRemoved.
    PSafePtr<CDataConnection> connection = GetConnectionWithLock(token, PSafeReadWrite);
    if (auto* ivp = dynamic_cast<IvpDataConnection*>(static_cast<CDataConnection*>(connection)))
      ivp->ReleaseCall();
  }
  m_connections.RemoveAt(POrdinalKey(token));
  m_connections.DeleteObjectsToBeRemoved();
  FCLOG(8, "IvpDataEndpoint: OnReleased Completed");
}

}  // namespace trunkhost
