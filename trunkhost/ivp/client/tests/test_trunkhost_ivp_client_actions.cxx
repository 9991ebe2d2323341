// The IVP client's call work with a recording IVP manager: the call action
// by task status and life-cycle request, throws from the manager, queued
// work that waits for the data channel, refused audio routes, the hand-over
// to the IVP thread, call numbers, the statistics period, and the order in
// which destruction ends the thread and frees what it uses.
#include "ivpClientFixture.h"

#include <trunkhost/ivp/client/trunkhostIvpClient.h>

#include <trunkhost/ivp/host/trunkhostIvpManager.h>
#include <trunkhost/portaudio/trunkhostAudioManager.h>
#include <trunkhost/task/trunkhostTask.h>

#include <basekit/fcScheduler.h>
#include <basekit/fcThrowable.h>
#include <ptlib/tsamutex.h>

#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testsupport::WaitFor;

/// What a recording manager does when asked.
enum class Answer { Done, Refused, ThrowThrowable, ThrowOther };

// Returns normally for Done and Refused, which the caller then turns into 1 or 0. The two throwing
// answers use unrelated types, so a handler for FCThrowable alone would miss the second.
void Raise(Answer answer)
{
  if (answer == Answer::ThrowThrowable) {
    FCThrowable thrown(__FILE__, __LINE__, "test");
    thrown << "manager failure";
    throw thrown;
  }
  if (answer == Answer::ThrowOther)
    throw std::runtime_error("manager failure");
}

/// Events the tests read in order: what the managers did and when they went.
class EventLog {
 public:
  void Add(std::string event)
  {
    TsaLockGuard hold(m_lock);
    m_events.push_back(std::move(event));
  }
  std::vector<std::string> Events()
  {
    // Returns a copy made under the lock, so a test can walk the events while the scheduler's
    // thread goes on adding to the log.
    TsaLockGuard hold(m_lock);
    return m_events;
  }
  bool Has(const std::string& event)
  {
    TsaLockGuard hold(m_lock);
    return std::find(m_events.begin(), m_events.end(), event) != m_events.end();
  }

 private:
  TsaMutex m_lock;
  std::vector<std::string> m_events TSA_GUARDED_BY(m_lock);
};

// Stands in for the manager the client drives: each override writes an event, and the public
// answers decide what a call returns or throws. The log is held by reference and is written to
// even in the destructor, so it must outlive the manager.
class RecordingIvpManager : public TrunkhostIvpManager {
 public:
  explicit RecordingIvpManager(EventLog& log) : m_log(log) {}
  ~RecordingIvpManager() override { m_log.Add("manager deleted"); }

  int MakeCall(TrunkhostTask* task) override
  {
    // Logged before Raise, so a call that throws still leaves its event. The table's throwing
    // cases rely on this when they expect exactly one new event.
    m_log.Add("MakeCall " + std::to_string(task->GetTaskId()));
    Raise(makeCall);
    return makeCall == Answer::Done ? 1 : 0;
  }
  int HangupCall(TrunkhostTask* task) override
  {
    m_log.Add("HangupCall " + std::to_string(task->GetTaskId()));
    Raise(hangup);
    return hangup == Answer::Done ? 1 : 0;
  }
  void RunOtherCallAction(TrunkhostTask* task) override
  {
    // Raised before the dequeue, so a throw leaves the action in the task's queue.
    Raise(otherCall);
    std::unique_ptr<TrunkhostTask::OtherCallAction> action = task->DequeueOtherCallAction();
    if (action != nullptr)
      m_log.Add("other " + std::to_string(action->type));
  }
  void RunConferenceAction(TrunkhostTask* task) override
  {
    std::unique_ptr<TrunkhostTask::ConferenceAction> action = task->DequeueConferenceAction();
    if (action != nullptr)
      m_log.Add("conference " + std::to_string(action->conferenceId));
  }
  void UpdateOnlineStatus(TrunkhostTask*) override { m_log.Add("online status"); }
  void RefreshConnectionStatistics(bool reset) override { m_log.Add(reset ? "statistics reset" : "statistics"); }
  bool RunScheduler() override
  {
    // The base call returns only when scheduling is over, so the event marks the end of the passes
    // and can be compared in order with "manager deleted".
    const bool result = TrunkhostIvpManager::RunScheduler();
    m_log.Add("scheduler ended");
    return result;
  }

