// Every request the trunk host sends, as the frame handed to the data
// connection: addresses, header and body; and the requests that are
// refused (a value that would add a key, an invitation kind without a
// command, a password text too long for its length byte, a frame the data
// connection refuses), each logged with nothing sent.
#include "recordingXamb.h"

#include <trunkhost/xamb/xambDataConnection.h>

#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using xambtest::Put32;
using xambtest::Put64;

using Connection = trunkhost::CXambDataConnection;

constexpr uint64_t kRequestsServer = 0x7FFFFFFF00000000ull;
constexpr uint64_t kConferenceService = 0x7FFFFFFFFFFF0000ull;
constexpr uint64_t kRequestsPeer = 0x0001000200030005ull;

// A frame from address 1 to second, its message with sequence 1 of 1.
std::vector<uint8_t> FrameHead(uint16_t id, uint64_t second = kRequestsServer)
{
  std::vector<uint8_t> bytes;
  Put64(bytes, 1);
  Put64(bytes, second);
  bytes.push_back(uint8_t(id >> 8));
  bytes.push_back(uint8_t(id));
  bytes.push_back(1);
  bytes.push_back(1);
  return bytes;
}
std::vector<uint8_t> One(uint16_t id, uint32_t value)
{
  std::vector<uint8_t> bytes = FrameHead(id);
  Put32(bytes, value);
  return bytes;
}
std::vector<uint8_t> Two(uint16_t id, uint32_t a, uint32_t b)
{
  std::vector<uint8_t> bytes = One(id, a);
  Put32(bytes, b);
  return bytes;
}
// A text message: 32-bit length (the text and its NUL), the text, a NUL.
std::vector<uint8_t> Text(uint16_t id, const std::string& text, uint64_t second = kRequestsServer)
{
  std::vector<uint8_t> bytes = FrameHead(id, second);
  Put32(bytes, uint32_t(text.size() + 1));
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

struct Requests : ::testing::Test {
  struct Case {
    const char* what;
    std::function<void(Connection&)> request;
    std::vector<std::vector<uint8_t>> frames;
  };
  void Run(const std::vector<Case>& cases)
  {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      connection.frames.clear();
      c.request(connection);
      EXPECT_EQ(connection.frames, c.frames);
    }
  }

  xambtest::RecordingEndpoint endpoint;
  xambtest::RecordingConnection connection{&endpoint};
};

}  // namespace

TEST_F(Requests, NumbersAndLists)
{
  Run({
      {"push-to-talk", [](Connection& c) { c.OnSetPTT(1); }, {One(20000, 1)}},
      {"partition", [](Connection& c) { c.OnSelectPartition(0x01020304); }, {One(2500, 0x01020304)}},
      {"role", [](Connection& c) { c.OnSelectRole(9); }, {One(3500, 9)}},
      {"conference list", [](Connection& c) { c.OnRequestConfList(); }, {One(9000, 0)}},
      {"contact groups", [](Connection& c) { c.OnGetContactGroups(); }, {One(6000, 0)}},
      {"contacts", [](Connection& c) { c.OnGetContacts(); }, {One(7000, 0)}},
      {"preferences", [](Connection& c) { c.OnGetPreferences(); }, {One(14000, 0)}},
      {"IC mode", [](Connection& c) { c.OnSetICMode(-1); }, {One(10053, 0xFFFFFFFFu)}},
      {"alternate credentials", [](Connection& c) { c.OnGetAltCredentials(); }, {One(1050, 0)}},
      {"channel contacts", [](Connection& c) { c.OnGetChannelContacts(); }, {One(22010, 0)}},
      {"channel configurations", [](Connection& c) { c.OnGetChannelsConfiguration(); }, {One(22020, 0)}},
      {"channel conferences", [](Connection& c) { c.OnGetChannelConferences(0xFFFFFFFEu); }, {One(22030, 0xFFFFFFFEu)}},
      {"available channels", [](Connection& c) { c.OnGetAvailableChannels(); }, {One(22000, 0)}},
      {"field update sends nothing", [](Connection& c) { c.OnSetFieldUpdate(3, 1, 2, "x"); }, {}},
      {"conference state goes to the conference service",
       [](Connection& c) { c.OnSetConfUpdate(0x0102030405060708ull, 3); },
       {[] {
         std::vector<uint8_t> bytes = FrameHead(9500, kConferenceService);
         Put64(bytes, 0x0102030405060708ull);
         Put32(bytes, 3);
         return bytes;
       }()}},
  });
  EXPECT_EQ(connection.GetRequestedPTT(), 1);
}

