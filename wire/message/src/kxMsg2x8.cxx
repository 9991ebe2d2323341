/*
 * Reads two 64-bit values from behind the message header, refusing a message below MinimumSize and
 * ignoring bytes after the second value.
 */
#include <basekit/fcLogger.h>
#include <message/kxMsg2x8.h>

bool CKxMsg2x8::Deserialize(uint64_t& first, uint64_t& second) const
{
  return KX_GUARDED("CKxMsg2x8", "Deserialize", {
    if (GetSize() < MinimumSize) {
      FCLOG(2, "Deserialize(): Invalid message length: " << GetSize());
      return false;
    }
    WireReader r = Reader();
    return r.Skip(size_t(HeaderSize)) && r.ReadU64(first) && r.ReadU64(second);
  });
}
