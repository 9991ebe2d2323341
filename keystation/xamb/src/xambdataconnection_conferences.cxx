// The server data connection: partitions, roles, conferences with their
// states and participants, and invitations between panels.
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

// The keys of a conference description (9002), read by the pair walk.
const xambtext::PairKeys kConferenceKeys{{"name", "keyname", "ifb", "permissions", "desc"}};

}  // namespace

// ------------------------------------------------------------ partitions and roles

void CXambDataConnection::RequestPartition(uint32_t partitionId)
{
  // Only the request goes out here. The answer comes back later as CMD_JOIN_PARTITION_OK or
  // CMD_JOIN_PARTITION_FAILED and is taken by HandleJoinPartition, which goes on to fetch the
  // roles.
  FCLOG(4, "[DCOM][XDC]  Request Partition:" << partitionId);
  Send1x4(CMD_JOIN_PARTITION, partitionId);
}

// Second half of the login path: the id is one that HandleRole delivered to the endpoint. The
// outcome arrives separately in HandleJoinRole.
void CXambDataConnection::RequestRole(uint32_t roleId)
{
  FCLOG(4, "[DCOM][XDC]  Request Role:" << roleId);
  Send1x4(CMD_JOIN_ROLE, roleId);
}

// Each list message carries one partition, so the endpoint is called once per entry and uses seq
// and total to know when the list is complete. Where there is no entry to give, a negative number
// takes the place of the id: -1 for no partitions, -2 for a failed request.
void CXambDataConnection::HandlePartitions(const CKxMessage& message)
{
  FCLOG(4, "[DCOM][XDC] HandlePartitions");
  switch (message.GetId()) {
    case CMD_PARTITION_LIST: {
      uint32_t id = 0;
      PString name, description;
      // An entry that cannot be read ends the handler without a call, so the endpoint may see
      // fewer entries than total announces.
      if (!ReadListEntry(message, "HandlePartitions", id, name, description))
        return;
      const int seq = message.GetSequence(), total = message.GetTotal();
      FCLOG(4,
            "[DCOM][XDC] Partition List, id:" << id << ",name:" << name << ",desc:" << description << ",seq:" << seq
                                              << "/" << total);
      m_endpoint.OnReceivePartition(m_callToken, id, name, description, seq, total);
      break;
    }
    case CMD_GET_PARTITIONS_NONE:
      FCLOG(2, "[DCOM][XDC] ERROR: CMD_GET_PARTITIONS_NONE");
      m_endpoint.OnReceivePartition(m_callToken, -1);
      break;
    case CMD_GET_PARTITIONS_FAILED:
      FCLOG(2, "[DCOM][XDC] ERROR: CMD_GET_PARTITIONS_FAILED");
      m_endpoint.OnReceivePartition(m_callToken, -2);
      break;
    default:
      FCLOG(2, "[DCOM][XDC] WARNING:Unknown PARTITION List Cmd");
      break;
  }
}

// The endpoint gets no call of its own for a join. Success shows up there as the role list that
// HandleRole passes on, and a failure is only logged.
void CXambDataConnection::HandleJoinPartition(const CKxMessage& message)
{
  FCLOG(4, "[DCOM][XDC] CXambDataConnection::HandleJoinPartition");
  switch (message.GetId()) {
    case CMD_JOIN_PARTITION_OK:
      // Joining a partition asks for its roles at once.
      FCLOG(8, "[DCOM][XDC] Join Partition OK");
      Send1x4(CMD_GET_ROLES, 0);
      break;
    case CMD_JOIN_PARTITION_FAILED:
      FCLOG(2, "[DCOM][XDC] ERROR:JOIN Partition FAILED");
      break;
    default:
      FCLOG(2, "[DCOM][XDC] WARNING: JOIN Partition: Message unknown");
      break;
  }
}

// Works like HandlePartitions: one role per message, with -1 in place of the id for no roles and
// -2 for a failed request. HandleJoinRole reports through the same callback, so a change to its
// arguments touches both handlers.
void CXambDataConnection::HandleRole(const CKxMessage& message)
{
  switch (message.GetId()) {
    case CMD_ROLE_LIST: {
      uint32_t id = 0;
      PString name, description;
      if (!ReadListEntry(message, "HandleRole", id, name, description))
        return;
      const int seq = message.GetSequence(), total = message.GetTotal();
      FCLOG(4,
            "[DCOM][XDC]HandleRole Group List, id:" << id << ",name:" << name << ",desc:" << description
                                                    << ",seq:" << seq << "/" << total);
      m_endpoint.OnReceiveRole(m_callToken, id, name, description, seq, total);
      break;
    }
    case CMD_GET_ROLES_NONE:
      FCLOG(4, "[DCOM][XDC] ERROR: CMD_GET_ROLES_NONE");
      m_endpoint.OnReceiveRole(m_callToken, -1);
      break;
    case CMD_GET_ROLES_FAILED:
      FCLOG(4, "[DCOM][XDC] ERROR: CMD_GET_ROLES_FAILED");
      m_endpoint.OnReceiveRole(m_callToken, -2);
      break;
    default:
      FCLOG(4, "[DCOM][XDC] WARNING:Unknown ROLE LIST Cmd");
      break;
  }
}

