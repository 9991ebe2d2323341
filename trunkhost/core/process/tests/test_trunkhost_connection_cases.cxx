// The trunk host program's connections in the cases users meet: a
// connection without log-in, requests while the call is being set up, a
// late answer, a call from the media server, log-ins that fail in each way,
// a refused key, a media server that dies, a lossy network, a network that
// makes keep-alives late, many connections at once, and the secrets at the
// highest trace level.
#include "connectionNetwork.h"

#include <testsupport/udpRelay.h>

#include <trunkhost/dataLinkTimes.h>
#include <trunkhost/ivp/ivpManager.h>

#include <xamb/xambProtocol.h>

#include <basekit/fcUtf8.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::TempFolder;
using testsupport::XmlText;
using thnet::Network;
using thnet::NetworkOptions;
using thnet::Poll;
using Calls = std::vector<peers::IvpPeer::Call>;

std::string Describe(const Calls& calls)
{
  std::string text = std::to_string(calls.size()) + " calls:";
  for (const peers::IvpPeer::Call& c : calls)
    text += " [" + std::to_string(c.callNumber) + (c.connected ? " connected" : "") + (c.linkUp ? " link" : "") +
        (c.ended ? " ended" : "") + "]";
  return text + "\n";
}

// A setconfiguration request: the display name, master id and encryption
// mode given, the codec family, rate and frame duration given or the
// defaults, everything else as the trunk host's defaults.
std::string SetConfigurationRequest(const std::string& name, const char* masterId, const char* encryption,
                                    const char* codec = "64", const char* rate = "16000", const char* duration = "20")
{
  return thnet::Token(thnet::kAccess) + thnet::Member("master-display-name", name) +
      thnet::Member("master-id", masterId) + thnet::Member("encryption-mode", encryption) +
      thnet::Member("frame-duration-in-ms", duration) + thnet::Member("min-jitter-in-ms", "0") +
      thnet::Member("expected-jitter-in-ms", "0") + thnet::Member("max-jitter-buffer-size-in-ms", "64") +
      thnet::Member("jitter-buffer-reduce-waiting-period", "200") +
      thnet::Member("jitter-buffer-delete-on-reduce-enable", "1") + thnet::Member("codec-family", codec) +
      thnet::Member("sampling-rate-in-hz", rate) + thnet::Member("redundancy-level", "0") +
      thnet::Member("silence-suppression-enable", "0") + thnet::Member("auto-gain-control-enable", "0") +
      thnet::Member("noise-filtering-enable", "0") + thnet::Member("echo-cancellation-enable", "0");
}

bool HasRequest(const peers::IvpPeer::Call& call, WORD id)
{
  const std::vector<WORD> ids = call.script->RequestIds();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(TrunkhostConnectionCases, WithoutLogInTheConnectionCallsWithTheNoLogInKey)
{
  Network net;
  ASSERT_TRUE(net.Start());
  const int conId = net.CreateNoAuth("operator", 77);
  ASSERT_GE(conId, 0);
  ASSERT_TRUE(net.WaitForStatus(conId, thnet::kStatusInCall)) << net.LogTail();
  EXPECT_EQ(net.Login().Answered(), 0);
  EXPECT_TRUE(net.Peer().WaitForCalls([](const Calls& calls) {
    return calls.size() == 1 && HasRequest(calls[0], xamb::CMD_SET_CLIENT_MASTER) &&
        HasRequest(calls[0], xamb::CMD_SET_USER_STATUS);
  })) << net.LogTail();
}

// A text reaches the settings file and the log-in server as the text the
// request named, however the request wrote it, or the request is refused
// with a client fault naming the element and nothing is stored or sent:
// through setglobalconfiguration, setconfiguration and createconnection
// alike. The settings file stays UTF-8 throughout.
TEST(TrunkhostConnectionCases, TextsAreStoredAndSentAsTheRequestNamedThemOrRefused)
{
  NetworkOptions options;
  options.maxAutoReconnectTries = 0;
  Network net(options);
  ASSERT_TRUE(net.Start());
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string notUtf8 = "is not valid UTF-8 (at byte ";
  const struct {
    const char* what;
    std::string written;
    std::string meant;  // empty: refused
    std::string why;  // the refusal, up to its byte (counted in the element's text)
    size_t byte;
  } cases[] = {
      {"a byte that is no UTF-8", "J\xFFx", "", notUtf8, 2},
      {"C0", "J\xC0x", "", notUtf8, 2},
      {"the overlong form of '/'", "J\xC0\xAFx", "", notUtf8, 2},
      {"five hexadecimal digits", "J&#x1F600;x", "J" + emoji + "x", "", 0},
      {"six decimal digits", "K&#128512;x", "K" + emoji + "x", "", 0},
      {"leading zeros", "J&#x000041;x", "JAx", "", 0},
      {"the last character", "J&#x10FFFF;x", "J\xF4\x8F\xBF\xBFx", "", 0},
      {"past U+10FFFF", "J&#x110000;x", "", notUtf8, 2},
      {"a surrogate", "J&#xD800;x", "", notUtf8, 2},
      {"NUL as a reference", "a&#0;b", "", "holds U+0000, a character it cannot carry (at byte ", 2},
      {"NUL as a byte", std::string("a\0b", 3), "", "holds U+0000, a character it cannot carry (at byte ", 2},
      {"a control character as a reference", "a&#x4;b", "", "holds U+0004, a character it cannot carry (at byte ", 2},
  };
  const std::string ini = net.Folder().File("trunkhost.ini");
  const auto fault = [](const std::string& answer) { return XmlText(answer, "faultstring"); };
  size_t sent = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    // setglobalconfiguration: stored under its own key, or nothing stored.
    const std::string key = "t" + std::to_string(i) + "=";
    const std::string prefix = "Settings|" + key;
    std::string answer = net.Ask("nubra-setglobalconfiguration",
                                 thnet::Token(thnet::kAccess) + thnet::Member("config-str", prefix + c.written));
    if (!c.meant.empty()) {
      EXPECT_EQ(XmlText(answer, "result"), "0") << answer;
      EXPECT_NE(TempFolder::Read(ini).find("\n" + key + c.meant + "\n"), std::string::npos) << TempFolder::Read(ini);
    } else {
      EXPECT_EQ(fault(answer), "config-str " + c.why + std::to_string(prefix.size() + c.byte) + ")") << answer;
      EXPECT_EQ(TempFolder::Read(ini).find("\n" + key), std::string::npos) << TempFolder::Read(ini);
    }

    // setconfiguration: the master display name held, or the one before.
    const std::string before =
        XmlText(net.Ask("nubra-getglobalconfiguration",
                        thnet::Token(thnet::kAccess) + thnet::Member("key", "General:masterUserName")),
                "result-value");
    answer = net.Ask("nubra-setconfiguration", SetConfigurationRequest(c.written, "1", "1"));
    const std::string held =
        XmlText(net.Ask("nubra-getglobalconfiguration",
                        thnet::Token(thnet::kAccess) + thnet::Member("key", "General:masterUserName")),
                "result-value");
    if (!c.meant.empty()) {
      EXPECT_EQ(XmlText(answer, "result"), "0") << answer;
      EXPECT_EQ(held, c.meant);
      EXPECT_NE(TempFolder::Read(ini).find("\nmasterUserName=" + c.meant + "\n"), std::string::npos);
    } else {
      EXPECT_EQ(fault(answer), "master-display-name " + c.why + std::to_string(c.byte) + ")") << answer;
      EXPECT_EQ(held, before);
    }

    // createconnection: the log-in server receives the name, or nothing
    // is sent.
    answer = net.Ask("nubra-createconnection",
                     thnet::Token(thnet::kConnect) + thnet::Member("loginName", c.written) +
                         thnet::Member("loginPassword", thnet::kChannelPassword) +
                         thnet::Member("loginServerAddress", thnet::kHost) +
                         thnet::Member("loginServerPort", std::to_string(net.LoginPort())) +
                         thnet::Member("mediaServerAddress", thnet::kHost) +
                         thnet::Member("mediaServerPort", std::to_string(net.LoginPort())) +
                         thnet::Member("opt-info-str", "connectionType=channel"));
    if (!c.meant.empty()) {
      EXPECT_GE(Network::Number(XmlText(answer, "conId")), 0) << answer;
      ++sent;
      EXPECT_TRUE(Poll([&] { return net.Login().Names().size() >= sent; }, thnet::kCallMs)) << net.LogTail();
      const std::vector<std::string> names = net.Login().Names();
      EXPECT_EQ(names.empty() ? std::string() : names.back(), c.meant);
    } else {
      EXPECT_EQ(fault(answer), "loginName " + c.why + std::to_string(c.byte) + ")") << answer;
      EXPECT_EQ(XmlText(answer, "conId"), "(absent)");
    }
  }
  EXPECT_EQ(net.Login().Names().size(), sent) << "nothing sent for a refused name";
  EXPECT_TRUE(FCIsUtf8(TempFolder::Read(ini)));
}

