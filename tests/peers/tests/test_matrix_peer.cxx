// The matrix peer: its 56-byte log-in exchange over TCP on 127.0.0.2, and a
// clear matrix call to it that brings its greeting and lights a key on a
// field update.
#include "peerCall.h"

#include <peers/matrixPeer.h>
#include <peers/peerKeys.h>
#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The panel's request for a user: 0x0B 0x35, the name in 10 bytes, zeros,
// network type 3 doubled at 40, 0x80 0x14 at 44.
std::vector<BYTE> Request(const std::string& user)
{
  // Starting from zeros pads a short name; a longer one is cut after ten bytes, so it fills
  // offsets 2 to 11 at most.
  std::vector<BYTE> r(56, 0);
  r[0] = 0x0B;
  r[1] = 0x35;
  for (size_t i = 0; i < user.size() && i < 10; ++i)
    r[2 + i] = BYTE(user[i]);
  r[40] = 6;
  r[44] = 0x80;
  r[45] = 0x14;
  return r;
}

// Sends the bytes in the given pieces (then closes the sending half when
// asked) and reads the reply until the peer closes; bounded.
std::vector<BYTE> Exchange(uint16_t port, const std::vector<std::vector<BYTE>>& pieces, bool closeAfter)
{
  // A failed connection gives an empty reply, which the callers notice by its size.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
  std::vector<BYTE> reply;
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
    for (const auto& piece : pieces) {
      // MSG_NOSIGNAL turns a send to a peer that has already closed into an error instead of a
      // signal that ends the process. Whatever the peer replied is still read afterwards.
      if (::send(s, piece.data(), piece.size(), MSG_NOSIGNAL) != ssize_t(piece.size()))
        break;
      ::usleep(20000);  // separate reads at the peer
    }
    if (closeAfter)
      ::shutdown(s, SHUT_WR);
    // The ten seconds apply to each wait, not to the whole reply.
    for (;;) {
      pollfd fd{s, POLLIN, 0};
      BYTE buffer[128];
      if (::poll(&fd, 1, 10000) <= 0)
        break;
      // Zero means the peer has closed, a negative value an error; both end the reply with the
      // bytes received so far.
      const ssize_t n = ::recv(s, buffer, sizeof(buffer), 0);
      if (n <= 0)
        break;
      reply.insert(reply.end(), buffer, buffer + n);
    }
  }
  ::close(s);
  return reply;
}

class MatrixPeerTest : public ::testing::Test {
 protected:
  static peers::MatrixPeerSettings Settings()
  {
    peers::MatrixPeerSettings s;
    s.user = "matrixuser";
    s.password = "mx-Pa55";
    // Far below the ten seconds Exchange waits, so the silent case gets the peer's time-out reply
    // and not its own.
    s.requestTimeoutMs = 300;
    return s;
  }
  void SetUp() override { ASSERT_TRUE(peer.Start()); }

  peers::MatrixPeer peer{Settings()};
};

TEST_F(MatrixPeerTest, LogInExchange)
{
  const std::vector<BYTE> good = Request("matrixuser");
  // Cut at 20, the first piece already holds the whole name, yet the peer must wait for the other
  // 36 bytes.
  const std::vector<BYTE> first(good.begin(), good.begin() + 20), rest(good.begin() + 20, good.end());
  std::vector<BYTE> badLead = good;
  badLead[1] = 0x36;
  struct Case {
    const char* what;
    std::vector<std::vector<BYTE>> pieces;
    bool closeAfter;
    bool accepted;
  };
  // "matrixuser" is exactly ten bytes long, so the request for "matrixuserXYZ" is the same byte
  // for byte and is accepted.
  const Case cases[] = {
      {"the user", {good}, false, true},
      {"the user, split over two sends", {first, rest}, false, true},
      {"a name cut to ten bytes", {Request("matrixuserXYZ")}, false, true},
      {"another user", {Request("someone")}, false, false},
      {"other leading bytes", {badLead}, false, false},
      {"20 bytes, then the panel closes", {first}, true, false},
      {"20 bytes and silence (time-out)", {first}, false, false},
      {"nothing, then the panel closes", {}, true, false},
  };
  int exchanges = 0;
  for (const Case& c : cases) {
    const std::vector<BYTE> reply = Exchange(peer.LoginPort(), c.pieces, c.closeAfter);
    ++exchanges;
    // Refusals are full 56-byte replies too, told apart by 0xFF in the first byte.
    ASSERT_EQ(reply.size(), 56u) << c.what;
    EXPECT_EQ(reply[1], 56) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(reply[0], 0xFF) << c.what;
      continue;
    }
    EXPECT_NE(reply[0], 0xFF) << c.what;
    // Bytes 2 to 5 are the media address and 6 and 7 its port, high byte first: port 4100 would
    // read 16, 4. The next six hold the second address and port, here what is sent when none is
    // set.
    const std::vector<BYTE> expected = {127, 0, 0, 2, BYTE(peer.MediaPort() >> 8), BYTE(peer.MediaPort()), 255, 255,
                                        255, 0, 0, 0};
    EXPECT_EQ(std::vector<BYTE>(reply.begin() + 2, reply.begin() + 14), expected) << c.what;
  }
  // Every connection counts, including refused, cut-off and silent ones.
  EXPECT_EQ(peer.Exchanges(), exchanges);
}

