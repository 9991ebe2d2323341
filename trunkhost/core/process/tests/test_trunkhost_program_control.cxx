// The real trunk host program as a child process in its own folder, driven
// through its interface-control service on loopback with hand-written
// envelopes and with the panel's client.
#include <nubra/CNubraC.h>

#include <platform/process.h>

#include <testsupport/childProcess.h>
#include <testsupport/soapPeers.h>
#include <testsupport/trunkhostSettings.h>
#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <ptlib/tsamutex.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <numeric>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using testsupport::ChildProcess;
using testsupport::HttpExchange;
using testsupport::HttpPostRequest;
using testsupport::HttpStatus;
using testsupport::RawConnection;
using testsupport::TempFolder;
using testsupport::XmlText;

namespace {

// The panel program's default tokens.
const char* const kAccess = "placeHolder_Vacant";
const char* const kConnect = "Spacer";

// Bounds of waits for what comes at once or in a few seconds on an idle
// machine: they only decide how long a failure takes to show, so they leave
// room for two loaded cores running sanitizers (where an instrumented
// program's start or end alone has taken many seconds). Start-up until
// GetVersion answers; the end after a shutdown request (six task-loop
// cycles, the server's 1 s accept time-out and the IVP client's wait); an
// answer.
constexpr int kReadyMs = 120000;
constexpr int kExitMs = 120000;
constexpr int kAnswerMs = 60000;
// The bound on an end that clients could hold: about 5 s on an idle machine
// (the IVP client's 3 s pause, the accept time-out, the task loop, the stop's
// 2 s bound on clients); the faults it guards against held it for each
// client's time-outs one after another (ten half headers: 92.7 s), or for a
// client's every request (a client asking once a second: its hundred).
constexpr int kEndMs = 45000;

/// The program beside this test program: <build tree>/bin/trunkhost/trunkhost.
std::string ProgramPath()
{
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/')) + "/trunkhost/trunkhost";
}

std::string Token(const char* token)
{
  return std::string("<accessToken>") + token + "</accessToken>";
}

std::string Member(const std::string& name, const std::string& value)
{
  return "<" + name + ">" + value + "</" + name + ">";
}

std::string Body(const std::string& op, const std::string& members)
{
  return testsupport::SoapEnvelope("urn:nubra", "<ns:" + op + ">" + members + "</ns:" + op + ">");
}

/// The whole number a text holds, or nothing (an element absent, empty or
/// not a number).
std::optional<long> WholeNumber(const std::string& text)
{
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || end == nullptr || *end != '\0' || errno != 0)
    return std::nullopt;
  return value;
}

/// Whether the peer has closed a connection (or sent on it), looked at
/// without waiting.
bool ClosedOrAnswered(int fd)
{
  pollfd ready{fd, POLLIN, 0};
  return fd < 0 || ::poll(&ready, 1, 0) != 0;
}

// A connection that sends nothing, made before the connections it watches:
// the control service closes it at its receive time-out (10 s). An answer
// that comes while it is still open came before that time-out, however
// slowly a loaded machine runs both: a service that waited that time-out
// for a connection accepted after it would have closed this one first.
class IdleWitness {
 public:
  explicit IdleWitness(int port) : m_connection(port, kAnswerMs)
  {
    // Taken by a serving thread before the connections it watches are made.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool StillOpen() const { return m_connection.Connected() && !ClosedOrAnswered(m_connection.Fd()); }

 private:
  RawConnection m_connection;
};

// The trunk host in a folder of its own: "trunkhost.ini" with free ports,
// the file audio back end and trace level 7, started with -w in that folder,
// killed by its PID at tear-down when still running.
class TrunkhostChild {
 public:
  explicit TrunkhostChild(std::string extraIni = "", std::vector<std::string> extraArgs = {})
      : m_folder(std::make_shared<TempFolder>()), m_ini(std::move(extraIni)), m_args(std::move(extraArgs))
  {}
  /// A process on the folder (and settings) of an earlier one.
  TrunkhostChild(std::shared_ptr<TempFolder> folder, const testsupport::TrunkhostTestPorts& ports)
      : m_folder(std::move(folder)), m_ports(ports)
  {}
  TrunkhostChild(const TrunkhostChild&) = delete;
  TrunkhostChild& operator=(const TrunkhostChild&) = delete;

