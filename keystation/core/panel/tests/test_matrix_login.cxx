// The matrix log-in against a controller's TCP port on 127.0.0.1: the
// request's bytes, the reply rule, the media address fail-over, the log-in
// timer through shortened periods and the network configuration.
#include "coreTestSupport.h"

#include <keystation/panel/qclientLogin.h>

#include <basekit/fcDigest.h>

#include <testsupport/refusedDigests.h>
#include <testsupport/traceCapture.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

using coretest::CoreRig;
using coretest::MatrixLoginResponder;
using coretest::MatrixReply;

namespace {

// Distinct loopback addresses let a test tell from the MakeCall text which of the two media
// addresses was used. kNoAddress2 is the second address that must not be used for a fail-over.
const uint8_t kAddress1[4] = {127, 0, 0, 2};
const uint8_t kAddress2[4] = {127, 0, 0, 3};
const uint8_t kNoAddress2[4] = {255, 255, 255, 0};

// Each test scripts the responder, hands over credentials, logs in and reads the recorders of the
// rig. The log-in runs on a thread of its own, so results are awaited and the thread is joined
// before anything is checked.
class MatrixLogin : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Port 0 would mean that the responder is not listening, and the address made in Credentials
    // would be unusable.
    ASSERT_NE(0, responder.Port());
    // 300 ms keeps the silent replies quick, yet is well above the 30 ms periods of the timer
    // test, so there the timer fires first.
    rig.core->MatrixLoginClient().SetReceiveTimeoutMs(300);
  }

  // Credentials as the server hands them over, then the GUI's log-in.
  void Credentials(const std::string& name = "operator", const std::string& password = "mx-secret")
  {
    rig.core->ReceiveAltCredentials("call-9", 1055, "127.0.0.1:" + std::to_string(responder.Port()), name, password, "",
                                    1, 1);
  }
  // Runs one log-in to its end; the GUI's matrix log-in results.
  std::vector<std::string> LogIn(int retry = 0)
  {
    // The recorder keeps the results of earlier log-ins, so the wait is for one more than it holds
    // now. The returned list is cumulative too: a test's first log-in gives one entry, its second
    // gives two.
    const size_t before = rig.Gui().CountNamed("OnReceiveLoginResult");
    rig.core->Login2Quintar(retry);
    EXPECT_TRUE(rig.Gui().WaitFor("OnReceiveLoginResult", before + 1, std::chrono::seconds(10)));
    // The result reaches the GUI while the log-in thread may still be running. Joining it lets the
    // caller read the recorders and start another log-in without a race.
    rig.core->MatrixLoginClient().JoinThread();
    return rig.Gui().CallsNamed("OnReceiveLoginResult");
  }
  // Ends the matrix call as the engine would, with an end reason.
  void EndCall(int reason)
  {
    // The reason is set on the media recorder before the core hears of the cleared call, so both
    // sources agree. Clearing the call also lets the next LogIn send a request: with a call up,
    // Login2Quintar just returns its token and LogIn would wait in vain.
    rig.media->lastEndReason = reason;
    rig.core->SetCallCleared(rig.core->GetQntCallToken(), reason);
  }

  // Declared before the rig, so it is destroyed after it: the core is gone before the port it may
  // still be connected to closes.
  MatrixLoginResponder responder;
  CoreRig rig;
};

TEST_F(MatrixLogin, RequestCarriesTheCutNameAndTheNetworkType)
{
  // The reply must be a good one, because LogIn waits for a result; the test itself looks at the
  // request alone.
  responder.Script({MatrixReply(kAddress1, 4569, kAddress2, 4570)});
  Credentials("abcdefghijkl");
  LogIn();
  const std::vector<std::string> requests = responder.Requests();
  ASSERT_EQ(1U, requests.size());
  // All 56 bytes start as zero, so the comparison also proves that the bytes not set below are
  // sent as zero. The twelve-letter name is cut to ten and fills bytes 2 to 11.
  std::string expected(56, '\0');
  expected[0] = 0x0B;
  expected[1] = 0x35;
  expected.replace(2, 10, "abcdefghij");
  expected[40] = 6;  // the default network type 3, doubled
  expected[44] = static_cast<char>(0x80);
  expected[45] = 0x14;
  EXPECT_EQ(expected, requests[0]);
}

