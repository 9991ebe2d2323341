// The trunk host's central object: it implements the command interface that
// the interface-control server calls, keeps the connection tasks, and runs
// the task loop on the main thread, giving every active task one step per
// cycle. It ends the program on a shutdown request after a bounded
// countdown, or on its own when no command arrives within the keep-alive
// time.
//
// Threads: the main thread runs Init, Start (with the whole task loop), Stop,
// Wait and destruction; the server thread runs the command operations; the
// IVP thread runs OnEvent and OnAudioDeviceDisconnect.
//
// Locks, outermost first: a task list's collection lock (only while a walk
// steps from one task to the next); a task's read-write lock (the task loop
// or one command operation at a time, through a read-write safe pointer);
// the task's own field and queue locks. The listener lock is taken only by
// OnEvent, AddEventListener and the destructor. No log line is composed
// under any of these except a task's read-write lock. Flags shared between
// threads are atomics; last activity is one atomic 64-bit value.
//
// Parts that other libraries provide reach the manager through
// TrunkhostManagerSeams: the interface-control server, one step of a task,
// the presence registry and the IVP manager. SetSeams is called before the
// instance is made.
#pragma once

#include <trunkhost/control/trunkhostCommandIF.h>
#include <trunkhost/control/trunkhostControlServer.h>
#include <trunkhost/task/trunkhostTask.h>

#include <ptlib/safecoll.h>
#include <ptlib/syncpoint.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class IVPManager;
class TrunkhostManager;

struct TrunkhostManagerSeams {
  /// Makes the interface-control server for the command interface (by
  /// default the trunk host's NUBRAControlServer).
  std::function<std::unique_ptr<TrunkhostControlServer>(TrunkhostCommandIF&)> makeServer;
  /// The trunk host's folder (-w or the default), handed to the server's
  /// start; empty: the current folder.
  std::string programFolder;
  /// One step of a task's state machine; false deactivates the task. By
  /// default a task asked to clear (or idle) is cleared and deactivated.
  std::function<bool(TrunkhostManager&, TrunkhostTask&)> processTask;
  /// Creates the presence registry (nothing by default).
  std::function<void()> createPresence;
  /// Makes the IVP manager (a plain one by default).
  std::function<IVPManager*()> makeIvpManager;
  /// The IVP client's pause before it terminates the scheduler (3000 ms).
  unsigned ivpShutdownPauseMs = 3000;
  /// How long an immediate exit waits for each thread (2000 ms).
  unsigned exitBoundMs = 2000;
};

class TrunkhostManager : public PObject, public TrunkhostCommandIF {
  PCLASSINFO(TrunkhostManager, PObject)

 public:
  /// The task loop's wait per cycle.
  static constexpr unsigned kCycleMs = 100;
  /// Cycles between inactivity checks (the check runs every eleventh cycle).
  static constexpr int32_t kInactivityCheckCycles = 10;
  /// The countdown the inactivity time-out gives the shutdown.
  static constexpr int32_t kShutdownCycles = 5;
  /// The deactivated tasks kept for status queries.
  static constexpr int kInactiveTasksKept = 50;
  /// GetConnectionStatus for a status outside 0 to 11, and for no task.
  static constexpr int kStatusUnknown = 12;
  static constexpr int kStatusNoTask = 13;

  static void SetSeams(TrunkhostManagerSeams seams);
  static TrunkhostManager& Instance();
  static void DeleteInstance();
  static bool HasInstance();

  ~TrunkhostManager() override;
  TrunkhostManager(const TrunkhostManager&) = delete;
  TrunkhostManager& operator=(const TrunkhostManager&) = delete;

  // ---- life cycle ------------------------------------------------------------
  /// keepAliveSeconds of 0 or less: no inactivity time-out.
  void Init(int keepAliveSeconds);
  /// Starts the IVP client and the server, logs at level 2 where each
  /// listens (the control address and port, the IVP port bound), then runs
  /// the task loop until it ends.
  void Start();
  void Stop();
  void Wait();

