// fuzz-link: th_ivpmedia th_core ks_g722 ks_message basekit ptlib
// The receive path of the media state, with loss recovery configured or
// without: mini frames (with redundancy sections) in any order, a mixed read
// and the statistics after each. Input: a set-up byte (bits 0-1 the codec, bits 2-7 the layers
// of recovery, none for 0), then datagrams, each with a 2-byte big-endian
// length in front.
#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1)
    return 0;
  static const uint16_t families[] = {0x40, 0x20, 0x200, 0x40};
  const uint16_t family = families[data[0] & 3];
  const int layers = (data[0] >> 2) % 4;
  ivpmedia_direct_ap* ap = ivpmedia_direct_ap_create();
  if (layers > 0)
    ivpmedia_config_recovery(ap, layers, (layers * 3 + 3) * 2);
  config_audio_processing(ap, true, 20, 48000, 16000, family, 0, 0, 20, 80, 300, 1, 0);
  uint8_t mixed[1921];
  ivpmedia_statistics statistics{};
  size_t at = 1;
  while (at + 2 <= size) {
    const size_t n = std::min<size_t>((size_t(data[at]) << 8) | data[at + 1], size - at - 2);
    at += 2;
    if (n > size_t(IVP_MAX_DATAGRAM)) {
      at += n;
      continue;
    }
    ivp_frame* f = new_ivp_frame(1);
    std::memcpy(f->data, data + at, n);
    at += n;
    f->length = int32_t(n);
    f->media_length = f->length;
    f->data_offset = IVP_MINI_HEADER_SIZE;
    f->read_offset = 0;
    ivpmedia_receive_frame(ap, f);
    ivpmedia_read_mixed_audio(ap, mixed + 1, 1920);
    ivpmedia_get_statistics(ap, &statistics, false);
  }
  ivpmedia_get_statistics(ap, &statistics, true);
  ivpmedia_direct_ap_destroy(ap);
  return 0;
}