  // Plain fields without a lock. The tests that change them do not call Start, so Run and the
  // manager's overrides execute on the test's own thread.
  Answer makeCall = Answer::Done;
  Answer hangup = Answer::Done;
  Answer otherCall = Answer::Done;

 private:
  EventLog& m_log;
};

class IvpCallActionTest : public ivpclienttest::ClientFixture {
 protected:
  /// The client with a recording manager, initialised (no thread yet).
  TrunkhostIvpClient& MakeClient()
  {
    TrunkhostIvpClient& client = TrunkhostIvpClient::Instance();
    client.SetShutdownPauseMs(0);
    // Must be set before Init, which calls the factory. The test keeps the same pointer only to
    // steer the manager; the client owns it, so the pointer dangles once DeleteInstance has freed
    // the manager.
    client.SetManagerFactory([this] { return manager = new RecordingIvpManager(log); });
    client.Init(nullptr, nullptr);
    return client;
  }

  static std::unique_ptr<TrunkhostTask> MakeTask(int32_t status, int32_t lifeCycle = LifeCycleActionStatus_None)
  {
    auto task = std::make_unique<TrunkhostTask>();
    // Puts the task straight into the wanted state, with no call behind it.
    task->ForceStatusForTest(status);
    task->ForceLifeCycleForTest(lifeCycle);
    return task;
  }

  // A fixture member, so it is still alive when TearDown deletes the client and the manager's
  // destructor logs its last event.
  EventLog log;
  RecordingIvpManager* manager = nullptr;
};

TEST_F(IvpCallActionTest, PlacesOrHangsUpByStatusAndLifeCycle)
{
  enum Lc : int32_t {
    N = LifeCycleActionStatus_None,
    TR = LifeCycleActionStatus_ToBeReconnected,
    R = LifeCycleActionStatus_Reconnecting,
    TC = LifeCycleActionStatus_ToBeCleared,
    C = LifeCycleActionStatus_Clearing,
  };
  struct Case {
    const char* name;
    int32_t status;
    int32_t lifeCycle;
    Answer makeCall;
    Answer hangup;
    const char* call;  // what the manager was asked, if anything
    int32_t expectedStatus;
  };
  // A task still to be placed is cleared without asking the manager if any life-cycle request is
  // present. For a call that exists, HangupCall's result chooses the status: in "setting up,
  // clearing" it returns 1 and the task goes to ClearingCall, while in "setting up, no call found"
  // it returns 0 and the task goes directly to CallCleared. A throw counts like a refusal. The
  // "placed" case keeps its status because the action does not advance it and the recording
  // manager does not either.
  const Case cases[] = {
      {"placed", TaskStatus_ToDoCallSetup, N, Answer::Done, Answer::Done, "MakeCall", TaskStatus_ToDoCallSetup},
      {"refused", TaskStatus_ToDoCallSetup, N, Answer::Refused, Answer::Done, "MakeCall", TaskStatus_CallCleared},
      {"placing throws", TaskStatus_ToDoCallSetup, N, Answer::ThrowThrowable, Answer::Done, "MakeCall",
       TaskStatus_CallCleared},
      {"placing throws other", TaskStatus_ToDoCallSetup, N, Answer::ThrowOther, Answer::Done, "MakeCall",
       TaskStatus_CallCleared},
      {"cleared before placed", TaskStatus_ToDoCallSetup, TC, Answer::Done, Answer::Done, nullptr,
       TaskStatus_CallCleared},
      {"reconnect before placed", TaskStatus_ToDoCallSetup, TR, Answer::Done, Answer::Done, nullptr,
       TaskStatus_CallCleared},
      {"setting up, no request", TaskStatus_SettingUpCall, N, Answer::Done, Answer::Done, nullptr,
       TaskStatus_SettingUpCall},
      {"setting up, clearing", TaskStatus_SettingUpCall, C, Answer::Done, Answer::Done, "HangupCall",
       TaskStatus_ClearingCall},
      {"setting up, no call found", TaskStatus_SettingUpCall, R, Answer::Done, Answer::Refused, "HangupCall",
       TaskStatus_CallCleared},
      {"in progress, clearing", TaskStatus_CallInProgress, C, Answer::Done, Answer::Done, "HangupCall",
       TaskStatus_ClearingCall},
      {"in progress, no call found", TaskStatus_CallInProgress, R, Answer::Done, Answer::Refused, "HangupCall",
       TaskStatus_CallCleared},
      {"hang-up throws", TaskStatus_CallInProgress, C, Answer::Done, Answer::ThrowOther, "HangupCall",
       TaskStatus_CallCleared},
      {"logging in", TaskStatus_Authenticating, N, Answer::Done, Answer::Done, nullptr, TaskStatus_Authenticating},
      {"cleared", TaskStatus_CallCleared, C, Answer::Done, Answer::Done, nullptr, TaskStatus_CallCleared},
  };
  TrunkhostIvpClient& client = MakeClient();
  ASSERT_NE(manager, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager->makeCall = c.makeCall;
    manager->hangup = c.hangup;
    auto task = MakeTask(c.status, c.lifeCycle);
    // The log grows over all cases, so each case compares against its own starting size.
    const size_t before = log.Events().size();
    {
      // The action holds one safe reference to the task for as long as it exists. The inner block
      // destroys it, so that the count can be seen to return to 0.
      TrunkhostIvpCallAction action(client, task.get(), 0);
      EXPECT_EQ(action.Run(), 0);
      EXPECT_EQ(task->GetSafeReferenceCount(), 1u);
    }
    EXPECT_EQ(task->GetSafeReferenceCount(), 0u);
    EXPECT_EQ(task->GetTaskStatus(), c.expectedStatus);
    const std::vector<std::string> events = log.Events();
    if (c.call == nullptr) {
      EXPECT_EQ(events.size(), before);
    } else {
      // Stops the test here if the event is absent, because back() on an empty vector is
      // undefined.
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back(), std::string(c.call) + " " + std::to_string(task->GetTaskId()));
    }
  }
}

