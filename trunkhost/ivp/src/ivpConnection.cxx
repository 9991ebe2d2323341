/*
 * Ties one call's processor to its media state and to its manager. The constructor hooks the
 * processor's callbacks to small functions that forward to the virtual methods, then lists the
 * call. When the processor reports the call up, OnConnected has Initialize build the audio action
 * and configures the media from the values the processor holds; when it reports the end, the
 * manager deletes the object. Until the audio action is stored, incoming media is released and
 * gain, volume and pause requests are dropped, while the echo setting is kept and handed over
 * later.
 */
#include <trunkhost/ivp/ivpConnection.h>

#include <trunkhost/ivp/ivpAudioProcessorAction.h>
#include <trunkhost/ivp/ivpManager.h>

#include "ivpLocations.h"

#include <trunkhost/ivpmedia/ivpMediaAudioDriver.h>
#include <trunkhost/ivpmedia/ivpMediaAudioDriverManager.h>
#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include <trunkhost/ivpCallTable.h>
#include <trunkhost/ivpProcessor.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>

#include <ptlib/tsamutex.h>

namespace {

// The context of these callbacks is the connection itself, so ClearCallbacks has to remove them
// before the object is gone.
int ConnectedCallback(ivp_processor*, void* context, void*)
{
  static_cast<IVPConnection*>(context)->OnConnected();
  return 0;
}
int DisconnectedCallback(ivp_processor* p, void* context, void*)
{
  auto* connection = static_cast<IVPConnection*>(context);
  // The reason is fetched and noted first, because OnDisconnected ends with the connection deleted
  // and a manager's handler may want to read it.
  connection->NoteEndReason(ivp_processor_get_end_reason(p));
  connection->OnDisconnected();
  return 0;
}
// A data frame stays with the caller, whereas the frame in MediaCallback changes hands and must be
// passed on or released by OnReceiveMedia.
int DataCallback(ivp_processor*, void* context, void* frame)
{
  static_cast<IVPConnection*>(context)->OnReceiveData(static_cast<ivp_frame*>(frame));
  return 0;
}
int MediaCallback(ivp_processor*, void* context, void* frame)
{
  static_cast<IVPConnection*>(context)->OnReceiveMedia(static_cast<ivp_frame*>(frame));
  return 0;
}
int FirstNotificationCallback(ivp_processor*, void* context, void* value)
{
  // The flag is the inverse of the value pointed to: 0 gives 1, and 5 gives 0. A null pointer also
  // gives 0.
  const int flag = value != nullptr && *static_cast<int*>(value) == 0 ? 1 : 0;
  static_cast<IVPConnection*>(context)->OnFirstNotification(flag);
  return 0;
}
int SecondNotificationCallback(ivp_processor*, void* context, void* value)
{
  // Inverted as in FirstNotificationCallback: only a pointer to 0 gives 1.
  const int flag = value != nullptr && *static_cast<int*>(value) == 0 ? 1 : 0;
  static_cast<IVPConnection*>(context)->OnSecondNotification(flag);
  return 0;
}

const char* OnOff(int32_t flag)
{
  return flag != 0 ? "ON" : "OFF";
}

}  // namespace

// Used by OnConnected for both directions. For example, family 0x20 with 4 frames per packet gives
// 5 * 4 = 20 ms, family 0x40 needs 20 frames for the same 20 ms, and family 0x200 needs just 1.
int32_t IVPConnection::FrameDuration(uint16_t family, uint16_t framesPerPacket)
{
  switch (family) {
    case 0x20:
      return 5 * framesPerPacket;
    case 0x40:
    case 0x100:
      return framesPerPacket;
    case 0x200:
      return 20 * framesPerPacket;
    default:
      FCLOG(2, "IVPConnection::OnConnected: Codec Family Not Supported: " << family);
      return 0;
  }
}

int32_t IVPConnection::AudioRate(int32_t driverRate)
{
  return driverRate > 0 ? driverRate : kIvpMediaFallbackSamplingRate;
}

