// The log-in peer against the real conference-control client over verified
// TLS on 127.0.0.2: who is let in, which key each call number gets, the
// faults for malformed requests, the bare TCP probe, and the secret files.
#include <peers/loginPeer.h>
#include <peers/peerKeys.h>

#include <qorp/CQorpLC.h>
#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr const char* kSecret = "demo-secret";
// Serves as the name in the certificate, the address the peer listens on and the host in the
// client's URL; the three must agree for the TLS host check to pass.
constexpr const char* kHost = "127.0.0.2";

class LoginPeerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so the endpoint can only be built once Start has
  // succeeded.
  void SetUp() override
  {
    ASSERT_TRUE(certificates.Ok());
    ASSERT_NE(peer.Start(kHost, 0, certificates.ServerKeyFile().c_str(), testsupport::TestCertificates::PassPhrase()),
              0);
    endpoint = "https://" + std::string(kHost) + ":" + std::to_string(peer.GetPort());
  }

  struct Answer {
    int result = -99;
    std::string status;
    int userId = 0;
    std::string key;
  };
  // Makes one log-in with a client of its own and copies the reply into plain strings, so an
  // Answer stays valid after the client and its response are gone. Null strings in the reply
  // become empty ones.
  Answer LogIn(const char* user, const std::string& digest, int callNumber)
  {
    CQorpLC client(endpoint.c_str(), certificates.CaFile().c_str());
    m_authresponse response{};
    // The client takes writable char pointers, hence local strings rather than literals.
    std::string d = digest, version = "2.7.1.1", address = "127.0.0.1";
    Answer a;
    a.result = client.AuthenticateDrovetUser(const_cast<char*>(user), d.data(), version.data(), address.data(),
                                             callNumber, &response);
    a.status = response.userStatus != nullptr ? response.userStatus : "";
    a.userId = response.userId;
    a.key = response.routerInitialKey != nullptr ? response.routerInitialKey : "";
    return a;
  }

  // Declared before the peer, so the certificate files are destroyed after it.
  testsupport::TestCertificates certificates{kHost};
  peers::LoginPeer peer{kSecret, {{"demo", "demo-Pa55", 7}, {"second", "other", 9}}};
  std::string endpoint;
};

// A refused user is a normal answer, not a fault: the call itself returns 0, and the refusal shows
// in the status, a user id of 0 and an empty key.
TEST_F(LoginPeerTest, AnswersByUserAndDigest)
{
  const std::string salt = peers::LoginPeer::kDefaultSalt;
  struct Case {
    const char* user;
    std::string digest;
    std::string status;
    int userId;
  };
  // Only the MD5 of salt and password together, in full, is accepted. The refused rows cover a
  // wrong password, a digest without the salt, one cut to 31 of its 32 characters, and a user who
  // is not on the list.
  const Case cases[] = {
      {"demo", peers::Md5Hex(salt + "demo-Pa55"), "OK", 7},
      {"second", peers::Md5Hex(salt + "other"), "OK", 9},
      {"demo", peers::Md5Hex(salt + "wrong"), "KO:17", 0},
      {"demo", peers::Md5Hex("demo-Pa55"), "KO:17", 0},  // unsalted
      {"demo", peers::Md5Hex(salt + "demo-Pa55").substr(0, 31), "KO:17", 0},
      {"nobody", peers::Md5Hex(salt + "demo-Pa55"), "KO:17", 0},
  };
  for (const Case& c : cases) {
    const Answer a = LogIn(c.user, c.digest, 100);
    EXPECT_EQ(a.result, 0) << c.user;
    EXPECT_EQ(a.status, c.status) << c.user << " " << c.digest;
    EXPECT_EQ(a.userId, c.userId) << c.user;
    EXPECT_EQ(a.key, c.status == "OK" ? peers::CallKey(kSecret, 100) : "") << c.user;
  }
  // Refusals count as answered too: six requests, two of them accepted. The fixture is built anew
  // for each test, so both counts start at zero.
  EXPECT_EQ(peer.Answered(), 6);
  EXPECT_EQ(peer.Accepted(), 2);
}

