// The trunk host data endpoint between the server-protocol connection and
// the IVP manager: received frames fed to a server-protocol connection made
// by the endpoint reach the manager's operation of the same meaning with the
// token and values unchanged; what the trunk host does not act on stops at
// the endpoint.
#include "../../ivp/host/tests/hostTestSupport.h"

#include <trunkhost/xamb/xambDataConnection.h>

#include <message/kxMessages.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

using hosttest::Line;
using hosttest::Record;
using Bytes = std::vector<uint8_t>;

// Token given to the connection under test. Expected manager calls start with it, so a lost or
// altered token shows up as a mismatch.
constexpr uint16_t kToken = 9;
// Differs from the default frame source, so when it turns up in an expected invite or chat line it
// can only have come from the frame header.
constexpr uint64_t kPeer = 0x0001000200030005ull;

// A manager that records the operations the endpoint calls.
class RecordingManager : public TrunkhostIvpManager {
 public:
  void OnDataConnected(uint16_t t) override { calls.Add(Line("OnDataConnected", t)); }
  void OnDataDisconnected(uint16_t t) override { calls.Add(Line("OnDataDisconnected", t)); }
  void OnReceiveContactGroup(uint16_t t, int m, uint32_t g, const PString& n, int s, int total) override
  {
    calls.Add(Line("ContactGroup", t, m, g, n, s, total));
  }
  void OnReceiveContact(uint16_t t, int m, uint32_t c, uint32_t g, const PString& text, int s, int total) override
  {
    calls.Add(Line("Contact", t, m, c, g, text, s, total));
  }
  void OnReceiveConferenceConfigUpdate(uint16_t t, uint64_t c, const PString& n, const PString& k, int p, int s,
                                       int total) override
  {
    calls.Add(Line("ConferenceConfig", t, c, n, k, p, s, total));
  }
  void OnReceiveConferenceLinkUpdate(uint16_t t, uint64_t a, uint64_t b, uint64_t i1, uint64_t i2, uint64_t i3) override
  {
    calls.Add(Line("ConferenceLink", t, a, b, i1, i2, i3));
  }
  void OnReceiveConferenceStatusUpdate(uint16_t t, uint64_t c, int p) override
  {
    calls.Add(Line("ConferenceStatus", t, c, p));
  }
  void OnReceiveConferenceCall(uint16_t t, uint64_t c, uint64_t p, uint32_t v) override
  {
    calls.Add(Line("ConferenceCall", t, c, p, v));
  }
  void OnReceiveConferenceRMK(uint16_t t, uint64_t c, uint64_t p) override
  {
    calls.Add(Line("ConferenceRMK", t, c, p));
  }
  void OnReceiveAuthentication(uint16_t t, uint64_t u, uint64_t a, int s, int total) override
  {
    calls.Add(Line("Authentication", t, u, a, s, total));
  }
  void OnReceiveConfParticipant(uint16_t t, int k, uint64_t c, uint64_t p, uint32_t st, const PString& n, int s,
                                int total) override
  {
    calls.Add(Line("ConfParticipant", t, k, c, p, st, n, s, total));
  }
  void OnReceiveStatusUpdate(uint16_t t, uint32_t u, uint32_t st, uint64_t a, int s, int total) override
  {
    calls.Add(Line("Status", t, u, st, a, s, total));
  }
  void OnReceiveInvite(uint16_t t, int c, const PString& n, uint64_t conf, uint64_t a, int s, int total) override
  {
    calls.Add(Line("Invite", t, c, n, conf, a, s, total));
  }
  void OnReceiveChatMsg(uint16_t t, uint32_t id, const PString& n, const PString& text, uint64_t a, int s,
                        int total) override
  {
    calls.Add(Line("Chat", t, id, n, text, a, s, total));
  }
  void OnReceiveUpdateServerUp(uint16_t t) override { calls.Add(Line("ServerUp", t)); }
  void OnReceiveUnknownMessage(uint16_t t, const CKxMessage& message) override
  {
    // Records the id and size instead of the content. The size counts the 4-byte message header:
    // one 32-bit value after it gives 4 + 4 = 8.
    calls.Add(Line("Unknown", t, message.GetId(), message.GetSize()));
  }

  // Calls in order of arrival. Tests compare the whole list, so an extra or repeated callback
  // fails just as a missing one does.
  Record calls;
};

// Appends the value high byte first, so 1 becomes seven zero bytes and then 01. The shift has to
// be signed: the loop ends when it drops from 0 to -8, which an unsigned counter could not show.
void Put64(Bytes& bytes, uint64_t value)
{
  for (int shift = 56; shift >= 0; shift -= 8)
    bytes.push_back(uint8_t(value >> shift));
}
// The 32-bit counterpart of Put64, in the same byte order: 5 becomes 00 00 00 05.
void Put32(Bytes& bytes, uint32_t value)
{
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes.push_back(uint8_t(value >> shift));
}

