// The server data connection: channels. The server lists the channels
// available to the user, the user's channel configuration, the channel
// contacts and the conferences of one channel; the panel adds channels to
// and deletes them from its configuration.
//
// A channel text is read by the pair walk: split at every '=' and ';',
// empty pieces kept, a key followed by its value. An empty value stays a
// piece of its own, so "displayName=;direction=2" gives an empty display
// name and direction 2, and "loginPassword=" stays empty.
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

// Turns the server's channel messages into endpoint reports, and the panel's channel requests into
// messages. Each handler switches on the id. For a list entry it takes the text from
// ReadChannelEntry, starts from default values, lets WalkPairs overwrite those whose keys occur,
// and reports the result with its sequence and total. A "none" or "failed" answer goes through the
// same endpoint call, told apart by its id and by kNoChannel. Entries are not collected here: each
// is reported as it arrives, so putting a list together is up to the receiver.
constexpr uint32_t kNoChannel = 0xFFFFFFFFu;

// HandleAvailableChannel tests five of these keys by name and leaves extraParam to its final else.
// A key added here without a branch of its own would therefore be stored as the extra parameter.
const xambtext::PairKeys kAvailableChannelKeys{
    {"displayName", "direction", "status", "master_id", "master_dname", "extraParam"}};
// In HandleChannelContact the final else stands for "remove", the one key in the second list. A
// new key in the first list needs its own branch there, or it would be logged as a removal.
const xambtext::PairKeys kChannelContactKeys{{"displayName", "keyname", "master_dname", "permissions", "status", "cadd",
                                              "master_id", "num_inputs", "num_outputs"},
                                             {"remove"}};
// Used twice on the same text, once to leave the password out of the log and once to read the
// values. The spelling of loginPassword has to agree here, in the ForLogWithout call and in the
// branch that stores it.
const xambtext::PairKeys kChannelConfigurationKeys{{"loginName", "loginPassword", "displayName", "keyname", "direction",
                                                    "portIndex", "autoConnect", "configParams", "extraParam"}};
const xambtext::PairKeys kChannelConferenceKeys{{"confId", "displayName", "permissions"}, {"remove"}};

// The component of a channel entry: id 0 and an empty text when it cannot
// be read (the entry is then reported with the defaults of its keys).
void ReadChannelEntry(const CKxMessage& message, uint32_t& id, PString& text, PString& description)
{
  // All three outputs are set again, so nothing a partial read may have left in them gets into a
  // report. Unlike ReadListEntry, this keeps the entry: the receiver still gets its sequence
  // number. Id 0 also keeps an unreadable entry apart from the "none" and "failed" reports, which
  // carry kNoChannel.
  if (!CKxMsgComponent(message).Deserialize(id, text, description)) {
    id = 0;
    text = PString();
    description = PString();
  }
}

}  // namespace

// ------------------------------------------------------------ requests

void CXambDataConnection::OnGetAvailableChannels()
{
  FCLOG(4, "[DCOM][XDC] OnGetAvailableChannels()");
  // This request needs no argument, so the message's one number is 0; OnGetChannelConferences puts
  // a channel id in the same place. The answers come back one message at a time to
  // HandleAvailableChannel.
  Send1x4(CMD_GET_AVAILABLE_CHANNELS, 0);
}

void CXambDataConnection::OnGetChannelContacts()
{
  FCLOG(4, "[DCOM][XDC] OnGetChannelContacts()");
  Send1x4(CMD_GET_CHANNEL_CONTACTS, 0);
}

// The entries that answer this request carry login passwords, which is why their row in
// ReceivedRows is marked secret and their handler logs them with the password left out.
void CXambDataConnection::OnGetChannelsConfiguration()
{
  FCLOG(4, "[DCOM][XDC] OnGetChannelsConfiguration()");
  Send1x4(CMD_GET_CHANNEL_CONFIGURATIONS, 0);
}

