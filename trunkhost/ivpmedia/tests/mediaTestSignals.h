// Test signals of the media tests: the amplitude of one frequency in a
// block of samples (Goertzel).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace mediatest {

inline double Level(const std::vector<int16_t>& s, double hz, int rate)
{
  const double w = 2 * M_PI * hz / rate;
  double re = 0, im = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    re += s[i] * std::cos(w * double(i));
    im += s[i] * std::sin(w * double(i));
  }
  return 2 * std::sqrt(re * re + im * im) / double(s.size());
}

}  // namespace mediatest
