// The core object's control of the trunk host: starting its process,
// connecting its control client, the poll of its status and results with the
// restart rule, and (still logging only) its channel connections, channels,
// interfaces and ports.
#include <keystation/panel/softPanel.h>

#include <keystation/config.h>
#include <keystation/panel/trunkhostIF.h>

#include <panelmodel/uiapi.h>

#include <basekit/fcLogger.h>

#include <platform/os.h>
#include <platform/process.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// One wide character back to one 8-bit character (the inverse of ToWide).
std::string Narrow(const std::u16string& text)
{
  std::string narrow;
  narrow.reserve(text.size());
  for (char16_t c : text)
    narrow.push_back(static_cast<char>(c & 0xFF));
  return narrow;
}

// The words of a command-line tail, split at blanks.
std::vector<std::string> Words(const std::string& text)
{
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty())
        words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty())
    words.push_back(word);
  return words;
}

// The program path made a full path against the current folder.
std::string FullPath(const std::string& path)
{
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(path, error);
  return error ? path : full.lexically_normal().string();
}

}  // namespace

int CSoftPanel::IsTrunkhostStarted()
{
  return m_bTrunkhostStarted.load();
}

FCGlobals::trunkhoststatus_t CSoftPanel::GetTrunkhostStatus()
{
  return static_cast<FCGlobals::trunkhoststatus_t>(m_eTrunkhostStatus.load());
}

