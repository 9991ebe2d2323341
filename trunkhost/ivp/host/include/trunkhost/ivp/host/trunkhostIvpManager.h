// The trunk host's IVP manager: where connection tasks meet the IVP stack.
//
// It turns a task into an IVP call (MakeCall) and hangs the call up again
// (HangupCall); it carries out the requests that the command operations
// queued on a task (data-channel requests, conference actions, the online
// status) and collects call statistics; it receives the IVP stack's call
// callbacks and, through the trunk host data endpoint, every message of a
// call's data channel, finds the task the call belongs to, updates the task
// and the presence registry, and reports what happened as events (posted to
// the event manager) and client events (handed to the command interface).
//
// A task is matched to its call by its connection token (the call's local
// call number); the call token (the far end's address key) is kept once the
// call is answered. Incoming calls are answered at once; one that belongs to
// no task, or to a task being cleared, is hung up when it connects.
//
// Threads: every operation runs on the IVP thread (the scheduler's). The
// task list is used only there. Tasks are shared with other threads: only
// their own locked or atomic operations are used, never their read-write
// lock, and no log argument takes a task, registry or data-connection lock.
// No throw leaves a callback into the engine.
#pragma once

#include <trunkhost/ivp/host/trunkhostIvpConnection.h>
#include <trunkhost/ivp/ivpManager.h>

#include <trunkhost/ivp/data/ivpDataConnection.h>

#include <ptlib/pstring.h>
#include <ptlib/safecoll.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class CKxMessage;
class CIVPPresence;
class CTrunkhostPresence;
class TrunkhostCommandIF;
class TrunkhostEvent;
class TrunkhostTask;

namespace trunkhost {
class TrunkhostIvpDataEndpoint;
}

/// The frame values of a codec at a sampling rate, as a call carries them.
struct TrunkhostCodecFrame {
  uint16_t frameSize = 0;  ///< bytes of one encoded frame
  uint16_t frameTime = 0;  ///< samples of one frame
  uint16_t framesPerPacket = 0;
};

class TrunkhostIvpManager : public IVPManager {
  PCLASSINFO(TrunkhostIvpManager, IVPManager);

 public:
  /// Codec families.
  static constexpr int32_t kCodecG722 = 0x20;
  static constexpr int32_t kCodecPcm = 0x40;
  static constexpr int32_t kCodecWavPack = 0x100;
  static constexpr int32_t kCodecSpeex = 0x200;
  /// The calling name every call carries.
  static constexpr const char* kCallingName = "xambiax2";

  TrunkhostIvpManager();
  /// Empties the task list (the tasks are not deleted); the base then stops
  /// the IVP stack. The data endpoint lives on until the process ends.
  ~TrunkhostIvpManager() override;

  /// The live manager of the process, or null.
  static TrunkhostIvpManager* GetInstance();

  /// Where client events go; null makes none. Set before Initialise.
  void SetCommandInterface(TrunkhostCommandIF* commandInterface) { m_commandInterface.store(commandInterface); }
  TrunkhostCommandIF* GetCommandInterface() const { return m_commandInterface.load(); }

  // ---- set-up and factories
  /// Makes the data endpoint and opens the socket on the configured base
  /// listen port or, when that cannot be opened, the first one above it
  /// that can. 1 when listening; 0 when no port up to 65535 opens (then
  /// MakeCall refuses every call).
  virtual int Initialise(IVPMediaAudioDriverManager* audioDriverManager);
  /// Runs Initialise, so the IVP client's start searches the port too.
  bool Start(IVPMediaAudioDriverManager* audioDriverManager) override;
  virtual trunkhost::TrunkhostIvpDataEndpoint* CreateDataEndpoint();
  IVPConnection* CreateConnection(IVPProcessorAction* action) override;
  trunkhost::TrunkhostIvpDataEndpoint* GetDataEndpoint() const { return m_dataEndpoint.load(); }
  /// Whether Initialise found a port to listen on.
  bool IsListening() const { return m_listening.load(); }

  // ---- work on a task (the call action)
  using IVPManager::MakeCall;
  /// Places the task's call: 1 when placed, 0 when refused (wrong status,
  /// unknown connection type, codec or rate, no port, the engine's refusal).
  virtual int MakeCall(TrunkhostTask* task);
  /// Hangs the task's call up: by its call token once answered, by the
  /// connection of its connection token while it is being set up. 1 when a
  /// hang-up was started; 0 when no call was found, and then the task's
  /// tokens are cleared.
  virtual int HangupCall(TrunkhostTask* task);
  virtual void RunOtherCallAction(TrunkhostTask* task);
  virtual void RunConferenceAction(TrunkhostTask* task);
  virtual void UpdateOnlineStatus(TrunkhostTask* task);
  /// Copies each answered call's statistics into its task: the media
  /// path's counters in the record's first eight values, then average and
  /// largest jitter, time-average and largest buffer content (ms) and the
  /// times playout ran empty (defined in ivpmedia_get_statistics).
  virtual void RefreshConnectionStatistics(bool reset);
  /// The data connection of a token, referenced without a lock; empty when
  /// there is none.
  PSafePtr<trunkhost::IvpDataConnection> GetDataConnectionWithLock(uint16_t token);

  /// The listed task whose connection token is token (0 finds none).
  TrunkhostTask* FindTaskByConnectionToken(uint16_t token);
  size_t GetTaskCount() const { return m_tasks.size(); }

