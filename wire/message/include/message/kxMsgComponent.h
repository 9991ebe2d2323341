// Panel message with a 32-bit number, a name (length byte, at most 255
// bytes) and a value text (16-bit length); both lengths count a terminating
// zero byte. A name of 255 characters or more is cut to 255 bytes without
// its zero byte. A value of 65,535 characters or more does not fit its length
// field: the writer refuses it (header-only message, IsRefused true).
#pragma once

#include <message/kxMessage.h>

class CKxMsgComponent : public CKxMessage {
  PCLASSINFO(CKxMsgComponent, CKxMessage);

 public:
  static constexpr PINDEX MinimumSize = HeaderSize + 7;
  static constexpr PINDEX MaxNameField = 255;
  static constexpr PINDEX MaxValueField = 0xFFFF;

  CKxMsgComponent(WORD id, uint32_t number, const PString& name, const PString& value);
  explicit CKxMsgComponent(const CKxMessage& received) : CKxMessage(received.GetData()) {}
  explicit CKxMsgComponent(const PBYTEArray& received) : CKxMessage(received) {}

  void Serialize(uint32_t number, const PString& name, const PString& value);
  bool Deserialize(uint32_t& number, PString& name, PString& value) const;
};
