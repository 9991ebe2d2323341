/*
 * Keeps data connections in a dictionary keyed by token and routes panel operations to them. Each
 * operation goes through Forward, which finds the connection, locks it for the length of the
 * request and does nothing for an unknown token. A connection made by CreateConnection belongs to
 * its caller until AddConnection returns true, then to the dictionary. After RemoveConnection it
 * can no longer be found, but it is destroyed only when the last holder lets go. That path runs
 * through DeleteObject to DeleteConnection, which closes it before the delete.
 */
#include <interface/dataendpoint.h>

#include <basekit/fcLogger.h>

#include <utility>

// ------------------------------------------------------------ ConnectionDict

CDataEndPoint::ConnectionDict::~ConnectionDict()
{
  // Called from this destructor because a virtual call made later, from the base's destructor,
  // would no longer reach the DeleteObject below.
  ShutDownCollection();
}

void CDataEndPoint::ConnectionDict::DeleteObject(PObject* object) const
{
  FCLOG(16, "[DATA_EP]ConnectionDict::DeleteObject(): DeleteObject");
  // A connection goes back to its endpoint so that it is closed before it is deleted; an object of
  // another type is deleted directly. A null object gives a null cast and ends in a delete that
  // does nothing.
  auto* connection = dynamic_cast<CDataConnection*>(object);
  if (connection != nullptr)
    connection->GetEndPoint().DeleteConnection(connection);
  else
    delete object;
}

// -------------------------------------------------------------- CDataEndPoint

CDataEndPoint::CDataEndPoint() = default;

CDataEndPoint::~CDataEndPoint()
{
  // Virtual calls made from here no longer reach a subclass's overrides. A subclass that wants to
  // hear the closing events has to empty the dictionary in its own destructor.
  RemoveAllConnections();
}

void CDataEndPoint::RemoveAllConnections()
{
  // Every connection's threads end before the dictionary lets it go.
  for (const PString& token : m_connections.GetKeys()) {
    // PSafeReference keeps the object alive without taking its read or write lock, so Close does
    // not wait for a running operation, and the connection's threads can still take the lock while
    // they finish. A token removed since the keys were listed gives null and is skipped.
    PSafePtr<CDataConnection> connection = m_connections.FindWithLock(token, PSafeReference);
    if (connection != nullptr)
      connection->Close();
  }
  m_connections.RemoveAll();
  // RemoveAll only moves the connections to the list of objects to be removed; this call destroys
  // those that nobody holds any more.
  m_connections.DeleteObjectsToBeRemoved();
}

CDataConnection* CDataEndPoint::CreateConnection(const PString& token, OpalConnection*)
{
  // The caller owns the result until AddConnection accepts it. The OpalConnection is not used
  // here, but an override can draw on it.
  return new CDataConnection(*this, token);
}

CDataConnection* CDataEndPoint::CreateConnection()
{
  return new CDataConnection(*this);
}

bool CDataEndPoint::HasConnection(const PString& token)
{
  PWaitAndSignal lock(m_mutex);
  return m_connections.Contains(token);
}

bool CDataEndPoint::AddConnection(CDataConnection* connection)
{
  // The line is logged before the null check, so it has to test the pointer itself.
  FCLOG(16, "[DATA_EP]AddConnection( '" << (connection != nullptr ? connection->GetToken() : PString("NULL")) << "' )");
  if (connection == nullptr)
    return false;
  // SetAt would replace an entry that has the same key, so a token in use is refused first and the
  // running call keeps its connection. On a refusal the caller still owns the object it passed.
  if (HasConnection(connection->GetToken())) {
    FCLOG(8, "[DATA_EP]AddConnection(): Duplicate connection");
    return false;
  }
  return m_connections.SetAt(connection->GetToken(), connection);
}

bool CDataEndPoint::RemoveConnection(CDataConnection* connection)
{
  // The token is the key: the entry under it is removed, whichever object was passed. The removed
  // connection may live on while another thread holds it.
  return connection != nullptr && m_connections.RemoveAt(connection->GetToken());
}

void CDataEndPoint::DeleteConnection(CDataConnection* connection)
{
  if (connection == nullptr)
    return;
  // Close runs while the object is still whole, so whatever it ends can still call a subclass's
  // overrides. Inside the base destructor those would be gone.
  connection->Close();
  delete connection;
}

PSafePtr<CDataConnection> CDataEndPoint::GetConnectionWithLock(const PString& token, PSafetyMode mode) const
{
  // The result is null for an unknown token. Otherwise it keeps the connection alive, and locked
  // as mode asks, until the pointer is released.
  return m_connections.FindWithLock(token, mode);
}

