// The conference-control server over TLS: what Start refuses (the process
// goes on), the test operation's status rule, clients that do not speak
// TLS, the base operations, stopping, and the logs.
#include "qorpTestServer.h"

#include <qorp/CQorpLC.h>
#include <soapenv/soapServe.h>

#include <testsupport/soapPeers.h>
#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using testsupport::LogCapture;
using testsupport::RawConnection;
using testsupport::TempFolder;
using testsupport::TestCertificates;

namespace qorptest {
// The service's namespace table, for calls made with the generated stubs.
#include <qorp.nsmap>
}  // namespace qorptest

namespace {

char* ServerText(const char* text)
{
  return const_cast<char*>(text);
}

std::string ServerHttps(int port)
{
  return "https://127.0.0.1:" + std::to_string(port) + "/qorp";
}

// A port that a listening socket holds.
int ListeningPort(int& fd)
{
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

// Sends bytes over TLS to 127.0.0.1:port (trusting the CA file) and returns
// what comes back until the server closes, or until no byte came for
// recvTimeoutMs.
// Sends bytes over TLS, then the bytes of last in a write of their own, and
// reads the answer until the server closes.
std::string TlsExchange(int port, const std::string& caFile, const std::string& bytes, int recvTimeoutMs,
                        const std::string& last = "")
{
  RawConnection tcp(port, recvTimeoutMs);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, tcp.Fd());
  std::string answer;
  if (tcp.Connected() && SSL_connect(ssl) == 1 && SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0 &&
      (last.empty() || SSL_write(ssl, last.data(), static_cast<int>(last.size())) > 0)) {
    char buffer[4096];
    int got = 0;
    while ((got = SSL_read(ssl, buffer, sizeof buffer)) > 0)
      answer.append(buffer, static_cast<size_t>(got));
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  return answer;
}

}  // namespace

TEST(QorpServer, StartRefusesAKeyFileWithoutPassPhraseOrThatDoesNotOpen)
{
  LogCapture log;
  TestCertificates certs;
  TestQorpServer server;
  EXPECT_EQ(server.Start("127.0.0.1", 0, certs.ServerKeyFile().c_str(), nullptr), 0);
  EXPECT_EQ(log.Count("Start(): failed - no password for key file!"), 1);
  EXPECT_EQ(server.Start("127.0.0.1", 0, "/nonexistent/key.pem", "pass"), 0);
  EXPECT_EQ(log.Count("Start(): failed - no file under specified key file path: \"/nonexistent/key.pem\""), 1);
  EXPECT_EQ(server.GetPort(), 0);
  server.Wait();  // no thread runs
}

TEST(QorpServer, TlsOrBindFailuresRefuseTheStartAndTheServerCanStartAgain)
{
  TestCertificates certs;
  ASSERT_TRUE(certs.Ok());
  TempFolder folder;
  std::string notAKey = folder.File("garbage.pem");
  TempFolder::Write(notAKey, "not a certificate");
  int holder = -1;
  const int takenPort = ListeningPort(holder);
  ASSERT_NE(takenPort, 0);
  struct Case {
    const char* what;
    std::string keyFile;
    const char* passPhrase;
    int port;
    const char* logged;
  } cases[] = {
      {"not a key file", notAKey, "pass", 0, "Start(): failed to setup ssl server context - "},
      {"wrong pass phrase", certs.ServerKeyFile(), "wrong pass phrase", 0,
       "Start(): failed to setup ssl server context - "},
      {"port already taken", certs.ServerKeyFile(), TestCertificates::PassPhrase(), takenPort,
       "Start(): soap_bind error - "},
  };
  TestQorpServer server;
  for (const Case& c : cases) {
    LogCapture log(2);
    EXPECT_EQ(server.Start("127.0.0.1", c.port, c.keyFile.c_str(), c.passPhrase), 0) << c.what;
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << c.what << ": " << log.Text();
  }
  ::close(holder);
  // The refused starts left nothing behind: the same server starts and answers.
  const int port = server.StartLocal(certs.ServerKeyFile());
  ASSERT_NE(port, 0);
  TlsCaller caller(certs.CaFile(), qorptest::namespaces);
  int result = 0;
  EXPECT_EQ(qorp::soap_call_ns__qorpl_test(caller.ctx, ServerHttps(port).c_str(), "", ServerText("7"), &result),
            SOAP_OK);
  EXPECT_EQ(result, 7);
  server.Stop();
  server.Wait();
}

TEST(QorpServer, TestAnswersItsNumberAndOnlyMinusOneIsAFault)
{
  TestCertificates certs;
  TestQorpServer server;
  int port = server.StartLocal(certs.ServerKeyFile());
  ASSERT_NE(port, 0);
  std::string url = ServerHttps(port);
  struct Case {
    const char* text;
    int error;
    int result;
  } cases[] = {{"-7", SOAP_OK, -7}, {"5", SOAP_OK, 5}, {"-1", SOAP_SVR_FAULT, 0}};
  for (const Case& c : cases) {
    TlsCaller caller(certs.CaFile(), qorptest::namespaces);
    int result = 0;
    EXPECT_EQ(qorp::soap_call_ns__qorpl_test(caller.ctx, url.c_str(), "", ServerText(c.text), &result), c.error)
        << c.text;
    if (c.error == SOAP_OK)
      EXPECT_EQ(result, c.result) << c.text;
    else
      EXPECT_STREQ(soap_fault_string(caller.ctx), "-1");
  }
}

TEST(QorpServer, TheBaseAnswersMinusOneAndAPlainClientIsRefusedAtTheHandshake)
{
  TestCertificates certs;
  CQorpLS server(TestQorpServer::QuickSettings());
  ASSERT_EQ(server.Start("127.0.0.1", 0, certs.ServerKeyFile().c_str(), TestCertificates::PassPhrase()), 1);
  int port = server.GetPort();
  {
    RawConnection plain(port);
    plain.Send(testsupport::HttpPostRequest(testsupport::SoapEnvelope("urn:qorpl", "<ns:qorpl-test/>")));
    std::string answer = plain.ReadAll();
    EXPECT_EQ(answer.find("HTTP/1."), std::string::npos) << answer;
  }
  CQorpLC client(ServerHttps(port).c_str(), certs.CaFile().c_str());
  m_authresponse user{};
  EXPECT_EQ(client.AuthenticateDrovetUser(ServerText("u"), ServerText("d"), ServerText("v"), ServerText("a"), 1, &user),
            -1);
  int result = 0;
  EXPECT_EQ(client.SetUpdateStatus(ServerText("u"), 1, &result), -1);
  server.Stop();
  server.Wait();
}

// Over TLS as over plain HTTP: a body that is no envelope is answered with a
// client fault at once (not after the 40 s receive time-out) and its
// kept-alive connection closed; the server goes on serving.
TEST(QorpServer, ABodyThatIsNoEnvelopeGetsAClientFaultAtOnce)
{
  TestCertificates certs;
  ASSERT_TRUE(certs.Ok());
  TestQorpServer server;
  const int port = server.StartLocal(certs.ServerKeyFile());
  ASSERT_NE(port, 0);
  for (const char* body : {"hello world", "<a/>"}) {
    const std::string answer = TlsExchange(port, certs.CaFile(), testsupport::HttpPostRequest(body, true), 5000);
    EXPECT_EQ(testsupport::HttpStatus(answer), 500) << body << "\n" << answer;
    EXPECT_EQ(testsupport::XmlText(answer, "faultcode"), "SOAP-ENV:Client") << body;
    EXPECT_EQ(testsupport::XmlText(answer, "faultstring"), kSoapFaultNotEnvelope) << body;
  }
  TlsCaller caller(certs.CaFile(), qorptest::namespaces);
  int result = 0;
  EXPECT_EQ(qorp::soap_call_ns__qorpl_test(caller.ctx, ServerHttps(port).c_str(), "", ServerText("3"), &result),
            SOAP_OK);
  EXPECT_EQ(result, 3);
}

// A header the server will not take is refused over TLS as over plain HTTP,
// before any of the body it claims is read: 400 for a first line that is
// no request line (also one whose target is a number), 413 (without "100
// Continue") for a length over the limit, and 413 for a body in chunks that
// passes it.
TEST(QorpServer, AHeaderThatIsNotTakenIsRefusedOverTlsAndServingGoesOn)
{
  TestCertificates certs;
  ASSERT_TRUE(certs.Ok());
  TestQorpServer server;
  const int port = server.StartLocal(certs.ServerKeyFile());
  ASSERT_NE(port, 0);
  // A body in chunks that stays within the limit until its last write,
  // which passes it: the server has read every byte when it answers.
  const std::string envelope = testsupport::SoapEnvelope(
      "urn:qorpl", "<ns:qorpl-test><text>" + std::string((1 << 20) + 8192, 't') + "</text></ns:qorpl-test>");
  const size_t within = (1 << 20) - 8192;
  const std::string firstChunks = testsupport::HttpChunks(envelope.substr(0, within), false);
  const std::string lastChunks = testsupport::HttpChunks(envelope.substr(within));
  const struct {
    std::string head;
    int status;
    const char* fault;
    std::string last{};  // sent in a write of its own
  } cases[] = {
      {"POSx 527\r\nContent-Length: 130533333333333333\r\n\r\n", 400, kSoapFaultNotRequest},
      {"POST 404 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 400, kSoapFaultNotRequest},
      {"POST /qorp HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\nExpect: 100-continue\r\n\r\n", 413,
       kSoapFaultRequestTooLarge},
      {"POST /qorp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + firstChunks, 413,
       kSoapFaultRequestTooLarge, lastChunks},
  };
  for (const auto& c : cases) {
    const std::string answer = TlsExchange(port, certs.CaFile(), c.head, 5000, c.last);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.head.substr(0, 200) << "\n"
                                                                                 << answer;
    EXPECT_EQ(testsupport::XmlText(answer, "faultstring"), c.fault) << c.head.substr(0, 200);
  }
  TlsCaller caller(certs.CaFile(), qorptest::namespaces);
  int result = 0;
  EXPECT_EQ(qorp::soap_call_ns__qorpl_test(caller.ctx, ServerHttps(port).c_str(), "", ServerText("3"), &result),
            SOAP_OK);
  EXPECT_EQ(result, 3);
}

// The serving threads take turns at waiting for a connection: an idle
// server's accept time-outs come one per period however many threads it
// has, and a stop is seen within one time-out, not within one per thread.
TEST(QorpServer, OneThreadAtATimeWaitsForAConnection)
{
  using std::chrono::steady_clock;
  TestCertificates certs;
  ASSERT_TRUE(certs.Ok());
  LogCapture log;
  constexpr int kAcceptTimeoutMs = 500;
  SoapServerSettings settings = TestQorpServer::QuickSettings();
  settings.acceptTimeoutMs = kAcceptTimeoutMs;
  settings.serveThreads = 8;
  TestQorpServer server(settings);
  const auto started = steady_clock::now();
  ASSERT_NE(server.StartLocal(certs.ServerKeyFile()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kAcceptTimeoutMs + 100));
  const auto stopping = steady_clock::now();
  server.Stop();
  server.Wait();
  const auto stopped = steady_clock::now();
  ASSERT_TRUE(LogCapture::WaitForHandedOverLines());
  const auto periods =
      std::chrono::duration_cast<std::chrono::milliseconds>(stopped - started).count() / kAcceptTimeoutMs;
  EXPECT_LE(log.Count("SoapProcessing(): Timeout -- continuing..."), periods + 1);
  // Threads waiting out one accept time-out each, in turn, would take 8.
  EXPECT_LT(stopped - stopping, std::chrono::milliseconds(6 * kAcceptTimeoutMs));
}

// A complete request read by a serving thread while a log-in runs waits for
// that log-in to end. When it gets the operation lock only after the stop's
// bound, it is closed without an answer, never applied and logged, whatever
// its operation (a log-in, the test operation, a file operation), so the
// requests waiting there do not hold the stop one after another.
TEST(QorpServer, ARequestWaitingForTheOperationLockPastTheStopsBoundIsClosedUnanswered)
{
  TestCertificates certs;
  ASSERT_TRUE(certs.Ok());
  LogCapture log(4);
  const auto request = [](const std::string& operation, const std::string& members) {
    return testsupport::HttpPostRequest(
        testsupport::SoapEnvelope("urn:qorpl", "<ns:" + operation + ">" + members + "</ns:" + operation + ">"));
  };
  const std::string login = request("qorpl-authenticatedrovetuser",
                                    "<username>u</username><hexPaSsmd5Pswd>d</hexPaSsmd5Pswd><version>v</version>"
                                    "<ipAddress>a</ipAddress><srcCallId>1</srcCallId>");
  const std::string waiting[] = {login, request("qorpl-test", "<string>3</string>"),
                                 request("qorpl-getData", "<names></names>")};
  constexpr int kBoundMs = 1000;  // the stop's grace and what follows it
  SoapServerSettings settings = TestQorpServer::QuickSettings();
  settings.serveThreads = 1 + static_cast<int>(std::size(waiting));  // each request on a thread of its own
  settings.stopGraceMs = kBoundMs / 2;
  settings.stopFinishMs = kBoundMs / 2;
  TestQorpServer server(settings);
  const int port = server.StartLocal(certs.ServerKeyFile());
  ASSERT_NE(port, 0);
  server.Hold();
  std::vector<std::string> answers(1 + std::size(waiting), "(not read)");
  std::vector<std::thread> clients;
  clients.emplace_back([&] { answers[0] = TlsExchange(port, certs.CaFile(), login, 30000); });
  EXPECT_TRUE(testsupport::WaitFor([&] { return server.logins.load() == 1; }, 30000)) << "the log-in is not held";
  for (size_t i = 0; i < std::size(waiting); ++i)
    clients.emplace_back([&, i] { answers[i + 1] = TlsExchange(port, certs.CaFile(), waiting[i], 30000); });
  // Time for the serving threads to read them; one read only after the
  // bound would be closed all the same, by the check before its dispatch.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  server.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kBoundMs));
  server.Release();
  for (std::thread& client : clients)
    client.join();
  server.Wait();
  EXPECT_EQ(testsupport::HttpStatus(answers[0]), 200) << answers[0];
  for (size_t i = 0; i < std::size(waiting); ++i)
    EXPECT_EQ(answers[i + 1], "") << waiting[i];
  EXPECT_EQ(server.logins.load(), 1) << "a log-in closed unanswered was applied";
  ASSERT_TRUE(LogCapture::WaitForHandedOverLines());
  EXPECT_EQ(log.Count("SOAP request from 127.0.0.1 reached after the stop's bound: closed without an answer, "
                      "nothing done"),
            static_cast<int>(std::size(waiting)))
      << log.Text();
}

TEST(QorpServerLogs, NoDigestOrMediaKeyReachesTheLogAtAnyLevel)
{
  LogCapture log;
  TestCertificates certs;
  {
    TestQorpServer server;
    int port = server.StartLocal(certs.ServerKeyFile());
    ASSERT_NE(port, 0);
    CQorpLC client(ServerHttps(port).c_str(), certs.CaFile().c_str());
    m_authresponse user{};
    ASSERT_EQ(client.AuthenticateDrovetUser(ServerText("alice"), ServerText("digest-secret"), ServerText("1.10"),
                                            ServerText("10.0.0.1"), 41, &user),
              0);
    server.loginResult = -3;
    m_channel_authresponse channel{};
    EXPECT_EQ(client.AuthenticateChannel(ServerText("c"), ServerText("password=pw-secret"), ServerText("1.10"),
                                         ServerText("10.0.0.1"), 41, &channel),
              -3);
    server.Stop();
    server.Wait();
  }
  std::string text = log.Text();
  EXPECT_NE(text.find("CQorpLS::SoapProcessing(): QORP-L SOAP processing started"), std::string::npos);
  EXPECT_NE(text.find("SoapProcessing(): QORP-L SOAP processing stopped"), std::string::npos);
  EXPECT_NE(text.find("CQorpLC::AuthenticateChannel() Error - soap_faultstring: \"-3\""), std::string::npos) << text;
  for (const char* secret : {"digest-secret", "pw-secret", kTestMediaKey, TestCertificates::PassPhrase()})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}
