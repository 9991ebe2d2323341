// The data frame the trunk host sends: bytes 0-7 the destination address,
// bytes 8-15 the source address (each 64-bit big-endian), then the message
// with its header. The trunk host names the two address fields this way
// round and reaches them only by offset.
#pragma once

#include <message/ivpAddress.h>
#include <message/ivpDataFrame.h>
#include <message/kxMessage.h>

namespace trunkhost {

inline constexpr PINDEX kDestinationOffset = 0;
inline constexpr PINDEX kSourceOffset = IVP_DataFrame::AddressSize;

/// A frame of 16 + the message's length bytes; its message length is
/// recorded.
IVP_DataFrame BuildDataFrame(const IVPAddress& destination, const IVPAddress& source, const CKxMessage& message);

inline IVPAddress FrameDestination(const IVP_DataFrame& frame)
{
  return frame.ReadAddressAt(kDestinationOffset);
}

inline IVPAddress FrameSource(const IVP_DataFrame& frame)
{
  return frame.ReadAddressAt(kSourceOffset);
}

}  // namespace trunkhost
