#include <mediaengine/panelCore.h>

#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>

#include <atomic>

namespace {
IPanelCore g_loggingCore;
std::atomic<IPanelCore*> g_core{nullptr};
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
  g_core.store(core);
}

IPanelCore& IPanelCore::Current()
{
  IPanelCore* core = g_core.load();
  return core != nullptr ? *core : g_loggingCore;
}
