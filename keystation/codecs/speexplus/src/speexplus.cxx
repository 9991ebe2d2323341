/*
 * Codes and decodes constant-rate Speex at three clock rates on top of the framed transcoder base.
 * The encoder supplies just a one-frame ConvertFrame and lets the base class walk the payload. The
 * decoder replaces Convert, because it finds where a frame ends from the bits Speex has read, not
 * from a fixed size. Both reset the inherited m_bits before loading a frame, while their codec
 * state carries over, so payloads must be passed in stream order. Coded frame sizes are obtained
 * from Speex itself when a format is first fetched.
 */
#include <speexplus/speexplus.h>

#include <codecs/pcmFormats.h>

#include <ptlib/trace.h>

#include <algorithm>
#include <cstring>

namespace {

// Samples of the longest frame (20 ms at 32 kHz).
constexpr int kMaxFrameSamples = 640;

}  // namespace

const SpeexMode* SpeexModeForClockRate(unsigned clockRate)
{
  if (clockRate == 8000)
    return &speex_nb_mode;
  return clockRate == 32000 ? &speex_uwb_mode : &speex_wb_mode;
}

int SpeexFrameBytes(const SpeexMode* mode, int quality)
{
  // Speex reports a bit rate for an encoder state, so a temporary one is made, and the quality
  // must be set before the rate is read. At 50 frames a second, bitRate / 50 is the bits in a
  // frame, and adding 7 rounds up to bytes: 2150 bit/s is 43 bits, hence 6 bytes.
  void* encoder = speex_encoder_init(mode);
  int bitRate = 0;
  speex_encoder_ctl(encoder, SPEEX_SET_QUALITY, &quality);
  speex_encoder_ctl(encoder, SPEEX_GET_BITRATE, &bitRate);
  speex_encoder_destroy(encoder);
  return (bitRate / 50 + 7) / 8;
}

// The static delays the SpeexFrameBytes call until the format is first fetched and keeps the
// result, so no further encoder is made for it. The frame time is in samples: 32000 / 50 = 640.
#define SPEEX_PLUS_FORMAT(token, name, clockRate, quality)                                                            \
  const OpalAudioFormat& GetOpalSpeex_##token()                                                                       \
  {                                                                                                                   \
    static const OpalAudioFormat format(name, static_cast<RTP_DataFrame::PayloadTypes>(35), "SPEEX",                  \
                                        SpeexFrameBytes(SpeexModeForClockRate(clockRate), quality), (clockRate) / 50, \
                                        1, 1, 256, clockRate);                                                        \
    return format;                                                                                                    \
  }
SPEEX_PLUS_FORMATS(SPEEX_PLUS_FORMAT)
#undef SPEEX_PLUS_FORMAT

// ---------------------------------------------------------------------------

Opal_Speex_Plus_Transcoder::Opal_Speex_Plus_Transcoder(const OpalMediaFormat& inputMediaFormat,
                                                       const OpalMediaFormat& outputMediaFormat,
                                                       PINDEX inputBytesPerFrame, PINDEX outputBytesPerFrame)
    : XambOpalFramedTranscoder(inputMediaFormat, outputMediaFormat, inputBytesPerFrame, outputBytesPerFrame)
{
  speex_bits_init(&m_bits);
}

Opal_Speex_Plus_Transcoder::~Opal_Speex_Plus_Transcoder()
{
  speex_bits_destroy(&m_bits);
}

// ---------------------------------------------------------------------------

Opal_Speex_Plus_Decoder::Opal_Speex_Plus_Decoder(const OpalMediaFormat& speexFormat, int, unsigned clockRate)
    : Opal_Speex_Plus_Transcoder(speexFormat, GetOpalPCMForClockRate(clockRate), speexFormat.GetFrameSize(),
                                 static_cast<PINDEX>(clockRate / 8000 * 320)),
      m_decoder(speex_decoder_init(SpeexModeForClockRate(clockRate))),
      m_samplesPerFrame(static_cast<int>(clockRate / 50))
{
  // Speex's perceptual enhancer filters the decoded sound; the coded data it accepts stays the
  // same.
  int enhancer = 1;
  speex_decoder_ctl(m_decoder, SPEEX_SET_ENH, &enhancer);
}

Opal_Speex_Plus_Decoder::~Opal_Speex_Plus_Decoder()
{
  speex_decoder_destroy(m_decoder);
}

void Opal_Speex_Plus_Decoder::DecodeFrame(SpeexBits* bits, BYTE* output)
{
  // Into a buffer of our own: a decoder that gives up on corrupt bits
  // leaves silence, not what the output held.
  spx_int16_t samples[kMaxFrameSamples] = {};
  speex_decode_int(m_decoder, bits, samples);
  // Copies only this band's frame: 160, 320 or 640 samples at 8, 16 or 32 kHz, which is
  // outputBytesPerFrame bytes. The local buffer has room for the longest.
  std::memcpy(output, samples, sizeof(spx_int16_t) * static_cast<size_t>(m_samplesPerFrame));
}

bool Opal_Speex_Plus_Decoder::ConvertFrame(const BYTE* input, BYTE* output)
{
  speex_bits_reset(&m_bits);
  // Loads one frame of the format's fixed size. Convert below does not come through here, since it
  // works out frame lengths itself.
  speex_bits_read_from(&m_bits, reinterpret_cast<const char*>(input), static_cast<int>(inputBytesPerFrame));
  DecodeFrame(&m_bits, output);
  return true;
}

bool Opal_Speex_Plus_Decoder::ConvertSilentFrame(BYTE* output)
{
  // Null bits select concealment in Speex, so m_bits is not used.
  DecodeFrame(nullptr, output);
  return true;
}

