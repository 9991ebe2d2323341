// Panel message with two 32-bit values (12 bytes).
#pragma once

#include <message/kxMessage.h>

// Builds a message from an id and two values, or takes received bytes with no length check, so
// callers test Deserialize's result before using either value.
class CKxMsg2x4 : public CKxMessage {
  PCLASSINFO(CKxMsg2x4, CKxMessage);

 public:
  static constexpr PINDEX Size = HeaderSize + 8;

  CKxMsg2x4(WORD id, uint32_t first, uint32_t second);
  explicit CKxMsg2x4(const CKxMessage& received) : CKxMessage(received.GetData()) {}
  explicit CKxMsg2x4(const PBYTEArray& received) : CKxMessage(received) {}

  void Serialize(uint32_t first, uint32_t second);
  bool Deserialize(uint32_t& first, uint32_t& second) const;
};
