/*
 * Holds the state of one connection and passes work on it from one thread to another. The queue
 * methods append an action under that queue's lock and then raise m_actionsPending; the dequeue
 * methods hand it over. Once carried out, a join or an audio route comes back through
 * RememberConferenceAction or UpdateCurrentAudioRoutes. For a reconnection,
 * RejoinRequestedConferences and ReactivateCurrentAudioRoutes move these records back to the
 * queues, so the same work runs again and the memory is rebuilt from it. Reconnect requests go
 * through compare-and-exchange loops and so cannot overwrite a clearing.
 */
#include <trunkhost/task/trunkhostTask.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>

#include <algorithm>
#include <sstream>
#include <vector>

namespace {

// The last id handed out. The increment in the constructor is atomic, so tasks created on
// different threads get different ids.
std::atomic<int32_t> g_lastTaskId{0};

// Indexed by the TaskStatus value, so the order must follow the enum: entry 7 is the name of
// TaskStatus_CallInProgress. A status added at the end also needs the upper bound in SetTaskStatus
// moved.
const char* const kStatusNames[] = {
    "TaskStatus_Idle",          "TaskStatus_ToBeAuthenticated",    "TaskStatus_Authenticating",
    "TaskStatus_Authenticated", "TaskStatus_AuthenticationFailed", "TaskStatus_ToDoCallSetup",
    "TaskStatus_SettingUpCall", "TaskStatus_CallInProgress",       "TaskStatus_ClearingCall",
    "TaskStatus_CallCleared",   "TaskStatus_CallSetupFailed",      "TaskStatus_ToBeReconnected",
};

// Both the requested and the running clearing count; a reconnection has to give way to either.
bool IsClearing(int32_t lifeCycle)
{
  return lifeCycle == LifeCycleActionStatus_ToBeCleared || lifeCycle == LifeCycleActionStatus_Clearing;
}

}  // namespace

TrunkhostTask::TrunkhostTask() : m_taskId(++g_lastTaskId)
{
  {
    TsaLockGuard hold(m_routeActionLock);
    m_routeActions.reset(TrunkhostAudioRouteList::Create());
  }
  {
    TsaLockGuard hold(m_currentRouteLock);
    m_currentRoutes.reset(TrunkhostAudioRouteList::Create());
  }
  ResetTask();
}

TrunkhostTask::~TrunkhostTask()
{
  ResetTask();
}

// Each lock is taken in a block of its own, so no two are held together and no lock order has to
// be kept with other methods. The reset as a whole is not one atomic step: a thread using the task
// meanwhile can see some parts reset and others not yet.
void TrunkhostTask::ResetTask()
{
  // These are the same numbers as the member initialisers in the class, so change both together.
  // Reload value and running counter are set as a pair; a later reload then brings back these
  // defaults.
  m_budgetLimit.store(20);
  m_budget.store(20);
  m_shortWaitReload.store(6);
  m_shortWait.store(6);
  m_longWaitReload.store(50);
  m_longWait.store(50);
  m_lifeCycle.store(LifeCycleActionStatus_None);
  m_defaultConferencesQueued.store(false);
  m_actionsPending.store(false);
  m_dataChannelReady.store(false);
  m_status.store(TaskStatus_Idle);
  m_loginServerPort.store(0);
  m_mediaServerPort.store(0);
  m_userId.store(0);
  m_localCallNumber.store(0);
  m_callToken.store(0);
  m_connectionToken.store(0);
  {
    TsaLockGuard hold(m_fieldLock);
    m_lastActionResult = kNoResult;
    m_userName.clear();
    m_password.clear();
    m_loginServerAddress.clear();
    m_mediaServerAddress.clear();
    m_mediaKey.clear();
    m_loginFailure.clear();
    m_setupEnd.clear();
    // The flags go with the texts: a cleared text whose flag stayed true would count as set to an
    // empty one.
    m_hasUserName = m_hasPassword = m_hasLoginServerAddress = m_hasMediaServerAddress = m_hasMediaKey = false;
  }
  {
    TsaLockGuard hold(m_otherCallLock);
    m_otherCallActions.clear();
  }
  {
    TsaLockGuard hold(m_pendingConferenceLock);
    m_pendingConferences.clear();
  }
  {
    TsaLockGuard hold(m_requestedConferenceLock);
    m_requestedConferences.clear();
  }
  {
    TsaLockGuard hold(m_conferenceStateLock);
    m_conferenceStates.clear();
  }
  {
    TsaLockGuard hold(m_actionResultLock);
    m_actionResults.clear();
  }
  {
    TsaLockGuard hold(m_routeActionLock);
    // Replacing the list drops the queued routes with it. The pointer must not be left null,
    // because the route methods use it unchecked.
    m_routeActions.reset(TrunkhostAudioRouteList::Create());
  }
  {
    TsaLockGuard hold(m_currentRouteLock);
    m_currentRoutes.reset(TrunkhostAudioRouteList::Create());
  }
}

