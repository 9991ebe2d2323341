#include <mediaengine/panelCore.h>

#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>

#include <ptlib/tsamutex.h>

#include <condition_variable>

namespace {
IPanelCore g_loggingCore;

// The installed core and the reports inside it. Never destroyed: engine
// threads that end with the process may still report.
struct Slot {
  TsaMutex lock;
  std::condition_variable left;  // a report inside the core returned
  IPanelCore* core TSA_GUARDED_BY(lock) = nullptr;
  // Reports in progress inside the installed core, or inside the one being
  // withdrawn (which no new report enters).
  int inside TSA_GUARDED_BY(lock) = 0;
};

Slot& Shared()
{
  static Slot* const installed = new Slot;
  return *installed;
}

// Of the reports counted in Slot::inside, those of this thread.
thread_local int t_inside = 0;

// Withdraws the installed core (lock held) and waits until only this
// thread's own reports are left inside it.
void WithdrawLocked(Slot& installed, TsaUniqueLock<TsaMutex>& lock) TSA_REQUIRES(installed.lock)
{
  installed.core = nullptr;
  installed.left.wait(lock, [&]() TSA_REQUIRES(installed.lock) { return installed.inside == t_inside; });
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
  if (installed.core == core)
    return;
  if (installed.core != nullptr)
    WithdrawLocked(installed, lock);
  installed.core = core;
}

void IPanelCore::Withdraw(IPanelCore* core)
{
  Slot& installed = Shared();
  TsaUniqueLock lock(installed.lock);
  if (core != nullptr && installed.core == core)
    WithdrawLocked(installed, lock);
}

IPanelCore::Report IPanelCore::Current()
{
  return Report();
}

int IPanelCore::ReportsInProgress()
{
  Slot& installed = Shared();
  TsaLockGuard guard(installed.lock);
  return installed.inside;
}

IPanelCore::Report::Report() : m_core(&g_loggingCore), m_counted(false)
{
  Slot& installed = Shared();
  TsaLockGuard guard(installed.lock);
  if (installed.core == nullptr)
    return;
  m_core = installed.core;
  m_counted = true;
  ++installed.inside;
  ++t_inside;
}

IPanelCore::Report::~Report()
{
  if (!m_counted)
    return;
  Slot& installed = Shared();
  TsaLockGuard guard(installed.lock);
  --installed.inside;
  --t_inside;
  installed.left.notify_all();
}