// A log-in name's line ends reach the log-in server as XML reads them,
// through the trunk host's own log-in client: a raw CR LF or a lone CR in
// the request is one line feed, "&#13;" a carriage return (which the log-in
// client writes as a reference, and the log-in server reads back as one).
// (Each name its own: a name already connected is not logged in again.)
TEST(TrunkhostConnectionCases, LineEndsInALogInNameReachTheLogInServerAsXmlReadsThem)
{
  NetworkOptions options;
  options.maxAutoReconnectTries = 0;
  Network net(options);
  ASSERT_TRUE(net.Start());
  const struct {
    const char* what;
    std::string written;
    std::string meant;
  } cases[] = {
      {"CR LF", "pB\r\nb1", "pB\nb1"},
      {"a lone CR", "pB\rb2", "pB\nb2"},
      {"CR LF as references", "pB&#13;&#10;b3", "pB\r\nb3"},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = net.Ask("nubra-createconnection",
                                       thnet::Token(thnet::kConnect) + thnet::Member("loginName", c.written) +
                                           thnet::Member("loginPassword", thnet::kChannelPassword) +
                                           thnet::Member("loginServerAddress", thnet::kHost) +
                                           thnet::Member("loginServerPort", std::to_string(net.LoginPort())) +
                                           thnet::Member("mediaServerAddress", thnet::kHost) +
                                           thnet::Member("mediaServerPort", std::to_string(net.LoginPort())) +
                                           thnet::Member("opt-info-str", "connectionType=channel"));
    EXPECT_GE(Network::Number(XmlText(answer, "conId")), 0) << answer;
    ++sent;
    EXPECT_TRUE(Poll([&] { return net.Login().Names().size() >= sent; }, thnet::kCallMs)) << net.LogTail();
    const std::vector<std::string> names = net.Login().Names();
    EXPECT_EQ(names.empty() ? std::string() : names.back(), c.meant);
  }
}

// The ways a request may carry its envelope, each as a whole HTTP request.
// A MIME message whose start parameter names its second part carries a
// harmless envelope first and the request second.
struct Framing {
  const char* what;
  std::string (*request)(const std::string& envelope);
};

std::string RequestWith(const std::string& headers, const std::string& body, bool length = true)
{
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nSOAPAction: \"\"\r\n" + headers +
      (length ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : std::string()) + "\r\n" + body;
}

std::string MimeRequest(const std::string& start, const std::string& first, const std::string& second)
{
  return RequestWith(
      "Content-Type: multipart/related; boundary=\"part\"; type=\"text/xml\"; start=\"" + start + "\"\r\n",
      "--part\r\nContent-Type: text/xml\r\nContent-ID: <first>\r\n\r\n" + first +
          "\r\n--part\r\nContent-Type: text/xml\r\nContent-ID: <second>\r\n\r\n" + second + "\r\n--part--\r\n");
}

const Framing kFramings[] = {
    {"plain", [](const std::string& e) { return RequestWith("Content-Type: text/xml\r\n", e); }},
    {"chunked",
     [](const std::string& e) {
       return RequestWith("Content-Type: text/xml\r\nTransfer-Encoding: chunked\r\n", testsupport::HttpChunks(e),
                          false);
     }},
    {"gzip",
     [](const std::string& e) {
       return RequestWith("Content-Type: text/xml\r\nContent-Encoding: gzip\r\n", testsupport::Compressed(e, true));
     }},
    {"deflate",
     [](const std::string& e) {
       return RequestWith("Content-Type: text/xml\r\nContent-Encoding: deflate\r\n", testsupport::Compressed(e, false));
     }},
    {"MIME, its root first", [](const std::string& e) { return MimeRequest("<first>", e, "attachment"); }},
    {"MIME, start naming its second part",
     [](const std::string& e) {
       return MimeRequest(
           "<second>",
           testsupport::SoapEnvelope("urn:nubra",
                                     "<ns:nubra-getversion>" + thnet::Token(thnet::kAccess) + "</ns:nubra-getversion>"),
           e);
     }},
    {"DIME",
     [](const std::string& e) {
       const std::string type = "http://schemas.xmlsoap.org/soap/envelope/";
       std::string record = {char(0x0E), char(0x20), 0, 0, 0, 0, 0, char(type.size())};
       for (int shift = 24; shift >= 0; shift -= 8)
         record += char((e.size() >> shift) & 0xFF);
       const auto padded = [](std::string bytes) { return bytes.append((4 - bytes.size() % 4) % 4, '\0'); };
       return RequestWith("Content-Type: application/dime\r\n", record + padded(type) + padded(e));
     }},
};

