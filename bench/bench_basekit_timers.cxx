// bench-link: basekit
// Dispatch cost of the timer list on the scheduler with 10,000 timers: one
// pass that fires every due one-shot timer, and a steady state of repeating
// timers. The scheduler clock is a counter the benchmark advances.
#include <basekit/fcTimer.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <random>
#include <vector>

namespace {

std::atomic<uint64_t> g_now{1000000000ull};
uint64_t FakeNow()
{
  return g_now.load(std::memory_order_relaxed);
}

struct Setup {
  Setup()
  {
    FCClock::SetSource(&FakeNow);
    FCTimerThread::Instance();
    FCScheduler::Instance().RunOnce();
  }
};

void BM_OneShotFireAll(benchmark::State& state)
{
  static Setup setup;
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(1);
  std::uniform_int_distribution<long> ms(1, 1000);
  int64_t fired = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<FCTimer>> timers;
    timers.reserve(static_cast<size_t>(n));
    PNotifier count([&fired](PObject&, INT) { ++fired; });
    for (int i = 0; i < n; ++i) {
      timers.emplace_back(new FCTimer);
      timers.back()->SetNotifier(count);
      *timers.back() = static_cast<unsigned long>(ms(rng));
    }
    g_now.fetch_add(2000000);  // all due
    state.ResumeTiming();
    FCScheduler::Instance().RunOnce();  // one pass fires every one-shot timer
    FCScheduler::Instance().RunOnce();
  }
  state.SetItemsProcessed(fired);
  state.counters["per_timer"] =
      benchmark::Counter(static_cast<double>(fired), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OneShotFireAll)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_RepeatingTick(benchmark::State& state)
{
  static Setup setup;
  const int n = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<FCTimer>> timers;
  int64_t fired = 0;
  PNotifier count([&fired](PObject&, INT) { ++fired; });
  std::mt19937 rng(2);
  std::uniform_int_distribution<long> ms(8, 200);
  for (int i = 0; i < n; ++i) {
    timers.emplace_back(new FCTimer);
    timers.back()->SetNotifier(count);
    timers.back()->RunContinuous(PTimeInterval(ms(rng)));
  }
  for (auto _ : state) {
    g_now.fetch_add(8000);  // one 8 ms tick
    FCScheduler::Instance().RunOnce();
    // A pass stops at the first repeating timer it fired; the activation
    // flag brings the rest in the following passes of the same tick.
    for (int i = 0; i < n && FCTimerThread::Instance().IsDue(); ++i)
      FCScheduler::Instance().RunOnce();
  }
  state.SetItemsProcessed(fired);
  state.counters["per_timer"] =
      benchmark::Counter(static_cast<double>(fired), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  timers.clear();
}
BENCHMARK(BM_RepeatingTick)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_StartStop(benchmark::State& state)
{
  static Setup setup;
  const int n = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<FCTimer>> timers;
  for (int i = 0; i < n; ++i)
    timers.emplace_back(new FCTimer);
  for (auto _ : state) {
    for (auto& t : timers)
      *t = 500ul;
    for (auto& t : timers)
      t->Stop();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StartStop)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
