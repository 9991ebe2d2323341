// The server data connection's frame: life cycle, receive checks, dispatch
// by message id, the senders, and the messages of no feature group (errors,
// forced disconnection, authentication, echo-cancel state, dial extension,
// field updates).
#include <xamb/xambdataconnection.h>
#include <xamb/xambProtocol.h>
#include <xamb/xambTexts.h>

#include <iax2/iax2Connection.h>
#include <iax2/iax2DataEndpoint.h>
#include <iax2/iax2Wire.h>
#include <interface/dataendpoint.h>
#include <message/ivpDataFrame.h>
#include <message/kxMessages.h>

#include <basekit/fcLogger.h>

#include <opal/call.h>

#include <openssl/crypto.h>

#include <algorithm>

using namespace xamb;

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
  if (length < 0)
    length = 0;
  FCLOG(16, "[DCOM][XDC] OnReceive(): size=" << length);
  FCLOG(16,
        "p_data='" << (bytes == nullptr ? PString("NULL")
                           : length > 0 ? PString(PString::Unsigned, unsigned(bytes[0]))
                                        : PString())
                   << "'");
  if (bytes == nullptr) {
    FCLOG(8, "[DCOM][XDC] OnReceive(): p_data was NULL");
    return;
  }
  const IVP_DataFrame frame(bytes, PINDEX(length));
  if (!frame.IsComplete()) {
    FCLOG(2,
          "[DCOM][XDC] OnReceive(): frame of " << length << " bytes is shorter than its two addresses ("
                                               << IVP_DataFrame::HeaderSize << " bytes), dropped");
    return;
  }
  const IVPAddress source = frame.GetSourceAddress();
  FCLOG(16, "[DCOM][XDC] OnReceive() from " << source.AsString() << " to " << frame.GetDestinationAddress().AsString());
  const CKxMessage message(bytes + IVP_DataFrame::HeaderSize, frame.GetMessageLength());
  const WORD id = message.GetId();

  // The byte dump leaves out the messages that carry credentials.
  if (FCLogger::Instance(0).CanLevelLog(32)) {
    if (id == CMD_GET_ALTCREDENTIALS_OK || id == CMD_CHANNEL_CONFIGURATION_LIST) {
      FCLOG(32, "[DCOM][XDC] OnReceive(): bytes of message " << id << " not dumped: it carries credentials");
    } else {
      // One line per 16 bytes, led by the index of its first byte.
      const BYTE* body = static_cast<const BYTE*>(message.GetData());
      constexpr PINDEX kBytesPerLine = 16;
      for (PINDEX i = 0; i < message.GetSize(); i += kBytesPerLine) {
        const size_t n = size_t(std::min(kBytesPerLine, message.GetSize() - i));
        FCLOG(32, "BYTE " << i << " : " << iax2wire::HexDump(body + i, n, n));
      }
    }
  }

  if (!Dispatch(source, message))
    FCLOG(2, "[DCOM][XDC] CXambDataConnection::OnReceive, unknown message Id:" << id);
}

