// Panel message with five 64-bit values (44 bytes or more). Only the server
// sends it; the trunk host reads it.
#pragma once

#include <message/kxMessage.h>

namespace trunkhost {

class CKxMsg5x8 : public CKxMessage {
  PCLASSINFO(CKxMsg5x8, CKxMessage);

 public:
  static constexpr PINDEX MinimumSize = HeaderSize + 5 * 8;

  explicit CKxMsg5x8(const CKxMessage& received) : CKxMessage(received.GetData()) {}
  explicit CKxMsg5x8(const PBYTEArray& received) : CKxMessage(received) {}

  /// Fills the five values from bytes 4, 12, 20, 28 and 36. A message
  /// shorter than 44 bytes is logged and leaves them as they were (false).
  bool Deserialize(uint64_t& first, uint64_t& second, uint64_t& third, uint64_t& fourth, uint64_t& fifth) const;
};

}  // namespace trunkhost