// The outcome of the join goes through OnReceiveRole in its two-argument form: 1 for joined, -1
// for a refused join and -2 for an unknown message id. Unlike HandleRole, an unknown id is
// reported to the endpoint here and not just logged.
void CXambDataConnection::HandleJoinRole(const CKxMessage& message)
{
  FCLOG(4, "[DCOM][XDC] CXambDataConnection::HandleJoinRole");
  switch (message.GetId()) {
    case CMD_JOIN_ROLE_OK:
      FCLOG(8, "Join Role OK");
      m_endpoint.OnReceiveRole(m_callToken, 1);
      break;
    case CMD_JOIN_ROLE_FAILED:
      FCLOG(2, "[DCOM][XDC] ERROR:JOIN ROLES FAILED");
      m_endpoint.OnReceiveRole(m_callToken, -1);
      break;
    default:
      FCLOG(2, "[DCOM][XDC] WARNING: JOIN ROLES: Message unknown");
      m_endpoint.OnReceiveRole(m_callToken, -2);
      break;
  }
}

// ------------------------------------------------------------ conferences

void CXambDataConnection::RequestConferences()
{
  FCLOG(4, "[DCOM][XDC]  Request Conferences");
  Send1x4(CMD_GET_CONFS, 0);
}

// A conference entry uses the common list layout differently from partitions and roles. The slot
// that holds their name holds a text of key and value pairs here, and the slot of their
// description holds a single word for the permission.
void CXambDataConnection::HandleConfs(const CKxMessage& message)
{
  switch (message.GetId()) {
    case CMD_CONF_LIST: {
      uint32_t id = 0;
      PString text, word;
      if (!ReadListEntry(message, "HandleConfs", id, text, word))
        return;
      FCLOG(4, "[DCOM][XDC] HandleConfs(): '" << text << "'");
      // Keys that the text lacks leave these as they are: empty texts and 0 for both numbers.
      PString name, keyName, description;
      int ifb = 0, permission = 0;
      // The last branch has no test of its own and stands for "desc", the one key of
      // kConferenceKeys not named above it. A key added to that table needs its own branch here,
      // or its value would overwrite the description.
      xambtext::WalkPairs(text.View(), kConferenceKeys,
                          [&](std::string_view key, std::string_view value, size_t, size_t) {
                            if (key == "name")
                              name = PString(value);
                            else if (key == "keyname")
                              keyName = PString(value);
                            else if (key == "ifb")
                              ifb = xambtext::ToSigned32(value);
                            else if (key == "permissions")
                              permission = xambtext::ToSigned32(value);
                            else
                              description = PString(value);
                          });
      // The word outranks the number from the pairs, so this has to follow the walk. With
      // "permissions" 1 and the word "talk" the result is 3; with a word that is none of these
      // three, the 1 from the pairs stays.
      if (word == "talk")
        permission = 3;
      else if (word == "talk-monitor")
        permission = 2;
      else if (word == "monitor")
        permission = 1;
      const int seq = message.GetSequence(), total = message.GetTotal();
      FCLOG(8,
            "[DCOM][XDC] HandleConfs(): Received conf with id("
                << id << "), name('" << name << "'), keyname('" << keyName << "'), desc('" << description
                << "'), permissions(" << permission << "), seq(" << seq << "/" << total << ")");
      // The id is read as 32 bits and widened, since conference ids are 64 bits wide in the other
      // conference messages. The description goes no further than the log line above.
      m_endpoint.OnReceiveConf(m_callToken, uint64_t(id), name, keyName, ifb, permission, seq, total);
      break;
    }
    case CMD_GET_CONFS_NONE:
      FCLOG(4, "[DCOM][XDC] HandleConfs(): CMD_GET_CONFS_NONE");
      // The message id itself serves as the code, here and for the failure below, where partitions
      // and roles use -1 and -2.
      m_endpoint.OnReceiveConf(m_callToken, int(CMD_GET_CONFS_NONE));
      break;
    case CMD_GET_CONFS_FAILED:
      FCLOG(4, "[DCOM][XDC] HandleConfs(): ERROR: CMD_GET_CONFS_FAILED");
      m_endpoint.OnReceiveConf(m_callToken, int(CMD_GET_CONFS_FAILED));
      break;
    default:
      FCLOG(4, "[DCOM][XDC] WARNING:Unknown CONFS LIST Cmd(" << message.GetId() << ")");
      break;
  }
}

