/*
 * Turns payloads of length-prefixed wide-band Speex frames into 16 kHz PCM and back, and builds
 * the audio formats of the ABR and VBR families. A coded unit is a payload header, a length byte
 * and that many Speex bytes; a PCM unit is a header and one 20 ms frame. One class serves both
 * directions: the side given at construction decides whether m_state is a Speex encoder or
 * decoder. DecodePayload has CheckUnits walk the whole payload before it decodes. Codec state
 * carries over between calls, so payloads must arrive in stream order.
 */
#include <speexplus/speexUnits.h>

#include <speexplus/speexplus.h>

#include <ptlib/trace.h>

#include <algorithm>
#include <cstring>

using namespace speexunits;

// Each format is a function-local static, built on the first call and shared by later callers. Its
// frame time is 320 samples, 20 ms at 16000 Hz. Payload type and encoding name are the same for
// both families, so neither tells them apart.
#define SPEEX_UNIT_ACCESSORS(token, rate, quality, abrFrameSize, vbrFrameSize)                                       \
  const OpalAudioFormat& GetOpalSpeex_ABR_##token()                                                                  \
  {                                                                                                                  \
    static const OpalAudioFormat format("SpeexWideABR-" rate, static_cast<RTP_DataFrame::PayloadTypes>(35), "SPEEX", \
                                        abrFrameSize, 320, 1, 1, 256, 16000);                                        \
    return format;                                                                                                   \
  }                                                                                                                  \
  const OpalAudioFormat& GetOpalSpeex_VBR_##token()                                                                  \
  {                                                                                                                  \
    static const OpalAudioFormat format("SpeexWideVBR-" rate, static_cast<RTP_DataFrame::PayloadTypes>(35), "SPEEX", \
                                        vbrFrameSize, 320, 1, 1, 256, 16000);                                        \
    return format;                                                                                                   \
  }
SPEEX_UNIT_FORMATS(SPEEX_UNIT_ACCESSORS)
#undef SPEEX_UNIT_ACCESSORS

bool speexunits::CheckUnits(const BYTE* payload, PINDEX size, bool stopAtZeroLength, PINDEX& units, PINDEX& totalLength)
{
  // pos steps from length byte to length byte, so it runs one header ahead of the unit boundaries.
  // With header size H and an overhead of H+1, units of 20 and 30 coded bytes put it at H, 2H+21
  // and 3H+52, while the payload holds 2H+52 bytes.
  PINDEX pos = kIvpPayloadHeaderSize;  // the first length byte
  units = 0;
  while (pos < size) {
    BYTE length = payload[pos];
    if (stopAtZeroLength && length == 0) {
      // On this exit totalLength is the offset of the zero length byte; on the normal exit it is
      // the sum of the unit sizes.
      totalLength = pos;
      return false;
    }
    pos += kCodedUnitOverhead + length;
    ++units;
  }
  totalLength = pos - kIvpPayloadHeaderSize;
  // Whole units leave pos exactly one header past the end. A cut last unit overshoots that point,
  // and a stray tail no longer than a header falls short of it; both are refused.
  return pos == size + kIvpPayloadHeaderSize;
}

SpeexUnitTranscoder::SpeexUnitTranscoder(const OpalMediaFormat& inputMediaFormat,
                                         const OpalMediaFormat& outputMediaFormat, Side side)
    : OpalTranscoder(inputMediaFormat, outputMediaFormat), m_side(side)
{
  speex_bits_init(&m_bits);
  if (side == Decoder) {
    m_state = speex_decoder_init(&speex_wb_mode);
    int enhancer = 1;
    speex_decoder_ctl(m_state, SPEEX_SET_ENH, &enhancer);
  } else {
    m_state = speex_encoder_init(&speex_wb_mode);
  }
}

SpeexUnitTranscoder::~SpeexUnitTranscoder()
{
  // Speex frees encoder and decoder states through different calls, so m_side must still name the
  // kind that the constructor made.
  if (m_side == Decoder)
    speex_decoder_destroy(m_state);
  else
    speex_encoder_destroy(m_state);
  speex_bits_destroy(&m_bits);
}

PINDEX SpeexUnitTranscoder::GetOptimalDataFrameSize(bool input) const
{
  return input ? m_inputBytesPerFrame : m_outputBytesPerFrame;
}

void SpeexUnitTranscoder::SetDecoderSizes(int multiple)
{
  // Found once with a temporary encoder at quality 10 and kept for later decoders. If Speex
  // reports 42200 bit/s, a frame is (844 + 7) / 8 = 106 bytes, and a multiple of 8 gives 8 * 106 +
  // 8 = 856.
  static const int largestFrame = SpeexFrameBytes(&speex_wb_mode, 10);
  m_inputBytesPerFrame = multiple * largestFrame + multiple;
  m_outputBytesPerFrame = kPcmFrameBytes;
}

