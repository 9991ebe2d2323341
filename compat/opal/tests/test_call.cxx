// Calls through a pair of small test endpoints: "pc" stands for the local
// sound side (answers at once), "iax2" for a network protocol whose remote
// side the test plays by hand.
#include <opal/manager.h>
#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

std::atomic<int> liveConnections{0};
std::atomic<int> liveCalls{0};
std::atomic<int> liveStreams{0};
std::atomic<int> livePatches{0};

class Recorder {
 public:
  void Add(const std::string& event)
  {
    TsaLockGuard guard(m_mutex);
    if (m_on)
      m_events.push_back(event);
  }
  std::vector<std::string> Take()
  {
    TsaLockGuard guard(m_mutex);
    std::vector<std::string> events;
    events.swap(m_events);
    return events;
  }
  void SetOn(bool on)
  {
    TsaLockGuard guard(m_mutex);
    m_on = on;
  }

 private:
  TsaMutex m_mutex;
  std::vector<std::string> m_events;
  bool m_on = true;
};

std::string Tag(const OpalConnection& c)
{
  return std::string(c.GetEndPoint().GetPrefixName().c_str());
}

// Audio stream producing silence every 2 ms (source) or swallowing frames (sink).
class TestStream : public OpalMediaStream {
 public:
  TestStream(Recorder& r, const std::string& t, const OpalMediaFormat& f, unsigned session, bool source)
      : OpalMediaStream(f, session, source), rec(r), tag(t)
  {
    ++liveStreams;
  }
  ~TestStream() override
  {
    Close();
    --liveStreams;
  }
  bool Open() override
  {
    rec.Add(tag + ".Open");
    return OpalMediaStream::Open();
  }
  bool Start() override
  {
    rec.Add(tag + ".Start" + (IsSource() ? "(source)" : "(sink)"));
    return OpalMediaStream::Start();
  }
  bool IsSynchronous() const override { return true; }
  bool ReadData(BYTE* data, PINDEX size, PINDEX& length) override
  {
    if (!isOpen)
      return false;
    PThread::Sleep(PTimeInterval(2));
    std::memset(data, 0, static_cast<size_t>(size));
    length = size;
    return isOpen;
  }
  bool WriteData(const BYTE*, PINDEX length, PINDEX& written) override
  {
    written = length;
    ++framesWritten;
    return isOpen;
  }
  Recorder& rec;
  std::string tag;
  std::atomic<int> framesWritten{0};
};

class TestPatch : public OpalMediaPatch {
 public:
  explicit TestPatch(OpalMediaStream& source) : OpalMediaPatch(source) { ++livePatches; }
  ~TestPatch() override { --livePatches; }
};

class TestEndPoint;

class TestConnection : public OpalConnection {
 public:
  TestConnection(OpalCall& call, TestEndPoint& ep, const PString& token, Recorder& r);
  ~TestConnection() override { --liveConnections; }

  std::string T() const { return Tag(*this); }

  bool OnIncomingConnection() override
  {
    rec.Add(T() + ".OnIncomingConnection");
    return OpalConnection::OnIncomingConnection();
  }
  bool SetUpConnection() override;
  bool SetAlerting(const PString&, bool) override
  {
    rec.Add(T() + ".SetAlerting");
    Phases p = SetUpPhase;
    phase.compare_exchange_strong(p, AlertingPhase);
    return true;
  }
  void OnAlerting() override
  {
    rec.Add(T() + ".OnAlerting");
    OpalConnection::OnAlerting();
  }
  void AnsweringCall(AnswerCallResponse response) override
  {
    rec.Add(T() + ".AnsweringCall(" + std::to_string(response) + ")");
    lastAnswer = response;
    OpalConnection::AnsweringCall(response);
  }
  bool SetConnected() override
  {
    rec.Add(T() + ".SetConnected");
    if (GetMediaStreamCount() == 0) {
      phase = ConnectedPhase;
    } else {
      phase = EstablishedPhase;
      OnEstablished();
    }
    return true;
  }
  void OnConnected() override
  {
    rec.Add(T() + ".OnConnected");
    OpalConnection::OnConnected();
  }
  void OnEstablished() override
  {
    rec.Add(T() + ".OnEstablished");
    OpalConnection::OnEstablished();
  }
  void OnReleased() override
  {
    rec.Add(T() + ".OnReleased");
    OpalConnection::OnReleased();
  }
  OpalMediaFormatList GetMediaFormats() const override;
  bool OpenSourceMediaStream(const OpalMediaFormatList& formats, unsigned sessionID) override
  {
    rec.Add(T() + ".OpenSourceMediaStream");
    return OpalConnection::OpenSourceMediaStream(formats, sessionID);
  }
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& format, unsigned sessionID, bool isSource) override
  {
    rec.Add(T() + ".CreateMediaStream(" + (isSource ? "source " : "sink ") + format.GetName().c_str() + ")");
    return new TestStream(rec, T(), format, sessionID, isSource);
  }
  bool OnOpenMediaStream(OpalMediaStream& stream) override
  {
    rec.Add(T() + ".OnOpenMediaStream(" + (stream.IsSource() ? "source" : "sink") + ")");
    return OpalConnection::OnOpenMediaStream(stream);
  }
  void OnPatchMediaStream(bool isSource, OpalMediaPatch& patch) override
  {
    rec.Add(T() + ".OnPatchMediaStream(" + (isSource ? "source" : "sink") + ")");
    OpalConnection::OnPatchMediaStream(isSource, patch);
  }

  // What a protocol thread does when the remote side rings or answers.
  void RemoteAlerting()
  {
    phase = AlertingPhase;
    OnAlerting();
  }
  void RemoteAnswered()
  {
    phase = ConnectedPhase;
    OnConnected();
  }
  // The protocol accepted an incoming call.
  bool RemoteSetUp() { return GetCall().OnSetUp(*this); }

  TestEndPoint& ep;
  Recorder& rec;
  std::atomic<int> lastAnswer{-1};
};

