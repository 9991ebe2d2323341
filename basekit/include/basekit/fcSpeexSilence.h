// The silent frame of a Speex stream: coded bytes that are all zero. An
// encoder sends it for an empty input (a muted microphone), and no Speex
// encoder ever writes it. Whoever decodes the stream (the panel and the
// trunk host alike) plays it as silence and leaves the decoder state alone:
// the encoder was not run for it either, and decoding the zeros as Speex
// bits would leave the decoder out of step with the encoder, so the first
// frames of the next talk spurt would come out several dB too faint.
#pragma once

#include <algorithm>
#include <cstdint>

// True when size > 0 and every one of the size coded bytes is zero.
inline bool IsSpeexSilentFrame(const uint8_t* coded, int size)
{
  return size > 0 && std::all_of(coded, coded + size, [](uint8_t b) { return b == 0; });
}