// Sends the wanted state to the conference service and not to the server address. The result
// returns in HandleConfUpdate. The version-2 flag is set by HandleStatusUpdate when a
// CMD_USER_STATUS_2_0 arrives; until then "talk" goes out unchanged.
void CXambDataConnection::OnSetConfUpdate(uint64_t conferenceId, uint32_t state)
{
  FCLOG(4, "[DCOM][XDC] OnSetConfUpdate( " << conferenceId << ", " << state << " )");
  // A server that speaks the version-2 status knows "talk" only as "talk
  // and listen".
  if (state == uint32_t(CON_STATUS_TALK) && m_version2Status.load())
    state = uint32_t(CON_STATUS_TALKLISTEN);
  SendMessage(ConferenceStateRequest(conferenceId, state), kConferenceServiceAddress);
}

// Takes three kinds of message: the result of a state change asked for by OnSetConfUpdate,
// participants in the fixed binary layout of version 2, and participants as key and value text.
// Both participant forms end in the same endpoint callback. Other ids are ignored without a log
// line.
void CXambDataConnection::HandleConfUpdate(const CKxMessage& message)
{
  const WORD id = message.GetId();
  switch (id) {
    case CMD_UPDATE_CONF_STATUS_OK:
    case CMD_UPDATE_CONF_STATUS_FAILED: {
      const bool ok = id == CMD_UPDATE_CONF_STATUS_OK;
      FCLOG(4,
            "[DCOM][XDC] HandleConfUpdate(): " << (ok ? "CMD_UPDATE_CONF_STATUS_OK" : "CMD_UPDATE_CONF_STATUS_FAILED"));
      uint64_t conferenceId = 0;
      uint32_t state = 0;
      // A message that cannot be read is still reported, with both numbers put back to 0 so that
      // no half-read value gets through.
      if (!CKxMsg8_4(message).Deserialize(conferenceId, state))
        conferenceId = 0, state = 0;
      // A failure is told by the state 0xFFFFFFFF, and the state that came with the message is
      // dropped. An OK for conference 12 with state 2 gives (12, 2); a FAILED with the same
      // content gives (12, 0xFFFFFFFF).
      m_endpoint.OnReceiveConfUpdate(m_callToken, conferenceId, ok ? state : 0xFFFFFFFFu);
      break;
    }
    case CMD_CONF_USER_PARTICIPANTS_LIST_2_0:
    case CMD_CONF_USER_PARTICIPANTS_UPDATE_2_0: {
      // An update is a single message, not part of a list.
      const bool list = id == CMD_CONF_USER_PARTICIPANTS_LIST_2_0;
      FCLOG(4,
            "[DCOM][XDC] HandleConfUpdate(): " << (list ? "CMD_CONF_USER_PARTICIPANTS_LIST_2_0"
                                                        : "CMD_CONF_USER_PARTICIPANTS_UPDATE_2_0"));
      uint64_t conferenceId = 0;
      uint32_t state = 0, participantId = 0;
      if (!CKxMsg8_4_4(message).Deserialize(conferenceId, state, participantId))
        conferenceId = 0, state = 0, participantId = 0;
      // The binary layout has no room for a display name, so that stays empty. An update passes 0
      // for both seq and total, which sets it apart from a list entry.
      m_endpoint.OnReceiveConfParticipant(m_callToken, 0, conferenceId, participantId, int(state), PString(),
                                          list ? message.GetSequence() : 0, list ? message.GetTotal() : 0);
      break;
    }
    case CMD_CONF_PARTICIPANT_LIST:
    case CMD_UPDATE_CONF_PARTICIPANT: {
      // Both stay 0 for an update, the same mark the binary form uses.
      int seq = 0, total = 0;
      if (id == CMD_UPDATE_CONF_PARTICIPANT) {
        FCLOG(4, "[DCOM][XDC] HandleConfUpdate(): CMD_UPDATE_CONF_PARTICIPANT");
      } else {
        seq = message.GetSequence();
        total = message.GetTotal();
        FCLOG(4,
              "[DCOM][XDC] HandleConfUpdate(): CMD_CONF_PARTICIPANT_LIST"
                  << "nSeq=" << seq << ",nTotal=" << total);
        // Keeps seq from exceeding total, which would break a receiver that counts up to total.
        // Entry 3 with a total of 0 becomes 3 of 3, so in such a list every entry looks like the
        // last one so far.
        if (seq > total) {
          total = seq;
          FCLOG(8, "[DCOM][XDC] Now: nTotal=" << total);
        }
      }
      const PString text = CKxMsgStr(message).Deserialize();
      FCLOG(8,
            "[DCOM][XDC] CXambDataConnection::HandleConfUpdate(): response='" << xambtext::ForLog(text.View()) << "'");
      const xambtext::KeyValueText keys(text.View());
      // The endpoint counts types from 0: type 1, also assumed when the key is missing, becomes 0,
      // and every other value becomes 1. The binary form above passes a fixed 0.
      const int type = keys.Signed("type", 1);
      m_endpoint.OnReceiveConfParticipant(m_callToken, type == 1 ? 0 : 1, keys.Unsigned64("confid"),
                                          keys.Unsigned("participantId"), keys.Signed("status"),
                                          keys.Text("displayname"), seq, total);
      break;
    }
    default:
      break;
  }
}

