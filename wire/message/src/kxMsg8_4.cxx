/*
 * Carries a 64-bit value and then a 32-bit one behind the message header.
 */
#include <basekit/fcLogger.h>
#include <message/kxMsg8_4.h>

CKxMsg8_4::CKxMsg8_4(WORD id, uint64_t value64, uint32_t value32) : CKxMessage(id)
{
  KX_GUARDED("CKxMsg8_4", "CKxMsg8_4", { Serialize(value64, value32); });
}

void CKxMsg8_4::Serialize(uint64_t value64, uint32_t value32)
{
  // The fields follow each other without a gap: the 32-bit value starts 8 bytes into the body,
  // whatever alignment a struct would have.
  KX_GUARDED("CKxMsg8_4", "Serialize", {
    WireWriter w = BodyWriter(Size - HeaderSize);
    CheckWritten(w.WriteU64(value64) && w.WriteU32(value32));
  });
}

bool CKxMsg8_4::Deserialize(uint64_t& value64, uint32_t& value32) const
{
  return KX_GUARDED("CKxMsg8_4", "Deserialize", {
    if (GetSize() < Size) {
      FCLOG(2, "Deserialize(): Invalid message length: " << GetSize());
      return false;
    }
    WireReader r = Reader();
    return r.Skip(size_t(HeaderSize)) && r.ReadU64(value64) && r.ReadU32(value32);
  });
}
