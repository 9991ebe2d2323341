/*
 * Reads a 64-bit value and two 32-bit ones, in that order, from behind the message header; a
 * message below MinimumSize is refused and leaves the outputs untouched.
 */
#include <basekit/fcLogger.h>
#include <message/kxMsg8_4_4.h>

bool CKxMsg8_4_4::Deserialize(uint64_t& value64, uint32_t& first, uint32_t& second) const
{
  return KX_GUARDED("CKxMsg8_4_4", "Deserialize", {
    if (GetSize() < MinimumSize) {
      FCLOG(2, "Deserialize(): Invalid message length: " << GetSize());
      return false;
    }
    WireReader r = Reader();
    return r.Skip(size_t(HeaderSize)) && r.ReadU64(value64) && r.ReadU32(first) && r.ReadU32(second);
  });
}
