// fuzz-link: ks_codecs opal ptlib
// Speex payloads from the network: the input is one payload, given to a
// constant-rate decoder of each band and to the ABR and VBR decoders, each
// fresh and then once more after an empty (lost) payload. Checks the sizes
// that each decoder's output must have.
#include <speexplus/speexplus.h>
#include <speexplus/speexUnits.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void Check(bool condition)
{
  if (!condition)
    std::abort();
}

void Run(OpalTranscoder* transcoder, const uint8_t* data, size_t size, bool units)
{
  std::unique_ptr<OpalTranscoder> owner(transcoder);
  RTP_DataFrame input(static_cast<PINDEX>(size)), lost(0);
  if (size > 0)
    std::memcpy(input.GetPayloadPtr(), data, size);
  RTP_DataFrameList output;
  for (const RTP_DataFrame* payload : {&input, &lost, &input}) {
    bool ok = transcoder->ConvertFrames(*payload, output);
    const PINDEX n = output[0].GetPayloadSize();
    const PINDEX frame = transcoder->GetOptimalDataFrameSize(false);
    if (units) {
      Check(!ok || n % (kIvpPayloadHeaderSize + frame) == 0);
    } else {
      Check(ok && n >= kIvpPayloadHeaderSize && (n - kIvpPayloadHeaderSize) % frame == 0);
      // Each frame takes at least one byte of the payload.
      Check(payload->GetPayloadSize() == 0 ||
            n - kIvpPayloadHeaderSize <= frame * std::max<PINDEX>(payload->GetPayloadSize() - 10, 0));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Run(new Opal_Speex_N11k_PCM, data, size, false);
  Run(new Opal_Speex_W27k8_PCM, data, size, false);
  Run(new Opal_Speex_UW44k_PCM, data, size, false);
  Run(new Opal_Speex_ABR_W16k8_PCM, data, size, true);
  Run(new Opal_Speex_VBR_W16k8_PCM, data, size, true);
  return 0;
}
