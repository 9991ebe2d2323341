/*
 * Carries a 32-bit number, a name and a value behind the message header. The name has a one-byte
 * length and the value a 16-bit one. Serialize shortens a name that is too long but refuses such a
 * value, while Deserialize needs the whole name yet accepts a value that was cut short.
 */
#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>
#include <message/kxMsgComponent.h>

#include <algorithm>
#include <sstream>

CKxMsgComponent::CKxMsgComponent(WORD id, uint32_t number, const PString& name, const PString& value) : CKxMessage(id)
{
  KX_GUARDED("CKxMsgComponent", "CKxMsgComponent", { Serialize(number, name, value); });
}

void CKxMsgComponent::Serialize(uint32_t number, const PString& name, const PString& value)
{
  // Both lengths count a closing zero: name "ab" and value "xyz" give m = 3 and v = 4, so the body
  // takes 4 + 1 + 3 + 2 + 4 = 14 bytes.
  KX_GUARDED("CKxMsgComponent", "Serialize", {
    const std::string_view nameChars = name.View();
    const std::string_view valueChars = value.View();
    if (FCLogger::Instance().CanLevelLog(16)) {
      // The text is put together only when level 16 is logged, and name and value pass through
      // FCRedactFields before they reach the log.
      std::ostringstream text;
      text << "Serialize( " << number << ", " << FCRedactFields(nameChars) << ", " << FCRedactFields(valueChars)
           << " )";
      FCLOG(16, text.str());
    }
    size_t m = nameChars.size() + 1;
    if (m >= size_t(MaxNameField)) {
      FCLOG(2, "Serialize(): Name contains too many characters -- truncating...");
      // A name of MaxNameField or more characters now fills the field with no closing zero;
      // TextFromField copes, as it also stops at the field's end.
      m = size_t(MaxNameField);
    }
    // The length field holds 16 bits and counts the zero byte: a longer
    // value is refused whole rather than written with a wrapped length.
    if (valueChars.size() + 1 > size_t(MaxValueField)) {
      FCLOG(2,
            "Serialize(): value of " << valueChars.size() << " characters does not fit its 16-bit length -- refused");
      Refuse();
      return;
    }
    m_refused = false;
    const size_t v = valueChars.size() + 1;

    WireWriter w = BodyWriter(PINDEX(4 + 1 + m + 2 + v));
    const size_t nameBytes = std::min(m, nameChars.size());
    const size_t valueBytes = std::min(v, valueChars.size());
    CheckWritten(w.WriteU32(number) && w.WriteU8(uint8_t(m)) && w.WriteBytes(nameChars.data(), nameBytes) &&
                 w.WriteZeros(m - nameBytes) && w.WriteU16(uint16_t(v)) &&
                 w.WriteBytes(valueChars.data(), valueBytes) && w.WriteZeros(v - valueBytes));
  });
}

bool CKxMsgComponent::Deserialize(uint32_t& number, PString& name, PString& value) const
{
  // The value's length is capped at the bytes that remain: a length of 100 with 20 bytes left
  // reads 20.
  return KX_GUARDED("CKxMsgComponent", "Deserialize", {
    FCLOG(16, "Deserialize()");
    if (GetSize() < MinimumSize) {
      FCLOG(2, "Deserialize(): Invalid message length: " << MinimumSize);
      return false;
    }
    WireReader r = Reader();
    uint8_t m = 0;
    const uint8_t* nameBytes = nullptr;
    uint16_t v = 0;
    if (!(r.Skip(size_t(HeaderSize)) && r.ReadU32(number) && r.ReadU8(m)) || !r.View(nameBytes, m) || !r.ReadU16(v)) {
      // The number may already have been stored by now, so the outputs count only when the result
      // is true.
      FCLOG(8, "Deserialize(2): Invalid payload length: " << (MinimumSize + m));
      return false;
    }
    name = kxmessage::TextFromField(nameBytes, m);
    const size_t present = std::min<size_t>(v, r.remaining());
    const uint8_t* valueBytes = nullptr;
    value = r.View(valueBytes, present) ? kxmessage::TextFromField(valueBytes, present) : PString();
    return true;
  });
}
