// bench-link: ks_testsupport_iax2 th_ivpmedia th_core basekit
//
// How much of a call's audio comes back under random loss, by recovery
// window. One direction of a panel call (20 ms frames of 160 bytes, two
// redundancy blocks) runs in simulated time through the sender's
// redundancy history, the receiver's parse, the jitter buffer's recovery
// window and its play-out, read every 20 ms (see testsupport/recoveryRun.h).
// Per window (4, 5, 6) and loss (10 %, 20 %), over several seeds of
// 100,000 frames each:
//   got%   received or rebuilt, in time or not;
//   play%  played in time (a frame rebuilt after a later frame has played
//          counts as lost);
//   late   rebuilt frames that came after their play-out time, per seed.
// The bare baseline is the same loss without any recovery: the share
// received.
//
// The trunk host's receive window (ivpmedia_recovery, the size its
// connections configure for two layers) is measured on the same loss: the
// share received or rebuilt, and the rebuilt frames that came more than the
// jitter buffer's smallest delay (60 ms) after they were sent.
//
// Options (before the Google Benchmark ones): --frames=N per seed (default
// 100000), --seeds=N (default 5).
#include <testsupport/recoveryRun.h>

#include <trunkhost/ivpmedia/ivpMediaRedundancy.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

int framesPerSeed = 100000;
int seeds = 5;
constexpr unsigned kMinJitter = 60;

struct Figures {
  std::vector<double> got, played, late, bare;
};
std::map<std::string, Figures>& Table()
{
  static std::map<std::string, Figures> table;
  return table;
}

std::string Key(const char* side, int window, int lossPercent)
{
  return std::string(side) + " w" + std::to_string(window) + " " + std::to_string(lossPercent) + "%";
}

std::vector<bool> LossPattern(int frames, int lossPercent, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<bool> lost(static_cast<size_t>(frames), false);
  for (size_t i = 0; i < lost.size(); ++i)
    lost[i] = percent(rng) < lossPercent;
  return lost;
}

void BM_Iax2Recovery(benchmark::State& state)
{
  const int window = int(state.range(0));
  const int loss = int(state.range(1));
  Figures& f = Table()[Key("iax2", window, loss)];
  for (auto _ : state) {
    for (int seed = 1; seed <= seeds; ++seed) {
      const std::vector<bool> lost = LossPattern(framesPerSeed, loss, unsigned(seed * 7919 + loss));
      iax2test::RecoveryRunSettings s;
      s.frames = framesPerSeed;
      s.window = window;
      s.minJitter = kMinJitter;
      s.lost = [&lost](int n) { return bool(lost[size_t(n)]); };
      const iax2test::RecoveryRunResult r = iax2test::RunRecovery(s);
      f.got.push_back(r.DeliveredOrRebuiltPercent());
      f.played.push_back(r.InTimePercent());
      f.late.push_back(r.RebuiltLate());
      f.bare.push_back(100.0 * (r.Frames() - r.LostOnWire()) / r.Frames());
      if (r.mismatched != 0)
        state.SkipWithError("a played block differs from the frame it names");
    }
  }
}

// ---- the trunk host's window

std::vector<uint8_t> IvpPrimary(int i)
{
  std::vector<uint8_t> p(172);  // header bytes 5-16 and a 160-byte payload
  p[0] = uint8_t(i >> 8);
  p[1] = uint8_t(i);
  for (size_t j = 2; j < p.size(); ++j)
    p[j] = uint8_t(i * 31 + int(j) * 7);
  return p;
}

ivp_frame* IvpFrame(const uint8_t* bytes, size_t length, int tag)
{
  ivp_frame* f = new_ivp_frame(tag);
  std::memcpy(f->data, bytes, length);
  f->length = int32_t(length);
  f->media_length = f->length;
  f->data_offset = IVP_MINI_HEADER_SIZE;
  f->read_offset = 0;
  return f;
}

