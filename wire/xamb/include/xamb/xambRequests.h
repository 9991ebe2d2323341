// The requests of the server data protocol that are more than an id and
// numbers, built once for every program that sends them: the texts of the
// status and channel requests (which the senders log, credentials masked,
// before they send them as text messages), the client-master,
// conference-state, invitation, chat and password-change messages, the
// frame every request travels in, and the bytes a chat request takes on the
// data link (so a sender can refuse a text the link would refuse). A
// request of one or two numbers only is a CKxMsg1x4 or CKxMsg2x4 of its id.
//
// Texts are "key=value" pieces joined by ';', and nothing is escaped: the
// server and the panels read the bytes as they are. So a value that would
// add a key (or, in a chat text, a field) is refused: its builder answers
// nothing, and the caller logs the refusal in its own words. Numbers are
// decimal without leading zeros or blanks, a negative one with a minus sign.
#pragma once

#include <message/ivpDataFrame.h>
#include <message/kxMessages.h>

#include <ptlib/pstring.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace xamb {

/// The frame of a request: from kPanelSourceAddress (bytes 0-7) to the
/// destination (bytes 8-15), then the message.
IVP_DataFrame RequestFrame(const CKxMessage& message, uint64_t destination);

/// The text of 10003: "type=T;status=S;num_inputs=I;num_outputs=O;" (it
/// ends with ';'). Each number is written as its value, so one the caller
/// holds unsigned is never negative and one it holds signed may be.
PString StatusText(int64_t type, int64_t status, int64_t inputs, int64_t outputs);

/// The text of 22040: "channelid=C;portIndex=P;direction=D;autoConnect=A;
/// extraParam=X" (no ';' at the end). None when the extra parameter holds
/// ';' or '='.
std::optional<PString> AddChannelText(uint32_t channelId, int portIndex, int direction, int autoConnect,
                                      const PString& extraParameter);

/// The text of 22050: "channelid=C;port=P;direction=D;extraParam=X". None
/// when the extra parameter holds ';' or '='.
std::optional<PString> DeleteChannelText(uint32_t channelId, int port, int direction, const PString& extraParameter);

/// 10020: the master's id and name, and the value "cu".
CKxMsgComponent ClientMasterRequest(uint32_t masterId, const PString& masterName);

/// 9500 (for kConferenceServiceAddress): the conference and its state.
CKxMsg8_4 ConferenceStateRequest(uint64_t conferenceId, uint32_t state);

/// The invitation message of the id (InvitationIdOfCommand):
/// "uname=U;cid=C;". None when the user name holds ';'.
std::optional<CKxMsgStr> InvitationRequest(uint16_t id, const PString& sourceUser, uint64_t conferenceId);

/// 15500, or 15501 when the text is the typing marker (compared
/// case-sensitively): "cid=C;uname=U;TxtMessage=T". None when the user name
/// holds ';'. The text may hold anything: it is read by position.
std::optional<CKxMsgStr> ChatRequest(uint64_t contactId, const PString& userName, const PString& text);

/// The most bytes the chat request (ChatRequest of the id, the user name
/// and the text, in its RequestFrame to the destination) can take on the
/// data link: its HDLC I-frame once stuffed, whatever the frame's control
/// bytes and FCS (hdlc::IFrameWorstCaseSize). The link refuses a request
/// longer than one write carries. None when ChatRequest refuses the name.
std::optional<size_t> ChatRequestLinkSize(uint64_t contactId, const PString& userName, const PString& text,
                                          uint64_t destination);

/// The length in bytes of the longest text without a 0x7E or 0x7D byte
/// whose chat request takes at most limit bytes on the data link (each
/// 0x7E and 0x7D in a text takes one byte more). Found by trying lengths
/// with ChatRequestLinkSize, as the message's own length field may need
/// stuffing at some lengths. None when ChatRequest refuses the name or
/// not even an empty text fits.
std::optional<size_t> LongestChatText(uint64_t contactId, const PString& userName, uint64_t destination, size_t limit);

/// 1000, whose bytes are overwritten when the message goes. The caller
/// checks both texts with CKxMsgChangePassword::Fits first (a longer one
/// would be cut).
class PasswordChangeRequest : public CKxMsgChangePassword {
  PCLASSINFO(PasswordChangeRequest, CKxMsgChangePassword);

 public:
  PasswordChangeRequest(const PString& first, const PString& second);
  ~PasswordChangeRequest() override;
  PasswordChangeRequest(const PasswordChangeRequest&) = delete;
  PasswordChangeRequest& operator=(const PasswordChangeRequest&) = delete;
};

}  // namespace xamb
