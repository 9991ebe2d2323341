// The server data connection's frame: life cycle, receive checks, dispatch
// by message id, the senders, and the messages of no feature group (errors,
// forced disconnection, authentication, echo-cancel state, dial extension,
// field updates).
#include <xamb/connection/xambdataconnection.h>
#include <xamb/xambProtocol.h>
#include <xamb/xambRequests.h>
#include <xamb/xambTexts.h>

#include <iax2/calls/iax2Connection.h>
#include <iax2/data/iax2DataEndpoint.h>
#include <iax2/iax2Wire.h>
#include <interface/dataendpoint.h>
#include <message/ivpDataFrame.h>
#include <message/kxMessages.h>

#include <basekit/fcLogger.h>

#include <opal/call.h>

#include <openssl/crypto.h>

#include <algorithm>

using namespace xamb;

// Carries one call's messages between the server and m_endpoint. Received bytes enter at
// OnReceive, which checks the two addresses, finds the message id's row in ReceivedRows, checks
// the row's minimum size and calls its handler. A handler reads the message and, where there is
// something to report, calls m_endpoint with m_callToken, which is taken from the call once, here.
// Requests go the other way: Request, Send1x4 and Send2x4 build a message, and SendMessage frames
// it and gives it to the data link. A request does not wait: its answer arrives later as a message
// of its own through OnReceive.
CXambDataConnection::CXambDataConnection(Iax2DataEndpoint& endpoint, const PString& token,
                                         XambIAX2Connection& connection)
    : Iax2DataConnection(endpoint, token, connection), m_callToken(connection.GetCall().GetToken())
{
  FCLOG(8, "[DCOM][XDC] Instantiating a new Xamb data Connection...");
}

CXambDataConnection::~CXambDataConnection()
{
  FCLOG(8, "[DCOM][XDC] Destruction complete");
}

// ------------------------------------------------------------ receiving

void CXambDataConnection::OnReceive(const BYTE* bytes, int length)
{
  // A negative length counts as empty, so the frame below is built with size 0 and fails the
  // IsComplete check instead of carrying a negative size along.
  if (length < 0)
    length = 0;
  FCLOG(16, "[DCOM][XDC] OnReceive(): size=" << length);
  // This line runs before the null check so that a null pointer is logged too; hence it tests the
  // pointer and the length itself before it reads bytes[0]. It prints the first byte as a decimal
  // number, or nothing for an empty frame.
  FCLOG(16,
        "p_data='" << (bytes == nullptr ? PString("NULL")
                           : length > 0 ? PString(PString::Unsigned, unsigned(bytes[0]))
                                        : PString())
                   << "'");
  if (bytes == nullptr) {
    FCLOG(8, "[DCOM][XDC] OnReceive(): p_data was NULL");
    return;
  }
  // IsComplete has to hold before the addresses are read and before HeaderSize is added to the
  // pointer below; a shorter frame would put both past the end of the received bytes.
  const IVP_DataFrame frame(bytes, PINDEX(length));
  if (!frame.IsComplete()) {
    FCLOG(2,
          "[DCOM][XDC] OnReceive(): frame of " << length << " bytes is shorter than its two addresses ("
                                               << IVP_DataFrame::HeaderSize << " bytes), dropped");
    return;
  }
  const IVPAddress source = frame.GetSourceAddress();
  FCLOG(16, "[DCOM][XDC] OnReceive() from " << source.AsString() << " to " << frame.GetDestinationAddress().AsString());
  // The message begins right behind the two addresses, so its own header and its size are counted
  // from there and not from the start of the frame.
  const CKxMessage message(bytes + IVP_DataFrame::HeaderSize, frame.GetMessageLength());
  const WORD id = message.GetId();
  // The row is looked up before the dump because the dump needs its carriesCredentials flag. It
  // stays null for an unlisted id, which is handled after the dump.
  const ReceivedRow* row = xamb::FindRow(ReceivedRows(), id);

  // The byte dump leaves out the messages that carry credentials.
  if (FCLogger::Instance(0).CanLevelLog(32)) {
    if (row != nullptr && row->carriesCredentials) {
      FCLOG(32, "[DCOM][XDC] OnReceive(): bytes of message " << id << " not dumped: it carries credentials");
    } else {
      // One line per 16 bytes, led by the index of its first byte.
      const BYTE* body = static_cast<const BYTE*>(message.GetData());
      constexpr PINDEX kBytesPerLine = 16;
      // A message of 40 bytes gives three lines, led by 0, 16 and 32; std::min cuts the last one
      // to the 8 bytes that are left, so the dump does not read past the end.
      for (PINDEX i = 0; i < message.GetSize(); i += kBytesPerLine) {
        const size_t n = size_t(std::min(kBytesPerLine, message.GetSize() - i));
        FCLOG(32, "BYTE " << i << " : " << iax2wire::HexDump(body + i, n, n));
      }
    }
  }

  if (row == nullptr) {
    FCLOG(2, "[DCOM][XDC] CXambDataConnection::OnReceive, unknown message Id:" << id);
    return;
  }
  // The handler runs only when the bytes its row asks for are there. For most rows that is just
  // the header, so those handlers must still cope with a body that is short or empty.
  if (message.GetSize() < row->minimumSize) {
    FCLOG(2,
          "[DCOM][XDC] OnReceive(): message " << id << " of " << message.GetSize() << " bytes is too short for "
                                              << row->minimumHolds << ", dropped");
    return;
  }
  row->handler(*this, source, message);
}