// Whatever carries a request, a text reaches the settings file and the
// log-in server as the text the request named, or the request is refused
// naming the element or the construct, and nothing is stored or sent:
// each framing against each form the runtime would read as another text
// or that no XML text carries. Each stored value is read back, and each
// name sent is the one the log-in server received.
TEST(TrunkhostConnectionCases, EveryFramingCarriesTextsAsTheRequestNamedThemOrIsRefused)
{
  NetworkOptions options;
  options.maxAutoReconnectTries = 0;
  Network net(options);
  ASSERT_TRUE(net.Start());
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string entity = "holds an entity reference that XML does not predefine (at byte ";
  std::string attributes;
  for (int i = 0; i < 65; ++i)
    attributes += " a" + std::to_string(i) + "=\"\"";
  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const struct {
    const char* what;
    std::string written;  // after the element's first byte ('J')
    std::string meant;  // empty: refused
    std::string why;  // the refusal: up to its byte (counted in the element's text), or whole
    bool naming;  // the refusal names the element and a byte
    std::string declaration;
    std::string open;  // what the element's start tag carries
    int levels;  // elements nested in the element's text
  } forms[] = {
      {"a byte of no UTF-8", "\xFF", "", "is not valid UTF-8 (at byte ", true, utf8, "", 0},
      {"a NUL byte", std::string("\0", 1), "", "holds U+0000, a character it cannot carry (at byte ", true, utf8, "",
       0},
      {"a character the runtime would cut", "&#x1F600;", "J" + emoji, "", true, utf8, "", 0},
      {"an unknown entity", "&foo;", "", entity, true, utf8, "", 0},
      {"an HTML entity", "&eacute;", "", entity, true, utf8, "", 0},
      {"a text under an ISO-8859-1 declaration", "\xC3\xBC", "",
       "the XML declaration names an encoding other than UTF-8", false,
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "", 0},
      {"U+FFFF", "&#xFFFF;", "", "holds U+FFFF, a character it cannot carry (at byte ", true, utf8, "", 0},
      {"a control character", "\x01", "", "holds U+0001, a character it cannot carry (at byte ", true, utf8, "", 0},
      {"65 attributes", "", "", "carries more than 64 attributes (namespace declarations included)", false, utf8,
       attributes, 0},
      {"33 levels", "", "", "nests more than 32 levels deep", false, utf8, "", 29},
  };
  const std::string ini = net.Folder().File("trunkhost.ini");
  const auto ask = [&](const Framing& framing, const std::string& declaration, const std::string& op,
                       const std::string& members) {
    std::string envelope = testsupport::SoapEnvelope("urn:nubra", "<ns:" + op + ">" + members + "</ns:" + op + ">");
    envelope.replace(0, envelope.find("?>") + 2, declaration);
    testsupport::RawConnection connection(net.Ports().nubra);
    if (!connection.Send(framing.request(envelope)))
      return std::string();
    return connection.ReadAll();
  };
  size_t sent = 0;
  for (size_t f = 0; f < std::size(kFramings); ++f) {
    const Framing& framing = kFramings[f];
    const bool rootElsewhere = f == 5;
    for (size_t i = 0; i < std::size(forms); ++i) {
      const auto& form = forms[i];
      SCOPED_TRACE(std::string(framing.what) + ": " + form.what);
      const std::string suffix = std::to_string(f);  // every framing's log-in name its own
      std::string text = "J" + form.written + suffix;
      for (int level = 0; level < form.levels; ++level)
        text = "<x>" + text + "</x>";
      const std::string meant = form.meant.empty() ? std::string() : form.meant + suffix;
      const auto refusal = [&](const std::string& element, size_t byte) {
        if (rootElsewhere)
          return std::string("the MIME message names as its root (start) a part that is not its first");
        if (form.levels > 0)
          return "element x " + form.why;
        if (!form.open.empty())
          return "element " + element + " " + form.why;
        return form.naming ? element + " " + form.why + std::to_string(byte + 2) + ")" : form.why;
      };

      // setglobalconfiguration: stored under its own key and read back, or
      // nothing stored.
      const std::string key = "f" + std::to_string(f) + "t" + std::to_string(i);
      const std::string prefix = "Settings|" + key + "=";
      std::string answer =
          ask(framing, form.declaration, "nubra-setglobalconfiguration",
              thnet::Token(thnet::kAccess) + "<config-str" + form.open + ">" + prefix + text + "</config-str>");
      if (!meant.empty() && !rootElsewhere) {
        EXPECT_EQ(XmlText(answer, "result"), "0") << answer;
        EXPECT_EQ(XmlText(net.Ask("nubra-getglobalconfiguration",
                                  thnet::Token(thnet::kAccess) + thnet::Member("key", "Settings:" + key)),
                          "result-value"),
                  meant);
      } else {
        EXPECT_EQ(XmlText(answer, "faultstring"), refusal("config-str", prefix.size())) << answer;
        EXPECT_EQ(TempFolder::Read(ini).find("\n" + key + "="), std::string::npos);
      }

      // createconnection: the log-in server receives the name, or nothing
      // is sent.
      answer = ask(framing, form.declaration, "nubra-createconnection",
                   thnet::Token(thnet::kConnect) + "<loginName" + form.open + ">" + text + "</loginName>" +
                       thnet::Member("loginPassword", thnet::kChannelPassword) +
                       thnet::Member("loginServerAddress", thnet::kHost) +
                       thnet::Member("loginServerPort", std::to_string(net.LoginPort())) +
                       thnet::Member("mediaServerAddress", thnet::kHost) +
                       thnet::Member("mediaServerPort", std::to_string(net.LoginPort())) +
                       thnet::Member("opt-info-str", "connectionType=channel"));
      if (!meant.empty() && !rootElsewhere) {
        EXPECT_GE(Network::Number(XmlText(answer, "conId")), 0) << answer;
        ++sent;
        EXPECT_TRUE(Poll([&] { return net.Login().Names().size() >= sent; }, thnet::kCallMs)) << net.LogTail();
        const std::vector<std::string> names = net.Login().Names();
        EXPECT_EQ(names.empty() ? std::string() : names.back(), meant);
      } else {
        EXPECT_EQ(XmlText(answer, "faultstring"), refusal("loginName", 0)) << answer;
        EXPECT_EQ(XmlText(answer, "conId"), "(absent)");
      }
    }
  }
  EXPECT_EQ(net.Login().Names().size(), sent) << "nothing sent for a refused name";
  EXPECT_TRUE(FCIsUtf8(TempFolder::Read(ini)));
}

// The media server is out of reach behind a silent relay, so the call stays
// in set-up (status 6) until the relay lets datagrams through again.
class HeldSetUp {
 public:
  explicit HeldSetUp(Network& net) : m_net(net)
  {
    peers::IvpPeerSettings peer;
    peer.listenAddress = 0x7F000001;
    m_started = net.Start(peer);
    if (!m_started)
      return;
    m_relay = std::make_unique<testsupport::UdpRelay>(net.Peer().Port());
    m_relay->SetSilent(true);
  }
  /// A channel whose call is being set up; its id, or -1.
  int Channel()
  {
    if (!m_started)
      return -1;
    const int conId = m_net.CreateChannel(thnet::kChannel, thnet::kChannelPassword, m_relay->Port());
    return conId >= 0 && m_net.WaitForStatus(conId, 6) ? conId : -1;
  }
  void Release() { m_relay->SetSilent(false); }
  WORD Port() const { return m_relay->Port(); }

 private:
  Network& m_net;
  bool m_started = false;
  std::unique_ptr<testsupport::UdpRelay> m_relay;
};