// Asks for the conferences of one channel. Entries name their channel, but a "none" or "failed"
// answer is reported with kNoChannel, so whoever needs to know which channel it was about has to
// remember the request.
void CXambDataConnection::OnGetChannelConferences(uint32_t channelId)
{
  FCLOG(4, "[DCOM][XDC] OnGetChannelConferences() for channelID:" << channelId);
  Send1x4(CMD_GET_CHANNEL_CONFERENCES, channelId);
}

void CXambDataConnection::OnAddChannel2Configuration(uint32_t channelId, int portIndex, int direction, int autoConnect,
                                                     const PString& extraParameter)
{
  FCLOG(4, "[DCOM][XDC] OnAddChannel2Configuration");
  const std::optional<PString> text = AddChannelText(channelId, portIndex, direction, autoConnect, extraParameter);
  // The text is made of pairs split at ';' and '=', so such a character inside the extra parameter
  // would change the pairs. An extra parameter of "x;direction=1", for example, would bring in a
  // second direction. The request is dropped as a whole, and the caller learns of it only from the
  // log.
  if (!text) {
    FCLOG(2, "[DCOM][XDC] OnAddChannel2Configuration(): the extra parameter holds ';' or '=': not sent");
    return;
  }
  Request(CMD_ADD_CHANNEL_TO_CONFIGURATION, *text);
}

// Builds and refuses its text in the same way as OnAddChannel2Configuration. The server's
// confirmation comes to HandleChannelConfigurations and holds a port and a direction, not the
// channel id given here.
void CXambDataConnection::OnDeleteChannelFromConfiguration(uint32_t channelId, int port, int direction,
                                                           const PString& extraParameter)
{
  FCLOG(4, "[DCOM][XDC] OnDeleteChannelFromConfiguration");
  const std::optional<PString> text = DeleteChannelText(channelId, port, direction, extraParameter);
  if (!text) {
    FCLOG(2, "[DCOM][XDC] OnDeleteChannelFromConfiguration(): the extra parameter holds ';' or '=': not sent");
    return;
  }
  Request(CMD_DEL_CHANNEL_FROM_CONFIGURATION, *text);
}

// ------------------------------------------------------------ handlers

void CXambDataConnection::HandleAvailableChannel(const CKxMessage& message)
{
  FCLOG(8, "[DCOM][XDC] HandleAvailableChannel()");
  const WORD id = message.GetId();
  switch (id) {
    case CMD_AVAILABLE_CHANNEL_LIST: {
      uint32_t channel = 0;
      PString text, description;
      ReadChannelEntry(message, channel, text, description);
      FCLOG(
          8,
          "[DCOM][XDC] CMD_AVAILABLE_CHANNEL_LIST: channelid" << channel << ",token:" << xambtext::ForLog(text.View()));
      PString displayName, masterName, extra;
      // The panel's default status is 0, the unknown status of its status
      // table (FCGlobals::CLIENT_STATUS_UNKNOWN), which its channel lists
      // take like any status the server sends. (The trunk host defaults to
      // -1 instead: it keeps "no status given" apart from the server's 0.)
      int direction = 0, status = 0;
      uint32_t masterId = 0;
      // Values whose keys do not occur keep the defaults set above.
      // "displayName=Ops;direction=2;status=1" gives the name Ops, direction 2 and status 1, with
      // master id 0 and an empty master name and extra parameter. Should a key be delivered twice,
      // the later value replaces the earlier one.
      xambtext::WalkPairs(text.View(), kAvailableChannelKeys,
                          [&](std::string_view key, std::string_view value, size_t, size_t) {
                            if (key == "displayName")
                              displayName = PString(value);
                            else if (key == "direction")
                              direction = xambtext::ToSigned32(value);
                            else if (key == "status")
                              status = xambtext::ToSigned32(value);
                            else if (key == "master_id")
                              masterId = xambtext::ToUnsigned32(value);
                            else if (key == "master_dname")
                              masterName = PString(value);
                            else
                              extra = PString(value);
                          });
      const int seq = message.GetSequence(), total = message.GetTotal();
      FCLOG(4,
            "[DCOM][XDC] HandleAvailableChannel(): ("
                << channel << ", '" << displayName << "', " << direction << ", " << status << ", " << masterId << ", '"
                << masterName << "', '" << xambtext::ForLog(extra.View()) << "', '" << description << "', " << seq
                << "/" << total << ")");
      // The direction and the description go into the log line above only; this report has no
      // argument for them.
      m_endpoint.OnReceiveAvailableChannel(m_callToken, id, channel, displayName, status, masterId, masterName, extra,
                                           seq, total);
      break;
    }
    case CMD_GET_AVAILABLE_CHANNELS_NONE:
    case CMD_GET_AVAILABLE_CHANNELS_FAILED:
      if (id == CMD_GET_AVAILABLE_CHANNELS_NONE)
        FCLOG(2, "[DCOM][XDC] HandleAvailableChannel(): CMD_GET_AVAILABLE_CHANNELS_NONE");
      else
        FCLOG(2, "[DCOM][XDC] HandleAvailableChannel(): ERROR: CMD_GET_AVAILABLE_CHANNELS_FAILED");
      // No entry stands behind this report, so the sequence and total are 0. The status is -1 and
      // the master id 1, where an entry without those keys would have 0 for both; a receiver
      // should go by the id and kNoChannel, not by these fillers.
      m_endpoint.OnReceiveAvailableChannel(m_callToken, id, kNoChannel, PString(), -1, 1, PString(), PString(), 0, 0);
      break;
    default:
      // The three ids that ReceivedRows sends here all have a case. This branch is reached only
      // once a row is added to the table without a case to match.
      FCLOG(2, "[DCOM][XDC] WARNING:Unknown Available Channels Cmd(" << id << ")");
      break;
  }
}

