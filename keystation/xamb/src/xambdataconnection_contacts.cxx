// The server data connection: contact groups, contacts and their search,
// presence status and the IC and IFB modes, chat, preferences, the password
// change, alternate credentials and the dial-extension replies.
#include <xamb/connection/xambdataconnection.h>
#include <xamb/xambProtocol.h>
#include <xamb/xambRequests.h>
#include <xamb/xambTexts.h>

#include <interface/dataendpoint.h>
#include <message/kxMessages.h>

#include <basekit/fcLogger.h>

#include <optional>

using namespace xamb;

namespace {

// Codes and results of OnReceiveResponse.
constexpr int kResponseContactGroup = 1;
// Each code tells the endpoint which kind of request a result belongs to, so the numbers are a
// contract with the receiver of OnReceiveResponse and cannot be renumbered on this side alone.
constexpr int kResponseContact = 4;
constexpr int kResponseContactSearch = 7;
constexpr int kResponseOwnStatus = 8;
// Success is reported this way only for the panel's own status. A deleted group or contact is
// reported through OnReceiveContactGroup or OnReceiveContact, because the endpoint needs its id.
constexpr int kResultSuccess = 0;
constexpr int kResultFailure = 2;

// The contact and its mode of an IC or IFB mode message (the mode under
// modeKey), logged as the handler names them.
struct ContactMode {
  uint32_t contact = 0;
  int mode = 0;
  int seq = 0;
  int total = 0;
};

// Does the common part of HandleContactICMode and HandleContactIFBMode. Only modeKey affects the
// result; handler and modeName serve the log. modeName has to bring its own comma and colon, since
// it is put between two numbers: contact 7 with ",nICMode:" and mode 2 is logged as
// "cid:7,nICMode:2".
ContactMode ReadContactMode(const CKxMessage& message, const char* handler, const char* modeKey, const char* modeName)
{
  const PString text = CKxMsgStr(message).Deserialize();
  FCLOG(4, "[DCOM][XDC] CXambDataConnection::" << handler << "(): response='" << xambtext::ForLog(text.View()) << "'");
  const xambtext::KeyValueText keys(text.View());
  ContactMode m;
  m.contact = keys.Unsigned("cid");
  m.mode = int(keys.Unsigned(modeKey));
  m.seq = message.GetSequence();
  m.total = message.GetTotal();
  FCLOG(16, "[DCOM][XDC] response:" << xambtext::ForLog(text.View()));
  FCLOG(16, "[DCOM][XDC] Status Update, cid:" << m.contact << modeName << m.mode << ",seq:" << m.seq << "/" << m.total);
  return m;
}

}  // namespace

// ------------------------------------------------------------ requests

void CXambDataConnection::OnGetContactGroups()
{
  // The groups arrive one per message in HandleReceiveContactGroup, which also receives the case
  // of no groups and the failure.
  FCLOG(4, "[DCOM][XDC] OnGetContactGroups():");
  Send1x4(CMD_GET_CONTACT_GROUPS, 0);
}

// Asks for the whole list at once; HandleReceiveContact then passes on one contact per message.
void CXambDataConnection::OnGetContacts()
{
  FCLOG(4, "[DCOM][XDC] OnGetContacts(): Sending request(CMD_GET_CONTACT_LIST) to ZRS...");
  Send1x4(CMD_GET_CONTACT_LIST, 0);
}

// The search text is sent as given. Matches come back one by one in HandleContactFound, which
// treats every other reply as a failed search.
void CXambDataConnection::OnFindContacts(const PString& search)
{
  FCLOG(4, "[DCOM][XDC] OnFindContacts()");
  Request(CMD_FIND_CONTACTS, search);
}

// Each kind uses only one of the two arguments: adding sends the name, as a new group has no id
// yet, and deleting sends the id. A modification sends nothing. HandleReceiveContactGroup receives
// the outcome.
void CXambDataConnection::OnivpModifyContactGroups(uint32_t groupId, const PString& groupName, ModifType kind)
{
  FCLOG(4, "[DCOM][XDC] OnivpModifyContactGroups()");
  switch (kind) {
    case MODIF_ADD:
      FCLOG(4, "Add Group: " << groupName);
      Request(CMD_ADD_CONTACT_GROUP, groupName);
      break;
    case MODIF_DELETE:
      Send1x4(CMD_DEL_CONTACT_GROUP, groupId);
      break;
    case MODIF_MODIFY:
      FCLOG(2, "Not supported in Alpha");
      break;
  }
}

