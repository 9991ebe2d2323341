// High-resolution clock of the sound-channel layer, with a start stamp that
// can be set, cleared and tested from any thread.
//
// The counter is CLOCK_MONOTONIC in nanoseconds (frequency 1,000,000,000),
// so it never jumps with the time of day. Two stamps alternate: Start writes
// the one that is not current and only then makes it current, so a reader
// on another thread sees either the old stamp or the new one, never a half
// written value. A timer can be given another counter in nanoseconds (a
// test's clock that it moves by hand); a stamp of 0 stands for "not
// started", so a start at counter 0 is stamped 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

class CMediaTimer {
 public:
  // Reads a counter in nanoseconds; called on any thread.
  using Counter = std::function<uint64_t()>;

  // Over CLOCK_MONOTONIC, or over counter when one is given.
  explicit CMediaTimer(Counter counter = {});
  virtual ~CMediaTimer() = default;
  CMediaTimer(const CMediaTimer&) = delete;
  CMediaTimer& operator=(const CMediaTimer&) = delete;

  /// Counts since an arbitrary fixed point; GetFrequency counts per second.
  uint64_t GetCounter() const;
  uint64_t GetFrequency() const { return m_frequency; }
  int64_t GetMicroseconds() const;

  void Start();
  void Stop();
  bool IsStarted() const;
  /// The current start stamp (0 when not started).
  uint64_t GetStartStamp() const;

 private:
  const Counter m_counter;
  uint64_t m_frequency = 0;
  double m_ticksPerMicrosecond = 1.0;
  std::atomic<uint64_t> m_startStamp[2] = {0, 0};
  std::atomic<int> m_startIndex{0};
};