  /// The destination a task's call is placed to: by connection type (0 the
  /// user name, 1 "client_ivr.", 2 "channel_ivr." then name, "." and the
  /// version with '_' for '.' and "_win32"); empty for any other type.
  static std::string Destination(int32_t connectionType, const std::string& userName, const std::string& version);
  /// The frame values of a codec at a rate and frame duration; false for a
  /// codec or rate the stack cannot use.
  static bool CodecFrame(int32_t codec, int32_t rate, int32_t frameDurationMs, TrunkhostCodecFrame* frame);
  /// The frames per packet of a call of the codec for a configured frame
  /// duration, as CodecFrame hands them to the call: the duration over the
  /// codec's frame (5 ms for G.722, 20 ms for Speex, 1 ms for linear PCM),
  /// rounded down; 0 for another codec.
  static uint16_t FramesPerPacket(int32_t codec, int32_t frameDurationMs);
  /// The frame duration a call of the codec carries for a configured one:
  /// what the answered call reads back from its frames per packet
  /// (IVPConnection::FrameDuration of FramesPerPacket); 0 for another codec.
  static int32_t PacketDuration(int32_t codec, int32_t frameDurationMs);

  // ---- IVP stack callbacks
  /// 0: every incoming call is answered at once.
  int OnAnswerCall(IVPConnection* connection) override;
  void OnConnected(IVPConnection* connection) override;
  /// Calls the base in every case, so the connection leaves the list.
  void OnDisconnected(IVPConnection* connection) override;
  void OnFirstNotification(IVPConnection* connection, int flag) override;
  void OnSecondNotification(IVPConnection* connection, int flag) override;

  // ---- data-channel callbacks (from the data endpoint)
  virtual void OnDataConnected(uint16_t token);
  virtual void OnDataDisconnected(uint16_t token);
  virtual void OnReceiveContactGroup(uint16_t token, int modification, uint32_t groupId, const PString& name, int seq,
                                     int total);
  virtual void OnReceiveContact(uint16_t token, int modification, uint32_t contactId, uint32_t groupId,
                                const PString& text, int seq, int total);
  virtual void OnReceiveConferenceConfigUpdate(uint16_t token, uint64_t conferenceId, const PString& name,
                                               const PString& keyName, int permission, int seq, int total);
  virtual void OnReceiveConferenceLinkUpdate(uint16_t token, uint64_t conferenceA, uint64_t conferenceB, uint64_t info1,
                                             uint64_t info2, uint64_t info3);
  virtual void OnReceiveConferenceStatusUpdate(uint16_t token, uint64_t conferenceId, int permission);
  virtual void OnReceiveConferenceCall(uint16_t token, uint64_t conferenceId, uint64_t participantId, uint32_t callSet);
  virtual void OnReceiveConferenceRMK(uint16_t token, uint64_t conferenceId, uint64_t participantId);
  virtual void OnReceiveAuthentication(uint16_t token, uint64_t userId, uint64_t ivpAddress, int seq, int total);
  virtual void OnReceiveConfParticipant(uint16_t token, int kind, uint64_t conferenceId, uint64_t participantId,
                                        uint32_t status, const PString& displayName, int seq, int total);
  virtual void OnReceiveStatusUpdate(uint16_t token, uint32_t userId, uint32_t status, uint64_t ivpAddress, int seq,
                                     int total);
  virtual void OnReceiveInvite(uint16_t token, int command, const PString& senderName, uint64_t conferenceId,
                               uint64_t senderAddress, int seq, int total);
  virtual void OnReceiveChatMsg(uint16_t token, uint32_t senderId, const PString& senderName, const PString& text,
                                uint64_t senderAddress, int seq, int total);
  virtual void OnReceiveUpdateServerUp(uint16_t token);
  virtual void OnReceiveUnknownMessage(uint16_t token, const CKxMessage& message);

 protected:
  /// The presence registry the manager updates (the process's registry).
  virtual CIVPPresence* Presence();
  /// Makes a client event of type Event from args and hands it to the
  /// command interface; none is made while no command interface is set.
  template <class Event, class... Args>
  void DeliverClientEvent(const Args&... args)
  {
    if (TrunkhostCommandIF* commandInterface = GetCommandInterface())
      HandOverClientEvent(commandInterface, new Event(args...));
  }

  /// The registry as the trunk host's own, or null.
  CTrunkhostPresence* HostPresence();
  // The trunk host registry's own operations (nothing without it).
  virtual void RequestConferenceCall(uint64_t userId, uint64_t conferenceId, bool set);
  virtual void RMKConferenceParticipants(uint64_t userId, uint64_t conferenceId);
  virtual void SetParticipantDataToken(uint64_t userId, uint16_t token);
  virtual void DeliverUnknownMessage(uint64_t userId, const CKxMessage& message);

 private:
  int PlaceCall(TrunkhostTask* task);
  void ConnectedCall(IVPConnection* connection);
  void DisconnectedCall(IVPConnection* connection);
  void RemoveTask(TrunkhostTask* task);
  static void HandOverClientEvent(TrunkhostCommandIF* commandInterface, TrunkhostEvent* event);

  std::atomic<TrunkhostCommandIF*> m_commandInterface{nullptr};
  std::atomic<trunkhost::TrunkhostIvpDataEndpoint*> m_dataEndpoint{nullptr};
  std::atomic<bool> m_listening{true};
  /// The tasks whose calls this manager placed, each held by a counted
  /// reference (IVP thread only).
  std::vector<TrunkhostTask*> m_tasks;
};