// Adding sends the contact first and the group second, and that order is part of the message.
// Deleting names only the contact, so groupId has no effect there.
void CXambDataConnection::OnModifyContact(uint32_t contactId, uint32_t groupId, ModifType kind)
{
  FCLOG(4, "[DCOM][XDC] OnModifyContact( userId:" << contactId << ", groupId:" << groupId << " )");
  switch (kind) {
    case MODIF_ADD:
      Send2x4(CMD_ADD_CONTACT, contactId, groupId);
      break;
    case MODIF_DELETE:
      Send1x4(CMD_DEL_CONTACT, contactId);
      break;
    case MODIF_MODIFY:
      FCLOG(2, "Not supported in Alpha");
      break;
  }
}

// The text form of the method above. Adding uses the same message id, CMD_ADD_CONTACT, but with a
// text as its content in place of two numbers.
void CXambDataConnection::OnModifyContact(const PString& contact, ModifType kind)
{
  FCLOG(4, "[DCOM][XDC] OnModifyContact( '" << xambtext::ForLog(contact.View()) << "' )");
  switch (kind) {
    case MODIF_ADD:
      Request(CMD_ADD_CONTACT, contact);
      break;
    case MODIF_DELETE:
      FCLOG(4, "[DCOM][XDC] , Delete the contact:" << xambtext::ForLog(contact.View()));
      // The delete message carries a number, so the text has to be the contact's id in digits:
      // "42" sends the same message as the numeric form does for contact 42.
      Send1x4(CMD_DEL_CONTACT, xambtext::ToUnsigned32(contact.View()));
      break;
    case MODIF_MODIFY:
      FCLOG(2, "[DCOM][XDC] WARNING Contact MODIF_MODIFY Not supported");
      break;
  }
}

// Announces the panel's own status. The text message goes to the server for every client type, and
// CLIENTTYPE_1 adds the version-2 message after it. The server's answer is turned into a
// kResponseOwnStatus result by HandleStatusUpdate.
void CXambDataConnection::OnSetStatus(FCGlobals::clienttype_t clientType, uint32_t status, uint32_t inputs,
                                      uint32_t outputs)
{
  FCLOG(4, "[DCOM][XDC] OnSetStatus:" << status);
  // "type" is always 1; the client type only decides whether the version-2
  // message follows. The numbers are unsigned, so never written negative.
  const PString text = StatusText(1, status, inputs, outputs);
  FCLOG(4, "OnSetStatus" << text);
  // This message carries the status number as the caller gave it, whereas the version-2 message
  // below needs it translated by ServerStatusCode. PanelStatusFromCode does the translation for
  // incoming version-2 messages.
  Request(CMD_SET_USER_STATUS, text);
  if (clientType == FCGlobals::CLIENTTYPE_1)
    Send1x4(CMD_USER_STATUS_2_0, xambtext::ServerStatusCode(status));
}

// Tells the server which master this client belongs to, by id and name. In the other direction,
// HandleStatusUpdate reads a master from the keys "master_id" and "master_dname".
void CXambDataConnection::OnSetClientMaster(uint32_t masterId, const PString& masterName)
{
  FCLOG(4, "[DCOM][XDC] OnSetClientMaster: " << masterName << "[" << masterId << "]");
  SendMessage(ClientMasterRequest(masterId, masterName), kServerAddress);
}

void CXambDataConnection::OnSendChatMsg(uint64_t contactId, const PString& userName, const PString& text,
                                        uint64_t destination)
{
  FCLOG(4, "[DCOM][XDC]  OnSendChatMsg");
  // An empty result means that no message could be built, so it must be tested before use. The
  // caller learns nothing of this, as the method returns no value and does not call the endpoint.
  const std::optional<CKxMsgStr> chat = ChatRequest(contactId, userName, text);
  if (!chat) {
    FCLOG(2, "[DCOM][XDC] OnSendChatMsg(): the user name holds ';', which would add a field: not sent");
    return;
  }
  // Chat goes to the destination named by the caller, not to the server address; HandleChatMsg is
  // the receiving side.
  SendMessage(*chat, destination);
}