IVPConnection::IVPConnection(IVPManager* manager, IVPProcessorAction* action)
    : m_manager(manager), m_processorAction(action)
{
  if (ivp_processor* p = GetProcessor()) {
    // Kept as a copy so that HangUp, on any thread, need not reach into the processor.
    m_callno = ivp_processor_get_callno(p);
    m_hangUpKey = ivp_processor_get_remote_key(p);
    ivp_processor_set_callback(p, IVP_CALLBACK_CONNECTED, {&ConnectedCallback, this});
    ivp_processor_set_callback(p, IVP_CALLBACK_DISCONNECTED, {&DisconnectedCallback, this});
    ivp_processor_set_callback(p, IVP_CALLBACK_DATA, {&DataCallback, this});
    ivp_processor_set_callback(p, IVP_CALLBACK_MEDIA, {&MediaCallback, this});
    ivp_processor_set_callback(p, IVP_CALLBACK_FIRST_NOTIFICATION, {&FirstNotificationCallback, this});
    ivp_processor_set_callback(p, IVP_CALLBACK_SECOND_NOTIFICATION, {&SecondNotificationCallback, this});
  }
  // Listing comes last: from then on other threads can find the connection and hang it up, which
  // reads the call number and key set above.
  if (m_manager != nullptr)
    m_manager->AddConnection(this);
}

IVPConnection::~IVPConnection()
{
  FCLOG(4, "IVPConnection::~IVPConnection()");
  // Only a call the manager accepted is deregistered: the manager knows no
  // other (and a token alone may collide with another call's).
  IVPMediaAudioDriverManager* manager = GetAudioDriverManager();
  // m_registered becomes true only in Initialize, which goes on to store the action, so the
  // pointer is not null here. This call only begins the deregistration; the action's Run finishes
  // it, so it has to come before InitiateDestruction wakes the action.
  if (manager != nullptr && m_registered && !manager->InitDeregisterIvpConnection(m_audioAction.load()->GetCallToken()))
    FCLOG(4, "Dtor() Failed to DEregister connection from AudioDriverManager !!");
  // The processor belongs to its own action and can outlive this object; without this it could
  // call into freed memory.
  ClearCallbacks();
  // The audio action is not deleted here: it may still have to wait for the driver manager, and it
  // ends itself on the scheduler.
  if (m_audioAction != nullptr)
    m_audioAction.load()->InitiateDestruction();
}

void IVPConnection::ClearCallbacks()
{
  ivp_processor* p = GetProcessor();
  if (p == nullptr)
    return;
  // Relies on the callback numbers running without a gap from IVP_CALLBACK_CONNECTED to
  // IVP_CALLBACK_SECOND_NOTIFICATION; a callback added outside that range would not be cleared.
  for (int which = IVP_CALLBACK_CONNECTED; which <= IVP_CALLBACK_SECOND_NOTIFICATION; ++which)
    ivp_processor_set_callback(p, which, {nullptr, nullptr});
}

PObject::Comparison IVPConnection::Compare(const PObject& other) const
{
  const IVPConnection* that = dynamic_cast<const IVPConnection*>(&other);
  // Connections are ordered by local call number; any other kind of object is left to the base
  // class.
  if (that == nullptr)
    return PObject::Compare(other);
  const uint16_t a = GetCallNumber(), b = that->GetCallNumber();
  return a < b ? LessThan : a > b ? GreaterThan : EqualTo;
}

void IVPConnection::PrintOn(std::ostream& strm) const
{
  // The name is escaped so that control characters in it cannot garble the log.
  strm << "con:" << FCEscapeControls(GetUserName().View()) << "  [" << GetCallNumber() << "]";
}

ivp_processor* IVPConnection::GetProcessor() const
{
  return m_processorAction != nullptr ? m_processorAction->GetProcessor() : nullptr;
}

IVPAudioProcessorAction* IVPConnection::CreateAudioProcessor(uint8_t ownDriver)
{
  // The action registers itself with the scheduler in its constructor and later ends there, so
  // callers must not delete it.
  return new IVPAudioProcessorAction(this, ownDriver);
}

