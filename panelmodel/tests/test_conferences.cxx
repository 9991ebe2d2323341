// Conference keys, status rules, forced mute, IFB, participants and
// invitations: scripted sequences of pushes as the panel program makes them,
// with the expected requests to the panel program and callbacks to the GUI.
#include "pm_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Drives the model with scripted pushes and checks, push by push, what it asks of the panel
// program and what it tells the GUI. Most scripts are lists of steps run by one fixture, which
// empties both logs before each step but keeps the model's state, so a step depends on those
// before it. After a script, the tests query keys, counters, lists and participants to confirm the
// state left behind. Invitations are tested without the fixture, on models the tests create
// themselves.
const FCGlobals::permission_t kNoAccess = static_cast<FCGlobals::permission_t>(0);
const FCGlobals::permission_t kListenOnly = static_cast<FCGlobals::permission_t>(1);
const FCGlobals::permission_t kTalkListen = static_cast<FCGlobals::permission_t>(2);
const FCGlobals::permission_t kTalkOnly = static_cast<FCGlobals::permission_t>(3);

// Requests and GUI callbacks are compared as two separate sequences, so a step fixes the order
// within each but not how the two interleave.
struct Step {
  const char* what;
  std::function<void(TestUIApi&)> push;
  std::vector<std::string> requests;  // made of the panel program, in order
  std::vector<std::string> gui;  // callbacks of the GUI, in order
};

class PanelModelScript : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Must come first: Gui() dereferences a pointer that is set only when the model creates its
    // GUI. The fatal assertion ends the setup before that use if creation fails.
    ASSERT_EQ(api.Create(0), 1);
    api.Gui().Clear();
    api.ClearRequests();
  }

  // Expected lists hold only the output of their own step, because both logs are emptied before
  // the push. The checks are non-fatal, so after a mismatch the later steps still run and may fail
  // as a consequence.
  void Run(const std::vector<Step>& steps)
  {
    for (const Step& step : steps) {
      api.Gui().Clear();
      api.ClearRequests();
      step.push(api);
      EXPECT_EQ(api.Requests(), step.requests) << step.what;
      EXPECT_EQ(api.Gui().Calls(), step.gui) << step.what;
    }
  }

  TestUIApi api;
};

const uint64_t kUser = 7;
// A user's intercom conference id has the user id in the upper 32 bits and 1 (talk) or 2 (listen)
// in the lower ones. For user 7 these are 30064771073 and 30064771074.
const uint64_t kIcTalk = (kUser << 32) | 1;
const uint64_t kIcListen = (kUser << 32) | 2;

std::string N(uint64_t n)
{
  return std::to_string(n);
}

}  // namespace

