// How a member's volume in a conference is reported to its server: once the
// volume has been stable for a second, at once after a jump from 0 and on
// an unmute, with 0 a second after a mute. The scheduler's clock is moved by
// the test a millisecond at a time.
#include "hostPresenceDoubles.h"

using namespace hostpresence;

namespace {

constexpr uint64_t kVolumeConference = 0x0102030405060708ull;

struct Step {
  enum Kind { Volume, Mute, Unmute, Wait } kind;
  int value = 0;  // the volume, or the milliseconds to wait
};

// A report seen: its volume and the milliseconds since the scenario began.
struct Report {
  uint32_t volume;
  int at;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::vector<Report> reports;
};

Step V(int volume)
{
  return {Step::Volume, volume};
}
Step W(int ms)
{
  return {Step::Wait, ms};
}
const Step kMute{Step::Mute};
const Step kUnmute{Step::Unmute};

class VolumeReports : public HostPresenceFixture {
 protected:
  VolumeReports() : m(Join(4, 0x0003000400000001ull, 21))
  {
    EXPECT_TRUE(presence->ModifyConference(m.id, kVolumeConference, 3));
    TakeSent(m);
  }

  // Runs the steps; answers every 21000 sent, with its time.
  std::vector<Report> Run(const std::vector<Step>& steps)
  {
    std::vector<Report> reports;
    int now = 0;
    auto collect = [&] {
      for (const SentMessage& s : TakeSent(m)) {
        EXPECT_EQ(s.id, CTrunkhostParticipantConfLink::kVolumeReport);
        EXPECT_EQ(s.conference, kVolumeConference);
        reports.push_back({s.value.value_or(~0u), now});
      }
    };
    for (const Step& step : steps) {
      switch (step.kind) {
        case Step::Volume:
          presence->SetParticipantConfVolume(m.id, kVolumeConference, static_cast<uint16_t>(step.value));
          break;
        case Step::Mute:
          presence->MuteParticipantConf(m.id, kVolumeConference);
          break;
        case Step::Unmute:
          presence->UnmuteParticipantConf(m.id, kVolumeConference);
          break;
        case Step::Wait:
          for (int i = 0; i < step.value; ++i) {
            RunFor(1);
            ++now;
            collect();
          }
          break;
      }
      collect();
    }
    return reports;
  }

  Member& m;
};

TEST_F(VolumeReports, ReportsFollowTheScenarios)
{
  const Scenario scenarios[] = {
      {"changes within a second: one report, a second after the last",
       {V(10), W(300), V(20), W(300), V(30), W(3000)},
       {{30, 1600}}},
      {"a jump from 0 at once", {V(0), W(1500), V(40), W(3000)}, {{0, 1000}, {40, 1500}}},
      {"a jump from 0 ends the wait for the 0", {V(0), W(500), V(40), W(3000)}, {{40, 500}}},
      {"a mute: 0 a second later", {V(200), W(1500), kMute, W(3000)}, {{200, 1000}, {0, 2500}}},
      {"an unmute: the volume at once",
       {V(200), W(1500), kMute, W(1500), kUnmute, W(3000)},
       {{200, 1000}, {0, 2500}, {200, 3000}}},
      {"an unmute within the second after a mute: no 0",
       {V(200), W(1500), kMute, W(500), kUnmute, W(3000)},
       {{200, 1000}, {200, 2000}}},
      {"a change while muted: nothing until the unmute",
       {V(200), W(1500), kMute, W(1500), V(300), W(2000), kUnmute},
       {{200, 1000}, {0, 2500}, {300, 5000}}},
      {"the stored value above the call's range",
       {V(40000), W(1500), V(65535), W(1500)},
       {{40000, 1000}, {65535, 2500}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // Each scenario starts from volume 10000, not muted, nothing pending.
    presence->UnmuteParticipantConf(m.id, kVolumeConference);
    presence->SetParticipantConfVolume(m.id, kVolumeConference, 10000);
    RunFor(1100);
    TakeSent(m);

    const std::vector<Report> reports = Run(s.steps);
    ASSERT_EQ(reports.size(), s.reports.size());
    for (size_t i = 0; i < reports.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(reports[i].volume, s.reports[i].volume);
      // A timer fires on the first pass after its expiry.
      EXPECT_GE(reports[i].at, s.reports[i].at);
      EXPECT_LE(reports[i].at, s.reports[i].at + 2);
    }
  }
}

TEST_F(VolumeReports, ALinkDeletedWithinTheSecondSendsNothing)
{
  presence->SetParticipantConfVolume(m.id, kVolumeConference, 300);
  ASSERT_NE(Link(m.id, kVolumeConference), nullptr);
  EXPECT_TRUE(Link(m.id, kVolumeConference)->IsVolumeReportPending());
  RunFor(500);
  ASSERT_TRUE(presence->LeaveConference(m.id, kVolumeConference));
  RunFor(2000);
  EXPECT_TRUE(Sent(m).empty());
}

TEST_F(VolumeReports, EachMembershipKeepsItsOwnSecond)
{
  constexpr uint64_t kOther = 9;
  ASSERT_TRUE(presence->ModifyConference(m.id, kOther, 3));
  presence->SetParticipantConfVolume(m.id, kVolumeConference, 100);
  RunFor(600);
  presence->SetParticipantConfVolume(m.id, kOther, 200);
  RunFor(1000);
  std::vector<SentMessage> sent = TakeSent(m);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].conference, kVolumeConference);
  EXPECT_EQ(sent[0].value, 100u);
  RunFor(1000);
  sent = TakeSent(m);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].conference, kOther);
  EXPECT_EQ(sent[0].value, 200u);
}

}  // namespace
