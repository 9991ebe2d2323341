// Contacts and groups, channels, ports and interfaces, and the matrix panel
// pushes.
#include "pm_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Checks the lists the model keeps of contacts, groups, channels and ports, along with the mute
// requests caused by matrix panel data. Each test pushes records as the server would, then
// compares the recorded requests and GUI callbacks and reads the stored data back through the
// model's queries. Several tests carry state from one push to the next, because the rules depend
// on the earlier status or on what is already listed. Clearing the logs between phases leaves that
// state alone.
const FCGlobals::permission_t kChannelNoAccess = static_cast<FCGlobals::permission_t>(0);
const FCGlobals::permission_t kChannelListenOnly = static_cast<FCGlobals::permission_t>(1);
const FCGlobals::permission_t kChannelTalkListen = static_cast<FCGlobals::permission_t>(2);

// Setup does not clear the logs, so a test that compares complete logs calls Reset() first.
class PanelModelLists : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(api.Create(0), 1); }
  // Empties both logs but leaves the model's lists untouched.
  void Reset()
  {
    api.Gui().Clear();
    api.ClearRequests();
  }
  TestUIApi api;
};

std::string Num(uint64_t n)
{
  return std::to_string(n);
}

}  // namespace

TEST_F(PanelModelLists, ContactGroupsAddRenameDeleteAndIgnoreMismatches)
{
  api.ReceiveContactGroup("t", MODIF_ADD, 1, "desk", 0, 0);
  api.ReceiveContactGroup("t", MODIF_ADD, 1, "other", 0, 0);  // listed: ignored
  api.ReceiveContactGroup("t", MODIF_MODIFY, 2, "none", 0, 0);  // unlisted: ignored
  api.ReceiveContactGroup("t", MODIF_ADD, 3, "crew", 0, 0);
  EXPECT_EQ(api.Gui().CountNamed("OnReceiveContactGroup"), 4u);  // every record reaches the GUI
  // Taken between the pushes so the rename and the delete can be checked against it: the copy
  // still has two groups, while a fresh one has one.
  ContactGroupList copy = api.GetContactGroupList();
  api.ReceiveContactGroup("t", MODIF_MODIFY, 1, "front", 0, 0);
  api.ReceiveContactGroup("t", MODIF_DELETE, 3, "crew", 0, 0);
  ASSERT_EQ(copy->GetSize(), 2);
  auto* first = dynamic_cast<CContactGroupItem*>(copy->Find(1));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetCGName(), PString("desk"));  // the copy keeps its own data
  ContactGroupList now = api.GetContactGroupList();
  ASSERT_EQ(now->GetSize(), 1);
  EXPECT_EQ(dynamic_cast<CContactGroupItem*>(now->Find(1))->GetCGName(), PString("front"));
}