// Follows the joined count through the script: 100 joins (1) and leaves (0), 200 joins (1), 300
// joins (2) and is deleted (1). Moving 200 from TALKLISTEN to TALK or MONITOR sends no count, as
// it stays joined. The forced mute is 0 while a conference is in TALK or TALKLISTEN and returns to
// 1 when the last one stops.
TEST_F(PanelModelScript, KeysCountersForcedMuteAndForcedStatusOutsideIntercom)
{
  // In the strings, status 0 is IDLE, 1 MONITOR, 2 TALKLISTEN and 3 TALK. OnUpdateWidget ends with
  // status, permission and IFB flag, so (100,news,3,1,0) is TALK on a listen-only key.
  Run({
      {"a listen-only conference appears",
       [](TestUIApi& a) { a.ReceiveConf(100, "news", "nw", 0, kListenOnly, 1, 2); },
       {},
       {"OnReceiveConf(,100,news,0,1,1,2)", "OnCreateKey(100,news,nw,1,0,0)", "OnUpdateWidget(100,news,0,1,0)"}},
      {"TALK on a listen-only conference is kept, then IDLE is asked for",
       [](TestUIApi& a) { a.ReceiveConfUpdate4Drovet("t1", 100, CON_STATUS_TALK); },
       {"OnUpdateConfCount(1)", "OnForceMute(srv,0)", "OnSetConfUpdate(t1,100,0)"},
       {"OnUpdateWidget(100,news,3,1,0)", "OnAnybodyTalking(0)"}},
      {"the server's IDLE lowers the counters and mutes",
       [](TestUIApi& a) { a.ReceiveConfUpdate4Drovet("t1", 100, CON_STATUS_IDLE); },
       {"OnUpdateConfCount(0)", "OnForceMute(srv,1)"},
       {"OnUpdateWidget(100,news,0,1,0)", "OnAnybodyTalking(0)"}},
      {"a talk-only conference",
       [](TestUIApi& a) { a.ReceiveConf(200, "ops", "op", 0, kTalkOnly, 2, 2); },
       {},
       {"OnReceiveConf(,200,ops,0,3,2,2)", "OnCreateKey(200,ops,op,3,0,0)", "OnUpdateWidget(200,ops,0,3,0)"}},
      {"TALKLISTEN on talk-only is followed by a request for TALK",
       [](TestUIApi& a) { a.ReceiveConfUpdate4Drovet("t2", 200, CON_STATUS_TALKLISTEN); },
       {"OnUpdateConfCount(1)", "OnForceMute(srv,0)", "OnSetConfUpdate(t2,200,3)"},
       {"OnUpdateWidget(200,ops,2,3,0)", "OnAnybodyTalking(0)"}},
      {"TALK stands",
       [](TestUIApi& a) { a.ReceiveConfUpdate4Drovet("t2", 200, CON_STATUS_TALK); },
       {"OnForceMute(srv,0)"},
       {"OnUpdateWidget(200,ops,3,3,0)", "OnAnybodyTalking(0)"}},
      {"MONITOR while talking elsewhere: MONITOR on talk-only asks for IDLE",
       [](TestUIApi& a) { a.ReceiveConfUpdate4Drovet("t2", 200, CON_STATUS_MONITOR); },
       {"OnForceMute(srv,1)", "OnSetConfUpdate(t2,200,0)"},
       {"OnUpdateWidget(200,ops,1,3,0)", "OnAnybodyTalking(0)"}},
      {"a talk-listen conference joined in TALKLISTEN",
       [](TestUIApi& a) {
         // Two pushes in one step, so the expected lists hold the output of both, one after the
         // other.
         a.ReceiveConf(300, "crew", "cr", 0, kTalkListen, 3, 3);
         a.ReceiveConfUpdate4Drovet("t3", 300, CON_STATUS_TALKLISTEN);
       },
       {"OnUpdateConfCount(2)", "OnForceMute(srv,0)"},
       {"OnReceiveConf(,300,crew,0,2,3,3)", "OnCreateKey(300,crew,cr,2,0,0)", "OnUpdateWidget(300,crew,0,2,0)",
        "OnUpdateWidget(300,crew,2,2,0)", "OnAnybodyTalking(0)"}},
      {"its permission drops to listen-only: MONITOR is asked for",
       [](TestUIApi& a) { a.ReceiveConf(300, "crew", "cr", 0, kListenOnly, 3, 3); },
       {"OnSetConfUpdate(srv,300,1)"},
       {"OnReceiveConf(,300,crew,0,1,3,3)", "OnUpdateWidget(300,crew,2,1,0)"}},
      {"no access: the key goes with its share of the counters, and IDLE is asked for",
       [](TestUIApi& a) { a.ReceiveConf(300, "crew", "cr", 0, kNoAccess, 3, 3); },
       {"OnForceMute(srv,1)", "OnUpdateConfCount(1)", "OnSetConfUpdate(srv,300,0)"},
       {"OnReceiveConf(,300,crew,0,0,3,3)"}},
      {"the server's IDLE for the deleted conference finds no key and changes no counter",
       [](TestUIApi& a) { a.ReceiveConfUpdate4Drovet("t3", 300, CON_STATUS_IDLE); },
       {},
       {"OnReceiveUnknownConfStatus(t3,300,0)", "OnAnybodyTalking(0)"}},
  });
  // 200 still has status 1 although IDLE was requested: a request does not change the key, only
  // the server's answering push does, and the script sends none. 300 is missing because losing
  // access deleted its key.
  EXPECT_EQ(api.Keys(CONF_MODE_PUBLIC),
            (std::vector<KeyState>{{100, 0, "news", 1, 0, 0, 0}, {200, 1, "ops", 3, 0, 0, 0}}));
  // 300 was still in TALKLISTEN when its key was deleted, so a count of 0 shows that its share was
  // taken off then and not a second time by the late IDLE.
  EXPECT_EQ(api.GetTalkConfCounter(), 0);
  EXPECT_EQ(api.GetJoinedConfCounter(), 1);  // 200 in MONITOR
}

