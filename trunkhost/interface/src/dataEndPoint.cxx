/*
 * Keeps connections in a dictionary keyed by a 16-bit token and turns token-based requests into
 * calls on the connection found. A connection is made, then added, and from then on belongs to the
 * dictionary until it is removed and deleted. Most requests go through WithConnection, which looks
 * the token up, holds the connection read-write locked during the call and reports whether it was
 * found. Requests that carry a change kind have it checked first.
 */
#include <trunkhost/interface/dataEndPoint.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>

namespace trunkhost {

// Deletes an object the dictionary gives up. A connection goes back through DeleteConnection of
// the endpoint it names, so that endpoint decides how it ends; a connection without an endpoint,
// or an object of another type, is deleted directly.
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
  // Emptying the dictionary has to happen in the destructor body: DeleteObject calls back into the
  // endpoint of the connection, normally this one, whose members must still exist.
  m_connections.RemoveAll(true);
  m_connections.DeleteObjectsToBeRemoved();
}

CDataConnection* CDataEndPoint::CreateConnection(uint16_t token, void*)
{
  // The caller owns the result until AddConnection accepts it. The second argument is not used
  // here.
  return new CDataConnection(this, token);
}

PSafePtr<CDataConnection> CDataEndPoint::GetConnectionWithLock(uint16_t token, PSafetyMode mode) const
{
  // An unknown token gives a null pointer, so callers test the result before use. The lock or
  // reference lasts as long as the returned pointer does.
  return m_connections.FindWithLock(POrdinalKey(token), mode);
}

bool CDataEndPoint::HasConnection(uint16_t token)
{
  TsaLockGuard hold(m_mutex);
  return m_connections.Contains(POrdinalKey(token));
}

// Returns false for null and for a token already in use, and the connection then remains the
// caller's to delete. After true the dictionary owns it. The log line shows token 0 for null,
// since there is no object to ask.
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
  // The entry is found by token, not by address. If token 5 is registered and a refused duplicate
  // with token 5 were passed here, the registered connection would go, so pass only a connection
  // that was added. Removal hides it from lookups at once; deletion waits until holders let it go.
  if (connection != nullptr)
    m_connections.RemoveAt(POrdinalKey(connection->GetToken()));
}

void CDataEndPoint::DeleteConnection(CDataConnection* connection)
{
  delete connection;
}

void CDataEndPoint::SetNetworkTimeout(uint16_t token, int seconds)
{
  // Tested before the cast below, because a negative number would turn into a huge unsigned one:
  // -1 would become 4294967295 seconds.
  if (seconds <= 0) {
    FCLOG(4, "CDataEndPoint::SetNetworkTimeout(): " << seconds << " seconds for connection " << token << " ignored");
    return;
  }
  PSafePtr<CDataConnection> connection = GetConnectionWithLock(token, PSafeReadWrite);
  // An unknown token is passed over without a log line, unlike in the requests that go through
  // WithConnection.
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
  // The result 0 covers both an unknown token and a connection that sent nothing, so a caller
  // cannot tell the two apart by it.
  return connection != nullptr ? connection->Send(data, size) : 0;
}

namespace {

// A change kind from the caller, or false for a value that names none
// (which the enumeration cannot hold).
bool KindOf(int value, CDataConnection::ModifType& kind)
{
  switch (value) {
    case CDataConnection::MODIF_ADD:
    case CDataConnection::MODIF_DELETE:
    case CDataConnection::MODIF_MODIFY:
      kind = static_cast<CDataConnection::ModifType>(value);
      return true;
    default:
      FCLOG(2, "CDataEndPoint: change kind " << value << " is not add, delete or modify: nothing sent");
      return false;
  }
}

}  // namespace

// Runs the request synchronously on the caller's thread, so the lambdas below may capture their
// parameters by reference. The operation text serves only the log line. True means that the
// connection was found and the request returned; it says nothing about whether the request had any
// success.
bool CDataEndPoint::WithConnection(uint16_t token, const char* operation,
                                   const std::function<void(CDataConnection&)>& request)
{
  PSafePtr<CDataConnection> connection = GetConnectionWithLock(token, PSafeReadWrite);
  if (connection == nullptr) {
    FCLOG(4, "CDataEndPoint::" << operation << "(): no connection for token " << token);
    return false;
  }
  // The lock is held by the local pointer and is released when this function is left, also when
  // the request throws. A slow request therefore keeps others from locking the same connection for
  // as long as it runs.
  request(*connection);
  return true;
}

