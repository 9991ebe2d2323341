// Every message the server sends, as a byte fixture handed to the panel's
// data connection: the callback it reaches with its decoded arguments and
// the call token (the OPAL call's, which differs from the connection token
// the endpoint keys the connection by), or nothing for the messages that
// are dropped. The connection runs on a real IAX2 call on loopback.
#include <peers/loopbackCall.h>
#include <peers/xambServer.h>

#include <testsupport/recordingPanel.h>
#include <testsupport/soapPeers.h>

#include <xamb/xambProtocol.h>
#include <xamb/connection/xambdataconnection.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace xamb;
using paneltest::Format;
using paneltest::RecordingPanelEndpoint;

namespace {

using Call = peers::LoopbackCall<RecordingPanelEndpoint, peers::XambServer>;

// The four 16-bit groups are 1, 2, 3 and 5, the number that the text "1:2:3:5" decodes to in the
// contact rows. It differs from the destination that Run puts in each frame only in the last
// group, so a callback that reported the destination in place of the source would fail the
// comparison.
constexpr uint64_t kPeer = 0x0001000200030005ull;  // another panel: the source of invitations and chats
// Expected where an answer has no real value to report: as the channel id when a channel list is
// empty or failed, and as the state when a conference state change is refused.
constexpr uint32_t kAllBits = 0xFFFFFFFFu;

// Builds a message whose body is one text of key=value pieces. The sequence and total are set on
// top of it and come back as the last two arguments of most callbacks, so a row passes them only
// when it checks something other than 1 of 1.
PBYTEArray Str(WORD id, const char* text, int seq = 1, int total = 1)
{
  return peers::InList(CKxMsgStr(id, text), seq, total);
}
// Builds a list entry: a number followed by two strings. The truncated entries written out with
// DispatchRaw show the layout: after the four header bytes come four bytes of number, most
// significant first, then a length byte ahead of the characters.
PBYTEArray Component(WORD id, uint32_t number, const char* name, const char* value, int seq = 1, int total = 1)
{
  return peers::InList(CKxMsgComponent(id, number, name, value), seq, total);
}
// Gives the four header bytes with no body, which is all that the "none", "failed" and "OK"
// answers need. The same header sent under a list id is an entry that cannot be read, or one whose
// fields take their defaults, depending on the handler.
PBYTEArray Header(WORD id)
{
  return CKxMessage(id).GetData();
}
// Writes a message byte by byte, for the truncated ones that the message classes would not build.
// The first two bytes are the id, high byte first: 0x07, 0xd2 is 2002. The next two are the
// sequence and the total.
PBYTEArray DispatchRaw(std::initializer_list<BYTE> bytes)
{
  // The array gets its full size here, so the loop below writes each byte inside its bounds.
  PBYTEArray a(PINDEX(bytes.size()));
  PINDEX i = 0;
  for (BYTE b : bytes)
    a[i++] = b;
  return a;
}

// Gives each test a started call of its own, so neither recorded callbacks nor connection state
// pass from one test to the next. Within one test the rows share the connection, and what an
// earlier row changed in it stays for the later ones.
struct Received : ::testing::Test {
  // A fatal failure in here makes GoogleTest skip the test body, so the tests can rely on a
  // started call and an empty recorder.
  void SetUp() override
  {
    // Set before the call starts, so that no answer from the server peer can mix its callbacks
    // with those of the messages the tests hand in.
    call.peer->data.SetAnswering(false);
    ASSERT_TRUE(call.Start()) << call.Describe();
    // The connection reports itself through a callback of its own. Clearing without waiting for it
    // would leave a race: it could arrive after the Clear and be counted with the first message of
    // the test.
    ASSERT_TRUE(call.panel->data.WaitForCount(1));  // OnConnected
    call.panel->data.Clear();
  }

  // One row of a table: the message, and the callbacks it must cause, in order and in full. An
  // empty list states that the message must cause none.
  struct Case {
    const char* what;
    PBYTEArray message;
    std::vector<std::string> callbacks;
    // Most rows come from the server and leave this out. Invitations and chats set it, because
    // their callbacks pass the source address on to the panel.
    uint64_t source = kServerAddress;
  };
  // Hands each message straight to OnReceive on the test's own thread and compares as soon as it
  // returns, so callbacks have to be made inside that call. A handler that deferred its callback
  // to another thread would fail here. A failed ASSERT leaves only this function; the checks that
  // follow Run in the test still execute.
  void Run(const std::vector<Case>& cases)
  {
    auto& panel = call.panel->data;
    // The smart pointer keeps the connection from being deleted while the rows run.
    PSafePtr<CDataConnection> connection = call.PanelConnection();
    ASSERT_NE(connection, nullptr);
    // Without this difference the token comparison in the loop would prove nothing, since a
    // callback given the connection's token would pass as well.
    ASSERT_NE(call.callToken, connection->GetToken());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Cleared for each row, so the comparison sees the callbacks of this message alone.
      panel.Clear();
      // The frame puts the source and destination addresses ahead of the message. The destination
      // has no part in the expected callbacks: the header-only test passes 1 here and its messages
      // are handled just the same.
      const PBYTEArray frame = peers::Frame(c.message, c.source, 0x0001000200030004ull);
      connection->OnReceive(static_cast<const BYTE*>(frame), int(frame.GetSize()));
      // Compares whole lists, so an extra, absent or reordered callback fails as much as a wrong
      // argument does.
      EXPECT_EQ(panel.Texts(), c.callbacks);
      // Checks the token of each callback by itself, because the texts compared above do not
      // contain it.
      for (const auto& recorded : panel.Calls())
        EXPECT_EQ(recorded.token, std::string(call.callToken.View())) << recorded.text;
    }
  }

  // Built and torn down with the fixture, which GoogleTest creates anew for each test.
  Call call;
};

}  // namespace

