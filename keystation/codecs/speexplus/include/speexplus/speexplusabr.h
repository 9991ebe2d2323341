// The eleven "SpeexWideABR-..." formats: wide-band Speex at an average bit
// rate, in the units of speexUnits.h. The encoder aims at the bit rate that
// Speex reports for the format's quality.
#pragma once

#include <speexplus/speexUnits.h>

// Token, name, quality, and the format's frame-size value (a fixed number,
// not a byte count).
#define SPEEX_ABR_FORMATS(X)               \
  X(W3k95, "SpeexWideABR-3.95k", 0, 4100)  \
  X(W5k65, "SpeexWideABR-5.65k", 1, 4102)  \
  X(W7k75, "SpeexWideABR-7.75k", 2, 4104)  \
  X(W9k8, "SpeexWideABR-9.80k", 3, 4106)   \
  X(W12k8, "SpeexWideABR-12.80k", 4, 4108) \
  X(W16k8, "SpeexWideABR-16.80k", 5, 4110) \
  X(W20k6, "SpeexWideABR-20.60k", 6, 4111) \
  X(W23k8, "SpeexWideABR-23.80k", 7, 4112) \
  X(W27k8, "SpeexWideABR-27.80k", 8, 4114) \
  X(W34k2, "SpeexWideABR-34.20k", 9, 4116) \
  X(W42k2, "SpeexWideABR-42.20k", 10, 4118)

SPEEX_UNIT_FAMILY(ABR)
#define SPEEX_ABR_DECLARE(token, name, quality, frameSize) SPEEX_UNIT_FORMAT(ABR, token, quality)
SPEEX_ABR_FORMATS(SPEEX_ABR_DECLARE)
#undef SPEEX_ABR_DECLARE
