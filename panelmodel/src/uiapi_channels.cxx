// CUIApi: channels, ports and interfaces.
#include <panelmodel/uiapi.h>

#include <basekit/fcLogger.h>
#include <ptlib/tsamutex.h>

#include <mutex>
#include <vector>

namespace {

// These values decide in ReceiveChannelContact whether a channel stays listed and which of its two
// conferences the user has to leave.
const FCGlobals::permission_t kNoAccess = static_cast<FCGlobals::permission_t>(0);
const FCGlobals::permission_t kListenOnly = static_cast<FCGlobals::permission_t>(1);
const FCGlobals::permission_t kTalkOnly = static_cast<FCGlobals::permission_t>(3);

// The GUI gets this small number instead of the message code. 22012 becomes 0, the one code for
// which ReceiveChannelContact also changes the contact list.
int ChannelContactKind(int msgCode)
{
  switch (msgCode) {
    case 22012:
      return 0;
    case 22014:
      return 1;
    case 22016:
      return 2;
    default:
      return 3;
  }
}

// A copy of an available channel with the fields the queries hand out.
CChannelItem* AvailableCopy(const CChannelItem& c)
{
  // The caller owns the copy, which stays valid after the list lock is released. Login data and
  // the selected ports are not carried over; GetAvailableChannel is the query that includes them.
  auto* copy = new CChannelItem(c.GetChannelID(), c.GetDisplayName(), c.GetDirection(), c.GetStatus(),
                                c.GetExtraParam(), c.GetType());
  copy->SetMasterId(c.GetMasterId());
  copy->SetMasterDName(c.GetMasterDName());
  return copy;
}

CPortConfigurationItem* FindPort(FCSearchList& list, uint32_t key)
{
  // The key must come from MakePortKey, which joins direction and port index into one number. The
  // caller holds m_hPortConfigurations while it uses the result.
  return dynamic_cast<CPortConfigurationItem*>(list.Find(key));
}

}  // namespace

CChannelItem* CUIApi::FindChannelById(FCSearchList& list, uint32_t channelId)
{
  // Walks the whole list, as the lookup is by id alone. The walk moves the list's own position, so
  // a caller in the middle of FindFirstItem and FindNextItem on the same list must not call this.
  // Null means the id is not listed.
  for (FCItem* item = list.FindFirstItem(); item != nullptr; item = list.FindNextItem()) {
    auto* channel = dynamic_cast<CChannelItem*>(item);
    if (channel != nullptr && channel->GetChannelID() == channelId)
      return channel;
  }
  return nullptr;
}

void CUIApi::RenameChannel(FCSearchList& list, CChannelItem* channel, const PString& displayName)
{
  // An unchanged name needs no move, so the item keeps its place.
  if (channel->GetDisplayName() == displayName)
    return;
  // The item leaves the list before its name changes and goes back in afterwards, so that Insert
  // places it under the new name. Setting the name on a listed item would leave it where the old
  // name had put it. The caller holds the list's lock.
  list.Delete(channel, 1);  // unlink, keep the item
  channel->SetDisplayName(displayName);
  if (list.Insert(channel) != nullptr)
    delete channel;  // cannot happen: ids are unique in the list
}

CChannelItem* CUIApi::FindChannelContactFromId(uint32_t channelId)
{
  // Takes no lock and returns the list's own item, so the caller must hold m_hChannelContacts for
  // as long as it uses the result.
  FCLOG(8, "[UIAPI] FindChannelFromId for ChannelID:" << channelId);
  return FindChannelById(m_lChannelContacts, channelId);
}

CChannelItem* CUIApi::FindChannelAvailableFromId(uint32_t channelId)
{
  // As with the contact lookup, the caller holds the lock, here m_hAvailableChannels.
  // HasAvailableChannel shows the pattern and lets no pointer out.
  FCLOG(8, "[UIAPI] FindChannelFromId for ChannelID:" << channelId);
  return FindChannelById(m_lAvailableChannels, channelId);
}

bool CUIApi::HasAvailableChannel(uint32_t channelId)
{
  FCMutexLock guard(m_hAvailableChannels);
  return FindChannelAvailableFromId(channelId) != nullptr;
}

// ---------------------------------------------------------------------------
// Pushes