void CXambDataConnection::HandleChannelContact(const CKxMessage& message)
{
  FCLOG(4, "[DCOM][XDC] HandleChannelContact()");
  const WORD id = message.GetId();
  switch (id) {
    case CMD_CHANNEL_CONTACT_LIST: {
      uint32_t channel = 0;
      PString text, description;
      ReadChannelEntry(message, channel, text, description);
      FCLOG(8, "[DCOM][XDC] HandleChannelContact(): '" << xambtext::ForLog(text.View()) << "'");
      PString displayName, keyName, masterName;
      // A channel contact without "status" is unknown (0) to the panel, as
      // an available channel is; the trunk host defaults to -1 instead.
      int permission = 0, status = 0;
      // An entry without "cadd" is reported with address 1, while the "none" and "failed" report
      // below passes 0.
      uint64_t address = 1;
      uint32_t masterId = 0, inputs = 0, outputs = 0;
      // Each branch converts by the type of its field: names are copied as text, permissions and
      // status are read as signed numbers, the master id and the two counts as unsigned ones, and
      // "cadd" goes through ToAddress.
      xambtext::WalkPairs(text.View(), kChannelContactKeys,
                          [&](std::string_view key, std::string_view value, size_t, size_t) {
                            if (key == "displayName")
                              displayName = PString(value);
                            else if (key == "keyname")
                              keyName = PString(value);
                            else if (key == "master_dname")
                              masterName = PString(value);
                            else if (key == "permissions")
                              permission = xambtext::ToSigned32(value);
                            else if (key == "status")
                              status = xambtext::ToSigned32(value);
                            else if (key == "cadd")
                              address = xambtext::ToAddress(value);
                            else if (key == "master_id")
                              masterId = xambtext::ToUnsigned32(value);
                            else if (key == "num_inputs")
                              inputs = xambtext::ToUnsigned32(value);
                            else if (key == "num_outputs")
                              outputs = xambtext::ToUnsigned32(value);
                            else
                              FCLOG(4, "[DCOM][XDC] WARNING: Recv Cmd to REMOVE channelContact");
                          });
      const int seq = message.GetSequence(), total = message.GetTotal();
      FCLOG(4,
            "[DCOM][XDC] HandleChannelContact(): ChannelContact:"
                << channel << ", dname:'" << displayName << "', perm:'" << permission << "', status:" << status
                << ", desc:'" << description << "', ivp:" << address << ", seq(" << seq << "/" << total << ")");
      // The counts are read as unsigned and handed over as int, as this call takes them. The
      // description is logged above but is not part of the report.
      m_endpoint.OnReceiveChannelContact(m_callToken, id, channel, displayName, keyName,
                                         FCGlobals::permission_t(permission), status, address, masterId, masterName,
                                         int(inputs), int(outputs), seq, total);
      break;
    }
    case CMD_GET_CHANNEL_CONTACTS_NONE:
    case CMD_GET_CHANNEL_CONTACTS_FAILED:
      // Having no contacts is an ordinary answer and is logged at level 4, while a failure is
      // logged at level 2. The endpoint gets the same fillers for both, so only the id tells them
      // apart.
      if (id == CMD_GET_CHANNEL_CONTACTS_NONE)
        FCLOG(4, "[DCOM][XDC] HandleChannelContact(): CMD_GET_CHANNEL_CONTACTS_NONE, User has no Channel Contacts.");
      else
        FCLOG(2, "[DCOM][XDC] WARNING: HandleChannelContact() CMD_GET_CHANNEL_CONTACTS_FAILED");
      m_endpoint.OnReceiveChannelContact(m_callToken, id, kNoChannel, PString(), PString(), FCGlobals::permission_t(0),
                                         0, 0, 0, PString(), 0, 0, 0, 0);
      break;
    default:
      FCLOG(2, "[DCOM][XDC] WARNING: Unknown HandleChannelContacts Cmd(" << id << ")");
      break;
  }
}

