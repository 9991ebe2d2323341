// The core's conferences, talk keys and mute, dial keys, invitations and
// intercom mode, preferences and credentials, status and chat, and sound
// devices, with the panel model and recording collaborators. Requests go out
// on the data token (which differs from the call token the model holds).
#include "coreTestSupport.h"

#include <panelmodel/keyitem.h>
#include <gui/InputClock.h>
#include <keystation/panel/soundPlayer.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

using coretest::CoreRig;

namespace {

// The conference used in most tests; it shows as 100 in the recorded lines.
constexpr uint64_t kConf = 100;

// Runs f on a thread of its own, as the data path's HDLC thread would.
template <class F>
std::thread::id OnDataThread(F f)
{
  // Written by the new thread and read here after the join, so no lock is needed. The join also
  // means that everything f did directly is finished when OnDataThread returns.
  std::thread::id id;
  std::thread t([&] {
    id = std::this_thread::get_id();
    f();
  });
  t.join();
  return id;
}

// Each test starts with the server call and its data link up, but with the log-in not yet
// completed: the conference or contact answers that complete it are sent by the tests that need
// them.
class CoreKeys : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The recording engine numbers its calls, so the first is "call-1", and its data token is the
    // same with "data-" in front. The expected lines below have these names written in, hence the
    // checks.
    call = rig.EstablishServerCall();
    ASSERT_EQ("call-1", std::string(call));
    ASSERT_EQ("data-call-1", std::string(rig.core->GetServerDataToken()));
  }
  // The match is by the beginning of the line, so a full name also finds longer names that start
  // with it.
  std::vector<std::string> Sent(const std::string& prefix) { return rig.Data().log.Named(prefix); }
  std::vector<std::string> Mutes() { return rig.media->log.Named("SetLocalMute"); }

  CoreRig rig;
  PString call;
};

TEST_F(CoreKeys, TalkKeySendsTheUpdateOnTheDataToken)
{
  // The last two arguments are the position in the list and its length: one of one here.
  rig.core->ReceiveConf(call, kConf, "Studio", "ST", 0, 3, 1, 1);
  rig.core->SetConfUpdate(call, kConf, CON_STATUS_TALK);
  // The call token goes in and the data token comes out; CON_STATUS_TALK is the 3 at the end.
  EXPECT_EQ(std::vector<std::string>{"SetConfUpdate(data-call-1,100,3)"}, Sent("SetConfUpdate"));
}

TEST_F(CoreKeys, ForcedMuteComesBackOnTheDataThreadAndOverridesAnUnmute)
{
  rig.core->ReceiveConf(call, kConf, "Studio", "ST", 0, 3, 1, 1);
  // Drops the lines of the call set-up, so that the comparisons below see only what the echo
  // causes.
  rig.media->log.Clear();
  // The echo of talking releases the force; the microphone follows the
  // stored mute (off).
  const std::thread::id talkThread = OnDataThread([&] { rig.core->ReceiveConfUpdate(call, kConf, CON_STATUS_TALK); });
  // The mute is done on the thread that delivered the echo and isn't queued to another one.
  EXPECT_EQ(talkThread, rig.media->muteThread.load());
  EXPECT_EQ((std::vector<std::string>{"SetAudioDetection(call-1,1)", "SetLocalMute(call-1,0,1)"}),
            rig.media->log.Lines());
  // Leaving the conference forces the microphone mute.
  rig.media->log.Clear();
  OnDataThread([&] { rig.core->ReceiveConfUpdate(call, kConf, CON_STATUS_IDLE); });
  EXPECT_EQ(std::vector<std::string>{"SetLocalMute(call-1,1,1)"}, Mutes());
  // The user's unmute while forced stays a mute; the stored choice applies
  // when the force ends.
  rig.media->log.Clear();
  // Unmuting is asked for (false), yet the engine is told 1, mute, because the force is still on.
  EXPECT_TRUE(rig.core->SetLocalMute(call, false, 1));
  // Stores the user's choice, which the core goes back to once the force ends.
  rig.config->SetLocalMute(false, true);
  EXPECT_EQ(std::vector<std::string>{"SetLocalMute(call-1,1,1)"}, Mutes());
  OnDataThread([&] { rig.core->ReceiveConfUpdate(call, kConf, CON_STATUS_TALK); });
  // The log wasn't cleared in between: the first line is the refused unmute, the second the
  // release by the talk echo.
  EXPECT_EQ((std::vector<std::string>{"SetLocalMute(call-1,1,1)", "SetLocalMute(call-1,0,1)"}), Mutes());
}

