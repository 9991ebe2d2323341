// The command operations that are not connection creation and teardown:
// answered at once, queued on the task, applied at once to the call,
// written to the settings, and process control.
#include <trunkhost/manager/trunkhostManager.h>

#include <trunkhost/control/trunkhostFcEvents.h>
#include <trunkhost/ivp/host/trunkhostIvpManager.h>
#include <trunkhost/ivp/ivpConnection.h>
#include <trunkhost/ivp/ivpManager.h>
#include <trunkhost/ivpmedia/ivpCodecs.h>
#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>
#include <trunkhost/portaudio/portAudioInfoManager.h>
#include <trunkhost/portaudio/trunkhostAudioManager.h>
#include <trunkhost/globalConfiguration.h>
#include <trunkhost/trunkhostConfig.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

namespace {

// For log text only: 0 prints as Capture and every other value as Playback.
const char* Direction(int direction)
{
  return direction == 0 ? "Capture" : "Playback";
}

// What a group of setters did: changed when one stored a new value, failed
// when one could not store its value (TrunkhostConfig::kNotStored).
struct SettingWrites {
  bool changed = false;
  bool failed = false;
  // Both flags only ever go from false to true, so a later success cannot hide an earlier failure.
  // Results of 1, 0 and -1 in turn leave changed and failed both true; a 0 touches neither.
  SettingWrites& operator+=(int32_t result)
  {
    changed = changed || result > 0;
    failed = failed || result < 0;
    return *this;
  }
};

}  // namespace

// ---- answered at once ----------------------------------------------------------

char* TrunkhostManager::GetVersion()
{
  // Even a plain query counts as activity for the keep-alive check, so a client that keeps asking
  // for the version keeps the program from ending on its own.
  RecordActivity();
  const PString version = TrunkhostConfig::GetVersion('.');
  const size_t length = std::strlen(version.c_str());
  // The PString is local and its buffer goes with it, so the text is copied out with its
  // terminating zero: "1.2" takes 4 bytes. The copy comes from malloc, so it must be released with
  // free, not delete. When the allocation fails the caller gets null.
  char* text = static_cast<char*>(std::malloc(length + 1));
  if (text != nullptr)
    std::memcpy(text, version.c_str(), length + 1);
  return text;
}

int TrunkhostManager::GetMajorVersion()
{
  RecordActivity();
  return TrunkhostConfig::GetMajorVersion();
}

int TrunkhostManager::GetMinorVersion()
{
  RecordActivity();
  return TrunkhostConfig::GetMinorVersion();
}

int TrunkhostManager::GetBuildVersion()
{
  RecordActivity();
  return TrunkhostConfig::GetBuildVersion();
}

int TrunkhostManager::GetPatchVersion()
{
  RecordActivity();
  return TrunkhostConfig::GetPatchVersion();
}

std::string TrunkhostManager::GetCurrentSoftwareFile()
{
  RecordActivity();
  return TrunkhostConfig::Instance().GetCurrentFilename().c_str();
}

int TrunkhostManager::GetCurrentSoftwareSize()
{
  RecordActivity();
  return TrunkhostConfig::Instance().GetCurrentFilesize();
}

std::string TrunkhostManager::GetCurrentSoftwareVersionName()
{
  RecordActivity();
  return TrunkhostConfig::Instance().GetCurrentVersionName().c_str();
}

TrunkhostAudioDeviceConfigStatus TrunkhostManager::HasAudioDeviceStatusChanged()
{
  RecordActivity();
  // Starts as no error, not changed, number 0, and is then filled in place by the info manager.
  TrunkhostAudioDeviceConfigStatus status;
  PortAudioInfoManager::Instance().GetDeviceConfigStatus(status);
  FCLOG(32,
        "HasAudioDeviceStatusChanged() errorOccurred=" << status.errorOccurred
                                                       << " statusChanged=" << status.statusChanged
                                                       << " transactionNumber=" << status.transactionNumber);
  return status;
}

bool TrunkhostManager::IsTransactionNumberValid(int transactionNumber)
{
  RecordActivity();
  PortAudioInfoManager& devices = PortAudioInfoManager::Instance();
  if (devices.IsTransactionNumberValid(transactionNumber))
    return true;
  // A second call, made only for the log line. If the list moves on after the check above, the
  // number logged here can differ from the one the caller's number was compared with.
  const int32_t current = devices.GetTransactionNumber();
  FCLOG(8, "IsTransactionNumberValid(" << transactionNumber << "): No -- expected '" << current << "'");
  return false;
}

