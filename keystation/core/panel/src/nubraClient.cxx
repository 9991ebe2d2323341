/*
 * Queues requests to the trunk host's control service and has one worker thread process them, so
 * the callers do not wait for the network. Initialize has to start the worker first, because Queue
 * refuses requests while it is not running; what comes of them is collected through
 * GetNextNubraResult. IdentifyPort, GetConferenceStatus and StopTrunkhostAndWait bypass the queue
 * and call the service in the caller's thread. Client and worker share ownership of the core, so a
 * worker held up in a call can outlive the client.
 */
#include <keystation/panel/nubraClient.h>

#include "nubraClientCore.h"

#include <keystation/config.h>

#include <basekit/fcLogger.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

namespace {

// A path given in the settings wins over control.ini in the user data folder. Without either the
// path is empty, which ControlTokens::Load answers with the built-in tokens.
PString ControlFile(const NubraClientSettings& settings)
{
  if (!settings.controlFile.IsEmpty())
    return settings.controlFile;
  const PString folder = PelmarinConfig::Instance().GetUserDataPath();
  return folder.IsEmpty() ? PString() : folder + "/control.ini";
}

}  // namespace

// ------------------------------------------------------------------ core

CNubraClient::Core::Core(const NubraClientSettings& settings)
    : m_settings(settings), m_tokens(ControlTokens::Load(ControlFile(settings)))
{}

CNubraClient::Core::~Core() = default;

void* CNubraClient::Core::Run(void* holder)
{
  // Initialize passes a heap-allocated shared pointer because a thread argument is a bare void
  // pointer. Moving it into a local gives the worker its own reference, which keeps the core alive
  // for the whole run.
  std::shared_ptr<Core> core = std::move(*static_cast<std::shared_ptr<Core>*>(holder));
  delete static_cast<std::shared_ptr<Core>*>(holder);
  core->Loop();
  // Has to come before the reset: it releases a waiting StopWorker, and after the reset the core
  // may no longer exist.
  core->SetWorkerAlive(false);
  // The last reference frees the core (and with it this thread's wrapper,
  // which then lets the thread go) when the client has gone already.
  core.reset();
  return nullptr;
}

void CNubraClient::Core::Loop()
{
  while (m_run) {
    FCLOG(32, "[NUBRA][TRUNKHOST] Waiting For Activate");
    m_wake.Wait();
    // A wake-up given while busy is not lost: the list is emptied first.
    while (m_run) {
      // m_run is read again before each task, so a stop takes effect after the current task and
      // does not wait for the rest of the list.
      std::unique_ptr<CSoftpanelTask> task = m_tasks.TakeToWork();
      if (task == nullptr)
        break;
      ProcessTask(task.get());
      // The task goes before Done is called, and with it its copied arguments, such as a log-in
      // password.
      task.reset();
      m_tasks.Done();
    }
  }
  FCLOG(8, "[NUBRA][TRUNKHOST]Releasing soap");
  // The return value is also 0 when there is no SOAP client, so a worker stopped before a
  // successful set-up logs this line too.
  if (ReleaseNubra() == 0)
    FCLOG(2, "[NUBRA][TRUNKHOST] NubraThreadProcessing() FAILED to tear down NUBRA connection");
  FCLOG(8, "[NUBRA][TRUNKHOST] CNubraClient::NubraThreadProcessing() Ended");
}

void CNubraClient::Core::SetWorkerAlive(bool alive)
{
  {
    TsaLockGuard guard(m_stateLock);
    m_workerAlive = alive;
    // An ended worker also counts as not running, so Queue refuses further requests. The reverse
    // does not hold: setting alive leaves m_running to Initialize.
    if (!alive)
      m_running = false;
  }
  // Notified after the lock is released, so a woken waiter does not block on it at once.
  m_stateChanged.notify_all();
}