// The reply reaches the endpoint through HandlePreferences as one text that is not taken apart
// here.
void CXambDataConnection::OnGetPreferences()
{
  FCLOG(4, "[DCOM][XDC] OnGetPreferences()");
  Send1x4(CMD_GET_PREFERENCES, 0);
}

// Sends both texts to the server, and HandleChangePassword takes the answer. Neither text is
// written to the log here, and that should stay so.
void CXambDataConnection::OnModifyPassword(const PString& first, const PString& second)
{
  FCLOG(4, "[DCOM][XDC] OnModifyPassword");
  // Both lengths are checked before the message is built, because each text is preceded by a
  // single length byte. A longer text would get a wrong length, and the receiver would split the
  // message in the wrong place. If either one is too long, nothing is sent.
  if (!CKxMsgChangePassword::Fits(first) || !CKxMsgChangePassword::Fits(second)) {
    FCLOG(2,
          "[DCOM][XDC] OnModifyPassword(): a text of more than " << CKxMsgChangePassword::MaxTextLength
                                                                 << " characters cannot be described by its "
                                                                    "length byte: not sent");
    return;
  }
  const PasswordChangeRequest message(first, second);
  SendMessage(message, kServerAddress, true);
}

// The mode travels as an unsigned number, so a negative one would arrive as a very large value: -1
// is sent as 4294967295.
void CXambDataConnection::OnSetICMode(int mode)
{
  FCLOG(4, "[DCOM][XDC] OnSetICMode:" << mode);
  Send1x4(CMD_SET_IC_MODE, uint32_t(mode));
}

// Sends the numeric value of the enumerator, which makes the values of ifbmode_t part of the
// protocol.
void CXambDataConnection::OnSetIFBMode(FCGlobals::ifbmode_t mode)
{
  FCLOG(4, "[DCOM][XDC] OnSetIFBMode:" << int(mode));
  Send1x4(CMD_SET_IFB_MODE, uint32_t(mode));
}

// HandleAltCredential receives the reply, whether it holds credentials or a refusal.
void CXambDataConnection::OnGetAltCredentials()
{
  FCLOG(4, "[DCOM][XDC] OnGetAltCredentials()");
  Send1x4(CMD_GET_ALTCREDENTIALS, 0);
}

// ------------------------------------------------------------ handlers

void CXambDataConnection::HandleChangePassword(const CKxMessage& message)
{
  FCLOG(4, "[DCOM][XDC] HandleChangePassword");
  // Only these two ids lead to a call; with any other id the endpoint hears nothing and there is
  // no warning.
  if (message.GetId() == CMD_CHANGE_PASSWORD_OK)
    m_endpoint.OnReceiveChangePw(m_callToken, RESPONSE_RESULT_SUCCESS);
  else if (message.GetId() == CMD_CHANGE_PASSWORD_FAILED)
    m_endpoint.OnReceiveChangePw(m_callToken, RESPONSE_RESULT_FAILURE);
}

