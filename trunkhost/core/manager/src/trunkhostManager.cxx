/*
 * Keeps a list of connection tasks and steps them in a loop until a shutdown ends it, with a
 * control server and an IVP client running beside it. Init must come before Start, because it arms
 * the flags and counters the loop reads, and Start blocks its caller until the loop is over. Calls
 * that create, clear or reconnect a connection change the list or mark a task and leave the work
 * to the loop, which many of them wake. A task whose step returns false moves from the active to
 * the inactive list, where its status can still be asked for until newer ones push it out.
 */
#include <trunkhost/manager/trunkhostManager.h>

#include <trunkhost/control/server/nubraControlServer.h>

#include <trunkhost/control/trunkhostFcEvents.h>
#include <trunkhost/ivp/client/trunkhostIvpClient.h>
#include <trunkhost/ivp/host/trunkhostIvpManager.h>
#include <trunkhost/ivp/ivpConnection.h>
#include <trunkhost/ivp/ivpManager.h>
#include <trunkhost/portaudio/portAudioInfoManager.h>
#include <trunkhost/trunkhostConfig.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<TrunkhostManager*> g_manager{nullptr};

// A local static is built on first use, so SetSeams works even when called during static
// initialisation, whatever the order of the source files.
TsaMutex& SeamsLock()
{
  static TsaMutex lock;
  return lock;
}

TrunkhostManagerSeams& PendingSeams()
{
  static TrunkhostManagerSeams seams;
  return seams;
}

// The steady clock does not jump when the wall clock is set, so a time change can neither trigger
// nor delay the keep-alive end. The values serve for differences, not as dates.
int64_t NowMicroseconds()
{
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns a copy and leaves the pending seams in place, so a manager made after DeleteInstance
// gets the same ones unless SetSeams is called again.
TrunkhostManagerSeams TakeSeams()
{
  TsaLockGuard hold(SeamsLock());
  return PendingSeams();
}

/// A null text is taken as absent: an empty string for what must be text.
const char* OrEmpty(const char* text)
{
  return text != nullptr ? text : "";
}

/// The default task step: a task asked to clear is cleared and leaves the
/// active list, as does an idle one; during a prepared shutdown every task
/// is asked to clear.
bool DefaultTaskStep(TrunkhostManager& manager, TrunkhostTask& task)
{
  // Checked ahead of the shutdown test, so clearing takes two steps: during a shutdown one cycle
  // requests the clear and returns true, and the next finds the request, marks the task cleared
  // and returns false. That leaves the request visible for a full cycle.
  if (task.IsClearingRequested()) {
    task.MarkClearing();
    task.SetTaskStatus(TaskStatus_CallCleared, TrunkhostTask::kNoResult);
    return false;
  }
  if (task.GetTaskStatus() == TaskStatus_Idle)
    return false;
  if (manager.IsShutdownPrepared())
    task.RequestClear();
  return true;
}

}  // namespace

// ---- singleton and life cycle ------------------------------------------------

void TrunkhostManager::SetSeams(TrunkhostManagerSeams seams)
{
  TsaLockGuard hold(SeamsLock());
  PendingSeams() = std::move(seams);
}

// Creates the manager on first use without a lock. If two threads get here together, both build
// one, but the exchange lets a single pointer in; the loser's failed exchange loads the winner
// into its local pointer, and it deletes its own object. Both then return the same manager.
TrunkhostManager& TrunkhostManager::Instance()
{
  TrunkhostManager* manager = g_manager.load();
  if (manager == nullptr) {
    auto* made = new TrunkhostManager();
    if (g_manager.compare_exchange_strong(manager, made))
      manager = made;
    else
      delete made;
  }
  return *manager;
}

void TrunkhostManager::DeleteInstance()
{
  // The pointer is cleared before the destructor runs, so HasInstance already answers false while
  // the manager is being taken down. Without an instance this deletes null, which does nothing.
  delete g_manager.exchange(nullptr);
}

