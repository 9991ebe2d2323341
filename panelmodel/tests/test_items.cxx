// Items of the panel model: participants on a key, key packing and copies,
// channel conference lists, port keys, list orderings and contact
// parameter texts.
#include <panelmodel/channelitem.h>
#include <panelmodel/contactitem.h>
#include <panelmodel/keyitem.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ParticipantStep {
  int type;
  uint64_t participantId;
  int status;
  int seq;
  int expectedCount;
  int participants;
  int pending;
};

}  // namespace

TEST(PanelModelItems, AddParticipantFollowsTheRecordsOfAScript)
{
  const uint64_t high = 1ull << 32;
  const ParticipantStep steps[] = {
      // type, id, status, seq, -> count, participants, pending
      {0, 5, CON_STATUS_IDLE, 2, 0, 0, 0},  // idle for an unknown contact leaves nothing
      {0, 5, CON_STATUS_TALK, 2, 1, 1, 0},  // added
      {0, 6, CON_STATUS_INVITING, 2, 2, 1, 1},  // pending
      {0, 6, CON_STATUS_INVITING, 2, 2, 1, 1},  // twice: still one pending entry
      {0, 7, CON_STATUS_INVITE_CANCELED, 2, 2, 1, 1},  // not pending: logged, unchanged
      {0, 6, CON_STATUS_INVITE_ACCEPTED, 2, 1, 1, 0},  // answered: leaves the pending list
      {0, 5 + high, CON_STATUS_MONITOR, 2, 1, 1, 0},  // high half ignored: same participant
      {0, 9, CON_STATUS_UNKNOWN, 2, 2, 2, 0},  // unknown status: inserted with it
      {1, 10, CON_STATUS_TALK, 1, 3, 3, 0},  // seq 1 of another type: no restart
      {0, 8, CON_STATUS_INVITING, 0, 4, 3, 1},
      {0, 11, CON_STATUS_MONITOR, 1, 2, 1, 1},  // seq 1, type 0: list restarts, pending kept
      {0, 11, static_cast<int>(99), 2, 2, 1, 1},  // out of range: status kept
      {0, 11, CON_STATUS_IDLE, 2, 1, 0, 1},  // idle removes
  };
  CKeyItem key(uint64_t{42});
  int line = 0;
  for (const auto& s : steps) {
    ++line;
    const int count = key.AddParticipant(static_cast<ConfParticipantType>(s.type), s.participantId,
                                         static_cast<ConferenceStatus>(s.status), "p", s.seq, 3);
    EXPECT_EQ(count, s.expectedCount) << "step " << line;
    EXPECT_EQ(key.GetParticipants()->GetSize(), s.participants) << "step " << line;
    EXPECT_EQ(key.GetParticipantsPending()->GetSize(), s.pending) << "step " << line;
  }
  EXPECT_EQ(key.GetStatusOfParticipant(8), CON_STATUS_INVITING);
  EXPECT_EQ(key.GetStatusOfParticipant(5), CON_STATUS_IDLE);
}

TEST(PanelModelItems, StatusOfParticipantPrefersMembersThenPendingThenIdle)
{
  CKeyItem key(uint64_t{1});
  key.AddParticipant(CONF_PARTICIPANT_LIST, 3, CON_STATUS_TALKLISTEN, "a", 2, 2);
  key.AddParticipant(CONF_PARTICIPANT_LIST, 3, CON_STATUS_INVITING, "a", 2, 2);
  key.AddParticipant(CONF_PARTICIPANT_LIST, 4, CON_STATUS_INVITING, "b", 2, 2);
  EXPECT_EQ(key.GetStatusOfParticipant(3), CON_STATUS_TALKLISTEN);
  EXPECT_EQ(key.GetStatusOfParticipant(4), CON_STATUS_INVITING);
  EXPECT_EQ(key.GetStatusOfParticipant(5), CON_STATUS_IDLE);
}

TEST(PanelModelItems, SetValueZeroEmptiesBothListsOthersKeepThem)
{
  CKeyItem key(uint64_t{1});
  key.AddParticipant(CONF_PARTICIPANT_LIST, 3, CON_STATUS_TALK, "a", 2, 2);
  key.AddParticipant(CONF_PARTICIPANT_LIST, 4, CON_STATUS_INVITING, "b", 2, 2);
  key.SetValue(2);
  EXPECT_EQ(key.GetParticipants()->GetSize(), 1);
  EXPECT_EQ(key.GetParticipantsPending()->GetSize(), 1);
  key.SetValue(0);
  EXPECT_EQ(key.GetValue(), 0);
  EXPECT_EQ(key.GetParticipants()->GetSize(), 0);
  EXPECT_EQ(key.GetParticipantsPending()->GetSize(), 0);
}

