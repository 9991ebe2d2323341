// One controlled connection of the trunk host: a user, a channel or a
// connection without log-in.
//
// The task keeps the connection's parameters, its status and pending
// life-cycle request, the counters that pace and limit reconnection, and the
// queues through which work travels from the command thread to the IVP
// thread. It also keeps what survives a reconnection: requested conferences,
// applied audio routes, the latest statistics and the action results.
//
// Threads and locks: the manager's safe lists hand the task out with its
// read-write lock (the task loop or one command operation at a time); the
// IVP side never takes that lock. Inside it, the field lock guards the owned
// texts, the status with its result and the statistics; every queue and list
// has a lock of its own, held for one queue operation only (a move between
// two lists takes one after the other). Status, life-cycle, flags, tokens
// and counters are atomics. No log line is composed while one of the task's
// own locks is held. Records handed between threads are std::unique_ptr.
#pragma once

#include <trunkhost/control/trunkhostAudioDeviceInfo.h>
#include <trunkhost/control/trunkhostAudioRoute.h>

#include <ptlib/pstring.h>
#include <ptlib/safecoll.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

enum TaskStatus : int32_t {
  TaskStatus_Idle = 0,
  TaskStatus_ToBeAuthenticated = 1,
  TaskStatus_Authenticating = 2,
  TaskStatus_Authenticated = 3,
  TaskStatus_AuthenticationFailed = 4,
  TaskStatus_ToDoCallSetup = 5,
  TaskStatus_SettingUpCall = 6,
  TaskStatus_CallInProgress = 7,
  TaskStatus_ClearingCall = 8,
  TaskStatus_CallCleared = 9,
  TaskStatus_CallSetupFailed = 10,
  TaskStatus_ToBeReconnected = 11,
};

enum LifeCycleActionStatus : int32_t {
  LifeCycleActionStatus_None = 0,
  LifeCycleActionStatus_ToBeReconnected = 1,
  LifeCycleActionStatus_Reconnecting = 2,
  LifeCycleActionStatus_ToBeCleared = 3,
  LifeCycleActionStatus_Clearing = 4,
};

/// Connection types.
enum TrunkhostConnectionType : int32_t {
  ConnectionType_NoLogin = 0,
  ConnectionType_User = 1,
  ConnectionType_Channel = 2,
};

class TrunkhostTask : public PSafeObject {
  PCLASSINFO(TrunkhostTask, PSafeObject)

 public:
  /// No action result recorded.
  static constexpr int32_t kNoResult = -99999;
  /// The action results kept before the oldest are dropped.
  static constexpr size_t kMaxActionResults = 40;
  static constexpr size_t kDroppedActionResults = 15;
  /// The route cursor once a walk has ended.
  static constexpr int32_t kRouteWalkEnded = INT32_MAX;

  /// One action result; -1 marks a gap where older results were dropped.
  class ActionResult : public PObject {
    PCLASSINFO(ActionResult, PObject)
   public:
    explicit ActionResult(int32_t value) : result(value) {}
    int32_t result;
  };

  /// Data-channel request commands.
  enum OtherCallCommand : int32_t {
    Cmd_RequestContacts = 6,
    Cmd_RequestConference = 7,
    Cmd_RequestContactGroups = 8,
    Cmd_RequestChannels = 9,
    Cmd_SelectPartition = 10,
    Cmd_SelectRole = 11,
    Cmd_SetStatus = 12,
    Cmd_SendInvite = 13,
    Cmd_SendChat = 14,
    Cmd_SetICMode = 15,
  };

  /// A data-channel request: a command and one value (12 to 14 carry more).
  class OtherCallAction : public PObject {
    PCLASSINFO(OtherCallAction, PObject)
   public:
    OtherCallAction(int32_t actionType, int32_t actionValue) : type(actionType), value(actionValue) {}
    int32_t type;
    int32_t value;
  };

  /// A status report; the status is the base's value.
  class SetStatusAction : public OtherCallAction {
    PCLASSINFO(SetStatusAction, OtherCallAction)
   public:
    SetStatusAction(int32_t status, int32_t type, int32_t inputs, int32_t outputs)
        : OtherCallAction(Cmd_SetStatus, status), statusType(type), numInputs(inputs), numOutputs(outputs)
    {}
    int32_t statusType;
    int32_t numInputs;
    int32_t numOutputs;
  };

