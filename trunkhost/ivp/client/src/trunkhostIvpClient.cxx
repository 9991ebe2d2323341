/*
 * Runs the IVP stack and its periodic work on one thread driven by the scheduler. Init makes the
 * audio and IVP managers, Start launches the thread and registers the refresh and statistics
 * actions, and ProcessCallAction adds an action for a task. An action's Run reads the task's
 * status and places the call, hangs it up or does its queued work. Thread and actions reach the
 * managers through a counted shared part, which lets them outlive the client if the destructor's
 * join times out. The destructor therefore frees the managers only after the thread has ended.
 */
#include <trunkhost/ivp/client/trunkhostIvpClient.h>

#include <trunkhost/ivp/host/trunkhostIvpManager.h>
#include <trunkhost/ivp/ivpManager.h>
#include <trunkhost/portaudio/portAudioInfoManager.h>
#include <trunkhost/portaudio/trunkhostAudioManager.h>
#include <trunkhost/trunkhostConfig.h>

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<TrunkhostIvpClient*> g_client{nullptr};

/// The scheduler interval of the IVP thread.
constexpr int kSchedulerIntervalMs = 3;
/// The nice value the IVP thread asks for (the highest priority an
/// unprivileged process may be refused).
constexpr int kIvpThreadNice = -10;

/// What a new IVP thread is handed: the manager to run and the shared part.
struct IvpThreadStart {
  // Fixed when Start is called, so Init has to set the manager before that.
  IVPManager* manager;
  // A counted reference of the thread's own, which keeps the shared part alive even after the
  // client is gone.
  std::shared_ptr<TrunkhostIvpClient::Shared> shared;
};

/// How a log line names a status: its name and number.
struct StatusText {
  int32_t status;
};

std::ostream& operator<<(std::ostream& out, const StatusText& s)
{
  return out << TrunkhostTask::TaskStatusName(s.status) << "[" << s.status << "]";
}

