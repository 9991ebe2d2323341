// CPanelDataEndPoint: the panel program's data endpoint. For each
// established call it makes the data connection of the call's kind (server
// protocol for a call to the conference server, matrix protocol for a call
// to the matrix controller), and it passes every report of the data
// connections on to the core object. Requests to the connections are the
// inherited ones.
//
// Threads: callbacks run on the HDLC thread of their connection; the
// endpoint takes no lock of its own.
#pragma once

#include <iax2/data/iax2DataEndpoint.h>
#include <mediaengine/panelCore.h>

class CSoftPanel;

class CPanelDataEndPoint : public Iax2DataEndpoint {
  PCLASSINFO(CPanelDataEndPoint, Iax2DataEndpoint);

 public:
  // core: the core object the reports go to; null: the installed panel core
  // (see IPanelCore), when it is a core object (reports are dropped
  // otherwise); its end waits for a report in progress.
  explicit CPanelDataEndPoint(CSoftPanel* core = nullptr);
  ~CPanelDataEndPoint() override;

  // The kind of the call's PC-sound connection chooses the protocol; a
  // call of another kind, or without such a connection, gets none.
  CDataConnection* CreateConnection(const PString& token, OpalConnection* call) override;
  // The connection for a call of a known kind (0 server, 1 matrix).
  CDataConnection* CreateConnectionOfKind(int kind, const PString& token, OpalConnection* call);

  void OnMatriceReset() override;
  void OnPanelTypeRequest() override;
  void OnDialStopped(const PString& token) override;
  void OnDialStarted(const PString& token) override;
  void OnVolume(const PString& token, int line, int volume) override;
  void OnReset(CDataConnection& connection) override;
  void OnConnected(const PString& token) override;
  void OnDisconnected(const PString& token) override;
  void OnSetCurrentPage(int page, int unused) override;
  void OnReceivePartition(const PString& token, int code) override;
  void OnReceivePartition(const PString& token, uint32_t id, const PString& name, const PString& description, int seq,
                          int total) override;
  void OnReceiveRole(const PString& token, int code) override;
  void OnReceiveRole(const PString& token, uint32_t id, const PString& name, const PString& description, int seq,
                     int total) override;
  void OnReceiveConf(const PString& token, int replyId) override;
  void OnReceiveConf(const PString& token, uint64_t conferenceId, const PString& name, const PString& keyName, int ifb,
                     int permission, int seq, int total) override;
  void OnReceiveContactGroup(const PString& token, int code) override;
  void OnReceiveContactGroup(const PString& token, int operation, uint32_t groupId, const PString& name, int seq,
                             int total) override;
  void OnReceiveContact(const PString& token, int code) override;
  void OnReceiveContact(const PString& token, int operation, uint32_t contactId, uint32_t groupId, int status,
                        uint64_t address, const PString& entry, int seq, int total) override;
  void OnReceiveConfUpdate(const PString& token, uint64_t conferenceId, uint32_t state) override;
  void OnReceiveDialExtensionResponse(const PString& token, int result) override;
  void OnReceiveContactFound(const PString& token, int contactId, const PString& userName, const PString& entry,
                             int seq, int total) override;
  void OnReceiveResponse(const PString& token, int code, int result) override;
  void OnReceiveStatusUpdate(const PString& token, uint32_t userId, int status, uint64_t address, int talking, int seq,
                             int total) override;
  void OnReceiveAuthentication(const PString& token, uint64_t userId, uint64_t address, int seq, int total) override;
  void OnReceiveInvite(const PString& token, int kind, const PString& userName, uint64_t conferenceId, uint64_t address,
                       int seq, int total) override;
  void OnReceiveChatMsg(const PString& token, uint32_t contactId, const PString& userName, const PString& text,
                        uint64_t address, int seq, int total) override;
  void OnReceivePreferences(const PString& token, const PString& preferences) override;
  void OnReceiveForceDisconnect(const PString& token, const PString& reason, const PString& parameter) override;
  void OnReceiveConfParticipant(const PString& token, int type, uint64_t conferenceId, uint64_t participantId,
                                int state, const PString& displayName, int seq, int total) override;
  void OnReceiveChangePw(const PString& token, CDataConnection::ResponseResult result) override;
  void OnReceiveContactICMode(const PString& token, uint32_t contactId, int mode, int seq, int total) override;
  void OnReceiveContactIFBMode(const PString& token, uint32_t contactId, int mode, int seq, int total) override;
  void OnReceiveAltCredentials(const PString& token, int replyId, const PString& host, const PString& userName,
                               const PString& password, const PString& remaining, int seq, int total) override;
  void OnReceiveChannelStatusUpdate(const PString& token, uint32_t id, int status, uint64_t address, uint32_t masterId,
                                    const PString& masterName, int inputs, int outputs, int seq, int total) override;
  void OnReceiveAvailableChannel(const PString& token, int messageId, uint32_t channelId, const PString& displayName,
                                 int status, const PString& extra, int seq, int total) override;
  void OnReceiveAvailableChannel(const PString& token, int messageId, uint32_t channelId, const PString& displayName,
                                 int status, uint32_t masterId, const PString& masterName, const PString& extra,
                                 int seq, int total) override;
  void OnReceiveChannelContact(const PString& token, int messageId, uint32_t channelId, const PString& displayName,
                               const PString& keyName, FCGlobals::permission_t permission, int status, uint64_t address,
                               uint32_t masterId, const PString& masterName, int inputs, int outputs, int seq,
                               int total) override;
  void OnReceiveChannelConfiguration(const PString& token, int messageId, uint32_t channelId, const PString& loginName,
                                     const PString& loginPassword, const PString& displayName, const PString& keyName,
                                     int direction, int portIndex, int autoConnect, int seq, int total) override;
  void OnReceiveChannelConference(const PString& token, int messageId, uint32_t channelId, uint64_t conferenceId,
                                  const PString& displayName, FCGlobals::permission_t permission, int seq,
                                  int total) override;
  void OnReceiveChannelConfigurationDeleted(const PString& token, int port, int direction) override;
  void OnQntHandleNetworkConfigurationData(const QntNetworkConfigurationData* data) override;
  void OnQntHandleTextDataUnicode(int key, const PString& text) override;
  void OnQntHandleTextDataUnicode(int key, char16_t const* text, unsigned char length) override;
  void OnQntHandleIndicationData(BYTE key, BYTE page, BYTE region, BYTE rateId, BYTE indication, BYTE value) override;
  void OnQntHandleMultiPotPos(BYTE first, BYTE second, BYTE third, BYTE fourth, const BYTE* positions) override;

 private:
  // The core object that receives one report, for as long as this lives:
  // the one given at construction, else the installed panel core, whose
  // end waits meanwhile. Empty when there is none.
  class CoreReport {
   public:
    explicit CoreReport(CSoftPanel* given);
    CSoftPanel* operator->() const { return m_core; }
    explicit operator bool() const { return m_core != nullptr; }

   private:
    IPanelCore::Report m_report;
    CSoftPanel* m_core;
  };
  CoreReport Core() const { return CoreReport(m_core); }

  CSoftPanel* m_core;
};