TEST(PanelModelItems, KeyPackingCopiesAndConferenceIds)
{
  CKeyItem numbered(7, 2, 3, 200);
  EXPECT_EQ(numbered.GetId(), 7u);
  EXPECT_EQ(numbered.GetShortKey(), -56);
  EXPECT_EQ(numbered.GetPage(), 3);
  EXPECT_EQ(numbered.GetRegion(), 2);
  EXPECT_EQ(static_cast<uint32_t>(numbered.GetFullKey()), (2u << 24) | (3u << 16) | 200u);

  CKeyItem packed(9, static_cast<int>((1u << 24) | (0xABu << 8) | 5u));
  EXPECT_EQ(packed.GetShortKey(), 5);
  EXPECT_EQ(packed.GetRegion(), 1);
  EXPECT_EQ((static_cast<uint32_t>(packed.GetFullKey()) >> 8) & 0xFF, 0xABu);

  const uint64_t confId = (7ull << 32) | 110;
  CKeyItem conf(confId);
  EXPECT_EQ(conf.GetConferenceId(), confId);
  EXPECT_EQ(conf.GetId(), 110u);
  conf.SetText("news");
  conf.SetShortLabel("nw");
  conf.SetPermissions(static_cast<FCGlobals::permission_t>(2));
  conf.SetValue(3);
  conf.SetVolume(40);
  conf.Flash(1);
  conf.SetIFB(1);
  conf.AddParticipant(CONF_PARTICIPANT_LIST, 4, CON_STATUS_TALK, "x", 2, 2);

  CKeyItem copy(conf);
  EXPECT_EQ(copy.GetConferenceId(), confId);
  EXPECT_EQ(copy.GetText(), PString("news"));
  EXPECT_EQ(copy.GetShortLabel(), PString("nw"));
  EXPECT_EQ(copy.GetValue(), 3);
  EXPECT_EQ(copy.GetVolume(), 40);
  EXPECT_EQ(copy.IsFlashing(), 1);
  EXPECT_EQ(copy.IsIFB(), 1);
  EXPECT_EQ(copy.GetParticipants()->GetSize(), 0);  // own, empty lists

  CKeyItem assigned(uint64_t{5});
  assigned.AddParticipant(CONF_PARTICIPANT_LIST, 8, CON_STATUS_TALK, "y", 2, 2);
  assigned = conf;
  EXPECT_EQ(assigned.GetConferenceId(), confId);
  EXPECT_EQ(assigned.GetParticipants()->GetSize(), 0);
  EXPECT_NE(assigned.GetParticipants(), conf.GetParticipants());
  EXPECT_EQ(conf.GetParticipants()->GetSize(), 1);
}

TEST(PanelModelItems, ChannelConferenceListKeepsFirstEntryAndOrdersByUnsignedId)
{
  CChannelItem channel;
  EXPECT_EQ(channel.GetStatus(), 1);
  EXPECT_EQ(channel.GetMasterId(), 0u);
  EXPECT_EQ(channel.GetInputPortSelected(), -1);
  EXPECT_EQ(channel.GetOutputPortSelected(), -1);

  const auto perm = [](int p) { return static_cast<FCGlobals::permission_t>(p); };
  channel.UpdateChannelConference(1, 4294967296ull, "big", perm(1));
  channel.UpdateChannelConference(1, 4294967295ull, "small", perm(2));
  channel.UpdateChannelConference(1, 4294967295ull, "again", perm(3));  // kept: the first one
  channel.UpdateChannelConference(0, 77, "none", perm(1));  // not there: nothing
  ASSERT_EQ(channel.GetConferenceListSize(), 2);
  CChannelConference first = channel.GetFirstConference();
  EXPECT_EQ(first.m_confId, 4294967295ull);
  EXPECT_EQ(first.m_name, PString("small"));
  EXPECT_EQ(static_cast<int>(first.m_permission), 2);
  EXPECT_EQ(channel.GetNextConference().m_confId, 4294967296ull);
  EXPECT_TRUE(channel.GetNextConference().m_name.IsEmpty());  // past the end

  CChannelItem copy(channel);  // own list with the same entries
  channel.UpdateChannelConference(0, 4294967296ull, "", perm(0));
  EXPECT_EQ(channel.GetConferenceListSize(), 1);
  EXPECT_EQ(copy.GetConferenceListSize(), 2);
}

TEST(PanelModelItems, PortKeysPackDirectionAndSignedIndex)
{
  const uint32_t key = CPortConfigurationItem::MakePortKey(1, 3);
  EXPECT_EQ(key, 65539u);
  CPortConfigurationItem port(key, 12, "login", "pw", 1, PORT_STATUS_CONNECTED);
  EXPECT_EQ(port.GetPortIdx(), 3);
  EXPECT_EQ(port.GetDirection(), 1);
  EXPECT_EQ(port.GetId(), 65539u);
  CPortConfigurationItem wide(CPortConfigurationItem::MakePortKey(2, 200), 0, "", "", 0, PORT_STATUS_NOT_CONNECTED);
  EXPECT_EQ(wide.GetPortIdx(), -56);
  EXPECT_EQ(wide.GetDirection(), 2);
  CPortConfigurationItem empty;
  EXPECT_EQ(empty.GetChannelId(), 0u);
  EXPECT_TRUE(empty.GetLoginName().IsEmpty());
}

