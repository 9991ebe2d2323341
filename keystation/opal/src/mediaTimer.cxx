#include <mediaengine/mediaTimer.h>

#include <ctime>
#include <utility>

namespace {
constexpr uint64_t kNanosecondsPerSecond = 1000000000u;
}  // namespace

CMediaTimer::CMediaTimer(Counter counter) : m_counter(std::move(counter))
{
  if (m_counter) {
    m_frequency = kNanosecondsPerSecond;
    m_ticksPerMicrosecond = 1000.0;
    return;
  }
  timespec resolution{};
  if (clock_getres(CLOCK_MONOTONIC, &resolution) == 0) {
    m_frequency = kNanosecondsPerSecond;
    m_ticksPerMicrosecond = static_cast<double>(m_frequency) / 1000000.0;
  }
}

uint64_t CMediaTimer::GetCounter() const
{
  if (m_counter)
    return m_counter();
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
    return 0;
  const uint64_t ns = static_cast<uint64_t>(now.tv_sec) * kNanosecondsPerSecond + static_cast<uint64_t>(now.tv_nsec);
  // Without a usable clock resolution the counter is read in microseconds.
  return m_frequency != 0 ? ns : ns / 1000u;
}

int64_t CMediaTimer::GetMicroseconds() const
{
  return static_cast<int64_t>(static_cast<double>(GetCounter()) / m_ticksPerMicrosecond);
}

void CMediaTimer::Start()
{
  const int current = m_startIndex.load(std::memory_order_acquire);
  const int next = 1 - current;
  const uint64_t stamp = GetCounter();
  m_startStamp[next].store(stamp != 0 ? stamp : 1, std::memory_order_release);
  m_startIndex.store(next, std::memory_order_release);
  m_startStamp[current].store(0, std::memory_order_release);
}

void CMediaTimer::Stop()
{
  const int current = m_startIndex.load(std::memory_order_acquire);
  const int next = 1 - current;
  m_startIndex.store(next, std::memory_order_release);
  m_startStamp[current].store(0, std::memory_order_release);
}

uint64_t CMediaTimer::GetStartStamp() const
{
  return m_startStamp[m_startIndex.load(std::memory_order_acquire)].load(std::memory_order_acquire);
}

bool CMediaTimer::IsStarted() const
{
  return GetStartStamp() != 0;
}
