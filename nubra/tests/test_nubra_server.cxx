// The interface-control server on 127.0.0.1, driven by real HTTP requests
// with hand-written envelopes: answers, faults, tokens, number ranges,
// malformed and oversized requests, kept-alive connections, slow clients,
// clients that go away, the stop, accept failures and the logs.
#include <testsupport/scriptedNubraServer.h>

#include <soapenv/soapServe.h>

#include <basekit/fcLogger.h>

#include <testsupport/soapPeers.h>
#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testsupport::Compressed;
using testsupport::HttpExchange;
using testsupport::HttpPostRequest;
using testsupport::HttpStatus;
using testsupport::RawConnection;
using testsupport::ScriptedNubraServer;
using testsupport::XmlChildren;
using testsupport::XmlText;

namespace {

const char* const kAccess = "access-secret-1";
const char* const kConnect = "connect-secret-2";

// The bound on an answer that must come at once. Without the mend it came
// after the whole receive time-out (10 s) or never; a loaded machine running
// sanitizers stays well inside this.
constexpr int kPromptMs = 2000;

std::string ServerBody(const std::string& op, const std::string& members)
{
  return testsupport::SoapEnvelope("urn:nubra", "<ns:" + op + ">" + members + "</ns:" + op + ">");
}

std::string Token(const char* token)
{
  return std::string("<accessToken>") + token + "</accessToken>";
}

// The value of an answer's header field (name in lower case), in lower case;
// "(absent)" when the answer has no such field.
std::string HttpHeader(const std::string& answer, const std::string& name)
{
  std::string headers = answer.substr(0, answer.find("\r\n\r\n"));
  std::transform(headers.begin(), headers.end(), headers.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const size_t at = headers.find("\r\n" + name + ":");
  if (at == std::string::npos)
    return "(absent)";
  const size_t start = headers.find_first_not_of(' ', at + 3 + name.size());
  const size_t end = headers.find("\r\n", at + 2);
  return start == std::string::npos || start >= end ? std::string() : headers.substr(start, end - start);
}

// A POST of body to "/" with the given header fields (each ending in CR
// LF) and no others but its host, type and action.
std::string PostWith(const std::string& fields, const std::string& body)
{
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n" + fields +
      "SOAPAction: \"\"\r\n\r\n" + body;
}

std::string LengthOf(const std::string& body)
{
  return "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

// A UTF-16 text: the bytes of an ASCII text, each followed by 0, after the
// little-endian byte-order mark.
std::string Utf16(const std::string& ascii)
{
  std::string out = "\xFF\xFE";
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// DIME records carrying an envelope in chunks (the first typed as a SOAP
// envelope with MB and CF, the middle ones CF, the last ME, each
// continuation without a type), cut at the given places.
std::string DimeChunks(const std::string& envelope, const std::vector<size_t>& cuts)
{
  const std::string type = "http://schemas.xmlsoap.org/soap/envelope/";
  const auto padded = [](std::string bytes) { return bytes.append((4 - bytes.size() % 4) % 4, '\0'); };
  std::string message;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : envelope.size();
    const std::string chunk = envelope.substr(from, to - from);
    const bool first = i == 0;
    const bool last = i == cuts.size();
    const char flags = static_cast<char>(0x08 | (first ? 0x04 : 0) | (last ? 0x02 : 0x01));
    std::string record = {flags, first ? char(0x20) : char(0), 0, 0, 0, 0, 0, first ? char(type.size()) : char(0)};
    for (int shift = 24; shift >= 0; shift -= 8)
      record += char((chunk.size() >> shift) & 0xFF);
    message += record + (first ? padded(type) : std::string()) + padded(chunk);
    from = to;
  }
  return message;
}

class NubraServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWith(ScriptedNubraServer::QuickSettings()); }

  void StartWith(const SoapServerSettings& settings)
  {
    server = std::make_unique<ScriptedNubraServer>(settings);
    server->SetAccessToken(kAccess);
    server->SetConnectionAccessToken(kConnect);
    port = server->StartLocal();
    ASSERT_NE(port, 0);
  }

  std::string Ask(const std::string& op, const std::string& members)
  {
    return HttpExchange(port, ServerBody(op, members));
  }

  // A good request is still answered.
  void ExpectServing()
  {
    std::string answer = Ask("nubra-getversion", Token(kAccess));
    EXPECT_EQ(HttpStatus(answer), 200) << answer;
    EXPECT_EQ(XmlText(answer, "versionName"), "2_7_1_1_win32");
  }

  std::unique_ptr<ScriptedNubraServer> server;
  int port = 0;
};

}  // namespace

TEST_F(NubraServerTest, RequestsAreAnsweredAsTheirStatusAndTokenDecide)
{
  struct Case {
    const char* what;
    std::function<void(ScriptedNubraServer&)> setUp;
    std::string op;
    std::string members;
    int http;
    std::string element;  // checked in the answer
    std::string text;
    bool slotRuns;
  } cases[] = {
      {"success", nullptr, "nubra-getversion", Token(kAccess), 200, "majorVersion", "2", true},
      {"wrong token", nullptr, "nubra-getversion", Token("access-secret-x"), 500, "faultstring", "-1", false},
      {"absent token", nullptr, "nubra-getversion", "", 500, "faultstring", "-1", false},
      {"connection token elsewhere", nullptr, "nubra-getversion", Token(kConnect), 500, "faultstring", "-1", false},
      {"connection token", nullptr, "nubra-createconnection",
       Token(kConnect) +
           "<loginName>alice</loginName><loginPassword>pw-secret</loginPassword>"
           "<loginServerAddress>a</loginServerAddress><loginServerPort>8443</loginServerPort>"
           "<mediaServerAddress>b</mediaServerAddress><mediaServerPort>6000</mediaServerPort>",
       200, "conId", "14443", true},
      {"access token for a connection", nullptr, "nubra-createconnection",
       Token(kAccess) +
           "<loginName>alice</loginName><loginServerPort>1</loginServerPort>"
           "<mediaServerPort>1</mediaServerPort>",
       500, "faultstring", "-1", false},
      {"base slot", nullptr, "nubra-getlastaudiodeviceselection", Token(kAccess) + "<transactNbr>1</transactNbr>", 500,
       "faultstring", "-1", false},
      {"base command", nullptr, "nubra-command", Token(kAccess) + "<command>5</command><param>x</param>", 200, "result",
       "0", false},
      {"negative status", [](ScriptedNubraServer& s) { s.SetStatus("GetStatus", -5); }, "nubra-getstatus",
       Token(kAccess), 500, "faultstring", "-5", true},
      {"positive status", [](ScriptedNubraServer& s) { s.SetStatus("GetStatus", 3); }, "nubra-getstatus",
       Token(kAccess), 200, "interfaceNbr", "13", true},
      {"member named key", nullptr, "nubra-getglobalconfiguration", Token(kAccess) + "<key>codec</key>", 200,
       "result-value", "value of codec", true},
      {"conference id above 2^32", nullptr, "nubra-updateconference",
       Token(kAccess) + "<conId>1</conId><conferenceId>1099511627776</conferenceId><permissions>2</permissions>", 200,
       "opt-info-str", "1099511627776", true},
      {"largest conference id", nullptr, "nubra-getconferencestatus",
       Token(kAccess) + "<conId>1</conId><conferenceId>18446744073709551615</conferenceId>", 200, "opt-info-str",
       "18446744073709551615", true},
      {"largest user id", nullptr, "nubra-createconnection-no-auth",
       Token(kAccess) + "<userName>u</userName><userId>4294967295</userId><mediaServerPort>1</mediaServerPort>", 200,
       "conId", "77", true},
      {"user id above 32 bits", nullptr, "nubra-createconnection-no-auth",
       Token(kAccess) + "<userName>u</userName><userId>4294967296</userId><mediaServerPort>1</mediaServerPort>", 500,
       "faultcode", "SOAP-ENV:Client", false},
      {"unknown operation", nullptr, "nubra-nothing", Token(kAccess), 500, "faultcode", "SOAP-ENV:Client", false},
  };
  for (const Case& c : cases) {
    server->SetStatus("GetStatus", 0);
    if (c.setUp)
      c.setUp(*server);
    int before = server->calls.load();
    std::string answer = Ask(c.op, c.members);
    EXPECT_EQ(HttpStatus(answer), c.http) << c.what << "\n" << answer;
    EXPECT_EQ(XmlText(answer, c.element), c.text) << c.what << "\n" << answer;
    EXPECT_EQ(server->calls.load() - before, c.slotRuns ? 1 : 0) << c.what;
  }
  EXPECT_EQ(server->CallsOf("CreateConnectionNoAuth").back().arguments.at(1), "4294967295");
  EXPECT_NE(XmlText(Ask("nubra-nothing", Token(kAccess)), "faultstring")
                .find("Method 'ns:nubra-nothing' not implemented: method name or namespace not recognized"),
            std::string::npos);
}

TEST_F(NubraServerTest, RecordsCarryTheirMembersInOrder)
{
  std::string version = Ask("nubra-getversion", Token(kAccess));
  EXPECT_EQ(XmlChildren(version, "ns:nubra-versionresponse-t"),
            (std::vector<std::string>{"versionName", "majorVersion", "minorVersion", "buildType", "buildNumber",
                                      "opt-info-str"}));
  std::string statistics = Ask("nubra-getstatistics", Token(kAccess) + "<conId>4</conId>");
  EXPECT_EQ(
      XmlChildren(statistics, "ns:nubra-statisticresponse-t"),
      (std::vector<std::string>{"stats-time-interval-ms", "cnt-packets-incoming", "cnt-packets-outgoing",
                                "cnt-packets-disordered", "cnt-packets-too-late", "cnt-packets-missing",
                                "cnt-packets-recovered", "cnt-packets-dropped", "val-avg-jitter", "val-max-jitter",
                                "time-avg-buffer-content", "time-max-buffer-content", "inactive-count"}));
  EXPECT_EQ(XmlText(statistics, "stats-time-interval-ms"), "4294967295");
  std::string all = Ask("nubra-getallconnectionstatus", Token(kAccess));
  EXPECT_EQ(XmlChildren(all, "ns:nubra-arrayconnectionstatusresponse-t"), (std::vector<std::string>{"item", "item"}));
  EXPECT_EQ(XmlChildren(all, "item"),
            (std::vector<std::string>{"conId", "nConnectionStatus", "nbrOfInputConnected", "nbrOfOutputConnected"}));
  server->Script([](ScriptedNubraServer::Answers& a) { a.connections = 0; });
  all = Ask("nubra-getallconnectionstatus", Token(kAccess));
  EXPECT_EQ(HttpStatus(all), 200);
  EXPECT_TRUE(XmlChildren(all, "ns:nubra-arrayconnectionstatusresponse-t").empty()) << all;
  std::string destroyed = Ask("nubra-destroyconnection", Token(kAccess) + "<conId>21</conId>");
  EXPECT_EQ(XmlChildren(destroyed, "ns:nubra-destroyconnectionResponse"), (std::vector<std::string>{"result"}));
  EXPECT_EQ(XmlText(destroyed, "result"), "42");
}

