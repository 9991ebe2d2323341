// Every message the server sends the trunk host, as a byte fixture handed to
// the connection's OnReceive: the callbacks it reaches, in order, with the
// token and their decoded values, defaults and failure forms.
#include "recordingXamb.h"

#include <trunkhost/xamb/xambDataConnection.h>

#include <message/kxMessages.h>

#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

using xambtest::Format;

namespace {

using xambtest::Put32;
using xambtest::Put64;

constexpr uint64_t kReceivedPeer = 0x0001000200030005ull;  // another user: the source of invitations and chats
constexpr uint16_t kCallNumber = 0x1234;

std::vector<uint8_t> Bytes(const CKxMessage& message, int seq = 1, int total = 1)
{
  const PBYTEArray& data = message.GetData();
  std::vector<uint8_t> bytes(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + data.GetSize());
  if (bytes.size() >= 4) {
    bytes[2] = uint8_t(seq);
    bytes[3] = uint8_t(total);
  }
  return bytes;
}
std::vector<uint8_t> Str(uint16_t id, const char* text, int seq = 1, int total = 1)
{
  return Bytes(CKxMsgStr(id, text), seq, total);
}
std::vector<uint8_t> Component(uint16_t id, uint32_t number, const char* name, const char* value, int seq = 1,
                               int total = 1)
{
  return Bytes(CKxMsgComponent(id, number, name, value), seq, total);
}
std::vector<uint8_t> Header(uint16_t id, int seq = 1, int total = 1)
{
  return Bytes(CKxMessage(id), seq, total);
}
// A header followed by the given 64-bit and 32-bit values.
std::vector<uint8_t> Values(uint16_t id, std::initializer_list<uint64_t> wide, std::initializer_list<uint32_t> narrow,
                            int seq = 1, int total = 1)
{
  std::vector<uint8_t> bytes = Header(id, seq, total);
  for (uint64_t v : wide)
    Put64(bytes, v);
  for (uint32_t v : narrow)
    Put32(bytes, v);
  return bytes;
}
std::vector<uint8_t> Frame(const std::vector<uint8_t>& message, uint64_t first = 0x7FFFFFFF00000000ull,
                           uint64_t second = 1)
{
  std::vector<uint8_t> frame;
  Put64(frame, first);
  Put64(frame, second);
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

struct Received : ::testing::Test {
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    std::vector<std::string> callbacks;
    uint64_t source = 0x7FFFFFFF00000000ull;
  };
  void Run(const std::vector<Case>& cases)
  {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      endpoint.Clear();
      const std::vector<uint8_t> frame = Frame(c.message, c.source);
      connection.OnReceive(frame.data(), int(frame.size()));
      EXPECT_EQ(endpoint.calls, c.callbacks);
      for (uint32_t token : endpoint.tokens)
        EXPECT_EQ(token, kCallNumber);
    }
  }

  xambtest::RecordingEndpoint endpoint;
  xambtest::RecordingConnection connection{&endpoint, kCallNumber};
};

}  // namespace

TEST_F(Received, PartitionsRolesAndJoins)
{
  testsupport::LogCapture log;
  Run({
      {"partition item",
       Component(2002, 1, "Main", "Main partition", 1, 2),
       {Format("OnReceivePartition", 1, "Main", "Main partition", 1, 2)}},
      {"a partition item whose texts run past the end keeps their defaults",
       {0x07, 0xd2, 1, 1, 0, 0, 0, 9, 9, 'M', 'a'},
       {Format("OnReceivePartition", 9, "", "", 1, 1)}},
      {"no partitions", Header(2005), {Format("OnReceivePartition", -1)}},
      {"partitions failed", Header(2009), {Format("OnReceivePartition", -2)}},
      {"role item",
       Component(3002, 11, "Operator", "Console", 2, 2),
       {Format("OnReceiveRole", 11, "Operator", "Console", 2, 2)}},
      {"no roles", Header(3005), {Format("OnReceiveRole", -1)}},
      {"roles failed", Header(3009), {Format("OnReceiveRole", -2)}},
      {"joined a role", Header(3505), {Format("OnReceiveRole", 1)}},
      {"role refused", Header(3509), {Format("OnReceiveRole", -1)}},
      {"partition refused", Header(2509), {}},
      {"errors are logged only", Header(4005), {}},
      {"dial extension done", Header(5005), {Format("OnReceiveDialExtensionResponse", 1)}},
      {"dial extension failed", Header(5009), {Format("OnReceiveDialExtensionResponse", -1)}},
      {"server up, its body not read", Str(21030, "x"), {Format("OnReceiveUpdateServerUp", "")}},
  });
  EXPECT_EQ(log.Count("Partition List, id:1,name:Main,desc:Main partition,seq:1/2"), 1);
  EXPECT_EQ(log.Count("ERROR:JOIN Partition FAILED"), 1);
  EXPECT_EQ(log.Count("CXambDataConnection::HandleError"), 1);
  EXPECT_TRUE(connection.frames.empty());
}