TEST_F(PanelModelLists, ContactRecordsAndStatusPushes)
{
  Reset();
  // Offline contact with "talking": not talking; type interface; intercom mode 1.
  api.ReceiveContact("t", MODIF_ADD, 5, 1, 1, 0x55, "uname=ann;dname=Ann;type=interface;mode=1;talking=1", 3, 4);
  // The GUI gets the extra string as it was pushed, even though the model does not accept every
  // value in it. The modification kind prints as 0 and address 0x55 as 85.
  EXPECT_EQ(api.Gui().Calls(),
            (std::vector<std::string>{
                "OnReceiveContact(t,0,5,1,1,85,uname=ann;dname=Ann;type=interface;mode=1;talking=1,3,4)"}));
  // A copy by value, so it does not follow later pushes and has to be fetched again after each
  // one.
  CContactItem ann = api.GetContactData(5);
  EXPECT_EQ(static_cast<int>(ann.GetType()), 1);
  EXPECT_EQ(ann.GetContactICMode(), 1);
  // The record says talking=1, but that is not accepted with status 1. The same entry with status
  // 4 below gives 1.
  EXPECT_EQ(ann.IsTalking(), 0);
  EXPECT_EQ(ann.GetDisplayName(), PString("Ann"));
  EXPECT_EQ(ann.GetContactAddress(), 0x55u);

  // Kind 0 for a listed contact modifies it; a missing "dname" resets the name.
  api.ReceiveContact("t", MODIF_ADD, 5, 2, 4, 0x56, "uname=ann;talking=1;ifbMode=1;echo=1", 0, 0);
  ann = api.GetContactData(5);
  EXPECT_EQ(ann.GetDisplayName(), PString("UnknownDN"));
  EXPECT_EQ(ann.GetGroupID(), 2u);
  EXPECT_EQ(ann.IsTalking(), 1);
  EXPECT_EQ(ann.GetContactIFBMode(), 1);
  EXPECT_EQ(ann.IsEchoEnabled(), 0);  // the copy carries no echo flag
  // The record push took the status from 1 to 4 without keeping the old value. A status push does
  // keep it: further down, going to 5 leaves 4 as the previous status.
  EXPECT_EQ(ann.GetPreviousConnectionStatus(), 0);

  // A change for an unlisted contact is ignored but still reaches the GUI.
  Reset();
  api.ReceiveContact("t", MODIF_MODIFY, 6, 2, 4, 0x60, "uname=zed", 0, 0);
  EXPECT_EQ(api.IsInContactList(6), 0);
  EXPECT_EQ(api.Gui().CountNamed("OnReceiveContact"), 1u);

  // Status 5 (invisible) clears the IFB mode and talking.
  Reset();
  // The 1 after address 0x57 is reported to the GUI as 0 because the new status is 5; the last two
  // values pass through unchanged.
  api.ReceiveStatusUpdate("t", 5, 5, 0x57, 1, 1, 2);
  EXPECT_EQ(api.Gui().Calls(), (std::vector<std::string>{"OnReceiveStatusUpdate(t,5,5,87,0,1,2)"}));
  ann = api.GetContactData(5);
  EXPECT_EQ(ann.GetConnectionStatus(), 5);
  EXPECT_EQ(ann.GetPreviousConnectionStatus(), 4);
  EXPECT_EQ(ann.GetContactIFBMode(), 0);
  EXPECT_EQ(ann.IsTalking(), 0);

  // The IFB mode push reaches the GUI as a status update with the stored values.
  Reset();
  // The callback repeats the stored status 5 and address 87 but does not carry the new mode, which
  // has to be read with GetContactIFBMode.
  api.ReceiveContactIFBMode("t", 5, 1, 7, 8);
  EXPECT_EQ(api.Gui().Calls(), (std::vector<std::string>{"OnReceiveStatusUpdate(t,5,5,87,0,7,8)"}));
  EXPECT_EQ(api.GetContactIFBMode(5), 1);
  api.ReceiveContactICMode("t", 5, 0, 0, 0);
  EXPECT_EQ(api.GetContactICMode(5), 0);
  // An unlisted contact gives 0, the same as a listed one whose mode is 0. Only IsInContactList
  // tells the two apart.
  EXPECT_EQ(api.GetContactICMode(99), 0);
  EXPECT_EQ(api.GetContactConnectionStatus(99), 0);

  // Delete.
  api.ReceiveContact("t", MODIF_DELETE, 5, 2, 4, 0, "uname=ann", 0, 0);
  EXPECT_EQ(api.IsInContactList(5), 0);
}

TEST_F(PanelModelLists, ContactLookupsByAddressAndUnlistedData)
{
  api.ReceiveContact("t", MODIF_ADD, 9, 1, 4, 0x77, "uname=b", 0, 0);
  api.ReceiveContact("t", MODIF_ADD, 3, 1, 4, 0x77, "uname=a", 0, 0);
  // Both contacts share the address and 9 was added first, yet 3 is found. An address without a
  // contact gives 0.
  EXPECT_EQ(api.FindContactIdFromAddress(0x77), 3u);
  EXPECT_EQ(api.FindContactIdFromAddress(0x78), 0u);
  // An unlisted id gives a contact that carries that id and otherwise empty data.
  CContactItem none = api.GetContactData(42);
  EXPECT_EQ(none.GetContactID(), 42u);
  EXPECT_EQ(none.GetContactAddress(), 0u);
  EXPECT_TRUE(none.GetDisplayName().IsEmpty());
  EXPECT_TRUE(none.GetExtraParam().IsEmpty());
  // The list comes back locked and stays so until UnlockContactList, which must be called once the
  // list is no longer used.
  FCSearchList* list = api.GetContactListWithLock("test");
  EXPECT_EQ(list->GetSize(), 2);
  EXPECT_EQ(api.IsInContactList(9), 1);  // same thread: the lock admits its owner
  api.UnlockContactList("test");
}