  bool Start()
  {
    const std::string ini = m_folder->File("trunkhost.ini");
    if (!TempFolder::Exists(ini) &&
        !TempFolder::Write(ini,
                           testsupport::TrunkhostTestIni(
                               m_ports, m_ini + "\n[Settings]\ntraceLevel=" + std::to_string(m_traceLevel) + "\n")))
      return false;
    std::vector<std::string> args = {m_program, "-w", m_folder->Path()};
    args.insert(args.end(), m_args.begin(), m_args.end());
    return m_child.Start({.argv = args, .workingFolder = m_folder->Path()});
  }
  /// The trace level written into a new settings file (7 unless set).
  void SetTraceLevel(int level) { m_traceLevel = level; }
  /// Runs this program file instead of the one beside the test program.
  void SetProgram(std::string program) { m_program = std::move(program); }
  /// Started, and GetVersion answers.
  bool StartAndWait()
  {
    return Start() &&
        testsupport::WaitFor(
               [&] { return m_child.IsRunning() && HttpStatus(Ask("nubra-getversion", Token(kAccess))) == 200; },
               kReadyMs);
  }
  /// The exit code once the process ended within ms, else -1.
  int WaitExit(int ms) { return m_child.Finish(ms); }
  /// Ends the process now (by its PID) and reaps it.
  void Kill() { m_child.Kill(); }
  bool Signal(int signal) { return m_child.SendSignal(signal); }
  std::string Ask(const std::string& op, const std::string& members) { return HttpExchange(Port(), Body(op, members)); }
  /// Every file the program wrote in its folder but the settings.
  std::string Logs() const
  {
    std::string text;
    for (const std::string& name : m_folder->Names())
      if (name != "trunkhost.ini")
        text += TempFolder::Read(m_folder->File(name));
    return text;
  }
  /// The last lines of those files, for a failure's message.
  std::string LogTail(size_t lines = 40) const
  {
    const std::string text = Logs();
    size_t at = text.size();
    for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
      at = text.rfind('\n', at - 1);
    return at == std::string::npos || at == 0 ? text : text.substr(at + 1);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  int Port() const { return m_ports.nubra; }
  pid_t Pid() const { return m_child.Pid(); }
  const testsupport::TrunkhostTestPorts& Ports() const { return m_ports; }
  const TempFolder& Folder() const { return *m_folder; }
  std::shared_ptr<TempFolder> SharedFolder() const { return m_folder; }

 private:
  std::shared_ptr<TempFolder> m_folder;
  testsupport::TrunkhostTestPorts m_ports;
  std::string m_ini;
  std::vector<std::string> m_args;
  int m_traceLevel = 7;
  std::string m_program = ProgramPath();
  ChildProcess m_child;
};

class TrunkhostProgramTest : public testing::Test {
 protected:
  // A running trunk host with these extra settings.
  std::unique_ptr<TrunkhostChild> Run(const std::string& ini = "")
  {
    auto child = std::make_unique<TrunkhostChild>(ini);
    EXPECT_TRUE(child->StartAndWait()) << "the trunk host on port " << child->Port()
                                       << " did not answer GetVersion; its log ends:\n"
                                       << child->LogTail();
    return child;
  }
  static std::string NoAuth(const char* user)
  {
    return Token(kAccess) + Member("userName", user) + Member("userId", "7") +
        Member("mediaServerAddress", "127.0.0.1") + Member("mediaServerPort", "1");
  }
  static std::string Create(const char* token, const char* user, const std::string& options)
  {
    return Token(token) + Member("loginName", user) + Member("loginPassword", "pw") +
        Member("loginServerAddress", "127.0.0.1") + Member("loginServerPort", "1") +
        Member("mediaServerAddress", "127.0.0.1") + Member("mediaServerPort", "1") + Member("opt-info-str", options);
  }
};

TEST_F(TrunkhostProgramTest, TokensDecideAndNeverReachTheLog)
{
  auto th = Run();
  const struct {
    const char* op;
    std::string members;
    bool answered;
  } cases[] = {
      {"nubra-createconnection", Create(kConnect, "alice", ""), true},
      {"nubra-createconnection", Create(kAccess, "alice", ""), false},
      {"nubra-getversion", Token(kAccess), true},
      {"nubra-getversion", Token(kConnect), false},
      {"nubra-getversion", Token("placeHolder_VacanT"), false},
      {"nubra-createconnection", Create("Spaces", "bob", ""), false},
  };
  for (const auto& c : cases) {
    const std::string answer = th->Ask(c.op, c.members);
    EXPECT_EQ(HttpStatus(answer), c.answered ? 200 : 500) << c.op << "\n" << answer;
    if (!c.answered) {
      EXPECT_EQ(XmlText(answer, "faultstring"), "-1") << c.op;
    }
  }
  th->Ask("nubra-stoptrunkhost", Token(kAccess));
  EXPECT_EQ(th->WaitExit(kExitMs), 0);
  const std::string logs = th->Logs();
  EXPECT_FALSE(logs.empty()) << "the program logs into its folder";
  for (const char* secret : {kAccess, kConnect, "placeHolder_Vacan", "7qtrelbnz", "D1B3E5A7092C4F6E8B0D2A4C6E8F1357"})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST_F(TrunkhostProgramTest, StatusAndInterfaces)
{
  auto th = Run("nbrInputFileChannels=3\nnbrOutputFileChannels=2\n");
  // Until the IVP thread's first device poll the answer is "changed" with no
  // valid transaction; the first answer with one reports the change.
  std::string first;
  testsupport::WaitFor(
      [&] {
        first = th->Ask("nubra-getstatus", Token(kAccess));
        return XmlText(first, "transaction-nbr") != "0";
      },
      kReadyMs);
  EXPECT_EQ(XmlText(first, "status"), "1") << first;
  EXPECT_EQ(XmlText(first, "interfaceNbr"), "2");
  const std::string transaction = XmlText(first, "transaction-nbr");
  const std::optional<long> number = WholeNumber(transaction);
  ASSERT_TRUE(number.has_value()) << "no transaction number: " << first;
  const std::string unknownTransaction = std::to_string(*number + 1000);
  EXPECT_EQ(XmlText(th->Ask("nubra-getstatus", Token(kAccess)), "status"), "0");

  const auto info = [&](const std::string& t, const char* index) {
    return th->Ask("nubra-getinterfaceinformation",
                   Token(kAccess) + Member("transactNbr", t) + Member("interfaceIndex", index));
  };
  EXPECT_EQ(XmlText(info(transaction, "0"), "bIsValid"), "0");
  const std::string device = info(transaction, "1");
  EXPECT_EQ(XmlText(device, "bIsValid"), "1") << device;
  EXPECT_EQ(XmlText(device, "inputNbr"), "3");
  EXPECT_EQ(XmlText(device, "outputNbr"), "2");
  EXPECT_EQ(XmlText(info(unknownTransaction, "0"), "isTransactionValid"), "0");

  const std::string id = XmlText(th->Ask("nubra-createconnection-no-auth", NoAuth("u1")), "conId");
  const auto channel = [&](const std::string& conId, const std::string& t) {
    return th->Ask("nubra-updatechannel",
                   Token(kAccess) + Member("transactNbr", t) + Member("conId", conId) + Member("interfaceIndex", "1") +
                       Member("bAttach", "1") + Member("portIndex", "0") + Member("direction", "1") +
                       Member("volume", "100"));
  };
  const std::string live = channel(id, transaction);
  EXPECT_EQ(XmlText(live, "isTransactionValid"), "1") << live;
  EXPECT_EQ(XmlText(live, "response"), "1") << live;
  EXPECT_EQ(XmlText(channel("99999", transaction), "response"), "0");
  EXPECT_EQ(XmlText(channel(id, unknownTransaction), "isTransactionValid"), "0");
}

TEST_F(TrunkhostProgramTest, Connections)
{
  auto th = Run();
  const std::string version = th->Ask("nubra-getversion", Token(kAccess));
  EXPECT_EQ(XmlText(version, "versionName"), "2.7.1.1_win32");
  EXPECT_EQ(XmlText(version, "majorVersion"), "2");
  EXPECT_EQ(XmlText(version, "minorVersion"), "7");
  EXPECT_EQ(XmlText(version, "buildType"), "1");
  EXPECT_EQ(XmlText(version, "buildNumber"), "1");

  const std::string noAuth = XmlText(th->Ask("nubra-createconnection-no-auth", NoAuth("u1")), "conId");
  const std::string answer = th->Ask("nubra-getconnectionstatus", Token(kAccess) + Member("conId", noAuth));
  const std::optional<long> status = WholeNumber(XmlText(answer, "nConnectionStatus"));
  ASSERT_TRUE(status.has_value()) << answer;
  EXPECT_GE(*status, 0);
  EXPECT_LE(*status, 11);
  const std::string unknown = th->Ask("nubra-getconnectionstatus", Token(kAccess) + Member("conId", "99999"));
  EXPECT_EQ(XmlText(unknown, "nConnectionStatus"), "13");
  EXPECT_EQ(XmlText(unknown, "inputDeviceId"), "-1");
  EXPECT_EQ(XmlText(unknown, "outputPort"), "-1");

  const std::string first =
      XmlText(th->Ask("nubra-createconnection", Create(kConnect, "carol", "extraData=first")), "conId");
  const std::string again =
      XmlText(th->Ask("nubra-createconnection", Create(kConnect, "carol", "extraData=second")), "conId");
  EXPECT_EQ(first, again);
  const std::string options =
      XmlText(th->Ask("nubra-getconnectionstatus", Token(kAccess) + Member("conId", first)), "opt-info-str");
  EXPECT_EQ(options.rfind("extraData=first", 0), 0u) << options;

  const std::string all = th->Ask("nubra-getallconnectionstatus", Token(kAccess));
  EXPECT_NE(all.find("<conId>" + noAuth + "</conId>"), std::string::npos) << all;
  EXPECT_NE(all.find("<conId>" + first + "</conId>"), std::string::npos) << all;
}

TEST_F(TrunkhostProgramTest, ConfigurationStringsReachTheFileAndTheNextProcess)
{
  auto th = Run();
  const auto set = [&](const char* text) {
    return XmlText(th->Ask("nubra-setglobalconfiguration", Token(kAccess) + Member("config-str", text)), "result");
  };
  EXPECT_EQ(set("Audio|codec=32;General|masterUserName=m1"), "0");
  EXPECT_EQ(set("Audio|codecFrameDuration=10;Broken;Connection|loginSalt=SALTSECRET9"), "-1");
  const std::string ini = TempFolder::Read(th->Folder().File("trunkhost.ini"));
  EXPECT_NE(ini.find("codec=32"), std::string::npos) << ini;
  EXPECT_NE(ini.find("codecFrameDuration=10"), std::string::npos) << ini;
  EXPECT_EQ(XmlText(th->Ask("nubra-getglobalconfiguration", Token(kAccess) + Member("key", "Connection:loginSalt")),
                    "result-value"),
            "");
  th->Kill();

  // A fresh process on the same folder reads the values back.
  TrunkhostChild next(th->SharedFolder(), th->Ports());
  ASSERT_TRUE(next.StartAndWait());
  EXPECT_EQ(
      XmlText(next.Ask("nubra-getglobalconfiguration", Token(kAccess) + Member("key", "Audio:codec")), "result-value"),
      "32");
  EXPECT_EQ(XmlText(next.Ask("nubra-getglobalconfiguration", Token(kAccess) + Member("key", "General:masterUserName")),
                    "result-value"),
            "m1");
  EXPECT_EQ(next.Logs().find("SALTSECRET9"), std::string::npos) << "secret values are never logged";
}

// The lines of a log that neither begin as the logger begins each record
// (date, time and thread, in either of its two formats) nor continue one of
// the program's own records (whose lines after the first begin with a tab,
// or hold only the blank the logger ends a record with), each after the
// line before it.
std::string LinesOfNoRecord(const std::string& log)
{
  static const std::regex record(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (ThreadID=0x[0-9a-f]{8}\t|TID=0x[0-9a-f]{8} ))");
  std::string others;
  std::string before;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos)
      end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find_first_not_of(' ') != std::string::npos && line[0] != '\t' &&
        line != "----------->Log Reinitialized Here<-----------" && !std::regex_search(line, record))
      others += "after: " + before + "\n" + line + "\n";
    before = line;
    at = end + 1;
  }
  return others;
}