TEST_F(IvpCallActionTest, ConferenceActionsWaitForTheDataChannelEvery50Ms)
{
  TrunkhostIvpClient& client = MakeClient();
  auto task = MakeTask(TaskStatus_CallInProgress);
  task->QueueConferenceAction(11, TrunkhostTask::CHANGE_STATUS, 3);
  task->QueueConferenceAction(12, TrunkhostTask::SET_VOLUME, 80);
  TrunkhostIvpCallAction action(client, task.get(), 0);
  for (int i = 0; i < 3; ++i) {
    // A result of 1 asks to be run again and 0 ends the action. While the channel is down the
    // queue stays untouched; once it is ready, a single Run drains both entries in the order they
    // were queued.
    EXPECT_EQ(action.Run(), 1);
    EXPECT_EQ(action.GetTimePeriod().GetMilliSeconds(), int64_t(TrunkhostIvpCallAction::kRepeatMs));
  }
  EXPECT_TRUE(log.Events().empty());
  task->SetDataChannelReady(true);
  EXPECT_EQ(action.Run(), 0);
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"conference 11", "conference 12"}));
}

// Without this rule each queueing during an outage would add one more action that polls for the
// same task. The earlier two end with 0 although work is still queued, and the last one carries on
// for all of them.
TEST_F(IvpCallActionTest, OneActionPerTaskKeepsWaiting)
{
  TrunkhostIvpClient& client = MakeClient();
  auto task = MakeTask(TaskStatus_CallInProgress);
  auto other = MakeTask(TaskStatus_CallInProgress);
  task->QueueConferenceAction(21, TrunkhostTask::CHANGE_STATUS, 3);
  other->QueueConferenceAction(22, TrunkhostTask::CHANGE_STATUS, 3);
  // Work queued three times while the data channel is down: three actions.
  TrunkhostIvpCallAction first(client, task.get(), 0);
  TrunkhostIvpCallAction second(client, task.get(), 0);
  TrunkhostIvpCallAction third(client, task.get(), 0);
  TrunkhostIvpCallAction ofOther(client, other.get(), 0);
  EXPECT_EQ(first.Run(), 0);
  EXPECT_EQ(second.Run(), 0);
  EXPECT_EQ(ofOther.Run(), 1);  // another task's action does not count
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(third.Run(), 1);
  EXPECT_TRUE(log.Events().empty());
  task->SetDataChannelReady(true);
  EXPECT_EQ(third.Run(), 0);
  // Conference 22 is absent because it sits in the other task's queue, whose action is not run
  // again.
  EXPECT_EQ(log.Events(), std::vector<std::string>{"conference 21"});
}

