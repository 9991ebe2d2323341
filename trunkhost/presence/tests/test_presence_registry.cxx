// The registry's operations: log-in with its dummy router, conference joins
// and leaves by status, server registration and removal, directed
// conference links, server groups, address changes, every failure with its
// message, re-entry from hooks, the log levels and the inventory.
#include "presenceTestDoubles.h"

#include <basekit/fcScheduler.h>

using namespace presencetest;

namespace {

// An address is four 16-bit hex fields, so this value is 1:1:0:0. Adding a small n gives a
// participant 1:1:0:n behind that router, and adding 0x10000 gives the next router, 1:1:1:0.
constexpr uint64_t kRegistryRouter1 = 0x0001000100000000ull;  // 1:1:0:0
using Presence = PresenceFixture;

// Router and participant come from one call here. The dummy takes its id from the same counter
// that ServerOnline uses, which is why the next real server gets 2.
TEST_F(Presence, LoginCreatesADummyRouterAndTheNextServerTakesTheNextId)
{
  IVPAddress address;
  address.FromString("0:1:2:5");
  ASSERT_TRUE(presence->LoginParticipant(address, 42, "ann"));

  // The router's address is the participant's with the last field cleared: 0:1:2:5 belongs to
  // 0:1:2:0.
  CIvpServer* router = presence->GetServerByAddress(IVPAddress().FromString("0:1:2:0"));
  ASSERT_NE(router, nullptr);
  EXPECT_EQ(router->GetId(), 1u);
  // A dummy has no IP text, so it can be found by address or id but not by a real IP.
  EXPECT_EQ(router->GetIPAddress(), "");
  CIvpParticipant* p = presence->GetParticipant(address);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetServer(), router);
  // Logging in leaves the status at 2, whereas a bare CreateParticipant leaves it at 4, as the
  // next test shows.
  EXPECT_EQ(p->GetStatus(), 2u);
  EXPECT_EQ(p->GetName(), "ann");
  // GetParticipant is overloaded. The explicit uint64_t picks the lookup by id, and an IVPAddress
  // picks the lookup by address.
  EXPECT_EQ(presence->GetParticipant(uint64_t{42}), p);

  IVPAddress next = IVPAddress().FromString("0:7:0:0");
  // The last argument is the wanted id, and 0 asks the registry to assign one.
  ASSERT_TRUE(presence->ServerOnline("10.0.0.7", &next, "r7", 0));
  EXPECT_EQ(presence->GetServerByIP("10.0.0.7")->GetId(), 2u);

  // Logging in again, even with another name, changes nothing.
  Journaled();
  // The address decides whether a participant is already logged in. The new id 43 and name are
  // ignored, and the call still succeeds.
  EXPECT_TRUE(presence->LoginParticipant(address, 43, "bob"));
  EXPECT_EQ(p->GetName(), "ann");
  EXPECT_EQ(p->GetId(), 42u);
  EXPECT_TRUE(Journaled().empty());
  EXPECT_EQ(CheckInvariants(*presence), "");
}

// An id belongs to one participant at a time. Creating it again under the same address returns the
// existing object, while another address deletes the old participant with its links before the new
// one stands.
TEST_F(Presence, CreateParticipantReplacesAnIdRegisteredUnderAnotherAddress)
{
  Login(1, kRegistryRouter1 + 1);
  ASSERT_TRUE(presence->ModifyConference(1, 10, 3));
  ASSERT_TRUE(presence->ModifyConference(1, 11, 3));
  // Server 1 is the dummy router that the log-in above created for 1:1:0:0.
  CIvpServer* router = presence->GetServerById(1);
  Journaled();

  // The same id and address: the participant as it is.
  CIvpParticipant* same = presence->GetParticipant(uint64_t{1});
  EXPECT_EQ(presence->CreateParticipant(1, IVPAddress(kRegistryRouter1 + 1), router), same);
  EXPECT_TRUE(Journaled().empty());

  CIvpParticipant* moved = presence->CreateParticipant(1, IVPAddress(kRegistryRouter1 + 9), router);
  ASSERT_NE(moved, nullptr);
  // Reading the journal also empties it, so it is read once and each entry is counted in the copy.
  // The count of 1 shows that nothing is removed twice, without fixing the order of removal.
  const auto journal = Journaled();
  for (const char* entry : {"L1:10.Removal", "L1:11.Removal", "P1.Deleted"})
    EXPECT_EQ(std::count(journal.begin(), journal.end(), entry), 1) << entry;
  // The old address must stop resolving, or it would lead to the deleted object.
  EXPECT_EQ(presence->GetParticipant(IVPAddress(kRegistryRouter1 + 1)), nullptr);
  EXPECT_EQ(presence->GetParticipant(IVPAddress(kRegistryRouter1 + 9)), moved);
  EXPECT_EQ(moved->GetStatus(), 4u);
  // The new participant does not inherit the memberships of the one it replaces; both links went
  // with the old object.
  EXPECT_EQ(presence->ParticipantConfLinks().GetSize(), 0);
  EXPECT_EQ(CheckInvariants(*presence), "");
}

// Statuses 1, 2, 3, 10 and 11 create the conference if needed and link the participant to it.
// Status 0 leaves, and the other values tried return false and create nothing.
TEST_F(Presence, ModifyConferenceJoinsOnlyForItsStatuses)
{
  Login(1, kRegistryRouter1 + 1);
  struct Row {
    int status;
    bool result;
    bool joined;
  } rows[] = {{1, true, true},   {2, true, true},   {3, true, true},   {10, true, true},   {11, true, true},
              {4, false, false}, {5, false, false}, {9, false, false}, {12, false, false}, {-1, false, false}};
  uint64_t conference = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    // Each row gets its own conference id, 101 to 110, so a conference made by one row cannot hide
    // a failure in the next.
    ++conference;
    EXPECT_EQ(presence->ModifyConference(1, conference, row.status), row.result);
    CIvpConference* c = presence->GetConference(conference);
    CIvpParticipantConfLink* link = presence->GetParticipantConfLink(1, conference);
    EXPECT_EQ(c != nullptr, row.joined);
    EXPECT_EQ(link != nullptr, row.joined);
    // A refused status left neither a conference nor a link, so there is nothing to inspect or to
    // leave.
    if (!row.joined)
      continue;
    // A conference created by a join is named "private-" plus the name of the joining participant,
    // here u1.
    EXPECT_EQ(c->GetName(), "private-u1");
    EXPECT_EQ(link->GetStatus(), static_cast<uint32_t>(row.status));
    // Leaving deletes the link and the conference it leaves empty.
    EXPECT_TRUE(presence->ModifyConference(1, conference, 0));
    // The participant was the only member, so both lookups must come back empty after the leave.
    EXPECT_EQ(presence->GetParticipantConfLink(1, conference), nullptr);
    EXPECT_EQ(presence->GetConference(conference), nullptr);
    EXPECT_EQ(CheckInvariants(*presence), "");
  }
  // An existing conference keeps its name; the status of a member changes.
  ASSERT_TRUE(presence->ConfigureConference(7, "studio"));
  ASSERT_TRUE(presence->ModifyConference(1, 7, 3));
  // The link made with status 3 is updated in place to 11; the conference was named beforehand, so
  // neither step gives it a private name.
  ASSERT_TRUE(presence->ChangeConferenceStatus(1, 7, 11));
  EXPECT_EQ(presence->GetConference(7)->GetName(), "studio");
  EXPECT_EQ(presence->GetParticipantConfLink(1, 7)->GetStatus(), 11u);
}

