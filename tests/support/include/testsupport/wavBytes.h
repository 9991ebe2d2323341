// WAV files built byte by byte for tests: 16-bit PCM, optionally with the
// chunks editors put before the format and the data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

inline void PutLE32(std::string& s, uint32_t v)
{
  for (int i = 0; i < 4; ++i)
    s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline void PutLE16(std::string& s, uint16_t v)
{
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

// A 16-bit PCM WAV file, with optional chunks before "fmt " and "data".
inline std::string WavBytes(unsigned rate, unsigned channels, const std::vector<int16_t>& samples, bool extraChunks)
{
  std::string body = "WAVE";
  if (extraChunks) {
    body += "LIST";  // a text chunk, as editors write them
    PutLE32(body, 16);
    body += "INFOISFT";
    PutLE32(body, 4);
    body += "test";
    body += "abcd";  // an unknown chunk of odd size, with its pad byte
    PutLE32(body, 3);
    body += "xyz";
    body.push_back(0);  // pad byte of an odd chunk
  }
  body += "fmt ";
  PutLE32(body, 16);
  PutLE16(body, 1);
  PutLE16(body, static_cast<uint16_t>(channels));
  PutLE32(body, rate);
  PutLE32(body, rate * channels * 2);
  PutLE16(body, static_cast<uint16_t>(channels * 2));
  PutLE16(body, 16);
  if (extraChunks) {
    body += "fact";
    PutLE32(body, 4);
    PutLE32(body, static_cast<uint32_t>(samples.size()));
  }
  body += "data";
  PutLE32(body, static_cast<uint32_t>(samples.size() * 2));
  for (int16_t s : samples)
    PutLE16(body, static_cast<uint16_t>(s));
  std::string file = "RIFF";
  PutLE32(file, static_cast<uint32_t>(body.size()));
  return file + body;
}

}  // namespace testsupport