  /// Why the task loop ended (the first reason recorded wins).
  enum class EndReason { None, StopRequest, KeepAlive, Signal };
  /// A stop signal (SIGTERM, SIGINT, SIGHUP) came: only records it and
  /// wakes the loop, which then prepares the shutdown as a stop request
  /// does; during a shutdown already prepared (a stop request, the
  /// keep-alive time-out) the loop logs it and that shutdown goes on as it
  /// is. Safe from any thread; no effect once the loop has ended.
  void RequestStopBySignal(int signal);
  EndReason GetEndReason() const { return EndReason(m_endReason.load()); }
  /// The signal behind EndReason::Signal (0 otherwise).
  int GetEndSignal() const { return m_endSignal.load(); }
  /// One line of text naming why the program ends, for its last log line.
  std::string DescribeEnd() const;

  void RecordActivity();
  bool IsActivityTimeoutElapsed() const;
  /// The last recorded activity (microseconds, monotonic; 0 before any).
  int64_t GetLastActivity() const { return m_lastActivityUs.load(); }
  int64_t GetInactivityTimeoutUs() const { return m_inactivityTimeoutUs.load(); }
  bool IsKeepRunning() const { return m_keepRunning.load(); }
  bool IsShutdownPrepared() const { return m_shutdownPrepared.load(); }
  bool IsReconnectRequired() const { return m_reconnectRequired.load(); }
  /// The cycles the task loop has run.
  uint64_t GetCycleCount() const { return m_cycles.load(); }
  /// Makes this cycle's wait return at once (a task step that wants the next
  /// cycle without delay).
  void ClearWaitInterval() { m_waitIntervalMs.store(0); }
  /// This cycle's wait (ms).
  unsigned GetWaitInterval() const { return m_waitIntervalMs.load(); }
  /// Ends the wait of the task loop.
  void WakeUp() { m_wakeUp.Signal(); }
  int GetActiveTaskCount() const { return int(m_activeTasks.GetSize()); }
  int GetInactiveTaskCount() const { return int(m_inactiveTasks.GetSize()); }
  /// A task of either list, referenced (not locked), or null.
  PSafePtr<TrunkhostTask> FindAnyTask(int connectionId) const;

  /// Ends the process at once with the exit code: clears the audio routes,
  /// ends the IVP and server threads within a bound each, lets the logger
  /// write its handed-over lines, then ends without running the static
  /// destructors. Never waits for the calling thread.
  [[noreturn]] static void ExitProcessNow(int code);

  // ---- the manager's own operations -------------------------------------------
  int CreateConnection(const char* userName, const char* password, const char* loginServerAddress,
                       uint16_t loginServerPort, uint32_t userId, const char* mediaServerAddress,
                       uint16_t mediaServerPort, int connectionType, int maxReconnectTries, int reconnectIntervalMs);
  virtual int CreateConnectionNoAuth(const char* userName, uint32_t userId, const char* mediaServerAddress,
                                     uint16_t mediaServerPort, int maxReconnectTries, int reconnectIntervalMs);
  virtual bool SendConferenceRMK(int connectionId, uint64_t conferenceId);
  virtual void OnAudioDeviceDisconnect(const uint64_t* callTokens, int count);

