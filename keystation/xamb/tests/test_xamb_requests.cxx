// Every request of the server data protocol, sent through the data
// endpoint's panel operations over a real IAX2 call on loopback: the exact
// bytes and the destination the server receives, the conference state
// before and after the server's first version-2 status, and the requests
// refused with a log line (key injection, the password-change limit, an
// invitation command without an id, an oversized message).
#include <peers/loopbackCall.h>
#include <peers/xambServer.h>

#include <testsupport/recordingPanel.h>
#include <testsupport/soapPeers.h>

#include <xamb/xambProtocol.h>
#include <xamb/connection/xambdataconnection.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using paneltest::RecordingPanelEndpoint;

namespace {

using Call = peers::LoopbackCall<RecordingPanelEndpoint, peers::XambServer>;

// Four 16-bit groups, 1:2:3:5, which To() renders as " 00 01 00 02 00 03 00 05". Frames meant for
// another panel carry these bytes where the others carry the server's or the conference service's
// address.
constexpr uint64_t kOtherPanel = 0x0001000200030005ull;

// The frame's addresses: source 1, then the destination.
std::string To(uint64_t destination)
{
  std::string out = "00 00 00 00 00 00 00 01";
  char byte[4];
  // The high byte goes first: shift 56 yields the top byte and shift 0 the last, so eight bytes
  // follow the eight of the source.
  for (int shift = 56; shift >= 0; shift -= 8) {
    // A space, two hex digits and the terminating zero fill the four bytes exactly. The mask keeps
    // the value within two digits, and the leading space lets pieces be joined without separators.
    std::snprintf(byte, sizeof(byte), " %02x", unsigned((destination >> shift) & 0xFF));
    out += byte;
  }
  return out;
}
const std::string kToServer = To(xamb::kServerAddress);
const std::string kToConferences = To(xamb::kConferenceServiceAddress);

// A text body: the 32-bit length (characters and the zero byte), the
// characters, the zero byte.
std::string Text(const std::string& text)
{
  std::string out;
  char byte[4];
  // The count includes the zero byte: "123" has length 4 and becomes " 00 00 00 04 31 32 33 00",
  // and an empty text has length 1 and a lone 00.
  const uint32_t n = uint32_t(text.size() + 1);
  for (int shift = 24; shift >= 0; shift -= 8) {
    std::snprintf(byte, sizeof(byte), " %02x", unsigned((n >> shift) & 0xFF));
    out += byte;
  }
  for (char c : text) {
    // Without the cast, a character from 0x80 up would be sign-extended where char is signed,
    // print eight digits and be cut to " ff" by the small buffer.
    std::snprintf(byte, sizeof(byte), " %02x", unsigned(static_cast<unsigned char>(c)));
    out += byte;
  }
  return out + " 00";
}

// Builds a new call for each test, so the connection state one test changes, such as the version-2
// status flag, cannot leak into the next.
struct Sends : ::testing::Test {
  void SetUp() override
  {
    // Has to come before Start(), so that no answer is ever sent. An answered partition join makes
    // the panel ask for the roles by itself, and such a follow-up request would upset the exact
    // counts below; answers would also add panel callbacks to those that the second test counts.
    call.peer->data.SetAnswering(false);
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs on a
    // call that was not established.
    ASSERT_TRUE(call.Start()) << call.Describe();
  }
  CDataEndPoint& Panel() { return call.panel->data; }
  PString Token() { return call.panel->Token(); }

  struct Case {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> frames;  // as the server receives them; none for a refused request
    const char* logged = nullptr;  // a line the request logs (refusals)
  };
  // Runs the cases in order on one call, so state carries over from case to case. Each is judged
  // by what it adds to the server's request list: a case with two frames must add two in that
  // order, a refused one none. A fatal mismatch leaves the loop, because later cases count from
  // the same list.
  void Run(const std::vector<Case>& cases)
  {
    testsupport::LogCapture log(2);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const size_t before = call.peer->data.RequestCount();
      // Counted relative to what is already there because cases share refusal texts: invitation
      // commands 4 and 9 both log the same line, so the second one has to raise the count from 1
      // to 2.
      const int loggedBefore = c.logged != nullptr ? log.Count(c.logged) : 0;
      c.act();
      // Frames cross a real connection and arrive some time after act() returns. For a refused
      // request the target equals the count already present, so there is nothing to wait for.
      ASSERT_TRUE(call.peer->data.WaitForRequests(before + c.frames.size()));
      const auto requests = call.peer->data.Requests();
      // The wait is satisfied by at least the expected number; this check also catches an extra
      // frame. It has to be fatal, since the loop below indexes the list up to before +
      // frames.size() - 1.
      ASSERT_EQ(requests.size(), before + c.frames.size());
      for (size_t i = 0; i < c.frames.size(); ++i)
        EXPECT_EQ(requests[before + i].Hex(), c.frames[i]);
      if (c.logged != nullptr) {
        EXPECT_EQ(log.Count(c.logged), loggedBefore + 1) << c.logged;
      }
    }
  }

