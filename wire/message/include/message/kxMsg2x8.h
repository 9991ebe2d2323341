// Panel message with two 64-bit values. Only the server sends it; this
// program reads it.
#pragma once

#include <message/kxMessage.h>

class CKxMsg2x8 : public CKxMessage {
  PCLASSINFO(CKxMsg2x8, CKxMessage);

 public:
  // The reader's minimum, as the server's messages have always been checked
  // (the two values need 20 bytes).
  static constexpr PINDEX MinimumSize = HeaderSize + 16;

  explicit CKxMsg2x8(const CKxMessage& received) : CKxMessage(received.GetData()) {}
  explicit CKxMsg2x8(const PBYTEArray& received) : CKxMessage(received) {}

  bool Deserialize(uint64_t& first, uint64_t& second) const;
};
