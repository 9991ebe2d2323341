/*
 * Converts between 16-bit linear PCM and the two G.711 companded forms, one byte per sample. Four
 * stateless functions do the arithmetic, and four transcoder classes wrap them, one per direction
 * and law. Their frame methods convert one sample and their block methods repeat that over a run
 * of samples. PCM bytes pass through ReadSample and WriteSample in host byte order.
 */
#include <codec/g711codec.h>

#include <bit>
#include <cstring>

// Segment encoding after ITU-T G.711: the magnitude is put into one of eight
// segments (the exponent) and four mantissa bits within it.

namespace {

// Added before encoding and taken off after decoding. It lifts every magnitude to at least 132, so
// the leading one bit sits at bit 7 or above.
const int kULawBias = 0x84;
// 32635 + 132 = 32767, the largest biased value that still gives an exponent of 7.
const int kULawClip = 32635;

int HighestBit(int value)  // index of the highest set bit, -1 for 0 (value >= 0)
{
  return int(std::bit_width(unsigned(value))) - 1;
}

short ReadSample(const BYTE* p)
{
  short s;
  // Copied bytewise because the buffer need not be aligned for a short.
  std::memcpy(&s, p, sizeof(s));
  return s;
}

void WriteSample(BYTE* p, short s)
{
  std::memcpy(p, &s, sizeof(s));
}

}  // namespace

BYTE G711_EncodeULaw(short sample)
{
  // Widened to int first, so that negating -32768 does not overflow.
  int value = sample;
  int sign = 0;
  if (value < 0) {
    value = -value;
    sign = 0x80;
  }
  if (value > kULawClip)
    value = kULawClip;
  value += kULawBias;
  int exponent = HighestBit(value >> 7);  // 0..7, since value < 0x8000
  if (exponent < 0)
    exponent = 0;
  // Example: 1000 + 132 = 1132, 1132 >> 7 = 8 gives exponent 3, 1132 >> 6 = 17 gives mantissa 1.
  // The byte is ~0x31 = 0xCE.
  int mantissa = (value >> (exponent + 3)) & 0x0f;
  return static_cast<BYTE>(~(sign | (exponent << 4) | mantissa));
}

short G711_DecodeULaw(BYTE code)
{
  int u = ~code & 0xff;
  int exponent = (u >> 4) & 0x07;
  int mantissa = u & 0x0f;
  // Reverses the bias and shift, and lands mid-step: 0xCE gives exponent 3 and mantissa 1, so (140
  // << 3) - 132 = 988 for an original 1000.
  int value = (((mantissa << 3) + kULawBias) << exponent) - kULawBias;
  return static_cast<short>((u & 0x80) != 0 ? -value : value);
}

BYTE G711_EncodeALaw(short sample)
{
  int value = sample;
  int sign = 0x80;  // set for positive values
  if (value < 0) {
    // One less than the magnitude, so -1 maps to 0 and -32768 to 32767, which fits the seven
    // segments.
    value = -value - 1;
    sign = 0;
  }
  if (value > 32767)
    value = 32767;
  int code;
  if (value >= 256) {
    int exponent = HighestBit(value >> 8) + 1;  // 1..7
    // Example: 1000 >> 8 = 3 gives exponent 2, 1000 >> 5 = 31 gives mantissa 15. Code 0x2F ^ 0xD5
    // = 0xFA.
    int mantissa = (value >> (exponent + 3)) & 0x0f;
    code = (exponent << 4) | mantissa;
  } else {
    code = value >> 4;
  }
  return static_cast<BYTE>(code ^ (sign ^ 0x55));
}

short G711_DecodeALaw(BYTE code)
{
  int a = code ^ 0x55;
  int exponent = (a >> 4) & 0x07;
  int value = ((a & 0x0f) << 4) + 8;
  // Segments above 0 regain their implied leading bit. 0xFA gives exponent 2 and (248 + 256) << 1
  // = 1008.
  if (exponent != 0)
    value = (value + 0x100) << (exponent - 1);
  return static_cast<short>((a & 0x80) != 0 ? value : -value);
}