TEST_F(Received, JoiningAPartitionAsksForItsRolesOnce)
{
  Run({{"joined", Header(2505), {}}});
  ASSERT_EQ(connection.frames.size(), 1u);
  EXPECT_EQ(connection.frames[0], Frame(Values(3000, {}, {0}), 1, 0x7FFFFFFF00000000ull));
}

TEST_F(Received, ConferencesLinksAndParticipants)
{
  testsupport::LogCapture log;
  Run({
      {"conference item: the word decides the permission",
       Component(9002, 42, "name=Ops;keyname=OPS;permissions=1;desc=Main", "talk-monitor", 3, 7),
       {Format("OnReceiveConf", 42, "Ops", "OPS", 2, 3, 7)}},
      {"talk", Component(9002, 1, "name=A", "talk"), {Format("OnReceiveConf", 1, "A", "", 3, 1, 1)}},
      {"monitor", Component(9002, 1, "name=A", "monitor"), {Format("OnReceiveConf", 1, "A", "", 1, 1, 1)}},
      {"no word: the permissions key",
       Component(9002, 1, "name=A;permissions=-4", ""),
       {Format("OnReceiveConf", 1, "A", "", -4, 1, 1)}},
      {"no word, no key: 0", Component(9002, 1, "name=A", ""), {Format("OnReceiveConf", 1, "A", "", 0, 1, 1)}},
      {"an empty key name stays empty and the description keeps its value",
       Component(9002, 5, "name=N;keyname=;desc=D", ""),
       {Format("OnReceiveConf", 5, "N", "", 0, 1, 1)}},
      {"an empty name stays empty",
       Component(9002, 5, "name=;keyname=K", ""),
       {Format("OnReceiveConf", 5, "", "K", 0, 1, 1)}},
      {"no conferences", Header(9005), {Format("OnReceiveConf", -1)}},
      {"conferences failed", Header(9009), {Format("OnReceiveConf", -2)}},
      {"conference link",
       Values(9702, {1, 2, 3, 4, 0xFFFFFFFFFFFFFFFFull}, {}),
       {Format("OnReceiveConfLink", 1, 2, 3, 4, 0xFFFFFFFFFFFFFFFFull)}},
      {"a short conference link gives zeros",
       Values(9702, {1, 2, 3, 4}, {}),
       {Format("OnReceiveConfLink", 0, 0, 0, 0, 0)}},
      {"no links", Header(9705), {Format("OnReceiveConfLink", -1)}},
      {"links failed", Header(9709), {Format("OnReceiveConfLink", -2)}},
      {"state", Values(9505, {0x100000001ull}, {3}), {Format("OnReceiveConfUpdate", 0x100000001ull, 3)}},
      {"state failed", Values(9509, {77}, {3}), {Format("OnReceiveConfUpdate", 77, -1)}},
      {"short state", Header(9505), {Format("OnReceiveConfUpdate", 0, 0)}},
      {"user participant list item",
       Values(8100, {9}, {4, 12}, 2, 5),
       {Format("OnReceiveConfParticipant", 0, 9, 12, 4, "", 2, 5)}},
      {"user participant update: no position",
       Values(8105, {9}, {4, 12}, 2, 5),
       {Format("OnReceiveConfParticipant", 0, 9, 12, 4, "", 0, 0)}},
      {"participant without a type: a user, with its call",
       Str(9625, "confid=4294967297;participantId=8;displayname=Ann;status=2;call=1", 1, 2),
       {Format("OnReceiveConfParticipant", 0, 4294967297ull, 8, 2, "Ann", 1, 2),
        Format("OnReceiveConfCall", 4294967297ull, 8, 1)}},
      {"user participant with status 0: no call",
       Str(9625, "confid=4;participantId=8;status=0;call=1"),
       {Format("OnReceiveConfParticipant", 0, 4, 8, 0, "", 1, 1)}},
      {"other participant",
       Str(9630, "type=2;confid=4;participantId=8;status=1", 3, 4),
       {Format("OnReceiveConfParticipant", 1, 4, 8, 1, "", 0, 0)}},
      {"a sequence above its total raises the total",
       Str(9625, "confid=1", 5, 3),
       {Format("OnReceiveConfParticipant", 0, 1, 0, 0, "", 5, 5)}},
      {"conference call",
       Str(21011, "confid=18446744073709551615;participantId=3;status=2;displayname=x"),
       {Format("OnReceiveConfCall", 18446744073709551615ull, 3, 2)}},
      {"conference RMK", Str(21021, "confid=6;participantId=7;displayname=x"), {Format("OnReceiveConfRMK", 6, 7)}},
      {"21015 ignored", Str(21015, "confid=6"), {}},
      {"21019 ignored", Str(21019, "confid=6"), {}},
      {"21025 ignored", Str(21025, "confid=6"), {}},
      {"21029 ignored", Str(21029, "confid=6"), {}},
  });
  EXPECT_EQ(log.Count("Now: nTotal:5"), 1);
  EXPECT_EQ(log.Count("HandleConfs(): Received conf with id(42), name('Ops'), keyname('OPS'), desc('Main'), "
                      "permissions(2), seq(3/7)"),
            1);
}

