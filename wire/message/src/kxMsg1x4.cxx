/*
 * Carries one 32-bit value behind the message header. Constructing the message writes header and
 * value together, and Deserialize reads the value back.
 */
#include <basekit/fcLogger.h>
#include <message/kxMsg1x4.h>

CKxMsg1x4::CKxMsg1x4(WORD id, uint32_t value) : CKxMessage(id)
{
  KX_GUARDED("CKxMsg1x4", "CKxMsg1x4", { Serialize(value); });
}

void CKxMsg1x4::Serialize(uint32_t value)
{
  KX_GUARDED("CKxMsg1x4", "Serialize", { CheckWritten(BodyWriter(Size - HeaderSize).WriteU32(value)); });
}

uint32_t CKxMsg1x4::Deserialize() const
{
  // A message that is too short gives 0, which the caller cannot tell from a stored 0; extra bytes
  // at the end are ignored.
  return KX_GUARDED("CKxMsg1x4", "Deserialize", {
    if (GetSize() < Size) {
      FCLOG(2, "Deserialize(): Invalid message length (" << GetSize() << " < " << Size << ")");
      return uint32_t(0);
    }
    WireReader r = Reader();
    uint32_t value = 0;
    return r.Skip(size_t(HeaderSize)) && r.ReadU32(value) ? value : uint32_t(0);
  });
}
