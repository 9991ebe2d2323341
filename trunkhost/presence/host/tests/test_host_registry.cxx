// The trunk host's registry as a whole: the instance CreateInstance makes,
// and a join whose conference or membership cannot be made, after which the
// member's other memberships, its data connection and the other members go
// on as before.
#include "hostPresenceDoubles.h"

#include <trunkhost/presence/host/trunkhostConference.h>
#include <trunkhost/presence/host/trunkhostServer.h>

#include <basekit/fcThrowable.h>

using namespace hostpresence;

namespace {

TEST(TrunkhostPresenceInstance, EachCreationReplacesTheRegistryWithItsItems)
{
  CTrunkhostPresence* first = CTrunkhostPresence::CreateInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CIVPPresence::Instance(), first);
  ASSERT_TRUE(first->LoginParticipant(IVPAddress(0x0001000200000001ull), 5, "u5"));
  ASSERT_TRUE(first->ModifyConference(5, 6, 3));
  // The registry's own items.
  EXPECT_NE(dynamic_cast<CTrunkhostParticipant*>(first->GetParticipant(5)), nullptr);
  EXPECT_NE(dynamic_cast<CTrunkhostConference*>(first->GetConference(6)), nullptr);
  EXPECT_NE(dynamic_cast<CTrunkhostParticipantConfLink*>(first->GetParticipantConfLink(5, 6)), nullptr);
  EXPECT_NE(dynamic_cast<CTrunkhostServer*>(first->GetServerByAddress(IVPAddress(0x0001000200000000ull))), nullptr);

  CTrunkhostPresence* second = CTrunkhostPresence::CreateInstance();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(CIVPPresence::Instance(), second);
  EXPECT_EQ(second->GetParticipant(5), nullptr);
  EXPECT_EQ(second->GetConference(6), nullptr);
  delete second;
}

constexpr uint64_t kFirst = 100;
constexpr uint64_t kSecond = 200;

class FailingJoin : public HostPresenceFixture {
 protected:
  FailingJoin() : a(Join(1, 0x0001000100000001ull, 11)), b(Join(2, 0x0001000100000002ull, 12))
  {
    EXPECT_TRUE(presence->ModifyConference(a.id, kFirst, 3));
    EXPECT_TRUE(presence->ModifyConference(b.id, kFirst, 3));
  }
  Member& a;
  Member& b;
};

TEST_F(FailingJoin, TheMemberItsConnectionAndTheOthersGoOn)
{
  const struct {
    const char* name;
    bool failConferences;
    bool failLinks;
  } cases[] = {{"no conference", true, false}, {"no membership", false, true}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    presence->failConferences = t.failConferences;
    presence->failLinks = t.failLinks;
    a.call->settings.clear();
    b.call->settings.clear();
    EXPECT_THROW(presence->ModifyConference(a.id, kSecond, 3), FCNullPointerReference);
    presence->failConferences = false;
    presence->failLinks = false;

    // Nothing of the first conference was undone.
    EXPECT_TRUE(a.call->settings.empty());
    EXPECT_TRUE(b.call->settings.empty());
    EXPECT_EQ(presence->GetParticipantConfLink(a.id, kSecond), nullptr);
    ASSERT_NE(Link(a.id, kFirst), nullptr);
    EXPECT_TRUE(endpoint.HasConnection(a.token));

    // A's membership still sets its audio and reports its volume.
    presence->SetParticipantConfVolume(a.id, kFirst, 4000);
    EXPECT_EQ(a.call->HeardAt(b.id, kFirst), 4000);
    RunFor(1100);
    const std::vector<SentMessage> sent = TakeSent(a);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 4000u);

    // B's too, and B hears A as before.
    presence->SetParticipantConfVolume(b.id, kFirst, 3000);
    EXPECT_EQ(b.call->HeardAt(a.id, kFirst), 3000);
  }
  // Once the factories work again the join succeeds.
  ASSERT_TRUE(presence->ModifyConference(a.id, kSecond, 3));
  ASSERT_TRUE(presence->ModifyConference(b.id, kSecond, 3));
  EXPECT_EQ(a.call->HeardAt(b.id, kSecond), 10000);
  EXPECT_EQ(b.call->HeardAt(a.id, kSecond), 10000);
}

}  // namespace
