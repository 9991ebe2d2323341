// Panel message with one text: a 32-bit length n, then n bytes holding the
// characters and a terminating zero byte.
#pragma once

#include <message/kxMessage.h>

class CKxMsgStr : public CKxMessage {
  PCLASSINFO(CKxMsgStr, CKxMessage);

 public:
  static constexpr PINDEX MinimumSize = HeaderSize + 4;

  CKxMsgStr(WORD id, const PString& text);
  explicit CKxMsgStr(const CKxMessage& received) : CKxMessage(received.GetData()) {}
  explicit CKxMsgStr(const PBYTEArray& received) : CKxMessage(received) {}

  void Serialize(const PString& text);
  /// The text (cut to the bytes present), or empty when the message is too short.
  PString Deserialize() const;
};