// Every outcome ends in the one callback at the bottom, with the message id as its result code.
// The endpoint must look at that id first, since the texts are filled only for
// CMD_GET_ALTCREDENTIALS_OK.
void CXambDataConnection::HandleAltCredential(const CKxMessage& message)
{
  FCLOG(8, "[DCOM][XDC] HandleAltCredential()");
  const WORD id = message.GetId();
  const int seq = message.GetSequence(), total = message.GetTotal();
  // Declared ahead of the switch because the call after it passes them in every case; without an
  // OK they are still empty.
  PString host, user, password, rest;
  switch (id) {
    case CMD_GET_ALTCREDENTIALS_OK: {
      FCLOG(4, "[DCOM][XDC] CMD_GET_ALTCREDENTIALS_OK");
      // This text contains a password, so it is not logged, in contrast to the contact and status
      // texts in the other handlers.
      const PString text = CKxMsgStr(message).Deserialize();
      // Collects the complete piece, name and value, of each key that is not one of the three
      // known ones. The endpoint gets them as one text, so additional keys from the server are not
      // lost.
      std::string others;
      xambtext::KeyValueText(text.View())
          .ForEach([&](std::string_view piece, std::string_view name, std::string_view value) {
            if (name == "hostname")
              host = PString(value);
            else if (name == "uname")
              user = PString(value);
            else if (name == "passwd")
              password = PString(value);
            else
              others.append(piece);
          });
      rest = PString(others);
      break;
    }
    case CMD_GET_ALTCREDENTIALS_NO_AUTH:
      FCLOG(4, "[DCOM][XDC] CMD_GET_ALTCREDENTIALS_NO_AUTH");
      break;
    default:
      FCLOG(4, "[DCOM][XDC] CMD_GET_ALTCREDENTIALS_FAILED");
      break;
  }
  // In the default branch the id is whatever arrived, so the endpoint should not expect only the
  // known failure id here.
  m_endpoint.OnReceiveAltCredentials(m_callToken, id, host, user, password, rest, seq, total);
}

// The endpoint gets 1 for success and -1 for failure. An unknown id is logged and not reported.
void CXambDataConnection::HandleDialExtension(const CKxMessage& message)
{
  FCLOG(4, "[DCOM][XDC] CXambDataConnection::HandleDialExtension");
  switch (message.GetId()) {
    case CMD_DIAL_EXTENSION_OK:
      m_endpoint.OnReceiveDialExtensionResponse(m_callToken, 1);
      break;
    case CMD_DIAL_EXTENSION_FAILED:
      FCLOG(4, "ERROR: Dial extension FAILED");
      m_endpoint.OnReceiveDialExtensionResponse(m_callToken, -1);
      break;
    default:
      FCLOG(2, "[DCOM][XDC] WARNING: HandleDialExtension, unknown command");
      break;
  }
}

// The second argument of OnReceiveContactGroup says what the call means: 0 for a list entry, 1 for
// a deleted group, -1 for no groups and -2 for a failed request. HandleReceiveContact uses the
// same numbers for contacts.
void CXambDataConnection::HandleReceiveContactGroup(const CKxMessage& message)
{
  const int seq = message.GetSequence(), total = message.GetTotal();
  switch (message.GetId()) {
    case CMD_CONTACT_GROUP_LIST: {
      FCLOG(4, "[DCOM][XDC] HandleReceiveContactGroup(CMD_CONTACT_GROUP_LIST)");
      uint32_t id = 0;
      PString name, description;
      if (!ReadListEntry(message, "HandleReceiveContactGroup", id, name, description))
        return;
      FCLOG(8,
            "[DCOM][XDC] Group List -- cgid(" << id << "), cgname('" << name << "'), desc('" << description << "'), "
                                              << seq << "/" << total);
      // The description was read with the entry but is only logged; the endpoint gets the id and
      // the name.
      m_endpoint.OnReceiveContactGroup(m_callToken, 0, id, name, seq, total);
      break;
    }
    case CMD_GET_CONTACT_GROUPS_NONE:
      FCLOG(4,
            "[DCOM][XDC] HandleReceiveContactGroup(CMD_GET_CONTACT_GROUPS_NONE): WARNING: No other user on network!");
      m_endpoint.OnReceiveContactGroup(m_callToken, -1);
      break;
    case CMD_GET_CONTACT_GROUPS_FAILED:
      FCLOG(4, "[DCOM][XDC] HandleReceiveContactGroup(CMD_GET_CONTACT_GROUPS_FAILED): Error: Get CGRoup Failed");
      m_endpoint.OnReceiveContactGroup(m_callToken, -2);
      break;
    case CMD_ADD_CONTACT_GROUP_FAILED:
      FCLOG(4, "[DCOM][XDC] HandleReceiveContactGroup(CMD_ADD_CONTACT_GROUP_FAILED): WARNING!");
      // A group that could not be added has no id to report, so the failure goes through the
      // general response with the code for groups.
      m_endpoint.OnReceiveResponse(m_callToken, kResponseContactGroup, kResultFailure);
      break;
    case CMD_DEL_CONTACT_GROUP_OK:
      FCLOG(4, "[DCOM][XDC] HandleReceiveContactGroup(CMD_DEL_CONTACT_GROUP_OK)");
      // The message holds just the id of the deleted group, hence the empty name.
      m_endpoint.OnReceiveContactGroup(m_callToken, 1, CKxMsg1x4(message).Deserialize(), PString(), seq, total);
      break;
    default:
      FCLOG(2, "HandleReceiveContactGroup(DEFAULT): WARNING: GET USER: Message unknown: " << message.GetId());
      break;
  }
}

