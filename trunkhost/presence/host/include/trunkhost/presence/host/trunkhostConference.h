// The trunk host's conference: its id, name and persistence, and the
// conference audio. When a member joins, changes its status, leaves or
// changes its listening volume, the conference sets on each member's IVP
// call the volume at which that member hears each other member here:
//   - a member with status 1 is heard by nobody here (volume 0);
//   - a listener hears the others at its own effective volume (0 while
//     muted, else its stored volume);
//   - a member that leaves is removed from every other member's mix.
//
// Threads: the IVP thread. The hooks run after the conference has released
// its lock; they copy the member list under the lock and walk the copy.
#pragma once

#include <trunkhost/presence/ivpConfConfLink.h>
#include <trunkhost/presence/ivpConference.h>
#include <trunkhost/presence/ivpParticipantConfLink.h>

#include <ptlib/pstring.h>

#include <cstdint>
#include <vector>

class CTrunkhostConference : public CIvpConference {
  PCLASSINFO(CTrunkhostConference, CIvpConference);

 public:
  CTrunkhostConference(uint64_t id, const PString& name);
  // Logs the conference's name at level 16.
  ~CTrunkhostConference() override;

  PString GetName() const override { return m_name; }
  uint64_t GetId() const override { return m_id; }
  uint32_t IsPersistent() const override { return m_persistent; }
  void SetPersistent(uint32_t persistent) override { m_persistent = persistent; }
  void OnConfigurationUpdated() override {}
  // The new member hears the others and they hear it, both directions set.
  void OnParticipantLinkAdded(CIvpParticipantConfLink* link) override;
  // Every remaining member loses the leaver's track of this conference.
  void OnParticipantLinkRemoved(CIvpParticipantConfLink* link) override;
  // Assigns a different text.
  void SetName(const PString& name) override;

  // The link's member hears the others at its effective volume; what the
  // others hear does not change.
  void OnSetVolume(CIvpParticipantConfLink* link);

 private:
  // A copy of the member list, taken under the conference's lock.
  std::vector<CIvpParticipantConfLink*> Members();

  uint64_t m_id;
  PString m_name;
  uint32_t m_persistent = 0;
};
