/*
 * Builds and reads the header the messages share: a 16-bit id, a sequence byte and a total byte. A
 * derived message has its header written by the base constructor, then asks BodyWriter for a
 * writer placed just behind it. Reader starts at byte 0, so code that reads a body has to skip
 * HeaderSize bytes first.
 */
#include <message/kxMessage.h>

#include <basekit/fcLogger.h>

#include <cstring>

namespace kxmessage {

// The text ends at the first zero byte or at the end of the field, whichever comes first, so a
// field without a zero byte is still read within its length.
PString TextFromField(const uint8_t* bytes, size_t length)
{
  if (bytes == nullptr || length == 0)
    return PString();
  const void* zero = std::memchr(bytes, 0, length);
  const size_t n = zero != nullptr ? size_t(static_cast<const uint8_t*>(zero) - bytes) : length;
  return PString(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

}  // namespace kxmessage

CKxMessage::CKxMessage(WORD id) : CKxMessage(id, 1, 1) {}

CKxMessage::CKxMessage(WORD id, BYTE sequence, BYTE total)
{
  KX_GUARDED("CKxMessage", "CKxMessage", { Serialize(id, sequence, total); });
}

CKxMessage::CKxMessage(const PBYTEArray& received) : m_data(received) {}

CKxMessage::CKxMessage(const BYTE* bytes, PINDEX length) : m_data(bytes, length) {}

void CKxMessage::Serialize(WORD id, BYTE sequence, BYTE total)
{
  KX_GUARDED("CKxMessage", "Serialize", {
    m_data.SetSize(HeaderSize);
    WireWriter w(m_data.GetPointer(HeaderSize), size_t(HeaderSize));
    CheckWritten(w.WriteU16(id) && w.WriteU8(sequence) && w.WriteU8(total));
  });
}

WORD CKxMessage::GetId() const
{
  WireReader r = Reader();
  uint16_t id = 0;
  // A message too short for the id reads as id 0.
  return r.ReadU16(id) ? id : 0;
}

BYTE CKxMessage::GetSequence() const
{
  return KX_GUARDED("CKxMessage", "GetSequence", {
    WireReader r = Reader();
    uint8_t sequence = 0;
    return BYTE(r.Skip(2) && r.ReadU8(sequence) ? sequence : 0);
  });
}

BYTE CKxMessage::GetTotal() const
{
  return KX_GUARDED("CKxMessage", "GetTotal", {
    WireReader r = Reader();
    uint8_t total = 0;
    return BYTE(r.Skip(3) && r.ReadU8(total) ? total : 0);
  });
}

void CKxMessage::PrintOn(std::ostream& strm) const
{
  strm << "id=" << GetId() << " seq=" << unsigned(GetSequence()) << " total=" << unsigned(GetTotal())
       << " size=" << GetSize();
}

WireWriter CKxMessage::BodyWriter(PINDEX bodySize)
{
  const PINDEX size = HeaderSize + bodySize;
  // The size is set anew on each call, so serializing again replaces the old body's length instead
  // of appending to it.
  m_data.SetSize(size);
  return WireWriter(m_data.GetPointer(size), size_t(size), size_t(HeaderSize));
}

WireReader CKxMessage::Reader() const
{
  return WireReader(static_cast<const BYTE*>(m_data), size_t(m_data.GetSize()));
}

// Cuts the message back to its header and marks it refused. BodyWriter does not clear the mark, so
// a Serialize that can refuse must reset m_refused itself when it succeeds.
void CKxMessage::Refuse()
{
  m_data.SetSize(HeaderSize);
  m_refused = true;
}

void CKxMessage::CheckWritten(bool written) const
{
  // A failed write is only logged; the message keeps the size it was given.
  if (!written)
    FCLOG(2, "Serialize(): the fields do not fit the message's " << GetSize() << " bytes");
}