// Pairs callbacks with log counts, since several of these messages cause no callback and their log
// line is the only sign of which path they took.
TEST_F(Received, AuthenticationForcedDisconnectionAndErrors)
{
  // Opened before Run and kept to the end, so each count below is a total over all the rows and
  // the two short frames after them.
  testsupport::LogCapture log(2 | 4);
  // The short authentication holds 4 header bytes, 8 bytes of user id and 7 bytes of address: 19,
  // one less than the 20 it needs. The texts are split at ';' and unknown keys and empty pieces
  // are passed over, so "x=1;;" still causes the callback, with both values empty. The empty
  // message makes a frame of nothing but the 16 address bytes; it passes the address check and
  // goes on to dispatch as id 0.
  Run({
      {"authenticated",
       peers::Msg2x8(CMD_AUTHENTICATED, 7, 0x0001000200030004ull),
       {Format("OnReceiveAuthentication", 7, 0x0001000200030004ull, 1, 1)}},
      {"authentication of 19 bytes is dropped",
       DispatchRaw({0x2a, 0xf8, 1, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 1, 0, 2, 0, 3, 0}),
       {}},
      {"forced disconnection",
       Str(CMD_FORCE_DISCONNECT, "reason=switch_location"),
       {Format("OnReceiveForceDisconnect", "switch_location", "")}},
      {"a key given twice takes its last value",
       Str(CMD_FORCE_DISCONNECT, "reason=a;codec=G722;reason=codec_change"),
       {Format("OnReceiveForceDisconnect", "codec_change", "G722")}},
      {"neither key", Str(CMD_FORCE_DISCONNECT, "x=1;;"), {Format("OnReceiveForceDisconnect", "", "")}},
      {"an error report changes nothing", Header(CMD_ERROR_5), {}},
      {"an id between the invitations is unknown", Str(12001, "uname=bob;cid=1;"), {}},
      {"an empty message has id 0", PBYTEArray(), {}},
  });
  // Logged as the panel reports them; the authentication logs its values in decimal.
  EXPECT_EQ(log.Count("HandleAuthenticated(): id:7,uIVPAddress:281483566841860,seq:1/1"), 1);
  // Belongs to the 19-byte row. The full authentication must not log it, hence exactly one.
  EXPECT_EQ(log.Count("is too short for the user id and the address, dropped"), 1);
  // The error row expects no callback, just like an unknown id, so this line is what shows that it
  // reached its handler.
  EXPECT_EQ(log.Count("CXambDataConnection::HandleError"), 1);
  EXPECT_EQ(log.Count("unknown message Id:12001"), 1);
  // Comes from the empty message, not from the short frames below, which are turned away before an
  // id is read.
  EXPECT_EQ(log.Count("unknown message Id:0"), 1);

  // A frame without both addresses is logged and dropped.
  PSafePtr<CDataConnection> connection = call.PanelConnection();
  // One byte less than two 8-byte addresses, the longest frame that still has to be dropped for
  // its length.
  const BYTE fifteen[15] = {};
  connection->OnReceive(fifteen, 15);
  // A null pointer with length 0 must pass through without a callback. The count of the next check
  // stays at one because that text names 15 bytes.
  connection->OnReceive(nullptr, 0);
  EXPECT_EQ(log.Count("frame of 15 bytes is shorter than its two addresses"), 1);
  // The last row of Run cleared the recorder and caused no callback, so a zero here speaks for the
  // two short frames.
  EXPECT_EQ(call.panel->data.Count(), 0u);
}