PString TrunkhostTask::GetDataString() const
{
  TsaLockGuard hold(m_fieldLock);
  return m_dataString;
}

void TrunkhostTask::SetDataString(const PString& text)
{
  TsaLockGuard hold(m_fieldLock);
  m_dataString = text;
}

PString TrunkhostTask::GetInfoString() const
{
  TsaLockGuard hold(m_fieldLock);
  return m_infoString;
}

void TrunkhostTask::SetInfoString(const PString& text)
{
  TsaLockGuard hold(m_fieldLock);
  m_infoString = text;
}

void TrunkhostTask::SetConnectionData(const PString& data)
{
  TsaLockGuard hold(m_fieldLock);
  m_connectionData = data;
}

PString TrunkhostTask::GetConnectionData() const
{
  TsaLockGuard hold(m_fieldLock);
  return m_connectionData;
}

// ---- status -----------------------------------------------------------------

bool TrunkhostTask::SetTaskStatus(int32_t status, int32_t result)
{
  if (status < TaskStatus_Idle || status > TaskStatus_ToBeReconnected)
    return false;
  int32_t old;
  {
    // Result and status are written under one lock. A reader that sees the new status and then
    // calls GetLastActionResult has to wait for this block to end, so it gets this result or a
    // later one, not the one before.
    TsaLockGuard hold(m_fieldLock);
    m_lastActionResult = result;
    old = m_status.exchange(status);
  }
  FCLOG(8,
        "SetTaskStatus() id=" << m_taskId << ", old: " << TaskStatusName(old) << "[" << old
                              << "], new: " << TaskStatusName(status) << "[" << status << "]");
  return true;
}

int32_t TrunkhostTask::GetLastActionResult() const
{
  TsaLockGuard hold(m_fieldLock);
  return m_lastActionResult;
}

const char* TrunkhostTask::TaskStatusName(int32_t status)
{
  // The check is needed because ForceStatusForTest can store any number, and SetTaskStatus asks
  // for the name of the old status when it logs.
  if (status < 0 || status >= int32_t(std::size(kStatusNames)))
    return "";
  return kStatusNames[status];
}

// ---- life-cycle ----------------------------------------------------------------

void TrunkhostTask::RequestReconnect()
{
  int32_t current = m_lifeCycle.load();
  // A failed exchange loads the present value into current, so the clearing test runs again on it:
  // if another thread stores ToBeCleared between the load and the exchange, the loop ends and
  // leaves it alone. The weak form may also fail without a change of value; the loop then simply
  // tries again.
  while (!IsClearing(current) && !m_lifeCycle.compare_exchange_weak(current, LifeCycleActionStatus_ToBeReconnected)) {
  }
}

void TrunkhostTask::MarkReconnecting()
{
  int32_t current = m_lifeCycle.load();
  // The same loop as in RequestReconnect, so a clear request that arrives just as the reconnection
  // starts is kept.
  while (!IsClearing(current) && !m_lifeCycle.compare_exchange_weak(current, LifeCycleActionStatus_Reconnecting)) {
  }
}

void TrunkhostTask::RequestClear()
{
  int32_t current = m_lifeCycle.load();
  // Only Clearing stops this loop. A requested or running reconnection is replaced, while a
  // clearing under way is not set back to a mere request.
  while (current != LifeCycleActionStatus_Clearing &&
         !m_lifeCycle.compare_exchange_weak(current, LifeCycleActionStatus_ToBeCleared)) {
  }
}

