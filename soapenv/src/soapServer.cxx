#include <soapenv/soapServer.h>

#include <soapenv/soapServe.h>

#include <basekit/fcLogger.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <thread>

namespace {

// The server whose threads the calling thread is one of (null elsewhere).
thread_local const SoapServer* t_servingFor = nullptr;

// The operation the calling thread runs: its server and request.
struct RunningOperation {
  const SoapServer* server = nullptr;
  struct soap* request = nullptr;
};
thread_local RunningOperation t_operation;

}  // namespace

// A serving thread with its own copy of the listening context, made once
// when the server starts and used to accept and serve each of its
// connections (as the listening context served every connection when one
// thread served them all), with user data and a file transfer of its own,
// so the DIME callbacks of different connections never share state.
struct SoapServer::ConnectionThread {
  // The listening context's owner, stop and runtime steps; a body reader
  // and waits of its own.
  ConnectionThread(const SoapUserData& listening, const SoapFileSettings& files)
  {
    user.owner = listening.owner;
    user.serving = listening.serving;
    user.body.runtime = listening.body.runtime;
    user.waits.receive = listening.waits.receive;
    user.waits.send = listening.waits.send;
    transfer.Configure(files);
    user.files = &transfer;
  }
  ~ConnectionThread()
  {
    if (ctx != nullptr) {
      soap_destroy(ctx);
      soap_end(ctx);
      soap_free(ctx);
    }
  }
  ConnectionThread(const ConnectionThread&) = delete;
  ConnectionThread& operator=(const ConnectionThread&) = delete;

  FCThread thread;  // none for the first: it runs on the server's thread
  std::condition_variable turnPassed;  // while it waits for the turn
  SoapFileTransfer transfer{SoapFileTransfer::Role::Server};
  SoapUserData user;
  struct soap* ctx = nullptr;
};

SoapServer::SoapServer(const SoapServerSettings& settings, const Hooks& hooks)
    : m_soap(soap_new()), m_settings(settings), m_hooks(hooks), m_serving(settings)
{
  m_user.owner = this;
  m_user.files = &m_files;
  m_user.serving = &m_serving;
  if (m_soap != nullptr)
    SoapPrepareContext(m_soap);
}

SoapServer::~SoapServer()
{
  StopServing();
  if (m_soap != nullptr) {
    soap_destroy(m_soap);
    soap_end(m_soap);
    soap_free(m_soap);
  }
}

void SoapServer::StopServing()
{
  if (m_serving.HasThread()) {
    Stop();
    Wait();
  }
}

int SoapServer::Start(const char* host, int port, const char* keyFile, const char* keyPassword)
{
  if (m_soap == nullptr || m_serving.HasThread())
    return 0;
  SoapReinitialise(m_soap);
  if (m_hooks.prepare != nullptr && !m_hooks.prepare(*this, m_soap, keyFile, keyPassword))
    return 0;
  SOAP_SOCKET master = soap_bind(m_soap, host, port, m_settings.backlog);
  if (!soap_valid_socket(master)) {
    FCLOG(2, "Start(): soap_bind error - " << SoapFaultStringText(m_soap));
    AbandonStart();
    return 0;
  }
  m_running.store(true);
  m_serving.Bound(master);
  if (!StartConnectionThreads() || !m_serving.Start(ServingThread, this)) {
    JoinConnectionThreads();
    m_running.store(false);
    AbandonStart();
    return 0;
  }
  return 1;
}

void SoapServer::AbandonStart()
{
  // A failed bind leaves the runtime's new socket open, and a failure after
  // it the listening one: both close with the context, and the port is
  // free again.
  m_serving.Finish(m_soap);
  Release();
}

int SoapServer::Stop()
{
  m_serving.Stop();
  {
    TsaLockGuard guard(m_connectionLock);
    WakeWaitingThreads();
  }
  return 1;
}

int SoapServer::Wait()
{
  m_serving.Wait();
  return 1;
}

