// The UI manager's port configuration requests: assigning channels to ports,
// removing them, the auto-connect flag, and connecting every configured port
// of an interface. The model's port-configuration lock is released before
// any request goes to the core.
#include <keystation/panel/panelUIMgr.h>
#include <keystation/panel/softPanel.h>

#include <panelmodel/channelitem.h>

#include <basekit/fcLogger.h>

#include <memory>
#include <vector>

namespace {

// The channel configured on (direction, port): its id, or -1 when the port
// has no configuration.
int64_t ConfiguredChannel(FCSearchList& ports, int direction, int port)
{
  // The key joins direction and port, so one comparison tells input 3 from output 3. The walk
  // keeps its position in the list itself, so callers hold m_hPortConfigurations for the whole
  // call.
  const uint32_t key = CPortConfigurationItem::MakePortKey(direction, port);
  for (FCItem* item = ports.FindFirstItem(); item != nullptr; item = ports.FindNextItem()) {
    auto* config = dynamic_cast<CPortConfigurationItem*>(item);
    if (config != nullptr && config->GetPortKey() == key)
      return config->GetChannelId();
  }
  // The 64-bit return type keeps -1 apart from every 32-bit channel id, 0 included.
  return -1;
}

}  // namespace

// Replaces whatever the port holds. With channel 12 on port 3, direction 1, adding channel 20
// first requests the removal of 12, then marks port 3 on channel 20, then sends the add request to
// the core.
void CPanelUIMgr::OnAddChannelToConfiguration(PString const& token, uint32_t channelId, int port, int direction,
                                              int flag, PString const& text)
{
  int64_t previous = -1;
  {
    FCMutexLock guard(m_hPortConfigurations);
    previous = ConfiguredChannel(m_lPortConfigurations, direction, port);
  }
  // Both -1 (no configuration) and 0 (an entry without a channel) count as nothing to remove.
  // Passing 0 on would only make the delete method look the port up again.
  if (previous > 0) {
    FCLOG(16, "[UIAPI]GetPortConfigurationData for port :" << port << ",Direction:" << direction);
    OnDeleteChannelFromConfiguration(token, static_cast<uint32_t>(previous), port, direction, PString());
  } else {
    FCLOG(8, "[UIAPI]OnAddChannelToConfiguration, no previous Channel associated to this port to remove");
  }
  {
    // The channel pointer is used only while this lock is held. The two locks are taken one after
    // the other, never nested here.
    FCMutexLock guard(m_hAvailableChannels);
    CChannelItem* channel = FindChannelAvailableFromId(channelId);
    if (channel == nullptr)
      FCLOG(2, "[UIAPI]ERROR: Adding a channel Configuration for an unknown channel...");
    else if (direction == 1)
      channel->SetInputPortSelected(port);
    else if (direction == 2)
      channel->SetOutputPortSelected(port);
  }
  // Sent with both locks released, and also for a channel that was not found above, which is only
  // logged.
  m_core->AddChannelToConfiguration(token, channelId, port, direction, flag, text);
}

// Removes the channel from every port that carries it. The matching ports are copied out under the
// lock and the requests follow once it is released, one per port; a channel configured nowhere
// causes no request.
void CPanelUIMgr::OnDeleteChannelFromConfiguration(PString const& token, uint32_t channelId)
{
  struct Port {
    int port;
    int direction;
  };
  std::vector<Port> found;
  {
    FCMutexLock guard(m_hPortConfigurations);
    for (FCItem* item = m_lPortConfigurations.FindFirstItem(); item != nullptr;
         item = m_lPortConfigurations.FindNextItem()) {
      auto* config = dynamic_cast<CPortConfigurationItem*>(item);
      if (config != nullptr && config->GetChannelId() == channelId)
        found.push_back({config->GetPortIdx(), config->GetDirection()});
    }
  }
  for (const Port& p : found)
    m_core->DeleteChannelFromConfiguration(token, channelId, p.port, p.direction, PString());
}

// A nonzero channelId is sent on as given, without checking it against the port's configuration.
// Zero means whichever channel is configured there, which is then looked up.
void CPanelUIMgr::OnDeleteChannelFromConfiguration(PString const& token, uint32_t channelId, int port, int direction,
                                                   PString const& text)
{
  FCLOG(8,
        "[UIAPI]OnDeleteChannelFromConfiguration for port :" << port << ",Direction:" << direction
                                                             << ",ChannelId:" << channelId);
  if (channelId != 0) {
    m_core->DeleteChannelFromConfiguration(token, channelId, port, direction, text);
    return;
  }
  int64_t configured = -1;
  {
    FCMutexLock guard(m_hPortConfigurations);
    configured = ConfiguredChannel(m_lPortConfigurations, direction, port);
  }
  if (configured < 0) {
    FCLOG(8, "[UIAPI]OnAddChannelToConfiguration, no previous Channel associated to this port to remove");
    return;
  }
  // An entry with channel id 0 holds no channel, so there is nothing to ask the core for.
  if (configured != 0)
    m_core->DeleteChannelFromConfiguration(token, static_cast<uint32_t>(configured), port, direction, PString());
}