TEST_F(Received, ContactsGroupsStatusAndModes)
{
  Run({
      {"group item",
       Component(6002, 3, "Friends", "unused", 1, 2),
       {Format("OnReceiveContactGroup", 0, 3, "Friends", 1, 2)}},
      {"no groups", Header(6005), {Format("OnReceiveContactGroup", -1)}},
      {"groups failed", Header(6009), {Format("OnReceiveContactGroup", -2)}},
      {"adding a group failed", Header(6017), {Format("OnReceiveResponse", 1, 2)}},
      {"6025 is not handled", Header(6025), {}},
      {"group deleted", Values(6027, {}, {3}), {Format("OnReceiveContactGroup", 1, 3, "", 1, 1)}},
      {"contact",
       Str(7002, "id=7;uname=ann;keyname=A;cgid=3", 2, 9),
       {Format("OnReceiveContact", 0, 7, 3, "id=7;uname=ann;keyname=A;cgid=3", 2, 9)}},
      {"an interface is a channel contact as well",
       Str(7002, "id=8;uname=__mixer;keyname=MX;cgid=1", 2, 9),
       {Format("OnReceiveChannelContact", 22012, 8, "__mixer", "MX", 2, 0, 0, 1, 1),
        Format("OnReceiveContact", 0, 8, 1, "id=8;uname=__mixer;keyname=MX;cgid=1", 2, 9)}},
      {"a number that is not a number reads as 0",
       Str(7002, "id=x7;cgid=3"),
       {Format("OnReceiveContact", 0, 0, 3, "id=x7;cgid=3", 1, 1)}},
      {"no contacts", Header(7005), {Format("OnReceiveContact", -1)}},
      {"contacts failed", Header(7009), {Format("OnReceiveContact", -2)}},
      {"adding a contact failed", Header(7017), {Format("OnReceiveResponse", 4, 2)}},
      {"contact deleted", Values(7021, {}, {7}), {Format("OnReceiveContact", 1, 7, 0, "", 1, 1)}},
      {"7020 is not handled", Header(7020), {}},
      {"7022 is not handled", Header(7022), {}},
      {"contact found",
       Str(8002, "id=9;uname=bob;x=1"),
       {Format("OnReceiveContactFound", 9, "bob", "id=9;uname=bob;x=1", 1, 1)}},
      {"none found", Header(8005), {Format("OnReceiveResponse", 7, 2)}},
      {"search failed", Header(8009), {Format("OnReceiveResponse", 7, 2)}},
      {"contact status with address",
       Str(8300, "cid=4;cadd=7fff:ffff:0:2;sid=3", 1, 4),
       {Format("OnReceiveStatusUpdate", 4, 3, 0x7FFFFFFF00000002ull, 1, 4)}},
      {"contact status without address: the server's",
       Str(8300, "cid=4;sid=3"),
       {Format("OnReceiveStatusUpdate", 4, 3, 1, 1, 1)}},
      {"status set", Header(8305), {Format("OnReceiveResponse", 8, 0)}},
      {"status refused", Header(8309), {Format("OnReceiveResponse", 8, 2)}},
      {"client status without ivp: the server's",
       Str(10002, "id=5;status=2"),
       {Format("OnReceiveStatusUpdate", 5, 2, 1, 1, 1)}},
      {"channel status",
       Str(10002, "id=5;type=2;ivp=0:0:1:2;status=2"),
       {Format("OnReceiveChannelStatusUpdate", 5, 2, 0x10002ull, 1, 1)}},
      {"type 3 only warns", Str(10002, "id=5;type=3"), {}},
      {"IC mode", Str(10050, "cid=4;mid=2", 3, 3), {Format("OnReceiveContactICMode", 4, 2, 3, 3)}},
      {"IC mode, second id", Str(10056, "cid=4"), {Format("OnReceiveContactICMode", 4, 0, 1, 1)}},
  });
}

