// The trunk host's audio back end.
//
// IVP connections register their media state with the manager; the trunk
// host application routes a connection to one port (channel) of one device,
// for capture or playback, and removes such routes again. Per direction the
// manager runs one stream (a duplex stream, or at most one capture and one
// playback stream, each on one device), opened by the first route on it and
// closed when its last route goes. The stream's callback or I/O thread hands
// each captured channel to the connection routed to it and fills each
// playback channel with that connection's mixed audio.
//
// Route hand-over: the manager (IVP thread) writes only a stream's pending
// route tables, under its configuration lock, and sets "routes changed"; at
// the start of each cycle the stream's callback signals a waiter if one is
// wanted and then copies the pending tables into the active tables it works
// with. Removing a connection waits (at most 300 ms) for that signal, so an
// entry is deleted only once no stream uses it.
//
// Lock order: the route lock, then one configuration lock; the configuration
// lock is released around every CloseStream (closing waits for the callback,
// which may be waiting for that lock).
#pragma once

#include <trunkhost/ivpmedia/ivpMediaAudioDriverManager.h>

#include <basekit/fcThread.h>

#include <ptlib/syncpoint.h>

#include <atomic>
#include <cstdint>

class TrunkhostAudioManager;

enum StreamStatus : int32_t {
  StreamStatus_Stopped = 0,
  StreamStatus_Starting = 1,
  StreamStatus_Running = 2,
  StreamStatus_Closing = 3,
};

enum StreamDirection : int32_t {
  StreamDirection_None = 0,
  StreamDirection_Capture = 1,
  StreamDirection_Playback = 2,
  StreamDirection_Duplex = 3,
};

/// The operations named in the error reports of the audio managers.
enum : uint32_t {
  kOpRegister = 3,
  kOpSetRoute = 10,
  kOpClearRoutes = 11,
  kOpOpenStream = 21,
  kOpCloseStream = 22,
};

constexpr int kAudioMaxPorts = 64;
constexpr int kAudioScratchBytes = 3096;
/// The largest buffer a stream is opened with: a 16-bit capture block plus
/// the 17 header bytes must fit a frame.
constexpr int32_t kAudioMaxFramesPerBuffer = 1539;

/// One stream direction's configuration and route tables.
class AudioStreamConfig {
 public:
  explicit AudioStreamConfig(TrunkhostAudioManager* owner);
  virtual ~AudioStreamConfig() = default;
  AudioStreamConfig(const AudioStreamConfig&) = delete;
  AudioStreamConfig& operator=(const AudioStreamConfig&) = delete;

  /// Back to a stopped stream without routes (lock, sync point and owner
  /// stay).
  virtual void ResetStreamConfig();

  /// The start of every callback cycle: signal a waiter, then take pending
  /// route changes over into the active tables.
  void TakeRouteChangesOver();
  /// True when a pending port of either table holds a connection (lock
  /// held).
  bool HasPendingRoutes() const;
  /// True when the connection holds a port of the pending output (or
  /// input) table, over the device's channel count (lock held).
  bool HoldsEntry(const IVPConnectionEntry* entry, bool output, int32_t channels) const;

  void* stream = nullptr;
  std::atomic<int32_t> state{StreamStatus_Stopped};
  std::atomic<bool> cleanUpPending{false};
  int32_t deviceNumber = -1;
  int32_t direction = StreamDirection_None;
  int32_t inputChannels = 0;
  int32_t outputChannels = 0;
  bool nonInterleaved = false;
  int32_t framesPerBuffer = 0;
  double samplingRate = 0.0;
  std::atomic<bool> routesChanged{false};
  IVPConnectionEntry* pendingInput[kAudioMaxPorts] = {};
  IVPConnectionEntry* activeInput[kAudioMaxPorts] = {};
  IVPConnectionEntry* pendingOutput[kAudioMaxPorts] = {};
  IVPConnectionEntry* activeOutput[kAudioMaxPorts] = {};
  uint8_t scratch[kAudioScratchBytes] = {};
  FCMutex lock;
  PSyncPoint routeUpdateSyncPoint;
  std::atomic<bool> signalWanted{false};
  TrunkhostAudioManager* const owner;
};

/// The connections of streams that ended by themselves; the caller of the
/// clean-up check owns it.
struct AudioStreamCleanUpInfo {
  static constexpr uint32_t kCapacity = 128;
  /// Adds the device number and the call tokens routed on the stream.
  void AddStreamConnections(const AudioStreamConfig& config);

  uint32_t count = 0;
  uint32_t capacity = kCapacity;
  uint64_t tokens[kCapacity] = {};
  int32_t firstDeviceNumber = -1;
  int32_t secondDeviceNumber = -1;
};

