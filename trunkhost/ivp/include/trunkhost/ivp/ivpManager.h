// The object face of the trunk host's IVP engine: one manager per process
// owns the UDP socket on the IVP base port, the receiver and transmitter
// actions and the list of live connections; it places outgoing calls,
// accepts incoming ones and hangs calls up.
//
// Threads: the IVP work runs on the IVP thread (the scheduler's). The
// connection list has a lock: changes take it, and other threads look a
// connection up and call it under it (hang-ups, the command thread), so a
// connection is never deleted while another thread uses it.
#pragma once

#include <basekit/fcScheduler.h>
#include <basekit/fcThread.h>

#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class FCSock;
class IVPConnection;
class IVPProcessorAction;
class IVPReceiverAction;
class IVPTransmitterAction;
class IVPMediaAudioDriverManager;
struct IVPConnectionParameters;
struct ivp_processor;

/// The candidate key of incoming calls unless configured otherwise.
inline constexpr const char* IVP_DEFAULT_CANDIDATE_KEY = "D1B3E5A7092C4F6E8B0D2A4C6E8F1357";

class IVPManager : public PObject {
  PCLASSINFO(IVPManager, PObject);

 public:
  IVPManager();
  /// Destroys the network actions, terminates the scheduler, closes the
  /// socket and deletes the remaining connections. The scheduler thread has
  /// stopped.
  ~IVPManager() override;

  /// The registered manager; a plain one is made when none was registered.
  static IVPManager& Instance();
  /// Registers the process's manager (null forgets it).
  static void SetInstance(IVPManager* manager);

  virtual bool Start(IVPMediaAudioDriverManager* audioDriverManager);
  virtual bool RunScheduler();
  virtual void SuspendNetwork();
  virtual IVPConnection* CreateConnection(IVPProcessorAction* action);
  /// Places a call from local call number callno (0: a drawn one). Null,
  /// with no connection left listed, when the call cannot be placed.
  virtual IVPConnection* MakeCall(const IVPConnectionParameters& parameters, int callno);
  virtual int OnAnswerCall(IVPConnection* connection);
  virtual int OnIncomingCall(ivp_processor* processor, IVPProcessorAction* action);
  virtual bool HangUpAllConnections();
  virtual bool HangUpConnectionByKey(uint64_t remoteKey);
  virtual bool HangUpConnection(IVPConnection* connection);
  virtual void OnConnected(IVPConnection* connection);
  /// Removes the connection from the list and deletes it; a subclass calls
  /// the base last.
  virtual void OnDisconnected(IVPConnection* connection);
  virtual void OnFirstNotification(IVPConnection*, int) {}
  virtual void OnSecondNotification(IVPConnection*, int) {}
  /// The candidate keys of incoming calls (one).
  virtual std::vector<std::string> GetKeys();
  virtual void SetPort(uint16_t port) { m_port = port; }
  virtual uint16_t GetPort() const { return m_port; }
  /// The address Start binds (host order); every address unless set.
  void SetListenAddress(uint32_t address) { m_listenAddress = address; }
  virtual uint16_t AllocateCallNumber();
  virtual bool QueryPair(int32_t, int32_t) { return true; }
  virtual void AddConnection(IVPConnection* connection);
  /// Key 0 finds nothing. Off the IVP thread use WithConnection, which
  /// keeps the connection listed while it is used.
  virtual IVPConnection* FindConnectionByRemoteKey(uint64_t remoteKey);
  /// 32 lower-case hexadecimal digits of the MD5 digest of a followed by b;
  /// empty when the digest cannot be computed.
  virtual PString MakeKey(const PString& a, const PString& b);
  /// The connection of a local call number, or null (call number 0: none).
  IVPConnection* FindConnectionByCallNumber(uint16_t callno);

  /// The candidate key (secret; never logged).
  void SetCandidateKey(const std::string& key) { m_candidateKey = key; }
  IVPMediaAudioDriverManager* GetAudioDriverManager() const { return m_audioDriverManager; }
  /// Calls fn with the connection of a remote key (or null) under the list lock.
  void WithConnection(uint64_t remoteKey, const std::function<void(IVPConnection*)>& fn);
  size_t GetConnectionCount();

 private:
  /// Takes the connection out of the list (not deleted); false when it was
  /// not listed.
  bool Unlist(IVPConnection* connection);

  FCSock* m_socket = nullptr;
  uint16_t m_port = 0;
  uint32_t m_listenAddress = 0;
  IVPReceiverAction* m_receiver = nullptr;
  IVPTransmitterAction* m_transmitter = nullptr;
  FCMutex m_listLock;  ///< recursive
  std::vector<IVPConnection*> m_connections TSA_GUARDED_BY(m_listLock);  ///< owned
  IVPMediaAudioDriverManager* m_audioDriverManager = nullptr;
  std::string m_candidateKey = IVP_DEFAULT_CANDIDATE_KEY;
};

/// Hangs up the connection of a remote key on the IVP thread, once. A call
/// whose peer has not answered yet has no remote key: it is found by its
/// local call number.
class HangupAction : public FCAction {
  PCLASSINFO(HangupAction, FCAction);

 public:
  /// Registers at the end of construction (made on any thread).
  explicit HangupAction(uint64_t remoteKey, uint16_t callno = 0);
  int Run() override;

 private:
  uint64_t m_remoteKey;
  uint16_t m_callno;
};
