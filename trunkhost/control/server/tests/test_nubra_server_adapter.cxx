// The trunk host's interface-control server on 127.0.0.1, driven by real
// HTTP requests with hand-written envelopes, answering through a recording
// command interface: what each operation calls, and what it answers.
#include <trunkhost/control/server/nubraServer.h>

#include <trunkhost/trunkhostConfig.h>

#include <ptlib/config.h>

#include <testsupport/recordingCommandIF.h>
#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using testsupport::HttpExchange;
using testsupport::HttpStatus;
using testsupport::RecordingCommandIF;
using testsupport::XmlText;

namespace {

// Two different tokens, so that a test can present each where the other belongs and see it
// refused.
const char* const kAccess = "access-token-A1";
const char* const kConnect = "connect-token-C2";

std::string Token(const char* token)
{
  return std::string("<accessToken>") + token + "</accessToken>";
}

// The value is not escaped, so a caller writes it as XML text. That is how "&#10;" arrives as a
// character reference and how a test can send raw control characters or broken nesting.
std::string Member(const std::string& name, const std::string& value)
{
  return "<" + name + ">" + value + "</" + name + ">";
}

// The number members a request must carry, per operation: a test names the
// ones it cares about, the rest are sent as 0.
const std::map<std::string, std::vector<std::string>> kNumbers = {
    {"nubra-getinterfaceinformation", {"transactNbr", "interfaceIndex"}},
    {"nubra-createconnection", {"loginServerPort", "mediaServerPort"}},
    {"nubra-createconnection-no-auth", {"userId", "mediaServerPort"}},
    {"nubra-updatechannel", {"transactNbr", "conId", "interfaceIndex", "bAttach", "portIndex", "direction", "volume"}},
    {"nubra-destroyconnection", {"conId"}},
    {"nubra-getconnectionstatus", {"conId"}},
    {"nubra-updateconference", {"conId", "conferenceId", "permissions"}},
    {"nubra-identifyport", {"transactNbr", "interfaceIndex", "portIndex", "direction", "option"}},
    {"nubra-getconferencestatus", {"conId", "conferenceId"}},
    {"nubra-getstatistics", {"conId"}},
    {"nubra-getlastaudiodeviceselection", {"transactNbr"}},
    {"nubra-setconfiguration",
     {"master-id", "encryption-mode", "frame-duration-in-ms", "min-jitter-in-ms", "expected-jitter-in-ms",
      "max-jitter-buffer-size-in-ms", "jitter-buffer-reduce-waiting-period", "jitter-buffer-delete-on-reduce-enable",
      "codec-family", "sampling-rate-in-hz", "redundancy-level", "silence-suppression-enable",
      "auto-gain-control-enable", "noise-filtering-enable", "echo-cancellation-enable"}},
    {"nubra-setaudiogains", {"conId", "input-gain-in-db", "output-gain-in-db"}},
    {"nubra-command", {"command"}},
};

std::string WithNumbers(const std::string& op, std::string members)
{
  // Looks for the opening tag as plain text and appends what is not there. With direction given as
  // 3, a nubra-updatechannel request gets its six other numbers as 0. An operation outside the
  // table is sent unchanged.
  auto it = kNumbers.find(op);
  if (it != kNumbers.end())
    for (const std::string& name : it->second)
      if (members.find("<" + name + ">") == std::string::npos)
        members += Member(name, "0");
  return members;
}

// Every text of the elements with this name, in order.
std::vector<std::string> AllTexts(const std::string& response, const std::string& element)
{
  std::vector<std::string> texts;
  const std::string open = "<" + element + ">";
  // Resuming one character after the last match finds the next element. The text ends at the
  // following "<", so this suits elements that hold plain text and no children.
  for (size_t at = response.find(open); at != std::string::npos; at = response.find(open, at + 1)) {
    const size_t start = at + open.size();
    texts.push_back(response.substr(start, response.find('<', start) - start));
  }
  return texts;
}

// Each test gets a server of its own, reached through a real socket, and a command interface whose
// answers are scripted and whose calls are recorded. Tests script with Edit, ask over HTTP, then
// compare the answer and the recorded calls.
class NubraServerAdapterTest : public testing::Test {
 protected:
  void SetUp() override
  {
    SoapServerSettings settings;
    settings.acceptTimeoutMs = 200;
    server = std::make_unique<NUBRAServer>(&commands, settings);
    server->SetAccessToken(kAccess);
    server->SetConnectionAccessToken(kConnect);
    // Port 0 lets the system pick a free port, so runs do not collide; GetPort tells which one it
    // was. The null key file gives plain HTTP. A failed assertion here keeps the test body from
    // running.
    ASSERT_NE(server->Start("127.0.0.1", 0, nullptr, nullptr), 0);
    port = server->GetPort();
  }

  // One request with the access token (the connection token for
  // CreateConnection).
  std::string Ask(const std::string& op, const std::string& members = "")
  {
    const char* token = op == "nubra-createconnection" ? kConnect : kAccess;
    return AskWith(op, Token(token) + members);
  }
  std::string AskWith(const std::string& op, const std::string& members)
  {
    // Tokens are sent as the caller wrote them, so a test can leave one out or use a wrong one.
    // Missing numbers are still filled in, which keeps a refusal from being caused by an
    // incomplete request.
    const std::string all = WithNumbers(op, members);
    return HttpExchange(port, testsupport::SoapEnvelope("urn:nubra", "<ns:" + op + ">" + all + "</ns:" + op + ">"));
  }
  std::string Create(const std::string& options, bool withOptions = true)
  {
    // Leaving the option element out and sending it empty are different requests, hence the flag
    // beside the text.
    return Ask("nubra-createconnection",
               Member("loginName", "alice") + Member("loginPassword", "pw") + Member("loginServerAddress", "login") +
                   Member("loginServerPort", "8443") + Member("mediaServerAddress", "media") +
                   Member("mediaServerPort", "6000") + (withOptions ? Member("opt-info-str", options) : ""));
  }

