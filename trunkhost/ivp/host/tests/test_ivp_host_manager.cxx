// The trunk host IVP manager in process: a manager listening on an ephemeral
// port, a task whose call was placed to a silent port (so it stays in
// set-up), the call's data connection recording its requests, the trunk host
// registry recording what it is asked, the client events and the posted
// events recorded. The callbacks are called directly, as the IVP thread
// would.
#include "hostTestSupport.h"

#include <trunkhost/ivpmedia/ivpCodecs.h>

#include <message/kxMsg1x4.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using hosttest::EventSink;
using hosttest::HostSettings;
using hosttest::Line;
using hosttest::PostedEvents;
using hosttest::ReadyTask;
using hosttest::Record;
using hosttest::RecordingDataConnection;
using hosttest::RecordingPresence;
using hosttest::SilentPort;
using Strings = std::vector<std::string>;

// ---- values without a manager ------------------------------------------------------------

struct CodecCase {
  // The rate is in samples per second and the duration in milliseconds. In each accepted row,
  // frame time times frames per packet gives the samples in one packet: 80 * 4 = 320 = 16000 * 20
  // / 1000 for the first accepted 0x20 row, and 640 * 3 = 1920 for 0x200 at 32000 and 60 ms. Keep
  // that product right when adding a row.
  int32_t codec, rate, duration;
  bool accepted;
  TrunkhostCodecFrame frame;  // frame size, frame time, frames per packet
};

class CodecFrameTest : public testing::TestWithParam<CodecCase> {};

// CodecFrame is called on the class itself, so these cases need no manager, port or settings. Its
// return value says whether the combination is usable, and the values come back through the
// pointer.
TEST_P(CodecFrameTest, RateAndDurationGiveTheFrameValuesOrARefusal)
{
  const CodecCase& c = GetParam();
  // Preset to ones so that an accepted call that leaves the frame untouched fails: no accepted row
  // expects a frame time of 1.
  TrunkhostCodecFrame frame{1, 1, 1};
  ASSERT_EQ(TrunkhostIvpManager::CodecFrame(c.codec, c.rate, c.duration, &frame), c.accepted);
  // After a refusal the content of the frame is left open, so it is not compared; the refused rows
  // therefore carry an empty frame.
  if (!c.accepted)
    return;
  EXPECT_EQ(frame.frameSize, c.frame.frameSize);
  EXPECT_EQ(frame.frameTime, c.frame.frameTime);
  EXPECT_EQ(frame.framesPerPacket, c.frame.framesPerPacket);
}

// The rows pair each codec with rates on both sides of its limits: 0x20 takes 16000 but not 8000,
// 0x40 takes 48000 but not 44100, 0x100 takes 8000 but not 11025, and 0x200 takes 32000 but not
// 24000. Codec values 0x80 and 0 are refused even at 16000. For 0x200 the frame size comes from
// GetSpeexFrameSize, with a first argument that goes with the rate: 5 at 8000, 8 at 16000 and 10
// at 32000.
INSTANTIATE_TEST_SUITE_P(
    Codecs, CodecFrameTest,
    testing::Values(CodecCase{0x20, 8000, 20, false, {}}, CodecCase{0x20, 16000, 20, true, {40, 80, 4}},
                    CodecCase{0x20, 16000, 40, true, {40, 80, 8}}, CodecCase{0x40, 16000, 20, true, {32, 16, 20}},
                    CodecCase{0x40, 48000, 10, true, {96, 48, 10}}, CodecCase{0x40, 44100, 20, false, {}},
                    CodecCase{0x100, 8000, 30, true, {16, 8, 30}}, CodecCase{0x100, 11025, 20, false, {}},
                    CodecCase{0x200, 16000, 20, true, {uint16_t(GetSpeexFrameSize(8, 16000)), 320, 1}},
                    CodecCase{0x200, 8000, 40, true, {uint16_t(GetSpeexFrameSize(5, 8000)), 160, 2}},
                    CodecCase{0x200, 32000, 60, true, {uint16_t(GetSpeexFrameSize(10, 32000)), 640, 3}},
                    CodecCase{0x200, 24000, 20, false, {}}, CodecCase{0x80, 16000, 20, false, {}},
                    CodecCase{0, 16000, 20, false, {}}));

// Types 1 and 2 put a prefix before the name and the version after it, joined by dots. Type 0
// passes the name through without a version, and the values outside 0 to 2 give an empty
// destination, which is how a caller recognises an unknown type.
TEST(HostDestinationTest, ByConnectionType)
{
  struct Case {
    int32_t type;
    const char* name;
    const char* destination;
  };
  const Case cases[] = {
      {1, "alice", "client_ivr.alice.2_7_1_1_win32"},
      {2, "ch1", "channel_ivr.ch1.2_7_1_1_win32"},
      {0, "ch1", "ch1"},
      {3, "ch1", ""},
      {-1, "ch1", ""},
  };
  // The version is built with underscores because dots already separate the parts of a
  // destination. It is pinned to its literal first, since the expected strings above spell it out;
  // a version change has to be made in both places.
  const std::string version = static_cast<const char*>(TrunkhostConfig::GetVersion('_'));
  EXPECT_EQ(version, "2_7_1_1_win32");
  for (const Case& c : cases)
    EXPECT_EQ(TrunkhostIvpManager::Destination(c.type, c.name, version), c.destination) << "type " << c.type;
}

