#include <trunkhost/ivp/client/trunkhostIvpClient.h>

#include <trunkhost/ivp/ivpManager.h>
#include <trunkhost/portaudio/portAudioInfoManager.h>
#include <trunkhost/portaudio/trunkhostAudioManager.h>
#include <trunkhost/trunkhostConfig.h>

#include <basekit/fcLogger.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<TrunkhostIvpClient*> g_client{nullptr};

/// The scheduler interval of the IVP thread.
constexpr int kSchedulerIntervalMs = 3;
/// The nice value the IVP thread asks for (the highest priority an
/// unprivileged process may be refused).
constexpr int kIvpThreadNice = -10;

}  // namespace

TrunkhostIvpClient& TrunkhostIvpClient::Instance()
{
  TrunkhostIvpClient* client = g_client.load();
  if (client == nullptr) {
    auto* made = new TrunkhostIvpClient();
    if (g_client.compare_exchange_strong(client, made))
      client = made;
    else
      delete made;
  }
  return *client;
}

void TrunkhostIvpClient::DeleteInstance()
{
  delete g_client.exchange(nullptr);
}

bool TrunkhostIvpClient::HasInstance()
{
  return g_client.load() != nullptr;
}

TrunkhostIvpClient::TrunkhostIvpClient() = default;

TrunkhostIvpClient::~TrunkhostIvpClient()
{
  FCLOG(16, "TrunkhostIvpClient::DTOR");
  if (m_shutdownPauseMs > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(m_shutdownPauseMs));
  RequestEnd();
  FCLOG(16, "TrunkhostIvpClient::DTOR joining IVP thread");
  if (!WaitForEnd(m_joinBoundMs)) {
    // The thread may still be inside a pass: leave it everything it uses.
    FCLOG(4, "TrunkhostIvpClient::DTOR join IVP thread failed");
    (void)m_thread.release();
    return;
  }
  if (m_thread != nullptr)
    m_thread->Wait();
  FCLOG(8, "TrunkhostIvpClient::DTOR IVP thread ended");
  if (m_refreshAction != nullptr) {
    FCScheduler::Instance().RemoveAction(m_refreshAction);
    delete m_refreshAction;
  }
  IVPManager* manager = m_ivpManager.exchange(nullptr);
  if (manager != nullptr) {
    if (&IVPManager::Instance() == manager)
      IVPManager::SetInstance(nullptr);
    delete manager;
  }
  delete m_audioManager.exchange(nullptr);
  FCLOG(16, "TrunkhostIvpClient::DTOR deleted PortAudioManager");
}

void TrunkhostIvpClient::Init(TrunkhostCommandIF* commandInterface, DeviceDisconnectHandler onDeviceDisconnect)
{
  m_commandInterface.store(commandInterface);
  m_onDeviceDisconnect = std::move(onDeviceDisconnect);
  m_audioManager.store(TrunkhostAudioManager::Create());
  FCLOG(16, "TrunkhostIvpClient::Init() PortAudioManager CREATED");

  IVPManager* manager = m_managerFactory ? m_managerFactory() : new IVPManager();
  delete m_ivpManager.exchange(manager);
  IVPManager::SetInstance(manager);
  FCLOG(16, "TrunkhostIvpClient::Init() TrunkhostIvpManager CREATED");

  FCScheduler::Instance().Restart();
  manager->SetPort(uint16_t(TrunkhostConfig::Instance().GetIvpBaseListenPort()));
  if (!manager->Start(m_audioManager.load())) {
    FCLOG(4, "TrunkhostIvpClient::Init() FAILED to  initialize TrunkhostIvpManager");
    return;
  }
  FCScheduler::Instance().SetSchedulerIntervalInMs(kSchedulerIntervalMs);
  FCLOG(8, "TrunkhostIvpClient::Init() SUCCESSFULLY initialized TrunkhostIvpManager");
}