bool TrunkhostTask::IsClearingRequested() const
{
  return IsClearing(m_lifeCycle.load());
}

// ---- reconnect counters ------------------------------------------------------------

void TrunkhostTask::SetLongReconnectWait(int32_t cycles)
{
  // Setting the running counter too makes the new wait count at once, not only after the next
  // ReloadReconnectWaits.
  m_longWaitReload.store(cycles);
  m_longWait.store(cycles);
}

void TrunkhostTask::SetShortReconnectWait(int32_t cycles)
{
  m_shortWaitReload.store(cycles);
  m_shortWait.store(cycles);
}

void TrunkhostTask::SetReconnectBudget(int32_t tries)
{
  m_budgetLimit.store(tries);
  m_budget.store(tries);
}

bool TrunkhostTask::ConsumeReconnectBudget()
{
  // The limit is tested and not the counter, since the counter of a limited budget also falls
  // below 0 once it is used up.
  if (m_budgetLimit.load() < 0)
    return true;
  // The decrement comes before the test: with a budget of 2, three calls leave 1, 0 and -1 and
  // return true, true and false. A budget of 0 refuses the first try.
  return --m_budget >= 0;
}

void TrunkhostTask::ReloadReconnectWaits()
{
  m_shortWait.store(m_shortWaitReload.load());
  m_longWait.store(m_longWaitReload.load());
}

// ---- parameters ----------------------------------------------------------------------

bool TrunkhostTask::StoreText(std::string& field, bool& present, const char* text)
{
  // The caller must hold m_fieldLock, which guards both field and present. Null is refused before
  // anything is touched. An empty text is stored and counts as present, so a text set to empty
  // differs from one that was never set.
  if (text == nullptr)
    return false;
  field.assign(text);
  present = true;
  return true;
}

bool TrunkhostTask::SetUserName(const char* text)
{
  bool stored;
  {
    TsaLockGuard hold(m_fieldLock);
    stored = StoreText(m_userName, m_hasUserName, text);
  }
  if (stored)
    FCLOG(64, "SetUserName() taskId=" << m_taskId << " userName=" << FCEscapeControls(text));
  return stored;
}

bool TrunkhostTask::SetPassword(const char* text)
{
  // Unlike SetUserName, this writes no log line, so the password does not reach the log from here.
  TsaLockGuard hold(m_fieldLock);
  return StoreText(m_password, m_hasPassword, text);
}

bool TrunkhostTask::SetLoginServerAddress(const char* text)
{
  TsaLockGuard hold(m_fieldLock);
  return StoreText(m_loginServerAddress, m_hasLoginServerAddress, text);
}

bool TrunkhostTask::SetMediaServerAddress(const char* text)
{
  TsaLockGuard hold(m_fieldLock);
  return StoreText(m_mediaServerAddress, m_hasMediaServerAddress, text);
}

bool TrunkhostTask::SetMediaKey(const char* text)
{
  TsaLockGuard hold(m_fieldLock);
  return StoreText(m_mediaKey, m_hasMediaKey, text);
}

std::string TrunkhostTask::GetUserName() const
{
  // The copy is made under the lock. A returned reference would outlive the lock, and the text
  // could change under the reader while a setter stores a new one. This holds for the text getters
  // below as well.
  TsaLockGuard hold(m_fieldLock);
  return m_userName;
}

std::string TrunkhostTask::GetPassword() const
{
  TsaLockGuard hold(m_fieldLock);
  return m_password;
}

std::string TrunkhostTask::GetLoginServerAddress() const
{
  TsaLockGuard hold(m_fieldLock);
  return m_loginServerAddress;
}

std::string TrunkhostTask::GetMediaServerAddress() const
{
  TsaLockGuard hold(m_fieldLock);
  return m_mediaServerAddress;
}

std::string TrunkhostTask::GetMediaKey() const
{
  TsaLockGuard hold(m_fieldLock);
  return m_mediaKey;
}

bool TrunkhostTask::HasUserName() const
{
  TsaLockGuard hold(m_fieldLock);
  return m_hasUserName;
}

