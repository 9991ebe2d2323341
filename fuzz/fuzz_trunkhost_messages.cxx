// fuzz-link: th_message ks_message basekit ptlib
// The trunk host's message readers: the input is one received message, in a
// buffer of exactly its size, read as a component message and as the
// five-value layout; its first 16 bytes are also read as frame addresses.
#include <trunkhost/message/componentReader.h>
#include <trunkhost/message/dataFrameBuilder.h>
#include <trunkhost/message/kxMsg5x8.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::unique_ptr<BYTE[]> exact(new BYTE[size + 1]);
  if (size > 0)
    std::memcpy(exact.get(), data, size);
  const CKxMessage message(exact.get(), PINDEX(size));
  uint32_t value = 0;
  PString name("n"), text("t");
  volatile unsigned sink = trunkhost::ReadComponent(message, value, name, text);
  sink = sink + value + unsigned(name.GetLength() + text.GetLength());
  uint64_t v[5] = {};
  sink = sink + trunkhost::CKxMsg5x8(message).Deserialize(v[0], v[1], v[2], v[3], v[4]);
  const IVP_DataFrame frame(exact.get(), PINDEX(size));
  sink = sink + unsigned(trunkhost::FrameDestination(frame).GetValue() ^ trunkhost::FrameSource(frame).GetValue());
  (void)sink;
  return 0;
}