  /// An invitation; the command is the base's value.
  class SendInviteAction : public OtherCallAction {
    PCLASSINFO(SendInviteAction, OtherCallAction)
   public:
    SendInviteAction(int32_t cmd, const PString& source, uint64_t conference, uint64_t dest)
        : OtherCallAction(Cmd_SendInvite, cmd), sourceUser(source), conferenceId(conference), destination(dest)
    {}
    PString sourceUser;
    uint64_t conferenceId;
    uint64_t destination;
  };

  /// A chat message.
  class SendChatAction : public OtherCallAction {
    PCLASSINFO(SendChatAction, OtherCallAction)
   public:
    SendChatAction(uint64_t chatCid, uint64_t dest, const PString& user, const PString& text)
        : OtherCallAction(Cmd_SendChat, 0), cid(chatCid), destination(dest), userName(user), message(text)
    {}
    uint64_t cid;
    uint64_t destination;
    PString userName;
    PString message;
  };

  enum ConferenceActionType : int32_t {
    CHANGE_STATUS = 0,
    SET_VOLUME = 1,
    SET_MUTE = 2,
    SET_CALL = 3,
    SET_RMK = 4,
    GET_CONFS = 5,
  };

  class ConferenceAction : public PObject {
    PCLASSINFO(ConferenceAction, PObject)
   public:
    ConferenceAction(uint64_t conference, int32_t actionType, int32_t actionValue)
        : conferenceId(conference), type(actionType), value(actionValue)
    {}
    uint64_t conferenceId;
    int32_t type;
    int32_t value;
  };

  /// Takes the next id (the first task is 1; ids are never reused).
  TrunkhostTask();
  ~TrunkhostTask() override;
  TrunkhostTask(const TrunkhostTask&) = delete;
  TrunkhostTask& operator=(const TrunkhostTask&) = delete;

  virtual PString GetDataString() const;
  virtual void SetDataString(const PString& text);
  virtual PString GetInfoString() const;
  virtual void SetInfoString(const PString& text);

  /// Back to the initial state: counters, life-cycle, flags, status, owned
  /// texts, ports, ids and tokens, every queue and list. The connection
  /// data, data and info strings and the connection type stay.
  void ResetTask();

  // ---- identity and status ---------------------------------------------------
  int32_t GetTaskId() const { return m_taskId; }
  /// Refuses (false, nothing changes) a status outside 0 to 11.
  bool SetTaskStatus(int32_t status, int32_t result);
  int32_t GetTaskStatus() const { return m_status.load(); }
  int32_t GetLastActionResult() const;
  /// Stores any status number, unchecked (tests of the status answers).
  void ForceStatusForTest(int32_t status) { m_status.store(status); }
  /// The name of a status 0 to 11, else empty.
  static const char* TaskStatusName(int32_t status);

  // ---- life-cycle ------------------------------------------------------------
  int32_t GetLifeCycle() const { return m_lifeCycle.load(); }
  void ClearLifeCycle() { m_lifeCycle.store(LifeCycleActionStatus_None); }
  /// Stores any life-cycle number, unchecked (tests of invalid values).
  void ForceLifeCycleForTest(int32_t lifeCycle) { m_lifeCycle.store(lifeCycle); }
  /// Clears the life-cycle only while it still holds expected; false (and
  /// nothing changes) when another request has replaced it.
  bool ClearLifeCycleFrom(int32_t expected)
  {
    return m_lifeCycle.compare_exchange_strong(expected, LifeCycleActionStatus_None);
  }
  /// ToBeReconnected, unless a clearing is requested or under way.
  void RequestReconnect();
  /// Reconnecting, unless a clearing is requested or under way.
  void MarkReconnecting();
  /// ToBeCleared, unless a clearing is under way.
  void RequestClear();
  void MarkClearing() { m_lifeCycle.store(LifeCycleActionStatus_Clearing); }
  bool IsClearingRequested() const;

