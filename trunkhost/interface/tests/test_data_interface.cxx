// The data path bases: a connection without a channel, the plain channel
// and packetizer, the link events reported to the endpoint, and the
// endpoint's dictionary (duplicates, unknown tokens, a removed connection
// that a holder still keeps).
#include <trunkhost/interface/dataEndPoint.h>

#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using trunkhost::CDataChannel;
using trunkhost::CDataConnection;
using trunkhost::CDataEndPoint;
using trunkhost::CPacketizer;

std::atomic<int> g_deleted{0};

class CountedConnection : public CDataConnection {
 public:
  using CDataConnection::CDataConnection;
  ~CountedConnection() override { ++g_deleted; }
};

// Records the link events it is told of.
class RecordingEndPoint : public CDataEndPoint {
 public:
  CDataConnection* CreateConnection(uint16_t token, void*) override { return new CountedConnection(this, token); }
  void OnReset(CDataConnection* c) override { events.push_back("reset " + std::to_string(c->GetToken())); }
  void OnConnected(uint16_t t) override { events.push_back("connected " + std::to_string(t)); }
  void OnDisconnected(uint16_t t) override { events.push_back("disconnected " + std::to_string(t)); }
  std::vector<std::string> events;
};

}  // namespace

TEST(DataInterface, WithoutAChannelOrWithThePlainOne)
{
  testsupport::LogCapture log;
  RecordingEndPoint endPoint;
  CountedConnection connection(&endPoint, 7);
  const uint8_t bytes[3] = {1, 2, 3};
  EXPECT_EQ(connection.Send(bytes, 3), 0);
  EXPECT_FALSE(connection.Open("1", "user"));
  connection.SetNetworkTimeout(20);
  connection.Close();

  ASSERT_TRUE(connection.CreateChannel());
  CDataChannel* channel = connection.GetChannel();
  EXPECT_FALSE(channel->Open("1", "user"));  // no packetizer yet
  ASSERT_TRUE(channel->Initialize());
  EXPECT_TRUE(connection.Open("1", "user"));
  EXPECT_EQ(connection.Send(bytes, 3), 0);
  connection.SetNetworkTimeout(20);
  connection.SetKeepAliveTime(10);
  EXPECT_EQ(log.Count("CDataChannel::SetNetworkTimeout - NOT implemented in this class!!!"), 1);
  EXPECT_EQ(log.Count("CDataChannel::SetKeepAliveTime - NOT implemented in this class!!!"), 1);

  CPacketizer plain;
  uint8_t buffer[4];
  EXPECT_EQ(plain.Recv(buffer, 4), 0);
  EXPECT_EQ(plain.Send(bytes, 3), 0);
  EXPECT_EQ(log.Count("CPacketizer: default packetizer should not be used"), 2);
}

// A reset reaches the endpoint only for a link that was up; a link lost or
// a connection destroyed while up reports the disconnection once.
TEST(DataInterface, LinkEventsReachTheEndpoint)
{
  RecordingEndPoint endPoint;
  {
    CountedConnection connection(&endPoint, 9);
    ASSERT_TRUE(connection.CreateChannel());
    CDataChannel* channel = connection.GetChannel();
    channel->OnReset();
    channel->OnConnected();
    EXPECT_TRUE(connection.IsConnected());
    channel->OnReset();
    EXPECT_FALSE(connection.IsConnected());
    channel->OnConnected();
    channel->OnDisconnected();
    EXPECT_FALSE(connection.IsConnected());
  }
  EXPECT_EQ(endPoint.events, (std::vector<std::string>{"connected 9", "reset 9", "connected 9", "disconnected 9"}));
}

TEST(DataInterface, EndpointDictionary)
{
  g_deleted = 0;
  testsupport::LogCapture log;
  RecordingEndPoint endPoint;
  CDataConnection* first = endPoint.CreateConnection(5, nullptr);
  ASSERT_TRUE(endPoint.AddConnection(first));
  EXPECT_TRUE(endPoint.HasConnection(5));

  // A duplicate token is refused; the refused connection stays the caller's.
  CDataConnection* duplicate = endPoint.CreateConnection(5, nullptr);
  EXPECT_FALSE(endPoint.AddConnection(duplicate));
  EXPECT_EQ(log.Count("CDataEndPoint::AddConnection(): Duplicate connection"), 1);
  delete duplicate;
  EXPECT_EQ(g_deleted.load(), 1);
  EXPECT_FALSE(endPoint.AddConnection(nullptr));

  // Unknown tokens find nothing and send nothing.
  const uint8_t bytes[1] = {0};
  EXPECT_EQ(endPoint.GetConnectionWithLock(6), nullptr);
  EXPECT_EQ(endPoint.Send(6, bytes, 1), 0);
  endPoint.SetNetworkTimeout(6, 20);
  endPoint.SetNetworkTimeout(5, -1);
  endPoint.SetKeepAliveTime(5, 0);
  EXPECT_EQ(log.Count("seconds for connection 5 ignored"), 2);

  // A connection kept by a holder is removed at once but deleted only once
  // the holder lets it go.
  {
    PSafePtr<CDataConnection> held = endPoint.GetConnectionWithLock(5, PSafeReference);
    ASSERT_NE(held, nullptr);
    endPoint.RemoveConnection(first);
    EXPECT_FALSE(endPoint.HasConnection(5));
    EXPECT_EQ(endPoint.GetConnectionWithLock(5), nullptr);
    EXPECT_FALSE(endPoint.GetConnectionWithLock(5, PSafeReference) != nullptr);
    endPoint.DeleteRemovedConnections();
    EXPECT_EQ(g_deleted.load(), 1);
  }
  endPoint.DeleteRemovedConnections();
  EXPECT_EQ(g_deleted.load(), 2);
}
