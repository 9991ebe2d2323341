// The echo's queue of received audio payloads: each payload is handed out
// once it has been held for the hold time since its arrival, and no sooner
// than nine tenths of the spacing (the packet time) after the payload
// before it, so a burst goes back out at about the pace it was meant to
// have; a payload is never held more than one spacing beyond the hold, and
// the backlog a burst leaves drains again. The queue keeps at most
// kMaxFrames payloads: a payload beyond that drops the oldest one.
//
// Threads: Push on the receiving thread, Pop on the sending one, Close from
// any; Close wakes a waiting Pop.
#pragma once

#include <ptlib/tsamutex.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace peers {

class HeldFrameQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxFrames = 50;

  HeldFrameQueue(Clock::duration hold, Clock::duration spacing) : m_hold(hold), m_spacing(spacing) {}

  // Queues a copy of the payload that arrived at the given time; returns
  // the time it is due.
  Clock::time_point Push(const uint8_t* data, size_t size, Clock::time_point arrival);
  // Waits until the oldest payload is due and takes it; false once the
  // queue is closed.
  bool Pop(std::vector<uint8_t>& payload);
  // Ends every wait; later pushes are dropped and pops fail.
  void Close();

  size_t Size() const;
  // Payloads dropped because the queue was full.
  size_t Dropped() const;

 private:
  struct Frame {
    Clock::time_point due;
    std::vector<uint8_t> payload;
  };
  const Clock::duration m_hold;
  const Clock::duration m_spacing;
  mutable TsaMutex m_lock;
  std::condition_variable m_changed;
  std::deque<Frame> m_frames TSA_GUARDED_BY(m_lock);
  // When the last payload was due; before the first, the earliest time the
  // clock has (its zero is the machine's start: an arrival may lie before it).
  Clock::time_point m_lastDue TSA_GUARDED_BY(m_lock) = Clock::time_point::min();
  size_t m_dropped TSA_GUARDED_BY(m_lock) = 0;
  bool m_closed TSA_GUARDED_BY(m_lock) = false;
};

}  // namespace peers