// ------------------------------------------------------------ invitations

void CXambDataConnection::OnSendInvite(int command, const PString& sourceUser, uint64_t conferenceId,
                                       uint64_t destination)
{
  FCLOG(4,
        "[DCOM][XDC] OnSendInvite(): confId=" << conferenceId << ", sourceUser='" << sourceUser << "'"
                                              << ", destIVP=" << IVPAddress(destination).AsString());
  // The caller's command number is turned into a message id first; HandleInvitation does the
  // reverse with InvitationCommandOfId. The switch then acts as the list of ids that may be sent.
  // Its two groups differ only in the log text, so a new invitation id has to be added to one of
  // them or it ends in the default branch.
  const WORD id = InvitationIdOfCommand(command);
  switch (id) {
    case CMD_CONF_INVITE:
    case CMD_CONF_CANCEL_INVITE:
    case CMD_CONF_ACCEPT:
    case CMD_CONF_REJECT:
    case CMD_CONF_INVITE_FORCED:
      FCLOG(8, "[DCOM][XDC] OnSendInvite(): " << InvitationName(id) << " (sendInvite)");
      break;
    case CMD_CONF_TIMED_OUT:
    case CMD_CONF_ABORT_INCOMING:
    case CMD_CONF_ABORT_OUTGOING:
      FCLOG(8, "[DCOM][XDC] OnSendInvite(): " << InvitationName(id) << "(sendInvite) ");
      break;
    default:
      // No invitation id: such a command is not sent at all.
      FCLOG(2, "[DCOM][XDC] OnSendInvite(): INVITE_UNKNOWN (not handled) " << command);
      return;
  }
  // The result is empty when the user name holds the separator of the key text, so it must be
  // tested before it is dereferenced below.
  const std::optional<CKxMsgStr> invitation = InvitationRequest(id, sourceUser, conferenceId);
  if (!invitation) {
    FCLOG(2, "[DCOM][XDC] OnSendInvite(): the user name holds ';', which would add a key: not sent");
    return;
  }
  // Goes straight to the address given by the caller, usually another panel, and not to the
  // server.
  SendMessage(*invitation, destination);
}

// The sender is taken from the message's source address, not from its text, and handed on as a
// number of the kind OnSendInvite takes as its destination. Ids are not filtered here: whatever
// InvitationCommandOfId returns is passed to the endpoint.
void CXambDataConnection::HandleInvitation(const IVPAddress& source, const CKxMessage& message)
{
  const WORD id = message.GetId();
  FCLOG(4, "[DCOM][XDC] HandleInvitation( " << source.AsString() << " )");
  FCLOG(8, "[DCOM][XDC] HandleInvitation(" << InvitationName(id) << ")");
  const PString text = CKxMsgStr(message).Deserialize();
  FCLOG(8, "[DCOM][XDC]   rcvd Invite: " << xambtext::ForLog(text.View()));
  const xambtext::KeyValueText keys(text.View());
  const int seq = message.GetSequence(), total = message.GetTotal();
  FCLOG(4, "[DCOM][XDC] HandleInvitation(): seq:" << seq << ", total:" << total);
  m_endpoint.OnReceiveInvite(m_callToken, InvitationCommandOfId(id), keys.Text("uname"), keys.Unsigned64("cid"),
                             source.GetValue(), seq, total);
}