bool IVPConnection::Connecting(const IVPConnectionParameters& parameters)
{
  ivp_processor* p = GetProcessor();
  if (p == nullptr)
    return false;
  // The text fields only borrow the strings of parameters, so those must stay alive and unchanged
  // until the contact call below returns.
  ivp_call_parameters call{};
  call.user_id = parameters.userId;
  call.user_name = parameters.userName.c_str();
  call.remote_host = parameters.remoteHost.c_str();
  call.port = parameters.remotePort;
  call.encryption = parameters.encryption;
  call.key = parameters.key.c_str();
  call.protection_level = parameters.protectionLevel;
  call.calling_name = parameters.callingName.c_str();
  call.format = parameters.format;
  call.sampling_rate = parameters.samplingRate;
  for (int i = 0; i < 3; ++i)
    call.provisioning[i] = parameters.provisioning[i];
  // The key is secret and therefore missing from this line.
  FCLOG(8,
        "IVPConnection::Connecting to " << FCEscapeControls(parameters.userName) << "@"
                                        << FCEscapeControls(parameters.remoteHost) << ":" << parameters.remotePort);
  return ivp_processor_contact_remote_node(p, &call);
}

void IVPConnection::HangUp()
{
  // The new action registers itself with the scheduler, so no pointer is kept. Both values are
  // copies held in this object, and the call number finds the call while the key is still 0.
  new HangupAction(m_hangUpKey.load(), m_callno);
}

bool IVPConnection::Initialize()
{
  // These defaults are written again on each call, even when the audio action already exists.
  // OnConnected calls Initialize and reads them afterwards, so an override that wants other values
  // must set them after calling this base method.
  m_jbMinimum = 0;
  m_jbExpected = 20;
  m_jbMaximum = 80;
  m_jbReduceWaitingPeriod = 300;
  m_jbReduceByAutoDelete = 1;
  m_silenceSuppress = 0;
  m_silenceAdaptivePeriod = 800;
  m_silenceSignalDeadband = 10;
  m_silenceDeadband = 400;
  m_voiceActivityDetect = 0;
  m_autoGainControl = 0;
  m_noiseFilter = 0;
  m_silenceDetect = 0;
  if (m_audioAction != nullptr)
    return true;  // set up once
  // A driver manager decides the action's mode: with one the action gets no driver of its own (0),
  // without one it creates its own (1).
  IVPMediaAudioDriverManager* manager = GetAudioDriverManager();
  // Published once complete: other threads (the immediate media
  // operations) read it while the connection is listed.
  IVPAudioProcessorAction* action = CreateAudioProcessor(manager != nullptr ? 0 : 1);
  action->Initialize();
  // Needs the media state that action->Initialize has just created.
  ivpmedia_attach_call(action->GetAudioProcessor(), GetProcessor());
  if (manager != nullptr) {
    // The key given here must equal the token the action took in its Initialize, since
    // deregistration later uses that token. Both are read from the processor within this one call.
    m_registered = manager->RegisterIvpConnection(GetRemoteAddressKey(), action->GetAudioProcessor(), 0, 0);
    // Tells the action's Run whether there is a deregistration to wait for at the end.
    action->SetRegistered(m_registered);
    if (!m_registered)
      FCLOG(4, "Initialize() Failed to register connection with AudioDriverManager !!");
  }
  m_audioAction.store(action);
  // The action is stored before the lock is taken, so no echo setting is lost. A thread that set 1
  // earlier and found no action left it in m_echoCancel, and it is handed over here; a thread that
  // gets the lock later sees the action and sets it directly.
  TsaLockGuard hold(m_echoLock);
  action->SetEchoCancel(m_echoCancel);
  return true;
}

void IVPConnection::NoteEndReason(const char* reason)
{
  // A null or empty reason becomes "ended", so an ended call always has a text and an empty one
  // keeps meaning that the call still runs.
  m_endReason = reason != nullptr && reason[0] != '\0' ? reason : "ended";
}