bool CDataEndPoint::SendInvite(uint16_t token, uint32_t cmd, const PString& sourceUser, uint64_t confId,
                               uint64_t destIVP)
{
  FCLOG(8,
        "CDataEndPoint::SendInvite( token:" << token << ", cmd:" << cmd << ", sourceUser:'"
                                            << FCEscapeControls(sourceUser.View()) << "', confId:" << confId
                                            << ", destIVP:" << destIVP << " )");
  FCLOG(8, "SendInvite(): GetConnectionWithLock(" << token);
  // The command goes on as a signed int, so a value above 2147483647 arrives as a negative number.
  return WithConnection(token, "SendInvite",
                        [&](CDataConnection& c) { c.OnSendInvite(int(cmd), sourceUser, confId, destIVP); });
}

bool CDataEndPoint::SendChatMsg(uint16_t token, uint64_t id, const PString& userName, const PString& message,
                                uint64_t dest)
{
  FCLOG(8,
        "CDataEndPoint::SendChatMsg(): userName:" << FCEscapeControls(userName.View()) << ", Message:"
                                                  << FCEscapeControls(message.View()) << ",Dest:" << dest);
  return WithConnection(token, "SendChatMsg",
                        [&](CDataConnection& c) { c.OnSendChatMsg(id, userName, message, dest); });
}

bool CDataEndPoint::SetFieldUpdate(uint16_t token, int itemId, int region, int value, const PString& parameters)
{
  // The item id changes to unsigned on the way, so -1 arrives as 4294967295, while region and
  // value keep their sign.
  return WithConnection(token, "SetFieldUpdate",
                        [&](CDataConnection& c) { c.OnSetFieldUpdate(uint32_t(itemId), region, value, parameters); });
}

bool CDataEndPoint::SetConfUpdate(uint16_t token, uint64_t confId, int value)
{
  // The value is passed on as unsigned, with the same effect on negative numbers as for the item
  // id in SetFieldUpdate.
  return WithConnection(token, "SetConfUpdate",
                        [&](CDataConnection& c) { c.OnSetConfUpdate(confId, uint32_t(value)); });
}

bool CDataEndPoint::SetStartDial(uint16_t token)
{
  return WithConnection(token, "SetStartDial", [](CDataConnection& c) { c.SetStartDial(); });
}

bool CDataEndPoint::SetStopDial(uint16_t token)
{
  return WithConnection(token, "SetStopDial", [](CDataConnection& c) { c.SetStopDial(); });
}

bool CDataEndPoint::SetDial(uint16_t token, int digit)
{
  return WithConnection(token, "SetDial", [&](CDataConnection& c) { c.Dial(digit); });
}

bool CDataEndPoint::DialExtension(uint16_t token, const PString& extension)
{
  return WithConnection(token, "DialExtension", [&](CDataConnection& c) { c.DialExtension(extension); });
}

bool CDataEndPoint::RequestVolume(uint16_t token, int line)
{
  return WithConnection(token, "RequestVolume", [&](CDataConnection& c) { c.RequestVolume(line); });
}

bool CDataEndPoint::SetVolumeChanged(uint16_t token, int line, int volume)
{
  return WithConnection(token, "SetVolumeChanged", [&](CDataConnection& c) { c.SetVolumeChanged(line, volume); });
}

bool CDataEndPoint::SetPanelReset(uint16_t token, int value)
{
  return WithConnection(token, "SetPanelReset", [&](CDataConnection& c) { c.SetPanelReset(value); });
}

bool CDataEndPoint::SelectPartition(uint16_t token, uint32_t partitionId)
{
  return WithConnection(token, "SelectPartition", [&](CDataConnection& c) { c.OnSelectPartition(partitionId); });
}

bool CDataEndPoint::SelectRole(uint16_t token, uint32_t roleId)
{
  return WithConnection(token, "SelectRole", [&](CDataConnection& c) { c.OnSelectRole(roleId); });
}