// Turns a message object into raw bytes and writes its place in a list into the header, seq at
// byte 2 and total at byte 3. Each is cut to one byte, so values above 255 would wrap.
Bytes Of(const CKxMessage& message, int seq = 1, int total = 1)
{
  const PBYTEArray& data = message.GetData();
  Bytes bytes(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + data.GetSize());
  // The header bytes exist only from a size of 4 up; a shorter message is returned as it is
  // instead of being written past its end.
  if (bytes.size() >= 4) {
    bytes[2] = uint8_t(seq);
    bytes[3] = uint8_t(total);
  }
  return bytes;
}
// Builds a binary message: the header of an empty message with this id, then the 64-bit values,
// then the 32-bit ones. The order is fixed, so a layout with a narrow value ahead of a wide one
// cannot be made here. For 9505 with one of each, the size is 4 + 8 + 4 = 16 bytes.
Bytes Values(uint16_t id, std::initializer_list<uint64_t> wide, std::initializer_list<uint32_t> narrow)
{
  Bytes bytes = Of(CKxMessage(id));
  for (uint64_t v : wide)
    Put64(bytes, v);
  for (uint32_t v : narrow)
    Put32(bytes, v);
  return bytes;
}
// Puts a 16-byte frame header before the message: the source address, then the number 1, both as
// 64-bit values. An 8-byte message thus becomes a 24-byte frame.
Bytes Frame(const Bytes& message, uint64_t source = 0x7FFFFFFF00000000ull)
{
  Bytes frame;
  Put64(frame, source);
  Put64(frame, 1);
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

// One received message and the manager calls it must cause; an empty calls list means that none
// may happen. name becomes part of the generated test's name, so it must be unique and hold only
// letters, digits and underscores. source comes last with a default, so a case sets it only when
// the sender's address matters.
struct CallbackCase {
  const char* name;
  Bytes message;
  std::vector<std::string> calls;
  uint64_t source = 0x7FFFFFFF00000000ull;
};

class DataEndpointCallbackTest : public testing::TestWithParam<CallbackCase> {
 protected:
  // Declared before the endpoint because members are built in order and destroyed in reverse: the
  // endpoint takes this object's address and is gone before the manager is.
  RecordingManager manager;
  trunkhost::TrunkhostIvpDataEndpoint endpoint{&manager};
};

TEST_P(DataEndpointCallbackTest, ReachesTheManagerOrStopsAtTheEndpoint)
{
  const CallbackCase& c = GetParam();
  // No call is needed, since the frame is handed straight to OnReceive. CreateConnection would
  // refuse the null, which is why the connection is constructed directly.
  IVPConnection* noCall = nullptr;
  // Owned by the test and not registered with AddConnection, so it is destroyed at the end of the
  // body, while the fixture's endpoint still exists.
  auto connection = std::make_unique<trunkhost::CXambDataConnection>(&endpoint, kToken, noCall);
  const Bytes frame = Frame(c.message, c.source);
  connection->OnReceive(frame.data(), int(frame.size()));
  EXPECT_EQ(manager.calls.Lines(), c.calls);
}

// Several cases pin down what the connection converts before the endpoint sees it. The conference
// text talk arrives as permission 3, and its name and keyname are taken out of the string.
// Participant type=2 arrives as 1, with an empty name and 0 for seq and total although the frame
// carries 1 and 1. Chat text keeps its semicolon: TxtMessage=a;b gives a;b, not a. The conference
// status case uses 0x100000001, which would become 1 if the id were cut to 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Messages, DataEndpointCallbackTest,
    testing::Values(CallbackCase{"ContactGroup",
                                 Of(CKxMsgComponent(6002, 3, "Friends", "x"), 1, 2),
                                 {Line("ContactGroup", kToken, 0, 3, "Friends", 1, 2)}},
                    CallbackCase{"Contact",
                                 Of(CKxMsgStr(7002, "id=7;uname=ann;cgid=3"), 2, 9),
                                 {Line("Contact", kToken, 0, 7, 3, "id=7;uname=ann;cgid=3", 2, 9)}},
                    CallbackCase{"Conference",
                                 Of(CKxMsgComponent(9002, 42, "name=Ops;keyname=OPS", "talk"), 3, 7),
                                 {Line("ConferenceConfig", kToken, 42, "Ops", "OPS", 3, 3, 7)}},
                    CallbackCase{"ConferenceLink",
                                 Values(9702, {1, 2, 3, 4, 5}, {}),
                                 {Line("ConferenceLink", kToken, 1, 2, 3, 4, 5)}},
                    CallbackCase{"ConferenceStatus",
                                 Values(9505, {0x100000001ull}, {3}),
                                 {Line("ConferenceStatus", kToken, 0x100000001ull, 3)}},
                    CallbackCase{"ConferenceCall",
                                 Of(CKxMsgStr(21011, "confid=6;participantId=3;status=1")),
                                 {Line("ConferenceCall", kToken, 6, 3, 1)}},
                    CallbackCase{"ConferenceRMK",
                                 Of(CKxMsgStr(21021, "confid=6;participantId=7")),
                                 {Line("ConferenceRMK", kToken, 6, 7)}},
                    CallbackCase{"Participant",
                                 Of(CKxMsgStr(9630, "type=2;confid=4;participantId=8;status=1")),
                                 {Line("ConfParticipant", kToken, 1, 4, 8, 1, "", 0, 0)}},
                    CallbackCase{"Status",
                                 Of(CKxMsgStr(8300, "cid=4;cadd=7fff:ffff:0:2;sid=3"), 1, 4),
                                 {Line("Status", kToken, 4, 3, 0x7FFFFFFF00000002ull, 1, 4)}},
                    CallbackCase{"Authentication",
                                 Values(11000, {7, 0x0001000200030004ull}, {}),
                                 {Line("Authentication", kToken, 7, 0x0001000200030004ull, 1, 1)}},
                    CallbackCase{"Invitation",
                                 Of(CKxMsgStr(12000, "uname=bob;cid=12;"), 2, 3),
                                 {Line("Invite", kToken, 0, "bob", 12, kPeer, 2, 3)},
                                 kPeer},
                    CallbackCase{"Chat",
                                 Of(CKxMsgStr(15500, "cid=7;uname=ann;TxtMessage=a;b")),
                                 {Line("Chat", kToken, 7, "ann", "a;b", kPeer, 1, 1)},
                                 kPeer},
                    CallbackCase{"ServerUp", Of(CKxMsgStr(21030, "x")), {Line("ServerUp", kToken)}},
                    CallbackCase{"UnknownMessage", Values(31000, {}, {5}), {Line("Unknown", kToken, 31000, 8)}},
                    // What the trunk host does not act on stops at the endpoint.
                    CallbackCase{"PartitionList", Of(CKxMsgComponent(2002, 1, "Main", "Main partition"), 1, 2), {}},
                    CallbackCase{"NoPartitions", Of(CKxMessage(2005)), {}},
                    CallbackCase{"PushToTalkAnswer", Of(CKxMessage(20005)), {}},
                    CallbackCase{"EmptyConferenceList", Of(CKxMessage(9005)), {}},
                    CallbackCase{"Preferences", Of(CKxMsgStr(14002, "a=1")), {}}),
    [](const testing::TestParamInfo<CallbackCase>& info) { return std::string(info.param.name); });