TEST_F(CoreKeys, ConferenceListCompletesTheLogInAndJoinsIntercom)
{
  rig.config->SetToConfigFile("General", "intercom", "1");
  // The log-in is still waiting in state 102 with its timer running; 0 means it is done.
  ASSERT_EQ(102, rig.core->GetIvrLoginState());
  ASSERT_TRUE(rig.core->IsIvrLoginTimerRunning());
  // Positions 1 and 2 of 3 leave the list incomplete, so neither the log-in state nor the intercom
  // conferences may change yet.
  rig.core->ReceiveConf(call, 1, "A", "A", 0, 3, 1, 3);
  rig.core->ReceiveConf(call, 2, "B", "B", 0, 3, 2, 3);
  EXPECT_EQ(102, rig.core->GetIvrLoginState());
  EXPECT_TRUE(Sent("SetConfUpdate").empty());
  // Position 3 of 3 ends the list, which completes the log-in, stops the timer and joins intercom.
  rig.core->ReceiveConf(call, 3, "C", "C", 0, 3, 3, 3);
  EXPECT_EQ(0, rig.core->GetIvrLoginState());
  EXPECT_FALSE(rig.core->IsIvrLoginTimerRunning());
  // The model picks the two conference ids, so they are asked for and not written in. Talk is
  // joined first with 3, then listen with 1.
  const uint64_t talk = rig.ui->GetICTalkConfId(0);
  const uint64_t listen = rig.ui->GetICListenConfId(0);
  EXPECT_EQ((std::vector<std::string>{"SetConfUpdate(data-call-1," + std::to_string(talk) + ",3)",
                                      "SetConfUpdate(data-call-1," + std::to_string(listen) + ",1)"}),
            Sent("SetConfUpdate"));
  // A late last conference joins nothing more.
  rig.core->ReceiveConf(call, 3, "C", "C", 0, 3, 3, 3);
  // Still the two updates from before: the join belongs to the completion of the log-in, not to
  // each end of a list.
  EXPECT_EQ(2U, Sent("SetConfUpdate").size());
}

TEST_F(CoreKeys, EmptyContactAnswerCompletesTheLogIn)
{
  // A group alone doesn't complete the log-in, even as one of one.
  rig.core->ReceiveContactGroup(call, 0, 5, "Crew", 1, 1);
  EXPECT_TRUE(rig.core->IsIvrLoginTimerRunning());
  // The short form carries a count, and 0 is a full answer: a user without contacts must not be
  // left waiting for the timer.
  rig.core->ReceiveContact(call, 0);
  EXPECT_EQ(0, rig.core->GetIvrLoginState());
  EXPECT_FALSE(rig.core->IsIvrLoginTimerRunning());
  // A group after completion does not start the timer again.
  rig.core->ReceiveContactGroup(call, 0, 6, "Other", 1, 1);
  EXPECT_FALSE(rig.core->IsIvrLoginTimerRunning());
}

// The conference is sent as 1 of 2, so the list never completes and the join seen here can't come
// from the end of the log-in.
TEST_F(CoreKeys, AutoJoinsTheDefaultIfbConferenceOnlyWhenAsked)
{
  rig.config->SetDefaultIFBConf(kConf);
  rig.core->ReceiveConf(call, kConf, "IFB", "IFB", 1, 3, 1, 2);
  // Having a default conference isn't enough; nothing at all goes out until the automatic join is
  // switched on.
  EXPECT_TRUE(rig.Data().log.Lines().empty());
  rig.config->SetAutoJoinIFB(true);
  rig.core->ReceiveConf(call, kConf, "IFB", "IFB", 1, 3, 1, 2);
  // The order counts: join as listener (1), then the IFB mode, then the status 4 with one input
  // and one output.
  EXPECT_EQ((std::vector<std::string>{"SetConfUpdate(data-call-1,100,1)", "SetIFBMode(data-call-1,1)",
                                      "SetStatus(data-call-1,1,4,1,1)"}),
            rig.Data().log.Lines());
}

