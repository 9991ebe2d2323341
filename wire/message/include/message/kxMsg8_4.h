// Panel message with a 64-bit and a 32-bit value (16 bytes).
#pragma once

#include <message/kxMessage.h>

// Serialises two values behind the inherited header, or reads them back from received bytes.
class CKxMsg8_4 : public CKxMessage {
  PCLASSINFO(CKxMsg8_4, CKxMessage);

 public:
  static constexpr PINDEX Size = HeaderSize + 12;

  CKxMsg8_4(WORD id, uint64_t value64, uint32_t value32);
  explicit CKxMsg8_4(const CKxMessage& received) : CKxMessage(received.GetData()) {}
  explicit CKxMsg8_4(const PBYTEArray& received) : CKxMessage(received) {}

  void Serialize(uint64_t value64, uint32_t value32);
  // The receiving constructors accept any length, so a short message shows up only here, as false.
  bool Deserialize(uint64_t& value64, uint32_t& value32) const;
};