// In a conference entry the word in the second string sets the permission: "listen" gives 0,
// "monitor" 1, "talk-monitor" 2 and "talk" 3. So permissions=3 with "monitor" reports 1. An empty
// or failed conference list is reported by its message id, 9005 or 9009, whereas partitions and
// roles use -1 and -2. A refused role join also reports -1, so from the callback alone it looks
// the same as an empty role list.
TEST_F(Received, PartitionsRolesConferencesAndInvitations)
{
  // The truncated entries each break at another place: the partition announces 9 characters and
  // holds 2, the role ends inside its number, and the conference announces 5 characters and holds
  // none. Participants arrive as numbers or as text and share one callback. An update passes 0, 0
  // for sequence and total, even when it was sent as 2 of 2, which marks it as no part of a list;
  // a list entry sent as 5 of 3 is raised to 5 of 5. The conference id 4294967296 is 2 to the
  // power 32, so cutting ids to 32 bits would turn it into 0.
  Run({
      {"partition",
       Component(CMD_PARTITION_LIST, 1, "Main", "Main partition", 1, 2),
       {Format("OnReceivePartition", 1, "Main", "Main partition", 1, 2)}},
      {"a partition entry that cannot be read is dropped",
       DispatchRaw({0x07, 0xd2, 1, 1, 0, 0, 0, 1, 9, 'M', 'a'}),
       {}},
      {"no partitions", Header(CMD_GET_PARTITIONS_NONE), {Format("OnReceivePartition", -1)}},
      {"partitions failed", Header(CMD_GET_PARTITIONS_FAILED), {Format("OnReceivePartition", -2)}},
      {"joined a partition", Header(CMD_JOIN_PARTITION_OK), {}},
      {"partition refused", Header(CMD_JOIN_PARTITION_FAILED), {}},
      {"role",
       Component(CMD_ROLE_LIST, 11, "Operator", "Console", 2, 2),
       {Format("OnReceiveRole", 11, "Operator", "Console", 2, 2)}},
      {"a role entry that cannot be read is dropped", DispatchRaw({0x0b, 0xba, 1, 1, 0, 0}), {}},
      {"no roles", Header(CMD_GET_ROLES_NONE), {Format("OnReceiveRole", -1)}},
      {"roles failed", Header(CMD_GET_ROLES_FAILED), {Format("OnReceiveRole", -2)}},
      {"joined a role", Header(CMD_JOIN_ROLE_OK), {Format("OnReceiveRole", 1)}},
      {"role refused", Header(CMD_JOIN_ROLE_FAILED), {Format("OnReceiveRole", -1)}},
      {"conference",
       Component(CMD_CONF_LIST, 42, "name=A;keyname=K;ifb=1;permissions=2;desc=D", "talk"),
       {Format("OnReceiveConf", 42, "A", "K", 1, 3, 1, 1)}},
      {"an empty name stays a piece of its own",
       Component(CMD_CONF_LIST, 43, "name=;keyname=K", "listen", 1, 3),
       {Format("OnReceiveConf", 43, "", "K", 0, 0, 1, 3)}},
      {"the permission word wins",
       Component(CMD_CONF_LIST, 44, "permissions=3", "monitor"),
       {Format("OnReceiveConf", 44, "", "", 0, 1, 1, 1)}},
      {"talk-monitor",
       Component(CMD_CONF_LIST, 45, "permissions=0", "talk-monitor"),
       {Format("OnReceiveConf", 45, "", "", 0, 2, 1, 1)}},
      {"a conference entry that cannot be read is dropped", DispatchRaw({0x23, 0x2a, 1, 1, 0, 0, 0, 42, 5}), {}},
      {"no conferences", Header(CMD_GET_CONFS_NONE), {Format("OnReceiveConf", 9005)}},
      {"conferences failed", Header(CMD_GET_CONFS_FAILED), {Format("OnReceiveConf", 9009)}},
      {"state echo", CKxMsg8_4(CMD_UPDATE_CONF_STATUS_OK, 42, 2).GetData(), {Format("OnReceiveConfUpdate", 42, 2)}},
      {"state refused",
       CKxMsg8_4(CMD_UPDATE_CONF_STATUS_FAILED, 42, 0).GetData(),
       {Format("OnReceiveConfUpdate", 42, kAllBits)}},
      {"user participant of a list",
       peers::Msg8_4_4(CMD_CONF_USER_PARTICIPANTS_LIST_2_0, 42, 3, 8, 2, 3),
       {Format("OnReceiveConfParticipant", 0, 42, 8, 3, "", 2, 3)}},
      {"user participant update: no list",
       peers::Msg8_4_4(CMD_CONF_USER_PARTICIPANTS_UPDATE_2_0, 42, 1, 8, 2, 3),
       {Format("OnReceiveConfParticipant", 0, 42, 8, 1, "", 0, 0)}},
      {"a participant's total rises to its sequence",
       Str(CMD_CONF_PARTICIPANT_LIST, "confid=42;participantId=9;displayname=Ann;status=1", 5, 3),
       {Format("OnReceiveConfParticipant", 0, 42, 9, 1, "Ann", 5, 5)}},
      {"a participant of another type",
       Str(CMD_CONF_PARTICIPANT_LIST, "confid=4294967296;type=2;participantId=9", 1, 2),
       {Format("OnReceiveConfParticipant", 1, 4294967296ull, 9, 0, "", 1, 2)}},
      {"participant update: no list",
       Str(CMD_UPDATE_CONF_PARTICIPANT, "confid=42;participantId=9;status=2", 2, 2),
       {Format("OnReceiveConfParticipant", 0, 42, 9, 2, "", 0, 0)}},
      {"invitation",
       Str(CMD_CONF_INVITE, "uname=bob;cid=42;"),
       {Format("OnReceiveInvite", 0, "bob", 42, kPeer, 1, 1)},
       kPeer},
      {"reject",
       Str(CMD_CONF_REJECT, "uname=bob;cid=42;"),
       {Format("OnReceiveInvite", 3, "bob", 42, kPeer, 1, 1)},
       kPeer},
      {"timed out", Str(CMD_CONF_TIMED_OUT, "cid=42"), {Format("OnReceiveInvite", 5, "", 42, kPeer, 1, 1)}, kPeer},
      {"forced", Str(CMD_CONF_INVITE_FORCED, "uname=al"), {Format("OnReceiveInvite", 8, "al", 0, kPeer, 1, 1)}, kPeer},
  });
  // A join of a partition asks for the roles by itself.
  peers::PanelRequest roles;
  // The request crosses the loopback call to the peer, so it has to be waited for; unlike the
  // callbacks, it need not be there when OnReceive returns.
  ASSERT_TRUE(call.peer->data.WaitForRequest(CMD_GET_ROLES, &roles));
  // Sixteen bytes of addresses, then 0b b8, which is id 3000, sequence 1 of 1, and a four-byte
  // zero: 24 bytes in all.
  EXPECT_EQ(roles.Hex(), "00 00 00 00 00 00 00 01 7f ff ff ff 00 00 00 00 0b b8 01 01 00 00 00 00");
  // The other rows, among them the refused partition and the joined role, must not send a request
  // of their own.
  EXPECT_EQ(call.peer->data.RequestCount(), 1u);
}

