// A GUI for tests: records every callback with its arguments, and Create,
// Launch and the window operations, as lines "Name(arg,arg,...)".
//
// Like the real GUI it answers a new CKeyItem(confId) from the six-argument
// OnCreateKey (null from the three-argument form), copies what it needs from
// a key during OnUpdateWidget and never keeps the pointer. Launch returns at
// once. A hook, when set, runs in each callback on the calling thread, before
// the record is added and with no recorder lock held, so a test can re-enter
// the model.
#pragma once

#include <gui/PanelUIAdapter.h>
#include <ptlib/tsamutex.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <string>
#include <vector>

class CRecordingPanelUI : public TPanelUIAdapter<CRecordingPanelUI> {
 public:
  typedef std::function<void(const std::string& name)> Hook;

  CRecordingPanelUI();
  ~CRecordingPanelUI() override;

  // Everything recorded so far, in order.
  std::vector<std::string> Calls() const;
  // Only the records of callbacks with this name.
  std::vector<std::string> CallsNamed(const std::string& name) const;
  size_t CountNamed(const std::string& name) const;
  void Clear();
  // Waits until `count` records named `name` exist; false on time-out.
  bool WaitFor(const std::string& name, size_t count, std::chrono::milliseconds timeout) const;
  void SetHook(Hook hook);
  // Set by the destructor of any recording GUI: tells a test the object died.
  static int Destroyed();

  int Create(CUIApi* api) override;
  void AX_SetSize(int x, int y) override;
  int Launch(PanelWindowHandle window) override;
  void AX_OnClose() override;

 private:
  friend class TPanelUIAdapter<CRecordingPanelUI>;

  // Every event is recorded alike with its arguments, except these: a key is
  // made or copied, UTF-16 text converted, a password left out.
  template <class Event, class... Args>
  void Handle(Event, const Args&... args)
  {
    Record(Event::kName, args...);
  }
  CKeyItem* Handle(panelevent::OnCreateKey, uint64_t confId, PString name, PString shortName,
                   FCGlobals::permission_t permission, int mode, int isIFB);
  CKeyItem* Handle(panelevent::OnCreateKey, int key, PString text, FCGlobals::permission_t permission);
  void Handle(panelevent::OnUpdateWidget, CKeyItem* key);
  void Handle(panelevent::OnQntHandleTextDataUnicode, int key, char16_t const* text, unsigned char length);
  void Handle(panelevent::OnReceiveChannelConfiguration, PString const& token, int msgCode, uint32_t channelId,
              PString const& loginName, PString const& password, PString const& displayName, PString const& text,
              int direction, int portIndex, int autoConnect, int a, int b);

  template <class... Args>
  void Record(const char* name, const Args&... args)
  {
    std::ostringstream line;
    line << name << "(";
    int n = 0;
    ((line << (n++ ? "," : "") << Text(args)), ...);
    line << ")";
    Add(name, line.str());
  }
  static std::string Text(const PString& s) { return std::string(s.c_str()); }
  static std::string Text(const char* s) { return s; }
  static std::string Text(const std::string& s) { return s; }
  static std::string Text(bool b) { return b ? "true" : "false"; }
  template <class T>
  static std::string Text(const T& value)
  {
    if constexpr (std::is_enum_v<T>)
      return std::to_string(static_cast<long long>(value));
    else
      return std::to_string(value);
  }
  void Add(const std::string& name, const std::string& line);

  mutable TsaMutex m_lock;
  mutable std::condition_variable m_changed;
  std::vector<std::pair<std::string, std::string>> m_calls TSA_GUARDED_BY(m_lock);
  Hook m_hook TSA_GUARDED_BY(m_lock);
};
