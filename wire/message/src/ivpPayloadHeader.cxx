/*
 * Reads and writes a payload header made of a 64-bit user id and a 16-bit level, marking the
 * stream as failed when fewer than kSize bytes remain.
 */
#include <message/ivpPayloadHeader.h>

bool IvpPayloadHeader::Read(WireReader& reader)
{
  if (reader.remaining() < kSize) {
    reader.fail();
    return false;
  }
  uint64_t id = 0;
  uint16_t value = 0;
  if (!reader.ReadU64(id) || !reader.ReadU16(value))
    return false;
  // Both fields are set only after both reads succeed, so a failed read leaves the old values.
  userId = id;
  level = value;
  return true;
}

bool IvpPayloadHeader::Write(WireWriter& writer) const
{
  if (writer.remaining() < kSize) {
    writer.fail();
    return false;
  }
  return writer.WriteU64(userId) && writer.WriteU16(level);
}
