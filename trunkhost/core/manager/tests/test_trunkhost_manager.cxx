/*
 * Drives one TrunkhostManager at a time through its public calls and checks the ids, states and
 * counts it reports. Make supplies the manager together with the step its loop applies to tasks.
 * With KeepTasks a task stays where a request put it, so the mark left by a destroy or reconnect
 * can be read back. Some tests need no loop, some run it beside the test with StartLoop, and
 * others call Start on the test's own thread and rely on the loop ending by itself. Tests that
 * make several managers delete the instance before the next case.
 */
#include "managerHarness.h"

#include <csignal>

#include <trunkhost/control/trunkhostEvent.h>

#include <atomic>
#include <vector>

namespace managertest {
namespace {

TEST_F(ManagerTest, DuplicatesReturnTheExistingTaskUntilItClears)
{
  TrunkhostManager& manager = Make(KeepTasks);
  const int first = Create(manager, "alice", "srv", "one");
  ASSERT_GE(first, 1);
  struct Case {
    const char* name;
    const char* user;
    const char* server;
    bool sameId;
  } cases[] = {
      {"same user and server", "alice", "srv", true},
      {"other server", "alice", "srv2", false},
      {"no server", "alice", nullptr, false},
      {"no user", nullptr, "srv", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = Create(manager, c.user, c.server, "two");
    EXPECT_EQ(id == first, c.sameId);
  }
  // The existing task was left as it was.
  EXPECT_EQ(manager.FindAnyTask(first)->GetPassword(), "one");
  // The task being cleared still counts as active, as no loop has run to remove it, so the new
  // task raises this count by exactly one.
  const int before = manager.GetActiveTaskCount();

  // Once the first is clearing, the same user makes a new task.
  EXPECT_TRUE(manager.DestroyConnection(first));
  const int again = Create(manager, "alice", "srv", "three");
  EXPECT_NE(again, first);
  // The new id must be higher, not just different: an id a caller still holds must not come to
  // name a newer task.
  EXPECT_GT(again, first);
  EXPECT_EQ(manager.GetActiveTaskCount(), before + 1);
}

TEST_F(ManagerTest, CreationFormsAndReconnectWaits)
{
  TrunkhostManager& manager = Make(KeepTasks);
  struct Case {
    int intervalMs;
    int32_t longWait;
  } cases[] = {{5000, 50}, {99, 1}, {0, 1}, {250, 2}};
  // The long wait is the interval in whole units of 100 ms, at least 1: 5000 gives 50, 250 gives
  // 2, while 99 and 0 would give 0 and are raised to 1. The short wait stays 6 whatever the
  // interval.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intervalMs);
    // Each case needs its own user: a repeated user and server would return the earlier task,
    // which still has the earlier interval.
    const std::string user = "user" + std::to_string(n++);
    const int id = manager.CreateConnection(user.c_str(), "pw", "srv", 7000, "media", 6001, 2, 3, c.intervalMs);
    PSafePtr<TrunkhostTask> task = manager.FindAnyTask(id);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->GetLongWait(), c.longWait);
    EXPECT_EQ(task->GetShortWait(), 6);
    EXPECT_EQ(task->GetReconnectBudget(), 3);
    EXPECT_EQ(task->GetConnectionType(), 2);
    EXPECT_EQ(task->GetTaskStatus(), TaskStatus_ToBeAuthenticated);
    EXPECT_EQ(task->GetLastActionResult(), TrunkhostTask::kNoResult);
  }
  // Without log-in: type 0, the user id kept, the configured reconnect
  // settings (unlimited tries, 5000 ms).
  const int noAuth = manager.CreateConnectionNoAuth("panel", 42, "media", 6001);
  PSafePtr<TrunkhostTask> task = manager.FindAnyTask(noAuth);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->GetConnectionType(), 0);
  EXPECT_EQ(task->GetUserId(), 42u);
  EXPECT_EQ(task->GetReconnectBudget(), -1);
  EXPECT_EQ(task->GetLongWait(), 50);
}