  // ---- TrunkhostCommandIF -------------------------------------------------------
  char* GetVersion() override;
  int GetMajorVersion() override;
  int GetMinorVersion() override;
  int GetBuildVersion() override;
  int GetPatchVersion() override;
  int CreateConnection(const char* userName, const char* password, const char* loginServerAddress,
                       uint16_t loginServerPort, const char* mediaServerAddress, uint16_t mediaServerPort,
                       int connectionType, int maxReconnectTries, int reconnectIntervalMs) override;
  int CreateConnectionNoAuth(const char* userName, uint32_t userId, const char* mediaServerAddress,
                             uint16_t mediaServerPort) override;
  int CreateConnection(const char* userName, const char* password, const char* loginServerAddress,
                       uint16_t loginServerPort, const char* mediaServerAddress, uint16_t mediaServerPort,
                       int connectionType) override;
  bool DestroyConnection(int connectionId) override;
  bool DestroyAllConnections() override;
  bool ReconnectAllConnections(bool onlyIfRequiredBySettingChange) override;
  std::string GetConnectionLastActionError(int connectionId) override;
  bool SetConnectionData(int connectionId, const char* data) override;
  std::string GetConnectionData(int connectionId) override;
  int GetConnectionStatus(int connectionId) override;
  TrunkhostAudioDeviceConfigStatus HasAudioDeviceStatusChanged() override;
  bool IsTransactionNumberValid(int transactionNumber) override;
  int GetNumberOfAudioDevices(int transactionNumber) override;
  TrunkhostAudioDeviceInfo GetAudioDeviceInformation(int transactionNumber, int deviceIndex) override;
  TrunkhostAudioDeviceInfo GetLastInputDevice() override;
  TrunkhostAudioDeviceInfo GetLastOutputDevice() override;
  bool AttachConnectionToAudioDevice(int transactionNumber, int connectionId, int deviceIndex, int portIndex,
                                     int direction) override;
  bool DetachConnectionFromAudioDevice(int transactionNumber, int connectionId, int deviceIndex, int portIndex,
                                       int direction) override;
  TrunkhostAudioRouteList* GetConnectionAudioRouteList(int transactionNumber, int connectionId) override;
  bool IdentifyAudioDevicePort(int deviceIndex, int devicePortIndex, int direction, int option) override;
  bool RequestPublicConfList(int connectionId) override;
  bool RequestConference(int connectionId) override;
  bool RequestContacts(int connectionId) override;
  bool SelectPartition(int connectionId, int partition) override;
  bool SelectRole(int connectionId, int role) override;
  bool RequestContactGroups(int connectionId) override;
  bool RequestChannels(int connectionId) override;
  bool SetStatus(int connectionId, int type, int status, int numInputs, int numOutputs) override;
  bool SetICMode(int connectionId, int mode) override;
  bool SendInvite(int connectionId, int cmd, const char* sourceUser, uint64_t conferenceId,
                  uint64_t destination) override;
  bool SendChatMsg(int connectionId, uint64_t cid, const char* userName, const char* message,
                   uint64_t destination) override;
  bool UpdateConference(int connectionId, uint64_t conferenceId, int permissions) override;
  bool SetConferenceVolume(int connectionId, uint64_t conferenceId, uint16_t volume) override;
  bool MuteConference(int connectionId, uint64_t conferenceId) override;
  bool UnmuteConference(int connectionId, uint64_t conferenceId) override;
  int GetConferenceStatus(int connectionId, uint64_t conferenceId) override;
  bool SetConferenceCall(int connectionId, uint64_t conferenceId, uint16_t callSet) override;
  TrunkhostConnectionStatistics GetStatistics(int connectionId) override;
  bool PauseMedia(int connectionId, int direction) override;
  bool ResumeMedia(int connectionId, int direction) override;
  void SetMasterUserCredentials(const char* userName, uint32_t userId) override;
  void SetConnectionParameters(int encryptMode, int protectMode, int codecType, int codecSamplingRate,
                               int frameDurationInMs) override;
  int CheckConnectionFormat(int codecType, int codecSamplingRate, int frameDurationInMs) override;
  void GetConnectionFormat(int& codecType, int& codecSamplingRate, int& frameDurationInMs) override;
  std::string SettingsNotStored() override;
  void SetAudioProcessingParameters(int minJitterInMs, int expJitterInMs, int maxJitterBufferInMs,
                                    int jitterBufferReduceWaitingPeriod, bool jitterBufferDeleteOnReductionEnable,
                                    int silenceMode, bool voiceActivityDetectEnable, bool autoGainControlEnable,
                                    bool noiseFilterEnable, bool acousticEchoCancelEnable) override;
  void SetSilenceDetectParameters(int connectionId, int value1, int value2, int value3, int value4,
                                  int value5) override;
  void SetAudioGains(int connectionId, int inputGain, int outputGain) override;
  void SetAudioGainOffsets(int connectionId, int inputGainOffset, int outputGainOffset) override;
  void SetEchoCancelParameters(int connectionId, int value) override;
  void SetFFTDetectionParameters(int connectionId, int value) override;
  bool SetGlobalConfiguration(const char* configString) override;
  bool GetGlobalConfiguration(const char* configKey, std::string& value) override;
  int GetAllConnection(std::string& list) override;
  int Command(int command, int data) override;
  TrunkhostErrorQueue* RetrieveErrorQueue() override;
  bool ShutDownApplication(int shutdownPeriod) override;
  void SetConnectionUserId(int connectionId, uint32_t userId) override;
  void SetConnectionDataString(int connectionId, const char* text) override;
  void SetConnectionInfoString(int connectionId, const char* text) override;
  [[noreturn]] void KillSelf() override;
  void OnEvent(TrunkhostEvent* event) override;
  bool AddEventListener(TrunkhostEventListener* listener) override;
  std::string GetCurrentSoftwareFile() override;
  int GetCurrentSoftwareSize() override;
  std::string GetCurrentSoftwareVersionName() override;

