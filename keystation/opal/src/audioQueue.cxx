/*
 * Passes 16-bit samples from a writer to a reader through a ring buffer. SetSize must come first,
 * as Read and Write fail without a buffer. Both poll the atomic count without the mutex until
 * enough samples or room exist, then copy under the mutex in up to two pieces.
 */
#include <mediaengine/audioQueue.h>

#include <ptlib/thread.h>

#include <algorithm>
#include <cstring>

namespace {
constexpr int kPollMilliseconds = 2;
constexpr int kMaxSize = 32766;  // the indices and counts are 16-bit values
}  // namespace

CAudioQueue::CAudioQueue(CMediaTimer* timer, int64_t timeoutMicroseconds)
    : m_timer(timer), m_timeout(timeoutMicroseconds)
{}

CAudioQueue::~CAudioQueue()
{
  PWaitAndSignal lock(m_mutex);
  m_buffer.reset();
}

void CAudioQueue::SetSize(int n)
{
  n = std::clamp(n, 0, kMaxSize);
  PWaitAndSignal lock(m_mutex);
  // One slot stays unused: size 320 gives capacity 321, and an empty queue has 321 - 0 - 1 = 320
  // samples of room.
  m_buffer = std::make_unique<int16_t[]>(static_cast<size_t>(n) + 1);
  m_size = n;
  m_readIndex = m_writeIndex = 0;
  m_count.store(0);
  m_capacity.store(n + 1);
}

// Limits the queue within the block SetSize allocated, and drops what it holds.
void CAudioQueue::SetCapacity(int n)
{
  PWaitAndSignal lock(m_mutex);
  n = std::clamp(n, 0, m_size);
  m_readIndex = m_writeIndex = 0;
  m_count.store(0);
  m_capacity.store(n + 1);
}

void CAudioQueue::Clear()
{
  PWaitAndSignal lock(m_mutex);
  m_readIndex = m_writeIndex = 0;
  m_count.store(0);
}

template <class Enough>
bool CAudioQueue::WaitUntil(Enough enough, bool wait) const
{
  if (enough())
    return true;
  // Without waiting or a timer the first check decides. A request larger than the queue can hold
  // runs into the timeout.
  if (!wait || m_timer == nullptr)
    return false;
  const int64_t deadline = m_timer->GetMicroseconds() + m_timeout;
  while (!enough()) {
    if (m_timer->GetMicroseconds() >= deadline)
      return false;
    PThread::Sleep(kPollMilliseconds);
  }
  return true;
}

bool CAudioQueue::Read(int16_t* dst, int n, bool wait)
{
  if (dst == nullptr || n < 0 || m_buffer == nullptr || !WaitUntil([&] { return GetCount() >= n; }, wait)) {
    m_lastReadCount.store(0, std::memory_order_relaxed);
    return false;
  }
  PWaitAndSignal lock(m_mutex);
  const int capacity = m_capacity.load();
  // A Clear between the wait and the lock may leave fewer samples; the last read count then tells
  // how many were copied.
  const int m = std::min(m_count.load(), n);
  // With capacity 321, index 300 and 100 samples, 21 come from the end and 79 from the start, and
  // the index becomes 79.
  const int first = std::min(m, capacity - m_readIndex);
  std::memcpy(dst, m_buffer.get() + m_readIndex, static_cast<size_t>(first) * sizeof(int16_t));
  std::memcpy(dst + first, m_buffer.get(), static_cast<size_t>(m - first) * sizeof(int16_t));
  m_readIndex = (m_readIndex + m) % capacity;
  m_count.fetch_sub(m, std::memory_order_acq_rel);
  m_lastReadCount.store(m, std::memory_order_relaxed);
  return true;
}

bool CAudioQueue::Write(const int16_t* src, int n, bool wait)
{
  auto room = [&] { return GetCapacity() - GetCount() - 1; };
  if (src == nullptr || n < 0 || m_buffer == nullptr || !WaitUntil([&] { return room() >= n; }, wait)) {
    m_lastWriteCount.store(0, std::memory_order_relaxed);
    return false;
  }
  PWaitAndSignal lock(m_mutex);
  const int capacity = m_capacity.load();
  const int m = std::min(capacity - m_count.load() - 1, n);
  const int first = std::min(m, capacity - m_writeIndex);
  std::memcpy(m_buffer.get() + m_writeIndex, src, static_cast<size_t>(first) * sizeof(int16_t));
  std::memcpy(m_buffer.get(), src + first, static_cast<size_t>(m - first) * sizeof(int16_t));
  m_writeIndex = (m_writeIndex + m) % capacity;
  m_count.fetch_add(m, std::memory_order_acq_rel);
  m_lastWriteCount.store(m, std::memory_order_relaxed);
  return true;
}