TEST_F(ManagerTest, DestroyConnection)
{
  TrunkhostManager& manager = Make(KeepTasks);
  EXPECT_TRUE(manager.DestroyConnection(0));  // none to clear
  // An id that names no task is a failure, whereas 0 addresses all tasks and succeeds even when
  // there are none.
  EXPECT_FALSE(manager.DestroyConnection(77));
  const int a = Create(manager, "a");
  const int b = Create(manager, "b");
  EXPECT_TRUE(manager.DestroyConnection(a));
  EXPECT_EQ(manager.FindAnyTask(a)->GetLifeCycle(), LifeCycleActionStatus_ToBeCleared);
  EXPECT_EQ(manager.FindAnyTask(b)->GetLifeCycle(), LifeCycleActionStatus_None);
  EXPECT_TRUE(manager.DestroyConnection(0));
  EXPECT_EQ(manager.FindAnyTask(b)->GetLifeCycle(), LifeCycleActionStatus_ToBeCleared);
  // A task already clearing must not be set back to ToBeCleared by a later request, or its
  // clearing would start again.
  manager.FindAnyTask(b)->MarkClearing();
  EXPECT_TRUE(manager.DestroyAllConnections());
  EXPECT_EQ(manager.FindAnyTask(b)->GetLifeCycle(), LifeCycleActionStatus_Clearing);
}

TEST_F(ManagerTest, ConnectionStatusAnswers)
{
  TrunkhostManager& manager = Make(KeepTasks);
  const int id = Create(manager, "a");
  for (int32_t status = 0; status <= 11; ++status) {
    ASSERT_TRUE(manager.FindAnyTask(id)->SetTaskStatus(status, 0));
    EXPECT_EQ(manager.GetConnectionStatus(id), status);
  }
  // These values lie outside 0 to 11, so they are forced into the task to show that the query
  // answers kStatusUnknown instead of passing them on.
  for (int32_t status : {12, -1, 1000}) {
    manager.FindAnyTask(id)->ForceStatusForTest(status);
    EXPECT_EQ(manager.GetConnectionStatus(id), TrunkhostManager::kStatusUnknown) << status;
  }
  EXPECT_EQ(manager.GetConnectionStatus(id + 1000), TrunkhostManager::kStatusNoTask);
  // Id 0 means all tasks when destroying, but a status query treats it as an id without a task.
  EXPECT_EQ(manager.GetConnectionStatus(0), TrunkhostManager::kStatusNoTask);
}

TEST_F(ManagerTest, DeactivatedTasksAreKeptToFifty)
{
  TrunkhostManager& manager = Make();  // the default step clears tasks asked to
  StartLoop(manager);
  std::vector<int> ids;
  for (int i = 0; i < 60; ++i)
    ids.push_back(Create(manager, ("user" + std::to_string(i)).c_str()));
  EXPECT_EQ(manager.GetActiveTaskCount(), 60);
  EXPECT_TRUE(manager.DestroyConnection(0));
  ASSERT_TRUE(WaitFor([&] {
    manager.WakeUp();
    return manager.GetActiveTaskCount() == 0;
  }));
  // The active count can reach zero before the list of deactivated tasks is trimmed, so further
  // cycles pass before that list is counted.
  EXPECT_TRUE(Cycles(manager, 2));
  EXPECT_EQ(manager.GetInactiveTaskCount(), TrunkhostManager::kInactiveTasksKept);
  // The oldest deactivated are gone; the others still answer their status.
  int gone = 0, cleared = 0;
  for (int id : ids) {
    const int status = manager.GetConnectionStatus(id);
    gone += status == TrunkhostManager::kStatusNoTask;
    cleared += status == TaskStatus_CallCleared;
  }
  // Of 60 cleared tasks 50 are kept, so 10 ids answer kStatusNoTask. Both counts together make 60,
  // which leaves no id with some other answer.
  EXPECT_EQ(gone, 10);
  EXPECT_EQ(cleared, TrunkhostManager::kInactiveTasksKept);
}