namespace {

using Handler = CXambDataConnection::ReceivedHandler;
using Row = CXambDataConnection::ReceivedRow;

// A handler that reads the message alone, and one that also takes the
// frame's source address.
template <void (CXambDataConnection::*Handle)(const CKxMessage&)>
void Take(CXambDataConnection& connection, const IVPAddress&, const CKxMessage& message)
{
  (connection.*Handle)(message);
}
// The member function is a template argument, so each instance is an ordinary function that fits
// Handler and can stand in a constexpr table. Use this form for a handler that needs the sender;
// Take drops the address.
template <void (CXambDataConnection::*Handle)(const IVPAddress&, const CKxMessage&)>
void TakeFrom(CXambDataConnection& connection, const IVPAddress& source, const CKxMessage& message)
{
  (connection.*Handle)(source, message);
}

// Names the flag at the end of a row, so that the table reads without bare true and false. Being
// an unscoped enum over bool, it converts to the row's flag without a cast.
enum Secrecy : bool { plain = false, secret = true };

// A message whose handler reads what it finds after the header, with
// defaults for what is missing.
constexpr Row Any(uint16_t id, Handler handler, Secrecy secrecy = plain)
{
  // The third value completes the "too short for" log line in OnReceive. Leaving out the last
  // argument makes a row plain, so a message with a password in it has to say secret.
  return {id, kMessageHeaderSize, "its header", handler, secrecy};
}

}  // namespace