bool TrunkhostManager::HasInstance()
{
  return g_manager.load() != nullptr;
}

// The seams are copied once, here, so a later SetSeams affects the next manager and not this one.
TrunkhostManager::TrunkhostManager() : m_seams(TakeSeams())
{
  // A finished task is removed from this list after being appended to the inactive one, so removal
  // here must not delete it. The inactive list does the deleting.
  m_activeTasks.DisallowDeleteObjects();
  FCLOG(2, "TrunkhostManager: " << TrunkhostConfig::GetVersion('.'));
  if (m_seams.makeServer)
    m_server = m_seams.makeServer(*this);
  else
    m_server = std::make_unique<NUBRAControlServer>(*this);
}

TrunkhostManager::~TrunkhostManager()
{
  // The server goes first because it was built with a reference to this manager, then the IVP
  // client, whose disconnect callback captures this. The task lists are emptied after both.
  m_server.reset();
  TrunkhostIvpClient::DeleteInstance();
  // Tasks still active at this point are on no other list, so the ban on deletion set in the
  // constructor has to be lifted or they would leak.
  m_activeTasks.AllowDeleteObjects();
  m_inactiveTasks.AllowDeleteObjects();
  m_activeTasks.RemoveAll();
  m_inactiveTasks.RemoveAll();
  m_activeTasks.DeleteObjectsToBeRemoved();
  m_inactiveTasks.DeleteObjectsToBeRemoved();
  TsaLockGuard hold(m_listenerLock);
  m_listeners.clear();
}

void TrunkhostManager::Init(int keepAliveSeconds)
{
  // Widened before multiplying: 3600 s gives 3,600,000,000 µs, more than a 32-bit int can hold.
  // Zero or a negative number of seconds turns the keep-alive off.
  int64_t timeout = int64_t(keepAliveSeconds) * 1000000;
  if (timeout <= 0) {
    timeout = 0;
  } else {
    FCLOG(4, "Init() Inactivity Timeout enabled, timeout[usec]=" << timeout);
  }
  m_inactivityTimeoutUs.store(timeout);
  m_inactivityCheckCountdown = kInactivityCheckCycles;
  // The loop leaves these flags and the countdown used up when it ends, so Init has to set them
  // again before another Start.
  m_keepRunning.store(true);
  m_shutdownPrepared.store(false);
  m_shutdownCountdown.store(kShutdownCycles);

  TrunkhostIvpClient& client = TrunkhostIvpClient::Instance();
  if (m_seams.makeIvpManager)
    client.SetManagerFactory(m_seams.makeIvpManager);
  client.SetShutdownPauseMs(m_seams.ivpShutdownPauseMs);
  client.Init(this, [this](const uint64_t* tokens, int count) { OnAudioDeviceDisconnect(tokens, count); });
  if (m_seams.createPresence)
    m_seams.createPresence();
}

void TrunkhostManager::Start()
{
  TrunkhostIvpClient::Instance().Start();
  // The server logs its own result; the loop runs either way (and, with a
  // keep-alive, ends by inactivity when nothing can reach it).
  const bool controlStarted = m_server != nullptr && m_server->Start(m_seams.programFolder);
  LogListeningPorts(controlStarted);
  // Taken right before the loop, so the time spent starting the client and the server does not
  // count towards the keep-alive.
  RecordActivity();
  m_waitIntervalMs.store(kCycleMs);
  ProcessTaskList();
}

// Words the state of both services for the log. An empty listen address is written as every
// address; calls count as not listening when there is no IVP manager, or when a host manager
// exists and says it is not listening.
void TrunkhostManager::LogListeningPorts(bool controlStarted) const
{
  std::string control = "not started";
  if (controlStarted) {
    const std::string address(TrunkhostConfig::Instance().GetNubraListenAddress());
    control =
        "on " + (address.empty() ? std::string("every address") : address) + ":" + std::to_string(m_server->GetPort());
  }
  const TrunkhostIvpClient& client = TrunkhostIvpClient::Instance();
  const TrunkhostIvpManager* host = client.GetTrunkhostIvpManager();
  const IVPManager* ivp = client.GetIvpManager();
  const std::string calls = ivp == nullptr || (host != nullptr && !host->IsListening())
      ? std::string("not listening")
      : "on port " + std::to_string(ivp->GetPort());
  FCLOG(2, "Trunkhost listening: interface-control service " << control << ", IVP calls " << calls);
}

