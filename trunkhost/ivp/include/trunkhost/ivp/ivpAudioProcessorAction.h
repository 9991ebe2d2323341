// The per-call scheduler action that owns a call's media state (the
// ivpmedia_direct_ap) and ties it to an audio back end. With an audio driver
// manager the connection registers the media state there and the action
// stays suspended until the call ends, then polls the manager each tick
// until it has let go of the call. Without one the action makes its own
// audio driver and pumps audio between it and the media state on every tick
// (or loops audio back, for tests).
//
// Threads: construction, Initialize, Run, the pump operations and
// InitiateDestruction run on the IVP thread; the gain, pause, silence and
// echo setters only change settings of the media state and may run on any
// thread.
#pragma once

#include <basekit/fcScheduler.h>

#include <atomic>
#include <cstdint>

class IVPConnection;
class IVPMediaAudioDriver;
class IVPMediaAudioDriverManager;
struct ivpmedia_direct_ap;

/// Directions of PauseMedia and ResumeMedia.
enum IVPMediaDirection : int32_t { IVP_MEDIA_INCOMING = 0, IVP_MEDIA_OUTGOING = 1, IVP_MEDIA_BOTH = 2 };

class IVPAudioProcessorAction : public FCAction {
  PCLASSINFO(IVPAudioProcessorAction, FCAction);

 public:
  /// ownDriver: 1 when the connection has no audio driver manager. Registers
  /// with the scheduler at the end of construction.
  IVPAudioProcessorAction(IVPConnection* connection, uint8_t ownDriver);
  ~IVPAudioProcessorAction() override;

  int Run() override;

  /// Creates the media state; own-driver set-up: makes, hands over and starts
  /// the driver (unthreaded), false when it does not start; manager set-up:
  /// suspends the action. False without a connection.
  virtual bool Initialize();
  /// The call ends: own-driver set-up detaches the call and removes the
  /// action; manager set-up forgets the connection and resumes the action,
  /// which then waits for the manager (only when the call was registered).
  virtual void InitiateDestruction();
  virtual IVPMediaAudioDriver* CreateAudioDriver();
  /// 0 incoming, 1 outgoing, 2 both; other values change nothing. True.
  virtual bool PauseMedia(int32_t direction);
  virtual bool ResumeMedia(int32_t direction);
  virtual void SetSilenceDetectParameters(int32_t adaptivePeriod, int32_t signalDeadband, int32_t silenceDeadband,
                                          uint8_t detect, uint8_t suppress);
  virtual void SetInputGain(int16_t db);
  virtual void SetInputOffsetGain(int16_t db);
  virtual void SetOutputGain(int16_t db);
  virtual void SetOutputOffsetGain(int16_t db);
  /// The media state's echo canceller: 0 off, any other value on.
  virtual void SetEchoCancel(int32_t value);
  virtual void ProcessCapture();
  virtual void ProcessPlayback();
  virtual void LoopBackDriver();
  virtual void LoopBackAudioProcessor();
  virtual ivpmedia_direct_ap* GetAudioProcessor() { return m_ap; }
  virtual IVPMediaAudioDriver* GetAudioDriver() { return m_driver; }

  /// Set by the connection once the manager accepted the call's registration:
  /// only a registered call waits for the manager to let go.
  void SetRegistered(bool registered) { m_registered = registered; }
  bool IsRegistered() const { return m_registered; }
  uint64_t GetCallToken() const { return m_callToken; }

 private:
  /// Mixed received audio for one playback frame of the driver, or null
  /// (logged with the prefix).
  struct ivp_frame* ReadPlaybackFrame(const char* prefix);

  IVPConnection* m_connection;
  ivpmedia_direct_ap* m_ap = nullptr;
  IVPMediaAudioDriver* m_driver = nullptr;
  IVPMediaAudioDriverManager* m_manager = nullptr;
  const uint8_t m_ownDriver;
  uint64_t m_callToken = 0;
  bool m_registered = false;
};