TEST_F(LoginPeerTest, EachCallNumberGetsItsOwnKey)
{
  const std::string digest = peers::Md5Hex(std::string(peers::LoginPeer::kDefaultSalt) + "demo-Pa55");
  std::string keys[3];
  // Two neighbouring numbers are among them, to show that a step of one already changes the key.
  const int numbers[3] = {1, 16382, 16383};
  for (int i = 0; i < 3; ++i) {
    keys[i] = LogIn("demo", digest, numbers[i]).key;
    EXPECT_EQ(keys[i], peers::CallKey(kSecret, numbers[i]));
    EXPECT_EQ(keys[i].size(), 32u);
    EXPECT_EQ(keys[i].find_first_not_of("0123456789abcdef"), std::string::npos) << keys[i];
  }
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
}

// Unlike a wrong password, a malformed request makes the client call itself return -1, and no key
// comes back.
TEST_F(LoginPeerTest, MalformedRequestsGetAFault)
{
  const std::string digest = peers::Md5Hex(std::string(peers::LoginPeer::kDefaultSalt) + "demo-Pa55");
  struct Case {
    const char* user;
    std::string digest;
    int callNumber;
  };
  // Each row spoils one field and leaves the others good: no user, no digest, then call numbers of
  // zero, below zero and 32768.
  for (const Case& c : {Case{"", digest, 5}, Case{"demo", "", 5}, Case{"demo", digest, 0}, Case{"demo", digest, -3},
                        Case{"demo", digest, 0x8000}}) {
    const Answer a = LogIn(c.user, c.digest, c.callNumber);
    EXPECT_EQ(a.result, -1) << c.user << " call " << c.callNumber;
    EXPECT_TRUE(a.key.empty());
  }
  // Faults are left out of the count that refused passwords do enter.
  EXPECT_EQ(peer.Answered(), 0);
}

// A channel sends its password itself (over TLS), not the digest.
TEST_F(LoginPeerTest, ChannelLogInsAreAnsweredByThePassword)
{
  CQorpLC client(endpoint.c_str(), certificates.CaFile().c_str());
  const std::string digest = peers::Md5Hex(std::string(peers::LoginPeer::kDefaultSalt) + "other");
  // The digest is tried as a password too: what the panel log-in accepts must not open a channel.
  // "othe" checks that a matching beginning is not enough.
  for (const std::string& password : {std::string("other"), std::string("nope"), digest, std::string("othe")}) {
    m_channel_authresponse response{};
    // Made afresh on each pass, because the client is given writable pointers to them.
    std::string user = "second", version = "1.0", address = "127.0.0.1", secret = password;
    ASSERT_EQ(client.AuthenticateChannel(user.data(), secret.data(), version.data(), address.data(), 300, &response),
              0);
    const bool right = password == "other";
    EXPECT_STREQ(response.status, right ? "OK" : "KO:17");
    EXPECT_EQ(response.channelId, right ? 9 : 0);
    // A null key is read as an empty one, so the refused rows can be compared in the same way.
    EXPECT_EQ(response.routerInitialKey != nullptr ? std::string(response.routerInitialKey) : std::string(),
              right ? peers::CallKey(kSecret, 300) : std::string());
  }
}

TEST_F(LoginPeerTest, ABareTcpProbeIsTolerated)
{
  // The panel connects and closes at once to learn its own address.
  for (int i = 0; i < 3; ++i) {
    // The probe never starts a TLS handshake. Three in a row, followed by a real log-in, show that
    // the peer goes on serving after connections that end without a request.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(peer.GetPort()));
    ASSERT_EQ(::inet_pton(AF_INET, kHost, &to.sin_addr), 1);
    EXPECT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    ::close(probe);
  }
  const std::string digest = peers::Md5Hex(std::string(peers::LoginPeer::kDefaultSalt) + "demo-Pa55");
  EXPECT_EQ(LogIn("demo", digest, 42).status, "OK");
}

TEST_F(LoginPeerTest, TheCertificateNamesOnlyItsHost)
{
  // The same server reached as 127.0.0.1 fails the host check.
  CQorpLC client(("https://127.0.0.1:" + std::to_string(peer.GetPort())).c_str(), certificates.CaFile().c_str());
  m_authresponse response{};
  // The values need not be valid, since the call has to fail before any user is looked up.
  std::string user = "demo", digest = "x", version = "v", address = "a";
  // Bound to 127.0.0.2 only: nothing listens on 127.0.0.1 at that port, or
  // the host does not match; either way no answer.
  EXPECT_NE(client.AuthenticateDrovetUser(user.data(), digest.data(), version.data(), address.data(), 1, &response), 0);
  // The response was zeroed beforehand, so a null status shows that no answer was filled in.
  EXPECT_EQ(response.userStatus, nullptr);
}