class TestEndPoint : public OpalEndPoint {
 public:
  TestEndPoint(OpalManager& mgr, const char* prefix, Recorder& r, bool network)
      : OpalEndPoint(mgr, prefix, CanTerminateCall), rec(r), isNetwork(network)
  {}

  bool MakeConnection(OpalCall& call, const PString& party, void*) override
  {
    rec.Add(std::string(prefixName.c_str()) + ".MakeConnection");
    // Like the network endpoint of the program: nothing to make for a call
    // whose party A is set (it came from the network).
    if (isNetwork && !call.GetPartyA().IsEmpty())
      return true;
    {
      TsaLockGuard guard(partyMutex);
      lastParty = party;
    }
    PString token = prefixName + ":" + PString(++counter);
    auto* connection = new TestConnection(call, *this, token, rec);
    // Held until this returns: another thread may clear the call meanwhile.
    PSafePtr<TestConnection> keep(connection, PSafeReference);
    connectionsActive.SetAt(token, connection);
    made++;
    if (call.GetConnection(0, PSafeReference) == connection) {
      // This side places the call.
      connection->SetPhase(OpalConnection::SetUpPhase);
      if (!connection->OnIncomingConnection())
        connection->Release(OpalConnection::EndedByCallerAbort);
      else if (!call.OnSetUp(*connection))
        connection->Release(OpalConnection::EndedByNoAccept);
    }
    return true;
  }

  OpalMediaFormatList GetMediaFormats() const override
  {
    OpalMediaFormatList list;
    list += isNetwork ? OPAL_G711_ULAW_64K : OPAL_PCM16;
    return list;
  }

  // A call arriving from the network: the receive thread enters the call,
  // makes the connection and lets the manager route it. beforeConnection
  // runs once the call is in the call table, before its connection exists.
  PSafePtr<TestConnection> IncomingCall(const std::function<void()>& beforeConnection = {})
  {
    OpalManager::CallSetUp call(manager);
    if (beforeConnection)
      beforeConnection();
    PString token = prefixName + ":in" + PString(++counter);
    auto* connection = new TestConnection(*call.Get(), *this, token, rec);
    connectionsActive.SetAt(token, connection);
    made++;
    connection->SetPhase(OpalConnection::SetUpPhase);
    PSafePtr<TestConnection> ref(connection, PSafeReference);
    if (!connection->OnIncomingConnection())
      connection->Release(OpalConnection::EndedByNoUser);
    return ref;
  }

  PSafePtr<TestConnection> Connection(const PString& token)
  {
    PSafePtr<OpalConnection> connection = GetConnectionWithLock(token, PSafeReference);
    return PSafePtr<TestConnection>(dynamic_cast<TestConnection*>(connection.GetObject()), PSafeReference);
  }

  Recorder& rec;
  bool isNetwork;
  std::atomic<int> counter{0};
  std::atomic<int> made{0};
  PString LastParty()
  {
    TsaLockGuard guard(partyMutex);
    return lastParty;
  }

 private:
  TsaMutex partyMutex;
  PString lastParty;
};

TestConnection::TestConnection(OpalCall& call, TestEndPoint& endpoint, const PString& token, Recorder& r)
    : OpalConnection(call, endpoint, token), ep(endpoint), rec(r)
{
  ++liveConnections;
}

bool TestConnection::SetUpConnection()
{
  rec.Add(T() + ".SetUpConnection");
  if (ep.isNetwork) {
    originating = true;  // places the call; the remote side answers later
    return true;
  }
  // The local side rings and answers at once (auto answer).
  phase = AlertingPhase;
  OnAlerting();
  phase = ConnectedPhase;
  OnConnected();
  return true;
}

