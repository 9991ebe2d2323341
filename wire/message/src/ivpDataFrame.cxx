/*
 * Puts a header of HeaderSize bytes in front of a message and gives the message back as a copy. It
 * also reads and writes addresses in the frame, at offsets counted from the frame's first byte,
 * not the message's.
 */
#include <message/ivpDataFrame.h>
#include <message/kxMessage.h>
#include <message/wireBytes.h>

IVP_DataFrame::IVP_DataFrame(const PBYTEArray& message) : PBYTEArray(PINDEX(HeaderSize + message.GetSize()))
{
  m_messageLength = message.GetSize();
  if (m_messageLength > 0)
    std::memcpy(m_data.data() + HeaderSize, static_cast<const BYTE*>(message), size_t(m_messageLength));
}

IVP_DataFrame::IVP_DataFrame(const CKxMessage& message) : IVP_DataFrame(message.GetData()) {}

IVP_DataFrame::IVP_DataFrame(const BYTE* bytes, PINDEX length) : PBYTEArray(bytes, length)
{
  // A frame shorter than the header gets message length 0 rather than a negative one.
  m_messageLength = GetSize() >= HeaderSize ? GetSize() - HeaderSize : 0;
}

PBYTEArray IVP_DataFrame::GetMessage() const
{
  if (!IsComplete())
    return PBYTEArray();
  return PBYTEArray(static_cast<const BYTE*>(*this) + HeaderSize, m_messageLength);
}

bool IVP_DataFrame::WriteAddressAt(PINDEX offset, const IVPAddress& address)
{
  if (offset < 0)
    return false;
  WireWriter w(m_data.data(), size_t(GetSize()), size_t(offset));
  return w.WriteU64(address.GetValue());
}

IVPAddress IVP_DataFrame::ReadAddressAt(PINDEX offset) const
{
  if (offset < 0)
    return IVPAddress();
  WireReader r(static_cast<const BYTE*>(*this), size_t(GetSize()));
  uint64_t value = 0;
  // An offset too near the end yields the default address, with no other sign of failure.
  return r.Skip(size_t(offset)) && r.ReadU64(value) ? IVPAddress(value) : IVPAddress();
}
