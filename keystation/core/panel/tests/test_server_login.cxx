// The server log-in against a conference-control server over real TLS on
// 127.0.0.1: the outcomes the GUI sees, the reason each failure is logged
// with at the default trace level, the digest, the call that starts, a
// silent server, and no secret in the log at the highest trace level.
#include "coreTestSupport.h"

#include <keystation/panel/sclientLogin.h>

#include <qorp/CQorpLC.h>

#include <basekit/fcDigest.h>

#include <testsupport/refusedDigests.h>

#include <gtest/gtest.h>

using coretest::CoreRig;
using coretest::ScriptedLoginServer;

namespace {

constexpr const char* kKey = "00112233445566778899aabbccddeeff";

struct LoginCase {
  const char* name;
  ScriptedLoginServer::Answer answer;
  enum Ca { OurCa, NoCaFile, OtherHost, Unloadable } ca;
  // What the GUI hears: the log-in result's result, text and detail.
  int result;
  const char* text;  // "call" for the call token the engine returned
  int detail;
  bool callStarts;
  // The reason of a failure in the default trace level's log line, with
  // "<dir>" for the rig's folder; null when none is logged.
  const char* logged = nullptr;
  // No MD5 to be had for the password digest while the log-in runs.
  bool digestsRefused = false;
};

// The default trace level's logger mask (levels 1, 2 and 4).
constexpr unsigned kDefaultLevels = 7;

ScriptedLoginServer::Answer With(const char* status, const char* versionStatus = "OK",
                                 std::optional<std::string> key = std::string(kKey))
{
  ScriptedLoginServer::Answer a;
  a.userStatus = status;
  a.versionStatus = versionStatus;
  a.routerInitialKey = key;
  return a;
}
ScriptedLoginServer::Answer Fault(int status)
{
  ScriptedLoginServer::Answer a;
  a.faultStatus = status;
  return a;
}

class ServerLogin : public ::testing::TestWithParam<LoginCase> {
 protected:
  testsupport::TestCertificates certificates;
};

TEST_P(ServerLogin, ReportsTheOutcomeToTheGui)
{
  const LoginCase& c = GetParam();
  ASSERT_TRUE(certificates.Ok());
  ScriptedLoginServer server;
  server.SetAnswer(c.answer);
  const int port =
      server.StartLocal(c.ca == LoginCase::OtherHost ? certificates.OtherHostKeyFile() : certificates.ServerKeyFile());
  ASSERT_NE(0, port);
  testsupport::LogCapture capture(kDefaultLevels);
  CoreRig rig;
  std::string ca = certificates.CaFile();
  if (c.ca == LoginCase::NoCaFile)
    ca = rig.dir.File("missing-cacert.pem");
  if (c.ca == LoginCase::Unloadable) {
    ca = rig.dir.File("cacert.pem");
    testsupport::TempFolder::Write(ca, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  }
  rig.core->ServerLoginClient().SetCaFile(ca);
  rig.config->SetLoginServer(PString("127.0.0.1:") + PString(PString::Signed, port));

  // Refused from the moment the TLS client stands (its set-up needs
  // algorithms too) until the log-in has ended.
  std::optional<testsupport::RefusedDigests> refused;
  if (c.digestsRefused)
    rig.core->ServerLoginClient().SetClientFactory(
        [&](const char* endpoint, const char* caFile, const CQorpLCOptions& options) {
          auto made = std::make_unique<CQorpLC>(endpoint, caFile, options);
          refused.emplace();
          return made;
        });
  EXPECT_EQ("IVR", std::string(rig.core->Login2IVR("ann", "secret-pw", 0)));
  EXPECT_EQ(101, rig.core->GetIvrLoginState());
  ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveLoginResult", 1, std::chrono::seconds(20)));
  rig.core->ServerLoginClient().JoinThread();
  refused.reset();
  if (c.digestsRefused) {
    EXPECT_TRUE(server.Digests().empty()) << "a request went out without a digest";
  }

  const std::vector<std::string> starts = rig.media->log.Named("InitAndStart");
  const std::string text = c.callStarts ? "call-1" : c.text;
  EXPECT_EQ(std::vector<std::string>{"OnReceiveLoginResult(0," + std::to_string(c.result) + "," + text + "," +
                                     std::to_string(c.detail) + ")"},
            rig.Gui().CallsNamed("OnReceiveLoginResult"));
  ASSERT_EQ(c.callStarts ? 1U : 0U, starts.size());
  if (c.callStarts) {
    const std::vector<int> numbers = server.CallNumbers();
    ASSERT_EQ(1U, numbers.size());
    // The user id of the answer and the call number of the request; the
    // call's time-out is the media time-out + 15 s.
    EXPECT_EQ("InitAndStart(ann," + std::string(kKey) + ",77," + std::to_string(numbers[0]) + ",0,60)", starts[0]);
    // MD5("7qtrelbnz" "secret-pw")
    EXPECT_EQ(std::vector<std::string>{"d8f7eeb25ca4bb3df1b3aec518eb6b93"}, server.Digests());
  }
  const std::string log = capture.Text();
  const std::string head = "[SCLIENT]Log-in of 'ann' to 127.0.0.1:" + std::to_string(port) + " failed (";
  if (c.logged == nullptr) {
    EXPECT_EQ(log.find(head), std::string::npos);
  } else {
    std::string reason = c.logged;
    const size_t dir = reason.find("<dir>");
    if (dir != std::string::npos)
      reason.replace(dir, 5, rig.dir.Path());
    EXPECT_NE(log.find(head + std::to_string(c.result) + "): " + reason), std::string::npos) << log;
  }
}

const LoginCase kLoginCases[] = {
    {"Accepted", With("OK"), LoginCase::OurCa, 130, "", 0, true},
    {"Denied17", With("KO:17"), LoginCase::OurCa, 131, "IVR", 17, false, "refused by the server with status 'KO:17'"},
    {"EmptyStatus", With(""), LoginCase::OurCa, 131, "IVR", 0, false, "refused by the server with status ''"},
    // The server refused the request itself: its refusal, not a server
    // out of reach.
    {"RefusedWithAFault", Fault(-5), LoginCase::OurCa, 131, "IVR", 0, false, "refused by the server with result -5"},
    {"OldVersion", With("OK", "KO"), LoginCase::OurCa, 131, "IVR", 11, false,
     "the server refused the program version 2.7.1.1 (version status 'KO')"},
    {"LoggedOffElsewhere", With("OK:14"), LoginCase::OurCa, 130, "", 14, true},
    {"NonNumericDetail", With("OK:x1"), LoginCase::OurCa, 130, "", 0, true},
    {"NoKey", With("OK", "OK", std::nullopt), LoginCase::OurCa, 130, "IVR", 22, false},
    {"ShortKey", With("OK", "OK", std::string("0011")), LoginCase::OurCa, 130, "IVR", 22, false},
    {"KeyNotHex", With("OK", "OK", std::string("zz112233445566778899aabbccddeeff")), LoginCase::OurCa, 130, "IVR", 22,
     false},
    {"NoCaFileSystemStoreRefuses", With("OK"), LoginCase::NoCaFile, 132, "IVR", 18, false,
     "<dir>/missing-cacert.pem not found and the system CA store does not trust the server: TLS verification error"},
    {"OtherHostsCertificate", With("OK"), LoginCase::OtherHost, 132, "IVR", 18, false,
     "certificate not valid for the server: TLS verification error 64 (IP address mismatch)"},
    {"UnloadableCa", With("OK"), LoginCase::Unloadable, 135, "IVR", 18, false,
     "the log-in client could not be set up: TLS set-up failed with the CA file <dir>/cacert.pem"},
    {"NoDigest", With("OK"), LoginCase::OurCa, 134, "IVR", 18, false, "the password digest could not be computed",
     true},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, ServerLogin, ::testing::ValuesIn(kLoginCases),
                         [](const ::testing::TestParamInfo<LoginCase>& info) { return info.param.name; });

// A second log-in while the first request still waits for its answer is
// refused and logged: one request reaches the server, the GUI hears one
// result and one call starts.
TEST(ServerLoginBusy, ASecondLogInWhileOneRunsSendsNothing)
{
  testsupport::TestCertificates certificates;
  ASSERT_TRUE(certificates.Ok());
  ScriptedLoginServer server;
  server.SetAnswer(With("OK"));
  server.Hold();
  const int port = server.StartLocal(certificates.ServerKeyFile());
  ASSERT_NE(0, port);
  testsupport::LogCapture capture;
  CoreRig rig;
  rig.core->ServerLoginClient().SetCaFile(certificates.CaFile());
  rig.config->SetLoginServer(PString("127.0.0.1:") + PString(PString::Signed, port));

  EXPECT_EQ("IVR", std::string(rig.core->Login2IVR("ann", "secret-pw", 0)));
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_TRUE(rig.core->ServerLoginClient().IsBusy());
  EXPECT_EQ("IVR", std::string(rig.core->Login2IVR("ann", "secret-pw", 0)));
  EXPECT_EQ(101, rig.core->GetIvrLoginState());
  EXPECT_TRUE(rig.core->IsIvrLoginTimerRunning());
  server.Release();

  ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveLoginResult", 1, std::chrono::seconds(20)));
  rig.core->ServerLoginClient().JoinThread();
  EXPECT_EQ(1U, server.Digests().size());
  EXPECT_EQ(std::vector<std::string>{"OnReceiveLoginResult(0,130,call-1,0)"},
            rig.Gui().CallsNamed("OnReceiveLoginResult"));
  EXPECT_EQ(1U, rig.media->log.Named("InitAndStart").size());
  EXPECT_EQ(1, capture.Count("[CORE]SendAuthenticationRequest failed: Login Client BUSY"));
}

// A server that accepts the connection and never answers: the log-in timer
// (the media time-out plus the grace, shortened here) reports error 9 once;
// the client gives up on its own and reports its failure.
TEST(ServerLoginSilentServer, LogInTimesOutWithError9)
{
  coretest::MatrixLoginResponder silent;  // reads, then holds the connection without a word
  ASSERT_NE(0, silent.Port());
  silent.Script({}, true);
  CoreRig rig;
  rig.core->ServerLoginClient().SetCaFile(rig.dir.File("missing-cacert.pem"));
  rig.config->SetLoginServer(PString("127.0.0.1:") + PString(PString::Signed, silent.Port()));
  rig.config->SetVoipNetworkTimeout(1);
  rig.core->SetServerLoginGrace(100);

  EXPECT_EQ("IVR", std::string(rig.core->Login2IVR("ann", "secret-pw", 0)));
  ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveErrorMessage", 1, std::chrono::seconds(20)));
  ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveLoginResult", 1, std::chrono::seconds(20)));
  rig.core->ServerLoginClient().JoinThread();
  const std::vector<std::string> errors = rig.Gui().CallsNamed("OnReceiveErrorMessage");
  ASSERT_EQ(1U, errors.size());
  EXPECT_EQ(0U, errors[0].rfind("OnReceiveErrorMessage(9,1,Login timeout", 0)) << errors[0];
  EXPECT_EQ(std::vector<std::string>{"OnReceiveLoginResult(0,132,IVR,18)"},
            rig.Gui().CallsNamed("OnReceiveLoginResult"));
  EXPECT_TRUE(rig.media->log.Named("InitAndStart").empty());
  EXPECT_FALSE(rig.core->IsIvrLoginTimerRunning());
}

// A TLS server that takes the request and never answers: the log-in is
// refused 5 s after it was sent (not 5 s more for the server's TLS close),
// and the log says the server did not answer.
TEST(ServerLoginSilentServer, ASilentTlsServerIsRefusedAfterFiveSeconds)
{
  testsupport::TestCertificates certificates;
  ASSERT_TRUE(certificates.Ok());
  ScriptedLoginServer server;
  server.SetAnswer(With("OK"));
  server.Hold();
  const int port = server.StartLocal(certificates.ServerKeyFile());
  ASSERT_NE(0, port);
  testsupport::LogCapture capture(kDefaultLevels);
  CoreRig rig;
  rig.core->ServerLoginClient().SetCaFile(certificates.CaFile());
  rig.config->SetLoginServer(PString("127.0.0.1:") + PString(PString::Signed, port));

  EXPECT_EQ("IVR", std::string(rig.core->Login2IVR("ann", "secret-pw", 0)));
  ASSERT_TRUE(server.WaitForRequests(1));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveLoginResult", 1, std::chrono::seconds(20)));
  const auto took = std::chrono::steady_clock::now() - sent;
  server.Release();
  rig.core->ServerLoginClient().JoinThread();
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LE(took, std::chrono::seconds(6));
  EXPECT_EQ(std::vector<std::string>{"OnReceiveLoginResult(0,132,IVR,18)"},
            rig.Gui().CallsNamed("OnReceiveLoginResult"));
  EXPECT_EQ(1,
            capture.Count("[SCLIENT]Log-in of 'ann' to 127.0.0.1:" + std::to_string(port) +
                          " failed (132): server not answering: no answer within 5 s"));
}

// The server's refusal of the request itself, a fault or an HTTP client
// error (4xx), is 131; any other HTTP status without a fault (a gateway's
// or a restarting server's 5xx, a redirect) is no word of the service but a
// request that failed: 132, its status in the log line's words. The client
// speaks plain HTTP to the peer here.
TEST(ServerLoginStatuses, OnlyAFaultOrAClientErrorIsTheServersRefusal)
{
  const auto status = [](const std::string& line) {
    return "HTTP/1.1 " + line + "\r\nContent-Type: text/html\r\nContent-Length: 7\r\n\r\n<p></p>";
  };
  const std::string noService = "server not answering: HTTP status ";
  const struct {
    std::string answer;
    std::string gui;
    std::string logged;
  } cases[] = {
      {testsupport::ScriptedHttpPeer::FaultResponse("-5"), "OnReceiveLoginResult(0,131,IVR,0)",
       "failed (131): refused by the server with result -5"},
      {status("400 Bad Request"), "OnReceiveLoginResult(0,131,IVR,0)",
       "failed (131): refused by the server with HTTP status 400"},
      {status("403 Forbidden"), "OnReceiveLoginResult(0,131,IVR,0)",
       "failed (131): refused by the server with HTTP status 403"},
      {status("502 Bad Gateway"), "OnReceiveLoginResult(0,132,IVR,18)",
       "failed (132): " + noService + "502 in place of the service's answer"},
      {status("503 Service Unavailable"), "OnReceiveLoginResult(0,132,IVR,18)",
       "failed (132): " + noService + "503 in place of the service's answer"},
      {status("504 Gateway Timeout"), "OnReceiveLoginResult(0,132,IVR,18)",
       "failed (132): " + noService + "504 in place of the service's answer"},
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: https://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
       "OnReceiveLoginResult(0,132,IVR,18)", "failed (132): " + noService + "301 in place of the service's answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, c.answer.find('\r')));
    testsupport::ScriptedHttpPeer peer;
    peer.Script({{testsupport::ScriptedHttpPeer::Kind::Answer, c.answer}});
    const std::string server = "127.0.0.1:" + std::to_string(peer.Port());
    testsupport::LogCapture capture(kDefaultLevels);
    CoreRig rig;
    rig.core->ServerLoginClient().SetClientFactory([&](const char*, const char*, const CQorpLCOptions& given) {
      CQorpLCOptions options = given;
      options.allowHttp = true;
      return std::make_unique<CQorpLC>(("http://" + server + "/").c_str(), nullptr, options);
    });
    rig.config->SetLoginServer(PString(server));

    EXPECT_EQ("IVR", std::string(rig.core->Login2IVR("ann", "secret-pw", 0)));
    ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveLoginResult", 1, std::chrono::seconds(20)));
    rig.core->ServerLoginClient().JoinThread();
    EXPECT_EQ(std::vector<std::string>{c.gui}, rig.Gui().CallsNamed("OnReceiveLoginResult"));
    EXPECT_EQ(1, capture.Count("[SCLIENT]Log-in of 'ann' to " + server + " " + c.logged)) << capture.Text();
    EXPECT_TRUE(rig.media->log.Named("InitAndStart").empty());
  }
}

TEST(ServerLoginAddress, PlaceholderOrUnusablePortFailsAtOnceWithoutAThread)
{
  for (const char* server : {"", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:70000", "127.0.0.1:0"}) {
    CoreRig rig;
    if (*server != '\0')
      rig.config->SetLoginServer(server);
    EXPECT_EQ("", std::string(rig.core->Login2IVR("ann", "pw", 0))) << server;
    EXPECT_FALSE(rig.core->ServerLoginClient().IsBusy()) << server;
    EXPECT_EQ(0, rig.core->GetIvrLoginState()) << server;
    ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveErrorMessage", 1, std::chrono::seconds(5))) << server;
    EXPECT_EQ(0U, rig.Gui().CallsNamed("OnReceiveErrorMessage")[0].find("OnReceiveErrorMessage(21,1,Login failed"))
        << server;
    EXPECT_EQ(std::vector<std::string>{"OnClearedCall(IVR,0)"}, rig.Gui().CallsNamed("OnClearedCall")) << server;
  }
}

// A version the server announces is written to the ini ("Client Config",
// updateVersion and updateURL) and told to the GUI only when both are
// known; an answer that announces none, or refuses the client's version,
// leaves the ini's earlier announcement and tells the GUI nothing. A
// secret in the address stays out of the log.
struct VersionCase {
  const char* name;
  const char* versionStatus;
  const char* versionName;
  const char* versionUrl;
  // The ini afterwards; the earlier announcement when nothing is written.
  const char* iniVersion;
  const char* iniUrl;
  bool guiTold;
};

void PrintTo(const VersionCase& c, std::ostream* out)
{
  *out << c.name;
}

class ServerLoginVersion : public ::testing::TestWithParam<VersionCase> {};

constexpr const char* kUpdateUrl = "https://example.invalid/panel-2.8?token=url-secret-7";

TEST_P(ServerLoginVersion, IsWrittenToTheIniAndToldWhenComplete)
{
  const VersionCase& c = GetParam();
  testsupport::TestCertificates certificates;
  ASSERT_TRUE(certificates.Ok());
  ScriptedLoginServer server;
  ScriptedLoginServer::Answer answer = With("OK", c.versionStatus);
  answer.versionName = c.versionName;
  answer.versionUrl = c.versionUrl;
  server.SetAnswer(answer);
  const int port = server.StartLocal(certificates.ServerKeyFile());
  ASSERT_NE(0, port);
  testsupport::LogCapture capture;
  CoreRig rig;
  rig.config->SetProductUpdateVersion("1.0");
  rig.config->SetProductUpdateUrl("https://example.invalid/panel-1.0");
  rig.core->ServerLoginClient().SetCaFile(certificates.CaFile());
  rig.config->SetLoginServer(PString("127.0.0.1:") + PString(PString::Signed, port));
  rig.core->Login2IVR("ann", "pw", 0);
  ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveLoginResult", 1, std::chrono::seconds(20)));
  rig.core->ServerLoginClient().JoinThread();  // the announcement, if any, is made on its thread

  const std::string ini = testsupport::TempFolder::Read(rig.dir.File("softpanel.ini"));
  EXPECT_NE(std::string::npos, ini.find("updateVersion=" + std::string(c.iniVersion) + "\n")) << ini;
  EXPECT_NE(std::string::npos, ini.find("updateURL=" + std::string(c.iniUrl) + "\n")) << ini;
  EXPECT_EQ(c.guiTold ? std::vector<std::string>{"OnNewVersionAvailable(true)"} : std::vector<std::string>{},
            rig.Gui().CallsNamed("OnNewVersionAvailable"));
  EXPECT_EQ(0, capture.Count("url-secret-7"));
}

const VersionCase kVersionCases[] = {
    {"Both", "OK", "2.8.0.0", kUpdateUrl, "2.8.0.0", kUpdateUrl, true},
    {"NameOnly", "OK", "2.8.0.0", "", "2.8.0.0", "", false},
    {"UrlOnly", "OK", "", kUpdateUrl, "", kUpdateUrl, false},
    {"Neither", "OK", "", "", "1.0", "https://example.invalid/panel-1.0", false},
    {"VersionRefused", "KO", "2.8.0.0", kUpdateUrl, "1.0", "https://example.invalid/panel-1.0", false},
};

INSTANTIATE_TEST_SUITE_P(Announcements, ServerLoginVersion, ::testing::ValuesIn(kVersionCases),
                         [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

// A name and a password outside ASCII: the server receives the name's UTF-8
// bytes and the digest of the password's UTF-8 bytes, and the call starts
// for the name. A name or a password that is not UTF-8 text (typed in
// Latin-1, say), or holds a character no XML text carries (an escape
// sequence), is refused at once, naming which, and nothing is sent; the
// log shows the name with what the screen would not show written out.
TEST(ServerLoginNames, TravelAsUtf8AndTextsThatAreNotAreRefusedUnsent)
{
  testsupport::TestCertificates certificates;
  ASSERT_TRUE(certificates.Ok());
  ScriptedLoginServer server;
  server.SetAnswer(With("OK"));
  const int port = server.StartLocal(certificates.ServerKeyFile());
  ASSERT_NE(0, port);
  const std::string name = "J\xC3\xBCrgen\xE2\x80\x94\xC3\xBC\xF0\x9F\x98\x80";
  const std::string password = "p\xC3\xA4ss\xE2\x80\x94w\xC3\xB6rd";
  {
    CoreRig rig;
    rig.core->ServerLoginClient().SetCaFile(certificates.CaFile());
    rig.config->SetLoginServer(PString("127.0.0.1:") + PString(PString::Signed, port));
    EXPECT_EQ("IVR", std::string(rig.core->Login2IVR(PString(name), PString(password), 0)));
    ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveLoginResult", 1, std::chrono::seconds(20)));
    rig.core->ServerLoginClient().JoinThread();
    EXPECT_EQ(std::vector<std::string>{name}, server.Users());
    EXPECT_EQ(std::vector<std::string>{FCMd5Hex("7qtrelbnz", password).value()}, server.Digests());
    const std::vector<std::string> starts = rig.media->log.Named("InitAndStart");
    ASSERT_EQ(1U, starts.size());
    EXPECT_EQ(0U, starts[0].find("InitAndStart(" + name + ",")) << starts[0];
  }
  struct Refused {
    const char* user;
    const char* password;
    std::string refusal;
    const char* shown = nullptr;  // the name in the log line, when not as typed
  } refused[] = {
      // The log writes out what the screen would not show: bytes of no
      // character, control characters (8-bit ones too).
      {"J\xFCrgen", "pw", "the user name is not valid UTF-8 (at byte 2)", "J\\xfcrgen"},
      {"ann", "Pa\xDF-Secret", "the password is not valid UTF-8 (at byte 3)"},
      {"ann\xED\xA0\x80", "pw", "the user name is not valid UTF-8 (at byte 4)", "ann\\xed\\xa0\\x80"},
      // Its line end is written out in the log: the name fakes no line.
      {"ann\n[CORE]x\xFC", "pw", "the user name is not valid UTF-8 (at byte 12)", "ann\\n[CORE]x\\xfc"},
      // A character no XML text carries: the name would go out as a
      // reference the server refuses (the password's digest would not
      // match what the server holds).
      {"J\x1B[31mX\xC2\x9BY", "pw", "the user name holds U+001B, a character it cannot carry (at byte 2)",
       "J\\x1b[31mX\\xc2\\x9bY"},
      {"ann\xEF\xBF\xBF", "pw", "the user name holds U+FFFF, a character it cannot carry (at byte 4)"},
      {"ann", "Pa\x01-Secret", "the password holds U+0001, a character it cannot carry (at byte 3)"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.refusal);
    testsupport::LogCapture capture(kDefaultLevels);
    CoreRig rig;
    rig.core->ServerLoginClient().SetCaFile(certificates.CaFile());
    rig.config->SetLoginServer(PString("127.0.0.1:") + PString(PString::Signed, port));
    EXPECT_EQ("", std::string(rig.core->Login2IVR(r.user, r.password, 0)));
    EXPECT_FALSE(rig.core->ServerLoginClient().IsBusy());
    ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveErrorMessage", 1, std::chrono::seconds(5)));
    EXPECT_EQ(std::vector<std::string>{"OnReceiveErrorMessage(21,1,Login failed because " + r.refusal + ".)"},
              rig.Gui().CallsNamed("OnReceiveErrorMessage"));
    EXPECT_EQ(std::vector<std::string>{"OnClearedCall(IVR,0)"}, rig.Gui().CallsNamed("OnClearedCall"));
    EXPECT_EQ(1, capture.Count("[CORE]Login refused, nothing sent: " + r.refusal)) << capture.Text();
    EXPECT_EQ(1, capture.Count(std::string("[CORE]Login2IVR - user: ") + (r.shown != nullptr ? r.shown : r.user)))
        << capture.Text();
    EXPECT_EQ(std::string::npos, capture.Text().find("Secret"));
  }
  EXPECT_EQ(1U, server.Users().size()) << "nothing sent for a refused name or password";
}

TEST(ServerLoginSecrets, NeitherPasswordDigestNorKeyReachesTheLog)
{
  testsupport::TestCertificates certificates;
  ASSERT_TRUE(certificates.Ok());
  ScriptedLoginServer server;
  server.SetAnswer(With("OK"));
  const int port = server.StartLocal(certificates.ServerKeyFile());
  std::string text;
  {
    testsupport::LogCapture capture;
    CoreRig rig;
    rig.core->ServerLoginClient().SetCaFile(certificates.CaFile());
    rig.config->SetLoginServer(PString("127.0.0.1:") + PString(PString::Signed, port));
    rig.core->Login2IVR("ann", "pw-Very-Secret-1", 0);
    ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveLoginResult", 1, std::chrono::seconds(20)));
    rig.core->ServerLoginClient().JoinThread();
    const PString call = rig.core->GetIVRCallToken();
    rig.core->SetCallEstablished(call, "pc:*", "iax2:127.0.0.1/user:mediakey=" + PString(kKey));
    text = capture.Text();
  }
  ASSERT_NE(std::string::npos, text.find("Login2IVR"));
  for (const std::string& secret : {std::string("pw-Very-Secret-1"), FCMd5Hex("7qtrelbnz", "pw-Very-Secret-1").value(),
                                    std::string(kKey), std::string("7qtrelbnz")})
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
}

TEST(ServerLoginCallNumber, WrapsFrom16382To1)
{
  CoreRig rig;
  uint16_t n = rig.core->NextCallNumber();
  for (int i = 0; i < 16384 && n != 16382; ++i) {
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 16383);
    n = rig.core->NextCallNumber();
  }
  ASSERT_EQ(16382, n);
  EXPECT_EQ(1, rig.core->NextCallNumber());
}

// The data link may come up before the call reports itself established: it
// is still the server call's link, the GUI hears of that call, and the
// microphone's forced mute waits for the established call (muted before its
// media streams open, the call's data link stops).
TEST(ServerLoginLink, ALinkUpBeforeTheCallIsEstablishedIsTheServerCalls)
{
  for (const bool linkFirst : {false, true}) {
    CoreRig rig;
    const PString call = rig.EstablishServerCall(linkFirst);
    EXPECT_EQ("data-" + std::string(call), std::string(rig.core->GetServerDataToken())) << linkFirst;
    EXPECT_EQ(std::vector<std::string>{"OnConnected(" + std::string(call) + ")"}, rig.Gui().CallsNamed("OnConnected"))
        << linkFirst;
    // The microphone is forced mute once, after the call is established.
    EXPECT_EQ(std::vector<std::string>{"SetLocalMute(" + std::string(call) + ",1,1)"},
              rig.media->log.Named("SetLocalMute"))
        << linkFirst;
  }
}

}  // namespace
