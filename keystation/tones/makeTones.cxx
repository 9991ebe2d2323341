// Writes the panel program's own ring tones as 8 kHz 16-bit mono WAV
// files: "ring01.wav" (the incoming ring) and "ringback.wav" (the ring-back
// tone) into the folder given as the only argument.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr unsigned kRate = 8000;

void PutLE(std::string& out, uint32_t value, int bytes)
{
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples)
{
  std::string data;
  for (int16_t s : samples)
    PutLE(data, static_cast<uint16_t>(s), 2);
  std::string file = "RIFF";
  PutLE(file, static_cast<uint32_t>(36 + data.size()), 4);
  file += "WAVEfmt ";
  PutLE(file, 16, 4);
  PutLE(file, 1, 2);  // PCM
  PutLE(file, 1, 2);  // mono
  PutLE(file, kRate, 4);
  PutLE(file, kRate * 2, 4);
  PutLE(file, 2, 2);
  PutLE(file, 16, 2);
  file += "data";
  PutLE(file, static_cast<uint32_t>(data.size()), 4);
  file += data;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr)
    return false;
  const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  return std::fclose(f) == 0 && ok;
}

// Two summed sines, switched on and off by the given pattern (ms on, ms off, ...).
std::vector<int16_t> Tone(double f1, double f2, const std::vector<int>& pattern)
{
  std::vector<int16_t> samples;
  const double pi = std::acos(-1.0);
  bool on = true;
  for (int ms : pattern) {
    const unsigned count = kRate / 1000 * static_cast<unsigned>(ms);
    for (unsigned i = 0; i < count; ++i) {
      const double t = static_cast<double>(samples.size()) / kRate;
      const double v = on ? 0.25 * (std::sin(2 * pi * f1 * t) + std::sin(2 * pi * f2 * t)) : 0.0;
      samples.push_back(static_cast<int16_t>(v * 32767));
    }
    on = !on;
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s folder\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const bool ok = WriteWav(folder + "/ring01.wav", Tone(440, 480, {400, 200, 400})) &&
      WriteWav(folder + "/ringback.wav", Tone(440, 480, {1000}));
  return ok ? 0 : 1;
}
