/*
 * Runs a connection task's state machine from a table: the task's status picks the row, its
 * life-cycle request the column, and the entry names the step to take. ProcessTask reads both
 * values once, looks up the step and either handles it in place or passes it to a helper. Helpers
 * report failure through the task's status and use their bool only to say whether the task stays
 * active. Changes to the task come before the call action is scheduled, because that action works
 * from the task's state. A lost call runs through Rebuild, a wait and a new log-in before it is
 * set up again.
 */
#include <trunkhost/tasks/trunkhostTaskProcessor.h>

#include <trunkhost/ivp/client/trunkhostIvpClient.h>
#include <trunkhost/trunkhostConfig.h>

#include <basekit/fcDigest.h>
#include <basekit/fcLogger.h>

#include <algorithm>
#include <iterator>

namespace {

/// How a step's log lines name a status: its name and number.
struct StatusText {
  int32_t status;
};

// Status 11 prints as "TaskStatus_ToBeReconnected[11]". A value outside the enumeration has an
// empty name and prints as its number alone, such as "[12]".
std::ostream& operator<<(std::ostream& out, const StatusText& s)
{
  return out << TrunkhostTask::TaskStatusName(s.status) << "[" << s.status << "]";
}

}  // namespace

// Looks the step up without touching the task. Status 7 (CallInProgress) with request 3
// (ToBeCleared) gives HangUpToClear; status 7 with an unknown request 9 falls into the last column
// and gives Invalid; status 12 has no row and gives Wait.
TrunkhostTaskProcessor::Step TrunkhostTaskProcessor::StepFor(int32_t status, int32_t lifeCycle)
{
  using S = Step;
  // The columns: the life-cycle requests in the order of their values, then
  // any other value.
  static constexpr LifeCycleActionStatus kColumns[] = {
      LifeCycleActionStatus_None,        LifeCycleActionStatus_ToBeReconnected, LifeCycleActionStatus_Reconnecting,
      LifeCycleActionStatus_ToBeCleared, LifeCycleActionStatus_Clearing,
  };
  // Five requests are known, so index 5 is the extra column for any other value and each row has
  // six steps.
  constexpr size_t kOther = std::size(kColumns);
  // One row per status, in the order of their values.
  struct Row {
    TaskStatus status;
    Step steps[kOther + 1];
  };
  // Rows that hold only Wait belong to statuses where work runs elsewhere; a request made
  // meanwhile stays on the task and is acted on once that work has set another status. A cleared
  // call is rebuilt even with no request, so a call that ends by itself is reconnected unless a
  // clear was asked for.
  static constexpr Row kRows[] = {
      {TaskStatus_Idle, {S::End, S::End, S::End, S::End, S::End, S::End}},
      {TaskStatus_ToBeAuthenticated, {S::LogIn, S::ReconnectLogIn, S::Invalid, S::Cleared, S::Invalid, S::Invalid}},
      {TaskStatus_Authenticating, {S::Wait, S::Wait, S::Wait, S::Wait, S::Wait, S::Wait}},
      {TaskStatus_Authenticated, {S::StartCall, S::ReconnectCall, S::Invalid, S::Cleared, S::Invalid, S::Invalid}},
      {TaskStatus_AuthenticationFailed, {S::ToReconnect, S::ToReconnect, S::Invalid, S::End, S::Invalid, S::Invalid}},
      {TaskStatus_ToDoCallSetup, {S::Wait, S::Wait, S::Wait, S::Wait, S::Wait, S::Wait}},
      {TaskStatus_SettingUpCall, {S::Wait, S::HangUpToReconnect, S::Wait, S::HangUpToClear, S::Wait, S::Invalid}},
      {TaskStatus_CallInProgress, {S::RunQueued, S::HangUpToReconnect, S::Wait, S::HangUpToClear, S::Wait, S::Invalid}},
      {TaskStatus_ClearingCall, {S::Wait, S::Wait, S::Wait, S::Wait, S::Wait, S::Wait}},
      {TaskStatus_CallCleared, {S::Rebuild, S::Rebuild, S::Rebuild, S::Drop, S::Drop, S::Invalid}},
      {TaskStatus_CallSetupFailed, {S::ToReconnect, S::ToReconnect, S::ToReconnect, S::End, S::End, S::Invalid}},
      {TaskStatus_ToBeReconnected, {S::LongWait, S::LongWait, S::ShortWait, S::Cleared, S::Cleared, S::Invalid}},
  };
  // Row i is status i and column i life-cycle request i, so that a changed
  // enumeration cannot shift the table unnoticed.
  static_assert(
      [] {
        for (size_t i = 0; i < std::size(kRows); ++i)
          if (kRows[i].status != static_cast<int32_t>(i))
            return false;
        return true;
      }(),
      "kRows must hold one row per task status, in the order of their values");
  static_assert(
      [] {
        for (size_t i = 0; i < kOther; ++i)
          if (kColumns[i] != static_cast<int32_t>(i))
            return false;
        return true;
      }(),
      "kColumns must hold the life-cycle requests in the order of their values");
  // The order check above would also pass for a table that lacks its last rows, so the length is
  // fixed separately: 12 rows for the statuses 0 to 11.
  static_assert(std::size(kRows) == TaskStatus_ToBeReconnected + 1, "a row for every task status");
  static_assert(kOther == LifeCycleActionStatus_Clearing + 1, "a column for every life-cycle request");
  // A status outside the table is kept untouched.
  if (status < 0 || status >= static_cast<int32_t>(std::size(kRows)))
    return S::Wait;
  // The test for negative values must come before the cast to size_t, which would turn -1 into a
  // huge index.
  const bool known = lifeCycle >= 0 && lifeCycle < static_cast<int32_t>(kOther);
  return kRows[status].steps[known ? size_t(lifeCycle) : kOther];
}

