/*
 * Ties a call's token to its channel and to the endpoint that hears of link events. Open, Close,
 * Send and the network time-out go down to the channel, which exists only after Create.
 * OnConnected, OnReset and OnDisconnected come back up and reach the endpoint through two flags,
 * which silence a reset without a link and a repeated disconnect. The panel requests at the end do
 * nothing here; a subclass overrides those it supports.
 */
#include <interface/dataconnection.h>
#include <interface/dataendpoint.h>

#include <basekit/fcLogger.h>

CDataConnection::CDataConnection(CDataEndPoint& endpoint, const PString& token) : m_endpoint(endpoint), m_token(token)
{}

CDataConnection::CDataConnection(CDataEndPoint& endpoint) : m_endpoint(endpoint) {}

CDataConnection::~CDataConnection()
{
  m_channel.reset();
  FCLOG(32, "[DATA_CX] Destroyed.");
}

CDataChannel* CDataConnection::CreateChannel()
{
  // The channel keeps a bare pointer back to this connection, so it must not outlive it. Holding
  // it in m_channel ensures that.
  return new CDataChannel(this);
}

bool CDataConnection::Create()
{
  m_channel.reset(CreateChannel());
  return m_channel != nullptr;
}

void CDataConnection::Destroy()
{
  m_channel.reset();
}

bool CDataConnection::Open(const PString& first, const PString& second)
{
  FCLOG(16, "[DATA_CX]Open(): Opening connection");
  return m_channel != nullptr && m_channel->Open(first, second);
}

void CDataConnection::Close()
{
  if (m_channel != nullptr)
    m_channel->Close();
}

void CDataConnection::OnReceive(const BYTE*, int) {}

int CDataConnection::Send(const BYTE* bytes, int length)
{
  if (m_channel == nullptr) {
    FCLOG(2, "CDataConnection::Send(): m_pChannel = NULL!");
    // The -1 tells a missing channel apart from the 0 of a plain channel that sends nothing.
    return -1;
  }
  return m_channel->Send(bytes, length);
}

void CDataConnection::SetNetworkTimeout(int readPeriods)
{
  if (m_channel != nullptr)
    m_channel->SetNetworkTimeout(readPeriods);
}

void CDataConnection::OnReset()
{
  // The exchange reads and clears the flag in one step, so two resets racing after one connect
  // give one report. m_reportedDown is left alone: a disconnect that follows the reset is still
  // reported.
  if (m_connected.exchange(false))
    m_endpoint.OnReset(*this);
}

void CDataConnection::OnConnected()
{
  m_connected = true;
  // Arms the disconnect report again, so each new link can report its own end. Both flags are set
  // before the endpoint is called, so its handler already sees the connected state.
  m_reportedDown = false;
  m_endpoint.OnConnected(m_token);
}

void CDataConnection::OnDisconnected()
{
  // The link and the call's release may both report the end: the endpoint
  // hears it once.
  if (!m_reportedDown.exchange(true))
    m_endpoint.OnDisconnected(m_token);
  // From here a late OnReset finds the flag false and stays silent.
  m_connected = false;
}

// Requests forwarded by the endpoint arrive in these methods. A request that a subclass does not
// override is dropped without an error, and the endpoint's Forward still returns true for it.
void CDataConnection::SetPanelReset(int) {}
void CDataConnection::SetStartDial() {}
void CDataConnection::SetStopDial() {}
void CDataConnection::Dial(int) {}
void CDataConnection::OnDialExtension(const PString&) {}
void CDataConnection::RequestVolume(int) {}
void CDataConnection::SetVolumeChanged(int, int) {}
void CDataConnection::SetFieldUpdate(int, int, int, const PString&) {}
void CDataConnection::RequestPartition(uint32_t) {}
void CDataConnection::RequestRole(uint32_t) {}
void CDataConnection::RequestConferences() {}
void CDataConnection::OnSetConfUpdate(uint64_t, uint32_t) {}
void CDataConnection::OnGetContactGroups() {}
void CDataConnection::OnGetContacts() {}
void CDataConnection::OnFindContacts(const PString&) {}
void CDataConnection::OnivpModifyContactGroups(uint32_t, const PString&, ModifType) {}
void CDataConnection::OnModifyContact(const PString&, ModifType) {}
void CDataConnection::OnModifyContact(uint32_t, uint32_t, ModifType) {}
void CDataConnection::OnSetStatus(FCGlobals::clienttype_t, uint32_t, uint32_t, uint32_t) {}
void CDataConnection::OnSetEchoCancel(int) {}
void CDataConnection::OnSetClientMaster(uint32_t, const PString&) {}
void CDataConnection::OnSendInvite(int, const PString&, uint64_t, uint64_t) {}
void CDataConnection::OnSendChatMsg(uint64_t, const PString&, const PString&, uint64_t) {}
void CDataConnection::OnGetPreferences() {}
void CDataConnection::OnModifyPassword(const PString&, const PString&) {}
void CDataConnection::OnSetICMode(int) {}
void CDataConnection::OnSetIFBMode(FCGlobals::ifbmode_t) {}
void CDataConnection::OnGetAltCredentials() {}
void CDataConnection::OnGetChannelContacts() {}
void CDataConnection::OnGetChannelsConfiguration() {}
void CDataConnection::OnGetChannelConferences(uint32_t) {}
void CDataConnection::OnGetAvailableChannels() {}
void CDataConnection::OnAddChannel2Configuration(uint32_t, int, int, int, const PString&) {}
void CDataConnection::OnDeleteChannelFromConfiguration(uint32_t, int, int, const PString&) {}
