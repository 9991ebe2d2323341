// The panel program's single entry to the panel data path: one data
// connection per call, keyed by the call's connection token; the panel
// operations the application calls (each looks its connection up, holds it
// locked for read-write and forwards the request); and the callbacks
// through which the connections report what they receive. Every callback's
// body is empty: an endpoint that overrides none accepts every report and
// does nothing with it.
//
// Callbacks run on the thread that produced them: the connection's HDLC
// processor thread for received messages and link events, the releasing
// thread for OnDisconnected during a release.
#pragma once

#include <interface/dataconnection.h>
#include <interface/qntNetworkConfiguration.h>

#include <basekit/fcGlobals.h>

#include <ptlib/dict.h>
#include <ptlib/mutex.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>
#include <ptlib/safecoll.h>

#include <cstdint>

class OpalConnection;

class CDataEndPoint : public PObject {
  PCLASSINFO(CDataEndPoint, PObject);

 public:
  /// Connection token -> connection. Owns the connections; a removed one is
  /// closed and destroyed through its endpoint's DeleteConnection once
  /// nobody references it any more.
  class ConnectionDict : public PSafeDictionaryBase<PDictionary<PString, CDataConnection>, PString, CDataConnection> {
   public:
    ConnectionDict() = default;
    ~ConnectionDict() override;
    void DeleteObject(PObject* object) const override;
    /// Removes everything and keeps the sweeper away from this collection.
    void ShutDown() { ShutDownCollection(); }
  };

  CDataEndPoint();
  ~CDataEndPoint() override;

  // ---- factories
  /// A plain connection for the token (the call is not used here).
  virtual CDataConnection* CreateConnection(const PString& token, OpalConnection* call);
  virtual CDataConnection* CreateConnection();