// A conference lives as long as it has members. When the last one leaves, its links to other
// conferences go too, but the conferences at the other end stay.
TEST_F(Presence, LeavingKeepsAConferenceWithMembersAndDropsTheLinksOfAnEmptyOne)
{
  Login(1, kRegistryRouter1 + 1);
  Login(2, kRegistryRouter1 + 2);
  ASSERT_TRUE(presence->ModifyConference(1, 10, 3));
  ASSERT_TRUE(presence->ModifyConference(2, 10, 3));
  // Conference 20 does not exist yet; linking creates it, and it has no members throughout.
  ASSERT_TRUE(presence->LinkConferences(10, 20));

  EXPECT_TRUE(presence->LeaveConference(1, 10));
  ASSERT_NE(presence->GetConference(10), nullptr);
  EXPECT_EQ(presence->GetConference(10)->GetParticipantCount(), 1u);
  // One member is left after the first leave, so the link 10>20 must survive.
  EXPECT_NE(presence->GetConfConfLink(10, 20), nullptr);

  EXPECT_TRUE(presence->LeaveConference(2, 10));
  EXPECT_EQ(presence->GetConference(10), nullptr);
  EXPECT_EQ(presence->GetConfConfLink(10, 20), nullptr);
  // Conference 20 stays although it is empty, because an empty conference is deleted when its last
  // member leaves, not when it loses a link.
  ASSERT_NE(presence->GetConference(20), nullptr);
  // The link has to go from the far conference's own list as well as from the registry, or 20
  // would keep a pointer to a deleted link.
  EXPECT_EQ(static_cast<TestConference*>(presence->GetConference(20))->ConferenceLinks().GetSize(), 0);
  EXPECT_EQ(CheckInvariants(*presence), "");
}

