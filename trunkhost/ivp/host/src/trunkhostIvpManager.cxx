/*
 * Places, tracks and ends the calls of TrunkhostTask objects on top of IVPManager, and carries out
 * the work queued on those tasks. PlaceCall puts the task in m_tasks and stores the local call
 * number in it as connection token. ConnectedCall finds the task again by that token and adds the
 * call token; DisconnectedCall clears both and drops the task. Each entry of m_tasks stands for
 * one reference on its task. Queued actions go to the data endpoint, addressed by connection
 * token, or to the presence object, addressed by user and conference.
 */
#include <trunkhost/ivp/host/trunkhostIvpManager.h>

#include "trunkhostIvpManagerShared.h"

#include <trunkhost/datacom/trunkhostIvpDataEndpoint.h>
#include <trunkhost/task/trunkhostTask.h>

#include <trunkhost/control/trunkhostCommandIF.h>
#include <trunkhost/control/trunkhostEvent.h>
#include <trunkhost/control/trunkhostFcEvents.h>
#include <trunkhost/ivp/ivpConnection.h>
#include <trunkhost/ivpmedia/ivpCodecs.h>
#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>
#include <trunkhost/presence/host/trunkhostPresence.h>
#include <trunkhost/presence/ivpPresence.h>
#include <trunkhost/trunkhostConfig.h>

#include <message/ivpAddress.h>
#include <message/kxMessage.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>
#include <basekit/fcScheduler.h>
#include <basekit/fcThrowable.h>

#include <ptlib/tsamutex.h>

#include <algorithm>
#include <memory>

