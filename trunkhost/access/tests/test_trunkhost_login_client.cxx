// The log-in client against real conference-control servers over TLS on
// 127.0.0.2: what each connection type sends, how answers become statuses
// and codes, the parameter checks, the CA file rule, one log-in at a time,
// a client set-up that throws, the reason of each failure at the default
// trace level, and no secret in the log.
#include <trunkhost/access/trunkhostLoginClient.h>

#include <peers/loginPeer.h>
#include <peers/peerKeys.h>

#include <qorp/CQorpLC.h>
#include <qorp/CQorpLS.h>
#include <testsupport/soapPeers.h>
#include <testsupport/refusedDigests.h>
#include <testsupport/waitFor.h>

#include <basekit/fcThrowable.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The loopback address the servers bind to and the test certificates are made for.
constexpr const char* kHost = "127.0.0.2";
// Shared by servers and tests: both sides derive the media key from it and the call number.
constexpr const char* kSecret = "login-test-secret";
constexpr const char* kVersion = "2.7.1.1_win32";
// Must equal the salt TrunkhostConfig gives the client, because the expected digests are computed
// from kSalt followed by the password.
constexpr const char* kSalt = "7qtrelbnz";
constexpr uint16_t kCallNumber = 321;

// Builds a task that is ready for a log-in. Null texts are passed on as they are, so that a case
// can leave a parameter out. The task must outlive the log-in thread, so a test that starts a
// log-in calls Finish before the task goes.
std::unique_ptr<TrunkhostTask> MakeTask(int32_t type, const char* user, const char* password, const char* address,
                                        uint16_t port)
{
  auto task = std::make_unique<TrunkhostTask>();
  task->SetTaskStatus(TaskStatus_ToBeAuthenticated, TrunkhostTask::kNoResult);
  task->SetConnectionType(type);
  task->SetUserName(user);
  task->SetPassword(password);
  task->SetLoginServerAddress(address);
  task->SetLoginServerPort(port);
  task->SetLocalCallNumber(kCallNumber);
  return task;
}

/// Waits (bounded) for the client's log-in to finish and joins its thread.
bool Finish(TrunkhostLoginClient& client)
{
  const bool ended = testsupport::WaitFor([&] { return !client.IsBusy(); }, 20000);
  // JoinThread is called even after a timeout, so no log-in thread outlives the task it works on.
  // The 20 seconds bound only the wait for the busy flag; the join itself has no bound here.
  return client.JoinThread() && ended;
}

/// A conference-control server that records each log-in request and
/// answers with a status given by the test (a negative status: a fault).
class RecordingLoginServer : public CQorpLS {
 public:
  // One request as the server saw it; secret holds the digest of a user log-in or the password of
  // a channel log-in.
  struct Request {
    std::string operation, user, secret, version, address;
    int callNumber = 0;
  };

  static SoapServerSettings Quick()
  {
    SoapServerSettings settings = DefaultSettings();
    settings.acceptTimeoutMs = 200;
    return settings;
  }

  RecordingLoginServer() : CQorpLS(Quick()) {}
  // Requests are served by the overrides below, which use m_lock and the record, so serving must
  // stop before this class's members are destroyed.
  ~RecordingLoginServer() override { StopServing(); }

  // Sets what each later request is answered with, until the next call. Locked, since a request is
  // served while the test's thread goes on.
  void Answer(std::string status, int fault = 0)
  {
    TsaLockGuard hold(m_lock);
    m_status = std::move(status);
    m_fault = fault;
  }
  std::vector<Request> Requests()
  {
    TsaLockGuard hold(m_lock);
    return m_requests;
  }

  int AuthenticateDrovetUser(char* username, char* digest, char* version, char* ipAddress, int srcCallId,
                             ns__qorpl_authresponse_t* response) override
  {
    std::string status;
    // Status and fault come out of one locked step, so an answer never mixes two Answer calls. A
    // fault returns at once and leaves the response unfilled.
    const int fault = Record("user", username, digest, version, ipAddress, srcCallId, status);
    if (fault != 0)
      return fault;
    response->userStatus = AnswerString(status.c_str());
    // Differs from the channel id 815, so an answer read from the wrong operation shows in the
    // task's user id.
    response->userId = 4711;
    response->routerInitialKey = AnswerString(peers::CallKey(kSecret, srcCallId).c_str());
    return 0;
  }
  int AuthenticateChannel(char* username, char* secret, char* version, char* ipAddress, int srcCallId,
                          ns__qorpl_channel_authresponse_t* response) override
  {
    std::string status;
    const int fault = Record("channel", username, secret, version, ipAddress, srcCallId, status);
    if (fault != 0)
      return fault;
    response->status = AnswerString(status.c_str());
    response->channelId = 815;
    response->routerInitialKey = AnswerString(peers::CallKey(kSecret, srcCallId).c_str());
    return 0;
  }