void CXambDataConnection::HandleChannelConfigurations(const CKxMessage& message)
{
  FCLOG(8, "[DCOM][XDC] HandleChannelConfigurations()");
  const WORD id = message.GetId();
  switch (id) {
    case CMD_CHANNEL_CONFIGURATION_LIST: {
      uint32_t channel = 0;
      PString text, description;
      ReadChannelEntry(message, channel, text, description);
      // This level 8 line would otherwise print the whole text, password included. It works
      // together with the secret mark of the row, which keeps the same bytes out of the dump in
      // OnReceive; a further key holding a secret would have to be left out here as well.
      FCLOG(8,
            "[DCOM][XDC] HandleChannelsConfigurations(): '"
                << xambtext::ForLogWithout(text.View(), kChannelConfigurationKeys, "loginPassword") << "'");
      PString loginName, loginPassword, displayName, keyName;
      // Direction and port start at -1, so an absent key can be told from a 0 that was sent:
      // "portIndex=0" alone gives port 0 and direction -1. Autoconnect starts at 0, where absent
      // and 0 mean the same.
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
      FCLOG(4,
            "[DCOM][XDC] HandleChannelsConfigurations(): Received Channel Configuration("
                << channel << ", '" << displayName << "', " << direction << ", " << portIndex << ", " << autoConnect
                << ", " << seq << "/" << total << ")");
      // The password is passed on here and appears in neither log line of this case. An absent
      // loginPassword and an empty one both arrive as an empty string.
      m_endpoint.OnReceiveChannelConfiguration(m_callToken, id, channel, loginName, loginPassword, displayName, keyName,
                                               direction, portIndex, autoConnect, seq, total);
      break;
    }
    case CMD_GET_CHANNEL_CONFIGURATIONS_NONE:
    case CMD_CHANNEL_CONFIGURATIONS_FAILED:
      if (id == CMD_GET_CHANNEL_CONFIGURATIONS_NONE)
        FCLOG(2, "[DCOM][XDC] HandleChannelsConfigurations(): CMD_GET_CHANNEL_CONFIGURATIONS_NONE");
      else
        FCLOG(2, "[DCOM][XDC] HandleChannelsConfigurations(): ERROR: CMD_CHANNEL_CONFIGURATIONS_FAILED");
      // Direction and port are 0 here, not the -1 of an entry without those keys, so they must not
      // be read as a real port 0; the id and kNoChannel mark the report as having no entry.
      m_endpoint.OnReceiveChannelConfiguration(m_callToken, id, kNoChannel, PString(), PString(), PString(), PString(),
                                               0, 0, 0, 0, 0);
      break;
    case CMD_DEL_CHANNEL_FROM_CONFIGURATION_OK: {
      uint32_t port = 0, direction = 0;
      // The row for this id asks for the header only, so a message without the two numbers does
      // get this far. Both are then set to 0xFFFFFFFF, which the int conversion below turns into
      // -1, and the deletion is still reported, with port -1 and direction -1.
      if (!CKxMsg2x4(message).Deserialize(port, direction))
        port = direction = 0xFFFFFFFFu;
      m_endpoint.OnReceiveChannelConfigurationDeleted(m_callToken, int(port), int(direction));
      break;
    }
    default:
      FCLOG(2, "[DCOM][XDC] WARNING:Unknown Channels Configurations Cmd(" << id << ")");
      break;
  }
}