// Asks both services to stop but does not touch the task loop, which ends by its own flag. The
// instance check keeps this call from creating a client just to stop it; Wait does the same.
void TrunkhostManager::Stop()
{
  if (m_server != nullptr)
    m_server->Stop();
  if (TrunkhostIvpClient::HasInstance())
    TrunkhostIvpClient::Instance().Stop();
}

void TrunkhostManager::Wait()
{
  if (m_server != nullptr)
    m_server->Wait();
  if (TrunkhostIvpClient::HasInstance())
    TrunkhostIvpClient::Instance().Wait();
}

// Leaves the signal for the loop to pick up at the start of its next cycle. Zero means that no
// signal is pending, so a zero argument is stored as SIGTERM to keep it from being lost.
void TrunkhostManager::RequestStopBySignal(int signal)
{
  m_stopSignal.store(signal != 0 ? signal : SIGTERM);
  WakeUp();
}

void TrunkhostManager::NoteEndReason(EndReason reason)
{
  int none = int(EndReason::None);
  // The exchange succeeds only while no reason is stored, so the first reason wins: a signal that
  // arrives during a keep-alive shutdown does not change what DescribeEnd reports.
  m_endReason.compare_exchange_strong(none, int(reason));
}

std::string TrunkhostManager::DescribeEnd() const
{
  switch (GetEndReason()) {
    case EndReason::StopRequest:
      return "a stop request";
    case EndReason::KeepAlive:
      // Turns the stored microseconds back into the seconds given to Init: 30,000,000 becomes 30.
      return "no command within the keep-alive time (-k " + std::to_string(m_inactivityTimeoutUs.load() / 1000000) +
          " s)";
    case EndReason::Signal: {
      const int signal = m_endSignal.load();
      if (signal == SIGTERM)
        return "signal SIGTERM";
      if (signal == SIGINT)
        return "signal SIGINT";
      if (signal == SIGHUP)
        return "signal SIGHUP";
      return "signal " + std::to_string(signal);
    }
    case EndReason::None:
      break;
  }
  return "the task loop ended";
}

// Restarts the keep-alive period, and does nothing when the keep-alive is off. A call meant to
// keep the process alive has to come through here.
void TrunkhostManager::RecordActivity()
{
  if (m_inactivityTimeoutUs.load() > 0)
    m_lastActivityUs.store(NowMicroseconds());
}

bool TrunkhostManager::IsActivityTimeoutElapsed() const
{
  // With the last activity at 5,000,000 and a timeout of 30,000,000, this turns true from
  // 35,000,001 on. The loop asks only while the timeout is above zero; with a zero timeout the
  // answer would be true almost at once.
  return NowMicroseconds() > m_lastActivityUs.load() + m_inactivityTimeoutUs.load();
}