// OnReceiveResponse names the operation by its first argument: 1 for adding a group, 4 for adding
// a contact, 7 for a search and 8 for the own status. The second is 0 for success and 2 for
// failure. A search that found nothing and one that failed both give 7, 2, so the panel cannot
// tell them apart.
TEST_F(Received, ContactsGroupsStatusChatAndAccount)
{
  // What "1:2:3:5" decodes to: each number fills 16 bits, the first one the highest.
  const uint64_t kAnn = 0x0001000200030005ull;
  // A contact without status and ivp reports 1 for both, while its whole text is passed on
  // unchanged. Version-2 status codes go through a table: 16 becomes 6 and 0 becomes 1, but 99 has
  // no entry and stays 99. Alternate credentials gather unknown pieces without a separator, so
  // "x=1;y=2" arrives as "x=1y=2". A chat must begin with cid, and all that follows "TxtMessage="
  // is the message, which is why "a;b=c" survives whole.
  Run({
      {"group",
       Component(CMD_CONTACT_GROUP_LIST, 5, "Crew", "Studio crew", 1, 2),
       {Format("OnReceiveContactGroup", 0, 5, "Crew", 1, 2)}},
      {"a group entry that cannot be read is dropped", DispatchRaw({0x17, 0x72, 1, 1, 0, 0, 0, 5, 2, 'C'}), {}},
      {"no groups", Header(CMD_GET_CONTACT_GROUPS_NONE), {Format("OnReceiveContactGroup", -1)}},
      {"groups failed", Header(CMD_GET_CONTACT_GROUPS_FAILED), {Format("OnReceiveContactGroup", -2)}},
      {"adding a group failed", Header(CMD_ADD_CONTACT_GROUP_FAILED), {Format("OnReceiveResponse", 1, 2)}},
      {"group deleted",
       CKxMsg1x4(CMD_DEL_CONTACT_GROUP_OK, 9).GetData(),
       {Format("OnReceiveContactGroup", 1, 9, "", 1, 1)}},
      {"a received 6025 is unknown", CKxMsg1x4(CMD_DEL_CONTACT_GROUP, 9).GetData(), {}},
      {"contact with defaults",
       Str(CMD_CONTACT_LIST, "id=3;uname=ann;cgid=2", 1, 4),
       {Format("OnReceiveContact", 0, 3, 2, 1, 1, "id=3;uname=ann;cgid=2", 1, 4)}},
      {"contact",
       Str(CMD_CONTACT_LIST, "id=8;uname=ann;keyname=A;cgid=5;ivp=1:2:3:5;status=4;mode=0"),
       {Format("OnReceiveContact", 0, 8, 5, 4, kAnn, "id=8;uname=ann;keyname=A;cgid=5;ivp=1:2:3:5;status=4;mode=0", 1,
               1)}},
      {"a contact too short for its text reports the defaults",
       DispatchRaw({0x1b, 0x5a, 1, 1, 0, 0}),
       {Format("OnReceiveContact", 0, 0, 0, 1, 1, "", 1, 1)}},
      {"no contacts", Header(CMD_GET_CONTACTS_NONE), {Format("OnReceiveContact", -1)}},
      {"contacts failed", Header(CMD_GET_CONTACTS_FAILED), {Format("OnReceiveContact", -2)}},
      {"contact deleted",
       CKxMsg1x4(CMD_DEL_CONTACT_OK, 8).GetData(),
       {Format("OnReceiveContact", 1, 8, 0, 0, 0, "", 1, 1)}},
      {"adding a contact failed", Header(CMD_ADD_CONTACT_FAILED), {Format("OnReceiveResponse", 4, 2)}},
      {"a received 7020 is unknown", CKxMsg1x4(CMD_DEL_CONTACT, 8).GetData(), {}},
      {"found",
       Str(CMD_CONTACT_FOUND, "id=8;uname=ann"),
       {Format("OnReceiveContactFound", 8, "ann", "id=8;uname=ann", 1, 1)}},
      {"nothing found", Header(CMD_FIND_CONTACTS_NONE), {Format("OnReceiveResponse", 7, 2)}},
      {"search failed", Header(CMD_FIND_CONTACTS_FAILED), {Format("OnReceiveResponse", 7, 2)}},
      {"own status taken", Header(CMD_UPDATE_USER_STATUS_OK), {Format("OnReceiveResponse", 8, 0)}},
      {"own status refused", Header(CMD_UPDATE_USER_STATUS_FAILED), {Format("OnReceiveResponse", 8, 2)}},
      {"status of a user",
       Str(CMD_USER_STATUS_UPDATE, "id=8;ivp=1:2:3:5;status=4;talking=1", 3, 9),
       {Format("OnReceiveStatusUpdate", 8, 4, kAnn, 1, 3, 9)}},
      {"status of a channel",
       Str(CMD_USER_STATUS_UPDATE, "type=2;id=300;status=1;master_id=7;master_dname=op;num_inputs=2;num_outputs=1"),
       {Format("OnReceiveChannelStatusUpdate", 300, 1, 1, 7, "op", 2, 1, 1, 1)}},
      {"status of another client type", Str(CMD_USER_STATUS_UPDATE, "type=3;id=9"), {}},
      {"version-2 status maps the code",
       Str(CMD_USER_STATUS_2_0, "cid=7;sid=16"),
       {Format("OnReceiveStatusUpdate", 7, 6, 1, 0, 1, 1)}},
      {"a code not in the table passes",
       Str(CMD_USER_STATUS_2_0, "cid=7;cadd=1:2:3:5;sid=99"),
       {Format("OnReceiveStatusUpdate", 7, 99, kAnn, 0, 1, 1)}},
      {"code 0 is offline",
       Str(CMD_USER_STATUS_2_0, "cid=7;sid=0"),
       {Format("OnReceiveStatusUpdate", 7, 1, 1, 0, 1, 1)}},
      {"IC mode", Str(CMD_CONTACT_IC_MODE, "cid=8;mid=2"), {Format("OnReceiveContactICMode", 8, 2, 1, 1)}},
      {"IC mode, second id", Str(CMD_CONTACT_IC_MODE_2, "cid=8;mid=1"), {Format("OnReceiveContactICMode", 8, 1, 1, 1)}},
      {"IFB mode", Str(CMD_CONTACT_IFB_MODE, "cid=8;ifb=1"), {Format("OnReceiveContactIFBMode", 8, 1, 1, 1)}},
      {"preferences",
       Str(CMD_PREFERENCES, "volume=50;theme=dark"),
       {Format("OnReceivePreferences", "volume=50;theme=dark")}},
      {"preferences failed", Header(CMD_GET_PREFERENCES_FAILED), {Format("OnReceivePreferences", "")}},
      {"password changed", Header(CMD_CHANGE_PASSWORD_OK), {Format("OnReceiveChangePw", 0)}},
      {"password not changed", Header(CMD_CHANGE_PASSWORD_FAILED), {Format("OnReceiveChangePw", 2)}},
      {"alternate credentials",
       Str(CMD_GET_ALTCREDENTIALS_OK, "hostname=h;uname=u;passwd=p;x=1;y=2"),
       {Format("OnReceiveAltCredentials", 1055, "h", "u", "p", "x=1y=2", 1, 1)}},
      {"no alternate credentials",
       Header(CMD_GET_ALTCREDENTIALS_NO_AUTH),
       {Format("OnReceiveAltCredentials", 1057, "", "", "", "", 1, 1)}},
      {"alternate credentials failed",
       Header(CMD_GET_ALTCREDENTIALS_FAILED),
       {Format("OnReceiveAltCredentials", 1059, "", "", "", "", 1, 1)}},
      {"extension dialled", Header(CMD_DIAL_EXTENSION_OK), {Format("OnReceiveDialExtensionResponse", 1)}},
      {"extension failed", Header(CMD_DIAL_EXTENSION_FAILED), {Format("OnReceiveDialExtensionResponse", -1)}},
      {"chat with ';' and '=' in its message",
       Str(CMD_CHAT_MESSAGE, "cid=5;uname=bob;TxtMessage=a;b=c"),
       {Format("OnReceiveChatMsg", 5, "bob", "a;b=c", kPeer, 1, 1)},
       kPeer},
      {"typing",
       Str(CMD_CHAT_TYPING, "cid=5;uname=bob;TxtMessage=@@__typing__@@"),
       {Format("OnReceiveChatMsg", 5, "bob", "@@__typing__@@", kPeer, 1, 1)},
       kPeer},
      {"chat without cid first", Str(CMD_CHAT_MESSAGE, "uname=bob;cid=5;TxtMessage=x"), {}, kPeer},
      {"chat without a message", Str(CMD_CHAT_MESSAGE, "cid=5;uname=bob"), {}, kPeer},
  });
}

