/*
 * Carries 16-bit linear samples between a coded format and the PCM format of the same clock rate
 * by copying them unchanged, in 1 ms frames. The classes at the end pair the formats and pass the
 * frame size; ConvertFrame keeps no state between frames.
 */
#include <codecs/linearTranscoder.h>
#include <codecs/pcmFormats.h>

#include <cstring>

// Both formats ask for the dynamic payload type 96; the format registry
// moves the one registered second to the next free dynamic type.
const OpalAudioFormat& GetOpalLinear256()
{
  static const OpalAudioFormat format("linear-256.00k", RTP_DataFrame::DynamicBase, "linear-256.00k", 32, 16, 1, 1, 256,
                                      16000);
  return format;
}

const OpalAudioFormat& GetOpalLinear512()
{
  static const OpalAudioFormat format("linear-512.00k", RTP_DataFrame::DynamicBase, "linear-512.00k", 64, 32, 1, 1, 256,
                                      32000);
  return format;
}

// One size serves both sides, which lets ConvertFrame use the input size for the output too.
Opal_Linear_Transcoder::Opal_Linear_Transcoder(const OpalMediaFormat& inputMediaFormat,
                                               const OpalMediaFormat& outputMediaFormat, PINDEX bytesPerFrame)
    : XambOpalFramedTranscoder(inputMediaFormat, outputMediaFormat, bytesPerFrame, bytesPerFrame)
{}

bool Opal_Linear_Transcoder::ConvertFrame(const BYTE* input, BYTE* output)
{
  std::memcpy(output, input, static_cast<size_t>(inputBytesPerFrame));
  return true;
}

Opal_Linear256_PCM::Opal_Linear256_PCM() : Opal_Linear_Decoder(GetOpalLinear256(), GetOpalPCM16KHZ(), 32) {}

Opal_PCM_Linear256::Opal_PCM_Linear256() : Opal_Linear_Encoder(GetOpalPCM16KHZ(), GetOpalLinear256(), 32) {}

// At 32 kHz, 1 ms is 32 samples of two bytes, hence 64.
Opal_Linear512_PCM::Opal_Linear512_PCM() : Opal_Linear_Decoder(GetOpalLinear512(), GetOpalPCM32KHZ(), 64) {}

Opal_PCM_Linear512::Opal_PCM_Linear512() : Opal_Linear_Encoder(GetOpalPCM32KHZ(), GetOpalLinear512(), 64) {}