// A connection destroyed while its call is being set up ends in status 9;
// once the media server is reachable again, a late answer to its abandoned
// call (should the call still get through) is hung up, and only the call of
// a connection made afterwards stays.
TEST(TrunkhostConnectionCases, DestroyedDuringSetUpNoCallStays)
{
  Network net;
  HeldSetUp held(net);
  const int conId = held.Channel();
  ASSERT_GE(conId, 0) << net.LogTail();
  EXPECT_TRUE(net.Destroy(conId));
  EXPECT_TRUE(net.WaitForStatus(conId, thnet::kStatusCleared)) << net.LogTail();
  held.Release();
  const int next = net.CreateChannel(thnet::ChannelUser(2), thnet::ChannelPassword(2), held.Port());
  ASSERT_GE(next, 0);
  EXPECT_TRUE(net.WaitForStatus(next, thnet::kStatusInCall)) << net.LogTail();
  EXPECT_TRUE(net.Peer().WaitForCalls([](const Calls& calls) {
    const auto live = std::count_if(calls.begin(), calls.end(), [](const peers::IvpPeer::Call& c) { return !c.ended; });
    const auto linked =
        std::count_if(calls.begin(), calls.end(), [](const peers::IvpPeer::Call& c) { return !c.ended && c.linkUp; });
    return live == 1 && linked == 1;
  })) << Describe(net.Peer().Calls());
  EXPECT_EQ(net.Status(conId), thnet::kStatusCleared);
}

// A reconnection asked for while the call is being set up is not lost when
// the call comes up: that call is hung up and a new one made.
TEST(TrunkhostConnectionCases, ReconnectRequestedDuringSetUpSurvivesTheAnswer)
{
  Network net;
  HeldSetUp held(net);
  const int conId = held.Channel();
  ASSERT_GE(conId, 0) << net.LogTail();
  // Encryption off: a setting that needs the connections made again.
  const std::string answer = net.Ask("nubra-setconfiguration", SetConfigurationRequest("Operator", "7", "0"));
  ASSERT_EQ(testsupport::HttpStatus(answer), 200) << answer;
  held.Release();
  // The call being set up is hung up (whether or not it reached the media
  // server first depends on when the relay opens) and a new one is made:
  // in the end exactly one call is live and linked, every earlier one ended.
  EXPECT_TRUE(Poll([&] { return !net.LogLinesWith("new: TaskStatus_ToBeReconnected").empty(); }, 90000))
      << net.LogLinesWith("SetTaskStatus");
  EXPECT_TRUE(net.WaitForStatus(conId, thnet::kStatusInCall)) << net.LogTail();
  EXPECT_TRUE(net.Peer().WaitForCalls(
      [](const Calls& calls) {
        return !calls.empty() && calls.back().linkUp && !calls.back().ended &&
            std::all_of(calls.begin(), calls.end() - 1, [](const peers::IvpPeer::Call& c) { return c.ended; });
      },
      90000))
      << Describe(net.Peer().Calls()) << net.LogLinesWith("SetTaskStatus");
  EXPECT_EQ(net.Status(conId), thnet::kStatusInCall);
}

TEST(TrunkhostConnectionCases, ACallFromTheMediaServerIsHungUpAtOnce)
{
  Network net;
  ASSERT_TRUE(net.Start());
  ASSERT_NE(net.Peer().CallOut("127.0.0.1", uint16_t(net.Ports().ivp), IVP_DEFAULT_CANDIDATE_KEY, false), 0);
  EXPECT_TRUE(net.Peer().WaitForCalls([](const Calls& calls) { return calls.size() == 1 && calls[0].ended; }, 20000))
      << net.LogTail();
}

