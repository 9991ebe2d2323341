// The trunk host's server-protocol connection: the requests it sends, and
// the handlers of preferences, password changes, alternate credentials,
// authentication, forced disconnection, chat, invitations and the four
// channel lists.
//
// A value that would add a key to a request's text is refused (logged,
// nothing sent); nothing is escaped, since the server and the panels read
// the bytes as they are. Chat texts are read by position and may hold
// anything.
#include <trunkhost/xamb/xambDataConnection.h>

#include <trunkhost/message/componentReader.h>

#include <message/kxMessages.h>

#include <xamb/xambRequests.h>
#include <xamb/xambTexts.h>

#include <basekit/fcLogger.h>

#include "xambLogText.h"

#include <optional>

using namespace xamb;

namespace trunkhost {

namespace {

// Passed as the channel number when an answer holds no channel. It has all 32 bits set, which
// keeps it apart from 0, the number an unreadable item would give.
constexpr uint32_t kNoChannel = 0xFFFFFFFFu;

const xambtext::PairKeys kAvailableChannelKeys{{"displayName", "status", "extraParam", "direction"}};
// "remove" stands in a list of its own because it counts by being present; the handler does not
// look at a value for it. The names in these tables have to match the comparisons in the handlers'
// callbacks letter for letter.
const xambtext::PairKeys kChannelContactKeys{{"displayName", "keyname", "permissions", "status", "cadd"}, {"remove"}};
const xambtext::PairKeys kChannelConfigurationKeys{{"loginName", "loginPassword", "displayName", "keyname", "direction",
                                                    "portIndex", "autoConnect", "configParams", "extraParam"}};
const xambtext::PairKeys kChannelConferenceKeys{{"confId", "displayName", "permissions"}, {"remove"}};

// The channel item of a list: its number and its text (an item that cannot
// be read keeps the defaults).
void ReadChannelItem(const CKxMessage& message, uint32_t& channel, PString& text)
{
  // ReadComponent yields a number and two texts, but a channel item uses only the first text. The
  // second is read into a local and dropped.
  PString unused;
  ReadComponent(message, channel, text, unused);
}

}  // namespace

// ------------------------------------------------------------ requests

void CXambDataConnection::OnSetPTT(int state)
{
  // Stored before the request goes out, since HandlePTT works out the resulting state from this
  // value. In the other order a quick answer could be judged by the previous request.
  m_requestedPTT.store(state);
  Send1x4(20000, uint32_t(state));
}

// The answer comes to HandleJoinPartition, which then asks for the partition's roles. A role can
// be picked with OnSelectRole once they have arrived.
void CXambDataConnection::OnSelectPartition(uint32_t partitionId)
{
  Send1x4(CMD_JOIN_PARTITION, partitionId);
}

// HandleJoinRole reports the result, as 1 for a join that succeeded.
void CXambDataConnection::OnSelectRole(uint32_t roleId)
{
  Send1x4(CMD_JOIN_ROLE, roleId);
}

void CXambDataConnection::OnRequestConfList()
{
  // The list request has no argument, so its one number is 0. The other list requests without a
  // parameter do the same.
  Send1x4(CMD_GET_CONFS, 0);
}

// Goes to the conference service's address, unlike the requests sent to the server's address. The
// answer reaches HandleConfUpdate, which passes on the conference with its new value, or with -1
// if the change failed.
void CXambDataConnection::OnSetConfUpdate(uint64_t conferenceId, uint32_t state)
{
  FCLOG(8, "CXambDataConnection::OnSetConfUpdate( confId:" << conferenceId << ", state:" << state << " )");
  SendMessage(ConferenceStateRequest(conferenceId, state), kConferenceServiceAddress);
}

void CXambDataConnection::OnGetContactGroups()
{
  // HandleReceiveContactGroup receives the groups one message at a time, and also the answer when
  // there are none.
  Send1x4(CMD_GET_CONTACT_GROUPS, 0);
}

void CXambDataConnection::OnGetContacts()
{
  Send1x4(CMD_GET_CONTACT_LIST, 0);
}

// The query is sent as it stands, without a check. Matches come back one by one to
// HandleContactFound.
void CXambDataConnection::OnFindContacts(const PString& query)
{
  Request(CMD_FIND_CONTACTS, query);
}

// Each kind uses only one of the two values: adding sends the name and ignores the number,
// deleting sends the number and ignores the name. Any other kind is logged and nothing is sent.
void CXambDataConnection::OnivpModifyContactGroups(uint32_t groupId, const PString& groupName, ModifType kind)
{
  switch (kind) {
    case MODIF_ADD:
      Request(CMD_ADD_CONTACT_GROUP, groupName);
      break;
    case MODIF_DELETE:
      Send1x4(CMD_DEL_CONTACT_GROUP, groupId);
      break;
    default:
      FCLOG(2, "Not supported in Alpha");
      break;
  }
}

// The meaning of the text depends on the kind. For an addition it is the contact's description and
// is sent whole; for a deletion it holds the contact's number.
void CXambDataConnection::OnModifyContact(const PString& contact, ModifType kind)
{
  switch (kind) {
    case MODIF_ADD:
      Request(CMD_ADD_CONTACT, contact);
      break;
    case MODIF_DELETE:
      FCLOG(4, "CXambDataConnection::OnModifyContact(): delete contact '" << XambLogText(contact.View()) << "'");
      // The deletion command takes a number, so the text is converted first: "42" deletes contact
      // 42.
      Send1x4(CMD_DEL_CONTACT, xambtext::ToUnsigned32(contact.View()));
      break;
    default:
      FCLOG(2, "Not supported in Alpha");
      break;
  }
}

// The numeric form of the same change. It uses the same add command as the text form, but with a
// body of two numbers, the user first and then the group. A deletion needs the user alone, so the
// group is ignored.
void CXambDataConnection::OnModifyContact(uint32_t userId, uint32_t groupId, ModifType kind)
{
  switch (kind) {
    case MODIF_ADD:
      Send2x4(CMD_ADD_CONTACT, userId, groupId);
      break;
    case MODIF_DELETE:
      Send1x4(CMD_DEL_CONTACT, userId);
      break;
    default:
      FCLOG(2, "Not supported in Alpha");
      break;
  }
}

void CXambDataConnection::OnSetStatus(int type, int status, int inputs, int outputs)
{
  // The numbers are signed: a status of -1 goes out as "-1".
  Request(CMD_SET_USER_STATUS, StatusText(type, status, inputs, outputs));
}

void CXambDataConnection::OnSetClientMaster(uint32_t value, const PString& name)
{
  // The name is logged through XambLogText and not just escaped, so that it would be masked if it
  // held credentials in key=value form. The request itself gets the name unchanged.
  FCLOG(16, "CXambDataConnection::OnSetClientMaster(): " << XambLogText(name.View()) << "[" << value << "]");
  SendMessage(ClientMasterRequest(value, name), kServerAddress);
}

void CXambDataConnection::OnSendInvite(int kind, const PString& sourceUser, uint64_t conferenceId, uint64_t invitee)
{
  // The caller's kind is a small command number, while the message needs a protocol id. The id is
  // settled first because the log line and the request both depend on it, and 0 means that there
  // is none.
  const uint16_t id = InvitationIdOfCommand(kind);
  if (id == 0) {
    // Kind 4, or a kind outside 0-8, has no command: nothing is sent.
    FCLOG(2, "CXambDataConnection::OnSendInvite(): INVITE_UNKNOWN (not handled)");
    return;
  }
  FCLOG(8, "CXambDataConnection::OnSendInvite(): " << InvitationName(id) << " (sendInvite)");
  FCLOG(16,
        "CXambDataConnection::OnSendInvite(): confId=" << conferenceId << ", sourceUser='"
                                                       << FCEscapeControls(sourceUser.View())
                                                       << "', destIVP=" << IVPAddress(invitee).AsString());
  // The request is built before anything is sent, and the result is empty if the name cannot be
  // carried. A name such as "Ann;cid=9" would bring a second "cid" into a text whose receiver
  // looks up the conference under that key.
  const std::optional<CKxMsgStr> invitation = InvitationRequest(id, sourceUser, conferenceId);
  if (!invitation) {
    FCLOG(2, "CXambDataConnection::OnSendInvite(): the user name holds ';', which would add a key: not sent");
    return;
  }
  // The invitation goes straight to the invitee's address and not to the server's. On the
  // receiving side HandleInvitation gets the sender's address along with the message.
  SendMessage(*invitation, invitee);
}

void CXambDataConnection::OnSendChatMsg(uint64_t contactId, const PString& userName, const PString& text,
                                        uint64_t addressee)
{
  // Only the user name can cause a refusal. The contact's number and name travel inside the text,
  // whereas the addressee is used for delivery alone.
  const std::optional<CKxMsgStr> chat = ChatRequest(contactId, userName, text);
  if (!chat) {
    FCLOG(2, "CXambDataConnection::OnSendChatMsg(): the user name holds ';', which would add a field: not sent");
    return;
  }
  SendMessage(*chat, addressee);
}

// HandlePreferences passes the answer on as one text.
void CXambDataConnection::OnGetPreferences()
{
  Send1x4(CMD_GET_PREFERENCES, 0);
}

void CXambDataConnection::OnModifyPassword(const PString& first, const PString& second)
{
  // Both texts are checked before the message is built, so a change is sent either whole or not at
  // all. Each length has to fit one byte, and cutting a longer password short would set a
  // different one from what the user typed.
  if (!CKxMsgChangePassword::Fits(first) || !CKxMsgChangePassword::Fits(second)) {
    FCLOG(2,
          "CXambDataConnection::OnModifyPassword(): a text of more than "
              << CKxMsgChangePassword::MaxTextLength << " characters cannot be described by its length byte: not sent");
    return;
  }
  const PasswordChangeRequest message(first, second);
  SendMessage(message, kServerAddress, true);
}

void CXambDataConnection::OnSetICMode(int mode)
{
  // The cast keeps the bit pattern, so a negative mode would go out as a large unsigned number: -1
  // becomes 0xFFFFFFFF.
  Send1x4(CMD_SET_IC_MODE, uint32_t(mode));
}

void CXambDataConnection::OnGetAltCredentials()
{
  // HandleAltCredential answers with the credentials, or with the message id that tells why there
  // are none.
  Send1x4(CMD_GET_ALTCREDENTIALS, 0);
}

// The four channel lists work alike: a request here, then one message per item to the list's own
// handler. The observed channels arrive at HandleObservedChannels.
void CXambDataConnection::OnGetChannelContacts()
{
  Send1x4(CMD_GET_CHANNEL_CONTACTS, 0);
}

void CXambDataConnection::OnGetChannelsConfiguration()
{
  // HandleChannelConfigurations receives the items, login name and password included.
  Send1x4(CMD_GET_CHANNEL_CONFIGURATIONS, 0);
}

// The only one of the four list requests with a parameter, since these conferences belong to one
// channel. HandleChannelConfs reads the answers, and each item names its channel again.
void CXambDataConnection::OnGetChannelConferences(uint32_t channelId)
{
  Send1x4(CMD_GET_CHANNEL_CONFERENCES, channelId);
}

void CXambDataConnection::OnGetAvailableChannels()
{
  Send1x4(CMD_GET_AVAILABLE_CHANNELS, 0);
}

void CXambDataConnection::OnAddChannel2Configuration(uint32_t channelId, int portIndex, int direction, int autoConnect,
                                                     const PString& extraParameter)
{
  // The extra parameter becomes part of a key=value text, so '=' is refused here as well as ';'.
  // The numbers cannot contain either and need no check.
  const std::optional<PString> text = AddChannelText(channelId, portIndex, direction, autoConnect, extraParameter);
  if (!text) {
    FCLOG(2, "CXambDataConnection::OnAddChannel2Configuration(): the extra parameter holds ';' or '=': not sent");
    return;
  }
  Request(CMD_ADD_CHANNEL_TO_CONFIGURATION, *text);
}

// In spite of its name, this overload removes a channel from the configuration. It differs from
// the adding one by the missing autoConnect argument alone, so leaving that argument out of a call
// turns an addition into a removal.
void CXambDataConnection::OnAddChannel2Configuration(uint32_t channelId, int port, int direction,
                                                     const PString& extraParameter)
{
  const std::optional<PString> text = DeleteChannelText(channelId, port, direction, extraParameter);
  if (!text) {
    FCLOG(2, "CXambDataConnection::OnAddChannel2Configuration(): the extra parameter holds ';' or '=': not sent");
    return;
  }
  Request(CMD_DEL_CHANNEL_FROM_CONFIGURATION, *text);
}

// ------------------------------------------------------------ account

void CXambDataConnection::HandlePreferences(const CKxMessage& message)
{
  // Any id but CMD_PREFERENCES counts as a failure. The endpoint is called all the same, with an
  // empty text, so a caller waiting for the answer is not left without one.
  if (message.GetId() == CMD_PREFERENCES) {
    m_endpoint.OnReceivePreferences(CallbackToken(), CKxMsgStr(message).Deserialize());
  } else {
    FCLOG(2, "ERROR: CMD_GET_PREFERENCES_FAILED");
    m_endpoint.OnReceivePreferences(CallbackToken(), PString());
  }
}

void CXambDataConnection::HandleChangePassword(const CKxMessage& message)
{
  // Only the explicit OK gives 0; a refusal or any other id gives 2. These are the same result
  // numbers as in the general response callback.
  m_endpoint.OnReceiveChangePw(CallbackToken(), message.GetId() == CMD_CHANGE_PASSWORD_OK ? 0 : 2);
}

void CXambDataConnection::HandleAltCredential(const CKxMessage& message)
{
  // The callback is made once for each message, whatever the outcome. The message id goes with it,
  // and for anything but the OK answer the four texts are empty, so the receiver has to look at
  // the id before using them.
  const uint16_t id = message.GetId();
  const int seq = message.GetSequence(), total = message.GetTotal();
  PString hostName, userName, password, extra;
  if (id == CMD_GET_ALTCREDENTIALS_OK) {
    FCLOG(16, "CMD_GET_ALTCREDENTIALS_OK");
    const PString text = CKxMsgStr(message).Deserialize();
    // Visits the pieces of the text one after another. The three known keys fill their own
    // variable; any other piece is added to the extra text as a whole, with its key, so that
    // unknown settings still reach the endpoint. The handler logs only the outcome and none of
    // these values.
    xambtext::KeyValueText(text.View())
        .ForEach([&](std::string_view piece, std::string_view key, std::string_view value) {
          if (key == "hostname")
            hostName = PString(value);
          else if (key == "uname")
            userName = PString(value);
          else if (key == "passwd")
            password = PString(value);
          else
            extra += PString(piece);
        });
  } else if (id == CMD_GET_ALTCREDENTIALS_NO_AUTH) {
    FCLOG(16, "CMD_GET_ALTCREDENTIALS_NO_AUTH");
  } else {
    FCLOG(16, "CMD_GET_ALTCREDENTIALS_FAILED");
  }
  m_endpoint.OnReceiveAltCredentials(CallbackToken(), id, hostName, userName, password, extra, seq, total);
}

// Passes on the user's id and address after a login. A message that cannot be read still leads to
// the callback, with both set to 0.
void CXambDataConnection::HandleAuthenticated(const CKxMessage& message)
{
  uint64_t userId = 0, address = 0;
  // A failed read may have filled one of the two already, so both are cleared again. The comma
  // joins the two assignments into one statement, which puts both of them under the condition.
  if (!CKxMsg2x8(message).Deserialize(userId, address))
    userId = 0, address = 0;
  const int seq = message.GetSequence(), total = message.GetTotal();
  FCLOG(16,
        "CXambDataConnection::HandleAuthenticated(): id:" << userId << ",uIVPAddress:" << IVPAddress(address).AsString()
                                                          << ",seq:" << seq << "/" << total);
  FCLOG(16, "CXambDataConnection::HandleAuthenticated(): token=" << CallbackToken());
  m_endpoint.OnReceiveAuthentication(CallbackToken(), userId, address, seq, total);
}

// Hands the reason and the codec to the endpoint. Nothing is closed here; what follows from the
// notice is up to the endpoint.
void CXambDataConnection::HandleForceDisconnect(const CKxMessage& message)
{
  const PString text = CKxMsgStr(message).Deserialize();
  FCLOG(8, "CXambDataConnection::HandleForceDisconnect(): reason:'" << XambLogText(text.View()) << "'");
  const xambtext::KeyValueText keys(text.View());
  m_endpoint.OnForceDisconnect(CallbackToken(), keys.Text("reason"), keys.Text("codec"));
}

// ------------------------------------------------------------ chat and invitations

void CXambDataConnection::HandleChatMsg(uint64_t source, const CKxMessage& message)
{
  const PString text = CKxMsgStr(message).Deserialize();
  xambtext::ChatFields fields;
  // Serves as both flag and text: it stays null when the chat is complete, and otherwise names the
  // field for the log line.
  const char* missing = nullptr;
  switch (xambtext::ReadChat(text.View(), fields)) {
    case xambtext::ChatProblem::NoContactId:
      missing = "cid";
      break;
    case xambtext::ChatProblem::NoUserName:
      missing = "uname";
      break;
    case xambtext::ChatProblem::NoMessage:
      missing = "TxtMessage";
      break;
    case xambtext::ChatProblem::None:
      break;
  }
  // An incomplete chat is logged and dropped before anything is passed on, so the endpoint only
  // sees messages in which all three fields were found.
  if (missing != nullptr) {
    FCLOG(2,
          "CXambDataConnection::HandleChatMsg(): ERROR:Field '"
              << missing << "' not found in Chat Message:" << XambLogText(text.View()));
    return;
  }
  const int seq = message.GetSequence(), total = message.GetTotal();
  // The log names the sender, the contact and the place in the sequence, but not what was written.
  FCLOG(16,
        "CXambDataConnection::HandleChatMsg(): from " << IVPAddress(source).AsString() << ", cid:" << fields.contactId
                                                      << ", seq:" << seq << "/" << total);
  m_endpoint.OnReceiveChatMsg(CallbackToken(), fields.contactId, PString(fields.userName), PString(fields.message),
                              source, seq, total);
}

// The counterpart of OnSendInvite: the message id is turned back into the small command number the
// endpoint uses, and the source address tells where the invitation came from.
void CXambDataConnection::HandleInvitation(uint64_t source, const CKxMessage& message)
{
  const uint16_t id = message.GetId();
  FCLOG(8, "CXambDataConnection::HandleInvitation(" << InvitationName(id) << ")");
  const PString text = CKxMsgStr(message).Deserialize();
  const xambtext::KeyValueText keys(text.View());
  // In an invitation "cid" is the conference and is read with 64 bits. In chat and status texts
  // the same key names a contact.
  const uint64_t conferenceId = keys.Unsigned64("cid");
  const PString userName = keys.Text("uname");
  const int seq = message.GetSequence(), total = message.GetTotal();
  FCLOG(16,
        "CXambDataConnection::HandleInvitation(): confId:"
            << conferenceId << ", uname:" << FCEscapeControls(userName.View()) << ", from "
            << IVPAddress(source).AsString() << ", seq:" << seq << "/" << total);
  m_endpoint.OnReceiveInvite(CallbackToken(), InvitationCommandOfId(id), userName, conferenceId, source, seq, total);
}

// ------------------------------------------------------------ channels

void CXambDataConnection::HandleAvailableChannel(const CKxMessage& message)
{
  // The four channel handlers share this shape. Any id other than the list id means that there is
  // no item: the endpoint is called with that id and with filler values, then the method returns.
  // The log knows two cases, so an id that is not the NONE answer is written as FAILED.
  const uint16_t id = message.GetId();
  if (id != CMD_AVAILABLE_CHANNEL_LIST) {
    FCLOG(2,
          (id == CMD_GET_AVAILABLE_CHANNELS_NONE ? "CMD_GET_AVAILABLE_CHANNELS_NONE"
                                                 : "CMD_GET_AVAILABLE_CHANNELS_FAILED"));
    m_endpoint.OnReceiveAvailableChannel(CallbackToken(), id, kNoChannel, PString(), -1, PString(), 0, 0);
    return;
  }
  uint32_t channel = 0;
  PString text;
  ReadChannelItem(message, channel, text);
  PString displayName, extra;
  // The trunk host's default status is -1, which no status code of the
  // server has: it keeps "no status given" apart from the server's 0. (The
  // panel defaults to 0, the unknown status of its own status table.)
  int status = -1;
  // Keys may come in any order or be absent; a variable whose key is absent keeps its starting
  // value. The status is read as a signed number.
  xambtext::WalkPairs(text.View(), kAvailableChannelKeys,
                      [&](std::string_view key, std::string_view value, size_t, size_t) {
                        if (key == "displayName")
                          displayName = PString(value);
                        else if (key == "status")
                          status = xambtext::ToSigned32(value);
                        else if (key == "extraParam")
                          extra = PString(value);
                      });
  const int seq = message.GetSequence(), total = message.GetTotal();
  FCLOG(16,
        "CXambDataConnection::HandleAvailableChannel(): (" << channel << ", '" << FCEscapeControls(displayName.View())
                                                           << "', " << status << ", '" << XambLogText(extra.View())
                                                           << "', " << seq << "/" << total << ")");
  m_endpoint.OnReceiveAvailableChannel(CallbackToken(), id, channel, displayName, status, extra, seq, total);
}

void CXambDataConnection::HandleObservedChannels(const CKxMessage& message)
{
  // Has two sources of callbacks to keep in step: HandleReceiveContact reports interfaces through
  // OnReceiveChannelContact too, using CMD_CHANNEL_CONTACT_LIST as the id. A change to the
  // argument order has to be made in both places.
  const uint16_t id = message.GetId();
  if (id != CMD_CHANNEL_CONTACT_LIST) {
    FCLOG(2,
          (id == CMD_GET_CHANNEL_CONTACTS_NONE ? "CMD_GET_CHANNEL_CONTACTS_NONE" : "CMD_GET_CHANNEL_CONTACTS_FAILED"));
    m_endpoint.OnReceiveChannelContact(CallbackToken(), id, kNoChannel, PString(), PString(), 0, 0, 0, 0, 0);
    return;
  }
  uint32_t channel = 0;
  PString text;
  ReadChannelItem(message, channel, text);
  PString displayName, keyName;
  // Without "status", -1 as for an available channel; the panel defaults
  // to 0 instead.
  int permissions = 0, status = -1;
  // An item without "cadd" is passed on with address 1, whereas the answers without an item above
  // carry address 0.
  uint64_t address = 1;
  bool remove = false;
  // The closing branch stands for "remove", the one key without a comparison. A key added to
  // kChannelContactKeys without its own branch would be taken for a removal, and the item would
  // not reach the endpoint.
  xambtext::WalkPairs(text.View(), kChannelContactKeys,
                      [&](std::string_view key, std::string_view value, size_t, size_t) {
                        if (key == "displayName")
                          displayName = PString(value);
                        else if (key == "keyname")
                          keyName = PString(value);
                        else if (key == "permissions")
                          permissions = xambtext::ToSigned32(value);
                        else if (key == "status")
                          status = xambtext::ToSigned32(value);
                        else if (key == "cadd")
                          address = xambtext::ToAddress(value);
                        else
                          remove = true;
                      });
  if (remove) {
    FCLOG(2, "WARNING: Recv Cmd to REMOVE channelContact, not yet implemented.");
    return;
  }
  const int seq = message.GetSequence(), total = message.GetTotal();
  FCLOG(16,
        "CXambDataConnection::HandleObservedChannels(): ("
            << channel << ", '" << FCEscapeControls(displayName.View()) << "', '" << FCEscapeControls(keyName.View())
            << "', " << permissions << ", " << status << ", " << IVPAddress(address).AsString() << ", " << seq << "/"
            << total << ")");
  m_endpoint.OnReceiveChannelContact(CallbackToken(), id, channel, displayName, keyName, permissions, status, address,
                                     seq, total);
}

void CXambDataConnection::HandleChannelConfigurations(const CKxMessage& message)
{
  // Follows the other channel handlers: the id is passed on in each case, and kNoChannel marks an
  // answer without an item.
  const uint16_t id = message.GetId();
  if (id != CMD_CHANNEL_CONFIGURATION_LIST) {
    FCLOG(2,
          (id == CMD_GET_CHANNEL_CONFIGURATIONS_NONE ? "CMD_GET_CHANNEL_CONFIGURATIONS_NONE"
                                                     : "CMD_CHANNEL_CONFIGURATIONS_FAILED"));
    m_endpoint.OnReceiveChannelConfiguration(CallbackToken(), id, kNoChannel, PString(), PString(), PString(),
                                             PString(), 0, 0, 0, 0, 0);
    return;
  }
  uint32_t channel = 0;
  PString text;
  ReadChannelItem(message, channel, text);
  PString loginName, loginPassword, displayName, keyName;
  // Direction and port start at -1, so a missing key can be told from a given 0. A missing
  // autoConnect counts as 0.
  int direction = -1, portIndex = -1, autoConnect = 0;
  xambtext::WalkPairs(text.View(), kChannelConfigurationKeys,
                      [&](std::string_view key, std::string_view value, size_t, size_t) {
                        if (key == "loginName")
                          loginName = PString(value);
                        else if (key == "loginPassword")
                          loginPassword = PString(value);
                        else if (key == "displayName")
                          displayName = PString(value);
                        else if (key == "keyname")
                          keyName = PString(value);
                        else if (key == "direction")
                          direction = xambtext::ToSigned32(value);
                        else if (key == "portIndex")
                          portIndex = xambtext::ToSigned32(value);
                        else if (key == "autoConnect")
                          autoConnect = xambtext::ToSigned32(value);
                      });
  const int seq = message.GetSequence(), total = message.GetTotal();
  // The login password is never logged.
  FCLOG(16,
        "CXambDataConnection::HandleChannelConfigurations(): ("
            << channel << ", '" << FCEscapeControls(displayName.View()) << "', " << direction << ", " << portIndex
            << ", " << autoConnect << ", " << seq << "/" << total << ")");
  // This callback is the only way the login name and password leave the method; the name is kept
  // out of the log line as well.
  m_endpoint.OnReceiveChannelConfiguration(CallbackToken(), id, channel, loginName, loginPassword, displayName, keyName,
                                           direction, portIndex, autoConnect, seq, total);
}

void CXambDataConnection::HandleChannelConfs(const CKxMessage& message)
{
  // Each item ties one conference to one channel, so the callback carries both numbers. An answer
  // without an item has kNoChannel and conference 0.
  const uint16_t id = message.GetId();
  if (id != CMD_CHANNEL_CONFERENCE_LIST) {
    FCLOG(2,
          (id == CMD_GET_CHANNEL_CONFERENCES_NONE ? "CMD_GET_CHANNEL_CONFERENCES_NONE"
                                                  : "CMD_GET_CHANNEL_CONFERENCES_FAILED"));
    m_endpoint.OnReceiveChannelConference(CallbackToken(), id, kNoChannel, 0, PString(), 0, 0, 0);
    return;
  }
  uint32_t channel = 0;
  PString text;
  ReadChannelItem(message, channel, text);
  uint64_t conferenceId = 0;
  PString displayName;
  int permissions = 0;
  bool remove = false;
  // The conference number is read with 64 bits, as in the other conference messages. As in
  // HandleObservedChannels, the last branch means "remove", so each new key in
  // kChannelConferenceKeys needs a comparison before it.
  xambtext::WalkPairs(text.View(), kChannelConferenceKeys,
                      [&](std::string_view key, std::string_view value, size_t, size_t) {
                        if (key == "confId")
                          conferenceId = xambtext::ToUnsigned64(value);
                        else if (key == "displayName")
                          displayName = PString(value);
                        else if (key == "permissions")
                          permissions = xambtext::ToSigned32(value);
                        else
                          remove = true;
                      });
  if (remove)
    return;
  const int seq = message.GetSequence(), total = message.GetTotal();
  FCLOG(16,
        "CXambDataConnection::HandleChannelConfs(): (" << channel << ", " << conferenceId << ", '"
                                                       << FCEscapeControls(displayName.View()) << "', " << permissions
                                                       << ", " << seq << "/" << total << ")");
  m_endpoint.OnReceiveChannelConference(CallbackToken(), id, channel, conferenceId, displayName, permissions, seq,
                                        total);
}

}  // namespace trunkhost