TEST_F(ManagerTest, ShutdownEndsTheLoopBySixthCycle)
{
  struct Case {
    const char* name;
    bool withTasks;
    uint64_t cycles;
  } cases[] = {{"tasks that never end", true, 6}, {"no task", false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrunkhostManager& manager = Make(KeepTasks);
    if (c.withTasks) {
      Create(manager, "a");
      Create(manager, "b");
    }
    manager.Init(0);
    // The stop is requested before the loop runs, so the cycle count covers the whole countdown:
    // six cycles while tasks remain, one when there are none.
    manager.ShutDownApplication(5);
    manager.Start();  // returns when the loop ends
    EXPECT_EQ(manager.GetCycleCount(), c.cycles);
    manager.Stop();
    manager.Wait();
    // The next case needs a new instance, since the cycle count and the shutdown state belong to
    // this one.
    TrunkhostManager::DeleteInstance();
  }
}

// A stop signal takes the path of a stop request. One that comes during a
// stop already under way joins it: the countdown goes on where it was and
// the stop keeps its reason.
TEST_F(ManagerTest, AStopSignalStopsAsARequestDoesAndJoinsOneUnderWay)
{
  struct Case {
    const char* name;
    bool request;  // a stop request before the loop starts
    uint64_t signalAtCycle;  // 0: none
    TrunkhostManager::EndReason reason;
  } cases[] = {
      {"a signal alone", false, 1, TrunkhostManager::EndReason::Signal},
      {"a signal in the countdown of a stop request", true, 3, TrunkhostManager::EndReason::StopRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tasks that never end, so the countdown ends the loop.
    TrunkhostManager& manager = Make([&c](TrunkhostManager& owner, TrunkhostTask&) {
      // The step runs inside the loop, so the signal arrives at a known cycle. Alone at cycle 1 it
      // ends the loop at 7, six cycles later. At cycle 3 of a requested stop the end stays at 6; a
      // restarted countdown would give 9.
      if (owner.GetCycleCount() == c.signalAtCycle)
        owner.RequestStopBySignal(SIGTERM);
      return true;
    });
    Create(manager, "a");
    manager.Init(0);
    if (c.request)
      manager.ShutDownApplication(5);
    manager.Start();  // returns when the loop ends
    EXPECT_EQ(manager.GetCycleCount(), c.request ? 6u : 7u);
    EXPECT_EQ(manager.GetEndReason(), c.reason);
    EXPECT_EQ(manager.DescribeEnd(), c.request ? "a stop request" : "signal SIGTERM");
    manager.Stop();
    manager.Wait();
    TrunkhostManager::DeleteInstance();
  }
}

TEST_F(ManagerTest, KeepAliveEndsAnIdleLoop)
{
  TrunkhostManager& manager = Make();
  manager.Init(1);
  EXPECT_EQ(manager.GetInactivityTimeoutUs(), 1000000);
  // Start blocks this thread, so a keep-alive that failed to fire would hang the test here.
  manager.Start();  // ends by itself once a second has passed without a command
  EXPECT_TRUE(manager.IsShutdownPrepared());
  // The lower bound shows that the loop kept cycling through the idle second and did not end at
  // once.
  EXPECT_GE(manager.GetCycleCount(), 11u);
  manager.Stop();
  manager.Wait();
}

TEST_F(ManagerTest, KeepAliveOffForZeroAndNegative)
{
  for (int seconds : {0, -5}) {
    TrunkhostManager& manager = Make();
    manager.Init(seconds);
    EXPECT_EQ(manager.GetInactivityTimeoutUs(), 0);
    // With the timeout at 0 activity is not tracked, so the time of the last activity stays 0 even
    // after this call.
    manager.RecordActivity();
    EXPECT_EQ(manager.GetLastActivity(), 0);
    TrunkhostManager::DeleteInstance();
  }
}

TEST_F(ManagerTest, ReconnectOnlyAfterASettingChange)
{
  TrunkhostManager& manager = Make(KeepTasks);
  StartLoop(manager);
  const int calling = Create(manager, "a");
  const int idle = Create(manager, "b");
  manager.FindAnyTask(calling)->SetTaskStatus(TaskStatus_CallInProgress, 0);
  EXPECT_FALSE(manager.ReconnectAllConnections(true));
  EXPECT_EQ(manager.FindAnyTask(calling)->GetLifeCycle(), LifeCycleActionStatus_None);

  // Two different sets are applied because the current values are not known here: if one equals
  // them, the other still counts as a change.
  manager.SetConnectionParameters(1, 2, 64, 8000, 20);
  manager.SetConnectionParameters(0, 1, 32, 16000, 40);  // at least one of these changes a value
  EXPECT_TRUE(manager.IsReconnectRequired());
  EXPECT_TRUE(manager.ReconnectAllConnections(true));
  EXPECT_EQ(manager.FindAnyTask(calling)->GetLifeCycle(), LifeCycleActionStatus_ToBeReconnected);
  EXPECT_EQ(manager.FindAnyTask(idle)->GetLifeCycle(), LifeCycleActionStatus_None);
  EXPECT_FALSE(manager.IsReconnectRequired());
  // The successful reconnect used up the pending change, so a call with true is refused again,
  // while false reconnects without needing a change.
  EXPECT_FALSE(manager.ReconnectAllConnections(true));
  EXPECT_TRUE(manager.ReconnectAllConnections(false));
}

TEST_F(ManagerTest, AudioDeviceDisconnectClearsCallsOnTheTokens)
{
  TrunkhostManager& manager = Make(KeepTasks);
  const int a = Create(manager, "a");
  const int b = Create(manager, "b");
  const int c = Create(manager, "c");
  manager.FindAnyTask(a)->SetTaskStatus(TaskStatus_CallInProgress, 0);
  manager.FindAnyTask(a)->SetCallToken(11);
  manager.FindAnyTask(b)->SetTaskStatus(TaskStatus_SettingUpCall, 0);
  manager.FindAnyTask(b)->SetCallToken(12);
  manager.FindAnyTask(c)->SetTaskStatus(TaskStatus_CallInProgress, 0);
  manager.FindAnyTask(c)->SetCallToken(13);
  const uint64_t tokens[] = {11, 12};
  // A null list or a count of 0 must leave the calls alone, even though the second call passes
  // tokens that match.
  manager.OnAudioDeviceDisconnect(nullptr, 2);
  manager.OnAudioDeviceDisconnect(tokens, 0);
  EXPECT_EQ(manager.FindAnyTask(a)->GetLifeCycle(), LifeCycleActionStatus_None);
  // Clearing takes both a listed token and a call in progress: a has both, b is listed but still
  // setting up, and c is in a call on token 13, which is not listed.
  manager.OnAudioDeviceDisconnect(tokens, 2);
  EXPECT_EQ(manager.FindAnyTask(a)->GetLifeCycle(), LifeCycleActionStatus_ToBeCleared);
  EXPECT_EQ(manager.FindAnyTask(b)->GetLifeCycle(), LifeCycleActionStatus_None);  // no call in progress
  EXPECT_EQ(manager.FindAnyTask(c)->GetLifeCycle(), LifeCycleActionStatus_None);
}

// Records event types in a vector of the test's, because the manager takes over the listener. The
// vector must outlive the last event, and the event itself is only read here, not deleted.
class CountingListener : public TrunkhostEventListener {
 public:
  explicit CountingListener(std::vector<int32_t>& seen) : m_seen(seen) {}
  void OnEvent(TrunkhostEvent* event) override { m_seen.push_back(event->type); }

 private:
  std::vector<int32_t>& m_seen;
};

TEST_F(ManagerTest, EventsReachTheListenersAndAreDeleted)
{
  TrunkhostManager& manager = Make(KeepTasks);
  manager.OnEvent(new THDataConnectionReady(1));  // no listener: deleted
  manager.OnEvent(nullptr);
  std::vector<int32_t> first, second;
  EXPECT_TRUE(manager.AddEventListener(new CountingListener(first)));
  EXPECT_TRUE(manager.AddEventListener(new CountingListener(second)));
  // A null listener is accepted without an error, and the events sent afterwards must still reach
  // the two real ones.
  EXPECT_TRUE(manager.AddEventListener(nullptr));
  manager.OnEvent(new THPresenceServerOnLine(1, 2));
  manager.OnEvent(new THConfStatusUpdate(1, 9, 2));
  // Types 0 and 8 stand in sending order. The event sent before the listeners were added is
  // absent, so earlier events are not replayed.
  EXPECT_EQ(first, (std::vector<int32_t>{0, 8}));
  EXPECT_EQ(second, first);
}

TEST_F(ManagerTest, ConnectionData)
{
  TrunkhostManager& manager = Make(KeepTasks);
  const int id = Create(manager, "a");
  EXPECT_EQ(manager.GetConnectionData(id), "");
  EXPECT_TRUE(manager.SetConnectionData(id, "blob"));
  EXPECT_EQ(manager.GetConnectionData(id), "blob");
  EXPECT_TRUE(manager.SetConnectionData(id, nullptr));
  EXPECT_EQ(manager.GetConnectionData(id), "");
  EXPECT_FALSE(manager.SetConnectionData(id + 1, "x"));
  // Reading gives an empty string both for an unknown id and for a task without data; only the
  // result of SetConnectionData tells them apart.
  EXPECT_EQ(manager.GetConnectionData(id + 1), "");
}

}  // namespace
}  // namespace managertest