 private:
  static std::string Text(const char* s) { return s != nullptr ? s : ""; }
  // Notes the request whether or not a fault is to be answered, so faulted requests are counted as
  // well. Null texts are stored as empty ones.
  int Record(const char* operation, char* user, char* secret, char* version, char* address, int callNumber,
             std::string& status)
  {
    TsaLockGuard hold(m_lock);
    m_requests.push_back({operation, Text(user), Text(secret), Text(version), Text(address), callNumber});
    status = m_status;
    return m_fault;
  }

  TsaMutex m_lock;
  std::vector<Request> m_requests TSA_GUARDED_BY(m_lock);
  std::string m_status TSA_GUARDED_BY(m_lock) = "OK";
  int m_fault TSA_GUARDED_BY(m_lock) = 0;
};

class LoginClientTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(certificates.Ok());
    // Port 0 lets the system choose a free port, which GetPort then tells; no fixed port has to be
    // free on the machine.
    ASSERT_NE(server.Start(kHost, 0, certificates.ServerKeyFile().c_str(), testsupport::TestCertificates::PassPhrase()),
              0);
    port = uint16_t(server.GetPort());
    client.SetCaFile(certificates.CaFile());
  }

  // The order matters: members are destroyed from the last to the first, so the client joins its
  // thread before the server and the certificates are destroyed.
  testsupport::TestCertificates certificates{kHost};
  RecordingLoginServer server;
  uint16_t port = 0;
  TrunkhostLoginClient client{kVersion};
};

// Sends each case through the one client and server of the fixture, so it also shows that a client
// can be used again after a success, a refusal and a fault. A faulted case carries the status "OK"
// and still ends in 132, because StoreAnswer looks at the result first.
TEST_F(LoginClientTest, AnswersBecomeStatusesAndCodes)
{
  struct Case {
    int32_t type;
    const char* password;
    const char* status;  // the server's status text
    int fault;  // non-zero: the server answers a fault
    int32_t expectedStatus;
    int32_t expectedCode;
  };
  const Case cases[] = {
      {ConnectionType_User, "Pa55", "OK", 0, TaskStatus_Authenticated, 130},
      {ConnectionType_User, "Pa55", "K", 0, TaskStatus_Authenticated, 130},
      {ConnectionType_User, "Pa55", "OKAY", 0, TaskStatus_Authenticated, 130},
      {ConnectionType_User, "", "OK", 0, TaskStatus_Authenticated, 130},
      {ConnectionType_User, "Pa55", "KO", 0, TaskStatus_AuthenticationFailed, 131},
      {ConnectionType_User, "Pa55", "KO:17", 0, TaskStatus_AuthenticationFailed, 131},
      {ConnectionType_User, "Pa55", "", 0, TaskStatus_AuthenticationFailed, 131},
      {ConnectionType_User, "Pa55", "OK", -5, TaskStatus_AuthenticationFailed, 132},
      {ConnectionType_Channel, "ch-secret", "OK", 0, TaskStatus_Authenticated, 130},
      {ConnectionType_Channel, "", "OK", 0, TaskStatus_Authenticated, 130},
      {ConnectionType_Channel, "ch-secret", "KO:3", 0, TaskStatus_AuthenticationFailed, 131},
      {ConnectionType_Channel, "ch-secret", "", 0, TaskStatus_AuthenticationFailed, 131},
      {ConnectionType_Channel, "ch-secret", "OK", -7, TaskStatus_AuthenticationFailed, 132},
  };
  size_t expectedRequests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type == ConnectionType_User ? "user" : "channel") + " status '" + c.status + "'");
    server.Answer(c.status, c.fault);
    auto task = MakeTask(c.type, "alice", c.password, kHost, port);
    ASSERT_TRUE(client.SendAuthenticationRequest(task.get()));
    ASSERT_TRUE(Finish(client));
    EXPECT_EQ(task->GetTaskStatus(), c.expectedStatus);
    EXPECT_EQ(task->GetLastActionResult(), c.expectedCode);
    const bool accepted = c.expectedCode == 130;
    // Refused and failed log-ins must leave the new task's id at 0 and its key empty, since
    // StoreAnswer stores them only after acceptance.
    EXPECT_EQ(task->GetUserId(), accepted ? (c.type == ConnectionType_User ? 4711u : 815u) : 0u);
    EXPECT_EQ(task->GetMediaKey(), accepted ? peers::CallKey(kSecret, kCallNumber) : std::string());

    // What went on the wire: the salted digest for a user (of the salt
    // alone for an empty password), the password itself for a channel.
    const std::vector<RecordingLoginServer::Request> requests = server.Requests();
    // Exactly one request per case: a second attempt by the client or a request that never left
    // would both break the count.
    ASSERT_EQ(requests.size(), ++expectedRequests);
    const RecordingLoginServer::Request& sent = requests.back();
    EXPECT_EQ(sent.operation, c.type == ConnectionType_User ? "user" : "channel");
    EXPECT_EQ(sent.user, "alice");
    EXPECT_EQ(sent.secret,
              c.type == ConnectionType_User ? peers::Md5Hex(std::string(kSalt) + c.password) : std::string(c.password));
    EXPECT_EQ(sent.version, kVersion);
    EXPECT_EQ(sent.callNumber, kCallNumber);
    // Only the form is checked: the text must be a dotted IPv4 address, which "Unknown Address" is
    // not.
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, sent.address.c_str(), &parsed), 1) << sent.address;
  }
}

