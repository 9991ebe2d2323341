/*
 * Builds each PCM format on the first call of its accessor, so callers during static
 * initialization get a finished object.
 */
#include <codecs/pcmFormats.h>

const OpalAudioFormat& GetOpalPCM16KHZ()
{
  static const OpalAudioFormat format("PCM16KHZ", RTP_DataFrame::MaxPayloadType, "", 16, 4, 120, 15, 256, 16000);
  return format;
}

const OpalAudioFormat& GetOpalPCM32KHZ()
{
  static const OpalAudioFormat format("PCM32KHZ", RTP_DataFrame::MaxPayloadType, "", 16, 2, 60, 8, 256, 32000);
  return format;
}

const OpalAudioFormat& GetOpalPCMForClockRate(unsigned clockRate)
{
  if (clockRate == 8000)
    return GetOpalPCM16();
  // Rates other than 8000 and 32000 fall back to 16 kHz.
  return clockRate == 32000 ? GetOpalPCM32KHZ() : GetOpalPCM16KHZ();
}
