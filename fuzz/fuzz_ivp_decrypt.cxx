// fuzz-link: th_core ks_message basekit ptlib
// Decryption of received IVP frames (full frames with a 4-byte and mini frames
// with a 2-byte clear prefix), then the parser on what decrypts.
#include <trunkhost/ivpEncryption.h>
#include <trunkhost/ivpFrame.h>
#include <trunkhost/ivpWire.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static ivp_encryption_context* context = [] {
    ivp_encryption_context* c = ivp_encryption_create();
    ivp_encryption_set_key(c, "2b7e151628aed2a6abf7158809cf4f3c");
    return c;
  }();
  if (size > size_t(IVP_MAX_DATAGRAM))
    return 0;
  ivp_frame* in = new_ivp_frame(300);
  ivp_frame* out = new_ivp_frame(301);
  std::memcpy(in->data, data, size);
  in->length = static_cast<int32_t>(size);
  for (int prefix : {IVP_FULL_CLEAR_PREFIX, IVP_MINI_CLEAR_PREFIX}) {
    const int n = ivp_decrypt_frame(context, in, out, prefix);
    if (n > 0 && prefix == IVP_FULL_CLEAR_PREFIX) {
      ivp_ies ies;
      ivp_ie_parse(out, &ies);
      // encrypting what decrypted gives a frame that decrypts to it again
      ivp_frame* again = new_ivp_frame(302);
      ivp_frame* back = new_ivp_frame(303);
      if (ivp_encrypt_frame(context, out, again, prefix) > 0 && ivp_decrypt_frame(context, again, back, prefix) != n)
        __builtin_trap();
      destroy_ivp_frame(again, 600);
      destroy_ivp_frame(back, 600);
    }
  }
  destroy_ivp_frame(in, 600);
  destroy_ivp_frame(out, 600);
  return 0;
}
