// The IVP payload header: the first 10 bytes of every audio payload that the
// panel and the trunk host exchange with the media server, in front of the
// codec data (or, at the PCM stage, the samples): the talker's 64-bit user id
// (the sender's IVP address) and a 16-bit audio level, both big-endian. In
// the trunk host's mini frames it fills bytes 7-16, after the 7 bytes of the
// mini-frame header.
//
// Both programs read and write it here, through the byte cursor: a reader
// with fewer than 10 bytes left holds no header, and nothing is read from it.
#pragma once

#include <message/wireBytes.h>

#include <cstddef>
#include <cstdint>

struct IvpPayloadHeader {
  static constexpr size_t kSize = 10;

  uint64_t userId = 0;
  uint16_t level = 0;

  /// Reads the header at the reader's position. False, with the reader
  /// failed and this header unchanged, when fewer than 10 bytes remain.
  [[nodiscard]] bool Read(WireReader& reader);
  /// Writes the header at the writer's position. False, with the writer
  /// failed and nothing written, when fewer than 10 bytes of room remain.
  [[nodiscard]] bool Write(WireWriter& writer) const;
};
