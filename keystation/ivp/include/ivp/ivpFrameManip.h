// The IVP payload header on the panel's media frames: the first 10 bytes of
// every audio payload exchanged with the media server, the talker's 64-bit
// user id and a 16-bit audio level, both big-endian, in front of the codec
// data (or, at the PCM stage of a capture patch, in front of the samples).
// The bytes are read and written by the parser both programs share
// (message/ivpPayloadHeader.h); this class adds and strips them on frames.
//
// A payload of exactly the header is a talker's pause; an empty payload
// carries no header. Nothing is ever read past a payload: one shorter than
// the header holds no header at all.
#pragma once

#include <codecs/ivpPayloadHeader.h>

#include <ptlib/object.h>
#include <rtp/rtp.h>

#include <cstdint>

class XambIvpFrameManip : public PObject {
  PCLASSINFO(XambIvpFrameManip, PObject);

 public:
  XambIvpFrameManip() = default;
  // Reads the header of a payload of `size` bytes (see ReadHeader).
  XambIvpFrameManip(const BYTE* payload, PINDEX size) { ReadHeader(payload, size); }

  // Reads user id and level from the start of a payload of `size` bytes.
  // False (both set to 0) when the payload is shorter than the header.
  bool ReadHeader(const BYTE* payload, PINDEX size);
  // Writes the header into the first 10 of `size` bytes; false when they
  // do not fit.
  bool WriteHeader(BYTE* payload, PINDEX size) const;

  // Inserts the header in front of the frame's payload (10 bytes longer).
  void AddHeader(RTP_DataFrame& frame) const;
  // Reads the header of the frame's payload and removes it. A payload
  // shorter than the header is emptied without being read (user id and
  // level 0) and the result is false; an empty payload stays empty.
  bool StripHeader(RTP_DataFrame& frame);

  uint64_t GetUserId() const { return userId; }
  void SetUserId(uint64_t id) { userId = id; }
  uint16_t GetLevel() const { return level; }
  void SetLevel(uint16_t value) { level = value; }

 private:
  uint64_t userId = 0;
  uint16_t level = 0;
};