void CUIApi::ReceiveAvailableChannel(PString const& token, int msgCode, uint32_t channelId, PString const& displayName,
                                     int status, uint32_t masterId, PString const& masterDName,
                                     PString const& extraParam, int a, int b)
{
  FCLOG(4,
        "[UIAPI] ReceiveAvailableChannel( msgCode:" << msgCode << ", channelId:" << channelId
                                                    << ", displayName:" << displayName);
  // Removal has no message code of its own; it arrives as the text "remove" in extraParam, and the
  // other fields then matter just for the log.
  const bool remove = extraParam == "remove";
  int reported = status;
  {
    // A lock that can be released early, because the removal path calls out and returns from
    // inside this block.
    TsaUniqueLock<FCMutex> guard(m_hAvailableChannels);
    CChannelItem* channel = FindChannelById(m_lAvailableChannels, channelId);
    if (channel != nullptr) {
      FCLOG(8, "[UIAPI]  Channel Id='" << channelId << "' is already in the list, updating it.");
      if (remove) {
        FCLOG(8, "[UIAPI] Channel with ID:'" << channelId << "' not available anymore, remove from our list");
        m_lAvailableChannels.Delete(channel, 0);
        // Released before the calls below so that they do not run under the list lock. The
        // configuration is deleted only when OnDisconnectChannelConnections answers 0. This path
        // returns without a GUI notice and without asking for conferences again.
        guard.unlock();
        if (OnDisconnectChannelConnections(token, channelId) == 0)
          OnDeleteChannelFromConfiguration(token, channelId);
        return;
      }
      RenameChannel(m_lAvailableChannels, channel, displayName);
      // For a channel already listed, status 0 is stored and passed to the GUI as 1, while any
      // other value, say 4, stays as it is. A newly added channel keeps the status it came with.
      reported = status == 0 ? 1 : status;
      channel->SetStatus(reported);
      channel->SetExtraParam(extraParam);
      channel->SetMasterDName(masterDName);
      channel->SetMasterId(masterId);
    } else {
      if (remove) {
        guard.unlock();
        FCLOG(8,
              "[UIAPI]  ReceiveAvilableChannel(): Ask to Remove a Channel that does not exist: Channel('"
                  << displayName << "') with ID(" << channelId << ")");
        return;
      }
      FCLOG(8,
            "[UIAPI]  ReceiveAvilableChannel(): Adding Channel('" << displayName << "') with ID(" << channelId
                                                                  << ") to the m_lChannels list");
      channel = new CChannelItem(channelId, displayName, -1, status, extraParam, CHANNEL_TYPE_AVAILABLE);
      channel->SetMasterDName(masterDName);
      channel->SetMasterId(masterId);
      if (m_lAvailableChannels.Insert(channel) != nullptr)
        delete channel;  // cannot happen: id is new
    }
  }
  if (GuiCall gui{*this})
    gui->OnReceiveAvailableChannel(token, msgCode, channelId, displayName, reported, extraParam, a, b);
  // Asks for the conferences of all listed channels, not just the one that changed. It takes
  // m_hAvailableChannels itself, after the block above has released it.
  GetAllChannelConferences(token);
}

