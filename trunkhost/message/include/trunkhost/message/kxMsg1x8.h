// Panel message with one 64-bit value (12 bytes: header, value big-endian).
// The trunk host builds it for its presence reports.
#pragma once

#include <message/kxMessage.h>

namespace trunkhost {

class CKxMsg1x8 : public CKxMessage {
  PCLASSINFO(CKxMsg1x8, CKxMessage);

 public:
  static constexpr PINDEX Size = HeaderSize + 8;

  CKxMsg1x8(WORD id, uint64_t value);

  /// Sizes the message to the header plus 8 bytes and writes the value.
  bool Serialize(uint64_t value);
};

}  // namespace trunkhost
