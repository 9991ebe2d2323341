/*
 * Converts an RTP payload made of one header and a run of fixed-size frames. Convert carries the
 * header over, sizes the output and calls the four-argument ConvertFrame for each frame, which by
 * default passes on to the two-argument one. A codec overrides the form that suits it, and
 * ConvertSilentFrame if an empty payload needs more than zero bytes.
 */
#include <codecs/framedTranscoder.h>

#include <algorithm>
#include <cstring>

// Sizes of at least 1 keep the division in Convert valid. Inside the parentheses the names mean
// the parameters, not the members.
XambOpalFramedTranscoder::XambOpalFramedTranscoder(const OpalMediaFormat& inputMediaFormat,
                                                   const OpalMediaFormat& outputMediaFormat, PINDEX inputBytesPerFrame,
                                                   PINDEX outputBytesPerFrame)
    : OpalTranscoder(inputMediaFormat, outputMediaFormat),
      inputBytesPerFrame(std::max<PINDEX>(inputBytesPerFrame, 1)),
      outputBytesPerFrame(std::max<PINDEX>(outputBytesPerFrame, 1))
{}

PINDEX XambOpalFramedTranscoder::GetOptimalDataFrameSize(bool input) const
{
  return input ? inputBytesPerFrame : outputBytesPerFrame;
}

void XambOpalFramedTranscoder::CopyHeader(const BYTE* input, PINDEX inputSize, BYTE* output)
{
  // A header cut short is copied as far as it goes and filled with zeros, so output must have room
  // for a whole one.
  size_t supplied = static_cast<size_t>(std::clamp<PINDEX>(inputSize, 0, kIvpPayloadHeaderSize));
  std::memcpy(output, input, supplied);
  std::memset(output + supplied, 0, kIvpPayloadHeaderSize - supplied);
}

bool XambOpalFramedTranscoder::Convert(const RTP_DataFrame& input, RTP_DataFrame& output)
{
  const PINDEX n = input.GetPayloadSize();
  if (n == 0) {
    output.SetPayloadSize(kIvpPayloadHeaderSize + outputBytesPerFrame);
    return ConvertSilentFrame(output.GetPayloadPtr() + kIvpPayloadHeaderSize);
  }

  // Rounds down: 250 bytes after the header at 106 per frame make two frames, and the last 38
  // bytes are dropped. Without a whole frame the output is just the header.
  const PINDEX frames = n > kIvpPayloadHeaderSize ? (n - kIvpPayloadHeaderSize) / inputBytesPerFrame : 0;
  output.SetPayloadSize(kIvpPayloadHeaderSize + frames * outputBytesPerFrame);
  BYTE* out = output.GetPayloadPtr();
  const BYTE* in = input.GetPayloadPtr();
  CopyHeader(in, n, out);

  const BYTE* inEnd = in + kIvpPayloadHeaderSize + frames * inputBytesPerFrame;
  BYTE* outEnd = out + kIvpPayloadHeaderSize + frames * outputBytesPerFrame;
  in += kIvpPayloadHeaderSize;
  out += kIvpPayloadHeaderSize;
  while (in < inEnd) {
    // Preset to one full frame each, so a converter that ignores these counts still moves the loop
    // on correctly.
    PINDEX consumed = inputBytesPerFrame, created = outputBytesPerFrame;
    if (!ConvertFrame(in, consumed, out, created))
      return false;
    // A frame converter that reports more than a frame (or nothing) would
    // run past the payloads or never end.
    if (consumed <= 0 || consumed > inEnd - in || created < 0 || created > outEnd - out)
      return false;
    in += consumed;
    out += created;
  }
  return true;
}

bool XambOpalFramedTranscoder::ConvertFrame(const BYTE* input, PINDEX&, BYTE* output, PINDEX&)
{
  return ConvertFrame(input, output);
}

bool XambOpalFramedTranscoder::ConvertFrame(const BYTE*, BYTE*)
{
  // Reached when a codec overrides neither form; Convert then fails at its first frame.
  return false;
}

bool XambOpalFramedTranscoder::ConvertSilentFrame(BYTE* output)
{
  std::memset(output, 0, static_cast<size_t>(outputBytesPerFrame));
  return true;
}
