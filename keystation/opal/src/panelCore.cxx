#include <mediaengine/panelCore.h>

#include <basekit/fcLogger.h>

#include <atomic>

namespace {
IPanelCore g_loggingCore;
std::atomic<IPanelCore*> g_core{nullptr};
}  // namespace

void IPanelCore::AudioDetectionNotify(int flag)
{
  FCLOG(4, "[PCSS][Sound] AudioDetectionNotify(" << flag << "): no panel core to tell");
}

void IPanelCore::AudioDeviceIssue(int code, int loginCheck)
{
  FCLOG(4, "[PCSS][EP] AudioDeviceIssue(" << code << ", " << loginCheck << "): no panel core to tell");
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
