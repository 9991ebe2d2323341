// Cascades of the registry, each step checked against the relations the
// registry and the items keep together: a participant takes its links and
// leaves its server; a conference takes its participant and conference
// links; a removed server keeps everything until the collector deletes it
// with its participants; a deleted group releases its servers.
#include "presenceTestDoubles.h"

#include <basekit/fcScheduler.h>

using namespace presencetest;

namespace {

// The low 16 bits of a router address are zero, and participants use the same value plus a small
// number: kRouter1 + 2 is participant 2 behind router 1. The server ids are not set here. They
// follow from the order of the log-ins in BuildWorld, so router 1 has to be used first.
constexpr uint64_t kRouter1 = 0x0001000100000000ull;  // 1:1:0:0, dummy server id 1
constexpr uint64_t kRouter2 = 0x0001000200000000ull;  // 1:2:0:0, dummy server id 2

// The tables below fill this by position, so the order of the fields matters: {2, 3, 2, 2, 2, 0,
// 1} reads as 2 participants, 3 conferences, 2 participant links, 2 conference links, 2 servers,
// nothing waiting and 1 group. A removed server moves from servers to garbage, so it is counted in
// one of the two until it is deleted.
struct Counts {
  int participants, conferences, participantLinks, conferenceLinks, servers, garbage, groups;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c)
{
  return os << "{p" << c.participants << " c" << c.conferences << " pl" << c.participantLinks << " cl"
            << c.conferenceLinks << " s" << c.servers << " gc" << c.garbage << " g" << c.groups << "}";
}

Counts CountsOf(const TestPresence& r)
{
  return {r.Participants().GetSize(),  r.Conferences().GetSize(), r.ParticipantConfLinks().GetSize(),
          r.ConfConfLinks().GetSize(), r.Servers().GetSize(),     r.Garbage().GetSize(),
          r.ServerGroups().GetSize()};
}

// True when the entries appear in this order (others may come between).
bool InOrder(const std::vector<std::string>& journal, const std::vector<std::string>& entries)
{
  // The search position only moves forward, and stepping past a match makes an entry listed twice
  // need two occurrences. An empty list is accepted with any journal, so a step with {} leaves the
  // proof that nothing happened to its counts.
  auto at = journal.begin();
  for (const std::string& e : entries) {
    at = std::find(at, journal.end(), e);
    if (at == journal.end())
      return false;
    ++at;
  }
  return true;
}

// Steps of a scenario run on one registry, each on the state the step before it left, so they
// can't be reordered or taken out alone. An ASSERT that fails inside act leaves only the lambda;
// the checks after it still run.
struct Step {
  const char* what;
  std::function<void(TestPresence&)> act;
  Counts after;
  std::vector<std::string> journal;  // in this order, among others
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// Participants 1 and 2 behind router 1, 3 behind router 2; conference 10
// holds 1 and 2, conference 20 holds 3 and 1 (status 1); links 10>20 and
// 30>10; group 7 holds both servers.
void BuildWorld(TestPresence& r)
{
  // The first log-in behind an unknown router creates a dummy server, which is how ids 1 and 2
  // arise for the JoinServerGroup calls below. A failing ASSERT returns from this helper only, and
  // the caller's comparison with kWorld then stops the test.
  ASSERT_TRUE(r.LoginParticipant(IVPAddress(kRouter1 + 1), 1, "u1"));
  ASSERT_TRUE(r.LoginParticipant(IVPAddress(kRouter1 + 2), 2, "u2"));
  ASSERT_TRUE(r.LoginParticipant(IVPAddress(kRouter2 + 1), 3, "u3"));
  ASSERT_TRUE(r.ModifyConference(1, 10, 3));
  ASSERT_TRUE(r.ModifyConference(2, 10, 3));
  ASSERT_TRUE(r.ModifyConference(3, 20, 3));
  // Status 1 in a conference is still a membership and gives the fourth participant link; for a
  // participant's own status the same number means going offline.
  ASSERT_TRUE(r.ModifyConference(1, 20, 1));
  ASSERT_TRUE(r.LinkConferences(10, 20));
  ASSERT_TRUE(r.LinkConferences(30, 10));
  ASSERT_NE(r.AddServerGroup(7, "g7"), nullptr);
  ASSERT_TRUE(r.JoinServerGroup(7, 1));
  ASSERT_TRUE(r.JoinServerGroup(7, 2));
}

// Conference 30 is created by the link 30>10 alone, which makes three conferences. The four
// participant links are 1 and 2 in 10, and 3 and 1 in 20.
const Counts kWorld{3, 3, 4, 2, 2, 0, 1};

// In the first scenario the log-out takes two of four participant links and both conferences live
// on. When participant 2 leaves, conference 10 is empty and goes with its two conference links, so
// conferences drop from 3 to 2. Participant 3 going offline then empties conference 20, yet the
// count stays at 2: leaving deletes an empty conference, while deleting a participant doesn't.
const Scenario kScenarios[] = {
    {"participant",
     {{"log-out of participant 1",
       [](TestPresence& r) { ASSERT_TRUE(r.LogoutParticipant(IVPAddress(kRouter1 + 1))); },
       {2, 3, 2, 2, 2, 0, 1},
       {"P1.StatusChanged(1)", "L1:10.Removal", "P1.LinkRemoval(c10)", "C10.ParticipantRemoved(p1)", "L1:20.Removal",
        "P1.LinkRemoval(c20)", "C20.ParticipantRemoved(p1)", "S1.ParticipantRemoved(p1)", "P1.Deleted"}},
      {"participant 2 leaves its last conference, which goes with its links",
       [](TestPresence& r) { ASSERT_TRUE(r.LeaveConference(2, 10)); },
       {2, 2, 1, 0, 2, 0, 1},
       {"L2:10.Removal", "C10.ParticipantRemoved(p2)", "K10>20.Removal", "C10.ConfLinkRemoved(10>20)",
        "C20.ConfLinkRemoved(10>20)", "K30>10.Removal", "C10.Deleted"}},
      {"participant 3 goes offline through its status",
       [](TestPresence& r) { ASSERT_TRUE(r.ModifyParticipantStatus(IVPAddress(kRouter2 + 1), 1)); },
       {1, 2, 0, 0, 2, 0, 1},
       {"L3:20.Removal", "S2.ParticipantRemoved(p3)", "P3.Deleted"}}}},
    {"conference",
     {{"conference 10 with two members and two conference links",
       [](TestPresence& r) { r.DeleteConference(uint64_t{10}); },
       {3, 2, 2, 0, 2, 0, 1},
       {"K10>20.Removal", "K30>10.Removal", "L1:10.Removal", "P1.LinkRemoval(c10)", "L2:10.Removal", "C10.Deleted"}},
      {"a persistent conference keeps its registration and loses its links",
       [](TestPresence& r) {
         // Conference 10 is gone by now, so the two remaining participant links both belong to
         // conference 20. They drop to 0 while the conference count stays at 2.
         r.GetConference(20)->SetPersistent(1);
         r.DeleteConference(r.GetConference(20));
         ASSERT_NE(r.GetConference(20), nullptr);
         EXPECT_EQ(r.GetConference(20)->GetParticipantCount(), 0u);
       },
       {3, 2, 0, 0, 2, 0, 1},
       {"L3:20.Removal", "L1:20.Removal"}},
      {"a conference with an empty name loses its links too",
       [](TestPresence& r) {
         // Conference 30 has no name because a link created it. It gets one link of each kind
         // here, so the deletion has both to take along, and only the persistent conference 20 is
         // left.
         ASSERT_TRUE(r.LinkConferences(30, 20));
         ASSERT_TRUE(r.ModifyConference(2, 30, 2));
         r.DeleteConference(r.GetConference(30));
       },
       {3, 1, 0, 0, 2, 0, 1},
       {"K30>20.Removal", "L2:30.Removal", "C30.Deleted"}}}},
    {"server",
     {{"router 1 goes offline: nothing is deleted yet",
       [](TestPresence& r) { ASSERT_TRUE(r.DeleteServer(uint64_t{1})); },
       {3, 3, 4, 2, 1, 1, 1},
       {}},
      {"a lookup no longer finds it",
       [](TestPresence& r) {
         EXPECT_EQ(r.GetServerByAddress(IVPAddress(kRouter1)), nullptr);
         EXPECT_EQ(r.GetServerById(1), nullptr);
         // The participant keeps its pointer to the removed server, which stays valid because the
         // object lives until the collector's pass.
         EXPECT_NE(r.GetParticipant(uint64_t{1})->GetServer(), nullptr);
       },
       {3, 3, 4, 2, 1, 1, 1},
       {}},
      {"the next pass deletes it with its participants and their links",
       [](TestPresence& r) {
         (void)r;
         // Participants 1 and 2 hold three of the four participant links, so one is left.
         // Conference 10 loses both members but stays, with its conference links.
         FCScheduler::Instance().RunOnce();
       },
       {1, 3, 1, 2, 1, 0, 1},
       {"P1.StatusChanged(1)", "L1:10.Removal", "L1:20.Removal", "S1.ParticipantRemoved(p1)", "P1.Deleted",
        "P2.StatusChanged(1)", "L2:10.Removal", "S1.ParticipantRemoved(p2)", "P2.Deleted", "G7.ServerRemoved(s1)",
        "S1.Deleted"}},
      {"the following pass finds nothing",
       [](TestPresence& r) {
         (void)r;
         FCScheduler::Instance().RunOnce();
       },
       {1, 3, 1, 2, 1, 0, 1},
       {}}}},
    {"group",
     {{"group 7 with two servers",
       [](TestPresence& r) { ASSERT_TRUE(r.DeleteServerGroup(uint64_t{7})); },
       {3, 3, 4, 2, 2, 0, 0},
       {"G7.ServerRemoved(s1)", "G7.ServerRemoved(s2)", "G7.Deleted"}},
      {"the servers stay registered without a group",
       [](TestPresence& r) {
         // The servers outlive the group, so a back pointer that was not cleared would point to a
         // deleted object.
         EXPECT_EQ(r.GetServerById(1)->GetServerGroup(), nullptr);
         EXPECT_EQ(r.GetServerById(2)->GetServerGroup(), nullptr);
       },
       {3, 3, 4, 2, 2, 0, 0},
       {}}}},
};

class PresenceCascade : public PresenceFixture, public ::testing::WithParamInterface<Scenario> {};

TEST_P(PresenceCascade, EveryStepKeepsTheRelations)
{
  LogCapture log(0xff);  // every level on, as users run it at the highest trace level
  BuildWorld(*presence);
  ASSERT_EQ(CountsOf(*presence), kWorld);
  ASSERT_EQ(CheckInvariants(*presence), "");
  FCScheduler::Instance().RunOnce();  // admits the collector
  // Drops the entries written while the world was built, so the first step sees only its own.
  Journaled();
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(step.what);
    step.act(*presence);
    const std::vector<std::string> journal = Journaled();
    EXPECT_EQ(CountsOf(*presence), step.after);
    EXPECT_EQ(CheckInvariants(*presence), "");
    EXPECT_TRUE(InOrder(journal, step.journal)) << ::testing::PrintToString(journal);
  }
  // Checked once for the whole scenario, as the log is not taken between steps.
  EXPECT_EQ(log.Take().find("ALERT"), std::string::npos);
}

// The scenario name becomes part of the test name, so it has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Items, PresenceCascade, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
