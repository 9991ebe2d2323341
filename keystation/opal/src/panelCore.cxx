#include <mediaengine/panelCore.h>

#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>

#include <ptlib/tsamutex.h>

#include <condition_variable>
#include <map>

namespace {
IPanelCore g_loggingCore;

// The reports in progress inside each core, by core. A withdrawn core keeps
// its entry until its last report has returned.
using ReportCounts = std::map<const IPanelCore*, int>;

// The installed core and the reports inside the cores. Never destroyed:
// engine threads that end with the process may still report.
struct Slot {
  TsaMutex lock;
  std::condition_variable left;  // a report inside a core returned
  IPanelCore* core TSA_GUARDED_BY(lock) = nullptr;
  // Reports in progress inside the installed core and inside the ones
  // withdrawn (which no new report enters).
  ReportCounts inside TSA_GUARDED_BY(lock);
};

Slot& Shared()
{
  static Slot* const installed = new Slot;
  return *installed;
}

// Of the reports counted in Slot::inside, those of this thread.
thread_local ReportCounts t_inside;

int CountOf(const ReportCounts& counts, const IPanelCore* core)
{
  const auto it = counts.find(core);
  return it == counts.end() ? 0 : it->second;
}

void Count(ReportCounts& counts, const IPanelCore* core, int step)
{
  if ((counts[core] += step) == 0)
    counts.erase(core);
}

// Waits (lock held) until only this thread's own reports are left inside
// core. Reports entering other cores meanwhile are not waited for.
void WaitForReportsToLeave(Slot& installed, TsaUniqueLock<TsaMutex>& lock, const IPanelCore* core)
    TSA_REQUIRES(installed.lock)
{
  installed.left.wait(
      lock, [&]() TSA_REQUIRES(installed.lock) { return CountOf(installed.inside, core) == CountOf(t_inside, core); });
}
}  // namespace

void IPanelCore::AudioDetectionNotify(int flag)
{
  FCLOG(4, "[PCSS][Sound] AudioDetectionNotify(" << flag << "): no panel core to tell");
}

void IPanelCore::SetCallEstablished(const PString& token, const PString& partyA, const PString& partyB)
{
  FCLOG(4,
        "[OPALMGR] SetCallEstablished(" << token << ", " << FCRedact(partyA.View()) << ", " << FCRedact(partyB.View())
                                        << "): no panel core to tell");
}

void IPanelCore::SetCallCleared(const PString& token, int reason)
{
  FCLOG(4, "[OPALMGR] SetCallCleared(" << token << ", " << reason << "): no panel core to tell");
}

void IPanelCore::SetDisconnecting(const PString& token)
{
  FCLOG(4, "[OPALMGR] SetDisconnecting(" << token << "): no panel core to tell");
}

void IPanelCore::ReportErrorToUI(int error, int code, const PString& text)
{
  FCLOG(2,
        "[OPALMGR] ReportErrorToUI(" << error << ", " << code << ", " << FCRedact(text.View())
                                     << "): no panel core to tell");
}

void IPanelCore::AudioDeviceIssue(int code, int loginCheck)
{
  FCLOG(4, "[OPALMGR] AudioDeviceIssue(" << code << ", " << loginCheck << "): no panel core to tell");
}

void IPanelCore::Install(IPanelCore* core)
{
  Slot& installed = Shared();
  TsaUniqueLock lock(installed.lock);
  IPanelCore* const previous = installed.core;
  if (previous == core)
    return;
  // The new core takes the reports from now on, so a core installed by
  // another thread while this one waits is withdrawn by that thread.
  installed.core = core;
  if (previous != nullptr)
    WaitForReportsToLeave(installed, lock, previous);
}

void IPanelCore::Withdraw(IPanelCore* core)
{
  Slot& installed = Shared();
  TsaUniqueLock lock(installed.lock);
  if (core == nullptr)
    return;
  if (installed.core == core)
    installed.core = nullptr;
  WaitForReportsToLeave(installed, lock, core);
}

IPanelCore::Report IPanelCore::Current()
{
  return Report();
}

int IPanelCore::ReportsInProgress()
{
  Slot& installed = Shared();
  TsaLockGuard guard(installed.lock);
  int reports = 0;
  for (const auto& entry : installed.inside)
    reports += entry.second;
  return reports;
}

IPanelCore::Report::Report() : m_core(&g_loggingCore), m_counted(false)
{
  Slot& installed = Shared();
  TsaLockGuard guard(installed.lock);
  if (installed.core == nullptr)
    return;
  m_core = installed.core;
  m_counted = true;
  Count(installed.inside, m_core, 1);
  Count(t_inside, m_core, 1);
}

IPanelCore::Report::~Report()
{
  if (!m_counted)
    return;
  Slot& installed = Shared();
  TsaLockGuard guard(installed.lock);
  Count(installed.inside, m_core, -1);
  Count(t_inside, m_core, -1);
  installed.left.notify_all();
}
