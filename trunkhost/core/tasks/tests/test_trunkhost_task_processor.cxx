// One step of a connection task, with a stand-in log-in client and a
// stand-in IVP client: every status and life-cycle cell, the paths through
// log-in failures, reconnection waits and the budget, clearing, the
// connection without log-in and its media key setting.
#include <trunkhost/tasks/trunkhostTaskProcessor.h>

#include <trunkhost/trunkhostConfig.h>

#include <testsupport/soapPeers.h>

#include <ptlib/config.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// 32 hexadecimal digits in mixed case. The tests compare the task's key with this exact text, so a
// change of case on the way would show.
constexpr const char* kMediaKey = "0123456789abcdef0123456789ABCDEF";

/// Records the log-in requests; answers as the test says.
class StandInLoginClient : public TrunkhostLoginClient {
 public:
  // Belongs to the fixture, not to the client: a test can set the answers before the processor has
  // made its client, and read the requests without reaching into the processor.
  struct Record {
    std::vector<int32_t> requested;  // task ids
    std::string version;
    bool busy = false;
    bool accept = true;
  };
  StandInLoginClient(const char* version, Record& record) : TrunkhostLoginClient(version), m_record(record)
  {
    m_record.version = version;
  }
  bool IsBusy() const override { return m_record.busy; }
  // No thread is started. An accepted request leaves the task in Authenticating until the test
  // itself sets the outcome, which makes every step repeatable.
  bool SendAuthenticationRequest(TrunkhostTask* task) override
  {
    m_record.requested.push_back(task->GetTaskId());
    if (m_record.accept)
      task->SetTaskStatus(TaskStatus_Authenticating, kStarted);
    return m_record.accept;
  }

 private:
  Record& m_record;
};

class TaskProcessorTest : public ::testing::Test {
 protected:
  // No manager loop runs in these tests. Each test drives its tasks through Step on its own
  // thread, so the records need no lock.
  void SetUp() override
  {
    WriteSettings(std::string("[Connection]\nnoLoginMediaKey=") + kMediaKey + "\n");
    TrunkhostManagerSeams seams;
    seams.makeServer = [](TrunkhostCommandIF&) { return std::unique_ptr<TrunkhostControlServer>(); };
    TrunkhostManager::SetSeams(seams);
    manager = &TrunkhostManager::Instance();

    TrunkhostTaskProcessor::Seams steps;
    // Counts the clients made, which lets the tests see that the processor makes one only when a
    // log-in needs it and then uses it again.
    steps.makeLoginClient = [this](const char* version) {
      ++loginClientsMade;
      return std::make_unique<StandInLoginClient>(version, login);
    };
    // Reads the member at each call, so a test can change the next number between steps. Zero
    // stands for no free number.
    steps.allocateCallNumber = [this] { return nextCallNumber; };
    steps.processCallAction = [this](TrunkhostTask& task) { scheduled.push_back(task.GetTaskId()); };
    processor = std::make_unique<TrunkhostTaskProcessor>(steps);
  }
  // The processor and its client go first, since the client refers to the login record. The
  // default seams are put back for whatever test runs next, and the settings are detached before
  // their PConfig is destroyed.
  void TearDown() override
  {
    processor.reset();
    TrunkhostManager::DeleteInstance();
    TrunkhostManager::SetSeams(TrunkhostManagerSeams());
    TrunkhostConfig::Instance().Attach(nullptr);
  }

  // Detaches first, because assigning to settings destroys the PConfig that TrunkhostConfig would
  // still point to. The counter gives each text a file of its own, trunkhost-1.ini,
  // trunkhost-2.ini and so on. A failed ASSERT leaves only this helper, so the calling test goes
  // on with no settings attached.
  void WriteSettings(const std::string& text)
  {
    TrunkhostConfig::Instance().Attach(nullptr);
    const std::string path = folder.File("trunkhost-" + std::to_string(++settingsFiles) + ".ini");
    ASSERT_TRUE(testsupport::TempFolder::Write(path, text));
    settings = std::make_unique<PConfig>(PString(path), PString("Settings"));
    TrunkhostConfig::Instance().Attach(settings.get());
  }

