// bench-link: basekit
// FCSearchList lookup and in-order walk against std::map.
#include <basekit/fcSearchList.h>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

// The fixed seed makes every call with the same n return the same sequence, so the list and the
// map are measured on identical keys in the same order. The values are random, not made distinct,
// so the callers have to cope with repeats.
std::vector<uint32_t> Keys(size_t n)
{
  std::mt19937 rng(42);
  std::vector<uint32_t> keys(n);
  for (auto& k : keys)
    k = rng();
  return keys;
}

void BM_SearchListFind(benchmark::State& state)
{
  auto keys = Keys(static_cast<size_t>(state.range(0)));
  FCSearchList list;
  list.Create(1);
  for (uint32_t k : keys) {
    FCItem* item = new FCItem(k);
    // A null result means the list took the item, and this function no longer deletes it.
    if (list.Insert(item) != nullptr)
      delete item;  // a repeated key
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.Find(keys[i]));
    // The wrap is a compare, not a modulo, which keeps a division out of the timed loop. Lookups
    // follow insertion order and always use a key that was offered to the list: with 1000 keys,
    // iteration 1001 looks up keys[0] again.
    if (++i == keys.size())
      i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StdMapFind(benchmark::State& state)
{
  auto keys = Keys(static_cast<size_t>(state.range(0)));
  std::map<uint32_t, FCItem*> map;
  // The vector owns the items, and the map only points at them. For a repeated key emplace keeps
  // the first entry; the second item stays unreferenced by the map but is still freed with the
  // vector.
  std::vector<std::unique_ptr<FCItem>> items;
  for (uint32_t k : keys) {
    items.emplace_back(new FCItem(k));
    map.emplace(k, items.back().get());
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(keys[i]));
    if (++i == keys.size())
      i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SearchListWalk(benchmark::State& state)
{
  auto keys = Keys(static_cast<size_t>(state.range(0)));
  FCSearchList list;
  list.Create(1);
  for (uint32_t k : keys) {
    FCItem* item = new FCItem(k);
    if (list.Insert(item) != nullptr)
      delete item;
  }
  for (auto _ : state) {
    uint64_t sum = 0;
    // FindNextItem takes no position, so the walk's place is not held in this loop.
    for (FCItem* item = list.FindFirstItem(); item != nullptr; item = list.FindNextItem())
      sum += item->m_id;
    benchmark::DoNotOptimize(sum);
  }
  // Scaled by the list's own size, not by keys.size(), because repeated keys were not kept.
  state.SetItemsProcessed(state.iterations() * list.GetSize());
}

void BM_StdMapWalk(benchmark::State& state)
{
  auto keys = Keys(static_cast<size_t>(state.range(0)));
  std::map<uint32_t, int> map;
  for (uint32_t k : keys)
    map.emplace(k, 0);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& entry : map)
      sum += entry.first;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(map.size()));
}

}  // namespace

BENCHMARK(BM_SearchListFind)->Arg(1000)->Arg(100000);
BENCHMARK(BM_StdMapFind)->Arg(1000)->Arg(100000);
BENCHMARK(BM_SearchListWalk)->Arg(1000)->Arg(100000);
BENCHMARK(BM_StdMapWalk)->Arg(1000)->Arg(100000);

BENCHMARK_MAIN();
