// A panel logs in against the scripted fake server over a real IAX2 call on
// loopback, driven as the panel core drives it, with every log level on:
// authentication and partitions arrive unasked, a partition join brings the
// roles by itself, then the role join, conferences with their participants,
// conference states echoed (talk as talk-and-listen once the server has
// sent a version-2 status), invitations both ways, groups and contacts,
// chat holding ';' both ways, status, a password change, alternate
// credentials and channels. The callbacks must come in the order of the
// table, with the call token, and no password may reach the log.
#include <peers/loopbackCall.h>
#include <peers/xambServer.h>

#include <testsupport/recordingPanel.h>
#include <testsupport/soapPeers.h>

#include <xamb/xambProtocol.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace xamb;
using paneltest::Format;
using paneltest::RecordingPanelEndpoint;

namespace {

using Call = peers::LoopbackCall<RecordingPanelEndpoint, peers::XambServer>;

constexpr uint64_t kPanel = 0x0001000200030004ull;
constexpr uint64_t kAnn = 0x0001000200030005ull;

}  // namespace

TEST(XambLoginScript, LogsInAndWorksThroughEveryFeatureWithoutLoggingPasswords)
{
  testsupport::LogCapture log;  // every level
  Call call;
  ASSERT_TRUE(call.Start()) << call.Describe();
  auto& panel = call.panel->data;
  auto& server = call.peer->data;
  const PString t = call.panel->Token();

  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> callbacks;
  };
  const std::vector<Step> steps = {
      {"unasked: authentication and the partitions",
       [] {},
       {Format("OnReceiveAuthentication", 7, kPanel, 1, 1),
        Format("OnReceivePartition", 1, "Main", "Main partition", 1, 1)}},
      {"a partition join brings the roles",
       [&] { panel.SelectPartition(t, 1); },
       {Format("OnReceiveRole", 11, "Operator", "Console", 1, 1)}},
      {"role join", [&] { panel.SelectRole(t, 11); }, {Format("OnReceiveRole", 1)}},
      {"conferences and participants",
       [&] { panel.RequestConfList(t); },
       {Format("OnReceiveConf", 42, "Studio", "ST", 0, 3, 1, 1),
        Format("OnReceiveConfParticipant", 0, 42, 8, 3, "", 1, 1),
        Format("OnReceiveConfParticipant", 1, 42, 9, 1, "Line 1", 1, 1)}},
      {"talk, echoed as talk", [&] { panel.SetConfUpdate(t, 42, 3); }, {Format("OnReceiveConfUpdate", 42, 3)}},
      {"the server's version-2 status",
       [&] { server.Send(CKxMsgStr(CMD_USER_STATUS_2_0, "cid=8;cadd=1:2:3:5;sid=48").GetData()); },
       {Format("OnReceiveStatusUpdate", 8, 4, kAnn, 0, 1, 1)}},
      {"talk now goes out, and is echoed, as talk and listen",
       [&] { panel.SetConfUpdate(t, 42, 3); },
       {Format("OnReceiveConfUpdate", 42, 2)}},
      {"an invitation from another panel",
       [&] { server.Send(CKxMsgStr(CMD_CONF_INVITE, "uname=ann;cid=42;").GetData(), kAnn); },
       {Format("OnReceiveInvite", 0, "ann", 42, kAnn, 1, 1)}},
      {"groups", [&] { panel.GetContactGroups(t); }, {Format("OnReceiveContactGroup", 0, 5, "Crew", 1, 1)}},
      {"contacts",
       [&] { panel.GetContacts(t); },
       {Format("OnReceiveContact", 0, 8, 5, 4, kAnn, "id=8;uname=ann;keyname=ANN;cgid=5;ivp=1:2:3:5;status=4;mode=0", 1,
               1)}},
      {"a chat message holding ';' and '='",
       [&] { server.Send(CKxMsgStr(CMD_CHAT_MESSAGE, "cid=8;uname=ann;TxtMessage=ready; go=now").GetData(), kAnn); },
       {Format("OnReceiveChatMsg", 8, "ann", "ready; go=now", kAnn, 1, 1)}},
      {"own status",
       [&] { panel.SetStatus(t, FCGlobals::CLIENTTYPE_1, 4, 1, 1); },
       {Format("OnReceiveResponse", 8, 0)}},
      {"password change",
       [&] { panel.ModifyPassword(t, "old-Pa55:w0rd", "new-Pa55@w0rd"); },
       {Format("OnReceiveChangePw", 0)}},
      {"alternate credentials",
       [&] { panel.GetAltCredentials(t); },
       {Format("OnReceiveAltCredentials", 1055, "alt.example", "alt-user", "alt-Pa55@w0rd", "", 1, 1)}},
      {"channel configurations",
       [&] { panel.GetChannelConfigurations(t); },
       {Format("OnReceiveChannelConfiguration", 22022, 300, "line1", "line-Pa55:w0rd", "Line 1", "L1", 3, 0, 0, 1, 1)}},
      {"available channels",
       [&] { panel.GetAvailableChannels(t); },
       {Format("OnReceiveAvailableChannel", 22002, 300, "Line 1", 1, 7, "op", "x", 1, 1)}},
  };

  std::vector<std::string> expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    expected.insert(expected.end(), step.callbacks.begin(), step.callbacks.end());
    ASSERT_TRUE(testsupport::WaitFor([&] { return panel.Count() >= expected.size() + 1; }, 10000))
        << panel.Count();  // + OnConnected
  }
  // The panel's own messages to another panel.
  panel.SendInvite(t, 2, "op", 42, kAnn);
  panel.SendChatMsg(t, 8, "op", "on;air", kAnn);
  ASSERT_TRUE(server.WaitForRequest(CMD_CHAT_MESSAGE));

  std::vector<std::string> texts;
  for (const auto& c : panel.Calls()) {
    if (c.text == "OnConnected()")
      continue;
    texts.push_back(c.text);
    EXPECT_EQ(c.token, std::string(call.callToken.View())) << c.text;
  }
  EXPECT_EQ(texts, expected);

  const std::vector<WORD> requests = {CMD_JOIN_PARTITION,
                                      CMD_GET_ROLES,
                                      CMD_JOIN_ROLE,
                                      CMD_GET_CONFS,
                                      CMD_UPDATE_CONF_STATUS,
                                      CMD_UPDATE_CONF_STATUS,
                                      CMD_GET_CONTACT_GROUPS,
                                      CMD_GET_CONTACT_LIST,
                                      CMD_SET_USER_STATUS,
                                      CMD_USER_STATUS_2_0,
                                      CMD_CHANGE_PASSWORD,
                                      CMD_GET_ALTCREDENTIALS,
                                      CMD_GET_CHANNEL_CONFIGURATIONS,
                                      CMD_GET_AVAILABLE_CHANNELS,
                                      CMD_CONF_ACCEPT,
                                      CMD_CHAT_MESSAGE};
  EXPECT_EQ(server.RequestIds(), requests);
  const auto sent = server.Requests();
  EXPECT_EQ(sent[14].destination, kAnn);
  EXPECT_EQ(sent[14].Text(), "uname=op;cid=42;");
  EXPECT_EQ(sent[15].destination, kAnn);
  EXPECT_EQ(sent[15].Text(), "cid=8;uname=op;TxtMessage=on;air");
  for (const auto& r : sent)
    EXPECT_EQ(r.source, kPanelSourceAddress);

  // No password, nor any piece of one, reached the log at any level.
  const std::string text = log.Text();
  EXPECT_GT(text.size(), 10000u);
  for (const char* secret : {"Pa55", "w0rd"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}