// In intercom mode a single talking conference keeps the mute on and a second one lifts it,
// whereas outside that mode one is enough.
TEST_F(PanelModelScript, ForcedMuteInIntercomMode)
{
  api.icMode = 1;
  // Output of these two pushes is not checked; Run() empties the logs before its first step.
  api.ReceiveConf(100, "a", "a", 0, kTalkListen, 1, 2);
  api.ReceiveConf(200, "b", "b", 0, kTalkListen, 2, 2);
  Run({
      {"one talking conference in intercom mode mutes",
       [](TestUIApi& a) { a.ReceiveConfUpdate4Drovet("t", 100, CON_STATUS_TALK); },
       {"OnUpdateConfCount(1)", "OnForceMute(srv,1)"},
       {"OnUpdateWidget(100,a,3,2,0)", "OnAnybodyTalking(0)"}},
      {"two do not",
       [](TestUIApi& a) { a.ReceiveConfUpdate4Drovet("t", 200, CON_STATUS_TALKLISTEN); },
       {"OnUpdateConfCount(2)", "OnForceMute(srv,0)"},
       {"OnUpdateWidget(200,b,2,2,0)", "OnAnybodyTalking(0)"}},
      {"back to one",
       [](TestUIApi& a) { a.ReceiveConfUpdate4Drovet("t", 200, CON_STATUS_IDLE); },
       {"OnUpdateConfCount(1)", "OnForceMute(srv,1)"},
       {"OnUpdateWidget(200,b,0,2,0)", "OnAnybodyTalking(0)"}},
  });
}

// A status other than IDLE for an unlisted conference creates a private key, which lives until
// IDLE arrives. IDLE for an unlisted conference creates nothing and sends no request.
TEST_F(PanelModelScript, UnknownConferencesAndPrivateKeys)
{
  Run({
      {"IDLE for a conference in neither list changes nothing",
       [](TestUIApi& a) { a.ReceiveConfUpdate4Drovet("t", 999, CON_STATUS_IDLE); },
       {},
       {"OnReceiveUnknownConfStatus(t,999,0)", "OnAnybodyTalking(0)"}},
      {"TALK for an unknown conference makes a private key",
       [](TestUIApi& a) { a.ReceiveConfUpdate4Drovet("t", 777, CON_STATUS_TALK); },
       {"OnUpdateConfCount(1)", "OnForceMute(srv,0)"},
       {"OnCreateKey(777,unknown,unknown,2,1,0)", "OnUpdateWidget(777,unknown,3,2,0)", "OnAnybodyTalking(0)"}},
  });
  // The generated key gets the text "unknown" and permission 2, since the status push carries
  // neither a name nor a permission.
  EXPECT_EQ(api.Keys(CONF_MODE_PRIVATE), (std::vector<KeyState>{{777, 3, "unknown", 2, 0, 0, 0}}));
  EXPECT_TRUE(api.Keys(CONF_MODE_PUBLIC).empty());
  // Access is found through the private key as well; 778 is in neither list and is refused.
  EXPECT_EQ(api.HasConferenceAccess(777, CON_STATUS_TALK), 1);
  EXPECT_EQ(api.HasConferenceAccess(778, CON_STATUS_MONITOR), 0);
  // Continues from the private key left by the first script. Deleting a key reports the mute
  // before the count, the reverse of the order seen when a conference is joined.
  Run({
      {"IDLE for the private conference deletes its key",
       [](TestUIApi& a) { a.ReceiveConfUpdate4Drovet("t", 777, CON_STATUS_IDLE); },
       {"OnForceMute(srv,1)", "OnUpdateConfCount(0)"},
       {"OnReceiveUnknownConfStatus(t,777,0)", "OnAnybodyTalking(0)"}},
  });
  // The key and both counters must go together; a counter left at 1 here would affect every later
  // mute decision.
  EXPECT_TRUE(api.Keys(CONF_MODE_PRIVATE).empty());
  EXPECT_EQ(api.GetTalkConfCounter(), 0);
  EXPECT_EQ(api.GetJoinedConfCounter(), 0);
}

