// Timers in the PTLib shape.
//
// Every PTimer of the process is served by one timer thread, so callbacks
// run one at a time and never on the thread that started the timer. A timer
// is one-shot (started by the constructor, SetInterval or assignment) or
// repeating (RunContinuous). On expiry the timer calls OnTimeout, which calls
// its notifier with (timer, 0).
//
// Stop may be called from any thread, the timer's own callback included
// (that never deadlocks). From any other thread than the timer thread, Stop
// returns only after a running callback of that timer has finished, so the
// owner may destroy what the callback uses. The destructor stops the timer.
// A callback must therefore not wait for a lock held by a thread that is
// stopping that very timer. A subclass that overrides OnTimeout calls Stop in
// its own destructor, before its members go.
//
// PTimer::Tick() is the monotonic millisecond clock (CLOCK_MONOTONIC).
#pragma once

#include <ptlib/notifier.h>
#include <ptlib/object.h>
#include <ptlib/ptime.h>
#include <ptlib/tsamutex.h>

#include <cstdint>
#include <map>
#include <mutex>

class PTimer : public PObject {
  PCLASSINFO(PTimer, PObject);

 public:
  // With a non-zero interval the timer starts at once, one-shot.
  PTimer(long milliseconds = 0, int seconds = 0, int minutes = 0, int hours = 0, int days = 0);
  explicit PTimer(const PTimeInterval& interval);
  ~PTimer() override;
  PTimer(const PTimer&) = delete;

  // Sets the interval and starts the timer again, keeping its mode
  // (one-shot or repeating). A zero interval stops it.
  PTimer& operator=(DWORD milliseconds);
  PTimer& operator=(const PTimeInterval& interval);
  virtual void SetInterval(PInt64 milliseconds = 0, long seconds = 0, long minutes = 0, long hours = 0, int days = 0);

  // Starts the timer repeating with the given period.
  void RunContinuous(const PTimeInterval& period);
  // Starts the timer one-shot with the given interval.
  void RunOnce(const PTimeInterval& interval);
  // Starts again with the current interval and mode.
  void Reset();
  // Stops the timer; see the class comment for when it waits.
  void Stop(bool wait = true);
  bool IsRunning() const;
  bool IsRepeating() const;

  PTimeInterval GetResetTime() const;
  // Time left until the next expiry (0 when not running).
  PTimeInterval GetRemaining() const;

  void SetNotifier(const PNotifier& notifier);
  PNotifier GetNotifier() const;

  // Called on the timer thread at expiry; calls the notifier with (*this, 0).
  virtual void OnTimeout();

  // Monotonic milliseconds since an arbitrary start (CLOCK_MONOTONIC).
  static PTimeInterval Tick();

  // Internal: the process-wide timer list and thread.
  class Manager;

 private:
  friend class Manager;
  void Start(const PTimeInterval& interval, bool oneShot);

  Manager& m_manager;
  // Guarded by the manager's mutex:
  PTimeInterval m_resetTime;
  bool m_oneShot = true;
  bool m_running = false;
  bool m_queued = false;
  PInt64 m_due = 0;  // monotonic microseconds
  std::multimap<PInt64, PTimer*>::iterator m_position;

  mutable TsaMutex m_notifierMutex;
  PNotifier m_notifier TSA_GUARDED_BY(m_notifierMutex);
};