int TrunkhostManager::GetNumberOfAudioDevices(int transactionNumber)
{
  RecordActivity();
  return PortAudioInfoManager::Instance().GetNumberOfDevices(transactionNumber);
}

// Takes the device over: the unique_ptr deletes it on every return path, so callers must pass an
// object they own and must not touch it afterwards. A null or invalid device gives a
// default-constructed info, not an error.
TrunkhostAudioDeviceInfo TrunkhostManager::DeviceInfo(PortAudioInternalDevice* device, int32_t index)
{
  std::unique_ptr<PortAudioInternalDevice> owned(device);
  if (owned == nullptr || !owned->IsValid())
    return TrunkhostAudioDeviceInfo();
  // Kept in a local so that the pointer handed to the constructor below stays valid during the
  // call. An empty name is passed as null, which marks it as having no friendly name.
  const PString friendly = owned->GetFriendlyDeviceName();
  return TrunkhostAudioDeviceInfo(index, owned->GetHostApiName(), friendly.IsEmpty() ? nullptr : friendly.c_str(),
                                  owned->GetMaxInputChannels(), owned->GetMaxOutputChannels());
}

TrunkhostAudioDeviceInfo TrunkhostManager::GetAudioDeviceInformation(int transactionNumber, int deviceIndex)
{
  RecordActivity();
  return DeviceInfo(PortAudioInfoManager::Instance().GetDevice(transactionNumber, deviceIndex), deviceIndex);
}

TrunkhostAudioDeviceInfo TrunkhostManager::GetLastInputDevice()
{
  RecordActivity();
  PortAudioInternalDevice* device = PortAudioInfoManager::Instance().GetLastInputDevice();
  // The index has to be read here, while the device still exists, because DeviceInfo deletes it.
  // The -1 only fills the argument: for a null device DeviceInfo returns before it uses the index.
  return DeviceInfo(device, device != nullptr ? device->GetDeviceIndex() : -1);
}

TrunkhostAudioDeviceInfo TrunkhostManager::GetLastOutputDevice()
{
  RecordActivity();
  PortAudioInternalDevice* device = PortAudioInfoManager::Instance().GetLastOutputDevice();
  // As for the input device, the index is read before DeviceInfo deletes the object.
  return DeviceInfo(device, device != nullptr ? device->GetDeviceIndex() : -1);
}

bool TrunkhostManager::IdentifyAudioDevicePort(int deviceIndex, int devicePortIndex, int direction, int option)
{
  RecordActivity();
  FCLOG(16,
        "IdentifyAudioDevicePort() - NOT SUPPORTED - devIdx=" << deviceIndex << ", portIdx=" << devicePortIndex
                                                              << ", dir=" << direction << ", option=" << option);
  // The arguments are only logged; the answer is false for every device and port.
  return false;
}

// Looks only among the active tasks, so the id of a deactivated task gives an empty string, just
// like an unknown one. No activity is recorded here.
std::string TrunkhostManager::GetConnectionLastActionError(int connectionId)
{
  PString text;
  {
    // The inner block ends the hold on the task before the log line is written, so the task loop
    // is not kept waiting by logging. The text is copied out for that reason.
    PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
    if (task == nullptr)
      return std::string();
    text = task->GetLastActionResultAsString();
  }
  FCLOG(8, "GetConnectionLastActionError() lastActionError=" << text);
  return text.c_str();
}

// Null has two meanings, told apart only in the log: no active task has the id, or the task is not
// in a call. The transaction number is not checked here; it only appears in the log line.
TrunkhostAudioRouteList* TrunkhostManager::GetConnectionAudioRouteList(int transactionNumber, int connectionId)
{
  RecordActivity();
  int32_t status;
  TrunkhostAudioRouteList* copy = nullptr;
  {
    PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
    if (task == nullptr) {
      FCLOG(8, "GetConnectionAudioRouteList() task not found, taskId=" << connectionId);
      return nullptr;
    }
    // Read once under the task's lock, so the decision to copy and the log line after the block
    // rest on the same value even if the task moves on in between.
    status = task->GetTaskStatus();
    if (status == TaskStatus_CallInProgress)
      copy = task->CopyCurrentAudioRoutes();
  }
  if (status != TaskStatus_CallInProgress) {
    FCLOG(16,
          "GetConnectionAudioRouteList() wrong taskStatus=" << TrunkhostTask::TaskStatusName(status) << " (" << status
                                                            << "), taskId=" << connectionId
                                                            << ", transactNbr=" << transactionNumber);
  }
  return copy;
}