// At the highest trace level, no form of a secret's key that the
// configuration-string parser folds (blanks, tabs, CR and LF in the key,
// case, either separator, the helper context) writes its value to the log;
// and the texts requests carry (a configuration string and key, a log-in
// name, a connection's extra data) stay on their line whatever line ends
// and tabs they hold, so no request writes a line of its own. Texts reach
// the program as XML reads them: "&#9;" a tab, "&#10;" LF, "&#13;" CR.
TEST_F(TrunkhostProgramTest, RequestsWriteNoSecretAndNoLineOfTheirOwnToTheLog)
{
  TrunkhostChild th;
  th.SetTraceLevel(31);
  ASSERT_TRUE(th.StartAndWait()) << th.LogTail();
  const auto set = [&](const std::string& text) {
    return XmlText(th.Ask("nubra-setglobalconfiguration", Token(kAccess) + Member("config-str", text)), "result");
  };
  // The first is a usable media key, which the connection without log-in
  // below needs.
  const struct {
    const char* text;
    const char* secret;
  } secrets[] = {
      {"Connection|noLogin MediaKey=0123456789ABCDEF0123456789ABCDEF", "0123456789ABCDEF0123456789ABCDEF"},
      {"Connection|noLoginMedia&#9;Key=SECRETA2", "SECRETA2"},
      {"Connection|noLoginMedia&#10;Key=SECRETA3", "SECRETA3"},
      {"Connection|noLoginMedia&#13;&#10;Key~SECRETA4", "SECRETA4"},
      {"Control|nubraConnection Token=SECRETB1", "SECRETB1"},
      {"Connection|ivpCandidate&#9;Key=SECRETB2", "SECRETB2"},
      {" Con trol : NUBRA access&#9;TOKEN ~ SECRETB3", "SECRETB3"},
      {"Connection||log&#13;&#10;in&#9;Salt==SECRETB4", "SECRETB4"},
      {"helper#Control|nubraAccessToken=SECRETC3", "SECRETC3"},
      {"helper@Control:nubra Access&#9;Token~SECRETC4", "SECRETC4"},
      {"Control|nubraAccessToken=SECRETD1|x", "SECRETD1"},
      {"Connection|noLoginMediaKey=0123456789ABCDEF0123456789ABCDEF", "0123456789ABCDEF0123456789ABCDEF"},
  };
  for (const auto& c : secrets)
    EXPECT_NE(set(c.text), "") << c.text;
  // Keys compare ignoring case: one written in another case is the same.
  std::string ini = TempFolder::Read(th.Folder().File("trunkhost.ini"));
  std::transform(ini.begin(), ini.end(), ini.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const char* stored : {"noLoginMediaKey=0123456789ABCDEF0123456789ABCDEF", "nubraConnectionToken=SECRETB1",
                             "ivpCandidateKey=SECRETB2", "nubraAccessToken=SECRETB3", "loginSalt=SECRETB4"}) {
    std::string lower(stored);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    EXPECT_NE(ini.find(lower), std::string::npos) << stored << " is stored under the secret's key\n" << ini;
  }

  // Requests carrying line ends and tabs where the log writes their texts.
  EXPECT_EQ(set("E(Settings|inj=1&#10;2026/12/18 08:00:00.000 ThreadID=0x00000001&#9;trunkhostMain.cxx(311)&#9;"
                "Trace:2&#9;General FORGED-1)"),
            "-1");
  th.Ask("nubra-getglobalconfiguration", Token(kAccess) + Member("key", "Audio:x&#13;&#10;FORGED-2"));
  const std::string user =
      XmlText(th.Ask("nubra-createconnection",
                     Create(kConnect, "pB&#13;&#10;FORGED-3 b&#9;x", "extraData=e&#13;&#10;FORGED-4")),
              "conId");
  ASSERT_TRUE(WholeNumber(user).has_value()) << th.LogTail();
  th.Ask("nubra-getconnectionstatus", Token(kAccess) + Member("conId", user));
  const std::string noAuth = XmlText(th.Ask("nubra-createconnection-no-auth", NoAuth("n&#13;&#10;FORGED-5")), "conId");
  ASSERT_TRUE(WholeNumber(noAuth).has_value()) << th.LogTail();
  // The log-in (to a port where nothing listens) fails, and the call of the
  // connection without log-in is placed.
  const std::string failed = "Log-in of connection " + user + " ('pB\\r\\nFORGED-3 b\\tx') to log-in server";
  const std::string placed = "IVPConnection::Connecting to n\\r\\nFORGED-5@127.0.0.1:1";
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        const std::string log = th.Logs();
        return log.find(failed) != std::string::npos && log.find(placed) != std::string::npos;
      },
      kAnswerMs))
      << th.LogTail();
  th.Ask("nubra-stoptrunkhost", Token(kAccess));
  EXPECT_EQ(th.WaitExit(kExitMs), 0);

  const std::string log = th.Logs();
  for (const auto& c : secrets)
    EXPECT_EQ(log.find(c.secret), std::string::npos) << c.secret;
  EXPECT_EQ(LinesOfNoRecord(log), "");
  EXPECT_EQ(log.find("\n2026/12/18 08:00:00.000 ThreadID=0x00000001"), std::string::npos);
  for (const char* line :
       {"configString=E(Settings|inj=1\\n2026/12/18 08:00:00.000 ThreadID=0x00000001\\ttrunkhostMain.cxx(311)\\t"
        "Trace:2\\tGeneral FORGED-1)",
        "config_key=Audio:x\\r\\nFORGED-2", "SetUserName() taskId=", " userName=pB\\r\\nFORGED-3 b\\tx",
        "CreateConnection() taskId=", "LoginThreadProcessing('pB\\r\\nFORGED-3 b\\tx'",
        "options=extraData=e\\r\\nFORGED-4", "Setting (key=nubraAccessToken to value=*** in helper context"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

std::string SetConfigurationMembers(const char* encryption, const char* redundancy, const char* codec, const char* rate,
                                    const char* duration, const char* silence)
{
  return Token(kAccess) + Member("master-display-name", "m") + Member("master-id", "1") +
      Member("encryption-mode", encryption) + Member("frame-duration-in-ms", duration) +
      Member("min-jitter-in-ms", "0") + Member("expected-jitter-in-ms", "0") +
      Member("max-jitter-buffer-size-in-ms", "64") + Member("jitter-buffer-reduce-waiting-period", "200") +
      Member("jitter-buffer-delete-on-reduce-enable", "1") + Member("codec-family", codec) +
      Member("sampling-rate-in-hz", rate) + Member("redundancy-level", redundancy) +
      Member("silence-suppression-enable", silence) + Member("auto-gain-control-enable", "0") +
      Member("noise-filtering-enable", "0") + Member("echo-cancellation-enable", "0");
}

// Each code of setconfiguration; a codec family, sampling rate and frame
// duration that calls cannot use leave the three stored values as they were.
TEST_F(TrunkhostProgramTest, SettingsCodesAndStop)
{
  auto th = Run();
  ASSERT_EQ(XmlText(th->Ask("nubra-setglobalconfiguration",
                            Token(kAccess) +
                                Member("config-str", "Audio|codec=64,codecSamplingRate=16000,codecFrameDuration=20")),
                    "result"),
            "0");
  const struct {
    const char* encryption;
    const char* redundancy;
    const char* codec;
    const char* rate;
    const char* duration;
    const char* silence;
    const char* result;
    const char* stored;  // codec/rate/duration in the file afterwards
  } cases[] = {
      {"0", "0", "64", "16000", "20", "0", "0", "64/16000/20"},
      {"2", "0", "64", "16000", "20", "0", "-3", "64/16000/20"},
      {"1", "4", "64", "16000", "20", "0", "-4", "64/16000/20"},
      {"1", "0", "100", "16000", "20", "0", "-10", "64/16000/20"},
      {"1", "0", "64", "16000", "20", "9", "-6", "64/16000/20"},
      {"1", "0", "32", "16000", "20", "0", "0", "32/16000/20"},
      {"1", "0", "512", "8000", "20", "0", "0", "512/8000/20"},
      {"1", "0", "512", "32000", "40", "0", "-9", "512/8000/20"},
      {"1", "0", "64", "48000", "10", "0", "0", "64/48000/10"},
      {"1", "0", "64", "0", "20", "0", "-7", "64/48000/10"},
      {"1", "0", "64", "12345", "20", "0", "-7", "64/48000/10"},
      {"1", "0", "64", "16000", "0", "0", "-8", "64/48000/10"},
      {"1", "0", "64", "16000", "40", "0", "-9", "64/48000/10"},
      {"1", "0", "256", "16000", "20", "0", "-10", "64/48000/10"},
      {"1", "0", "64", "12345", "20", "9", "-6", "64/48000/10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + "/" + c.rate + "/" + c.duration + " answering " + c.result);
    const std::string answer =
        th->Ask("nubra-setconfiguration",
                SetConfigurationMembers(c.encryption, c.redundancy, c.codec, c.rate, c.duration, c.silence));
    EXPECT_EQ(HttpStatus(answer), 200) << answer;
    EXPECT_EQ(XmlText(answer, "result"), c.result) << answer;
    const auto stored = [&](const char* key) {
      return XmlText(
          th->Ask("nubra-getglobalconfiguration", Token(kAccess) + Member("key", std::string("Audio:") + key)),
          "result-value");
    };
    EXPECT_EQ(stored("codec") + "/" + stored("codecSamplingRate") + "/" + stored("codecFrameDuration"), c.stored);
  }
  const std::string stop = th->Ask("nubra-stoptrunkhost", Token(kAccess));
  EXPECT_EQ(HttpStatus(stop), 200) << stop;
  EXPECT_EQ(XmlText(stop, "result"), "0");
  EXPECT_EQ(th->WaitExit(kExitMs), 0);
  EXPECT_NE(th->Logs().find("Trunkhost::Main ending: a stop request"), std::string::npos);
}

// A port setting the program would refuse at its next start is not stored:
// the answer is -1 and the file stays as it was; the other entries of the
// same string are applied.
TEST_F(TrunkhostProgramTest, RefusedPortsAreNotStored)
{
  auto th = Run();
  const auto set = [&](const std::string& text) {
    return XmlText(th->Ask("nubra-setglobalconfiguration", Token(kAccess) + Member("config-str", text)), "result");
  };
  const std::string path = th->Folder().File("trunkhost.ini");
  for (const char* text : {"Control|nubraListenPort=70000", "Control|nubraListenPort=abc",
                           "Connection|ivpBaseListenPort=65536", "Connection|ivpBaseListenPort=6001x"}) {
    const std::string before = TempFolder::Read(path);
    EXPECT_EQ(set(text), "-1") << text;
    EXPECT_EQ(TempFolder::Read(path), before) << text;
  }
  EXPECT_EQ(set("Control|nubraListenPort=70000;General|masterUserName=kept"), "-1");
  const std::string ini = TempFolder::Read(path);
  EXPECT_NE(ini.find("masterUserName=kept"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("70000"), std::string::npos) << ini;
  EXPECT_EQ(set("General|masterUserName=kept"), "0") << "a value already set is no failure";
}

// A settings file that cannot be written (the -w folder replaced by a plain
// file while the program runs: ENOTDIR, which holds for root too, unlike a
// read-only mode): setglobalconfiguration answers -1 and setconfiguration -5
// (nothing stored), each with one level-2 line naming the file and the
// reason; nothing reads back that the file does not hold, and once the
// folder is back the file holds neither value. A master-display-name with a
// line end is refused (-11) and the name held before stays.
TEST_F(TrunkhostProgramTest, ASettingsFileThatCannotBeWrittenStoresNothingAndSaysSo)
{
  auto th = Run("[Audio]\njbMinimumJitter=10\n[General]\nmasterUserName=held\n");
  const std::string folder = th->Folder().Path();
  const std::string moved = folder + ".away";
  const auto read = [&](const char* key) {
    return XmlText(th->Ask("nubra-getglobalconfiguration", Token(kAccess) + Member("key", key)), "result-value");
  };
  const auto settings = [](const char* name, const char* minJitter) {
    return Token(kAccess) + Member("master-display-name", name) + Member("master-id", "1") +
        Member("encryption-mode", "1") + Member("frame-duration-in-ms", "20") + Member("min-jitter-in-ms", minJitter) +
        Member("expected-jitter-in-ms", "50") + Member("max-jitter-buffer-size-in-ms", "64") +
        Member("jitter-buffer-reduce-waiting-period", "200") + Member("jitter-buffer-delete-on-reduce-enable", "1") +
        Member("codec-family", "64") + Member("sampling-rate-in-hz", "16000") + Member("redundancy-level", "0") +
        Member("silence-suppression-enable", "0") + Member("auto-gain-control-enable", "0") +
        Member("noise-filtering-enable", "0") + Member("echo-cancellation-enable", "0");
  };
  const std::string refused = th->Ask("nubra-setconfiguration", settings("two&#10;lines", "10"));
  EXPECT_EQ(XmlText(refused, "result"), "-11") << refused;
  EXPECT_EQ(read("General:masterUserName"), "held");

  const size_t mark = TempFolder::Read(th->Folder().File("trunkhost.log")).size();
  ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(TempFolder::Write(folder, "not a folder"));
  EXPECT_EQ(XmlText(th->Ask("nubra-setglobalconfiguration", Token(kAccess) + Member("config-str", "Settings|ro=1")),
                    "result"),
            "-1");
  EXPECT_EQ(read("Settings:ro"), "");
  const std::string notStored = th->Ask("nubra-setconfiguration", settings("m", "45"));
  EXPECT_EQ(XmlText(notStored, "result"), "-5") << notStored;
  EXPECT_EQ(read("Audio:jbMinimumJitter"), "") << "the file cannot be read either";
  const std::string log = TempFolder::Read(moved + "/trunkhost.log");  // still open where it went

  ASSERT_EQ(::unlink(folder.c_str()), 0);
  ASSERT_EQ(::rename(moved.c_str(), folder.c_str()), 0);
  EXPECT_EQ(read("Audio:jbMinimumJitter"), "10");
  EXPECT_EQ(read("Settings:ro"), "");
  EXPECT_EQ(read("General:masterUserName"), "held");
  const std::string after = TempFolder::Read(th->Folder().File("trunkhost.ini"));
  EXPECT_EQ(after.find("ro=1"), std::string::npos) << after;
  EXPECT_EQ(after.find("jbMinimumJitter=45"), std::string::npos) << after;
  EXPECT_NE(after.find("masterUserName=held"), std::string::npos) << after;
  const std::string file = th->Folder().File("trunkhost.ini");
  for (const std::string& line :
       {"Trace:2\tGeneral SetGlobalConfiguration() not stored (Settings|ro): the settings file " + file +
            " could not be written: ",
        "Trace:2\tGeneral SetConfiguration() nothing stored: the settings file " + file + " could not be written: ",
        std::string("Trace:2\tGeneral SetConfiguration() master-display-name 'two\\nlines' holds a line end: "
                    "refused")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n"
                                                 << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }
  EXPECT_EQ(log.find("reconnection induced for", mark), std::string::npos) << "nothing changed: no reconnection";
}

// An ini saved with a UTF-8 byte-order mark before its first section (as
// several editors save it) is read whole: the program listens on the port
// of that first section, [Control]; a write keeps the mark. Deleted while
// the program runs, the ini is made anew by the next write, which answers 0
// as always: a level-2 line says the file was not there and what the new
// one holds.
TEST_F(TrunkhostProgramTest, AnIniWithAByteOrderMarkIsReadWholeAndADeletedOneIsNamed)
{
  const auto folder = std::make_shared<TempFolder>();
  const testsupport::TrunkhostTestPorts ports;
  const std::string bom = "\xEF\xBB\xBF";
  const std::string path = folder->File("trunkhost.ini");
  ASSERT_TRUE(TempFolder::Write(path, bom + testsupport::TrunkhostTestIni(ports, "[Settings]\ntraceLevel=7\n")));
  TrunkhostChild th(folder, ports);
  ASSERT_TRUE(th.StartAndWait()) << "no answer on " << ports.nubra << ", the port of the ini's [Control]";
  const auto set = [&](const char* text) {
    return XmlText(th.Ask("nubra-setglobalconfiguration", Token(kAccess) + Member("config-str", text)), "result");
  };
  EXPECT_EQ(set("General|masterUserName=m1"), "0");
  const std::string written = TempFolder::Read(path);
  EXPECT_EQ(written.rfind(bom + "[Control]\nnubraListenPort=" + std::to_string(ports.nubra) + "\n", 0), 0u) << written;
  EXPECT_NE(written.find("masterUserName=m1"), std::string::npos) << written;

  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(set("Audio|codec=32"), "0");
  EXPECT_EQ(TempFolder::Read(path), "[Audio]\ncodec=32\n");
  const std::string log = th.Logs();
  EXPECT_NE(log.find("Trace:2\tGeneral The settings file "), std::string::npos) << log;
  EXPECT_NE(log.find("trunkhost.ini is not there (deleted?): writing Audio|codec makes a new one that holds only the "
                     "values written from now on"),
            std::string::npos)
      << log;
  th.Kill();
}

// A port written over the service takes effect at the next start, which a
// level-2 line says, with what a controlling panel needs.
TEST_F(TrunkhostProgramTest, AWrittenControlPortIsAnnouncedForTheNextStart)
{
  auto th = Run();
  const std::string port = std::to_string(th->Port() + 1);
  EXPECT_EQ(XmlText(th->Ask("nubra-setglobalconfiguration",
                            Token(kAccess) + Member("config-str", "Control|nubraListenPort=" + port)),
                    "result"),
            "0");
  EXPECT_EQ(HttpStatus(th->Ask("nubra-getversion", Token(kAccess))), 200) << "still served on the port in use";
  EXPECT_NE(th->Logs().find("Trace:2\tGeneral SetGlobalConfiguration() Control|nubraListenPort is now " + port +
                            ": the interface-control service moves to it at the trunk host's next start; a panel "
                            "controlling this trunk host needs the same port ([Control] nubraListenPort of its "
                            "softpanel.ini)"),
            std::string::npos);
}

// A trunkhost.ini edited by hand with blanks and tabs around keys and
// values is read as without them: the service listens on the port and
// address so written, the values answer as written; a write changes the
// line of its key rather than adding one, and a line of the same key added
// without blanks is the same key written twice.
TEST_F(TrunkhostProgramTest, SettingsWrittenByHandWithBlanksAroundThemAreRead)
{
  const auto folder = std::make_shared<TempFolder>();
  const testsupport::TrunkhostTestPorts ports;
  const std::string path = folder->File("trunkhost.ini");
  ASSERT_TRUE(TempFolder::Write(path,
                                "[Control]\nnubraListenPort = " + std::to_string(ports.nubra) +
                                    "\nnubraListenAddress=127.0.0.1 \n[Connection]\n\tivpBaseListenPort\t=\t" +
                                    std::to_string(ports.ivp) +
                                    "\n[Audio]\naudioManagerType = 1\n[Settings]\ntraceLevel = 31\n"));
  {
    TrunkhostChild th(folder, ports);
    ASSERT_TRUE(th.StartAndWait()) << "no answer on " << ports.nubra << "; the log ends:\n" << th.LogTail();
    EXPECT_NE(th.Logs().find("interface-control service on 127.0.0.1:" + std::to_string(ports.nubra)),
              std::string::npos)
        << th.LogTail();
    const auto read = [&](const char* key) {
      return XmlText(th.Ask("nubra-getglobalconfiguration", Token(kAccess) + Member("key", key)), "result-value");
    };
    EXPECT_EQ(read("Settings:traceLevel"), "31");
    EXPECT_EQ(read("Audio:audioManagerType"), "1");
    EXPECT_EQ(read("Connection:ivpBaseListenPort"), std::to_string(ports.ivp));
    EXPECT_EQ(
        XmlText(th.Ask("nubra-setglobalconfiguration", Token(kAccess) + Member("config-str", "Settings|traceLevel=4")),
                "result"),
        "0");
    EXPECT_EQ(read("Settings:traceLevel"), "4");
    const std::string ini = TempFolder::Read(path);
    EXPECT_NE(ini.find("\ntraceLevel = 4\n"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("traceLevel", ini.find("traceLevel") + 1), std::string::npos) << "one line\n" << ini;
    th.Kill();
  }
  // A corrected line appended below, without blanks: named at the next start.
  ASSERT_TRUE(TempFolder::Write(path, TempFolder::Read(path) + "traceLevel=7\n"));
  TrunkhostChild next(folder, ports);
  ASSERT_TRUE(next.StartAndWait()) << next.LogTail();
  EXPECT_NE(next.Logs().find("Trace:2\tGeneral The settings file " + path +
                             " has [Settings] traceLevel more than once (lines 9, 10): the first is used, '4'; the "
                             "others are ignored"),
            std::string::npos)
      << next.LogTail();
  next.Kill();
}

// The panel's forced end of a trunk host it finds by its program file (one
// it did not start) returns once that process has ended, so its control
// port is free for the next one at once, although the program would run its
// own stop on SIGTERM.
TEST_F(TrunkhostProgramTest, AForcedEndOfAStaleTrunkHostFreesItsControlPort)
{
  // A copy of the program under a path of this test's own (two levels below
  // the build tree, where it finds the libraries), so no other test's trunk
  // host is found by it.
  const std::string original = ProgramPath();
  const std::string bin = original.substr(0, original.rfind('/', original.rfind('/') - 1));
  const std::string folder = bin + "/stale-" + std::to_string(::getpid());
  const std::string copy = folder + "/trunkhost";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
  struct Remove {
    std::string folder, file;
    ~Remove()
    {
      ::unlink(file.c_str());
      ::rmdir(folder.c_str());
    }
  } remove{folder, copy};
  ASSERT_TRUE(TempFolder::Write(copy, TempFolder::Read(original)));
  ASSERT_EQ(::chmod(copy.c_str(), 0700), 0);

  TrunkhostChild stale;
  stale.SetProgram(copy);
  ASSERT_TRUE(stale.StartAndWait()) << stale.Logs();
  const pid_t pid = stale.Pid();
  EXPECT_EQ(PlatformOS::FindProcessByPath(copy, true), static_cast<uint32_t>(pid));

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(stale.Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound =
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(listener, 1) == 0;
  ::close(listener);
  EXPECT_TRUE(bound) << "the control port " << stale.Port() << " is still held";
  EXPECT_NE(stale.WaitExit(kExitMs), 0) << "ended by the signal, not by its stop";
}

// A trunk host whose folder cannot be made runs without a settings file:
// setconfiguration answers -5 and setglobalconfiguration -1, and nothing
// reconnects. It listens on the default control port, so the test needs
// that port free.
TEST_F(TrunkhostProgramTest, WithoutASettingsFileNothingIsStoredAndTheAnswersSaySo)
{
  TempFolder folder;
  const std::string blocker = folder.File("file");
  ASSERT_TRUE(TempFolder::Write(blocker, "not a folder"));
  ChildProcess child;
  ASSERT_TRUE(child.Start({.argv = {ProgramPath(), "-w", blocker + "/sub"}, .workingFolder = folder.Path()}));
  constexpr int kDefaultPort = 8009;
  const auto ask = [&](const std::string& op, const std::string& members) {
    return HttpExchange(kDefaultPort, Body(op, members));
  };
  const bool ready = testsupport::WaitFor(
      [&] {
        const std::string text = child.ErrorOutput() + child.Output();
        return text.find("could not listen") != std::string::npos ||
            text.find("Trunkhost listening: interface-control service on") != std::string::npos;
      },
      kReadyMs);
  const std::string text = child.ErrorOutput() + child.Output();
  if (!ready || text.find("Trunkhost listening: interface-control service on") == std::string::npos) {
    child.Kill();
    GTEST_SKIP() << "the default control port " << kDefaultPort << " is taken on this machine:\n" << text;
  }
  EXPECT_NE(text.find("running on default settings without log and ini files"), std::string::npos) << text;
  EXPECT_EQ(
      XmlText(ask("nubra-setconfiguration", SetConfigurationMembers("1", "0", "64", "16000", "20", "0")), "result"),
      "-5");
  EXPECT_EQ(
      XmlText(ask("nubra-setglobalconfiguration", Token(kAccess) + Member("config-str", "Connection|encryption=1")),
              "result"),
      "-1");
  EXPECT_EQ(XmlText(ask("nubra-getglobalconfiguration", Token(kAccess) + Member("key", "Connection:encryption")),
                    "result-value"),
            "");
  EXPECT_EQ(XmlText(ask("nubra-stoptrunkhost", Token(kAccess)), "result"), "0");
  EXPECT_EQ(child.Finish(kExitMs), 0);
  EXPECT_EQ((child.ErrorOutput() + child.Output()).find("reconnection induced for"), std::string::npos);
}

// A client that keeps its connection alive and asks once a second holds the
// trunk host's end by no more than its request in hand: asked to stop on
// another connection, the program answers that request, closes the kept-alive
// connection and ends as it would without it.
TEST_F(TrunkhostProgramTest, AKeptAliveClientDoesNotHoldTheEnd)
{
  auto th = Run();
  RawConnection polling(th->Port(), kAnswerMs);
  std::atomic<int> answered{0};
  std::atomic<int> unanswered{0};  // a request sent after the close
  std::atomic<bool> wrong{false};
  std::atomic<bool> closed{false};
  std::thread client([&] {
    const std::string request = HttpPostRequest(Body("nubra-getversion", Token(kAccess)), true);
    while (polling.Send(request)) {
      const std::string answer = polling.ReadResponse();
      if (answer.empty()) {
        ++unanswered;
        break;
      }
      wrong = wrong || XmlText(answer, "versionName") != "2.7.1.1_win32";
      ++answered;
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the client's pace
    }
    closed = polling.PeerClosed();
  });
  EXPECT_TRUE(testsupport::WaitFor([&] { return answered.load() >= 2; }, kReadyMs));
  const auto asked = std::chrono::steady_clock::now();
  const std::string stop = th->Ask("nubra-stoptrunkhost", Token(kAccess));
  const auto stopAnswered = std::chrono::steady_clock::now();
  const int answeredBeforeTheStop = answered.load();
  EXPECT_EQ(XmlText(stop, "result"), "0") << stop;
  const int exitCode = th->WaitExit(kEndMs);
  const auto ended = std::chrono::steady_clock::now();
  const std::string logTail = th->LogTail();
  if (exitCode == -1)
    th->Kill();  // which ends the client's connection too
  client.join();
  const auto ms = [&](std::chrono::steady_clock::time_point at) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - asked).count()) + " ms";
  };
  EXPECT_EQ(exitCode, 0) << "not ended within " << kEndMs << " ms of the stop's answer: the stop asked at 0 ms, "
                         << "answered at " << ms(stopAnswered) << ", the wait for the end given up at " << ms(ended)
                         << "; the log's tail:\n"
                         << logTail;
  // Once the stop is answered, the client's request in hand at most.
  EXPECT_LE(answered.load() - answeredBeforeTheStop, 1);
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(wrong.load());
  EXPECT_LE(unanswered.load(), 1);
}

// Requests whose connections were accepted before SIGTERM are answered and
// applied before the program ends: ones still in the listen backlog behind
// connections that hold every serving thread (sending nothing, or half a
// header), and the first requests of two connections, sent only once the
// control service is stopping (it closes a kept-alive connection then): one
// a serving thread holds, waiting for it, and one in the backlog. The
// connections that send nothing or half a header, on the serving threads and
// in the backlog, are closed, and the program ends as usual: they hold its
// end no longer than the stop's bound.
TEST_F(TrunkhostProgramTest, RequestsAcceptedBeforeAStopSignalAreAnswered)
{
  auto th = Run();
  const auto request = [](int n) {
    return HttpPostRequest(
        Body("nubra-setglobalconfiguration",
             Token(kAccess) + Member("config-str", "General|before" + std::to_string(n) + "=" + std::to_string(n))));
  };
  const std::string halfAHeader = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // The eight serving threads: a kept-alive connection, one that sends its
  // request after the stop, three that send nothing and three half a header.
  RawConnection keptAlive(th->Port(), kEndMs);
  ASSERT_TRUE(keptAlive.Send(HttpPostRequest(Body("nubra-getversion", Token(kAccess)), true)));
  ASSERT_EQ(HttpStatus(keptAlive.ReadResponse()), 200);
  RawConnection held(th->Port(), kEndMs);
  std::vector<std::unique_ptr<RawConnection>> holding;
  for (int i = 0; i < 6; ++i) {
    holding.push_back(std::make_unique<RawConnection>(th->Port(), kEndMs));
    if (i % 2 == 1) {
      ASSERT_TRUE(holding.back()->Send(halfAHeader));
    }
  }
  // Time for the serving threads to take them (were one still free, a
  // request below would only be answered sooner).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The backlog: three requests, one whose request comes after the stop and
  // two half headers.
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int n = 1; n <= 3; ++n) {
    waiting.push_back(std::make_unique<RawConnection>(th->Port(), kEndMs));
    ASSERT_TRUE(waiting.back()->Send(request(n)));
  }
  waiting.push_back(std::make_unique<RawConnection>(th->Port(), kEndMs));
  ASSERT_TRUE(waiting.back()->Connected());
  for (int i = 0; i < 2; ++i) {
    holding.push_back(std::make_unique<RawConnection>(th->Port(), kEndMs));
    ASSERT_TRUE(holding.back()->Send(halfAHeader));
  }
  const auto signalled = std::chrono::steady_clock::now();
  const auto ms = [&](std::chrono::steady_clock::time_point at) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - signalled).count()) + " ms";
  };
  ASSERT_TRUE(th->Signal(SIGTERM));
  EXPECT_EQ(keptAlive.ReadAll(), "");  // closed: the control service is stopping
  ASSERT_TRUE(held.Send(request(4)));
  ASSERT_TRUE(waiting.back()->Send(request(5)));
  const std::vector<RawConnection*> asked = {waiting[0].get(), waiting[1].get(), waiting[2].get(), &held,
                                             waiting[3].get()};
  for (size_t i = 0; i < asked.size(); ++i) {
    const std::string answer = asked[i]->ReadResponse();
    EXPECT_EQ(HttpStatus(answer), 200) << "request " << i + 1 << ": " << answer;
    EXPECT_EQ(XmlText(answer, "result"), "0") << answer;
  }
  const auto answeredAt = std::chrono::steady_clock::now();
  for (auto& connection : holding) {
    EXPECT_TRUE(connection->PeerClosed());
  }
  const auto closedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(th->WaitExit(kEndMs), 0) << "SIGTERM sent at 0 ms, the requests answered at " << ms(answeredAt)
                                     << ", the held connections closed at " << ms(closedAt)
                                     << ", the wait for the end given up at " << ms(std::chrono::steady_clock::now())
                                     << "; the log's tail:\n"
                                     << th->LogTail();
  const std::string ini = TempFolder::Read(th->Folder().File("trunkhost.ini"));
  for (int n = 1; n <= 5; ++n)
    EXPECT_NE(ini.find("before" + std::to_string(n) + "=" + std::to_string(n)), std::string::npos) << ini;
  EXPECT_NE(th->Logs().find("Trunkhost::Main ending: signal SIGTERM"), std::string::npos);
}