 private:
  /// The level-2 line naming where the services listen.
  void LogListeningPorts(bool controlStarted) const;
  TrunkhostManager();

  /// The active task with the id, locked for read-write, or null.
  PSafePtr<TrunkhostTask> FindActiveTask(int connectionId) const;
  void ProcessTaskList();
  bool StepTask(TrunkhostTask& task);
  void TrimInactiveTasks();
  /// Queues a conference action on the task and wakes the loop.
  bool QueueConference(int connectionId, uint64_t conferenceId, int32_t type, int32_t value);
  /// Queues a data-channel request on the task and wakes the loop.
  bool QueueOtherCall(int connectionId, int32_t type, int32_t value);
  bool QueueRoute(const char* operation, int transactionNumber, int connectionId, int deviceIndex, int portIndex,
                  int direction, int32_t level);
  /// Calls fn with the IVP connection of the task's call, kept listed while
  /// fn runs; false when no task has the id.
  bool WithTaskConnection(int connectionId, const char* operation, const std::function<void(class IVPConnection&)>& fn);
  static TrunkhostAudioDeviceInfo DeviceInfo(class PortAudioInternalDevice* device, int32_t index);

  const TrunkhostManagerSeams m_seams;
  std::unique_ptr<TrunkhostControlServer> m_server;
  PSafeList<TrunkhostTask> m_activeTasks;
  PSafeList<TrunkhostTask> m_inactiveTasks;
  TsaMutex m_listenerLock;
  std::vector<std::unique_ptr<TrunkhostEventListener>> m_listeners TSA_GUARDED_BY(m_listenerLock);
  std::atomic<bool> m_reconnectRequired{false};
  /// Set when a settings call could not store a value; taken by
  /// SettingsNotStored.
  std::atomic<bool> m_settingsNotStored{false};
  std::atomic<bool> m_shutdownPrepared{false};
  std::atomic<bool> m_keepRunning{false};
  std::atomic<unsigned> m_waitIntervalMs{kCycleMs};
  PSyncPoint m_wakeUp;
  std::atomic<int32_t> m_shutdownCountdown{kShutdownCycles};
  std::atomic<int64_t> m_inactivityTimeoutUs{0};
  std::atomic<int64_t> m_lastActivityUs{0};
  int32_t m_inactivityCheckCountdown = kInactivityCheckCycles;
  std::atomic<uint64_t> m_cycles{0};
  std::atomic<int> m_stopSignal{0};  // set by RequestStopBySignal, taken by the loop
  std::atomic<int> m_endReason{int(EndReason::None)};
  std::atomic<int> m_endSignal{0};
  /// Records the reason unless one is recorded already.
  void NoteEndReason(EndReason reason);
  /// After a group of settings writes: a change arms the reconnection, a
  /// value not stored is kept for SettingsNotStored.
  void NoteSettingWrites(bool changed, bool failed);
};
