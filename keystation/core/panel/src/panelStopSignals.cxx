// What the panel program does with its stop signals.
#include <keystation/panel/panelStopSignals.h>

#include <basekit/fcLogger.h>

#include <utility>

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

void CPanelStopSignals::Take(const PlatformOS::StopSignal& taken)
{
  const char* name = PlatformOS::StopSignalName(taken.signal);
  using Arrival = PlatformOS::StopSignal::Arrival;
  if (taken.arrival == Arrival::Again)
    EndAtOnce(taken.signal,
              std::string(name) + " again, " + std::to_string(taken.sinceFirst.count()) + " ms after the first");
  if (taken.arrival == Arrival::SameEvent) {
    FCLOG(4,
          "[PelmarinProcess]signal " << name << " " << taken.sinceFirst.count()
                                     << " ms after the first stop signal, taken as the same stop");
    return;
  }
  Phase phase;
  bool closes = false;
  {
    TsaLockGuard hold(m_lock);
    phase = m_phase;
    if (m_close)
      closes = m_close();
  }
  if (phase == Phase::Starting)
    EndAtOnce(taken.signal, std::string(name) + " before the start completed");
  if (closes) {
    m_closing.store(taken.signal);
    FCLOG(2, "[PelmarinProcess]signal " << name << ": the interface closes as at quit, and the program ends");
  } else {
    FCLOG(2, "[PelmarinProcess]signal " << name << " after the interface has ended; the end goes on");
  }
}

void CPanelStopSignals::EndAtOnce(int signal, const std::string& why)
{
  FCEndAtOnce(128 + signal, "keystation ending at once: signal " + why);
}