TEST_F(Received, PushToTalkAnswersFollowTheRequestedState)
{
  connection.refuse = true;  // the request's own fate does not matter
  connection.OnSetPTT(1);
  Run({{"granted after 1", Header(20005), {Format("OnReceivePTT", 1)}},
       {"refused after 1", Header(20009), {Format("OnReceivePTT", 0)}}});
  connection.OnSetPTT(0);
  Run({{"granted after 0", Header(20005), {Format("OnReceivePTT", 0)}},
       {"refused after 0", Header(20009), {Format("OnReceivePTT", 1)}}});
}

TEST_F(Received, AccountChatAndInvitations)
{
  testsupport::LogCapture log;
  Run({
      {"password changed", Header(1005), {Format("OnReceiveChangePw", 0)}},
      {"password change failed", Header(1009), {Format("OnReceiveChangePw", 2)}},
      {"alternate credentials: other pieces joined whole",
       Str(1055, "hostname=h;uname=u;passwd=p=q;realm=r;x", 1, 2),
       {Format("OnReceiveAltCredentials", 1055, "h", "u", "p=q", "realm=rx", 1, 2)}},
      {"no alternate credentials", Header(1057), {Format("OnReceiveAltCredentials", 1057, "", "", "", "", 1, 1)}},
      {"alternate credentials failed", Header(1059), {Format("OnReceiveAltCredentials", 1059, "", "", "", "", 1, 1)}},
      {"authenticated",
       Values(11000, {7, 0x0001000200030004ull}, {}),
       {Format("OnReceiveAuthentication", 7, 0x0001000200030004ull, 1, 1)}},
      {"a short authentication gives zeros", Values(11000, {7}, {}), {Format("OnReceiveAuthentication", 0, 0, 1, 1)}},
      {"forced disconnect", Str(16000, "reason=a;codec=G722;reason=b"), {Format("OnForceDisconnect", "b", "G722")}},
      {"preferences", Str(14002, "a=1;b=2"), {Format("OnReceivePreferences", "a=1;b=2")}},
      {"preferences failed", Header(14005), {Format("OnReceivePreferences", "")}},
      {"a text whose length runs past the message is cut to the bytes present",
       {0x36, 0xb2, 1, 1, 0, 0, 0, 50, 'a', 'b'},
       {Format("OnReceivePreferences", "ab")}},
      {"a message too short for its text length gives an empty text",
       {0x36, 0xb2, 1, 1, 0, 0},
       {Format("OnReceivePreferences", "")}},
      {"chat: the text runs to the end",
       Str(15500, "cid=7;uname=ann;TxtMessage=a;b=c", 1, 1),
       {Format("OnReceiveChatMsg", 7, "ann", "a;b=c", kReceivedPeer, 1, 1)},
       kReceivedPeer},
      {"typing",
       Str(15501, "cid=7;uname=ann;TxtMessage=@@__typing__@@"),
       {Format("OnReceiveChatMsg", 7, "ann", "@@__typing__@@", kReceivedPeer, 1, 1)},
       kReceivedPeer},
      {"chat starting with uname", Str(15500, "uname=ann;cid=7;TxtMessage=a"), {}, kReceivedPeer},
      {"chat without a user name field", Str(15500, "cid=7;name=ann;TxtMessage=a"), {}, kReceivedPeer},
      {"chat without a text", Str(15500, "cid=7;uname=ann"), {}, kReceivedPeer},
      {"forced invitation",
       Str(12012, "cid=12;uname=bob;"),
       {Format("OnReceiveInvite", 8, "bob", 12, kReceivedPeer, 1, 1)},
       kReceivedPeer},
      {"invitation",
       Str(12000, "uname=bob;cid=18446744073709551615;", 2, 3),
       {Format("OnReceiveInvite", 0, "bob", 18446744073709551615ull, kReceivedPeer, 2, 3)},
       kReceivedPeer},
      {"short invitation: defaults",
       Header(12005),
       {Format("OnReceiveInvite", 3, "", 0, kReceivedPeer, 1, 1)},
       kReceivedPeer},
  });
  EXPECT_EQ(log.Count("ERROR:Field 'cid' not found in Chat Message:uname=ann;cid=7;TxtMessage=a"), 1);
  EXPECT_EQ(log.Count("ERROR:Field 'uname' not found"), 1);
  EXPECT_EQ(log.Count("ERROR:Field 'TxtMessage' not found"), 1);
  EXPECT_EQ(log.Count("CXambDataConnection::HandleInvitation(CMD_CONF_INVITE_FORCED)"), 1);
}