// Names and passwords outside ASCII go out as their UTF-8 bytes (a user's
// password as the digest of them); a name or password that is not UTF-8
// text fails the log-in at once with 146, naming which, and nothing is
// sent.
TEST_F(LoginClientTest, NamesTravelAsUtf8AndTextsThatAreNotAreRefusedUnsent)
{
  testsupport::LogCapture log(2);
  const std::string name = "J\xC3\xBCrgen\xE2\x80\x94\xC3\xBC\xF0\x9F\x98\x80";
  const std::string password = "p\xC3\xA4ss\xE2\x80\x94";
  server.Answer("OK", 0);
  for (int32_t type : {ConnectionType_User, ConnectionType_Channel}) {
    auto task = MakeTask(type, name.c_str(), password.c_str(), kHost, port);
    ASSERT_TRUE(client.SendAuthenticationRequest(task.get()));
    ASSERT_TRUE(Finish(client));
    EXPECT_EQ(task->GetLastActionResult(), 130);
    const RecordingLoginServer::Request sent = server.Requests().back();
    EXPECT_EQ(sent.user, name);
    EXPECT_EQ(sent.secret, type == ConnectionType_User ? peers::Md5Hex(std::string(kSalt) + password) : password);
  }
  const size_t sentBefore = server.Requests().size();
  // Positions count bytes from 1. In the first text 0xFC can begin no UTF-8 sequence, in the
  // second the bytes encode a surrogate, and in the third 0xDF needs a continuation byte but "-"
  // follows.
  const struct {
    const char* user;
    const char* password;
    const char* refusal;
  } refused[] = {
      {"J\xFCrgen", "pw", "the log-in name (loginName of createconnection) is not valid UTF-8 (at byte 2)"},
      {"ab\xED\xA0\x80", "pw", "the log-in name (loginName of createconnection) is not valid UTF-8 (at byte 3)"},
      {"alice", "Pa\xDF-Secret", "the password (loginPassword of createconnection) is not valid UTF-8 (at byte 3)"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.refusal);
    for (int32_t type : {ConnectionType_User, ConnectionType_Channel}) {
      auto task = MakeTask(type, r.user, r.password, kHost, port);
      // The request returns false before a thread starts, so there is nothing to wait for and the
      // code is already in the task.
      EXPECT_FALSE(client.SendAuthenticationRequest(task.get()));
      EXPECT_FALSE(client.IsBusy());
      EXPECT_EQ(task->GetTaskStatus(), TaskStatus_AuthenticationFailed);
      EXPECT_EQ(task->GetLastActionResult(), TrunkhostLoginClient::kNotUtf8);
    }
  }
  EXPECT_EQ(server.Requests().size(), sentBefore) << "nothing sent";
  ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  // Two lines per text: the user task and the channel task are separate, and each notes the reason
  // for the first time.
  for (const auto& r : refused)
    EXPECT_EQ(log.Count("failed (146): " + std::string(r.refusal)), 2) << log.Text();
  // The refusal names the password and the byte position, but must not quote the text.
  EXPECT_EQ(log.Text().find("Secret"), std::string::npos);
}

