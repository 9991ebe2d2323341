// The membership of one participant in one conference: status, call flag,
// volume and mute state, all stored by a subclass.
#pragma once

#include <ptlib/object.h>

#include <cstdint>

class CIvpConference;
class CIvpParticipant;

class CIvpParticipantConfLink : public PObject {
  PCLASSINFO(CIvpParticipantConfLink, PObject);

 public:
  // Only stores the two ends; the registry attaches the link to both.
  CIvpParticipantConfLink(CIvpParticipant* participant, CIvpConference* conference);
  CIvpParticipantConfLink(const CIvpParticipantConfLink&) = delete;
  CIvpParticipantConfLink& operator=(const CIvpParticipantConfLink&) = delete;
  // Detaches the link from its participant, then from its conference.
  ~CIvpParticipantConfLink() override;

  // Orders by the conference's id, then the participant's id.
  Comparison Compare(const PObject& obj) const override;

  // The membership status (1, 2, 3, 10 or 11).
  virtual uint32_t GetStatus() const = 0;
  // Non-zero while a call is set on the membership.
  virtual uint32_t GetCall() const = 0;
  // 0 while muted, the stored volume otherwise.
  virtual uint16_t GetEffectiveVolume() const;
  // SetVolumeValue(volume), then OnVolumeChanged().
  virtual void SetVolume(uint16_t volume);
  // The hooks see volume 0; the stored volume is kept.
  virtual void Mute();
  // The hooks see the stored volume again.
  virtual void Unmute();
  virtual uint32_t IsMuted() const = 0;
  virtual void OnStatusChanged() {}
  virtual void OnVolumeChanged() {}
  virtual void OnCallChanged() {}
  virtual void OnRMK() {}
  // Called by the registry just before it deletes the link.
  virtual void OnRemoval() {}
  virtual PBoolean SetCallValue(uint32_t call) = 0;
  virtual void ClearCall();
  virtual PBoolean SetStatusValue(uint32_t status) = 0;
  virtual uint16_t GetVolume() const = 0;
  // Stores the value without side effects.
  virtual PBoolean SetVolumeValue(uint16_t volume) = 0;
  virtual PBoolean SetMuted(uint32_t muted) = 0;

  CIvpParticipant* GetParticipant() const { return m_participant; }
  CIvpConference* GetConference() const { return m_conference; }
  // A changed status is stored and reported; an equal one changes nothing.
  void SetStatus(uint32_t status);
  void StartCall();
  void StopCall();
  void ReceiveRMK();

 private:
  CIvpParticipant* m_participant;
  CIvpConference* m_conference;
};
