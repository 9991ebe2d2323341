// Panel message with one 32-bit value (8 bytes).
#pragma once

#include <message/kxMessage.h>

class CKxMsg1x4 : public CKxMessage {
  PCLASSINFO(CKxMsg1x4, CKxMessage);

 public:
  static constexpr PINDEX Size = HeaderSize + 4;

  CKxMsg1x4(WORD id, uint32_t value);
  explicit CKxMsg1x4(const CKxMessage& received) : CKxMessage(received.GetData()) {}
  explicit CKxMsg1x4(const PBYTEArray& received) : CKxMessage(received) {}

  void Serialize(uint32_t value);
  /// The value, or 0 when the message is too short.
  uint32_t Deserialize() const;
};
