// Message queue of byte blocks.
#include <basekit/fcMsgQ.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <cstring>

FCMsgQImpl::~FCMsgQImpl()
{
  Close();
}

int FCMsgQImpl::Create(int)
{
  // Blocks already queued are kept when Create is called on an open queue; after Close the queue
  // starts empty.
  TsaLockGuard guard(m_lock);
  m_open = 1;
  return 1;
}

int FCMsgQImpl::Send(const void* data, int length, int)
{
  // A zero-length block is valid, even with null data, and takes a place in the queue like any
  // other.
  if (length < 0 || (data == nullptr && length > 0))
    return -1;
  {
    TsaLockGuard guard(m_lock);
    if (!m_open)
      return -1;
    if (m_queue.size() >= static_cast<size_t>(kMaxMessages))
      return -1;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    m_queue.emplace_back(bytes, bytes + length);
  }
  m_arrived.notify_one();
  return 1;
}

int FCMsgQImpl::Receive(void* buffer, int size, const std::chrono::steady_clock::time_point* deadline)
{
  TsaUniqueLock<TsaMutex> lock(m_lock);
  for (;;) {
    if (!m_open)
      return -1;
    if (!m_queue.empty()) {
      std::vector<unsigned char> message = std::move(m_queue.front());
      m_queue.pop_front();
      // The block has left the queue, so it can be copied without holding up other threads.
      lock.unlock();
      // A block longer than the buffer is cut: 10 bytes received into a size of 4 deliver 4, and
      // the rest is dropped.
      size_t n = std::min(message.size(), static_cast<size_t>(size < 0 ? 0 : size));
      if (n > 0)
        std::memcpy(buffer, message.data(), n);
      return 0;
    }
    if (deadline == nullptr) {
      m_arrived.wait(lock);
    } else if (m_arrived.wait_until(lock, *deadline) == std::cv_status::timeout) {
      // A block that arrived just as the time ran out is still delivered by the next round of the
      // loop.
      if (!m_open || m_queue.empty())
        return -1;
    }
  }
}

int FCMsgQImpl::Recv(void* buffer, int size, int, const struct timeval* timeout)
{
  if (timeout == nullptr)
    return Receive(buffer, size, nullptr);
  // The time-out counts whole milliseconds: a remainder below one
  // millisecond is dropped.
  long long ms = (static_cast<long long>(timeout->tv_sec) * 1000000 + timeout->tv_usec) / 1000;
  // A negative time-out acts like zero, which polls the queue.
  if (ms < 0)
    ms = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  return Receive(buffer, size, &deadline);
}

int FCMsgQImpl::RecvWait(void* buffer, int size, int)
{
  return Receive(buffer, size, nullptr);
}

int FCMsgQImpl::Close()
{
  {
    TsaLockGuard guard(m_lock);
    m_queue.clear();
    m_open = 0;
  }
  // Every blocked receiver has to wake to see m_open at 0 and return -1.
  m_arrived.notify_all();
  return 1;
}

int FCMsgQImpl::GetCount()
{
  TsaLockGuard guard(m_lock);
  return static_cast<int>(m_queue.size());
}
