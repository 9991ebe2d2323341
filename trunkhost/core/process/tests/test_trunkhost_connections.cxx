// The trunk host program's connections end to end: a channel created
// through its interface-control service logs in at the log-in peer over
// verified TLS, calls the IVP peer (encrypted, at the log-in peer's port
// number), brings its data link up and joins its default conferences, and
// carries a file port's tone through the peer's echo into a recording.
#include "connectionNetwork.h"

#include <xamb/xambProtocol.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using thnet::Network;
using thnet::NetworkOptions;

// The requests of the peer's newest call with this id, in order.
std::vector<peers::PanelRequest> RequestsWithId(Network& net, WORD id)
{
  std::vector<peers::PanelRequest> found;
  const std::vector<peers::IvpPeer::Call> calls = net.Peer().Calls();
  if (calls.empty())
    return found;
  for (const peers::PanelRequest& request : calls.back().script->Requests())
    if (request.Id() == id)
      found.push_back(request);
  return found;
}

// The position of the first request with this id on the newest call, or -1.
int FirstIndexOf(Network& net, WORD id)
{
  const std::vector<peers::IvpPeer::Call> calls = net.Peer().Calls();
  if (calls.empty())
    return -1;
  const std::vector<WORD> ids = calls.back().script->RequestIds();
  const auto it = std::find(ids.begin(), ids.end(), id);
  return it == ids.end() ? -1 : int(it - ids.begin());
}

TEST(TrunkhostConnections, AChannelLogsInCallsThePeerJoinsItsConferencesAndCarriesTheTone)
{
  Network net;
  ASSERT_TRUE(net.Start());
  const int conId = net.CreateChannel();
  ASSERT_GE(conId, 0);
  ASSERT_TRUE(net.WaitForStatus(conId, thnet::kStatusInCall)) << net.LogTail();
  EXPECT_EQ(net.Login().Accepted(), 1);

  // The data link came up and the trunk host introduced itself, then asked
  // for its two default conferences (talk and listen on the first, listen on
  // the second), each answered by the peer.
  ASSERT_TRUE(net.Peer().WaitForCalls([&](const std::vector<peers::IvpPeer::Call>& calls) {
    return calls.size() == 1 && calls[0].linkUp && RequestsWithId(net, xamb::CMD_UPDATE_CONF_STATUS).size() == 2;
  })) << net.LogTail();
  const int master = FirstIndexOf(net, xamb::CMD_SET_CLIENT_MASTER);
  const int status = FirstIndexOf(net, xamb::CMD_SET_USER_STATUS);
  const int conference = FirstIndexOf(net, xamb::CMD_UPDATE_CONF_STATUS);
  EXPECT_GE(master, 0);
  EXPECT_GT(status, master);
  EXPECT_GT(conference, status);
  const std::vector<peers::PanelRequest> joins = RequestsWithId(net, xamb::CMD_UPDATE_CONF_STATUS);
  const uint64_t user = uint64_t(thnet::kChannelUserId) << 32;
  const struct {
    uint64_t conference;
    uint32_t state;
  } expected[] = {{user + 1, 3}, {user + 2, 1}};
  for (size_t i = 0; i < joins.size() && i < 2; ++i) {
    uint64_t id = 0;
    uint32_t state = 0;
    ASSERT_TRUE(CKxMsg8_4(joins[i].Message()).Deserialize(id, state));
    EXPECT_EQ(id, expected[i].conference) << i;
    EXPECT_EQ(state, expected[i].state) << i;
  }

  // The tone of capture port 0 goes to the peer, whose echo port 0 records.
  ASSERT_TRUE(net.Route(conId, 0, 1));
  ASSERT_TRUE(net.Route(conId, 0, 2));
  EXPECT_TRUE(net.WaitForTone(0)) << "loudest 100 ms: " << net.Heard(0).loudestRms << "\n" << net.LogTail();

  // Destroying the connection ends the call at the peer.
  EXPECT_TRUE(net.Destroy(conId));
  EXPECT_TRUE(net.Peer().WaitForCalls([](const std::vector<peers::IvpPeer::Call>& calls) {
    return calls.size() == 1 && calls[0].ended;
  })) << net.LogTail();
}

}  // namespace