void SpeexUnitTranscoder::SetEncoderSizes(int bitRate)
{
  m_inputBytesPerFrame = kPcmFrameBytes;
  // The bits of a 20 ms frame rounded up to bytes, plus one: 12800 bit/s gives (256 + 7) / 8 + 1 =
  // 33. EncodePayload uses this size for silent units only; other units are as long as the frame
  // Speex writes.
  m_outputBytesPerFrame = (bitRate / 50 + 7) / 8 + 1;
}

bool SpeexUnitTranscoder::SilentFrame(BYTE* output)
{
  if (m_side == Encoder) {
    std::memset(output, 0, static_cast<size_t>(m_outputBytesPerFrame));
    return true;
  }
  spx_int16_t samples[kSamplesPerFrame] = {};
  // A null bit buffer makes Speex conceal a lost frame: it extrapolates from what it decoded
  // before and advances its state.
  speex_decode_int(m_state, nullptr, samples);
  std::memcpy(output, samples, sizeof(samples));
  return true;
}

bool SpeexUnitTranscoder::DecodePayload(const RTP_DataFrame& input, RTP_DataFrame& output, bool stopAtZeroLength,
                                        const char* family)
{
  const PINDEX n = input.GetPayloadSize();
  if (n == 0) {
    output.SetPayloadSize(kPcmUnitBytes);
    return SilentFrame(output.GetPayloadPtr() + kIvpPayloadHeaderSize);
  }

  const BYTE* in = input.GetPayloadPtr();
  PINDEX units = 0, totalLength = 0;
  // This must come before the output is sized and anything is decoded: the loop below follows the
  // length bytes without bounds tests, and a refused payload leaves output and decoder state as
  // they were.
  if (!speexunits::CheckUnits(in, n, stopAtZeroLength, units, totalLength)) {
    PTRACE(2,
           "Opal_Speex_" << family << "_Decoder: lost " << family << " sync totalLength=" << totalLength
                         << " inputLength=" << n);
    return false;
  }

  output.SetPayloadSize(units * kPcmUnitBytes);
  BYTE* out = output.GetPayloadPtr();
  for (PINDEX u = 0; u < units; ++u, out += kPcmUnitBytes) {
    const int length = in[kIvpPayloadHeaderSize];
    std::memcpy(out, in, kIvpPayloadHeaderSize);
    // Into a buffer of our own: a decoder that gives up on corrupt bits
    // leaves silence. A muted encoder's silent unit leaves the decoder alone.
    spx_int16_t samples[kSamplesPerFrame] = {};
    if (!IsSpeexSilentFrame(in + kCodedUnitOverhead, length)) {
      speex_bits_reset(&m_bits);
      speex_bits_read_from(&m_bits, reinterpret_cast<const char*>(in + kCodedUnitOverhead), length);
      speex_decode_int(m_state, &m_bits, samples);
    }
    std::memcpy(out + kIvpPayloadHeaderSize, samples, sizeof(samples));
    in += kCodedUnitOverhead + length;
  }
  return true;
}

bool SpeexUnitTranscoder::EncodePayload(const RTP_DataFrame& input, RTP_DataFrame& output)
{
  const PINDEX n = input.GetPayloadSize();
  if (n == 0) {
    output.SetPayloadSize(kCodedUnitOverhead + m_outputBytesPerFrame);
    BYTE* out = output.GetPayloadPtr();
    out[kIvpPayloadHeaderSize] = static_cast<BYTE>(m_outputBytesPerFrame & 0xff);
    return SilentFrame(out + kCodedUnitOverhead);
  }

  // Each coded unit is smaller than its PCM unit, so the output never needs
  // more room than the input.
  const PINDEX units = n / kPcmUnitBytes;
  // The output starts at its upper bound and is trimmed after the loop. Input beyond the last
  // whole PCM unit is dropped, so less than one unit gives an empty output and still succeeds.
  const PINDEX capacity = units * kPcmUnitBytes;
  output.SetPayloadSize(capacity);
  const BYTE* in = input.GetPayloadPtr();
  BYTE* out = output.GetPayloadPtr();
  PINDEX written = 0;
  for (PINDEX u = 0; u < units; ++u, in += kPcmUnitBytes) {
    BYTE* unit = out + written;
    std::memcpy(unit, in, kIvpPayloadHeaderSize);
    spx_int16_t samples[kSamplesPerFrame];
    // Speex may overwrite the samples it encodes, so it gets a copy and not the const input.
    std::memcpy(samples, in + kIvpPayloadHeaderSize, sizeof(samples));
    speex_bits_reset(&m_bits);
    speex_encode_int(m_state, samples, &m_bits);
    // A frame fits the length byte and the room left.
    int room = static_cast<int>(std::min<PINDEX>(kMaxCodedFrameBytes, capacity - written - kCodedUnitOverhead));
    int count = speex_bits_write(&m_bits, reinterpret_cast<char*>(unit + kCodedUnitOverhead), room);
    if (count <= 0)
      return false;
    // The length is known only once the frame is written, so its byte is filled in afterwards.
    unit[kIvpPayloadHeaderSize] = static_cast<BYTE>(count);
    written += kCodedUnitOverhead + count;
  }
  output.SetPayloadSize(written);
  return true;
}