// Returns a view of an array that is static within the function, so the span stays valid after the
// return and callers neither copy nor free anything.
std::span<const CXambDataConnection::ReceivedRow> CXambDataConnection::ReceivedRows()
{
  using C = CXambDataConnection;
  // The handlers are named inside a member function, where their access level does not matter. One
  // constant can serve several ids, and the handler then tells them apart by message.GetId().
  constexpr Handler changePassword = Take<&C::HandleChangePassword>;
  constexpr Handler altCredential = Take<&C::HandleAltCredential>;
  constexpr Handler partitions = Take<&C::HandlePartitions>;
  constexpr Handler joinPartition = Take<&C::HandleJoinPartition>;
  constexpr Handler roles = Take<&C::HandleRole>;
  constexpr Handler joinRole = Take<&C::HandleJoinRole>;
  constexpr Handler error = Take<&C::HandleError>;
  constexpr Handler dialExtension = Take<&C::HandleDialExtension>;
  constexpr Handler contactGroups = Take<&C::HandleReceiveContactGroup>;
  constexpr Handler contacts = Take<&C::HandleReceiveContact>;
  constexpr Handler contactFound = Take<&C::HandleContactFound>;
  constexpr Handler statusUpdate = Take<&C::HandleStatusUpdate>;
  constexpr Handler confs = Take<&C::HandleConfs>;
  constexpr Handler confUpdate = Take<&C::HandleConfUpdate>;
  constexpr Handler contactICMode = Take<&C::HandleContactICMode>;
  constexpr Handler contactIFBMode = Take<&C::HandleContactIFBMode>;
  constexpr Handler authenticated = Take<&C::HandleAuthenticated>;
  // This handler and the chat handler below take the frame's source address as well as the
  // message, so they go through TakeFrom; Take would not compile with their signatures.
  constexpr Handler invitation = TakeFrom<&C::HandleInvitation>;
  constexpr Handler preferences = Take<&C::HandlePreferences>;
  constexpr Handler chat = TakeFrom<&C::HandleChatMsg>;
  constexpr Handler forceDisconnect = Take<&C::HandleForceDisconnect>;
  constexpr Handler availableChannels = Take<&C::HandleAvailableChannel>;
  constexpr Handler channelContacts = Take<&C::HandleChannelContact>;
  constexpr Handler channelConfigurations = Take<&C::HandleChannelConfigurations>;
  constexpr Handler channelConfs = Take<&C::HandleChannelConfs>;

  // To add a message, put its row where its id falls in numeric order, whatever feature it belongs
  // to, and give the handler a case for it, since a handler shared by several ids switches on
  // them. CMD_AUTHENTICATED is the one row with a larger minimum: its two 8-byte numbers make 16
  // bytes after the header, so a body of 15 bytes is dropped before the handler runs.
  static constexpr Row kRows[] = {
      Any(CMD_CHANGE_PASSWORD_OK, changePassword),
      Any(CMD_CHANGE_PASSWORD_FAILED, changePassword),
      Any(CMD_GET_ALTCREDENTIALS_OK, altCredential, secret),
      Any(CMD_GET_ALTCREDENTIALS_NO_AUTH, altCredential),
      Any(CMD_GET_ALTCREDENTIALS_FAILED, altCredential),
      Any(CMD_PARTITION_LIST, partitions),
      Any(CMD_GET_PARTITIONS_NONE, partitions),
      Any(CMD_GET_PARTITIONS_FAILED, partitions),
      Any(CMD_JOIN_PARTITION_OK, joinPartition),
      Any(CMD_JOIN_PARTITION_FAILED, joinPartition),
      Any(CMD_ROLE_LIST, roles),
      Any(CMD_GET_ROLES_NONE, roles),
      Any(CMD_GET_ROLES_FAILED, roles),
      Any(CMD_JOIN_ROLE_OK, joinRole),
      Any(CMD_JOIN_ROLE_FAILED, joinRole),
      Any(CMD_ERROR, error),
      Any(CMD_ERROR_5, error),
      Any(CMD_ERROR_9, error),
      Any(CMD_DIAL_EXTENSION_OK, dialExtension),
      Any(CMD_DIAL_EXTENSION_FAILED, dialExtension),
      Any(CMD_CONTACT_GROUP_LIST, contactGroups),
      Any(CMD_GET_CONTACT_GROUPS_NONE, contactGroups),
      Any(CMD_GET_CONTACT_GROUPS_FAILED, contactGroups),
      Any(CMD_ADD_CONTACT_GROUP_FAILED, contactGroups),
      Any(CMD_DEL_CONTACT_GROUP, contactGroups),  // logged there as unknown
      Any(CMD_DEL_CONTACT_GROUP_OK, contactGroups),
      Any(CMD_CONTACT_LIST, contacts),
      Any(CMD_GET_CONTACTS_NONE, contacts),
      Any(CMD_GET_CONTACTS_FAILED, contacts),
      Any(CMD_ADD_CONTACT_FAILED, contacts),
      Any(CMD_DEL_CONTACT, contacts),  // logged there as unknown
      Any(CMD_DEL_CONTACT_OK, contacts),
      Any(CMD_DEL_CONTACT_22, contacts),  // logged there as unknown
      Any(CMD_CONTACT_FOUND, contactFound),
      Any(CMD_FIND_CONTACTS_NONE, contactFound),
      Any(CMD_FIND_CONTACTS_FAILED, contactFound),
      Any(CMD_UPDATE_USER_STATUS_OK, statusUpdate),
      Any(CMD_UPDATE_USER_STATUS_FAILED, statusUpdate),
      Any(CMD_CONF_LIST, confs),
      Any(CMD_GET_CONFS_NONE, confs),
      Any(CMD_GET_CONFS_FAILED, confs),
      Any(CMD_UPDATE_CONF_STATUS_OK, confUpdate),
      Any(CMD_UPDATE_CONF_STATUS_FAILED, confUpdate),
      Any(CMD_CONF_USER_PARTICIPANTS_LIST_2_0, confUpdate),
      Any(CMD_CONF_PARTICIPANT_LIST, confUpdate),
      Any(CMD_UPDATE_CONF_PARTICIPANT, confUpdate),
      Any(CMD_CONF_USER_PARTICIPANTS_UPDATE_2_0, confUpdate),
      Any(CMD_USER_STATUS_2_0, statusUpdate),
      Any(CMD_USER_STATUS_UPDATE, statusUpdate),
      Any(CMD_CONTACT_IC_MODE, contactICMode),
      Any(CMD_CONTACT_IC_MODE_2, contactICMode),
      Any(CMD_CONTACT_IFB_MODE, contactIFBMode),
      {CMD_AUTHENTICATED, kMessageHeaderSize + 16, "the user id and the address", authenticated, plain},
      Any(CMD_CONF_INVITE, invitation),
      Any(CMD_CONF_ACCEPT, invitation),
      Any(CMD_CONF_REJECT, invitation),
      Any(CMD_CONF_TIMED_OUT, invitation),
      Any(CMD_CONF_CANCEL_INVITE, invitation),
      Any(CMD_CONF_ABORT_INCOMING, invitation),
      Any(CMD_CONF_ABORT_OUTGOING, invitation),
      Any(CMD_CONF_INVITE_FORCED, invitation),
      Any(CMD_PREFERENCES, preferences),
      Any(CMD_GET_PREFERENCES_FAILED, preferences),
      Any(CMD_CHAT_MESSAGE, chat),
      Any(CMD_CHAT_TYPING, chat),
      Any(CMD_FORCE_DISCONNECT, forceDisconnect),
      Any(CMD_AVAILABLE_CHANNEL_LIST, availableChannels),
      Any(CMD_GET_AVAILABLE_CHANNELS_NONE, availableChannels),
      Any(CMD_GET_AVAILABLE_CHANNELS_FAILED, availableChannels),
      Any(CMD_CHANNEL_CONTACT_LIST, channelContacts),
      Any(CMD_GET_CHANNEL_CONTACTS_NONE, channelContacts),
      Any(CMD_GET_CHANNEL_CONTACTS_FAILED, channelContacts),
      Any(CMD_CHANNEL_CONFIGURATION_LIST, channelConfigurations, secret),
      Any(CMD_GET_CHANNEL_CONFIGURATIONS_NONE, channelConfigurations),
      Any(CMD_CHANNEL_CONFIGURATIONS_FAILED, channelConfigurations),
      Any(CMD_CHANNEL_CONFERENCE_LIST, channelConfs),
      Any(CMD_GET_CHANNEL_CONFERENCES_NONE, channelConfs),
      Any(CMD_GET_CHANNEL_CONFERENCES_FAILED, channelConfs),
      Any(CMD_DEL_CHANNEL_FROM_CONFIGURATION_OK, channelConfigurations),
  };
  // Checked at compile time: a row in the wrong place or with too small a minimum stops the build
  // and does not turn into a failed lookup at run time.
  static_assert(xamb::RowsAreWellFormed<Handler>(kRows), "rows in increasing id order, none shorter than the header");
  return kRows;
}