// Answers -10 when no active task has the id and -2 when the task exists but is not in a call;
// otherwise the task's own state for the conference is passed through.
int TrunkhostManager::GetConferenceStatus(int connectionId, uint64_t conferenceId)
{
  RecordActivity();
  PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
  if (task == nullptr)
    return -10;
  if (task->GetTaskStatus() != TaskStatus_CallInProgress)
    return -2;
  return task->GetConferenceState(conferenceId);
}

TrunkhostConnectionStatistics TrunkhostManager::GetStatistics(int connectionId)
{
  RecordActivity();
  PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
  // Both cases return default-constructed statistics, so the caller cannot tell an unknown id from
  // a task that is not in a call.
  if (task == nullptr || task->GetTaskStatus() != TaskStatus_CallInProgress)
    return TrunkhostConnectionStatistics();
  return task->GetStatistics();
}

// Builds the ids joined by semicolons, with no separator at either end: tasks 4 and 9 give "4;9"
// and the result 2. No tasks give an empty string and 0. Records no activity, so asking for this
// list does not by itself hold off the inactivity time-out.
int TrunkhostManager::GetAllConnection(std::string& list)
{
  list.clear();
  int count = 0;
  // The walk only references each task and does not lock it, so a task busy in a long step does
  // not hold up the listing. The id is the one thing read from it.
  for (PSafePtr<TrunkhostTask> task(m_activeTasks, PSafeReference); task != nullptr; ++task) {
    if (count++ > 0)
      list += ";";
    list += std::to_string(task->GetTaskId());
  }
  FCLOG(4, "GetAllConnection() count=" << count << " list: " << list);
  return count;
}

TrunkhostErrorQueue* TrunkhostManager::RetrieveErrorQueue()
{
  RecordActivity();
  return PortAudioInfoManager::Instance().RetrieveErrorQueue();
}

int TrunkhostManager::Command(int command, int data)
{
  FCLOG(8, "TrunkhostManager::Command( " << command << "," << data << ")");
  // Nothing is carried out: 1000 and 2000 are acknowledged with 0, any other command gets -1, and
  // data is only logged.
  return command == 1000 || command == 2000 ? 0 : -1;
}

// ---- queued on the task -------------------------------------------------------------

bool TrunkhostManager::QueueOtherCall(int connectionId, int32_t type, int32_t value)
{
  RecordActivity();
  PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
  if (task == nullptr)
    return false;
  task->QueueOtherCallAction(type, value);
  // Without the signal the request could sit for the rest of the loop's wait, up to kCycleMs. The
  // task is still locked at this point, so a loop that wakes at once gets to it only after this
  // method returns.
  WakeUp();
  return true;
}

// The counterpart of QueueOtherCall for actions that name a conference, with the same meaning of
// the result and the same wake-up.
bool TrunkhostManager::QueueConference(int connectionId, uint64_t conferenceId, int32_t type, int32_t value)
{
  RecordActivity();
  PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
  if (task == nullptr)
    return false;
  task->QueueConferenceAction(conferenceId, type, value);
  WakeUp();
  return true;
}

bool TrunkhostManager::RequestPublicConfList(int connectionId)
{
  // This request concerns no single conference, so the conference id and the value are both 0.
  return QueueConference(connectionId, 0, TrunkhostTask::GET_CONFS, 0);
}

bool TrunkhostManager::RequestContacts(int connectionId)
{
  return QueueOtherCall(connectionId, TrunkhostTask::Cmd_RequestContacts, 0);
}

bool TrunkhostManager::RequestConference(int connectionId)
{
  return QueueOtherCall(connectionId, TrunkhostTask::Cmd_RequestConference, 0);
}

bool TrunkhostManager::RequestContactGroups(int connectionId)
{
  return QueueOtherCall(connectionId, TrunkhostTask::Cmd_RequestContactGroups, 0);
}

bool TrunkhostManager::RequestChannels(int connectionId)
{
  return QueueOtherCall(connectionId, TrunkhostTask::Cmd_RequestChannels, 0);
}

bool TrunkhostManager::SelectPartition(int connectionId, int partition)
{
  return QueueOtherCall(connectionId, TrunkhostTask::Cmd_SelectPartition, partition);
}

bool TrunkhostManager::SelectRole(int connectionId, int role)
{
  return QueueOtherCall(connectionId, TrunkhostTask::Cmd_SelectRole, role);
}

bool TrunkhostManager::SetICMode(int connectionId, int mode)
{
  return QueueOtherCall(connectionId, TrunkhostTask::Cmd_SetICMode, mode);
}