bool SoapServer::WaitForEnd(unsigned ms)
{
  if (!m_running.load())
    return true;
  if (IsServingThread())
    return false;
  // Only the exit path waits like this: a short poll keeps it simple.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (m_running.load()) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool SoapServer::IsServingThread() const
{
  return t_servingFor == this;
}

void SoapServer::SetFileTransfer(const SoapFileSettings& settings)
{
  m_files.Configure(settings);
}

SoapServer::Operation::Operation(SoapServer& server, struct soap* ctx) : m_server(server)
{
  m_server.m_operationLock.lock();
  t_operation = RunningOperation{&server, ctx};
  m_reached = !SoapPastTheStopsBound(ctx);
}

SoapServer::Operation::~Operation()
{
  t_operation = RunningOperation{};
  m_server.m_operationLock.unlock();
}

void SoapServer::AssertInOperation() const
{
  assert(t_operation.server == this);
}

struct soap* SoapServer::CurrentRequest() const
{
  return t_operation.server == this ? t_operation.request : nullptr;
}

char* SoapServer::AnswerString(const char* text)
{
  struct soap* request = CurrentRequest();
  return request != nullptr && text != nullptr ? soap_strdup(request, text) : nullptr;
}

void SoapServer::Release()
{
  if (m_hooks.release != nullptr)
    m_hooks.release();
}

void* SoapServer::ServingThread(void* server)
{
  auto* self = static_cast<SoapServer*>(server);
  if (self == nullptr)
    return nullptr;
  t_servingFor = self;
  self->Serve();
  t_servingFor = nullptr;
  self->m_running.store(false);
  return nullptr;
}

void SoapServer::Serve()
{
  if (m_hooks.started != nullptr)
    m_hooks.started();
  ServeConnections(*m_connectionThreads.front(), true);
  StopConnectionThreads();
  m_serving.Finish(m_soap);
  Release();
  if (m_hooks.stopped != nullptr)
    m_hooks.stopped();
}

void SoapServer::ServeConnections(ConnectionThread& thread, bool holdingTurn)
{
  struct soap* ctx = thread.ctx;
  for (;;) {
    if (!holdingTurn && !TakeAcceptTurn(thread))
      return;
    holdingTurn = true;
    // Once stopping, the thread holding the turn keeps it and takes, one
    // after another, the connections the system accepted before the stop
    // (still in the listen backlog), as many as the backlog holds at most.
    const bool stopping = m_serving.Stopping();
    SoapServingThread::Accepted accepted = SoapServingThread::Accepted::Stopping;
    if (!stopping)
      accepted = m_serving.Accept(ctx);
    else if (TakeDrainTurn())
      accepted = m_serving.AcceptWaiting(ctx);
    if (accepted == SoapServingThread::Accepted::Stopping) {
      EndDrain();  // the others see it: none takes the turn any more
      return;
    }
    if (accepted == SoapServingThread::Accepted::TimedOut) {
      if (m_hooks.timedOut != nullptr)
        m_hooks.timedOut();
      continue;
    }
    if (accepted == SoapServingThread::Accepted::Failed) {
      // Descriptors running out make accept fail at once: the failure is
      // logged, and the pause before the next attempt, the turn still held,
      // keeps the log paced.
      if (m_hooks.acceptFailed != nullptr)
        m_hooks.acceptFailed(ctx);
      m_serving.PauseAfterFailure();
      continue;
    }
    if (!m_serving.Stopping()) {
      PassAcceptTurn();
      holdingTurn = false;
    }
    FCLOG(16, "SoapProcessing(): Accepting IP " << SoapPeerAddress(ctx));
    if (m_hooks.serve != nullptr)
      m_hooks.serve(*this, ctx);
    if (soap_valid_socket(ctx->socket))
      soap_force_closesock(ctx);
  }
}

bool SoapServer::TakeAcceptTurn(ConnectionThread& thread)
{
  TsaUniqueLock<TsaMutex> guard(m_connectionLock);
  // While stopping, a free thread still takes the turn until the backlog
  // is drained.
  const auto ending = [this]() TSA_REQUIRES(m_connectionLock) {
    return m_connectionsEnd || (m_serving.Stopping() && m_drained);
  };
  if (m_turnHolder == nullptr && !ending()) {
    m_turnHolder = &thread;
    return true;
  }
  m_waitingForTurn.push_back(&thread);
  thread.turnPassed.wait(guard, [&]() TSA_REQUIRES(m_connectionLock) { return m_turnHolder == &thread || ending(); });
  if (m_turnHolder == &thread && !ending())
    return true;
  std::erase(m_waitingForTurn, &thread);
  return false;
}

void SoapServer::PassAcceptTurn()
{
  ConnectionThread* next = nullptr;
  {
    TsaLockGuard guard(m_connectionLock);
    if (!m_waitingForTurn.empty()) {
      next = m_waitingForTurn.back();
      m_waitingForTurn.pop_back();
    }
    m_turnHolder = next;
  }
  if (next != nullptr)
    next->turnPassed.notify_one();  // it lives until the threads are joined
}

bool SoapServer::TakeDrainTurn()
{
  TsaLockGuard guard(m_connectionLock);
  return m_drainedCount++ < std::max(1, m_settings.backlog);
}

void SoapServer::EndDrain()
{
  TsaLockGuard guard(m_connectionLock);
  m_drained = true;
  m_turnHolder = nullptr;
  WakeWaitingThreads();
}

void SoapServer::WakeWaitingThreads()
{
  for (ConnectionThread* thread : m_waitingForTurn)
    thread->turnPassed.notify_one();
}

bool SoapServer::StartConnectionThreads()
{
  const int count = std::max(1, m_settings.serveThreads);
  {
    TsaLockGuard guard(m_connectionLock);
    m_turnHolder = nullptr;
    m_waitingForTurn.clear();
    m_waitingForTurn.reserve(static_cast<size_t>(count));
    m_leftThreads = 0;
    m_connectionsEnd = false;
    m_drained = false;
    m_drainedCount = 0;
  }
  for (int i = 0; i < count; ++i) {
    auto thread = std::make_unique<ConnectionThread>(m_user, m_files.Settings());
    thread->ctx = soap_copy(m_soap);
    if (thread->ctx == nullptr) {
      FCLOG(2, "Start(): no SOAP context for a serving thread");
      return false;
    }
    thread->ctx->user = &thread->user;
    if (i == 0) {
      TsaLockGuard guard(m_connectionLock);
      m_turnHolder = thread.get();  // the first holds the turn from its start
    } else if (!thread->thread.New(ServingConnections, thread.get())) {
      FCLOG(2, "Start(): Soap Thread failed to start");
      return false;
    }
    m_connectionThreads.push_back(std::move(thread));
  }
  return true;
}

void SoapServer::StopConnectionThreads()
{
  {
    // The serving threads end together, once none serves a connection: no
    // thread of the server has ended while another still runs, so one that
    // ends the process from an operation leaves none ended and unjoined.
    const int others = static_cast<int>(m_connectionThreads.size()) - 1;
    TsaUniqueLock<TsaMutex> guard(m_connectionLock);
    m_connectionsChanged.wait(guard,
                              [this, others]() TSA_REQUIRES(m_connectionLock) { return m_leftThreads >= others; });
  }
  JoinConnectionThreads();
}

void SoapServer::JoinConnectionThreads()
{
  {
    TsaLockGuard guard(m_connectionLock);
    m_connectionsEnd = true;
    WakeWaitingThreads();
  }
  m_connectionsChanged.notify_all();
  for (auto& thread : m_connectionThreads)
    thread->thread.Wait();
  m_connectionThreads.clear();  // their contexts go before the listening one
}

void SoapServer::AwaitConnectionsEnd()
{
  TsaUniqueLock<TsaMutex> guard(m_connectionLock);
  ++m_leftThreads;
  m_connectionsChanged.notify_all();
  m_connectionsChanged.wait(guard, [this]() TSA_REQUIRES(m_connectionLock) { return m_connectionsEnd; });
}

void* SoapServer::ServingConnections(void* thread)
{
  auto* self = static_cast<ConnectionThread*>(thread);
  if (self == nullptr)
    return nullptr;
  SoapServer* server = SoapOwnerOf<SoapServer>(self->ctx);
  t_servingFor = server;
  server->ServeConnections(*self, false);
  server->AwaitConnectionsEnd();
  t_servingFor = nullptr;
  return nullptr;
}
