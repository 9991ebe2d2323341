// Wide-band Speex at a variable frame length, average (ABR) or variable
// (VBR) bit rate, against "PCM16KHZ". A payload is a sequence of units, one
// per 20 ms frame, each with its own IVP payload header, and nothing before,
// between or after them:
//   PCM side:   header, 320 samples (650 bytes)
//   coded side: header, length byte L, L bytes of one Speex frame (11 + L)
// The header of each unit is copied between the PCM and coded units of the
// same frame. The two families differ only in their encoder settings, the
// decoder's input size hint, their formats and one rule of the decoder's
// length check; the rest is SpeexUnitTranscoder.
//
// ABR: the encoder aims at the average bit rate that Speex reports for the
// format's quality. VBR: the format's quality is Speex's VBR quality.
#pragma once

#include <codecs/ivpPayloadHeader.h>

#include <opal/transcoders.h>

#include <speex/speex.h>

// The formats of both families: token, the rate in the names
// ("SpeexWideABR-3.95k", "SpeexWideVBR-3.95k"), quality, and the formats'
// frame-size values (fixed numbers, not byte counts) for ABR and VBR. For
// each family F and token there is an accessor GetOpalSpeex_F_token, a
// decoder Opal_Speex_F_token_PCM and an encoder Opal_PCM_Speex_F_token.
#define SPEEX_UNIT_FORMATS(X)       \
  X(W3k95, "3.95k", 0, 4100, 4000)  \
  X(W5k65, "5.65k", 1, 4102, 4002)  \
  X(W7k75, "7.75k", 2, 4104, 4004)  \
  X(W9k8, "9.80k", 3, 4106, 4006)   \
  X(W12k8, "12.80k", 4, 4108, 4008) \
  X(W16k8, "16.80k", 5, 4110, 4010) \
  X(W20k6, "20.60k", 6, 4111, 4011) \
  X(W23k8, "23.80k", 7, 4112, 4012) \
  X(W27k8, "27.80k", 8, 4114, 4014) \
  X(W34k2, "34.20k", 9, 4116, 4016) \
  X(W42k2, "42.20k", 10, 4118, 4018)

namespace speexunits {

constexpr int kSamplesPerFrame = 320;
constexpr PINDEX kPcmFrameBytes = 2 * kSamplesPerFrame;
constexpr PINDEX kPcmUnitBytes = kIvpPayloadHeaderSize + kPcmFrameBytes;
constexpr PINDEX kCodedUnitOverhead = kIvpPayloadHeaderSize + 1;
// The length byte bounds a coded frame.
constexpr int kMaxCodedFrameBytes = 255;

// Walks the units of a coded payload: from the first length byte, jump by
// L + 11 while inside the payload. True when the units fill the payload
// exactly; then units holds their count. Otherwise totalLength is the bytes
// that the walked units cover or, when stopAtZeroLength and a length byte of
// 0 stopped the walk, that byte's offset. Reads nothing past the payload.
bool CheckUnits(const BYTE* payload, PINDEX size, bool stopAtZeroLength, PINDEX& units, PINDEX& totalLength);

}  // namespace speexunits

// What an ABR or VBR transcoder holds and does; the family classes below
// choose the settings.
class SpeexUnitTranscoder : public OpalTranscoder {
  PCLASSINFO(SpeexUnitTranscoder, OpalTranscoder)

 public:
  ~SpeexUnitTranscoder() override;
  SpeexUnitTranscoder(const SpeexUnitTranscoder&) = delete;
  SpeexUnitTranscoder& operator=(const SpeexUnitTranscoder&) = delete;

  PINDEX GetOptimalDataFrameSize(bool input) const override;

 protected:
  enum Side { Decoder, Encoder };
  // A decoder (perceptual enhancer on) or an encoder for wide band.
  SpeexUnitTranscoder(const OpalMediaFormat& inputMediaFormat, const OpalMediaFormat& outputMediaFormat, Side side);

  // Decoders: the input hint is multiple x (the largest wide-band frame + 1).
  void SetDecoderSizes(int multiple);
  // Encoders: the output hint is one frame at the given bit rate + 1.
  void SetEncoderSizes(int bitRate);

