/*
 * Implements a counting semaphore with a mutex and a condition variable. Waiting takes one from
 * the count, sleeping while it is zero; signalling adds one and wakes one waiter. The count stays
 * between 0 and the maximum, and a signal at the maximum is dropped.
 */
#include <ptlib/syncpoint.h>
#include <ptlib/tsamutex.h>

#include <chrono>

PSemaphore::PSemaphore(unsigned initial, unsigned maximum) : m_count(initial), m_initial(initial), m_maximum(maximum)
{
  PAssert(maximum > 0, PInvalidParameter);
  if (m_maximum == 0)
    m_maximum = 1;
  if (m_count > m_maximum)
    m_count = m_maximum;
}

// The copy starts from the other's initial count, not its current one, and shares no waiters with
// it.
PSemaphore::PSemaphore(const PSemaphore& other)
    : PSync(), m_count(other.m_initial), m_initial(other.m_initial), m_maximum(other.m_maximum)
{}

void PSemaphore::Wait()
{
  TsaUniqueLock<TsaMutex> lock(m_mutex);
  m_available.wait(lock, [this]() TSA_REQUIRES(m_mutex) { return m_count > 0; });
  --m_count;
}

bool PSemaphore::Wait(const PTimeInterval& timeout)
{
  TsaUniqueLock<TsaMutex> lock(m_mutex);
  if (m_count == 0) {
    // A zero or negative timeout only tries once.
    if (timeout <= 0)
      return false;
    // Anything beyond about 30 years is a wait without end.
    const PInt64 kForever = (PInt64)1000 * 86400 * 365 * 30;
    // The limit is 946,080,000,000 ms; adding far larger values to the clock could overflow the
    // deadline.
    if (timeout.GetMilliSeconds() >= kForever) {
      m_available.wait(lock, [this]() TSA_REQUIRES(m_mutex) { return m_count > 0; });
    } else {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout.GetMilliSeconds());
      if (!m_available.wait_until(lock, deadline, [this]() TSA_REQUIRES(m_mutex) { return m_count > 0; }))
        return false;
    }
  }
  --m_count;
  return true;
}

void PSemaphore::Signal()
{
  TsaLockGuard lock(m_mutex);
  if (m_count < m_maximum) {
    ++m_count;
    m_available.notify_one();
  }
}

bool PSemaphore::WillBlock() const
{
  TsaLockGuard lock(m_mutex);
  return m_count == 0;
}
