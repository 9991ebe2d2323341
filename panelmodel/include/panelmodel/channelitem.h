// Channel, port and interface items of the panel model: the trunk host side.
#pragma once

#include <ptlib/threadsafety.h>

#include <panelmodel/PanelTypes.h>

#include <basekit/fcGlobals.h>
#include <basekit/fcSearchList.h>
#include <basekit/fcThread.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <cstdint>

// One entry of a channel's conference list. The FCItem id is not used; the
// list orders and finds its entries by conference id.
class CChannelConference : public FCItem {
 public:
  CChannelConference();
  CChannelConference(uint64_t confId, PString name, FCGlobals::permission_t permission);
  CChannelConference(const CChannelConference& other);
  CChannelConference& operator=(const CChannelConference& other);
  ~CChannelConference() override;

  uint64_t m_confId = 0;
  PString m_name;
  FCGlobals::permission_t m_permission = static_cast<FCGlobals::permission_t>(0);
};

class CChannelItem : public FCItem {
 public:
  // An empty channel: status 1, master id 0.
  CChannelItem();
  // A channel contact.
  CChannelItem(uint32_t channelId, PString displayName, PString keyName, FCGlobals::permission_t permission, int status,
               uint64_t ivpAddress, uint32_t masterId, PString masterDName, ChannelType type);
  // An available channel.
  CChannelItem(uint32_t channelId, const PString& displayName, int direction, int status, const PString& extraParam,
               ChannelType type);
  // The full copy that the UI API hands out.
  CChannelItem(uint32_t channelId, const PString& loginName, const PString& loginPassword, const PString& displayName,
               const PString& keyName, FCGlobals::permission_t permission, int direction, int status,
               uint64_t ivpAddress, int portIndex, uint32_t masterId, PString masterDName, const PString& extraParam,
               ChannelType type);
  // Copies every field and the conference entries into a list of its own.
  CChannelItem(const CChannelItem& other);
  CChannelItem& operator=(const CChannelItem& other);
  ~CChannelItem() override;

  virtual uint64_t GetIVPAddress() const { return m_ivpAddress; }
  virtual void SetIVPAddress(uint64_t address) { m_ivpAddress = address; }

  uint32_t GetChannelID() const { return m_channelId; }
  const PString& GetDisplayName() const { return m_displayName; }
  void SetDisplayName(PString name) { m_displayName = name; }
  const PString& GetKeyName() const { return m_keyName; }
  void SetKeyName(PString name) { m_keyName = name; }
  FCGlobals::permission_t GetPermissions() const { return m_permission; }
  void SetPermission(FCGlobals::permission_t permission) { m_permission = permission; }
  int GetStatus() const { return m_status; }
  void SetStatus(int status) { m_status = status; }
  PString GetExtraParam() const { return m_extraParam; }
  void SetExtraParam(PString param) { m_extraParam = param; }
  ChannelType GetType() const { return m_type; }
  void SetType(ChannelType type) { m_type = type; }
  int GetDirection() const { return m_direction; }
  void SetDirection(int direction) { m_direction = direction; }
  const PString& GetLoginName() const { return m_loginName; }
  void SetLoginName(PString name) { m_loginName = name; }
  const PString& GetLoginPassword() const { return m_loginPassword; }
  void SetLoginPassword(PString password) { m_loginPassword = password; }
  int GetPortIndex() const { return m_portIndex; }
  void SetPortIndex(int index) { m_portIndex = index; }
  PString GetMasterDName() const { return m_masterDName; }
  void SetMasterDName(PString name) { m_masterDName = name; }
  uint32_t GetMasterId() const { return m_masterId; }
  void SetMasterId(uint32_t id) { m_masterId = id; }
  int GetInputPortSelected() const { return m_inputPortSelected; }
  void SetInputPortSelected(int port) { m_inputPortSelected = port; }
  int GetOutputPortSelected() const { return m_outputPortSelected; }
  void SetOutputPortSelected(int port) { m_outputPortSelected = port; }
  int GetNbrInput() const { return m_nbrInput; }
  void SetNbrInput(int n) { m_nbrInput = n; }
  int GetNbrOutput() const { return m_nbrOutput; }
  void SetNbrOutput(int n) { m_nbrOutput = n; }

