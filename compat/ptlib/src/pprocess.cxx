#include <ptlib/pprocess.h>

#include <atomic>

namespace {
std::atomic<PProcess*> g_current{nullptr};
}

PProcess::PProcess(const char* manufacturer, const char* name, WORD majorVersion, WORD minorVersion, CodeStatus status,
                   WORD buildNumber)
    : m_manufacturer(manufacturer),
      m_name(name),
      m_majorVersion(majorVersion),
      m_minorVersion(minorVersion),
      m_status(status),
      m_buildNumber(buildNumber)
{
  PProcess* none = nullptr;
  PAssert(g_current.compare_exchange_strong(none, this), "a second process object");
}

PProcess::~PProcess()
{
  PProcess* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

PProcess& PProcess::Current()
{
  PProcess* current = g_current.load();
  PAssert(current != nullptr, PNullPointerReference);
  return *current;
}

bool PProcess::IsInitialised()
{
  return g_current.load() != nullptr;
}

PString PProcess::GetVersion(bool full) const
{
  PString version(PString::Printf, "%u.%u", unsigned(m_majorVersion), unsigned(m_minorVersion));
  if (!full)
    return version;
  static const char* const statusText[NumCodeStatuses] = {"alpha", "beta", "."};
  const char* text = m_status < NumCodeStatuses ? statusText[m_status] : ".";
  return version + text + PString(unsigned(m_buildNumber));
}