bool TrunkhostManager::SetStatus(int connectionId, int type, int status, int numInputs, int numOutputs)
{
  RecordActivity();
  PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
  if (task == nullptr)
    return false;
  // The task takes status before type, the reverse of this method's own parameters. Both are int,
  // so the compiler would not notice a swap.
  task->QueueSetStatusAction(status, type, numInputs, numOutputs);
  WakeUp();
  return true;
}

bool TrunkhostManager::SendInvite(int connectionId, int cmd, const char* sourceUser, uint64_t conferenceId,
                                  uint64_t destination)
{
  RecordActivity();
  PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
  if (task == nullptr)
    return false;
  task->QueueSendInviteAction(cmd, sourceUser, conferenceId, destination);
  WakeUp();
  return true;
}

bool TrunkhostManager::SendChatMsg(int connectionId, uint64_t cid, const char* userName, const char* message,
                                   uint64_t destination)
{
  RecordActivity();
  PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
  if (task == nullptr)
    return false;
  task->QueueSendChatAction(cid, userName, message, destination);
  WakeUp();
  return true;
}

bool TrunkhostManager::SetConferenceVolume(int connectionId, uint64_t conferenceId, uint16_t volume)
{
  // Widening from 16 unsigned bits to 32 signed ones keeps every value: 65535 stays 65535.
  return QueueConference(connectionId, conferenceId, TrunkhostTask::SET_VOLUME, int32_t(volume));
}

bool TrunkhostManager::MuteConference(int connectionId, uint64_t conferenceId)
{
  // Muting and unmuting are one action whose value is 1 or 0; UnmuteConference below sends the 0.
  return QueueConference(connectionId, conferenceId, TrunkhostTask::SET_MUTE, 1);
}

bool TrunkhostManager::UnmuteConference(int connectionId, uint64_t conferenceId)
{
  return QueueConference(connectionId, conferenceId, TrunkhostTask::SET_MUTE, 0);
}

bool TrunkhostManager::SetConferenceCall(int connectionId, uint64_t conferenceId, uint16_t callSet)
{
  return QueueConference(connectionId, conferenceId, TrunkhostTask::SET_CALL, int32_t(callSet));
}

bool TrunkhostManager::SendConferenceRMK(int connectionId, uint64_t conferenceId)
{
  return QueueConference(connectionId, conferenceId, TrunkhostTask::SET_RMK, 1);
}

// Does two things: queues the change on the task, and posts a connection event that reports the
// new permission. The event goes out once the change is queued, not once the task has applied it.
bool TrunkhostManager::UpdateConference(int connectionId, uint64_t conferenceId, int permissions)
{
  FCLOG(16,
        "TrunkhostManager::UpdateConference(): connectionId=" << connectionId << " conferenceId=" << conferenceId
                                                              << " permissions=" << permissions);
  RecordActivity();
  // Copied out while the task is locked, because the log line and the event below need it after
  // the lock is gone.
  uint32_t userId;
  {
    PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
    if (task == nullptr)
      return false;
    task->QueueConferenceAction(conferenceId, TrunkhostTask::CHANGE_STATUS, permissions);
    userId = task->GetUserId();
  }
  int subclass = TrunkhostEventCode::SubclassForPermission(permissions);
  // The fallback affects the event only. The task was already given the permissions value as
  // received, so for an unrecognised value the event says no access while the queue holds the
  // original number.
  if (subclass < 0) {
    FCLOG(4,
          "TrunkhostManager::UpdateConference(): unrecognised permissions=" << permissions << " userId=" << userId
                                                                            << " conferenceId=" << conferenceId);
    subclass = TrunkhostEventCode::PermissionNoAccess;
  }
  // Posted after the block above has released the task, so that the handling of the event does not
  // run with the task locked.
  TrunkhostPostEvent(
      new CConferenceEvent(0, TrunkhostEventCode::ClassConnection, subclass, conferenceId, uint64_t(userId)));
  WakeUp();
  return true;
}

// Shared path for attaching and detaching: a route request is the same in both cases except for
// the level, and the operation name serves only the log. Whether the device and the transaction
// number are still good is not checked here; both travel with the queued action.
bool TrunkhostManager::QueueRoute(const char* operation, int transactionNumber, int connectionId, int deviceIndex,
                                  int portIndex, int direction, int32_t level)
{
  FCLOG(16,
        operation << " transactNbr=" << transactionNumber << ", conId=" << connectionId << ", devIdx=" << deviceIndex
                  << ", portIdx=" << portIndex << ", dir=" << Direction(direction));
  RecordActivity();
  {
    PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
    if (task != nullptr) {
      // The direction becomes a flag: 1 gives true for playback, 0 gives false for capture.
      task->QueueAudioRouteAction(transactionNumber, deviceIndex, portIndex, direction == 1, level);
      WakeUp();
      return true;
    }
  }
  FCLOG(8, operation << " task not found, taskId=" << connectionId);
  return false;
}

