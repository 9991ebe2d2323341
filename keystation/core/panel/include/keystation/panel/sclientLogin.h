// The server log-in client: one log-in at a time on a thread of its own.
// The thread asks the conference-control service over TLS for the user's
// authentication (the password travels as MD5(salt + password) only), judges
// the answer and hands exactly one result to the core object
// (OnSClientLoginResult), then announces a new program version when the
// answer named one. A digest that cannot be computed ends the log-in with
// kDigestFailed before anything is sent.
//
// TLS: the CA file (default "cacert.pem" in the current folder) when it can
// be read, else the system's CA store; the client's safe default options
// (host name checked, no plain HTTP).
//
// A log-in that fails or is refused is logged at level 2 with the server
// and the reason in words: no answer in time, the TLS verification error,
// the CA file not found where it was looked for and the system's store not
// trusting the server, the server's refusal. The server's refusal is
// kDenied whether its answer carried a refusing status or refused the
// request itself (a fault, an HTTP client-error status 4xx); kRequestFailed
// is a request that got no answer of the service, an HTTP status of
// another class without a fault among them (a proxy's or a restarting
// server's 5xx, a redirect), logged with the status. The user name and the texts of the reason
// are logged with their control characters written out.
//
// Threads: SendAuthenticationRequest on the caller's thread (the GUI); the
// log-in thread runs LoginThreadProcessing. The busy flag is the only guard
// against a second log-in thread; the strings of a request are written only
// while no thread runs and read only by that thread. No password, digest or
// key reaches a log.
#pragma once

#include <ptlib/pstring.h>
#include <ptlib/tsamutex.h>

#include <basekit/fcThread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class CSoftPanel;
class CQorpLC;
struct CQorpLCOptions;

class sclientLogin {
 public:
  // Result codes of a log-in attempt.
  enum Result : int {
    kAccepted = 129,
    kAuthenticated = 130,
    kDenied = 131,  // the server refused: a refusing status, a fault or an HTTP 4xx
    kRequestFailed = 132,  // no answer: time-out, TLS failure, no connection, another HTTP status
    kDigestFailed = 134,
    kSetupFailed = 135,
    kThreadFailed = 136,
  };

  sclientLogin(const PString& version, CSoftPanel& core);
  ~sclientLogin();
  sclientLogin(const sclientLogin&) = delete;
  sclientLogin& operator=(const sclientLogin&) = delete;

  // False when a request still runs or no thread can be made.
  bool SendAuthenticationRequest(const char* user, const char* password, const char* server);
  void LoginThreadProcessing();
  bool IsBusy() const { return m_busy.load(); }
  // Joins a log-in thread that has been started (then waits 10 ms).
  void JoinThread();
  // The CA file tried first (tests point it at their own).
  void SetCaFile(const std::string& path);
  // Makes the conference-control client of a log-in (endpoint, CA file or
  // null, options), never null; a CQorpLC unless a test sets another.
  using ClientFactory =
      std::function<std::unique_ptr<CQorpLC>(const char* endpoint, const char* caFile, const CQorpLCOptions& options)>;
  void SetClientFactory(ClientFactory factory);

  // The local IPv4 address that reaches host:port over TCP (dotted), or
  // "Unknown Address".
  static std::string LocalAddressTowards(const std::string& server);

 private:
  static void* ThreadEntry(void* self);
  // The level-2 line of a failed log-in: user, server, result and reason.
  void LogFailure(int result, const std::string& reason) const;
  void Deliver();
  void Wipe();

  CSoftPanel& m_core;
  std::string m_version;
  std::atomic<bool> m_threadStarted{false};
  FCThread m_thread;
  std::atomic<bool> m_busy{false};
  // The request under way and its outcome: written before the thread starts
  // and by the thread alone until busy clears.
  std::string m_user;
  std::string m_password;
  std::string m_server;
  int m_result = kAccepted;
  int m_userId = 0;
  int m_callNumber = 0;
  std::string m_routerInitialKey;
  bool m_hasKey = false;
  PString m_status;
  PString m_newVersionName;
  PString m_newVersionUrl;
  bool m_announceVersion = false;
  // The CA file and the client factory: set by tests on their thread, read
  // by the log-in thread.
  mutable TsaMutex m_caLock;
  std::string m_caFile TSA_GUARDED_BY(m_caLock){"cacert.pem"};
  ClientFactory m_clientFactory TSA_GUARDED_BY(m_caLock);
};