bool CNubraClient::Core::WaitWorkerEnded(unsigned milliseconds)
{
  TsaUniqueLock lock(m_stateLock);
  // The predicate is tested before waiting, so a worker that has already ended is not missed and
  // the call returns at once. False means that the time ran out.
  return m_stateChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                 [this]() TSA_NO_ANALYSIS { return !m_workerAlive; });
}

bool CNubraClient::Core::SetupNubra()
{
  TsaLockGuard guard(m_soapLock);
  // An existing client is kept and the set-up fails; ReleaseNubra has to run before another can be
  // made.
  if (m_soap != nullptr)
    return false;
  const char* caFile = nullptr;
  // The name is relative to the working directory. Opening and closing the file only tests that it
  // can be read; otherwise a null path is passed on.
  if (FILE* ca = std::fopen("cacert.pem", "r")) {
    std::fclose(ca);
    caFile = "cacert.pem";
  }
  FCLOG(8, "[NUBRA][TRUNKHOST] SetupNubra() cacertPath = '" << (caFile != nullptr ? caFile : "NULL") << "'");
  const PString endpoint = EndpointText(m_host.c_str(), m_port);
  // A throwing constructor leaves m_soap null, so a later set-up can try again.
  try {
    m_soap = std::make_unique<CNubraC>(endpoint.c_str(), caFile, m_settings.timeouts);
  } catch (const std::exception& error) {
    FCLOG(2, "[NUBRA][TRUNKHOST] CNubraClient::SetupNubra() failed: " << error.what());
    return false;
  }
  FCLOG(8, "[NUBRA][TRUNKHOST]SetupNubra() Done");
  return true;
}

int CNubraClient::Core::ReleaseNubra()
{
  std::unique_ptr<CNubraC> gone;
  {
    TsaLockGuard guard(m_soapLock);
    if (m_soap == nullptr)
      return 0;
    // Taking the client out under the lock makes it null for other threads at once, and of two
    // simultaneous callers only one gets it. Clearing the lists and destroying the client then
    // happen without holding m_soapLock.
    gone = std::move(m_soap);
  }
  m_tasks.Clear();
  m_results.Clear();
  gone.reset();
  FCLOG(8, "[NUBRA][TRUNKHOST]ReleaseNubra() Done");
  return 1;
}

// ------------------------------------------------------------------ client

CNubraClient::CNubraClient(const NubraClientSettings& settings) : m_core(std::make_shared<Core>(settings)) {}

CNubraClient::~CNubraClient()
{
  // The thread is joined only when the worker reported its end within the bound; joining one still
  // in a call would block the destructor for as long as that call lasts.
  if (StopWorker("~CNubraClient()"))
    m_core->m_thread.Wait();
  // A worker still in a call holds the core and frees it when it ends.
  m_core.reset();
}

PString CNubraClient::EndpointText(const char* host, uint16_t port)
{
  // Host "localhost" and port 8080 give "localhost:8080"; a null host gives ":8080".
  return PString(host != nullptr ? host : "") + ":" + PString(PString::Unsigned, port);
}

int CNubraClient::Initialize(const char* host, uint16_t port)
{
  Core& core = *m_core;
  if (core.m_running) {
    FCLOG(8, "[NUBRA][TRUNKHOST] Initialize() UNSUCCESSFUL - thread still running");
    return 0;
  }
  if (core.m_thread.HasThread()) {
    // An earlier worker (one whose set-up failed may still wait for tasks)
    // is stopped and waited for before the new one starts.
    core.m_run = false;
    // The old worker may be asleep in Loop's wait. m_run is cleared before the signal so that it
    // finds the stop when it wakes.
    core.m_wake.Signal();
    if (core.m_thread.Wait() != 1)
      FCLOG(4, "[NUBRA][TRUNKHOST] Initialize() FAILED to join login thread");
  }
  // Flags, host and port are all set before the thread is created, because the worker may use them
  // as soon as it starts.
  core.m_run = true;
  core.m_running = true;
  core.m_host = host != nullptr ? host : "";
  core.m_port = port;
  core.SetWorkerAlive(true);
  auto* holder = new std::shared_ptr<Core>(m_core);
  if (core.m_thread.New(&Core::Run, holder) != 1) {
    // Run never started, so it cannot free the holder; without this the extra reference would keep
    // the core alive for good.
    delete holder;
    FCLOG(2, "[NUBRA][TRUNKHOST]Initialize() FAILED to spawn login thread!");
    // This also clears m_running, without which the next Initialize would be refused as still
    // running.
    core.SetWorkerAlive(false);
    return 0;
  }
  return 1;
}