TEST(NubraServerBase, AnswersMinusOneForEveryOperationButCommand)
{
  CNubraS server;
  ASSERT_EQ(server.Start("127.0.0.1", 0, "unused.pem", "unused"), 1);
  std::string version = HttpExchange(server.GetPort(), ServerBody("nubra-getversion", Token("placeHolder_Vacant")));
  EXPECT_EQ(HttpStatus(version), 500);
  EXPECT_EQ(XmlText(version, "faultcode"), "SOAP-ENV:Server");
  EXPECT_EQ(XmlText(version, "faultstring"), "-1");
  EXPECT_EQ(XmlText(version, "detail"), "(absent)");
  std::string command =
      HttpExchange(server.GetPort(), ServerBody("nubra-command", Token("placeHolder_Vacant") + "<command>1</command>"));
  EXPECT_EQ(HttpStatus(command), 200) << command;
  EXPECT_EQ(XmlText(command, "result"), "0");
  std::string connect = HttpExchange(
      server.GetPort(),
      ServerBody("nubra-createconnection",
                 Token("Spacer") + "<loginServerPort>1</loginServerPort><mediaServerPort>2</mediaServerPort>"));
  EXPECT_EQ(XmlText(connect, "faultstring"), "-1");  // accepted token, base slot
  EXPECT_EQ(server.Stop(), 1);
  EXPECT_EQ(server.Wait(), 1);
}

TEST_F(NubraServerTest, MalformedRequestsGetAFaultOrACloseAndServingGoesOn)
{
  std::string deep;
  for (int i = 0; i < 200; ++i)
    deep += "<a>";
  struct Case {
    const char* what;
    std::string request;  // the whole HTTP request
  } cases[] = {
      {"truncated XML", HttpPostRequest(ServerBody("nubra-getversion", Token(kAccess)).substr(0, 200))},
      {"wrong namespace",
       HttpPostRequest(testsupport::SoapEnvelope("urn:other",
                                                 "<ns:nubra-getversion>" + Token(kAccess) + "</ns:nubra-getversion>"))},
      {"huge number",
       HttpPostRequest(
           ServerBody("nubra-destroyconnection", Token(kAccess) + "<conId>99999999999999999999999</conId>"))},
      {"not a number", HttpPostRequest(ServerBody("nubra-destroyconnection", Token(kAccess) + "<conId>12abc</conId>"))},
      {"deep nesting", HttpPostRequest(ServerBody("nubra-getversion", Token(kAccess) + deep))},
      {"not XML", HttpPostRequest("this is not XML at all <<<>>>")},
      {"empty body", HttpPostRequest("")},
      {"binary", HttpPostRequest(std::string("\0\1\2\3\xff\xfe<\0", 8))},
      {"length beyond the body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\nConnection: close\r\n\r\n<a>"},
      {"HTTP GET", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"garbage request line", "\x01\x02 garbage\r\n\r\n"},
  };
  for (const Case& c : cases) {
    int before = server->calls.load();
    RawConnection connection(port, 15000);
    ASSERT_TRUE(connection.Connected()) << c.what;
    connection.Send(c.request);
    ::shutdown(connection.Fd(), SHUT_WR);
    std::string answer = connection.ReadAll();
    int status = HttpStatus(answer);
    EXPECT_TRUE(answer.empty() || status >= 400) << c.what << "\n" << answer;
    EXPECT_EQ(server->calls.load(), before) << c.what;
    ExpectServing();
  }
}

// Bodies the runtime cannot take are answered with a client fault at once
// and their connection closed, although the request asked to keep it open
// and the client neither sends more nor closes.
TEST_F(NubraServerTest, ABodyThatIsNoEnvelopeGetsAClientFaultAtOnce)
{
  const std::string whole = ServerBody("nubra-getversion", Token(kAccess));
  struct Case {
    const char* what;
    std::string body;
    const char* fault;  // the fault string, or null for the runtime's own
  } cases[] = {
      {"not XML", "hello world", kSoapFaultNotEnvelope},
      {"an element that is no envelope", "<a/>", kSoapFaultNotEnvelope},
      {"cut inside the operation", whole.substr(0, whole.find("</accessToken>")), nullptr},
      {"cut inside a tag", whole.substr(0, whole.find("<SOAP-ENV:Body") + 8), kSoapFaultBodyCutShort},
      {"no element at all", "   ", kSoapFaultNotEnvelope},
  };
  for (const Case& c : cases) {
    RawConnection connection(port, kPromptMs);
    ASSERT_TRUE(connection.Send(HttpPostRequest(c.body, true))) << c.what;
    const std::string answer = connection.ReadResponse();
    EXPECT_EQ(HttpStatus(answer), 500) << c.what << "\n" << answer;
    EXPECT_EQ(XmlText(answer, "faultcode"), "SOAP-ENV:Client") << c.what << "\n" << answer;
    if (c.fault != nullptr) {
      EXPECT_EQ(XmlText(answer, "faultstring"), c.fault) << c.what;
    }
    EXPECT_TRUE(connection.PeerClosed()) << c.what;
  }
  EXPECT_EQ(server->calls.load(), 0);
  ExpectServing();
}

// A connection that sends nothing gets what the receive time-out gives it
// on a fresh serving thread, also when that thread's last request was cut
// short: the time-out is not taken for the end of that request's body.
TEST_F(NubraServerTest, ATimedOutConnectionAfterACutShortRequestGetsTheTimeOutsAnswer)
{
  SoapServerSettings settings = ScriptedNubraServer::QuickSettings();
  settings.serveThreads = 1;  // every connection on the same context
  settings.recvTimeoutMs = 300;
  server->Stop();
  server->Wait();
  StartWith(settings);
  const auto idleAnswer = [this] {
    RawConnection idle(port, 10000);
    std::string answer = idle.ReadAll();
    EXPECT_TRUE(idle.PeerClosed());
    return answer;
  };
  const std::string fresh = idleAnswer();
  EXPECT_EQ("", fresh);  // closed without a word
  const std::string whole = ServerBody("nubra-getversion", Token(kAccess));
  {
    RawConnection cut(port, kPromptMs);
    ASSERT_TRUE(cut.Send(HttpPostRequest(whole.substr(0, whole.find("<SOAP-ENV:Body") + 8), true)));
    const std::string answer = cut.ReadResponse();
    EXPECT_EQ(XmlText(answer, "faultstring"), kSoapFaultBodyCutShort) << answer;
    EXPECT_TRUE(cut.PeerClosed());
  }
  EXPECT_EQ(fresh, idleAnswer());
  ExpectServing();
}

// A request whose body did not come whole never reaches its operation,
// however its client leaves it: a chunk shorter than its size line says, a
// body short of its Content-Length (its envelope whole), a chunked body
// without its last chunk, or without the end of its trailer, each followed
// by silence past the receive time-out or by the client closing its side.
// The connection closes without an answer, and the reason is logged.
TEST_F(NubraServerTest, ARequestThatDidNotComeWholeIsNeverApplied)
{
  SoapServerSettings settings = ScriptedNubraServer::QuickSettings();
  settings.recvTimeoutMs = 300;
  server->Stop();
  server->Wait();
  StartWith(settings);
  testsupport::LogCapture log(4);
  const std::string body = ServerBody("nubra-getglobalconfiguration", Token(kAccess) + "<key>K</key>");
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  std::ostringstream chunkCutShort;
  chunkCutShort << std::hex << body.size() + 100 << "\r\n" << body;
  const struct {
    const char* what;
    std::string request;
  } forms[] = {
      {"a chunk 100 bytes short of its size", PostWith(chunked, chunkCutShort.str())},
      {"a body 20 bytes short of its length",
       PostWith("Content-Length: " + std::to_string(body.size() + 20) + "\r\n", body)},
      {"chunks without the last", PostWith(chunked, testsupport::HttpChunks(body, false))},
      {"the last chunk without the end of its trailer",
       PostWith(chunked, testsupport::HttpChunks(body, false) + "0\r\nX-Trailer: t\r\n")},
  };
  int cases = 0;
  for (const auto& form : forms) {
    for (const bool closes : {false, true}) {
      SCOPED_TRACE(std::string(form.what) + (closes ? ", the client closing its side" : ", then silence"));
      RawConnection connection(port, 10000);
      ASSERT_TRUE(connection.Send(form.request));
      if (closes)
        ::shutdown(connection.Fd(), SHUT_WR);
      EXPECT_EQ(connection.ReadAll(), "");
      EXPECT_TRUE(connection.PeerClosed());
      ++cases;
    }
  }
  EXPECT_EQ(server->calls.load(), 0);
  EXPECT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  EXPECT_EQ(log.Count("SOAP request from 127.0.0.1 ended before its body did: closed without an answer, nothing done"),
            cases)
      << log.Text();
  ExpectServing();
}