  // The task is not handed to the manager; the test owns it and is the only one to step it.
  std::unique_ptr<TrunkhostTask> MakeTask(int32_t type = ConnectionType_User)
  {
    auto task = std::make_unique<TrunkhostTask>();
    task->SetConnectionType(type);
    task->SetUserName("alice");
    task->SetPassword("pw");
    task->SetLoginServerAddress("127.0.0.2");
    task->SetTaskStatus(TaskStatus_ToBeAuthenticated, TrunkhostTask::kNoResult);
    return task;
  }
  // True means the task is kept for another cycle, false that it has ended and would be dropped.
  bool Step(TrunkhostTask& task) { return processor->ProcessTask(*manager, task); }
  // The list covers all tasks of a test and is not emptied between cases, so it is filtered by id.
  // This relies on the tasks having different ids.
  int ScheduledFor(const TrunkhostTask& task) const
  {
    return int(std::count(scheduled.begin(), scheduled.end(), task.GetTaskId()));
  }

  testsupport::TempFolder folder;
  int settingsFiles = 0;
  std::unique_ptr<PConfig> settings;
  TrunkhostManager* manager = nullptr;
  StandInLoginClient::Record login;
  int loginClientsMade = 0;
  uint16_t nextCallNumber = 77;
  std::vector<int32_t> scheduled;
  std::unique_ptr<TrunkhostTaskProcessor> processor;
};

// Short names to keep the table below readable. X is a bare number, for the cells whose life-cycle
// is none of the named ones.
enum Lc : int32_t {
  N = LifeCycleActionStatus_None,
  TR = LifeCycleActionStatus_ToBeReconnected,
  R = LifeCycleActionStatus_Reconnecting,
  TC = LifeCycleActionStatus_ToBeCleared,
  C = LifeCycleActionStatus_Clearing,
  X = 5,
};