bool IVPConnection::OnNetworkTimeout()
{
  FCLOG(8, "IVPConnection::OnNetworkTimeout");
  ivp_processor* p = GetProcessor();
  // The text is the cause handed to the engine for this hang-up; false means there was no
  // processor or the engine refused.
  return p != nullptr && ivp_processor_hangup(p, "Network Timeout", 21);
}

void IVPConnection::OnConnected()
{
  // Guards against a repeated report, which would configure the media again and announce the call
  // to the manager twice.
  if (m_onConnectedDone)
    return;
  m_onConnectedDone = true;
  m_state = Connected;
  m_hangUpKey = GetRemoteAddressKey();
  // Has to run before the media state is fetched below, because it creates that state.
  Initialize();
  ivp_processor* p = GetProcessor();
  ivpmedia_direct_ap* ap = m_audioAction != nullptr ? m_audioAction.load()->GetAudioProcessor() : nullptr;
  if (p == nullptr || ap == nullptr)
    return;
  ivpmedia_set_tx_addressing(ap, ivp_processor_get_remote_ip(p), ivp_processor_get_remote_port(p),
                             ivp_processor_get_callno(p), uint64_t(ivp_processor_get_user_id(p)));
  const int32_t level = ivp_processor_get_protection_level(p);
  // The last argument grows with the level: level 0 gives (0 + 3) * 2 = 6 and level 2 gives (6 +
  // 3) * 2 = 18. A failure is logged only for a level above 0, and the call goes on either way.
  const int32_t recovery = ivpmedia_config_recovery(ap, level, (3 * level + 3) * 2);
  if (level > 0 && recovery < 0)
    FCLOG(4, "IVPConnection::OnConnected: recovery set up FAILED !! result=" << recovery);

  // The call's network rate is offered first to the action's own driver, or else to the driver
  // manager, and the answer becomes the audio side's rate.
  const int32_t networkRate = ivp_processor_get_sampling_rate(p);
  int32_t audioRate = 0;
  if (IVPMediaAudioDriver* driver = m_audioAction.load()->GetAudioDriver())
    audioRate = driver->GetSamplingRate(networkRate);
  else if (IVPMediaAudioDriverManager* manager = GetAudioDriverManager())
    audioRate = manager->GetDriverSamplingRate(networkRate);
  // Tests the raw answer, so it must stay ahead of AudioRate, which replaces 0 or less by the
  // fallback.
  if (audioRate <= 0)
    FCLOG(8, "IVPConnection::OnConnected: no default in driver, setting to " << kIvpMediaFallbackSamplingRate << " Hz");
  audioRate = AudioRate(audioRate);
  const uint16_t family = ivp_processor_get_format(p);
  const int32_t duration = FrameDuration(family, ivp_processor_get_provisioning3(p));
  // The two directions share duration, rates and family, but the jitter buffer settings go only
  // with the first call; the second passes zeros.
  config_audio_processing(ap, true, duration, audioRate, networkRate, family, 0, m_jbMinimum, m_jbExpected, m_jbMaximum,
                          m_jbReduceWaitingPeriod, m_jbReduceByAutoDelete, 0);
  config_audio_processing(ap, false, duration, audioRate, networkRate, family, 0, 0, 0, 0, 0, 0, 0);
  // Both flags are 0 after the base Initialize, so this step is skipped unless an override has set
  // one of them.
  if (m_silenceSuppress != 0 || m_silenceDetect != 0)
    ivpmedia_config_silence_suppression(ap, m_silenceAdaptivePeriod, m_silenceSignalDeadband, m_silenceDeadband,
                                        m_silenceSuppress == 0 ? 1 : 0, 1);
  ivpmedia_config_nf(ap, duration, networkRate, m_noiseFilter != 0, m_voiceActivityDetect != 0, m_autoGainControl != 0);
  FCLOG(8,
        "OnConnected() " << *this << ", audioSamplingRate: " << audioRate << ", codecFamily: " << family
                         << ", networkSamplingRate: " << networkRate << ", frameDuration: " << duration
                         << ", silenceDetect: " << OnOff(m_silenceDetect) << ", silenceSuppress: "
                         << OnOff(m_silenceSuppress) << ", noiseFilter: " << OnOff(m_noiseFilter)
                         << ", voiceActivityDetect: " << OnOff(m_voiceActivityDetect)
                         << ", autoGainControl: " << OnOff(m_autoGainControl) << ", protectionLevel: " << level
                         << ", jitterBuffer min-exp-max: " << m_jbMinimum << "-" << m_jbExpected << "-" << m_jbMaximum
                         << ", jitterBufferReduceWaitingPeriod: " << m_jbReduceWaitingPeriod
                         << ", isJitterBufferReduceByAutoDelete: " << m_jbReduceByAutoDelete);
  // The manager hears of the call last, so its handler finds the media configured.
  if (m_manager != nullptr)
    m_manager->OnConnected(this);
}

