// What each member of a conference hears: the volumes the conference sets
// on the members' IVP calls when members join, change status, change their
// listening volume, mute and leave.
#include "hostPresenceDoubles.h"

using namespace hostpresence;

namespace {

using Heard = std::map<std::pair<uint64_t, uint64_t>, int16_t>;

constexpr uint64_t kConference = 0x0000000500000077ull;

class ConferenceAudio : public HostPresenceFixture {
 protected:
  // A (status 3, volume 10000) and B (status 1, volume 5000) in the
  // conference; C logged in but not a member.
  ConferenceAudio()
      : a(Join(1, 0x0001000100000001ull, 11)),
        b(Join(2, 0x0001000100000002ull, 12)),
        c(Join(0x100000003ull, 0x0001000200000003ull, 13))
  {
    EXPECT_TRUE(presence->ModifyConference(a.id, kConference, 3));
    EXPECT_TRUE(presence->ModifyConference(b.id, kConference, 1));
    presence->SetParticipantConfVolume(b.id, kConference, 5000);
  }
  void ClearSettings()
  {
    for (Member* m : {&a, &b, &c})
      m->call->settings.clear();
  }

  Member& a;
  Member& b;
  Member& c;
};

TEST_F(ConferenceAudio, AJoiningMemberHearsAndIsHeardByEachOtherMember)
{
  EXPECT_EQ(a.call->Heard(), (Heard{{{b.id, kConference}, 0}}));
  EXPECT_EQ(b.call->Heard(), (Heard{{{a.id, kConference}, 5000}}));

  ASSERT_TRUE(presence->ModifyConference(c.id, kConference, 3));
  presence->SetParticipantConfVolume(c.id, kConference, 8000);

  // Each listener hears the others at its own volume; B (status 1) is heard
  // by nobody.
  EXPECT_EQ(a.call->Heard(), (Heard{{{b.id, kConference}, 0}, {{c.id, kConference}, 10000}}));
  EXPECT_EQ(b.call->Heard(), (Heard{{{a.id, kConference}, 5000}, {{c.id, kConference}, 5000}}));
  EXPECT_EQ(c.call->Heard(), (Heard{{{a.id, kConference}, 8000}, {{b.id, kConference}, 0}}));
}

TEST_F(ConferenceAudio, ALeavingMemberIsRemovedFromEveryMixAndLosesTheConferenceTracks)
{
  ASSERT_TRUE(presence->ModifyConference(c.id, kConference, 3));
  ClearSettings();

  ASSERT_TRUE(presence->LeaveConference(c.id, kConference));

  const std::vector<VolumeSetting> removal{{c.id, kConference, -1}};
  EXPECT_EQ(a.call->settings, removal);
  EXPECT_EQ(b.call->settings, removal);
  // With its own id the call drops every track of the conference.
  EXPECT_EQ(c.call->settings, removal);
}

TEST_F(ConferenceAudio, AStatusChangeRecomputesBothDirections)
{
  ASSERT_TRUE(presence->ModifyConference(c.id, kConference, 3));
  presence->SetParticipantConfVolume(c.id, kConference, 8000);

  // B becomes audible; A stops being audible.
  ASSERT_TRUE(presence->ChangeConferenceStatus(b.id, kConference, 3));
  ASSERT_TRUE(presence->ChangeConferenceStatus(a.id, kConference, 1));

  EXPECT_EQ(a.call->Heard(), (Heard{{{b.id, kConference}, 10000}, {{c.id, kConference}, 10000}}));
  EXPECT_EQ(b.call->Heard(), (Heard{{{a.id, kConference}, 0}, {{c.id, kConference}, 5000}}));
  EXPECT_EQ(c.call->Heard(), (Heard{{{a.id, kConference}, 0}, {{b.id, kConference}, 8000}}));
}

TEST_F(ConferenceAudio, MutingChangesOnlyWhatTheMemberHears)
{
  ASSERT_TRUE(presence->ModifyConference(c.id, kConference, 3));
  ClearSettings();

  presence->MuteParticipantConf(c.id, kConference);
  EXPECT_EQ(c.call->Heard(), (Heard{{{a.id, kConference}, 0}, {{b.id, kConference}, 0}}));
  EXPECT_TRUE(a.call->settings.empty());
  EXPECT_TRUE(b.call->settings.empty());

  // A change while muted is kept for later and changes no audio.
  c.call->settings.clear();
  presence->SetParticipantConfVolume(c.id, kConference, 7000);
  EXPECT_TRUE(c.call->settings.empty());

  presence->UnmuteParticipantConf(c.id, kConference);
  EXPECT_EQ(c.call->Heard(), (Heard{{{a.id, kConference}, 7000}, {{b.id, kConference}, 0}}));
  EXPECT_TRUE(a.call->settings.empty());
  EXPECT_TRUE(b.call->settings.empty());
}

// The call takes volumes as signed 16 bits, where a negative one removes the
// track: stored volumes above 32767 are applied as 32767.
TEST_F(ConferenceAudio, VolumesAboveTheCallsRangeAreAppliedAsItsLoudest)
{
  const struct {
    uint16_t stored;
    int16_t applied;
  } cases[] = {{0, 0}, {1, 1}, {32767, 32767}, {32768, 32767}, {40000, 32767}, {65535, 32767}};
  ASSERT_TRUE(presence->ModifyConference(c.id, kConference, 3));
  for (const auto& t : cases) {
    SCOPED_TRACE(t.stored);
    presence->SetParticipantConfVolume(a.id, kConference, t.stored);
    EXPECT_EQ(a.call->HeardAt(c.id, kConference), t.applied);

    // A's volume is also what A hears a joining member at.
    ASSERT_TRUE(presence->LeaveConference(c.id, kConference));
    ASSERT_TRUE(presence->ModifyConference(c.id, kConference, 3));
    EXPECT_EQ(a.call->HeardAt(c.id, kConference), t.applied);
  }
}

TEST_F(ConferenceAudio, AMemberWithoutACallOrDataConnectionLeavesTheOthersAlone)
{
  // C's data connection has released its call: C's own volumes are
  // dropped, the others' still set. Then C's token finds no connection.
  {
    PSafePtr<trunkhost::CDataConnection> held = endpoint.GetConnectionWithLock(c.token, PSafeReadWrite);
    ASSERT_NE(held, nullptr);
    c.data->ReleaseCall();
  }
  ASSERT_TRUE(presence->ModifyConference(c.id, kConference, 3));
  EXPECT_TRUE(c.call->settings.empty());
  EXPECT_EQ(a.call->HeardAt(c.id, kConference), 10000);
  EXPECT_EQ(b.call->HeardAt(c.id, kConference), 5000);

  presence->SetParticipantDataToken(c.id, 999);
  ASSERT_TRUE(presence->LeaveConference(c.id, kConference));
  EXPECT_TRUE(c.call->settings.empty());
  EXPECT_EQ(a.call->HeardAt(c.id, kConference), std::nullopt);
}

}  // namespace
