/*
 * Converts 16-bit PCM to and from codec bytes for linear PCM, G.722 and Speex, and resamples PCM
 * between rates. A caller builds a 64-bit id, looks up its entry in a constant table, creates an
 * encoder or decoder state and hands that state to the entry's other functions until it destroys
 * it. Prediction history lives in the state, so each stream and direction needs its own. Block
 * functions return the bytes written, or a negative number when a size does not fit. G.722, Speex
 * and the resampler copy samples through local arrays, because byte buffers promise no alignment.
 */
#include <trunkhost/ivpmedia/ivpCodecs.h>

#include <g722/g722.h>

#include <speex/speex.h>
#include <speex/speex_resampler.h>

#include <trunkhost/ivpFrame.h>

#include <basekit/fcSpeexSilence.h>

#include <cstdio>
#include <cstring>

namespace {

// Scratch for one frame buffer's worth of samples.
constexpr int32_t kMaxSamples = IVP_FRAME_CAPACITY / 2;

// ---- linear PCM -----------------------------------------------------------

void* PcmCreate()
{
  // PCM keeps no history: none of its functions reads this number, which only gives callers a
  // state to hold and destroy as with the other codecs.
  return new uint32_t(0);
}
void PcmDestroy(void* state)
{
  delete static_cast<uint32_t*>(state);
}
void PcmReset(void*) {}
// A plain copy, so the output is as long as the input; when it would not fit, nothing is written.
int32_t PcmEncode(void*, const uint8_t* in, int32_t n, uint8_t* out, int32_t capacity)
{
  if (n < 0 || capacity < n)
    return -1;
  std::memcpy(out, in, static_cast<size_t>(n));
  return n;
}
int32_t PcmDecode(void*, const uint8_t* in, int32_t n, uint8_t* out, int32_t capacity, int32_t* consumed)
{
  if (n < 0 || capacity < n)
    return -1;
  std::memcpy(out, in, static_cast<size_t>(n));
  if (consumed != nullptr)
    *consumed = n;
  return n;
}

// ---- G.722 ------------------------------------------------------------------

struct G722Codec {
  G722State core;
  // Set at creation, since one core type serves both directions and G722Reset must pick the
  // matching reset.
  bool encoder;
};

void* G722CreateEncoder()
{
  auto* c = new G722Codec{};
  c->encoder = true;
  G722ResetEncoder(&c->core);
  return c;
}
void* G722CreateDecoder()
{
  auto* c = new G722Codec{};
  G722ResetDecoder(&c->core);
  return c;
}
void G722Destroy(void* state)
{
  delete static_cast<G722Codec*>(state);
}
void G722Reset(void* state)
{
  auto* c = static_cast<G722Codec*>(state);
  if (c->encoder)
    G722ResetEncoder(&c->core);
  else
    G722ResetDecoder(&c->core);
}
// Two 16-bit samples become one octet: n = 640 bytes is 320 samples and returns 160.
int32_t G722EncodeBlock(void* state, const uint8_t* in, int32_t n, uint8_t* out, int32_t capacity)
{
  // Bounds the copy into the local array: -2 stands for a bad input size, -1 for too small an
  // output.
  if (n < 0 || n / 2 > kMaxSamples)
    return -2;
  if (capacity < n / 4)
    return -1;
  int16_t samples[kMaxSamples];
  std::memcpy(samples, in, static_cast<size_t>(n / 2) * 2);
  G722Encode(samples, out, n / 2, &static_cast<G722Codec*>(state)->core);
  return (n + 3) / 4;
}
int32_t G722DecodeBlock(void* state, const uint8_t* in, int32_t n, uint8_t* out, int32_t capacity, int32_t* consumed)
{
  // Dividing the capacity instead of multiplying n keeps a huge n from overflowing; the last test
  // keeps the two samples per octet inside the local array.
  if (n < 0 || capacity / 4 < n || n > kMaxSamples / 2)
    return -1;
  G722State* core = &static_cast<G722Codec*>(state)->core;
  int16_t samples[kMaxSamples];
  // A zero octet is taken for silence (peers fill gaps with zeros): two zero
  // samples, the sub-band decoders left as they are. Runs of other octets
  // go through the decoder in one call.
  for (int32_t i = 0; i < n;) {
    // Octets 00 00 5A 5B make two runs: the first clears samples 0-3 (8 bytes), the second decodes
    // into samples 4-7, and 16 bytes are returned.
    int32_t end = i;
    if (in[i] == 0) {
      while (end < n && in[end] == 0)
        ++end;
      std::memset(samples + 2 * i, 0, size_t(end - i) * 4);
    } else {
      while (end < n && in[end] != 0)
        ++end;
      G722Decode(in + i, samples + 2 * i, 1, end - i, core);
    }
    i = end;
  }
  std::memcpy(out, samples, size_t(n) * 4);
  if (consumed != nullptr)
    *consumed = n;
  return n * 4;
}

// ---- Speex ------------------------------------------------------------------

struct SpeexCodec {
  void* state;
  SpeexBits bits;
  bool encoder;
  int32_t rate;
  // PCM bytes of one codec frame, the exact input of an encode and output of a decode: 320 samples
  // at 16000 Hz are 640 bytes.
  int32_t frame_bytes;
};

// A rate other than 8000 or 32000 gets the wideband mode, so an unsupported rate is not refused
// here.
const SpeexMode* ModeFor(int32_t rate)
{
  return speex_lib_get_mode(rate == 8000 ? SPEEX_MODEID_NB : rate == 32000 ? SPEEX_MODEID_UWB : SPEEX_MODEID_WB);
}

void* SpeexCreate(int32_t rate, bool encoder)
{
  auto* c = new SpeexCodec{};
  speex_bits_init(&c->bits);
  c->encoder = encoder;
  c->rate = rate;
  c->state = encoder ? speex_encoder_init(ModeFor(rate)) : speex_decoder_init(ModeFor(rate));
  // The bit buffer was set up before the codec state, so it must be freed here as well; the caller
  // sees null.
  if (c->state == nullptr) {
    speex_bits_destroy(&c->bits);
    delete c;
    return nullptr;
  }
  int frameSize = 0;
  if (encoder) {
    int quality = rate == 8000 ? 5 : rate == 32000 ? 10 : 8;
    int complexity = 2;
    speex_encoder_ctl(c->state, SPEEX_SET_QUALITY, &quality);
    speex_encoder_ctl(c->state, SPEEX_SET_COMPLEXITY, &complexity);
    speex_encoder_ctl(c->state, SPEEX_GET_FRAME_SIZE, &frameSize);
  } else {
    speex_decoder_ctl(c->state, SPEEX_GET_FRAME_SIZE, &frameSize);
  }
  c->frame_bytes = frameSize * 2;
  return c;
}
// Table creators take no arguments, so the rate is bound as a template parameter, giving one
// function per rate.
template <int32_t Rate>
void* SpeexCreateEncoder()
{
  return SpeexCreate(Rate, true);
}
template <int32_t Rate>
void* SpeexCreateDecoder()
{
  return SpeexCreate(Rate, false);
}
void SpeexDestroy(void* state)
{
  auto* c = static_cast<SpeexCodec*>(state);
  if (c == nullptr)
    return;
  speex_bits_destroy(&c->bits);
  // Speex encoder and decoder states are different types behind one void pointer; the flag picks
  // the destroy call that matches the init.
  if (c->encoder)
    speex_encoder_destroy(c->state);
  else
    speex_decoder_destroy(c->state);
  delete c;
}
void SpeexReset(void* state)
{
  auto* c = static_cast<SpeexCodec*>(state);
  speex_bits_reset(&c->bits);
  if (c->encoder)
    speex_encoder_ctl(c->state, SPEEX_RESET_STATE, nullptr);
  else
    speex_decoder_ctl(c->state, SPEEX_RESET_STATE, nullptr);
}
int32_t SpeexEncodeBlock(void* state, const uint8_t* in, int32_t n, uint8_t* out, int32_t capacity)
{
  auto* c = static_cast<SpeexCodec*>(state);
  // Speex encodes exactly one frame per call, so shorter or longer input is refused rather than
  // padded or split.
  if (n != c->frame_bytes || n / 2 > kMaxSamples)
    return -2;
  spx_int16_t samples[kMaxSamples];
  std::memcpy(samples, in, static_cast<size_t>(n));
  // Without this the new frame's bits would be appended to those of the previous one.
  speex_bits_reset(&c->bits);
  speex_encode_int(c->state, samples, &c->bits);
  const int packed = speex_bits_nbytes(&c->bits);
  // Tested before writing, because speex_bits_write would cut the packet to the capacity without
  // reporting it.
  if (packed > capacity)
    return -1;
  return speex_bits_write(&c->bits, reinterpret_cast<char*>(out), capacity);
}
int32_t SpeexDecodeBlock(void* state, const uint8_t* in, int32_t n, uint8_t* out, int32_t capacity, int32_t* consumed)
{
  auto* c = static_cast<SpeexCodec*>(state);
  // The decoder writes a full frame whatever the packet's length, so room is checked against the
  // frame size and not against n.
  if (capacity < c->frame_bytes || c->frame_bytes / 2 > kMaxSamples)
    return -1;
  if (n < 0)
    return -2;
  if (IsSpeexSilentFrame(in, n)) {
    // A muted panel's frame: silence, the decoder left in step with the
    // encoder that was not run for it.
    std::memset(out, 0, static_cast<size_t>(c->frame_bytes));
  } else {
    // Replaces whatever the bit buffer held, so no reset is needed between packets.
    speex_bits_read_from(&c->bits, reinterpret_cast<const char*>(in), n);
    spx_int16_t samples[kMaxSamples];
    if (speex_decode_int(c->state, &c->bits, samples) < 0)
      return -2;
    std::memcpy(out, samples, static_cast<size_t>(c->frame_bytes));
  }
  if (consumed != nullptr)
    *consumed = n;
  return c->frame_bytes;
}

// Same layout as ivpcodecs_make_codec_id with variant 0: family from bit 48, rate in bits 8-31. A
// rate of 16000 (0x3E80) contributes 0x3E8000.
constexpr uint64_t Id(int32_t rate, uint16_t family)
{
  return (uint64_t(family) << 48) | (uint64_t(uint32_t(rate) & 0xFFFFFF) << 8);
}

// Each row lists encoder creator, decoder creator, destroy, reset, encode and decode. The
// functions cast the state without checking it, so a state must only meet functions of the row
// that created it.
const ivpcodecs_entry kTable[] = {
    {Id(8000, IVPCODECS_FAMILY_PCM), PcmCreate, PcmCreate, PcmDestroy, PcmReset, PcmEncode, PcmDecode},
    {Id(16000, IVPCODECS_FAMILY_PCM), PcmCreate, PcmCreate, PcmDestroy, PcmReset, PcmEncode, PcmDecode},
    {Id(24000, IVPCODECS_FAMILY_PCM), PcmCreate, PcmCreate, PcmDestroy, PcmReset, PcmEncode, PcmDecode},
    {Id(32000, IVPCODECS_FAMILY_PCM), PcmCreate, PcmCreate, PcmDestroy, PcmReset, PcmEncode, PcmDecode},
    {Id(48000, IVPCODECS_FAMILY_PCM), PcmCreate, PcmCreate, PcmDestroy, PcmReset, PcmEncode, PcmDecode},
    {Id(16000, IVPCODECS_FAMILY_G722), G722CreateEncoder, G722CreateDecoder, G722Destroy, G722Reset, G722EncodeBlock,
     G722DecodeBlock},
    {Id(8000, IVPCODECS_FAMILY_SPEEX), SpeexCreateEncoder<8000>, SpeexCreateDecoder<8000>, SpeexDestroy, SpeexReset,
     SpeexEncodeBlock, SpeexDecodeBlock},
    {Id(16000, IVPCODECS_FAMILY_SPEEX), SpeexCreateEncoder<16000>, SpeexCreateDecoder<16000>, SpeexDestroy, SpeexReset,
     SpeexEncodeBlock, SpeexDecodeBlock},
    {Id(32000, IVPCODECS_FAMILY_SPEEX), SpeexCreateEncoder<32000>, SpeexCreateDecoder<32000>, SpeexDestroy, SpeexReset,
     SpeexEncodeBlock, SpeexDecodeBlock},
};

}  // namespace

