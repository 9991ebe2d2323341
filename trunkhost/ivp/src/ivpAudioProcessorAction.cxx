/*
 * Runs the audio side of one call as a scheduler action, in one of two modes fixed at
 * construction. With its own driver, Run moves PCM between that driver and the call's media state.
 * Without one, the connection's driver manager is in charge of the audio, and the action stays
 * suspended until the call goes away. Initialize creates the media state and must come before the
 * operations that use it. InitiateDestruction clears m_connection, and Run takes a null connection
 * as the order to finish; the destructor then frees the media state and the driver.
 */
#include <trunkhost/ivp/ivpAudioProcessorAction.h>

#include <trunkhost/ivp/ivpConnection.h>

#include "ivpLocations.h"

#include <trunkhost/ivpmedia/ivpMediaAudioDriver.h>
#include <trunkhost/ivpmedia/ivpMediaAudioDriverManager.h>
#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include <basekit/fcLogger.h>

IVPAudioProcessorAction::IVPAudioProcessorAction(IVPConnection* connection, uint8_t ownDriver)
    : FCAction("IVPAudio", 0, HighPriority, 4, 1), m_connection(connection), m_ownDriver(ownDriver)
{
  // registered once fully built: the scheduler may be running
  Register();
}

IVPAudioProcessorAction::~IVPAudioProcessorAction()
{
  // The driver was handed m_ap in Initialize, so it is stopped before that state is detached and
  // destroyed below.
  if (m_ownDriver != 0 && m_driver != nullptr)
    m_driver->Stop();
  // InitiateDestruction or Run has normally detached the call already; this also covers an action
  // deleted without passing through either.
  ivpmedia_detach_call(m_ap);
  ivpmedia_direct_ap_destroy(m_ap);
  delete m_driver;
  FCLOG(16, "Audio Processor DTOR callToken: " << m_callToken);
}

bool IVPAudioProcessorAction::Initialize()
{
  if (m_connection == nullptr)
    return false;
  m_ap = ivpmedia_direct_ap_create();
  // The token is copied because m_connection is already null when Run needs it to finish the
  // deregistration.
  m_callToken = m_connection->GetRemoteAddressKey();
  FCLOG(16, "Audio Processor Initializing callToken: " << m_callToken);
  if (m_ownDriver != 0) {
    m_driver = CreateAudioDriver();
    if (m_driver == nullptr)
      return false;
    // The driver gets its media state before Start, so that it never runs without one.
    m_driver->SetAudioProcessor(m_ap);
    m_connection->SetAudioDriver(m_driver);
    return m_driver->Start(false);
  }
  m_manager = m_connection->GetAudioDriverManager();
  // Without its own driver the action has nothing to pump, so it sleeps until InitiateDestruction
  // resumes it.
  Suspend();
  return true;
}

// Called from the connection's destructor, so m_connection must be null on return in both modes.
// With its own driver the action ends right here; otherwise the end is left to Run, which may have
// to wait for the manager.
void IVPAudioProcessorAction::InitiateDestruction()
{
  if (m_ownDriver != 0) {
    ivpmedia_detach_call(m_ap);
    m_connection = nullptr;
    Destroy();
    return;
  }
  FCLOG(16, "Audio Processor InitiateDestruction callToken: " << m_callToken);
  m_connection = nullptr;
  // Wakes the action that Initialize suspended; its next Run sees the null connection.
  Resume();
}

int IVPAudioProcessorAction::Run()
{
  // The connection's destructor has begun the deregistration; returning 1 keeps the action
  // scheduled, so the question is put again on the next run until the manager has let go of the
  // media state. Only then may the state be detached and the action end with 0.
  if (m_connection == nullptr) {
    // A call the manager never accepted is not waited for: the manager
    // would answer false for good.
    if (m_manager != nullptr && m_registered && !m_manager->FinishDeregisterIvpConnection(m_callToken))
      return 1;
    ivpmedia_detach_call(m_ap);
    FCLOG(16, "Audio Processor RUN Terminating callToken: " << m_callToken);
    return 0;
  }
  if (m_driver != nullptr && m_driver->IsRunning()) {
    // Mode 1 sends the call's mixed playback back to the call, mode 2 plays the driver's capture
    // on the same driver, and mode 3 does both. Any other value means normal audio. With a driver
    // manager m_driver is not set, so the mode has no effect here.
    switch (m_connection->GetLoopBackMode()) {
      case 1:
        LoopBackAudioProcessor();
        break;
      case 2:
        LoopBackDriver();
        break;
      case 3:
        LoopBackDriver();
        LoopBackAudioProcessor();
        break;
      default:
        if (m_manager == nullptr) {
          ProcessPlayback();
          ProcessCapture();
        }
        break;
    }
  }
  return 1;
}

IVPMediaAudioDriver* IVPAudioProcessorAction::CreateAudioDriver()
{
  return new IVPMediaAudioDriver();
}

bool IVPAudioProcessorAction::PauseMedia(int32_t direction)
{
  // IVP_MEDIA_BOTH passes both tests; a direction that passes neither changes nothing and still
  // returns true.
  if (direction == IVP_MEDIA_INCOMING || direction == IVP_MEDIA_BOTH)
    ivpmedia_pause_incoming(m_ap);
  if (direction == IVP_MEDIA_OUTGOING || direction == IVP_MEDIA_BOTH)
    ivpmedia_pause_outgoing(m_ap);
  return true;
}