TEST_F(PanelModelScript, ConferenceAccessTableAndQueries)
{
  api.ReceiveConf(1, "tl", "", 0, kTalkListen, 0, 0);
  api.ReceiveConf(2, "to", "", 0, kTalkOnly, 0, 0);
  api.ReceiveConf(3, "lo", "", 0, kListenOnly, 0, 0);
  api.ReceiveConf(4, "na", "", 0, kNoAccess, 0, 0);  // a key is made even without access
  api.ReceiveConf(5, "p50", "", 0, static_cast<FCGlobals::permission_t>(50), 0, 0);
  // One query: the conference, the status wanted on it, and the expected result of
  // HasConferenceAccess as 1 or 0.
  struct Case {
    uint64_t conf;
    ConferenceStatus status;
    int allowed;
  };
  // Talk-only (2) admits TALK alone, and listen-only (3) admits MONITOR but neither talking
  // status. Conference 4, stored with permission 0, still answers 1 for TALK, and so does 5, with
  // permission 50, for TALKLISTEN. Conference 6 was never received and gives 0.
  const Case cases[] = {
      {1, CON_STATUS_MONITOR, 1},    {1, CON_STATUS_TALK, 1},    {2, CON_STATUS_MONITOR, 0},
      {2, CON_STATUS_TALKLISTEN, 0}, {2, CON_STATUS_TALK, 1},    {3, CON_STATUS_TALK, 0},
      {3, CON_STATUS_TALKLISTEN, 0}, {3, CON_STATUS_MONITOR, 1}, {4, CON_STATUS_TALK, 1},
      {5, CON_STATUS_TALKLISTEN, 1}, {6, CON_STATUS_MONITOR, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(api.HasConferenceAccess(c.conf, c.status), c.allowed) << c.conf << "/" << c.status;

  // The caller owns the returned object and must delete it, for listed and unlisted conferences
  // alike.
  CKeyItem* data = api.GetConferenceData(2);
  EXPECT_EQ(data->GetText(), PString("to"));
  EXPECT_EQ(static_cast<int>(data->GetPermissions()), 3);
  delete data;
  // An unlisted id gives a filled-in placeholder rather than null: text and short label "Unknown",
  // volume 50 and the id asked for. Callers therefore cannot use a null check to find out whether
  // a conference exists.
  data = api.GetConferenceData(42);
  EXPECT_EQ(data->GetText(), PString("Unknown"));
  EXPECT_EQ(data->GetShortLabel(), PString("Unknown"));
  EXPECT_EQ(data->GetVolume(), 50);
  EXPECT_EQ(data->GetConferenceId(), 42u);
  delete data;
  EXPECT_EQ(api.GetStatusOnConference(42), CON_STATUS_IDLE);
  // All five count, including 4, which was received without access.
  EXPECT_EQ(api.GetConferenceListSize(), 5);
  EXPECT_EQ(api.GetIFBConferences().GetSize(), 0);
}

// The user is sent to the default IFB conference when nobody talks in the joined ones, and asked
// out of it when somebody does. Clearing the IFB flag on that conference also resets the default
// id and the mode.
TEST_F(PanelModelScript, IfbConferenceIsLeftWhileSomebodyTalksAndJoinedAgain)
{
  // Mode and default id are set before the first push, so the model finds both when it applies the
  // IFB rule.
  api.SetIfbModeDirect(1);
  api.defaultIFB = 500;
  // The 1 after the short label is the IFB flag; 100 is received with 0 and so does not appear
  // among the IFB conferences.
  api.ReceiveConf(500, "ifb", "i", 1, kTalkListen, 1, 2);
  api.ReceiveConf(100, "desk", "d", 0, kTalkListen, 2, 2);
  const PStringArray ifbs = api.GetIFBConferences();
  ASSERT_EQ(ifbs.GetSize(), 1);
  EXPECT_EQ(ifbs[0], PString("confId=500;confName=ifb"));
  EXPECT_EQ(api.IsIFBConfValid(500), 1);
  EXPECT_EQ(api.IsIFBConfValid(100), 0);
  // The request to leave in the third step is not answered by a server push, so 500 is still in
  // MONITOR in the last step and is asked to leave again.
  Run({
      {"nobody talks and the user is idle in the IFB conference: join it in MONITOR",
       [](TestUIApi& a) { a.ReceiveConfUpdate4Drovet("t", 100, CON_STATUS_MONITOR); },
       {"OnUpdateConfCount(1)", "OnForceMute(srv,1)", "OnSetConfUpdate(srv,500,1)"},
       {"OnUpdateWidget(100,desk,1,2,0)", "OnAnybodyTalking(0)"}},
      {"the server puts the user in the IFB conference",
       [](TestUIApi& a) { a.ReceiveConfUpdate4Drovet("t", 500, CON_STATUS_MONITOR); },
       {"OnUpdateConfCount(2)", "OnForceMute(srv,1)"},
       {"OnUpdateWidget(500,ifb,1,2,1)", "OnAnybodyTalking(0)"}},
      {"somebody talks in the joined conference: leave the IFB conference",
       [](TestUIApi& a) { a.ReceiveConfParticipant(CONF_PARTICIPANT_LIST, 100, 9, CON_STATUS_TALK, "bob", 1, 1); },
       {"OnSetConfUpdate(srv,500,0)"},
       {"OnUpdateWidget(100,desk,1,2,0)", "OnAnybodyTalking(1)"}},
      {"the IFB flag is cleared on the default IFB conference",
       [](TestUIApi& a) { a.ReceiveConf(500, "ifb", "i", 0, kTalkListen, 1, 2); },
       {"OnSetDefaultIFBConf(0)", "OnSetIFBMode(0)", "OnSetConfUpdate(srv,500,0)"},
       {"OnReceiveConf(,500,ifb,0,2,1,2)", "OnUpdateWidget(500,ifb,1,2,0)"}},
  });
  EXPECT_EQ(static_cast<int>(api.GetIFBMode()), 0);
  EXPECT_EQ(api.GetIFBConferences().GetSize(), 0);
}

TEST_F(PanelModelScript, ParticipantsOnTheUsersIntercomConferences)
{
  // Gives the model the user's id, 7, from which it derives the user's own intercom conferences.
  api.ReceiveAuthentication("t", "me", kUser, 0, 0, 0);
  EXPECT_EQ(api.GetICTalkConfId(0), kIcTalk);
  Run({
      {"another user talks into my listen conference",
       [](TestUIApi& a) {
         a.ReceiveConfParticipant(CONF_PARTICIPANT_LIST, kIcListen, 9, CON_STATUS_TALK, "bob", 0, 0);
       },
       {},
       {"OnContactTalking(9)", "OnCreateKey(" + N(kIcListen) + ",,,2,1,0)", "OnAnybodyTalking(0)"}},
      {"myself as listener on my talk conference: refused in the log, stored",
       [](TestUIApi& a) {
         a.ReceiveConfParticipant(CONF_PARTICIPANT_LIST, kIcTalk, kUser, CON_STATUS_MONITOR, "me", 0, 0);
       },
       {},
       {"OnCreateKey(" + N(kIcTalk) + ",,,2,1,0)", "OnAnybodyTalking(0)"}},
      {"another user listens to me: the listener count goes to the GUI",
       [](TestUIApi& a) {
         // Two participants now monitor the talk conference, but the GUI is told 1: the user's own
         // entry does not count as a listener.
         a.ReceiveConfParticipant(CONF_PARTICIPANT_LIST, kIcTalk, 9, CON_STATUS_MONITOR, "bob", 0, 0);
       },
       {},
       {"OnContactListening(9)", "OnReceiveIvrListener(1)", "OnAnybodyTalking(0)"}},
  });
  // Keys come back ordered by id, although the listen conference was pushed first. Their status
  // stays 0, because participant pushes do not change the user's own status.
  EXPECT_EQ(api.Keys(CONF_MODE_PRIVATE),
            (std::vector<KeyState>{{kIcTalk, 0, "", 2, 0, 2, 0}, {kIcListen, 0, "", 2, 0, 1, 0}}));
  EXPECT_EQ(api.GetStatusOfParticipant(kIcListen, 9), CON_STATUS_TALK);
  EXPECT_EQ(api.GetStatusOfParticipant(kIcTalk, 0), CON_STATUS_MONITOR);  // 0: the user
  // Ownership passes to the caller. Unlike GetConferenceData, this returns null for an unknown
  // participant or conference.
  std::unique_ptr<CParticipantItem> bob(api.GetParticipantData(kIcTalk, 9));
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->GetName(), PString("bob"));
  EXPECT_EQ(api.GetParticipantData(kIcTalk, 10), nullptr);
  EXPECT_EQ(api.GetParticipantData(12345, 9), nullptr);
}

TEST_F(PanelModelScript, PrivateCallIsLeftWhenOnePartyRemains)
{
  api.ReceiveAuthentication("t", "me", kUser, 0, 0, 0);
  // The upper half is the other user's id, 9, and the lower half is 300.
  uint64_t call = (9ull << 32) | 300;
  api.ReceiveConfUpdate4Drovet("t", call, CON_STATUS_TALKLISTEN);
  // Entries 1 of 2 and 2 of 2 complete the list, so the call has two parties before the script
  // starts. Removing 9 leaves only the user, which triggers the request to leave.
  api.ReceiveConfParticipant(CONF_PARTICIPANT_LIST, call, kUser, CON_STATUS_TALKLISTEN, "me", 1, 2);
  api.ReceiveConfParticipant(CONF_PARTICIPANT_LIST, call, 9, CON_STATUS_TALKLISTEN, "bob", 2, 2);
  Run({
      {"the other party leaves: the user leaves too",
       [call](TestUIApi& a) { a.ReceiveConfParticipant(CONF_PARTICIPANT_LIST, call, 9, CON_STATUS_IDLE, "bob", 0, 0); },
       {"OnSetConfUpdate(me," + N(call) + ",0)"},
       {"OnUpdateWidget(" + N(call) + ",unknown,2,2,0)", "OnAnybodyTalking(0)"}},
  });
}

TEST_F(PanelModelScript, PublicParticipantListUpdatesTheKeyOnceAtItsEnd)
{
  api.ReceiveConf(100, "desk", "d", 0, kTalkListen, 1, 1);
  api.Gui().Clear();
  // Sends participants 21, 22 and 23 as entries 1 to 3 of 3. Only the entry whose number equals
  // the total updates the widget, hence one callback for three pushes.
  for (int seq = 1; seq <= 3; ++seq)
    api.ReceiveConfParticipant(CONF_PARTICIPANT_LIST, 100, 20 + seq, CON_STATUS_MONITOR, "p", seq, 3);
  EXPECT_EQ(api.Gui().CountNamed("OnUpdateWidget"), 1u);
  EXPECT_EQ(api.Keys(CONF_MODE_PUBLIC), (std::vector<KeyState>{{100, 0, "desk", 2, 0, 3, 0}}));
  // A new list (seq 1) replaces the old one.
  api.ReceiveConfParticipant(CONF_PARTICIPANT_LIST, 100, 30, CON_STATUS_MONITOR, "q", 1, 1);
  EXPECT_EQ(api.Keys(CONF_MODE_PUBLIC), (std::vector<KeyState>{{100, 0, "desk", 2, 0, 1, 0}}));

  // Returns with the conference list locked, so each successful call needs an UnlockConfList with
  // the same mode. The calls below that return null are not paired with one.
  FCSearchList* list = api.GetParticipantListWithLock("test", 100, CONF_MODE_PUBLIC);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetSize(), 1);
  api.UnlockConfList("test", CONF_MODE_PUBLIC);
  EXPECT_EQ(api.GetParticipantListWithLock("test", 100, CONF_MODE_PRIVATE), nullptr);
  EXPECT_EQ(api.GetParticipantListWithLock("test", 100, static_cast<PrivacyMode>(2)), nullptr);
  api.UnlockConfList("test", static_cast<PrivacyMode>(2));  // releases nothing
}

