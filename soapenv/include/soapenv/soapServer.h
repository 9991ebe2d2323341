// SoapServer: what the SOAP servers of this system share. It owns the
// listening SOAP context and a small fixed set of serving threads; Start
// binds and starts them, Stop asks them to end and Wait waits for them.
//
// The serving threads take turns at accepting: one free thread at a time
// holds the turn and waits for a connection on the listening socket; the
// thread that accepts one passes the turn to a free thread (the one that
// began waiting last) and then reads, parses and answers that connection's
// requests itself, on its own copy of the listening context, until the
// connection closes. A thread that has served its connection takes the turn
// again if no thread holds it, else it waits until the turn is passed to it.
// Waiting for a client's bytes therefore holds only its own serving thread:
// an idle or slow connection delays no other. While every thread serves a
// connection none accepts, so connections beyond the set wait in the listen
// backlog. The operations themselves still run one at a time: the service
// layer runs each under the operation lock (Operation).
//
// A derived server gives its hooks: it prepares the context for its service,
// serves each accepted connection and writes its own log lines at the loop's
// events. Its destructor calls StopServing first, so no thread of the server
// runs a hook on a part already destroyed.
//
// Threads: Start, Stop and Wait come from the owner's thread, and so do the
// prepare hook and the release hook of a failed start. The first serving
// thread (the one Wait waits for) holds the turn from the start and runs
// the started hook before it first accepts; at the end it waits for the
// others, joins them and runs the release and stopped hooks. The timedOut
// and acceptFailed hooks run on the thread holding the turn, the serve hook
// and the operations on the thread serving the connection.
#pragma once

#include <stdsoap2.h>

#include <soapenv/soapFiles.h>
#include <soapenv/soapSupport.h>

#include <basekit/fcThread.h>

#include <ptlib/tsamutex.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <vector>

class SoapServer {
 public:
  virtual ~SoapServer();
  SoapServer(const SoapServer&) = delete;
  SoapServer& operator=(const SoapServer&) = delete;

  // Binds host:port (host null: every interface) and starts the threads; 1
  // on success, 0 on failure (logged; no socket is left open, so the port
  // is free again). keyFile and keyPassword go to PrepareServing. Never ends
  // the process.
  int Start(const char* host, int port, const char* keyFile, const char* keyPassword);
  // Asks the threads to end; returns 1. What was accepted before the stop
  // is still answered: the thread holding the turn sees the stop within its
  // accept time-out, serves a connection that accept gave it, and then
  // takes and serves the connections still waiting in the listen backlog,
  // one after another (at most the backlog's size). A serving
  // thread whose connection has sent no request yet waits for its first
  // one within the stop's grace; one waiting for a further request on a
  // kept-alive connection closes it at once; one reading or answering a
  // request closes it once the answer is sent. No wait for a client lasts
  // past the stop's bound (the grace and stopFinishMs): a request that has
  // not reached its operation by then (not read whole, still waiting in the
  // backlog, or read whole and waiting for the operations before it to
  // end) is closed without an answer and never reaches it, and an
  // answer's bytes the client has not taken by then are dropped with its
  // connection. The threads end together once none serves a connection.
  int Stop();
  // Waits until the threads have ended; returns 1. Not on one of them.
  int Wait();
  // Waits at most ms for the threads to end; true when they have ended or
  // never ran. Safe on any thread, the server's own included (which never
  // see themselves end).
  bool WaitForEnd(unsigned ms);
  // Whether the calling thread is one of this server's threads.
  bool IsServingThread() const;

  // Holds the operation lock for one operation and makes ctx the request
  // whose memory AnswerString and AnswerArray use: the service layer wraps
  // every operation in one, so no two operations of a server overlap.
  // Once the lock is taken it judges the stop's bound: a request that gets
  // the lock only after its server's stop's bound has passed (read whole in
  // time, it waited behind operations that ran long) has not reached its
  // operation in time (logged, SoapPastTheStopsBound), and the service layer
  // then returns SOAP_STOP without running it: its connection closes
  // without an answer, and nothing is done.
  class TSA_SCOPED_CAPABILITY Operation {
   public:
    Operation(SoapServer& server, struct soap* ctx) TSA_ACQUIRE(server.m_operationLock);
    ~Operation() TSA_RELEASE();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // False when the stop's bound had passed as the lock was taken: the
    // operation must not run.
    bool Reached() const { return m_reached; }

   private:
    SoapServer& m_server;
    bool m_reached = true;
  };

  // The port the server is bound to (useful after binding port 0), or 0.
  int GetPort() const { return m_serving.Port(); }
  // The file transfer: off unless turned on. Set it before Start.
  void SetFileTransfer(const SoapFileSettings& settings);

 protected:
  // What a derived server does at the steps of serving, as plain functions
  // rather than virtual ones: the serving thread never reads the object's
  // virtual table, which a destructor running meanwhile rewrites (each
  // derived destructor calls StopServing first). Null entries do nothing.
  struct Hooks {
    // Prepares the freshly initialised context for the service: false
    // (logged) refuses the start.
    bool (*prepare)(SoapServer& server, struct soap* ctx, const char* keyFile, const char* keyPassword);
    // Serves the requests of one accepted connection and closes it.
    void (*serve)(SoapServer& server, struct soap* ctx);
    // The loop's events, for the derived server's log lines.
    void (*started)();
    void (*timedOut)();
    void (*acceptFailed)(struct soap* ctx);
    void (*stopped)();
    // Undoes what prepare set up beyond the context: after the loop (before
    // stopped), and when a start fails after prepare succeeded.
    void (*release)();
  };