// The channel callbacks take the message id as their first argument, so one callback serves the
// entries, the empty list and the failure. A receiver has to look at that id before it uses the
// rest, because the last two carry filler values in the other arguments.
TEST_F(Received, Channels)
{
  // Needed for the removal warning checked at the end, which the callbacks do not show.
  testsupport::LogCapture log(4);
  // An empty value must not swallow the piece after it: "loginPassword=;displayName=D" gives an
  // empty password and the name D. Absent keys have defaults: a configuration without portIndex or
  // direction reports -1 for them, and without autoConnect 0. A deletion that carries one number
  // instead of two reports -1 for both, not the 3 that it does hold. A "remove" piece leaves the
  // callback as it would be without it, for channel contacts and channel conferences alike.
  Run({
      {"available channel: an empty value stays empty",
       Component(CMD_AVAILABLE_CHANNEL_LIST, 300, "displayName=;direction=2;status=1;extraParam=x", "in", 1, 2),
       {Format("OnReceiveAvailableChannel", 22002, 300, "", 1, 0, "", "x", 1, 2)}},
      {"a piece that is no key is skipped alone",
       Component(CMD_AVAILABLE_CHANNEL_LIST, 301, "foo;displayName=x;master_id=7;master_dname=op", ""),
       {Format("OnReceiveAvailableChannel", 22002, 301, "x", 0, 7, "op", "", 1, 1)}},
      {"an available channel that cannot be read reports the defaults",
       DispatchRaw({0x55, 0xf2, 1, 1}),
       {Format("OnReceiveAvailableChannel", 22002, 0, "", 0, 0, "", "", 1, 1)}},
      {"no available channels",
       Header(CMD_GET_AVAILABLE_CHANNELS_NONE),
       {Format("OnReceiveAvailableChannel", 22004, kAllBits, "", -1, 1, "", "", 0, 0)}},
      {"available channels failed",
       Header(CMD_GET_AVAILABLE_CHANNELS_FAILED),
       {Format("OnReceiveAvailableChannel", 22006, kAllBits, "", -1, 1, "", "", 0, 0)}},
      {"channel contact to remove",
       Component(CMD_CHANNEL_CONTACT_LIST, 301,
                 "displayName=Cam;keyname=C1;permissions=2;status=1;cadd=1:2:3:6;master_id=7;master_dname=op;"
                 "num_inputs=1;num_outputs=2;remove",
                 "d"),
       {Format("OnReceiveChannelContact", 22012, 301, "Cam", "C1", 2, 1, 0x0001000200030006ull, 7, "op", 1, 2, 1, 1)}},
      {"no channel contacts",
       Header(CMD_GET_CHANNEL_CONTACTS_NONE),
       {Format("OnReceiveChannelContact", 22014, kAllBits, "", "", 0, 0, 0, 0, "", 0, 0, 0, 0)}},
      {"channel contacts failed",
       Header(CMD_GET_CHANNEL_CONTACTS_FAILED),
       {Format("OnReceiveChannelContact", 22016, kAllBits, "", "", 0, 0, 0, 0, "", 0, 0, 0, 0)}},
      {"configuration without a port index",
       Component(CMD_CHANNEL_CONFIGURATION_LIST, 300, "loginName=line1;loginPassword=pw;direction=2;autoConnect=1", ""),
       {Format("OnReceiveChannelConfiguration", 22022, 300, "line1", "pw", "", "", 2, -1, 1, 1, 1)}},
      {"an empty password stays empty and the next key is read",
       Component(CMD_CHANNEL_CONFIGURATION_LIST, 300, "loginName=l;loginPassword=;displayName=D;keyname=K;portIndex=0",
                 ""),
       {Format("OnReceiveChannelConfiguration", 22022, 300, "l", "", "D", "K", -1, 0, 0, 1, 1)}},
      {"no configurations",
       Header(CMD_GET_CHANNEL_CONFIGURATIONS_NONE),
       {Format("OnReceiveChannelConfiguration", 22024, kAllBits, "", "", "", "", 0, 0, 0, 0, 0)}},
      {"configurations failed",
       Header(CMD_CHANNEL_CONFIGURATIONS_FAILED),
       {Format("OnReceiveChannelConfiguration", 22026, kAllBits, "", "", "", "", 0, 0, 0, 0, 0)}},
      {"channel deleted",
       CKxMsg2x4(CMD_DEL_CHANNEL_FROM_CONFIGURATION_OK, 3, 1).GetData(),
       {Format("OnReceiveChannelConfigurationDeleted", 3, 1)}},
      {"channel deleted, too short",
       CKxMsg1x4(CMD_DEL_CHANNEL_FROM_CONFIGURATION_OK, 3).GetData(),
       {Format("OnReceiveChannelConfigurationDeleted", -1, -1)}},
      {"channel conference",
       Component(CMD_CHANNEL_CONFERENCE_LIST, 300, "confId=4294967296;displayName=Ch;permissions=1;remove", "", 2, 2),
       {Format("OnReceiveChannelConference", 22032, 300, 4294967296ull, "Ch", 1, 2, 2)}},
      {"no channel conferences",
       Header(CMD_GET_CHANNEL_CONFERENCES_NONE),
       {Format("OnReceiveChannelConference", 22034, kAllBits, 0, "", 0, 0, 0)}},
      {"channel conferences failed",
       Header(CMD_GET_CHANNEL_CONFERENCES_FAILED),
       {Format("OnReceiveChannelConference", 22036, kAllBits, 0, "", 0, 0, 0)}},
  });
  // Only the channel contact row logs this. The conference row that also carries "remove" must not
  // add to the count.
  EXPECT_EQ(log.Count("WARNING: Recv Cmd to REMOVE channelContact"), 1);
}