TEST_F(PanelModelScript, LeaveIntercomConferencesOfOtherUsers)
{
  api.ReceiveAuthentication("t", "me", kUser, 0, 0, 0);
  // The lower halves decide: 1, 2 and 257 under user 9 are left, while 300 is kept. The user's own
  // talk conference and the plain id 55 are kept too.
  const uint64_t ids[] = {(9ull << 32) | 1, (9ull << 32) | 300, (9ull << 32) | 257, (9ull << 32) | 2, kIcTalk, 55};
  for (uint64_t id : ids)
    api.ReceiveConfUpdate4Drovet("t", id, CON_STATUS_MONITOR);
  api.ClearRequests();
  api.LeaveICConf();
  // Requests follow ascending ids (1, 2, 257), not the order in which the conferences were joined.
  EXPECT_EQ(api.Requests(),
            (std::vector<std::string>{"OnSetConfUpdate(me," + N((9ull << 32) | 1) + ",0)",
                                      "OnSetConfUpdate(me," + N((9ull << 32) | 2) + ",0)",
                                      "OnSetConfUpdate(me," + N((9ull << 32) | 257) + ",0)"}));
}

namespace {

// Holds the answers the test support gives (mode, intercom, listed contact), the pushed invitation
// (command, address) and whether the model should accept it.
struct InviteCase {
  const char* what;
  int autoAnswerMode;
  int icMode;
  uint32_t autoContact;
  int command;
  uint64_t address;
  bool accepted;
};

}  // namespace