// A second stop signal after the one-event window ends the program at
// once, its last line naming it and, when it is another, the first: an
// interrupt (Ctrl-C), then SIGTERM a second later, while the stop the
// first began is still under way (the IVP side's pause alone is 3 s).
TEST_F(TrunkhostProgramTest, AnotherStopSignalAfterTheFirstIsNamedWithIt)
{
  auto th = Run();
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(th->Signal(SIGINT));
  std::this_thread::sleep_until(first + std::chrono::milliseconds(1000));
  ASSERT_TRUE(th->Signal(SIGTERM));
  EXPECT_EQ(th->WaitExit(kEndMs), 128 + SIGTERM) << th->LogTail();
  const std::string logs = th->Logs();
  EXPECT_NE(logs.find("Trunkhost ending at once: signal SIGTERM after SIGINT, "), std::string::npos) << th->LogTail();
  EXPECT_EQ(logs.find("Trunkhost::Main ending"), std::string::npos) << th->LogTail();
}

/// The time of a log line ("2026/12/18 08:00:00.000 ThreadID=..."), which
/// the logger writes in whole seconds of local time, in milliseconds since
/// the epoch; nothing when the line starts otherwise.
std::optional<int64_t> LogLineMs(const std::string& line)
{
  std::tm at{};
  int ms = 0;
  if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d.%d", &at.tm_year, &at.tm_mon, &at.tm_mday, &at.tm_hour, &at.tm_min,
                  &at.tm_sec, &ms) != 7)
    return std::nullopt;
  at.tm_year -= 1900;
  at.tm_mon -= 1;
  at.tm_isdst = -1;
  const time_t seconds = std::mktime(&at);
  if (seconds == time_t(-1))
    return std::nullopt;
  return int64_t(seconds) * 1000 + ms;
}

