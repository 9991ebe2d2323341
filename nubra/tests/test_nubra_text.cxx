// Texts outside ASCII over the interface-control service on 127.0.0.1: the
// client and the server read and write them as UTF-8, so a name reaches the
// other end byte for byte (from the client, from a raw request as curl
// sends it, written as a character reference), and a request text that no
// UTF-8 text holds is refused with its element named before any operation
// runs.
#include <testsupport/scriptedNubraServer.h>

#include <nubra/CNubraC.h>

#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

using testsupport::HttpExchange;
using testsupport::HttpStatus;
using testsupport::ScriptedNubraServer;
using testsupport::XmlText;

namespace nubratext {

const char* const kAccess = "access-secret-1";
const char* const kConnect = "connect-secret-2";
// U+00FC, U+2014 and U+1F600: two, three and four bytes.
const std::string kName = "J\xC3\xBCrgen\xE2\x80\x94\xC3\xBC\xF0\x9F\x98\x80";

char* Text(const std::string& text)
{
  return const_cast<char*>(text.c_str());
}

std::string Body(const std::string& op, const std::string& members)
{
  return testsupport::SoapEnvelope("urn:nubra", "<ns:" + op + ">" + members + "</ns:" + op + ">");
}

std::string Token(const char* token)
{
  return std::string("<accessToken>") + token + "</accessToken>";
}

// A request's numbers (every member must be present), each 0.
std::string Numbers(std::initializer_list<const char*> names)
{
  std::string members;
  for (const char* name : names)
    members += std::string("<") + name + ">0</" + name + ">";
  return members;
}

std::string CreateConnection(const char* token, const std::string& name)
{
  return Body("nubra-createconnection",
              Token(token) + "<loginName>" + name +
                  "</loginName><loginPassword>pw</loginPassword>"
                  "<loginServerAddress>127.0.0.2</loginServerAddress>"
                  "<loginServerPort>1</loginServerPort>"
                  "<mediaServerAddress>127.0.0.2</mediaServerAddress>"
                  "<mediaServerPort>2</mediaServerPort>");
}

class NubraTextTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    server.SetAccessToken(kAccess);
    server.SetConnectionAccessToken(kConnect);
    port = server.StartLocal();
    ASSERT_NE(port, 0);
  }

  ScriptedNubraServer server;
  int port = 0;
};

TEST_F(NubraTextTest, NamesOutsideAsciiTravelByteForByteBothWays)
{
  CNubraC client(("http://127.0.0.1:" + std::to_string(port)).c_str(), nullptr);
  std::string connect = kConnect, access = kAccess, password = "p\xC3\xA4ss";
  m_createconnectionresponse created{};
  ASSERT_EQ(client.CreateConnection(Text(connect), Text(kName), Text(password), Text("127.0.0.2"), 1, Text("127.0.0.2"),
                                    2, nullptr, &created),
            0);
  ASSERT_EQ(server.CallsOf("CreateConnection").size(), 1u);
  EXPECT_EQ(server.CallsOf("CreateConnection").back().arguments.at(0), kName);
  EXPECT_EQ(server.LastPassword(), password);
  // The answer echoes the name: it comes back as sent.
  EXPECT_EQ(std::string(created.opt_info_str), kName);
  // On the wire the request holds the name's bytes as they are.
  testsupport::ScriptedHttpPeer peer;
  peer.Script({{testsupport::ScriptedHttpPeer::Kind::Answer, testsupport::ScriptedHttpPeer::FaultResponse("-1")}});
  CNubraC toPeer(("http://127.0.0.1:" + std::to_string(peer.Port())).c_str(), nullptr);
  m_createconnectionresponse fromPeer{};
  EXPECT_EQ(toPeer.CreateConnection(Text(connect), Text(kName), Text(password), Text("127.0.0.2"), 1, Text("127.0.0.2"),
                                    2, nullptr, &fromPeer),
            -1);
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_NE(peer.Requests()[0].find("<loginName>" + kName + "</loginName>"), std::string::npos) << peer.Requests()[0];

  int result = 0;
  ASSERT_EQ(client.SetConfiguration(Text(access), Text(kName), 7, 1, 20, 0, 0, 64, 200, 1, 512, 16000, 0, 0, 0, 0, 0,
                                    &result),
            0);
  EXPECT_EQ(server.CallsOf("SetConfiguration").back().arguments.at(0), kName);

  // A raw request as curl sends it, the name as its bytes and as character
  // references: the operation gets the same bytes each time. (The runtime
  // misreads a reference of five or more hexadecimal digits: the emoji
  // travels as its bytes here.)
  for (const std::string& written : {kName, std::string("J&#xFC;rgen&#x2014;&#252;\xF0\x9F\x98\x80")}) {
    server.ClearCalls();
    const std::string answer = HttpExchange(port, CreateConnection(kConnect, written));
    EXPECT_EQ(HttpStatus(answer), 200) << answer;
    ASSERT_EQ(server.CallsOf("CreateConnection").size(), 1u) << written;
    EXPECT_EQ(server.CallsOf("CreateConnection").back().arguments.at(0), kName) << written;
    EXPECT_EQ(XmlText(answer, "opt-info-str"), kName);
  }
}

