// The panel's client of the trunk host's control service. Most requests
// become tasks in a task list; one worker thread takes them in order, makes
// the matching call on the SOAP client (CNubraC) and appends a result for the
// panel's poll. IdentifyPort, GetConferenceStatus and StopTrunkhostAndWait
// call the service directly on the caller's thread.
//
// Threads and locks: producers (GUI, scheduler, data-message threads) only
// append to the task list, which has its own lock; every use of the SOAP
// client, by the worker or by a direct request, is made under one SOAP-client
// lock held for the whole call. The worker waits on this client's own
// wake-up event, which every producer signals after appending.
//
// Ending: StopTaskThread and the destructor ask the worker to stop after its
// current call, drop the waiting tasks and results, and wait for it at most
// the stop bound of the settings. A worker still in a call after that (a
// trunk host that does not answer) is left to finish on its own: the state
// it uses is shared with it and freed by whichever of the two lets go last,
// so nothing is freed under a running call. StopTaskThread and the
// destructor must not run on the worker thread.
//
// The access token goes with every call, the connection token with
// CreateConnection only (ControlTokens); neither, nor a login password, is
// ever logged.
#pragma once

#include <keystation/panel/trunkhostIF.h>

#include <soapenv/soapSupport.h>

#include <ptlib/pstring.h>

#include <memory>

struct NubraClientSettings {
  // Time-outs of the SOAP client's connect, send and receive steps.
  SoapClientTimeouts timeouts{6000, 6000, 6000};
  // How long StopTaskThread and the destructor wait for the worker.
  unsigned stopWaitMs = 3000;
  // The control file with the tokens; empty: "control.ini" in the panel's
  // user data folder.
  PString controlFile;
};

class CNubraClient : public TrunkhostIF {
 public:
  // Tasks of the limited kinds are dropped while the list holds more than this.
  static constexpr size_t kTaskLimit = 50;

  explicit CNubraClient(const NubraClientSettings& settings = NubraClientSettings());
  ~CNubraClient() override;

  int Initialize(const char* host, uint16_t port) override;
  int StopTaskThread() override;
  int Setup() override;
  int GetVersion() override;
  int GetStatus() override;
  int GetAllConnectionStatus() override;
  int GetAllConnections() override;
  int GetInterfaceInformation(int transactNbr, int interfaceIndex) override;
  int CreateConnection(int channelId, const PString& loginName, const PString& loginPassword,
                       const PString& loginServerAddress, int loginServerPort, const PString& mediaServerAddress,
                       int mediaServerPort) override;
  int UpdateChannel(int transactNbr, int conId, int interfaceIndex, int attach, int portIndex, int direction,
                    int volume) override;
  int DestroyConnection(int conId) override;
  int DestroyAllConnections() override;
  int GetConnectionStatus(int conId) override;
  int UpdateConference(int conId, uint64_t conferenceId, int permissions) override;
  int IdentifyPort(int transactNbr, int interfaceIndex, int portIndex, int direction, int option) override;
  int GetConferenceStatus(int conId, uint64_t conferenceId) override;
  int StopTrunkhost() override;
  int StopTrunkhostAndWait() override;
  int GetStatistics(int conId) override;
  int GetLastAudioDeviceSelection(int transactNbr) override;
  std::unique_ptr<CSoftpanelResult> GetNextNubraResult() override;
  int SetConfiguration(const TrunkhostConfiguration& configuration) override;
  int ClearTasks() override;
  int ClearResults() override;
  int ReleaseNubra() override;

  // Tasks waiting or in work, and results waiting.
  size_t TaskCount() const;
  size_t ResultCount() const;
  // The endpoint text the SOAP client is made with: host, ':' and the port.
  static PString EndpointText(const char* host, uint16_t port);

  class Core;

 private:
  // Queues a task unless the worker is not running or, for a limited kind,
  // the list is full; the log names the request.
  int Queue(const char* name, std::unique_ptr<CSoftpanelTask> task, bool limited);
  // Stops the worker within the bound; true when it has ended.
  bool StopWorker(const char* caller);

  std::shared_ptr<Core> m_core;
};
