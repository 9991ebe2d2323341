#include <trunkhost/interface/dataEndPoint.h>

#include <basekit/fcLogger.h>

namespace trunkhost {

void CDataEndPoint::ConnectionDict::DeleteObject(PObject* object) const
{
  FCLOG(8, "CDataEndPoint::ConnectionDict::DeleteObject(): DeleteObject");
  auto* connection = dynamic_cast<CDataConnection*>(object);
  if (connection == nullptr) {
    delete object;
    return;
  }
  if (connection->GetEndPoint() != nullptr)
    connection->GetEndPoint()->DeleteConnection(connection);
  else
    delete connection;
}

CDataEndPoint::~CDataEndPoint()
{
  m_connections.RemoveAll(true);
  m_connections.DeleteObjectsToBeRemoved();
}

CDataConnection* CDataEndPoint::CreateConnection(uint16_t token, void*)
{
  return new CDataConnection(this, token);
}

PSafePtr<CDataConnection> CDataEndPoint::GetConnectionWithLock(uint16_t token, PSafetyMode mode) const
{
  return m_connections.FindWithLock(POrdinalKey(token), mode);
}

bool CDataEndPoint::HasConnection(uint16_t token)
{
  TsaLockGuard hold(m_mutex);
  return m_connections.Contains(POrdinalKey(token));
}

bool CDataEndPoint::AddConnection(CDataConnection* connection)
{
  FCLOG(8, "CDataEndPoint::AddConnection( '" << (connection != nullptr ? connection->GetToken() : 0) << "' )");
  if (connection == nullptr)
    return false;
  if (HasConnection(connection->GetToken())) {
    FCLOG(4, "CDataEndPoint::AddConnection(): Duplicate connection");
    return false;
  }
  return m_connections.SetAt(POrdinalKey(connection->GetToken()), connection);
}

void CDataEndPoint::RemoveConnection(CDataConnection* connection)
{
  if (connection != nullptr)
    m_connections.RemoveAt(POrdinalKey(connection->GetToken()));
}

void CDataEndPoint::DeleteConnection(CDataConnection* connection)
{
  delete connection;
}

void CDataEndPoint::SetNetworkTimeout(uint16_t token, int seconds)
{
  if (seconds <= 0) {
    FCLOG(4, "CDataEndPoint::SetNetworkTimeout(): " << seconds << " seconds for connection " << token << " ignored");
    return;
  }
  PSafePtr<CDataConnection> connection = GetConnectionWithLock(token, PSafeReadWrite);
  if (connection != nullptr)
    connection->SetNetworkTimeout(unsigned(seconds));
}

void CDataEndPoint::SetKeepAliveTime(uint16_t token, int seconds)
{
  if (seconds <= 0) {
    FCLOG(4, "CDataEndPoint::SetKeepAliveTime(): " << seconds << " seconds for connection " << token << " ignored");
    return;
  }
  PSafePtr<CDataConnection> connection = GetConnectionWithLock(token, PSafeReadWrite);
  if (connection != nullptr)
    connection->SetKeepAliveTime(unsigned(seconds));
}

int CDataEndPoint::Send(uint16_t token, const uint8_t* data, int size)
{
  PSafePtr<CDataConnection> connection = GetConnectionWithLock(token, PSafeReadWrite);
  return connection != nullptr ? connection->Send(data, size) : 0;
}

}  // namespace trunkhost
