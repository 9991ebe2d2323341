// The process-wide stamp of the user's last input.
#include <gui/InputClock.h>

#include <atomic>
#include <ctime>

namespace {
std::atomic<uint64_t> g_lastInputMs{0};
}  // namespace

namespace PanelInputClock {

uint64_t NowMs()
{
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000U + static_cast<uint64_t>(now.tv_nsec) / 1000000U;
}

void Touch()
{
  g_lastInputMs.store(NowMs());
}

uint64_t LastInputMs()
{
  return g_lastInputMs.load();
}

void SetLastInputMs(uint64_t ms)
{
  g_lastInputMs.store(ms);
}

}  // namespace PanelInputClock
