#include <hdlc/link/hdlcchannel.h>

#include <basekit/fcLogger.h>
#include <ptlib/tsamutex.h>

CHdlcChannel::CHdlcChannel(CDataConnection* connection, const HdlcLinkSettings& settings)
    : CDataChannel(connection), m_settings(settings)
{}

CHdlcChannel::~CHdlcChannel()
{
  Destroy();
}

bool CHdlcChannel::Create()
{
  if (!CDataChannel::Create())
    return false;
  m_framer.reset(CreateFramer(*m_packetizer, this));
  if (m_framer != nullptr)
    m_processor.reset(CreateProcessor(*m_packetizer, *m_framer));
  if (m_processor == nullptr) {
    m_framer.reset();
    CDataChannel::Destroy();
    return false;
  }
  return true;
}

void CHdlcChannel::Destroy()
{
  FCLOG(16, "[HDLC_CHANNEL] Destroy(): Closing");
  bool started;
  {
    TsaLockGuard lock(m_openMutex);
    started = m_started;
  }
  if (started)
    Close();
  FCLOG(16, "[HDLC_CHANNEL] Deleting Processor");
  m_processor.reset();
  FCLOG(16, "[HDLC_CHANNEL] Deleting Framer");
  m_framer.reset();
  CDataChannel::Destroy();
  FCLOG(16, "[HDLC_CHANNEL] Destroy(): Destroyed");
}

bool CHdlcChannel::Open(const PString& first, const PString& second)
{
  FCLOG(16, "[HDLC_CHANNEL] Open(): Openning connection");
  TsaLockGuard lock(m_openMutex);
  if (m_processor == nullptr || m_framer == nullptr || !CDataChannel::Open(first, second))
    return false;
  // The framer first: its start clears the link state, which the processor
  // sets as soon as it takes the peer's set-up frame. The other way round a
  // quick peer's set-up was taken, then forgotten by the framer's start, and
  // the link reported up twice.
  FCLOG(16, "[HDLC_CHANNEL] Open(): starting framer");
  m_framer->Start();
  FCLOG(16, "[HDLC_CHANNEL] Open(): starting processor");
  m_processor->Start();
  m_started = true;
  FCLOG(16, "[HDLC_CHANNEL] Open(): Open completed");
  return true;
}

void CHdlcChannel::Close()
{
  FCLOG(8, "[HDLC_CHANNEL] Close(): Stopping Processor.");
  TsaLockGuard lock(m_openMutex);
  if (!m_started || m_processor == nullptr) {
    FCLOG(2, "[HDLC]Close(): Processor NOT started, doing nothing");
  } else {
    m_processor->Stop();
    m_processor->Join();
  }
  FCLOG(8, "[HDLC_CHANNEL] Close(): Stopping Framer");
  if (m_framer != nullptr) {
    // Also a framer that ended by itself (failed set-up or recovery) is
    // joined before anything goes.
    m_framer->Stop();
    m_framer->Join();
  }
  m_started = false;
  CDataChannel::Close();
}

void CHdlcChannel::SetNetworkTimeout(int readPeriods)
{
  if (m_processor == nullptr)
    return;
  m_processor->SetNetworkTimeout(readPeriods);
  FCLOG(16, "CHdlcChannel::SetNetworkTimeout(): HDLC Timeout now set to: " << readPeriods);
}

int CHdlcChannel::Send(const BYTE* bytes, int length)
{
  return m_framer != nullptr ? m_framer->Send(bytes, length) : -1;
}

void CHdlcChannel::OnReset() {}

CHdlcProcessor* CHdlcChannel::CreateProcessor(CPacketizer& packetizer, CHdlcFramer& framer)
{
  return new CHdlcProcessor(packetizer, framer, this);
}

CHdlcFramer* CHdlcChannel::CreateFramer(CPacketizer& packetizer, CDataChannel* channel)
{
  return new CHdlcFramer(packetizer, channel, m_settings);
}
