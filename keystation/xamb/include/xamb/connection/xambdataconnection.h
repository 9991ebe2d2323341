// The data connection that speaks the server data protocol with the server
// at the far end of a call's data channel: partitions, roles, conferences
// and invitations; contacts, groups, status, chat and account; channels.
//
// Received frames (IVP data frames carrying one panel message each) are
// checked and dispatched by message id through the panel's rows of received
// messages (ReceivedRows: id, minimum size, handler, carries credentials) to
// a handler, which reads the body and calls one callback of the data
// endpoint, the call token first: the token of the OPAL call that owns the
// IAX2 connection, not the connection token the endpoint keys the
// connection by. Lists arrive one entry per message and are passed on one
// entry at a time with the header's sequence and total; failure replies are
// passed on as codes.
//
// Requests are built by the protocol's shared builders (xamb/xambRequests.h),
// wrapped in a frame from the panel (source 1) to the server, the conference
// service or the panel the caller names, and handed to the data link. A
// request the data link refuses, or whose value would add a key to its text,
// is logged and not sent.
//
// Threads: OnReceive and the handlers run on the link's processor thread;
// requests run on the caller's thread under the endpoint's connection lock.
// They share only the version-2 status flag, an atomic.
#pragma once

#include <iax2/data/iax2DataConnection.h>

#include <message/ivpAddress.h>
#include <message/kxMessage.h>

#include <xamb/xambProtocol.h>

#include <atomic>
#include <cstdint>
#include <span>

class Iax2DataEndpoint;

class CXambDataConnection : public Iax2DataConnection {
  PCLASSINFO(CXambDataConnection, Iax2DataConnection);

 public:
  CXambDataConnection(Iax2DataEndpoint& endpoint, const PString& token, XambIAX2Connection& connection);
  ~CXambDataConnection() override;

  /// Looks the message's id up in ReceivedRows: an id without a row is
  /// logged as unknown, a message shorter than its row's minimum is logged
  /// and dropped, any other goes to its row's handler. At trace level 32 the
  /// message's bytes are logged unless its row carries credentials.
  void OnReceive(const BYTE* bytes, int length) override;

  using ReceivedHandler = void (*)(CXambDataConnection& connection, const IVPAddress& source,
                                   const CKxMessage& message);
  using ReceivedRow = xamb::MessageRow<ReceivedHandler>;
  /// One row per message id the panel takes from the server, in id order.
  static std::span<const ReceivedRow> ReceivedRows();

  // ---- requests
  void OnDialExtension(const PString& extension) override;
  /// Not part of the server protocol: logged and dropped.
  void SetFieldUpdate(int key, int region, int value, const PString& parameters) override;
  void RequestPartition(uint32_t partitionId) override;
  void RequestRole(uint32_t roleId) override;
  void RequestConferences() override;
  /// 9500 to the conference service; state 3 goes out as 2 once the server
  /// has sent a version-2 status message (10000).
  void OnSetConfUpdate(uint64_t conferenceId, uint32_t state) override;
  void OnGetContactGroups() override;
  void OnGetContacts() override;
  void OnFindContacts(const PString& search) override;
  void OnivpModifyContactGroups(uint32_t groupId, const PString& groupName, ModifType kind) override;
  void OnModifyContact(const PString& contact, ModifType kind) override;
  void OnModifyContact(uint32_t contactId, uint32_t groupId, ModifType kind) override;
  void OnSetStatus(FCGlobals::clienttype_t clientType, uint32_t status, uint32_t inputs, uint32_t outputs) override;
  void OnSetEchoCancel(int state) override;
  void OnSetClientMaster(uint32_t masterId, const PString& masterName) override;
  /// Refused (logged, not sent): a command without an invitation id (4,
  /// or outside 0-8) and a user name holding ';'.
  void OnSendInvite(int command, const PString& sourceUser, uint64_t conferenceId, uint64_t destination) override;
  /// Refused (logged, not sent): a user name holding ';'. The message text
  /// may hold anything: it is read by position.
  void OnSendChatMsg(uint64_t contactId, const PString& userName, const PString& text, uint64_t destination) override;
  void OnGetPreferences() override;
  /// Refused (logged, not sent) when a text has 255 characters or more. The
  /// texts are never logged, and the message's bytes are wiped once sent.
  void OnModifyPassword(const PString& first, const PString& second) override;
  void OnSetICMode(int mode) override;
  void OnSetIFBMode(FCGlobals::ifbmode_t mode) override;
  void OnGetAltCredentials() override;
  void OnGetChannelContacts() override;
  void OnGetChannelsConfiguration() override;
  void OnGetChannelConferences(uint32_t channelId) override;
  void OnGetAvailableChannels() override;
  /// Refused (logged, not sent): an extra parameter holding ';' or '='.
  void OnAddChannel2Configuration(uint32_t channelId, int portIndex, int direction, int autoConnect,
                                  const PString& extraParameter) override;
  /// Refused (logged, not sent): an extra parameter holding ';' or '='.
  void OnDeleteChannelFromConfiguration(uint32_t channelId, int port, int direction,
                                        const PString& extraParameter) override;

  // ---- senders: a message from the panel to the server
  /// Logs the text (credentials masked) and sends it as a text message.
  virtual void Request(WORD id, const PString& text);
  virtual void Send2x4(WORD id, uint32_t first, uint32_t second);
  virtual void Send1x4(WORD id, uint32_t value);

  /// The token the callbacks receive: the OPAL call's.
  const PString& GetCallToken() const { return m_callToken; }
  /// Set by the first status message 10000 from the server.
  bool IsVersion2Status() const { return m_version2Status.load(); }

 protected:
  /// Wraps the message in a frame from the panel to the destination and
  /// hands it to the data link; a refusal is logged. With wipe, the frame's
  /// bytes are overwritten once handed over.
  bool SendMessage(const CKxMessage& message, uint64_t destination, bool wipe = false);

  // ---- handlers (the dispatcher's targets); each re-reads the id
  void HandleError(const CKxMessage& message);
  void HandleForceDisconnect(const CKxMessage& message);
  void HandleAuthenticated(const CKxMessage& message);
  void HandlePartitions(const CKxMessage& message);
  void HandleJoinPartition(const CKxMessage& message);
  void HandleRole(const CKxMessage& message);
  void HandleJoinRole(const CKxMessage& message);
  void HandleConfs(const CKxMessage& message);
  void HandleConfUpdate(const CKxMessage& message);
  void HandleInvitation(const IVPAddress& source, const CKxMessage& message);
  void HandleChangePassword(const CKxMessage& message);
  void HandleAltCredential(const CKxMessage& message);
  void HandleDialExtension(const CKxMessage& message);
  void HandleReceiveContactGroup(const CKxMessage& message);
  void HandleReceiveContact(const CKxMessage& message);
  void HandleContactFound(const CKxMessage& message);
  void HandleStatusUpdate(const CKxMessage& message);
  void HandleContactICMode(const CKxMessage& message);
  void HandleContactIFBMode(const CKxMessage& message);
  void HandlePreferences(const CKxMessage& message);
  void HandleChatMsg(const IVPAddress& source, const CKxMessage& message);
  void HandleAvailableChannel(const CKxMessage& message);
  void HandleChannelContact(const CKxMessage& message);
  void HandleChannelConfigurations(const CKxMessage& message);
  void HandleChannelConfs(const CKxMessage& message);

 private:
  /// A list entry's component; false (logged) when it cannot be read.
  static bool ReadListEntry(const CKxMessage& message, const char* what, uint32_t& id, PString& name,
                            PString& description);

  const PString m_callToken;
  std::atomic<bool> m_version2Status{false};
};