OpalMediaFormatList TestConnection::GetMediaFormats() const
{
  return ep.GetMediaFormats();
}

class TestCall : public OpalCall {
 public:
  explicit TestCall(OpalManager& m) : OpalCall(m) { ++liveCalls; }
  ~TestCall() override { --liveCalls; }
};

class TestManager : public OpalManager {
 public:
  TestManager()
  {
    pc = new TestEndPoint(*this, "pc", rec, false);
    net = new TestEndPoint(*this, "iax2", rec, true);
  }
  // The test's own members are used by the release threads: wait for them
  // here, before those members go.
  ~TestManager() override
  {
    ClearAllCalls();
    WaitForAllCallsCleared(PTimeInterval(0, 20));
  }
  OpalCall* CreateCall() override { return new TestCall(*this); }
  // Deletes the calls that may go now, on the calling thread (as the
  // sweeper does on its own).
  void DeleteClearedCallsNow() { activeCalls.DeleteObjectsToBeRemoved(); }
  // The far party of the call answers (from the calling thread).
  void AnswerCall(const PString& token)
  {
    PSafePtr<OpalCall> call = FindCallWithLock(token, PSafeReference);
    if (call == nullptr)
      return;
    PSafePtr<OpalConnection> b = call->GetConnection(1, PSafeReference);
    call = nullptr;
    if (auto* net = dynamic_cast<TestConnection*>(b.GetObject()))
      net->RemoteAnswered();
  }
  bool OnIncomingConnection(OpalConnection& connection) override
  {
    rec.Add("mgr.OnIncomingConnection(" + Tag(connection) + ")");
    return OpalManager::OnIncomingConnection(connection);
  }
  OpalConnection::AnswerCallResponse OnAnswerCall(OpalConnection& connection, const PString&) override
  {
    rec.Add("mgr.OnAnswerCall(" + Tag(connection) + ")");
    return OpalConnection::AnswerCallPending;  // as the program's manager does
  }
  void OnAlerting(OpalConnection& connection) override
  {
    rec.Add("mgr.OnAlerting(" + Tag(connection) + ")");
    OpalManager::OnAlerting(connection);
  }
  void OnConnected(OpalConnection& connection) override
  {
    rec.Add("mgr.OnConnected(" + Tag(connection) + ")");
    // The program holds the call's write lock around the base handler.
    PSafeLockReadWrite lock(connection.GetCall());
    OpalManager::OnConnected(connection);
  }
  void OnEstablished(OpalConnection& connection) override
  {
    rec.Add("mgr.OnEstablished(" + Tag(connection) + ")");
    OpalManager::OnEstablished(connection);
  }
  void OnEstablishedCall(OpalCall& call) override
  {
    rec.Add("mgr.OnEstablishedCall");
    ++establishedCalls;
    OpalManager::OnEstablishedCall(call);
  }
  void OnReleased(OpalConnection& connection) override
  {
    rec.Add("mgr.OnReleased(" + Tag(connection) + ")");
    OpalManager::OnReleased(connection);
  }
  void OnClearedCall(OpalCall& call) override
  {
    rec.Add("mgr.OnClearedCall");
    TsaLockGuard guard(clearedMutex);
    clearedReasons.push_back(call.GetCallEndReason());
    clearedTokens.push_back(std::string(call.GetToken().c_str()));
  }
  OpalMediaPatch* CreateMediaPatch(OpalMediaStream& source) override
  {
    rec.Add("mgr.CreateMediaPatch");
    return new TestPatch(source);
  }
  std::vector<int> ClearedReasons()
  {
    TsaLockGuard guard(clearedMutex);
    return clearedReasons;
  }

  Recorder rec;
  TestEndPoint* pc;
  TestEndPoint* net;
  std::atomic<int> establishedCalls{0};
  TsaMutex clearedMutex;
  std::vector<int> clearedReasons;
  std::vector<std::string> clearedTokens;
};

class OpalCallTest : public ::testing::Test {
 protected:
  void SetUp() override { PSafeCollection::SetSweepInterval(PTimeInterval(10)); }
};

// Media opening of one direction, as the call does it: the source ...
std::vector<std::string> Source(const std::string& from, const char* format)
{
  return {from + ".OpenSourceMediaStream", from + ".CreateMediaStream(source " + format + ")", from + ".Open",
          from + ".OnOpenMediaStream(source)"};
}
// ... the patch and the sink on the other party ...
std::vector<std::string> Sink(const std::string& to, const char* format)
{
  return {"mgr.CreateMediaPatch", to + ".CreateMediaStream(sink " + format + ")", to + ".Open",
          to + ".OnOpenMediaStream(sink)"};
}
// ... then both parties hear of the patch and it starts.
std::vector<std::string> Patched(const std::string& from, const std::string& to)
{
  return {from + ".OnPatchMediaStream(source)", to + ".OnPatchMediaStream(sink)", to + ".Start(sink)",
          from + ".Start(source)"};
}