// ---- a manager with one task in set-up ---------------------------------------------------

class HostManagerTest : public testing::Test {
 protected:
  // The presence is created before the manager, so that it already exists for whatever the manager
  // does while starting. The sink is attached before Initialise for the same reason. A failed
  // ASSERT in SetUp makes googletest skip the test body, so no test runs against a manager that
  // did not start.
  void SetUp() override
  {
    presence = std::make_unique<RecordingPresence>(registry);
    manager = std::make_unique<TrunkhostIvpManager>();
    manager->SetCommandInterface(&sink);
    ASSERT_EQ(manager->Initialise(nullptr), 1);
  }
  // The order matters: the manager was given a raw pointer to the task, so the task has to outlive
  // it, and the presence is released after the manager as well. Leaving this to the members' own
  // destructors would run in reverse order of declaration and destroy the task before the manager.
  void TearDown() override
  {
    events.reset();
    manager.reset();
    presence.reset();
    task.reset();
  }

  /// Places the task's call to the silent port; its data connection records.
  void Place(int32_t type = ConnectionType_Channel, const char* name = "ch1")
  {
    // The task must exist first, because the event recorder is bound to its id, and the recorder
    // must exist before MakeCall so that events posted during placement are not missed.
    task = ReadyTask(type, name, silent.Port());
    events = std::make_unique<PostedEvents>(task->GetTaskId());
    ASSERT_EQ(manager->MakeCall(task.get()), 1);
    // The token is assigned by MakeCall, so it is read afterwards. It is stored in the fixture
    // instead of being returned because googletest's ASSERT macros need a function returning void.
    token = task->GetConnectionToken();
    ASSERT_NE(token, 0);
    // Registered under the call's own token, which is how the manager finds the connection to send
    // a request on. From here on each request made for this task shows up as a line in requests.
    ASSERT_TRUE(manager->GetDataEndpoint()->AddConnection(
        new RecordingDataConnection(manager->GetDataEndpoint(), token, requests)));
  }
  // The silent port does not answer, so a test moves the task to the in-progress state by hand.
  // Several callbacks behave differently before and after this step.
  void Answered() { task->SetTaskStatus(TaskStatus_CallInProgress, TrunkhostTask::kNoResult); }

  // Members are constructed before SetUp runs, so these settings are in place when the manager
  // initialises. A test that calls Write later changes them for a manager that is already running.
  HostSettings settings{"[General]\nmasterUserName=Boss\nmasterUserId=77\n"};
  SilentPort silent;
  // Kept apart from requests so that a test can show that an action went to one side and left the
  // other empty.
  Record registry;
  Record requests;
  EventSink sink;
  std::unique_ptr<RecordingPresence> presence;
  std::unique_ptr<TrunkhostIvpManager> manager;
  std::unique_ptr<TrunkhostTask> task;
  std::unique_ptr<PostedEvents> events;
  // Zero stands for no call placed; looking up a task by token 0 finds nothing.
  uint16_t token = 0;
};

// The connection token and the call token are separate identifiers. During set-up the first is
// already valid, and also serves as the call number, while the second is still 0, so code that
// handles a call this early has to go by the connection token.
TEST_F(HostManagerTest, APlacedCallListsItsTaskUnderItsCallNumber)
{
  Place();
  EXPECT_EQ(task->GetTaskStatus(), TaskStatus_SettingUpCall);
  EXPECT_EQ(task->GetCallToken(), 0u);
  EXPECT_EQ(manager->FindTaskByConnectionToken(token), task.get());
  EXPECT_EQ(manager->FindTaskByConnectionToken(0), nullptr);
  EXPECT_EQ(manager->GetConnectionCount(), 1u);
  EXPECT_NE(manager->FindConnectionByCallNumber(token), nullptr);
}

// The lookup checks the type of the connection as well as the token. It answers null both for a
// token with a connection of another type and for a token with no connection at all, so callers
// have to handle null even for a call that exists.
TEST_F(HostManagerTest, TheDataConnectionOfATokenIsFoundOnlyAsAnIvpDataConnection)
{
  Place();
  // The recording connection is a plain data connection: not handed out.
  EXPECT_TRUE(manager->GetDataConnectionWithLock(token) == nullptr);
  EXPECT_TRUE(manager->GetDataConnectionWithLock(uint16_t(token + 1)) == nullptr);
  // A connection without a call behind it is enough here, because the lookup goes by token and
  // type.
  IVPConnection* noCall = nullptr;
  auto* ivp = new trunkhost::IvpDataConnection(manager->GetDataEndpoint(), uint16_t(token + 1), noCall);
  ASSERT_TRUE(manager->GetDataEndpoint()->AddConnection(ivp));
  // The safe pointer holds the connection until the test body ends, so it is released before
  // TearDown destroys the manager and its endpoint.
  PSafePtr<trunkhost::IvpDataConnection> found = manager->GetDataConnectionWithLock(uint16_t(token + 1));
  EXPECT_TRUE(found == ivp);
}