// Breaks one parameter at a time and expects the code of that check. For address and user name an
// empty text fails like a null one, while for the password only null is refused. The refusals come
// from RetrieveAuthenticationParams, before the busy flag is set.
TEST_F(LoginClientTest, MissingParametersFailBeforeAnyThread)
{
  struct Case {
    const char* name;
    int32_t status;
    const char* address;
    const char* user;
    const char* password;
    int32_t expectedCode;
  };
  const Case cases[] = {
      {"status not ToBeAuthenticated", TaskStatus_Authenticated, kHost, "alice", "pw", 145},
      {"status Idle", TaskStatus_Idle, kHost, "alice", "pw", 145},
      {"no server address", TaskStatus_ToBeAuthenticated, nullptr, "alice", "pw", 142},
      {"empty server address", TaskStatus_ToBeAuthenticated, "", "alice", "pw", 142},
      {"no user name", TaskStatus_ToBeAuthenticated, kHost, nullptr, "pw", 143},
      {"empty user name", TaskStatus_ToBeAuthenticated, kHost, "", "pw", 143},
      {"no password", TaskStatus_ToBeAuthenticated, kHost, "alice", nullptr, 144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = MakeTask(ConnectionType_User, c.user, c.password, c.address, port);
    // Replaces the waiting status MakeTask has set, for the two cases that need another one.
    task->SetTaskStatus(c.status, TrunkhostTask::kNoResult);
    EXPECT_FALSE(client.SendAuthenticationRequest(task.get()));
    EXPECT_FALSE(client.IsBusy());
    EXPECT_EQ(task->GetTaskStatus(), TaskStatus_AuthenticationFailed);
    EXPECT_EQ(task->GetLastActionResult(), c.expectedCode);
  }
  EXPECT_FALSE(client.SendAuthenticationRequest(nullptr));
  // A task already being removed cannot be held by a log-in thread: it is
  // refused and left as it is.
  auto removed = MakeTask(ConnectionType_User, "alice", "pw", kHost, port);
  removed->SafeRemove();
  EXPECT_FALSE(client.SendAuthenticationRequest(removed.get()));
  EXPECT_FALSE(client.IsBusy());
  // Its parameters pass the checks, so only the counted reference it did not give can have stopped
  // the request.
  EXPECT_EQ(removed->GetTaskStatus(), TaskStatus_ToBeAuthenticated);
  EXPECT_TRUE(server.Requests().empty());
}

// Reaches 134 in both ways on the log-in thread: type 3 falls into the default branch of the
// switch, and a user without a digest stops in ProcessUserLogin. Both come after the set-up and
// before the request.
TEST_F(LoginClientTest, NoLogInProcedureOrNoPasswordDigestFailsWith134AndSendsNothing)
{
  struct Case {
    const char* name;
    int32_t type;
    bool digestsRefused;  // no MD5 to be had while the log-in runs
  };
  const Case cases[] = {
      {"a connection type without log-in procedure", 3, false},
      {"a user whose password digest cannot be computed", ConnectionType_User, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = MakeTask(c.type, "alice", "pw", kHost, port);
    // Refused from the moment the TLS client stands (its set-up needs
    // algorithms too) until the log-in has ended.
    std::optional<testsupport::RefusedDigests> refused;
    // The factory runs on the log-in thread and fills refused there. Finish joins that thread
    // before refused is reset, so the two threads do not touch it together.
    client.SetClientFactory([&](const char* url, const char* caFile) {
      auto made = std::make_unique<CQorpLC>(url, caFile);
      if (c.digestsRefused)
        refused.emplace();
      return made;
    });
    ASSERT_TRUE(client.SendAuthenticationRequest(task.get()));
    ASSERT_TRUE(Finish(client));
    refused.reset();
    EXPECT_EQ(task->GetTaskStatus(), TaskStatus_AuthenticationFailed);
    EXPECT_EQ(task->GetLastActionResult(), 134);
    EXPECT_TRUE(task->GetMediaKey().empty());
    EXPECT_TRUE(server.Requests().empty());
  }
}

// Shows that an exception from the factory stays inside the log-in thread and leaves no client
// behind, which the next SetupQorp would refuse to replace.
TEST_F(LoginClientTest, AThrowingClientSetUpFailsWith135AndFreesTheClient)
{
  struct Case {
    const char* name;
    std::function<void()> raise;
  };
  const Case cases[] = {
      {"throwable",
       [] {
         FCThrowable t(__FILE__, __LINE__, "test");
         t << "refused";
         throw t;
       }},
      {"other exception", [] { throw std::runtime_error("no memory"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    client.SetClientFactory([&](const char*, const char*) -> std::unique_ptr<CQorpLC> {
      c.raise();
      return nullptr;
    });
    auto task = MakeTask(ConnectionType_User, "alice", "pw", kHost, port);
    ASSERT_TRUE(client.SendAuthenticationRequest(task.get()));
    ASSERT_TRUE(Finish(client));
    EXPECT_EQ(task->GetTaskStatus(), TaskStatus_AuthenticationFailed);
    EXPECT_EQ(task->GetLastActionResult(), 135);
    // What was thrown is logged with its text.
    const std::string text = log.Text();
    // The runtime error must show its own text too, although SetupQorp replaces it by a general
    // throwable: HandleCurrentException gets it first.
    EXPECT_NE(text.find(c.name == std::string("throwable") ? "refused" : "no memory"), std::string::npos);
  }
  // The client is free again: the next log-in goes through.
  client.SetClientFactory(nullptr);
  // The null factory brings back MakeDefaultClient. The single request counted below shows that
  // the throwing cases sent nothing.
  auto task = MakeTask(ConnectionType_User, "alice", "pw", kHost, port);
  ASSERT_TRUE(client.SendAuthenticationRequest(task.get()));
  ASSERT_TRUE(Finish(client));
  EXPECT_EQ(task->GetLastActionResult(), 130);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// The parameter checks put no limit on the address, so 1100 characters get as far as the log-in
// thread, where the client cannot be set up.
TEST_F(LoginClientTest, AnAddressTooLongForTheClientFailsWith135)
{
  const std::string address(1100, 'a');
  auto task = MakeTask(ConnectionType_User, "alice", "pw", address.c_str(), port);
  ASSERT_TRUE(client.SendAuthenticationRequest(task.get()));
  ASSERT_TRUE(Finish(client));
  EXPECT_EQ(task->GetLastActionResult(), 135);
  EXPECT_TRUE(server.Requests().empty());
}

// Runs both kinds of log-in to success, so that the lines written before the request and after the
// answer are both captured, then looks for four texts that must not appear.
TEST_F(LoginClientTest, NoSecretReachesTheLog)
{
  testsupport::LogCapture log;
  const char* password = "Zq9-very-secret";
  for (int32_t type : {ConnectionType_User, ConnectionType_Channel}) {
    auto task = MakeTask(type, "alice", password, kHost, port);
    ASSERT_TRUE(client.SendAuthenticationRequest(task.get()));
    ASSERT_TRUE(Finish(client));
    ASSERT_EQ(task->GetLastActionResult(), 130);
  }
  const std::string text = log.Text();
  // Proves that the detailed lines were captured; in an empty log the search below would find
  // nothing either.
  EXPECT_NE(text.find("LoginThreadProcessing('alice'"), std::string::npos);
  // The password travels as it is for a channel and as a digest for a user, so both forms are
  // searched.
  for (const std::string& secret : {std::string(password), peers::Md5Hex(std::string(kSalt) + password),
                                    peers::CallKey(kSecret, kCallNumber), std::string(kSalt)})
    EXPECT_EQ(text.find(secret), std::string::npos) << "a secret was logged";
}

// ---- against the log-in peer: the CA file and the certificate ----------------

class LoginPeerTlsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certificates.Ok()); }
  void StartPeer(const std::string& keyFile)
  {
    ASSERT_NE(peer.Start(kHost, 0, keyFile.c_str(), testsupport::TestCertificates::PassPhrase()), 0);
    port = uint16_t(peer.GetPort());
  }

  testsupport::TestCertificates certificates{kHost};
  testsupport::TempFolder empty;
  peers::LoginPeer peer{kSecret, {{"bob", "bob-Pa55", 42}}};
  uint16_t port = 0;
};

// One peer serves the three cases, so its count of answers is a running total: it becomes 1 in the
// first case and must stay there. Without a file SetupQorp gives up (135); with the wrong CA the
// client is made, and the request fails on the certificate (132).
TEST_F(LoginPeerTlsTest, CaFileAndCertificateDecideWhetherTheRequestIsSent)
{
  struct Case {
    const char* name;
    int caFile;  // 0: the right CA, 1: a CA that signed nothing here, 2: no file
    int32_t expectedCode;
    int expectedAnswers;
  };
  const Case cases[] = {
      {"verified", 0, 130, 1},
      {"no CA file", 2, 135, 0},
      {"another CA", 1, 132, 0},
  };
  StartPeer(certificates.ServerKeyFile());
  int answers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrunkhostLoginClient client(kVersion);
    client.SetCaFile(c.caFile == 0       ? certificates.CaFile()
                         : c.caFile == 1 ? certificates.OtherCaFile()
                                         : empty.File(TrunkhostLoginClient::kDefaultCaFile));
    auto task = MakeTask(ConnectionType_User, "bob", "bob-Pa55", kHost, port);
    ASSERT_TRUE(client.SendAuthenticationRequest(task.get()));
    ASSERT_TRUE(Finish(client));
    EXPECT_EQ(task->GetLastActionResult(), c.expectedCode);
    answers += c.expectedAnswers;
    EXPECT_EQ(peer.Answered(), answers);
    if (c.expectedCode == 130) {
      EXPECT_EQ(task->GetTaskStatus(), TaskStatus_Authenticated);
      EXPECT_EQ(task->GetUserId(), 42u);
      EXPECT_EQ(task->GetMediaKey(), peers::CallKey(kSecret, kCallNumber));
    } else {
      EXPECT_EQ(task->GetTaskStatus(), TaskStatus_AuthenticationFailed);
      EXPECT_TRUE(task->GetMediaKey().empty());
    }
  }
}

// Uses the matching CA file and valid credentials, so the host named in the certificate is what is
// left to refuse. It is found out during the request, hence 132 and not 135.
TEST_F(LoginPeerTlsTest, ACertificateNamingAnotherHostFailsWith132)
{
  StartPeer(certificates.OtherHostKeyFile());
  TrunkhostLoginClient client(kVersion);
  client.SetCaFile(certificates.CaFile());
  auto task = MakeTask(ConnectionType_User, "bob", "bob-Pa55", kHost, port);
  ASSERT_TRUE(client.SendAuthenticationRequest(task.get()));
  ASSERT_TRUE(Finish(client));
  EXPECT_EQ(task->GetTaskStatus(), TaskStatus_AuthenticationFailed);
  EXPECT_EQ(task->GetLastActionResult(), 132);
  EXPECT_EQ(peer.Answered(), 0);
}

// SetCaFile is not called. Server, certificate and credentials would all do for a log-in, so 135
// can come only from the missing file.
TEST_F(LoginPeerTlsTest, TheDefaultCaFileIsCacertPemInTheCurrentFolder)
{
  TrunkhostLoginClient client(kVersion);
  StartPeer(certificates.ServerKeyFile());
  // The test's current folder has no "cacert.pem" (the build tree's bin).
  ASSERT_FALSE(testsupport::TempFolder::Exists(TrunkhostLoginClient::kDefaultCaFile));
  auto task = MakeTask(ConnectionType_User, "bob", "bob-Pa55", kHost, port);
  ASSERT_TRUE(client.SendAuthenticationRequest(task.get()));
  ASSERT_TRUE(Finish(client));
  EXPECT_EQ(task->GetLastActionResult(), 135);
  EXPECT_EQ(peer.Answered(), 0);
}

// ---- why a log-in failed, at the default trace level ---------------------------

/// The level-2 lines of a capture that report a failed log-in.
std::vector<std::string> FailureLines(const std::string& text)
{
  // Each hit is cut from the marker to the line end, and the search goes on from there, so a
  // marker inside a user name adds no second entry.
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = text.find("Log-in of connection ", at)) != std::string::npos) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    // On a last line without a line end, at becomes npos and the next find ends the loop.
    at = end;
  }
  return lines;
}