void WaitAllObjectsFreed()
{
  for (int i = 0; i < 4000 && (liveConnections + liveCalls + liveStreams + livePatches) != 0; ++i)
    PThread::Sleep(PTimeInterval(5));
  EXPECT_EQ(liveConnections, 0);
  EXPECT_EQ(liveCalls, 0);
  EXPECT_EQ(liveStreams, 0);
  EXPECT_EQ(livePatches, 0);
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts)
{
  std::vector<std::string> all;
  for (const auto& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace

TEST_F(OpalCallTest, OutgoingCallGoesThroughEveryPhaseInOrder)
{
  {
    TestManager manager;
    PString token;
    ASSERT_TRUE(manager.SetUpCall("pc:*", "iax2:server", token));
    EXPECT_FALSE(token.IsEmpty());
    EXPECT_EQ(token.AsInteger(), 1);  // decimal tokens

    // Party B is what SetUpCall was given; party A was filled in at set-up,
    // after party B's MakeConnection (which would otherwise do nothing).
    PSafePtr<OpalCall> call = manager.FindCallWithLock(token, PSafeReadOnly);
    ASSERT_TRUE(call != nullptr);
    EXPECT_EQ(call->GetPartyB(), PString("iax2:server"));
    EXPECT_EQ(call->GetPartyA().Left(3), PString("pc:"));
    call = nullptr;
    EXPECT_EQ(manager.net->made, 1);
    EXPECT_EQ(manager.net->LastParty(), PString("iax2:server"));

    EXPECT_EQ(manager.rec.Take(),
              (std::vector<std::string>{
                  "pc.MakeConnection",
                  "pc.OnIncomingConnection",
                  "mgr.OnIncomingConnection(pc)",
                  "iax2.MakeConnection",
                  "mgr.OnAnswerCall(pc)",
                  "pc.AnsweringCall(2)",
                  "iax2.SetUpConnection",
              }));

    PSafePtr<TestConnection> net = manager.net->Connection("iax2:1");
    PSafePtr<TestConnection> pc = manager.pc->Connection("pc:1");
    ASSERT_TRUE(net != nullptr && pc != nullptr);
    EXPECT_TRUE(net->IsOriginating());
    EXPECT_EQ(pc->GetPhase(), OpalConnection::SetUpPhase);

    net->RemoteAlerting();
    EXPECT_EQ(manager.rec.Take(),
              (std::vector<std::string>{"iax2.OnAlerting", "mgr.OnAlerting(iax2)", "pc.SetAlerting"}));
    EXPECT_EQ(pc->GetPhase(), OpalConnection::AlertingPhase);

    net->RemoteAnswered();
    // Each party is established when it holds a source and a sink; the call
    // when both are.
    EXPECT_EQ(manager.rec.Take(),
              Concat({{"iax2.OnConnected", "mgr.OnConnected(iax2)", "pc.AnsweringCall(0)", "pc.SetConnected"},
                      Source("pc", "PCM-16"),
                      Sink("iax2", "G.711-uLaw-64k"),
                      Patched("pc", "iax2"),
                      Source("iax2", "G.711-uLaw-64k"),
                      {"iax2.OnEstablished", "mgr.OnEstablished(iax2)"},
                      Sink("pc", "PCM-16"),
                      {"pc.OnEstablished", "mgr.OnEstablished(pc)", "mgr.OnEstablishedCall"},
                      Patched("iax2", "pc")}));
    EXPECT_EQ(pc->GetPhase(), OpalConnection::EstablishedPhase);
    EXPECT_EQ(net->GetPhase(), OpalConnection::EstablishedPhase);
    EXPECT_EQ(manager.establishedCalls, 1);

    // Media really flows both ways through the G.711 transcoders.
    auto* netSink = dynamic_cast<TestStream*>(net->GetMediaStream(1, false));
    auto* pcSink = dynamic_cast<TestStream*>(pc->GetMediaStream(1, false));
    ASSERT_TRUE(netSink != nullptr && pcSink != nullptr);
    for (int i = 0; i < 1000 && (netSink->framesWritten < 3 || pcSink->framesWritten < 3); ++i)
      PThread::Sleep(PTimeInterval(2));
    EXPECT_GE(netSink->framesWritten, 3);
    EXPECT_GE(pcSink->framesWritten, 3);

    // Cleared from the network side: the reason it gives is the call's.
    net->Release(OpalConnection::EndedByRemoteUser);
    net = nullptr;
    pc = nullptr;
    ASSERT_TRUE(manager.WaitForAllCallsCleared(PTimeInterval(0, 20)));
    EXPECT_EQ(manager.ClearedReasons(), std::vector<int>{OpalConnection::EndedByRemoteUser});
  }
  WaitAllObjectsFreed();
}

TEST_F(OpalCallTest, IncomingCallIsRoutedAndAnsweredByTheConnectStep)
{
  TestManager manager;
  ASSERT_TRUE(manager.AddRouteEntry("iax2:.* = pc:<da>"));
  manager.rec.Take();

  PSafePtr<TestConnection> net = manager.net->IncomingCall();
  ASSERT_TRUE(net != nullptr);
  EXPECT_EQ(
      manager.rec.Take(),
      (std::vector<std::string>{"iax2.OnIncomingConnection", "mgr.OnIncomingConnection(iax2)", "pc.MakeConnection"}));
  EXPECT_EQ(manager.pc->LastParty(), PString("pc:*"));  // "<da>" is the destination address "*"
  // A routed destination is not party B.
  EXPECT_TRUE(net->GetCall().GetPartyB().IsEmpty());
  EXPECT_EQ(manager.pc->made, 1);

  // The protocol accepted the call: the local side rings and answers at
  // once; its connect step answers the network side (AnswerCallNow) and
  // connects it, and media opens.
  ASSERT_TRUE(net->RemoteSetUp());
  EXPECT_EQ(net->GetCall().GetPartyA().Left(5), PString("iax2:"));
  EXPECT_EQ(manager.rec.Take(),
            Concat({{"mgr.OnAnswerCall(iax2)", "iax2.AnsweringCall(2)", "pc.SetUpConnection", "pc.OnAlerting",
                     "mgr.OnAlerting(pc)", "iax2.SetAlerting", "pc.OnConnected", "mgr.OnConnected(pc)",
                     "iax2.AnsweringCall(0)", "iax2.SetConnected"},
                    Source("iax2", "G.711-uLaw-64k"),
                    Sink("pc", "PCM-16"),
                    Patched("iax2", "pc"),
                    Source("pc", "PCM-16"),
                    {"pc.OnEstablished", "mgr.OnEstablished(pc)"},
                    Sink("iax2", "G.711-uLaw-64k"),
                    {"iax2.OnEstablished", "mgr.OnEstablished(iax2)", "mgr.OnEstablishedCall"},
                    Patched("pc", "iax2")}));
  EXPECT_EQ(net->lastAnswer, OpalConnection::AnswerCallNow);

  // Cleared from the local side.
  PSafePtr<TestConnection> pc = manager.pc->Connection("pc:1");
  ASSERT_TRUE(pc != nullptr);
  pc->ClearCall(OpalConnection::EndedByLocalUser);
  pc = nullptr;
  PString token = net->GetCall().GetToken();
  net = nullptr;
  ASSERT_TRUE(manager.WaitForAllCallsCleared(PTimeInterval(0, 20)));
  EXPECT_EQ(manager.ClearedReasons(), std::vector<int>{OpalConnection::EndedByLocalUser});
  EXPECT_FALSE(manager.HasCall(token));
  net = nullptr;
}

TEST_F(OpalCallTest, FirstReasonWinsWhicheverSideClearsAndClearedCallRunsOnce)
{
  struct Case {
    const char* who;
  } cases[] = {{"pc"}, {"iax2"}, {"third"}};
  for (const auto& c : cases) {
    {
      TestManager manager;
      PString token;
      ASSERT_TRUE(manager.SetUpCall("pc:*", "iax2:x", token));
      PSafePtr<TestConnection> net = manager.net->Connection("iax2:1");
      PSafePtr<TestConnection> pc = manager.pc->Connection("pc:1");
      ASSERT_TRUE(net != nullptr && pc != nullptr);
      net->RemoteAnswered();
      manager.rec.Take();

      std::string who = c.who;
      if (who == "pc") {
        pc->Release(OpalConnection::EndedByNoAnswer);
        pc->Release(OpalConnection::EndedByTransportFail);  // ignored: already releasing
        net->Release(OpalConnection::EndedByRefusal);  // its own reason, not the call's
      } else if (who == "iax2") {
        net->ClearCall(OpalConnection::EndedByNoAnswer);
        manager.ClearCall(token, OpalConnection::EndedByTransportFail);
      } else {
        // From a third thread, twice, while another clears too: never waits.
        std::thread t([&] {
          EXPECT_TRUE(manager.ClearCall(token, OpalConnection::EndedByNoAnswer));
          manager.ClearAllCalls(OpalConnection::EndedByTransportFail);
        });
        t.join();
      }
      net = nullptr;
      pc = nullptr;
      ASSERT_TRUE(manager.WaitForAllCallsCleared(PTimeInterval(0, 20))) << who;
      EXPECT_EQ(manager.ClearedReasons(), std::vector<int>{OpalConnection::EndedByNoAnswer}) << who;
      std::vector<std::string> events = manager.rec.Take();
      EXPECT_EQ(std::count(events.begin(), events.end(), "mgr.OnClearedCall"), 1) << who;
      EXPECT_EQ(std::count(events.begin(), events.end(), "pc.OnReleased"), 1) << who;
      EXPECT_EQ(std::count(events.begin(), events.end(), "iax2.OnReleased"), 1) << who;
      EXPECT_FALSE(manager.ClearCall(token));
    }
    WaitAllObjectsFreed();
  }
}

TEST_F(OpalCallTest, FailedSetUpsAreCleared)
{
  TestManager manager;
  PString token;
  // No endpoint for party A: nothing is made, the call is cleared at once.
  EXPECT_FALSE(manager.SetUpCall("nothere:x", "iax2:x", token));
  EXPECT_FALSE(token.IsEmpty());
  EXPECT_TRUE(manager.WaitForAllCallsCleared(PTimeInterval(0, 20)));
  // No endpoint for party B: party A gives up (caller abort).
  EXPECT_TRUE(manager.SetUpCall("pc:*", "nothere:x", token));
  EXPECT_TRUE(manager.WaitForAllCallsCleared(PTimeInterval(0, 20)));
  EXPECT_EQ(manager.ClearedReasons(),
            (std::vector<int>{OpalConnection::EndedByLocalUser, OpalConnection::EndedByCallerAbort}));
  // An incoming call that no route matches.
  PSafePtr<TestConnection> net = manager.net->IncomingCall();
  net = nullptr;
  EXPECT_TRUE(manager.WaitForAllCallsCleared(PTimeInterval(0, 20)));
  EXPECT_EQ(manager.ClearedReasons().back(), OpalConnection::EndedByNoUser);
}

// An application's CreateCall that throws while a set-up makes its call
// leaves no set-up mark behind: the next call this thread makes is an
// ordinary one, which a clear ends at once.
TEST_F(OpalCallTest, ACallCreationThatThrowsLeavesTheNextCallOutOfSetUp)
{
  class ThrowOnceManager : public TestManager {
   public:
    OpalCall* CreateCall() override
    {
      if (throwNext.exchange(false))
        throw std::runtime_error("no call");
      return TestManager::CreateCall();
    }
    std::atomic<bool> throwNext{true};
  };
  {
    ThrowOnceManager manager;
    PString token;
    EXPECT_THROW(manager.SetUpCall("pc:*", "iax2:x", token), std::runtime_error);
    EXPECT_EQ(manager.GetCallCount(), 0);

    OpalCall* call = manager.NewCall();
    ASSERT_NE(call, nullptr);
    const PString plain = call->GetToken();
    ASSERT_TRUE(manager.ClearCall(plain));
    EXPECT_FALSE(manager.HasCall(plain)) << "the call took the set-up mark left by the throw";
  }
  WaitAllObjectsFreed();
}

// A call from the network is in the call table before its connection
// exists. Every call cleared at that moment (as at the program's end), and
// the cleared calls deleted at once, does not take it from under the
// endpoint: the clear is finished once the connection is in, and the call
// ends once, with the clear's reason.
TEST_F(OpalCallTest, AnIncomingCallClearedBeforeItsConnectionExistsEndsOnceItIsIn)
{
  {
    TestManager manager;
    ASSERT_TRUE(manager.AddRouteEntry("iax2:.* = pc:<da>"));
    manager.rec.Take();
    PSafePtr<TestConnection> net = manager.net->IncomingCall([&] {
      EXPECT_EQ(manager.GetCallCount(), 1);
      manager.ClearAllCalls(OpalConnection::EndedByLocalUser);
      manager.GarbageCollection();
      EXPECT_TRUE(manager.ClearedReasons().empty()) << "ended before its connection existed";
    });
    ASSERT_TRUE(net != nullptr);
    net = nullptr;
    ASSERT_TRUE(manager.WaitForAllCallsCleared(PTimeInterval(0, 20)));
    EXPECT_EQ(manager.ClearedReasons(), std::vector<int>{OpalConnection::EndedByLocalUser});
    const std::vector<std::string> events = manager.rec.Take();
    EXPECT_EQ(std::count(events.begin(), events.end(), "iax2.OnReleased"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "mgr.OnClearedCall"), 1);
  }
  WaitAllObjectsFreed();
}

// Calls from the network arrive while another thread clears every call and
// deletes the cleared ones as soon as they may go: each call ends exactly
// once, and none is used after it is gone.
TEST_F(OpalCallTest, IncomingCallsRaceClearsOfEveryCall)
{
  {
    TestManager manager;
    ASSERT_TRUE(manager.AddRouteEntry("iax2:.* = pc:<da>"));
    manager.rec.SetOn(false);
    const int calls = 200;
    std::atomic<bool> arriving{true};
    std::thread clearer([&] {
      while (arriving) {
        manager.ClearAllCalls();
        manager.DeleteClearedCallsNow();
      }
    });
    // A call may be cleared, and its connection released, before the
    // reference to it is taken: the reference is then empty.
    for (int i = 0; i < calls; ++i)
      manager.net->IncomingCall();
    EXPECT_EQ(manager.net->made, calls);
    arriving = false;
    clearer.join();
    manager.ClearAllCalls();
    ASSERT_TRUE(manager.WaitForAllCallsCleared(PTimeInterval(0, 60)));
    EXPECT_EQ(manager.ClearedReasons().size(), size_t(calls));
  }
  WaitAllObjectsFreed();
}

TEST_F(OpalCallTest, ManyCallsFromManyThreads)
{
  {
    TestManager manager;
    manager.rec.SetOn(false);
    const int threads = 8, perThread = 25;  // 200 calls
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i) {
          PString token;
          if (!manager.SetUpCall("pc:*", "iax2:x", token)) {
            ++failures;
            continue;
          }
          // Answer about half of them before clearing, from this thread.
          if ((i + t) % 2 == 0)
            manager.AnswerCall(token);
          manager.ClearCall(token, (i % 3 == 0) ? OpalConnection::EndedByRemoteUser : OpalConnection::EndedByLocalUser);
          if (i % 10 == 0)
            manager.ClearAllCalls();
        }
      });
    }
    for (auto& w : workers)
      w.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(manager.WaitForAllCallsCleared(PTimeInterval(0, 60)));
    EXPECT_EQ(manager.ClearedReasons().size(), size_t(threads * perThread));
    EXPECT_EQ(manager.GetCallCount(), 0);
  }
  WaitAllObjectsFreed();
}