TEST_F(PanelModelLists, AvailableChannelsAddUpdateRemoveAndTwoWithOneName)
{
  Reset();
  api.ReceiveAvailableChannel("t", 1, 10, "Studio", 0, 0, "", "", 0, 0);
  api.ReceiveAvailableChannel("t", 1, 11, "Studio", 4, 0, "", "", 0, 0);  // same display name: both kept
  api.ReceiveAvailableChannel("t", 1, 12, "Booth", 4, 0, "", "", 0, 0);
  // Sorted by display name, with the lower id first among equal names.
  EXPECT_EQ(api.ChannelNames(true), (std::vector<std::string>{"12:Booth", "10:Studio", "11:Studio"}));
  // A status of 0 is passed on as 0 while the channel is new; the rule that turns it into 1
  // applies only once it is listed.
  EXPECT_EQ(api.Gui().CallsNamed("OnReceiveAvailableChannel")[0], "OnReceiveAvailableChannel(t,1,10,Studio,0,,0,0)");
  EXPECT_EQ(api.RequestsNamed("OnGetChannelConferences").size(), 1u + 2u + 3u);  // after each push, every channel

  // Status 0 for a listed channel is stored and reported as 1; a rename keeps the order.
  Reset();
  api.ReceiveAvailableChannel("t", 1, 10, "Alpha", 0, 3, "Master", "x", 0, 0);
  EXPECT_EQ(api.Gui().CallsNamed("OnReceiveAvailableChannel"),
            std::vector<std::string>{"OnReceiveAvailableChannel(t,1,10,Alpha,1,x,0,0)"});
  EXPECT_EQ(api.ChannelNames(true), (std::vector<std::string>{"10:Alpha", "12:Booth", "11:Studio"}));
  // Indexes follow the sorted order, so the rename to "Alpha" moves channel 10 to the front; -1
  // means not listed.
  EXPECT_EQ(api.GetChannelIndex(10), 0);
  EXPECT_EQ(api.GetChannelIndex(11), 2);
  EXPECT_EQ(api.GetChannelIndex(99), -1);
  std::unique_ptr<CChannelItem> data(api.GetChannelAvailableData(10));
  EXPECT_EQ(data->GetStatus(), 1);
  EXPECT_EQ(data->GetMasterId(), 3u);
  EXPECT_EQ(data->GetMasterDName(), PString("Master"));
  // An unlisted channel gives a placeholder with the requested id, status 1 and type 102, not
  // null.
  data.reset(api.GetChannelAvailableData(99));
  EXPECT_EQ(data->GetChannelID(), 99u);
  EXPECT_EQ(data->GetStatus(), 1);
  EXPECT_EQ(static_cast<int>(data->GetType()), 102);

  EXPECT_EQ(api.GetAvailableChannelListSize(""), 3);
  // Valid indexes are 0 to 2 here, and an index past the end gives null. Walking past the end with
  // GetNextAvailableChannel gives a placeholder with id 0 instead, so the two need different end
  // checks.
  EXPECT_EQ(api.GetAvailableChannel("", 3), nullptr);
  data.reset(api.GetAvailableChannel("", 1));
  EXPECT_EQ(data->GetChannelID(), 12u);
  data.reset(api.GetFirstAvailableChannel(""));
  EXPECT_EQ(data->GetChannelID(), 10u);
  // The model keeps the position between calls. This call steps over 12 and the next one reaches
  // 11.
  data.reset(api.GetNextAvailableChannel(""));
  data.reset(api.GetNextAvailableChannel(""));
  EXPECT_EQ(data->GetChannelID(), 11u);
  data.reset(api.GetNextAvailableChannel(""));
  EXPECT_EQ(data->GetChannelID(), 0u);  // past the end
  EXPECT_EQ(data->GetStatus(), 1);

  // "remove": deleted, the panel program is asked to disconnect it, the GUI is not told.
  Reset();
  api.ReceiveAvailableChannel("t", 1, 11, "Studio", 4, 0, "", "remove", 0, 0);
  // The disconnect comes first because its result decides about the second request. The usual
  // refresh of channel conferences is not sent after a removal.
  EXPECT_EQ(
      api.Requests(),
      (std::vector<std::string>{"OnDisconnectChannelConnections(t,11)", "OnDeleteChannelFromConfiguration(t,11)"}));
  EXPECT_TRUE(api.Gui().Calls().empty());
  EXPECT_EQ(api.ChannelNames(true), (std::vector<std::string>{"10:Alpha", "12:Booth"}));
  api.disconnectResult = 1;  // something was disconnected: the configuration stays
  Reset();
  api.ReceiveAvailableChannel("t", 1, 12, "Booth", 4, 0, "", "remove", 0, 0);
  EXPECT_EQ(api.Requests(), (std::vector<std::string>{"OnDisconnectChannelConnections(t,12)"}));
  Reset();
  // Removing an unlisted channel must not ask for a disconnect.
  api.ReceiveAvailableChannel("t", 1, 77, "Nobody", 4, 0, "", "remove", 0, 0);
  EXPECT_TRUE(api.Requests().empty());
  EXPECT_TRUE(api.Gui().Calls().empty());
}