// The name starts at byte 2, so "abc" ends at byte 4 and bytes 5 to 11 are padding. Network type 1
// goes out as 2 in byte 40.
TEST(MatrixRequest, ShortNameIsPaddedAndTypeDoubled)
{
  std::array<uint8_t, 56> bytes{};
  ASSERT_TRUE(qclientLogin::BuildRequest("abc", 1, bytes));
  EXPECT_EQ('c', bytes[4]);
  for (int i = 5; i < 12; ++i)
    EXPECT_EQ(0, bytes[i]) << i;
  EXPECT_EQ(2, bytes[40]);
}

// One row of the reply table: the pieces are what the controller writes, in order, and hold keeps
// the connection open afterwards instead of closing it. The result is the second number in
// OnReceiveLoginResult.
struct ReplyCase {
  const char* name;
  std::vector<std::string> pieces;
  bool hold;
  int result;
  bool digestsRefused = false;  // no MD5 to be had for the media key
};

class MatrixReplyRule : public MatrixLogin, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(MatrixReplyRule, GivesTheResult)
{
  const ReplyCase& c = GetParam();
  responder.Script(c.pieces, c.hold);
  Credentials();
  // Held in an optional so that the refusal begins after the credentials are stored and ends once
  // LogIn has joined the thread; it covers the log-in and nothing else.
  std::optional<testsupport::RefusedDigests> refused;
  if (c.digestsRefused)
    refused.emplace();
  const std::vector<std::string> results = LogIn();
  refused.reset();
  ASSERT_EQ(1U, results.size());
  // 153 is the one result in the table that places a call. The others, 154 included, must leave no
  // call and no media server behind.
  if (c.result == 153) {
    EXPECT_EQ("OnReceiveLoginResult(1,153,call-1,0)", results[0]);
    // Address 1, called number 1 (channel 0 + 1), the matrix call string in
    // clear, call kind 1 and the matrix time-out.
    const std::vector<std::string> calls = rig.media->log.Named("MakeCall");
    ASSERT_EQ(1U, calls.size());
    // The text between srccallid= and :mediakey= is not compared, so the call is checked by its
    // head and its tail.
    const std::string head = "MakeCall(127.0.0.2:4569,1,username=client_ivr.operator:userid=1:srccallid=";
    // The media key: MD5("operator" "mx-secret").
    const std::string tail = ":mediakey=383bbd578d2a06e2c49a91677fb6e8bf:encryption=off,1,10)";
    EXPECT_EQ(head, calls[0].substr(0, head.size()));
    // Greater, not equal, demands a non-empty srccallid. It also keeps the subtraction in the next
    // line from wrapping below zero on a short string.
    ASSERT_GT(calls[0].size(), head.size() + tail.size());
    EXPECT_EQ(tail, calls[0].substr(calls[0].size() - tail.size()));
    EXPECT_EQ(0, rig.core->GetQntLoginState());
    EXPECT_EQ(1, rig.core->GetQntCallState());
  } else {
    EXPECT_EQ("OnReceiveLoginResult(1," + std::to_string(c.result) + ",QNT Login Failed,0)", results[0]);
    EXPECT_TRUE(rig.media->log.Named("MakeCall").empty());
    EXPECT_EQ("", std::string(rig.core->GetQntMediaServer()));
  }
}

std::string Whole()
{
  return MatrixReply(kAddress1, 4569, kAddress2, 4570);
}

// Fourteen bytes are enough, whether the controller then closes or falls silent; thirteen give
// 150. A first byte of FF gives 151 even when it is the whole reply. Silence gives 150 once the
// receive time-out has passed.
const ReplyCase kReplyCases[] = {
    {"Whole", {Whole()}, false, 153},
    {"FourteenBytesThenClose", {Whole().substr(0, 14)}, false, 153},
    {"SplitOverTwoReads", {Whole().substr(0, 9), Whole().substr(9)}, false, 153},
    {"FourteenBytesThenSilence", {Whole().substr(0, 14)}, true, 153},
    {"Denied", {std::string(1, '\xFF') + Whole().substr(1)}, false, 151},
    {"DeniedOneByte", {std::string(1, '\xFF')}, false, 151},
    {"ThirteenBytes", {Whole().substr(0, 13)}, false, 150},
    {"ClosedAtOnce", {}, false, 150},
    {"Silent", {}, true, 150},
    {"WholeButNoMediaKey", {Whole()}, false, 154, true},
};

