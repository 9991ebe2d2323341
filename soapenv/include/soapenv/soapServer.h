// SoapServer: what the SOAP servers of this system share. It owns a SOAP
// context and one serving thread that accepts one connection at a time and
// hands it to the derived server; Start binds and starts the thread, Stop
// asks it to end and Wait waits for it.
//
// A derived server gives its hooks: it prepares the context for its service,
// serves each accepted connection and writes its own log lines at the loop's
// events. Its destructor calls StopServing first, so the serving thread never
// runs a hook on a part already destroyed.
//
// Threads: Start, Stop and Wait come from the owner's thread; the hooks and
// the operations a derived server dispatches run on the serving thread, one
// request at a time.
#pragma once

#include <stdsoap2.h>

#include <soapenv/soapFiles.h>
#include <soapenv/soapSupport.h>

#include <basekit/fcThread.h>

#include <atomic>
#include <cstring>

class SoapServer {
 public:
  virtual ~SoapServer();
  SoapServer(const SoapServer&) = delete;
  SoapServer& operator=(const SoapServer&) = delete;

  // Binds host:port (host null: every interface) and starts the serving
  // thread; 1 on success, 0 on failure (logged). keyFile and keyPassword go
  // to PrepareServing. Never ends the process.
  int Start(const char* host, int port, const char* keyFile, const char* keyPassword);
  // Asks the serving thread to end (it checks between accepts); returns 1.
  int Stop();
  // Waits until the serving thread has ended; returns 1. Not on that thread.
  int Wait();
  // Waits at most ms for the serving thread to end; true when it has ended
  // or never ran. Safe on any thread, the serving thread included (which
  // never sees itself end).
  bool WaitForEnd(unsigned ms);
  // Whether the calling thread is this server's serving thread.
  bool IsServingThread() const;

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

  // Stops the serving thread and waits for it, if one runs.
  void StopServing();

  // A copy of text in the current request's memory (null for null, and
  // outside an operation).
  char* AnswerString(const char* text);
  // count zeroed records in the current request's memory (null for 0).
  template <class T>
  T* AnswerArray(int count)
  {
    if (m_request == nullptr || count <= 0)
      return nullptr;
    void* items = soap_malloc(m_request, sizeof(T) * static_cast<size_t>(count));
    if (items != nullptr)
      std::memset(items, 0, sizeof(T) * static_cast<size_t>(count));
    return static_cast<T*>(items);
  }

  FCMutex m_mutex;  // for derived classes; no operation of the base takes it
  struct soap* const m_soap;  // null when it could not be made: Start then fails
  struct soap* m_request = nullptr;  // the request an operation serves; the serving thread's only
  const SoapServerSettings m_settings;
  SoapFileTransfer m_files{SoapFileTransfer::Role::Server};
  SoapUserData m_user;  // the context's user: owner is this object

 private:
  static void* ServingThread(void* server);
  void Serve();
  void Release();

  const Hooks& m_hooks;
  SoapServingThread m_serving;  // the server thread and its stop flag
  std::atomic<bool> m_running{false};  // from Start until the serving thread ends
};

// The server that owns a context prepared by a SoapServer, as its derived
// type (null for a context without one).
template <class Server>
Server* SoapServerOf(struct soap* ctx)
{
  return static_cast<Server*>(SoapOwnerOf<SoapServer>(ctx));
}