// Ends the process without running destructors or exit handlers, so a thread that hangs cannot
// hold it up. Both services are told to stop before either is waited for, so they wind down side
// by side. The bound applies to each wait separately: with 1000 ms, the two waits and the logger's
// 100 pauses of 5 ms come to about 2.5 s at worst.
void TrunkhostManager::ExitProcessNow(int code)
{
  TrunkhostManager* manager = g_manager.load();
  const unsigned bound = manager != nullptr ? manager->m_seams.exitBoundMs : 2000;
  TrunkhostIvpClient* client = TrunkhostIvpClient::HasInstance() ? &TrunkhostIvpClient::Instance() : nullptr;
  TrunkhostControlServer* server = manager != nullptr ? manager->m_server.get() : nullptr;
  if (client != nullptr) {
    client->Stop();
    client->RequestEnd();
  }
  if (server != nullptr)
    server->Stop();
  // A thread that ended within its bound is joined (at once), so none is
  // left unjoined; one that did not is left running.
  if (client != nullptr) {
    if (client->WaitForEnd(bound))
      client->JoinEnded();
    else
      FCLOG(4, "TrunkhostManager: IVP thread did not end within " << bound << " ms");
  }
  // This may run on the server thread itself, which would then wait out the whole bound for its
  // own end.
  if (server != nullptr && !server->IsServerThread()) {
    if (server->WaitForEnd(bound))
      server->Wait();
    else
      FCLOG(4, "TrunkhostManager: server thread did not end within " << bound << " ms");
  }
  // Lines handed over by threads that never wait are written by the
  // logger's drain; give it a moment.
  for (int i = 0; i < 100 && FCLogger::Instance().GetHandOverPending() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // _exit does not flush stdio buffers, so output still held there would be lost without this.
  std::fflush(nullptr);
  ::_exit(code);
}

// ---- task loop ----------------------------------------------------------------

PSafePtr<TrunkhostTask> TrunkhostManager::FindActiveTask(int connectionId) const
{
  // The walk holds plain references and asks for the read-write lock on the matching task alone,
  // so a search does not wait for locks on the other tasks. If that lock is refused, the caller
  // gets the same empty pointer as for an unknown id. The lock lasts as long as the returned
  // pointer.
  for (PSafePtr<TrunkhostTask> task(m_activeTasks, PSafeReference); task != nullptr; ++task) {
    if (task->GetTaskId() == connectionId) {
      if (!task.SetSafetyMode(PSafeReadWrite))
        return PSafePtr<TrunkhostTask>();
      return task;
    }
  }
  return PSafePtr<TrunkhostTask>();
}

// Searches the active list before the inactive one. The loop appends a finished task to the second
// list before removing it from the first, so a task on the move is still found. The result carries
// a reference, not a lock.
PSafePtr<TrunkhostTask> TrunkhostManager::FindAnyTask(int connectionId) const
{
  for (const PSafeList<TrunkhostTask>* list : {&m_activeTasks, &m_inactiveTasks}) {
    for (PSafePtr<TrunkhostTask> task(*list, PSafeReference); task != nullptr; ++task) {
      if (task->GetTaskId() == connectionId)
        return task;
    }
  }
  return PSafePtr<TrunkhostTask>();
}

// A processTask seam replaces the default step entirely, including its handling of clear requests
// and shutdown, so it has to return false itself for a task that is done.
bool TrunkhostManager::StepTask(TrunkhostTask& task)
{
  if (m_seams.processTask)
    return m_seams.processTask(*this, task);
  return DefaultTaskStep(*this, task);
}

void TrunkhostManager::ProcessTaskList()
{
  while (m_keepRunning.load()) {
    ++m_cycles;
    // 0. a stop signal takes the path of a stop request, or joins the one
    // prepared already
    if (const int signal = m_stopSignal.exchange(0); signal != 0) {
      // A further signal neither restarts the countdown nor changes the reported reason. The
      // exchange has already emptied the slot, so each stored signal is handled once.
      if (m_shutdownPrepared.load()) {
        FCLOG(4,
              "ProcessTaskList() stop signal " << signal << " received during the shutdown under way (" << DescribeEnd()
                                               << "), which goes on");
      } else {
        m_endSignal.store(signal);
        NoteEndReason(EndReason::Signal);
        FCLOG(4, "ProcessTaskList() stop signal " << signal << " received, shutting down application");
        ShutDownApplication(kShutdownCycles);
      }
    }
    // 1. inactivity, every eleventh cycle
    if (m_inactivityTimeoutUs.load() > 0 && !m_shutdownPrepared.load()) {
      if (m_inactivityCheckCountdown > 0) {
        --m_inactivityCheckCountdown;
      } else {
        // Rearmed whether or not the timeout has elapsed, so the next check is again a full round
        // of cycles away.
        m_inactivityCheckCountdown = kInactivityCheckCycles;
        if (IsActivityTimeoutElapsed()) {
          FCLOG(4, "ProcessTaskList() Activity Timeout ELAPSED, shutting down application");
          NoteEndReason(EndReason::KeepAlive);
          ShutDownApplication(kShutdownCycles);
        }
      }
    }

    // 2. one step per active task; deactivated tasks move once the walk is past them
    m_waitIntervalMs.store(kCycleMs);
    std::vector<PSafePtr<TrunkhostTask>> deactivated;
    for (PSafePtr<TrunkhostTask> task(m_activeTasks, PSafeReadWrite); task != nullptr; ++task) {
      // The entry holds a reference without a lock, which keeps the task alive while it changes
      // lists below.
      if (!StepTask(*task))
        deactivated.emplace_back(task.GetObject(), PSafeReference);
    }
    for (PSafePtr<TrunkhostTask>& task : deactivated) {
      FCLOG(8, "ProcessTaskList() removing task from list, taskID=" << task->GetTaskId());
      // Appended before it is removed, so a lookup by id from another thread does not hit a moment
      // when the task is on neither list.
      m_inactiveTasks.Append(task.GetObject());
      m_activeTasks.Remove(task.GetObject());
    }
    // Drops the references before the trim, as they would hold back the deletion of a task that
    // has to go.
    deactivated.clear();

    // 3. keep the newest deactivated tasks only
    if (m_inactiveTasks.GetSize() > kInactiveTasksKept)
      TrimInactiveTasks();

    // 4. shutdown
    if (m_shutdownPrepared.load()) {
      // An empty list ends the loop in the same cycle. Otherwise each cycle takes one from the
      // countdown, and the loop stops with tasks left once it finds zero: from 3, three cycles
      // count down and the fourth stops.
      if (m_activeTasks.IsEmpty()) {
        m_keepRunning.store(false);
        FCLOG(4, "ProcessTaskList() Shutdown prepared, all tasks cleared, STOP processing");
      } else if (m_shutdownCountdown.load() <= 0) {
        m_keepRunning.store(false);
        FCLOG(4, "ProcessTaskList() Shutdown Countdown elapsed!! STOP processing");
      } else {
        --m_shutdownCountdown;
      }
    }

    // 5. wait, cut short by the wake-up
    if (m_keepRunning.load())
      m_wakeUp.Wait(PTimeInterval(int64_t(m_waitIntervalMs.load())));
  }
}

void TrunkhostManager::TrimInactiveTasks()
{
  // Tasks are appended at the end, so index 0 is the oldest. Three tasks over the limit take three
  // removals. A failed removal leaves the loop, which would otherwise spin on an unchanged size.
  while (m_inactiveTasks.GetSize() > kInactiveTasksKept) {
    if (!m_inactiveTasks.RemoveAt(0))
      break;
  }
  // Removal only takes tasks off the list; this call frees those that nobody refers to any more.
  m_inactiveTasks.DeleteObjectsToBeRemoved();
  const int active = GetActiveTaskCount();
  const int inactive = GetInactiveTaskCount();
  FCLOG(8,
        "ProcessTaskList() after list cleanup: activeTaskListSize=" << active << ", inactiveTaskListSize=" << inactive);
}

// ---- connections ------------------------------------------------------------------

int TrunkhostManager::CreateConnection(const char* userName, const char* password, const char* loginServerAddress,
                                       uint16_t loginServerPort, uint32_t userId, const char* mediaServerAddress,
                                       uint16_t mediaServerPort, int connectionType, int maxReconnectTries,
                                       int reconnectIntervalMs)
{
  // The other overloads end up here. The result is the id of the new task or, when an equal one is
  // already active, the id of that one, so the caller cannot tell the two cases apart by the
  // value.
  RecordActivity();
  FCLOG(4, "CreateConnection() nTaskListSize=" << GetActiveTaskCount());
  auto task = std::make_unique<TrunkhostTask>();
  task->SetTaskStatus(TaskStatus_ToBeAuthenticated, TrunkhostTask::kNoResult);
  task->SetUserName(userName);
  task->SetPassword(password);
  task->SetLoginServerAddress(loginServerAddress);
  task->SetLoginServerPort(loginServerPort);
  task->SetUserId(userId);
  task->SetMediaServerAddress(mediaServerAddress);
  task->SetMediaServerPort(mediaServerPort);
  task->SetConnectionType(connectionType);
  // The wait is counted in units of 100 ms, rounded down: 5000 ms gives 50 and 250 ms gives 2.
  // Anything below 100 ms would give 0 and is raised to 1.
  const uint32_t cycles = uint32_t(reconnectIntervalMs) / 100u;
  task->SetLongReconnectWait(cycles == 0 ? 1 : int32_t(std::min<uint32_t>(cycles, INT32_MAX)));
  task->SetShortReconnectWait(6);
  task->SetReconnectBudget(maxReconnectTries);

  for (PSafePtr<TrunkhostTask> existing(m_activeTasks, PSafeReference); existing != nullptr; ++existing) {
    // The new task was filled in first because it is compared as a whole object. On a match it is
    // dropped before it reaches the list, and no new-connection event is posted.
    if (existing->IsDuplicateOf(task.get())) {
      const int existingId = existing->GetTaskId();
      FCLOG(4, "CreateConnection() duplicate !! new task could NOT be created !!");
      task.reset();
      WakeUp();
      return existingId;
    }
  }

  // Kept in a local because the task belongs to the list after the append, and the loop may be
  // working on it by the time the event is posted.
  const int id = task->GetTaskId();
  // Names and addresses come from the caller, so control characters are escaped to keep them from
  // breaking up the log line. The password is left out.
  FCLOG(8,
        "CreateConnection() taskId=" << id << " userName=" << FCEscapeControls(OrEmpty(userName)) << " loginServer="
                                     << FCEscapeControls(OrEmpty(loginServerAddress)) << ":" << loginServerPort
                                     << " mediaServer=" << FCEscapeControls(OrEmpty(mediaServerAddress)) << ":"
                                     << mediaServerPort);
  // Appended once it is fully set up, since the loop may step it from here on. The wake-up spares
  // it the rest of the current wait.
  m_activeTasks.Append(task.release());
  WakeUp();
  TrunkhostPostEvent(new CNewConnectionEvent(0, TrunkhostEventCode::ClassConnection, TrunkhostEventCode::NewConnection,
                                             uint32_t(id), PString(OrEmpty(userName))));
  return id;
}

// Passes user id 0, for callers that have a login server but no user id to give.
int TrunkhostManager::CreateConnection(const char* userName, const char* password, const char* loginServerAddress,
                                       uint16_t loginServerPort, const char* mediaServerAddress,
                                       uint16_t mediaServerPort, int connectionType, int maxReconnectTries,
                                       int reconnectIntervalMs)
{
  return CreateConnection(userName, password, loginServerAddress, loginServerPort, 0, mediaServerAddress,
                          mediaServerPort, connectionType, maxReconnectTries, reconnectIntervalMs);
}

// Takes the number of reconnect tries and the interval from the configuration at the time of the
// call, so a later change there does not reach tasks made earlier.
int TrunkhostManager::CreateConnection(const char* userName, const char* password, const char* loginServerAddress,
                                       uint16_t loginServerPort, const char* mediaServerAddress,
                                       uint16_t mediaServerPort, int connectionType)
{
  const TrunkhostConfig& config = TrunkhostConfig::Instance();
  return CreateConnection(userName, password, loginServerAddress, loginServerPort, 0, mediaServerAddress,
                          mediaServerPort, connectionType, config.GetMaxAutoReconnectTries(),
                          config.GetAutoReconnectInterval());
}

int TrunkhostManager::CreateConnectionNoAuth(const char* userName, uint32_t userId, const char* mediaServerAddress,
                                             uint16_t mediaServerPort)
{
  const TrunkhostConfig& config = TrunkhostConfig::Instance();
  return CreateConnectionNoAuth(userName, userId, mediaServerAddress, mediaServerPort,
                                config.GetMaxAutoReconnectTries(), config.GetAutoReconnectInterval());
}

// Skips the login by passing an empty password, an empty login server and port 0 along with the
// no-login type. The user id, which the login overloads set to 0, has to come from the caller
// here.
int TrunkhostManager::CreateConnectionNoAuth(const char* userName, uint32_t userId, const char* mediaServerAddress,
                                             uint16_t mediaServerPort, int maxReconnectTries, int reconnectIntervalMs)
{
  return CreateConnection(userName, "", "", 0, userId, mediaServerAddress, mediaServerPort, ConnectionType_NoLogin,
                          maxReconnectTries, reconnectIntervalMs);
}

// Requests the clear and returns; the loop carries it out in a later cycle. Id 0 addresses every
// active task and gives true even when there are none. For another id the result tells whether an
// active task had it, so a task already moved to the inactive list gives false.
bool TrunkhostManager::DestroyConnection(int connectionId)
{
  RecordActivity();
  FCLOG(4, "DestroyConnection() connectionId=" << connectionId);
  bool result = false;
  if (connectionId == 0) {
    FCLOG(4, "DestroyConnection() destroying ALL connections");
    for (PSafePtr<TrunkhostTask> task(m_activeTasks, PSafeReadWrite); task != nullptr; ++task)
      task->RequestClear();
    WakeUp();
    result = true;
  }
  {
    // The inner scope ends the read-write lock before the event is posted.
    PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
    if (task != nullptr) {
      task->RequestClear();
      WakeUp();
      result = true;
    }
  }
  // Posted whether or not a task was found, so the event alone does not prove that a connection
  // existed. A call with id 0 posts a single event carrying 0.
  TrunkhostPostEvent(new fcEvent(0, TrunkhostEventCode::ClassConnection, connectionId,
                                 TrunkhostEventCode::ConnectionDestroyed, false));
  return result;
}

// Unlike DestroyConnection with id 0, this posts one event per task with that task's own id. With
// no active tasks it posts nothing, skips the wake-up and still returns true.
bool TrunkhostManager::DestroyAllConnections()
{
  RecordActivity();
  FCLOG(4, "DestroyAllConnections(): Destroying ALL connections...");
  bool any = false;
  for (PSafePtr<TrunkhostTask> task(m_activeTasks, PSafeReadWrite); task != nullptr; ++task) {
    const int id = task->GetTaskId();
    FCLOG(8, "DestroyAllConnections(): Destroying task :" << id);
    task->RequestClear();
    TrunkhostPostEvent(
        new fcEvent(0, TrunkhostEventCode::ClassConnection, id, TrunkhostEventCode::ConnectionDestroyed, false));
    any = true;
  }
  if (any)
    WakeUp();
  return true;
}

bool TrunkhostManager::ReconnectAllConnections(bool onlyIfRequiredBySettingChange)
{
  FCLOG(
      8,
      "ReconnectAllConnections() onlyIfRequiredBySettingChange=" << (onlyIfRequiredBySettingChange ? "TRUE" : "FALSE"));
  RecordActivity();
  // False means that no setting change called for a reconnect, not that one failed. Past this
  // point the result is true, even if no connection was in a state to be reconnected.
  if (onlyIfRequiredBySettingChange && !m_reconnectRequired.load())
    return false;
  int reconnected = 0;
  for (PSafePtr<TrunkhostTask> task(m_activeTasks, PSafeReadWrite); task != nullptr; ++task) {
    const int32_t status = task->GetTaskStatus();
    // Tasks in other states have no call under way to redo and are left as they are.
    if (status == TaskStatus_SettingUpCall || status == TaskStatus_CallInProgress) {
      task->RequestReconnect();
      ++reconnected;
    }
  }
  m_reconnectRequired.store(false);
  FCLOG(4, "ReconnectAllConnections() reconnection induced for " << reconnected << " connections");
  WakeUp();
  return true;
}

bool TrunkhostManager::SetConnectionData(int connectionId, const char* data)
{
  PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
  if (task == nullptr)
    return false;
  task->SetConnectionData(PString(OrEmpty(data)));
  return true;
}

// An empty result stands both for an unknown id and for a task whose data is empty. The text is
// copied into the result while the task is still locked.
std::string TrunkhostManager::GetConnectionData(int connectionId)
{
  RecordActivity();
  PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
  if (task == nullptr)
    return std::string();
  return task->GetConnectionData().c_str();
}

int TrunkhostManager::GetConnectionStatus(int connectionId)
{
  RecordActivity();
  int32_t status = -1;
  bool found = false;
  {
    // The scope gives the task's lock back before the inactive list is walked. Looking there as
    // well lets a caller read the final status of a finished connection until TrimInactiveTasks
    // drops it.
    PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
    if (task != nullptr) {
      status = task->GetTaskStatus();
      found = true;
    }
  }
  if (!found) {
    for (PSafePtr<TrunkhostTask> task(m_inactiveTasks, PSafeReference); task != nullptr; ++task) {
      if (task->GetTaskId() == connectionId) {
        status = task->GetTaskStatus();
        found = true;
        break;
      }
    }
  }
  if (!found) {
    FCLOG(8, "GetConnectionStatus() connectionId=" << connectionId << ", task not found !!");
    return kStatusNoTask;
  }
  // Values outside the known range come back as kStatusUnknown, which keeps them apart from
  // kStatusNoTask for an id on neither list.
  return status >= TaskStatus_Idle && status <= TaskStatus_ToBeReconnected ? status : kStatusUnknown;
}

// Handed to the IVP client by Init as its callback. It clears the tasks in a running call whose
// token is among those given; a null array or a count of zero or less changes nothing. There is no
// wake-up here, so the requests are met when the loop next comes round.
void TrunkhostManager::OnAudioDeviceDisconnect(const uint64_t* callTokens, int count)
{
  FCLOG(8, "OnAudioDeviceDisconnect() nbrTokens=" << count);
  if (callTokens == nullptr || count <= 0)
    return;
  for (PSafePtr<TrunkhostTask> task(m_activeTasks, PSafeReference); task != nullptr; ++task) {
    if (task->GetTaskStatus() != TaskStatus_CallInProgress)
      continue;
    const uint64_t token = task->GetCallToken();
    if (std::find(callTokens, callTokens + count, token) != callTokens + count)
      task->RequestClear();
  }
}

// Takes ownership of the event and deletes it on return, so a listener must copy what it wants to
// keep. A null event is ignored.
void TrunkhostManager::OnEvent(TrunkhostEvent* event)
{
  std::unique_ptr<TrunkhostEvent> owned(event);
  if (owned == nullptr)
    return;
  FCLOG(8, "TrunkhostManager: Received Event" << owned->type);
  // Held while the listeners run, so a slow one delays the delivery of other events as well as
  // AddEventListener.
  TsaLockGuard hold(m_listenerLock);
  for (const auto& listener : m_listeners)
    listener->OnEvent(owned.get());
}

// A null listener is not added, yet the result is true, so the return value does not show whether
// anything was registered.
bool TrunkhostManager::AddEventListener(TrunkhostEventListener* listener)
{
  if (listener != nullptr) {
    TsaLockGuard hold(m_listenerLock);
    m_listeners.emplace_back(listener);
  }
  return true;
}
