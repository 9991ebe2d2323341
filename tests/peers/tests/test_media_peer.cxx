// The media peer on 127.0.0.2: calls encrypted under the key of their own
// source call number come up with the fake server on them (and no other
// key opens one); the demo script and the pushes after the conference list.
#include "peerCall.h"

#include <peers/mediaPeer.h>
#include <peers/peerKeys.h>
#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr const char* kMediaSecret = "demo-secret";

peers::MediaPeerSettings Settings()
{
  peers::MediaPeerSettings s;
  s.secret = kMediaSecret;
  s.displayName = "Test Desk";
  s.codecFamily = "G722";
  s.matrixAddress = "127.0.0.2:4100";
  s.matrixUser = "mx";
  s.matrixPassword = "mx-Pa55";
  s.listenAddress = PIPSocket::Address("127.0.0.2");
  return s;
}

TEST(MediaPeer, KeysFollowTheSourceCallNumber)
{
  struct Case {
    int callNumber;
    int keyOfNumber;  // the call number whose key the call carries
    bool comesUp;
  };
  for (const Case c : {Case{1, 1, true}, Case{16383, 16383, true}, Case{77, 78, false}}) {
    peers::MediaPeer peer(Settings());
    ASSERT_TRUE(peer.Start());
    peertest::PeerCall call(paneltest::RecordingPanelEndpoint::ServerProtocol);
    ASSERT_TRUE(call.Place(
        peertest::CallTo("127.0.0.2", peer.Port(), peers::CallKey(kMediaSecret, c.keyOfNumber), c.callNumber, true)));
    if (c.comesUp) {
      EXPECT_TRUE(call.WaitForLink()) << c.callNumber;
      EXPECT_TRUE(call.WaitForText("OnReceiveAuthentication(7,281483566841860,1,1)")) << c.callNumber;
    } else {
      EXPECT_FALSE(call.WaitForLink(1500)) << c.callNumber;
      EXPECT_EQ(peer.Media().Connection(), nullptr) << c.callNumber;
    }
  }
}

TEST(MediaPeer, ScriptCarriesThePreferencesAndTheMatrixCredentials)
{
  const peers::LoginScript script = peers::MediaPeer::Script(Settings());
  EXPECT_TRUE(script.partitions.empty());
  EXPECT_EQ(script.preferences, "dname=Test Desk;codec=G722");
  EXPECT_EQ(script.altHost, "127.0.0.2:4100");
  EXPECT_EQ(script.altUser, "mx");
  EXPECT_EQ(script.altPassword, "mx-Pa55");
  peers::MediaPeerSettings none = Settings();
  none.matrixAddress.clear();
  EXPECT_TRUE(peers::MediaPeer::Script(none).altUser.empty());  // answered "no credentials"
}