bool TrunkhostTask::HasPassword() const
{
  TsaLockGuard hold(m_fieldLock);
  return m_hasPassword;
}

bool TrunkhostTask::HasLoginServerAddress() const
{
  TsaLockGuard hold(m_fieldLock);
  return m_hasLoginServerAddress;
}

bool TrunkhostTask::NoteLoginFailure(const std::string& reason)
{
  TsaLockGuard hold(m_fieldLock);
  // Comparing before storing gives one report per run of equal reasons: "timeout", "timeout", "",
  // "timeout" returns true, false, false, true. The empty reason is stored but not reported, and
  // it makes the last "timeout" count as new.
  if (m_loginFailure == reason)
    return false;
  m_loginFailure = reason;
  return !reason.empty();
}

bool TrunkhostTask::NoteCallEnd(const std::string& reason, bool wasInProgress)
{
  TsaLockGuard hold(m_fieldLock);
  // A call that came up ends the run of failed set-ups. With the noted reason forgotten, a later
  // set-up that fails for that same reason is reported again.
  if (wasInProgress) {
    m_setupEnd.clear();
    return true;
  }
  if (m_setupEnd == reason)
    return false;
  m_setupEnd = reason;
  return true;
}

// ---- queues ------------------------------------------------------------------------------

void TrunkhostTask::QueueOtherCallAction(int32_t type, int32_t value)
{
  {
    TsaLockGuard hold(m_otherCallLock);
    m_otherCallActions.push_back(std::make_unique<OtherCallAction>(type, value));
  }
  // The flag is raised only after the action is in the queue, so a thread that sees it finds the
  // action there. Raised first, it could be seen and cleared while the queue was still empty, and
  // the action would wait until something raised the flag again.
  m_actionsPending.store(true);
}

void TrunkhostTask::QueueSetStatusAction(int32_t status, int32_t statusType, int32_t numInputs, int32_t numOutputs)
{
  {
    TsaLockGuard hold(m_otherCallLock);
    m_otherCallActions.push_back(std::make_unique<SetStatusAction>(status, statusType, numInputs, numOutputs));
  }
  m_actionsPending.store(true);
}

void TrunkhostTask::QueueSendInviteAction(int32_t cmd, const char* sourceUser, uint64_t conferenceId,
                                          uint64_t destination)
{
  // Built before the lock is taken, so copying the text does not hold up a thread that wants the
  // queue. cmd goes into the base's value, while type is Cmd_SendInvite and tells which subclass
  // this is.
  auto action = std::make_unique<SendInviteAction>(cmd, PString(sourceUser != nullptr ? sourceUser : ""), conferenceId,
                                                   destination);
  {
    TsaLockGuard hold(m_otherCallLock);
    m_otherCallActions.push_back(std::move(action));
  }
  m_actionsPending.store(true);
}

void TrunkhostTask::QueueSendChatAction(uint64_t cid, const char* userName, const char* message, uint64_t destination)
{
  // Both texts are copied into the action here, so the caller may free its buffers once this
  // returns.
  auto action = std::make_unique<SendChatAction>(cid, destination, PString(userName != nullptr ? userName : ""),
                                                 PString(message != nullptr ? message : ""));
  {
    TsaLockGuard hold(m_otherCallLock);
    m_otherCallActions.push_back(std::move(action));
  }
  m_actionsPending.store(true);
}

std::unique_ptr<TrunkhostTask::OtherCallAction> TrunkhostTask::DequeueOtherCallAction()
{
  TsaLockGuard hold(m_otherCallLock);
  if (m_otherCallActions.empty())
    return nullptr;
  // The pointer is moved out before pop_front removes the emptied entry, and the caller then owns
  // the action. Null means that the queue was empty, so a caller can simply dequeue until it gets
  // null.
  std::unique_ptr<OtherCallAction> oldest = std::move(m_otherCallActions.front());
  m_otherCallActions.pop_front();
  return oldest;
}

bool TrunkhostTask::HasOtherCallActions() const
{
  TsaLockGuard hold(m_otherCallLock);
  return !m_otherCallActions.empty();
}