// The row's name becomes part of the test's name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Replies, MatrixReplyRule, ::testing::ValuesIn(kReplyCases),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// Reason 21 moves the next log-in to the other address: first, second, then back to the first.
// Reason 0 leaves the choice alone, so the fourth call uses the first address again. One script
// answers all four log-ins.
TEST_F(MatrixLogin, FailsOverAfterHostOfflineAndBack)
{
  responder.Script({Whole()});
  Credentials();
  LogIn();
  EndCall(21);
  LogIn();
  EndCall(21);
  LogIn();
  EndCall(0);
  LogIn();
  const std::vector<std::string> calls = rig.media->log.Named("MakeCall");
  ASSERT_EQ(4U, calls.size());
  // Position 0 means that the call text begins so, and the comma after the port keeps a longer
  // port number from matching.
  EXPECT_EQ(0U, calls[0].find("MakeCall(127.0.0.2:4569,"));
  EXPECT_EQ(0U, calls[1].find("MakeCall(127.0.0.3:4570,"));
  EXPECT_EQ(0U, calls[2].find("MakeCall(127.0.0.2:4569,"));
  EXPECT_EQ(0U, calls[3].find("MakeCall(127.0.0.2:4569,"));
}

TEST_F(MatrixLogin, NeverFailsOverToABroadcastAddress)
{
  responder.Script({MatrixReply(kAddress1, 4569, kNoAddress2, 4570)});
  Credentials();
  LogIn();
  EndCall(21);
  LogIn();
  const std::vector<std::string> calls = rig.media->log.Named("MakeCall");
  ASSERT_EQ(2U, calls.size());
  EXPECT_EQ(0U, calls[1].find("MakeCall(127.0.0.2:4569,"));
}

TEST_F(MatrixLogin, TimerHangsUpACallThatNeverComesUp)
{
  responder.Script({Whole()});
  Credentials();
  // A minute for the first two periods keeps the timer from firing during the first, successful
  // log-in.
  rig.core->SetMatrixLoginPeriods(60000, 60000, 20);
  rig.core->Login2Quintar(0);
  ASSERT_TRUE(rig.Gui().WaitFor("OnReceiveLoginResult", 1, std::chrono::seconds(10)));
  rig.core->MatrixLoginClient().JoinThread();
  // Accepted: the timer stopped with the call placed.
  EXPECT_EQ(0, rig.core->GetQntLoginState());

  // A log-in whose call never comes up: the timer (shortened) hangs it up.
  rig.core->SetMatrixLoginPeriods(30, 30, 20);
  // Without this the call from the first log-in would still be up and the second would return its
  // token without connecting.
  EndCall(0);
  // No pieces and hold set: the connection is taken and stays open, but no reply comes.
  responder.Script({}, true);
  rig.core->Login2Quintar(1);
  // The controller stays silent longer than the timer: it hangs up.
  ASSERT_TRUE(rig.media->log.WaitForNamed("HangupCall", 1));
  // The hang-up can be recorded before the state reaches 103, so the state is polled for up to
  // five seconds rather than read once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (rig.core->GetQntLoginState() != 103 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(103, rig.core->GetQntLoginState());
  EXPECT_EQ("", std::string(rig.core->GetQntCallToken()));
  // The log-in thread may still be in its 300 ms receive wait; it must end before the fixture is
  // taken down.
  rig.core->MatrixLoginClient().JoinThread();
}

TEST_F(MatrixLogin, WhileLoggedInReturnsTheTokenAndSendsNothing)
{
  responder.Script({Whole()});
  Credentials();
  LogIn();
  EXPECT_EQ("call-1", std::string(rig.core->Login2Quintar(0)));
  // The one request is from LogIn; the second call to Login2Quintar opened no further connection.
  EXPECT_EQ(1U, responder.Requests().size());
}

