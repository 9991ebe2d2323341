/*
 * Exercises a connection task by itself, without a manager, processor or network: each test builds
 * its own tasks, drives them through public calls and reads the outcome back. Most tests run a
 * table of cases and name the current one with SCOPED_TRACE, so that a failure shows which row
 * broke. The later tests follow conferences, audio routes and other call actions through their
 * queues, where a queued action raises the pending flag and dequeuing hands over ownership until
 * null marks the end. Together they fix the rules that a reconnection and a duplicate check build
 * on.
 */
#include <trunkhost/task/trunkhostTask.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Action = TrunkhostTask::ConferenceAction;

TEST(TrunkhostTask, IdsIncreaseAndAreNeverReused)
{
  int previous;
  {
    // The inner scope destroys this task before the next ones are made, so an id given back on
    // destruction would show up as a repeat below.
    TrunkhostTask first;
    previous = first.GetTaskId();
    EXPECT_GE(previous, 1);
  }
  TrunkhostTask second;
  TrunkhostTask third;
  // The exact steps of one hold only while no other task is constructed between these three.
  EXPECT_EQ(second.GetTaskId(), previous + 1);
  EXPECT_EQ(third.GetTaskId(), previous + 2);
}

TEST(TrunkhostTask, StatusOutsideTheRangeIsRefused)
{
  TrunkhostTask task;
  ASSERT_TRUE(task.SetTaskStatus(TaskStatus_CallInProgress, 7));
  struct Case {
    int32_t status;
    bool accepted;
  } cases[] = {{-1, false}, {12, false}, {INT32_MIN, false}, {0, true}, {11, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TrunkhostTask probe;
    // Each probe starts from a known status and result. A refused call must leave both as they
    // were (CallInProgress and 7), while an accepted one replaces both (the new status and 99).
    probe.SetTaskStatus(TaskStatus_CallInProgress, 7);
    EXPECT_EQ(probe.SetTaskStatus(c.status, 99), c.accepted);
    EXPECT_EQ(probe.GetTaskStatus(), c.accepted ? c.status : TaskStatus_CallInProgress);
    EXPECT_EQ(probe.GetLastActionResult(), c.accepted ? 99 : 7);
  }
  EXPECT_STREQ(TrunkhostTask::TaskStatusName(0), "TaskStatus_Idle");
  EXPECT_STREQ(TrunkhostTask::TaskStatusName(11), "TaskStatus_ToBeReconnected");
  // An unknown status gives an empty string and not null: EXPECT_STREQ tells the two apart, and
  // callers can stream the name unchecked.
  EXPECT_STREQ(TrunkhostTask::TaskStatusName(12), "");
  EXPECT_STREQ(TrunkhostTask::TaskStatusName(-1), "");
}

TEST(TrunkhostTask, LifeCycleRequestsRespectAPendingClear)
{
  // One row is a starting state, one request and the state expected after it. A reconnection
  // request must not displace a clear that is pending or running, a clear does displace a
  // reconnection, and a repeated clear does not turn Clearing back into ToBeCleared.
  struct Case {
    int32_t from;
    void (TrunkhostTask::*request)();
    int32_t to;
  } cases[] = {
      {LifeCycleActionStatus_None, &TrunkhostTask::RequestReconnect, LifeCycleActionStatus_ToBeReconnected},
      {LifeCycleActionStatus_ToBeCleared, &TrunkhostTask::RequestReconnect, LifeCycleActionStatus_ToBeCleared},
      {LifeCycleActionStatus_Clearing, &TrunkhostTask::RequestReconnect, LifeCycleActionStatus_Clearing},
      {LifeCycleActionStatus_ToBeReconnected, &TrunkhostTask::MarkReconnecting, LifeCycleActionStatus_Reconnecting},
      {LifeCycleActionStatus_ToBeCleared, &TrunkhostTask::MarkReconnecting, LifeCycleActionStatus_ToBeCleared},
      {LifeCycleActionStatus_Reconnecting, &TrunkhostTask::RequestClear, LifeCycleActionStatus_ToBeCleared},
      {LifeCycleActionStatus_Clearing, &TrunkhostTask::RequestClear, LifeCycleActionStatus_Clearing},
      {LifeCycleActionStatus_ToBeCleared, &TrunkhostTask::MarkClearing, LifeCycleActionStatus_Clearing},
      {LifeCycleActionStatus_Clearing, &TrunkhostTask::ClearLifeCycle, LifeCycleActionStatus_None},
  };
  // Brings a task to a starting state through the requests alone. Reconnecting takes two of them,
  // RequestReconnect and then MarkReconnecting; None needs only the ClearLifeCycle at the top.
  auto reach = [](TrunkhostTask& task, int32_t state) {
    task.ClearLifeCycle();
    if (state == LifeCycleActionStatus_ToBeReconnected || state == LifeCycleActionStatus_Reconnecting)
      task.RequestReconnect();
    if (state == LifeCycleActionStatus_Reconnecting)
      task.MarkReconnecting();
    if (state == LifeCycleActionStatus_ToBeCleared)
      task.RequestClear();
    if (state == LifeCycleActionStatus_Clearing)
      task.MarkClearing();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    TrunkhostTask task;
    reach(task, c.from);
    // Stops the test if the starting state was not reached, since the request's outcome would then
    // prove nothing about the row.
    ASSERT_EQ(task.GetLifeCycle(), c.from);
    (task.*c.request)();
    EXPECT_EQ(task.GetLifeCycle(), c.to);
  }
}

TEST(TrunkhostTask, ReconnectBudget)
{
  // A budget of 2 grants two reconnections and then keeps refusing, 0 refuses at once, and -1 is
  // not used up by the three tries made here.
  struct Case {
    int32_t tries;
    std::vector<bool> consumed;
  } cases[] = {{2, {true, true, false, false}}, {0, {false}}, {-1, {true, true, true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tries);
    TrunkhostTask task;
    task.SetReconnectBudget(c.tries);
    for (bool expected : c.consumed)
      EXPECT_EQ(task.ConsumeReconnectBudget(), expected);
  }
  TrunkhostTask task;
  task.SetLongReconnectWait(3);
  // Setting the long wait also settles the short one: with 3 cycles for the long wait the short
  // wait reads 6, so the short count is the larger of the two here.
  EXPECT_EQ(task.GetLongWait(), 3);
  EXPECT_EQ(task.GetShortWait(), 6);
}

TEST(TrunkhostTask, NullTextsChangeNothing)
{
  TrunkhostTask task;
  EXPECT_TRUE(task.SetUserName("alice"));
  // Null is refused and the earlier text stays, so a caller must look at the result to learn that
  // nothing was stored.
  EXPECT_FALSE(task.SetUserName(nullptr));
  EXPECT_EQ(task.GetUserName(), "alice");
  EXPECT_FALSE(task.SetPassword(nullptr));
  EXPECT_EQ(task.GetPassword(), "");
  EXPECT_FALSE(task.HasLoginServerAddress());
  // An empty address still counts as one that was set. HasLoginServerAddress tells "never set"
  // from "set to nothing", which a comparison with an empty text could not.
  EXPECT_TRUE(task.SetLoginServerAddress(""));
  EXPECT_TRUE(task.HasLoginServerAddress());
}

TEST(TrunkhostTask, ActionResultsKeepAtMostFortyOne)
{
  TrunkhostTask task;
  EXPECT_EQ(task.GetLastActionResultAsString(), "");
  for (int i = 1; i <= 42; ++i)
    task.SetActionResult(i);
  // The 41st result finds 40 kept; the 42nd finds 41, drops the 15 oldest and
  // leaves a gap marker.
  std::string expected;
  // Results 1 to 15 are the ones dropped, so 16 to 41 remain: 26 entries, then the marker -1 and
  // the new 42, 28 in all.
  for (int i = 16; i <= 41; ++i)
    expected += std::to_string(i) + ",";
  expected += "-1,42";
  EXPECT_EQ(task.GetLastActionResultAsString(), expected);
  // Reading the results also empties the list, so a second read without a new result in between
  // gives an empty text.
  EXPECT_EQ(task.GetLastActionResultAsString(), "");

  for (int i = 0; i < 1000; ++i)
    task.SetActionResult(i);
  // A thousand results force the trimming many times over. There is one comma fewer than entries,
  // hence the + 1 in the bound.
  const std::string many = task.GetLastActionResultAsString().c_str();
  EXPECT_LE(std::count(many.begin(), many.end(), ',') + 1, 41);
}

TEST(TrunkhostTask, ConferenceMemory)
{
  // For CHANGE_STATUS a value above 0 joins the conference and 0 leaves it. A leave deletes the
  // remembered join, and a second join for the same conference replaces the first, so the count is
  // one per conference.
  struct Step {
    int32_t type;
    uint64_t conference;
    int32_t value;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int remembered;
  } cases[] = {
      {"join then leave", {{TrunkhostTask::CHANGE_STATUS, 9, 3}, {TrunkhostTask::CHANGE_STATUS, 9, 0}}, 0},
      {"join twice", {{TrunkhostTask::CHANGE_STATUS, 9, 3}, {TrunkhostTask::CHANGE_STATUS, 9, 1}}, 1},
      {"leave unknown", {{TrunkhostTask::CHANGE_STATUS, 9, 0}}, 0},
      {"other types dropped", {{TrunkhostTask::SET_VOLUME, 9, 3}, {TrunkhostTask::SET_MUTE, 4, 1}}, 0},
      {"two conferences", {{TrunkhostTask::CHANGE_STATUS, 9, 3}, {TrunkhostTask::CHANGE_STATUS, 8, 2}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrunkhostTask task;
    // Action takes the conference before the type, the reverse of the order in Step.
    for (const Step& s : c.steps)
      task.RememberConferenceAction(std::make_unique<Action>(s.conference, s.type, s.value));
    EXPECT_EQ(task.GetRequestedConferenceCount(), c.remembered);
  }

  TrunkhostTask task;
  task.RememberConferenceAction(std::make_unique<Action>(9, TrunkhostTask::CHANGE_STATUS, 3));
  task.RememberConferenceAction(std::make_unique<Action>(9, TrunkhostTask::CHANGE_STATUS, 1));
  task.RememberConferenceAction(std::make_unique<Action>(7, TrunkhostTask::CHANGE_STATUS, 2));
  // The flag is lowered first so that the pending state checked below can come only from the
  // rejoin.
  task.ClearActionsPending();
  task.RejoinRequestedConferences();
  EXPECT_TRUE(task.AreActionsPending());
  // Rejoining moves the remembered requests into the action queue and leaves the memory empty;
  // they are not held in both places.
  EXPECT_EQ(task.GetRequestedConferenceCount(), 0);
  auto first = task.DequeueConferenceAction();
  auto second = task.DequeueConferenceAction();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->conferenceId, 9u);
  // Conference 9 was remembered with 3 and then with 1. One action comes out, and it carries the
  // later value.
  EXPECT_EQ(first->value, 1);
  EXPECT_EQ(second->conferenceId, 7u);
  EXPECT_EQ(task.DequeueConferenceAction(), nullptr);

  // State 0 removes a conference from the states, and -1 is the answer for one that is not held. A
  // 0 for the unknown conference 6 therefore adds nothing.
  task.UpdateConferenceState(5, 3);
  task.UpdateConferenceState(5, 2);
  EXPECT_EQ(task.GetConferenceState(5), 2);
  task.UpdateConferenceState(5, 0);
  EXPECT_EQ(task.GetConferenceState(5), -1);
  task.UpdateConferenceState(6, 0);
  EXPECT_EQ(task.GetConferenceState(6), -1);
}

TEST(TrunkhostTask, DefaultConferencesForChannelsOnce)
{
  struct Case {
    int32_t type;
    int queued;
  } cases[] = {{ConnectionType_Channel, 2}, {ConnectionType_User, 0}, {ConnectionType_NoLogin, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TrunkhostTask task;
    task.SetConnectionType(c.type);
    task.SetUserId(5);
    task.QueueDefaultConferences();
    // The second call must add nothing: a channel ends with 2 queued actions, not 4. The processor
    // calls this at each call start, reconnections included.
    task.QueueDefaultConferences();
    int count = 0;
    while (auto action = task.DequeueConferenceAction()) {
      // The conference id holds the user id in its upper 32 bits and a number from 1 in the lower
      // ones. For user 5 the two ids are 21474836481 and 21474836482, joined with the values 3 and
      // 1.
      const uint64_t expected = (5ull << 32) + uint64_t(count + 1);
      EXPECT_EQ(action->conferenceId, expected);
      EXPECT_EQ(action->type, TrunkhostTask::CHANGE_STATUS);
      EXPECT_EQ(action->value, count == 0 ? 3 : 1);
      ++count;
    }
    EXPECT_EQ(count, c.queued);
  }
}

TEST(TrunkhostTask, CurrentRoutesOnePerDevicePortAndDirection)
{
  // Device, port and direction together identify a route; the level does not. Level 0 detaches, so
  // it removes a matching route and is never kept as one itself.
  struct Route {
    int32_t dev, port;
    bool playback;
    int32_t level;
  };
  struct Case {
    const char* name;
    std::vector<Route> applied;
    int current;
  } cases[] = {
      {"attach then detach", {{1, 2, true, 100}, {1, 2, true, 0}}, 0},
      {"attach twice", {{1, 2, true, 100}, {1, 2, true, 100}}, 1},
      {"directions differ", {{1, 2, true, 100}, {1, 2, false, 100}}, 2},
      {"detach unknown", {{1, 2, true, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrunkhostTask task;
    for (const Route& r : c.applied)
      task.UpdateCurrentAudioRoutes(
          std::unique_ptr<TrunkhostAudioRoute>(TrunkhostAudioRoute::Create(7, r.dev, r.port, r.playback, r.level)));
    EXPECT_EQ(task.GetCurrentAudioRouteCount(), c.current);
    // The copy belongs to the caller, hence the unique_ptr. With no current routes there is no
    // list at all: callers get null, not an empty list.
    std::unique_ptr<TrunkhostAudioRouteList> copy(task.CopyCurrentAudioRoutes());
    EXPECT_EQ(copy == nullptr, c.current == 0);
  }
}

TEST(TrunkhostTask, ReactivatedRoutesReturnToTheQueueInOrder)
{
  TrunkhostTask task;
  for (int32_t port = 0; port < 3; ++port)
    task.UpdateCurrentAudioRoutes(
        std::unique_ptr<TrunkhostAudioRoute>(TrunkhostAudioRoute::Create(1, 4, port, false, 100)));
  // The walk keeps its position inside the task: First starts it and each Next moves it on. Asking
  // again after the end still gives null.
  auto walked = task.FirstCurrentAudioRoute();
  // Counts the routes and serves as the expected port, so one variable checks both number and
  // order.
  int seen = 0;
  for (; walked != nullptr; walked = task.NextCurrentAudioRoute())
    EXPECT_EQ(walked->portIdx, seen++);
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(task.NextCurrentAudioRoute(), nullptr);

  // Moves the current routes back into the action queue, oldest first, and raises the pending
  // flag. The current list must end empty, as the routes count as attached again only once they
  // are applied to a new call.
  task.ReactivateCurrentAudioRoutes();
  EXPECT_EQ(task.GetCurrentAudioRouteCount(), 0);
  EXPECT_TRUE(task.AreActionsPending());
  for (int32_t port = 0; port < 3; ++port) {
    auto route = task.DequeueAudioRouteAction();
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->portIdx, port);
  }
  EXPECT_EQ(task.DequeueAudioRouteAction(), nullptr);
}

TEST(TrunkhostTask, CopiedRoutesAreTheCallersAndDeleting)
{
  TrunkhostTask task;
  task.UpdateCurrentAudioRoutes(std::unique_ptr<TrunkhostAudioRoute>(TrunkhostAudioRoute::Create(1, 4, 0, true, 100)));
  std::unique_ptr<TrunkhostAudioRouteList> copy(task.CopyCurrentAudioRoutes());
  ASSERT_NE(copy, nullptr);
  // Null here does not mean that the list was empty: the removed route was deleted instead of
  // being handed back.
  EXPECT_EQ(copy->RemoveAt(0), nullptr);  // deleting state: the copy deletes
  EXPECT_EQ(task.GetCurrentAudioRouteCount(), 1);
}

TEST(TrunkhostTask, QueuesKeepOrderAndMarkPending)
{
  TrunkhostTask task;
  EXPECT_FALSE(task.AreActionsPending());
  // Four kinds of action go through one queue, so their order across kinds is kept, not just the
  // order within a kind.
  task.QueueOtherCallAction(TrunkhostTask::Cmd_SelectRole, 4);
  task.QueueSetStatusAction(2, 1, 8, 9);
  // A null source user is stored as an empty text, so the code that later handles the action needs
  // no null check for it.
  task.QueueSendInviteAction(3, nullptr, 77, 88);
  task.QueueSendChatAction(5, "ops", "hello", 99);
  EXPECT_TRUE(task.AreActionsPending());
  auto role = task.DequeueOtherCallAction();
  auto status = task.DequeueOtherCallAction();
  auto invite = task.DequeueOtherCallAction();
  auto chat = task.DequeueOtherCallAction();
  EXPECT_EQ(task.DequeueOtherCallAction(), nullptr);
  EXPECT_EQ(role->value, 4);
  // The queue hands out base pointers, and the derived type tells the kinds apart. The cast also
  // shows that the action was queued whole, with its extra fields.
  auto* s = dynamic_cast<TrunkhostTask::SetStatusAction*>(status.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->value, 2);
  EXPECT_EQ(s->statusType, 1);
  auto* i = dynamic_cast<TrunkhostTask::SendInviteAction*>(invite.get());
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->sourceUser, "");
  EXPECT_EQ(i->conferenceId, 77u);
  auto* m = dynamic_cast<TrunkhostTask::SendChatAction*>(chat.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->message, "hello");
  EXPECT_EQ(m->destination, 99u);
}

TEST(TrunkhostTask, Duplicates)
{
  // A duplicate needs both a matching user and a matching server. A null leaves that text unset on
  // the new task, which never matches. An existing task that is to be cleared does not block a new
  // one, but one waiting to reconnect does, since it will come back.
  struct Case {
    const char* name;
    const char* user;
    const char* server;
    int32_t lifeCycle;
    bool duplicate;
  } cases[] = {
      {"same", "alice", "srv", LifeCycleActionStatus_None, true},
      {"other user", "bob", "srv", LifeCycleActionStatus_None, false},
      {"other server", "alice", "srv2", LifeCycleActionStatus_None, false},
      {"no server", "alice", nullptr, LifeCycleActionStatus_None, false},
      {"no user", nullptr, "srv", LifeCycleActionStatus_None, false},
      {"existing clearing", "alice", "srv", LifeCycleActionStatus_ToBeCleared, false},
      {"existing reconnecting", "alice", "srv", LifeCycleActionStatus_ToBeReconnected, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrunkhostTask existing;
    existing.SetUserName("alice");
    existing.SetLoginServerAddress("srv");
    if (c.lifeCycle == LifeCycleActionStatus_ToBeCleared)
      existing.RequestClear();
    if (c.lifeCycle == LifeCycleActionStatus_ToBeReconnected)
      existing.RequestReconnect();
    TrunkhostTask created;
    created.SetUserName(c.user);
    created.SetLoginServerAddress(c.server);
    EXPECT_EQ(existing.IsDuplicateOf(&created), c.duplicate);
  }
  TrunkhostTask alone;
  EXPECT_FALSE(alone.IsDuplicateOf(nullptr));
}

// Every end of a call that was up is reported; calls that never come up
// are reported once while they keep ending for the same reason.
TEST(TrunkhostTask, CallEndsReportedOncePerReasonWhileNoCallComesUp)
{
  // Only the latest reason is remembered, and the end of a call that was up forgets it. That is
  // why step 2 is reported although steps 0 and 1 gave the same reason, why step 6 is reported
  // again after "no answer" came between, and why step 8 is reported after step 7.
  struct Step {
    const char* reason;
    bool wasInProgress;
    bool reported;
  } steps[] = {
      {"Network Timeout", true, true},  {"Network Timeout", true, true},
      {"Network Timeout", false, true}, {"Network Timeout", false, false},
      {"no answer", false, true},       {"no answer", false, false},
      {"Network Timeout", false, true}, {"hung up by the far end", true, true},
      {"Network Timeout", false, true},
  };
  TrunkhostTask task;
  int n = 0;
  for (const Step& step : steps)
    EXPECT_EQ(task.NoteCallEnd(step.reason, step.wasInProgress), step.reported) << "step " << n++;
}

TEST(TrunkhostTask, StatisticsAreOneRecord)
{
  TrunkhostTask task;
  EXPECT_EQ(task.GetStatistics().packetsIncoming, 0u);
  // Thirteen different values make a swapped or shifted argument visible: the checks take the
  // first, the eighth and the last field.
  task.UpdateStatistics(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13);
  const TrunkhostConnectionStatistics s = task.GetStatistics();
  EXPECT_EQ(s.statsTimeIntervalInMs, 1u);
  EXPECT_EQ(s.packetsDropped, 8u);
  EXPECT_EQ(s.inactiveCount, 13u);
}

}  // namespace