// Reads of a body stop at its declared length, and that follows each
// request's framing: a body in chunks (no length), a body that comes in
// pieces, and a next request on a kept-alive connection are all answered.
TEST_F(NubraServerTest, EveryFramingOfARequestIsAnswered)
{
  const std::string body = ServerBody("nubra-getversion", Token(kAccess));
  const std::string close = HttpPostRequest(body);
  std::ostringstream chunked;
  chunked << "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n"
          << "Connection: close\r\nSOAPAction: \"\"\r\n\r\n"
          << std::hex << 0x40 << "\r\n"
          << body.substr(0, 0x40) << "\r\n"
          << body.size() - 0x40 << "\r\n"
          << body.substr(0x40) << "\r\n0\r\n\r\n";
  const auto dime = [&](const std::vector<size_t>& cuts) {
    const std::string message = DimeChunks(body, cuts);
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/dime\r\nContent-Length: " +
        std::to_string(message.size()) + "\r\nConnection: close\r\n\r\n" + message;
  };
  struct Case {
    const char* what;
    std::vector<std::string> sends;
  } cases[] = {
      {"chunked", {chunked.str()}},
      {"in pieces", {close.substr(0, 100), close.substr(100, 200), close.substr(300)}},
      {"after a kept-alive request", {HttpPostRequest(body, true), close}},
      {"DIME, the envelope in two chunk records", {dime({body.size() / 2})}},
      {"DIME, the envelope in three chunk records", {dime({7, body.size() - 20})}},
  };
  for (const Case& c : cases) {
    RawConnection connection(port, kPromptMs);
    for (const std::string& piece : c.sends) {
      ASSERT_TRUE(connection.Send(piece)) << c.what;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (piece.find("keep-alive") != std::string::npos) {
        EXPECT_EQ(HttpStatus(connection.ReadResponse()), 200) << c.what;
      }
    }
    const std::string answer = connection.ReadResponse();
    EXPECT_EQ(HttpStatus(answer), 200) << c.what << "\n" << answer;
    EXPECT_EQ(XmlText(answer, "versionName"), "2_7_1_1_win32") << c.what;
  }
}

// A body's content coding is undone whole or the request refused: every
// member of a gzip body is read, x-gzip is gzip's old name, and a gzip or
// deflate stream without its end, or with bytes after it, does not decode
// (400); a coding not undone (br, an unknown one over a plain body, gzip
// twice) gets 415 naming it. A chunk-size line is hexadecimal digits and an
// extension, within 1 KiB: "0x5", "5 junk" and 1,101 leading zeros get 400.
// No refused request reaches its operation.
TEST_F(NubraServerTest, ABodysCodingsAreUndoneWholeOrTheRequestRefusedNamingThem)
{
  const std::string key = "Kodiert";
  const std::string envelope = ServerBody("nubra-getglobalconfiguration", Token(kAccess) + "<key>" + key + "</key>");
  const std::string gzipped = Compressed(envelope, true);
  const std::string deflated = Compressed(envelope, false);
  const std::string halves = Compressed(envelope.substr(0, envelope.size() / 2), true) +
      Compressed(envelope.substr(envelope.size() / 2), true);
  const auto coded = [](const std::string& coding, const std::string& body) {
    return PostWith("Content-Encoding: " + coding + "\r\n" + LengthOf(body), body);
  };
  const auto chunkLine = [&](const std::string& line) {
    return PostWith("Transfer-Encoding: chunked\r\n", line + "\r\n" + envelope + "\r\n0\r\n\r\n");
  };
  std::ostringstream size;
  size << std::hex << envelope.size();
  const std::string notTaken = kSoapFaultCodingNotTaken;
  const struct {
    const char* what;
    std::string request;
    int status;
    std::string fault;  // for a refusal
  } cases[] = {
      {"gzip", coded("gzip", gzipped), 200, ""},
      {"x-gzip", coded("x-gzip", gzipped), 200, ""},
      {"GZIP", coded("GZIP", gzipped), 200, ""},
      {"deflate", coded("deflate", deflated), 200, ""},
      {"identity", coded("identity", envelope), 200, ""},
      {"two gzip members, each half the envelope", coded("gzip", halves), 200, ""},
      {"gzip in chunks",
       PostWith("Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", testsupport::HttpChunks(gzipped)), 200, ""},
      {"gzip without its check and length", coded("gzip", gzipped.substr(0, gzipped.size() - 8)), 400,
       kSoapFaultRequestNotDecoded},
      {"gzip and bytes that are no member", coded("gzip", gzipped + "garbage"), 400, kSoapFaultRequestNotDecoded},
      {"gzip and a member holding raw FF", coded("gzip", gzipped + Compressed("\xFF", true)), 500,
       "the message is not valid UTF-8 (at byte " + std::to_string(envelope.size() + 1) + ")"},
      {"deflate and a byte after it", coded("deflate", deflated + "x"), 400, kSoapFaultRequestNotDecoded},
      {"br", coded("br", envelope), 415, notTaken + "br"},
      {"an unknown coding", coded("unknown", envelope), 415, notTaken + "unknown"},
      {"gzip twice", coded("gzip, gzip", Compressed(gzipped, true)), 415, notTaken + "gzip, gzip"},
      {"gzip on two lines",
       PostWith("Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n" + LengthOf(gzipped), gzipped), 415,
       notTaken + "gzip, gzip"},
      {"a coding holding markup", coded("a<b>&", envelope), 415, notTaken + "a\\x3cb\\x3e\\x26"},
      {"a chunk-size line with an extension", chunkLine(size.str() + " ;name=value"), 200, ""},
      {"a chunk-size line of 1,000 zeros and the size", chunkLine(std::string(1000, '0') + size.str()), 200, ""},
      {"a chunk-size line 0x...", chunkLine("0x" + size.str()), 400, kSoapFaultRequestNotDecoded},
      {"a chunk-size line with junk after the size", chunkLine(size.str() + " junk"), 400, kSoapFaultRequestNotDecoded},
      {"a chunk-size line of 1,101 zeros and the size", chunkLine(std::string(1101, '0') + size.str()), 400,
       kSoapFaultRequestNotDecoded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = server->calls.load();
    RawConnection connection(port, 10000);
    connection.Send(c.request);  // may fail part-way once the server has refused the request
    const std::string answer = connection.ReadResponse();
    EXPECT_EQ(HttpStatus(answer), c.status) << answer;
    if (c.status == 200) {
      EXPECT_EQ(XmlText(answer, "result-value"), "value of " + key) << answer;
      EXPECT_EQ(server->calls.load(), before + 1);
    } else {
      EXPECT_EQ(XmlText(answer, "faultstring"), c.fault) << answer;
      EXPECT_TRUE(connection.PeerClosed());
      EXPECT_EQ(server->calls.load(), before);
    }
  }
  ExpectServing();
}

// Connections that send nothing, and one kept open after its answer, each
// hold only their own serving thread: another client is answered at once,
// and the waiting connections are served when they do send.
TEST_F(NubraServerTest, IdleAndKeptAliveConnectionsHoldNoOtherRequest)
{
  const std::string request = HttpPostRequest(ServerBody("nubra-getstatus", Token(kAccess)), true);
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(std::make_unique<RawConnection>(port, kPromptMs));
  auto keptAlive = std::make_unique<RawConnection>(port, kPromptMs);
  ASSERT_TRUE(keptAlive->Send(request));
  ASSERT_EQ(HttpStatus(keptAlive->ReadResponse()), 200);
  waiting.push_back(std::move(keptAlive));

  RawConnection other(port, kPromptMs);
  ASSERT_TRUE(other.Send(HttpPostRequest(ServerBody("nubra-getstatus", Token(kAccess)))));
  EXPECT_EQ(HttpStatus(other.ReadResponse()), 200) << "not answered within " << kPromptMs << " ms";
  for (auto& connection : waiting) {
    ASSERT_TRUE(connection->Send(request));
    EXPECT_EQ(HttpStatus(connection->ReadResponse()), 200);
  }
}

// With every serving thread held by a connection that sends nothing yet, a
// further client waits in the backlog and is served once a thread is free;
// no one is answered with a fault for coming early.
TEST_F(NubraServerTest, ConnectionsBeyondTheServingThreadsWaitTheirTurn)
{
  SoapServerSettings settings = ScriptedNubraServer::QuickSettings();
  settings.serveThreads = 2;
  server->Stop();
  server->Wait();
  StartWith(settings);
  const std::string request = HttpPostRequest(ServerBody("nubra-getversion", Token(kAccess)));
  RawConnection first(port, 20000);
  RawConnection second(port, 20000);
  RawConnection third(port, 20000);
  ASSERT_TRUE(third.Send(request));
  ASSERT_TRUE(first.Send(request));
  ASSERT_TRUE(second.Send(request));
  for (RawConnection* connection : {&first, &second, &third}) {
    const std::string answer = connection->ReadAll();
    EXPECT_EQ(HttpStatus(answer), 200) << answer;
  }
  EXPECT_EQ(server->calls.load(), 3);
}

// The operations of one server never run at once, however many clients ask
// together: each records its entry and exit in a list it does not lock, so
// two at once break the order (and the race detector sees them).
TEST(NubraServerOperations, NeverOverlapUnderManyConcurrentClients)
{
  struct RecordingServer : CNubraS {
    RecordingServer() : CNubraS(ScriptedNubraServer::QuickSettings()) {}
    int GetStatus(char*, ns__nubra_statusresponse_t* response) override
    {
      events.push_back('(');
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // widens any overlap
      response->status = static_cast<int>(events.size());
      events.push_back(')');
      return 0;
    }
    std::vector<char> events;  // touched by the operations alone
  };
  RecordingServer server;
  server.SetAccessToken(kAccess);
  ASSERT_EQ(server.Start("127.0.0.1", 0, nullptr, nullptr), 1);
  constexpr int kClients = 12;
  constexpr int kRequests = 15;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int r = 0; r < kRequests; ++r)
        if (HttpStatus(HttpExchange(server.GetPort(), ServerBody("nubra-getstatus", Token(kAccess)))) == 200)
          ++answered;
    });
  }
  for (std::thread& client : clients)
    client.join();
  server.Stop();
  server.Wait();
  EXPECT_EQ(answered.load(), kClients * kRequests);
  ASSERT_EQ(server.events.size(), size_t(2 * kClients * kRequests));
  for (size_t i = 0; i < server.events.size(); ++i)
    ASSERT_EQ(server.events[i], i % 2 == 0 ? '(' : ')') << "operations overlapped at event " << i;
}