bool Opal_Speex_Plus_Decoder::Convert(const RTP_DataFrame& input, RTP_DataFrame& output)
{
  const PINDEX n = input.GetPayloadSize();
  if (n == 0) {
    output.SetPayloadSize(kIvpPayloadHeaderSize + outputBytesPerFrame);
    return ConvertSilentFrame(output.GetPayloadPtr() + kIvpPayloadHeaderSize);
  }
  // A header without coded bytes gives a header alone, zero-filled by CopyHeader if it was cut
  // short. Unlike an empty payload it is not concealed, so the decoder state does not move.
  if (n <= kIvpPayloadHeaderSize) {
    output.SetPayloadSize(kIvpPayloadHeaderSize);
    CopyHeader(input.GetPayloadPtr(), n, output.GetPayloadPtr());
    return true;
  }

  const BYTE* p = input.GetPayloadPtr() + kIvpPayloadHeaderSize;
  int remaining = static_cast<int>(n - kIvpPayloadHeaderSize);
  if (IsSpeexSilentFrame(p, remaining)) {
    // With 106-byte frames, 212 zero bytes give two silent frames, and 50 zero bytes still give
    // one.
    const PINDEX silent = std::max<PINDEX>(1, remaining / std::max<PINDEX>(1, inputBytesPerFrame));
    output.SetPayloadSize(kIvpPayloadHeaderSize + silent * outputBytesPerFrame);
    CopyHeader(input.GetPayloadPtr(), n, output.GetPayloadPtr());
    std::memset(output.GetPayloadPtr() + kIvpPayloadHeaderSize, 0, static_cast<size_t>(silent * outputBytesPerFrame));
    m_lastFrameCount = silent;
    return true;
  }
  // Assumes as many frames as the previous payload had, which spares resizing in the loop when the
  // guess holds. The loop grows the output if there are more, and the last resize trims it if
  // there are fewer.
  output.SetPayloadSize(kIvpPayloadHeaderSize + m_lastFrameCount * outputBytesPerFrame);
  CopyHeader(input.GetPayloadPtr(), n, output.GetPayloadPtr());
  PINDEX frames = 0;
  while (remaining > 0) {
    // The bits of all frames left; Speex reads one frame from their start.
    speex_bits_reset(&m_bits);
    speex_bits_read_from(&m_bits, reinterpret_cast<const char*>(p), remaining);
    PINDEX needed = kIvpPayloadHeaderSize + (frames + 1) * outputBytesPerFrame;
    if (output.GetPayloadSize() < needed)
      output.SetPayloadSize(needed);
    // Resizing may move the payload, so its pointer is fetched again for each frame.
    DecodeFrame(&m_bits, output.GetPayloadPtr() + kIvpPayloadHeaderSize + frames * outputBytesPerFrame);
    ++frames;
    // Whole bytes left: the next frame starts on the next byte boundary. A
    // read past the end leaves a negative count.
    int bitsLeft = speex_bits_remaining(&m_bits);
    // Rounding down skips the fill bits. For two 106-byte frames of 844 bits each, 1696 bits are
    // loaded and 852 remain after the first, which is 106 whole bytes, so p advances by 106. After
    // the second, 4 bits remain, which is 0 bytes, and the loop ends.
    int bytesLeft = bitsLeft > 0 ? bitsLeft / 8 : 0;
    if (bytesLeft >= remaining)
      break;  // nothing consumed: cannot happen with Speex, never loops
    p += remaining - bytesLeft;
    remaining = bytesLeft;
  }
  output.SetPayloadSize(kIvpPayloadHeaderSize + frames * outputBytesPerFrame);
  m_lastFrameCount = frames;
  return true;
}

// ---------------------------------------------------------------------------

Opal_Speex_Plus_Encoder::Opal_Speex_Plus_Encoder(const OpalMediaFormat& speexFormat, int quality, unsigned clockRate)
    : Opal_Speex_Plus_Transcoder(GetOpalPCMForClockRate(clockRate), speexFormat,
                                 static_cast<PINDEX>(clockRate / 8000 * 320), speexFormat.GetFrameSize()),
      m_encoder(speex_encoder_init(SpeexModeForClockRate(clockRate))),
      m_samplesPerFrame(static_cast<int>(clockRate / 50))
{
  // The quality must be the one speexFormat was built with: that format's frame size is the room
  // ConvertFrame gives to speex_bits_write, and a longer frame would be cut.
  speex_encoder_ctl(m_encoder, SPEEX_SET_QUALITY, &quality);
  PTRACE(3, "Codec\tSpeex encoder created");
}

Opal_Speex_Plus_Encoder::~Opal_Speex_Plus_Encoder()
{
  speex_encoder_destroy(m_encoder);
}

bool Opal_Speex_Plus_Encoder::ConvertFrame(const BYTE* input, BYTE* output)
{
  spx_int16_t samples[kMaxFrameSamples];
  // Speex may overwrite the samples it encodes, and input is const, hence the copy.
  std::memcpy(samples, input, sizeof(spx_int16_t) * static_cast<size_t>(m_samplesPerFrame));
  // Without the reset, the previous frame's bits would still be in the buffer and be written out
  // again ahead of this one.
  speex_bits_reset(&m_bits);
  speex_encode_int(m_encoder, samples, &m_bits);
  int written = speex_bits_write(&m_bits, reinterpret_cast<char*>(output), static_cast<int>(outputBytesPerFrame));
  // The count serves below as an offset into output, so it must not be negative.
  written = std::max(written, 0);
  // A constant-rate frame fills its size exactly; anything shorter is
  // padded with zero bytes rather than left as it was.
  if (written < outputBytesPerFrame)
    std::memset(output + written, 0, static_cast<size_t>(outputBytesPerFrame - written));
  return true;
}
