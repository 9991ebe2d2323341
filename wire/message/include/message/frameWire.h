// Bytes that both programs put into full frames alike: the 14-byte header as
// it stands on the wire, and one information element (type, length, value).
// Nothing here interprets or checks a value; each program's frame code does
// that on top (the panel compresses the subclass and checks the header, the
// trunk host keeps byte 13 as it is).
#pragma once

#include <message/wireBytes.h>

#include <cstddef>
#include <cstdint>

namespace framewire {

constexpr size_t kFullHeaderSize = 14;
/// Largest datagram: the frame buffers hold no more.
constexpr size_t kMaxDatagram = 1500;
/// Largest full frame (header and body) before encryption whose encrypted
/// form still fits a datagram: padding adds up to 16 bytes to the body and
/// encryption up to 8 more.
constexpr size_t kMaxPlainFullFrame = kMaxDatagram - 24;
/// Largest panel-data payload one full frame carries (1462 bytes).
constexpr size_t kMaxDataPayload = kMaxPlainFullFrame - kFullHeaderSize;
/// Bit 15 of bytes 0-1 (and 4-5) marks a full frame; bit 15 of bytes 2-3 a
/// retransmission.
constexpr uint16_t kFullFrameFlag = 0x8000;
constexpr uint16_t kCallNumberMask = 0x7FFF;
/// Largest value of one information element.
constexpr size_t kMaxIeValue = 255;

/// The 14 header bytes, each field as on the wire (flags included).
struct RawFullHeader {
  uint16_t source = 0;  ///< bytes 0-1
  uint16_t destination = 0;  ///< bytes 2-3
  uint16_t sourceCopy = 0;  ///< bytes 4-5
  uint32_t timestamp = 0;  ///< bytes 6-9
  uint8_t outSeqNo = 0;  ///< byte 10
  uint8_t inSeqNo = 0;  ///< byte 11
  uint8_t frameType = 0;  ///< byte 12
  uint8_t subclass = 0;  ///< byte 13, as it stands
};

/// Writes the 14 bytes; false (writer failed) when there is no room.
inline bool WriteRawFullHeader(WireWriter& w, const RawFullHeader& h)
{
  if (w.remaining() < kFullHeaderSize) {
    w.fail();
    return false;
  }
  return w.WriteU16(h.source) && w.WriteU16(h.destination) && w.WriteU16(h.sourceCopy) && w.WriteU32(h.timestamp) &&
      w.WriteU8(h.outSeqNo) && w.WriteU8(h.inSeqNo) && w.WriteU8(h.frameType) && w.WriteU8(h.subclass);
}

/// Reads the 14 bytes; false (reader failed) when fewer remain.
inline bool ReadRawFullHeader(WireReader& r, RawFullHeader& h)
{
  if (r.remaining() < kFullHeaderSize) {
    r.fail();
    return false;
  }
  return r.ReadU16(h.source) && r.ReadU16(h.destination) && r.ReadU16(h.sourceCopy) && r.ReadU32(h.timestamp) &&
      r.ReadU8(h.outSeqNo) && r.ReadU8(h.inSeqNo) && r.ReadU8(h.frameType) && r.ReadU8(h.subclass);
}

/// Writes one information element: type code, length, then the value bytes.
/// False, with nothing written, when the value exceeds 255 bytes or the
/// element does not fit.
inline bool WriteIe(WireWriter& w, uint8_t code, const void* value, size_t length)
{
  if (length > kMaxIeValue || (length > 0 && value == nullptr) || w.remaining() < length + 2)
    return false;
  return w.WriteU8(code) && w.WriteU8(static_cast<uint8_t>(length)) && w.WriteBytes(value, length);
}

}  // namespace framewire