// Every message id, sent as a header alone (sequence 1 of 1) from the
// server: the callback it reaches, or, where it reaches none, a log line of
// the handler it reaches or the log line of an unknown id.
TEST_F(Received, EveryIdAsAHeaderAloneReachesItsHandler)
{
  // What one id must lead to. A row fills in the callback, the log line or both; with neither it
  // would check no more than that no callback came and that the id was not unknown.
  struct Outcome {
    WORD id;
    std::string callback;  // empty: none
    std::string logged;  // a line of the handler, or of the unknown id; empty: only the callback is checked
  };
  // The id is part of the text in decimal, so a line logged for another id does not match.
  const auto unknown = [](WORD id) { return Outcome{id, "", "unknown message Id:" + std::to_string(id)}; };
  // All invitation messages share one callback and differ in the command number. A header has no
  // text, so the name is empty and the conference id 0.
  const auto invitation = [&](WORD id, int command) {
    return Outcome{id, Format("OnReceiveInvite", command, "", 0, kServerAddress, 1, 1), ""};
  };
  // With no body to read, a handler either drops the message with a log line, as for partitions,
  // roles, groups and conferences, or reports its defaults, as for contacts and channels. Ids
  // 6025, 7020 and 7022 do reach a handler and are refused there, with wording that differs from
  // the line for an unknown id. A new message id needs a row here, since the list is kept by hand.
  const std::vector<Outcome> outcomes = {
      unknown(0),
      unknown(CMD_CHANGE_PASSWORD),
      {CMD_CHANGE_PASSWORD_OK, Format("OnReceiveChangePw", 0), ""},
      {CMD_CHANGE_PASSWORD_FAILED, Format("OnReceiveChangePw", 2), ""},
      unknown(CMD_GET_ALTCREDENTIALS),
      {CMD_GET_ALTCREDENTIALS_OK, Format("OnReceiveAltCredentials", 1055, "", "", "", "", 1, 1), ""},
      {CMD_GET_ALTCREDENTIALS_NO_AUTH, Format("OnReceiveAltCredentials", 1057, "", "", "", "", 1, 1), ""},
      {CMD_GET_ALTCREDENTIALS_FAILED, Format("OnReceiveAltCredentials", 1059, "", "", "", "", 1, 1), ""},
      unknown(2000),
      {CMD_PARTITION_LIST, "", "HandlePartitions: entry 2002 of 4 bytes cannot be read, dropped"},
      {CMD_GET_PARTITIONS_NONE, Format("OnReceivePartition", -1), ""},
      {CMD_GET_PARTITIONS_FAILED, Format("OnReceivePartition", -2), ""},
      unknown(CMD_JOIN_PARTITION),
      {CMD_JOIN_PARTITION_OK, "", "[DCOM][XDC] Join Partition OK"},
      {CMD_JOIN_PARTITION_FAILED, "", "[DCOM][XDC] ERROR:JOIN Partition FAILED"},
      unknown(CMD_GET_ROLES),
      {CMD_ROLE_LIST, "", "HandleRole: entry 3002 of 4 bytes cannot be read, dropped"},
      {CMD_GET_ROLES_NONE, Format("OnReceiveRole", -1), ""},
      {CMD_GET_ROLES_FAILED, Format("OnReceiveRole", -2), ""},
      unknown(CMD_JOIN_ROLE),
      {CMD_JOIN_ROLE_OK, Format("OnReceiveRole", 1), ""},
      {CMD_JOIN_ROLE_FAILED, Format("OnReceiveRole", -1), ""},
      {CMD_ERROR, "", "CXambDataConnection::HandleError"},
      {CMD_ERROR_5, "", "CXambDataConnection::HandleError"},
      {CMD_ERROR_9, "", "CXambDataConnection::HandleError"},
      unknown(CMD_DIAL_EXTENSION),
      {CMD_DIAL_EXTENSION_OK, Format("OnReceiveDialExtensionResponse", 1), ""},
      {CMD_DIAL_EXTENSION_FAILED, Format("OnReceiveDialExtensionResponse", -1), ""},
      unknown(CMD_GET_CONTACT_GROUPS),
      {CMD_CONTACT_GROUP_LIST, "", "HandleReceiveContactGroup: entry 6002 of 4 bytes cannot be read, dropped"},
      {CMD_GET_CONTACT_GROUPS_NONE, Format("OnReceiveContactGroup", -1), ""},
      {CMD_GET_CONTACT_GROUPS_FAILED, Format("OnReceiveContactGroup", -2), ""},
      unknown(CMD_ADD_CONTACT_GROUP),
      {CMD_ADD_CONTACT_GROUP_FAILED, Format("OnReceiveResponse", 1, 2), ""},
      {CMD_DEL_CONTACT_GROUP, "", "HandleReceiveContactGroup(DEFAULT): WARNING: GET USER: Message unknown: 6025"},
      {CMD_DEL_CONTACT_GROUP_OK, Format("OnReceiveContactGroup", 1, 0, "", 1, 1), ""},
      unknown(CMD_GET_CONTACT_LIST),
      {CMD_CONTACT_LIST, Format("OnReceiveContact", 0, 0, 0, 1, 1, "", 1, 1), ""},
      {CMD_GET_CONTACTS_NONE, Format("OnReceiveContact", -1), ""},
      {CMD_GET_CONTACTS_FAILED, Format("OnReceiveContact", -2), ""},
      unknown(CMD_ADD_CONTACT),
      {CMD_ADD_CONTACT_FAILED, Format("OnReceiveResponse", 4, 2), ""},
      {CMD_DEL_CONTACT, "", "[DCOM][XDC] WARNING: GET USER: Message unknown: 7020"},
      {CMD_DEL_CONTACT_OK, Format("OnReceiveContact", 1, 0, 0, 0, 0, "", 1, 1), ""},
      {CMD_DEL_CONTACT_22, "", "[DCOM][XDC] WARNING: GET USER: Message unknown: 7022"},
      unknown(CMD_FIND_CONTACTS),
      {CMD_CONTACT_FOUND, Format("OnReceiveContactFound", 0, "", "", 1, 1), ""},
      {CMD_FIND_CONTACTS_NONE, Format("OnReceiveResponse", 7, 2), ""},
      {CMD_FIND_CONTACTS_FAILED, Format("OnReceiveResponse", 7, 2), ""},
      unknown(8300),
      {CMD_UPDATE_USER_STATUS_OK, Format("OnReceiveResponse", 8, 0), ""},
      {CMD_UPDATE_USER_STATUS_FAILED, Format("OnReceiveResponse", 8, 2), ""},
      unknown(CMD_GET_CONFS),
      {CMD_CONF_LIST, "", "HandleConfs: entry 9002 of 4 bytes cannot be read, dropped"},
      {CMD_GET_CONFS_NONE, Format("OnReceiveConf", 9005), ""},
      {CMD_GET_CONFS_FAILED, Format("OnReceiveConf", 9009), ""},
      unknown(CMD_UPDATE_CONF_STATUS),
      {CMD_UPDATE_CONF_STATUS_OK, Format("OnReceiveConfUpdate", 0, 0), ""},
      {CMD_UPDATE_CONF_STATUS_FAILED, Format("OnReceiveConfUpdate", 0, kAllBits), ""},
      {CMD_CONF_USER_PARTICIPANTS_LIST_2_0, Format("OnReceiveConfParticipant", 0, 0, 0, 0, "", 1, 1), ""},
      {CMD_CONF_PARTICIPANT_LIST, Format("OnReceiveConfParticipant", 0, 0, 0, 0, "", 1, 1), ""},
      {CMD_UPDATE_CONF_PARTICIPANT, Format("OnReceiveConfParticipant", 0, 0, 0, 0, "", 0, 0), ""},
      {CMD_CONF_USER_PARTICIPANTS_UPDATE_2_0, Format("OnReceiveConfParticipant", 0, 0, 0, 0, "", 0, 0), ""},
      {CMD_USER_STATUS_2_0, Format("OnReceiveStatusUpdate", 0, 1, 1, 0, 1, 1), ""},
      {CMD_USER_STATUS_UPDATE, Format("OnReceiveStatusUpdate", 0, 0, 1, 0, 1, 1), ""},
      unknown(CMD_SET_USER_STATUS),
      unknown(CMD_SET_CLIENT_MASTER),
      {CMD_CONTACT_IC_MODE, Format("OnReceiveContactICMode", 0, 0, 1, 1), ""},
      unknown(CMD_SET_IC_MODE),
      {CMD_CONTACT_IC_MODE_2, Format("OnReceiveContactICMode", 0, 0, 1, 1), ""},
      unknown(CMD_SET_IFB_MODE),
      {CMD_CONTACT_IFB_MODE, Format("OnReceiveContactIFBMode", 0, 0, 1, 1), ""},
      unknown(CMD_SET_ECHO_CANCEL),
      {CMD_AUTHENTICATED, "", "is too short for the user id and the address, dropped"},
      invitation(CMD_CONF_INVITE, 0),
      unknown(12001),
      invitation(CMD_CONF_ACCEPT, 2),
      invitation(CMD_CONF_REJECT, 3),
      invitation(CMD_CONF_TIMED_OUT, 5),
      invitation(CMD_CONF_CANCEL_INVITE, 1),
      invitation(CMD_CONF_ABORT_INCOMING, 6),
      invitation(CMD_CONF_ABORT_OUTGOING, 7),
      invitation(CMD_CONF_INVITE_FORCED, 8),
      unknown(CMD_GET_PREFERENCES),
      {CMD_PREFERENCES, Format("OnReceivePreferences", ""), ""},
      {CMD_GET_PREFERENCES_FAILED, Format("OnReceivePreferences", ""), ""},
      {CMD_CHAT_MESSAGE, "", "HandleChatMsg(): ERROR:Field 'cid' not found"},
      {CMD_CHAT_TYPING, "", "HandleChatMsg(): ERROR:Field 'cid' not found"},
      {CMD_FORCE_DISCONNECT, Format("OnReceiveForceDisconnect", "", ""), ""},
      unknown(CMD_GET_AVAILABLE_CHANNELS),
      {CMD_AVAILABLE_CHANNEL_LIST, Format("OnReceiveAvailableChannel", 22002, 0, "", 0, 0, "", "", 1, 1), ""},
      {CMD_GET_AVAILABLE_CHANNELS_NONE, Format("OnReceiveAvailableChannel", 22004, kAllBits, "", -1, 1, "", "", 0, 0),
       ""},
      {CMD_GET_AVAILABLE_CHANNELS_FAILED, Format("OnReceiveAvailableChannel", 22006, kAllBits, "", -1, 1, "", "", 0, 0),
       ""},
      unknown(CMD_GET_CHANNEL_CONTACTS),
      {CMD_CHANNEL_CONTACT_LIST, Format("OnReceiveChannelContact", 22012, 0, "", "", 0, 0, 1, 0, "", 0, 0, 1, 1), ""},
      {CMD_GET_CHANNEL_CONTACTS_NONE,
       Format("OnReceiveChannelContact", 22014, kAllBits, "", "", 0, 0, 0, 0, "", 0, 0, 0, 0), ""},
      {CMD_GET_CHANNEL_CONTACTS_FAILED,
       Format("OnReceiveChannelContact", 22016, kAllBits, "", "", 0, 0, 0, 0, "", 0, 0, 0, 0), ""},
      unknown(CMD_GET_CHANNEL_CONFIGURATIONS),
      {CMD_CHANNEL_CONFIGURATION_LIST,
       Format("OnReceiveChannelConfiguration", 22022, 0, "", "", "", "", -1, -1, 0, 1, 1), ""},
      {CMD_GET_CHANNEL_CONFIGURATIONS_NONE,
       Format("OnReceiveChannelConfiguration", 22024, kAllBits, "", "", "", "", 0, 0, 0, 0, 0), ""},
      {CMD_CHANNEL_CONFIGURATIONS_FAILED,
       Format("OnReceiveChannelConfiguration", 22026, kAllBits, "", "", "", "", 0, 0, 0, 0, 0), ""},
      unknown(CMD_GET_CHANNEL_CONFERENCES),
      {CMD_CHANNEL_CONFERENCE_LIST, Format("OnReceiveChannelConference", 22032, 0, 0, "", 0, 1, 1), ""},
      {CMD_GET_CHANNEL_CONFERENCES_NONE, Format("OnReceiveChannelConference", 22034, kAllBits, 0, "", 0, 0, 0), ""},
      {CMD_GET_CHANNEL_CONFERENCES_FAILED, Format("OnReceiveChannelConference", 22036, kAllBits, 0, "", 0, 0, 0), ""},
      unknown(CMD_ADD_CHANNEL_TO_CONFIGURATION),
      unknown(CMD_DEL_CHANNEL_FROM_CONFIGURATION),
      {CMD_DEL_CHANNEL_FROM_CONFIGURATION_OK, Format("OnReceiveChannelConfigurationDeleted", -1, -1), ""},
      unknown(0xFFFF),
  };
  auto& panel = call.panel->data;
  PSafePtr<CDataConnection> connection = call.PanelConnection();
  ASSERT_NE(connection, nullptr);
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.id);
    panel.Clear();
    // A new capture for each row, so a line logged for one id cannot satisfy or spoil the counts
    // of the next.
    testsupport::LogCapture log;
    // Id 0 is sent as a message with no bytes at all, which dispatch reads as id 0.
    const PBYTEArray frame = peers::Frame(o.id == 0 ? PBYTEArray() : Header(o.id), kServerAddress, 1);
    connection->OnReceive(static_cast<const BYTE*>(frame), int(frame.GetSize()));
    // The single expected text is wrapped in a list, so a second callback fails the row and an
    // empty text demands none.
    EXPECT_EQ(panel.Texts(), o.callback.empty() ? std::vector<std::string>{} : std::vector<std::string>{o.callback});
    // Rows without a log line rest on the callback check alone.
    if (!o.logged.empty()) {
      EXPECT_EQ(log.Count(o.logged), 1) << o.logged;
    }
    // rfind with position 0 tests whether the text starts with these words. Each row that does not
    // expect an unknown id must not log one, so a handler that did its work and then fell through
    // to the unknown case would be caught.
    if (o.logged.rfind("unknown message Id:", 0) != 0) {
      EXPECT_EQ(log.Count("unknown message Id:"), 0);
    }
  }
}

