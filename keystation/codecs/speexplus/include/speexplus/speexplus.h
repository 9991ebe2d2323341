// The 30 constant-rate Speex formats against linear PCM: 8 narrow-band
// (8 kHz, "PCM-16"), 11 wide-band (16 kHz, "PCM16KHZ") and 11 ultra-wide-band
// (32 kHz, "PCM32KHZ") qualities, in 20 ms frames. libspeex does the coding.
//
// A coded frame is (B / 50 + 7) / 8 bytes, B being the bit rate that a
// Speex encoder of the band reports at the format's quality, found once
// when the format is first used. The encoder writes one frame per 20 ms,
// byte-aligned with Speex's own fill bits; the decoder takes any number of
// such frames in one payload, and decodes a lost payload by Speex's
// concealment.
#pragma once

#include <codecs/framedTranscoder.h>

#include <basekit/fcSpeexSilence.h>

#include <speex/speex.h>

// The formats: token, name, clock rate, quality. For each token there is
// an accessor GetOpalSpeex_<token>, a decoder Opal_Speex_<token>_PCM and an
// encoder Opal_PCM_Speex_<token>.
#define SPEEX_PLUS_FORMATS(X)              \
  X(N2k15, "SpeexNarrow-2.15k", 8000, 0)   \
  X(N3k95, "SpeexNarrow-3.95k", 8000, 1)   \
  X(N5k95, "SpeexNarrow-5.95k", 8000, 2)   \
  X(N8k, "SpeexNarrow-8.00k", 8000, 3)     \
  X(N11k, "SpeexNarrow-11.00k", 8000, 5)   \
  X(N15k, "SpeexNarrow-15.00k", 8000, 7)   \
  X(N18k2, "SpeexNarrow-18.20k", 8000, 9)  \
  X(N24k6, "SpeexNarrow-24.60k", 8000, 10) \
  X(W3k95, "SpeexWide-3.95k", 16000, 0)    \
  X(W5k65, "SpeexWide-5.65k", 16000, 1)    \
  X(W7k75, "SpeexWide-7.75k", 16000, 2)    \
  X(W9k8, "SpeexWide-9.80k", 16000, 3)     \
  X(W12k8, "SpeexWide-12.80k", 16000, 4)   \
  X(W16k8, "SpeexWide-16.80k", 16000, 5)   \
  X(W20k6, "SpeexWide-20.60k", 16000, 6)   \
  X(W23k8, "SpeexWide-23.80k", 16000, 7)   \
  X(W27k8, "SpeexWide-27.80k", 16000, 8)   \
  X(W34k2, "SpeexWide-34.20k", 16000, 9)   \
  X(W42k2, "SpeexWide-42.20k", 16000, 10)  \
  X(UW3k95, "SpeexUWide-3.95k", 32000, 0)  \
  X(UW7k45, "SpeexUWide-7.45k", 32000, 1)  \
  X(UW9k55, "SpeexUWide-9.55k", 32000, 2)  \
  X(UW11k6, "SpeexUWide-11.60k", 32000, 3) \
  X(UW14k6, "SpeexUWide-14.60k", 32000, 4) \
  X(UW18k6, "SpeexUWide-18.60k", 32000, 5) \
  X(UW22k4, "SpeexUWide-22.40k", 32000, 6) \
  X(UW25k6, "SpeexUWide-25.60k", 32000, 7) \
  X(UW29k6, "SpeexUWide-29.60k", 32000, 8) \
  X(UW36k, "SpeexUWide-36.00k", 32000, 9)  \
  X(UW44k, "SpeexUWide-44.00k", 32000, 10)

// The Speex mode of a clock rate: narrow band for 8000, ultra-wide band for
// 32000, wide band for any other rate.
const SpeexMode* SpeexModeForClockRate(unsigned clockRate);
// Bytes of one coded frame: (B / 50 + 7) / 8 with B the bit rate a fresh
// encoder reports, made with the given settings applied to it.
int SpeexFrameBytes(const SpeexMode* mode, int quality);
// A muted encoder's silent frame (all zero bytes) is told by
// IsSpeexSilentFrame (basekit/fcSpeexSilence.h).

