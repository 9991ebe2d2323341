/*
 * Finds and runs the converters between media formats. Transcoders are registered in a factory
 * under a pair of input and output format, and the static functions search those pairs for a
 * direct conversion or one through a single intermediate format. At run time ConvertFrames
 * prepares the output frame's header and calls Convert for the payload. OpalFramedTranscoder
 * implements Convert for codecs with fixed frame sizes.
 */
#include <opal/transcoders.h>

#include <cstring>
#include <ostream>
#include <strings.h>

template <>
OpalTranscoderFactory& OpalTranscoderFactory::GetInstance()
{
  // Built on first use, so a registration made during static initialisation finds it ready.
  static OpalTranscoderFactory factory;
  return factory;
}

// Orders by input name, then by output name, both without regard to case. An object of another
// type compares as GreaterThan.
PObject::Comparison OpalMediaFormatPair::Compare(const PObject& obj) const
{
  const OpalMediaFormatPair* other = dynamic_cast<const OpalMediaFormatPair*>(&obj);
  if (other == nullptr)
    return GreaterThan;
  int r = strcasecmp(inputMediaFormat.GetName().c_str(), other->inputMediaFormat.GetName().c_str());
  if (r == 0)
    r = strcasecmp(outputMediaFormat.GetName().c_str(), other->outputMediaFormat.GetName().c_str());
  return r < 0 ? LessThan : (r > 0 ? GreaterThan : EqualTo);
}

void OpalMediaFormatPair::PrintOn(std::ostream& strm) const
{
  strm << inputMediaFormat << "->" << outputMediaFormat;
}

OpalTranscoder::OpalTranscoder(const OpalMediaFormat& inputMediaFormat, const OpalMediaFormat& outputMediaFormat)
    : OpalMediaFormatPair(inputMediaFormat, outputMediaFormat), maxOutputSize(RTP_DataFrame::MaxPayloadType * 32)
{}

// Leaves exactly one frame in the list, reusing the first from the previous call to save an
// allocation. Timing, sequence number and marker come from the input.
bool OpalTranscoder::ConvertFrames(const RTP_DataFrame& input, RTP_DataFrameList& output)
{
  if (output.IsEmpty())
    output.Append(new RTP_DataFrame(0));
  while (output.GetSize() > 1)
    output.RemoveAt(output.GetSize() - 1);

  RTP_DataFrame& out = output[0];
  out.SetTimestamp(input.GetTimestamp());
  out.SetSequenceNumber(input.GetSequenceNumber());
  out.SetMarker(input.GetMarker());
  // A format with a payload type outside the RTP range leaves the type already in the frame.
  if (outputMediaFormat.GetPayloadType() <= RTP_DataFrame::MaxPayloadType)
    out.SetPayloadType(outputMediaFormat.GetPayloadType());
  return Convert(input, out);
}

// Gives null if the pair is not registered, which callers must test. The caller owns the result; a
// patch's Sink deletes it.
OpalTranscoder* OpalTranscoder::Create(const OpalMediaFormat& srcFormat, const OpalMediaFormat& dstFormat)
{
  return OpalTranscoderFactory::CreateInstance(OpalMediaFormatPair(srcFormat, dstFormat));
}

static bool IsRegisteredPair(const OpalMediaFormat& src, const OpalMediaFormat& dst)
{
  return OpalTranscoderFactory::IsRegistered(OpalMediaFormatPair(src, dst));
}

// Goes from the cheapest match to the dearest and considers only formats of the given session. On
// false, srcFormat and dstFormat are not touched.
bool OpalTranscoder::SelectFormats(unsigned sessionID, const OpalMediaFormatList& srcFormats,
                                   const OpalMediaFormatList& dstFormats, OpalMediaFormat& srcFormat,
                                   OpalMediaFormat& dstFormat)
{
  // 1. A format both sides have: no conversion needed.
  for (const auto& s : srcFormats) {
    if (s.GetDefaultSessionID() != sessionID)
      continue;
    // Here the source's order leads: with sources A, B and sinks B, A the choice is A.
    for (const auto& d : dstFormats) {
      if (d == s) {
        srcFormat = s;
        dstFormat = d;
        return true;
      }
    }
  }

  // 2. One registered transcoder; the sink's order of preference leads.
  for (const auto& d : dstFormats) {
    if (d.GetDefaultSessionID() != sessionID)
      continue;
    for (const auto& s : srcFormats) {
      if (s.GetDefaultSessionID() == sessionID && IsRegisteredPair(s, d)) {
        srcFormat = s;
        dstFormat = d;
        return true;
      }
    }
  }

  // 3. Two transcoders through an intermediate format.
  for (const auto& d : dstFormats) {
    if (d.GetDefaultSessionID() != sessionID)
      continue;
    for (const auto& s : srcFormats) {
      // Only the existence of a chain counts here; Sink::CreateTranscoders looks up the
      // intermediate format again.
      OpalMediaFormat intermediate;
      if (s.GetDefaultSessionID() == sessionID && FindIntermediateFormat(s, d, intermediate)) {
        srcFormat = s;
        dstFormat = d;
        return true;
      }
    }
  }
  return false;
}

