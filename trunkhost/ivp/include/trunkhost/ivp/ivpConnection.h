// One IVP call as the rest of the trunk host sees it: it binds the call's
// processor action to the call's media (an IVPAudioProcessorAction,
// registered with the audio driver manager) and to the panel data channel,
// receives the processor's callbacks, configures the media when the call
// comes up and reports connect and disconnect to its IVPManager, whose list
// owns it.
//
// Threads: everything runs on the IVP thread except HangUp (any thread: it
// only schedules a HangupAction), the gain, volume, pause, echo, FFT and
// statistics operations (they only set values on the call and in the media
// state) and ReadAudio and WriteAudio (the audio back end's threads).
#pragma once

#include <ptlib/object.h>
#include <ptlib/pstring.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <cstdint>
#include <string>

class IVPManager;
class IVPProcessorAction;
class IVPAudioProcessorAction;
class IVPMediaAudioDriver;
class IVPMediaAudioDriverManager;
struct ivp_frame;
struct ivp_processor;
struct ivpmedia_statistics;

/// What the trunk host gives Connecting to place a call.
struct IVPConnectionParameters {
  uint32_t userId = 0;
  std::string userName;
  std::string remoteHost;  ///< dotted IPv4 address or host name
  uint16_t remotePort = 0;
  uint8_t encryption = 0;
  std::string key;  ///< 32 hexadecimal digits (secret)
  uint8_t protectionLevel = 0;
  std::string callingName;
  uint16_t format = 0;  ///< codec family bit
  uint16_t samplingRate = 0;  ///< Hz
  uint16_t provisioning[3] = {0, 0, 0};  ///< the third sets the frame duration
};

/// The panel data channel of a call (the presence layer's processor).
class IVPDataProcessor {
 public:
  virtual ~IVPDataProcessor() = default;
  virtual void SetConnection(class IVPConnection* connection) = 0;
  /// A received text frame; the caller keeps it.
  virtual void OnReceiveData(ivp_frame* frame) = 0;
};

class IVPConnection : public PObject {
  PCLASSINFO(IVPConnection, PObject);

 public:
  enum State : int32_t { Created = 0, Connected = 1, Disconnected = 2 };

  /// Registers the processor's six callbacks and adds itself to the manager.
  IVPConnection(IVPManager* manager, IVPProcessorAction* action);
  ~IVPConnection() override;

  Comparison Compare(const PObject& other) const override;
  void PrintOn(std::ostream& strm) const override;

  /// The frame duration in milliseconds a call of a codec family carries
  /// for the frames per packet of its set-up (the third provisioning value):
  /// 5 ms per frame for G.722, 1 ms for linear PCM, 20 ms for Speex; 0 (and a
  /// level-2 line) for another family.
  static int32_t FrameDuration(uint16_t family, uint16_t framesPerPacket);
  /// The rate a call's audio side runs at for the driver's rate: that rate,
  /// or kIvpMediaFallbackSamplingRate when the driver names none (0 or
  /// less).
  static int32_t AudioRate(int32_t driverRate);