// Calls the endpoint directly with no connection registered for token 4, which shows that link
// reports do not depend on the endpoint knowing the token.
TEST(DataEndpointLinkTest, LinkUpAndDownReachTheManager)
{
  RecordingManager manager;
  trunkhost::TrunkhostIvpDataEndpoint endpoint(&manager);
  endpoint.OnConnected(4);
  endpoint.OnDisconnected(4);
  EXPECT_EQ(manager.calls.Lines(), (std::vector<std::string>{"OnDataConnected(4)", "OnDataDisconnected(4)"}));
}

// Covers both ways in: CreateConnection called directly with null user data, and OnEstablished
// given a null call.
TEST(DataEndpointLinkTest, AnEstablishedCallWithoutUserDataGetsNoConnection)
{
  RecordingManager manager;
  trunkhost::TrunkhostIvpDataEndpoint endpoint(&manager);
  EXPECT_EQ(endpoint.CreateConnection(7, nullptr), nullptr);
  EXPECT_FALSE(endpoint.HasConnection(7));
  endpoint.OnEstablished(nullptr);
  // Both tokens are checked, so neither the refused creation for 7 nor the null call may have left
  // an entry behind.
  EXPECT_FALSE(endpoint.HasConnection(0));
  EXPECT_FALSE(endpoint.HasConnection(7));
}

// The manager outlives the detach here, so a callback that still reached it would be recorded, and
// the empty list shows that the pointer is no longer used. One link callback and one receive
// callback stand for the two groups.
TEST(DataEndpointLinkTest, ADetachedEndpointDropsCallbacks)
{
  RecordingManager manager;
  trunkhost::TrunkhostIvpDataEndpoint endpoint(&manager);
  // Has to come before the callbacks, since they look the manager up at the time of the call.
  endpoint.DetachManager();
  endpoint.OnConnected(4);
  endpoint.OnReceiveUpdateServerUp(4);
  EXPECT_TRUE(manager.calls.Lines().empty());
}

}  // namespace