TEST_F(TaskProcessorTest, EveryStatusAndLifeCycleCell)
{
  // The first two fields set the task up, the others are expected after a single step. For example
  // {6, TR, true, 6, R, 1, 0}: a call being set up gets a reconnection request, the task is kept
  // with its status unchanged, the request turns from ToBeReconnected to Reconnecting, one call
  // action is scheduled to hang up, and no log-in is sent.
  struct Cell {
    int32_t status;
    int32_t lifeCycle;
    bool keep;
    int32_t expectedStatus;
    int32_t expectedLifeCycle;
    int scheduled;
    int logIns;
  };
  // A user connection with an idle log-in client; waits and budget at their
  // defaults (long 50, short 6, budget 20).
  const Cell cells[] = {
      // 0 Idle: always ends
      {0, N, false, 0, N, 0, 0},
      {0, TR, false, 0, TR, 0, 0},
      {0, R, false, 0, R, 0, 0},
      {0, TC, false, 0, TC, 0, 0},
      {0, C, false, 0, C, 0, 0},
      {0, X, false, 0, X, 0, 0},
      // 1 ToBeAuthenticated: log in; a clearing ends it as cleared
      {1, N, true, 2, N, 0, 1},
      {1, TR, true, 2, N, 0, 1},
      {1, R, false, 1, R, 0, 0},
      {1, TC, false, 9, TC, 0, 0},
      {1, C, false, 1, C, 0, 0},
      {1, X, false, 1, X, 0, 0},
      // 2 Authenticating: waits for the log-in thread
      {2, N, true, 2, N, 0, 0},
      {2, TR, true, 2, TR, 0, 0},
      {2, R, true, 2, R, 0, 0},
      {2, TC, true, 2, TC, 0, 0},
      {2, C, true, 2, C, 0, 0},
      {2, X, true, 2, X, 0, 0},
      // 3 Authenticated: the call is scheduled
      {3, N, true, 5, N, 1, 0},
      {3, TR, true, 5, N, 1, 0},
      {3, R, false, 3, R, 0, 0},
      {3, TC, false, 9, TC, 0, 0},
      {3, C, false, 3, C, 0, 0},
      {3, X, false, 3, X, 0, 0},
      // 4 AuthenticationFailed: to the reconnection wait, or ends
      {4, N, true, 11, N, 0, 0},
      {4, TR, true, 11, TR, 0, 0},
      {4, R, false, 4, R, 0, 0},
      {4, TC, false, 4, TC, 0, 0},
      {4, C, false, 4, C, 0, 0},
      {4, X, false, 4, X, 0, 0},
      // 5 ToDoCallSetup: waits for the IVP thread
      {5, N, true, 5, N, 0, 0},
      {5, TR, true, 5, TR, 0, 0},
      {5, R, true, 5, R, 0, 0},
      {5, TC, true, 5, TC, 0, 0},
      {5, C, true, 5, C, 0, 0},
      {5, X, true, 5, X, 0, 0},
      // 6 SettingUpCall: a request hangs the call up
      {6, N, true, 6, N, 0, 0},
      {6, TR, true, 6, R, 1, 0},
      {6, R, true, 6, R, 0, 0},
      {6, TC, true, 6, C, 1, 0},
      {6, C, true, 6, C, 0, 0},
      {6, X, false, 6, X, 0, 0},
      // 7 CallInProgress: as 6 (the budget is reloaded in every cell)
      {7, N, true, 7, N, 0, 0},
      {7, TR, true, 7, R, 1, 0},
      {7, R, true, 7, R, 0, 0},
      {7, TC, true, 7, C, 1, 0},
      {7, C, true, 7, C, 0, 0},
      {7, X, false, 7, X, 0, 0},
      // 8 ClearingCall: waits for the release
      {8, N, true, 8, N, 0, 0},
      {8, TR, true, 8, TR, 0, 0},
      {8, R, true, 8, R, 0, 0},
      {8, TC, true, 8, TC, 0, 0},
      {8, C, true, 8, C, 0, 0},
      {8, X, true, 8, X, 0, 0},
      // 9 CallCleared: rebuilt for reconnection, or dropped
      {9, N, true, 11, N, 0, 0},
      {9, TR, true, 11, TR, 0, 0},
      {9, R, true, 11, R, 0, 0},
      {9, TC, false, 9, TC, 0, 0},
      {9, C, false, 9, C, 0, 0},
      {9, X, false, 9, X, 0, 0},
      // 10 CallSetupFailed
      {10, N, true, 11, N, 0, 0},
      {10, TR, true, 11, TR, 0, 0},
      {10, R, true, 11, R, 0, 0},
      {10, TC, false, 10, TC, 0, 0},
      {10, C, false, 10, C, 0, 0},
      {10, X, false, 10, X, 0, 0},
      // 11 ToBeReconnected: one cycle of the wait
      {11, N, true, 11, N, 0, 0},
      {11, TR, true, 11, TR, 0, 0},
      {11, R, true, 11, R, 0, 0},
      {11, TC, false, 9, TC, 0, 0},
      {11, C, false, 9, C, 0, 0},
      {11, X, false, 11, X, 0, 0},
      // outside 0 to 11: kept, untouched
      {12, N, true, 12, N, 0, 0},
      {-1, TC, true, -1, TC, 0, 0},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE("status " + std::to_string(c.status) + " life-cycle " + std::to_string(c.lifeCycle));
    // A new task for each cell, so that waits and budget used in one cell do not carry over into
    // the next.
    auto task = MakeTask();
    // Status and life-cycle are forced one by one, which also sets up pairs that ordinary requests
    // might not lead to.
    task->ForceStatusForTest(c.status);
    task->ForceLifeCycleForTest(c.lifeCycle);
    // Brings the budget to 19, one below full. With a full budget the reload of a call in progress
    // could not be told from leaving it alone.
    task->SetReconnectBudget(20);
    task->ConsumeReconnectBudget();
    // The record keeps growing over all cells, so only the difference counts.
    const size_t logInsBefore = login.requested.size();

    EXPECT_EQ(Step(*task), c.keep);
    EXPECT_EQ(task->GetTaskStatus(), c.expectedStatus);
    EXPECT_EQ(task->GetLifeCycle(), c.expectedLifeCycle);
    EXPECT_EQ(ScheduledFor(*task), c.scheduled);
    EXPECT_EQ(int(login.requested.size() - logInsBefore), c.logIns);
    // Only status 7 reloads the budget. The 19 elsewhere also shows that entering the reconnection
    // wait costs nothing, as in {4, N}, and neither does its first cycle.
    EXPECT_EQ(task->GetReconnectBudget(), c.status == 7 ? 20 : 19);
    // The life-cycle chooses the counter: Reconnecting takes the short wait from 6 to 5 and leaves
    // the long one at 50, the others take the long wait from 50 to 49 and leave the short one at
    // 6. The cells that end the task are left out.
    if (c.status == 11 && c.keep) {
      EXPECT_EQ(task->GetLongWait(), c.lifeCycle == R ? 50 : 49);
      EXPECT_EQ(task->GetShortWait(), c.lifeCycle == R ? 5 : 6);
    }
  }
}