  SoapServer(const SoapServerSettings& settings, const Hooks& hooks);

  // Stops the serving threads and waits for them, if they run.
  void StopServing();

  // A copy of text in the current request's memory (null for null, and
  // outside an operation).
  char* AnswerString(const char* text);
  // count zeroed records in the current request's memory (null for 0).
  template <class T>
  T* AnswerArray(int count)
  {
    struct soap* request = CurrentRequest();
    if (request == nullptr || count <= 0)
      return nullptr;
    void* items = soap_malloc(request, sizeof(T) * static_cast<size_t>(count));
    if (items != nullptr)
      std::memset(items, 0, sizeof(T) * static_cast<size_t>(count));
    return static_cast<T*>(items);
  }
  // For what a derived server keeps for its operations alone (guarded by
  // m_operationLock): returns on a thread running one of this server's
  // operations, which holds the lock (checked in debug builds).
  void AssertInOperation() const TSA_ASSERT_CAPABILITY(m_operationLock);

  FCMutex m_mutex;  // for derived classes; no operation of the base takes it
  // Taken by every operation (Operation), so operations never overlap.
  TsaMutex m_operationLock;
  struct soap* const m_soap;  // null when it could not be made: Start then fails
  const SoapServerSettings m_settings;
  // The file transfer's settings; each connection has a transfer of its own
  // made with them.
  SoapFileTransfer m_files{SoapFileTransfer::Role::Server};
  SoapUserData m_user;  // the listening context's user: owner is this object

 private:
  struct ConnectionThread;

  static void* ServingThread(void* server);
  static void* ServingConnections(void* thread);
  void Serve();
  // Takes turns at accepting and serves what the thread accepted, until the
  // server stops. The first thread starts holding the turn.
  void ServeConnections(ConnectionThread& thread, bool holdingTurn);
  // Takes the turn if no thread holds it, else waits until it is given to
  // this thread; false when the server stops or its threads end.
  bool TakeAcceptTurn(ConnectionThread& thread);
  // Gives the turn to the free thread that began waiting for it last (its
  // context and stack the likeliest still in the cache), or leaves it free.
  void PassAcceptTurn();
  // Wakes the threads waiting for the turn, to see the stop or the end.
  void WakeWaitingThreads() TSA_REQUIRES(m_connectionLock);
  // Once stopping: whether the thread holding the turn may take one more
  // connection from the listen backlog (at most the backlog's size in all,
  // so new connections cannot keep a stopping server going).
  bool TakeDrainTurn();
  // Once stopping, when the thread holding the turn finds no connection
  // left from before the stop: no thread takes the turn any more.
  void EndDrain();
  bool StartConnectionThreads();
  // On the first thread: waits until every other thread has left its loop,
  // then ends and joins them.
  void StopConnectionThreads();
  // Ends the other threads (leaving their loop at once if not yet left),
  // joins them and frees their contexts.
  void JoinConnectionThreads();
  // On a thread other than the first, after its loop: waits until the
  // threads end together.
  void AwaitConnectionsEnd();
  // The request of the operation the calling thread runs for this server.
  struct soap* CurrentRequest() const;
  void Release();
  // After a start failed past prepare: frees the listening context, which
  // closes its socket, and runs the release hook.
  void AbandonStart();

  const Hooks& m_hooks;
  SoapServingThread m_serving;  // the first serving thread and the stop flag
  std::atomic<bool> m_running{false};  // from Start until the threads have ended
  // The serving threads' contexts: the first runs on m_serving's thread,
  // the others on their own, started by Start and joined by the first.
  std::vector<std::unique_ptr<ConnectionThread>> m_connectionThreads;
  TsaMutex m_connectionLock;
  std::condition_variable m_connectionsChanged;  // threads leaving, and their end
  // The thread holding the turn (null: none does), and the free threads
  // waiting for it, the latest last.
  const ConnectionThread* m_turnHolder TSA_GUARDED_BY(m_connectionLock) = nullptr;
  std::vector<ConnectionThread*> m_waitingForTurn TSA_GUARDED_BY(m_connectionLock);
  // Threads other than the first that have left their loop.
  int m_leftThreads TSA_GUARDED_BY(m_connectionLock) = 0;
  bool m_connectionsEnd TSA_GUARDED_BY(m_connectionLock) = false;
  // Set once a stopping server has taken every connection left from before
  // the stop.
  bool m_drained TSA_GUARDED_BY(m_connectionLock) = false;
  int m_drainedCount TSA_GUARDED_BY(m_connectionLock) = 0;
};

// The server that owns a context prepared by a SoapServer, as its derived
// type (null for a context without one).
template <class Server>
Server* SoapServerOf(struct soap* ctx)
{
  return static_cast<Server*>(SoapOwnerOf<SoapServer>(ctx));
}