void CUIApi::ReceiveChannelContact(PString const& token, int msgCode, uint32_t channelId, PString const& displayName,
                                   PString const& keyName, FCGlobals::permission_t permission, int status,
                                   uint64_t ivpAddress, uint32_t masterId, PString masterDName, int nbrInput,
                                   int nbrOutput, int a, int b)
{
  FCLOG(4,
        "[UIAPI] ReceiveChannelContact( msgCode:" << msgCode << ", channelId:" << channelId << ", displayName:"
                                                  << displayName << ", Permissions:" << static_cast<int>(permission)
                                                  << ", status:" << status);
  // Stays 1 for a channel that was not listed, so the clean-up for a previous status of 4 is
  // skipped for it.
  int previousStatus = 1;
  // Only 22012 touches the contact list; the other codes go straight to the GUI. Whether the
  // channel is listed and whether a permission is left give four cases: update, remove, add, or
  // ignore with a warning.
  if (msgCode == 22012) {
    {
      FCMutexLock guard(m_hChannelContacts);
      CChannelItem* channel = FindChannelById(m_lChannelContacts, channelId);
      if (channel != nullptr && permission != kNoAccess) {
        FCLOG(8,
              "[UIAPI] Channel Id='" << channelId << "', displayname='" << displayName
                                     << "' already in the list, updating its data");
        // Has to be read before SetStatus overwrites it, since the clean-up below depends on the
        // old value.
        previousStatus = channel->GetStatus();
        // Done first, as it may take the item out of the list and put it back. The setters after
        // it work on the same item.
        RenameChannel(m_lChannelContacts, channel, displayName);
        channel->SetKeyName(keyName);
        channel->SetPermission(permission);
        channel->SetStatus(status);
        channel->SetIVPAddress(ivpAddress);
        channel->SetMasterId(masterId);
        channel->SetMasterDName(masterDName);
        channel->SetNbrInput(nbrInput);
        channel->SetNbrOutput(nbrOutput);
      } else if (channel != nullptr) {
        FCLOG(8,
              "[UIAPI] Channel has no permissions anymore, remove it from our list. (DisplayName: "
                  << displayName << ",Id:" << channelId << ")");
        // Read before Delete frees the item, so that losing the permission still leads to the
        // clean-up below.
        previousStatus = channel->GetStatus();
        m_lChannelContacts.Delete(channel, 0);
      } else if (permission != kNoAccess) {
        FCLOG(8,
              "[UIAPI] ReceiveChannelContacts(): Adding Channel('" << displayName << "') with ID(" << channelId
                                                                   << ") to the m_lChannels list");
        channel = new CChannelItem(channelId, displayName, keyName, permission, status, ivpAddress, masterId,
                                   masterDName, CHANNEL_TYPE_CONTACT);
        channel->SetNbrInput(nbrInput);
        channel->SetNbrOutput(nbrOutput);
        if (m_lChannelContacts.Insert(channel) != nullptr)
          delete channel;  // cannot happen: id is new
      } else {
        FCLOG(2,
              "[UIAPI] WARNING: Client received a Channel with Permissions=NONE, but the channel is not in our "
              "list. Ignoring. ChannelDisplayName( "
                  << displayName << ")");
      }
    }
    // The channel had status 4, so the user may still be on its two fixed conferences. Both ids
    // are derived from the channel id: channel 9 has 0x900000001 for talk and 0x900000002 for
    // listen. The list lock is already released here, because GetStatusOnConference takes the
    // conference locks.
    if (previousStatus == 4) {
      const uint64_t talk = GetICTalkConfId(channelId);
      const uint64_t listen = GetICListenConfId(channelId);
      const ConferenceStatus onTalk = GetStatusOnConference(talk);
      const ConferenceStatus onListen = GetStatusOnConference(listen);
      // With the new status 1 the user leaves both conferences whatever the permission says. Only
      // a status that is really held is ended, so no needless request goes out.
      if (status == 1) {
        if (onTalk == CON_STATUS_MONITOR)
          OnSetConfUpdate(ServerToken(), talk, CON_STATUS_IDLE);
        if (onListen == CON_STATUS_TALK)
          OnSetConfUpdate(ServerToken(), listen, CON_STATUS_IDLE);
      } else {
        // The channel keeps another status, so just the direction the permission has withdrawn is
        // closed. Monitoring the talk conference ends with permission 3 or 0, talking on the
        // listen conference with 1 or 0. With permission 2 nothing is sent.
        if (onTalk == CON_STATUS_MONITOR && (permission == kTalkOnly || permission == kNoAccess))
          OnSetConfUpdate(ServerToken(), talk, CON_STATUS_IDLE);
        if (onListen == CON_STATUS_TALK && (permission == kListenOnly || permission == kNoAccess))
          OnSetConfUpdate(ServerToken(), listen, CON_STATUS_IDLE);
      }
    }
  }
  // Reached in all cases, also when the channel was ignored above; the GUI sees the permission and
  // can decide for itself.
  if (GuiCall gui{*this})
    gui->OnReceiveChannelContact(token, ChannelContactKind(msgCode), channelId, displayName, keyName, permission,
                                 status, ivpAddress, masterId, masterDName, nbrInput, nbrOutput, a, b);
}

