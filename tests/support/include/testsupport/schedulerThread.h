// The foundation scheduler on a thread of its own, for tests whose timers
// (FCTimer) must fire.
#pragma once

#include <basekit/fcLogger.h>
#include <basekit/fcScheduler.h>
#include <basekit/fcThrowable.h>
#include <basekit/fcTimer.h>

#include <ptlib/trace.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace testsupport {

// A dialog that discards what is written to it.
class DiscardingDialog : public FCThrowableDialog {
 public:
  operator std::ostream&() override { return FCNullStream(); }
};

// With KS_TRACE_ALL=1 in the environment every log facility (the logger
// with its writer thread, the PTLib-style trace, the basekit trace) runs at
// its highest level into sinks that discard the text: every log site's
// arguments are evaluated while the tests run (CI runs the call tests once
// this way under ThreadSanitizer). Once per process; nothing otherwise.
inline void TraceEverythingWhenAsked()
{
  static const bool asked = [] {
    const char* value = std::getenv("KS_TRACE_ALL");
    if (value == nullptr || std::string(value) != "1")
      return false;
    static auto* factory = new FCThrowableDialogFactory<DiscardingDialog>;  // the current factory
    factory->MakeCurrent();
    static std::ostream* discard = new std::ostream(nullptr);
    PTrace::SetStream(discard);
    PTrace::SetLevel(0xFFFFu);
    FCTrace::Instance().Init(0xFFFFu);
    FCLogger& logger = FCLogger::Instance(0);
    logger.SetLevel(0xFFFFFFFFu);
    logger.SetWriterPeriods(1, 0);
    logger.SetThreaded();
    logger.Start();
    return true;
  }();
  (void)asked;
}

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
  static void EnsureRunning()
  {
    TraceEverythingWhenAsked();
    static SchedulerThread scheduler;
  }

 private:
  std::thread thread;
};

}  // namespace testsupport