/// The first line of a text that holds piece, or empty.
std::string LineHolding(const std::string& text, const std::string& piece)
{
  const size_t at = text.find(piece);
  if (at == std::string::npos)
    return std::string();
  const size_t start = text.rfind('\n', at);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  return text.substr(from, text.find('\n', at) - from);
}

/// Whether the settings file's text holds this line whole.
bool IniHoldsLine(const std::string& ini, const std::string& line)
{
  for (size_t at = ini.find(line); at != std::string::npos; at = ini.find(line, at + 1)) {
    const size_t end = at + line.size();
    if ((at == 0 || ini[at - 1] == '\n') && (end == ini.size() || ini[end] == '\r' || ini[end] == '\n'))
      return true;
  }
  return false;
}

// SIGTERM while complete requests wait behind slow operations: twenty
// setglobalconfiguration requests, 10 ms apart, each on a connection of its
// own (eight read whole by the serving threads, which then wait for the
// operation in hand, the rest in the listen backlog), each writing two
// values into a 10 MB settings file, which takes one write of the whole file
// for each. Each request is either answered and applied, or closed without
// an answer and not applied (read from the file and logged); none is
// answered later than an operation after the stop's bound, and the program
// ends within the grace, the bound, one operation and the IVP side's pause
// after the signal. One operation is measured as the program runs: the
// longest of the warm-up request and of the gaps between answers (the
// operations run one after another).
TEST_F(TrunkhostProgramTest, RequestsQueuedBehindSlowWritesAtAStopSignalAreAnsweredOnlyWithinItsBound)
{
  // The control service's stop grace and bound after it, and the IVP
  // side's pause before it stops (the program's own values).
  constexpr int64_t kStopBoundMs = 1000 + 1000;
  constexpr int64_t kIvpPauseMs = 3000;
  // What may come on top: the signal reaching the task loop and the loop
  // stopping the service, the answer's way back, the threads' end. (The
  // log's whole seconds make its last line's time no later than the end.)
  constexpr int64_t kSlackMs = 1500;
  constexpr int kRequests = 20;
  std::string filler = "[Filler]\n";
  const std::string value(10000, 'x');
  for (int i = 0; i < 1000; ++i)
    filler += "filler" + std::to_string(i) + "=" + value + "\n";
  auto th = Run(filler);
  const auto request = [](const std::string& name) {
    return HttpPostRequest(Body("nubra-setglobalconfiguration",
                                Token(kAccess) + Member("config-str", "General|" + name + "a=1," + name + "b=2")));
  };
  using Clock = std::chrono::steady_clock;
  const auto warmUp = Clock::now();
  {
    RawConnection connection(th->Port(), kAnswerMs);
    ASSERT_TRUE(connection.Send(request("warmup")));
    const std::string answer = connection.ReadAll();
    ASSERT_EQ(XmlText(answer, "result"), "0") << answer;
  }
  const auto operationMs = [](Clock::time_point from, Clock::time_point to) {
    return int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
  };
  int64_t oneOperationMs = operationMs(warmUp, Clock::now());

  std::vector<std::unique_ptr<RawConnection>> connections;
  const auto firstSent = Clock::now();
  for (int n = 0; n < kRequests; ++n) {
    if (n > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    connections.push_back(std::make_unique<RawConnection>(th->Port(), kEndMs));
    ASSERT_TRUE(connections.back()->Send(request("queued" + std::to_string(n))));
  }
  const auto signalled = Clock::now();
  const auto signalledWall = std::chrono::system_clock::now();
  ASSERT_TRUE(th->Signal(SIGTERM));
  std::vector<std::string> answers(kRequests);
  std::vector<Clock::time_point> closedAt(kRequests);
  {
    std::vector<std::thread> readers;
    for (int n = 0; n < kRequests; ++n)
      readers.emplace_back([&, n] {
        answers[size_t(n)] = connections[size_t(n)]->ReadAll();
        closedAt[size_t(n)] = Clock::now();
      });
    for (std::thread& reader : readers)
      reader.join();
  }
  const int exitCode = th->WaitExit(kEndMs);
  const std::string logs = th->Logs();
  ASSERT_EQ(exitCode, 0) << "not ended within " << kEndMs << " ms of SIGTERM; the log's tail:\n" << th->LogTail();

  const std::string ini = TempFolder::Read(th->Folder().File("trunkhost.ini"));
  std::vector<Clock::time_point> answered;
  int closed = 0;
  std::string outcomes;  // for a failure's message
  for (int n = 0; n < kRequests; ++n) {
    const std::string name = "queued" + std::to_string(n);
    const bool appliedA = IniHoldsLine(ini, name + "a=1");
    const bool appliedB = IniHoldsLine(ini, name + "b=2");
    const std::string& answer = answers[size_t(n)];
    std::string applied = appliedA && appliedB ? "applied" : "not applied";
    if (appliedA != appliedB)
      applied = "half applied";
    outcomes += "\n  " + name + ": " + (answer.empty() ? "closed" : "HTTP " + std::to_string(HttpStatus(answer))) +
        " at " + std::to_string(operationMs(signalled, closedAt[size_t(n)])) + " ms, " + applied;
    EXPECT_EQ(appliedA, appliedB) << name;
    if (answer.empty()) {
      ++closed;
      EXPECT_FALSE(appliedA) << name << " was applied but not answered";
    } else {
      EXPECT_EQ(HttpStatus(answer), 200) << name << ": " << answer;
      EXPECT_EQ(XmlText(answer, "result"), "0") << name << ": " << answer;
      EXPECT_TRUE(appliedA) << name << " was answered but not applied";
      answered.push_back(closedAt[size_t(n)]);
    }
  }
  // One operation: the longest gap between answers, the first counted from
  // its request.
  std::sort(answered.begin(), answered.end());
  Clock::time_point previous = firstSent;
  for (const Clock::time_point& at : answered) {
    oneOperationMs = std::max(oneOperationMs, operationMs(previous, at));
    previous = at;
  }
  const std::string measures = "SIGTERM at 0 ms, one operation " + std::to_string(oneOperationMs) +
      " ms; the requests:" + outcomes + "\nthe log's tail:\n" + th->LogTail();
  const int64_t lastAnswerBoundMs = kStopBoundMs + oneOperationMs + kSlackMs;
  for (const Clock::time_point& at : answered)
    EXPECT_LE(operationMs(signalled, at), lastAnswerBoundMs)
        << "an answer came after the operation that ran at the stop's bound; " << measures;
  int closedLines = 0;
  const std::string closedLine = "reached after the stop's bound: closed without an answer, nothing done";
  for (size_t at = logs.find(closedLine); at != std::string::npos; at = logs.find(closedLine, at + 1))
    ++closedLines;
  EXPECT_EQ(closedLines, closed) << measures;
  // The program's last line, against the signal, in the log's own time.
  const std::string last = LineHolding(logs, "Trunkhost::Main ending: signal SIGTERM");
  const std::optional<int64_t> endedMs = LogLineMs(last);
  ASSERT_TRUE(endedMs.has_value()) << "no last line with its time; " << measures;
  const int64_t signalledMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(signalledWall.time_since_epoch()).count();
  EXPECT_LE(*endedMs - signalledMs, kStopBoundMs + oneOperationMs + kIvpPauseMs + kSlackMs)
      << "the last line (" << last << ") came later than the bound, one operation and the IVP side's pause; "
      << measures;
}

TEST_F(TrunkhostProgramTest, KillSelfDropsTheConnectionAndExitsZero)
{
  auto th = Run();
  const std::string answer = th->Ask("nubra-killself", Token(kAccess));
  EXPECT_NE(HttpStatus(answer), 500) << answer;
  EXPECT_EQ(th->WaitExit(kExitMs), 0);
}

// Three connections that send nothing and one kept open after its answer
// delay no other request: the panel's status poll is answered at once,
// while the three are still open (a poll that waited for them would be
// answered only once the receive time-out had closed them).
TEST_F(TrunkhostProgramTest, IdleAndKeptAliveConnectionsHoldNoOtherRequest)
{
  auto th = Run();
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 3; ++i)
    open.push_back(std::make_unique<RawConnection>(th->Port(), kAnswerMs));
  open.push_back(std::make_unique<RawConnection>(th->Port(), kAnswerMs));
  ASSERT_TRUE(open.back()->Send(HttpPostRequest(Body("nubra-getversion", Token(kAccess)), true)));
  ASSERT_EQ(HttpStatus(open.back()->ReadResponse()), 200);

  RawConnection poll(th->Port(), kAnswerMs);
  ASSERT_TRUE(poll.Send(HttpPostRequest(Body("nubra-getstatus", Token(kAccess)))));
  const std::string status = poll.ReadResponse();
  EXPECT_EQ(HttpStatus(status), 200) << status;
  EXPECT_NE(XmlText(status, "status"), "(absent)") << status;
  for (size_t i = 0; i < open.size(); ++i)
    EXPECT_FALSE(ClosedOrAnswered(open[i]->Fd())) << "connection " << i + 1 << " was closed before the poll's answer";
}