void CUIApi::ReceiveChannelStatusUpdate(PString const& token, uint32_t channelId, int status, uint64_t ivpAddress,
                                        uint32_t masterId, PString masterDName, int nbrInput, int nbrOutput, int a,
                                        int b)
{
  FCLOG(8,
        "[UIAPI] OnReceiveStatusUpdate: channelID:" << channelId << "status:" << status
                                                    << " ,channelIVPAddress:" << ivpAddress
                                                    << "MasterDName:" << masterDName << ",MasterId:" << masterId);
  // Shared by both lists, since a channel can be a contact and an available channel at once, with
  // a separate item in each. The display name is not among the fields, so RenameChannel is not
  // needed.
  auto apply = [&](CChannelItem* channel) {
    channel->SetIVPAddress(ivpAddress);
    channel->SetMasterId(masterId);
    channel->SetStatus(status);
    channel->SetMasterDName(masterDName);
    channel->SetNbrInput(nbrInput);
    channel->SetNbrOutput(nbrOutput);
  };
  // Remembers whether the contact list knows the channel. An update found in the available list
  // alone is stored there but not passed to the GUI.
  bool listed = false;
  {
    FCMutexLock guard(m_hChannelContacts);
    if (CChannelItem* channel = FindChannelById(m_lChannelContacts, channelId)) {
      listed = true;
      apply(channel);
    } else {
      FCLOG(2,
            "[UIAPI]WARNING: CUIApi::ReceiveChannelStatusUpdate, trying to update status for a channel not listed:"
                << channelId << ",nStatusId=" << status << "IVPAdress:" << ivpAddress);
    }
  }
  {
    // Taken after m_hChannelContacts has been released; the two list locks are not nested.
    FCMutexLock guard(m_hAvailableChannels);
    if (CChannelItem* channel = FindChannelById(m_lAvailableChannels, channelId)) {
      FCLOG(8,
            "[UIAPI] Channel: " << channel->GetDisplayName() << "Set Master to " << masterDName
                                << ",Set Status to:" << status);
      apply(channel);
    } else {
      FCLOG(8, "[UIAPI]OnReceiveStatusUpdate: channelID:" << channelId << "Unknown...");
    }
  }
  if (GuiCall gui{*this}; listed && gui)
    gui->OnReceiveChannelStatusUpdate(token, channelId, status, ivpAddress, a, b);
  const uint64_t talk = GetICTalkConfId(channelId);
  const uint64_t listen = GetICListenConfId(channelId);
  // Status 1 or 5 ends both conferences of the channel. Otherwise a side without connections is
  // ended: with status 4, no inputs and 2 outputs, just the talk conference is sent IDLE. Unlike
  // ReceiveChannelContact, this does not look at the user's current status first, and it also runs
  // for a channel in neither list.
  if (status == 1 || status == 5) {
    OnSetConfUpdate(token, talk, CON_STATUS_IDLE);
    OnSetConfUpdate(token, listen, CON_STATUS_IDLE);
  } else {
    if (nbrInput == 0)
      OnSetConfUpdate(token, talk, CON_STATUS_IDLE);
    if (nbrOutput == 0)
      OnSetConfUpdate(token, listen, CON_STATUS_IDLE);
  }
}

void CUIApi::ReceiveChannelConference(PString const& token, int operation, uint32_t channelId, uint64_t confId,
                                      PString name, FCGlobals::permission_t permission, int a, int b)
{
  FCLOG(8, "[UIAPI]  ReceiveChannelConference for Channel:" << channelId << ",confId:" << confId);
  {
    FCMutexLock guard(m_hAvailableChannels);
    CChannelItem* channel = FindChannelById(m_lAvailableChannels, channelId);
    // A conference is stored inside its channel, so without the channel there is nowhere to put
    // it. The report is dropped and the GUI is not told.
    if (channel == nullptr) {
      FCLOG(2,
            "[UIAPI] ERROR: Receiving a Conference for a channel that is not in our list of 'Available Channel', "
            "ignoring");
      return;
    }
    // Done under the lock, because JoinChannelConferences walks the same conference list under it.
    channel->UpdateChannelConference(operation, confId, name, permission);
  }
  if (GuiCall gui{*this})
    gui->OnReceiveChannelConference(token, operation, channelId, confId, name, permission, a, b);
}

void CUIApi::ReceiveChannelConfiguration(PString const& token, int msgCode, uint32_t channelId,
                                         PString const& loginName, PString const& password, PString const& displayName,
                                         PString const& text, int direction, int portIndex, int autoConnect, int a,
                                         int b)
{
  // The log line carries the login name but not the password.
  FCLOG(8,
        "[UIAPI] ReceiveChannelConfiguration, direction:"
            << direction << ",port:" << portIndex << ",channelId:" << channelId << ",loginName:" << loginName
            << ",displayName:" << displayName << ",autoConnect:" << autoConnect);
  // Direction and port index together identify a configuration, so a second report for the same
  // port replaces the data of the first instead of adding an entry.
  const uint32_t key = CPortConfigurationItem::MakePortKey(direction, portIndex);
  {
    FCMutexLock guard(m_hPortConfigurations);
    if (CPortConfigurationItem* port = FindPort(m_lPortConfigurations, key)) {
      FCLOG(16,
            "[UIAPI] Configuration for direction " << direction << ",port:" << portIndex
                                                   << "' is already in the list, updating it.");
      // The port status is left alone, so new login data does not make a connected port look
      // unconnected. A new entry starts as PORT_STATUS_NOT_CONNECTED.
      port->SetChannelId(channelId);
      port->SetLoginName(loginName);
      port->SetPassword(password);
      port->SetAutoConnect(autoConnect);
    } else {
      FCLOG(16,
            "[UIAPI] ReceiveChannelConfiguration(): Adding Config for Direction:('"
                << direction << ",portIndex:" << portIndex << ",direction_Port_key=" << key);
      m_lPortConfigurations.Insert(
          new CPortConfigurationItem(key, channelId, loginName, password, autoConnect, PORT_STATUS_NOT_CONNECTED));
    }
    FCLOG(32, "[UIAPI] Unlocking");
  }
  FCLOG(8, "[UIAPI]UpdateList of available Channels()");
  {
    // The channel notes which port uses it: direction 1 sets the input port, direction 2 the
    // output port. An unknown channel is just logged; the port configuration stored above stays,
    // and the GUI is still told.
    FCMutexLock guard(m_hAvailableChannels);
    if (CChannelItem* channel = FindChannelById(m_lAvailableChannels, channelId)) {
      FCLOG(16, "[UIAPI] Setting inputPort, direction:" << direction);
      if (direction == 1)
        channel->SetInputPortSelected(portIndex);
      if (direction == 2)
        channel->SetOutputPortSelected(portIndex);
    } else {
      FCLOG(2, "[UIAPI] ERROR: Adding a channel Configuration for an unknown channel...");
    }
  }
  FCLOG(16, "[UIAPI]Sending ChannelConfig to UI");
  if (GuiCall gui{*this})
    gui->OnReceiveChannelConfiguration(token, msgCode, channelId, loginName, password, displayName, text, direction,
                                       portIndex, autoConnect, a, b);
}