  // ---- callbacks (first group)
  virtual void OnMatriceReset() {}
  virtual void OnPanelTypeRequest() {}
  virtual void OnDialStopped(const PString& /*token*/) {}
  virtual void OnDialStarted(const PString& /*token*/) {}
  virtual void OnVolume(const PString& /*token*/, int /*line*/, int /*volume*/) {}
  virtual void OnReset(CDataConnection& /*connection*/) {}
  virtual void OnConnected(const PString& /*token*/) {}
  virtual void OnDisconnected(const PString& /*token*/) {}
  virtual void OnSetCurrentPage(int /*page*/, int /*unused*/) {}
  virtual void OnReceivePartition(const PString& /*token*/, int /*code*/) {}
  virtual void OnReceivePartition(const PString& /*token*/, uint32_t /*id*/, const PString& /*name*/,
                                  const PString& /*description*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveRole(const PString& /*token*/, int /*code*/) {}
  virtual void OnReceiveRole(const PString& /*token*/, uint32_t /*id*/, const PString& /*name*/,
                             const PString& /*description*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveConf(const PString& /*token*/, int /*replyId*/) {}
  virtual void OnReceiveConf(const PString& /*token*/, uint64_t /*conferenceId*/, const PString& /*name*/,
                             const PString& /*keyName*/, int /*ifb*/, int /*permission*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveContactGroup(const PString& /*token*/, int /*code*/) {}
  virtual void OnReceiveContactGroup(const PString& /*token*/, int /*operation*/, uint32_t /*groupId*/,
                                     const PString& /*name*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveContact(const PString& /*token*/, int /*code*/) {}
  virtual void OnReceiveContact(const PString& /*token*/, int /*operation*/, uint32_t /*contactId*/,
                                uint32_t /*groupId*/, int /*status*/, uint64_t /*address*/, const PString& /*entry*/,
                                int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveConfUpdate(const PString& /*token*/, uint64_t /*conferenceId*/, uint32_t /*state*/) {}
  virtual void OnReceiveDialExtensionResponse(const PString& /*token*/, int /*result*/) {}
  virtual void OnReceiveContactFound(const PString& /*token*/, int /*contactId*/, const PString& /*userName*/,
                                     const PString& /*entry*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveResponse(const PString& /*token*/, int /*code*/, int /*result*/) {}
  virtual void OnReceiveStatusUpdate(const PString& /*token*/, uint32_t /*userId*/, int /*status*/,
                                     uint64_t /*address*/, int /*talking*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveAuthentication(const PString& /*token*/, uint64_t /*userId*/, uint64_t /*address*/, int /*seq*/,
                                       int /*total*/)
  {}
  virtual void OnReceiveInvite(const PString& /*token*/, int /*kind*/, const PString& /*userName*/,
                               uint64_t /*conferenceId*/, uint64_t /*address*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveChatMsg(const PString& /*token*/, uint32_t /*contactId*/, const PString& /*userName*/,
                                const PString& /*text*/, uint64_t /*address*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceivePreferences(const PString& /*token*/, const PString& /*preferences*/) {}
  virtual void OnReceiveForceDisconnect(const PString& /*token*/, const PString& /*reason*/,
                                        const PString& /*parameter*/)
  {}

  // ---- panel operations
  virtual void SendInvite(const PString& token, int command, const PString& sourceUser, uint64_t conferenceId,
                          uint64_t destination);
  virtual void SendChatMsg(const PString& token, uint64_t contactId, const PString& userName, const PString& text,
                           uint64_t destination);

  // ---- callbacks (second group)
  virtual void OnReceiveConfParticipant(const PString& /*token*/, int /*type*/, uint64_t /*conferenceId*/,
                                        uint64_t /*participantId*/, int /*state*/, const PString& /*displayName*/,
                                        int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveChangePw(const PString& /*token*/, CDataConnection::ResponseResult /*result*/) {}
  virtual void OnReceiveContactICMode(const PString& /*token*/, uint32_t /*contactId*/, int /*mode*/, int /*seq*/,
                                      int /*total*/)
  {}
  virtual void OnReceiveContactIFBMode(const PString& /*token*/, uint32_t /*contactId*/, int /*mode*/, int /*seq*/,
                                       int /*total*/)
  {}

  // ---- panel operations
  virtual void SetFieldUpdate(const PString& token, int key, int region, int value, const PString& parameters);
  virtual void SetConfUpdate(const PString& token, uint64_t conferenceId, uint32_t state);
  virtual void SetStartDial(const PString& token);
  virtual void SetStopDial(const PString& token);
  virtual void SetDial(const PString& token, int digit);
  virtual void DialExtension(const PString& token, const PString& extension);
  virtual void RequestVolume(const PString& token, int volume);
  virtual void SetVolumeChanged(const PString& token, int line, int volume);
  virtual void SetPanelReset(const PString& token, int reset);
  virtual void SelectPartition(const PString& token, uint32_t partitionId);
  virtual void SelectRole(const PString& token, uint32_t roleId);
  virtual void RequestConfList(const PString& token);
  virtual void GetContactGroups(const PString& token);
  virtual void ivpModifyContactGroups(const PString& token, uint32_t groupId, const PString& groupName, ModifType kind);
  virtual void GetContacts(const PString& token);
  virtual void FindContacts(const PString& token, const PString& search);
  virtual void ModifyContact(const PString& token, const PString& contact, ModifType kind);
  virtual void ModifyContact(const PString& token, uint32_t contactId, uint32_t groupId, ModifType kind);
  virtual void SetStatus(const PString& token, FCGlobals::clienttype_t clientType, uint32_t status, uint32_t inputs,
                         uint32_t outputs);
  /// Looked up by connection token, like every other operation.
  virtual void SetClientMaster(const PString& token, uint32_t masterId, const PString& masterName);
  virtual void SetICMode(const PString& token, int mode);
  virtual void SetIFBMode(const PString& token, FCGlobals::ifbmode_t mode);
  virtual void GetPreferences(const PString& token);
  virtual void SetNetworkTimeout(const PString& token, int readPeriods);

  // ---- callback
  virtual void OnReceiveAltCredentials(const PString& /*token*/, int /*replyId*/, const PString& /*host*/,
                                       const PString& /*userName*/, const PString& /*password*/,
                                       const PString& /*remaining*/, int /*seq*/, int /*total*/)
  {}

  // ---- panel operation
  virtual void GetAltCredentials(const PString& token);

  // ---- callbacks (third group)
  virtual void OnReceiveChannelStatusUpdate(const PString& /*token*/, uint32_t /*id*/, int /*status*/,
                                            uint64_t /*address*/, uint32_t /*masterId*/, const PString& /*masterName*/,
                                            int /*inputs*/, int /*outputs*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveAvailableChannel(const PString& /*token*/, int /*messageId*/, uint32_t /*channelId*/,
                                         const PString& /*displayName*/, int /*status*/, const PString& /*extra*/,
                                         int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveAvailableChannel(const PString& /*token*/, int /*messageId*/, uint32_t /*channelId*/,
                                         const PString& /*displayName*/, int /*status*/, uint32_t /*masterId*/,
                                         const PString& /*masterName*/, const PString& /*extra*/, int /*seq*/,
                                         int /*total*/)
  {}
  virtual void OnReceiveChannelContact(const PString& /*token*/, int /*messageId*/, uint32_t /*channelId*/,
                                       const PString& /*displayName*/, const PString& /*keyName*/,
                                       FCGlobals::permission_t /*permission*/, int /*status*/, uint64_t /*address*/,
                                       uint32_t /*masterId*/, const PString& /*masterName*/, int /*inputs*/,
                                       int /*outputs*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveChannelConfiguration(const PString& /*token*/, int /*messageId*/, uint32_t /*channelId*/,
                                             const PString& /*loginName*/, const PString& /*loginPassword*/,
                                             const PString& /*displayName*/, const PString& /*keyName*/,
                                             int /*direction*/, int /*portIndex*/, int /*autoConnect*/, int /*seq*/,
                                             int /*total*/)
  {}
  virtual void OnReceiveChannelConference(const PString& /*token*/, int /*messageId*/, uint32_t /*channelId*/,
                                          uint64_t /*conferenceId*/, const PString& /*displayName*/,
                                          FCGlobals::permission_t /*permission*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveChannelConfigurationDeleted(const PString& /*token*/, int /*port*/, int /*direction*/) {}

  // ---- dictionary
  virtual bool HasConnection(const PString& token);
  /// Registers the connection under its token; false (nothing registered)
  /// for a null connection or a token already registered.
  virtual bool AddConnection(CDataConnection* connection);
  virtual bool RemoveConnection(CDataConnection* connection);
  /// Closes and destroys a connection nobody references any more.
  virtual void DeleteConnection(CDataConnection* connection);

  // ---- callbacks (matrix protocol)
  virtual void OnQntHandleNetworkConfigurationData(const QntNetworkConfigurationData* /*data*/) {}
  virtual void OnQntHandleTextDataUnicode(int /*key*/, const PString& /*text*/) {}
  /// The text's characters in host order.
  virtual void OnQntHandleTextDataUnicode(int /*key*/, char16_t const* /*text*/, unsigned char /*length*/) {}
  virtual void OnQntHandleIndicationData(BYTE /*key*/, BYTE /*page*/, BYTE /*region*/, BYTE /*rateId*/,
                                         BYTE /*indication*/, BYTE /*value*/)
  {}
  virtual void OnQntHandleMultiPotPos(BYTE /*first*/, BYTE /*second*/, BYTE /*third*/, BYTE /*fourth*/,
                                      const BYTE* /*positions*/)
  {}

  // ---- not virtual
  PSafePtr<CDataConnection> GetConnectionWithLock(const PString& token, PSafetyMode mode = PSafeReadWrite) const;
  void ModifyPassword(const PString& token, const PString& first, const PString& second);
  void GetAvailableChannels(const PString& token);
  void GetChannelContacts(const PString& token);
  void GetChannelConfigurations(const PString& token);
  void GetChannelConferences(const PString& token, uint32_t channelId);
  /// The two port-configuration requests are virtual so a recording
  /// endpoint can see them.
  virtual void AddChannel2Configuration(const PString& token, uint32_t channelId, int portIndex, int direction,
                                        int autoConnect, const PString& extraParameter);
  virtual void DeleteChannelFromConfiguration(const PString& token, uint32_t channelId, int port, int direction,
                                              const PString& extraParameter);
  /// Registered connection tokens.
  PINDEX GetConnectionCount() const { return m_connections.GetSize(); }

 protected:
  /// Looks the connection up (logging the lookup under the operation's
  /// name) and runs the request on it while holding it for read-write.
  /// False when no connection is registered under the token.
  template <class Request>
  bool Forward(const char* operation, const PString& token, Request&& request);
  /// Closes and removes every connection (for the destructors).
  void RemoveAllConnections();

  ConnectionDict m_connections;
  PMutex m_mutex;  // serialises HasConnection
};
