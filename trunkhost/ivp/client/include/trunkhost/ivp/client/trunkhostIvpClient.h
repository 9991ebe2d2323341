// The trunk host's IVP side: the IVP thread, on which the scheduler carries
// the IVP stack and every periodic action; the IVP manager; and the audio
// back end.
//
// Life cycle (main thread): Init makes the audio back end and the IVP
// manager and opens the IVP socket; Start starts the IVP thread and
// registers the device-refresh and statistics actions; Stop removes every
// audio route; destruction terminates the scheduler and joins the IVP thread
// before the call actions left, the IVP manager and the audio back end go.
// When the thread does not end within the join bound, all of them are kept
// (the thread may still use them); the thread's own end state outlives the
// client, so a late end touches nothing freed.
//
// Call work: ProcessCallAction (main thread) makes a call action for a
// task, which runs on the IVP thread from the next scheduler pass: it places
// or hangs up the task's call through the TrunkhostIvpManager, or carries
// out the task's queued requests, conference actions and audio routes.
//
// RequestEnd and WaitForEnd let a process that must end at once stop the
// thread within a bound without destroying anything.
#pragma once

#include <basekit/fcScheduler.h>
#include <basekit/fcThread.h>

#include <ptlib/object.h>
#include <ptlib/syncpoint.h>

#include <trunkhost/task/trunkhostTask.h>

#include <ptlib/safecoll.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

class IVPManager;
class TrunkhostAudioManager;
class TrunkhostCommandIF;
class TrunkhostIvpManager;
class TrunkhostAudioDeviceRefreshAction;
class TrunkhostIvpCallAction;
class TrunkhostIvpStatisticsAction;

class TrunkhostIvpClient : public PObject {
  PCLASSINFO(TrunkhostIvpClient, PObject)

 public:
  /// Receives the call tokens of connections whose audio streams ended by
  /// themselves (called on the IVP thread).
  using DeviceDisconnectHandler = std::function<void(const uint64_t* callTokens, int count)>;
  /// Makes the process's IVP manager (by default a plain IVPManager).
  using ManagerFactory = std::function<IVPManager*()>;

  static TrunkhostIvpClient& Instance();
  static void DeleteInstance();
  /// Whether an instance exists.
  static bool HasInstance();

  TrunkhostIvpClient();
  ~TrunkhostIvpClient() override;
  TrunkhostIvpClient(const TrunkhostIvpClient&) = delete;
  TrunkhostIvpClient& operator=(const TrunkhostIvpClient&) = delete;

  /// The factory Init uses for the IVP manager (set before Init).
  void SetManagerFactory(ManagerFactory factory) { m_managerFactory = std::move(factory); }
  /// The pause before the destructor terminates the scheduler (3000 ms).
  void SetShutdownPauseMs(unsigned ms) { m_shutdownPauseMs = ms; }
  /// The bound of the destructor's join (10 s).
  void SetJoinBoundMs(unsigned ms) { m_joinBoundMs = ms; }

  void Init(TrunkhostCommandIF* commandInterface, DeviceDisconnectHandler onDeviceDisconnect);
  void Start();
  void Stop();
  void Wait() {}

  /// Ends the scheduler loop after the pass in progress.
  void RequestEnd();
  /// Waits at most ms for the IVP thread to end; true when it has ended or
  /// never ran.
  bool WaitForEnd(unsigned ms);
  /// Joins the IVP thread once WaitForEnd has seen it end (at once then);
  /// does nothing while it runs. Not on the IVP thread.
  void JoinEnded();

  /// The next free local call number of the IVP stack, 0 when none.
  uint16_t AllocateCallNumber();
  /// Hands the task's call work to the IVP thread: a call action for the
  /// task, run at the next scheduler pass (main thread).
  void ProcessCallAction(TrunkhostTask* task);

  IVPManager* GetIvpManager() const { return m_shared->ivpManager.load(); }
  /// The IVP manager as the trunk host's own, or null (none, or another kind).
  TrunkhostIvpManager* GetTrunkhostIvpManager() const;
  TrunkhostAudioManager* GetAudioManager() const { return m_shared->audioManager.load(); }
  TrunkhostCommandIF* GetCommandInterface() const { return m_commandInterface.load(); }
  /// Passes stopped streams' call tokens on (IVP thread).
  void OnAudioDeviceDisconnect(const uint64_t* callTokens, int count);
  /// The call actions alive (registered and not yet deleted).
  size_t GetCallActionCount();

