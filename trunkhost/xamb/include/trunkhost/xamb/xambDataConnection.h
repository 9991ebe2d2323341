// The trunk host's data connection that speaks the server data protocol
// with the server at the far end of one IVP call's data channel.
//
// Received frames (two 64-bit addresses, then one panel message) are
// checked and dispatched by message id through one table of rows (id,
// handler, carries credentials) to a handler, which reads the message and
// calls one callback of the data endpoint with the token first: the call
// number of the IVP call, read anew for each callback (the connection's own
// token, which holds the same value, once the call is detached). Lists are
// passed on one item at a time with the header's sequence and total;
// nothing is joined. An id without a row goes to OnReceiveUnknownMessage.
//
// Requests are built by the protocol's shared builders
// (xamb/xambRequests.h), framed from address 1 to the server, the conference
// service or the addressee the caller names, and handed whole to the data
// connection's Send (the HDLC link of the call). A request that
// Send refuses, or whose value would add a key to its text, is logged and
// not sent.
//
// Threads: OnReceive and the handlers run on the IVP thread; requests run
// on the caller's thread while the endpoint holds the connection. They share
// only the requested push-to-talk state, an atomic.
#pragma once

#include <trunkhost/interface/dataEndPoint.h>
#include <trunkhost/interface/xambCallbacks.h>
#include <trunkhost/ivp/data/ivpDataConnection.h>

#include <message/ivpAddress.h>
#include <message/kxMessage.h>

#include <xamb/xambProtocol.h>

#include <ptlib/pstring.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

namespace trunkhost {

class CXambDataConnection : public IvpDataConnection {
  PCLASSINFO(CXambDataConnection, IvpDataConnection);

 public:
  /// Reports to endPoint's callbacks (to none without an endpoint).
  CXambDataConnection(CDataEndPoint* endPoint, uint16_t token, IVPConnection* call,
                      const HdlcLinkParameters& parameters = HdlcLinkParameters());
  ~CXambDataConnection() override;
  CXambDataConnection(const CXambDataConnection&) = delete;
  CXambDataConnection& operator=(const CXambDataConnection&) = delete;

  /// One received frame. A null pointer is ignored; a frame under 18 bytes
  /// (two addresses and an id) is logged and dropped. At trace level 32 the
  /// message's bytes are dumped, except for the messages that carry
  /// credentials.
  void OnReceive(const uint8_t* data, int size) override;

  using ReceivedHandler = void (*)(CXambDataConnection& connection, uint64_t source, const CKxMessage& message);
  using ReceivedRow = xamb::MessageRow<ReceivedHandler>;
  /// One row per message id the trunk host takes from the server, in id order.
  static std::span<const ReceivedRow> ReceivedRows();

  /// The token the callbacks receive: the call number of the IVP call,
  /// or the connection's own token once the call is detached.
  uint32_t CallbackToken() const;

  // ---- the three senders: a message from address 1 to the server
  /// Logs the text (credentials masked) and sends it as a text message.
  void Request(uint16_t id, const PString& text);
  void Send2x4(uint16_t id, uint32_t first, uint32_t second);
  void Send1x4(uint16_t id, uint32_t value);

