// The text panel's reports: the core's callbacks, each printing one line
// when what it shows has changed, or posting what changes a subject's state
// to the GUI thread.
#include <gui/SoftPanelUI.h>
#include <gui/PanelChecks.h>
#include <gui/Utf16Text.h>

#include "SoftPanelText.h"

#include <panelmodel/channelitem.h>
#include <panelmodel/contactitem.h>
#include <panelmodel/uiapi.h>
#include <xamb/xambTexts.h>

using namespace softpanel;

// The item starts with nothing but its conference id: the name, permission and other arguments are
// not used here, and no line is told. A key enters m_keys and is printed only once OnUpdateWidget
// reports it. The panel keeps no pointer to the new item; the caller gets it.
CKeyItem* CSoftPanelUI::Handle(panelevent::OnCreateKey, uint64_t confId, PString, PString, FCGlobals::permission_t, int,
                               int)
{
  return new CKeyItem(confId);
}
void CSoftPanelUI::Handle(panelevent::OnUpdateVolume, PString const&, int key, int volume)
{
  Tell("volume key " + std::to_string(key) + " = " + std::to_string(volume));
}
// Takes a snapshot of what the key shows and compares it with the one kept in m_keys under the
// same conference id. An equal snapshot ends the call silently, so repeated updates of an
// unchanged key print nothing. A null key is ignored.
void CSoftPanelUI::Handle(panelevent::OnUpdateWidget, CKeyItem* key)
{
  if (key == nullptr)
    return;
  const uint64_t id = key->GetConferenceId();
  KeyLine now;
  now.name = std::string(key->GetText());
  now.state = key->GetValue();
  now.permission = static_cast<int>(key->GetPermissions());
  now.ifb = key->IsIFB() != 0;
  {
    // The lock covers just the compare and the store. The key is read before it and the line is
    // told after it, so neither happens with the lock held.
    TsaLockGuard guard(m_stateLock);
    auto it = m_keys.find(id);
    if (it != m_keys.end() && it->second == now)
      return;
    // Stored before the permission is looked at, so a repeat of a state that is not permitted
    // stays silent as well. The permitted state that follows differs from this entry and therefore
    // gets its own line.
    m_keys[id] = now;
  }
  // A state the key's permission does not allow stands only until the
  // model's request for the permitted one is answered.
  const int permitted = gui::PermittedState(now.permission, now.state);
  if (permitted != now.state) {
    Tell("key " + std::to_string(id) + " '" + Clean(now.name) + "': " + gui::ConferenceState(now.state) +
         " not permitted by its permission " + gui::Permission(now.permission) + ", the panel asks for " +
         gui::ConferenceState(permitted));
    return;
  }
  Tell("key " + KeyText(id, now.name, now.state, now.permission, now.ifb));
}
void CSoftPanelUI::Handle(panelevent::OnRcvUpdateConf, uint64_t confId, int value)
{
  Tell("conference " + std::to_string(confId) + " update " + std::to_string(value));
}
// The token decides whose call ended: "IVR" is the server call, "QNT" the matrix call, and any
// other token gets a line only. The session and matrix state belongs to the GUI thread, so their
// ends are posted rather than handled here.
void CSoftPanelUI::Handle(panelevent::OnClearedCall, PString const& token, int reason)
{
  // Back to "nothing reported", so that the next call's first device notice is printed even when
  // its code equals the last one of this call.
  m_lastDeviceIssue.store(-1);
  if (token == kServerToken) {
    // Why the media server never took the call comes before the end line.
    if (const auto words = gui::ServerCallEndWords(reason, gui::ReadMediaCallSettings(*this)))
      Tell(*words);
    // The model has emptied its lists for this event; the copies go too.
    ForgetSession();
    // Post once per reported end, because ServerCallEnded counts them against the log-offs asked
    // for. With two asked, the first end lowers logoffsAsked from 2 to 1 and returns; the second
    // one ends the session and prints "logged out".
    Post([this] { ServerCallEnded(); });
  } else if (token == kMatrixToken) {
    Post([this] { MatrixCallEnded(); });
  } else {
    Tell("call " + Quote(token) + " ended");
  }
}
void CSoftPanelUI::Handle(panelevent::OnDialStopped, PString const& token)
{
  Tell("dial stopped " + Quote(token));
}
void CSoftPanelUI::Handle(panelevent::OnDialStarted, PString const& token)
{
  Tell("dial started " + Quote(token));
}
void CSoftPanelUI::Handle(panelevent::OnConnected, PString const& token)
{
  Tell("connected " + Quote(token));
}
void CSoftPanelUI::Handle(panelevent::OnDisconnecting, PString const& token)
{
  Tell("disconnecting " + Quote(token));
}
void CSoftPanelUI::Handle(panelevent::OnMatriceReset, PString const& token)
{
  Tell("matrix reset " + Quote(token));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveConf, PString const&, int count)
{
  Tell("conference list of " + std::to_string(count));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveConf, PString const&, uint64_t confId, PString name, int isIFB,
                          FCGlobals::permission_t permission, int, int)
{
  Tell("conference " + std::to_string(confId) + " " + Quote(name) + ", permission " +
       gui::Permission(static_cast<int>(permission)) + (isIFB ? ", IFB" : ""));
  // The model deletes a listed conference whose permission becomes "no
  // access" (one it does not list yet it makes, and shows as a key).
  if (permission == FCGlobals::PERMISSION_NO_ACCESS)
    DropKey(confId, "permission " + gui::Permission(static_cast<int>(permission)));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveConfParticipant, PString const&, ConfParticipantType, uint64_t confId,
                          uint64_t participantId, int status, PString name, int, int)
{
  Tell("participant " + std::to_string(participantId) + " " + Quote(name) + " " + gui::ConferenceState(status) +
       " in " + std::to_string(confId));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveDialExtensionResponse, PString const&, int result)
{
  Tell("dial extension result " + std::to_string(result));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveContactGroup, PString const&, int count)
{
  Tell("contact groups: " + std::to_string(count));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveContactGroup, PString const&, int modifType, uint32_t groupId,
                          PString name, int, int)
{
  // Indexed by modifType: 0 is "added", 1 "deleted", 2 "changed". The type is a signed int, so the
  // test below checks both ends, and -1 or 3 gives "?" instead of reading outside the table.
  static const char* const kinds[] = {"added", "deleted", "changed"};
  Tell("group " + std::to_string(groupId) + " " + Quote(name) + " " +
       (modifType >= 0 && modifType < 3 ? kinds[modifType] : "?"));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveContact, PString const&, int count)
{
  Tell("contacts announced: " + std::to_string(count));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveContact, PString const&, int modifType, uint32_t contactId, uint32_t,
                          int connectionStatus, uint64_t, PString params, int, int)
{
  {
    // m_contactIds follows the reports: a deletion takes the id out, and whatever else is reported
    // puts it in, so a change to a contact not yet listed adds it too. ForgetSession empties the
    // set when the server call ends.
    TsaLockGuard guard(m_stateLock);
    if (modifType == MODIF_DELETE)
      m_contactIds.erase(contactId);
    else
      m_contactIds.insert(contactId);
  }
  const ContactParams p = ParseContactParams(params);
  Tell("contact " + std::to_string(contactId) + " " + Quote(p.displayName) + " " +
       (modifType == MODIF_DELETE ? "removed" : gui::UserStatus(connectionStatus)));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveResponse, PString const&, int a, int b)
{
  Tell(gui::Response(a, b));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveStatusUpdate, PString const&, uint32_t contactId, int status, uint64_t,
                          int talking, int, int)
{
  Tell("status contact " + std::to_string(contactId) + " " + gui::UserStatus(status) + (talking ? " talking" : ""));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveContactICMode, PString const&, uint32_t contactId, int mode, int, int)
{
  Tell("contact " + std::to_string(contactId) + " intercom mode " + (mode == 1 ? "PANEL (1)" : "NORMAL (0)"));
}
// Keeps the panel's own address, posts the step that opens the session and asks for the account's
// data. The session's state is not touched here, as it is changed on the GUI thread.
void CSoftPanelUI::Handle(panelevent::OnReceiveAuthentication, PString const&, PString const& text, uint64_t userId,
                          uint64_t, int, int)
{
  // The first number is this panel's IVP address, which its chats carry.
  {
    TsaLockGuard guard(m_stateLock);
    m_ownAddress = userId;
  }
  // Authenticated looks at the wait as it stands when the step runs. It normally moves the session
  // to LoggedIn, which SessionAllows needs before it lets commands through; if a log-out was kept
  // for this log-in, it ends the session instead.
  Post([this] { Authenticated(); });
  Tell("authenticated " + Quote(text) + " user " + std::to_string(userId));
  // Fetches preferences, groups and contacts on a thread of its own, so this callback does not
  // wait for those requests. It does wait for an earlier account thread, which RequestAccount
  // joins before starting the next.
  RequestAccount();
}
// Keeps m_invitations, keyed by conference id, in step with the invitations that can still be
// answered. An initiating command adds an entry, an automatic acceptance leaves the table alone,
// and other commands remove the entry.
void CSoftPanelUI::Handle(panelevent::OnReceiveInvite, PString const& token, int command, PString caller,
                          uint64_t confId, uint64_t callerAddress, int, int)
{
  if (command == INVITE_INITIATE || command == INVITE_INITIATE_FORCED) {
    {
      TsaLockGuard guard(m_stateLock);
      // Holds the invitation's token and the caller's address under the id the user types to
      // answer or reject. A second invitation to the same conference replaces the first, so the
      // latest token and address count.
      m_invitations[confId] = Invitation{token, callerAddress};
    }
    Tell("invitation from " + Quote(caller) + " to conference " + std::to_string(confId) + " (answer/reject " +
         std::to_string(confId) + ")");
  } else if (command == INVITE_AUTO_ACCEPTED) {
    Tell("invitation from " + Quote(caller) + " to conference " + std::to_string(confId) + " accepted automatically");
  } else {
    {
      TsaLockGuard guard(m_stateLock);
      // Whatever else is reported closes the invitation. Erasing an id that is not in the table
      // does nothing, so a late or repeated report does no harm.
      m_invitations.erase(confId);
    }
    static const char* const kinds[] = {"started",   "cancelled", "accepted", "rejected", "accepted automatically",
                                        "timed out", "aborted",   "aborted"};
    // The table has eight entries: 2 gives "accepted", while 6 and 7 both give "aborted". Outside
    // 0 to 7 the word is "changed", and the number printed after it still tells such commands
    // apart.
    const char* kind = command >= 0 && command < 8 ? kinds[command] : "changed";
    Tell("invitation " + std::to_string(confId) + " from " + Quote(caller) + " " + kind + " (" +
         std::to_string(command) + ")");
  }
}
void CSoftPanelUI::Handle(panelevent::OnReceiveChatMsg, PString const&, uint32_t contactId, PString from, PString text,
                          uint64_t, int, int)
{
  Tell("chat from " + Quote(from) + " (" + std::to_string(contactId) + "): " + Clean(text));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveUnknownConfStatus, PString const&, uint64_t confId, uint32_t status)
{
  Tell("conference " + std::to_string(confId) + " unknown, status " + gui::ConferenceState(static_cast<int>(status)));
  // The model has deleted the key of the private conference just left.
  DropKey(confId, "a private conference's key goes when it is left");
}
// The exchange stores the new code and returns the old one in a single atomic step, so when
// several channels report the same code at once only one of them prints. Only direct repeats are
// dropped: 5, 5, 7, 5 prints 5, 7 and 5.
void CSoftPanelUI::Handle(panelevent::OnAudioDeviceIssue, int code)
{
  // Each sound channel of a call reports the same notice.
  if (m_lastDeviceIssue.exchange(code) == code)
    return;
  Tell("audio device: " + gui::AudioDeviceIssue(code));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveErrorMessage, FCStandardErrorId id, int code, PString text)
{
  Tell(gui::ErrorReport(static_cast<int>(id), code) + ": " + gui::ShownErrorText(std::string(text)));
  // This is what bounds a log-in: SessionDue sets no time for ResultDue, CallSetUp or LogOutKept.
  // Without this step a log-in that is never answered would keep its wait, and LogIn would refuse
  // each new attempt. LogOffFor does nothing if the session is already ended or ending.
  if (gui::IsLoginTimeout(static_cast<int>(id)))
    Post([this] { LogOffFor("the log-in ran out of time"); });
}
void CSoftPanelUI::Handle(panelevent::OnContactTalking, uint64_t participantId)
{
  Tell("contact " + std::to_string(participantId) + " talks to you");
}
void CSoftPanelUI::Handle(panelevent::OnReceivePreferences, PString const&, PString preferences)
{
  // The display name as the core takes it: the last "dname" item; without
  // one it stays as it was.
  const std::string text(preferences);
  if (const auto name = xambtext::KeyValueText(text).Find("dname")) {
    // Locked only when there is a name to store. The line told below says that preferences came
    // but does not show their contents.
    TsaLockGuard guard(m_stateLock);
    m_displayName = std::string(*name);
  }
  Tell("preferences received");
}
void CSoftPanelUI::Handle(panelevent::OnReceiveChangePw, PString const&, DataResponseResult result)
{
  // Any result other than success reads "failed"; the number in brackets tells the failures apart.
  Tell(std::string("password change ") + (result == RESPONSE_RESULT_SUCCESS ? "done" : "failed") + " (" +
       std::to_string(static_cast<int>(result)) + ")");
}
void CSoftPanelUI::Handle(panelevent::OnReceiveAltCredentials, PString const&, int command, PString, PString userName,
                          PString, int, int)
{
  Tell(gui::AltCredentials(command) + " for " + Quote(userName));
}
void CSoftPanelUI::Handle(panelevent::OnQntHandleTextDataUnicode, int key, PString text)
{
  Tell("matrix key " + std::to_string(key) + " text " + Quote(text));
}
void CSoftPanelUI::Handle(panelevent::OnQntHandleTextDataUnicode, int key, char16_t const* text, unsigned char length)
{
  // The text comes with its length, which as an unsigned char is at most 255. It is converted
  // before Clean sees it, since Clean works on UTF-8; control characters that arrived as UTF-16
  // are replaced that way too.
  Tell("matrix key " + std::to_string(key) + " text '" + Clean(gui::Utf16ToUtf8(text, length)) + "'");
}
void CSoftPanelUI::Handle(panelevent::OnQntHandleIndicationData, unsigned char key, unsigned char page,
                          unsigned char region, unsigned char, unsigned char, unsigned char value)
{
  // std::to_string promotes the unsigned char values to int, so a value of 10 prints as "10" and
  // not as a control character.
  Tell("matrix key " + std::to_string(key) + " page " + std::to_string(page) + " region " + std::to_string(region) +
       " indication " + std::to_string(value));
}
void CSoftPanelUI::Handle(panelevent::OnUnlatchQntButtons)
{
  Tell("matrix keys unlatched");
}
void CSoftPanelUI::Handle(panelevent::OnReceiveIvrListener, int count)
{
  Tell("listeners on your intercom: " + std::to_string(count));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveQntListener, int count)
{
  Tell("matrix listeners: " + std::to_string(count));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveChannelStatusUpdate, PString const&, uint32_t channelId, int status,
                          uint64_t, int, int)
{
  {
    TsaLockGuard guard(m_stateLock);
    // Inserts the status if the channel is new and otherwise leaves the old one to compare with.
    // Reports of 1, 1 and 2 for a new channel print the first and the third. ForgetSession clears
    // the table, so a new session tells each channel's first status again.
    auto [it, added] = m_channelStatus.try_emplace(channelId, status);
    if (!added && it->second == status)
      return;
    it->second = status;
  }
  Tell("channel " + std::to_string(channelId) + " status " + gui::UserStatus(status));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveAvailableChannel, PString const&, int, uint32_t channelId,
                          PString const& displayName, int status, PString const&, int, int)
{
  Tell("available channel " + std::to_string(channelId) + " " + Quote(displayName) + " status " +
       gui::UserStatus(status));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveChannelContact, PString const&, int, uint32_t channelId,
                          PString const& displayName, PString const&, FCGlobals::permission_t permission, int status,
                          uint64_t, uint32_t, PString, int, int, int, int)
{
  Tell("channel contact " + std::to_string(channelId) + " " + Quote(displayName) + ", permission " +
       gui::Permission(static_cast<int>(permission)) + ", status " + gui::UserStatus(status));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveChannelConfiguration, PString const&, int, uint32_t channelId,
                          PString const&, PString const&, PString const& displayName, PString const&, int direction,
                          int portIndex, int, int, int)
{
  Tell(gui::Direction(direction) + " port " + std::to_string(portIndex) + " uses channel " + std::to_string(channelId) +
       " " + Quote(displayName));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveChannelConference, PString const&, int operation, uint32_t channelId,
                          uint64_t confId, PString name, FCGlobals::permission_t, int, int)
{
  Tell("channel " + std::to_string(channelId) + (operation ? " joins " : " leaves ") + "conference " +
       std::to_string(confId) + " " + Quote(name));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveChannelConfigurationDeleted, PString const&, int portIndex,
                          int direction)
{
  Tell(gui::Direction(direction) + " port " + std::to_string(portIndex) + " configuration removed");
}
void CSoftPanelUI::Handle(panelevent::OnReceiveInterfaceInfo, int index, int valid, PString const& hostApi,
                          PString const& label, int inputs, int outputs)
{
  Tell("interface " + std::to_string(index) + (valid ? " " : " (invalid) ") + Quote(hostApi) + " " + Quote(label) +
       " inputs " + std::to_string(inputs) + " outputs " + std::to_string(outputs));
}
void CSoftPanelUI::Handle(panelevent::OnReceiveEnableInterface, int enable)
{
  Tell(std::string("interfaces ") + (enable ? "enabled" : "disabled"));
}
// The exchange stores the new state and returns the previous one in one step, so a run of equal
// reports gives at most one line.
void CSoftPanelUI::Handle(panelevent::OnAudioDetectionNotify, bool present)
{
  const int now = present ? 1 : 0;
  if (m_lastAudioPresent.exchange(now) == now)
    return;
  Tell(std::string("microphone ") + (present ? "delivers audio" : "silent"));
}
void CSoftPanelUI::Handle(panelevent::OnNewVersionAvailable, bool available)
{
  if (!available)
    return;
  // Without m_pUIApi the announcement goes out without version and address, and the two getters
  // below are not called.
  if (m_pUIApi == nullptr) {
    Tell("a new version is available");
    return;
  }
  // The panel keeps the announced version and its address in its settings.
  Tell("a new version is available: " + Quote(GetProductUpdateVersion()) + " from " + Quote(GetProductUpdateUrl()));
}
// Kind 0 is the server log-in, any other kind the matrix log-in. The two differ in order: the
// matrix step is posted before its line is told, the server step after, so that what the panel
// prints in reaction follows the result.
void CSoftPanelUI::Handle(panelevent::OnReceiveLoginResult, int kind, int result, PString token, int detail)
{
  // An accepted log-in places a call, whose set-up reports its sound devices anew.
  if (result == kMatrixLoginAccepted || result == kServerLoginAccepted)
    m_lastDeviceIssue.store(-1);
  if (kind != 0) {
    // The matrix call is up on the panel before the line says so. The
    // settings are read now: the server's network record, which may change
    // them, comes once the call is up.
    const std::string settings = result == kMatrixLoginAccepted ? MatrixSettings() : std::string();
    // The step runs later on the GUI thread, so it takes copies. The settings are empty unless the
    // matrix log-in was accepted.
    Post([this, result, settings] { MatrixLoginResult(result, settings); });
    Tell(gui::LoginResult(kind, result, detail));
    return;
  }
  // Told before what the panel does about it.
  Tell(gui::LoginResult(kind, result, detail));
  // ServerLoginResult needs all three values to tell whether a call was placed: the token must be
  // neither empty nor "IVR", and the detail not 22. If a log-out was kept meanwhile, this token
  // names the call to log off.
  Post([this, result, token, detail] { ServerLoginResult(result, token, detail); });
}
// Updates two tables under one lock: m_ports holds the port's state and m_portLines the line last
// reported. From them it works out whether the line is news and whether a connect asked for has
// failed; both are told after the lock is released.
void CSoftPanelUI::Handle(panelevent::OnSetPortStatus, int direction, int portIndex, ICPort_Status status,
                          uint32_t channelId)
{
  // The direction fills the upper 16 bits and the index the lower 16: direction 1, port 3 gives
  // 0x10003.
  const uint32_t key = PortKey(direction, portIndex);
  const std::string line = PortLine(direction, portIndex, static_cast<int>(status), channelId);
  bool changed = false;
  bool failed = false;
  {
    TsaLockGuard guard(m_stateLock);
    // The report of a trunk host that has ended: its connections ended with
    // it.
    if (m_trunkhostEnded && status != PORT_STATUS_NOT_CONNECTED)
      return;
    // Looked up before m_ports[key] below, which creates a missing entry and then overwrites the
    // earlier status. Any status other than "not connected" counts as connected here, those in
    // between included.
    const auto earlier = m_ports.find(key);
    const bool wasConnected = earlier != m_ports.end() && earlier->second.status != PORT_STATUS_NOT_CONNECTED;
    PortState& port = m_ports[key];
    // A connect asked for ends at "connected", or at "not connected" when
    // the trunk host did not carry it out.
    const bool asked = port.connectAsked;
    // Other statuses leave connectAsked set, so the request stays open through them. Clearing it
    // at the end makes one request report at most one failure.
    if (port.connectAsked && (status == PORT_STATUS_CONNECTED || status == PORT_STATUS_NOT_CONNECTED)) {
      port.connectAsked = false;
      failed = status == PORT_STATUS_NOT_CONNECTED;
    }
    port.status = static_cast<int>(status);
    port.channel = channelId;
    // A port first reported as not connected, with no connect asked for,
    // shows no change: it was never connected.
    const auto [shown, first] = m_portLines.try_emplace(key, line);
    // The line is kept even when it is not told, so a silent first "not connected" still makes a
    // later "connected" count as a change. wasConnected matters after ForgetSession, which clears
    // m_portLines but not m_ports: the end of a port connected until then is a first line again,
    // yet is told.
    if (first)
      changed = status != PORT_STATUS_NOT_CONNECTED || asked || wasConnected;
    else
      changed = shown->second != line;
    shown->second = line;
  }
  if (changed)
    Tell(line);
  // Told apart from the change above: when the port was already shown as not connected, its line
  // is the same and only this one says that the connect failed.
  if (failed)
    Tell("connect of " + PortName(direction, portIndex) + " failed: the trunk host did not carry it out");
}
// Any non-zero value is folded to 1 before the comparison, so a 2 after a 1 is no change and
// prints nothing.
void CSoftPanelUI::Handle(panelevent::OnAnybodyTalking, int talking)
{
  // Reported after every status and participant report: print changes only.
  const int now = talking != 0 ? 1 : 0;
  if (m_lastTalking.exchange(now) != now)
    Tell(std::string("somebody talking: ") + (now ? "yes" : "no"));
}