TEST(MediaPeer, ConferenceListIsFollowedByTheDemoContactsNewsAndChatIsEchoed)
{
  testsupport::LogCapture logs;  // every level: neither the secret nor the key is written
  peers::MediaPeer peer(Settings());
  ASSERT_TRUE(peer.Start());
  peertest::PeerCall call(paneltest::RecordingPanelEndpoint::ServerProtocol);
  ASSERT_TRUE(call.Place(peertest::CallTo("127.0.0.2", peer.Port(), peers::CallKey(kMediaSecret, 9), 9, true)));
  ASSERT_TRUE(call.WaitForLink());
  ASSERT_TRUE(call.WaitForText("OnReceivePartition(-1)"));  // none
  PSafePtr<CDataConnection> link = call.Connection();
  ASSERT_NE(link, nullptr);
  link->OnGetContacts();
  link->RequestConferences();
  const std::string invitation = "OnReceiveInvite(0,ann,42,281483566841861,1,1)";
  ASSERT_TRUE(call.WaitForText(invitation));
  // In order after the conference list: participant, status, chat, invitation.
  std::vector<std::string> after;
  bool listed = false;
  for (const std::string& t : call.panel->data.Texts()) {
    listed = listed || t.rfind("OnReceiveConf(42,", 0) == 0;
    if (listed &&
        (t.rfind("OnReceiveConfParticipant", 0) == 0 || t.rfind("OnReceiveStatusUpdate", 0) == 0 ||
         t.rfind("OnReceiveChatMsg", 0) == 0 || t.rfind("OnReceiveInvite", 0) == 0))
      after.push_back(t);
  }
  ASSERT_TRUE(listed);
  // The list's own two participant entries, then the pushes.
  const std::vector<std::string> expected = {
      "OnReceiveConfParticipant(0,42,8,3,,1,1)",
      "OnReceiveConfParticipant(1,42,9,1,Line 1,1,1)",
      "OnReceiveConfParticipant(1,42,9,2,Line 1,0,0)",
      "OnReceiveStatusUpdate(8,1,281483566841861,0,1,1)",
      "OnReceiveChatMsg(8,ann,Welcome to the demo,281483566841861,1,1)",
      invitation,
  };
  EXPECT_EQ(after, expected);

  link->OnSendChatMsg(8, "demo", "hello there", peers::MediaPeer::kContactAddress);
  link.SetNULL();
  EXPECT_TRUE(call.WaitForText("OnReceiveChatMsg(8,ann,hello there,281483566841861,1,1)"));
  call.panel.reset();
  const std::string text = logs.Text();
  EXPECT_NE(text.find("chat message echoed"), std::string::npos);
  for (const std::string& secret : {std::string(kMediaSecret), peers::CallKey(kMediaSecret, 9)})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// The demo contact's news (its status first) comes once the panel has
// both the conference list and the contact list, whichever it asked for
// first: a status for a contact the panel has not listed yet would only be
// logged there. A request answered after the first list shows that nothing
// was pushed with it (the news would have come before that answer).
TEST(MediaPeer, TheDemoContactsNewsWaitsForTheConferenceAndTheContactList)
{
  const std::string status = "OnReceiveStatusUpdate(8,1,281483566841861,0,1,1)";
  const std::string invitation = "OnReceiveInvite(0,ann,42,281483566841861,1,1)";
  const std::string contact = "OnReceiveContact(0,8,5,4,281483566841861,";
  const std::string conference = "OnReceiveConf(42,";
  const struct {
    const char* name;
    bool conferencesFirst;
  } cases[] = {{"conferences, then contacts", true}, {"contacts, then conferences", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers::MediaPeer peer(Settings());
    ASSERT_TRUE(peer.Start());
    peertest::PeerCall call(paneltest::RecordingPanelEndpoint::ServerProtocol);
    ASSERT_TRUE(call.Place(peertest::CallTo("127.0.0.2", peer.Port(), peers::CallKey(kMediaSecret, 9), 9, true)));
    ASSERT_TRUE(call.WaitForLink());
    ASSERT_TRUE(call.WaitForText("OnReceivePartition(-1)"));
    PSafePtr<CDataConnection> link = call.Connection();
    ASSERT_NE(link, nullptr);
    auto ask = [&](bool conferences) {
      if (conferences)
        link->RequestConferences();
      else
        link->OnGetContacts();
    };
    ask(c.conferencesFirst);
    link->OnGetPreferences();
    ASSERT_TRUE(call.WaitForText("OnReceivePreferences(dname=Test Desk;codec=G722)"));
    ask(!c.conferencesFirst);
    ASSERT_TRUE(call.WaitForText(invitation));
    link.SetNULL();
    const std::vector<std::string> texts = call.panel->data.Texts();
    auto at = [&](const std::string& prefix) {
      return std::find_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
    };
    ASSERT_NE(at(contact), texts.end()) << ::testing::PrintToString(texts);
    ASSERT_NE(at(conference), texts.end()) << ::testing::PrintToString(texts);
    ASSERT_NE(at(status), texts.end()) << ::testing::PrintToString(texts);
    EXPECT_LT(at(contact), at(status)) << ::testing::PrintToString(texts);
    EXPECT_LT(at(conference), at(status)) << ::testing::PrintToString(texts);
    EXPECT_LT(at("OnReceivePreferences("), at(status)) << ::testing::PrintToString(texts);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), status), 1) << ::testing::PrintToString(texts);
  }
}

}  // namespace
