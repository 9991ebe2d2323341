// The core object's control of the trunk host, its channel connections,
// channels, interfaces and ports. Filled with the trunk host control; until
// then each operation logs.
#include <keystation/panel/softPanel.h>

#include <panelmodel/uiapi.h>

#include <basekit/fcLogger.h>

int CSoftPanel::IsTrunkhostStarted()
{
  LogNotBuilt("IsTrunkhostStarted");
  return 0;
}

FCGlobals::trunkhoststatus_t CSoftPanel::GetTrunkhostStatus()
{
  LogNotBuilt("GetTrunkhostStatus");
  return static_cast<FCGlobals::trunkhoststatus_t>(m_eTrunkhostStatus.load());
}

void CSoftPanel::StartTrunkhost()
{
  LogNotBuilt("StartTrunkhost");
}

int CSoftPanel::CreateTrunkhostProcess(const std::u16string& /*application*/, const std::u16string& /*tail*/)
{
  LogNotBuilt("CreateTrunkhostProcess");
  return 0;
}

void CSoftPanel::ConnectToTrunkhost()
{
  LogNotBuilt("ConnectToTrunkhost");
}

void CSoftPanel::DisconnectFromTrunkhost()
{
  LogNotBuilt("DisconnectFromTrunkhost");
}

void CSoftPanel::StopTrunkhost()
{
  LogNotBuilt("StopTrunkhost");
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
  LogNotBuilt("OnTrunkhostUpdate");
}
