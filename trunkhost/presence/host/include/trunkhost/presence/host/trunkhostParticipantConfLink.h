// The trunk host's membership of one participant in one conference: status,
// call flag, volume (10000 at first) and mute state. Volume changes are
// reported to the participant's server (message 21000) once the volume has
// been stable for a second; a jump from 0 and an unmute are reported at
// once. The link also sends the conference call (21010) and RMK (21020)
// requests.
//
// Threads: the IVP thread; the stable-volume timer's callback runs on the
// scheduler's thread, which is the IVP thread. The timer is stopped before
// anything else of the link is destroyed, so a link deleted within the
// second sends nothing.
#pragma once

#include <trunkhost/presence/ivpParticipantConfLink.h>

#include <basekit/fcTimer.h>

#include <ptlib/object.h>

#include <cstdint>

class CKxMessage;

class CTrunkhostParticipantConfLink : public CIvpParticipantConfLink {
  PCLASSINFO(CTrunkhostParticipantConfLink, CIvpParticipantConfLink);

 public:
  // Message ids this link sends.
  static constexpr uint16_t kVolumeReport = 21000;
  static constexpr uint16_t kConferenceCallRequest = 21010;
  static constexpr uint16_t kRMKRequest = 21020;
  // How long a volume must stay unchanged before it is reported.
  static constexpr long kVolumeStableMs = 1000;

  CTrunkhostParticipantConfLink(CIvpParticipant* participant, CIvpConference* conference);
  // Stops and destroys the timer first.
  ~CTrunkhostParticipantConfLink() override;

  uint32_t GetStatus() const override { return m_status; }
  uint32_t GetCall() const override { return m_call; }
  // Stores the volume. While muted nothing else happens. Otherwise a jump
  // from 0 to a non-zero volume is reported at once, any other change
  // (re)starts the timer; then the conference recomputes what the member
  // hears.
  void SetVolume(uint16_t volume) override;
  // The base's unmute, then the stored volume reported at once.
  void Unmute() override;
  uint32_t IsMuted() const override { return m_muted; }
  // A non-zero status (re)computes both directions of the member's audio.
  void OnStatusChanged() override;
  // The conference recomputes what the member hears.
  void OnVolumeChanged() override;
  PBoolean SetCallValue(uint32_t call) override;
  PBoolean SetStatusValue(uint32_t status) override;
  uint16_t GetVolume() const override { return m_volume; }
  PBoolean SetVolumeValue(uint16_t volume) override;
  PBoolean SetMuted(uint32_t muted) override;

  // Sends 21010 with the call flag 1 when on is not 0, else 0.
  virtual void RequestConferenceCall(int32_t on);
  // Sends 21020.
  virtual void RMKConferenceParticipants();
  // The timer's callback: reports 0 while muted, else the stored volume.
  virtual void OnVolumeStableTimeout(PObject& timer, INT extra);

  // True while a volume report waits for the volume to settle.
  bool IsVolumeReportPending() const { return m_volumeStableTimer.IsRunning(); }

 private:
  // Stops the timer and sends 21000 with the given volume.
  void ReportVolumeNow(uint16_t volume);
  void SendVolumeReport(uint16_t volume);
  // Through the link's participant, when it is a trunk host participant.
  void Send(CKxMessage& message);
  uint64_t ConferenceId() const;

  uint32_t m_status = 0;
  uint32_t m_call = 0;
  FCTimer m_volumeStableTimer;
  uint16_t m_volume = 10000;
  uint32_t m_muted = 0;
};