TEST_F(PanelModelLists, ChannelContactsAndIntercomRules)
{
  Reset();
  api.ReceiveChannelContact("t", 22014, 20, "Line", "L", kChannelTalkListen, 4, 0x20, 0, "", 1, 1, 0, 0);
  EXPECT_EQ(api.IsInChannelList(20), 0);  // only 22012 changes the list
  // The GUI is told even though the list is unchanged, and it gets 1 in place of the message
  // number 22014.
  EXPECT_EQ(api.Gui().Calls(), (std::vector<std::string>{"OnReceiveChannelContact(t,1,20,Line,L,2,4,32,0,,1,1,0,0)"}));

  api.ReceiveChannelContact("t", 22012, 20, "Line", "L", kChannelTalkListen, 4, 0x20, 0, "", 1, 1, 0, 0);
  api.ReceiveChannelContact("t", 22012, 21, "Line", "L2", kChannelTalkListen, 4, 0x21, 0, "", 1, 1, 0, 0);
  // Two channels may share a display name; id and key name keep them apart.
  EXPECT_EQ(api.ChannelNames(false), (std::vector<std::string>{"20:Line", "21:Line"}));
  EXPECT_EQ(api.IsInChannelList(21), 1);
  std::unique_ptr<CChannelItem> data(api.GetChannelContactData(21));
  EXPECT_EQ(data->GetKeyName(), PString("L2"));
  EXPECT_EQ(data->GetIVPAddress(), 0x21u);
  EXPECT_EQ(data->GetNbrInput(), 1);
  EXPECT_TRUE(data->GetLoginName().IsEmpty());
  data.reset(api.GetChannelContactData(99));
  EXPECT_EQ(data->GetChannelID(), 99u);

  // The user monitors the channel's talk conference; the channel goes from 4 to 1.
  const uint64_t talk = api.GetICTalkConfId(20);
  const uint64_t listen = api.GetICListenConfId(20);
  // Puts the user into both intercom conferences of the channel, so that there is something to
  // leave when its status drops.
  api.ReceiveConfUpdate4Drovet("t", talk, CON_STATUS_MONITOR);
  api.ReceiveConfUpdate4Drovet("t", listen, CON_STATUS_TALK);
  Reset();
  api.ReceiveChannelContact("t", 22012, 20, "Line", "L", kChannelTalkListen, 1, 0x20, 0, "", 1, 1, 0, 0);
  // The talk conference is left first, then the listen conference, both with the "srv" token.
  EXPECT_EQ(api.Requests(),
            (std::vector<std::string>{"OnSetConfUpdate(srv," + Num(talk) + ",0)",
                                      "OnSetConfUpdate(srv," + Num(listen) + ",0)"}));
  // From 1 nothing is left (the rule needs a previous status of 4).
  Reset();
  // The stored status is 1 since the push before. Permission 0 takes the channel off the list, but
  // no conference is left.
  api.ReceiveChannelContact("t", 22012, 20, "Line", "L", kChannelNoAccess, 1, 0x20, 0, "", 1, 1, 0, 0);
  EXPECT_TRUE(api.Requests().empty());
  EXPECT_EQ(api.IsInChannelList(20), 0);
  // Listen-only from 4: only the listen conference is left.
  api.ReceiveChannelContact("t", 22012, 21, "Line", "L2", kChannelListenOnly, 4, 0x21, 0, "", 1, 1, 0, 0);
  api.ReceiveConfUpdate4Drovet("t", api.GetICTalkConfId(21), CON_STATUS_MONITOR);
  api.ReceiveConfUpdate4Drovet("t", api.GetICListenConfId(21), CON_STATUS_TALK);
  Reset();
  // Repeats the same record now that the user is in both conferences. The stored status is 4 and
  // the permission is listen-only, so the listen conference, where the user talks, is left and the
  // talk conference, which he only monitors, is kept.
  api.ReceiveChannelContact("t", 22012, 21, "Line", "L2", kChannelListenOnly, 4, 0x21, 0, "", 1, 1, 0, 0);
  EXPECT_EQ(api.Requests(),
            (std::vector<std::string>{"OnSetConfUpdate(srv," + Num(api.GetICListenConfId(21)) + ",0)"}));
}