TEST(PanelModelItems, ChannelOrderingKeepsTwoChannelsWithOneDisplayName)
{
  CChannelItem a(1, PString("Studio"), 0, 1, PString(), CHANNEL_TYPE_AVAILABLE);
  CChannelItem b(2, PString("Studio"), 0, 1, PString(), CHANNEL_TYPE_AVAILABLE);
  CChannelItem c(3, PString("Booth"), 0, 1, PString(), CHANNEL_TYPE_AVAILABLE);
  EXPECT_EQ(CompareItemNames(static_cast<FCItem*>(&a), static_cast<FCItem*>(&b), nullptr), 0);
  EXPECT_LT(CompareChannelItems(static_cast<FCItem*>(&a), static_cast<FCItem*>(&b), nullptr), 0);
  EXPECT_GT(CompareChannelItems(static_cast<FCItem*>(&a), static_cast<FCItem*>(&c), nullptr), 0);

  CKeyItem k1(uint64_t{0xFFFFFFFFull});
  CChannelConference k2(0x100000000ull, "", static_cast<FCGlobals::permission_t>(0));
  EXPECT_LT(CompareConferenceIds(static_cast<FCItem*>(&k1), static_cast<FCItem*>(&k2), nullptr), 0);
  EXPECT_GT(CompareConferenceIds(static_cast<FCItem*>(&k2), static_cast<FCItem*>(&k1), nullptr), 0);
}

namespace {

struct ParamCase {
  const char* text;
  const char* userName;
  const char* displayName;
  const char* shortName;
  int type;
  int mode;
  int talking;
  int ifbMode;
  int echo;
};

}  // namespace

TEST(PanelModelItems, ContactParameterTexts)
{
  const ParamCase cases[] = {
      {"", "Unknown", "UnknownDN", "", 0, 0, 0, 0, 0},
      {"uname=ann;dname=Ann B;keyname=AB;type=interface;mode=1;talking=1;ifbMode=1;echo=1", "ann", "Ann B", "AB", 1, 1,
       1, 1, 1},
      {"type=user;mode=12abc;talking=x", "Unknown", "UnknownDN", "", 0, 12, 0, 0, 0},
      {"uname=a;uname=b", "b", "UnknownDN", "", 0, 0, 0, 0, 0},  // last wins
      {"dname=x=y;bogus;=v;UNAME=no", "Unknown", "x=y", "", 0, 0, 0, 0, 0},  // first '=' splits, exact keys
      {"mode=99999999999999999999", "Unknown", "UnknownDN", "", 0, 2147483647, 0, 0, 0},
      {"mode=-3;;", "Unknown", "UnknownDN", "", 0, -3, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const ContactParams p = ParseContactParams(c.text);
    EXPECT_EQ(p.userName, PString(c.userName)) << c.text;
    EXPECT_EQ(p.displayName, PString(c.displayName)) << c.text;
    EXPECT_EQ(p.shortDisplayName, PString(c.shortName)) << c.text;
    EXPECT_EQ(static_cast<int>(p.type), c.type) << c.text;
    EXPECT_EQ(p.icMode, c.mode) << c.text;
    EXPECT_EQ(p.talking, c.talking) << c.text;
    EXPECT_EQ(p.ifbMode, c.ifbMode) << c.text;
    EXPECT_EQ(p.echo, c.echo) << c.text;
  }
}

TEST(PanelModelItems, ContactConstructorsAndCopies)
{
  CContactItem a(3, 4, "u", "d", "s", 1, CONTACT_TYPE_INTERFACE, "x=1");
  EXPECT_EQ(a.GetConnectionStatus(), 0);
  EXPECT_EQ(a.GetContactICMode(), 0);
  EXPECT_EQ(a.GetContactIFBMode(), 0);
  EXPECT_EQ(a.IsEchoEnabled(), 0);
  EXPECT_EQ(a.GetContactAddress(), 0u);
  EXPECT_EQ(a.GetPreviousConnectionStatus(), 0);
  a.SetUserName("zed");
  EXPECT_EQ(a.GetUserNameA(), a.GetUserName2());
  EXPECT_EQ(a.GetUserName2(), PString("zed"));

  CContactItem b(5, 0xABCDEF0123ull, 6, "u", "d", "s", 4, 1, 1, 1, 1, CONTACT_TYPE_USER, "p");
  b.SetEchoEnabled(1);
  CContactItem c(b);
  EXPECT_EQ(c.GetContactID(), 5u);
  EXPECT_EQ(c.GetContactAddress(), 0xABCDEF0123ull);
  EXPECT_EQ(c.GetGroupID(), 6u);
  EXPECT_EQ(c.GetConnectionStatus(), 4);
  EXPECT_EQ(c.GetPreviousConnectionStatus(), 1);
  EXPECT_EQ(c.GetContactICMode(), 1);
  EXPECT_EQ(c.GetContactIFBMode(), 1);
  EXPECT_EQ(c.IsTalking(), 1);
  EXPECT_EQ(c.IsEchoEnabled(), 1);
  EXPECT_EQ(c.GetExtraParam(), PString("p"));
  EXPECT_EQ(c.GetShortDisplayName(), PString("s"));
}