TEST_F(TaskProcessorTest, AShutdownTurnsEveryTaskTowardsClearing)
{
  struct Case {
    int32_t status;
    int32_t lifeCycle;
    bool keep;
    int32_t expectedStatus;
    int32_t expectedLifeCycle;
    int scheduled;
  };
  // The shutdown replaces the task's own request before the status is handled. So {9, R} ends
  // here, while in the table above it goes on to the wait, and {7, R} is hung up once more, now
  // for clearing. {7, C} is already clearing and schedules nothing. A task in Authenticating is
  // still kept, since its log-in has to finish first.
  const Case cases[] = {
      {1, N, false, 9, TC, 0},  {3, TR, false, 9, TC, 0}, {6, N, true, 6, C, 1},
      {7, R, true, 7, C, 1},    {7, C, true, 7, C, 0},    {9, R, false, 9, TC, 0},
      {11, N, false, 9, TC, 0}, {2, N, true, 2, TC, 0},   {4, N, false, 4, TC, 0},
  };
  // One call covers all cases: the state lies in the manager, which every step is given, so tasks
  // made afterwards are affected too.
  ASSERT_TRUE(manager->ShutDownApplication(5));
  for (const Case& c : cases) {
    SCOPED_TRACE("status " + std::to_string(c.status) + " life-cycle " + std::to_string(c.lifeCycle));
    auto task = MakeTask();
    task->ForceStatusForTest(c.status);
    task->ForceLifeCycleForTest(c.lifeCycle);
    EXPECT_EQ(Step(*task), c.keep);
    EXPECT_EQ(task->GetTaskStatus(), c.expectedStatus);
    EXPECT_EQ(task->GetLifeCycle(), c.expectedLifeCycle);
    EXPECT_EQ(ScheduledFor(*task), c.scheduled);
  }
}

TEST_F(TaskProcessorTest, LogInTakesACallNumberAndWaitsWhileTheClientIsBusy)
{
  auto first = MakeTask(ConnectionType_User);
  auto second = MakeTask(ConnectionType_Channel);
  nextCallNumber = 101;
  EXPECT_TRUE(Step(*first));
  EXPECT_EQ(first->GetLocalCallNumber(), 101);
  EXPECT_EQ(loginClientsMade, 1);
  EXPECT_EQ(login.version, "2.7.1.1_win32");

  login.busy = true;
  nextCallNumber = 102;
  // A busy client is no failure: the task is kept with its status unchanged, and it gets no call
  // number until its log-in can really start.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(Step(*second));
  EXPECT_EQ(second->GetTaskStatus(), TaskStatus_ToBeAuthenticated);
  EXPECT_EQ(second->GetLocalCallNumber(), 0);
  EXPECT_EQ(login.requested, std::vector<int32_t>{first->GetTaskId()});

  login.busy = false;
  EXPECT_TRUE(Step(*second));
  EXPECT_EQ(second->GetTaskStatus(), TaskStatus_Authenticating);
  EXPECT_EQ(second->GetLocalCallNumber(), 102);
  // The second log-in went through the client made for the first.
  EXPECT_EQ(loginClientsMade, 1);
  EXPECT_EQ(processor->GetLoginClient() != nullptr, true);

  // No free call number: failed here, the log-in client is not asked.
  auto third = MakeTask(ConnectionType_User);
  nextCallNumber = 0;
  // Kept although it failed: the next step is the one that decides between the reconnection wait
  // and the end.
  EXPECT_TRUE(Step(*third));
  EXPECT_EQ(third->GetTaskStatus(), TaskStatus_AuthenticationFailed);
  EXPECT_EQ(third->GetLastActionResult(), TrunkhostTaskProcessor::kRefusedLocally);
  EXPECT_EQ(login.requested.size(), 2u);
}