// Requests the service cannot take are answered (a client fault at once
// where the request is no envelope or ends inside it; a fault or a close
// where it breaks a limit), and the next request is served.
TEST_F(TrunkhostProgramTest, BadRequestsAreAnsweredAndServingGoesOn)
{
  auto th = Run();
  const std::string envelope = Body("nubra-getversion", Token(kAccess));
  const struct {
    const char* what;
    std::string body;
  } prompt[] = {
      {"not XML", "hello world"},
      {"an element that is no envelope", "<a/>"},
      {"a truncated envelope", envelope.substr(0, envelope.find("<accessToken>"))},
  };
  for (const auto& c : prompt) {
    const IdleWitness witness(th->Port());
    RawConnection connection(th->Port(), kAnswerMs);
    ASSERT_TRUE(connection.Send(HttpPostRequest(c.body, true))) << c.what;
    const std::string answer = connection.ReadResponse();
    EXPECT_TRUE(witness.StillOpen()) << c.what << ": answered only after the receive time-out";
    EXPECT_EQ(HttpStatus(answer), 500) << c.what << "\n" << answer;
    EXPECT_EQ(XmlText(answer, "faultcode"), "SOAP-ENV:Client") << c.what << "\n" << answer;
    EXPECT_TRUE(connection.PeerClosed()) << c.what;
  }
  // A first line the runtime would read as an answer (a status, or a
  // number for its target), claiming a huge body or none: refused when its
  // header ends, with nothing of the claim allocated.
  for (const char* head : {"POSx 527\r\nContent-Length: 130533333333333333\r\n\r\n",
                           "HTTP/1.1 527 X\r\nContent-Length: 130533333333333333\r\n\r\n", "POST 404 HTTP/1.1\r\n\r\n",
                           "POST 200 HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n"}) {
    const IdleWitness witness(th->Port());
    RawConnection connection(th->Port(), kAnswerMs);
    ASSERT_TRUE(connection.Send(head)) << head;
    const std::string answer = connection.ReadResponse();
    EXPECT_TRUE(witness.StillOpen()) << head << ": answered only after the receive time-out";
    EXPECT_EQ(HttpStatus(answer), 400) << head << "\n" << answer;
    EXPECT_EQ(XmlText(answer, "faultcode"), "SOAP-ENV:Client") << head << "\n" << answer;
    EXPECT_TRUE(connection.PeerClosed()) << head;
  }
  std::string deep;
  for (int i = 0; i < 200; ++i)
    deep += "<a>";
  const std::string fiveMiB =
      Body("nubra-getglobalconfiguration", Token(kAccess) + Member("key", std::string(5u << 20, 'k')));
  const std::string chunks =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + testsupport::HttpChunks(fiveMiB);
  const struct {
    const char* what;
    std::string request;
    int status;  // 0: any refusal, or none
  } limits[] = {
      {"a 10 MiB body",
       HttpPostRequest(
           Body("nubra-getglobalconfiguration", Token(kAccess) + Member("key", std::string(10u << 20, 'k')))),
       413},
      {"a 5 MiB body in chunks", chunks, 413},
      {"deep nesting", HttpPostRequest(Body("nubra-getversion", Token(kAccess) + deep)), 0},
  };
  for (const auto& c : limits) {
    RawConnection connection(th->Port(), 30000);
    connection.Send(c.request);  // may fail part-way once the request is refused
    const std::string answer = connection.ReadAll();
    if (c.status != 0) {
      EXPECT_EQ(HttpStatus(answer), c.status) << c.what << "\n" << answer.substr(0, 300);
    } else {
      EXPECT_TRUE(answer.empty() || HttpStatus(answer) >= 400) << c.what << "\n" << answer.substr(0, 300);
    }
  }
  EXPECT_EQ(HttpStatus(th->Ask("nubra-getstatus", Token(kAccess))), 200);
}