TEST_F(PanelModelLists, ChannelStatusUpdatesLeaveIntercomConferences)
{
  // The id is listed both as a contact and as an available channel, since the test later reads the
  // stored master from the available one.
  api.ReceiveChannelContact("t", 22012, 30, "Mic", "M", kChannelTalkListen, 4, 0x30, 0, "", 1, 1, 0, 0);
  api.ReceiveAvailableChannel("t", 1, 30, "Mic", 4, 0, "", "", 0, 0);
  const uint64_t talk = api.GetICTalkConfId(30);
  const uint64_t listen = api.GetICListenConfId(30);
  struct Case {
    int status;
    int inputs;
    int outputs;
    std::vector<std::string> requests;
  };
  // Status 5 or 1 leaves both conferences whatever the port counts. With status 4, no inputs
  // leaves the talk conference and no outputs the listen conference. The second row runs with a
  // previous status of 5, so this rule, unlike that for contact records, does not need a previous
  // 4.
  const Case cases[] = {
      {5, 1, 1, {"OnSetConfUpdate(u," + Num(talk) + ",0)", "OnSetConfUpdate(u," + Num(listen) + ",0)"}},
      {1, 2, 2, {"OnSetConfUpdate(u," + Num(talk) + ",0)", "OnSetConfUpdate(u," + Num(listen) + ",0)"}},
      {4, 0, 1, {"OnSetConfUpdate(u," + Num(talk) + ",0)"}},
      {4, 1, 0, {"OnSetConfUpdate(u," + Num(listen) + ",0)"}},
      {4, 1, 1, {}},
  };
  for (const Case& c : cases) {
    Reset();
    // Requests carry the token of the push, "u", and are made although the user never joined these
    // conferences in the test.
    api.ReceiveChannelStatusUpdate("u", 30, c.status, 0x31, 7, "Boss", c.inputs, c.outputs, 0, 0);
    EXPECT_EQ(api.Requests(), c.requests) << c.status << "/" << c.inputs << "/" << c.outputs;
    EXPECT_EQ(api.Gui().Calls(),
              (std::vector<std::string>{"OnReceiveChannelStatusUpdate(u,30," + std::to_string(c.status) + ",49,0,0)"}));
  }
  // The master is stored with the channel but is not part of the GUI callback checked above.
  std::unique_ptr<CChannelItem> data(api.GetChannelAvailableData(30));
  EXPECT_EQ(data->GetMasterId(), 7u);
  EXPECT_EQ(data->GetMasterDName(), PString("Boss"));
}