// Answered calls (with media streams) cleared from another thread while the
// sweeper destroys their connections and a third thread deletes the calls
// as soon as they may go: a connection's destructor must be done with its
// call's locks before it gives up its reference to the call.
TEST_F(OpalCallTest, ConnectionsDestroyedWhileCallsAreClearedFromAnotherThread)
{
  {
    TestManager manager;
    manager.rec.SetOn(false);
    const int rounds = 3, perRound = 30;
    for (int round = 0; round < rounds; ++round) {
      std::vector<PString> tokens;
      for (int i = 0; i < perRound; ++i) {
        PString token;
        ASSERT_TRUE(manager.SetUpCall("pc:*", "iax2:x", token));
        manager.AnswerCall(token);
        tokens.push_back(token);
      }
      std::atomic<bool> clearing{true};
      std::thread clearer([&] {
        for (const PString& token : tokens)
          manager.ClearCall(token, OpalConnection::EndedByRemoteUser);
        clearing = false;
      });
      std::thread deleter([&] {
        while (clearing || manager.GetCallCount() != 0)
          manager.DeleteClearedCallsNow();
      });
      manager.ClearAllCalls();
      clearer.join();
      deleter.join();
      EXPECT_TRUE(manager.WaitForAllCallsCleared(PTimeInterval(0, 30)));
    }
    EXPECT_EQ(manager.ClearedReasons().size(), size_t(rounds * perRound));
  }
  WaitAllObjectsFreed();
}