TEST_F(Received, ChannelLists)
{
  testsupport::LogCapture log;
  constexpr uint32_t kAll = 0xFFFFFFFFu;
  Run({
      {"available channel",
       Component(22002, 5, "displayName=Line 1;status=1;direction=2;extraParam=x", "", 1, 2),
       {Format("OnReceiveAvailableChannel", 22002, 5, "Line 1", 1, "x", 1, 2)}},
      {"available channel defaults",
       Component(22002, 5, "", ""),
       {Format("OnReceiveAvailableChannel", 22002, 5, "", -1, "", 1, 1)}},
      {"no available channels", Header(22004), {Format("OnReceiveAvailableChannel", 22004, kAll, "", -1, "", 0, 0)}},
      {"available channels failed",
       Header(22006),
       {Format("OnReceiveAvailableChannel", 22006, kAll, "", -1, "", 0, 0)}},
      {"channel contact",
       Component(22012, 6, "displayName=D;keyname=K;permissions=3;status=1;cadd=0:0:0:9", ""),
       {Format("OnReceiveChannelContact", 22012, 6, "D", "K", 3, 1, 9, 1, 1)}},
      {"channel contact without cadd: address 1",
       Component(22012, 6, "displayName=D", ""),
       {Format("OnReceiveChannelContact", 22012, 6, "D", "", 0, -1, 1, 1, 1)}},
      {"channel contact to remove", Component(22012, 6, "displayName=D;remove", ""), {}},
      {"no channel contacts", Header(22014), {Format("OnReceiveChannelContact", 22014, kAll, "", "", 0, 0, 0, 0, 0)}},
      {"channel contacts failed",
       Header(22016),
       {Format("OnReceiveChannelContact", 22016, kAll, "", "", 0, 0, 0, 0, 0)}},
      {"configuration",
       Component(22022, 7,
                 "loginName=l;loginPassword=pw;displayName=D;keyname=K;direction=1;portIndex=2;autoConnect=1;"
                 "configParams=c;extraParam=e",
                 ""),
       {Format("OnReceiveChannelConfiguration", 22022, 7, "l", "pw", "D", "K", 1, 2, 1, 1, 1)}},
      {"configuration defaults",
       Component(22022, 7, "", ""),
       {Format("OnReceiveChannelConfiguration", 22022, 7, "", "", "", "", -1, -1, 0, 1, 1)}},
      {"no configurations",
       Header(22024),
       {Format("OnReceiveChannelConfiguration", 22024, kAll, "", "", "", "", 0, 0, 0, 0, 0)}},
      {"configurations failed",
       Header(22026),
       {Format("OnReceiveChannelConfiguration", 22026, kAll, "", "", "", "", 0, 0, 0, 0, 0)}},
      {"channel conference",
       Component(22032, 8, "confId=4294967297;displayName=C;permissions=2", "", 2, 2),
       {Format("OnReceiveChannelConference", 22032, 8, 4294967297ull, "C", 2, 2, 2)}},
      {"channel conference to remove", Component(22032, 8, "confId=1;remove", ""), {}},
      {"no channel conferences", Header(22034), {Format("OnReceiveChannelConference", 22034, kAll, 0, "", 0, 0, 0)}},
      {"channel conferences failed",
       Header(22036),
       {Format("OnReceiveChannelConference", 22036, kAll, 0, "", 0, 0, 0)}},
  });
  EXPECT_EQ(log.Count("WARNING: Recv Cmd to REMOVE channelContact, not yet implemented."), 1);
  EXPECT_EQ(log.Count("CMD_GET_CHANNEL_CONFERENCES_NONE"), 1);
}

