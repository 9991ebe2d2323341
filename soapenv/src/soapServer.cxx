#include <soapenv/soapServer.h>

#include <basekit/fcLogger.h>

#include <chrono>
#include <thread>

namespace {

// The server whose serving thread the calling thread is (null elsewhere).
thread_local const SoapServer* t_servingFor = nullptr;

}  // namespace

SoapServer::SoapServer(const SoapServerSettings& settings, const Hooks& hooks)
    : m_soap(soap_new()), m_settings(settings), m_hooks(hooks), m_serving(settings)
{
  m_user.owner = this;
  m_user.files = &m_files;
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
    Release();
    return 0;
  }
  m_running.store(true);
  if (!m_serving.Start(master, ServingThread, this)) {
    m_running.store(false);
    Release();
    return 0;
  }
  return 1;
}

int SoapServer::Stop()
{
  m_serving.Stop();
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

char* SoapServer::AnswerString(const char* text)
{
  return m_request != nullptr && text != nullptr ? soap_strdup(m_request, text) : nullptr;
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
  for (;;) {
    SoapServingThread::Accepted accepted = m_serving.Accept(m_soap);
    if (accepted == SoapServingThread::Accepted::Stopping)
      break;
    if (accepted == SoapServingThread::Accepted::TimedOut) {
      if (m_hooks.timedOut != nullptr)
        m_hooks.timedOut();
      continue;
    }
    if (accepted == SoapServingThread::Accepted::Failed) {
      // Descriptors running out make accept fail at once: the failure is
      // logged, and the pause before the next attempt keeps the log paced.
      if (m_hooks.acceptFailed != nullptr)
        m_hooks.acceptFailed(m_soap);
      m_serving.PauseAfterFailure();
      continue;
    }
    FCLOG(16, "SoapProcessing(): Accepting IP " << SoapPeerAddress(m_soap));
    if (m_hooks.serve != nullptr)
      m_hooks.serve(*this, m_soap);
  }
  m_serving.Finish(m_soap);
  Release();
  if (m_hooks.stopped != nullptr)
    m_hooks.stopped();
}
