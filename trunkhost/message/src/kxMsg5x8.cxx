/*
 * Unpacks the five values into a local array and copies them out only after the last read
 * succeeds, so the caller's variables change together or not at all. Bytes after the 44th are
 * ignored.
 */
#include <trunkhost/message/kxMsg5x8.h>

#include <basekit/fcLogger.h>

namespace trunkhost {

bool CKxMsg5x8::Deserialize(uint64_t& first, uint64_t& second, uint64_t& third, uint64_t& fourth, uint64_t& fifth) const
{
  return KX_GUARDED("CKxMsg5x8", "Deserialize", {
    if (GetSize() < MinimumSize) {
      FCLOG(2, "Deserialize(): Invalid message length: " << GetSize());
      return false;
    }
    WireReader r = Reader();
    uint64_t v[5] = {};
    if (!(r.Skip(size_t(HeaderSize)) && r.ReadU64(v[0]) && r.ReadU64(v[1]) && r.ReadU64(v[2]) && r.ReadU64(v[3]) &&
          r.ReadU64(v[4])))
      return false;
    first = v[0];
    second = v[1];
    third = v[2];
    fourth = v[3];
    fifth = v[4];
    return true;
  });
}

}  // namespace trunkhost