// One request and the line it must leave at the data endpoint. The request gets the call token, as
// the model would pass it.
struct RoutingCase {
  const char* name;
  std::function<void(CSoftPanel&, const PString&)> request;
  const char* sent;  // nullptr: dropped (no data token of that kind)
};

class RoutingWithServerLogInOnly : public CoreKeys, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(RoutingWithServerLogInOnly, GoesOutOnTheCallThatCarriesIt)
{
  // Removes what the set-up sent, so that exactly one line can be required.
  rig.Data().log.Clear();
  GetParam().request(*rig.core, call);
  const std::vector<std::string> lines = rig.Data().log.Lines();
  // Stops the test here if the count is wrong, since the next check reads lines[0].
  ASSERT_EQ(1U, lines.size());
  EXPECT_EQ(GetParam().sent, lines[0]);
}

// Only the server call is up. Conference and contact requests go out on its data token, while the
// dial and panel requests, which belong to the matrix call, carry an empty token: "SetDial(,7)".
const RoutingCase kRouting[] = {
    {"DialExtension", [](CSoftPanel& c, const PString& t) { c.DialExtension(t, "204"); },
     "DialExtension(data-call-1,204)"},
    {"StartDialHasNoMatrixToken", [](CSoftPanel& c, const PString& t) { c.StartDial(t); }, "SetStartDial()"},
    {"Dial", [](CSoftPanel& c, const PString& t) { c.Dial(t, 7); }, "SetDial(,7)"},
    {"StopDial", [](CSoftPanel& c, const PString& t) { c.StopDial(t); }, "SetStopDial()"},
    {"PanelResetCarriesTheMode", [](CSoftPanel& c, const PString& t) { c.SetPanelReset(t); }, "SetPanelReset(,3)"},
    {"RequestConfList", [](CSoftPanel& c, const PString& t) { c.RequestConfList(t); }, "RequestConfList(data-call-1)"},
    {"GetContacts", [](CSoftPanel& c, const PString& t) { c.GetContacts(t); }, "GetContacts(data-call-1)"},
    {"GetContactGroups", [](CSoftPanel& c, const PString& t) { c.GetContactGroups(t); },
     "GetContactGroups(data-call-1)"},
};

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Requests, RoutingWithServerLogInOnly, ::testing::ValuesIn(kRouting),
                         [](const ::testing::TestParamInfo<RoutingCase>& info) { return info.param.name; });

// ---- invitations and intercom mode

class CoreInvitations : public CoreKeys {
 protected:
  void SetUp() override
  {
    // Has to come first, because it brings up the call whose token is used below.
    CoreKeys::SetUp();
    // Puts contact 42 straight into the model with address 0x4242, which reads 16962 in the
    // recorded lines. The invitation tests use this address as the known one.
    rig.ui->ReceiveContact(call, MODIF_ADD, 42, 5, 4, 0x4242, "dname=Bob", 1, 1);
    rig.core->ReceiveConf(call, kConf, "Studio", "ST", 0, 3, 1, 1);
    // Both logs start empty, so the tests see only what the invitation causes.
    rig.Data().log.Clear();
    rig.Gui().Clear();
  }
};

TEST_F(CoreInvitations, ForcedInvitationInIntercomModeFromAContactJoinsAtOnce)
{
  rig.config->SetToConfigFile("General", "intercom", "1");
  OnDataThread([&] { rig.core->ReceiveInvite(call, INVITE_INITIATE_FORCED, "Bob", kConf, 0x4242, 1, 1); });
  // The conference is joined with state 2 and without asking the user, so the incoming ringer must
  // not have been started.
  EXPECT_EQ(std::vector<std::string>{"SetConfUpdate(data-call-1,100,2)"}, Sent("SetConfUpdate"));
  EXPECT_EQ(0, rig.core->IncomingRinger().GetCount());
}