  // ---- requests (the panel's dial, volume and reset requests keep the
  // base's empty bodies: the server protocol has no message for them)
  void DialExtension(const PString& extension) override;
  /// Not part of the server protocol: logged, nothing sent.
  void OnSetFieldUpdate(uint32_t itemId, int region, int value, const PString& parameters) override;
  /// Stores the state (read by the answer's handler), then sends 20000.
  void OnSetPTT(int state) override;
  void OnSelectPartition(uint32_t partitionId) override;
  void OnSelectRole(uint32_t roleId) override;
  void OnRequestConfList() override;
  /// 9500 to the conference service.
  void OnSetConfUpdate(uint64_t conferenceId, uint32_t state) override;
  void OnGetContactGroups() override;
  void OnGetContacts() override;
  void OnFindContacts(const PString& query) override;
  void OnivpModifyContactGroups(uint32_t groupId, const PString& groupName, ModifType kind) override;
  /// Delete sends the text read as a decimal number.
  void OnModifyContact(const PString& contact, ModifType kind) override;
  void OnModifyContact(uint32_t userId, uint32_t groupId, ModifType kind) override;
  /// 10003 with the connection type given (not forced to 1).
  void OnSetStatus(int type, int status, int inputs, int outputs) override;
  /// 10020: the name goes out as it is given, "type=1;dname=...;" built by
  /// the caller.
  void OnSetClientMaster(uint32_t value, const PString& name) override;
  /// Refused (logged, not sent): kind 4 or outside 0-8, and a user name
  /// holding ';'.
  void OnSendInvite(int kind, const PString& sourceUser, uint64_t conferenceId, uint64_t invitee) override;
  /// Refused (logged, not sent): a user name holding ';'. The chat text may
  /// hold anything: it is read by position.
  void OnSendChatMsg(uint64_t contactId, const PString& userName, const PString& text, uint64_t addressee) override;
  void OnGetPreferences() override;
  /// Refused (logged, not sent) when a text has 255 characters or more. The
  /// texts are never logged and the sent bytes are wiped.
  void OnModifyPassword(const PString& first, const PString& second) override;
  void OnSetICMode(int mode) override;
  void OnGetAltCredentials() override;
  void OnGetChannelContacts() override;
  void OnGetChannelsConfiguration();
  void OnGetChannelConferences(uint32_t channelId);
  void OnGetAvailableChannels();
  /// 22040. Refused (logged, not sent): an extra parameter holding ';' or '='.
  void OnAddChannel2Configuration(uint32_t channelId, int portIndex, int direction, int autoConnect,
                                  const PString& extraParameter);
  /// 22050. Refused (logged, not sent): an extra parameter holding ';' or '='.
  void OnAddChannel2Configuration(uint32_t channelId, int port, int direction, const PString& extraParameter);

  /// The state last sent with OnSetPTT; 0 until then.
  int GetRequestedPTT() const { return m_requestedPTT.load(); }

 protected:
  /// The call number of the IVP call carrying the connection; none once the
  /// call is detached.
  virtual std::optional<uint16_t> CallNumber() const;

 private:
  /// Frames the message from address 1 to destination and hands it to
  /// Send; a refused writer or a refused send is logged. With wipe, the
  /// frame's bytes are overwritten once handed over.
  bool SendMessage(const CKxMessage& message, uint64_t destination, bool wipe = false);

  // ---- handlers (the dispatch table's targets)
  void HandlePartitions(const CKxMessage& message);
  void HandleRole(const CKxMessage& message);
  void HandleJoinPartition(const CKxMessage& message);
  void HandleJoinRole(const CKxMessage& message);
  void HandleError(const CKxMessage& message);
  void HandleDialExtension(const CKxMessage& message);
  void HandleReceiveContactGroup(const CKxMessage& message);
  void HandleReceiveContact(const CKxMessage& message);
  void HandleContactFound(const CKxMessage& message);
  void HandleConfs(const CKxMessage& message);
  void HandleConfLinks(const CKxMessage& message);
  void HandleConfUpdate(const CKxMessage& message);
  void HandleStatusUpdate(const CKxMessage& message);
  void HandleContactICMode(const CKxMessage& message);
  void HandlePTT(const CKxMessage& message);
  void HandleConfUpdateCall(const CKxMessage& message);
  void HandleConfUpdateRMK(const CKxMessage& message);
  void HandleUpdateServerUp(const CKxMessage& message);
  void HandlePreferences(const CKxMessage& message);
  void HandleChangePassword(const CKxMessage& message);
  void HandleAltCredential(const CKxMessage& message);
  void HandleAuthenticated(const CKxMessage& message);
  void HandleForceDisconnect(const CKxMessage& message);
  void HandleChatMsg(uint64_t source, const CKxMessage& message);
  void HandleInvitation(uint64_t source, const CKxMessage& message);
  void HandleAvailableChannel(const CKxMessage& message);
  void HandleObservedChannels(const CKxMessage& message);
  void HandleChannelConfigurations(const CKxMessage& message);
  void HandleChannelConfs(const CKxMessage& message);

  template <void (CXambDataConnection::*Handle)(const CKxMessage&)>
  static void Take(CXambDataConnection& connection, uint64_t, const CKxMessage& message)
  {
    (connection.*Handle)(message);
  }
  template <void (CXambDataConnection::*Handle)(uint64_t, const CKxMessage&)>
  static void TakeFrom(CXambDataConnection& connection, uint64_t source, const CKxMessage& message)
  {
    (connection.*Handle)(source, message);
  }

  XambCallbacks& m_endpoint;
  std::atomic<int> m_requestedPTT{0};
};

}  // namespace trunkhost
