// Test signals for the G.722 tests: made at test time, 16 kHz, 16 bits.
#pragma once

#include <g722/g722.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace g722test {

constexpr double kPi = 3.14159265358979323846;
// Delay of the transmit and receive QMF together, in samples.
constexpr int kCodecDelay = 22;

inline double DbfsToAmplitude(double dbfs)
{
  return 32767.0 * std::pow(10.0, dbfs / 20.0);
}

inline int16_t Clip(double v)
{
  return static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
}

// A tone whose frequency rises linearly from f0 to f1 Hz over n samples.
inline std::vector<int16_t> ToneSweep(int n, double f0, double f1, double dbfs)
{
  std::vector<int16_t> out(n);
  double amplitude = DbfsToAmplitude(dbfs), phase = 0;
  for (int i = 0; i < n; ++i) {
    out[i] = Clip(amplitude * std::sin(phase));
    phase += 2 * kPi * (f0 + (f1 - f0) * i / n) / 16000.0;
  }
  return out;
}

// White noise through a windowed-sinc band-pass from lo to hi Hz, scaled so
// that its peak is at the given level.
inline std::vector<int16_t> BandNoise(int n, double lo, double hi, double peakDbfs, unsigned seed)
{
  const int taps = 255;
  std::vector<double> h(taps);
  for (int k = 0; k < taps; ++k) {
    double m = k - (taps - 1) / 2.0;
    double window = 0.42 - 0.5 * std::cos(2 * kPi * k / (taps - 1)) + 0.08 * std::cos(4 * kPi * k / (taps - 1));
    auto lowPass = [m](double fc) { return m == 0 ? 2 * fc : std::sin(2 * kPi * fc * m) / (kPi * m); };
    h[k] = window * (lowPass(hi / 16000.0) - lowPass(lo / 16000.0));
  }
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0, 1);
  std::vector<double> white(n + taps), filtered(n);
  for (double& w : white)
    w = normal(rng);
  double peak = 0;
  for (int i = 0; i < n; ++i) {
    double acc = 0;
    for (int k = 0; k < taps; ++k)
      acc += h[k] * white[i + k];
    filtered[i] = acc;
    peak = std::fmax(peak, std::fabs(acc));
  }
  std::vector<int16_t> out(n);
  double scale = DbfsToAmplitude(peakDbfs) / peak;
  for (int i = 0; i < n; ++i)
    out[i] = Clip(filtered[i] * scale);
  return out;
}

// A square wave of the given frequency and amplitude, starting high.
inline std::vector<int16_t> SquareWave(int n, double freq, int amplitude)
{
  std::vector<int16_t> out(n);
  for (int i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(std::fmod(i * freq / 16000.0, 1.0) < 0.5 ? amplitude : -amplitude);
  return out;
}

// Encodes from reset into octets.
inline std::vector<uint8_t> Encode(const std::vector<int16_t>& pcm)
{
  G722State st;
  G722ResetEncoder(&st);
  std::vector<uint8_t> code(pcm.size() / 2);
  G722Encode(pcm.data(), code.data(), static_cast<int>(pcm.size()), &st);
  return code;
}

// Decodes from reset in the given mode.
inline std::vector<int16_t> Decode(const std::vector<uint8_t>& code, int mode)
{
  G722State st;
  G722ResetDecoder(&st);
  std::vector<int16_t> pcm(code.size() * 2);
  G722Decode(code.data(), pcm.data(), mode, static_cast<int>(code.size()), &st);
  return pcm;
}

// Signal-to-noise ratio in dB of out against in, out delayed by delay samples.
inline double Snr(const std::vector<int16_t>& in, const std::vector<int16_t>& out, int delay)
{
  double signal = 0, noise = 0;
  for (size_t i = 0; i + delay < out.size() && i < in.size(); ++i) {
    double d = double(out[i + delay]) - in[i];
    signal += double(in[i]) * in[i];
    noise += d * d;
  }
  return 10 * std::log10(signal / (noise > 0 ? noise : 1e-9));
}

}  // namespace g722test