TEST_F(CoreInvitations, ForcedInvitationOutsideIntercomModeRingsForTheGui)
{
  for (const char* intercom : {"0", "1"}) {
    rig.config->SetToConfigFile("General", "intercom", intercom);
    // Outside intercom mode, or in it from an unknown address.
    const uint64_t from = intercom[0] == '0' ? 0x4242 : 0x9999;
    // Without this the second round would find the first round's invitation as well.
    rig.Gui().Clear();
    OnDataThread([&] { rig.core->ReceiveInvite(call, INVITE_INITIATE_FORCED, "Bob", kConf, from, 1, 1); });
    EXPECT_TRUE(Sent("SetConfUpdate").empty()) << intercom;
    EXPECT_EQ(1, rig.core->IncomingRinger().GetCount()) << intercom;
    const std::vector<std::string> invites = rig.Gui().CallsNamed("OnReceiveInvite");
    ASSERT_EQ(1U, invites.size()) << intercom;
    // Only the beginning is compared. The GUI gets the forced invitation with command 0, the
    // number a plain INVITE_INITIATE has.
    EXPECT_EQ(0U, invites[0].find("OnReceiveInvite(call-1,0,Bob,100,")) << invites[0];
    // The GUI's answer stops the ringing.
    rig.core->SendInvite(call, INVITE_ACCEPT, kConf, from, 42, 0);
    EXPECT_EQ(0, rig.core->IncomingRinger().GetCount()) << intercom;
  }
}

TEST_F(CoreInvitations, InvitingRingsBackAndAnAnswerMarksTheContact)
{
  rig.core->SendInvite(call, INVITE_INITIATE, kConf, 0x4242, 42, 0);
  EXPECT_EQ(1, rig.core->OutgoingRinger().GetCount());
  EXPECT_EQ(CON_STATUS_INVITING, rig.ui->GetStatusOfParticipant(kConf, 42));
  // Inviting again while invited sends nothing.
  rig.core->SendInvite(call, INVITE_INITIATE, kConf, 0x4242, 42, 0);
  // Two calls, one line: the second is dropped because contact 42 is already marked as being
  // invited. The address 0x4242 is 16962 in decimal.
  EXPECT_EQ(std::vector<std::string>{"SendInvite(data-call-1,0,ann,100,16962)"}, Sent("SendInvite"));
  // The answer arrives on the data thread and must stop the outgoing ringing.
  OnDataThread([&] { rig.core->ReceiveInvite(call, INVITE_ACCEPT, "Bob", kConf, 0x4242, 1, 1); });
  EXPECT_EQ(0, rig.core->OutgoingRinger().GetCount());
}

TEST_F(CoreInvitations, GoingIdleCancelsPendingInvitationsFirst)
{
  rig.core->SendInvite(call, INVITE_INITIATE, kConf, 0x4242, 42, 0);
  rig.Data().log.Clear();
  rig.core->SetConfUpdate(call, kConf, CON_STATUS_IDLE);
  // The cancel (command 1) must leave before the idle update (state 0).
  EXPECT_EQ((std::vector<std::string>{"SendInvite(data-call-1,1,ann,100,16962)", "SetConfUpdate(data-call-1,100,0)"}),
            rig.Data().log.Lines());
}

TEST_F(CoreInvitations, IntercomModeOffWhenAlreadyOffOnlyTellsTheServer)
{
  rig.core->SetICMode(call, 0);
  // The list is compared as a whole, so a conference update sent along with the mode would fail
  // the test.
  EXPECT_EQ(std::vector<std::string>{"SetICMode(data-call-1,0)"}, rig.Data().log.Lines());
  // The default "x" would show that the key was never written.
  EXPECT_EQ("0", std::string(rig.config->GetFromConfigFile("General", "intercom", "x")));
}

// ---- preferences, credentials, forced disconnects