bool CXambDataConnection::Dispatch(const IVPAddress& source, const CKxMessage& message)
{
  switch (message.GetId()) {
    case CMD_CHANGE_PASSWORD_OK:
    case CMD_CHANGE_PASSWORD_FAILED:
      HandleChangePassword(message);
      return true;
    case CMD_GET_ALTCREDENTIALS_OK:
    case CMD_GET_ALTCREDENTIALS_NO_AUTH:
    case CMD_GET_ALTCREDENTIALS_FAILED:
      HandleAltCredential(message);
      return true;
    case CMD_PARTITION_LIST:
    case CMD_GET_PARTITIONS_NONE:
    case CMD_GET_PARTITIONS_FAILED:
      HandlePartitions(message);
      return true;
    case CMD_JOIN_PARTITION_OK:
    case CMD_JOIN_PARTITION_FAILED:
      HandleJoinPartition(message);
      return true;
    case CMD_ROLE_LIST:
    case CMD_GET_ROLES_NONE:
    case CMD_GET_ROLES_FAILED:
      HandleRole(message);
      return true;
    case CMD_JOIN_ROLE_OK:
    case CMD_JOIN_ROLE_FAILED:
      HandleJoinRole(message);
      return true;
    case CMD_ERROR:
    case CMD_ERROR_5:
    case CMD_ERROR_9:
      HandleError(message);
      return true;
    case CMD_DIAL_EXTENSION_OK:
    case CMD_DIAL_EXTENSION_FAILED:
      HandleDialExtension(message);
      return true;
    case CMD_CONTACT_GROUP_LIST:
    case CMD_GET_CONTACT_GROUPS_NONE:
    case CMD_GET_CONTACT_GROUPS_FAILED:
    case CMD_ADD_CONTACT_GROUP_FAILED:
    case CMD_DEL_CONTACT_GROUP:
    case CMD_DEL_CONTACT_GROUP_OK:
      HandleReceiveContactGroup(message);
      return true;
    case CMD_CONTACT_LIST:
    case CMD_GET_CONTACTS_NONE:
    case CMD_GET_CONTACTS_FAILED:
    case CMD_ADD_CONTACT_FAILED:
    case CMD_DEL_CONTACT:
    case CMD_DEL_CONTACT_OK:
    case CMD_DEL_CONTACT_22:
      HandleReceiveContact(message);
      return true;
    case CMD_CONTACT_FOUND:
    case CMD_FIND_CONTACTS_NONE:
    case CMD_FIND_CONTACTS_FAILED:
      HandleContactFound(message);
      return true;
    case CMD_UPDATE_USER_STATUS_OK:
    case CMD_UPDATE_USER_STATUS_FAILED:
    case CMD_USER_STATUS_2_0:
    case CMD_USER_STATUS_UPDATE:
      HandleStatusUpdate(message);
      return true;
    case CMD_CONF_LIST:
    case CMD_GET_CONFS_NONE:
    case CMD_GET_CONFS_FAILED:
      HandleConfs(message);
      return true;
    case CMD_UPDATE_CONF_STATUS_OK:
    case CMD_UPDATE_CONF_STATUS_FAILED:
    case CMD_CONF_USER_PARTICIPANTS_LIST_2_0:
    case CMD_CONF_PARTICIPANT_LIST:
    case CMD_UPDATE_CONF_PARTICIPANT:
    case CMD_CONF_USER_PARTICIPANTS_UPDATE_2_0:
      HandleConfUpdate(message);
      return true;
    case CMD_CONTACT_IC_MODE:
    case CMD_CONTACT_IC_MODE_2:
      HandleContactICMode(message);
      return true;
    case CMD_CONTACT_IFB_MODE:
      HandleContactIFBMode(message);
      return true;
    case CMD_AUTHENTICATED:
      HandleAuthenticated(message);
      return true;
    case CMD_CONF_INVITE:
    case CMD_CONF_ACCEPT:
    case CMD_CONF_REJECT:
    case CMD_CONF_TIMED_OUT:
    case CMD_CONF_CANCEL_INVITE:
    case CMD_CONF_ABORT_INCOMING:
    case CMD_CONF_ABORT_OUTGOING:
    case CMD_CONF_INVITE_FORCED:
      HandleInvitation(source, message);
      return true;
    case CMD_PREFERENCES:
    case CMD_GET_PREFERENCES_FAILED:
      HandlePreferences(message);
      return true;
    case CMD_CHAT_MESSAGE:
    case CMD_CHAT_TYPING:
      HandleChatMsg(source, message);
      return true;
    case CMD_FORCE_DISCONNECT:
      HandleForceDisconnect(message);
      return true;
    case CMD_AVAILABLE_CHANNEL_LIST:
    case CMD_GET_AVAILABLE_CHANNELS_NONE:
    case CMD_GET_AVAILABLE_CHANNELS_FAILED:
      HandleAvailableChannel(message);
      return true;
    case CMD_CHANNEL_CONTACT_LIST:
    case CMD_GET_CHANNEL_CONTACTS_NONE:
    case CMD_GET_CHANNEL_CONTACTS_FAILED:
      HandleChannelContact(message);
      return true;
    case CMD_CHANNEL_CONFIGURATION_LIST:
    case CMD_GET_CHANNEL_CONFIGURATIONS_NONE:
    case CMD_CHANNEL_CONFIGURATIONS_FAILED:
    case CMD_DEL_CHANNEL_FROM_CONFIGURATION_OK:
      HandleChannelConfigurations(message);
      return true;
    case CMD_CHANNEL_CONFERENCE_LIST:
    case CMD_GET_CHANNEL_CONFERENCES_NONE:
    case CMD_GET_CHANNEL_CONFERENCES_FAILED:
      HandleChannelConfs(message);
      return true;
    default:
      return false;
  }
}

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
  IVP_DataFrame frame(message);
  frame.SetSourceAddress(IVPAddress(kPanelSourceAddress));
  frame.SetDestinationAddress(IVPAddress(destination));
  const int sent = Send(static_cast<const BYTE*>(frame), int(frame.GetSize()));
  if (wipe && frame.GetSize() > 0)
    OPENSSL_cleanse(frame.GetPointer(), size_t(frame.GetSize()));
  if (sent < 0) {
    FCLOG(2,
          "[DCOM][XDC] Send(): message " << message.GetId() << " (" << frame.GetSize()
                                         << " bytes in its frame) refused by the data link, not sent");
    return false;
  }
  return true;
}

