// The request builders both programs send through: each message's exact
// bytes (header, body, and the frame around it) for representative values,
// numbers at the edges of their types, and the values refused because they
// would add a key or a field.
#include <peers/xambScript.h>

#include <xamb/xambProtocol.h>
#include <xamb/xambRequests.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using peers::Hex;

// A text message with sequence 1 of 1, as hexadecimal: the id, 01 01, the
// 32-bit length (the characters and the zero byte), the characters, the
// zero byte.
std::string TextMessage(uint16_t id, const std::string& text)
{
  // The length counts the closing zero byte: "hi" under id 10003 has length 3 and gives 27 13 01
  // 01 00 00 00 03 68 69 00.
  const uint32_t n = uint32_t(text.size() + 1);
  // Laid out by hand, high byte first, rather than through CKxMsgStr. The expected bytes thus do
  // not come from the class under test, and a change in its layout shows up as a failure.
  std::vector<uint8_t> bytes{uint8_t(id >> 8), uint8_t(id),     1,         1, uint8_t(n >> 24),
                             uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0);
  return Hex(bytes.data(), bytes.size());
}

// A built message's bytes; none when the builder refused.
template <class Message>
std::optional<std::string> Built(const std::optional<Message>& message)
{
  // The Built overloads bring every kind of builder result to one type, so that a single table can
  // hold them all. This one serves the builders that can refuse, and keeps a refusal apart from a
  // message with wrong bytes.
  return message ? std::optional<std::string>(Hex(message->GetData())) : std::nullopt;
}

// Takes a whole frame, so the 16 address bytes in front of the message are compared too.
std::optional<std::string> Built(const PBYTEArray& bytes)
{
  return Hex(bytes);
}

// Takes the base class by reference, so the bytes are read without copying the message; a
// PasswordChangeRequest cannot be copied at all.
std::optional<std::string> Built(const CKxMessage& message)
{
  return Hex(message.GetData());
}

// A text as the senders send it: a text message of the id.
std::optional<std::string> Sent(uint16_t id, const std::optional<PString>& text)
{
  // A refused text never becomes a message. StatusText returns a plain PString, which converts to
  // an optional that holds a value.
  return text ? std::optional<std::string>(Hex(CKxMsgStr(id, *text).GetData())) : std::nullopt;
}

}  // namespace

