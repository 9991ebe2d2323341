// Test signals and measures for the sound layer: tones, a speech-like
// signal (band-limited noise in syllables and pauses), levels in dB and the
// echo return loss enhancement.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace testsupport {

inline std::vector<int16_t> ToneSamples(unsigned rate, double hz, size_t n, double amplitude)
{
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / rate)));
  return out;
}

// Noise shaped towards the speech band, in syllables of about 150 ms with a
// pause of about 300 ms after every few; peak level about amplitude.
inline std::vector<int16_t> SpeechLike(unsigned rate, size_t n, unsigned seed, double amplitude = 8000)
{
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<int16_t> out(n);
  double low = 0, band = 0;
  size_t nextChange = 0;
  double envelopeTarget = 0, envelope = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i >= nextChange) {
      const bool pause = uniform(random) < 0.25;
      envelopeTarget = pause ? 0.0 : 0.4 + 0.6 * uniform(random);
      nextChange = i + static_cast<size_t>(rate * (pause ? 0.3 : 0.15) * (0.6 + 0.8 * uniform(random)));
    }
    envelope += (envelopeTarget - envelope) * (200.0 / rate);  // about 5 ms attack and release
    low += (noise(random) - low) * 0.3;  // low-pass
    band = 0.85 * low - 0.35 * band;  // a little colour
    out[i] = static_cast<int16_t>(std::clamp(amplitude * 0.35 * envelope * band, -32768.0, 32767.0));
  }
  return out;
}

inline double Energy(const int16_t* s, size_t n)
{
  double sum = 0;
  for (size_t i = 0; i < n; ++i)
    sum += double(s[i]) * s[i];
  return sum;
}

inline double Rms(const std::vector<int16_t>& s, size_t from, size_t to)
{
  to = std::min(to, s.size());
  return from < to ? std::sqrt(Energy(s.data() + from, to - from) / double(to - from)) : 0.0;
}

inline double Db(double ratio)
{
  return 10.0 * std::log10(std::max(ratio, 1e-12));
}

// The loudest 100 ms of samples at rate (RMS), and the largest share of the
// tone's frequency (Goertzel filter) in any 100 ms louder than minimumRms
// (0 when none is).
struct ToneMeasure {
  double loudestRms = 0;
  double toneShare = 0;
};

inline ToneMeasure MeasureTone(const std::vector<double>& samples, unsigned rate, double hz, double minimumRms)
{
  ToneMeasure result;
  const size_t window = rate / 10;
  if (window == 0)
    return result;
  const double w = 2 * M_PI * hz / rate;
  for (size_t start = 0; start + window <= samples.size(); start += window) {
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t i = start; i < start + window; ++i) {
      const double s = samples[i] + 2 * std::cos(w) * s1 - s2;
      s2 = s1;
      s1 = s;
      energy += samples[i] * samples[i];
    }
    const double rms = std::sqrt(energy / double(window));
    result.loudestRms = std::max(result.loudestRms, rms);
    if (energy > 0 && rms > minimumRms) {
      const double power = (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) * 2 / double(window);
      result.toneShare = std::max(result.toneShare, power / energy);
    }
  }
  return result;
}

}  // namespace testsupport