TEST_F(Received, FramesTooShortNullAndUnknownIds)
{
  testsupport::LogCapture log(2);
  const std::vector<uint8_t> eighteen = Frame(Bytes(CKxMessage(21030)));
  const std::vector<uint8_t> exact(eighteen.begin(), eighteen.begin() + 18);
  connection.OnReceive(exact.data(), 18);
  EXPECT_EQ(endpoint.calls, std::vector<std::string>{Format("OnReceiveUpdateServerUp", "")});
  endpoint.Clear();

  connection.OnReceive(exact.data(), 17);
  connection.OnReceive(nullptr, 40);
  connection.OnReceive(exact.data(), -1);
  EXPECT_TRUE(endpoint.calls.empty());
  EXPECT_EQ(log.Count("frame of 17 bytes is shorter than two addresses and an id"), 1);

  Run({
      {"a reply to 22050", Header(22052), {Format("OnReceiveUnknownMessage", 22052, 4)}},
      {"an id between the invitations", Str(12001, "uname=b;cid=1;"), {Format("OnReceiveUnknownMessage", 12001, 23)}},
      {"id 0", Header(0), {Format("OnReceiveUnknownMessage", 0, 4)}},
  });
}

TEST_F(Received, EveryCutBeforeTheIdIsALoggedDropAtEveryTraceLevel)
{
  testsupport::LogCapture log;  // every level: the address line and the byte dump are written too
  const std::vector<uint8_t> whole =
      Frame(Str(15500, "cid=7;uname=ann;TxtMessage=hi"), kReceivedPeer, 0x7FFFFFFF00000000ull);
  for (size_t cut : {0, 1, 7, 8, 9, 15, 16, 17}) {
    SCOPED_TRACE(cut);
    // The cut frame in a block of exactly its size, so that a read past its
    // end shows under AddressSanitizer.
    const std::unique_ptr<uint8_t[]> block(new uint8_t[cut]);
    std::copy_n(whole.begin(), cut, block.get());
    connection.OnReceive(block.get(), int(cut));
    EXPECT_EQ(log.Count("frame of " + std::to_string(cut) + " bytes is shorter than two addresses and an id"), 1);
  }
  EXPECT_TRUE(endpoint.calls.empty());

  // The whole frame: the first address is the sender the handler gets.
  connection.OnReceive(whole.data(), int(whole.size()));
  EXPECT_EQ(endpoint.calls, std::vector<std::string>{Format("OnReceiveChatMsg", 7, "ann", "hi", kReceivedPeer, 1, 1)});
  EXPECT_EQ(log.Count("CXambDataConnection::OnReceive() from 1:2:3:5 to 7fff:ffff:0:0"), 1);
}

TEST_F(Received, CallbacksCarryTheCallNumberReadAnewAndTheOwnTokenOnceDetached)
{
  const std::vector<uint8_t> frame = Frame(Header(21030));
  connection.SetCallNumber(0x0042);
  connection.OnReceive(frame.data(), int(frame.size()));
  connection.Detach();
  connection.OnReceive(frame.data(), int(frame.size()));
  EXPECT_EQ(endpoint.tokens, (std::vector<uint32_t>{0x0042, kCallNumber}));
}
