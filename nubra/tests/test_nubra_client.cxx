// The interface-control client against the real server on 127.0.0.1 and
// against a scripted peer: typed round trips, fault mapping, time-outs,
// retries after a reset, a refused endpoint and the life of answer strings.
#include <testsupport/scriptedNubraServer.h>

#include <nubra/CNubraC.h>

#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using testsupport::ScriptedHttpPeer;
using testsupport::ScriptedNubraServer;

namespace {

char* Text(const char* text)
{
  return const_cast<char*>(text);
}

std::string Url(int port)
{
  return "http://127.0.0.1:" + std::to_string(port);
}

class NubraClientTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    port = server.StartLocal();
    ASSERT_NE(port, 0);
    client = std::make_unique<CNubraC>(Url(port).c_str(), nullptr);
  }

  ScriptedNubraServer server;
  int port = 0;
  std::unique_ptr<CNubraC> client;
  char* token = Text("placeHolder_Vacant");
};

}  // namespace

TEST_F(NubraClientTest, OperationsRoundTripTheirTypedValues)
{
  m_versionresponse version{};
  ASSERT_EQ(client->GetVersion(token, &version), 0);
  EXPECT_STREQ(version.versionName, "2_7_1_1_win32");
  EXPECT_EQ(version.majorVersion, 2);
  EXPECT_EQ(version.minorVersion, 7);
  EXPECT_STREQ(version.opt_info_str, "version info");

  m_createconnectionresponse created{};
  ASSERT_EQ(client->CreateConnection(Text("Spacer"), Text("alice"), Text("pw"), Text("login.example"), 8443,
                                     Text("media.example"), 6000, nullptr, &created),
            0);
  EXPECT_EQ(created.conId, 14443);
  EXPECT_STREQ(created.opt_info_str, "alice");
  EXPECT_EQ(server.LastPassword(), "pw");

  ASSERT_EQ(client->CreateConnectionNoAuth(token, Text("bob"), 0xFFFFFFFFu, nullptr, 1, nullptr, &created), 0);
  EXPECT_EQ(server.CallsOf("CreateConnectionNoAuth").back().arguments.at(1), "4294967295");

  m_updateconferenceresponse updated{};
  const uint64_t bigConference = 0xFEDCBA9876543210ull;
  ASSERT_EQ(client->UpdateConference(token, 5, bigConference, 2, nullptr, &updated), 0);
  EXPECT_EQ(updated.response, 7);
  EXPECT_EQ(std::string(updated.opt_info_str), std::to_string(bigConference));
  m_conferencestatusresponse status{};
  ASSERT_EQ(client->GetConferenceStatus(token, 5, (3ull << 32) + 1, &status), 0);
  EXPECT_EQ(status.confstatus, 3);

  int result = 0;
  ASSERT_EQ(client->SetConfiguration(token, Text("master"), 0xFFFFFFFFu, 1, 20, 0, 0, 64, 200, 1, 65535, 16000, 2, 0, 0,
                                     0, 1, &result),
            0);
  EXPECT_EQ(result, 65535 + 16000 + 1);
  EXPECT_EQ(server.CallsOf("SetConfiguration").back().arguments.at(1), "4294967295");
  ASSERT_EQ(client->SetAudioGains(token, 1, -12, 7, &result), 0);
  EXPECT_EQ(result, -12 * 1000 + 7);
  ASSERT_EQ(client->DestroyConnection(token, 21, &result), 0);
  EXPECT_EQ(result, 42);
  ASSERT_EQ(client->Command(token, 9, Text("x"), &result), 0);
  EXPECT_EQ(result, 0);

  m_statisticresponse statistics{};
  ASSERT_EQ(client->GetStatistics(token, 123, &statistics), 0);
  EXPECT_EQ(statistics.stats_time_interval_ms, 0xFFFFFFFFu);
  EXPECT_EQ(statistics.cnt_packets_incoming, 123u);
  EXPECT_EQ(statistics.inactive_count, 13u);

  m_arrayconnectionstatusresponse all{};
  server.Script([](ScriptedNubraServer::Answers& a) { a.connections = 3; });
  ASSERT_EQ(client->GetAllConnectionStatus(token, &all), 0);
  ASSERT_EQ(all.__size, 3);
  EXPECT_EQ(all.item[2].conId, 102);
  EXPECT_EQ(all.item[2].nbrOfOutputConnected, 4);

  char* value = nullptr;
  ASSERT_EQ(client->GetGlobalConfiguration(token, Text("codec"), &value), 0);
  EXPECT_STREQ(value, "value of codec");
}

