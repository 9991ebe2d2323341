// The trunk host's server-protocol connection: life cycle, the checks and
// dispatch of received frames, the senders and the requests that need no
// feature of their own.
#include <trunkhost/xamb/xambDataConnection.h>

#include <trunkhost/ivp/ivpConnection.h>

#include <message/kxMessages.h>
#include <message/wireBytes.h>

#include <xamb/xambRequests.h>
#include <xamb/xambTexts.h>

#include <basekit/fcLogger.h>

#include "xambLogText.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>

using namespace xamb;

namespace trunkhost {

namespace {

// Two addresses and a message id.
constexpr int kShortestFrame = 2 * IVP_DataFrame::AddressSize + 2;

// The message's bytes as hexadecimal, one line per sixteen, each led by the
// index of its first byte.
void DumpBytes(std::span<const uint8_t> bytes)
{
  constexpr size_t kPerLine = 16;
  // Steps of 16 with the end clipped to the span: 40 bytes give three log lines led by 0, 16 and
  // 32, the last holding 8 bytes. An empty span logs nothing.
  for (size_t i = 0; i < bytes.size(); i += kPerLine) {
    std::string line;
    const size_t end = std::min(bytes.size(), i + kPerLine);
    for (size_t j = i; j < end; ++j) {
      // Exactly enough for one byte: two digits, a blank and the terminating zero.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x ", unsigned(bytes[j]));
      line += hex;
    }
    // Each byte brought a trailing blank with it; the last one is taken off here.
    if (!line.empty())
      line.pop_back();
    FCLOG(32, "BYTE " << i << " : " << line);
  }
}

}  // namespace

namespace {
// The callbacks of a connection made without an endpoint: none.
XambCallbacks& NoCallbacks()
{
  // Built on first use and shared by the connections that have no endpoint. Being static, it stays
  // valid after the return, which the reference kept in m_endpoint relies on.
  static XambCallbacks none;
  return none;
}
}  // namespace

// m_endpoint is a reference bound once, here, so the handlers can call it without a null test. The
// connection does not own the endpoint, which therefore has to outlive it.
CXambDataConnection::CXambDataConnection(CDataEndPoint* endPoint, uint16_t token, IVPConnection* call,
                                         const HdlcLinkParameters& parameters)
    : IvpDataConnection(endPoint, token, call, parameters),
      m_endpoint(endPoint != nullptr ? static_cast<XambCallbacks&>(*endPoint) : NoCallbacks())
{
  FCLOG(16, "CXambDataConnection:: Instantiating a new Xamb data Connection...");
}

CXambDataConnection::~CXambDataConnection()
{
  FCLOG(16, "CXambDataConnection:: Destruction complete");
}

std::optional<uint16_t> CXambDataConnection::CallNumber() const
{
  // The pointer is fetched once into a local, so the null test and the call that follows use the
  // same value.
  const IVPConnection* call = GetIVPConnection();
  return call != nullptr ? std::optional<uint16_t>(call->GetCallNumber()) : std::nullopt;
}

uint32_t CXambDataConnection::CallbackToken() const
{
  const std::optional<uint16_t> callNumber = CallNumber();
  // The test asks whether a number is present, not whether it is nonzero: a call number of 0 is
  // still passed on as 0 and does not fall back to the connection's token.
  return callNumber ? *callNumber : GetToken();
}

// ------------------------------------------------------------ receiving

void CXambDataConnection::OnReceive(const uint8_t* data, int size)
{
  FCLOG(32, "CXambDataConnection::OnReceive(): size=" << size);
  if (data == nullptr)
    return;
  // The sender's and the receiver's address, then the message, whose id
  // is read here and whose body its handler reads.
  WireReader reader(data, size > 0 ? size_t(size) : 0);
  // A size of zero or less gave the reader nothing to read, so the first read fails and the frame
  // takes the "too short" path below.
  uint64_t source = 0, destination = 0;
  uint16_t id = 0;
  // The order matters: each read moves the reader on by eight bytes, and the sender's address
  // comes first on the wire.
  const bool addressed = reader.ReadU64(source) && reader.ReadU64(destination);
  // Taken before the id is read, because the message handed on must begin with its id. A frame of
  // 30 bytes leaves a body of 14: two of the id and twelve after it. Taken after ReadU16, the span
  // would lack the id and the handlers would read at the wrong place.
  const std::span<const uint8_t> body = reader.unread();
  if (!addressed || !reader.ReadU16(id)) {
    FCLOG(2,
          "CXambDataConnection::OnReceive(): frame of " << size << " bytes is shorter than two addresses and an id ("
                                                        << kShortestFrame << " bytes), dropped");
    return;
  }
  FCLOG(16,
        "CXambDataConnection::OnReceive() from " << IVPAddress(source).AsString() << " to "
                                                 << IVPAddress(destination).AsString());
  // Looked up ahead of the dump, since the row also says whether the bytes may be logged.
  const ReceivedRow* row = FindRow(ReceivedRows(), id);
  // Tested first so that no hexadecimal text is formatted when level 32 is off.
  if (FCLogger::Instance(0).CanLevelLog(32)) {
    // The password id is compared by itself as well, so its bytes stay out of the log whatever its
    // row says, and even if it has no row.
    if (id == CMD_CHANGE_PASSWORD || (row != nullptr && row->carriesCredentials))
      FCLOG(32, "CXambDataConnection::OnReceive(): bytes of message " << id << " not dumped: it carries credentials");
    else
      DumpBytes(body);
  }
  const CKxMessage message(body.data(), PINDEX(body.size()));
  if (row == nullptr) {
    m_endpoint.OnReceiveUnknownMessage(CallbackToken(), message);
    return;
  }
  // The row's function is one of the static templates Take or TakeFrom, which turn the plain
  // function call back into a member call on this connection. Take drops the source address and
  // TakeFrom passes it on.
  row->handler(*this, source, message);
}

namespace {

using Handler = CXambDataConnection::ReceivedHandler;
using Row = CXambDataConnection::ReceivedRow;

// Unscoped and based on bool, so a value goes into the row's flag without a cast while the table
// shows a word instead of true or false.
enum Secrecy : bool { plain = false, secret = true };

// Every handler reads what it finds after the header, with defaults for
// what is missing.
constexpr Row Any(uint16_t id, Handler handler, Secrecy secrecy = plain)
{
  // Each row built here gives the bare header as its least size, so a row promises its handler no
  // bytes after the header.
  return {id, kMessageHeaderSize, "its header", handler, secrecy};
}

}  // namespace

// Several ids may share one handler: 2002, 2005 and 2009 all reach HandlePartitions, which gets
// the id only through the message. A new message needs a row at its place in the id order, marked
// secret if it carries credentials. The table is built inside a member because the handlers it
// names are private.
std::span<const CXambDataConnection::ReceivedRow> CXambDataConnection::ReceivedRows()
{
  using C = CXambDataConnection;
  // Each constant fixes one member function as a template argument and yields an ordinary function
  // pointer at compile time, which lets the table be constexpr.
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
  constexpr Handler confUpdate = Take<&C::HandleConfUpdate>;
  constexpr Handler statusUpdate = Take<&C::HandleStatusUpdate>;
  constexpr Handler confs = Take<&C::HandleConfs>;
  constexpr Handler confLinks = Take<&C::HandleConfLinks>;
  constexpr Handler icMode = Take<&C::HandleContactICMode>;
  constexpr Handler authenticated = Take<&C::HandleAuthenticated>;
  // Invitations and chat messages go through TakeFrom, as their handlers also take the sender's
  // address, which is in the frame and not in the message.
  constexpr Handler invitation = TakeFrom<&C::HandleInvitation>;
  constexpr Handler preferences = Take<&C::HandlePreferences>;
  constexpr Handler chat = TakeFrom<&C::HandleChatMsg>;
  constexpr Handler forceDisconnect = Take<&C::HandleForceDisconnect>;
  constexpr Handler ptt = Take<&C::HandlePTT>;
  constexpr Handler confCall = Take<&C::HandleConfUpdateCall>;
  constexpr Handler confRMK = Take<&C::HandleConfUpdateRMK>;
  constexpr Handler serverUp = Take<&C::HandleUpdateServerUp>;
  constexpr Handler availableChannels = Take<&C::HandleAvailableChannel>;
  constexpr Handler observedChannels = Take<&C::HandleObservedChannels>;
  constexpr Handler channelConfigurations = Take<&C::HandleChannelConfigurations>;
  constexpr Handler channelConfs = Take<&C::HandleChannelConfs>;

  // Static storage is required: the function returns a span over this array, which would dangle if
  // the array were local to the call.
  static constexpr Row kRows[] = {
      Any(1005, changePassword),
      Any(1009, changePassword),
      Any(1055, altCredential, secret),
      Any(1057, altCredential),
      Any(1059, altCredential),
      Any(2002, partitions),
      Any(2005, partitions),
      Any(2009, partitions),
      Any(2505, joinPartition),
      Any(2509, joinPartition),
      Any(3002, roles),
      Any(3005, roles),
      Any(3009, roles),
      Any(3505, joinRole),
      Any(3509, joinRole),
      Any(4000, error),
      Any(4005, error),
      Any(4009, error),
      Any(5005, dialExtension),
      Any(5009, dialExtension),
      Any(6002, contactGroups),
      Any(6005, contactGroups),
      Any(6009, contactGroups),
      Any(6017, contactGroups),
      Any(6025, contactGroups),
      Any(6027, contactGroups),
      Any(7002, contacts),
      Any(7005, contacts),
      Any(7009, contacts),
      Any(7017, contacts),
      Any(7020, contacts),
      Any(7021, contacts),
      Any(7022, contacts),
      Any(8002, contactFound),
      Any(8005, contactFound),
      Any(8009, contactFound),
      Any(8100, confUpdate),
      Any(8105, confUpdate),
      Any(8300, statusUpdate),
      Any(8305, statusUpdate),
      Any(8309, statusUpdate),
      Any(9002, confs),
      Any(9005, confs),
      Any(9009, confs),
      Any(9505, confUpdate),
      Any(9509, confUpdate),
      Any(9625, confUpdate),
      Any(9630, confUpdate),
      Any(9702, confLinks),
      Any(9705, confLinks),
      Any(9709, confLinks),
      Any(10002, statusUpdate),
      Any(10050, icMode),
      Any(10056, icMode),
      Any(11000, authenticated),
      Any(12000, invitation),
      Any(12002, invitation),
      Any(12005, invitation),
      Any(12006, invitation),
      Any(12009, invitation),
      Any(12010, invitation),
      Any(12011, invitation),
      Any(12012, invitation),
      Any(14002, preferences),
      Any(14005, preferences),
      Any(15500, chat),
      Any(15501, chat),
      Any(16000, forceDisconnect),
      Any(20005, ptt),
      Any(20009, ptt),
      Any(21011, confCall),
      Any(21015, confCall),
      Any(21019, confCall),
      Any(21021, confRMK),
      Any(21025, confRMK),
      Any(21029, confRMK),
      Any(21030, serverUp),
      Any(22002, availableChannels),
      Any(22004, availableChannels),
      Any(22006, availableChannels),
      Any(22012, observedChannels),
      Any(22014, observedChannels),
      Any(22016, observedChannels),
      Any(22022, channelConfigurations, secret),
      Any(22024, channelConfigurations),
      Any(22026, channelConfigurations),
      Any(22032, channelConfs),
      Any(22034, channelConfs),
      Any(22036, channelConfs),
  };
  // Checked by the compiler, so a row put out of order stops the build instead of failing at run
  // time.
  static_assert(RowsAreWellFormed<Handler>(kRows), "rows in increasing id order, none shorter than the header");
  return kRows;
}

// ------------------------------------------------------------ sending

bool CXambDataConnection::SendMessage(const CKxMessage& message, uint64_t destination, bool wipe)
{
  // A builder reports a bad value by marking the message refused, and the mark is tested here,
  // before any frame is made, so the senders below need no test of their own.
  if (message.IsRefused()) {
    FCLOG(2, "CXambDataConnection::Send(): message " << message.GetId() << " was refused by its writer, not sent");
    return false;
  }
  // Bytes 0-7 carry address 1, bytes 8-15 the server, the conference
  // service or the addressee.
  IVP_DataFrame frame = RequestFrame(message, destination);
  // Only a negative result counts as a refusal; zero or more is taken as sent.
  const int sent = Send(static_cast<const BYTE*>(frame), int(frame.GetSize()));
  // Placed after Send, which needs the bytes, and before the result is tested, so a refused frame
  // is wiped too. OPENSSL_cleanse is used because a plain memset on a buffer about to be destroyed
  // may be optimised away. The contents change but not the size, which the log line below still
  // reads.
  if (wipe && frame.GetSize() > 0)
    OPENSSL_cleanse(frame.GetPointer(), size_t(frame.GetSize()));
  if (sent < 0) {
    FCLOG(2,
          "CXambDataConnection::Send(): message " << message.GetId() << " (" << frame.GetSize()
                                                  << " bytes in its frame) refused by the data connection, not sent");
    return false;
  }
  return true;
}

void CXambDataConnection::Request(uint16_t id, const PString& text)
{
  // Logged before sending, so the text of a request that is then refused is in the log as well.
  FCLOG(16, "Request:" << XambLogText(text.View()));
  // The result is dropped here and in the two senders below: their callers learn of a failure only
  // from the log.
  SendMessage(CKxMsgStr(id, text), kServerAddress);
}

void CXambDataConnection::Send2x4(uint16_t id, uint32_t first, uint32_t second)
{
  SendMessage(CKxMsg2x4(id, first, second), kServerAddress);
}

void CXambDataConnection::Send1x4(uint16_t id, uint32_t value)
{
  SendMessage(CKxMsg1x4(id, value), kServerAddress);
}

void CXambDataConnection::DialExtension(const PString& extension)
{
  // The extension is the whole text of the message, with no key in front of it.
  Request(CMD_DIAL_EXTENSION, extension);
}

void CXambDataConnection::OnSetFieldUpdate(uint32_t itemId, int, int, const PString&)
{
  // Only the item id is used; the other arguments stay unnamed because they reach neither the log
  // nor the server.
  FCLOG(8, "CXambDataConnection::OnSetFieldUpdate(): item " << itemId << " is not sent to the server");
}

// ------------------------------------------------------------ handlers of no feature group

void CXambDataConnection::HandleError(const CKxMessage&)
{
  // Ids 4000, 4005 and 4009 end here: the message is not read and no callback is made.
  FCLOG(2, "CXambDataConnection::HandleError");
}

void CXambDataConnection::HandleUpdateServerUp(const CKxMessage&)
{
  // The arrival itself is the news, so the body is not read and the callback gets the token alone.
  m_endpoint.OnReceiveUpdateServerUp(CallbackToken());
}

}  // namespace trunkhost
