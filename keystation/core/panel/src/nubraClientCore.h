// The state of a CNubraClient, shared by the client object and its worker
// thread: whichever lets go of it last frees it, so a worker still in a call
// when the client goes finishes with everything it uses still there.
#pragma once

#include <keystation/panel/controlTokens.h>
#include <keystation/panel/nubraClient.h>
#include <keystation/panel/ownedQueue.h>

#include <nubra/CNubraC.h>

#include <basekit/fcThread.h>
#include <ptlib/syncpoint.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>

class CNubraClient::Core {
 public:
  explicit Core(const NubraClientSettings& settings);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The worker's routine; its argument is a heap copy of the shared pointer.
  static void* Run(void* holder);
  // Waits at most the given time until the worker has ended; true when it has.
  bool WaitWorkerEnded(unsigned milliseconds);
  void SetWorkerAlive(bool alive);

  // Runs call(client) under the SOAP-client lock; -1 when there is no client.
  template <class Call>
  int WithSoap(Call call)
  {
    TsaLockGuard guard(m_soapLock);
    if (m_soap == nullptr)
      return -1;
    return call(*m_soap);
  }
  bool SetupNubra();
  int ReleaseNubra();
  void ProcessTask(CSoftpanelTask* task);
  void AddResult(std::unique_ptr<CSoftpanelResult> result) { m_results.Push(std::move(result)); }
  void AddSoapError(int code, int second = 0, bool unanswered = false)
  {
    AddResult(std::make_unique<CSoapErrorResult>(code, second, unanswered));
  }
  // The tokens as the SOAP client's arguments (it does not change them).
  char* AccessToken() const { return const_cast<char*>(m_tokens.AccessToken().c_str()); }
  char* ConnectionToken() const { return const_cast<char*>(m_tokens.ConnectionToken().c_str()); }

  const NubraClientSettings m_settings;
  const ControlTokens m_tokens;
  OwnedQueue<CSoftpanelTask> m_tasks;
  OwnedQueue<CSoftpanelResult> m_results;
  PSyncPoint m_wake;
  std::atomic<bool> m_run{true};
  std::atomic<bool> m_running{false};
  // Set before the worker starts; read by it.
  std::string m_host;
  uint16_t m_port = 0;
  // Started and waited for by the client's thread; freed with the core.
  FCThread m_thread;

 private:
  void Loop();
  void ProcessVersion();
  void ProcessStatus();
  void ProcessStop();
  void ProcessInterfaceInformation(const CInterfaceInfoTask& task);
  void ProcessCreateConnection(const CCreateConnectionTask& task);
  void ProcessUpdateChannel(const CUpdateChannelTask& task);
  void ProcessConnectionStatus(int conId);
  void ProcessDestroyConnection(int conId);
  void ProcessLastAudioDevice(int transactNbr);
  void ProcessStatistics(int conId);
  void ProcessUpdateConference(const CSoftpanelTask& task);
  void ProcessConfiguration(const CSendConfigurationTask& task);
  void ProcessDestroyAll();
  void ProcessAllConnections();
  void ProcessAllConnectionStatus();

  TsaMutex m_soapLock;
  std::unique_ptr<CNubraC> m_soap TSA_GUARDED_BY(m_soapLock);
  TsaMutex m_stateLock;
  std::condition_variable m_stateChanged;
  bool m_workerAlive TSA_GUARDED_BY(m_stateLock) = false;
};