bool CNubraClient::StopWorker(const char* caller)
{
  Core& core = *m_core;
  // Both flags change before the signal, so the woken loop sees the stop. False is returned when
  // the worker is still in a call after stopWaitMs; it then goes on holding its reference to the
  // core.
  core.m_run = false;
  core.m_running = false;  // nothing more is queued for a worker that is ending
  core.m_wake.Signal();
  core.m_tasks.Clear();
  const bool ended = core.WaitWorkerEnded(core.m_settings.stopWaitMs);
  if (!ended)
    FCLOG(2,
          "[NUBRA][TRUNKHOST] " << caller << ": the worker is still in a call after " << core.m_settings.stopWaitMs
                                << " ms; it ends on its own");
  // Cleared a second time because a caller that passed Queue's running check before the flag fell
  // may have added a task since, and the worker's last call may have left a result.
  core.m_tasks.Clear();
  core.m_results.Clear();
  return ended;
}

int CNubraClient::StopTaskThread()
{
  FCLOG(8, "[NUBRA][TRUNKHOST] StopTaskThread()");
  // The outcome is not passed on, and the thread is not joined here; a later Initialize or the
  // destructor does that.
  StopWorker("StopTaskThread()");
  return 0;
}

int CNubraClient::Queue(const char* name, std::unique_ptr<CSoftpanelTask> task, bool limited)
{
  Core& core = *m_core;
  if (!core.m_running) {
    FCLOG(8, "[NUBRA][TRUNKHOST]" << name << " UNSUCCESSFUL - Nubra thread is not running running");
    return 0;
  }
  // The cast of -1 gives the largest size_t, which amounts to no limit. A task that Push refuses
  // is dropped, and the caller learns it from the 0.
  if (!core.m_tasks.Push(std::move(task), limited ? kTaskLimit : static_cast<size_t>(-1))) {
    FCLOG(2,
          "[NUBRA][TRUNKHOST]" << (std::string(name) == "GetStatus" ? "WARNING: " : "") << name << " Ingore, TaskList >"
                               << kTaskLimit);
    return 0;
  }
  // Signalled only after the push, so the woken worker finds the task in the list.
  core.m_wake.Signal();
  return 1;
}

int CNubraClient::Setup()
{
  FCLOG(16, "[NUBRA][TRUNKHOST] Setup()");
  // Not limited, like GetVersion and StopTrunkhost: a long list of waiting tasks does not cause it
  // to be refused.
  return Queue("Setup", std::make_unique<CSoftpanelTask>(TaskType_Nubra_Setup), false);
}

int CNubraClient::GetVersion()
{
  FCLOG(16, "[NUBRA][TRUNKHOST] GetVersion()");
  return Queue("GetVersion", std::make_unique<CSoftpanelTask>(TaskType_Nubra_GetVersion), false);
}

int CNubraClient::GetStatus()
{
  FCLOG(16, "[NUBRA][TRUNKHOST] GetStatus()");
  // Limited, so repeated status requests cannot pile up without end while the trunk host is slow
  // to answer.
  return Queue("GetStatus", std::make_unique<CSoftpanelTask>(TaskType_Nubra_GetStatus), true);
}

int CNubraClient::StopTrunkhost()
{
  FCLOG(16, "[NUBRA][TRUNKHOST] StopTrunkhost()");
  return Queue("StopTrunkhost", std::make_unique<CSoftpanelTask>(TaskType_Nubra_StopTrunkhost), false);
}

