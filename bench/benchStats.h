// Figures the benchmarks share: median and 99th percentile of samples, and
// figures kept by name so that a run can end with the ratios of the stack to
// the bare baseline it measured beside it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct Quantiles {
  double median = 0;
  double p99 = 0;
};

inline Quantiles Percentiles(benchmark::State& state, std::vector<double>& us)
{
  if (us.empty())
    return {};
  std::sort(us.begin(), us.end());
  const Quantiles q{us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
  state.counters["median_us"] = q.median;
  state.counters["p99_us"] = q.p99;
  return q;
}

// Figures of this run by name.
inline std::map<std::string, double>& RunFigures()
{
  static std::map<std::string, double> figures;
  return figures;
}

// Prints "label: stack / bare = ratio" when both figures were measured.
inline void PrintRatio(const char* label, const std::string& stack, const std::string& bare)
{
  const auto& f = RunFigures();
  const auto s = f.find(stack), b = f.find(bare);
  if (s == f.end() || b == f.end())
    return;
  std::printf("%-44s %10.2f / %10.2f = %6.2fx\n", label, s->second, b->second,
              b->second > 0 ? s->second / b->second : 0.0);
}
