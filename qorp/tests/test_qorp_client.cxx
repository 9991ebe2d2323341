// The conference-control client: log-ins over TLS against a server on
// 127.0.0.1 with certificates made at test time, certificates that do not
// fit, plain HTTP only when allowed, fault mapping and time-outs.
#include "qorpTestServer.h"

#include <qorp/CQorpLC.h>

#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using testsupport::ScriptedHttpPeer;
using testsupport::TestCertificates;

namespace {

char* Text(const char* text)
{
  return const_cast<char*>(text);
}

std::string Https(int port, const char* host = "127.0.0.1")
{
  return std::string("https://") + host + ":" + std::to_string(port) + "/qorp";
}

std::string Http(int port)
{
  return "http://127.0.0.1:" + std::to_string(port) + "/qorp";
}

int LogIn(CQorpLC& client, m_authresponse* response)
{
  return client.AuthenticateDrovetUser(Text("alice"), Text("digest-secret"), Text("1.10"), Text("10.0.0.1"), 41,
                                       response);
}

CQorpLCOptions HttpAllowed()
{
  CQorpLCOptions options;
  options.allowHttp = true;
  return options;
}

std::string LoginAnswer()
{
  return ScriptedHttpPeer::OkResponse("urn:qorpl",
                                      "<ns:qorpl-authresponse-t><userStatus>OK</userStatus><userId>5</userId>"
                                      "</ns:qorpl-authresponse-t>");
}

}  // namespace

TEST(QorpClient, LogsInOverTlsAndKeepsEveryAnswerReadable)
{
  TestCertificates certs;
  ASSERT_TRUE(certs.Ok());
  TestQorpServer server;
  int port = server.StartLocal(certs.ServerKeyFile());
  ASSERT_NE(port, 0);
  CQorpLC client(Https(port).c_str(), certs.CaFile().c_str());
  m_authresponse user{};
  ASSERT_EQ(LogIn(client, &user), 0);
  EXPECT_STREQ(user.userStatus, "OK");
  EXPECT_EQ(user.userId, 42);
  EXPECT_STREQ(user.drovetVersionName, "alice");
  EXPECT_STREQ(user.routerInitialKey, kTestMediaKey);
  EXPECT_EQ(server.LastDigest(), "digest-secret");
  m_channel_authresponse channel{};
  ASSERT_EQ(client.AuthenticateChannel(Text("channel 1"), Text("d"), Text("1.10"), Text("10.0.0.1"), 7, &channel), 0);
  EXPECT_STREQ(channel.status, "CHANNEL OK");
  EXPECT_EQ(channel.channelId, 9);
  EXPECT_STREQ(user.routerInitialKey, kTestMediaKey);  // the first answer is still readable
  int result = 0;
  EXPECT_EQ(client.SetUpdateStatus(Text("alice"), 3, &result), 0);
  EXPECT_EQ(result, 30);
}

TEST(QorpClient, CertificatesThatDoNotFitAreRefusedBeforeAnythingIsSent)
{
  TestCertificates certs;
  ASSERT_TRUE(certs.Ok());
  CQorpLCOptions noHostCheck;
  noHostCheck.checkHostName = false;
  struct Case {
    const char* what;
    std::string serverKey;
    std::string caFile;  // empty: the system's store
    const char* host;
    CQorpLCOptions options;
    bool accepted;
  } cases[] = {
      {"certificate of another host", certs.OtherHostKeyFile(), certs.CaFile(), "127.0.0.1", {}, false},
      {"an unknown CA", certs.ServerKeyFile(), certs.OtherCaFile(), "127.0.0.1", {}, false},
      {"the test CA without a CA file", certs.ServerKeyFile(), "", "127.0.0.1", {}, false},
      {"a name the certificate lacks", certs.ServerKeyFile(), certs.CaFile(), "localhost", {}, false},
      {"another host without the host check", certs.OtherHostKeyFile(), certs.CaFile(), "127.0.0.1", noHostCheck, true},
      {"the right host", certs.ServerKeyFile(), certs.CaFile(), "127.0.0.1", {}, true},
  };
  for (const Case& c : cases) {
    TestQorpServer server;
    int port = server.StartLocal(c.serverKey);
    ASSERT_NE(port, 0) << c.what;
    CQorpLC client(Https(port, c.host).c_str(), c.caFile.empty() ? nullptr : c.caFile.c_str(), c.options);
    m_authresponse user{};
    int result = LogIn(client, &user);
    if (c.accepted) {
      EXPECT_EQ(result, 0) << c.what;
    } else {
      EXPECT_EQ(result, SOAP_SSL_ERROR) << c.what;
      EXPECT_EQ(server.logins.load(), 0) << c.what;
    }
  }
}