namespace {

using hostmanager::kClientStatusAvailable;
using hostmanager::kNoResult;
using hostmanager::PostConnectionEvent;

// Points to the manager constructed last, or to nothing once that one is destroyed. It holds no
// ownership.
std::atomic<TrunkhostIvpManager*> g_liveManager{nullptr};

/// The status of a task as "name(number)".
std::string StatusText(int32_t status)
{
  return std::string(TrunkhostTask::TaskStatusName(status)) + "(" + std::to_string(status) + ")";
}

/// The invitation command sent for a queued one: 0 to 3 and 5 to 8 as they
/// are, anything else 4.
uint32_t InviteCommandOf(int32_t value)
{
  // 4 maps to itself as well, so one range test covers both groups; -1 and 9 both become 4.
  return (value >= 0 && value <= 8) ? uint32_t(value) : 4u;
}

/// A codec family as MakeCall logs it: the line when it is used and the
/// start of the line for a sampling rate it refuses.
struct CodecRow {
  int32_t codec;
  const char* usedText;
  const char* refusedRateText;
};

// Each codec here also has a case in FramesPerPacket and CodecFrame and a test in PacketDuration.
// A new codec needs all four, because PlaceCall refuses a codec that has no row before it looks at
// the frame.
constexpr CodecRow kCodecRows[] = {
    {TrunkhostIvpManager::kCodecG722, "MakeCall() using codec G.722",
     "MakeCall() ILLEGAL codec sampling rate!! only G.722@16kHz, samplingrate="},
    {TrunkhostIvpManager::kCodecPcm, "MakeCall() using codec PCM/Linear",
     "MakeCall() ILLEGAL codec sampling rate!! codec=PCM, samplingrate="},
    {TrunkhostIvpManager::kCodecWavPack, "MakeCall() using codec Wavpack",
     "MakeCall() ILLEGAL codec sampling rate!! codec=WavPack (formerly G.729), samplingrate="},
    {TrunkhostIvpManager::kCodecSpeex, "MakeCall() using codec Speex",
     "MakeCall() ILLEGAL codec sampling rate!! codec=Speex, samplingrate="},
};

const CodecRow* FindCodecRow(int32_t codec)
{
  for (const CodecRow& row : kCodecRows)
    if (row.codec == codec)
      return &row;
  // Null tells PlaceCall that the codec is unknown, as opposed to a known codec with a refused
  // sampling rate.
  return nullptr;
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------

TrunkhostIvpManager::TrunkhostIvpManager()
{
  // A second manager replaces the first here, and GetInstance then returns the newer one.
  g_liveManager.store(this);
  FCLOG(4, "TrunkhostIvpManager::CTOR");
}

TrunkhostIvpManager::~TrunkhostIvpManager()
{
  FCLOG(8, "TrunkhostIvpManager::DTOR");
  // Gives back the reference PlaceCall took for each listed task.
  for (TrunkhostTask* task : m_tasks)
    task->SafeDereference();
  m_tasks.clear();
  // The data endpoint outlives the manager (its connections' engines may
  // still be on their way out): it is kept, detached, until the process
  // ends.
  if (trunkhost::TrunkhostIvpDataEndpoint* endpoint = m_dataEndpoint.exchange(nullptr)) {
    // The exchange above has already emptied the member, so code that loads it from now on sees
    // null and skips its endpoint work.
    endpoint->DetachManager();
    // The vector is allocated and never deleted, so no static destructor frees the kept endpoints
    // at process exit.
    static auto* const kept = new std::vector<trunkhost::TrunkhostIvpDataEndpoint*>();
    static TsaMutex keptLock;
    // The vector is shared by all managers of the process, so two that are destroyed at the same
    // time must not add to it together.
    TsaLockGuard hold(keptLock);
    kept->push_back(endpoint);
  }
  TrunkhostIvpManager* self = this;
  // Clears the global pointer if it still names this manager; a newer one stays registered. The
  // local copy is needed because a failed exchange writes the value it found into its first
  // argument.
  g_liveManager.compare_exchange_strong(self, nullptr);
}

TrunkhostIvpManager* TrunkhostIvpManager::GetInstance()
{
  // Can be null before the first manager exists or after the last one has gone, so callers have to
  // test it. The pointer does not keep the manager alive.
  return g_liveManager.load();
}

// ---- set-up -------------------------------------------------------------------

int TrunkhostIvpManager::Initialise(IVPMediaAudioDriverManager* audioDriverManager)
{
  FCLOG(16, "Initialise() " << (audioDriverManager != nullptr ? "WITH" : "WITHOUT") << " AudioDriverManager");
  // The endpoint is made once; a repeated Initialise keeps the one already there.
  if (m_dataEndpoint.load() == nullptr)
    m_dataEndpoint.store(CreateDataEndpoint());
  std::string refused;
  const int32_t configured = TrunkhostConfig::Instance().GetIvpBaseListenPort(&refused);
  // A negative value marks a setting that is not a port number; the text that was refused is then
  // logged. m_listening goes to false, which makes PlaceCall turn calls down.
  if (configured < 0) {
    FCLOG(2,
          "Initialise() ivpBaseListenPort '" << FCEscapeControls(refused)
                                             << "' is not a port number from 0 to 65535: no calls");
    m_listening.store(false);
    return 0;
  }
  uint32_t port = uint32_t(configured);
  // Tries one port after the other until the stack starts. With 5000 configured and 5000 and 5001
  // taken, it ends up on 5002.
  while (true) {
    SetPort(uint16_t(port));
    if (IVPManager::Start(audioDriverManager))
      break;
    // Stops before the counter can pass 65535, so the 16-bit cast above never wraps round to 0. A
    // configured 0 is tried once and not stepped on to 1.
    if (port >= 65535 || port == 0) {
      FCLOG(2, "Initialise() no listen port could be opened from " << configured << " up to 65535: no calls");
      m_listening.store(false);
      return 0;
    }
    ++port;
  }
  // Set after a successful start, so PlaceCall cannot get past its listening test on the strength
  // of a failed one.
  m_listening.store(true);
  FCScheduler::Instance().SetSchedulerIntervalInMs(3);
  return 1;
}

bool TrunkhostIvpManager::Start(IVPMediaAudioDriverManager* audioDriverManager)
{
  // Initialise returns 1 for success and 0 for failure; this turns that into a bool.
  return Initialise(audioDriverManager) == 1;
}

trunkhost::TrunkhostIvpDataEndpoint* TrunkhostIvpManager::CreateDataEndpoint()
{
  return new trunkhost::TrunkhostIvpDataEndpoint(this);
}

IVPConnection* TrunkhostIvpManager::CreateConnection(IVPProcessorAction* action)
{
  // Makes the connections of this manager TrunkhostIVPConnection objects, which is how the
  // configured voice settings get into them.
  return new TrunkhostIVPConnection(this, action);
}

// ---- the task list --------------------------------------------------------------

TrunkhostTask* TrunkhostIvpManager::FindTaskByConnectionToken(uint16_t token)
{
  // 0 means that a task has no call. Without this test a lookup for 0 would return the first
  // listed task whose token is cleared.
  if (token == 0)
    return nullptr;
  for (TrunkhostTask* task : m_tasks)
    if (task->GetConnectionToken() == token)
      return task;
  // The pointer returned above carries no extra reference; the list's own one keeps the task until
  // RemoveTask.
  return nullptr;
}

// Takes the task off the list and gives back the list's reference. A second call finds no entry
// and does nothing, so the reference is given back once. The caller's pointer may be the last user
// afterwards, so values still needed have to be copied first.
void TrunkhostIvpManager::RemoveTask(TrunkhostTask* task)
{
  auto it = std::find(m_tasks.begin(), m_tasks.end(), task);
  if (it == m_tasks.end())
    return;
  // Erased before the reference goes, so the list never holds a task it has no reference on.
  m_tasks.erase(it);
  task->SafeDereference();
}

// ---- placing and ending calls -----------------------------------------------------

std::string TrunkhostIvpManager::Destination(int32_t connectionType, const std::string& userName,
                                             const std::string& version)
{
  // Builds the name that is called. A user login named desk7 with version 3_1 gives
  // client_ivr.desk7.3_1, and a channel login gives channel_ivr.desk7.3_1. Without a login the
  // user name is taken as it is, and an unknown type gives an empty string.
  switch (connectionType) {
    case ConnectionType_NoLogin:
      return userName;
    case ConnectionType_User:
      return "client_ivr." + userName + "." + version;
    case ConnectionType_Channel:
      return "channel_ivr." + userName + "." + version;
    default:
      return std::string();
  }
}

// Divides the packet length by the length of one codec frame: 5 ms for G.722, 1 ms for PCM and
// WavPack, 20 ms for Speex. A 20 ms packet therefore holds 4, 20 or 1 frames. The division drops
// the remainder, so 30 ms of Speex gives 1.
uint16_t TrunkhostIvpManager::FramesPerPacket(int32_t codec, int32_t frameDurationMs)
{
  switch (codec) {
    case kCodecG722:
      return uint16_t(frameDurationMs / 5);
    case kCodecPcm:
    case kCodecWavPack:
      return uint16_t(frameDurationMs);
    case kCodecSpeex:
      return uint16_t(frameDurationMs / 20);
    default:
      return 0;
  }
}

int32_t TrunkhostIvpManager::PacketDuration(int32_t codec, int32_t frameDurationMs)
{
  // Unknown codecs are turned away before the cast to 16 bits below, which could otherwise make a
  // large number look like a known codec.
  if (codec != kCodecG722 && codec != kCodecPcm && codec != kCodecWavPack && codec != kCodecSpeex)
    return 0;
  return IVPConnection::FrameDuration(uint16_t(codec), FramesPerPacket(codec, frameDurationMs));
}

// Works out frame time, frame size and frames per packet for a codec and rate. False means the
// pair is not supported. The frame pointer may be null when the caller just wants that answer.
bool TrunkhostIvpManager::CodecFrame(int32_t codec, int32_t rate, int32_t frameDurationMs, TrunkhostCodecFrame* frame)
{
  TrunkhostCodecFrame result;
  const auto linearRate = [](int32_t r) { return r == 8000 || r == 16000 || r == 24000 || r == 32000 || r == 48000; };
  switch (codec) {
    case kCodecG722:
      if (rate != 16000)
        return false;
      // 80 samples at 16000 Hz are 5 ms, the frame length FramesPerPacket divides by. G.722 at 64
      // kbit/s needs 40 bytes for that time.
      result.frameTime = 80;
      result.frameSize = 40;
      result.framesPerPacket = FramesPerPacket(codec, frameDurationMs);
      break;
    case kCodecPcm:
    case kCodecWavPack:
      if (!linearRate(rate))
        return false;
      // One frame is 1 ms of 16-bit samples, hence two bytes for each: 48000 Hz gives a time of 48
      // and a size of 96. The accepted rates are all multiples of 1000, so nothing is lost in the
      // division.
      result.frameTime = uint16_t(rate / 1000);
      result.frameSize = uint16_t(2 * rate / 1000);
      result.framesPerPacket = FramesPerPacket(codec, frameDurationMs);
      break;
    case kCodecSpeex: {
      int32_t quality = 0;
      // In all three branches the frame time is 20 ms of samples, such as 160 at 8000 Hz or 640 at
      // 32000 Hz. The quality rises with the rate and serves to look up the frame size.
      if (rate == 8000) {
        result.frameTime = 160;
        quality = 5;
      } else if (rate == 16000) {
        result.frameTime = 320;
        quality = 8;
      } else if (rate == 32000) {
        result.frameTime = 640;
        quality = 10;
      } else {
        return false;
      }
      const int32_t size = GetSpeexFrameSize(quality, rate);
      // Tested before the cast, since a negative size would turn into a large positive one.
      if (size <= 0)
        return false;
      result.frameSize = uint16_t(size);
      result.framesPerPacket = FramesPerPacket(codec, frameDurationMs);
      break;
    }
    default:
      return false;
  }
  // Written on success alone; after a refusal the caller's structure is as it was.
  if (frame != nullptr)
    *frame = result;
  return true;
}

// Wraps PlaceCall so that a failure by exception is logged here and still reaches the caller.
// Refusals come back as 0, a placed call as 1.
int TrunkhostIvpManager::MakeCall(TrunkhostTask* task)
{
  try {
    return PlaceCall(task);
  } catch (FCThrowable& thrown) {
    FCBACKTRACE("TrunkhostIvpManager", "MakeCall");
    FCThrowableLogger::Instance().Log(thrown);
    // A bare throw passes on the same object, so its derived type survives.
    throw;
  } catch (...) {
    FCBACKTRACE("TrunkhostIvpManager", "MakeCall");
    FCThrowableHandler::Instance().HandleCurrentException("TrunkhostIvpManager::MakeCall");
    FCException unexpected(__FILE__, __LINE__, "MakeCall");
    unexpected << "Unexpected Exception";
    FCThrowableLogger::Instance().Log(unexpected);
    // Whatever was not an FCThrowable leaves as an FCException, so callers need no handler for
    // foreign types.
    throw unexpected;
  }
}

int TrunkhostIvpManager::PlaceCall(TrunkhostTask* task)
{
  if (task == nullptr)
    return 0;
  const int32_t taskId = task->GetTaskId();
  FCLOG(8, "MakeCall() taskID=" << taskId);
  // Lets a task through once: the status changes right below, so a second request for the same
  // set-up stops here.
  if (task->GetTaskStatus() != TaskStatus_ToDoCallSetup) {
    FCLOG(8, "TrunkhostIvpManager::MakeCall() ERROR task in wrong status");
    return 0;
  }
  // The refusals further down return 0 and leave this status in place. A caller that wants to try
  // again has to set TaskStatus_ToDoCallSetup first.
  task->SetTaskStatus(TaskStatus_SettingUpCall, kNoResult);
  if (!m_listening.load()) {
    FCLOG(2, "MakeCall() taskID=" << taskId << " refused: the IVP stack listens on no port");
    return 0;
  }

  const int32_t type = task->GetConnectionType();
  // Relies on the connection types being numbered without gaps from NoLogin to Channel. Past this
  // test Destination cannot fall into its default case.
  if (type < ConnectionType_NoLogin || type > ConnectionType_Channel) {
    FCLOG(4, "MakeCall() ILLEGAL connection type, type=" << type);
    return 0;
  }
  const TrunkhostConfig& config = TrunkhostConfig::Instance();
  IVPConnectionParameters parameters;
  parameters.userId = task->GetUserId();
  parameters.userName =
      Destination(type, task->GetUserName(), static_cast<const char*>(TrunkhostConfig::GetVersion('_')));
  parameters.remoteHost = task->GetMediaServerAddress();
  parameters.remotePort = task->GetMediaServerPort();
  // Any non-zero setting counts as on and is passed as exactly 1.
  parameters.encryption = config.GetEncryption() != 0 ? 1 : 0;
  FCLOG(16, "TrunkhostIvpManager::MakeCall() encryption " << (parameters.encryption != 0 ? "ENABLED" : "OFF"));
  parameters.protectionLevel = uint8_t(config.GetLossProtectionLevel());
  parameters.callingName = kCallingName;
  parameters.key = task->GetMediaKey();

  const int32_t codec = config.GetCodec();
  const int32_t rate = config.GetCodecSamplingRate();
  const int32_t duration = config.GetCodecFrameDuration();
  const CodecRow* row = FindCodecRow(codec);
  if (row == nullptr) {
    FCLOG(2, "MakeCall() FAILURE: cannot use specified coded UNKNOWN !!");
    return 0;
  }
  FCLOG(2, row->usedText);
  TrunkhostCodecFrame frame;
  if (!CodecFrame(codec, rate, duration, &frame)) {
    FCLOG(4, row->refusedRateText << rate);
    return 0;
  }
  parameters.format = uint16_t(codec);
  // Fits in 16 bits because CodecFrame has accepted the rate, and the highest it accepts is 48000.
  parameters.samplingRate = uint16_t(rate);
  // The order is size, time, frames per packet. PCM at 16000 Hz with 20 ms packets gives 32, 16
  // and 20.
  parameters.provisioning[0] = frame.frameSize;
  parameters.provisioning[1] = frame.frameTime;
  parameters.provisioning[2] = frame.framesPerPacket;
  FCLOG(8,
        "MakeCall() codecFamily=" << codec << " samplingRate=" << rate << " frameTime=" << frame.frameTime
                                  << " frameSize=" << frame.frameSize << " framesPerPacket=" << frame.framesPerPacket);

  // A task that is still listed must not be referenced again, because RemoveTask gives back one
  // reference whatever the number of calls placed.
  const bool listed = std::find(m_tasks.begin(), m_tasks.end(), task) != m_tasks.end();
  if (!listed) {
    // Fails for a task that is already being removed; putting it on the list would then leave a
    // pointer without a reference.
    if (!task->SafeReference()) {
      FCLOG(4, "MakeCall() taskID=" << taskId << " refused: the task is being removed");
      return 0;
    }
    m_tasks.push_back(task);
  }
  IVPConnection* connection = IVPManager::MakeCall(parameters, task->GetLocalCallNumber());
  if (connection == nullptr) {
    FCLOG(4, "MakeCall() taskID=" << taskId << " the call could not be placed");
    // Undoes the listing above. It comes last because the task may not outlive it, and the log
    // line uses the copied id.
    RemoveTask(task);
    return 0;
  }
  // This number is what ties the connection to its task: the callbacks carry a connection and look
  // the task up by it.
  task->SetConnectionToken(connection->GetCallNumber());
  return 1;
}

// A result of 1 means a hang-up was started; tokens and list entry then stay until
// DisconnectedCall clears them. A result of 0 means there was no call to end, and the clean-up has
// been done here.
int TrunkhostIvpManager::HangupCall(TrunkhostTask* task)
{
  if (task == nullptr)
    return 0;
  const int32_t status = task->GetTaskStatus();
  const uint64_t callToken = task->GetCallToken();
  const uint16_t connectionToken = task->GetConnectionToken();
  FCLOG(8,
        "HangupCall() taskID=" << task->GetTaskId() << ", status=" << StatusText(status) << " ivpToken=" << callToken);
  bool started = false;
  // The call token is set once the call is connected, so it comes first. The connection token
  // exists from the moment the call is placed.
  if (callToken != 0) {
    started = HangUpConnectionByKey(callToken);
  } else if (connectionToken != 0) {
    // Not answered yet: the call is known by its local call number only.
    IVPConnection* connection = FindConnectionByCallNumber(connectionToken);
    started = connection != nullptr && HangUpConnection(connection);
  }
  if (started)
    return 1;
  // No hang-up was started, so the tokens and the list entry are cleared on the spot. The task's
  // status is left alone.
  FCLOG(8, "HangupCall() taskID=" << task->GetTaskId() << " no call to hang up: tokens cleared");
  task->SetCallToken(0);
  task->SetConnectionToken(0);
  RemoveTask(task);
  return 0;
}

// ---- queued work ------------------------------------------------------------------

void TrunkhostIvpManager::RunOtherCallAction(TrunkhostTask* task)
{
  trunkhost::TrunkhostIvpDataEndpoint* endpoint = m_dataEndpoint.load();
  // Without an endpoint the queue is not touched, and its actions wait for a later run.
  if (task == nullptr || endpoint == nullptr)
    return;
  FCLOG(16, "RunOtherCallAction() taskID=" << task->GetTaskId());
  const uint16_t t = task->GetConnectionToken();
  // Drains the queue in one go until it returns null. Each action is deleted at the end of its
  // round, whether it was carried out or not.
  while (std::unique_ptr<TrunkhostTask::OtherCallAction> action = task->DequeueOtherCallAction()) {
    switch (action->type) {
      case TrunkhostTask::Cmd_RequestContacts:
        endpoint->GetContacts(t);
        break;
      case TrunkhostTask::Cmd_RequestConference:
        endpoint->RequestConfList(t);
        break;
      case TrunkhostTask::Cmd_RequestContactGroups:
        endpoint->GetContactGroups(t);
        break;
      case TrunkhostTask::Cmd_RequestChannels:
        endpoint->GetChannelContacts(t);
        break;
      case TrunkhostTask::Cmd_SelectPartition:
        endpoint->SelectPartition(t, uint32_t(action->value));
        break;
      case TrunkhostTask::Cmd_SelectRole:
        endpoint->SelectRole(t, uint32_t(action->value));
        break;
      case TrunkhostTask::Cmd_SetStatus:
        // The type number does not prove the class, so the extra fields are read after a
        // successful cast. An action of another class is logged and dropped; the same holds for
        // invitations and chat below.
        if (auto* status = dynamic_cast<TrunkhostTask::SetStatusAction*>(action.get()))
          endpoint->SetStatus(t, status->statusType, status->value, status->numInputs, status->numOutputs);
        else
          FCLOG(2, "RunOtherCallAction: Unrecognized Action");
        break;
      case TrunkhostTask::Cmd_SendInvite:
        if (auto* invite = dynamic_cast<TrunkhostTask::SendInviteAction*>(action.get()))
          endpoint->SendInvite(t, InviteCommandOf(invite->value), invite->sourceUser, invite->conferenceId,
                               invite->destination);
        else
          FCLOG(2, "RunOtherCallAction: Unrecognized Action");
        break;
      case TrunkhostTask::Cmd_SendChat:
        if (auto* chat = dynamic_cast<TrunkhostTask::SendChatAction*>(action.get()))
          endpoint->SendChatMsg(t, chat->cid, chat->userName, chat->message, chat->destination);
        else
          FCLOG(2, "RunOtherCallAction: Unrecognized Action");
        break;
      case TrunkhostTask::Cmd_SetICMode:
        endpoint->SetICMode(t, action->value);
        break;
      // An unknown type is consumed like the others, so it cannot block the actions queued behind
      // it.
      default:
        FCLOG(2, "RunOtherCallAction: Unrecognized Action");
        break;
    }
  }
}

void TrunkhostIvpManager::RunConferenceAction(TrunkhostTask* task)
{
  trunkhost::TrunkhostIvpDataEndpoint* endpoint = m_dataEndpoint.load();
  // As with the other queue, nothing is taken out while there is no endpoint, even though some
  // actions below need the presence alone.
  if (task == nullptr || endpoint == nullptr)
    return;
  const int32_t taskId = task->GetTaskId();
  FCLOG(16, "RunConferenceAction() taskID=" << taskId);
  const uint16_t t = task->GetConnectionToken();
  const uint64_t user = task->GetUserId();
  // May be null. Volume and mute are then skipped, but the action still counts as handled.
  CIVPPresence* presence = Presence();
  while (std::unique_ptr<TrunkhostTask::ConferenceAction> action = task->DequeueConferenceAction()) {
    const uint64_t conference = action->conferenceId;
    const int32_t value = action->value;
    switch (action->type) {
      case TrunkhostTask::CHANGE_STATUS:
        FCLOG(4, "RunConferenceAction() CHANGE_STATUS, dataToken=" << t);
        endpoint->SetConfUpdate(t, conference, value);
        break;
      case TrunkhostTask::SET_VOLUME:
        FCLOG(16, "RunConferenceAction(SET_VOLUME) taskID=" << taskId);
        // The clamp comes before the 16-bit cast: 70000 becomes 65535, where the cast alone would
        // give 4464, and -5 becomes 0.
        if (presence != nullptr)
          presence->SetParticipantConfVolume(user, conference, uint16_t(std::clamp(value, 0, 65535)));
        break;
      case TrunkhostTask::SET_MUTE:
        FCLOG(16, "RunConferenceAction(SET_MUTE) taskID=" << taskId);
        if (presence != nullptr) {
          // 1 mutes and every other value unmutes.
          if (value == 1)
            presence->MuteParticipantConf(user, conference);
          else
            presence->UnmuteParticipantConf(user, conference);
        }
        break;
      case TrunkhostTask::SET_CALL:
        FCLOG(16, "RunConferenceAction(SET_CALL) taskID=" << taskId);
        // 1 sets the conference call and any other value takes it back.
        RequestConferenceCall(user, conference, value == 1);
        break;
      case TrunkhostTask::SET_RMK:
        FCLOG(16, "RunConferenceAction(SET_RMK) taskID=" << taskId);
        RMKConferenceParticipants(user, conference);
        break;
      case TrunkhostTask::GET_CONFS:
        FCLOG(16, "RunConferenceAction(GET_CONFS) taskID=" << taskId);
        endpoint->RequestConfList(t);
        break;
      default:
        FCLOG(16,
              "RunConferenceAction() taskID=" << taskId << " action=" << action->type << " value=" << value
                                              << " Conference Action NOT supported !!");
        break;
    }
    // Each action taken from the queue, supported or not, is handed to the task here. The pointer
    // is empty afterwards, so this has to stay the last use of it.
    task->RememberConferenceAction(std::move(action));
  }
}

void TrunkhostIvpManager::UpdateOnlineStatus(TrunkhostTask* task)
{
  trunkhost::TrunkhostIvpDataEndpoint* endpoint = m_dataEndpoint.load();
  if (task == nullptr || endpoint == nullptr)
    return;
  int inputs = 0;
  int outputs = 0;
  // The list is a copy owned here and freed on return. Null counts as no routes, which reports 0
  // inputs and 0 outputs.
  std::unique_ptr<TrunkhostAudioRouteList> routes(task->CopyCurrentAudioRoutes());
  if (routes != nullptr) {
    for (int i = 0; i < routes->GetSize(); ++i) {
      const TrunkhostAudioRoute* route = routes->GetAt(i);
      if (route == nullptr)
        continue;
      // Playback routes count as outputs and the rest as inputs, so two playback routes and one
      // other give 2 outputs and 1 input.
      if (route->isPlayback)
        ++outputs;
      else
        ++inputs;
    }
  }
  FCLOG(8, "UpdateOnlineStatus() taskId=" << task->GetTaskId() << " inputs=" << inputs << " Outputs=" << outputs);
  const int32_t type = task->GetConnectionType();
  // The connection type is sent as the status type below, so a value out of range must not get
  // that far.
  if (type < ConnectionType_NoLogin || type > ConnectionType_Channel) {
    FCLOG(4, "UpdateOnlineStatus() ILLEGAL connection type, type=" << type);
    return;
  }
  endpoint->SetStatus(task->GetConnectionToken(), type, kClientStatusAvailable, inputs, outputs);
}

void TrunkhostIvpManager::RefreshConnectionStatistics(bool reset)
{
  FCLOG(32, "RefreshConnectionStatistics() nbrTasks=" << m_tasks.size());
  for (TrunkhostTask* task : m_tasks) {
    // A call in progress has its call token, which the lookup below depends on; ConnectedCall sets
    // the token before this status.
    if (task->GetTaskStatus() != TaskStatus_CallInProgress)
      continue;
    ivpmedia_statistics record{};
    bool found = false;
    bool read = false;
    // The connection is used inside the lambda alone; what leaves it is the filled record and two
    // flags. Both start as false, so a lookup that yields no connection reads as not found.
    WithConnection(task->GetCallToken(), [&](IVPConnection* connection) {
      found = connection != nullptr;
      read = found && connection->GetMediaStatistics(&record, reset);
    });
    if (!found) {
      FCLOG(8, "RefreshConnectionStatistics() taskId=" << task->GetTaskId() << " connection is NULL !!");
      continue;
    }
    // If the statistics could not be read, the task keeps its former figures and is not given the
    // zeroed record.
    if (read)
      task->UpdateStatistics(record.elapsed_ms, record.received, record.sent, record.late, record.too_late, record.lost,
                             record.rebuilt, record.dropped, record.avg_jitter_ms, record.max_jitter_ms,
                             record.avg_buffer_ms, record.max_buffer_ms, record.ran_empty);
  }
}

PSafePtr<trunkhost::IvpDataConnection> TrunkhostIvpManager::GetDataConnectionWithLock(uint16_t token)
{
  trunkhost::TrunkhostIvpDataEndpoint* endpoint = m_dataEndpoint.load();
  // The empty pointer stands for no connection, so callers have to test the result before using
  // it.
  if (endpoint == nullptr)
    return PSafePtr<trunkhost::IvpDataConnection>();
  // PSafeReference keeps the object from being deleted while the result is held, but takes no read
  // or write lock on it. Callers that need its state to stand still must lock it themselves.
  return PSafePtrCast<trunkhost::IvpDataConnection>(endpoint->GetConnectionWithLock(token, PSafeReference));
}

// ---- call callbacks -----------------------------------------------------------------

int TrunkhostIvpManager::OnAnswerCall(IVPConnection*)
{
  // Every connection gets the same answer, whoever is calling.
  FCLOG(8, "TrunkhostIvpManager::OnAnswerCall() return \"AnswerCallNow\"");
  return 0;
}

// Runs ConnectedCall so that what it throws does not travel up into the stack that made the
// callback. The call is hung up instead, as its task may be half updated.
void TrunkhostIvpManager::OnConnected(IVPConnection* connection)
{
  if (connection == nullptr)
    return;
  try {
    ConnectedCall(connection);
  } catch (FCThrowable& thrown) {
    FCLOG(2, "TrunkhostIvpManager::OnConnected() a throwable was raised; the call is hung up");
    FCThrowableLogger::Instance().Log(thrown);
    HangUpConnection(connection);
  } catch (...) {
    FCLOG(2, "TrunkhostIvpManager::OnConnected() an exception was raised; the call is hung up");
    FCThrowableHandler::Instance().HandleCurrentException("TrunkhostIvpManager::OnConnected");
    HangUpConnection(connection);
  }
  // Reached after a failure as well, so the base class hears of the connection in both cases.
  IVPManager::OnConnected(connection);
}

// Gives a connected call to the task that asked for it, or hangs it up when no task is waiting for
// it.
void TrunkhostIvpManager::ConnectedCall(IVPConnection* connection)
{
  FCLOG(8, "TrunkhostIvpManager::OnConnected() - [" << *connection << "]");
  const uint16_t token = connection->GetCallNumber();
  trunkhost::TrunkhostIvpDataEndpoint* endpoint = m_dataEndpoint.load();
  if (endpoint != nullptr)
    endpoint->OnEstablished(connection);
  TrunkhostTask* task = FindTaskByConnectionToken(token);
  if (endpoint != nullptr) {
    const TrunkhostConfig& config = TrunkhostConfig::Instance();
    // Both times belong to this one call and are taken from the configuration anew at each
    // connect.
    endpoint->SetNetworkTimeout(token, config.GetNetworkTimeout());
    endpoint->SetKeepAliveTime(token, config.GetKeepAliveTime());
  }
  // Only the call being set up is adopted: a task that is being cleared,
  // that has given the call up, or that has none does not get it.
  const int32_t status = task != nullptr ? task->GetTaskStatus() : -1;
  if (task != nullptr && status == TaskStatus_SettingUpCall) {
    // Read before the status changes, so the test below judges the request that was there during
    // set-up and not one made later.
    const int32_t lifeCycle = task->GetLifeCycle();
    // The token comes before the status: RefreshConnectionStatistics picks tasks by
    // TaskStatus_CallInProgress and at once looks up their call token.
    task->SetCallToken(connection->GetRemoteAddressKey());
    task->SetTaskStatus(TaskStatus_CallInProgress, kNoResult);
    // A reconnect under way is done now; a request that arrived during the
    // set-up (clear, reconnect) stays for the next step.
    if (lifeCycle == LifeCycleActionStatus_Reconnecting)
      task->ClearLifeCycleFrom(lifeCycle);
    return;
  }
  // Covers a task that was found in another status. With no task at all, just the line after it is
  // logged.
  if (task != nullptr)
    FCLOG(4,
          "TrunkhostIvpManager::OnEstablished() ERROR "
              << "- task does not exist - CLEAR call taskid=" << task->GetTaskId() << " TaskStatus= " << status
              << " TaskLifeCycle= " << task->GetLifeCycle());
  FCLOG(8, "TrunkhostIvpManager::OnEstablished() Force Disconnecting the IVPConnection");
  // Without this the connection would stay up with no task in charge of it.
  HangUpConnection(connection);
}

void TrunkhostIvpManager::OnDisconnected(IVPConnection* connection)
{
  if (connection == nullptr)
    return;
  try {
    DisconnectedCall(connection);
  } catch (FCThrowable& thrown) {
    FCLOG(2, "TrunkhostIvpManager::OnDisconnected() a throwable was raised");
    FCThrowableLogger::Instance().Log(thrown);
  } catch (...) {
    FCLOG(2, "TrunkhostIvpManager::OnDisconnected() an exception was raised");
    FCThrowableHandler::Instance().HandleCurrentException("TrunkhostIvpManager::OnDisconnected");
  }
  // Comes after the task has been cleaned up, and also runs when that clean-up threw.
  IVPManager::OnDisconnected(connection);
}

void TrunkhostIvpManager::DisconnectedCall(IVPConnection* connection)
{
  FCLOG(8, "TrunkhostIvpManager::OnDisconnected() - [" << *connection << "]");
  // Done before the task lookup, so the endpoint also lets go of calls that no task owns.
  if (trunkhost::TrunkhostIvpDataEndpoint* endpoint = m_dataEndpoint.load())
    endpoint->OnReleased(connection);
  TrunkhostTask* task = FindTaskByConnectionToken(connection->GetCallNumber());
  if (task == nullptr) {
    FCLOG(4, "OnDisconnected() connection UNKNOWN, [" << *connection << "]");
    return;
  }
  // The id and the server address are copied because both are used after RemoveTask, when the task
  // may be gone.
  const int32_t taskId = task->GetTaskId();
  const std::string mediaServer = task->GetMediaServerAddress();
  // Said before the status changes, so whoever sees the connection leave its
  // call finds the line.
  const bool wasUp = connection->WasConnected();
  const std::string& reason = connection->GetEndReason();
  // NoteCallEnd decides whether this end gets a line in the log. Names and reason are escaped,
  // which keeps control characters out of it.
  if (task->NoteCallEnd(reason, wasUp))
    FCLOG(2,
          "Connection " << taskId << " ("
                        << (task->GetConnectionType() == ConnectionType_Channel ? "channel " : "user ")
                        << task->GetUserId() << ", '" << FCEscapeControls(task->GetUserName()) << "'): the call to "
                        << FCEscapeControls(mediaServer) << ":" << task->GetMediaServerPort()
                        << (wasUp ? " ended: " : " ended before it was up: ") << FCEscapeControls(reason));
  // Tokens and data channel flag are reset before the status becomes TaskStatus_CallCleared, so
  // code that acts on that status does not find the old call's values.
  task->SetCallToken(0);
  task->SetConnectionToken(0);
  task->SetDataChannelReady(false);
  task->SetTaskStatus(TaskStatus_CallCleared, kNoResult);
  // The task must not be used beyond this point.
  RemoveTask(task);
  PostConnectionEvent(taskId, TrunkhostEventCode::Disconnected);
  // The base class has not yet been told of this end; that happens after this method returns.
  if (GetConnectionCount() == 1) {
    FCLOG(8, "OnDisconnected():Setting Server Offline in Presence");
    if (CIVPPresence* presence = Presence())
      presence->ServerOffline(PString(mediaServer.c_str()));
  }
}

// Passes a notification on as an event for the task's id. A connection without a task is ignored,
// and an exception is logged without ending the call, unlike in OnConnected.
void TrunkhostIvpManager::OnFirstNotification(IVPConnection* connection, int flag)
{
  try {
    if (connection == nullptr)
      return;
    if (TrunkhostTask* task = FindTaskByConnectionToken(connection->GetCallNumber()))
      PostConnectionEvent(task->GetTaskId(), TrunkhostEventCode::ProcessorNotification6, flag);
  } catch (...) {
    FCLOG(2, "TrunkhostIvpManager::OnFirstNotification() an exception was raised");
    FCThrowableHandler::Instance().HandleCurrentException("TrunkhostIvpManager::OnFirstNotification");
  }
}

// Works like OnFirstNotification but posts a different event code.
void TrunkhostIvpManager::OnSecondNotification(IVPConnection* connection, int flag)
{
  try {
    if (connection == nullptr)
      return;
    if (TrunkhostTask* task = FindTaskByConnectionToken(connection->GetCallNumber()))
      PostConnectionEvent(task->GetTaskId(), TrunkhostEventCode::ProcessorNotification7, flag);
  } catch (...) {
    FCLOG(2, "TrunkhostIvpManager::OnSecondNotification() an exception was raised");
    FCThrowableHandler::Instance().HandleCurrentException("TrunkhostIvpManager::OnSecondNotification");
  }
}

// ---- presence and client events ---------------------------------------------------------

CIVPPresence* TrunkhostIvpManager::Presence()
{
  return CIVPPresence::Instance();
}

CTrunkhostPresence* TrunkhostIvpManager::HostPresence()
{
  // Gives null both when there is no presence and when it is of another class. The methods below
  // that use it then do nothing and report nothing.
  return dynamic_cast<CTrunkhostPresence*>(Presence());
}

void TrunkhostIvpManager::RequestConferenceCall(uint64_t userId, uint64_t conferenceId, bool set)
{
  if (CTrunkhostPresence* presence = HostPresence())
    presence->RequestConferenceCall(userId, conferenceId, set ? 1 : 0);
}

void TrunkhostIvpManager::RMKConferenceParticipants(uint64_t userId, uint64_t conferenceId)
{
  if (CTrunkhostPresence* presence = HostPresence())
    presence->RMKConferenceParticipants(userId, conferenceId);
}

void TrunkhostIvpManager::SetParticipantDataToken(uint64_t userId, uint16_t token)
{
  if (CTrunkhostPresence* presence = HostPresence())
    presence->SetParticipantDataToken(userId, token);
}

void TrunkhostIvpManager::DeliverUnknownMessage(uint64_t userId, const CKxMessage& message)
{
  if (CTrunkhostPresence* presence = HostPresence()) {
    // The presence gets a local copy, so the caller's message stays unchanged. The copy ends with
    // this block, and its address must not be kept.
    CKxMessage copy(message);
    presence->DeliverUnknownMessage(userId, copy);
  }
}

void TrunkhostIvpManager::HandOverClientEvent(TrunkhostCommandIF* commandInterface, TrunkhostEvent* event)
{
  // The command interface must not be null. The event pointer is passed on as it came and is not
  // deleted here.
  commandInterface->OnEvent(event);
}
