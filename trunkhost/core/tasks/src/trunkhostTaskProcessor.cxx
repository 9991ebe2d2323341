#include <trunkhost/tasks/trunkhostTaskProcessor.h>

#include <trunkhost/ivp/client/trunkhostIvpClient.h>
#include <trunkhost/trunkhostConfig.h>

#include <basekit/fcDigest.h>
#include <basekit/fcLogger.h>

#include <algorithm>

namespace {

/// How a step's log lines name a status: its name and number.
struct StatusText {
  int32_t status;
};

std::ostream& operator<<(std::ostream& out, const StatusText& s)
{
  return out << TrunkhostTask::TaskStatusName(s.status) << "[" << s.status << "]";
}

}  // namespace

TrunkhostTaskProcessor::TrunkhostTaskProcessor(Seams seams) : m_seams(std::move(seams)) {}

TrunkhostTaskProcessor::~TrunkhostTaskProcessor() = default;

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

  const int32_t status = task.GetTaskStatus();
  const int32_t lifeCycle = task.GetLifeCycle();
  const bool none = lifeCycle == LifeCycleActionStatus_None;
  const bool toReconnect = lifeCycle == LifeCycleActionStatus_ToBeReconnected;
  const bool reconnecting = lifeCycle == LifeCycleActionStatus_Reconnecting;
  const bool toClear = lifeCycle == LifeCycleActionStatus_ToBeCleared;
  const bool clearing = lifeCycle == LifeCycleActionStatus_Clearing;

  switch (status) {
    case TaskStatus_Idle:
      return false;

    case TaskStatus_ToBeAuthenticated:
    case TaskStatus_Authenticated:
      if (none || toReconnect) {
        if (toReconnect)
          task.ClearLifeCycle();
        return status == TaskStatus_ToBeAuthenticated ? LogIn(manager, task) : StartCall(task);
      }
      if (toClear) {
        task.SetTaskStatus(TaskStatus_CallCleared, TrunkhostTask::kNoResult);
        return false;
      }
      return Invalid(task, status, lifeCycle);

    case TaskStatus_Authenticating:
    case TaskStatus_ToDoCallSetup:
    case TaskStatus_ClearingCall:
      return true;

    case TaskStatus_AuthenticationFailed:
      if (none || toReconnect) {
        task.SetTaskStatus(TaskStatus_ToBeReconnected, TrunkhostTask::kNoResult);
        return true;
      }
      if (toClear)
        return false;
      return Invalid(task, status, lifeCycle);

    case TaskStatus_SettingUpCall:
    case TaskStatus_CallInProgress:
      if (status == TaskStatus_CallInProgress)
        task.ReloadReconnectBudget();
      if (none) {
        if (status == TaskStatus_CallInProgress && task.AreActionsPending()) {
          task.ClearActionsPending();
          Schedule(task);
        }
        return true;
      }
      if (toReconnect) {
        task.MarkReconnecting();
        ScheduleHangup(task, status, true);
        return true;
      }
      if (toClear) {
        task.MarkClearing();
        ScheduleHangup(task, status, false);
        return true;
      }
      if (reconnecting || clearing)
        return true;
      return Invalid(task, status, lifeCycle);

    case TaskStatus_CallCleared:
      if (none || toReconnect || reconnecting)
        return Rebuild(task);
      if (toClear || clearing)
        return Drop(task);
      return Invalid(task, status, lifeCycle);

    case TaskStatus_CallSetupFailed:
      if (none || toReconnect || reconnecting) {
        task.SetTaskStatus(TaskStatus_ToBeReconnected, TrunkhostTask::kNoResult);
        return true;
      }
      if (toClear || clearing)
        return false;
      return Invalid(task, status, lifeCycle);

    case TaskStatus_ToBeReconnected:
      if (none || toReconnect)
        return LongWait(task);
      if (reconnecting)
        return ShortWait(task);
      if (toClear || clearing) {
        task.SetTaskStatus(TaskStatus_CallCleared, TrunkhostTask::kNoResult);
        return false;
      }
      return Invalid(task, status, lifeCycle);

    default:
      return true;
  }
}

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
  std::fill(key.begin(), key.end(), '\0');
  task.SetTaskStatus(TaskStatus_Authenticated, TrunkhostLoginClient::kAuthenticated);
  manager.ClearWaitInterval();
  return true;
}

bool TrunkhostTaskProcessor::RefuseLocally(TrunkhostTask& task, const char* reason)
{
  FCLOG(2, "ProcessTask() taskId=" << task.GetTaskId() << " not authenticated: " << reason);
  task.SetTaskStatus(TaskStatus_AuthenticationFailed, kRefusedLocally);
  return true;
}

bool TrunkhostTaskProcessor::StartCall(TrunkhostTask& task)
{
  task.QueueDefaultConferences();
  task.SetTaskStatus(TaskStatus_ToDoCallSetup, TrunkhostTask::kNoResult);
  Schedule(task);
  return true;
}

void TrunkhostTaskProcessor::ScheduleHangup(TrunkhostTask& task, int32_t status, bool reconnect)
{
  FCLOG(8,
        "ProcessTask() taskId=" << task.GetTaskId()
                                << (reconnect ? ", call to be RECONNECTED, processing hangup, taskStatus="
                                              : ", call to be CLEARED, processing hangup, taskStatus=")
                                << StatusText{status});
  Schedule(task);
}

bool TrunkhostTaskProcessor::Rebuild(TrunkhostTask& task)
{
  task.SetTaskStatus(TaskStatus_ToBeReconnected, TrunkhostTask::kNoResult);
  task.ClearConferenceStates();
  task.RejoinRequestedConferences();
  task.ReactivateCurrentAudioRoutes();
  return true;
}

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
  if (!task.ConsumeReconnectBudget()) {
    task.SetTaskStatus(TaskStatus_CallCleared, TrunkhostTask::kNoResult);
    return false;
  }
  task.SetTaskStatus(TaskStatus_ToBeAuthenticated, TrunkhostTask::kNoResult);
  task.ClearLifeCycle();
  task.ReloadReconnectWaits();
  return true;
}

bool TrunkhostTaskProcessor::ShortWait(TrunkhostTask& task)
{
  if (task.CountDownShortWait() > 0)
    return true;
  task.SetTaskStatus(TaskStatus_ToBeAuthenticated, TrunkhostTask::kNoResult);
  task.ClearLifeCycle();
  task.ReloadReconnectWaits();
  return true;
}
