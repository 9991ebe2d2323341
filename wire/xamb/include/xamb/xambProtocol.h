// The server data protocol's addresses and message ids, and the row form in
// which a program lists the messages it receives.
//
// Ids are grouped by feature; a request N is answered by N+2 (one entry of a
// list, whose header carries its sequence and the list's total), N+5
// (success, or an empty list) and N+9 (failure), with the exceptions noted.
// The channel family answers N+2, N+4 (none) and N+6 (failure).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace xamb {

// Source of every frame the panel sends.
constexpr uint64_t kPanelSourceAddress = 1;
// Destination of every request but those below.
constexpr uint64_t kServerAddress = 0x7FFFFFFF00000000ull;
// Destination of the conference-state request 9500.
constexpr uint64_t kConferenceServiceAddress = 0x7FFFFFFFFFFF0000ull;
// (Invitations and chat messages go to the panel the caller names.)

enum MessageId : uint16_t {
  CMD_CHANGE_PASSWORD = 1000,
  CMD_CHANGE_PASSWORD_OK = 1005,
  CMD_CHANGE_PASSWORD_FAILED = 1009,
  CMD_GET_ALTCREDENTIALS = 1050,
  CMD_GET_ALTCREDENTIALS_OK = 1055,
  CMD_GET_ALTCREDENTIALS_NO_AUTH = 1057,
  CMD_GET_ALTCREDENTIALS_FAILED = 1059,
  CMD_PARTITION_LIST = 2002,  // sent by the server unasked
  CMD_GET_PARTITIONS_NONE = 2005,
  CMD_GET_PARTITIONS_FAILED = 2009,
  CMD_JOIN_PARTITION = 2500,
  CMD_JOIN_PARTITION_OK = 2505,
  CMD_JOIN_PARTITION_FAILED = 2509,
  CMD_GET_ROLES = 3000,  // sent by the panel after 2505
  CMD_ROLE_LIST = 3002,
  CMD_GET_ROLES_NONE = 3005,
  CMD_GET_ROLES_FAILED = 3009,
  CMD_JOIN_ROLE = 3500,
  CMD_JOIN_ROLE_OK = 3505,
  CMD_JOIN_ROLE_FAILED = 3509,
  CMD_ERROR = 4000,
  CMD_ERROR_5 = 4005,
  CMD_ERROR_9 = 4009,
  CMD_DIAL_EXTENSION = 5000,
  CMD_DIAL_EXTENSION_OK = 5005,
  CMD_DIAL_EXTENSION_FAILED = 5009,
  CMD_GET_CONTACT_GROUPS = 6000,
  CMD_CONTACT_GROUP_LIST = 6002,
  CMD_GET_CONTACT_GROUPS_NONE = 6005,
  CMD_GET_CONTACT_GROUPS_FAILED = 6009,
  CMD_ADD_CONTACT_GROUP = 6015,
  CMD_ADD_CONTACT_GROUP_FAILED = 6017,
  CMD_DEL_CONTACT_GROUP = 6025,
  CMD_DEL_CONTACT_GROUP_OK = 6027,
  CMD_GET_CONTACT_LIST = 7000,
  CMD_CONTACT_LIST = 7002,
  CMD_GET_CONTACTS_NONE = 7005,
  CMD_GET_CONTACTS_FAILED = 7009,
  CMD_ADD_CONTACT = 7015,
  CMD_ADD_CONTACT_FAILED = 7017,
  CMD_DEL_CONTACT = 7020,
  CMD_DEL_CONTACT_OK = 7021,
  CMD_DEL_CONTACT_22 = 7022,
  CMD_FIND_CONTACTS = 8000,
  CMD_CONTACT_FOUND = 8002,
  CMD_FIND_CONTACTS_NONE = 8005,
  CMD_FIND_CONTACTS_FAILED = 8009,
  CMD_UPDATE_USER_STATUS_OK = 8305,
  CMD_UPDATE_USER_STATUS_FAILED = 8309,
  CMD_GET_CONFS = 9000,
  CMD_CONF_LIST = 9002,
  CMD_GET_CONFS_NONE = 9005,
  CMD_GET_CONFS_FAILED = 9009,
  CMD_UPDATE_CONF_STATUS = 9500,
  CMD_UPDATE_CONF_STATUS_OK = 9505,
  CMD_UPDATE_CONF_STATUS_FAILED = 9509,
  CMD_CONF_USER_PARTICIPANTS_LIST_2_0 = 9620,
  CMD_CONF_PARTICIPANT_LIST = 9625,
  CMD_UPDATE_CONF_PARTICIPANT = 9630,
  CMD_CONF_USER_PARTICIPANTS_UPDATE_2_0 = 9640,
  CMD_USER_STATUS_2_0 = 10000,  // both ways
  CMD_USER_STATUS_UPDATE = 10002,
  CMD_SET_USER_STATUS = 10003,
  CMD_SET_CLIENT_MASTER = 10020,
  CMD_CONTACT_IC_MODE = 10050,
  CMD_SET_IC_MODE = 10053,
  CMD_CONTACT_IC_MODE_2 = 10056,
  CMD_SET_IFB_MODE = 10057,
  CMD_CONTACT_IFB_MODE = 10058,
  CMD_SET_ECHO_CANCEL = 10060,
  CMD_AUTHENTICATED = 11000,
  CMD_CONF_INVITE = 12000,  // invitations travel both ways
  CMD_CONF_ACCEPT = 12002,
  CMD_CONF_REJECT = 12005,
  CMD_CONF_TIMED_OUT = 12006,
  CMD_CONF_CANCEL_INVITE = 12009,
  CMD_CONF_ABORT_INCOMING = 12010,
  CMD_CONF_ABORT_OUTGOING = 12011,
  CMD_CONF_INVITE_FORCED = 12012,
  CMD_GET_PREFERENCES = 14000,
  CMD_PREFERENCES = 14002,
  CMD_GET_PREFERENCES_FAILED = 14005,
  CMD_CHAT_MESSAGE = 15500,  // chat travels both ways
  CMD_CHAT_TYPING = 15501,
  CMD_FORCE_DISCONNECT = 16000,
  CMD_GET_AVAILABLE_CHANNELS = 22000,
  CMD_AVAILABLE_CHANNEL_LIST = 22002,
  CMD_GET_AVAILABLE_CHANNELS_NONE = 22004,
  CMD_GET_AVAILABLE_CHANNELS_FAILED = 22006,
  CMD_GET_CHANNEL_CONTACTS = 22010,
  CMD_CHANNEL_CONTACT_LIST = 22012,
  CMD_GET_CHANNEL_CONTACTS_NONE = 22014,
  CMD_GET_CHANNEL_CONTACTS_FAILED = 22016,
  CMD_GET_CHANNEL_CONFIGURATIONS = 22020,
  CMD_CHANNEL_CONFIGURATION_LIST = 22022,
  CMD_GET_CHANNEL_CONFIGURATIONS_NONE = 22024,
  CMD_CHANNEL_CONFIGURATIONS_FAILED = 22026,
  CMD_GET_CHANNEL_CONFERENCES = 22030,
  CMD_CHANNEL_CONFERENCE_LIST = 22032,
  CMD_GET_CHANNEL_CONFERENCES_NONE = 22034,
  CMD_GET_CHANNEL_CONFERENCES_FAILED = 22036,
  CMD_ADD_CHANNEL_TO_CONFIGURATION = 22040,
  CMD_DEL_CHANNEL_FROM_CONFIGURATION = 22050,
  CMD_DEL_CHANNEL_FROM_CONFIGURATION_OK = 22052,
};