TEST_F(CoreKeys, PreferencesDuringTheLogInAskForCredentialsAndConferences)
{
  // The same family as in the preferences below, so that the codec entry doesn't end the call.
  rig.config->SetCodecFamily("SpeexWide");
  // The text also holds an empty entry, an unknown key and an entry without "=". None of them may
  // stop the rest from being handled.
  rig.core->ReceivePreferences(call, "dname=Ann;;uname=x;codec=SpeexWide;other");
  EXPECT_EQ("Ann", std::string(rig.config->GetDisplayName()));
  // Both requests are part of the log-in, which is still open here; the credentials are asked for
  // first.
  EXPECT_EQ((std::vector<std::string>{"GetAltCredentials(data-call-1)", "RequestConfList(data-call-1)"}),
            rig.Data().log.Lines());
  EXPECT_EQ(1U, rig.Gui().CountNamed("OnReceivePreferences"));
}

TEST_F(CoreKeys, AnotherCodecFamilyLogsOffAtOnce)
{
  rig.config->SetCodecFamily("SpeexWide");
  // The codec stands before the name on purpose: once the family differs, the entries after it are
  // not applied.
  rig.core->ReceivePreferences(call, "codec=G.722;dname=Later");
  EXPECT_EQ("G.722", std::string(rig.config->GetCodecFamily()));
  EXPECT_NE("Later", std::string(rig.config->GetDisplayName()));
  // The bracket in the prefix keeps "StopLoopBackCall()" out of the match.
  EXPECT_EQ(std::vector<std::string>{"Stop(call-1)"}, rig.media->log.Named("Stop("));
  EXPECT_TRUE(rig.Data().log.Lines().empty());
}

TEST_F(CoreKeys, CredentialsWithAnEmptyPasswordStillEnableTheMatrix)
{
  // Code 1055 switches the matrix on and stores its server even though the password is empty.
  rig.core->ReceiveAltCredentials(call, 1055, "127.0.0.2:5000", "op", "", "", 1, 1);
  EXPECT_EQ(1, rig.core->IsQuintarEnable());
  EXPECT_EQ("127.0.0.2:5000", std::string(rig.core->GetQntLoginServer()));
  // Code 1050 switches it off and clears the server, although this answer carries an address and a
  // password.
  rig.core->ReceiveAltCredentials(call, 1050, "127.0.0.2:5000", "op", "pw", "", 1, 1);
  EXPECT_EQ(0, rig.core->IsQuintarEnable());
  EXPECT_EQ("", std::string(rig.core->GetQntLoginServer()));
}

TEST_F(CoreKeys, ForcedDisconnectReasons)
{
  rig.core->ReceiveForceDisconnect(call, "switch_location", "");
  rig.core->ReceiveForceDisconnect(call, "maintenance", "");
  // The messages reach the GUI later, so the test waits for both before it compares them.
  ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveErrorMessage", 2, std::chrono::seconds(5)));
  EXPECT_EQ((std::vector<std::string>{"OnReceiveErrorMessage(15,1,switch_location)",
                                      "OnReceiveErrorMessage(21,1,maintenance)"}),
            rig.Gui().CallsNamed("OnReceiveErrorMessage"));
  // The third argument names the new codec family. It is stored and the call is stopped, as with a
  // changed codec in the preferences.
  rig.core->ReceiveForceDisconnect(call, "codec_change", "G.722");
  EXPECT_EQ("G.722", std::string(rig.config->GetCodecFamily()));
  EXPECT_EQ(std::vector<std::string>{"Stop(call-1)"}, rig.media->log.Named("Stop("));
}