  // Adds (add non-zero) or removes (add 0) the entry of a conference. Adding
  // a conference twice keeps the first entry.
  void UpdateChannelConference(int add, uint64_t confId, PString name, FCGlobals::permission_t permission);
  int GetConferenceListSize() const
  {
    FCMutexLock lock(m_conferenceLock);
    return static_cast<int>(m_conferences.GetSize());
  }
  // Copies of the first or next entry in conference-id order; the walk
  // position belongs to the list. Past the end: an entry with an empty name.
  CChannelConference GetFirstConference();
  CChannelConference GetNextConference();

 private:
  void CopyConferencesFrom(CChannelItem& other);

  uint32_t m_channelId = 0;
  PString m_displayName;
  PString m_keyName;
  FCGlobals::permission_t m_permission = static_cast<FCGlobals::permission_t>(0);
  int m_status = 0;
  uint64_t m_ivpAddress = 0;
  PString m_extraParam;
  ChannelType m_type = CHANNEL_TYPE_NONE;
  int m_direction = 0;
  PString m_loginName;
  PString m_loginPassword;
  int m_portIndex = 0;
  FCSearchList m_conferences TSA_GUARDED_BY(m_conferenceLock);
  mutable FCMutex m_conferenceLock;
  PString m_masterDName;
  uint32_t m_masterId = 0;
  int m_inputPortSelected = -1;
  int m_outputPortSelected = -1;
  int m_nbrInput = 0;
  int m_nbrOutput = 0;
};

// One port of an audio interface with the channel assigned to it. The port
// key is direction << 16 | port index.
class CPortConfigurationItem : public FCItem {
 public:
  CPortConfigurationItem();
  CPortConfigurationItem(uint32_t portKey, uint32_t channelId, PString loginName, PString password, int autoConnect,
                         ICPort_Status status);
  CPortConfigurationItem(const CPortConfigurationItem& other) = default;
  CPortConfigurationItem& operator=(const CPortConfigurationItem& other) = default;
  ~CPortConfigurationItem() override;

  static uint32_t MakePortKey(int direction, int portIndex)
  {
    return (static_cast<uint32_t>(direction) << 16) | static_cast<uint32_t>(portIndex & 0xFF);
  }

  uint32_t GetPortKey() const { return m_portKey; }
  int GetPortIdx() const { return static_cast<int8_t>(m_portKey & 0xFF); }
  int GetDirection() const { return static_cast<uint16_t>(m_portKey >> 16); }
  uint32_t GetChannelId() const { return m_channelId; }
  void SetChannelId(uint32_t id) { m_channelId = id; }
  const PString& GetLoginName() const { return m_loginName; }
  void SetLoginName(PString name) { m_loginName = name; }
  const PString& GetPassword() const { return m_password; }
  void SetPassword(PString password) { m_password = password; }
  int IsAutoConnect() const { return m_autoConnect; }
  void SetAutoConnect(int autoConnect) { m_autoConnect = autoConnect; }
  ICPort_Status GetPortStatus() const { return m_status; }
  void SetPortStatus(ICPort_Status status) { m_status = status; }

 private:
  uint32_t m_portKey = 0;
  uint32_t m_channelId = 0;
  PString m_loginName;
  PString m_password;
  int m_autoConnect = 0;
  ICPort_Status m_status = PORT_STATUS_NOT_CONNECTED;
};

// One audio interface of the trunk host, as the panel program reports it.
class CInterfaceInfo : public FCItem {
 public:
  CInterfaceInfo();
  CInterfaceInfo(uint32_t index, int valid, PString hostApi, PString label, int inputs, int outputs);
  CInterfaceInfo(const CInterfaceInfo& other) = default;
  CInterfaceInfo& operator=(const CInterfaceInfo& other) = default;
  ~CInterfaceInfo() override;

  uint32_t GetInterfaceIdx() const { return m_interfaceIdx; }

  uint32_t m_interfaceIdx = 0;
  int m_valid = 0;
  PString m_hostApiName;
  PString m_deviceLabel;
  int m_nbrInputs = 0;
  int m_nbrOutputs = 0;
};

// List orderings. CompareConferenceIds orders CKeyItem and CChannelConference
// items by their unsigned 64-bit conference id. CompareItemNames orders
// CChannelItem items by display name alone. CompareChannelItems, which the
// UI API's channel lists use, orders by display name and then by channel id,
// so two channels with one display name are both kept.
// Each receives two FCItem pointers and the list's parameter (unused).
int CompareConferenceIds(const void* first, const void* second, void* param);
int CompareItemNames(const void* first, const void* second, void* param);
int CompareChannelItems(const void* first, const void* second, void* param);