// Each failed log-in is told apart at the log-in peer and in the log, and
// without reconnections the connection ends in status 9.
TEST(TrunkhostConnectionCases, FailedLogInsAreToldApart)
{
  struct Case {
    const char* name;
    bool caFile;
    bool otherHost;
    const char* password;
    int answered;
    const char* logLine;
  } cases[] = {
      {"wrong password: refused", true, false, "wrong", 1, "Authentication Denial"},
      {"no cacert.pem: nothing sent", false, false, thnet::kChannelPassword, 0, "FAILED to setup QORP"},
      {"certificate of another host", true, true, thnet::kChannelPassword, 0,
       "FAILED to authenticate with QORP-L server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkOptions options;
    options.caFile = c.caFile;
    options.otherHostCertificate = c.otherHost;
    options.maxAutoReconnectTries = 0;
    options.traceLevel = 8;
    Network net(options);
    ASSERT_TRUE(net.Start());
    const int conId = net.CreateChannel(thnet::kChannel, c.password);
    ASSERT_GE(conId, 0);
    EXPECT_TRUE(net.WaitForStatus(conId, thnet::kStatusCleared)) << net.LogTail();
    EXPECT_EQ(net.Login().Answered(), c.answered);
    EXPECT_EQ(net.Login().Accepted(), 0);
    EXPECT_NE(net.Logs().find(c.logLine), std::string::npos) << net.LogTail();
    EXPECT_TRUE(net.Peer().Calls().empty());
  }
}

// At the default trace level each failed log-in says why, once for all the
// retries that fail for the same reason.
TEST(TrunkhostConnectionCases, AtTheDefaultTraceLevelAFailedLogInSaysWhyOnce)
{
  struct Case {
    const char* name;
    bool caFile;
    bool otherHost;
    const char* password;
    int answered;  // log-ins the peer answered
    std::string reason;  // "<dir>": the trunk host's folder
  } cases[] = {
      {"wrong password", true, false, "wrong", 3, "failed (131): refused by the server with status 'KO:17'"},
      {"no cacert.pem", false, false, thnet::kChannelPassword, 0,
       "failed (135): no CA file: <dir>/cacert.pem not found"},
      {"certificate of another host", true, true, thnet::kChannelPassword, 0,
       "failed (132): certificate not valid for the server: TLS verification error 64 (IP address mismatch)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkOptions options;
    options.caFile = c.caFile;
    options.otherHostCertificate = c.otherHost;
    options.maxAutoReconnectTries = 2;  // three log-ins in all
    options.traceLevel = 1;
    Network net(options);
    ASSERT_TRUE(net.Start());
    const int conId = net.CreateChannel(thnet::kChannel, c.password);
    ASSERT_GE(conId, 0);
    EXPECT_TRUE(net.WaitForStatus(conId, thnet::kStatusCleared)) << net.LogTail();
    EXPECT_EQ(net.Login().Answered(), c.answered);
    std::string reason = c.reason;
    const size_t dir = reason.find("<dir>");
    if (dir != std::string::npos)
      reason.replace(dir, 5, net.Folder().Path());
    // The log holds each line in two forms; the logger's own lines count.
    const std::string lines = net.LogLinesWith("Log-in of connection ");
    size_t logged = 0;
    for (size_t at = lines.find(" TID="); at != std::string::npos; at = lines.find(" TID=", at + 1))
      ++logged;
    EXPECT_EQ(logged, 1u) << lines;
    EXPECT_NE(lines.find("Log-in of connection " + std::to_string(conId) + " ('" + thnet::kChannel +
                         "') to log-in server " + thnet::kHost + ":" + std::to_string(net.LoginPort()) + " " + reason),
              std::string::npos)
        << lines;
  }
}

TEST(TrunkhostConnectionCases, AMalformedMediaKeyPlacesNoCall)
{
  NetworkOptions options;
  options.maxAutoReconnectTries = 0;
  Network net(options);
  ASSERT_TRUE(net.Start());
  net.Login().malformedKey = true;
  const int conId = net.CreateChannel();
  ASSERT_GE(conId, 0);
  EXPECT_TRUE(net.WaitForStatus(conId, thnet::kStatusCleared)) << net.LogTail();
  EXPECT_EQ(net.Login().Accepted(), 1);
  EXPECT_TRUE(net.Peer().Calls().empty());
  EXPECT_EQ(net.Logs().find("not-a-key"), std::string::npos);
}

// The media server's process is killed: the link times out, the connection
// logs in again and calls the media server that took its place.
TEST(TrunkhostConnectionCases, AKilledMediaServerLeadsToAReconnection)
{
  NetworkOptions options;
  options.networkTimeoutSeconds = 2;
  options.keepAliveSeconds = 1;
  Network net(options);
  ASSERT_TRUE(net.Start());
  testsupport::TempFolder files;
  ASSERT_TRUE(testsupport::TempFolder::Write(files.File("secret"), std::string(thnet::kSecret) + "\n"));
  ASSERT_EQ(::chmod(files.File("secret").c_str(), 0600), 0);
  const int port = testsupport::FreePort(SOCK_DGRAM);
  const std::string program = thnet::ProgramPath();
  const std::string peerProgram = program.substr(0, program.rfind("/trunkhost/")) + "/ivppeer";
  const std::vector<std::string> args{peerProgram,          "--log",  files.File("logs"), "--secret-file",
                                      files.File("secret"), "--host", "127.0.0.1",        "--port",
                                      std::to_string(port)};
  auto first = std::make_unique<testsupport::ChildProcess>();
  ASSERT_TRUE(first->Start({.argv = args}));
  ASSERT_EQ(first->ReadLine(thnet::kReadyMs).rfind("listening on", 0), 0u);
  const int conId = net.CreateChannel(thnet::kChannel, thnet::kChannelPassword, port);
  ASSERT_GE(conId, 0);
  ASSERT_TRUE(net.WaitForStatus(conId, thnet::kStatusInCall)) << net.LogTail();
  // Killed once the data link is up (a link that never came up is given up
  // only after a minute of set-up requests).
  ASSERT_TRUE(
      Poll([&] { return TempFolder::Read(files.File("logs/ivppeer.log")).find(": link up") != std::string::npos; },
           thnet::kCallMs));
  first->Kill();
  EXPECT_TRUE(Poll([&] { return net.Status(conId) != thnet::kStatusInCall; }, thnet::kCallMs)) << net.LogTail();
  // The end of the call is told at level 2, with the connection, its
  // channel and why: the data link heard nothing for the network time-out.
  EXPECT_NE(net.MainLog().find("Connection " + std::to_string(conId) + " (channel " +
                               std::to_string(thnet::kChannelUserId) + ", '" + thnet::kChannel +
                               "'): the call to 127.0.0.1:" + std::to_string(port) + " ended: Network Timeout"),
            std::string::npos)
      << net.LogLinesWith("): the call to ");
  first.reset();
  auto second = std::make_unique<testsupport::ChildProcess>();
  ASSERT_TRUE(second->Start({.argv = args}));
  EXPECT_TRUE(net.WaitForStatus(conId, thnet::kStatusInCall, thnet::kReadyMs)) << net.LogTail();
  EXPECT_GE(net.Login().Accepted(), 2);
}

// 20% of the datagrams lost each way, some sent twice or out of order:
// conference requests reach the peer once each and in order, numbered chats
// from the peer arrive once each and in order, audio is recorded, and the
// call stays up.
TEST(TrunkhostConnectionCases, ALossyNetworkLosesNothingAndKeepsTheCall)
{
  NetworkOptions options;
  options.traceLevel = 8;
  Network net(options);
  peers::IvpPeerSettings peer;
  peer.listenAddress = 0x7F000001;
  ASSERT_TRUE(net.Start(peer));
  testsupport::UdpRelay relay(net.Peer().Port());
  relay.SetLoss(0.2, 0.05, 0.05);
  const int conId = net.CreateChannel(thnet::kChannel, thnet::kChannelPassword, relay.Port());
  ASSERT_GE(conId, 0);
  ASSERT_TRUE(net.WaitForStatus(conId, thnet::kStatusInCall, 60000)) << net.LogTail();
  ASSERT_TRUE(net.Peer().WaitForCalls(
      [](const Calls& calls) { return calls.size() == 1 && HasRequest(calls[0], xamb::CMD_SET_USER_STATUS); }, 60000));
  const uint16_t call = net.Peer().Calls()[0].callNumber;

  constexpr int kCount = 8;
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(net.UpdateConference(conId, 5000 + uint64_t(i), 3));
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(net.Peer().Push(
        call,
        CKxMsgStr(xamb::CMD_CHAT_MESSAGE, PString("cid=8;uname=ann;TxtMessage=lossy chat " + std::to_string(i) + "."))
            .GetData(),
        peers::IvpPeer::kContactAddress));
  auto conferences = [&] {
    std::vector<uint64_t> ids;
    for (const peers::PanelRequest& r : net.Peer().Calls()[0].script->Requests()) {
      uint64_t id = 0;
      uint32_t state = 0;
      if (r.Id() == xamb::CMD_UPDATE_CONF_STATUS && CKxMsg8_4(r.Message()).Deserialize(id, state) && id >= 5000 &&
          id < 5000 + kCount)
        ids.push_back(id);
    }
    return ids;
  };
  EXPECT_TRUE(Poll([&] { return conferences().size() >= size_t(kCount); }, 60000)) << net.LogTail();
  std::vector<uint64_t> expected;
  for (int i = 0; i < kCount; ++i)
    expected.push_back(5000 + uint64_t(i));
  EXPECT_EQ(conferences(), expected);
  auto chats = [&] {
    std::vector<std::string> seen;
    const std::string logs = net.MainLog();
    const std::regex line("lossy chat ([0-9]+)\\.");
    for (auto it = std::sregex_iterator(logs.begin(), logs.end(), line); it != std::sregex_iterator(); ++it)
      seen.push_back((*it)[1]);
    return seen;
  };
  EXPECT_TRUE(Poll([&] { return chats().size() >= size_t(kCount); }, 60000)) << net.LogTail();
  std::vector<std::string> numbers;
  for (int i = 0; i < kCount; ++i)
    numbers.push_back(std::to_string(i));
  EXPECT_EQ(chats(), numbers) << net.LogLinesWith("lossy chat");
  ASSERT_TRUE(net.Route(conId, 0, 1));
  ASSERT_TRUE(net.Route(conId, 0, 2));
  EXPECT_TRUE(net.WaitForTone(0, 60000)) << net.LogTail();
  EXPECT_EQ(net.Status(conId), thnet::kStatusInCall);
  EXPECT_EQ(net.Peer().Calls().size(), 1u);
  EXPECT_GT(relay.dropped.load(), 0);
}

// A channel's call through a relay that makes the link's datagrams towards
// the media server late, now and then, for many keep-alive periods, with the
// keep-alive period and the network time-out shortened on both ends, each
// end's ratio of inactivity limit to keep-alive period kept: the trunk
// host's from its settings' defaults, the media server's from the link it
// is given. The period stays long enough that the slack an end keeps (0.7
// of it where the call should stay) outlasts the stalls of a loaded machine
// running sanitizers.
class LateKeepAlives {
 public:
  static constexpr int kKeepAliveMs = 3000;
  static constexpr int kNetworkTimeoutMs =
      kKeepAliveMs * int(trunkhost::kDataLinkNetworkTimeoutSeconds / trunkhost::kDataLinkKeepAliveSeconds);
  // Late by far more than an inactivity limit at the keep-alive period
  // leaves (nothing), far less than the trunk host's own setting leaves.
  static constexpr int kLateMs = kKeepAliveMs * 3 / 10;

  explicit LateKeepAlives(const trunkhost::HdlcLinkParameters& mediaServerLink) : m_net(Options())
  {
    peers::IvpPeerSettings peer;
    peer.listenAddress = 0x7F000001;
    peer.link.keepAliveMs = kKeepAliveMs;
    peer.link.inactivityMs =
        unsigned(uint64_t(mediaServerLink.inactivityMs) * kKeepAliveMs / std::max(mediaServerLink.keepAliveMs, 1u));
    m_started = m_net.Start(peer);
    if (m_started)
      m_relay = std::make_unique<testsupport::UdpRelay>(m_net.Peer().Port());
  }

  /// The channel in its call with the link up; its id, or -1.
  int Connect()
  {
    if (!m_started)
      return -1;
    const int conId = m_net.CreateChannel(thnet::kChannel, thnet::kChannelPassword, m_relay->Port());
    if (conId < 0 || !m_net.WaitForStatus(conId, thnet::kStatusInCall))
      return -1;
    const bool linked = m_net.Peer().WaitForCalls([](const Calls& calls) {
      return calls.size() == 1 && calls[0].linkUp && HasRequest(calls[0], xamb::CMD_SET_USER_STATUS);
    });
    return linked ? conId : -1;
  }

  /// Rounds of the link's datagrams towards the media server late for two
  /// keep-alive periods, then on time for one, as long as the call stays
  /// (the trunk host's status, the media server's record); whether it
  /// stayed.
  bool CallStaysThrough(int conId, int rounds)
  {
    auto ended = [&] {
      const Calls calls = m_net.Peer().Calls();
      return m_net.Status(conId) != thnet::kStatusInCall || calls.size() != 1 || calls[0].ended;
    };
    for (int round = 0; round < rounds; ++round) {
      m_relay->SetDelay(true, kLateMs, true);
      if (Poll(ended, 2 * kKeepAliveMs))
        break;
      m_relay->SetDelay(true, 0, true);
      if (Poll(ended, kKeepAliveMs))
        break;
    }
    m_relay->SetDelay(true, 0, true);
    return !ended();
  }

  Network& Net() { return m_net; }
  WORD RelayPort() const { return m_relay->Port(); }

 private:
  static NetworkOptions Options()
  {
    NetworkOptions options;
    options.traceLevel = 1;  // the default
    options.keepAliveSeconds = kKeepAliveMs / 1000;
    options.networkTimeoutSeconds = kNetworkTimeoutMs / 1000;
    options.maxAutoReconnectTries = 0;
    return options;
  }

  Network m_net;
  bool m_started = false;
  std::unique_ptr<testsupport::UdpRelay> m_relay;
};

// The media server peer runs its link as the trunk host runs its own: late
// keep-alives do not end the call.
TEST(TrunkhostConnectionCases, LateKeepAlivesKeepTheCallWithTheMediaServerPeersLink)
{
  LateKeepAlives network(peers::IvpPeerSettings().link);
  const int conId = network.Connect();
  ASSERT_GE(conId, 0) << network.Net().LogTail();
  EXPECT_TRUE(network.CallStaysThrough(conId, 3))
      << Describe(network.Net().Peer().Calls()) << network.Net().LogLinesWith("): the call to ");
  EXPECT_EQ(network.Net().LogLinesWith("): the call to "), "");
}

// With the link's own defaults (inactivity limit at the trunk host's
// keep-alive period) the same late keep-alives end the call: the media
// server hangs up, and the trunk host says so at its default trace level,
// with the connection, its channel and the media server's reason.
TEST(TrunkhostConnectionCases, LateKeepAlivesEndTheCallWhenTheInactivityLimitIsTheKeepAlivePeriod)
{
  LateKeepAlives network((trunkhost::HdlcLinkParameters()));
  const int conId = network.Connect();
  ASSERT_GE(conId, 0) << network.Net().LogTail();
  EXPECT_FALSE(network.CallStaysThrough(conId, 3));
  const std::string line = "Connection " + std::to_string(conId) + " (channel " +
      std::to_string(thnet::kChannelUserId) + ", '" + thnet::kChannel +
      "'): the call to 127.0.0.1:" + std::to_string(network.RelayPort()) +
      " ended: hung up by the far end: Network Timeout (cause 3)";
  EXPECT_TRUE(Poll([&] { return network.Net().MainLog().find(line) != std::string::npos; }, thnet::kCallMs))
      << network.Net().LogLinesWith("): the call to ");
}

TEST(TrunkhostConnectionCases, SixteenConnectionsAtOnceReachTheirCallsAndCarryAudio)
{
  constexpr int kConnections = 16;
  NetworkOptions options;
  options.ports = kConnections;
  options.channels = kConnections;
  options.traceLevel = 2;
  Network net(options);
  ASSERT_TRUE(net.Start());
  std::vector<int> ids;
  for (int n = 1; n <= kConnections; ++n) {
    ids.push_back(net.CreateChannel(thnet::ChannelUser(n), thnet::ChannelPassword(n)));
    ASSERT_GE(ids.back(), 0);
  }
  for (int id : ids)
    EXPECT_TRUE(net.WaitForStatus(id, thnet::kStatusInCall, 60000)) << id << "\n" << net.LogTail();
  for (int n = 0; n < kConnections; ++n) {
    EXPECT_TRUE(net.Route(ids[size_t(n)], n, 1));
    EXPECT_TRUE(net.Route(ids[size_t(n)], n, 2));
  }
  for (int n = 0; n < kConnections; ++n)
    EXPECT_TRUE(net.WaitForTone(n, 60000)) << "port " << n;
  EXPECT_EQ(net.Peer().LiveCalls(), size_t(kConnections));
}

std::string FormatSet(const char* codec, const char* rate, const char* duration)
{
  return SetConfigurationRequest("Operator", "7", "1", codec, rate, duration);
}

// Sets of codec family, sampling rate and frame duration that calls cannot
// use are answered with their codes while the call stays up with its port
// attachments: nothing is stored, nothing reconnects.
TEST(TrunkhostConnectionCases, UnusableFormatsKeepTheCallAndItsPorts)
{
  Network net;
  ASSERT_TRUE(net.Start());
  // The settings of the sets below stored first, with the values the call
  // uses: this set is usable.
  const std::string first = net.Ask("nubra-setconfiguration", FormatSet("64", "16000", "20"));
  ASSERT_EQ(XmlText(first, "result"), "0") << first;
  const int conId = net.CreateChannel();
  ASSERT_GE(conId, 0);
  ASSERT_TRUE(net.WaitForStatus(conId, thnet::kStatusInCall)) << net.LogTail();
  ASSERT_TRUE(net.Route(conId, 0, 1));
  ASSERT_TRUE(net.Route(conId, 0, 2));
  const auto attached = [&] {
    const std::string status = net.Ask("nubra-getconnectionstatus",
                                       thnet::Token(thnet::kAccess) + thnet::Member("conId", std::to_string(conId)));
    return XmlText(status, "nConnectionStatus") + " in " + XmlText(status, "nbrOfInputConnected") + " out " +
        XmlText(status, "nbrOfOutputConnected");
  };
  ASSERT_TRUE(Poll([&] { return attached() == "7 in 1 out 1"; }, thnet::kCallMs)) << attached();
  const std::string ini = TempFolder::Read(net.Folder().File("trunkhost.ini"));

  const struct {
    const char* codec;
    const char* rate;
    const char* duration;
    const char* result;
  } cases[] = {
      {"64", "0", "20", "-7"},     {"64", "12345", "20", "-7"},   {"64", "16000", "0", "-8"},
      {"64", "16000", "40", "-9"}, {"256", "16000", "20", "-10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + "/" + c.rate + "/" + c.duration);
    const std::string answer = net.Ask("nubra-setconfiguration", FormatSet(c.codec, c.rate, c.duration));
    EXPECT_EQ(testsupport::HttpStatus(answer), 200) << answer;
    EXPECT_EQ(XmlText(answer, "result"), c.result) << answer;
    EXPECT_EQ(attached(), "7 in 1 out 1");
  }
  EXPECT_EQ(TempFolder::Read(net.Folder().File("trunkhost.ini")), ini) << "nothing stored";
  EXPECT_EQ(net.Peer().Calls().size(), 1u) << "no new call";
  EXPECT_EQ(net.Peer().LiveCalls(), 1u);
}

// Stop signals during a call stop the program as a stop request does: the
// far end sees the hang-up before the program ends, the end is logged with
// its reason, the exit status is 0. SIGHUP (the terminal it runs in closed)
// takes the same path. Signals of one event count as one stop: the two
// hang-ups of a closed terminal (its shell's and the kernel's, about 1 ms
// apart) and an interrupt with a starter's SIGTERM just after it. What
// they catch is a race, so those rows run more than once; every run starts
// a trunk host of its own against the same peers.
//
// The far end's own time-out counts from the last datagram the trunk host
// sent, which came after the signal: a hang-up seen within three quarters
// of it from the signal was the trunk host's, however long the end of the
// program took on a loaded machine. A run whose signals this test could not
// send well within the one-event window (the test itself held up) tells
// nothing of that window and is run again.
TEST(TrunkhostConnectionCases, StopSignalsDuringACallHangUpAndExitZero)
{
  using Clock = std::chrono::steady_clock;
  constexpr auto kOneEvent = std::chrono::milliseconds(500);
  constexpr auto kHungUpWithin = std::chrono::milliseconds(trunkhost::kDataLinkNetworkTimeoutSeconds * 1000 * 3 / 4);
  const struct {
    std::vector<int> signals;
    int gapMs;
    const char* ending;
    int runs;
  } cases[] = {
      {{SIGTERM}, 0, "SIGTERM", 1},          {{SIGHUP}, 0, "SIGHUP", 1},
      {{SIGHUP, SIGHUP}, 1, "SIGHUP", 3},    {{SIGINT, SIGTERM}, 1, "SIGINT", 1},
      {{SIGINT, SIGTERM}, 100, "SIGINT", 1},
  };
  NetworkOptions options;
  options.traceLevel = 2;
  Network net(options);
  ASSERT_TRUE(net.Start());
  size_t calls = 0;
  int sentLate = 0;
  for (const auto& c : cases) {
    for (int n = 0; n < c.runs; ++n) {
      SCOPED_TRACE(std::string(c.ending) + " x" + std::to_string(c.signals.size()) + ", " + std::to_string(c.gapMs) +
                   " ms apart, run " + std::to_string(n + 1));
      const size_t logStart = net.MainLog().size();
      if (calls > 0) {
        ASSERT_TRUE(net.StartTrunkhost()) << net.LogTail();
      }
      const int conId = net.CreateChannel();
      ASSERT_GE(conId, 0);
      ASSERT_TRUE(net.WaitForStatus(conId, thnet::kStatusInCall)) << net.LogTail();
      ++calls;
      const Clock::time_point signalled = Clock::now();
      for (size_t i = 0; i < c.signals.size(); ++i) {
        if (i > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
        ASSERT_TRUE(net.Child().SendSignal(c.signals[i]));
      }
      const auto apart = Clock::now() - signalled;
      const int exitCode = net.Child().Finish(thnet::kEndMs);
      if (apart > kOneEvent / 2) {
        ASSERT_LT(++sentLate, 3) << "the signals could not be sent within "
                                 << std::chrono::milliseconds(kOneEvent / 2).count() << " ms three times";
        --n;
        continue;
      }
      const Clock::time_point ended = Clock::now();
      EXPECT_EQ(exitCode, 0) << net.LogTail();
      // Hung up before the end (see above).
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kHungUpWithin - (ended - signalled));
      const bool hungUp =
          net.Peer().WaitForCalls([calls](const Calls& all) { return all.size() == calls && all.back().ended; },
                                  int(std::max<int64_t>(left.count(), 0)));
      const auto ms = [&](Clock::time_point at) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - signalled).count()) + " ms";
      };
      EXPECT_TRUE(hungUp) << "the signals sent from 0 to " << ms(signalled + apart) << ", the end seen at " << ms(ended)
                          << ", no hang-up seen at " << ms(Clock::now()) << "; " << Describe(net.Peer().Calls()) << "\n"
                          << net.LogTail(40);
      const std::string log = Network::From(net.MainLog(), logStart);
      EXPECT_NE(log.find(std::string("Trunkhost::Main ending: signal ") + c.ending), std::string::npos)
          << net.LogTail();
      EXPECT_EQ(log.find("ending at once"), std::string::npos) << net.LogTail();
    }
  }
}

