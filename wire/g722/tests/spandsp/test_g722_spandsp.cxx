// Cross-check against libspandsp's G.722, an independent implementation used
// as a black box through its public interface: from reset, our octets equal
// its 64 kbit/s encoder's, and our modes 1/2/3 decode our octets to its
// 64/56/48 kbit/s decoder's samples. Only signals that peak at or below
// -6 dBFS: at full scale the two differ by design (it limits no band
// signal).
#include "../g722TestSignals.h"

#include <g722/g722.h>

#include <gtest/gtest.h>

#include <spandsp/telephony.h>
#include <spandsp/g722.h>

#include <vector>

using namespace g722test;

namespace {

std::vector<uint8_t> SpandspEncode(const std::vector<int16_t>& pcm)
{
  g722_encode_state_t* enc = g722_encode_init(nullptr, 64000, 0);
  std::vector<uint8_t> code(pcm.size() / 2);
  int n = g722_encode(enc, code.data(), pcm.data(), static_cast<int>(pcm.size()));
  g722_encode_free(enc);
  code.resize(static_cast<size_t>(n));
  return code;
}

// Its decoder takes the codes of the lower rates right-aligned.
std::vector<int16_t> SpandspDecode(const std::vector<uint8_t>& octets, int mode)
{
  const int rates[] = {64000, 56000, 48000};
  std::vector<uint8_t> code(octets);
  for (uint8_t& c : code)
    c = static_cast<uint8_t>(c >> (mode - 1));
  g722_decode_state_t* dec = g722_decode_init(nullptr, rates[mode - 1], 0);
  std::vector<int16_t> pcm(code.size() * 2);
  int n = g722_decode(dec, pcm.data(), code.data(), static_cast<int>(code.size()));
  g722_decode_free(dec);
  pcm.resize(static_cast<size_t>(n));
  return pcm;
}

int Differences(const auto& a, const auto& b)
{
  int d = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    d += a[i] != b[i];
  return d;
}

}  // namespace

TEST(G722CrossCheck, OctetsAndSamplesEqualAnIndependentImplementation)
{
  const int n = 3 * 16000;
  const struct {
    const char* name;
    std::vector<int16_t> signal;
  } cases[] = {
      {"sweep 50-7000 Hz, -6 dBFS", ToneSweep(n, 50, 7000, -6)},
      {"noise 100-3400 Hz, peak -6 dBFS", BandNoise(n, 100, 3400, -6, 1)},
      {"noise 50-7900 Hz, peak -6 dBFS", BandNoise(n, 50, 7900, -6, 2)},
      {"square 50 Hz, -12 dBFS", SquareWave(n, 50, 8192)},
      {"square 200 Hz, -12 dBFS", SquareWave(n, 200, 8192)},
      {"square 3 kHz, -12 dBFS", SquareWave(n, 3000, 8192)},
      {"silence", std::vector<int16_t>(n, 0)},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> ours = Encode(c.signal);
    EXPECT_EQ(Differences(ours, SpandspEncode(c.signal)), 0) << c.name;
    for (int mode = 1; mode <= 3; ++mode)
      EXPECT_EQ(Differences(Decode(ours, mode), SpandspDecode(ours, mode)), 0) << c.name << ", mode " << mode;
  }
}