// Contacts are sent as key and value text and not in the layout ReadListEntry reads. The meaning
// of the callback's second argument is the one described at HandleReceiveContactGroup.
void CXambDataConnection::HandleReceiveContact(const CKxMessage& message)
{
  const int seq = message.GetSequence(), total = message.GetTotal();
  switch (message.GetId()) {
    case CMD_CONTACT_LIST: {
      const PString text = CKxMsgStr(message).Deserialize();
      FCLOG(16, "[DCOM][XDC] HandleReceiveContact,Deserialize OK");
      FCLOG(4, "[DCOM][XDC] HandleReceiveContact, (contactList), Total = " << total << ",Seq=" << seq);
      FCLOG(8, "[DCOM][XDC] HandleReceiveContact, response:" << xambtext::ForLog(text.View()));
      const xambtext::KeyValueText keys(text.View());
      const uint32_t id = keys.Unsigned("id"), group = keys.Unsigned("cgid");
      // A contact without a "status" key counts as status 1.
      const int status = int(keys.Unsigned("status", 1));
      const PString name = keys.Text("uname");
      const IVPAddress address(keys.Address("ivp"));
      FCLOG(16,
            "[DCOM][XDC]HandleReceiveContact, Contact List, id:"
                << id << ",userName:" << name << ",groupId:" << group << ",status:" << status
                << ",ivp:" << address.AsString() << ",seq:" << seq << "/" << total);
      // The whole text is handed over beside the parsed values, so the endpoint can read further
      // keys from it. The user name, for one, is parsed here only for the log and reaches the
      // endpoint inside this text.
      m_endpoint.OnReceiveContact(m_callToken, 0, id, group, status, address.GetValue(), text, seq, total);
      break;
    }
    case CMD_GET_CONTACTS_NONE:
      FCLOG(4, "[DCOM][XDC]HandleReceiveContact: CMD_GET_CONTACTS_NONE");
      m_endpoint.OnReceiveContact(m_callToken, -1);
      break;
    case CMD_GET_CONTACTS_FAILED:
      FCLOG(4, "[DCOM][XDC]WARNING: HandleReceiveContact: CMD_GET_CONTACTS_FAILED");
      m_endpoint.OnReceiveContact(m_callToken, -2);
      break;
    case CMD_DEL_CONTACT_OK:
      FCLOG(4, "[DCOM][XDC]HandleReceiveContact CMD_DEL_CONTACT_OK");
      // Only the id is known for a deleted contact; group, status and address are passed as 0 and
      // the text is empty.
      m_endpoint.OnReceiveContact(m_callToken, 1, CKxMsg1x4(message).Deserialize(), 0, 0, 0, PString(), seq, total);
      break;
    case CMD_ADD_CONTACT_FAILED:
      FCLOG(4, "[DCOM][XDC]HandleReceiveContact CMD_ADD_CONTACT_FAILED");
      m_endpoint.OnReceiveResponse(m_callToken, kResponseContact, kResultFailure);
      break;
    default:
      FCLOG(2, "[DCOM][XDC] WARNING: GET USER: Message unknown: " << message.GetId());
      break;
  }
}