// Line ends in texts are read as XML reads them. The client writes a
// carriage return as a reference (the runtime writes "&#xD;"), so a key or
// password holding CR or CR LF reaches the operation as it was and comes
// back so in the answer. A raw request's CR LF and lone CR are each one
// line feed, as any XML reader gives them; "&#13;" is a carriage return.
TEST_F(NubraTextTest, LineEndsReachTheOperationAsXmlReadsThem)
{
  CNubraC client(("http://127.0.0.1:" + std::to_string(port)).c_str(), nullptr);
  std::string access = kAccess;
  for (const std::string& key : {std::string("a\rb"), std::string("a\r\nb"), std::string("a\n\rb\r")}) {
    SCOPED_TRACE(key);
    server.ClearCalls();
    char* value = nullptr;
    ASSERT_EQ(client.GetGlobalConfiguration(Text(access), Text(key), &value), 0);
    ASSERT_EQ(server.CallsOf("GetGlobalConfiguration").size(), 1u);
    EXPECT_EQ(server.CallsOf("GetGlobalConfiguration").back().arguments.at(0), key);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), "value of " + key);
  }
  std::string connect = kConnect, password = "p\r\nw\r";
  m_createconnectionresponse created{};
  ASSERT_EQ(client.CreateConnection(Text(connect), Text("alice"), Text(password), Text("127.0.0.2"), 1,
                                    Text("127.0.0.2"), 2, nullptr, &created),
            0);
  EXPECT_EQ(server.LastPassword(), password);

  const struct {
    const char* what;
    std::string written;
    std::string meant;
  } raw[] = {
      {"CR LF", "J\r\nx", "J\nx"},
      {"a lone CR", "J\rx", "J\nx"},
      {"CR at the end", "Jx\r", "Jx\n"},
      {"CR CR LF", "J\r\r\nx", "J\n\nx"},
      {"&#13;", "J&#13;x", "J\rx"},
      {"&#13;&#10;", "J&#13;&#10;x", "J\r\nx"},
      {"&#xD; and CR LF", "J&#xD;\r\nx", "J\r\nx"},
  };
  for (const auto& c : raw) {
    SCOPED_TRACE(c.what);
    server.ClearCalls();
    const std::string answer = HttpExchange(port, CreateConnection(kConnect, c.written));
    EXPECT_EQ(HttpStatus(answer), 200) << answer;
    ASSERT_EQ(server.CallsOf("CreateConnection").size(), 1u);
    EXPECT_EQ(server.CallsOf("CreateConnection").back().arguments.at(0), c.meant);
  }
}