int64_t CSoftPanel::NowMs() const
{
  if (m_setup.nowMs)
    return m_setup.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CSoftPanel::EndStaleTrunkhost(const std::string& fullPath)
{
  bool ended = false;
  const pid_t ours = m_trunkhostPid.exchange(0);
  if (ours > 0 && PlatformOS::EndStartedProgram(ours, fullPath))
    ended = true;
  // Others of our user's processes running the same program file; bounded,
  // since each lookup ends one.
  for (int i = 0; i < 16; ++i) {
    if (PlatformOS::FindProcessByPath(fullPath, true) == 0)
      break;
    ended = true;
  }
  PlatformOS::ReapStartedPrograms();
  if (ended)
    FCLOG(2, "[CORE]Warning: Trunkhost was running, Process Terminated (forced)");
}

void CSoftPanel::StartTrunkhost()
{
  if (m_config->IsTrunkhostLocalDisable()) {
    FCLOG(2, "[CORE]Trunkhost Disable, cancel Trunkhost Startup");
    return;
  }
  m_bTrunkhostUserStopped.store(0);
  const std::string path = std::string(m_config->GetTrunkhostPath());
  const std::string fullPath = FullPath(path);
  if (m_bTrunkhostStarted.load() != 0) {
    // Nothing is ended or started; the GUI learns whether ours still runs.
    const bool running = PlatformOS::IsStartedProgramRunning(m_trunkhostPid.load());
    FCLOG(2, "[CORE] Trunkhost already started");
    m_bTrunkhostStarted.store(running ? 1 : 0);
  } else {
    EndStaleTrunkhost(fullPath);
    FCLOG(2, "[CORE]Starting trunkhost from :" << fullPath);
    if (!PlatformOS::FileExists(fullPath)) {
      FCLOG(1, "[CORE]ERROR: starting trunkhost, can't find:" << fullPath);
      m_bTrunkhostStarted.store(0);
      return;
    }
    CreateTrunkhostProcess(ToWide(PString(fullPath.c_str())), ToWide("-k20"));
  }
  if (CUIApi* ui = ForwardTarget())
    ui->ReceiveTrunkhostProcessStatus(m_bTrunkhostStarted.load());
}

int CSoftPanel::CreateTrunkhostProcess(const std::u16string& application, const std::u16string& tail)
{
  const std::string program = Narrow(application);
  std::vector<std::string> argv{program};
  for (std::string& word : Words(Narrow(tail)))
    argv.push_back(std::move(word));
  int error = 0;
  const pid_t pid = PlatformOS::StartProgram(program, argv, &error);
  if (pid <= 0) {
    FCLOG(1, "[CORE] Client start failed, error:" << error);
    m_bTrunkhostStarted.store(0);
    return error != 0 ? error : 1;
  }
  m_trunkhostPid.store(pid);
  FCLOG(2, "[CORE] Client started...");
  m_bTrunkhostStarted.store(1);
  return 0;
}

void CSoftPanel::ConnectToTrunkhost()
{
  FCLOG(4, "[CORE]ConnectToTrunkhost");
  if (m_config->IsTrunkhostLocalDisable()) {
    FCLOG(2, "[CORE]CANCEL ConnectToTrunkhost -> trunkhost locally Disabled");
    return;
  }
  if (m_pTrunkhost == nullptr)
    return;
  const std::string host = std::string(m_config->GetNubraListenIP());
  const int port = m_config->GetNubraListenPort();
  if (port < 1 || port > 65535) {
    FCLOG(1, "[CORE]ConnectToTrunkhost: bad control port:" << port);
    return;
  }
  m_pTrunkhost->Initialize(host.c_str(), static_cast<uint16_t>(port));
  const int setup = m_pTrunkhost->Setup();
  FCLOG(4, "[CORE] Trunkhost Setup returned:" << setup);
  const int version = m_pTrunkhost->GetVersion();
  FCLOG(4, "[CORE] ICVersion returned:" << version);
  m_trunkhostPollTimer.RunContinuous(PTimeInterval(m_setup.trunkhostPollMs));
}

void CSoftPanel::DisconnectFromTrunkhost()
{
  FCLOG(4, "[CORE]DisconnectFromTrunkhost");
  if (m_config->IsTrunkhostLocalDisable()) {
    FCLOG(2, "[CORE]CANCEL DisconnectFromTrunkhost -> trunkhost locally Disabled");
    return;
  }
  m_trunkhostPollTimer.Stop();
  if (m_pTrunkhost != nullptr)
    m_pTrunkhost->StopTaskThread();
  m_eTrunkhostStatus.store(FCGlobals::trunkhoststatus_t(2));
  if (CUIApi* ui = ForwardTarget())
    ui->ReceiveTrunkhostStatus(FCGlobals::trunkhoststatus_t(2), 0, 0);
}

void CSoftPanel::StopTrunkhost()
{
  FCLOG(4, "[CORE] StopTrunkhost");
  if (m_bTrunkhostStarted.load() == 0)
    return;
  if (m_pTrunkhost != nullptr) {
    m_pTrunkhost->StopTrunkhost();
    FCLOG(4, "[CORE] ICVersion Stop sent");
  }
  // SOAP errors from now on restart nothing until the user starts it again.
  m_bTrunkhostUserStopped.store(1);
  m_bTrunkhostStarted.store(0);
}

int CSoftPanel::CreateChannelConnection(uint32_t /*channelId*/, PString /*loginName*/, PString /*loginPassword*/,
                                        PString /*loginServer*/, int /*loginPort*/, PString /*mediaServer*/,
                                        int /*mediaPort*/)
{
  LogNotBuilt("CreateChannelConnection");
  return 0;
}

int CSoftPanel::UpdateChannel(uint32_t /*channelId*/, int /*interfaceIndex*/, int /*attach*/, int /*portIndex*/,
                              int /*direction*/, int /*volume*/)
{
  LogNotBuilt("UpdateChannel");
  return 0;
}

void CSoftPanel::OnReceiveChannelConnectionId(uint32_t /*channelId*/, int /*connectionId*/)
{
  LogNotBuilt("OnReceiveChannelConnectionId");
}

int CSoftPanel::UpdateTrunkhostConference(uint32_t /*channelId*/, uint64_t /*conferenceId*/, int /*permissions*/)
{
  LogNotBuilt("UpdateTrunkhostConference");
  return 0;
}

int CSoftPanel::GetConIdFromChannelId(uint32_t /*channelId*/)
{
  LogNotBuilt("GetConIdFromChannelId");
  return 0;
}

int CSoftPanel::GetChannelIdFromConId(int /*connectionId*/)
{
  LogNotBuilt("GetChannelIdFromConId");
  return 0;
}

int CSoftPanel::GetTrunkhostConnectionStep(uint32_t /*channelId*/)
{
  LogNotBuilt("GetTrunkhostConnectionStep");
  return 0;
}

Trunkhost_ConnectionStatus CSoftPanel::GetChannelConnectionStatus(uint32_t /*channelId*/)
{
  LogNotBuilt("GetChannelConnectionStatus");
  return static_cast<Trunkhost_ConnectionStatus>(13);
}

int CSoftPanel::GetChannelCount(ChannelSelection /*selection*/, Trunkhost_ConnectionStatus /*status*/)
{
  LogNotBuilt("GetChannelCount");
  return 0;
}

int CSoftPanel::DestroyTrunkhostConnection(uint32_t /*channelId*/)
{
  LogNotBuilt("DestroyTrunkhostConnection");
  return 0;
}

int CSoftPanel::DisconnectChannelConnections(uint32_t /*channelId*/)
{
  LogNotBuilt("DisconnectChannelConnections");
  return 0;
}

int CSoftPanel::CloseAllChannelConnections()
{
  LogNotBuilt("CloseAllChannelConnections");
  return 0;
}

int CSoftPanel::RequestTrunkhostConnectionList()
{
  LogNotBuilt("RequestTrunkhostConnectionList");
  return 0;
}

void CSoftPanel::OnReceiveAllConnectionStatus(const CSoftpanelResult& /*result*/)
{
  LogNotBuilt("OnReceiveAllConnectionStatus");
}

void CSoftPanel::OnRcvChannelConnectionStatus(const CSoftpanelResult& /*result*/)
{
  LogNotBuilt("OnRcvChannelConnectionStatus");
}

void CSoftPanel::ReceiveEnableInterface(int /*enable*/)
{
  LogNotBuilt("ReceiveEnableInterface");
}

void CSoftPanel::ConnectPort(int /*connect*/, int /*interfaceIndex*/, int /*direction*/, int /*portIndex*/)
{
  LogNotBuilt("ConnectPort");
}

void CSoftPanel::ReceiveChannelStatus(const PString& /*token*/, uint32_t /*channelId*/, int /*status*/,
                                      uint64_t /*ivpAddress*/, uint32_t /*masterId*/, PString /*masterDName*/,
                                      int /*nbrInput*/, int /*nbrOutput*/, int /*seq*/, int /*total*/)
{
  LogNotBuilt("ReceiveChannelStatus");
}

void CSoftPanel::ReceiveAvailableChannel(const PString& /*token*/, int /*msgCode*/, uint32_t /*channelId*/,
                                         PString /*displayName*/, int /*status*/, uint32_t /*masterId*/,
                                         PString /*masterDName*/, PString /*extraParam*/, int /*seq*/, int /*total*/)
{
  LogNotBuilt("ReceiveAvailableChannel");
}

void CSoftPanel::ReceiveObservedChannel(const PString& /*token*/, int /*msgCode*/, uint32_t /*channelId*/,
                                        PString /*displayName*/, PString /*keyName*/,
                                        FCGlobals::permission_t /*permission*/, int /*status*/, uint64_t /*ivpAddress*/,
                                        uint32_t /*masterId*/, PString /*masterDName*/, int /*nbrInput*/,
                                        int /*nbrOutput*/, int /*seq*/, int /*total*/)
{
  LogNotBuilt("ReceiveObservedChannel");
}

void CSoftPanel::ReceiveChannelConf(const PString& /*token*/, int /*operation*/, uint32_t /*channelId*/,
                                    uint64_t /*conferenceId*/, PString /*name*/, FCGlobals::permission_t /*permission*/,
                                    int /*seq*/, int /*total*/)
{
  LogNotBuilt("ReceiveChannelConf");
}

void CSoftPanel::ReceiveChannelConfigurationDeleted(const PString& /*token*/, int /*port*/, int /*direction*/)
{
  LogNotBuilt("ReceiveChannelConfigurationDeleted");
}

void CSoftPanel::ReceiveChannelConfiguration(const PString& /*token*/, int /*msgCode*/, uint32_t /*channelId*/,
                                             PString /*loginName*/, PString /*password*/, PString /*displayName*/,
                                             PString /*text*/, int /*direction*/, int /*portIndex*/,
                                             int /*autoConnect*/, int /*seq*/, int /*total*/)
{
  LogNotBuilt("ReceiveChannelConfiguration");
}

void CSoftPanel::GetAvailableChannels()
{
  LogNotBuilt("GetAvailableChannels");
}

void CSoftPanel::GetChannelContacts()
{
  LogNotBuilt("GetChannelContacts");
}

void CSoftPanel::GetChannelConfigurations()
{
  LogNotBuilt("GetChannelConfigurations");
}

void CSoftPanel::GetChannelConferences(uint32_t /*channelId*/)
{
  LogNotBuilt("GetChannelConferences");
}

void CSoftPanel::AddChannelToConfiguration(const PString& /*token*/, uint32_t /*channelId*/, int /*port*/,
                                           int /*direction*/, int /*flag*/, const PString& /*text*/)
{
  LogNotBuilt("AddChannelToConfiguration");
}

void CSoftPanel::DeleteChannelFromConfiguration(const PString& /*token*/, uint32_t /*channelId*/, int /*port*/,
                                                int /*direction*/, const PString& /*text*/)
{
  LogNotBuilt("DeleteChannelFromConfiguration");
}

void CSoftPanel::SetPortAutoConnect(const PString& /*token*/, int /*direction*/, int /*port*/, bool /*autoConnect*/)
{
  LogNotBuilt("SetPortAutoConnect");
}

void CSoftPanel::ConnectAllPort(int /*first*/, int /*interfaceIndex*/, int /*direction*/, int /*onlyAutoConnect*/)
{
  LogNotBuilt("ConnectAllPort");
}

CInterfaceInfo* CSoftPanel::GetInterfaceInfo(uint32_t /*interfaceIndex*/)
{
  LogNotBuilt("GetInterfaceInfo");
  return nullptr;
}

int CSoftPanel::GetCurrentInterfaceIdx(int /*direction*/)
{
  LogNotBuilt("GetCurrentInterfaceIdx");
  return 0;
}

void CSoftPanel::StoreInterfaceInfo(const CSoftpanelResult& /*result*/)
{
  LogNotBuilt("StoreInterfaceInfo");
}

int CSoftPanel::RefreshInterfaceInfo(int /*interfaceIndex*/)
{
  LogNotBuilt("RefreshInterfaceInfo");
  return 0;
}

void CSoftPanel::OnTrunkhostUpdate(FCTimer& /*timer*/, INT /*extra*/)
{
  FCLOG(16, "[CORE] --OnTrunkhostUpdate--");
  if (m_pTrunkhost == nullptr)
    return;
  PlatformOS::ReapStartedPrograms();
  m_pTrunkhost->GetStatus();
  RequestChannelConnectionStatuses();
  while (std::unique_ptr<CSoftpanelResult> result = m_pTrunkhost->GetNextNubraResult()) {
    if (GetAppState() == APP_EXITING) {
      FCLOG(4, "[CORE] OnClientUpdate Reading NUBRA Msg Queue, but APP_EXITING -> abort and leave the loop");
      return;
    }
    HandleTrunkhostResult(*result);
  }
}

void CSoftPanel::HandleTrunkhostResult(const CSoftpanelResult& result)
{
  switch (result.m_kind) {
    case ResultType_Nubra_Initialized:
      FCLOG(4, "[CORE] OnClientUpdate Result: Nubra Initialized successfully");
      m_eTrunkhostStatus.store(FCGlobals::trunkhoststatus_t(0));
      break;
    case ResultType_Nubra_GetVersion:
      m_eTrunkhostStatus.store(FCGlobals::trunkhoststatus_t(0));
      FCLOG(4, "[CORE] OnClientUpdate ->versionName:" << static_cast<const CVersionResult&>(result).m_versionName);
      break;
    case ResultType_Nubra_GetStatus:
      HandleTrunkhostStatus(static_cast<const CStatusResult&>(result));
      break;
    case ResultType_Nubra_TrunkhostStopped:
      FCLOG(4, "[CORE] OnClientUpdate Result: Nubra Trunkhost Stopped");
      m_bTrunkhostStarted.store(0);
      if (CUIApi* ui = ForwardTarget())
        ui->ReceiveTrunkhostProcessStatus(0);
      break;
    case ResultType_Nubra_GetInterfaceInformation:
      StoreInterfaceInfo(result);
      break;
    case ResultType_Nubra_CreateConnection:
      FCLOG(4, "[CORE] OnClientUpdate Result: ResultType_Nubra_CreateConnection");
      OnReceiveChannelConnectionId(static_cast<uint32_t>(result.m_code), result.m_second);
      break;
    case ResultType_Nubra_GetConnectionStatus:
      OnRcvChannelConnectionStatus(result);
      break;
    case ResultType_Nubra_GetLastAudioDeviceSelection:
      FCLOG(4, "[CORE] OnClientUpdate Result: LastAudioDeviceSelection - obsolete !!!");
      break;
    case ResultType_Nubra_SoapError:
      HandleSoapError(result);
      return;
    case ResultType_Nubra_GetAllConnectionStatus:
      FCLOG(4, "[CORE] OnClientUpdate Result: ResultType_Nubra_GetAllConnectionStatus");
      FCLOG(4,
            "[CORE]Number of COnnections:" << static_cast<const CTrunkhostAllConnectionStatusResult&>(result).m_count);
      OnReceiveAllConnectionStatus(result);
      break;
    default:
      FCLOG(4, "[CORE] OnClientUpdate Result: Unknown !!! kind:" << result.m_kind);
      return;
  }
  // A good result ends a run of SOAP errors, whoever started the trunk host.
  m_iSoapErrorCount.store(0);
}

void CSoftPanel::HandleTrunkhostStatus(const CStatusResult& result)
{
  FCLOG(4,
        "[CORE] OnClientUpdate status:" << result.m_status << ",transactNbr:" << result.m_transactNbr
                                        << ", InterfaceNbr:" << result.m_interfaceCount
                                        << ",newInt:" << result.m_newInterface);
  m_iTrunkhostTransactNbr.store(result.m_transactNbr);
  m_iInterfaceCount.store(result.m_interfaceCount);
  CUIApi* ui = ForwardTarget();
  if (result.m_status == 1) {
    for (int i = 0; i < result.m_interfaceCount; ++i)
      m_pTrunkhost->GetInterfaceInformation(result.m_transactNbr, i);
    m_eTrunkhostStatus.store(FCGlobals::trunkhoststatus_t(1));
    if (ui != nullptr)
      ui->ReceiveTrunkhostStatus(FCGlobals::trunkhoststatus_t(1), result.m_interfaceCount, result.m_newInterface);
    ClearChannelConnectionRequests();
  } else {
    m_eTrunkhostStatus.store(FCGlobals::trunkhoststatus_t(0));
    if (ui != nullptr)
      ui->ReceiveTrunkhostStatus(FCGlobals::trunkhoststatus_t(0), result.m_interfaceCount, result.m_newInterface);
  }
}

void CSoftPanel::HandleSoapError(const CSoftpanelResult& result)
{
  m_eTrunkhostStatus.store(FCGlobals::trunkhoststatus_t(4));
  if (CUIApi* ui = ForwardTarget())
    ui->ReceiveTrunkhostStatus(FCGlobals::trunkhoststatus_t(4), 0, 0);
  FCLOG(4, "[CORE] OnClientUpdate Result: ResultType_Nubra_SoapError:" << result.m_code);
  const int64_t now = NowMs();
  if (m_iSoapErrorCount.load() == 0) {
    m_iSoapErrorCount.store(1);
    m_tFirstSoapError.store(now);
    return;
  }
  m_iSoapErrorCount.fetch_add(1);
  if (m_tFirstSoapError.load() + static_cast<int64_t>(m_setup.soapRestartMs) >= now)
    return;
  if (m_bTrunkhostUserStopped.load() != 0) {
    FCLOG(8, "[CORE] OnClientUpdate SOAP errors after the user's stop: no restart");
    return;
  }
  FCLOG(2,
        "[CORE] OnClientUpdate Continously received SOAP errors !! Starting new Trunkhost, since old one probably "
        "dead");
  m_iSoapErrorCount.store(0);
  m_pTrunkhost->ClearTasks();
  m_pTrunkhost->ClearResults();
  DeleteAllChannelConnections();
  m_bTrunkhostStarted.store(0);
  StartTrunkhost();
}

void CSoftPanel::RequestChannelConnectionStatuses() {}

void CSoftPanel::ClearChannelConnectionRequests() {}

void CSoftPanel::DeleteAllChannelConnections() {}
