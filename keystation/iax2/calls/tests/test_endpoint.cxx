// The IAX2 endpoint's own services: party dissection, local call numbers,
// the retry budget, status queries without a call, registration challenges
// from strangers, duplicate NEW requests, first replies that match only
// their own call, the socket's buffer sizes and the names of its threads.
#include <iax2/calls/iax2IndependentProcessor.h>
#include <iax2/calls/iax2Party.h>
#include <testsupport/iax2Loopback.h>
#include <testsupport/refusedDigests.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

using namespace iax2test;

namespace {

TEST(IAX2Party, SplitsThePartyText)
{
  struct Case {
    const char* party;
    std::vector<const char*> parts;
  };
  const Case cases[] = {
      {"iax2:user@host", {"iax2", "user", "UDP", "host", "4569", "", ""}},
      {"a@b@host:5000/ext+ctx", {"iax2", "a@b", "UDP", "host", "5000", "ext", "ctx"}},
      {"host/ext", {"iax2", "", "UDP", "host", "4569", "ext", ""}},
      {"tcp$host+ctx", {"iax2", "", "tcp", "host", "4569", "", "ctx"}},
      {"iax2:username=x:userid=1:srccallid=7:mediakey=00@127.0.0.1:6001",
       {"iax2", "username=x:userid=1:srccallid=7:mediakey=00", "UDP", "127.0.0.1", "6001", "", ""}},
      {"iax2:", {"iax2", "", "UDP", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    const auto parts = XambIAX2SplitRemoteParty(c.party);
    ASSERT_EQ(parts.size(), 7u);
    for (size_t i = 0; i < 7; ++i)
      EXPECT_EQ(parts[i], c.parts[i]) << c.party << " part " << i;
  }
  EXPECT_EQ(XambIAX2RedactParty("iax2:username=x:mediakey=0011@h"), "iax2:username=x:mediakey=***@h");
}

int KernelLimit(const char* file)
{
  std::ifstream in(file);
  int value = 0;
  in >> value;
  return value;
}

TEST(IAX2EndPointSocket, BufferSizesAreSettingsWithLargeDefaults)
{
  struct Case {
    int receive, send;
  };
  CallSide defaults;
  EXPECT_GE(defaults.iax->GetReceiveBufferSize(), 1 << 20);
  EXPECT_GE(defaults.iax->GetSendBufferSize(), 1 << 20);
  for (Case c : {Case{defaults.iax->GetReceiveBufferSize(), defaults.iax->GetSendBufferSize()}, Case{150000, 90000}}) {
    CallSide side;
    side.iax->SetSocketBufferSizes(c.receive, c.send);
    ASSERT_TRUE(side.Start());
    int receive = 0, send = 0;
    ASSERT_TRUE(side.iax->GetSocket()->GetOption(SO_RCVBUF, receive, SOL_SOCKET));
    ASSERT_TRUE(side.iax->GetSocket()->GetOption(SO_SNDBUF, send, SOL_SOCKET));
    // The kernel grants up to its limit (and reports twice what it keeps for data).
    EXPECT_GE(receive, std::min(c.receive, KernelLimit("/proc/sys/net/core/rmem_max"))) << c.receive;
    EXPECT_GE(send, std::min(c.send, KernelLimit("/proc/sys/net/core/wmem_max"))) << c.send;
  }
}

class EndPointServices : public ::testing::Test {
 protected:
  void SetUp() override
  {
    SchedulerThread::EnsureRunning();
    ASSERT_TRUE(side.Start());
    ASSERT_TRUE(probe.Listen(PIPSocket::Address::GetLoopback(), 0, 0));
  }

  // A full frame from the probe: 14-byte header, then the elements.
  void Send(int sourceCall, int destCall, uint32_t timestamp, int type, int subclass,
            const std::vector<uint8_t>& body = {}, WORD toPort = 0)
  {
    std::vector<uint8_t> b = {uint8_t(0x80 | (sourceCall >> 8)),
                              uint8_t(sourceCall),
                              uint8_t(destCall >> 8),
                              uint8_t(destCall),
                              uint8_t(0x80 | (sourceCall >> 8)),
                              uint8_t(sourceCall),
                              uint8_t(timestamp >> 24),
                              uint8_t(timestamp >> 16),
                              uint8_t(timestamp >> 8),
                              uint8_t(timestamp),
                              0,
                              0,
                              uint8_t(type),
                              uint8_t(subclass)};
    b.insert(b.end(), body.begin(), body.end());
    ASSERT_TRUE(
        probe.WriteTo(b.data(), int(b.size()), PIPSocket::Address::GetLoopback(), toPort != 0 ? toPort : side.Port()));
  }

  // The next datagram to the probe within the time, or nothing.
  std::vector<uint8_t> Receive(int milliseconds = 2000)
  {
    if (!probe.WaitForRead(milliseconds))
      return {};
    uint8_t b[1500];
    PIPSocket::Address from;
    WORD port = 0;
    if (!probe.ReadFrom(b, sizeof(b), from, port))
      return {};
    return std::vector<uint8_t>(b, b + probe.GetLastReadCount());
  }

  CallSide side;
  PUDPSocket probe;
};

TEST_F(EndPointServices, LocalCallNumbersWrapWithinTheIncomingRange)
{
  side.iax->SetNextCallNumber(16381);
  EXPECT_EQ(side.iax->NewIncomingCallNumber(), 0x7FFD);
  EXPECT_EQ(side.iax->NewIncomingCallNumber(), 0x7FFE);
  EXPECT_EQ(side.iax->NewIncomingCallNumber(), 0x4001);
}

TEST_F(EndPointServices, NetworkTimeoutSetsTheRetryBudget)
{
  side.iax->SetNetworkTimeout(1);
  EXPECT_EQ(XambIAX2FullFrame::GetRetryBudget(), 1);
  side.iax->SetNetworkTimeout(60);
  EXPECT_EQ(XambIAX2FullFrame::GetRetryBudget(), 30);
}

TEST_F(EndPointServices, PingWithoutACallIsAnsweredWithPong)
{
  Send(100, 0, 1234, 6, 2);
  const auto reply = Receive();
  ASSERT_GE(reply.size(), 14u);
  EXPECT_EQ(reply[12], 6);  // protocol frame
  EXPECT_EQ(reply[13], 3);  // PONG
  EXPECT_EQ(((reply[2] & 0x7F) << 8) | reply[3], 100);  // to the PING's call number
  EXPECT_EQ((uint32_t(reply[6]) << 24) | (uint32_t(reply[7]) << 16) | (uint32_t(reply[8]) << 8) | reply[9],
            1234u);  // with its timestamp
  EXPECT_EQ(side.manager.GetCallCount(), 0);
}

TEST_F(EndPointServices, RegistrationChallengeFromAStrangerIsDropped)
{
  // Methods: MD5 and plain text; a challenge; the endpoint has a password.
  side.iax->SetPassword("secret");
  Send(200, 0, 50, 6, 14, {14, 2, 0, 3, 15, 3, 'a', 'b', 'c'});
  EXPECT_TRUE(Receive(400).empty());
  EXPECT_FALSE(side.iax->GetSpecialPacketHandler()->IsRegistrationTimerRunning());
}

TEST_F(EndPointServices, GarbageAndFramesOfNoCallAreDropped)
{
  const std::vector<std::vector<uint8_t>> junk = {
      {},
      {1},
      {0x80, 1, 0},
      {0x80, 1, 0, 0, 0x80, 1, 0, 0, 0, 0, 0, 0, 6},  // too short for a header
      {0x00, 0x05, 1, 0x00, 0x04, 0, 0, 1, 2, 3},  // mini frame of no call
  };
  for (const auto& d : junk)
    probe.WriteTo(d.data(), int(d.size()), PIPSocket::Address::GetLoopback(), side.Port());
  Send(300, 5, 10, 6, 5);  // HANGUP of no call
  Send(300, 5, 10, 4, 3);  // RINGING of no call
  Send(300, 0, 10, 6, 1);  // NEW in clear: refused while encryption is required
  Send(300, 5, 10, 6, 4);  // a stray ACK
  EXPECT_TRUE(Receive(400).empty());
  EXPECT_EQ(side.manager.GetCallCount(), 0);
  // The endpoint still answers afterwards.
  Send(101, 0, 77, 6, 2);
  EXPECT_FALSE(Receive().empty());
}

TEST_F(EndPointServices, FirstRepliesMatchOnlyTheirOwnCall)
{
  // Two outgoing calls to the probe wait for their first reply; a reply
  // finds its call by the peer's address and port and our call number.
  PString tokens[2];
  int callNumbers[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(side.manager.SetUpCall("pc:*", CallString(probe.GetPort(), kKey, false, 7 + i), tokens[i]));
    for (std::vector<uint8_t> d = Receive(5000); callNumbers[i] == 0; d = Receive(5000)) {
      ASSERT_FALSE(d.empty());
      const int number = d.size() >= 14 ? ((d[0] & 0x7F) << 8) | d[1] : 0;
      if (d.size() >= 14 && d[12] == 6 && d[13] == 1 && (i == 0 || number != callNumbers[0]))  // a NEW
        callNumbers[i] = number;
    }
  }
  ASSERT_NE(callNumbers[0], callNumbers[1]);
  ASSERT_EQ(side.manager.GetCallCount(), 2);

  PUDPSocket stranger;
  ASSERT_TRUE(stranger.Listen(PIPSocket::Address::GetLoopback(), 0, 0));
  const int unused = callNumbers[0] + callNumbers[1] + 1;
  struct Reply {
    PUDPSocket* from;
    int destCall;
    int callsLeft;
  };
  const Reply replies[] = {
      {&stranger, callNumbers[0], 2},  // right call number, wrong port
      {&probe, unused, 2},  // right peer, no such call
      {&probe, callNumbers[1], 1},  // ends only the second call
      {&probe, callNumbers[0], 0},
  };
  for (const Reply& r : replies) {
    const std::vector<uint8_t> reject = {
        0x81, 0x2C, uint8_t(r.destCall >> 8), uint8_t(r.destCall), 0x81, 0x2C, 0, 0, 0, 10, 0, 1, 6, 6};
    ASSERT_TRUE(r.from->WriteTo(reject.data(), int(reject.size()), PIPSocket::Address::GetLoopback(), side.Port()));
    if (r.callsLeft == 2)
      PThread::Sleep(PTimeInterval(300));
    EXPECT_TRUE(WaitFor([&] { return side.manager.GetCallCount() == PINDEX(r.callsLeft); })) << r.destCall;
    if (r.callsLeft == 1) {
      EXPECT_FALSE(side.manager.HasCall(tokens[1]));
      EXPECT_TRUE(side.manager.HasCall(tokens[0]));
    }
  }
}

TEST_F(EndPointServices, DuplicateNewMakesOneCall)
{
  side.iax->SetEncryptionRequired(false);
  // NEW with version, format and capability (uLaw).
  const std::vector<uint8_t> body = {11, 2, 0, 2, 9, 4, 0, 0, 0, 4, 8, 4, 0, 0, 0, 4};
  Send(400, 0, 3, 6, 1, body);
  Send(400, 0, 3, 6, 1, body);
  ASSERT_TRUE(WaitFor([&] { return side.manager.GetCallCount() == 1; }));
  PThread::Sleep(PTimeInterval(200));
  EXPECT_EQ(side.manager.GetCallCount(), 1);
  EXPECT_EQ(side.iax->GetConnectionCount(), 1);
}

// A manager that counts the calls it clears, with their end reasons.
class ClearCountingManager : public RecordingManager {
 public:
  // The release threads use this class's members: they end before those go.
  ~ClearCountingManager() override
  {
    ClearAllCalls();
    WaitForAllCallsCleared(PTimeInterval(0, 10));
  }
  void OnClearedCall(OpalCall& call) override
  {
    TsaLockGuard lock(clearedMutex);
    clearedReasons.push_back(call.GetCallEndReason());
  }
  std::vector<int> ClearedReasons()
  {
    TsaLockGuard lock(clearedMutex);
    return clearedReasons;
  }

 private:
  TsaMutex clearedMutex;
  std::vector<int> clearedReasons TSA_GUARDED_BY(clearedMutex);
};

// An IAX2 endpoint that clears every call of its manager while it makes the
// connection of a call from the network (as a hang-up of every call at the
// program's end may meet an arriving call), and notes what the call was
// like right after that clear.
class ClearingWhileMakingEndPoint : public XambIAX2EndPoint {
 public:
  explicit ClearingWhileMakingEndPoint(ClearCountingManager& m) : XambIAX2EndPoint(m), counting(m) {}
  ~ClearingWhileMakingEndPoint() override { Shutdown(); }
  XambIAX2Connection* CreateConnection(OpalCall& call, const PString& token, void* userData, const PString& remoteParty,
                                       AuthenticationData* authData, EncryptionInfo* encryptionInfo) override
  {
    GetManager().ClearAllCalls(OpalConnection::EndedByLocalUser);
    stillInTable = GetManager().HasCall(call.GetToken());
    clearedMeanwhile = int(counting.ClearedReasons().size());
    made = true;
    return XambIAX2EndPoint::CreateConnection(call, token, userData, remoteParty, authData, encryptionInfo);
  }
  ClearCountingManager& counting;
  std::atomic<bool> made{false};
  std::atomic<bool> stillInTable{false};
  std::atomic<int> clearedMeanwhile{-1};
};

// A call from the network stays in its set-up while the endpoint makes its
// connection: a clear of every call meanwhile neither ends it nor takes it
// from the call table; it is finished once the connection is in, and the
// call ends once, with the clear's reason.
TEST_F(EndPointServices, AClearWhileACallFromTheNetworkIsMadeEndsItOnceItsConnectionIsIn)
{
  ClearCountingManager manager;
  new LocalEndPoint(manager);
  auto* iax = new ClearingWhileMakingEndPoint(manager);
  iax->SetListenPort(0);
  iax->SetEncryptionRequired(false);
  manager.AddRouteEntry("iax2:.*=pc:incoming");
  ASSERT_TRUE(iax->Initialise());

  Send(410, 0, 3, 6, 1, {11, 2, 0, 2, 9, 4, 0, 0, 0, 4, 8, 4, 0, 0, 0, 4}, iax->GetListenPort());
  ASSERT_TRUE(WaitFor([&] { return !manager.ClearedReasons().empty(); }));
  ASSERT_TRUE(iax->made.load());
  EXPECT_TRUE(iax->stillInTable.load()) << "the clear took the call before its connection existed";
  EXPECT_EQ(iax->clearedMeanwhile.load(), 0) << "the call ended before its connection existed";
  EXPECT_TRUE(WaitFor([&] { return manager.GetCallCount() == 0 && iax->GetConnectionCount() == 0; }));
  EXPECT_EQ(manager.ClearedReasons(), std::vector<int>{OpalConnection::EndedByLocalUser});
}

// First-time frames (no R bit) to the probe, as "type/subclass", until quiet
// for quietMs. The first frame may take longer on a loaded machine.
std::vector<std::string> Frames(const std::function<std::vector<uint8_t>(int)>& receive, int quietMs,
                                std::vector<std::vector<uint8_t>>* bodies = nullptr)
{
  std::vector<std::string> out;
  auto d = receive(5000);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (; !d.empty() && std::chrono::steady_clock::now() < end; d = receive(quietMs)) {
    if (d.size() < 14 || (d[0] & 0x80) == 0 || (d[2] & 0x80) != 0)
      continue;
    out.push_back(std::to_string(d[12]) + "/" + std::to_string(d[13]));
    if (bodies != nullptr)
      bodies->push_back(std::vector<uint8_t>(d.begin() + 14, d.end()));
  }
  return out;
}

// The value of an element in a frame body, or nothing.
std::vector<uint8_t> Element(const std::vector<uint8_t>& body, int type)
{
  for (size_t i = 0; i + 2 <= body.size() && i + 2 + body[i + 1] <= body.size(); i += 2 + body[i + 1])
    if (body[i] == type)
      return std::vector<uint8_t>(body.begin() + long(i) + 2, body.begin() + long(i) + 2 + body[i + 1]);
  return {};
}

TEST_F(EndPointServices, NewWithoutACommonCodecGetsRejectInvalAndHangup)
{
  side.iax->SetEncryptionRequired(false);
  // Capability and format: GSM only (bit 2), which this side does not have.
  Send(500, 0, 3, 6, 1, {11, 2, 0, 2, 9, 4, 0, 0, 0, 2, 8, 4, 0, 0, 0, 2});
  std::vector<std::vector<uint8_t>> bodies;
  const auto frames = Frames([&](int ms) { return Receive(ms); }, 500, &bodies);
  ASSERT_EQ(frames, (std::vector<std::string>{"6/6", "6/10", "6/5"}));  // REJECT, INVAL, HANGUP
  const auto cause = Element(bodies[0], 22);
  EXPECT_EQ(std::string(cause.begin(), cause.end()), "Unable to negotiate codec");
  EXPECT_EQ(Element(bodies[0], 42), std::vector<uint8_t>{58});
  const auto hangupCause = Element(bodies[2], 22);
  EXPECT_EQ(std::string(hangupCause.begin(), hangupCause.end()), "No matching codec");
  EXPECT_TRUE(WaitFor([&] { return side.manager.GetCallCount() == 0; }));
}

TEST_F(EndPointServices, CodecFromBitsTakesThePeersPreferenceAmongLocalFormats)
{
  side.iax->SetEncryptionRequired(false);
  // The peer offers uLaw and ALaw (4 | 8) and prefers ALaw; no framing elements.
  Send(600, 0, 3, 6, 1, {11, 2, 0, 2, 9, 4, 0, 0, 0, 8, 8, 4, 0, 0, 0, 12, 4, 4, 'p', 'e', 'e', 'r'});
  std::vector<std::vector<uint8_t>> bodies;
  const auto frames = Frames([&](int ms) { return Receive(ms); }, 500, &bodies);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], "6/7");  // ACCEPT
  EXPECT_EQ(Element(bodies[0], 9), (std::vector<uint8_t>{0, 0, 0, 8}));
  // A caller that is not one of ours gets the format element only.
  EXPECT_TRUE(Element(bodies[0], 41).empty());
  EXPECT_TRUE(Element(bodies[0], 29).empty());
  EXPECT_NE(std::find(frames.begin(), frames.end(), "4/3"), frames.end());  // RINGING
}

TEST_F(EndPointServices, RegistrationChallengeFromTheCallPeerIsAnsweredWithMd5Only)
{
  side.iax->SetEncryptionRequired(false);
  side.iax->SetPassword("secret");
  // The probe becomes the peer of a call.
  Send(400, 0, 3, 6, 1, {11, 2, 0, 2, 9, 4, 0, 0, 0, 4, 8, 4, 0, 0, 0, 4});
  ASSERT_TRUE(WaitFor([&] { return side.manager.GetCallCount() == 1; }));
  Frames([&](int ms) { return Receive(ms); }, 200);

  // The answer to a REGAUTH with the challenge "abc": a REGREL with the MD5
  // result and the user name, never the password; without an MD5 result to
  // give, a REGREJ with cause code 58.
  struct Case {
    const char* name;
    uint8_t methods;
    bool digestsRefused;
    bool answered;
  };
  const Case cases[] = {
      {"MD5 and plain text", 3, false, true},
      {"plain text only", 1, false, false},
      {"MD5 with no digest to be had", 2, true, false},
  };
  uint16_t source = 701;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> bodies;
    std::vector<std::string> frames;
    {
      std::optional<testsupport::RefusedDigests> refused;
      if (c.digestsRefused)
        refused.emplace();
      Send(source, 0, source - 641, 6, 14, {14, 2, 0, c.methods, 15, 3, 'a', 'b', 'c'});
      frames = Frames([&](int ms) { return Receive(ms); }, 300, &bodies);
    }
    ++source;
    const auto regrel = std::find(frames.begin(), frames.end(), "6/17");
    const auto regrej = std::find(frames.begin(), frames.end(), "6/16");
    if (c.answered) {
      ASSERT_NE(regrel, frames.end());
      EXPECT_EQ(regrej, frames.end());
      const auto& body = bodies[size_t(regrel - frames.begin())];
      const auto md5 = Element(body, 16);
      EXPECT_EQ(std::string(md5.begin(), md5.end()), "33e7cb694fb6fb2f848af6774d9ff138");  // MD5("abcsecret")
      const auto user = Element(body, 6);
      EXPECT_EQ(std::string(user.begin(), user.end()), "xambiax2");
      EXPECT_TRUE(Element(body, 7).empty());
      EXPECT_TRUE(side.iax->GetSpecialPacketHandler()->IsRegistrationTimerRunning());
    } else {
      ASSERT_NE(regrej, frames.end());
      EXPECT_EQ(regrel, frames.end());
      EXPECT_EQ(Element(bodies[size_t(regrej - frames.begin())], 42), std::vector<uint8_t>{58});
    }
  }
}

