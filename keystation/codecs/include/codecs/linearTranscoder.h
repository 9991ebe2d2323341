// Uncompressed 16-bit audio on the wire: "linear-256.00k" (16 kHz, against
// "PCM16KHZ") and "linear-512.00k" (32 kHz, against "PCM32KHZ"), in 1 ms
// frames copied unchanged in both directions (no byte swapping).
#pragma once

#include <codecs/framedTranscoder.h>

// Declares transcoders that pass samples through as they are, so coded and PCM frames have equal
// size. At 16 kHz a frame is 16 samples or 32 bytes, at 32 kHz 32 samples or 64 bytes. The
// inherited Convert handles the payload header and calls ConvertFrame once per whole frame.
const OpalAudioFormat& GetOpalLinear256();
const OpalAudioFormat& GetOpalLinear512();

class Opal_Linear_Transcoder : public XambOpalFramedTranscoder {
  PCLASSINFO(Opal_Linear_Transcoder, XambOpalFramedTranscoder)

 public:
  // One size serves both sides, since copying changes no length.
  Opal_Linear_Transcoder(const OpalMediaFormat& inputMediaFormat, const OpalMediaFormat& outputMediaFormat,
                         PINDEX bytesPerFrame);
  using XambOpalFramedTranscoder::ConvertFrame;
  // This override would hide the base's counted overload without the using declaration above it.
  bool ConvertFrame(const BYTE* input, BYTE* output) override;
};

// Adds no behaviour; the type only marks the direction.
class Opal_Linear_Decoder : public Opal_Linear_Transcoder {
  PCLASSINFO(Opal_Linear_Decoder, Opal_Linear_Transcoder)

 public:
  using Opal_Linear_Transcoder::Opal_Linear_Transcoder;
};

class Opal_Linear_Encoder : public Opal_Linear_Transcoder {
  PCLASSINFO(Opal_Linear_Encoder, Opal_Linear_Transcoder)

 public:
  using Opal_Linear_Transcoder::Opal_Linear_Transcoder;
};

class Opal_Linear256_PCM : public Opal_Linear_Decoder {
  PCLASSINFO(Opal_Linear256_PCM, Opal_Linear_Decoder)

 public:
  Opal_Linear256_PCM();
};

class Opal_PCM_Linear256 : public Opal_Linear_Encoder {
  PCLASSINFO(Opal_PCM_Linear256, Opal_Linear_Encoder)

 public:
  Opal_PCM_Linear256();
};

class Opal_Linear512_PCM : public Opal_Linear_Decoder {
  PCLASSINFO(Opal_Linear512_PCM, Opal_Linear_Decoder)

 public:
  Opal_Linear512_PCM();
};

class Opal_PCM_Linear512 : public Opal_Linear_Encoder {
  PCLASSINFO(Opal_PCM_Linear512, Opal_Linear_Encoder)

 public:
  Opal_PCM_Linear512();
};