// Takes the first match in key order and tries no longer chains. With uLaw to PCM-16 and PCM-16 to
// ALaw registered, uLaw to ALaw yields PCM-16.
bool OpalTranscoder::FindIntermediateFormat(const OpalMediaFormat& srcFormat, const OpalMediaFormat& dstFormat,
                                            OpalMediaFormat& intermediateFormat)
{
  for (const auto& key : OpalTranscoderFactory::GetKeyList()) {
    if (key.GetInputFormat() != srcFormat)
      continue;
    if (IsRegisteredPair(key.GetOutputFormat(), dstFormat)) {
      intermediateFormat = key.GetOutputFormat();
      return true;
    }
  }
  return false;
}

OpalMediaFormatPairList OpalTranscoder::GetRegisteredPairs()
{
  return OpalTranscoderFactory::GetKeyList();
}

OpalMediaFormatList OpalTranscoder::GetPossibleFormats(const OpalMediaFormatList& formats)
{
  OpalMediaFormatList possible = formats;
  OpalTranscoderList keys = OpalTranscoderFactory::GetKeyList();
  // Walks the given list, not the growing one, so formats more than one transcoder away are not
  // added. A pair counts in either direction.
  for (const auto& f : formats) {
    for (const auto& key : keys) {
      if (key.GetInputFormat() == f)
        possible += key.GetOutputFormat();
      else if (key.GetOutputFormat() == f)
        possible += key.GetInputFormat();
    }
  }
  return possible;
}

// ---------------------------------------------------------------------------

OpalFramedTranscoder::OpalFramedTranscoder(const OpalMediaFormat& inputMediaFormat,
                                           const OpalMediaFormat& outputMediaFormat, PINDEX inputBytes,
                                           PINDEX outputBytes)
    : OpalTranscoder(inputMediaFormat, outputMediaFormat),
      inputBytesPerFrame(inputBytes > 0 ? inputBytes : 1),
      outputBytesPerFrame(outputBytes > 0 ? outputBytes : 1)
{}

PINDEX OpalFramedTranscoder::GetOptimalDataFrameSize(bool input) const
{
  return input ? inputBytesPerFrame : outputBytesPerFrame;
}

bool OpalFramedTranscoder::Convert(const RTP_DataFrame& input, RTP_DataFrame& output)
{
  PINDEX inSize = input.GetPayloadSize();
  // An empty payload still produces one full output frame, of silence.
  if (inSize == 0) {
    output.SetPayloadSize(outputBytesPerFrame);
    return ConvertSilentFrame(output.GetPayloadPtr());
  }
  // Whole frames only; the constructor keeps the divisor at 1 or more. With 2 bytes in and 1 out,
  // 320 bytes make 160 frames and 160 bytes.
  PINDEX frames = inSize / inputBytesPerFrame;
  // Must come before GetPayloadPtr, as growing the array can move it.
  output.SetPayloadSize(frames * outputBytesPerFrame);
  return ConvertBlock(input.GetPayloadPtr(), output.GetPayloadPtr(), frames);
}

// Each pointer advances by its own frame size. A failed frame ends the block, with the earlier
// ones already written.
bool OpalFramedTranscoder::ConvertBlock(const BYTE* in, BYTE* out, PINDEX frames)
{
  for (PINDEX i = 0; i < frames; ++i) {
    if (!ConvertFrame(in, out))
      return false;
    in += inputBytesPerFrame;
    out += outputBytesPerFrame;
  }
  return true;
}

bool OpalFramedTranscoder::ConvertSilentFrame(BYTE* output)
{
  // Zero bytes are silence in linear PCM. The caller must have made room for one output frame, as
  // Convert does.
  std::memset(output, 0, static_cast<size_t>(outputBytesPerFrame));
  return true;
}