// Runs one request on the connection of a token. The read-write lock makes requests from different
// threads take turns on the same connection, and the PSafePtr releases it on return. False means
// that no connection was found; true means only that the request was called, not that it had an
// effect. The operation name serves the log alone.
template <class Request>
bool CDataEndPoint::Forward(const char* operation, const PString& token, Request&& request)
{
  FCLOG(8, "[DATA_EP]" << operation << "(): GetConnectionWithLock(" << token << ")");
  PSafePtr<CDataConnection> connection = GetConnectionWithLock(token, PSafeReadWrite);
  if (connection == nullptr)
    return false;
  // The request is finished before Forward returns, which is why the callers' lambdas may capture
  // their arguments by reference. A request that is stored for later must copy them.
  std::forward<Request>(request)(*connection);
  return true;
}

void CDataEndPoint::SendInvite(const PString& token, int command, const PString& sourceUser, uint64_t conferenceId,
                               uint64_t destination)
{
  FCLOG(8,
        "[DATA_EP]SendInvite( token:" << token << ", cmd:" << command << ", sourceUser:'" << sourceUser
                                      << "', confId:" << conferenceId << ", destIVP:" << destination << " )");
  // The token alone selects the connection; destination is just an argument of the request and
  // plays no part in the lookup.
  Forward("SendInvite", token,
          [&](CDataConnection& c) { c.OnSendInvite(command, sourceUser, conferenceId, destination); });
}

void CDataEndPoint::SendChatMsg(const PString& token, uint64_t contactId, const PString& userName, const PString& text,
                                uint64_t destination)
{
  FCLOG(8,
        "[DATA_EP]CDataEndPoint::SendChatMsg(): userName:" << userName << ", Message:" << text
                                                           << ",Dest:" << destination);
  Forward("SendChatMsg", token, [&](CDataConnection& c) { c.OnSendChatMsg(contactId, userName, text, destination); });
}

void CDataEndPoint::SetFieldUpdate(const PString& token, int key, int region, int value, const PString& parameters)
{
  Forward("SetFieldUpdate", token, [&](CDataConnection& c) { c.SetFieldUpdate(key, region, value, parameters); });
}

void CDataEndPoint::SetConfUpdate(const PString& token, uint64_t conferenceId, uint32_t state)
{
  FCLOG(8, "[DATA_EP]SetConfUpdate( token:" << token << "', conf:" << conferenceId << ", status:" << state << " )");
  // This is the one operation that looks at Forward's result. The others ignore it, so for them an
  // unknown token leaves only Forward's own log line.
  if (!Forward("SetConfUpdate", token, [&](CDataConnection& c) { c.OnSetConfUpdate(conferenceId, state); }))
    FCLOG(8, "[DATA_EP]SetConfUpdate(): Failed to get data connection!");
  FCLOG(8, "[DATA_EP]SetConfUpdate(): Unlocking connection(" << token << ")");
}

void CDataEndPoint::SetStartDial(const PString& token)
{
  Forward("SetStartDial", token, [](CDataConnection& c) { c.SetStartDial(); });
}

void CDataEndPoint::SetStopDial(const PString& token)
{
  Forward("SetStopDial", token, [](CDataConnection& c) { c.SetStopDial(); });
}

void CDataEndPoint::SetDial(const PString& token, int digit)
{
  Forward("SetDial", token, [&](CDataConnection& c) { c.Dial(digit); });
}

void CDataEndPoint::DialExtension(const PString& token, const PString& extension)
{
  Forward("DialExtension", token, [&](CDataConnection& c) { c.OnDialExtension(extension); });
}

void CDataEndPoint::RequestVolume(const PString& token, int volume)
{
  Forward("RequestVolume", token, [&](CDataConnection& c) { c.RequestVolume(volume); });
}

void CDataEndPoint::SetVolumeChanged(const PString& token, int line, int volume)
{
  Forward("SetVolumeChanged", token, [&](CDataConnection& c) { c.SetVolumeChanged(line, volume); });
}

void CDataEndPoint::SetPanelReset(const PString& token, int reset)
{
  Forward("SetPanelReset", token, [&](CDataConnection& c) { c.SetPanelReset(reset); });
}

void CDataEndPoint::SelectPartition(const PString& token, uint32_t partitionId)
{
  // Select operations become Request calls on the connection: the names differ, the id is passed
  // on unchanged.
  Forward("SelectPartition", token, [&](CDataConnection& c) { c.RequestPartition(partitionId); });
}

void CDataEndPoint::SelectRole(const PString& token, uint32_t roleId)
{
  Forward("SelectRole", token, [&](CDataConnection& c) { c.RequestRole(roleId); });
}

void CDataEndPoint::RequestConfList(const PString& token)
{
  Forward("RequestConfList", token, [](CDataConnection& c) { c.RequestConferences(); });
}

// The Get operations return no data and do not tell the caller whether the token was known. They
// only start a request on the connection.
void CDataEndPoint::GetContactGroups(const PString& token)
{
  Forward("GetContactGroups", token, [](CDataConnection& c) { c.OnGetContactGroups(); });
}