// Reads one list entry into the three output values. On false the entry has already been logged as
// dropped, with the caller's label in what, so the caller should leave the outputs unused and
// report nothing for it.
bool CXambDataConnection::ReadListEntry(const CKxMessage& message, const char* what, uint32_t& id, PString& name,
                                        PString& description)
{
  if (CKxMsgComponent(message).Deserialize(id, name, description))
    return true;
  FCLOG(2,
        "[DCOM][XDC] " << what << ": entry " << message.GetId() << " of " << message.GetSize()
                       << " bytes cannot be read, dropped");
  return false;
}

// ------------------------------------------------------------ sending

bool CXambDataConnection::SendMessage(const CKxMessage& message, uint64_t destination, bool wipe)
{
  // A message its writer refused is stopped here, before it is framed, so nothing of it reaches
  // the data link.
  if (message.IsRefused()) {
    FCLOG(2, "[DCOM][XDC] Send(): message " << message.GetId() << " was refused by its writer, not sent");
    return false;
  }
  IVP_DataFrame frame = RequestFrame(message, destination);
  const int sent = Send(static_cast<const BYTE*>(frame), int(frame.GetSize()));
  // The frame holds its own copy of the bytes to be sent, so it is wiped here, before the result
  // is looked at, and a failed send is covered too. OPENSSL_cleanse is used because a plain memset
  // on a buffer about to be destroyed may be optimized away. The caller's message is const and is
  // not touched.
  if (wipe && frame.GetSize() > 0)
    OPENSSL_cleanse(frame.GetPointer(), size_t(frame.GetSize()));
  // Only a negative result counts as failure. True therefore means that the data link took the
  // frame, not that the server has answered it.
  if (sent < 0) {
    FCLOG(2,
          "[DCOM][XDC] Send(): message " << message.GetId() << " (" << frame.GetSize()
                                         << " bytes in its frame) refused by the data link, not sent");
    return false;
  }
  return true;
}