TEST_F(NubraTextTest, ATextNoUtf8TextHoldsIsRefusedWithItsElementNamed)
{
  testsupport::LogCapture log;
  struct Case {
    const char* what;
    std::string request;
    std::string operation;
    std::string element;
    int byte;
  } cases[] = {
      {"a surrogate as a character reference", CreateConnection(kConnect, "ab&#xD800;"), "nubra-createconnection",
       "loginName", 3},
      {"a surrogate as its bytes", CreateConnection(kConnect, "\xED\xBF\xBF"), "nubra-createconnection", "loginName",
       1},
      {"a password above U+10FFFF",
       Body("nubra-createconnection",
            Token(kConnect) +
                "<loginName>x</loginName><loginPassword>pw\xF4\x90\x80\x80</loginPassword>"
                "<loginServerPort>1</loginServerPort><mediaServerPort>2</mediaServerPort>"),
       "nubra-createconnection", "loginPassword", 3},
      {"a master display name",
       Body("nubra-setconfiguration",
            Token(kAccess) + "<master-display-name>&#xDBFF;</master-display-name>" +
                Numbers({"master-id", "encryption-mode", "frame-duration-in-ms", "min-jitter-in-ms",
                         "expected-jitter-in-ms", "max-jitter-buffer-size-in-ms", "jitter-buffer-reduce-waiting-period",
                         "jitter-buffer-delete-on-reduce-enable", "codec-family", "sampling-rate-in-hz",
                         "redundancy-level", "silence-suppression-enable", "auto-gain-control-enable",
                         "noise-filtering-enable", "echo-cancellation-enable"})),
       "nubra-setconfiguration", "master-display-name", 1},
      {"a settings string",
       Body("nubra-setglobalconfiguration", Token(kAccess) + "<config-str>General|a=&#xDC00;</config-str>"),
       "nubra-setglobalconfiguration", "config-str", 11},
      {"a settings key", Body("nubra-getglobalconfiguration", Token(kAccess) + "<key>General:&#xD801;</key>"),
       "nubra-getglobalconfiguration", "key", 9},
      {"a user name",
       Body("nubra-createconnection-no-auth",
            Token(kAccess) + "<userName>&#xD800;</userName>" + Numbers({"userId", "mediaServerPort"})),
       "nubra-createconnection-no-auth", "userName", 1},
  };
  server.ServeAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.ClearCalls();
    const std::string answer = HttpExchange(port, c.request);
    EXPECT_EQ(HttpStatus(answer), 500) << answer;
    EXPECT_EQ(XmlText(answer, "faultcode"), "SOAP-ENV:Client") << answer;
    const std::string refusal = " is not valid UTF-8 (at byte " + std::to_string(c.byte) + ")";
    EXPECT_EQ(XmlText(answer, "faultstring"), c.element + refusal) << answer;
    EXPECT_TRUE(server.Calls().empty()) << "no operation ran";
    ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
    EXPECT_EQ(log.Count("NUBRA request refused: " + c.element + " of " + c.operation + refusal + ", nothing done"), 1)
        << log.Text();
  }
  // The token is judged first: a wrong one gets its own answer.
  const std::string answer = HttpExchange(port, CreateConnection("wrong", "&#xD800;"));
  EXPECT_EQ(XmlText(answer, "faultstring"), "-1") << answer;
  ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  EXPECT_EQ(log.Count("NUBRA request refused: wrong connection access token, nothing done"), 1) << log.Text();
  // Serving goes on.
  const std::string next = HttpExchange(port, CreateConnection(kConnect, "alice"));
  EXPECT_EQ(HttpStatus(next), 200) << next;
}

}  // namespace nubratext

// Lowers a client's answer limit, so that a test can reach it with a small
// answer.
struct SoapClientAccess {
  static void SetAnswerLimit(CNubraC& client, uint64_t limit) { client.m_soap->recv_maxlength = limit; }
};

