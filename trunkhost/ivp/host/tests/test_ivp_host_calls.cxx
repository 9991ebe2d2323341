// The trunk host IVP manager with real calls on loopback: the manager calls
// itself on an ephemeral port, its IVP thread runs the scheduler on the real
// clock. The answering end of each task's call stands for the media server:
// it is answered and released like any call, but the manager's own handling
// (task look-up, adoption, hang-up) applies to the calling end only. Calls
// placed to a silent port stay in set-up.
#include "hostTestSupport.h"

#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include <testsupport/ivpCallFixture.h>
#include <testsupport/selfCallingHost.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using hosttest::EventSink;
using hosttest::HostSettings;
using hosttest::PostedEvents;
using hosttest::ReadyTask;
using hosttest::Record;
using hosttest::RecordingPresence;
using hosttest::SilentPort;
using testsupport::WaitFor;

class LoopbackHostManager;

// What a failing part throws: nothing, a throwable, or another exception.
enum class Thrown { Nothing, Throwable, Other };

// The endpoint of the manager under test; it can be told to fail by
// throwing when a call's data connection is made.
class FailingEndpoint : public trunkhost::TrunkhostIvpDataEndpoint {
 public:
  using TrunkhostIvpDataEndpoint::TrunkhostIvpDataEndpoint;
  // The flag is read afresh at each call, so one endpoint can fail for one call and work for the
  // next. The throw comes before the base class is reached, so no half-made connection is left
  // behind.
  trunkhost::CDataConnection* CreateConnection(uint16_t token, void* userData) override
  {
    if (fail.load() == Thrown::Throwable)
      throw FCException(__FILE__, __LINE__, "CreateConnection");
    if (fail.load() == Thrown::Other)
      throw std::runtime_error("no room for the data connection");
    return TrunkhostIvpDataEndpoint::CreateConnection(token, userData);
  }
  // Atomic because the test body sets it while the manager is already running on its own thread.
  std::atomic<Thrown> fail{Thrown::Nothing};
};

class LoopbackHostManager : public testsupport::SelfCallingHost {
 public:
  trunkhost::TrunkhostIvpDataEndpoint* CreateDataEndpoint() override { return new FailingEndpoint(this); }
  // The unchecked cast holds only as long as CreateDataEndpoint() above is what supplies the
  // endpoint.
  FailingEndpoint& Endpoint() { return *static_cast<FailingEndpoint*>(GetDataEndpoint()); }
  // What the far end's data connection receives: the requests the calling
  // end sends, none of which the far end handles itself.
  void OnReceiveUnknownMessage(uint16_t token, const CKxMessage& message) override
  {
    // farToken is 0 until the far end has a data connection, so the first test keeps a message
    // with token 0 from matching that initial value.
    if (token != 0 && token == farToken.load()) {
      const PBYTEArray& data = message.GetData();
      // Kept as "id:text", where the text is what follows the first 8 bytes. A message with id
      // 10003 and 20 bytes of data gives "10003:" and 12 characters; with 8 bytes or fewer the
      // text is empty and the subtraction is never made.
      farReceived.Add(std::to_string(message.GetId()) + ":" +
                      std::string(reinterpret_cast<const char*>(static_cast<const BYTE*>(data)) + 8,
                                  data.GetSize() > 8 ? size_t(data.GetSize() - 8) : 0));
      return;
    }
    TrunkhostIvpManager::OnReceiveUnknownMessage(token, message);
  }

  /// Whether the answering end of a call stands for the media server (else
  /// it is an incoming call that the manager handles).
  std::atomic<bool> farEndAnswers{true};
  // Both counters run on for the whole test and are not reset between calls, so a test that places
  // several calls must compare with an earlier count.
  std::atomic<int> farConnected{0};
  std::atomic<int> farReleased{0};
  std::string farUserName;  // IVP thread; read once the far end connected
  /// Whether the far end gets a data connection of its own.
  std::atomic<bool> farEndData{false};
  // Doubles as a signal: a test waits for it to leave 0 before it sends from the far end.
  std::atomic<uint16_t> farToken{0};
  Record farReceived;