// The messages that carry credentials, handled at the highest trace level:
// the credentials reach the callbacks and never the log.
TEST_F(Received, CredentialsNeverReachTheLog)
{
  // Must be open before the rows run, or lines that give a credential away would go unseen.
  testsupport::LogCapture log;
  Run({
      {"alternate credentials",
       Str(CMD_GET_ALTCREDENTIALS_OK, "hostname=h;uname=u;passwd=Alt9Secret;x=1"),
       {Format("OnReceiveAltCredentials", 1055, "h", "u", "Alt9Secret", "x=1", 1, 1)}},
      {"channel configuration",
       Component(CMD_CHANNEL_CONFIGURATION_LIST, 300, "loginName=line1;loginPassword=Line7Secret;direction=2", ""),
       {Format("OnReceiveChannelConfiguration", 22022, 300, "line1", "Line7Secret", "", "", 2, -1, 0, 1, 1)}},
  });
  // The checks below look for text that must be absent, and a line still on its way to the capture
  // would slip past them. So the lines already handed over are waited for first.
  ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  // Shows that the handler did log at this level. Without it the zero count for the secrets would
  // also hold for an empty log.
  EXPECT_GT(log.Count("HandleAltCredential"), 0);
  EXPECT_GT(log.Count("HandleChannelConfigurations"), 0);
  // Both credentials in the rows end in "Secret", so one search covers the two of them.
  EXPECT_EQ(log.Count("Secret"), 0) << log.Text();
  // Nor in the dump of the message bytes.
  EXPECT_EQ(log.Count("bytes of message 1055 not dumped"), 1);
  // A byte dump would write the credentials in hexadecimal, where the search for "Secret" cannot
  // find them. That is why the line saying that the dump was left out is checked for each of the
  // two messages.
  EXPECT_EQ(log.Count("bytes of message 22022 not dumped"), 1);
}

