// fuzz-link: th_ivpmedia th_core ks_message basekit ptlib
// The receive window of the media path: mini frames with redundancy sections
// in any order, each handed out frame read back at once. Input: a window size
// byte, then datagrams, each with a 2-byte big-endian length in front.
#include <ivpmedia/ivpMediaRedundancy.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1)
    return 0;
  ivpmedia_recovery* window = ivpmedia_recovery_create(3 + data[0] % (IVPMEDIA_MAX_WINDOW - 2));
  size_t at = 1;
  while (at + 2 <= size) {
    const size_t n = std::min<size_t>((size_t(data[at]) << 8) | data[at + 1], size - at - 2);
    at += 2;
    if (n > size_t(IVP_MAX_DATAGRAM) || n <= 7) {
      at += n;
      continue;
    }
    ivp_frame* f = new_ivp_frame(1);
    std::memcpy(f->data, data + at, n);
    at += n;
    f->length = int32_t(n);
    f->media_length = f->length;
    f->data_offset = n >= size_t(IVP_MINI_HEADER_SIZE) ? IVP_MINI_HEADER_SIZE : 7;
    f->read_offset = 0;
    if (ivpmedia_recovery_put(window, f) <= 0)
      destroy_ivp_frame(f, 501);
    while (ivp_frame* got = ivpmedia_recovery_get(window)) {
      volatile uint8_t sink = got->data[got->length > 0 ? got->length - 1 : 0];
      (void)sink;
      destroy_ivp_frame(got, 502);
    }
  }
  ivpmedia_recovery_destroy(window);
  return 0;
}
