// The data endpoint's requests by token: each reaches the server-protocol
// request of the token's connection with its values unchanged, in order; a
// token without a connection is refused; the panel's dial, volume and reset
// requests reach the connection and the server protocol sends nothing.
#include "../../ivp/host/tests/hostTestSupport.h"

#include <trunkhost/xamb/xambDataConnection.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using hosttest::Record;
using hosttest::RecordingDataConnection;

TEST(DataEndpointRequests, EachReachesTheTokensConnection)
{
  trunkhost::TrunkhostIvpDataEndpoint endpoint(nullptr);
  Record record;
  ASSERT_TRUE(endpoint.AddConnection(new RecordingDataConnection(&endpoint, 12, record)));

  EXPECT_TRUE(endpoint.GetContacts(12));
  EXPECT_TRUE(endpoint.RequestConfList(12));
  EXPECT_TRUE(endpoint.GetContactGroups(12));
  EXPECT_TRUE(endpoint.GetChannelContacts(12));
  EXPECT_TRUE(endpoint.SelectPartition(12, 4000000000u));
  EXPECT_TRUE(endpoint.SelectRole(12, 8));
  EXPECT_TRUE(endpoint.SetStatus(12, 2, 4, 1, 3));
  EXPECT_TRUE(endpoint.SendInvite(12, 5, "ann", 0xFFFFFFFFFFFFFFFFull, 0x0001000200030004ull));
  EXPECT_TRUE(endpoint.SendChatMsg(12, 7, "bob", "a;b=c", 9));
  EXPECT_TRUE(endpoint.SetICMode(12, 2));
  EXPECT_TRUE(endpoint.SetConfUpdate(12, 0x100000001ull, 3));
  EXPECT_TRUE(endpoint.SetClientMaster(12, 77, "type=1;dname=Boss;"));
  EXPECT_TRUE(endpoint.SetPTT(12, 1));

  const std::vector<std::string> expected = {
      "GetContacts()",
      "RequestConfList()",
      "GetContactGroups()",
      "GetChannelContacts()",
      "SelectPartition(4000000000)",
      "SelectRole(8)",
      "SetStatus(2,4,1,3)",
      "SendInvite(5,ann,18446744073709551615,281483566841860)",
      "SendChatMsg(7,bob,a;b=c,9)",
      "SetICMode(2)",
      "SetConfUpdate(4294967297,3)",
      "SetClientMaster(77,type=1;dname=Boss;)",
      "SetPTT(1)",
  };
  EXPECT_EQ(record.Lines(), expected);
}

TEST(DataEndpointRequests, AnUnknownTokenIsRefusedAndNothingIsSent)
{
  trunkhost::TrunkhostIvpDataEndpoint endpoint(nullptr);
  Record record;
  ASSERT_TRUE(endpoint.AddConnection(new RecordingDataConnection(&endpoint, 12, record)));
  EXPECT_FALSE(endpoint.GetContacts(13));
  EXPECT_FALSE(endpoint.SetStatus(13, 2, 4, 0, 0));
  EXPECT_FALSE(endpoint.SendChatMsg(0, 7, "bob", "hi", 9));
  EXPECT_FALSE(endpoint.SetClientMaster(13, 77, "type=1;dname=Boss;"));
  EXPECT_TRUE(record.Lines().empty());
}

// The server-protocol connection with its wire replaced by a record of the
// frames it would send.
class WireRecordingXamb : public trunkhost::CXambDataConnection {
 public:
  WireRecordingXamb(trunkhost::CDataEndPoint* endpoint, uint16_t token) : CXambDataConnection(endpoint, token, nullptr)
  {}
  int Send(const uint8_t* data, int size) override
  {
    frames.emplace_back(data, data + size);
    return size;
  }
  std::vector<std::vector<uint8_t>> frames;
};

