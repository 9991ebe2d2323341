// A timer whose callback has taken a lock that a test's sender then holds
// while it sends: the ThreadSanitizer pass has seen the order (timer pass,
// sender's lock) and reports a lock cycle if code reached under the
// sender's lock waits for a running timer callback.
#pragma once

#include <basekit/fcTimer.h>
#include <ptlib/tsamutex.h>
#include <testsupport/waitFor.h>

#include <atomic>

namespace testsupport {

class LockTakingTimer {
 public:
  LockTakingTimer()
  {
    m_timer.SetNotifier(PNotifier([this](PObject&, INT) {
      TsaLockGuard lock(senders);
      ++m_fired;
    }));
    m_timer = PTimeInterval(1);
  }
  ~LockTakingTimer() { m_timer.Stop(); }
  LockTakingTimer(const LockTakingTimer&) = delete;
  LockTakingTimer& operator=(const LockTakingTimer&) = delete;

  // True once the callback has run with the lock.
  bool Fired()
  {
    return WaitFor([this] { return m_fired.load() == 1; });
  }

  TsaMutex senders;  // the sender's own lock

 private:
  std::atomic<int> m_fired{0};
  FCTimer m_timer{0L};
};

}  // namespace testsupport
