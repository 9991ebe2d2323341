// The eleven "SpeexWideVBR-..." formats: wide-band Speex at a variable bit
// rate, in the units of speexUnits.h, with the format's quality as Speex's
// VBR quality.
#pragma once

#include <speexplus/speexUnits.h>

// Token, name, quality, and the format's frame-size value (a fixed number,
// not a byte count).
#define SPEEX_VBR_FORMATS(X)               \
  X(W3k95, "SpeexWideVBR-3.95k", 0, 4000)  \
  X(W5k65, "SpeexWideVBR-5.65k", 1, 4002)  \
  X(W7k75, "SpeexWideVBR-7.75k", 2, 4004)  \
  X(W9k8, "SpeexWideVBR-9.80k", 3, 4006)   \
  X(W12k8, "SpeexWideVBR-12.80k", 4, 4008) \
  X(W16k8, "SpeexWideVBR-16.80k", 5, 4010) \
  X(W20k6, "SpeexWideVBR-20.60k", 6, 4011) \
  X(W23k8, "SpeexWideVBR-23.80k", 7, 4012) \
  X(W27k8, "SpeexWideVBR-27.80k", 8, 4014) \
  X(W34k2, "SpeexWideVBR-34.20k", 9, 4016) \
  X(W42k2, "SpeexWideVBR-42.20k", 10, 4018)

SPEEX_UNIT_FAMILY(VBR)
#define SPEEX_VBR_DECLARE(token, name, quality, frameSize) SPEEX_UNIT_FORMAT(VBR, token, quality)
SPEEX_VBR_FORMATS(SPEEX_VBR_DECLARE)
#undef SPEEX_VBR_DECLARE