bool IVPAudioProcessorAction::ResumeMedia(int32_t direction)
{
  if (direction == IVP_MEDIA_INCOMING || direction == IVP_MEDIA_BOTH)
    ivpmedia_resume_incoming(m_ap);
  if (direction == IVP_MEDIA_OUTGOING || direction == IVP_MEDIA_BOTH)
    ivpmedia_resume_outgoing(m_ap);
  return true;
}

void IVPAudioProcessorAction::SetSilenceDetectParameters(int32_t adaptivePeriod, int32_t signalDeadband,
                                                         int32_t silenceDeadband, uint8_t detect, uint8_t suppress)
{
  ivpmedia_config_silence_suppression(m_ap, adaptivePeriod, signalDeadband, silenceDeadband, detect, suppress);
}

void IVPAudioProcessorAction::SetInputGain(int16_t db)
{
  ivpmedia_set_input_gain(m_ap, db);
}

void IVPAudioProcessorAction::SetInputOffsetGain(int16_t db)
{
  ivpmedia_set_input_offset_gain(m_ap, db);
}

void IVPAudioProcessorAction::SetOutputGain(int16_t db)
{
  ivpmedia_set_output_gain(m_ap, db);
}

void IVPAudioProcessorAction::SetOutputOffsetGain(int16_t db)
{
  ivpmedia_set_output_offset_gain(m_ap, db);
}

void IVPAudioProcessorAction::SetEchoCancel(int32_t value)
{
  ivpmedia_set_echo_cancel(m_ap, value);
}

// Builds one frame of mixed playback, with the audio placed behind room for the mini header. On
// success the caller has the frame to pass on; on failure it is already released and null is
// returned. The prefix only marks the log lines.
ivp_frame* IVPAudioProcessorAction::ReadPlaybackFrame(const char* prefix)
{
  ivp_frame* frame = new_ivp_frame(IVP_ALLOC_PLAYBACK);
  if (frame == nullptr) {
    FCLOG(2, prefix << "Failed to get audio buffer");
    return nullptr;
  }
  // A missing driver gives -1, which the range check rejects together with 0. The upper bound
  // keeps header and audio together within the frame's capacity.
  const int32_t size = m_driver != nullptr ? m_driver->GetOutputBufferSize() : -1;
  if (size <= 0 || size > IVP_FRAME_CAPACITY - IVP_MINI_HEADER_SIZE) {
    destroy_ivp_frame(frame, IVP_RELEASE_PLAYBACK_NO_SIZE);
    return nullptr;
  }
  frame->data_offset = IVP_MINI_HEADER_SIZE;
  const int32_t read = ivpmedia_read_mixed_audio(m_ap, frame->data + IVP_MINI_HEADER_SIZE, size);
  if (read < 0) {
    FCLOG(2, prefix << "Failed to get audio data");
    destroy_ivp_frame(frame, IVP_RELEASE_PLAYBACK_NO_DATA);
    return nullptr;
  }
  frame->length = IVP_MINI_HEADER_SIZE + size;
  return frame;
}

void IVPAudioProcessorAction::ProcessPlayback()
{
  ivp_frame* frame = ReadPlaybackFrame("");
  // ReadPlaybackFrame returns null without a driver, so a frame here implies m_driver is set. The
  // frame is not touched again after WriteFrame, whatever the result.
  if (frame != nullptr && m_driver->WriteFrame(frame) <= 0)
    FCLOG(2, "Failed to write audio data");
}

void IVPAudioProcessorAction::ProcessCapture()
{
  ivp_frame* frame = m_driver != nullptr ? m_driver->ReadFrame() : nullptr;
  if (frame == nullptr) {
    FCLOG(8, "Failed to read audio buffer");
    return;
  }
  // Without a media state nobody takes the captured frame over, so it is released here.
  if (m_ap == nullptr) {
    FCLOG(8, "Audio Processor not set");
    destroy_ivp_frame(frame, IVP_RELEASE_CAPTURE_NO_AP);
    return;
  }
  const int32_t result = ivpmedia_send_audio(m_ap, frame);
  if (result < 0)
    FCLOG(2, "Failed to send audio buffer, err=" << result);
}

// Hands the captured frame straight back to the driver and leaves the media state out, so the far
// end hears nothing of it.
void IVPAudioProcessorAction::LoopBackDriver()
{
  ivp_frame* frame = m_driver != nullptr ? m_driver->ReadFrame() : nullptr;
  if (frame == nullptr) {
    FCLOG(2, "LoopBackDriver: Failed to read audio buffer");
    return;
  }
  if (m_driver->WriteFrame(frame) <= 0)
    FCLOG(2, "LoopBackDriver: Failed to write audio data");
}

// The driver only supplies the frame size here; the audio goes from the media state's mixer back
// into its send path and is not played.
void IVPAudioProcessorAction::LoopBackAudioProcessor()
{
  ivp_frame* frame = ReadPlaybackFrame("LoopBackAudioProcessor: ");
  if (frame != nullptr && ivpmedia_send_audio(m_ap, frame) < 0)
    FCLOG(2, "LoopBackAudioProcessor: Failed to send audio buffer");
}