TEST(LoginPeerLogs, NoPasswordDigestOrKeyAtAnyLevel)
{
  // Set up before the peer, so that the lines written while it starts are searched as well.
  testsupport::LogCapture logs;  // every level
  testsupport::TestCertificates certificates{kHost};
  ASSERT_TRUE(certificates.Ok());
  const std::string password = "Very-S3cret-Pa55";
  peers::LoginPeer peer{kSecret, {{"demo", password, 7}}};
  ASSERT_NE(peer.Start(kHost, 0, certificates.ServerKeyFile().c_str(), testsupport::TestCertificates::PassPhrase()), 0);
  CQorpLC client(("https://" + std::string(kHost) + ":" + std::to_string(peer.GetPort())).c_str(),
                 certificates.CaFile().c_str());
  std::vector<std::string> secrets = {password, kSecret, testsupport::TestCertificates::PassPhrase()};
  // One accepted and one refused log-in, so that the log lines of both outcomes are searched. The
  // digest of the wrong password counts as a secret too.
  for (const std::string& tried : {password, std::string("wrong")}) {
    m_authresponse response{};
    std::string user = "demo", version = "2.7.1.1", address = "127.0.0.1";
    std::string digest = peers::Md5Hex(std::string(peers::LoginPeer::kDefaultSalt) + tried);
    secrets.push_back(digest);
    ASSERT_EQ(client.AuthenticateDrovetUser(user.data(), digest.data(), version.data(), address.data(), 321, &response),
              0);
  }
  secrets.push_back(peers::CallKey(kSecret, 321));
  // The peer is stopped and waited for before the log is read, so its last lines are in the text.
  peer.Stop();
  peer.Wait();
  const std::string text = logs.Text();
  // These two lines prove that the capture holds the peer's log; without them, finding no secret
  // would mean nothing.
  EXPECT_NE(text.find("user demo, call number 321: accepted"), std::string::npos);
  EXPECT_NE(text.find("user demo, call number 321: wrong password"), std::string::npos);
  for (const std::string& secret : secrets)
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(PeerSecretFile, OnlyItsOwnerMayReadIt)
{
  testsupport::TempFolder folder;
  struct Case {
    const char* text;
    mode_t mode;
    bool usable;
  };
  // The secret is the first line without its line end. A read bit for group (0640) or others
  // (0604) refuses the file even when its text is good, and so does an empty first line.
  const Case cases[] = {
      {"s3cret\nsecond line\n", 0600, true},
      {"s3cret", 0400, true},
      {"s3cret\n", 0640, false},
      {"s3cret\n", 0604, false},
      {"\n", 0600, false},
      {"", 0600, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has a path of its own, so no case has to write over a file that an earlier one
    // made read-only.
    const std::string path = folder.File("secret" + std::to_string(n++));
    ASSERT_TRUE(testsupport::TempFolder::Write(path, c.text));
    // The mode is set after writing: chmod is not subject to the umask, and 0400 would bar an
    // ordinary owner from opening the file to write.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::string secret, reason;
    EXPECT_EQ(peers::ReadSecretFile(path, secret, reason), c.usable) << c.text << " " << c.mode;
    // On refusal the secret stays empty and a reason is given; on success it is the other way
    // round.
    EXPECT_EQ(secret, c.usable ? "s3cret" : "");
    EXPECT_EQ(reason.empty(), c.usable);
  }
  std::string secret, reason;
  EXPECT_FALSE(peers::ReadSecretFile(folder.File("missing"), secret, reason));
}

TEST(PeerKeys, DigestsAreLowercaseHexMd5)
{
  EXPECT_EQ(peers::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(peers::Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // A call's key is the MD5 of the secret with the call number appended in decimal, here "abc" and
  // 1 giving "abc1".
  EXPECT_EQ(peers::CallKey("abc", 1), peers::Md5Hex("abc1"));
}

}  // namespace