// Unlike conference actions, these requests do not keep the action alive: Run returns 0 with the
// work still queued, and it takes a later action, made when the channel is ready, to carry it out.
TEST_F(IvpCallActionTest, RequestsWaitingForTheDataChannelEndTheActionAtOnce)
{
  TrunkhostIvpClient& client = MakeClient();
  auto task = MakeTask(TaskStatus_CallInProgress);
  task->QueueOtherCallAction(TrunkhostTask::Cmd_RequestContacts, 0);
  task->QueueOtherCallAction(TrunkhostTask::Cmd_RequestChannels, 0);
  task->ClearActionsPending();
  {
    TrunkhostIvpCallAction action(client, task.get(), 0);
    EXPECT_EQ(action.Run(), 0);
  }
  EXPECT_TRUE(task->HasOtherCallActions());
  EXPECT_TRUE(log.Events().empty());

  task->SetDataChannelReady(true);
  TrunkhostIvpCallAction action(client, task.get(), 0);
  EXPECT_EQ(action.Run(), 0);
  // The numbers are the values of the two queued commands, contacts first and channels second, as
  // the recording manager prints the action's type.
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"other 6", "other 9"}));
  EXPECT_FALSE(task->AreActionsPending());
}

// A throw here is contained by Run and does not clear the call, in contrast to a throw while
// placing or hanging up. Both queues survive, including the conference entry, which the manager
// was not asked about.
TEST_F(IvpCallActionTest, AThrowInTheCallWorkLeavesTheActionsPending)
{
  TrunkhostIvpClient& client = MakeClient();
  for (Answer answer : {Answer::ThrowThrowable, Answer::ThrowOther}) {
    manager->otherCall = answer;
    auto task = MakeTask(TaskStatus_CallInProgress);
    task->SetDataChannelReady(true);
    task->QueueOtherCallAction(TrunkhostTask::Cmd_RequestContacts, 0);
    task->QueueConferenceAction(5, TrunkhostTask::CHANGE_STATUS, 1);
    // Cleared beforehand, so that the pending flag seen after Run can only have been set by Run
    // itself.
    task->ClearActionsPending();
    TrunkhostIvpCallAction action(client, task.get(), 0);
    EXPECT_EQ(action.Run(), 0);
    EXPECT_TRUE(task->AreActionsPending());
    EXPECT_TRUE(task->HasOtherCallActions());
    EXPECT_TRUE(task->HasConferenceActions());
    EXPECT_EQ(task->GetTaskStatus(), TaskStatus_CallInProgress);
  }
}

TEST_F(IvpCallActionTest, ARefusedAudioRouteRecordsResult1AndIsDropped)
{
  TrunkhostIvpClient& client = MakeClient();
  ASSERT_NE(client.GetAudioManager(), nullptr);  // the file back end
  auto task = MakeTask(TaskStatus_CallInProgress);
  task->SetDataChannelReady(true);
  // With the channel ready the route is attempted at once, and the unknown token is what makes it
  // fail. The failed entry leaves the queue instead of being retried, no current route is counted,
  // and the manager is not told to update the online status.
  task->SetCallToken(0x7f00000100050001ull);  // no such call in the engine
  task->QueueAudioRouteAction(0, 0, 0, true, 100);
  TrunkhostIvpCallAction action(client, task.get(), 0);
  EXPECT_EQ(action.Run(), 0);
  EXPECT_FALSE(task->HasAudioRouteActions());
  EXPECT_EQ(task->GetCurrentAudioRouteCount(), 0);
  EXPECT_EQ(std::string(task->GetLastActionResultAsString().c_str()), "1");
  EXPECT_FALSE(log.Has("online status"));
}

TEST_F(IvpCallActionTest, WithoutTheTrunkHostsManagerTheActionEnds)
{
  TrunkhostIvpClient& client = TrunkhostIvpClient::Instance();
  client.SetShutdownPauseMs(0);
  client.Init(nullptr, nullptr);  // a plain IVP manager
  // Without a factory, Init makes a manager that is not a TrunkhostIvpManager, so this getter
  // gives null although a manager exists. Run must check for that, and for a null task, before
  // using either; the unchanged status shows that nothing was attempted.
  ASSERT_EQ(client.GetTrunkhostIvpManager(), nullptr);
  auto task = MakeTask(TaskStatus_ToDoCallSetup);
  TrunkhostIvpCallAction action(client, task.get(), 0);
  EXPECT_EQ(action.Run(), 0);
  EXPECT_EQ(task->GetTaskStatus(), TaskStatus_ToDoCallSetup);

  TrunkhostIvpCallAction noTask(client, nullptr, 0);
  EXPECT_EQ(noTask.Run(), 0);
}

