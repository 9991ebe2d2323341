// G.722 encode + decode of 20 ms frames, beside libspandsp's G.722 on the
// same input in the same run; the goal is at least 1.5 x its rate. Before
// timing, the run compares the two outputs: our octets against its 64 kbit/s
// encoder's from reset, and our modes 1/2/3 against its 64/56/48 kbit/s
// decoder on our own octets (it takes the codes right-aligned). Inputs peak
// at or below -6 dBFS, where both must agree exactly.
// bench-link: ks_g722 spandsp
#include "../wire/g722/tests/g722TestSignals.h"

#include <g722/g722.h>

#include <benchmark/benchmark.h>

#include <spandsp/telephony.h>
#include <spandsp/g722.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kFrameSamples = 320;  // 20 ms at 16 kHz
constexpr int kFrameOctets = kFrameSamples / 2;
constexpr int kSeconds = 10;

const std::vector<int16_t>& Input()
{
  static const std::vector<int16_t> pcm = [] {
    std::vector<int16_t> sweep = g722test::ToneSweep(kSeconds * 8000, 50, 7000, -6);
    std::vector<int16_t> noise = g722test::BandNoise(kSeconds * 8000, 50, 7900, -6, 5);
    sweep.insert(sweep.end(), noise.begin(), noise.end());
    return sweep;
  }();
  return pcm;
}

int CountDifferences(const auto& a, const auto& b)
{
  int d = a.size() > b.size() ? int(a.size() - b.size()) : int(b.size() - a.size());
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    d += a[i] != b[i];
  return d;
}

void CompareOutputs()
{
  const std::vector<int16_t>& pcm = Input();
  std::vector<uint8_t> ours = g722test::Encode(pcm), theirs(pcm.size() / 2);
  g722_encode_state_t* enc = g722_encode_init(nullptr, 64000, 0);
  g722_encode(enc, theirs.data(), pcm.data(), static_cast<int>(pcm.size()));
  g722_encode_free(enc);
  std::printf("compare: %zu octets, %d differ from libspandsp's encoder\n", ours.size(),
              CountDifferences(ours, theirs));

  const int rates[] = {64000, 56000, 48000};
  for (int mode = 1; mode <= 3; ++mode) {
    std::vector<uint8_t> aligned(ours);
    for (uint8_t& c : aligned)
      c = static_cast<uint8_t>(c >> (mode - 1));
    std::vector<int16_t> theirPcm(ours.size() * 2);
    g722_decode_state_t* dec = g722_decode_init(nullptr, rates[mode - 1], 0);
    g722_decode(dec, theirPcm.data(), aligned.data(), static_cast<int>(aligned.size()));
    g722_decode_free(dec);
    std::vector<int16_t> ourPcm = g722test::Decode(ours, mode);
    std::printf("compare: mode %d, %zu samples, %d differ from libspandsp's decoder at %d bit/s\n", mode, ourPcm.size(),
                CountDifferences(ourPcm, theirPcm), rates[mode - 1]);
  }
}

void BM_G722_EncodeDecode(benchmark::State& state)
{
  const std::vector<int16_t>& pcm = Input();
  G722State enc, dec;
  G722ResetEncoder(&enc);
  G722ResetDecoder(&dec);
  uint8_t code[kFrameOctets];
  int16_t out[kFrameSamples];
  size_t pos = 0;
  for (auto _ : state) {
    G722Encode(pcm.data() + pos, code, kFrameSamples, &enc);
    G722Decode(code, out, 1, kFrameOctets, &dec);
    benchmark::DoNotOptimize(out);
    pos = (pos + kFrameSamples) % (pcm.size() - kFrameSamples);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_G722_EncodeDecode);

void BM_Spandsp_EncodeDecode(benchmark::State& state)
{
  const std::vector<int16_t>& pcm = Input();
  g722_encode_state_t* enc = g722_encode_init(nullptr, 64000, 0);
  g722_decode_state_t* dec = g722_decode_init(nullptr, 64000, 0);
  uint8_t code[kFrameOctets];
  int16_t out[kFrameSamples];
  size_t pos = 0;
  for (auto _ : state) {
    g722_encode(enc, code, pcm.data() + pos, kFrameSamples);
    g722_decode(dec, out, code, kFrameOctets);
    benchmark::DoNotOptimize(out);
    pos = (pos + kFrameSamples) % (pcm.size() - kFrameSamples);
  }
  g722_encode_free(enc);
  g722_decode_free(dec);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Spandsp_EncodeDecode);

// Prints the usual table, then our frame rate over libspandsp's (the
// medians of the repetitions, or the single runs).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end())
        continue;
      if (run.run_type == Run::RT_Iteration)
        m_rates[run.run_name.function_name].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override
  {
    ConsoleReporter::Finalize();
    double ours = Median("BM_G722_EncodeDecode"), theirs = Median("BM_Spandsp_EncodeDecode");
    if (ours > 0 && theirs > 0)
      std::printf("ratio: %.0f frames/s against libspandsp's %.0f frames/s: %.2f x (goal 1.5 x)\n", ours, theirs,
                  ours / theirs);
  }

 private:
  double Median(const std::string& name)
  {
    std::vector<double>& rates = m_rates[name];
    if (rates.empty())
      return 0;
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
  }

  std::map<std::string, std::vector<double>> m_rates;
};

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  CompareOutputs();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