TEST_F(NubraClientTest, AnswerStringsLiveUntilTheNextCall)
{
  char* list = nullptr;
  ASSERT_EQ(client->GetAllConnections(token, &list), 0);
  std::string kept(list);
  m_versionresponse version{};
  EXPECT_EQ(std::string(list), kept);  // still readable before the next call
  ASSERT_EQ(client->GetVersion(token, &version), 0);
  EXPECT_STREQ(version.versionName, "2_7_1_1_win32");
}

TEST_F(NubraClientTest, ServerStatusesComeBackAsTheMethodsResult)
{
  m_statusresponse status{};
  server.SetStatus("GetStatus", -5);
  EXPECT_EQ(client->GetStatus(token, &status), -5);
  server.SetStatus("GetStatus", 3);
  EXPECT_EQ(client->GetStatus(token, &status), 0);  // a positive status answers normally
  EXPECT_EQ(status.interfaceNbr, 13);
  m_lastaudiodevresponse devices{};
  EXPECT_EQ(client->GetLastAudioDeviceSelection(token, 1, &devices), -1);  // base slot
  m_versionresponse version{};
  EXPECT_EQ(client->GetVersion(Text("wrong"), &version), -1);
  EXPECT_EQ(client->GetVersion(nullptr, &version), -1);
}

TEST(NubraClientFaults, FaultStringsMapToStatuses)
{
  ScriptedHttpPeer peer;
  CNubraC client(Url(peer.Port()).c_str(), "ca.pem");
  struct Case {
    const char* faultString;
    int result;
  } cases[] = {{"-1", -1}, {"-7", -7}, {nullptr, -1234}, {"Access denied", -1234}, {"0", -1234}};
  for (const Case& c : cases) {
    peer.Script({{ScriptedHttpPeer::Kind::Answer, ScriptedHttpPeer::FaultResponse(c.faultString)}});
    m_versionresponse version{};
    EXPECT_EQ(client.GetVersion(Text("t"), &version), c.result) << (c.faultString ? c.faultString : "(null)");
  }
  std::vector<std::string> requests = peer.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests[0].find("SOAPAction: \"\""), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("<ns:nubra-getversion>"), std::string::npos) << requests[0];
}

// Only a fault or an HTTP client error (4xx) is the service's own answer;
// any other status without a fault (a gateway's or a restarting server's
// 5xx, a redirect) leaves the request unanswered: the service may have
// carried it out, or may carry it out when asked again.
TEST(NubraClientFaults, OnlyAFaultOrAClientErrorIsTheServicesAnswer)
{
  ScriptedHttpPeer peer;
  CNubraC client(Url(peer.Port()).c_str(), nullptr, SoapClientTimeouts{30000, 30000, 30000});
  const auto status = [](const char* line) {
    return std::string("HTTP/1.1 ") + line + "\r\nContent-Type: text/html\r\nContent-Length: 7\r\n\r\n<p></p>";
  };
  const struct {
    std::string answer;
    int result;
    bool unanswered;
  } cases[] = {
      {ScriptedHttpPeer::FaultResponse("-7"), -7, false},
      {status("400 Bad Request"), 400, false},
      {status("403 Forbidden"), 403, false},
      {status("502 Bad Gateway"), 502, true},
      {status("503 Service Unavailable"), 503, true},
      {status("504 Gateway Timeout"), 504, true},
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n", 301, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, c.answer.find('\r')));
    peer.Script({{ScriptedHttpPeer::Kind::Answer, c.answer}});
    m_createconnectionresponse created{};
    EXPECT_EQ(
        client.CreateConnection(Text("t"), Text("alice"), Text("pw"), Text("l"), 1, Text("m"), 2, nullptr, &created),
        c.result);
    EXPECT_EQ(client.LastRequestUnanswered(), c.unanswered);
  }
}

