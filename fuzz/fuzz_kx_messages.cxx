// fuzz-link: ks_message basekit ptlib
// Panel messages and IVP data frames: the input is one received IVP data
// frame; its addresses and message are read, and the message is read
// through every layout, in a buffer of exactly its size.
#include <message/ivpDataFrame.h>
#include <message/kxMessages.h>

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::unique_ptr<BYTE[]> exact(new BYTE[size + 1]);
  if (size > 0)
    std::memcpy(exact.get(), data, size);
  IVP_DataFrame frame(exact.get(), PINDEX(size));
  const uint64_t addresses = frame.GetSourceAddress().GetValue() ^ frame.GetDestinationAddress().GetValue();
  // Either the frame's message, or the whole input read as a message.
  const CKxMessage message = frame.IsComplete() && (addresses & 1) != 0 ? CKxMessage(frame.GetMessage())
                                                                        : CKxMessage(exact.get(), PINDEX(size));
  volatile unsigned sink = message.GetId() + message.GetSequence() + message.GetTotal();
  uint32_t a = 0, b = 0;
  uint64_t x = 0, y = 0;
  PString s1, s2;
  sink = sink + CKxMsg1x4(message).Deserialize();
  sink = sink + CKxMsg2x4(message).Deserialize(a, b);
  sink = sink + CKxMsg8_4(message).Deserialize(x, a);
  sink = sink + CKxMsg8_4_4(message).Deserialize(x, a, b);
  sink = sink + CKxMsg2x8(message).Deserialize(x, y);
  sink = sink + unsigned(CKxMsgStr(message).Deserialize().GetLength());
  sink = sink + CKxMsgComponent(message).Deserialize(a, s1, s2) + unsigned(s1.GetLength() + s2.GetLength());
  (void)sink;
  return 0;
}
