/*
 * Carries two 32-bit values behind the message header, read back in the order they were written.
 */
#include <basekit/fcLogger.h>
#include <message/kxMsg2x4.h>

CKxMsg2x4::CKxMsg2x4(WORD id, uint32_t first, uint32_t second) : CKxMessage(id)
{
  KX_GUARDED("CKxMsg2x4", "CKxMsg2x4", { Serialize(first, second); });
}

void CKxMsg2x4::Serialize(uint32_t first, uint32_t second)
{
  KX_GUARDED("CKxMsg2x4", "Serialize", {
    WireWriter w = BodyWriter(Size - HeaderSize);
    CheckWritten(w.WriteU32(first) && w.WriteU32(second));
  });
}

bool CKxMsg2x4::Deserialize(uint32_t& first, uint32_t& second) const
{
  // Failure is told by the return value, so zero remains a valid value. When the length check
  // fails, both outputs keep what they held before.
  return KX_GUARDED("CKxMsg2x4", "Deserialize", {
    if (GetSize() < Size) {
      FCLOG(2, "Deserialize(): Invalid message length: " << GetSize());
      return false;
    }
    WireReader r = Reader();
    return r.Skip(size_t(HeaderSize)) && r.ReadU32(first) && r.ReadU32(second);
  });
}