// ---------------------------------------------------------------------------

Opal_G711_uLaw_PCM::Opal_G711_uLaw_PCM() : OpalFramedTranscoder(OpalG711_ULAW_64K, OpalPCM16, 1, 2) {}

bool Opal_G711_uLaw_PCM::ConvertFrame(const BYTE* input, BYTE* output)
{
  WriteSample(output, G711_DecodeULaw(*input));
  return true;
}

bool Opal_G711_uLaw_PCM::ConvertBlock(const BYTE* input, BYTE* output, PINDEX samples)
{
  // Output grows two bytes per input byte, so decoding in place would overwrite codes not yet
  // read.
  for (PINDEX i = 0; i < samples; ++i)
    WriteSample(output + 2 * i, G711_DecodeULaw(input[i]));
  return true;
}

Opal_PCM_G711_uLaw::Opal_PCM_G711_uLaw() : OpalFramedTranscoder(OpalPCM16, OpalG711_ULAW_64K, 2, 1) {}

bool Opal_PCM_G711_uLaw::ConvertFrame(const BYTE* input, BYTE* output)
{
  *output = G711_EncodeULaw(ReadSample(input));
  return true;
}

bool Opal_PCM_G711_uLaw::ConvertBlock(const BYTE* input, BYTE* output, PINDEX samples)
{
  for (PINDEX i = 0; i < samples; ++i)
    output[i] = G711_EncodeULaw(ReadSample(input + 2 * i));
  return true;
}

// Silence is an encoded zero sample, 0xFF here, not a zero byte.
bool Opal_PCM_G711_uLaw::ConvertSilentFrame(BYTE* output)
{
  *output = G711_EncodeULaw(0);
  return true;
}

Opal_G711_ALaw_PCM::Opal_G711_ALaw_PCM() : OpalFramedTranscoder(OpalG711_ALAW_64K, OpalPCM16, 1, 2) {}

bool Opal_G711_ALaw_PCM::ConvertFrame(const BYTE* input, BYTE* output)
{
  WriteSample(output, G711_DecodeALaw(*input));
  return true;
}

bool Opal_G711_ALaw_PCM::ConvertBlock(const BYTE* input, BYTE* output, PINDEX samples)
{
  for (PINDEX i = 0; i < samples; ++i)
    WriteSample(output + 2 * i, G711_DecodeALaw(input[i]));
  return true;
}

Opal_PCM_G711_ALaw::Opal_PCM_G711_ALaw() : OpalFramedTranscoder(OpalPCM16, OpalG711_ALAW_64K, 2, 1) {}

bool Opal_PCM_G711_ALaw::ConvertFrame(const BYTE* input, BYTE* output)
{
  *output = G711_EncodeALaw(ReadSample(input));
  return true;
}

bool Opal_PCM_G711_ALaw::ConvertBlock(const BYTE* input, BYTE* output, PINDEX samples)
{
  for (PINDEX i = 0; i < samples; ++i)
    output[i] = G711_EncodeALaw(ReadSample(input + 2 * i));
  return true;
}

// A zero sample encodes to 0xD5 in A-law.
bool Opal_PCM_G711_ALaw::ConvertSilentFrame(BYTE* output)
{
  *output = G711_EncodeALaw(0);
  return true;
}

OPAL_REGISTER_TRANSCODER(Opal_G711_uLaw_PCM, OpalG711_ULAW_64K, OpalPCM16);
OPAL_REGISTER_TRANSCODER(Opal_PCM_G711_uLaw, OpalPCM16, OpalG711_ULAW_64K);
OPAL_REGISTER_TRANSCODER(Opal_G711_ALaw_PCM, OpalG711_ALAW_64K, OpalPCM16);
OPAL_REGISTER_TRANSCODER(Opal_PCM_G711_ALaw, OpalPCM16, OpalG711_ALAW_64K);
