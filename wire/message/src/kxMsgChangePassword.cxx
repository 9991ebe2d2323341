/*
 * Writes two texts behind the message header, each as a length byte, the characters and a closing
 * zero byte.
 */
#include <message/kxMsgChangePassword.h>

#include <algorithm>

CKxMsgChangePassword::CKxMsgChangePassword(const PString& first, const PString& second) : CKxMessage(Id)
{
  KX_GUARDED("CKxMsgChangePassword", "CKxMsgChangePassword", { Serialize(first, second); });
}

void CKxMsgChangePassword::Serialize(const PString& first, const PString& second)
{
  // Characters past MaxTextLength are cut off without notice. The length byte counts the zero
  // byte: "abc" is written as 4, a, b, c, 0.
  KX_GUARDED("CKxMsgRequest", "Serialize", {
    const std::string_view a = first.View().substr(0, size_t(MaxTextLength));
    const std::string_view b = second.View().substr(0, size_t(MaxTextLength));
    WireWriter w = BodyWriter(PINDEX(1 + a.size() + 1 + 1 + b.size() + 1));
    for (std::string_view text : {a, b})
      CheckWritten(w.WriteU8(uint8_t(text.size() + 1)) && w.WriteBytes(text.data(), text.size()) && w.WriteU8(0));
  });
}