bool CDataEndPoint::RequestConfList(uint16_t token)
{
  return WithConnection(token, "RequestConfList", [](CDataConnection& c) { c.OnRequestConfList(); });
}

bool CDataEndPoint::GetContactGroups(uint16_t token)
{
  return WithConnection(token, "GetContactGroups", [](CDataConnection& c) { c.OnGetContactGroups(); });
}

bool CDataEndPoint::ivpModifyContactGroups(uint16_t token, int groupId, const PString& groupName, int kind)
{
  CDataConnection::ModifType change{};
  // The order of the two operands matters: KindOf fills the change kind before the lambda reads
  // it, and a kind it refuses ends the request without any lookup. False can thus mean a bad kind
  // or an unknown token; the log tells which.
  return KindOf(kind, change) && WithConnection(token, "ivpModifyContactGroups", [&](CDataConnection& c) {
           c.OnivpModifyContactGroups(uint32_t(groupId), groupName, change);
         });
}

bool CDataEndPoint::GetContacts(uint16_t token)
{
  return WithConnection(token, "GetContacts", [](CDataConnection& c) { c.OnGetContacts(); });
}

bool CDataEndPoint::FindContacts(uint16_t token, const PString& text)
{
  return WithConnection(token, "FindContacts", [&](CDataConnection& c) { c.OnFindContacts(text); });
}

bool CDataEndPoint::ModifyContact(uint16_t token, const PString& text, int kind)
{
  CDataConnection::ModifType change{};
  return KindOf(kind, change) &&
      WithConnection(token, "ModifyContact", [&](CDataConnection& c) { c.OnModifyContact(text, change); });
}

// Overload that names the contact by user and group id instead of by text. Both follow the same
// path, with the kind checked before the connection is locked.
bool CDataEndPoint::ModifyContact(uint16_t token, uint32_t userId, uint32_t groupId, int kind)
{
  CDataConnection::ModifType change{};
  return KindOf(kind, change) &&
      WithConnection(token, "ModifyContact", [&](CDataConnection& c) { c.OnModifyContact(userId, groupId, change); });
}

bool CDataEndPoint::SetStatus(uint16_t token, int type, int status, int inputs, int outputs)
{
  return WithConnection(token, "SetStatus", [&](CDataConnection& c) { c.OnSetStatus(type, status, inputs, outputs); });
}

bool CDataEndPoint::SetClientMaster(uint16_t token, uint32_t masterUserId, const PString& text)
{
  return WithConnection(token, "SetClientMaster", [&](CDataConnection& c) { c.OnSetClientMaster(masterUserId, text); });
}

bool CDataEndPoint::SetICMode(uint16_t token, int mode)
{
  FCLOG(8, "SetICMode(): GetConnectionWithLock(" << token << ")");
  // The result is kept so that the closing log line can follow the call. By then WithConnection
  // has already released the lock, and the line is written even when no connection was found.
  const bool found = WithConnection(token, "SetICMode", [&](CDataConnection& c) { c.OnSetICMode(mode); });
  FCLOG(8, "SetICMode(): Unlocking connection(" << token << ")");
  return found;
}

bool CDataEndPoint::SetPTT(uint16_t token, int state)
{
  return WithConnection(token, "SetPTT", [&](CDataConnection& c) { c.OnSetPTT(state); });
}

bool CDataEndPoint::GetPreferences(uint16_t token)
{
  return WithConnection(token, "GetPreferences", [](CDataConnection& c) { c.OnGetPreferences(); });
}

bool CDataEndPoint::GetAltCredentials(uint16_t token)
{
  FCLOG(8, "GetAltCredentials(): GetConnectionWithLock(" << token << ")");
  const bool found = WithConnection(token, "GetAltCredentials", [](CDataConnection& c) { c.OnGetAltCredentials(); });
  FCLOG(8, "GetAltCredentials(): Unlocking connection(" << token << ")");
  return found;
}

bool CDataEndPoint::GetChannelContacts(uint16_t token)
{
  FCLOG(8, "GetChannelContacts(): GetConnectionWithLock(" << token << ")");
  const bool found = WithConnection(token, "GetChannelContacts", [](CDataConnection& c) { c.OnGetChannelContacts(); });
  FCLOG(8, "GetObservedChannels(): Unlocking connection(" << token << ")");
  return found;
}

}  // namespace trunkhost