  /// What the IVP thread and the actions on it use; it lives as long as the
  /// client or any of them, so a thread that outlives a failed join touches
  /// nothing freed.
  struct Shared {
    std::atomic<IVPManager*> ivpManager{nullptr};
    std::atomic<TrunkhostAudioManager*> audioManager{nullptr};
    /// Set by Init before the thread starts; read only on the IVP thread.
    DeviceDisconnectHandler onDeviceDisconnect;
    std::atomic<bool> threadRunning{false};
    PSyncPoint threadEnded;
    TsaMutex callActionLock;
    /// The call actions alive: made on the main thread, deleted by the
    /// scheduler on the IVP thread or by the client's destructor.
    std::set<TrunkhostIvpCallAction*> callActions TSA_GUARDED_BY(callActionLock);
    /// The IVP thread's wrapper after a failed join: it goes with the last
    /// holder of this part (the thread itself, at its end, which lets it go).
    std::unique_ptr<FCThread> orphanedThread;
  };

 private:
  friend class TrunkhostIvpCallAction;
  friend class TrunkhostIvpStatisticsAction;
  friend class TrunkhostAudioDeviceRefreshAction;

  static void* IvpProcessing(void* start);

  const std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
  std::atomic<TrunkhostCommandIF*> m_commandInterface{nullptr};
  std::unique_ptr<FCThread> m_thread;
  TrunkhostAudioDeviceRefreshAction* m_refreshAction = nullptr;
  TrunkhostIvpStatisticsAction* m_statisticsAction = nullptr;
  ManagerFactory m_managerFactory;
  unsigned m_shutdownPauseMs = 3000;
  unsigned m_joinBoundMs = 10000;
};

/// Every 500 ms on the IVP thread: hands the connections of audio streams
/// that stopped to the client, and polls the device list (at every run
/// until a change is found; after a change the next nine runs skip it).
class TrunkhostAudioDeviceRefreshAction : public FCPeriodicAction {
  PCLASSINFO(TrunkhostAudioDeviceRefreshAction, FCPeriodicAction)

 public:
  static constexpr int32_t kPollEvery = 10;
  static constexpr unsigned kPeriodMs = 500;

  /// Registers itself at the end of construction.
  explicit TrunkhostAudioDeviceRefreshAction(TrunkhostIvpClient& client);
  int Run() override;
  int32_t GetPollCounter() const { return m_pollCounter; }

 private:
  const std::shared_ptr<TrunkhostIvpClient::Shared> m_shared;
  int32_t m_pollCounter = kPollEvery;
};

/// One task's call work on the IVP thread: places the call, hangs it up, or
/// carries out the queued data-channel requests, conference actions and
/// audio routes. Runs again every 50 ms while conference actions or audio
/// routes wait, unless another call action of the same task is still to run
/// (then that one carries on): a task waiting for its data channel keeps one
/// repeating action, however often work is queued meanwhile. No throw leaves Run: one from placing the
/// call is a failed placement (the call is cleared); one from any other work
/// ends the action and leaves the task's actions pending for the next step
/// (a hang-up that threw counts as a failed one). The task is held by a
/// counted reference while the action lives.
class TrunkhostIvpCallAction : public FCPeriodicAction {
  PCLASSINFO(TrunkhostIvpCallAction, FCPeriodicAction)

 public:
  /// The period while conference actions or audio routes wait.
  static constexpr unsigned kRepeatMs = 50;
  /// Requests or conference actions carried out per run at most (the rest
  /// wait for the next run).
  static constexpr int kMaxRoundsPerRun = 64;

  /// Registers itself at the end of construction unless registerNow is 0.
  TrunkhostIvpCallAction(TrunkhostIvpClient& client, TrunkhostTask* task, int registerNow = 1);
  ~TrunkhostIvpCallAction() override;
  int Run() override;

 private:
  int ProcessTaskBasedOperation(TrunkhostIvpManager& manager, TrunkhostTask& task);
  void PlaceCall(TrunkhostIvpManager& manager, TrunkhostTask& task, int32_t lifeCycle);
  void HangUp(TrunkhostIvpManager& manager, TrunkhostTask& task, int32_t status);
  int CallWork(TrunkhostIvpManager& manager, TrunkhostTask& task);
  void ApplyRoutes(TrunkhostIvpManager& manager, TrunkhostTask& task);
  /// Whether another call action of the task has not yet ended (IVP thread).
  bool AnotherRunsFor(const TrunkhostTask& task);

  const std::shared_ptr<TrunkhostIvpClient::Shared> m_shared;
  PSafePtr<TrunkhostTask> m_task;
  /// Set once Run has returned 0 (the scheduler removes the action).
  std::atomic<bool> m_ended{false};
};

/// Every statistics period ("Audio"/statisticsPeriod, 10 s, read when the
/// action is made) on the IVP thread: the statistics of every call are
/// copied into their tasks and reset.
class TrunkhostIvpStatisticsAction : public FCPeriodicAction {
  PCLASSINFO(TrunkhostIvpStatisticsAction, FCPeriodicAction)

 public:
  /// Registers itself at the end of construction unless registerNow is 0.
  explicit TrunkhostIvpStatisticsAction(TrunkhostIvpClient& client, int registerNow = 1);
  int Run() override;

 private:
  const std::shared_ptr<TrunkhostIvpClient::Shared> m_shared;
};
