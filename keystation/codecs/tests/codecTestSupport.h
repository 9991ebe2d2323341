// Helpers for the transcoder tests: payloads with an IVP header, a
// transcoder driven the way a media patch drives it, test signals.
#pragma once

#include <codecs/ivpPayloadHeader.h>

#include <opal/transcoders.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace codectest {

using Bytes = std::vector<uint8_t>;

// A header whose bytes are first, first + 1, ...
inline Bytes Header(uint8_t first)
{
  Bytes h(kIvpPayloadHeaderSize);
  for (size_t i = 0; i < h.size(); ++i)
    h[i] = static_cast<uint8_t>(first + i);
  return h;
}

inline Bytes Concat(Bytes a, const Bytes& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 16-bit samples as payload bytes (host order, as the PCM side carries them).
inline Bytes SampleBytes(const std::vector<int16_t>& samples)
{
  Bytes b(samples.size() * 2);
  std::memcpy(b.data(), samples.data(), b.size());
  return b;
}

inline std::vector<int16_t> Samples(const Bytes& bytes, size_t offset = 0)
{
  std::vector<int16_t> s((bytes.size() - offset) / 2);
  std::memcpy(s.data(), bytes.data() + offset, s.size() * 2);
  return s;
}

// A speech-like test signal: two formant-like tones under a syllable
// envelope, with a little noise, at the given sample rate.
inline std::vector<int16_t> SpeechLike(size_t n, unsigned rate, unsigned seed = 1)
{
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 300);
  std::vector<int16_t> out(n);
  const double pi = 3.14159265358979323846;
  for (size_t i = 0; i < n; ++i) {
    double t = double(i) / rate;
    double envelope = 0.5 + 0.5 * std::sin(2 * pi * 3.3 * t);
    double pitch = 120 + 30 * std::sin(2 * pi * 0.7 * t);
    double v =
        envelope * (6000 * std::sin(2 * pi * pitch * t) + 3000 * std::sin(2 * pi * 5.1 * pitch * t)) + noise(rng);
    out[i] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
  }
  return out;
}

// A transcoder driven as OPAL's media patch drives it: ConvertFrames with
// one output frame kept from call to call.
class Driver {
 public:
  explicit Driver(OpalTranscoder* transcoder) : m_transcoder(transcoder) {}

  OpalTranscoder& Get() { return *m_transcoder; }

  // Converts one payload; false when the transcoder fails.
  bool Convert(const Bytes& payload)
  {
    RTP_DataFrame input(static_cast<PINDEX>(payload.size()));
    if (!payload.empty())
      std::memcpy(input.GetPayloadPtr(), payload.data(), payload.size());
    return m_transcoder->ConvertFrames(input, m_output);
  }

  // The payload of the kept output frame.
  Bytes Output() const
  {
    const RTP_DataFrame& out = m_output[0];
    return Bytes(out.GetPayloadPtr(), out.GetPayloadPtr() + out.GetPayloadSize());
  }

  Bytes ConvertOrEmpty(const Bytes& payload) { return Convert(payload) ? Output() : Bytes(); }

 private:
  std::unique_ptr<OpalTranscoder> m_transcoder;
  RTP_DataFrameList m_output;
};

}  // namespace codectest