void IVPConnection::OnDisconnected()
{
  FCLOG(8, "IVPConnection::OnDisconnected");
  // The state is set before the manager is told, and nothing may use the object after that call.
  m_state = Disconnected;
  if (m_manager != nullptr)
    m_manager->OnDisconnected(this);  // deletes this connection
}

void IVPConnection::OnReceiveData(ivp_frame* frame)
{
  if (m_dataProcessor != nullptr) {
    m_dataProcessor->OnReceiveData(frame);
    return;
  }
  FCLOG(4,
        "Received message on con " << FCEscapeControls(GetUserName().View()) << " [" << GetCallNumber()
                                   << "] while data processor not setup");
}

void IVPConnection::OnReceiveMedia(ivp_frame* frame)
{
  // The frame is owned here, so it goes either to the media state or back to the allocator. Media
  // that arrives before the audio action is stored takes the second way.
  if (m_audioAction != nullptr && m_audioAction.load()->GetAudioProcessor() != nullptr)
    ivpmedia_receive_frame(m_audioAction.load()->GetAudioProcessor(), frame);
  else
    destroy_ivp_frame(frame, IVP_RELEASE_NO_MEDIA);
}

void IVPConnection::OnFirstNotification(int flag)
{
  if (m_manager != nullptr)
    m_manager->OnFirstNotification(this, flag);
}

void IVPConnection::OnSecondNotification(int flag)
{
  if (m_manager != nullptr)
    m_manager->OnSecondNotification(this, flag);
}

bool IVPConnection::AnswerCall(int defer)
{
  ivp_processor* p = GetProcessor();
  if (p == nullptr)
    return false;
  // The engine's answer is not examined: true means only that there was a processor to ask.
  ivp_processor_answer(p, defer);
  return true;
}

bool IVPConnection::QueryPair(int32_t, int32_t, int32_t* result)
{
  if (result != nullptr)
    *result = 0;
  return true;
}

bool IVPConnection::SendData(const uint8_t* data, int32_t length, int32_t* sent)
{
  // Cleared first, so each failing path below leaves 0 in it.
  if (sent != nullptr)
    *sent = 0;
  // An oversized message is refused whole, not cut or split; the caller has to divide it.
  if (length > IVP_MAX_DATA_PAYLOAD) {
    FCLOG(2,
          "IVPConnection::SendData: " << length << " bytes exceed the data frame limit of " << IVP_MAX_DATA_PAYLOAD
                                      << "; nothing sent");
    return false;
  }
  ivp_processor* p = GetProcessor();
  // A missing processor counts as -1 and so takes the same path as a refusal by the engine.
  const int result = p != nullptr ? ivp_processor_send_data(p, data, length) : -1;
  if (result < 0)
    return false;
  if (sent != nullptr)
    *sent = result;
  return true;
}