 protected:
  bool FarEndAnswers() override { return farEndAnswers; }
  void OnFarEndConnected(IVPConnection* connection) override
  {
    // The name and the token are stored before farConnected goes up, so a test that has waited for
    // the counter finds both in place.
    farUserName = std::string(static_cast<const char*>(connection->GetUserName()));
    if (farEndData) {
      // The data connection is set up before its token is published, so whoever sees a token other
      // than 0 can already send with it.
      GetDataEndpoint()->OnEstablished(connection);
      farToken = connection->GetCallNumber();
    }
    ++farConnected;
    // The qualified call goes straight to the base manager. The far end has no task, and the trunk
    // host's own handling would hang it up for that reason.
    IVPManager::OnConnected(connection);
  }
  void OnFarEndDisconnected(IVPConnection* connection) override
  {
    // Undoes OnFarEndConnected(), so farEndData must keep its value from the connect to the
    // release of a call.
    if (farEndData)
      GetDataEndpoint()->OnReleased(connection);
    // This goes up before the base manager has dealt with the release; a test that needs the call
    // gone must also wait for a connection count of 0.
    ++farReleased;
    IVPManager::OnDisconnected(connection);
  }
};

class HostCallTest : public ivpcall::CallFixture {
 protected:
  // The presence and the command sink are in place before the manager starts, so its thread cannot
  // run without them.
  void SetUp() override
  {
    presence = std::make_unique<RecordingPresence>(registry);
    host = new LoopbackHostManager();
    host->SetCommandInterface(&sink);
    BeginOnTheRealClock(host, &audio);
  }
  // Order matters: calls are released while the IVP thread can still do it, then the fixture shuts
  // down, then the manager is deleted. The presence and the tasks go last because the manager
  // works with them until its end.
  void TearDown() override
  {
    // If set-up failed before the thread was started there is nothing to release, and no thread to
    // do it on.
    if (ivp.joinable())
      ReleaseAllCalls();
    CallFixture::TearDown();
    events.reset();
    delete host;
    presence.reset();
    task.reset();
    other.reset();
  }

  /// A task whose call goes to this manager's own port.
  void NewTask(int32_t type = ConnectionType_Channel, const char* name = "ch1", uint16_t port = 0)
  {
    // Port 0 stands for the manager's own port, which is ephemeral and so known only once it runs.
    // The assignment destroys the previous task, so that task's call must be over before NewTask()
    // is used again.
    task = ReadyTask(type, name, port != 0 ? port : manager->GetPort());
    task->SetMediaKey(IVP_DEFAULT_CANDIDATE_KEY);
    // Collects for the new task's id only, so the expected event counts start again with each
    // task.
    events = std::make_unique<PostedEvents>(task->GetTaskId());
  }
  int Place()
  {
    // Stays -1 if MakeCall() never ran, which differs from its own results; the tests take 1 as
    // success.
    int placed = -1;
    OnIvpThread([&] { placed = host->MakeCall(task.get()); });
    return placed;
  }
  /// Places the task's call and waits until it is in progress.
  void PlaceInProgress()
  {
    // A fatal assertion leaves only this helper, not the test, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(Place(), 1);
    ASSERT_TRUE(WaitFor([&] { return task->GetTaskStatus() == TaskStatus_CallInProgress; }, 10000));
  }
  /// Runs check on the IVP thread with the calling end of the task's call.
  void OnCallingEnd(const std::function<void(IVPConnection&)>& check)
  {
    // Both ends of the call live in the same manager; the task's connection token is the call
    // number of the calling one.
    const uint16_t token = task->GetConnectionToken();
    OnIvpThread([&] {
      // Looked up and used within one block on the IVP thread, so the connection cannot be
      // released between the look-up and the check.
      IVPConnection* call = host->FindConnectionByCallNumber(token);
      ASSERT_NE(call, nullptr);
      check(*call);
    });
  }
  // Both conditions are needed: the task is marked cleared before its connection has left the
  // manager, so the status alone would let a test go on too early.
  bool Released()
  {
    return WaitFor(
        [&] { return task->GetTaskStatus() == TaskStatus_CallCleared && manager->GetConnectionCount() == 0; }, 10000);
  }

