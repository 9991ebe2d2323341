// The callbacks through which the trunk host's server-protocol connection
// reports what the server sent, the connection token first (the IVP call
// number of the call carrying the connection, zero-extended). Every one is
// empty here; the data endpoint carries them, and its subclasses override
// those they use.
//
// Threads: called on the thread that delivers the received frames (the IVP
// thread), synchronously from the connection's OnReceive. Texts are passed
// by reference: a callee copies what it keeps.
#pragma once

#include <ptlib/pstring.h>

#include <cstdint>

class CKxMessage;

namespace trunkhost {

class XambCallbacks {
 public:
  virtual ~XambCallbacks() = default;

  // ---- lists: the result form gets -1 (empty list) or -2 (failure)
  virtual void OnReceivePartition(uint32_t /*token*/, int /*result*/) {}
  virtual void OnReceivePartition(uint32_t /*token*/, uint32_t /*id*/, const PString& /*name*/,
                                  const PString& /*description*/, int /*seq*/, int /*total*/)
  {}
  /// Result form: also 1 when joining a role succeeded.
  virtual void OnReceiveRole(uint32_t /*token*/, int /*result*/) {}
  virtual void OnReceiveRole(uint32_t /*token*/, uint32_t /*id*/, const PString& /*name*/,
                             const PString& /*description*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveConf(uint32_t /*token*/, int /*result*/) {}
  virtual void OnReceiveConf(uint32_t /*token*/, uint64_t /*conferenceId*/, const PString& /*name*/,
                             const PString& /*keyName*/, int /*permission*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveConfLink(uint32_t /*token*/, int /*result*/) {}
  virtual void OnReceiveConfLink(uint32_t /*token*/, uint64_t /*confIdA*/, uint64_t /*confIdB*/,
                                 uint64_t /*additionalInfo1*/, uint64_t /*additionalInfo2*/,
                                 uint64_t /*additionalInfo3*/)
  {}
  virtual void OnReceiveContactGroup(uint32_t /*token*/, int /*result*/) {}
  virtual void OnReceiveContactGroup(uint32_t /*token*/, int /*remove*/, uint32_t /*groupId*/, const PString& /*name*/,
                                     int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveContact(uint32_t /*token*/, int /*result*/) {}
  virtual void OnReceiveContact(uint32_t /*token*/, int /*remove*/, uint32_t /*contactId*/, uint32_t /*groupId*/,
                                const PString& /*text*/, int /*seq*/, int /*total*/)
  {}

  // ---- conferences
  virtual void OnReceiveConfUpdate(uint32_t /*token*/, uint64_t /*conferenceId*/, int /*value*/) {}
  virtual void OnReceiveConfCall(uint32_t /*token*/, uint64_t /*conferenceId*/, uint64_t /*participantId*/,
                                 uint32_t /*value*/)
  {}
  virtual void OnReceiveConfRMK(uint32_t /*token*/, uint64_t /*conferenceId*/, uint64_t /*participantId*/) {}
  /// type 0: a user participant; 1: any other.
  virtual void OnReceiveConfParticipant(uint32_t /*token*/, int /*type*/, uint64_t /*conferenceId*/,
                                        uint64_t /*participantId*/, uint32_t /*status*/, const PString& /*displayName*/,
                                        int /*seq*/, int /*total*/)
  {}

  // ---- answers and status
  virtual void OnReceiveDialExtensionResponse(uint32_t /*token*/, int /*result*/) {}
  virtual void OnReceivePTT(uint32_t /*token*/, int /*state*/) {}
  virtual void OnReceiveContactFound(uint32_t /*token*/, uint32_t /*id*/, const PString& /*userName*/,
                                     const PString& /*text*/, int /*seq*/, int /*total*/)
  {}
  /// group: 1 contact group, 4 contact, 7 contact search, 8 user status;
  /// result: 0 success, 2 failure.
  virtual void OnReceiveResponse(uint32_t /*token*/, int /*group*/, int /*result*/) {}
  virtual void OnReceiveStatusUpdate(uint32_t /*token*/, uint32_t /*id*/, uint32_t /*status*/, uint64_t /*ivpAddress*/,
                                     int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveChannelStatusUpdate(uint32_t /*token*/, uint32_t /*id*/, uint32_t /*status*/,
                                            uint64_t /*ivpAddress*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveContactICMode(uint32_t /*token*/, uint32_t /*contactId*/, uint32_t /*mode*/, int /*seq*/,
                                      int /*total*/)
  {}
  virtual void OnReceiveUpdateServerUp(uint32_t /*token*/) {}

  // ---- account, chat and invitations
  virtual void OnReceiveAuthentication(uint32_t /*token*/, uint64_t /*userId*/, uint64_t /*ivpAddress*/, int /*seq*/,
                                       int /*total*/)
  {}
  virtual void OnReceiveInvite(uint32_t /*token*/, int /*kind*/, const PString& /*userName*/, uint64_t /*conferenceId*/,
                               uint64_t /*source*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveChatMsg(uint32_t /*token*/, uint32_t /*senderId*/, const PString& /*senderName*/,
                                const PString& /*text*/, uint64_t /*source*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceivePreferences(uint32_t /*token*/, const PString& /*preferences*/) {}
  virtual void OnForceDisconnect(uint32_t /*token*/, const PString& /*reason*/, const PString& /*codec*/) {}
  /// result: 0 success, 2 failure.
  virtual void OnReceiveChangePw(uint32_t /*token*/, int /*result*/) {}
  virtual void OnReceiveAltCredentials(uint32_t /*token*/, int /*messageId*/, const PString& /*hostName*/,
                                       const PString& /*userName*/, const PString& /*password*/,
                                       const PString& /*extra*/, int /*seq*/, int /*total*/)
  {}

  // ---- channels
  virtual void OnReceiveAvailableChannel(uint32_t /*token*/, int /*messageId*/, uint32_t /*channelId*/,
                                         const PString& /*displayName*/, int /*status*/,
                                         const PString& /*extraParameter*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveChannelContact(uint32_t /*token*/, int /*messageId*/, uint32_t /*channelId*/,
                                       const PString& /*displayName*/, const PString& /*keyName*/, int /*permissions*/,
                                       int /*status*/, uint64_t /*address*/, int /*seq*/, int /*total*/)
  {}
  virtual void OnReceiveChannelConfiguration(uint32_t /*token*/, int /*messageId*/, uint32_t /*channelId*/,
                                             const PString& /*loginName*/, const PString& /*loginPassword*/,
                                             const PString& /*displayName*/, const PString& /*keyName*/,
                                             int /*direction*/, int /*portIndex*/, int /*autoConnect*/, int /*seq*/,
                                             int /*total*/)
  {}
  virtual void OnReceiveChannelConference(uint32_t /*token*/, int /*messageId*/, uint32_t /*channelId*/,
                                          uint64_t /*conferenceId*/, const PString& /*displayName*/,
                                          int /*permissions*/, int /*seq*/, int /*total*/)
  {}

  /// A message whose id the connection has no handler for.
  virtual void OnReceiveUnknownMessage(uint32_t /*token*/, const CKxMessage& /*message*/) {}
};

}  // namespace trunkhost
