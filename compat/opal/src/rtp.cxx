/*
 * Keeps an RTP packet in one byte array and reads and writes its header fields in network byte
 * order, whatever the host's own. The payload size is stored apart from the array's size, so the
 * array can be larger than the packet.
 */
#include <rtp/rtp.h>

#include <ostream>

RTP_DataFrame::RTP_DataFrame(PINDEX payloadSize)
    : PBYTEArray(MinHeaderSize + (payloadSize > 0 ? payloadSize : 0)), m_payloadSize(payloadSize > 0 ? payloadSize : 0)
{
  // Clears the padding, extension and CSRC count bits that share this byte with the version.
  GetPointer()[0] = ProtocolVersion << 6;
}

void RTP_DataFrame::SetMarker(bool m)
{
  BYTE* p = GetPointer(MinHeaderSize);
  p[1] = static_cast<BYTE>(m ? (p[1] | 0x80) : (p[1] & 0x7f));
}

void RTP_DataFrame::SetPayloadType(PayloadTypes t)
{
  BYTE* p = GetPointer(MinHeaderSize);
  // The marker is the top bit of this byte and must survive: type 8 with the marker set gives
  // 0x88.
  p[1] = static_cast<BYTE>((p[1] & 0x80) | (static_cast<unsigned>(t) & 0x7f));
}

WORD RTP_DataFrame::GetSequenceNumber() const
{
  return static_cast<WORD>((GetByte(2) << 8) | GetByte(3));
}

void RTP_DataFrame::SetSequenceNumber(WORD n)
{
  BYTE* p = GetPointer(MinHeaderSize);
  p[2] = static_cast<BYTE>(n >> 8);
  p[3] = static_cast<BYTE>(n);
}

static DWORD ReadLong(const BYTE* p)
{
  // Widened before shifting, since a byte of 0x80 or more moved up 24 bits would overflow an int.
  return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | DWORD(p[3]);
}

static void WriteLong(BYTE* p, DWORD v)
{
  p[0] = static_cast<BYTE>(v >> 24);
  p[1] = static_cast<BYTE>(v >> 16);
  p[2] = static_cast<BYTE>(v >> 8);
  p[3] = static_cast<BYTE>(v);
}

DWORD RTP_DataFrame::GetTimestamp() const
{
  return ReadLong(static_cast<const BYTE*>(*this) + 4);
}

void RTP_DataFrame::SetTimestamp(DWORD t)
{
  WriteLong(GetPointer(MinHeaderSize) + 4, t);
}

DWORD RTP_DataFrame::GetSyncSource() const
{
  return ReadLong(static_cast<const BYTE*>(*this) + 8);
}

void RTP_DataFrame::SetSyncSource(DWORD s)
{
  WriteLong(GetPointer(MinHeaderSize) + 8, s);
}

bool RTP_DataFrame::SetPayloadSize(PINDEX sz)
{
  if (sz < 0)
    sz = 0;
  m_payloadSize = sz;
  // Only grows the array, so a frame can be shrunk and enlarged again without losing its room.
  return SetMinSize(GetHeaderSize() + sz);
}

void RTP_DataFrame::PrintOn(std::ostream& strm) const
{
  strm << "RTP pt=" << static_cast<int>(GetPayloadType()) << " seq=" << GetSequenceNumber() << " ts=" << GetTimestamp()
       << " payload=" << m_payloadSize;
}
