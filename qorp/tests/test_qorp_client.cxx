// The conference-control client: log-ins over TLS against a server on
// 127.0.0.1 with certificates made at test time, certificates that do not
// fit, plain HTTP only when allowed, fault mapping and time-outs, and the
// reason in words of each failure.
#include "qorpTestServer.h"

#include <qorp/CQorpLC.h>

#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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

// A TCP socket on 127.0.0.1 bound to a free port: listening (connections
// complete in the kernel and hear nothing) or closed again (connections are
// refused).
class LocalPort {
 public:
  explicit LocalPort(bool listening)
  {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      m_port = ntohs(address.sin_port);
    if (listening)
      ::listen(m_fd, 4);
    else
      Close();
  }
  ~LocalPort() { Close(); }
  int Port() const { return m_port; }

 private:
  void Close()
  {
    if (m_fd >= 0)
      ::close(m_fd);
    m_fd = -1;
  }
  int m_fd = -1;
  int m_port = 0;
};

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

// A name outside ASCII reaches the server as its UTF-8 bytes and comes
// back so in the answer; a name no UTF-8 text holds (a surrogate) is
// refused by the server with a client fault naming the element, and no
// log-in runs.
TEST(QorpClient, NamesTravelAsUtf8AndTheServerRefusesOthers)
{
  testsupport::LogCapture log(2);
  TestCertificates certs;
  ASSERT_TRUE(certs.Ok());
  TestQorpServer server;
  int port = server.StartLocal(certs.ServerKeyFile());
  ASSERT_NE(port, 0);
  CQorpLC client(Https(port).c_str(), certs.CaFile().c_str());
  std::string name = "J\xC3\xBCrgen\xE2\x80\x94\xC3\xBC\xF0\x9F\x98\x80";
  m_authresponse user{};
  ASSERT_EQ(client.AuthenticateDrovetUser(name.data(), Text("d"), Text("1.10"), Text("10.0.0.1"), 41, &user), 0);
  EXPECT_EQ(server.LastUser(), name);
  EXPECT_EQ(std::string(user.drovetVersionName), name);
  m_channel_authresponse channel{};
  ASSERT_EQ(client.AuthenticateChannel(name.data(), Text("d"), Text("1.10"), Text("10.0.0.1"), 7, &channel), 0);
  EXPECT_EQ(server.LastUser(), name);

  const int before = server.logins.load();
  std::string surrogate = "ab\xED\xA0\x80";
  EXPECT_EQ(client.AuthenticateChannel(surrogate.data(), Text("d"), Text("1.10"), Text("10.0.0.1"), 7, &channel), -123);
  EXPECT_EQ(server.logins.load(), before);
  ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  EXPECT_EQ(log.Count("soap_faultstring: \"username is not valid UTF-8 (at byte 3)\""), 1) << log.Text();
  EXPECT_EQ(log.Count("QORP-L request refused: username of qorpl-authenticatechannel is not valid UTF-8 (at byte 3), "
                      "nothing done"),
            1)
      << log.Text();
}