TEST(PanelModelInvites, AutoAnswerByModeContactAndIntercom)
{
  // Only contact 5 exists, at address 0x55. Mode 1 accepts any known contact, mode 2 needs the
  // contact to be the listed one, and intercom mode accepts even when the mode is 0. Address 0x99
  // matches no contact and is refused even in mode 1.
  const InviteCase cases[] = {
      {"no auto-answer", 0, 0, 0, 0, 0x55, false},        {"answer every invitation", 1, 0, 0, 0, 0x55, true},
      {"listed contact", 2, 0, 5, 0, 0x55, true},         {"contact not listed", 2, 0, 6, 0, 0x55, false},
      {"intercom mode", 0, 1, 0, 0, 0x55, true},          {"unknown mode", 3, 0, 5, 0, 0x55, false},
      {"address of no contact", 1, 0, 0, 0, 0x99, false}, {"a cancel is never answered", 1, 0, 0, 1, 0x55, false},
  };
  const uint64_t conf = (9ull << 32) | 400;
  for (const InviteCase& c : cases) {
    // A new model for each case, so no key or conference from an accepted invitation carries over.
    TestUIApi api;
    ASSERT_EQ(api.Create(0), 1);
    api.ReceiveContact("t", MODIF_ADD, 5, 1, 4, 0x55, "uname=bob", 0, 0);
    api.autoAnswerMode = c.autoAnswerMode;
    api.icMode = c.icMode;
    api.autoAnswerContact = c.autoContact;
    api.Gui().Clear();
    api.ClearRequests();
    api.ReceiveInvite("t", c.command, "bob", conf, c.address, 1, 2);
    // Accepting changes the command shown to the GUI from 0 to 4; otherwise the pushed command
    // passes through unchanged.
    const std::string gui = "OnReceiveInvite(t," + std::to_string(c.accepted ? 4 : c.command) + ",bob," + N(conf) +
        "," + N(c.address) + ",1,2)";
    EXPECT_EQ(api.Gui().Calls(), std::vector<std::string>{gui}) << c.what;
    if (c.accepted) {
      // The answer is sent before the join. 85 is 0x55 in decimal, 5 is the contact found from
      // that address and the final 2 is TALKLISTEN, the status then requested for the conference.
      EXPECT_EQ(api.Requests(),
                (std::vector<std::string>{"OnSendInvite(t,2," + N(conf) + ",85,5,2)",
                                          "OnSetConfUpdate(t," + N(conf) + ",2)"}))
          << c.what;
    } else {
      EXPECT_TRUE(api.Requests().empty()) << c.what;
    }
  }
}