uint64_t ivpcodecs_make_codec_id(int32_t rate, uint16_t family, uint16_t variant)
{
  return (uint64_t(family) << 48) | (uint64_t(variant) << 32) | (uint64_t(uint32_t(rate) & 0xFFFFFF) << 8);
}

// Matches the whole id, so a nonzero variant finds nothing, as the table's ids have variant 0. The
// result points into the constant table and must not be freed.
const ivpcodecs_entry* ivpcodecs_find_codec(uint64_t codecId)
{
  for (const ivpcodecs_entry& entry : kTable)
    if (entry.codec_id == codecId)
      return &entry;
  return nullptr;
}

// Compares the top 16 bits only: true as soon as one rate of the family is listed.
bool ivpcodecs_has_family(uint16_t family)
{
  for (const ivpcodecs_entry& entry : kTable)
    if (uint16_t(entry.codec_id >> 48) == family)
      return true;
  return false;
}

ivpcodecs_resampler* ivpcodecs_resampler_create(int32_t inRate, int32_t outRate)
{
  // Whole multiples of 8000 let the length ratio be held as small integers, and a positive input
  // rate keeps the later divisor from being zero.
  if (inRate <= 0 || inRate % 8000 != 0) {
    std::printf("\n\nivpcodecs_resampler_create() creation failed!! input sampling rate NOT a multiple of 8000Hz\n");
    return nullptr;
  }
  if (outRate <= 0 || outRate % 8000 != 0) {
    std::printf("\n\nivpcodecs_resampler_create() creation failed!! output sampling rate NOT a multiple of 8000Hz\n");
    return nullptr;
  }
  int err = 0;
  SpeexResamplerState* state =
      speex_resampler_init(1, static_cast<spx_uint32_t>(inRate), static_cast<spx_uint32_t>(outRate), 2, &err);
  if (state == nullptr || err != RESAMPLER_ERR_SUCCESS) {
    std::printf("\n\nivpcodecs_resampler_create() creation failed!! err=%d\n", err);
    if (state != nullptr)
      speex_resampler_destroy(state);
    return nullptr;
  }
  auto* r = new ivpcodecs_resampler{};
  r->state = state;
  r->in_rate_8k = inRate / 8000;
  r->out_rate_8k = outRate / 8000;
  // No valid input has this length, so the first call to process always works out its sizes.
  r->last_in_bytes = -1;
  return r;
}