void TrunkhostIvpClient::Start()
{
  FCLOG(16, "TrunkhostIvpClient::Start() - Starting IVP thread");
  m_thread = std::make_unique<FCThread>();
  m_threadRunning.store(true);
  if (m_thread->New(&TrunkhostIvpClient::IvpProcessing, this) == 0) {
    m_threadRunning.store(false);
    FCLOG(4, "TrunkhostIvpClient::Start() failed to start IVP thread");
  }
  m_refreshAction = new TrunkhostAudioDeviceRefreshAction(*this);
}

void TrunkhostIvpClient::Stop()
{
  FCLOG(16, "TrunkhostIvpClient::Stop()");
  TrunkhostAudioManager* audio = m_audioManager.load();
  if (audio != nullptr)
    audio->ClearAllRoutes();
}

void TrunkhostIvpClient::RequestEnd()
{
  FCScheduler::Instance().Terminate();
}

bool TrunkhostIvpClient::WaitForEnd(unsigned ms)
{
  if (!m_threadRunning.load())
    return true;
  if (!m_threadEnded.Wait(PTimeInterval(int64_t(ms))))
    return !m_threadRunning.load();
  m_threadEnded.Signal();  // later waits see the end too
  return true;
}

void TrunkhostIvpClient::JoinEnded()
{
  if (!m_threadRunning.load() && m_thread != nullptr)
    m_thread->Wait();
}

uint16_t TrunkhostIvpClient::AllocateCallNumber()
{
  IVPManager* manager = m_ivpManager.load();
  return manager != nullptr ? manager->AllocateCallNumber() : 0;
}

void TrunkhostIvpClient::ProcessCallAction(TrunkhostTask* task)
{
  FCLOG(16, "TrunkhostIvpClient::ProcessCallAction()");
  (void)task;
}

void TrunkhostIvpClient::OnAudioDeviceDisconnect(const uint64_t* callTokens, int count)
{
  if (m_onDeviceDisconnect)
    m_onDeviceDisconnect(callTokens, count);
}

void* TrunkhostIvpClient::IvpProcessing(void* self)
{
  static_cast<TrunkhostIvpClient*>(self)->RunIvpThread();
  return nullptr;
}

void TrunkhostIvpClient::RunIvpThread()
{
  FCLOG(16, "IvpProcessing() entered\n");
  const pid_t tid = pid_t(FCGetThreadId());
  if (::setpriority(PRIO_PROCESS, id_t(tid), kIvpThreadNice) != 0) {
    const int error = errno;
    FCLOG(4, "IvpProcessing() FAILED to set ivp scheduler thread prio, err=" << error);
  }
  errno = 0;
  const int priority = ::getpriority(PRIO_PROCESS, id_t(tid));
  FCLOG(16, "IvpProcessing() ivp scheduler thread prio=" << priority);
  IVPManager* manager = m_ivpManager.load();
  if (manager != nullptr)
    manager->RunScheduler();
  else
    FCScheduler::Instance().Run();
  FCLOG(8, "IvpProcessing() scheduler terminated\n");
  m_threadRunning.store(false);
  m_threadEnded.Signal();
}

// ---- device refresh ---------------------------------------------------------

TrunkhostAudioDeviceRefreshAction::TrunkhostAudioDeviceRefreshAction(TrunkhostIvpClient& client)
    : FCPeriodicAction("AudioDeviceRefreshAction", 0, PTimeInterval(0), LowPriority, -1, 1), m_client(client)
{
  Register();
}

int TrunkhostAudioDeviceRefreshAction::Run()
{
  TrunkhostAudioManager* audio = m_client.GetAudioManager();
  if (audio != nullptr) {
    std::unique_ptr<AudioStreamCleanUpInfo> info(audio->CheckAndHandleStreamCleanUp());
    if (info != nullptr)
      m_client.OnAudioDeviceDisconnect(info->tokens, int(std::min(info->count, info->capacity)));
  }
  if (m_pollCounter >= kPollEvery) {
    PortAudioInfoManager& devices = PortAudioInfoManager::Instance();
    const int32_t transaction = devices.GetTransactionNumber();
    devices.PollDeviceConfigurationChange();
    if (devices.GetTransactionNumber() != transaction)
      m_pollCounter = 0;
  }
  ++m_pollCounter;
  SetTimePeriod(PTimeInterval(int64_t(kPeriodMs)));
  return 1;
}