TEST(QorpClient, PlainHttpOnlyWhenAllowed)
{
  ScriptedHttpPeer peer;
  peer.Script({{ScriptedHttpPeer::Kind::Answer, LoginAnswer()}});
  m_authresponse user{};
  CQorpLC refused(Http(peer.Port()).c_str(), nullptr);
  EXPECT_EQ(LogIn(refused, &user), -1);
  EXPECT_EQ(peer.Connections(), 0);
  CQorpLC allowed(Http(peer.Port()).c_str(), nullptr, HttpAllowed());
  EXPECT_EQ(LogIn(allowed, &user), 0);
  EXPECT_EQ(user.userId, 5);
  EXPECT_NE(peer.Requests().at(0).find("<ns:qorpl-authenticatedrovetuser>"), std::string::npos);
}

TEST(QorpClient, FaultsMapToStatuses)
{
  TestCertificates certs;
  ASSERT_TRUE(certs.Ok());
  TestQorpServer server;
  server.loginResult = -3;
  int port = server.StartLocal(certs.ServerKeyFile());
  ASSERT_NE(port, 0);
  CQorpLC client(Https(port).c_str(), certs.CaFile().c_str());
  m_authresponse user{};
  EXPECT_EQ(LogIn(client, &user), -3);
  int result = 0;
  EXPECT_EQ(client.SetUpdateStatus(Text("alice"), -8, &result), -8);

  ScriptedHttpPeer peer;
  CQorpLC plain(Http(peer.Port()).c_str(), nullptr, HttpAllowed());
  m_channel_authresponse channel{};
  struct Case {
    const char* faultString;
    int login;
    int update;
  } cases[] = {{"-3", -3, -3}, {nullptr, -123, -1234}, {"Access denied", -123, -1234}};
  for (const Case& c : cases) {
    peer.Script({{ScriptedHttpPeer::Kind::Answer, ScriptedHttpPeer::FaultResponse(c.faultString)}});
    EXPECT_EQ(LogIn(plain, &user), c.login);
    EXPECT_EQ(plain.AuthenticateChannel(Text("c"), Text("d"), Text("v"), Text("a"), 1, &channel), c.login);
    EXPECT_EQ(plain.SetUpdateStatus(Text("alice"), 1, &result), c.update);
  }
}

TEST(QorpClient, ASilentServerGivesMinusOneAndALongEndpointIsRefused)
{
  ScriptedHttpPeer peer;
  peer.Script({{ScriptedHttpPeer::Kind::Silent, ""}});
  CQorpLCOptions options = HttpAllowed();
  options.timeouts = {500, 500, 500};
  CQorpLC client(Http(peer.Port()).c_str(), nullptr, options);
  m_authresponse user{};
  EXPECT_EQ(LogIn(client, &user), -1);

  std::string url = Http(peer.Port()) + "/" + std::string(1100, 'q');
  CQorpLC tooLong(url.c_str(), nullptr, HttpAllowed());
  int result = 0;
  EXPECT_EQ(LogIn(tooLong, &user), -1);
  EXPECT_EQ(tooLong.SetUpdateStatus(Text("alice"), 1, &result), -1);
  EXPECT_EQ(peer.Connections(), 1);
}