bool TrunkhostManager::AttachConnectionToAudioDevice(int transactionNumber, int connectionId, int deviceIndex,
                                                     int portIndex, int direction)
{
  // Level 100 asks for the route; DetachConnectionFromAudioDevice sends the same request with
  // level 0.
  return QueueRoute("AttachConnectionToAudioDevice()", transactionNumber, connectionId, deviceIndex, portIndex,
                    direction, 100);
}

bool TrunkhostManager::DetachConnectionFromAudioDevice(int transactionNumber, int connectionId, int deviceIndex,
                                                       int portIndex, int direction)
{
  return QueueRoute("DetachConnectionFromAudioDevice()", transactionNumber, connectionId, deviceIndex, portIndex,
                    direction, 0);
}

// ---- applied at once to the call ------------------------------------------------------

bool TrunkhostManager::WithTaskConnection(int connectionId, const char* operation,
                                          const std::function<void(IVPConnection&)>& fn)
{
  RecordActivity();
  // Set from inside the lambda, which captures it by reference. That works because WithConnection
  // runs the lambda before it returns; a deferred call would write to a dead local.
  bool reached = false;
  {
    // The task stays locked while fn runs, so the task loop cannot step it meanwhile. Keep fn
    // short, and do not look the same task up again inside it.
    PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
    if (task == nullptr)
      return false;
    // The connection stays listed, so alive, while fn uses it.
    IVPManager::Instance().WithConnection(task->GetCallToken(), [&](IVPConnection* connection) {
      if (connection != nullptr) {
        reached = true;
        fn(*connection);
      }
    });
  }
  if (!reached)
    FCLOG(8, operation << connectionId << " connection is NULL !!");
  // True only says that the task was found. When its call has no connection, fn has not run and
  // the log line above is the only sign of it.
  return true;
}

bool TrunkhostManager::PauseMedia(int connectionId, int direction)
{
  // The text ends in "taskId=" because WithTaskConnection appends the id directly to it in its log
  // line.
  return WithTaskConnection(connectionId, "TrunkhostManager::PauseMedia() taskId=",
                            [direction](IVPConnection& connection) { connection.PauseMedia(direction); });
}

bool TrunkhostManager::ResumeMedia(int connectionId, int direction)
{
  {
    // This first lookup serves only the log line. The task is released before WithTaskConnection
    // looks it up again, so it may be gone by then; in that case the token is logged and the
    // method still returns false.
    uint64_t token = 0;
    bool found = false;
    {
      PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
      if (task != nullptr) {
        token = task->GetCallToken();
        found = true;
      }
    }
    if (found)
      FCLOG(8, "TrunkhostManager::ResumeMedia() ivpConToken=" << token);
  }
  return WithTaskConnection(connectionId, "TrunkhostManager::ResumeMedia() taskId=",
                            [direction](IVPConnection& connection) { connection.ResumeMedia(direction); });
}

void TrunkhostManager::SetSilenceDetectParameters(int connectionId, int value1, int value2, int value3, int value4,
                                                  int value5)
{
  // The result is dropped, here and in the four setters below, since they return void: an unknown
  // id or a missing connection is not reported to the caller.
  WithTaskConnection(connectionId,
                     "TrunkhostManager::SetSilenceDetectParameters() taskId=", [=](IVPConnection& connection) {
                       connection.ConfigSilenceSuppression(value1, value2, value3, value4, value5);
                     });
}

void TrunkhostManager::SetAudioGains(int connectionId, int inputGain, int outputGain)
{
  WithTaskConnection(connectionId, "TrunkhostManager::SetAudioGains() taskId=", [=](IVPConnection& connection) {
    // The gains are narrowed to 16 bits, so only values from -32768 to 32767 arrive unchanged.
    connection.SetInputGain(int16_t(inputGain));
    connection.SetOutputGain(int16_t(outputGain));
  });
}

void TrunkhostManager::SetAudioGainOffsets(int connectionId, int inputGainOffset, int outputGainOffset)
{
  WithTaskConnection(connectionId, "TrunkhostManager::SetAudioGainOffsets() taskId=", [=](IVPConnection& connection) {
    // The same 16-bit range applies to the offsets as to the gains.
    connection.SetInputGainOffset(int16_t(inputGainOffset));
    connection.SetOutputGainOffset(int16_t(outputGainOffset));
  });
}