  // Media settings each differing from the built-in defaults.
  HostSettings settings{
      "[Audio]\njbMinimumJitter=5\njbExpectedJitter=30\njbMaximumBuffer=120\njbReduceWaitingPeriod=250\n"
      "jbDeleteOnReduction=0\nsilenceDetection=1\nsilenceSuppression=1\nsilenceSuppressAdaptivePeriod=700\n"
      "silenceSuppressSignalDeadband=12\nsilenceSuppressSilenceDeadband=350\nvoiceActivityDetection=1\n"
      "autoGainControl=1\nnoiseFilter=1\nechoCancelation=1\n"};
  ivpcall::TestAudioManager audio;
  Record registry;
  EventSink sink;
  std::unique_ptr<RecordingPresence> presence;
  // Owned by the fixture through a plain pointer, so that TearDown() can delete it at the right
  // point between the other steps.
  LoopbackHostManager* host = nullptr;
  std::unique_ptr<TrunkhostTask> task;
  std::unique_ptr<TrunkhostTask> other;  // a second task, when a test needs one
  std::unique_ptr<PostedEvents> events;
};

TEST_F(HostCallTest, AnAnsweredCallIsAdoptedWithTheConfiguredMediaSettings)
{
  NewTask(ConnectionType_Channel, "ch1");
  // Gives the task a pending reconnect mark, so that the None expected below must come from the
  // answer.
  task->MarkReconnecting();
  ASSERT_NO_FATAL_FAILURE(PlaceInProgress());
  EXPECT_EQ(task->GetLifeCycle(), LifeCycleActionStatus_None);
  // The two ends connect separately: a task in progress says nothing yet about the far end.
  ASSERT_TRUE(WaitFor([&] { return host->farConnected.load() == 1; }, 10000));

  const uint16_t token = task->GetConnectionToken();
  OnIvpThread([&] {
    EXPECT_EQ(host->farUserName, "channel_ivr.ch1.2_7_1_1_win32");
    EXPECT_EQ(host->FindTaskByConnectionToken(token), task.get());
    IVPConnection* call = host->FindConnectionByCallNumber(token);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(task->GetCallToken(), call->GetRemoteAddressKey());
    EXPECT_NE(task->GetCallToken(), 0u);
    EXPECT_TRUE(host->GetDataConnectionWithLock(token) != nullptr);
    auto* configured = dynamic_cast<TrunkhostIVPConnection*>(call);
    ASSERT_NE(configured, nullptr);
    const TrunkhostIVPConnection::MediaSettings s = configured->GetMediaSettings();
    // Listed in the order of the settings text in the fixture, so the nth value here belongs to
    // the nth key there: jbMinimumJitter=5 comes first, echoCancelation=1 last.
    const std::vector<int32_t> values = {s.jbMinimum,
                                         s.jbExpected,
                                         s.jbMaximum,
                                         s.jbReduceWaitingPeriod,
                                         s.jbReduceByAutoDelete,
                                         s.silenceDetect,
                                         s.silenceSuppress,
                                         s.silenceAdaptivePeriod,
                                         s.silenceSignalDeadband,
                                         s.silenceDeadband,
                                         s.voiceActivityDetect,
                                         s.autoGainControl,
                                         s.noiseFilter,
                                         s.echoCancel};
    EXPECT_EQ(values, (std::vector<int32_t>{5, 30, 120, 250, 0, 1, 1, 700, 12, 350, 1, 1, 1, 1}));
    // The echo value reached the call's media state.
    EXPECT_EQ(ivpmedia_get_echo_cancel(call->GetAudioProcessorAction()->GetAudioProcessor()), 1);
  });
}

TEST_F(HostCallTest, DestinationsByTypeReachTheFarEnd)
{
  struct Case {
    int32_t type;
    const char* name;
    const char* destination;
  };
  // A user's name gets a prefix and a version suffix, while a task without login calls the bare
  // name.
  const Case cases[] = {{ConnectionType_User, "alice", "client_ivr.alice.2_7_1_1_win32"},
                        {ConnectionType_NoLogin, "ch1", "ch1"}};
  for (const Case& c : cases) {
    NewTask(c.type, c.name);
    // The count carries over from the previous case: the first pass waits for it to go from 0 to
    // 1, the second from 1 to 2.
    const int before = host->farConnected.load();
    ASSERT_EQ(Place(), 1);
    ASSERT_TRUE(WaitFor([&] { return host->farConnected.load() == before + 1; }, 10000));
    std::string seen;
    // Fetched on the IVP thread, which is the one that writes it.
    OnIvpThread([&] { seen = host->farUserName; });
    EXPECT_EQ(seen, c.destination);
    OnIvpThread([&] { EXPECT_EQ(host->HangupCall(task.get()), 1); });
    // The next pass replaces the task, so this call must have left the manager first.
    ASSERT_TRUE(Released());
  }
}

