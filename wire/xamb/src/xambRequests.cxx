/*
 * Turns ids, names and numbers into request texts, messages and frames. The status and channel
 * builders stop at the text, which the caller wraps in a message; the others return a finished
 * message. The chat size functions form a chain: LongestChatText tries lengths through
 * ChatRequestLinkSize, which builds the real request with ChatRequest and RequestFrame and
 * measures it, so a change to the message layout reaches the limit without a second formula.
 */
#include <xamb/xambProtocol.h>
#include <xamb/xambRequests.h>

#include <hdlc/hdlcframe.h>

#include <openssl/crypto.h>

#include <string>

namespace xamb {

namespace {

// True when value holds at least one of the characters in separators. They are a set, not a
// substring: ";=" finds a lone '='.
bool Holds(const PString& value, const char* separators)
{
  return value.FindOneOf(separators) != P_MAX_INDEX;
}

PString Signed(int64_t value)
{
  return PString(PString::Signed, value);
}

// A 32-bit id is widened before it is written, so 0xFFFFFFFF becomes "4294967295" and not "-1".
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
  // A '=' may stay in the name, since ReadChat cuts a field at its first '=' only: "uname=b=b"
  // reads back as "b=b".
  if (Holds(userName, ";"))
    return std::nullopt;
  const uint16_t id = text == kTypingMarker ? CMD_CHAT_TYPING : CMD_CHAT_MESSAGE;
  return CKxMsgStr(id, "cid=" + Unsigned(contactId) + ";uname=" + userName + ";TxtMessage=" + text);
}

std::optional<size_t> ChatRequestLinkSize(uint64_t contactId, const PString& userName, const PString& text,
                                          uint64_t destination)
{
  const std::optional<CKxMsgStr> chat = ChatRequest(contactId, userName, text);
  if (!chat || chat->IsRefused())
    return std::nullopt;
  const IVP_DataFrame frame = RequestFrame(*chat, destination);
  return hdlc::IFrameWorstCaseSize(static_cast<const BYTE*>(frame), size_t(frame.GetSize()));
}

std::optional<size_t> LongestChatText(uint64_t contactId, const PString& userName, uint64_t destination, size_t limit)
{
  // The size of the request never shrinks as the text grows: one more text
  // byte may take one stuffing byte off the length field, never two. So
  // the lengths that fit run from 0 up to the answer.
  const auto size = [&](size_t length) {
    return ChatRequestLinkSize(contactId, userName, PString(std::string(length, 'x')), destination);
  };
  // The empty text is measured first because the search below needs a length known to fit as its
  // lower end.
  const std::optional<size_t> empty = size(0);
  if (!empty || *empty > limit)
    return std::nullopt;
  size_t fits = 0;  // a length that fits
  size_t over = limit;  // a length that does not: the frame adds bytes to the text's
  // Bisection: fits is always a length that fits and over one that does not, until they are
  // neighbours. For id 5, "bob", a plain destination and limit 160 it tries 80, 120, 100, 90, 95,
  // 97 and 96; 97 takes 161 bytes and 96 takes 159, so the answer is 96.
  while (over - fits > 1) {
    // With a gap of at least 2, middle lies strictly between the ends, so each round narrows the
    // range.
    const size_t middle = fits + (over - fits) / 2;
    const std::optional<size_t> taken = size(middle);
    if (taken && *taken <= limit)
      fits = middle;
    else
      over = middle;
  }
  return fits;
}

PasswordChangeRequest::PasswordChangeRequest(const PString& first, const PString& second)
    : CKxMsgChangePassword(first, second)
{}

PasswordChangeRequest::~PasswordChangeRequest()
{
  // This body runs before the base class is destroyed, while m_data still holds the texts.
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  if (m_data.GetSize() > 0)
    OPENSSL_cleanse(m_data.GetPointer(), size_t(m_data.GetSize()));
}

}  // namespace xamb
