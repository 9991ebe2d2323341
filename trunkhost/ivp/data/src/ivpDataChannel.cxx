/*
 * Carries HDLC frames over an IVP call. Outbound, the packetizer hands each buffer to the call's
 * SendData; inbound, the call feeds the processor that Initialize installs. Channel and packetizer
 * each hold their own pointer to the call, so DetachFromCall clears both before the base teardown
 * runs.
 */
#include <trunkhost/ivp/data/ivpDataChannel.h>
#include <trunkhost/ivp/data/ivpDataConnection.h>

#include <trunkhost/ivp/ivpConnection.h>

#include <basekit/fcLogger.h>

namespace trunkhost {

CIvpPacketizer::CIvpPacketizer(IVPConnection* connection) : m_pIvpConnection(connection)
{
  FCLOG(8, "CIvpPacketizer::CIvpPacketizer(): Created");
}

CIvpPacketizer::~CIvpPacketizer()
{
  FCLOG(8, "CIvpPacketizer Destroyed");
}

bool CIvpPacketizer::Open(const PString& remoteCallNumber, const PString& userName)
{
  if (CPacketizer::Open(remoteCallNumber, userName))
    return true;
  Close();
  return false;
}

void CIvpPacketizer::Close()
{
  FCLOG(8, "CIvpPacketizer Close");
}

void CIvpPacketizer::SetReadTimeout(const PTimeInterval& timeout)
{
  FCLOG(8, "CIvpPacketizer: SetReadTimeout");
  CPacketizer::SetReadTimeout(timeout);
}

void CIvpPacketizer::SetWriteTimeout(const PTimeInterval& timeout)
{
  FCLOG(8, "CIvpPacketizer: SetWriteTimeout");
  CPacketizer::SetWriteTimeout(timeout);
}

int CIvpPacketizer::Recv(uint8_t*, int)
{
  return 0;
}

int CIvpPacketizer::Send(const uint8_t* data, int size)
{
  if (m_pIvpConnection == nullptr)
    return -1;
  int32_t sent = 0;
  // If SendData succeeds with sent at 12 the result is 12; if it fails the result is -1, whatever
  // sent holds.
  return m_pIvpConnection->SendData(data, size, &sent) ? int(sent) : -1;
}

IvpDataChannel::IvpDataChannel(IvpDataConnection* connection, IVPConnection* call, const HdlcLinkParameters& parameters)
    : CHdlcChannel(connection, parameters), m_pIvpConnection(call)
{}

IvpDataChannel::~IvpDataChannel()
{
  // Must run here: once this destructor ends, the base destructor can no longer reach this
  // override, and the call would keep its processor.
  IvpDataChannel::Destroy();
  FCLOG(8, "IvpDataChannel Destroyed");
}

std::unique_ptr<CPacketizer> IvpDataChannel::NewPacketizer()
{
  return std::make_unique<CIvpPacketizer>(m_pIvpConnection);
}

bool IvpDataChannel::Initialize()
{
  if (!CHdlcChannel::Initialize())
    return false;
  if (m_pIvpConnection != nullptr)
    m_pIvpConnection->SetDataProcessor(m_pProcessor);
  return true;
}

void IvpDataChannel::DetachFromCall()
{
  // A repeated pass is harmless: after an explicit Destroy the call pointer is null, so the
  // destructor's pass does not clear the processor again.
  if (m_pIvpConnection != nullptr && m_pProcessor != nullptr)
    m_pIvpConnection->ClearDataProcessor();
  if (auto* packetizer = dynamic_cast<CIvpPacketizer*>(m_pPacketizer.get()))
    packetizer->Detach();
  m_pIvpConnection = nullptr;
}

void IvpDataChannel::Destroy()
{
  DetachFromCall();
  CHdlcChannel::Destroy();
}

}  // namespace trunkhost
