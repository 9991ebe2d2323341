// The trunk host's presence registry: the registry whose factories make the
// trunk host's items, with four look-ups by id that the IVP manager uses:
// a participant's data token, a member's conference call and RMK requests,
// and the delivery of a data-channel message nobody else handles. An
// unknown participant or membership makes each of them do nothing.
//
// Threads: made by CreateInstance on the main thread before the IVP thread
// starts; everything else runs on the IVP thread.
#pragma once

#include <trunkhost/presence/ivpPresence.h>

#include <cstdint>

class CKxMessage;

class CTrunkhostPresence : public CIVPPresence {
  PCLASSINFO(CTrunkhostPresence, CIVPPresence);

 public:
  // Deletes the registry made before, if any, with all its items, and
  // makes a new one, which CIVPPresence::Instance() returns from then on.
  // Null, and no registry at all, when it cannot be allocated.
  static CTrunkhostPresence* CreateInstance();

  CTrunkhostPresence() = default;
  // Takes the collector out of the scheduler first.
  ~CTrunkhostPresence() override;

  // Each factory answers null when the item cannot be allocated.
  CIvpServer* NewServerKey(const IVPAddress& address) override;
  CIvpServer* NewServer(uint64_t id, const PString& ip, const IVPAddress& address, const PString& name) override;
  CIvpConference* NewConference(uint64_t conferenceId, const PString& name) override;
  CIvpParticipant* NewParticipant(uint64_t participantId, const IVPAddress& address, CIvpServer* server,
                                  uint32_t status) override;
  CIvpParticipantConfLink* NewParticipantConfLink(CIvpParticipant* participant, CIvpConference* conference) override;
  CIvpConfConfLink* NewConfConfLink(CIvpConference* conferenceA, CIvpConference* conferenceB) override;
  CIvpServerGroup* NewServerGroup(uint64_t groupId) override;

  // The participant's messages and volumes go through the data connection
  // with this token.
  virtual void SetParticipantDataToken(uint64_t participantId, uint16_t token);
  // The membership sends its conference call request (on: not 0).
  virtual void RequestConferenceCall(uint64_t participantId, uint64_t conferenceId, int32_t on);
  // The membership sends its RMK request.
  virtual void RMKConferenceParticipants(uint64_t participantId, uint64_t conferenceId);
  // Hands the message to the participant's OnUnknownMessage.
  virtual void DeliverUnknownMessage(uint64_t participantId, CKxMessage& message);
};