// The end of a program: the calls cleared and their connections are
// deleted on the calling thread, not at the sweeper's next round (made
// long here), and not while someone still holds one.
TEST_F(OpalCallTest, GarbageCollectionDeletesClearedCallsAtOnce)
{
  PSafeCollection::SetSweepInterval(PTimeInterval(0, 60));
  {
    TestManager manager;
    manager.rec.SetOn(false);
    PString token;
    ASSERT_TRUE(manager.SetUpCall("pc:*", "iax2:x", token));
    manager.AnswerCall(token);
    PSafePtr<TestConnection> held = manager.pc->Connection("pc:1");
    ASSERT_TRUE(held != nullptr);
    manager.ClearCall(token);
    ASSERT_TRUE(manager.WaitForAllCallsCleared(PTimeInterval(0, 20)));
    EXPECT_FALSE(manager.GarbageCollection()) << "a connection still held";
    EXPECT_EQ(liveConnections, 1);
    held = nullptr;
    EXPECT_TRUE(manager.GarbageCollection());
    EXPECT_EQ(liveConnections, 0);
    EXPECT_EQ(liveCalls, 0);
    EXPECT_EQ(liveStreams, 0);
    EXPECT_EQ(livePatches, 0);
    EXPECT_TRUE(manager.GarbageCollection()) << "nothing left: at once";
  }
  PSafeCollection::SetSweepInterval(PTimeInterval(10));
}