void TrunkhostManager::SetEchoCancelParameters(int connectionId, int value)
{
  WithTaskConnection(connectionId, "TrunkhostManager::SetEchoCancelParameters() taskId=",
                     [=](IVPConnection& connection) { connection.SetEchoCancelParameter(value); });
}

void TrunkhostManager::SetFFTDetectionParameters(int connectionId, int value)
{
  WithTaskConnection(connectionId, "TrunkhostManager::SetFFTDetectionParameters() taskId=",
                     [=](IVPConnection& connection) { connection.SetFFTDetectionParameter(value); });
}

// ---- settings ------------------------------------------------------------------------------

void TrunkhostManager::SetMasterUserCredentials(const char* userName, uint32_t userId)
{
  RecordActivity();
  // The name comes from outside, so its control characters are escaped to keep it from breaking up
  // the log line. A null name is logged as empty.
  FCLOG(16,
        "SetMasterUserCredentials() userName=" << FCEscapeControls(userName != nullptr ? userName : "")
                                               << " userId=" << userId);
  TrunkhostConfig& config = TrunkhostConfig::Instance();
  SettingWrites writes;
  writes += config.SetMasterUserId(int32_t(userId));
  // A null name leaves the stored name as it is, although the user id has been written already. An
  // empty name is not null and is written.
  if (userName != nullptr)
    writes += config.SetMasterUserName(PString(userName));
  NoteSettingWrites(writes.changed, writes.failed);
}

// Only ever sets the flags, so a group of writes that changes nothing does not cancel a
// reconnection armed by an earlier one. One group can set both: some values stored, another not.
void TrunkhostManager::NoteSettingWrites(bool changed, bool failed)
{
  if (changed)
    m_reconnectRequired.store(true);
  if (failed)
    m_settingsNotStored.store(true);
}

void TrunkhostManager::SetConnectionParameters(int encryptMode, int protectMode, int codecType, int codecSamplingRate,
                                               int frameDurationInMs)
{
  RecordActivity();
  FCLOG(32,
        "SetConnectionParameters() encryptMode=" << encryptMode << " protectMode=" << protectMode << " codecType="
                                                 << codecType << " codecSamplingRate=" << codecSamplingRate
                                                 << " frameDurationInMs=" << frameDurationInMs);
  constexpr int kCodecLinearPcm = 64;
  // Must come before the writes below, so that the lowered level is the one stored. Codec 64 at
  // 16000 with level 2 is stored with level 1; at 8000 the level 2 stays. The first log line shows
  // the level as requested.
  if (codecType == kCodecLinearPcm && codecSamplingRate > 8000 && protectMode > 1) {
    protectMode = 1;
    FCLOG(8,
          "SetConnectionParameters() CORRECTED loss protection mode to NORMAL (1 layer) "
              << "in order NOT to exceed MTU size for IP packets, codec=PCM codecSamplingRate=" << codecSamplingRate);
  }
  TrunkhostConfig& config = TrunkhostConfig::Instance();
  SettingWrites writes;
  // Each setter runs whatever the ones before it returned, so after a failure the group may be
  // stored in part. The failure is remembered and reported through SettingsNotStored.
  writes += config.SetEncryption(encryptMode);
  writes += config.SetLossProtectionLevel(protectMode);
  writes += config.SetCodec(codecType);
  writes += config.SetCodecSamplingRate(codecSamplingRate);
  writes += config.SetCodecFrameDuration(frameDurationInMs);
  // When the driver follows the codec, its rate is written along with the codec's.
  // CheckConnectionFormat assumes the same when it picks the driver rate, so the two must be
  // changed together.
  if (config.GetIsDriverAlignedToCodecSamplingRate() != 0)
    writes += config.SetDriverSamplingRate(codecSamplingRate);
  NoteSettingWrites(writes.changed, writes.failed);
}