// An answer whose header gives its length as 0 has ended with its header:
// the call returns at once with the answer's status (not a success, as no
// envelope came), while the server holds the connection open, rather than
// after the receive time-out (30 s here).
TEST(NubraClientFaults, AnAnswerOfLengthZeroEndsTheCallAtOnce)
{
  constexpr int kTimeoutMs = 30000;
  ScriptedHttpPeer peer;
  for (const char* line : {"200 OK", "500 Internal Server Error"}) {
    SCOPED_TRACE(line);
    peer.Script({{ScriptedHttpPeer::Kind::AnswerAndHold,
                  std::string("HTTP/1.1 ") + line + "\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n"}});
    CNubraC client(Url(peer.Port()).c_str(), nullptr, SoapClientTimeouts{kTimeoutMs, kTimeoutMs, kTimeoutMs});
    m_versionresponse version{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.GetVersion(Text("t"), &version), std::atoi(line));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs / 2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(client.LastRequestUnanswered());
  }
}

TEST(NubraClientFaults, ASilentServerGivesMinusOneWithinTheTimeouts)
{
  ScriptedHttpPeer peer;
  peer.Script({{ScriptedHttpPeer::Kind::Silent, ""}});
  CNubraC client(Url(peer.Port()).c_str(), nullptr, SoapClientTimeouts{500, 500, 500});
  m_versionresponse version{};
  EXPECT_EQ(client.GetVersion(Text("t"), &version), -1);
  EXPECT_EQ(peer.Connections(), 1);
}

TEST(NubraClientFaults, ResetConnectionsAreSentAgainAtMostThreeTimes)
{
  ScriptedHttpPeer::Action reset{ScriptedHttpPeer::Kind::Reset, ""};
  ScriptedHttpPeer::Action answer{ScriptedHttpPeer::Kind::Answer,
                                  ScriptedHttpPeer::OkResponse("urn:nubra",
                                                               "<ns:nubra-destroyconnectionResponse><result>5</result>"
                                                               "</ns:nubra-destroyconnectionResponse>")};
  {
    ScriptedHttpPeer peer;
    peer.Script({reset, reset, reset, answer});
    CNubraC client(Url(peer.Port()).c_str(), nullptr);
    int result = 0;
    EXPECT_EQ(client.DestroyConnection(Text("t"), 1, &result), 0);
    EXPECT_EQ(result, 5);
    EXPECT_EQ(peer.Connections(), 4);
  }
  {
    ScriptedHttpPeer peer;
    peer.Script({reset, reset, reset, reset, answer});
    CNubraC client(Url(peer.Port()).c_str(), nullptr);
    int result = 0;
    EXPECT_EQ(client.DestroyConnection(Text("t"), 1, &result), -1);  // the end-of-file result of the reset
    EXPECT_EQ(peer.Connections(), 4);
    // SetAudioGains sends once.
    peer.Script({reset, answer});
    EXPECT_NE(client.SetAudioGains(Text("t"), 1, 0, 0, &result), 0);
    EXPECT_EQ(peer.Connections(), 5);
  }
}

TEST(NubraClientEndpoint, AnEndpointTooLongForItsBufferIsRefused)
{
  ScriptedHttpPeer peer;
  std::string url = Url(peer.Port()) + "/" + std::string(1100, 'p');
  CNubraC client(url.c_str(), nullptr);
  m_versionresponse version{};
  int result = 0;
  EXPECT_EQ(client.GetVersion(Text("t"), &version), -1);
  EXPECT_EQ(client.KillSelf(Text("t"), &result), -1);
  EXPECT_EQ(peer.Connections(), 0);
  CNubraC none(nullptr, nullptr);
  EXPECT_EQ(none.GetVersion(Text("t"), &version), -1);
}