// The Speex bit buffer that every Speex transcoder owns.
class Opal_Speex_Plus_Transcoder : public XambOpalFramedTranscoder {
  PCLASSINFO(Opal_Speex_Plus_Transcoder, XambOpalFramedTranscoder)

 public:
  Opal_Speex_Plus_Transcoder(const OpalMediaFormat& inputMediaFormat, const OpalMediaFormat& outputMediaFormat,
                             PINDEX inputBytesPerFrame, PINDEX outputBytesPerFrame);
  ~Opal_Speex_Plus_Transcoder() override;
  Opal_Speex_Plus_Transcoder(const Opal_Speex_Plus_Transcoder&) = delete;
  Opal_Speex_Plus_Transcoder& operator=(const Opal_Speex_Plus_Transcoder&) = delete;

 protected:
  SpeexBits m_bits;
};

class Opal_Speex_Plus_Decoder : public Opal_Speex_Plus_Transcoder {
  PCLASSINFO(Opal_Speex_Plus_Decoder, Opal_Speex_Plus_Transcoder)

 public:
  Opal_Speex_Plus_Decoder(const OpalMediaFormat& speexFormat, int quality, unsigned clockRate);
  ~Opal_Speex_Plus_Decoder() override;

  // Decodes every byte-aligned frame of the payload (see the file comment);
  // an empty payload gives one concealment frame; coded bytes that are all
  // zero give a silent frame for each coded frame size they fill (at least
  // one) and leave the decoder as it is (IsSpeexSilentFrame).
  bool Convert(const RTP_DataFrame& input, RTP_DataFrame& output) override;
  using XambOpalFramedTranscoder::ConvertFrame;
  bool ConvertFrame(const BYTE* input, BYTE* output) override;
  // Speex's packet-loss concealment; it advances the decoder state.
  bool ConvertSilentFrame(BYTE* output) override;

 protected:
  // One frame from the bit buffer into output (samples per frame samples).
  void DecodeFrame(SpeexBits* bits, BYTE* output);

  void* m_decoder;
  int m_samplesPerFrame;
  PINDEX m_lastFrameCount = 1;  // sizes the output before decoding
};

class Opal_Speex_Plus_Encoder : public Opal_Speex_Plus_Transcoder {
  PCLASSINFO(Opal_Speex_Plus_Encoder, Opal_Speex_Plus_Transcoder)

 public:
  Opal_Speex_Plus_Encoder(const OpalMediaFormat& speexFormat, int quality, unsigned clockRate);
  ~Opal_Speex_Plus_Encoder() override;

  using XambOpalFramedTranscoder::ConvertFrame;
  bool ConvertFrame(const BYTE* input, BYTE* output) override;

 protected:
  void* m_encoder;
  int m_samplesPerFrame;
};

#define SPEEX_PLUS_DECLARE(token, name, clockRate, quality)                                             \
  const OpalAudioFormat& GetOpalSpeex_##token();                                                        \
  class Opal_Speex_##token##_PCM : public Opal_Speex_Plus_Decoder {                                     \
    PCLASSINFO(Opal_Speex_##token##_PCM, Opal_Speex_Plus_Decoder)                                       \
   public:                                                                                              \
    Opal_Speex_##token##_PCM() : Opal_Speex_Plus_Decoder(GetOpalSpeex_##token(), quality, clockRate) {} \
  };                                                                                                    \
  class Opal_PCM_Speex_##token : public Opal_Speex_Plus_Encoder {                                       \
    PCLASSINFO(Opal_PCM_Speex_##token, Opal_Speex_Plus_Encoder)                                         \
   public:                                                                                              \
    Opal_PCM_Speex_##token() : Opal_Speex_Plus_Encoder(GetOpalSpeex_##token(), quality, clockRate) {}   \
  };
SPEEX_PLUS_FORMATS(SPEEX_PLUS_DECLARE)
#undef SPEEX_PLUS_DECLARE