// The task is made directly, without Place, so that its status can be changed before MakeCall sees
// it. The refusal must leave the status alone and must not list the task.
TEST_F(HostManagerTest, ATaskInAnotherStatusIsNotCalled)
{
  task = ReadyTask(ConnectionType_Channel, "ch1", silent.Port());
  task->SetTaskStatus(TaskStatus_CallInProgress, TrunkhostTask::kNoResult);
  EXPECT_EQ(manager->MakeCall(task.get()), 0);
  EXPECT_EQ(task->GetTaskStatus(), TaskStatus_CallInProgress);
  EXPECT_EQ(manager->GetTaskCount(), 0u);
}

// The name becomes the test's suffix, the ini text is written to the settings before the call, and
// the other fields go into the task.
struct RefusalCase {
  const char* name;
  const char* ini;
  int32_t type;
  const char* mediaServer;
  const char* key;
};

// WithParamInterface adds the parameter to a fixture that already derives from testing::Test;
// TestWithParam would bring in a second Test base.
class HostRefusalTest : public HostManagerTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(HostRefusalTest, ARefusedPlacementLeavesNoCallAndNoListedTask)
{
  const RefusalCase& c = GetParam();
  // Written after SetUp has initialised the manager, so the refusals that depend on settings show
  // that the codec and encryption values are read when a call is placed.
  settings.Write(c.ini);
  task = ReadyTask(c.type, "ch1", silent.Port(), c.mediaServer);
  task->SetMediaKey(c.key);
  EXPECT_EQ(manager->MakeCall(task.get()), 0);
  // A refusal is told by the return value: the task keeps its set-up status, and it is up to the
  // caller to act on the 0.
  EXPECT_EQ(task->GetTaskStatus(), TaskStatus_SettingUpCall);
  EXPECT_EQ(manager->GetConnectionCount(), 0u);
  EXPECT_EQ(manager->GetTaskCount(), 0u);
  EXPECT_EQ(task->GetConnectionToken(), 0);
}