void BM_TrunkHostRecovery(benchmark::State& state)
{
  const int loss = int(state.range(0));
  const int layers = 2;
  const int window = (3 * layers + 3) * 2;  // as the trunk host's connections configure it
  Figures& f = Table()[Key("ivp", window, loss)];
  for (auto _ : state) {
    for (int seed = 1; seed <= seeds; ++seed) {
      const std::vector<bool> lost = LossPattern(framesPerSeed, loss, unsigned(seed * 7919 + loss));
      ivpmedia_redundancy* encoder = ivpmedia_redundancy_create(layers);
      ivpmedia_recovery* recovery = ivpmedia_recovery_create(window);
      std::vector<bool> got(size_t(framesPerSeed), false);
      int late = 0, received = 0;
      for (int n = 0; n < framesPerSeed; ++n) {
        std::vector<uint8_t> head(5, 0);
        const std::vector<uint8_t> primary = IvpPrimary(n);
        head[1] = 0x2A;
        head[3] = uint8_t((primary.size() >> 8) & 0x0F);
        head[4] = uint8_t(primary.size());
        head.insert(head.end(), primary.begin(), primary.end());
        ivp_frame* sent = IvpFrame(head.data(), head.size(), 1);
        ivpmedia_redundancy_add(encoder, sent);
        if (!lost[size_t(n)]) {
          ++received;
          ivp_frame* in = IvpFrame(sent->data, size_t(sent->length), 2);
          if (ivpmedia_recovery_put(recovery, in) <= 0)
            destroy_ivp_frame(in, 3);
          while (ivp_frame* out = ivpmedia_recovery_get(recovery)) {
            const int k = (n & ~0xFFFF) | (out->data[5] << 8 | out->data[6]);
            const int m = k > n ? k - 0x10000 : k;
            if (m >= 0 && !got[size_t(m)]) {
              got[size_t(m)] = true;
              if (lost[size_t(m)] && (n - m) * 20 > int(kMinJitter))
                ++late;
            }
            destroy_ivp_frame(out, 4);
          }
        }
        destroy_ivp_frame(sent, 5);
      }
      ivpmedia_recovery_destroy(recovery);
      ivpmedia_redundancy_destroy(encoder);
      f.got.push_back(100.0 * double(std::count(got.begin(), got.end(), true)) / framesPerSeed);
      f.late.push_back(late);
      f.bare.push_back(100.0 * received / framesPerSeed);
    }
  }
}

void TakeOptions(int& argc, char** argv)
{
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--frames=", 9) == 0)
      framesPerSeed = std::max(1000, std::atoi(argv[i] + 9));
    else if (std::strncmp(argv[i], "--seeds=", 8) == 0)
      seeds = std::max(1, std::atoi(argv[i] + 8));
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
}

std::string MinMedMax(std::vector<double> v, const char* format)
{
  if (v.empty())
    return "-";
  std::sort(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof(text), (std::string(format) + " / " + format + " / " + format).c_str(), v.front(),
                v[v.size() / 2], v.back());
  return text;
}

void PrintTable()
{
  std::printf("\n%-16s | %-26s | %-26s | %-20s | %-26s\n", "window, loss", "got% min/med/max",
              "play% in time min/med/max", "rebuilt late", "bare (no recovery) got%");
  for (const auto& [key, f] : Table())
    std::printf("%-16s | %-26s | %-26s | %-20s | %-26s\n", key.c_str(), MinMedMax(f.got, "%.3f").c_str(),
                MinMedMax(f.played, "%.3f").c_str(), MinMedMax(f.late, "%.0f").c_str(),
                MinMedMax(f.bare, "%.3f").c_str());
  std::printf(
      "got%%: received or rebuilt; play%%: played in time through the jitter buffer (iax2 only); rebuilt late:\n"
      "per seed, rebuilt frames that came after their play-out time (ivp: more than %u ms after sending).\n",
      kMinJitter);
}

}  // namespace

int main(int argc, char** argv)
{
  TakeOptions(argc, argv);
  for (int window : {4, 5, 6})
    for (int loss : {10, 20})
      benchmark::RegisterBenchmark("BM_Iax2Recovery", BM_Iax2Recovery)
          ->Args({window, loss})
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
  for (int loss : {10, 20})
    benchmark::RegisterBenchmark("BM_TrunkHostRecovery", BM_TrunkHostRecovery)
        ->Arg(loss)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  PrintTable();
  benchmark::Shutdown();
  return 0;
}