int32_t ivpcodecs_resampler_process(ivpcodecs_resampler* r, const uint8_t* input, int32_t inBytes, uint8_t* output,
                                    int32_t capacity)
{
  if (r == nullptr || input == nullptr || output == nullptr || inBytes < 0 || inBytes / 2 > kMaxSamples)
    return -1;
  // Sizes are worked out again only when the input length changes. From 16000 to 48000 Hz, 640
  // bytes give 3 * 640 / 2 = 1920 bytes, or 960 samples; the 64-bit product cannot overflow.
  if (inBytes != r->last_in_bytes) {
    r->last_in_bytes = inBytes;
    r->in_samples = static_cast<uint32_t>(inBytes / 2);
    r->last_out_bytes = static_cast<int32_t>(int64_t(r->out_rate_8k) * inBytes / r->in_rate_8k);
    r->out_samples = static_cast<uint32_t>(r->last_out_bytes / 2);
  }
  // Upsampling can outgrow the local array even when the input fitted, so the output count has its
  // own bound.
  if (capacity < r->last_out_bytes || r->out_samples > uint32_t(kMaxSamples))
    return -1;
  spx_int16_t in[kMaxSamples];
  spx_int16_t out[kMaxSamples];
  std::memcpy(in, input, size_t(r->in_samples) * 2);
  spx_uint32_t inLen = r->in_samples, outLen = r->out_samples;
  speex_resampler_process_int(r->state, 0, in, &inLen, out, &outLen);
  // The resampler may deliver fewer samples than the ratio promises; zeros fill the tail so that
  // the returned length depends on the input length alone.
  if (outLen < r->out_samples)
    std::memset(out + outLen, 0, size_t(r->out_samples - outLen) * 2);
  std::memcpy(output, out, size_t(r->out_samples) * 2);
  return r->last_out_bytes;
}

void ivpcodecs_resampler_destroy(ivpcodecs_resampler* r)
{
  if (r == nullptr)
    return;
  speex_resampler_destroy(r->state);
  delete r;
}

// Asks a temporary encoder, so each call pays for creating and destroying one; 0 means it could
// not be created.
int32_t GetSpeexBitRate(int32_t quality, int32_t samplingRate)
{
  void* encoder = speex_encoder_init(ModeFor(samplingRate));
  if (encoder == nullptr)
    return 0;
  int q = quality, rate = 0;
  speex_encoder_ctl(encoder, SPEEX_SET_QUALITY, &q);
  speex_encoder_ctl(encoder, SPEEX_GET_BITRATE, &rate);
  speex_encoder_destroy(encoder);
  return rate;
}

// Bytes of one 20 ms frame (50 per second), rounded up: 27800 bit/s is 556 bits, and (556 + 7) / 8
// = 70.
int32_t GetSpeexFrameSize(int32_t quality, int32_t samplingRate)
{
  return (GetSpeexBitRate(quality, samplingRate) / 50 + 7) / 8;
}
