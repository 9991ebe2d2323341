// The trunk host's data endpoint: every established IVP call gets a
// server-protocol data connection (CXambDataConnection), and the data
// channel callbacks the trunk host acts on are passed, unchanged, to the IVP
// manager, which finds the call's task. Callbacks not overridden here keep
// the base's empty bodies: the trunk host ignores those messages (partition
// lists and push-to-talk results, for example).
//
// Threads: every callback arrives on the IVP thread and is forwarded there;
// the endpoint adds no lock of its own.
#pragma once

#include <trunkhost/ivp/data/ivpDataEndpoint.h>

#include <atomic>
#include <cstdint>

class TrunkhostIvpManager;

namespace trunkhost {

class TrunkhostIvpDataEndpoint : public IvpDataEndpoint {
  PCLASSINFO(TrunkhostIvpDataEndpoint, IvpDataEndpoint);

 public:
  /// Reports to manager (not owned).
  explicit TrunkhostIvpDataEndpoint(TrunkhostIvpManager* manager,
                                    const HdlcLinkParameters& parameters = HdlcLinkParameters());
  ~TrunkhostIvpDataEndpoint() override;

  /// A CXambDataConnection on the call userData points to; null (logged)
  /// without one.
  CDataConnection* CreateConnection(uint16_t token, void* userData) override;

  void OnConnected(uint16_t token) override;
  void OnDisconnected(uint16_t token) override;

  using XambCallbacks::OnReceiveConf;
  using XambCallbacks::OnReceiveConfLink;
  using XambCallbacks::OnReceiveContact;
  using XambCallbacks::OnReceiveContactGroup;
  void OnReceiveConf(uint32_t token, uint64_t conferenceId, const PString& name, const PString& keyName, int permission,
                     int seq, int total) override;
  void OnReceiveConfLink(uint32_t token, uint64_t confIdA, uint64_t confIdB, uint64_t additionalInfo1,
                         uint64_t additionalInfo2, uint64_t additionalInfo3) override;
  void OnReceiveContactGroup(uint32_t token, int remove, uint32_t groupId, const PString& name, int seq,
                             int total) override;
  void OnReceiveContact(uint32_t token, int remove, uint32_t contactId, uint32_t groupId, const PString& text, int seq,
                        int total) override;
  void OnReceiveConfUpdate(uint32_t token, uint64_t conferenceId, int value) override;
  void OnReceiveConfCall(uint32_t token, uint64_t conferenceId, uint64_t participantId, uint32_t value) override;
  void OnReceiveConfRMK(uint32_t token, uint64_t conferenceId, uint64_t participantId) override;
  void OnReceiveStatusUpdate(uint32_t token, uint32_t id, uint32_t status, uint64_t ivpAddress, int seq,
                             int total) override;
  void OnReceiveAuthentication(uint32_t token, uint64_t userId, uint64_t ivpAddress, int seq, int total) override;
  void OnReceiveInvite(uint32_t token, int kind, const PString& userName, uint64_t conferenceId, uint64_t source,
                       int seq, int total) override;
  void OnReceiveChatMsg(uint32_t token, uint32_t senderId, const PString& senderName, const PString& text,
                        uint64_t source, int seq, int total) override;
  void OnReceiveConfParticipant(uint32_t token, int type, uint64_t conferenceId, uint64_t participantId,
                                uint32_t status, const PString& displayName, int seq, int total) override;
  void OnReceiveUpdateServerUp(uint32_t token) override;
  void OnReceiveUnknownMessage(uint32_t token, const CKxMessage& message) override;

  TrunkhostIvpManager* GetIvpManager() const { return m_ivpManager.load(); }
  /// The manager is going: callbacks are dropped from then on.
  void DetachManager() { m_ivpManager.store(nullptr); }

 private:
  std::atomic<TrunkhostIvpManager*> m_ivpManager;
};

}  // namespace trunkhost
