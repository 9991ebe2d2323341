/*
 * Lays a message behind a fixed-size header in one byte array and takes it out again, with
 * addresses stored as big-endian 64-bit numbers at given offsets.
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
  // The message length comes from the bytes received; input shorter than a header gives 0.
  m_messageLength = GetSize() >= HeaderSize ? GetSize() - HeaderSize : 0;
}

PBYTEArray IVP_DataFrame::GetMessage() const
{
  if (!IsComplete())
    return PBYTEArray();
  return PBYTEArray(static_cast<const BYTE*>(*this) + HeaderSize, m_messageLength);
}

void IVP_DataFrame::WriteAddressAt(PINDEX offset, const IVPAddress& address)
{
  // An address that would not fit whole is not written at all.
  if (offset < 0 || offset + AddressSize > GetSize())
    return;
  WireWriter w(m_data.data() + offset, size_t(AddressSize));
  w.WriteU64(address.GetValue());
}

IVPAddress IVP_DataFrame::ReadAddressAt(PINDEX offset) const
{
  // Out of range yields a default address, so the caller gets no separate error.
  if (offset < 0 || offset + AddressSize > GetSize())
    return IVPAddress();
  WireReader r(static_cast<const BYTE*>(*this) + offset, size_t(AddressSize));
  uint64_t value = 0;
  r.ReadU64(value);
  return IVPAddress(value);
}
