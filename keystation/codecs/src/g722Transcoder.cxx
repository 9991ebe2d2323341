/*
 * Converts between G.722 octets and 16-bit PCM at 16 kHz, one frame per ConvertFrame call. The
 * four classes at the end choose a format and its 40 or 8 octets, from which the decoder and
 * encoder constructors derive the PCM frame size. The codec state runs on from frame to frame, so
 * an object serves one stream in one direction.
 */
#include <codecs/g722Transcoder.h>
#include <codecs/pcmFormats.h>

#include <cstring>

namespace {

// Samples in the largest frame (a "G.722-64.00k" frame of 40 octets).
constexpr int kMaxFrameSamples = 80;

}  // namespace

const OpalAudioFormat& GetOpalG722_64K()
{
  static const OpalAudioFormat format("G.722-64.00k", RTP_DataFrame::G722, "G722", 40, 80, 1, 1, 256, 16000);
  return format;
}

// Same payload type and encoding name as the 40-octet format, but a frame is 16 samples, or 1 ms,
// instead of 5 ms.
const OpalAudioFormat& GetOpalG722LL_64K()
{
  static const OpalAudioFormat format("G.722LL-64.00k", RTP_DataFrame::G722, "G722", 8, 16, 1, 1, 256, 16000);
  return format;
}

Opal_G722_Transcoder::Opal_G722_Transcoder(const OpalMediaFormat& inputMediaFormat,
                                           const OpalMediaFormat& outputMediaFormat, PINDEX inputBytesPerFrame,
                                           PINDEX outputBytesPerFrame)
    : XambOpalFramedTranscoder(inputMediaFormat, outputMediaFormat, inputBytesPerFrame, outputBytesPerFrame)
{
  std::memset(&m_state, 0, sizeof(m_state));
}

// An octet decodes to two 16-bit samples, so 40 octets become 160 bytes.
Opal_G722_Decoder::Opal_G722_Decoder(const OpalMediaFormat& inputMediaFormat, PINDEX inputBytesPerFrame)
    : Opal_G722_Transcoder(inputMediaFormat, GetOpalPCM16KHZ(), inputBytesPerFrame, 4 * inputBytesPerFrame)
{
  G722ResetDecoder(&m_state);
}

bool Opal_G722_Decoder::ConvertFrame(const BYTE* input, BYTE* output)
{
  // Frames above 40 octets would overrun this array.
  int16_t samples[kMaxFrameSamples];
  int n = G722Decode(input, samples, 1, static_cast<int>(inputBytesPerFrame), &m_state);
  std::memcpy(output, samples, sizeof(int16_t) * static_cast<size_t>(n));
  return true;
}

Opal_G722_Encoder::Opal_G722_Encoder(const OpalMediaFormat& outputMediaFormat, PINDEX outputBytesPerFrame)
    : Opal_G722_Transcoder(GetOpalPCM16KHZ(), outputMediaFormat, 4 * outputBytesPerFrame, outputBytesPerFrame)
{
  G722ResetEncoder(&m_state);
}

bool Opal_G722_Encoder::ConvertFrame(const BYTE* input, BYTE* output)
{
  int16_t samples[kMaxFrameSamples];
  std::memcpy(samples, input, static_cast<size_t>(inputBytesPerFrame));
  // The count is in samples: 160 bytes give 80.
  G722Encode(samples, output, static_cast<int>(inputBytesPerFrame / 2), &m_state);
  return true;
}

Opal_G722_PCM::Opal_G722_PCM() : Opal_G722_Decoder(GetOpalG722_64K(), 40) {}

Opal_PCM_G722::Opal_PCM_G722() : Opal_G722_Encoder(GetOpalG722_64K(), 40) {}

Opal_G722LL_PCM::Opal_G722LL_PCM() : Opal_G722_Decoder(GetOpalG722LL_64K(), 8) {}

Opal_PCM_G722LL::Opal_PCM_G722LL() : Opal_G722_Encoder(GetOpalG722LL_64K(), 8) {}