// Runs a table of builder calls against their expected bytes. The calls name the ids by their
// constants while the expectations spell them as numbers, so a constant that changes its value
// fails here.
TEST(XambRequestBuilders, EachMessageHasItsExactBytes)
{
  using namespace xamb;
  // Used both as the text sent and in the expected bytes, so the typing case follows kTypingMarker
  // if its spelling changes. The case in capitals has its text written out and would need an edit.
  const std::string typing = kTypingMarker;
  struct Case {
    const char* what;
    // Held as a function so that the builder runs inside the loop, once the trace with the case's
    // name is in place.
    std::function<std::optional<std::string>()> build;
    std::optional<std::string> bytes;  // none: refused
  };
  // In the expectations given as hexadecimal, numbers stand high byte first and a text's length
  // counts its zero byte: "abc" is 04 61 62 63 00. In the framed cases the first 8 bytes are the
  // source, the next 8 the destination, and the message id follows: 23 28 is 9000 and 25 1c is
  // 9500.
  const Case cases[] = {
      {"status of a user", [] { return Sent(CMD_SET_USER_STATUS, StatusText(1, 4, 1, 1)); },
       TextMessage(10003, "type=1;status=4;num_inputs=1;num_outputs=1;")},
      {"status held unsigned stays positive",
       [] { return Sent(CMD_SET_USER_STATUS, StatusText(1, uint32_t(0xFFFFFFFFu), 0, 2)); },
       TextMessage(10003, "type=1;status=4294967295;num_inputs=0;num_outputs=2;")},
      {"status held signed keeps its sign", [] { return Sent(CMD_SET_USER_STATUS, StatusText(2, -1, 3, 5)); },
       TextMessage(10003, "type=2;status=-1;num_inputs=3;num_outputs=5;")},
      {"add a channel", [] { return Sent(CMD_ADD_CHANNEL_TO_CONFIGURATION, AddChannelText(7, 2, 1, 0, "")); },
       TextMessage(22040, "channelid=7;portIndex=2;direction=1;autoConnect=0;extraParam=")},
      {"add a channel: the id unsigned, the rest signed",
       [] { return Sent(CMD_ADD_CHANNEL_TO_CONFIGURATION, AddChannelText(0xFFFFFFFFu, -1, -2, -3, "x")); },
       TextMessage(22040, "channelid=4294967295;portIndex=-1;direction=-2;autoConnect=-3;extraParam=x")},
      {"add a channel: an extra parameter with ';'",
       [] { return Sent(CMD_ADD_CHANNEL_TO_CONFIGURATION, AddChannelText(7, 2, 1, 0, "a;portIndex=9")); },
       std::nullopt},
      {"delete a channel",
       [] { return Sent(CMD_DEL_CHANNEL_FROM_CONFIGURATION, DeleteChannelText(0xFFFFFFFFu, -1, 2, "")); },
       TextMessage(22050, "channelid=4294967295;port=-1;direction=2;extraParam=")},
      {"delete a channel: an extra parameter with '='",
       [] { return Sent(CMD_DEL_CHANNEL_FROM_CONFIGURATION, DeleteChannelText(7, 2, 1, "port=9")); }, std::nullopt},
      {"client master", [] { return Built(ClientMasterRequest(7, "op")); },
       "27 24 01 01 00 00 00 07 03 6f 70 00 00 03 63 75 00"},
      {"conference state", [] { return Built(ConferenceStateRequest(0x0102030405060708ull, 3)); },
       "25 1c 01 01 01 02 03 04 05 06 07 08 00 00 00 03"},
      {"invitation", [] { return Built(InvitationRequest(CMD_CONF_INVITE, "bob", 42)); },
       TextMessage(12000, "uname=bob;cid=42;")},
      {"forced invitation, the largest conference id",
       [] { return Built(InvitationRequest(CMD_CONF_INVITE_FORCED, "bob", 0xFFFFFFFFFFFFFFFFull)); },
       TextMessage(12012, "uname=bob;cid=18446744073709551615;")},
      {"invitation: a user name that would add a key",
       [] { return Built(InvitationRequest(CMD_CONF_INVITE, "bob;cid=1", 42)); }, std::nullopt},
      {"chat: the text may hold separators", [] { return Built(ChatRequest(5, "bob", "a;b=c")); },
       TextMessage(15500, "cid=5;uname=bob;TxtMessage=a;b=c")},
      {"typing marker", [&] { return Built(ChatRequest(0xFFFFFFFFFFFFFFFFull, "ann", typing.c_str())); },
       TextMessage(15501, "cid=18446744073709551615;uname=ann;TxtMessage=" + typing)},
      {"the marker in capitals is a message", [] { return Built(ChatRequest(5, "bob", "@@__TYPING__@@")); },
       TextMessage(15500, "cid=5;uname=bob;TxtMessage=@@__TYPING__@@")},
      {"chat: a user name that would add a field", [] { return Built(ChatRequest(5, "bo;b", "hi")); }, std::nullopt},
      {"password change", [] { return Built(PasswordChangeRequest("abc", "xyz")); },
       "03 e8 01 01 04 61 62 63 00 04 78 79 7a 00"},
      {"the frame: address 1, the destination, the message",
       [] { return Built(RequestFrame(CKxMsg1x4(CMD_GET_CONFS, 0), kServerAddress)); },
       "00 00 00 00 00 00 00 01 7f ff ff ff 00 00 00 00 23 28 01 01 00 00 00 00"},
      {"the frame to the conference service",
       [] { return Built(RequestFrame(ConferenceStateRequest(42, 1), kConferenceServiceAddress)); },
       "00 00 00 00 00 00 00 01 7f ff ff ff ff ff 00 00 25 1c 01 01 00 00 00 00 00 00 00 2a 00 00 00 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares optionals: a builder that refuses where bytes are expected fails, and so does one
    // that builds where a refusal is expected. EXPECT_EQ lets the remaining cases run after a
    // failure.
    EXPECT_EQ(c.build(), c.bytes);
  }
}
