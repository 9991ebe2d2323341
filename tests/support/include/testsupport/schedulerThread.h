// The foundation scheduler on a thread of its own, for tests whose timers
// (FCTimer) must fire.
#pragma once

#include <basekit/fcScheduler.h>
#include <basekit/fcTimer.h>

#include <thread>

namespace testsupport {

class SchedulerThread {
 public:
  SchedulerThread()
  {
    FCScheduler::Instance().SetSchedulerIntervalInMs(1);
    FCTimerThread::Instance();
    thread = std::thread([] { FCScheduler::Instance().Run(); });
  }
  ~SchedulerThread()
  {
    FCScheduler::Instance().Terminate();
    thread.join();
  }

  // One scheduler for the whole test program: it cannot be restarted.
  static void EnsureRunning() { static SchedulerThread scheduler; }

 private:
  std::thread thread;
};

}  // namespace testsupport