TEST_F(CoreKeys, LatePasswordAnswerIsQueuedForTheGui)
{
  // No timer runs: the answer came after its time-out.
  rig.core->ReceiveContact(call, 0);
  std::thread::id shown;
  // Notes which thread shows the message. The hook is taken out again before the test ends,
  // because it refers to the local variable shown.
  rig.Gui().SetHook([&](const std::string& name) {
    if (name == "OnReceiveErrorMessage")
      shown = std::this_thread::get_id();
  });
  const std::thread::id data =
      OnDataThread([&] { rig.core->ReceiveChangePw(call, CDataConnection::ResponseResult(RESPONSE_RESULT_SUCCESS)); });
  ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveErrorMessage", 1, std::chrono::seconds(5)));
  rig.Gui().SetHook(nullptr);
  // The answer came on the data thread, but the message must be shown on another one.
  EXPECT_NE(data, shown);
  EXPECT_EQ(std::vector<std::string>{"OnReceiveErrorMessage(0,1,Password has finally been changed...)"},
            rig.Gui().CallsNamed("OnReceiveErrorMessage"));
  // A late answer comes as a message only, not as the usual password result.
  EXPECT_EQ(0U, rig.Gui().CountNamed("OnReceiveChangePw"));
}

TEST_F(CoreKeys, PasswordChangeAnsweredInTime)
{
  rig.core->ModifyPassword(call, "old", "new");
  // State 201 stands for the waiting password change. An answer during it goes to the GUI through
  // OnReceiveChangePw and sets the state back to 0.
  EXPECT_EQ(201, rig.core->GetIvrLoginState());
  rig.core->ReceiveChangePw(call, CDataConnection::ResponseResult(RESPONSE_RESULT_SUCCESS));
  EXPECT_EQ(0, rig.core->GetIvrLoginState());
  EXPECT_EQ(1U, rig.Gui().CountNamed("OnReceiveChangePw"));
}

// ---- status and chat

TEST_F(CoreKeys, StatusKeepsTheLastOnlineStatusAndTheOnAirFlag)
{
  // Gives the own address 0x1234, which the checks below show as 4660.
  rig.core->ReceiveAuthentication(call, 0x1234, 77, 0, 0);
  // Status 11 sets the on-air flag; the change to 6 below clears it again.
  rig.core->SetStatus(call, FCGlobals::CLIENTTYPE_1, 11);
  EXPECT_TRUE(rig.config->GetOnAirStatus());
  rig.ui->OnSetIFBMode(FCGlobals::IFB_MODE_MONITOR);
  rig.core->SetStatus(call, FCGlobals::CLIENTTYPE_1, 6);
  EXPECT_FALSE(rig.config->GetOnAirStatus());
  EXPECT_EQ(6, rig.config->GetOnlineUserStatus());
  // Status 2 is sent to the server but doesn't replace the stored 6, so the last online status
  // survives it.
  rig.core->SetStatus(call, FCGlobals::CLIENTTYPE_1, 2);
  EXPECT_EQ(6, rig.config->GetOnlineUserStatus());
  const std::vector<std::string> sent = Sent("SetStatus");
  ASSERT_FALSE(sent.empty());
  // Only the last line matters here, since the earlier changes sent lines of their own.
  EXPECT_EQ("SetStatus(data-call-1,1,2,1,1)", sent.back());
  // The own status as the model sees it: the IVP address given at
  // authentication.
  const std::vector<std::string> own = rig.Gui().CallsNamed("OnReceiveStatusUpdate");
  ASSERT_FALSE(own.empty());
  // Compared by its beginning; the own address 4660 appears both as the contact and as the
  // address.
  EXPECT_EQ(0U, own.back().find("OnReceiveStatusUpdate(data-call-1,4660,2,4660,0"));
  EXPECT_EQ(std::vector<std::string>{"SetUserId(call-1,4660)"}, rig.media->log.Named("SetUserId"));
}

TEST_F(CoreKeys, ChatIsSentFromTheOwnAddressAndKeptInTheHistory)
{
  rig.core->ReceiveAuthentication(call, 0x1234, 77, 0, 0);
  rig.config->SetDisplayName("Ann");
  PString text = "hello 42";
  rig.core->SendChatMsg(call, text, 0x4242, 42);
  // The sender is the own address 4660 with the display name "Ann"; 16962 is the receiver's
  // 0x4242.
  EXPECT_EQ(std::vector<std::string>{"SendChatMsg(data-call-1,4660,Ann,hello 42,16962)"}, Sent("SendChatMsg"));
  rig.core->ReceiveChatMsg(call, 42, "Bob", "hi back", 0x4242, 1, 1);
  EXPECT_EQ(1U, rig.Gui().CountNamed("OnReceiveChatMsg"));
  // Both directions in the log-in user's history with contact 42.
  const PStringArray history = rig.config->GetChatHistory("ann", "42");
  ASSERT_EQ(2, history.GetSize());
}

