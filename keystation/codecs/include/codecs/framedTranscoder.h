// XambOpalFramedTranscoder: the base of the fixed-frame transcoders. Every
// payload, on both sides, is the IVP payload header followed by whole
// frames; the header is copied from input to output, never converted, and
// each frame goes through ConvertFrame.
//
// Convert, with n the input payload size:
// - n = 0 (a lost frame): one silent frame after the header positions. The
//   header bytes are not written: they keep what the reused output frame
//   held, normally the previous payload's header.
// - n = 1..9 (part of a header): a header-only output whose missing header
//   bytes are zero.
// - otherwise: the header, then (n - header) / input bytes per frame frames;
//   a shorter remainder is ignored. A failing frame fails Convert at once.
#pragma once

#include <codecs/ivpPayloadHeader.h>

#include <opal/transcoders.h>

class XambOpalFramedTranscoder : public OpalTranscoder {
  PCLASSINFO(XambOpalFramedTranscoder, OpalTranscoder)

 public:
  XambOpalFramedTranscoder(const OpalMediaFormat& inputMediaFormat, const OpalMediaFormat& outputMediaFormat,
                           PINDEX inputBytesPerFrame, PINDEX outputBytesPerFrame);

  // The frame size of the input (true) or output side, without the header.
  PINDEX GetOptimalDataFrameSize(bool input) const override;
  bool Convert(const RTP_DataFrame& input, RTP_DataFrame& output) override;

  // One frame, with the consumed and created counts preset to the frame
  // sizes; calls the two-argument form and leaves the counts as they are.
  virtual bool ConvertFrame(const BYTE* input, PINDEX& consumed, BYTE* output, PINDEX& created);
  // Exactly one frame; the base fails without writing.
  virtual bool ConvertFrame(const BYTE* input, BYTE* output);
  // One silent output frame; the base writes zero bytes.
  virtual bool ConvertSilentFrame(BYTE* output);

  // Copies the header of a payload of inputSize bytes to output; bytes
  // beyond a partial header (1 to 9 bytes) become zero.
  static void CopyHeader(const BYTE* input, PINDEX inputSize, BYTE* output);

 protected:
  const PINDEX inputBytesPerFrame;
  const PINDEX outputBytesPerFrame;
};
