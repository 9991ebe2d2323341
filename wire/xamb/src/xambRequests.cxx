#include <xamb/xambProtocol.h>
#include <xamb/xambRequests.h>

#include <openssl/crypto.h>

namespace xamb {

namespace {

bool Holds(const PString& value, const char* separators)
{
  return value.FindOneOf(separators) != P_MAX_INDEX;
}

PString Signed(int64_t value)
{
  return PString(PString::Signed, value);
}

PString Unsigned(uint64_t value)
{
  return PString(PString::Unsigned, value);
}

}  // namespace

IVP_DataFrame RequestFrame(const CKxMessage& message, uint64_t destination)
{
  IVP_DataFrame frame(message);
  frame.SetSourceAddress(IVPAddress(kPanelSourceAddress));
  frame.SetDestinationAddress(IVPAddress(destination));
  return frame;
}

PString StatusText(int64_t type, int64_t status, int64_t inputs, int64_t outputs)
{
  return "type=" + Signed(type) + ";status=" + Signed(status) + ";num_inputs=" + Signed(inputs) +
      ";num_outputs=" + Signed(outputs) + ";";
}

std::optional<PString> AddChannelText(uint32_t channelId, int portIndex, int direction, int autoConnect,
                                      const PString& extraParameter)
{
  if (Holds(extraParameter, ";="))
    return std::nullopt;
  return "channelid=" + Unsigned(channelId) + ";portIndex=" + Signed(portIndex) + ";direction=" + Signed(direction) +
      ";autoConnect=" + Signed(autoConnect) + ";extraParam=" + extraParameter;
}

std::optional<PString> DeleteChannelText(uint32_t channelId, int port, int direction, const PString& extraParameter)
{
  if (Holds(extraParameter, ";="))
    return std::nullopt;
  return "channelid=" + Unsigned(channelId) + ";port=" + Signed(port) + ";direction=" + Signed(direction) +
      ";extraParam=" + extraParameter;
}

CKxMsgComponent ClientMasterRequest(uint32_t masterId, const PString& masterName)
{
  return CKxMsgComponent(CMD_SET_CLIENT_MASTER, masterId, masterName, "cu");
}

CKxMsg8_4 ConferenceStateRequest(uint64_t conferenceId, uint32_t state)
{
  return CKxMsg8_4(CMD_UPDATE_CONF_STATUS, conferenceId, state);
}

std::optional<CKxMsgStr> InvitationRequest(uint16_t id, const PString& sourceUser, uint64_t conferenceId)
{
  if (Holds(sourceUser, ";"))
    return std::nullopt;
  return CKxMsgStr(id, "uname=" + sourceUser + ";cid=" + Unsigned(conferenceId) + ";");
}

std::optional<CKxMsgStr> ChatRequest(uint64_t contactId, const PString& userName, const PString& text)
{
  if (Holds(userName, ";"))
    return std::nullopt;
  const uint16_t id = text == kTypingMarker ? CMD_CHAT_TYPING : CMD_CHAT_MESSAGE;
  return CKxMsgStr(id, "cid=" + Unsigned(contactId) + ";uname=" + userName + ";TxtMessage=" + text);
}

PasswordChangeRequest::PasswordChangeRequest(const PString& first, const PString& second)
    : CKxMsgChangePassword(first, second)
{}

PasswordChangeRequest::~PasswordChangeRequest()
{
  if (m_data.GetSize() > 0)
    OPENSSL_cleanse(m_data.GetPointer(), size_t(m_data.GetSize()));
}

}  // namespace xamb