void TrunkhostManager::SetAudioProcessingParameters(int minJitterInMs, int expJitterInMs, int maxJitterBufferInMs,
                                                    int jitterBufferReduceWaitingPeriod,
                                                    bool jitterBufferDeleteOnReductionEnable, int silenceMode,
                                                    bool voiceActivityDetectEnable, bool autoGainControlEnable,
                                                    bool noiseFilterEnable, bool acousticEchoCancelEnable)
{
  RecordActivity();
  FCLOG(32,
        "SetAudioProcessingParameters() minJitter="
            << minJitterInMs << " expJitter=" << expJitterInMs << " maxJitterBuffer=" << maxJitterBufferInMs
            << " reduceWaitingPeriod=" << jitterBufferReduceWaitingPeriod
            << " deleteOnReduction=" << jitterBufferDeleteOnReductionEnable << " silenceMode=" << silenceMode
            << " vad=" << voiceActivityDetectEnable << " agc=" << autoGainControlEnable
            << " noiseFilter=" << noiseFilterEnable << " aec=" << acousticEchoCancelEnable);
  // Voice activity detection wins over every silence mode. With it on, mode 3 becomes 0 and both
  // detection and suppression are stored as 0; with it off, mode 3 stores detection 1 and
  // suppression 0.
  if (voiceActivityDetectEnable && silenceMode != 0) {
    silenceMode = 0;
    FCLOG(4, "SetAudioProcessingParameters() SilenceSuppression DEACTIVATED since VAD enabled, too !!");
  }
  int32_t detection = 0;
  int32_t suppression = 0;
  // Modes 1 and 2 have the same effect here, both settings on; mode 3 turns on detection alone;
  // anything else leaves both off.
  switch (silenceMode) {
    case 1:
    case 2:
      detection = suppression = 1;
      break;
    case 3:
      detection = 1;
      break;
    default:
      break;
  }
  TrunkhostConfig& config = TrunkhostConfig::Instance();
  SettingWrites writes;
  // The five jitter values go in through one setter and so give one result for the whole set.
  writes +=
      config.SetJitterBufferParameters(minJitterInMs, expJitterInMs, maxJitterBufferInMs,
                                       jitterBufferReduceWaitingPeriod, jitterBufferDeleteOnReductionEnable ? 1 : 0);
  writes += config.SetVoiceActivityDetection(voiceActivityDetectEnable ? 1 : 0);
  writes += config.SetAutoGainControl(autoGainControlEnable ? 1 : 0);
  writes += config.SetNoiseFilter(noiseFilterEnable ? 1 : 0);
  writes += config.SetEchoCancelation(acousticEchoCancelEnable ? 1 : 0);
  // Written even when 0, so that a mode set by an earlier call is switched off.
  writes += config.SetSilenceDetection(detection);
  writes += config.SetSilenceSuppression(suppression);
  NoteSettingWrites(writes.changed, writes.failed);
}

// Tells whether SetConnectionParameters could be given this format, without storing anything. 0
// means usable; the negative codes name the reason, and each refusal is also logged with its text.
int TrunkhostManager::CheckConnectionFormat(int codecType, int codecSamplingRate, int frameDurationInMs)
{
  RecordActivity();
  constexpr int kNoCodec = -10;
  constexpr int kRateUnusable = -7;
  constexpr int kDurationZero = -8;
  constexpr int kFrameTooLarge = -9;
  const TrunkhostConfig& config = TrunkhostConfig::Instance();
  const char* reason = nullptr;
  int code = 0;
  // The range test must come before the cast, which keeps only 16 bits: 65544 would turn into 8
  // and could pass as another family.
  if (codecType < 0 || codecType > 0xFFFF || !ivpcodecs_has_family(uint16_t(codecType))) {
    code = kNoCodec;
    reason = "no codec of that family";
  } else {
    // With the driver aligned to the codec, the set also sets the driver's
    // rate; a call runs at the rate its audio side takes from that.
    const int32_t driverRate = IVPConnection::AudioRate(
        config.GetIsDriverAlignedToCodecSamplingRate() != 0 ? codecSamplingRate : config.GetDriverSamplingRate());
    // The tests run left to right and stop at the first failure, so a rate outside 1 to 65535
    // never reaches the codec lookup or the conversion check. CodecFrame gets null because only
    // its yes or no is wanted.
    const bool rateUsable = codecSamplingRate > 0 && codecSamplingRate <= 0xFFFF &&
        TrunkhostIvpManager::CodecFrame(codecType, codecSamplingRate, frameDurationInMs, nullptr) &&
        ivpcodecs_find_codec(ivpcodecs_make_codec_id(codecSamplingRate, uint16_t(codecType), 0)) != nullptr &&
        ivpmedia_rates_convertible(driverRate, codecSamplingRate);
    const int32_t duration = TrunkhostIvpManager::PacketDuration(codecType, frameDurationInMs);
    if (!rateUsable) {
      code = kRateUnusable;
      reason = "the codec family or the sound driver's rate cannot use that sampling rate";
    }
    // Checked even when the rate was refused, and it overwrites that result: a format failing on
    // both counts returns -8, not -7.
    if (duration <= 0) {
      code = kDurationZero;
      reason = "the codec's frame rounds that duration down to 0 ms";
    }
    // The size is tested only for a format that passed both checks above, so -9 never replaces -7
    // or -8.
    if (rateUsable && duration > 0) {
      // Two separate limits: the media path is tested with the packet duration derived from the
      // codec, the sound driver's buffer with the duration the caller asked for. Failing either
      // one is enough to refuse.
      if (!ivpmedia_frame_fits(duration, driverRate, codecSamplingRate) ||
          !TrunkhostAudioManager::IsUsableFramesPerBuffer(
              TrunkhostAudioManager::FramesPerBuffer(frameDurationInMs, driverRate))) {
        code = kFrameTooLarge;
        reason = "one frame does not fit the media path's buffers at the driver and codec rates";
      }
    }
    if (code != 0)
      FCLOG(2,
            "CheckConnectionFormat() codec=" << codecType << " samplingRate=" << codecSamplingRate
                                             << " frameDuration=" << frameDurationInMs << " driverRate=" << driverRate
                                             << " refused (" << code << "): " << reason);
    return code;
  }
  // Reached only when the codec family is refused. No driver rate has been worked out on that
  // path, which is why this line logs less than the one above.
  FCLOG(2, "CheckConnectionFormat() codec=" << codecType << " refused (" << code << "): " << reason);
  return code;
}