// The rows run in order on one registry, so each count includes what the earlier rows registered.
TEST_F(Presence, ServerOnlineRegistersReplacesAndRefuses)
{
  struct Row {
    const char* what;
    const char* ip;
    uint64_t address;
    bool result;
    // ServerOnline takes the address by pointer and may change it: 0:0:0:1 comes back as the
    // default 0:0:1:0, which is 0x10000. The other rows get their own value back.
    uint64_t writtenBack;
    int registered;
  } rows[] = {
      {"generic address becomes the default router", "10.0.0.1", 1, true, 0x10000, 1},
      {"own address kept", "10.0.0.2", 0x0002000000000000ull, true, 0x0002000000000000ull, 2},
      {"loopback refused", "127.0.0.1", 0x0003000000000000ull, false, 0x0003000000000000ull, 2},
      {"same IP text replaces the old server", "10.0.0.2", 0x0004000000000000ull, true, 0x0004000000000000ull, 2},
      {"empty IP text never replaces", "", 0x0004000000000000ull, true, 0x0004000000000000ull, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    IVPAddress address(row.address);
    EXPECT_EQ(presence->ServerOnline(row.ip, &address, "n", 0), row.result);
    EXPECT_EQ(address.GetValue(), row.writtenBack);
    EXPECT_EQ(presence->Servers().GetSize(), row.registered);
    // The loopback row registers nothing, so its address is looked up only after a success.
    if (row.result) {
      EXPECT_NE(presence->GetServerByAddress(address), nullptr);
    }
  }
  EXPECT_EQ(presence->GetServerByIP("127.0.0.1"), nullptr);
  EXPECT_EQ(presence->GetServerByIP("10.0.0.2")->GetIVPAddress().GetValue(), 0x0004000000000000ull);
  // The replaced server's address 2:0:0:0 must no longer lead anywhere.
  EXPECT_EQ(presence->GetServerByAddress(IVPAddress(0x0002000000000000ull)), nullptr);
  // Only the replaced server waits for collection. The refused loopback server was not registered,
  // so it does not pass through the garbage list.
  EXPECT_EQ(presence->Garbage().GetSize(), 1);
  EXPECT_EQ(CheckInvariants(*presence), "");
}

// Replacement does not hand participants over to the new server. They stay with the old one in the
// garbage list and are deleted with it when the scheduler next runs the collector.
TEST_F(Presence, AServerReplacedUnderItsIPTextTakesItsParticipantsAtTheNextPass)
{
  IVPAddress first(0x0002000000000000ull);
  ASSERT_TRUE(presence->ServerOnline("10.0.0.2", &first, "old", 0));
  // The router part of 2:0:0:1 is 2:0:0:0, already registered above, so no dummy is created and
  // the participant belongs to the old server.
  Login(5, 0x0002000000000001ull);
  CIvpServer* old = presence->GetServerByIP("10.0.0.2");
  IVPAddress second(0x0004000000000000ull);
  ASSERT_TRUE(presence->ServerOnline("10.0.0.2", &second, "new", 0));
  CIvpServer* replacement = presence->GetServerByIP("10.0.0.2");
  EXPECT_NE(replacement, old);
  ASSERT_NE(presence->GetParticipant(uint64_t{5}), nullptr);
  // Until the pass, the participant still points at the old server, so that object must stay alive
  // while it is in the garbage list.
  EXPECT_EQ(presence->GetParticipant(uint64_t{5})->GetServer(), old);

  FCScheduler::Instance().RunOnce();
  EXPECT_EQ(presence->GetParticipant(uint64_t{5}), nullptr);
  // Both servers carry the same IP text. Collecting the old one must not take the new one out of
  // the lookup.
  EXPECT_EQ(presence->GetServerByIP("10.0.0.2"), replacement);
  EXPECT_EQ(presence->Garbage().GetSize(), 0);
  EXPECT_EQ(CheckInvariants(*presence), "");
}

// Going offline has two steps: the server leaves the lookups at once and enters the garbage list,
// and the collector deletes its participants and their links in a later scheduler pass.
TEST_F(Presence, ServerOfflineKeepsItsParticipantsUntilTheNextPass)
{
  IVPAddress address(kRegistryRouter1);
  ASSERT_TRUE(presence->ServerOnline("10.0.0.1", &address, "r1", 0));
  Login(1, kRegistryRouter1 + 1);
  Login(2, kRegistryRouter1 + 2);
  ASSERT_TRUE(presence->ModifyConference(1, 10, 3));
  FCScheduler::Instance().RunOnce();  // admits the collector
  ASSERT_NE(presence->Collector(), nullptr);
  // With no garbage the collector suspends itself, so handing over a server has to wake it again.
  EXPECT_TRUE(presence->Collector()->IsSuspended());

  EXPECT_TRUE(presence->ServerOffline("10.0.0.1"));
  // Without this wake-up the removed server and its participants would stay forever.
  EXPECT_FALSE(presence->Collector()->IsSuspended());
  EXPECT_EQ(presence->GetServerByIP("10.0.0.1"), nullptr);
  // Participants and memberships are still usable between the removal and the pass.
  EXPECT_NE(presence->GetParticipant(uint64_t{1}), nullptr);
  EXPECT_NE(presence->GetParticipantConfLink(1, 10), nullptr);
  // Removing it again, by pointer or IP text, hands nothing more over.
  CIvpServer* removed = presence->Garbage().GetAt(0);
  // A second removal succeeds without listing the server again; two entries would have the
  // collector delete it twice.
  EXPECT_TRUE(presence->DeleteServer(removed));
  EXPECT_TRUE(presence->ServerOffline("10.0.0.1"));
  EXPECT_EQ(presence->Garbage().GetSize(), 1);

  FCScheduler::Instance().RunOnce();
  EXPECT_TRUE(presence->Collector()->IsSuspended());
  // One pass takes the server's participants, their conference links and the server itself.
  EXPECT_EQ(presence->GetParticipant(uint64_t{1}), nullptr);
  EXPECT_EQ(presence->GetParticipant(uint64_t{2}), nullptr);
  EXPECT_EQ(presence->ParticipantConfLinks().GetSize(), 0);
  EXPECT_EQ(presence->Garbage().GetSize(), 0);
  EXPECT_EQ(CheckInvariants(*presence), "");
}

// A link is identified by its ordered pair, so 1>2 and 2>1 are separate objects that are created
// and removed independently.
TEST_F(Presence, ConferenceLinksAreDirected)
{
  // Neither conference exists yet, so linking creates both, with an empty name rather than the
  // private name a join gives.
  ASSERT_TRUE(presence->LinkConferences(1, 2));
  EXPECT_NE(presence->GetConfConfLink(1, 2), nullptr);
  EXPECT_EQ(presence->GetConfConfLink(2, 1), nullptr);
  ASSERT_TRUE(presence->LinkConferences(2, 1));
  ASSERT_TRUE(presence->LinkConferences(1, 2));  // the existing link
  EXPECT_NE(presence->GetConfConfLink(2, 1), presence->GetConfConfLink(1, 2));
  // Three successful calls leave two links, because the repeated 1>2 reuses the existing one.
  EXPECT_EQ(presence->ConfConfLinks().GetSize(), 2);
  EXPECT_EQ(presence->GetConference(1)->GetName(), "");

  // Two updates of the pair with the same level: one change.
  Journaled();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(presence->LinkConferences(1, 2));
    // 0xfffffff0 read as a signed 32-bit value is -16, the number the journal shows. The second
    // round sets the same level and reports nothing.
    presence->GetConfConfLink(1, 2)->SetIFBDimLevel(static_cast<int32_t>(0xfffffff0u));
  }
  EXPECT_EQ(Journaled(), std::vector<std::string>{"K1>2.IFBDimLevelChanged(-16)"});

  EXPECT_TRUE(presence->UnlinkConferences(2, 1));
  EXPECT_EQ(presence->GetConfConfLink(2, 1), nullptr);
  // Removing 2>1 must leave the opposite direction alone.
  EXPECT_NE(presence->GetConfConfLink(1, 2), nullptr);
  // Unlinking needs an existing link: the first call repeats a removal, and the second names a
  // pair that was not linked.
  EXPECT_FALSE(presence->UnlinkConferences(2, 1));
  EXPECT_FALSE(presence->UnlinkConferences(1, 3));
  // A conference linked to itself is listed twice by it and goes in one deletion.
  ASSERT_TRUE(presence->LinkConferences(5, 5));
  EXPECT_EQ(CheckInvariants(*presence), "");
  // The self-link appears at both ends of the same conference. The deletion has to release it once
  // and still clear both entries, which the invariant check confirms.
  presence->DeleteConference(uint64_t{5});
  EXPECT_EQ(presence->GetConference(5), nullptr);
  EXPECT_EQ(CheckInvariants(*presence), "");
}