int CNubraClient::GetInterfaceInformation(int transactNbr, int interfaceIndex)
{
  FCLOG(16,
        "[NUBRA][TRUNKHOST] GetInterfaceInformation() transaction:" << transactNbr << " interface:" << interfaceIndex);
  return Queue("GetInterfaceInformation", std::make_unique<CInterfaceInfoTask>(transactNbr, interfaceIndex), true);
}

int CNubraClient::CreateConnection(int channelId, const PString& loginName, const PString& loginPassword,
                                   const PString& loginServerAddress, int loginServerPort,
                                   const PString& mediaServerAddress, int mediaServerPort)
{
  FCLOG(16, "[NUBRA][TRUNKHOST] CreateConnection() channel:" << channelId);
  // The task holds copies of the texts, so the caller's strings may change or go before the worker
  // gets to it.
  return Queue("CreateConnection",
               std::make_unique<CCreateConnectionTask>(channelId, loginName, loginPassword, loginServerAddress,
                                                       loginServerPort, mediaServerAddress, mediaServerPort),
               true);
}

int CNubraClient::UpdateChannel(int transactNbr, int conId, int interfaceIndex, int attach, int portIndex,
                                int direction, int volume)
{
  FCLOG(16,
        "[NUBRA][TRUNKHOST] UpdateChannel() conId:" << conId << " interface:" << interfaceIndex << " port:" << portIndex
                                                    << " attach:" << attach);
  return Queue(
      "UpdateChannel",
      std::make_unique<CUpdateChannelTask>(transactNbr, conId, interfaceIndex, attach, portIndex, direction, volume),
      true);
}

int CNubraClient::GetConnectionStatus(int conId)
{
  FCLOG(16, "[NUBRA][TRUNKHOST] GetConnectionStatus() conId:" << conId);
  return Queue("GetConnectionStatus", std::make_unique<CSoftpanelTask>(TaskType_Nubra_GetConnectionStatus, conId),
               true);
}

int CNubraClient::DestroyConnection(int conId)
{
  FCLOG(16, "[NUBRA][TRUNKHOST] DestroyConnection() conId:" << conId);
  return Queue("DestroyConnection", std::make_unique<CSoftpanelTask>(TaskType_Nubra_DestroyConnection, conId), true);
}

int CNubraClient::GetLastAudioDeviceSelection(int transactNbr)
{
  FCLOG(16, "[NUBRA][TRUNKHOST] GetLastAudioDeviceSelection() transaction:" << transactNbr);
  return Queue("GetLastAudioDeviceSelection",
               std::make_unique<CSoftpanelTask>(TaskType_Nubra_GetLastAudioDeviceSelection, transactNbr), true);
}

int CNubraClient::GetStatistics(int conId)
{
  FCLOG(16, "[NUBRA][TRUNKHOST] GetStatistics() conId:" << conId);
  return Queue("GetStatistics", std::make_unique<CSoftpanelTask>(TaskType_Nubra_GetStatistics, conId), true);
}

int CNubraClient::UpdateConference(int conId, uint64_t conferenceId, int permissions)
{
  FCLOG(16,
        "[NUBRA][TRUNKHOST] UpdateConference() conId:" << conId << " conference:" << conferenceId
                                                       << " permissions:" << permissions);
  // The task takes the permissions before the conference id, the reverse of this method's order.
  // Swapping them would still compile and could cut the 64-bit id down to an int.
  return Queue("UpdateConference",
               std::make_unique<CSoftpanelTask>(TaskType_Nubra_UpdateConference, conId, permissions, conferenceId),
               true);
}

int CNubraClient::SetConfiguration(const TrunkhostConfiguration& configuration)
{
  FCLOG(16, "[NUBRA][TRUNKHOST] SetConfiguration()");
  // The configuration is copied when queued; later changes to the caller's object do not reach
  // this request.
  return Queue("SetConfiguration", std::make_unique<CSendConfigurationTask>(configuration), true);
}