// ---- received messages as rows
// Every message starts with its id (2 bytes), sequence and total (1 byte each).
constexpr uint16_t kMessageHeaderSize = 4;

// What a program does with one message id it receives: the fewest bytes the
// message has (its header included) and what they hold, named in the log
// line of a message dropped as shorter; the handler that reads it; and
// whether its body carries credentials, whose bytes are then never logged.
// A program keeps its rows in one array in increasing id order; an id
// without a row is unknown to it.
template <class Handler>
struct MessageRow {
  uint16_t id;
  uint16_t minimumSize;
  const char* minimumHolds;
  Handler handler;
  bool carriesCredentials;
};

// True when the rows are in strictly increasing id order and none is
// shorter than the header (for a static_assert beside the rows).
template <class Handler>
constexpr bool RowsAreWellFormed(std::span<const MessageRow<Handler>> rows)
{
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].minimumSize < kMessageHeaderSize || (i > 0 && rows[i - 1].id >= rows[i].id))
      return false;
  return true;
}

// The row of the id; null when none has it.
template <class Handler>
constexpr const MessageRow<Handler>* FindRow(std::span<const MessageRow<Handler>> rows, uint16_t id)
{
  const auto at = std::lower_bound(rows.begin(), rows.end(), id,
                                   [](const MessageRow<Handler>& row, uint16_t key) { return row.id < key; });
  return at != rows.end() && at->id == id ? &*at : nullptr;
}

// The chat message text that marks "typing".
constexpr const char* kTypingMarker = "@@__typing__@@";

// Invitation commands (as the application names them) and their ids; no
// command 4. -1 / 0 for the gaps.
int InvitationCommandOfId(uint16_t id);
uint16_t InvitationIdOfCommand(int command);
// "CMD_CONF_INVITE" ... for an invitation id; "" for any other.
const char* InvitationName(uint16_t id);

}  // namespace xamb