// Reads back the stored settings that SetConnectionParameters writes, not the format a running
// call was started with.
void TrunkhostManager::GetConnectionFormat(int& codecType, int& codecSamplingRate, int& frameDurationInMs)
{
  const TrunkhostConfig& config = TrunkhostConfig::Instance();
  codecType = config.GetCodec();
  codecSamplingRate = config.GetCodecSamplingRate();
  frameDurationInMs = config.GetCodecFrameDuration();
}

std::string TrunkhostManager::SettingsNotStored()
{
  const TrunkhostConfig& config = TrunkhostConfig::Instance();
  // Reading and clearing in one atomic step means that a failure noted by another thread at the
  // same moment is either returned now or kept for the next call. It is done before the test
  // below, so the flag is taken on every call.
  const bool failed = m_settingsNotStored.exchange(false);
  // A noted failure is reported once, but as long as there is no configuration object the reason
  // is given on every call. An empty string means that there is nothing to report.
  if (config.GetConfig() == nullptr || failed)
    return config.WhyNotStored();
  return std::string();
}

bool TrunkhostManager::SetGlobalConfiguration(const char* configString)
{
  return TrunkhostGlobalConfiguration::Set(configString);
}

bool TrunkhostManager::GetGlobalConfiguration(const char* configKey, std::string& value)
{
  return TrunkhostGlobalConfiguration::Get(configKey, value);
}

// ---- task strings and process control -----------------------------------------------------

void TrunkhostManager::SetConnectionUserId(int connectionId, uint32_t userId)
{
  RecordActivity();
  // An id without an active task is ignored silently, as in the two string setters below.
  PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
  if (task != nullptr)
    task->SetUserId(userId);
}

void TrunkhostManager::SetConnectionDataString(int connectionId, const char* text)
{
  RecordActivity();
  PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
  // A null text leaves the task's present string in place; an empty text replaces it.
  if (task != nullptr && text != nullptr)
    task->SetDataString(PString(text));
}

void TrunkhostManager::SetConnectionInfoString(int connectionId, const char* text)
{
  RecordActivity();
  PSafePtr<TrunkhostTask> task = FindActiveTask(connectionId);
  // Null and empty text are treated as in SetConnectionDataString.
  if (task != nullptr && text != nullptr)
    task->SetInfoString(PString(text));
}

bool TrunkhostManager::ShutDownApplication(int shutdownPeriod)
{
  FCLOG(4, "ShutDownApplication() shutdownPeriod[processingUnits]=" << shutdownPeriod);
  // The first reason recorded is kept, so a stop request that follows a signal or the keep-alive
  // time-out does not change the reason given at the end.
  NoteEndReason(EndReason::StopRequest);
  // The countdown is stored before the flag, so that a task loop which sees the shutdown prepared
  // also sees this period. In the opposite order it could begin with the old count. A further call
  // replaces whatever is left of the countdown.
  m_shutdownCountdown.store(shutdownPeriod);
  m_shutdownPrepared.store(true);
  // Only says that the request was taken. The loop is not woken, so it notices the request when
  // its current wait ends.
  return true;
}

void TrunkhostManager::KillSelf()
{
  // Both lines are logged first because ExitProcessNow never returns. It lets the logger write
  // what was handed over, then ends the process with code 0, without the countdown that
  // ShutDownApplication gives the tasks.
  FCLOG(8, "KillSelf(): Killing self now so that supervisor restarts me...");
  FCLOG(2, "Trunkhost ending at once: a KillSelf request");
  ExitProcessNow(0);
}