  // Declared before the server and so destroyed after it: the server's destructor ends the serving
  // thread, which may still be calling the recorder.
  RecordingCommandIF commands;
  std::unique_ptr<NUBRAServer> server;
  int port = 0;
};

TEST_F(NubraServerAdapterTest, TokensDecideWhatRuns)
{
  // The members are complete, so the token is the one thing that differs between an accepted and a
  // refused row of the same operation.
  const std::string create = Member("loginName", "a") + Member("loginServerPort", "1") + Member("mediaServerPort", "2");
  const std::string noAuth = Member("userName", "u") + Member("userId", "5") + Member("mediaServerPort", "2");
  // The refused tokens are near misses: another last character, one character short, another case
  // of the first letter, and an empty one. Each token is also tried on the operation that wants
  // the other.
  const struct {
    const char* op;
    std::string members;
    bool answered;
  } cases[] = {
      {"nubra-createconnection", Token(kConnect) + create, true},
      {"nubra-createconnection", Token(kAccess) + create, false},
      {"nubra-createconnection", Token("connect-token-C3") + create, false},
      {"nubra-createconnection", create, false},
      {"nubra-createconnection-no-auth", Token(kAccess) + noAuth, true},
      {"nubra-createconnection-no-auth", Token(kConnect) + noAuth, false},
      {"nubra-getversion", Token(kAccess), true},
      {"nubra-getversion", Token(kConnect), false},
      {"nubra-getversion", Token("access-token-A"), false},
      {"nubra-killself", Token("Access-token-A1"), false},
      {"nubra-stoptrunkhost", Token(""), false},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so that an empty list shows that this request alone reached nothing.
    commands.ForgetCalls();
    const std::string answer = AskWith(c.op, c.members);
    if (c.answered) {
      EXPECT_EQ(HttpStatus(answer), 200) << c.op << "\n" << answer;
      EXPECT_FALSE(commands.Calls().empty()) << c.op;
    } else {
      EXPECT_EQ(HttpStatus(answer), 500) << c.op << "\n" << answer;
      // A refused token gives the same fault text whichever operation it was sent to.
      EXPECT_EQ(XmlText(answer, "faultstring"), "-1") << c.op;
      EXPECT_TRUE(commands.Calls().empty()) << c.op << ": nothing is called";
    }
  }
}

TEST_F(NubraServerAdapterTest, EveryOperationAnswersWithoutAFault)
{
  // Gives connection 1 the status 4, which both connection status rows look for.
  commands.Edit([](RecordingCommandIF::Script& s) { s.status = {{1, 4}}; });
  // The rows share one server and run in order: nubra-createconnection gets id 1, the one without
  // log-in id 2, and later rows refer to connection 1. The stop row stands in the middle, as the
  // recorder only notes the request and the server goes on answering.
  const struct {
    const char* op;
    std::string members;
    const char* element;
    const char* text;
  } cases[] = {
      {"nubra-getversion", "", "versionName", "2.7.1.1_win32"},
      {"nubra-getstatus", "", "interfaceNbr", "2"},
      {"nubra-getstatuswithsequence", "", "sequence-nbr", "1"},
      {"nubra-getinterfaceinformation", Member("transactNbr", "1") + Member("interfaceIndex", "0"), "bIsValid", "0"},
      {"nubra-createconnection", Member("loginName", "a"), "conId", "1"},
      {"nubra-createconnection-no-auth", Member("userName", "u"), "conId", "2"},
      {"nubra-updatechannel", Member("direction", "3"), "response", "0"},
      {"nubra-destroyconnection", Member("conId", "1"), "result", "0"},
      {"nubra-destroyallconnections", "", "result", "0"},
      {"nubra-getconnectionstatus", Member("conId", "1"), "nConnectionStatus", "4"},
      {"nubra-getallconnectionstatus", "", "nConnectionStatus", "4"},
      {"nubra-updateconference", Member("conId", "1") + Member("conferenceId", "9"), "response", "0"},
      {"nubra-identifyport", Member("portIndex", "3"), "responsestatus", "0"},
      {"nubra-getconferencestatus", Member("conId", "1"), "confstatus", "0"},
      {"nubra-stoptrunkhost", "", "result", "0"},
      {"nubra-getstatistics", Member("conId", "1"), "inactive-count", "0"},
      {"nubra-getlastaudiodeviceselection", "", "isTransactionValid", "1"},
      {"nubra-setconfiguration", Member("codec-family", "64"), "result", "0"},
      {"nubra-setaudiogains", Member("conId", "1"), "result", "0"},
      {"nubra-setglobalconfiguration", Member("config-str", "Audio|codec=64"), "result", "0"},
      {"nubra-getglobalconfiguration", Member("key", "Audio:codec"), "result-value", ""},
      {"nubra-getallconnections", "", "list-of-connections", "1"},
      {"nubra-command", Member("command", "5"), "result", "0"},
  };
  for (const auto& c : cases) {
    const std::string answer = Ask(c.op, c.members);
    EXPECT_EQ(HttpStatus(answer), 200) << c.op << "\n" << answer;
    // One element per operation is compared here; the other tests look at the members in detail.
    EXPECT_EQ(XmlText(answer, c.element), c.text) << c.op << "\n" << answer;
  }
}

TEST_F(NubraServerAdapterTest, VersionIsCopiedAndItsTextReleased)
{
  const std::string answer = Ask("nubra-getversion");
  // Read from the answer after the operation has freed the text it was given, so the answer must
  // hold a copy.
  EXPECT_EQ(XmlText(answer, "versionName"), "2.7.1.1_win32");
  EXPECT_EQ(XmlText(answer, "majorVersion"), "2");
  EXPECT_EQ(XmlText(answer, "minorVersion"), "7");
  EXPECT_EQ(XmlText(answer, "buildType"), "1");
  EXPECT_EQ(XmlText(answer, "buildNumber"), "1");
}

TEST_F(NubraServerAdapterTest, DeviceListStatus)
{
  // The first columns are scripted, the last three expected. In the stale row number 7 is counted
  // but 8 is valid, so the answer is status 1, transaction 0 and still 2 interfaces. In the
  // refused row the count is -1, so validity is not asked and 7 is answered with 0 interfaces.
  const struct {
    const char* what;
    bool error, changed;
    int transaction, devices, validTransaction;
    int status, answeredTransaction, interfaces;
  } cases[] = {
      {"changed", false, true, 7, 2, 7, 1, 7, 2},
      {"unchanged", false, false, 7, 2, 7, 0, 7, 2},
      {"error", true, true, 7, 2, 7, -1, 7, 2},
      {"stale number the count accepts", false, false, 7, 2, 8, 1, 0, 2},
      {"count refused", false, false, 7, -1, 8, 0, 7, 0},
      {"no devices", false, true, 3, 0, 3, 1, 3, 0},
  };
  for (const auto& c : cases) {
    // Only these three values change from row to row; the rest of the script keeps its defaults.
    commands.Edit([&](RecordingCommandIF::Script& s) {
      s.deviceStatus = TrunkhostAudioDeviceConfigStatus(c.error, c.changed, c.transaction);
      s.numberOfDevices = c.devices;
      s.validTransaction = c.validTransaction;
    });
    // Both operations read the status through the same helper, so one row of expectations serves
    // the two of them.
    for (const char* op : {"nubra-getstatus", "nubra-getstatuswithsequence"}) {
      const std::string answer = Ask(op);
      EXPECT_EQ(XmlText(answer, "status"), std::to_string(c.status)) << c.what << " " << op;
      EXPECT_EQ(XmlText(answer, "newInterface"), std::to_string(c.status)) << c.what << " " << op;
      EXPECT_EQ(XmlText(answer, "transaction-nbr"), std::to_string(c.answeredTransaction)) << c.what << " " << op;
      EXPECT_EQ(XmlText(answer, "interfaceNbr"), std::to_string(c.interfaces)) << c.what << " " << op;
    }
  }
}

TEST_F(NubraServerAdapterTest, AStaleTransactionNumberIsLogged)
{
  // Number 7 is reported while 8 is valid, so the answered number drops to 0, which is what
  // triggers the log line.
  commands.Edit([](RecordingCommandIF::Script& s) {
    s.deviceStatus = TrunkhostAudioDeviceConfigStatus(false, true, 7);
    s.validTransaction = 8;
  });
  testsupport::LogCapture log;
  Ask("nubra-getstatus");
  Ask("nubra-getstatuswithsequence");
  // Log lines are handed over before they arrive in the capture, so counting without this wait
  // could miss them.
  ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  // The line names the reported number 7, not the answered 0. The bracket after the operation's
  // name keeps this count from including the line of the longer name.
  EXPECT_EQ(log.Count("GetStatus(): Failed to retrieve valid Transaction ID(7), errorOccurred(0), statusChanged(1)"), 1)
      << log.Text();
  EXPECT_EQ(log.Count("GetStatusWithSequence(): Failed to retrieve valid Transaction ID(7), errorOccurred(0), "
                      "statusChanged(1)"),
            1);
}

TEST_F(NubraServerAdapterTest, StatusSequenceCountsOnlyItsOwnOperation)
{
  std::vector<std::string> sequence;
  for (int i = 0; i < 3; ++i) {
    // A plain status request goes before each numbered one; if it moved the counter, the sequence
    // would read 1, 3, 5 or 2, 4, 6.
    Ask("nubra-getstatus");
    sequence.push_back(XmlText(Ask("nubra-getstatuswithsequence"), "sequence-nbr"));
  }
  EXPECT_EQ(sequence, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(NubraServerAdapterTest, InterfaceInformation)
{
  // Device 1 is complete and device 5 has outputs alone; both count. Device 2 has no label, 3 an
  // empty one and 4 no channels, so each of these fails one condition of the validity test. Index
  // 0 is left unscripted.
  commands.Edit([](RecordingCommandIF::Script& s) {
    s.validTransaction = 4;
    s.devices[1] = {1, "File", "File", 8, 2};
    s.devices[2] = {2, "ALSA", nullptr, 2, 2};
    s.devices[3] = {3, "ALSA", "", 2, 2};
    s.devices[4] = {4, "ALSA", "dev", 0, 0};
    s.devices[5] = {5, "ALSA", "out", 0, 2};
  });
  // Rows with transaction 4 and a bad device answer "1" and "0": the number is good, the device is
  // not. With 9 both are "0". XmlText gives "(absent)" for an element the answer does not hold.
  const struct {
    int transaction, index;
    const char* transactionValid;
    const char* valid;
    const char* api;
    const char* inputs;
    const char* outputs;
  } cases[] = {
      {4, 1, "1", "1", "File", "8", "2"},     {4, 5, "1", "1", "ALSA", "0", "2"},
      {4, 0, "1", "0", "(absent)", "0", "0"}, {9, 0, "0", "0", "(absent)", "0", "0"},
      {4, 2, "1", "0", "(absent)", "0", "0"}, {4, 3, "1", "0", "(absent)", "0", "0"},
      {4, 4, "1", "0", "(absent)", "0", "0"},
  };
  for (const auto& c : cases) {
    const std::string answer =
        Ask("nubra-getinterfaceinformation",
            Member("transactNbr", std::to_string(c.transaction)) + Member("interfaceIndex", std::to_string(c.index)));
    const std::string what = std::to_string(c.transaction) + "/" + std::to_string(c.index);
    EXPECT_EQ(XmlText(answer, "isTransactionValid"), c.transactionValid) << what;
    EXPECT_EQ(XmlText(answer, "bIsValid"), c.valid) << what;
    EXPECT_EQ(XmlText(answer, "hostApiName"), c.api) << what;
    EXPECT_EQ(XmlText(answer, "inputNbr"), c.inputs) << what;
    EXPECT_EQ(XmlText(answer, "outputNbr"), c.outputs) << what;
  }
  // The helper texts of this system are empty, so the option text is too.
  EXPECT_EQ(XmlText(Ask("nubra-getinterfaceinformation", Member("transactNbr", "4") + Member("interfaceIndex", "1")),
                    "opt-info-str"),
            "");
}

TEST_F(NubraServerAdapterTest, ConnectionOptionsChooseTypeAndExtraData)
{
  // The rows fix the parsing rules: order does not matter, the last of two equal keys wins, empty
  // pieces are dropped, and keys and types are compared with case. In the seventh row the earlier
  // extraData value holds an equals sign and is then replaced by "z".
  const struct {
    const char* options;  // null: no option element
    int type;
    const char* data;
  } cases[] = {
      {"extraData=abc;connectionType=user", 1, "abc"},
      {"connectionType=USER", 2, ""},
      {nullptr, 2, ""},
      {"connectionType=channel", 2, ""},
      {"connectionType=user;connectionType=channel", 2, ""},
      {"connectionType=channel;connectionType=user", 1, ""},
      {";;extraData=x=y;;extraData=z", 2, "z"},
      {"extraData;connectionType", 2, ""},
      {"connectiontype=user;ExtraData=q;=user", 2, ""},
      {"extraData=;connectionType=user", 1, ""},
  };
  // The recorder gives out a new id for each request, so the expected id is the row's number. A
  // new id is also what makes the server store the data.
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    commands.ForgetCalls();
    const std::string answer = Create(c.options != nullptr ? c.options : "", c.options != nullptr);
    EXPECT_EQ(XmlText(answer, "conId"), std::to_string(id)) << answer;
    const std::string wanted = "CreateConnection(alice,pw,login,8443,media,6000," + std::to_string(c.type) + ")";
    EXPECT_EQ(commands.CallsOf("CreateConnection"), std::vector<std::string>{wanted})
        << (c.options != nullptr ? c.options : "(none)");
    // Where the options name no data an empty text is stored; a connection whose data was not set
    // at all would read "(none)".
    EXPECT_EQ(commands.DataOf(id), c.data) << (c.options != nullptr ? c.options : "(none)");
  }
}

TEST_F(NubraServerAdapterTest, DuplicateConnectionKeepsItsData)
{
  EXPECT_EQ(XmlText(Create("extraData=first"), "conId"), "1");
  // From here the recorder returns the id it gave before, as the command interface does for a
  // duplicate request.
  commands.Edit([](RecordingCommandIF::Script& s) { s.reuseConnectionId = true; });
  EXPECT_EQ(XmlText(Create("extraData=second"), "conId"), "1");
  // The count shows that the second request did not store its data at all, not merely that the
  // first text survived.
  EXPECT_EQ(commands.CallsOf("SetConnectionData").size(), 1u);
  EXPECT_EQ(commands.DataOf(1), "first");

  // An id made without log-in counts as returned too.
  commands.Edit([](RecordingCommandIF::Script& s) { s.reuseConnectionId = false; });
  // The largest 32-bit user id shows that the number is carried unsigned; read as a signed value
  // it would arrive as -1.
  const std::string noAuth =
      Ask("nubra-createconnection-no-auth",
          Member("userName", "u") + Member("userId", "4294967295") + Member("mediaServerAddress", "m") +
              Member("mediaServerPort", "7") + Member("opt-info-str", "extraData=ignored"));
  EXPECT_EQ(XmlText(noAuth, "conId"), "2");
  EXPECT_EQ(commands.CallsOf("CreateConnectionNoAuth"),
            std::vector<std::string>{"CreateConnectionNoAuth(u,4294967295,m,7)"});
  EXPECT_EQ(commands.DataOf(2), "(none)") << "the option text is not read";
  // Id 2 was given without log-in, which raised the highest id seen to 2. The request below gets 2
  // again, so its data must not be stored.
  commands.Edit([](RecordingCommandIF::Script& s) { s.reuseConnectionId = true; });
  Create("extraData=late");
  EXPECT_EQ(commands.DataOf(2), "(none)");
}

TEST_F(NubraServerAdapterTest, PortsOutOfRangeAreNotWrapped)
{
  // One past the upper end and one below the lower end; a cast would have made 65535 of the -1.
  Ask("nubra-createconnection",
      Member("loginName", "a") + Member("loginServerPort", "65536") + Member("mediaServerPort", "-1"));
  // Both ports arrive as 0 and the texts the request left out as null. The final 2 is the channel
  // type chosen when no options are sent.
  EXPECT_EQ(commands.CallsOf("CreateConnection"),
            std::vector<std::string>{"CreateConnection(a,(null),(null),0,(null),0,2)"});
}

TEST_F(NubraServerAdapterTest, UpdateChannelDirections)
{
  commands.Edit([](RecordingCommandIF::Script& s) { s.validTransaction = 5; });
  // The recorded call reads transaction, connection, interface, port, route. Route 1 appears for
  // direction 2 alone; 7 and -4 fall back to 0. Directions 0 and 3 end with "0" for the
  // transaction although 5 is valid. In the row with -4 the command interface refuses, so the
  // transaction is valid and the response 0.
  const struct {
    int direction, attach, transaction;
    bool routeResult;
    const char* call;  // null: none
    const char* transactionValid;
    const char* response;
  } cases[] = {
      {0, 1, 5, true, nullptr, "0", "0"},
      {3, 1, 5, true, nullptr, "0", "0"},
      {1, 1, 5, true, "Attach(5,9,1,2,0)", "1", "1"},
      {2, 1, 5, true, "Attach(5,9,1,2,1)", "1", "1"},
      {2, 0, 5, true, "Detach(5,9,1,2,1)", "1", "1"},
      {7, 1, 5, true, "Attach(5,9,1,2,0)", "1", "1"},
      {-4, 0, 5, false, "Detach(5,9,1,2,0)", "1", "0"},
      {1, 1, 6, true, nullptr, "0", "0"},
  };
  for (const auto& c : cases) {
    commands.Edit([&](RecordingCommandIF::Script& s) { s.routeResult = c.routeResult; });
    commands.ForgetCalls();
    const std::string answer =
        Ask("nubra-updatechannel",
            Member("transactNbr", std::to_string(c.transaction)) + Member("conId", "9") +
                Member("interfaceIndex", "1") + Member("bAttach", std::to_string(c.attach)) + Member("portIndex", "2") +
                Member("direction", std::to_string(c.direction)) + Member("volume", "50"));
    const std::string what = "direction " + std::to_string(c.direction);
    // Attach and detach calls go into one list, so a call of the wrong kind shows up as a
    // difference instead of passing unseen.
    std::vector<std::string> routes = commands.CallsOf("Attach");
    for (const std::string& call : commands.CallsOf("Detach"))
      routes.push_back(call);
    EXPECT_EQ(routes, c.call != nullptr ? std::vector<std::string>{c.call} : std::vector<std::string>{}) << what;
    EXPECT_EQ(XmlText(answer, "isTransactionValid"), c.transactionValid) << what;
    EXPECT_EQ(XmlText(answer, "response"), c.response) << what;
  }
}

TEST_F(NubraServerAdapterTest, ConnectionStatusWalksTheRoutes)
{
  using Route = RecordingCommandIF::Route;
  // A route is written as device, port and playback flag. Connection 1 has an input on device 1,
  // an output, and then an input on device 2, so the last input has to win over the first.
  commands.Edit([](RecordingCommandIF::Script& s) {
    s.status = {{1, 6}, {2, 3}, {3, 20}};
    s.routes[1] = {Route{1, 0, false}, Route{1, 3, true}, Route{2, 5, false}};
    s.routes[2] = {};
    s.data[1] = "abc";
    s.lastActionError[1] = "err";
    s.lastActionError[3] = "late";
  });
  // Connection 1 expects 2 inputs with device 2 and port 5, and 1 output with device 1 and port 3.
  // Without routes the counts are 0 and the devices and ports -1, which cannot be mistaken for
  // index 0. Connection 99 is not in the script.
  const struct {
    int id;
    const char* status;
    const char* inputs;
    const char* inputDevice;
    const char* inputPort;
    const char* outputs;
    const char* outputDevice;
    const char* outputPort;
    const char* options;
  } cases[] = {
      {1, "6", "2", "2", "5", "1", "1", "3", "extraData=abc;lastActionError=err"},
      {2, "3", "0", "-1", "-1", "0", "-1", "-1", "(absent)"},
      {3, "20", "0", "-1", "-1", "0", "-1", "-1", "lastActionError=late"},
      {99, "13", "0", "-1", "-1", "0", "-1", "-1", "(absent)"},
  };
  for (const auto& c : cases) {
    const std::string answer = Ask("nubra-getconnectionstatus", Member("conId", std::to_string(c.id)));
    const std::string what = "connection " + std::to_string(c.id);
    EXPECT_EQ(XmlText(answer, "nConnectionStatus"), c.status) << what;
    EXPECT_EQ(XmlText(answer, "nbrOfInputConnected"), c.inputs) << what;
    EXPECT_EQ(XmlText(answer, "inputDeviceId"), c.inputDevice) << what;
    EXPECT_EQ(XmlText(answer, "inputPort"), c.inputPort) << what;
    EXPECT_EQ(XmlText(answer, "nbrOfOutputConnected"), c.outputs) << what;
    EXPECT_EQ(XmlText(answer, "outputDeviceId"), c.outputDevice) << what;
    EXPECT_EQ(XmlText(answer, "outputPort"), c.outputPort) << what;
    // Covers both parts joined by a semicolon, the error text alone without a leading one, and the
    // element left out when there is neither.
    EXPECT_EQ(XmlText(answer, "opt-info-str"), c.options) << what;
  }
  // The routes are asked for with transaction number 0, not with one taken from the request.
  EXPECT_EQ(commands.CallsOf("GetConnectionAudioRouteList").front(), "GetConnectionAudioRouteList(0,1)");
}

TEST_F(NubraServerAdapterTest, AllConnectionStatusMatchesListAndCount)
{
  using Route = RecordingCommandIF::Route;
  // The empty piece in "5;;7" does not count, so 2 fits and 3 does not. Too small a count, a piece
  // that is no number and a negative count fail as well. An empty list with count 0 is a normal
  // answer without items.
  const struct {
    const char* list;
    int count;
    int http;
    std::vector<std::string> ids;
  } cases[] = {
      {"5;;7", 2, 200, {"5", "7"}}, {"5;;7", 3, 500, {}}, {"5;7", 1, 500, {}}, {"", 0, 200, {}},
      {"5;x", 2, 500, {}},          {"5;7", -2, 500, {}},
  };
  for (const auto& c : cases) {
    commands.Edit([&](RecordingCommandIF::Script& s) {
      s.allConnections = c.list;
      s.allConnectionsCount = c.count;
      s.status = {{5, 9}, {7, 2}};
      // Connection 7 has two inputs and one output, while 5 has no routes at all, so items filled
      // from the wrong connection would show.
      s.routes[7] = {Route{1, 0, false}, Route{1, 1, false}, Route{1, 0, true}};
    });
    const std::string answer = Ask("nubra-getallconnectionstatus");
    const std::string what = std::string(c.list) + " / " + std::to_string(c.count);
    ASSERT_EQ(HttpStatus(answer), c.http) << what << "\n" << answer;
    // A mismatch is answered as a fault without any item, so there is nothing further to compare.
    if (c.http != 200) {
      EXPECT_EQ(XmlText(answer, "faultstring"), "-1") << what;
      continue;
    }
    EXPECT_EQ(AllTexts(answer, "conId"), c.ids) << what;
    if (!c.ids.empty()) {
      // The first value belongs to connection 5 and the second to 7: the items keep the order of
      // the list.
      EXPECT_EQ(AllTexts(answer, "nConnectionStatus"), (std::vector<std::string>{"9", "2"}));
      EXPECT_EQ(AllTexts(answer, "nbrOfInputConnected"), (std::vector<std::string>{"0", "2"}));
      EXPECT_EQ(AllTexts(answer, "nbrOfOutputConnected"), (std::vector<std::string>{"0", "1"}));
    }
  }
}

TEST_F(NubraServerAdapterTest, OperationsAnswerTheManagersResults)
{
  using Edit = std::function<void(RecordingCommandIF::Script&)>;
  // Each row scripts one answer, sends one request and names the status code, one element and the
  // single call expected. The rows show how results travel: a refused conference update is -1
  // inside a normal answer, while a command that returns -1 becomes a fault. Command 999 stays
  // with the base class, so no call is recorded, and 1000 is passed on.
  const struct {
    const char* what;
    Edit edit;
    const char* op;
    std::string members;
    int http;
    const char* element;
    const char* text;
    const char* call;  // the recorded call, or null for none
  } cases[] = {
      {"destroyed", nullptr, "nubra-destroyconnection", Member("conId", "4"), 200, "result", "0",
       "DestroyConnection(4)"},
      {"not destroyed", [](auto& s) { s.destroyResult = false; }, "nubra-destroyconnection", Member("conId", "4"), 200,
       "result", "-1", "DestroyConnection(4)"},
      {"destroy all", nullptr, "nubra-destroyallconnections", "", 200, "result", "0", "DestroyAllConnections()"},
      {"conference updated", nullptr, "nubra-updateconference",
       Member("conId", "4") + Member("conferenceId", "18446744073709551615") + Member("permissions", "3"), 200,
       "response", "0", "UpdateConference(4,18446744073709551615,3)"},
      {"conference refused", [](auto& s) { s.updateConferenceResult = false; }, "nubra-updateconference",
       Member("conId", "4"), 200, "response", "-1", "UpdateConference(4,0,0)"},
      {"conference status", [](auto& s) { s.conferenceStatus = -7; }, "nubra-getconferencestatus",
       Member("conId", "4") + Member("conferenceId", "77"), 200, "confstatus", "-7", "GetConferenceStatus(4,77)"},
      {"identify port", nullptr, "nubra-identifyport", Member("portIndex", "3") + Member("direction", "1"), 200,
       "isTransactionValid", "0", nullptr},
      {"stop accepted", nullptr, "nubra-stoptrunkhost", "", 200, "result", "0", "ShutDownApplication(5)"},
      {"stop refused", [](auto& s) { s.shutdownAccepted = false; }, "nubra-stoptrunkhost", "", 200, "result", "1",
       "ShutDownApplication(5)"},
      {"gains", nullptr, "nubra-setaudiogains",
       Member("conId", "4") + Member("input-gain-in-db", "-6") + Member("output-gain-in-db", "3"), 200, "result", "0",
       "SetAudioGains(4,-6,3)"},
      {"configuration string", nullptr, "nubra-setglobalconfiguration", Member("config-str", "Audio|codec=32"), 200,
       "result", "0", "SetGlobalConfiguration(Audio|codec=32)"},
      {"configuration string with errors", [](auto& s) { s.setGlobalResult = false; }, "nubra-setglobalconfiguration",
       Member("config-str", "Audio|"), 200, "result", "-1", "SetGlobalConfiguration(Audio|)"},
      {"configuration string absent", nullptr, "nubra-setglobalconfiguration", "", 200, "result", "0",
       "SetGlobalConfiguration((null))"},
      {"configuration value", [](auto& s) { s.globalValue = "32"; }, "nubra-getglobalconfiguration",
       Member("key", "Audio:codec"), 200, "result-value", "32", "GetGlobalConfiguration(Audio:codec)"},
      {"configuration value outside ASCII", [](auto& s) { s.globalValue = "Operat\xC3\xB6r \xF0\x9F\x98\x80"; },
       "nubra-getglobalconfiguration", Member("key", "General:masterUserName"), 200, "result-value",
       "Operat\xC3\xB6r \xF0\x9F\x98\x80", "GetGlobalConfiguration(General:masterUserName)"},
      // stored one byte per character by an earlier build: not sent
      {"configuration value that is not UTF-8", [](auto& s) { s.globalValue = "Operat\xF6r"; },
       "nubra-getglobalconfiguration", Member("key", "General:masterUserName"), 500, "faultstring", "-1",
       "GetGlobalConfiguration(General:masterUserName)"},
      {"connection list",
       [](auto& s) {
         // Two ids with a count of 5: this operation passes the text on without comparing them,
         // although the status operation would refuse the pair.
         s.allConnections = "3;8";
         s.allConnectionsCount = 5;
       },
       "nubra-getallconnections", "", 200, "list-of-connections", "3;8", "GetAllConnection()"},
      {"base command", nullptr, "nubra-command", Member("command", "999") + Member("param", "1"), 200, "result", "0",
       nullptr},
      {"manager command", [](auto& s) { s.commandResult = 3; }, "nubra-command",
       Member("command", "1000") + Member("param", "12"), 200, "result", "3", "Command(1000,12)"},
      {"manager command without number", nullptr, "nubra-command", Member("command", "2000") + Member("param", "x"),
       200, "result", "0", "Command(2000,0)"},
      {"manager command failed", [](auto& s) { s.commandResult = -1; }, "nubra-command", Member("command", "1001"), 500,
       "faultstring", "-1", "Command(1001,0)"},
  };
  for (const auto& c : cases) {
    commands.Edit([&](RecordingCommandIF::Script& s) {
      // Starts each row from a fresh script, so that the edit of one row cannot change the outcome
      // of the next.
      s = RecordingCommandIF::Script();
      // Rows without an edit hold an empty function, and calling that would throw.
      if (c.edit)
        c.edit(s);
    });
    commands.ForgetCalls();
    const std::string answer = Ask(c.op, c.members);
    EXPECT_EQ(HttpStatus(answer), c.http) << c.what << "\n" << answer;
    EXPECT_EQ(XmlText(answer, c.element), c.text) << c.what << "\n" << answer;
    // The whole list is compared, so an extra call fails the row as much as a missing one.
    EXPECT_EQ(commands.Calls(), c.call != nullptr ? std::vector<std::string>{c.call} : std::vector<std::string>{})
        << c.what;
  }
}

TEST_F(NubraServerAdapterTest, StatisticsKeepTheirOrder)
{
  // Each field gets a value of its own, so two fields exchanged on the way to the answer would
  // show. The first is the largest 32-bit number, which has to arrive unsigned.
  commands.Edit([](RecordingCommandIF::Script& s) {
    TrunkhostConnectionStatistics& t = s.statistics;
    t.statsTimeIntervalInMs = 4294967295u;
    t.packetsIncoming = 2;
    t.packetsOutgoing = 3;
    t.packetsDisordered = 4;
    t.packetsTooLate = 5;
    t.packetsMissing = 6;
    t.packetsRecovered = 7;
    t.packetsDropped = 8;
    t.avgJitter = 9;
    t.maxJitter = 10;
    t.timeAvgBufferContent = 11;
    t.timeMaxBufferContent = 12;
    t.inactiveCount = 13;
  });
  const std::string answer = Ask("nubra-getstatistics", Member("conId", "3"));
  // Listed in the order in which the fields were set above: the element at index i is expected to
  // hold i + 1, except the first.
  const char* names[] = {"stats-time-interval-ms", "cnt-packets-incoming",    "cnt-packets-outgoing",
                         "cnt-packets-disordered", "cnt-packets-too-late",    "cnt-packets-missing",
                         "cnt-packets-recovered",  "cnt-packets-dropped",     "val-avg-jitter",
                         "val-max-jitter",         "time-avg-buffer-content", "time-max-buffer-content",
                         "inactive-count"};
  for (int i = 0; i < 13; ++i)
    EXPECT_EQ(XmlText(answer, names[i]), i == 0 ? "4294967295" : std::to_string(i + 1)) << names[i];
  // No option text is set for this operation, so the element is missing rather than empty.
  EXPECT_EQ(XmlText(answer, "opt-info-str"), "(absent)");
  EXPECT_EQ(commands.Calls(), std::vector<std::string>{"GetStatistics(3)"});
}

TEST_F(NubraServerAdapterTest, LastDeviceSelection)
{
  // A device is written as index, API name, label, inputs and outputs. The first row gives both
  // devices channels in both directions, so it shows that the input side reports 8 inputs and not
  // 2 outputs, and the output side 4 and not 1. An empty device leaves its side at 0.
  const struct {
    RecordingCommandIF::Device input, output;
    const char* devicesValid;
    const char* inputIndex;
    const char* inputLabel;
    const char* inputPorts;
    const char* outputIndex;
    const char* outputPorts;
  } cases[] = {
      {{1, "File", "in", 8, 2}, {2, "File", "out", 1, 4}, "1", "1", "in", "8", "2", "4"},
      {{1, "File", "in", 8, 0}, {}, "1", "1", "in", "8", "0", "0"},
      {{}, {2, "File", "out", 0, 4}, "1", "0", "(absent)", "0", "2", "4"},
      {{}, {}, "0", "0", "(absent)", "0", "0", "0"},
  };
  for (const auto& c : cases) {
    commands.Edit([&](RecordingCommandIF::Script& s) {
      s.lastInput = c.input;
      s.lastOutput = c.output;
    });
    // The number is one that could not be valid, yet the flag is 1 and the devices are answered:
    // this operation does not check it.
    const std::string answer = Ask("nubra-getlastaudiodeviceselection", Member("transactNbr", "-5"));
    EXPECT_EQ(XmlText(answer, "isTransactionValid"), "1");
    EXPECT_EQ(XmlText(answer, "isDevicesValid"), c.devicesValid);
    EXPECT_EQ(XmlText(answer, "inputInterfaceIndex"), c.inputIndex);
    EXPECT_EQ(XmlText(answer, "inputDeviceLabel"), c.inputLabel);
    EXPECT_EQ(XmlText(answer, "inputNbrPorts"), c.inputPorts);
    EXPECT_EQ(XmlText(answer, "outputInterfaceIndex"), c.outputIndex);
    EXPECT_EQ(XmlText(answer, "outputNbrPorts"), c.outputPorts);
  }
}

TEST_F(NubraServerAdapterTest, SettingsCarryTheLastFailedCheck)
{
  // The values in force that a set calls cannot use leaves as they are.
  commands.Edit([](RecordingCommandIF::Script& s) {
    // These differ from the requested duration of 20, and from the codec in the rows that are
    // refused, so a row that keeps the values in force can be told from one that sets the
    // requested ones.
    s.formatCodec = 32;
    s.formatRate = 16000;
    s.formatDuration = 10;
  });
  // The check most rows expect. It also holds for the unknown family 100, which is replaced by 64
  // before the check is made.
  const std::string check = "CheckConnectionFormat(64,16000,20)";
  // Where several checks fail, the expected result is that of the last. Encryption 2, redundancy
  // 9, codec 100 and silence 9 set -3, -4, -10 and then -6, so -6 is answered. A text in the
  // not-stored column gives -5 over them all, because storing is asked about last.
  const struct {
    int encryption, redundancy, codec, silence;
    int format;  // CheckConnectionFormat's answer
    const char* notStored;  // SettingsNotStored's answer ("": everything stored)
    const char* name;  // master-display-name, as the request's XML writes it
    const char* result;
    std::vector<std::string> formatCalls;  // from the check to SetConnectionParameters
    int silenceMode;
  } cases[] = {
      {0,
       3,
       32,
       3,
       0,
       "",
       "Master",
       "0",
       {"CheckConnectionFormat(32,16000,20)", "SetConnectionParameters(0,3,32,16000,20)"},
       3},
      {1,
       0,
       512,
       0,
       0,
       "",
       "Master",
       "0",
       {"CheckConnectionFormat(512,16000,20)", "SetConnectionParameters(1,0,512,16000,20)"},
       0},
      {2, 0, 64, 0, 0, "", "Master", "-3", {check, "SetConnectionParameters(1,0,64,16000,20)"}, 0},
      {1, 4, 64, 0, 0, "", "Master", "-4", {check, "SetConnectionParameters(1,0,64,16000,20)"}, 0},
      {1, 0, 100, 0, 0, "", "Master", "-10", {check, "SetConnectionParameters(1,0,64,16000,20)"}, 0},
      {1, 0, 64, 4, 0, "", "Master", "-6", {check, "SetConnectionParameters(1,0,64,16000,20)"}, 0},
      {2, 0, 100, 0, 0, "", "Master", "-10", {check, "SetConnectionParameters(1,0,64,16000,20)"}, 0},
      {1,
       0,
       100,
       0,
       -9,
       "",
       "Master",
       "-9",
       {check, "GetConnectionFormat()", "SetConnectionParameters(1,0,32,16000,10)"},
       0},
      {2, 9, 100, 9, 0, "", "Master", "-6", {check, "SetConnectionParameters(1,0,64,16000,20)"}, 0},
      {1,
       0,
       64,
       0,
       -7,
       "",
       "Master",
       "-7",
       {check, "GetConnectionFormat()", "SetConnectionParameters(1,0,32,16000,10)"},
       0},
      {2,
       0,
       256,
       0,
       -10,
       "",
       "Master",
       "-10",
       {"CheckConnectionFormat(256,16000,20)", "GetConnectionFormat()", "SetConnectionParameters(1,0,32,16000,10)"},
       0},
      {1,
       0,
       64,
       9,
       -9,
       "",
       "Master",
       "-6",
       {check, "GetConnectionFormat()", "SetConnectionParameters(1,0,32,16000,10)"},
       0},
      {1,
       0,
       64,
       0,
       0,
       "the settings file /x/trunkhost.ini could not be written: Not a directory",
       "Master",
       "-5",
       {check, "SetConnectionParameters(1,0,64,16000,20)"},
       0},
      {1,
       0,
       64,
       9,
       -8,
       "the settings file /x/trunkhost.ini could not be written: Not a directory",
       "Master",
       "-5",
       {check, "GetConnectionFormat()", "SetConnectionParameters(1,0,32,16000,10)"},
       0},
      {1,
       0,
       64,
       0,
       0,
       "no settings file is open",
       "Master",
       "-5",
       {check, "SetConnectionParameters(1,0,64,16000,20)"},
       0},
      // A name with a line end is refused first: the name held before stays,
      // and a later failed check carries its own code.
      {1, 0, 64, 0, 0, "", "Two&#10;Lines", "-11", {check, "SetConnectionParameters(1,0,64,16000,20)"}, 0},
      {1, 0, 64, 0, 0, "", "cr&#13;", "-11", {check, "SetConnectionParameters(1,0,64,16000,20)"}, 0},
      {2, 0, 64, 0, 0, "", "Two&#10;Lines", "-3", {check, "SetConnectionParameters(1,0,64,16000,20)"}, 0},
      {1,
       0,
       64,
       0,
       0,
       "no settings file is open",
       "&#13;&#10;",
       "-5",
       {check, "SetConnectionParameters(1,0,64,16000,20)"},
       0},
      {1, 0, 64, 0, 0, "", "Master &amp; Tab&#9;", "0", {check, "SetConnectionParameters(1,0,64,16000,20)"}, 0},
      // A tab, written as it is, stays.
      {1, 0, 64, 0, 0, "", "raw\ttab", "0", {check, "SetConnectionParameters(1,0,64,16000,20)"}, 0},
  };
  for (const auto& c : cases) {
    commands.ForgetCalls();
    // Just these two answers vary; the values in force set above stay for all rows.
    commands.Edit([&](RecordingCommandIF::Script& s) {
      s.formatResult = c.format;
      s.notStored = c.notStored;
    });
    // The jitter numbers are all different, so an exchange would show. The switches are given odd
    // values on purpose: 2 for delete-on-reduce must count as on, -1 for noise filtering as off.
    const std::string answer = Ask(
        "nubra-setconfiguration",
        Member("master-display-name", c.name) + Member("master-id", "4294967295") +
            Member("encryption-mode", std::to_string(c.encryption)) + Member("frame-duration-in-ms", "20") +
            Member("min-jitter-in-ms", "10") + Member("expected-jitter-in-ms", "40") +
            Member("max-jitter-buffer-size-in-ms", "200") + Member("jitter-buffer-reduce-waiting-period", "300") +
            Member("jitter-buffer-delete-on-reduce-enable", "2") + Member("codec-family", std::to_string(c.codec)) +
            Member("sampling-rate-in-hz", "16000") + Member("redundancy-level", std::to_string(c.redundancy)) +
            Member("silence-suppression-enable", std::to_string(c.silence)) + Member("auto-gain-control-enable", "1") +
            Member("noise-filtering-enable", "-1") + Member("echo-cancellation-enable", "0"));
    ASSERT_EQ(HttpStatus(answer), 200) << answer;
    EXPECT_EQ(XmlText(answer, "result"), c.result) << c.formatCalls.back();
    const std::string name = c.name;
    // The test for ch > 0 leaves out bytes that are negative where char is signed, as those of a
    // UTF-8 name would be; a tab does not count as refused.
    const bool control =
        std::any_of(name.begin(), name.end(), [](char ch) { return ch > 0 && ch < 0x20 && ch != '\t'; });
    // The name as the command interface should receive it. "&#1" matches the references for line
    // feed and carriage return but not "&#9;", the tab; refused names arrive as null. The row with
    // references has to arrive decoded, the others as written.
    const std::string taken = name.find("&#1") != std::string::npos || control ? "(null)"
        : name == "Master &amp; Tab&#9;"                                       ? "Master & Tab\t"
                                                                               : name;
    // The full list in order is compared: name and id first, then the format calls, audio
    // processing, the question about storing, and the reconnect at the end. The reconnect is
    // expected for the failed rows too.
    std::vector<std::string> wanted = {"SetMasterUserCredentials(" + taken + ",4294967295)"};
    wanted.insert(wanted.end(), c.formatCalls.begin(), c.formatCalls.end());
    // The 1 after 300 is the delete-on-reduce value of 2 turned into a flag. The last four are a
    // fixed false, then gain control on from 1, and noise filtering and echo cancellation off from
    // -1 and 0.
    wanted.push_back("SetAudioProcessingParameters(10,40,200,300,1," + std::to_string(c.silenceMode) + ",0,1,0,0)");
    wanted.push_back("SettingsNotStored()");
    wanted.push_back("ReconnectAllConnections(1)");
    EXPECT_EQ(commands.Calls(), wanted) << c.result;
  }
  // Another control character is no XML text's: a request holding one is
  // refused naming the element, and nothing is set. Handed to the server
  // directly, it is refused as a line end is (-11): stored, it could never
  // be read back as XML text.
  for (std::string name : {"Esc\x1B[2J", "bell\x07"}) {
    commands.ForgetCalls();
    const std::string answer = Ask("nubra-setconfiguration",
                                   Member("master-display-name", name) + Member("master-id", "1") +
                                       Member("encryption-mode", "1") + Member("frame-duration-in-ms", "20") +
                                       Member("codec-family", "64") + Member("sampling-rate-in-hz", "16000") +
                                       Member("redundancy-level", "0") + Member("silence-suppression-enable", "0"));
    // The position counts bytes from 1: the escape character follows three letters and is byte 4,
    // the bell follows four and is byte 5.
    EXPECT_EQ(XmlText(answer, "faultstring"),
              "master-display-name holds U+00" + std::string(name[0] == 'E' ? "1B" : "07") +
                  ", a character it cannot carry (at byte " + std::to_string(name[0] == 'E' ? 4 : 5) + ")")
        << answer;
    // The request fails while it is being read, so not even the user id is set.
    EXPECT_TRUE(commands.Calls().empty());
    int result = 0;
    // The operation takes its texts as pointers to char that is not const, so it is given writable
    // copies.
    std::string token = kAccess;
    server->SetConfiguration(token.data(), name.data(), 1, 1, 20, 10, 40, 200, 300, 1, 64, 16000, 0, 0, 1, 0, 0,
                             &result);
    // This holds only while no later check fails: the last row of the table leaves a script in
    // which the format is accepted and everything is stored.
    EXPECT_EQ(result, -11);
    ASSERT_FALSE(commands.Calls().empty());
    EXPECT_EQ(commands.Calls().front(), "SetMasterUserCredentials((null),1)");
  }
}

TEST_F(NubraServerAdapterTest, KillSelfSetsItsResultFirst)
{
  // Starts at a value the operation would not give, so the 0 below proves that it was written
  // before the call that does not return.
  int result = 77;
  // The recorder throws where the real call would end the process. The operation is called
  // directly, so the exception arrives in the test and not on the serving thread.
  EXPECT_THROW(server->KillSelf(nullptr, &result), RecordingCommandIF::KillSelfCalled);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(commands.Calls(), std::vector<std::string>{"KillSelf()"});
}

TEST_F(NubraServerAdapterTest, SoftwareFileIsABareNameInTheTransferFolder)
{
  testsupport::TempFolder folder;
  // One bare name is served from the folder. A parent step, an absolute path, a subfolder, an
  // empty name and transfer switched off each give an empty path.
  const struct {
    bool transfer;
    const char* name;
    std::string path;
  } cases[] = {
      {true, "image.mvb", folder.File("image.mvb")},
      {true, "../image.mvb", ""},
      {true, "/etc/passwd", ""},
      {true, "sub/image.mvb", ""},
      {true, "", ""},
      {false, "image.mvb", ""},
  };
  for (const auto& c : cases) {
    SoapFileSettings files;
    files.enabled = c.transfer;
    files.folder = folder.Path();
    // Replaces the transfer settings for each row, so one server covers transfer switched on and
    // off.
    server->SetFileTransfer(files);
    commands.Edit([&](RecordingCommandIF::Script& s) {
      s.softwareFile = c.name;
      s.softwareSize = 1234;
      s.softwareVersion = "QRL MVB 2.7";
    });
    EXPECT_EQ(std::string(server->GetCurrentSoftwareFile()), c.path) << c.name;
  }
  // The last row has transfer off, yet size and version are still answered: these two do not
  // depend on it.
  EXPECT_EQ(server->GetCurrentSoftwareSize(), 1234);
  EXPECT_EQ(std::string(server->GetCurrentSoftwareVersionName()), "QRL MVB 2.7");
}

TEST_F(NubraServerAdapterTest, TokensNeverReachTheLog)
{
  testsupport::LogCapture log;
  // Covers an accepted access token, an accepted connection token, an unknown token and an access
  // token sent to the operation that wants the other one, so both accepting and refusing get the
  // chance to log.
  Ask("nubra-getversion");
  Create("extraData=abc");
  AskWith("nubra-getstatus", Token("wrong-token-W9"));
  AskWith("nubra-createconnection", Token(kAccess) + Member("loginName", "a"));
  ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  const std::string text = log.Text();
  // Shows first that lines of these requests were captured at all; without it, an empty log would
  // pass the check below.
  EXPECT_NE(text.find("CreateConnection() created, no type specified, setting type=SonveraChannel, conId=1"),
            std::string::npos)
      << text;
  for (const char* token : {kAccess, kConnect, "wrong-token-W9"})
    EXPECT_EQ(text.find(token), std::string::npos) << token;
}

TEST_F(NubraServerAdapterTest, BadRequestsLeaveTheNextClientServed)
{
  // The elements are opened and not closed, so the request is both 200 levels deep and incomplete.
  std::string nested;
  for (int i = 0; i < 200; ++i)
    nested += "<a>";
  // The first text is 2 MiB long, since 2 shifted left by 20 is 2097152 characters. The number in
  // the last row does not fit into 32 bits.
  const struct {
    const char* what;
    std::string op;
    std::string members;
  } cases[] = {
      {"oversized", "nubra-setglobalconfiguration", Member("config-str", std::string(2u << 20, 'a'))},
      {"deeply nested", "nubra-getglobalconfiguration", nested},
      {"number out of range", "nubra-getconnectionstatus", Member("conId", "99999999999")},
  };
  for (const auto& c : cases) {
    commands.ForgetCalls();
    const std::string answer = Ask(c.op, c.members);
    EXPECT_NE(HttpStatus(answer), 200) << c.what;
    // The requests fail before an operation runs, so a value cut down to fit cannot reach the
    // command interface.
    EXPECT_TRUE(commands.Calls().empty()) << c.what;
    // Asked after each bad request rather than once at the end, so a failure names the request
    // that harmed the server.
    EXPECT_EQ(XmlText(Ask("nubra-getversion"), "versionName"), "2.7.1.1_win32") << "after " << c.what;
  }
  // Absent texts reach the command interface as absent, never as garbage.
  commands.ForgetCalls();
  EXPECT_EQ(HttpStatus(Ask("nubra-getglobalconfiguration")), 200);
  // "(null)" is how the recorder writes an absent text, which keeps it apart from an empty one.
  EXPECT_EQ(commands.Calls(), std::vector<std::string>{"GetGlobalConfiguration((null))"});
}

// The server started from a settings file, as the trunk host starts it.
class NubraServerSettingsTest : public testing::Test {
 protected:
  void TearDown() override
  {
    // The server goes first, because its operations may still read the configuration. Then the
    // shared configuration is detached, as it would otherwise point to a settings object that is
    // destroyed with the fixture.
    server.reset();
    TrunkhostConfig::Instance().Attach(nullptr);
  }
  bool StartWith(const std::string& control)
  {
    // The added lines land in the same section as the port, so a caller writes plain "key=value"
    // lines. Port 0 has the system choose a free one.
    testsupport::TempFolder::Write(folder.File("trunkhost.ini"), "[Control]\nnubraListenPort=0\n" + control);
    ini = std::make_unique<PConfig>(PString(folder.File("trunkhost.ini")), PString("Settings"));
    // The configuration is given a plain pointer while the fixture keeps ownership, which is why
    // TearDown has to detach it.
    TrunkhostConfig::Instance().Attach(ini.get());
    SoapServerSettings settings;
    settings.acceptTimeoutMs = 200;
    server = std::make_unique<NUBRAServer>(&commands, settings);
    // The temporary folder serves as the program folder, so a "software" folder made by the start
    // is created inside it.
    return server->StartFromSettings(folder.Path());
  }
  std::string Ask(const char* token)
  {
    return HttpExchange(
        server->GetPort(),
        testsupport::SoapEnvelope("urn:nubra", "<ns:nubra-getversion>" + Token(token) + "</ns:nubra-getversion>"));
  }

  // Declared first and so destroyed last, after the settings object and the server that use files
  // in it.
  testsupport::TempFolder folder;
  std::unique_ptr<PConfig> ini;
  RecordingCommandIF commands;
  std::unique_ptr<NUBRAServer> server;
};

TEST_F(NubraServerSettingsTest, TokensAndAddressComeFromTheSettings)
{
  ASSERT_TRUE(StartWith("nubraAccessToken=ini-token-T1\n"));
  EXPECT_EQ(HttpStatus(Ask("ini-token-T1")), 200);
  // The same request with a token other than the configured one: the value from the file is what
  // decides.
  EXPECT_EQ(HttpStatus(Ask("placeHolder_Vacant")), 500);
  EXPECT_FALSE(testsupport::TempFolder::Exists(folder.File("software"))) << "file transfer is off by default";
  commands.Edit([](RecordingCommandIF::Script& s) { s.softwareFile = "image.mvb"; });
  // A file is named, but transfer is off, so no path is given out.
  EXPECT_EQ(std::string(server->GetCurrentSoftwareFile()), "");
}

TEST_F(NubraServerSettingsTest, FileTransferUsesItsOwnFolder)
{
  ASSERT_TRUE(StartWith("nubraFileTransfer=1\n"));
  // The braces clear the record, so a failed call would not leave random values for the checks
  // below.
  struct stat info {};
  ASSERT_EQ(::stat(folder.File("software").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mode is the one passed to mkdir: the owner has full access, group and others have none.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  commands.Edit([](RecordingCommandIF::Script& s) { s.softwareFile = "image.mvb"; });
  EXPECT_EQ(std::string(server->GetCurrentSoftwareFile()), folder.File("software") + "/image.mvb");
  // The settings file lies one level above the transfer folder. Its name is a bare one and so
  // passes the name check, but it is looked up inside the transfer folder.
  commands.Edit([](RecordingCommandIF::Script& s) { s.softwareFile = "trunkhost.ini"; });
  EXPECT_EQ(std::string(server->GetCurrentSoftwareFile()), folder.File("software") + "/trunkhost.ini")
      << "never the folder of the settings file";
}

TEST_F(NubraServerSettingsTest, AnAddressThatCannotBeBoundIsNamed)
{
  // The capture has to exist before the start, because the line is written during it.
  testsupport::LogCapture log;
  // The address comes from a block reserved for documentation, so no interface of the machine
  // should carry it and binding fails.
  EXPECT_FALSE(StartWith("nubraListenAddress=192.0.2.1\n"));
  ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  // The port named is the configured 0: nothing was bound, so there is no chosen port to report.
  EXPECT_NE(log.Text().find("could not listen on 192.0.2.1:0"), std::string::npos) << log.Text();
}

}  // namespace