class TrunkhostAudioManager : public IVPMediaAudioDriverManager {
 public:
  /// The configured back end (audioManagerType): 0 PortAudio, 1 the file
  /// back end, any other value none.
  static TrunkhostAudioManager* Create();
  ~TrunkhostAudioManager() override;

  bool RegisterIvpConnection(uint64_t callToken, ivpmedia_direct_ap* ap, int32_t value1, int32_t value2) override;
  bool InitDeregisterIvpConnection(uint64_t callToken, uint32_t id = 0) override;
  bool FinishDeregisterIvpConnection(uint64_t callToken) override;
  int32_t GetDriverSamplingRate(int32_t codecSamplingRate) override;
  int32_t GetJbMinimumJitter() override;
  int32_t GetJbExpectedJitter() override;
  int32_t GetJbMaximumBuffer() override;
  int32_t GetJbReduceWaitingPeriod() override;
  int32_t GetJbDeleteOnReduction() override;
  int32_t GetNoiseFilter() override;
  int32_t GetVoiceActivityDetection() override;
  int32_t GetSilenceSuppressAdaptivePeriod() override;
  int32_t GetSilenceSuppressSignalDeadband() override;
  int32_t GetSilenceSuppressSilenceDeadband() override;
  int32_t GetLossProtectionLevel() override;
  int32_t GetRecoveryRange() override;

  /// Sets (level >= 1) or removes (level < 1) the route of a connection to
  /// one port of one device.
  virtual bool SetConnectionAudioRoute(uint64_t callToken, uint32_t reserved, int32_t transactionNumber,
                                       int32_t deviceNumber, int32_t port, bool playback, int32_t level);
  /// Streams that ended by themselves: their connections, or null.
  virtual AudioStreamCleanUpInfo* CheckAndHandleStreamCleanUp();
  virtual bool OpenStream(int32_t transactionNumber, int32_t direction, int32_t deviceNumber, double samplingRate,
                          int32_t framesPerBuffer);
  virtual bool CloseStream(int32_t direction);
  /// Waits (at most 300 ms) until the stream's callback has started a cycle,
  /// and so taken over every route change made before the call.
  virtual bool WaitForRouteUpdateSync(AudioStreamConfig& config);
  virtual bool IsInitialized();
  virtual bool Initialize();
  virtual bool Terminate();

  bool ClearAllRoutesOfConnection(uint64_t callToken, uint32_t id);
  bool ClearAllRoutes();

  AudioStreamConfig& CaptureConfig() { return *m_capture; }
  /// The configuration of a direction (capture, playback, else duplex).
  AudioStreamConfig& Config(int32_t direction)
  {
    return direction == StreamDirection_Capture ? *m_capture
        : direction == StreamDirection_Playback ? *m_playback
                                                : *m_duplex;
  }
  AudioStreamConfig& PlaybackConfig() { return *m_playback; }
  AudioStreamConfig& DuplexConfig() { return *m_duplex; }

  /// Reports a failure to the device register (source 12).
  static void ReportError(uint32_t operation, uint32_t error, uint32_t detail);

 protected:
  /// The concrete manager makes the three configurations.
  TrunkhostAudioManager(AudioStreamConfig* capture, AudioStreamConfig* playback, AudioStreamConfig* duplex);
  /// The first steps of every SetConnectionAudioRoute: logs the request and
  /// looks its connection up; null (reported and logged) when unknown.
  IVPConnectionEntry* RouteEntry(uint64_t callToken, int32_t deviceNumber, int32_t port, bool playback);
  /// Called with the route lock held; the channel counts are the device's.
  bool SetConnectionAudioRouteCommon(uint64_t callToken, uint32_t reserved, int32_t transactionNumber,
                                     int32_t deviceNumber, int32_t port, bool playback, int32_t level,
                                     IVPConnectionEntry* entry, int32_t inputChannels, int32_t outputChannels,
                                     bool duplex);
  /// The steps of ClearAllRoutes; the concrete destructors run it with their
  /// own stream operations.
  bool ShutDownStreams();
  static int32_t FramesPerBuffer();

 public:
  /// The frames of one stream buffer for a frame duration at the driver's
  /// rate (what a route's stream is opened with).
  static int32_t FramesPerBuffer(int32_t frameDurationMs, int32_t driverRate);
  /// Whether a stream can be opened with that many frames per buffer (from
  /// 1 to kAudioMaxFramesPerBuffer).
  static bool IsUsableFramesPerBuffer(int32_t framesPerBuffer);

 protected:
  FCMutex m_routeLock;

 private:
  bool SetRoute(int32_t transactionNumber, int32_t deviceNumber, int32_t port, bool playback, IVPConnectionEntry* entry,
                int32_t inputChannels, int32_t outputChannels, bool duplex);
  bool RemoveRoute(int32_t port, bool playback, bool duplex);

  AudioStreamConfig* m_capture;
  AudioStreamConfig* m_playback;
  AudioStreamConfig* m_duplex;
};
