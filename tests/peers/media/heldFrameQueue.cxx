#include <peers/heldFrameQueue.h>

#include <algorithm>

namespace peers {

HeldFrameQueue::Clock::time_point HeldFrameQueue::Push(const uint8_t* data, size_t size, Clock::time_point arrival)
{
  TsaLockGuard lock(m_lock);
  if (m_closed)
    return arrival;
  // Paced at nine tenths of the spacing, so a backlog left by a burst
  // drains, and never held more than one spacing beyond the hold.
  const Clock::time_point held = arrival + m_hold;
  const Clock::time_point due = std::clamp(m_lastDue + m_spacing * 9 / 10, held, held + m_spacing);
  m_lastDue = due;
  if (m_frames.size() >= kMaxFrames) {
    m_frames.pop_front();
    ++m_dropped;
  }
  m_frames.push_back(Frame{due, std::vector<uint8_t>(data, data + (data != nullptr ? size : 0))});
  m_changed.notify_all();
  return due;
}

bool HeldFrameQueue::Pop(std::vector<uint8_t>& payload)
{
  TsaUniqueLock lock(m_lock);
  for (;;) {
    if (m_closed)
      return false;
    if (m_frames.empty()) {
      m_changed.wait(lock);
      continue;
    }
    const Clock::time_point due = m_frames.front().due;
    if (Clock::now() < due) {
      // A push may drop the front meanwhile: look again after the wait.
      m_changed.wait_until(lock, due);
      continue;
    }
    payload = std::move(m_frames.front().payload);
    m_frames.pop_front();
    return true;
  }
}

void HeldFrameQueue::Close()
{
  TsaLockGuard lock(m_lock);
  m_closed = true;
  m_frames.clear();
  m_changed.notify_all();
}

size_t HeldFrameQueue::Size() const
{
  TsaLockGuard lock(m_lock);
  return m_frames.size();
}

size_t HeldFrameQueue::Dropped() const
{
  TsaLockGuard lock(m_lock);
  return m_dropped;
}

}  // namespace peers
