// Resampling between the driver's and the codec's rate, and the table of
// codecs a connection can use: linear PCM (8-48 kHz), G.722 at 64 kbit/s
// (16 kHz) and Speex narrow-, wide- and ultra-wide-band. A Speex payload
// of zero bytes only (a muted panel's frame, IsSpeexSilentFrame) decodes to
// a frame of silence and leaves the decoder as it was.
//
// Buffers are 16-bit PCM in host byte order and need not be aligned (media
// frames carry them after a 17-byte header).
#pragma once

#include <cstdint>

struct SpeexResamplerState_;

struct ivpcodecs_resampler {
  SpeexResamplerState_* state;
  int32_t in_rate_8k;  ///< input rate / 8000
  int32_t out_rate_8k;  ///< output rate / 8000
  int32_t last_in_bytes;
  int32_t last_out_bytes;
  uint32_t in_samples;
  uint32_t out_samples;
};

/// Null when a rate is not a positive multiple of 8000 Hz or Speex refuses
/// (the reason is written to standard output).
ivpcodecs_resampler* ivpcodecs_resampler_create(int32_t inRate, int32_t outRate);
/// Resamples one block: the output bytes, or -1 when the capacity is below
/// them (or an argument is missing).
int32_t ivpcodecs_resampler_process(ivpcodecs_resampler* r, const uint8_t* input, int32_t inBytes, uint8_t* output,
                                    int32_t capacity);
void ivpcodecs_resampler_destroy(ivpcodecs_resampler* r);

enum : uint16_t {
  IVPCODECS_FAMILY_G722 = 0x20,
  IVPCODECS_FAMILY_PCM = 0x40,
  IVPCODECS_FAMILY_WAVPACK = 0x100,
  IVPCODECS_FAMILY_SPEEX = 0x200,
};

struct ivpcodecs_entry {
  uint64_t codec_id;
  void* (*create_encoder)();
  void* (*create_decoder)();
  void (*destroy)(void* state);
  void (*reset)(void* state);
  /// Bytes written, -1 when the output is too small, -2 when the input is
  /// not acceptable.
  int32_t (*encode)(void* state, const uint8_t* input, int32_t inBytes, uint8_t* output, int32_t capacity);
  /// Bytes written, -1 when the output is too small, -2 on a decoding error.
  int32_t (*decode)(void* state, const uint8_t* input, int32_t inBytes, uint8_t* output, int32_t capacity,
                    int32_t* consumed);
};

/// family << 48 | variant << 32 | (low 24 bits of the rate) << 8.
uint64_t ivpcodecs_make_codec_id(int32_t rate, uint16_t family, uint16_t variant);
/// The table's entry of a codec id, or null.
const ivpcodecs_entry* ivpcodecs_find_codec(uint64_t codecId);
/// Whether the table has a codec of the family at any rate.
bool ivpcodecs_has_family(uint16_t family);

/// Bits per second of Speex at a quality: narrow-band at 8000 Hz,
/// ultra-wide-band at 32000 Hz, wide-band otherwise.
int32_t GetSpeexBitRate(int32_t quality, int32_t samplingRate);
/// Bytes of one 20 ms Speex frame: (bit rate / 50 + 7) / 8.
int32_t GetSpeexFrameSize(int32_t quality, int32_t samplingRate);
