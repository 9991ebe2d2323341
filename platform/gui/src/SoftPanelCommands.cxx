// The text panel's other commands: conferences, invitations, chat, the
// user's status, and the lists of contacts, keys and sound devices.
#include <gui/SoftPanelUI.h>

#include "SoftPanelText.h"

#include <message/ivpData.h>
#include <panelmodel/contactitem.h>
#include <panelmodel/uiapi.h>
#include <xamb/xambRequests.h>

#include <istream>
#include <optional>
#include <vector>

using namespace softpanel;

std::optional<uint64_t> CSoftPanelUI::ConfIdArgument(const std::string& command, std::istream& in)
{
  std::string word;
  uint64_t number = 0;
  in >> word;
  if (ParseU64(word, number))
    return number;
  Print("usage: " + command + " <confId>");
  return std::nullopt;
}

void CSoftPanelUI::Conference(const std::string& command, std::istream& in)
{
  GuiThreadOnly(command.c_str());
  const std::optional<uint64_t> confId = ConfIdArgument(command, in);
  if (!confId)
    return;
  const uint64_t number = *confId;
  const int status = command == "talk" ? CON_STATUS_TALKLISTEN
      : command == "listen"            ? CON_STATUS_MONITOR
                                       : CON_STATUS_IDLE;
  // Told before it is sent, so the server's answer always follows it.
  Print("requested " + gui::ConferenceState(status) + " on " + std::to_string(number));
  SetConfUpdate(GetLastLoginName(), number, status);
}

void CSoftPanelUI::AnswerInvitation(const std::string& command, std::istream& in)
{
  GuiThreadOnly(command.c_str());
  const std::optional<uint64_t> confId = ConfIdArgument(command, in);
  if (!confId)
    return;
  const uint64_t number = *confId;
  Invitation invitation;
  bool found = false;
  {
    TsaLockGuard guard(m_stateLock);
    auto it = m_invitations.find(number);
    if (it != m_invitations.end()) {
      invitation = it->second;
      m_invitations.erase(it);
      found = true;
    }
  }
  if (!found) {
    Print("no open invitation for " + std::to_string(number));
    return;
  }
  const uint32_t contactId = FindContactIdFromAddress(invitation.address);
  if (command == "answer") {
    SendInvite(invitation.token, INVITE_ACCEPT, number, invitation.address, contactId, CON_STATUS_TALKLISTEN);
    SetConfUpdate(invitation.token, number, CON_STATUS_TALKLISTEN);
    Print("invitation " + std::to_string(number) + " accepted");
  } else {
    SendInvite(invitation.token, INVITE_REJECT, number, invitation.address, contactId, CON_STATUS_IDLE);
    Print("invitation " + std::to_string(number) + " rejected");
  }
}

void CSoftPanelUI::Chat(std::istream& in)
{
  GuiThreadOnly("chat");
  std::string word;
  uint64_t number = 0;
  in >> word;
  std::string text;
  std::getline(in, text);
  if (!text.empty() && text.front() == ' ')
    text.erase(0, 1);
  if (!ParseU64(word, number) || number > UINT32_MAX || text.empty()) {
    Print("usage: chat <contactId> <text>");
    return;
  }
  if (text.find_first_not_of(" \t") == std::string::npos) {
    Print("chat not sent: the text is empty");
    return;
  }
  bool known = false;
  {
    TsaLockGuard guard(m_stateLock);
    known = m_contactIds.count(static_cast<uint32_t>(number)) != 0;
  }
  // An unknown contact has no address: the message would go nowhere.
  if (!known) {
    Print("no contact " + std::to_string(number) + " (type 'contacts')");
    return;
  }
  const CContactItem contact = GetContactData(static_cast<uint32_t>(number));
  const uint64_t destination = contact.GetContactAddress();
  PString message(text);
  // The core sends the chat with this panel's address and display name; the
  // data link refuses a message it cannot carry in one write, and the core
  // cannot tell. So the same message is measured here, and one the link
  // would refuse is not handed over.
  uint64_t ownAddress = 0;
  PString displayName;
  {
    TsaLockGuard guard(m_stateLock);
    ownAddress = m_ownAddress;
    displayName = PString(m_displayName);
  }
  const std::optional<size_t> size = xamb::ChatRequestLinkSize(ownAddress, displayName, message, destination);
  if (!size) {
    Print("chat not sent: your display name " + Quote(displayName) + " holds ';', which a chat message cannot carry");
    return;
  }
  const size_t limit = size_t(IVPData::MaxDataPayloadSize);
  if (*size > limit) {
    const std::optional<size_t> longest = xamb::LongestChatText(ownAddress, displayName, destination, limit);
    Print("chat not sent: it takes " + std::to_string(*size) + " bytes on the data link, which carries " +
          std::to_string(limit) + "; " +
          (longest ? "the longest text that fits now is " + std::to_string(*longest) +
                   " bytes (each '~' and '}' counts twice)"
                   : std::string("with your display name no text fits")));
    return;
  }
  // Told before it is sent, so a quick answer always follows it. The
  // contact's id files the message in that contact's chat archive.
  Print("chat sent to " + std::to_string(number));
  SendChatMsg("IVR", message, destination, number);
}