void TrunkhostTask::QueueConferenceAction(uint64_t conferenceId, int32_t type, int32_t value)
{
  {
    TsaLockGuard hold(m_pendingConferenceLock);
    m_pendingConferences.push_back(std::make_unique<ConferenceAction>(conferenceId, type, value));
  }
  m_actionsPending.store(true);
}

std::unique_ptr<TrunkhostTask::ConferenceAction> TrunkhostTask::DequeueConferenceAction()
{
  TsaLockGuard hold(m_pendingConferenceLock);
  if (m_pendingConferences.empty())
    return nullptr;
  std::unique_ptr<ConferenceAction> oldest = std::move(m_pendingConferences.front());
  m_pendingConferences.pop_front();
  return oldest;
}

bool TrunkhostTask::HasConferenceActions() const
{
  // The answer holds only while the lock is held. Another thread may add or take an action right
  // afterwards, so a caller still has to check what DequeueConferenceAction returns.
  TsaLockGuard hold(m_pendingConferenceLock);
  return !m_pendingConferences.empty();
}

void TrunkhostTask::QueueAudioRouteAction(int32_t transactNbr, int32_t devIdx, int32_t portIdx, bool isPlayback,
                                          int32_t level)
{
  TrunkhostAudioRoute* route = TrunkhostAudioRoute::Create(transactNbr, devIdx, portIdx, isPlayback, level);
  {
    TsaLockGuard hold(m_routeActionLock);
    // The list takes over the raw pointer. The level is not checked here; UpdateCurrentAudioRoutes
    // acts on it once the route has been carried out.
    m_routeActions->Append(route);
  }
  m_actionsPending.store(true);
}

std::unique_ptr<TrunkhostAudioRoute> TrunkhostTask::DequeueAudioRouteAction()
{
  TsaLockGuard hold(m_routeActionLock);
  // With deletion on, the list would destroy the route it removes. It is turned off for this one
  // removal, so that the route passes to the caller, and on again before the lock is released.
  m_routeActions->DisallowDeleteObjects();
  std::unique_ptr<TrunkhostAudioRoute> oldest(m_routeActions->RemoveAt(0));
  m_routeActions->AllowDeleteObjects();
  return oldest;
}

bool TrunkhostTask::HasAudioRouteActions() const
{
  TsaLockGuard hold(m_routeActionLock);
  return !m_routeActions->IsEmpty();
}

int TrunkhostTask::GetAudioRouteActionCount() const
{
  TsaLockGuard hold(m_routeActionLock);
  return m_routeActions->GetSize();
}

// ---- conference memory ---------------------------------------------------------------------

void TrunkhostTask::RememberConferenceAction(std::unique_ptr<ConferenceAction> action)
{
  // Only joins and leaves are remembered. Volume, mute and the other types are not replayed after
  // a reconnection; such an action is destroyed on return.
  if (action == nullptr || action->type != CHANGE_STATUS)
    return;
  TsaLockGuard hold(m_requestedConferenceLock);
  auto found = std::find_if(
      m_requestedConferences.begin(), m_requestedConferences.end(),
      [&](const std::unique_ptr<ConferenceAction>& entry) { return entry->conferenceId == action->conferenceId; });
  // A conference joined with status 3 and later given status 1 keeps its place in the order and
  // now holds 1; status 0 then erases it. A 0 for an unknown conference stores nothing.
  if (found != m_requestedConferences.end()) {
    if (action->value == 0)
      m_requestedConferences.erase(found);
    else
      (*found)->value = action->value;
  } else if (action->value != 0) {
    m_requestedConferences.push_back(std::move(action));
  }
}

int TrunkhostTask::GetRequestedConferenceCount() const
{
  TsaLockGuard hold(m_requestedConferenceLock);
  return int(m_requestedConferences.size());
}

void TrunkhostTask::UpdateConferenceState(uint64_t conferenceId, int32_t state)
{
  // These states are kept apart from the requested conferences, so ClearConferenceStates can
  // forget what the server reported without losing what has to be joined again.
  TsaLockGuard hold(m_conferenceStateLock);
  auto found =
      std::find_if(m_conferenceStates.begin(), m_conferenceStates.end(),
                   [&](const std::unique_ptr<ConferenceAction>& entry) { return entry->conferenceId == conferenceId; });
  if (found != m_conferenceStates.end()) {
    if (state == 0)
      m_conferenceStates.erase(found);
    else
      (*found)->value = state;
  } else if (state != 0) {
    m_conferenceStates.push_back(std::make_unique<ConferenceAction>(conferenceId, CHANGE_STATUS, state));
  }
}

