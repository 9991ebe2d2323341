// The presence items on their own: class information and ordering, the
// hooks of status, call, volume and IFB changes (equal values call none),
// mute and unmute, null arguments, and destroying a server or a group that
// still has relations.
#include "presenceTestDoubles.h"

#include <memory>

using namespace presencetest;

namespace {

using PresenceItems = PresenceFixture;

// One item of each class, none registered.
struct OneOfEach {
  // The order of the members matters: the links take the addresses of the participant and the
  // conference, so those come first, and as members are destroyed in reverse the links go before
  // the items they point to.
  TestParticipant participant{1, IVPAddress(5), nullptr, 4};
  TestConference conference{2, "c"};
  TestParticipantConfLink link{&participant, &conference};
  // Both ends are the same conference, which is enough for tests of class names and comparison.
  TestConfConfLink confLink{&conference, &conference};
  TestServer server{IVPAddress(0x10000)};
  TestServerGroup group{3};
};

TEST_F(PresenceItems, ClassInformationNamesEachLevel)
{
  OneOfEach items;
  // The names bind by position and by reference, so they have to follow the order of the members
  // in OneOfEach.
  auto& [participant, conference, link, confLink, server, group] = items;
  struct Row {
    // Held as the root class, so the calls below go through virtual dispatch and must still find
    // the most derived class.
    const PObject* item;
    const char* own;
    const char* base;
  } rows[] = {
      {&participant, "TestParticipant", "CIvpParticipant"},
      {&conference, "TestConference", "CIvpConference"},
      {&link, "TestParticipantConfLink", "CIvpParticipantConfLink"},
      {&confLink, "TestConfConfLink", "CIvpConfConfLink"},
      {&server, "TestServer", "CIvpServer"},
      {&group, "TestServerGroup", "CIvpServerGroup"},
      {presence, "TestPresence", "CIVPPresence"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.own);
    // The argument counts levels upwards: 0 is the class itself, 1 its base and 2 the root.
    EXPECT_STREQ(row.item->GetClass(0), row.own);
    EXPECT_STREQ(row.item->GetClass(1), row.base);
    EXPECT_STREQ(row.item->GetClass(2), "PObject");
    EXPECT_EQ(row.item->CompareObjectMemoryDirect(*row.item), PObject::EqualTo);
  }
  const CIVPPresence::GarbageCollector* collector = presence->Collector();
  ASSERT_NE(collector, nullptr);
  // The nested class reports its plain name, without that of the registry around it.
  EXPECT_STREQ(collector->GetClass(0), "GarbageCollector");
  EXPECT_STREQ(collector->GetClass(1), "FCAction");
  EXPECT_STREQ(collector->GetClass(2), "PObject");
  EXPECT_TRUE(collector->IsDescendant("FCAction"));
}

TEST_F(PresenceItems, OrderingIsUnsignedAndByKey)
{
  // The top bit is set, so a signed comparison would take this value as negative and sort it
  // before the small keys.
  const uint64_t high = 0xffff000000000000ull;
  // Ids and addresses run against each other: low has id 9 at address 1, top has id 1 at the high
  // address. Sorting by id would turn the first row around. The conference names b and a do the
  // same for the second row.
  TestParticipant low(9, IVPAddress(1), nullptr, 4), top(1, IVPAddress(high), nullptr, 4);
  TestConference c1(1, "b"), c2(2, "a"), cTop(high, "");
  // Within conference 1 the link of top comes first, since its participant id 1 is below 9,
  // although its address is the higher one. Links therefore sort their participants differently
  // from the participants themselves.
  TestParticipantConfLink l11(&low, &c1), l21(&top, &c1), l12(&low, &c2);
  // As pairs these are (1, 2), (2, 1) and (1, 1). A decides first, and B only when A is equal, as
  // between aa and ab.
  TestConfConfLink ab(&c1, &c2), ba(&c2, &c1), aa(&c1, &c1);
  TestServer s1{IVPAddress(0x10000)}, s2{IVPAddress(high)};
  TestServerGroup g1(1), gTop(high);
  struct Row {
    const char* what;
    const PObject& a;
    const PObject& b;
  } rows[] = {
      {"participants by address, not id", low, top},
      {"conferences by id, not name", c1, c2},
      {"conference id above 2^63", c2, cTop},
      {"links by conference first", l21, l12},
      {"links by participant id second", l21, l11},
      {"conference links (A, B) before (B, A)", ab, ba},
      {"conference links by B second", aa, ab},
      {"servers by address", s1, s2},
      {"groups by id", g1, gTop},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row names the smaller item first. Asking both ways and with itself catches a comparison
    // that gives the same answer whatever the order.
    EXPECT_EQ(row.a.Compare(row.b), PObject::LessThan);
    EXPECT_EQ(row.b.Compare(row.a), PObject::GreaterThan);
    EXPECT_EQ(row.a.Compare(row.a), PObject::EqualTo);
  }
  EXPECT_NE(ab.Compare(ba), PObject::EqualTo);
}

TEST_F(PresenceItems, CompareWithAnotherClassAssertsWithoutReadingIt)
{
  OneOfEach one;
  // The loops try each ordered pair of different items, 30 in all, so each class is on the left
  // against the five others.
  const PObject* items[] = {&one.participant, &one.conference, &one.link, &one.confLink, &one.server, &one.group};
  for (const PObject* a : items) {
    for (const PObject* b : items) {
      if (a == b)
        continue;
      SCOPED_TRACE(std::string(a->GetClass()) + " with " + b->GetClass());
      const unsigned asserted = PAssertFailureCount();
      // The accessor count is read before the comparison and must not move, which shows that the
      // class is checked before a key of the other item is read.
      const long reads = AccessorCalls().load();
      // The answer is GreaterThan in both directions, so a comparison across classes is no usable
      // order.
      EXPECT_EQ(a->Compare(*b), PObject::GreaterThan);
      EXPECT_EQ(PAssertFailureCount(), asserted + 1);
      EXPECT_EQ(AccessorCalls().load(), reads);
    }
  }
}

TEST_F(PresenceItems, EqualValuesCallNoHook)
{
  // A new participant starts with status 2, which is why the first row below, setting 2, counts as
  // unchanged.
  CIvpParticipant* p = Login(1, 0x0001000100000001ull);
  ASSERT_TRUE(presence->ModifyConference(1, 10, 3));
  // Also creates conference 11, which has no members.
  ASSERT_TRUE(presence->LinkConferences(10, 11));
  CIvpParticipantConfLink* link = presence->GetParticipantConfLink(1, 10);
  CIvpConfConfLink* confLink = presence->GetConfConfLink(10, 11);
  ASSERT_NE(link, nullptr);
  ASSERT_NE(confLink, nullptr);
  // The log-in, the join and the link wrote entries of their own; without this they would end up
  // in the first row.
  Journaled();
  // The rows share the same three items and build on each other. The IFB level goes from 0 to 0
  // without a hook, to -7 with one, and to -7 again without; the call rows likewise need the state
  // left by the row before.
  struct Row {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> journal;
  } rows[] = {
      {"participant status unchanged", [&] { p->SetStatus(2); }, {}},
      {"participant status changed", [&] { p->SetStatus(10); }, {"P1.StatusChanged(10)"}},
      {"link status unchanged", [&] { link->SetStatus(3); }, {}},
      {"link status changed", [&] { link->SetStatus(11); }, {"L1:10.StatusChanged(11)"}},
      {"IFB level unchanged", [&] { confLink->SetIFBDimLevel(0); }, {}},
      {"IFB level changed", [&] { confLink->SetIFBDimLevel(-7); }, {"K10>11.IFBDimLevelChanged(-7)"}},
      {"IFB level again", [&] { confLink->SetIFBDimLevel(-7); }, {}},
      {"call stopped while clear", [&] { link->StopCall(); }, {}},
      {"call started", [&] { link->StartCall(); }, {"L1:10.CallChanged(1)"}},
      {"call started again", [&] { link->StartCall(); }, {}},
      {"call stopped", [&] { link->StopCall(); }, {"L1:10.CallChanged(0)"}},
      {"RMK", [&] { link->ReceiveRMK(); }, {"L1:10.RMK"}},
      {"volume set", [&] { link->SetVolume(500); }, {"L1:10.VolumeChanged(500)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.act();
    // Compares the whole journal, so an extra hook fails the row as surely as a missing one.
    EXPECT_EQ(Journaled(), row.journal);
  }
  // The hooks alone would not show that the values were stored, so the items are asked as well.
  EXPECT_EQ(p->GetStatus(), 10u);
  EXPECT_EQ(link->GetStatus(), 11u);
  EXPECT_EQ(confLink->GetIFBDimLevel(), -7);
}

TEST_F(PresenceItems, MuteKeepsTheStoredVolumeAndUnmuteRestoresIt)
{
  Login(1, 0x0001000100000001ull);
  ASSERT_TRUE(presence->ModifyConference(1, 10, 3));
  // Sets a volume that muting can be seen to keep, and differs from the 300 set later.
  presence->SetParticipantConfVolume(1, 10, 200);
  CIvpParticipantConfLink* link = presence->GetParticipantConfLink(1, 10);
  ASSERT_NE(link, nullptr);
  Journaled();

  presence->MuteParticipantConf(1, 10);
  // Muting hides the volume without overwriting it: the stored value stays 200, the effective one
  // is 0, and the hook is given the effective one.
  EXPECT_EQ(link->GetVolume(), 200);
  EXPECT_NE(link->IsMuted(), 0u);
  EXPECT_EQ(link->GetEffectiveVolume(), 0);
  EXPECT_EQ(Journaled(), std::vector<std::string>{"L1:10.VolumeChanged(0)"});

  // A volume change while muted is stored; the hooks still see silence.
  link->SetVolume(300);
  EXPECT_EQ(link->GetEffectiveVolume(), 0);
  EXPECT_EQ(Journaled(), std::vector<std::string>{"L1:10.VolumeChanged(0)"});

  presence->UnmuteParticipantConf(1, 10);
  EXPECT_EQ(link->IsMuted(), 0u);
  // Unmuting brings back the value stored last, 300, and not the 200 that applied when the link
  // was muted.
  EXPECT_EQ(link->GetEffectiveVolume(), 300);
  EXPECT_EQ(Journaled(), std::vector<std::string>{"L1:10.VolumeChanged(300)"});

  // Unknown links are ignored.
  presence->MuteParticipantConf(1, 99);
  // Here the participant is unknown, above it was the conference; either one missing means there
  // is no link to act on.
  presence->UnmuteParticipantConf(2, 10);
  presence->SetParticipantConfVolume(2, 10, 5);
  EXPECT_TRUE(Journaled().empty());
}

TEST_F(PresenceItems, NullArgumentsAreLoggedAndChangeNothing)
{
  LogCapture log(0xff);
  Login(1, 0x0001000100000001ull);
  // The log-in created this server under the participant's address with the low 16 bits cleared.
  // The cast to the test class gives access to its list of participants for the checks below.
  auto* server = static_cast<TestServer*>(presence->GetServerByAddress(IVPAddress(0x0001000100000000ull)));
  ASSERT_NE(server, nullptr);
  // No server ever joins this group, so its list has to stay empty through all rows.
  auto* group = static_cast<TestServerGroup*>(presence->AddServerGroup(4, "g"));
  ASSERT_NE(group, nullptr);
  ASSERT_TRUE(presence->ModifyConference(1, 10, 3));
  CIvpConference* conference = presence->GetConference(10);
  CIvpParticipant* participant = presence->GetParticipant(uint64_t{1});
  // With every level on, the setup has logged too, and rows without a text expect an empty log.
  log.Take();
  Journaled();
  struct Row {
    const char* what;
    std::function<void()> act;
    unsigned level;
    // A null text means that the call has to be silent; the level of such a row is not looked at.
    const char* text;
  } rows[] = {
      {"server adds null", [&] { server->AddParticipant(nullptr); }, 16, "AddParticipant( 0 )"},
      {"server removes null", [&] { server->RemoveParticipant(nullptr); }, 16, "RemoveParticipant( NULL )"},
      {"group adds null", [&] { group->AddServer(nullptr); }, 4, "AddServer(CIvpServer *) null pointer !!"},
      {"group removes null", [&] { group->RemoveServer(nullptr); }, 4, "RemoveServer(CIvpServer *) null pointer !!"},
      {"participant adds null link", [&] { participant->AddConference(nullptr); }, 0, nullptr},
      {"participant removes null link", [&] { participant->RemoveConference(nullptr); }, 0, nullptr},
      {"conference adds null link", [&] { conference->AddParticipant(nullptr); }, 0, nullptr},
      {"conference removes null link", [&] { conference->RemoveParticipant(nullptr); }, 0, nullptr},
      {"conference adds null conference link", [&] { conference->AddConference(nullptr); }, 0, nullptr},
      {"conference removes null conference link", [&] { conference->RemoveConference(nullptr); }, 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.act();
    // Taking the log empties it, so the text is kept for both the check and the failure message.
    const std::string text = log.Take();
    if (row.text != nullptr) {
      EXPECT_TRUE(LogCapture::HasLine(text, row.level, row.text)) << text;
    } else {
      EXPECT_EQ(text, "");
    }
    EXPECT_TRUE(Journaled().empty());
    // The relations made in the setup are counted after each row: one participant behind the
    // server, no server in the group and one member in the conference.
    EXPECT_EQ(server->Participants().GetSize(), 1);
    EXPECT_EQ(group->Servers().GetSize(), 0);
    EXPECT_EQ(conference->GetParticipantCount(), 1u);
    EXPECT_EQ(CheckInvariants(*presence), "");
  }
}

TEST_F(PresenceItems, DestroyingAServerDeletesItsParticipantsThenLeavesItsGroup)
{
  // A server the registry does not hold, carrying three registered participants.
  std::unique_ptr<CIvpServer> server(presence->NewServer(50, "10.1.1.1", IVPAddress(0x0005000100000000ull), "r"));
  // CreateParticipant is given the server directly, so the participants are registered although
  // their server is not. A log-in would look the router up in the registry instead.
  for (uint64_t id = 1; id <= 3; ++id)
    ASSERT_NE(presence->CreateParticipant(id, IVPAddress(0x0005000100000000ull + id), server.get()), nullptr);
  // Gives one of the three a link, so the deletion has to cascade one level further.
  ASSERT_TRUE(presence->ModifyConference(2, 10, 3));
  CIvpServerGroup* group = presence->AddServerGroup(4, "g");
  // The relation has two ends, the group's list and the server's pointer, and both are set by
  // hand, as the registry can't look up a server it doesn't hold.
  group->AddServer(server.get());
  server->SetServerGroup(group);
  Journaled();

  server.reset();
  const std::vector<std::string> journal = Journaled();
  // Each entry has to appear exactly once, so no participant is deleted twice on the way.
  for (const char* entry : {"P1.Deleted", "P2.Deleted", "P3.Deleted", "L2:10.Removal", "G4.ServerRemoved(partial)"})
    EXPECT_EQ(std::count(journal.begin(), journal.end(), entry), 1) << entry;
  // The group is left only after the participants are gone. Its hook runs while the server is
  // being destroyed, and the entry then reads partial where a complete server would show its id.
  EXPECT_LT(std::find(journal.begin(), journal.end(), "P3.Deleted"),
            std::find(journal.begin(), journal.end(), "G4.ServerRemoved(partial)"));
  // The participants leave the registry too, and conference 10 remains without members.
  EXPECT_EQ(presence->Participants().GetSize(), 0);
  EXPECT_EQ(presence->GetConference(10)->GetParticipantCount(), 0u);
  EXPECT_EQ(static_cast<TestServerGroup*>(group)->Servers().GetSize(), 0);
  EXPECT_EQ(CheckInvariants(*presence), "");
}

TEST_F(PresenceItems, DestroyingAGroupWithServersAlertsAndLeavesThemRegistered)
{
  LogCapture log(0xff);
  IVPAddress a(0x0001000100000000ull), b(0x0001000200000000ull);
  ASSERT_TRUE(presence->ServerOnline("10.0.0.1", &a, "a", 0));
  ASSERT_TRUE(presence->ServerOnline("10.0.0.2", &b, "b", 0));
  CIvpServer* sa = presence->GetServerByIP("10.0.0.1");
  CIvpServer* sb = presence->GetServerByIP("10.0.0.2");
  // Owned here and unknown to the registry, so its destructor runs directly, without
  // DeleteServerGroup releasing the servers first.
  std::unique_ptr<CIvpServerGroup> group(presence->NewServerGroup(9));
  // Both ends of the relation again: the destructor finds the servers through the list, and the
  // servers would keep a stale pointer if it were not cleared.
  for (CIvpServer* s : {sa, sb}) {
    group->AddServer(s);
    s->SetServerGroup(group.get());
  }
  log.Take();

  group.reset();
  EXPECT_TRUE(LogCapture::HasLine(
      log.Take(), 2, "~CIvpServerGroup() ALERT: Server Group destruction while Servers still registered!!!"));
  // The same objects are still registered: destroying a group never deletes its servers.
  EXPECT_EQ(presence->GetServerByIP("10.0.0.1"), sa);
  EXPECT_EQ(presence->GetServerByIP("10.0.0.2"), sb);
  // The destructor does more than raise the alert, it also clears the pointer in each server.
  EXPECT_EQ(sa->GetServerGroup(), nullptr);
  EXPECT_EQ(sb->GetServerGroup(), nullptr);
  EXPECT_EQ(CheckInvariants(*presence), "");
}

}  // namespace
