// The recording GUI for tests.
#include <gui/RecordingPanelUI.h>
#include <gui/Utf16Text.h>
#include <ptlib/tsamutex.h>

#include <atomic>

namespace {

// Counts over all instances and is never reset, so a test has to compare values from before and
// after. Atomic because no instance's m_lock could guard a count they share.
std::atomic<int> g_destroyed{0};

}  // namespace

CRecordingPanelUI::CRecordingPanelUI() = default;

CRecordingPanelUI::~CRecordingPanelUI()
{
  ++g_destroyed;
}

int CRecordingPanelUI::Destroyed()
{
  return g_destroyed.load();
}

// Stores one call as its name, which the searches match, and its full line, which they return.
void CRecordingPanelUI::Add(const std::string& name, const std::string& line)
{
  // The hook runs first, so a test that sees the record knows the hook is done.
  Hook hook;
  {
    // The hook is copied under the lock and run outside it, so it may itself call Calls, Clear or
    // SetHook without meeting a lock held by its own caller.
    TsaLockGuard guard(m_lock);
    hook = m_hook;
  }
  if (hook)
    hook(name);
  {
    TsaLockGuard guard(m_lock);
    m_calls.emplace_back(name, line);
  }
  // Wakes every waiter, since each may be waiting for a different name or count.
  m_changed.notify_all();
}

std::vector<std::string> CRecordingPanelUI::Calls() const
{
  TsaLockGuard guard(m_lock);
  std::vector<std::string> out;
  for (const auto& call : m_calls)
    out.push_back(call.second);
  return out;
}

std::vector<std::string> CRecordingPanelUI::CallsNamed(const std::string& name) const
{
  TsaLockGuard guard(m_lock);
  std::vector<std::string> out;
  for (const auto& call : m_calls)
    if (call.first == name)
      out.push_back(call.second);
  return out;
}

size_t CRecordingPanelUI::CountNamed(const std::string& name) const
{
  return CallsNamed(name).size();
}

// The hook stays set, and WaitFor counts from zero again afterwards.
void CRecordingPanelUI::Clear()
{
  TsaLockGuard guard(m_lock);
  m_calls.clear();
}

// Calls already recorded count too, so one that came before the wait is not missed, and more than
// count also satisfies it. The wait releases m_lock so that Add can store; false means the time
// ran out first.
bool CRecordingPanelUI::WaitFor(const std::string& name, size_t count, std::chrono::milliseconds timeout) const
{
  TsaUniqueLock<TsaMutex> guard(m_lock);
  return m_changed.wait_for(guard, timeout, [&]() TSA_REQUIRES(m_lock) {
    size_t n = 0;
    for (const auto& call : m_calls)
      if (call.first == name)
        ++n;
    return n >= count;
  });
}

// An Add that has already copied the old hook still runs it after this returns.
void CRecordingPanelUI::SetHook(Hook hook)
{
  TsaLockGuard guard(m_lock);
  m_hook = std::move(hook);
}

// The base class goes first, so a test that sees the Create record finds the base's part done.
int CRecordingPanelUI::Create(CUIApi* api)
{
  CPanelUI::Create(api);
  Record("Create");
  return 1;
}
void CRecordingPanelUI::AX_SetSize(int x, int y)
{
  Record("AX_SetSize", x, y);
}
int CRecordingPanelUI::Launch(PanelWindowHandle window)
{
  // Only whether a window was given is recorded, as a handle's value would differ between runs.
  Record("Launch", window != nullptr ? "window" : "none");
  return 1;
}
void CRecordingPanelUI::AX_OnClose()
{
  Record("AX_OnClose");
}

// The new item is handed to the caller; this class keeps no pointer to it and does not delete it.
CKeyItem* CRecordingPanelUI::Handle(panelevent::OnCreateKey, uint64_t confId, PString name, PString shortName,
                                    FCGlobals::permission_t permission, int mode, int isIFB)
{
  Record("OnCreateKey", confId, name, shortName, permission, mode, isIFB);
  return new CKeyItem(confId);
}
// Makes no item, unlike the overload with a confId, but records under the same name, so
// CountNamed("OnCreateKey") counts both.
CKeyItem* CRecordingPanelUI::Handle(panelevent::OnCreateKey, int key, PString text, FCGlobals::permission_t permission)
{
  Record("OnCreateKey", key, text, permission);
  return nullptr;
}
void CRecordingPanelUI::Handle(panelevent::OnUpdateWidget, CKeyItem* key)
{
  // A null key gets a record of its own, since the fields below are read through the pointer.
  if (key == nullptr) {
    Record("OnUpdateWidget", "null");
    return;
  }
  // Copied now: the key belongs to the model.
  Record("OnUpdateWidget", key->GetConferenceId(), key->GetText(), key->GetValue(), key->GetPermissions(),
         key->IsIFB());
}
void CRecordingPanelUI::Handle(panelevent::OnQntHandleTextDataUnicode, int key, char16_t const* text,
                               unsigned char length)
{
  // The recorded length is the one passed in, not the size of the UTF-8 text.
  Record("OnQntHandleTextDataUnicode", key, gui::Utf16ToUtf8(text, length), length);
}
void CRecordingPanelUI::Handle(panelevent::OnReceiveChannelConfiguration, PString const& token, int msgCode,
                               uint32_t channelId, PString const& loginName, PString const&, PString const& displayName,
                               PString const& text, int direction, int portIndex, int autoConnect, int a, int b)
{
  // The password is not recorded.
  Record("OnReceiveChannelConfiguration", token, msgCode, channelId, loginName, displayName, text, direction, portIndex,
         autoConnect, a, b);
}
