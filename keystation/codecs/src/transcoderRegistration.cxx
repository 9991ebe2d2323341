// Every transcoder of the program, registered in OPAL's transcoder factory
// when this library loads: for each coded format a decoder from it to its
// PCM format and an encoder back, 112 in all. The keys come from the
// formats' accessors, which also make the formats.
#include <codecs/g722Transcoder.h>
#include <codecs/linearTranscoder.h>
#include <codecs/pcmFormats.h>
#include <speexplus/speexplus.h>
#include <speexplus/speexUnits.h>

OPAL_REGISTER_TRANSCODER(Opal_G722_PCM, GetOpalG722_64K(), GetOpalPCM16KHZ());
OPAL_REGISTER_TRANSCODER(Opal_PCM_G722, GetOpalPCM16KHZ(), GetOpalG722_64K());
OPAL_REGISTER_TRANSCODER(Opal_G722LL_PCM, GetOpalG722LL_64K(), GetOpalPCM16KHZ());
OPAL_REGISTER_TRANSCODER(Opal_PCM_G722LL, GetOpalPCM16KHZ(), GetOpalG722LL_64K());

// "linear-256.00k" first: it keeps the dynamic payload type 96.
OPAL_REGISTER_TRANSCODER(Opal_Linear256_PCM, GetOpalLinear256(), GetOpalPCM16KHZ());
OPAL_REGISTER_TRANSCODER(Opal_PCM_Linear256, GetOpalPCM16KHZ(), GetOpalLinear256());
OPAL_REGISTER_TRANSCODER(Opal_Linear512_PCM, GetOpalLinear512(), GetOpalPCM32KHZ());
OPAL_REGISTER_TRANSCODER(Opal_PCM_Linear512, GetOpalPCM32KHZ(), GetOpalLinear512());

#define REGISTER_SPEEX(token, name, clockRate, quality)                                                          \
  OPAL_REGISTER_TRANSCODER(Opal_Speex_##token##_PCM, GetOpalSpeex_##token(), GetOpalPCMForClockRate(clockRate)); \
  OPAL_REGISTER_TRANSCODER(Opal_PCM_Speex_##token, GetOpalPCMForClockRate(clockRate), GetOpalSpeex_##token());
SPEEX_PLUS_FORMATS(REGISTER_SPEEX)

#define REGISTER_SPEEX_UNITS(token, rate, quality, abrFrameSize, vbrFrameSize)                           \
  OPAL_REGISTER_TRANSCODER(Opal_Speex_ABR_##token##_PCM, GetOpalSpeex_ABR_##token(), GetOpalPCM16KHZ()); \
  OPAL_REGISTER_TRANSCODER(Opal_PCM_Speex_ABR_##token, GetOpalPCM16KHZ(), GetOpalSpeex_ABR_##token());   \
  OPAL_REGISTER_TRANSCODER(Opal_Speex_VBR_##token##_PCM, GetOpalSpeex_VBR_##token(), GetOpalPCM16KHZ()); \
  OPAL_REGISTER_TRANSCODER(Opal_PCM_Speex_VBR_##token, GetOpalPCM16KHZ(), GetOpalSpeex_VBR_##token());
SPEEX_UNIT_FORMATS(REGISTER_SPEEX_UNITS)