// An answer that arrives on the data thread while the chat is being handed
// to the link is filed after the chat it answers.
TEST_F(CoreKeys, AnAnswerArrivingWhileTheChatIsSentIsFiledAfterIt)
{
  rig.core->ReceiveAuthentication(call, 0x1234, 77, 0, 0);
  // Runs inside SendChatMsg, after the chat is recorded and before the call returns. OnDataThread
  // waits for its thread, so if the core held a lock here that ReceiveChatMsg also needs, the test
  // would hang.
  rig.Data().onChatSent = [&] {
    OnDataThread([&] { rig.core->ReceiveChatMsg(call, 42, "Bob", "hi back", 0x4242, 1, 1); });
  };
  PString text = "hello 42";
  rig.core->SendChatMsg(call, text, 0x4242, 42);
  rig.Data().onChatSent = nullptr;
  ASSERT_EQ(1U, rig.Gui().CountNamed("OnReceiveChatMsg"));
  const std::string file = testsupport::TempFolder::Read(std::string(rig.config->GetChatFilePath("ann", "42")));
  // The file itself is checked, as order is the point: each line is date;time;sender;text, the own
  // chat first. The anchors allow no further line.
  const std::regex order("^[0-9-]+;[0-9:]+;ann;hello 42\n[0-9-]+;[0-9:]+;42;hi back\n$");
  EXPECT_TRUE(std::regex_match(file, order)) << file;
}

// ---- devices

class CoreDevices : public CoreKeys {
 protected:
  // Calls the timer's handler directly, so a device change is noticed at a moment the test
  // chooses.
  void Poll()
  {
    FCTimer timer;
    rig.core->OnDevicePlugged(timer, 0);
  }
};

TEST_F(CoreDevices, PreferredDevicePluggedInMovesTheCall)
{
  rig.devices.Set({"Speakers"}, {"Mic"});
  // The first poll takes in the starting list, against which the later one is compared.
  Poll();
  rig.config->SelectPlayerSoundDevice("Speakers");
  // With true the device becomes the preferred one, although it isn't in the list yet.
  rig.config->SelectPlayerSoundDevice("Headset", true);
  rig.media->log.Clear();
  rig.devices.Set({"Speakers", "Headset"}, {"Mic"});
  Poll();
  // When the headset appears, the running call is moved to it without a new choice by the user.
  EXPECT_EQ(std::vector<std::string>{"UpdateSoundDevices(call-1)"}, rig.media->log.Named("UpdateSoundDevices"));
  ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveErrorMessage", 1, std::chrono::seconds(5)));
  EXPECT_EQ(std::vector<std::string>{"OnReceiveErrorMessage(20,1,Switching to Preferred deviceHeadset)"},
            rig.Gui().CallsNamed("OnReceiveErrorMessage"));
}

TEST_F(CoreDevices, NewDeviceIsAnnouncedOnlyWhenPlaybackGrew)
{
  rig.devices.Set({"Speakers"}, {"Mic"});
  Poll();
  rig.config->SelectPlayerSoundDevice("Speakers");
  rig.config->SelectRecorderSoundDevice("Mic");
  // Only the recorders grow here, which must not be announced.
  rig.devices.Set({"Speakers"}, {"Mic", "Mic 2"});
  Poll();
  rig.devices.Set({"Speakers", "USB"}, {"Mic", "Mic 2"});
  Poll();
  ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveErrorMessage", 1, std::chrono::seconds(5)));
  // Exactly one message is expected for the two changes, the one for the added player "USB".
  EXPECT_EQ(std::vector<std::string>{"OnReceiveErrorMessage(20,1,New audio devices available)"},
            rig.Gui().CallsNamed("OnReceiveErrorMessage"));
}