// The panel's dial, volume and reset requests: forwarded by token to the
// connection's request of the same kind; for a token without a connection
// refused and logged; the server-protocol connection sends nothing for them.
TEST(DataEndpointRequests, DialVolumeAndResetReachTheConnectionAndNothingGoesOnTheWire)
{
  struct Case {
    const char* operation;
    std::function<bool(trunkhost::CDataEndPoint&, uint16_t)> request;
    const char* forwarded;
  };
  const Case cases[] = {
      {"SetStartDial", [](trunkhost::CDataEndPoint& e, uint16_t t) { return e.SetStartDial(t); }, "SetStartDial()"},
      {"SetStopDial", [](trunkhost::CDataEndPoint& e, uint16_t t) { return e.SetStopDial(t); }, "SetStopDial()"},
      {"SetDial", [](trunkhost::CDataEndPoint& e, uint16_t t) { return e.SetDial(t, 7); }, "Dial(7)"},
      {"RequestVolume", [](trunkhost::CDataEndPoint& e, uint16_t t) { return e.RequestVolume(t, -4); },
       "RequestVolume(-4)"},
      {"SetVolumeChanged", [](trunkhost::CDataEndPoint& e, uint16_t t) { return e.SetVolumeChanged(t, -1, 80); },
       "SetVolumeChanged(-1,80)"},
      {"SetPanelReset", [](trunkhost::CDataEndPoint& e, uint16_t t) { return e.SetPanelReset(t, 1); },
       "SetPanelReset(1)"},
  };
  trunkhost::TrunkhostIvpDataEndpoint endpoint(nullptr);
  Record record;
  ASSERT_TRUE(endpoint.AddConnection(new RecordingDataConnection(&endpoint, 12, record)));
  auto* xamb = new WireRecordingXamb(&endpoint, 13);
  ASSERT_TRUE(endpoint.AddConnection(xamb));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    record.Clear();
    EXPECT_TRUE(c.request(endpoint, 12));
    EXPECT_EQ(record.Lines(), std::vector<std::string>{c.forwarded});

    testsupport::LogCapture log;
    EXPECT_FALSE(c.request(endpoint, 99));
    EXPECT_EQ(log.Count(std::string("CDataEndPoint::") + c.operation + "(): no connection for token 99"), 1);
    EXPECT_EQ(record.Lines(), std::vector<std::string>{c.forwarded});

    EXPECT_TRUE(c.request(endpoint, 13));
    EXPECT_TRUE(xamb->frames.empty());
  }
  // The record of the wire works: a request of the server protocol is on it.
  EXPECT_TRUE(endpoint.GetContacts(13));
  EXPECT_EQ(xamb->frames.size(), 1u);
}

// A change kind is one of add (0), delete (1) and modify (2); any other
// value is refused at the endpoint, as no change of that kind exists.
TEST(DataEndpointRequests, OnlyKnownChangeKindsReachTheConnection)
{
  struct Case {
    int kind;
    bool forwarded;
  };
  const Case cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {-1, false}, {7, false}, {256, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    trunkhost::TrunkhostIvpDataEndpoint endpoint(nullptr);
    Record record;
    ASSERT_TRUE(endpoint.AddConnection(new RecordingDataConnection(&endpoint, 12, record)));
    EXPECT_EQ(endpoint.ivpModifyContactGroups(12, 5, "crew", c.kind), c.forwarded);
    EXPECT_EQ(endpoint.ModifyContact(12, "1234", c.kind), c.forwarded);
    EXPECT_EQ(endpoint.ModifyContact(12, 1234u, 5u, c.kind), c.forwarded);
    const std::string kind = std::to_string(c.kind);
    const std::vector<std::string> expected = {"ModifyContactGroups(5,crew," + kind + ")",
                                               "ModifyContact(1234," + kind + ")",
                                               "ModifyContact(1234,5," + kind + ")"};
    EXPECT_EQ(record.Lines(), c.forwarded ? expected : std::vector<std::string>());
  }
}

}  // namespace