TEST_F(IvpCallActionTest, ProcessCallActionRunsOnTheIvpThreadAndReleasesTheTask)
{
  TrunkhostIvpClient& client = MakeClient();
  client.Start();
  std::vector<std::unique_ptr<TrunkhostTask>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(MakeTask(TaskStatus_ToDoCallSetup));
    client.ProcessCallAction(tasks.back().get());
  }
  for (const auto& task : tasks)
    ASSERT_TRUE(WaitFor([&] { return log.Has("MakeCall " + std::to_string(task->GetTaskId())); }));
  // The MakeCall event is logged while the action is still running and still holds its reference,
  // so seeing all eight events is not enough. Waiting for the count to reach 0 makes the reference
  // check below reliable, and keeps the tasks from being freed while an action still points to
  // them.
  ASSERT_TRUE(WaitFor([&] { return client.GetCallActionCount() == 0; }));
  for (const auto& task : tasks)
    EXPECT_EQ(task->GetSafeReferenceCount(), 0u);
}

TEST_F(IvpCallActionTest, AllocateCallNumberNeedsAManager)
{
  TrunkhostIvpClient& client = TrunkhostIvpClient::Instance();
  client.SetShutdownPauseMs(0);
  // Before Init there is no manager to ask, so 0 means that no number was given, and real numbers
  // must differ from it.
  EXPECT_EQ(client.AllocateCallNumber(), 0);
  client.SetManagerFactory([this] { return manager = new RecordingIvpManager(log); });
  client.Init(nullptr, nullptr);
  const uint16_t first = client.AllocateCallNumber();
  const uint16_t second = client.AllocateCallNumber();
  EXPECT_NE(first, 0);
  EXPECT_NE(second, 0);
  EXPECT_NE(first, second);
}

// ---- the statistics period on a clock of the test's own ----------------------

std::atomic<uint64_t> g_nowUs{1000000};
// The clock source is a plain function pointer and cannot capture, so the time is kept in a
// global, counted in microseconds.
uint64_t TestClock()
{
  return g_nowUs.load();
}

// Every statistics period, by default 10 s, or as "Audio"/statisticsPeriod
// sets it.
TEST_F(IvpCallActionTest, StatisticsAreRefreshedAndResetEachPeriod)
{
  TrunkhostIvpClient& client = MakeClient();
  const struct {
    int32_t setting;  // 0: none
    uint64_t periodMs;
  } cases[] = {{0, 10000}, {1000, 1000}};
  std::vector<std::vector<uint64_t>> runsMs;
  FCClock::SetSource(&TestClock);
  for (const auto& c : cases) {
    if (c.setting != 0)
      m_config->SetInteger("Audio", "statisticsPeriod", c.setting);
    // Each case goes on from where the last one left the clock, so time does not run backwards
    // between them.
    const uint64_t start = g_nowUs.load();
    TrunkhostIvpStatisticsAction action(client, 0);
    runsMs.emplace_back();
    // The scheduler's way with a periodic action, pass after pass, 1 ms apart.
    for (uint64_t ms = 0; ms <= 3 * c.periodMs + c.periodMs / 2; ++ms) {
      // The loop counts milliseconds and the clock microseconds, hence the factor of 1000.
      g_nowUs.store(start + ms * 1000);
      if (action.IsDue()) {
        action.PreRun();
        EXPECT_EQ(action.Run(), 1);
        runsMs.back().push_back(ms);
      }
    }
  }
  // Restored before the checks, because a failing ASSERT leaves the function at once and would
  // keep the test's clock in place for the teardown and later tests.
  FCClock::SetSource(nullptr);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].periodMs);
    ASSERT_EQ(runsMs[i].size(), 3u);
    // The action is due only when more than the period has passed, which at 1 ms steps means one
    // step later. For 10000 the runs fall at 10001, 20002 and 30003; the loop stops at 35000,
    // before a fourth at 40004. For 1000 they fall at 1001, 2002 and 3003.
    EXPECT_EQ(runsMs[i][0], cases[i].periodMs + 1);
    EXPECT_EQ(runsMs[i][1] - runsMs[i][0], cases[i].periodMs + 1);
    EXPECT_EQ(runsMs[i][2] - runsMs[i][1], cases[i].periodMs + 1);
  }
  // Three runs in each of the two cases make six events, each with the reset.
  EXPECT_EQ(log.Events(), (std::vector<std::string>(6, "statistics reset")));
}

