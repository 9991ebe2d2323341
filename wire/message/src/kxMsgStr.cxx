/*
 * Carries one text behind the message header: a 32-bit length, the characters and a closing zero
 * byte that the length includes. "hi" is written with length 3 in a body of 7 bytes.
 */
#include <basekit/fcLogger.h>
#include <message/kxMsgStr.h>

CKxMsgStr::CKxMsgStr(WORD id, const PString& text) : CKxMessage(id)
{
  KX_GUARDED("CKxMsgStr", "CKxMsgStr", { Serialize(text); });
}

void CKxMsgStr::Serialize(const PString& text)
{
  KX_GUARDED("CKxMsgStr", "Serialize", {
    const std::string_view chars = text.View();
    WireWriter w = BodyWriter(PINDEX(4 + chars.size() + 1));
    CheckWritten(w.WriteU32(uint32_t(chars.size() + 1)) && w.WriteBytes(chars.data(), chars.size()) && w.WriteU8(0));
  });
}

PString CKxMsgStr::Deserialize() const
{
  // A length larger than the bytes that remain is cut down to them, so the text that did arrive is
  // returned. A message that is too short gives an empty text, the same as an empty text that was
  // sent.
  return KX_GUARDED("CKxMsgStr", "Deserialize", {
    if (GetSize() < MinimumSize) {
      FCLOG(2, "Deserialize(): Invalid message length (" << GetSize() << " < " << MinimumSize << ")");
      return PString();
    }
    WireReader r = Reader();
    uint32_t n = 0;
    if (!r.Skip(size_t(HeaderSize)) || !r.ReadU32(n))
      return PString();
    const size_t present = std::min<size_t>(n, r.remaining());
    const uint8_t* text = nullptr;
    return r.View(text, present) ? kxmessage::TextFromField(text, present) : PString();
  });
}