// A log-in server that takes the connection and never answers: the log-in
// hangs until its time-out. Its port, or 0.
class SilentLoginServer {
 public:
  SilentLoginServer() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
  {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000002);
    socklen_t length = sizeof address;
    // Connections complete in its backlog; nothing is ever read or answered.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_fd, 4) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    m_port = ntohs(address.sin_port);
  }
  ~SilentLoginServer()
  {
    if (m_fd >= 0)
      ::close(m_fd);
  }
  SilentLoginServer(const SilentLoginServer&) = delete;
  SilentLoginServer& operator=(const SilentLoginServer&) = delete;
  int Port() const { return m_port; }

 private:
  int m_fd;
  int m_port = 0;
};

// A stop while a connection's log-in hangs. With one SIGTERM the log-in
// client ends, and its lines are written, before the program's last line,
// which says why it ended. A second SIGTERM 1.5 s after the first, while
// that stop still waits for the log-in, ends the program at once with 143
// (128 + SIGTERM), saying so, and nothing of the stop follows. The second
// run starts a trunk host of its own against the same servers.
//
// "At once" is judged by what the program controls, not by the wall clock
// of a loaded machine (where the end of an instrumented process alone can
// take seconds): its signal watch measures the spacing of the two signals
// itself and names it in the line, and a watch held up by the stop under
// way would take the second signal late, only when the stop let it go.
TEST(TrunkhostConnectionCases, AStopDuringAHangingLogInEndsWithTheProgramsLastLine)
{
  using Clock = std::chrono::steady_clock;
  // The watch's measure may exceed the spacing sent by this much: it was
  // within 0.1 s in every run on two loaded cores, while a watch held up by
  // the stop would be late by its waits, the log-in's time-out (5 s) and the
  // IVP side's pause (3 s).
  constexpr long long kWatchSlackMs = 3000;
  NetworkOptions options;
  options.traceLevel = 2;
  options.maxAutoReconnectTries = 0;
  Network net(options);
  ASSERT_TRUE(net.Start());
  SilentLoginServer silent;
  ASSERT_NE(silent.Port(), 0);
  const std::string port = std::to_string(silent.Port());
  // The connection's log-in under way, then the first SIGTERM (sent at
  // firstSent).
  Clock::time_point firstSent;
  const auto stopDuringTheLogIn = [&] {
    const std::string answer =
        net.Ask("nubra-createconnection",
                thnet::Token(thnet::kConnect) + thnet::Member("loginName", thnet::kChannel) +
                    thnet::Member("loginPassword", thnet::kChannelPassword) +
                    thnet::Member("loginServerAddress", thnet::kHost) + thnet::Member("loginServerPort", port) +
                    thnet::Member("mediaServerAddress", thnet::kHost) + thnet::Member("mediaServerPort", port) +
                    thnet::Member("opt-info-str", "connectionType=channel"));
    const int conId = Network::Number(XmlText(answer, "conId"));
    EXPECT_GE(conId, 0) << answer;
    constexpr int kLoggingIn = 2;
    EXPECT_TRUE(net.WaitForStatus(conId, kLoggingIn)) << net.LogTail();
    firstSent = Clock::now();
    EXPECT_TRUE(net.Child().SendSignal(SIGTERM));
    return conId;
  };

  {
    SCOPED_TRACE("one SIGTERM");
    const int conId = stopDuringTheLogIn();
    ASSERT_GE(conId, 0);
    EXPECT_EQ(net.Child().Finish(thnet::kEndMs), 0) << net.LogTail();
    const std::string log = net.MainLog();
    const size_t last = log.find("Trunkhost::Main ending: signal SIGTERM");
    ASSERT_NE(last, std::string::npos) << net.LogTail();
    const size_t failed = log.find("Log-in of connection " + std::to_string(conId));
    EXPECT_NE(failed, std::string::npos) << net.LogTail();
    EXPECT_LT(failed, last) << net.LogTail();
    // The last line comes in the log's two forms, and nothing else follows.
    const std::string after = log.substr(last);
    EXPECT_EQ(after.find("Log-in of connection"), std::string::npos) << after;
    EXPECT_EQ(after.find("DEFAULT case met"), std::string::npos) << after;
    size_t lines = 0;
    for (size_t at = after.find('\n'); at != std::string::npos; at = after.find('\n', at + 1))
      ++lines;
    EXPECT_LE(lines, 2u) << after;
  }

  SCOPED_TRACE("a second SIGTERM 1.5 s after the first");
  const size_t logStart = net.MainLog().size();
  ASSERT_TRUE(net.StartTrunkhost()) << net.LogTail();
  ASSERT_GE(stopDuringTheLogIn(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(net.Child().IsRunning()) << "the stop ended before the second signal: " << net.LogTail();
  const Clock::time_point secondSent = Clock::now();
  ASSERT_TRUE(net.Child().SendSignal(SIGTERM));
  const int exitCode = net.Child().Finish(thnet::kEndMs);
  const Clock::time_point ended = Clock::now();
  const auto ms = [&](Clock::time_point at) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - firstSent).count()) + " ms";
  };
  const std::string log = Network::From(net.MainLog(), logStart);
  const std::string steps = "the first SIGTERM sent at 0 ms, the second at " + ms(secondSent) +
      ", the end (exit code " + std::to_string(exitCode) + ") seen at " + ms(ended) +
      "; the log from the second start:\n" + Network::Tail(log, 40);
  EXPECT_EQ(exitCode, 128 + SIGTERM) << steps;
  EXPECT_EQ(log.find("Trunkhost::Main ending"), std::string::npos) << steps;
  std::smatch again;
  const std::regex line("Trunkhost ending at once: signal SIGTERM again, ([0-9]+) ms after the first");
  ASSERT_TRUE(std::regex_search(log, again, line)) << steps;
  // The watch took the second signal as far after the first as it was
  // sent, give or take the scheduling of a loaded machine.
  const long long sentMs = std::chrono::duration_cast<std::chrono::milliseconds>(secondSent - firstSent).count();
  const long long measuredMs = std::strtoll(again[1].str().c_str(), nullptr, 10);
  EXPECT_LT(measuredMs, sentMs + kWatchSlackMs)
      << "the watch measured " << measuredMs << " ms between the signals sent " << sentMs << " ms apart; " << steps;
}

