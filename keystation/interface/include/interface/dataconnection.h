// The data path's unit per call: owns a data channel, reports the link's
// events to the data endpoint, and offers one operation per panel request.
// The request operations do nothing here: the protocol connections override
// those their protocol knows, so a request the protocol does not support is
// ignored on that connection.
//
// Lifetime: the endpoint lends connections out by PSafePtr. A connection is
// closed (its channel's threads stopped and joined) before it is destroyed,
// so no link thread calls into a connection whose destruction has begun.
#pragma once

#include <interface/datachannel.h>

#include <basekit/fcGlobals.h>
#include <panelmodel/PanelTypes.h>
#include <panelmodel/SharedTypes.h>

#include <ptlib/pstring.h>
#include <ptlib/safecoll.h>

#include <atomic>
#include <cstdint>
#include <memory>

class CDataEndPoint;

class CDataConnection : public PSafeObject {
  PCLASSINFO(CDataConnection, PSafeObject);

 public:
  typedef DataResponseResult ResponseResult;

  CDataConnection(CDataEndPoint& endpoint, const PString& token);
  explicit CDataConnection(CDataEndPoint& endpoint);
  ~CDataConnection() override;

  virtual CDataChannel* CreateChannel();
  /// Makes the channel; true when there is one.
  virtual bool Create();
  virtual void Destroy();
  virtual bool Open(const PString& first, const PString& second);
  virtual void Close();
  /// Every information field the link received in sequence.
  virtual void OnReceive(const BYTE* bytes, int length);
  /// One message to the peer: the length, or -1 (no channel, or refused).
  virtual int Send(const BYTE* bytes, int length);
  virtual void SetNetworkTimeout(int readPeriods);
  virtual void OnReset();
  virtual void OnConnected();
  /// Tells the endpoint, once until the link comes up again.
  virtual void OnDisconnected();

  // ---- panel requests (matrix protocol)
  virtual void SetPanelReset(int reset);
  virtual void SetStartDial();
  virtual void SetStopDial();
  virtual void Dial(int digit);
  // ---- panel requests (server protocol)
  virtual void OnDialExtension(const PString& extension);
  // ---- panel requests (matrix protocol)
  virtual void RequestVolume(int volume);
  virtual void SetVolumeChanged(int line, int volume);
  virtual void SetFieldUpdate(int key, int region, int value, const PString& parameters);
  // ---- panel requests (server protocol)
  virtual void RequestPartition(uint32_t partitionId);
  virtual void RequestRole(uint32_t roleId);
  virtual void RequestConferences();
  virtual void OnSetConfUpdate(uint64_t conferenceId, uint32_t state);
  virtual void OnGetContactGroups();
  virtual void OnGetContacts();
  virtual void OnFindContacts(const PString& search);
  virtual void OnivpModifyContactGroups(uint32_t groupId, const PString& groupName, ModifType kind);
  virtual void OnModifyContact(const PString& contact, ModifType kind);
  virtual void OnModifyContact(uint32_t contactId, uint32_t groupId, ModifType kind);
  virtual void OnSetStatus(FCGlobals::clienttype_t clientType, uint32_t status, uint32_t inputs, uint32_t outputs);
  virtual void OnSetEchoCancel(int state);
  virtual void OnSetClientMaster(uint32_t masterId, const PString& masterName);
  virtual void OnSendInvite(int command, const PString& sourceUser, uint64_t conferenceId, uint64_t destination);
  virtual void OnSendChatMsg(uint64_t contactId, const PString& userName, const PString& text, uint64_t destination);
  virtual void OnGetPreferences();
  virtual void OnModifyPassword(const PString& first, const PString& second);
  virtual void OnSetICMode(int mode);
  virtual void OnSetIFBMode(FCGlobals::ifbmode_t mode);
  virtual void OnGetAltCredentials();
  virtual void OnGetChannelContacts();
  virtual void OnGetChannelsConfiguration();
  virtual void OnGetChannelConferences(uint32_t channelId);
  virtual void OnGetAvailableChannels();
  virtual void OnAddChannel2Configuration(uint32_t channelId, int portIndex, int direction, int autoConnect,
                                          const PString& extraParameter);
  virtual void OnDeleteChannelFromConfiguration(uint32_t channelId, int port, int direction,
                                                const PString& extraParameter);

  const PString& GetToken() const { return m_token; }
  CDataEndPoint& GetEndPoint() const { return m_endpoint; }
  CDataChannel* GetChannel() const { return m_channel.get(); }
  bool IsConnected() const { return m_connected.load(); }

 protected:
  CDataEndPoint& m_endpoint;
  std::unique_ptr<CDataChannel> m_channel;
  PString m_token;
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_reportedDown{false};  // the endpoint heard OnDisconnected since the last OnConnected
};