// An answer whose header claims a body larger than the client takes is
// refused unread (the runtime would allocate the claim); the next log-in is
// answered.
TEST(QorpClient, AnAnswerClaimingAHugeBodyIsRefusedUnread)
{
  ScriptedHttpPeer peer;
  CQorpLC client(Http(peer.Port()).c_str(), nullptr, HttpAllowed());
  m_authresponse user{};
  for (const char* status : {"HTTP/1.1 527 X", "HTTP/1.1 200 OK"}) {
    SCOPED_TRACE(status);
    peer.Script(
        {{ScriptedHttpPeer::Kind::Answer,
          std::string(status) + "\r\nContent-Type: text/xml\r\nContent-Length: 130533333333333333\r\n\r\n<a>"}});
    EXPECT_EQ(LogIn(client, &user), SOAP_EOM);
  }
  peer.Script({{ScriptedHttpPeer::Kind::Answer, LoginAnswer()}});
  EXPECT_EQ(LogIn(client, &user), 0);
  EXPECT_EQ(user.userId, 5);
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

// The server's own answer refusing a log-in, a fault or an HTTP client
// error (4xx), is its refusal, told apart from a server that did not
// answer; the words carry the fault's string unless it only repeats the
// status. Any other status without a fault (a gateway's or a restarting
// server's 5xx, a redirect) is no answer of the service, and its words
// name the status.
TEST(QorpClient, TheServersRefusalIsToldApartFromNoAnswer)
{
  using Kind = CQorpLCReason::Kind;
  const auto status = [](const std::string& line, const std::string& fields = "Content-Length: 4\r\n\r\nbusy") {
    return ScriptedHttpPeer::Action{ScriptedHttpPeer::Kind::Answer, "HTTP/1.1 " + line + "\r\n" + fields};
  };
  const std::string noService = " in place of the service's answer";
  const struct {
    const char* what;
    ScriptedHttpPeer::Action action;
    Kind kind;
    std::string words;
  } cases[] = {
      {"a fault naming the element",
       {ScriptedHttpPeer::Kind::Answer,
        ScriptedHttpPeer::FaultResponse("username holds U+001B, a character it cannot carry (at byte 2)")},
       Kind::Refused,
       "refused by the server with result -123: username holds U+001B, a character it cannot carry (at byte 2)"},
      {"a fault with a status",
       {ScriptedHttpPeer::Kind::Answer, ScriptedHttpPeer::FaultResponse("-3")},
       Kind::Refused,
       "refused by the server with result -3"},
      {"400", status("400 Bad Request"), Kind::Refused, "refused by the server with HTTP status 400"},
      {"403", status("403 Forbidden"), Kind::Refused, "refused by the server with HTTP status 403"},
      {"502", status("502 Bad Gateway"), Kind::NoAnswer, "server not answering: HTTP status 502" + noService},
      {"503", status("503 Service Unavailable"), Kind::NoAnswer, "server not answering: HTTP status 503" + noService},
      {"504 in HTML", status("504 Gateway Timeout", "Content-Type: text/html\r\nContent-Length: 7\r\n\r\n<p></p>"),
       Kind::NoAnswer, "server not answering: HTTP status 504" + noService},
      {"301", status("301 Moved Permanently", "Location: http://127.0.0.1:1/qorp\r\nContent-Length: 0\r\n\r\n"),
       Kind::NoAnswer, "server not answering: HTTP status 301" + noService},
      {"silent", {ScriptedHttpPeer::Kind::Silent, ""}, Kind::NoAnswer, "server not answering: no answer within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpPeer peer;
    peer.Script({c.action});
    CQorpLCOptions options = HttpAllowed();
    // Short for the silent server alone: the others answer at once.
    const int timeoutMs = c.action.kind == ScriptedHttpPeer::Kind::Silent ? 300 : 30000;
    options.timeouts = {timeoutMs, timeoutMs, timeoutMs};
    CQorpLC client(Http(peer.Port()).c_str(), nullptr, options);
    m_authresponse user{};
    EXPECT_NE(LogIn(client, &user), 0);
    EXPECT_EQ(client.LastFailure().kind, c.kind);
    EXPECT_EQ(client.LastFailure().Words(), c.words);
  }
}

// An endpoint from which no host is read is refused when the client is
// made, TLS or not, with one level-2 line naming the log-in server: the
// client is not usable, says why, and every call, the file transfer's
// included, answers -1 at once, while the process's standard input holds
// typed text and its output is a pipe (without a host the runtime would
// write the request to standard output and read standard input as its
// answer).
TEST(QorpClient, AnEndpointWithoutAHostIsRefusedAndNeverUsesStandardInputOrOutput)
{
  ScriptedHttpPeer peer;  // what a runtime reading past a blank would reach
  const std::string port = std::to_string(peer.Port());
  CQorpLCOptions plain = HttpAllowed();
  plain.checkHostName = false;
  testsupport::TempFolder folder;
  const struct {
    std::string endpoint;
    CQorpLCOptions options;
    const char* refusal;
  } cases[] = {
      {"https://:" + port + "/qorp", {}, "names no host"},
      {"https://", {}, "names no host"},
      {"https:///x:443", {}, "names no host"},
      {"https://   :" + port, {}, "names no host"},
      {"", {}, "names no host"},
      {"http://:" + port, plain, "names no host"},
      {":" + port, plain, "names no host"},
      {"   :" + port, plain, "names no host"},
      {"http://127.0.0.1:1 :" + port, plain, "holds a blank or a control character"},
  };
  const std::string typed = "login alice secret\nquit\n";
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.endpoint + "'");
    testsupport::LogCapture log(2);
    std::string written, unread;
    {
      testsupport::StandardStreamsAsPipes streams(typed);
      ASSERT_TRUE(streams.Ok());
      CQorpLC client(c.endpoint.c_str(), nullptr, c.options);
      SoapFileSettings files;
      files.enabled = true;
      files.folder = folder.Path();
      client.SetFileTransfer(files);
      EXPECT_FALSE(client.IsUsable());
      EXPECT_EQ(client.LastFailure().kind, CQorpLCReason::Kind::ClientUnusable);
      EXPECT_EQ(
          client.LastFailure().Words(),
          "the log-in client could not be set up: the log-in server's endpoint '" + c.endpoint + "' " + c.refusal);
      m_authresponse user{};
      m_channel_authresponse channel{};
      int result = 0;
      EXPECT_EQ(LogIn(client, &user), -1);
      EXPECT_EQ(client.AuthenticateChannel(Text("c"), Text("digest-secret"), Text("v"), Text("a"), 1, &channel), -1);
      EXPECT_EQ(client.SetUpdateStatus(Text("alice"), 1, &result), -1);
      EXPECT_EQ(client.GetImage(Text("image.jpg")), -1);
      written = streams.Written();
      unread = streams.Unread();
    }
    EXPECT_EQ(written, "");
    EXPECT_EQ(unread, typed);
    EXPECT_EQ(peer.Connections(), 0);
    EXPECT_EQ(log.Count("of the log-in server refused: it " + std::string(c.refusal)), 1) << log.Text();
    EXPECT_EQ(log.Text().find("digest-secret"), std::string::npos);
  }
}

