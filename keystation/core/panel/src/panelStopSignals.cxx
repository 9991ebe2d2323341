// What the panel program does with its stop signals.
#include <keystation/panel/panelStopSignals.h>

#include <basekit/fcLogger.h>

#include <utility>

// Turns a stop signal into an orderly close through the callback that Attach stores and Detach
// removes. Take ends the process at once while the phase is still Starting, calls the callback
// while one is set, and otherwise just logs. One lock guards callback and phase.
void CPanelStopSignals::Attach(Close close)
{
  TsaLockGuard hold(m_lock);
  m_close = std::move(close);
  m_phase = Phase::Running;
}

void CPanelStopSignals::Detach()
{
  TsaLockGuard hold(m_lock);
  m_close = nullptr;
  m_phase = Phase::Ending;
}

namespace {
const PlatformOS::StopSignalEnd kEnd("keystation", "[PelmarinProcess]");
}

void CPanelStopSignals::Take(const PlatformOS::StopSignal& taken)
{
  if (!kEnd.IsFirstStop(taken))
    return;
  const char* name = PlatformOS::StopSignalName(taken.signal);
  Phase phase;
  bool closes = false;
  {
    // Calling m_close under the lock makes Detach wait until a close in progress has returned.
    TsaLockGuard hold(m_lock);
    phase = m_phase;
    if (m_close)
      closes = m_close();
  }
  if (phase == Phase::Starting)
    kEnd.EndAtOnce(taken, "before the start completed");
  if (closes) {
    m_closing.store(taken.signal);
    FCLOG(2, "[PelmarinProcess]signal " << name << ": the interface closes as at quit, and the program ends");
  } else {
    FCLOG(2, "[PelmarinProcess]signal " << name << " after the interface has ended; the end goes on");
  }
}