  // The decoder's Convert: the length check (with its trace line for the
  // named family), then every unit; an empty payload gives one
  // concealment unit behind the header that the output held. A unit of
  // zero bytes only is silence and leaves the decoder alone
  // (IsSpeexSilentFrame).
  bool DecodePayload(const RTP_DataFrame& input, RTP_DataFrame& output, bool stopAtZeroLength, const char* family);
  // The encoder's Convert: every whole PCM unit; an empty payload gives one
  // silent unit behind the header that the output held. Fails when Speex
  // writes no byte for a frame.
  bool EncodePayload(const RTP_DataFrame& input, RTP_DataFrame& output);
  // Speex's concealment (decoders) or zero bytes (encoders).
  bool SilentFrame(BYTE* output);

  SpeexBits m_bits;
  int m_samplesPerFrame = speexunits::kSamplesPerFrame;
  PINDEX m_inputBytesPerFrame = 0;
  PINDEX m_outputBytesPerFrame = 0;
  Side m_side;
  void* m_state;
};

// The classes of one family: Opal_Speex_<F>_Transcoder, its decoder and its
// encoder. The encoder's constructor applies the family's settings for a
// quality (ApplySettings, defined with the family).
#define SPEEX_UNIT_FAMILY(F)                                                                                          \
  class Opal_Speex_##F##_Transcoder : public SpeexUnitTranscoder {                                                    \
    PCLASSINFO(Opal_Speex_##F##_Transcoder, SpeexUnitTranscoder)                                                      \
   public:                                                                                                            \
    using SpeexUnitTranscoder::SpeexUnitTranscoder;                                                                   \
  };                                                                                                                  \
  class Opal_Speex_##F##_Decoder : public Opal_Speex_##F##_Transcoder {                                               \
    PCLASSINFO(Opal_Speex_##F##_Decoder, Opal_Speex_##F##_Transcoder)                                                 \
   public:                                                                                                            \
    explicit Opal_Speex_##F##_Decoder(const OpalMediaFormat& format);                                                 \
    bool Convert(const RTP_DataFrame& input, RTP_DataFrame& output) override;                                         \
    virtual bool ConvertSilentFrame(BYTE* output) { return SilentFrame(output); }                                     \
  };                                                                                                                  \
  class Opal_Speex_##F##_Encoder : public Opal_Speex_##F##_Transcoder {                                               \
    PCLASSINFO(Opal_Speex_##F##_Encoder, Opal_Speex_##F##_Transcoder)                                                 \
   public:                                                                                                            \
    Opal_Speex_##F##_Encoder(const OpalMediaFormat& format, int quality);                                             \
    bool Convert(const RTP_DataFrame& input, RTP_DataFrame& output) override { return EncodePayload(input, output); } \
    virtual bool ConvertSilentFrame(BYTE* output) { return SilentFrame(output); }                                     \
  };

// One format of a family (F, token) with its accessor and its two classes.
#define SPEEX_UNIT_FORMAT(F, token, quality)                                                            \
  const OpalAudioFormat& GetOpalSpeex_##F##_##token();                                                  \
  class Opal_Speex_##F##_##token##_PCM : public Opal_Speex_##F##_Decoder {                              \
    PCLASSINFO(Opal_Speex_##F##_##token##_PCM, Opal_Speex_##F##_Decoder)                                \
   public:                                                                                              \
    Opal_Speex_##F##_##token##_PCM() : Opal_Speex_##F##_Decoder(GetOpalSpeex_##F##_##token()) {}        \
  };                                                                                                    \
  class Opal_PCM_Speex_##F##_##token : public Opal_Speex_##F##_Encoder {                                \
    PCLASSINFO(Opal_PCM_Speex_##F##_##token, Opal_Speex_##F##_Encoder)                                  \
   public:                                                                                              \
    Opal_PCM_Speex_##F##_##token() : Opal_Speex_##F##_Encoder(GetOpalSpeex_##F##_##token(), quality) {} \
  };

SPEEX_UNIT_FAMILY(ABR)
SPEEX_UNIT_FAMILY(VBR)
#define SPEEX_UNIT_DECLARE(token, rate, quality, abrFrameSize, vbrFrameSize) \
  SPEEX_UNIT_FORMAT(ABR, token, quality)                                     \
  SPEEX_UNIT_FORMAT(VBR, token, quality)
SPEEX_UNIT_FORMATS(SPEEX_UNIT_DECLARE)
#undef SPEEX_UNIT_DECLARE
