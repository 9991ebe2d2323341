// Panel message with a 64-bit and two 32-bit values. Only the server sends
// it; this program reads it.
#pragma once

#include <message/kxMessage.h>

class CKxMsg8_4_4 : public CKxMessage {
  PCLASSINFO(CKxMsg8_4_4, CKxMessage);

 public:
  static constexpr PINDEX MinimumSize = HeaderSize + 16;

  explicit CKxMsg8_4_4(const CKxMessage& received) : CKxMessage(received.GetData()) {}
  explicit CKxMsg8_4_4(const PBYTEArray& received) : CKxMessage(received) {}

  bool Deserialize(uint64_t& value64, uint32_t& first, uint32_t& second) const;
};