int32_t IVPConnection::ReadAudio(ivp_frame* frame, int32_t size)
{
  ivpmedia_direct_ap* ap = m_audioAction != nullptr ? m_audioAction.load()->GetAudioProcessor() : nullptr;
  // The size limit leaves room for the mini header in front of the audio. Only the data area is
  // filled: data_offset and length are not set here, so the caller must see to them.
  if (frame == nullptr || ap == nullptr || size < 0 || size > IVP_FRAME_CAPACITY - IVP_MINI_HEADER_SIZE)
    return -1;
  return ivpmedia_read_mixed_audio(ap, frame->data + IVP_MINI_HEADER_SIZE, size);
}

int32_t IVPConnection::WriteAudio(ivp_frame* frame)
{
  ivpmedia_direct_ap* ap = m_audioAction != nullptr ? m_audioAction.load()->GetAudioProcessor() : nullptr;
  // The caller gives the frame up in this case too: it is released here and -100 is returned.
  if (ap == nullptr) {
    if (frame != nullptr)
      destroy_ivp_frame(frame, IVP_RELEASE_NO_MEDIA);
    return -100;
  }
  return ivpmedia_send_audio(ap, frame);
}

void IVPConnection::SetDataProcessor(IVPDataProcessor* processor)
{
  // The processor is not owned and is not deleted by the connection. This method speaks only to
  // the new one; ClearDataProcessor is the way to detach, as it also tells the old one.
  m_dataProcessor = processor;
  if (processor != nullptr)
    processor->SetConnection(this);
}

void IVPConnection::ClearDataProcessor()
{
  if (m_dataProcessor != nullptr)
    m_dataProcessor->SetConnection(nullptr);
  m_dataProcessor = nullptr;
}

bool IVPConnection::GetMediaStatistics(ivpmedia_statistics* record, bool reset)
{
  ivpmedia_direct_ap* ap = m_audioAction != nullptr ? m_audioAction.load()->GetAudioProcessor() : nullptr;
  return ap != nullptr && ivpmedia_get_statistics(ap, record, reset) == 0;
}

bool IVPConnection::SetLoopBackMode(int32_t mode)
{
  // Only stored: the audio action's Run reads it on its next pass. Values other than 1, 2 and 3
  // are accepted and mean normal audio.
  m_loopBackMode = mode;
  return true;
}

void IVPConnection::PauseMedia(int32_t direction)
{
  // A pause asked for before the audio action exists is dropped, not remembered, so it has to be
  // repeated once the call is up.
  if (m_audioAction != nullptr)
    m_audioAction.load()->PauseMedia(direction);
}

void IVPConnection::ResumeMedia(int32_t direction)
{
  if (m_audioAction != nullptr)
    m_audioAction.load()->ResumeMedia(direction);
}

void IVPConnection::SetInputGain(int16_t db)
{
  FCLOG(8, "IVPConnection::SetInputGain: gain=" << db);
  // Like the other gain setters, this keeps no copy: a gain set before the media exists is lost.
  if (m_audioAction != nullptr)
    m_audioAction.load()->SetInputGain(db);
}

void IVPConnection::SetInputGainOffset(int16_t db)
{
  FCLOG(8, "IVPConnection::SetInputGainOffset: gainOffset=" << db);
  if (m_audioAction != nullptr)
    m_audioAction.load()->SetInputOffsetGain(db);
}

void IVPConnection::SetOutputGain(int16_t db)
{
  FCLOG(8, "IVPConnection::SetOutputGain: gain=" << db);
  if (m_audioAction != nullptr)
    m_audioAction.load()->SetOutputGain(db);
}

void IVPConnection::SetOutputGainOffset(int16_t db)
{
  FCLOG(8, "IVPConnection::SetOutputGainOffset: gainOffset=" << db);
  if (m_audioAction != nullptr)
    m_audioAction.load()->SetOutputOffsetGain(db);
}