int32_t TrunkhostTask::GetConferenceState(uint64_t conferenceId) const
{
  TsaLockGuard hold(m_conferenceStateLock);
  for (const auto& entry : m_conferenceStates) {
    if (entry->conferenceId == conferenceId)
      return entry->value;
  }
  // A state of 0 is erased and not stored, so a conference last reported with 0 also gives -1.
  return -1;
}

void TrunkhostTask::ClearConferenceStates()
{
  TsaLockGuard hold(m_conferenceStateLock);
  m_conferenceStates.clear();
}

void TrunkhostTask::QueueDefaultConferences()
{
  // The type is tested before the flag is touched, so a call made before the task becomes a
  // channel does not use up the single run.
  if (m_connectionType.load() != ConnectionType_Channel)
    return;
  // The exchange sets the flag and reads its old value in one step; of two threads calling at
  // once, only one goes on. ResetTask allows another run.
  if (m_defaultConferencesQueued.exchange(true))
    return;
  // The user id fills the upper 32 bits: for id 7 the conferences are 30064771073 and 30064771074.
  // The cast must come before the shift, since shifting a 32-bit value by 32 is undefined.
  const uint64_t base = uint64_t(m_userId.load()) << 32;
  QueueConferenceAction(base + 1, CHANGE_STATUS, 3);
  QueueConferenceAction(base + 2, CHANGE_STATUS, 1);
  FCLOG(16, "QueueDefaultConferences() taskId=" << m_taskId << " join requests for the default conferences queued");
}

void TrunkhostTask::RejoinRequestedConferences()
{
  std::deque<std::unique_ptr<ConferenceAction>> moved;
  {
    TsaLockGuard hold(m_requestedConferenceLock);
    // The list is emptied under its own lock before the pending queue is locked, so the two locks
    // are never nested. A moved conference counts as requested again only when its action comes
    // back through RememberConferenceAction.
    moved.swap(m_requestedConferences);
  }
  FCLOG(8, "RejoinRequestedConferences() taskId=" << m_taskId << " requested conferences=" << moved.size());
  if (moved.empty()) {
    // There is nothing to move, but actions queued earlier may still be waiting after the flag was
    // cleared, so it is raised for them.
    if (HasConferenceActions())
      m_actionsPending.store(true);
    return;
  }
  {
    TsaLockGuard hold(m_pendingConferenceLock);
    for (auto& action : moved)
      m_pendingConferences.push_back(std::move(action));
  }
  m_actionsPending.store(true);
}

// ---- audio routes -------------------------------------------------------------------------------

void TrunkhostTask::UpdateCurrentAudioRoutes(std::unique_ptr<TrunkhostAudioRoute> route)
{
  if (route == nullptr)
    return;
  TsaLockGuard hold(m_currentRouteLock);
  for (int i = 0; i < m_currentRoutes->GetSize(); ++i) {
    const TrunkhostAudioRoute* current = m_currentRoutes->GetAt(i);
    // Device, port and direction identify a route. The transaction number is not compared, so a
    // new request for the same port replaces the old route.
    if (current->devIdx == route->devIdx && current->portIdx == route->portIdx &&
        current->isPlayback == route->isPlayback) {
      // The list frees the old route here and the entries behind it move up, so current must not
      // be used any more. Stopping is enough: every update removes the equal route before it
      // appends, so there is at most one.
      m_currentRoutes->RemoveAt(i);
      break;
    }
  }
  // A changed route moves to the end of the order. release() gives it to the list; a route that is
  // not appended is destroyed on return.
  if (route->level > 0)
    m_currentRoutes->Append(route.release());
}

void TrunkhostTask::ClearCurrentAudioRoutes()
{
  int removed;
  {
    TsaLockGuard hold(m_currentRouteLock);
    removed = m_currentRoutes->GetSize();
    m_currentRoutes.reset(TrunkhostAudioRouteList::Create());
  }
  if (removed > 0)
    FCLOG(8, "ClearCurrentAudioRoutes() taskId=" << m_taskId << " removed=" << removed);
}

