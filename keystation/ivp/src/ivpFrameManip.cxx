/*
 * Adds and removes the header by shifting the payload within the frame's own buffer. The object
 * keeps user id and level between calls: AddHeader writes the values last set or read, and
 * StripHeader replaces both, with zeros when the payload is too short.
 */
#include <ivp/ivpFrameManip.h>

#include <message/ivpPayloadHeader.h>
#include <message/wireBytes.h>

#include <cstring>

bool XambIvpFrameManip::ReadHeader(const BYTE* payload, PINDEX size)
{
  WireReader reader(payload, size > 0 ? static_cast<size_t>(size) : 0);
  IvpPayloadHeader header;
  const bool read = header.Read(reader);
  userId = header.userId;
  level = header.level;
  return read;
}

bool XambIvpFrameManip::WriteHeader(BYTE* payload, PINDEX size) const
{
  WireWriter writer(payload, size > 0 ? static_cast<size_t>(size) : 0);
  return IvpPayloadHeader{userId, level}.Write(writer);
}

void XambIvpFrameManip::AddHeader(RTP_DataFrame& frame) const
{
  const PINDEX n = frame.GetPayloadSize();
  frame.SetPayloadSize(n + kIvpPayloadHeaderSize);
  // Fetched only after the resize, which may move the buffer.
  BYTE* payload = frame.GetPayloadPtr();
  // The two ranges overlap whenever n exceeds the header size, hence memmove.
  std::memmove(payload + kIvpPayloadHeaderSize, payload, static_cast<size_t>(n));
  WriteHeader(payload, kIvpPayloadHeaderSize);
}

bool XambIvpFrameManip::StripHeader(RTP_DataFrame& frame)
{
  const PINDEX n = frame.GetPayloadSize();
  if (n < kIvpPayloadHeaderSize) {
    userId = 0;
    level = 0;
    frame.SetPayloadSize(0);
    return false;
  }
  BYTE* payload = frame.GetPayloadPtr();
  // Must come before the move, which overwrites the header.
  ReadHeader(payload, n);
  std::memmove(payload, payload + kIvpPayloadHeaderSize, static_cast<size_t>(n - kIvpPayloadHeaderSize));
  frame.SetPayloadSize(n - kIvpPayloadHeaderSize);
  return true;
}
