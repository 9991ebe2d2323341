// 16-bit samples in frame buffers: PCM starts after the 17-byte mini-frame
// header, so samples are not aligned and are read and written bytewise.
#pragma once

#include <cstdint>
#include <cstring>

inline int16_t LoadSample(const uint8_t* at)
{
  int16_t s;
  std::memcpy(&s, at, sizeof(s));
  return s;
}

inline void StoreSample(uint8_t* at, int16_t s)
{
  std::memcpy(at, &s, sizeof(s));
}