void IVPConnection::SetVolumeForIncomingUser(uint32_t talkerHigh, uint32_t talkerLow, uint32_t conferenceHigh,
                                             uint32_t conferenceLow, int16_t volume)
{
  FCLOG(8, "IVPConnection::SetVolumeForIncomingUser: volume=" << volume);
  ivpmedia_direct_ap* ap = m_audioAction != nullptr ? m_audioAction.load()->GetAudioProcessor() : nullptr;
  if (ap == nullptr)
    return;
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 2
  // give 0x100000002.
  const uint64_t talker = (uint64_t(talkerHigh) << 32) | talkerLow;
  const uint64_t conference = (uint64_t(conferenceHigh) << 32) | conferenceLow;
  // Volume 0 is stored as a setting like any other; only a negative value removes the entry.
  if (volume < 0)
    ivpmedia_remove_user_volume(ap, talker, conference);
  else
    ivpmedia_set_user_volume(ap, talker, conference, volume);
}

int32_t IVPConnection::GetDriverInputValue(int32_t argument)
{
  // With a driver manager the action has no driver of its own, so the result is then 0.
  IVPMediaAudioDriver* driver = m_audioAction != nullptr ? m_audioAction.load()->GetAudioDriver() : nullptr;
  return driver != nullptr ? driver->GetInputValue(argument) : 0;
}

int32_t IVPConnection::GetDriverOutputValue(int32_t argument)
{
  IVPMediaAudioDriver* driver = m_audioAction != nullptr ? m_audioAction.load()->GetAudioDriver() : nullptr;
  return driver != nullptr ? driver->GetOutputValue(argument) : 0;
}

IVPMediaAudioDriverManager* IVPConnection::GetAudioDriverManager() const
{
  return m_manager != nullptr ? m_manager->GetAudioDriverManager() : nullptr;
}

bool IVPConnection::LocalDisconnect()
{
  ivp_processor* p = GetProcessor();
  // Goes straight to the processor and so belongs on the IVP thread; other threads use HangUp.
  return p != nullptr && ivp_processor_hangup(p, "Local Disconnect", 0);
}

void IVPConnection::SetEchoCancelParameter(int32_t value)
{
  FCLOG(8, "IVPConnection::SetEchoCancelParameter: value=" << value << " (echo canceller " << OnOff(value) << ")");
  // Storing and handing over under one lock keeps two callers from leaving, say, 1 on the call and
  // 0 in the media state.
  TsaLockGuard hold(m_echoLock);
  m_echoCancel = value;
  if (IVPAudioProcessorAction* action = m_audioAction.load())
    action->SetEchoCancel(value);
}

void IVPConnection::SetFFTDetectionParameter(int32_t value)
{
  FCLOG(8,
        "IVPConnection::SetFFTDetectionParameter: value=" << value << " (kept; no tone detector in this media path)");
  m_fftDetection = value;
}

uint16_t IVPConnection::GetCallNumber() const
{
  return m_callno;
}

uint16_t IVPConnection::GetRemoteCallNumber() const
{
  ivp_processor* p = GetProcessor();
  return p != nullptr ? ivp_processor_get_remote_callno(p) : 0;
}

PString IVPConnection::GetUserName() const
{
  ivp_processor* p = GetProcessor();
  return p != nullptr ? PString(ivp_processor_get_user_name(p)) : PString();
}

uint64_t IVPConnection::GetRemoteAddressKey() const
{
  ivp_processor* p = GetProcessor();
  // Without a processor this gives 0, the key under which the manager finds nothing.
  return p != nullptr ? ivp_processor_get_remote_key(p) : 0;
}

uint16_t IVPConnection::GetProvisioning3() const
{
  ivp_processor* p = GetProcessor();
  return p != nullptr ? ivp_processor_get_provisioning3(p) : 0;
}

void IVPConnection::ConfigSilenceSuppression(int32_t adaptivePeriod, int32_t signalDeadband, int32_t silenceDeadband,
                                             int32_t detect, int32_t suppress)
{
  // The two flags are cut to eight bits, so pass 0 or 1: 256 would arrive as 0.
  if (m_audioAction != nullptr)
    m_audioAction.load()->SetSilenceDetectParameters(adaptivePeriod, signalDeadband, silenceDeadband, uint8_t(detect),
                                                     uint8_t(suppress));
}