// A controller whose host drops the connection's first packets (here a
// listener whose queue is full, which the system treats so): the log-in
// fails with 148 within the receive time-out, not after the system's
// minutes of retries.
TEST_F(MatrixLogin, AConnectionNeverTakenFailsWithinTheReceiveTimeOut)
{
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  // The port is still zero here, so the system picks a free one; getsockname reads it back for the
  // connections below.
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at));
  ASSERT_EQ(0, ::listen(listener, 0));
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length));
  std::vector<int> queued;
  // Nothing accepts on this listener, so connections stay queued. With a backlog of 0, two are
  // enough to fill it. They are non-blocking because a connect that finds no room would otherwise
  // hang the test.
  for (int i = 0; i < 2; ++i) {
    queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(queued.back(), reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  // Gives the queued connections time to take their places before the log-in tries its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  testsupport::LogCapture capture;
  rig.core->ReceiveAltCredentials("call-9", 1055, "127.0.0.1:" + std::to_string(ntohs(at.sin_port)), "operator", "pw",
                                  "", 1, 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(std::vector<std::string>{"OnReceiveLoginResult(1,148,QNT Login Failed,0)"}, LogIn());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(1,
            capture.Count("connecting to the CPU failed: " + std::to_string(ETIMEDOUT) +
                          " (no connection within the receive time-out)"))
      << capture.Text();
  // Kept open until the log-in has failed, because the full queue is what makes its connection
  // attempt go unanswered.
  for (const int fd : queued)
    ::close(fd);
  ::close(listener);
}

// Among the rows are a missing colon, a missing host or port, port 70000 above the limit of 65535,
// port 0 and a host name in place of a numeric address. Login2Quintar refuses them directly, so
// there is no GUI result to wait for, and the state stays 0.
TEST_F(MatrixLogin, UnusableAddressesFailOnceWithoutAConnection)
{
  for (const char* address : {"", "127.0.0.1", ":4000", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:70000", "127.0.0.1:0",
                              "controller.example:4000"}) {
    rig.core->ReceiveAltCredentials("call-9", 1055, address, "operator", "pw", "", 1, 1);
    EXPECT_EQ("", std::string(rig.core->Login2Quintar(0))) << address;
    EXPECT_EQ(0, rig.core->GetQntLoginState()) << address;
  }
  EXPECT_TRUE(responder.Requests().empty());
  EXPECT_EQ(0U, rig.Gui().CountNamed("OnReceiveLoginResult"));
}

TEST_F(MatrixLogin, KeyPressGoesOutOnTheMatrixDataToken)
{
  responder.Script({Whole()});
  Credentials();
  LogIn();
  rig.core->SetCallEstablished("call-1", "pc:*", "iax2:matrix");
  EXPECT_EQ(2, rig.core->GetQntCallState());
  // The status names the call token call-1, but the update must appear under data-call-1.
  rig.core->SetStatusChanged("call-1", 12, 1, 1, "");
  EXPECT_EQ(std::vector<std::string>{"SetFieldUpdate(data-call-1,12,1,1,)"}, rig.Data().log.Named("SetFieldUpdate"));
}

TEST_F(MatrixLogin, UnchangedNetworkConfigurationKeepsTheLogIn)
{
  responder.Script({Whole()});
  Credentials();
  LogIn();
  QntNetworkConfigurationData data;
  data.min_jb = 40;
  data.max_jb = 200;
  data.fec_level = 1;
  rig.core->QntHandleNetworkConfigurationData(&data);
  EXPECT_EQ(1U, rig.media->log.Named("Stop(").size());
  // Ends the call so that the second LogIn is a fresh one. The same data then arrives again, and
  // the Stop count staying at 1 shows that it changed nothing.
  rig.core->SetCallCleared("call-1", 0);
  LogIn();
  rig.core->QntHandleNetworkConfigurationData(&data);
  EXPECT_EQ(1U, rig.media->log.Named("Stop(").size());
  EXPECT_EQ(24, rig.config->GetQuintarConfig().GetFrameSize());
}

TEST_F(MatrixLogin, SecretsStayOutOfTheLogAtTheHighestTraceLevel)
{
  std::string text;
  std::vector<std::string> found;
  {
    // The capture lives in its own block, so the raised trace level ends before the checks; text
    // and found outlive it.
    testsupport::HighestTraceCapture capture;
    responder.Script({Whole()});
    Credentials("operator", "mx-Very-Secret");
    LogIn();
    text = capture.Text();
    // The media key is derived from name and password, so its MD5 text must stay out of the log as
    // well as the password.
    found = capture.Found({"mx-Very-Secret", FCMd5Hex("operator", "mx-Very-Secret").value()});
  }
  // Proves that the log-in was traced at all; an empty capture would pass the next check without
  // meaning.
  ASSERT_NE(std::string::npos, text.find("Login2Quintar"));
  EXPECT_EQ(std::vector<std::string>(), found);
}

}  // namespace
