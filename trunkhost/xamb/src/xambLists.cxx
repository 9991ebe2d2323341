// The trunk host's server-protocol connection: partitions, roles, errors,
// dial extension, contact groups, contacts, conferences with their links,
// states and participants, user and contact status, IC modes, push-to-talk
// answers, conference call and RMK updates. Each list item is passed on as
// it arrives, with the sequence and total of its own header.
#include <trunkhost/xamb/xambDataConnection.h>

#include <trunkhost/message/componentReader.h>
#include <trunkhost/message/kxMsg5x8.h>

#include <message/kxMessages.h>

#include <xamb/xambTexts.h>

#include <basekit/fcLogger.h>

#include "xambLogText.h"

using namespace xamb;

namespace trunkhost {

namespace {

// The keys of a conference item's text, read by the pair walk.
const xambtext::PairKeys kConferenceKeys{{"name", "keyname", "permissions", "desc"}};

}  // namespace

// ------------------------------------------------------------ partitions and roles

void CXambDataConnection::HandlePartitions(const CKxMessage& message)
{
  // The message id alone decides the outcome, and the endpoint hears of it through one callback:
  // an item with its sequence and total, or a bare negative code where an item's id would stand.
  // Code -1 reports an empty list and -2 a failed request. An unknown id is only logged, so the
  // endpoint is not called for it.
  switch (message.GetId()) {
    case CMD_PARTITION_LIST: {
      // ReadComponent fills these through references. The id starts at zero so that an item that
      // cannot be read is still passed on with defined values, namely id 0 and empty texts.
      uint32_t id = 0;
      PString name, description;
      ReadComponent(message, id, name, description);
      const int seq = message.GetSequence(), total = message.GetTotal();
      // Names and descriptions are plain texts from the server, so escaping their control
      // characters is enough here. Whole key=value texts go through XambLogText instead, which
      // masks credentials too.
      FCLOG(16,
            "Partition List, id:" << id << ",name:" << FCEscapeControls(name.View()) << ",desc:"
                                  << FCEscapeControls(description.View()) << ",seq:" << seq << "/" << total);
      m_endpoint.OnReceivePartition(CallbackToken(), id, name, description, seq, total);
      break;
    }
    case CMD_GET_PARTITIONS_NONE:
      FCLOG(4, "ERROR: CMD_GET_PARTITIONS_NONE");
      m_endpoint.OnReceivePartition(CallbackToken(), -1);
      break;
    case CMD_GET_PARTITIONS_FAILED:
      FCLOG(4, "ERROR: CMD_GET_PARTITIONS_FAILED");
      m_endpoint.OnReceivePartition(CallbackToken(), -2);
      break;
    default:
      FCLOG(2, "WARNING:Unknown PARTITION List Cmd");
      break;
  }
}

// Reads the role list that HandleJoinPartition asks for after a successful join. The codes are
// those of HandlePartitions: -1 for no roles, -2 for a failed request. HandleJoinRole uses the
// same callback for the result of a join, with its own meanings for 1, -1 and -2, so a change to
// the codes has to consider both methods.
void CXambDataConnection::HandleRole(const CKxMessage& message)
{
  switch (message.GetId()) {
    case CMD_ROLE_LIST: {
      uint32_t id = 0;
      PString name, description;
      ReadComponent(message, id, name, description);
      const int seq = message.GetSequence(), total = message.GetTotal();
      FCLOG(16,
            "Group List, id:" << id << ",name:" << FCEscapeControls(name.View())
                              << ",desc:" << FCEscapeControls(description.View()) << ",seq:" << seq << "/" << total);
      m_endpoint.OnReceiveRole(CallbackToken(), id, name, description, seq, total);
      break;
    }
    case CMD_GET_ROLES_NONE:
      FCLOG(4, "ERROR: CMD_GET_ROLES_NONE");
      m_endpoint.OnReceiveRole(CallbackToken(), -1);
      break;
    case CMD_GET_ROLES_FAILED:
      FCLOG(4, "ERROR: CMD_GET_ROLES_FAILED");
      m_endpoint.OnReceiveRole(CallbackToken(), -2);
      break;
    default:
      FCLOG(2, "WARNING:Unknown ROLE LIST Cmd");
      break;
  }
}

// Answers the request sent by OnSelectPartition. The endpoint gets no callback from here: it
// learns of a successful join through the roles that HandleRole passes on afterwards, and a
// refused join ends in the log.
void CXambDataConnection::HandleJoinPartition(const CKxMessage& message)
{
  switch (message.GetId()) {
    case CMD_JOIN_PARTITION_OK:
      // Joining a partition asks for its roles at once.
      FCLOG(8, "Join Partition OK");
      // The joined partition is not named in the request; the number sent is 0. Without this step
      // no role list would follow the join, and the user would have nothing to pick for
      // OnSelectRole.
      Send1x4(CMD_GET_ROLES, 0);
      break;
    case CMD_JOIN_PARTITION_FAILED:
      FCLOG(4, "ERROR:JOIN Partition FAILED");
      break;
    default:
      FCLOG(2, "WARNING: JOIN Partition: Message unknown");
      break;
  }
}

// Answers OnSelectRole. Unlike a partition join, each outcome reaches the endpoint: 1 for joined,
// -1 for refused, and -2 for an id this method does not know.
void CXambDataConnection::HandleJoinRole(const CKxMessage& message)
{
  switch (message.GetId()) {
    case CMD_JOIN_ROLE_OK:
      FCLOG(8, "Join Role OK");
      m_endpoint.OnReceiveRole(CallbackToken(), 1);
      break;
    case CMD_JOIN_ROLE_FAILED:
      FCLOG(4, "ERROR:JOIN ROLES FAILED");
      m_endpoint.OnReceiveRole(CallbackToken(), -1);
      break;
    default:
      FCLOG(4, "WARNING: JOIN ROLES: Message unknown");
      m_endpoint.OnReceiveRole(CallbackToken(), -2);
      break;
  }
}

// ------------------------------------------------------------ dial extension and push-to-talk

void CXambDataConnection::HandleDialExtension(const CKxMessage& message)
{
  // Turns the answer into 1 for success or -1 for failure. An unknown id is logged without a
  // callback, so it never counts as either result.
  switch (message.GetId()) {
    case CMD_DIAL_EXTENSION_OK:
      m_endpoint.OnReceiveDialExtensionResponse(CallbackToken(), 1);
      break;
    case CMD_DIAL_EXTENSION_FAILED:
      FCLOG(4, "ERROR: Dial extension FAILED");
      m_endpoint.OnReceiveDialExtensionResponse(CallbackToken(), -1);
      break;
    default:
      FCLOG(2, "WARNING: HandleDialExtension, unknown command");
      break;
  }
}

void CXambDataConnection::HandlePTT(const CKxMessage& message)
{
  // The answer is not read for a push-to-talk state; the state comes from what OnSetPTT stored
  // last. It is loaded once, before the id is looked at, so that both branches work from the same
  // value.
  const int requested = m_requestedPTT.load();
  switch (message.GetId()) {
    case 20005:  // the requested state is in force
      // Any requested state other than 0 is reported as 1. A request for 1 that is granted
      // therefore gives 1, and a granted request for 0 gives 0.
      m_endpoint.OnReceivePTT(CallbackToken(), requested != 0 ? 1 : 0);
      break;
    case 20009:  // refused: the other state stays in force
      // The refusal inverts the request: after asking for 1 the endpoint is told 0, and after
      // asking for 0 it is told 1.
      m_endpoint.OnReceivePTT(CallbackToken(), requested == 0 ? 1 : 0);
      break;
    default:
      break;
  }
}

// ------------------------------------------------------------ contact groups and contacts

void CXambDataConnection::HandleReceiveContactGroup(const CKxMessage& message)
{
  // List items, empty lists, failures and deletions share OnReceiveContactGroup, whose second
  // argument says which it is: 0 for an item, 1 for a deleted group, -1 for none, -2 for a failed
  // request. A failed addition takes the general response callback instead.
  const uint16_t id = message.GetId();
  FCLOG(16, "CXambDataConnection::HandleReceiveContactGroup( " << id << " )");
  switch (id) {
    case CMD_CONTACT_GROUP_LIST: {
      FCLOG(8, "HandleReceiveContactGroup(CMD_CONTACT_GROUP_LIST)");
      uint32_t groupId = 0;
      PString name, description;
      ReadComponent(message, groupId, name, description);
      const int seq = message.GetSequence(), total = message.GetTotal();
      FCLOG(16,
            "  Group List -- cgid(" << groupId << "), cgname('" << FCEscapeControls(name.View()) << "'), desc('"
                                    << FCEscapeControls(description.View()) << "'), " << seq << "/" << total);
      // The description goes to the log only; the callback carries the group's number and name.
      m_endpoint.OnReceiveContactGroup(CallbackToken(), 0, groupId, name, seq, total);
      break;
    }
    case CMD_GET_CONTACT_GROUPS_NONE:
      FCLOG(4, "HandleReceiveContactGroup(CMD_GET_CONTACT_GROUPS_NONE): WARNING: No other user on network!");
      m_endpoint.OnReceiveContactGroup(CallbackToken(), -1);
      break;
    case CMD_GET_CONTACT_GROUPS_FAILED:
      FCLOG(4, "HandleReceiveContactGroup(CMD_GET_CONTACT_GROUPS_FAILED): Error: Get CGRoup Failed");
      m_endpoint.OnReceiveContactGroup(CallbackToken(), -2);
      break;
    case CMD_ADD_CONTACT_GROUP_FAILED:
      FCLOG(4, "HandleReceiveContactGroup(CMD_ADD_CONTACT_GROUP_FAILED): WARNING!");
      // The first number of this callback tells which request is answered: 1 for adding a group, 4
      // for adding a contact, 7 for finding contacts and 8 for setting the user's status. The
      // second is 2 for a failure and 0 for success.
      m_endpoint.OnReceiveResponse(CallbackToken(), 1, 2);
      break;
    case CMD_DEL_CONTACT_GROUP_OK: {
      FCLOG(4, "HandleReceiveContactGroup(CMD_DEL_CONTACT_GROUP_OK)");
      // The body of a deletion answer is a single number, the group's id. There is no name to
      // read, so the callback gets an empty one.
      const uint32_t groupId = CKxMsg1x4(message).Deserialize();
      m_endpoint.OnReceiveContactGroup(CallbackToken(), 1, groupId, PString(), message.GetSequence(),
                                       message.GetTotal());
      break;
    }
    default:
      FCLOG(2, "HandleReceiveContactGroup(DEFAULT): WARNING: GET USER: Message unknown: " << id);
      break;
  }
}

void CXambDataConnection::HandleReceiveContact(const CKxMessage& message)
{
  // Follows the codes of HandleReceiveContactGroup: 0 for an item, 1 for a deletion, -1 for none,
  // -2 for a failed request. A contact item, however, is one key=value text and not the id, name
  // and description of a group.
  const uint16_t id = message.GetId();
  switch (id) {
    case CMD_CONTACT_LIST: {
      const int seq = message.GetSequence(), total = message.GetTotal();
      FCLOG(8, "CXambDataConnection::HandleReceiveContact, Contact List");
      FCLOG(16, "CXambDataConnection::HandleReceiveContact,Deserialize OK");
      FCLOG(16, "CXambDataConnection::HandleReceiveContact,Total = " << total << ",Seq=" << seq);
      // The text is kept in a variable of its own because it is needed twice: a few keys are read
      // from it here, and the endpoint then receives it whole, with the keys this method does not
      // look at.
      const PString text = CKxMsgStr(message).Deserialize();
      FCLOG(16, "recv Contact:" << XambLogText(text.View()));
      const xambtext::KeyValueText keys(text.View());
      const uint32_t contactId = keys.Unsigned("id");
      const uint32_t groupId = keys.Unsigned("cgid");
      const PString userName = keys.Text("uname");
      FCLOG(32,
            "Contact List, id:" << contactId << ",userName:" << FCEscapeControls(userName.View())
                                << ",groupId:" << groupId << ",seq:" << seq << "/" << total);
      // Two leading underscores mark the name, so "__line1" is reported twice and "_line1" once.
      // The block does not return: the ordinary contact callback below still follows, which keeps
      // the contact list's sequence without a gap.
      if (userName.View().starts_with("__")) {
        // An interface: reported as a channel contact as well.
        FCLOG(32,
              "DEMO: it is an Interface (for Demo):" << contactId
                                                     << ",InterfaceName:" << FCEscapeControls(userName.View())
                                                     << ",groupId:" << groupId << ",seq:" << seq << "/" << total);
        // The contact did not come from a channel list, so it is presented as item 1 of 1 and not
        // with the contact list's own numbers. In the argument order that HandleObservedChannels
        // uses, the fixed values before that are permissions 2, status 0 and address 0.
        m_endpoint.OnReceiveChannelContact(CallbackToken(), CMD_CHANNEL_CONTACT_LIST, contactId, userName,
                                           keys.Text("keyname"), 2, 0, 0, 1, 1);
      }
      m_endpoint.OnReceiveContact(CallbackToken(), 0, contactId, groupId, text, seq, total);
      break;
    }
    case CMD_GET_CONTACTS_NONE:
      FCLOG(2, "Error: CMD_GET_CONTACTS_NONE");
      m_endpoint.OnReceiveContact(CallbackToken(), -1);
      break;
    case CMD_GET_CONTACTS_FAILED:
      FCLOG(4, "WARNING: CMD_GET_CONTACTS_FAILED");
      m_endpoint.OnReceiveContact(CallbackToken(), -2);
      break;
    case CMD_DEL_CONTACT_OK:
      // Only the contact's id is known for a deletion, so the group is passed as 0 and the text as
      // empty.
      m_endpoint.OnReceiveContact(CallbackToken(), 1, CKxMsg1x4(message).Deserialize(), 0, PString(),
                                  message.GetSequence(), message.GetTotal());
      break;
    case CMD_ADD_CONTACT_FAILED:
      m_endpoint.OnReceiveResponse(CallbackToken(), 4, 2);
      break;
    default:
      FCLOG(2, "WARNING: GET USER: Message unknown: " << id);
      break;
  }
}

// Receives the answers to OnFindContacts. Each match is passed on with its id, its name and the
// whole text.
void CXambDataConnection::HandleContactFound(const CKxMessage& message)
{
  switch (message.GetId()) {
    case CMD_CONTACT_FOUND: {
      const PString text = CKxMsgStr(message).Deserialize();
      FCLOG(16, "recv Contact:" << XambLogText(text.View()));
      const xambtext::KeyValueText keys(text.View());
      m_endpoint.OnReceiveContactFound(CallbackToken(), keys.Unsigned("id"), keys.Text("uname"), text,
                                       message.GetSequence(), message.GetTotal());
      break;
    }
    case CMD_FIND_CONTACTS_NONE:
    case CMD_FIND_CONTACTS_FAILED:
      // No match and a failed search are reported alike, as response 7 with result 2.
      m_endpoint.OnReceiveResponse(CallbackToken(), 7, 2);
      break;
    default:
      break;
  }
}

// ------------------------------------------------------------ conferences

void CXambDataConnection::HandleConfs(const CKxMessage& message)
{
  // A conference item comes in three parts: a number, a key=value text, and a single word that may
  // name the permission. The text is read first and the word afterwards, because the word has the
  // last say.
  const uint16_t id = message.GetId();
  switch (id) {
    case CMD_CONF_LIST: {
      uint32_t conferenceId = 0;
      PString text, word;
      ReadComponent(message, conferenceId, text, word);
      FCLOG(16, "CXambDataConnection::HandleConfs(): '" << XambLogText(text.View()) << "'");
      PString name, keyName, description;
      int permission = 0;
      // The walk hands over one pair at a time, and the callback sorts it by key; the two size
      // arguments are not needed here. The last branch names no key and stands for "desc", so a
      // key added to kConferenceKeys needs a branch of its own or its value would land in the
      // description.
      xambtext::WalkPairs(text.View(), kConferenceKeys,
                          [&](std::string_view key, std::string_view value, size_t, size_t) {
                            if (key == "name")
                              name = PString(value);
                            else if (key == "keyname")
                              keyName = PString(value);
                            else if (key == "permissions")
                              permission = xambtext::ToSigned32(value);
                            else
                              description = PString(value);
                          });
      // Runs after the walk so that a known word overrides the "permissions" key: a text with
      // permissions=1 and the word "talk" gives 3. With an empty or different word the number from
      // the text stays, or 0 if the text had none.
      if (word == "talk")
        permission = 3;
      else if (word == "talk-monitor")
        permission = 2;
      else if (word == "monitor")
        permission = 1;
      const int seq = message.GetSequence(), total = message.GetTotal();
      FCLOG(16,
            "HandleConfs(): Received conf with id("
                << conferenceId << "), name('" << FCEscapeControls(name.View()) << "'), keyname('"
                << FCEscapeControls(keyName.View()) << "'), desc('" << FCEscapeControls(description.View())
                << "'), permissions(" << permission << "), seq(" << seq << "/" << total << ")");
      // The item carries a 32-bit conference number, widened here because the link and update
      // messages use 64-bit ones. The description is logged but not passed on.
      m_endpoint.OnReceiveConf(CallbackToken(), uint64_t(conferenceId), name, keyName, permission, seq, total);
      break;
    }
    case CMD_GET_CONFS_NONE:
      FCLOG(4, "HandleConfs(): CMD_GET_CONFS_NONE");
      m_endpoint.OnReceiveConf(CallbackToken(), -1);
      break;
    case CMD_GET_CONFS_FAILED:
      FCLOG(4, "HandleConfs(): ERROR: CMD_GET_CONFS_FAILED");
      m_endpoint.OnReceiveConf(CallbackToken(), -2);
      break;
    default:
      FCLOG(2, "WARNING:Unknown CONFS LIST Cmd(" << id << ")");
      break;
  }
}

void CXambDataConnection::HandleConfLinks(const CKxMessage& message)
{
  // A link item is five 64-bit numbers, handed on in the order they are read. Unlike the
  // conference list, the callback gets no sequence or total. Codes -1 and -2 again mean no links
  // and a failed request.
  const uint16_t id = message.GetId();
  switch (id) {
    case 9702: {
      uint64_t a = 0, b = 0, info1 = 0, info2 = 0, info3 = 0;
      CKxMsg5x8(message).Deserialize(a, b, info1, info2, info3);
      m_endpoint.OnReceiveConfLink(CallbackToken(), a, b, info1, info2, info3);
      break;
    }
    case 9705:
      FCLOG(4, "HandleConfs(): CMD_GET_CONF_LINKS_NONE");
      m_endpoint.OnReceiveConfLink(CallbackToken(), -1);
      break;
    case 9709:
      FCLOG(4, "HandleConfs(): ERROR: CMD_GET_CONF_LINKS_FAILED");
      m_endpoint.OnReceiveConfLink(CallbackToken(), -2);
      break;
    default:
      FCLOG(2, "WARNING:Unknown CONFS LINK LIST Cmd(" << id << ")");
      break;
  }
}

void CXambDataConnection::HandleConfUpdate(const CKxMessage& message)
{
  // Gathers the answer to OnSetConfUpdate and two forms of participant news: a binary one with
  // fixed fields and a text one with keys. Both forms end in OnReceiveConfParticipant. An unknown
  // id is dropped without a log line.
  const uint16_t id = message.GetId();
  switch (id) {
    case CMD_UPDATE_CONF_STATUS_OK: {
      FCLOG(16, "HandleConfUpdate(): CMD_UPDATE_CONF_STATUS_OK");
      uint64_t conferenceId = 0;
      uint32_t value = 0;
      CKxMsg8_4(message).Deserialize(conferenceId, value);
      m_endpoint.OnReceiveConfUpdate(CallbackToken(), conferenceId, int(value));
      break;
    }
    case CMD_UPDATE_CONF_STATUS_FAILED: {
      FCLOG(8, "HandleConfUpdate(): CMD_UPDATE_CONF_STATUS_FAILED");
      uint64_t conferenceId = 0;
      // The failure has the same layout as the success, so the second number is read along with
      // the id but not used. The endpoint gets -1 in the place where a success carries the value.
      uint32_t unused = 0;
      CKxMsg8_4(message).Deserialize(conferenceId, unused);
      m_endpoint.OnReceiveConfUpdate(CallbackToken(), conferenceId, -1);
      break;
    }
    case 8100:
    case 8105: {
      // An update is a single message, not an item of a list.
      const bool list = id == 8100;
      FCLOG(16,
            "HandleConfUpdate(): " << (list ? "CMD_CONF_USER_PARTICIPANTS_LIST" : "CMD_CONF_USER_PARTICIPANTS_UPDATE"));
      uint64_t conferenceId = 0;
      uint32_t status = 0, contactId = 0;
      // The message holds the status before the contact, while the callback takes the contact
      // before the status. This form has no display name, so an empty one is passed.
      CKxMsg8_4_4(message).Deserialize(conferenceId, status, contactId);
      m_endpoint.OnReceiveConfParticipant(CallbackToken(), 0, conferenceId, uint64_t(contactId), status, PString(),
                                          list ? message.GetSequence() : 0, list ? message.GetTotal() : 0);
      break;
    }
    case CMD_CONF_PARTICIPANT_LIST:
    case CMD_UPDATE_CONF_PARTICIPANT: {
      FCLOG(16, "HandleConfUpdate(): CMD_CONF_PARTICIPANT_LIST");
      int seq = 0, total = 0;
      // Only a list item has a meaningful place in a list. An update keeps 0 and 0, the same as
      // the binary update above.
      if (id == CMD_CONF_PARTICIPANT_LIST) {
        seq = message.GetSequence();
        total = message.GetTotal();
        FCLOG(8, "HandleConfUpdate(): CMD_CONF_PARTICIPANT_LIST, nSeq:" << seq << ", nTotal:" << total);
        // Keeps the sequence from exceeding the total the endpoint sees: item 5 of 4 is passed on
        // as 5 of 5. Totals that are not too small stay as they came.
        if (seq > total) {
          FCLOG(4, "Now: nTotal:" << seq);
          total = seq;
        }
      }
      const PString text = CKxMsgStr(message).Deserialize();
      FCLOG(16, "CXambDataConnection::HandleConfUpdate(): response='" << XambLogText(text.View()) << "'");
      const xambtext::KeyValueText keys(text.View());
      const uint64_t conferenceId = keys.Unsigned64("confid");
      // A text without "type" counts as type 1. The callback's second argument is 0 for type 1 and
      // 1 for each other type.
      const int type = int(keys.Unsigned("type", 1));
      const uint64_t participantId = keys.Unsigned("participantId");
      const uint32_t status = keys.Unsigned("status");
      if (type == 1) {
        m_endpoint.OnReceiveConfParticipant(CallbackToken(), 0, conferenceId, participantId, status,
                                            keys.Text("displayname"), seq, total);
        // The call state follows the participant, so the endpoint has heard of the participant
        // before it gets the call. It is sent only for type 1 and only with a status other than 0.
        if (status != 0)
          m_endpoint.OnReceiveConfCall(CallbackToken(), conferenceId, participantId, keys.Unsigned("call"));
      } else {
        m_endpoint.OnReceiveConfParticipant(CallbackToken(), 1, conferenceId, participantId, status,
                                            keys.Text("displayname"), seq, total);
      }
      break;
    }
    default:
      break;
  }
}

// Delivers a call state on its own, through the same callback that HandleConfUpdate uses after a
// participant. Here the value comes from the key "status", there from "call".
void CXambDataConnection::HandleConfUpdateCall(const CKxMessage& message)
{
  FCLOG(16, "HandleConfUpdateCall()");
  if (message.GetId() != 21011)
    return;  // 21015 and 21019 are accepted and ignored
  const PString text = CKxMsgStr(message).Deserialize();
  FCLOG(16, "CXambDataConnection::HandleConfUpdateCall(): response='" << XambLogText(text.View()) << "'");
  const xambtext::KeyValueText keys(text.View());
  m_endpoint.OnReceiveConfCall(CallbackToken(), keys.Unsigned64("confid"), keys.Unsigned64("participantId"),
                               keys.Unsigned("status"));
}

void CXambDataConnection::HandleConfUpdateRMK(const CKxMessage& message)
{
  FCLOG(16, "HandleConfUpdateRMK()");
  if (message.GetId() != 21021)
    return;  // 21025 and 21029 are accepted and ignored
  const PString text = CKxMsgStr(message).Deserialize();
  FCLOG(16, "CXambDataConnection::HandleConfUpdateRMK(): response='" << XambLogText(text.View()) << "'");
  const xambtext::KeyValueText keys(text.View());
  // The message carries nothing beyond the conference and the participant, so its arrival is
  // itself the news.
  m_endpoint.OnReceiveConfRMK(CallbackToken(), keys.Unsigned64("confid"), keys.Unsigned64("participantId"));
}

// ------------------------------------------------------------ status

void CXambDataConnection::HandleStatusUpdate(const CKxMessage& message)
{
  // Status news comes in two text forms with different key names, id, status and ivp or cid, sid
  // and cadd, and both can reach OnReceiveStatusUpdate. The answers to the user's own OnSetStatus
  // go to the general response callback as request 8.
  const uint16_t id = message.GetId();
  switch (id) {
    case CMD_USER_STATUS_UPDATE: {
      const PString text = CKxMsgStr(message).Deserialize();
      FCLOG(8, "HandleStatusUpdate: " << XambLogText(text.View()));
      const xambtext::KeyValueText keys(text.View());
      // A missing "type" means 1, a contact. Type 2 is a channel and has its own callback; with
      // type 3, for example, the update is logged and dropped.
      const int type = int(keys.Unsigned("type", 1));
      const uint32_t contactId = keys.Unsigned("id");
      const uint32_t status = keys.Unsigned("status");
      const uint64_t address = keys.Address("ivp", kPanelSourceAddress);
      const int seq = message.GetSequence(), total = message.GetTotal();
      if (type == 1)
        m_endpoint.OnReceiveStatusUpdate(CallbackToken(), contactId, status, address, seq, total);
      else if (type == 2)
        m_endpoint.OnReceiveChannelStatusUpdate(CallbackToken(), contactId, status, address, seq, total);
      else
        FCLOG(2, "WARNING: unsupported Client Type:" << type);
      break;
    }
    case 8300: {
      const int seq = message.GetSequence(), total = message.GetTotal();
      FCLOG(8, "CXambDataConnection::HandleStatusUpdate");
      FCLOG(16, "CXambDataConnection::HandleStatusUpdate,Total = " << total << ",Seq=" << seq);
      const PString text = CKxMsgStr(message).Deserialize();
      const xambtext::KeyValueText keys(text.View());
      const uint32_t contactId = keys.Unsigned("cid");
      const uint32_t status = keys.Unsigned("sid");
      const uint64_t address = keys.Address("cadd", kPanelSourceAddress);
      // The address has a fallback for a text without the key, so its value cannot show whether
      // one was sent. Find asks for the key itself, and the line is logged only when it is there.
      if (keys.Find("cadd"))
        FCLOG(16, "Extracting Addr:" << IVPAddress(address).AsString());
      FCLOG(16, "response:" << XambLogText(text.View()));
      FCLOG(16,
            "Status Update, cid:" << contactId << ",nStatusId:" << status << ",contactAddr:" << address
                                  << ",seq:" << seq << "/" << total);
      m_endpoint.OnReceiveStatusUpdate(CallbackToken(), contactId, status, address, seq, total);
      break;
    }
    case CMD_UPDATE_USER_STATUS_OK:
      FCLOG(8, "CXambDataConnection::CMD_UPDATE_USER_STATUS_OK");
      m_endpoint.OnReceiveResponse(CallbackToken(), 8, 0);
      break;
    case CMD_UPDATE_USER_STATUS_FAILED:
      FCLOG(2, "CXambDataConnection::CMD_UPDATE_USER_STATUS_FAILED");
      m_endpoint.OnReceiveResponse(CallbackToken(), 8, 2);
      break;
    default:
      break;
  }
}

void CXambDataConnection::HandleContactICMode(const CKxMessage& message)
{
  // The message id is not examined: whatever is routed here is read as a text with the contact in
  // "cid" and the mode in "mid".
  const PString text = CKxMsgStr(message).Deserialize();
  FCLOG(8, "CXambDataConnection::HandleContactICMode(): response='" << XambLogText(text.View()) << "'");
  const xambtext::KeyValueText keys(text.View());
  const uint32_t contactId = keys.Unsigned("cid");
  const uint32_t mode = keys.Unsigned("mid");
  const int seq = message.GetSequence(), total = message.GetTotal();
  FCLOG(16, "response:" << XambLogText(text.View()));
  FCLOG(16, "Status Update, cid:" << contactId << ",nICMode:" << mode << ",seq:" << seq << "/" << total);
  m_endpoint.OnReceiveContactICMode(CallbackToken(), contactId, mode, seq, total);
}

}  // namespace trunkhost