  virtual IVPAudioProcessorAction* CreateAudioProcessor(uint8_t ownDriver);
  /// Places the call; false without a processor or when the engine refuses.
  virtual bool Connecting(const IVPConnectionParameters& parameters);
  /// Schedules a HangupAction for the call's remote key (any thread).
  virtual void HangUp();
  /// Media defaults and the audio set-up. True.
  virtual bool Initialize();
  virtual bool OnNetworkTimeout();
  /// Configures the media and reports to the manager, once.
  virtual void OnConnected();
  /// Reports the end to the manager (which deletes the connection); the
  /// end reason is noted before.
  virtual void OnDisconnected();
  /// Keeps why the call ended (the engine's end reason; IVP thread).
  void NoteEndReason(const char* reason);
  /// Why the call ended: the cause of a local hang-up ("Network Timeout",
  /// "Local Disconnect"), what the far end's HANGUP or REJECT said, "no
  /// answer" ...; empty while the call runs.
  const std::string& GetEndReason() const { return m_endReason; }
  /// True once the call came up (IVP thread).
  bool WasConnected() const { return m_onConnectedDone; }
  virtual void OnReceiveData(ivp_frame* frame);
  /// Takes the frame over.
  virtual void OnReceiveMedia(ivp_frame* frame);
  virtual void OnFirstNotification(int flag);
  virtual void OnSecondNotification(int flag);
  virtual void SetAudioDriver(IVPMediaAudioDriver*) {}
  virtual bool AnswerCall(int defer);
  virtual bool QueryPair(int32_t, int32_t, int32_t* result);
  /// Sends one data frame: false, nothing sent and `sent` 0, above the shared
  /// data-frame limit or when the engine refuses.
  virtual bool SendData(const uint8_t* data, int32_t length, int32_t* sent);
  /// Mixed playback into the frame's data area: the bytes, or negative.
  virtual int32_t ReadAudio(ivp_frame* frame, int32_t size);
  /// Takes captured PCM (the media path's send result).
  virtual int32_t WriteAudio(ivp_frame* frame);
  virtual void SetDataProcessor(IVPDataProcessor* processor);
  virtual void ClearDataProcessor();
  virtual bool QueryTwo(int32_t, int32_t) { return true; }
  /// The media path's counters and the figures built from its jitter
  /// buffers (ivpmedia_get_statistics); false without media or on error.
  virtual bool GetMediaStatistics(ivpmedia_statistics* record, bool reset);
  virtual int32_t GetState() const { return m_state.load(); }
  virtual bool SetLoopBackMode(int32_t mode);
  virtual int32_t GetLoopBackMode() const { return m_loopBackMode.load(); }
  virtual void PauseMedia(int32_t direction);
  virtual void ResumeMedia(int32_t direction);
  virtual void SetInputGain(int16_t db);
  virtual void SetInputGainOffset(int16_t db);
  virtual void SetOutputGain(int16_t db);
  virtual void SetOutputGainOffset(int16_t db);
  /// A negative volume removes the talker's volume for the conference.
  virtual void SetVolumeForIncomingUser(uint32_t talkerHigh, uint32_t talkerLow, uint32_t conferenceHigh,
                                        uint32_t conferenceLow, int16_t volume);
  virtual int32_t GetDriverInputValue(int32_t argument);
  virtual int32_t GetDriverOutputValue(int32_t argument);
  virtual IVPMediaAudioDriverManager* GetAudioDriverManager() const;
  virtual bool LocalDisconnect();
  /// The call's echo canceller: 0 off, any other value on. Kept on the call
  /// and handed to its media state (at once, or when the media is set up).
  virtual void SetEchoCancelParameter(int32_t value);
  int32_t GetEchoCancelParameter() const { return m_echoCancel.load(); }
  /// Kept on the call only: the media path has no tone detector.
  virtual void SetFFTDetectionParameter(int32_t value);
  int32_t GetFFTDetectionParameter() const { return m_fftDetection.load(); }

  uint16_t GetCallNumber() const;
  uint16_t GetRemoteCallNumber() const;
  PString GetUserName() const;
  uint64_t GetRemoteAddressKey() const;
  uint16_t GetProvisioning3() const;
  void ConfigSilenceSuppression(int32_t adaptivePeriod, int32_t signalDeadband, int32_t silenceDeadband, int32_t detect,
                                int32_t suppress);

  ivp_processor* GetProcessor() const;
  IVPProcessorAction* GetProcessorAction() const { return m_processorAction; }
  IVPAudioProcessorAction* GetAudioProcessorAction() const { return m_audioAction.load(); }
  IVPManager* GetManager() const { return m_manager; }
  /// True once the audio driver manager accepted the call's media.
  bool IsRegistered() const { return m_registered; }

 protected:
  // Media settings: Initialize sets the defaults, OnConnected reads them.
  uint16_t m_jbMinimum = 0, m_jbExpected = 20, m_jbMaximum = 80, m_jbReduceWaitingPeriod = 300;
  int32_t m_jbReduceByAutoDelete = 1;
  int32_t m_silenceSuppress = 0;
  uint16_t m_silenceAdaptivePeriod = 800, m_silenceSignalDeadband = 10, m_silenceDeadband = 400;
  int32_t m_voiceActivityDetect = 0, m_autoGainControl = 0, m_noiseFilter = 0, m_silenceDetect = 0;

 private:
  void ClearCallbacks();

  IVPManager* m_manager;
  std::atomic<int32_t> m_state{Created};
  std::atomic<int32_t> m_loopBackMode{0};
  /// Held while the echo value is stored and handed to the media state, so
  /// the state set up meanwhile gets the last value.
  TsaMutex m_echoLock;
  std::atomic<int32_t> m_echoCancel{0};
  std::atomic<int32_t> m_fftDetection{0};
  IVPProcessorAction* m_processorAction;
  IVPDataProcessor* m_dataProcessor = nullptr;
  std::atomic<IVPAudioProcessorAction*> m_audioAction{nullptr};
  bool m_registered = false;
  bool m_onConnectedDone = false;
  /// The call's remote key as HangUp (any thread) sees it: set on the IVP
  /// thread when the call connects, 0 before.
  std::atomic<uint64_t> m_hangUpKey{0};
  /// The local call number, fixed for the connection's life.
  uint16_t m_callno = 0;
  /// Set and read on the IVP thread, when the call ends.
  std::string m_endReason;
};