// Each row makes one step of placement fail. Type 3 has no destination; codec 32 at 8000 and codec
// 512 at 24000 are the 0x20 and 0x200 combinations that CodecFrame refuses; the .invalid domain is
// reserved and does not resolve; and the last row has encryption on with a key of 4 hex digits
// where the others have 32. The function at the end supplies test names, which googletest requires
// to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Refusals, HostRefusalTest,
    testing::Values(RefusalCase{"UnknownType", "", 3, "127.0.0.1", "0123456789ABCDEF0123456789ABCDEF"},
                    RefusalCase{"G722At8k", "[Audio]\ncodec=32\ncodecSamplingRate=8000\n", 2, "127.0.0.1",
                                "0123456789ABCDEF0123456789ABCDEF"},
                    RefusalCase{"SpeexAt24k", "[Audio]\ncodec=512\ncodecSamplingRate=24000\n", 2, "127.0.0.1",
                                "0123456789ABCDEF0123456789ABCDEF"},
                    RefusalCase{"HostNotResolved", "", 2, "no-such-host.invalid", "0123456789ABCDEF0123456789ABCDEF"},
                    RefusalCase{"MalformedKeyEncrypted", "[Connection]\nivpBaseListenPort=0\nencryption=1\n", 2,
                                "127.0.0.1", "0123"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ---- queued work ------------------------------------------------------------------------------

TEST_F(HostManagerTest, OtherCallActionsBecomeTheirRequestsInOrder)
{
  Place();
  task->QueueOtherCallAction(TrunkhostTask::Cmd_RequestContacts, 0);
  task->QueueOtherCallAction(TrunkhostTask::Cmd_RequestConference, 0);
  task->QueueOtherCallAction(TrunkhostTask::Cmd_RequestContactGroups, 0);
  task->QueueOtherCallAction(TrunkhostTask::Cmd_RequestChannels, 0);
  // The second argument is the id to select and is passed on unchanged, while for the request
  // commands above it has no effect on the line sent.
  task->QueueOtherCallAction(TrunkhostTask::Cmd_SelectPartition, 31);
  task->QueueOtherCallAction(TrunkhostTask::Cmd_SelectRole, 32);
  // The first two values change places on the way: 3, 2, 1, 4 is queued and SetStatus(2,3,1,4) is
  // sent.
  task->QueueSetStatusAction(3, 2, 1, 4);
  // The ids need more than 32 bits: 0x100000002 is 4294967298, and cutting it to 32 bits would
  // leave 2, which the expected line would expose. The chat ids below serve the same purpose.
  task->QueueSendInviteAction(2, "ann", 0x100000002ull, 0x300000004ull);
  task->QueueSendInviteAction(4, "bob", 5, 6);
  // An invitation status outside the accepted values is sent as 4 instead of being dropped, so
  // both 9 and -1 become 4, while 2 and 4 go through as they are.
  task->QueueSendInviteAction(9, "cid", 5, 6);
  task->QueueSendInviteAction(-1, "dan", 5, 6);
  task->QueueSendChatAction(0x700000008ull, "eve", "hello; there", 0x900000010ull);
  task->QueueOtherCallAction(TrunkhostTask::Cmd_SetICMode, 1);
  task->QueueOtherCallAction(99, 1);  // skipped
  task->QueueOtherCallAction(TrunkhostTask::Cmd_SetStatus, 1);  // a status without its values: skipped
  // A valid action after the two skipped ones shows that an unusable entry does not stop the rest
  // of the queue.
  task->QueueOtherCallAction(TrunkhostTask::Cmd_RequestContacts, 0);

  // One call works through the whole queue: 16 actions go in and 14 requests come out. The skipped
  // entries are removed too, which is why the queue is empty afterwards.
  manager->RunOtherCallAction(task.get());

  const Strings expected = {
      "GetContacts()",         "RequestConfList()",
      "GetContactGroups()",    "GetChannelContacts()",
      "SelectPartition(31)",   "SelectRole(32)",
      "SetStatus(2,3,1,4)",    "SendInvite(2,ann,4294967298,12884901892)",
      "SendInvite(4,bob,5,6)", "SendInvite(4,cid,5,6)",
      "SendInvite(4,dan,5,6)", "SendChatMsg(30064771080,eve,hello; there,38654705680)",
      "SetICMode(1)",          "GetContacts()",
  };
  EXPECT_EQ(requests.Lines(), expected);
  EXPECT_FALSE(task->HasOtherCallActions());
}

struct ConferenceCase {
  const char* name;
  int32_t type;
  int32_t value;
  Strings requests;
  Strings registry;
  // A change to a non-zero status is remembered on the task and a change to 0 is not, so the two
  // ChangeStatus rows expect 1 and 0; the other types leave the count at 0.
  int remembered;  // conferences remembered afterwards
};

class ConferenceActionTest : public HostManagerTest, public testing::WithParamInterface<ConferenceCase> {};

TEST_P(ConferenceActionTest, EachTypeGoesWhereItBelongs)
{
  const ConferenceCase& c = GetParam();
  Place();
  // Placing the call may already have left lines in the registry record; clearing them leaves what
  // the action itself causes.
  registry.Clear();
  task->QueueConferenceAction(900, c.type, c.value);
  manager->RunConferenceAction(task.get());
  EXPECT_EQ(requests.Lines(), c.requests);
  EXPECT_EQ(registry.Lines(), c.registry);
  EXPECT_EQ(task->GetRequestedConferenceCount(), c.remembered);
  EXPECT_FALSE(task->HasConferenceActions());
}

// Status changes and list requests go out on the data connection; volume, mute, call and RMK
// actions go to the registry instead. The volume is clamped to 16 bits, so 70000 becomes 65535 and
// -3 becomes 0. For SET_CALL, 1 means on and 2 means off, passed on as 1 and 0. Type 6 is unknown:
// it is taken off the queue without any effect. The 4242 is the participant id, which here comes
// from the test support and not from the row.
INSTANTIATE_TEST_SUITE_P(
    Types, ConferenceActionTest,
    testing::Values(
        ConferenceCase{"ChangeStatus", TrunkhostTask::CHANGE_STATUS, 3, {"SetConfUpdate(900,3)"}, {}, 1},
        ConferenceCase{"ChangeStatusOff", TrunkhostTask::CHANGE_STATUS, 0, {"SetConfUpdate(900,0)"}, {}, 0},
        ConferenceCase{"Volume", TrunkhostTask::SET_VOLUME, 70000, {}, {"SetParticipantConfVolume(4242,900,65535)"}, 0},
        ConferenceCase{
            "NegativeVolume", TrunkhostTask::SET_VOLUME, -3, {}, {"SetParticipantConfVolume(4242,900,0)"}, 0},
        ConferenceCase{"Mute", TrunkhostTask::SET_MUTE, 1, {}, {"MuteParticipantConf(4242,900)"}, 0},
        ConferenceCase{"Unmute", TrunkhostTask::SET_MUTE, 0, {}, {"UnmuteParticipantConf(4242,900)"}, 0},
        ConferenceCase{"CallOn", TrunkhostTask::SET_CALL, 1, {}, {"RequestConferenceCall(4242,900,1)"}, 0},
        ConferenceCase{"CallOff", TrunkhostTask::SET_CALL, 2, {}, {"RequestConferenceCall(4242,900,0)"}, 0},
        ConferenceCase{"Rmk", TrunkhostTask::SET_RMK, 0, {}, {"RMKConferenceParticipants(4242,900)"}, 0},
        ConferenceCase{"Conferences", TrunkhostTask::GET_CONFS, 0, {"RequestConfList()"}, {}, 0},
        ConferenceCase{"Unknown", 6, 1, {}, {}, 0}),
    [](const testing::TestParamInfo<ConferenceCase>& info) { return std::string(info.param.name); });

// The three routes yield 1 and 2 in the last two fields of the status, where a task without routes
// sends 0 and 0, as the authentication cases show.
TEST_F(HostManagerTest, OnlineStatusCountsTheCurrentRoutes)
{
  Place();
  task->UpdateCurrentAudioRoutes(std::unique_ptr<TrunkhostAudioRoute>(TrunkhostAudioRoute::Create(1, 0, 0, false, 5)));
  task->UpdateCurrentAudioRoutes(std::unique_ptr<TrunkhostAudioRoute>(TrunkhostAudioRoute::Create(1, 0, 1, true, 5)));
  task->UpdateCurrentAudioRoutes(std::unique_ptr<TrunkhostAudioRoute>(TrunkhostAudioRoute::Create(1, 1, 0, true, 5)));
  manager->UpdateOnlineStatus(task.get());
  // With a connection type the manager does not know, the second update sends nothing, so a single
  // SetStatus is expected for two calls.
  task->SetConnectionType(7);
  manager->UpdateOnlineStatus(task.get());
  EXPECT_EQ(requests.Lines(), Strings{"SetStatus(2,4,1,2)"});
}

// ---- authentication ------------------------------------------------------------------------------

struct AuthenticationCase {
  const char* name;
  int32_t type;
  const char* masterName;
  Strings requests;
};

class AuthenticationTest : public HostManagerTest, public testing::WithParamInterface<AuthenticationCase> {};

TEST_P(AuthenticationTest, ReadiesTheDataChannelAndReportsInOrder)
{
  const AuthenticationCase& c = GetParam();
  // The master name is replaced after the manager has initialised, so the manager must pick it up
  // later than Initialise; a name cached there would still be Boss in every row. The id 77 is
  // written again along with it.
  settings.Write(std::string("[General]\nmasterUserId=77\nmasterUserName=") + c.masterName + "\n");
  Place(c.type, "alice");
  Answered();
  registry.Clear();
  // The high 32 bits identify the server and the low 32 bits the client on it. The registry is
  // told of the server with the low part cleared: 0x0A0B0C0D00001234 becomes 0x0A0B0C0D00000000.
  const uint64_t address = 0x0A0B0C0D00001234ull;
  manager->OnReceiveAuthentication(token, 4242, address, 1, 1);

  EXPECT_EQ(requests.Lines(), c.requests);
  EXPECT_TRUE(task->IsDataChannelReady());
  // The order is part of the check: the server is announced first, then the participant is logged
  // in at its full address, and last the data token is tied to the participant.
  const Strings expectedRegistry = {
      Line("ServerOnline", "127.0.0.1", 0x0A0B0C0D00000000ull, "", 0),
      Line("LoginParticipant", address, 4242, "alice"),
      Line("SetParticipantDataToken", 4242, token),
  };
  EXPECT_EQ(registry.Lines(), expectedRegistry);
  const int id = task->GetTaskId();
  EXPECT_EQ(sink.Events(), (Strings{Line("ServerOnLine", id, 4242), Line("DataReady", id)}));
  // Posted events reach the recorder separately from the callback's return, so the test waits for
  // one before comparing. The sink's events above are compared at once, without a wait.
  ASSERT_TRUE(events->WaitForCount(1));
  EXPECT_EQ(events->Seen(), Strings{"3/4/0"});
}

// A user connection sends neither request, while the other two types send the master followed by a
// status starting with 2 or 0. The master name is embedded in a text of key=value; fields, so a
// name containing a semicolon or an equals sign would break it up; then SetClientMaster is left
// out and the status still goes. Valid UTF-8 passes byte for byte, including a four-byte
// character, whereas a lone 0xF6 byte is not valid UTF-8 and is treated like a separator.
INSTANTIATE_TEST_SUITE_P(
    Types, AuthenticationTest,
    testing::Values(
        AuthenticationCase{"User", ConnectionType_User, "Boss", {}},
        AuthenticationCase{"Channel",
                           ConnectionType_Channel,
                           "Boss",
                           {"SetClientMaster(77,type=1;dname=Boss;)", "SetStatus(2,4,0,0)"}},
        AuthenticationCase{"NoLogin",
                           ConnectionType_NoLogin,
                           "Boss",
                           {"SetClientMaster(77,type=1;dname=Boss;)", "SetStatus(0,4,0,0)"}},
        AuthenticationCase{"MasterNameWithSeparator", ConnectionType_Channel, "Bo;ss", {"SetStatus(2,4,0,0)"}},
        AuthenticationCase{"MasterNameWithEquals", ConnectionType_Channel, "Bo=ss", {"SetStatus(2,4,0,0)"}},
        AuthenticationCase{"MasterNameOutsideAscii",
                           ConnectionType_Channel,
                           "B\xC3\xB6ss \xF0\x9F\x98\x80",
                           {"SetClientMaster(77,type=1;dname=B\xC3\xB6ss \xF0\x9F\x98\x80;)", "SetStatus(2,4,0,0)"}},
        // as an earlier build stored it, one byte per character
        AuthenticationCase{"MasterNameNotUtf8", ConnectionType_Channel, "B\xF6ss", {"SetStatus(2,4,0,0)"}}),
    [](const testing::TestParamInfo<AuthenticationCase>& info) { return std::string(info.param.name); });

// ---- message callbacks -------------------------------------------------------------------------------

struct MessageCase {
  const char* name;
  bool answered;  // the task's call is in progress (else still in set-up)
  // When false, the message is delivered under the next token, which belongs to no call.
  bool knownToken;
  // Receives the manager and the token at run time, because neither exists when the table is
  // built.
  std::function<void(TrunkhostIvpManager&, uint16_t)> deliver;
  Strings clientEvents;  // "#" stands for the task id
  Strings registry;
  Strings posted;
};

class MessageCallbackTest : public HostManagerTest, public testing::WithParamInterface<MessageCase> {};

// The task id is known only once a test has its task, so the table writes a placeholder. The first
// one in each line is replaced and lines without one pass unchanged; the loop takes a copy because
// it edits the line.
Strings WithTaskId(const Strings& lines, int id)
{
  Strings out;
  for (std::string line : lines) {
    const size_t at = line.find('#');
    if (at != std::string::npos)
      line.replace(at, 1, std::to_string(id));
    out.push_back(line);
  }
  return out;
}

TEST_P(MessageCallbackTest, UpdatesRegistryAndReportsEvents)
{
  const MessageCase& c = GetParam();
  Place();
  if (c.answered)
    Answered();
  // Drops what placing the call recorded, so that an empty expectation really means the callback
  // left the registry alone.
  registry.Clear();
  c.deliver(*manager, c.knownToken ? token : uint16_t(token + 1));
  const int id = task->GetTaskId();
  EXPECT_EQ(sink.Events(), WithTaskId(c.clientEvents, id));
  EXPECT_EQ(registry.Lines(), c.registry);
  // Posted events may arrive after the callback returns, so the test waits until the expected
  // number is there. With none expected there is nothing to wait for and the record is compared as
  // it stands.
  if (!c.posted.empty()) {
    ASSERT_TRUE(events->WaitForCount(c.posted.size()));
  }
  EXPECT_EQ(events->Seen(), c.posted);
}

const uint64_t kAddress = 0x0A00000200000005ull;
// The server part of kAddress: the same high 32 bits with the low 32 bits cleared, which is what
// the registry receives in ServerOnline.
const uint64_t kRouter = 0x0A00000200000000ull;

// Contacts and contact groups are dropped during set-up, while conference configuration and chat
// are accepted. Values out of range are handled in two ways: a contact group modification of 7 is
// still reported, as -1, but conference status 4 and participant status 9 drop the whole message.
// A status update of 1 logs the address out; 4 logs it in, with the id 77 also standing in for the
// name, and then sets the status. An unknown token has no effect on client, registry or posted
// events.
INSTANTIATE_TEST_SUITE_P(
    Callbacks, MessageCallbackTest,
    testing::Values(
        MessageCase{"ContactGroupInCall",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveContactGroup(t, 0, 12, "crew", 1, 3); },
                    {"ContactGroup(#,0,12,crew,1,3)"},
                    {},
                    {}},
        MessageCase{"ContactGroupUnknownModification",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveContactGroup(t, 7, 12, "crew", 1, 3); },
                    {"ContactGroup(#,-1,12,crew,1,3)"},
                    {},
                    {}},
        MessageCase{"ContactGroupDuringSetUp",
                    false,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveContactGroup(t, 0, 12, "crew", 1, 3); },
                    {},
                    {},
                    {}},
        MessageCase{"ContactInCall",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveContact(t, 1, 5, 12, "amy", 2, 3); },
                    {"Contact(#,1,5,12,amy,2,3)"},
                    {},
                    {}},
        MessageCase{"ContactDuringSetUp",
                    false,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveContact(t, 1, 5, 12, "amy", 2, 3); },
                    {},
                    {},
                    {}},
        MessageCase{"ConferenceConfigurationDuringSetUp",
                    false,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) {
                      // The client event carries all the values, whereas the registry is given
                      // just the id and the long name.
                      m.OnReceiveConferenceConfigUpdate(t, 900, "Stage", "STG", 3, 1, 2);
                    },
                    {"Conference(#,900,Stage,STG,3,1,2)"},
                    {"ConfigureConference(900,Stage)"},
                    {"3/5/0"}},
        MessageCase{"ConferenceLinked",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveConferenceLinkUpdate(t, 1, 2, 1, 40, 0); },
                    {},
                    {"LinkConferences(1,2)"},
                    {"3/15/0"}},
        MessageCase{"ConferenceUnlinked",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveConferenceLinkUpdate(t, 1, 2, 0, 0, 0); },
                    {},
                    {"UnlinkConferences(1,2)"},
                    {"3/16/0"}},
        MessageCase{"ConferenceStatusTalkListen",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveConferenceStatusUpdate(t, 900, 3); },
                    {"ConfStatus(#,900,3)"},
                    {"ModifyConference(4242,900,3)"},
                    {"3/6/0"}},
        MessageCase{"ConferenceStatusNoAccess",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveConferenceStatusUpdate(t, 900, 0); },
                    {"ConfStatus(#,900,0)"},
                    {"ModifyConference(4242,900,0)"},
                    {"3/9/0"}},
        MessageCase{"ConferenceStatusOutOfRange",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveConferenceStatusUpdate(t, 900, 4); },
                    {},
                    {},
                    {}},
        MessageCase{"ConferenceCallSet",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveConferenceCall(t, 900, 77, 1); },
                    {},
                    {"IncomingCallFromParticipant(77,900,1)"},
                    {"3/10/0"}},
        MessageCase{"ConferenceCallCleared",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveConferenceCall(t, 900, 77, 2); },
                    {},
                    {"IncomingCallFromParticipant(77,900,0)"},
                    {"3/11/0"}},
        MessageCase{"ConferenceRmk",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveConferenceRMK(t, 900, 77); },
                    {},
                    {"IncomingRMKFromParticipant(77,900)"},
                    {"3/12/0"}},
        MessageCase{
            "ParticipantTalkOnly",
            true,
            true,
            [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveConfParticipant(t, 0, 900, 77, 2, "Ann", 1, 1); },
            {"ConfParticipant(#,900,0,77,2)"},
            {"ModifyConference(77,900,2)"},
            {"3/8/0"}},
        MessageCase{
            "ParticipantStatusOutOfRange",
            true,
            true,
            [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveConfParticipant(t, 0, 900, 77, 9, "Ann", 1, 1); },
            {},
            {},
            {}},
        MessageCase{"StatusOffline",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveStatusUpdate(t, 77, 1, kAddress, 1, 1); },
                    {Line("ContactStatus", "#", 77, 1, kAddress)},
                    {Line("ServerOnline", "", kRouter, "", 0), Line("LogoutParticipant", kAddress)},
                    {"3/13/0"}},
        MessageCase{"StatusAvailable",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveStatusUpdate(t, 77, 4, kAddress, 1, 1); },
                    {Line("ContactStatus", "#", 77, 4, kAddress)},
                    {Line("ServerOnline", "", kRouter, "", 0), Line("LoginParticipant", kAddress, 77, 77),
                     Line("ModifyParticipantStatus", kAddress, 4)},
                    {"3/13/0"}},
        MessageCase{"Invitation",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveInvite(t, 2, "ann", 900, kAddress, 1, 1); },
                    {Line("Invite", "#", 900, "ann", 2, kAddress)},
                    {},
                    {}},
        MessageCase{"Chat",
                    false,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveChatMsg(t, 77, "ann", "hi", kAddress, 1, 1); },
                    {Line("Chat", "#", 77, "ann", "hi", kAddress)},
                    {},
                    {}},
        MessageCase{"ServerUp",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveUpdateServerUp(t); },
                    {},
                    {},
                    {"5/0/0"}},
        MessageCase{"UnknownMessage",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveUnknownMessage(t, CKxMsg1x4(31000, 5)); },
                    {},
                    {"DeliverUnknownMessage(4242,31000)"},
                    {}},
        MessageCase{"DataLinkUp",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnDataConnected(t); },
                    {},
                    {},
                    {"3/0/0"}},
        MessageCase{"DataLinkDown",
                    true,
                    true,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnDataDisconnected(t); },
                    {},
                    {},
                    {"3/1/0"}},
        MessageCase{"UnknownTokenConference",
                    true,
                    false,
                    [](TrunkhostIvpManager& m,
                       uint16_t t) { m.OnReceiveConferenceConfigUpdate(t, 900, "Stage", "STG", 3, 1, 2); },
                    {},
                    {},
                    {}},
        MessageCase{"UnknownTokenStatus",
                    true,
                    false,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveStatusUpdate(t, 77, 4, kAddress, 1, 1); },
                    {},
                    {},
                    {}},
        MessageCase{"UnknownTokenAuthentication",
                    true,
                    false,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveAuthentication(t, 77, kAddress, 1, 1); },
                    {},
                    {},
                    {}},
        MessageCase{"UnknownTokenUnknownMessage",
                    true,
                    false,
                    [](TrunkhostIvpManager& m, uint16_t t) { m.OnReceiveUnknownMessage(t, CKxMsg1x4(31000, 5)); },
                    {},
                    {},
                    {}}),
    [](const testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// A state of -1 means that nothing is stored for the conference. The status 2 received during
// set-up is discarded rather than kept for later, so it has to arrive again once the call is in
// progress. The out-of-range 5 then leaves the stored 2 as it was.
TEST_F(HostManagerTest, ConferenceStatusIsKeptOnlyForACallInProgress)
{
  Place();
  manager->OnReceiveConferenceStatusUpdate(token, 900, 2);
  EXPECT_EQ(task->GetConferenceState(900), -1);
  Answered();
  manager->OnReceiveConferenceStatusUpdate(token, 900, 2);
  EXPECT_EQ(task->GetConferenceState(900), 2);
  manager->OnReceiveConferenceStatusUpdate(token, 900, 5);
  EXPECT_EQ(task->GetConferenceState(900), 2);
}

// The interface may be taken away while a call is up. The callbacks then skip the client events
// but still do their other work, which is why the data channel becomes ready all the same.
TEST_F(HostManagerTest, WithoutACommandInterfaceNoClientEventIsMade)
{
  Place();
  Answered();
  manager->SetCommandInterface(nullptr);
  manager->OnReceiveChatMsg(token, 77, "ann", "hi", kAddress, 1, 1);
  manager->OnReceiveAuthentication(token, 4242, kAddress, 1, 1);
  EXPECT_TRUE(sink.Events().empty());
  EXPECT_TRUE(task->IsDataChannelReady());
}

// ---- hanging up -----------------------------------------------------------------------------------------

TEST_F(HostManagerTest, HangUpDuringSetUpFindsTheCallByItsConnectionToken)
{
  // The call token is still 0 at this point, so HangupCall has to fall back on the connection
  // token to find the call. A successful hang-up leaves that token on the task; clearing it here
  // is part of the failure path tested next.
  Place();
  ASSERT_EQ(task->GetCallToken(), 0u);
  EXPECT_EQ(manager->HangupCall(task.get()), 1);
  EXPECT_EQ(task->GetConnectionToken(), token);
}

TEST_F(HostManagerTest, AFailedHangUpClearsTheTokensAndTheListing)
{
  Place();
  // A call token other than 0 takes precedence over the connection token. The placed call still
  // has a valid connection token, yet the hang-up fails because the key given by the call token
  // matches nothing.
  task->SetCallToken(0x1234);  // no call has this key
  EXPECT_EQ(manager->HangupCall(task.get()), 0);
  EXPECT_EQ(task->GetCallToken(), 0u);
  EXPECT_EQ(task->GetConnectionToken(), 0);
  EXPECT_EQ(manager->GetTaskCount(), 0u);
  // With both tokens cleared there is nothing left to look up, so repeating the hang-up is
  // harmless and again returns 0.
  EXPECT_EQ(manager->HangupCall(task.get()), 0);
}

TEST_F(HostManagerTest, StatisticsOfACallThatIsGoneLeaveTheTaskAsItWas)
{
  Place();
  Answered();
  // Makes the refresh look for a call that does not exist while the task is still listed and in
  // progress.
  task->SetCallToken(0x1234);
  task->UpdateStatistics(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13);
  manager->RefreshConnectionStatistics(true);
  // The second of the thirteen values set above is the incoming packet count, so 2 shows that the
  // refresh did not overwrite the statistics with zeros or leftovers.
  EXPECT_EQ(task->GetStatistics().packetsIncoming, 2u);
}

// ---- listening ------------------------------------------------------------------------------------------

TEST(HostListenTest, ATakenBasePortMovesToTheNextFreeOne)
{
  // A port taken on every address, configured as the base.
  uint16_t busy = 0;
  // Declared outside the loop so that the port that was finally taken stays occupied while the
  // manager looks for its own.
  std::unique_ptr<SilentPort> blocker;
  // A candidate that could not be taken reports port 0 and the loop moves on by 97. The last
  // candidate is 59975 and the step after it gives 60072, which still fits in 16 bits, so the
  // counter cannot wrap.
  for (uint16_t candidate = 20011; candidate < 60000 && busy == 0; candidate += 97) {
    blocker = std::make_unique<SilentPort>(candidate);
    busy = blocker->Port();
  }
  ASSERT_NE(busy, 0);
  HostSettings settings("[Connection]\nivpBaseListenPort=" + std::to_string(busy) + "\n");
  TrunkhostIvpManager manager;
  ASSERT_EQ(manager.Initialise(nullptr), 1);
  // Compared with greater-than instead of busy + 1, because the next ports may be in use on the
  // machine as well.
  EXPECT_GT(manager.GetPort(), busy);
  EXPECT_TRUE(manager.IsListening());
  EXPECT_NE(manager.GetDataEndpoint(), nullptr);
}

// With 65535 as the base there is no higher port to move to, so the search has to end in failure
// instead of wrapping round to 0.
TEST(HostListenTest, NoPortUpTo65535RefusesEveryCall)
{
  SilentPort last(65535);  // taken by us, or already by someone else
  HostSettings settings("[Connection]\nivpBaseListenPort=65535\n");
  SilentPort silent;
  auto task = ReadyTask(ConnectionType_Channel, "ch1", silent.Port());
  // Declared after the task and the settings, so it is destroyed before them.
  TrunkhostIvpManager manager;
  EXPECT_EQ(manager.Initialise(nullptr), 0);
  EXPECT_FALSE(manager.IsListening());
  // MakeCall must cope with a manager whose Initialise failed: it returns 0 and leaves neither a
  // connection nor a listed task.
  EXPECT_EQ(manager.MakeCall(task.get()), 0);
  EXPECT_EQ(manager.GetConnectionCount(), 0u);
  EXPECT_EQ(manager.GetTaskCount(), 0u);
}

}  // namespace