  // ---- reconnect counters ----------------------------------------------------
  void SetLongReconnectWait(int32_t cycles);
  void SetShortReconnectWait(int32_t cycles);
  /// Budget limit and budget; negative is unlimited.
  void SetReconnectBudget(int32_t tries);
  /// True when unlimited; otherwise counts one down and tells whether it is
  /// still 0 or more.
  bool ConsumeReconnectBudget();
  void ReloadReconnectWaits();
  /// Counts the long (short) wait down by one; the value left.
  int32_t CountDownLongWait() { return --m_longWait; }
  int32_t CountDownShortWait() { return --m_shortWait; }
  void ReloadReconnectBudget() { m_budget.store(m_budgetLimit.load()); }
  int32_t GetLongWaitReload() const { return m_longWaitReload.load(); }
  int32_t GetShortWaitReload() const { return m_shortWaitReload.load(); }
  int32_t GetLongWait() const { return m_longWait.load(); }
  int32_t GetShortWait() const { return m_shortWait.load(); }
  int32_t GetReconnectBudget() const { return m_budget.load(); }
  int32_t GetReconnectBudgetLimit() const { return m_budgetLimit.load(); }

  // ---- parameters -------------------------------------------------------------
  /// The texts are copied; a null argument changes nothing (false).
  bool SetUserName(const char* text);
  bool SetPassword(const char* text);
  bool SetLoginServerAddress(const char* text);
  bool SetMediaServerAddress(const char* text);
  bool SetMediaKey(const char* text);
  /// Copies; empty when not set.
  std::string GetUserName() const;
  std::string GetPassword() const;
  std::string GetLoginServerAddress() const;
  std::string GetMediaServerAddress() const;
  std::string GetMediaKey() const;
  bool HasUserName() const;
  bool HasPassword() const;
  bool HasLoginServerAddress() const;

  bool SetLoginServerPort(uint16_t port)
  {
    m_loginServerPort.store(port);
    return true;
  }
  uint16_t GetLoginServerPort() const { return m_loginServerPort.load(); }
  bool SetMediaServerPort(uint16_t port)
  {
    m_mediaServerPort.store(port);
    return true;
  }
  uint16_t GetMediaServerPort() const { return m_mediaServerPort.load(); }
  bool SetUserId(uint32_t id)
  {
    m_userId.store(id);
    return true;
  }
  uint32_t GetUserId() const { return m_userId.load(); }
  bool SetLocalCallNumber(uint16_t number)
  {
    m_localCallNumber.store(number);
    return true;
  }
  uint16_t GetLocalCallNumber() const { return m_localCallNumber.load(); }
  bool SetConnectionType(int32_t type)
  {
    m_connectionType.store(type);
    return true;
  }
  int32_t GetConnectionType() const { return m_connectionType.load(); }
  bool SetCallToken(uint64_t token)
  {
    m_callToken.store(token);
    return true;
  }
  uint64_t GetCallToken() const { return m_callToken.load(); }
  bool SetConnectionToken(uint16_t token)
  {
    m_connectionToken.store(token);
    return true;
  }
  uint16_t GetConnectionToken() const { return m_connectionToken.load(); }
  void SetConnectionData(const PString& data);
  PString GetConnectionData() const;

  /// Notes why the last log-in failed, in words; true when that differs
  /// from the reason noted before, so each reason is reported once while it
  /// stays the same. An empty reason (a log-in that succeeded) forgets it.
  bool NoteLoginFailure(const std::string& reason);
  /// Notes why the connection's call ended; true when the end is to be
  /// reported: always for a call that was in progress, once while the same
  /// reason ends call after call that never came up.
  bool NoteCallEnd(const std::string& reason, bool wasInProgress);

  // ---- flags ------------------------------------------------------------------
  bool AreActionsPending() const { return m_actionsPending.load(); }
  void ClearActionsPending() { m_actionsPending.store(false); }
  /// Asks the next step to schedule the call work again.
  void MarkActionsPending() { m_actionsPending.store(true); }
  bool IsDataChannelReady() const { return m_dataChannelReady.load(); }
  void SetDataChannelReady(bool ready) { m_dataChannelReady.store(ready); }
  bool AreDefaultConferencesQueued() const { return m_defaultConferencesQueued.load(); }

