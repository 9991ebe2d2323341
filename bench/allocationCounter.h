// Counts the heap allocations of a benchmark program: include it in the
// one source file of the program. g_allocations is the count so far.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<size_t> g_allocations{0};

// Kept out of line, so the compiler sees no malloc/free pair across them.
__attribute__((noinline)) void* operator new(size_t size)
{
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept
{
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept
{
  std::free(p);
}