// Passes on one match per message, again with its full text so that the endpoint can read more
// than the id and the user name.
void CXambDataConnection::HandleContactFound(const CKxMessage& message)
{
  FCLOG(4, "[DCOM][XDC] HandleContactFound ");
  switch (message.GetId()) {
    case CMD_CONTACT_FOUND: {
      const PString text = CKxMsgStr(message).Deserialize();
      FCLOG(8, "recv Contact:" << xambtext::ForLog(text.View()));
      const xambtext::KeyValueText keys(text.View());
      m_endpoint.OnReceiveContactFound(m_callToken, int(keys.Unsigned("id")), keys.Text("uname"), text,
                                       message.GetSequence(), message.GetTotal());
      break;
    }
    default:
      // Any id other than CMD_CONTACT_FOUND counts as a failed search, so a search without matches
      // that is answered by a different id is reported as a failure too.
      m_endpoint.OnReceiveResponse(m_callToken, kResponseContactSearch, kResultFailure);
      break;
  }
}

// Handles two generations of status messages about others, and the server's answer to OnSetStatus.
// Both generations end in OnReceiveStatusUpdate for a user, with the version-2 codes translated
// first, so the endpoint does not have to know which one the server used.
void CXambDataConnection::HandleStatusUpdate(const CKxMessage& message)
{
  const int seq = message.GetSequence(), total = message.GetTotal();
  switch (message.GetId()) {
    case CMD_USER_STATUS_UPDATE: {
      const PString text = CKxMsgStr(message).Deserialize();
      FCLOG(4, "[DCOM][XDC] HandleStatusUpdate: " << xambtext::ForLog(text.View()));
      const xambtext::KeyValueText keys(text.View());
      // The type decides which callback is used and which further keys are read: "talking" for
      // CLIENTTYPE_1, the master and the numbers of inputs and outputs for CLIENTTYPE_2. A message
      // without the key is taken as type 1.
      const int type = int(keys.Unsigned("type", 1));
      const uint32_t id = keys.Unsigned("id");
      const int status = int(keys.Unsigned("status"));
      const uint64_t address = keys.Address("ivp");
      if (type == FCGlobals::CLIENTTYPE_1) {
        m_endpoint.OnReceiveStatusUpdate(m_callToken, id, status, address, int(keys.Unsigned("talking")), seq, total);
      } else if (type == FCGlobals::CLIENTTYPE_2) {
        m_endpoint.OnReceiveChannelStatusUpdate(m_callToken, id, status, address, keys.Unsigned("master_id"),
                                                keys.Text("master_dname"), int(keys.Unsigned("num_inputs")),
                                                int(keys.Unsigned("num_outputs")), seq, total);
      } else {
        FCLOG(2, "[DCOM][XDC] WARNING: unsupported Client Type:" << type);
      }
      break;
    }
    case CMD_USER_STATUS_2_0: {
      FCLOG(4, "[DCOM][XDC] HandleStatusUpdate (v2.0)");
      // The arrival of this message is the proof that the server speaks version 2. From here on
      // OnSetConfUpdate replaces CON_STATUS_TALK with CON_STATUS_TALKLISTEN, even if the content
      // below turns out to lack its keys.
      m_version2Status.store(true);
      const PString text = CKxMsgStr(message).Deserialize();
      const xambtext::KeyValueText keys(text.View());
      // Version 2 names its keys differently: "cid", "cadd" and "sid" stand where the older
      // message has "id", "ivp" and "status".
      const uint32_t id = keys.Unsigned("cid");
      const IVPAddress address(keys.Address("cadd"));
      FCLOG(16, "Extracting Addr:" << address.AsString());
      const uint32_t code = keys.Unsigned("sid");
      FCLOG(16,
            "[DCOM][XDC] Status Update, cid:" << id << ",nStatusId:" << code << ",contactAddr:" << address.GetValue()
                                              << ",seq:" << seq << "/" << total);
      // The server's code is translated into the panel's own status number before it leaves this
      // class. No talking state is read from this message, so a fixed 0 is passed for it.
      m_endpoint.OnReceiveStatusUpdate(m_callToken, id, int(xambtext::PanelStatusFromCode(code)), address.GetValue(), 0,
                                       seq, total);
      break;
    }
    case CMD_UPDATE_USER_STATUS_OK:
      FCLOG(8, "CXambDataConnection::CMD_UPDATE_USER_STATUS_OK");
      m_endpoint.OnReceiveResponse(m_callToken, kResponseOwnStatus, kResultSuccess);
      break;
    case CMD_UPDATE_USER_STATUS_FAILED:
      FCLOG(2, "CXambDataConnection::CMD_UPDATE_USER_STATUS_FAILED");
      m_endpoint.OnReceiveResponse(m_callToken, kResponseOwnStatus, kResultFailure);
      break;
    default:
      break;
  }
}

