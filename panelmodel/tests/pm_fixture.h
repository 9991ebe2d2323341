// Test support: a UI API subclass standing in for the panel program. It
// records the requests the model makes of the panel program and answers the
// model's questions from settable values; its GUI is the recording GUI (or a
// plain CPanelUI that makes no keys).
#pragma once

#include <panelmodel/uiapi.h>

#include <gui/RecordingPanelUI.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// Turns the model's outward behaviour into values a test can compare. A test pushes data in
// through methods inherited from CUIApi; the model then calls the virtual hooks overridden here,
// which answer from settable fields or write one text line per request to a shared log. The GUI
// side is recorded separately, and model lists are read back as plain copies taken under the
// model's own locks. The GUI object exists only once CreatePanelUI has run, so the model must be
// created before its calls are read.
struct KeyState {
  uint64_t confId;
  int value;
  std::string text;
  int permission;
  int ifb;
  int participants;
  int pending;
  // Every field takes part, so whole vectors of keys compare exactly. A new field must be added
  // here, to the output operator and, in the same position, to the brace list in Keys().
  bool operator==(const KeyState& o) const
  {
    return confId == o.confId && value == o.value && text == o.text && permission == o.permission && ifb == o.ifb &&
        participants == o.participants && pending == o.pending;
  }
};

// Lets a failed EXPECT_EQ print keys readably, for example {100,0,'news',perm 1,ifb 0,parts
// 0,pending 0}.
inline std::ostream& operator<<(std::ostream& out, const KeyState& k)
{
  return out << "{" << k.confId << "," << k.value << ",'" << k.text << "',perm " << k.permission << ",ifb " << k.ifb
             << ",parts " << k.participants << ",pending " << k.pending << "}";
}

class TestUIApi : public CUIApi {
 public:
  explicit TestUIApi(bool plainGui = false) : m_plainGui(plainGui) {}

  // Stores the GUI in the base class's pointer as well as returning it. In plain mode m_gui stays
  // null, so Gui() must not be used then.
  CPanelUI* CreatePanelUI(int) override
  {
    if (m_plainGui) {
      m_pPanelUI = new CPanelUI();
    } else {
      m_gui = new CRecordingPanelUI();
      m_pPanelUI = m_gui;
    }
    return m_pPanelUI;
  }

  CRecordingPanelUI& Gui() { return *m_gui; }

  // No settings are stored: every key reads as missing, its default.
  PString OnGetFromConfigFile(PString, PString, PString dflt) override { return dflt; }

  // --- settable answers ---
  std::atomic<int> icMode{0};
  std::atomic<int> autoAnswerMode{0};
  std::atomic<uint32_t> autoAnswerContact{0};
  std::atomic<uint64_t> defaultIFB{0};
  // Returned by OnDisconnectChannelConnections; with 0 the model goes on to ask for deletion from
  // the configuration, with 1 it does not.
  std::atomic<int> disconnectResult{0};

  // --- recorded requests ---
  std::vector<std::string> Requests()
  {
    TsaLockGuard guard(m_lock);
    return m_requests;
  }
  // Matches the whole name, since the opening bracket is compared too: "OnSetIFB" does not find
  // "OnSetIFBMode(0)".
  std::vector<std::string> RequestsNamed(const std::string& prefix)
  {
    TsaLockGuard guard(m_lock);
    std::vector<std::string> out;
    for (const auto& r : m_requests)
      if (r.compare(0, prefix.size() + 1, prefix + "(") == 0)
        out.push_back(r);
    return out;
  }
  void ClearRequests()
  {
    TsaLockGuard guard(m_lock);
    m_requests.clear();
  }

  // --- model state ---
  std::vector<KeyState> Keys(PrivacyMode mode)
  {
    FCMutex& lock = mode == CONF_MODE_PUBLIC ? m_hAllKeys : m_hPrivateConfs;
    FCSearchList& list = mode == CONF_MODE_PUBLIC ? m_lPublicConfs : m_lPrivateConfs;
    // The list keeps the position of the walk itself, so the lock must cover the loop from first
    // to last item.
    FCMutexLock guard(lock);
    std::vector<KeyState> out;
    for (FCItem* item = list.FindFirstItem(); item != nullptr; item = list.FindNextItem()) {
      auto* key = dynamic_cast<CKeyItem*>(item);
      // The order must follow the fields of KeyState. The text is copied into a std::string so
      // that it outlives the lock.
      out.push_back({key->GetConferenceId(), key->GetValue(), std::string(key->GetText().c_str()),
                     static_cast<int>(key->GetPermissions()), key->IsIFB(),
                     static_cast<int>(key->GetParticipants()->GetSize()),
                     static_cast<int>(key->GetParticipantsPending()->GetSize())});
    }
    return out;
  }
  // Index 0 is public conferences, 1 private conferences, 2 contacts, 3 contact groups, 4 channel
  // contacts, 5 available channels and 6 port configurations. Both arrays must keep the same
  // order, or a list would be read under another list's lock.
  int ListSize(int which)
  {
    FCSearchList* lists[] = {&m_lPublicConfs,     &m_lPrivateConfs,      &m_lContacts,          &m_lContactGroups,
                             &m_lChannelContacts, &m_lAvailableChannels, &m_lPortConfigurations};
    FCMutex* locks[] = {&m_hAllKeys,         &m_hPrivateConfs,      &m_hContacts,          &m_hContactGroups,
                        &m_hChannelContacts, &m_hAvailableChannels, &m_hPortConfigurations};
    FCMutexLock guard(*locks[which]);
    return static_cast<int>(lists[which]->GetSize());
  }
  // Gives "id:name" entries such as "12:Booth" in list order, so tests can check the sorting as
  // well as the contents.
  std::vector<std::string> ChannelNames(bool available)
  {
    FCMutex& lock = available ? m_hAvailableChannels : m_hChannelContacts;
    FCSearchList& list = available ? m_lAvailableChannels : m_lChannelContacts;
    FCMutexLock guard(lock);
    std::vector<std::string> out;
    for (FCItem* item = list.FindFirstItem(); item != nullptr; item = list.FindNextItem()) {
      auto* c = dynamic_cast<CChannelItem*>(item);
      out.push_back(std::to_string(c->GetChannelID()) + ":" + c->GetDisplayName().c_str());
    }
    return out;
  }
  void SetUserConfCounter(uint32_t value) { m_nUserConfCounter = value; }
  // Sets the mode without logging a request, unlike OnSetIFBMode.
  void SetIfbModeDirect(int mode) { m_ifbMode = mode; }
  PanelWindowHandle Window() const { return m_hWnd; }

