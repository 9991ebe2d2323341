/*
 * Builds, starts and tears down the parts of an HDLC data channel: a packetizer, a framer that
 * sends through it, and a processor that handles received data and calls the framer. Initialize
 * must succeed before Open, which starts the processor and the framer once the base channel has
 * opened. Of these two, Close stops only the framer; Destroy closes the channel, then detaches and
 * releases both.
 */
#include <trunkhost/hdlc/hdlcChannel.h>

#include <basekit/fcLogger.h>

namespace trunkhost {

CHdlcChannel::~CHdlcChannel()
{
  CHdlcChannel::Destroy();
}

CHdlcProcessor* CHdlcChannel::CreateProcessor(CPacketizer* packetizer, CHdlcFramer* framer)
{
  return new CHdlcProcessor(this, packetizer, framer, m_parameters);
}

CHdlcFramer* CHdlcChannel::CreateFramer(CPacketizer* packetizer, CDataChannel* channel)
{
  return new CHdlcFramer(packetizer, channel, m_parameters);
}

// Creation follows the dependencies: the framer needs the packetizer, and the processor needs
// both. On failure whatever was built is undone, so that no half-built channel is left.
bool CHdlcChannel::Initialize()
{
  m_pPacketizer = NewPacketizer();
  if (m_pPacketizer == nullptr)
    return false;
  m_pFramer = CreateFramer(m_pPacketizer.get(), this);
  if (m_pFramer == nullptr) {
    m_pPacketizer.reset();
    return false;
  }
  m_pProcessor = CreateProcessor(m_pPacketizer.get(), m_pFramer);
  if (m_pProcessor == nullptr) {
    m_pFramer->Detach();
    m_pFramer->Destroy();
    m_pFramer = nullptr;
    m_pPacketizer.reset();
    return false;
  }
  return true;
}

bool CHdlcChannel::Open(const PString& remoteCallNumber, const PString& userName)
{
  FCLOG(8, "CHdlcChannel::Open(): Opening connection");
  if (m_pProcessor == nullptr || m_pFramer == nullptr)
    return false;
  if (!CDataChannel::Open(remoteCallNumber, userName))
    return false;
  FCLOG(8, "CHdlcChannel::Open(): starting processor");
  // The processor goes first because starting the framer sends the SABME, and the answer must meet
  // a processor that is already reset.
  m_pProcessor->Start();
  FCLOG(8, "CHdlcChannel::Open(): starting framer");
  m_pFramer->Start();
  FCLOG(8, "CHdlcChannel::Open(): Open completed");
  return true;
}

void CHdlcChannel::Close()
{
  FCLOG(8, "CHdlcChannel::Close(): Stopping Framer");
  if (m_pFramer != nullptr && m_pFramer->IsRunning())
    m_pFramer->Stop();
  CDataChannel::Close();
}

void CHdlcChannel::Destroy()
{
  if (m_pProcessor == nullptr && m_pFramer == nullptr && m_pPacketizer == nullptr)
    return;
  FCLOG(8, "CHdlcChannel::Destroy(): Closing");
  Close();
  FCLOG(8, "CHdlcChannel::Destroy(): Deleting Processor");
  // The processor goes before the framer because it holds a pointer to it.
  if (m_pProcessor != nullptr) {
    m_pProcessor->Detach();
    m_pProcessor->Destroy();
    m_pProcessor = nullptr;
  }
  FCLOG(8, "CHdlcChannel::Destroy(): Deleting Framer");
  if (m_pFramer != nullptr) {
    m_pFramer->Detach();
    m_pFramer->Destroy();
    m_pFramer = nullptr;
  }
  CDataChannel::Destroy();
  FCLOG(8, "CHdlcChannel::Destroy(): Destroyed");
}

void CHdlcChannel::SetNetworkTimeout(unsigned seconds)
{
  FCLOG(8, "CHdlcChannel::SetNetworkTimeout( " << seconds << " )");
  if (m_pProcessor != nullptr)
    m_pProcessor->SetInactivityTimeout(seconds);
}

void CHdlcChannel::SetKeepAliveTime(unsigned seconds)
{
  FCLOG(8, "CHdlcChannel::SetKeepAliveTime( " << seconds << " )");
  if (m_pFramer != nullptr)
    m_pFramer->SetIdleTimeout(seconds);
}

int CHdlcChannel::Send(const uint8_t* data, int size)
{
  return m_pFramer != nullptr ? m_pFramer->Send(data, size) : -1;
}

}  // namespace trunkhost