void CDataEndPoint::ivpModifyContactGroups(const PString& token, uint32_t groupId, const PString& groupName,
                                           ModifType kind)
{
  Forward("ivpModifyContactGroups", token,
          [&](CDataConnection& c) { c.OnivpModifyContactGroups(groupId, groupName, kind); });
}

void CDataEndPoint::GetContacts(const PString& token)
{
  Forward("GetContacts", token, [](CDataConnection& c) { c.OnGetContacts(); });
}

void CDataEndPoint::FindContacts(const PString& token, const PString& search)
{
  Forward("FindContacts", token, [&](CDataConnection& c) { c.OnFindContacts(search); });
}

void CDataEndPoint::ModifyContact(const PString& token, const PString& contact, ModifType kind)
{
  // The number of arguments picks the overload: a contact text and a kind here, two ids and a kind
  // below. Both log the same operation name.
  Forward("ModifyContact", token, [&](CDataConnection& c) { c.OnModifyContact(contact, kind); });
}

void CDataEndPoint::ModifyContact(const PString& token, uint32_t contactId, uint32_t groupId, ModifType kind)
{
  Forward("ModifyContact", token, [&](CDataConnection& c) { c.OnModifyContact(contactId, groupId, kind); });
}

void CDataEndPoint::SetStatus(const PString& token, FCGlobals::clienttype_t clientType, uint32_t status,
                              uint32_t inputs, uint32_t outputs)
{
  Forward("SetStatus", token, [&](CDataConnection& c) { c.OnSetStatus(clientType, status, inputs, outputs); });
}

void CDataEndPoint::SetClientMaster(const PString& token, uint32_t masterId, const PString& masterName)
{
  Forward("SetClientMaster", token, [&](CDataConnection& c) { c.OnSetClientMaster(masterId, masterName); });
}

void CDataEndPoint::SetICMode(const PString& token, int mode)
{
  Forward("SetICMode", token, [&](CDataConnection& c) { c.OnSetICMode(mode); });
}

void CDataEndPoint::SetIFBMode(const PString& token, FCGlobals::ifbmode_t mode)
{
  Forward("SetIFBMode", token, [&](CDataConnection& c) { c.OnSetIFBMode(mode); });
}

void CDataEndPoint::GetPreferences(const PString& token)
{
  Forward("GetPreferences", token, [](CDataConnection& c) { c.OnGetPreferences(); });
}

void CDataEndPoint::SetNetworkTimeout(const PString& token, int readPeriods)
{
  // The value goes on from the connection to its channel, if it has one; a plain CDataChannel only
  // logs the call.
  Forward("SetNetworkTimeout", token, [&](CDataConnection& c) { c.SetNetworkTimeout(readPeriods); });
}

void CDataEndPoint::GetAltCredentials(const PString& token)
{
  Forward("GetAltCredentials", token, [](CDataConnection& c) { c.OnGetAltCredentials(); });
}

void CDataEndPoint::ModifyPassword(const PString& token, const PString& first, const PString& second)
{
  // Forward logs the operation and the token, so neither of the two texts is written to the log
  // from here.
  Forward("ModifyPassword", token, [&](CDataConnection& c) { c.OnModifyPassword(first, second); });
}

void CDataEndPoint::GetAvailableChannels(const PString& token)
{
  Forward("GetAvailableChannels", token, [](CDataConnection& c) { c.OnGetAvailableChannels(); });
}

void CDataEndPoint::GetChannelContacts(const PString& token)
{
  Forward("GetChannelContacts", token, [](CDataConnection& c) { c.OnGetChannelContacts(); });
}

void CDataEndPoint::GetChannelConfigurations(const PString& token)
{
  Forward("GetChannelConfigurations", token, [](CDataConnection& c) { c.OnGetChannelsConfiguration(); });
}

void CDataEndPoint::GetChannelConferences(const PString& token, uint32_t channelId)
{
  Forward("GetChannelConferences", token, [&](CDataConnection& c) { c.OnGetChannelConferences(channelId); });
}

void CDataEndPoint::AddChannel2Configuration(const PString& token, uint32_t channelId, int portIndex, int direction,
                                             int autoConnect, const PString& extraParameter)
{
  // No range is checked here: port, direction and auto-connect reach the connection as given, and
  // an empty extra parameter is passed on as an empty text.
  Forward("AddChannel2Configuration", token, [&](CDataConnection& c) {
    c.OnAddChannel2Configuration(channelId, portIndex, direction, autoConnect, extraParameter);
  });
}

void CDataEndPoint::DeleteChannelFromConfiguration(const PString& token, uint32_t channelId, int port, int direction,
                                                   const PString& extraParameter)
{
  Forward("DeleteChannelFromConfiguration", token,
          [&](CDataConnection& c) { c.OnDeleteChannelFromConfiguration(channelId, port, direction, extraParameter); });
}
