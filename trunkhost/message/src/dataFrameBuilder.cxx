/*
 * Builds a frame around the message first, then writes both addresses into the 16 bytes ahead of
 * it.
 */
#include <trunkhost/message/dataFrameBuilder.h>

namespace trunkhost {

IVP_DataFrame BuildDataFrame(const IVPAddress& destination, const IVPAddress& source, const CKxMessage& message)
{
  IVP_DataFrame frame(message);
  frame.WriteAddressAt(kDestinationOffset, destination);
  frame.WriteAddressAt(kSourceOffset, source);
  return frame;
}

}  // namespace trunkhost
