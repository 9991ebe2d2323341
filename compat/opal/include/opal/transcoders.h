// Transcoders: objects converting RTP frames of one media format into frames
// of another, created by a factory keyed by the format pair.
//
// Registration is a static factory worker per transcoder class:
//   OPAL_REGISTER_TRANSCODER(MyDecoder, "MyCodec", OPAL_PCM16);
// The factory (like the format registry) lives inside the opal shared
// object, so workers in any other shared object register into the one
// factory before main runs.
#pragma once

#include <opal/mediafmt.h>
#include <ptlib/pfactory.h>
#include <rtp/rtp.h>

class OpalMediaFormatPair : public PObject {
  PCLASSINFO(OpalMediaFormatPair, PObject)

 public:
  OpalMediaFormatPair(const OpalMediaFormat& inputMediaFormat, const OpalMediaFormat& outputMediaFormat)
      : inputMediaFormat(inputMediaFormat), outputMediaFormat(outputMediaFormat)
  {}

  // Orders by input name, then output name, ignoring case.
  PObject::Comparison Compare(const PObject& obj) const override;
  void PrintOn(std::ostream& strm) const override;  // "input->output"
  PObject* Clone() const override { return new OpalMediaFormatPair(*this); }

  const OpalMediaFormat& GetInputFormat() const { return inputMediaFormat; }
  const OpalMediaFormat& GetOutputFormat() const { return outputMediaFormat; }

  friend bool operator<(const OpalMediaFormatPair& a, const OpalMediaFormatPair& b)
  {
    return a.Compare(b) == PObject::LessThan;
  }
  friend bool operator==(const OpalMediaFormatPair& a, const OpalMediaFormatPair& b)
  {
    return a.Compare(b) == PObject::EqualTo;
  }

 protected:
  OpalMediaFormat inputMediaFormat;
  OpalMediaFormat outputMediaFormat;
};

typedef std::vector<OpalMediaFormatPair> OpalMediaFormatPairList;

class OpalTranscoder;
typedef PFactory<OpalTranscoder, OpalMediaFormatPair> OpalTranscoderFactory;
typedef OpalTranscoderFactory::KeyList_T OpalTranscoderList;

// The transcoder factory is defined in the opal shared object only.
template <>
OpalTranscoderFactory& OpalTranscoderFactory::GetInstance();

class OpalTranscoder : public OpalMediaFormatPair {
  PCLASSINFO(OpalTranscoder, OpalMediaFormatPair)

 public:
  OpalTranscoder(const OpalMediaFormat& inputMediaFormat, const OpalMediaFormat& outputMediaFormat);

  // Size in bytes of one frame of the input (true) or output (false) side.
  virtual PINDEX GetOptimalDataFrameSize(bool input) const = 0;

  // Converts one input frame into the output list. The first output frame is
  // reused from call to call and handed to Convert with its contents (and
  // size) as the previous call left them; extra frames are removed.
  virtual bool ConvertFrames(const RTP_DataFrame& input, RTP_DataFrameList& output);

  // Converts one payload into one output frame.
  virtual bool Convert(const RTP_DataFrame& input, RTP_DataFrame& output) = 0;

  PINDEX GetMaxOutputSize() const { return maxOutputSize; }
  void SetMaxOutputSize(PINDEX size) { maxOutputSize = size; }

  // A new transcoder for the pair from the factory (owned by the caller), or
  // nullptr when none is registered.
  static OpalTranscoder* Create(const OpalMediaFormat& srcFormat, const OpalMediaFormat& dstFormat);

  // Chooses a source format from srcFormats and a sink format from
  // dstFormats for a session: first a format both lists hold, else a pair
  // one registered transcoder converts, else a pair two transcoders convert
  // through an intermediate format.
  static bool SelectFormats(unsigned sessionID, const OpalMediaFormatList& srcFormats,
                            const OpalMediaFormatList& dstFormats, OpalMediaFormat& srcFormat,
                            OpalMediaFormat& dstFormat);

  // A format that srcFormat converts to and that converts to dstFormat.
  static bool FindIntermediateFormat(const OpalMediaFormat& srcFormat, const OpalMediaFormat& dstFormat,
                                     OpalMediaFormat& intermediateFormat);

  // Every registered pair.
  static OpalMediaFormatPairList GetRegisteredPairs();

  // The formats reachable from the given ones through one transcoder, with them.
  static OpalMediaFormatList GetPossibleFormats(const OpalMediaFormatList& formats);

 protected:
  PINDEX maxOutputSize;
};

// A transcoder converting fixed-size frames one by one.
class OpalFramedTranscoder : public OpalTranscoder {
  PCLASSINFO(OpalFramedTranscoder, OpalTranscoder)

 public:
  OpalFramedTranscoder(const OpalMediaFormat& inputMediaFormat, const OpalMediaFormat& outputMediaFormat,
                       PINDEX inputBytesPerFrame, PINDEX outputBytesPerFrame);

  PINDEX GetOptimalDataFrameSize(bool input) const override;
  // Converts every whole input frame; an empty input gives one silent frame.
  bool Convert(const RTP_DataFrame& input, RTP_DataFrame& output) override;
  virtual bool ConvertFrame(const BYTE* input, BYTE* output) = 0;
  virtual bool ConvertSilentFrame(BYTE* output);
  // Converts `frames` whole frames laid end to end, one ConvertFrame each;
  // a transcoder whose frames are single samples converts them in one loop.
  virtual bool ConvertBlock(const BYTE* input, BYTE* output, PINDEX frames);

 protected:
  PINDEX inputBytesPerFrame;
  PINDEX outputBytesPerFrame;
};

#define OPAL_REGISTER_TRANSCODER(cls, input, output) \
  static OpalTranscoderFactory::Worker<cls> cls##_Factory(OpalMediaFormatPair(input, output))