void CPanelUIMgr::OnSetPortAutoConnect(PString const& token, int direction, int port, bool autoConnect)
{
  int64_t channel = -1;
  {
    FCMutexLock guard(m_hPortConfigurations);
    channel = ConfiguredChannel(m_lPortConfigurations, direction, port);
  }
  if (channel < 0) {
    FCLOG(4,
          "[UIAPI]WARNING: OnSetPortAutoConnect->FAILED to find PortConfig to Update (update Autoconnect flag "
          "requested)");
    // Casting -1 to uint32_t would send 4294967295 as the channel id. The request still goes out,
    // with 0 for no channel.
    channel = 0;
  }
  m_core->SetPortAutoConnect(token, direction, port, autoConnect, static_cast<uint32_t>(channel));
}

// Works in three passes: collect the matching ports under the lock, drop those whose channel
// another user holds, then send the connect requests.
void CPanelUIMgr::OnConnectAllPort(int first, int interfaceIndex, int direction, int onlyAutoConnect)
{
  FCLOG(4,
        "[UIAPI] OnConnectAllPort -> InterfaceIdx:(" << interfaceIndex << "), direction:" << direction
                                                     << ",OnlyAutoConnect:" << onlyAutoConnect);
  // Must come before the cast below, which would turn -1 into interface 4294967295.
  if (interfaceIndex < 0) {
    FCLOG(2, "[UIAPI] OnConnectAllPort -> Can't find interface for InterfaceIdx:(" << interfaceIndex << "), aborting");
    return;
  }
  std::unique_ptr<CInterfaceInfo> info(m_core->GetInterfaceInfo(static_cast<uint32_t>(interfaceIndex)));
  if (info == nullptr) {
    FCLOG(2, "[UIAPI] OnConnectAllPort -> Can't find interface for InterfaceIdx:(" << interfaceIndex << "), aborting");
    return;
  }
  if (info->m_valid == 0) {
    FCLOG(2, "[UIAPI] OnConnectAllPort -> InterfaceIdx:(" << interfaceIndex << ") Not Valid, aborting");
    return;
  }
  // Port indexes count from 0: with a limit of 8, ports 0 to 7 pass and a configuration left for
  // port 8 is skipped. Any direction other than 2 is measured against the inputs.
  const int limit = direction == 2 ? info->m_nbrOutputs : info->m_nbrInputs;
  struct Candidate {
    int port;
    uint32_t channelId;
  };
  // Holds plain values rather than item pointers, so nothing here depends on the list once the
  // lock is released.
  std::vector<Candidate> candidates;
  {
    FCMutexLock guard(m_hPortConfigurations);
    for (FCItem* item = m_lPortConfigurations.FindFirstItem(); item != nullptr;
         item = m_lPortConfigurations.FindNextItem()) {
      auto* config = dynamic_cast<CPortConfigurationItem*>(item);
      if (config == nullptr || config->GetDirection() != direction || config->GetPortIdx() >= limit)
        continue;
      if (onlyAutoConnect != 0 && config->IsAutoConnect() == 0)
        continue;
      candidates.push_back({config->GetPortIdx(), config->GetChannelId()});
    }
  }
  // The channel copies are made with the port-configuration lock released.
  std::vector<int> ports;
  bool refused = false;
  for (const Candidate& c : candidates) {
    std::unique_ptr<CChannelItem> channel(GetChannelAvailableData(c.channelId));
    // Refused only if the master is someone else and the status is neither 1 nor 5. A channel with
    // no available data is not refused; its port is still requested.
    if (channel != nullptr && static_cast<uint64_t>(channel->GetMasterId()) != GetUserId() &&
        channel->GetStatus() != 1 && channel->GetStatus() != 5) {
      FCLOG(4,
            "[UIAPI] Request to connect a channel connected by another user, cancelling: CHannelName:"
                << channel->GetDisplayName() << ",Master:" << channel->GetMasterDName());
      refused = true;
      continue;
    }
    ports.push_back(c.port);
  }
  for (int port : ports)
    m_core->ConnectPort(first, interfaceIndex, direction, port);
  // One message covers all refusals, however many there were, and the other ports have been
  // requested by then.
  if (refused)
    ReportErrorToUI(static_cast<FCStandardErrorId>(29), 1, "Some Channels could not be connected, used by other users");
}