TEST_F(PanelModelLists, PortConfigurationsAndPortStatus)
{
  api.ReceiveAvailableChannel("t", 1, 40, "Port", 4, 0, "", "", 0, 0);
  Reset();
  // The 2 and 3 are the direction and the port number. Direction 2 sets the channel's selected
  // output port to 3 and leaves the input at -1, meaning none.
  api.ReceiveChannelConfiguration("t", 5, 40, "login", "secret", "Port", "", 2, 3, 1, 0, 0);
  std::unique_ptr<CChannelItem> data(api.GetAvailableChannel("", 0));
  EXPECT_EQ(data->GetOutputPortSelected(), 3);
  EXPECT_EQ(data->GetInputPortSelected(), -1);
  std::unique_ptr<CPortConfigurationItem> port(api.GetPortConfigurationData("", 2, 3));
  EXPECT_EQ(port->GetChannelId(), 40u);
  EXPECT_EQ(port->GetLoginName(), PString("login"));
  EXPECT_EQ(port->IsAutoConnect(), 1);
  // Same port number in the other direction: not configured, so a placeholder with channel id
  // 0xFFFFFFFF and an empty login name comes back.
  port.reset(api.GetPortConfigurationData("", 1, 3));
  EXPECT_EQ(port->GetChannelId(), 0xFFFFFFFFu);
  EXPECT_TRUE(port->GetLoginName().IsEmpty());

  struct Case {
    ICPort_Status status;
    int force;
    bool told;
  };
  // The rows share one model and their order matters: the port starts as not connected, so the
  // first row changes nothing, the second is told only because it is forced, and the third is a
  // real change.
  const Case cases[] = {
      {PORT_STATUS_NOT_CONNECTED, 0, false},  // unchanged
      {PORT_STATUS_NOT_CONNECTED, 1, true},  // forced
      {PORT_STATUS_CONNECTED, 0, true},  // changed
  };
  for (const Case& c : cases) {
    Reset();
    api.UpdatePortFromChannelStatus(40, 2, c.status, c.force);
    EXPECT_EQ(api.Gui().CountNamed("OnSetPortStatus"), c.told ? 1u : 0u);
  }
  EXPECT_EQ(api.GetPortStatus(0, 2, 3), PORT_STATUS_CONNECTED);
  // Returns 0 for a port that is not configured and 1 when the status was stored.
  EXPECT_EQ(api.SetPortStatus(1, 9, PORT_STATUS_CONNECTED, 40), 0);
  // Also hands the port over to channel 41, which the deletion further down depends on.
  EXPECT_EQ(api.SetPortStatus(2, 3, PORT_STATUS_CONNECTING, 41), 1);
  EXPECT_EQ(api.GetPortStatus(0, 2, 3), PORT_STATUS_CONNECTING);

  Reset();
  // The port number comes first here and the direction second, the reverse of the order in
  // ReceiveChannelConfiguration.
  api.ReceiveChannelConfigurationDeleted("t", 3, 2);
  data.reset(api.GetAvailableChannel("", 0));
  EXPECT_EQ(data->GetOutputPortSelected(), 3);  // the port now names channel 41, not 40
  // Assigns the port to channel 40 again, so this time the deletion finds the matching channel and
  // resets its output port to -1.
  api.ReceiveChannelConfiguration("t", 5, 40, "login", "secret", "Port", "", 2, 3, 1, 0, 0);
  api.ReceiveChannelConfigurationDeleted("t", 3, 2);
  data.reset(api.GetAvailableChannel("", 0));
  EXPECT_EQ(data->GetOutputPortSelected(), -1);
  EXPECT_EQ(api.Gui().CountNamed("OnReceiveChannelConfigurationDeleted"), 2u);
  api.ReceiveChannelConfigurationDeleted("t", 3, 2);  // not listed: the GUI is still told
  EXPECT_EQ(api.Gui().CountNamed("OnReceiveChannelConfigurationDeleted"), 3u);
}

TEST_F(PanelModelLists, ChannelConferencesAreJoinedWithBytePermissions)
{
  api.ReceiveAvailableChannel("t", 1, 50, "Feed", 4, 0, "", "", 0, 0);
  api.ReceiveChannelConference("t", 1, 50, 900, "a", static_cast<FCGlobals::permission_t>(50), 0, 0);
  api.ReceiveChannelConference("t", 1, 50, 800, "b", kChannelListenOnly, 0, 0);
  api.ReceiveChannelConference("t", 1, 51, 700, "c", kChannelListenOnly, 0, 0);  // unknown channel: GUI not told
  EXPECT_EQ(api.Gui().CountNamed("OnReceiveChannelConference"), 2u);
  Reset();
  api.JoinChannelConferences(50);
  // Joins go in ascending conference id, 800 before 900. The stored permission 50 is sent as 0,
  // while listen-only is sent as 1.
  EXPECT_EQ(
      api.Requests(),
      (std::vector<std::string>{"OnUpdateTrunkhostConference(50,800,1)", "OnUpdateTrunkhostConference(50,900,0)"}));
  // The leading 0 takes conference 900 off the channel, so the next join covers 800 alone.
  api.ReceiveChannelConference("t", 0, 50, 900, "a", kChannelNoAccess, 0, 0);
  Reset();
  api.JoinChannelConferences(50);
  EXPECT_EQ(api.Requests(), (std::vector<std::string>{"OnUpdateTrunkhostConference(50,800,1)"}));

  Reset();
  api.ReceiveEnableInterface(0);
  // Disabling the interface empties the channel contacts, the available channels and the port
  // configurations, which are lists 4, 5 and 6 of ListSize().
  EXPECT_EQ(api.ListSize(4) + api.ListSize(5) + api.ListSize(6), 0);
  EXPECT_EQ(api.Gui().Calls(), (std::vector<std::string>{"OnReceiveEnableInterface(0)"}));
}