void TrunkhostTask::ReactivateCurrentAudioRoutes()
{
  std::vector<TrunkhostAudioRoute*> moved;
  {
    TsaLockGuard hold(m_currentRouteLock);
    // Deletion is off so that RemoveAt hands over live routes. It must be on again afterwards,
    // because UpdateCurrentAudioRoutes relies on the list to free the route it replaces.
    m_currentRoutes->DisallowDeleteObjects();
    while (!m_currentRoutes->IsEmpty())
      moved.push_back(m_currentRoutes->RemoveAt(0));
    m_currentRoutes->AllowDeleteObjects();
  }
  // Counted before the move, so the log shows what was already waiting: with 2 current routes and
  // 1 waiting, the queue holds 3 afterwards.
  const int queued = GetAudioRouteActionCount();
  FCLOG(8,
        "ReactivateCurrentAudioRoutes() taskId=" << m_taskId << " currentRoutes=" << moved.size()
                                                 << " routeActions=" << queued);
  if (moved.empty()) {
    if (queued > 0)
      m_actionsPending.store(true);
    return;
  }
  {
    TsaLockGuard hold(m_routeActionLock);
    for (TrunkhostAudioRoute* route : moved)
      m_routeActions->Append(route);
  }
  m_actionsPending.store(true);
}

TrunkhostAudioRouteList* TrunkhostTask::CopyCurrentAudioRoutes() const
{
  TsaLockGuard hold(m_currentRouteLock);
  if (m_currentRoutes->IsEmpty())
    return nullptr;
  TrunkhostAudioRouteList* copy = TrunkhostAudioRouteList::Create();
  // Each route is copied, so the caller's list stays valid when the task later replaces or drops
  // its own routes.
  for (int i = 0; i < m_currentRoutes->GetSize(); ++i)
    copy->Append(TrunkhostAudioRoute::Create(*m_currentRoutes->GetAt(i)));
  return copy;
}

int TrunkhostTask::GetCurrentAudioRouteCount() const
{
  TsaLockGuard hold(m_currentRouteLock);
  return m_currentRoutes->GetSize();
}

std::unique_ptr<TrunkhostAudioRoute> TrunkhostTask::CurrentRouteAt(int32_t index) const
{
  TsaLockGuard hold(m_currentRouteLock);
  // The walk relies on GetAt giving null past the end. The copy is made under the lock, because
  // the list may free the original as soon as the lock is released.
  const TrunkhostAudioRoute* route = m_currentRoutes->GetAt(index);
  return route != nullptr ? std::unique_ptr<TrunkhostAudioRoute>(TrunkhostAudioRoute::Create(*route)) : nullptr;
}

std::unique_ptr<TrunkhostAudioRoute> TrunkhostTask::FirstCurrentAudioRoute()
{
  m_routeCursor.store(0);
  std::unique_ptr<TrunkhostAudioRoute> route = CurrentRouteAt(0);
  if (route == nullptr)
    m_routeCursor.store(kRouteWalkEnded);
  return route;
}

std::unique_ptr<TrunkhostAudioRoute> TrunkhostTask::NextCurrentAudioRoute()
{
  int32_t cursor = m_routeCursor.load();
  // This test must come before the increment: the end mark is INT32_MAX, and adding 1 to it would
  // overflow.
  if (cursor == kRouteWalkEnded)
    return nullptr;
  ++cursor;
  std::unique_ptr<TrunkhostAudioRoute> route = CurrentRouteAt(cursor);
  // With two routes, the first call returns index 0, the next index 1, and the one after finds
  // nothing at 2 and ends the walk. The cursor is a plain index, so a route removed meanwhile
  // shifts the ones still to come.
  m_routeCursor.store(route != nullptr ? cursor : kRouteWalkEnded);
  return route;
}

// ---- results and statistics --------------------------------------------------------------------