// A flood of connections at once is served by the server's fixed set of
// threads: the process runs no more threads while it lasts.
TEST_F(NubraServerTest, AFloodOfConnectionsStaysWithinTheThreadBound)
{
  ExpectServing();  // every thread of the server and the logger runs by now
  std::atomic<bool> flooding{true};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (flooding.load()) {
      most = std::max(most.load(), testsupport::ThreadCount(::getpid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const int before = testsupport::ThreadCount(::getpid());
  const std::vector<std::string> answers =
      testsupport::HttpFlood(port, 200, HttpPostRequest(ServerBody("nubra-getversion", Token(kAccess))), 120000);
  flooding = false;
  sampler.join();
  int answered = 0;
  for (const std::string& answer : answers)
    answered += HttpStatus(answer) == 200 ? 1 : 0;
  EXPECT_EQ(answered, 200);
  EXPECT_GT(before, 0);
  EXPECT_LE(most.load(), before);
}

TEST_F(NubraServerTest, ABodyOverTheLimitIsRefusedAndTheNextClientServed)
{
  std::string huge(10u << 20, 'x');
  std::string body = ServerBody("nubra-getglobalconfiguration", Token(kAccess) + "<key>" + huge + "</key>");
  RawConnection connection(port, 15000);
  connection.Send(HttpPostRequest(body));
  std::string answer = connection.ReadAll();
  EXPECT_TRUE(answer.empty() || HttpStatus(answer) >= 400) << answer.substr(0, 300);
  EXPECT_EQ(server->calls.load(), 0);
  ExpectServing();
  ExpectServing();  // and the input left by the refused request is forgotten
}

// A header the server will not take is answered as soon as it ends, before
// any of the body it claims is read or allocated: a first line that is no
// request line (the runtime would read it as an answer, also one whose
// target is a number) gets 400, a declared length over the 1 MiB limit gets
// 413 and no "100 Continue", each with a client fault and "Connection:
// close", and the connection closes at once (a server that read on would
// wait for, and make room for, the 200 MiB claimed). A body without a
// declared length (chunks, or a compressed body) gets 413 when it passes the
// limit. A client that sends its body only after "100 Continue" (as curl
// does for a large body) gets the 100 only for a request that is taken,
// whatever spelling of the expectation the runtime would take. A header
// line longer than the runtime takes gets 431, a request line or a path
// longer than it takes 414 (the head of such a request may fail to send
// once the server has answered and closed). The one serving thread then serves the next
// client at once.
TEST_F(NubraServerTest, AHeaderThatIsNotTakenIsAnsweredBeforeItsBody)
{
  SoapServerSettings settings = ScriptedNubraServer::QuickSettings();
  settings.serveThreads = 1;  // the refused connection's thread serves the next client
  server->Stop();
  server->Wait();
  StartWith(settings);
  const std::string claim = "Content-Length: 130533333333333333\r\n\r\n";
  const std::string good = ServerBody("nubra-getversion", Token(kAccess));
  const auto withKey = [](size_t size) {
    return ServerBody("nubra-getglobalconfiguration", Token(kAccess) + "<key>" + std::string(size, 'k') + "</key>");
  };
  const std::string large = withKey(1100000);
  const std::string huge = withKey(5u << 20);
  const auto header = [](size_t length, const std::string& expect = "") {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
        std::to_string(length) + "\r\n" + (expect.empty() ? "" : "Expect: " + expect + "\r\n") +
        "Connection: close\r\nSOAPAction: \"\"\r\n\r\n";
  };
  const auto unsized = [](const std::string& field) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n" + field +
        "\r\nConnection: close\r\nSOAPAction: \"\"\r\n\r\n";
  };
  const auto compressed = [&](const std::string& encoding, const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Encoding: " +
        encoding + "\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\nSOAPAction: \"\"\r\n\r\n";
  };
  const std::string gzipped = Compressed(large, true);
  const std::string deflated = Compressed(large, false);
  const auto headed = [&](const std::string& fields, size_t length, const std::string& expect = "") {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "Content-Length: " + std::to_string(length) + "\r\n" +
        (expect.empty() ? "" : expect + "\r\n") + "Connection: close\r\n\r\n";
  };
  // A request whose body is white space between its elements (before its
  // operation), and one of exactly 100 bytes less than the limit (its
  // header counts toward it).
  const auto spaced = [&](size_t blanks) {
    std::string body = good;
    body.insert(body.find("<ns:nubra-getversion>"), blanks, ' ');
    return body;
  };
  const std::string blank = spaced(1100000);
  const std::string nearLimit = spaced((1u << 20) - 100 - good.size());
  // The head of a request for good whose path is so long.
  const auto withPath = [&](size_t length) {
    const std::string head = header(good.size());
    return "POST /" + std::string(length - 1, 'p') + " HTTP/1.1" + head.substr(head.find("\r\n"));
  };
  std::string manyLines;
  for (int i = 0; i < 200000; ++i)
    manyLines += "X-A: b\r\n";
  std::string attributes;
  for (int i = 0; i < 65; ++i)
    attributes += " a" + std::to_string(i) + "=\"v\"";
  // 30 elements in the operation's: 33 levels with the envelope and body.
  std::string levels;
  for (int i = 0; i < 30; ++i)
    levels = "<x>" + levels + "</x>";
  std::string nested = good;
  nested.insert(nested.find("</ns:nubra-getversion>"), levels);
  std::string attributed = good;
  attributed.insert(attributed.find("<accessToken>") - 1, attributes);
  struct Case {
    const char* what;
    std::string head;
    std::string body;  // sent with the header, or after "100 Continue" when the first answer is one
    std::vector<int> statuses;  // the answers, in order
    const char* fault;  // the last answer's fault string (null: not checked)
    int closeWithinMs = 15000;  // after the answer
  } cases[] = {
      {"a method and a status", "POSx 527\r\n" + claim, "", {400}, kSoapFaultNotRequest},
      {"a method and a number", "POST 404\r\n" + claim, "", {400}, kSoapFaultNotRequest},
      {"a status line", "HTTP/1.1 527 X\r\n" + claim, "", {400}, kSoapFaultNotRequest},
      {"a status line with a body",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       "hello",
       {400},
       kSoapFaultNotRequest},
      {"a status line claiming 200 MiB",
       "HTTP/1.1 200 OK\r\nContent-Length: 209715200\r\n\r\n",
       "",
       {400},
       kSoapFaultNotRequest,
       kPromptMs},
      {"an interim status line before a request",
       "HTTP/1.1 100 Continue\r\nX: y\r\n\r\n" + header(good.size()),
       good,
       {400},
       kSoapFaultNotRequest},
      {"no HTTP version", "POST /\r\n" + claim, "", {400}, kSoapFaultNotRequest},
      {"a number for its target", "POST 404 HTTP/1.1\r\n\r\n", "", {400}, kSoapFaultNotRequest},
      {"a number for a GET's target", "GET 404 HTTP/1.1\r\n\r\n", "", {400}, kSoapFaultNotRequest},
      {"a success status for its target",
       "POST 200 HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
       "hello",
       {400},
       kSoapFaultNotRequest},
      {"a target of a number claiming the limit",
       "POST 200 HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n",
       "",
       {400},
       kSoapFaultNotRequest,
       kPromptMs},
      {"a host and port for its target", "POST 127.0.0.1:80 HTTP/1.1\r\n\r\n", "", {400}, kSoapFaultNotRequest},
      {"an absolute URL for its target",
       "POST http://127.0.0.1/ HTTP/1.1\r\nContent-Length: " + std::to_string(good.size()) +
           "\r\nConnection: close\r\n\r\n",
       good,
       {200},
       nullptr},
      {"a claim over the limit", header(130533333333333333u), "", {413}, kSoapFaultRequestTooLarge},
      {"a claim over the limit, expecting 100",
       header(130533333333333333u, "100-continue"),
       "",
       {413},
       kSoapFaultRequestTooLarge},
      {"a claim over the limit, expecting 100Xcontinue",
       header(130533333333333333u, "100Xcontinue"),
       "",
       {413},
       kSoapFaultRequestTooLarge},
      {"a claim over the limit, expecting 100-continue\"x",
       header(130533333333333333u, "100-continue\"x"),
       "",
       {413},
       kSoapFaultRequestTooLarge},
      {"a 1.1 MB request", header(large.size()), large, {413}, kSoapFaultRequestTooLarge},
      {"a 1.1 MB request, expecting 100",
       header(large.size(), "100-continue"),
       large,
       {413},
       kSoapFaultRequestTooLarge},
      {"a 1.1 MB body in chunks",
       unsized("Transfer-Encoding: chunked"),
       testsupport::HttpChunks(large),
       {413},
       kSoapFaultRequestTooLarge},
      {"a 5 MiB body in chunks",
       unsized("Transfer-Encoding: chunked"),
       testsupport::HttpChunks(huge),
       {413},
       kSoapFaultRequestTooLarge},
      {"a gzip body inflating past the limit", compressed("gzip", gzipped), gzipped, {413}, kSoapFaultRequestTooLarge},
      {"a deflate body inflating past the limit",
       compressed("deflate", deflated),
       deflated,
       {413},
       kSoapFaultRequestTooLarge},
      {"a request within the limit, expecting 100", header(good.size(), "100-continue"), good, {100, 200}, nullptr},
      {"a request within the limit, expecting 100Xcontinue",
       header(good.size(), "100Xcontinue"),
       good,
       {100, 200},
       nullptr},
      {"a request within the limit, in chunks",
       unsized("Transfer-Encoding: chunked"),
       testsupport::HttpChunks(good),
       {200},
       nullptr},
      {"white space between elements past the limit, in chunks",
       unsized("Transfer-Encoding: chunked"),
       testsupport::HttpChunks(blank),
       {413},
       kSoapFaultRequestTooLarge},
      {"a body 100 bytes under the limit with a longer header",
       header(nearLimit.size()),
       nearLimit,
       {413},
       kSoapFaultRequestTooLarge},
      {"a header line of 1 MB",
       headed("X-Long: " + std::string(1000000, 'a') + "\r\n", good.size()),
       good,
       {431},
       kSoapFaultHeaderLineTooLong},
      {"200,000 header lines", headed(manyLines, good.size()), good, {431}, kSoapFaultHeaderTooLarge},
      // The runtime takes a header line of 8 KiB with its line end, and a
      // first line of 2 KiB.
      {"a header line of 8,190 bytes and its line end",
       headed("X-Long: " + std::string(8190 - 8, 'a') + "\r\n", good.size()),
       good,
       {200},
       nullptr},
      {"a header line of 8,191 bytes and its line end",
       headed("X-Long: " + std::string(8191 - 8, 'a') + "\r\n", good.size()),
       good,
       {431},
       kSoapFaultHeaderLineTooLong},
      {"a path of 1,000 bytes", withPath(1000), good, {200}, nullptr},
      {"a path of 2,000 bytes", withPath(2000), good, {414}, kSoapFaultRequestLineTooLong},
      {"a path of 4,000 bytes", withPath(4000), good, {414}, kSoapFaultRequestLineTooLong},
      {"a path of 8,192 bytes", withPath(8192), good, {414}, kSoapFaultRequestLineTooLong},
      {"a claim over the limit, expecting 100 under the key Expect\"x",
       headed("", 130533333333333333u, "Expect\"x: 100-continue"),
       "",
       {413},
       kSoapFaultRequestTooLarge},
      {"a request within the limit, expecting 100 under the key Expect\"x",
       headed("", good.size(), "Expect\"x: 100-continue"),
       good,
       {100, 200},
       nullptr},
      {"an element with 65 attributes",
       header(attributed.size()),
       attributed,
       {500},
       "element ns:nubra-getversion carries more than 64 attributes (namespace declarations included)"},
      {"33 levels of elements", header(nested.size()), nested, {500}, "element x nests more than 32 levels deep"},
      // Nothing to wait for: answered at once.
      {"a POST whose length is 0", header(0), "", {500}, nullptr, kPromptMs},
      {"a GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "", {405}, nullptr, kPromptMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = server->calls.load();
    RawConnection connection(port, c.closeWithinMs);
    const bool waitsForContinue = c.statuses.front() == 100;
    // A head the server refuses part-way (a line or a header too long) may
    // fail to send once it has answered and closed; so may the body.
    connection.Send(c.head);
    if (!waitsForContinue)
      connection.Send(c.body);
    std::vector<int> statuses;
    std::string answer;
    do {
      answer = connection.ReadResponse();
      statuses.push_back(HttpStatus(answer));
      if (statuses.back() == 100)
        connection.Send(c.body);
    } while (statuses.back() == 100 && statuses.size() < 3);
    EXPECT_EQ(statuses, c.statuses) << answer.substr(0, 400);
    if (c.fault != nullptr) {
      EXPECT_EQ(HttpHeader(answer, "connection"), "close") << answer;
      EXPECT_EQ(XmlText(answer, "faultcode"), "SOAP-ENV:Client") << answer;
      EXPECT_EQ(XmlText(answer, "faultstring"), c.fault) << answer;
      EXPECT_TRUE(connection.PeerClosed()) << "not closed within " << c.closeWithinMs << " ms of the answer";
      EXPECT_EQ(server->calls.load(), before);
    }
    RawConnection next(port, kPromptMs);
    ASSERT_TRUE(next.Send(HttpPostRequest(good)));
    const std::string served = next.ReadResponse();
    EXPECT_EQ(HttpStatus(served), 200) << "not answered within " << kPromptMs << " ms\n" << served;
  }
}

// The size limit applies to a request's bytes as they came, although the
// envelope the runtime reads is written anew and may be longer: a '>' in a
// text becomes "&gt;", a '"' in an attribute's value "&quot;", a '<' or '&'
// in a CDATA section "&lt;" or "&amp;". A request of exactly the limit (1
// MiB, its header counted in) made of such characters is served, the key
// reaching the operation as it was written; one byte more gets 413.
TEST_F(NubraServerTest, TheSizeLimitCountsTheBytesAsTheyCame)
{
  constexpr size_t kLimit = 1u << 20;
  const struct {
    const char* what;
    std::string open;  // the key's start tag, then its text, then its end tag
    std::string close;
    char fill;  // the character the text is made of
  } forms[] = {
      {"'>' in a text", "<key>", "</key>", '>'},
      {"'\"' in an attribute's value", "<key x='", "'>k</key>", '"'},
      {"'<' in a CDATA section", "<key><![CDATA[", "]]></key>", '<'},
      {"'&' in a CDATA section", "<key><![CDATA[", "]]></key>", '&'},
  };
  for (const auto& form : forms) {
    const auto request = [&](size_t count) {
      return HttpPostRequest(ServerBody("nubra-getglobalconfiguration",
                                        Token(kAccess) + form.open + std::string(count, form.fill) + form.close));
    };
    size_t count = kLimit - request(0).size();
    count -= request(count).size() - kLimit;  // the Content-Length's digits
    ASSERT_EQ(request(count).size(), kLimit);
    for (const size_t extra : {size_t(0), size_t(1)}) {
      SCOPED_TRACE(std::string(form.what) + (extra == 0 ? ", exactly the limit" : ", one byte over the limit"));
      server->ClearCalls();
      RawConnection connection(port, 15000);
      connection.Send(request(count + extra));  // may fail part-way once the server has refused the request
      const std::string answer = connection.ReadResponse();
      if (extra == 0) {
        EXPECT_EQ(HttpStatus(answer), 200) << answer.substr(0, 400);
        const auto calls = server->CallsOf("GetGlobalConfiguration");
        ASSERT_EQ(calls.size(), 1u);
        const std::string key = calls.back().arguments.at(0);
        if (form.fill == '"') {
          EXPECT_EQ(key, "k");
        } else {
          EXPECT_EQ(key.size(), count);
          EXPECT_EQ(key.find_first_not_of(form.fill), std::string::npos) << "reached the operation as another text";
        }
      } else {
        EXPECT_EQ(HttpStatus(answer), 413) << answer.substr(0, 400);
        EXPECT_EQ(XmlText(answer, "faultstring"), kSoapFaultRequestTooLarge) << answer.substr(0, 400);
        EXPECT_TRUE(server->Calls().empty());
      }
    }
  }
  ExpectServing();
}

// A client that closes its sending side once its request is sent (as "nc
// -N" and some scripted clients do) still reads: it gets every fault it is
// owed, the runtime's (a wrong token, a text no XML text carries, a body
// that is no envelope or ends inside it) as the reader's own (nesting too
// deep). The close races the fault, so each kind is tried many times.
TEST_F(NubraServerTest, AClientThatClosedItsSendingSideGetsEveryFaultItIsOwed)
{
  const std::string whole = ServerBody("nubra-getversion", Token(kAccess));
  std::string deep;
  for (int i = 0; i < 40; ++i)
    deep = "<x>" + deep + "</x>";
  const struct {
    const char* what;
    std::string body;
    std::string fault;
  } kinds[] = {
      {"a wrong token", ServerBody("nubra-getversion", Token("access-secret-x")), "-1"},
      {"an unknown entity", ServerBody("nubra-getglobalconfiguration", Token(kAccess) + "<key>&foo;</key>"),
       "key holds an entity reference that XML does not predefine (at byte 1)"},
      {"not an envelope", "<a/>", kSoapFaultNotEnvelope},
      {"a body ending inside its envelope", whole.substr(0, whole.find("<SOAP-ENV:Body") + 8), kSoapFaultBodyCutShort},
      {"nesting too deep", ServerBody("nubra-getversion", Token(kAccess) + deep),
       "element x nests more than 32 levels deep"},
  };
  constexpr int kRounds = 40;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    int answered = 0;
    std::string missed;
    for (int round = 0; round < kRounds; ++round) {
      RawConnection connection(port, 15000);
      ASSERT_TRUE(connection.Send(HttpPostRequest(kind.body)));
      ASSERT_EQ(::shutdown(connection.Fd(), SHUT_WR), 0);
      const std::string answer = connection.ReadAll();
      if (HttpStatus(answer) == 500 && XmlText(answer, "faultstring") == kind.fault)
        ++answered;
      else if (missed.empty())
        missed = "round " + std::to_string(round + 1) + " got: '" + answer + "'";
    }
    EXPECT_EQ(answered, kRounds) << missed;
  }
  EXPECT_EQ(server->calls.load(), 0);
  ExpectServing();
}

// What a request's header or body says in a way the server does not take
// is refused at once, its answer naming what: a Content-Length that is no
// length (400, not 413 as the runtime's reading of "-1" as the largest
// number would give), Content-Length lines that differ (400, where the
// runtime would wait for one of the bodies), a transfer coding other than
// chunked alone (501 naming it, where the runtime would read the chunks as
// plain bytes until its time-out), a Host line that leaves the request's
// URL no room (431, a header line, not the request line), a MIME boundary
// the body does not use, and a body in UTF-16 (each named). What the
// server takes as the runtime does is served: the same length twice,
// "Chunked", and a Host line within the URL's room.
TEST_F(NubraServerTest, WhatIsNotTakenIsRefusedAtOnceNamingWhy)
{
  const std::string good = ServerBody("nubra-getversion", Token(kAccess));
  const std::string size = std::to_string(good.size());
  const std::string chunked = testsupport::HttpChunks(good);
  const std::string mime = "--part\r\nContent-Type: text/xml\r\n\r\n" + good + "\r\n--part--\r\n";
  const auto withHost = [&](size_t length) {
    return "POST / HTTP/1.1\r\nHost: " + std::string(length, 'h') + "\r\nContent-Type: text/xml\r\n" + LengthOf(good) +
        "Connection: close\r\n\r\n" + good;
  };
  const std::string utf16 = Utf16(good);
  const struct {
    const char* what;
    std::string request;
    int status;
    std::string fault;  // for a refusal
  } cases[] = {
      {"a Content-Length of -1", PostWith("Content-Length: -1\r\n", good), 400,
       std::string(kSoapFaultLengthNotNumber) + "-1"},
      {"a Content-Length that is no number", PostWith("Content-Length: " + size + "x\r\n", good), 400,
       std::string(kSoapFaultLengthNotNumber) + size + "x"},
      {"two Content-Length lines that differ", PostWith(LengthOf(good) + "Content-Length: 99999\r\n", good), 400,
       std::string(kSoapFaultLengthsDiffer) + size + ", 99999"},
      {"the same Content-Length twice", PostWith(LengthOf(good) + "Content-Length: 0" + size + "\r\n", good), 200, ""},
      {"Transfer-Encoding: gzip, chunked",
       PostWith("Transfer-Encoding: gzip, chunked\r\n", testsupport::HttpChunks(Compressed(good, true))), 501,
       std::string(kSoapFaultTransferCodingNotTaken) + "gzip, chunked"},
      {"Transfer-Encoding: gzip and chunked on two lines",
       PostWith("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
                testsupport::HttpChunks(Compressed(good, true))),
       501, std::string(kSoapFaultTransferCodingNotTaken) + "gzip, chunked"},
      {"Transfer-Encoding: identity", PostWith("Transfer-Encoding: identity\r\n" + LengthOf(good), good), 501,
       std::string(kSoapFaultTransferCodingNotTaken) + "identity"},
      {"Transfer-Encoding: Chunked", PostWith("Transfer-Encoding: Chunked\r\n", chunked), 200, ""},
      {"a Host line of 1,100 bytes", withHost(1100), 431, kSoapFaultHostLineTooLong},
      {"a Host line of 1,000 bytes", withHost(1000), 200, ""},
      {"a MIME boundary the body does not use",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/related; boundary=\"other\"; "
       "type=\"text/xml\"\r\n" +
           LengthOf(mime) + "\r\n" + mime,
       500, "the MIME message does not use the boundary its header names (other)"},
      {"a body in UTF-16 with its byte-order mark", PostWith(LengthOf(utf16), utf16), 500,
       "the message is encoded in UTF-16 (its byte-order mark FF FE); only UTF-8 is taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = server->calls.load();
    RawConnection connection(port, kPromptMs);
    connection.Send(c.request);  // may fail part-way once the server has refused the request
    const std::string answer = connection.ReadResponse();
    EXPECT_EQ(HttpStatus(answer), c.status) << "not answered within " << kPromptMs << " ms\n" << answer;
    if (c.status == 200) {
      EXPECT_EQ(XmlText(answer, "versionName"), "2_7_1_1_win32") << answer;
      EXPECT_EQ(server->calls.load(), before + 1);
    } else {
      EXPECT_EQ(XmlText(answer, "faultcode"), "SOAP-ENV:Client") << answer;
      EXPECT_EQ(XmlText(answer, "faultstring"), c.fault) << answer;
      EXPECT_TRUE(connection.PeerClosed()) << "not closed within " << kPromptMs << " ms of the answer";
      EXPECT_EQ(server->calls.load(), before);
    }
  }
  ExpectServing();
}

// A request whose body passes the size limit without a declared length is
// logged as one whose declared length does.
TEST_F(NubraServerTest, ARequestOverTheLimitIsLoggedHoweverItsSizeShows)
{
  testsupport::LogCapture log(4);
  const std::string large =
      ServerBody("nubra-getglobalconfiguration", Token(kAccess) + "<key>" + std::string(1100000, 'k') + "</key>");
  for (const std::string& request :
       {"POST / HTTP/1.1\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + testsupport::HttpChunks(large)}) {
    RawConnection connection(port, 15000);
    connection.Send(request);  // may fail part-way once the server has refused the request
    EXPECT_EQ(HttpStatus(connection.ReadResponse()), 413);
  }
  EXPECT_EQ(log.Count("request from 127.0.0.1 refused with 413: " + std::string(kSoapFaultRequestTooLarge)), 2)
      << log.Text();
}

TEST_F(NubraServerTest, AKeptAliveConnectionClosesAfterAHundredRequests)
{
  RawConnection connection(port);
  std::string request = HttpPostRequest(ServerBody("nubra-getversion", Token(kAccess)), true);
  int answered = 0;
  for (int i = 0; i < 101; ++i) {
    if (!connection.Send(request))
      break;
    std::string answer = connection.ReadResponse();
    if (answer.empty())
      break;
    EXPECT_EQ(HttpStatus(answer), 200);
    ++answered;
  }
  EXPECT_EQ(answered, 100);
  EXPECT_TRUE(connection.PeerClosed());
}

// A stopping server answers the request it holds and closes its kept-alive
// connections, however their clients behave, rather than serving them until
// their hundred requests or a receive time-out (10 s) are used up: Wait
// returns well within that.
//
// A server without the stop's wake-up (its eventfd could not be made) and
// without a receive time-out ends as promptly: its waits for a request look
// at the stop in short rounds. The answer of an operation that was running
// when the stop came says that the connection closes.
TEST_F(NubraServerTest, AStopAnswersTheRequestInHandAndClosesKeptAliveConnections)
{
  enum class Client { IdleAfterAnAnswer, HeldInAnOperation, AsksEvery100Ms };
  const struct {
    const char* what;
    Client client;
    bool withoutWakeOrReceiveTimeout;
  } cases[] = {
      {"idle after an answer", Client::IdleAfterAnAnswer, false},
      {"its request held in the operation when the stop comes", Client::HeldInAnOperation, false},
      {"asking every 100 ms", Client::AsksEvery100Ms, false},
      {"idle, no wake-up, no receive time-out", Client::IdleAfterAnAnswer, true},
      {"held in the operation, no wake-up, no receive time-out", Client::HeldInAnOperation, true},
  };
  constexpr int kStopBoundMs = 5000;
  const std::string request = HttpPostRequest(ServerBody("nubra-getversion", Token(kAccess)), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SoapServerSettings settings = ScriptedNubraServer::QuickSettings();
    if (c.withoutWakeOrReceiveTimeout) {
      settings.makeStopWake = [] { return -1; };
      settings.recvTimeoutMs = 0;
    }
    StartWith(settings);
    RawConnection connection(port, kStopBoundMs);
    ASSERT_TRUE(connection.Send(request));
    ASSERT_EQ(HttpStatus(connection.ReadResponse()), 200);
    std::atomic<int> answered{0};
    std::atomic<int> unanswered{0};  // a request sent after the close
    std::atomic<bool> wrong{false};
    std::thread asking;
    if (c.client == Client::HeldInAnOperation) {
      server->Stall("GetVersion");
      ASSERT_TRUE(connection.Send(request));
      ASSERT_TRUE(server->WaitHeld());
    } else if (c.client == Client::AsksEvery100Ms) {
      asking = std::thread([&] {
        while (connection.Send(request)) {
          const std::string answer = connection.ReadResponse();
          if (answer.empty()) {
            ++unanswered;
            break;
          }
          wrong = wrong || HttpStatus(answer) != 200;
          ++answered;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      EXPECT_TRUE(testsupport::WaitFor([&] { return answered.load() >= 2; }));
    }
    server->Stop();
    if (c.client == Client::HeldInAnOperation) {
      server->Release();
      const std::string answer = connection.ReadResponse();
      EXPECT_EQ(HttpStatus(answer), 200) << answer;
      EXPECT_EQ(HttpHeader(answer, "connection"), "close") << answer;
    }
    const bool ended = server->WaitForEnd(kStopBoundMs);
    EXPECT_TRUE(ended) << "still serving " << kStopBoundMs << " ms after the stop";
    if (!ended)
      connection.Close();  // lets the serving thread end
    server->Wait();
    if (asking.joinable())
      asking.join();
    EXPECT_TRUE(connection.PeerClosed());
    EXPECT_FALSE(wrong.load());
    EXPECT_LE(unanswered.load(), 1);
  }
}

// Clients that hold their request or answer once a server stops hold its
// end no longer than the stop's bound (the grace and the short time after
// it), however long the time-outs of a running server are: on every serving
// thread and in the listen backlog, half a header, a body cut short of its
// length, chunks without the last, a request sent a byte at a time and an
// answer the client does not take. A request not complete by then is closed
// without an answer and never reaches its operation; so is a complete
// request waiting in the backlog behind them, which the server reaches only
// after the bound.
TEST_F(NubraServerTest, AStopEndsWithinItsBoundWhateverItsClientsHold)
{
  enum class Hold { HalfAHeader, BodyCutShort, LastChunkNotSent, AByteAtATime, AnswerNotTaken };
  const struct {
    const char* what;
    Hold hold;
    bool withoutWake;  // the stop's wake-up could not be made
  } cases[] = {
      {"half a header", Hold::HalfAHeader, false},
      {"a body cut short of its length", Hold::BodyCutShort, false},
      {"chunks without the last", Hold::LastChunkNotSent, false},
      {"a byte every 100 ms", Hold::AByteAtATime, false},
      {"an answer the client does not take", Hold::AnswerNotTaken, false},
      {"half a header, no wake-up", Hold::HalfAHeader, true},
      {"an answer not taken, no wake-up", Hold::AnswerNotTaken, true},
  };
  constexpr int kThreads = 2;
  constexpr int kInBacklog = 3;
  constexpr int kGraceMs = 200;
  constexpr int kFinishMs = 200;
  // Slack for a loaded machine running sanitizers; the time-outs the holds
  // would otherwise run into are ten times longer.
  constexpr int kSlackMs = 2500;
  const std::string request = HttpPostRequest(ServerBody("nubra-getversion", Token(kAccess)));
  const std::string large = HttpPostRequest(ServerBody("nubra-getallconnections", Token(kAccess)));
  const std::string chunks = PostWith("Transfer-Encoding: chunked\r\n",
                                      testsupport::HttpChunks(ServerBody("nubra-getversion", Token(kAccess)), false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LogCapture log(4);
    SoapServerSettings settings = ScriptedNubraServer::QuickSettings();
    settings.serveThreads = kThreads;
    settings.recvTimeoutMs = 30000;
    settings.sendTimeoutMs = 30000;
    settings.transferTimeoutMs = 30000;
    settings.stopGraceMs = kGraceMs;
    settings.stopFinishMs = kFinishMs;
    if (c.withoutWake)
      settings.makeStopWake = [] { return -1; };
    StartWith(settings);
    server->Script([](ScriptedNubraServer::Answers& a) { a.listSize = 1u << 20; });

    std::vector<std::unique_ptr<RawConnection>> holding;
    std::atomic<bool> trickling{true};
    std::vector<std::thread> tricklers;
    const auto hold = [&] {
      auto connection = std::make_unique<RawConnection>(port, kSlackMs, false);
      if (c.hold == Hold::AnswerNotTaken) {
        int small = 1;
        ::setsockopt(connection->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      }
      ASSERT_TRUE(connection->Connect());
      switch (c.hold) {
        case Hold::HalfAHeader:
          ASSERT_TRUE(connection->Send(request.substr(0, request.find("Content-Type"))));
          break;
        case Hold::BodyCutShort:
          ASSERT_TRUE(connection->Send(request.substr(0, request.size() - 20)));
          break;
        case Hold::LastChunkNotSent:
          ASSERT_TRUE(connection->Send(chunks));
          break;
        case Hold::AByteAtATime:
          tricklers.emplace_back([&trickling, &request, raw = connection.get()] {
            for (size_t i = 0; i < request.size() && trickling; ++i) {
              if (!raw->Send(request.substr(i, 1)))
                break;
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
          });
          break;
        case Hold::AnswerNotTaken:
          ASSERT_TRUE(connection->Send(large));
          break;
      }
      holding.push_back(std::move(connection));
    };
    for (int i = 0; i < kThreads; ++i)
      hold();
    if (c.hold == Hold::AnswerNotTaken) {
      ASSERT_TRUE(testsupport::WaitFor([&] { return server->calls.load() == kThreads; }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the serving threads take them
    }
    for (int i = 0; i < kInBacklog; ++i)
      hold();
    RawConnection complete(port, 10000);  // last in the backlog
    ASSERT_TRUE(complete.Send(request));

    const auto stopped = std::chrono::steady_clock::now();
    server->Stop();
    const bool ended = server->WaitForEnd(kGraceMs + kFinishMs + kSlackMs);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_TRUE(ended) << "still serving " << tookMs << " ms after the stop";
    trickling = false;
    if (!ended) {
      for (auto& connection : holding)
        connection->Close();  // lets the serving threads end
    }
    server->Wait();
    for (std::thread& trickler : tricklers)
      trickler.join();

    EXPECT_EQ(complete.ReadAll(), "") << "a request reached after the bound was answered";
    if (c.hold == Hold::AnswerNotTaken) {
      // The requests on the serving threads were applied, their answers cut
      // off; those in the backlog were reached after the bound.
      EXPECT_EQ(server->calls.load(), kThreads);
      EXPECT_EQ(server->CallsOf("GetAllConnections").size(), size_t(kThreads));
    } else {
      EXPECT_EQ(server->calls.load(), 0) << "a request cut off reached its operation";
      for (auto& connection : holding) {
        EXPECT_EQ(connection->ReadAll(), "") << "a request cut off was answered";
      }
    }
    EXPECT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
    EXPECT_GE(log.Count("reached after the stop's bound: closed without an answer, nothing done"), 1) << log.Text();
  }
}

// A stopping server still serves the complete requests waiting in its
// listen backlog that it reaches within the stop's bound (past its grace);
// those it reaches only after the bound, behind an operation that runs
// long, are closed without an answer, never applied and logged, so they do
// not hold the stop one after another.
TEST_F(NubraServerTest, AQueuedRequestIsServedOnlyWhenReachedWithinTheStopsBound)
{
  const struct {
    const char* what;
    int finishMs;  // the stop's bound after its grace
    int operationAfterStopMs;  // how long the operation in hand runs on after the stop
    bool served;
  } cases[] = {
      {"reached past the grace, within the bound", 20000, 600, true},
      {"reached after the bound", 300, 1000, false},
  };
  constexpr int kQueued = 2;
  constexpr int kSlackMs = 5000;  // the server's end after the operation's, on a loaded machine
  const std::string request = HttpPostRequest(ServerBody("nubra-getversion", Token(kAccess)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LogCapture log(4);
    SoapServerSettings settings = ScriptedNubraServer::QuickSettings();
    settings.serveThreads = 1;  // the others wait in the backlog
    settings.stopGraceMs = 100;
    settings.stopFinishMs = c.finishMs;
    StartWith(settings);
    server->Stall("GetVersion");
    RawConnection inHand(port, 30000);
    ASSERT_TRUE(inHand.Send(request));
    ASSERT_TRUE(server->WaitHeld());
    std::vector<std::unique_ptr<RawConnection>> queued;
    for (int i = 0; i < kQueued; ++i) {
      queued.push_back(std::make_unique<RawConnection>(port, 30000));
      ASSERT_TRUE(queued.back()->Send(request));
    }
    server->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(c.operationAfterStopMs));
    server->Release();
    EXPECT_EQ(HttpStatus(inHand.ReadAll()), 200);
    for (auto& connection : queued) {
      const std::string answer = connection->ReadAll();
      if (c.served) {
        EXPECT_EQ(HttpStatus(answer), 200) << answer;
        EXPECT_EQ(HttpHeader(answer, "connection"), "close") << answer;
      } else {
        EXPECT_EQ(answer, "");
      }
    }
    EXPECT_TRUE(server->WaitForEnd(kSlackMs)) << "still serving " << kSlackMs << " ms after the operation ended";
    server->Wait();
    EXPECT_EQ(server->CallsOf("GetVersion").size(), size_t(c.served ? 1 + kQueued : 1));
    EXPECT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
    EXPECT_EQ(log.Count("SOAP request from 127.0.0.1 reached after the stop's bound: closed without an answer, "
                        "nothing done"),
              c.served ? 0 : kQueued)
        << log.Text();
  }
}

// A complete request read by a serving thread while another operation runs
// waits for that operation to end. When it gets the operation lock only
// after the stop's bound, it is closed without an answer, never applied
// and logged, whatever its operation (one carrying a token, a file
// operation), so the requests waiting there do not hold the stop one after
// another; got within the bound, it is answered.
TEST_F(NubraServerTest, ARequestWaitingForTheOperationLockIsServedOnlyWithinTheStopsBound)
{
  const struct {
    const char* what;
    int finishMs;  // the stop's bound after its grace
    int operationAfterStopMs;  // how long the operation in hand runs on after the stop
    bool served;
  } cases[] = {
      {"the lock free within the bound", 20000, 600, true},
      {"the lock free after the bound", 500, 2500, false},
  };
  constexpr int kSlackMs = 5000;  // the server's end after the operation's, on a loaded machine
  const std::string version = HttpPostRequest(ServerBody("nubra-getversion", Token(kAccess)));
  const struct {
    const char* operation;
    std::string request;
    int status;  // when served; the file transfer is off
  } waiting[] = {
      {"nubra-getversion", version, 200},
      {"nubra-getAvailableSoftware",
       HttpPostRequest(ServerBody("nubra-getAvailableSoftware", "<mySoftwareVersion>1</mySoftwareVersion>")), 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LogCapture log(4);
    SoapServerSettings settings = ScriptedNubraServer::QuickSettings();
    settings.serveThreads = 1 + static_cast<int>(std::size(waiting));  // each request on a thread of its own
    settings.stopGraceMs = 500;
    settings.stopFinishMs = c.finishMs;
    StartWith(settings);
    server->Stall("GetVersion");
    RawConnection inHand(port, 30000);
    ASSERT_TRUE(inHand.Send(version));
    ASSERT_TRUE(server->WaitHeld());
    std::vector<std::unique_ptr<RawConnection>> queued;
    for (const auto& w : waiting) {
      queued.push_back(std::make_unique<RawConnection>(port, 30000));
      ASSERT_TRUE(queued.back()->Send(w.request));
    }
    // Time for the serving threads to read them; one read only after the
    // bound would be closed all the same, by the check before its dispatch.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(c.operationAfterStopMs));
    server->Release();
    EXPECT_EQ(HttpStatus(inHand.ReadAll()), 200);
    for (size_t i = 0; i < queued.size(); ++i) {
      const std::string answer = queued[i]->ReadAll();
      if (c.served) {
        EXPECT_EQ(HttpStatus(answer), waiting[i].status) << waiting[i].operation << ": " << answer;
        EXPECT_EQ(HttpHeader(answer, "connection"), "close") << answer;
      } else {
        EXPECT_EQ(answer, "") << waiting[i].operation;
      }
    }
    EXPECT_TRUE(server->WaitForEnd(kSlackMs)) << "still serving " << kSlackMs << " ms after the operation ended";
    server->Wait();
    EXPECT_EQ(server->CallsOf("GetVersion").size(), size_t(c.served ? 2 : 1));
    EXPECT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
    EXPECT_EQ(log.Count("SOAP request from 127.0.0.1 reached after the stop's bound: closed without an answer, "
                        "nothing done"),
              c.served ? 0 : static_cast<int>(std::size(waiting)))
        << log.Text();
  }
}

// An answer the client takes slowly, a little at a time, ends at the
// transfer time-out, also while the server stops with a bound far longer:
// the next client is served, and the stop ends, well before the answer
// would have been taken whole.
TEST_F(NubraServerTest, AnAnswerTakenSlowlyEndsAtItsTransferTimeOut)
{
  const struct {
    const char* what;
    bool stopping;
  } cases[] = {
      {"while serving", false},
      {"while stopping", true},
  };
  constexpr int kBoundMs = 10000;  // the 4 MiB answer, taken at 50 KB/s, would take 80 s
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SoapServerSettings settings = ScriptedNubraServer::QuickSettings();
    settings.serveThreads = 1;  // the next client waits for the slow one's end
    settings.transferTimeoutMs = 1000;
    settings.sendTimeoutMs = 60000;
    settings.recvTimeoutMs = 60000;
    settings.stopGraceMs = 100;
    settings.stopFinishMs = 20000;
    StartWith(settings);
    server->Script([](ScriptedNubraServer::Answers& a) { a.listSize = 4u << 20; });
    RawConnection slow(port, kBoundMs, false);
    int small = 4096;
    ::setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(slow.Connect());
    ASSERT_TRUE(slow.Send(HttpPostRequest(ServerBody("nubra-getallconnections", Token(kAccess)))));
    ASSERT_TRUE(testsupport::WaitFor([&] { return server->calls.load() == 1; }));
    std::atomic<bool> taking{true};
    std::thread taker([&] {
      char piece[1024];
      while (taking && ::recv(slow.Fd(), piece, sizeof piece, 0) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    if (c.stopping) {
      server->Stop();
      EXPECT_TRUE(server->WaitForEnd(kBoundMs)) << "still serving " << kBoundMs << " ms after the stop";
    } else {
      RawConnection next(port, kBoundMs);
      ASSERT_TRUE(next.Send(HttpPostRequest(ServerBody("nubra-getversion", Token(kAccess)))));
      EXPECT_EQ(HttpStatus(next.ReadResponse()), 200) << "not answered within " << kBoundMs << " ms";
    }
    taking = false;
    ::shutdown(slow.Fd(), SHUT_RDWR);  // ends the taker's read
    taker.join();
    server->Stop();
    server->Wait();
  }
}

// A connection a serving thread holds that has sent nothing when the stop
// comes still gets its first request answered, and applied, when it comes
// within the stop's grace (here sent once the stop has closed a kept-alive
// connection); one that comes after the server has ended is not.
TEST_F(NubraServerTest, AFirstRequestWithinTheStopsGraceIsAnswered)
{
  const struct {
    const char* what;
    bool afterTheEnd;
  } cases[] = {
      {"sent within the grace", false},
      {"sent after the end", true},
  };
  const std::string request = HttpPostRequest(ServerBody("nubra-getversion", Token(kAccess)), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SoapServerSettings settings = ScriptedNubraServer::QuickSettings();
    settings.serveThreads = 2;
    settings.stopGraceMs = c.afterTheEnd ? 200 : 5000;  // ample for a loaded machine
    settings.stopFinishMs = 200;
    StartWith(settings);
    RawConnection keptAlive(port, 10000);
    ASSERT_TRUE(keptAlive.Send(request));
    ASSERT_EQ(HttpStatus(keptAlive.ReadResponse()), 200);
    RawConnection held(port, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the other serving thread takes it
    server->Stop();
    EXPECT_EQ(keptAlive.ReadAll(), "");  // closed by the stop: the server is stopping
    if (c.afterTheEnd) {
      EXPECT_TRUE(server->WaitForEnd(5000));
    }
    held.Send(request);  // may fail once the connection is closed
    const std::string answer = held.ReadAll();
    if (c.afterTheEnd) {
      EXPECT_EQ(answer, "");
      EXPECT_EQ(server->calls.load(), 1);
    } else {
      EXPECT_EQ(HttpStatus(answer), 200) << answer;
      EXPECT_EQ(HttpHeader(answer, "connection"), "close") << answer;
      EXPECT_EQ(server->calls.load(), 2);
    }
    server->Wait();
  }
}

TEST_F(NubraServerTest, ASlowClientIsCutOffAndTheNextClientIsServed)
{
  SoapServerSettings settings = ScriptedNubraServer::QuickSettings();
  settings.transferTimeoutMs = 1000;
  settings.recvTimeoutMs = 5000;
  server->Stop();
  server->Wait();
  StartWith(settings);
  std::string request = HttpPostRequest(ServerBody("nubra-getversion", Token(kAccess)));
  RawConnection slow(port, 20000);
  ASSERT_TRUE(slow.Send(request.substr(0, 20)));
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    for (size_t i = 20; i < request.size() && trickling; ++i) {
      if (!slow.Send(request.substr(i, 1)))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ExpectServing();  // waits behind the slow client at most its transfer time
  trickling = false;
  trickle.join();
  std::string cut = slow.ReadAll();
  EXPECT_TRUE(cut.empty() || HttpStatus(cut) >= 400) << cut;
  EXPECT_EQ(server->calls.load(), 1);
}

TEST_F(NubraServerTest, AClientLeavingDuringALargeAnswerDoesNotHurtTheServer)
{
  server->Script([](ScriptedNubraServer::Answers& a) { a.listSize = 4u << 20; });
  for (int i = 0; i < 3; ++i) {
    RawConnection connection(port);
    int small = 1;
    ::setsockopt(connection.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    connection.Send(HttpPostRequest(ServerBody("nubra-getallconnections", Token(kAccess))));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    linger hard{1, 0};
    ::setsockopt(connection.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    connection.Close();  // reset while the server is still writing
  }
  server->Script([](ScriptedNubraServer::Answers& a) { a.listSize = 64; });
  ExpectServing();
}

TEST(NubraServerLifecycle, StopAndWaitEndTheThreadAndABadAddressIsRefused)
{
  testsupport::LogCapture log;
  CNubraS server;
  ASSERT_EQ(server.Start("127.0.0.1", 0, nullptr, nullptr), 1);
  EXPECT_EQ(server.Start("127.0.0.1", 0, nullptr, nullptr), 0);  // already serving
  EXPECT_EQ(server.Stop(), 1);
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_EQ(log.Count("SoapProcessing(): NUBRA SOAP processing started"), 1);
  EXPECT_EQ(log.Count("SoapProcessing(): NUBRA SOAP processing stopped"), 1);
  // 192.0.2.1 belongs to no interface of this machine.
  CNubraS foreign;
  EXPECT_EQ(foreign.Start("192.0.2.1", 0, nullptr, nullptr), 0);
  EXPECT_EQ(log.Count("Start(): soap_bind error - "), 1);
  EXPECT_EQ(foreign.Wait(), 1);
  // A stopped server starts again.
  ASSERT_EQ(server.Start("127.0.0.1", 0, nullptr, nullptr), 1);
  EXPECT_NE(server.GetPort(), 0);
}

// The exit path's bounded wait: it reports a serving thread still running
// once its bound has passed, returns at once on the serving thread itself
// (which knows itself), and sees the thread's end after Stop.
TEST(NubraServerLifecycle, BoundedWaitKnowsTheServingThread)
{
  struct SelfCheckingServer : ScriptedNubraServer {
    int KillSelf(char*, int* result) override
    {
      onServingThread = IsServingThread();
      waitedForItself = WaitForEnd(60000);
      *result = 0;
      return 0;
    }
    std::atomic<bool> onServingThread{false};
    std::atomic<bool> waitedForItself{true};
  };
  SelfCheckingServer server;
  EXPECT_TRUE(server.WaitForEnd(0)) << "never started";
  const int port = server.StartLocal();
  ASSERT_NE(port, 0);
  EXPECT_FALSE(server.IsServingThread());
  EXPECT_FALSE(server.WaitForEnd(50));
  EXPECT_EQ(HttpStatus(HttpExchange(port, ServerBody("nubra-killself", Token("placeHolder_Vacant")))), 200);
  EXPECT_TRUE(server.onServingThread.load());
  EXPECT_FALSE(server.waitedForItself.load());
  server.Stop();
  EXPECT_TRUE(server.WaitForEnd(30000));
  EXPECT_EQ(server.Wait(), 1);
}

// Accepting fails at once while the process has no descriptor left; the
// failures are logged at a paced rate and serving resumes when descriptors
// are free again. Runs in a child process that lowers its own limit; the
// child's result, 0 when all went as it should.
static int AcceptFailuresInChild()
{
  testsupport::LogCapture log(2);
  ScriptedNubraServer server;
  server.SetAccessToken(kAccess);
  int port = server.StartLocal();
  // A first exchange and log line while descriptors are free: the
  // sanitizer's type check needs a descriptor the first time it meets a
  // type, and the logger is made on first use.
  if (HttpStatus(HttpExchange(port, ServerBody("nubra-getversion", Token(kAccess)))) != 200)
    return 10;
  FCLOG(2, "descriptors run out");
  RawConnection waiting(port, 10000, false);
  const int logFile = ::open(log.Path().c_str(), O_RDONLY);
  if (logFile < 0)
    return 15;
  rlimit original{};
  ::getrlimit(RLIMIT_NOFILE, &original);
  // The server closes the first exchange's socket a moment after the client
  // has read the reply: the lowest free descriptor is taken once it has
  // stayed the same for a while, so no descriptor below the limit is freed
  // later (the waiting connection would then be accepted).
  const auto lowest = [] {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
  };
  int lowestFree = lowest();
  for (int steady = 0, tries = 0; steady < 6 && tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = lowest();
    steady = now == lowestFree ? steady + 1 : 0;
    lowestFree = now;
  }
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  if (::setrlimit(RLIMIT_NOFILE, &tight) != 0)
    return 11;
  bool connected = waiting.Connect();  // waits in the backlog: accepting it fails
  // The serving thread may be slow to run on a loaded machine: the window
  // lasts until its first failure is logged, then a while longer. The log is
  // read through a descriptor opened before the limit was lowered.
  const auto logged = [logFile] {
    std::string text(1 << 16, '\0');
    const ssize_t n = ::pread(logFile, text.data(), text.size(), 0);
    text.resize(n > 0 ? size_t(n) : 0);
    return text.find("SoapProcessing(): soap_accept error - ") != std::string::npos;
  };
  const auto latest = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!logged() && std::chrono::steady_clock::now() < latest)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::setrlimit(RLIMIT_NOFILE, &original);
  ::close(logFile);
  if (!connected || !waiting.Send(HttpPostRequest(ServerBody("nubra-getversion", Token(kAccess)))))
    return 12;
  if (HttpStatus(waiting.ReadAll()) != 200)
    return 13;
  int failures = log.Count("SoapProcessing(): soap_accept error - ");
  // Without pacing a failing accept would log thousands of times.
  return failures >= 1 && failures <= 20 ? 0 : 14;
}

TEST(NubraServerAccept, FailuresAreLoggedAtAPacedRateAndServingResumes)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(AcceptFailuresInChild()), ::testing::ExitedWithCode(0), "");
}

TEST(NubraServerLogs, NoTokenOrPasswordReachesTheLogAtAnyLevel)
{
  testsupport::LogCapture log;
  ScriptedNubraServer server;
  server.SetAccessToken(kAccess);
  server.SetConnectionAccessToken(kConnect);
  int port = server.StartLocal();
  ASSERT_NE(port, 0);
  HttpExchange(port,
               ServerBody("nubra-createconnection",
                          Token(kConnect) +
                              "<loginName>alice</loginName><loginPassword>pw-secret"
                              "</loginPassword><loginServerPort>1</loginServerPort>"
                              "<mediaServerPort>2</mediaServerPort>"));
  HttpExchange(port, ServerBody("nubra-getversion", Token("token=guessed-secret")));
  HttpExchange(port, ServerBody("nubra-getversion", Token(kAccess)));
  EXPECT_EQ(server.LastPassword(), "pw-secret");
  server.Stop();
  server.Wait();
  std::string text = log.Text();
  EXPECT_NE(text.find("GenerateNUBRAReturn:: Returning Fault"), std::string::npos);
  EXPECT_NE(text.find("NUBRA request refused: wrong access token, nothing done"), std::string::npos) << text;
  EXPECT_NE(text.find("SoapProcessing(): Accepting IP 127.0.0.1"), std::string::npos);
  for (const char* secret : {kAccess, kConnect, "pw-secret", "guessed-secret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}