TEST_F(Requests, ContactsAndGroups)
{
  using M = Connection::ModifType;
  testsupport::LogCapture log(2);
  Run({
      {"find", [](Connection& c) { c.OnFindContacts("ann"); }, {Text(8000, "ann")}},
      {"add group",
       [](Connection& c) { c.OnivpModifyContactGroups(4, "Friends", M::MODIF_ADD); },
       {Text(6015, "Friends")}},
      {"delete group",
       [](Connection& c) { c.OnivpModifyContactGroups(4, "Friends", M::MODIF_DELETE); },
       {One(6025, 4)}},
      {"modify group", [](Connection& c) { c.OnivpModifyContactGroups(4, "Friends", M::MODIF_MODIFY); }, {}},
      {"add contact by text", [](Connection& c) { c.OnModifyContact("id=5", M::MODIF_ADD); }, {Text(7015, "id=5")}},
      {"delete contact by text", [](Connection& c) { c.OnModifyContact("57", M::MODIF_DELETE); }, {One(7020, 57)}},
      {"delete contact by a text that is not a number",
       [](Connection& c) { c.OnModifyContact("bob", M::MODIF_DELETE); },
       {One(7020, 0)}},
      {"modify contact by text", [](Connection& c) { c.OnModifyContact("57", M::MODIF_MODIFY); }, {}},
      {"add contact by ids", [](Connection& c) { c.OnModifyContact(5u, 6u, M::MODIF_ADD); }, {Two(7015, 5, 6)}},
      {"delete contact by id", [](Connection& c) { c.OnModifyContact(5u, 6u, M::MODIF_DELETE); }, {One(7020, 5)}},
      {"modify contact by ids", [](Connection& c) { c.OnModifyContact(5u, 6u, M::MODIF_MODIFY); }, {}},
      {"dial extension", [](Connection& c) { c.DialExtension("2001"); }, {Text(5000, "2001")}},
  });
  EXPECT_EQ(log.Count("Not supported in Alpha"), 3);
}

TEST_F(Requests, StatusMasterChannelsChatAndInvitations)
{
  Run({
      {"status keeps the type given and ends with ';'",
       [](Connection& c) { c.OnSetStatus(1, 2, 0, 4); },
       {Text(10003, "type=1;status=2;num_inputs=0;num_outputs=4;")}},
      {"status of another type",
       [](Connection& c) { c.OnSetStatus(2, -1, 3, 5); },
       {Text(10003, "type=2;status=-1;num_inputs=3;num_outputs=5;")}},
      {"client master", [](Connection& c) { c.OnSetClientMaster(7, "type=1;dname=M;"); }, {[] {
         std::vector<uint8_t> bytes = FrameHead(10020);
         Put32(bytes, 7);
         const std::string name = "type=1;dname=M;";
         // Each text's length counts its terminating zero.
         bytes.push_back(uint8_t(name.size() + 1));
         bytes.insert(bytes.end(), name.begin(), name.end());
         bytes.push_back(0);
         bytes.push_back(0);
         bytes.push_back(3);
         bytes.push_back('c');
         bytes.push_back('u');
         bytes.push_back(0);
         return bytes;
       }()}},
      {"channel with port index",
       [](Connection& c) { c.OnAddChannel2Configuration(5, 1, 0, 1, "x"); },
       {Text(22040, "channelid=5;portIndex=1;direction=0;autoConnect=1;extraParam=x")}},
      {"channel id written unsigned",
       [](Connection& c) { c.OnAddChannel2Configuration(0xFFFFFFFFu, -1, 2, ""); },
       {Text(22050, "channelid=4294967295;port=-1;direction=2;extraParam=")}},
      {"chat",
       [](Connection& c) { c.OnSendChatMsg(7, "ann", "a;b=c", kRequestsPeer); },
       {Text(15500, "cid=7;uname=ann;TxtMessage=a;b=c", kRequestsPeer)}},
      {"typing",
       [](Connection& c) { c.OnSendChatMsg(18446744073709551615ull, "ann", "@@__typing__@@", kRequestsPeer); },
       {Text(15501, "cid=18446744073709551615;uname=ann;TxtMessage=@@__typing__@@", kRequestsPeer)}},
      {"invite",
       [](Connection& c) { c.OnSendInvite(0, "bob", 12, kRequestsPeer); },
       {Text(12000, "uname=bob;cid=12;", kRequestsPeer)}},
      {"cancel",
       [](Connection& c) { c.OnSendInvite(1, "bob", 12, kRequestsPeer); },
       {Text(12009, "uname=bob;cid=12;", kRequestsPeer)}},
      {"accept",
       [](Connection& c) { c.OnSendInvite(2, "bob", 12, kRequestsPeer); },
       {Text(12002, "uname=bob;cid=12;", kRequestsPeer)}},
      {"reject",
       [](Connection& c) { c.OnSendInvite(3, "bob", 12, kRequestsPeer); },
       {Text(12005, "uname=bob;cid=12;", kRequestsPeer)}},
      {"timed out",
       [](Connection& c) { c.OnSendInvite(5, "bob", 12, kRequestsPeer); },
       {Text(12006, "uname=bob;cid=12;", kRequestsPeer)}},
      {"abort incoming",
       [](Connection& c) { c.OnSendInvite(6, "bob", 12, kRequestsPeer); },
       {Text(12010, "uname=bob;cid=12;", kRequestsPeer)}},
      {"abort outgoing",
       [](Connection& c) { c.OnSendInvite(7, "bob", 12, kRequestsPeer); },
       {Text(12011, "uname=bob;cid=12;", kRequestsPeer)}},
      {"forced",
       [](Connection& c) { c.OnSendInvite(8, "bob", 12, kRequestsPeer); },
       {Text(12012, "uname=bob;cid=12;", kRequestsPeer)}},
  });
}