TrunkhostTaskProcessor::TrunkhostTaskProcessor(Seams seams) : m_seams(std::move(seams)) {}

TrunkhostTaskProcessor::~TrunkhostTaskProcessor() = default;

// Returns 0 when no number is free. Callers must check for that before storing the number in the
// task.
uint16_t TrunkhostTaskProcessor::AllocateCallNumber()
{
  if (m_seams.allocateCallNumber)
    return m_seams.allocateCallNumber();
  return TrunkhostIvpClient::Instance().AllocateCallNumber();
}

void TrunkhostTaskProcessor::Schedule(TrunkhostTask& task)
{
  if (m_seams.processCallAction)
    m_seams.processCallAction(task);
  else
    TrunkhostIvpClient::Instance().ProcessCallAction(&task);
}

bool TrunkhostTaskProcessor::Invalid(const TrunkhostTask& task, int32_t status, int32_t lifeCycle)
{
  FCLOG(8,
        "ProcessTask() taskId=" << task.GetTaskId() << " taskStatus=" << StatusText{status}
                                << " INVALID lifecycleActionStatus (" << lifeCycle << ") !! deactivating task");
  return false;
}

bool TrunkhostTaskProcessor::ProcessTask(TrunkhostManager& manager, TrunkhostTask& task)
{
  // The loop sets the cycle's wait to its full length before the first
  // step; a no-log-in authentication below cuts it to 0.
  if (manager.IsShutdownPrepared())
    task.RequestClear();

  // Read after the shutdown check, so that a shutdown's clear request takes effect in this same
  // step and not a cycle later.
  const int32_t status = task.GetTaskStatus();
  const int32_t lifeCycle = task.GetLifeCycle();
  // A call in progress earns its reconnections back, whatever the request.
  if (status == TaskStatus_CallInProgress)
    task.ReloadReconnectBudget();
  const Step step = StepFor(status, lifeCycle);
  switch (step) {
    case Step::End:
      return false;
    case Step::Wait:
      return true;
    case Step::Invalid:
      return Invalid(task, status, lifeCycle);
    case Step::ReconnectLogIn:
      // The log-in that follows fulfils the request. If the log-in client is busy, the task keeps
      // its status and the next cycle arrives here as a plain LogIn.
      task.ClearLifeCycle();
      [[fallthrough]];
    case Step::LogIn:
      return LogIn(manager, task);
    case Step::ReconnectCall:
      // A request left in place would be read again in SettingUpCall or CallInProgress and would
      // hang up the call that is being started.
      task.ClearLifeCycle();
      [[fallthrough]];
    case Step::StartCall:
      return StartCall(task);
    case Step::Cleared:
      // No call is up in the statuses that lead here, so the task can be marked cleared at once
      // without a hang-up.
      task.SetTaskStatus(TaskStatus_CallCleared, TrunkhostTask::kNoResult);
      return false;
    case Step::ToReconnect:
      // The life-cycle request stays as it is and picks the wait in the next cycle: Reconnecting
      // takes the short one, None or ToBeReconnected the long one.
      task.SetTaskStatus(TaskStatus_ToBeReconnected, TrunkhostTask::kNoResult);
      return true;
    case Step::RunQueued:
      if (task.AreActionsPending()) {
        // Lowered before the work is scheduled, so that an action queued later raises the flag
        // again and gets a run of its own.
        task.ClearActionsPending();
        Schedule(task);
      }
      return true;
    case Step::HangUpToReconnect:
      // Turns the request into Reconnecting, for which the table gives Wait; otherwise the next
      // cycle would schedule a second hang-up. Once the call is cleared, Reconnecting leads to
      // Rebuild and the short wait.
      task.MarkReconnecting();
      ScheduleHangup(task, status, true);
      return true;
    case Step::HangUpToClear:
      // Clearing likewise stops a repeated hang-up, and it sends the cleared call to Drop instead
      // of Rebuild.
      task.MarkClearing();
      ScheduleHangup(task, status, false);
      return true;
    case Step::Rebuild:
      return Rebuild(task);
    case Step::Drop:
      return Drop(task);
    case Step::LongWait:
      return LongWait(task);
    case Step::ShortWait:
      return ShortWait(task);
  }
  return true;
}

