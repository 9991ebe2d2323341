/*
 * Sits between a data connection and the packetizer that moves its bytes. Open and Close go down
 * to the packetizer, while link events and received bytes go up to the connection if there is one.
 * The packetizer exists from Create until Destroy, so Open fails before Create. The Send here
 * carries no data and returns 0.
 */
#include <interface/datachannel.h>
#include <interface/dataconnection.h>

#include <basekit/fcLogger.h>

CDataChannel::CDataChannel(CDataConnection* connection) : m_connection(connection) {}

CDataChannel::~CDataChannel()
{
  // The packetizer goes first, while the channel's other members still exist.
  m_packetizer.reset();
  FCLOG(32, "[DATA_CHANNEL] Destroyed...");
}

CPacketizer* CDataChannel::CreatePacketizer()
{
  return new CPacketizer();
}

bool CDataChannel::Create()
{
  m_packetizer.reset(CreatePacketizer());
  return m_packetizer != nullptr;
}

void CDataChannel::Destroy()
{
  m_packetizer.reset();
}

bool CDataChannel::Open(const PString& first, const PString& second)
{
  FCLOG(16, "[DATA_CHANNEL]Open(): Opening connection");
  m_first = first;
  m_second = second;
  // The texts are kept even when the open fails for want of a packetizer.
  return m_packetizer != nullptr && m_packetizer->Open(first, second);
}

void CDataChannel::Close()
{
  if (m_packetizer != nullptr)
    m_packetizer->Close();
}

void CDataChannel::SetNetworkTimeout(int)
{
  FCLOG(4, "[DATA_CHANNEL]SetNetworkTimeout - NOT implemented in this class!!!");
}

int CDataChannel::Send(const BYTE*, int)
{
  return 0;
}

void CDataChannel::OnConnected()
{
  FCLOG(16, "[DATA_CHANNEL]OnConnected");
  if (m_connection != nullptr)
    m_connection->OnConnected();
}

void CDataChannel::OnDisconnected()
{
  FCLOG(16, "[DATA_CHANNEL]OnDisconnected()");
  if (m_connection != nullptr)
    m_connection->OnDisconnected();
}

void CDataChannel::OnReset()
{
  if (m_connection != nullptr)
    m_connection->OnReset();
}

void CDataChannel::OnReceive(const BYTE* bytes, int length)
{
  FCLOG(32, "[DATA_CHANNEL]OnReceive()");
  if (m_connection != nullptr)
    m_connection->OnReceive(bytes, length);
}