TEST_F(TaskProcessorTest, NoLogInNeedsAMediaKeySetting)
{
  struct Case {
    const char* name;
    std::string settings;
    bool accepted;
  };
  // Only exactly 32 hexadecimal digits pass. The refused values lie right at that border: one
  // digit too few, one too many, and the right length with a last character that is not
  // hexadecimal.
  const Case cases[] = {
      {"a key", std::string("[Connection]\nnoLoginMediaKey=") + kMediaKey + "\n", true},
      {"no setting", "", false},
      {"empty", "[Connection]\nnoLoginMediaKey=\n", false},
      {"31 digits", "[Connection]\nnoLoginMediaKey=0123456789abcdef0123456789abcde\n", false},
      {"33 digits", "[Connection]\nnoLoginMediaKey=0123456789abcdef0123456789abcdef0\n", false},
      {"not hexadecimal", "[Connection]\nnoLoginMediaKey=0123456789abcdef0123456789abcdeg\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The processor was made before these settings, so the key has to be looked up when the task
    // is stepped, not when the processor is built.
    WriteSettings(c.settings);
    auto task = MakeTask(ConnectionType_NoLogin);
    EXPECT_TRUE(Step(*task));
    EXPECT_TRUE(login.requested.empty());
    // This type never needs the log-in client, so none is even made.
    EXPECT_EQ(loginClientsMade, 0);
    if (c.accepted) {
      EXPECT_EQ(task->GetTaskStatus(), TaskStatus_Authenticated);
      EXPECT_EQ(task->GetLastActionResult(), 130);
      EXPECT_EQ(task->GetMediaKey(), kMediaKey);
      // A call number is needed without a log-in as well, and comes from the same allocator.
      EXPECT_EQ(task->GetLocalCallNumber(), nextCallNumber);
      EXPECT_EQ(manager->GetWaitInterval(), 0u);
      // From Authenticated on, the path is the one of a logged-in task.
      EXPECT_TRUE(Step(*task));
      EXPECT_EQ(task->GetTaskStatus(), TaskStatus_ToDoCallSetup);
      EXPECT_EQ(ScheduledFor(*task), 1);
    } else {
      EXPECT_EQ(task->GetTaskStatus(), TaskStatus_AuthenticationFailed);
      EXPECT_EQ(task->GetLastActionResult(), TrunkhostTaskProcessor::kRefusedLocally);
      // A refused value must not stay behind in the task.
      EXPECT_TRUE(task->GetMediaKey().empty());
      // The failure path: on to the reconnection wait.
      EXPECT_TRUE(Step(*task));
      EXPECT_EQ(task->GetTaskStatus(), TaskStatus_ToBeReconnected);
      EXPECT_EQ(ScheduledFor(*task), 0);
    }
  }
}

TEST_F(TaskProcessorTest, FailedLogInsReconnectWithinTheBudget)
{
  struct Case {
    int32_t budget;
    int failedLogIns;  // before the task ends
  };
  // The first log-in is free and each further one takes one from the budget, so a task fails
  // budget + 1 times. With a budget of 2 it logs in, waits and retries twice, and then ends after
  // the third denial.
  const Case cases[] = {{0, 1}, {1, 2}, {2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("budget " + std::to_string(c.budget));
    auto task = MakeTask();
    task->SetReconnectBudget(c.budget);
    // The default wait of 50 cycles would not let two retries fit into the 100 steps below.
    task->SetLongReconnectWait(3);
    int failed = 0;
    bool kept = true;
    // The bound stops a task that would never end; kept is then still true and the check after the
    // loop fails.
    for (int step = 0; step < 100 && kept; ++step) {
      kept = Step(*task);
      if (task->GetTaskStatus() == TaskStatus_Authenticating) {
        ++failed;
        task->SetTaskStatus(TaskStatus_AuthenticationFailed, TrunkhostLoginClient::kDenied);
      }
    }
    EXPECT_FALSE(kept);
    EXPECT_EQ(failed, c.failedLogIns);
    // The task ends as cleared and without a result, not with the status and result of its last
    // denial.
    EXPECT_EQ(task->GetTaskStatus(), TaskStatus_CallCleared);
    EXPECT_EQ(task->GetLastActionResult(), TrunkhostTask::kNoResult);
  }
}

TEST_F(TaskProcessorTest, TheLongWaitCountsCyclesThenStartsOver)
{
  auto task = MakeTask();
  task->SetLongReconnectWait(4);
  task->ForceStatusForTest(TaskStatus_ToBeReconnected);
  task->ForceLifeCycleForTest(TR);
  // A wait of 4 leaves the task where it is for three steps, with the counter going down by one
  // each time. The fourth step ends the wait.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Step(*task));
    EXPECT_EQ(task->GetTaskStatus(), TaskStatus_ToBeReconnected);
  }
  EXPECT_TRUE(Step(*task));
  // The end of the wait does several things at once: the status goes back to the log-in, the
  // request is cleared, the counter is loaded with 4 again for the next time, and the budget drops
  // from its default 20 to 19.
  EXPECT_EQ(task->GetTaskStatus(), TaskStatus_ToBeAuthenticated);
  EXPECT_EQ(task->GetLifeCycle(), N);
  EXPECT_EQ(task->GetLongWait(), 4);
  EXPECT_EQ(task->GetReconnectBudget(), 19);
}

TEST_F(TaskProcessorTest, AReconnectionDuringSetUpHangsUpAndStartsOverWithoutTheBudget)
{
  auto task = MakeTask();
  // With an empty budget, a reconnection that had to pay for its retry would end the task instead
  // of starting over.
  task->SetReconnectBudget(0);
  task->ForceStatusForTest(TaskStatus_SettingUpCall);
  task->RequestReconnect();
  // This step schedules the hang-up and marks the request as Reconnecting, which later selects the
  // short wait and spares the budget.
  EXPECT_TRUE(Step(*task));
  EXPECT_EQ(task->GetLifeCycle(), R);
  EXPECT_EQ(ScheduledFor(*task), 1);
  // The call action and the release move the task on.
  task->SetTaskStatus(TaskStatus_ClearingCall, TrunkhostTask::kNoResult);
  EXPECT_TRUE(Step(*task));
  task->SetTaskStatus(TaskStatus_CallCleared, TrunkhostTask::kNoResult);
  EXPECT_TRUE(Step(*task));
  EXPECT_EQ(task->GetTaskStatus(), TaskStatus_ToBeReconnected);
  int cycles = 0;
  // The bound keeps a wait that never ends from hanging the test.
  while (task->GetTaskStatus() == TaskStatus_ToBeReconnected && cycles < 100) {
    EXPECT_TRUE(Step(*task));
    ++cycles;
  }
  // The short wait of 6 applies: five steps stay in the wait and the sixth moves on to the log-in.
  EXPECT_EQ(cycles, 6);
  EXPECT_EQ(task->GetTaskStatus(), TaskStatus_ToBeAuthenticated);
  EXPECT_EQ(task->GetLifeCycle(), N);
  EXPECT_EQ(task->GetReconnectBudget(), 0);
  // Still the one hang-up from the first step; neither the release nor the wait schedules
  // anything.
  EXPECT_EQ(ScheduledFor(*task), 1);
}

TEST_F(TaskProcessorTest, AClearedCallIsRebuiltForReconnectionOrDropped)
{
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "dropped" : "rebuilt");
    auto task = MakeTask(ConnectionType_Channel);
    task->SetUserId(9);
    // A call in progress had one conference joined and one route applied.
    task->QueueConferenceAction(500, TrunkhostTask::CHANGE_STATUS, 3);
    task->RememberConferenceAction(task->DequeueConferenceAction());
    task->UpdateConferenceState(500, 3);
    task->QueueAudioRouteAction(1, 2, 0, true, 100);
    task->UpdateCurrentAudioRoutes(task->DequeueAudioRouteAction());
    ASSERT_FALSE(task->HasConferenceActions());
    ASSERT_FALSE(task->HasAudioRouteActions());

    task->ForceStatusForTest(TaskStatus_CallCleared);
    if (clear)
      task->RequestClear();
    EXPECT_EQ(Step(*task), !clear);
    // The joined state is gone in both cases, as it belonged to the call that ended.
    EXPECT_EQ(task->GetConferenceState(500), -1);
    if (clear) {
      EXPECT_EQ(task->GetCurrentAudioRouteCount(), 0);
      EXPECT_FALSE(task->HasConferenceActions());
      EXPECT_FALSE(task->HasAudioRouteActions());
    } else {
      EXPECT_EQ(task->GetTaskStatus(), TaskStatus_ToBeReconnected);
      // The recorded conference action is queued again, and so is the route, so the next call gets
      // back what this one had.
      auto rejoin = task->DequeueConferenceAction();
      ASSERT_NE(rejoin, nullptr);
      EXPECT_EQ(rejoin->conferenceId, 500u);
      EXPECT_EQ(task->GetAudioRouteActionCount(), 1);
    }
  }
}