void CSoftPanelUI::SetUserStatus(std::istream& in)
{
  GuiThreadOnly("status");
  std::string word;
  uint64_t number = 0;
  in >> word;
  if (!ParseU64(word, number) || number > 11) {
    Print("usage: status <0..11>");
    return;
  }
  // Told before it is sent, so the server's echo always follows it.
  Print("status set to " + gui::UserStatus(static_cast<int>(number)));
  SetStatus("IVR", static_cast<FCGlobals::clienttype_t>(0), static_cast<int>(number));
}

void CSoftPanelUI::PrintContacts()
{
  GuiThreadOnly("contacts");
  std::vector<uint32_t> ids;
  {
    TsaLockGuard guard(m_stateLock);
    ids.assign(m_contactIds.begin(), m_contactIds.end());
  }
  Print("contacts: " + std::to_string(ids.size()));
  for (uint32_t id : ids) {
    const CContactItem c = GetContactData(id);
    Print("  " + std::to_string(id) + " " + Quote(c.GetDisplayName()) + " " + gui::UserStatus(c.GetConnectionStatus()) +
          (c.IsTalking() ? " talking" : ""));
  }
}

bool CSoftPanelUI::DropKey(uint64_t confId, const std::string& why)
{
  std::string name;
  {
    TsaLockGuard guard(m_stateLock);
    auto it = m_keys.find(confId);
    if (it == m_keys.end())
      return false;
    name = it->second.name;
    m_keys.erase(it);
  }
  Print("key " + std::to_string(confId) + " '" + Clean(name) + "' removed: " + why);
  return true;
}

void CSoftPanelUI::PrintKeys()
{
  GuiThreadOnly("keys");
  std::map<uint64_t, KeyLine> keys;
  {
    TsaLockGuard guard(m_stateLock);
    keys = m_keys;
  }
  Print("keys: " + std::to_string(keys.size()));
  for (const auto& [id, key] : keys)
    Print("  " + KeyText(id, key.name, key.state, key.permission, key.ifb));
}

void CSoftPanelUI::PrintDevices()
{
  GuiThreadOnly("devices");
  const PStringArray players = GetPlayerSoundDevices();
  const PStringArray recorders = GetRecorderSoundDevices();
  const std::string player(GetSelectedPlayerSoundDevice(false));
  const std::string recorder(GetSelectedRecorderSoundDevice(false));
  // A device opened by name only (a file, a tone) is in use without being
  // listed: shown first, marked as in use.
  auto list = [this](const char* title, const PStringArray& names, const std::string& used) {
    const bool listed = names.Contains(PString(used));
    Print(std::string(title) + std::to_string(names.GetSize() + (listed || used.empty() ? 0 : 1)));
    if (!listed && !used.empty())
      Print("  * " + Clean(used));
    for (PINDEX i = 0; i < names.GetSize(); ++i)
      Print(std::string(std::string(names[i]) == used ? "  * " : "    ") + Clean(std::string(names[i])));
  };
  list("playback devices: ", players, player);
  list("capture devices: ", recorders, recorder);
}
