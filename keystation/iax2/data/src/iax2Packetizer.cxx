/*
 * Moves HDLC link bytes through the media streams of one IAX2 call. Both directions fetch their
 * stream through Stream(), which looks it up on demand and caches it under a mutex. The two
 * failure paths differ: a failed write drops only the cached sink, so a later send can try again,
 * while a failed read sets m_failed and ends transfers for good.
 */
#include <iax2/data/iax2DataConnection.h>
#include <iax2/data/iax2Packetizer.h>

#include <iax2/calls/iax2Connection.h>
#include <iax2/iax2Frame.h>
#include <iax2/calls/iax2MediaStream.h>

#include <basekit/fcLogger.h>
#include <ptlib/tsamutex.h>

// ------------------------------------------------------------ CIax2Packetizer

CIax2Packetizer::CIax2Packetizer(const PSafePtr<XambIAX2Connection>& connection) : m_connection(connection)
{
  if (Stream(true) != nullptr)
    Stream(false);
}

CIax2Packetizer::~CIax2Packetizer()
{
  FCLOG(16, "CIax2Packetizer:: Destroyed");
}

std::shared_ptr<XambIAX2DataMediaStream> CIax2Packetizer::Stream(bool source)
{
  TsaLockGuard lock(m_streamMutex);
  // A reference to the member, so the lookup below fills the cache. A null result leaves the
  // member empty and the next call asks again. Callers get a shared copy and do their reading or
  // writing without the mutex.
  std::shared_ptr<XambIAX2DataMediaStream>& stream = source ? m_source : m_sink;
  if (stream == nullptr && m_connection != nullptr)
    stream = m_connection->GetDataMediaStreamRef(source);
  return stream;
}

bool CIax2Packetizer::Open(const PString& first, const PString& second)
{
  CPacketizer::Open(first, second);
  if (!m_failed) {
    Stream(true);
    Stream(false);
  }
  return true;
}

void CIax2Packetizer::Close()
{
  FCLOG(16, "CIax2Packetizer Close");
}

void CIax2Packetizer::SetReadTimeout(const PTimeInterval& timeout)
{
  FCLOG(16, "CIax2Packetizer: SetReadTimeout");
  CPacketizer::SetReadTimeout(timeout);
}

void CIax2Packetizer::SetWriteTimeout(const PTimeInterval& timeout)
{
  FCLOG(8, "CIax2Packetizer: SetWriteTimeout");
  CPacketizer::SetWriteTimeout(timeout);
}

int CIax2Packetizer::GetMaxWriteSize() const
{
  return int(XambIAX2FullFrameData::MaxPayloadSize);
}

int CIax2Packetizer::Send(const BYTE* bytes, int length)
{
  if (m_failed)
    return -1;
  // Sending needs the source stream as well, although only the sink is written to.
  if (Stream(true) == nullptr)
    return -1;
  std::shared_ptr<XambIAX2DataMediaStream> sink = Stream(false);
  if (sink == nullptr)
    return -1;
  PINDEX written = 0;
  if (!sink->WriteData(bytes, PINDEX(length), written)) {
    TsaLockGuard lock(m_streamMutex);
    // Another thread may have replaced the sink during the write; only the stream that failed is
    // dropped.
    if (m_sink == sink)
      m_sink.reset();
    return -1;
  }
  return int(written);
}

int CIax2Packetizer::Recv(BYTE* buffer, int size)
{
  FCLOG(32, "CIax2Packetizer: Recv");
  if (m_failed)
    return -1;
  std::shared_ptr<XambIAX2DataMediaStream> source = Stream(true);
  if (source == nullptr || Stream(false) == nullptr)
    return -1;
  FCLOG(32, "CIax2Packetizer::Recv(): ReadData");
  PINDEX length = 0;
  if (!source->ReadData(buffer, PINDEX(size), length)) {
    FCLOG(8, "CIax2Packetizer::Recv(): ReadData failed");
    {
      TsaLockGuard lock(m_streamMutex);
      m_source.reset();
    }
    // Without this flag the next transfer would look the source up again and carry on after the
    // failure.
    m_failed = true;
    return -1;
  }
  return int(length);
}

// ------------------------------------------------------------ Iax2DataChannel

Iax2DataChannel::Iax2DataChannel(Iax2DataConnection& connection, const HdlcLinkSettings& settings)
    : CHdlcChannel(&connection, settings), m_iax2DataConnection(connection)
{}

CPacketizer* Iax2DataChannel::CreatePacketizer()
{
  // The packetizer copies the safe pointer, so it holds a reference to the call of its own.
  return new CIax2Packetizer(m_iax2DataConnection.GetIax2Connection());
}