// ---- destruction ----------------------------------------------------------------

TEST_F(IvpCallActionTest, DestructionEndsTheThreadBeforeItFreesWhatTheThreadUses)
{
  TrunkhostIvpClient& client = MakeClient();
  client.Start();
  // A call action that keeps running: two conference actions wait for a data
  // channel that never comes.
  auto task = MakeTask(TaskStatus_CallInProgress);
  task->QueueConferenceAction(1, TrunkhostTask::CHANGE_STATUS, 3);
  client.ProcessCallAction(task.get());
  // Shows that the action is registered and unfinished when the deletion starts, so the client has
  // to deal with live work.
  ASSERT_TRUE(WaitFor([&] { return client.GetCallActionCount() == 1; }));

  TrunkhostIvpClient::DeleteInstance();
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"scheduler ended", "manager deleted"}));
  // The action did not finish by itself, so its reference must have been given back by the
  // destruction. Otherwise the task would stay marked as in use.
  EXPECT_EQ(task->GetSafeReferenceCount(), 0u);
  EXPECT_FALSE(FCScheduler::Instance().IsRunning());
}

/// Holds the scheduler's pass until released (bounded).
class BlockingAction : public FCAction {
 public:
  // Registers itself from the constructor's body, when the mutex, condition and flags are already
  // initialised, since a running scheduler may call Run at once.
  BlockingAction() : FCAction("BlockingAction", 0, HighPriority, -1, 0) { Register(); }
  int Run() override
  {
    std::unique_lock<std::mutex> hold(m_lock);
    m_entered = true;
    m_changed.notify_all();
    // The wait gives up the lock, so WaitEntered and Release can take it meanwhile. The predicate
    // is tested first, so a release that came early is not lost, and the bound lets the thread go
    // on even if the test fails before releasing it.
    m_changed.wait_for(hold, std::chrono::seconds(20), [this] { return m_released; });
    return 0;
  }
  bool WaitEntered()
  {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_entered; });
  }
  void Release()
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_released = false;
};

TEST_F(IvpCallActionTest, AFailedJoinDeletesNothing)
{
  TrunkhostIvpClient& client = MakeClient();
  // Far shorter than the 20 seconds the blocking action can hold the pass, so the join is certain
  // to run out of time.
  client.SetJoinBoundMs(100);
  // Both pointers are taken now because the client can no longer be asked for them after
  // DeleteInstance, and the test has to free the objects itself.
  TrunkhostAudioManager* audio = client.GetAudioManager();
  RecordingIvpManager* kept = manager;
  client.Start();
  BlockingAction blocking;
  // Deleting before the pass is held could let the thread end within the bound, and the join would
  // then succeed.
  ASSERT_TRUE(blocking.WaitEntered());

  TrunkhostIvpClient::DeleteInstance();
  EXPECT_FALSE(log.Has("manager deleted"));
  (void)audio->ClearAllRoutes();  // still there (a freed one would be caught)

  // The thread ends later and touches nothing the client freed.
  blocking.Release();
  // Nothing may be freed before this event, as the thread can use the manager and the audio side
  // until its scheduling is over.
  ASSERT_TRUE(WaitFor([&] { return log.Has("scheduler ended"); }));
  EXPECT_FALSE(log.Has("manager deleted"));

  // What the failed join left behind goes now that the thread has ended.
  FCScheduler::Instance().RemoveAction(&blocking);
  for (FCAction* action : FCScheduler::Instance().GetLowPriorityActions()) {
    // Picks out by type the two periodic actions the client left registered. Each is removed
    // before it is deleted, so the scheduler does not keep a pointer to freed memory.
    if (dynamic_cast<TrunkhostAudioDeviceRefreshAction*>(action) != nullptr ||
        dynamic_cast<TrunkhostIvpStatisticsAction*>(action) != nullptr) {
      FCScheduler::Instance().RemoveAction(action);
      delete action;
    }
  }
  // The global instance is the client's manager, so it is detached before the object goes.
  IVPManager::SetInstance(nullptr);
  delete kept;
  delete audio;
  EXPECT_TRUE(log.Has("manager deleted"));
}

}  // namespace