void CUIApi::ReceiveChannelConfigurationDeleted(PString const& token, int portIndex, int direction)
{
  FCLOG(8, "[UIAPI]  ReceiveChannelConfigurationDeleted for nPort:" << portIndex << ",nDirection:" << direction);
  // Built the same way as in ReceiveChannelConfiguration, so it finds the entry that method
  // stored.
  const uint32_t key = CPortConfigurationItem::MakePortKey(direction, portIndex);
  uint32_t channelId = 0;
  bool found = false;
  {
    FCMutexLock guard(m_hPortConfigurations);
    if (CPortConfigurationItem* port = FindPort(m_lPortConfigurations, key)) {
      found = true;
      // Copied out before Delete frees the port, as the second step needs it to find the channel.
      channelId = port->GetChannelId();
      m_lPortConfigurations.Delete(port, 0);
    } else {
      FCLOG(2,
            "[UIAPI] Warning: Trying to Remove a ChannelConfig, but can't find it in our PortConfig List, nPort="
                << portIndex << ",Direction=" << direction);
    }
  }
  // Without a port entry the channel id is unknown, so no channel is touched. The two locks follow
  // one another here too.
  if (found) {
    FCMutexLock guard(m_hAvailableChannels);
    if (CChannelItem* channel = FindChannelById(m_lAvailableChannels, channelId)) {
      // -1 means no port is selected. Just the side that was deleted is reset; a channel with both
      // an input and an output port keeps the other one.
      if (direction == 1)
        channel->SetInputPortSelected(-1);
      if (direction == 2)
        channel->SetOutputPortSelected(-1);
    } else {
      FCLOG(8,
            "[UIAPI]Trying to remove a Channel not in the list of Available Channels, may be this channel has been "
            "removed from the server (or diasssociated from the role).");
    }
  }
  if (GuiCall gui{*this})
    gui->OnReceiveChannelConfigurationDeleted(token, portIndex, direction);
}

void CUIApi::ReceiveEnableInterface(int enable)
{
  FCLOG(8, "[UIAPI] EnableInterface:" << enable);
  // Disabling sets up the three channel and port lists again; enabling leaves them as they are,
  // and conferences are not affected either way. The orderings passed here must stay the same as
  // in CreateKeysLists, or lookups and order would differ after the interface was switched off.
  if (enable == 0) {
    {
      FCMutexLock guard(m_hChannelContacts);
      m_lChannelContacts.Create(1, CompareChannelItems);
    }
    {
      FCMutexLock guard(m_hAvailableChannels);
      m_lAvailableChannels.Create(1, CompareChannelItems);
    }
    {
      FCMutexLock guard(m_hPortConfigurations);
      m_lPortConfigurations.Create(1, nullptr);
    }
  }
  // Told last, so that a GUI which queries the lists from its handler finds them already reset.
  if (GuiCall gui{*this})
    gui->OnReceiveEnableInterface(enable);
}

void CUIApi::ReceiveInterfaceInfo(int a, int b, PString const& hostApi, PString const& label, int inputs, int outputs)
{
  // This method and the two trunkhost ones after it keep nothing here; with the GUI closed the
  // report is simply lost.
  if (GuiCall gui{*this})
    gui->OnReceiveInterfaceInfo(a, b, hostApi, label, inputs, outputs);
}

void CUIApi::ReceiveTrunkhostStatus(FCGlobals::trunkhoststatus_t status, int a, int b)
{
  if (GuiCall gui{*this})
    gui->OnReceiveTrunkhostStatus(status, a, b);
}

void CUIApi::ReceiveTrunkhostProcessStatus(int status)
{
  if (GuiCall gui{*this})
    gui->OnReceiveTrunkhostProcessStatus(status);
}

// ---------------------------------------------------------------------------
// Ports