// The mode is under the key "mid" in this message, and under "ifb" in the one for the IFB mode
// below.
void CXambDataConnection::HandleContactICMode(const CKxMessage& message)
{
  const ContactMode m = ReadContactMode(message, "HandleContactICMode", "mid", ",nICMode:");
  m_endpoint.OnReceiveContactICMode(m_callToken, m.contact, m.mode, m.seq, m.total);
}

// Reports the IFB mode of a contact; the panel's own mode is set with OnSetIFBMode.
void CXambDataConnection::HandleContactIFBMode(const CKxMessage& message)
{
  const ContactMode m = ReadContactMode(message, "HandleContactIFBMode", "ifb", ",nIFBMode:");
  m_endpoint.OnReceiveContactIFBMode(m_callToken, m.contact, m.mode, m.seq, m.total);
}

// The text is passed on unread. A failed request is reported as an empty text, as the callback
// takes no error code.
void CXambDataConnection::HandlePreferences(const CKxMessage& message)
{
  FCLOG(4, "[DCOM][XDC] HandlePreferences");
  switch (message.GetId()) {
    case CMD_PREFERENCES:
      m_endpoint.OnReceivePreferences(m_callToken, CKxMsgStr(message).Deserialize());
      break;
    case CMD_GET_PREFERENCES_FAILED:
      FCLOG(2, "[DCOM][XDC] ERROR: CMD_GET_PREFERENCES_FAILED");
      m_endpoint.OnReceivePreferences(m_callToken, PString());
      break;
    default:
      FCLOG(2, "[DCOM][XDC] WARNING: Unknown PREFERENCE Cmd");
      break;
  }
}

// ReadChat splits the text into fields and names the problem if one is missing. An incomplete
// message is logged and dropped, so the endpoint sees only chats that have a contact id, a user
// name and a message.
void CXambDataConnection::HandleChatMsg(const IVPAddress& source, const CKxMessage& message)
{
  FCLOG(4, "[DCOM][XDC] HandleChatMsg");
  const PString text = CKxMsgStr(message).Deserialize();
  xambtext::ChatFields fields;
  const xambtext::ChatProblem problem = xambtext::ReadChat(text.View(), fields);
  if (problem == xambtext::ChatProblem::NoContactId) {
    FCLOG(2,
          "[DCOM][XDC] HandleChatMsg(): ERROR:Field 'cid' not found in Chat Message:" << xambtext::ForLog(text.View()));
    return;
  }
  // Logged between the checks because the user name field is looked at only once the contact id is
  // known to be there.
  FCLOG(8, "[DCOM][XDC] uNameSource:" << PString(fields.userNameField));
  if (problem == xambtext::ChatProblem::NoUserName) {
    FCLOG(
        2,
        "[DCOM][XDC] HandleChatMsg(): ERROR:Field 'uname' not found in Chat Message:" << xambtext::ForLog(text.View()));
    return;
  }
  if (problem == xambtext::ChatProblem::NoMessage) {
    FCLOG(2,
          "[DCOM][XDC] HandleChatMsg(): ERROR:Field 'TxtMessage' not found in Chat Message:"
              << xambtext::ForLog(text.View()));
    return;
  }
  const int seq = message.GetSequence(), total = message.GetTotal();
  FCLOG(4, "[DCOM][XDC] HandleChatMsg(): Total = " << total << ",Seq=" << seq);
  // The address comes from the message's source and not from the text. It is the value to give
  // OnSendChatMsg as its destination for a reply.
  m_endpoint.OnReceiveChatMsg(m_callToken, fields.contactId, PString(fields.userName), PString(fields.message),
                              source.GetValue(), seq, total);
}