// A server is in one group at most. Joining another group moves it, and the member lists of both
// groups must follow.
TEST_F(Presence, ServersMoveBetweenGroups)
{
  for (uint64_t router : {kRegistryRouter1, kRegistryRouter1 + 0x10000}) {
    IVPAddress address(router);
    // Both servers have an empty IP text. Such a text does not replace an earlier server, so they
    // stay apart and get ids 1 and 2.
    ASSERT_TRUE(presence->ServerOnline("", &address, "", 0));
  }
  ASSERT_NE(presence->AddServerGroup(1, "one"), nullptr);
  ASSERT_NE(presence->AddServerGroup(2, "two"), nullptr);
  // Returns 0 for a server without a group, which cannot be confused with the group ids 1 and 2
  // used here.
  auto groupOf = [&](uint64_t serverId) -> uint64_t {
    const CIvpServerGroup* group = presence->GetServerById(serverId)->GetServerGroup();
    return group != nullptr ? group->GetId() : 0;
  };
  auto members = [&](uint64_t groupId) {
    return static_cast<TestServerGroup*>(presence->GetServerGroup(groupId))->Servers().GetSize();
  };
  struct Row {
    const char* what;
    // In the join and leave calls the group id comes first and the server id second:
    // JoinServerGroup(2, 1) puts server 1 into group 2.
    std::function<PBoolean()> act;
    bool result;
    // State carries over from row to row. After "move to group 2" server 1 has left group 1,
    // giving 0 and 1 members; the second server's join makes it 0 and 2.
    uint64_t group1, group2;  // the two servers' groups afterwards (0 = none)
    int in1, in2;  // members of groups 1 and 2
  } rows[] = {
      {"join group 1", [&] { return presence->JoinServerGroup(1, 1); }, true, 1, 0, 1, 0},
      {"join group 1 again", [&] { return presence->JoinServerGroup(1, 1); }, true, 1, 0, 1, 0},
      {"move to group 2", [&] { return presence->JoinServerGroup(2, 1); }, true, 2, 0, 0, 1},
      {"second server joins group 2", [&] { return presence->JoinServerGroup(2, 2); }, true, 2, 2, 0, 2},
      {"leave a group it is not in", [&] { return presence->LeaveServerGroup(1, 2); }, true, 2, 2, 0, 2},
      {"leave group 2", [&] { return presence->LeaveServerGroup(2, 2); }, true, 2, 0, 0, 1},
      {"remove from its group", [&] { return presence->RemoveServerFromGroup(1); }, true, 0, 0, 0, 0},
      {"remove without a group", [&] { return presence->RemoveServerFromGroup(1); }, false, 0, 0, 0, 0},
      {"unknown group", [&] { return presence->JoinServerGroup(9, 1); }, false, 0, 0, 0, 0},
      {"unknown server", [&] { return presence->JoinServerGroup(1, 9); }, false, 0, 0, 0, 0},
      {"leave unknown group", [&] { return presence->LeaveServerGroup(9, 1); }, false, 0, 0, 0, 0},
      {"leave unknown server", [&] { return presence->LeaveServerGroup(1, 9); }, false, 0, 0, 0, 0},
      {"unknown server has no group", [&] { return presence->RemoveServerFromGroup(9); }, false, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Leaving a group the server is not in still returns true and changes nothing, but an unknown
    // group or server, or removing a server that has no group, returns false.
    EXPECT_EQ(row.act(), row.result);
    EXPECT_EQ(groupOf(1), row.group1);
    EXPECT_EQ(groupOf(2), row.group2);
    EXPECT_EQ(members(1), row.in1);
    EXPECT_EQ(members(2), row.in2);
    EXPECT_EQ(CheckInvariants(*presence), "");
  }
  // A known id renames the group.
  EXPECT_EQ(presence->AddServerGroup(1, "uno"), presence->GetServerGroup(1));
  EXPECT_EQ(presence->GetServerGroup(1)->GetName(), "uno");
}

// AddServer with a known IP text returns the existing server and files it under the new address.
// The old address must be dropped and the other servers must remain reachable.
TEST_F(Presence, AddServerWithANewAddressIsFoundUnderItOnly)
{
  const uint64_t addresses[] = {0x0001000000000000ull, 0x0002000000000000ull, 0x0003000000000000ull};
  const char* ips[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  for (int i = 0; i < 3; ++i)
    ASSERT_NE(presence->AddServer(uint64_t(i + 1), ips[i], IVPAddress(addresses[i]), "s"), nullptr);
  CIvpServer* first = presence->GetServerByIP("10.0.0.1");

  EXPECT_EQ(presence->AddServer(7, "10.0.0.1", IVPAddress(0x0009000000000000ull), "t"), first);
  EXPECT_EQ(presence->GetServerByAddress(IVPAddress(0x0009000000000000ull)), first);
  EXPECT_EQ(presence->GetServerByAddress(IVPAddress(addresses[0])), nullptr);
  // Refiling one server must not disturb the entries of its neighbours.
  for (int i = 1; i < 3; ++i)
    EXPECT_EQ(presence->GetServerByAddress(IVPAddress(addresses[i])), presence->GetServerByIP(ips[i]));
  EXPECT_EQ(first->GetId(), 1u);  // only the address changes
  EXPECT_EQ(presence->Servers().GetSize(), 3);
  EXPECT_EQ(CheckInvariants(*presence), "");
}

// Calls and RMK are passed to the link between participant and conference. A call is stored as on
// or off and journaled only when that changes, and both fail when there is no such link.
TEST_F(Presence, CallsAndRMKReachTheLink)
{
  Login(1, kRegistryRouter1 + 1);
  ASSERT_TRUE(presence->ModifyConference(1, 10, 3));
  // Drops the entries of the join, so the first row sees only its own.
  Journaled();
  struct Row {
    const char* what;
    std::function<PBoolean()> act;
    bool result;
    // The call value 5 is reported as 1, so a following 1 is no change and leaves the journal
    // empty.
    std::vector<std::string> journal;
  } rows[] = {
      {"call set", [&] { return presence->IncomingCallFromParticipant(1, 10, 5); }, true, {"L1:10.CallChanged(1)"}},
      {"call set again", [&] { return presence->IncomingCallFromParticipant(1, 10, 1); }, true, {}},
      {"call cleared", [&] { return presence->IncomingCallFromParticipant(1, 10, 0); }, true, {"L1:10.CallChanged(0)"}},
      {"RMK", [&] { return presence->IncomingRMKFromParticipant(1, 10); }, true, {"L1:10.RMK"}},
      {"call on no link", [&] { return presence->IncomingCallFromParticipant(1, 11, 1); }, false, {}},
      {"RMK on no link", [&] { return presence->IncomingRMKFromParticipant(2, 10); }, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.act(), row.result);
    // This read also clears the journal for the next row.
    EXPECT_EQ(Journaled(), row.journal);
  }
}

// Configuring creates the conference if it is missing and renames it otherwise. Both cases report
// an update, and each entry shows the name as it is after the change.
TEST_F(Presence, ConfigureConferenceRenamesAndReports)
{
  ASSERT_TRUE(presence->ConfigureConference(10, "first"));
  ASSERT_TRUE(presence->ConfigureConference(10, "second"));
  EXPECT_EQ(presence->GetConference(10)->GetName(), "second");
  EXPECT_EQ(Journaled(),
            (std::vector<std::string>{"C10.ConfigurationUpdated(first)", "C10.ConfigurationUpdated(second)"}));
}

// The marked server is found by walking the servers in address order, whatever order they were
// added or marked in.
TEST_F(Presence, MarkedServerIsTheFirstInAddressOrder)
{
  EXPECT_EQ(presence->GetMarkedServer(), nullptr);
  // The shift takes the first address field as the id, so the servers are added as 3, 1, 2.
  for (uint64_t address : {0x0003000000000000ull, 0x0001000000000000ull, 0x0002000000000000ull})
    ASSERT_NE(presence->AddServer(address >> 48, "", IVPAddress(address), ""), nullptr);
  EXPECT_EQ(presence->GetMarkedServer(), nullptr);
  static_cast<TestServer*>(presence->GetServerById(3))->SetMarked(1);
  static_cast<TestServer*>(presence->GetServerById(2))->SetMarked(1);
  // Server 3 was marked first, but 2:0:0:0 comes before 3:0:0:0. Server 1 comes earlier still and
  // is passed over because it is unmarked.
  EXPECT_EQ(presence->GetMarkedServer(), presence->GetServerById(2));
}

TEST_F(Presence, RouterAddresses)
{
  // In these rows a nonzero third field with a zero last field makes a router address. ffff:0:0:0
  // also passes with its third field at zero, while 1:0:0:0 and 0:1:0:0 do not.
  struct Row {
    const char* text;
    bool router;
  } rows[] = {{"0:0:1:0", true},  {"1:2:3:0", true},  {"ffff:0:0:0", true}, {"0:0:0:0", false},
              {"0:0:0:1", false}, {"1:0:0:0", false}, {"0:1:0:0", false},   {"ffff:0:1:5", false}};
  for (const Row& row : rows)
    EXPECT_EQ(CIVPPresence::IsRouterAddress(IVPAddress().FromString(row.text)), row.router) << row.text;
  // This is the 0x10000 that ServerOnline writes back for a generic address, and it passes the
  // router check itself.
  EXPECT_EQ(presence->DefaultServerAddress().AsString(), "0:0:1:0");
}

// A snapshot of the sizes of the registry's lists, compared as a whole so that a failing operation
// cannot change an unrelated list unnoticed.
struct RegistryCounts {
  int participants, conferences, participantLinks, conferenceLinks, servers, garbage, groups;
  // The defaulted comparison covers each field, so a field added later is compared without further
  // work.
  bool operator==(const RegistryCounts&) const = default;
};
// The values are matched to the fields by position, so their order here must follow the
// declaration.
RegistryCounts RegistryCountsOf(const TestPresence& r)
{
  return {r.Participants().GetSize(),  r.Conferences().GetSize(), r.ParticipantConfLinks().GetSize(),
          r.ConfConfLinks().GetSize(), r.Servers().GetSize(),     r.Garbage().GetSize(),
          r.ServerGroups().GetSize()};
}

// Every failure: its result, its message at its level (or none), and what
// stays registered. A throw carries the null-reference id and this source.
TEST_F(Presence, FailuresAreReportedAndLeaveTheRegistryAsFarAsItGot)
{
  LogCapture log(0xff);
  Login(1, kRegistryRouter1 + 1);
  ASSERT_TRUE(presence->ModifyConference(1, 10, 3));
  // One participant, one conference, one membership and one dummy server; conference links,
  // garbage and groups are at zero.
  const RegistryCounts base = RegistryCountsOf(*presence);
  // The expected counts for a row that leaves extra conferences behind before it fails.
  auto plus = [&](int conferences) {
    RegistryCounts c = base;
    c.conferences += conferences;
    return c;
  };
  // These holders own objects that a row creates outside the registry's lists. They are captured
  // as shared pointers because std::function needs a copyable callable, which a captured
  // unique_ptr would not allow.
  const auto loose = std::make_shared<std::unique_ptr<CIvpParticipantConfLink>>();
  const auto looseGroup = std::make_shared<std::unique_ptr<CIvpServerGroup>>();
  struct Row {
    const char* what;
    // The registry is passed in because each row runs on a new one.
    std::function<long(TestPresence&)> act;  // the result; -1 for a throw expected
    long result;
    unsigned level;  // 0: no line at all
    // A part of the expected line is enough; the ServerOnline row with a failing factory stops at
    // "new Server(".
    const char* text;
    RegistryCounts after;
  } rows[] = {
      {"status of an unknown participant",
       [](TestPresence& r) { return long(r.ModifyParticipantStatus(IVPAddress(kRegistryRouter1 + 9), 4)); }, 0, 4,
       "ModifyParticipantStatus(): Participant(1:1:0:9) is not registered with presence", base},
      {"conference change of an unknown participant",
       [](TestPresence& r) { return long(r.ModifyConference(9, 10, 3)); }, 0, 8,
       "CIVPPresence::ModifyConference(): Participant(9) is currently not registered with presence", base},
      {"leave of an unknown conference", [](TestPresence& r) { return long(r.ModifyConference(1, 11, 0)); }, 0, 8,
       "CIVPPresence::ModifyConference(): Conference(11) not present", base},
      {"unknown membership status", [](TestPresence& r) { return long(r.ModifyConference(1, 11, 7)); }, 0, 4,
       "CIVPPresence::ModifyConference(): Failed to modify conference to unknown status(7)", base},
      {"join without a conference",
       [](TestPresence& r) {
         // A join throws when its conference cannot be made, whereas AddConference and
         // ConfigureConference report the same failure through their result.
         r.fail.conference = true;
         return long(r.ModifyConference(1, 11, 3));
       },
       -1, 2, "AddConference(): Failed to instantiate new conference(11)", base},
      {"join without a link: the new conference stays",
       [](TestPresence& r) {
         // The conference is created before the link. When the link fails, conference 11 is not
         // rolled back, so the row expects one more conference.
         r.fail.participantConfLink = true;
         return long(r.ModifyConference(1, 11, 3));
       },
       -1, 8, "CreateParticipantConfLink(): Failed to instantiate a new CIvpParticipantConfLink object", plus(1)},
      {"conference link without conference B: A stays",
       [](TestPresence& r) {
         // Conference 12 is made before the factory is told to fail, so only 13 is missing and 12
         // accounts for the extra conference.
         r.AddConference(12, "");
         r.fail.conference = true;
         return long(r.LinkConferences(12, 13));
       },
       -1, 2, "AddConference(): Failed to instantiate new conference(13)", plus(1)},
      {"conference link without the link: both conferences stay",
       [](TestPresence& r) {
         // Both conferences are created by the call itself before the link fails, so two remain.
         r.fail.confConfLink = true;
         return long(r.LinkConferences(12, 13));
       },
       -1, 8, "LinkConferences( 12, 13 )", plus(2)},
      {"conference link of unknown conferences",
       [](TestPresence& r) { return long(r.AddConfConfLink(12, 99) != nullptr); }, -1, 16, "AddConfConfLink( 12, 99 )",
       base},
      {"participant factory fails",
       [](TestPresence& r) {
         r.fail.participant = true;
         return long(r.CreateParticipant(5, IVPAddress(kRegistryRouter1 + 5), nullptr) != nullptr);
       },
       0, 8, "CreateParticipant(): Failed to instantiate new CIvpParticipant object", base},
      {"log-in whose participant cannot be made",
       [](TestPresence& r) {
         // Router 1:1:0:0 is already registered through participant 1, so no dummy is added and
         // the counts stay at the base.
         r.fail.participant = true;
         return long(r.LoginParticipant(IVPAddress(kRegistryRouter1 + 5), 5, "x"));
       },
       0, 8, "CreateParticipant(): Failed to instantiate new CIvpParticipant object", base},
      {"conference factory fails",
       [](TestPresence& r) {
         r.fail.conference = true;
         return long(r.AddConference(20, "c") != nullptr);
       },
       0, 2, "AddConference(): Failed to instantiate new conference(20)", base},
      {"configure without a conference",
       [](TestPresence& r) {
         r.fail.conference = true;
         return long(r.ConfigureConference(20, "c"));
       },
       0, 2, "AddConference(): Failed to instantiate new conference(20)", base},
      {"server factory fails",
       [](TestPresence& r) {
         r.fail.server = true;
         return long(r.AddServer(5, "10.0.0.5", IVPAddress(0x50000), "s") != nullptr);
       },
       0, 8, "AddServer(): Failed to instantiate new Server( 5, 10.0.0.5, 0:0:5:0, s )", base},
      {"server that cannot be made is not reported as online",
       [](TestPresence& r) {
         // A failed AddServer has to come back as false from ServerOnline too, with nothing added
         // to the list.
         r.fail.server = true;
         IVPAddress address(0x50000);
         return long(r.ServerOnline("10.0.0.5", &address, "s", 5));
       },
       0, 8, "AddServer(): Failed to instantiate new Server(", base},
      {"link factory fails",
       [](TestPresence& r) {
         // The direct call returns null where ModifyConference throws for the same failing
         // factory. The extra conference is the one added on the line before.
         r.AddConference(12, "c");
         r.fail.participantConfLink = true;
         return long(r.CreateParticipantConfLink(1, 12) != nullptr);
       },
       0, 8, "CreateParticipantConfLink(): Failed to instantiate a new CIvpParticipantConfLink object", plus(1)},
      {"link to an unknown conference",
       [](TestPresence& r) { return long(r.CreateParticipantConfLink(1, 12) != nullptr); }, 0, 8,
       "CreateParticipantConfLink(): Failed to retrieve conference(12) from IvpConferenceMgr", base},
      {"link of an unknown participant",
       [](TestPresence& r) { return long(r.CreateParticipantConfLink(9, 10) != nullptr); }, 0, 8,
       "CreateParticipantConfLink(): Failed to retrieve participant(9) from IvpParticipantMgr", base},
      {"group factory fails",
       [](TestPresence& r) {
         r.fail.serverGroup = true;
         return long(r.AddServerGroup(3, "g") != nullptr);
       },
       0, 4, "AddServerGroup() creation of server group FAILED, serverGroupId=3 serverGroupName=g", base},
      {"null server", [](TestPresence& r) { return long(r.DeleteServer(static_cast<CIvpServer*>(nullptr))); }, 0, 2,
       "DeleteServer(NULL): NULL pointer to CIvpServer passed in.", base},
      {"unknown server IP text", [](TestPresence& r) { return long(r.DeleteServer(PString("10.9.9.9"))); }, 0, 2,
       "DeleteServer(NULL): NULL pointer to CIvpServer passed in.", base},
      {"null conference",
       [](TestPresence& r) {
         // The cast picks the pointer overload; a plain nullptr would leave less clear which one
         // is meant.
         r.DeleteConference(static_cast<CIvpConference*>(nullptr));
         return 0L;
       },
       0, 4, "DeleteConference(): Failed because conf was NULL", base},
      {"null participant",
       [](TestPresence& r) {
         // No participant has id 99, so the lookup yields null and the pointer overload reports
         // it.
         r.DeleteParticipant(uint64_t{99});
         return 0L;
       },
       0, 4, "DeleteParticipant( NULL ): Failed.", base},
      {"null conference link",
       [](TestPresence& r) { return long(r.DeleteConfConfLink(static_cast<CIvpConfConfLink*>(nullptr))); }, 0, 4,
       "DeleteConfConfLink(): No link for Conferences, returning...", base},
      {"null participant link",
       [](TestPresence& r) {
         return long(r.DeleteParticipantConfLink(static_cast<CIvpParticipantConfLink*>(nullptr)));
       },
       0, 0, nullptr, base},
      {"null group", [](TestPresence& r) { return long(r.DeleteServerGroup(static_cast<CIvpServerGroup*>(nullptr))); },
       0, 0, nullptr, base},
      {"link missing from the registry's list",
       [loose](TestPresence& r) {
         // This link was made by the factory but not added to a list. The deletion fails and
         // leaves the object with its holder, which frees it after the registry is gone.
         loose->reset(r.NewParticipantConfLink(nullptr, nullptr));
         return long(r.DeleteParticipantConfLink(loose->get()));
       },
       0, 4, "DeleteParticipantConfLink(): Failed to remove IvpParticipantConfLink from IVPParticipantConfLinks", base},
      {"conference link missing from the registry's list",
       [](TestPresence& r) {
         // Here the local owner frees the link when the row returns, so the failed call must not
         // have deleted it.
         std::unique_ptr<CIvpConfConfLink> link(r.NewConfConfLink(nullptr, nullptr));
         return long(r.DeleteConfConfLink(link.get()));
       },
       0, 4, "DeleteConfConfLink(): Failed to remove IvpConfConfLink from IVPConfConfLinks", base},
      {"group missing from the registry's list",
       [looseGroup](TestPresence& r) {
         looseGroup->reset(r.NewServerGroup(8));
         return long(r.DeleteServerGroup(looseGroup->get()));
       },
       0, 4, "DeleteServerGroup(): Failed to remove CIvpServerGroup from list", base},
      {"loopback server",
       [](TestPresence& r) {
         IVPAddress address(0x50000);
         return long(r.ServerOnline("127.0.0.1", &address, "s", 0));
       },
       0, 2, "ServerOnline(): Failed - Cannot enter 127.0.0.1 ad address in Presence!", base},
      {"no server id left",
       [](TestPresence& r) {
         // 0x100000000 is one more than the largest 32-bit value. With id 0 the server needs an id
         // from this counter, finds none left and is not registered.
         r.SetNextServerId(0x100000000ull);
         IVPAddress address(0x50000);
         return long(r.ServerOnline("10.0.0.5", &address, "s", 0));
       },
       0, 2, "ServerOnline(): Failed - Server not entered in Database!", base},
      {"unusable default address",
       [](TestPresence& r) {
         // The address 0:0:0:1 has to be replaced by the default, but 0x5 is 0:0:0:5 and cannot
         // serve as one.
         r.defaultServerAddress = 0x5;
         IVPAddress address(1);
         const long result = r.ServerOnline("10.0.0.5", &address, "s", 0);
         // The caller's address must be zeroed on this failure. 99 is a result no row expects, so
         // a wrong address shows up in the result column.
         return address.GetValue() == 0 ? result : 99;
       },
       0, 2, "ServerOnline(): Failed to aquire server address", base},
      {"no address to register", [](TestPresence& r) { return long(r.ServerOnline("10.0.0.5", nullptr, "s", 0)); }, 0,
       2, "ServerOnline(): Failed - no IVP address passed in", base},
      {"unknown server goes offline", [](TestPresence& r) { return long(r.ServerOffline("10.9.9.9")); }, 1, 8,
       "Server Not Found. Removed already?", base},
      {"server key cannot be made: a log-in registers without a router",
       [](TestPresence& r) {
         // The dummy router is created and listed, but without a key it cannot be found by
         // address. The log-in therefore goes on and the participant has no server.
         r.fail.serverKey = true;
         const long result = r.LoginParticipant(IVPAddress(0x0009000000000001ull), 5, "x");
         // Restored before the lookups below, so they run with working keys.
         r.fail.serverKey = false;
         return result == 1 && r.GetParticipant(uint64_t{5})->GetServer() == nullptr ? 1 : 99;
       },
       1, 8, "LoginParticipant(): Router(9:0:0:0) not found, creating a dummy server",
       RegistryCounts{base.participants + 1, base.conferences, base.participantLinks, base.conferenceLinks,
                      base.servers + 1, 0, 0}},
      {"participant key cannot be made: lookups by address find nothing",
       [](TestPresence& r) {
         r.fail.participantKey = true;
         // The two results are added, so 0 means that neither call found the participant, although
         // it is still registered as the unchanged counts show.
         return long(r.GetParticipant(IVPAddress(kRegistryRouter1 + 1)) != nullptr) +
             long(r.ModifyParticipantStatus(IVPAddress(kRegistryRouter1 + 1), 1));
       },
       0, 4, "ModifyParticipantStatus(): Participant(1:1:0:1) is not registered with presence", base},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto fresh = std::make_unique<TestPresence>();  // replaces the fixture's registry
    presence = fresh.get();
    Login(1, kRegistryRouter1 + 1);
    ASSERT_TRUE(presence->ModifyConference(1, 10, 3));
    // The expected counts are built from the base, so each new registry has to start out equal to
    // it.
    ASSERT_EQ(RegistryCountsOf(*presence), base);
    // Discards what the set-up logged, leaving only the lines of the action.
    log.Take();
    long result = 0;
    try {
      result = row.act(*presence);
    } catch (const FCNullPointerReference& e) {
      // Marks the throw in the result, so a row that expects one fails if the action returns
      // normally.
      result = -1;
      EXPECT_EQ(e.GetThrowId(), FCThrowIdNullPointerReference);
      EXPECT_STREQ(e.GetFile(), "ivpPresence");  // the throwable keeps the file name of the source path
      EXPECT_STREQ(e.GetStandardText(), "A reference was made through a NULL pointer");
      EXPECT_EQ(e.GetAdditionalText(), "");
    }
    // Clears the failure switches, so the checks and the teardown below run with working
    // factories.
    presence->fail = FactoryFailures();
    // Taken before the checks, so anything they log cannot be mistaken for the action's output.
    const std::string text = log.Take();
    EXPECT_EQ(result, row.result);
    if (row.level == 0) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_TRUE(LogCapture::HasLine(text, row.level, row.text)) << text;
    }
    EXPECT_EQ(RegistryCountsOf(*presence), row.after);
    EXPECT_EQ(CheckInvariants(*presence), "");
    // The registry goes first and the loose link and group after it. The shared pointer is cleared
    // in between so that it does not dangle until the next row.
    fresh.reset();
    presence = nullptr;
    loose->reset();
    looseGroup->reset();
  }
  presence = new TestPresence;  // for the fixture to delete
}

// Hooks run inside the registry's locks and may call back on the same thread.
TEST_F(Presence, HooksCanReenterTheRegistry)
{
  Login(1, kRegistryRouter1 + 1);
  Login(2, kRegistryRouter1 + 2);
  ASSERT_TRUE(presence->ModifyConference(1, 10, 3));
  int seen = 0;
  // A participant's links are removed while it is still registered, so the hook finds it by id and
  // by address. The lock has to admit the thread that already holds it, or these lookups would
  // hang.
  CurrentHooks().participantLinkRemoval = [&](CIvpParticipant& p, CIvpParticipantConfLink*) {
    // DeleteParticipant holds the participants' lock here.
    EXPECT_EQ(presence->GetParticipant(p.GetId()), &p);
    EXPECT_EQ(presence->GetParticipant(p.GetIVPAddress()), &p);
    ++seen;
  };
  EXPECT_TRUE(presence->LogoutParticipant(IVPAddress(kRegistryRouter1 + 1)));
  // Participant 1 had one membership, so the hook runs once.
  EXPECT_EQ(seen, 1);
  // The old hook must not stay in place for the server removal below.
  CurrentHooks() = Hooks();

  // The collection holds the servers' lock while the server's hooks run.
  std::vector<std::string> read;
  CurrentHooks().serverParticipantRemoved = [&](CIvpServer& server, CIvpParticipant*) {
    // The count is read inside the hook and is already 0, so the participant has left the server's
    // list before the hook runs.
    read.push_back(std::string(server.GetName()) + " " + std::to_string(server.GetParticipantCount()));
    EXPECT_EQ(presence->GetServerByAddress(server.GetIVPAddress()), nullptr);  // removed already
    EXPECT_EQ(presence->GetServerById(server.GetId()), nullptr);
  };
  CurrentHooks().participantStatusChanged = [&](CIvpParticipant& p) {
    EXPECT_EQ(presence->GetServerByAddress(IVPAddress(kRegistryRouter1)), nullptr);
    // The server is gone from the lookups at this point, but its participant can still be found
    // while its status changes.
    EXPECT_EQ(presence->GetParticipant(p.GetId()), &p);
  };
  // This only queues the dummy router; the hooks fire in the scheduler pass that follows.
  ASSERT_TRUE(presence->DeleteServer(presence->GetServerById(1)));
  FCScheduler::Instance().RunOnce();
  // One entry, because only participant 2 was left. The dummy has an empty name, so the text
  // starts with the separating blank.
  EXPECT_EQ(read, std::vector<std::string>{" 0"});
  EXPECT_EQ(presence->GetParticipant(uint64_t{2}), nullptr);
  EXPECT_EQ(CheckInvariants(*presence), "");
}

// The rows build on each other: the join needs the log-in, the IFB row uses the link made just
// before it, and joining group 4 needs the dummy server 1. Reordering them would break later rows.
TEST_F(Presence, OperationsLogAtTheirLevels)
{
  LogCapture log(0xff);
  struct Row {
    const char* what;
    std::function<void(TestPresence&)> act;
    unsigned level;
    const char* text;
  } rows[] = {
      {"log-in", [](TestPresence& r) { r.LoginParticipant(IVPAddress(kRegistryRouter1 + 1), 1, "u1"); }, 8,
       "LoginParticipant( '1:1:0:1', 1 ): Adding participant in presence"},
      {"participant status", [](TestPresence& r) { r.ModifyParticipantStatus(IVPAddress(kRegistryRouter1 + 1), 10); },
       16, "SetStatus(): Do Not Disturb(10)"},
      {"lookup by address", [](TestPresence& r) { r.GetParticipant(IVPAddress(kRegistryRouter1 + 1)); }, 4,
       "GetParticipant( 1:1:0:1 )"},
      {"join", [](TestPresence& r) { r.ModifyConference(1, 10, 3); }, 8,
       "CIVPPresence::ModifyConference( u:1, c:10, s:3 )"},
      {"conference added", [](TestPresence& r) { r.AddConference(11, "x"); }, 8,
       "AddConference(): Conference(11) added"},
      {"conference link", [](TestPresence& r) { r.LinkConferences(10, 11); }, 8,
       "CIvpConference::AddConference(): 10< | >11)"},
      {"IFB level", [](TestPresence& r) { r.GetConfConfLink(10, 11)->SetIFBDimLevel(3); }, 8,
       "CIvpConfConfLink::SetIFBDimLevel( 3 )"},
      {"group", [](TestPresence& r) { r.AddServerGroup(4, "g"); }, 4, "AddServerGroup( 4, g )"},
      {"group lookup", [](TestPresence& r) { r.GetServerGroup(4); }, 8, "GetServerGroup( 4 )"},
      {"join group", [](TestPresence& r) { r.JoinServerGroup(4, 1); }, 8, "JoinServerGroup( 4, 1 )"},
      {"delete group", [](TestPresence& r) { r.DeleteServerGroup(uint64_t{4}); }, 8,
       "DeleteServerGroup(CIvpServerServerLink *) serverGroupId=4"},
      {"log-out", [](TestPresence& r) { r.LogoutParticipant(IVPAddress(kRegistryRouter1 + 1)); }, 8,
       "DeleteParticipant(CIvpParticipant *) id=1"},
      {"teardown",
       [](TestPresence& r) {
         // The log-out row removed participant 1, so it is logged in again to have something to
         // tear down.
         r.LoginParticipant(IVPAddress(kRegistryRouter1 + 1), 1, "u1");
         r.DeleteParticipant(uint64_t{1});
       },
       16, "TearDownRelationships() participantname=u1"},
      {"server online",
       [](TestPresence& r) {
         // 0x20000 prints as 0:0:2:0. The expected line shows id=0, the id passed in and not the
         // one assigned.
         IVPAddress a(0x20000);
         r.ServerOnline("10.0.0.2", &a, "r2", 0);
       },
       8, "ServerOnline( '10.0.0.2', 'r2 id=0 ivp=0:0:2:0' )"},
      {"server offline", [](TestPresence& r) { r.ServerOffline("10.0.0.2"); }, 8, "ServerOffline( 10.0.0.2 )"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.act(*presence);
    // Taking the text after each row keeps a line of an earlier row from satisfying a later one.
    const std::string text = log.Take();
    EXPECT_TRUE(LogCapture::HasLine(text, row.level, row.text)) << text;
  }
}

TEST_F(Presence, InventoryOfAnEmptyRegistryHasTheFiveTitles)
{
  // The levels are bits, and 0x10 turns on level 16 alone, the one the inventory is printed at.
  LogCapture log(0x10);
  presence->PrintInventory();
  const std::string text = log.Take();
  const size_t at = text.find("PrintInventory()\n\nParticipants:");
  // Stops here if the heading is missing, because the next search starts from this position.
  ASSERT_NE(at, std::string::npos) << text;
  // The titles must follow each other with only blank lines between them, which shows that no item
  // was printed.
  EXPECT_NE(text.find("Participants:\n\nConferences:\n\nParticipant-Conf Links:\n\nServers:\n\nServer Groups:", at),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\tid="), std::string::npos);
}

// The inventory checks its level before it touches an item, so a join costs no reading of the
// lists while level 16 is off.
TEST_F(Presence, InventoryListsEveryItemOnlyWhileItsLevelIsOn)
{
  LogCapture log(0x10);
  IVPAddress address(kRegistryRouter1);
  ASSERT_TRUE(presence->ServerOnline("10.0.0.1", &address, "r", 0));
  ASSERT_NE(presence->AddServerGroup(4, "g"), nullptr);
  ASSERT_TRUE(presence->JoinServerGroup(4, 1));
  // The router of 1:1:0:1 is the server registered above, so the participant counts there and the
  // server line shows nParts=1.
  Login(7, kRegistryRouter1 + 1);
  log.Take();
  ASSERT_TRUE(presence->ModifyConference(7, 10, 3));  // a join prints the inventory
  const std::string text = log.Take();
  for (const char* item : {"\n\tid=7 name=u7 ivpAddr=1:1:0:1 status=2", "\n\tid=10 name=private-u7 nParts=1",
                           "\n\tpartId=7 confId=10 status=3",
                           "\n\tid=1 ivpAddr=1:1:0:0 ip=10.0.0.1 nParts=1 serverGroupId=4", "\n\tid=4 name=g"})
    EXPECT_NE(text.find(item), std::string::npos) << item << "\n" << text;

  // Level 16 off: no item is read.
  log.SetLevel(0x0f);
  // The test doubles count the reads of their items, so an unchanged number shows that the lists
  // were not walked, which missing output alone would not prove.
  const long reads = AccessorCalls().load();
  presence->PrintInventory();
  EXPECT_EQ(AccessorCalls().load(), reads);
  EXPECT_EQ(log.Take().find("PrintInventory()"), std::string::npos);
}

}  // namespace
