// Finds HDLC frames in a byte stream that arrives in pieces: skips to an
// opening flag, removes the byte stuffing up to the closing flag, and hands
// over the bytes between the flags. Its state lives across Feed calls, so a
// frame (even an escape and the byte after it) may be split over reads.
//
// Rules: 0x7D 0x5E gives 0x7E, 0x7D 0x5D gives 0x7D, 0x7D followed by any
// other byte drops both; 0x7E always ends a frame. Two flags in a row are a
// lost synchronisation, and the second flag opens the next frame. A frame
// that reaches MaxFrameSize bytes without a closing flag is dropped and the
// stream is hunted for the next flag; nothing is written past the buffer.
// Bytes between a closing flag and the next flag are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CHdlcDeframer {
 public:
  static constexpr size_t MaxFrameSize = 65536;

  // What the deframer reports; the unstuffed bytes are valid during the call.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void OnDeframed(const uint8_t* bytes, size_t length) = 0;
    virtual void OnLostSynchronisation() = 0;
    virtual void OnFrameTooLong() = 0;
  };

  CHdlcDeframer();

  void Feed(const uint8_t* data, size_t length, Sink& sink);
  /// Back to hunting for a flag, with nothing collected.
  void Reset();
  bool IsHunting() const { return m_hunting; }

 private:
  std::vector<uint8_t> m_frame;  // MaxFrameSize bytes, allocated once
  size_t m_length = 0;
  bool m_hunting = true;
  bool m_escape = false;
};