// Many clients at once: every status sequence number is given once, as the
// operations still run one at a time.
TEST_F(TrunkhostProgramTest, ConcurrentClientsGetEachSequenceNumberOnce)
{
  auto th = Run();
  constexpr int kClients = 8;
  constexpr int kRequests = 10;
  TsaMutex lock;
  std::vector<int> numbers;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int r = 0; r < kRequests; ++r) {
        const std::string answer = th->Ask("nubra-getstatuswithsequence", Token(kAccess));
        TsaLockGuard hold(lock);
        numbers.push_back(std::atoi(XmlText(answer, "sequence-nbr").c_str()));
      }
    });
  }
  for (std::thread& client : clients)
    client.join();
  std::sort(numbers.begin(), numbers.end());
  std::vector<int> expected(kClients * kRequests);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(numbers, expected);
}

// A flood of connections is served by the service's fixed set of threads:
// the program runs no more threads while it lasts, and answers every one.
TEST_F(TrunkhostProgramTest, AFloodOfConnectionsStaysWithinTheThreadBound)
{
  auto th = Run();
  const int before = testsupport::ThreadCount(th->Pid());
  ASSERT_GT(before, 0);
  std::atomic<bool> flooding{true};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (flooding.load()) {
      most = std::max(most.load(), testsupport::ThreadCount(th->Pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const std::vector<std::string> answers =
      testsupport::HttpFlood(th->Port(), 200, HttpPostRequest(Body("nubra-getversion", Token(kAccess))), 120000);
  flooding = false;
  sampler.join();
  EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](const std::string& a) { return HttpStatus(a) == 200; }),
            200);
  EXPECT_LE(most.load(), before);
}