  Call call;
};

}  // namespace

// After the 16 address bytes come a two-byte command id, high byte first, the bytes 01 01 and the
// body. Numbers in a body are big-endian too: channel 300 ends the conference request as 00 00 01
// 2c, and conference 42 takes eight bytes ending in 2a, followed by a four-byte state.
TEST_F(Sends, EachRequestGoesOutByteExactToItsAddress)
{
  const PString t = Token();
  // The longest password that fits. Its length byte counts the zero byte as well, so 254
  // characters give 255, or ff, while one more would need 256 and is refused.
  const std::string ninePlus = std::string(254, 'x');
  // Password fields have a one-byte length where Text() writes four, so the long-password case
  // cuts the first 12 characters, " 00 00 00 ff", from Text() and puts " ff" in front instead. The
  // talk case expects state 3 and relies on the server not having sent a version-2 status on this
  // call. Deleting a contact by the text "12abc" sends id 12: the digits up to the first letter.
  Run({
      {"dial extension", [&] { Panel().DialExtension(t, "123"); }, {kToServer + " 13 88 01 01" + Text("123")}},
      {"join partition", [&] { Panel().SelectPartition(t, 1); }, {kToServer + " 09 c4 01 01 00 00 00 01"}},
      {"join role", [&] { Panel().SelectRole(t, 11); }, {kToServer + " 0d ac 01 01 00 00 00 0b"}},
      {"conference list", [&] { Panel().RequestConfList(t); }, {kToServer + " 23 28 01 01 00 00 00 00"}},
      {"talk, before any status 10000",
       [&] { Panel().SetConfUpdate(t, 42, 3); },
       {kToConferences + " 25 1c 01 01 00 00 00 00 00 00 00 2a 00 00 00 03"}},
      {"contact groups", [&] { Panel().GetContactGroups(t); }, {kToServer + " 17 70 01 01 00 00 00 00"}},
      {"add a group",
       [&] { Panel().ivpModifyContactGroups(t, 0, "Crew", MODIF_ADD); },
       {kToServer + " 17 7f 01 01" + Text("Crew")}},
      {"delete a group",
       [&] { Panel().ivpModifyContactGroups(t, 5, "Crew", MODIF_DELETE); },
       {kToServer + " 17 89 01 01 00 00 00 05"}},
      {"modify a group: not supported",
       [&] { Panel().ivpModifyContactGroups(t, 5, "Crew", MODIF_MODIFY); },
       {},
       "Not supported in Alpha"},
      {"contacts", [&] { Panel().GetContacts(t); }, {kToServer + " 1b 58 01 01 00 00 00 00"}},
      {"find contacts", [&] { Panel().FindContacts(t, "an"); }, {kToServer + " 1f 40 01 01" + Text("an")}},
      {"add a contact by ids",
       [&] { Panel().ModifyContact(t, 8, 5, MODIF_ADD); },
       {kToServer + " 1b 67 01 01 00 00 00 08 00 00 00 05"}},
      {"delete a contact by id",
       [&] { Panel().ModifyContact(t, 8, 5, MODIF_DELETE); },
       {kToServer + " 1b 6c 01 01 00 00 00 08"}},
      {"add a contact by text",
       [&] { Panel().ModifyContact(t, PString("id=8;cgid=5"), MODIF_ADD); },
       {kToServer + " 1b 67 01 01" + Text("id=8;cgid=5")}},
      {"delete a contact by text",
       [&] { Panel().ModifyContact(t, PString("12abc"), MODIF_DELETE); },
       {kToServer + " 1b 6c 01 01 00 00 00 0c"}},
      {"modify a contact: not supported",
       [&] { Panel().ModifyContact(t, PString("id=8"), MODIF_MODIFY); },
       {},
       "WARNING Contact MODIF_MODIFY Not supported"},
      {"status of a user",
       [&] { Panel().SetStatus(t, FCGlobals::CLIENTTYPE_1, 4, 1, 1); },
       {kToServer + " 27 13 01 01" + Text("type=1;status=4;num_inputs=1;num_outputs=1;"),
        kToServer + " 27 10 01 01 00 00 00 30"}},
      {"status of a channel: the text only, type still 1",
       [&] { Panel().SetStatus(t, FCGlobals::CLIENTTYPE_2, 4, 2, 3); },
       {kToServer + " 27 13 01 01" + Text("type=1;status=4;num_inputs=2;num_outputs=3;")}},
      {"on air goes out as code 0",
       [&] { Panel().SetStatus(t, FCGlobals::CLIENTTYPE_1, 11, 0, 0); },
       {kToServer + " 27 13 01 01" + Text("type=1;status=11;num_inputs=0;num_outputs=0;"),
        kToServer + " 27 10 01 01 00 00 00 00"}},
      {"client master",
       [&] { Panel().SetClientMaster(t, 7, "op"); },
       {kToServer + " 27 24 01 01 00 00 00 07 03 6f 70 00 00 03 63 75 00"}},
      {"IC mode", [&] { Panel().SetICMode(t, 1); }, {kToServer + " 27 45 01 01 00 00 00 01"}},
      {"IFB mode",
       [&] { Panel().SetIFBMode(t, FCGlobals::IFB_MODE_MONITOR); },
       {kToServer + " 27 49 01 01 00 00 00 01"}},
      {"echo cancel",
       [&] {
         // This setting is made on the connection itself rather than through the endpoint. The
         // safe pointer keeps the connection from being deleted during the call and releases it
         // when the lambda ends, before Run() waits for the frame.
         PSafePtr<CDataConnection> c = call.PanelConnection();
         c->OnSetEchoCancel(1);
       },
       {kToServer + " 27 4c 01 01 00 00 00 01"}},
      {"preferences", [&] { Panel().GetPreferences(t); }, {kToServer + " 36 b0 01 01 00 00 00 00"}},
      {"alternate credentials", [&] { Panel().GetAltCredentials(t); }, {kToServer + " 04 1a 01 01 00 00 00 00"}},
      {"change password",
       [&] { Panel().ModifyPassword(t, "abc", "xyz"); },
       {kToServer + " 03 e8 01 01 04 61 62 63 00 04 78 79 7a 00"}},
      {"change password, 254 characters fit",
       [&] { Panel().ModifyPassword(t, PString(ninePlus), "x"); },
       {kToServer + " 03 e8 01 01 ff" + Text(ninePlus).substr(12) + " 02 78 00"}},
      {"change password, 255 characters do not",
       [&] { Panel().ModifyPassword(t, PString(ninePlus + "x"), "x"); },
       {},
       "cannot be described by its length byte: not sent"},
      {"forced invitation to a panel",
       [&] { Panel().SendInvite(t, 8, "bob", 42, kOtherPanel); },
       {To(kOtherPanel) + " 2e ec 01 01" + Text("uname=bob;cid=42;")}},
      {"reject",
       [&] { Panel().SendInvite(t, 3, "bob", 42, kOtherPanel); },
       {To(kOtherPanel) + " 2e e5 01 01" + Text("uname=bob;cid=42;")}},
      {"command 4 has no id",
       [&] { Panel().SendInvite(t, 4, "bob", 42, kOtherPanel); },
       {},
       "INVITE_UNKNOWN (not handled)"},
      {"command 9 has no id",
       [&] { Panel().SendInvite(t, 9, "bob", 42, kOtherPanel); },
       {},
       "INVITE_UNKNOWN (not handled)"},
      {"an invitation user name would add a key",
       [&] { Panel().SendInvite(t, 0, "bob;cid=1", 42, kOtherPanel); },
       {},
       "which would add a key: not sent"},
      {"chat",
       [&] { Panel().SendChatMsg(t, 5, "bob", "a;b=c", kOtherPanel); },
       {To(kOtherPanel) + " 3c 8c 01 01" + Text("cid=5;uname=bob;TxtMessage=a;b=c")}},
      {"typing marker",
       [&] { Panel().SendChatMsg(t, 5, "bob", "@@__typing__@@", kOtherPanel); },
       {To(kOtherPanel) + " 3c 8d 01 01" + Text("cid=5;uname=bob;TxtMessage=@@__typing__@@")}},
      {"the marker in capitals is a message",
       [&] { Panel().SendChatMsg(t, 5, "bob", "@@__TYPING__@@", kOtherPanel); },
       {To(kOtherPanel) + " 3c 8c 01 01" + Text("cid=5;uname=bob;TxtMessage=@@__TYPING__@@")}},
      {"a chat user name would add a field",
       [&] { Panel().SendChatMsg(t, 5, "bo;b", "hi", kOtherPanel); },
       {},
       "which would add a field: not sent"},
      {"a chat too long for the link",
       [&] { Panel().SendChatMsg(t, 5, "bob", PString(std::string(1500, 'y')), kOtherPanel); },
       {},
       "refused by the data link, not sent"},
      {"available channels", [&] { Panel().GetAvailableChannels(t); }, {kToServer + " 55 f0 01 01 00 00 00 00"}},
      {"channel contacts", [&] { Panel().GetChannelContacts(t); }, {kToServer + " 55 fa 01 01 00 00 00 00"}},
      {"channel configurations",
       [&] { Panel().GetChannelConfigurations(t); },
       {kToServer + " 56 04 01 01 00 00 00 00"}},
      {"channel conferences", [&] { Panel().GetChannelConferences(t, 300); }, {kToServer + " 56 0e 01 01 00 00 01 2c"}},
      {"add a channel",
       [&] { Panel().AddChannel2Configuration(t, 7, 2, 1, 0, ""); },
       {kToServer + " 56 18 01 01" + Text("channelid=7;portIndex=2;direction=1;autoConnect=0;extraParam=")}},
      {"delete a channel",
       [&] { Panel().DeleteChannelFromConfiguration(t, 7, 2, 1, "x"); },
       {kToServer + " 56 22 01 01" + Text("channelid=7;port=2;direction=1;extraParam=x")}},
      {"an extra parameter with ';'",
       [&] { Panel().AddChannel2Configuration(t, 7, 2, 1, 0, "a;portIndex=9"); },
       {},
       "the extra parameter holds ';' or '=': not sent"},
      {"an extra parameter with '='",
       [&] { Panel().DeleteChannelFromConfiguration(t, 7, 2, 1, "port=9"); },
       {},
       "the extra parameter holds ';' or '=': not sent"},
      {"field updates are not part of the protocol",
       [&] { Panel().SetFieldUpdate(t, 3, 1, 200, "p"); },
       {},
       "this function is only supported to Marvenor Connection"},
      {"matrix operations do nothing",
       [&] {
         // Three operations share one case with no expected frames, so a frame from any of them
         // would fail the count.
         Panel().SetStartDial(t);
         Panel().SetDial(t, 7);
         Panel().SetVolumeChanged(t, -1, 80);
       },
       {}},
      {"listen",
       [&] { Panel().SetConfUpdate(t, 42, 1); },
       {kToConferences + " 25 1c 01 01 00 00 00 00 00 00 00 2a 00 00 00 01"}},
  });
}