void TrunkhostTask::SetActionResult(int32_t result)
{
  FCLOG(8, "SetActionResult taskId=" << m_taskId << " result=" << result);
  TsaLockGuard hold(m_actionResultLock);
  // The size is tested before the append, so up to 41 entries can be held. The next result then
  // drops 15, which leaves 26, and with the marker and the result itself there are 28.
  if (m_actionResults.size() > kMaxActionResults) {
    m_actionResults.erase(m_actionResults.begin(), m_actionResults.begin() + kDroppedActionResults);
    m_actionResults.push_back(std::make_unique<ActionResult>(-1));
  }
  m_actionResults.push_back(std::make_unique<ActionResult>(result));
}

PString TrunkhostTask::GetLastActionResultAsString()
{
  std::deque<std::unique_ptr<ActionResult>> taken;
  {
    TsaLockGuard hold(m_actionResultLock);
    // Swapping takes all results in one step. A result that arrives while the text is built goes
    // into the emptied list and is returned by the next call.
    taken.swap(m_actionResults);
  }
  if (taken.empty())
    return PString();
  std::ostringstream text;
  // Results 0, 5 and 7 give "0,5,7"; the first has no comma before it.
  for (size_t i = 0; i < taken.size(); ++i)
    text << (i == 0 ? "" : ",") << taken[i]->result;
  PString result(text.str());
  FCLOG(8, "GetLastActionResultAsString taskId=" << m_taskId << " result=" << result);
  return result;
}

void TrunkhostTask::UpdateStatistics(uint32_t statsTimeIntervalInMs, uint32_t packetsIncoming, uint32_t packetsOutgoing,
                                     uint32_t packetsDisordered, uint32_t packetsTooLate, uint32_t packetsMissing,
                                     uint32_t packetsRecovered, uint32_t packetsDropped, uint32_t avgJitter,
                                     uint32_t maxJitter, uint32_t timeAvgBufferContent, uint32_t timeMaxBufferContent,
                                     uint32_t inactiveCount)
{
  TrunkhostConnectionStatistics s;
  s.statsTimeIntervalInMs = statsTimeIntervalInMs;
  s.packetsIncoming = packetsIncoming;
  s.packetsOutgoing = packetsOutgoing;
  s.packetsDisordered = packetsDisordered;
  s.packetsTooLate = packetsTooLate;
  s.packetsMissing = packetsMissing;
  s.packetsRecovered = packetsRecovered;
  s.packetsDropped = packetsDropped;
  s.avgJitter = avgJitter;
  s.maxJitter = maxJitter;
  s.timeAvgBufferContent = timeAvgBufferContent;
  s.timeMaxBufferContent = timeMaxBufferContent;
  s.inactiveCount = inactiveCount;
  // The record is filled before the lock is taken and stored in one assignment, so GetStatistics
  // returns figures from a single report and not a mixture of two.
  TsaLockGuard hold(m_fieldLock);
  m_statistics = s;
}

TrunkhostConnectionStatistics TrunkhostTask::GetStatistics() const
{
  TsaLockGuard hold(m_fieldLock);
  return m_statistics;
}

bool TrunkhostTask::IsDuplicateOf(const TrunkhostTask* other) const
{
  // Only this task's life-cycle is tested, so the answer can depend on which of the two tasks is
  // asked.
  if (other == nullptr || other == this || IsClearing(m_lifeCycle.load()))
    return false;
  std::string name, server;
  bool hasName, hasServer;
  {
    // The first lock is released before the other task's is taken. If both were held, two threads
    // comparing the same pair in opposite directions could block each other for good.
    TsaLockGuard hold(m_fieldLock);
    name = m_userName;
    server = m_loginServerAddress;
    hasName = m_hasUserName;
    hasServer = m_hasLoginServerAddress;
  }
  // Without the flags, two tasks that have no user name and no server would match on their empty
  // texts.
  if (!hasName || !hasServer)
    return false;
  std::string otherName, otherServer;
  bool otherHasName, otherHasServer;
  {
    TsaLockGuard hold(other->m_fieldLock);
    otherName = other->m_userName;
    otherServer = other->m_loginServerAddress;
    otherHasName = other->m_hasUserName;
    otherHasServer = other->m_hasLoginServerAddress;
  }
  return otherHasName && otherHasServer && name == otherName && server == otherServer;
}
