/*
 * Builds the whole message in the constructor, which sets the id and then calls Serialize; a later
 * Serialize replaces the value.
 */
#include <trunkhost/message/kxMsg1x8.h>

namespace trunkhost {

CKxMsg1x8::CKxMsg1x8(WORD id, uint64_t value) : CKxMessage(id)
{
  KX_GUARDED("CKxMsg1x8", "CKxMsg1x8", { Serialize(value); });
}

bool CKxMsg1x8::Serialize(uint64_t value)
{
  return KX_GUARDED("CKxMsg1x8", "Serialize", {
    WireWriter w = BodyWriter(8);
    const bool written = w.WriteU64(value);
    CheckWritten(written);
    return written;
  });
}

}  // namespace trunkhost