// The same request, state 3, is sent before and after the status change, and the flag that alters
// its encoding is set by a message arriving on another thread's schedule. Each step therefore
// waits for the panel or the server before the next one begins.
TEST_F(Sends, TalkGoesOutAsTalkListenOnceTheServerSpeaksVersionTwoStatus)
{
  auto& server = call.peer->data;
  const PString t = Token();
  // The three frames differ in the last byte alone: 03 for talk, 02 for talk and listen, 00 for
  // idle.
  const std::string talk = kToConferences + " 25 1c 01 01 00 00 00 00 00 00 00 2a 00 00 00 03";
  const std::string talkListen = kToConferences + " 25 1c 01 01 00 00 00 00 00 00 00 2a 00 00 00 02";
  const std::string idle = kToConferences + " 25 1c 01 01 00 00 00 00 00 00 00 2a 00 00 00 00";
  Panel().SetConfUpdate(t, 42, 3);
  ASSERT_TRUE(server.WaitForRequests(1));

  // Any other status message leaves the flag alone; the first 10000 sets it.
  ASSERT_TRUE(server.Send(CKxMsgStr(xamb::CMD_USER_STATUS_UPDATE, "id=8;status=4").GetData()));
  // The recorded callback shows that the panel has handled the message. Without this wait the next
  // talk could go out before the status arrived and would prove nothing about it.
  ASSERT_TRUE(call.panel->data.WaitForCount(2));  // OnConnected, the status update
  Panel().SetConfUpdate(t, 42, 3);
  ASSERT_TRUE(server.WaitForRequests(2));
  ASSERT_TRUE(server.Send(CKxMsgStr(xamb::CMD_USER_STATUS_2_0, "cid=8;sid=48").GetData()));
  // The flag has to be set by the time this third callback is recorded; sending sooner could still
  // produce 03 and make the test depend on timing.
  ASSERT_TRUE(call.panel->data.WaitForCount(3));
  Panel().SetConfUpdate(t, 42, 3);
  // Idle after the flag is set shows that the translation touches talk and leaves state 0 as it
  // is.
  Panel().SetConfUpdate(t, 42, 0);
  // The targets are totals for the whole call: one talk, a second, then talk and idle together
  // make four.
  ASSERT_TRUE(server.WaitForRequests(4));
  std::vector<std::string> frames;
  for (const auto& r : server.Requests())
    frames.push_back(r.Hex());
  // Comparing whole vectors checks number, order and bytes at once, so a translated frame in the
  // wrong place fails too.
  EXPECT_EQ(frames, (std::vector<std::string>{talk, talk, talkListen, idle}));
  PSafePtr<CDataConnection> c = call.PanelConnection();
  // The cast to a reference throws if the call's connection is of another class, which fails the
  // test rather than reading a wrong object.
  EXPECT_TRUE(dynamic_cast<CXambDataConnection&>(*c).IsVersion2Status());
}
