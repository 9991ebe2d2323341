// A first-in first-out list of owned objects with the lock that guards it.
// Objects leave it either handed over (Pop) or to be worked on (TakeToWork):
// an object taken to work still counts in Size until Done is called (or the
// list is cleared), so a size limit covers the object in hand. One thread
// takes objects to work, one at a time.
#pragma once

#include <ptlib/tsamutex.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

template <class T>
class OwnedQueue {
 public:
  OwnedQueue() = default;
  OwnedQueue(const OwnedQueue&) = delete;
  OwnedQueue& operator=(const OwnedQueue&) = delete;

  // Appends the object; refused (and the object freed) when the list holds
  // more than maxBefore objects already.
  bool Push(std::unique_ptr<T> object, size_t maxBefore = static_cast<size_t>(-1))
  {
    std::unique_ptr<T> refused;
    {
      TsaLockGuard lock(m_lock);
      if (m_objects.size() + m_inWork > maxBefore) {
        refused = std::move(object);
        return false;
      }
      m_objects.push_back(std::move(object));
    }
    return true;
  }
  // The oldest object, handed over; null when there is none.
  std::unique_ptr<T> Pop()
  {
    TsaLockGuard lock(m_lock);
    return PopLocked();
  }
  // The oldest object, counted until Done; null when there is none.
  std::unique_ptr<T> TakeToWork()
  {
    TsaLockGuard lock(m_lock);
    std::unique_ptr<T> object = PopLocked();
    if (object != nullptr)
      ++m_inWork;
    return object;
  }
  void Done()
  {
    TsaLockGuard lock(m_lock);
    if (m_inWork > 0)
      --m_inWork;
  }
  // Frees every waiting object (outside the lock) and stops counting the
  // one in work.
  void Clear()
  {
    std::deque<std::unique_ptr<T>> gone;
    {
      TsaLockGuard lock(m_lock);
      gone.swap(m_objects);
      m_inWork = 0;
    }
  }
  size_t Size() const
  {
    TsaLockGuard lock(m_lock);
    return m_objects.size() + m_inWork;
  }

 private:
  std::unique_ptr<T> PopLocked() TSA_REQUIRES(m_lock)
  {
    if (m_objects.empty())
      return nullptr;
    std::unique_ptr<T> object = std::move(m_objects.front());
    m_objects.pop_front();
    return object;
  }

  mutable TsaMutex m_lock;
  std::deque<std::unique_ptr<T>> m_objects TSA_GUARDED_BY(m_lock);
  size_t m_inWork TSA_GUARDED_BY(m_lock) = 0;
};