TEST_F(EndPointServices, ThreadsKeepTheirFullNames)
{
  XambIAX2IndependentProcessor* special = side.iax->GetSpecialPacketHandler();
  ASSERT_TRUE(WaitFor([&] { return special->GetThreadName() == "Special Iax packets"; }));
}

TEST(IAX2EndPointSocket, ListenAddressLimitsWhereTheEndpointAnswers)
{
  // A PING to each loopback address: the endpoint bound to 127.0.0.2 answers
  // there only, from that address; one bound to every address answers both.
  struct Case {
    const char* bound;  // null: every address
    bool answersOn1, answersOn2;
  };
  for (const Case c : {Case{"127.0.0.2", false, true}, Case{nullptr, true, true}}) {
    CallSide side;
    if (c.bound != nullptr)
      side.iax->SetListenAddress(PIPSocket::Address(c.bound));
    ASSERT_TRUE(side.Start());
    PIPSocket::Address local;
    ASSERT_TRUE(side.iax->GetSocket()->GetLocalAddress(local));
    EXPECT_EQ(local, c.bound != nullptr ? PIPSocket::Address(c.bound) : PIPSocket::Address::GetAny());
    PUDPSocket probe;
    ASSERT_TRUE(probe.Listen(PIPSocket::Address::GetLoopback(), 0, 0));
    for (const char* to : {"127.0.0.1", "127.0.0.2"}) {
      const uint8_t ping[] = {0x80, 100, 0, 0, 0x80, 100, 0, 0, 0, 9, 0, 0, 6, 2};
      ASSERT_TRUE(probe.WriteTo(ping, int(sizeof(ping)), PIPSocket::Address(to), side.Port()));
      const bool expected = std::string(to) == "127.0.0.1" ? c.answersOn1 : c.answersOn2;
      uint8_t reply[1500];
      PIPSocket::Address from;
      WORD port = 0;
      const bool answered =
          probe.WaitForRead(expected ? 2000 : 300) && probe.ReadFrom(reply, sizeof(reply), from, port);
      EXPECT_EQ(answered, expected) << (c.bound ? c.bound : "any") << " probed on " << to;
      if (answered && c.bound != nullptr) {
        EXPECT_EQ(from, PIPSocket::Address(c.bound));
      }
    }
  }
}

}  // namespace

TEST_F(EndPointServices, CallSettingsComeFromTheTypedUserDataRecord)
{
  // An outgoing call towards the probe (which never answers) with its own
  // no-response time; without a record the call keeps the default. The
  // record goes with the first party, here the IAX2 one.
  XambIAX2CallUserData settings;
  settings.noResponseTimeout = 7;
  for (XambIAX2CallUserData* userData : {&settings, static_cast<XambIAX2CallUserData*>(nullptr)}) {
    PString token;
    ASSERT_TRUE(side.manager.SetUpCall(CallString(probe.GetPort(), kKey), "pc:*", token, userData));
    ASSERT_TRUE(WaitFor([&] { return side.Connection() != nullptr; }));
    EXPECT_EQ(side.Connection()->GetNoResponseTimeout(), userData != nullptr ? 7 : 60);
    side.manager.ClearCall(token);
    ASSERT_TRUE(side.manager.WaitForAllCallsCleared(PTimeInterval(5000)));
    ASSERT_TRUE(WaitFor([&] { return side.Connection() == nullptr; }));
  }
}