TEST(TrunkhostConnectionCases, NoSecretInAnyLogAtTheHighestTraceLevel)
{
  NetworkOptions options;
  options.traceLevel = 31;
  Network net(options);
  ASSERT_TRUE(net.Start());
  const int channel = net.CreateChannel();
  const int noAuth = net.CreateNoAuth("operator", 77);
  ASSERT_GE(channel, 0);
  ASSERT_GE(noAuth, 0);
  EXPECT_TRUE(net.WaitForStatus(channel, thnet::kStatusInCall)) << net.LogTail();
  EXPECT_TRUE(net.WaitForStatus(noAuth, thnet::kStatusInCall)) << net.LogTail();
  net.Kill();
  const std::string logs = net.Logs();
  const std::vector<uint16_t> callers = [&] {
    std::vector<uint16_t> numbers;
    for (const peers::IvpPeer::Call& call : net.Peer().Calls())
      numbers.push_back(call.remoteCallNumber);
    return numbers;
  }();
  std::vector<std::string> secrets = {
      thnet::kChannelPassword,
      thnet::kNoLoginKey,
      peers::Md5Hex(std::string(peers::LoginPeer::kDefaultSalt) + thnet::kChannelPassword),
      peers::LoginPeer::kDefaultSalt,
      thnet::kAccess,
      thnet::kConnect};
  for (uint16_t caller : callers)
    secrets.push_back(peers::CallKey(thnet::kSecret, caller));
  for (const std::string& secret : secrets) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    std::string upper = secret;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(logs.find(upper), std::string::npos) << upper;
  }
}

}  // namespace
