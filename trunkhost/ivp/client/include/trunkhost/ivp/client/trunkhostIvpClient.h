// The trunk host's IVP side: the IVP thread, on which the scheduler carries
// the IVP stack and every periodic action; the IVP manager; and the audio
// back end.
//
// Life cycle (main thread): Init makes the audio back end and the IVP
// manager and opens the IVP socket; Start starts the IVP thread and
// registers the device-refresh action; Stop removes every audio route;
// destruction terminates the scheduler and joins the IVP thread before the
// IVP manager and the audio back end go. When the thread does not end
// within the join bound, both are kept (the thread may still use them).
//
// RequestEnd and WaitForEnd let a process that must end at once stop the
// thread within a bound without destroying anything.
#pragma once

#include <basekit/fcScheduler.h>
#include <basekit/fcThread.h>

#include <ptlib/object.h>
#include <ptlib/syncpoint.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class IVPManager;
class TrunkhostTask;
class TrunkhostAudioManager;
class TrunkhostCommandIF;
class TrunkhostAudioDeviceRefreshAction;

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

  IVPManager* GetIvpManager() const { return m_ivpManager.load(); }
  TrunkhostAudioManager* GetAudioManager() const { return m_audioManager.load(); }
  TrunkhostCommandIF* GetCommandInterface() const { return m_commandInterface.load(); }
  /// Passes stopped streams' call tokens on (IVP thread).
  void OnAudioDeviceDisconnect(const uint64_t* callTokens, int count);

 private:
  static void* IvpProcessing(void* self);
  void RunIvpThread();

  std::atomic<IVPManager*> m_ivpManager{nullptr};
  std::atomic<TrunkhostAudioManager*> m_audioManager{nullptr};
  std::atomic<TrunkhostCommandIF*> m_commandInterface{nullptr};
  std::unique_ptr<FCThread> m_thread;
  TrunkhostAudioDeviceRefreshAction* m_refreshAction = nullptr;
  ManagerFactory m_managerFactory;
  DeviceDisconnectHandler m_onDeviceDisconnect;
  std::atomic<bool> m_threadRunning{false};
  PSyncPoint m_threadEnded;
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
  TrunkhostIvpClient& m_client;
  int32_t m_pollCounter = kPollEvery;
};
