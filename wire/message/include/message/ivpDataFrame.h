// The unit the data connections hand to the HDLC link: two 8-byte IVP
// addresses and one serialised panel message, all big-endian.
//
//   bytes 0-7   source address (the sender)
//   bytes 8-15  destination address (the receiver)
//   bytes 16-   the message, header included
//
// The frame has no length, checksum or padding of its own: it ends where the
// HDLC information field that carries it ends. The address accessors are
// named after what the panel writes at each offset; a program that names the
// bytes the other way round adds its own accessors over the same offsets.
#pragma once

#include <message/ivpAddress.h>

#include <ptlib/array.h>

#include <cstdint>

class CKxMessage;

class IVP_DataFrame : public PBYTEArray {
  PCLASSINFO(IVP_DataFrame, PBYTEArray);

 public:
  static constexpr PINDEX AddressSize = 8;
  static constexpr PINDEX HeaderSize = 2 * AddressSize;

  /// A frame around a copy of the message; both addresses 0.
  explicit IVP_DataFrame(const PBYTEArray& message);
  explicit IVP_DataFrame(const CKxMessage& message);
  /// A copy of received bytes. A frame shorter than 16 bytes has no complete
  /// addresses: IsComplete is false and its message length is 0.
  IVP_DataFrame(const BYTE* bytes, PINDEX length);

  /// True when both addresses are present (16 bytes or more).
  bool IsComplete() const { return GetSize() >= HeaderSize; }
  /// The frame length less 16, never below 0.
  PINDEX GetMessageLength() const { return m_messageLength; }

  void SetSourceAddress(const IVPAddress& address) { WriteAddressAt(0, address); }
  void SetDestinationAddress(const IVPAddress& address) { WriteAddressAt(AddressSize, address); }
  /// Address 0 when the frame is too short to hold it.
  IVPAddress GetSourceAddress() const { return ReadAddressAt(0); }
  IVPAddress GetDestinationAddress() const { return ReadAddressAt(AddressSize); }

  /// A copy of the message bytes (empty for a frame without addresses).
  PBYTEArray GetMessage() const;

  /// Byte-offset access to the two address fields (offset 0 or 8). Nothing
  /// is written (false) when the field does not lie wholly inside the frame.
  bool WriteAddressAt(PINDEX offset, const IVPAddress& address);
  IVPAddress ReadAddressAt(PINDEX offset) const;

 private:
  PINDEX m_messageLength = 0;
};
