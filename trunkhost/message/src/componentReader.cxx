/*
 * Walks the message once with a bounds-checked reader and fills the caller's outputs as each field
 * proves to fit. A false result can therefore come with value, or value and name, already
 * replaced.
 */
#include <trunkhost/message/componentReader.h>

#include <basekit/fcLogger.h>
#include <message/wireBytes.h>

namespace trunkhost {

namespace {

constexpr size_t kFixedSize = 11;  // header, value, name length, text length

}  // namespace

bool ReadComponent(const CKxMessage& message, uint32_t& value, PString& name, PString& text)
{
  return KX_GUARDED("CKxMsgComponent", "Deserialize", {
    FCLOG(16, "Deserialize()");
    const PBYTEArray& data = message.GetData();
    WireReader r(static_cast<const BYTE*>(data), size_t(data.GetSize()));
    if (r.size() < kFixedSize) {
      FCLOG(2, "Deserialize(): Invalid message length: " << kFixedSize);
      return false;
    }
    uint32_t number = 0;
    uint8_t nameLength = 0;
    if (!(r.Skip(size_t(CKxMessage::HeaderSize)) && r.ReadU32(number) && r.ReadU8(nameLength)))
      return false;
    value = number;
    if (kFixedSize + nameLength > r.size()) {
      FCLOG(8, "Deserialize(2): Invalid payload length: " << (kFixedSize + nameLength));
      // The check above covers the name and the two text length bytes together, so the name alone
      // may still fit: length 3 in a 13-byte message needs 14, yet name bytes 9 to 11 are present.
      const uint8_t* nameBytes = nullptr;
      if (r.View(nameBytes, nameLength))
        name = kxmessage::TextFromField(nameBytes, nameLength);
      return false;
    }
    const uint8_t* nameBytes = nullptr;
    uint16_t textLength = 0;
    if (!(r.View(nameBytes, nameLength) && r.ReadU16(textLength)))
      return false;
    name = kxmessage::TextFromField(nameBytes, nameLength);
    const uint8_t* textBytes = nullptr;
    if (!r.View(textBytes, textLength))
      return false;
    text = kxmessage::TextFromField(textBytes, textLength);
    return true;
  });
}

}  // namespace trunkhost