TEST_F(CoreDevices, ReloadAllMovesTheMatrixCallOnlyWithCredentials)
{
  rig.media->log.Clear();
  rig.core->ReloadSoundDevice("*");
  // "*" stands for all calls, but only the server call exists so far.
  EXPECT_EQ(std::vector<std::string>{"UpdateSoundDevices(call-1)"}, rig.media->log.Named("UpdateSoundDevices"));
  rig.core->ReceiveAltCredentials(call, 1055, "127.0.0.1:9", "op", "pw", "", 1, 1);
  // With the credentials in place, this log-in result brings up the matrix call, which becomes
  // "call-2".
  rig.core->LoginResult(153, "00112233445566778899aabbccddeeff", 0, "127.0.0.2:4569", "127.0.0.3:4570", 1);
  rig.media->log.Clear();
  rig.core->ReloadSoundDevice("*");
  EXPECT_EQ((std::vector<std::string>{"UpdateSoundDevices(call-1)", "UpdateSoundDevices(call-2)"}),
            rig.media->log.Named("UpdateSoundDevices"));
}

TEST_F(CoreDevices, UnpluggedDeviceSwitchesOnlyAfterAReload)
{
  // The start-up check is pending: the first flagged 17 arms the switch,
  // which reloads the call and tells the GUI.
  rig.config->SelectPlayerSoundDevice("Headset");
  rig.core->AudioDeviceIssue(17, 1);
  ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveErrorMessage", 1, std::chrono::seconds(10)));
  EXPECT_EQ(std::vector<std::string>{"OnReceiveErrorMessage(17,1,Switching to Headset)"},
            rig.Gui().CallsNamed("OnReceiveErrorMessage"));
  EXPECT_EQ(1U, rig.media->log.Named("UpdateSoundDevices").size());
  // The reload set the check pending again; a flagged 16 then stops the
  // log-in timer and reports the failed log-in; a second is only logged.
  rig.core->AudioDeviceIssue(16, 1);
  // The first 16 used up the pending check, so this one must not reach the GUI again.
  rig.core->AudioDeviceIssue(16, 1);
  EXPECT_FALSE(rig.core->IsIvrLoginTimerRunning());
  // The count includes the earlier message for 17, hence 2; the new one is at index 1.
  ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveErrorMessage", 2, std::chrono::seconds(5)));
  EXPECT_EQ("OnReceiveErrorMessage(16,1,Login failed)", rig.Gui().CallsNamed("OnReceiveErrorMessage")[1]);
  EXPECT_EQ((std::vector<std::string>{"OnAudioDeviceIssue(17)", "OnAudioDeviceIssue(16)"}),
            rig.Gui().CallsNamed("OnAudioDeviceIssue"));
}

TEST_F(CoreDevices, LoopBackStartedTwiceStopsTheFirst)
{
  rig.core->StartLoopBackCall("Mic", "Speakers");
  rig.core->StartLoopBackCall("Mic", "Speakers");
  // The prefix "St" matches both the start and the stop lines, so their order can be checked: the
  // first loop-back must end before the second begins.
  EXPECT_EQ((std::vector<std::string>{"StartLoopBackCall(Mic,Speakers)", "StopLoopBackCall()",
                                      "StartLoopBackCall(Mic,Speakers)"}),
            rig.media->log.Named("St"));
}

TEST(CoreIdleTime, IsTheTimeSinceTheLastCommand)
{
  CoreRig rig;
  // 125000 ms is 2 minutes and 5 seconds. The division by 60000 gives 2 and leaves 55 seconds
  // before a slow run would read 3.
  PanelInputClock::SetLastInputMs(PanelInputClock::NowMs() - 125000);
  EXPECT_EQ(2UL, rig.core->GetIdleTime() / 60000);
  // Counts as a new command, which brings the idle time back to about zero.
  PanelInputClock::Touch();
  EXPECT_EQ(0UL, rig.core->GetIdleTime() / 60000);
}

}  // namespace