// Every path returns true. A refusal shows only in the status AuthenticationFailed, which a later
// step turns into a reconnection or an end.
bool TrunkhostTaskProcessor::LogIn(TrunkhostManager& manager, TrunkhostTask& task)
{
  const int32_t type = task.GetConnectionType();
  if (type == ConnectionType_User || type == ConnectionType_Channel) {
    if (m_loginClient == nullptr) {
      FCLOG(8, "ProcessTask() taskId=" << task.GetTaskId() << "Create New m_pLoginClient");
      const PString version = TrunkhostConfig::GetVersion('.');
      m_loginClient = m_seams.makeLoginClient ? m_seams.makeLoginClient(version.c_str())
                                              : std::make_unique<TrunkhostLoginClient>(version.c_str());
    }
    // One client serves the tasks in turn. This task keeps its status and tries again next cycle.
    // The check comes before the allocation, so that waiting cycles take no call numbers.
    if (m_loginClient->IsBusy()) {
      FCLOG(16,
            "ProcessTask() taskId=" << task.GetTaskId() << ", taskStatus=" << StatusText{task.GetTaskStatus()}
                                    << " Login Client BUSY");
      return true;
    }
    const uint16_t callNumber = AllocateCallNumber();
    if (callNumber == 0)
      return RefuseLocally(task, "no free IVP call number");
    task.SetLocalCallNumber(callNumber);
    const bool requested = m_loginClient->SendAuthenticationRequest(&task);
    FCLOG(16,
          "ProcessTask() taskId=" << task.GetTaskId() << ", auth requested "
                                  << (requested ? "SUCCESSFULLY" : "UNSUCCESSFULLY")
                                  << " taskStatus=" << StatusText{task.GetTaskStatus()});
    return true;
  }

  // No log-in: the configured media key authenticates the call.
  std::string key = TrunkhostConfig::Instance().GetNoLoginMediaKey().c_str();
  // The key is checked before a call number is allocated, so that an unusable setting does not
  // take a number on each retry.
  if (!FCIsMediaKey(key)) {
    std::fill(key.begin(), key.end(), '\0');
    return RefuseLocally(task, "no usable Connection/noLoginMediaKey setting (32 hexadecimal digits)");
  }
  const uint16_t callNumber = AllocateCallNumber();
  if (callNumber == 0) {
    std::fill(key.begin(), key.end(), '\0');
    return RefuseLocally(task, "no free IVP call number");
  }
  task.SetLocalCallNumber(callNumber);
  task.SetMediaKey(key.c_str());
  // The local copy is overwritten only after SetMediaKey, which needs the digits still in place.
  std::fill(key.begin(), key.end(), '\0');
  // Set last, because the next step starts the call on this status and needs the call number and
  // the key by then.
  task.SetTaskStatus(TaskStatus_Authenticated, TrunkhostLoginClient::kAuthenticated);
  // Nothing is left to wait for, so the next cycle can go straight on to StartCall. The log-in
  // path keeps its wait, as the client's thread has yet to finish.
  manager.ClearWaitInterval();
  return true;
}

