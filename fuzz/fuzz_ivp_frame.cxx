// fuzz-link: th_core ks_message basekit ptlib
// One received full frame of the trunk host's IVP engine: header fields and
// the information element parser, which terminates texts inside the frame.
#include <trunkhost/ivpFrame.h>
#include <trunkhost/ivpWire.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size > size_t(IVP_MAX_DATAGRAM))
    return 0;
  ivp_frame* frame = new_ivp_frame(300);
  std::memcpy(frame->data, data, size);
  frame->length = static_cast<int32_t>(size);
  frame->data_offset = IVP_FULL_HEADER_SIZE;
  (void)ivp_full_frame_source(frame);
  (void)ivp_full_frame_destination(frame);
  (void)ivp_full_frame_timestamp(frame);
  (void)ivp_full_frame_source_repeated(frame);
  ivp_ies ies;
  ivp_ie_parse(frame, &ies);
  size_t total = 0;
  for (const char* text : {ies.called_number, ies.calling_number, ies.calling_name, ies.called_context, ies.user_name,
                           ies.dnid, ies.cause, ies.key})
    if (text != nullptr)
      total += std::strlen(text);  // every text ends inside the frame
  destroy_ivp_frame(frame, 600);
  return total > 0x7FFFFFFF ? 1 : 0;
}