  // ---- queues -----------------------------------------------------------------
  void QueueOtherCallAction(int32_t type, int32_t value);
  void QueueSetStatusAction(int32_t status, int32_t statusType, int32_t numInputs, int32_t numOutputs);
  /// A null text is taken as empty.
  void QueueSendInviteAction(int32_t cmd, const char* sourceUser, uint64_t conferenceId, uint64_t destination);
  void QueueSendChatAction(uint64_t cid, const char* userName, const char* message, uint64_t destination);
  std::unique_ptr<OtherCallAction> DequeueOtherCallAction();
  bool HasOtherCallActions() const;

  void QueueConferenceAction(uint64_t conferenceId, int32_t type, int32_t value);
  std::unique_ptr<ConferenceAction> DequeueConferenceAction();
  bool HasConferenceActions() const;

  /// A level above 0 applies the route, 0 removes it.
  void QueueAudioRouteAction(int32_t transactNbr, int32_t devIdx, int32_t portIdx, bool isPlayback, int32_t level);
  std::unique_ptr<TrunkhostAudioRoute> DequeueAudioRouteAction();
  bool HasAudioRouteActions() const;
  int GetAudioRouteActionCount() const;

  // ---- conference memory --------------------------------------------------------
  /// Keeps a carried-out CHANGE_STATUS action, one per conference (a status
  /// of 0 forgets the conference); any other action is dropped.
  void RememberConferenceAction(std::unique_ptr<ConferenceAction> action);
  int GetRequestedConferenceCount() const;
  /// The server-reported state of a conference; 0 forgets it.
  void UpdateConferenceState(uint64_t conferenceId, int32_t state);
  /// -1 when the conference has no reported state.
  int32_t GetConferenceState(uint64_t conferenceId) const;
  void ClearConferenceStates();
  /// For a channel connection, once: joins its two default conferences.
  void QueueDefaultConferences();
  /// Moves the requested conferences, in order, to the pending queue.
  void RejoinRequestedConferences();

  // ---- audio routes ---------------------------------------------------------------
  /// Keeps a carried-out route: replaces the current route of the same
  /// device, port and direction, or removes it when the level is 0.
  void UpdateCurrentAudioRoutes(std::unique_ptr<TrunkhostAudioRoute> route);
  void ClearCurrentAudioRoutes();
  /// Moves the current routes, in order, to the route-action queue.
  void ReactivateCurrentAudioRoutes();
  /// Copies of the current routes in a deleting list, or null when there
  /// are none; the caller owns the list.
  TrunkhostAudioRouteList* CopyCurrentAudioRoutes() const;
  int GetCurrentAudioRouteCount() const;
  /// A walk over the current routes (one thread only): the route at the
  /// cursor as a copy, or null, which ends the walk.
  std::unique_ptr<TrunkhostAudioRoute> FirstCurrentAudioRoute();
  std::unique_ptr<TrunkhostAudioRoute> NextCurrentAudioRoute();

  // ---- results and statistics ---------------------------------------------------
  void SetActionResult(int32_t result);
  /// The results oldest first, joined by ","; reading empties them.
  PString GetLastActionResultAsString();
  void UpdateStatistics(uint32_t statsTimeIntervalInMs, uint32_t packetsIncoming, uint32_t packetsOutgoing,
                        uint32_t packetsDisordered, uint32_t packetsTooLate, uint32_t packetsMissing,
                        uint32_t packetsRecovered, uint32_t packetsDropped, uint32_t avgJitter, uint32_t maxJitter,
                        uint32_t timeAvgBufferContent, uint32_t timeMaxBufferContent, uint32_t inactiveCount);
  TrunkhostConnectionStatistics GetStatistics() const;

  /// Same user on the same log-in server (both present on both), and this
  /// task is not being cleared.
  bool IsDuplicateOf(const TrunkhostTask* other) const;

 private:
  static bool StoreText(std::string& field, bool& present, const char* text);
  std::unique_ptr<TrunkhostAudioRoute> CurrentRouteAt(int32_t index) const;

  const int32_t m_taskId;