TEST_F(Requests, RefusedRequestsAreLoggedAndNotSent)
{
  testsupport::LogCapture log(2);
  const std::string long255(255, 'p');
  Run({
      {"invitation kind 4", [](Connection& c) { c.OnSendInvite(4, "bob", 12, kRequestsPeer); }, {}},
      {"invitation kind 9", [](Connection& c) { c.OnSendInvite(9, "bob", 12, kRequestsPeer); }, {}},
      {"invitation kind -1", [](Connection& c) { c.OnSendInvite(-1, "bob", 12, kRequestsPeer); }, {}},
      {"invitation user name with ';'", [](Connection& c) { c.OnSendInvite(0, "bob;cid=1", 12, kRequestsPeer); }, {}},
      {"chat user name with ';'",
       [](Connection& c) { c.OnSendChatMsg(7, "ann;TxtMessage=x", "hi", kRequestsPeer); },
       {}},
      {"extra parameter with ';'", [](Connection& c) { c.OnAddChannel2Configuration(5, 1, 0, 1, "a;b"); }, {}},
      {"extra parameter with '='", [](Connection& c) { c.OnAddChannel2Configuration(5, 1, 0, "a=b"); }, {}},
      {"password of 255 characters", [&](Connection& c) { c.OnModifyPassword("old", long255.c_str()); }, {}},
  });
  EXPECT_EQ(log.Count("CXambDataConnection::OnSendInvite(): INVITE_UNKNOWN (not handled)"), 3);
  EXPECT_EQ(log.Count("which would add a key: not sent"), 1);
  EXPECT_EQ(log.Count("which would add a field: not sent"), 1);
  EXPECT_EQ(log.Count("the extra parameter holds ';' or '=': not sent"), 2);
  EXPECT_EQ(log.Count("cannot be described by its length byte: not sent"), 1);

  // The chat text itself may hold anything; a password of 254 characters fits.
  Run({{"chat text with separators",
        [](Connection& c) { c.OnSendChatMsg(7, "ann", "x;uname=y", kRequestsPeer); },
        {Text(15500, "cid=7;uname=ann;TxtMessage=x;uname=y", kRequestsPeer)}}});
  connection.frames.clear();
  connection.OnModifyPassword("old", std::string(254, 'p').c_str());
  ASSERT_EQ(connection.frames.size(), 1u);
  EXPECT_EQ(connection.frames[0].size(), 16u + 4 + (1 + 3 + 1) + (1 + 254 + 1));

  // A frame the data connection refuses is logged by the sender.
  connection.frames.clear();
  connection.refuse = true;
  connection.OnFindContacts(std::string(4000, 'q').c_str());
  EXPECT_TRUE(connection.frames.empty());
  EXPECT_EQ(log.Count("message 8000 (4025 bytes in its frame) refused by the data connection, not sent"), 1);
}