// Every message the panel takes, one byte shorter than its row's minimum:
// dropped before its handler, with the reason logged.
TEST_F(Received, AMessageShorterThanItsMinimumIsDroppedWithItsReason)
{
  auto& panel = call.panel->data;
  PSafePtr<CDataConnection> connection = call.PanelConnection();
  ASSERT_NE(connection, nullptr);
  // Walks the table the connection itself provides, so a row added there is tested here without a
  // change to this test.
  for (const CXambDataConnection::ReceivedRow& row : CXambDataConnection::ReceivedRows()) {
    SCOPED_TRACE(row.id);
    panel.Clear();
    // Opened for each row, so the count of one below belongs to this message alone.
    testsupport::LogCapture log(2);
    PBYTEArray message = CKxMessage(row.id).GetData();
    // Cuts the message as well as extending it: for a minimum of 4 bytes it leaves 3, a header
    // without its total. The id sits in the first two bytes and has to survive the cut, or the
    // message would not be matched to its row.
    message.SetSize(row.minimumSize - 1);  // zero bytes after the header
    const PBYTEArray frame = peers::Frame(message, kServerAddress, 1);
    connection->OnReceive(static_cast<const BYTE*>(frame), int(frame.GetSize()));
    // The recorder was cleared for this row, so any callback counted here would come from the
    // shortened message.
    EXPECT_EQ(panel.Count(), 0u);
    // The text is put together from the row, so the size and the reason must both be the row's
    // own. For authentication, which needs 20 bytes, the line names 19 bytes and "the user id and
    // the address".
    EXPECT_EQ(
        log.Count("OnReceive(): message " + std::to_string(row.id) + " of " + std::to_string(row.minimumSize - 1) +
                  " bytes is too short for " + row.minimumHolds + ", dropped"),
        1);
  }
}