/// The text of the exception being handled.
std::string CurrentExceptionText()
{
  try {
    throw;
  } catch (FCThrowable& throwable) {
    return std::string(throwable.GetClass()) + ": " + throwable.GetAdditionalText();
  } catch (std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

TrunkhostIvpClient& TrunkhostIvpClient::Instance()
{
  TrunkhostIvpClient* client = g_client.load();
  if (client == nullptr) {
    auto* made = new TrunkhostIvpClient();
    // Two threads may both find no client and make one. The exchange lets one of them win; on
    // failure it loads the winner into client, and the loser deletes its own object.
    if (g_client.compare_exchange_strong(client, made))
      client = made;
    else
      delete made;
  }
  return *client;
}

void TrunkhostIvpClient::DeleteInstance()
{
  // The global pointer is cleared before the destructor runs, so HasInstance already says false
  // during destruction. A call of Instance in that time would make a new client.
  delete g_client.exchange(nullptr);
}

bool TrunkhostIvpClient::HasInstance()
{
  return g_client.load() != nullptr;
}

TrunkhostIvpClient::TrunkhostIvpClient() = default;

TrunkhostIvpClient::~TrunkhostIvpClient()
{
  FCLOG(16, "TrunkhostIvpClient::DTOR");
  if (m_shutdownPauseMs > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(m_shutdownPauseMs));
  RequestEnd();
  FCLOG(16, "TrunkhostIvpClient::DTOR joining IVP thread");
  if (!WaitForEnd(m_joinBoundMs)) {
    // The thread may still be inside a pass: leave it everything it uses.
    FCLOG(4, "TrunkhostIvpClient::DTOR join IVP thread failed");
    // The shared part now owns the thread wrapper, and the thread holds a reference to the shared
    // part. Returning here skips all the deletions below, because the running thread may still use
    // the actions and both managers.
    m_shared->orphanedThread = std::move(m_thread);
    return;
  }
  if (m_thread != nullptr)
    m_thread->Wait();
  FCLOG(8, "TrunkhostIvpClient::DTOR IVP thread ended");
  // From here on no pass can be running, so the actions can be taken from the scheduler and
  // deleted on this thread.
  for (FCAction* action : {static_cast<FCAction*>(m_refreshAction), static_cast<FCAction*>(m_statisticsAction)}) {
    if (action != nullptr) {
      FCScheduler::Instance().RemoveAction(action);
      delete action;
    }
  }
  // Call actions that never ran to their end (each releases its task).
  std::set<TrunkhostIvpCallAction*> left;
  {
    // The set is copied because the destructor of a call action takes this same lock and erases
    // itself from the set. Deleting while holding the lock, or while walking the original, would
    // deadlock or invalidate the iterator.
    TsaLockGuard hold(m_shared->callActionLock);
    left = m_shared->callActions;
  }
  for (TrunkhostIvpCallAction* action : left) {
    FCScheduler::Instance().RemoveAction(action);
    delete action;
  }
  IVPManager* manager = m_shared->ivpManager.exchange(nullptr);
  if (manager != nullptr) {
    // The process-wide instance is reset only if it is still this manager, so that it does not
    // point to a deleted object and another manager set meanwhile is left in place.
    if (&IVPManager::Instance() == manager)
      IVPManager::SetInstance(nullptr);
    delete manager;
  }
  // Goes last, since the IVP manager was started with a pointer to it.
  delete m_shared->audioManager.exchange(nullptr);
  FCLOG(16, "TrunkhostIvpClient::DTOR deleted PortAudioManager");
}

TrunkhostIvpManager* TrunkhostIvpClient::GetTrunkhostIvpManager() const
{
  return dynamic_cast<TrunkhostIvpManager*>(m_shared->ivpManager.load());
}

// The order matters: the audio manager must exist before the IVP manager is started with it, and
// the port is set before that start. A manager factory must return an object, as the pointer is
// used untested. A failed start is only logged; both managers stay in place and the scheduler
// interval is left unset.
void TrunkhostIvpClient::Init(TrunkhostCommandIF* commandInterface, DeviceDisconnectHandler onDeviceDisconnect)
{
  m_commandInterface.store(commandInterface);
  m_shared->onDeviceDisconnect = std::move(onDeviceDisconnect);
  m_shared->audioManager.store(TrunkhostAudioManager::Create());
  FCLOG(16, "TrunkhostIvpClient::Init() PortAudioManager CREATED");

  IVPManager* manager = m_managerFactory ? m_managerFactory() : new IVPManager();
  delete m_shared->ivpManager.exchange(manager);
  IVPManager::SetInstance(manager);
  if (auto* own = dynamic_cast<TrunkhostIvpManager*>(manager))
    own->SetCommandInterface(commandInterface);
  FCLOG(16, "TrunkhostIvpClient::Init() TrunkhostIvpManager CREATED");

  FCScheduler::Instance().Restart();
  manager->SetPort(uint16_t(TrunkhostConfig::Instance().GetIvpBaseListenPort()));
  if (!manager->Start(m_shared->audioManager.load())) {
    FCLOG(4, "TrunkhostIvpClient::Init() FAILED to  initialize TrunkhostIvpManager");
    return;
  }
  FCScheduler::Instance().SetSchedulerIntervalInMs(kSchedulerIntervalMs);
  FCLOG(8, "TrunkhostIvpClient::Init() SUCCESSFULLY initialized TrunkhostIvpManager");
}

void TrunkhostIvpClient::Start()
{
  FCLOG(16, "TrunkhostIvpClient::Start() - Starting IVP thread");
  m_thread = std::make_unique<FCThread>();
  // Set before the thread exists. Were it set afterwards, a thread that ended quickly could have
  // its false overwritten, and WaitForEnd would wait for an end already past.
  m_shared->threadRunning.store(true);
  auto* start = new IvpThreadStart{m_shared->ivpManager.load(), m_shared};
  // On success the new thread owns the start block and frees it. A result of 0 means no thread
  // took it, so it is deleted here and the flag is taken back.
  if (m_thread->New(&TrunkhostIvpClient::IvpProcessing, start) == 0) {
    delete start;
    m_shared->threadRunning.store(false);
    FCLOG(4, "TrunkhostIvpClient::Start() failed to start IVP thread");
  }
  m_refreshAction = new TrunkhostAudioDeviceRefreshAction(*this);
  m_statisticsAction = new TrunkhostIvpStatisticsAction(*this);
}

void TrunkhostIvpClient::Stop()
{
  FCLOG(16, "TrunkhostIvpClient::Stop()");
  TrunkhostAudioManager* audio = m_shared->audioManager.load();
  // Only the routes go; the thread and the scheduler run on until RequestEnd.
  if (audio != nullptr)
    audio->ClearAllRoutes();
}

void TrunkhostIvpClient::RequestEnd()
{
  FCScheduler::Instance().Terminate();
}

bool TrunkhostIvpClient::WaitForEnd(unsigned ms)
{
  if (!m_shared->threadRunning.load())
    return true;
  // When the time runs out, the flag is read once more, because the thread clears it just before
  // it signals and may have done so at the last moment.
  if (!m_shared->threadEnded.Wait(PTimeInterval(int64_t(ms))))
    return !m_shared->threadRunning.load();
  m_shared->threadEnded.Signal();  // later waits see the end too
  return true;
}

void TrunkhostIvpClient::JoinEnded()
{
  // The flag turns false shortly before the thread function returns, so the thread still has to be
  // joined. While it is true nothing is done, which keeps this call from blocking without a bound.
  if (!m_shared->threadRunning.load() && m_thread != nullptr)
    m_thread->Wait();
}

uint16_t TrunkhostIvpClient::AllocateCallNumber()
{
  IVPManager* manager = m_shared->ivpManager.load();
  return manager != nullptr ? manager->AllocateCallNumber() : 0;
}

void TrunkhostIvpClient::ProcessCallAction(TrunkhostTask* task)
{
  FCLOG(16, "TrunkhostIvpClient::ProcessCallAction()");
  // The pointer is not kept here: the action enters itself in the shared set and in the scheduler,
  // and one of these two paths later leads to its deletion.
  new TrunkhostIvpCallAction(*this, task);
}

size_t TrunkhostIvpClient::GetCallActionCount()
{
  TsaLockGuard hold(m_shared->callActionLock);
  return m_shared->callActions.size();
}

void TrunkhostIvpClient::OnAudioDeviceDisconnect(const uint64_t* callTokens, int count)
{
  if (m_shared->onDeviceDisconnect)
    m_shared->onDeviceDisconnect(callTokens, count);
}

void* TrunkhostIvpClient::IvpProcessing(void* startBlock)
{
  std::unique_ptr<IvpThreadStart> start(static_cast<IvpThreadStart*>(startBlock));
  // This copy keeps the shared part alive until the function returns, so the flag and the signal
  // at the end are valid even if the client was destroyed meanwhile.
  const std::shared_ptr<Shared> shared = start->shared;
  IVPManager* manager = start->manager;
  start.reset();

  FCLOG(16, "IvpProcessing() entered\n");
  const pid_t tid = pid_t(FCGetThreadId());
  if (::setpriority(PRIO_PROCESS, id_t(tid), kIvpThreadNice) != 0) {
    // Saved first, because logging may change errno. A refused priority is not fatal; the thread
    // goes on with the one it has.
    const int error = errno;
    FCLOG(4, "IvpProcessing() FAILED to set ivp scheduler thread prio, err=" << error);
  }
  errno = 0;
  const int priority = ::getpriority(PRIO_PROCESS, id_t(tid));
  FCLOG(16, "IvpProcessing() ivp scheduler thread prio=" << priority);
  // Blocks until the scheduler is terminated. Without a manager the scheduler is run directly, so
  // the actions still get their turns.
  if (manager != nullptr)
    manager->RunScheduler();
  else
    FCScheduler::Instance().Run();
  FCLOG(8, "IvpProcessing() scheduler terminated\n");
  // The flag is cleared before the signal, so a waiter that wakes up, or times out just then,
  // finds it already false.
  shared->threadRunning.store(false);
  shared->threadEnded.Signal();
  return nullptr;
}

// ---- device refresh ---------------------------------------------------------

TrunkhostAudioDeviceRefreshAction::TrunkhostAudioDeviceRefreshAction(TrunkhostIvpClient& client)
    : FCPeriodicAction("AudioDeviceRefreshAction", 0, PTimeInterval(0), LowPriority, -1, 1), m_shared(client.m_shared)
{
  Register();
}

int TrunkhostAudioDeviceRefreshAction::Run()
{
  TrunkhostAudioManager* audio = m_shared->audioManager.load();
  if (audio != nullptr) {
    std::unique_ptr<AudioStreamCleanUpInfo> info(audio->CheckAndHandleStreamCleanUp());
    // The smaller of the two numbers is passed on, so the handler never reads past the token
    // array: with count 40 and capacity 32 it gets 32 tokens.
    if (info != nullptr && m_shared->onDeviceDisconnect)
      m_shared->onDeviceDisconnect(info->tokens, int(std::min(info->count, info->capacity)));
  }
  // The counter starts at 10, so the first run polls. Without a change it rises to 11 and beyond
  // and later runs keep polling. After a change it is set to 0 and raised to 1 below; the next
  // nine runs see 1 to 9 and skip, and the tenth sees 10 and polls again, about 5 seconds after
  // the change.
  if (m_pollCounter >= kPollEvery) {
    PortAudioInfoManager& devices = PortAudioInfoManager::Instance();
    const int32_t transaction = devices.GetTransactionNumber();
    devices.PollDeviceConfigurationChange();
    if (devices.GetTransactionNumber() != transaction)
      m_pollCounter = 0;
  }
  ++m_pollCounter;
  // The action is built with a zero period so that its first run need not wait; from here on the
  // period is 500 ms.
  SetTimePeriod(PTimeInterval(int64_t(kPeriodMs)));
  return 1;
}

// ---- call action ------------------------------------------------------------

TrunkhostIvpCallAction::TrunkhostIvpCallAction(TrunkhostIvpClient& client, TrunkhostTask* task, int registerNow)
    : FCPeriodicAction("IvpClientCallAction", 0, PTimeInterval(0), LowPriority, -1, 1),
      m_shared(client.m_shared),
      m_task(task, PSafeReference)
{
  {
    TsaLockGuard hold(m_shared->callActionLock);
    // Has to come before Register: once registered, the action may run and be deleted on the IVP
    // thread, and a later insert would leave a dangling pointer in the set.
    m_shared->callActions.insert(this);
  }
  if (registerNow)
    Register();
}

TrunkhostIvpCallAction::~TrunkhostIvpCallAction()
{
  TsaLockGuard hold(m_shared->callActionLock);
  m_shared->callActions.erase(this);
}

int TrunkhostIvpCallAction::Run()
{
  // A plain IVPManager, which Init makes when no factory is set, fails this cast. Call work
  // therefore needs a factory that makes a TrunkhostIvpManager.
  auto* manager = dynamic_cast<TrunkhostIvpManager*>(m_shared->ivpManager.load());
  if (manager == nullptr) {
    FCLOG(4, "TrunkhostIvpCallAction::Run() ERROR ivpMgr is NULL");
    return 0;
  }
  if (m_task == nullptr) {
    FCLOG(4, "TrunkhostIvpCallAction::Run() ERROR task is NULL");
    return 0;
  }
  const int again = ProcessTaskBasedOperation(*manager, *m_task);
  // Marked before returning, because the object stays in the shared set until it is deleted, and
  // AnotherRunsFor must not count on an action that will not run again.
  if (again == 0)
    m_ended.store(true);
  return again;
}

// When two actions of a task have work waiting, the first to run sees the second and ends. The
// second then finds the first marked as ended and goes on repeating, so one of them remains.
bool TrunkhostIvpCallAction::AnotherRunsFor(const TrunkhostTask& task)
{
  TsaLockGuard hold(m_shared->callActionLock);
  for (TrunkhostIvpCallAction* other : m_shared->callActions) {
    if (other != this && !other->m_ended.load() && other->m_task.GetObject() == &task)
      return true;
  }
  return false;
}

int TrunkhostIvpCallAction::ProcessTaskBasedOperation(TrunkhostIvpManager& manager, TrunkhostTask& task)
{
  // Status and life cycle are read once and all decisions use these copies. A change made by
  // another thread during the run is left to a later action. Only the call work of a call in
  // progress can return 1 and so ask for another run.
  const int32_t status = task.GetTaskStatus();
  const int32_t lifeCycle = task.GetLifeCycle();
  FCLOG(8,
        "TrunkhostIvpCallAction() ProcessTaskBasedOperation taskId=" << task.GetTaskId() << " taskStatus = " << status
                                                                     << " lifeCycleActionStatus = " << lifeCycle);
  switch (status) {
    case TaskStatus_ToDoCallSetup:
      PlaceCall(manager, task, lifeCycle);
      return 0;
    case TaskStatus_SettingUpCall:
      // While the call is being set up, only a hang-up is acted on; queued requests and routes are
      // not touched.
      if (lifeCycle != LifeCycleActionStatus_None)
        HangUp(manager, task, status);
      return 0;
    case TaskStatus_CallInProgress:
      if (lifeCycle != LifeCycleActionStatus_None) {
        HangUp(manager, task, status);
        return 0;
      }
      try {
        return CallWork(manager, task);
      } catch (...) {
        // The rest waits for the next step of the task.
        const std::string what = CurrentExceptionText();
        FCLOG(2,
              "TrunkhostIvpCallAction::Run() call work of taskId=" << task.GetTaskId() << " FAILED (" << what
                                                                   << "), actions left pending");
        task.MarkActionsPending();
        return 0;
      }
    default:
      FCLOG(4,
            "TrunkhostIvpCallAction::Run() taskStatus invalid, taskId="
                << task.GetTaskId() << ", status=" << StatusText{status} << ", lifeCycleActionStatus=" << lifeCycle);
      return 0;
  }
}

// A task already told to end is cleared without asking the manager, as there is no call to hang
// up. A result of 0 from MakeCall and a throw are treated alike: the task becomes cleared, so it
// does not stay in the setup state.
void TrunkhostIvpCallAction::PlaceCall(TrunkhostIvpManager& manager, TrunkhostTask& task, int32_t lifeCycle)
{
  if (lifeCycle != LifeCycleActionStatus_None) {
    FCLOG(8, "TrunkhostIvpCallAction::Run() Call cleared already BEFORE initiated, taskId=" << task.GetTaskId());
    task.SetTaskStatus(TaskStatus_CallCleared, TrunkhostTask::kNoResult);
    return;
  }
  FCLOG(8, "TrunkhostIvpCallAction::Run() Making call, taskId=" << task.GetTaskId());
  int placed = 0;
  try {
    placed = manager.MakeCall(&task);
  } catch (...) {
    const std::string what = CurrentExceptionText();
    FCLOG(
        2,
        "TrunkhostIvpCallAction::Run() placing the call of taskId=" << task.GetTaskId() << " FAILED (" << what << ")");
    placed = 0;
  }
  if (placed == 0)
    task.SetTaskStatus(TaskStatus_CallCleared, TrunkhostTask::kNoResult);
}

void TrunkhostIvpCallAction::HangUp(TrunkhostIvpManager& manager, TrunkhostTask& task, int32_t status)
{
  FCLOG(8, "TrunkhostIvpCallAction::Run() Hanging up call, taskId=" << task.GetTaskId());
  // Set before the manager is asked, so that a release arriving during the hang-up is not
  // overwritten by this status. The status parameter still holds the earlier one, which picks the
  // log level of a failure below.
  task.SetTaskStatus(TaskStatus_ClearingCall, TrunkhostTask::kNoResult);
  int started = 0;
  try {
    started = manager.HangupCall(&task);
  } catch (...) {
    const std::string what = CurrentExceptionText();
    FCLOG(2, "TrunkhostIvpCallAction::Run() hang-up of taskId=" << task.GetTaskId() << " threw (" << what << ")");
    started = 0;
  }
  if (started != 0)
    return;  // the call's release clears it
  if (status == TaskStatus_SettingUpCall)
    FCLOG(8, "TrunkhostIvpCallAction() HANGUP FAILED, taskID=" << task.GetTaskId());
  else
    FCLOG(4, "TrunkhostIvpCallAction() HANGUP FAILED, taskID=" << task.GetTaskId());
  // With no hang-up under way, no release can be expected to clear the task, so it is done here.
  task.SetTaskStatus(TaskStatus_CallCleared, TrunkhostTask::kNoResult);
}

int TrunkhostIvpCallAction::CallWork(TrunkhostIvpManager& manager, TrunkhostTask& task)
{
  // The limit of 64 rounds keeps one busy task from holding up the other actions on this thread.
  // Readiness is tested anew in every round, since it may be lost between two requests.
  for (int round = 0; round < kMaxRoundsPerRun && task.HasOtherCallActions() && task.IsDataChannelReady(); ++round) {
    FCLOG(16, "TrunkhostIvpCallAction::Run() Running Other Call action, taskId=" << task.GetTaskId());
    manager.RunOtherCallAction(&task);
  }
  for (int round = 0; round < kMaxRoundsPerRun && task.HasConferenceActions() && task.IsDataChannelReady(); ++round) {
    FCLOG(16, "TrunkhostIvpCallAction::Run() Running Conference action, taskId=" << task.GetTaskId());
    manager.RunConferenceAction(&task);
  }
  // Routes are applied even when the data channel is not ready, as they concern local audio.
  ApplyRoutes(manager, task);
  // Conference actions and routes keep the action repeating, also while the data channel is not
  // ready. With 100 conference actions queued and one done per round, 64 are done now and 36 in
  // the run 50 ms later.
  if (task.HasConferenceActions() || task.HasAudioRouteActions()) {
    if (AnotherRunsFor(task))
      return 0;  // that one waits for them
    SetTimePeriod(PTimeInterval(int64_t(kRepeatMs)));
    return 1;
  }
  if (task.HasOtherCallActions() && task.IsDataChannelReady())
    task.MarkActionsPending();  // more than one run's share: the next step schedules again
  return 0;
}

void TrunkhostIvpCallAction::ApplyRoutes(TrunkhostIvpManager& manager, TrunkhostTask& task)
{
  while (std::unique_ptr<TrunkhostAudioRoute> route = task.DequeueAudioRouteAction()) {
    const uint64_t callToken = task.GetCallToken();
    FCLOG(8,
          "ProcessTaskBasedOperation() set audio route, token="
              << callToken << ", devId=" << route->devIdx << ", portId=" << route->portIdx
              << ", dir=" << (route->isPlayback ? "Playback" : "Capture") << ", level=" << route->level);
    TrunkhostAudioManager* audio = m_shared->audioManager.load();
    if (audio == nullptr) {
      FCLOG(4, "ProcessTaskBasedOperation() - portaudio manager NULL !!");
      // The route has already left the queue and is dropped here, not tried again.
      continue;
    }
    if (audio->SetConnectionAudioRoute(callToken, 0, route->transactNbr, route->devIdx, route->portIdx,
                                       route->isPlayback, route->level)) {
      // Ownership of the route moves to the task, so route must not be used after this line. A
      // route that failed is freed by the loop instead.
      task.UpdateCurrentAudioRoutes(std::move(route));
      if (task.IsDataChannelReady())
        manager.UpdateOnlineStatus(&task);
    } else {
      task.SetActionResult(1);
    }
  }
}

// ---- statistics -------------------------------------------------------------

TrunkhostIvpStatisticsAction::TrunkhostIvpStatisticsAction(TrunkhostIvpClient& client, int registerNow)
    : FCPeriodicAction("TrunkhostIvpStatisticsAction", 0,
                       PTimeInterval(int64_t(TrunkhostConfig::Instance().GetStatisticsPeriod())), LowPriority, -1, 1),
      m_shared(client.m_shared)
{
  if (registerNow)
    Register();
}

int TrunkhostIvpStatisticsAction::Run()
{
  // With a manager of another kind nothing is collected, yet the action stays registered and looks
  // again in the next period.
  if (auto* manager = dynamic_cast<TrunkhostIvpManager*>(m_shared->ivpManager.load()))
    manager->RefreshConnectionStatistics(true);
  return 1;
}