TEST(MatrixPeerFailOver, AddressOnePortCanBeGiven)
{
  peers::MatrixPeerSettings s;
  s.user = "u";
  // Takes the place of the peer's own media port in the reply: bytes 0 and 9.
  s.address1Port = 9;  // a silent port
  s.address2 = "127.0.0.2";
  s.address2Port = 4000;
  peers::MatrixPeer peer(s);
  // Reply builds the answer directly, so this peer is never started. Port 4000 is 0x0FA0, hence
  // the closing bytes 0x0F and 0xA0.
  const std::vector<BYTE> reply = peer.Reply(Request("u"));
  EXPECT_EQ(std::vector<BYTE>(reply.begin() + 2, reply.begin() + 14),
            (std::vector<BYTE>{127, 0, 0, 2, 0, 9, 127, 0, 0, 2, 0x0F, 0xA0}));
}

TEST_F(MatrixPeerTest, ClearCallGreetsAndLightsAFieldUpdatesKey)
{
  peertest::PeerCall call(paneltest::RecordingPanelEndpoint::MatrixProtocol);
  ASSERT_TRUE(call.Place(peertest::CallTo("127.0.0.2", peer.MediaPort(), "00", 5, false)));
  ASSERT_TRUE(call.WaitForLink());
  // The greeting: the panel-type request, the key texts, the demo's network
  // configuration (jitter 60-200, LAN).
  EXPECT_TRUE(call.WaitForText("OnQntHandleNetworkConfigurationData(0,60,200,0,0,0,0,0,0)"));
  // The network configuration is the last part of the greeting, so once it has arrived the earlier
  // parts are in the list as well.
  const std::vector<std::string> texts = call.panel->data.Texts();
  // The key texts are shown as a length and UTF-16 units: "CAM 1", "CAM 2" and "DIRECTOR".
  const std::vector<std::string> expected = {
      "OnPanelTypeRequest()",
      "OnQntHandleTextDataUnicode(1,5,0043 0041 004d 0020 0031)",
      "OnQntHandleTextDataUnicode(2,5,0043 0041 004d 0020 0032)",
      "OnQntHandleTextDataUnicode(3,8,0044 0049 0052 0045 0043 0054 004f 0052)",
      "OnQntHandleNetworkConfigurationData(0,60,200,0,0,0,0,0,0)",
  };
  // Other callbacks may stand between these, so only the greeting's kinds are kept before the
  // order is compared.
  std::vector<std::string> greeting;
  for (const std::string& t : texts)
    if (t.rfind("OnQnt", 0) == 0 || t == "OnPanelTypeRequest()")
      greeting.push_back(t);
  EXPECT_EQ(greeting, expected);

  PSafePtr<CDataConnection> link = call.Connection();
  ASSERT_NE(link, nullptr);
  link->SetFieldUpdate(2, 1, 1, "");
  // The reference is given up before the waits, so the test does not hold on to the connection
  // while the answer comes in.
  link.SetNULL();
  EXPECT_TRUE(call.WaitForText("OnQntHandleIndicationData(2,0,1,0,1,1)"));
  // Has to succeed first: back() on an empty list is undefined.
  ASSERT_TRUE(peer.Controller().WaitForReceived(1));
  const peers::Record update = peer.Controller().Received().back();
  EXPECT_EQ(update, (peers::Record{0, 0, 0, 1, 0, 0, 0x93, 2, 1, 0, 0, 0, 0, 0, 1}));
}

TEST_F(MatrixPeerTest, AnEncryptedCallNeedsTheCredentialsKey)
{
  // Encrypted calls are taken under the MD5 of user name and password only.
  peertest::PeerCall call(paneltest::RecordingPanelEndpoint::MatrixProtocol);
  // The key is the digest of "matrixuser" and "mx-Pa55" joined without a separator, so it must
  // change along with the fixture's settings.
  ASSERT_TRUE(call.Place(peertest::CallTo("127.0.0.2", peer.MediaPort(), peers::Md5Hex("matrixusermx-Pa55"), 6, true)));
  EXPECT_TRUE(call.WaitForLink());
}

}  // namespace