struct LifeCycleCase {
  const char* name;
  // Runs on the IVP thread directly after MakeCall(), while the call is still being set up.
  std::function<void(TrunkhostTask&)> duringSetUp;
  int32_t afterAnswer;
};

class HostLifeCycleTest : public HostCallTest, public testing::WithParamInterface<LifeCycleCase> {};

TEST_P(HostLifeCycleTest, RequestsMadeDuringSetUpSurviveTheAnswer)
{
  const LifeCycleCase& c = GetParam();
  NewTask();
  task->MarkReconnecting();
  int placed = 0;
  // Placing the call and making the request share one block on the IVP thread, so the answer,
  // handled on that same thread, cannot slip in between them.
  OnIvpThread([&] {
    placed = host->MakeCall(task.get());
    c.duringSetUp(*task);
  });
  ASSERT_EQ(placed, 1);
  ASSERT_TRUE(WaitFor([&] { return task->GetTaskStatus() == TaskStatus_CallInProgress; }, 10000));
  // The answer clears the reconnect mark set before the call, but must leave alone a request made
  // since: with no request the result is None, with RequestClear() it is ToBeCleared.
  EXPECT_EQ(task->GetLifeCycle(), c.afterAnswer);
}

INSTANTIATE_TEST_SUITE_P(Requests, HostLifeCycleTest,
                         testing::Values(LifeCycleCase{"None", [](TrunkhostTask&) {}, LifeCycleActionStatus_None},
                                         LifeCycleCase{"Clear", [](TrunkhostTask& t) { t.RequestClear(); },
                                                       LifeCycleActionStatus_ToBeCleared},
                                         LifeCycleCase{"Reconnect", [](TrunkhostTask& t) { t.RequestReconnect(); },
                                                       LifeCycleActionStatus_ToBeReconnected}),
                         [](const testing::TestParamInfo<LifeCycleCase>& info) {
                           // GoogleTest builds the test name from this, so each case name must be
                           // unique and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

struct AbandonedCase {
  const char* name;
  // Makes the task unfit for adoption before the answer can arrive; run on the IVP thread in the
  // same block as MakeCall().
  std::function<void(TrunkhostTask&)> abandon;
  int32_t statusAtRelease;  // -1: the task is no longer found, it keeps what it had
};

class HostAbandonedCallTest : public HostCallTest, public testing::WithParamInterface<AbandonedCase> {};

TEST_P(HostAbandonedCallTest, ALateAnswerIsHungUpAndNeverAdopted)
{
  const AbandonedCase& c = GetParam();
  NewTask();
  int placed = 0;
  int32_t statusBefore = 0;
  OnIvpThread([&] {
    placed = host->MakeCall(task.get());
    c.abandon(*task);
    // Kept for the case where the release no longer finds the task and so must leave its status as
    // it was.
    statusBefore = task->GetTaskStatus();
  });
  ASSERT_EQ(placed, 1);
  // The first condition proves that the call really was answered, the second that it was hung up
  // afterwards without any request from the test.
  ASSERT_TRUE(WaitFor([&] { return host->farConnected.load() == 1 && manager->GetConnectionCount() == 0; }, 10000));
  EXPECT_EQ(host->farReleased.load(), 1);
  EXPECT_EQ(task->GetCallToken(), 0u);
  EXPECT_EQ(task->GetTaskStatus(), c.statusAtRelease >= 0 ? c.statusAtRelease : statusBefore);
  // A task found at release is taken off the manager's list; one that gave up its token cannot be
  // found and stays on it.
  OnIvpThread([&] { EXPECT_EQ(host->GetTaskCount(), c.statusAtRelease >= 0 ? 0u : 1u); });
}

// The first three cases keep the connection token, so the release finds the task and ends in
// CallCleared even after a failed set-up. The last drops the token, hence -1.
INSTANTIATE_TEST_SUITE_P(
    Abandoned, HostAbandonedCallTest,
    testing::Values(
        AbandonedCase{"Clearing",
                      [](TrunkhostTask& t) { t.SetTaskStatus(TaskStatus_ClearingCall, TrunkhostTask::kNoResult); },
                      TaskStatus_CallCleared},
        AbandonedCase{"Cleared",
                      [](TrunkhostTask& t) { t.SetTaskStatus(TaskStatus_CallCleared, TrunkhostTask::kNoResult); },
                      TaskStatus_CallCleared},
        AbandonedCase{"SetUpFailed",
                      [](TrunkhostTask& t) { t.SetTaskStatus(TaskStatus_CallSetupFailed, TrunkhostTask::kNoResult); },
                      TaskStatus_CallCleared},
        AbandonedCase{"TokenGivenUp", [](TrunkhostTask& t) { t.SetConnectionToken(0); }, -1}),
    [](const testing::TestParamInfo<AbandonedCase>& info) { return std::string(info.param.name); });

TEST_F(HostCallTest, AnIncomingCallWithoutATaskIsAnsweredThenHungUp)
{
  // The answering end now gets the manager's normal handling instead of standing for the media
  // server.
  host->farEndAnswers = false;
  OnIvpThread([&] {
    IVPConnectionParameters p = Parameters(0x40, 16000, 20, false);
    // The base class version places a call with no task behind it.
    IVPConnection* caller = host->IVPManager::MakeCall(p, 0);
    ASSERT_NE(caller, nullptr);
    // The roles are swapped here: the caller is the marked end, so farConnected and farReleased
    // count the calling side. Marking it in the same block comes ahead of any answer.
    host->MarkFarEnd(caller);
  });
  ASSERT_TRUE(WaitFor([&] { return host->farReleased.load() == 1 && manager->GetConnectionCount() == 0; }, 10000));
  // The caller did connect once, so the call was answered before it was ended and not refused.
  EXPECT_EQ(host->farConnected.load(), 1);
}

TEST_F(HostCallTest, HangingUpDuringSetUpEndsTheCallFoundByItsConnectionToken)
{
  // Nothing answers on this port, so the call is sure to be still in set-up when it is hung up.
  SilentPort silent;
  NewTask(ConnectionType_Channel, "ch1", silent.Port());
  ASSERT_EQ(Place(), 1);
  EXPECT_EQ(task->GetTaskStatus(), TaskStatus_SettingUpCall);
  int result = -1;
  OnIvpThread([&] { result = host->HangupCall(task.get()); });
  EXPECT_EQ(result, 1);
  ASSERT_TRUE(Released());
  EXPECT_EQ(task->GetConnectionToken(), 0);
  OnIvpThread([&] { EXPECT_EQ(host->GetTaskCount(), 0u); });
  ASSERT_TRUE(events->WaitForCount(1));
  EXPECT_EQ(events->Seen(), std::vector<std::string>{"3/1/0"});
}

TEST_F(HostCallTest, ReleaseClearsTokensAndTheReadyFlagAndReports)
{
  NewTask();
  ASSERT_NO_FATAL_FAILURE(PlaceInProgress());
  // Set by hand, since no authentication takes place in this test; otherwise the check that the
  // release clears it would prove nothing.
  task->SetDataChannelReady(true);
  int result = -1;
  OnIvpThread([&] { result = host->HangupCall(task.get()); });
  EXPECT_EQ(result, 1);
  ASSERT_TRUE(Released());
  EXPECT_FALSE(task->IsDataChannelReady());
  EXPECT_EQ(task->GetCallToken(), 0u);
  EXPECT_EQ(task->GetConnectionToken(), 0);
  ASSERT_TRUE(events->WaitForCount(1));
  EXPECT_EQ(events->Seen(), std::vector<std::string>{"3/1/0"});
  // The call is gone: another hang-up finds nothing.
  OnIvpThread([&] { result = host->HangupCall(task.get()); });
  EXPECT_EQ(result, 0);
}

TEST_F(HostCallTest, ProcessorNotificationsArePostedWithTheirFlag)
{
  NewTask();
  ASSERT_NO_FATAL_FAILURE(PlaceInProgress());
  OnCallingEnd([](IVPConnection& call) {
    // The value passed in comes back as the last field of the posted event; the negative one below
    // shows that the sign survives.
    call.OnFirstNotification(5);
    call.OnSecondNotification(-2);
  });
  ASSERT_TRUE(events->WaitForCount(2));
  EXPECT_EQ(events->Seen(), (std::vector<std::string>{"3/17/5", "3/18/-2"}));
}

// Audio from the far end, played at the calling end: every value of the
// call's media statistics reaches the task's record in its place.
TEST_F(HostCallTest, StatisticsOfACallInProgressReachItsTask)
{
  NewTask();
  ASSERT_NO_FATAL_FAILURE(PlaceInProgress());
  ivpmedia_direct_ap* calling = nullptr;
  ivpmedia_direct_ap* far = nullptr;
  OnCallingEnd([&](IVPConnection& call) { calling = call.GetAudioProcessorAction()->GetAudioProcessor(); });
  // The far processor is found by elimination, as the one that is not the calling one, so both
  // must be registered first.
  ASSERT_TRUE(WaitFor([&] { return audio.Registered() == 2; }));
  {
    // The map is shared with the running manager, so it is walked under its lock.
    TsaLockGuard hold(audio.lock);
    for (const auto& [token, ap] : audio.aps)
      if (ap != calling)
        far = ap;
  }
  ASSERT_NE(far, nullptr);
  constexpr int kPackets = 10;
  // Each packet holds 960 samples, 20 ms at 48000 per second, and starts where the last one ended:
  // offsets 0, 960 and so on up to 8640.
  for (int i = 0; i < kPackets; ++i)
    ivpmedia_send_audio(far, ivpcall::Tone(48000, 960, 1000, 8000, i * 960));
  // The packets travel over loopback and arrive in their own time, so playing starts only when all
  // ten are counted.
  ASSERT_TRUE(WaitFor([&] {
    ivpmedia_statistics s{};
    ivpmedia_get_statistics(calling, &s, false);
    return s.received >= uint32_t(kPackets);
  }));
  // Room for 960 samples of two bytes each, 1920 bytes in all.
  std::vector<uint8_t> played(960 * 2);
  for (int i = 0; i < 2; ++i)
    ASSERT_GE(ivpmedia_read_mixed_audio(calling, played.data(), int32_t(played.size())), 0);
  // The direct reading and the refresh happen in one block on the IVP thread, close enough
  // together for the two sets of values to be compared.
  OnCallingEnd([&](IVPConnection& call) {
    ivpmedia_statistics now{};
    ASSERT_TRUE(call.GetMediaStatistics(&now, false));
    host->RefreshConnectionStatistics(false);
    const TrunkhostConnectionStatistics kept = task->GetStatistics();
    // Only the interval may differ, because time goes on between the two readings: 500 ms in the
    // first may be 501 ms in the second.
    EXPECT_GE(kept.statsTimeIntervalInMs, now.elapsed_ms);
    // Compared by position with the list below. The names differ between the two records:
    // packetsDisordered pairs with late, packetsTooLate with too_late, packetsRecovered with
    // rebuilt and inactiveCount with ran_empty.
    const std::vector<uint32_t> got = {
        kept.packetsIncoming, kept.packetsOutgoing,      kept.packetsDisordered,    kept.packetsTooLate,
        kept.packetsMissing,  kept.packetsRecovered,     kept.packetsDropped,       kept.avgJitter,
        kept.maxJitter,       kept.timeAvgBufferContent, kept.timeMaxBufferContent, kept.inactiveCount};
    const std::vector<uint32_t> expected = {now.received,      now.sent,          now.late,          now.too_late,
                                            now.lost,          now.rebuilt,       now.dropped,       now.avg_jitter_ms,
                                            now.max_jitter_ms, now.avg_buffer_ms, now.max_buffer_ms, now.ran_empty};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(now.received, uint32_t(kPackets));
    // Values above zero show that the comparison was not merely between two empty records.
    EXPECT_GT(now.avg_buffer_ms, 0u);
    EXPECT_GT(now.max_buffer_ms, 0u);
  });
}

// A registry whose server bookkeeping fails by throwing.
class ThrowingPresence : public RecordingPresence {
 public:
  ThrowingPresence(Record& record, Thrown thrown) : RecordingPresence(record), m_thrown(thrown) {}
  PBoolean ServerOffline(const PString&) override
  {
    // Every value but Other leads to the throwable below, so this registry never returns normally.
    if (m_thrown == Thrown::Other)
      throw std::length_error("server list overflow");
    throw FCException(__FILE__, __LINE__, "ServerOffline");
  }

 private:
  const Thrown m_thrown;
};

TEST_F(HostCallTest, ReleasingTheLastCallMarksTheMediaServerOffline)
{
  SilentPort first, second;
  NewTask(ConnectionType_Channel, "ch1", first.Port());
  other = ReadyTask(ConnectionType_Channel, "ch2", second.Port());
  ASSERT_EQ(Place(), 1);
  OnIvpThread([&] { EXPECT_EQ(host->MakeCall(other.get()), 1); });
  ASSERT_EQ(manager->GetConnectionCount(), 2u);
  // Drops whatever was recorded while the calls were placed, so that only the releases are judged.
  registry.Clear();

  OnIvpThread([&] { EXPECT_EQ(host->HangupCall(task.get()), 1); });
  ASSERT_TRUE(WaitFor([&] { return task->GetTaskStatus() == TaskStatus_CallCleared; }, 10000));
  // One call to the same server address is left, so the server must not be reported offline yet.
  EXPECT_TRUE(registry.Lines().empty());

  OnIvpThread([&] { EXPECT_EQ(host->HangupCall(other.get()), 1); });
  // The registry hears of the last call after its task is cleared and before
  // the call is gone.
  ASSERT_TRUE(WaitFor(
      [&] { return other->GetTaskStatus() == TaskStatus_CallCleared && manager->GetConnectionCount() == 0; }, 10000));
  EXPECT_EQ(registry.Lines(), std::vector<std::string>{"ServerOffline(127.0.0.1)"});
}

// Whatever was thrown is logged with its text.
TEST_F(HostCallTest, AThrowDuringReleaseStaysInTheManagerAndTheCallStillLeaves)
{
  const struct {
    Thrown thrown;
    const char* logged;
  } cases[] = {{Thrown::Throwable, "ServerOffline"}, {Thrown::Other, "server list overflow"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // A new capture for each case, so that the text of an earlier throw cannot satisfy a later
    // check.
    testsupport::LogCapture log;
    // Without this the new presence would be built while the old one still existed, since the
    // assignment destroys the old one last.
    presence.reset();
    presence = std::make_unique<ThrowingPresence>(registry, c.thrown);
    SilentPort silent;
    NewTask(ConnectionType_Channel, "ch1", silent.Port());
    ASSERT_EQ(Place(), 1);
    OnIvpThread([&] { EXPECT_EQ(host->HangupCall(task.get()), 1); });
    ASSERT_TRUE(Released());
    // The task is taken off the list although the server bookkeeping threw.
    OnIvpThread([&] { EXPECT_EQ(host->GetTaskCount(), 0u); });
    EXPECT_NE(log.Text().find(c.logged), std::string::npos);
  }
}

TEST_F(HostCallTest, NoKeyIsLoggedAtTheHighestTraceLevel)
{
  settings.Write("[Connection]\nivpBaseListenPort=0\nencryption=1\n");
  testsupport::LogCapture log;
  NewTask();
  ASSERT_NO_FATAL_FAILURE(PlaceInProgress());
  OnIvpThread([&] { EXPECT_EQ(host->HangupCall(task.get()), 1); });
  ASSERT_TRUE(Released());
  // Log lines are handed over and written later; searching before they arrive could miss a key
  // that was logged.
  ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  const std::string text = log.Text();
  // Proves that the capture holds the call's trace lines; without it the absence of the key would
  // mean nothing.
  EXPECT_NE(text.find("MakeCall() taskID="), std::string::npos);
  // The key is searched for both as it is written and in lower case, as a log line might print it
  // either way.
  std::string lower = IVP_DEFAULT_CANDIDATE_KEY;
  for (char& ch : lower)
    ch = char(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(text.find(IVP_DEFAULT_CANDIDATE_KEY), std::string::npos);
  EXPECT_EQ(text.find(lower), std::string::npos);
}

TEST_F(HostCallTest, TheServersAuthenticationOverTheDataChannelReadiesTheTask)
{
  settings.Write("[Connection]\nivpBaseListenPort=0\n[General]\nmasterUserId=77\nmasterUserName=Boss\n");
  // Must be set before the call is placed, because the far end reads it at the moment it connects.
  host->farEndData = true;
  NewTask(ConnectionType_Channel, "ch1");
  ASSERT_NO_FATAL_FAILURE(PlaceInProgress());
  ASSERT_TRUE(WaitFor([&] { return host->farToken.load() != 0; }, 10000));
  // The link is up at both ends.
  ASSERT_TRUE(events->WaitForCount(1));
  EXPECT_EQ(events->Seen().front(), "3/0/0");

  // The server's authentication, from the far end's data connection.
  std::vector<uint8_t> frame;
  // Appends the value with its highest byte first: 1 becomes seven zero bytes followed by 0x01.
  const auto put64 = [&](uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(uint8_t(v >> shift));
  };
  put64(0x7FFFFFFF00000000ull);
  put64(1);
  // Only the message's own bytes are taken from this object; they go between the two leading
  // numbers and the two that follow.
  const CKxMessage authenticated(11000);
  const PBYTEArray& header = authenticated.GetData();
  frame.insert(frame.end(), static_cast<const BYTE*>(header), static_cast<const BYTE*>(header) + header.GetSize());
  // This number comes back below as the server's id, in both the sink's events and the registry's
  // line.
  put64(4242);
  put64(0x0A0B0C0D00001234ull);
  EXPECT_GT(host->GetDataEndpoint()->Send(host->farToken.load(), frame.data(), int(frame.size())), 0);

  ASSERT_TRUE(WaitFor([&] { return task->IsDataChannelReady(); }, 10000));
  ASSERT_TRUE(WaitFor([&] { return host->farReceived.Lines().size() >= 2; }, 10000));
  // The client master request first, then the online status.
  const std::vector<std::string> received = host->farReceived.Lines();
  // The wait above accepts two or more, so this is what rules out a third request in the copy
  // taken.
  ASSERT_EQ(received.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(received[0].rfind("10020:", 0), 0u);
  EXPECT_NE(received[0].find("type=1;dname=Boss;"), std::string::npos);
  EXPECT_EQ(received[1].rfind("10003:", 0), 0u);
  EXPECT_NE(received[1].find("type=2;status=4;num_inputs=0;num_outputs=0;"), std::string::npos);
  const int id = task->GetTaskId();
  EXPECT_EQ(sink.Events(),
            (std::vector<std::string>{hosttest::Line("ServerOnLine", id, 4242), hosttest::Line("DataReady", id)}));
  // Only the last line is checked, as the registry may have recorded others while the call was set
  // up.
  EXPECT_EQ(registry.Lines().back(), hosttest::Line("SetParticipantDataToken", 4242, task->GetConnectionToken()));
}

// Whatever was thrown is logged with its text.
TEST_F(HostCallTest, AThrowWhileTheCallConnectsStaysInTheManagerAndTheCallIsHungUp)
{
  const struct {
    Thrown thrown;
    const char* logged;
  } cases[] = {{Thrown::Throwable, "CreateConnection"}, {Thrown::Other, "no room for the data connection"}};
  int connected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    testsupport::LogCapture log;
    // Only the calling end is affected: farEndData is off, so the far end never asks for a data
    // connection.
    host->Endpoint().fail = c.thrown;
    NewTask();
    // Placing still succeeds, because the throw comes later, when the call connects.
    ASSERT_EQ(Place(), 1);
    ASSERT_TRUE(Released());
    // The far end did connect each time, so the count is 1 after the first case and 2 after the
    // second.
    EXPECT_EQ(host->farConnected.load(), ++connected);
    EXPECT_EQ(task->GetCallToken(), 0u);
    EXPECT_NE(log.Text().find(c.logged), std::string::npos);
  }
}

}  // namespace