  mutable TsaMutex m_fieldLock;
  int32_t m_lastActionResult TSA_GUARDED_BY(m_fieldLock) = kNoResult;
  std::string m_userName TSA_GUARDED_BY(m_fieldLock);
  std::string m_password TSA_GUARDED_BY(m_fieldLock);
  std::string m_loginServerAddress TSA_GUARDED_BY(m_fieldLock);
  std::string m_mediaServerAddress TSA_GUARDED_BY(m_fieldLock);
  std::string m_mediaKey TSA_GUARDED_BY(m_fieldLock);
  bool m_hasUserName TSA_GUARDED_BY(m_fieldLock) = false;
  bool m_hasPassword TSA_GUARDED_BY(m_fieldLock) = false;
  bool m_hasLoginServerAddress TSA_GUARDED_BY(m_fieldLock) = false;
  bool m_hasMediaServerAddress TSA_GUARDED_BY(m_fieldLock) = false;
  bool m_hasMediaKey TSA_GUARDED_BY(m_fieldLock) = false;
  PString m_connectionData TSA_GUARDED_BY(m_fieldLock);
  PString m_dataString TSA_GUARDED_BY(m_fieldLock);
  PString m_infoString TSA_GUARDED_BY(m_fieldLock);
  TrunkhostConnectionStatistics m_statistics TSA_GUARDED_BY(m_fieldLock);
  std::string m_loginFailure TSA_GUARDED_BY(m_fieldLock);
  std::string m_setupEnd TSA_GUARDED_BY(m_fieldLock);  // the last reported end of a call that never came up

  std::atomic<int32_t> m_status{TaskStatus_Idle};
  std::atomic<uint16_t> m_loginServerPort{0};
  std::atomic<uint16_t> m_mediaServerPort{0};
  std::atomic<uint32_t> m_userId{0};
  std::atomic<uint16_t> m_localCallNumber{0};
  std::atomic<int32_t> m_connectionType{ConnectionType_NoLogin};
  std::atomic<uint64_t> m_callToken{0};
  std::atomic<uint16_t> m_connectionToken{0};
  std::atomic<int32_t> m_lifeCycle{LifeCycleActionStatus_None};
  std::atomic<int32_t> m_budgetLimit{20};
  std::atomic<int32_t> m_shortWaitReload{6};
  std::atomic<int32_t> m_longWaitReload{50};
  std::atomic<int32_t> m_budget{20};
  std::atomic<int32_t> m_shortWait{6};
  std::atomic<int32_t> m_longWait{50};
  std::atomic<bool> m_defaultConferencesQueued{false};
  std::atomic<bool> m_actionsPending{false};
  std::atomic<bool> m_dataChannelReady{false};
  std::atomic<int32_t> m_routeCursor{kRouteWalkEnded};

  mutable TsaMutex m_otherCallLock;
  std::deque<std::unique_ptr<OtherCallAction>> m_otherCallActions TSA_GUARDED_BY(m_otherCallLock);
  mutable TsaMutex m_pendingConferenceLock;
  std::deque<std::unique_ptr<ConferenceAction>> m_pendingConferences TSA_GUARDED_BY(m_pendingConferenceLock);
  mutable TsaMutex m_requestedConferenceLock;
  std::deque<std::unique_ptr<ConferenceAction>> m_requestedConferences TSA_GUARDED_BY(m_requestedConferenceLock);
  mutable TsaMutex m_conferenceStateLock;
  std::deque<std::unique_ptr<ConferenceAction>> m_conferenceStates TSA_GUARDED_BY(m_conferenceStateLock);
  mutable TsaMutex m_actionResultLock;
  std::deque<std::unique_ptr<ActionResult>> m_actionResults TSA_GUARDED_BY(m_actionResultLock);
  mutable TsaMutex m_routeActionLock;
  std::unique_ptr<TrunkhostAudioRouteList> m_routeActions TSA_GUARDED_BY(m_routeActionLock);
  mutable TsaMutex m_currentRouteLock;
  std::unique_ptr<TrunkhostAudioRouteList> m_currentRoutes TSA_GUARDED_BY(m_currentRouteLock);
};