namespace nubratext {

// What the client reads from an answer is the text the answer holds: a
// character reference the runtime would cut is read whole, and an answer
// holding a text the runtime would read as another (bytes that are not
// UTF-8, a reference naming no character a text carries) fails the call
// with the runtime's code for it and a line naming the server and the
// element; nothing of it reaches the caller.
TEST(NubraTextAnswers, AnAnswerIsReadAsItsTextsCameOrRefused)
{
  testsupport::LogCapture log;
  const struct {
    const char* what;
    std::string written;
    int result;
    std::string value;  // read, or the refusal's words
  } cases[] = {
      {"a reference of five hex digits", "J&#x1F600;x", 0, "J\xF0\x9F\x98\x80x"},
      {"a reference of six decimal digits", "J&#128512;x", 0, "J\xF0\x9F\x98\x80x"},
      {"a reference with leading zeros", "J&#x000041;x", 0, "JAx"},
      {"the last character", "J&#x10FFFF;x", 0, "J\xF4\x8F\xBF\xBFx"},
      {"a raw CR LF", "J\r\nx", 0, "J\nx"},
      {"a lone CR", "J\rx\r", 0, "J\nx\n"},
      {"a CR as a reference", "J&#13;\r\nx&#xD;", 0, "J\r\nx\r"},
      {"a byte that is no UTF-8", "J\xFFx", SOAP_UTF_ERROR, "result-value is not valid UTF-8 (at byte 2)"},
      {"an overlong form", "J\xC0\xAFx", SOAP_UTF_ERROR, "result-value is not valid UTF-8 (at byte 2)"},
      {"a reference past U+10FFFF", "J&#x110000;x", SOAP_UTF_ERROR, "result-value is not valid UTF-8 (at byte 2)"},
      {"a control character", "a&#4;b", SOAP_UTF_ERROR,
       "result-value holds U+0004, a character it cannot carry (at byte 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScriptedHttpPeer peer;
    peer.Script({{testsupport::ScriptedHttpPeer::Kind::Answer,
                  testsupport::ScriptedHttpPeer::OkResponse(
                      "urn:nubra",
                      "<ns:nubra-getglobalconfigurationResponse><result-value>" + c.written +
                          "</result-value></ns:nubra-getglobalconfigurationResponse>")}});
    CNubraC client(("http://127.0.0.1:" + std::to_string(peer.Port())).c_str(), nullptr);
    std::string access = kAccess;
    char* value = nullptr;
    ASSERT_EQ(client.GetGlobalConfiguration(Text(access), Text("General:k"), &value), c.result);
    if (c.result == 0) {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(std::string(value), c.value);
    } else {
      ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
      EXPECT_EQ(log.Count("SOAP answer from 127.0.0.1:" + std::to_string(peer.Port()) + " refused: " + c.value), 1)
          << log.Text();
    }
  }
}

// The client's answer limit applies to an answer's body as it came,
// although the envelope the runtime reads is written anew and may be
// longer (a '>' as "&gt;", a '<' or '&' of a CDATA section as "&lt;" or
// "&amp;"): an answer of exactly the limit made of such characters is
// read, one byte more is refused with SOAP_EOM. (The limit is lowered from
// its 64 MiB for the test; the same steps apply.)
TEST(NubraTextAnswers, TheAnswerLimitCountsTheBytesAsTheyCame)
{
  constexpr uint64_t kLimit = 256u << 10;
  const struct {
    const char* what;
    std::string open;
    std::string close;
    char fill;
  } forms[] = {
      {"'>' in a text", "", "", '>'},
      {"'<' in a CDATA section", "<![CDATA[", "]]>", '<'},
      {"'&' in a CDATA section", "<![CDATA[", "]]>", '&'},
  };
  for (const auto& form : forms) {
    const auto answer = [&](size_t count) {
      return testsupport::ScriptedHttpPeer::OkResponse("urn:nubra",
                                                       "<ns:nubra-getglobalconfigurationResponse><result-value>" +
                                                           form.open + std::string(count, form.fill) + form.close +
                                                           "</result-value></ns:nubra-getglobalconfigurationResponse>");
    };
    const auto bodySize = [](const std::string& response) { return response.size() - response.find("\r\n\r\n") - 4; };
    const size_t count = kLimit - bodySize(answer(0));
    ASSERT_EQ(bodySize(answer(count)), kLimit);
    for (const size_t extra : {size_t(0), size_t(1)}) {
      SCOPED_TRACE(std::string(form.what) + (extra == 0 ? ", exactly the limit" : ", one byte over the limit"));
      testsupport::ScriptedHttpPeer peer;
      peer.Script({{testsupport::ScriptedHttpPeer::Kind::Answer, answer(count + extra)}});
      CNubraC client(("http://127.0.0.1:" + std::to_string(peer.Port())).c_str(), nullptr);
      SoapClientAccess::SetAnswerLimit(client, kLimit);
      std::string access = kAccess;
      char* value = nullptr;
      if (extra == 0) {
        ASSERT_EQ(client.GetGlobalConfiguration(Text(access), Text("General:k"), &value), 0);
        ASSERT_NE(value, nullptr);
        const std::string read = value;
        EXPECT_EQ(read.size(), count);
        EXPECT_EQ(read.find_first_not_of(form.fill), std::string::npos) << "read as another text";
        // The next call is bounded by the limit as it was.
        peer.Script({{testsupport::ScriptedHttpPeer::Kind::Answer, answer(count + 1)}});
        EXPECT_EQ(client.GetGlobalConfiguration(Text(access), Text("General:k"), &value), SOAP_EOM);
      } else {
        EXPECT_EQ(client.GetGlobalConfiguration(Text(access), Text("General:k"), &value), SOAP_EOM);
      }
    }
  }
}

}  // namespace nubratext