// An endpoint from which no host is read (the panel's "host:port" with an
// empty or blank host, an empty text) is refused when the client is made,
// with one level-2 line naming the trunk host's control server: every call,
// the file transfer's included, answers -1 at once, while the process's
// standard input holds typed text and its output is a pipe. Without a host
// the runtime would write the request, access token included, to standard
// output and read standard input as its answer.
TEST(NubraClientEndpoint, AnEndpointWithoutAHostIsRefusedAndNeverUsesStandardInputOrOutput)
{
  ScriptedHttpPeer peer;  // what a runtime reading past a blank would reach
  const std::string port = std::to_string(peer.Port());
  testsupport::TempFolder folder;
  ASSERT_TRUE(testsupport::TempFolder::Write(folder.File("upload"), "upload"));
  const struct {
    std::string endpoint;
    const char* refusal;
  } cases[] = {
      {":" + port, "names no host"},
      {"", "names no host"},
      {"   :" + port, "names no host"},
      {"\t:" + port, "names no host"},
      {"http://:" + port + "/", "names no host"},
      {"http://   :" + port, "names no host"},
      {"http:///x", "names no host"},
      {"127.0.0.1:1 :" + port, "holds a blank or a control character"},
      {"127.0.0.1:" + port + " ", "holds a blank or a control character"},
  };
  const std::string typed = "devices\nhelp\nquit\n";
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.endpoint + "'");
    testsupport::LogCapture log(2);
    std::string written, unread;
    {
      testsupport::StandardStreamsAsPipes streams(typed);
      ASSERT_TRUE(streams.Ok());
      CNubraC client(c.endpoint.c_str(), nullptr, SoapClientTimeouts{1000, 1000, 1000});
      SoapFileSettings files;
      files.enabled = true;
      files.folder = folder.Path();
      client.SetFileTransfer(files);
      m_versionresponse version{};
      m_statusresponse status{};
      m_createconnectionresponse created{};
      int result = 0;
      EXPECT_EQ(client.GetVersion(Text("access-secret-1"), &version), -1);
      EXPECT_EQ(client.GetStatus(Text("access-secret-1"), &status), -1);
      EXPECT_EQ(client.CreateConnection(Text("connect-secret-2"), Text("alice"), Text("pw-secret"), Text("l"), 1,
                                        Text("m"), 2, nullptr, &created),
                -1);
      EXPECT_EQ(client.SetAudioGains(Text("access-secret-1"), 1, 0, 0, &result), -1);
      EXPECT_EQ(client.KillSelf(Text("access-secret-1"), &result), -1);
      EXPECT_EQ(client.GetImage(Text("image.jpg")), -1);
      std::string path = folder.File("upload");
      char* paths[] = {path.data()};
      m_arrayofname2 stored{};
      EXPECT_EQ(client.PutData(1, paths, &stored), -1);
      written = streams.Written();
      unread = streams.Unread();
    }
    EXPECT_EQ(written, "");
    EXPECT_EQ(unread, typed);
    EXPECT_EQ(peer.Connections(), 0);
    const std::string text = log.Text();
    EXPECT_EQ(log.Count("of the trunk host's control server refused: it " + std::string(c.refusal) +
                        "; every call answers -1"),
              1)
        << text;
    for (const char* secret : {"access-secret-1", "connect-secret-2", "pw-secret"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// The panel's own form of the endpoint, "host:port" without a scheme, is
// called as it is.
TEST_F(NubraClientTest, AnEndpointWithoutASchemeIsCalled)
{
  CNubraC plain(("127.0.0.1:" + std::to_string(port)).c_str(), nullptr);
  m_versionresponse version{};
  ASSERT_EQ(plain.GetVersion(token, &version), 0);
  EXPECT_STREQ(version.versionName, "2_7_1_1_win32");
}

TEST(NubraClientLogs, NoTokenOrPasswordReachesTheLogAtAnyLevel)
{
  testsupport::LogCapture log;
  ScriptedNubraServer server;
  server.SetConnectionAccessToken("connect-secret-2");
  int port = server.StartLocal();
  ASSERT_NE(port, 0);
  {
    CNubraC client(Url(port).c_str(), nullptr);
    m_createconnectionresponse created{};
    ASSERT_EQ(client.CreateConnection(Text("connect-secret-2"), Text("alice"), Text("pw-secret"), Text("l"), 1,
                                      Text("m"), 2, Text("password=opt-secret"), &created),
              0);
    m_versionresponse version{};
    EXPECT_EQ(client.GetVersion(Text("access-secret-1"), &version), -1);
  }
  server.Stop();
  server.Wait();
  std::string text = log.Text();
  EXPECT_NE(text.find(" CreateConnection( uname:'alice'"), std::string::npos);
  EXPECT_NE(text.find("CNubraC::HandleFault( 2 )"), std::string::npos);
  for (const char* secret : {"connect-secret-2", "pw-secret", "access-secret-1", "opt-secret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// An answer whose header claims a body larger than the client takes is
// refused before a byte of it is read or room for it is made, whatever its
// status (the runtime would allocate the claim); the next answer is taken.
TEST(NubraClientFaults, AnAnswerClaimingAHugeBodyIsRefusedUnread)
{
  ScriptedHttpPeer peer;
  CNubraC client(Url(peer.Port()).c_str(), nullptr, SoapClientTimeouts{2000, 2000, 2000});
  const std::string claim = "\r\nContent-Type: text/xml\r\nContent-Length: 130533333333333333\r\n\r\n<a>";
  for (const char* status : {"HTTP/1.1 527 X", "HTTP/1.1 200 OK", "HTTP/1.1 500 Internal Server Error"}) {
    SCOPED_TRACE(status);
    peer.Script({{ScriptedHttpPeer::Kind::Answer, status + claim}});
    m_versionresponse version{};
    EXPECT_EQ(client.GetVersion(Text("t"), &version), SOAP_EOM);
  }
  peer.Script({{ScriptedHttpPeer::Kind::Answer,
                ScriptedHttpPeer::OkResponse("urn:nubra",
                                             "<ns:nubra-destroyconnectionResponse><result>5</result>"
                                             "</ns:nubra-destroyconnectionResponse>")}});
  int result = 0;
  EXPECT_EQ(client.DestroyConnection(Text("t"), 1, &result), 0);
  EXPECT_EQ(result, 5);
}

// An answer is taken only when it came whole and in a coding the client
// undoes: one whose chunks stop before the last, or whose body stops short
// of its length, when the server closes fails the call with -1 (the
// runtime's end of file); compressed data without its end, or in a coding
// not undone (br, gzip twice), fails it with the runtime's compression
// error. Every gzip member is read, and x-gzip is gzip.
TEST(NubraClientFaults, AnAnswerIsTakenOnlyWhenItCameWholeInACodingUndone)
{
  ScriptedHttpPeer peer;
  CNubraC client(Url(peer.Port()).c_str(), nullptr, SoapClientTimeouts{2000, 2000, 2000});
  const std::string envelope = testsupport::SoapEnvelope(
      "urn:nubra", "<ns:nubra-destroyconnectionResponse><result>5</result></ns:nubra-destroyconnectionResponse>");
  const std::string gzipped = testsupport::Compressed(envelope, true);
  const std::string halves = testsupport::Compressed(envelope.substr(0, envelope.size() / 2), true) +
      testsupport::Compressed(envelope.substr(envelope.size() / 2), true);
  const auto answer = [](const std::string& fields, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n" + fields + "Connection: close\r\n\r\n" + body;
  };
  const auto sized = [](const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n"; };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const struct {
    const char* what;
    std::string answer;
    int result;
  } cases[] = {
      {"whole, in chunks", answer(chunked, testsupport::HttpChunks(envelope)), 0},
      {"chunks without the last", answer(chunked, testsupport::HttpChunks(envelope, false)), -1},
      {"a body short of its length",
       answer("Content-Length: " + std::to_string(envelope.size() + 1) + "\r\n", envelope), -1},
      {"x-gzip", answer("Content-Encoding: x-gzip\r\n" + sized(gzipped), gzipped), 0},
      {"two gzip members", answer("Content-Encoding: gzip\r\n" + sized(halves), halves), 0},
      {"gzip without its check and length",
       answer("Content-Encoding: gzip\r\n" + sized(gzipped.substr(0, gzipped.size() - 8)),
              gzipped.substr(0, gzipped.size() - 8)),
       SOAP_ZLIB_ERROR},
      {"br", answer("Content-Encoding: br\r\n" + sized(envelope), envelope), SOAP_ZLIB_ERROR},
      {"gzip twice", answer("Content-Encoding: gzip, gzip\r\n" + sized(gzipped), gzipped), SOAP_ZLIB_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer.Script({{ScriptedHttpPeer::Kind::Answer, c.answer}});
    int result = 0;
    EXPECT_EQ(client.DestroyConnection(Text("t"), 1, &result), c.result);
    if (c.result == 0) {
      EXPECT_EQ(result, 5);
    }
  }
}