int CUIApi::SetPortStatus(int direction, int portIndex, ICPort_Status status, uint32_t channelId)
{
  // Stores status and channel on a configured port and then tells the GUI. Returns 0 for a port
  // without a configuration, in which case the GUI hears nothing. No entry is created, as that is
  // left to ReceiveChannelConfiguration.
  FCLOG(
      8,
      "[UIAPI] SetPortStatus for Dir:" << direction << ",Port:" << portIndex << ",Status:" << static_cast<int>(status));
  {
    FCMutexLock guard(m_hPortConfigurations);
    CPortConfigurationItem* port =
        FindPort(m_lPortConfigurations, CPortConfigurationItem::MakePortKey(direction, portIndex));
    if (port == nullptr) {
      FCLOG(2,
            "[UIAPI] WARNING: Trying to SetPortStatus for a Port/Direction not listed: Port=" << portIndex
                                                                                              << ",Dir=" << direction);
      return 0;
    }
    port->SetPortStatus(status);
    port->SetChannelId(channelId);
  }
  // Called with the list lock released, so a handler that asks for port data does not run under
  // it.
  if (GuiCall gui{*this})
    gui->OnSetPortStatus(direction, portIndex, status, channelId);
  return 1;
}

ICPort_Status CUIApi::GetPortStatus(int, int direction, int portIndex)
{
  // A port without a configuration gives the same answer as one that is configured but not
  // connected; callers who need the difference cannot get it here.
  FCMutexLock guard(m_hPortConfigurations);
  if (CPortConfigurationItem* port =
          FindPort(m_lPortConfigurations, CPortConfigurationItem::MakePortKey(direction, portIndex)))
    return port->GetPortStatus();
  FCLOG(2,
        "[UIAPI] WARNING: Trying to GetPortStatus for a Port/Direction not listed: Port=" << portIndex
                                                                                          << ",Dir=" << direction);
  return PORT_STATUS_NOT_CONNECTED;
}

// Carries a channel's status over to the port that uses it in the given direction. force asks for
// a GUI refresh even when the status is the same as before.
void CUIApi::UpdatePortFromChannelStatus(uint32_t channelId, int direction, ICPort_Status status, int force)
{
  bool changed = false;
  int portIndex = 0;
  {
    FCMutexLock guard(m_hPortConfigurations);
    for (FCItem* item = m_lPortConfigurations.FindFirstItem(); item != nullptr;
         item = m_lPortConfigurations.FindNextItem()) {
      auto* port = dynamic_cast<CPortConfigurationItem*>(item);
      if (port == nullptr || port->GetChannelId() != channelId || port->GetDirection() != direction)
        continue;
      FCLOG(8,
            "[UIAPI]Updating PortStatus, porIdx:" << port->GetPortIdx() << ",channelId:" << channelId
                                                  << ",direction:" << direction);
      FCLOG(8, "[UIAPI]Updating PortStatus, current Port Status:" << static_cast<int>(port->GetPortStatus()));
      // Compared before SetPortStatus below; afterwards the values would always be equal and no
      // refresh would follow.
      if (port->GetPortStatus() != status || force != 0)
        changed = true;
      portIndex = port->GetPortIdx();
      port->SetPortStatus(status);
    }
  }
  // The refresh waits until the walk is over and the lock released, because SetPortStatus looks up
  // the same list again and then calls the GUI.
  if (changed) {
    FCLOG(16, "[UIAPI]Updating PortStatus: Refresh UI Requested");
    SetPortStatus(direction, portIndex, status, channelId);
  }
}

CPortConfigurationItem* CUIApi::GetPortConfigurationData(PString const&, int direction, int portIndex)
{
  FCLOG(8, "[UIAPI] GetPortConfigurationData:direction=" << direction << ",port=" << portIndex);
  // The result is a new item the caller must delete, and it is never null. A missing configuration
  // yields channel id 4294967295, which is -1 as unsigned, empty login data and
  // PORT_STATUS_NOT_CONNECTED. Callers tell the two apart by that id.
  const uint32_t key = CPortConfigurationItem::MakePortKey(direction, portIndex);
  FCMutexLock guard(m_hPortConfigurations);
  if (CPortConfigurationItem* port = FindPort(m_lPortConfigurations, key))
    return new CPortConfigurationItem(key, port->GetChannelId(), port->GetLoginName(), port->GetPassword(),
                                      port->IsAutoConnect(), port->GetPortStatus());
  FCLOG(2, "[UIAPI] WARNING: Trying to GetPortConfigurationData for a key not listed:" << key);
  return new CPortConfigurationItem(key, static_cast<uint32_t>(-1), PString(), PString(), 0, PORT_STATUS_NOT_CONNECTED);
}

// ---------------------------------------------------------------------------
// Channel queries

