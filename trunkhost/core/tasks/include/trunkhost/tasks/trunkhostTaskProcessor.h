// One step of a connection task's state machine. The manager's task loop
// calls ProcessTask once per cycle for every active task, holding the task's
// read-write lock; false moves the task to the inactive list.
//
// A step reads the task's status and life-cycle request and either waits,
// starts the next piece of work or ends the task. The work runs elsewhere:
// the log-in on the log-in client's thread, the call set-up, hang-up and the
// queued actions in a call action on the IVP thread. Those set the statuses
// that later steps read; a step sets the statuses that start work, pace the
// reconnections (waits counted in cycles) and end tasks.
//
// The processor owns the log-in client, made when the first user or channel
// task needs a log-in; destroying the processor waits for a log-in thread
// that still runs, so it goes before the tasks do.
//
// Threads: the task loop's thread only.
#pragma once

#include <trunkhost/access/trunkhostLoginClient.h>
#include <trunkhost/manager/trunkhostManager.h>
#include <trunkhost/task/trunkhostTask.h>

#include <cstdint>
#include <functional>
#include <memory>

class TrunkhostTaskProcessor {
 public:
  /// What a step needs of the rest of the program; empty members take the
  /// program's own parts.
  struct Seams {
    /// Makes the log-in client with the version string (a
    /// TrunkhostLoginClient by default).
    std::function<std::unique_ptr<TrunkhostLoginClient>(const char* versionString)> makeLoginClient;
    /// The next free local call number (the IVP client's by default).
    std::function<uint16_t()> allocateCallNumber;
    /// Hands the task's call work to the IVP thread (the IVP client's call
    /// action by default).
    std::function<void(TrunkhostTask&)> processCallAction;
  };

  /// The result code of a connection that cannot be authenticated here: no
  /// free call number, or (without log-in) no usable media key setting.
  static constexpr int32_t kRefusedLocally = TrunkhostLoginClient::kNoProcedure;

  explicit TrunkhostTaskProcessor(Seams seams = Seams());
  ~TrunkhostTaskProcessor();
  TrunkhostTaskProcessor(const TrunkhostTaskProcessor&) = delete;
  TrunkhostTaskProcessor& operator=(const TrunkhostTaskProcessor&) = delete;

  /// One step of the task; false deactivates it.
  bool ProcessTask(TrunkhostManager& manager, TrunkhostTask& task);

  /// The log-in client, or null before the first log-in.
  TrunkhostLoginClient* GetLoginClient() const { return m_loginClient.get(); }

 private:
  /// What a step does with a task.
  enum class Step : uint8_t {
    End,  ///< nothing; the task goes inactive
    Wait,  ///< nothing; work elsewhere moves the task on
    Invalid,  ///< a request the status cannot take: logged, the task goes inactive
    LogIn,  ///< log in (or authenticate without log-in)
    ReconnectLogIn,  ///< clear the reconnection request, then log in
    StartCall,  ///< queue the default conferences and schedule the call set-up
    ReconnectCall,  ///< clear the reconnection request, then start the call
    Cleared,  ///< status CallCleared; the task goes inactive
    ToReconnect,  ///< status ToBeReconnected
    RunQueued,  ///< schedule the call action when work was queued
    HangUpToReconnect,  ///< mark reconnecting and schedule the hang-up
    HangUpToClear,  ///< mark clearing and schedule the hang-up
    Rebuild,  ///< to the reconnection wait with the conferences and routes to restore
    Drop,  ///< forget conferences and routes; the task goes inactive
    LongWait,  ///< one cycle of the long reconnection wait
    ShortWait,  ///< one cycle of the short reconnection wait
  };
  /// The step of a status and a life-cycle request, raw values outside the
  /// enumerations included.
  static Step StepFor(int32_t status, int32_t lifeCycle);

  bool LogIn(TrunkhostManager& manager, TrunkhostTask& task);
  /// Fails the authentication with kRefusedLocally and a level-2 line.
  static bool RefuseLocally(TrunkhostTask& task, const char* reason);
  bool StartCall(TrunkhostTask& task);
  /// Schedules the call action for the hang-up of a life-cycle request.
  void ScheduleHangup(TrunkhostTask& task, int32_t status, bool reconnect);
  bool Rebuild(TrunkhostTask& task);
  bool Drop(TrunkhostTask& task);
  bool LongWait(TrunkhostTask& task);
  bool ShortWait(TrunkhostTask& task);
  static bool Invalid(const TrunkhostTask& task, int32_t status, int32_t lifeCycle);
  uint16_t AllocateCallNumber();
  void Schedule(TrunkhostTask& task);

  Seams m_seams;
  std::unique_ptr<TrunkhostLoginClient> m_loginClient;
};
