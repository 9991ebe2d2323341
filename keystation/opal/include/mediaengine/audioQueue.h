// A bounded ring of 16-bit samples between one producer and one consumer
// thread (a device thread and a channel user). Reads and writes move up to
// the requested number of samples; with wait they poll every 2 ms until
// enough samples (or room) are there or the queue's time-out has passed.
// A write never overwrites queued samples and a read never returns samples
// that were not written: what to drop when a queue is full is the caller's
// decision.
#pragma once

#include <mediaengine/mediaTimer.h>

#include <ptlib/mutex.h>
#include <ptlib/object.h>

#include <atomic>
#include <cstdint>
#include <memory>

class CAudioQueue : public PObject {
  PCLASSINFO(CAudioQueue, PObject);

 public:
  /// timer: the owner's clock (not owned); timeout: how long a waiting Read
  /// or Write may wait, in microseconds.
  CAudioQueue(CMediaTimer* timer, int64_t timeoutMicroseconds);
  ~CAudioQueue() override;

  /// Allocates room for n samples. Called once by the owner, before use;
  /// n is at most 32766.
  void SetSize(int n);
  /// Limits the queue to n samples (at most the size) and empties it.
  void SetCapacity(int n);
  void Clear();

  /// Removes up to n samples into dst: false (nothing moved) while fewer
  /// than n are queued, at once without wait, after the time-out with wait.
  bool Read(int16_t* dst, int n, bool wait);
  /// Appends up to n samples: false (nothing moved) while there is no room
  /// for n, at once without wait, after the time-out with wait.
  bool Write(const int16_t* src, int n, bool wait);

  /// Reads without the lock, for pacing.
  int GetCount() const { return m_count.load(std::memory_order_acquire); }
  /// One more than the samples the queue can hold.
  int GetCapacity() const { return m_capacity.load(std::memory_order_acquire); }
  int GetLastReadCount() const { return m_lastReadCount.load(std::memory_order_relaxed); }
  int GetLastWriteCount() const { return m_lastWriteCount.load(std::memory_order_relaxed); }

 private:
  /// Polls every 2 ms until enough() holds or the deadline passes.
  template <class Enough>
  bool WaitUntil(Enough enough, bool wait) const;

  std::unique_ptr<int16_t[]> m_buffer;
  int m_size = 0;
  int m_writeIndex = 0;
  int m_readIndex = 0;
  std::atomic<int> m_count{0};
  std::atomic<int> m_capacity{0};
  std::atomic<int> m_lastReadCount{0};
  std::atomic<int> m_lastWriteCount{0};
  PMutex m_mutex;
  CMediaTimer* m_timer;
  int64_t m_timeout;
};