int CUIApi::IsInChannelList(uint32_t channelId)
{
  // Asks the contact list, while HasAvailableChannel asks the other one; a channel may be in
  // either, both or neither.
  FCMutexLock guard(m_hChannelContacts);
  return FindChannelById(m_lChannelContacts, channelId) != nullptr ? 1 : 0;
}

// The position in walking order, which GetAvailableChannel accepts as its index. It holds only
// until the list changes: a channel added, removed or renamed may shift the others. -1 means the
// channel is not listed.
int CUIApi::GetChannelIndex(uint32_t channelId)
{
  FCLOG(8, "[UIAPI] GetChannelIndex for ChannelID:" << channelId);
  FCMutexLock guard(m_hAvailableChannels);
  int index = 0;
  // index rises for each item passed, also one that is not a channel, just as GetAvailableChannel
  // counts, so the two agree.
  for (FCItem* item = m_lAvailableChannels.FindFirstItem(); item != nullptr;
       item = m_lAvailableChannels.FindNextItem(), ++index) {
    auto* channel = dynamic_cast<CChannelItem*>(item);
    if (channel != nullptr && channel->GetChannelID() == channelId)
      return index;
  }
  return -1;
}

CChannelItem* CUIApi::GetChannelContactData(uint32_t channelId)
{
  FCLOG(8, "[UIAPI] GetChannelContactData for ChannelId:" << channelId);
  // Returns a new item for the caller to delete, never the listed one. Login name and password are
  // left empty in the copy. An unknown id gives an item of type CHANNEL_TYPE_NONE without
  // permission, so the type shows whether the channel was found.
  FCMutexLock guard(m_hChannelContacts);
  if (CChannelItem* c = FindChannelById(m_lChannelContacts, channelId)) {
    auto* copy = new CChannelItem(c->GetChannelID(), PString(), PString(), c->GetDisplayName(), c->GetKeyName(),
                                  c->GetPermissions(), 0, c->GetStatus(), c->GetIVPAddress(), c->GetPortIndex(),
                                  c->GetMasterId(), c->GetMasterDName(), PString(), c->GetType());
    // The constructor used here has no arguments for the two counts, so they are copied
    // separately.
    copy->SetNbrInput(c->GetNbrInput());
    copy->SetNbrOutput(c->GetNbrOutput());
    return copy;
  }
  FCLOG(8, "[UIAPI] WARNING: Trying to get ChannelContactData for a user not listed:" << channelId);
  auto* empty =
      new CChannelItem(channelId, PString(), PString(), PString(), PString(), static_cast<FCGlobals::permission_t>(0),
                       0, 0, 0, 0, 0, PString(), PString(), CHANNEL_TYPE_NONE);
  return empty;
}

CChannelItem* CUIApi::GetChannelAvailableData(uint32_t channelId)
{
  FCLOG(8, "[UIAPI] GetChannelAvailableData for ChannelID:" << channelId);
  // Gives a new item in either case. The one for an unknown id has the requested id, an empty name
  // and status 1, and its type is CHANNEL_TYPE_AVAILABLE like a real one, so the type does not
  // show a miss here.
  FCMutexLock guard(m_hAvailableChannels);
  if (CChannelItem* c = FindChannelById(m_lAvailableChannels, channelId))
    return AvailableCopy(*c);
  FCLOG(2, "[UIAPI] WARNING: Trying to get AvailableData for a user not listed :" << channelId);
  return new CChannelItem(channelId, PString(), 0, 1, PString(), CHANNEL_TYPE_AVAILABLE);
}

CChannelItem* CUIApi::GetAvailableChannel(PString const&, int index)
{
  FCLOG(8, "[UIAPI] GetAvailableChannel for Channel Index:" << index);
  FCMutexLock guard(m_hAvailableChannels);
  // Unlike the queries by id, this one answers null when there is nothing to return, so callers
  // must check. In a list of 3 the valid indexes are 0 to 2.
  if (index < 0 || index >= static_cast<int>(m_lAvailableChannels.GetSize()))
    return nullptr;
  FCItem* item = m_lAvailableChannels.FindFirstItem();
  // Index 2 means FindFirstItem followed by two FindNextItem steps. The null test ends the walk
  // early if the list runs out.
  for (int i = 0; i < index && item != nullptr; ++i)
    item = m_lAvailableChannels.FindNextItem();
  auto* c = dynamic_cast<CChannelItem*>(item);
  if (c == nullptr)
    return nullptr;
  FCLOG(16, "[UIAPI] Create Channel with ID:" << c->GetChannelID() << ",DName:" << c->GetDisplayName());
  // Fuller than AvailableCopy: login data, port index and the selected ports are included.
  // Permission is 0 and the key name is empty in the copy.
  auto* copy =
      new CChannelItem(c->GetChannelID(), c->GetLoginName(), c->GetLoginPassword(), c->GetDisplayName(), PString(),
                       static_cast<FCGlobals::permission_t>(0), c->GetDirection(), c->GetStatus(), 0, c->GetPortIndex(),
                       c->GetMasterId(), c->GetMasterDName(), c->GetExtraParam(), c->GetType());
  copy->SetInputPortSelected(c->GetInputPortSelected());
  copy->SetOutputPortSelected(c->GetOutputPortSelected());
  return copy;
}