TEST_F(TaskProcessorTest, QueuedWorkOnACallInProgressIsScheduledOncePerQueueing)
{
  auto task = MakeTask();
  task->ForceStatusForTest(TaskStatus_CallInProgress);
  EXPECT_TRUE(Step(*task));
  EXPECT_EQ(ScheduledFor(*task), 0);
  task->QueueOtherCallAction(TrunkhostTask::Cmd_RequestContacts, 0);
  EXPECT_TRUE(Step(*task));
  // The second step schedules nothing although the recorded call action took nothing out of the
  // queue. The pending mark decides, not what the queue holds, and the first step cleared it.
  EXPECT_TRUE(Step(*task));
  EXPECT_EQ(ScheduledFor(*task), 1);
  EXPECT_FALSE(task->AreActionsPending());
  // A new queueing sets the mark again, for conference work just as for other call actions.
  task->QueueConferenceAction(7, TrunkhostTask::SET_VOLUME, 100);
  EXPECT_TRUE(Step(*task));
  EXPECT_EQ(ScheduledFor(*task), 2);
}

TEST_F(TaskProcessorTest, AChannelQueuesItsDefaultConferencesOnce)
{
  struct Case {
    int32_t type;
    int expected;
  };
  for (const Case& c : {Case{ConnectionType_Channel, 2}, Case{ConnectionType_User, 0}}) {
    auto task = MakeTask(c.type);
    // The second round puts the same task back to Authenticated, as after a reconnection. Queueing
    // the defaults again would give a channel four actions instead of two.
    for (int round = 0; round < 2; ++round) {
      task->ForceStatusForTest(TaskStatus_Authenticated);
      EXPECT_TRUE(Step(*task));
      EXPECT_EQ(task->GetTaskStatus(), TaskStatus_ToDoCallSetup);
    }
    int queued = 0;
    // Counts by emptying the queue, which gives null once nothing is left.
    while (task->DequeueConferenceAction() != nullptr)
      ++queued;
    EXPECT_EQ(queued, c.expected) << "type " << c.type;
  }
}

}  // namespace