TEST_F(PanelModelLists, MatrixMuteBytes)
{
  struct Case {
    unsigned char region;
    unsigned char fourth;
    unsigned char fifth;
    unsigned char value;
    const char* mute;  // expected request, or "" for none
  };
  // A request needs region 0 and fifth byte 0; value 204 then lifts the mute, 0 sets it and 7 does
  // nothing. The fourth byte has no influence, as the row with 9 shows.
  const Case cases[] = {
      {0, 0, 0, 204, "OnForceMute(mtx,0)"},
      {0, 9, 0, 204, "OnForceMute(mtx,0)"},
      {0, 0, 0, 0, "OnForceMute(mtx,1)"},
      {0, 0, 0, 7, ""},
      {1, 0, 0, 0, ""},
      {0, 0, 1, 0, ""},
  };
  for (const Case& c : cases) {
    Reset();
    api.QntHandleIndicationData(28, 255, c.region, c.fourth, c.fifth, c.value);
    // An empty expected string stands for no request at all, so it becomes an empty vector rather
    // than one holding an empty line.
    EXPECT_EQ(api.Requests(), c.mute[0] ? std::vector<std::string>{c.mute} : std::vector<std::string>{});
    EXPECT_EQ(api.Gui().CountNamed("OnQntHandleIndicationData"), 1u);
  }
  // The two arrays differ only in their third byte, which decides the result: 0 mutes and 1 lifts
  // the mute.
  unsigned char closed[] = {0, 0, 0};
  unsigned char open[] = {0, 0, 1};
  struct PotCase {
    unsigned char first, second, fourth;
    unsigned char* data;
    const char* mute;
  };
  // A request needs first byte 0, fourth byte 6 and a data pointer. A null pointer is accepted and
  // ignored.
  const PotCase pots[] = {
      {0, 2, 6, closed, "OnForceMute(mtx,1)"},
      {0, 2, 6, open, "OnForceMute(mtx,0)"},
      {0, 2, 6, nullptr, ""},
      {0, 2, 5, open, ""},
      {1, 2, 6, open, ""},
  };
  for (const PotCase& p : pots) {
    Reset();
    api.QntHandleMultiPotPos(p.first, p.second, 99, p.fourth, p.data);
    EXPECT_EQ(api.Requests(), p.mute[0] ? std::vector<std::string>{p.mute} : std::vector<std::string>{});
    // Potentiometer data is not passed on to the GUI, unlike the indication data above.
    EXPECT_TRUE(api.Gui().Calls().empty());
  }
  Reset();
  // Has no terminating zero, so the length 3 must be passed along. The middle character, U+00E9,
  // appears in the recorded call as its two UTF-8 bytes, C3 A9.
  const char16_t wide[] = {u'K', u'\u00e9', u'y'};
  api.QntHandleTextDataUnicode(3, PString("Key"));
  api.QntHandleTextDataUnicode(4, wide, 3);
  api.UnlatchQntButtons();
  api.ReceiveQntListener(2);
  EXPECT_EQ(api.Gui().Calls(),
            (std::vector<std::string>{"OnQntHandleTextDataUnicode(3,Key)", "OnQntHandleTextDataUnicode(4,K\xc3\xa9y,3)",
                                      "OnUnlatchQntButtons()", "OnReceiveQntListener(2)"}));
}