TEST_F(OpalCallTest, EndpointsAttachInOrderAndManagerSettings)
{
  TestManager manager;
  std::vector<OpalEndPoint*> eps = manager.GetEndPoints();
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0]->GetPrefixName(), PString("pc"));
  EXPECT_EQ(eps[1]->GetPrefixName(), PString("iax2"));
  EXPECT_EQ(manager.FindEndPoint("IAX2"), manager.net);

  manager.SetAudioJitterDelay(800, 60);
  EXPECT_EQ(manager.GetMinAudioJitterDelay(), 60u);
  EXPECT_EQ(manager.GetMaxAudioJitterDelay(), 800u);
  manager.SetRtpIpPorts(5000, 5050);
  manager.SetUDPPorts(5000, 5050);
  manager.SetTCPPorts(5000, 5050);
  EXPECT_EQ(manager.GetRtpIpPortBase(), 5000u);
  EXPECT_EQ(manager.GetRtpIpPortMax(), 5050u);
  EXPECT_EQ(manager.GetUDPPortMax(), 5050u);
  EXPECT_EQ(manager.GetTCPPortBase(), 5000u);
  OpalSilenceDetector::Params params(OpalSilenceDetector::FixedSilenceDetection, 0, 10, 400, 800);
  manager.SetSilenceDetectParams(params);
  EXPECT_EQ(manager.GetSilenceDetectParams().m_mode, OpalSilenceDetector::FixedSilenceDetection);
  EXPECT_EQ(manager.GetSilenceDetectParams().m_silenceDeadband, 400u);

  // The mask removes, the order puts first (asked through a connection).
  manager.SetMediaFormatMask(PStringArray{"G.711-A*"});
  manager.SetMediaFormatOrder(PStringArray{"G.711-uLaw-64k"});
  PString token;
  ASSERT_TRUE(manager.SetUpCall("pc:*", "iax2:x", token));
  PSafePtr<TestConnection> pc = manager.pc->Connection("pc:1");
  ASSERT_TRUE(pc != nullptr);
  OpalMediaFormatList list = OpalMediaFormat::GetAllRegisteredMediaFormats();
  pc->AdjustMediaFormats(list);
  EXPECT_FALSE(list.HasFormat(OPAL_G711_ALAW_64K));
  EXPECT_EQ(list[0], OPAL_G711_ULAW_64K);
  pc = nullptr;
  manager.ClearAllCalls();

  // Route table: whole-string match, first entry wins, "<da>" replaced.
  EXPECT_FALSE(manager.AddRouteEntry("no equals sign"));
  EXPECT_FALSE(manager.AddRouteEntry("iax2:(.* = pc:x"));
  ASSERT_TRUE(manager.AddRouteEntry("iax2:12.* = pc:<da>"));
  ASSERT_TRUE(manager.AddRouteEntry("iax2:.* = lo:<da>/x"));
  EXPECT_EQ(manager.ApplyRouteTable("iax2", "1234"), PString("pc:1234"));
  EXPECT_EQ(manager.ApplyRouteTable("IAX2", "99"), PString("lo:99/x"));
  EXPECT_EQ(manager.ApplyRouteTable("pc", "99"), PString());
  EXPECT_EQ(manager.ApplyRouteTable("xnet", "99"), PString());
}

// Call strings carry credentials in their user part: traces show the prefix
// and the host only, whatever the trace level.
TEST_F(OpalCallTest, TracesNeverShowTheUserPartOfAParty)
{
  std::ostringstream trace;
  PTrace::SetStream(&trace);
  PTrace::SetLevel(6);
  {
    TestManager manager;
    PString token;
    const char* secret = "00112233445566778899aabbccddeeff";
    EXPECT_TRUE(
        manager.SetUpCall("pc:*", PString("iax2:username=client_ivr:mediakey=") + secret + "@media.host", token));
    manager.ClearAllCalls();
    EXPECT_TRUE(manager.WaitForAllCallsCleared(PTimeInterval(0, 20)));
    manager.SetUpCall("pc:*", PString("nothere:password=") + secret, token);
    EXPECT_TRUE(manager.WaitForAllCallsCleared(PTimeInterval(0, 20)));
    PTrace::SetLevel(0);
    PTrace::SetStream(nullptr);
    EXPECT_EQ(trace.str().find(secret), std::string::npos) << trace.str();
    EXPECT_NE(trace.str().find("iax2:***@media.host"), std::string::npos) << trace.str();
  }
}