TEST_F(TrunkhostProgramTest, FileTransferIsRefusedUnlessTurnedOn)
{
  const std::string list = Body("nubra-getAvailableSoftware", "<mySoftwareVersion>1</mySoftwareVersion>");
  const std::string current = Body("nubra-getSoftwareFile", "<name>current.mvb</name>");
  {
    auto th = Run();
    EXPECT_EQ(XmlText(HttpExchange(th->Port(), list), "faultstring"), "File transfer disabled");
    EXPECT_EQ(XmlText(HttpExchange(th->Port(), current), "faultstring"), "File transfer disabled");
    EXPECT_FALSE(TempFolder::Exists(th->Folder().File("software")));
  }
  auto th = Run("[Control]\nnubraFileTransfer=1\n[Settings]\ncurrentFilename=../trunkhost.ini\ncurrentFilesize=10\n");
  EXPECT_EQ(HttpStatus(HttpExchange(th->Port(), list)), 200);
  const std::string refused = HttpExchange(th->Port(), current);
  EXPECT_EQ(HttpStatus(refused), 500) << refused;
  EXPECT_EQ(refused.find("nubraListenPort"), std::string::npos) << "the settings file is never served";
}

TEST_F(TrunkhostProgramTest, NothingAnswersOnOtherAddresses)
{
  std::string other;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* entry = list; entry != nullptr && other.empty(); entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
        continue;
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if ((ntohl(address->sin_addr.s_addr) >> 24) == 127)
        continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
      other = text;
    }
    ::freeifaddrs(list);
  }
  if (other.empty())
    GTEST_SKIP() << "this machine has no IPv4 address outside loopback";
  auto th = Run();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(th->Port()));
  ::inet_pton(AF_INET, other.c_str(), &address.sin_addr);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << other;
  ::close(fd);
}

TEST_F(TrunkhostProgramTest, AnUnboundAddressIsLoggedAndInactivityEndsTheProgram)
{
  TrunkhostChild th("[Control]\nnubraListenAddress=192.0.2.1\n", {"-k", "1"});
  ASSERT_TRUE(th.Start());
  EXPECT_EQ(th.WaitExit(kExitMs), 0);
  EXPECT_NE(th.Logs().find("192.0.2.1"), std::string::npos);
}

TEST_F(TrunkhostProgramTest, ThePanelsClientDrivesTheTrunkHost)
{
  auto th = Run();
  CNubraC client(th->Url().c_str(), nullptr);
  std::string access = kAccess;
  std::string connect = kConnect;
  m_versionresponse version{};
  ASSERT_EQ(client.GetVersion(access.data(), &version), 0);
  EXPECT_STREQ(version.versionName, "2.7.1.1_win32");
  m_statusresponse status{};
  ASSERT_EQ(client.GetStatus(access.data(), &status), 0);
  EXPECT_EQ(status.interfaceNbr, 2);
  std::string user = "panel";
  std::string password = "pw";
  std::string host = "127.0.0.1";
  std::string options = "connectionType=user;extraData=panel";
  m_createconnectionresponse created{};
  ASSERT_EQ(client.CreateConnection(connect.data(), user.data(), password.data(), host.data(), 1, host.data(), 1,
                                    options.data(), &created),
            0);
  EXPECT_GT(created.conId, 0);
}

}  // namespace