void CXambDataConnection::Request(WORD id, const PString& text)
{
  FCLOG(4, "[DCOM][XDC] Request:" << xambtext::ForLog(text.View()));
  SendMessage(CKxMsgStr(id, text), kServerAddress);
}

void CXambDataConnection::Send2x4(WORD id, uint32_t first, uint32_t second)
{
  SendMessage(CKxMsg2x4(id, first, second), kServerAddress);
}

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
  Send1x4(CMD_SET_ECHO_CANCEL, uint32_t(state));
}

void CXambDataConnection::SetFieldUpdate(int, int, int, const PString&)
{
  FCLOG(2,
        "[DCOM][XDC] ERROR: SetFieldUpdate fucntion called in CXambDataConnection, this function is only supported "
        "to Marvenor Connection");
}

// ------------------------------------------------------------ handlers of no feature group

void CXambDataConnection::HandleError(const CKxMessage&)
{
  FCLOG(2, "[DCOM][XDC] CXambDataConnection::HandleError");
}

void CXambDataConnection::HandleForceDisconnect(const CKxMessage& message)
{
  const PString text = CKxMsgStr(message).Deserialize();
  FCLOG(4, "[DCOM][XDC] HandleForceDisconnect(): reason:'" << xambtext::ForLog(text.View()) << "'");
  const xambtext::KeyValueText keys(text.View());
  m_endpoint.OnReceiveForceDisconnect(m_callToken, keys.Text("reason"), keys.Text("codec"));
}

void CXambDataConnection::HandleAuthenticated(const CKxMessage& message)
{
  uint64_t userId = 0, address = 0;
  if (!CKxMsg2x8(message).Deserialize(userId, address)) {
    FCLOG(2,
          "[DCOM][XDC] HandleAuthenticated(): message of " << message.GetSize()
                                                           << " bytes is too short for the user id and the "
                                                              "address, dropped");
    return;
  }
  const int seq = message.GetSequence(), total = message.GetTotal();
  FCLOG(4,
        "[DCOM][XDC] HandleAuthenticated(): id:" << userId << ",uIVPAddress:" << address << ",seq:" << seq << "/"
                                                 << total);
  FCLOG(4,
        "[DCOM][XDC] HandleAuthenticated: callToken=" << m_callToken << ", connToken=" << m_token
                                                      << "pIaxConn->GetCall()->GetToken():" << m_callToken);
  m_endpoint.OnReceiveAuthentication(m_callToken, userId, address, seq, total);
}
