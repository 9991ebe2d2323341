// The password-change request (id 1000): two texts, each a length byte and
// the characters with a terminating zero byte. Only sent, never read.
#pragma once

#include <message/kxMessage.h>

class CKxMsgChangePassword : public CKxMessage {
  PCLASSINFO(CKxMsgChangePassword, CKxMessage);

 public:
  static constexpr WORD Id = 1000;
  /// Longest text whose length and terminator fit the length byte.
  static constexpr PINDEX MaxTextLength = 254;

  /// The texts in the order the password-change request gives them.
  CKxMsgChangePassword(const PString& first, const PString& second);

  /// Texts longer than MaxTextLength cannot be described by their length
  /// byte: the caller checks Fits first (a longer text is written cut to
  /// MaxTextLength characters).
  void Serialize(const PString& first, const PString& second);
  static bool Fits(const PString& text) { return text.GetLength() <= MaxTextLength; }
};