CChannelItem* CUIApi::GetFirstAvailableChannel(PString const&)
{
  FCLOG(8, "[UIAPI] GetFirstAvailableChannel");
  // Starts a walk that GetNextAvailableChannel carries on. The caller gets a copy to delete. An
  // empty list gives a default CChannelItem instead of null, so the end is seen from the item's
  // contents.
  FCMutexLock guard(m_hAvailableChannels);
  if (auto* c = dynamic_cast<CChannelItem*>(m_lAvailableChannels.FindFirstItem())) {
    FCLOG(
        16,
        "[UIAPI] GetChannelData for Observed channel:" << c->GetChannelID() << ",displayName:" << c->GetDisplayName());
    return AvailableCopy(*c);
  }
  FCLOG(16, "[UIAPI] First Item NULL, not Available Channels...");
  return new CChannelItem();
}

CChannelItem* CUIApi::GetNextAvailableChannel(PString const&)
{
  FCLOG(8, "[UIAPI] GetNextAvailableChannel");
  // Goes on from the position kept in the list, so GetFirstAvailableChannel has to be called
  // before it. A default item marks the end, as it does there.
  FCMutexLock guard(m_hAvailableChannels);
  if (auto* c = dynamic_cast<CChannelItem*>(m_lAvailableChannels.FindNextItem())) {
    FCLOG(
        16,
        "[UIAPI] GetChannelData for Observed channel:" << c->GetChannelID() << ",displayName:" << c->GetDisplayName());
    return AvailableCopy(*c);
  }
  FCLOG(16, "[UIAPI] Next Channel Item NULL, not Available Channels...");
  return new CChannelItem();
}

void CUIApi::JoinChannelConferences(uint32_t channelId)
{
  FCLOG(8, "[UIAPI] JoinChannelConferences for channel:" << channelId);
  FCMutexLock guard(m_hAvailableChannels);
  CChannelItem* channel = FindChannelById(m_lAvailableChannels, channelId);
  // With no such channel there are no conferences to join, so nothing is sent.
  if (channel == nullptr) {
    FCLOG(2,
          "[UIAPI] WARNING: JoinChannelConferences-> Trying to get AvailableData for a channel not listed :"
              << channelId);
    return;
  }
  // Read once before the loop. GetFirstConference at i equal to 0 resets the channel's walk, and
  // the later rounds move it on; an empty list does not enter the loop at all.
  const int count = channel->GetConferenceListSize();
  FCLOG(16, "[UIAPI] Found " << count << " Conferences for this Channel");
  for (int i = 0; i < count; ++i) {
    CChannelConference entry = i == 0 ? channel->GetFirstConference() : channel->GetNextConference();
    const int p = static_cast<int>(entry.m_permission);
    // Values outside 0 to 3 become 0, which is no access: 2 is passed on as 2, 7 as 0.
    const int permission = (p >= 0 && p <= 3) ? p : 0;
    OnUpdateTrunkhostConference(channelId, entry.m_confId, permission);
  }
}

void CUIApi::GetAllChannelConferences(PString const& caller)
{
  // Requests the conferences of each available channel. ReceiveChannelConference files a reported
  // conference under its channel and ignores one whose channel is not listed.
  FCLOG(8, "[UIAPI] GetAllChannelConferences)");
  FCMutexLock guard(m_hAvailableChannels);
  // Ids first, so a callee that walks this list cannot move this walk on.
  std::vector<uint32_t> ids;
  for (FCItem* item = m_lAvailableChannels.FindFirstItem(); item != nullptr;
       item = m_lAvailableChannels.FindNextItem()) {
    auto* channel = dynamic_cast<CChannelItem*>(item);
    if (channel == nullptr)
      continue;
    FCLOG(16,
          "[UIAPI] GetAllChannelConferences, iteration for ChannelId:" << channel->GetChannelID()
                                                                       << ",channelName:" << channel->GetDisplayName());
    ids.push_back(channel->GetChannelID());
  }
  // Works from the collected ids, not from item pointers, so an item that a callee renames or
  // removes is not touched here.
  for (uint32_t id : ids)
    OnGetChannelConferences(caller, 0, id);
}
