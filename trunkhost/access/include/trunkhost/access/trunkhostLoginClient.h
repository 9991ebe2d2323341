// The log-in client of the trunk host's user and channel connections: one
// log-in at a time, each on a log-in thread of its own, through the
// conference-control client over verified TLS. The outcome (status, result
// code, user id and media key) is written into the connection's task.
//
// TLS: the CA file ("cacert.pem" in the current folder unless set) is
// required; without it no request is sent (135). The client keeps its host
// check: the server's certificate must name the log-in server address.
//
// Every failure is logged at level 2 with the connection, the log-in server
// and the reason in words (the CA file looked for, the certificate, the
// server's refusal, a server that does not answer, a local check), once
// while the connection's reason stays the same: the retries of the task
// loop do not repeat it. A log-in that succeeds forgets the reason.
//
// Threads: construction, IsBusy, SendAuthenticationRequest and destruction
// run on the task loop's thread; LoginThreadProcessing on the log-in thread.
// The busy flag (atomic) is set by SendAuthenticationRequest before the
// thread starts and cleared by the thread when it has finished, whatever
// happened; a request while busy is refused and touches nothing. The
// parameters of a log-in are written only while no log-in thread runs and
// read only by that thread. The task is held by a counted reference until
// the thread has finished with it.
//
// Secrets: the password, its digest, the media key and the salt never
// reach a log line; the copies kept here are wiped once the log-in thread
// has finished with them.
#pragma once

#include <trunkhost/task/trunkhostTask.h>

#include <basekit/fcThread.h>

#include <ptlib/safecoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CQorpLC;

class TrunkhostLoginClient {
 public:
  /// Result codes written into the task with its status.
  enum Result : int32_t {
    kStarted = 129,
    kAuthenticated = 130,
    kDenied = 131,
    kRequestFailed = 132,
    kNoProcedure = 134,  // also: a user password digest that cannot be computed
    kSetupFailed = 135,
    kThreadFailed = 136,
    kNoServerAddress = 142,
    kNoUserName = 143,
    kNoPassword = 144,
    kWrongStatus = 145,
    kNotUtf8 = 146,  // the log-in name or the password is not UTF-8 text
  };

  /// Makes the conference-control client for a server URL and a CA file (by
  /// default a CQorpLC with its own safe options). May throw.
  using ClientFactory = std::function<std::unique_ptr<CQorpLC>(const char* url, const char* caFile)>;

  /// The CA file looked up unless another is set.
  static constexpr const char* kDefaultCaFile = "cacert.pem";
  /// The local address sent when it cannot be learnt.
  static constexpr const char* kUnknownAddress = "Unknown Address";

  /// versionString: the client version sent to the server (null: empty).
  explicit TrunkhostLoginClient(const char* versionString);
  /// Waits for a log-in thread that still runs, then wipes the parameters.
  virtual ~TrunkhostLoginClient();
  TrunkhostLoginClient(const TrunkhostLoginClient&) = delete;
  TrunkhostLoginClient& operator=(const TrunkhostLoginClient&) = delete;

  /// Starts one log-in for the task; true when its log-in thread runs. A
  /// task with missing parameters or in the wrong status is failed with its
  /// code; while busy nothing is touched.
  virtual bool SendAuthenticationRequest(TrunkhostTask* task);
  virtual bool IsBusy() const { return m_busy.load(); }

  /// The CA file (set before a log-in starts).
  void SetCaFile(std::string path) { m_caFile = std::move(path); }
  /// The factory of the conference-control client (set before a log-in).
  void SetClientFactory(ClientFactory factory) { m_clientFactory = std::move(factory); }
  /// Waits for a started log-in thread to end; false when the wait failed.
  bool JoinThread();

  /// The local IPv4 address (dotted) of a TCP connection to a dotted IPv4
  /// address and port, found within a bound; kUnknownAddress otherwise.
  /// Names the failing step in `failure` ("Open" or "Connect") when asked.
  static std::string LocalAddressTowards(const std::string& address, uint16_t port, std::string* failure = nullptr);

 private:
  static void* ThreadEntry(void* self);
  void LoginThreadProcessing();
  bool RetrieveAuthenticationParams(TrunkhostTask* task);
  void ClearParams();
  /// Makes the conference-control client; false with the reason in words.
  bool SetupQorp(std::string& failure);
  /// Drops the conference-control client of the last log-in, if any.
  void ReleaseQorp();
  void ProcessUserLogin(TrunkhostTask& task);
  void ProcessChannelLogin(TrunkhostTask& task);
  /// Status failed with the code; the reason (in words) is logged unless
  /// it is the one the task's last failure was logged with.
  static void Fail(TrunkhostTask& task, int32_t code, const std::string& reason);
  // Stores an answer (result, status, id, key) in the task; false when the
  // request failed (for the client's last reason) or the server refused
  // (the task then holds the failure).
  bool StoreAnswer(TrunkhostTask& task, int result, const std::string& status, uint32_t id, const char* mediaKey);

  FCThread m_loginThread;
  std::atomic<bool> m_busy{false};
  bool m_threadStarted = false;
  PSafePtr<TrunkhostTask> m_task;
  std::unique_ptr<CQorpLC> m_client;
  const std::string m_versionString;
  std::string m_userName;
  std::string m_password;
  std::string m_loginServerAddress;
  uint16_t m_loginServerPort = 0;
  std::string m_caFile = kDefaultCaFile;
  ClientFactory m_clientFactory;
};