// An invited participant is held in the pending list and counts as a member only after joining
// with a real status, so the key goes from 0 members and 1 pending to 1 and 0.
TEST(PanelModelInvites, InvitationParticipantsMoveFromPendingToMembers)
{
  TestUIApi api;
  ASSERT_EQ(api.Create(0), 1);
  const uint64_t conf = (7ull << 32) | 20;
  api.ReceiveConfParticipant(CONF_PARTICIPANT_LIST, conf, 9, CON_STATUS_INVITING, "bob", 0, 0);
  EXPECT_EQ(api.Keys(CONF_MODE_PRIVATE), (std::vector<KeyState>{{conf, 0, "", 2, 0, 0, 1}}));
  // Takes the same lock as the member list does, so it is released with UnlockConfList before the
  // next push.
  FCSearchList* pending = api.GetParticipantPendingListWithLock("t", conf, CONF_MODE_PRIVATE);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->GetSize(), 1);
  api.UnlockConfList("t", CONF_MODE_PRIVATE);
  api.ReceiveConfParticipant(CONF_PARTICIPANT_LIST, conf, 9, CON_STATUS_INVITE_ACCEPTED, "bob", 0, 0);
  api.ReceiveConfParticipant(CONF_PARTICIPANT_LIST, conf, 9, CON_STATUS_TALKLISTEN, "bob", 1, 1);
  EXPECT_EQ(api.Keys(CONF_MODE_PRIVATE), (std::vector<KeyState>{{conf, 0, "", 2, 0, 1, 0}}));
  EXPECT_EQ(api.GetStatusOfParticipant(conf, 9), CON_STATUS_TALKLISTEN);
}
