// Events and counting semaphores in the PTLib shape.
//
// PSyncPoint is a binary auto-reset event: Signal leaves one pending wake-up
// that the next Wait takes (whether that Wait is already blocked or comes
// later); signals given while one is pending fold into that one.
// PSemaphore counts: each Signal adds one up to the maximum, each Wait takes one.
#pragma once

#include <ptlib/mutex.h>
#include <ptlib/ptime.h>
#include <ptlib/tsamutex.h>

#include <condition_variable>
#include <mutex>

class PSemaphore : public PSync {
  PCLASSINFO(PSemaphore, PSync);

 public:
  PSemaphore(unsigned initial, unsigned maximum);
  // A copy starts with the original's initial count and maximum.
  PSemaphore(const PSemaphore& other);
  PSemaphore& operator=(const PSemaphore&) = delete;
  ~PSemaphore() override = default;

  void Wait() override;
  bool Wait(const PTimeInterval& timeout) override;
  void Signal() override;
  // True when a Wait would block now.
  bool WillBlock() const;

  unsigned GetInitialVal() const { return m_initial; }
  unsigned GetMaxCountVal() const { return m_maximum; }

 protected:
  mutable TsaMutex m_mutex;
  std::condition_variable m_available;
  unsigned m_count TSA_GUARDED_BY(m_mutex);
  unsigned m_initial;
  unsigned m_maximum;
};

class PSyncPoint : public PSemaphore {
  PCLASSINFO(PSyncPoint, PSemaphore);

 public:
  PSyncPoint() : PSemaphore(0, 1) {}
  PSyncPoint(const PSyncPoint&) : PSemaphore(0, 1) {}
  PSyncPoint& operator=(const PSyncPoint&) = delete;
  // True when a signal is pending (a Wait would return at once).
  bool IsSignalled() const { return !WillBlock(); }
};