int CNubraClient::DestroyAllConnections()
{
  FCLOG(16, "[NUBRA][TRUNKHOST] DestroyAllConnections()");
  return Queue("DestroyAllConnections", std::make_unique<CSoftpanelTask>(TaskType_Nubra_DestroyAllConnections), true);
}

int CNubraClient::GetAllConnections()
{
  FCLOG(16, "[NUBRA][TRUNKHOST] GetAllConnections()");
  return Queue("GetAllConnections", std::make_unique<CSoftpanelTask>(TaskType_Nubra_GetAllConnections), true);
}

int CNubraClient::GetAllConnectionStatus()
{
  FCLOG(16, "[NUBRA][TRUNKHOST] GetAllConnectionStatus()");
  return Queue("GetAllConnectionStatus", std::make_unique<CSoftpanelTask>(TaskType_Nubra_GetAllConnectionStatus), true);
}

int CNubraClient::IdentifyPort(int transactNbr, int interfaceIndex, int portIndex, int direction, int option)
{
  Core& core = *m_core;
  FCLOG(16, "[NUBRA][TRUNKHOST] IdentifyPort() interface:" << interfaceIndex << " port:" << portIndex);
  // The call runs in the calling thread, which waits for it to finish. Only the status counts: the
  // response is dropped, and a failure is logged without adding an error result.
  const int status = core.WithSoap([&](CNubraC& soap) {
    m_identifyportresponse response{};
    return soap.IdentifyPort(core.AccessToken(), transactNbr, interfaceIndex, portIndex, direction, option, &response);
  });
  if (status == 0)
    return 1;
  FCLOG(2, "[NUBRA][TRUNKHOST] IdentifyPort->soap Error");
  return 0;
}

int CNubraClient::GetConferenceStatus(int conId, uint64_t conferenceId)
{
  Core& core = *m_core;
  FCLOG(16, "[NUBRA][TRUNKHOST] GetConferenceStatus() conId:" << conId << " conference:" << conferenceId);
  const int status = core.WithSoap([&](CNubraC& soap) {
    m_conferencestatusresponse response{};
    return soap.GetConferenceStatus(core.AccessToken(), conId, conferenceId, &response);
  });
  if (status == 0)
    return 1;
  FCLOG(2, "[NUBRA][TRUNKHOST] GetConferenceStatus->soap Error");
  // Failure is -1 here, not the 0 of IdentifyPort, so a caller must not test the result as a plain
  // truth value.
  return -1;
}

int CNubraClient::StopTrunkhostAndWait()
{
  Core& core = *m_core;
  const int status = core.WithSoap([&](CNubraC& soap) {
    int result = 0;
    return soap.StopTrunkhost(core.AccessToken(), &result);
  });
  if (status != 0) {
    FCLOG(2, "[NUBRA][TRUNKHOST] StopTrunkhostAndWait ->soap Error:" << status);
    // Both outcomes also go into the result list, so code that only polls GetNextNubraResult
    // learns of the stop or its failure as it would from the worker.
    core.AddSoapError(status);
    return 0;
  }
  FCLOG(8, "[NUBRA][TRUNKHOST] Trunkhost Stopped OK, adding Result in Queue");
  core.AddResult(std::make_unique<CSoftpanelResult>(ResultType_Nubra_TrunkhostStopped));
  return 1;
}

std::unique_ptr<CSoftpanelResult> CNubraClient::GetNextNubraResult()
{
  return m_core->m_results.Pop();
}

int CNubraClient::ClearTasks()
{
  m_core->m_tasks.Clear();
  return 1;
}

int CNubraClient::ClearResults()
{
  m_core->m_results.Clear();
  return 1;
}

int CNubraClient::ReleaseNubra()
{
  // The worker thread keeps running; the SOAP client goes, along with the queued tasks and the
  // results not yet collected.
  return m_core->ReleaseNubra();
}

size_t CNubraClient::TaskCount() const
{
  return m_core->m_tasks.Size();
}

size_t CNubraClient::ResultCount() const
{
  return m_core->m_results.Size();
}