// Each way a log-in can come to nothing has its own reason, and its words
// name what a person has to look at: the server, the certificate, the CA
// file or store, the server's status.
TEST(QorpClient, EachFailureHasItsReasonInWords)
{
  TestCertificates certs;
  ASSERT_TRUE(certs.Ok());
  using Kind = CQorpLCReason::Kind;
  CQorpLCOptions quick;
  quick.timeouts = {300, 300, 300};
  CQorpLCOptions missing;
  missing.missingCaFile = "/nowhere/cacert.pem";
  struct Case {
    const char* what;
    std::string serverKey;  // empty: no server
    int serverStatus;
    bool listenOnly;  // a port that accepts and never speaks TLS
    std::string caFile;  // empty: the system's store
    CQorpLCOptions options;
    Kind kind;
    int code;  // 0: not checked
    std::vector<std::string> words;
  } cases[] = {
      {"answered", certs.ServerKeyFile(), 0, false, certs.CaFile(), {}, Kind::None, 0, {"answered"}},
      {"refused with a status",
       certs.ServerKeyFile(),
       -3,
       false,
       certs.CaFile(),
       {},
       Kind::Refused,
       -3,
       {"refused by the server with result -3"}},
      {"certificate of another host",
       certs.OtherHostKeyFile(),
       0,
       false,
       certs.CaFile(),
       {},
       Kind::NotForServer,
       X509_V_ERR_IP_ADDRESS_MISMATCH,
       {"certificate not valid for the server", "TLS verification error 64"}},
      {"an unknown CA",
       certs.ServerKeyFile(),
       0,
       false,
       certs.OtherCaFile(),
       {},
       Kind::NotTrusted,
       0,
       {"certificate not trusted by the CA file " + certs.OtherCaFile(), "TLS verification error"}},
      {"the system store",
       certs.ServerKeyFile(),
       0,
       false,
       "",
       missing,
       Kind::NotTrusted,
       0,
       {"/nowhere/cacert.pem not found and the system CA store does not trust the server", "TLS verification error"}},
      {"nothing listening",
       "",
       0,
       false,
       certs.CaFile(),
       {},
       Kind::Unreachable,
       0,
       {"server not reachable: Connection refused"}},
      {"no TLS handshake",
       "",
       0,
       true,
       certs.CaFile(),
       quick,
       Kind::NoAnswer,
       0,
       {"server not answering: no connection or TLS handshake within 300 ms"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestQorpServer server;
    server.loginResult = c.serverStatus;
    LocalPort port(c.listenOnly);
    const int serverPort = c.serverKey.empty() ? port.Port() : server.StartLocal(c.serverKey);
    ASSERT_NE(serverPort, 0);
    CQorpLC client(Https(serverPort).c_str(), c.caFile.empty() ? nullptr : c.caFile.c_str(), c.options);
    EXPECT_EQ(client.LastFailure().kind, Kind::None);
    m_authresponse user{};
    const int result = LogIn(client, &user);
    const CQorpLCReason reason = client.LastFailure();
    EXPECT_EQ(reason.kind, c.kind) << reason.Words();
    EXPECT_EQ(result == 0, c.kind == Kind::None);
    if (c.code != 0) {
      EXPECT_EQ(reason.code, c.code);
    }
    for (const std::string& piece : c.words)
      EXPECT_NE(reason.Words().find(piece), std::string::npos) << reason.Words();
  }

  // Set-up failures and a missing CA file, known before anything is sent.
  CQorpLC plain(Http(1).c_str(), nullptr);
  EXPECT_EQ(plain.LastFailure().kind, Kind::ClientUnusable);
  EXPECT_EQ(plain.LastFailure().Words(), "the log-in client could not be set up: a plain HTTP endpoint is refused");
  testsupport::TempFolder folder;
  const std::string junk = folder.File("junk.pem");
  ASSERT_TRUE(testsupport::TempFolder::Write(junk, "not a certificate\n"));
  CQorpLC unloadable(Https(1).c_str(), junk.c_str());
  EXPECT_EQ(unloadable.LastFailure().kind, Kind::ClientUnusable);
  EXPECT_NE(unloadable.LastFailure().Words().find("with the CA file " + junk), std::string::npos)
      << unloadable.LastFailure().Words();
  EXPECT_EQ(CQorpLCReason::NoCaFile("/etc/x/cacert.pem").Words(), "no CA file: /etc/x/cacert.pem not found");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(CQorpLCReason::NoCaFile("cacert.pem").detail, std::string(cwd) + "/cacert.pem");
  EXPECT_EQ(CQorpLCReason::Denied("KO:17").Words(), "refused by the server with status 'KO:17'");
  EXPECT_EQ(CQorpLCReason::Denied("").Words(), "refused by the server with status ''");
}

// A TLS server that takes the request and never answers: the log-in gives
// up when the 5 s receive time-out ends, without waiting on for the
// server's TLS close.
TEST(QorpClient, ASilentTlsServerIsGivenUpAfterTheReceiveTimeOut)
{
  TestCertificates certs;
  ASSERT_TRUE(certs.Ok());
  TestQorpServer server;
  server.Hold();
  const int port = server.StartLocal(certs.ServerKeyFile());
  ASSERT_NE(port, 0);
  CQorpLC client(Https(port).c_str(), certs.CaFile().c_str());
  m_authresponse user{};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LogIn(client, &user), -1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LE(took, std::chrono::seconds(6));
  EXPECT_EQ(server.logins.load(), 1);
  EXPECT_EQ(client.LastFailure().kind, CQorpLCReason::Kind::NoAnswer);
  EXPECT_EQ(client.LastFailure().Words(), "server not answering: no answer within 5 s");
}