void CXambDataConnection::HandleChannelConfs(const CKxMessage& message)
{
  FCLOG(8, "[DCOM][XDC] HandleChannelConfs()");
  const WORD id = message.GetId();
  switch (id) {
    case CMD_CHANNEL_CONFERENCE_LIST: {
      uint32_t channel = 0;
      PString text, description;
      ReadChannelEntry(message, channel, text, description);
      FCLOG(8, "[DCOM][XDC] HandleChannelConfs(): '" << xambtext::ForLog(text.View()) << "'");
      // Conference ids have 64 bits, unlike the 32-bit channel ids, and so need ToUnsigned64:
      // "confId=5000000000" is already above 4294967295, the largest 32-bit value. An entry
      // without the key is reported as conference 0.
      uint64_t conference = 0;
      PString displayName;
      int permission = 0;
      xambtext::WalkPairs(text.View(), kChannelConferenceKeys,
                          [&](std::string_view key, std::string_view value, size_t, size_t) {
                            if (key == "confId")
                              conference = xambtext::ToUnsigned64(value);
                            else if (key == "displayName")
                              displayName = PString(value);
                            else if (key == "permissions")
                              permission = xambtext::ToSigned32(value);
                          });
      const int seq = message.GetSequence(), total = message.GetTotal();
      FCLOG(4,
            "[DCOM][XDC] HandleChannelConfs(): Received conf for channelid("
                << channel << "), confId(" << conference << "), name('" << displayName << "'), permissions("
                << permission << "), desc('" << description << "'), seq(" << seq << "/" << total << ")");
      // The channel is the one named in the entry, not one remembered from the request, so answers
      // to requests for several channels may arrive mixed and still be told apart.
      m_endpoint.OnReceiveChannelConference(m_callToken, id, channel, conference, displayName,
                                            FCGlobals::permission_t(permission), seq, total);
      break;
    }
    case CMD_GET_CHANNEL_CONFERENCES_NONE:
    case CMD_GET_CHANNEL_CONFERENCES_FAILED:
      if (id == CMD_GET_CHANNEL_CONFERENCES_NONE)
        FCLOG(2, "[DCOM][XDC] HandleChannelConfList(): CMD_GET_CHANNEL_CONFERENCES_NONE");
      else
        FCLOG(2, "[DCOM][XDC] HandleConfs(): ERROR: CMD_GET_CHANNEL_CONFERENCES_FAILED");
      // Conference 0 and permission 0 are also what an entry without those keys would give; only
      // the id and kNoChannel show that there was no entry.
      m_endpoint.OnReceiveChannelConference(m_callToken, id, kNoChannel, 0, PString(), FCGlobals::permission_t(0), 0,
                                            0);
      break;
    default:
      FCLOG(2, "[DCOM][XDC] WARNING:Unknown Channel CONFERENCES LIST Cmd(" << id << ")");
      break;
  }
}