// Sends one text to the server. The result of SendMessage is not passed on, so a failed request
// shows in the log only and the caller cannot tell.
void CXambDataConnection::Request(WORD id, const PString& text)
{
  FCLOG(4, "[DCOM][XDC] Request:" << xambtext::ForLog(text.View()));
  SendMessage(CKxMsgStr(id, text), kServerAddress);
}

void CXambDataConnection::Send2x4(WORD id, uint32_t first, uint32_t second)
{
  SendMessage(CKxMsg2x4(id, first, second), kServerAddress);
}

// Sends an id with a single 32-bit number, and like Request it gives no result back. The channel
// list requests use it with 0 where they have no argument to send.
void CXambDataConnection::Send1x4(WORD id, uint32_t value)
{
  SendMessage(CKxMsg1x4(id, value), kServerAddress);
}

// ------------------------------------------------------------ requests of no feature group

void CXambDataConnection::OnDialExtension(const PString& extension)
{
  Request(CMD_DIAL_EXTENSION, extension);
}

void CXambDataConnection::OnSetEchoCancel(int state)
{
  FCLOG(4, "[DCOM][XDC] OnSetEchoCancel, state=" << state);
  // The conversion to unsigned keeps the bit pattern: a state of 1 is sent as 1, and -1 would go
  // out as 0xFFFFFFFF.
  Send1x4(CMD_SET_ECHO_CANCEL, uint32_t(state));
}

void CXambDataConnection::SetFieldUpdate(int, int, int, const PString&)
{
  // The arguments are unnamed because none is used: the call leaves a log line and sends nothing.
  FCLOG(2,
        "[DCOM][XDC] ERROR: SetFieldUpdate fucntion called in CXambDataConnection, this function is only supported "
        "to Marvenor Connection");
}

// ------------------------------------------------------------ handlers of no feature group

void CXambDataConnection::HandleError(const CKxMessage&)
{
  // Three error ids lead here. The message is not read and the endpoint is not told, so an error
  // from the server changes no state in this class.
  FCLOG(2, "[DCOM][XDC] CXambDataConnection::HandleError");
}

// Passes the server's reason and codec to the endpoint under the call token. Nothing is closed in
// this method; what follows from the message is left to the endpoint.
void CXambDataConnection::HandleForceDisconnect(const CKxMessage& message)
{
  const PString text = CKxMsgStr(message).Deserialize();
  FCLOG(4, "[DCOM][XDC] HandleForceDisconnect(): reason:'" << xambtext::ForLog(text.View()) << "'");
  // The parser is given a view into text, so text is a named local that lives until the endpoint
  // call is done.
  const xambtext::KeyValueText keys(text.View());
  m_endpoint.OnReceiveForceDisconnect(m_callToken, keys.Text("reason"), keys.Text("codec"));
}

void CXambDataConnection::HandleAuthenticated(const CKxMessage& message)
{
  uint64_t userId = 0, address = 0;
  if (!CKxMsg2x8(message).Deserialize(userId, address))
    return;  // shorter than its row's minimum: not dispatched
  const int seq = message.GetSequence(), total = message.GetTotal();
  FCLOG(4,
        "[DCOM][XDC] HandleAuthenticated(): id:" << userId << ",uIVPAddress:" << address << ",seq:" << seq << "/"
                                                 << total);
  // The first and the last value are both the token stored at construction; the call is not asked
  // again, in spite of the label. m_token in between is the data connection's own token.
  FCLOG(4,
        "[DCOM][XDC] HandleAuthenticated: callToken=" << m_callToken << ", connToken=" << m_token
                                                      << "pIaxConn->GetCall()->GetToken():" << m_callToken);
  m_endpoint.OnReceiveAuthentication(m_callToken, userId, address, seq, total);
}