  // --- requests the model makes ---
  void OnSetConfUpdate(PString const& who, uint64_t confId, int status) override
  {
    Log("OnSetConfUpdate", who, confId, status);
  }
  void OnForceMute(PString const& token, int mute) override { Log("OnForceMute", token, mute); }
  void OnUpdateConfCount(int count) override { Log("OnUpdateConfCount", count); }
  // Pure questions like this one are not logged, so the request log holds only what the model asks
  // to be done.
  int OnGetICMode(PString const&) override { return icMode.load(); }
  // The fixed tokens show up in expected strings and tell which one the model chose:
  // OnForceMute(srv,1) against OnForceMute(mtx,1).
  PString OnGetIVRCallToken() override { return "srv"; }
  PString OnGetQntCallToken() override { return "mtx"; }
  PString OnGetLastLoginName() override { return "me"; }
  uint64_t OnGetDefaultIFBConf() override { return defaultIFB.load(); }
  void OnSetDefaultIFBConf(uint64_t id) override
  {
    // Kept as well as logged, so the next OnGetDefaultIFBConf answers with the new id.
    defaultIFB = id;
    Log("OnSetDefaultIFBConf", id);
  }
  void OnSetIFBMode(FCGlobals::ifbmode_t mode) override
  {
    m_ifbMode = static_cast<int>(mode);
    Log("OnSetIFBMode", static_cast<int>(mode));
  }
  AutoAnswerMode OnGetAutoAnswerMode() override { return static_cast<AutoAnswerMode>(autoAnswerMode.load()); }
  int OnIsAutoAnswerContact(uint32_t id) override { return id == autoAnswerContact.load() ? 1 : 0; }
  void OnSendInvite(PString const& token, int command, uint64_t confId, uint64_t address, uint32_t contactId,
                    ConferenceStatus status) override
  {
    Log("OnSendInvite", token, command, confId, address, contactId, static_cast<int>(status));
  }
  int OnDisconnectChannelConnections(PString const& token, uint32_t channelId) override
  {
    Log("OnDisconnectChannelConnections", token, channelId);
    return disconnectResult.load();
  }
  void OnDeleteChannelFromConfiguration(PString const& token, uint32_t channelId) override
  {
    Log("OnDeleteChannelFromConfiguration", token, channelId);
  }
  int OnUpdateTrunkhostConference(uint32_t channelId, uint64_t confId, int permission) override
  {
    Log("OnUpdateTrunkhostConference", channelId, confId, permission);
    return 1;
  }
  void OnGetChannelConferences(PString const& token, int all, uint32_t channelId) override
  {
    Log("OnGetChannelConferences", token, all, channelId);
  }
  // Requests of the text GUI.
  PString OnLogin2IVR(PString user, PString password, int flag) override
  {
    // Only whether a password was given reaches the log, not its text.
    Log("OnLogin2IVR", user, password.IsEmpty() ? "" : "***", flag);
    return "IVR";
  }
  void OnLogoffIVR(PString const& token) override { Log("OnLogoffIVR", token); }
  void OnSendChatMsg(PString const& token, PString& text, uint64_t a, uint64_t b) override
  {
    Log("OnSendChatMsg", token, text, a, b);
  }
  void OnSetStatus(PString const& token, FCGlobals::clienttype_t type, int status) override
  {
    Log("OnSetStatus", token, static_cast<int>(type), status);
  }

 private:
  // The counter is 0 at the first argument, so commas appear only between arguments:
  // "OnForceMute", "srv" and 1 give OnForceMute(srv,1). An empty string leaves an empty field.
  template <class... Args>
  void Log(const char* name, const Args&... args)
  {
    std::ostringstream line;
    line << name << "(";
    int n = 0;
    ((line << (n++ ? "," : "") << args), ...);
    line << ")";
    // The line is already complete here, so the lock is held only for the append.
    TsaLockGuard guard(m_lock);
    m_requests.push_back(line.str());
  }

  bool m_plainGui;
  CRecordingPanelUI* m_gui = nullptr;
  TsaMutex m_lock;
  std::vector<std::string> m_requests;
};