// Compares the head of the line, with task id, user, server and code, and then the reason behind
// it. Each case has a peer of its own, since the certificate differs between them.
TEST_F(LoginPeerTlsTest, EachFailureIsLoggedWithTheConnectionTheServerAndTheReason)
{
  struct Case {
    const char* name;
    bool otherHost;  // the server's certificate names another host
    bool caFile;  // false: the CA file looked for is not there
    const char* password;
    int32_t code;
    std::string reason;
    std::string address = kHost;  // of the log-in server
    std::string user = "bob";
    std::string shownUser = "bob";  // as the line shows it
  };
  const std::string missing = empty.File(TrunkhostLoginClient::kDefaultCaFile);
  // The address "/x" gives a URL without a host, which makes the set-up throw; its reason
  // therefore begins with the words of the handler in LoginThreadProcessing. The last reason stops
  // at "KO:" and leaves the rest of the status open.
  const Case cases[] = {
      {"no CA file", false, false, "bob-Pa55", 135, "no CA file: " + missing + " not found"},
      {"certificate for another host", true, true, "bob-Pa55", 132,
       "certificate not valid for the server: TLS verification error 64"},
      {"wrong password", false, true, "wrong", 131, "refused by the server with status 'KO:17'"},
      {"an address without a host", false, true, "bob-Pa55", 135,
       "the log-in client could not be set up: the log-in server's endpoint 'https:///x:PORT' names no host", "/x"},
      // A name with line ends stays on the one line and fakes no other.
      {"a name with line ends", false, true, "bob-Pa55", 131, "refused by the server with status 'KO:", kHost,
       "bob\r\nLog-in of connection 9 ('eve') to log-in server x:1 failed (0): ok",
       "bob\\r\\nLog-in of connection 9 ('eve') to log-in server x:1 failed (0): ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers::LoginPeer server{kSecret, {{"bob", "bob-Pa55", 42}}};
    ASSERT_NE(
        server.Start(kHost, 0, (c.otherHost ? certificates.OtherHostKeyFile() : certificates.ServerKeyFile()).c_str(),
                     testsupport::TestCertificates::PassPhrase()),
        0);
    testsupport::LogCapture log(3);  // the trunk host's default trace level
    TrunkhostLoginClient client(kVersion);
    client.SetCaFile(c.caFile ? certificates.CaFile() : missing);
    auto task =
        MakeTask(ConnectionType_User, c.user.c_str(), c.password, c.address.c_str(), uint16_t(server.GetPort()));
    ASSERT_TRUE(client.SendAuthenticationRequest(task.get()));
    ASSERT_TRUE(Finish(client));
    EXPECT_EQ(task->GetLastActionResult(), c.code);
    const std::vector<std::string> lines = FailureLines(log.Text());
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = "Log-in of connection " + std::to_string(task->GetTaskId()) + " ('" + c.shownUser +
        "') to log-in server " + c.address + ":" + std::to_string(server.GetPort()) + " failed (" +
        std::to_string(c.code) + "): ";
    EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    std::string reason = c.reason;
    // PORT stands for the port the system chose, known only once the peer has started.
    if (const size_t at = reason.find("PORT"); at != std::string::npos)
      reason.replace(at, 4, std::to_string(server.GetPort()));
    // The search starts behind the head, so text in the user name cannot pass for the reason.
    EXPECT_NE(lines[0].find(reason, head.size()), std::string::npos) << lines[0];
  }
}

// Uses one task throughout, as the last noted reason is kept with the task.
TEST_F(LoginPeerTlsTest, AReasonIsLoggedOnceWhileItStaysTheSame)
{
  StartPeer(certificates.ServerKeyFile());
  testsupport::LogCapture log(3);
  TrunkhostLoginClient client(kVersion);
  client.SetCaFile(certificates.CaFile());
  auto task = MakeTask(ConnectionType_User, "bob", "wrong", kHost, port);
  // Plays one turn of the task loop: new credentials, the waiting status again, one request.
  // Without that status the request would end in 145.
  auto retry = [&](const char* user, const char* password) {
    task->SetUserName(user);
    task->SetPassword(password);
    task->SetTaskStatus(TaskStatus_ToBeAuthenticated, TrunkhostTask::kNoResult);
    // A request refused by a local check starts no thread, and its code is already stored.
    if (client.SendAuthenticationRequest(task.get())) {
      EXPECT_TRUE(Finish(client));
    }
    return task->GetLastActionResult();
  };
  // The task loop's retries: the same refusal, a local check that fails
  // before anything is sent, a success, and the refusal again.
  const struct {
    const char* user;
    const char* password;
    int32_t code;
    size_t lines;  // failure lines logged so far
  } steps[] = {
      {"bob", "wrong", 131, 1}, {"bob", "wrong", 131, 1},    {"bob", "wrong", 131, 1},
      {"", "wrong", 143, 2},    {"", "wrong", 143, 2},       {"", "wrong", 143, 2},
      {"bob", "wrong", 131, 3}, {"bob", "bob-Pa55", 130, 3}, {"bob", "wrong", 131, 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string("user '") + step.user + "' password " + step.password);
    EXPECT_EQ(retry(step.user, step.password), step.code);
    EXPECT_EQ(FailureLines(log.Text()).size(), step.lines);
  }
  const std::vector<std::string> lines = FailureLines(log.Text());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("('') to log-in server 127.0.0.2:" + std::to_string(port) + " failed (143): no user name"),
            std::string::npos)
      << lines[1];
}