// Returns true so that LogIn can pass it on directly. The task stays active: without a clear
// request it goes on to the long wait and tries again while its reconnect budget lasts.
bool TrunkhostTaskProcessor::RefuseLocally(TrunkhostTask& task, const char* reason)
{
  FCLOG(2, "ProcessTask() taskId=" << task.GetTaskId() << " not authenticated: " << reason);
  task.SetTaskStatus(TaskStatus_AuthenticationFailed, kRefusedLocally);
  return true;
}

bool TrunkhostTaskProcessor::StartCall(TrunkhostTask& task)
{
  // Queued before the set-up is scheduled, so that the joins are already there when the call comes
  // up. A reconnection calls this again, but the defaults are queued just once per task.
  task.QueueDefaultConferences();
  task.SetTaskStatus(TaskStatus_ToDoCallSetup, TrunkhostTask::kNoResult);
  Schedule(task);
  return true;
}

// The status is passed in only for the log line. Callers mark the life cycle first, since the
// scheduled action has to find out which kind of hang-up it serves.
void TrunkhostTaskProcessor::ScheduleHangup(TrunkhostTask& task, int32_t status, bool reconnect)
{
  FCLOG(8,
        "ProcessTask() taskId=" << task.GetTaskId()
                                << (reconnect ? ", call to be RECONNECTED, processing hangup, taskStatus="
                                              : ", call to be CLEARED, processing hangup, taskStatus=")
                                << StatusText{status});
  Schedule(task);
}

// The states of the old call no longer hold, so they are dropped, while the requested conferences
// and current routes go back into the queues. That raises the pending flag, and RunQueued sends
// them once the new call is in progress. The life-cycle request is left alone because it decides
// between the long and the short wait.
bool TrunkhostTaskProcessor::Rebuild(TrunkhostTask& task)
{
  task.SetTaskStatus(TaskStatus_ToBeReconnected, TrunkhostTask::kNoResult);
  task.ClearConferenceStates();
  task.RejoinRequestedConferences();
  task.ReactivateCurrentAudioRoutes();
  return true;
}

// Leaves the status at CallCleared and queues nothing again, as this task will not reconnect.
bool TrunkhostTaskProcessor::Drop(TrunkhostTask& task)
{
  task.ClearConferenceStates();
  task.ClearCurrentAudioRoutes();
  return false;
}

bool TrunkhostTaskProcessor::LongWait(TrunkhostTask& task)
{
  if (task.CountDownLongWait() > 0)
    return true;
  // The budget is charged only when the wait is over, one unit per attempt. With a budget of 2,
  // two attempts go out and the third ends the task as cleared; a call that gets into progress in
  // between reloads it.
  if (!task.ConsumeReconnectBudget()) {
    task.SetTaskStatus(TaskStatus_CallCleared, TrunkhostTask::kNoResult);
    return false;
  }
  task.SetTaskStatus(TaskStatus_ToBeAuthenticated, TrunkhostTask::kNoResult);
  task.ClearLifeCycle();
  // The count has just run out. Without the reload the next reconnection would find it used up and
  // go ahead without waiting.
  task.ReloadReconnectWaits();
  return true;
}

// Reached only with the request Reconnecting, that is after a reconnection that was asked for.
// Unlike the long wait it takes nothing from the reconnect budget.
bool TrunkhostTaskProcessor::ShortWait(TrunkhostTask& task)
{
  if (task.CountDownShortWait() > 0)
    return true;
  task.SetTaskStatus(TaskStatus_ToBeAuthenticated, TrunkhostTask::kNoResult);
  // Needed here: ToBeAuthenticated with Reconnecting still set is an Invalid entry in the table,
  // and the next cycle would deactivate the task.
  task.ClearLifeCycle();
  task.ReloadReconnectWaits();
  return true;
}