// ---- one log-in at a time -----------------------------------------------------

/// A TCP listener that never accepts: a client's connection completes in the
/// kernel and then hears nothing until the listener closes.
class SilentListener {
 public:
  // The port left at 0 lets the kernel choose, and getsockname reads the choice. When a step fails
  // m_port stays 0, which a test can ask for through Port.
  SilentListener()
  {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, kHost, &address.sin_addr);
    socklen_t length = sizeof address;
    // The queue has room for the address probe's connection as well as the client's, though
    // neither is accepted.
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(m_fd, 8) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      m_port = ntohs(address.sin_port);
  }
  ~SilentListener() { Close(); }
  uint16_t Port() const { return m_port; }
  /// Closing resets the connections that wait in the queue.
  void Close()
  {
    if (m_fd >= 0)
      ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

// The listener keeps the first log-in waiting in its TLS handshake, so the client is still busy
// when the second request comes, without any sleep in the test. Closing the listener then ends the
// wait.
TEST(LoginClientBusyTest, ARequestWhileBusyIsRefusedAndTouchesNothing)
{
  testsupport::TestCertificates certificates{kHost};
  ASSERT_TRUE(certificates.Ok());
  SilentListener listener;
  ASSERT_NE(listener.Port(), 0);
  TrunkhostLoginClient client(kVersion);
  client.SetCaFile(certificates.CaFile());

  auto first = MakeTask(ConnectionType_User, "alice", "pw", kHost, listener.Port());
  auto second = MakeTask(ConnectionType_Channel, "carol", "pw", kHost, listener.Port());
  ASSERT_TRUE(client.SendAuthenticationRequest(first.get()));
  EXPECT_TRUE(client.IsBusy());
  EXPECT_EQ(first->GetTaskStatus(), TaskStatus_Authenticating);
  EXPECT_EQ(first->GetLastActionResult(), 129);

  // The refused task keeps its waiting status and gets no code, so it can be offered again later.
  EXPECT_FALSE(client.SendAuthenticationRequest(second.get()));
  EXPECT_EQ(second->GetTaskStatus(), TaskStatus_ToBeAuthenticated);
  EXPECT_EQ(second->GetLastActionResult(), TrunkhostTask::kNoResult);

  // The reset connection ends the first request, which counts as failed (132) and not as denied
  // (131).
  listener.Close();
  ASSERT_TRUE(Finish(client));
  EXPECT_EQ(first->GetTaskStatus(), TaskStatus_AuthenticationFailed);
  EXPECT_EQ(first->GetLastActionResult(), 132);
  EXPECT_EQ(second->GetTaskStatus(), TaskStatus_ToBeAuthenticated);

  // Free again: the waiting task's log-in starts (and fails at once here).
  ASSERT_TRUE(client.SendAuthenticationRequest(second.get()));
  ASSERT_TRUE(Finish(client));
  EXPECT_EQ(second->GetTaskStatus(), TaskStatus_AuthenticationFailed);
}

TEST(LoginClientBusyTest, ARequestThatTimesOutFailsWith132)
{
  testsupport::TestCertificates certificates{kHost};
  ASSERT_TRUE(certificates.Ok());
  testsupport::LogCapture log(3);
  SilentListener listener;  // stays open: the handshake is never answered
  ASSERT_NE(listener.Port(), 0);
  TrunkhostLoginClient client(kVersion);
  client.SetCaFile(certificates.CaFile());
  client.SetClientFactory([](const char* url, const char* caFile) {
    CQorpLCOptions quick;
    // Short limits bring the failure about quickly; with the listener open, nothing else ends the
    // wait.
    quick.timeouts = SoapClientTimeouts{300, 300, 300};
    return std::make_unique<CQorpLC>(url, caFile, quick);
  });
  auto task = MakeTask(ConnectionType_Channel, "carol", "pw", kHost, listener.Port());
  ASSERT_TRUE(client.SendAuthenticationRequest(task.get()));
  ASSERT_TRUE(Finish(client));
  EXPECT_EQ(task->GetTaskStatus(), TaskStatus_AuthenticationFailed);
  EXPECT_EQ(task->GetLastActionResult(), 132);
  const std::vector<std::string> lines = FailureLines(log.Text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failed (132): server not answering"), std::string::npos) << lines[0];
}

// Every failed request is 132 here; its words tell the server's refusal
// (a fault, an HTTP client error) from an HTTP status that is no word of
// the service (a gateway's or a restarting server's 5xx, a redirect), and
// name the status. The client speaks plain HTTP to the peer here.
TEST(LoginClientStatusTest, AnHttpStatusFailsWith132AndIsNamed)
{
  testsupport::TempFolder folder;
  const std::string caFile = folder.File("ca.pem");
  // The file must exist all the same: SetupQorp opens it before it calls the factory, and fails
  // with 135 otherwise.
  ASSERT_TRUE(testsupport::TempFolder::Write(caFile, "not read: the client speaks plain HTTP"));
  const auto status = [](const std::string& line) {
    return "HTTP/1.1 " + line + "\r\nContent-Type: text/html\r\nContent-Length: 7\r\n\r\n<p></p>";
  };
  const std::string noService = "server not answering: HTTP status ";
  // The 301 case expects the redirect's own status in the reason, so the client must not go on to
  // its Location.
  const struct {
    std::string answer;
    std::string reason;
  } cases[] = {
      {testsupport::ScriptedHttpPeer::FaultResponse("-5"), "refused by the server with result -5"},
      {status("403 Forbidden"), "refused by the server with HTTP status 403"},
      {status("502 Bad Gateway"), noService + "502 in place of the service's answer"},
      {status("503 Service Unavailable"), noService + "503 in place of the service's answer"},
      {status("504 Gateway Timeout"), noService + "504 in place of the service's answer"},
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: https://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
       noService + "301 in place of the service's answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, c.answer.find('\r')));
    testsupport::ScriptedHttpPeer peer;
    peer.Script({{testsupport::ScriptedHttpPeer::Kind::Answer, c.answer}});
    testsupport::LogCapture log(3);
    TrunkhostLoginClient client(kVersion);
    client.SetCaFile(caFile);
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/";
    // Ignores the https URL and the CA file that SetupQorp passes, and uses the peer's plain URL;
    // allowHttp is set for that.
    client.SetClientFactory([&url](const char*, const char*) {
      CQorpLCOptions plain;
      plain.allowHttp = true;
      return std::make_unique<CQorpLC>(url.c_str(), nullptr, plain);
    });
    auto task = MakeTask(ConnectionType_Channel, "carol", "pw", "127.0.0.1", static_cast<uint16_t>(peer.Port()));
    ASSERT_TRUE(client.SendAuthenticationRequest(task.get()));
    ASSERT_TRUE(Finish(client));
    EXPECT_EQ(task->GetTaskStatus(), TaskStatus_AuthenticationFailed);
    EXPECT_EQ(task->GetLastActionResult(), 132);
    const std::vector<std::string> lines = FailureLines(log.Text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("failed (132): " + c.reason), std::string::npos) << lines[0];
  }
}

TEST(LoginClientHelpersTest, LocalAddressTowardsAServer)
{
  SilentListener listener;
  struct Case {
    std::string address;
    uint16_t port;
    bool known;
  };
  const Case cases[] = {
      {kHost, listener.Port(), true},
      {"localhost", listener.Port(), false},  // a host name is not read
      {"300.1.2.3", listener.Port(), false},
      {"", listener.Port(), false},
  };
  for (const Case& c : cases) {
    std::string failure;
    const std::string local = TrunkhostLoginClient::LocalAddressTowards(c.address, c.port, &failure);
    if (c.known) {
      // The kernel picks the sending address, which differs from the one connected to, so this
      // shows that the local end is returned.
      EXPECT_EQ(local, "127.0.0.1") << c.address;
      EXPECT_TRUE(failure.empty());
    } else {
      EXPECT_EQ(local, TrunkhostLoginClient::kUnknownAddress) << c.address;
      // The socket opens in each of these cases, and the address text fails only at the connect
      // step.
      EXPECT_EQ(failure, "Connect") << c.address;
    }
  }
}

}  // namespace
